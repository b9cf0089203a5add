// The driver as a user meets it: messages, exit statuses, the log header and
// the run summary of non-traversal runs.  `driver` is the shipped program;
// `driver_test` adds the hidden test algorithms _Echo, _Fail and
// _TraverseOnly.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <strings.h>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kDriverTest = std::string(VQ_BUILD_DIR) + "/driver_test";

// The program path is put first, as the argument vector expects. VARQOLIN_TMPDIR and
// VARQOLIN_JOB_TAG are passed as empty strings unless the caller sets them, so the test's own
// environment cannot change the job directory or the job tag line.
testutil::RunResult runDriver(std::vector<std::string> args, const std::map<std::string, std::string>& env = {},
                              const std::string& program = kDriverTest) {
  args.insert(args.begin(), program);
  std::map<std::string, std::string> e = {{"VARQOLIN_TMPDIR", ""}, {"VARQOLIN_JOB_TAG", ""}};
  for (const auto& [k, v] : env) e[k] = v;
  return testutil::run(args, e);
}

// Backslash-escapes each regex metacharacter ($& reinserts the matched character), so a literal
// path or command line can be embedded in a pattern.
std::string quote(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// A trailing newline does not produce an empty last line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// errStart is checked as a prefix with rfind at position 0, and errHas with find anywhere; an
// empty string passes either check.
struct StatusCase {
  const char* what;
  std::vector<std::string> args;
  int status;
  const char* errStart;  // standard error begins with this text ("" for any)
  const char* errHas;    // ... and contains this one ("" for any)
};

// The usage block every refusal that shows it ends with.
const char* kUsageHead = "Usage: ";

// Help requests exit 0, and command-line refusals exit 1. Failures once an algorithm is built
// (init, finish, an unsupported mode, replace_rg option parsing) exit 255. A non-Exception
// reaching the terminate handler ends in abort, so the status is 128 + 6. The replace_rg warning
// exits 0 even though its message begins with "Error: ".
TEST(DriverCommandLine, StatusesAndMessages) {
  testutil::TempDir dir;
  const std::string out = dir / "out.txt";
  const std::vector<StatusCase> cases = {
      {"no arguments: usage", {}, 0, kUsageHead, "For algo or other help information, type\n"},
      {"help alone: usage", {"--help"}, 0, kUsageHead, "  driver --help read_flag_bits\n"},
      {"help topic algo", {"--help", "algo"}, 0, "\nAvailable algos:\n", "  driver --help algo algo_name\n"},
      {"help topic read_filter", {"--help", "read_filter"}, 0, "\nAvailable read filters:\n", ""},
      {"help topic read_flag_bits", {"--help", "read_flag_bits"}, 0, "          abbr\tflag\tdescr\n",
       "   PROPER_PAIR\t0x2\teach segment properly aligned according to the aligner\n"},
      {"unknown help topic", {"--help", "nosuch"}, 1, "Unknown --help nosuch\n", "  driver --help algo\n"},
      {"help on an unknown algorithm", {"--help", "algo", "Nope"}, 1, "Unknown algo Nope\n", ""},
      {"help on an unknown read filter", {"--help", "read_filter", "Nope"}, 1, "Unknown ReadFilter Nope\n", ""},
      {"help on a known and an unknown read filter", {"--help", "read_filter", "MapQualFilter", "Nope"}, 1, "",
       "\nUnknown ReadFilter Nope\n"},
      {"help on a known read filter", {"--help", "read_filter", "MapQualFilter"}, 0, "", ""},
      {"thread count 0", {"-t", "0", "--algo", "_Echo", out}, 1, "Invalid thread count 0\n", ""},
      {"negative thread count", {"--thread_count", "-3", "--algo", "_Echo", out}, 1, "Invalid thread count -3\n", ""},
      {"unknown option", {"--bogus", "--algo", "_Echo", out}, 1, "", "Unknown option\nUsage: "},
      {"no algorithm", {"-t", "2"}, 1, "Please specify at least one algo.\nUsage: ", ""},
      {"algo without a name", {"--algo"}, 1, "cmdline: ", "Missing algo name\n"},
      {"unknown algorithm", {"--algo", "Nope"}, 1, "cmdline: ", "Unknown algo Nope\n"},
      {"shard in non-traversal mode", {"--passthru", "--shard", "chr1", "--algo", "_Echo", out}, 1,
       "Non-sharded mode with --shard options\n", ""},
      {"shard with help", {"-h", "--shard", "chr1:1-100"}, 1, "Non-sharded mode with --shard options\n", ""},
      {"extra driver word", {"extra", "--algo", "_Echo", out}, 1, "driver: extra argument \"extra\"\n", ""},
      {"stdin as input", {"-i", "-", "--algo", "_Echo", out}, 1, "driver: Don't support \"-\" as input file name\n",
       ""},
      {"zero shard size", {"--traverse_param", "0/1000", "--algo", "_Echo", out}, 1, "Invalid traverse_param 0/1000\n",
       ""},
      {"zero step size", {"--traverse_param", "1000/0", "--algo", "_Echo", out}, 1, "Invalid traverse_param 1000/0\n",
       ""},
      {"memory capacity unit", {"--scheduler_memory_capacity", "3T", "--algo", "_Echo", out}, 1,
       "Invalid scheduler_memory_capacity 3T\n", ""},
      {"intra steal policy", {"--intra_traverse_group_steal_policy", "middle", "--algo", "_Echo", out}, 1,
       "Invalid --intra_traverse_group_steal_policy middle, first/last/random expected\n", ""},
      {"inter steal policy", {"--inter_traverse_group_steal_policy", "x", "--algo", "_Echo", out}, 1,
       "Invalid --inter_traverse_group_steal_policy x, least/most/random expected\n", ""},
      {"bad interval string", {"--interval", "chr1:50-10", "--algo", "_Echo", out}, 1,
       "Failed to parse interval string chr1:50-10\n", ""},
      {"unknown read filter", {"--read_filter", "NoSuchFilter,a=1", "--algo", "_Echo", out}, 1,
       "Unknown ReadFilter NoSuchFilter\nError: Invalid read filter string \"NoSuchFilter,a=1\"\n", ""},
      {"recalibration table", {"-q", "recal.table", "--algo", "_Echo", out}, 1, "",
       "Error: Invalid QualCal table \"recal.table\"\n"},
      {"algorithm option error", {"--algo", "_Echo", "--nosuch", out}, 1, "", "Error: _Echo: invalid option ?\n"},
      {"missing output", {"--algo", "_Echo"}, 1, "", "Error: _Echo: missing output file\n"},
      {"failure building an algorithm", {"--algo", "_Fail", "--when", "ctor"}, 1, "",
       "Error: _Fail: planned failure in ctor\n"},
      {"failure in init", {"--algo", "_Fail", "--when", "init"}, 255, "", "Error: _Fail: planned failure in init\n"},
      {"failure in finish", {"--algo", "_Fail", "--when", "finish", "--kind", "invalid"}, 255, "",
       "Error: _Fail: planned failure in finish\n"},
      {"unsupported mode", {"--algo", "_TraverseOnly"}, 255, "",
       "Algo _TraverseOnly does not support non-traversal mode\n"},
      {"non-Exception reaches the terminate handler", {"--algo", "_Fail", "--when", "init", "--kind", "std"}, 128 + 6,
       "", "Uncaught exception \"std::runtime_error\": planned failure in init\n"},
      {"replace_rg without a later input warns", {"--replace_rg", "rg1=ID:rg9", "--algo", "_Echo", out}, 0,
       "Error: Warning: No input BAM is after option --replace_rg rg1=ID:rg9\n", ""},
      {"malformed replace_rg fails option parsing", {"--replace_rg", "ID:x", "--algo", "_Echo", out}, 255,
       "Error: replace_rg: Invalid option \"ID:x\"", ""},
  };
  // Standard output must stay empty in every case: help and errors all go to standard error.
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::RunResult r = runDriver(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Only --version writes to standard output, and it is run against the shipped program.
TEST(DriverCommandLine, VersionGoesToStandardOutput) {
  testutil::RunResult r = runDriver({"--version"}, {}, kDriver);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "varqolin-genomics-202112.04\n");
  EXPECT_EQ(r.err, "");
}

// Hidden algorithms are named with a leading underscore, so a list line of two spaces then "_"
// would reveal one; neither program prints such a line.
TEST(DriverCommandLine, ShippedProgramListsNoHiddenAlgorithm) {
  for (const std::string& program : {kDriver, kDriverTest}) {
    testutil::RunResult r = runDriver({"--help", "algo"}, {}, program);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("\n  _"), std::string::npos) << r.err;
  }
}

// With -h, each --algo segment's usage is printed in command-line order. A segment without a name
// reports "Missing algo name" between the others instead of stopping the output, and the status
// stays 0.
TEST(DriverCommandLine, HelpWithSegmentsPrintsEachUsage) {
  testutil::RunResult r = runDriver({"-h", "--algo", "_Echo", "--algo", "--algo", "_Fail"});
  EXPECT_EQ(r.status, 0);
  size_t echo = r.err.find("Usage for _Echo:\n");
  size_t missing = r.err.find("\nMissing algo name\n");
  size_t fail = r.err.find("\nOptions for _Fail:\n");
  ASSERT_NE(echo, std::string::npos) << r.err;
  ASSERT_NE(missing, std::string::npos) << r.err;
  ASSERT_NE(fail, std::string::npos) << r.err;
  EXPECT_LT(echo, missing);
  EXPECT_LT(missing, fail);
  EXPECT_NE(r.err.find("      --text            Text to write to the output\n"), std::string::npos) << r.err;
  // An unknown name is reported, the others are still shown, and the call
  // fails as any other refusal does.
  r = runDriver({"--help", "algo", "Nope", "_Echo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Unknown algo Nope\nUsage for _Echo:\n", 0), 0u) << r.err;
}

// Each line is "-1", a tab and a message format. The lines are sorted case-insensitively, so equal
// lines would be adjacent, and adjacent_find finding none shows that each format appears once.
TEST(DriverCommandLine, QueryErrorFormatListsEachFormatOnce) {
  testutil::RunResult r = runDriver({"--query_error_format"});
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> all = lines(r.err);
  ASSERT_GT(all.size(), 5u);
  std::vector<std::string> seen;
  for (const std::string& l : all) {
    ASSERT_EQ(l.rfind("-1\t", 0), 0u) << l;
    seen.push_back(l);
  }
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end(), [](const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }));
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  EXPECT_NE(r.err.find("-1\tInvalid QualCal table \"%s\"\n"), std::string::npos);
  EXPECT_NE(r.err.find("-1\t%s: missing output file\n"), std::string::npos);
}

