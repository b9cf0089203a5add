// The plain pair-HMM engines, engine creation by name and the processor
// bits that decide which engines can run.
#include "algo/vcall/PairHMMEngine.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/math/phred.h"
#include "base/sysinfo.h"

namespace pairhmm {

// ---- Processor ----------------------------------------------------------

namespace {
constexpr uint32_t kSSE41Bit = 1u << 19;
constexpr uint32_t kOSXSaveBit = 1u << 27;
constexpr uint32_t kAVXBit = 1u << 28;
constexpr uint32_t kFMABit = 1u << 12;
constexpr uint32_t kAVX2Bit = 1u << 5;  // leaf 7 EBX
constexpr uint32_t kAVX512FBit = 1u << 16;
constexpr uint32_t kAVX512VLBit = 1u << 31;
constexpr uint64_t kXmmYmmState = 0x6;  // XCR0 bits 1 (SSE) and 2 (AVX)
constexpr uint64_t kAVX512State = 0xe0;  // XCR0 bits 5-7: opmask, upper halves of ZMM0-15, ZMM16-31

// Returns XCR0 as one 64-bit value: XGETBV with ECX = 0 puts its low half in EAX and its high half
// in EDX. On non-x86 builds it returns 0, so every state check made against it fails.
uint64_t readXcr0() {
#if defined(__x86_64__) || defined(__i386__)
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return uint64_t(hi) << 32 | lo;
#else
  return 0;
#endif
}
}  // namespace

// Reads CPUID leaf by leaf and stops early, so no field comes from a leaf the processor does not
// report. Fields left unread stay 0, which makes each has* test false for the features they carry.
CpuBits hostCpuBits() {
  CpuBits bits;
  uint32_t regs[4];
  hostCpuid(0, 0, regs);
  bits.maxLeaf = regs[0];
  // A highest leaf of 0 means even leaf 1 is absent; the all-zero bits returned here fail every
  // has* check.
  if (bits.maxLeaf == 0) return bits;
  hostCpuid(1, 0, regs);
  bits.leaf1Ecx = regs[2];
  // XGETBV faults unless the system has enabled it, which OSXSAVE reports.
  if (bits.leaf1Ecx & kOSXSaveBit) bits.xcr0 = readXcr0();
  // Leaf 7 is queried only when leaf 0 reports it, and hasAVX2FMA checks maxLeaf >= 7 again before
  // it trusts leaf7Ebx.
  if (bits.maxLeaf >= 7) {
    hostCpuid(7, 0, regs);
    bits.leaf7Ebx = regs[1];
  }
  return bits;
}

bool hasSSE41(const CpuBits& bits) { return bits.maxLeaf != 0 && (bits.leaf1Ecx & kSSE41Bit); }

// The processor bit alone is not enough. OSXSAVE must be set, and XCR0 must have both kXmmYmmState
// bits set, not just one.
bool hasAVX(const CpuBits& bits) {
  return bits.maxLeaf != 0 && (bits.leaf1Ecx & kOSXSaveBit) && (bits.leaf1Ecx & kAVXBit) &&
         (bits.xcr0 & kXmmYmmState) == kXmmYmmState;
}

// Builds on hasAVX, so AVX2/FMA is never reported unless the YMM state is saved.
bool hasAVX2FMA(const CpuBits& bits) {
  return hasAVX(bits) && bits.maxLeaf >= 7 && (bits.leaf7Ebx & kAVX2Bit) && (bits.leaf1Ecx & kFMABit);
}

// All three kAVX512State bits must be set: for example, xcr0 = 0x66 gives 0x66 & 0xe0 = 0x60, not
// 0xe0, so the result is false.
bool hasAVX512VL(const CpuBits& bits) {
  return hasAVX2FMA(bits) && (bits.leaf7Ebx & kAVX512FBit) && (bits.leaf7Ebx & kAVX512VLBit) &&
         (bits.xcr0 & kAVX512State) == kAVX512State;
}

// Picks the widest engine the bits allow: haplotype-major float AVX, then read-major float SSE,
// then scalar read-major float, as Engine::create maps these names.
const char* defaultEngineName(const CpuBits& bits) {
  if (hasAVX(bits)) return "fhravx";
  if (hasSSE41(bits)) return "frhsse";
  return "frh";
}

namespace {
struct NamedEngine {
  const char* name;
  int instructionSet;
};
// The levels follow engineInstructionSet's contract (0 none, 1 SSE4.1, 2 AVX), and this list must
// stay in step with the names Engine::create accepts.
constexpr NamedEngine kEngineNames[] = {
    {"drh", 0},    {"frh", 0},    {"dhr", 0},    {"fhr", 0},    {"drhsse", 1}, {"frhsse", 1},
    {"dhrsse", 1}, {"fhrsse", 1}, {"drhavx", 2}, {"frhavx", 2}, {"dhravx", 2}, {"fhravx", 2},
};
}  // namespace

// Searches by exact, case-sensitive comparison, so a name that differs only in case, such as
// "FRH", gives -1.
int engineInstructionSet(const char* name) {
  for (const NamedEngine& e : kEngineNames)
    if (std::strcmp(name, e.name) == 0) return e.instructionSet;
  return -1;
}

// Saves the whole MXCSR word and ORs in flush-to-zero, leaving the rounding mode and exception
// masks alone. The destructor writes the saved word back.
FlushToZeroScope::FlushToZeroScope() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | _MM_FLUSH_ZERO_ON); }
FlushToZeroScope::~FlushToZeroScope() { _mm_setcsr(saved_); }

