// ZOzavorazira2's annotators.  Each counts only informative reads (see
// prepareSomaticContext), so that a read equally likely under two alleles
// adds to neither.
#include "algo/onco/ZOzavorazira2Annotators.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "algo/annotator/ReadRules.h"
#include "algo/onco/ZOzavorazira2.h"
#include "base/error.h"
#include "base/math/logspace.h"
#include "base/timer.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/read/CigarWalker.h"

int32_t informativeAllele(const double* row, const std::vector<Allele>& alts) {
  int32_t best = 0;
  // With no kept ALT the second stays -INFINITY, the gap is infinite and the read counts for REF;
  // a row whose REF is also -INFINITY gives NaN, which fails the comparison and yields -1.
  double bestValue = row[0], second = -INFINITY;
  for (size_t a = 0; a < alts.size(); ++a) {
    if (alts[a].length == 0) continue;
    const double v = row[a + 1];
    // Strict comparison: an ALT equal to the current best drops into the second slot, making the
    // gap 0 and the read uninformative.
    if (v > bestValue) {
      second = bestValue;
      bestValue = v;
      best = int32_t(a + 1);
    } else if (v > second) {
      second = v;
    }
  }
  return bestValue - second > kInformativeMargin ? best : -1;
}

namespace {

// Mapping quality 0 says the read belongs elsewhere as much as here, 255
// that nobody knows: neither read speaks for an allele.
bool trustedMapping(const Read& r) { return r.mapq != 0 && r.mapq != 255; }

}  // namespace

// Must run before any annotator below, since they all index bestAllele and variantOffset by clip.
// Reads with a NaN row, or with mapping quality 0 or 255, stay at -1 and kNoVariantOffset, and
// informativeCount is left untouched by them.
void prepareSomaticContext(SomaticAnnotationContext& ctx, int32_t tumorSampleIndex, int32_t normalSampleIndex) {
  ctx.tumorSampleIndex = tumorSampleIndex;
  ctx.normalSampleIndex = normalSampleIndex;
  // All per-clip vectors are parallel to ctx.clips, so a clip's index addresses its likelihood row
  // and its entries alike.
  const size_t n = ctx.clips->size();
  ctx.bestAllele.assign(n, -1);
  ctx.variantOffset.assign(n, kNoVariantOffset);
  ctx.informativeCount.assign(size_t(ctx.alleleCount()), 0);
  for (size_t c = 0; c < n; ++c) {
    const double* row = ctx.likelihoodRow(c);
    const Read& read = *(*ctx.clips)[c].read;
    // A NaN first entry marks a clip excluded from this site before annotation.
    if (std::isnan(row[0]) || !trustedMapping(read)) continue;
    const int32_t best = informativeAllele(row, *ctx.alts);
    if (best < 0) continue;
    ctx.bestAllele[c] = best;
    ++ctx.informativeCount[size_t(best)];
    int32_t qbeg = 0, qend = 0;
    // When the locus cannot be placed on the read, the offset stays kNoVariantOffset; the read
    // still counts for its allele.
    if (getAlignment(read, ctx.pos, ctx.pos + 1, &qbeg, &qend)) ctx.variantOffset[c] = qbeg;
  }
}

// Reorders `values` in place. Example {3,1,4,2}: mid is 2, nth_element puts 3 there, the largest
// of the two before it is 2, and (2 + 3 + 1) / 2 gives 3.
int32_t integerMedian(std::vector<int32_t>& values, int32_t empty) {
  if (values.empty()) return empty;
  const size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(mid), values.end());
  const int32_t upper = values[mid];
  if (values.size() % 2) return upper;
  // nth_element leaves every element before `mid` no larger than values[mid], so the lower middle
  // value is the largest of that left part.
  const int32_t lower = *std::max_element(values.begin(), values.begin() + std::ptrdiff_t(mid));
  return (lower + upper + 1) / 2;
}

