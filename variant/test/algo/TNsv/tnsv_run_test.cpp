// TNsv end to end on the tumour/normal fixture (scripts/fixtures/tnsv.sh):
// the two evidence files against samtools, tabix and pysam, their exactness
// over threads, step sizes and shards, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "algo/TNsv/SvCore.h"
#include "algo/TNsv/SvJunction.h"
#include "algo/TNsv/SvMatch.h"
#include "readdata/fasta/FAHandle.h"
#include "testutil.h"

namespace {

using testutil::fields;
using testutil::lines;
using testutil::quote;
using testutil::shell;

// The driver is in the build directory, and the fixture files are under the test data directory.
const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kTumour = testutil::fixture::kData + "/tnsv/tumor.bam";
const std::string kNormal = testutil::fixture::kData + "/tnsv/normal.bam";
const std::string kTruth = testutil::fixture::kData + "/tnsv/truth.tsv";

struct Outputs {
  testutil::RunResult run;
  // `data` and `mate` stay empty when the run fails.
  std::string data;  // decompressed
  std::string mate;
  std::string dataPath;
  std::string matePath;
};

// Global arguments are the reference, the tumour BAM and, when paired, the normal BAM, then
// `global`. The algorithm arguments name sample T (and N when paired) and the two output paths,
// then `options`, with `dir/tag` last as the positional output.
Outputs runTNsv(const testutil::TempDir& dir, const std::string& tag, std::vector<std::string> global,
                bool withNormal = true, std::vector<std::string> options = {}) {
  Outputs o;
  o.dataPath = dir / (tag + ".data.vcf.gz");
  o.matePath = dir / (tag + ".mat.vcf.gz");
  std::vector<std::string> g{"-r", testutil::fixture::kRef, "-i", kTumour};
  if (withNormal) g.insert(g.end(), {"-i", kNormal});
  g.insert(g.end(), global.begin(), global.end());
  std::vector<std::string> a{"--tumor_sample", "T", "--data_tmp_output", o.dataPath, "--mate_tmp_output", o.matePath};
  if (withNormal) a.insert(a.end(), {"--normal_sample", "N"});
  a.insert(a.end(), options.begin(), options.end());
  a.push_back(dir / tag);
  o.run = testutil::runAlgo(kDriver, g, "TNsv", a);
  // Both files are decompressed only after a successful run.
  if (o.run.status == 0) {
    o.data = shell("gzip -dc " + quote(o.dataPath));
    o.mate = shell("gzip -dc " + quote(o.matePath));
  }
  return o;
}

// Keeps the record lines of a VCF text, dropping header and empty lines.
std::vector<std::string> body(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : lines(text))
    if (!line.empty() && line[0] != '#') out.push_back(line);
  return out;
}

// Splits the eighth tab field, INFO, at ';' and maps each key to the text after its first '='.
std::map<std::string, std::string> info(const std::string& line) {
  std::map<std::string, std::string> items;
  for (const std::string& item : fields(fields(line)[7], ';')) {
    size_t eq = item.find('=');
    items[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return items;
}

// The mate lines a pysam script derives from the BAMs by the pair rules, a
// mate on another contig always discordant; sorted.
std::vector<std::string> pysamMateLines(const std::string& tumour, const std::string& normal) {
  testutil::TempDir scratch;
  const std::string script = scratch / "mates.py";
  testutil::writeFile(script, R"PY(
import pysam, sys
out = []
for path, tumour in ((sys.argv[1], 1), (sys.argv[2], 0)):
    f = pysam.AlignmentFile(path)
    for r in f:
        if r.is_unmapped or r.is_qcfail or r.is_duplicate or not r.is_paired:
            continue
        if r.mapping_quality < 6 or r.mapping_quality == 255:
            continue
        if r.mate_is_unmapped:
            k = 2
        elif r.is_reverse == r.mate_is_reverse:
            k = 1
        elif r.reference_id != r.next_reference_id:
            k = 0
        else:
            d = r.reference_start - r.next_reference_start if r.is_reverse else r.next_reference_start - r.reference_start
            if -500 < d < 1000:
                continue
            k = 0
        if r.next_reference_id < 0:
            continue
        out.append("\t".join([f.get_reference_name(r.next_reference_id), str(r.next_reference_start + 1),
                              r.query_name, "*", "*", str(r.flag), "*",
                              "AR=%d;TN=%d;OR=%d;aprrname=%s;aprpos=%d;aprmapq=%d;aprend=%d" % (
                                  k, tumour, 0 if r.is_reverse else 1, r.reference_name, r.reference_start,
                                  r.mapping_quality, r.reference_end)]))
print("\n".join(sorted(out)))
)PY");
  std::vector<std::string> expected =
      lines(shell("/usr/bin/python3 " + quote(script) + " " + quote(tumour) + " " + quote(normal)));
  // An empty set prints one blank line, which is removed so that the result is empty.
  expected.erase(std::remove(expected.begin(), expected.end(), std::string()), expected.end());
  // Sorted again with `std::sort`, so its order matches that of the `got` vectors compared against
  // it.
  std::sort(expected.begin(), expected.end());
  return expected;
}

// Runs the driver twice per suite: paired with one thread and tumour-only with two. The results
// are shared by every test in the fixture.
class TNsvRun : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the driver, `dir_` stays null and `SetUp` skips every test.
    if (!testutil::exists(kDriver)) return;
    dir_ = new testutil::TempDir();
    paired_ = new Outputs(runTNsv(*dir_, "ev", {"-t", "1"}));
    tumourOnly_ = new Outputs(runTNsv(*dir_, "tonly", {"-t", "2"}, false));
  }
  static void TearDownTestSuite() {
    delete paired_;
    delete tumourOnly_;
    delete dir_;
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "driver not built";
    // Both runs must have succeeded, and a failure prints the driver's stderr.
    ASSERT_EQ(paired_->run.status, 0) << paired_->run.err;
    ASSERT_EQ(tumourOnly_->run.status, 0) << tumourOnly_->run.err;
  }
  static testutil::TempDir* dir_;
  static Outputs* paired_;
  static Outputs* tumourOnly_;
};
testutil::TempDir* TNsvRun::dir_ = nullptr;
Outputs* TNsvRun::paired_ = nullptr;
Outputs* TNsvRun::tumourOnly_ = nullptr;

