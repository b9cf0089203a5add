// The snv/indel detector's locus statistics: hand-made loci that show each
// rule (germline baseline, grid ties, mapping-quality-0 normals, the signal
// floor, a lone tumour, masks, absent reads), then random loci and Fisher
// tables against a numpy/scipy transcription; then syn mode: levels, the
// threshold table and its options, screening, p-value text, event
// distances, class filters and the INFO lines declared per level; the
// haplotype selection and phase groups.
#include <cmath>
#include <cstdlib>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algo/onco/ZOzavoraziraNovoPhaser.h"
#include "algo/onco/ZOzavoraziraNovoStats.h"
#include "algo/onco/ZOzavoraziraNovoSyn.h"
#include "testutil.h"

namespace {

using novo::AltRefCounts;
using novo::LocusReads;
using novo::TNInfo;

constexpr uint32_t kBoth = novo::kClipAllelePassOverlap | novo::kClipAllelePassOverlapLowMq;
constexpr int kTumor = 1, kNormal = 0;
const double kNaN = std::nan("");

// One read of a hand-made locus: its sample, its per-allele log10 likelihoods `l`, and its mapping
// quality and status bits. The defaults give a mapping-quality-60 read that passes under both
// masks the tests use.
struct Read {
  int32_t sample;
  std::vector<double> l;
  int32_t mapq = 60;
  uint32_t status = kBoth;
};

// Builds a LocusReads whose per-read arrays run in parallel, with the likelihoods flattened row by
// row and `alleles` columns per read. The allele count comes from the first read, so `reads` must
// not be empty and every row must have the same length. For example, two reads {0,-3} give
// likelihoods {0,-3,0,-3} with alleles 2.
LocusReads locus(const std::vector<Read>& reads, int32_t normalIndex = kNormal) {
  LocusReads out;
  out.alleles = int32_t(reads.front().l.size());
  out.tumorIndex = kTumor;
  out.normalIndex = normalIndex;
  for (const Read& r : reads) {
    out.sample.push_back(r.sample);
    out.mapq.push_back(r.mapq);
    out.status.push_back(r.status);
    out.likelihoods.insert(out.likelihoods.end(), r.l.begin(), r.l.end());
  }
  return out;
}

// searchAlleleFraction fills its TNInfo out-parameter. The default mask is the strict overlap bit
// alone, so a read carrying only the low-mapping-quality bit drops out unless the caller widens
// the mask.
TNInfo search(const LocusReads& reads, uint32_t mask = novo::kClipAllelePassOverlap, bool triallelic = false) {
  TNInfo info;
  novo::searchAlleleFraction(reads, mask, info, triallelic);
  return info;
}

TEST(NovoLocusStats, NormalGenotypeAndBaseline) {
  // Normal all REF: genotype (0, 0); tumour ALT reads count fully.
  const TNInfo somatic = search(locus({{kNormal, {0, -3}}, {kNormal, {0, -3}}, {kTumor, {-3, 0}}, {kTumor, {0, -3}}}));
  // Both normal reads favour REF, so the chosen cell is (0, 0). The tumour has one ALT read and
  // one REF read, giving a fraction of 1/2.
  EXPECT_EQ(somatic.besti, 0);
  EXPECT_EQ(somatic.bestj, 0);
  EXPECT_EQ(somatic.altCounts, std::vector<int32_t>{1});
  EXPECT_EQ(somatic.refCounts, std::vector<int32_t>{1});
  EXPECT_DOUBLE_EQ(somatic.alleleFractions[0], 0.5);
  EXPECT_GT(somatic.tumorLod(0), 2);

  // A germline heterozygote: tumour reads of that ALT sit at the 50/50
  // mixture baseline and are no longer somatic evidence for it.
  const TNInfo germline =
      search(locus({{kNormal, {0, -3}}, {kNormal, {-3, 0}}, {kNormal, {0, -3}}, {kNormal, {-3, 0}}, {kTumor, {-3, 0}}}));
  EXPECT_EQ(germline.besti, 0);
  // The normal reads split two REF and two ALT, which moves the chosen cell to bestj 1.
  EXPECT_EQ(germline.bestj, 1);
  EXPECT_EQ(germline.altCounts, std::vector<int32_t>{1});  // 0 vs log10(0.5) is over 0.1
  // For the ALT tumour read, a 50/50 mixture of likelihoods 1 and 0.001 gives log10(0.5005) ≈
  // -0.3006, which is within 1e-3 of log10(0.5).
  EXPECT_NEAR(germline.tumorGLs[0], std::log10(0.5), 1e-3);

  // Equal grid cells keep the first in row-major order: a normal read with
  // equal likelihoods makes every cell equal, so (0, 0) stays.
  const TNInfo tie = search(locus({{kNormal, {-1, -1}}, {kTumor, {-1, -1}}}));
  // An exact tie is the case that shows which cell wins, so both indices must stay 0.
  EXPECT_EQ(tie.besti, 0);
  EXPECT_EQ(tie.bestj, 0);
}

TEST(NovoLocusStats, FloorsAndMappingQualityZero) {
  // No informative tumour read: fraction 0, the tumour LOD is 0 (f floored at
  // 0 gives the baseline) while the normal uses the 0.2 floor.
  const TNInfo flat = search(locus({{kNormal, {0, -2}}, {kTumor, {0, -0.05}}}));
  // The tumour read's difference of 0.05 is below the 0.1 signal floor, so it is not informative.
  EXPECT_EQ(flat.alleleFractions[0], 0.0);
  EXPECT_NEAR(flat.tumorLod(0), 0.0, 1e-9);
  // The normal read has ALT likelihood 10^-2 = 0.01 and REF likelihood 10^0 = 1. With the floor f
  // = 0.2 the mixture is 0.2·0.01 + 0.8·1.
  EXPECT_NEAR(flat.normalGLFs[1], std::log10(0.2 * 0.01 + 0.8), 1e-3);

  // A mapping-quality-0 normal read enters normalGLFs only.
  Read mq0{kNormal, {-2, 0}};
  mq0.mapq = 0;
  const TNInfo with = search(locus({{kNormal, {0, -2}}, mq0, {kTumor, {-2, 0}}}));
  const TNInfo without = search(locus({{kNormal, {0, -2}}, {kTumor, {-2, 0}}}));
  // Identical normalGLs show that the mapping-quality-0 read is left out there. The differing
  // normalGLFs below show that it is counted there.
  EXPECT_EQ(with.normalGLs, without.normalGLs);
  EXPECT_NE(with.normalGLFs, without.normalGLFs);
}

TEST(NovoLocusStats, MasksAndAbsentReads) {
  // A normal ALT read carrying only the low-mapping-quality bit counts for
  // that mask alone; tumour counts of calcAltRefCnt ignore the mask.
  Read lowMq{kNormal, {-3, 0}};
  // Only the low-mapping-quality bit is set, so the strict mask skips this read.
  lowMq.status = novo::kClipAllelePassOverlapLowMq;
  const LocusReads reads = locus({{kNormal, {0, -3}}, lowMq, {kTumor, {-3, 0}}, {kTumor, {0, -3}},
                                  {kTumor, {kNaN, kNaN}}, {kNormal, {kNaN, kNaN}}});
  const AltRefCounts strict = novo::calcAltRefCnt(reads, novo::kClipAllelePassOverlap, 0, false);
  const AltRefCounts loose = novo::calcAltRefCnt(reads, novo::kClipAllelePassOverlapLowMq, 0, false);
  EXPECT_EQ(strict.tumorHcAlt, loose.tumorHcAlt);
  // The NaN tumour row is not counted in the depth, which leaves two reads under either mask.
  EXPECT_EQ(strict.tumorHcDepth, 2);
  EXPECT_EQ(loose.tumorHcDepth, 2);
  EXPECT_EQ(strict.normalAlt, 0);
  EXPECT_EQ(loose.normalAlt, 1);
  // Reads absent from the locus leave every sum finite.
  for (const double v : search(reads).tumorGLs) EXPECT_TRUE(std::isfinite(v));
  for (const double v : search(reads).normalGLFs) EXPECT_TRUE(std::isfinite(v));

  // No normal sample: the six normal counters stay 0.
  const AltRefCounts alone = novo::calcAltRefCnt(locus({{kNormal, {-3, 0}}, {kTumor, {-3, 0}}}, -1),
                                                 novo::kClipAllelePassOverlap, 0, false);
  EXPECT_EQ(alone.tumorHcAlt, 1);
  EXPECT_EQ(alone.normalAlt + alone.normalRef + alone.normalHcAlt + alone.normalHcRef + alone.normalDepth +
                alone.normalHcDepth,
            0);
  // No informative tumour read: the signal threshold is its 0.1 floor, so a
  // tumour read 0.1 from REF is high-confidence.
  const AltRefCounts floor = novo::calcAltRefCnt(locus({{kNormal, {0, -3}}, {kTumor, {-0.1, 0}}}),
                                                 novo::kClipAllelePassOverlap, 0, false);
  // The tumour read is exactly 0.1 from REF and still counts, so a difference equal to the floor
  // qualifies.
  EXPECT_EQ(floor.tumorHcAlt, 1);
}

// Random loci: a normal that is sometimes heterozygous, tumour ALT reads,
// reads absent from the locus, mixed status bits and mapping qualities.
std::string randomLoci(std::vector<LocusReads>& loci, std::vector<bool>& triallelic) {
  // The fixed seed keeps the 48 loci the same on every run, so a mismatch against the oracle can
  // be reproduced.
  std::mt19937 rng(38);
  std::uniform_real_distribution<double> u(0, 1);
  std::ostringstream text;
  text.precision(17);
  // kBoth appears twice, so two draws in five set both bits. A status of 0 sets neither bit.
  const uint32_t statuses[] = {kBoth, kBoth, novo::kClipAllelePassOverlap, novo::kClipAllelePassOverlapLowMq, 0};
  for (int c = 0; c < 48; ++c) {
    // The allele count cycles through 2, 3 and 4. Every fourth locus is triallelic. Loci with c %
    // 7 == 6 (6, 13, 20, …) have no normal sample.
    const int n = 2 + c % 3;
    const bool tri = c % 4 == 3;
    const int32_t normalIndex = c % 7 == 6 ? -1 : kNormal;
    // About 30% of loci get a germline ALT drawn from 1..n-1. Only normal reads can carry it, each
    // with probability 1/2.
    const int germline = u(rng) < 0.3 ? 1 + int(u(rng) * (n - 1)) : 0;
    // Each locus gets between 4 and 14 reads.
    const int reads = 4 + int(u(rng) * 11);
    std::vector<Read> rs;
    for (int j = 0; j < reads; ++j) {
      Read r{u(rng) < 0.5 ? kTumor : kNormal, std::vector<double>(n)};
      int truth = 0;
      if (r.sample == kNormal && germline && u(rng) < 0.5) truth = germline;
      if (r.sample == kTumor && u(rng) < 0.4) truth = 1 + int(u(rng) * (n - 1));
      // The true allele's likelihood lies in (-0.05, 0] and every other allele's in (-2.5, 0], so
      // most reads clear the 0.1 signal floor.
      for (int a = 0; a < n; ++a) r.l[a] = a == truth ? -0.05 * u(rng) : -2.5 * u(rng);
      // About one row in ten becomes all NaN, an absent read.
      if (u(rng) < 0.1) r.l.assign(n, kNaN);
      r.mapq = u(rng) < 0.2 ? 0 : 60;
      r.status = statuses[int(u(rng) * 5)];
      rs.push_back(r);
    }
    loci.push_back(locus(rs, normalIndex));
    triallelic.push_back(tri);
    // Each locus is written as a "locus n tumour normal triallelic" line, then one "read sample
    // mapq status l…" line per read, then "end". The oracle parses this layout.
    text << "locus " << n << ' ' << kTumor << ' ' << normalIndex << ' ' << tri << '\n';
    for (const Read& r : rs) {
      text << "read " << r.sample << ' ' << r.mapq << ' ' << r.status;
      for (double v : r.l) text << ' ' << (std::isnan(v) ? std::string("nan") : (std::ostringstream() << v).str());
      text << '\n';
    }
    text << "end\n";
  }
  return text.str();
}

// Skips the leading tag word, then collects doubles with strtod until a token does not parse. A
// line with only a tag gives an empty vector.
std::vector<double> numbers(const std::string& line) {
  std::vector<double> out;
  const char* p = line.c_str();
  while (*p && *p != ' ') ++p;  // the tag
  for (char* end; *p; p = end) {
    const double v = std::strtod(p, &end);
    if (end == p) break;
    out.push_back(v);
  }
  return out;
}

// The field order must match the order in which the oracle prints each search result, because
// values are compared by position.
std::vector<double> flatten(const TNInfo& t) {
  std::vector<double> v{double(t.besti), double(t.bestj), double(t.informativeReads)};
  v.insert(v.end(), t.alleleFractions.begin(), t.alleleFractions.end());
  v.insert(v.end(), t.refCounts.begin(), t.refCounts.end());
  v.insert(v.end(), t.altCounts.begin(), t.altCounts.end());
  for (const auto* g : {&t.tumorGLs, &t.normalGLs, &t.normalGLFs}) v.insert(v.end(), g->begin(), g->end());
  return v;
}

std::vector<double> flatten(const AltRefCounts& c) {
  // Same positional contract for the nine counters.
  return {double(c.tumorHcAlt), double(c.tumorHcRef),  double(c.normalAlt),
          double(c.normalRef),  double(c.normalHcAlt), double(c.normalHcRef),
          double(c.tumorHcDepth), double(c.normalDepth), double(c.normalHcDepth)};
}

TEST(NovoLocusStats, AgreeWithNumpyAndScipy) {
  int status = -1;
  // The oracle needs numpy and scipy, so the test is skipped rather than failed when they are
  // missing.
  testutil::shell("/usr/bin/python3 -c 'import numpy, scipy' 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "python3 with numpy and scipy is needed";

  std::vector<LocusReads> loci;
  std::vector<bool> triallelic;
  std::string input = randomLoci(loci, triallelic);
  // Fisher tables: small, lopsided either way, balanced, empty rows and
  // deep enough for the 2,000-read cap.
  const std::vector<std::vector<int>> tables = {
      {10, 10, 8, 0},  {10, 10, 0, 8},   {5, 5, 5, 5},      {0, 0, 0, 0},        {30, 25, 1, 0},
      {12, 40, 9, 1},  {3, 0, 0, 3},     {0, 3, 3, 0},      {1, 1, 1, 1},        {40, 38, 6, 5},
      {9000, 2500, 700, 3}, {2100, 1900, 60, 2}, {4000, 4000, 100, 100}, {18, 22, 0, 4}};
  // Each table becomes a line "fisher 2000 a b c d", where 2000 is the read cap passed to
  // oneSidedFisherPValue below.
  for (const auto& t : tables) input += "fisher 2000 " + std::to_string(t[0]) + ' ' + std::to_string(t[1]) + ' ' +
                                        std::to_string(t[2]) + ' ' + std::to_string(t[3]) + '\n';

  testutil::TempDir dir;
  testutil::writeFile(dir / "in", input);
  const std::string out = testutil::shell(
      "/usr/bin/python3 " + testutil::quote(std::string(VQ_TEST_ROOT_DIR) + "/algo/onco/novo_stats_oracle.py") + " " +
          testutil::quote(dir / "in"),
      &status);
  ASSERT_EQ(status, 0) << out;
  const std::vector<std::string> lines = testutil::lines(out);

  // `next` walks the oracle's lines in input order. For each locus and mask there is one search
  // line, then one counts line per ALT allele (alleles − 1 of them). One line per Fisher table
  // follows.
  size_t next = 0;
  auto expectLine = [&](const std::vector<double>& ours, const std::string& what) {
    ASSERT_LT(next, lines.size());
    const std::vector<double> theirs = numbers(lines[next++]);
    ASSERT_EQ(theirs.size(), ours.size()) << what;
    // An absolute tolerance of 1e-3 covers likelihoods printed by the test at the stream's default
    // precision.
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_NEAR(ours[i], theirs[i], 1e-3) << what << " value " << i;
  };
  for (size_t c = 0; c < loci.size(); ++c)
    for (const uint32_t mask : {novo::kClipAllelePassOverlap, novo::kClipAllelePassOverlapLowMq}) {
      const std::string what = "locus " + std::to_string(c) + " mask " + std::to_string(mask);
      expectLine(flatten(search(loci[c], mask, triallelic[c])), what);
      for (int a = 0; a + 1 < loci[c].alleles; ++a)
        expectLine(flatten(novo::calcAltRefCnt(loci[c], mask, a, triallelic[c])), what + " alt " + std::to_string(a));
    }
  for (const auto& t : tables) {
    ASSERT_LT(next, lines.size());
    const double theirs = numbers(lines[next++]).at(0);
    const double ours = novo::oneSidedFisherPValue(2000, t.data());
    // The 1e-9 absolute term allows for tiny p-values; the 1e-6 relative term scales with the
    // rest.
    EXPECT_NEAR(ours, theirs, 1e-9 + 1e-6 * theirs) << t[0] << ' ' << t[1] << ' ' << t[2] << ' ' << t[3];
  }
  // Requires that the oracle printed no more lines than were consumed.
  EXPECT_EQ(next, lines.size());
}

TEST(NovoClipFilter, ModesAndMarks) {
  // Normal sample 0, min_clip_len 10, min_map_qual 20.
  struct Case {
    int32_t syn;
    novo::ClipFacts clip;
    bool passes;
  };
  // At syn 0, length 10 and mapq 20 both pass, so the bounds are inclusive. A normal read passes
  // at mapq 0 with the flag set, yet still needs length 10. At syn levels 1–4, length 30 passes at
  // mapq 0 while 29 and 12 fail.
  const Case cases[] = {
      {0, {10, kTumor, 20, false}, true},  {0, {9, kTumor, 60, false}, false},  {0, {50, kTumor, 19, false}, false},
      {0, {50, kTumor, 60, true}, false},  {0, {10, kNormal, 0, true}, true},   {0, {9, kNormal, 60, false}, false},
      {1, {30, kTumor, 0, true}, true},    {4, {29, kNormal, 60, false}, false}, {3, {30, kTumor, 0, false}, true},
      {2, {12, kTumor, 60, false}, false},
  };
  std::vector<novo::ClipFacts> clips;
  for (const Case& c : cases) {
    const novo::ClipFilterSettings settings{c.syn, kNormal, 10, 20};
    EXPECT_EQ(novo::clipPasses(c.clip, settings), c.passes) << "syn " << c.syn << " length " << c.clip.length;
    // The six syn-0 cases come first, so clips[j] lines up with cases[j] in the loop below.
    if (c.syn == 0) clips.push_back(c.clip);
  }
  // Without a normal sample a clip of no read group is held to the full rule.
  EXPECT_FALSE(novo::clipPasses({50, -1, 0, false}, {0, -1, 10, 20}));

  // Every status starts with the unrelated bit 0x40, which filterReadClips must leave set.
  std::vector<uint32_t> status(clips.size(), 0x40);
  // Haplotype rows are two wide and start at -1. A failing clip marks only its own row, and the
  // second column must stay -1.
  std::vector<double> hap(clips.size() * 2, -1.0);
  novo::filterReadClips(clips, {0, kNormal, 10, 20}, status, hap, 2);
  for (size_t j = 0; j < clips.size(); ++j) {
    EXPECT_EQ((status[j] & novo::kClipPassBaseFilter) != 0, cases[j].passes) << j;
    EXPECT_EQ(novo::filteredRow(&hap[j * 2]), !cases[j].passes) << j;
    EXPECT_EQ(hap[j * 2 + 1], -1.0);
    EXPECT_EQ(status[j] & 0x40, 0x40u);
  }
}

TEST(NovoSynMode, LevelFromOptionAndEnvironment) {
  struct Case {
    bool option;
    const char* env;
    int32_t level;  // -1: refused
  };
  // The option alone gives 4, and the environment value overrides it in either direction. "0x3" is
  // read as 3. Values outside 0..4, and non-numbers, throw an error that names syndbgmode.
  const Case cases[] = {{false, nullptr, 0}, {true, nullptr, 4}, {true, "0", 0},  {false, "2", 2},
                        {true, "5", -1},     {false, "-1", -1}, {false, "x", -1}, {false, "0x3", 3}};
  for (const Case& c : cases) {
    if (c.level >= 0) {
      EXPECT_EQ(novo::synLevel(c.option, c.env, "Somalyx"), c.level) << (c.env ? c.env : "unset");
      continue;
    }
    try {
      novo::synLevel(c.option, c.env, "Somalyx");
      ADD_FAILURE() << c.env;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("syndbgmode"), std::string::npos) << e.what();
    }
  }
}

TEST(NovoSynMode, ThresholdTablePerDetector) {
  using T = novo::SynThresholds;
  const std::vector<std::string> names = T::optionNames();
  // The 56 names break into four classes of 14 each: snv, snv:chrx, indel, indel:chrx. That is why
  // names[14] opens the snv:chrx group.
  ASSERT_EQ(names.size(), 56u);
  EXPECT_EQ(names.front(), "snv:syn_min_tlod_lowmq");
  EXPECT_EQ(names[14], "snv:chrx:syn_min_tlod_lowmq");
  EXPECT_EQ(names.back(), "indel:chrx:syn_multievents_alt_in_normal_nhc_lowmq");

  T first, second;
  second.applyOptions({{"snv:syn_min_tlod_lowmq", "10"}, {"indel:chrx:syn_max_pv", "0.5"}}, "Somalyx");
  EXPECT_EQ(second.set(T::kSnv)[novo::kSynMinTlodLowMq], 10);
  // Setting snv:syn_min_tlod_lowmq leaves the chrx snv preset unchanged.
  EXPECT_EQ(second.set(T::kSnvX)[novo::kSynMinTlodLowMq], 12.3);
  EXPECT_EQ(second.set(T::kIndelX)[novo::kSynMaxPv], 0.5);
  // The options of one detector leave another's presets alone.
  EXPECT_EQ(first.set(T::kSnv)[novo::kSynMinTlodLowMq], 16.8);
  EXPECT_EQ(first.set(T::kIndelX)[novo::kSynMaxPv], 0.05);

  // Class by contig name and REF/ALT lengths: a multi-base substitution is an snv.
  struct Pick {
    const char* contig;
    size_t ref, alt;
    T::Class cls;
  };
  // Contigs "chrX", "x" and "X" select the X classes, but "chrX_alt" does not. Equal REF and ALT
  // lengths give an snv even at 2/2. Unequal lengths give an indel.
  const Pick picks[] = {{"chrX", 1, 3, T::kIndelX}, {"x", 2, 2, T::kSnvX},   {"chrX_alt", 1, 1, T::kSnv},
                        {"chr1", 3, 1, T::kIndel},  {"X", 1, 1, T::kSnvX}, {"chr1", 2, 2, T::kSnv}};
  // forRecord returns a reference to the stored set itself, so the two sets are compared by
  // address.
  for (const Pick& p : picks) EXPECT_EQ(&first.forRecord(p.contig, p.ref, p.alt), &first.set(p.cls)) << p.contig;

  for (const char* bad : {"-1", "abc"}) {
    try {
      T().applyOptions({{"snv:chrx:syn_max_pv", bad}}, "Somalyx");
      ADD_FAILURE() << bad;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("snv:chrx:syn_max_pv"), std::string::npos) << e.what();
      if (std::string(bad) == "-1") {
        // For "-1" the message also states the accepted range. The text of the "abc" case is
        // checked only for the option name.
        EXPECT_NE(std::string(e.what()).find("not a double >= 0.000000"), std::string::npos) << e.what();
      }
    }
  }
}

