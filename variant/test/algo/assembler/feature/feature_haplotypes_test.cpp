// Scaffolds, colours and haplotypes of the feature-graph assembler, and its
// entry: which haplotypes reach the caller, in which order, with which
// CIGAR, and what its trace shows.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/feature/FeatureGraphAssembler.h"
#include "algo/assembler/feature/feature_fixture.h"

namespace {

using featuretest::kStart;
using featuretest::Region;

// Feature sites of two alleles each, both seen.
std::vector<FeatureSite> twoAlleleSites(size_t n) {
  std::vector<FeatureSite> sites(n);
  for (size_t i = 0; i < n; ++i) {
    sites[i].pos = kStart + 10 * uint32_t(i);
    sites[i].refBase = 'A';
    sites[i].addFeature("A", 4);
    sites[i].addFeature("G", 4);
  }
  return sites;
}

Scaffold sparse(const std::vector<int32_t>& dense) {
  Scaffold s;
  int32_t first = -1, last = -1;
  for (int32_t i = 0; i < int32_t(dense.size()); ++i)
    if (dense[size_t(i)] >= 0) last = i, first = first < 0 ? i : first;
  s.first = first;
  s.entries.assign(dense.begin() + first, dense.begin() + last + 1);
  return s;
}

std::string describe(const std::vector<Color>& colors) {
  std::string out;
  for (const Color& c : colors) {
    out += "[";
    for (size_t i = 0; i < c.alleles.size(); ++i) out += (i ? "," : "") + std::to_string(c.alleles[i]);
    out += "]" + std::to_string(int(c.score)) + " ";
  }
  return out;
}

TEST(FeatureColors, ScaffoldsMergeGreedilyIntoRankedColours) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::vector<int32_t>, int32_t>> scaffolds;  // scaffold, times seen
    uint32_t maxHaplotypes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"agreeing scaffolds make one colour", {{{0, 1, -1}, 5}, {{-1, 1, 0}, 3}}, 128, "[0,1,0]8 "},
      {"a conflicting one opens a second colour, completed with each site's last allele",
       {{{0, 1, -1}, 5}, {{-1, 1, 0}, 3}, {{1, -1, -1}, 2}}, 128, "[0,1,0]8 [1,1,1]2 "},
      {"a scaffold sharing no site with the colour joins it", {{{0, -1, -1}, 4}, {{-1, -1, 0}, 1}}, 128,
       "[0,1,0]5 "},
      {"one haplotype keeps the best colour", {{{0, 1, -1}, 5}, {{-1, 1, 0}, 3}, {{1, -1, -1}, 2}}, 1,
       "[0,1,0]8 "},
      {"none keeps nothing", {{{0, 1, -1}, 5}, {{1, -1, -1}, 2}}, 0, ""},
      {"the better-supported scaffold of a first site is placed first", {{{1, 0, -1}, 2}, {{0, 0, -1}, 6}}, 128,
       "[0,0,1]6 [1,0,1]2 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<FeatureSite> sites = twoAlleleSites(3);
    ScaffoldMap map;
    for (const auto& [dense, times] : c.scaffolds)
      for (int32_t i = 0; i < times; ++i) addScaffold(map, sparse(dense));
    std::vector<Color> colors;
    ASSERT_TRUE(colorScaffolds(scaffoldRecords(map), sites, c.maxHaplotypes, colors));
    EXPECT_EQ(describe(colors), c.expected);
  }
}

