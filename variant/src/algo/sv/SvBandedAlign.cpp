#include "algo/sv/SvBandedAlign.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <sys/mman.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "algo/assembler/Cigar.h"
#include "base/error.h"

using SMITHWATERMAN::SWParameters;
using SMITHWATERMAN::SWResult;

namespace sv {

namespace {

// Out of the band: low enough that no sum of it with scores reaches a real
// cell's value, high enough that adding gap scores over a contig never
// wraps.
constexpr int32_t kOut = -(1 << 29);
// The full engine's starting value of a vertical gap, so that a column's
// gap state compares as it does there.
constexpr int32_t kNoGap = -(1 << 30);

std::atomic<int32_t> initialHalfWidth{16};

// The band is worth it while its cells stay under this share of the matrix's
// (the full engine fills eight or more cells per instruction).
constexpr int64_t kBandShare = 6;
// Larger pairs left to the full engine (weighted scoring only) get one of
// their own (see the end of alignBanded).
constexpr int64_t kEngineKeptCells = int64_t(1) << 24;

// Per band cell: the step into it (low two bits) and whether the vertical
// and the horizontal gap that reach it open there; a gap's length is found
// by walking back to where it opened, so half a byte holds a cell.
enum : uint8_t { kDiagonal = 0, kDown = 1, kRight = 2, kStepBits = 3, kVerticalOpens = 4, kHorizontalOpens = 8 };

// Traceback mappings of large pairs.  The allocator would keep a freed
// buffer of many megabytes (and, once it has handed one back, every later one
// up to that size) in a thread's arena, so that each thread that once aligned
// a large pair held that much for the rest of the run; unmapping each after
// its pair instead costs a fresh mapping's page faults (and other threads'
// TLB flushes) for every pair.  So released mappings wait here for the next
// pair, any thread's, up to a total: what the run holds beyond the pairs in
// hand stays bounded.
struct Mapping {
  void* map = nullptr;
  size_t length = 0;        // of the mapping
  uint8_t* data = nullptr;  // the usable bytes, huge-page aligned when large
  size_t capacity = 0;
};

class SpareMappings {
 public:
  // Spare mappings are kept while they and those in use stay within this
  // total: the large tracebacks held at once are bounded (kWholeBudget), so
  // what the run holds stays near that bound while most pairs reuse a
  // mapping.  Each unmapping interrupts every core running the process and
  // each fresh mapping is faulted in again: on the 20 Mb benchmark at -t 8
  // a spare pool of 2 MB on its own cost about 10% more CPU and wall than
  // this (medians of 6, load 4-6), for 2-4 MB less at the peak.
  static constexpr size_t kTotal = size_t(12) << 20;
  // A mapping of at least `bytes`: the smallest spare one that holds them,
  // else a new one.
  Mapping take(size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = spare_.lower_bound(bytes);
      if (it != spare_.end()) {
        Mapping m = it->second;
        spare_.erase(it);
        total_ -= m.capacity;
        inUse_ += m.capacity;
        return m;
      }
    }
    Mapping m = create(bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    inUse_ += m.capacity;
    return m;
  }
  // Keeps the mapping for a later pair while the spare ones and those in
  // use stay within the total (the smaller spare ones given up first), else
  // unmaps it.
  void give(const Mapping& m) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      inUse_ -= m.capacity;
      // One that could not be kept even without the spare ones leaves them be.
      if (inUse_ + m.capacity <= kTotal) {
        while (total_ + inUse_ + m.capacity > kTotal && !spare_.empty() && spare_.begin()->first < m.capacity) {
          const Mapping smallest = spare_.begin()->second;
          spare_.erase(spare_.begin());
          total_ -= smallest.capacity;
          munmap(smallest.map, smallest.length);
        }
        if (total_ + inUse_ + m.capacity <= kTotal) {
          spare_.emplace(m.capacity, m);
          total_ += m.capacity;
          return;
        }
      }
    }
    munmap(m.map, m.length);
  }

 private:
  static Mapping create(size_t bytes) {
    // Whole huge pages where the system offers them on request: with small
    // pages a fresh mapping's faults cost a tenth of the fill.
    constexpr size_t kHuge = size_t(1) << 21;
    const bool huge = bytes >= kHuge / 2;
    Mapping m;
    m.length = huge ? (bytes + 2 * kHuge - 1) / kHuge * kHuge : bytes;
    m.map = mmap(nullptr, m.length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m.map == MAP_FAILED) throw std::bad_alloc();
    uintptr_t at = reinterpret_cast<uintptr_t>(m.map);
    m.capacity = m.length;
    if (huge) {
      at = (at + kHuge - 1) / kHuge * kHuge;
      m.capacity = (bytes + kHuge - 1) / kHuge * kHuge;
      madvise(reinterpret_cast<void*>(at), m.capacity, MADV_HUGEPAGE);
    }
    m.data = reinterpret_cast<uint8_t*>(at);
    return m;
  }

  std::mutex mutex_;
  std::multimap<size_t, Mapping> spare_;  // by capacity
  size_t total_ = 0;  // of the spare ones
  size_t inUse_ = 0;  // of those handed out
};

// Never destroyed: threads may hand mappings back as they end.
SpareMappings& spareMappings() {
  static SpareMappings* pool = new SpareMappings;
  return *pool;
}

// A traceback's bytes: a small one from the allocator, a large one a mapping.
class TraceBuffer {
 public:
  TraceBuffer() = default;
  TraceBuffer(const TraceBuffer&) = delete;
  TraceBuffer& operator=(const TraceBuffer&) = delete;
  ~TraceBuffer() { reset(); }
  uint8_t* get() const { return data_; }
  size_t size() const { return size_; }
  // Room for at least `bytes` (contents undefined); throws std::bad_alloc.
  void resize(size_t bytes) {
    reset();
    if (bytes >= kMapped) {
      mapping_ = spareMappings().take(bytes);
      data_ = mapping_.data;
      size_ = mapping_.capacity;
    } else {
      data_ = new uint8_t[bytes];
      size_ = bytes;
    }
  }
  void reset() {
    if (mapping_.map)
      spareMappings().give(mapping_);
    else
      delete[] data_;
    mapping_ = Mapping();
    data_ = nullptr;
    size_ = 0;
  }