TEST(NovoSynMode, ScreeningPValuesAndText) {
  novo::NovoCall strong;
  strong.tlod = 20;
  strong.tumorAf = 0.3;
  strong.nlodf = 3;
  strong.nlodfLowMq = 3;
  EXPECT_FALSE(novo::synWeak(strong, true, false));
  novo::NovoCall lowTumor = strong;
  lowTumor.tumorAf = 0.03;
  novo::NovoCall normalAlt = strong;
  normalAlt.normalHcAltReads = 3;
  // A tumour fraction of 0.03 makes the call weak, as do three high-confidence normal ALT reads.
  // The latter rule applies only when a normal is present.
  EXPECT_TRUE(novo::synWeak(lowTumor, true, false));
  EXPECT_TRUE(novo::synWeak(normalAlt, true, false));
  EXPECT_FALSE(novo::synWeak(normalAlt, false, false));  // the normal rules need a normal
  EXPECT_FALSE(novo::synWeak(lowTumor, true, true));     // given alleles are never weak

  // 40 tumour reads at 0.25 (10 ALT) against 30 clean normal reads.
  novo::NovoCall c = strong;
  c.tumorAfDepth = c.tumorAfDepthLowMq = 40;
  c.normalAfDepth = c.normalAfDepthLowMq = 30;
  c.tumorAf = c.tumorAfLowMq = 0.25;
  c.tumorHcAltReads = c.tumorHcAltLowMq = 10;
  novo::tumorNormalPValues(c, true);
  // The expected table is tumour depth 40, normal depth 30, tumour ALT 10 and normal ALT 0, taken
  // from the fields set above.
  const int table[4] = {40, 30, 10, 0};
  EXPECT_EQ(c.pv, novo::oneSidedFisherPValue(2000, table));
  // The low-mapping-quality fields were set equal to the plain ones, so all three p-values must
  // match.
  EXPECT_EQ(c.pv2, c.pv);
  EXPECT_EQ(c.pvLowMq, c.pv);
  EXPECT_LT(c.pv, 0.01);
  // A second argument of 0 or 1 gives four significant digits. A value of 3 gives two.
  EXPECT_EQ(novo::formatPValue(0.123456, 0), "0.1235");
  EXPECT_EQ(novo::formatPValue(0.123456, 1), "0.1235");
  EXPECT_EQ(novo::formatPValue(0.123456, 3), "0.12");
}