// Newton's method on the Legendre polynomial P_n finds the roots; only the upper half is solved
// and mirrored, since the roots are symmetric about 0.
const GaussLegendreRule& gaussLegendreRule(int32_t n) {
  constexpr int32_t kLargest = 100;
  if (n < 1 || n > kLargest)
    throw RuntimeError(ERROR_MESSAGE("ZOzavorazira2: no Gauss-Legendre rule of %d points (1 to %d)", n, kLargest));
  // One table per thread: annotators run on every walker thread at once.
  thread_local std::vector<GaussLegendreRule> table(kLargest);
  GaussLegendreRule& rule = table[size_t(n - 1)];
  // A rule whose abscissae already have n entries was built earlier on this thread; empty vectors
  // mark one not yet built.
  if (rule.abscissae.size() == size_t(n)) return rule;
  rule.abscissae.assign(size_t(n), 0.0);
  rule.weights.assign(size_t(n), 0.0);
  for (int32_t i = 0; i < (n + 1) / 2; ++i) {
    // The cosine guess lies near the i-th largest root. For odd n the last i (n = 3, i = 1) starts
    // near 0 and fills the middle slot twice with the same value.
    double x = std::cos(M_PI * (i + 0.75) / (n + 0.5)), next = x, derivative = 0;
    for (;;) {
      double p0 = 1, p1 = x;
      for (int32_t m = 2; m <= n; ++m) {
        // Three-term recurrence m P_m = (2m - 1) x P_{m-1} - (m - 1) P_{m-2}; afterwards p1 is
        // P_n(x) and p0 is P_{n-1}(x).
        const double p2 = ((2.0 * m - 1) * x * p1 - (m - 1.0) * p0) / m;
        p0 = p1;
        p1 = p2;
      }
      // P'_n(x) = n (x P_n - P_{n-1}) / (x^2 - 1), also used for the weight once the step has
      // converged.
      derivative = n * (x * p1 - p0) / (x * x - 1);
      next = x - p1 / derivative;
      // Stops once the Newton step is within double-precision epsilon.
      if (std::abs(next - x) <= 2.220446049250313e-16) break;
      x = next;
    }
    // The guesses run from the largest root down, so storing the negated root at i and the root at
    // n-1-i keeps abscissae ascending.
    rule.abscissae[size_t(i)] = -next;
    rule.abscissae[size_t(n - 1 - i)] = next;
    rule.weights[size_t(i)] = rule.weights[size_t(n - 1 - i)] = 2 / ((1 - next * next) * derivative * derivative);
  }
  return rule;
}