 private:
  static constexpr size_t kMapped = size_t(1) << 17;
  Mapping mapping_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// The fill and traceback buffers of one thread, kept between alignments;
// a large traceback is dropped after the pair that needed it.
struct BandWork {
  // The band's cells row after row, from each row's first, two to a byte
  // (the first in the low half; each row starts a byte); every cell is
  // written before it is read, so growing it clears nothing.
  TraceBuffer back;
  std::vector<size_t> rowStart;  // where each row's cells start in back, in cells
  std::vector<int32_t> rowA, rowB, gapsA, gapsB, lastColumn;
  std::vector<uint8_t> rowSteps;  // a row's step bytes as filled, before packing
  // A traceback in stretches: as each stretch begins, the cells of the row
  // above that its first row reads (values, then vertical gaps), from
  // stretchAt[k] on for stretch k.
  std::vector<int32_t> stretchRows;
  std::vector<size_t> stretchAt;
  // With free ends, how many end cells of the last fill hold its best score.
  int32_t bestEnds = 0;
  // The share of the run's budget of whole tracebacks the last fill took.
  size_t reserved = 0;
};
// A traceback of more bytes goes back after its pair; each thread keeps one
// of at most this many.
constexpr size_t kKeptBytes = size_t(512) << 10;
// A traceback of more bytes keeps that many bytes of its last rows whole and
// the rows before a stretch of rows at a time: the fill keeps what each
// stretch's first row reads of the row above, and the traceback fills a
// stretch again from those cells when it reaches it (the same cells, so the
// same steps).
// A pair of two 20 kb sequences would otherwise hold 200 MB in one thread;
// kept in stretches of 565 rows it holds about 11.5 MB (5.7 MB of traceback,
// 5.8 MB of kept cells: 36 stretches of 2 x 20,001 ints, the band being the
// whole matrix), for a second fill of the cells left of the path.
std::atomic<size_t> stretchedBytes{size_t(16) << 20};
// Besides, of a traceback over kKeptBytes only as many bytes are kept whole
// as those of all threads together leave of this budget.  At -t 8 the
// costliest clusters are called first, side by side, and their large pairs
// overlap: with each thread free to hold up to 16 MB, tracebacks and their
// spare mappings made about 20 MB of the 20 Mb benchmark's 87 MB peak.
// Stretching every traceback over 1 MB instead costs 18% more cells; the
// budget stretches only the rows of the pairs that overlap beyond it (6-8%
// more cells; with the spare mappings bounded beside it and 512 KB kept per
// thread, peak 50 MB where it was 67 MB, at about the same CPU time).
constexpr size_t kWholeBudget = size_t(8) << 20;
std::atomic<size_t> wholeInUse{0};

// Gives back the share the thread's last fill took of the budget.
void returnWhole(BandWork& w) {
  if (w.reserved) wholeInUse -= w.reserved;
  w.reserved = 0;
}

// Takes up to `bytes` of what the tracebacks of the other threads leave of
// the budget; returns how many it took.
size_t takeWhole(BandWork& w, size_t bytes) {
  size_t used = wholeInUse.load(std::memory_order_relaxed), taken;
  do {
    taken = std::min(bytes, used < kWholeBudget ? kWholeBudget - used : 0);
  } while (!wholeInUse.compare_exchange_weak(used, used + taken));
  w.reserved = taken;
  return taken;
}

// A row's step bytes (each under 16) two to a byte into out.
void packSteps(const uint8_t* steps, int32_t count, uint8_t* out) {
  int32_t k = 0;
  for (; 2 * k + 1 < count; ++k) out[k] = uint8_t(steps[2 * k] | steps[2 * k + 1] << 4);
  if (count & 1) out[k] = steps[count - 1];
}

BandWork& bandWork() {
  thread_local BandWork work;
  return work;
}

struct Band {
  int32_t lo = 0, hi = 0;  // diagonals j - i of the band, both included
  int32_t stride() const { return hi - lo + 1; }
};

// Whether every end-to-end path that leaves the band scores below `score`.
// Such a path reaches a diagonal beyond the band and comes back to the last
// one, so it holds at least an insertion and a deletion run with G gap bases
// in all (G at least twice the overshoot past the corners' diagonals) and
// (n + m - G) / 2 diagonal steps: no more than match x steps + 2 opens + the
// other G - 2 extensions.  When it scores below, all optimal paths lie in the
// band, where the cells they pass hold the full matrix's values; so the
// traceback takes the full engine's steps.
bool outsideBelow(const Band& band, int32_t n, int32_t m, const SWParameters& p, int32_t score) {
  if (p.gapOpen > p.gapExtend || p.gapExtend > 0) return false;
  const int64_t d = m - n;
  int64_t gaps = INT64_MAX;
  if (band.hi < m) gaps = std::min<int64_t>(gaps, 2 * (int64_t(band.hi) + 1) - d);
  if (band.lo > -n) gaps = std::min<int64_t>(gaps, d - 2 * (int64_t(band.lo) - 1));
  if (gaps == INT64_MAX) return true;
  const int64_t step = std::max({int64_t(p.match), int64_t(p.mismatch), int64_t(0)});
  const int64_t bound = step * ((int64_t(n) + m - gaps) / 2) + 2 * int64_t(p.gapOpen) + (gaps - 2) * p.gapExtend;
  return score > bound;
}

// A tighter bound from the fill itself: a path that leaves the band leaves it
// a first time, from an edge cell (i, j) by a gap step, having scored at most
// that cell's value in the band; the gap step scores at most gapExtend, and
// the rest must come back to the last diagonal with a gap run of at least
// the distance (upper edge: deletions, lower edge: insertions) besides at
// most as many diagonal steps as the bases left allow.
int64_t exitBound(const Band& band, int32_t n, int32_t m, const SWParameters& p, int32_t i, bool upper,
                  int32_t cellScore) {
  const int64_t d = m - n, step = std::max({int64_t(p.match), int64_t(p.mismatch), int64_t(0)});
  const int64_t back = upper ? band.hi + 1 - d : d - band.lo + 1;  // gap bases to come back
  // Bases left on the side the returning gap does not use, after the exit step.
  const int64_t left = upper ? int64_t(n) - i : int64_t(m) - (int64_t(i) + band.lo);
  const int64_t diagonal = std::max<int64_t>(0, left - back);
  return int64_t(cellScore) + p.gapExtend + step * diagonal + p.gapOpen + (back - 1) * int64_t(p.gapExtend);
}

// The best score an end-to-end path with exactly k matched bases can reach
// (k <= min(n, m)): besides the matches it takes x mismatches and its other
// bases in at most one deletion and one insertion run (splitting a run
// costs an open for an extension).  Over x that score is linear while both
// runs exist, so its maximum is at x = 0, or with one run gone at x = xMax
// or just before.  Valid for affine gaps opening at a cost (gapOpen <=
// gapExtend <= 0).
int64_t bestWithMatches(int64_t k, int64_t n, int64_t m, const SWParameters& p) {
  auto run = [&p](int64_t g) { return g > 0 ? p.gapOpen + (g - 1) * int64_t(p.gapExtend) : int64_t(0); };
  auto rest = [&](int64_t x) { return x * p.mismatch + run(n - k - x) + run(m - k - x); };
  const int64_t xMax = std::min(n, m) - k;
  int64_t best = std::max(rest(0), rest(xMax));
  if (xMax >= 1) best = std::max(best, rest(xMax - 1));
  return k * p.match + best;
}

// End to end, a band holding every path that scores `score` or more: a path
// with k matched bases keeps between the diagonals -(n - k) and m - k (its
// deletions and insertions never fall below its net shift), so the band
// over those of the fewest matches any such path can have.  False when the
// scoring gives no such bound.
bool boundBand(int32_t n, int32_t m, const SWParameters& p, int64_t score, Band& band) {
  if (p.w_matrix || p.gapOpen > p.gapExtend || p.gapExtend > 0) return false;
  for (int32_t k = 0; k <= std::min(n, m); ++k) {
    if (bestWithMatches(k, n, m, p) < score) continue;
    band = Band{-(n - k), m - k};
    return true;
  }
  return false;
}

// One row's run of band cells: `up` is the row above from the diagonal
// neighbour of the first cell on (so up[t + 1] is cell t's neighbour above),
// `upGaps` the best vertical gaps into the row above's cells, laid out as
// up; `out`, `gaps` and `steps` the row's values, vertical gaps and step
// bytes (a scratch row), `packed` where the step bytes go two to a byte (see
// packSteps).  Every row keeps the band's layout, so that a vector of a row
// reads the very positions the row above stored (a load that straddles two
// stores in flight stalls).
struct BandRow {
  const int32_t* up;
  int32_t* out;
  const int32_t* upGaps;
  int32_t* gaps;
  uint8_t* steps;
  uint8_t* packed;
  const char* alt;
  char refBase;
  int32_t count;
};

// Cells from..count of the row, given the value left of `from` and the best
// horizontal gap into it.  A diagonal step wins ties, then a horizontal one
// over a vertical one; a gap opens only when that scores strictly higher
// than extending one.  Branch-free: the choices are data-dependent and
// mispredicted half of the time.
inline void fillCells(const BandRow& r, const SWParameters& p, int32_t from, int32_t left, int32_t hBest) {
  const int32_t gO = p.gapOpen, gE = p.gapExtend, ma = p.match, mi = p.mismatch;
  const char rb = r.refBase;
  for (int32_t t = from; t < r.count; ++t) {
    const int32_t diag = r.up[t] + (rb == r.alt[t] ? ma : mi);
    const int32_t vOpen = r.up[t + 1] + gO, vExtend = r.upGaps[t + 1] + gE;
    const bool vOpens = vOpen > vExtend;
    const int32_t down = vOpens ? vOpen : vExtend;
    r.gaps[t] = down;
    const int32_t hOpen = left + gO, hExtend = hBest + gE;
    const bool hOpens = hOpen > hExtend;
    hBest = hOpens ? hOpen : hExtend;
    const bool takeDiagonal = diag >= down && diag >= hBest;
    const bool takeDown = down > hBest;
    const int32_t v = takeDiagonal ? diag : (takeDown ? down : hBest);
    r.steps[t] = uint8_t((takeDiagonal ? kDiagonal : takeDown ? kDown : kRight) | (vOpens ? kVerticalOpens : 0) |
                         (hOpens ? kHorizontalOpens : 0));
    r.out[t] = v;
    left = v;
  }
}

void fillRowScalar(const BandRow& r, const SWParameters& p, int32_t left) {
  fillCells(r, p, 0, left, kNoGap);
  packSteps(r.steps, r.count, r.packed);
}

#if defined(__x86_64__)
// v's lanes moved up as `by` says, the lanes of mask `in` replaced by `fill`.
template <int in>
__attribute__((target("avx2"))) inline __m256i shiftIn(__m256i v, __m256i by, __m256i fill) {
  return _mm256_blend_epi32(_mm256_permutevar8x32_epi32(v, by), fill, in);
}

// Eight cells at a time.  The vertical and diagonal steps read only the row
// above; the horizontal gaps chain along the row, but while opening costs no
// less than extending (gapOpen <= gapExtend) the best gap into cell t is
//   E[t] = max(E[t-1] + gapExtend, H1[t-1] + gapOpen),  H1 = max(diagonal, down),
// since a cell whose value came from a horizontal gap reopens no better than
// that gap extends; so E is a running maximum of H1 + gapOpen with the
// extensions added, taken in three lane shifts, and a gap opens at t exactly
// when H1[t-1] + gapOpen beats E[t-1] + gapExtend.  The values and step bytes
// are those of fillCells.
// The vector one lane on, from v and the next one.
__attribute__((target("avx2"))) inline __m256i oneOn(__m256i v, __m256i next) {
  return _mm256_alignr_epi8(_mm256_permute2x128_si256(v, next, 0x21), v, 4);
}

__attribute__((target("avx2"))) inline __m256i load(const int32_t* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

__attribute__((target("avx2"))) void fillRowAvx2(const BandRow& row, const SWParameters& p, int32_t left) {
  const BandRow r = row;
  const int32_t gO = p.gapOpen, gE = p.gapExtend;
  const __m256i match = _mm256_set1_epi32(p.match), mismatch = _mm256_set1_epi32(p.mismatch);
  const __m256i open = _mm256_set1_epi32(gO), extend = _mm256_set1_epi32(gE);
  const __m256i extend2 = _mm256_set1_epi32(2 * gE), extend4 = _mm256_set1_epi32(4 * gE);
  const __m256i ramp = _mm256_mullo_epi32(extend, _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8));
  const __m256i none = _mm256_set1_epi32(kNoGap);
  const __m256i refBase = _mm256_set1_epi32(int32_t(int8_t(r.refBase)));
  const __m256i shift1 = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);
  const __m256i shift2 = _mm256_setr_epi32(6, 7, 0, 1, 2, 3, 4, 5);
  const __m256i shift4 = _mm256_setr_epi32(4, 5, 6, 7, 0, 1, 2, 3), lane7 = _mm256_set1_epi32(7);
  const __m256i one = _mm256_set1_epi32(kDown), two = _mm256_set1_epi32(kRight);
  const __m256i vBit = _mm256_set1_epi32(kVerticalOpens), hBit = _mm256_set1_epi32(kHorizontalOpens);
  // The low byte of each lane to the low four bytes of its half, then both
  // halves' four to the low eight bytes.
  const __m256i lowBytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                            0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i halves = _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1);
  __m256i eCarry = none, xCarry = _mm256_set1_epi32(left + gO);
  __m256i upNext = load(r.up), gapsNext = load(r.upGaps);
  int32_t t = 0;
  for (; t + 8 <= r.count; t += 8) {
    const __m256i up0 = upNext, gaps0 = gapsNext;
    upNext = load(r.up + t + 8), gapsNext = load(r.upGaps + t + 8);
    const __m256i up1 = oneOn(up0, upNext), vPrev = oneOn(gaps0, gapsNext);
    const __m256i bases =
        _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.alt + t)));
    const __m256i diag =
        _mm256_add_epi32(up0, _mm256_blendv_epi8(mismatch, match, _mm256_cmpeq_epi32(bases, refBase)));
    const __m256i vOpen = _mm256_add_epi32(up1, open), vExtend = _mm256_add_epi32(vPrev, extend);
    const __m256i vOpens = _mm256_cmpgt_epi32(vOpen, vExtend);
    const __m256i down = _mm256_max_epi32(vOpen, vExtend);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.gaps + t), down);
    const __m256i h1 = _mm256_max_epi32(diag, down);
    const __m256i x = _mm256_add_epi32(h1, open);
    // y[t] = x[t - 1]: the gap opening into each cell.
    const __m256i y = shiftIn<0x01>(x, shift1, xCarry);
    // Lane t of e: the best y[s] + (t - s) gapExtend over the vector's s <= t,
    // after shifts by 1, 2 and 4 lanes; then the gap carried in from the
    // vector before.
    __m256i e = _mm256_max_epi32(y, _mm256_add_epi32(shiftIn<0x01>(y, shift1, none), extend));
    e = _mm256_max_epi32(e, _mm256_add_epi32(shiftIn<0x03>(e, shift2, none), extend2));
    e = _mm256_max_epi32(e, _mm256_add_epi32(shiftIn<0x0f>(e, shift4, none), extend4));
    e = _mm256_max_epi32(e, _mm256_add_epi32(eCarry, ramp));
    const __m256i ePrev = shiftIn<0x01>(e, shift1, eCarry);
    const __m256i hOpens = _mm256_cmpgt_epi32(y, _mm256_add_epi32(ePrev, extend));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.out + t), _mm256_max_epi32(h1, e));
    const __m256i notDiagonal = _mm256_or_si256(_mm256_cmpgt_epi32(down, diag), _mm256_cmpgt_epi32(e, diag));
    const __m256i step = _mm256_and_si256(notDiagonal, _mm256_blendv_epi8(two, one, _mm256_cmpgt_epi32(down, e)));
    const __m256i code = _mm256_or_si256(
        step, _mm256_or_si256(_mm256_and_si256(vOpens, vBit), _mm256_and_si256(hOpens, hBit)));
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(code, lowBytes), halves);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(r.steps + t), _mm256_castsi256_si128(packed));
    xCarry = _mm256_permutevar8x32_epi32(x, lane7);
    eCarry = _mm256_permutevar8x32_epi32(e, lane7);
  }
  if (t > 0)
    fillCells(r, p, t, r.out[t - 1], _mm256_extract_epi32(eCarry, 0));
  else
    fillCells(r, p, 0, left, kNoGap);
  packSteps(r.steps, r.count, r.packed);
}

