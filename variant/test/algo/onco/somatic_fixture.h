// The somatic fixture (data/somatic, made by scripts/fixtures/somatic.sh):
// a tumour and a normal BAM over the common reference, with the planted
// somatic and germline sites listed in truth.tsv.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "testutil.h"

namespace somatic {

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kRef = testutil::fixture::kRef;
const std::string kSomatic = testutil::fixture::kData + "/somatic";
const std::string kTumor = kSomatic + "/tumor.bam";
const std::string kNormal = kSomatic + "/normal.bam";

struct Site {
  int pos;
  std::string ref, alt, kind;
  double tumorFraction;
};

inline std::vector<Site> truth() {
  std::vector<Site> out;
  for (const std::string& l : testutil::lines(testutil::readFile(kSomatic + "/truth.tsv"))) {
    if (l.empty() || l[0] == '#') continue;
    const auto f = testutil::fields(l);
    out.push_back({std::stoi(f[1]), f[2], f[3], f[6], std::stod(f[4])});
  }
  return out;
}

// Reads near the fixture's mapping-quality-0 site all have mapping quality
// 0: nothing there can be called.
inline bool inMapq0Zone(const std::vector<Site>& sites, int pos) {
  for (const Site& s : sites)
    if (s.kind == "mapq0" && std::abs(s.pos - pos) < 400) return true;
  return false;
}

}  // namespace somatic
