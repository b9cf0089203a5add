// Univariate slice sampling and posterior summaries of the allelic
// copy-number chains.  Every draw comes from the caller's 48-bit generator in
// a fixed order, so a chain is reproducible from its seed.
//
//   JavaUtil::Random rng(42);
//   double x = sliceSample(rng, logDensity, 0.0, 0.5, x, width);
//   PosteriorSummary s = getPosteriorSummary(draws, 0.05);
#pragma once

#include <array>
#include <functional>
#include <vector>

#include "algo/varcal/JavaRandom.h"

struct PosteriorSummary {
  double mode = 0;
  double lower = 0;  // shortest credible interval
  double upper = 0;
  std::array<double, 9> deciles{};  // 10th .. 90th percentiles
};

using LogDensity = std::function<double(double)>;

// One exponential deviate of the given mean (one uniform, or three or more).
double sampleExponential(double mean, JavaUtil::Random& rng);
// The next draw of a parameter with support (a, b) from present value x,
// initial width w: stepping out by doubling (at most 16), then shrinking (at
// most 100 proposals); the result is kept 1e-10 inside the support.
double sliceSample(JavaUtil::Random& rng, const LogDensity& f, double a, double b, double x, double w);

double gaussianKernelDensity(double x, const std::vector<double>& draws, double bandwidth);
// InvalidArgument for no draws.
std::array<double, 9> computeDeciles(const std::vector<double>& draws);
// Kernel-density mode, shortest window holding floor(n (1 - alpha)) + 1
// draws, deciles.  InvalidArgument for no draws or alpha outside (0, 1).
PosteriorSummary getPosteriorSummary(const std::vector<double>& draws, double alpha);
