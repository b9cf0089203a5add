/*
 * Opens the output at a staging name, or at the path itself when the path is not staged. commit
 * closes the file and renames the staging file over the path. Each failure removes the staging
 * file before throwing, and the destructor closes any file still open and removes its staging
 * file.
 */
#include "algo/cnv/StagedTable.h"

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "readdata/io/Staging.h"
#include "readdata/io/TempRegistry.h"

StagedTable::StagedTable(std::string path) : path_(std::move(path)) {
  staged_ = stagesOutput(path_);
  writing_ = staged_ ? makeStagingFile(path_) : path_;
  // errno is cleared so that a failed open which sets no errno reports EIO instead of a stale
  // code.
  errno = 0;
  if (!writing_.empty()) file = openForWriting(writing_, "w");
  if (!file) {
    const int err = errno ? errno : EIO;
    if (staged_ && !writing_.empty()) removeTempFile(writing_);
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to open file %s: %s\n", "CNV", path_.c_str(), std::strerror(err)));
  }
}

StagedTable::~StagedTable() {
  if (!file) return;
  std::fclose(file);
  if (staged_) removeTempFile(writing_);
}

void StagedTable::commit() {
  try {
    closeWrittenFile(file, "CNV", path_);
  } catch (...) {
    if (staged_) removeTempFile(writing_);
    throw;
  }
  if (staged_ && commitStagingFile(writing_, path_) != 0) {
    // errno is read before removeTempFile, which may change it.
    const int err = errno;
    removeTempFile(writing_);
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to write to file %s: %s\n", "CNV", path_.c_str(), std::strerror(err)));
  }
}