// GCC's AVX-512 intrinsics start their results from a deliberately undefined
// vector, which its uninitialised-use check reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// v's lanes moved up as `by` says, the lanes of mask `in` from `fill`.
__attribute__((target("avx512f"))) inline __m512i shiftIn16(__m512i v, __m512i by, __mmask16 in, __m512i fill) {
  return _mm512_mask_permutexvar_epi32(fill, __mmask16(~in), by, v);
}

// Sixteen cells at a time, as fillRowAvx2; the row's last cells take a
// masked vector (lanes past the row compute values nobody stores: the
// running maximum only carries forward).  The step bytes are packed here,
// each pair of lanes shifted into one 64-bit lane's low byte, as packSteps
// packs them (a lane past an odd row's end packs as 0).
__attribute__((target("avx512f"))) void fillRowAvx512(const BandRow& row, const SWParameters& p, int32_t left) {
  const BandRow r = row;
  const int32_t gO = p.gapOpen, gE = p.gapExtend;
  const __m512i match = _mm512_set1_epi32(p.match), mismatch = _mm512_set1_epi32(p.mismatch);
  const __m512i open = _mm512_set1_epi32(gO), extend = _mm512_set1_epi32(gE);
  const __m512i extend2 = _mm512_set1_epi32(2 * gE), extend4 = _mm512_set1_epi32(4 * gE);
  const __m512i extend8 = _mm512_set1_epi32(8 * gE);
  const __m512i ramp =
      _mm512_mullo_epi32(extend, _mm512_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16));
  const __m512i none = _mm512_set1_epi32(kNoGap);
  const __m512i refBase = _mm512_set1_epi32(int32_t(int8_t(r.refBase)));
  const __m512i shift1 = _mm512_setr_epi32(15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
  const __m512i shift2 = _mm512_setr_epi32(14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13);
  const __m512i shift4 = _mm512_setr_epi32(12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
  const __m512i shift8 = _mm512_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
  const __m512i lane15 = _mm512_set1_epi32(15);
  const __m512i one = _mm512_set1_epi32(kDown), two = _mm512_set1_epi32(kRight);
  const __m512i vBit = _mm512_set1_epi32(kVerticalOpens), hBit = _mm512_set1_epi32(kHorizontalOpens);
  __m512i eCarry = none, xCarry = _mm512_set1_epi32(left + gO);
  char tail[16] = {};
  // The first `lanes` lanes (at most 16).
  auto first = [](int32_t lanes) {
    return lanes >= 16 ? __mmask16(0xffff) : lanes <= 0 ? __mmask16(0) : __mmask16((1u << lanes) - 1);
  };
  // The row above is read up to index count.
  __m512i upNext = _mm512_maskz_loadu_epi32(first(r.count + 1), r.up);
  __m512i gapsNext = _mm512_maskz_loadu_epi32(first(r.count + 1), r.upGaps);
  for (int32_t t = 0; t < r.count; t += 16) {
    const int32_t lanes = std::min(16, r.count - t);
    const __mmask16 live = first(lanes);
    const char* a = r.alt + t;
    if (lanes < 16) a = static_cast<const char*>(std::memcpy(tail, a, size_t(lanes)));
    const __m512i up0 = upNext, gaps0 = gapsNext;
    const __mmask16 ahead = first(r.count + 1 - (t + 16));
    upNext = _mm512_maskz_loadu_epi32(ahead, r.up + t + 16);
    gapsNext = _mm512_maskz_loadu_epi32(ahead, r.upGaps + t + 16);
    const __m512i up1 = _mm512_alignr_epi32(upNext, up0, 1), vPrev = _mm512_alignr_epi32(gapsNext, gaps0, 1);
    const __m512i bases = _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)));
    const __m512i diag =
        _mm512_add_epi32(up0, _mm512_mask_blend_epi32(_mm512_cmpeq_epi32_mask(bases, refBase), mismatch, match));
    const __m512i vOpen = _mm512_add_epi32(up1, open), vExtend = _mm512_add_epi32(vPrev, extend);
    const __mmask16 vOpens = _mm512_cmpgt_epi32_mask(vOpen, vExtend);
    const __m512i down = _mm512_max_epi32(vOpen, vExtend);
    _mm512_mask_storeu_epi32(r.gaps + t, live, down);
    const __m512i h1 = _mm512_max_epi32(diag, down);
    const __m512i x = _mm512_add_epi32(h1, open);
    const __m512i y = shiftIn16(x, shift1, 0x0001, xCarry);
    __m512i e = _mm512_max_epi32(y, _mm512_add_epi32(shiftIn16(y, shift1, 0x0001, none), extend));
    e = _mm512_max_epi32(e, _mm512_add_epi32(shiftIn16(e, shift2, 0x0003, none), extend2));
    e = _mm512_max_epi32(e, _mm512_add_epi32(shiftIn16(e, shift4, 0x000f, none), extend4));
    e = _mm512_max_epi32(e, _mm512_add_epi32(shiftIn16(e, shift8, 0x00ff, none), extend8));
    e = _mm512_max_epi32(e, _mm512_add_epi32(eCarry, ramp));
    const __m512i ePrev = shiftIn16(e, shift1, 0x0001, eCarry);
    const __mmask16 hOpens = _mm512_cmpgt_epi32_mask(y, _mm512_add_epi32(ePrev, extend));
    _mm512_mask_storeu_epi32(r.out + t, live, _mm512_max_epi32(h1, e));
    const __mmask16 notDiagonal = _mm512_cmpgt_epi32_mask(down, diag) | _mm512_cmpgt_epi32_mask(e, diag);
    __m512i code = _mm512_maskz_mov_epi32(notDiagonal,
                                          _mm512_mask_blend_epi32(_mm512_cmpgt_epi32_mask(down, e), two, one));
    code = _mm512_mask_or_epi32(code, vOpens, code, vBit);
    code = _mm512_mask_or_epi32(code, hOpens, code, hBit);
    code = _mm512_maskz_mov_epi32(live, code);
    code = _mm512_or_si512(code, _mm512_srli_epi64(code, 28));
    _mm512_mask_cvtepi64_storeu_epi8(r.packed + t / 2, __mmask8(first((lanes + 1) / 2)), code);
    xCarry = _mm512_permutexvar_epi32(lane15, x);
    eCarry = _mm512_permutexvar_epi32(lane15, e);
  }
}
#pragma GCC diagnostic pop
#endif

