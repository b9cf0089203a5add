// ZOzavorazira's annotators.  A read speaks for an allele only when it is
// confident (see confidentAllele); tumour reads of mapping quality 0 or 255
// say nothing, a normal's still count, since any trace of the ALT in the
// normal is a reason for doubt.
#include "algo/onco/ZOzavoraziraAnnotators.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "algo/annotator/ReadRules.h"
#include "algo/onco/MedianAndMad.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/read/CigarWalker.h"

// Returns the column of row that beats every other column by more than 0.2, or -1. A value
// replaces the best only when it exceeds it by more than 1e-6, so in a near-tie the earlier column
// stays best and then fails the margin. Example: {-1.0, -1.5, -3.0} gives best 0, second 1 and a
// gap of 0.5, so 0; {-1.0, -1.1} has a gap of 0.1, so -1. With fewer than two columns there is no
// second, and the result is -1.
int32_t confidentAllele(const double* row, size_t n) {
  constexpr double kTie = 1e-6, kMargin = 0.2;
  int32_t best = -1, second = -1;
  for (size_t k = 0; k < n; ++k) {
    const int32_t i = int32_t(k);
    // The old best drops to second here; a value that doesn't take the lead can still displace the
    // second.
    if (best < 0 || row[k] > row[best] + kTie) {
      second = best;
      best = i;
    } else if (second < 0 || row[k] > row[second] + kTie) {
      second = i;
    }
  }
  if (best < 0 || second < 0) return -1;
  return row[best] - row[second] > kMargin ? best : -1;
}

TandemRepeat tandemRepeat(const std::string& ref, const std::string& alt, const char* window, size_t windowLength,
                          size_t at) {
  TandemRepeat out;
  const size_t r = ref.size(), a = alt.size();
  // Equal lengths or an empty allele are not an indel, so the result keeps an empty unit, which
  // callers read as no repeat.
  if (a == 0 || a == r || r == 0) return out;
  const std::string& longer = r > a ? ref : alt;
  // The first base is the shared anchor, so the repeat is sought only in the bases the indel adds
  // or removes.
  const std::string s = longer.substr(1);
  const size_t m = s.size();
  size_t u = m;
  // Only periods that divide the length count. "CACA" gives unit "CA", while "CAC" has no such
  // period and becomes its own unit.
  for (size_t i = 1; i <= m / 2; ++i) {
    if (m % i) continue;
    bool periodic = true;
    for (size_t j = 0; j + i < m && periodic; ++j) periodic = s[j] == s[j + i];
    if (periodic) {
      u = i;
      break;
    }
  }
  if (u == 0) return out;
  const std::string unit = s.substr(0, u);
  // Bases after the anchor that continue the unit cyclically.
  auto run = [&](const std::string& allele) {
    // Stops at the allele's end or at the first base off the cycle: ref "A" gives 0, and alt
    // "ACACA" with unit "CA" gives 4.
    size_t c = 0;
    while (c + 1 < allele.size() && allele[1 + c] == unit[c % u]) ++c;
    return c;
  };
  size_t cR = run(ref), cA = run(alt);
  // f is the number of whole units inside the REF run; the window scan below counts them again,
  // since it starts right after the anchor.
  const size_t f = cR / u;
  // An allele made of whole units goes on into the reference after it;
  // the scan starts again at at + 1, which the f subtracted makes up for.
  auto extend = [&](size_t phase) {
    size_t c = 0;
    while (at + 1 + c < windowLength && window[at + 1 + c] == unit[(phase + c) % u]) ++c;
    return c;
  };
  // Only an allele that is nothing but the repeat runs on into the flanking reference, and the
  // phase carries on the cycle from where the allele stopped.
  if (cR == r - 1) cR += extend((r - 1) % u);
  if (cA == a - 1) cA += extend((a - 1) % u);
  // Example: ref "ACA", alt "A", window after the anchor "CACAG", unit "CA". cR is 2 and then
  // 2+4=6, cA is 0 and then 4, and f is 1. So rpaRef is 3-1=2 and rpaAlt is 2-1=1: the deletion
  // takes one of two CA copies.
  const int32_t rpaRef = int32_t(cR / u) - int32_t(f), rpaAlt = int32_t(cA / u) - int32_t(f);
  // A zero count on either side means no repeat is reported.
  if (rpaRef == 0 || rpaAlt == 0) return out;
  out.unit = unit;
  out.rpaRef = rpaRef;
  out.rpaAlt = rpaAlt;
  return out;
}

