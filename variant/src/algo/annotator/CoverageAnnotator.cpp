// Depth, mapping-quality and quality-by-depth annotations, and MQ0.
#include <cmath>
#include <cstring>

#include "algo/annotator/AnnotatorUtil.h"
#include "algo/annotator/GermlineAnnotators.h"
#include "algo/annotator/RawData.h"
#include "algo/annotator/ReadRules.h"

namespace {

using namespace annot;

// Info and format keys the coverage annotator may write; the null row ends the table.
const HeaderDesc coverageTable[] = {
    {HeaderDesc::kInfo, "DP", "1", "Integer", "\"Combined depth across samples\""},
    {HeaderDesc::kInfo, "UDP", "1", "Integer", "\"Unfiltered depth across samples\""},
    {HeaderDesc::kInfo, "MQ", "1", "Float", "\"RMS mapping quality\""},
    {HeaderDesc::kInfo, "RAW_MQ", "1", "Float", "\"Raw data for RMS mapping quality\""},
    {HeaderDesc::kInfo, "QD", "1", "Float", "\"Variant Confidence/Quality by Depth\""},
    {HeaderDesc::kInfo, "AS_MQ", "A", "Float", "\"Allele-specific RMS mapping quality\""},
    {HeaderDesc::kInfo, "AS_RAW_MQ", "1", "String", "\"Allele-specific raw data for RMS mapping quality\""},
    {HeaderDesc::kInfo, "AS_QD", "A", "Float", "\"Allele-specific variant Confidence/Quality by Depth\""},
    {HeaderDesc::kFormat, "MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// MQ0 is described by a separate table and built by its own builder.
const HeaderDesc mqZeroTable[] = {
    {HeaderDesc::kInfo, "MQ0", "1", "Integer", "\"Number of MAPQ == 0 reads\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

class CoverageAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VCFRecord& record, AnnotationContext& ctx) const override;
  void addHeaderLines(VCFHeader& header) override;
};

// In a GVCF, DP also brings MIN_DP, and the finished MQ keys are traded for their raw sums.
// Otherwise the raw keys are traded back for the finished ones, and a MIN_DP request, which
// belongs only to GVCF blocks, becomes QD.
void CoverageAnnotator::addHeaderLines(VCFHeader& header) {
  if (gvcf) {
    if (hasInfoKey("DP")) formatKeys.insert("MIN_DP");
    moveKey(infoKeys, "MQ", "RAW_MQ");
    moveKey(infoKeys, "AS_MQ", "AS_RAW_MQ");
  } else {
    if (hasFormatKey("MIN_DP") && !hasInfoKey("QD")) {
      formatKeys.erase("MIN_DP");
      infoKeys.insert("QD");
    }
    moveKey(infoKeys, "RAW_MQ", "MQ");
    moveKey(infoKeys, "AS_RAW_MQ", "AS_MQ");
  }
  Annotator::addHeaderLines(header);
}

// Reads come from the pileup, from per-read likelihood rows (clips), or, when neither is present,
// from raw values already in the record, which is the joint case.
void CoverageAnnotator::annotate(VCFRecord& record, AnnotationContext& ctx) const {
  const auto& alts = altsOf(ctx);
  const size_t nSamples = sampleCount(ctx);
  const size_t nAlleles = alts.size() + 1;

  // depth[s] >= 0: the sample's AD total; otherwise -1 - (reads counted for it).
  std::vector<long> depth(nSamples, -1);
  std::vector<long> calledAD;
  std::vector<long> variantAD;
  long qdDepth = 0;
  // calledAD sums AD over all called samples. depth and variantAD skip hom-ref samples. A sample
  // joins variantAD and qdDepth only with at least two non-REF reads: AD 10,1 gives a total of 11,
  // not above 11, so it is left out, while 10,2 qualifies.
  for (size_t s = 0; s < nSamples; ++s) {
    if (!isCalled(ctx, s)) continue;
    const VCFRecord::ValueList* ad = formatValues(record, sampleName(ctx, s), "AD");
    if (!ad) continue;
    const std::vector<long> values = integerValues(*ad);
    if (values.empty()) continue;
    if (calledAD.size() < values.size()) calledAD.resize(values.size(), 0);
    for (size_t k = 0; k < values.size(); ++k) calledAD[k] += values[k];
    if (isHomRef(ctx, s)) continue;
    long total = 0;
    for (long v : values) total += v;
    depth[s] = total;
    if (total > values[0] + 1) {
      if (variantAD.size() < values.size()) variantAD.resize(values.size(), 0);
      for (size_t k = 0; k < values.size(); ++k) variantAD[k] += values[k];
      qdDepth += total;
    }
  }

  // AS_QD is written only outside a GVCF, when some sample qualified and the frequency result is
  // present.
  if (!gvcf && !variantAD.empty() && !alts.empty() && ctx.alleleFrequency && hasInfoKey("AS_QD")) {
    const AlleleFrequencyResult& af = *ctx.alleleFrequency;
    std::vector<double> values;
    bool finite = true;
    size_t k = 0;
    for (size_t i = 0; i < alts.size(); ++i) {
      if (alts[i].length == 0) continue;
      ++k;
      // A per-ALT log10 absence value is used when there are at least two; otherwise the site-wide
      // value.
      const double l = af.log10PAbsent.size() >= 2 && i < af.log10PAbsent.size() ? af.log10PAbsent[i]
                                                                                   : af.log10PosteriorAC0;
      const long d = variantAD[0] + (k < variantAD.size() ? variantAD[k] : 0);
      // An ALT without depth among the qualifying samples has no ratio; the
      // key is one value per ALT, so it is left out whole.
      if (d == 0) finite = false;
      // Example: l = -3 and a REF plus ALT depth of 15 gives 30/15, written "2.00".
      values.push_back(-10 * l / double(d));
    }
    if (finite) {
      for (double v : values) addInfoFormatted(record, "AS_QD", "%.2f", v);
    }
  }

  long udp = 0;
  long dp = 0;
  long mqCount = 0;
  double sumSq = 0;
  std::vector<double> alleleSumSq(nAlleles, 0);
  bool joint = false;
  // Samples without an AD total keep a negative depth, and each read lowers it by one. Three reads
  // take -1 to -4, which the QD fallback decodes as -d - 1 = 3.
  auto countForSample = [&](const Read& read) {
    const int s = callerSample(ctx, readSampleId(read));
    if (s >= 0 && size_t(s) < nSamples && isCalled(ctx, size_t(s)) && !isHomRef(ctx, size_t(s)) && depth[size_t(s)] < 0) {
      --depth[size_t(s)];
    }
  };

  if (ctx.pileup) {
    // UDP counts every read at the position, but DP and MQ only count reads whose trimmed window
    // covers it. A MAPQ of 255 (unavailable in SAM) still counts toward DP but is kept out of the
    // MQ sums.
    for (Read* read : ctx.readsAtPos()) {
      ++udp;
      int32_t start, end;
      trimmedWindow(*read, start, end);
      if (ctx.pos < start || ctx.pos >= end) continue;
      if (read->mapq != 255) {
        sumSq += double(read->mapq) * read->mapq;
        ++mqCount;
      }
      ++dp;
      countForSample(*read);
    }
    // With no covering read, nothing at all is written for the record.
    if (dp == 0) return;
  } else if (ctx.clips) {
    // Here UDP counts reads spanning the position, and reads rejected by ignoredRead are left out
    // of DP and MQ. A read's squared MAPQ also goes to the allele that informativeAllele picks, if
    // any.
    for (size_t r = 0; r < ctx.clips->size(); ++r) {
      const Read& read = *(*ctx.clips)[r].read;
      if (read.pos <= ctx.pos && ctx.pos < read.end) ++udp;
      const double* row = ctx.likelihoodRow(r);
      if (ignoredRead(row)) continue;
      if (read.mapq != 255) {
        const double sq = double(read.mapq) * read.mapq;
        sumSq += sq;
        ++mqCount;
        const int a = informativeAllele(row, alts);
        if (a >= 0) alleleSumSq[size_t(a)] += sq;
      }
      ++dp;
      countForSample(read);
    }
  } else {
    joint = true;
    // A count of -1 means MQ is not written unless the raw sums are found below.
    mqCount = -1;
    std::string text;
    // Only when MQ is not already present: the read count comes from the DP text and the squared
    // sum from RAW_MQ.
    if (!infoValues(record, "MQ") && valueText(infoValues(record, "DP"), text)) {
      std::string raw;
      if (valueText(infoValues(record, "RAW_MQ"), raw)) {
        mqCount = std::strtol(text.c_str(), nullptr, 10);
        sumSq = std::strtod(raw.c_str(), nullptr);
      }
    }
    // The raw keys are removed whether or not they were used, so they never reach the joint
    // output.
    record.info.erase("RAW_MQ");
    if (hasInfoKey("AS_MQ") && valueText(infoValues(record, "AS_RAW_MQ"), text)) {
      ASSumRawData<double> raw("AS_RAW_MQ", 1);
      std::vector<int> identity(nAlleles);
      for (size_t a = 0; a < nAlleles; ++a) identity[a] = int(a);
      // The identity map reads each allele's raw sum into the same allele slot; each sum is then
      // rounded.
      raw.accumulate(identity, text.data(), text.size());
      for (size_t a = 0; a < nAlleles && a < raw.values().size(); ++a) alleleSumSq[a] = std::round(raw.values()[a]);
    }
    record.info.erase("AS_RAW_MQ");
    for (size_t s = 0; s < nSamples; ++s) {
      const char* name = sampleName(ctx, s);
      // A variant sample without an AD total takes its depth from FORMAT DP, in the same negative
      // encoding.
      if (isCalled(ctx, s) && !isHomRef(ctx, s) && depth[s] < 0) {
        if (const auto* v = formatValues(record, name, "DP")) {
          const auto values = integerValues(*v);
          if (!values.empty()) depth[s] -= values[0];
        }
      }
      // Each hom-ref sample's MIN_DP is subtracted from the DP-based read count before MQ is
      // formed.
      if (isHomRef(ctx, s) && mqCount >= 0) {
        if (const auto* v = formatValues(record, name, "MIN_DP")) {
          const auto values = integerValues(*v);
          if (!values.empty()) mqCount -= values[0];
        }
      }
      eraseFormat(record, name, "MIN_DP");
    }
  }

  // In the joint case the record's existing DP and UDP stand.
  if (!joint) {
    addInfoInt(record, "UDP", int(udp));
    addInfoInt(record, "DP", int(dp));
  }

  if (gvcf) {
    // A GVCF carries the unrooted squared sum so that later merges can add them up.
    addInfoFormatted(record, "RAW_MQ", "%.2f", sumSq);
    if (hasInfoKey("AS_RAW_MQ")) {
      ASSumRawData<double> raw("AS_RAW_MQ", 1);
      // Raw per-allele sums are listed as REF first, then each non-empty ALT, in order.
      raw.values().push_back(alleleSumSq[0]);
      for (size_t i = 0; i < alts.size(); ++i) {
        if (alts[i].length != 0) raw.values().push_back(alleleSumSq[i + 1]);
      }
      std::string key, value;
      if (raw.format(key, value)) addInfoFormatted(record, "AS_RAW_MQ", "%s", value.c_str());
    }
  } else {
    // Example: MAPQ 60 and 40 give (3600 + 1600) / 2 = 2600, and MQ "50.99". With a zero count,
    // "0.00" is written.
    if (mqCount >= 0) addInfoFormatted(record, "MQ", "%.2f", mqCount ? std::sqrt(sumSq / double(mqCount)) : 0.0);
    if (!calledAD.empty()) {
      size_t k = 0;
      for (size_t i = 0; i < alts.size(); ++i) {
        if (alts[i].length == 0) continue;
        ++k;
        const long ad = k < calledAD.size() ? calledAD[k] : 0;
        // Each ALT's count is its summed AD across called samples.
        addInfoFormatted(record, "AS_MQ", "%.2f", ad ? std::sqrt(alleleSumSq[i + 1] / double(ad)) : 0.0);
      }
    }
  }

  // QD divides by the qualifying samples' depth, or, when none qualified, by every sample's depth
  // decoded from its encoding.
  long qdTotal = qdDepth;
  if (qdTotal == 0) {
    for (long d : depth) qdTotal += d >= 0 ? d : -d - 1;
  }
  if (qdTotal > 0 && ctx.variantType != 0 && std::isfinite(ctx.qual)) {
    double factor = 1;
    // For non-SNP types with both pileup and clips, QD is scaled down by the copy-weighted mean
    // allele length change over 3, never below 1. For equal lengths the change is the number of
    // mismatched bases. Example: a 6-base deletion gives 6/3 = 2, which halves QD.
    if (ctx.variantType != 1 && ctx.pileup && ctx.clips && !alts.empty()) {
      double sumC = 0;
      double sumCU = 0;
      for (size_t i = 0; i < alts.size(); ++i) {
        if (alts[i].length == 0) continue;
        double c = 0;
        for (size_t s = 0; s < nSamples; ++s) {
          if (isCalled(ctx, s)) c += alleleCopies(ctx, s, i + 1);
        }
        int u = std::abs(ctx.ref->length - alts[i].length);
        if (u == 0) {
          for (int32_t b = 0; b < ctx.ref->length; ++b) u += ctx.ref->bases[b] != alts[i].bases[b];
        }
        sumC += c;
        sumCU += c * u;
      }
      if (sumC > 0) factor = std::max(1.0, sumCU / sumC / 3);
    }
    addInfoFormatted(record, "QD", "%.2f", ctx.qual / (double(qdTotal) * factor));
  }
}

class MQZeroAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VCFRecord& record, AnnotationContext& ctx) const override {
    long counted = 0;
    long zeros = 0;
    // The pileup is used only for variant types up to 1; other types count from the likelihood
    // rows.
    if (ctx.pileup && ctx.variantType <= 1) {
      for (Read* read : ctx.readsAtPos()) {
        int32_t start, end;
        trimmedWindow(*read, start, end);
        if (ctx.pos < start || ctx.pos >= end) continue;
        ++counted;
        zeros += read->mapq == 0;
      }
    } else if (ctx.clips) {
      for (size_t r = 0; r < ctx.clips->size(); ++r) {
        if (ignoredRead(ctx.likelihoodRow(r))) continue;
        ++counted;
        zeros += (*ctx.clips)[r].read->mapq == 0;
      }
    }
    // MQ0 is written only when at least one read was counted.
    if (counted > 0) addInfoInt(record, "MQ0", int(zeros));
  }
};

class CoverageBuilder : public TemplateAnnotatorBuilder<CoverageAnnotator> {
 public:
  using TemplateAnnotatorBuilder::TemplateAnnotatorBuilder;
  // DP, RAW_MQ and UDP are summed across inputs, and AS_RAW_MQ is summed per allele. QD and AS_QD
  // get no raw data and are recomputed. Every other key takes median raw data.
  std::unique_ptr<Annotator::RawData> newRawData(const char* key) const override {
    if (!std::strcmp(key, "DP") || !std::strcmp(key, "RAW_MQ") || !std::strcmp(key, "UDP")) {
      return newSumRawData(key);
    }
    if (!std::strcmp(key, "AS_RAW_MQ")) return std::make_unique<ASSumRawData<double>>(key, 1);
    if (!std::strcmp(key, "QD") || !std::strcmp(key, "AS_QD")) return nullptr;
    return newMedianRawData(key);
  }
};

class MQZeroBuilder : public TemplateAnnotatorBuilder<MQZeroAnnotator> {
 public:
  using TemplateAnnotatorBuilder::TemplateAnnotatorBuilder;
  // Every MQ0 key is merged as a sum.
  std::unique_ptr<Annotator::RawData> newRawData(const char* key) const override { return newSumRawData(key); }
};

}  // namespace

// The builder is a function-local static, made on the first call and the same object on every
// later one.
AnnotatorBuilder& coverageAnnotatorBuilder() {
  static CoverageBuilder builder(coverageTable);
  return builder;
}

AnnotatorBuilder& mqZeroAnnotatorBuilder() {
  static MQZeroBuilder builder(mqZeroTable);
  return builder;
}
