#include "readdata/read/ReadCache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "base/error.h"

// Spare reads are poisoned under AddressSanitizer, so that a read used
// after it left the window is still reported.
#if defined(__SANITIZE_ADDRESS__)
#define VQ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VQ_ASAN 1
#endif
#endif
#ifdef VQ_ASAN
#include <sanitizer/asan_interface.h>
#define VQ_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define VQ_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define VQ_POISON(p, n) ((void)(p), (void)(n))
#define VQ_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// Most spare reads (and list nodes) one cache keeps: several windows' worth
// at a few hundred bytes each.
constexpr size_t kMaxSpareReads = 1 << 15;

uint32_t envSetting(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  return end && !*end && v <= 0xFFFFFFFFull ? uint32_t(v) : fallback;
}

// Read once, when the program starts.
const uint32_t kMinFillSize = envSetting("MIN_FILL_SIZE", 0);
const uint32_t kMinSkipDistance = envSetting("MIN_SKIP_DIST", 8192);

// End of a record as the window sees it: a record covering no reference
// covers its own base, as it does for region queries.
uint32_t effectiveEnd(const BamRecord* r) {
  int32_t e = r->n_cigar ? BamRecord::computeEnd(r) : r->pos + 1;
  return e > r->pos ? uint32_t(e) : uint32_t(r->pos) + 1;
}

// One input's cursor in the merge of several inputs, with the leading
// fields of the merge order (position, then strand) of its current record
// packed into one number, so that most comparisons stay in the heap's own
// array instead of following two pointers per side.
struct HeapEntry {
  HeapEntry(BAMHandle::FetchState* state, int32_t input) : state(state), input(input) { updateKey(); }
  void updateKey() {
    const BamRecord* r = state->record;
    key = (uint64_t(uint32_t(r->pos) ^ 0x80000000u) << 1) | uint64_t((r->flag & 0x10) != 0);
  }
  BAMHandle::FetchState* state;
  int32_t input;
  uint64_t key = 0;
};

// Heap order: the entry that must come out first compares greatest.  The
// key orders as compareCore's first two fields do.
struct LaterRecord {
  bool operator()(const HeapEntry& a, const HeapEntry& b) const {
    if (a.key != b.key) return a.key > b.key;
    int32_t c = BamRecord::compareCore(a.state->record, b.state->record, true, 0);
    if (c) return c > 0;
    return a.input > b.input;
  }
};

// The merge of several inputs' cursors: the top is the record to take
// next.  After the top's cursor moves on, one sift-down puts it in place,
// where a pop and a push would sift twice; with tens of inputs the merge
// compares records for every read.
class RecordMerge {
 public:
  explicit RecordMerge(std::vector<HeapEntry> parts) : heap_(std::move(parts)) {
    std::make_heap(heap_.begin(), heap_.end(), LaterRecord());
  }
  bool empty() const { return heap_.empty(); }
  const HeapEntry& top() const { return heap_.front(); }
  // Moves the top's cursor to its next record and restores the order.
  void advanceTop() {
    heap_.front().state->next();
    if (!heap_.front().state->record) {
      std::pop_heap(heap_.begin(), heap_.end(), LaterRecord());
      heap_.pop_back();
      return;
    }
    heap_.front().updateKey();
    const LaterRecord later;
    const size_t n = heap_.size();
    const HeapEntry moved = heap_.front();
    size_t at = 0;
    for (;;) {
      size_t child = 2 * at + 1;
      if (child >= n) break;
      if (child + 1 < n && later(heap_[child], heap_[child + 1])) ++child;
      if (!later(moved, heap_[child])) break;
      heap_[at] = heap_[child];
      at = child;
    }
    heap_[at] = moved;
  }

 private:
  std::vector<HeapEntry> heap_;
};

}  // namespace

uint32_t readCacheMinFillSize() { return kMinFillSize; }
uint32_t readCacheMinSkipDistance() { return kMinSkipDistance; }