// ---- Plain engines ------------------------------------------------------

template <>
const float EngineCore<float>::kInitialScale = std::ldexp(1.0f, 120);
// log10(2^120) is about 36.12; combine subtracts it to take the scale back out of the result.
template <>
const float EngineCore<float>::kLog10InitialScale = std::log10(EngineCore<float>::kInitialScale);
template <>
const double EngineCore<double>::kInitialScale = std::ldexp(1.0, 120);
template <>
const double EngineCore<double>::kLog10InitialScale = std::log10(EngineCore<double>::kInitialScale);

// Carves one byte buffer into 64-byte-aligned arrays: four cell planes, two rows and eight term
// arrays, each row and term array padded by 8 values. For example, maxRead = 2 and maxHap = 3 give
// cells = 12, rowLen = 12 and colLen = 11, so elements = 48 + 24 + 88 = 160.
template <typename T>
void EngineCore<T>::init(int maxRead, int maxHap, int scratchBytes) {
  maxReadLen = maxRead;
  maxHapLen = maxHap;
  scratch.resize(size_t(std::max(scratchBytes, 0)));
  const size_t cells = size_t(maxRead + 1) * size_t(maxHap + 1);
  const size_t rowLen = size_t(maxHap) + 1 + 8;  // room for one vector past the end
  const size_t colLen = size_t(maxRead) + 1 + 8;
  const size_t elements = 4 * cells + 2 * rowLen + 8 * colLen;
  const size_t bytes = elements * sizeof(T);
  // The extra 63 bytes leave room to round the base up to the next 64-byte boundary on the
  // following two lines.
  storage_.resize(bytes + 63);  // keeps its capacity when shrinking
  uintptr_t base = reinterpret_cast<uintptr_t>(storage_.data());
  T* p = reinterpret_cast<T*>((base + 63) & ~uintptr_t(63));
  fM_ = p, p += cells;
  fD_ = p, p += cells;
  bM_ = p, p += cells;
  bD_ = p, p += cells;
  forwardInsertion_ = p, p += rowLen;
  rowWork_ = p, p += rowLen;
  terms_.place(p, colLen);

  // V shrinks as maxHap grows; combine multiplies the sum by maxHapLen again before subtracting
  // kLog10InitialScale.
  scale_ = kInitialScale / T(maxHap);
  // The start row: every column may begin the alignment through the
  // deletion state; nothing else precedes the read.
  for (int c = 0; c <= maxHap; ++c) {
    fM_[cell(0, c)] = 0;
    fD_[cell(0, c)] = scale_;
  }
  // Column 0 below the start row is zero, so a forward pass from column 0 finds no match or
  // deletion value there.
  for (int r = 1; r <= maxRead; ++r) fM_[cell(r, 0)] = fD_[cell(r, 0)] = 0;
  // Forgetting the previous haplotype makes the next compute rebuild the backward end row and
  // reuse no columns.
  prevHap_ = nullptr;
}