// The row goes by reference: a copy built field by field and read back in
// wider pieces stalls on every row.
using RowFill = void (*)(const BandRow&, const SWParameters&, int32_t);

// The widest row fill the tests allow (lanes of 32 bits; 1: scalar).
std::atomic<int32_t> rowLanes{16};

RowFill rowFill(int32_t gapOpen, int32_t gapExtend) {
#if defined(__x86_64__)
  static const bool avx512 = __builtin_cpu_supports("avx512f"), avx2 = __builtin_cpu_supports("avx2");
  if (gapOpen <= gapExtend && avx512 && rowLanes >= 16) return fillRowAvx512;
  if (gapOpen <= gapExtend && avx2 && rowLanes >= 8) return fillRowAvx2;
#endif
  (void)gapOpen, (void)gapExtend;
  return fillRowScalar;
}

// Fills the band and traces back; false when a path off the band might be
// better: end to end, when one could score as high (see outsideBelow); with
// free ends, when the optimal path comes within `margin` diagonals of an
// edge that is not the matrix's own.  Result untouched then.  End to end, a
// caller that has shown every path off the band to score below one in it
// (holdsAllBetter, see boundBand) skips the check.
bool fillAndTrace(SWResult& result, const char* ref, int32_t n, const char* alt, int32_t m, const SWParameters& p,
                  int32_t mode, const Band& band, int32_t margin, int32_t* bestInBand = nullptr,
                  bool holdsAllBetter = false) {
  const bool global = mode == SMITHWATERMAN::SW_GLOBAL;
  const int32_t gO = p.gapOpen, gE = p.gapExtend;
  const int32_t stride = band.stride();
  BandWork& w = bandWork();
  // Only the matrix's cells of each row are kept: a band as wide as the
  // matrix costs no more than the full engine's traceback.
  w.rowStart.resize(size_t(n) + 2);
  size_t cells = 0;
  for (int32_t i = 0; i <= n; ++i) {
    w.rowStart[size_t(i)] = cells;
    if (i > 0) {
      const size_t count = size_t(std::max(0, std::min(m, i + band.hi) - std::max(1, i + band.lo) + 1));
      cells += count + (count & 1);
    }
  }
  w.rowStart[size_t(n) + 1] = cells;
  // Rows from wholeFrom on are kept whole, as many of the last rows as the
  // budget's share allows: the traceback starts there, so they are never
  // filled again.  The rows before are kept in stretches (none when the
  // whole traceback fits).
  returnWhole(w);
  size_t keep = std::min(cells / 2, stretchedBytes.load());
  if (cells / 2 > kKeptBytes) keep = takeWhole(w, keep);
  int32_t wholeFrom = 1;
  if (keep < cells / 2) {
    wholeFrom = n + 1;
    while (wholeFrom > 1 && (cells - w.rowStart[size_t(wholeFrom) - 1]) / 2 <= keep) --wholeFrom;
    const size_t used = (cells - w.rowStart[size_t(wholeFrom)]) / 2;
    if (w.reserved > used) wholeInUse -= w.reserved - used, w.reserved = used;
  }
  const bool stretched = wholeFrom > 1;
  // Stretches of about 4 sqrt(n) rows balance the kept cells (two ints a
  // column for each stretch) against the stretch's traceback (half a byte a
  // cell).  The traceback's bytes: the largest stretch, then the whole rows.
  const int32_t stretch = stretched ? std::clamp(int32_t(4 * std::sqrt(double(n))), 1, n) : n;
  size_t stretchBytes = 0;
  for (int32_t i = 1; i < wholeFrom; i += stretch)
    stretchBytes = std::max(
        stretchBytes, (w.rowStart[size_t(std::min(wholeFrom, i + stretch))] - w.rowStart[size_t(i)]) / 2);
  const size_t bytes = stretchBytes + (cells - w.rowStart[size_t(wholeFrom)]) / 2;
  // A kept traceback grows by doubling: each new one is faulted in afresh.
  if (bytes > w.back.size())
    w.back.resize(bytes > kKeptBytes ? bytes : std::max(bytes, std::min(kKeptBytes, 2 * w.back.size())));
  // A row's step bytes for the fills that pack them once the row is filled
  // (the AVX2 fill stores whole vectors).
  if (w.rowSteps.size() < size_t(stride) + 32) w.rowSteps.resize(size_t(stride) + 32);
  uint8_t* steps = w.rowSteps.data();
  // Row buffers hold band offset k - lo at index k - lo + 1, with a kOut
  // cell on either side so that neighbours off the band read as such (and
  // no vertical gap yet); the vector fills read up to a vector past a row.
  const size_t rowSize = size_t(stride) + 2 + 16;
  w.rowA.assign(rowSize, kOut);
  w.rowB.assign(rowSize, kOut);
  w.gapsA.assign(rowSize, kNoGap);
  w.gapsB.assign(rowSize, kNoGap);
  w.lastColumn.assign(size_t(n) + 1, kOut);
  int32_t* prev = w.rowA.data();
  int32_t* cur = w.rowB.data();
  int32_t* prevGaps = w.gapsA.data();
  int32_t* curGaps = w.gapsB.data();
  uint8_t* back = w.back.get();

  // Row 0: the border cells on the band.
  for (int32_t j = std::max(0, band.lo); j <= std::min(m, band.hi); ++j) {
    prev[j - band.lo + 1] = j == 0 ? 0 : (global ? gO + (j - 1) * gE : 0);
  }
  if (m <= band.hi) w.lastColumn[0] = prev[m - band.lo + 1];
  // End to end, the best score a path leaving the band could reach (see
  // exitBound); row 0's edge cell is a border cell.
  int64_t bestExit = INT64_MIN;
  auto edges = [&](int32_t i, const int32_t* row) {
    if (band.hi < m && i + band.hi >= 0 && i + band.hi < m && row[stride] > kOut / 2)
      bestExit = std::max(bestExit, exitBound(band, n, m, p, i, true, row[stride]));
    if (band.lo > -n && i + band.lo >= 0 && i < n && row[1] > kOut / 2)
      bestExit = std::max(bestExit, exitBound(band, n, m, p, i, false, row[1]));
  };
  // The bounds take a gap step at gapExtend or better and a run at gapOpen
  // plus extensions: they hold for affine gaps opening at a cost.
  const bool bounded = global && gO <= gE && gE <= 0;
  if (bounded) edges(0, prev);

  const RowFill fillRow = rowFill(gO, gE);
  // Row i from prev into cur up to column jMax, its steps packed at brow.
  auto fillOne = [&](int32_t i, uint8_t* brow, int32_t jMax) {
    const int32_t jLo = std::max(1, i + band.lo), jHi = std::min({m, i + band.hi, jMax});
    // Cell (i, j) is cur[j - i - band.lo + 1]; its diagonal neighbour is the
    // same index of prev and the one above the next.  Of the cells the row
    // does not fill, the next row reads only those just before and after it
    // (and the border cell): they read as off the band, with no vertical gap
    // into the cell after it (a column entering the band).
    const int32_t o0 = jLo - i - band.lo + 1, count = jHi - jLo + 1;
    if (count > 0) {
      cur[o0 - 1] = cur[o0 + count] = kOut;
      curGaps[o0 + count] = kNoGap;
    } else {
      std::fill(cur, cur + stride + 2, kOut);
      std::fill(curGaps, curGaps + stride + 2, kNoGap);
    }
    if (-i >= band.lo && -i <= band.hi) cur[-i - band.lo + 1] = global ? gO + (i - 1) * gE : 0;
    if (count > 0) {
      const BandRow row{prev + o0, cur + o0, prevGaps + o0, curGaps + o0, steps, brow, alt + jLo - 1, ref[i - 1], count};
      fillRow(row, p, cur[o0 - 1]);
    }
  };
  // A stretch filled again needs only what its first row i reads of the row
  // above: the cells jLo - 1 to jHi of prev and prevGaps, as (first index,
  // count).  fillOne writes every other cell the next row reads.
  auto readAbove = [&](int32_t i) {
    const int32_t jLo = std::max(1, i + band.lo), jHi = std::min(m, i + band.hi);
    return std::pair<int32_t, int32_t>(jLo - i - band.lo + 1, std::max(0, jHi - jLo + 2));
  };
  // Keeps those cells as the stretch from row i begins, or puts them back.
  auto keepAbove = [&](int32_t i, bool restore) {
    const auto [at, count] = readAbove(i);
    int32_t* kept = w.stretchRows.data() + w.stretchAt[size_t((i - 1) / stretch)];
    if (restore) {
      std::copy(kept, kept + count, prev + at);
      std::copy(kept + count, kept + 2 * count, prevGaps + at);
    } else {
      std::copy(prev + at, prev + at + count, kept);
      std::copy(prevGaps + at, prevGaps + at + count, kept + count);
    }
  };
  if (stretched) {
    const size_t stretches = size_t((wholeFrom - 2) / stretch + 1);
    w.stretchAt.assign(stretches + 1, 0);
    for (size_t k = 0; k < stretches; ++k)
      w.stretchAt[k + 1] = w.stretchAt[k] + 2 * size_t(readAbove(int32_t(k) * stretch + 1).second);
    w.stretchRows.resize(w.stretchAt[stretches]);
  }
  for (int32_t i = 1; i <= n; ++i) {
    if (i < wholeFrom && (i - 1) % stretch == 0) keepAbove(i, false);
    fillOne(i,
            i < wholeFrom ? back + (w.rowStart[size_t(i)] - w.rowStart[size_t(i - (i - 1) % stretch)]) / 2
                          : back + stretchBytes + (w.rowStart[size_t(i)] - w.rowStart[size_t(wholeFrom)]) / 2,
            m);
    if (m - i >= band.lo && m - i <= band.hi) w.lastColumn[size_t(i)] = cur[m - i - band.lo + 1];
    if (bounded) edges(i, cur);
    std::swap(prev, cur);
    std::swap(prevGaps, curGaps);
  }
  // prev now holds row n.
  auto lastRow = [&](int32_t j) { return j - n >= band.lo && j - n <= band.hi ? prev[j - n - band.lo + 1] : kOut; };

  int32_t p1 = n, p2 = m, trailing = 0;
  w.bestEnds = 0;
  if (!global) {
    int64_t best = INT64_MIN;
    for (int32_t i = 0; i <= n; ++i)
      if (w.lastColumn[size_t(i)] >= best) best = w.lastColumn[size_t(i)], p1 = i;
    for (int32_t j = 0; j <= m; ++j) {
      const int32_t v = lastRow(j);
      if (v > best || (v == best && std::abs(n - j) < std::abs(p1 - p2))) best = v, p1 = n, p2 = j, trailing = m - j;
    }
    for (int32_t i = 0; i <= n; ++i) w.bestEnds += w.lastColumn[size_t(i)] == best;
    for (int32_t j = 0; j < m; ++j) w.bestEnds += lastRow(j) == best;  // (n, m) is the column's
  }
  const int32_t score = p1 == n ? lastRow(p2) : w.lastColumn[size_t(p1)];
  if (score <= kOut / 2) return false;
  const int32_t refEnd = p1, altEnd = p2;
  if (bestInBand) *bestInBand = score;
  if (global && !holdsAllBetter && !((bounded && score > bestExit) || outsideBelow(band, n, m, p, score))) return false;

  // The traceback, from the end backwards, watching how near the edges the
  // path comes (a gap's cells lie between its two ends' diagonals).
  auto nearEdge = [&](int32_t k) {
    return (band.lo > -n && k - band.lo < margin) || (band.hi < m && band.hi - k < margin);
  };
  if (!global && nearEdge(p2 - p1)) return false;
  Cigar cigar;
  int32_t runLen = 0;
  uint32_t runOp = CIGAR_M;
  if (mode == SMITHWATERMAN::SW_CLIP_ENDS && trailing > 0)
    cigar.pushMerge(uint32_t(trailing), CIGAR_S);
  else if (global)
    runLen = trailing;
  // Of the stretches, the traceback holds the last one filled; the path
  // only goes up and left, so each stretch above is filled again once at
  // most, and only as far as the path's column (no cell there depends on
  // one further right).
  int32_t held = stretched ? (wholeFrom - 2) / stretch * stretch + 1 : 1;
  auto cell = [&](int32_t i, int32_t j) {
    const size_t offset = size_t(j - std::max(1, i + band.lo));
    if (i >= wholeFrom) {
      const size_t k = 2 * stretchBytes + w.rowStart[size_t(i)] - w.rowStart[size_t(wholeFrom)] + offset;
      return uint8_t(k & 1 ? back[k / 2] >> 4 : back[k / 2] & 15);
    }
    if (i < held) {
      held = (i - 1) / stretch * stretch + 1;
      keepAbove(held, true);
      for (int32_t r = held; r < std::min(wholeFrom, held + stretch); ++r) {
        fillOne(r, back + (w.rowStart[size_t(r)] - w.rowStart[size_t(held)]) / 2, j);
        std::swap(prev, cur);
        std::swap(prevGaps, curGaps);
      }
    }
    const size_t k = w.rowStart[size_t(i)] - w.rowStart[size_t(held)] + offset;
    return uint8_t(k & 1 ? back[k / 2] >> 4 : back[k / 2] & 15);
  };
  while (p1 > 0 && p2 > 0) {
    const uint8_t b = cell(p1, p2) & kStepBits;
    uint32_t op;
    int32_t step = 1;
    if (b == kDown) {
      while (!(cell(p1 - step + 1, p2) & kVerticalOpens)) ++step;
      op = CIGAR_D, p1 -= step;
    } else if (b == kRight) {
      while (!(cell(p1, p2 - step + 1) & kHorizontalOpens)) ++step;
      op = CIGAR_I, p2 -= step;
    } else {
      op = CIGAR_M, --p1, --p2;
    }
    if (!global && nearEdge(p2 - p1)) return false;
    if (op == runOp) {
      runLen += step;
    } else {
      cigar.pushMerge(uint32_t(runLen), runOp);
      runOp = op, runLen = step;
    }
  }
  cigar.pushMerge(uint32_t(runLen), runOp);
  if (global) {
    if (p1 > 0)
      cigar.pushMerge(uint32_t(p1), CIGAR_D);
    else
      cigar.pushMerge(uint32_t(p2), CIGAR_I);
    result.offset = 0;
  } else {
    cigar.pushMerge(uint32_t(p2), CIGAR_S);
    result.offset = p1;
  }
  std::reverse(cigar.begin(), cigar.end());
  result.cigar->insert(result.cigar->end(), cigar.begin(), cigar.end());
  result.score = score;
  result.refEnd = refEnd;
  result.altEnd = altEnd;
  return true;
}

