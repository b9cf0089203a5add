/*
 * Counts read-pair support for the SV candidates, finds further breakend pairs and insertions from
 * read pairs alone, and writes all of them. ClusterPairs indexes the evidence items by side,
 * contig and upper bound into a Shared block, which the chunk tasks only read. It then cuts every
 * contig into 1,000,000-base chunks and runs one ChunkWalker per chunk, on the pool or inline.
 * Each walker reads its windows' accepted pairs, adds to the shared support table and tallies
 * insertion flanks per item. It also joins items that a read and its mate both reach, through
 * matchPointPair. Chunk results are joined in chunk order and written after the existing
 * candidates; breakend steps run only when fusions are on.
 */
#include "algo/TNsv/SvCluster.h"

#include <algorithm>
#include <future>
#include <mutex>

#include "algo/TNsv/SvMatch.h"
#include "algo/TNsv/SvPairs.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/timer.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadCache.h"
#include "readdata/vcf/VCFCache.h"

namespace {

// Read windows are 1000 bases wide, and window starts step by this.
constexpr uint32_t kWindow = 1000;
// Each task walks one chunk of this many bases of a contig.
constexpr uint32_t kChunk = 1000000;
// Windows of a chunk read together by one pool task.
constexpr size_t kReadRun = 32;
// Least flank given to matchPointPair. It also bounds the third-stage k-mer together with
// MinSVMatchedLen.
constexpr int32_t kMinFlank = 10;
// Passed to matchPointPair as its offset bound.
constexpr int32_t kMaxOffset = 60;
// Insertion flanks tallied near a chunk's end are looked for this far past it.
constexpr uint32_t kOverhang = kSvInsertionDistance + 480;
// Distance given to the BNDIndex and supported-insertion writers.
constexpr uint32_t kDistanceLimit = 300;
// How far past a read the pass looks for items of each side: a left clip's
// window reaches 520 bases, a right clip's 520 + the window extra.
constexpr uint32_t kMargins[2] = {520, 520 + kSvWindowExtra};

// An item's assembled sequence with the set of its k3-mers. It is built on the item's first join
// and dropped once the walk passes the item's upper bound.
struct Assembled {
  PackedSequence p;
  std::unordered_set<uint64_t> kmers;
};

// What one chunk finds, joined by the caller in chunk order.
struct ChunkResult {
  std::vector<std::unique_ptr<BNDIndex>> partners;  // in item-index order
  // Insertion pairs from pairInsertions, keyed by posA.
  std::map<uint32_t, std::vector<BNDIndex>> insertions;
};

// State shared by every chunk task of one ClusterPairs call. The side index, item list and k-mer
// values are set before the tasks start. Only the progress fields are written while tasks run,
// under progressMutex.
struct Shared {
  SvClusterInputs* in = nullptr;
  // One index per side (0 = left clip, 1 = right clip): contig to upper bound to a run of indices
  // into `items`.
  SvSideIndex sides[2];
  std::vector<PointMtStruct*> items;
  // thirdStageKmerSize overwrites this default before use; `mask` keeps the low 2*k3 bits of a
  // packed k-mer.
  uint32_t k3 = 20;
  uint64_t mask = 0;
  // Sum of every contig's length, the base of the progress percentage.
  uint64_t totalLength = 0;
  // Bases of the chunks finished so far.
  uint64_t progress = 0;
  double startSeconds = 0;
  std::mutex progressMutex;
};

// The items of side `side` on `contig` whose upper bounds lie in [from, to).
template <typename F>
void forItems(const Shared& s, int side, uint32_t contig, uint32_t from, uint32_t to, F f) {
  // Visits `first` through `first + count - 1` for each upper bound in range. An empty or reversed
  // range visits nothing.
  if (from >= to) return;
  const auto c = s.sides[side].find(contig);
  if (c == s.sides[side].end()) return;
  for (auto it = c->second.lower_bound(from); it != c->second.end() && it->first < to; ++it)
    for (uint32_t j = 0; j < it->second.count; ++j) f(it->second.first + j);
}

// The same range test as forItems, answering only whether the range holds any bound.
bool anyUpperBound(const Shared& s, int side, uint32_t contig, uint32_t from, uint32_t to) {
  if (from >= to) return false;
  const auto c = s.sides[side].find(contig);
  if (c == s.sides[side].end()) return false;
  const auto it = c->second.lower_bound(from);
  return it != c->second.end() && it->first < to;
}

// Caps at 2147483647 instead of wrapping: for example, 2147483000 + 1040 gives 2147483647.
uint32_t saturatingAdd(uint32_t a, uint32_t b) { return a > 2147483647u - b ? 2147483647u : a + b; }

class ChunkWalker {
 public:
  ChunkWalker(Shared& s, uint32_t contigIndex, uint32_t chunkStart, ChunkResult& result)
      : s_(s), in_(*s.in), i_(contigIndex), c_(chunkStart), result_(result) {
    const Contig& contig = (*in_.contigs)[i_];
    name_ = contig.name;
    contigEnd_ = contig.length;
    e_ = c_ + kChunk;
    // Item searches stop at limit_. That is the chunk end, or contig end + kMargins[1] + 1 when
    // the contig ends sooner.
    limit_ = std::min<uint64_t>(uint64_t(contigEnd_) + kMargins[1] + 1, e_);
    request_.contigX = i_;
    request_.minimumDistance = in_.param.MinSVSize;
    request_.maximumDistance = in_.maxSvSize;
    request_.minimumLength = in_.param.MinSVMatchedLen;
    request_.minimumFlank = kMinFlank;
    request_.k = s_.k3;
  }

