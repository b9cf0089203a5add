/*
 * Models each reference context with twelve states: eight artifact states (alt base times F1R2 or
 * F2R1) and four states for reference, germline het, somatic het and homozygous variant. Each
 * state scores a site by a beta-binomial on alt allele fraction and a beta-binomial on
 * orientation. init() must run first: it seeds pseudo counts and log priors for the canonical
 * contexts. learn() then alternates posteriors and prior updates per context until convergence.
 * writePriorTable() expands the canonical priors to all 64 contexts by strand mirroring, and
 * readPriorTable() loads such a table for a named sample.
 */
#include "algo/onco/OrientationModel.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/error.h"
#include "base/http/HTTPClient.h"
#include "base/math/logspace.h"
#include "readdata/io/Staging.h"

using namespace orientation;

namespace {

// Score of a state that cannot hold: far below any real likelihood, yet
// finite so that normalisation never meets -inf minus -inf.
constexpr double kImpossible = -1000000.0;

}  // namespace

void BetaBinomial::init(double a, double b) {
  alpha = a;
  beta = b;
  // The natural log of the beta function, cached once for every logProbability call.
  logBeta = std::lgamma(a) + std::lgamma(b) - std::lgamma(a + b);
}

double BetaBinomial::logProbability(int32_t n, int32_t k) const {
  // Dividing the log10 binomial coefficient by log10(e) converts it to a natural log, so the whole
  // beta-binomial log probability of k in n is in natural logs.
  return log10BinomialCoefficient(n, k) / kLog10OfE + std::lgamma(k + alpha) + std::lgamma(n - k + beta) -
         std::lgamma(n + alpha + beta) - logBeta;
}

// Listed in state index order and written in that order as the prior table's columns.
const char* const OrientationModel::kStateNames[kStates] = {
    "f1r2_a", "f1r2_c", "f1r2_g", "f1r2_t", "f2r1_a",       "f2r1_c",
    "f2r1_g", "f2r1_t", "hom_ref", "germline_het", "somatic_het", "hom_var"};

void OrientationModel::buildDistributions() {
  alleleFraction.assign(kStates, BetaBinomial());
  orientation.assign(kStates, BetaBinomial());
  // All eight artifact states share one allele-fraction distribution.
  for (int s = 0; s < 8; ++s) alleleFraction[size_t(s)].init(artifactAfAlpha, artifactAfBeta);
  alleleFraction[kHomRef].init(refAfAlpha, refAfBeta);
  alleleFraction[kGermlineHet].init(germlineHetShape, germlineHetShape);
  alleleFraction[kSomaticHet].init(somaticAfAlpha, somaticAfBeta);
  // Homozygous variant mirrors the reference shape with its parameters swapped.
  alleleFraction[kHomVar].init(refAfBeta, refAfAlpha);
  for (int s = 0; s < 4; ++s) orientation[size_t(s)].init(artifactOrientationAlpha, artifactOrientationBeta);
  // F2R1 states swap the orientation parameters so that they lean the opposite way to F1R2; the
  // four non-artifact states are symmetric.
  for (int s = 4; s < 8; ++s) orientation[size_t(s)].init(artifactOrientationBeta, artifactOrientationAlpha);
  for (int s = 8; s < 12; ++s) orientation[size_t(s)].init(balancedOrientationShape, balancedOrientationShape);
}

void OrientationModel::init() {
  learning = canonicalContexts();
  for (const std::string& context : learning) {
    const int r = baseCode(context[1]);
    std::vector<double> counts(kStates, 0.1), logs(kStates, std::log(0.1));
    // An artifact cannot have the reference base as its alt. Example: for context ACA the
    // reference is C (code 1), so states 1 and 5 get no pseudo count and an impossible log prior.
    counts[size_t(r)] = counts[size_t(r + 4)] = 0;
    logs[size_t(r)] = logs[size_t(r + 4)] = kImpossible;
    pseudoCounts[context] = counts;
    priors[context] = counts;
    logPriors[context] = logs;
    refExamples[context] = altExamples[context] = numExamples[context] = 0;
  }
  buildDistributions();
}

int32_t OrientationModel::f1r2State(char base) {
  switch (base) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return kNoState;
  }
}

int32_t OrientationModel::f2r1State(char base) {
  const int32_t s = f1r2State(base);
  return s == kNoState ? kNoState : s + 4;
}

