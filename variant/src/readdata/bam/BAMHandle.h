// The reader and writer of one aligned-read file, and the region cursor.
//
// `BAMHandle` is the abstract handle of one BAM or CRAM file; `BAMImpl`
// (BAMImpl.h) implements it for BAM.  Inputs are opened by content through
// openAlignmentFile, with their index attached.  Records of a region are
// read through a `BAMHandle::FetchState`: the index gives the file ranges
// that may hold the region's records, and the cursor delivers, in file
// order, exactly the records overlapping the region.  Consecutive windows of
// one contig continue reading where the previous window stopped, with
// neither an index query nor a seek.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/index/IndexChunk.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/io/IOHandle.h"

class FAHandle;
class thread_coop;

// Index of an alignment file: the .bai of BAM files, or CRAM's own index.
class BamIndexBase {
 public:
  // buildMode: 0 a missing index is an error, 1 it is built and saved, 2 or
  // more the index is always rebuilt and saved.
  BamIndexBase(const char* path, int32_t buildMode) : path(path ? path : ""), buildMode(buildMode) {}
  // Saves an index built in memory.
  virtual void finish() = 0;
  virtual ~BamIndexBase() = default;
  // Appends the chunks that may hold records of contig tid overlapping
  // [beg, end) to `chunks`, then sorts and merges the whole list.  0, or 1
  // when nothing can match (negative or unknown contig, end below beg).
  virtual int32_t query(int32_t tid, int32_t beg, int32_t end, std::vector<IndexChunk>& chunks) = 0;
  // Number of contigs the index describes, -1 when it does not say.
  virtual int32_t contigCount() const { return -1; }

  std::string path;
  std::string file;  // the index file read, empty for one built in memory
  int32_t modified = 0;
  int32_t buildMode;
  int32_t status = 0;  // -2: a record fell outside the bin scheme; not saved
  int32_t byteSwap = 0;
};

// Reading work of a handle, printed with BAMCACHE_DUMPSTAT.
struct ReadStats {
  int64_t fills = 0;    // fetches
  int64_t seeks = 0;    // fetch-state seeks to another offset
  int64_t fseeks = 0;   // ... into another BGZF block
  int64_t records = 0;  // records read inside a chunk or sequentially
  int64_t skipped = 0;  // records read and passed over
  int64_t dropped = 0;  // fetches ended at a record past the region
  int64_t fetched = 0;  // reads handed out (counted by the read cache)
  void add(const ReadStats& o);
};

class BAMHandle {
 public:
  // Cursor over the records of one region at a time; see fetch().
  class FetchState {
   public:
    explicit FetchState(BAMHandle* handle) : handle(handle) {}
    virtual ~FetchState();
    FetchState(const FetchState&) = delete;
    FetchState& operator=(const FetchState&) = delete;

    // Positions `record` on the first record of contig tid that overlaps
    // [beg, end) and starts at or after minPos, or sets it to null.  A
    // negative tid selects the reads without coordinates; a second such
    // fetch continues where the previous batch stopped.  Throws
    // RuntimeError on read failures and when the handle has no index.
    virtual void fetch(int32_t tid, int32_t beg, int32_t end, int32_t minPos);
    // Moves the handle to a virtual offset (no-op when already there).
    virtual int32_t seek(int64_t voffset);
    // Moves `record` to the next record of the region, or to null.
    void next();

    BAMHandle* handle;
    BamRecord* record = nullptr;  // current record, owned; null at the end
    BamRecord* last = nullptr;    // look-ahead kept for the next fetch
    int32_t tid = 0;
    int32_t beg = -1;
    int32_t end = -1;
    int32_t minPos = -1;
    int32_t chunkIndex = -1;
    int32_t linear = 0;  // reading straight on since the first record at or after beg
    std::vector<IndexChunk> chunks;