void releaseLarge() {
  BandWork& w = bandWork();
  if (w.back.size() > kKeptBytes) w.back.reset();
  returnWhole(w);
  if (w.stretchRows.capacity() * sizeof(int32_t) > kKeptBytes) std::vector<int32_t>().swap(w.stretchRows);
}

// The widest band worth filling for a pair with m alt bases: its cells stay
// under 1 / kBandShare of the matrix's.
int64_t widestBand(int32_t m) { return (int64_t(m) + 1) / kBandShare; }

// End to end, once some path is known to score `score`: the alignment in the
// band that holds every path scoring as high (boundBand), which is the full
// engine's; false, result untouched, when that band is wider than maxStride.
bool alignInBoundBand(SWResult& result, const char* ref, int32_t n, const char* alt, int32_t m,
                      const SWParameters& p, int64_t score, int64_t maxStride) {
  Band band;
  if (score <= kOut / 2 || !boundBand(n, m, p, score, band) || band.stride() > maxStride) return false;
  const bool done = fillAndTrace(result, ref, n, alt, m, p, SMITHWATERMAN::SW_GLOBAL, band, 0, nullptr, true);
  releaseLarge();
  return done;
}

}  // namespace

int32_t setInitialBandForTesting(int32_t halfWidth) { return initialHalfWidth.exchange(halfWidth); }

