/*
 * Writes a text output either straight to the requested path or, when stagesOutput says so, to a
 * staging file that close() commits to that path; a staged file never closed is removed, and a
 * failed open, write, close or commit throws.
 */
#include "algo/varcal/TextOutput.h"

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "readdata/io/Staging.h"
#include "readdata/io/TempRegistry.h"

TextOutput::TextOutput(const std::string& path) : path_(path) {
  staged_ = stagesOutput(path);
  target_ = staged_ ? makeStagingFile(path) : path;
  // Cleared so an open that fails without setting errno reports EIO, not a stale code.
  errno = 0;
  file_ = target_.empty() ? nullptr : openForWriting(target_, "w");
  if (!file_) {
    const int err = errno;
    if (staged_ && !target_.empty()) removeTempFile(target_);
    throw InvalidArgument("cannot open file " + path + ", " + std::strerror(err ? err : EIO));
  }
}

TextOutput::~TextOutput() {
  if (!file_) return;
  std::fclose(file_);
  if (staged_) removeTempFile(target_);
}

void TextOutput::close(const char* name) {
  FILE* f = file_;
  file_ = nullptr;
  const bool failed = std::ferror(f) != 0;
  const int rc = std::fclose(f);
  if (failed || rc != 0 || (staged_ && commitStagingFile(target_, path_) != 0)) {
    const int err = errno ? errno : EIO;
    if (staged_) removeTempFile(target_);
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to close file %s: %s\n", name, path_.c_str(), std::strerror(err)));
  }
}
