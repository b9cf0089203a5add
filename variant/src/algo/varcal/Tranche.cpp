/*
 * Builds truth-sensitivity tranches from scored calls, writes them as a comma-separated table
 * through TextOutput, and parses such a table back. computeTranches orders calls by ascending lod
 * and derives, for each position, the share of truth sites a cut there would lose. Each target
 * then takes the first position whose loss reaches 1 - target/100, and that call's lod becomes the
 * cut. The writer chains filter names in ascending target order; the reader returns descending
 * targets.
 */
#include "algo/varcal/Tranche.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/varcal/TextOutput.h"
#include "base/error.h"

const char* variantTypeName(int32_t code) {
  static const char* const kNames[] = {"NON_VARIANT", "SNP", "INDEL", "BOTH", "MNP"};
  return code >= 0 && code <= 4 ? kNames[code] : "";
}

namespace {

// The first index of the sorted list at which a cut loses at least `lost`
// of the truth sites, the running shares being `value`; -1 when none.
int64_t firstReaching(const std::vector<double>& value, double lost) {
  // value never decreases along the list, so the first index reached is the lowest cut that loses
  // enough.
  for (size_t i = 0; i < value.size(); ++i)
    if (value[i] >= lost) return int64_t(i);
  return -1;
}

}  // namespace

std::vector<Tranche> computeTranches(const std::vector<const VariantDatum*>& scored, std::vector<double> targets,
                                     int32_t model) {
  std::vector<const VariantDatum*> sorted = scored;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const VariantDatum* a, const VariantDatum* b) { return a->lod < b->lod; });
  int32_t truthCount = 0;
  for (const VariantDatum* d : sorted) truthCount += d->truth;
  // value[i]: the share of truth sites a cut at entry i loses.
  std::vector<double> value(sorted.size());
  int32_t n = 0;
  // Walking from the highest lod down, n counts truth sites at index i or later, so value[i] is
  // the share below i. With truth flags 1,0,1,1 in ascending lod, value is 0, 1/3, 1/3, 2/3.
  for (size_t i = sorted.size(); i-- > 0;) {
    n += sorted[i]->truth;
    // With no truth sites every value is 0/0 = NaN, no comparison in firstReaching succeeds, and
    // no tranche is produced.
    value[i] = 1 - double(n) / double(truthCount);
  }
  std::sort(targets.begin(), targets.end());
  std::vector<Tranche> tranches;
  for (double target : targets) {
    // Target 90 asks for a loss of at least 0.1: with the values 0, 1/3, 1/3, 2/3 above, entry 1
    // is chosen. Target 100 asks for 0 and takes entry 0.
    const int64_t i = firstReaching(value, 1 - target / 100);
    if (i < 0) continue;
    Tranche t;
    t.targetTruthSensitivity = target;
    t.minVQSLod = sorted[size_t(i)]->lod;
    t.model = model;
    int64_t knownTi = 0, knownTv = 0, novelTi = 0, novelTv = 0;
    // Every call counts toward accessibleTruthSites. Calls whose lod equals the cut pass it,
    // including ties sorted before index i.
    for (const VariantDatum* d : sorted) {
      t.accessibleTruthSites += d->truth;
      if (d->lod < t.minVQSLod) continue;
      t.callsAtTruthSites += d->truth;
      if (d->known) {
        ++t.numKnown;
        if (d->snp) (d->ti ? knownTi : knownTv)++;
      } else {
        ++t.numNovel;
        if (d->snp) (d->ti ? novelTi : novelTv)++;
      }
    }
    // A ratio with no transversions is reported as 0.
    t.knownTiTv = knownTv ? double(knownTi) / double(knownTv) : 0;
    t.novelTiTv = novelTv ? double(novelTi) / double(novelTv) : 0;
    tranches.push_back(t);
  }
  return tranches;
}