template <typename T>
void EngineCore<T>::setReadPosition(int, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                                    uint8_t gcp) {
  // Position 0 starts a new read. Dropping prevHap_ stops chooseSplit from reusing columns that
  // were computed with the old read's terms.
  if (pos == 0) prevHap_ = nullptr;
  const T* err;
  const T* mm;
  if constexpr (sizeof(T) == sizeof(float)) {
    err = qualToErrorProbTableF.data();
    mm = matchToMatchTableF.data();
  } else {
    err = qualToErrorProbTable.data();
    mm = matchToMatchTable.data();
  }
  // Masking keeps each quality within 0..127 before it is used as a table index.
  baseQual &= 127, insQual &= 127, delQual &= 127, gcp &= 127;
  terms_.matchPrior[pos] = T(1) - err[baseQual];
  terms_.mismatchPrior[pos] = err[baseQual] / T(3);
  terms_.matchToMatch[pos] = mm[matchToMatchIndex(insQual, delQual)];
  // One gap quality feeds three terms: gapToMatch = 1 - err[gcp], while insertion and deletion
  // extension both take err[gcp].
  terms_.gapToMatch[pos] = T(1) - err[gcp];
  terms_.matchToInsertion[pos] = err[insQual];
  terms_.insertionToInsertion[pos] = err[gcp];
  terms_.matchToDeletion[pos] = err[delQual];
  terms_.deletionToDeletion[pos] = err[gcp];
}

// Both layouts apply the same formulas in the same order, so they give the same bits. On return,
// forwardInsertion_[c] holds X(R, c) for c in from..to-1.
template <typename T>
void EngineCore<T>::forwardPass(int readLen, const uint8_t* read, const uint8_t* hap, int from, int to) {
  const Terms& tm = terms_;
  if (layout_ == Layout::kReadMajor) {
    // One insertion row updated in place: before row i it holds X(i-1, c).
    T* xr = forwardInsertion_;
    // Row 0 has no insertion value, so X(0, c) = 0 seeds the in-place row.
    for (int c = from; c < to; ++c) xr[c] = 0;
    for (int i = 1; i <= readLen; ++i) {
      const int p = i - 1;
      const T mp = tm.matchPrior[p], mmp = tm.mismatchPrior[p], mm = tm.matchToMatch[p], gm = tm.gapToMatch[p];
      const T mi = tm.matchToInsertion[p], ii = tm.insertionToInsertion[p];
      const T md = tm.matchToDeletion[p], dd = tm.deletionToDeletion[p];
      const uint8_t base = read[p];
      const T* Mp = fM_ + cell(i - 1, 0);
      const T* Dp = fD_ + cell(i - 1, 0);
      T* M = fM_ + cell(i, 0);
      T* D = fD_ + cell(i, 0);
      for (int c = from; c < to; ++c) {
        const T xo = xr[c];
        const T prior = matches(base, hap[c]) ? mp : mmp;
        // xo must be read before the next line overwrites xr[c]; swapping the lines would feed
        // X(i, c) in place of X(i-1, c).
        M[c + 1] = prior * (mm * Mp[c] + gm * (xo + Dp[c]));
        xr[c] = mi * Mp[c] + ii * xo;
        // D[c+1] needs M[c] of this same row, written by the previous step or kept at column from,
        // so columns must run left to right.
        D[c + 1] = md * M[c] + dd * D[c];
      }
    }
    return;
  }
  for (int c = from; c < to; ++c) {
    const uint8_t hb = hap[c];
    const T* Mc = fM_ + cell(0, c);
    const T* Dc = fD_ + cell(0, c);
    T* Mn = fM_ + cell(0, c + 1);
    T* Dn = fD_ + cell(0, c + 1);
    // Row 0 has no insertion value, so x starts at 0. After row R it holds X(R, c), which the
    // column loop stores at its end.
    T x = 0;  // X(i-1, c) carried down the column
    for (int i = 1; i <= readLen; ++i) {
      const int p = i - 1;
      const T prior = matches(read[p], hb) ? tm.matchPrior[p] : tm.mismatchPrior[p];
      Mn[i] = prior * (tm.matchToMatch[p] * Mc[i - 1] + tm.gapToMatch[p] * (x + Dc[i - 1]));
      x = tm.matchToInsertion[p] * Mc[i - 1] + tm.insertionToInsertion[p] * x;
      // The deletion cell takes Mc[i] and Dc[i], the same row of the column to the left.
      Dn[i] = tm.matchToDeletion[p] * Mc[i] + tm.deletionToDeletion[p] * Dc[i];
    }
    forwardInsertion_[c] = x;
  }
}