// The whole log of a non-traversal run, times and machine figures masked.
TEST(DriverRun, NonTraversalRunLogsAndCleansUp) {
  testutil::TempDir dir;
  const std::string out = dir / "echo.txt";
  testutil::RunResult r = runDriver({"-t", "3", "--temp_dir", dir.path(), "--algo", "_Echo", "--text", "hi", "--tasks",
                                     "50", out},
                                    {{"VARQOLIN_JOB_TAG", "tag42"}});
  ASSERT_EQ(r.status, 0) << r.err;
  // The echo algorithm writes its --text value and its --tasks count, one per line.
  EXPECT_EQ(testutil::readFile(out), "hi\n50\n");

  // Banner lines (os, cpu) vary by machine and are checked elsewhere.
  const std::vector<std::string> expected = {
      "cmdline: " + quote(kDriverTest + " -t 3 --temp_dir " + dir.path() + " --algo _Echo --text hi --tasks 50 " + out),
      "sw version: varqolin-genomics-202112\\.04",
      "threads: 3 max [0-9]+",
      "job tag: tag42",
      "algo: _Echo",
      "echo job dir: " + quote(dir.path()) + "/job[0-9]+",
      "echo output: " + quote(out),
      "idle: [0-9]+ calls [0-9]+\\.[0-9]{3} user [0-9]+\\.[0-9]{3} sys [0-9]+\\.[0-9]{3} real",
      "overall: [0-9]+ mem [0-9]+\\.[0-9]{3} user [0-9]+\\.[0-9]{3} sys [0-9]+\\.[0-9]{3} real",
  };
  // Banner lines and their continuations, which start with a space, are dropped. Each remaining
  // line must fully match its pattern in order, and the size check catches extra or missing lines.
  std::vector<std::string> got;
  for (const std::string& l : lines(r.err)) {
    bool banner = l.rfind("os version: ", 0) == 0 || l.rfind("cpu vendor: ", 0) == 0 || l.rfind(" ", 0) == 0;
    if (!banner) got.push_back(l);
  }
  ASSERT_EQ(got.size(), expected.size()) << r.err;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(std::regex_match(got[i], std::regex(expected[i]))) << got[i];
  // The banner itself must still be in the log, starting on a fresh line.
  EXPECT_NE(r.err.find("\ncpu vendor: "), std::string::npos) << r.err;

  // The job directory was created under --temp_dir and removed, being empty.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().rfind("job", 0), std::string::npos) << e.path();
}