namespace {

// A dynamic_cast to a reference throws std::bad_cast when the context is not ZOzavorazira's, so
// these annotators can only run with that context.
ZOzavoraziraAnnotationContext& tnContext(AnnotationContext& ctx) {
  return dynamic_cast<ZOzavoraziraAnnotationContext&>(ctx);
}

// A read of sample s that takes part: a number in its REF cell and, in
// the tumour, a mapping that means something.
bool informative(const ZOzavoraziraAnnotationContext& ctx, size_t clip, int32_t s) {
  const Read& r = *(*ctx.clips)[clip].read;
  // A NaN REF cell marks a read that takes no part at this record.
  if (std::isnan(ctx.likelihoodRow(clip)[0]) || annot::readSampleId(r) != s) return false;
  // Tumour reads of mapping quality 0 or 255 drop out, while normal reads count whatever their
  // mapping quality.
  return s == ctx.normalIndex || (r.mapq != 0 && r.mapq != 255);
}

// REF (0), the called ALT (1) or neither (-1) for a confident read.
int32_t calledSide(const ZOzavoraziraAnnotationContext& ctx, size_t clip) {
  // The confident choice is made across all alleles, so a read that is confident for a different
  // ALT gives -1, not REF. With calledAlt 1, the ALT side is column 2.
  const int32_t best = confidentAllele(ctx.likelihoodRow(clip), size_t(ctx.alleleCount()));
  if (best == 0) return 0;
  return best == ctx.calledAlt + 1 ? 1 : -1;
}

template <class F>
void forEachSample(const AnnotationContext& ctx, F&& use) {
  // sampleNames and sampleIds are parallel, index for index.
  for (size_t s = 0; s < ctx.sampleNames->size(); ++s) use((*ctx.sampleNames)[s].c_str(), (*ctx.sampleIds)[s]);
}

// Each table ends in a null key, which is where Registration stops its walk.
const HeaderDesc kPositionTable[] = {
    {HeaderDesc::kInfo, "MEDIAN_LEFT_OFFSET", "1", "Float",
     "\"Median of the number of bases between the left end of the tumor read and the variant\""},
    {HeaderDesc::kInfo, "MEDIAN_RIGHT_OFFSET", "1", "Float",
     "\"Median of the number of bases between the variant and the right end of the tumor read\""},
    {HeaderDesc::kInfo, "MAD_LEFT_OFFSET", "1", "Float",
     "\"Median absolute deviation of medians of the number of bases between the left end of the tumor read and the "
     "variant\""},
    {HeaderDesc::kInfo, "MAD_RIGHT_OFFSET", "1", "Float",
     "\"Median absolute deviation of medians of the number of bases between the variant and the right end of the "
     "tumor read\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Where the ALT sits in the tumour's ALT reads, from each end.
class PositionInReadAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VCFRecord& record, AnnotationContext& base) const override {
    if (!base.clips) return;
    ZOzavoraziraAnnotationContext& ctx = tnContext(base);
    std::vector<uint64_t> left, right;
    for (size_t c = 0; c < ctx.clips->size(); ++c) {
      if (!informative(ctx, c, ctx.tumorIndex)) continue;
      const int32_t best = confidentAllele(ctx.likelihoodRow(c), size_t(ctx.alleleCount()));
      // A confident vote for any ALT counts here, not only for the called one; REF (0) and
      // unconfident reads (-1) are skipped.
      if (best <= 0) continue;
      // Offsets come from the uncut reads when they exist, taken at the same index c.
      const Read& read = *(ctx.originalClips ? *ctx.originalClips : *ctx.clips)[c].read;
      int32_t q = 0, qend = 0;
      if (!getAlignment(read, record.pos, record.end, &q, &qend)) continue;
      if (q >= 0) left.push_back(uint64_t(q));
      // Example: a read of 100 bases with q 30 adds 30 on the left and 69 on the right.
      if (read.len - q - 1 >= 0) right.push_back(uint64_t(read.len - q - 1));
    }
    // pir stays -1 on a side with no reads. Indices 0 and 2 take the left median and MAD, and 1
    // and 3 take the right.
    if (!left.empty()) {
      const MedianAndMad m = medianAndMad(left);
      ctx.pir[0] = m.median;
      ctx.pir[2] = m.mad;
      record.addInfoDouble("MEDIAN_LEFT_OFFSET", m.median);
      record.addInfoDouble("MAD_LEFT_OFFSET", m.mad);
    }
    if (!right.empty()) {
      const MedianAndMad m = medianAndMad(right);
      ctx.pir[1] = m.median;
      ctx.pir[3] = m.mad;
      record.addInfoDouble("MEDIAN_RIGHT_OFFSET", m.median);
      record.addInfoDouble("MAD_RIGHT_OFFSET", m.mad);
    }
  }
};

const HeaderDesc kOxoGTable[] = {
    {HeaderDesc::kFormat, "ALT_F1R2", "1", "Integer",
     "\"Count of reads in F1R2 pair orientation supporting the alternate allele\""},
    {HeaderDesc::kFormat, "ALT_F2R1", "1", "Integer",
     "\"Count of reads in F2R1 pair orientation supporting the alternate allele\""},
    {HeaderDesc::kFormat, "FOXOG", "1", "Float", "\"Fraction of alt reads indicating OxoG error\""},
    {HeaderDesc::kFormat, "REF_F1R2", "1", "Integer",
     "\"Count of reads in F1R2 pair orientation supporting the reference allele\""},
    {HeaderDesc::kFormat, "REF_F2R1", "1", "Integer",
     "\"Count of reads in F2R1 pair orientation supporting the reference allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Pair orientation of the reads of each allele: oxidised guanine shows as
// G>T on one orientation only.
class OxoGReadCountsAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VCFRecord& record, AnnotationContext& base) const override {
    if (!base.clips) return;
    ZOzavoraziraAnnotationContext& ctx = tnContext(base);
    forEachSample(ctx, [&](const char* sample, int32_t s) {
      int32_t counts[2][2] = {};  // [ref, alt][F1R2, F2R1]
      for (size_t c = 0; c < ctx.clips->size(); ++c) {
        const Read& r = *(*ctx.clips)[c].read;
        // Only paired reads have a pair orientation, so unpaired ones are skipped.
        if (!(r.flag & 0x1) || !informative(ctx, c, s)) continue;
        const int32_t side = calledSide(ctx, c);
        if (side < 0) continue;
        // With the SAM flags 0x10 (reverse strand) and 0x40 (first of pair), a forward
        // first-of-pair read or a reverse second-of-pair read is F1R2, and the others are F2R1.
        const bool f1r2 = bool(r.flag & 0x10) != bool(r.flag & 0x40);
        ++counts[side][f1r2 ? 0 : 1];
      }
      record.addFormatInt(sample, "ALT_F1R2", counts[1][0]);
      record.addFormatInt(sample, "ALT_F2R1", counts[1][1]);
      record.addFormatInt(sample, "REF_F1R2", counts[0][0]);
      record.addFormatInt(sample, "REF_F2R1", counts[0][1]);
      const int32_t total = counts[1][0] + counts[1][1];
      const int32_t altLength = record.alts.empty() ? 0 : record.alts[0].length;
      // FOXOG is computed only when REF and the record's first ALT are each one base long;
      // otherwise "." is written.
      if (total > 0 && record.ref.length == 1 && altLength == 1) {
        const char b = record.ref.bases[0];
        // For REF A or C the numerator is the F2R1 ALT count, and for other bases it is the F1R2
        // count. Example: REF C with ALT_F1R2 3 and ALT_F2R1 1 gives 1/4 = 0.250.
        const int32_t numerator = b == 'A' || b == 'C' ? counts[1][1] : counts[1][0];
        record.addFormat(sample, "FOXOG", "%.3f", double(numerator) / total);
      } else {
        record.addFormat(sample, "FOXOG", ".");
      }
    });
  }
};

const HeaderDesc kQssTable[] = {
    {HeaderDesc::kFormat, "QSS", "R", "Integer", "\"Sum of base quality scores for each allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

class BaseQualSumPerAlleleAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VCFRecord& record, AnnotationContext& base) const override {
    if (!base.clips) return;
    ZOzavoraziraAnnotationContext& ctx = tnContext(base);
    const int32_t start = record.pos;
    forEachSample(ctx, [&](const char* sample, int32_t s) {
      int32_t sums[2] = {0, 0};
      for (size_t c = 0; c < ctx.clips->size(); ++c) {
        const Read& r = *(*ctx.clips)[c].read;
        // Reads ending at or before the record's start cannot cover it.
        if (!informative(ctx, c, s) || r.end <= start) continue;
        const int32_t side = calledSide(ctx, c);
        if (side < 0) continue;
        int32_t q = 0, qend = 0;
        if (!getAlignment(r, start, r.end, &q, &qend)) continue;
        // A read that starts at or after the record's start contributes its first base.
        if (r.pos >= start) q = 0;
        // A q outside the read adds nothing to the sum.
        if (q >= 0 && q < r.len) sums[side] += r.quals[q];
      }
      record.addFormat(sample, "QSS", "%d,%d", sums[0], sums[1]);
      // The normal's ALT sum is kept in the context for the FILTER rules.
      if (s == ctx.normalIndex) ctx.normalAltQualSum = sums[1];
    });
  }
};

const HeaderDesc kDepthTable[] = {
    {HeaderDesc::kFormat, "AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// REF against the called ALT only, whatever the other ALTs of the locus.
class DepthPerAlleleAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VCFRecord& record, AnnotationContext& base) const override {
    if (!base.clips) return;
    ZOzavoraziraAnnotationContext& ctx = tnContext(base);
    forEachSample(ctx, [&](const char* sample, int32_t s) {
      int32_t ref = 0, alt = 0;
      for (size_t c = 0; c < ctx.clips->size(); ++c) {
        const double* row = ctx.likelihoodRow(c);
        if (std::isnan(row[0]) || annot::readSampleId(*(*ctx.clips)[c].read) != s) continue;
        // Unlike the other annotators, this one applies no mapping-quality test and compares only
        // REF with the called ALT's column, needing a gap above 0.2 either way. Example: row {-2,
        // -5, -1} with calledAlt 0 compares -2 with -5 and counts REF, even though column 2 scores
        // highest.
        const double a = row[0], b = row[ctx.calledAlt + 1];
        if (a - b > 0.2) ++ref;
        else if (b - a > 0.2) ++alt;
      }
      record.addFormat(sample, "AD", "%d,%d", ref, alt);
      if (s == ctx.normalIndex) ctx.normalAltDepth = alt;
    });
  }
};

const HeaderDesc kRepeatTable[] = {
    {HeaderDesc::kInfo, "RPA", "R", "Integer",
     "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {HeaderDesc::kInfo, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
    {HeaderDesc::kInfo, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

class TandemRepeatAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VCFRecord& record, AnnotationContext& base) const override {
    ZOzavoraziraAnnotationContext& ctx = tnContext(base);
    if (!ctx.locusRef || !ctx.eventAlt || !ctx.refBases) return;
    const std::string ref(ctx.locusRef->bases, size_t(std::max(ctx.locusRef->length, 0)));
    const std::string alt(ctx.eventAlt->bases, size_t(std::max(ctx.eventAlt->length, 0)));
    // The position must lie in the window [refStart, refEnd), because tandemRepeat scans from that
    // offset.
    if (ctx.pos < ctx.refStart || ctx.pos >= ctx.refEnd) return;
    // ctx.repeat is overwritten even when no repeat is found, and then it holds an empty unit.
    ctx.repeat = tandemRepeat(ref, alt, ctx.refBases, size_t(ctx.refEnd - ctx.refStart), size_t(ctx.pos - ctx.refStart));
    if (ctx.repeat.unit.empty()) return;
    // Each key is written only if it is requested. RPA gets the REF count first, then the ALT
    // count.
    if (hasInfoKey("RU")) record.addInfo("RU", "%s", ctx.repeat.unit.c_str());
    if (hasInfoKey("STR")) record.setInfoFlag("STR", true);
    if (hasInfoKey("RPA")) {
      record.addInfoInt("RPA", ctx.repeat.rpaRef);
      record.addInfoInt("RPA", ctx.repeat.rpaAlt);
    }
  }
};

// ZOzavorazira is also a ZOzavorazira2, whose own annotators serve some of
// the same keys: the derived caller's builders outrank them.
template <class X>
class DerivedCallerBuilder : public AlgoSpecificAnnotatorBuilder<X, ZOzavorazira> {
 public:
  using AlgoSpecificAnnotatorBuilder<X, ZOzavorazira>::AlgoSpecificAnnotatorBuilder;
  // Returns 11 whenever the base builder gives any nonzero score for the algorithm, and 0
  // otherwise.
  int score(const Algo* algo) const override {
    return AlgoSpecificAnnotatorBuilder<X, ZOzavorazira>::score(algo) ? 11 : 0;
  }
};

template <class X>
struct Registration {
  // The builder member is constructed from the table before the body runs, so its address is valid
  // when the same builder is registered under every key, in the INFO or FORMAT registry according
  // to kind.
  explicit Registration(const HeaderDesc* table) : builder(table) {
    for (const HeaderDesc* d = table; d->key; ++d)
      registerAnnotatorBuilder(d->kind == HeaderDesc::kInfo ? annotationRegistryInfo() : annotationRegistryFormat(),
                               d->key, &builder);
  }
  // The registries hold the address of this builder, which lives as long as its namespace-scope
  // Registration.
  DerivedCallerBuilder<X> builder;
};

// Constructing these objects during static initialisation registers every key of the five tables.
Registration<PositionInReadAnnotator> positionBuilder(kPositionTable);
Registration<OxoGReadCountsAnnotator> oxoGBuilder(kOxoGTable);
Registration<BaseQualSumPerAlleleAnnotator> qssBuilder(kQssTable);
Registration<DepthPerAlleleAnnotator> depthBuilder(kDepthTable);
Registration<TandemRepeatAnnotator> repeatBuilder(kRepeatTable);

}  // namespace