TEST_F(TNsvRun, FilesAreSortedIndexedAndReadable) {
  const std::vector<std::string> contigs{"chr1", "chr2", "chrM"};
  for (const std::string* path : {&paired_->dataPath, &paired_->matePath}) {
    SCOPED_TRACE(*path);
    // Each file must have a tabix index beside it.
    ASSERT_TRUE(testutil::exists(*path + ".tbi"));
    const std::string text = shell("gzip -dc " + quote(*path));
    // Contig lines only: no INFO, FILTER or FORMAT definitions, no samples.
    EXPECT_EQ(text.substr(0, text.find("\n#CHROM") + 1),
              "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=150000>\n##contig=<ID=chr2,length=100000>\n"
              "##contig=<ID=chrM,length=16569>\n");
    EXPECT_NE(text.find("\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"), std::string::npos);
    std::vector<std::string> records = body(text);
    ASSERT_FALSE(records.empty());
    std::vector<std::pair<long, long>> keys;
    for (const std::string& r : records) {
      auto f = fields(r);
      // Sort key: the contig's index in the header's order, then POS.
      keys.emplace_back(std::find(contigs.begin(), contigs.end(), f[0]) - contigs.begin(), std::stol(f[1]));
    }
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // tabix answers a region with exactly the lines inside it.
    long inside = std::count_if(keys.begin(), keys.end(),
                                [](auto k) { return k.first == 0 && k.second >= 20000 && k.second <= 95000; });
    EXPECT_EQ(long(lines(shell("tabix " + quote(*path) + " chr1:20000-95000")).size()), inside);
    // pysam (htslib) reads every line.
    std::string counted = shell("/usr/bin/python3 -c 'import pysam,sys; print(sum(1 for _ in pysam.VariantFile(sys.argv[1])))' " +
                                quote(*path) + " 2>/dev/null");
    EXPECT_EQ(counted, std::to_string(records.size()) + "\n");
  }
}

// Somatic junctions have a data line of their side within 2 bases, with
// three or more reads; the germline deletion has none with the normal
// given, and has them tumour-only.
TEST_F(TNsvRun, DataLinesAtPlantedJunctions) {
  // A truth row `t` is found when a line is on its contig within 2 bases of its position, its
  // `type` equals the row's third field, and `rct` is at least 2.
  auto near = [](const std::vector<std::string>& records, const std::vector<std::string>& t) {
    for (const std::string& r : records) {
      auto f = fields(r);
      auto items = info(r);
      if (f[0] == t[0] && std::abs(std::stol(f[1]) - std::stol(t[1])) <= 2 && items["type"] == t[2] &&
          std::stoul(items["rct"]) >= 2)
        return true;
    }
    return false;
  };
  const std::vector<std::string> paired = body(paired_->data), tumourOnly = body(tumourOnly_->data);
  int32_t somaticFound = 0, somatic = 0;
  for (const std::string& line : lines(testutil::readFile(kTruth))) {
    if (line.empty() || line[0] == '#') continue;
    auto t = fields(line);
    SCOPED_TRACE(line);
    // A germline row must be missing from the paired run and present in the tumour-only run.
    if (t[3] == "germline") {
      EXPECT_FALSE(near(paired, t));
      EXPECT_TRUE(near(tumourOnly, t));
    } else {
      ++somatic;
      somaticFound += near(paired, t);
    }
  }
  // One side of the translocation lies where the simulated reads are
  // thinnest; every other planted junction is found.
  EXPECT_GE(somaticFound, somatic - 1);
}

TEST_F(TNsvRun, DepthEqualsSamtools) {
  std::vector<std::string> records = body(paired_->data);
  ASSERT_FALSE(records.empty());
  for (const std::string& r : records) {
    auto f = fields(r);
    // `-a` reports zero depth too, `-J` counts reads with a deletion at the base, and `-g 0x100`
    // adds secondary alignments. The single base at POS is read from the tumour BAM.
    std::string depth = shell("samtools depth -a -J -g 0x100 -r " + f[0] + ":" + f[1] + "-" + f[1] + " " +
                              quote(kTumour) + " | cut -f3");
    EXPECT_EQ(info(r)["rd"] + "\n", depth) << r;
  }
}

