// ZOzavorazira: its FILTER rules, tandem-repeat counts and confident-read
// rule as tables, and runs of the program on the somatic fixture (known
// somatic, germline, one-strand and panel sites) checked by bcftools,
// samtools and tabix: the same records at any thread count and shard size,
// shards joined by --merge, known-site lookups, and refused runs.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algo/onco/ZOzavorazira.h"
#include "algo/onco/somatic_fixture.h"
#include "algo/vcall/germline_testutil.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/filter/ReadClip.h"
#include "readdata/read/Read.h"
#include "testutil.h"

namespace {

using testutil::quote;
using testutil::RunResult;

using somatic::kDriver;
using somatic::kNormal;
using somatic::kRef;
using somatic::kSomatic;
using somatic::kTumor;

TEST(ZOzavoraziraRules, TandemRepeatCounts) {
  struct Case {
    std::string ref, alt, window;
    std::string unit;
    int rpaRef, rpaAlt;
  };
  // The window starts at the anchor base.
  const Case cases[] = {
      {"ACA", "A", "ACACACACACAGT", "CA", 5, 4},     // one CA of five removed
      {"A", "ACA", "ACACACACACAGT", "CA", 5, 6},     // one CA added
      {"AT", "A", "ATTTTGC", "T", 4, 3},             // homopolymer: unit of one base
      {"A", "ACG", "AGTTTGC", "", 0, 0},             // inserted bases not repeated after the anchor
      {"A", "G", "AGTTTGC", "", 0, 0},               // a substitution is no repeat
      {"ACAG", "A", "ACAGCAGTT", "CAG", 2, 1},      // longer unit
  };
  for (const Case& c : cases) {
    const TandemRepeat r = tandemRepeat(c.ref, c.alt, c.window.data(), c.window.size(), 0);
    EXPECT_EQ(r.unit, c.unit) << c.ref << ">" << c.alt;
    EXPECT_EQ(r.rpaRef, c.rpaRef) << c.ref << ">" << c.alt;
    EXPECT_EQ(r.rpaAlt, c.rpaAlt) << c.ref << ">" << c.alt;
  }
}

TEST(ZOzavoraziraRules, ConfidentAllele) {
  struct Case {
    std::vector<double> row;
    int best;
  };
  const Case cases[] = {
      {{-1.0, -1.3}, 0},            // REF by 0.3
      {{-1.3, -1.0}, 1},            // ALT by 0.3
      {{-1.0, -1.2}, -1},           // 0.2 is not more than the margin
      {{-1.0, -5.0, -1.0000005}, -1},  // a tie within 1e-6 leaves no margin
      {{-3.0, -1.0, -1.0, -2.0}, -1},  // two equal ALTs
      {{-3.0, -1.0, -2.0}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(confidentAllele(c.row.data(), c.row.size()), c.best);
}

// Hand-placed reads over the stretch [100, 110) of "ACGTAcGTNC" (a
// lower-case base at 105, an N at 108).
struct ScanRead {
  int sample;  // 0 tumour, 1 normal
  int mapq;
  int pos;
  std::string cigar, bases;
  int qual = 30;
  uint16_t flag = 0;
  int mpos = -1, isize = 0;
};

struct ScanReads {
  std::vector<ReadGroupInfo> groups = std::vector<ReadGroupInfo>(2);
  std::vector<Read> reads;
  std::vector<std::vector<uint32_t>> cigars;
  std::vector<std::string> bases;
  std::vector<std::vector<uint8_t>> quals;
  ReadList list;
  explicit ScanReads(const std::vector<ScanRead>& specs) : reads(specs.size()), cigars(specs.size()),
                                                           bases(specs.size()), quals(specs.size()) {
    groups[1].sampleIndex = 1;
    for (size_t i = 0; i < specs.size(); ++i) {
      const ScanRead& s = specs[i];
      Read& r = reads[i];
      int32_t span = 0;
      for (size_t at = 0; at < s.cigar.size();) {
        size_t used = 0;
        const uint32_t len = uint32_t(std::stoul(s.cigar.substr(at), &used));
        const char op = s.cigar[at + used];
        cigars[i].push_back(len << 4 | uint32_t(std::string("MIDNSHP=X").find(op)));
        if (op == 'M' || op == 'D' || op == 'N') span += int32_t(len);
        at += used + 1;
      }
      bases[i] = s.bases;
      quals[i].assign(s.bases.size(), uint8_t(s.qual));
      r.name = "r";
      r.bases = bases[i].data();
      r.quals = quals[i].data();
      r.len = int32_t(s.bases.size());
      r.mapq = uint8_t(s.mapq);
      r.flag = s.flag;
      r.tid = 0;
      r.pos = s.pos;
      r.end = s.pos + span;
      r.mtid = s.mpos >= 0 ? 0 : -1;
      r.mpos = s.mpos;
      r.isize = s.isize;
      r.cigar = cigars[i].data();
      r.nCigar = int32_t(cigars[i].size());
      r.readGroup = &groups[size_t(s.sample)];
      list.push_back(&r);
    }
  }
};

constexpr const char* kScanRef = "ACGTAcGTNC";

std::vector<ScanRead> pileup(int tumorAlt, int tumorRef, int normalAlt, int normalRef, int altMapq = 60,
                             int altQual = 30) {
  std::vector<ScanRead> out;
  auto add = [&out](int count, int sample, int mapq, const char* bases, int qual) {
    for (int i = 0; i < count; ++i) out.push_back({sample, mapq, 100, "10M", bases, qual});
  };
  add(tumorAlt, 0, altMapq, "ACTTACGTAC", altQual);
  add(tumorRef, 0, 60, "ACGTACGTAC", 30);
  add(normalAlt, 1, 60, "ACTTACGTAC", 30);
  add(normalRef, 1, 60, "ACGTACGTAC", 30);
  return out;
}

// Two tumour reads of eight show T for G at 102: fraction 0.25, a tumour
// log-odds near 5.6 (each observation scored at quality 30).
TEST(ZOzavoraziraPrescan, ThresholdsDecideTheStatusOfALocus) {
  using S = LocusPrescan;
  struct Case {
    const char* name;
    std::vector<ScanRead> reads;
    std::function<void(S::Settings&)> set;
    int32_t status;
  };
  const auto none = [](S::Settings&) {};
  const std::vector<Case> cases = {
      {"tumour evidence alone", pileup(2, 6, 0, 0), none, 0},
      {"fraction equal to the minimum passes", pileup(2, 6, 0, 0), [](S::Settings& s) { s.min_tumor_allele_frac = 0.25f; }, 0},
      {"fraction below the minimum", pileup(2, 6, 0, 0), [](S::Settings& s) { s.min_tumor_allele_frac = 0.26f; }, S::kLowAlleleFrac},
      {"log-odds above the minimum", pileup(2, 6, 0, 0), [](S::Settings& s) { s.min_init_tumor_lod = 5.5f; }, 0},
      {"log-odds below the minimum", pileup(2, 6, 0, 0), [](S::Settings& s) { s.min_init_tumor_lod = 5.7f; }, S::kLowTumorLod},
      {"alt bases at the base-quality minimum do not count", pileup(2, 6, 0, 0, 60, 10), none, S::kLowAlleleFrac},
      {"alt reads below the mapping-quality minimum", pileup(2, 6, 0, 0, 19), none, S::kLowAlleleFrac},
      {"no tumour read", pileup(0, 0, 0, 8), none, S::kNoTumorBase},
      // Each reference read of the normal adds 0.30 to its log-odds against a
      // heterozygous variant: three reads are too few to clear 1.0.
      {"thin normal shows the variant", pileup(2, 6, 0, 3), none, S::kNormalEvidence},
      {"four normal reads clear it", pileup(2, 6, 0, 4), none, 0},
      {"normal log-odds at a lower minimum", pileup(2, 6, 0, 3), [](S::Settings& s) { s.min_normalLOD_active = 0.5; }, 0},
      {"one normal alt read among many", pileup(2, 6, 1, 20), none, 0},
      {"one normal alt read at max_normalAlt_active 1", pileup(2, 6, 1, 20), [](S::Settings& s) { s.max_normalAlt_active = 1; }, S::kNormalEvidence},
      // With a Fisher limit between 0 and 1 the count rule also needs counts
      // that look alike in both samples: the tumour's 2 of 8 against the
      // normal's 1 of 21 give a one-sided p-value of 0.176.
      {"normal alt count with a p-value above the Fisher limit", pileup(2, 6, 1, 20),
       [](S::Settings& s) { s.max_normalAlt_active = 1, s.max_fisher_pv_active = 0.17; }, S::kNormalEvidence},
      {"normal alt count with a p-value below the Fisher limit", pileup(2, 6, 1, 20),
       [](S::Settings& s) { s.max_normalAlt_active = 1, s.max_fisher_pv_active = 0.18; }, 0},
      {"a Fisher limit of 1 turns the count rule off", pileup(2, 6, 1, 20),
       [](S::Settings& s) { s.max_normalAlt_active = 1, s.max_fisher_pv_active = 1; }, 0},
      {"no normal sample named", pileup(2, 6, 0, 3), [](S::Settings& s) { s.withNormal = false; }, 0},
      {"normal check switched off", pileup(2, 6, 0, 3), [](S::Settings& s) { s.ignore_normal_lod_loc = true; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanReads reads(c.reads);
    S::Settings s;
    s.withNormal = true;
    c.set(s);
    S scan;
    scan.run(s, 100, kScanRef, 10, reads.list);
    EXPECT_EQ(scan.status[2], c.status);
    // Whatever the reads show, a lower-case or N reference base stays quiet.
    EXPECT_EQ(scan.status[5], S::kNotAcgt);
    EXPECT_EQ(scan.status[8], S::kNotAcgt);
    if (c.status == S::kNormalEvidence || c.status == 0) {
      EXPECT_EQ(scan.active, std::vector<uint32_t>{102});
    }
  }
  // Without the normal step the normal reads neither count nor add depth.
  ScanReads reads(pileup(2, 6, 0, 3));
  S::Settings s;
  s.withNormal = true;
  s.ignore_normal_lod_loc = true;
  S scan;
  scan.run(s, 100, kScanRef, 10, reads.list);
  EXPECT_EQ(scan.loci[2].depth, 8);
  EXPECT_EQ(scan.loci[2].normalLOD, 0.0);
  EXPECT_NEAR(scan.loci[2].tumorLOD, 5.60, 0.01);
}

// What one read contributes per position: deletions, bases beside an event
// or a clip, and the adapter window of a short fragment.
TEST(ZOzavoraziraPrescan, ObservationsOfOneRead) {
  struct Case {
    const char* name;
    ScanRead read;
    int32_t minBaseQual;
    std::vector<std::array<int32_t, 3>> depthRefAlt;  // positions 100 to 105
  };
  const uint16_t paired = 0x1;
  const std::vector<Case> cases = {
      {"deletion", {0, 60, 100, "2M1D7M", "ACTACGTAC"}, 10,
       {{{1, 1, 0}}, {{1, 0, 1}}, {{1, 0, 1}}, {{1, 0, 1}}, {{1, 1, 0}}, {{1, 0, 1}}}},
      {"deletion at base quality 30 is not evidence", {0, 60, 100, "2M1D7M", "ACTACGTAC"}, 30,
       {{{1, 0, 0}}, {{1, 0, 0}}, {{1, 0, 0}}, {{1, 0, 0}}, {{1, 0, 0}}, {{1, 0, 0}}}},
      {"bases beside an insertion", {0, 60, 100, "2M2I4M", "ACGGGTAC"}, 10,
       {{{1, 1, 0}}, {{1, 0, 1}}, {{1, 0, 1}}, {{1, 1, 0}}, {{1, 1, 0}}, {{1, 0, 1}}}},
      {"first base after a soft clip", {0, 60, 102, "2S4M", "TTGTAC"}, 10,
       {{{0, 0, 0}}, {{0, 0, 0}}, {{1, 0, 1}}, {{1, 1, 0}}, {{1, 1, 0}}, {{1, 0, 1}}}},
      {"forward read of an 3-base fragment", {0, 60, 100, "6M", "ACGTAC", 30, paired | 0x20, 100, 3}, 10,
       {{{1, 1, 0}}, {{1, 1, 0}}, {{1, 1, 0}}, {{0, 0, 0}}, {{0, 0, 0}}, {{0, 0, 0}}}},
      {"reverse read starting before its mate", {0, 60, 100, "6M", "ACGTAC", 30, paired | 0x10, 103, -3}, 10,
       {{{0, 0, 0}}, {{0, 0, 0}}, {{0, 0, 0}}, {{1, 1, 0}}, {{1, 1, 0}}, {{1, 0, 1}}}},
      {"same orientation keeps every base", {0, 60, 100, "6M", "ACGTAC", 30, paired, 100, 3}, 10,
       {{{1, 1, 0}}, {{1, 1, 0}}, {{1, 1, 0}}, {{1, 1, 0}}, {{1, 1, 0}}, {{1, 0, 1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanReads reads({c.read});
    LocusPrescan::Settings s;
    s.min_base_qual = c.minBaseQual;
    LocusPrescan scan;
    scan.run(s, 100, kScanRef, 10, reads.list);
    for (size_t i = 0; i < c.depthRefAlt.size(); ++i) {
      SCOPED_TRACE(i);
      const LocusPrescan::Locus& l = scan.loci[i];
      EXPECT_EQ((std::array<int32_t, 3>{l.depth, l.tumorRefCnt, l.tumorAltCnt}), c.depthRefAlt[i]);
    }
  }
}

// Two reads of one pair at locus 100, REF and one ALT: which of them count.
TEST(ZOzavoraziraPrescan, OverlappingMatesCountOnce) {
  struct Case {
    const char* name;
    std::array<double, 2> earlier, later;  // log10 likelihoods of REF and ALT
    bool tumor;
    uint32_t earlierStart;  // of the earlier read's window; the later one is [90, 110)
    std::vector<bool> pass;
  };
  const double nan = std::nan("");
  const std::vector<Case> cases = {
      {"agree: the likelier read counts", {{-3, -1}}, {{-3, -0.5}}, true, 90, {false, true}},
      {"agree: the earlier read is likelier", {{-3, -1}}, {{-3, -2}}, true, 90, {true, false}},
      {"agree with equal likelihoods: the later read", {{-3, -1}}, {{-3, -1}}, false, 90, {false, true}},
      {"tumour mates disagree: neither", {{-1, -3}}, {{-3, -1}}, true, 90, {false, false}},
      {"normal mates disagree: the ALT read", {{-1, -3}}, {{-3, -1}}, false, 90, {false, true}},
      {"normal mates disagree: the ALT read first", {{-3, -1}}, {{-1, -3}}, false, 90, {true, false}},
      {"locus outside one window: both", {{-3, -1}}, {{-3, -0.5}}, true, 101, {true, true}},
      {"earlier read without a say: the later", {{nan, nan}}, {{-3, -0.5}}, true, 90, {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ReadClip> clips(2);
    clips[0].sloc = c.earlierStart;
    clips[0].eloc = 110;
    clips[1].sloc = 90;
    clips[1].eloc = 110;
    const std::vector<double> rows = {c.earlier[0], c.earlier[1], c.later[0], c.later[1]};
    std::vector<bool> pass;
    resolveOverlappingMates(100, clips, rows.data(), 2, {1, 0}, {c.tumor, c.tumor}, pass);
    EXPECT_EQ(pass, c.pass);
    // Reads of different pairs all count.
    resolveOverlappingMates(100, clips, rows.data(), 2, {-1, -1}, {c.tumor, c.tumor}, pass);
    EXPECT_EQ(pass, (std::vector<bool>{!std::isnan(c.earlier[0]), true}));
  }
}

// Which reads some haplotype explains: each error costs 4 (log10), and a
// clip may have 2% of its bases wrong, at most max_error_per_read.
TEST(ZOzavoraziraRules, ExplainedClips) {
  struct Case {
    const char* name;
    int32_t bases;
    double maxErrors;
    std::vector<double> row;
    bool explained;
  };
  const double nan = std::nan("");
  const std::vector<Case> cases = {
      {"100 bases, 2 errors: -8.0 is explained", 100, 2, {-20, -8.0}, true},
      {"100 bases, 2 errors: -8.01 is not", 100, 2, {-8.01, -30}, false},
      {"30 bases allow one error", 30, 2, {-4.0}, true},
      {"30 bases: -4.01 is not", 30, 2, {-4.01}, false},
      {"the option caps a long read", 300, 1, {-4.5}, false},
      {"a long read at the default", 300, 2, {-7.9}, true},
      {"no error allowed", 100, 0, {-0.01}, false},
      {"a row without a score", 100, 2, {nan, nan}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ReadClip> clips(1);
    clips[0].soff = 5;
    clips[0].eoff = 5 + c.bases;
    std::vector<bool> explained;
    explainedClips(clips, c.row.data(), c.row.size(), c.maxErrors, explained);
    EXPECT_EQ(explained, std::vector<bool>{c.explained});
  }
}

TEST(ZOzavoraziraRules, AreaInfo) {
  struct Case {
    std::vector<int32_t> reads;  // best haplotype, -1 unexplained
    int32_t haplotypes;
    int32_t diploid, poor;
    double entropy;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 1, 1, 1, -1, -1}, 2, 8, 2, 1.168282},  // 0.5 ln 2 + ... + 0.2 ln 10
      {{1, 1, 1}, 2, 3, 0, 0.0},
      {{0, 1}, 2, 2, 0, 0.6931471805599453},                  // a diploid site
      {{0, 0, 0, 0, 0, 0, 1, 1, 1, 2}, 3, 9, 0, 0.8979457},    // the two best of three
  };
  for (const Case& c : cases) {
    AreaInfo info;
    ASSERT_TRUE(calcAreaInfo(c.reads, c.haplotypes, info));
    EXPECT_EQ(info.totReadCnt, int32_t(c.reads.size()));
    EXPECT_EQ(info.diploidReadCnt, c.diploid);
    EXPECT_EQ(info.badReadCnt, c.poor);
    EXPECT_NEAR(info.entropy, c.entropy, 5e-7);
  }
  AreaInfo none;
  EXPECT_FALSE(calcAreaInfo({}, 2, none));
  AreaInfo worked;
  calcAreaInfo(cases[0].reads, 2, worked);
  EXPECT_EQ(areaInfoLine("chr2", 99, 150, worked), "chr2\t100\t150\t10\t8\t2\t0.800000\t0.200000\t1.168282\t2\t0\n");
  EXPECT_EQ(std::string(kAreaInfoHeader).size(), 121u);
}

std::set<std::string> filtersOf(const ZOzavorazira::CallFilterState& s) { return s.filters; }

TEST(ZOzavoraziraRules, FilterRules) {
  ZOzavorazira::Param p;
  ZOzavorazira::LocusScores s;
  s.withNormal = true;
  s.normalLodThreshold = 2.2;
  s.tlod = 10;
  s.nlod = 5;
  s.numPass = 1;
  struct Case {
    const char* what;
    void (*edit)(ZOzavorazira::Param&, ZOzavorazira::LocusScores&, ZOzavorazira::CallFilterState&);
    std::set<std::string> expected;
  };
  using P = ZOzavorazira::Param;
  using L = ZOzavorazira::LocusScores;
  using F = ZOzavorazira::CallFilterState;
  const Case cases[] = {
      {"nothing holds", [](P&, L&, F&) {}, {}},
      {"normal below its threshold", [](P&, L& l, F&) { l.nlod = 2.0; }, {"germline_risk"}},
      {"no normal", [](P&, L& l, F&) { l.nlod = -9; l.withNormal = false; }, {}},
      {"two ALTs pass", [](P&, L& l, F&) { l.numPass = 2; }, {"triallelic_site"}},
      {"weak tumour", [](P&, L& l, F&) { l.tlod = 6.2; }, {"t_lod_fstar"}},
      {"low fraction", [](P& p, L&, F& f) { p.filter_t_alt_frac = 0.1; f.tumorAF = 0.05; }, {"low_t_alt_frac"}},
      {"panel", [](P&, L& l, F&) { l.inPanel = true; }, {"panel_of_normals"}},
      {"panel with detect_pon", [](P& p, L& l, F&) { l.inPanel = true; p.detect_pon = true; }, {}},
      // The sum must exceed its limit.
      {"normal depth, quality sum at limit", [](P&, L&, F& f) { f.normalAltDepth = 3; f.normalAltQualSum = 20; }, {}},
      {"normal alt", [](P&, L&, F& f) { f.normalAltDepth = 3; f.normalAltQualSum = 21; }, {"alt_allele_in_normal"}},
      {"normal fraction", [](P&, L&, F& f) { f.normalAF = 0.04; f.normalAltQualSum = 60; }, {"alt_allele_in_normal"}},
      {"dinucleotide contraction", [](P&, L&, F& f) { f.repeatUnit = "CA"; f.rpaRef = 5; f.rpaAlt = 4; },
       {"str_contraction"}},
      {"one-base unit", [](P&, L&, F& f) { f.repeatUnit = "A"; f.rpaRef = 5; f.rpaAlt = 4; }, {}},
      {"expansion", [](P&, L&, F& f) { f.repeatUnit = "CA"; f.rpaRef = 5; f.rpaAlt = 6; }, {}},
      {"reads' ends, filter off", [](P&, L&, F& f) { f.medianLeft = 4; f.madLeft = 1; }, {}},
      {"reads' ends", [](P& p, L&, F& f) { p.filter_clustered_read_position = true; f.medianLeft = 4; f.madLeft = 1; },
       {"clustered_read_position"}},
      {"no left reads", [](P& p, L&, F& f) { p.filter_clustered_read_position = true; f.madLeft = 1; }, {}},
  };
  for (const Case& c : cases) {
    P param = p;
    L scores = s;
    F state;
    state.tumorAF = 0.3;
    c.edit(param, scores, state);
    ZOzavorazira::firstLocusFilters(scores, state);
    ZOzavorazira::secondLocusFilters(param, scores, state);
    EXPECT_EQ(filtersOf(state), c.expected) << c.what;
  }
  // Strand: power above 0.9 with a one-sided TLOD below 2.
  struct Strand {
    double tlodFwd, tlodRev, powerFwd, powerRev;
    bool artifact;
  };
  for (const Strand& t : {Strand{30, 0.5, 0.99, 0.97, true}, Strand{30, 0.5, 0.99, 0.5, false},
                          Strand{30, 12, 1, 1, false}, Strand{1, 30, 0.95, 0.9, true}}) {
    F state;
    ZOzavorazira::strandFilter(p, t.tlodFwd, t.tlodRev, t.powerFwd, t.powerRev, state);
    EXPECT_EQ(state.filters.count("strand_artifact") == 1, t.artifact) << t.tlodFwd << " " << t.tlodRev;
  }
  // Region rules: n records and the widest distance from the first.
  struct Region {
    int n, maxED, normalAltDepth;
    std::set<std::string> expected;
  };
  for (const Region& r : {Region{1, -1, 0, {}}, Region{2, 2, 0, {}}, Region{2, 3, 0, {"clustered_events"}},
                          Region{3, 2, 0, {"homologous_mapping_event"}},
                          Region{2, 2, 1, {"multi_event_alt_allele_in_normal"}}}) {
    F state;
    state.normalAltDepth = r.normalAltDepth;
    ZOzavorazira::regionFilters(p, r.n, r.maxED, state);
    EXPECT_EQ(state.filters, r.expected) << r.n << " " << r.maxED;
  }
}

RunResult call(const std::vector<std::string>& global, const std::vector<std::string>& options, bool normal = true) {
  std::vector<std::string> args = {kDriver, "-r", kRef, "-i", kTumor};
  if (normal) args.insert(args.end(), {"-i", kNormal});
  args.insert(args.end(), global.begin(), global.end());
  args.insert(args.end(), {"--algo", "ZOzavorazira", "--tumor_sample", "tumor"});
  if (normal) args.insert(args.end(), {"--normal_sample", "normal"});
  args.insert(args.end(), options.begin(), options.end());
  return testutil::run(args);
}

// A paired run on a hand-placed fixture folder (tumor.bam, normal.bam).
RunResult callFixture(const std::string& data, const std::vector<std::string>& options, const std::string& out) {
  std::vector<std::string> args = {kDriver, "-r", kRef, "-i", data + "/tumor.bam", "-i", data + "/normal.bam",
                                   "--algo", "ZOzavorazira", "--tumor_sample", "tumor", "--normal_sample", "normal"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(out);
  return testutil::run(args);
}

std::map<int, std::vector<std::string>> recordsByPos(const std::string& path) {
  std::map<int, std::vector<std::string>> out;
  for (const std::string& l : testutil::vcfRecords(testutil::vcfBody(path))) {
    auto f = testutil::fields(l);
    out[std::stoi(f[1])] = f;
  }
  return out;
}

std::set<std::string> filterSet(const std::vector<std::string>& record) {
  const auto v = testutil::fields(record[6], ';');
  return {v.begin(), v.end()};
}

// A sites VCF on the fixture's contig, bgzipped and indexed.
std::string sitesVcf(const testutil::TempDir& dir, const std::string& name, const std::vector<std::string>& records) {
  std::string text = "##fileformat=VCFv4.2\n##contig=<ID=chr2,length=100000>\n"
                     "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  for (const std::string& r : records) text += r + "\n";
  const std::string plain = dir / (name + ".vcf"), path = plain + ".gz";
  testutil::writeFile(plain, text);
  testutil::quietTool("bgzip -c " + quote(plain) + " > " + quote(path) + " && tabix -p vcf " + quote(path));
  return path;
}

// One FORMAT value of a sample column, "" when absent.
std::string formatValue(const std::vector<std::string>& record, size_t column, const std::string& key) {
  const auto keys = testutil::fields(record[8], ':'), values = testutil::fields(record[column], ':');
  for (size_t i = 0; i < keys.size() && i < values.size(); ++i)
    if (keys[i] == key) return values[i];
  return "";
}

std::string infoValue(const std::vector<std::string>& record, const std::string& key) {
  for (const std::string& item : testutil::fields(record[7], ';')) {
    if (item == key) return "flag";
    if (item.rfind(key + "=", 0) == 0) return item.substr(key.size() + 1);
  }
  return "";
}

class ZOzavoraziraRun : public ::testing::Test {
 protected:
  testutil::TempDir dir;
};

// One paired run with every resource and both optional filters: a valid,
// indexed VCF; the planted one-strand site is a strand artifact; germline
// sites are never PASS; ID, DB and panel_of_normals exactly where the
// files say, with every --pon file consulted.
TEST_F(ZOzavoraziraRun, PairedRunWithKnownSites) {
  const std::string vcf = dir / "out.vcf.gz";
  const std::string dbsnp = sitesVcf(dir, "dbsnp", {"chr2\t60464\trs1\tT\tA\t.\t.\t.", "chr2\t61136\trs2\tC\tA\t.\t.\t.",
                                                    "chr2\t61220\trs3\tA\tT\t.\t.\t.",
                                                    "chr2\t62347\trs4\tT\tC\t.\t.\t."});
  const std::string cosmic = sitesVcf(dir, "cosmic", {"chr2\t61136\tCOSM1\tC\tA\t.\t.\t."});
  const std::string pon1 = sitesVcf(dir, "pon1", {"chr2\t61255\t.\tA\tG\t.\t.\t."});
  const std::string pon2 = sitesVcf(dir, "pon2", {"chr2\t65378\t.\tA\tG\t.\t.\t."});
  auto r = call({"-t", "2"}, {"-d", dbsnp, "--cosmic", cosmic, "--pon", pon1, "--pon", pon2,
                              "--filter_strand_bias", "1", "--filter_clustered_read_position", "1", vcf});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::quietTool("bcftools view " + quote(vcf) + " > /dev/null"), "");
  const auto norm = testutil::runTool("bcftools norm -c e -f " + quote(kRef) + " " + quote(vcf) + " -Ou -o /dev/null");
  EXPECT_EQ(norm.status, 0) << norm.err;
  EXPECT_EQ(testutil::quietTool("bcftools index -n " + quote(vcf)),
            std::to_string(testutil::vcfRecords(testutil::vcfBody(vcf)).size()) + "\n");
  const std::string header = testutil::quietTool("bcftools view -h " + quote(vcf));
  for (const char* line : {"##FILTER=<ID=germline_risk,", "##FILTER=<ID=strand_artifact,", "##INFO=<ID=TLOD_FWD,",
                           "##INFO=<ID=MEDIAN_LEFT_OFFSET,", "##FORMAT=<ID=QSS,", "##FORMAT=<ID=FOXOG,",
                           "##INFO=<ID=RPA,", "##FILTER=<ID=clustered_read_position,", "\ttumor\tnormal\n"})
    EXPECT_NE(header.find(line), std::string::npos) << line;
  EXPECT_EQ(header.find("##FORMAT=<ID=PS,"), std::string::npos);
  EXPECT_EQ(testutil::quietTool("zcat " + quote(vcf) + " | grep '^##FILTER=<ID=PASS'"),
            "##FILTER=<ID=PASS,Description=\"Accept as a confident somatic mutation\">\n");

  const auto records = recordsByPos(vcf);
  std::map<int, std::string> kinds;
  for (const somatic::Site& s : somatic::truth()) kinds[s.pos] = s.kind;
  int calledSomatic = 0;
  for (const auto& [pos, f] : records) {
    const std::string kind = kinds.count(pos) ? kinds[pos] : "none";
    EXPECT_NE(kind, "germline") << pos;
    calledSomatic += kind == "somatic";
    // rs2 has the record's alleles; rs3 other alleles at a called site.
    EXPECT_EQ(f[2], pos == 61136 ? "rs2" : ".") << pos;
    EXPECT_EQ(f[7].find("DB;") == 0 || f[7].find(";DB;") != std::string::npos, pos == 61136) << pos;
    EXPECT_EQ(filterSet(f).count("panel_of_normals") == 1, pos == 61255 || pos == 65378) << pos;
    // dbSNP sites not in COSMIC need the stricter normal LOD.
    const double threshold = pos == 60464 || pos == 61220 || pos == 62347 ? 5.5 : 2.2;
    EXPECT_EQ(filterSet(f).count("germline_risk") == 1, std::stod(infoValue(f, "NLOD")) < threshold) << pos;
  }
  EXPECT_GE(calledSomatic, 8);
  ASSERT_TRUE(records.count(64160));
  EXPECT_TRUE(filterSet(records.at(64160)).count("strand_artifact"));
  // NLOD between the two thresholds at a dbSNP site: at risk.
  ASSERT_TRUE(records.count(62347));
  EXPECT_TRUE(filterSet(records.at(62347)).count("germline_risk"));
  // Listed in a second COSMIC file too, the site is judged by the plain
  // threshold: every --cosmic file counts.
  const std::string cosmic2 = sitesVcf(dir, "cosmic2", {"chr2\t62347\tCOSM2\tT\tA\t.\t.\t."});
  const std::string again = dir / "again.vcf.gz";
  r = call({"-t", "2"}, {"-d", dbsnp, "--cosmic", cosmic, "--cosmic", cosmic2, again});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto second = recordsByPos(again);
  ASSERT_TRUE(second.count(62347));
  EXPECT_FALSE(filterSet(second.at(62347)).count("germline_risk"));
}

// Decompressed records and haplotype BAM records are the same at one and
// eight threads and with small shards; shards joined by --merge equal the
// whole run; a misordered merge is refused with nothing written.  At 550
// and 750 a shard starts inside a run of active regions, which must be cut
// as in one run so that each region's rows are written once.
TEST_F(ZOzavoraziraRun, SameRecordsAtAnyThreadCountAndShardSize) {
  std::vector<std::string> vcfs, bams;
  const std::vector<std::vector<std::string>> globals = {{"-t", "1"},
                                                         {"-t", "8"},
                                                         {"-t", "3", "--traverse_param", "700"},
                                                         {"-t", "3", "--traverse_param", "550"},
                                                         {"-t", "2", "--traverse_param", "750"}};
  for (size_t i = 0; i < globals.size(); ++i) {
    vcfs.push_back(dir / ("run" + std::to_string(i) + ".vcf.gz"));
    bams.push_back(dir / ("run" + std::to_string(i) + ".bam"));
    auto r = call(globals[i], {"--bam_output", bams.back(), "--area_info", vcfs.back() + ".area", vcfs.back()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Area info: the header, then one row per region in genome order whose
  // ratios are the quotients of its counts; the same bytes every time.
  const std::string area = testutil::readFile(vcfs[0] + ".area");
  const auto rows = testutil::lines(area);
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0] + "\n", kAreaInfoHeader);
  int previous = 0;
  for (size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].empty()) continue;
    const auto f = testutil::fields(rows[i]);
    ASSERT_EQ(f.size(), 11u) << rows[i];
    EXPECT_GT(std::stoi(f[1]), previous) << rows[i];
    previous = std::stoi(f[1]);
    const double total = std::stod(f[3]);
    EXPECT_NEAR(std::stod(f[6]), std::stod(f[4]) / total, 5e-7) << rows[i];
    EXPECT_NEAR(std::stod(f[7]), std::stod(f[5]) / total, 5e-7) << rows[i];
  }
  for (size_t i = 1; i < vcfs.size(); ++i) EXPECT_EQ(testutil::readFile(vcfs[i] + ".area"), area) << i;
  const auto first = testutil::vcfRecords(testutil::vcfBody(vcfs[0]));
  EXPECT_FALSE(first.empty());
  auto bamRecords = [](const std::string& bam) { return testutil::quietTool("samtools view " + quote(bam)); };
  EXPECT_EQ(testutil::quietTool("samtools quickcheck " + quote(bams[0]) + " && samtools index " + quote(bams[0]) +
                                " && echo ok"),
            "ok\n");
  for (size_t i = 1; i < vcfs.size(); ++i) {
    EXPECT_EQ(testutil::vcfRecords(testutil::vcfBody(vcfs[i])), first) << i;
    EXPECT_EQ(bamRecords(bams[i]), bamRecords(bams[0])) << i;
  }

  // One HAPLOTYPE record per haplotype of a region and each read clip once:
  // every record carries ZH, the reads also ZR, and neither repeats.
  std::set<std::string> haplotypes, reads;
  for (const std::string& line : testutil::lines(bamRecords(bams[0]))) {
    if (line.empty()) continue;
    std::string zh, zr;
    for (const std::string& f : testutil::fields(line)) {
      if (f.rfind("ZH:Z:", 0) == 0) zh = f.substr(5);
      if (f.rfind("ZR:Z:", 0) == 0) zr = f.substr(5);
    }
    ASSERT_FALSE(zh.empty()) << line;
    if (line.rfind("HAPLOTYPE\t", 0) == 0) {
      EXPECT_TRUE(zr.empty()) << line;
      EXPECT_TRUE(haplotypes.insert(zh).second) << line;
    } else {
      EXPECT_EQ(zr.rfind(zh + "_R", 0), 0u) << line;
      EXPECT_TRUE(reads.insert(zr).second) << line;
    }
  }
  EXPECT_FALSE(haplotypes.empty());

  const std::vector<std::string> borders = {"chr1,chr2:1-61200", "chr2:61201-62440", "chr2:62441-100000,chrM"};
  std::vector<std::string> parts;
  for (size_t i = 0; i < borders.size(); ++i) {
    parts.push_back(dir / ("part" + std::to_string(i) + ".vcf.gz"));
    auto r = call({"--shard", borders[i]}, {parts.back()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::vector<std::string> args = {"--merge", dir / "joined.vcf.gz"};
  args.insert(args.end(), parts.begin(), parts.end());
  auto m = testutil::runAlgo(kDriver, {}, "ZOzavorazira", args);
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(testutil::vcfRecords(testutil::vcfBody(dir / "joined.vcf.gz")), first);

  auto bad = testutil::runAlgo(kDriver, {}, "ZOzavorazira", {"--merge", dir / "bad.vcf.gz", parts[2], parts[0]});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find(parts[0]), std::string::npos) << bad.err;
  EXPECT_FALSE(testutil::exists(dir / "bad.vcf.gz"));
  EXPECT_FALSE(testutil::exists(dir / "bad.vcf.gz.tbi"));
}

// Reads placed by hand (data/zozreads, scripts/make_zoz_read_fixture.py):
// the allele depths, quality sums, pair orientations, FOXOG, read-position
// median and MAD, repeat unit and counts, and the one FILTER each site
// earns, as the fixture's expected.tsv gives them; nothing else is called.
// Without the two optional filters the strand and read-end sites pass.
TEST_F(ZOzavoraziraRun, HandPlacedReadsGiveTheirAnnotationsAndFilters) {
  const std::string data = testutil::fixture::kData + "/zozreads";
  auto run = [&](const std::string& out, const std::vector<std::string>& options) {
    auto r = callFixture(data, options, out);
    EXPECT_EQ(r.status, 0) << r.err;
    return recordsByPos(out);
  };
  const auto filtered = run(dir / "filtered.vcf.gz", {"--filter_strand_bias", "1", "--filter_clustered_read_position", "1"});
  const auto plain = run(dir / "plain.vcf.gz", {});
  size_t sites = 0;
  for (const std::string& line : testutil::lines(testutil::readFile(data + "/expected.tsv"))) {
    if (line.empty() || line[0] == '#') continue;
    const auto e = testutil::fields(line);
    ++sites;
    const int pos = std::stoi(e[2]);
    ASSERT_TRUE(filtered.count(pos)) << e[0];
    const auto& f = filtered.at(pos);
    EXPECT_EQ(f[3] + ">" + f[4], e[3] + ">" + e[4]) << e[0];
    EXPECT_EQ(f[6], e[5]) << e[0];
    EXPECT_EQ(formatValue(f, 9, "AD"), e[6]) << e[0];
    EXPECT_EQ(formatValue(f, 10, "AD"), e[7]) << e[0];
    EXPECT_EQ(formatValue(f, 9, "QSS"), e[8]) << e[0];
    EXPECT_EQ(formatValue(f, 10, "QSS"), e[9]) << e[0];
    const char* orientation[] = {"ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1"};
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(formatValue(f, 9, orientation[k]), e[10 + k]) << e[0] << orientation[k];
    if (e[14] == ".") EXPECT_EQ(formatValue(f, 9, "FOXOG"), ".") << e[0];
    else EXPECT_NEAR(std::stod(formatValue(f, 9, "FOXOG")), std::stod(e[14]), 5e-4) << e[0];
    EXPECT_DOUBLE_EQ(std::stod(infoValue(f, "MEDIAN_LEFT_OFFSET")), std::stod(e[15])) << e[0];
    EXPECT_DOUBLE_EQ(std::stod(infoValue(f, "MAD_LEFT_OFFSET")), std::stod(e[16])) << e[0];
    EXPECT_EQ(infoValue(f, "RU"), e[17] == "." ? "" : e[17]) << e[0];
    EXPECT_EQ(infoValue(f, "RPA"), e[18] == "." ? "" : e[18]) << e[0];
    ASSERT_TRUE(plain.count(pos)) << e[0];
    const bool optional = e[5] == "strand_artifact" || e[5] == "clustered_read_position";
    EXPECT_EQ(plain.at(pos)[6], optional ? "PASS" : e[5]) << e[0];
  }
  EXPECT_EQ(filtered.size(), sites);
  EXPECT_EQ(plain.size(), sites);

  // The tumour alone: one sample column, no NLOD, and nothing the normal
  // would have said.
  const std::string alone = dir / "alone.vcf.gz";
  auto r = testutil::run({kDriver, "-r", kRef, "-i", data + "/tumor.bam", "--algo", "ZOzavorazira", "--tumor_sample",
                          "tumor", alone});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(testutil::quietTool("bcftools view -h " + quote(alone)).find("\tFORMAT\ttumor\n"), std::string::npos);
  const auto single = recordsByPos(alone);
  EXPECT_EQ(single.size(), sites);
  for (const auto& [pos, f] : single) {
    EXPECT_EQ(f.size(), 10u) << pos;
    EXPECT_EQ(infoValue(f, "NLOD"), "") << pos;
    EXPECT_EQ(f[6], plain.at(pos)[6] == "alt_allele_in_normal" ? "PASS" : plain.at(pos)[6]) << pos;
  }
}

// The pre-scan's options on the hand-placed reads (tumour fraction 12/42,
// 11/41 at the read-end site; the normal-alt site has 2 alt reads among 40
// normal reads, a normal log-odds near 4.8, the others near 9.0): which
// sites become active and so are called.
TEST_F(ZOzavoraziraRun, PrescanOptionsDecideWhichSitesAreCalled) {
  const std::string data = testutil::fixture::kData + "/zozreads";
  struct Case {
    std::vector<std::string> options;
    std::vector<int> positions;
  };
  const std::vector<Case> cases = {
      {{}, {20001, 29134, 40001, 60001, 85001}},
      {{"--min_tumor_allele_frac", "0.28"}, {20001, 29134, 40001, 85001}},
      {{"--min_tumor_allele_frac", "0.3"}, {}},
      {{"--min_normalLOD_active", "5"}, {20001, 29134, 40001, 60001}},
      {{"--min_normalLOD_active", "5", "--ignore_normal_lod_loc", "1"}, {20001, 29134, 40001, 60001, 85001}},
      {{"--max_normalAlt_active", "2"}, {20001, 29134, 40001, 60001}},
      // No read is explained without errors: nothing is called.
      {{"--max_error_per_read", "0"}, {}},
  };
  for (const Case& c : cases) {
    const std::string out = dir / "scan.vcf.gz";
    auto r = callFixture(data, c.options, out);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<int> positions;
    for (const auto& [pos, record] : recordsByPos(out)) positions.push_back(pos);
    std::string given;
    for (const std::string& o : c.options) given += o + " ";
    EXPECT_EQ(positions, c.positions) << given;
  }
}

// One SNV (data/zozclips) six of whose eighteen ALT reads carry it among
// their last ten bases, all of quality 5: scored whole inside the region's
// window they count for the ALT; with clip_by_minbq they are cut to their
// bases of quality 10 or more, end before the site and count for nothing.
TEST_F(ZOzavoraziraRun, ClipByMinbqCutsLowQualityTails) {
  const std::string data = testutil::fixture::kData + "/zozclips";
  std::vector<std::string> expected;
  for (const std::string& line : testutil::lines(testutil::readFile(data + "/expected.tsv")))
    if (!line.empty() && line[0] != '#') expected = testutil::fields(line);
  ASSERT_EQ(expected.size(), 8u);
  struct Case {
    std::vector<std::string> options;
    size_t column;  // of the tumour's AD in expected.tsv
  };
  for (const Case& c : {Case{{}, 5}, Case{{"--clip_by_minbq", "0"}, 5}, Case{{"--clip_by_minbq", "1"}, 6}}) {
    const std::string out = dir / "clips.vcf.gz";
    auto r = callFixture(data, c.options, out);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto records = recordsByPos(out);
    ASSERT_EQ(records.size(), 1u) << c.column;
    const auto& f = records.begin()->second;
    EXPECT_EQ(f[1] + " " + f[3] + ">" + f[4], expected[2] + " " + expected[3] + ">" + expected[4]);
    EXPECT_EQ(formatValue(f, 9, "AD"), expected[c.column]) << c.column;
    EXPECT_EQ(formatValue(f, 10, "AD"), expected[7]) << c.column;
  }
}

// A debug location on the plain site (level 0x100) traces its locus to
// standard error: the allele fraction, the genotype likelihoods whose
// differences are the record's TLOD and NLOD, the threshold and the call,
// the strand counts, one ANN line per read the annotators see and the
// normal's counts, as the fixture's allele depths give them.  Nothing
// else changes.
TEST_F(ZOzavoraziraRun, LocusTraceOfADebugLocation) {
  const std::string data = testutil::fixture::kData + "/zozreads";
  auto run = [&](const std::string& out, const std::map<std::string, std::string>& env) {
    return testutil::run({kDriver, "-r", kRef, "-i", data + "/tumor.bam", "-i", data + "/normal.bam", "--algo",
                          "ZOzavorazira", "--tumor_sample", "tumor", "--normal_sample", "normal",
                          "--filter_strand_bias", "1", out},
                         env);
  };
  const auto plain = run(dir / "plain.vcf.gz", {});
  const auto traced = run(dir / "traced.vcf.gz", {{"dbgloc", "chr1:20001-20001#256"}});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(traced.status, 0) << traced.err;
  EXPECT_EQ(traced.out, plain.out);
  EXPECT_EQ(testutil::vcfRecords(testutil::vcfBody(dir / "traced.vcf.gz")),
            testutil::vcfRecords(testutil::vcfBody(dir / "plain.vcf.gz")));

  std::vector<std::string> lines;  // the trace, without the run's own log
  for (const std::string& l : testutil::lines(traced.err))
    for (const char* start : {"Calculated", "NORMAL_LOD", "numPass", "tumorLOD_", "ref_cnt", "AF=", "annotation",
                              "ANN ", "normalAlt ", "normalRefCnt", "\t"})
      if (l.rfind(start, 0) == 0) {
        lines.push_back(l);
        break;
      }
  auto values = [](const std::string& line) {
    std::vector<double> out;
    const auto f = testutil::fields(line);
    for (size_t i = 1; i < f.size(); ++i) out.push_back(std::stod(f[i]));
    return out;
  };
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Calculated allelic fraction :\t0.285714");  // AD 30,12
  const auto tumorGL = values(lines[1]), normalGL = values(lines[2]);
  ASSERT_EQ(tumorGL.size(), 2u);
  ASSERT_EQ(normalGL.size(), 2u);
  const auto records = recordsByPos(dir / "plain.vcf.gz");
  ASSERT_TRUE(records.count(20001));
  const auto& record = records.at(20001);
  char expected[32];
  std::snprintf(expected, sizeof expected, "%.2f", tumorGL[1] - tumorGL[0]);
  EXPECT_EQ(infoValue(record, "TLOD"), expected);
  std::snprintf(expected, sizeof expected, "%.2f", normalGL[0] - normalGL[1]);
  EXPECT_EQ(infoValue(record, "NLOD"), expected);
  EXPECT_EQ(lines[3], "NORMAL_LOD_THRESHOLD 2.200000");
  EXPECT_EQ(lines[4], "numPass 1 call_alt_idx 0");
  int depth = 0, alt = 0, ann = 0, annTumor = 0;
  for (const std::string& l : lines) {
    int d = 0, r = 0, a = 0;
    if (std::sscanf(l.c_str(), "tumorLOD_%*3s depth=%d", &d) == 1) depth += d;
    if (std::sscanf(l.c_str(), "ref_cnt=%d alt_cnt=%d", &r, &a) == 2) alt += a;
    if (l.rfind("ANN ", 0) == 0) {
      ++ann;
      annTumor += l.back() == 'T';
    }
  }
  EXPECT_EQ(depth, 42);
  EXPECT_EQ(alt, 12);
  EXPECT_EQ(annTumor, 42);
  EXPECT_EQ(ann, 72);
  EXPECT_EQ(lines.back(), "normalRefCnt=30 normalAltCnt=0 normalF=0.000000");
  // Only the traced locus: the other four sites write nothing.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("numPass", 0) == 0; }),
            1);
}

// With level 0x40 the pre-scan lists each scored locus of a debug location:
// its counts (the fixture's allele depths), log-odds that are the
// differences they print, and whether it stays active.  At
// min_normalLOD_active 5 the normal-alt site (2 alt reads of 40) is
// normal evidence and stops after its normal line.
TEST_F(ZOzavoraziraRun, PrescanListsTheLociOfADebugLocation) {
  const std::string data = testutil::fixture::kData + "/zozreads";
  auto r = testutil::run({kDriver, "-r", kRef, "-i", data + "/tumor.bam", "-i", data + "/normal.bam", "--algo",
                          "ZOzavorazira", "--tumor_sample", "tumor", "--normal_sample", "normal",
                          "--min_normalLOD_active", "5", dir / "out.vcf.gz"},
                         {{"dbgloc", "chr1:19990-20010,chr1:85001-85001#64"}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  for (const std::string& l : testutil::lines(r.err))
    if (l.rfind("At locus ", 0) == 0 || l.rfind("Locus ", 0) == 0) lines.push_back(l);
  ASSERT_EQ(lines.size(), 5u) << r.err;
  struct Expected {
    const char* prefix;
    int ref, alt;
  };
  const Expected expected[] = {
      {"At locus chr1:20001 tumorRefCnt=", 30, 12}, {"At locus chr1:20001 normalRefCnt=", 30, 0},
      {"Locus chr1:20001 is active after check normal.", 0, 0},
      {"At locus chr1:85001 tumorRefCnt=", 30, 12}, {"At locus chr1:85001 normalRefCnt=", 38, 2},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    ASSERT_EQ(lines[i].rfind(expected[i].prefix, 0), 0u);
    if (lines[i][0] == 'L') {
      EXPECT_EQ(lines[i], expected[i].prefix);
      continue;
    }
    int ref = -1, alt = -1;
    double a = 0, b = 0, lod = 0;
    const char* rest = lines[i].c_str() + lines[i].find("Cnt=") + 4;
    ASSERT_EQ(std::sscanf(rest, "%d %*[a-zA-Z]=%d", &ref, &alt), 2);
    EXPECT_EQ(ref, expected[i].ref);
    EXPECT_EQ(alt, expected[i].alt);
    ASSERT_EQ(std::sscanf(lines[i].c_str() + lines[i].find("LOD=") + 4, "%lf - %lf=%lf", &a, &b, &lod), 3);
    EXPECT_NEAR(a - b, lod, 2e-6);
    if (lines[i].find("tumorf=") != std::string::npos) {
      EXPECT_NE(lines[i].find("tumorf=0.285714 "), std::string::npos);
    }
  }
}

// picard's validation of the haplotype BAM finds only what pseudo-reads
// and realigned reads imply (see the germline callers' test of the same
// writer), and what a read written once per region it falls in implies:
// picard pairs copies of one end as mates.  picard takes seconds:
// VQ_ZOZ_PICARD=1 runs it.
TEST_F(ZOzavoraziraRun, HaplotypeBamPassesPicard) {
  if (!std::getenv("VQ_ZOZ_PICARD")) GTEST_SKIP() << "VQ_ZOZ_PICARD is not set";
  const std::string picard = germline::picardProgram();
  if (picard.empty()) GTEST_SKIP() << "picard is not installed";
  const std::string bam = dir / "hap.bam";
  auto r = call({"-t", "2"}, {"--bam_output", bam, dir / "out.vcf.gz"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> implied = {
      "INVALID_FLAG_FIRST_OF_PAIR", "INVALID_MATE_REF_INDEX", "INVALID_UNPAIRED_MATE_REFERENCE",
      "MATE_NOT_FOUND", "MISMATCH_MATE_ALIGNMENT_START", "MATES_ARE_SAME_END", "MISMATCH_FLAG_MATE_NEG_STRAND",
  };
  std::string report;
  for (const auto& [type, count] : germline::picardErrors(picard, bam, &report))
    EXPECT_NE(std::find(implied.begin(), implied.end(), type), implied.end()) << type << "\n" << report;
  EXPECT_TRUE(germline::picardCleanIgnoring(picard, bam, implied, report)) << report;
}

// The help: the usage line, then the rows with help text in table order;
// hidden options stay out.
TEST(ZOzavoraziraHelp, ListsTheShownOptionsInOrder) {
  const RunResult r = testutil::run({kDriver, "--help", "algo", "ZOzavorazira"});
  const std::string all = r.out + r.err;
  EXPECT_NE(all.find("Usage for ZOzavorazira:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                     "         --algo ZOzavorazira [algo_options] output.vcf[.gz]\n\nOptions for ZOzavorazira:\n"),
            std::string::npos)
      << all;
  const char* shown[] = {"min_base_qual", "pcr_indel_model", "phasing", "prune_factor", "normal_sample",
                         "tumor_sample", "dbsnp", "cosmic", "pon", "detect_pon", "min_init_tumor_lod",
                         "min_init_normal_lod", "min_tumor_lod", "min_normal_lod", "min_dbsnp_normal_lod",
                         "tumor_contamination_frac", "normal_contamination_frac", "filter_clustered_read_position",
                         "min_pir_median", "min_pir_mad", "filter_strand_bias", "min_strand_bias_lod",
                         "min_strand_bias_power", "trim_soft_clip"};
  size_t at = 0;
  for (const char* name : shown) {
    const size_t next = all.find("--" + std::string(name) + " ", at);
    const size_t wrapped = all.find("--" + std::string(name) + "\n", at);
    const size_t found = std::min(next, wrapped);
    ASSERT_NE(found, std::string::npos) << name << "\n" << all;
    at = found;
  }
  EXPECT_NE(all.find("  -d, --dbsnp"), std::string::npos);
  EXPECT_NE(all.find("or conservative (default: hostile)"), std::string::npos);
  for (const char* hidden : {"--kmer_sizes", "--area_info", "--bam_output", "--merge", "--max_normal_alt_cnt"})
    EXPECT_EQ(all.find(hidden), std::string::npos) << hidden;
}

// Refused command lines: status 1, the message, and no output.
TEST_F(ZOzavoraziraRun, RefusedOptions) {
  struct Case {
    std::vector<std::string> options;
    std::string message;
    bool normal = true;
  };
  const std::string out = dir / "out.vcf.gz";
  const Case cases[] = {
      {{"--min_base_qual", "256", out}, "ZOzavorazira: invalid min_base_qual 256"},
      {{"--min_base_qual", "-1", out}, "ZOzavorazira: invalid min_base_qual -1"},
      // Name order decides which of two bad values is reported.
      {{"--pcr_indel_model", "wild", "--min_base_qual", "300", out}, "ZOzavorazira: invalid min_base_qual 300"},
      {{"--pcr_indel_model", "wild", out}, "ZOzavorazira: invalid PCR indel model wild"},
      {{"--kmer_sizes", "21,x", out}, "ZOzavorazira: kmer size list 21,x"},
      {{"--kmer_sizes", "21,,31", out}, "ZOzavorazira: kmer size list 21,,31"},
      {{"--kmer_sizes", "", out}, "ZOzavorazira: kmer size list "},
      {{"--resample_read_len", "0", out}, "ZOzavorazira: invalid resample_read_len 0"},
      {{"--min_tumor_lod", "abc", out}, "ZOzavorazira: invalid min_tumor_lod abc"},
      {{"--max_normal_alt_cnt", "3x", out}, "ZOzavorazira: invalid max_normal_alt_cnt 3x"},
      {{"--area_info", dir / "missing/area.tsv", out}, "ZOzavorazira: failed to create area info file."},
      {{}, "ZOzavorazira: missing output file"},
      {{out, dir / "second.vcf.gz"}, "ZOzavorazira: extra argument after output"},
      {{"--normal_sample", "nobody", out}, "ZOzavorazira: normal sample SM tag \"nobody\" is not present in the bam file",
       false},
      {{out}, "ZOzavorazira: the input bam file has SM tags that are not being used", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {kDriver, "-r", kRef, "-i", kTumor, "-i", kNormal, "--algo", "ZOzavorazira",
                                     "--tumor_sample", "tumor"};
    if (c.normal) args.insert(args.end(), {"--normal_sample", "normal"});
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = testutil::run(args);
    EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
    EXPECT_FALSE(testutil::exists(out)) << c.message;
  }
  // A tumour BAM cut short: the run ends with 255 and leaves nothing
  // under the output names.
  {
    const std::string cut = testutil::readFile(kTumor);
    const std::string inputs = dir / "inputs";
    std::filesystem::create_directory(inputs);
    testutil::writeFile(inputs + "/t.bam", cut.substr(0, cut.size() * 2 / 3));
    std::filesystem::copy_file(kTumor + ".bai", inputs + "/t.bam.bai");
    const std::string outs = dir / "outs";
    std::filesystem::create_directory(outs);
    auto r = testutil::run({kDriver, "-r", kRef, "-i", inputs + "/t.bam", "-i", kNormal, "--algo", "ZOzavorazira",
                            "--tumor_sample", "tumor", "--normal_sample", "normal", "--bam_output", outs + "/h.bam",
                            "--area_info", outs + "/area.tsv", outs + "/out.vcf.gz"});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_TRUE(testutil::listing(outs).empty());
  }
  struct Merge {
    std::vector<std::string> global, options;
    std::string message;
  };
  for (const Merge& c : {Merge{{"-r", kRef}, {"--merge", out, dir / "p.vcf.gz"},
                               "ZOzavorazira: --merge must not have input reference or bam files"},
                         Merge{{}, {"--merge", out}, "ZOzavorazira: no partial files for merge"}}) {
    auto r = testutil::runAlgo(kDriver, c.global, "ZOzavorazira", c.options);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(testutil::exists(out));
  }
}

}  // namespace
