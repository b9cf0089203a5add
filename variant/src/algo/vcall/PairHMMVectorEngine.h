// The vector engine of every instruction set: DiagonalEngine keeps its
// cells by anti-diagonal and runs K::forwardDiagonal and K::backwardDiagonal
// over strips of K::kStripRows rows.  Everything here is built for the
// baseline processor, so creating an engine on a processor without the
// instruction set is safe; only the kernels `K` (built for that set by
// their own file) need it.
#pragma once

#include <algorithm>
#include <limits>

#include "algo/vcall/PairHMMEngine.h"

namespace pairhmm {

// The same cells, recurrences and reuse as the plain engines, stored strip by strip
// and anti-diagonal by anti-diagonal (see DiagonalArgs).  Strips carry
// room for N diagonals on either side, so strips that run past the read's
// last row or the split column write only cells nobody reads.
template <typename T, class K>
class DiagonalEngine : public EngineCore<T> {
 public:
  DiagonalEngine() : EngineCore<T>(Layout::kHapMajor) {}

  void init(int maxRead, int maxHap, int scratchBytes) override {
    // The same bounds again (the next chunk of a caller's reads) find the
    // layout and every boundary cell as the last set-up left them: strips
    // write no row-0 cell, no column-0 cell (lanes left of the first computed
    // column keep their stored cells) and no boundary insertion block, so
    // only the loaded read is forgotten.  Each call otherwise rewrote some
    // hundreds of kilobytes of boundaries.
    if (this->fM_ && maxRead == this->maxReadLen && maxHap == this->maxHapLen &&
        this->scratch.size() == size_t(std::max(scratchBytes, 0))) {
      this->prevHap_ = nullptr;
      return;
    }
    this->maxReadLen = maxRead;
    this->maxHapLen = maxHap;
    this->scratch.resize(size_t(std::max(scratchBytes, 0)));
    const size_t diagonals = size_t(maxHap) + 3 * kStrip + 1;
    stripSize_ = diagonals * kStrip;
    const size_t strips = (size_t(maxRead) + kStrip - 1) / kStrip + 1;
    const size_t cells = strips * stripSize_;
    const size_t termLen = size_t(maxRead) + 1;
    const size_t hapLen = size_t(maxHap) + 2 * kStrip;
    const size_t rowLen = strips * kStrip;
    const size_t elements =
        4 * cells + 3 * stripSize_ + 9 * diagonals + 9 * termLen + 18 * rowLen + size_t(maxHap) + 1 + 2 * hapLen;
    this->storage_.resize(elements * sizeof(T) + 63);  // keeps its capacity when shrinking
    const uintptr_t base = reinterpret_cast<uintptr_t>(this->storage_.data());
    T* p = reinterpret_cast<T*>((base + 63) & ~uintptr_t(63));
    T** cellArrays[] = {&this->fM_, &this->fD_, &this->bM_, &this->bD_};
    for (T** a : cellArrays) *a = p, p += cells;
    fX_ = p, p += 3 * stripSize_;
    bX_ = p, p += 3 * diagonals;
    fZW_ = p, p += 6 * diagonals;
    keptInsertion_ = p, p += termLen;
    this->forwardInsertion_ = p, p += size_t(maxHap) + 1;
    this->terms_.place(p, termLen);
    forwardRows_.place(p, rowLen);
    backwardRows_.place(p, rowLen);
    hapForward_ = p, p += hapLen;
    hapReversed_ = p;

    const T V = this->scale_ = EngineCore<T>::kInitialScale / T(maxHap);
    // Forward row 0 (the start: any column through the deletion state) and
    // column 0; backward row i' = 0 (the end of the read) on every diagonal,
    // so that strips running past the haplotype read finite values.
    const int lastRow = int(strips - 1) * int(kStrip);
    for (int j = -int(kStrip); j < int(diagonals) - int(2 * kStrip); ++j) {
      const size_t c = cell(0, j);
      this->fM_[c] = 0;
      this->fD_[c] = V;
      this->bM_[c] = V;
      this->bD_[c] = 0;
    }
    for (int i = 1; i <= lastRow; ++i) this->fM_[cell(i, 0)] = this->fD_[cell(i, 0)] = 0;
    std::fill(fX_, fX_ + 3 * stripSize_, T(0));
    std::fill(bX_, bX_ + diagonals, V);
    std::fill(bX_ + diagonals, bX_ + 3 * diagonals, T(0));
    // Row 0's W is zero whatever the terms; its Z is written per read.
    std::fill(fZW_, fZW_ + 6 * diagonals, T(0));
    this->prevHap_ = nullptr;
  }