ReadCache::ReadCache() = default;

ReadCache::ReadCache(const std::vector<BAMHandle*>& in, std::vector<ReadHeaderModifier*> modifiers)
    : isClone(false), headerModifiers(std::move(modifiers)) {
  try {
    header = new MergedBamHeader(in, &headerModifiers, true);
    for (ReadHeaderModifier* m : headerModifiers)
      if (RawReadFilter* f = m->createRawReadFilter()) rawFilters.push_back(f);
    openFetchStates();
  } catch (...) {
    for (RawReadFilter* f : rawFilters) delete f;
    for (ReadHeaderModifier* m : headerModifiers) delete m;
    delete header;
    throw;
  }
}

ReadCache::~ReadCache() {
  reset();
  for (BAMRead* r : spareReads_) {
    VQ_UNPOISON(r, sizeof(BAMRead));
    delete r;
  }
  fetchStates.clear();  // the states read through the handles below
  for (BAMHandle* h : ownInputs) delete h;
  for (ReadFilter* f : readFilters) delete f;
  for (RawReadFilter* f : rawFilters) delete f;
  for (ReadHeaderModifier* m : headerModifiers) delete m;
  if (!isClone) delete header;
}

const std::vector<BAMHandle*>& ReadCache::inputs() const {
  static const std::vector<BAMHandle*> kNone;
  if (isClone) return header ? ownInputs : kNone;
  return header ? header->inputs : kNone;
}

void ReadCache::openFetchStates() {
  currentContig = -1;
  recordCount = 0;
  fetchStates.clear();
  for (BAMHandle* h : inputs()) fetchStates.emplace_back(h->newFetchState());
}

ReadCache* ReadCache::clone(FAHandle* reference) {
  std::unique_ptr<ReadCache> c(new ReadCache());
  c->isClone = true;
  c->header = header;
  c->readParts_ = readParts_;
  for (ReadFilter* f : readFilters) c->readFilters.push_back(f->clone(reference));
  for (RawReadFilter* f : rawFilters) c->rawFilters.push_back(f->clone(nullptr));
  for (BAMHandle* h : inputs()) {
    BAMHandle* copy = h->clone();
    if (!copy) throw RuntimeError(ERROR_MESSAGE("Failed to re-open %s: %s\n", h->path.c_str(), "not open"));
    c->ownInputs.push_back(copy);
  }
  c->openFetchStates();
  return c.release();
}

void ReadCache::setReadFilters(std::vector<ReadFilter*> filters) {
  for (ReadFilter* f : readFilters) delete f;
  readFilters = std::move(filters);
}

BAMRead* ReadCache::newRead(const BamRecord& record, ReadGroupInfo* readGroup, int32_t extraTagBytes,
                            ReadParts parts) {
  if (spareReads_.empty()) return new BAMRead(record, readGroup, extraTagBytes, parts);
  BAMRead* r = spareReads_.back();
  spareReads_.pop_back();
  VQ_UNPOISON(r, sizeof(BAMRead));
  try {
    r->assign(record, readGroup, extraTagBytes, parts);
  } catch (...) {
    delete r;
    throw;
  }
  return r;
}

void ReadCache::releaseRead(Read* read) {
  // Only exact BAMReads: filters may hand back reads of their own classes.
  if (!read || typeid(*read) != typeid(BAMRead) || spareReads_.size() >= kMaxSpareReads) {
    delete read;
    return;
  }
  auto* r = static_cast<BAMRead*>(read);
  spareReads_.push_back(r);
  VQ_POISON(r, sizeof(BAMRead));
}

