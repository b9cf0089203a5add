// CRAM inputs through the driver and through region reads: the records a
// ReadWriter run writes from a CRAM equal samtools' decoding of it at any
// thread count and shard size, and region reads through the .crai find
// what samtools finds with its own index.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::quote;

// The driver and cramtool binaries are looked up in the build directory; a test that needs one and
// cannot find it is skipped rather than failed.
const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kCramtool = std::string(VQ_BUILD_DIR) + "/cramtool";

struct Input {
  std::string name;
  std::string cram;
  std::string ref;
};

// CRAMs written by samtools from the fixture in the layouts a reader must
// handle (small slices, several slices per container, several contigs per
// slice, embedded reference, no reference), each indexed by samtools, plus
// the real files that come with an index or can be given one.
std::vector<Input> inputs(const testutil::TempDir& dir, testutil::AbsentData& absent) {
  std::vector<Input> v;
  const std::string ref = testutil::fixture::kRef;
  const std::string bam = testutil::fixture::kSample1;
  const std::vector<std::pair<std::string, std::string>> layouts = {
      {"small_slices", "--output-fmt-option seqs_per_slice=100 --output-fmt-option slices_per_container=3"},
      {"multi_ref", "--output-fmt-option seqs_per_slice=300 --output-fmt-option multi_seq_per_slice=1"},
      {"embed_ref", "--output-fmt-option embed_ref=1 --output-fmt-option seqs_per_slice=500"},
      {"no_ref", "--output-fmt-option no_ref=1"},
  };
  for (const auto& [name, options] : layouts) {
    const std::string out = dir / (name + ".cram");
    // samtools writes the CRAM and then indexes it, so every layout gets a .crai beside it for the
    // region test to use.
    auto r = testutil::runTool("samtools view -C -T " + quote(ref) + " " + options + " -o " + quote(out) + " " +
                               quote(bam) + " && samtools index " + quote(out));
    EXPECT_EQ(r.status, 0) << r.err;
    // The input is added even when samtools failed; the empty-decoding assertion in the copy test
    // then catches it.
    v.push_back({name, out, ref});
  }
  const std::string tiny = testutil::realData("freebayes-tiny/NA12878.chr22.tiny.cram");
  // The real file is optional: have() records it as absent and leaves it out, and
  // VQ_SKIP_IF_ABSENT reports this after the fixture layouts have run.
  if (absent.have({tiny})) {
    const std::string link = dir / "tiny.cram";
    // Linking into the temporary directory lets samtools write the .crai beside the link instead
    // of beside the real data.
    auto r = testutil::runTool("ln -s " + quote(tiny) + " " + quote(link) + " && samtools index " + quote(link));
    EXPECT_EQ(r.status, 0) << r.err;
    v.push_back({"freebayes-tiny", link, testutil::realData("freebayes-tiny/q.fa")});
  }
  return v;
}

// decode_md=0 matches the driver's --cram_read_options below, so neither side fills in MD and NM
// tags and the texts can be compared byte for byte.
std::string samtoolsRecords(const Input& in) {
  return testutil::runTool("samtools view --input-fmt-option decode_md=0 -T " + quote(in.ref) + " " + quote(in.cram))
      .out;
}

TEST(CramDriver, ReadWriterCopiesCramRecordsAtEveryThreadCountAndShardSize) {
  if (!testutil::exists(kDriver) || !testutil::haveTool("samtools")) GTEST_SKIP() << "no driver or samtools";
  testutil::TempDir dir;
  testutil::AbsentData absent;
  for (const Input& in : inputs(dir, absent)) {
    const std::string expected = samtoolsRecords(in);
    // An empty decoding would make the equality check pass trivially, so an input that samtools
    // cannot read stops the test here.
    ASSERT_FALSE(expected.empty()) << in.name;
    // The first pair runs one thread and the rest run eight, each with different --traverse_param
    // values.
    for (const auto& [threads, traverse] : std::vector<std::pair<std::string, std::string>>{
             {"1", "1000000/1000"}, {"8", "1000000/1000"}, {"8", "20000/500"}, {"8", "7919/101"}}) {
      SCOPED_TRACE(in.name + " -t " + threads + " --traverse_param " + traverse);
      // Every run writes to the same path, replacing the previous output before it is compared.
      const std::string out = dir / "out.bam";
      // Counters must run on across every slice each shard reads.
      auto r = testutil::run({kDriver, "-t", threads, "--traverse_param", traverse, "--cram_read_options",
                              "decode_md=0", "-r", in.ref, "-i", in.cram, "--algo", "ReadWriter", out},
                             {{"cram_check_record_counter", "1"}});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(testutil::runTool("samtools view " + quote(out)).out, expected);
    }
  }
  // Placed after the loop so the fixture layouts are checked before a missing real file marks the
  // test as skipped.
  VQ_SKIP_IF_ABSENT(absent);
}