TEST(FeatureScaffolds, ReadsEndingInsideAnIndelStretchCountNowhereNearIt) {
  // A two-base deletion at 60-61 (no slide), an A-run at 100-105 with an
  // inserted A before it (slides over the run), GTC inserted before 150 (no
  // slide), and substitution sites at 64 (inside the deletion's stretch) and
  // 90 (outside every stretch).  A read counts at a site only when it spans
  // the stretch, widened by 5 bases and by an insertion's length:
  // [55, 67) for 60, 61 and 64, [94, 112) for 100, [142, 158) for 150; one
  // showing the insertion whole needs only the 5 bases, [145, 155).
  std::string ref = featuretest::randomBases(200, 31);
  ref.replace(58, 6, "CAGTCA");
  ref.replace(99, 8, "CAAAAAAG");
  ref.replace(149, 2, "AT");
  ref[64] = 'C', ref[90] = 'C';
  std::vector<FeatureSite> sites;
  auto site = [&](uint32_t at, std::vector<std::string> alleles) {
    FeatureSite& s = sites.emplace_back();
    s.pos = kStart + at;
    s.refBase = ref[at];
    for (const std::string& a : alleles) s.addFeature(a, 5);
  };
  site(60, {"G", ""});
  site(61, {"T", ""});
  site(64, {"C", "A"});
  site(90, {"C", "A"});
  site(100, {"A", "AA"});
  site(150, {"T", "GTCT"});
  struct Case {
    const char* what;
    uint32_t at;  // first aligned base
    std::string cigar;
    std::string scaffold;  // "" when none
    bool shows;
  };
  const std::vector<Case> cases = {
      {"spanning the deletion's stretch", 50, "50M", "0:1060_G+1:1061_T+2:1064_C+3:1090_C+", true},
      {"starting inside it: only the site outside", 58, "50M", "3:1090_C+", true},
      {"ending in the A-run's stretch", 90, "21M", "3:1090_C+", true},
      {"reaching just past it", 90, "22M", "3:1090_C+4:1100_A+", true},
      {"starting one base too late", 95, "65M", "5:1150_T+", true},
      {"inside both insertions' stretches", 100, "57M", "", true},
      {"showing the insertion, spanning its stretch", 130, "20M3I20M", "5:1150_GTCT+", true},
      {"showing it whole, anchored by 5 bases past it", 130, "20M3I5M", "5:1150_GTCT+", true},
      {"showing it, ending 4 bases past it", 130, "20M3I4M", "", true},
      {"ending as far without it", 130, "25M", "", true},
      {"over no feature site", 0, "50M", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Region region(ref);
    std::string bases;
    const Cigar cigar(c.cigar);
    uint32_t r = c.at;
    for (uint32_t e : cigar) {
      const uint32_t n = Cigar::getLength(e);
      if (Cigar::getOp(e) == CIGAR_I) bases += std::string("GTC").substr(0, n);
      else bases += ref.substr(r, n), r += n;
    }
    region.add(c.at, c.cigar, bases);
    ScaffoldMap map;
    const ScaffoldReads reads =
        buildScaffolds(kStart, region.stop(), region.clips(), ref.data(), sites, {}, map, FeatureGraphParam{});
    std::string got;
    for (const auto& [scaffold, support] : map)
      got += scaffoldText(scaffold, sites) + "(" + std::to_string(support) + ")";
    EXPECT_EQ(got, c.scaffold.empty() ? "" : c.scaffold + "(1)");
    EXPECT_EQ(reads.showing, c.shows ? 1 : 0);
    EXPECT_EQ(reads.spanning, c.scaffold.empty() ? 0 : 1);
  }
}

TEST(FeatureHaplotypes, CigarBuiltFromTheAlleles) {
  const std::string ref = featuretest::randomBases(40, 11);
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, FeatureAllele>> singles;  // offset, allele
    bool realign;
    std::string cigar;
    bool isRef;
  };
  const std::string b5(1, ref[5]);
  const std::vector<Case> cases = {
      {"the reference is one M", {}, false, "40M", true},
      {"an insertion of three characters", {{5, {"GG" + b5, 3, false}}}, false, "5M2I35M", false},
      {"a clipped insertion follows the site's base", {{5, {b5 + "GG", 3, true}}}, false, "6M2I34M", false},
      {"and keeps that place when realigned", {{5, {b5 + "GG", 3, true}}}, true, "", false},
      {"adjacent deletions", {{5, {"", 3, false}}, {6, {"", 3, false}}}, false, "5M2D33M", false},
      {"a substitution lengthens the M", {{5, {ref[5] == 'A' ? "C" : "A", 3, false}}}, false, "40M", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<FeatureSite> singles;
    for (const auto& [at, allele] : c.singles) {
      FeatureSite& s = singles.emplace_back();
      s.pos = kStart + at;
      s.refBase = ref[at];
      s.addFeature(allele.seq, allele.support, allele.insertionAfterBase);
    }
    std::unique_ptr<Haplotype> h = createHaplotype({}, {}, singles, kStart, kStart + 40, ref.data(), c.realign);
    EXPECT_EQ(h->isRef, c.isRef);
    if (!c.cigar.empty()) {
      EXPECT_EQ(cigarToString(h->cigar), c.cigar);
    } else {
      // The realigned CIGAR spells the same bases against the reference.
      std::string spelled;
      size_t r = 0, q = 0;
      for (uint32_t e : h->cigar) {
        const uint32_t n = Cigar::getLength(e);
        if (Cigar::getOp(e) == CIGAR_M) spelled += ref.substr(r, n), r += n, q += n;
        else if (Cigar::getOp(e) == CIGAR_I) spelled += std::string(h->bases + q, n), q += n;
        else r += n;
      }
      EXPECT_EQ(spelled, std::string(h->bases, h->len));
      EXPECT_EQ(std::string(h->bases, h->len), ref.substr(0, 6) + "GG" + ref.substr(6));
    }
  }
}

// Reads tiled over the region from a few haplotypes given as changes to it.
struct Tiling {
  Region region;
  explicit Tiling(size_t n = 200) : region(featuretest::randomBases(n, 5)) {}
  // Reads of `length` bases every `step` bases, each carrying `changes`
  // (offset, base) where it covers them.
  void tile(const std::vector<std::pair<uint32_t, char>>& changes, uint32_t length = 50, uint32_t step = 5,
            uint32_t from = 0) {
    for (uint32_t at = from; at + length <= region.ref.size(); at += step) {
      std::string bases = region.ref.substr(at, length);
      for (const auto& [offset, base] : changes)
        if (offset >= at && offset < at + length) bases[offset - at] = base;
      region.add(at, std::to_string(length) + "M", bases);
    }
  }
  std::vector<std::string> assemble(FeatureGraphParam param = {}, int32_t debug = 0, std::string* trace = nullptr,
                                    GRAPH::AssemblyStatus* status = nullptr) {
    FeatureGraphAssembler assembler(&param, debug);
    FILE* f = std::tmpfile();
    assembler.traceStream = f;
    AssemblyResultSet out;
    const std::vector<ReadClip> clips = region.clips();
    const GRAPH::AssemblyStatus s = assembler.assemble(region.refHap, clips, out);
    if (status) *status = s;
    if (trace) {
      std::rewind(f);
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) trace->append(buf, n);
    }
    std::fclose(f);
    std::vector<std::string> haps;
    for (const Haplotype* h : out.haplotypes) {
      std::string text = h->isRef ? "ref" : "";
      for (size_t i = 0; i < h->len && !h->isRef; ++i)
        if (i >= region.ref.size() || h->bases[i] != region.ref[i]) text += std::to_string(i) + h->bases[i];
      haps.push_back(text + "@" + std::to_string(int(h->score)));
      EXPECT_EQ(h->loc.start, region.refHap.loc.start);
      EXPECT_EQ(h->loc.end, region.refHap.loc.end);
    }
    return haps;
  }
};