std::vector<double> OrientationModel::posterior(const std::string& context, char altBase, int32_t k, int32_t j,
                                                int32_t n, bool excludeHomRef) const {
  const auto it = logPriors.find(context);
  // Only contexts set up by init() or readPriorTable() are known, so a non-canonical context
  // throws after init().
  if (it == logPriors.end() || context.size() < 2)
    throw RuntimeError(ERROR_MESSAGE("Un-recognized reference encountered."));
  const std::vector<double>& logPrior = it->second;
  std::vector<double> score(kStates, kImpossible);
  auto scoreOf = [&](int32_t s) {
    score[size_t(s)] = logPrior[size_t(s)] + alleleFraction[size_t(s)].logProbability(n, k) +
                       orientation[size_t(s)].logProbability(k, j);
  };
  for (int32_t s = kHomRef; s <= kHomVar; ++s) scoreOf(s);
  // For reference sites altBase equals the centre base, so only the four non-artifact states are
  // scored. Otherwise only the alt base's two artifact states join them, and the rest stay at
  // kImpossible.
  if (baseCode(altBase) != baseCode(context[1])) {
    // Only real bases name an artifact state; anything else leaves the
    // artifact states impossible rather than indexing past them.
    if (f1r2State(altBase) != kNoState) {
      scoreOf(f1r2State(altBase));
      scoreOf(f2r1State(altBase));
    }
  }
  // Scores are turned into log10 for normalizeFromLog10. kImpossible stays finite, while
  // excludeHomRef drives hom_ref to a posterior of zero.
  for (double& v : score) v *= kLog10OfE;
  if (excludeHomRef) score[kHomRef] = -std::numeric_limits<double>::infinity();
  normalizeFromLog10(score);
  return score;
}

void OrientationModel::addPosterior(std::vector<double>& sum, const std::string& context, char alt, int32_t k,
                                    int32_t j, int32_t n, double weight) const {
  const std::vector<double> p = posterior(context, alt, k, j, n, false);
  // The weight is a histogram count, so one posterior stands for every site of that bin.
  for (int s = 0; s < kStates; ++s) sum[size_t(s)] += weight * p[size_t(s)];
}

std::vector<std::string> OrientationModel::learn(const orientation::ContextHistogram& refHistogram,
                                                 const ContextHistogram& altHistogram, const AltSiteMap& altSites) {
  for (const auto& [key, row] : refHistogram.rows) refExamples[key] = row.total;
  // Alt keys begin with their three-base context, so the prefix gathers both orientations and all
  // three alt bases.
  for (const auto& [key, row] : altHistogram.rows) altExamples[key.substr(0, 3)] += row.total;
  for (const auto& [context, sites] : altSites) altExamples[context] += int32_t(sites.size());
  for (const std::string& context : learning) numExamples[context] = altExamples[context] + refExamples[context];

  const DepthBins* refBins = refHistogram.bins;
  const DepthBins* altBins = altHistogram.bins;
  // Stops after maxIterations or once every context has converged; each pass recomputes only the
  // contexts still learning.
  for (int32_t iteration = 0; iteration < maxIterations && !learning.empty(); ++iteration) {
    // Every sum of this iteration uses the previous iteration's priors.
    std::vector<std::vector<double>> sums;
    for (const std::string& context : learning) {
      std::vector<double> sum(kStates, 0.0);
      const auto ref = refHistogram.rows.find(context);
      if (ref != refHistogram.rows.end()) {
        for (size_t bin = 0; bin < ref->second.counts.size(); ++bin)
          if (ref->second.counts[bin] != 0)
            addPosterior(sum, context, context[1], 0, 0, refBins->bounds[bin], ref->second.counts[bin]);
      }
      for (const char* base = "ACGT"; *base; ++base) {
        if (baseCode(*base) == baseCode(context[1])) continue;
        for (const bool f1r2 : {true, false}) {
          const auto alt = altHistogram.rows.find(altKey(context, *base, f1r2));
          if (alt == altHistogram.rows.end()) continue;
          for (size_t bin = 0; bin < alt->second.counts.size(); ++bin)
            if (alt->second.counts[bin] != 0)
              addPosterior(sum, context, *base, 1, f1r2 ? 1 : 0, altBins->bounds[bin], alt->second.counts[bin]);
        }
      }
      const auto sites = altSites.find(context);
      if (sites != altSites.end())
        for (const ContextSite& site : sites->second)
          addPosterior(sum, context, site.alt, site.altCount, site.altF1R2, site.depth, 1.0);
      sums.push_back(std::move(sum));
    }
    std::vector<std::string> still;
    for (size_t c = 0; c < learning.size(); ++c) {
      const std::string& context = learning[c];
      std::vector<double>& fresh = sums[c];
      const std::vector<double>& pseudo = pseudoCounts[context];
      double total = 0;
      // Adds the pseudo counts, which keep impossible states at zero and others above zero, and
      // takes the total for normalisation.
      for (int s = 0; s < kStates; ++s) total += fresh[size_t(s)] += pseudo[size_t(s)];
      double change = 0;
      std::vector<double>& prior = priors[context];
      std::vector<double>& logPrior = logPriors[context];
      for (int s = 0; s < kStates; ++s) {
        fresh[size_t(s)] /= total;
        // The change is the Euclidean distance between old and new prior vectors.
        change += (fresh[size_t(s)] - prior[size_t(s)]) * (fresh[size_t(s)] - prior[size_t(s)]);
        prior[size_t(s)] = fresh[size_t(s)];
        logPrior[size_t(s)] = std::log(fresh[size_t(s)]);
      }
      // Converged contexts leave the learning list and keep their last priors; the list left at
      // the end is what learn() returns.
      if (std::sqrt(change) > tolerance) still.push_back(context);
    }
    learning.swap(still);
  }
  return learning;
}