// Without --temp_dir, the job directory is created under VARQOLIN_TMPDIR. --keep_temp leaves the
// echo algorithm's temp file in it, so the directory is not empty and survives the run.
TEST(DriverRun, JobDirectoryFromEnvironmentAndKeptWhenNotEmpty) {
  testutil::TempDir dir;
  const std::string out = dir / "echo.txt";
  testutil::RunResult r =
      runDriver({"--algo", "_Echo", "--keep_temp", out}, {{"VARQOLIN_TMPDIR", dir.path()}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("echo job dir: (" + dir.path() + "/job[0-9]+)\n"))) << r.err;
  const std::string jobDir = m[1];
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("echo temp file: (" + jobDir + "/kept_[A-Za-z0-9]{6}\\.txt)\n")))
      << r.err;
  EXPECT_TRUE(std::filesystem::exists(m[1].str()));
  EXPECT_TRUE(std::filesystem::is_directory(jobDir));  // a directory that still holds files stays

  // An empty --temp_dir after the variable leaves no job directory at all.
  r = runDriver({"--temp_dir", "", "--algo", "_Echo", out}, {{"VARQOLIN_TMPDIR", dir.path()}});
  // An empty --temp_dir given on the command line wins over the variable and disables the job
  // directory, which the log reports as "none".
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("echo job dir: none\n"), std::string::npos) << r.err;
}

