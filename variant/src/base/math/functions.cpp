#include "base/math/functions.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>

#include "base/error.h"

namespace {

// ---- Coefficient tables -------------------------------------------------
//
// Chebyshev coefficients c_k of f(t) = sum c_k T_k(t) on [-1, 1], computed at
// 60 significant digits from the defining functions and rounded to double;
// they agree with the published series (the digamma series of the classic
// special-function library and Strecok's expansions of the inverse error
// function, Math. Comp. 22 (1968)).  The inverse error function series store
// the first coefficient at full weight.

// psi(1 + y) for 0 <= y < 1, in T_k(2y - 1) (first coefficient halved by DCSEVL).
constexpr double PSICS[42] = {
    -0.03805708083521792, 0.49141539302938714, -0.05681574782124473,
    0.008357821225914313, -0.0013332328579943426, 0.00022031328706930824,
    -3.704023817845688e-05, 6.28379365485499e-06, -1.071263908506185e-06,
    1.8312839465484164e-07, -3.135350936180851e-08, 5.372808776200777e-09,
    -9.211681415978428e-10, 1.5798126521481822e-10, -2.7098646132380443e-11,
    4.6487228599096836e-12, -7.975272563830369e-13, 1.3682723857476993e-13,
    -2.3475156060658973e-14, 4.027630715560354e-15, -6.910251853117904e-16,
    1.185604713886335e-16, -2.034168961626156e-17, 3.4900749686463045e-18,
    -5.988014693497671e-19, 1.0273801628080589e-19, -1.7627049424561072e-20,
    3.024322801815692e-21, -5.188916830209231e-22, 8.902773034584572e-23,
    -1.5274742899426727e-23, 2.6207314798962083e-24, -4.49646427382207e-25,
    7.714712959634509e-26, -1.32363547618877e-26, 2.270999436240822e-27,
    -3.8964190215374775e-28, 6.685198138885645e-29, -1.1469986654912999e-29,
    1.9679385886589647e-30, -3.376448818935499e-31, 5.793070319256274e-32,
};

// psi(y) - ln(y) + 0.5 / y for y >= 10, in T_k(2 (10 / y)^2 - 1).
constexpr double APSICS[16] = {
    -0.0008327107910692908, -0.00041625184219273934, 1.0343156097874129e-07,
    -1.2146818413590415e-10, 3.1136943199835616e-13, -1.3646133719317704e-15,
    9.020517513154165e-18, -8.315429974215915e-20, 1.0122425707390725e-21,
    -1.562702494356225e-23, 2.9654271680890388e-25, -6.746868867657015e-27,
    1.8034531169718486e-28, -5.569016182448518e-30, 1.9586792261075126e-31,
    -7.751958921498e-33,
};

// erfinv(a) / a for |a| <= 0.8, in T_k(3.125 a^2 - 1).
constexpr double kErfInvCentral[39] = {
    0.9928853766189408, 0.12046751614310448, 0.016078199342099943,
    0.0026867044371623157, 0.0004996347302357263, 9.889821859912044e-05,
    2.0391812763994434e-05, 4.327271617735422e-06, 9.380814128593406e-07,
    2.0673472086834273e-07, 4.615969910543001e-08, 1.0416679702714622e-08,
    2.371500999592122e-09, 5.43928406847139e-10, 1.255489864097987e-10,
    2.913818036632015e-11, 6.794942180879718e-12, 1.5912343331469283e-12,
    3.7402505852454034e-13, 8.820877624208701e-14, 2.086508977245107e-14,
    4.948804103865823e-15, 1.1766394739746984e-15, 2.8038557245651504e-16,
    6.695066384181518e-17, 1.6016549539167284e-17, 3.838258273050621e-18,
    9.21285149246025e-19, 2.2146148490767167e-19, 5.3309118790756996e-20,
    1.2848825299098699e-20, 3.1006118769508786e-21, 7.490664681745591e-22,
    1.8115579267342976e-22, 4.385464985068403e-23, 1.0626387023165314e-23,
    2.577147544103372e-24, 6.255407384450542e-25, 1.5195508643948852e-25,
};

// erfinv / w with w = sqrt(-ln((2 - c) c)) for tails c in [0.0025, 0.2),
// in T_k(-1.5488130423732616 w + 2.565490123147816).
constexpr double kErfInvTail[27] = {
    0.9121588034175537, -0.016266281867663695, 0.0004335564729494455,
    0.00021443857007445922, 2.625751075764812e-06, -3.0210910501037976e-06,
    -1.2406061836757172e-08, 6.240660929999175e-08, -5.401247900957863e-10,
    -1.423207897531591e-09, 3.438402819553024e-11, 3.358487039001506e-11,
    -1.4584288516514106e-12, -8.10217425882949e-13, 5.253240858800602e-14,
    1.971154086076689e-14, -1.749433382085999e-15, -4.800596619609384e-16,
    5.573030005037898e-17, 1.1632606468006643e-17, -1.7262497125779907e-18,
    -2.7849697066635845e-19, 5.244927740325795e-20, 6.527336534074993e-21,
    -1.570655398446113e-21, -1.4772163422369694e-22, 4.6481048533806846e-23,
};

// The same for tails c in [5e-16, 0.0025), in
// T_k(-0.5594576313298323 w + 2.2879157162633574).
constexpr double kErfInvSmallTail[38] = {
    0.9566797090204925, -0.023107004309064906, -0.0043742360975084086,
    -0.0005765034226511856, -1.0961022307092346e-05, 2.5108547024644305e-05,
    1.0562336067947759e-05, 2.754412330030641e-06, 4.3248449832833806e-07,
    -2.0530336655208857e-08, -4.3891536665431755e-08, -1.76840095080882e-08,
    -3.991289028046343e-09, -1.869324124559196e-10, 2.7292273967460915e-10,
    1.328172131565504e-10, 3.183424844822914e-11, 1.6700607751930078e-12,
    -2.0364649611530725e-12, -9.648468127959683e-13, -2.1956727781227543e-13,
    -9.568981300993879e-15, 1.370325722356455e-14, 6.253850542097271e-15,
    1.4584615270645892e-15, 1.0781239974315073e-16, -7.092299794268178e-17,
    -3.91411770574826e-17, -1.116592042109243e-17, -1.577036143502583e-18,
    2.853153299568488e-19, 2.716666798011014e-19, 9.57774830209823e-20,
    1.7683942192748847e-20, -9.821328118244889e-22, -2.0459941738506344e-21,
    -8.016203981159884e-22, -1.6312104445498034e-22,
};

// The same for tails c below 5e-16, in
// T_k(-9.199992358830151 / sqrt(w) + 2.7949908201245997).
constexpr double kErfInvTinyTail[26] = {
    0.9885750640661893, 0.010857705184599479, -0.0017511651027627953,
    2.1196993206563317e-05, 1.566487140424351e-05, -5.190416869103123e-07,
    -3.713578974267178e-08, 1.2174308662357452e-09, -1.7681155266134248e-10,
    -1.1937218255614454e-11, 3.802505358315081e-13, -6.60188322347682e-14,
    -8.79170551542777e-15, -3.5068693154460237e-16, -6.972214830913978e-17,
    -1.0956792785959172e-17, -1.1536377704878642e-18, -1.3262233450588095e-19,
    -2.6392726012013855e-20, 5.350611193650911e-22, -2.259977816995902e-21,
    9.561070538924826e-22, -5.241074041701038e-22, 2.4970930444907846e-22,
    -1.1501507329743425e-22, 4.905318264797986e-23,
};

// ---- Error reports ------------------------------------------------------
//
// The reports keep the classic layout: a framed header naming the routine
// and the error number, the message, then value lines.  Only warnings and
// level-0 complaints are printed; the fatal cases throw instead.

const std::string kDollarLine(72, '$');
std::mutex reportMutex;

class Report {
 public:
  Report(const char* routine, long number, long level, const char* message) : level_(level) {
    char header[160];
    snprintf(header, sizeof header, " \n%s\n SUBPROGRAM %s REPORTS ERROR NO. %4ld\n", kDollarLine.c_str(), routine,
             number);
    text_ = header;
    text_ += message;
    text_ += " \n";
  }
  Report& line(const char* text) {
    text_ += text;
    text_ += " \n";
    return *this;
  }
  Report& value(const char* name, long v) {
    char buf[96];
    snprintf(buf, sizeof buf, "\t%s = %5ld\n", name, v);
    text_ += buf;
    return *this;
  }
  Report& value(const char* name, double v) {
    char buf[96];
    snprintf(buf, sizeof buf, "%s\t = %g \n", name, v);
    text_ += buf;
    return *this;
  }
  // Closes the frame and writes the whole report in one piece, so reports
  // from several threads never interleave.
  void print() {
    std::lock_guard<std::mutex> lock(reportMutex);
    if (level_ < -1) return;
    text_ += kDollarLine;
    text_ += "\n \n";
    fwrite(text_.data(), 1, text_.size(), stderr);
    fflush(stderr);
  }

