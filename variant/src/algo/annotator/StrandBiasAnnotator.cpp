// Strand-bias annotations: Fisher's exact test and the symmetric odds ratio
// of REF/ALT by forward/reverse strand.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/annotator/AnnotatorUtil.h"
#include "algo/annotator/GermlineAnnotators.h"
#include "algo/annotator/RawData.h"
#include "algo/annotator/ReadRules.h"
#include "base/math/logspace.h"

namespace {

using namespace annot;

// Each row gives the header kind, key, value count, type and quoted description; the row of nulls
// ends the table.
const HeaderDesc strandBiasTable[] = {
    {HeaderDesc::kInfo, "FS", "1", "Float", "\"Phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {HeaderDesc::kInfo, "SOR", "1", "Float", "\"Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {HeaderDesc::kInfo, "AS_FS", "A", "Float",
     "\"Allele-specific phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {HeaderDesc::kInfo, "AS_SOR", "A", "Float",
     "\"Allele-specific Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {HeaderDesc::kInfo, "AS_SB_TABLE", "1", "String",
     "\"Allele-specific forward/reverse read counts for strand bias tests\""},
    {HeaderDesc::kFormat, "SB", "4", "Integer",
     "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand bias\""},
    {HeaderDesc::kFormat, "SAC", ".", "Integer",
     "\"Number of reads on the forward and reverse strand supporting each allele (including reference)\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Flat 2x2 table in the order that fisherExactPValue and strandOddsRatio read as a, b, c, d; add
// sums the tables of several samples cell by cell.
struct StrandTable {
  int cells[4] = {0, 0, 0, 0};  // REF forward, REF reverse, ALT forward, ALT reverse
  int total() const { return cells[0] + cells[1] + cells[2] + cells[3]; }
  void add(const StrandTable& o) {
    for (int i = 0; i < 4; ++i) cells[i] += o.cells[i];
  }
};

// log10 of the hypergeometric probability of the table given its margins,
// (a+b)!(c+d)!(a+c)!(b+d)!/(a!b!c!d!n!); for a=b=c=d=1 it is 16/24, about -0.176.
double log10Hypergeometric(int a, int b, int c, int d) {
  return log10Factorial(a + b) + log10Factorial(c + d) + log10Factorial(a + c) + log10Factorial(b + d) -
         log10Factorial(a) - log10Factorial(b) - log10Factorial(c) - log10Factorial(d) -
         log10Factorial(a + b + c + d);
}

class StrandBiasAnnotator : public Annotator {
 public:
  StrandBiasAnnotator(const HeaderDesc* table, bool gvcf) : Annotator(table, gvcf) {}
  void annotate(VCFRecord& record, AnnotationContext& ctx) const override;
  void addHeaderLines(VCFHeader& header) override;

 private:
  // Tables of more than 2*200 = 400 reads are scaled down to about 200 before the Fisher test.
  const int cap_ = 200;

  // For each non-empty alt i, the table pairs the REF forward/reverse counts at perAllele[0..1]
  // with alt i's pair at 2(i+1) and 2(i+1)+1; a missing entry counts 0. For perAllele {5,3,2,4}
  // and one alt, t is {5,3,2,4}.
  void writeAlleleSpecific(VCFRecord& record, const std::vector<Allele>& alts, const std::vector<int>& perAllele) const {
    for (size_t i = 0; i < alts.size(); ++i) {
      if (alts[i].length == 0) continue;
      const size_t a = i + 1;
      const int t[4] = {perAllele.size() > 1 ? perAllele[0] : 0, perAllele.size() > 1 ? perAllele[1] : 0,
                        2 * a + 1 < perAllele.size() ? perAllele[2 * a] : 0,
                        2 * a + 1 < perAllele.size() ? perAllele[2 * a + 1] : 0};
      addInfoFormatted(record, "AS_FS", "%.3f", phredScaledPValue(fisherExactPValue(cap_, t)));
      addInfoFormatted(record, "AS_SOR", "%.3f", strandOddsRatio(t));
    }
  }
  // FS comes from the given p, but SOR always comes from the unscaled summed table.
  void writeSiteValues(VCFRecord& record, double p, const StrandTable& sorTable) const {
    addInfoFormatted(record, "FS", "%.3f", phredScaledPValue(p));
    addInfoFormatted(record, "SOR", "%.3f", strandOddsRatio(sorTable.cells));
  }
};

void StrandBiasAnnotator::addHeaderLines(VCFHeader& header) {
  if (gvcf) {
    // '+' rather than '||' makes both erase calls run, so neither key is left behind. In gVCF mode
    // a request for the finished values becomes a request for the raw counts they are later
    // recomputed from; outside it, the reverse.
    if (infoKeys.erase("FS") + infoKeys.erase("SOR")) formatKeys.insert("SB");
    if (infoKeys.erase("AS_FS") + infoKeys.erase("AS_SOR")) infoKeys.insert("AS_SB_TABLE");
  } else {
    if (formatKeys.erase("SB")) infoKeys.insert({"FS", "SOR"});
    if (infoKeys.erase("AS_SB_TABLE")) infoKeys.insert({"AS_FS", "AS_SOR"});
  }
  Annotator::addHeaderLines(header);
}

// The values come from one of three sources: pileup bases for variantType 1, read likelihoods when
// clips and likelihoods exist, or else the raw SB and AS_SB_TABLE already in the record.
void StrandBiasAnnotator::annotate(VCFRecord& record, AnnotationContext& ctx) const {
  const auto& alts = altsOf(ctx);
  const size_t nSamples = sampleCount(ctx);
  const size_t nAlleles = alts.size() + 1;
  StrandTable sorTable, fsTable;
  long readCount = 0;

  if (ctx.variantType == 1 && ctx.pileup) {
    StrandTable hqTable;
    for (size_t k = 0; k < nSamples; ++k) {
      const int sid = sampleIdOf(ctx, k);
      StrandTable table, hq;
      for (Read* read : ctx.readsAtPos()) {
        if (readSampleId(*read) != sid) continue;
        // Every read of the sample is counted before filtering, so a site whose reads are all
        // filtered out is still annotated, from zero tables.
        ++readCount;
        // SAM uses 255 for an unavailable mapping quality.
        if (read->mapq == 0 || read->mapq == 255) continue;
        int32_t start, end;
        trimmedWindow(*read, start, end);
        const int32_t o = offsetAtPosition(*read, ctx.pos, start, end, false);
        if (o < 0 || o >= read->len) continue;
        const int bq = read->getQuals()[o];
        if (bq < 6) continue;
        const char base = read->getBases()[o];
        int cls;
        // Only the first base of REF and of each non-empty alt is compared; a base matching
        // neither is left out of the table.
        if (base == ctx.ref->bases[0]) {
          cls = 0;
        } else if (std::any_of(alts.begin(), alts.end(),
                               [&](const Allele& a) { return a.length != 0 && a.bases[0] == base; })) {
          cls = 2;
        } else {
          continue;
        }
        // cls picks the REF or ALT row and the strand picks the column, so an ALT read on the
        // reverse strand lands in cell 3.
        const int cell = cls + (read->isReverse() ? 1 : 0);
        ++table.cells[cell];
        if (std::min<int>(read->mapq, bq) >= 17) ++hq.cells[cell];
      }
      // A sample enters SOR with any read but enters FS only with at least 3 reads; the
      // high-quality table uses the same threshold of 3 on its own counts.
      if (table.total() > 0) sorTable.add(table);
      if (table.total() >= 3) fsTable.add(table);
      if (hq.total() >= 3) hqTable.add(hq);
    }
    if (readCount == 0) return;
    // The larger p is the less significant one: p values of 0.01 and 0.2 give 0.2, which becomes
    // an FS of 6.990.
    const double p = std::max(fisherExactPValue(cap_, fsTable.cells), fisherExactPValue(cap_, hqTable.cells));
    writeSiteValues(record, p, sorTable);
    return;
  }

  if (ctx.clips && ctx.likelihoods) {
    std::vector<int> asTable(2 * nAlleles, 0);
    for (size_t k = 0; k < nSamples; ++k) {
      const int sid = sampleIdOf(ctx, k);
      std::vector<int> sac(2 * nAlleles, 0), perAllele(2 * nAlleles, 0);
      StrandTable table;
      for (size_t r = 0; r < ctx.clips->size(); ++r) {
        const Read& read = *(*ctx.clips)[r].read;
        if (readSampleId(read) != sid) continue;
        ++readCount;
        const double* row = ctx.likelihoodRow(r);
        // A NaN row leaves the read out of SAC and SB, but it is still counted in readCount.
        if (std::isnan(row[0])) continue;
        const int reverse = read.isReverse() ? 1 : 0;
        const int best = bestKeptAllele(row, alts);
        // SAC counts the best kept allele even for reads that informativeAllele rejects, so its
        // total can exceed SB's.
        if (best >= 0) ++sac[2 * size_t(best) + size_t(reverse)];
        const int a = informativeAllele(row, alts);
        if (a < 0) continue;
        // All alts share the ALT row of SB, while perAllele keeps each allele apart.
        ++table.cells[(a == 0 ? 0 : 2) + reverse];
        ++perAllele[2 * size_t(a) + size_t(reverse)];
      }
      const char* name = sampleName(ctx, k);
      for (size_t a = 0; a < nAlleles; ++a) {
        if (droppedAllele(alts, int(a))) continue;
        addFormatInt(record, name, "SAC", sac[2 * a]);
        addFormatInt(record, name, "SAC", sac[2 * a + 1]);
      }
      // SB is written as four integers for every sample, zeros included.
      for (int c : table.cells) addFormatInt(record, name, "SB", c);
      if (table.total() > 0) sorTable.add(table);
      if (table.total() >= 3) fsTable.add(table);
      int perAlleleTotal = 0;
      for (int c : perAllele) perAlleleTotal += c;
      if (perAlleleTotal >= 3) {
        for (size_t i = 0; i < asTable.size(); ++i) asTable[i] += perAllele[i];
      }
    }
    if (readCount == 0) return;
    const double p = fisherExactPValue(cap_, fsTable.cells);
    // In gVCF mode the raw per-allele counts of kept alleles are written instead of AS_FS and
    // AS_SOR; FS and SOR are written either way.
    if (gvcf) {
      if (hasInfoKey("AS_SB_TABLE")) {
        ASSumRawData<int> raw("AS_SB_TABLE", 2);
        for (size_t a = 0; a < nAlleles; ++a) {
          if (droppedAllele(alts, int(a))) continue;
          raw.values().push_back(asTable[2 * a]);
          raw.values().push_back(asTable[2 * a + 1]);
        }
        std::string key, value;
        if (raw.format(key, value)) addInfoFormatted(record, "AS_SB_TABLE", "%s", value.c_str());
      }
    } else if (hasInfoKey("AS_FS") || hasInfoKey("AS_SOR")) {
      writeAlleleSpecific(record, alts, asTable);
    }
    writeSiteValues(record, p, sorTable);
    return;
  }

  // Joint genotyping: the record carries the merged raw tables.
  std::string text;
  // The merged raw table is read with an identity allele map, and any earlier AS values are
  // replaced.
  if ((hasInfoKey("AS_FS") || hasInfoKey("AS_SOR")) && valueText(infoValues(record, "AS_SB_TABLE"), text)) {
    ASSumRawData<int> raw("AS_SB_TABLE", 2);
    std::vector<int> identity(nAlleles);
    for (size_t a = 0; a < nAlleles; ++a) identity[a] = int(a);
    raw.accumulate(identity, text.data(), text.size());
    record.info.erase("AS_FS");
    record.info.erase("AS_SOR");
    writeAlleleSpecific(record, alts, raw.values());
  }
  record.info.erase("AS_SB_TABLE");
  int counted = 0;
  // SB is removed from every sample, but only called samples add to the tables.
  for (size_t s = 0; s < nSamples; ++s) {
    const char* name = sampleName(ctx, s);
    const VCFRecord::ValueList* sb = formatValues(record, name, "SB");
    if (sb && isCalled(ctx, s)) {
      const std::vector<long> values = integerValues(*sb);
      StrandTable table;
      for (size_t i = 0; i < 4 && i < values.size(); ++i) table.cells[i] = int(values[i]);
      if (table.total() > 0) sorTable.add(table);
      if (table.total() >= 3) fsTable.add(table);
      ++counted;
    }
    eraseFormat(record, name, "SB");
  }
  // Without any usable SB, the record keeps whatever FS and SOR it already had.
  if (counted == 0) return;
  record.info.erase("FS");
  record.info.erase("SOR");
  writeSiteValues(record, fisherExactPValue(cap_, fsTable.cells), sorTable);
}

class StrandBiasBuilder : public TemplateAnnotatorBuilder<StrandBiasAnnotator> {
 public:
  using TemplateAnnotatorBuilder::TemplateAnnotatorBuilder;
  // AS_SB_TABLE raw data sums forward/reverse pairs per allele; every other key takes median raw
  // data.
  std::unique_ptr<Annotator::RawData> newRawData(const char* key) const override {
    if (!std::strcmp(key, "AS_SB_TABLE")) return std::make_unique<ASSumRawData<int>>(key, 2);
    return newMedianRawData(key);
  }
};

}  // namespace

// Two-sided test: walks the tables with the same margins along both diagonals and sums those no
// more probable than the observed one. For {1,0,0,1}, pObs is 0.5, the single step gives {0,1,1,0}
// at 0.5, and p is 1.
double fisherExactPValue(int cap, const int table[4]) {
  int a = table[0], b = table[1], c = table[2], d = table[3];
  const long total = long{a} + b + c + d;
  // Deep sites make every table significant; the test is run on a table of
  // about `cap` reads with the same proportions.
  if (total > 2L * cap) {
    const double scale = double(cap) / double(total);
    // Truncation may drop a few reads: total 1000 gives a scale of 0.2, so {500,300,150,50}
    // becomes {100,60,30,10}.
    a = int(a * scale);
    b = int(b * scale);
    c = int(c * scale);
    d = int(d * scale);
  }
  const double pObs = pow10(log10Hypergeometric(a, b, c, d));
  // The relative tolerance lets tables equal to pObs up to rounding count as no more probable.
  const double bound = pObs * (1 + 1e-10);
  double sum = pObs;
  for (int i = 1; a - i >= 0 && d - i >= 0; ++i) {
    const double p = pow10(log10Hypergeometric(a - i, b + i, c + i, d - i));
    if (p <= bound) sum += p;
  }
  for (int i = 1; b - i >= 0 && c - i >= 0; ++i) {
    const double p = pow10(log10Hypergeometric(a + i, b - i, c - i, d + i));
    if (p <= bound) sum += p;
  }
  // Rounding can push the sum slightly above 1.
  return std::min(1.0, sum);
}

double strandOddsRatio(const int table[4]) {
  // A pseudocount of 1 per cell keeps every ratio finite; an all-zero table gives ln(2 * 1 / 1),
  // about 0.693.
  const double r1 = table[0] + 1.0, r2 = table[1] + 1.0, a1 = table[2] + 1.0, a2 = table[3] + 1.0;
  const double symmetric = r1 * a2 / (r2 * a1) + r2 * a1 / (r1 * a2);
  const double refRatio = std::min(r1, r2) / std::max(r1, r2);
  const double altRatio = std::min(a1, a2) / std::max(a1, a2);
  return std::log(symmetric * refRatio / altRatio);
}

// p=1 gives 0 and p=0.01 gives 20.
double phredScaledPValue(double p) { return std::max(0.0, -10 * std::log10(p)); }

AnnotatorBuilder& strandBiasAnnotatorBuilder() {
  // Function-local static: built on the first call, and the same builder is returned afterwards.
  static StrandBiasBuilder builder(strandBiasTable);
  return builder;
}
