// A vector engine: a plain engine whose two passes run in the kernels `K` of
// one instruction set (K::forward and K::backward, built for that set by
// their own file).  Everything here is built for the baseline processor, so
// creating the engine on a processor without the set is safe; only the
// kernels need it.
#pragma once

#include "algo/vcall/PairHMMEngine.h"

namespace pairhmm {

template <typename T, class K>
class VectorEngine : public EngineCore<T> {
 public:
  explicit VectorEngine(Layout layout) : EngineCore<T>(layout) {}

  double compute(int readLen, const uint8_t* read, int hapLen, const uint8_t* hap, bool debug) override {
    if (!this->prevHap_ && this->layout_ == Layout::kHapMajor) prepareScans(readLen);
    return EngineCore<T>::compute(readLen, read, hapLen, hap, debug);
  }

 protected:
  void forwardPass(int readLen, const uint8_t* read, const uint8_t* hap, int from, int to) override {
    K::forward(args(), this->layout_, readLen, read, hap, from, to);
  }
  void backwardPass(int readLen, const uint8_t* read, int hapLen, const uint8_t* hap, int from, int to) override {
    K::backward(args(), this->layout_, readLen, read, hapLen, hap, from, to);
  }

 private:
  static constexpr int W = K::W;
  static constexpr size_t kGroup = size_t(kScanSteps<W> + 1) * W;

  KernelArgs<T> args() const {
    KernelArgs<T> a = this->kernelArgs();
    a.scanForward = scan_.data();
    a.scanBackward = scan_.data() + forwardGroups_ * kGroup;
    return a;
  }

  // The insertion coefficients of a read only change with the read: their
  // scan multipliers are formed once per read, for the row groups the
  // column kernels use.
  void prepareScans(int readLen) {
    const T* ii = this->terms_.insertionToInsertion;
    forwardGroups_ = size_t(readLen / W);
    const size_t backwardGroups = size_t((readLen - 1) / W);
    if (scan_.size() < (forwardGroups_ + backwardGroups) * kGroup)
      scan_.resize((forwardGroups_ + backwardGroups) * kGroup);
    for (size_t g = 0; g < forwardGroups_; ++g) laneScan(ii + g * W, W, scan_.data() + g * kGroup, true);
    for (size_t g = 0; g < backwardGroups; ++g) {
      const int r0 = readLen - 1 - int(g) * W - W + 1;
      laneScan(ii + r0, W, scan_.data() + (forwardGroups_ + g) * kGroup, false);
    }
  }

  std::vector<T> scan_;
  size_t forwardGroups_ = 0;
};

}  // namespace pairhmm
