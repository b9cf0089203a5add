// CRAM outputs checked by samtools: what samtools reads back from a file we
// wrote equals the input, samtools finds nothing wrong with it, its .crai
// equals samtools index's, and the driver's sharded ReadWriter writes the
// same records at any thread count and shard size with counters that run
// on.  Options, refusals and the read group kept as a tag as a table.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/coop.h"
#include "base/error.h"
#include "readdata/bam/BAMImpl.h"
#include "readdata/cram/CramWriter.h"
#include "readdata/fasta/FAHandle.h"
#include "testutil.h"

namespace {

using testutil::quote;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kCramtool = std::string(VQ_BUILD_DIR) + "/cramtool";

// samtools adds MD and NM to CRAM records by default; the comparisons are of
// what the files store.

struct Input {
  std::string bam;
  std::string ref;  // "-": written with no_ref=1
};

// CRAM stores no CIGAR for unmapped reads (some aligners give them one), as
// samtools' own CRAM files do not either: unmapped records compare with "*".
const std::string kUnmappedCigar = " | awk 'BEGIN { FS = OFS = \"\\t\" } int($2 / 4) % 2 == 1 { $6 = \"*\" } 1'";

// MD and NM that equal what a reader rebuilds are not stored; they are
// compared apart, with calmd's.
const std::string kWithoutMdNm =
    " | awk 'BEGIN { FS = OFS = \"\\t\" } { n = 0; for (i = 1; i <= NF; ++i) if ($i !~ /^(MD:Z|NM:i):/) $(++n) = $i; NF = n; print }'";
const std::string kOnlyMdNm =
    " | awk 'BEGIN { FS = \"\\t\" } { s = $1 \" \" $2; for (i = 12; i <= NF; ++i) if ($i ~ /^(MD:Z|NM:i):/) s = s \" \" $i; print s }'";

// The checks of one written CRAM against its input: samtools' records,
// quickcheck and htsfile always; with `full` also MD/NM against calmd,
// flagstat, our own reading and the .crai against samtools index's.
void checkCram(const std::string& cram, const Input& in, const std::string& version, const testutil::TempDir& dir,
               bool full = true) {
  const std::string t = in.ref == "-" ? "" : " -T " + quote(in.ref);
  EXPECT_EQ(testutil::runTool("samtools view --input-fmt-option decode_md=0" + t + " " + quote(cram) + kWithoutMdNm).out,
            testutil::runTool("samtools view " + quote(in.bam) + kUnmappedCigar + kWithoutMdNm).out);
  auto qc = testutil::runTool("samtools quickcheck -v " + quote(cram));
  EXPECT_EQ(qc.status, 0);
  EXPECT_EQ(qc.out + qc.err, "");
  EXPECT_NE(testutil::runTool("htsfile " + quote(cram)).out.find("CRAM version " + version), std::string::npos);
  if (!full) return;
  if (in.ref != "-") {
    // Where the input has MD or NM, samtools' reading of our file has
    // calmd's.
    const std::string ours = testutil::runTool("samtools view" + t + " " + quote(cram) + kOnlyMdNm).out;
    const std::string input = testutil::runTool("samtools view " + quote(in.bam) + kOnlyMdNm).out;
    const std::string calmd =
        testutil::runTool("samtools calmd " + quote(in.bam) + " " + quote(in.ref) + " 2>/dev/null | grep -v '^@'" + kOnlyMdNm).out;
    auto o = testutil::lines(ours), i = testutil::lines(input), c = testutil::lines(calmd);
    ASSERT_EQ(o.size(), i.size());
    ASSERT_EQ(c.size(), i.size());
    for (size_t k = 0; k < i.size(); ++k)
      if (i[k].find(" MD:Z:") != std::string::npos || i[k].find(" NM:i:") != std::string::npos) {
        auto sorted = [](const std::string& line) {
          auto f = testutil::fields(line, ' ');
          std::sort(f.begin() + 2, f.end());
          return f;
        };
        EXPECT_EQ(sorted(o[k]), sorted(c[k])) << i[k];
      }
  }
  const std::string reference = in.ref == "-" ? "" : " --input-fmt-option reference=" + quote(in.ref);
  EXPECT_EQ(testutil::runTool("samtools flagstat" + reference + " " + quote(cram)).out,
            testutil::runTool("samtools flagstat " + quote(in.bam)).out);
  // Our reader agrees, and our .crai is samtools index's.
  const std::string back = dir / "back.bam";
  auto r = testutil::runTool(kCramtool + " bam " + quote(in.ref) + " " + quote(cram) + " " + quote(back) +
                             " decode_md=0");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::runTool("samtools view " + quote(back) + kWithoutMdNm).out,
            testutil::runTool("samtools view " + quote(in.bam) + kUnmappedCigar + kWithoutMdNm).out);
  EXPECT_EQ(testutil::runTool("samtools index -o " + quote(dir / "theirs.crai") + " " + quote(cram) +
                              " && gzip -dc " + quote(dir / "theirs.crai"))
                .out,
            testutil::runTool("gzip -dc " + quote(cram + ".crai")).out);
}