  void run() {
    const uint32_t overlap = std::max<uint32_t>(kMargins[1], uint32_t(std::max(0, in_.param.gaptolinit)));
    std::vector<uint32_t> starts;
    // Windows start `overlap` bases before the chunk (at 0 for the first chunk) and run kOverhang
    // past its end, never past the contig end. For example, chunk 0 of a 1,500-base contig gets
    // the starts 0 and 1000.
    for (uint32_t S = c_ >= overlap ? c_ - overlap : 0; S < uint64_t(e_) + kOverhang && S < contigEnd_; S += kWindow)
      starts.push_back(S);
    // Reading the pairs of the windows is nearly all of a chunk's time and
    // depends on nothing the walk below learns: runs of windows are read on
    // the pool, each through caches of its own, while the windows are
    // walked in order here.
    // Without helpers, one run reads them all through one cache.
    thread_coop* pool = in_.pool && in_.pool->workerCount() >= 2 && starts.size() > kReadRun ? in_.pool : nullptr;
    // With the pool, each run holds kReadRun windows. Without it, one run holds them all, at least
    // 1, so the division below is defined. For example, 100 starts with the pool give per 32 and 4
    // runs (32, 32, 32, 4).
    const size_t per = pool ? kReadRun : std::max<size_t>(starts.size(), 1);
    const size_t runs = (starts.size() + per - 1) / per;
    std::vector<std::vector<WindowReads>> read(runs);
    auto readRun = [this, &starts, &read, per](size_t n) {
      const size_t from = n * per, to = std::min(starts.size(), from + per);
      readWindows(starts.data() + from, to - from, read[n]);
    };
    std::vector<std::future<void>> pending;
    if (pool)
      for (size_t n = 0; n < runs; ++n) pending.push_back(pool->submit([&readRun, n] { readRun(n); }));
    try {
      for (size_t n = 0; n < runs; ++n) {
        if (pool) {
          // Runs are consumed strictly in order, and get rethrows any exception the run raised.
          pool->wait(pending[n]);
          pending[n].get();
        } else {
          readRun(n);
        }
        // Windows are walked in start order, and only busy windows feed the counters, tallies and
        // joins.
        for (size_t w = 0; w < read[n].size(); ++w) {
          const uint32_t U = starts[n * per + w] + kWindow;
          if (read[n][w].busy) window(read[n][w]);
          // Items whose upper bound is below this window's end are done with: their
          // rejected-partner sets and assemblies are freed, which bounds the walker's memory.
          for (auto it = tested_.begin(); it != tested_.end();) {
            if (itemUpperBound(*s_.items[it->first]) < U) {
              assembled_.erase(it->first);
              it = tested_.erase(it);
            } else {
              ++it;
            }
          }
        }
        // Swapping with an empty vector releases the run's storage, not just its elements.
        std::vector<WindowReads>().swap(read[n]);
      }
    } catch (...) {
      // The runs still queued or running use this walker: they end first.
      for (std::future<void>& f : pending)
        if (f.valid()) pool->wait(f);
      throw;
    }
    // found_ iterates x, then y, in ascending order, so partners come out in item-index order, as
    // ChunkResult expects.
    if (in_.fusions)
      for (auto& [x, byY] : found_)
        for (auto& [y, pair] : byY) result_.partners.push_back(std::move(pair));
    // Flanks are paired only after every window has tallied its reads.
    pairInsertions();
  }