void OrientationModel::writePriorTable(const std::string& path, const std::string& tumorSample,
                                       const std::string& name) const {
  // Staged: a run that fails before the table is whole leaves no table.
  writeStagedTable(path, name, [&](FILE* f) {
  std::fprintf(f, "#<METADATA>SAMPLE=%s\n", tumorSample.c_str());
  std::fputs("context\trev_comp", f);
  for (const char* state : kStateNames) std::fprintf(f, "\t%s", state);
  std::fputs("\tnum_examples\tnum_alt_examples\n", f);
  auto countOf = [](const std::map<std::string, int32_t>& map, const std::string& key) {
    const auto it = map.find(key);
    return it == map.end() ? 0 : it->second;
  };
  for (const std::string& context : allContexts()) {
    const std::string& canonical = canonicalContextOf(context);
    std::fprintf(f, "%s\t%s", context.c_str(), reverseComplement(context).c_str());
    const auto it = priors.find(canonical);
    // A context without learned priors is written as zeros.
    std::vector<double> values(kStates, 0.0);
    if (it != priors.end()) values = it->second;
    if (canonical != context) {
      // The reverse strand swaps orientations and complements the base:
      // x's F1R2 column of B is c's F2R1 state of complement(B).
      const std::vector<double> c = values;
      for (int b = 0; b < 4; ++b) {
        const int complement = 3 - b;
        // Example: base A (0) takes the canonical F2R1 T state, c[7], and its F2R1 column takes
        // c[3]; the four non-artifact states are copied unchanged.
        values[size_t(b)] = c[size_t(4 + complement)];
        values[size_t(4 + b)] = c[size_t(complement)];
      }
    }
    for (double v : values) std::fprintf(f, "\t%g", v);
    // Example counts are those of the canonical context.
    std::fprintf(f, "\t%d\t%d\n", countOf(numExamples, canonical), countOf(altExamples, canonical));
  }
  });
}

void OrientationModel::readPriorTable(const std::string& path, const std::string& tumorSample) {
  priors.clear();
  logPriors.clear();
  FILE* in = std::fopen(path.c_str(), "r");
  if (!in)
    throw InvalidArgument(ERROR_MESSAGE("Cannot open orientation bias prior table file %s, %s", path.c_str(),
                                        std::strerror(errno)));
  // Closes the file on every exit, including the throws below.
  struct Closer {
    FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{in};
  char buffer[1024];
  bool marked = false;
  while (std::fgets(buffer, sizeof buffer, in)) {
    if (buffer[0] == '#') {
      marked = true;
      if (const char* sample = std::strstr(buffer, "SAMPLE=")) {
        // The sample name runs from after "SAMPLE=" to the end of the line, without its newline.
        std::string name(sample + 7);
        if (!name.empty() && name.back() == '\n') name.pop_back();
        if (name != tumorSample)
          throw InvalidArgument(ERROR_MESSAGE(
              "Sample name in orientation bias prior table file %s does not match tumor sample name. %s",
              path.c_str(), std::strerror(errno)));
      }
      continue;
    }
    // Skips the column header line.
    if (std::strstr(buffer, "context")) continue;
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.find('\t') == std::string::npos) continue;
    const std::vector<std::string> fields = splitAtChar(line, '\t');
    std::vector<double> values;
    // Fields from the third on hold the priors; the first kStates numbers are taken, and the
    // trailing example counts are ignored.
    for (size_t i = 2; i < fields.size() && values.size() < size_t(kStates); ++i) {
      // A field that is no number would silently become a prior of 0: the
      // line counts as incomplete.
      const char* text = fields[i].c_str();
      char* end = nullptr;
      const double v = std::strtod(text, &end);
      if (end == text) break;
      values.push_back(v);
    }
    if (values.size() < size_t(kStates))
      throw InvalidArgument(ERROR_MESSAGE("Incomplete line in orientation bias prior table file %s: %s",
                                          path.c_str(), std::strerror(errno)));
    std::vector<double> logs(kStates);
    for (int s = 0; s < kStates; ++s) logs[size_t(s)] = std::log(values[size_t(s)]);
    // Keyed by the line's own context, so non-canonical contexts are loaded too, with their
    // mirrored values.
    priors[fields[0]] = values;
    logPriors[fields[0]] = logs;
  }
  // A file with no '#' line at all counts as empty.
  if (!marked) throw RuntimeError(ERROR_MESSAGE("Empty orientation bias prior table file %s", path.c_str()));
}
