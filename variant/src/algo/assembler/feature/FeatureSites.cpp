// Sites and their alleles: the walk over the reads and the thresholds that
// turn sites into feature sites and single features.
#include <algorithm>
#include <array>
#include <string_view>

#include "algo/assembler/feature/AlleleWalk.h"
#include "algo/assembler/feature/FeatureGraph.h"
#include "readdata/bam/BamRecord.h"

namespace {

// Index of the first CIGAR element that is not a hard clip.
int32_t firstUnclippedElement(const Read& read) {
  // The low four bits of each CIGAR word hold the operation; if every element is a hard clip, the
  // result equals nCigar.
  int32_t i = 0;
  while (i < read.nCigar && (read.cigarWord(i) & 0xf) == kCigarH) ++i;
  return i;
}

}  // namespace

// Looks up only alleles that are not indexed by base slot; -1 when the allele has not been seen.
int32_t FeatureSite::findOther(std::string_view allele) const {
  auto it = otherIndex_.find(allele);
  return it == otherIndex_.end() ? -1 : it->second;
}

// Each call adds one observation, whatever the increment. A known allele gains only the increment,
// and a new one is appended, so alleles keep the order they were first seen in.
void FeatureSite::addOther(std::string_view allele, int32_t increment, bool insertionAfterBase) {
  ++observations;
  const int32_t known = find(allele);
  if (known >= 0) {
    alleles[size_t(known)].support += increment;
    return;
  }
  const int32_t index = int32_t(alleles.size());
  alleles.push_back(FeatureAllele{std::string(allele), increment, insertionAfterBase});
  // A single base with a slot is indexed in the fixed table; deletions, insertions and other
  // characters go to the map.
  const int32_t slot = allele.size() == 1 ? baseSlot(allele[0]) : -1;
  if (slot >= 0) baseIndex_[slot] = index;
  else otherIndex_.emplace(std::string(allele), index);
}

// Needs at least minClipLen query bases, enough mapping quality, no bad-mate flag, and a reference
// span that overlaps [start, stop).
bool eligibleClip(const ReadClip& clip, Locus start, Locus stop, const FeatureGraphParam& param) {
  const Read& read = *clip.read;
  return clip.eoff - clip.soff >= param.minClipLen && int32_t(read.mapq) >= param.minMapq &&
         !(read.flagWord() & kFlagBadMate) && clip.sloc < stop && clip.eloc > start;
}

