// Region calling of Rivozidiza, rule by rule: candidate sites from haplotype
// events, REF/ALT construction with padding, per-read allele likelihoods,
// ALT pruning, genotype likelihoods (against a brute-force sum over
// genotypes indexed by the VCF formula), right trimming, and the
// realignment of reads to their best haplotype.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/Haplotype.h"
#include "algo/hapbam/HapBamWriter.h"
#include "algo/hapbam/RealignedRead.h"
#include "algo/vcall/Rivozidiza.h"
#include "algo/vcall/RivozidizaSites.h"
#include "readdata/filter/ReadClip.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

using rivozidiza::SiteAlleles;
using GivenAllele = Rivozidiza::GivenAllele;

std::string text(const Allele& a) { return std::string(a.bases, size_t(a.length)); }

Allele allele(const std::string& s, int32_t reserved = 0) {
  Allele a;
  a.bases = s.data();
  a.length = int32_t(s.size());
  a.reserved = reserved;
  return a;
}

// A haplotype over text it does not own.
std::unique_ptr<Haplotype> haplotype(std::string& bases, int32_t start, int32_t end, const char* cigar, bool isRef) {
  auto h = std::make_unique<Haplotype>(bases.data(), bases.size(), GenomeLoc{start, end, "chr1"}, isRef);
  h->cigar = Cigar(std::string(cigar));
  return h;
}

// ---- Candidate sites -----------------------------------------------------

TEST(RivozidizaSites, SiteMapFromHaplotypeEvents) {
  // Reference window [100, 110) is haplotype 0.
  struct Hap {
    std::string bases;
    const char* cigar;
  };
  std::vector<Hap> haps = {
      {"ACGTACGTAC", "10M"},      // 0: reference
      {"ACACGTAC", "2M2D6M"},     // 1: deletion of GT after C@101
      {"ACACGTAC", "2M2D6M"},     // 2: the same deletion
      {"AGGTACGTAC", "10M"},      // 3: SNP C>G at 101
      {"ATGGGTACGTAC", "2M2I8M"},  // 4: SNP C>T at 101 with GG inserted after it
      {"ACGTAgGTAC", "10M"},      // 5: a lowercase base is no allele
      {"ACGTANNCGTAC", "5M2I5M"},  // 6: an insertion of N is no allele
      {"ACGTACGTTC", "10M"},      // 7: SNP A>T at 108
  };
  std::vector<std::unique_ptr<Haplotype>> owned;
  std::vector<Haplotype*> list;
  for (size_t i = 0; i < haps.size(); ++i) {
    owned.push_back(haplotype(haps[i].bases, 100, 110, haps[i].cigar, i == 0));
    list.push_back(owned.back().get());
  }
  struct Entry {
    uint32_t pos;
    int32_t hap;
    std::string ref, alt;
    bool indel;
  };
  auto collect = [](const Rivozidiza::GivenMap& sites) {
    std::vector<Entry> got;
    for (const auto& [pos, entries] : sites)
      for (const GivenAllele& g : entries) got.push_back({pos, g.hapIndex, text(g.ref), text(g.alt), g.alt.reserved < 0});
    return got;
  };
  auto expectEntries = [](const std::vector<Entry>& got, const std::vector<Entry>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].pos, want[i].pos) << i;
      EXPECT_EQ(got[i].hap, want[i].hap) << i;
      EXPECT_EQ(got[i].ref, want[i].ref) << i;
      EXPECT_EQ(got[i].alt, want[i].alt) << i;
      EXPECT_EQ(got[i].indel, want[i].indel) << i;
    }
  };

  Rivozidiza::GivenMap sites;
  rivozidiza::addHaplotypeSites(list, *list[0], nullptr, sites);
  expectEntries(collect(sites), {
                                    {101, 1, "CGT", "C", true},
                                    {101, 2, "CGT", "C", true},
                                    {101, 3, "C", "G", false},
                                    // the SNP and the insertion on its base merge
                                    {101, 4, "C", "TGG", false},
                                    {108, 7, "A", "T", false},
                                });

  // Genotyping given alleles: only events at given positions count, after
  // the given entries.
  const std::string givenRef = "A", givenAlt = "T";
  Rivozidiza::GivenMap given;
  given[108].push_back({-1, allele(givenRef), allele(givenAlt)});
  Rivozidiza::GivenMap withGiven(given);
  rivozidiza::addHaplotypeSites(list, *list[0], &given, withGiven);
  expectEntries(collect(withGiven), {{108, -1, "A", "T", false}, {108, 7, "A", "T", false}});
}

