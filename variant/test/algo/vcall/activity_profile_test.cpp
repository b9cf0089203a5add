// Activity profile: the Gaussian kernel, smoothing against numpy's
// convolution, region cutting on hand-made runs, region invariants on random
// input whatever the batch sizes, and the depth and probability windows.
#include "algo/vcall/ActivityProfile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>
#include <vector>

#include "algo/vcall/PositionWindow.h"
#include "testutil.h"

namespace {

using Regions = std::vector<std::pair<uint32_t, uint32_t>>;

// Tests cut regions with this minimum; a region shorter than 50 arises only at a run's end, as the
// 40-position and threshold cases of RegionsOfHandMadeRuns show.
constexpr uint32_t kMinSize = 50;  // every caller's minimum region size

// Arguments are 50, sigma 17 and minimum kernel weight 1e-5. CallersKernel shows they yield a
// 51-entry one-sided kernel and a maxSpread of 100.
ActivityProfile callersProfile() { return ActivityProfile(50, 17.0, 1e-5); }

// Pops every region the profile can give now and appends each [start, end) pair in pop order,
// always with kMinSize as the minimum.
void popAll(ActivityProfile& profile, uint32_t maxSize, Regions& out) {
  uint32_t s, e;
  while (profile.popRegion(s, e, kMinSize, maxSize)) out.emplace_back(s, e);
}

// Positions [from, to) fed in batches of the given sizes (cycled), regions
// popped after every batch and after the closing truncate at `to`.
Regions feedInBatches(ActivityProfile profile, uint32_t from, uint32_t to, const std::vector<double>& probs,
                      const std::vector<int32_t>* extents, const std::vector<uint32_t>& batchSizes, uint32_t maxSize) {
  // The profile is taken by value, so each call starts from the caller's configuration and leaves
  // it untouched; this lets tests compare several batchings of one input.
  Regions regions;
  profile.reset(from);
  size_t b = 0;
  for (uint32_t p = from; p < to;) {
    // Batch sizes cycle and the last batch is clipped at `to`. For example, from 0, to 10 with
    // sizes {7, 1} gives [0, 7), [7, 8), [8, 10).
    const uint32_t end = std::min(to, p + batchSizes[b++ % batchSizes.size()]);
    // Values and extents are indexed relative to `from`. A null extents vector means no extents
    // are passed.
    profile.add(p, end, probs.data() + (p - from), extents ? extents->data() + (p - from) : nullptr);
    popAll(profile, maxSize, regions);
    p = end;
  }
  // Regions near the end wait for positions past them to become final. Truncating at `to` settles
  // them, so the second drain yields the tail regions.
  profile.truncate(to);
  popAll(profile, maxSize, regions);
  return regions;
}

// ---- Kernel and smoothing -------------------------------------------------

TEST(ActivityProfile, CallersKernel) {
  const ActivityProfile profile = callersProfile();
  // 51 entries hold distances 0..50 of a symmetric kernel, so the full kernel spans 101 positions.
  ASSERT_EQ(profile.kernel().size(), 51u);
  EXPECT_EQ(profile.maxSpread(), 100);
  const struct {
    int distance;
    double weight;
  } cases[] = {{0, 0.023537}, {37, 0.002204}, {38, 0.001935}, {50, 0.000311}};
  // Distances 37 and 38 bracket the 0.002 threshold. 0.002204 is above it and 0.001935 below,
  // which is why a unit value reaches 37 positions each side in
  // OneValueReachesAsFarAsItsWeightAllows.
  for (const auto& c : cases) EXPECT_NEAR(profile.kernel()[c.distance], c.weight, 5e-7) << c.distance;
}

TEST(ActivityProfile, KernelShortenedToItsLastWeightAboveTheMinimum) {
  const double sigma = 17.0;
  for (double minKernel : {1e-5, 1e-3, 0.01, 0.05}) {
    SCOPED_TRACE(minKernel);
    const ActivityProfile profile(50, sigma, minKernel);
    const std::vector<double>& k = profile.kernel();
    ASSERT_FALSE(k.empty());
    // Gaussian shape and unit mass over -n..n.
    double sum = k[0];
    // Only one side is stored, so each non-centre weight counts twice toward the unit mass over
    // -n..n.
    for (size_t i = 1; i < k.size(); ++i) {
      sum += 2 * k[i];
      EXPECT_NEAR(k[i] / k[0], std::exp(-double(i * i) / (2 * sigma * sigma)), 1e-14);
    }
    EXPECT_NEAR(sum, 1.0, 1e-14);
    // The half-width is decided on the full kernel's weights.
    std::vector<double> full(51);
    // Rebuilds the 51-entry normalised kernel so the expected cut-off is judged on weights before
    // any shortening.
    double fullSum = 0;
    for (int i = 0; i <= 50; ++i) {
      full[i] = std::exp(-double(i * i) / (2 * sigma * sigma));
      fullSum += i == 0 ? full[i] : 2 * full[i];
    }
    for (double& w : full) w /= fullSum;
    const size_t n = k.size() - 1;
    if (full[0] < minKernel) {
      EXPECT_EQ(n, 50u) << "no weight reaches the minimum: the full half-width stays";
    } else {
      EXPECT_GE(full[n], minKernel);
      if (n < 50) {
        EXPECT_LT(full[n + 1], minKernel);
      }
    }
    // maxSpread is always 50 plus the kernel half-width. With no kernel it is 50 alone, as the
    // next test shows.
    EXPECT_EQ(profile.maxSpread(), 50 + static_cast<int>(k.size()) - 1);
  }
}

TEST(ActivityProfile, WithoutKernelValuesAreStoredRaw) {
  // A first argument of 0 gives an empty kernel, so each position keeps the value added at it,
  // unsmoothed.
  ActivityProfile profile(0, 17.0, 1e-5);
  EXPECT_TRUE(profile.kernel().empty());
  EXPECT_EQ(profile.maxSpread(), 50);
  profile.reset(10);
  const double probs[] = {0.25, 0, -1, NAN, 0.125};
  // Positions 8 and 9 fall below the start 10 and are dropped. Position 10 gets -1 and 11 gets
  // NaN, and both read back as 0. Position 12 gets 0.125, and the second add lands 0.25 on it too,
  // so values accumulate.
  profile.add(8, 13, probs, nullptr);
  profile.add(12, 13, probs, nullptr);
  EXPECT_EQ(profile.value(8), 0.0) << "below the start";
  EXPECT_EQ(profile.value(9), 0.0);
  EXPECT_EQ(profile.value(10), 0.0);
  EXPECT_EQ(profile.value(11), 0.0);
  EXPECT_EQ(profile.value(12), 0.125 + 0.25);
}

// Reach is the last distance d with kernel[d] * x above the threshold: 37 for x = 1, and 32 for x
// = 0.5.
TEST(ActivityProfile, OneValueReachesAsFarAsItsWeightAllows) {
  const struct {
    double x;
    uint32_t reach;  // the last distance whose smoothed value is above 0.002
  } cases[] = {{1.0, 37}, {0.5, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    ActivityProfile profile = callersProfile();
    profile.reset(0);
    profile.add(1000, 1001, &c.x, nullptr);
    EXPECT_NEAR(profile.value(1000), 0.023537 * c.x, 1e-6);
    // Positions exactly at the reach on both sides stay above the threshold; the next loop checks
    // one position further out falls to or below it.
    for (uint32_t side : {1000 - c.reach, 1000 + c.reach}) EXPECT_GT(profile.value(side), profile.threshold);
    for (uint32_t side : {999 - c.reach, 1001 + c.reach}) EXPECT_LE(profile.value(side), profile.threshold);
  }
}

// Feeds one position per batch with a single unit value at 1000, and stops at the first batch
// after which a region pops.
TEST(ActivityProfile, OneValueMakesOneRegionOnceItsExtentIsFinal) {
  ActivityProfile profile = callersProfile();
  profile.reset(0);
  const uint32_t maxSize = 300;
  const double one = 1.0, zero = 0.0;
  Regions regions;
  uint32_t firstSeenAt = 0;
  for (uint32_t p = 0; p < 2000 && regions.empty(); ++p) {
    profile.add(p, p + 1, p == 1000 ? &one : &zero, nullptr);
    popAll(profile, maxSize, regions);
    firstSeenAt = p + 1;
  }
  // The region spans 1000 - 37 to 1000 + 37 inclusive, matching the reach found above.
  ASSERT_EQ(regions, (Regions{{963, 1038}}));
  // Ready positions end maxSpread before the batch end, and the region needs
  // every position up to 963 + maxSize final.
  EXPECT_EQ(firstSeenAt - profile.maxSpread(), 963 + maxSize + 1);
}

// After reset(100), a value at 60 spreads to 110. Positions 100..110 get the raw weights
// kernel[40..50], with no renormalisation. A value at 10 reaches only 60, so nothing survives.
TEST(ActivityProfile, MassBelowTheStartIsDropped) {
  const double x = 1.0;
  ActivityProfile reference = callersProfile();
  for (uint32_t p : {60u, 10u}) {
    SCOPED_TRACE(p);
    ActivityProfile profile = callersProfile();
    profile.reset(100);
    profile.add(p, p + 1, &x, nullptr);
    for (uint32_t q = 0; q < 200; ++q) {
      const bool reached = p == 60 && q >= 100 && q <= 110;
      EXPECT_EQ(profile.value(q), reached ? profile.kernel()[q - p] : 0.0) << q;
    }
  }
}

// popRegion returns false on a fresh profile and still writes 0 to both outputs; the 7s detect
// that the outputs were written.
TEST(ActivityProfile, PopRightAfterResetGivesNothing) {
  ActivityProfile profile = callersProfile();
  profile.reset(5000);
  uint32_t s = 7, e = 7;
  EXPECT_FALSE(profile.popRegion(s, e, kMinSize, 300));
  EXPECT_EQ(s, 0u);
  EXPECT_EQ(e, 0u);
}

TEST(ActivityProfile, ExtentsWeightOrRepeatTheValue) {
  const double x = 0.01;
  const uint32_t p = 500;
  // Smoothed value at q of weight w placed at positions [lo, hi].
  auto boxed = [](const ActivityProfile& pr, uint32_t q, uint32_t lo, uint32_t hi, double w) {
    // Sums kernel weight by distance from q to every landing position. Landing positions farther
    // than the half-width contribute nothing.
    double v = 0;
    for (uint32_t c = lo; c <= hi; ++c) {
      const uint32_t d = q > c ? q - c : c - q;
      if (d < pr.kernel().size()) v += pr.kernel()[d] * w;
    }
    return v;
  };
  const struct {
    bool spread;
    uint32_t pos;
    int32_t extent;
    uint32_t lo, hi;  // positions the value lands on
    double weight;    // and its weight there
  } cases[] = {
      {true, p, 0, p, p, 1},         {true, p, -3, p, p, 1},
      {true, p, 5, p, p, 11},        {true, p, 500, p, p, 201},  // extent capped at maxSpread 100
      {true, 3, 5, 3, 3, 9},         // only 3 positions to its left
      {false, p, 5, p - 5, p + 5, 1}, {false, p, 80, p - 50, p + 50, 1},  // capped at 50
      {false, 3, 5, 0, 8, 1},
  };
  // With spreadFlag set, the value stays at its position but is weighted by 2 * extent + 1. A
  // negative extent counts as 0, the extent is capped at 100, and the left side is clipped at 0.
  // Pos 3, extent 5 gives 3 + 1 + 5 = 9. With spreadFlag clear, the value repeats over pos ±
  // extent, capped at 50 and clipped at 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.spread << " " << c.pos << " " << c.extent);
    ActivityProfile profile = callersProfile();
    profile.spreadFlag = c.spread;
    profile.reset(0);
    profile.add(c.pos, c.pos + 1, &x, &c.extent);
    // 0..700 covers every position the widest case can touch: 500 ± 50 of repetition ± 50 of
    // kernel.
    for (uint32_t q = 0; q < 700; ++q) EXPECT_NEAR(profile.value(q), boxed(profile, q, c.lo, c.hi, c.weight * x), 1e-15);
  }
}

TEST(ActivityProfile, SmoothingEqualsNumpyConvolution) {
  // Skipped, not failed, when the system python3 cannot import numpy.
  if (testutil::shell("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1 && echo ok") != "ok\n") {
    GTEST_SKIP() << "/usr/bin/python3 without numpy (install python3-numpy)";
  }
  const uint32_t n = 6000;
  std::mt19937_64 rng(20240612);
  std::uniform_real_distribution<double> value(0.0, 1.0);
  std::vector<double> probs(n, 0.0);
  for (uint32_t p = 0; p < n; ++p) {
    // About 3% of positions get a value, so the kernel windows overlap only sometimes.
    if (value(rng) < 0.03) probs[p] = value(rng);
  }
  // Values at both ends check that mass spilling past 0 and past n - 1 is handled the same way as
  // in the numpy reference.
  probs[0] = 0.75;  // mass falls off the start
  probs[n - 1] = 0.5;
  ActivityProfile profile = callersProfile();
  profile.reset(0);
  profile.add(0, n, probs.data(), nullptr);

  std::ostringstream text;
  // 17 significant digits let each double round-trip exactly through the text file.
  text.precision(17);
  // The header carries 50, sigma 17.0 and the length. Only nonzero values follow, as "position
  // value" lines.
  text << "50 17.0 " << n << "\n";
  for (uint32_t p = 0; p < n; ++p) {
    if (probs[p] != 0) text << p << ' ' << probs[p] << '\n';
  }
  testutil::TempDir dir;
  testutil::writeFile(dir / "raw.txt", text.str());
  int status = 0;
  const std::string out = testutil::shell(
      "/usr/bin/python3 " + testutil::quote(std::string(VQ_TEST_ROOT_DIR) + "/algo/vcall/activity_profile_oracle.py") +
          " " + testutil::quote(dir / "raw.txt"),
      &status);
  ASSERT_EQ(status, 0);
  const std::vector<std::string> lines = testutil::lines(out);
  // The oracle prints one smoothed value per position, in position order.
  ASSERT_EQ(lines.size(), n);
  for (uint32_t p = 0; p < n; ++p) ASSERT_NEAR(profile.value(p), std::stod(lines[p]), 1e-12) << p;
}

// ---- Regions ----------------------------------------------------------------

TEST(ActivityProfile, RegionsOfHandMadeRuns) {
  // Raw values (no kernel) from position 1000 on: runs of `high` with dips.
  struct Case {
    const char* name;
    uint32_t length;
    std::vector<std::pair<uint32_t, double>> dips;  // offset from 1000, value
    uint32_t maxSize;
    Regions expected;
    // Raw values repeated over their extent (spreadFlag clear): offset, value, extent.
    std::vector<std::tuple<uint32_t, double, int32_t>> repeated = {};
  };
  const uint32_t s = 1000;
  // In the first case, the dip at 30 would leave a 31-position region, below the minimum. The dips
  // at 120 and 200 tie at 0.1, the lowest within 300, and the later one wins, so the cut falls
  // just past offset 200.
  const Case cases[] = {
      {"lowest minimum past the minimum size, last of equals", 400,
       {{30, 0.01}, {120, 0.1}, {200, 0.1}, {250, 0.2}}, 300, {{s, s + 201}, {s + 201, s + 400}}},
      {"minimum at offset 49 leaves the minimum size", 400, {{49, 0.1}}, 300,
       {{s, s + 50}, {s + 50, s + 350}, {s + 350, s + 400}}},
      {"minimum at offset 48 would not", 400, {{48, 0.1}}, 300, {{s, s + 300}, {s + 300, s + 400}}},
      {"only minimum too early: cut at the maximum size", 400, {{30, 0.1}}, 300, {{s, s + 300}, {s + 300, s + 400}}},
      {"no minimum: cut at the maximum size", 700, {}, 300, {{s, s + 300}, {s + 300, s + 600}, {s + 600, s + 700}}},
      {"last position is the lowest minimum", 400, {{100, 0.2}, {299, 0.1}}, 300, {{s, s + 300}, {s + 300, s + 400}}},
      {"last position not a minimum when the next value is lower", 400, {{100, 0.2}, {299, 0.1}, {300, 0.05}}, 300,
       {{s, s + 101}, {s + 101, s + 400}}},
      {"shorter than the maximum: whole, whatever its minima", 250, {{60, 0.1}, {120, 0.01}}, 300, {{s, s + 250}}},
      {"a value at the threshold splits runs", 40, {{10, 0.002}, {20, 0.0021}}, 300, {{s, s + 10}, {s + 11, s + 40}}},
      // The value just past a full-size region is raised by a later position;
      // the cut waits until it is final.
      {"the value past the region is final before the cut", 400, {{100, 0.2}, {299, 0.1}, {300, 0.05}}, 300,
       {{s, s + 300}, {s + 300, s + 401}}, {{350, 0.2, 50}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 500 trailing zeros leave every run closed before the end, even after extents.
    const uint32_t end = s + c.length + 500;
    std::vector<double> probs(end, 0.0);
    // Each case is a run of 0.5 values; dips replace single positions in it.
    for (uint32_t i = 0; i < c.length; ++i) probs[s + i] = 0.5;
    for (const auto& [offset, v] : c.dips) probs[s + offset] = v;
    std::vector<int32_t> extents(end, 0);
    for (const auto& [offset, v, extent] : c.repeated) {
      probs[s + offset] = v;
      extents[s + offset] = extent;
    }
    // Raw values (no kernel) make region edges exactly where values cross the threshold.
    // spreadFlag is clear, so extents repeat the value over neighbours.
    ActivityProfile profile(0, 17.0, 1e-5);
    profile.spreadFlag = false;
    // One batch of the whole input and single-position batches must cut identical regions.
    EXPECT_EQ(feedInBatches(profile, 0, end, probs, &extents, {end}, c.maxSize), c.expected);
    EXPECT_EQ(feedInBatches(profile, 0, end, probs, &extents, {1}, c.maxSize), c.expected);
  }
}

TEST(ActivityProfile, TruncateDropsValuesFromTheShardEndOn) {
  // The shard's positions are added up to its end; a truncate before that
  // end, or a batch that stops short of it, drops the rest.
  const struct {
    uint32_t addedEnd, truncateAt, lastValue;
    Regions expected;
  } cases[] = {{1010, 1010, 1009, {{963, 1010}}}, {1010, 1005, 1004, {{963, 1005}}}, {1001, 1010, 1000, {{963, 1001}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.truncateAt);
    ActivityProfile profile = callersProfile();
    profile.reset(0);
    std::vector<double> probs(c.addedEnd, 0.0);
    probs[1000] = 1.0;
    profile.add(0, c.addedEnd, probs.data(), nullptr);
    profile.truncate(c.truncateAt);
    EXPECT_GT(profile.value(c.lastValue), 0.0);
    EXPECT_EQ(profile.value(c.lastValue + 1), 0.0);
    Regions regions;
    popAll(profile, 300, regions);
    EXPECT_EQ(regions, c.expected);
  }
}

// Random clustered activity: runs of every length, many longer than the
// maximum region size.
std::vector<double> clusteredProbs(uint32_t n, std::mt19937_64& rng) {
  // Blocks of 97 positions are either silent (half the time) or active with a density up to 0.3,
  // so runs of many lengths appear.
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> probs(n, 0.0);
  double density = 0.0;
  for (uint32_t p = 0; p < n; ++p) {
    if (p % 97 == 0) density = u(rng) < 0.5 ? 0.0 : u(rng) * 0.3;
    if (u(rng) < density) probs[p] = u(rng) * 0.2;
  }
  return probs;
}

TEST(ActivityProfile, RegionsCoverTheActivePositionsWhateverTheBatches) {
  std::mt19937_64 rng(77);
  const uint32_t from = 3000, to = 23000, maxSize = 150;
  for (int trial = 0; trial < 6; ++trial) {
    SCOPED_TRACE(trial);
    const std::vector<double> probs = clusteredProbs(to - from, rng);
    std::vector<int32_t> extents(probs.size(), 0);
    // Trials 0 and 1 have no extents. Later trials draw extents from -5..120, past both the repeat
    // cap and the weight cap.
    const bool withExtents = trial >= 2;
    if (withExtents) {
      std::uniform_int_distribution<int32_t> extent(-5, 120);
      for (int32_t& e : extents) e = extent(rng);
    }
    const std::vector<int32_t>* ext = withExtents ? &extents : nullptr;
    ActivityProfile profile = callersProfile();
    // Even trials weight by extent, odd trials repeat over it.
    profile.spreadFlag = trial % 2 == 0;

    // Smoothed values of the whole shard before any region is taken.
    ActivityProfile whole = profile;
    // A copy smoothed over the whole shard, with no region popped, defines which positions are
    // active.
    whole.reset(from);
    whole.add(from, to, probs.data(), ext ? ext->data() : nullptr);
    whole.truncate(to);
    std::set<uint32_t> active;
    for (uint32_t p = from; p < to; ++p) {
      if (whole.value(p) > whole.threshold) active.insert(p);
    }
    // Ensures the trial has enough activity to be meaningful.
    ASSERT_GT(active.size(), 1000u);

    const Regions regions = feedInBatches(profile, from, to, probs, ext, {to - from}, maxSize);
    std::set<uint32_t> covered;
    uint32_t previousEnd = from;
    size_t cut = 0;
    for (const auto& [s, e] : regions) {
      EXPECT_LE(previousEnd, s);
      EXPECT_LT(s, e);
      EXPECT_LE(e - s, maxSize);
      // Counts regions ending at the maximum size, or at a still-active position, meaning the
      // region was cut inside a run.
      if (e - s == maxSize || (e < to && active.count(e))) ++cut;
      for (uint32_t p = s; p < e; ++p) covered.insert(p);
      previousEnd = e;
    }
    // Regions cover every active position and no inactive one.
    EXPECT_EQ(covered, active);
    EXPECT_GT(cut, 5u) << "the input should exercise cutting";

    // Single-position batches and an irregular cycle of sizes must reproduce the one-batch regions
    // exactly.
    EXPECT_EQ(feedInBatches(profile, from, to, probs, ext, {1}, maxSize), regions);
    EXPECT_EQ(feedInBatches(profile, from, to, probs, ext, {7, 1, 250, 33, 1000, 2}, maxSize), regions);
  }
}

// ---- Windows ----------------------------------------------------------------

TEST(DepthWindow, StartsHalfAWidthBeforeAndAdvances) {
  DepthWindow w;
  // The start is the centre minus half the width, clamped at 0: 3 - 5 gives 0, and 1000 - 11 / 2
  // gives 995.
  w.reset(3, 10);
  EXPECT_EQ(w.start(), 0u);
  w.reset(1000, 11);
  EXPECT_EQ(w.start(), 995u);
  std::vector<int32_t> depths(40);
  for (int i = 0; i < 40; ++i) depths[i] = i;
  w.set(995, 1035, depths.data());
  EXPECT_EQ(w.size(), 40u);
  // Advancing to 1010 later moves the start to 1005 and drops the first 10 depths.
  w.advance(999);  // 994: before the start, nothing moves
  EXPECT_EQ(w.start(), 995u);
  w.advance(1010);
  EXPECT_EQ(w.start(), 1005u);
  EXPECT_EQ(w.size(), 30u);
  // Positions before the start read 0.
  EXPECT_EQ(w.at(1004), 0);
  EXPECT_EQ(w.at(1005), 10);
  EXPECT_EQ(w.at(1034), 39);
  // set() makes the window end exactly at its end: shrinks, then grows with 0.
  w.set(1020, 1025, depths.data());
  EXPECT_EQ(w.size(), 20u);
  EXPECT_EQ(w.at(1020), 0);
  EXPECT_EQ(w.at(1024), 4);
  w.set(1030, 1032, depths.data() + 30);
  EXPECT_EQ(w.size(), 27u);
  EXPECT_EQ(w.at(1027), 0);
  EXPECT_EQ(w.at(1031), 31);
  // Advancing past the end empties the window and still sets the start to 2000 - 5.
  w.advance(2000);
  EXPECT_EQ(w.size(), 0u);
  EXPECT_EQ(w.start(), 1995u);
}

// The result is the minimum, over centres in from..to, of the ceiling of the window sum divided by
// the width. Nine 6s among 7s sum to 61, and 61 / 10 rounds up to 7. Centre 105 covers 100..109.
TEST(DepthWindow, MinWindowMean) {
  struct Case {
    const char* name;
    int32_t width;
    uint32_t size;                                 // depths from position 100 (window start 100)
    std::vector<std::pair<uint32_t, int32_t>> set;  // position, depth (others 7)
    uint32_t from, to;
    int32_t expected;
  };
  const Case cases[] = {
      {"all 7", 10, 100, {}, 120, 180, 7},
      {"one window of 61 rounds up", 10, 100, {{140, 6}, {141, 6}, {142, 6}, {143, 6}, {144, 6}, {145, 6},
       {146, 6}, {147, 6}, {148, 6}}, 110, 180, 7},
      {"a window of 60", 10, 100, {{140, 1}, {141, 1}, {142, 1}, {143, 7}, {144, 7}, {145, 7}, {146, 7}, {147, 7},
       {148, 7}, {149, 7}}, 110, 180, 6},
      {"the low window outside the centres asked", 10, 100, {{140, 0}}, 160, 190, 7},
      {"centres clipped to complete windows", 10, 100, {{100, 0}}, 0, 1000, 7},
      {"one centre left is not enough", 10, 100, {{100, 0}}, 0, 105, 0},  // centre 105: positions 100..109
      {"two centres", 10, 100, {{100, 0}}, 0, 106, 7},
      {"width not below the size", 10, 10, {}, 100, 110, 0},
      {"from past the last centre", 10, 100, {}, 196, 300, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DepthWindow w;
    w.reset(100 + c.width / 2, c.width);
    ASSERT_EQ(w.start(), 100u);
    std::vector<int32_t> depths(c.size, 7);
    for (const auto& [pos, d] : c.set) depths[pos - 100] = d;
    w.set(100, 100 + c.size, depths.data());
    // With a 0 at 100, the first full window sums to 63, which gives 7. A lone centre, a width not
    // below the size, or from past the last centre (195) each give 0.
    EXPECT_EQ(w.minWindowMean(c.from, c.to), c.expected);
  }
}

TEST(DepthWindow, MinWindowMeanAgreesWithEveryWindowSummed) {
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int32_t> depth(0, 60);
  for (int trial = 0; trial < 200; ++trial) {
    const int32_t width = 1 + trial % 23;
    const uint32_t start = 50 + trial, n = 10 + trial % 90;
    std::vector<int32_t> depths(n);
    for (int32_t& d : depths) d = depth(rng);
    DepthWindow w;
    w.reset(start + width / 2, width);
    w.set(start, start + n, depths.data());
    std::uniform_int_distribution<uint32_t> pos(start - 10, start + n + 10);
    // from and to are drawn independently, so a reversed or out-of-range pair is exercised too.
    uint32_t from = pos(rng), to = pos(rng);
    // Centres whose window lies inside the window's positions, from..to
    // inclusive; none when only one or no centre remains.
    const int64_t h = width / 2;
    // h is half the width. Valid centres run from start + h up to the centre of the last complete
    // window.
    const int64_t lo = std::max<int64_t>(from, start + h), hi = std::min<int64_t>(to, start + n - width + h);
    int64_t best = -1;
    // Fewer than two centres, or a width not below the size, yields 0.
    if (width < static_cast<int32_t>(n) && hi > lo) {
      for (int64_t c = lo; c <= hi; ++c) {
        int64_t sum = 0;
        for (int64_t p = c - h; p < c - h + width; ++p) sum += depths[p - start];
        if (best < 0 || sum < best) best = sum;
      }
    }
    // (best + width - 1) / width is the integer ceiling of the mean, which is always non-negative
    // here.
    const int32_t expected = best < 0 ? 0 : static_cast<int32_t>((best + width - 1) / width);
    EXPECT_EQ(w.minWindowMean(from, to), expected) << trial;
  }
}

// copyRange resizes `out` to to - from, and to nothing when to <= from. Positions outside the
// window read 0, and earlier contents of `out` never survive.
TEST(ProbWindow, CopyRangeFillsWhatTheWindowLacksWithZeros) {
  ProbWindow w;
  w.reset(100);
  std::vector<double> probs(10);
  for (int i = 0; i < 10; ++i) probs[i] = 0.0625 * (i + 1);
  w.set(100, 110, probs.data());
  const struct {
    uint32_t from, to;
    std::vector<double> expected;
  } cases[] = {
      {95, 102, {0, 0, 0, 0, 0, 0.0625, 0.125}},
      {108, 112, {0.5625, 0.625, 0, 0}},
      {103, 103, {}},
      {105, 100, {}},
      {200, 202, {0, 0}},
  };
  std::vector<double> out{9, 9, 9};
  for (const auto& c : cases) {
    w.copyRange(c.from, c.to, out);
    EXPECT_EQ(out, c.expected) << c.from << "-" << c.to;
  }
  // Advancing drops positions before 104, so 102 and 103 now read 0.
  w.advance(104);
  EXPECT_EQ(w.start(), 104u);
  w.copyRange(102, 106, out);
  EXPECT_EQ(out, (std::vector<double>{0, 0, 0.3125, 0.375}));
  // Advancing to an earlier position leaves the start where it is.
  w.advance(50);
  EXPECT_EQ(w.start(), 104u);
}

}  // namespace
