// Sorted chunks of VCF lines that arrive in any order, for the sorted merge.
//
// One writer per worker thread keeps the lines it is given in memory; when
// the buffered text reaches the flush limit it sorts the batch in merge
// order and appends it as one chunk to a temporary file of its own (a unique
// name, see io/TempName.h), recording the chunk's byte range.  After every
// worker has closed its writer, the owner merges all their ranges with
// mergeVcfChunks and then removes the temporary files (removeTempFiles).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VcfMerge.h"

class SortedChunkWriter {
 public:
  // tempDir empty: the directory of outputPath.
  SortedChunkWriter(const std::string& name, const std::string& outputPath, const std::string& tempDir,
                    int64_t flushLimit);
  ~SortedChunkWriter();
  SortedChunkWriter(const SortedChunkWriter&) = delete;
  SortedChunkWriter& operator=(const SortedChunkWriter&) = delete;

  // One line with its newline, text[length] being a NUL; copied.
  void add(int contig, int pos, const char* text, int length);
  // Writes the batch as one sorted chunk (nothing when it is empty).
  void flushChunk();
  // Flushes and closes the current file.
  void close();
  // Deletes every temporary file this writer made (also after a failure).
  void removeTempFiles();

  // Every chunk written: temporary file -> its byte ranges.  A file is listed
  // from its creation on, so an owner that cleans up after a failure finds
  // it even before its first range.
  VcfRangeMap ranges;

 private:
  std::string name_;
  std::string outputPath_;
  std::string tempDir_;
  std::string tempPath_;
  int64_t flushLimit_;
  std::vector<VcfMergeRecord> batch_;
  int64_t buffered_ = 0;
  IOHandle* file_ = nullptr;
  int64_t chunkStart_ = 0;
  char* block_ = nullptr;
  size_t used_ = 0;
  size_t capacity_ = 0;
  std::deque<char*> blocks_;

  void closeFile();
  void freeBlocks();
};
