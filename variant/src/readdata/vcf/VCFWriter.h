// The VCF writer: one output (plain, BGZF for a ".gz" name, or standard
// output for "-") and the position index built while it is written.
//
// Three ways to use it:
//  - directly: open, writeHeader, then per contig beginContig and the record
//    lines, each followed by IndexQueue::add; close finishes the last contig;
//  - sharded: each walker writes its shard through a clone into a temporary
//    file (open, beginContig, records, endContig into a Result, close); the
//    output thread hands each Result with its file to the main writer's
//    mergeTempFile in shard order, which appends the bytes (whole BGZF
//    blocks where possible) and moves the shard's index entries to where the
//    bytes now lie;
//  - appending finished, indexed VCF files with appendFile after checking
//    that their headers agree.
//
// With setAsync the output compresses blocks on the task pool; index entries
// and contig starts then wait in the IndexQueue with pending offsets until
// their block has been written.  The callbacks run on the thread driving the writer, so no
// lock is needed.
//
// Failures throw RuntimeError naming the writer, the file and the cause.  A
// failed write is noticed at the next record and at close, never left as a
// silently short file: a regular output is written under a staging name and
// renamed by close, so a failed or killed run leaves nothing under its name.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "readdata/index/GenomeIndex.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFHeader.h"

class thread_coop;
class VCFWriter;

class VCFWriter {
 public:
  // One contig part written by a shard or read from an appended file; the
  // second base of the per-shard results of algorithms that write VCF.
  class Result {
   public:
    Result() = default;
    explicit Result(GenomeIndex::ContigIndex* ci) : ci(ci) {}
    virtual ~Result() { delete ci; }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;

    GenomeIndex::ContigIndex* ci = nullptr;  // owned
  };

  class IndexQueue {
   public:
    explicit IndexQueue(VCFWriter* writer) : writer_(writer) {}
    // Indexes the record just written, covering [start, end), at the
    // output position after its line.
    void add(uint32_t start, uint32_t end);
    // Makes the output write every pending block, applying every entry.
    void flush();
    // Block callback of the output: entries up to `pendingEnd` lie at
    // themselves plus (realEnd - pendingEnd).
    static void apply(void* queue, int64_t pendingEnd, int64_t realEnd);
    // Queues the start of `next` (the writer's new current contig) at the
    // output's pending position: once every earlier entry is applied, the
    // contig before it is finished and `next` starts where its bytes lie.
    // Nothing waits for the blocks in flight.
    void beginContig(GenomeIndex::ContigIndex* next);
    // Deletes the contig indexes still waiting in the queue (after a
    // failure) and empties it.
    void discard();

    struct Entry {
      uint32_t start;
      uint32_t end;
      int64_t offset;  // pending form
      // Not null: this entry starts that contig (owned until it starts).
      GenomeIndex::ContigIndex* begins = nullptr;
    };
    std::deque<Entry> q;
    thread_coop* pool = nullptr;

   private:
    VCFWriter* writer_;
    // The contig that the entries at the front of the queue belong to when
    // it is no longer the writer's current one (a later contig's start is
    // queued); owned until that start finishes it.  Null: they go to the
    // current contig.
    GenomeIndex::ContigIndex* started_ = nullptr;
    int32_t queuedStarts_ = 0;
  };

  // Writes one hand-formatted record line; when it ends the record is
  // indexed with its start and end.
  class RecordScope {
   public:
    RecordScope(VCFWriter& writer, uint32_t start, uint32_t end) : writer_(writer), start_(start), end_(end) {}
    ~RecordScope() noexcept(false);
    RecordScope(const RecordScope&) = delete;
    RecordScope& operator=(const RecordScope&) = delete;
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

   private:
    VCFWriter& writer_;
    uint32_t start_, end_;
  };