char other(char b) { return b == 'A' ? 'C' : 'A'; }

TEST(FeatureGraphAssembler, HaplotypesReachingTheCaller) {
  {
    SCOPED_TRACE("reads matching the reference give the reference alone");
    Tiling t;
    t.tile({});
    GRAPH::AssemblyStatus status;
    EXPECT_EQ(t.assemble({}, 0, nullptr, &status), std::vector<std::string>{"ref@0"});
    EXPECT_EQ(status, GRAPH::REFERENCE_ONLY);
  }
  {
    SCOPED_TRACE("one branching site: one haplotype per allele, the reference one dropped");
    Tiling t;
    const char alt = other(t.region.ref[100]);
    t.tile({}, 50, 10);
    t.tile({{100, alt}}, 50, 10, 5);
    EXPECT_EQ(t.assemble(), (std::vector<std::string>{"ref@0", "100" + std::string(1, alt) + "@0"}));
  }
  {
    SCOPED_TRACE("single features only: one haplotype carrying them all");
    Tiling t;
    const char a = other(t.region.ref[60]), b = other(t.region.ref[140]);
    t.tile({{60, a}, {140, b}});
    EXPECT_EQ(t.assemble(), (std::vector<std::string>{"ref@0", "60" + std::string(1, a) + "140" + b + "@0"}));
  }
  {
    SCOPED_TRACE("two sites 30 apart come back phased, by decreasing support");
    Tiling t;
    const char a = other(t.region.ref[80]), b = other(t.region.ref[110]);
    t.tile({{80, a}}, 50, 10);
    t.tile({{110, b}}, 50, 10, 5);
    t.tile({{110, b}}, 50, 10, 3);
    const std::vector<std::string> haps = t.assemble();
    ASSERT_EQ(haps.size(), 3u);
    EXPECT_EQ(haps[0], "ref@0");
    EXPECT_EQ(haps[1].substr(0, 4), "110" + std::string(1, b));
    EXPECT_EQ(haps[2].substr(0, 3), "80" + std::string(1, a));
    EXPECT_GT(std::stoi(haps[1].substr(haps[1].find('@') + 1)), std::stoi(haps[2].substr(haps[2].find('@') + 1)));
    FeatureGraphParam none;
    none.maxHaplotypes = 0;
    EXPECT_EQ(t.assemble(none), std::vector<std::string>{"ref@0"});
  }
}