 private:
  // One window's plan, and the pairs it reads when it is busy.
  struct WindowReads {
    // The range of counter keys this window may update.
    uint32_t keyFrom = 0, keyTo = 0;
    // True when a table key or an active item lies in range; only busy windows are read.
    bool busy = false;
    // Per category and side: whether any item of that side lies within reach of this window.
    bool active[3][2] = {};
    std::vector<SvPairRead> pairs;  // accepted, in read order
  };

  // The `n` consecutive windows starting at `starts`, planned and, where
  // busy, read: the accepted pairs of each, through caches of their own.
  void readWindows(const uint32_t* starts, size_t n, std::vector<WindowReads>& out) const {
    // Caches are created on the run's first busy window and reused by the windows after it, so a
    // run without busy windows opens none.
    out.assign(n, WindowReads());
    std::unique_ptr<VCFCache> mates;
    std::unique_ptr<FAHandle> reference;
    std::unique_ptr<ReadCache> reads;
    for (size_t w = 0; w < n; ++w) {
      WindowReads& plan = out[w];
      const uint32_t S = starts[w], U = S + kWindow;
      planWindow(S, U, plan);
      if (!plan.busy) continue;
      if (!reads) {
        // Copies of the shared mate and read caches, so each run reads through caches of its own,
        // as run() requires.
        mates = std::make_unique<VCFCache>(*in_.mates);
        mates->setContig(name_.c_str());
        // CRAM inputs decode against the reference: the clone gets a handle
        // of its own.
        reference.reset(in_.reference ? new FAHandle(*in_.reference) : nullptr);
        reads.reset(in_.reads->clone(reference.get()));
        reads->setContig(name_.c_str());
      }
      reads->advance(S, U);
      ReadList list;
      reads->getReads(S, U, int32_t(in_.dropMask), list);
      mates->load(S, U);
      std::vector<const VCFCacheEvent*> events;
      mates->get(S, U, events);
      SvMateEvidence evidence;
      for (const VCFCacheEvent* e : events)
        if (e->pos >= S) evidence[e->column(2)].push_back(e);
      SvPairRead r;
      for (const Read* read : list)
        if (acceptPairRead(*read, S, S, U, name_, in_.filtered, evidence, in_.tumourSample, in_.minMapq, r))
          plan.pairs.push_back(r);
    }
  }

  // Window keys each chunk owns: every counter belongs to exactly one
  // chunk.  A window that began up to its width before S may still hold
  // reads of this step: looking back only gaptolinit bases lost the
  // support of every window crossing a step boundary.
  void planWindow(uint32_t S, uint32_t U, WindowReads& plan) const {
    const uint32_t back = std::max<uint32_t>(uint32_t(std::max(0, in_.param.gaptolinit)), in_.table->largestWidth);
    // Keys below the chunk start belong to the chunk before. For example, with c_ 1,000,000, an
    // overlap window at S 999,000 and back 1000, keyFrom is 1,000,000 and keyTo is 1,000,000. That
    // window updates no counter but can still join items.
    plan.keyFrom = std::max<uint32_t>(c_, S > back ? S - back : 0);
    plan.keyTo = std::min<uint32_t>(U, limit_);
    for (int category = 0; category < 3; ++category)
      for (int side = 0; side < 2; ++side) {
        const auto& t = in_.table->sides[category][side];
        const auto contig = t.find(i_);
        if (contig != t.end() && plan.keyFrom < plan.keyTo) {
          const auto it = contig->second.lower_bound(plan.keyFrom);
          plan.busy = plan.busy || (it != contig->second.end() && it->first < plan.keyTo);
        }
        // Insertion flanks (category 2) may reach kOverhang past limit_, matching the windows'
        // span; the other categories stop at limit_.
        const uint64_t L = category == 2 ? uint64_t(limit_) + kOverhang : limit_;
        const uint32_t to = uint32_t(std::min<uint64_t>(L, uint64_t(U) + kMargins[side]));
        // The search starts at max(S + 1, c_), so items before the chunk are left to the chunk
        // that owns them.
        plan.active[category][side] = anyUpperBound(s_, side, i_, std::max(S + 1, c_), to);
        plan.busy = plan.busy || plan.active[category][side];
      }
  }

