// The contamination estimate: its tables as written and read back, its
// likelihoods, fits and segmentation against scipy and a numpy
// transcription (contamination_oracle.py), and its passes on hand-built
// records.
#include <string>
#include <vector>

#include <random>
#include <sstream>

#include "algo/onco/ContaminationModel.h"
#include "algo/onco/ContaminationTables.h"
#include "readdata/io/Staging.h"
#include "base/error.h"
#include "testutil.h"

using namespace contamination;

namespace {

// One table of each kind is written through writeStagedTable and compared byte for byte: positions
// are written one higher, 999 as 1000, and the frequency 0.012345 comes out as 0.0123.
TEST(ContaminationTables, WrittenLines) {
  static const char kChr[] = "chr20";
  std::vector<PileupRecord> records(3);
  for (PileupRecord& r : records) r.contig = kChr;
  records[0].position = 999;
  records[0].ref_count = 7;
  records[0].alt_count = 2;
  records[0].allele_frequency = 0.012345;
  records[1].position = 1500;  // no read at all: left out
  records[2].position = 2000;
  records[2].skipped_count = 3;  // covered only by unusable reads: kept
  records[2].allele_frequency = 0.1;
  testutil::TempDir dir;
  // writeStagedTable takes the destination, the algorithm name and a callback that writes through
  // the FILE*.
  writeStagedTable(dir / "p.tsv", "ContaminationModel", [&](FILE* f) { writePileupTable(f, "T", records); });
  writeStagedTable(dir / "c.tsv", "ContaminationModel",
                   [&](FILE* f) { writeContaminationTable(f, "T", 1.0 / 3, 0.25); });
  writeStagedTable(dir / "s.tsv", "ContaminationModel", [&](FILE* f) {
    // Two segments, record 0 alone and records 0 and 2, with minor fractions 0.5 and 0.3; each row
    // spans from the first record's written position to the last one's.
    writeSegmentTable(f, "T", {{records[0]}, {records[0], records[2]}}, {0.5, 0.3});
  });
  EXPECT_EQ(testutil::readFile(dir / "p.tsv"),
            "#<METADATA>SAMPLE=T\ncontig\tposition\tref_count\talt_count\tother_alt_count\tallele_frequency\n"
            "chr20\t1000\t7\t2\t0\t0.0123\nchr20\t2001\t0\t0\t0\t0.1\n");
  EXPECT_EQ(testutil::readFile(dir / "c.tsv"), "sample\tcontamination\terror\nT\t0.3333333333\t0.25\n");
  EXPECT_EQ(testutil::readFile(dir / "s.tsv"),
            "#<METADATA>SAMPLE=T\ncontig\tstart\tend\tminor_allele_fraction\n"
            "chr20\t1000\t1000\t0.5\nchr20\t1000\t2001\t0.3\n");
  // Read back as the filters see them.
  EXPECT_EQ(readContaminationTable(dir / "c.tsv"), (std::map<std::string, double>{{"T", 0.3333333333}}));
  const std::vector<TumorSegment> segments = readSegmentTable(dir / "s.tsv", "T");
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[1].contig, "chr20");
  // start returns to 999 while end stays 2001: the reader takes one off start only.
  EXPECT_EQ(segments[1].start, 999);
  EXPECT_EQ(segments[1].end, 2001);
  EXPECT_EQ(segments[1].minorAlleleFraction, 0.3);
  // Contigs whose names hold "contig" keep their segments.
  testutil::writeFile(dir / "named.tsv", "#<METADATA>SAMPLE=T\ncontig\tstart\tend\tminor_allele_fraction\n"
                                         "contig7\t1\t100\t0.5\nunplaced_contig\t5\t50\t0.25\n");
  const std::vector<TumorSegment> named = readSegmentTable(dir / "named.tsv", "T");
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0].contig, "contig7");
  EXPECT_EQ(named[1].contig, "unplaced_contig");
  EXPECT_EQ(named[1].minorAlleleFraction, 0.25);
}