TEST(CramWriter, SamtoolsReadsBackWhatWasWrittenUnderEveryOption) {
  if (!testutil::haveTool("samtools") || !testutil::haveTool("htsfile")) GTEST_SKIP() << "no samtools";
  testutil::TempDir dir;
  const Input fixture{testutil::fixture::kSample1, testutil::fixture::kRef};
  struct Case {
    Input in;
    std::string options;
    std::string version = "3.0";
    bool full = false;
  };
  std::vector<Case> cases = {
      {fixture, "", "3.0", true},
      {fixture, "embed_ref=1"},
      {fixture, "compressor=rans"},
      {fixture, "compressor=bzip2+lzma compression_level=9"},
      {fixture, "reads_per_slice=7"},
      {fixture, "version=2.1", "2.1"},
      {{fixture.bam, "-"}, "no_ref=1"},
  };
  testutil::AbsentData absent;
  const std::string tiny = testutil::realData("freebayes-tiny/NA12878.chr22.tiny.bam");
  if (absent.have({tiny})) cases.push_back({{tiny, testutil::realData("freebayes-tiny/q.fa")}, "", "3.0", true});
  const std::string small = testutil::realData("nucleus/NA12878_small.bam");
  if (absent.have({small})) cases.push_back({{small, testutil::realData("nucleus/ucsc.hg19.chr20.unittest.fasta.gz")}, ""});
  // Every aux type, unplaced reads, padding and hard clips, reads without
  // qualities; converted to BAM here.
  struct Sam {
    std::string sam, ref;
  };
  for (const Sam& s : {Sam{testutil::htslibTestData("auxf#values.sam"), testutil::htslibTestData("auxf.fa")},
                       Sam{testutil::htslibTestData("c1#pad3.sam"), "-"},
                       Sam{testutil::realData("hts-specs/sam/passed/qual.pass.sam"), "-"},
                       Sam{testutil::realData("hts-specs/sam/passed/flag.pass.sam"), "-"}}) {
    if (!absent.have({s.sam})) continue;
    const std::string bam = dir / ("in" + std::to_string(cases.size()) + ".bam");
    ASSERT_EQ(testutil::runTool("samtools view -b -o " + quote(bam) + " " + quote(s.sam)).status, 0);
    cases.push_back({{bam, s.ref}, s.ref == "-" ? "no_ref=1" : "", "3.0", s.ref != "-"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.bam + " " + c.options);
    const std::string cram = dir / "out.cram";
    auto r = testutil::runTool(kCramtool + " cram " + quote(c.in.ref) + " " + quote(c.in.bam) + " " + quote(cram) +
                               " " + c.options);
    ASSERT_EQ(r.status, 0) << r.err;
    checkCram(cram, c.in, c.version, dir, c.full);
  }
  VQ_SKIP_IF_ABSENT(absent);
}

TEST(CramWriter, DriverWritesTheSameFileAtEveryThreadCountAndShardSize) {
  if (!testutil::exists(kDriver) || !testutil::haveTool("samtools")) GTEST_SKIP() << "no driver or samtools";
  testutil::TempDir dir;
  const Input in{testutil::fixture::kSample1, testutil::fixture::kRef};
  for (const auto& [threads, traverse] : std::vector<std::pair<std::string, std::string>>{
           {"1", "1000000/1000"}, {"8", "1000000/1000"}, {"8", "20000/500"}, {"8", "7919/101"}}) {
    SCOPED_TRACE("-t " + threads + " --traverse_param " + traverse);
    const std::string cram = dir / "out.cram";
    auto r = testutil::run({kDriver, "-t", threads, "--traverse_param", traverse, "-r", in.ref, "-i", in.bam,
                            "--algo", "ReadWriter", "--cram_write_options", "reads_per_slice=500", cram});
    ASSERT_EQ(r.status, 0) << r.err;
    checkCram(cram, in, "3.0", dir, threads == "1");
    // The record counters run on across the shards' containers.
    auto check = testutil::run({kCramtool, "bam", in.ref, cram, dir / "x.bam"}, {{"cram_check_record_counter", "1"}});
    EXPECT_EQ(check.status, 0) << check.err;
  }
}

TEST(CramWriter, RefusesBadOptionsAndKeepsUnknownReadGroups) {
  testutil::TempDir dir;
  const std::string bam = testutil::fixture::kSample1, ref = testutil::fixture::kRef;
  struct Refusal {
    std::string ref, options, cause;
  };
  for (const Refusal& c : std::vector<Refusal>{{ref, "colour=1", "Unknown option keys: colour"},
                                               {ref, "version=3.1", "invalid value 3.1"},
                                               {ref, "compressor=zstd", "invalid value zstd"},
                                               {"-", "", "cram output requires reference"}}) {
    SCOPED_TRACE(c.options + " " + c.cause);
    const std::string out = dir / "out.cram";
    auto r = testutil::runTool(kCramtool + " cram " + quote(c.ref) + " " + quote(bam) + " " + quote(out) + " " + c.options);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    EXPECT_FALSE(testutil::exists(out));
    EXPECT_FALSE(testutil::exists(out + ".crai"));
  }
  // A read group the header lacks stays on its read, as a tag.
  if (!testutil::haveTool("samtools")) GTEST_SKIP() << "no samtools";
  testutil::writeFile(dir / "rg.sam",
                      "@SQ\tSN:chr1\tLN:150000\n@RG\tID:known\n"
                      "r1\t0\tchr1\t100\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:known\n"
                      "r2\t0\tchr1\t200\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:stranger\n"
                      "r3\t0\tchr1\t300\t60\t4M\t*\t0\t0\tACGT\t*\tRG:Z:known\tXX:i:1\n");
  ASSERT_EQ(testutil::runTool("samtools view -b -o " + quote(dir / "rg.bam") + " " + quote(dir / "rg.sam")).status, 0);
  auto r = testutil::runTool(kCramtool + " cram " + quote(ref) + " " + quote(dir / "rg.bam") + " " + quote(dir / "rg.cram"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::runTool("samtools view --input-fmt-option decode_md=0 -T " + quote(ref) + " " + quote(dir / "rg.cram")).out,
            testutil::runTool("samtools view " + quote(dir / "rg.bam")).out);
}

// Picard, which rebuilds neither MD nor NM, finds nothing to report in what
// we write from a BAM it finds clean.
TEST(CramWriter, PicardValidatesOurCram) {
  if (!testutil::haveTool("PicardCommandLine")) GTEST_SKIP() << "no picard";
  testutil::TempDir dir;
  const std::string cram = dir / "out.cram";
  auto r = testutil::runTool(kCramtool + " cram " + quote(testutil::fixture::kRef) + " " +
                             quote(testutil::fixture::kSample1) + " " + quote(cram));
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string& file : {testutil::fixture::kSample1, cram}) {
    auto v = testutil::runTool("PicardCommandLine ValidateSamFile I=" + quote(file) + " R=" +
                               quote(testutil::fixture::kRef) + " MODE=SUMMARY");
    EXPECT_NE(v.out.find("No errors found"), std::string::npos) << file << "\n" << v.out;
  }
}

// A shard piece that arrives without its containers would leave a hole in
// the file: the merge fails naming the output, and nothing is left there.
TEST(CramWriter, MergeRefusesAPieceWithoutItsData) {
  testutil::TempDir dir;
  FAHandle ref(testutil::fixture::kRef.c_str());
  BamHeader header{};
  std::string text = "@SQ\tSN:chr1\tLN:150000\n";
  char name[] = "chr1";
  char* names[] = {name};
  uint32_t lengths[] = {150000};
  header.n_targets = 1;
  header.target_name = names;
  header.target_len = lengths;
  header.text = text.data();
  header.l_text = uint32_t(text.size());
  const std::string out = dir / "out.cram";
  {
    ParallelCramWriter w(out, &ref, {});
    w.open(&header);
    try {
      w.merge(new ParallelReadWriter::Result(dir / "piece.tmp", nullptr));
      ADD_FAILURE() << "a piece without data was merged";
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find(out), std::string::npos) << e.what();
    }
    EXPECT_THROW(w.close(), RuntimeError);
  }
  EXPECT_FALSE(testutil::exists(out));
  EXPECT_FALSE(testutil::exists(out + ".crai"));
}