TEST(NovoSynMode, EventDistances) {
  struct Case {
    std::vector<int64_t> starts;
    std::vector<int64_t> minEd;
    std::optional<int64_t> maxEd;
  };
  // A single event has no distances and no maximum. Otherwise each event gets the gap to its
  // nearest neighbour, and maxEd is last minus first. For 100, 110, 113, 130 the gaps are 10,
  // min(10,3)=3, min(3,17)=3 and 17, and maxEd is 130−100 = 30.
  const Case cases[] = {{{500}, {}, std::nullopt},
                        {{100, 100, 107}, {0, 0, 7}, 7},
                        {{100, 110, 113, 130}, {10, 3, 3, 17}, 30}};
  for (const Case& c : cases) {
    const novo::EventDistances d = novo::eventDistances(c.starts);
    EXPECT_EQ(d.count, int32_t(c.starts.size()));
    EXPECT_EQ(d.minEd, c.minEd);
    EXPECT_EQ(d.maxEd, c.maxEd);
  }
}

TEST(NovoSynMode, ClassFiltersFirstRuleOnly) {
  const novo::SynThresholds table;
  const novo::SynThresholdSet& snv = table.set(novo::SynThresholds::kSnv);
  novo::NovoCall pass;
  pass.tlodLowMq = 30;
  pass.tumorAfLowMq = 0.2;
  pass.nlodfLowMq = 10;
  pass.eventCount = 1;
  struct Case {
    const char* what;
    void (*edit)(novo::NovoCall&);
    bool hasNormal;
    const char* filter;
  };
  // Only the first failing rule is reported: a low LOD with clustered events gives t_lod_fstar,
  // not clustered_events. The germline-risk rule on nlodfLowMq 0.2 needs a normal. Three events
  // are flagged even without one. A NaN tumour LOD fails no comparison, so that call passes.
  const Case cases[] = {
      {"pass", [](novo::NovoCall&) {}, true, nullptr},
      {"low tumour LOD and clustered", [](novo::NovoCall& c) { c.tlodLowMq = 5, c.eventCount = 2, c.minEventDistance = 3; },
       true, "t_lod_fstar"},
      {"clustered", [](novo::NovoCall& c) { c.eventCount = 2, c.minEventDistance = 3; }, true, "clustered_events"},
      {"germline", [](novo::NovoCall& c) { c.nlodfLowMq = 0.2; }, true, "germline_risk"},
      {"germline without normal", [](novo::NovoCall& c) { c.nlodfLowMq = 0.2; }, false, nullptr},
      {"dbSNP site", [](novo::NovoCall& c) { c.germlineRisk = true, c.nlodfLowMq = 5; }, true, "germline_risk"},
      {"p-value", [](novo::NovoCall& c) { c.pv2 = 0.01; }, true, "germline_risk"},
      {"normal alt", [](novo::NovoCall& c) { c.normalAltQualSum = 60, c.normalHcAltLowMq = 2; }, true,
       "alt_allele_in_normal"},
      {"many events", [](novo::NovoCall& c) { c.eventCount = 3; }, false, "homologous_mapping_event"},
      {"NaN LOD", [](novo::NovoCall& c) { c.tlodLowMq = std::nan(""); }, true, nullptr},
  };
  for (const Case& c : cases) {
    novo::NovoCall call = pass;
    c.edit(call);
    const char* got = novo::synClassFilter(snv, call, c.hasNormal);
    EXPECT_EQ(std::string(got ? got : "-"), std::string(c.filter ? c.filter : "-")) << c.what;
  }
}