// Intervals reach the algorithms padded and merged; a whole-contig region
// stays whole however it is padded.
TEST(DriverRun, IntervalsArePaddedAndMerged) {
  testutil::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    const char* summary;
  };
  // A bare contig prints with end 4294967295 whatever the padding, and an open end keeps that
  // value while its start moves back from 1000 to 900. Overlapping chr1 ranges merge after padding
  // into 90-310. chr2:5 padded by 10 is clipped at 1, giving 1-15. A negative padding shrinks
  // 100-200 to 120-180.
  const Case cases[] = {
      {{"--interval", "chr1", "--interval_padding", "100"}, "echo intervals: chr1:1-4294967295\n"},
      {{"--interval", "chr1:1000-", "--interval_padding", "100"}, "echo intervals: chr1:900-4294967295\n"},
      {{"--interval", "chr1:100-200,chr1:150-300", "--interval", "chr2:5", "--interval_padding", "10"},
       "echo intervals: chr1:90-310 chr2:1-15\n"},
      {{"--interval", "chr1:100-200", "--interval_padding", "-20"}, "echo intervals: chr1:120-180\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    for (const char* w : {"--algo", "_Echo"}) args.push_back(w);
    args.push_back(dir / "out.txt");
    testutil::RunResult r = runDriver(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.summary), std::string::npos) << r.err;
  }
}

// The job directory's parent does not exist, so creation fails; the driver exits 1 and names the
// attempted path and the system error text.
TEST(DriverRun, UncreatableJobDirectoryIsRefused) {
  testutil::TempDir dir;
  testutil::RunResult r =
      runDriver({"--temp_dir", dir / "no/such/dir", "--algo", "_Echo", dir / "out.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Failed to create temporary directory " + dir.path() + "/no/such/dir/job"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(": No such file or directory\n"), std::string::npos) << r.err;
}

TEST(DriverRun, InputsAreRefusedClearlyUntilSupported) {
  testutil::TempDir dir;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-r", "ref.fa", "--passthru", "--algo", "_Echo", dir / "o"},
        std::vector<std::string>{"-i", "s3://bucket/a.bam", "--algo", "_Echo", dir / "o"},
        std::vector<std::string>{"-i", "in.cram", "--algo", "_Echo", dir / "o"}}) {
    testutil::RunResult r = runDriver(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Error: Failed to open "), std::string::npos) << r.err;
  }
}

}  // namespace
