// A run that fails or is stopped by a signal leaves the output folder as it
// found it: no staging name, shard piece, sort chunk, index temporary,
// half-written table or metrics file, and no empty job directory.  Each
// shipped algorithm runs against a table of failure points; the folder is
// listed before and after.
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

using testutil::listing;
using namespace testutil::fixture;
using testutil::quote;
using testutil::readFile;
using testutil::RunResult;
using testutil::TempDir;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kSites = testutil::fixture::kTruth;

void copyFile(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// Replaces the CRC32 of the BGZF block holding byte `near` of a BAM: the
// block still inflates, only its check fails.
void damageBlockCrc(const std::string& path, size_t near) {
  std::string bytes = readFile(path);
  size_t at = 0;
  for (;;) {
    ASSERT_LE(at + 18, bytes.size()) << path;
    size_t length = (uint8_t(bytes[at + 16]) | uint8_t(bytes[at + 17]) << 8) + 1;
    if (at + length > near) {
      for (size_t i = at + length - 8; i < at + length - 4; ++i) bytes[i] = char(~bytes[i]);
      break;
    }
    at += length;
  }
  testutil::writeFile(path, bytes);
}

// Inputs shared by every case: a good BAM, damaged copies with their
// index, a duplicate-marking score file and a recalibration table.
class Inputs {
 public:
  static const Inputs& get() {
    static Inputs inputs;
    return inputs;
  }
  std::string dir(const std::string& name) const { return in_ / name; }
  bool ready = false;

 private:
  Inputs() {
    const std::string sample = kData + "/reads/sample1.bam", sim = kData + "/reads/simdup.bam";
    for (const char* name : {"good", "truncated", "crc", "nobai"}) copyFile(sample, in_ / (std::string(name) + ".bam"));
    for (const char* name : {"good", "truncated", "crc"})
      copyFile(sample + ".bai", in_ / (std::string(name) + ".bam.bai"));
    copyFile(sim, in_ / "sim.bam");
    copyFile(sim + ".bai", in_ / "sim.bam.bai");
    // Cut in the middle of a block, a little past the middle of the file.
    std::filesystem::resize_file(in_ / "truncated.bam", std::filesystem::file_size(sample) * 4 / 7);
    damageBlockCrc(in_ / "crc.bam", std::filesystem::file_size(sample) / 2);
    RunResult score = testutil::run({kDriver, "-r", kRef, "-i", in_ / "sim.bam", "--algo", "LocusCollector", "--fun",
                                     "score_info", in_ / "sim.score.gz"});
    RunResult table = testutil::run({kDriver, "-r", kRef, "-i", in_ / "good.bam", "--algo", "QualCal", "-k", kSites,
                                     in_ / "good.table"});
    ready = score.status == 0 && table.status == 0;
  }
  TempDir in_;
};

// One shipped algorithm: its words (driver options such as -q first), all
// writing into `out`, and the undamaged input it reads.
struct Family {
  const char* name;
  std::vector<std::string> (*words)(const Inputs&, const std::string& out);
  const char* goodInput;  // duplicate marking has its own reads, with duplicates
};

const Family kFamilies[] = {
    {"ReadWriter", [](const Inputs&, const std::string& out) -> std::vector<std::string> {
       return {"--algo", "ReadWriter", out + "/o.bam"};
     }, "good.bam"},
    {"LocusCollector", [](const Inputs&, const std::string& out) -> std::vector<std::string> {
       return {"--algo", "LocusCollector", "--fun", "score_info", out + "/score.gz"};
     }, "sim.bam"},
    {"Dedup", [](const Inputs& in, const std::string& out) -> std::vector<std::string> {
       return {"--algo", "Dedup", "--score_info", in.dir("sim.score.gz"), "--metrics", out + "/m.txt", out + "/d.bam"};
     }, "sim.bam"},
    {"QualCal", [](const Inputs&, const std::string& out) -> std::vector<std::string> {
       return {"--algo", "QualCal", "-k", kSites, out + "/t.table"};
     }, "good.bam"},
    {"ApplyTable", [](const Inputs& in, const std::string& out) -> std::vector<std::string> {
       return {"-q", in.dir("good.table"), "--algo", "ReadWriter", out + "/q.bam"};
     }, "good.bam"},
};

// The driver's argv: driver options first (with the -q of a family that has
// one), then the algorithm's words.
std::vector<std::string> command(const Family& f, const std::string& input, const std::string& out,
                                 const std::string& traverse, bool tempDir) {
  std::vector<std::string> words = f.words(Inputs::get(), out);
  std::vector<std::string> argv = {kDriver, "-r", kRef, "-i", input, "-t", "4", "--traverse_param", traverse};
  if (tempDir) argv.insert(argv.end(), {"--temp_dir", out + "/tmp"});
  size_t algo = 0;
  while (words[algo] != "--algo") ++algo;
  argv.insert(argv.end(), words.begin(), words.begin() + long(algo));
  argv.insert(argv.end(), words.begin() + long(algo), words.end());
  return argv;
}

// The output folder of one case, with a file of the user's and the
// --temp_dir parent in it, so that the run has something it must leave.
class OutputFolder {
 public:
  OutputFolder() {
    testutil::writeFile(dir_ / "keep.txt", "mine\n");
    std::filesystem::create_directory(dir_ / "tmp");
    before_ = listing(dir_.path());
  }
  const std::string& path() const { return dir_.path(); }
  void expectUnchanged(const std::string& what) const {
    std::set<std::string> after = listing(dir_.path());
    std::string added, lost;
    for (const std::string& n : after) if (!before_.count(n)) added += " " + n;
    for (const std::string& n : before_) if (!after.count(n)) lost += " " + n;
    EXPECT_TRUE(added.empty() && lost.empty()) << what << "\n left behind:" << added << "\n removed:" << lost;
    EXPECT_EQ(readFile(dir_ / "keep.txt"), "mine\n") << what;
  }

 private:
  TempDir dir_;
  std::set<std::string> before_;
};

// Starts argv with standard error into errPath, every signal at its
// default (whatever the test runner ignores) and, when fileSizeLimit > 0,
// that limit on every file it writes.  Returns the child's id, or -1.
pid_t startDriver(const std::vector<std::string>& argv, const std::string& errPath, long fileSizeLimit) {
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& s : copy) args.push_back(s.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Only async-signal-safe calls between fork and exec.
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (fileSizeLimit > 0) {
    struct rlimit limit = {rlim_t(fileSizeLimit), rlim_t(fileSizeLimit)};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  int in = open("/dev/null", O_RDONLY), err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || err < 0) _exit(127);
  dup2(in, 0);
  dup2(err, 1);
  dup2(err, 2);
  execv(args[0], args.data());
  _exit(127);
}

// The exit status of a child that ended normally, else 128 + its signal.
int exitStatus(int waitStatus) {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

// ---------------------------------------------------------------- failures

struct Failure {
  const char* name;
  const char* input;   // file of the inputs folder; null: the family's own good one
  long fileSizeLimit;  // bytes the run may write to one file; 0: no limit
  int status;          // expected exit status
};

const Failure kFailures[] = {
    {"TruncatedBam", "truncated.bam", 0, 255},
    {"DamagedBlockCrc", "crc.bam", 0, 255},
    // Refused while the inputs are opened, before any output exists.
    {"MissingIndex", "nobai.bam", 0, 1},
    // The disk fills: a write past the limit fails with EFBIG.  The log
    // (progress off) stays below it.
    {"FileSizeLimit", nullptr, 2048, 255},
};

class FailureCleanup : public testing::TestWithParam<std::tuple<Family, Failure, bool>> {};

TEST_P(FailureCleanup, LeavesTheOutputFolderAsItWas) {
  const auto& [family, failure, tempDir] = GetParam();
  ASSERT_TRUE(Inputs::get().ready);
  OutputFolder out;
  const std::string input = Inputs::get().dir(failure.input ? failure.input : family.goodInput);
  std::vector<std::string> argv = command(family, input, out.path(), "20000/1000", tempDir);
  argv.insert(argv.begin() + 1, {"--progress", "0"});
  RunResult r;
  if (failure.fileSizeLimit) {
    TempDir log;
    pid_t pid = startDriver(argv, log / "err", failure.fileSizeLimit);
    ASSERT_GT(pid, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = exitStatus(status);
    r.err = readFile(log / "err");
  } else {
    r = testutil::run(argv);
  }
  EXPECT_EQ(r.status, failure.status) << r.err;
  EXPECT_NE(r.err.find("Error"), std::string::npos) << r.err;
  out.expectUnchanged(r.err);
}

std::string failureName(const testing::TestParamInfo<FailureCleanup::ParamType>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name +
         (std::get<2>(info.param) ? "_TempDir" : "_BesideOutput");
}

INSTANTIATE_TEST_SUITE_P(Table, FailureCleanup,
                         testing::Combine(testing::ValuesIn(kFamilies), testing::ValuesIn(kFailures),
                                          testing::Bool()),
                         failureName);

// ----------------------------------------------------------------- signals

struct Stop {
  const char* name;
  int signal;
  double afterSeconds;  // < 0: after the first progress line
};

const Stop kStops[] = {
    {"TermEarly", SIGTERM, 0.2},
    {"TermLater", SIGTERM, 0.5},
    {"TermAtFirstProgress", SIGTERM, -1},
    {"Int", SIGINT, 0.3},
    {"Hup", SIGHUP, -1},
};

// Runs argv, sends `stop` when due and returns the wait status.
int runAndStop(const std::vector<std::string>& argv, const std::string& errPath, const Stop& stop) {
  pid_t pid = startDriver(argv, errPath, 0);
  if (pid <= 0) return -1;
  int status = -1;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;  // ended before the signal
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bool due = stop.afterSeconds >= 0 ? elapsed >= stop.afterSeconds
                                      : readFile(errPath).find("progress") != std::string::npos;
    if (due || elapsed > 60) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, stop.signal);
  waitpid(pid, &status, 0);
  return status;
}

class SignalCleanup : public testing::TestWithParam<std::tuple<Family, Stop>> {};

TEST_P(SignalCleanup, LeavesTheOutputFolderAsItWasAndDiesByTheSignal) {
  const auto& [family, stop] = GetParam();
  ASSERT_TRUE(Inputs::get().ready);
  OutputFolder out;
  TempDir log;
  // Steps of a few bases make thousands of shards, so the run is still
  // going when the signal comes.  Counting and score collection keep no
  // per-shard files and would end at once: they run beside a writer.
  std::vector<std::string> argv = command(family, Inputs::get().dir("good.bam"), out.path(), "20/2", true);
  if (std::string(family.name) == "QualCal" || std::string(family.name) == "LocusCollector")
    argv.insert(argv.end(), {"--algo", "ReadWriter", out.path() + "/o.bam"});
  int status = runAndStop(argv, log / "err", stop);
  std::string err = readFile(log / "err");
  // A machine fast enough to finish the run before the signal is due shows
  // nothing about clean-up; any other end is a fault.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) GTEST_SKIP() << "the run ended before the signal was sent";
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << err;
  EXPECT_EQ(WTERMSIG(status), stop.signal) << err;
  out.expectUnchanged(err);
}

INSTANTIATE_TEST_SUITE_P(Table, SignalCleanup, testing::Combine(testing::ValuesIn(kFamilies), testing::ValuesIn(kStops)),
                         [](const testing::TestParamInfo<SignalCleanup::ParamType>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace

namespace {

// Outputs another algorithm of the run has already finished (a BAM with its
// index, a VCF-shaped score file with its index, a table) are the run's
// too: a failure after them removes them.  Without the failure they stay.
TEST(FailureCleanup, FinishedOutputsOfEarlierAlgorithmsGoWithTheRun) {
  const std::string driverTest = std::string(VQ_BUILD_DIR) + "/driver_test";
  const std::string bam = kData + "/reads/sample1.bam";
  for (const char* when : {"finish", "none"}) {
    SCOPED_TRACE(when);
    OutputFolder out;
    RunResult r = testutil::run({driverTest, "-r", kRef, "-i", bam, "-t", "2", "--algo", "ReadWriter",
                                 out.path() + "/o.bam", "--algo", "LocusCollector", out.path() + "/score.gz",
                                 "--algo", "QualCal", out.path() + "/recal.table", "--algo", "_Fail", "--when",
                                 when});
    if (std::string(when) == "none") {
      EXPECT_EQ(r.status, 0) << r.err;
      for (const char* name : {"o.bam", "o.bam.bai", "score.gz", "recal.table"})
        EXPECT_TRUE(testutil::exists(out.path() + "/" + name)) << name;
    } else {
      EXPECT_EQ(r.status, 255) << r.err;
      out.expectUnchanged(r.err);
    }
  }
}

}  // namespace