TEST(FeatureGraphAssembler, DeepColoursComeByTheirWholeScore) {
  // Two haplotypes of more than 2147 reads each: their colours come by score
  // whichever one's bases sort first.
  for (const bool swap : {false, true}) {
    SCOPED_TRACE(swap ? "the second haplotype deeper" : "the first haplotype deeper");
    Tiling t;
    const char a = other(t.region.ref[80]), b = other(t.region.ref[110]);
    for (int copy = 0; copy < (swap ? 250 : 300); ++copy) t.tile({{80, a}}, 50, 5, 0);
    for (int copy = 0; copy < (swap ? 300 : 250); ++copy) t.tile({{110, b}}, 50, 5, 2);
    const std::vector<std::string> haps = t.assemble();
    ASSERT_EQ(haps.size(), 3u);
    const int first = std::stoi(haps[1].substr(haps[1].find('@') + 1));
    const int second = std::stoi(haps[2].substr(haps[2].find('@') + 1));
    EXPECT_GT(second, 2147);
    EXPECT_GT(first, second) << haps[1] << " " << haps[2];
  }
}

TEST(FeatureGraphAssembler, MatesLinkSitesFartherApartThanARead) {
  // Sites 250 bases apart, never in one 100-base read.  Haplotype 1 (alt
  // at 50) has 10 pairs, haplotype 2 (alt at 300) 6 pairs and 6 more reads
  // at 300 alone, so the second site's alt outweighs its reference: merged
  // by support, read by read, the alts end up on one haplotype that no
  // fragment shows.
  for (const bool paired : {true, false}) {
    SCOPED_TRACE(paired ? "pairs" : "the same reads unpaired");
    Tiling t(400);
    const char a = other(t.region.ref[50]), b = other(t.region.ref[300]);
    auto read = [&](uint32_t at, const std::vector<std::pair<uint32_t, char>>& changes, const std::string& name) {
      std::string bases = t.region.ref.substr(at, 100);
      for (const auto& [offset, base] : changes) bases[offset - at] = base;
      featuretest::TestRead& r = t.region.add(at, "100M", bases);
      r.nameText = name;
      r.name = r.nameText.c_str();
      r.flag = paired ? 0x1 : 0;
    };
    for (uint32_t i = 0; i < 16; ++i) {
      const bool first = i < 10;
      const std::string name = "frag" + std::to_string(i);
      read(10 + i, first ? std::vector<std::pair<uint32_t, char>>{{50, a}} : std::vector<std::pair<uint32_t, char>>{},
           name);
      read(240 + i, first ? std::vector<std::pair<uint32_t, char>>{} : std::vector<std::pair<uint32_t, char>>{{300, b}},
           paired ? name : name + "/2");
    }
    for (uint32_t i = 0; i < 6; ++i) read(250 + i, {{300, b}}, "single" + std::to_string(i));
    const std::vector<std::string> haps = t.assemble();
    const std::string cis = "50" + std::string(1, a) + "300" + b;
    if (paired) {
      EXPECT_EQ(haps, (std::vector<std::string>{"ref@0", "300" + std::string(1, b) + "@12",
                                                "50" + std::string(1, a) + "@10"}));
    } else {
      ASSERT_GE(haps.size(), 2u);
      EXPECT_EQ(haps[1].substr(0, cis.size()), cis);
    }
  }
}