 private:
  long level_;
  std::string text_;
};

// ---- Digamma state ------------------------------------------------------

constexpr double kEps = 2.220446049250313e-16;          // 2^-52, the least error estimate
constexpr double kErrFactor = kEps;
constexpr double kTol = 1.4901161193847656e-08;         // 2^-26: warn when the estimate exceeds it
constexpr double kXBig = 94906265.62425154;             // 2^26.5: the asymptotic correction vanishes
constexpr double kPi = 3.141592653589793;
constexpr int64_t kLevelOffset = 0;

std::atomic<double> lastError{kEps};
std::atomic<int64_t> lastErrorCode{0};

struct DigammaTerms {
  long nPsi = 0;
  long nApsi = 0;
};

const DigammaTerms& digammaTerms() {
  static const DigammaTerms terms = [] {
    // One tenth of the double rounding unit: 0.1 * 2^-53.
    constexpr double eta = 1.1102230246251566e-17;
    DigammaTerms t;
    DINITS(PSICS, 42, eta, &t.nPsi);
    DINITS(APSICS, 16, eta, &t.nApsi);
    return t;
  }();
  return terms;
}

// Precision check for negative x, where psi is the difference of two large
// terms near a pole (b is pi / tan(pi x)).
double withErrorEstimate(double x, double psi, double b) {
  const double e = std::fabs(kErrFactor * x * b * b / psi);
  const double err = e > kEps ? e : kEps;
  lastError.store(err, std::memory_order_relaxed);
  if (err > kTol) {
    lastErrorCode.store(-3, std::memory_order_relaxed);
    Report("DPSI", -3, kLevelOffset + 1, "Desired precision not achieved because X is too near a negative integer")
        .line("or a zero of PSI(x)")
        .value("TOL", kTol)
        .value("ERR", err)
        .value("X", x)
        .print();
  }
  return psi;
}

double exactResult(double psi) {
  lastError.store(kEps, std::memory_order_relaxed);
  return psi;
}

[[noreturn]] void throwNegativeInteger(double x) {
  lastErrorCode.store(2, std::memory_order_relaxed);
  throw InvalidArgument(ERROR_MESSAGE("DPSI: X is a negative integer (X = %g)", x));
}

// ---- Inverse error function --------------------------------------------

struct ErfInvSeries {
  const double* c;
  int count;
};

// Each series is cut after its first coefficient below 2^-54: the rest
// cannot change a double result.
constexpr int cutCount(const double* c, int n) {
  for (int i = 0; i < n; ++i) {
    if ((c[i] < 0 ? -c[i] : c[i]) < 5.551115123125783e-17) return i + 1;
  }
  return n;
}

constexpr ErfInvSeries kCentral{kErfInvCentral, cutCount(kErfInvCentral, 39)};
constexpr ErfInvSeries kTail{kErfInvTail, cutCount(kErfInvTail, 27)};
constexpr ErfInvSeries kSmallTail{kErfInvSmallTail, cutCount(kErfInvSmallTail, 38)};
constexpr ErfInvSeries kTinyTail{kErfInvTinyTail, cutCount(kErfInvTinyTail, 26)};
static_assert(kCentral.count == 26 && kTail.count == 20 && kSmallTail.count == 28 && kTinyTail.count == 16);

double evaluate(const ErfInvSeries& s, double t) {
  double a1 = 0;
  double a2 = 0;
  for (int i = s.count - 1; i >= 1; --i) {
    const double r = 2 * t * a1 - a2 + s.c[i];
    a2 = a1;
    a1 = r;
  }
  return t * a1 - a2 + s.c[0];
}

// |erfinv(a)| for a = |1 - x| <= 0.8.
double centralMagnitude(double a) { return std::fabs(evaluate(kCentral, 3.125 * a * a - 1) * a); }

// ---- Rank sums ----------------------------------------------------------

constexpr int kExactLimit = 9;

// Exact mid-p lower tail of the doubled U statistic, from the distribution
// of doubled mid-rank sums over every choice of m positions out of N.
double exactZ(int m, const RankSumCounts& counts, int64_t u2) {
  constexpr int kMaxN = 2 * kExactLimit;
  constexpr int kMaxSum = kExactLimit * 2 * kMaxN;  // m ranks, each at most 2N
  // ways[j][s]: number of ways to choose j positions whose doubled ranks sum to s.
  std::array<std::array<uint64_t, kMaxSum + 1>, kExactLimit + 1> ways{};
  ways[0][0] = 1;
  int64_t before = 0;
  int placed = 0;
  for (const auto& [c1, c2] : counts) {
    const int64_t t = int64_t{c1} + c2;
    const int rank2 = static_cast<int>(2 * before + t + 1);
    for (int64_t k = 0; k < t; ++k) {
      ++placed;
      // Ranks never decrease, so j positions placed so far sum to at most j * rank2.
      for (int j = std::min(placed, m); j >= 1; --j) {
        for (int s = std::min(j * rank2, kMaxSum); s >= rank2; --s) ways[j][s] += ways[j - 1][s - rank2];
      }
    }
    before += t;
  }
  const int64_t shift = int64_t{m} * (m + 1);
  uint64_t below = 0;
  uint64_t equal = 0;
  uint64_t total = 0;
  for (int s = 0; s <= kMaxSum; ++s) {
    const uint64_t w = ways[m][s];
    if (w == 0) continue;
    total += w;
    const int64_t stat = s - shift;
    if (stat < u2) {
      below += w;
    } else if (stat == u2) {
      equal += w;
    }
  }
  const double p = (2.0 * static_cast<double>(below) + static_cast<double>(equal)) / static_cast<double>(total);
  return -std::sqrt(2.0) * erfcInv(p);
}

}  // namespace