TEST(NovoSynMode, LowMqInfoLinesDeclaredWhereWritten) {
  auto ids = [](int32_t level) {
    std::string s;
    for (const novo::InfoLine& l : novo::lowMqInfoLines(level)) s += std::string(l.id) + ' ';
    return s;
  };
  EXPECT_EQ(ids(0), "");
  // Level 0 declares no lines. Levels 1 and 2 declare the three LOD lines, and level 4 adds the
  // two p-value lines.
  EXPECT_EQ(ids(1), "NLODLOWMQ NLODFLOWMQ TLODLOWMQ ");
  EXPECT_EQ(ids(2), "NLODLOWMQ NLODFLOWMQ TLODLOWMQ ");
  EXPECT_EQ(ids(4), "NLODLOWMQ NLODFLOWMQ TLODLOWMQ PVLOWMQ PVLOWMQ2 ");
}

TEST(NovoPhaser, SupportedHaplotypes) {
  // Two reads unique to haplotype 0, one unique to 1, one equal on all
  // three, one filtered.
  const std::vector<double> rows = {0, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1, -1, kNaN, 0, 0};
  struct Case {
    int32_t minReads;
    std::vector<int32_t> selected;
  };
  // A haplotype is selected when its unique read count reaches minReads. At 0 even haplotype 2,
  // with no reads, is kept; at 4 none is.
  const Case cases[] = {{0, {1, 1, 1}}, {1, {1, 1, 0}}, {2, {1, 0, 0}}, {4, {0, 0, 0}}};
  for (const Case& c : cases) EXPECT_EQ(novo::selectSupportedHaplotypes(5, 3, rows, c.minReads), c.selected) << c.minReads;
  // Zero reads and zero haplotypes give an empty selection.
  EXPECT_EQ(novo::selectSupportedHaplotypes(0, 0, {}, 2), std::vector<int32_t>{});
}