  explicit VCFWriter(const char* name);
  VCFWriter(const char* name, const GenomeIndex::Param& param);
  // Releases what close did not (after a failure).
  virtual ~VCFWriter();
  VCFWriter(const VCFWriter&) = delete;
  VCFWriter& operator=(const VCFWriter&) = delete;

  // Copies bytes [part.startOffset, part.endOffset) of src to the output and
  // adds the part's entries to the current contig.
  virtual void appendPart(IOHandle* src, const GenomeIndex::ContigIndex& part);
  // Appends one part read from src, continuing the current contig when the
  // part names it; a null r (or one without ci) only finishes the contig.
  virtual void merge(Result* r, IOHandle* src);
  // A writer of the same kind for one shard's temporary file: not opened,
  // sharing this writer's index for creating contig parts.
  virtual VCFWriter* clone();
  virtual void open(const char* path);
  virtual void close();
  virtual void beginContig(const char* contig);
  virtual GenomeIndex::ContigIndex* endContig(Result& r);
  virtual void appendFile(const char* path);
  virtual void writeHeader(const VCFHeader& header);
  // Block compression on the pool; 1 when the output accepted it.
  virtual int setAsync(thread_coop* pool);
  // The same with at most `slots` blocks in flight (0: the output's own
  // default) where the output is a BGZF stream.
  int setAsync(thread_coop* pool, int32_t slots);

  // Appends a shard's temporary file with its part.
  void mergeTempFile(Result* r, const char* path);
  // Throws when the output reports a write failure.
  void checkOutput();

  std::string name;
  std::string path;
  IOHandle* out = nullptr;
  IOHandle* parentOut = nullptr;
  GenomeIndex* index = nullptr;
  GenomeIndex::ContigIndex* current = nullptr;
  GenomeIndex::Param param;
  IndexQueue queue{this};
  // Where the output's bytes go until close: the staging file, or the
  // output path itself when written in place.  A reader that follows the
  // output while it grows opens this.
  const std::string& growingPath() const { return staged_.empty() ? path : staged_; }
  // The header lines (provenance lines left out) of the first file appended
  // with appendFile; later files must match them exactly.
  std::string headerDigest;
  bool is_clone = false;

 protected:
  // The staging file the output is written to until close renames it to
  // path (staging.h); empty when written in place.
  std::string staged_;
  // A new writer of this class; clone() fills in the shared state.
  virtual VCFWriter* create() const { return new VCFWriter(name.c_str(), param); }
  // Finishes `current` and registers it (or drops it when empty).
  void finishCurrent();
  // Finishes `done` and registers it (or drops it when empty).
  void retireContig(GenomeIndex::ContigIndex* done);
  // The index of a finished file that appendFile joins, adopted as the
  // output's own while the output has no records yet; null when the file
  // has no records and keepEmpty is false.
  std::unique_ptr<GenomeIndex> loadAppendedIndex(const char* file, bool keepEmpty);
  // Opens a finished file that appendFile joins and reads its header: copied
  // to the output when copyHeader, and compared, provenance lines aside,
  // with the first appended file's.  The header ends before the first line
  // that does not begin with '#' or that begins with headerEnd (when given);
  // the handle is left there.
  std::unique_ptr<IOHandle> openAppendedBody(const char* file, bool copyHeader, const char* headerEnd);

 private:
  // The 0-based start of the record at `offset` of an appended file.
  uint32_t firstRecordStart(IOHandle* src, int64_t offset, const char* file);
  // Start of the first record of the last part appendFile joined to the
  // current contig.
  uint32_t appendedFirst_ = 0;
};

// Copies a sorted VCF file to `output` (BGZF for a ".gz" name) while building
// its index, or, with a null output, indexes `input` in place.  `name`
// begins every message; `pool` (may be null) compresses the output.
void compressAndIndexVcf(const char* name, thread_coop* pool, const char* input, const char* output);

// Start of the value of END in an INFO column (at its start or after a ';'),
// or null when there is none.
const char* infoEndValue(const char* info);
