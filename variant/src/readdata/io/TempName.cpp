/*
 * Builds a unique name for a temporary file from an output name and an optional directory,
 * creating the file through createTempFile so it is listed among the run's temporaries; the
 * descriptor is closed and only the name returned.
 */
#include "readdata/io/TempName.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "readdata/io/TempRegistry.h"

std::string makeTempFile(const std::string& dir, const std::string& name, int32_t slen) {
  size_t slash = name.find_last_of('/');
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  std::string where = dir;
  if (where.empty()) where = slash == std::string::npos ? "." : (slash == 0 ? "/" : name.substr(0, slash));
  if (slen < 0 || size_t(slen) > base.size()) slen = 0;
  // An slen outside the base name counts as 0. For name "out.bam" with no dir and slen 4 the
  // pattern is "./out_XXXXXX.bam", keeping the extension after the unique part.
  std::string path = where + (where.back() == '/' ? "" : "/") + base.substr(0, base.size() - size_t(slen)) +
                     "_XXXXXX" + base.substr(base.size() - size_t(slen));
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  int fd = createTempFile(buf.data(), slen);
  if (fd < 0) {
    throw RuntimeError(ERROR_MESSAGE("Failed to create a temporary file in %s for %s: %s\n", where.c_str(),
                                     base.c_str(), std::strerror(errno)));
  }
  ::close(fd);
  return std::string(buf.data());
}