  double compute(int R, const uint8_t* read, int H, const uint8_t* hap, bool debug) override {
    FlushToZeroScope flush;
    const bool newRead = !this->prevHap_;
    if (newRead) {
      backwardEdgeReady_ = false;
      uniformGaps_ = uniformGaps(R);
      fillRowTerms(R, read);
    }
    const typename EngineCore<T>::Split sp = this->chooseSplit(H, hap);
    T* fwdHap = hapForward_ + kStrip;
    T* revHap = hapReversed_ + kStrip;
    for (int k = -int(kStrip); k < 0; ++k) fwdHap[k] = revHap[k] = fwdHap[H - 1 - k] = revHap[H - 1 - k] = 0;
    for (int k = 0; k < H; ++k) fwdHap[k] = revHap[H - 1 - k] = hap[k] == 'N' ? std::numeric_limits<T>::quiet_NaN() : T(hap[k]);
    const DiagonalArgs<T> a{this->fM_, fX_,         this->fD_,   this->bM_, bX_,    this->bD_,
                            stripSize_, keptInsertion_, this->forwardInsertion_, this->terms_, fwdHap, revHap,
                            uniformGaps_, fZW_, newRead, forwardRows_, backwardRows_};

    if (sp.n > sp.P) {
      // The insertion values of the kept column P, which the first
      // computed column extends: all zero from column 0, which holds no
      // match cells (every new read and unrelated haplotype starts there).
      const auto& tm = this->terms_;
      T x = 0;
      keptInsertion_[0] = 0;
      if (sp.P == 0) {
        std::fill(keptInsertion_ + 1, keptInsertion_ + R + 1, T(0));
      } else {
        for (int i = 1; i <= R; ++i) {
          x = tm.matchToInsertion[i - 1] * this->fM_[cell(i - 1, sp.P)] + tm.insertionToInsertion[i - 1] * x;
          keptInsertion_[i] = x;
        }
      }
      K::forwardDiagonal(a, R, read, H, sp.P + 1, sp.n);
    }
    if (sp.S == 0 && !backwardEdgeReady_) {
      // Backward column t = 0 (past the haplotype's end): only insertions,
      // the same for every haplotype of the read, and no strip writes it
      // (lanes left of the first computed column keep their cells).
      backwardEdgeReady_ = true;
      T bx = this->scale_;
      for (int i = R - 1; i >= 0; --i) {
        const size_t c = cell(R - i, 0);
        this->bM_[c] = this->terms_.matchToInsertion[i] * bx;
        bx = this->terms_.insertionToInsertion[i] * bx;
        this->bD_[c] = 0;
      }
    }
    if (sp.b > sp.S) K::backwardDiagonal(a, R, read, H, sp.S + 1, sp.b);

    struct Cells {
      const DiagonalEngine& e;
      int R;
      T fm(int i, int j) const { return e.fM_[e.cell(i, j)]; }
      T fd(int i, int j) const { return e.fD_[e.cell(i, j)]; }
      T fx(int, int j) const { return e.forwardInsertion_[j]; }
      T bm(int i, int t) const { return e.bM_[e.cell(R - i, t)]; }
      T bd(int i, int t) const { return e.bD_[e.cell(R - i, t)]; }
    };
    return this->combine(R, H, sp.n, Cells{*this, R}, debug);
  }

 private:
  static constexpr size_t kStrip = size_t(K::kStripRows);