// Quadrature sizes grow with the read count and cap at 100 points. Example: 40 reads give 21
// points for the allele fraction and 23 for the artifact fraction. With no reads at all, the share
// in mapFraction[2] is 0/0.
StrandArtifact strandArtifact(int32_t altForward, int32_t altReverse, int32_t totalForward, int32_t totalReverse) {
  const int32_t total = totalForward + totalReverse;
  const GaussLegendreRule& fractionRule = gaussLegendreRule(std::min(total / 2 + 1, 100));
  const GaussLegendreRule& artifactRule = gaussLegendreRule(std::min((total + 5) / 2 + 1, 100));
  int sign = 0;
  // ln B(1, 6) = ln(1/6), converted to log10; lgamma_r's sign output is ignored since every
  // argument is positive.
  const double log10Beta16 = (lgamma_r(1, &sign) + lgamma_r(6, &sign) - lgamma_r(7, &sign)) * kLog10OfE;
  auto binomial = [](int32_t n, int32_t k, double p) { return log10BinomialProbability(n, k, std::log10(p)); };
  const size_t nf = fractionRule.abscissae.size(), ne = artifactRule.abscissae.size();
  std::vector<double> artifact(ne), artifactWeight(ne), artifactPrior(ne);
  for (size_t k = 0; k < ne; ++k) {
    // Maps each node from [-1, 1] onto [0, 1] and halves its weight, so the sum integrates over
    // the fraction z.
    artifact[k] = artifactRule.abscissae[k] / 2 + 0.5;
    artifactWeight[k] = artifactRule.weights[k] / 2;
    // log10 of the Beta(1, 6) density 6 (1 - z)^5.
    artifactPrior[k] = 5 * std::log10(1 - artifact[k]) - log10Beta16;
  }
  double none = 0, forward = 0, reverse = 0;
  for (size_t j = 0; j < nf; ++j) {
    // The allele fraction f gets a uniform prior, so each node contributes only its rescaled
    // weight.
    const double f = fractionRule.abscissae[j] / 2 + 0.5, w = fractionRule.weights[j] / 2;
    const double plainForward = binomial(totalForward, altForward, f);
    const double plainReverse = binomial(totalReverse, altReverse, f);
    none += w * std::pow(10.0, plainForward + plainReverse);
    for (size_t k = 0; k < ne; ++k) {
      // Under an artifact, one strand's ALT fraction is lifted from f towards 1. Example: f = 0.1
      // and z = 0.5 give g = 0.55.
      const double g = f + (1 - f) * artifact[k];
      forward += w * artifactWeight[k] *
                 std::pow(10.0, binomial(totalForward, altForward, g) + plainReverse + artifactPrior[k]);
      reverse += w * artifactWeight[k] *
                 std::pow(10.0, plainForward + binomial(totalReverse, altReverse, g) + artifactPrior[k]);
    }
  }
  // Scales each integrated likelihood by its hypothesis prior before normalising.
  forward *= 0.025;
  reverse *= 0.025;
  none *= 0.95;
  const double sum = forward + reverse + none;
  StrandArtifact out;
  for (double& v : out.posterior) v = NAN;
  // When every term underflows to 0, the posteriors stay NaN and the annotator omits SA_POST_PROB.
  if (sum > 0) {
    out.posterior[0] = forward / sum;
    out.posterior[1] = reverse / sum;
    out.posterior[2] = none / sum;
  }
  double bestForward = -INFINITY, bestReverse = -INFINITY;
  out.mapFraction[0] = out.mapFraction[1] = 0;
  // Grid search over f in 1001 steps of 0.001, integrating only the artifact fraction. With strict
  // comparisons, the first f reaching a maximum is kept.
  for (int32_t i = 0; i <= 1000; ++i) {
    const double f = i / 1000.0;
    const double plainForward = binomial(totalForward, altForward, f);
    const double plainReverse = binomial(totalReverse, altReverse, f);
    double af = 0, ar = 0;
    for (size_t k = 0; k < ne; ++k) {
      const double g = f + (1 - f) * artifact[k];
      af += artifactWeight[k] * std::pow(10.0, binomial(totalForward, altForward, g) + plainReverse + artifactPrior[k]);
      ar += artifactWeight[k] * std::pow(10.0, plainForward + binomial(totalReverse, altReverse, g) + artifactPrior[k]);
    }
    if (af > bestForward) {
      bestForward = af;
      out.mapFraction[0] = f;
    }
    if (ar > bestReverse) {
      bestReverse = ar;
      out.mapFraction[1] = f;
    }
  }
  // Example: 6 ALT reads out of 40 gives 0.15.
  out.mapFraction[2] = double(altForward + altReverse) / double(total);
  return out;
}

