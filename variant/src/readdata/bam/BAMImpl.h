// BAM files over BGZF, and their .bai index.
//
// `BAMImpl` reads and writes the binary BAM layout: magic "BAM\1", the
// header text, the reference list, then one record after another; closing a
// written file appends the BGZF end-of-file block.  Every record read is
// checked before anyone sees it: lengths against its block, the name's
// terminator, contig and mate contig against the header.
//
// `BamIndex` holds a .bai in memory (per contig: bins of chunks plus a
// linear index of 16 kb windows), loaded from the file next to a BAM input
// or built by a scan, and answers region queries.  `BamIndexHelper` builds
// one record by record while a file is written or scanned, and merges the
// partial indexes of shard files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "readdata/bam/BAMHandle.h"

class BGZFHandle;

class BAMImpl : public BAMHandle {
 public:
  // Error codes left in errCode.
  static constexpr int32_t kBadHeader = 32;      // "Invalid BAM header"
  static constexpr int32_t kTruncated = 64;      // "corrupted or truncated"
  static constexpr int32_t kBadTid = 128;        // "out of bound tid"
  static constexpr int32_t kEmptyName = 256;     // "empty query name"
  static constexpr int32_t kIndexMismatch = 512; // index and header disagree
  static constexpr int32_t kEofSize = 28;

  explicit BAMImpl(const char* path);
  BAMImpl(IOHandle* stream, const char* path);
  ~BAMImpl() override;

  void open(const char* mode) override;
  int32_t close() override;
  BAMImpl* clone() override;
  void startAsync(thread_coop* pool, IOHandle::BlockCallback blockCallback, void* userValue,
                  IOHandle::SizeHint sizeHint) override;
  FetchState* newFetchState() override { return new FetchState(this); }
  int32_t readHeader() override;
  int32_t writeHeader() override;
  int32_t rewind() override;
  int32_t seekUnplaced() override;
  int32_t read1(BamRecord** record) override;
  int32_t write(BamRecord* record) override;
  int64_t tell() override;
  int32_t seek(int64_t voffset) override;
  int32_t flush() override;
  // Takes the index; throws when it cannot serve this file's header.
  void setIndex(BamIndexBase* index) override;
  void setHeader(BamHeader* header) override;
  int32_t eofSize() override { return kEofSize; }
  const char* indexSuffix() override { return ".bai"; }
  int64_t recordCount() override;
  bool hasIndexStats() override { return true; }
  // Writes one record of n data bytes: 36 + n, or -1.  The bin written is
  // the one of the record's CIGAR extent, whatever the record holds.
  virtual int32_t write1(const BamRecord* record, int32_t n, const uint8_t* data);

  // Starts a new BGZF block when n more bytes would not fit the current one.
  void ensureRoom(size_t n);

  BGZFHandle* bgzf = nullptr;
  int32_t byteSwap = 0;
  int32_t ownsHeader = 0;

 private:
  void copyStreamError();
  // Contig count records are checked against: the header's, or for a clone
  // the parent's; -1 when unknown.
  int32_t targetLimit() const { return header ? header->n_targets : cloneTargets_; }
  // Refuses an index whose contig count differs from the header's.
  bool indexMatchesHeader(const char** why);
  int32_t cloneTargets_ = -1;
  BamHeader* ownedHeader_ = nullptr;  // the last header readHeader built
};

class BamIndex : public BamIndexBase {
 public:
  using BinMap = std::map<int32_t, std::vector<IndexChunk>>;

  // Loads the index of the BAM file `path` (path.bai, or path with ".bam"
  // replaced by ".bai"); buildModeText as BamIndexBase says.
  BamIndex(const char* path, const char* buildModeText);
  // An empty index of contigCount contigs to be built and saved to `path`.
  BamIndex(const char* path, int32_t contigCount);
  ~BamIndex() override = default;

  void finish() override;
  int32_t query(int32_t tid, int32_t beg, int32_t end, std::vector<IndexChunk>& chunks) override;
  int32_t contigCount() const override { return n_ref; }
  // Where the records without coordinates begin: (offset, exact).  Not
  // exact: only the end of the last indexed chunk, to be scanned on from.
  std::pair<uint64_t, bool> lastOffset(bool cramMode) const;
  // n_no_coor plus the mapped and unmapped counts of every contig.
  int64_t recordCount() const;
  // True when every contig length fits the bin scheme (below 2^29).
  static bool checkContigLengths(const BamHeader* header);

  void save(const char* path);
  void load(const char* path);
  void buildFromFile(const char* path);
  void print(FILE* out) const;
  bool compare(const BamIndex& other, FILE* out) const;
  void clear();

  int32_t n_ref = 0;
  uint64_t n_no_coor = 0;
  std::vector<BinMap> bins;
  std::vector<std::vector<uint64_t>> linear;
};

class BamIndexBaseHelper {
 public:
  virtual ~BamIndexBaseHelper() = default;
  virtual int32_t merge(BamIndexBaseHelper* other, int32_t tid, int64_t shift,
                        bool unsetIsAllOnes) = 0;
  virtual void mergeAll(BamIndexBaseHelper* other, int64_t shift) = 0;
  virtual void close() = 0;
};

class BamIndexHelper : public BamIndexBaseHelper {
 public:
  // Builds into the arrays of `index` (not owned), whose first record
  // starts at startOffset.
  BamIndexHelper(BamIndex* index, uint64_t startOffset);
  // Builds into arrays of its own (a shard builder, start offset 0).
  BamIndexHelper(int32_t contigCount, uint64_t startOffset, int32_t baseTid = 0);
  ~BamIndexHelper() override;

  int32_t merge(BamIndexBaseHelper* other, int32_t tid, int64_t shift, bool unsetIsAllOnes) override;
  void mergeAll(BamIndexBaseHelper* other, int64_t shift) override;
  void close() override {}
  // Closes the open chunk at endOffset and, unless partial, completes the
  // index (joins chunks within one block, fills the linear gaps).
  virtual void finish(uint64_t endOffset, bool partial);
  // Adds a record starting at virtual offset `offset`: 0, -1 for the first
  // record without coordinates, -2 when outside the bin scheme.  Throws on
  // records out of order.
  virtual int32_t add(int32_t tid, int32_t beg, int32_t end, uint32_t flag, uint64_t offset,
                      const char* name);
  // add() with the extent taken from the record's CIGAR, never from a
  // cached end that may be stale.
  int32_t addRecord(const BamRecord* record, uint64_t offset);

  int32_t baseTid;
  int32_t contigCount;
  int32_t lastBin = -1;
  int32_t saveBin = -1;
  int32_t firstBin = -1;
  int32_t lastCoor = -1;
  int32_t lastTid = -1;
  int32_t saveTid = -1;
  uint64_t saveOff;
  uint64_t lastOff;
  uint64_t nMapped = 0;
  uint64_t nUnmapped = 0;
  uint64_t offBeg;
  uint64_t offEnd;
  uint64_t nNoCoor = 0;
  uint64_t firstUnplacedOff = ~uint64_t(0);
  int32_t linearBase = 0;
  uint64_t* noCoorOut = nullptr;
  BamIndex::BinMap* bins;
  std::vector<uint64_t>* linear;
  int32_t ownsArrays;

 private:
  BamIndex::BinMap& binsOf(int32_t tid);
};
