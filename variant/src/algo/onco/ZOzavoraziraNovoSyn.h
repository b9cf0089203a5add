// Syn mode of the Somalyx snv/indel detector and the region tail it drives:
// the per-class threshold table with its presets and options, the level,
// the screening of weak calls, the tumour/normal Fisher p-values, event
// counts and distances, the class filters and the INFO lines they need.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace novo {

// The fourteen thresholds of one (variant class, chromosome class), in the
// order of their option names.
enum SynThreshold {
  kSynMinTlodLowMq,
  kSynMinTafLowMq,
  kSynMinNlodfLowMq,
  kSynMinNlodLowMqDb,
  kSynMaxPv,
  kSynMaxPv2,
  kSynAltInNormalQss,
  kSynAltInNormalNafhcLowMq,
  kSynAltInNormalNhcLowMq,
  kSynClusterEcnt,
  kSynClusterMinEd,
  kSynHomologousEcnt,
  kSynMultiEventsAltInNormalEcnt,
  kSynMultiEventsAltInNormalNhcLowMq,
  kSynThresholdCount
};
using SynThresholdSet = std::array<double, kSynThresholdCount>;
extern const char* const kSynThresholdNames[kSynThresholdCount];

// One table per detector, so a second Somalyx on the same command line
// cannot change the thresholds of the first.
class SynThresholds {
 public:
  enum Class { kSnvX, kSnv, kIndelX, kIndel };
  SynThresholds();
  // The 56 option names: "snv:", "snv:chrx:", "indel:", "indel:chrx:", each
  // followed by the fourteen threshold names.
  static std::vector<std::string> optionNames();
  // Each present option replaces its one entry; a value that is not a
  // number >= 0 is refused naming the option.
  void applyOptions(const std::map<std::string, std::string>& given, const std::string& algo);
  const SynThresholdSet& set(Class c) const { return sets_[c]; }
  // The set of a record on `contig` with the given REF and ALT lengths.
  const SynThresholdSet& forRecord(const std::string& contig, size_t refLength, size_t altLength) const;

 private:
  std::array<SynThresholdSet, 4> sets_;
};

// The level: 4 with the syn_mode option, else 0; the environment text of
// syndbgmode (when set) replaces it, refused outside [0, 4].
int32_t synLevel(bool synModeOption, const char* environmentText, const std::string& algo);

// What the tail of a region needs of one call.
struct NovoCall {
  double tlod = 0, tlodLowMq = 0, nlodf = 0, nlodfLowMq = 0;
  double tumorAf = 0, tumorAfLowMq = 0, normalAf = 0, normalAfLowMq = 0;
  int32_t tumorAfDepth = 0, normalAfDepth = 0, tumorAfDepthLowMq = 0, normalAfDepthLowMq = 0;
  int32_t tumorHcAltReads = 0, normalHcAltReads = 0, tumorHcAltLowMq = 0, normalHcAltLowMq = 0;
  int32_t normalAltQualSum = 0;
  bool germlineRisk = false;
  int32_t eventCount = 0, minEventDistance = 0;
  double pv = 0, pv2 = 0, pvLowMq = 0, pv2LowMq = 0;
};

// Too little tumour evidence (or too much normal evidence) to keep in the
// syn screening; never weak in given mode.
bool synWeak(const NovoCall& c, bool hasNormal, bool givenMode);
// pv and pv2; with `lowMq` also pvLowMq and pv2LowMq.
void tumorNormalPValues(NovoCall& c, bool lowMq);
// Text of a p-value: four decimals at levels 0-1, two at the screening levels.
std::string formatPValue(double p, int32_t synLevel);

// ECNT of each record and its MIN_ED/MAX_ED (absent for a lone record),
// from the record starts in order.
struct EventDistances {
  int32_t count = 0;
  std::vector<int64_t> minEd;   // one per record, empty for a lone record
  std::optional<int64_t> maxEd;  // none for a lone record
};
EventDistances eventDistances(const std::vector<int64_t>& starts);

// The first class filter that holds at level 4, or null.
const char* synClassFilter(const SynThresholdSet& s, const NovoCall& c, bool hasNormal);

// INFO lines of the detector's low-mapping-quality values: every value
// written at a level is declared at that level.
struct InfoLine {
  const char* id;
  const char* description;
};
std::vector<InfoLine> lowMqInfoLines(int32_t synLevel);

}  // namespace novo
