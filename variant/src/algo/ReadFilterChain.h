// Read filters private to one algorithm.
//
// Filters given with --read_filter act inside the read cache on every read
// of the run.  An algorithm that needs filters of its own (a mapping-quality
// or read-length minimum that must not affect the other algorithms) builds a
// master `ReadFilterChain` in its constructor with `add`; each engine takes
// a `clone` and asks it, instead of the read cache, for the reads of its
// windows.  A memo keyed by (start, end, read) makes every read pass the
// filters once per walker however many overlapping steps ask for it, and
// keeps a transformed read the same object in every step.
#pragma once

#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "algo/algo.h"
#include "readdata/filter/ReadFilter.h"
#include "readdata/read/Read.h"

class ReadFilterChain {
 public:
  // The master chain of an algorithm: no filters yet.
  ReadFilterChain(const char* algoName, const AlgoContext* ctx, int32_t readMask);
  ~ReadFilterChain();
  ReadFilterChain(const ReadFilterChain&) = delete;
  ReadFilterChain& operator=(const ReadFilterChain&) = delete;

  // Master only.  Builds the registered filter `filterName` (instance name
  // "<algo>:<filter>") with the option text and initialises it against the
  // run's inputs; false, with the chain unchanged, for an unknown name
  // (also reported on standard error), refused options or a failed init.
  bool add(const char* filterName, const char* optionText);
  // Master only.  A copy for one walker, owned by the caller.
  ReadFilterChain* clone(const AlgoContext& walkerContext);

  // Copies only.  Fills `list` (empty on entry) with the filtered reads of
  // the walker's read cache overlapping [pos, end); returns their number,
  // or the cache's result when it is 0 or less.
  int32_t fetch(uint32_t pos, uint32_t end, ReadList& list);
  // Copies only.  Filters reads of the walker's read cache fetched by the
  // caller, in place (dropped reads leave the list).
  void apply(ReadList& list);
  // Copies only.  Forgets reads lying wholly before pos; all of them for
  // the largest position.
  void advance(uint32_t pos);

  // (start, end, source read).
  using Key = std::tuple<uint32_t, uint32_t, const Read*>;

  const char* algoName;
  const AlgoContext* ctx;
  int32_t readMask;
  bool is_clone;
  std::vector<ReadFilter*> filters;
  // Filtered read, or null when dropped.  A value other than its source
  // read is owned by the chain.
  std::map<Key, Read*> cache;

 private:
  void forget(std::map<Key, Read*>::iterator it);
  void forgetAll();
  uint64_t cacheGeneration_ = 0;
};
