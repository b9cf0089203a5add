// The steps of the feature-graph assembler: what the reads show at each
// reference position of a region (sites and their alleles), the soft-clipped
// read ends aligned back to the reference, the per-read scaffolds of alleles
// at the branching sites, their greedy merge into colours, and one haplotype
// per colour.  `FeatureGraphAssembler` runs them in order; they are exposed
// for the tests and for callers that trace them.
//
//   std::vector<FeatureSite> sites; std::vector<SoftClipMaps> clips;
//   collectFeatures(start, stop, readClips, ref, sites, clips, param);
//   std::vector<FeatureSite> branching, single;
//   selectFeatures(sites, branching, single, param);
//   ScaffoldMap map; buildScaffolds(start, stop, readClips, ref, branching, {}, map, param);
//   std::vector<Color> colors;
//   if (colorScaffolds(scaffoldRecords(map), branching, param.maxHaplotypes, colors)) ...
//
// Who owns what: everything belongs to one call on one region; the read
// pointers kept in the soft-clip maps and extensions are the caller's reads,
// which must outlive the call.  Positions are unsigned 0-based loci and the
// region is the half-open [start, stop) whose bases `ref` holds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/Haplotype.h"

class Read;
struct ReadClip;

using Locus = uint32_t;

// The settings of the feature-graph assembler; the caller owns them.
struct FeatureGraphParam {
  int32_t minClipLen = 10;     // read clips with fewer query bases are ignored
  int32_t minMapq = 20;        // reads mapped less confidently are ignored
  int32_t minBaseQual = 15;    // a base counts only above this quality
  int32_t minDepth = 0;        // sites with fewer observations never branch
  int32_t minIndelSupport = 2;
  double minIndelRatio = 0.01;  // of the site's observations
  int32_t minSnpSupport = 2;
  double minSnpRatio = 0.01;
  int32_t minScaffoldSupport = 0;
  uint32_t maxHaplotypes = 128;  // colours kept
  bool realignCigar = true;      // each haplotype's CIGAR by alignment to the reference
  bool extendSoftclip = false;   // align soft-clipped read ends back to the reference
  int32_t extendSoftclipThresh = -10;  // least alignment score per clipped base
};

// One allele of a site.  A one-base string is the read's base there; the
// empty string deletes the site's base; a longer one is inserted bases
// followed by the site's base, or for alleles made from soft clips the
// site's base followed by inserted bases (`insertionAfterBase`).
struct FeatureAllele {
  std::string seq;
  int32_t support = 0;
  bool insertionAfterBase = false;
};

struct FeatureSite {
  Locus pos = 0;
  char refBase = 'N';
  int32_t observations = 0;
  std::vector<FeatureAllele> alleles;  // in the order first seen

  // Records one occurrence: a new allele starts with `increment` as its
  // support (and the given form), a known one gains it; observations grow
  // by one either way.
  void addFeature(std::string_view allele, int32_t increment, bool insertionAfterBase = false) {
    // The walk over the reads comes here once per base, nearly always with
    // a base already seen: that case is counted inline.
    const int32_t known = allele.size() == 1 ? baseIndex(allele[0]) : -1;
    if (known >= 0) {
      ++observations;
      alleles[size_t(known)].support += increment;
      return;
    }
    addOther(allele, increment, insertionAfterBase);
  }
  // Index of the allele in `alleles`, or -1.
  int32_t find(std::string_view allele) const {
    if (allele.size() == 1 && baseSlot(allele[0]) >= 0) return baseIndex(allele[0]);
    return findOther(allele);
  }

 private:
  static int32_t baseSlot(char b) {
    switch (b) {
      case 'A': return 0;
      case 'C': return 1;
      case 'G': return 2;
      case 'T': return 3;
      default: return -1;
    }
  }
  // Index of a one-base allele A, C, G or T; -1 for any other base or one
  // not seen yet.
  int32_t baseIndex(char b) const {
    const int32_t slot = baseSlot(b);
    return slot >= 0 ? baseIndex_[slot] : -1;
  }
  void addOther(std::string_view allele, int32_t increment, bool insertionAfterBase);
  int32_t findOther(std::string_view allele) const;

  // One-base alleles A, C, G, T are looked up by base, every other string
  // in the map: the per-base walk stays clear of string comparisons.
  int32_t baseIndex_[4] = {-1, -1, -1, -1};
  std::map<std::string, int32_t, std::less<>> otherIndex_;
};

// Longer first, then bytewise: merging relies on meeting longer keys first.
struct ClipOrder {
  bool operator()(const std::string& a, const std::string& b) const {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  }
};

// The soft-clipped ends of reads at one position.  Leading keys are stored
// reversed (first character next to the aligned part); trailing ones in
// read order.  Leading clips sit at the read's alignment start, trailing
// ones at its end.
struct SoftClipMaps {
  std::map<std::string, std::vector<const Read*>, ClipOrder> leading, trailing;
};

struct ClipFeature {
  Locus pos = 0;
  std::string allele;
};

// One merged clipped sequence at a position and side; `features` stay empty
// when its alignment to the reference was not accepted.
struct ClipExtension {
  std::string clipSeq;              // as stored in SoftClipMaps
  std::vector<const Read*> reads;   // sorted by address for binary search
  std::vector<ClipFeature> features;  // in genome order
};

struct ClipExtensions {
  std::vector<ClipExtension> leading, trailing;
};