ReadList::iterator ReadCache::evict(ReadList::iterator it) {
  if (!laterStarts_.empty()) {
    auto entry = laterStarts_.find((*it)->pos);
    if (entry != laterStarts_.end() && entry->second == it) {
      // The next read of the same start, if any, now comes first.
      auto next = std::next(it);
      if (next != reads.end() && (*next)->pos == entry->first) entry->second = next;
      else laterStarts_.erase(entry);
    }
  }
  releaseRead(*it);
  auto next = std::next(it);
  if (spareNodes_.size() < kMaxSpareReads) spareNodes_.splice(spareNodes_.end(), reads, it);
  else reads.erase(it);
  return next;
}

void ReadCache::evictAll() {
  laterStarts_.clear();
  marks_.clear();
  maxSpan_ = 0;
  for (auto it = reads.begin(); it != reads.end();) it = evict(it);
}

void ReadCache::reset() {
  const auto& in = inputs();
  for (Read* r : reads)
    if (uint32_t(r->pos) >= filledEnd && size_t(r->inputIndex) < in.size())
      in[size_t(r->inputIndex)]->stats.dropped++;
  evictAll();
  ++generation;
  windowStart = filledEnd = 0;
}

const Contig* ReadCache::setContig(const char* name) {
  int32_t index = header ? header->getContigIndex(name) : -1;
  if (index < 0) {
    reset();
    clearWantedLoci();
    currentContig = -1;
    return nullptr;
  }
  if (index != currentContig) {
    reset();
    clearWantedLoci();  // positions of another contig
    currentContig = index;
  }
  return &header->contigs[size_t(index)];
}

void ReadCache::advance(uint32_t start, uint32_t targetEnd) {
  uint32_t previous = filledEnd;
  if (start < windowStart) {
    reset();  // the window went back: read again from the new start
    previous = 0;
  }
  windowStart = start;
  if (previous >= targetEnd) return;
  const uint32_t newEnd = std::max(targetEnd, previous + kMinFillSize);
  // Reading through a short gap is cheaper than a new index query.
  const uint32_t readFrom = previous && start < previous + kMinSkipDistance ? previous : start;
  fill(readFrom, newEnd, previous);
  filledEnd = newEnd;
}

void ReadCache::fill(uint32_t readFrom, uint32_t to, uint32_t minPos) {
  if (currentContig < 0 || fetchStates.empty()) return;
  const auto& in = inputs();
  std::vector<HeapEntry> parts;
  for (size_t k = 0; k < fetchStates.size(); ++k) {
    const auto& toInput = header->mergedToInputTid[k];
    int32_t tid = size_t(currentContig) < toInput.size() ? toInput[size_t(currentContig)] : -1;
    if (tid < 0) continue;
    BAMHandle::FetchState* s = fetchStates[k].get();
    s->fetch(tid, int32_t(readFrom), int32_t(to), int32_t(minPos));
    if (s->record) parts.emplace_back(s, int32_t(k));
  }
  // Records that end at or before the window start were read only on the
  // way to it; once one record starts inside the window, all later ones do.
  uint32_t h = readFrom;
  auto take = [&](const HeapEntry& e) {
    BamRecord* r = e.state->record;
    if (h >= windowStart || effectiveEnd(r) > windowStart)
      addRecord(r, e.input);
    else
      in[size_t(e.input)]->stats.skipped++;
    h = std::max(h, uint32_t(r->pos));
  };
  if (parts.size() == 1) {
    for (BAMHandle::FetchState* s = parts[0].state; s->record; s->next()) take(parts[0]);
    return;
  }
  for (RecordMerge merge(std::move(parts)); !merge.empty(); merge.advanceTop()) take(merge.top());
}

BamRecord* ReadCache::applyRawFilters(BamRecord* record, int32_t inputIndex) {
  for (RawReadFilter* f : rawFilters) {
    record = f->transform(record, inputIndex);
    if (!record) return nullptr;
  }
  return record;
}

Read* ReadCache::applyReadFilters(Read* read) {
  for (ReadFilter* f : readFilters) {
    Read* out = f->filter(read);
    if (out != read) {
      if (out) out->inputIndex = read->inputIndex;
      releaseRead(read);
    }
    if (!out) return nullptr;
    read = out;
  }
  return read;
}

