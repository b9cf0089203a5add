// Writers of aligned reads: one file at a time, or one file assembled from
// pieces written in parallel.
//
// `ReadWriter` writes records to one output.  `BamWriter` writes either a
// complete file (header, records, end-of-file block and, when asked, a .bai
// built while the records go out) or a shard piece: records only, written
// by one walker to a temporary file, whose index information it keeps as a
// `BamIndexData` for the parallel writer.
//
// `ParallelReadWriter` builds one output from such pieces.  The calling
// pattern of an algorithm:
//   open(header) once during init;
//   per shard, on a walker: a BamWriter opened on a temporary name with
//     writeHeader false and buildIndex true, records written, finish(), and
//     a ParallelReadWriter::Result {bamWriter.outputPath, bamWriter.takeData()};
//   merge(result) on the output thread, strictly in shard order;
//   close() in the algorithm's finish.
// The final BAM is the header's compressed blocks, each piece's blocks
// without its end-of-file block, and one end-of-file block; nothing is
// decompressed or recompressed, and the pieces' index data are shifted into
// the final .bai.
//
// A write that fails leaves no output behind that could pass for a
// complete one: a complete file and its index are written under staging
// names beside them (staging.h) and renamed only once whole, an earlier
// file of the output's name is removed when the new one is opened, and a
// failure removes what was written (regular files only; never standard
// output or devices) before it is reported.  A killed run leaves at most a
// staging file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "readdata/bam/BamRecord.h"
#include "readdata/io/BlockingQueue.h"

class BAMImpl;
class BamIndex;
class BamIndexHelper;
class FAHandle;
class thread_coop;

using WriterOptions = std::map<std::string, std::string>;

// What a shard writer hands to the parallel writer besides its file.
class WriterDataImpl {
 public:
  virtual ~WriterDataImpl() = default;
};

// One record's place in the index.
struct BamIndexEntry {
  int32_t tid;        // -1 for a record without coordinates
  int32_t pos;
  int32_t end;        // exclusive reference end, from the CIGAR
  uint32_t flagWord;  // the record's SAM flag (the unmapped bit is counted)
  uint64_t voffset;   // virtual offset of the record's first byte (provisional in async mode)
};

// Index information of one shard piece: entries not yet handed to a
// builder, and the partial builders that took the others.  A partial
// builder covers one contig (or the records without coordinates), so a
// piece that runs into the next contig gets a second one.
class BamIndexData : public WriterDataImpl {
 public:
  BamIndexData() = default;
  BamIndexData(const BamIndexData&) = delete;
  BamIndexData& operator=(const BamIndexData&) = delete;
  ~BamIndexData() override { clear(); }
  void clear();
  // Moves everything into a new object and leaves this one empty.
  BamIndexData* release();

  std::deque<BamIndexEntry> entries;
  std::vector<BamIndexHelper*> builders;  // owned, in file order
};

// Creates and opens a BAM stream on `path` ("-" is standard output), writes
// the header when writeHeader is set and, with buildIndex too, creates an
// index for indexPath whose builder starts just after the header.  Throws
// RuntimeError on failure.
void openBam(const char* path, BamHeader* header, bool writeHeader, int32_t level, BAMImpl** stream,
             const char* indexPath, BamIndex** index, BamIndexHelper** builder, bool buildIndex);
// Feeds a piece's index data into builder with every offset moved by shift.
void addIndexData(BamIndexHelper* builder, BamIndexData* data, int64_t shift);

class ReadWriter {
 public:
  ReadWriter(const std::string& path, const WriterOptions& options);
  virtual ~ReadWriter();
  ReadWriter(const ReadWriter&) = delete;
  ReadWriter& operator=(const ReadWriter&) = delete;

  // A BamWriter when format is "bam" in any case; any other format asks for
  // CRAM, which this build refuses with InvalidArgument naming the file.
  static ReadWriter* create(const std::string& path, FAHandle* reference,
                            const WriterOptions& options, const std::string& format);

  // Opens a new output (path null: the writer's own path); throws on failure.
  virtual void open(const char* path, BamHeader* header, bool writeHeader, bool buildIndex);
  // Completes the output: 0, or -1 with errorCode()/errorText().
  virtual int32_t finish() = 0;
  // 0, or -1 with errorCode()/errorText().
  virtual int32_t write(BamRecord* record) = 0;
  // Hands block compression of the current output to tasks of pool.
  virtual void setAsync(thread_coop* pool) {}
  virtual int32_t errorCode() const { return errCode; }
  virtual const char* errorText() const { return errText.c_str(); }

  // The piece's data after finish(), handed to the caller.
  WriterDataImpl* takeData();

  std::string path;
  std::string outputPath;  // the name the last open() used
  int32_t writeHeader = 0;
  int32_t buildIndex = 1;
  int32_t compressionLevel = -1;
  WriterDataImpl* data = nullptr;
  WriterOptions options;
  int32_t errCode = 0;
  std::string errText;
};

