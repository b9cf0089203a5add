// CRAM outputs of the read writers.
//
// `CramWriter` writes a whole CRAM file (file definition, header, containers,
// end-of-file container and its .crai), or, as a shard piece, keeps its
// encoded containers as a `CramData` for `ParallelCramWriter`, which gives
// them their record counters while it appends them in shard order.  Records
// are collected into containers of reads_per_slice records of one contig
// and encoded when a container is full.  With setAsync(pool) full
// containers are encoded by pool tasks while the writer goes on collecting;
// they still reach the file (or the piece) strictly in record order, so the
// bytes equal those of encoding in the writer's thread.  Outputs are staged
// (Staging.h): a failed run leaves nothing under the output's name.
#pragma once

#include <cstdio>
#include <deque>
#include <functional>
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
  // Takes over the reference view of `previous` (a sink of the same
  // FASTA), so that the contig it holds is not loaded again for this one.
  void keepReference(CramContainerSink& previous);
  cram::EncodedContainer encode(const std::vector<const BamRecord*>& records);
  // An encoding of records to run on another thread: it reads the
  // reference through its own view of the shared cache.  The records must
  // live until it has run.
  std::function<cram::EncodedContainer()> encoder(std::vector<const BamRecord*> records);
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
  // Attaches a pool (containers are then encoded as its tasks), or with
  // null detaches after writing every pending container; throws
  // RuntimeError naming the output when one of them failed.
  void setAsync(thread_coop* pool) override;

 private:
  struct Job;
  void flushContainer();
  // Places an encoded container: into the piece, or onto the file.
  void place(cram::EncodedContainer& c);
  // Waits for the oldest pending job and places its container.
  void completeOldest();
  // Waits for every pending job, placing their containers when `place`.
  void drain(bool place);
  void discard();
  // Hands encoded records back for reuse.
  void recycle(std::vector<BamRecord*>& records);
  FAHandle* reference_;
  std::unique_ptr<CramContainerSink> sink_;
  std::vector<BamRecord*> pending_;
  // Records of encoded containers, reused for the next ones: copying into a
  // block that has the room spares an allocation and a free per record.
  std::vector<BamRecord*> spare_;
  FILE* out_ = nullptr;
  int64_t offset_ = 0;
  std::vector<uint8_t> bytes_;  // the container being written, its room kept for the next
  std::string staged_;
  std::unique_ptr<CramData> piece_;
  thread_coop* pool_ = nullptr;
  size_t slots_ = 0;  // jobs in flight at most: one per worker, up to 32
  std::deque<std::unique_ptr<Job>> jobs_;  // oldest first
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
  std::vector<uint8_t> bytes_;  // the container being written, its room kept for the next
  std::string staged_;
  bool open_ = false;
};