ReadGroupInfo* ReadCache::readGroupOf(const BamRecord& record, int32_t inputIndex) {
  // The header maps an input's RG value, read as text up to the record's
  // end, to one group: the same input and text find the same group.
  if (const uint8_t* type = BamRecord::findAux(&record, "RG")) {
    const char* value = reinterpret_cast<const char*>(type + 1);
    const char* end = reinterpret_cast<const char*>(record.dataEnd());
    const size_t n = value < end ? strnlen(value, size_t(end - value)) : 0;
    if (inputIndex < 0) return header->findReadGroup(record, inputIndex);
    if (size_t(inputIndex) >= lastGroups_.size()) lastGroups_.resize(size_t(inputIndex) + 1);
    LastGroup& last = lastGroups_[size_t(inputIndex)];
    if (last.group && n == last.id.size() && std::memcmp(value, last.id.data(), n) == 0) return last.group;
    ReadGroupInfo* rg = header->findReadGroup(record, inputIndex);
    last.id.assign(value, n);
    last.group = rg;
    return rg;
  }
  return header->findReadGroup(record, inputIndex);  // reports the missing group
}

void ReadCache::setWantedLoci(uint32_t from, uint32_t to, std::vector<uint32_t> loci) {
  wantedActive_ = true;
  wantedFrom_ = from;
  wantedTo_ = to;
  wantedLoci_ = std::move(loci);
  wantedNext_ = 0;
}

void ReadCache::clearWantedLoci() {
  wantedActive_ = false;
  wantedLoci_.clear();
  wantedNext_ = 0;
}

bool ReadCache::unwanted(const BamRecord* record) {
  if (record->pos < 0 || currentContig < 0) return false;
  const uint32_t b = uint32_t(record->pos);
  if (b < wantedFrom_) return false;
  size_t i = wantedNext_;
  const size_t n = wantedLoci_.size();
  if (i > n || (i > 0 && wantedLoci_[i - 1] >= b)) {
    i = size_t(std::lower_bound(wantedLoci_.begin(), wantedLoci_.end(), b) - wantedLoci_.begin());
  } else {
    while (i < n && wantedLoci_[i] < b) ++i;
  }
  wantedNext_ = i;
  const uint32_t e = effectiveEnd(record);
  return e <= wantedTo_ && (i == n || wantedLoci_[i] >= e);
}

int32_t ReadCache::mateContig(const BamRecord& record, int32_t inputIndex) const {
  int32_t mate = -1;
  const auto& names = header->inputContigNames;
  if (size_t(inputIndex) < names.size() && record.mtid >= 0 && size_t(record.mtid) < names[size_t(inputIndex)].size())
    mate = header->getContigIndex(names[size_t(inputIndex)][size_t(record.mtid)]);
  if (mate < 0 && record.mtid >= 0)
    throw RuntimeError(ERROR_MESSAGE("Corrupt bam: read %s at %s:%d has out of bound mate tid %d in bam file %s\n",
                                     record.qname(), header->contigs[size_t(currentContig)].name, record.pos + 1,
                                     record.mtid, inputs()[size_t(inputIndex)]->path.c_str()));
  return mate;
}