// ---- Chebyshev series ---------------------------------------------------

double DCSEVL(const double* cs, long n, double x) {
  if (n < 1) {
    Report("DCSEVL", 1, 0, "NUMBER OF TERMS .LE. 0").value("ARG", n).print();
    return 0;
  }
  if (n > 1000) Report("DCSEVL", 2, 0, "NUMBER OF TERMS .GT. 1000").value("ARG", n).print();
  double b0 = 0;
  double b1 = 0;
  double b2 = 0;
  const double twox = 2 * x;
  for (long i = n; i >= 1; --i) {
    b2 = b1;
    b1 = b0;
    b0 = twox * b1 - b2 + cs[i - 1];
  }
  return 0.5 * (b0 - b2);
}

void DINITS(const double* cs, long nos, double eta, long* count) {
  if (nos < 1) {
    Report("DINITS", 1, 0, "Number of coefficients < 1").value("NOS", nos).print();
    Report("DINITS", 2, 0, "Requested accuracy ETA is too small.").value("ETA", eta).print();
    *count = nos;
    return;
  }
  long i = 1;
  double sum = 0;
  // The first coefficient never enters the sum: one term is the least answer.
  for (long j = nos; j >= 2; --j) {
    sum += std::fabs(cs[j - 1]);
    if (sum > eta) {
      i = j;
      break;
    }
  }
  if (i == nos) Report("DINITS", 2, 0, "Requested accuracy ETA is too small.").value("ETA", eta).print();
  *count = i;
}

