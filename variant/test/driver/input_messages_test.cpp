// What a user reads when an input, an option or an output folder is wrong:
// one message that names the file and the cause, the refusal's status, and
// for every shipped algorithm the same text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "readdata/io/BGZFHandle.h"
#include "readdata/io/IOHandle.h"
#include "testutil.h"

namespace {

using testutil::RunResult;
using testutil::TempDir;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kData = VQ_TEST_DATA;
const std::string kRef = kData + "/ref/ref.fa";
const std::string kSample1 = kData + "/reads/sample1.bam";

RunResult runDriver(std::vector<std::string> args) {
  args.insert(args.begin(), kDriver);
  return testutil::run(args, {{"VARQOLIN_TMPDIR", ""}, {"VARQOLIN_JOB_TAG", ""}});
}

// One segment per shipped algorithm that reads a BAM; `out` is its output
// in the given folder.  Dedup runs on a score file made beforehand.
struct AlgoRun {
  const char* name;
  std::vector<std::string> (*segment)(const std::string& dir, const std::string& scores);
};

const AlgoRun kAlgos[] = {
    {"ReadWriter", [](const std::string& d, const std::string&) -> std::vector<std::string> {
       return {"--algo", "ReadWriter", d + "/out.bam"};
     }},
    {"LocusCollector", [](const std::string& d, const std::string&) -> std::vector<std::string> {
       return {"--algo", "LocusCollector", d + "/score.gz"};
     }},
    {"Dedup", [](const std::string& d, const std::string& s) -> std::vector<std::string> {
       return {"--algo", "Dedup", "--score_info", s, "--metrics", d + "/metrics.txt", d + "/dedup.bam"};
     }},
    {"QualCal", [](const std::string& d, const std::string&) -> std::vector<std::string> {
       return {"--algo", "QualCal", d + "/recal.table"};
     }},
};

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The uncompressed bytes of a BGZF file.
std::string inflateAll(const std::string& path) {
  BGZFHandle in(IOHandle::open(path.c_str(), "r"));
  std::string bytes;
  char buf[1 << 16];
  for (int64_t n; (n = in.read(buf, sizeof buf)) > 0;) bytes.append(buf, size_t(n));
  return bytes;
}

// Stored (level 0) BGZF: the block layout depends only on the length of the
// data, so two files of equal length share one index.
void writeStored(const std::string& path, const std::string& bytes) {
  BGZFHandle out(IOHandle::open(path.c_str(), "w"), 0);
  ASSERT_EQ(out.write(bytes.data(), bytes.size()), int64_t(bytes.size()));
  ASSERT_EQ(out.close(), 0);
}

int32_t loadI32(const std::string& b, size_t at) {
  int32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// A copy of sample1.bam whose 200th record names contig 7 of a three-contig
// header, with an index that fits it (made from the undamaged copy, which
// has the same block layout).  Returns the damaged record's name.
std::string writeBadTidBam(const TempDir& dir, const std::string& path) {
  std::string bytes = inflateAll(kSample1);
  size_t at = 4;
  at += 4 + size_t(loadI32(bytes, at));  // header text
  const int32_t nRef = loadI32(bytes, at);
  at += 4;
  for (int32_t i = 0; i < nRef; ++i) at += 4 + size_t(loadI32(bytes, at)) + 4;
  for (int i = 0; i < 199; ++i) at += 4 + size_t(loadI32(bytes, at));
  const std::string name(bytes.data() + at + 36);
  const std::string clean = dir / "clean.bam";
  writeStored(clean, bytes);
  EXPECT_EQ(std::system(("samtools index " + testutil::quote(clean)).c_str()), 0);
  const int32_t tid = 7;
  std::memcpy(bytes.data() + at + 4, &tid, 4);
  writeStored(path, bytes);
  std::filesystem::copy_file(clean + ".bai", path + ".bai");
  std::filesystem::remove(clean);
  std::filesystem::remove(clean + ".bai");
  return name;
}

// A score file of sample1 for the Dedup runs.
std::string makeScores(const TempDir& dir) {
  const std::string scores = dir / "sample1.score.gz";
  RunResult r = runDriver({"-r", kRef, "-i", kSample1, "--algo", "LocusCollector", scores});
  EXPECT_EQ(r.status, 0) << r.err;
  return scores;
}

TEST(InputMessages, RecordNamingAnUnknownContigIsReportedOnceByEveryAlgorithm) {
  if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools is not installed";
  TempDir data;
  const std::string bad = data / "badtid.bam";
  const std::string read = writeBadTidBam(data, bad);
  const std::string scores = makeScores(data);
  for (const AlgoRun& a : kAlgos) {
    SCOPED_TRACE(a.name);
    for (const char* threads : {"1", "4"}) {
      TempDir out;
      std::vector<std::string> args = {"-r", kRef, "-i", bad, "-t", threads, "--traverse_param", "20000/1000"};
      for (const std::string& w : a.segment(out.path(), scores)) args.push_back(w);
      RunResult r = runDriver(args);
      EXPECT_EQ(r.status, 255) << r.err;
      const std::string expected = "Failed to read " + bad + ": read " + read + " has out of bound tid 7\n";
      EXPECT_EQ(countOf(r.err, "out of bound"), 1) << r.err;
      EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
    }
  }
}

TEST(InputMessages, IndexOfAnotherFileIsNamedByEveryAlgorithm) {
  const std::string bam = kData + "/broken/wrong-index.bam";
  TempDir data;
  const std::string scores = makeScores(data);
  for (const AlgoRun& a : kAlgos) {
    SCOPED_TRACE(a.name);
    TempDir out;
    std::vector<std::string> args = {"-r", kRef, "-i", bam};
    for (const std::string& w : a.segment(out.path(), scores)) args.push_back(w);
    RunResult r = runDriver(args);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("Failed to read " + bam + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("where its index " + bam + ".bai points"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the index does not match the file\n"), std::string::npos) << r.err;
  }
}

TEST(InputMessages, OutputFolderThatCannotTakeTheOutputIsRefusedAtSetUp) {
  TempDir data;
  const std::string scores = makeScores(data);
  TempDir dir;
  testutil::writeFile(dir / "plain", "a file, not a folder\n");
  const std::string readOnly = dir / "readonly";
  std::filesystem::create_directory(readOnly);
  chmod(readOnly.c_str(), 0555);
  struct Folder {
    std::string path;
    const char* cause;
  };
  std::vector<Folder> folders = {{dir / "missing", "No such file or directory"}, {dir / "plain", "not a directory"}};
  // Root writes anywhere: the permission case means something only to
  // other users.
  if (geteuid() != 0) folders.push_back({readOnly, "Permission denied"});
  const std::vector<std::string> before = listing(dir.path());
  for (const AlgoRun& a : kAlgos) {
    for (const Folder& f : folders) {
      SCOPED_TRACE(std::string(a.name) + " into " + f.path);
      std::vector<std::string> args = {"-r", kRef, "-i", kSample1};
      std::vector<std::string> segment = a.segment(f.path, scores);
      for (const std::string& w : segment) args.push_back(w);
      RunResult r = runDriver(args);
      EXPECT_EQ(r.status, 1) << r.err;
      const std::string expected = std::string(a.name) + ": cannot write output " + f.path + "/";
      EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("folder " + f.path + ": " + f.cause + "\n"), std::string::npos) << r.err;
      // Refused before the run: no banner of a started run, nothing written.
      EXPECT_EQ(r.err.find("threads: "), std::string::npos) << r.err;
      EXPECT_EQ(listing(dir.path()), before);
    }
  }
}

TEST(InputMessages, IntervalArgumentsSayWhatIsWrong) {
  TempDir dir;
  struct Case {
    std::string interval;
    std::string message;
  } cases[] = {
      {"nosuch.bed", "Failed to open file nosuch.bed: No such file or directory\n"},
      {dir / "targets.interval_list",
       "Failed to open file " + dir.path() + "/targets.interval_list: No such file or directory\n"},
      {"lists/chr1.list", "Failed to open file lists/chr1.list: No such file or directory\n"},
      {"chrX:1-100", "Contig chrX of the interval list is not in the reference\n"
                     "The contigs in the interval list don't match the reference\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    RunResult r = runDriver({"-r", kRef, "-i", kSample1, "--interval", c.interval, "--algo", "ReadWriter",
                             dir / "out.bam"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(testutil::exists(dir / "out.bam"));
  }
}

}  // namespace