TEST(FeatureGraphAssembler, TraceShowsEveryStep) {
  Tiling t;
  const char a = other(t.region.ref[80]), b = other(t.region.ref[110]);
  t.tile({{80, a}}, 50, 10);
  t.tile({{110, b}}, 50, 10, 5);
  std::string trace;
  const std::vector<std::string> haps = t.assemble({}, 4, &trace);
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t nl; (nl = trace.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(trace.substr(at, nl - at));
    return out;
  }();
  auto count = [&](const std::string& prefix) {
    int n = 0;
    for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  };
  const std::string site80 = "Features at chr1:" + std::to_string(kStart + 80) + "(" + t.region.ref[80] + ",";
  EXPECT_EQ(count(site80), 2) << trace;  // the site, then its line in the coverage table
  EXPECT_EQ(count("Features covered by color:"), 1);
  EXPECT_EQ(count("0:" + std::to_string(kStart + 80) + "_"), 4);  // scaffolds starting at the first site
  EXPECT_EQ(count("haplotype: bases="), 2);
  EXPECT_EQ(count("total haplotype: 3 "), 1);
  EXPECT_EQ(count("select 3 haplotypes"), 1);
  EXPECT_EQ(count("haplotype 0 : bases="), 1);
  EXPECT_NE(trace.find(",isRef=t,score=0*.001,cigar=200M "), std::string::npos);

  // Without bit 4 only the colour coverage table is shown.
  std::string quiet;
  EXPECT_EQ(t.assemble({}, 1, &quiet), haps);
  EXPECT_EQ(quiet.rfind("Features covered by color:\n", 0), 0u) << quiet;
  std::string silent;
  t.assemble({}, 0, &silent);
  EXPECT_EQ(silent, "");
}

TEST(FeatureGraphAssembler, ReadsCombiningManySitesAtRandomEndBounded) {
  // 30 sites, each read taking either allele at random: colours multiply
  // until the merge gives up, or finish; either way the caller gets the
  // reference first.
  Region region(featuretest::randomBases(500, 9));
  std::mt19937 rng(3);
  std::vector<uint32_t> sites;
  for (uint32_t i = 0; i < 30; ++i) sites.push_back(10 + 16 * i);
  for (int copy = 0; copy < 40; ++copy)
    for (uint32_t at = 0; at + 100 <= 500; at += 2) {
      std::string bases = region.ref.substr(at, 100);
      for (uint32_t s : sites)
        if (s >= at && s < at + 100 && (rng() & 1)) bases[s - at] = other(bases[s - at]);
      region.add(at, "100M", bases);
    }
  FeatureGraphParam param;
  FeatureGraphAssembler assembler(&param, 0);
  AssemblyResultSet out;
  const GRAPH::AssemblyStatus status = assembler.assemble(region.refHap, region.clips(), out);
  ASSERT_FALSE(out.haplotypes.empty());
  EXPECT_TRUE(out.haplotypes[0]->isRef);
  EXPECT_LE(out.haplotypes.size(), 129u);
  if (status == GRAPH::FAILED) {
    EXPECT_EQ(out.haplotypes.size(), 1u);
  }
}

TEST(FeatureGraphAssembler, HostileDeepWindowsEndFailedOrReferenceOnly) {
  // 10000x of 100-base reads over 300 bases: with 5% errors every site
  // passes the 1% ratio with noise alleles and no two reads agree; with
  // every read soft-clipped (30 random bases at one end) and the extension
  // on, the clips whose alignment passes the threshold pile their bases onto
  // the sites next to the clip points until those branch as freely.  The
  // first gives up within the merge's bound; in the second the clips'
  // deletions and insertions stretch over every site and hardly a read spans
  // them, too few to phase the region.  Both keep the reference.
  struct Case {
    const char* what;
    double errors;
    bool clipped;
  };
  const std::vector<Case> cases = {
      {"5% errors", 0.05, false},
      {"every read soft-clipped", 0.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Region region(featuretest::randomBases(300, 21));
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int copy = 0; copy < 100; ++copy)
      for (uint32_t at = 0; at + 100 <= 300; ++at) {
        std::string bases = region.ref.substr(at, 100);
        for (char& b : bases)
          if (unit(rng) < c.errors) b = "ACGT"[(std::string("ACGT").find(b) + 1 + rng() % 3) % 4];
        if (!c.clipped) {
          region.add(at, "100M", bases);
        } else if (copy % 2) {
          region.add(at, "70M30S", bases.substr(0, 70) + featuretest::randomBases(30, rng()));
        } else {
          region.add(at + 30, "30S70M", featuretest::randomBases(30, rng()) + bases.substr(30));
        }
      }
    FeatureGraphParam param;
    param.extendSoftclip = c.clipped;
    FeatureGraphAssembler assembler(&param, 0);
    AssemblyResultSet out;
    EXPECT_EQ(assembler.assemble(region.refHap, region.clips(), out), GRAPH::FAILED);
    ASSERT_EQ(out.haplotypes.size(), 1u);
    EXPECT_TRUE(out.haplotypes[0]->isRef);
  }
}

}  // namespace
