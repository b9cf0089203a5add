// The window of reads one walker thread sees.
//
// A `ReadCache` merges the records of all inputs for one contig at a time,
// in position order, turns each into a `BAMRead` (raw-record transforms, read
// group lookup, read filters) and keeps them in one list from which engines
// take the reads of their windows.  The driver builds one cache over all
// inputs (it builds and owns the merged header) and each walker works on its
// own `clone`:
//
//   ReadCache* mine = cache->clone(&myReference);   // per walker
//   mine->setContig("chr1");                        // empties on a change
//   mine->advance(start, end);                      // holds reads of [start, end)
//   ReadList reads;
//   mine->getReads(start, end, 0x400, reads);       // borrowed, not owned
//   ...
//   mine->setContig("NO_COOR");                     // no index: unplaced reads
//   while (mine->readUnplaced(100000) > 0) mine->getAllReads(0, reads);
//   delete mine;
//
// Reads handed out stay valid until the window moves past them (they are
// evicted lazily by later getReads calls), the window moves back or to
// another contig, or readUnplaced replaces the batch.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/Contig.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/filter/ReadFilter.h"
#include "readdata/filter/ReadGroupModifier.h"
#include "readdata/read/Read.h"

class FAHandle;

class ReadCache {
 public:
  // An empty cache: no inputs, no header.
  ReadCache();
  // Merges the inputs' headers (throws RuntimeError when they cannot be
  // merged) and takes the modifiers, adding their record transforms.
  explicit ReadCache(const std::vector<BAMHandle*>& inputs,
                     std::vector<ReadHeaderModifier*> headerModifiers = {});
  virtual ~ReadCache();
  ReadCache(const ReadCache&) = delete;
  ReadCache& operator=(const ReadCache&) = delete;

  // A copy for one walker: own input handles, fetch states and filter
  // copies; the merged header is shared read-only.
  virtual ReadCache* clone(FAHandle* reference);

  // Deletes the current read filters and takes these.
  void setReadFilters(std::vector<ReadFilter*> filters);
  // The merged contig entry, or null (the cache is emptied and holds no
  // contig) for a name the inputs do not have, "NO_COOR" included.  The
  // current contig again keeps the cached reads.
  const Contig* setContig(const char* name);
  // Moves the window start to `start` and reads on to at least `targetEnd`.
  void advance(uint32_t start, uint32_t targetEnd);
  // Appends the cached reads overlapping [beg, end) whose flag word has no
  // bit of `mask` to `out` (not cleared); returns out's size.  A read
  // covering no reference counts as covering its one base.
  int32_t getReads(uint32_t beg, uint32_t end, int32_t mask, ReadList& out);
  // The reads getReads would append, handed one by one to visit(Read*)
  // instead: engines that only look at each read once spare the list.
  template <class Visit>
  void forEachRead(uint32_t beg, uint32_t end, int32_t mask, Visit&& visit);
  // Appends every cached read without a bit of `mask`; returns out's size.
  int32_t getAllReads(int32_t mask, ReadList& out);
  // Replaces the cached reads by up to n further reads without coordinates;
  // the number of records taken, 0 when none are left.
  int32_t readUnplaced(int32_t n);
  // Sum of the inputs' record counts from their indexes.
  int64_t estimatedRecordCount() const;
  // From now on a record lying inside [from, to) and covering none of the
  // sorted 0-based `loci` is left out before it becomes a read (after the
  // raw transforms, before decoding and the read filters); records reaching
  // outside [from, to) are kept.  Reads already cached stay.
  void setWantedLoci(uint32_t from, uint32_t to, std::vector<uint32_t> loci);
  // Every record becomes a read again.
  void clearWantedLoci();
  // Reads made from now on keep only these parts of their records (the
  // default keeps them whole); clones start with the same.  While the cache
  // has read filters it keeps records whole: a filter may read any part.
  void keepReadParts(ReadParts parts) { readParts_ = parts; }
  ReadParts readParts() const { return readParts_; }

  // The two filter stages, each returning the surviving object or null.
  BamRecord* applyRawFilters(BamRecord* record, int32_t inputIndex);
  // A replacement read takes over the input index; the replaced or dropped
  // read is deleted.
  Read* applyReadFilters(Read* read);

  // The handles the cache reads: its own clones, or the header's inputs.
  const std::vector<BAMHandle*>& inputs() const;

  int32_t currentContig = -1;
  uint32_t windowStart = 0;
  uint32_t filledEnd = 0;
  ReadList reads;
  std::vector<std::shared_ptr<BAMHandle::FetchState>> fetchStates;
  std::vector<BAMHandle*> ownInputs;
  MergedBamHeader* header = nullptr;
  bool isClone = true;
  std::vector<ReadFilter*> readFilters;
  std::vector<RawReadFilter*> rawFilters;
  std::vector<ReadHeaderModifier*> headerModifiers;
  int64_t recordCount = 0;  // records turned into reads since the states opened
  // Grows whenever every cached read is deleted at once (a reset or a new
  // batch of unplaced reads).  Within one generation a deleted read's
  // address never comes back with the same start and end, so callers that
  // remember reads by address forget them when it changes.
  uint64_t generation = 0;

