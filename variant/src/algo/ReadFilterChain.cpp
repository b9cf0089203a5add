/*
 * A master chain is built with add and clone gives each walker a copy with its own filter clones.
 * A copy fetches or takes reads and runs each uncached read through its filters once. It memoizes
 * the result by (start, end, source read) in cache, and advance discards entries the walk has
 * passed. forget deletes only values the chain made itself.
 */
#include "algo/ReadFilterChain.h"

#include <cassert>
#include <cstdio>
#include <string>

#include "readdata/read/ReadCache.h"

ReadFilterChain::ReadFilterChain(const char* algoName, const AlgoContext* ctx, int32_t readMask)
    : algoName(algoName), ctx(ctx), readMask(readMask), is_clone(false) {}

ReadFilterChain::~ReadFilterChain() {
  forgetAll();
  for (ReadFilter* f : filters) delete f;
}

bool ReadFilterChain::add(const char* filterName, const char* optionText) {
  assert(!is_clone);
  // A null algoName still gives ":" followed by the filter name.
  const std::string instance = std::string(algoName ? algoName : "") + ":" + filterName;
  const ReadFilterBuilder* builder = findReadFilterBuilder(filterName);
  if (!builder) {
    std::fprintf(stderr, "Unknown ReadFilter %s\n", filterName);
    return false;
  }
  ReadFilter* f = builder->create(instance.c_str(), optionText);
  if (!f) return false;
  // Without a context or a read cache, the filter is initialised with a null header.
  MergedBamHeader* header = ctx && ctx->reads ? ctx->reads->header : nullptr;
  if (!f->init(header, ctx ? ctx->reference : nullptr, ctx ? ctx->pool : nullptr)) {
    delete f;
    return false;
  }
  filters.push_back(f);
  return true;
}

ReadFilterChain* ReadFilterChain::clone(const AlgoContext& walkerContext) {
  assert(!is_clone);
  auto* c = new ReadFilterChain(algoName, &walkerContext, readMask);
  c->is_clone = true;
  // The copy owns these clones and deletes them in its destructor.
  for (ReadFilter* f : filters) c->filters.push_back(f->clone(walkerContext.reference));
  return c;
}

void ReadFilterChain::forget(std::map<Key, Read*>::iterator it) {
  Read* value = it->second;
  // A value equal to its source belongs to the read cache, and null marks a dropped read, so
  // neither is deleted.
  if (value && value != std::get<2>(it->first)) delete value;
  cache.erase(it);
}

void ReadFilterChain::forgetAll() {
  while (!cache.empty()) forget(cache.begin());
}

int32_t ReadFilterChain::fetch(uint32_t pos, uint32_t end, ReadList& list) {
  assert(is_clone);
  ReadCache* reads = ctx->reads;
  const int32_t n = reads->getReads(pos, end, readMask, list);
  // A zero or negative count is passed through unchanged; with no filters the cache's reads are
  // returned as they are.
  if (n <= 0 || filters.empty()) return n;
  apply(list);
  return int32_t(list.size());
}

void ReadFilterChain::apply(ReadList& list) {
  assert(is_clone);
  if (filters.empty()) return;
  ReadCache* reads = ctx->reads;
  // The read cache deleted all its reads since the memo was filled: their
  // addresses may now belong to other reads.
  if (reads->generation != cacheGeneration_) {
    forgetAll();
    cacheGeneration_ = reads->generation;
  }
  for (auto it = list.begin(); it != list.end();) {
    Read* source = *it;
    const Key key{uint32_t(source->pos), uint32_t(source->end), source};
    auto found = cache.find(key);
    if (found == cache.end()) {
      Read* current = source;
      for (ReadFilter* f : filters) {
        Read* out = f->filter(current);
        // An intermediate copy made by an earlier filter of this chain.
        if (current != source && current != out) delete current;
        current = out;
        if (!current) break;
      }
      // A null result is memoized too, so a dropped read is not filtered again in later steps.
      found = cache.emplace(key, current).first;
    }
    if (found->second) {
      *it = found->second;
      ++it;
    } else {
      it = list.erase(it);
    }
  }
}

void ReadFilterChain::advance(uint32_t pos) {
  assert(is_clone);
  // Reads without coordinates have the largest start: only this clears them.
  if (pos == UINT32_MAX) {
    forgetAll();
    return;
  }
  // Keys sort by start first, so the loop stops at the first start not below pos. With pos 100,
  // (90, 120) still overlaps and stays, while (90, 100) is forgotten.
  for (auto it = cache.begin(); it != cache.end() && std::get<0>(it->first) < pos;) {
    if (std::get<1>(it->first) > pos) {
      ++it;
      continue;
    }
    // forget erases the entry, which invalidates it, so the successor is taken first.
    auto next = std::next(it);
    forget(it);
    it = next;
  }
}
