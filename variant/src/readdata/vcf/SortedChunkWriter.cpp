/*
 * Buffers VCF lines in arena blocks, then sorts each batch and writes it as one chunk of a
 * temporary file, recording the chunk's byte range. add copies each line into the current block
 * and flushes once the buffered bytes reach the limit. flushChunk creates the file on first use,
 * sorts with vcfMergeLess, writes, records the range, and then frees the blocks the records point
 * into. removeTempFiles deletes every file listed in ranges.
 */
#include "readdata/vcf/SortedChunkWriter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "readdata/io/TempName.h"
#include "readdata/io/TempRegistry.h"

namespace {

// Whether each chunk goes to a file of its own (0) or all chunks of a
// writer follow one another in one file (the default).
bool oneFilePerWorker() {
  // The variable is read only once. Unset or any nonzero value keeps one file, while "0" or a
  // non-numeric value closes the file after each chunk.
  static const bool value = [] {
    const char* v = std::getenv("vcf_merge_one_file_per_worker");
    return v == nullptr || std::atoi(v) != 0;
  }();
  return value;
}

}  // namespace

SortedChunkWriter::SortedChunkWriter(const std::string& name, const std::string& outputPath,
                                     const std::string& tempDir, int64_t flushLimit)
    : name_(name), outputPath_(outputPath), tempDir_(tempDir), flushLimit_(flushLimit) {}

SortedChunkWriter::~SortedChunkWriter() {
  if (file_) {
    file_->close();
    delete file_;
  }
  freeBlocks();
}

void SortedChunkWriter::freeBlocks() {
  for (char* b : blocks_) std::free(b);
  blocks_.clear();
  block_ = nullptr;
  used_ = capacity_ = 0;
  batch_.clear();
  buffered_ = 0;
}

void SortedChunkWriter::add(int contig, int pos, const char* text, int length) {
  size_t need = size_t(length) + 1;
  if (!block_ || used_ + need > capacity_) {
    // A new block holds at least 1 MiB, or exactly one longer line. Earlier blocks stay allocated
    // because batch_ points into them until the chunk is written.
    capacity_ = std::max<size_t>(need, 1048576);
    block_ = static_cast<char*>(std::malloc(capacity_));
    if (!block_) throw std::bad_alloc();
    blocks_.push_back(block_);
    used_ = 0;
  }
  char* copy = block_ + used_;
  std::memcpy(copy, text, need);
  VcfMergeRecord r;
  r.contig = contig;
  r.pos = pos;
  r.length = length;
  r.span = 1;
  r.text = copy;
  batch_.push_back(r);
  used_ += need;
  // The limit counts each line with its NUL, so a limit of 0 makes every line a chunk of its own.
  buffered_ += int64_t(need);
  if (buffered_ >= flushLimit_) flushChunk();
}

void SortedChunkWriter::flushChunk() {
  if (batch_.empty()) return;
  if (!file_) {
    tempPath_ = makeTempFile(tempDir_, outputPath_, 0);
    // The path enters ranges before the open, so removeTempFiles also finds a file whose open
    // failed.
    ranges[tempPath_];
    // errno is cleared so that a failed open reports its own cause, or EIO when neither the handle
    // nor errno gives one.
    errno = 0;
    file_ = IOHandle::openCompressed(tempPath_.c_str(), "w");
    if (!file_ || file_->errorCode()) {
      int code = file_ && file_->errorCode() ? file_->errorCode() : errno;
      delete file_;
      file_ = nullptr;
      throw RuntimeError(ERROR_MESSAGE("%s: Cannot open file %s, %s", name_.c_str(), tempPath_.c_str(),
                                       std::strerror(code ? code : EIO)));
    }
    chunkStart_ = 0;
  }
  std::sort(batch_.begin(), batch_.end(), vcfMergeLess);
  for (const VcfMergeRecord& r : batch_) {
    // A short write stops the loop, and the error check after the flush reports it.
    if (file_->write(r.text, size_t(r.length)) != r.length) break;
  }
  file_->flush();
  if (file_->errorCode() != 0) {
    throw RuntimeError(
        ERROR_MESSAGE("%s: Failed to write to file %s: %s\n", name_.c_str(), tempPath_.c_str(), file_->errorText()));
  }
  // The chunk runs from the previous chunk's end to the handle's current offset.
  int64_t end = file_->seek(0, 1);
  ranges[tempPath_].push_back({chunkStart_, end});
  chunkStart_ = end;
  // Without one file per worker the file is closed here, and the next chunk makes a new one.
  if (!oneFilePerWorker()) closeFile();
  freeBlocks();
}

void SortedChunkWriter::closeFile() {
  if (!file_) return;
  int rc = file_->close();
  bool failed = rc != 0 || file_->errorCode() != 0;
  // The handle's error text is taken before the handle is deleted; a failing close without one
  // reports EIO.
  std::string why = file_->errorCode() ? file_->errorText() : std::strerror(EIO);
  delete file_;
  file_ = nullptr;
  chunkStart_ = 0;
  if (failed) {
    throw RuntimeError(
        ERROR_MESSAGE("%s: Failed to write to file %s: %s\n", name_.c_str(), tempPath_.c_str(), why.c_str()));
  }
}

void SortedChunkWriter::close() {
  flushChunk();
  closeFile();
}

void SortedChunkWriter::removeTempFiles() {
  if (file_) {
    file_->close();
    delete file_;
    file_ = nullptr;
  }
  // Files are removed whether or not any range was written to them.
  for (const auto& [path, list] : ranges) removeTempFile(path);
}