// A repeated sample keeps its first value, a header alone gives an empty map, and the first line
// is skipped whatever it holds; a row of two fields is dropped, while a non-numeric contamination
// reads as 0.
TEST(ContaminationTables, ContaminationReader) {
  struct Case {
    const char* text;
    std::map<std::string, double> expected;
  } cases[] = {
      {"sample\tcontamination\terror\nT1\t0.02\t0.001\n", {{"T1", 0.02}}},
      {"sample\tcontamination\terror\nT1\t0.02\t0.001\nT1\t0.5\t0.1\n", {{"T1", 0.02}}},
      {"sample\tcontamination\terror\n", {}},
      {"h\nT1\t0.02\nN\tx\t1\n", {{"N", 0.0}}},
  };
  testutil::TempDir dir;
  for (const Case& c : cases) {
    testutil::writeFile(dir / "c.tsv", c.text);
    EXPECT_EQ(readContaminationTable(dir / "c.tsv"), c.expected) << c.text;
  }
  // An empty file, with no header either, throws RuntimeError; a missing file throws
  // InvalidArgument instead.
  testutil::writeFile(dir / "empty.tsv", "");
  EXPECT_THROW(readContaminationTable(dir / "empty.tsv"), RuntimeError);
  EXPECT_THROW(readContaminationTable(dir / "missing.tsv"), InvalidArgument);
}

// Each text must throw an Exception whose message holds the expected words: a table without the
// metadata line counts as empty, a trailing CR makes the sample name differ, and a non-numeric
// start counts as an incomplete line.
TEST(ContaminationTables, SegmentReaderRefusals) {
  const std::string head = "#<METADATA>SAMPLE=T\ncontig\tstart\tend\tminor_allele_fraction\n";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "Empty segmentation table file"},
      {"contig\tstart\tend\tminor_allele_fraction\nchr1\t101\t200\t0.3\n", "Empty segmentation table file"},
      {"#<METADATA>SAMPLE=N\n", "does not match tumor sample name"},
      {"#<METADATA>SAMPLE=T\r\n", "does not match tumor sample name"},
      {head + "chr1\t101\t200\n", "Incomplete line in segmentation table file"},
      {head + "chr1\tx\t200\t0.3\n", "Incomplete line in segmentation table file"},
  };
  testutil::TempDir dir;
  for (const Case& c : cases) {
    testutil::writeFile(dir / "s.tsv", c.text);
    try {
      readSegmentTable(dir / "s.tsv", "T");
      // Reached only when no exception was thrown.
      ADD_FAILURE() << c.text;
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.text << ": " << e.what();
    }
  }
  EXPECT_THROW(readSegmentTable(dir / "missing.tsv", "T"), InvalidArgument);
}


const std::string kOracle = std::string(VQ_TEST_ROOT_DIR) + "/algo/onco/contamination_oracle.py";
using Contamination = ContaminationModel::Contamination;
static const char kContig[] = "chr1";

// Writes the input to a temporary file, runs the oracle in the given mode on it and returns its
// output lines; a nonzero exit is reported, but the lines are still returned.
std::vector<std::string> oracle(const std::string& mode, const std::string& input) {
  testutil::TempDir dir;
  testutil::writeFile(dir / "in", input);
  int status = -1;
  const std::string out = testutil::shell(
      "/usr/bin/python3 " + testutil::quote(kOracle) + " " + mode + " " + testutil::quote(dir / "in"), &status);
  EXPECT_EQ(status, 0) << out;
  return testutil::lines(out);
}

// Skips the first `skip` words, such as a leading label, and reads numbers up to the first word
// that is not one.
std::vector<double> numbers(const std::string& line, size_t skip = 0) {
  std::istringstream in(line);
  std::string word;
  for (size_t i = 0; i < skip; ++i) in >> word;
  std::vector<double> out;
  for (double v; in >> v;) out.push_back(v);
  return out;
}

// Depth is the sum of the three counts; every other field keeps its default.
PileupRecord record(uint32_t position, double af, int32_t ref, int32_t alt, int32_t other = 0) {
  PileupRecord r;
  r.contig = kContig;
  r.position = position;
  r.allele_frequency = af;
  r.ref_count = ref;
  r.alt_count = alt;
  r.other_alt_count = other;
  r.depth = ref + alt + other;
  return r;
}

