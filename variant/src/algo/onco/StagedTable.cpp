/*
 * Writes a text table through a staging file when stagesOutput asks for one, or else straight to
 * path, and commits the staging file under path only after the body, flush and close succeed. A
 * failure at any step removes the staging file and throws.
 */
#include "algo/onco/StagedTable.h"

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "readdata/io/Staging.h"
#include "readdata/io/TempRegistry.h"

void writeStagedTable(const std::string& path, const std::string& name, const std::function<void(FILE*)>& body) {
  const bool staged = stagesOutput(path);
  const std::string target = staged ? makeStagingFile(path) : path;
  FILE* f = target.empty() ? nullptr : openForWriting(target, "w");
  if (!f) {
    const int err = errno ? errno : EIO;
    if (staged && !target.empty()) removeTempFile(target);
    throw InvalidArgument(
        ERROR_MESSAGE("%s: cannot open file %s, %s", name.c_str(), path.c_str(), std::strerror(err)));
  }
  try {
    body(f);
  } catch (...) {
    std::fclose(f);
    if (staged) removeTempFile(target);
    throw;
  }
  // errno is cleared so the message names the flush, close or commit error, or EIO when none of
  // them set it.
  errno = 0;
  const bool written = std::fflush(f) == 0 && !std::ferror(f);
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed || (staged && commitStagingFile(target, path) != 0)) {
    const int err = errno ? errno : EIO;
    if (staged) removeTempFile(target);
    throw RuntimeError(ERROR_MESSAGE("Failed to close file %s: %s\n", path.c_str(), std::strerror(err)));
  }
}