  // Row i (forward i, backward i') and column j (forward j, backward t);
  // row 0 is lane N - 1 of strip 0.
  size_t cell(int i, int j) const {
    const int strip = (i + int(kStrip) - 1) / int(kStrip);
    const int lane = i - 1 - (strip - 1) * int(kStrip);
    return size_t(strip) * stripSize_ + size_t(lane + j + int(kStrip)) * kStrip + size_t(lane);
  }

  size_t stripSize_ = 0;
  T* fX_ = nullptr;  // insertion strips (see DiagonalArgs)
  T* bX_ = nullptr;
  T* fZW_ = nullptr;  // what forward strips pass down (see DiagonalArgs)
  T* keptInsertion_ = nullptr;
  T* hapForward_ = nullptr;
  T* hapReversed_ = nullptr;
  bool backwardEdgeReady_ = false;  // backward column 0 holds the loaded read's cells
  bool uniformGaps_ = false;        // the loaded read's transition terms are the same everywhere

  RowTerms<T> forwardRows_{};  // the loaded read's terms by row (see RowTerms)
  RowTerms<T> backwardRows_{};

  // Once per read: strips load their lanes' terms from these instead of
  // gathering them position by position for every strip of every pass.
  void fillRowTerms(int R, const uint8_t* read) {
    const auto& tm = this->terms_;
    const int rows = (R + int(kStrip) - 1) / int(kStrip) * int(kStrip);
    auto value = [](uint8_t b) { return b == 'N' ? std::numeric_limits<T>::quiet_NaN() : T(b); };
    RowTerms<T>& f = forwardRows_;
    RowTerms<T>& b = backwardRows_;
    for (int j = 1; j <= rows; ++j) {
      const int p = j - 1, i = R - j;
      const bool in = p < R, below = p + 1 < R;
      f.matchPrior[p] = in ? tm.matchPrior[p] : T(0);
      f.mismatchPrior[p] = in ? tm.mismatchPrior[p] : T(0);
      f.matchToMatch[p] = below ? tm.matchToMatch[p + 1] : T(0);
      f.gapToMatch[p] = below ? tm.gapToMatch[p + 1] : T(0);
      f.matchToInsertion[p] = below ? tm.matchToInsertion[p + 1] : T(0);
      f.insertionToInsertion[p] = below ? tm.insertionToInsertion[p + 1] : T(0);
      f.matchToDeletion[p] = in ? tm.matchToDeletion[p] : T(0);
      f.deletionToDeletion[p] = in ? tm.deletionToDeletion[p] : T(0);
      f.base[p] = in ? value(read[p]) : T(0);
      const bool bin = i >= 0;
      b.matchPrior[p] = bin ? tm.matchPrior[i] : T(0);
      b.mismatchPrior[p] = bin ? tm.mismatchPrior[i] : T(0);
      b.matchToMatch[p] = bin ? tm.matchToMatch[i] : T(0);
      b.gapToMatch[p] = bin ? tm.gapToMatch[i] : T(0);
      b.matchToInsertion[p] = bin ? tm.matchToInsertion[i] : T(0);
      b.insertionToInsertion[p] = bin ? tm.insertionToInsertion[i] : T(0);
      // Row 0 has no deletion-to-deletion term: row 0 of the forward
      // deletion state is the fixed start.
      b.matchToDeletion[p] = i >= 1 ? tm.matchToDeletion[i - 1] : T(0);
      b.deletionToDeletion[p] = i >= 1 ? tm.deletionToDeletion[i - 1] : T(0);
      b.base[p] = bin ? value(read[i]) : T(0);
    }
  }

  bool uniformGaps(int R) const {
    const auto& tm = this->terms_;
    const T* arrays[] = {tm.matchToMatch,         tm.gapToMatch,      tm.matchToInsertion,
                         tm.insertionToInsertion, tm.matchToDeletion, tm.deletionToDeletion};
    for (const T* a : arrays)
      for (int p = 1; p < R; ++p)
        if (a[p] != a[0]) return false;
    return true;
  }
};

}  // namespace pairhmm