TEST(ContaminationEstimate, GenotypeLikelihoodsEqualScipy) {
  // No records: only errorRate and the likelihood call are used.
  Contamination model({});
  std::string input;
  std::vector<std::vector<double>> ours;
  // 3 × 2 × 3 × 3 × 6 = 324 cases of frequency, error rate, contamination, minor fraction and
  // (depth n, ALT reads k); the record gets n − k REF and k ALT reads.
  for (double f : {0.011, 0.05, 0.19})
    for (double e : {0.001, 0.02})
      for (double c : {0.0, 0.03, 0.5})
        for (double m : {0.1, 0.33, 0.5})
          for (auto [n, k] : {std::pair{0, 0}, {30, 0}, {30, 14}, {30, 30}, {200, 7}, {200, 190}}) {
            model.errorRate = e;
            ours.push_back(model.genotypeLikelihoods(record(0, f, n - k, k), c, m));
            std::ostringstream line;
            // 17 significant digits, so the oracle reads the same doubles.
            line.precision(17);
            line << f << " " << e << " " << c << " " << m << " " << n << " " << k << "\n";
            input += line.str();
          }
  const std::vector<std::string> expected = oracle("likelihood", input);
  ASSERT_EQ(expected.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    const std::vector<double> e = numbers(expected[i]);
    for (size_t g = 0; g < 4; ++g) {
      // Below 1e-290 the oracle's value is close to the double underflow limit and a ratio says
      // nothing, so ours only has to be tiny as well.
      if (e[g] < 1e-290) {
        EXPECT_LT(ours[i][g], 1e-280) << i;
        continue;
      }
      // Elsewhere each of the four genotype likelihoods must match to a relative 1e-10.
      EXPECT_NEAR(ours[i][g] / e[g], 1.0, 1e-10) << i << " genotype " << g;
    }
  }
}

// A group of heterozygous sites at a minor fraction near 0.3 and homozygous
// sites carrying a few foreign reads: the fitted fraction (contamination held
// at 0 and at 0.03) and the contamination (fraction held at 0.5) against
// scipy's bounded scalar minimiser.
TEST(ContaminationEstimate, FitsAgreeWithScipy) {
  // Fixed seed: the same reads on every run.
  std::mt19937 rng(7);
  std::vector<PileupRecord> group;
  // The oracle input is the error rate, then one "frequency REF ALT" line per site, then the two
  // contamination values that the first two fits hold.
  std::string input = "0.003\n";
  for (uint32_t i = 0; i < 80; ++i) {
    // Frequencies from 0.02 to 0.178 in steps of 0.002; depths from 40 to 59.
    const double f = 0.02 + 0.002 * i;
    int32_t depth = 40 + int32_t(rng() % 20), alt = 0;
    // Sites cycle through ALT shares 0.3, 0.97 and 0.03, and each read is ALT with that
    // probability, to a resolution of 1/1000.
    const double share = i % 3 == 0 ? 0.3 : i % 3 == 1 ? 0.97 : 0.03;
    for (int32_t r = 0; r < depth; ++r) alt += (rng() % 1000) < share * 1000;
    group.push_back(record(i * 100, f, depth - alt, alt));
    input += std::to_string(f) + " " + std::to_string(depth - alt) + " " + std::to_string(alt) + "\n";
  }
  input += "0\n0.03\n";
  Contamination model(group);
  model.errorRate = 0.003;
  const std::vector<std::string> expected = oracle("fit", input);
  ASSERT_EQ(expected.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    model.contamination = i == 0 ? 0 : 0.03;
    EXPECT_NEAR(model.fitMinorAlleleFraction(group), std::stod(expected[i]), 0.01) << i;
  }
  // fitContamination is given one group of all 80 sites at minor fraction 0.5.
  model.segmenter.groups = {group};
  model.minorAlleleFractions = {0.5};
  EXPECT_NEAR(model.fitContamination(), std::stod(expected[2]), 2e-4);
}