int32_t setRowLanesForTesting(int32_t lanes) { return rowLanes.exchange(lanes); }

size_t setStretchedTracebackForTesting(size_t bytes) { return stretchedBytes.exchange(bytes); }

namespace {

// The band of a try: `half` diagonals beyond those of the anchored corners.
Band anchoredBand(int32_t refLen, int32_t altLen, BandAnchor anchor, int32_t half) {
  const int32_t d = altLen - refLen;
  const int32_t first = anchor == BandAnchor::kEnd ? d : 0, last = anchor == BandAnchor::kStart ? 0 : d;
  return Band{std::max(-refLen, std::min(first, last) - half), std::min(altLen, std::max(first, last) + half)};
}

// A path with minMatches matched bases starts at most refLen - minMatches
// reference bases in, or after at most altLen - minMatches alt bases, and
// its gaps take no more of either: it keeps to these diagonals.
Band matchingBand(int32_t refLen, int32_t altLen, int32_t minMatches) {
  return Band{-(refLen - minMatches), altLen - minMatches};
}

// What alignBanded does once no band it tries settles the pair.
void alignWhole(SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
                const SWParameters& scoring, int32_t mode);

}  // namespace

void alignBanded(SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
                 const SWParameters& scoring, int32_t mode, BandAnchor anchor) {
  if (mode != SMITHWATERMAN::SW_GLOBAL && mode != SMITHWATERMAN::SW_CLIP_ENDS)
    throw InvalidArgument(ERROR_MESSAGE("banded alignment in overhang mode %d", mode));
  if (refLen > 0 && altLen > 0 && !scoring.w_matrix) {
    auto bandAt = [&](int32_t half) { return anchoredBand(refLen, altLen, anchor, half); };
    const int64_t widest = widestBand(altLen);
    const bool global = mode == SMITHWATERMAN::SW_GLOBAL;
    // End to end, the best path a failed band found bounds the band that
    // holds the optimal one: that band is taken once it is no wider than
    // twice the next try, rather than widening again.
    int32_t found = kOut;
    for (int32_t half = initialHalfWidth;; half *= 2) {
      const Band band = bandAt(half);
      if (band.stride() > widest) break;
      int32_t inBand = kOut;
      const bool done = fillAndTrace(result, ref, refLen, alt, altLen, scoring, mode, band, std::max(8, half / 4),
                                     global ? &inBand : nullptr);
      releaseLarge();
      if (done) return;
      found = std::max(found, inBand);
      if (global && alignInBoundBand(result, ref, refLen, alt, altLen, scoring, found,
                                     std::min<int64_t>(widest, 2 * int64_t(bandAt(2 * half).stride()))))
        return;
    }
  }
  alignWhole(result, ref, refLen, alt, altLen, scoring, mode);
}