// ---- Digamma ------------------------------------------------------------

double DPSI(double x) {
  const DigammaTerms& terms = digammaTerms();
  lastErrorCode.store(0, std::memory_order_relaxed);
  if (std::isnan(x)) return exactResult(x);
  double y = std::fabs(x);

  if (y <= 10) {
    if (x == 0) {
      lastErrorCode.store(1, std::memory_order_relaxed);
      throw InvalidArgument(ERROR_MESSAGE("DPSI: X is 0.0"));
    }
    auto n = static_cast<int64_t>(x);
    if (x < 0) {
      if (x == static_cast<double>(n)) throwNegativeInteger(x);
      n -= 1;  // floor
    }
    y = x - static_cast<double>(n);
    double psi = DCSEVL(PSICS, terms.nPsi, 2 * y - 1);  // psi(1 + y)
    if (n == 1) return exactResult(psi);
    if (n >= 2) {
      for (int64_t i = 1; i <= n - 1; ++i) psi += 1 / (y + static_cast<double>(i));
    } else {
      for (int64_t i = 0; i <= -n; ++i) psi -= 1 / (x + static_cast<double>(i));
    }
    if (x < -0.5) return withErrorEstimate(x, psi, kPi / std::tan(kPi * x));
    return exactResult(psi);
  }

  if (x < 0 && x == std::trunc(x)) throwNegativeInteger(x);
  const double ratio = 10 / y;
  const double a = y < kXBig ? DCSEVL(APSICS, terms.nApsi, 2 * ratio * ratio - 1) : 0;
  if (x > 0) return exactResult(-0.5 / x + std::log(x) + a);
  const double b = kPi / std::tan(kPi * x);
  return withErrorEstimate(x, -0.5 / x + std::log(y) + a - b, b);
}

