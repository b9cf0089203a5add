// The pair-HMM engines behind PairHMM::Engine::create, shared by the plain
// and the vector kernels (only PairHMM*.cpp include this).
//
// Cells carry the factor V = 2^120 / maxHapLen so that single-precision
// cells of reads far below 10^-38 stay normal.  Forward cells (i, j) count
// i read and j haplotype bases consumed; backward cells (i, t) hold the
// probability of finishing from forward cell (i, H - t), so a haplotype's
// last t bases alone decide backward column t.  A new haplotype of the same
// read therefore keeps the forward columns of its common prefix with the
// previous one and the backward columns of its common suffix; the rest is
// split at a column n where forward and backward meet.
//
// Layouts: "rh" stores cells row by row (read-major), "hr" column by column
// (haplotype-major).  Both evaluate every cell and sum with the same
// operations in the same order, so equal inputs give equal bits.  The
// vector engines of either name keep their cells by anti-diagonal
// (DiagonalEngine) and agree with these to rounding.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/PairHMM.h"

namespace pairhmm {

// Fields of CPUID leaf 1 ECX and XGETBV(0) that decide what can run.
struct CpuBits {
  uint32_t maxLeaf = 0;   // CPUID leaf 0 EAX
  uint32_t leaf1Ecx = 0;  // CPUID leaf 1 ECX
  uint64_t xcr0 = 0;      // XGETBV(0); read only when OSXSAVE is set
  uint32_t leaf7Ebx = 0;  // CPUID leaf 7 EBX; read only when the highest leaf reaches 7
};
// The running processor's bits.
CpuBits hostCpuBits();
bool hasSSE41(const CpuBits& bits);
// AVX usable: the processor has it and the system saves YMM state.
bool hasAVX(const CpuBits& bits);
// AVX usable, and AVX2 and FMA present: the AVX engines' faster kernels.
bool hasAVX2FMA(const CpuBits& bits);
// AVX2/FMA usable, AVX-512F and VL present and the system saves the opmask
// and upper vector state: the AVX engines' fastest kernels.
bool hasAVX512VL(const CpuBits& bits);
// Engine run by default on a processor with these bits.
const char* defaultEngineName(const CpuBits& bits);
// 0 for no instruction set needed, 1 SSE4.1, 2 AVX; -1 for an unknown name.
int engineInstructionSet(const char* name);
// InvalidArgument "<algoName>: phmm=<name> ..." unless `name` is an engine
// that a processor with these bits runs.
void checkEngineName(const std::string& algoName, const std::string& name, const CpuBits& bits);

enum class Layout { kReadMajor, kHapMajor };

// Per-position terms of the loaded read, one array per term.
template <typename T>
struct EngineTerms {
  T* matchPrior;
  T* mismatchPrior;
  T* matchToMatch;
  T* gapToMatch;
  T* matchToInsertion;
  T* insertionToInsertion;
  T* matchToDeletion;
  T* deletionToDeletion;

