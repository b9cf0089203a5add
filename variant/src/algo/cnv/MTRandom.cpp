/*
 * Produces MT19937 draws. fillState seeds the state words from a congruential sequence, and
 * regenerate twists all words at once and resets the position. nextWord tempers one word per call
 * and regenerates when the position reaches the end.
 */
#include "algo/cnv/MTRandom.h"

#include <bit>

MTRandom::MTRandom(int32_t seed) : seed_(seed) { fillState(); }

void MTRandom::setSeed(int32_t seed) {
  if (seed != -1) seed_ = seed;
  fillState();
}

// State word j is the (52 + j)-th value of x -> 69069 x + 1 from the seed.
void MTRandom::fillState() {
  uint32_t x = uint32_t(seed_);
  for (int i = 0; i < 51; ++i) x = 69069u * x + 1u;
  for (uint32_t j = 0; j < kStateWords; ++j) {
    x = 69069u * x + 1u;
    state_[j] = x;
  }
}

void MTRandom::regenerate() {
  constexpr uint32_t kMatrix[2] = {0u, 0x9908B0DFu};
  for (uint32_t k = 0; k < kStateWords; ++k) {
    const uint32_t next = state_[(k + 1) % kStateWords];
    const uint32_t y = (state_[k] & 0x80000000u) | (next & 0x7FFFFFFFu);
    state_[k] = state_[(k + 397) % kStateWords] ^ (y >> 1) ^ kMatrix[next & 1u];
  }
  position_ = 0;
}

uint32_t MTRandom::nextWord() {
  // The constructor leaves the position at kStateWords, so the first draw regenerates.
  if (position_ >= kStateWords) regenerate();
  uint32_t y = state_[position_++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  y ^= y >> 18;
  return y;
}

double MTRandom::nextDouble() {
  const uint32_t y = nextWord();
  // Never 0: the segmentation takes logarithms and quantiles of draws.
  if (y == 0) return std::bit_cast<double>(uint64_t(0x3DE00000000FFFFFull));
  // Other words give multiples of 2^-32 from 2^-32 up to 1 - 2^-32.
  return double(y) * 0x1p-32;
}
