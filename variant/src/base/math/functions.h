// Special functions and the rank-sum statistic.
//
// The digamma function DPSI with its Chebyshev-series helpers DCSEVL and
// DINITS (the classic routines: a series on [1, 2) with recurrences below 10,
// an asymptotic series above), the inverse (complementary) error function from
// four Chebyshev expansions, and the Mann-Whitney z-score of two samples given
// as counts per value.  All functions may be called from any thread.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

// psi(x), the logarithmic derivative of the gamma function.  Throws
// InvalidArgument for x = 0 and for negative integers (poles).  Near a
// negative pole the result loses precision: a warning report is printed on
// standard error and DPSIErrorCode() becomes -3.
double DPSI(double x);

// Error estimate and status of the most recent DPSI call in the process
// (0, or -3 after a precision warning).
double DPSIError();
int64_t DPSIErrorCode();

// Value at x of the Chebyshev series cs[0..n) with the first coefficient
// halved.  A term count below 1 or above 1000 is reported on standard error.
double DCSEVL(const double* cs, long n, double x);

// Number of leading terms of cs[0..nos) needed for accuracy eta.
void DINITS(const double* cs, long nos, double eta, long* count);

// y with erfc(y) = x, for 0 < x < 2 (+inf at 0, -inf at 2).
double erfcInv(double x);
// y with erf(y) = x, for -1 < x < 1.
double erfInv(double x);

// Per distinct value, in ascending order of value: how many observations of
// sample 1 and of sample 2 have it.
using RankSumCounts = std::vector<std::pair<int, int>>;

// z-score of the Mann-Whitney comparison of sample 1 (m observations) with
// sample 2 (n observations), using mid-ranks for ties.  Exact (mid-p lower
// tail turned into a normal quantile) when both samples hold at most 9
// observations; otherwise the normal approximation with tie correction and a
// continuity correction of one half in U, taken against the sign of
// *direction when given, else against the sign of U - m n / 2.  NaN when
// either sample is empty; 0 when every value is equal.
// Throws InvalidArgument when the counts do not add up to m and n.
double mannWhitneyZ(const int* direction, int m, int n, const RankSumCounts& counts);