// The allele a read shows at each feature site, -1 where it shows none of
// the site's alleles.  Only the covered span is stored: entries[i] belongs
// to site first + i and every site outside the span holds -1.
struct Scaffold {
  int32_t first = 0;
  std::vector<int32_t> entries;  // first and last entries are 0 or more

  int32_t end() const { return first + int32_t(entries.size()); }
  int32_t at(int32_t site) const {
    return site >= first && site < end() ? entries[size_t(site - first)] : -1;
  }
  bool operator==(const Scaffold& o) const = default;
};

// Element by element; at the first difference a -1 ranks after an index
// and a smaller index first: scaffolds come by their first covered site.
struct ScaffoldOrder {
  bool operator()(const Scaffold& a, const Scaffold& b) const;
};
using ScaffoldMap = std::map<Scaffold, int32_t, ScaffoldOrder>;

struct ScaffoldRecord {
  Scaffold scaffold;
  int32_t support = 0;
};

// A partial haplotype agreeing with every scaffold merged into it.
struct Color {
  std::vector<int32_t> alleles;  // one per feature site, -1 where still open
  double score = 0;
};

// Whether a read clip takes part: enough query bases, mapping quality, mate
// on the same contig, and overlap with [start, stop).
bool eligibleClip(const ReadClip& clip, Locus start, Locus stop, const FeatureGraphParam& param);

// Rebuilds one site (and with extendSoftclip one soft-clip map) per position
// of [start, stop) from the eligible clips, in their order.
void collectFeatures(Locus start, Locus stop, const std::vector<ReadClip>& clips, const char* ref,
                     std::vector<FeatureSite>& sites, std::vector<SoftClipMaps>& softClips,
                     const FeatureGraphParam& param);

// Aligns the merged soft clips of every position to the neighbouring
// reference; accepted alignments add their alleles to `sites` with the
// number of reads behind them as support.  `out` gets one entry per
// position.
void handleSoftClips(Locus start, Locus stop, const char* ref, const std::vector<SoftClipMaps>& softClips,
                     std::vector<FeatureSite>& sites, std::vector<ClipExtensions>& out, int32_t threshold);

// Keeps the alleles that pass the support and ratio tests: sites with two or
// more become feature sites, sites with one non-reference allele single
// features.  Appends in position order.
void selectFeatures(const std::vector<FeatureSite>& sites, std::vector<FeatureSite>& featureSites,
                    std::vector<FeatureSite>& singleFeatures, const FeatureGraphParam& param);

// One scaffold per fragment, counted: consecutive clips of a read build
// one, and the two reads of a pair (same name, mate mapped) are joined,
// mates showing different alleles at a site leaving it open.  Around an
// insertion or deletion allele a read counts only when it spans the
// stretch the event may slide along (in `ref`, the region's bases), widened
// by the few bases an aligner needs to place the gap, and for an insertion
// by its length as well unless the read shows it: a read ending inside
// aligns without the event and would pass for reference support.  Those
// seen fewer than minScaffoldSupport times are dropped.  `extensions` is
// empty unless extendSoftclip is set.
struct ScaffoldReads {
  int64_t showing = 0;   // reads showing an allele of a feature site
  int64_t spanning = 0;  // those of them that count at one or more sites
};
ScaffoldReads buildScaffolds(Locus start, Locus stop, const std::vector<ReadClip>& clips, const char* ref,
                             const std::vector<FeatureSite>& featureSites,
                             const std::vector<ClipExtensions>& extensions, ScaffoldMap& out,
                             const FeatureGraphParam& param);
void addScaffold(ScaffoldMap& map, const Scaffold& scaffold);
std::vector<ScaffoldRecord> scaffoldRecords(const ScaffoldMap& map);

// Merges the records greedily into colours, ranks them, keeps the first
// maxHaplotypes and fills their open sites with each site's last allele
// (`beforeCompletion`, when given, receives them ranked and cut but unfilled).
// False, with `out` empty, when the merge would exceed a fixed amount of
// work (sites compared): a region whose reads combine alleles at random
// fails instead of running for hours.
[[nodiscard]] bool colorScaffolds(const std::vector<ScaffoldRecord>& records,
                                  const std::vector<FeatureSite>& featureSites, uint32_t maxHaplotypes,
                                  std::vector<Color>& out, std::vector<Color>* beforeCompletion = nullptr);
// The first colour (in `colors` order) agreeing with the scaffold on its
// span, or -1.
int32_t firstCompatibleColor(const std::vector<Color>& colors, const Scaffold& scaffold);

// The reference of [start, stop) with the colour's alleles (feature sites
// beyond the colour's length are left as reference) and every single
// feature applied; with realignCigar its CIGAR comes from aligning it to the
// reference when that succeeds.  Bases owned; location and score unset.
std::unique_ptr<Haplotype> createHaplotype(const std::vector<FeatureSite>& featureSites,
                                           const std::vector<int32_t>& color,
                                           const std::vector<FeatureSite>& singleFeatures, Locus start, Locus stop,
                                           const char* ref, bool realignCigar);
// Appends the allele's bases and CIGAR elements.
void applyAllele(const FeatureAllele& allele, std::string& bases, Cigar& cigar);

// "i:pos_allele+" for every covered site, "-" for the empty allele.
std::string scaffoldText(const Scaffold& scaffold, const std::vector<FeatureSite>& featureSites);