 private:
  void openFetchStates();
  // Deletes every cached read; windowStart = filledEnd = 0.
  void reset();
  void fill(uint32_t readFrom, uint32_t to, uint32_t minPos);
  void addRecord(BamRecord* record, int32_t inputIndex);
  // Reads leave the window one by one and come back as new records: plain
  // BAMReads and their list nodes are kept here for reuse (up to a bound)
  // rather than freed, which took a quarter of a traversal's time.  Reuse
  // keeps the generation rule: a read evicted from the window ended at or
  // before its start, and every read added later ends past it.
  BAMRead* newRead(const BamRecord& record, ReadGroupInfo* readGroup, int32_t extraTagBytes, ReadParts parts);
  void releaseRead(Read* read);
  // Moves the node at `it` to spareNodes_; the next node.
  ReadList::iterator evict(ReadList::iterator it);
  // End of a read as the window sees it: a read covering no reference
  // covers its own base, as it does for region queries.
  static uint32_t windowEnd(const Read* r) {
    return r->end > r->pos ? uint32_t(r->end) : uint32_t(r->pos) + 1;
  }
  void evictAll();
  std::vector<BAMRead*> spareReads_;
  ReadList spareNodes_;
  // Starts to which a filter moved reads, each with the first read of that
  // start in the list, while a record still to come may start before them.
  std::map<int32_t, ReadList::iterator> laterStarts_;
  // Every so many bases, the first read appended at the list's end there,
  // by start (all reads before it start no later), and the longest span
  // (windowEnd minus start) of a read added since the cache was last
  // emptied: forEachRead jumps over reads that cannot reach its range.
  // Marks before the window start are dropped (their reads may be gone).
  static constexpr int64_t kMarkGap = 256;
  std::deque<std::pair<int64_t, ReadList::iterator>> marks_;
  int64_t maxSpan_ = 0;
  // The header's read group for the record, remembering each input's last
  // RG value: an input's reads come in long runs of one group, while the
  // merge of many inputs alternates between them at almost every record,
  // and the header's lookup builds a string and searches a map.
  ReadGroupInfo* readGroupOf(const BamRecord& record, int32_t inputIndex);
  struct LastGroup {
    std::string id;
    ReadGroupInfo* group = nullptr;
  };
  std::vector<LastGroup> lastGroups_;  // by input index
  ReadParts readParts_ = ReadParts::kWhole;
  // The loci setWantedLoci gave, while it holds.
  bool wantedActive_ = false;
  uint32_t wantedFrom_ = 0, wantedTo_ = 0;
  std::vector<uint32_t> wantedLoci_;
  // Index of the first locus at or after the last record's start: records
  // come in position order, so it mostly stays or steps on.
  size_t wantedNext_ = 0;
  bool unwanted(const BamRecord* record);
  // The merged header's index of the record's mate contig (-1 when it has
  // none); a mate contig the input's header lacks fails the run.
  int32_t mateContig(const BamRecord& record, int32_t inputIndex) const;
};

template <class Visit>
void ReadCache::forEachRead(uint32_t beg, uint32_t end, int32_t mask, Visit&& visit) {
  if (windowStart >= end || filledEnd <= beg) return;
  const auto& in = inputs();
  // Only a read starting before the window start can have left the window:
  // those are all looked at (and evicted when they have left).  The reads
  // from there to the last mark that lies at least the longest span before
  // `beg` end at or before it: the walk jumps over them, for engines whose
  // window trails far behind the bases they ask for.
  while (!marks_.empty() && marks_.front().first < windowStart) marks_.pop_front();
  bool jumped = marks_.empty();
  for (auto it = reads.begin(); it != reads.end();) {
    Read* r = *it;
    if (!jumped && r->pos >= 0 && uint32_t(r->pos) >= windowStart) {
      jumped = true;
      const int64_t reach = int64_t(beg) - maxSpan_;
      auto mark = std::upper_bound(marks_.begin(), marks_.end(), reach,
                                   [](int64_t x, const std::pair<int64_t, ReadList::iterator>& m) { return x < m.first; });
      if (mark != marks_.begin() && std::prev(mark)->first > int64_t(r->pos)) {
        it = std::prev(mark)->second;
        continue;
      }
    }
    const uint32_t e = windowEnd(r);
    if (e <= windowStart) {
      it = evict(it);
      continue;
    }
    if (uint32_t(r->pos) >= end) break;
    if (e > beg && !(r->flagWord() & uint32_t(mask))) {
      visit(r);
      if (size_t(r->inputIndex) < in.size()) in[size_t(r->inputIndex)]->stats.fetched++;
    }
    ++it;
  }
}

// MIN_FILL_SIZE and MIN_SKIP_DIST as read from the environment at start-up.
uint32_t readCacheMinFillSize();
uint32_t readCacheMinSkipDistance();
