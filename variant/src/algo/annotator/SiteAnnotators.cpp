// Tandem repeats, GC content, per-sample medians of supporting reads,
// haplotype entropy, and the phasing keys.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>

#include "algo/annotator/AnnotatorUtil.h"
#include "algo/annotator/GermlineAnnotators.h"
#include "algo/annotator/RawData.h"
#include "algo/annotator/ReadRules.h"
#include "base/math/logspace.h"

namespace {

using namespace annot;

// RPA is Number R: the REF count first, then one count per ALT.
const HeaderDesc tandemRepeatTable[] = {
    {HeaderDesc::kInfo, "RPA", "R", "Integer",
     "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {HeaderDesc::kInfo, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
    {HeaderDesc::kInfo, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const HeaderDesc gcContentTable[] = {
    {HeaderDesc::kInfo, "GC", "1", "Float", "\"GC content around the variant\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const HeaderDesc medianMetricsTable[] = {
    {HeaderDesc::kFormat, "MBQ", "A", "Integer", "\"median base quality\""},
    {HeaderDesc::kFormat, "MPOS", "A", "Integer", "\"median distance from end of read\""},
    {HeaderDesc::kFormat, "MFRL", "R", "Integer", "\"median fragment length\""},
    {HeaderDesc::kFormat, "MMQ", "A", "Integer", "\"median mapping quality\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const HeaderDesc phaserTable[] = {
    {HeaderDesc::kFormat, "PGT", "1", "String",
     "\"Physical phasing haplotype information, describing how the alternate alleles are phased in relation to one "
     "another\""},
    {HeaderDesc::kFormat, "PID", "1", "String",
     "\"Physical phasing ID information, where each unique ID within a given sample (but not across samples) "
     "connects records within a phasing group\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const HeaderDesc entropyTable[] = {
    {HeaderDesc::kInfo, "Entropy", "1", "Float", "\"Haplotype entropy\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// ---- Tandem repeats --------------------------------------------------------

class TandemRepeatAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VCFRecord& record, AnnotationContext& ctx) const override;
};

// Length of the longest prefix of text[0, len) that repeats the unit.
int repeatPrefix(const char* text, int len, const std::string& unit) {
  int c = 0;
  while (c < len && text[c] == unit[size_t(c) % unit.size()]) ++c;
  return c;
}

// Reference bases from pos + 1 that continue the unit from phase `phase`.
int referenceRepeat(const AnnotationContext& ctx, const std::string& unit, int phase) {
  if (!ctx.refBases) return 0;
  int matches = 0;
  // Counts reference bases after pos that continue the unit from the given phase, stopping at the
  // first mismatch or the window end. With unit "CA", phase 1 and reference "ACAG" after pos, the
  // result is 3.
  for (int32_t p = ctx.pos + 1; p < ctx.refEnd; ++p, ++matches) {
    if (p < ctx.refStart) break;
    if (ctx.refBases[p - ctx.refStart] != unit[size_t(phase + matches) % unit.size()]) break;
  }
  return matches;
}

// Dropped ALTs are skipped. Any ALT as long as REF ends the annotation at once, and so does any
// ALT whose repeat count change is zero.
void TandemRepeatAnnotator::annotate(VCFRecord& record, AnnotationContext& ctx) const {
  const auto& alts = altsOf(ctx);
  const Allele& ref = *ctx.ref;
  std::string unit;
  int rpaRef = 0;
  std::vector<int> rpaAlts;
  for (const Allele& alt : alts) {
    if (alt.length == 0) continue;
    if (alt.length == ref.length) return;
    const Allele& longer = alt.length > ref.length ? alt : ref;
    const char* s = longer.bases + 1;
    const int m = longer.length - 1;
    int u = m;
    // Finds the smallest period of the longer allele without its first base. "ACACA" gives "CACA"
    // with m = 4: period 1 fails (C≠A) and period 2 holds, so the unit is "CA". Alleles shorter
    // than 3 keep their whole tail as the unit.
    if (longer.length >= 3) {
      for (int j = 1; j <= m / 2; ++j) {
        if (m % j != 0) continue;
        bool periodic = true;
        for (int k = 0; k + j < m && periodic; ++k) periodic = s[k] == s[k + j];
        if (periodic) {
          u = j;
          break;
        }
      }
    }
    // unit is reassigned on every loop, so RU is the unit of the last kept ALT.
    unit.assign(s, size_t(u));
    int cRef = repeatPrefix(ref.bases + 1, ref.length - 1, unit);
    int cAlt = repeatPrefix(alt.bases + 1, alt.length - 1, unit);
    // f counts the whole units in REF's own tail; subtracting f from both counts leaves repeat
    // counts relative to that.
    const int f = cRef / u;
    // Only an allele whose tail is entirely repeat extends into the reference, continuing from the
    // phase where the tail stopped.
    if (cRef == ref.length - 1) cRef = ref.length - 1 + referenceRepeat(ctx, unit, cRef % u);
    if (cAlt == alt.length - 1) cAlt = alt.length - 1 + referenceRepeat(ctx, unit, cAlt % u);
    const int rpaAlt = cAlt / u - f;
    rpaRef = cRef / u - f;
    if (rpaAlt == 0 || rpaRef == 0) return;
    rpaAlts.push_back(rpaAlt);
  }
  if (rpaAlts.empty()) return;
  addInfoFormatted(record, "RU", "%s", unit.c_str());
  setInfoFlag(record, "STR", true);
  // RPA gets the REF value first, then the ALT values in ALT order.
  addInfoInt(record, "RPA", rpaRef);
  for (int v : rpaAlts) addInfoInt(record, "RPA", v);
}

// ---- GC content ---------------------------------------------------------------

class GCContentAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  // The percentage is taken over the whole reference window; other characters such as N count in
  // neither total. Three C/G bases and one A/T give 75.00. When no reference is loaded, or the
  // window has no C or G, the value is 0.00.
  void annotate(VCFRecord& record, AnnotationContext& ctx) const override {
    long weak = 0, strong = 0;
    for (int32_t i = 0; ctx.refBases && i < ctx.refEnd - ctx.refStart; ++i) {
      const char b = ctx.refBases[i];
      weak += b == 'A' || b == 'T';
      strong += b == 'C' || b == 'G';
    }
    addInfoFormatted(record, "GC", "%.2f", strong ? 100.0 * double(strong) / double(strong + weak) : 0.0);
  }
};

// ---- Median metrics -------------------------------------------------------------

// The read offset facing reference position pos: inside a match or at a
// deletion (its first read offset), or in a soft clip reaching pos, counted
// from the aligned end of the clip.  -1 when none.
int32_t readOffsetAtPosition(const Read& r, int32_t pos) {
  // A leading soft clip (the first element, or nothing consumed yet) can face positions just
  // before r.pos: a 5-base leading clip on a read at 100 maps pos 97 to offset 5 - 3 = 2. A later
  // soft clip maps positions from the current reference point onward.
  int32_t ref = r.pos;
  int32_t query = 0;
  for (int32_t i = 0; i < r.nCigar; ++i) {
    const uint32_t w = r.cigarWord(i);
    const uint32_t op = w & 0xF;
    const int32_t len = int32_t(w >> 4);
    if (op == kCigarS) {
      if (i == 0 || query == 0) {
        if (pos < r.pos && pos >= r.pos - len) return len - (r.pos - pos);
      } else if (pos >= ref && pos < ref + len) {
        return query + (pos - ref);
      }
    } else if (op == kCigarM || op == kCigarEq || op == kCigarX) {
      if (pos >= ref && pos < ref + len) return query + (pos - ref);
    } else if (op == kCigarD) {
      // Inside a deletion, the offset is that of the first read base after the deleted span.
      if (pos >= ref && pos < ref + len) return query;
    }
    if (cigarConsumesReference(op)) ref += len;
    if (cigarConsumesQuery(op)) query += len;
  }
  return -1;
}

// Distance of offset o from the read start along the reference, soft clips
// and insertions counting nothing.
int32_t distanceFromReadStart(const Read& r, int32_t o) {
  // An offset inside an insertion or soft clip gets the distance reached so far. With CIGAR 3S5M,
  // offset 4 gives 1; with 2M1I3M, offset 2 or 3 gives 2.
  int32_t consumed = 0;
  int32_t d = 0;
  for (int32_t i = 0; i < r.nCigar; ++i) {
    const uint32_t w = r.cigarWord(i);
    const uint32_t op = w & 0xF;
    const int32_t len = int32_t(w >> 4);
    if (op == kCigarM || op == kCigarEq || op == kCigarX) {
      if (o < consumed + len) return d + (o - consumed);
      consumed += len;
      d += len;
    } else if (op == kCigarD) {
      d += len;
    } else if (op == kCigarI || op == kCigarS) {
      if (consumed + len >= o) return d;
      consumed += len;
    }
  }
  return d;
}

class MedianMetricsAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VCFRecord& record, AnnotationContext& ctx) const override;
};

void MedianMetricsAnnotator::annotate(VCFRecord& record, AnnotationContext& ctx) const {
  // Needs both scored clips and their likelihoods; otherwise nothing is written.
  if (!ctx.clips || !ctx.likelihoods) return;
  const auto& alts = altsOf(ctx);
  const size_t nAlleles = alts.size() + 1;
  // The read list is scanned once per sample, and each pass keeps only that sample's reads.
  for (size_t k = 0; k < sampleCount(ctx); ++k) {
    const int sid = sampleIdOf(ctx, k);
    std::vector<std::vector<int>> fragment(nAlleles), mapq(nAlleles), baseQ(nAlleles), position(nAlleles);
    for (size_t r = 0; r < ctx.clips->size(); ++r) {
      Read& read = *(*ctx.clips)[r].read;
      const double* row = ctx.likelihoodRow(r);
      // Reads are skipped when REF likelihood is NaN, when they belong to another sample, or when
      // MAPQ is outside 1 to 254.
      if (std::isnan(row[0]) || readSampleId(read) != sid || read.mapq < 1 || read.mapq > 254) continue;
      const int best = bestKeptAllele(row, alts);
      if (best < 0) continue;
      const size_t a = size_t(best);
      // Fragment length is kept for every allele, including REF; the other metrics are kept for
      // ALT reads only.
      fragment[a].push_back(std::abs(read.isize));
      if (a == 0) continue;
      mapq[a].push_back(read.mapq);
      if (ctx.pos >= read.end) continue;
      const int32_t o = readOffsetAtPosition(read, ctx.pos);
      if (o < 0 || o >= read.len) continue;
      // A position that falls in a deletion has no base to measure.
      int32_t remainder = o;
      bool inDeletion = false;
      for (int32_t i = 0; i < read.nCigar; ++i) {
        const uint32_t w = read.cigarWord(i);
        const uint32_t op = w & 0xF;
        if (op != kCigarM && op != kCigarEq && op != kCigarX && op != kCigarI && op != kCigarD && op != kCigarS) {
          continue;
        }
        const int32_t len = int32_t(w >> 4);
        remainder -= len;
        if (remainder <= 0) {
          inDeletion = op == kCigarD;
          break;
        }
      }
      if (inDeletion) continue;
      baseQ[a].push_back(read.getQuals()[o]);
      const int32_t d = distanceFromReadStart(read, o);
      // t sums the M, =, X and S lengths. With t = 100, d = 30 gives 30, and d = 80 gives 100 - 80
      // - 1 = 19.
      int32_t t = 0;
      for (int32_t i = 0; i < read.nCigar; ++i) {
        const uint32_t w = read.cigarWord(i);
        const uint32_t op = w & 0xF;
        if (op == kCigarM || op == kCigarEq || op == kCigarX || op == kCigarS) t += int32_t(w >> 4);
      }
      position[a].push_back(d < t - d ? d : t - d - 1);
    }
    const char* name = sampleName(ctx, k);
    // Dropped ALTs get no entry. Because medianOf returns 0 for an empty list, a kept allele
    // without reads writes 0. REF gets MFRL only.
    for (size_t a = 0; a < nAlleles; ++a) {
      if (droppedAllele(alts, int(a))) continue;
      addFormatInt(record, name, "MFRL", medianOf(fragment[a]));
      if (a == 0) continue;
      addFormatInt(record, name, "MBQ", medianOf(baseQ[a]));
      addFormatInt(record, name, "MPOS", medianOf(position[a]));
      addFormatInt(record, name, "MMQ", medianOf(mapq[a]));
    }
  }
}

// ---- Entropy and phasing keys -----------------------------------------------------

class EntropyAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VCFRecord& record, AnnotationContext& ctx) const override {
    // Runs only on scored clips without a pileup.
    if (!ctx.clips || ctx.pileup) return;
    int n = 0;
    std::map<int, int> perHaplotype;
    for (size_t r = 0; r < ctx.clips->size(); ++r) {
      const ReadClip& clip = (*ctx.clips)[r];
      // Only clips whose span [sloc, eloc) contains pos take part.
      if (int64_t{clip.sloc} > ctx.pos || int64_t{clip.eloc} <= ctx.pos) continue;
      if (ctx.likelihoods) {
        const double l = ctx.likelihoodRow(r)[0];
        // Only a REF likelihood NaN with its sign bit set is skipped; every other row counts,
        // including a NaN with the sign bit clear.
        if (std::isnan(l) && std::signbit(l)) continue;
      }
      ++n;
      const auto* indexed = dynamic_cast<const HaplotypeIndexedRead*>(clip.read);
      // Reads without a haplotype index count in n but join no haplotype group.
      if (indexed && indexed->haplotypeIndex() >= 0) ++perHaplotype[indexed->haplotypeIndex()];
    }
    // Without a read the entropy has no value.
    if (n == 0) return;
    // With n = 4 and haplotype counts 2 and 2, the value is (log10Factorial(4) -
    // 2·log10Factorial(2)) / 4.
    double sum = log10Factorial(n);
    for (const auto& [h, count] : perHaplotype) sum -= log10Factorial(count);
    addInfoFormatted(record, "Entropy", "%.2f", sum / n);
  }
};

// PGT and PID are written by the read-backed phaser; this family only
// declares them.
class PhaserAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  // Writes nothing; the keys are only declared in the header.
  void annotate(VCFRecord&, AnnotationContext&) const override {}
};

template <class X>
class MedianRawBuilder : public TemplateAnnotatorBuilder<X> {
 public:
  using TemplateAnnotatorBuilder<X>::TemplateAnnotatorBuilder;
  // Every raw key of a family built by this builder is merged by median.
  std::unique_ptr<Annotator::RawData> newRawData(const char* key) const override { return newMedianRawData(key); }
};

class EntropyBuilder : public TemplateAnnotatorBuilder<EntropyAnnotator> {
 public:
  using TemplateAnnotatorBuilder::TemplateAnnotatorBuilder;
  // Entropy raw values from different inputs are summed.
  std::unique_ptr<Annotator::RawData> newRawData(const char* key) const override { return newSumRawData(key); }
};

}  // namespace

// Sorts the caller's vector in place. {1,2,3} gives 2, and {3,4} gives (3 + 4 + 1) / 2 = 4.
int medianOf(std::vector<int>& values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  if (n % 2) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2] + 1) / 2;
}

AnnotatorBuilder& tandemRepeatAnnotatorBuilder() {
  // Built on first call; every call returns this same instance.
  static TemplateAnnotatorBuilder<TandemRepeatAnnotator> builder(tandemRepeatTable);
  return builder;
}

AnnotatorBuilder& gcContentAnnotatorBuilder() {
  static TemplateAnnotatorBuilder<GCContentAnnotator> builder(gcContentTable);
  return builder;
}

AnnotatorBuilder& medianMetricsAnnotatorBuilder() {
  static MedianRawBuilder<MedianMetricsAnnotator> builder(medianMetricsTable);
  return builder;
}

AnnotatorBuilder& phaserAnnotatorBuilder() {
  static MedianRawBuilder<PhaserAnnotator> builder(phaserTable);
  return builder;
}

AnnotatorBuilder& entropyAnnotatorBuilder() {
  static EntropyBuilder builder(entropyTable);
  return builder;
}