  // Lays the arrays out one after another from p, `length` values each,
  // and moves p past them.
  void place(T*& p, size_t length) {
    for (T** a : {&matchPrior, &mismatchPrior, &matchToMatch, &gapToMatch, &matchToInsertion, &insertionToInsertion,
                  &matchToDeletion, &deletionToDeletion})
      *a = p, p += length;
  }
};

// The terms of the rows of a pass in the order the kernels' lanes take
// them, one array per term, row j (forward i, backward i') at [j - 1] and
// zero past the read: a strip's lanes load them as they are.  Forward rows
// carry the priors, base and deletion terms of their own read position and
// the match, gap and insertion terms of the row below (see fZW); backward
// rows those of position R - j, the deletion terms of R - j - 1.
template <typename T>
struct RowTerms : EngineTerms<T> {
  T* base;  // the read base as a value, 'N' as NaN
  // The same arrays from row j + k.
  RowTerms from(int k) const {
    return {{this->matchPrior + k, this->mismatchPrior + k, this->matchToMatch + k, this->gapToMatch + k,
             this->matchToInsertion + k, this->insertionToInsertion + k, this->matchToDeletion + k,
             this->deletionToDeletion + k},
            base + k};
  }
  void place(T*& p, size_t length) {
    EngineTerms<T>::place(p, length);
    base = p, p += length;
  }
};

// What the anti-diagonal kernels see.  Rows come in strips of N (rows
// 1..N, N+1..2N, ...; row 0 is the last lane of strip 0), each strip
// stores its anti-diagonals one after another, N values each: cell (i, j)
// of the strip starting at row r lies at strip * stripSize + (i + j - r +
// N) * N + (i - r).  So a strip's work runs through memory in order and
// every diagonal is aligned.  Backward cells are kept the same way with
// i' = R - i (read bases still to come) for i, and t for j.
//
// Forward insertion values are only needed by the lanes still on kept
// columns left of the first computed column and for the read's last row
// (the strip below takes W, see fZW): fX holds three strips, the row-0
// boundary and two that strips take in turn (see insertionStrip).
// Backward insertion values reach no computed cell from a kept column, so
// only the last lane of each strip is kept, for the strip below: bX holds
// one value per diagonal in three such blocks (of stripSize / N values),
// block 0 for row i' = 0.
template <typename T>
struct DiagonalArgs {
  T* fM;
  T* fX;
  T* fD;
  T* bM;
  T* bX;
  T* bD;
  size_t stripSize;
  // Forward: F_X(i, first - 1) for i = 0..R (the kept column the first
  // computed one extends), and F_X(R, j) to be filled for the columns done.
  const T* keptInsertion;
  T* lastInsertionRow;
  EngineTerms<T> terms;
  // The haplotype's bytes as values ('N' as NaN, which compares equal to
  // anything in the kernels), hapForward[k] = hapReversed[H - 1 - k] =
  // hap[k]; both readable from -N to H + N.
  const T* hapForward;
  const T* hapReversed;
  // The six transition terms are the same at every position of the read.
  bool uniformGaps;
  // What each forward strip passes to the row below it: Z = mm * M + gm *
  // (X + D), the match state's inflow, and W = mi * M + ii * X, the
  // insertion cell, with the terms of the row below; the strip below takes
  // them instead of the three cells.  Only lane N - 1 (the strip's last
  // row) is kept, Z and W of each diagonal side by side, in three-strip
  // blocks like the insertion values (of 2 * stripSize / N values each);
  // block 0 holds row 0's.
  T* fZW;
  // The loaded read is new: row 0's Z (from its first position's terms)
  // must be written again.
  bool newRead;
  RowTerms<T> forwardRows;
  RowTerms<T> backwardRows;
};

// The insertion values of strip k (0 the boundary row) in a three-strip
// block.
template <typename T>
inline T* insertionStrip(T* block, size_t stripSize, int k) {
  return block + (k == 0 ? 0 : 1 + (k & 1)) * stripSize;
}

template <typename T>
class EngineCore : public PairHMM::Engine {
 public:
  explicit EngineCore(Layout layout) : layout_(layout) {}

  void init(int maxReadLen, int maxHapLen, int scratchBytes) override;
  void setReadPosition(int readLen, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                       uint8_t gcp) override;
  double compute(int readLen, const uint8_t* read, int hapLen, const uint8_t* hap, bool debug) override;

  static const T kInitialScale;
  static const T kLog10InitialScale;

 protected:
  using Terms = EngineTerms<T>;

  // Forward columns: from column `from` (kept) compute insertion values of
  // columns from..to-1 and match/deletion cells of columns from+1..to.
  virtual void forwardPass(int readLen, const uint8_t* read, const uint8_t* hap, int from, int to);
  // Backward columns t = from..to (from >= 1) of haplotype hap (hapLen bases).
  virtual void backwardPass(int readLen, const uint8_t* read, int hapLen, const uint8_t* hap, int from, int to);

  struct Split {
    int P, S;  // reused prefix and suffix
    int n, b;  // split column and backward columns
  };
  // The reuse and split of a new haplotype against the previous one of the
  // loaded read; records hap as the previous haplotype.
  Split chooseSplit(int H, const uint8_t* hap);

  // Sums paths ending at or before column n, paths crossing from column n to
  // n + 1 in rows R-1..1, and paths starting after column n, in this order,
  // and returns the unscaled log10 likelihood; with debug, the cells used
  // go to stderr.  `cells` reads F_M, F_D (fm, fd), F_X (fx) and B_M, B_D
  // (bm, bd) of forward cell (i, j), backward (i, t), whatever the storage.
  template <class Cells>
  double combine(int R, int H, int n, const Cells& cells, bool debug) const;
  // The cells combine used, and their sum, to stderr.
  template <class Cells>
  [[gnu::noinline, gnu::cold]] static void printCombined(int R, int n, int tn, const Cells& cells, double sum);

  size_t cell(int r, int c) const {
    return layout_ == Layout::kHapMajor ? size_t(c) * (maxReadLen + 1) + r : size_t(r) * (maxHapLen + 1) + c;
  }
  static bool matches(uint8_t a, uint8_t b) { return a == b || a == 'N' || b == 'N'; }

