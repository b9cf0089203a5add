// SVSolver: the leading-repeat test, the exact search against brute force,
// reference offsets along a CIGAR, and the whole run on single breakends a
// pysam script plants from junctions of the fixture reference (with decoys):
// every planted breakend comes out in mate notation with the positions,
// CIPOS and BNDOVL its junction gives, every other record as read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "algo/TNsv/SVSolver.h"
#include "base/coop.h"
#include "readdata/fasta/FAHandle.h"
#include "testutil.h"

namespace {

using testutil::fields;
using testutil::lines;
using testutil::quote;
using testutil::shell;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kPlanter = std::string(VQ_TEST_ROOT_DIR) + "/tools/sv_breakend_set.py";

TEST(SVSolverUnits, LeadingRepeat) {
  struct Case {
    std::string seq;
    bool repeat;
  };
  const std::string a16(16, 'A');
  const Case cases[] = {
      {a16, true},                          // unit 5: three copies and a matching last base, span 20
      {std::string(15, 'A'), false},        // no unit reaches a span of 20
      {std::string(20, 'A'), true},         // unit 1
      {a16 + "CCCC", false},                // only the beginning is looked at
      {"ACACACACACACACACACACGT", true},     // unit 2, ten copies
      {"ACGTTACGTTACGTTACGTTAC", true},     // unit 5, four copies reach the span
      {"ACGTTACGTTACGTAACGTTAC", false},    // the third copy differs
      {"ACGTTGCAACGTTGCAACGTTGCA", false},  // unit 8 is longer than 6
      {"", false},
      {"AA", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SVSolver::hasLeadingRepeat(c.seq, 3, 20, 6), c.repeat) << c.seq;
  EXPECT_FALSE(SVSolver::hasLeadingRepeat(std::string(30, 'A'), 3, 20, 0));
}

TEST(SVSolverUnits, SearchAgreesWithBruteForce) {
  std::mt19937 rng(11);
  for (int round = 0; round < 400; ++round) {
    // Two letters make borders and overlapping occurrences common.
    auto make = [&](int n) {
      std::string s;
      for (int i = 0; i < n; ++i) s += "AB"[rng() % 2];
      return s;
    };
    const std::string pattern = make(int(rng() % 6)), text = make(int(rng() % 40));
    const KmpSearcher searcher(pattern.data(), int32_t(pattern.size()));
    const int32_t n = int32_t(text.size()), m = int32_t(pattern.size());
    const int32_t from = n ? int32_t(rng() % uint32_t(n)) : 0, to = from + int32_t(rng() % uint32_t(n - from + 1));
    std::vector<int32_t> expected, found;
    for (int32_t p = from; p + m <= to; ++p)
      if (text.compare(size_t(p), size_t(m), pattern) == 0) expected.push_back(p);
    for (int32_t p = searcher.find(text.data(), from, to); p >= 0; p = searcher.find(text.data(), p + 1, to))
      found.push_back(p);
    ASSERT_EQ(found, expected) << pattern << " in " << text << " [" << from << "," << to << ")";
  }
}

TEST(SVSolverUnits, RefOffset) {
  struct Case {
    std::string cigar;
    int32_t side, a, offset;
  };
  const Case cases[] = {
      {"10S50M", 0, 5, 5},      // the clip is skipped
      {"50M10S", 1, 5, -5},     // walked backwards from the breakpoint
      {"10S5M2D45M", 0, 6, 8},  // a deletion inside the moved bases counts
      {"10S5M2I45M", 0, 6, 5},  // inserted bases move along the read only
      {"10S5M2I45M", 0, 5, 5},  // an insertion right after counts none
      {"10S50M", 0, 80, 50},    // longer than the read: its whole reference length
      {"45M3D5M10S", 1, 6, -9},
      {"10S50M", 0, 0, 0},
      {"10S50M", 0, -3, 0},
      {"50M", 0, 5, 0},         // a single element has nothing after its clip
      {"", 1, 5, 0},
  };
  for (const Case& c : cases) {
    SVSolver::Breakend b;
    b.cigar = c.cigar;
    b.side = c.side;
    EXPECT_EQ(b.refOffset(c.a), c.offset) << c.cigar << " side " << c.side << " a " << c.a;
  }
}

TEST(SVSolverUnits, ReverseComplementCode) {
  EXPECT_EQ(reverseComplementCode("ACGTNacgtn"), "NACGTNACGT");
  EXPECT_EQ(reverseComplementCode("AX"), "NT");
  EXPECT_EQ(reverseComplementCode(""), "");
}

// The planted set: input VCF (BGZF, indexed) and the expected rewrites.
struct PlantedSet {
  testutil::TempDir dir;
  std::string input, expected;
  PlantedSet() {
    input = dir / "bnd.vcf.gz";
    const std::string plain = dir / "bnd.vcf";
    expected = dir / "expected.tsv";
    int status = 0;
    shell("/usr/bin/python3 " + quote(kPlanter) + " " + quote(testutil::fixture::kRef) + " " + quote(plain) + " " +
              quote(expected) + " && bgzip -f " + quote(plain) + " && tabix -f -p vcf " + quote(input),
          &status);
    if (status != 0) input.clear();
  }
};

const PlantedSet& plantedSet() {
  static const PlantedSet set;
  return set;
}

testutil::RunResult runSolver(const std::string& input, const std::string& output, std::vector<std::string> options,
                              const std::string& threads = "2") {
  std::vector<std::string> args{"-v", input};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(output);
  return testutil::runAlgo(kDriver, {"-r", testutil::fixture::kRef, "-t", threads}, "SVSolver", args);
}

std::vector<std::string> headerLines(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : lines(text))
    if (!line.empty() && line[0] == '#') out.push_back(line);
  return out;
}

TEST(SVSolverRun, PlantedJunctionsAreJoined) {
  const PlantedSet& set = plantedSet();
  ASSERT_FALSE(set.input.empty());
  testutil::TempDir dir;
  const std::string out = dir / "solved.vcf.gz";
  const testutil::RunResult run = runSolver(set.input, out, {"--dump_matches"});
  ASSERT_EQ(run.status, 0) << run.err;

  const std::string in = shell("gzip -dc " + quote(set.input));
  const std::string got = shell("gzip -dc " + quote(out));
  const std::vector<std::string> inRecords = testutil::vcfRecords(in), outRecords = testutil::vcfRecords(got);
  ASSERT_EQ(outRecords.size(), inRecords.size());

  // Expected rewrites by site; a second record at a site (a split
  // multi-allelic site) is not the one its key was loaded from.
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> expected;
  for (const std::string& line : lines(testutil::readFile(set.expected)))
    if (!line.empty()) {
      const auto f = fields(line);
      expected[{f[0], f[1]}] = f;
    }
  std::set<std::pair<std::string, std::string>> rewritten;
  for (size_t i = 0; i < inRecords.size(); ++i) {
    const auto fi = fields(inRecords[i]), fo = fields(outRecords[i]);
    const auto site = std::make_pair(fi[0], fi[1]);
    const auto e = expected.find(site);
    if (e == expected.end() || rewritten.count(site)) {
      EXPECT_EQ(outRecords[i], inRecords[i]);
      continue;
    }
    rewritten.insert(site);
    const auto& x = e->second;
    // A record with a plain allele beside the breakend keeps it, with a
    // BNDOVL of 0 in its place.
    const bool plainAllele = fi[4].find(',') != std::string::npos;
    const std::string alt = x[3] + (plainAllele ? fi[4].substr(fi[4].find(',')) : "");
    const std::string info = fi[7] + (x[4] == "." ? "" : ";CIPOS=" + x[4]) + ";BNDOVL=" + x[5] + (plainAllele ? ",0" : "");
    EXPECT_EQ(fo[4], alt) << inRecords[i];
    EXPECT_EQ(fo[7], info) << inRecords[i];
    std::vector<std::string> rest = fo, restIn = fi;
    rest[4] = restIn[4] = rest[7] = restIn[7] = "";
    EXPECT_EQ(rest, restIn);
  }
  EXPECT_EQ(rewritten.size(), expected.size());

  // Each planted junction is one adjacency (the fold-back joins one
  // breakend with itself); the decoys make none.
  size_t dumped = 0;
  for (const std::string& line : lines(run.err))
    if (fields(line).size() == 6 && std::isdigit(static_cast<unsigned char>(line[0]))) ++dumped;
  EXPECT_EQ(dumped, (expected.size() + 1) / 2);

  // The header gains exactly the two INFO definitions.
  std::vector<std::string> inHeader = headerLines(in), outHeader = headerLines(got);
  const std::vector<std::string> added = {
      "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS for imprecise variants\">",
      "##INFO=<ID=BNDOVL,Number=A,Type=Integer,Description=\"Overlapped bases between breakend mates\">"};
  for (const std::string& line : added) {
    auto it = std::find(outHeader.begin(), outHeader.end(), line);
    ASSERT_NE(it, outHeader.end()) << line;
    outHeader.erase(it);
  }
  std::sort(inHeader.begin(), inHeader.end());
  std::sort(outHeader.begin(), outHeader.end());
  EXPECT_EQ(outHeader, inHeader);

  const testutil::ToolRun view = testutil::runTool("bcftools view " + quote(out));
  EXPECT_EQ(view.status, 0);
  EXPECT_EQ(view.err, "");
  EXPECT_EQ(testutil::vcfRecords(shell("tabix " + quote(out) + " chr2:85000-85000")).size(), 1u);

  // The same bytes from one thread.
  const std::string one = dir / "one.vcf.gz";
  ASSERT_EQ(runSolver(set.input, one, {}, "1").status, 0);
  EXPECT_EQ(shell("gzip -dc " + quote(one)), got);
}

using AdjacencyList =
    std::vector<std::tuple<int32_t, int32_t, int32_t, int32_t, std::string, int32_t, int32_t, std::string, int32_t, int32_t>>;

AdjacencyList listOf(const std::vector<SVSolver::Adjacency>& adjacencies) {
  AdjacencyList list;
  for (const SVSolver::Adjacency& a : adjacencies)
    list.emplace_back(a.overlap, a.homology, a.shift[0], a.shift[1], a.b1->chrom, a.b1->pos, a.b1->allele,
                      a.b2->chrom, a.b2->pos, a.b2->allele);
  return list;
}

struct SolverHarness {
  FAHandle reference{testutil::fixture::kRef.c_str()};
  AlgoContext ctx;
  testutil::TempDir dir;
  std::unique_ptr<SVSolver> solver;
  explicit SolverHarness(const std::string& input) {
    ctx.reference = &reference;
    std::vector<std::string> words{"SVSolver", "-v", input, dir / "x.vcf"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    solver = std::make_unique<SVSolver>(ctx, int32_t(argv.size()), argv.data());
  }
  // The search over every pair, the indexed search without and with a
  // pool: the same adjacencies in the same order.
  void expectSameSearches() {
    std::vector<SVSolver::Adjacency> everyPair, indexed, pooled;
    solver->solveChunk(everyPair, solver->breakends.cbegin(), solver->breakends.cend());
    solver->searchAdjacencies(indexed, nullptr);
    thread_coop pool;
    for (int t = 0; t < 3; ++t) pool.spawn([](int32_t) {});
    solver->searchAdjacencies(pooled, &pool);
    pool.join();
    EXPECT_FALSE(everyPair.empty());
    EXPECT_EQ(listOf(indexed), listOf(everyPair));
    EXPECT_EQ(listOf(pooled), listOf(everyPair));
  }
};

TEST(SVSolverRun, SameAdjacenciesWithAndWithoutPool) {
  const PlantedSet& set = plantedSet();
  ASSERT_FALSE(set.input.empty());
  SolverHarness h(set.input);
  h.solver->loadBreakends();
  EXPECT_GT(h.solver->breakends.size(), size_t(h.solver->param.chunk_size));  // several tasks
  h.expectSameSearches();
}

// 300 breakends with haps of two letters and short seeds and overlaps: many
// occurrences per pair, windows cut at both ends, neighbouring-position
// pairs.
void addTwoLetterBreakends(SVSolver& solver, int64_t minMatch, std::mt19937& rng) {
  solver.param.min_match = minMatch;
  solver.param.max_insertion = 6;
  solver.param.max_overlap = 9;
  for (int i = 0; i < 300; ++i) {
    SVSolver::Breakend b;
    b.chrom = rng() % 2 ? "chr1" : "chr2";
    b.pos = int32_t(rng() % 60);
    b.end = b.pos + 1;
    b.side = int32_t(rng() % 2);
    const int32_t clipped = int32_t(rng() % 12), anchored = 20 + int32_t(rng() % 20);
    b.alt = std::string(size_t(clipped) + 2, 'A');
    b.alt[b.side ? b.alt.size() - 1 : 0] = '.';
    for (int32_t k = 0; k < clipped + anchored; ++k) b.hap += "AT"[rng() % 2];
    b.cigar = b.side ? std::to_string(anchored) + "M" + std::to_string(clipped + 1) + "S"
                     : std::to_string(clipped + 1) + "S" + std::to_string(anchored) + "M";
    b.allele = int32_t(rng() % 3);
    solver.breakends.emplace(b, nullptr);
  }
}

TEST(SVSolverRun, IndexedSearchEqualsSearchOverEveryPair) {
  const PlantedSet& set = plantedSet();
  ASSERT_FALSE(set.input.empty());
  std::mt19937 rng(5);
  for (const int64_t minMatch : {4, 7, 12}) {
    SolverHarness h(set.input);
    addTwoLetterBreakends(*h.solver, minMatch, rng);
    h.expectSameSearches();
  }
}

// solve against the rule spelled out: every pair's adjacencies sorted by
// overlap, longest first, then by b1 and b2 in map order, ties in search
// order; then each adjacency joins its two breakends when both are free.
// Without and with a pool, on sets with many equal overlaps and self-joins.
TEST(SVSolverRun, PartnersGoLongestOverlapFirst) {
  const PlantedSet& set = plantedSet();
  ASSERT_FALSE(set.input.empty());
  for (const int64_t minMatch : {4, 7}) {
    auto solved = [&](thread_coop* pool, bool expected) {
      SolverHarness h(set.input);
      std::mt19937 rng(11);
      addTwoLetterBreakends(*h.solver, minMatch, rng);
      h.ctx.pool = pool;
      std::vector<SVSolver::Adjacency> order;
      std::map<const SVSolver::Breakend*, const SVSolver::Adjacency*> partner;
      if (expected) {
        h.solver->solveChunk(order, h.solver->breakends.cbegin(), h.solver->breakends.cend());
        std::stable_sort(order.begin(), order.end(), [](const SVSolver::Adjacency& a, const SVSolver::Adjacency& b) {
          if (a.overlap != b.overlap) return a.overlap > b.overlap;
          if (a.b1 != b.b1) return *a.b1 < *b.b1;
          return a.b2 != b.b2 && *a.b2 < *b.b2;
        });
        for (const SVSolver::Adjacency& a : order)
          if (!partner.count(a.b1) && !partner.count(a.b2)) partner[a.b1] = partner[a.b2] = &a;
      } else {
        h.solver->solve();
        order = h.solver->adjacencies;
        for (const auto& [b, adjacency] : h.solver->breakends)
          if (adjacency) partner[&b] = adjacency;
      }
      std::string joined;  // each breakend and the adjacency it took
      for (const auto& [b, unused] : h.solver->breakends) {
        joined += b.chrom + ":" + std::to_string(b.pos) + ":" + std::to_string(b.allele) + ">";
        if (const auto it = partner.find(&b); it != partner.end())
          joined += std::to_string(it->second->overlap) + "," + it->second->b1->chrom + ":" +
                    std::to_string(it->second->b1->pos) + "," + it->second->b2->chrom + ":" +
                    std::to_string(it->second->b2->pos);
        joined += " ";
      }
      return std::make_pair(listOf(order), joined);
    };
    const auto want = solved(nullptr, true);
    ASSERT_GT(want.first.size(), 100u);
    EXPECT_EQ(solved(nullptr, false), want) << minMatch;
    thread_coop pool;
    for (int t = 0; t < 3; ++t) pool.spawn([](int32_t) {});
    EXPECT_EQ(solved(&pool, false), want) << minMatch;
    pool.join();
  }
}

// Loading and writing in slices on a pool: slices of one window (hundreds
// of tasks, more than wait at a time), of seven windows (slice ends inside
// records' spans) and of whole contigs give the same records, index and
// bytes as one pass without a pool.
TEST(SVSolverRun, SlicedLoadingAndWritingGiveTheSameFile) {
  const PlantedSet& set = plantedSet();
  ASSERT_FALSE(set.input.empty());
  auto run = [&](int64_t sliceWindows, thread_coop* pool, const std::string& name) {
    SolverHarness h(set.input);
    h.ctx.pool = pool;
    h.solver->param.slice_windows = sliceWindows;
    h.solver->output = h.dir / name;
    h.solver->loadBreakends();
    h.solver->solve();
    h.solver->writeOutput();
    std::string solved;  // each key and whether it found a partner
    for (const auto& [b, adjacency] : h.solver->breakends)
      solved += b.chrom + ":" + std::to_string(b.pos) + ":" + std::to_string(b.allele) + (adjacency ? "+ " : "- ");
    const std::string path = h.solver->output;
    return std::make_tuple(solved, shell("gzip -dc " + quote(path)),
                           testutil::readFile(path) + testutil::readFile(path + ".tbi"));
  };
  const auto [solved, text, bytes] = run(1000, nullptr, "one.vcf.gz");
  ASSERT_NE(solved.find('+'), std::string::npos);
  thread_coop pool;
  for (int t = 0; t < 3; ++t) pool.spawn([](int32_t) {});
  for (const int64_t windows : {1, 7, 1000}) {
    const auto [s, t, b] = run(windows, &pool, "pool" + std::to_string(windows) + ".vcf.gz");
    EXPECT_EQ(s, solved) << windows;
    EXPECT_EQ(t, text) << windows;
    EXPECT_TRUE(b == bytes) << windows << ": compressed file or index differ";
  }
  pool.join();
}

// Loading hands solve its keys in map order without walking the map: on an
// input whose contigs lie against name order (chr1 renamed z1 stays first,
// so the slices come in another order than the map's), slices of one and
// of 1,000 windows, with and without a pool, solve as the same keys put
// into a map by hand.
TEST(SVSolverRun, LoadedKeysSolveAsTheMapOrdersThem) {
  const PlantedSet& set = plantedSet();
  ASSERT_FALSE(set.input.empty());
  testutil::TempDir dir;
  const std::string input = dir / "reordered.vcf.gz";
  int status = 0;
  shell("gzip -dc " + quote(set.input) + " | sed -e 's/^chr1\t/z1\t/' -e 's/ID=chr1,/ID=z1,/' -e 's/\\([[\\]]\\)chr1:/\\1z1:/g'" +
            " | bgzip > " + quote(input) + " && tabix -p vcf " + quote(input),
        &status);
  ASSERT_EQ(status, 0);
  auto solution = [](SVSolver& solver) {
    std::string text;  // each key and the adjacency it took
    for (const auto& [b, a] : solver.breakends) {
      text += b.chrom + ":" + std::to_string(b.pos) + ":" + std::to_string(b.allele) + ">";
      if (a) text += std::to_string(a->overlap) + "," + a->b1->chrom + ":" + std::to_string(a->b1->pos) + "," +
                     a->b2->chrom + ":" + std::to_string(a->b2->pos);
      text += " ";
    }
    return std::make_pair(text, listOf(solver.adjacencies));
  };
  thread_coop pool;
  for (int t = 0; t < 3; ++t) pool.spawn([](int32_t) {});
  for (thread_coop* p : {static_cast<thread_coop*>(nullptr), &pool}) {
    for (const int64_t windows : {1, 1000}) {
      SolverHarness loaded(input), byHand(input);
      loaded.ctx.pool = byHand.ctx.pool = p;
      loaded.solver->param.slice_windows = windows;
      loaded.solver->loadBreakends();
      ASSERT_GT(loaded.solver->breakends.size(), 100u);
      ASSERT_EQ(loaded.solver->breakends.rbegin()->first.chrom, "z1");
      for (const auto& [b, unused] : loaded.solver->breakends) byHand.solver->breakends.emplace(b, nullptr);
      loaded.solver->solve();
      byHand.solver->solve();
      const auto want = solution(*byHand.solver);
      ASSERT_NE(want.first.find(','), std::string::npos);
      EXPECT_EQ(solution(*loaded.solver), want) << windows << (p ? " pool" : "");
    }
  }
  pool.join();
}

TEST(SVSolverRun, Refusals) {
  const PlantedSet& set = plantedSet();
  ASSERT_FALSE(set.input.empty());
  testutil::TempDir dir;
  const std::string damaged = dir / "damaged.vcf.gz";
  // The first half of a BGZF file: its records end mid-block.
  const std::string bytes = testutil::readFile(set.input);
  testutil::writeFile(damaged, bytes.substr(0, bytes.size() / 2));
  shell("cp " + quote(set.input + ".tbi") + " " + quote(damaged + ".tbi"));
  struct Case {
    std::string input;
    std::vector<std::string> options;
    std::string message;
  };
  const Case cases[] = {
      {set.input, {"--min_match", "0"}, "--min_match must be positive"},
      {set.input, {"--min_match", "-4"}, "--min_match must be positive"},
      {set.input, {"--max_insertion", "-1"}, "--max_insertion must not be negative"},
      {set.input, {"--max_overlap", "-1"}, "--max_overlap must not be negative"},
      {set.input, {"--min_support", "two"}, "needs an integer"},
      {set.input, {"--no_such_option"}, "SVSolver: unknown option"},
      {dir / "missing.vcf.gz", {}, "missing.vcf.gz"},
      {damaged, {}, "damaged.vcf.gz"},
  };
  for (const Case& c : cases) {
    const std::string out = dir / "refused.vcf.gz";
    const testutil::RunResult run = runSolver(c.input, out, c.options);
    EXPECT_NE(run.status, 0) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(testutil::exists(out)) << c.message;
  }
  const testutil::RunResult noOutput =
      testutil::runAlgo(kDriver, {"-r", testutil::fixture::kRef}, "SVSolver", {"-v", set.input});
  EXPECT_NE(noOutput.status, 0);
  EXPECT_NE(noOutput.err.find("SVSolver: missing output file"), std::string::npos) << noOutput.err;
}

// Every junction end of the simulated set (scripts/simulate-sv) as a
// single breakend: each deletion, duplication, inversion and translocation
// end is joined with an end of its own event, both naming each other
// (within the CIPOS a shared homology gives); insertion ends, whose other
// side no record holds, stay as they are.  The set takes minutes to make the
// first time: VQ_SVSOLVER_SET=1 runs it.
TEST(SVSolverSet, JunctionsOfTheSimulatedSetAreJoined) {
  if (!std::getenv("VQ_SVSOLVER_SET")) GTEST_SKIP() << "set VQ_SVSOLVER_SET=1";
  const std::string root = std::string(VQ_TEST_ROOT_DIR) + "/../..";
  int status = 0;
  const auto made = lines(shell(quote(root + "/scripts/simulate-sv") + " 2000000 | tail -1", &status));
  ASSERT_EQ(status, 0);
  ASSERT_FALSE(made.empty());
  const std::string set = made.back();
  testutil::TempDir dir;
  const std::string plain = dir / "ends.vcf", input = dir / "ends.vcf.gz", out = dir / "solved.vcf.gz";
  shell("/usr/bin/python3 " + quote(root + "/variant/test/tools/sv_junction_breakends.py") + " " + quote(set) + " " +
            quote(plain) + " && bgzip " + quote(plain) + " && tabix -p vcf " + quote(input),
        &status);
  ASSERT_EQ(status, 0);
  const testutil::RunResult run = testutil::runAlgo(kDriver, {"-r", set + "/ref.fa", "-t", "4"}, "SVSolver",
                                                    {"-v", input, out});
  ASSERT_EQ(run.status, 0) << run.err;

  struct End {
    std::string chrom, event, kind, alt, info;
    int64_t pos;
  };
  std::vector<End> ends;
  for (const std::string& line : testutil::vcfRecords(shell("gzip -dc " + quote(out)))) {
    const auto f = fields(line);
    const std::string id = f[2];
    const size_t a = id.find('_'), b = id.rfind('_');
    ends.push_back({f[0], id.substr(0, a), id.substr(a + 1, b - a - 1), f[4], f[7], std::stoll(f[1])});
  }
  // The end of `event` within `slack` of chrom:pos.
  auto findEnd = [&](const std::string& chrom, int64_t pos, const std::string& event, int64_t slack) -> const End* {
    for (const End& e : ends)
      if (e.chrom == chrom && e.event == event && std::llabs(e.pos - pos) <= slack) return &e;
    return nullptr;
  };
  auto mateOf = [](const End& e, std::string& chrom, int64_t& pos) {
    const size_t open = e.alt.find_first_of("[]");
    if (open == std::string::npos) return false;
    const size_t colon = e.alt.find(':', open), close = e.alt.find_first_of("[]", open + 1);
    chrom = e.alt.substr(open + 1, colon - open - 1);
    pos = std::stoll(e.alt.substr(colon + 1, close - colon - 1));
    return true;
  };
  std::map<std::string, std::pair<int, int>> byKind;  // kind -> (ends, joined within their event)
  for (const End& e : ends) {
    auto& [total, joined] = byKind[e.kind];
    ++total;
    std::string chrom;
    int64_t pos = 0;
    if (!mateOf(e, chrom, pos)) continue;
    // Homology moves both ends along the shared bases (at most the clip).
    const End* mate = findEnd(chrom, pos, e.event, 60);
    ASSERT_NE(mate, nullptr) << e.chrom << ":" << e.pos << " " << e.alt << " names no end of its event";
    std::string back;
    int64_t backPos = 0;
    ASSERT_TRUE(mateOf(*mate, back, backPos)) << mate->alt;
    EXPECT_EQ(back, e.chrom);
    EXPECT_LE(std::llabs(backPos - e.pos), 60) << e.alt << " / " << mate->alt;
    ++joined;
  }
  for (const char* kind : {"del", "dup", "inv", "tra"}) {
    const auto [total, joined] = byKind[kind];
    EXPECT_GT(total, 0) << kind;
    EXPECT_GE(joined, total * 9 / 10) << kind << ": " << joined << " of " << total << " joined";
  }
  for (const char* kind : {"ins_novel", "ins_copy"}) EXPECT_EQ(byKind[kind].second, 0) << kind;
}

}  // namespace