void ReadCache::addRecord(BamRecord* record, int32_t inputIndex) {
  const int32_t arrival = record->pos;
  record = applyRawFilters(record, inputIndex);
  if (!record) return;
  if (wantedActive_ && unwanted(record)) {
    // A skipped record still has its mate contig checked, a damage the
    // fixed fields show.  Its read group is not looked up: scanning every
    // record's tags for it took a seventh of a sparse run (a record without
    // a known group fails the run only where a read is made of it).
    if (currentContig >= 0 && record->mtid != record->tid) mateContig(*record, inputIndex);
    const auto& in = inputs();
    if (size_t(inputIndex) < in.size()) in[size_t(inputIndex)]->stats.skipped++;
    return;
  }
  ReadGroupInfo* rg = readGroupOf(*record, inputIndex);
  int32_t extra = 0;
  for (ReadFilter* f : readFilters) extra += f->extraTagBytes(rg, record);
  BAMRead* made = newRead(*record, rg, extra, readFilters.empty() ? readParts_ : ReadParts::kWhole);
  auto giveBack = [this](BAMRead* r) { releaseRead(r); };
  std::unique_ptr<BAMRead, decltype(giveBack)> read(made, giveBack);
  read->inputIndex = inputIndex;
  if (currentContig >= 0) {
    if (record->mtid != record->tid) {
      read->mtid = mateContig(*record, inputIndex);
    } else {
      read->mtid = currentContig;
    }
    read->tid = currentContig;
    // The contig-length check of the read's construction used the input's
    // own numbering; repeat it with the merged one.
    read->checkContigBounds();
  }
  ++recordCount;
  Read* kept = applyReadFilters(read.release());
  if (!kept) return;
  // Records arrive in position order, but a filter that clips a read's
  // start moves it later: the list stays ordered by the filtered start, on
  // which getReads stops its scan.  Only moved reads can start after this
  // one, and the first read of the next later start is where it goes;
  // equal starts keep their input order.
  while (!laterStarts_.empty() && laterStarts_.begin()->first <= arrival) laterStarts_.erase(laterStarts_.begin());
  auto later = laterStarts_.upper_bound(kept->pos);
  auto at = later == laterStarts_.end() ? reads.end() : later->second;
  if (spareNodes_.empty()) {
    at = reads.insert(at, kept);
  } else {
    spareNodes_.front() = kept;
    reads.splice(at, spareNodes_, spareNodes_.begin());
    --at;
  }
  if (kept->pos > arrival) laterStarts_.emplace(kept->pos, at);  // kept when the start has a first read
  if (kept->pos >= 0) {
    maxSpan_ = std::max<int64_t>(maxSpan_, int64_t(windowEnd(kept)) - kept->pos);
    if (std::next(at) == reads.end() && (marks_.empty() || kept->pos >= marks_.back().first + kMarkGap))
      marks_.emplace_back(kept->pos, at);
  }
}

int32_t ReadCache::getReads(uint32_t beg, uint32_t end, int32_t mask, ReadList& out) {
  forEachRead(beg, end, mask, [&out](Read* r) { out.push_back(r); });
  return int32_t(out.size());
}

int32_t ReadCache::getAllReads(int32_t mask, ReadList& out) {
  const auto& in = inputs();
  for (Read* r : reads) {
    if (r->flagWord() & uint32_t(mask)) continue;
    out.push_back(r);
    if (size_t(r->inputIndex) < in.size()) in[size_t(r->inputIndex)]->stats.fetched++;
  }
  return int32_t(out.size());
}

int32_t ReadCache::readUnplaced(int32_t n) {
  evictAll();
  ++generation;
  std::vector<HeapEntry> parts;
  for (size_t k = 0; k < fetchStates.size(); ++k) {
    BAMHandle::FetchState* s = fetchStates[k].get();
    s->fetch(-1, 0, 0, 0);
    if (s->record) parts.emplace_back(s, int32_t(k));
  }
  int32_t taken = 0;
  // Move on at once after each record: the next batch starts at the
  // state's current record.
  for (RecordMerge merge(std::move(parts)); taken < n && !merge.empty(); merge.advanceTop()) {
    addRecord(merge.top().state->record, merge.top().input);
    ++taken;
  }
  return taken;
}

int64_t ReadCache::estimatedRecordCount() const {
  int64_t n = 0;
  if (header)
    for (BAMHandle* h : header->inputs) n += h->recordCount();
  return n;
}