void writeTranchesFile(const std::vector<Tranche>& tranches, const std::string& path, const char* name) {
  // Ascending target order lets each filter name start at the previous tranche's target.
  std::vector<Tranche> sorted = tranches;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Tranche& a, const Tranche& b) {
    return a.targetTruthSensitivity < b.targetTruthSensitivity;
  });
  TextOutput out(path);
  FILE* f = out.file();
  std::fprintf(f, "# Variant quality score tranches file\n# Version number %d\n", 5);
  std::fprintf(f,
               "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
               "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n");
  double previous = 0;
  for (const Tranche& t : sorted) {
    // Masking keeps the code within 0..3, one of the first four names.
    const char* model = variantTypeName(t.model & 3);
    const double sensitivity =
        t.accessibleTruthSites > 0 ? double(t.callsAtTruthSites) / double(t.accessibleTruthSites) : 0;
    // Targets 90 and 99 of model SNP give the filter names VQSRTrancheSNP0.00to90.00 and
    // VQSRTrancheSNP90.00to99.00.
    std::fprintf(f, "%.2f,%d,%d,%.4f,%.4f,%.4f,VQSRTranche%s%.2fto%.2f,%s,%d,%d,%.4f\n", t.targetTruthSensitivity,
                 t.numKnown, t.numNovel, t.knownTiTv, t.novelTiTv, t.minVQSLod, model, previous,
                 t.targetTruthSensitivity, model, t.accessibleTruthSites, t.callsAtTruthSites, sensitivity);
    previous = t.targetTruthSensitivity;
  }
  out.close(name);
}

std::vector<Tranche> readTranchesFile(const std::string& path) {
  errno = 0;
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) throw InvalidArgument("cannot open file " + path + ", " + std::strerror(errno ? errno : EIO));
  std::vector<Tranche> tranches;
  char* line = nullptr;
  size_t capacity = 0;
  try {
    for (ssize_t n; (n = getline(&line, &capacity, f)) >= 0;) {
      // Comment lines and the column header are skipped.
      if (n == 0 || line[0] == '#' || std::strncmp(line, "targetTruthSensitivity", 22) == 0) continue;
      Tranche t;
      char filterName[256], model[64];
      double sensitivity;
      // All eleven fields must parse. The filter and model fields end at a comma and are bounded
      // to fit their buffers.
      if (std::sscanf(line, "%lf,%d,%d,%lf,%lf,%lf,%255[^,],%63[^,],%d,%d,%lf", &t.targetTruthSensitivity,
                      &t.numKnown, &t.numNovel, &t.knownTiTv, &t.novelTiTv, &t.minVQSLod, filterName, model,
                      &t.accessibleTruthSites, &t.callsAtTruthSites, &sensitivity) != 11)
        throw InvalidArgument("Unsupported tranche file " + path);
      t.model = 0;
      // Names match case-insensitively. An unmatched name leaves 0, which is rejected below.
      for (int32_t code = 1; code <= 3; ++code)
        if (strcasecmp(model, variantTypeName(code)) == 0) t.model = code;
      if (t.model == 0)
        throw InvalidArgument(ERROR_MESSAGE("Unsupported model=%s in tranche file %s", model, path.c_str()));
      // The negated test also rejects a NaN target.
      if (!(t.targetTruthSensitivity >= 0 && t.targetTruthSensitivity <= 100))
        throw InvalidArgument(
            ERROR_MESSAGE("Invalid targetTruthSensitivity %f: should be in range [0.0, 100.0] in tranch file %s",
                          t.targetTruthSensitivity, path.c_str()));
      t.filterName = filterName;
      tranches.push_back(t);
    }
    if (std::ferror(f)) throw RuntimeError(ERROR_MESSAGE("Failed to read file %s: %s\n", path.c_str(), std::strerror(errno)));
  } catch (...) {
    std::free(line);
    std::fclose(f);
    throw;
  }
  std::free(line);
  std::fclose(f);
  // A stable ascending sort followed by a reversal gives descending targets. Equal targets end up
  // in reverse file order.
  std::stable_sort(tranches.begin(), tranches.end(), [](const Tranche& a, const Tranche& b) {
    return a.targetTruthSensitivity < b.targetTruthSensitivity;
  });
  std::reverse(tranches.begin(), tranches.end());
  return tranches;
}