// The discordant pairs a pysam script finds by the pair rules, a mate on
// another contig always discordant.
TEST_F(TNsvRun, MateLinesEqualPysamSet) {
  std::vector<std::string> expected = pysamMateLines(kTumour, kNormal);
  std::vector<std::string> got = body(paired_->mate);
  std::sort(got.begin(), got.end());
  // More than 20 lines, so the equality below covers a real set.
  ASSERT_GT(expected.size(), 20u);
  EXPECT_EQ(got, expected);
  // Translocation pairs are there, including those with close starts.
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const std::string& l) {
    return fields(l)[0] == "chr2" && l.find("aprrname=chr1") != std::string::npos;
  }));
}

// Every thread count and step setting must give a decompressed text identical to the one-thread
// run.
TEST_F(TNsvRun, SameLinesWhateverTheThreadsStepsAndShards) {
  struct Case {
    std::vector<std::string> global;
  } cases[] = {
      {{"-t", "8"}},
      {{"-t", "3", "--traverse_param", "20000/300"}},
      {{"-t", "2", "--traverse_param", "50000/5000"}},
      {{"-t", "4", "--traverse_param", "7000/1000"}},
  };
  int32_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.global));
    // `index` gives each run its own tag in the shared directory.
    Outputs o = runTNsv(*dir_, "x" + std::to_string(index++), c.global);
    ASSERT_EQ(o.run.status, 0) << o.run.err;
    EXPECT_EQ(o.data, paired_->data);
    EXPECT_EQ(o.mate, paired_->mate);
  }
  // Sharded runs: together they hold exactly the lines of one run.  The
  // cut at chr1:90001 is an inversion breakpoint.
  std::vector<std::string> data, mate;
  // Three shards together cover the genome. Their sorted lines must equal those of one run, with
  // none lost or repeated at the cut.
  for (const char* shard : {"chr1:1-90000", "chr1:90001-150000", "chr2,chrM"}) {
    SCOPED_TRACE(shard);
    Outputs o = runTNsv(*dir_, "s" + std::to_string(index++), {"-t", "2", "--shard", shard});
    ASSERT_EQ(o.run.status, 0) << o.run.err;
    for (const std::string& l : body(o.data)) data.push_back(l);
    for (const std::string& l : body(o.mate)) mate.push_back(l);
  }
  std::vector<std::string> oneData = body(paired_->data), oneMate = body(paired_->mate);
  for (auto* v : {&data, &mate, &oneData, &oneMate}) std::sort(v->begin(), v->end());
  EXPECT_EQ(data, oneData);
  EXPECT_EQ(mate, oneMate);
}