// ---- REF and ALT alleles of a site -------------------------------------

struct SiteCase {
  const char* name;
  std::vector<GivenAllele> entries;
  size_t nHaplotypes;
  bool withGiven;
  bool gvcf;
  std::string ref;                           // expected REF bases
  std::vector<std::string> alts;             // expected ALTs ("<NON_REF>" for the code)
  std::vector<int32_t> padding;              // expected alt.reserved
  std::vector<std::vector<int>> carriers;    // REF first
  bool snpOnly;
};

TEST(RivozidizaSites, SiteAlleles) {
  // The window from position 100; the sites below sit at 100 or 101.
  const std::string window = "ACGTACGTAC";
  const std::string C = "C", G = "G", T = "T", A = "A", CGT = "CGT", ACGT = "ACGT", CAA = "CAA", empty;
  auto hap = [](int32_t h, const std::string& r, const std::string& a, bool indel) {
    return GivenAllele{h, allele(r), allele(a, indel ? rivozidiza::kIndelMark : 0)};
  };
  const std::vector<SiteCase> cases = {
      {"same deletion on two haplotypes", {hap(1, CGT, C, true), hap(2, CGT, C, true)}, 3, false, false,
       "CGT", {"C"}, {0}, {{0}, {1, 2}}, false},
      {"SNP and deletion", {hap(1, C, G, false), hap(2, CGT, C, true)}, 3, false, false,
       "CGT", {"GGT", "C"}, {2, 0}, {{0}, {1}, {2}}, false},
      {"insertion and SNP", {hap(1, C, CAA, true), hap(2, C, G, false)}, 3, false, false,
       "C", {"CAA", "G"}, {0, 0}, {{0}, {1}, {2}}, false},
      {"SNPs only", {hap(1, C, G, false), hap(2, C, T, false), hap(3, C, G, false)}, 4, false, false,
       "C", {"G", "T"}, {0, 0}, {{0}, {1, 3}, {2}}, true},
      {"gvcf adds NON_REF", {hap(1, C, G, false)}, 2, false, true,
       "C", {"G", "<NON_REF>"}, {0, 0}, {{0}, {1}, {}}, true},
      // Given alleles: the REF length is the given one, a haplotype allele
      // joins a given ALT but adds none, a longer one is skipped; a
      // haplotype with any event at the site carries no REF.
      {"given alleles", {hap(-1, C, T, false), hap(1, C, T, false), hap(2, C, G, false), hap(3, CGT, C, true)}, 4,
       true, false, "C", {"T"}, {0}, {{0}, {1}}, true},
      {"given reference-only site", {hap(-1, C, empty, false)}, 2, true, false, "C", {}, {}, {{0, 1}}, true},
      {"given deletion and haplotype SNP", {hap(-1, CGT, C, true), hap(1, C, G, false)}, 2, true, false,
       "CGT", {"C"}, {0}, {{0}, {}}, false},
  };
  for (const SiteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t L = rivozidiza::siteRefLength(c.entries, c.withGiven);
    ASSERT_EQ(size_t(L), c.ref.size());
    const Allele windowRef{&window[1], L};
    std::vector<char> buffer(rivozidiza::siteAlleleBytes(c.entries, L) + 1);
    char* cursor = buffer.data();
    SiteAlleles site;
    rivozidiza::buildSiteAlleles(windowRef, c.entries, c.nHaplotypes, c.withGiven, c.gvcf, cursor, site);
    EXPECT_LE(size_t(cursor - buffer.data()), buffer.size());
    ASSERT_EQ(site.alts.size(), c.alts.size());
    for (size_t k = 0; k < c.alts.size(); ++k) {
      const Allele& a = site.alts[k];
      EXPECT_EQ(a.isCoded() && a.bases[0] == Allele::kNonRefCode ? "<NON_REF>" : text(a), c.alts[k]) << k;
      EXPECT_EQ(a.reserved, c.padding[k]) << k;
    }
    EXPECT_EQ(site.carriers, c.carriers);
    EXPECT_EQ(site.snpOnly, c.snpOnly);
    EXPECT_EQ(site.nonRefLast, c.gvcf);
  }
}