TEST(ContaminationEstimate, DepthFilter) {
  struct Case {
    std::vector<int32_t> depths, kept;
  } cases[] = {
      {{5, 12, 20, 30, 200}, {20, 30}},
      {{20, 40}, {20, 40}},
      {{3, 10}, {}},
  };
  for (const Case& c : cases) {
    std::vector<PileupRecord> records;
    for (int32_t d : c.depths) records.push_back(record(0, 0.1, d, 0));
    // Minimum depth 10 and bounds 0.5 and 3.0: in the first case 12 and 200 go while 20 and 30
    // stay, and in the last even depth 10 is removed.
    ContaminationModel::filterByDepth(records, 10, 0.5, 3.0);
    std::vector<int32_t> kept;
    for (const PileupRecord& r : records) kept.push_back(r.depth);
    EXPECT_EQ(kept, c.kept);
  }
}

// The estimate's first pass on homozygous-alternate sites: contamination
// from the reference reads above the expected errors, its error, and the stop
// once the error is small enough.
TEST(ContaminationEstimate, PassesOnHandBuiltRecords) {
  std::vector<PileupRecord> records;
  for (uint32_t i = 0; i < 20; ++i) records.push_back(record(i * 10, 0.1, 2, 48, 1));  // hom-alt
  for (uint32_t i = 20; i < 40; ++i) records.push_back(record(i * 10, 0.1, 25, 25, 1));  // het
  Contamination model(records);
  model.segmenter.groups = {records};
  model.minorAlleleFractions = {0.45};
  model.estimate(model);
  // 1.5 × the 40 other-ALT reads over the 40 × 51 = 2040 reads of all sites: 60 / 2040 ≈ 0.0294.
  const double errorRate = 1.5 * 40 / (40 * 51.0);
  EXPECT_DOUBLE_EQ(model.errorRate, errorRate);
  // At the hom-alt sites there are D = 1020 reads and R = 40 REF reads, with E = round(1020 ×
  // 0.0294 / 3) = 10 of them expected from errors.
  const int64_t D = 20 * 51, R = 20 * 2, E = std::llround(D * errorRate / 3);
  // W weights depth by 1 − AF = 0.9: 20 × 0.9 × 51 = 918, so c = (40 − 10) / 918 ≈ 0.0327.
  const double W = 20 * 0.9 * 51;
  const double c = double(R - E) / W;
  const double error = std::sqrt(20 * ((0.1 * 51 * c + (1 - c)) * (0.9 * 51 * c))) / W;
  EXPECT_NEAR(model.contamination, c, 1e-12);
  EXPECT_NEAR(model.error, error, 1e-12);

  // Without a reference read at those sites the first pass finds nothing
  // foreign, with no error: it stops there.
  for (size_t i = 0; i < 20; ++i) records[i] = record(uint32_t(i * 10), 0.1, 0, 50, 1);
  Contamination clean(records);
  clean.segmenter.groups = {records};
  clean.minorAlleleFractions = {0.45};
  clean.estimate(clean);
  EXPECT_EQ(clean.contamination, 0.0);
  EXPECT_EQ(clean.error, 0.0);

  Contamination empty({});
  empty.fit();
  empty.estimate(empty);
  EXPECT_EQ(empty.contamination, 0.0);
  EXPECT_EQ(empty.error, 1.0);
}