// Items loaded from the run's data file: the two sides of each planted
// junction join by the seeded and by the partial test, at the planted
// positions; no other pair of items joins.
TEST_F(TNsvRun, LoadedItemsJoinAtPlantedJunctions) {
  const std::vector<std::string> names{"chr1", "chr2", "chrM"};
  const std::vector<Contig> contigs{{names[0].c_str(), 0, 150000}, {names[1].c_str(), 0, 100000},
                                    {names[2].c_str(), 0, 16569}};
  PackedSeqArena arena;
  SvEvidenceMap items;
  // `stats.records` must equal the file's line count: every data line is loaded.
  SvLoadStats stats = loadSvItems(paired_->dataPath, contigs, TNsvParam(), arena, items);
  EXPECT_EQ(stats.records, int64_t(body(paired_->data).size()));
  // Uses `items[contig]`, which creates an empty list for a contig with no items.
  auto find = [&](const std::string& contig, uint32_t pos, char side) -> PointMtStruct* {
    for (PointMtStruct& item : items[contig])
      if (item.side == side && std::abs(int64_t(item.pos) - int64_t(pos)) <= 2) return &item;
    return nullptr;
  };
  const uint32_t k = 25;
  // Packs x's full sequence right-aligned, reverse-complemented when x is an L item. It sets y's
  // junction k-mer for k = 25, then tries the seeded join through a k-mer index and the partial
  // join through y's junction k-mer. It returns both outcomes.
  auto join = [&](PointMtStruct& x, PointMtStruct& y, uint32_t cx, uint32_t cy, BNDIndex& seeded, BNDIndex& partial) {
    const std::string full = unpackFull(x);
    PackedSequence p = packRightAligned(x.side == 'R' ? full : reverseComplement(full));
    setJunctionKmer(y, k);
    PairRequest request;
    request.contigX = cx;
    request.contigY = cy;
    request.minimumDistance = 50;
    request.minimumLength = x.altLen;
    request.k = k;
    KmerIndex index = buildKmerIndex(p.view, k);
    const bool bySeed = makeSeededBND(index, x, p.view, y, request, x.refLen, seeded);
    std::vector<PMUGroup> groups;
    const bool byParts = matchPointPair(x, y, {y.junctionKmer}, p.view, groups, request, 5, ~uint64_t(0), partial);
    return std::make_pair(bySeed, byParts);
  };
  struct Planted {
    const char* what;
    const char *contigX, *contigY;
    uint32_t posX, posY;
    char sideX, sideY;
  } planted[] = {
      {"deletion", "chr1", "chr1", 30001, 31001, 'R', 'L'},
      {"translocation", "chr1", "chr2", 60001, 40001, 'R', 'L'},
      {"inversion, right clips", "chr1", "chr1", 90001, 90801, 'R', 'R'},
      {"inversion, left clips", "chr1", "chr1", 90001, 90801, 'L', 'L'},
  };
  std::set<std::pair<const PointMtStruct*, const PointMtStruct*>> partners;
  int32_t seededJoins = 0, partialJoins = 0;
  for (const Planted& c : planted) {
    SCOPED_TRACE(c.what);
    PointMtStruct* x = find(c.contigX, c.posX, c.sideX);
    PointMtStruct* y = find(c.contigY, c.posY, c.sideY);
    ASSERT_TRUE(x && y);
    partners.insert({x, y});
    partners.insert({y, x});
    BNDIndex seeded, partial;
    // chr1 is contig 0, and any other contig is 1.
    auto [bySeed, byParts] = join(*x, *y, c.contigX == names[0] ? 0 : 1, c.contigY == names[0] ? 0 : 1, seeded,
                                  partial);
    seededJoins += bySeed;
    partialJoins += byParts;
    for (const BNDIndex* b : {bySeed ? &seeded : nullptr, byParts ? &partial : nullptr}) {
      if (!b) continue;
      // An R item's breakpoint is expected one base before its position and an L item's at it,
      // within 2, with no inserted bases.
      EXPECT_LE(std::abs(int64_t(b->posA) - int64_t(c.sideX == 'R' ? c.posX - 1 : c.posX)), 2);
      EXPECT_LE(std::abs(int64_t(b->posB) - int64_t(c.sideY == 'R' ? c.posY - 1 : c.posY)), 2);
      EXPECT_EQ(b->insA, "");
    }
  }
  // One consensus of the inversion (two reads) carries a sequencing error
  // inside the seed k-mer; every other pair joins both ways.
  EXPECT_GE(seededJoins, 3);
  EXPECT_GE(partialJoins, 3);
  int32_t unrelated = 0, joined = 0;
  // Every ordered pair of distinct items, on any contigs, that is not a planted pair must join
  // neither way. At least 10 such pairs must be tried.
  for (auto& [cx, vx] : items)
    for (auto& [cy, vy] : items)
      for (PointMtStruct& x : vx)
        for (PointMtStruct& y : vy) {
          if (&x == &y || partners.count({&x, &y})) continue;
          BNDIndex seeded, partial;
          auto [bySeed, byParts] = join(x, y, cx == "chr1" ? 0 : 1, cy == "chr1" ? 0 : 1, seeded, partial);
          ++unrelated;
          joined += bySeed || byParts;
        }
  EXPECT_GT(unrelated, 10);
  EXPECT_EQ(joined, 0);

  // The deletion's two sides assemble into one imprecise record whose REF
  // is the reference base at POS (bcftools norm checks it).
  FAHandle reference(testutil::fixture::kRef.c_str());
  testutil::TempDir scratch;
  const std::string vcf = scratch / "sv.vcf";
  FILE* out = std::fopen(vcf.c_str(), "w");
  // A header with the INFO, FORMAT and ALT definitions of the record to be written; the assembly
  // writes into `out`.
  std::fprintf(out,
               "##fileformat=VCFv4.1\n##contig=<ID=chr1,length=150000>\n"
               "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"c\">\n"
               "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"c\">\n"
               "##INFO=<ID=END,Number=1,Type=Integer,Description=\"e\">\n"
               "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"i\">\n"
               "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"t\">\n"
               "##INFO=<ID=SVLEN,Number=.,Type=Integer,Description=\"l\">\n"
               "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"s\">\n"
               "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"g\">\n"
               "##ALT=<ID=DEL,Description=\"Deletion\">\n"
               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN\n");
  std::vector<JunctionSeq> junctions;
  std::vector<PMUGroup> groups;
  std::vector<AssembledJunction> oneSided, twoSided;
  int32_t counter = 0;
  JunctionContext ctx;
  ctx.out = out;
  ctx.junctions = &junctions;
  ctx.groups = &groups;
  ctx.items = &items;
  ctx.counter = &counter;
  ctx.oneSided = &oneSided;
  ctx.twoSided = &twoSided;
  ctx.minimumLength = 100;
  ctx.maximumLength = 100000;
  ctx.reference = &reference;
  ASSERT_TRUE(assembleRLJunction(*find("chr1", 30001, 'R'), *find("chr1", 31001, 'L'), "chr1", "=", ctx));
  std::fclose(out);
  const std::vector<std::string> records = body(testutil::readFile(vcf));
  ASSERT_EQ(records.size(), 1u);
  auto f = fields(records[0]);
  EXPECT_EQ(f[4], "<DEL>");
  EXPECT_LE(std::abs(std::stol(f[1]) - 30001), 2);
  // With `-c e`, bcftools norm fails when REF differs from the reference, so status 0 confirms
  // REF.
  testutil::ToolRun norm = testutil::runTool("bcftools norm -c e -f " + quote(testutil::fixture::kRef) + " " +
                                             quote(vcf) + " -o /dev/null");
  EXPECT_EQ(norm.status, 0) << norm.err;
}

TEST_F(TNsvRun, Refusals) {
  struct Case {
    const char* what;
    std::vector<std::string> global;
    std::vector<std::string> options;  // after --algo TNsv
    const char* message;
  } cases[] = {
      {"no output", {}, {"--tumor_sample", "T"}, "TNsv: missing output file"},
      {"two outputs", {}, {"--tumor_sample", "T", "a", "b"}, "TNsv: extra argument after output"},
      {"empty output", {}, {"--tumor_sample", "T", ""}, "TNsv: empty output name"},
      {"unknown option", {}, {"--tumor_sample", "T", "--bogus", "1", "out"}, "TNsv: unknown option"},
      {"not a number", {}, {"--tumor_sample", "T", "--min_mut_len", "abc", "out"}, "min_mut_len"},
      {"unmatched sample", {}, {"--tumor_sample", "X", "out"}, "TNsv: unmatched sample name"},
      {"no tumour sample", {}, {"out"}, "TNsv: unmatched sample name"},
      {"non-traversal", {"--passthru"}, {"--tumor_sample", "T", "out"}, "does not support non-traversal mode"},
  };
  // Each case runs tumour-only. "out" becomes a path in `scratch`, so an empty `scratch`
  // afterwards shows that the refused run left no file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir scratch;
    std::vector<std::string> global{"-r", testutil::fixture::kRef, "-i", kTumour};
    global.insert(global.end(), c.global.begin(), c.global.end());
    std::vector<std::string> options;
    for (const std::string& o : c.options) options.push_back(o == "out" ? scratch / "out" : o);
    testutil::RunResult r = testutil::runAlgo(kDriver, global, "TNsv", options);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(testutil::listing(scratch.path()).empty());
  }
  // No `-r` is given, so the reference is missing.
  testutil::RunResult r = testutil::runAlgo(kDriver, {"-i", kTumour}, "TNsv", {"--tumor_sample", "T", "out"});
  EXPECT_NE(r.err.find("TNsv: Missing reference"), std::string::npos) << r.err;
}