  // The walk over one busy window's pairs: its counters, insertion tallies
  // and breakend joins.
  void window(const WindowReads& plan) {
    const uint32_t keyFrom = plan.keyFrom, keyTo = plan.keyTo;
    for (const SvPairRead& r : plan.pairs) {
      uint32_t mateIndex = 0;
      // Insertion reads (category 2) need no mate contig. A pair whose mate contig is not in the
      // index is skipped entirely, even for counting.
      if (r.category != 2) {
        const auto found = in_.contigIndex->find(r.mateContig);
        if (found == in_.contigIndex->end()) continue;
        mateIndex = uint32_t(found->second);
      }
      // Counting comes before the active test, so counters gain support even where no item is in
      // reach.
      countPairSupport(*in_.table, i_, mateIndex, r, keyFrom, keyTo);
      // Forward reads search right-clip items (side 1), and reverse reads search left-clip items
      // (side 0).
      const int strand = r.forward ? 1 : 0;
      if (!plan.active[r.category][strand]) continue;
      const uint32_t from = std::max(r.pos + 1, c_);
      if (r.category == 2) {
        const uint32_t to = uint32_t(std::min<uint64_t>(uint64_t(limit_) + kOverhang, uint64_t(r.pos) + 1 + kMargins[strand]));
        forItems(s_, strand, i_, from, to, [&](uint32_t x) {
          // Each item in reach counts the read once, as tumour or normal, in its strand's tally.
          SvInsertionTally& t = tallies_[strand][x];
          t.item = s_.items[x];
          ++(r.tumour ? t.tumour : t.normal);
        });
        continue;
      }
      if (!in_.fusions) continue;
      // Category 1 looks for mate items on the read's own side, and category 0 on the opposite
      // one.
      const int mateSide = r.category == 1 ? strand : 1 - strand;
      std::vector<uint32_t> mateItems;
      forItems(s_, mateSide, mateIndex, r.matePos + 1, saturatingAdd(r.matePos + 1, kMargins[mateSide]),
               [&](uint32_t y) { mateItems.push_back(y); });
      // With no mate items, nothing is joined and no item of this read is assembled.
      if (mateItems.empty()) continue;
      const uint32_t to = uint32_t(std::min<uint64_t>(limit_, uint64_t(r.pos) + 1 + kMargins[strand]));
      forItems(s_, strand, i_, from, to, [&](uint32_t x) { joinItems(x, mateItems, mateIndex, r.tumour); });
    }
  }

  // Builds x's sequence and k-mers once. Each pair is tried only from its lower index (y > x). A
  // known pair gains the read; a y already rejected is skipped; otherwise matchPointPair runs
  // once, and a failure is remembered in tested_ so it is not retried.
  void joinItems(uint32_t x, const std::vector<uint32_t>& mateItems, uint32_t mateIndex, bool tumour) {
    auto built = assembled_.find(x);
    if (built == assembled_.end()) {
      Assembled a{assembledSequence(*s_.items[x]), {}};
      for (uint32_t t = 0; t + s_.k3 <= a.p.view.length; ++t) a.kmers.insert(packedKmer(a.p.view, t, s_.k3));
      built = assembled_.emplace(x, std::move(a)).first;
    }
    // Assemblies shorter than MinSVMatchedLen join nothing, though they stay cached until the walk
    // passes x.
    if (int32_t(built->second.p.view.length) < in_.param.MinSVMatchedLen) return;
    for (uint32_t y : mateItems) {
      if (y <= x) continue;
      std::unordered_set<uint32_t>& tested = tested_[x];
      if (tested.count(y)) continue;
      auto& byY = found_[x];
      const auto known = byY.find(y);
      if (known != byY.end()) {
        // count3 holds tumour reads and count4 normal reads.
        ++(tumour ? known->second->count3 : known->second->count4);
        continue;
      }
      // request_ is shared by all joins of the walker, so the mate contig is set for each call.
      request_.contigY = mateIndex;
      BNDIndex pair;
      if (matchPointPair(*s_.items[x], *s_.items[y], built->second.kmers, built->second.p.view, *in_.groups, request_,
                         kMaxOffset, s_.mask, pair)) {
        ++(tumour ? pair.count3 : pair.count4);
        byY.emplace(y, std::make_unique<BNDIndex>(std::move(pair)));
      } else {
        tested.insert(y);
      }
    }
  }

