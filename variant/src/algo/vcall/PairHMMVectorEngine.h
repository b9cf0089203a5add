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
    // Subnormal cells only occur far below the fallback threshold; flushing
    // them keeps the kernels fast there.  The thread's own mode comes back
    // before anything else runs on it.
    FlushToZeroScope flush;
    return EngineCore<T>::compute(readLen, read, hapLen, hap, debug);
  }

 protected:
  void forwardPass(int readLen, const uint8_t* read, const uint8_t* hap, int from, int to) override {
    K::forward(this->kernelArgs(), this->layout_, readLen, read, hap, from, to);
  }
  void backwardPass(int readLen, const uint8_t* read, int hapLen, const uint8_t* hap, int from, int to) override {
    K::backward(this->kernelArgs(), this->layout_, readLen, read, hapLen, hap, from, to);
  }
};

}  // namespace pairhmm