// REF ACGT with the deletion ALT A and the SNP padded to GCGT: untrimmed
// while both stay, A/G once the deletion is dropped (pruned or failing).
TEST(RivozidizaSites, RightTrimming) {
  const std::string window = "ACGTACGTAC", ACGT = "ACGT", A = "A", G = "G";
  const std::vector<GivenAllele> entries = {
      {1, allele(ACGT), allele(A, rivozidiza::kIndelMark)},
      {2, allele(A), allele(G)},
  };
  const Allele ref{window.data(), 4};
  std::vector<char> buffer(rivozidiza::siteAlleleBytes(entries, 4));
  char* cursor = buffer.data();
  SiteAlleles site;
  rivozidiza::buildSiteAlleles(ref, entries, 3, false, false, cursor, site);
  ASSERT_EQ(site.alts.size(), 2u);
  EXPECT_EQ(text(site.alts[0]), "A");
  EXPECT_EQ(text(site.alts[1]), "GCGT");
  EXPECT_EQ(rivozidiza::rightTrimLength(4, site.alts), 0);

  // Dropped by the site quality: length 0.
  std::vector<Allele> failed = site.alts;
  failed[0].length = 0;
  EXPECT_EQ(rivozidiza::rightTrimLength(4, failed), 3);

  // Dropped by pruning: the SNP scores better.
  std::vector<double> rows = {0, -9, -1};
  rivozidiza::pruneAlts(site, rows, 1, 1, {0, -9, -1});
  ASSERT_EQ(site.alts.size(), 1u);
  const int32_t k = rivozidiza::rightTrimLength(4, site.alts);
  EXPECT_EQ(k, 3);
  EXPECT_EQ(std::string(window.data(), size_t(4 - k)), "A");
  EXPECT_EQ(text(site.alts[0]).substr(0, size_t(site.alts[0].length - k)), "G");
  EXPECT_EQ(site.carriers, (std::vector<std::vector<int>>{{0}, {2}}));
  EXPECT_EQ(rows, (std::vector<double>{0, -1}));

  struct Case {
    int32_t refLength;
    std::vector<std::pair<int32_t, int32_t>> alts;  // length, padding; length 1 with padding -1: <NON_REF>
    int32_t expected;
  };
  const Case cases[] = {
      {4, {{4, 3}, {4, 2}}, 2},
      {4, {{4, 3}, {1, -1}}, 3},   // <NON_REF> takes no part
      {1, {{1, 0}}, 0},
      {3, {}, 2},                   // nothing kept: REF down to its first base
      {3, {{3, 2}, {5, 0}}, 0},     // an unpadded ALT prevents any trimming
      {2, {{6, 5}}, 1},             // never below one base
  };
  for (const Case& c : cases) {
    std::vector<Allele> alts;
    for (auto [length, padding] : c.alts) alts.push_back(padding < 0 ? nonRefAllele : Allele{"ACGTAC", length});
    for (size_t i = 0; i < alts.size(); ++i)
      if (c.alts[i].second >= 0) alts[i].reserved = c.alts[i].second;
    EXPECT_EQ(rivozidiza::rightTrimLength(c.refLength, alts), c.expected) << c.refLength;
  }
}

// ---- Allele likelihoods ------------------------------------------------