  void pairInsertions() {
    auto& right = tallies_[1];
    auto& left = tallies_[0];
    // Each right tally is paired with the first left tally pairTalliedInsertion accepts, and the
    // scan stops once left positions pass kSvInsertionDistance. The second loop does the same from
    // the left side, with strictOrder, so equal positions are paired only in the first loop.
    if (right.empty() || left.empty()) return;
    const uint32_t minTumour = uint32_t(std::max(0, in_.param.MinReadPairSupport));
    for (const auto& [ri, r] : right)
      for (const auto& [li, l] : left)
        if (pairTalliedInsertion(r, l, i_, kSvInsertionDistance, minTumour, 20, result_.insertions, false)) break;
    for (const auto& [li, l] : left)
      for (const auto& [ri, r] : right)
        if (pairTalliedInsertion(l, r, i_, kSvInsertionDistance, minTumour, 20, result_.insertions, true)) break;
  }

  Shared& s_;
  SvClusterInputs& in_;
  uint32_t i_;
  uint32_t c_;
  ChunkResult& result_;
  std::string name_;
  uint32_t contigEnd_ = 0;
  uint32_t e_ = 0;
  uint32_t limit_ = 0;
  PairRequest request_;
  std::map<uint32_t, std::unordered_set<uint32_t>> tested_;
  std::unordered_map<uint32_t, Assembled> assembled_;
  std::map<uint32_t, std::map<uint32_t, std::unique_ptr<BNDIndex>>> found_;
  std::map<uint32_t, SvInsertionTally> tallies_[2];
};

void reportChunk(Shared& s, uint64_t covered) {
  // Adds a finished chunk's bases under the lock and prints only when the percentage enters a new
  // 5% bucket. For example, with a total of 100 Mb, moving from 9 to 11 Mb gives oldBucket 1 and
  // 11 / 5 = 2, so it prints. With a total of 0 it never prints.
  std::lock_guard<std::mutex> lock(s.progressMutex);
  const uint64_t old = s.progress;
  s.progress = old + covered;
  const uint64_t T = s.totalLength;
  const int64_t percent = T == 0 ? 100 : int64_t(s.progress * 100 / T);
  const int64_t oldBucket = T == 0 ? 20 : int64_t(old * 100 / T / 5);
  if (percent / 5 <= oldBucket) return;
  const double elapsed = wallClockSeconds() - s.startSeconds;
  std::fprintf(stderr, "TNsv 3rd stage: progress %d%%, elapsed %.1fs, est remaining %.1fs, cur mem %dMB, peak mem %dMB\n",
               int(percent), elapsed, percent > 0 ? double(100 - percent) * elapsed / double(percent) : 0.0,
               int(residentMemoryBytes() >> 20), int(peakMemoryBytes() >> 20));
}

}  // namespace

uint32_t thirdStageKmerSize(int32_t minFlank, int32_t minMatchedLen) {
  // min(2 * minFlank, minMatchedLen) is rounded down to a multiple of 4 and clamped to [0, 32].
  // With minFlank 10, MinSVMatchedLen 30 gives 20 and 18 gives 16.
  const int32_t k = std::min(2 * minFlank, minMatchedLen) / 4 * 4;
  return uint32_t(std::clamp(k, 0, 32));
}

void updateItemKmers(PointMtStruct& item, uint32_t k) {
  const PackedView v = itemView(item);
  // The junction k-mer starts k/2 before altLen, so it straddles that point of the item's view.
  // For example, altLen 30 and k 20 cover bases 20 to 39. When that start is not positive, or the
  // k-mer would run past the view, firstKmer is used instead.
  item.kmerOffset = int16_t(int32_t(item.altLen) - int32_t(k / 2));
  // 0 when k is above 32 or the view is shorter than k.
  item.firstKmer = 2 * k > 64 || v.length < k ? 0 : packedKmer(v, 0, k);
  item.junctionKmer = item.kmerOffset > 0 && uint32_t(item.kmerOffset) + k <= v.length
                          ? packedKmer(v, uint32_t(item.kmerOffset), k)
                          : item.firstKmer;
  item.lastKmer = v.length < k ? 0 : packedKmer(v, v.length - k, k);
}

std::vector<uint32_t> chunkStarts(uint32_t start, uint32_t end, uint32_t chunk) {
  std::vector<uint32_t> starts;
  // The counter is 64-bit, so a start near 2^32 does not wrap. For example, (0, 2,500,000,
  // 1,000,000) gives 0, 1,000,000 and 2,000,000; start >= end gives nothing.
  for (uint64_t c = start; c < end; c += chunk) starts.push_back(uint32_t(c));
  return starts;
}