// Backward column t stands for forward column hapLen - t, hence hap[hapLen - t]. Column t reads
// column t - 1, so column from - 1 must already be done; compute fills column 0 when nothing is
// kept.
template <typename T>
void EngineCore<T>::backwardPass(int readLen, const uint8_t* read, int hapLen, const uint8_t* hap, int from,
                                 int to) {
  const Terms& tm = terms_;
  if (layout_ == Layout::kReadMajor) {
    // The backward insertion row in place: before row i it holds B_X(i+1, t).
    T* bx = rowWork_;
    // Past the read's end the backward insertion value is V, the same value compute puts in row R
    // of bM.
    for (int t = from; t <= to; ++t) bx[t] = scale_;
    for (int i = readLen - 1; i >= 0; --i) {
      const T mp = tm.matchPrior[i], mmp = tm.mismatchPrior[i], mm = tm.matchToMatch[i], gm = tm.gapToMatch[i];
      const T mi = tm.matchToInsertion[i], ii = tm.insertionToInsertion[i];
      const uint8_t base = read[i];
      const T* Mb = bM_ + cell(i + 1, 0);
      T* Bm = bM_ + cell(i, 0);
      T* Bd = bD_ + cell(i, 0);
      // Row 0 needs only its deletion cells, the ones combine reads as bd(0, t), so its match row
      // is left unwritten.
      if (i == 0) {
        // The start row has no deletion-to-deletion term: row 0 of the
        // forward deletion state is the fixed start.
        for (int t = from; t <= to; ++t) Bd[t] = gm * ((matches(base, hap[hapLen - t]) ? mp : mmp) * Mb[t - 1]);
        break;
      }
      // Deletion terms come from position i - 1, one position above the match and insertion terms
      // of position i.
      const T md = tm.matchToDeletion[i - 1], dd = tm.deletionToDeletion[i - 1];
      for (int t = from; t <= to; ++t) {
        const T G = (matches(base, hap[hapLen - t]) ? mp : mmp) * Mb[t - 1];
        // bdv is Bd[t-1] of this row, written by the previous step, so t must run upward.
        const T bdv = Bd[t - 1];
        Bm[t] = (md * bdv + mi * bx[t]) + mm * G;
        bx[t] = ii * bx[t] + gm * G;
        Bd[t] = dd * bdv + gm * G;
      }
    }
    return;
  }
  for (int t = from; t <= to; ++t) {
    const uint8_t hb = hap[hapLen - t];
    const T* Mb = bM_ + cell(0, t - 1);
    const T* Bdp = bD_ + cell(0, t - 1);
    T* Bm = bM_ + cell(0, t);
    T* Bd = bD_ + cell(0, t);
    T bx = scale_;  // B_X(i+1, t) carried up the column
    for (int i = readLen - 1; i >= 1; --i) {
      const T G = (matches(read[i], hb) ? tm.matchPrior[i] : tm.mismatchPrior[i]) * Mb[i + 1];
      const T bdv = Bdp[i];
      Bm[i] = (tm.matchToDeletion[i - 1] * bdv + tm.matchToInsertion[i] * bx) + tm.matchToMatch[i] * G;
      bx = tm.insertionToInsertion[i] * bx + tm.gapToMatch[i] * G;
      Bd[i] = tm.deletionToDeletion[i - 1] * bdv + tm.gapToMatch[i] * G;
    }
    Bd[0] = tm.gapToMatch[0] * ((matches(read[0], hb) ? tm.matchPrior[0] : tm.mismatchPrior[0]) * Mb[1]);
  }
}

// P is the common prefix, capped by the forward columns computed last time, and S is the common
// suffix, capped by the backward columns. For example, H = 10, P = 3 and S = 2 give n = 3 + 6/2 =
// 6 and b = 4, so forward computes columns 4..6 and backward computes t = 3..4. A first haplotype
// with H = 7 gets n = 4 and b = 3.
template <typename T>
typename EngineCore<T>::Split EngineCore<T>::chooseSplit(int H, const uint8_t* hap) {
  Split sp{0, 0, 0, 0};
  if (prevHap_) {
    const int maxP = std::min(H, forwardColumns_);
    while (sp.P < maxP && hap[sp.P] == prevHap_[sp.P]) ++sp.P;
    const int maxS = std::min(H, backwardColumns_);
    while (sp.S < maxS && hap[H - 1 - sp.S] == prevHap_[prevHapLen_ - 1 - sp.S]) ++sp.S;
  }
  if (sp.P + sp.S < H) {
    // Split the changed stretch evenly between the two passes.
    sp.n = sp.P + (H + 1 - sp.P - sp.S) / 2;
    sp.b = H - sp.n;
  } else {
    // When prefix and suffix cover the whole haplotype, nothing new is computed; combine uses tn =
    // H - P <= S kept backward columns.
    sp.n = sp.P;
    sp.b = sp.S;
  }
  // Only the pointer is kept, so the next call compares against these bytes; they must still hold
  // this haplotype then.
  prevHap_ = hap;
  prevHapLen_ = H;
  forwardColumns_ = sp.n;
  backwardColumns_ = sp.b;
  return sp;
}

