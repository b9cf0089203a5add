// ReadWriter over every corner-case and damaged alignment file we can find:
// the SAM/BAM specification's passed and failed SAMs, the test files of
// htslib and samtools, and damaged copies of a good BAM made here.  samtools
// is the oracle: a run either ends with status 0 and exactly the records
// `samtools view` shows, or refuses with status 1 or 255 and a message
// naming the input; it never dies from a signal, and a refused run leaves
// nothing under the output's name that samtools would take for a BAM.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::exists;
using testutil::haveTool;
using testutil::lines;
using testutil::quote;
using testutil::shell;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kData = VQ_TEST_DATA;
const std::string kRef = kData + "/ref/ref.fa";
const std::string kSample1 = kData + "/reads/sample1.bam";
const std::string kSample2 = kData + "/reads/sample2.bam";
const std::string kSpecSam = testutil::realData("hts-specs/sam");
const std::string kHtslibTest = VQ_HTSLIB_TEST;
const std::string kSamtoolsTest = VQ_SAMTOOLS_TEST;

// Inputs without read groups get one, so that files about other corners of
// the format are not refused for lacking it; the added tag is taken off the
// output records before they are compared.
const std::string kAddReadGroup = "=ID:corpus\\tSM:corpus";
const std::string kAddedTag = "\tRG:Z:corpus";

