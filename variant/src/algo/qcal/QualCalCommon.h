// What counting, table files and lookup of base-quality recalibration share:
// the argument record, the count cell with its Bayesian quality estimate,
// the platform table and the two covariates (machine cycle and sequence
// context) that both sides compute with the same functions.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

// Event types, in table order.
enum QualCalEvent : int32_t { kEventMismatch = 0, kEventInsertion = 1, kEventDeletion = 2 };
inline constexpr int32_t kEventCount = 3;
inline constexpr const char kEventLetters[] = "MID";

// Quality values 0..93 index every quality dimension.
inline constexpr int32_t kQualityCount = 94;
// Insertion and deletion qualities are keyed by their BI/BD character.
inline constexpr int32_t kIndelQualityOffset = 33;
// Quality index of a base whose read has no BI/BD tag (45 + 33).
inline constexpr int32_t kDefaultIndelQualityIndex = 78;
// Errors are held in fixed point with 24 fractional bits, so sums add
// exactly in any order.
inline constexpr double kErrorScale = 16777216.0;
inline constexpr double kLowestDouble = -1.7976931348623157e308;

struct QualCalArgs {
  int32_t maximum_quality = 93;
  std::string binary_tag_name;
  std::vector<std::string> covariate;
  std::string default_platform;
  int8_t deletions_default_quality = 45;
  std::string force_platform;
  int32_t indels_context_size = 3;
  int8_t insertions_default_quality = 45;
  int8_t low_quality_tail = 2;
  int32_t maximum_cycle_value = 500;
  int32_t mismatches_context_size = 2;
  int8_t mismatches_default_quality = -1;
  bool no_standard_covs = false;
  int32_t quantizing_levels = 16;
  double quality_prior = -1.0;
  bool run_without_dbsnp = false;
  int32_t minimum_quality = 6;
  int32_t quantization_from_table = 0;
  uint8_t tail_threshold = 2;

  void writeBinary(std::ostream& out) const;
  // False when the stream ended, failed or holds a length beyond any sane
  // table (the caller reports it).
  bool readBinary(std::istream& in);
  // One "Arguments" row ("name\tvalue"); false fails the load.
  bool parseArgumentRow(const char* line);
};

// One count cell.
struct QCalDataUnit {
  double reported = 0.0;
  double empirical = -1.0;
  int64_t observations = 0;
  uint64_t errors = 0;  // errors x 2^24

  // The most probable quality 0..60 given the counts, with a prior centred
  // on `reportedQuality`; capped at maximumQuality and cached in `empirical`.
  double empiricalQuality(int32_t maximumQuality, double reportedQuality);
  double errorCount() const { return double(errors) / kErrorScale; }
};

// The range of quality keys seen for one event of one read group; {255, 0}
// is empty.
struct DimensionIndex {
  uint8_t lowest = 255;
  uint8_t highest = 0;
};

extern const int8_t kBaseIndex[256];      // ACGT (any case) 0..3, '*' 0, else 4
extern const uint8_t kComplementBase[256];
extern double kQualityPrior[41];
extern double kLog10ErrorProbability[61];
extern double kLog10OneMinusErrorProbability[61];

// Platform index of a PL text (upper-cased substring match against the
// platform table), -1 when none matches.
int32_t platformIndexOf(const std::string& platformText);

// The four discrete cycle rows (forward/reverse x first/second of pair) of
// maximumCycle entries each, as cycle slots for the bounds [lo, hi].
std::vector<int32_t> buildDiscreteCycleTable(int32_t maximumCycle, int32_t lowestCycle, int32_t highestCycle);

// Cycle slots of every base.  `mismatchSlots` is set to point at the slots
// of the mismatch dimension (into `discreteRows` or `work`); `indelSlots`
// receives the insertion/deletion slots (L entries).  Throws InvalidArgument
// for a read longer than maximumCycle or an unsupported platform.
void computeCycleKeys(const char* bases, int32_t length, int32_t platform, bool pairedSecond, bool reverse,
                      int32_t lowestCycle, int32_t highestCycle, int32_t outsideSlot, int32_t maximumCycle,
                      const int32_t* discreteRows, const int32_t** mismatchSlots, int32_t* work,
                      int32_t* indelSlots);

// Context slots of every base: 4^k for bases outside [first, last] (the part
// between the low-quality tails), for bases without k usable bases in their
// window, else the window's code with the current base most significant.
void computeContextKeys(const char* bases, int32_t length, int32_t k, int32_t first, int32_t last, bool reverse,
                        int32_t* out);