double DPSIError() { return lastError.load(std::memory_order_relaxed); }

int64_t DPSIErrorCode() { return lastErrorCode.load(std::memory_order_relaxed); }

// ---- Inverse error functions -------------------------------------------

double erfcInv(double x) {
  if (x == 1) return 0;
  const double a = std::fabs(1 - x);
  double magnitude;
  if (a <= 0.8) {
    magnitude = centralMagnitude(a);
  } else {
    const double c = x < 1 ? x : 2 - x;
    const double w = std::sqrt(-std::log((2 - x) * x));
    double s;
    if (c < 5e-16) {
      s = evaluate(kTinyTail, -9.199992358830151 / std::sqrt(w) + 2.7949908201245997);
    } else if (c >= 0.0025) {
      s = evaluate(kTail, -1.5488130423732616 * w + 2.565490123147816);
    } else {
      s = evaluate(kSmallTail, -0.5594576313298323 * w + 2.2879157162633574);
    }
    magnitude = std::fabs(s * w);
  }
  return 1 - x > 0 ? magnitude : -magnitude;
}

double erfInv(double x) {
  if (x == 0) return 0;
  const double a = std::fabs(x);
  double magnitude;
  if (a <= 0.8) {
    magnitude = centralMagnitude(a);
  } else {
    const double w = std::sqrt(-std::log((1 + a) * (1 - a)));
    double s;
    if (a <= 0.9975) {
      s = evaluate(kTail, -1.5488130423732616 * w + 2.565490123147816);
    } else if (1 - a >= 5e-16) {
      s = evaluate(kSmallTail, -0.5594576313298323 * w + 2.2879157162633574);
    } else {
      // The last few doubles below 1 lie past the end of the small-tail
      // series, where it would lose three digits.
      s = evaluate(kTinyTail, -9.199992358830151 / std::sqrt(w) + 2.7949908201245997);
    }
    magnitude = std::fabs(s * w);
  }
  return x > 0 ? magnitude : -magnitude;
}

// ---- Mann-Whitney -------------------------------------------------------

double mannWhitneyZ(const int* direction, int m, int n, const RankSumCounts& counts) {
  if (m == 0 || n == 0) return std::numeric_limits<double>::quiet_NaN();
  int64_t total1 = 0;
  int64_t total2 = 0;
  for (const auto& [c1, c2] : counts) {
    if (c1 < 0 || c2 < 0) {
      throw InvalidArgument(ERROR_MESSAGE("mannWhitneyZ: negative count (%d, %d)", c1, c2));
    }
    total1 += c1;
    total2 += c2;
  }
  if (m < 0 || n < 0 || total1 != m || total2 != n) {
    throw InvalidArgument(ERROR_MESSAGE("mannWhitneyZ: counts add up to %lld and %lld, expected %d and %d",
                                        static_cast<long long>(total1), static_cast<long long>(total2), m, n));
  }

  // All products in 64 bits (128 for the tie sums): deep pileups reach
  // samples of tens of thousands, where m * n no longer fits 32 bits.
  const int64_t bigN = int64_t{m} + n;
  const int64_t mn = int64_t{m} * n;
  int64_t u2 = 0;  // twice U of sample 1, from doubled mid-ranks 2e + t + 1
  __int128 ties = 0;
  int64_t before = 0;
  for (const auto& [c1, c2] : counts) {
    const int64_t t = int64_t{c1} + c2;
    u2 += c1 * (2 * before + t + 1);
    ties += static_cast<__int128>(t) * (static_cast<__int128>(t) * t - 1);
    before += t;
  }
  u2 -= int64_t{m} * (m + 1);

  if (m <= kExactLimit && n <= kExactLimit) return exactZ(m, counts, u2);

  const __int128 all = static_cast<__int128>(bigN) * (static_cast<__int128>(bigN) * bigN - 1);
  if (ties == all) return 0;
  const int64_t d = direction != nullptr ? *direction : u2 - mn;
  const int64_t correction = d > 0 ? 1 : (d < 0 ? -1 : 0);
  const double tieFactor = 1 - static_cast<double>(ties) / static_cast<double>(all);
  const double variance = static_cast<double>(static_cast<__int128>(mn) * (bigN + 1)) * tieFactor / 3;
  return static_cast<double>(u2 - mn - correction) / std::sqrt(variance);
}
