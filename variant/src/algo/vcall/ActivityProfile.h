// Smoothed per-position activity of a shard, cut into active regions.
//
// Usage, per caller engine:
//   ActivityProfile profile(50, 17.0, 1e-5);      // once, in the engine
//   profile.reset(shard.start);                   // at each shard start
//   profile.add(from, to, probs, extents);        // each finished batch
//   while (profile.popRegion(s, e, 50, maxSize)) queue(s, e);
//   profile.truncate(shard.end);                  // at the shard end
//   while (profile.popRegion(s, e, 50, maxSize)) queue(s, e);
//
// Raw probabilities are spread over their neighbours by a Gaussian kernel.
// A region is a run of consecutive positions whose smoothed value is above
// the threshold, at most maxSize long: a longer run is cut after its lowest
// local minimum that leaves at least minSize positions, and the rest of the
// run starts the next region.  Regions come out in position order and never
// overlap.  The object belongs to one engine and takes no locks.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

class ActivityProfile {
 public:
  // A position is active when its smoothed value is strictly above this.
  double threshold = 0.002;
  // How a positive extent applies: set, it weights the value by the size of
  // its window and keeps it centred; clear, it repeats the value at every
  // position of the window.
  bool spreadFlag = true;

  // Kernel of half-width halfWidth and deviation sigma, normalised to sum to
  // one over -halfWidth..halfWidth, then shortened to the last weight of at
  // least minKernel.  halfWidth 0 adds values unsmoothed.
  ActivityProfile(int halfWidth, double sigma, double minKernel);

  // Drops every value and restarts at pos; nothing is written below it.
  void reset(uint32_t pos);

  // How far the raw value of one position can move smoothed values: the
  // largest extent plus the kernel's half-width.
  int maxSpread() const;

  // Raw values of positions begin..end-1 (probs[i] and extents[i] are those
  // of begin + i; extents may be null).  Values of 0 or less, and NaN, are
  // skipped.  Batches come in position order; positions below
  // end - maxSpread() are final afterwards.
  void add(uint32_t begin, uint32_t end, const double* probs, const int32_t* extents);

  // Ends the shard at pos: values from pos on are dropped and every value
  // left is final.
  void truncate(uint32_t pos);

  // The next active region [regionStart, regionEnd) whose extent is final,
  // erasing every value below its end; false when none is ready, with
  // regionStart the first active position still pending (or the ready limit
  // when none is, or 0 while the ready limit is at most maxSize) and
  // regionEnd = regionStart.
  bool popRegion(uint32_t& regionStart, uint32_t& regionEnd, uint32_t minSize, uint32_t maxSize);

  // The smoothed value at pos (0 where nothing was added or it was erased).
  double value(uint32_t pos) const;
  // kernel()[i] is the weight at distance i; empty without smoothing.
  const std::vector<double>& kernel() const { return kernel_; }

 private:
  void addOne(uint32_t pos, double x);

  std::map<uint32_t, double> values_;  // positions without an entry count as 0
  std::vector<double> kernel_;
  uint32_t start_ = 0;
  uint32_t processedEnd_ = 0;
  uint32_t readyLimit_ = 0;  // positions below it can no longer change
  int32_t maxExtension_ = 50;
};
