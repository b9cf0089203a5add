#include "readdata/io/Staging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "base/error.h"
#include "readdata/io/TempRegistry.h"

namespace {

// The process's file-creation mask, read without changing it (umask() both
// reads and sets, which would race with files created by other threads).
mode_t creationMask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0) return mode_t(std::strtoul(line.c_str() + 6, nullptr, 8));
  return 022;
}

}  // namespace

bool stagesOutput(const std::string& path) {
  if (path.empty() || path == "-") return false;
  // A symbolic link is written through, as before: renaming over it would
  // replace the link instead of the file it names.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode);
}

std::string makeStagingFile(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string pattern = dir + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1) + "_XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  int fd = createTempFile(buf.data(), 0);
  if (fd < 0) return std::string();
  // mkstemp makes the file private to its owner; the finished output must
  // have the mode an ordinary new file would have.
  ::fchmod(fd, 0666 & ~creationMask());
  ::close(fd);
  return std::string(buf.data());
}

int32_t commitStagingFile(const std::string& staging, const std::string& path) {
  return commitTempFile(staging, path);
}

void writeStagedTable(const std::string& path, const std::string& owner, const std::function<void(FILE*)>& body) {
  const bool staged = stagesOutput(path);
  const std::string target = staged ? makeStagingFile(path) : path;
  errno = 0;
  FILE* f = target.empty() ? nullptr : openForWriting(target, "w");
  if (!f) {
    const int err = errno ? errno : EIO;
    if (staged && !target.empty()) removeTempFile(target);
    throw RuntimeError(
        ERROR_MESSAGE("%s: Failed to open file %s: %s\n", owner.c_str(), path.c_str(), std::strerror(err)));
  }
  try {
    body(f);
    closeWrittenFile(f, owner, path);
  } catch (...) {
    if (f) std::fclose(f);
    if (staged) removeTempFile(target);
    throw;
  }
  if (staged && commitStagingFile(target, path) != 0) {
    const int err = errno;
    removeTempFile(target);
    throw RuntimeError(
        ERROR_MESSAGE("%s: Failed to write to file %s: %s\n", owner.c_str(), path.c_str(), std::strerror(err)));
  }
}
