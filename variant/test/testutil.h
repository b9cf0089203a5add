// Helpers shared by the test programs: running a program or a shell command
// with captured output, independent tools that must run without a warning,
// temporary directories, small file and text helpers, and the real-data files
// that tests skip without.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace testutil {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The lines of a text, without their newlines; a last line without one
// counts, an empty text has none.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The fields of one line of a table (VCF, BED, report), split at sep.
inline std::vector<std::string> fields(const std::string& line, char sep = '\t') {
  std::vector<std::string> out;
  std::string f;
  std::istringstream in(line);
  while (std::getline(in, f, sep)) out.push_back(f);
  return out;
}

// Every name under dir, recursively, relative to it.
inline std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    names.insert(std::filesystem::relative(e.path(), dir).string());
  return names;
}

// A word quoted for /bin/sh.
inline std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// Runs a command through /bin/sh and returns its standard output; *status,
// when asked for, gets its exit status (-1 where it did not start or was
// killed by a signal).
inline std::string shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = rc != -1 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// The decompressed VCF text without the provenance line, which holds the
// time and the command line of the run.
inline std::string vcfBody(const std::string& path) {
  std::string out;
  for (const std::string& l : lines(shell("gzip -dc " + quote(path))))
    if (l.rfind("##VarqolinCommandLine.", 0) != 0) out += l + "\n";
  return out;
}

// The record lines of a VCF text, without its header.
inline std::vector<std::string> vcfRecords(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& l : lines(text))
    if (!l.empty() && l[0] != '#') out.push_back(l);
  return out;
}

// Whether a program of that name is on the PATH.
inline bool haveTool(const std::string& name) {
  return std::system(("command -v " + quote(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vqtest_XXXXXX").string();
    path_ = mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs `argv` with extra environment variables (an empty value unsets one),
// standard input from /dev/null, and returns its status and output.
inline RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
  TempDir dir;
  std::string outPath = dir / "out", errPath = dir / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) merged.erase(k);
    else merged[k] = v;
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& s : argCopy) args.push_back(s.data());
  args.push_back(nullptr);

  RunResult r;
  pid_t pid;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  return r;
}

// Runs `program` with the global options, then --algo `algo` and that
// algorithm's options.
inline RunResult runAlgo(const std::string& program, const std::vector<std::string>& global,
                         const std::string& algo, const std::vector<std::string>& options) {
  std::vector<std::string> args{program};
  args.insert(args.end(), global.begin(), global.end());
  args.push_back("--algo");
  args.push_back(algo);
  args.insert(args.end(), options.begin(), options.end());
  return run(args);
}

// An independent tool's run (samtools, bcftools, tabix ...) through /bin/sh:
// its standard output and its standard error apart, and its exit status
// (-1 where it did not start or was killed by a signal).
struct ToolRun {
  std::string out;
  std::string err;
  int status = -1;
};

// Runs a command or pipeline; what any program in it prints on standard
// error is captured, not passed on.
inline ToolRun runTool(const std::string& command) {
  TempDir dir;
  const std::string errPath = dir / "err";
  ToolRun r;
  r.out = shell("( " + command + " ) 2>" + quote(errPath), &r.status);
  r.err = readFile(errPath);
  return r;
}

// Progress and summary lines that some tools print on standard error on
// every run; they are not warnings.
inline const char* const kBcftoolsSortProgress = "Writing to .*|Merging [0-9]+ temporary files|Cleaning|Done";
inline const char* const kBcftoolsNormSummary = "Lines +total/split/realigned/skipped:\t[0-9/]+";

// The lines of a tool's standard error other than those that wholly match
// `progress` (a regular expression; none when null).
inline std::string warningsIn(const std::string& err, const char* progress = nullptr) {
  std::string out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (!progress || !std::regex_match(line, std::regex(progress))) out += line + "\n";
  return out;
}

// Runs a tool on files we wrote (or on a fixture of ours) and returns its
// standard output.  The tool must print nothing on standard error beyond its
// usual progress lines: a warning about our file is a fault of ours, so the
// test fails, showing the command and the warning.
inline std::string quietTool(const std::string& command, int* status = nullptr, const char* progress = nullptr) {
  ToolRun r = runTool(command);
  const std::string warnings = warningsIn(r.err, progress);
  EXPECT_TRUE(warnings.empty()) << command << "\nprinted on standard error:\n" << r.err;
  if (status) *status = r.status;
  return r.out;
}

// The simulated fixture most tests read (scripts/make-fixtures): the
// reference, two samples called against it, their truth set (also the known
// sites of quality calibration) and a sample rich in duplicates.
namespace fixture {
inline const std::string kData = VQ_TEST_DATA;
inline const std::string kRef = kData + "/ref/ref.fa";
inline const std::string kSample1 = kData + "/reads/sample1.bam";
inline const std::string kSample2 = kData + "/reads/sample2.bam";
inline const std::string kTruth = kData + "/ref/truth.vcf.gz";
inline const std::string kDups = kData + "/reads/dups.bam";
}  // namespace fixture

// Real-data files that are not part of the repository: the folder
// ../shared/realdata beside the clone, and the test files of the Debian
// packages htslib-test and samtools-test.  A test that needs one skips,
// naming what is absent, when it is not there.
inline std::string realData(const std::string& relative) { return std::string(VQ_REALDATA) + "/" + relative; }
inline std::string htslibTestData(const std::string& relative) {
  return std::string(VQ_HTSLIB_TEST) + "/" + relative;
}
inline std::string samtoolsTestData(const std::string& relative) {
  return std::string(VQ_SAMTOOLS_TEST) + "/" + relative;
}

// The data files a test found absent.  A table of cases runs those whose
// files are there and, through VQ_SKIP_IF_ABSENT, ends as skipped naming
// the rest.
class AbsentData {
 public:
  // Whether every path exists; those that do not are remembered.
  bool have(const std::vector<std::string>& paths) {
    bool all = true;
    for (const std::string& p : paths) {
      if (exists(p)) continue;
      all = false;
      absent_.push_back(p);
    }
    return all;
  }
  bool any() const { return !absent_.empty(); }
  std::string reason() const {
    std::string text = "absent (test data outside the repository):";
    for (const std::string& p : absent_) text += " " + p;
    return text;
  }

 private:
  std::vector<std::string> absent_;
};

}  // namespace testutil

// Skips the current test unless every path given exists.
#define VQ_SKIP_WITHOUT(...)                                                      \
  do {                                                                            \
    ::testutil::AbsentData vqAbsent_;                                             \
    if (!vqAbsent_.have({__VA_ARGS__})) GTEST_SKIP() << vqAbsent_.reason(); \
  } while (0)

// Ends the current test as skipped when it found some of its data absent.
#define VQ_SKIP_IF_ABSENT(absent)                          \
  do {                                                     \
    if ((absent).any()) GTEST_SKIP() << (absent).reason(); \
  } while (0)