// Cost curve, candidates and change points against the numpy transcription
// on steps of minor-allele fraction, a constant sequence and the sizes around
// the subsample bound.
TEST(ContaminationEstimate, SegmentationEqualsNumpy) {
  std::mt19937 rng(11);
  // Each of `depth` reads is ALT with probability share, to 1/10000; the pair returned is (ALT
  // reads, depth).
  auto draw = [&](double share, int32_t depth) {
    int32_t alt = 0;
    for (int32_t r = 0; r < depth; ++r) alt += (rng() % 10000) < share * 10000;
    return std::pair{alt, depth};
  };
  struct Case {
    const char* what;
    std::vector<std::pair<int32_t, int32_t>> points;
    bool compareCandidates;
  };
  std::vector<Case> cases;
  // Runs of sites at depth 60, each run drawn at its own ALT share.
  auto steps = [&](std::vector<std::pair<double, int>> levels) {
    std::vector<std::pair<int32_t, int32_t>> pts;
    for (auto [share, count] : levels)
      for (int k = 0; k < count; ++k) pts.push_back(draw(share, 60));
    return pts;
  };
  cases.push_back({"steps", steps({{0.5, 150}, {0.25, 120}, {0.5, 130}}), true});
  // 300 identical points: for these only the curve and the change points are compared.
  cases.push_back({"constant", std::vector<std::pair<int32_t, int32_t>>(300, {30, 60}), false});
  // 99, 100 and 101 points, each split into two levels.
  for (int n : {99, 100, 101}) cases.push_back({"n", steps({{0.5, n / 2}, {0.2, n - n / 2}}), true});
  cases.push_back({"5000", steps({{0.45, 2000}, {0.3, 1500}, {0.5, 1500}}), true});
  std::string input;
  for (const Case& c : cases) {
    // Each case goes out as "ALT depth" lines closed by a lone '-'; three lines come back per
    // case, curve, candidates and change points, each led by one word.
    for (auto [alt, depth] : c.points) input += std::to_string(alt) + " " + std::to_string(depth) + "\n";
    input += "-\n";
  }
  const std::vector<std::string> expected = oracle("segment", input);
  ASSERT_EQ(expected.size(), 3 * cases.size());
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& c = cases[ci];
    std::vector<PileupRecord> records;
    // The position is the point's index, and depth − ALT becomes the REF count.
    for (auto [alt, depth] : c.points) records.push_back(record(uint32_t(records.size()), 0.1, depth - alt, alt));
    ContaminationModel::ContaminationSegmentation s;
    s.segment(records);
    const std::vector<double> curve = numbers(expected[3 * ci], 1);
    ASSERT_EQ(curve.size(), s.curve.size()) << c.what;
    for (size_t k = 0; k < curve.size(); ++k)
      EXPECT_NEAR(s.curve[k], curve[k], 1e-4 * std::max(1.0, std::fabs(curve[k]))) << c.what << " " << k;
    // Indices arrive as doubles and are turned into int32 for an exact comparison.
    auto ints = [](const std::vector<double>& v) { return std::vector<int32_t>(v.begin(), v.end()); };
    if (c.compareCandidates) {
      EXPECT_EQ(s.candidates, ints(numbers(expected[3 * ci + 1], 1))) << c.what;
    }
    EXPECT_EQ(s.changepoints, ints(numbers(expected[3 * ci + 2], 1))) << c.what;
    // The segments tile the points.
    int32_t next = 0;
    // Each segment starts where the previous one ended and the last ends at the point count, so
    // end is one past a segment's last point.
    for (const auto& seg : s.segments) {
      EXPECT_EQ(seg.start, next);
      next = seg.end;
    }
    EXPECT_EQ(next, int32_t(records.size()));
  }
}

// A contig with heterozygous sites only at its ends makes one group from the
// first to the last; a contig without any makes none; fractions of exactly
// 0.1 and 0.9 are heterozygous, and 0.3 and 0.7 are one minor fraction.
TEST(ContaminationEstimate, SegmentByContig) {
  static const char kOther[] = "chr2";
  // On chr1 only positions 10 (1 ALT in 10) and 30 (9 in 10) are heterozygous; the group runs from
  // 10 to 30 and so also holds the homozygous site at 20, while 5, 40 and the chr2 site stay out.
  std::vector<PileupRecord> records = {record(5, 0.1, 10, 0), record(10, 0.1, 9, 1), record(20, 0.1, 10, 0),
                                       record(30, 0.1, 1, 9), record(40, 0.1, 10, 0)};
  PileupRecord other = record(50, 0.1, 10, 0);
  other.contig = kOther;
  records.push_back(other);
  ContaminationModel::ContaminationSegmentation s;
  s.segmentByContig(records);
  ASSERT_EQ(s.groups.size(), 1u);
  ASSERT_EQ(s.groups[0].size(), 3u);
  EXPECT_EQ(s.groups[0].front().position, 10u);
  EXPECT_EQ(s.groups[0].back().position, 30u);
  EXPECT_DOUBLE_EQ(s.kernel(record(0, 0.1, 7, 3), record(0, 0.1, 3, 7)), 1.0);
}

}  // namespace
