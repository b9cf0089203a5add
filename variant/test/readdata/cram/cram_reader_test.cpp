// The CRAM reader against samtools: every CRAM of the public corpora that
// samtools reads decodes to the same SAM text, the MD and NM it adds by
// default equal samtools calmd's, and damaged, cut, mismatched or
// unsupported files are refused naming the file and the cause.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::quote;

const std::string kCramtool = std::string(VQ_BUILD_DIR) + "/cramtool";

struct Case {
  std::string cram;
  std::string ref;  // "-" for a file that needs none
};

std::string specs(const std::string& rel) { return testutil::realData("hts-specs/cram/" + rel); }

// Every CRAM of the corpora with the reference it was written against.
std::vector<Case> corpus(testutil::AbsentData& absent) {
  std::vector<Case> cases;
  const std::string passed = specs("3.0/passed");
  if (absent.have({passed, specs("ce.fa")})) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(passed))
      if (e.path().extension() == ".cram") names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    // The level-N files carry their own reference, of another genome.
    for (const auto& n : names)
      cases.push_back({n, n.find("/level-") != std::string::npos ? "-" : specs("ce.fa")});
  }
  const std::vector<Case> more = {
      {testutil::htslibTestData("auxf#values_java.cram"), testutil::htslibTestData("auxf.fa")},
      {testutil::htslibTestData("ce#5b_java.cram"), testutil::htslibTestData("ce.fa")},
      {testutil::htslibTestData("range.cram"), testutil::htslibTestData("ce.fa")},
      {testutil::htslibTestData("xx#large_aux_java.cram"), testutil::htslibTestData("xx.fa")},
      {testutil::samtoolsTestData("mpileup/ce#5b.cram"), testutil::samtoolsTestData("mpileup/ce.fa")},
      {testutil::samtoolsTestData("quickcheck/6.quickcheck.cram21.ok.cram"),
       testutil::samtoolsTestData("dat/mpileup.ref.fa")},
      {testutil::samtoolsTestData("quickcheck/7.quickcheck.cram30.ok.cram"),
       testutil::samtoolsTestData("dat/mpileup.ref.fa")},
      {testutil::samtoolsTestData("dat/test_input_1_a.cram"), "-"},
      {testutil::realData("nucleus/test_cram.embed_ref_0_version_3.0.cram"), testutil::realData("nucleus/test.fasta")},
      {testutil::realData("nucleus/test_cram.embed_ref_1_version_3.0.cram"), testutil::realData("nucleus/test.fasta")},
      {testutil::realData("freebayes-tiny/NA12878.chr22.tiny.cram"), testutil::realData("freebayes-tiny/q.fa")},
  };
  for (const Case& c : more)
    if (absent.have({c.cram}) && (c.ref == "-" || absent.have({c.ref}))) cases.push_back(c);
  return cases;
}

testutil::ToolRun decode(const Case& c, const std::string& out, const std::string& options = "") {
  return testutil::runTool(kCramtool + " bam " + quote(c.ref) + " " + quote(c.cram) + " " + quote(out) + " " + options);
}

std::string samtoolsView(const Case& c, bool withHeader) {
  std::string ref = c.ref == "-" ? "" : " -T " + quote(c.ref);
  return testutil::runTool("samtools view --no-PG --input-fmt-option decode_md=0" + std::string(withHeader ? " -h" : "") +
                           ref + " " + quote(c.cram))
      .out;
}

// MD and NM of every mapped record, in order, from SAM text.
std::vector<std::string> mdNm(const std::string& sam) {
  std::vector<std::string> out;
  for (const std::string& line : testutil::lines(sam)) {
    if (line.empty() || line[0] == '@') continue;
    auto f = testutil::fields(line);
    if (std::stoi(f[1]) & 4) continue;
    std::string md = "-", nm = "-";
    for (size_t i = 11; i < f.size(); ++i) {
      if (f[i].rfind("MD:Z:", 0) == 0) md = f[i];
      if (f[i].rfind("NM:i:", 0) == 0) nm = f[i];
    }
    out.push_back(f[0] + " " + f[1] + " " + md + " " + nm);
  }
  return out;
}

TEST(CramReader, DecodesEveryCorpusFileAsSamtoolsDoes) {
  if (!testutil::haveTool("samtools")) GTEST_SKIP() << "no samtools";
  testutil::AbsentData absent;
  std::vector<Case> cases = corpus(absent);
  ASSERT_FALSE(cases.empty());
  testutil::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cram);
    const std::string out = dir / "out.bam";
    auto r = decode(c, out, "decode_md=0");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::runTool("samtools view --no-PG -h " + quote(out)).out, samtoolsView(c, true));

    // Our default adds MD and NM, as calmd computes them from the
    // reference, to the mapped records that do not store them.
    if (c.ref == "-") continue;
    const std::vector<std::string> stored = mdNm(testutil::runTool("samtools view " + quote(out)).out);
    bool anyToAdd = false;
    for (const std::string& s : stored) anyToAdd = anyToAdd || s.find(" -") != std::string::npos;
    if (!anyToAdd) continue;
    r = decode(c, dir / "md.bam");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> ours = mdNm(testutil::runTool("samtools view " + quote(dir / "md.bam")).out);
    const std::vector<std::string> calmd =
        mdNm(testutil::runTool("samtools calmd " + quote(out) + " " + quote(c.ref)).out);
    ASSERT_EQ(ours.size(), stored.size());
    ASSERT_EQ(calmd.size(), stored.size());
    // Each of MD and NM a record does not store is added as calmd has it.
    for (size_t i = 0; i < stored.size(); ++i) {
      auto s = testutil::fields(stored[i], ' '), c = testutil::fields(calmd[i], ' ');
      for (size_t k = 2; k < 4; ++k)
        if (s[k] == "-") s[k] = c[k];
      EXPECT_EQ(ours[i], s[0] + " " + s[1] + " " + s[2] + " " + s[3]);
    }
  }
  VQ_SKIP_IF_ABSENT(absent);
}