void collectFeatures(Locus start, Locus stop, const std::vector<ReadClip>& clips, const char* ref,
                     std::vector<FeatureSite>& sites, std::vector<SoftClipMaps>& softClips,
                     const FeatureGraphParam& param) {
  sites.clear();
  softClips.clear();
  // An empty or reversed region gives no sites.
  const size_t n = stop > start ? size_t(stop - start) : 0;
  sites.resize(n);
  softClips.resize(n);
  for (size_t i = 0; i < n; ++i) {
    sites[i].pos = start + Locus(i);
    sites[i].refBase = ref[i];
  }
  std::string pending, key;
  std::vector<uint8_t> qualBuffer;
  // Nearly every allele is a base already seen at its position: those are
  // counted here, in a table small enough for the core's nearest cache, and
  // added to their sites at the end.  A base's first sighting goes to its
  // site at once, so that alleles keep the order they were first seen in.
  static constexpr auto kSlot = [] {
    std::array<int8_t, 256> slot{};
    slot.fill(-1);
    slot['A'] = 0, slot['C'] = 1, slot['G'] = 2, slot['T'] = 3;
    return slot;
  }();
  // Four counters per position, one per base, indexed 4 * offset + slot.
  std::vector<int32_t> seen(4 * n, 0);
  auto emit = [&](Locus pos, std::string_view allele) {
    const size_t i = pos - start;
    if (allele.size() == 1) {
      const int8_t slot = kSlot[uint8_t(allele[0])];
      // The post-increment returns 0 only on a base's first sighting, which then falls through to
      // addFeature; later sightings are only counted.
      if (slot >= 0 && seen[4 * i + size_t(slot)]++ > 0) return;
    }
    sites[i].addFeature(allele, 1);
  };
  for (size_t c = 0; c < clips.size(); ++c) {
    featuregraph::prefetchAhead(clips, c, true);
    const ReadClip& clip = clips[c];
    if (!eligibleClip(clip, start, stop, param)) continue;
    const Read& read = *clip.read;
    const char* bases = clip.read->getBases();
    const featuregraph::ClipQuals quals(clip, qualBuffer);
    const int32_t leadingIndex = firstUnclippedElement(read);
    // A soft clip keeps the run of confident bases next to the aligned part.
    auto softClip = [&](const CigarWalker& w) {
      key.clear();
      // Soft clips are filed by the reference position where the clip meets the alignment.
      SoftClipMaps& maps = softClips[Locus(w.refBegin) - start];
      // The element right after the leading hard clips is the leading soft clip; any other soft
      // clip is treated as trailing.
      if (w.nextIndex - 1 == leadingIndex) {
        // A leading clip that reaches past the clip's query end is skipped, though the walk goes
        // on.
        if (w.queryEnd > clip.eoff) return true;
        const int32_t low = std::max(w.queryBegin, clip.soff);
        // Bases are read from the aligned edge outward, so a leading key holds them in reverse.
        // The key stops at the first base whose quality is not above minBaseQual.
        for (int32_t q = w.queryEnd - 1; q >= low && quals[q] > param.minBaseQual; --q) key.push_back(bases[q]);
        if (!key.empty()) maps.leading[key].push_back(&read);
      } else {
        if (clip.soff > w.queryBegin) return true;
        const int32_t high = std::min(w.queryEnd, clip.eoff);
        for (int32_t q = w.queryBegin; q < high && quals[q] > param.minBaseQual; ++q) key.push_back(bases[q]);
        if (!key.empty()) maps.trailing[key].push_back(&read);
      }
      return true;
    };
    featuregraph::walkAlleles<featuregraph::DeletionRule::kSites>(clip, start, stop, quals, param.minBaseQual,
                                                                  param.extendSoftclip, pending, emit, softClip);
  }
  for (size_t i = 0; i < n; ++i) {
    for (size_t slot = 0; slot < 4; ++slot) {
      // Example: A seen 3 times gives more = 2; the first sighting already added support 1, so the
      // total becomes 3.
      const int32_t more = seen[4 * i + slot] - 1;
      if (more <= 0) continue;
      FeatureSite& site = sites[i];
      // This lookup cannot fail, because more > 0 means the first sighting already added the base
      // to the site.
      site.alleles[size_t(site.find(std::string_view(&"ACGT"[slot], 1)))].support += more;
      site.observations += more;
    }
  }
}

// One-character alleles use the SNP thresholds; deletions (empty) and longer alleles use the indel
// ones. Example: with 40 observations and a ratio of 0.1, an allele needs support of at least 4.
void selectFeatures(const std::vector<FeatureSite>& sites, std::vector<FeatureSite>& featureSites,
                    std::vector<FeatureSite>& singleFeatures, const FeatureGraphParam& param) {
  for (const FeatureSite& site : sites) {
    if (site.observations < param.minDepth) continue;
    FeatureSite kept;
    kept.pos = site.pos;
    kept.refBase = site.refBase;
    kept.observations = site.observations;
    for (const FeatureAllele& a : site.alleles) {
      const bool snp = a.seq.size() == 1;
      const int32_t minSupport = snp ? param.minSnpSupport : param.minIndelSupport;
      const double minRatio = snp ? param.minSnpRatio : param.minIndelRatio;
      if (a.support >= minSupport && double(a.support) >= double(site.observations) * minRatio)
        kept.addFeature(a.seq, a.support, a.insertionAfterBase);
    }
    // Two or more kept alleles make a feature site. A lone allele becomes a single feature unless
    // it is just the reference base.
    if (kept.alleles.size() >= 2) {
      featureSites.push_back(std::move(kept));
    } else if (kept.alleles.size() == 1) {
      const std::string& only = kept.alleles[0].seq;
      if (!(only.size() == 1 && only[0] == kept.refBase)) singleFeatures.push_back(std::move(kept));
    }
  }
}