// Containers encoded by pool tasks reach the file in record order: the
// bytes and the index equal those of encoding in the writer's thread, for a
// whole file and for a shard piece merged into one, with more containers
// than encoding slots so that the writer must wait for the oldest.
TEST(CramWriter, PoolEncodingWritesTheSameBytesAsTheWritersThread) {
  testutil::TempDir dir;
  FAHandle ref(testutil::fixture::kRef.c_str());
  BAMImpl in(testutil::fixture::kSample1.c_str());
  in.open("r");
  ASSERT_GE(in.readHeader(), 0) << in.errorText();
  std::vector<BamRecord*> records;
  for (;;) {
    BamRecord* r = nullptr;
    int32_t n = in.read1(&r);
    if (n <= 0) {
      BamRecord::destroy(r);
      ASSERT_EQ(n, 0) << in.errorText();
      break;
    }
    records.push_back(r);
  }
  ASSERT_GT(records.size(), 2000u);
  auto bytes = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  };
  const WriterOptions options{{"reads_per_slice", "97"}};
  for (int workers : {0, 1, 3}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    thread_coop pool;
    for (int i = 0; i < workers; ++i) pool.spawn([](int32_t) {});
    const std::string whole = dir / ("whole" + std::to_string(workers) + ".cram");
    const std::string merged = dir / ("merged" + std::to_string(workers) + ".cram");
    {
      CramWriter w(whole, &ref, options);
      w.open(nullptr, in.header, true, true);
      w.setAsync(&pool);
      for (BamRecord* r : records) ASSERT_EQ(w.write(r), 0) << w.errorText();
      ASSERT_EQ(w.finish(), 0) << w.errorText();
    }
    {
      ParallelCramWriter out(merged, &ref, options);
      out.open(in.header);
      CramWriter w(merged, &ref, options);
      for (size_t half : {size_t(0), records.size() / 2}) {
        const std::string piece = dir / ("piece" + std::to_string(half));
        w.open(piece.c_str(), in.header, false, true);
        w.setAsync(&pool);
        const size_t end = half == 0 ? records.size() / 2 : records.size();
        for (size_t k = half; k < end; ++k) ASSERT_EQ(w.write(records[k]), 0) << w.errorText();
        ASSERT_EQ(w.finish(), 0) << w.errorText();
        out.merge(new ParallelReadWriter::Result(piece, w.takeData()));
      }
      out.close();
    }
    // A contig the FASTA lacks fails its container's encoding, in a task or
    // not: the writer says which contig, and leaves no output.  The writer
    // first wrote a piece under the real names: the contig it still holds
    // must not stand in for one of another name.
    {
      BamHeader renamed = *in.header;
      std::vector<std::string> missing;
      std::vector<char*> names;
      for (int32_t i = 0; i < renamed.n_targets; ++i) missing.push_back("missing" + std::to_string(i));
      for (std::string& m : missing) names.push_back(m.data());
      renamed.target_name = names.data();
      const std::string bad = dir / "bad.cram";
      CramWriter w(bad, &ref, options);
      w.open((dir / "first").c_str(), in.header, false, true);
      w.setAsync(&pool);
      for (size_t k = 0; k < 300; ++k) ASSERT_EQ(w.write(records[k]), 0) << w.errorText();
      ASSERT_EQ(w.finish(), 0) << w.errorText();
      w.open(nullptr, &renamed, true, true);
      w.setAsync(&pool);
      int32_t status = 0;
      for (size_t k = 0; k < records.size() && status == 0; ++k) status = w.write(records[k]);
      if (status == 0) status = w.finish();
      EXPECT_EQ(status, -1);
      EXPECT_NE(std::string(w.errorText()).find("missing0"), std::string::npos) << w.errorText();
      EXPECT_FALSE(testutil::exists(bad));
      EXPECT_FALSE(testutil::exists(bad + ".crai"));
    }
    pool.join();
    if (workers == 0) continue;
    EXPECT_EQ(bytes(whole), bytes(dir / "whole0.cram"));
    EXPECT_EQ(bytes(whole + ".crai"), bytes(dir / "whole0.cram.crai"));
    EXPECT_EQ(bytes(merged), bytes(dir / "merged0.cram"));
    EXPECT_EQ(bytes(merged + ".crai"), bytes(dir / "merged0.cram.crai"));
  }
  for (BamRecord* r : records) BamRecord::destroy(r);
  if (!testutil::haveTool("samtools")) return;
  EXPECT_EQ(testutil::runTool("samtools view --no-PG -T " + quote(testutil::fixture::kRef) + " " +
                              quote(dir / "whole3.cram") + " | wc -l").out,
            std::to_string(records.size()) + "\n");
}

}  // namespace