namespace {

void alignWhole(SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
                const SWParameters& scoring, int32_t mode) {
  const int64_t fullCells = int64_t(refLen + 1) * int64_t(altLen + 1);
  // A band over the whole matrix has no edge to come near and no path off
  // it: the full engine's alignment, from the band's faster rows, with a
  // half byte of traceback a cell where the engine's matrices take more.
  if (refLen > 0 && altLen > 0 && !scoring.w_matrix) {
    const bool done =
        fillAndTrace(result, ref, refLen, alt, altLen, scoring, mode, Band{-refLen, altLen}, 0, nullptr, true);
    releaseLarge();
    if (done) return;
  }
  if (fullCells <= kEngineKeptCells) {
    SMITHWATERMAN::SWPairwiseAlignment(mode).align(result, ref, refLen, alt, altLen, scoring);
    return;
  }
  // The thread's engine keeps its matrices grown to the largest pair it has
  // seen, a byte or more a cell: a pair this large goes to an engine of the
  // same kind that lives for this alignment only.
  std::unique_ptr<SMITHWATERMAN::SWEngine> engine = SMITHWATERMAN::create()->clone();
  engine->align(result, ref, refLen, alt, altLen, scoring, mode);
}

// Whether a traced path comes within `margin` diagonals of an edge of the
// band that is not the matrix's own, where the traceback with free ends
// looks: at its end cell and after each step (a gap's cells lie between
// its two ends' diagonals).
bool comesNearEdge(const SWResult& r, const Band& band, int32_t margin, int32_t n, int32_t m) {
  auto near = [&](int32_t k) {
    return (band.lo > -n && k - band.lo < margin) || (band.hi < m && band.hi - k < margin);
  };
  int32_t k = r.altEnd - r.refEnd;
  if (near(k)) return true;
  for (auto it = r.cigar->end(); it != r.cigar->begin();) {
    const uint32_t e = *--it;
    const uint32_t op = Cigar::getOp(e);
    const int32_t len = int32_t(Cigar::getLength(e));
    if (op == CIGAR_S) continue;
    if (op == CIGAR_D) k += len;
    if (op == CIGAR_I) k -= len;
    if (near(k)) return true;
  }
  return false;
}

}  // namespace

