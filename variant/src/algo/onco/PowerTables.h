// Detection power by read depth: how likely a test at a fixed log10-odds
// threshold is to succeed at a site of that depth.
//
//   TumorPowerTable t;
//   t.init(1024, 0.001, 0.02, 6.3, 0.3, 1.0);
//   double p = t.power(depth);   // any depth: past the table it is computed
//
// Tables are filled once (by an algorithm's constructor) and only read
// afterwards, so any number of threads may look them up.  A lookup past the
// table gives exactly what a longer table would hold.
#pragma once

#include <cstdint>
#include <vector>

// Power to call a reference site reference in the normal, against the
// alternative that the normal is heterozygous.
double normalPowerAtDepth(uint64_t depth, double errorRate, double lodThreshold);

class NormalPowerTable {
 public:
  void init(int32_t size, double errorRate, double lodThreshold);
  double power(int32_t depth) const;

  std::vector<double> powers;
  double errorRate = 0;
  double lodThreshold = 0;
};

// Power to detect an allele present at a fixed fraction against the
// hypothesis that its reads come from contamination (up to a cap) or errors.
class TumorPowerTable {
 public:
  // errorTerm: any value but 0 lets errors add to the alternate reads.
  void init(int32_t size, double errorRate, double contaminationCap, double lodThreshold, double alleleFraction,
            double errorTerm);
  double power(int32_t depth) const;

  double errorRate = 0;
  double contaminationCap = 0;
  double lodThreshold = 0;
  double alleleFraction = 0;
  bool errorTerm = false;
  std::vector<double> powers;

 private:
  double compute(int32_t depth) const;
};

// The same test for a fraction given at lookup time (strand artifacts).
// Only the crossing count and its weight are kept per depth, since they do
// not depend on the fraction.
class StrandPowerTable {
 public:
  void init(int32_t size, double errorRate, double fractionCap, double lodThreshold, double errorTermWeight);
  // Fractions of exactly 0 or 1 give the binomial limits.
  double power(int32_t depth, double alleleFraction) const;

  double errorRate = 0;
  double fractionCap = 0;
  double lodThreshold = 0;
  double errorTermWeight = 0;
  std::vector<int32_t> minAltCount;  // -1 where no count reaches the threshold
  std::vector<double> crossingWeight;
};

// Where the capped log10 odds of k alternate reads among n first reach the
// threshold: the count m (-1 for none) and the share w of count m - 1's
// probability credited by interpolating between the two odds.
struct PowerCrossing {
  int32_t count = -1;
  double weight = 0;
};
PowerCrossing cappedLodCrossing(int32_t depth, double errorRate, double cap, double lodThreshold);