TEST(CramDriver, RefusesUnknownReadOptionsAndMissingIndex) {
  if (!testutil::exists(kDriver)) GTEST_SKIP() << "no driver";
  testutil::TempDir dir;
  const std::string cram = dir / "x.cram";
  auto made = testutil::runTool("samtools view -C -T " + quote(testutil::fixture::kRef) + " -o " + quote(cram) + " " +
                                quote(testutil::fixture::kSample1));
  ASSERT_EQ(made.status, 0) << made.err;
  struct Case {
    std::vector<std::string> global;
    int status;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {{"--cram_read_options", "decode_md=0,colour=1"}, 1, "Unknown option keys: colour"},
      {{}, 1, "Failed to find index file for " + cram},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kDriver, "-r", testutil::fixture::kRef, "-i", cram};
    argv.insert(argv.end(), c.global.begin(), c.global.end());
    // Only the case whose expected error mentions the index gets no .crai; every other case is
    // indexed first so it fails on its own cause.
    if (c.cause.find("index") == std::string::npos) {
      ASSERT_EQ(testutil::runTool("samtools index " + quote(cram)).status, 0);
    }
    argv.insert(argv.end(), {"--algo", "ReadWriter", dir / "out.bam"});
    auto r = testutil::run(argv);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    // A refused run must leave no partial output behind.
    EXPECT_FALSE(testutil::exists(dir / "out.bam"));
    // The index is removed after each case so the next case starts without one; the missing-index
    // case depends on this.
    std::remove((cram + ".crai").c_str());
  }
}

TEST(CramDriver, RegionReadsFindWhatSamtoolsFinds) {
  if (!testutil::haveTool("samtools")) GTEST_SKIP() << "no samtools";
  testutil::TempDir dir;
  testutil::AbsentData absent;
  std::vector<Input> all = inputs(dir, absent);
  // A fixed seed keeps the random regions identical from run to run.
  std::mt19937 rng(31);
  // These are the first two layouts, small_slices and multi_ref, whose .crai files were written by
  // samtools.
  for (const Input& in : {all[0], all[1]}) {
    SCOPED_TRACE(in.name);
    std::vector<std::string> regions = {"*", "chr1", "chr2", "chrM"};
    const std::vector<std::pair<std::string, int>> contigs = {{"chr1", 150000}, {"chr2", 100000}, {"chrM", 16569}};
    // The four whole-contig regions plus 196 random ones give 200 regions.
    while (regions.size() < 200) {
      const auto& [name, length] = contigs[rng() % contigs.size()];
      // For example, chrM gives a start from 1 to 16569.
      int start = 1 + int(rng() % uint32_t(length));
      // A random choice picks a narrow width (1 to 200) or a wide one (1 to 20000), so some
      // regions cover a single slice and others cover many.
      int width = 1 + int(rng() % (rng() % 2 ? 200u : 20000u));
      regions.push_back(name + ":" + std::to_string(start) + "-" + std::to_string(start + width));
    }
    // One cramtool call counts every region and prints one line per region, in order.
    std::string ours = kCramtool + " counts " + quote(in.ref) + " " + quote(in.cram);
    std::string theirs;
    for (const std::string& r : regions) {
      ours += " " + quote(r);
      // samtools runs once per region; joining with ';' keeps later regions running when one
      // fails, and a missing line then shows as a size mismatch.
      theirs += "samtools view -c -T " + quote(in.ref) + " " + quote(in.cram) + " " + quote(r) + "; ";
    }
    auto a = testutil::runTool(ours), b = testutil::runTool(theirs);
    ASSERT_EQ(a.status, 0) << a.err;
    auto ac = testutil::lines(a.out), bc = testutil::lines(b.out);
    ASSERT_EQ(ac.size(), regions.size());
    ASSERT_EQ(bc.size(), regions.size()) << b.err;
    for (size_t i = 0; i < regions.size(); ++i) EXPECT_EQ(ac[i], bc[i]) << regions[i];
  }
}

}  // namespace