namespace {

// Precondition: every annotator here must be handed a SomaticAnnotationContext, or this downcast
// is undefined.
const SomaticAnnotationContext& somaticContext(const AnnotationContext& ctx) {
  return static_cast<const SomaticAnnotationContext&>(ctx);
}

// Calls use(name, sampleIndex) for every output sample in header order.
template <class F>
void forEachSample(const AnnotationContext& ctx, F&& use) {
  // sampleNames and sampleIds are parallel; the id is what readSampleId returns for that sample's
  // reads.
  for (size_t s = 0; s < ctx.sampleNames->size(); ++s) use((*ctx.sampleNames)[s].c_str(), (*ctx.sampleIds)[s]);
}

// Each table ends with a row whose key is null, which stops the loop in Registration.
const HeaderDesc kCoverageTable[] = {
    {HeaderDesc::kInfo, "DP", "1", "Integer", "\"Approximate read depth; some reads may have been filtered\""},
    {HeaderDesc::kFormat, "DP", "1", "Integer",
     "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

class CoverageAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VCFRecord& record, AnnotationContext& base) const override {
    const SomaticAnnotationContext& ctx = somaticContext(base);
    int depth = 0;
    // INFO DP counts every clip with a row at this site, including uninformative and poorly mapped
    // ones; FORMAT DP below counts only informative reads of its sample.
    for (size_t c = 0; c < ctx.clips->size(); ++c) depth += !std::isnan(ctx.likelihoodRow(c)[0]);
    addInfoInt(record, "DP", depth);
    forEachSample(ctx, [&](const char* name, int32_t sample) {
      int informative = 0;
      for (size_t c = 0; c < ctx.clips->size(); ++c)
        informative += ctx.bestAllele[c] >= 0 && annot::readSampleId(*(*ctx.clips)[c].read) == sample;
      addFormatInt(record, name, "DP", informative);
    });
  }
};

const HeaderDesc kAlleleDepthTable[] = {
    {HeaderDesc::kFormat, "AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Per allele of the record (REF and kept ALTs), the counts of `count`.
template <class F>
std::vector<int> perAllele(const SomaticAnnotationContext& ctx, int32_t sample, F&& count) {
  // Indexed by site allele, dropped ALTs included. `count` is only consulted for informative reads
  // of the sample, thanks to short-circuit evaluation.
  std::vector<int> out(size_t(ctx.alleleCount()), 0);
  for (size_t c = 0; c < ctx.clips->size(); ++c) {
    const int32_t a = ctx.bestAllele[c];
    if (a >= 0 && annot::readSampleId(*(*ctx.clips)[c].read) == sample && count(c)) ++out[size_t(a)];
  }
  return out;
}

// Writes the values of REF and the kept ALTs.
void writeAlleles(const Annotator& annotator, VCFRecord& record, const char* sample, const char* key,
                  const std::vector<int>& values, const std::vector<Allele>& alts) {
  // values[0] is REF and values[a + 1] is ALT a; the order of the calls gives the order of the
  // per-allele list.
  annotator.addFormatInt(record, sample, key, values[0]);
  for (size_t a = 0; a < alts.size(); ++a)
    if (alts[a].length != 0) annotator.addFormatInt(record, sample, key, values[a + 1]);
}

class AlleleDepthAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VCFRecord& record, AnnotationContext& base) const override {
    const SomaticAnnotationContext& ctx = somaticContext(base);
    forEachSample(ctx, [&](const char* name, int32_t sample) {
      // Every informative read of the sample counts.
      writeAlleles(*this, record, name, "AD", perAllele(ctx, sample, [](size_t) { return true; }), *ctx.alts);
    });
  }
};

const HeaderDesc kOxoGTable[] = {
    {HeaderDesc::kFormat, "F1R2", "R", "Integer",
     "\"Count of reads in F1R2 pair orientation supporting each allele\""},
    {HeaderDesc::kFormat, "F2R1", "R", "Integer",
     "\"Count of reads in F2R1 pair orientation supporting each allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

class OxoGReadCountsAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VCFRecord& record, AnnotationContext& base) const override {
    const SomaticAnnotationContext& ctx = somaticContext(base);
    // Only bases good enough to tell an oxidised G from a real change.
    auto usable = [&](size_t c) {
      const int32_t at = ctx.variantOffset[c];
      // The offset must be known and non-negative and the base quality at least 20.
      return at >= 0 && ReadClip::getQual((*ctx.clips)[c], at) >= 20;
    };
    auto f1r2 = [&](size_t c) {
      const Read& r = *(*ctx.clips)[c].read;
      // First-of-pair (0x40) XOR reverse strand (0x10): a forward first read or a reverse second
      // read is F1R2, a reverse first read F2R1.
      return ((r.flag & 0x40) != 0) != ((r.flag & 0x10) != 0);
    };
    forEachSample(ctx, [&](const char* name, int32_t sample) {
      writeAlleles(*this, record, name, "F1R2", perAllele(ctx, sample, [&](size_t c) { return usable(c) && f1r2(c); }),
                   *ctx.alts);
      writeAlleles(*this, record, name, "F2R1", perAllele(ctx, sample, [&](size_t c) { return usable(c) && !f1r2(c); }),
                   *ctx.alts);
    });
  }
};

const HeaderDesc kMedianTable[] = {
    {HeaderDesc::kInfo, "MBQ", "R", "Integer", "\"median base quality\""},
    {HeaderDesc::kInfo, "MPOS", "A", "Integer", "\"median distance from end of read\""},
    {HeaderDesc::kInfo, "MFRL", "R", "Integer", "\"median fragment length\""},
    {HeaderDesc::kInfo, "MMQ", "R", "Integer", "\"median mapping quality\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// BAM CIGAR words hold the operation in the low 4 bits (5 is a hard clip) and the length above
// them; a read without a CIGAR has no clip.
int32_t hardClip(const Read& r, bool leading) {
  if (r.nCigar == 0) return 0;
  const uint32_t w = r.cigarWord(leading ? 0 : r.nCigar - 1);
  return (w & 0xF) == 5 ? int32_t(w >> 4) : 0;
}

class MedianMetricsAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VCFRecord& record, AnnotationContext& base) const override {
    const SomaticAnnotationContext& ctx = somaticContext(base);
    const size_t n = size_t(ctx.alleleCount());
    std::vector<std::vector<int32_t>> fragment(n), mapq(n), quality(n), distance(n);
    for (size_t c = 0; c < ctx.clips->size(); ++c) {
      const int32_t a = ctx.bestAllele[c];
      if (a < 0) continue;
      const ReadClip& clip = (*ctx.clips)[c];
      const Read& r = *clip.read;
      // Fragment length is |isize|, so both mates of a pair give the same value.
      fragment[size_t(a)].push_back(std::abs(r.isize));
      mapq[size_t(a)].push_back(r.mapq);
      const int32_t at = ctx.variantOffset[c];
      // Base quality needs a non-negative offset, while the distance below accepts any determined
      // offset by its absolute value.
      if (at >= 0) quality[size_t(a)].push_back(ReadClip::getQual(clip, at));
      if (a > 0 && at != kNoVariantOffset) {
        const int32_t p = std::abs(at);
        // Distance to the nearer end of the read as sequenced, hard clips added back. Example:
        // length 100, offset 10, no clips gives min(10, 89) = 10.
        distance[size_t(a)].push_back(std::min(p + hardClip(r, true), r.len - 1 - p + hardClip(r, false)));
      }
    }
    for (size_t a = 0; a < n; ++a) {
      // Dropped ALTs get no value, so each list matches the record's alleles; MPOS has one value
      // per kept ALT only.
      if (a > 0 && (*ctx.alts)[a - 1].length == 0) continue;
      addInfoInt(record, "MFRL", integerMedian(fragment[a], 0));
      addInfoInt(record, "MBQ", integerMedian(quality[a], 0));
      // Empty groups fall back to 60 for mapping quality and 50 for distance, but to 0 for
      // fragment length and base quality.
      addInfoInt(record, "MMQ", integerMedian(mapq[a], kDefaultMappingQuality));
      if (a > 0) addInfoInt(record, "MPOS", integerMedian(distance[a], kDefaultDistance));
    }
  }

 private:
  static constexpr int32_t kDefaultMappingQuality = 60;
  static constexpr int32_t kDefaultDistance = 50;
};

const HeaderDesc kStrandBiasTable[] = {
    {HeaderDesc::kInfo, "AS_SB_TABLE", "1", "String",
     "\"Allele-specific forward/reverse read counts for strand bias tests. Includes the reference and alleles "
     "separated by |.\""},
    {HeaderDesc::kFormat, "SB", "4", "Integer",
     "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand bias.\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

class StrandBiasAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VCFRecord& record, AnnotationContext& base) const override {
    const SomaticAnnotationContext& ctx = somaticContext(base);
    const size_t n = size_t(ctx.alleleCount());
    // Layout: index 2a is allele a on the forward strand and 2a + 1 on the reverse; `table` sums
    // these over samples.
    std::vector<int> table(2 * n, 0);
    forEachSample(ctx, [&](const char* name, int32_t sample) {
      std::vector<int> counts(2 * n, 0);
      for (size_t c = 0; c < ctx.clips->size(); ++c) {
        const int32_t a = ctx.bestAllele[c];
        const Read& r = *(*ctx.clips)[c].read;
        if (a < 0 || annot::readSampleId(r) != sample) continue;
        ++counts[2 * size_t(a) + ((r.flag & 0x10) != 0)];
      }
      int altForward = 0, altReverse = 0;
      // Dropped ALTs never receive reads, so these sums cover the kept ALTs.
      for (size_t a = 1; a < n; ++a) {
        altForward += counts[2 * a];
        altReverse += counts[2 * a + 1];
      }
      addFormatInt(record, name, "SB", counts[0]);
      addFormatInt(record, name, "SB", counts[1]);
      addFormatInt(record, name, "SB", altForward);
      addFormatInt(record, name, "SB", altReverse);
      // Two reads or fewer say nothing about strands.
      if (counts[0] + counts[1] + altForward + altReverse > 2)
        for (size_t i = 0; i < table.size(); ++i) table[i] += counts[i];
    });
    std::string text;
    for (size_t a = 0; a < n; ++a) {
      if (a > 0 && (*ctx.alts)[a - 1].length == 0) continue;
      if (!text.empty()) text += '|';
      // One "forward,reverse" pair per kept allele, REF first, joined by '|'. Example:
      // "10,12|3,4".
      text += std::to_string(table[2 * a]) + "," + std::to_string(table[2 * a + 1]);
    }
    addInfoFormatted(record, "AS_SB_TABLE", "%s", text.c_str());
  }
};

const HeaderDesc kStrandArtifactTable[] = {
    {HeaderDesc::kFormat, "SA_POST_PROB", "3", "Float", "\"posterior probabilities of the presence of strand artifact\""},
    {HeaderDesc::kFormat, "SA_MAP_AF", "3", "Float", "\"MAP estimates of allele fraction given z\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

class StrandArtifactAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VCFRecord& record, AnnotationContext& base) const override {
    static TimerStats* const strandTimer = getTimer("strand model");
    ScopedTimer timer(strandTimer);
    const SomaticAnnotationContext& ctx = somaticContext(base);
    const int32_t column = tumorColumn(ctx);
    // Without the tumour among the output samples, nothing is written.
    if (column < 0) return;
    const char* tumor = (*ctx.sampleNames)[size_t(column)].c_str();
    // The ALT with the largest TLOD, counted among the kept ALTs.
    size_t chosen = 0;
    // Starting at -1, a TLOD of -1 or less never wins and the first kept ALT is used.
    double best = -1;
    const auto tlod = record.info.find("TLOD");
    if (tlod != record.info.end())
      for (size_t i = 0; i < tlod->second.size(); ++i) {
        const double v = std::atof(tlod->second[i].c_str());
        if (v > best) {
          best = v;
          chosen = i;
        }
      }
    int32_t allele = -1;
    // Maps the index among kept ALTs back to a site allele. Example: ALT lengths {3, 0, 2} and
    // chosen 1 give allele 3.
    for (size_t a = 0, kept = 0; a < ctx.alts->size() && allele < 0; ++a)
      if ((*ctx.alts)[a].length != 0 && kept++ == chosen) allele = int32_t(a + 1);
    // Falls back to the first ALT when TLOD is absent or names no kept ALT.
    if (allele < 0) allele = 1;
    int32_t altF = 0, altR = 0, totalF = 0, totalR = 0;
    for (size_t c = 0; c < ctx.clips->size(); ++c) {
      const Read& r = *(*ctx.clips)[c].read;
      if (annot::readSampleId(r) != ctx.tumorSampleIndex || !trustedMapping(r)) continue;
      const double* row = ctx.likelihoodRow(c);
      if (std::isnan(row[0])) continue;
      // Uses its own tie-tolerant choice rather than ctx.bestAllele, and counts every clear tumour
      // read, whichever allele it favours, in the strand totals.
      const int32_t a = strandAllele(row, *ctx.alts);
      if (a < 0) continue;
      const bool reverse = r.flag & 0x10;
      (reverse ? totalR : totalF) += 1;
      if (a == allele) (reverse ? altR : altF) += 1;
    }
    const StrandArtifact model = strandArtifact(altF, altR, totalF, totalR);
    if (!std::isnan(model.posterior[0]))
      for (double v : model.posterior) addFormatFormatted(record, tumor, "SA_POST_PROB", "%.3f", v);
    // The MAP fractions are written even when the posteriors were omitted.
    for (double v : model.mapFraction) addFormatFormatted(record, tumor, "SA_MAP_AF", "%.3f", v);
  }

 private:
  static int32_t tumorColumn(const SomaticAnnotationContext& ctx) {
    // The tumour's position among the output samples, -1 when absent.
    for (size_t s = 0; s < ctx.sampleIds->size(); ++s)
      if ((*ctx.sampleIds)[s] == ctx.tumorSampleIndex) return int32_t(s);
    return -1;
  }
  // The best of REF and the kept ALTs when it beats the second by more than
  // 0.2; differences within 1e-4 count as ties.
  static int32_t strandAllele(const double* row, const std::vector<Allele>& alts) {
    constexpr double kTie = 1e-4;
    // second = -1 means no competitor yet. Unlike informativeAllele, a row with no kept ALT
    // therefore yields -1 rather than REF.
    int32_t best = 0, second = -1;
    for (size_t a = 0; a < alts.size(); ++a) {
      if (alts[a].length == 0) continue;
      const int32_t i = int32_t(a + 1);
      // A later allele takes over only when it is more than kTie above the best. Example: REF
      // -1.0, ALT -1.00005 leaves REF best, the ALT becomes second, and the gap is far below 0.2,
      // so -1 results.
      if (row[i] > row[best] + kTie) {
        second = best;
        best = i;
      } else if (second < 0 || row[i] > row[second] + kTie) {
        second = i;
      }
    }
    return second >= 0 && row[best] - row[second] > kInformativeMargin ? best : -1;
  }
};

template <class X>
struct Registration {
  // Namespace-scope instances run this during static initialisation, registering one shared
  // builder under every INFO or FORMAT key of the table, so for example both DP keys build the
  // same annotator class.
  Registration(const HeaderDesc* table) : builder(table) {
    for (const HeaderDesc* d = table; d->key; ++d)
      registerAnnotatorBuilder(d->kind == HeaderDesc::kInfo ? annotationRegistryInfo() : annotationRegistryFormat(),
                               d->key, &builder);
  }
  AlgoSpecificAnnotatorBuilder<X, ZOzavorazira2> builder;
};

// One static registration per annotator; the builders they own live for the whole program, as the
// registries keep their addresses.
Registration<CoverageAnnotator> coverageBuilder(kCoverageTable);
Registration<AlleleDepthAnnotator> alleleDepthBuilder(kAlleleDepthTable);
Registration<OxoGReadCountsAnnotator> oxoGBuilder(kOxoGTable);
Registration<MedianMetricsAnnotator> medianBuilder(kMedianTable);
Registration<StrandBiasAnnotator> strandBiasBuilder(kStrandBiasTable);
Registration<StrandArtifactAnnotator> strandArtifactBuilder(kStrandArtifactTable);

}  // namespace