// A shard file that cannot be written (the file-size limit) fails the run
// with status 255, naming the file, and leaves no output behind.
TEST_F(TNsvRun, FailedShardWriteFailsTheRun) {
  testutil::TempDir scratch;
  const std::string data = scratch / "ev.data.vcf.gz", mate = scratch / "ev.mat.vcf.gz";
  int status = 0;
  // `ulimit -f 2` caps files at two blocks. `trap '' XFSZ` ignores the signal, so writes past the
  // cap fail with an error instead of killing the process. `exec` makes the status the driver's
  // own, and `2>&1 >/dev/null` captures only stderr.
  std::string err = shell("trap '' XFSZ; ulimit -f 2; exec " + quote(kDriver) + " -t 2 -r " + quote(testutil::fixture::kRef) +
                              " -i " + quote(kTumour) + " --algo TNsv --tumor_sample T --data_tmp_output " +
                              quote(data) + " --mate_tmp_output " + quote(mate) + " " + quote(scratch / "ev") +
                              " 2>&1 >/dev/null",
                          &status);
  EXPECT_EQ(status, 255) << err;
  EXPECT_NE(err.find("Failed to"), std::string::npos) << err;
  EXPECT_NE(err.find(scratch.path()), std::string::npos) << err;
  EXPECT_TRUE(testutil::listing(scratch.path()).empty()) << testing::PrintToString(testutil::listing(scratch.path()));
}

// Split reads across a deletion with two bases inserted at its junction,
// as bwa mem writes them: the longer part the primary record (soft-clipped,
// the inserted bases in its clip), the shorter part a supplementary record
// with the rest hard-clipped.  Neither part's alignment holds the inserted
// bases, so the supplementary records' clips come from their primary
// records, found in the BAM where the SA tag points: the end left of the
// junction is seen by them alone.
TEST(TNsvSplitReads, InsertedBasesComeFromThePrimaryRecords) {
  testutil::TempDir dir;
  std::string ref(2000, 'A');
  // A separate base generator (seed 7, no seed mixing), so this reference differs from those of
  // `randomBases`.
  uint32_t x = 7;
  for (char& c : ref) {
    x = x * 1103515245u + 12345u;
    c = "ACGT"[(x >> 16) & 3];
  }
  testutil::writeFile(dir / "ref.fa", ">chr1\n" + ref + "\n");
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:2000\n@RG\tID:T\tSM:T\n";
  std::vector<std::pair<int32_t, std::string>> records;
  // For `left` = 66, 70 and 74 each read is `ref[400-left,400)`, then GT, then `ref[600,
  // 748-left)`, 150 bases. The primary record at 601 clips `left + 2` bases, and the supplementary
  // record at `401 - left` hard-clips `150 - left`.
  for (int32_t left : {66, 70, 74}) {
    const std::string name = "s" + std::to_string(left), bases = ref.substr(size_t(400 - left), size_t(left)) + "GT" +
                                                                 ref.substr(600, size_t(148 - left));
    const std::string primaryCigar = std::to_string(left + 2) + "S" + std::to_string(148 - left) + "M";
    // Has no final operation letter: S is appended in the primary's SA tag and H in the record
    // itself.
    const std::string ownCigar = std::to_string(left) + "M" + std::to_string(150 - left);
    records.push_back({600, name + "\t0\tchr1\t601\t60\t" + primaryCigar + "\t*\t0\t0\t" + bases + "\t*\tRG:Z:T\tSA:Z:chr1," +
                                std::to_string(401 - left) + ",+," + ownCigar + "S,60,0;"});
    records.push_back({400 - left, name + "\t2048\tchr1\t" + std::to_string(401 - left) + "\t60\t" + ownCigar +
                                       "H\t*\t0\t0\t" + bases.substr(0, size_t(left)) +
                                       "\t*\tRG:Z:T\tSA:Z:chr1,601,+," + primaryCigar + ",60,0;"});
  }
  // Stable-sorted by 0-based start, so the SAM matches the header's coordinate order, which
  // `samtools index` relies on.
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& r : records) sam += r.second + "\n";
  testutil::writeFile(dir / "t.sam", sam);
  shell("samtools faidx " + quote(dir / "ref.fa") + " && samtools view -b -o " + quote(dir / "t.bam") + " " +
        quote(dir / "t.sam") + " && samtools index " + quote(dir / "t.bam"));
  const std::string data = dir / "ev.data.vcf.gz";
  const testutil::RunResult run =
      testutil::runAlgo(kDriver, {"-r", dir / "ref.fa", "-i", dir / "t.bam"}, "TNsv",
                        {"--tumor_sample", "T", "--data_tmp_output", data, "--mate_tmp_output", dir / "ev.mat.vcf.gz",
                         dir / "ev"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> got;
  for (const std::string& line : body(shell("gzip -dc " + quote(data)))) {
    const std::vector<std::string> f = fields(line);
    const auto items = info(line);
    got.push_back(f[1] + " " + items.at("type") + " rct " + items.at("rct") + " " + items.at("ref") + " " +
                  items.at("alt"));
  }
  // Each end: the longest clip with the longest anchor.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "401 R rct 3 " + ref.substr(326, 74) + " GT" + ref.substr(600, 82),
                     "601 L rct 3 " + ref.substr(600, 82) + " " + ref.substr(326, 74) + "GT",
                 }));
}

