// Feature collection, selection and soft-clip extension on reads made from
// CIGAR text: what each read shows at each position, which sites branch,
// how clipped ends merge and which alignments count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/assembler/feature/FeatureGraph.h"
#include "algo/assembler/feature/feature_fixture.h"

namespace {

using featuretest::kStart;
using featuretest::Region;

// Region bases for every test in this file; the tests read sites[i] as the site at region offset
// i, so sites[2] is the position of reference G.
const std::string kRef = "ACGTACCTGAGGCTTAACGGATCCATGCAGTTCAGCTAAG";  // 40 bases

// "offset:allele(support)/observations" of every observed site.
std::string describe(const std::vector<FeatureSite>& sites) {
  std::string out;
  for (const FeatureSite& s : sites) {
    // Positions no eligible read reached stay at zero observations and are left out, so expected
    // strings list only what the reads covered.
    if (s.observations == 0) continue;
    out += std::to_string(s.pos - kStart) + ":";
    // A deletion allele has empty sequence and is printed as "-" so it stays visible, as in
    // "6:-(1)/1".
    for (size_t k = 0; k < s.alleles.size(); ++k)
      out += (k ? "," : "") + (s.alleles[k].seq.empty() ? "-" : s.alleles[k].seq) + "(" +
             std::to_string(s.alleles[k].support) + ")";
    out += "/" + std::to_string(s.observations) + " ";
  }
  return out;
}

// Expected text for offsets [from, to) each seen by one read showing the reference; refSites(0, 2)
// gives "0:A(1)/1 1:C(1)/1 ".
std::string refSites(uint32_t from, uint32_t to) {
  std::string out;
  for (uint32_t p = from; p < to; ++p) out += std::to_string(p) + ":" + kRef[p] + "(1)/1 ";
  return out;
}

TEST(FeatureCollection, AllelesEachReadShows) {
  struct Case {
    const char* what;
    uint32_t at;
    const char* cigar;
    std::string bases;
    int32_t lowQualityAt;  // query offset given quality 15, or -1
    std::string expected;
  };
  const std::string R = kRef;
  // In the last case the 10M reaches offset 39, the region's last base, so the three inserted
  // bases and the five after them add nothing.
  const std::vector<Case> cases = {
      {"a base at the quality threshold counts nothing; the insertion after it starts at the next base", 0,
       "5M2I5M", R.substr(0, 5) + "TT" + R.substr(5, 5), 4,
       refSites(0, 4) + "5:TT" + R[5] + "(1)/1 " + refSites(6, 10)},
      {"an insertion before a matched base joins it", 0, "5M2I5M", R.substr(0, 5) + "TT" + R.substr(5, 5), -1,
       refSites(0, 5) + "5:TT" + R[5] + "(1)/1 " + refSites(6, 10)},
      {"an insertion before a deletion is the first deleted position's allele", 0, "5M2I3D5M",
       R.substr(0, 5) + "TT" + R.substr(8, 5), -1,
       refSites(0, 5) + "5:TT(1)/1 6:-(1)/1 7:-(1)/1 " + refSites(8, 13)},
      {"an insertion at the region's end ends the walk", 30, "10M3I5M", R.substr(30, 10) + "GGG" + "ACGTA", -1,
       refSites(30, 40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh region per case keeps reads from earlier cases out of the counts.
    Region region(kRef);
    featuretest::TestRead& read = region.add(c.at, c.cigar, c.bases);
    // Offset 4 of the 5M2I5M read is the base just before the insertion; at quality 15 site 4
    // records nothing while the insertion still lands on site 5.
    if (c.lowQualityAt >= 0) read.qualStore[size_t(c.lowQualityAt)] = 15;
    std::vector<FeatureSite> sites;
    std::vector<SoftClipMaps> clips;
    // Default parameters, so soft-clip extension is off and the clip maps are not examined here.
    collectFeatures(kStart, region.stop(), region.clips(), kRef.data(), sites, clips, FeatureGraphParam());
    EXPECT_EQ(describe(sites), c.expected);
  }
}

TEST(FeatureCollection, ReadsAddUpAndIneligibleReadsAreLeftOut) {
  Region region(kRef);
  // Offset 2 (reference G) becomes T in every read below.
  std::string alt = kRef.substr(0, 12);
  alt[2] = 'T';
  region.add(0, "12M", alt);
  region.add(0, "12M", alt);
  region.add(0, "12M", alt).mapq = 19;                  // below the mapping quality
  region.add(0, "12M", alt).extraFlags = 1;             // mate on another contig
  region.add(0, "9M", alt.substr(0, 9));               // too few query bases
  std::vector<FeatureSite> sites;
  std::vector<SoftClipMaps> clips;
  collectFeatures(kStart, region.stop(), region.clips(), kRef.data(), sites, clips, FeatureGraphParam());
  // Only the first two reads count: one allele T with support 2 and two observations, with no
  // reference allele since no counted read shows G there.
  EXPECT_EQ(sites[2].alleles.size(), 1u);
  EXPECT_EQ(sites[2].alleles[0].seq, "T");
  EXPECT_EQ(sites[2].alleles[0].support, 2);
  EXPECT_EQ(sites[2].observations, 2);
}

TEST(FeatureCollection, AllelesComeInTheOrderFirstSeen) {
  // Reads in turn show one allele each at offset 2 (reference G): bases,
  // an insertion and an N interleaved, each seen again later.
  struct Case {
    std::vector<std::string> shown;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"T", "AAG", "G", "T", "N", "G", "N"}, "2:T(2),AAG(1),G(2),N(2)/7 "},
      {{"N", "G", "G", "AAG", "T", "AAG", "G"}, "2:N(1),G(3),AAG(2),T(1)/7 "},
  };
  for (const Case& c : cases) {
    Region region(kRef);
    for (const std::string& allele : c.shown) {
      // A longer allele is written as its first two characters inserted before offset 2; joined to
      // the matched G that follows, the site sees "AAG". This holds only because each such allele
      // here ends in the reference G.
      if (allele.size() > 1) {
        region.add(0, "2M2I10M", kRef.substr(0, 2) + allele.substr(0, 2) + kRef.substr(2, 10));
      } else {
        std::string bases = kRef.substr(0, 12);
        bases[2] = allele[0];
        region.add(0, "12M", bases);
      }
    }
    std::vector<FeatureSite> sites;
    std::vector<SoftClipMaps> clips;
    collectFeatures(kStart, region.stop(), region.clips(), kRef.data(), sites, clips, FeatureGraphParam());
    // Support counts repeats while the allele order stays fixed by first appearance, and N is kept
    // as an allele of its own.
    EXPECT_EQ(describe({sites[2]}), c.expected) << c.expected;
  }
}

TEST(FeatureCollection, SoftClipsKeepTheirConfidentRunNextToTheAlignment) {
  struct Case {
    const char* what;
    bool extend;
    int32_t lowQualityAt;
    std::string leadingKey, trailingKey;  // at the read's start (offset 10) and end (offset 20)
  };
  const std::vector<Case> cases = {
      {"leading keys are reversed, trailing ones in read order", true, -1, "AGG", "TCA"},
      {"a threshold-quality base next to the alignment records no leading clip", true, 2, "", "TCA"},
      {"a threshold-quality base inside the trailing clip cuts it", true, 14, "AGG", "T"},
      {"without extension no clip is kept", false, -1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Region region(kRef);
    // Query offsets 0-2 are the leading clip GGA, 3-12 the aligned bases at region offsets 10-19,
    // and 13-15 the trailing clip TCA.
    featuretest::TestRead& read = region.add(10, "3S10M3S", "GGA" + kRef.substr(10, 10) + "TCA");
    // Offset 2 is the clipped base next to the first aligned one; offset 14 is the middle base of
    // the trailing clip, leaving only T.
    if (c.lowQualityAt >= 0) read.qualStore[size_t(c.lowQualityAt)] = 15;
    FeatureGraphParam param;
    param.extendSoftclip = c.extend;
    std::vector<FeatureSite> sites;
    std::vector<SoftClipMaps> clips;
    collectFeatures(kStart, region.stop(), region.clips(), kRef.data(), sites, clips, param);
    std::string leading, trailing;
    // Maps are indexed by region offset: a leading clip is keyed at the first aligned offset (10),
    // a trailing one at one past the last (20).
    for (size_t i = 0; i < clips.size(); ++i) {
      for (const auto& [key, reads] : clips[i].leading) leading += std::to_string(i) + ":" + key;
      for (const auto& [key, reads] : clips[i].trailing) trailing += std::to_string(i) + ":" + key;
    }
    EXPECT_EQ(leading, c.leadingKey.empty() ? "" : "10:" + c.leadingKey);
    EXPECT_EQ(trailing, c.trailingKey.empty() ? "" : "20:" + c.trailingKey);
    // Whatever happens to the clips, collection adds alleles only from aligned bases 10-19.
    EXPECT_EQ(describe(sites), refSites(10, 20));
  }
}

TEST(FeatureSelection, SupportAndRatioDecideWhatBranches) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int32_t>> occurrences;  // allele, times seen
    const char* expected;  // "feature", "single" or "none"
    size_t keptAlleles;
  };
  const std::vector<Case> cases = {
      {"2 of 300 fails the ratio (2 < 3)", {{"A", 298}, {"G", 2}}, "none", 1},
      {"3 of 300 passes", {{"A", 297}, {"G", 3}}, "feature", 2},
      {"the reference and one alternative branch", {{"A", 5}, {"G", 5}}, "feature", 2},
      {"one alternative alone is a single feature", {{"G", 5}, {"C", 1}}, "single", 1},
      {"a deletion alone is a single feature", {{"", 4}}, "single", 1},
      {"an insertion seen once fails the indel support", {{"A", 9}, {"TTA", 1}}, "none", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FeatureSite site;
    site.pos = kStart;
    site.refBase = 'A';
    // Each occurrence is added with support 1, so an allele's support equals its count; 2 of 300
    // is below the 3 that a 1% ratio of 300 needs.
    for (const auto& [allele, times] : c.occurrences)
      for (int32_t i = 0; i < times; ++i) site.addFeature(allele, 1);
    std::vector<FeatureSite> features, singles;
    selectFeatures({site}, features, singles, FeatureGraphParam());
    // Features are checked first, so a site reported as both would read "feature".
    const std::string got = !features.empty() ? "feature" : !singles.empty() ? "single" : "none";
    EXPECT_EQ(got, c.expected);
    if (!features.empty()) {
      EXPECT_EQ(features[0].alleles.size(), c.keptAlleles);
    }
  }
  // With a minimum depth the same site is passed over.
  FeatureSite site;
  site.refBase = 'A';
  // Ten observations in all (five A, five G), one short of the minimum depth of 11.
  for (int i = 0; i < 5; ++i) site.addFeature("A", 1), site.addFeature("G", 1);
  FeatureGraphParam param;
  param.minDepth = 11;
  std::vector<FeatureSite> features, singles;
  selectFeatures({site}, features, singles, param);
  EXPECT_TRUE(features.empty() && singles.empty());
}

// Soft-clip maps filled by hand: reads stand for themselves by address.
struct Clips {
  std::vector<Read> reads = std::vector<Read>(8);
  std::vector<SoftClipMaps> maps = std::vector<SoftClipMaps>(kRef.size());
  std::vector<FeatureSite> sites;
  Clips() {
    sites.resize(kRef.size());
    for (size_t i = 0; i < kRef.size(); ++i) sites[i].pos = kStart + uint32_t(i), sites[i].refBase = kRef[i];
  }
  void trailing(size_t at, const std::string& key, std::vector<int> who) {
    // Every read listed is appended under the same key, so one key can carry several reads.
    for (int r : who) maps[at].trailing[key].push_back(&reads[size_t(r)]);
  }
  void leading(size_t at, const std::string& key, std::vector<int> who) {
    for (int r : who) maps[at].leading[key].push_back(&reads[size_t(r)]);
  }
  // handleSoftClips fills one ClipExtensions per region offset, aligning each clip and adding
  // accepted bases as alleles to sites.
  std::vector<ClipExtensions> run(int32_t threshold = -10) {
    std::vector<ClipExtensions> out;
    handleSoftClips(kStart, kStart + uint32_t(kRef.size()), kRef.data(), maps, sites, out, threshold);
    return out;
  }
};

// Renders extensions as "clipSeq[reads] offset:allele ...;" so both merging and the alleles made
// can be compared in one string.
std::string describe(const std::vector<ClipExtension>& list) {
  std::string out;
  for (const ClipExtension& e : list) {
    out += e.clipSeq + "[" + std::to_string(e.reads.size()) + "]";
    for (const ClipFeature& f : e.features) out += " " + std::to_string(f.pos - kStart) + ":" + f.allele;
    out += ";";
  }
  return out;
}

TEST(SoftClipExtension, ClipsMergeIntoTheLongestAgreeingOne) {
  Clips c;
  // AC is a prefix of ACGT and merges into it, giving five reads; CG disagrees from its first base
  // and stays apart.
  c.trailing(5, "ACGT", {0, 1, 2});
  c.trailing(5, "AC", {3, 4});
  c.trailing(5, "CG", {5});
  c.leading(30, "AGG", {0});  // clipped as GGA
  c.leading(30, "AT", {1});   // clipped as TA: differs next to the alignment
  c.leading(30, "AG", {2});   // clipped as GA
  // A threshold of -1000 leaves alignment acceptance out of the way, so only merging is tested.
  const std::vector<ClipExtensions> out = c.run(-1000);
  std::string trailing, leading;
  for (const ClipExtension& e : out[5].trailing) trailing += e.clipSeq + std::to_string(e.reads.size()) + " ";
  for (const ClipExtension& e : out[30].leading) leading += e.clipSeq + std::to_string(e.reads.size()) + " ";
  EXPECT_EQ(trailing, "ACGT5 CG1 ");
  EXPECT_EQ(leading, "AGG2 AT1 ");
  // Merged read lists come out in address order, which here is index order 0 to 4.
  EXPECT_TRUE(std::is_sorted(out[5].trailing[0].reads.begin(), out[5].trailing[0].reads.end()));
}

TEST(SoftClipExtension, AcceptedAlignmentsBecomeAlleles) {
  struct Case {
    const char* what;
    bool leading;
    size_t at;
    std::string key;
    int32_t threshold;
    std::string expected;
  };
  std::string mismatched = kRef.substr(20, 10);  // four mismatches: 6 x 25 - 4 x 50 = -50
  // Each chosen position is swapped for A, or for C where it already holds A, so all four are
  // mismatches.
  for (size_t i : {1, 3, 6, 8}) mismatched[i] = mismatched[i] == 'A' ? 'C' : 'A';
  std::string expectMismatched = mismatched + "[2]";
  for (size_t i = 0; i < 10; ++i) expectMismatched += " " + std::to_string(20 + i) + ":" + mismatched[i];
  // Threshold -5 over 10 bases needs a score of at least -50, which the -50 meets; -4 needs -40,
  // so the same clip is listed without alleles.
  const std::vector<Case> cases = {
      {"four matching bases", false, 20, kRef.substr(20, 4), -10,
       kRef.substr(20, 4) + "[2] 20:" + kRef[20] + " 21:" + kRef[21] + " 22:" + kRef[22] + " 23:" + kRef[23] + ";"},
      {"a score equal to length x threshold is accepted", false, 20, mismatched, -5, expectMismatched + ";"},
      {"one step below is not", false, 20, mismatched, -4, mismatched + "[2];"},
      {"an opening insertion follows the read's last aligned base", false, 20, "GG" + kRef.substr(20, 8), -10,
       "GG" + kRef.substr(20, 8) + "[2] 19:" + kRef[19] + "GG 20:" + kRef[20] + " 21:" + kRef[21] + " 22:" +
           kRef[22] + " 23:" + kRef[23] + " 24:" + kRef[24] + " 25:" + kRef[25] + " 26:" + kRef[26] + " 27:" +
           kRef[27] + ";"},
      {"a leading clip reads outward and lands in genome order", true, 10, std::string{kRef[9], kRef[8], kRef[7]},
       -10, std::string{kRef[9], kRef[8], kRef[7]} + "[2] 7:" + kRef[7] + " 8:" + kRef[8] + " 9:" + kRef[9] + ";"},
      {"a leading clip at the region's first position is not aligned", true, 0, "GAG", -10, "GAG[2];"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clips clips;
    // Two reads per clip, so each accepted allele should carry support 2.
    if (c.leading) clips.leading(c.at, c.key, {0, 1});
    else clips.trailing(c.at, c.key, {0, 1});
    const std::vector<ClipExtensions> out = clips.run(c.threshold);
    EXPECT_EQ(describe(c.leading ? out[c.at].leading : out[c.at].trailing), c.expected);
    // Each allele made counts once, with the clip's reads as support.
    for (const ClipExtension& e : c.leading ? out[c.at].leading : out[c.at].trailing)
      for (const ClipFeature& f : e.features) {
        // Site index equals offset, as Clips built one site per region position.
        const FeatureSite& s = clips.sites[f.pos - kStart];
        EXPECT_EQ(s.observations, 1);
        // If the allele is missing, find's result converted to size_t makes at() throw, failing
        // the case instead of reading out of range.
        EXPECT_EQ(s.alleles.at(size_t(s.find(f.allele))).support, 2);
      }
  }
}

}  // namespace