   protected:
    // -1 the record lies before the region, 0 in it, 1 past it.
    int relation(const BamRecord* r) const;
    void clear();
    bool readSequential();
    bool readInChunks();
    // Throws the "index does not match" failure when the handle's last error
    // may come from an index of another file; returns otherwise.  voffset is
    // where the index pointed, -1 when not known (then it returns).
    void throwUnreadableAtIndexOffset(int64_t voffset) const;
    void queryIndex(int32_t tid, int32_t beg, int32_t end);
    void dropRecord();
  };

  BAMHandle(const char* path, const char* format);
  BAMHandle(IOHandle* stream, const char* path, const char* format);
  virtual ~BAMHandle();
  BAMHandle(const BAMHandle&) = delete;
  BAMHandle& operator=(const BAMHandle&) = delete;

  // Opens the file by mode ("r", "w", "wb9", ...); throws on failure.
  virtual void open(const char* mode) = 0;
  virtual int32_t close() = 0;
  virtual void setReference(FAHandle* ref) { reference = ref; }
  virtual bool setOptions(const std::map<std::string, std::string>& options) { return true; }
  // A new handle reading the same file through its own stream, sharing the
  // index; null when this handle is not open.
  virtual BAMHandle* clone() = 0;
  virtual int32_t errorCode() const { return errCode; }
  virtual const char* errorText() const { return errText.c_str(); }
  virtual void startAsync(thread_coop* pool, IOHandle::BlockCallback blockCallback, void* userValue,
                          IOHandle::SizeHint sizeHint) = 0;
  virtual FetchState* newFetchState() = 0;
  virtual int32_t readHeader() = 0;
  virtual int32_t writeHeader() = 0;
  virtual int32_t rewind() = 0;
  // Moves to the unplaced reads at the end of the file, where the index says
  // they start; `unplacedOffset` is that offset, -1 when not known.
  virtual int32_t seekUnplaced() = 0;
  // Reads the next record into *record (allocated when null): bytes
  // consumed, 0 at the end of the file, -1 on failure (errorCode/errorText).
  virtual int32_t read1(BamRecord** record) = 0;
  virtual int32_t write(BamRecord* record) = 0;
  virtual int64_t tell() = 0;
  virtual int32_t seek(int64_t voffset) = 0;
  virtual int32_t flush() = 0;
  // Attaches an index, which the handle then owns.
  virtual void setIndex(BamIndexBase* index);
  virtual void setHeader(BamHeader* header) { this->header = header; }
  virtual int32_t eofSize() = 0;
  virtual const char* indexSuffix() = 0;
  virtual int64_t recordCount() { return 0; }
  virtual bool hasIndexStats() { return false; }

  // The header, read on first need; null when it cannot be read.
  BamHeader* getHeader();

  std::string path;
  std::string format;
  int64_t unplacedOffset = -1;
  BamHeader* header = nullptr;
  BamIndexBase* index = nullptr;
  int32_t ownsIndex = 0;
  FAHandle* reference = nullptr;
  IOHandle* stream = nullptr;
  int32_t errCode = 0;
  std::string errText;
  ReadStats stats;
  ReadStats* parentStats = nullptr;  // the handle this one was cloned from

 protected:
  void setError(int32_t code, const char* text) {
    errCode = code;
    errText = text ? text : "";
  }
};

// True when the path opens and starts with the 26-byte CRAM file definition.
bool isCramFile(const char* path);

// Opens an input by content: BAM, or CRAM (which needs a reference when an
// index is wanted).  With withIndex, the file's index is loaded and attached
// (a missing index is an error).  The header is not read here.
BAMHandle* openAlignmentFile(const char* path, FAHandle* reference, bool withIndex);
// The same over an already open stream; type "CRAM" (any case) selects CRAM.
BAMHandle* openAlignmentStream(IOHandle* stream, const char* path, const char* type,
                               FAHandle* reference, bool withIndex);
// Frees what readers keep on the calling thread for its next records (a
// CRAM slice's decoding buffers), for a thread done reading: kept, they are
// freed only as the thread ends.
void releaseReaderThreadBuffers();