TEST(NovoPhaser, GroupsSignsAndSpan) {
  const std::vector<int32_t> selection = {1, 1, 1};
  novo::BuggyTNPhaser phaser(selection);
  const std::vector<size_t> one = {1}, two = {1, 1};
  // Anchor haplotype 1 carries the first two ALTs; the third lies on the
  // complementary side; the fourth on every haplotype; the fifth is a
  // germline-risk site with two ALTs; the sixth a germline-risk site alone.
  phaser.add(1, one, {{0}, {1, 2}}, false);
  phaser.add(2, one, {{0}, {1, 2}}, false);
  phaser.add(3, one, {{1, 2}, {0}}, false);
  phaser.add(4, one, {{}, {0, 1, 2}}, false);
  phaser.add(5, two, {{0}, {1}, {2}}, true);
  phaser.add(6, one, {{0, 1}, {2}}, true);
  const std::vector<novo::PhaseSite> sites = {{1000, "A", "T"},  {1010, "C", "G"}, {1020, "G", "GA"},
                                              {1030, "T", "C"},  {1040, "A", "C"}, {1050, "C", "T"}};
  for (int sample = 0; sample < 2; ++sample) {
    // Marks refer to indices in `sites`. Only the first three sites are phased together. The pid
    // is built from the first site's position plus one and its REF and ALT.
    const std::vector<novo::BuggyTNPhaser::Mark> marks = phaser.phase(sites);
    ASSERT_EQ(marks.size(), 3u);
    // The third site's ALT lies on the complementary side, so its phase flips to 1|0.
    const char* pgt[] = {"0|1", "0|1", "1|0"};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(marks[i].record, i);
      EXPECT_EQ(marks[i].pid, "1001_A_T");
      EXPECT_STREQ(marks[i].pgt, pgt[i]);
    }
  }
  // phase runs twice, and each run adds the group's span of 1020 − 1000 = 20 bases.
  EXPECT_EQ(phaser.span(), 40);  // each sample's pass adds the group's 20 bases
}

}  // namespace