bool pairTalliedInsertion(const SvInsertionTally& a, const SvInsertionTally& b, uint32_t contigIndex,
                          uint32_t distance, uint32_t minTumour, uint32_t minClip,
                          std::map<uint32_t, std::vector<BNDIndex>>& out, bool strictOrder) {
  // Returning true tells the caller's scan to stop: either a pair was made, or b lies more than
  // `distance` past a. Returning false lets the scan try the next tally.
  const uint32_t pa = a.item->pos, pb = b.item->pos;
  if (pb < pa || (pb == pa && strictOrder)) return false;
  if (pb - pa > distance) return true;
  // Each flank needs at least minClip clipped bases and minTumour tumour reads, and both flanks
  // together may hold at most one normal read.
  if (a.item->altLen < minClip || b.item->altLen < minClip || uint64_t(a.normal) + b.normal > 1 ||
      a.tumour < minTumour || b.tumour < minTumour)
    return false;
  // The right-clip flank comes first: its counters are the pair's first.
  const SvInsertionTally& right = a.item->side == 'R' ? a : b;
  const SvInsertionTally& left = a.item->side == 'R' ? b : a;
  BNDIndex pair;
  pair.itemA = right.item;
  pair.itemB = left.item;
  pair.contigA = pair.contigB = contigIndex;
  // A right clip's breakpoint is the base before its position. For example, right at 1000 and left
  // at 1005 give posA 999.
  pair.posA = std::min(left.item->pos, right.item->pos - 1);
  pair.match1 = right.tumour;
  pair.match2 = left.tumour;
  pair.count3 = right.normal;
  pair.count4 = left.normal;
  out[pair.posA].push_back(std::move(pair));
  return true;
}