template <typename T>
double EngineCore<T>::compute(int R, const uint8_t* read, int H, const uint8_t* hap, bool debug) {
  // Cells of unrelated pairs fall below the smallest normal float long
  // before the result crosses the fallback threshold, and subnormal
  // arithmetic is many times slower; flushed, they add nothing the result
  // could show.  The thread's own mode comes back on return.
  FlushToZeroScope flush;
  // After init, or after setReadPosition at position 0, the end-of-read row of every backward
  // column gets B_M = V and B_D = 0, up to maxHapLen, so any later haplotype of this read finds it
  // ready.
  if (!prevHap_) {
    // A new read: the end-of-read row of every backward column.
    for (int t = 0; t <= maxHapLen; ++t) {
      bM_[cell(R, t)] = scale_;
      bD_[cell(R, t)] = 0;
    }
  }
  const Split sp = chooseSplit(H, hap);
  const int P = sp.P, S = sp.S, n = sp.n, b = sp.b;

  if (n > P) forwardPass(R, read, hap, P, n);
  // With no kept suffix, column 0 is rebuilt; its match cells only chain insertions up from row R.
  // When S > 0, column 0 is kept from an earlier haplotype.
  if (S == 0) {
    // Backward column t = 0 (past the haplotype's end): only insertions.
    T bx = scale_;
    for (int i = R - 1; i >= 0; --i) {
      bM_[cell(i, 0)] = terms_.matchToInsertion[i] * bx;
      bx = terms_.insertionToInsertion[i] * bx;
      bD_[cell(i, 0)] = 0;
    }
  }
  if (b > S) backwardPass(R, read, H, hap, S + 1, b);
  // Gives combine cell access in this storage. fx ignores the row because forwardInsertion_ holds
  // row R only.
  struct Cells {
    const EngineCore& e;
    T fm(int i, int j) const { return e.fM_[e.cell(i, j)]; }
    T fd(int i, int j) const { return e.fD_[e.cell(i, j)]; }
    T fx(int, int j) const { return e.forwardInsertion_[j]; }
    T bm(int i, int t) const { return e.bM_[e.cell(i, t)]; }
    T bd(int i, int t) const { return e.bD_[e.cell(i, t)]; }
  };
  return combine(R, H, n, Cells{*this}, debug);
}

// The explicit instantiations emit the member definitions in this file for both precisions.
template class EngineCore<float>;
template class EngineCore<double>;

}  // namespace pairhmm

// A null name becomes an empty string and, like any name not listed here, gives nullptr. The
// vector makers throw when the processor lacks their instruction set.
std::unique_ptr<PairHMM::Engine> PairHMM::Engine::create(const char* name) {
  using namespace pairhmm;
  const std::string n = name ? name : "";
  if (n == "drh") return std::make_unique<EngineRH<double>>();
  if (n == "frh") return std::make_unique<EngineRH<float>>();
  if (n == "dhr") return std::make_unique<EngineHR<double>>();
  if (n == "fhr") return std::make_unique<EngineHR<float>>();
  if (n == "drhsse") return makeSSEEngine<double>(Layout::kReadMajor);
  if (n == "frhsse") return makeSSEEngine<float>(Layout::kReadMajor);
  if (n == "dhrsse") return makeSSEEngine<double>(Layout::kHapMajor);
  if (n == "fhrsse") return makeSSEEngine<float>(Layout::kHapMajor);
  if (n == "drhavx") return makeAVXEngine<double>(Layout::kReadMajor);
  if (n == "frhavx") return makeAVXEngine<float>(Layout::kReadMajor);
  if (n == "dhravx") return makeAVXEngine<double>(Layout::kHapMajor);
  if (n == "fhravx") return makeAVXEngine<float>(Layout::kHapMajor);
  return nullptr;
}