// ---- the simulated 2 Mb tumour/normal set (scripts/simulate-sv) ----
// Runs as the long test tnsv_sv_set (VQ_TNSV_SET=1): the set takes a minute
// to make the first time.

struct SetEvent {
  // `partner` is "contig:position" for a translocation. `start` is the 1-based first affected
  // base, and `homology` widens the position slack.
  std::string kind, contig, cls, partner;
  uint32_t start = 0, length = 0;
  int32_t homology = 0;
};

TEST(TNsvSet, EvidenceAndItemsOnTheSimulatedSet) {
  const char* on = std::getenv("VQ_TNSV_SET_TESTS");
  // Runs only when `VQ_TNSV_SET_TESTS` is exactly "1".
  if (!on || std::string(on) != "1") GTEST_SKIP() << "runs as the long test tnsv_sv_set";
  const std::string root = std::string(VQ_TEST_ROOT_DIR) + "/../..";
  int status = 0;
  std::string set = shell(quote(root + "/scripts/simulate-sv") + " 2>/dev/null", &status);
  ASSERT_EQ(status, 0);
  // The script prints the set's directory; trailing newlines are stripped from it.
  set.erase(set.find_last_not_of('\n') + 1);
  const std::string ref = set + "/ref.fa", tumour = set + "/tumor.bam", normal = set + "/normal.bam";
  testutil::TempDir dir;
  auto tnsv = [&](const std::string& tag, bool withNormal) {
    // Eight threads; the normal BAM and sample N are added only for the paired run.
    std::vector<std::string> g{"-r", ref, "-t", "8", "-i", tumour};
    std::vector<std::string> a{"--tumor_sample", "T", "--data_tmp_output", dir / (tag + ".data.vcf.gz"),
                               "--mate_tmp_output", dir / (tag + ".mat.vcf.gz")};
    if (withNormal) {
      g.insert(g.end(), {"-i", normal});
      a.insert(a.end(), {"--normal_sample", "N"});
    }
    a.push_back(dir / tag);
    testutil::RunResult r = testutil::runAlgo(kDriver, g, "TNsv", a);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  tnsv("ev", true);
  tnsv("tonly", false);
  const std::string data = dir / "ev.data.vcf.gz";

  // Data lines at planted junctions (the checker's definitions).
  std::map<std::string, int64_t> figures;
  for (const std::string& line : lines(shell("/usr/bin/python3 " + quote(root + "/scripts/check_sv_evidence.py") +
                                             " " + quote(set) + " " + quote(data) + " " +
                                             quote(dir / "tonly.data.vcf.gz")))) {
    size_t eq = line.find('=');
    // Takes each "name=number" line of the checker except those starting "missed".
    if (eq != std::string::npos && line.compare(0, 6, "missed") != 0)
      figures[line.substr(0, eq)] = std::stol(line.substr(eq + 1));
  }
  ASSERT_GT(figures["somatic_with_split"], 50);
  // At least 95 percent of somatic junctions with split reads are found. Germline junctions give
  // no line with the normal, and 95 percent are found tumour-only.
  EXPECT_GE(figures["somatic_found"] * 100, figures["somatic_with_split"] * 95);
  EXPECT_EQ(figures["germline_lines"], 0);
  EXPECT_GE(figures["germline_tumour_only_found"] * 100, figures["germline_with_split"] * 95);

  // rd against samtools depth, mate lines against pysam.
  const std::vector<std::string> dataLines = body(shell("gzip -dc " + quote(data)));
  std::string bed;
  for (const std::string& l : dataLines) {
    auto f = fields(l);
    // One BED interval per line, from POS - 1 to POS, the single base of the line.
    bed += f[0] + "\t" + std::to_string(std::stol(f[1]) - 1) + "\t" + f[1] + "\n";
  }
  testutil::writeFile(dir / "lines.bed", bed);
  std::map<std::string, std::string> depth;
  for (const std::string& l :
       lines(shell("samtools depth -a -J -g 0x100 -b " + quote(dir / "lines.bed") + " " + quote(tumour))))
    if (!l.empty()) depth[fields(l)[0] + ":" + fields(l)[1]] = fields(l)[2];
  for (const std::string& l : dataLines) {
    auto f = fields(l);
    EXPECT_EQ(info(l)["rd"], depth[f[0] + ":" + f[1]]) << l;
  }
  std::vector<std::string> mates = body(shell("gzip -dc " + quote(dir / "ev.mat.vcf.gz")));
  std::sort(mates.begin(), mates.end());
  EXPECT_EQ(mates, pysamMateLines(tumour, normal));

  // Items of the run.
  std::vector<std::string> names{"A", "B"};
  std::vector<Contig> contigs;
  for (const std::string& l : lines(testutil::readFile(ref + ".fai")))
    if (!l.empty()) contigs.push_back({l[0] == 'A' ? names[0].c_str() : names[1].c_str(), 0, uint32_t(std::stoul(fields(l)[1]))});
  PackedSeqArena arena;
  SvEvidenceMap items;
  loadSvItems(data, contigs, TNsvParam(), arena, items);
  std::vector<SetEvent> events;
  for (const std::string& l : lines(testutil::readFile(set + "/events.tsv"))) {
    if (l.empty() || l[0] == '#') continue;
    auto f = fields(l);
    SetEvent e;
    e.kind = f[1];
    e.contig = f[2];
    e.start = uint32_t(std::stoul(f[3]));  // 1-based first affected base
    e.length = uint32_t(std::stoul(f[4]));
    e.cls = f[5];
    e.homology = std::stoi(f[8]);
    e.partner = f[10];
    events.push_back(e);
  }
  // Returns the item on that side nearest to `pos` within `slack`, or null when there is none.
  auto find = [&](const std::string& contig, int64_t pos, char side, int32_t slack) -> PointMtStruct* {
    PointMtStruct* best = nullptr;
    for (PointMtStruct& item : items[contig])
      if (item.side == side && std::abs(int64_t(item.pos) - pos) <= slack &&
          (!best || std::abs(int64_t(item.pos) - pos) < std::abs(int64_t(best->pos) - pos)))
        best = &item;
    return best;
  };
  FAHandle reference(ref.c_str());
  std::vector<JunctionSeq> junctions;
  std::vector<PMUGroup> groups;
  std::vector<AssembledJunction> oneSided, twoSided;
  int32_t counter = 0;
  FILE* out = std::tmpfile();
  JunctionContext ctx;
  ctx.out = out;
  ctx.junctions = &junctions;
  ctx.groups = &groups;
  ctx.items = &items;
  ctx.counter = &counter;
  ctx.oneSided = &oneSided;
  ctx.twoSided = &twoSided;
  ctx.minimumLength = 50;
  ctx.maximumLength = 1000000;
  ctx.reference = &reference;
  const uint32_t k = 25;
  int32_t rlTried = 0, rlAccepted = 0, invTried = 0, invAccepted = 0, joinTried = 0, seededJoined = 0,
          partialJoined = 0;
  std::set<std::pair<const PointMtStruct*, const PointMtStruct*>> partners;
  // Returns whether either join succeeded. When `count` is set, each join kind is counted only if
  // its breakpoints both fall within `slack` of `posA` and `posB`.
  auto join = [&](PointMtStruct& x, PointMtStruct& y, uint32_t cx, uint32_t cy, int64_t posA, int64_t posB,
                  int32_t slack, bool count) {
    const std::string full = unpackFull(x);
    PackedSequence p = packRightAligned(x.side == 'R' ? full : reverseComplement(full));
    setJunctionKmer(y, k);
    PairRequest request;
    request.contigX = cx;
    request.contigY = cy;
    request.minimumDistance = 20;
    request.minimumLength = x.altLen;
    request.k = k;
    BNDIndex seeded, partial;
    const bool bySeed = makeSeededBND(buildKmerIndex(p.view, k), x, p.view, y, request, x.refLen, seeded);
    std::vector<PMUGroup> none;
    const bool byParts = matchPointPair(x, y, {y.junctionKmer}, p.view, none, request, 5, ~uint64_t(0), partial);
    auto near = [&](const BNDIndex& b) {
      return std::abs(int64_t(b.posA) - posA) <= slack && std::abs(int64_t(b.posB) - posB) <= slack;
    };
    if (count) {
      ++joinTried;
      seededJoined += bySeed && near(seeded);
      partialJoined += byParts && near(partial);
    }
    return bySeed || byParts;
  };
  // Records the pair as partners even when the join fails, so the random check below never draws
  // it.
  auto tryJoin = [&](const std::string& cx, int64_t px, char sx, const std::string& cy, int64_t py, char sy,
                     int32_t slack) {
    PointMtStruct* x = find(cx, px, sx, slack);
    PointMtStruct* y = find(cy, py, sy, slack);
    if (!x || !y) return;
    partners.insert({x, y});
    partners.insert({y, x});
    join(*x, *y, cx == "A" ? 0 : 1, cy == "A" ? 0 : 1, sx == 'R' ? px - 1 : px, sy == 'R' ? py - 1 : py, slack,
         true);
  };
  for (const SetEvent& e : events) {
    if (e.cls != "somatic") continue;
    // A deletion has its R item at the start and its L item at `start + length`; a duplication has
    // them the other way round. Only events of at least 100 bases whose items are both active are
    // assembled.
    const int32_t slack = e.homology + 2;
    const int64_t s = e.start, t = int64_t(e.start) + e.length;
    if (e.kind == "del" || e.kind == "dup") {
      const int64_t r = e.kind == "del" ? s : t, l = e.kind == "del" ? t : s;
      tryJoin(e.contig, r, 'R', e.contig, l, 'L', slack);
      PointMtStruct* ri = find(e.contig, r, 'R', slack);
      PointMtStruct* li = find(e.contig, l, 'L', slack);
      if (e.length >= 100 && ri && li && isActive(*ri, groups) && isActive(*li, groups)) {
        ++rlTried;
        rlAccepted += assembleRLJunction(*ri, *li, e.contig, "=", ctx);
      }
    } else if (e.kind == "inv") {
      // An inversion is tried both as R-R and as L-L. `singleA` holds when no further item lies
      // within the slack of the first end, and `singleB` the same for the second.
      tryJoin(e.contig, s, 'R', e.contig, t, 'R', slack);
      tryJoin(e.contig, s, 'L', e.contig, t, 'L', slack);
      // Pairs: the items at each end, in the contig's position order.
      std::vector<PointMtStruct>& v = items[e.contig];
      auto indexNear = [&](int64_t p) -> int64_t {
        for (size_t i = 0; i < v.size(); ++i)
          if (std::abs(int64_t(v[i].pos) - p) <= slack) return int64_t(i);
        return -1;
      };
      const int64_t i = indexNear(s), j = indexNear(t);
      if (i < 0 || j < 0) continue;
      const bool singleA = size_t(i + 1) >= v.size() || std::abs(int64_t(v[size_t(i + 1)].pos) - s) > slack;
      const bool singleB = size_t(j + 1) >= v.size() || std::abs(int64_t(v[size_t(j + 1)].pos) - t) > slack;
      ++invTried;
      ctx.svType = "INV";
      ctx.maximumPairDistance = 10;
      invAccepted += assembleInversionPair(v, size_t(i), size_t(j), e.contig, ctx, singleA, singleB);
    } else if (e.kind == "tra") {
      // The partner's contig and position come from "contig:position". The join is tried in both
      // orientations of the breakpoint.
      const std::string pc = e.partner.substr(0, e.partner.find(':'));
      const int64_t ps = std::stol(e.partner.substr(e.partner.find(':') + 1));
      tryJoin(e.contig, s, 'R', pc, ps, 'L', slack);
      tryJoin(pc, ps, 'R', e.contig, s, 'L', slack);
    }
  }
  std::fclose(out);
  EXPECT_GE(rlTried, 10);
  EXPECT_GE(rlAccepted * 100, rlTried * 95) << rlAccepted << " of " << rlTried;
  EXPECT_GE(invTried, 5);
  EXPECT_GE(invAccepted * 100, invTried * 90) << invAccepted << " of " << invTried;
  EXPECT_GE(joinTried, 20);
  EXPECT_GE(seededJoined * 100, joinTried * 95) << seededJoined << " of " << joinTried;
  EXPECT_GE(partialJoined * 100, joinTried * 95) << partialJoined << " of " << joinTried;
  // Random unrelated pairs.
  std::mt19937 rng(7);
  std::vector<std::pair<std::string, size_t>> all;
  for (auto& [c, v] : items)
    for (size_t i = 0; i < v.size(); ++i) all.emplace_back(c, i);
  int32_t unrelated = 0, joined = 0;
  for (int32_t n = 0; n < 2000; ++n) {
    auto& [cx, ix] = all[rng() % all.size()];
    auto& [cy, iy] = all[rng() % all.size()];
    PointMtStruct& x = items[cx][ix];
    PointMtStruct& y = items[cy][iy];
    if (&x == &y || partners.count({&x, &y})) continue;
    if (cx == cy && std::abs(int64_t(x.pos) - int64_t(y.pos)) < 12000) continue;  // one event's own items
    ++unrelated;
    joined += join(x, y, cx == "A" ? 0 : 1, cy == "A" ? 0 : 1, 0, 0, 0, false);
  }
  // Fewer than one percent of the unrelated pairs may join.
  EXPECT_LT(joined * 100, unrelated) << joined << " of " << unrelated;
  std::printf("TNsv set: somatic lines %ld of %ld, R/L junctions %d of %d, inversions %d of %d, seeded joins %d "
              "and partial joins %d of %d, unrelated joins %d of %d\n",
              long(figures["somatic_found"]), long(figures["somatic_with_split"]), rlAccepted, rlTried, invAccepted,
              invTried, seededJoined, partialJoined, joinTried, joined, unrelated);
}

}  // namespace