class BamWriter : public ReadWriter {
 public:
  BamWriter(const std::string& path, const WriterOptions& options);
  ~BamWriter() override;

  void open(const char* path, BamHeader* header, bool writeHeader, bool buildIndex) override;
  int32_t finish() override;
  int32_t write(BamRecord* record) override;
  void setAsync(thread_coop* pool) override;

  // Hands the pending entries to a builder; with end > 0 closes a piece's
  // builder there.  Throws RuntimeError on refused entries.
  void flushIndexData(int64_t end);

  BAMImpl* stream = nullptr;
  BamHeader* header = nullptr;  // not owned
  BamIndex* index = nullptr;
  BamIndexHelper* indexBuilder = nullptr;
  BamIndexData pendingBIData;
  thread_coop* asyncPool = nullptr;
  std::deque<BamIndexEntry> asyncBIData;

  // Entries handed to a builder at once.
  static constexpr size_t kIndexBatch = 1024;

 private:
  static void convertOffsets(void* user, int64_t provisional, int64_t real);
  static int64_t asyncMemory(void* user, int64_t flag);
  int32_t fail(int32_t code, const char* text);
  // Closes and removes a failed output and drops its index state.
  void discard();
  std::string indexPath_;
  // Staging names of a complete file and its index (empty: written in
  // place), renamed to outputPath and indexPath_ by finish().
  std::string stagedPath_;
  std::string stagedIndex_;
  bool live_ = false;  // an output is open or being finished: discard() removes it
};

class ParallelReadWriter {
 public:
  // One shard's piece: its file and the writer's data, both handed over.
  class Result {
   public:
    Result() = default;
    Result(std::string path, WriterDataImpl* data) : path(std::move(path)), data(data) {}
    virtual ~Result() { delete data; }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;

    std::string path;
    WriterDataImpl* data = nullptr;
  };

  ParallelReadWriter(const std::string& path, const WriterOptions& options);
  virtual ~ParallelReadWriter() = default;
  ParallelReadWriter(const ParallelReadWriter&) = delete;
  ParallelReadWriter& operator=(const ParallelReadWriter&) = delete;

  // A ParallelBamWriter when format is "bam" in any case; CRAM is refused
  // with InvalidArgument naming the file.
  static ParallelReadWriter* create(const std::string& path, FAHandle* reference,
                                    const WriterOptions& options, const std::string& format);

  // Writes the header of the final output; throws on failure.
  virtual void open(BamHeader* header) = 0;
  // Appends one piece and deletes result; throws on failure.
  virtual void merge(Result* result) = 0;
  // Completes the output and its index; throws on failure.
  virtual void close() = 0;

  std::string path;  // "-" is standard output
  int32_t compressionLevel = -1;
  WriterOptions options;
};

// Writes buffers to the output on a thread of its own, in queue order.
class AsyncWriteHelper {
 public:
  struct Buffer {
    uint8_t* bytes;
    int32_t capacity = kBufferSize;
    int32_t length = 0;   // bytes to write
    int32_t written = 0;  // bytes the last write wrote
    int32_t error = 0;    // errno of a failed write
  };
  static constexpr int32_t kBufferSize = 262144;
  static constexpr int32_t kBufferCount = 16;

  AsyncWriteHelper(FILE* out, const std::string& path);
  // Stops the thread; errors are dropped (finish() reports them).
  ~AsyncWriteHelper();

  // A free buffer, waiting for one; throws RuntimeError when its last write
  // failed.
  Buffer* getBuffer();
  // Queues a filled buffer for writing.
  void put(Buffer* buffer) { fullBuffers.push(buffer); }
  // Writes what is queued, stops the thread and frees the buffers; throws
  // RuntimeError when any write failed.
  void finish();

  FILE* out;
  std::string path;
  BlockingQueue<Buffer> freeBuffers;
  BlockingQueue<Buffer> fullBuffers;
  thread_coop* pool = nullptr;

 private:
  void run();
  void stop();
  std::vector<Buffer> buffers_;
  bool stopped_ = false;
};

class ParallelBamWriter : public ParallelReadWriter {
 public:
  ParallelBamWriter(const std::string& path, const WriterOptions& options);
  // An output that was opened but not closed is incomplete: it is removed,
  // never completed into a file that looks whole.
  ~ParallelBamWriter() override;

  void open(BamHeader* header) override;
  void merge(Result* result) override;
  void close() override;

  AsyncWriteHelper* writer = nullptr;
  FILE* out = nullptr;
  int64_t outOffset = 0;  // bytes written so far, without the end-of-file block
  uint8_t eofBlock[28] = {};
  BamIndex* index = nullptr;
  BamIndexHelper* indexBuilder = nullptr;

  // Pieces are copied in steps of this size.
  static constexpr size_t kCopyStep = 16384;

 private:
  // Stops the writer thread, closes and removes the output and its index.
  void abandon();
  std::string indexPath_;
  std::string stagedPath_;   // see BamWriter
  std::string stagedIndex_;
  bool abandoned_ = false;  // a failure removed the output; merge and close refuse
};