std::vector<std::string> filesIn(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string baseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// The output's records as the input had them: without the read-group tag
// the run added.
std::vector<std::string> outputRecords(const std::string& bam) {
  std::vector<std::string> v = lines(shell("samtools view " + quote(bam)));
  for (std::string& l : v)
    if (l.size() > kAddedTag.size() && l.compare(l.size() - kAddedTag.size(), kAddedTag.size(), kAddedTag) == 0)
      l.resize(l.size() - kAddedTag.size());
  return v;
}

// A record's PG tag names a program of the input's header; the writer drops
// it, as its output's own @PG record describes the run.
std::string withoutProgramTag(std::string line) {
  for (size_t at; (at = line.find("\tPG:Z:")) != std::string::npos;) {
    size_t end = line.find('\t', at + 1);
    line.erase(at, end == std::string::npos ? std::string::npos : end - at);
  }
  return line;
}

// The input's records as samtools shows them, those placed past their
// contig's end included.
std::vector<std::string> inputRecords(const std::string& bam) {
  std::vector<std::string> out;
  for (const std::string& l : lines(shell("samtools view " + quote(bam)))) out.push_back(withoutProgramTag(l));
  return out;
}

// Converts a SAM (or BAM) into a coordinate-sorted BAM with a .bai, as a
// user would before a run.  False when samtools cannot sort it; an index
// samtools cannot build is simply missing.
bool toSortedBam(const std::string& from, const std::string& bam, const std::string& extra = "") {
  int status = 0;
  std::string command = extra.empty() ? "samtools sort -o " + quote(bam) + " " + quote(from)
                                      : extra + " " + quote(from) + " | samtools sort -o " + quote(bam) + " -";
  shell(command + " 2>/dev/null", &status);
  if (status != 0) return false;
  shell("samtools index " + quote(bam) + " 2>/dev/null");
  return true;
}

struct Outcome {
  testutil::RunResult run;
  std::string out;
};

Outcome runWriter(const testutil::TempDir& dir, const std::vector<std::string>& inputs,
                  const std::vector<std::string>& driverArgs = {}, const std::string& name = "out.bam") {
  std::vector<std::string> args = {kDriver, "-t", "2", "--replace_rg", kAddReadGroup};
  for (const std::string& in : inputs) {
    args.push_back("-i");
    args.push_back(in);
  }
  args.insert(args.end(), driverArgs.begin(), driverArgs.end());
  Outcome o;
  o.out = dir / name;
  args.insert(args.end(), {"--algo", "ReadWriter", o.out});
  std::remove(o.out.c_str());
  std::remove((o.out + ".bai").c_str());
  o.run = testutil::run(args, {{"VARQOLIN_TMPDIR", ""}});
  return o;
}

// Nothing under the output's name that samtools would accept as a BAM.
bool noUsableOutput(const std::string& out) {
  if (!exists(out)) return true;
  int status = 0;
  shell("samtools quickcheck -u " + quote(out) + " 2>/dev/null", &status);
  return status != 0;
}

// The common verdict: exact records, or a refusal naming the input.
// `refusal` (may be empty) is a text the refusal must hold; `mustPass`
// forbids refusing.
void expectExactOrRefused(const Outcome& o, const std::string& input, bool mustPass, const std::string& refusal = "") {
  const int status = o.run.status;
  ASSERT_TRUE(status == 0 || status == 1 || status == 255) << "status " << status << "\n" << o.run.err;
  if (status == 0) {
    std::vector<std::string> want = inputRecords(input);
    EXPECT_TRUE(outputRecords(o.out) == want) << "records differ from samtools view of " << input;
    int qc = 0;
    shell("samtools quickcheck -u " + quote(o.out), &qc);
    EXPECT_EQ(qc, 0);
    return;
  }
  EXPECT_FALSE(mustPass) << o.run.err;
  EXPECT_NE(o.run.err.find(baseName(input)), std::string::npos) << "the refusal does not name the input:\n"
                                                                 << o.run.err;
  if (!refusal.empty()) {
    EXPECT_NE(o.run.err.find(refusal), std::string::npos) << o.run.err;
  }
  EXPECT_TRUE(noUsableOutput(o.out));
  EXPECT_FALSE(exists(o.out + ".bai"));
}

class ReadWriterCorpus : public testing::Test {
 protected:
  void SetUp() override {
    if (!haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
  }
  testutil::TempDir dir;
};

// Legal SAM files: every one whose sorted BAM this system accepts comes out
// exactly; the refusals are the system's own rules, each with its reason.
TEST_F(ReadWriterCorpus, SpecificationPassedFilesComeOutExactly) {
  VQ_SKIP_WITHOUT(kSpecSam + "/passed");
  const std::vector<std::string> sams = filesIn(kSpecSam + "/passed", ".sam");
  // Refusals by rule: a read group needs a sample; @PG chains must not loop;
  // a .bai cannot describe contigs of 2^29 bases or more (samtools itself
  // needs a CSI index for some of them).
  const std::map<std::string, std::string> refused = {
      {"hdr.PG4", "create a cycle"},
      {"hdr.SQ9", "contig length out of range"},
      {"pos.warn1", "contig length out of range"},
      {"pos.pass", "index file"},
  };
  size_t passed = 0;
  for (const std::string& sam : sams) {
    std::string name = baseName(sam);
    name.resize(name.size() - 4);
    SCOPED_TRACE(name);
    const std::string bam = dir / (name + ".bam");
    ASSERT_TRUE(toSortedBam(sam, bam));
    Outcome o = runWriter(dir, {bam});
    const bool noSample = name.compare(0, 6, "hdr.RG") == 0 &&
                          shell("samtools view -H " + quote(bam) + " | grep '^@RG' | grep -v 'SM:'").size() > 0;
    auto why = refused.find(name);
    std::string reason = noSample ? "has no SM tag" : why == refused.end() ? "" : why->second;
    expectExactOrRefused(o, bam, reason.empty(), reason);
    passed += o.run.status == 0;
  }
  EXPECT_GT(passed, sams.size() / 2);
}

// Illegal SAM files that samtools still turns into a BAM: passed through
// exactly or refused naming the file, never a crash.
TEST_F(ReadWriterCorpus, SpecificationFailedFilesPassExactlyOrAreRefused) {
  VQ_SKIP_WITHOUT(kSpecSam + "/failed");
  const std::vector<std::string> sams = filesIn(kSpecSam + "/failed", ".sam");
  size_t converted = 0;
  for (const std::string& sam : sams) {
    std::string name = baseName(sam);
    name.resize(name.size() - 4);
    SCOPED_TRACE(name);
    const std::string bam = dir / (name + ".bam");
    if (!toSortedBam(sam, bam)) continue;
    ++converted;
    expectExactOrRefused(runWriter(dir, {bam}), bam, false);
  }
  EXPECT_GT(converted, 10u);
}

// The BAM files of htslib's and samtools's test suites as they are (many
// lack @HD or are unsorted, some carry a stale index), then normalised with
// samtools (sorted, one read group) so that the records themselves -- every
// aux type, long sequences, pads, unmapped mates -- reach the writer.
TEST_F(ReadWriterCorpus, ToolSuiteFilesAsTheyAreAndNormalised) {
  testutil::AbsentData absent;
  absent.have({kHtslibTest, kSamtoolsTest});
  std::vector<std::string> inputs;
  for (const std::string& d : {kHtslibTest, kHtslibTest + "/mpileup", kSamtoolsTest + "/mpileup",
                               kSamtoolsTest + "/quickcheck", kSamtoolsTest + "/dat", kSamtoolsTest + "/bedcov",
                               kSamtoolsTest + "/stat"}) {
    for (const std::string& f : filesIn(d, ".bam")) inputs.push_back(f);
    if (d == kHtslibTest)
      for (const std::string& f : filesIn(d, ".sam")) inputs.push_back(f);
  }
  if (inputs.empty()) VQ_SKIP_IF_ABSENT(absent);
  size_t exact = 0, k = 0;
  for (const std::string& f : inputs) {
    SCOPED_TRACE(f);
    const std::string tag = std::string("t") + std::to_string(k++);
    const bool isBam = f.size() > 4 && f.compare(f.size() - 4, 4, ".bam") == 0;
    if (isBam) {
      // As it is, with its own index when it has one.
      const std::string raw = dir / (tag + ".bam");
      ASSERT_EQ(std::system(("ln -s " + quote(f) + " " + quote(raw)).c_str()), 0);
      if (exists(f + ".bai")) std::system(("ln -s " + quote(f + ".bai") + " " + quote(raw + ".bai")).c_str());
      else shell("samtools index " + quote(raw) + " 2>/dev/null");
      expectExactOrRefused(runWriter(dir, {raw}), raw, false);
    }
    const std::string norm = dir / (tag + "n.bam");
    if (!toSortedBam(f, norm, "samtools addreplacerg -m overwrite_all -r ID:g -r SM:s -O sam 2>/dev/null")) continue;
    Outcome o = runWriter(dir, {norm});
    // Only a contig too long for a .bai (or a file samtools cannot index)
    // may stop a normalised file.
    const bool indexable = exists(norm + ".bai");
    expectExactOrRefused(o, norm, indexable, indexable ? "" : "index");
    exact += o.run.status == 0;
  }
  VQ_SKIP_IF_ABSENT(absent);  // the count below is that of both suites
  EXPECT_GT(exact, 15u);
}

// Damaged copies of a good BAM, read through the good file's index: every
// cut, a lost end-of-file block, a damaged block, garbage, an empty file.
// Only the lost end-of-file block may read cleanly; everything else fails
// naming the file and leaves no output that looks whole.
TEST_F(ReadWriterCorpus, DamagedCopiesOfAGoodFile) {
  const std::string good = testutil::readFile(kSample1);
  ASSERT_GT(good.size(), 100000u);
  // Block addresses of the good file, to cut on and inside blocks.
  std::vector<size_t> blocks;
  for (size_t p = 0; p + 18 <= good.size();) {
    blocks.push_back(p);
    p += size_t(uint8_t(good[p + 16]) | uint8_t(good[p + 17]) << 8) + 1;
  }
  ASSERT_GT(blocks.size(), 6u);
  const size_t mid = blocks[blocks.size() / 2];
  struct Case {
    const char* name;
    std::string bytes;
    bool reads;  // status 0 with every record
  };
  std::string flipped = good;
  for (size_t i = mid + 30; i < mid + 60; ++i) flipped[i] = char(~flipped[i]);
  std::string badSize = good;
  badSize[mid + 16] = 5;  // a block size below its header and footer
  badSize[mid + 17] = 0;
  const std::vector<Case> cases = {
      {"no end-of-file block", good.substr(0, good.size() - 28), true},
      {"cut inside the header block", good.substr(0, 40), false},
      {"cut at a block boundary", good.substr(0, mid), false},
      {"cut inside a block", good.substr(0, mid + 100), false},
      {"cut inside the last data block", good.substr(0, good.size() - 28 - 7), false},
      {"damaged deflate data", flipped, false},
      {"block size below the header", badSize, false},
      {"not BGZF at all", std::string(4096, 'x'), false},
      {"empty file", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bam = dir / "damaged.bam";
    {
      FILE* f = std::fopen(bam.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
      std::fclose(f);
    }
    ASSERT_EQ(std::system(("cp " + quote(kSample1 + ".bai") + " " + quote(bam + ".bai")).c_str()), 0);
    Outcome o = runWriter(dir, {bam});
    ASSERT_TRUE(o.run.status == 0 || o.run.status == 1 || o.run.status == 255) << o.run.status << o.run.err;
    if (c.reads) {
      EXPECT_EQ(o.run.status, 0) << o.run.err;
      EXPECT_TRUE(outputRecords(o.out) == inputRecords(kSample1));
      continue;
    }
    EXPECT_NE(o.run.status, 0);
    EXPECT_NE(o.run.err.find(bam), std::string::npos) << o.run.err;
    EXPECT_TRUE(noUsableOutput(o.out));
    EXPECT_FALSE(exists(o.out + ".bai"));
  }
}

// Indexes that do not belong to their file, or are missing.
TEST_F(ReadWriterCorpus, ForeignAndMissingIndexes) {
  const std::string bam = dir / "in.bam";
  ASSERT_EQ(std::system(("cp " + quote(kSample1) + " " + quote(bam)).c_str()), 0);
  struct Case {
    const char* name;
    std::string index;  // copied beside the input; empty: none
    std::string message;
  };
  std::vector<Case> cases = {{"missing index", "", "in.bai"}};
  // An index of a file with another contig count.
  testutil::AbsentData absent;
  const std::string otherSam = kHtslibTest + "/ce#5b.sam", other = dir / "other.bam";
  if (absent.have({otherSam})) {
    ASSERT_TRUE(toSortedBam(otherSam, other));
    cases.push_back({"index of another file", other + ".bai", "in.bam"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove((bam + ".bai").c_str());
    if (!c.index.empty()) {
      ASSERT_EQ(std::system(("cp " + quote(c.index) + " " + quote(bam + ".bai")).c_str()), 0);
    }
    Outcome o = runWriter(dir, {bam});
    EXPECT_EQ(o.run.status, 1) << o.run.err;
    EXPECT_NE(o.run.err.find(c.message), std::string::npos) << o.run.err;
    EXPECT_FALSE(exists(o.out));
  }
  VQ_SKIP_IF_ABSENT(absent);
}

// A run that dies while writing -- killed by the file-size limit's signal
// (as a full disk would stop it, but without the chance to clean up), or by
// SIGKILL at some moment after its output was opened -- leaves nothing
// under the output's name that samtools accepts, and no earlier output of
// that name either.
TEST_F(ReadWriterCorpus, KilledRunsLeaveNoOutputThatLooksWhole) {
  const std::string out = dir / "killed.bam";
  const std::string run = kDriver + " -t 2 --traverse_param 20000 -i " + quote(kSample1) + " -i " + quote(kSample2) +
                          " --algo ReadWriter " + quote(out);
  struct Case {
    const char* name;
    std::string command;
  };
  const std::vector<Case> cases = {
      // Pieces and output alike are cut by the limit, the process killed by SIGXFSZ.
      {"file-size limit 100 KiB", "ulimit -f 100; exec " + run},
      {"file-size limit 400 KiB", "ulimit -f 400; exec " + run},
      // Killed as soon as the output is open: its staging file exists and
      // the earlier file of its name, which the writer removes just after
      // making the staging file, is gone.
      {"SIGKILL after open",
       run + " & pid=$!; while { ! ls " + quote(out) + "_* >/dev/null 2>&1 || [ -e " + quote(out) +
           " ]; } && kill -0 $pid 2>/dev/null; do :; done; kill -9 $pid; wait $pid; exit $?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& old : {out, out + ".bai"})
      ASSERT_EQ(std::system(("cp " + quote(kSample1 + (old == out ? "" : ".bai")) + " " + quote(old)).c_str()), 0);
    testutil::RunResult r = testutil::run({"/bin/bash", "-c", c.command}, {{"VARQOLIN_TMPDIR", ""}});
    if (r.status == 0) {
      // The run won the race: its output must then be whole.
      EXPECT_TRUE(outputRecords(out).size() == inputRecords(kSample1).size() + inputRecords(kSample2).size());
    } else {
      EXPECT_GT(r.status, 128) << r.err;  // killed, not a clean failure
      EXPECT_FALSE(exists(out));  // not even a partial file
      EXPECT_FALSE(exists(out + ".bai"));
    }
    std::system(("rm -f " + quote(out) + "*").c_str());
  }
}

// Inputs whose contig lists differ: a subset, an order that differs from
// the reference but follows it within each input, a contig only one input
// has, and inputs numbering the same contigs differently.  Counts per
// contig equal samtools idxstats of the inputs summed, and with the
// well-formed filter no read is lost: each read's end is checked against
// its own contig in the merged numbering.
TEST_F(ReadWriterCorpus, DifferingContigListsMergeWithEveryRead) {
  // SAM text transforms of the two samples, sorted and indexed by samtools.
  auto make = [&](const std::string& from, const std::string& name, const std::string& awk) {
    const std::string bam = dir / name;
    int status = 0;
    shell("samtools view -h " + quote(from) + " | awk -F'\t' -v OFS='\t' '" + awk + "' | samtools sort -o " + quote(bam) +
              " - 2>/dev/null && samtools index " + quote(bam),
          &status);
    EXPECT_EQ(status, 0) << name;
    return bam;
  };
  // Drops a contig from the header and every record on it or mated to it.
  auto without = [](const std::string& contig) {
    return "$1==\"@SQ\" && $2==\"SN:" + contig + "\" {next} $3==\"" + contig + "\" || $7==\"" + contig +
           "\" {next} {print}";
  };
  const std::string noChr2 = make(kSample1, "no-chr2.bam", without("chr2"));
  const std::string chr2Only = make(kSample2, "chr2-only.bam", without("chr1").substr(0, 0) +
      "$1==\"@SQ\" && $2!=\"SN:chr2\" {next} /^@/ {print; next} $3==\"chr2\" && ($7==\"=\" || $7==\"*\") {print}");
  // chrM of sample2 renamed chrX and listed first: a contig the other input
  // lacks, and ids that differ from the merged ones for every contig.
  const std::string extraFirst = make(kSample2, "extra-first.bam",
      "$1==\"@SQ\" {sq[++n]=$0; if ($2==\"SN:chrM\") x=n; next} "
      "n && !done {sub(\"SN:chrM\", \"SN:chrX\", sq[x]); print sq[x]; for (i=1;i<=n;i++) if (i!=x) print sq[i]; done=1} "
      "/^@/ {print; next} {if ($3==\"chrM\") $3=\"chrX\"; if ($7==\"chrM\") $7=\"chrX\"; print}");
  struct Case {
    const char* name;
    std::vector<std::string> inputs;
    bool withReference;
  };
  const std::vector<Case> cases = {
      {"a subset beside the whole", {noChr2, kSample2}, true},
      {"second reference contig first", {chr2Only, noChr2}, true},
      {"an extra contig, listed first", {kSample1, extraFirst}, false},
      {"only the subset", {noChr2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--read_filter", "WellformedReadFilter"};
    if (c.withReference) args.insert(args.end(), {"-r", kRef});
    Outcome o = runWriter(dir, c.inputs, args);
    ASSERT_EQ(o.run.status, 0) << o.run.err;
    std::map<std::string, long> want, got;
    for (const std::string& in : c.inputs)
      for (const std::string& l : lines(shell("samtools idxstats " + quote(in)))) {
        std::istringstream f(l);
        std::string contig;
        long length, mapped, unmapped;
        f >> contig >> length >> mapped >> unmapped;
        want[contig] += mapped + unmapped;
      }
    for (const std::string& l : lines(shell("samtools idxstats " + quote(o.out)))) {
      std::istringstream f(l);
      std::string contig;
      long length, mapped, unmapped;
      f >> contig >> length >> mapped >> unmapped;
      got[contig] = mapped + unmapped;
    }
    for (auto it = want.begin(); it != want.end();) it = it->second == 0 && !got.count(it->first) ? want.erase(it) : ++it;
    EXPECT_EQ(got, want);
    std::vector<std::string> all;
    for (const std::string& in : c.inputs) {
      std::vector<std::string> v = inputRecords(in);
      all.insert(all.end(), v.begin(), v.end());
    }
    std::vector<std::string> written = outputRecords(o.out);
    std::sort(all.begin(), all.end());
    std::sort(written.begin(), written.end());
    EXPECT_TRUE(written == all);
  }
}

// A header whose text has no @SQ lines: the contigs come from the binary
// contig table alone, as samtools takes them.
TEST_F(ReadWriterCorpus, HeaderTextWithoutSequenceLines) {
  const std::string raw = shell("bgzip -dc " + quote(kSample1));
  ASSERT_EQ(raw.compare(0, 4, std::string("BAM\1", 4)), 0);
  auto load32 = [&](size_t at) {
    return uint32_t(uint8_t(raw[at])) | uint32_t(uint8_t(raw[at + 1])) << 8 | uint32_t(uint8_t(raw[at + 2])) << 16 |
           uint32_t(uint8_t(raw[at + 3])) << 24;
  };
  const uint32_t textLength = load32(4);
  std::string text;
  for (const std::string& l : lines(raw.substr(8, textLength)))
    if (!l.empty() && l[0] != '\0' && l.compare(0, 3, "@SQ") != 0) text += l + "\n";
  ASSERT_EQ(text.find("@SQ"), std::string::npos);
  std::string edited = raw.substr(0, 4);
  for (int i = 0; i < 4; ++i) edited.push_back(char(text.size() >> (8 * i)));
  edited += text + raw.substr(8 + textLength);
  const std::string plain = dir / "nosq.raw", bam = dir / "nosq.bam";
  {
    FILE* f = std::fopen(plain.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(edited.data(), 1, edited.size(), f);
    std::fclose(f);
  }
  int status = 0;
  shell("bgzip -c " + quote(plain) + " > " + quote(bam) + " && samtools index " + quote(bam), &status);
  ASSERT_EQ(status, 0);
  Outcome o = runWriter(dir, {bam});
  ASSERT_EQ(o.run.status, 0) << o.run.err;
  EXPECT_TRUE(outputRecords(o.out) == inputRecords(kSample1));
  EXPECT_EQ(shell("samtools idxstats " + quote(o.out)), shell("samtools idxstats " + quote(kSample1)));
}

}  // namespace