void ClusterPairs(SvClusterInputs& in) {
  Shared s;
  s.in = &in;
  s.k3 = thirdStageKmerSize(kMinFlank, in.param.MinSVMatchedLen);
  // Keeps the low 2*k3 bits. k3 of 32 fills the word, where a 64-bit shift would be undefined.
  s.mask = s.k3 >= 32 ? ~uint64_t(0) : (uint64_t(1) << (2 * s.k3)) - 1;
  for (auto& [name, list] : *in.evidence) {
    const auto index = in.contigIndex->find(name);
    // Evidence on contigs missing from the index is not indexed.
    if (index == in.contigIndex->end()) continue;
    const uint32_t contig = uint32_t(index->second);
    uint32_t last[2] = {0, 0};
    for (PointMtStruct& item : list) {
      // Items below itemFloor reads, or shorter than k3 in all, are neither indexed nor given
      // k-mers.
      if (item.rct < in.itemFloor || uint32_t(item.altLen) + item.refLen < s.k3) continue;
      updateItemKmers(item, s.k3);
      const int side = item.side == 'L' ? 0 : 1;
      const uint32_t u = itemUpperBound(item);
      // Items are position-sorted, so the bounds of a side only grow.
      if (u < last[side]) throw RuntimeError(ERROR_MESSAGE("Upbound>=LastUp[Dir] fails at %s:%u", name.c_str(), item.pos));
      SvSideEntry& entry = s.sides[side][contig][u];
      if (entry.count == 0) entry.first = uint32_t(s.items.size());
      ++entry.count;
      last[side] = u;
      s.items.push_back(&item);
    }
  }
  struct Chunk {
    uint32_t contig;
    uint32_t start;
  };
  std::vector<Chunk> chunks;
  for (uint32_t i = 0; i < in.contigs->size(); ++i) {
    const Contig& c = (*in.contigs)[i];
    // Every contig is chunked and reported, so totalLength includes contigs without evidence.
    s.totalLength += c.length;
    for (uint32_t start : chunkStarts(0, c.length, kChunk)) chunks.push_back({i, start});
  }
  s.startSeconds = wallClockSeconds();
  std::vector<ChunkResult> results(chunks.size());
  std::vector<std::future<void>> tasks;
  for (size_t n = 0; n < chunks.size(); ++n) {
    // The tasks capture s, chunks and results by reference; these outlive the tasks because every
    // task is waited on below.
    auto task = [&s, &chunks, &results, n] {
      const Contig& c = (*s.in->contigs)[chunks[n].contig];
      ChunkWalker(s, chunks[n].contig, chunks[n].start, results[n]).run();
      // Progress counts the chunk's own bases, which are fewer for a contig's last chunk.
      reportChunk(s, std::min<uint64_t>(uint64_t(chunks[n].start) + kChunk, uint64_t(c.length)) - chunks[n].start);
    };
    if (in.pool) tasks.push_back(in.pool->submit(task));
    else task();
  }
  if (in.pool) in.pool->serve(0);
  // All tasks are waited on before any get, so a task that throws does not leave others running
  // against these locals.
  for (auto& t : tasks) t.wait();
  for (auto& t : tasks) t.get();

  SvPartnerLists found;
  SvInsertionPairs tallied;
  std::vector<std::unique_ptr<BNDIndex>> owned;
  // Results are joined in chunk order. The walkers' BNDIndex objects move into `owned`, which
  // keeps the raw pointers in `found` valid through the writes.
  for (size_t n = 0; n < chunks.size(); ++n) {
    const std::string name = (*in.contigs)[chunks[n].contig].name;
    for (auto& pair : results[n].partners) {
      found[name][pair->itemA->pos].push_back(pair.get());
      owned.push_back(std::move(pair));
    }
    // A position two chunks both pair keeps the first chunk's pairs.
    for (auto& [pos, pairs] : results[n].insertions) tallied[name].emplace(pos, std::move(pairs));
  }
  if (in.debug) {
    // Each candidate's read-pair totals with the points its windows were
    // filed at (a right clip's breakpoint is the base before its position).
    for (const auto& [contig, byKey] : *in.partners)
      for (const auto& [key, list] : byKey)
        for (const BNDIndex* pair : list)
          std::fprintf(stderr, "pair support\t%s\t%u\t%c\t%s\t%u\t%c\t%u\t%u\n", (*in.contigs)[pair->contigA].name,
                       pair->itemA->pos - (pair->itemA->side == 'R'), pair->itemA->side,
                       (*in.contigs)[pair->contigB].name, pair->itemB->pos - (pair->itemB->side == 'R'),
                       pair->itemB->side, pair->count3, pair->count4);
    for (const auto& [contig, byKey] : *in.insertions)
      for (const auto& [key, list] : byKey)
        for (const BNDIndex& pair : list)
          std::fprintf(stderr, "insertion support\t%s\t%u\t%u\t%u\t%u\t%u\n", contig.c_str(), pair.posA, pair.match1,
                       pair.match2, pair.count3, pair.count4);
  }

  const SVScoreParam table = SVScoreParam::standard();
  const SvSimplePairBounds bounds{in.param.min_isize, in.param.max_isize, in.param.isize_margin};
  const uint32_t minPairs = uint32_t(std::max(0, in.param.MinReadPairSupport));
  std::vector<PMUGroup>& groups = *in.groups;
  // The existing candidates are written first, with the flag argument true, and the pair-derived
  // ones after, with false. Breakend steps run only with fusions, insertion steps always, and
  // every step draws from the same BND and INS counters.
  if (in.fusions)
    writeBreakendRecords(*in.partners, groups, bounds, 0, kSvPassThreshold, kSvPassThreshold, table, *in.connected,
                         in.out, in.reference, true, *in.contigs, *in.bndCounter);
  writeInsertionRecords(*in.insertions, in.out, groups, *in.connected, table, kSvPassThreshold, kSvPassThreshold,
                        *in.insCounter, minPairs, in.reference, true, *in.contigs);
  if (in.fusions)
    writeBNDIndexes(*in.partners, *in.connected, in.out, kDistanceLimit, groups, table, kSvPassThreshold, 0,
                    in.reference, *in.contigs, *in.bndCounter);
  writeSupportedInsertions(*in.insertions, *in.connected, in.out, kDistanceLimit, groups, table, kSvPassThreshold,
                           *in.insCounter, minPairs, in.reference, *in.contigs);
  if (in.fusions)
    writeBreakendRecords(found, groups, bounds, 0, kSvPassThreshold, kSvPassThreshold, table, *in.connected, in.out,
                         in.reference, false, *in.contigs, *in.bndCounter);
  writeInsertionRecords(tallied, in.out, groups, *in.connected, table, kSvPassThreshold, kSvPassThreshold,
                        *in.insCounter, minPairs, in.reference, false, *in.contigs);
}
