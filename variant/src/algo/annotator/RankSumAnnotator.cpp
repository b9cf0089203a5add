// Rank-sum and read-position annotations: ALT-supporting reads against
// REF-supporting reads.
#include <cmath>
#include <cstring>
#include <map>

#include "algo/annotator/AnnotatorUtil.h"
#include "algo/annotator/GermlineAnnotators.h"
#include "algo/annotator/RawData.h"
#include "algo/annotator/ReadRules.h"
#include "base/math/functions.h"

namespace {

using namespace annot;

// Header lines for every key this family can own, ended by the all-null row. The AS_ keys are
// Number=A (one value per ALT), while each AS_RAW_ key is a single string carrying every allele.
const HeaderDesc rankSumTable[] = {
    {HeaderDesc::kInfo, "BaseQRankSum", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {HeaderDesc::kInfo, "ClippingRankSum", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases\""},
    {HeaderDesc::kInfo, "MQRankSum", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {HeaderDesc::kInfo, "ReadPosRankSum", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {HeaderDesc::kInfo, "ReadPosEndDist", "1", "Float", "\"Mean distance from either end of read\""},
    {HeaderDesc::kInfo, "NBQ", "1", "Float", "\"Mean Neighboring Base Quality, includes 5bp on both sides\""},
    {HeaderDesc::kInfo, "AS_BaseQRankSum", "A", "Float",
     "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {HeaderDesc::kInfo, "AS_MQRankSum", "A", "Float",
     "\"Allele-specific Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {HeaderDesc::kInfo, "AS_ReadPosRankSum", "A", "Float",
     "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {HeaderDesc::kInfo, "AS_RAW_BaseQRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {HeaderDesc::kInfo, "AS_RAW_MQRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {HeaderDesc::kInfo, "AS_RAW_ReadPosRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// The three allele-specific tests: final key, raw key.
struct AlleleSpecificKeys {
  const char* key;
  const char* raw;
};
// Each pair links a per-ALT z-score key to the histogram key that carries its raw data.
// addHeaderLines, histogram and the output loop all walk these same pairs.
constexpr AlleleSpecificKeys kMQ{"AS_MQRankSum", "AS_RAW_MQRankSum"};
constexpr AlleleSpecificKeys kReadPos{"AS_ReadPosRankSum", "AS_RAW_ReadPosRankSum"};
constexpr AlleleSpecificKeys kBaseQ{"AS_BaseQRankSum", "AS_RAW_BaseQRankSum"};

// Distance of offset o from the nearer end of a read of length len.
inline int readPosition(int o, int len) { return o < len / 2 ? o : len - o - 1; }

// Values for the four rank-sum tests. One instance collects REF-supporting reads and another
// collects ALT-supporting reads.
struct ClassLists {
  std::vector<int> baseQ, mapQ, readPos, clipping;
};

class RankSumAnnotator : public Annotator {
 public:
  RankSumAnnotator(const HeaderDesc* table, bool gvcf) : Annotator(table, gvcf) {}
  void annotate(VCFRecord& record, AnnotationContext& ctx) const override;
  // Runs before the base class writes header lines, so infoKeys already holds this mode's choice.
  // gVCF mode calls moveKey with the final key first and the raw key second; other modes use the
  // reverse order.
  void addHeaderLines(VCFHeader& header) override {
    for (const auto& k : {kBaseQ, kMQ, kReadPos}) {
      if (gvcf) moveKey(infoKeys, k.key, k.raw);
      else moveKey(infoKeys, k.raw, k.key);
    }
    Annotator::addHeaderLines(header);
  }

 private:
  // Fixed at -1 for every test of this family and handed to rankSumTest.
  const int correction_ = -1;

  // Returns null when neither key of the test is among this annotator's INFO keys, so that test's
  // counting is skipped. The histogram is named by the raw key because that is the key its format
  // reports.
  std::unique_ptr<ASKVRawData<int, int>> histogram(const AlleleSpecificKeys& k) const {
    if (!hasInfoKey(k.key) && !hasInfoKey(k.raw)) return nullptr;
    return std::make_unique<ASKVRawData<int, int>>(k.raw);
  }
};

void RankSumAnnotator::annotate(VCFRecord& record, AnnotationContext& ctx) const {
  // With neither pileup nor scored clips, the site is annotated from raw values already in INFO
  // (the third branch below).
  const bool joint = !ctx.pileup && !ctx.clips;
  // For variant type 0 no test is computed. In joint mode the listed inherited keys are erased so
  // that none of them survives into the output.
  if (ctx.variantType == 0) {
    if (joint) {
      for (const char* key : {"BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "AS_RAW_BaseQRankSum",
                              "AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum", "ReadPosEndDist", "NBQ"}) {
        record.info.erase(key);
      }
    }
    return;
  }
  const auto& alts = altsOf(ctx);
  // kept maps a compact index to an original allele index, REF first; keptIndex is its inverse,
  // with -1 for dropped (length 0) ALTs. ALT lengths {1,0,2} give kept {0,1,3} and keptIndex
  // {0,1,-1,2}.
  std::vector<int> kept{0};
  std::vector<int> keptIndex(alts.size() + 1, -1);
  keptIndex[0] = 0;
  for (size_t i = 0; i < alts.size(); ++i) {
    if (alts[i].length == 0) continue;
    keptIndex[i + 1] = int(kept.size());
    kept.push_back(int(i + 1));
  }
  auto mqHist = histogram(kMQ);
  auto rpHist = histogram(kReadPos);
  auto bqHist = histogram(kBaseQ);
  for (auto* h : {mqHist.get(), rpHist.get(), bqHist.get()}) {
    // The read-based paths index maps() directly, so one map per kept allele is allocated up
    // front. In joint mode accumulate grows the maps itself.
    if (h && !joint) h->maps().resize(kept.size());
  }

  ClassLists ref, alt;
  double rpSum = 0, nbqSum = 0;
  long rpCount = 0, nbqCount = 0;
  // Qualities of the bases within five of an ALT base, both sides.
  auto addNeighbourhood = [&](int o, int len, auto qualAt) {
    // The window is clipped to the read. An ALT base at offset 2 of a 100-base read adds the
    // qualities of offsets 0 to 7, which is eight values.
    for (int i = std::max(0, o - 5); i <= std::min(len - 1, o + 5); ++i) {
      nbqSum += qualAt(i);
      ++nbqCount;
    }
  };

  // Scored-clip path: each read goes to the allele its likelihood row clearly favours, and only
  // that allele's lists and histograms receive its values.
  if (ctx.clips && ctx.likelihoods) {
    for (size_t r = 0; r < ctx.clips->size(); ++r) {
      const ReadClip& clip = (*ctx.clips)[r];
      Read& read = *clip.read;
      // Reads with MAPQ 0 or 255 are left out of every list and histogram.
      if (read.mapq == 0 || read.mapq == 255) continue;
      const double* row = ctx.likelihoodRow(r);
      // Any NaN REF likelihood skips the read, whatever its sign bit.
      if (std::isnan(row[0])) continue;
      const int a = informativeAllele(row, alts);
      if (a < 0) continue;
      ClassLists& lists = a == 0 ? ref : alt;
      // a is never a dropped ALT here, because the allele choice returns -1 for those; k is
      // therefore a valid index into the pre-sized maps.
      const int k = keptIndex[size_t(a)];
      const uint8_t* quals = read.getQuals();
      // Clips of a mate take their qualities through ReadClip::getQual instead of the read's own
      // quality array.
      auto qualAt = [&](int i) { return clip.mate ? ReadClip::getQual(clip, i) : int(quals[i]); };
      int32_t start, end;
      trimmedWindow(read, start, end);
      // With deletions allowed, a position inside a deletion yields the deletion's first read
      // offset, so such reads still give a base quality and position.
      const int32_t o = offsetAtPosition(read, ctx.pos, start, end, true);
      if (o >= 0 && o < read.len) {
        const int q = qualAt(o);
        const int rp = readPosition(o, read.len);
        lists.baseQ.push_back(q);
        lists.readPos.push_back(rp);
        if (bqHist) bqHist->maps()[size_t(k)][q] += 1;
        if (rpHist) rpHist->maps()[size_t(k)][rp] += 1;
        if (a != 0) addNeighbourhood(o, read.len, qualAt);
        rpSum += rp;
        ++rpCount;
      }
      // Clipping values are gathered only when there is no pileup, so ClippingRankSum can come
      // only from this path.
      if (!ctx.pileup) lists.clipping.push_back(read.len + clip.soff - clip.eoff);
      // Mapping quality is recorded for every assigned read, even when pos falls outside its
      // window and no base quality or position was taken.
      lists.mapQ.push_back(read.mapq);
      if (mqHist) mqHist->maps()[size_t(k)][read.mapq] += 1;
    }
  } else if (ctx.pileup) {
    // Pileup path: there are no likelihoods, so reads are classed by the base observed at pos. The
    // allele-specific histograms are not filled on this path.
    for (Read* read : ctx.readsAtPos()) {
      if (read->mapq == 0 || read->mapq == 255) continue;
      int32_t start, end;
      trimmedWindow(*read, start, end);
      const int32_t o = offsetAtPosition(*read, ctx.pos, start, end, false);
      if (o < 0 || o >= read->len) continue;
      const uint8_t* quals = read->getQuals();
      // Bases with quality below 6 are skipped.
      if (quals[o] < 6) continue;
      const char base = read->getBases()[o];
      bool isAlt = false;
      // A base equal to the first REF base is REF. Otherwise only a single-base ALT with that base
      // claims the read, and any other base drops the read.
      if (base != ctx.ref->bases[0]) {
        for (const Allele& allele : alts) isAlt = isAlt || (allele.length == 1 && allele.bases[0] == base);
        if (!isAlt) continue;
      }
      ClassLists& lists = isAlt ? alt : ref;
      const int rp = readPosition(o, read->len);
      lists.baseQ.push_back(quals[o]);
      lists.mapQ.push_back(read->mapq);
      lists.readPos.push_back(rp);
      if (isAlt) addNeighbourhood(o, read->len, [&](int i) { return int(quals[i]); });
      rpSum += rp;
      ++rpCount;
    }
  } else {
    // Merged allele i reads field kept[i] of each raw value; with kept {0,1,3}, merged allele 2
    // takes input field 3. Every raw key is erased whether or not it parsed; gVCF mode writes it
    // again from the histogram below.
    std::vector<int> alleleMap(kept.begin(), kept.end());
    std::string text;
    for (auto [h, key] : {std::pair{mqHist.get(), kMQ.raw}, std::pair{rpHist.get(), kReadPos.raw},
                          std::pair{bqHist.get(), kBaseQ.raw}}) {
      if (h && valueText(infoValues(record, key), text)) h->accumulate(alleleMap, text.data(), text.size());
      record.info.erase(key);
    }
  }

  // A test with an empty side yields NaN, and then its key is not written at all.
  auto writeZ = [&](const char* key, const std::vector<int>& a, const std::vector<int>& b) {
    const double z = rankSumTest(correction_, a, b);
    if (!std::isnan(z)) addInfoFormatted(record, key, "%.3f", z);
  };
  writeZ("BaseQRankSum", alt.baseQ, ref.baseQ);
  writeZ("ClippingRankSum", alt.clipping, ref.clipping);
  writeZ("MQRankSum", alt.mapQ, ref.mapQ);
  writeZ("ReadPosRankSum", alt.readPos, ref.readPos);
  // ReadPosEndDist averages over every read of both classes whose offset fell in the read; NBQ
  // averages only over ALT neighbourhoods.
  if (rpCount > 0) addInfoFormatted(record, "ReadPosEndDist", "%.3f", rpSum / double(rpCount));
  if (nbqCount > 0) addInfoFormatted(record, "NBQ", "%.3f", nbqSum / double(nbqCount));

  const std::pair<ASKVRawData<int, int>*, AlleleSpecificKeys> outputs[] = {
      {mqHist.get(), kMQ}, {rpHist.get(), kReadPos}, {bqHist.get(), kBaseQ}};
  for (const auto& [h, keys] : outputs) {
    if (!h) continue;
    // gVCF mode writes the merged histogram as the raw string and computes no z-score.
    if (gvcf) {
      std::string key, value;
      if (h->format(key, value)) addInfoFormatted(record, keys.raw, "%s", value.c_str());
      continue;
    }
    const auto& maps = h->maps();
    // The maps stay empty in joint mode when no input value was parsed.
    if (maps.empty()) continue;
    // Turns a histogram back into a list: {20:3, 30:1} becomes {20,20,20,30}. A negative count
    // adds nothing.
    auto expand = [](const std::map<int, int>& m) {
      std::vector<int> values;
      for (const auto& [v, count] : m) values.insert(values.end(), size_t(std::max(count, 0)), v);
      return values;
    };
    const std::vector<int> refValues = expand(maps[0]);
    // maps[0] is REF; each kept ALT is tested against it in order, giving one value per kept ALT.
    for (size_t k = 1; k < maps.size(); ++k) {
      const double z = rankSumTest(correction_, expand(maps[k]), refValues);
      // One entry per ALT; an ALT without a test gets VCF's missing value.
      if (std::isnan(z)) addInfoFormatted(record, keys.key, "%s", ".");
      else addInfoFormatted(record, keys.key, "%.3f", z);
    }
  }
}

class RankSumBuilder : public TemplateAnnotatorBuilder<RankSumAnnotator> {
 public:
  using TemplateAnnotatorBuilder::TemplateAnnotatorBuilder;
  // AS_RAW_ keys merge as histograms across inputs; every other key of this family merges by
  // median.
  std::unique_ptr<Annotator::RawData> newRawData(const char* key) const override {
    if (std::strncmp(key, "AS_RAW_", 7) == 0) return std::make_unique<ASKVRawData<int, int>>(key);
    return newMedianRawData(key);
  }
};

}  // namespace

// Ties are grouped by value in ascending order into (count in A, count in B) pairs. A {5,7}
// against B {5} gives {(1,1),(1,0)}.
double rankSumTest(int correction, const std::vector<int>& listA, const std::vector<int>& listB) {
  if (listA.empty() || listB.empty()) return NAN;
  std::map<int, std::pair<int, int>> byValue;
  for (int v : listA) ++byValue[v].first;
  for (int v : listB) ++byValue[v].second;
  RankSumCounts counts;
  counts.reserve(byValue.size());
  for (const auto& [v, c] : byValue) counts.push_back(c);
  return mannWhitneyZ(&correction, int(listA.size()), int(listB.size()), counts);
}

AnnotatorBuilder& rankSumAnnotatorBuilder() {
  // Built on first call; every call returns this same instance.
  static RankSumBuilder builder(rankSumTable);
  return builder;
}
