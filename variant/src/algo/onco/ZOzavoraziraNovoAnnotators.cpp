// Somalyx's per-sample rank sums: in each sample column, how the reads of
// the called ALT differ from the REF reads in base quality, clipping,
// mapping quality and position in the read, and where the ALT reads' bases
// sit.  A tumour read of mapping quality 0 or 255 says nothing; a normal's
// still counts, since any trace of the ALT in the normal is a reason for
// doubt.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "algo/annotator/AnnotatorUtil.h"
#include "algo/annotator/GermlineAnnotators.h"
#include "algo/annotator/ReadRules.h"
#include "algo/onco/Somalyx.h"
#include "algo/onco/ZOzavoraziraAnnotators.h"

namespace {

const HeaderDesc kRankSumTable[] = {
    {HeaderDesc::kFormat, "BaseQRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities per sample\""},
    {HeaderDesc::kFormat, "ClippingRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases per sample\""},
    {HeaderDesc::kFormat, "MQRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities per sample\""},
    {HeaderDesc::kFormat, "ReadPosRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias per sample\""},
    {HeaderDesc::kFormat, "ReadPosEndDistPS", "1", "Float", "\"Mean distance from either end of read per sample\""},
    {HeaderDesc::kFormat, "NBQPS", "1", "Float",
     "\"Mean Neighboring Base Quality, includes 5bp on both sides per sample\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

struct AlleleLists {
  std::vector<int> baseQ, clipping, mapQ, readPos;
};

class RankSumPerSampleAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VCFRecord& record, AnnotationContext& base) const override;

 private:
  // Ties above the exact small-sample range get half a rank towards zero.
  static constexpr int kCorrection = -1;
};

void RankSumPerSampleAnnotator::annotate(VCFRecord& record, AnnotationContext& base) const {
  if (!base.clips) return;
  const auto& ctx = dynamic_cast<const ZOzavoraziraAnnotationContext&>(base);
  // Realigned reads are cut to their clip window: the position in the read
  // and the bases left outside the window are those of the read as fetched.
  const std::vector<ReadClip>& asFetched = ctx.originalClips ? *ctx.originalClips : *ctx.clips;
  const size_t nAlleles = size_t(ctx.alleleCount());
  for (size_t s = 0; s < ctx.sampleNames->size(); ++s) {
    const int32_t sample = (*ctx.sampleIds)[s];
    AlleleLists lists[2];  // REF, called ALT
    long nPos = 0, sumPos = 0, nbqSum = 0, nbqBases = 0;
    for (size_t c = 0; c < ctx.clips->size(); ++c) {
      const double* row = ctx.likelihoodRow(c);
      const ReadClip& clip = asFetched[c];
      const Read& read = *clip.read;
      if (std::isnan(row[0]) || annot::readSampleId(read) != sample) continue;
      if (sample != ctx.normalIndex && (read.mapq == 0 || read.mapq == 255)) continue;
      const int32_t best = confidentAllele(row, nAlleles);
      if (best != 0 && best != ctx.calledAlt + 1) continue;
      AlleleLists& own = lists[best == 0 ? 0 : 1];
      int32_t start = 0, end = 0;
      annot::trimmedWindow(read, start, end);
      bool inDeletion = false;
      int32_t o = annot::offsetAtPosition(read, record.pos, start, end, true, &inDeletion);
      // Within a deletion the base is the one just before it.
      if (o >= 0 && inDeletion) --o;
      const int32_t n = read.len;
      if (o >= 0 && o < n) {
        const uint8_t* quals = read.quals;
        const int32_t d = o < n / 2 ? o : n - 1 - o;
        own.baseQ.push_back(quals[o]);
        own.mapQ.push_back(read.mapq);
        own.readPos.push_back(d);
        if (best != 0)
          for (int32_t j = std::max(o - 5, 0); j <= std::min(o + 5, n - 1); ++j) {
            nbqSum += quals[j];
            ++nbqBases;
          }
        ++nPos;
        sumPos += d;
      }
      own.clipping.push_back(n - (clip.eoff - clip.soff));
    }
    const char* name = (*ctx.sampleNames)[s].c_str();
    auto write = [&](const char* key, double value) { addFormatFormatted(record, name, key, "%.3f", value); };
    auto writeZ = [&](const char* key, const std::vector<int> AlleleLists::*list) {
      const double z = rankSumTest(kCorrection, lists[1].*list, lists[0].*list);
      if (!std::isnan(z)) write(key, z);
    };
    writeZ("BaseQRankSumPS", &AlleleLists::baseQ);
    writeZ("ClippingRankSumPS", &AlleleLists::clipping);
    writeZ("MQRankSumPS", &AlleleLists::mapQ);
    writeZ("ReadPosRankSumPS", &AlleleLists::readPos);
    if (nPos > 0) write("ReadPosEndDistPS", double(sumPos) / double(nPos));
    if (nbqBases > 0) write("NBQPS", double(nbqSum) / double(nbqBases));
  }
}

// Only Somalyx asks for these keys.
struct Registration {
  Registration() {
    for (const HeaderDesc* d = kRankSumTable; d->key; ++d)
      registerAnnotatorBuilder(annotationRegistryFormat(), d->key, &builder);
  }
  AlgoSpecificAnnotatorBuilder<RankSumPerSampleAnnotator, Somalyx> builder{kRankSumTable};
};
Registration rankSumPerSampleRegistration;

}  // namespace