TEST(RivozidizaSites, AlleleLikelihoods) {
  // Site at 100 with REF length 2: clips reach it when their widened span
  // overlaps [98, 104).
  std::vector<Read> reads(5);
  for (Read& r : reads) r.len = 30;
  auto clip = [&](size_t i, uint32_t sloc, uint32_t eloc, int32_t soff, int32_t eoff) {
    ReadClip c;
    c.read = &reads[i];
    c.sloc = sloc;
    c.eloc = eloc;
    c.soff = soff;
    c.eoff = eoff;
    return c;
  };
  const std::vector<ReadClip> clips = {
      clip(0, 90, 110, 0, 20),  // covers the site
      clip(1, 110, 130, 0, 20),  // beyond it
      clip(2, 90, 110, 0, 20),  // excluded
      clip(3, 90, 110, 0, 20),  // dropped by the read model
      clip(4, 106, 126, 5, 25),  // reaches it through bases left of the clip (106 - 5 < 104)
  };
  const double nan = NAN;
  const std::vector<double> lk = {
      -1, -3, -2,                    //
      -1, -1, -1,                    //
      std::copysign(nan, -1.0), 0, 0,  //
      nan, 0, 0,                     //
      -4, -0.5, -6,                  //
  };
  SiteAlleles site;
  site.alts = {Allele{"G", 1}, nonRefAllele};
  site.carriers = {{0}, {1, 2}, {}};
  site.nonRefLast = true;
  std::vector<double> rows, scores;
  rivozidiza::computeAlleleLikelihoods(clips, lk.data(), 3, 100, 2, site, rows, scores);
  ASSERT_EQ(rows.size(), 15u);
  auto row = [&](size_t c) { return std::vector<double>(rows.begin() + long(c) * 3, rows.begin() + long(c) * 3 + 3); };
  EXPECT_EQ(row(0), (std::vector<double>{-1, -2, -2}));    // NON_REF: second largest
  EXPECT_EQ(row(4), (std::vector<double>{-4, -0.5, -4}));
  for (size_t c : {1, 2, 3}) {
    for (double v : row(c)) EXPECT_TRUE(std::isnan(v)) << c;
  }
  EXPECT_FALSE(std::signbit(rows[3]));  // outside the span: a read to ignore
  EXPECT_TRUE(std::signbit(rows[6]));   // excluded keeps its sign
  EXPECT_FALSE(std::signbit(rows[9]));
  EXPECT_EQ(scores, (std::vector<double>{0, -2.5, 0}));

  // A lone REF gives <NON_REF> -inf; an allele no haplotype carries -inf.
  SiteAlleles lone;
  lone.alts = {Allele{"T", 1}, nonRefAllele};
  lone.carriers = {{0, 1, 2}, {}, {}};
  lone.nonRefLast = true;
  rivozidiza::computeAlleleLikelihoods({clips[0]}, lk.data(), 3, 100, 2, lone, rows, scores);
  EXPECT_EQ(rows, (std::vector<double>{-1, -INFINITY, -INFINITY}));
  lone.alts = {nonRefAllele};
  lone.carriers = {{0, 1, 2}, {}};
  rivozidiza::computeAlleleLikelihoods({clips[0]}, lk.data(), 3, 100, 2, lone, rows, scores);
  EXPECT_EQ(rows, (std::vector<double>{-1, -INFINITY}));
}

// ---- ALT pruning -------------------------------------------------------