bool alignBandedIfWanted(SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
                         const SWParameters& scoring, BandAnchor anchor, int32_t minMatches,
                         const std::function<bool(const SWResult&)>& wanted) {
  constexpr int32_t kMode = SMITHWATERMAN::SW_CLIP_ENDS;
  if (refLen <= 0 || altLen <= 0 || scoring.w_matrix || minMatches <= 0) {
    alignBanded(result, ref, refLen, alt, altLen, scoring, kMode, anchor);
    return true;
  }
  if (minMatches > std::min(refLen, altLen)) return false;
  const Band matching = matchingBand(refLen, altLen, minMatches);
  // In a band holding them, a wanted alignment of any wider band is the
  // band's own best path, traced by the same steps (its cells hold the same
  // values, the others no more): when that path is not wanted, no wider
  // band's is, and the tries stop.  The path is traced in full, then judged
  // near the edges as alignBanded would.
  // Several end cells of the best score could be chosen differently there
  // (the choice among them is not kept in a narrower band): then the path
  // rules nothing out.
  auto tracedUnwanted = [&](const Band& band, int32_t margin, bool& accepted) {
    Cigar cigar;
    SWResult traced(&cigar);
    const bool any = fillAndTrace(traced, ref, refLen, alt, altLen, scoring, kMode, band, 0);
    const bool oneEnd = bandWork().bestEnds == 1;
    releaseLarge();
    accepted = false;
    if (!any) return true;
    if (margin >= 0 && !comesNearEdge(traced, band, margin, refLen, altLen)) {
      result.cigar->insert(result.cigar->end(), cigar.begin(), cigar.end());
      result.score = traced.score;
      result.offset = traced.offset;
      result.refEnd = traced.refEnd;
      result.altEnd = traced.altEnd;
      accepted = true;
      return false;
    }
    return oneEnd && !wanted(traced);
  };
  const int64_t widest = widestBand(altLen);
  bool judged = false;
  for (int32_t half = initialHalfWidth;; half *= 2) {
    const Band band = anchoredBand(refLen, altLen, anchor, half);
    if (band.stride() > widest) break;
    const int32_t margin = std::max(8, half / 4);
    if (judged || band.lo > matching.lo || band.hi < matching.hi) {
      const bool done = fillAndTrace(result, ref, refLen, alt, altLen, scoring, kMode, band, margin);
      releaseLarge();
      if (done) return true;
      continue;
    }
    judged = true;
    bool accepted;
    if (tracedUnwanted(band, margin, accepted)) return false;
    if (accepted) return true;
  }
  bool accepted;
  if (!judged && matching.stride() < int64_t(refLen) + altLen + 1 && tracedUnwanted(matching, -1, accepted))
    return false;
  alignWhole(result, ref, refLen, alt, altLen, scoring, kMode);
  return true;
}

bool alignBandedUnlessFewerMatches(SWResult& result, const char* ref, int32_t refLen, const char* alt,
                                   int32_t altLen, const SWParameters& scoring, int32_t minMatches) {
  const int32_t gO = scoring.gapOpen;
  // The lowest score of an alignment with minMatches matches takes no
  // mismatch and every other base in gaps of one: valid while a mismatch
  // costs less than two gap bases and gaps cost at least gO a base.
  const bool boundHolds = !scoring.w_matrix && scoring.gapOpen <= scoring.gapExtend && scoring.gapExtend <= 0 &&
                          scoring.mismatch >= 2 * gO && refLen > 0 && altLen > 0 && minMatches > 0;
  if (boundHolds && minMatches > std::min(refLen, altLen)) return false;
  // An alignment with that many matches keeps to the matching band: if it
  // holds nothing scoring as high as such an alignment must, the optimal one
  // has fewer matches.
  const Band band = matchingBand(refLen, altLen, minMatches);
  if (boundHolds && band.stride() <= widestBand(altLen)) {
    // A matching pair is usually settled by the first, narrow band.
    const Band narrow = anchoredBand(refLen, altLen, BandAnchor::kBothEnds, initialHalfWidth);
    if (narrow.stride() < band.stride()) {
      int32_t found = kOut;
      const bool done =
          fillAndTrace(result, ref, refLen, alt, altLen, scoring, SMITHWATERMAN::SW_GLOBAL, narrow, 0, &found);
      releaseLarge();
      if (done) return true;
      // A path in the narrow band that no alignment with fewer matches can
      // equal shows that the optimal one has enough: it lies in the band
      // that path bounds, inside the one over the matching diagonals.
      Band bound;
      if (found > kOut / 2 && boundBand(refLen, altLen, scoring, found, bound) &&
          bound.hi <= altLen - minMatches &&
          alignInBoundBand(result, ref, refLen, alt, altLen, scoring, found, band.stride()))
        return true;
    }
    int32_t best = kOut;
    const bool done = fillAndTrace(result, ref, refLen, alt, altLen, scoring, SMITHWATERMAN::SW_GLOBAL, band, 0, &best);
    releaseLarge();
    if (done) return true;
    const int64_t lowest = int64_t(minMatches) * scoring.match + (int64_t(refLen) + altLen - 2 * int64_t(minMatches)) * gO;
    if (best < lowest) return false;
    if (alignInBoundBand(result, ref, refLen, alt, altLen, scoring, best,
                         widestBand(altLen)))
      return true;
  }
  alignBanded(result, ref, refLen, alt, altLen, scoring, SMITHWATERMAN::SW_GLOBAL);
  return true;
}

}  // namespace sv