// A copy of `from` with the bytes [at, at + n) replaced or, with an empty
// replacement, the file cut at `at`.
std::string damaged(const testutil::TempDir& dir, const std::string& from, const std::string& name, size_t at,
                    const std::string& replacement) {
  std::string bytes = testutil::readFile(from);
  if (replacement.empty())
    bytes.resize(std::min(at, bytes.size()));
  else
    bytes.replace(at, replacement.size(), replacement);
  testutil::writeFile(dir / name, bytes);
  return dir / name;
}

TEST(CramReader, RefusesBrokenFilesNamingFileAndCause) {
  const std::string ce = specs("ce.fa");
  const std::string multi = specs("3.0/passed/1404_index_multislice.cram");
  VQ_SKIP_WITHOUT(ce, multi, specs("3.0/failed/0000_empty_noeof.cram"));
  testutil::TempDir dir;
  const std::string bytes = testutil::readFile(multi);
  const size_t eofAt = bytes.size() - 38;

  std::string other = dir / "other.fa";  // right names and lengths, wrong bases
  {
    std::ofstream fa(other);
    for (const std::string& line : testutil::lines(testutil::readFile(ce + ".fai"))) {
      auto f = testutil::fields(line);
      fa << ">" << f[0] << "\n" << std::string(std::stoul(f[1]), 'A') << "\n";
    }
  }
  testutil::writeFile(dir / "bogus.fa", ">elsewhere\nACGT\n");
  ASSERT_EQ(testutil::runTool("samtools faidx " + quote(other) + " && samtools faidx " + quote(dir / "bogus.fa")).status, 0);
  // A contig of no bases, which samtools faidx would leave out of the index.
  testutil::writeFile(dir / "empty.fa", ">CHROMOSOME_I\n>CHROMOSOME_II\nACGT\n");
  testutil::writeFile(dir / "empty.fa.fai", "CHROMOSOME_I\t0\t15\t0\t1\nCHROMOSOME_II\t4\t29\t4\t5\n");

  struct Refusal {
    std::string cram, ref, options, cause;
  };
  std::vector<Refusal> cases = {
      {specs("3.0/failed/0000_empty_noeof.cram"), ce, "", "no end-of-file container"},
      {damaged(dir, multi, "noeof.cram", eofAt, ""), ce, "", "no end-of-file container"},
      {damaged(dir, multi, "midway.cram", eofAt - 100, ""), ce, "", "container cut short"},
      {damaged(dir, multi, "inheader.cram", eofAt + 3, ""), ce, "", "file ends inside a container header"},
      {damaged(dir, multi, "flipped.cram", eofAt - 200, std::string(1, char(bytes[eofAt - 200] ^ 0x20))), ce, "",
       "Block CRC32 failure"},
      {multi, other, "", "MD5 of the reference does not match"},
      {multi, dir / "bogus.fa", "", "has no contig CHROMOSOME_I"},
      {multi, dir / "empty.fa", "", "contig CHROMOSOME_I of reference " + dir / "empty.fa" + " is empty"},
      {multi, "-", "", "reference sequence of contig CHROMOSOME_I is not available"},
      {multi, ce, "bogus=1", "Unknown option keys: bogus"},
      {multi, ce, "decode_md=2", "invalid value 2"},
  };
  for (const char* n : {"8.quickcheck.cram21.truncated.cram", "9.quickcheck.cram30.truncated.cram"})
    cases.push_back({testutil::samtoolsTestData(std::string("quickcheck/") + n),
                     testutil::samtoolsTestData("dat/mpileup.ref.fa"), "", "no end-of-file container"});
  for (const char* n : {"level-1.cram", "level-4.cram"})
    cases.push_back({specs(std::string("3.1/passed/") + n), ce, "", "unsupported block compression method rans4x16"});
  testutil::AbsentData absent;
  for (const Refusal& c : cases) {
    if (!absent.have({c.cram})) continue;
    SCOPED_TRACE(c.cram + " " + c.cause);
    const std::string out = dir / "out.bam";
    auto r = decode({c.cram, c.ref}, out, c.options);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    if (c.options.empty()) {
      EXPECT_NE(r.err.find(c.cram), std::string::npos) << r.err;
    }
    EXPECT_FALSE(testutil::exists(out));
  }
  VQ_SKIP_IF_ABSENT(absent);
}

}  // namespace