TEST(RivozidizaSites, KeptAlts) {
  struct Case {
    const char* name;
    std::vector<double> scores;  // REF first
    int32_t maxAlts;
    std::vector<size_t> kept;
  };
  const Case cases[] = {
      {"best of three", {0, -5, -1, -3}, 1, {1}},
      {"no limit", {0, -5, -1, -3}, 0, {0, 1, 2}},
      {"limit not exceeded", {0, -5, -1}, 2, {0, 1}},
      {"two of three equal", {0, -2, -2, -2}, 2, {0, 1}},
      {"NON_REF at 0 takes the place", {0, -5, -1, 0}, 1, {2}},
      {"ties with REF, cut to the limit", {0, 0, 0}, 1, {0}},
      {"a tie below the threshold", {0, -1, -1, -3}, 1, {0}},
      {"above and at the threshold", {0, -3, -1, -2, -2}, 2, {1, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(rivozidiza::keptAlts(c.scores, c.maxAlts), c.kept) << c.name;
}

// ---- Genotype likelihoods ----------------------------------------------

// Index of a genotype (sorted allele tuple) in VCF order: sum of
// C(a_i + i - 1, i) over its alleles, i from 1.
size_t vcfIndex(const std::vector<int>& sorted) {
  auto choose = [](int n, int k) {
    double r = 1;
    for (int i = 1; i <= k; ++i) r = r * (n - k + i) / i;
    return size_t(std::llround(r));
  };
  size_t index = 0;
  for (size_t i = 0; i < sorted.size(); ++i) index += choose(sorted[i] + int(i), int(i) + 1);
  return index;
}

TEST(RivozidizaSites, GenotypeLikelihoodsMatchBruteForce) {
  uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return double(state >> 11) / double(1ull << 53);
  };
  for (int ploidy : {1, 2, 3, 4}) {
    for (int n : {1, 2, 3, 4}) {
      SCOPED_TRACE("ploidy " + std::to_string(ploidy) + ", alleles " + std::to_string(n));
      std::vector<std::vector<double>> rows(6, std::vector<double>(size_t(n)));
      for (auto& r : rows)
        for (double& v : r) v = -6 * next();
      rows[5][size_t(n - 1)] = -INFINITY;  // an allele no haplotype carries
      std::vector<int32_t> counts;
      rivozidiza::genotypeCounts(n, ploidy, counts);
      const size_t G = counts.size() / size_t(n);
      std::vector<double> gl(G, 0.0);
      for (const auto& r : rows) rivozidiza::addReadGenotypeLikelihoods(r.data(), n, ploidy, counts, gl.data());

      // Brute force: every non-decreasing allele tuple.
      std::vector<double> expected(G, NAN);
      std::vector<int> tuple(size_t(ploidy), 0);
      size_t seen = 0;
      std::function<void(int, int)> walk = [&](int i, int from) {
        if (i == ploidy) {
          double total = 0;
          for (const auto& r : rows) {
            double sum = 0;
            for (int a : tuple) sum += std::pow(10.0, r[size_t(a)]);
            total += std::log10(sum / ploidy);
          }
          const size_t index = vcfIndex(tuple);
          ASSERT_LT(index, G);
          expected[index] = total;
          ++seen;
          return;
        }
        for (int a = from; a < n; ++a) {
          tuple[size_t(i)] = a;
          walk(i + 1, a);
        }
      };
      walk(0, 0);
      ASSERT_EQ(seen, G);
      for (size_t g = 0; g < G; ++g) {
        if (std::isinf(expected[g])) EXPECT_EQ(gl[g], expected[g]) << "genotype " << g;
        else EXPECT_NEAR(gl[g], expected[g], 2e-3) << "genotype " << g;
      }
    }
  }
}

// ---- Pool chunks and haplotype-BAM mapping quality ---------------------

TEST(RivozidizaRegion, LikelihoodChunks) {
  struct Case {
    int64_t cells;
    size_t clips, haplotypes;
    bool pool;
    size_t perTask;  // 0: one inline call
  };
  const Case cases[] = {
      {1000, 300, 8, true, 125},  // 2400 cells: 3 tasks of 125 clips
      {1000, 100, 8, true, 0},    // 800 cells fit one chunk
      {1000, 125, 8, true, 0},    // exactly one chunk
      {1000, 300, 8, false, 0},   // no pool
      {0, 300, 8, true, 0},
      {-5, 300, 8, true, 0},
      {1000, 5000, 3, true, 334},
      {1000, 2000, 1, true, 1000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rivozidiza::likelihoodChunkClips(c.cells, c.clips, c.haplotypes, c.pool), c.perTask)
        << c.cells << " " << c.clips << "x" << c.haplotypes;
}

// The haplotype BAM's mapping quality: 10 x the margin of the best
// haplotype, held to 0..254 (255 would mean "unknown").
TEST(RivozidizaRegion, HaplotypeMappingQuality) {
  struct Case {
    std::vector<double> row;
    uint8_t own;
    uint8_t expected;
  };
  const double nan = NAN;
  const Case cases[] = {
      {{-1, -3.04}, 7, 20},
      {{-1, -1.25}, 7, 3},            // 2.5 rounds away from zero
      {{-1, -40}, 7, 254},            // 390 is held at the cap
      {{-2}, 7, 254},                 // one haplotype: nothing competes
      {{-1, -1}, 7, 0},               // a tie
      {{-INFINITY, -INFINITY}, 7, 0},
      {{nan, 0}, 7, 0},               // dropped by the read model
      {{std::copysign(nan, -1.0), 0}, 7, 7},  // excluded: its own
  };
  for (const Case& c : cases)
    EXPECT_EQ(int(haplotypeMappingQuality(c.row.data(), c.row.size(), c.own)), int(c.expected)) << c.row[0];
}

// ---- Realignment -------------------------------------------------------

struct ReadFixture {
  std::string name = "r";
  std::string bases;
  std::vector<uint8_t> quals;
  std::vector<uint32_t> cigar;
  Read read;

  ReadFixture(const std::string& b, int32_t pos) : bases(b), quals(b.size(), 30) {
    cigar = {Cigar::element(uint32_t(b.size()), CIGAR_M)};
    read.name = name.c_str();
    read.bases = bases.data();
    read.quals = quals.data();
    read.len = int32_t(bases.size());
    read.pos = pos;
    read.end = pos + read.len;
    read.cigar = cigar.data();
    read.nCigar = 1;
    read.mapq = 60;
  }
  ReadClip clip() {
    ReadClip c;
    c.read = &read;
    c.soff = 0;
    c.eoff = read.len;
    c.sloc = uint32_t(read.pos);
    c.eloc = uint32_t(read.end);
    return c;
  }
};

TEST(RivozidizaRealign, ReadsGoToTheirBestHaplotype) {
  // Reference [1000, 1040) and an alternative with AAA inserted after 1019.
  std::string refBases = "GATTACACCGTGGCTAAGCTTGCAGTCCATGGAACTCGTA";
  std::string altBases = refBases.substr(0, 20) + "AAA" + refBases.substr(20);
  auto ref = haplotype(refBases, 1000, 1040, "40M", true);
  auto alt = haplotype(altBases, 1000, 1040, "20M3I20M", false);
  const std::vector<Haplotype*> haps = {ref.get(), alt.get()};

  ReadFixture onRef(refBases.substr(5, 25), 1005);          // equal rows: the first haplotype
  ReadFixture onAlt(altBases.substr(8, 26), 1008);          // carries the insertion
  ReadFixture excluded(refBases.substr(5, 25), 1005);
  ReadFixture nowhere(refBases.substr(5, 25), 1005);
  ReadFixture trailing(altBases.substr(0, 22), 1000);  // ends inside the insertion
  std::vector<ReadClip> clips = {onRef.clip(), onAlt.clip(), excluded.clip(), nowhere.clip(), trailing.clip()};
  const std::vector<double> lk = {
      -2, -2,                                   //
      -9, -1,                                   //
      std::copysign(double(NAN), -1.0), -1,     //
      -INFINITY, -INFINITY,                     //
      -9, -1,                                   //
  };
  const std::vector<ReadClip> before = clips;
  realignReadChunk(haps, lk.data(), *ref, clips, 0, clips.size(), 16);
  std::vector<std::unique_ptr<RealignedRead>> owned;
  for (size_t i = 0; i < clips.size(); ++i)
    if (clips[i].read != before[i].read) owned.emplace_back(static_cast<RealignedRead*>(clips[i].read));

  auto* r0 = dynamic_cast<RealignedRead*>(clips[0].read);
  ASSERT_NE(r0, nullptr);
  EXPECT_EQ(r0->hapIndex, 0);
  EXPECT_EQ(r0->pos, 1005);
  EXPECT_EQ(cigarToString(r0->ownCigar), "25M");

  auto* r1 = dynamic_cast<RealignedRead*>(clips[1].read);
  ASSERT_NE(r1, nullptr);
  EXPECT_EQ(r1->hapIndex, 1);
  EXPECT_EQ(r1->pos, 1008);
  EXPECT_EQ(r1->ownCigar.getReadLength(), 26);
  EXPECT_NE(cigarToString(r1->ownCigar).find("3I"), std::string::npos) << cigarToString(r1->ownCigar);

  EXPECT_EQ(clips[2].read, before[2].read);
  EXPECT_EQ(clips[3].read, before[3].read);

  // An insertion at the end of a realigned read is a soft clip.
  auto* r4 = dynamic_cast<RealignedRead*>(clips[4].read);
  ASSERT_NE(r4, nullptr);
  EXPECT_EQ(r4->ownCigar.getReadLength(), 22);
  EXPECT_EQ(Cigar::getOp(r4->ownCigar.back()), uint32_t(CIGAR_S)) << cigarToString(r4->ownCigar);
}

}  // namespace
