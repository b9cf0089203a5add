/*
 * Holds the contig list and per-contig index map that both index kinds share, merges and relocates
 * byte ranges for them, and picks which kind to build for a data file.
 */
#include "readdata/index/GenomeIndex.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "readdata/index/LinearIndex.h"
#include "readdata/io/IOHandle.h"
#include "readdata/index/Tabix.h"

void indexCallerError(const char* text) {
  std::fprintf(stderr, "Assertion failed: %s\n", text);
  std::abort();
}

GenomeIndex::~GenomeIndex() {
  for (auto& [name, ci] : indices) delete ci;
}

GenomeIndex::ContigIndex* GenomeIndex::getContigIndex(const char* name) {
  auto it = indices.find(name);
  return it == indices.end() ? nullptr : it->second;
}

void GenomeIndex::setContigs(const std::vector<Contig>& list) {
  std::vector<Contig> copy = list;
  for (Contig& c : copy) {
    // Each Contig's name is repointed at its map key, which stays in place for the map's lifetime;
    // a null name becomes the empty key.
    auto it = indices.try_emplace(c.name ? c.name : "", nullptr).first;
    c.name = it->first.c_str();
  }
  contigs = std::move(copy);
}

void GenomeIndex::registerContig(const std::string& name, ContigIndex* ci) {
  auto [it, inserted] = indices.try_emplace(name, ci);
  if (inserted) {
    Contig c;
    c.name = it->first.c_str();
    contigs.push_back(c);
  } else if (it->second) {
    indexCallerError("!pib.first->second");
  } else {
    it->second = ci;
  }
}

void GenomeIndex::addContigIndex(ContigIndex* ci) {
  registerContig(ci->name, ci);
  recordCount += ci->count;
}

void GenomeIndex::mergeChunks(std::vector<IndexChunk>& chunks, int shift) {
  if (chunks.empty()) return;
  std::sort(chunks.begin(), chunks.end());
  size_t kept = 0;
  for (size_t i = 1; i < chunks.size(); ++i) {
    IndexChunk& cur = chunks[kept];
    // Example with shift 16: [0x10000,0x20005) and [0x20010,0x30000) both touch block 2, so they
    // merge into [0x10000,0x30000).
    if ((cur.end >> shift) < (chunks[i].begin >> shift)) {
      chunks[++kept] = chunks[i];
    } else {
      cur.end = std::max(cur.end, chunks[i].end);
    }
  }
  chunks.resize(kept + 1);
}

int64_t GenomeIndex::translate(const IOHandle::OffsetMap& map, int64_t x, int64_t emptyShift) {
  if (map.empty()) return x + emptyShift;
  // Map {100:5100, 300:9000} with x=150: upper_bound finds 300, stepping back gives 100, and the
  // result is 5150.
  auto it = map.upper_bound(x);
  // An offset before the first copied piece can only be the part's start,
  // which the copy maps: take the first piece's shift.
  if (it != map.begin()) --it;
  return x + (it->second - it->first);
}

bool GenomeIndex::hasGzExtension(const char* path) {
  const char* base = std::strrchr(path, '/');
  base = base ? base + 1 : path;
  const char* dot = std::strrchr(base, '.');
  return dot && std::strcmp(dot + 1, "gz") == 0;
}

GenomeIndex* GenomeIndex::createFor(const char* dataPath, const Param& param) {
  std::string path = dataPath;
  if (IOHandle::exists((path + ".idx").c_str())) return new LinearIndex(param);
  if (IOHandle::exists((path + ".tbi").c_str())) return new Tabix(param);
  return createForOutput(dataPath, param);
}

GenomeIndex* GenomeIndex::createForOutput(const char* dataPath, const Param& param) {
  if (hasGzExtension(dataPath)) return new Tabix(param);
  return new LinearIndex(param);
}
