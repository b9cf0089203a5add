// CRAM outputs of the read writers.
//
// `CramWriter` writes a whole CRAM file (file definition, header, containers,
// end-of-file container and its .crai), or, as a shard piece, keeps its
// encoded containers as a `CramData` for `ParallelCramWriter`, which gives
// them their record counters while it appends them in shard order.  Records
// are collected into containers of reads_per_slice records of one contig
// and encoded when a container is full.  Outputs are staged (Staging.h):
// a failed run leaves nothing under the output's name.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "readdata/bam/BamWriter.h"
#include "readdata/cram/CramEncode.h"
#include "readdata/cram/CramIndex.h"

class CramRef;

// The encoded containers of one shard piece, counters not yet given.
class CramData : public WriterDataImpl {
 public:
  std::vector<cram::EncodedContainer> containers;
  void clear() { containers.clear(); }
};

// The write options of cram_write_options; throws InvalidArgument naming
// the output on unknown keys and bad values.
struct CramWriteOptions {
  cram::EncodeOptions encode;
  int32_t readsPerSlice = 10000;
  int32_t slicesPerContainer = 1;
  // output_index_file: the one index file to write, the empty text for
  // none; absent, CRAM_INDEX_OUTPUT_FORMAT chooses.
  std::optional<std::string> indexOverride;

  CramWriteOptions(const std::string& output, const WriterOptions& options);
};

// The encoding state both writers share: the reference, the header's read
// groups and the running record counter of the file.
class CramContainerSink {
 public:
  CramContainerSink(const std::string& output, FAHandle* reference, const CramWriteOptions& options);
  ~CramContainerSink();
  void setHeader(const BamHeader* header);
  cram::EncodedContainer encode(const std::vector<const BamRecord*>& records);
  // Appends a container to out at file offset `at`, its slices to the
  // index (when one is built).
  void append(std::vector<uint8_t>& out, const cram::EncodedContainer& c, int64_t at);
  // The index files of a final output named `path` with contigCount contigs.
  void startIndex(const std::string& path, int32_t contigCount);
  std::unique_ptr<CramIndexHelper> index;

  const CramWriteOptions options;

 private:
  class Reference;
  std::unique_ptr<Reference> reference_;
  std::vector<std::string> readGroups_;
  int64_t counter_ = 0;
};

class CramWriter : public ReadWriter {
 public:
  CramWriter(const std::string& path, FAHandle* reference, const WriterOptions& options);
  ~CramWriter() override;
  void open(const char* path, BamHeader* header, bool writeHeader, bool buildIndex) override;
  int32_t finish() override;
  int32_t write(BamRecord* record) override;

 private:
  void flushContainer();
  void discard();
  FAHandle* reference_;
  std::unique_ptr<CramContainerSink> sink_;
  std::vector<BamRecord*> pending_;
  FILE* out_ = nullptr;
  int64_t offset_ = 0;
  std::string staged_;
  std::unique_ptr<CramData> piece_;
};

class ParallelCramWriter : public ParallelReadWriter {
 public:
  ParallelCramWriter(const std::string& path, FAHandle* reference, const WriterOptions& options);
  // An output opened but not closed is removed, never left looking whole.
  ~ParallelCramWriter() override;
  void open(BamHeader* header) override;
  void merge(Result* result) override;
  void close() override;

 private:
  void writeBytes(const std::vector<uint8_t>& bytes);
  void abandon();
  FAHandle* reference_;
  std::unique_ptr<CramContainerSink> sink_;
  FILE* out_ = nullptr;
  int64_t offset_ = 0;
  std::string staged_;
  bool open_ = false;
};
