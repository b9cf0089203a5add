// The uniform generator of copy-number segmentation: 32-bit MT19937 whose
// state is seeded from a 69069 congruential sequence and whose draws are
// doubles strictly inside (0, 1).  Results of the permutation tests are
// reproducible only through this exact seeding and re-seeding.
//
//   MTRandom random(25);
//   double u = random.nextDouble();
//   random.setSeed(-1);      // the stored seed again; the draw position stays
//
// Not synchronised: one thread at a time.
#pragma once

#include <cstdint>

class MTRandom {
 public:
  static constexpr uint32_t kStateWords = 624;

  explicit MTRandom(int32_t seed);

  // -1 re-seeds with the stored seed; any other seed is stored first.  The
  // position is kept, so the next draws read the new state from there.
  void setSeed(int32_t seed);
  // The next tempered 32-bit word.
  uint32_t nextWord();
  // nextWord() scaled by 2^-32; a word of 0 gives a value just above 2^-33.
  double nextDouble();

  const uint32_t* stateWords() const { return state_; }
  uint32_t position() const { return position_; }
  int32_t seed() const { return seed_; }

 private:
  void fillState();
  void regenerate();

  uint32_t state_[kStateWords];
  uint32_t position_ = kStateWords;
  int32_t seed_;
};