  Layout layout_;
  std::vector<uint8_t> storage_;
  T scale_ = 0;  // V
  T* fM_ = nullptr;
  T* fD_ = nullptr;
  T* bM_ = nullptr;
  T* bD_ = nullptr;
  T* forwardInsertion_ = nullptr;  // X(R, c)
  T* rowWork_ = nullptr;           // maxHapLen + 1 values along a row
  Terms terms_{};

  // Cache of the previous haplotype of the loaded read.
  const uint8_t* prevHap_ = nullptr;
  int prevHapLen_ = 0;
  int forwardColumns_ = 0;
  int backwardColumns_ = 0;
};

template <typename T>
template <class Cells>
double EngineCore<T>::combine(int R, int H, int n, const Cells& cells, bool debug) const {
  const int tn = H - n;
  const double V = double(scale_);
  double sum = 0;
  for (int j = 0; j < n; ++j) sum += double(T(cells.fm(R, j + 1) + cells.fx(R, j)));
  for (int i = R - 1; i >= 1; --i) {
    sum += (double(cells.bm(i, tn)) / V) * double(cells.fm(i, n));
    sum += (double(cells.bd(i, tn)) / V) * double(cells.fd(i, n));
  }
  for (int t = 1; t <= tn; ++t) sum += double(cells.bd(0, t));
  // The result is formed before any printing: a sum live across calls
  // would be kept in memory, every addition waiting on a store.
  const double result = std::log10(double(maxHapLen) * (sum / H)) - double(kLog10InitialScale);
  if (debug) printCombined(R, n, tn, cells, sum);
  return result;
}

template <typename T>
template <class Cells>
void EngineCore<T>::printCombined(int R, int n, int tn, const Cells& cells, double sum) {
  for (int j = 0; j < n; ++j) {
    std::fprintf(stderr, "fx[%d,%d] = %f\n", R, j, double(cells.fx(R, j)));
    std::fprintf(stderr, "fm[%d,%d] = %f\n", R, j + 1, double(cells.fm(R, j + 1)));
  }
  for (int i = R - 1; i >= 1; --i) {
    std::fprintf(stderr, "fm[%d,%d] = %f\tbm[%d,%d] = %f\n", i, n, double(cells.fm(i, n)), R - i, tn,
                 double(cells.bm(i, tn)));
    std::fprintf(stderr, "fy[%d,%d] = %f\tby[%d,%d] = %f\n", i, n, double(cells.fd(i, n)), R - i, tn,
                 double(cells.bd(i, tn)));
  }
  for (int t = 1; t <= tn; ++t) std::fprintf(stderr, "by[%d,%d] = %f\n", R, t, double(cells.bd(0, t)));
  std::fprintf(stderr, "sum = %f\n", sum);
}

template <typename T>
class EngineRH : public EngineCore<T> {
 public:
  EngineRH() : EngineCore<T>(Layout::kReadMajor) {}
};

template <typename T>
class EngineHR : public EngineCore<T> {
 public:
  EngineHR() : EngineCore<T>(Layout::kHapMajor) {}
};

// The vector engines (an anti-diagonal engine for either layout); they
// throw RuntimeError when the processor lacks the instruction set.
// Defined in the kernels' own files.
template <typename T>
std::unique_ptr<PairHMM::Engine> makeSSEEngine(Layout layout);
// The AVX engines run the widest of AVX-512VL, AVX2/FMA and AVX kernels that
// the processor has, up to `widest`; results agree within rounding.
enum class AvxKernels { kAVX, kAVX2, kAVX512 };
template <typename T>
std::unique_ptr<PairHMM::Engine> makeAVXEngine(Layout layout, AvxKernels widest = AvxKernels::kAVX512);
// The AVX2/FMA and AVX-512VL engines; defined in their kernels' own files.
template <typename T>
std::unique_ptr<PairHMM::Engine> makeAVX2DiagonalEngine();
template <typename T>
std::unique_ptr<PairHMM::Engine> makeAVX512DiagonalEngine();

// Sets flush-to-zero in MXCSR while it lives and restores the caller's
// MXCSR afterwards: every engine wants subnormal cells flushed while it
// computes, the rest of the thread must not see the mode.
class FlushToZeroScope {
 public:
  FlushToZeroScope();
  ~FlushToZeroScope();
  FlushToZeroScope(const FlushToZeroScope&) = delete;
  FlushToZeroScope& operator=(const FlushToZeroScope&) = delete;

 private:
  unsigned saved_;
};

}  // namespace pairhmm
