// Window-by-window reading of an indexed VCF file (plain or BGZF).
//
// An algorithm opens one primary cache per VCF input while it is built; each
// worker takes a copy, which shares the position index and reads through its
// own handle.  Per shard setContig, per step load(start, end) and then
// get(start, end): the events returned are the record lines overlapping the
// window, split in place inside memory blocks and never copied.  A record
// overlaps a window by its REF length, or by its INFO END when it has one.
//
// Windows move forward.  Records wholly before the window are passed over;
// blocks whose records all end before the window start go back to a
// per-thread free list.  A window that starts close behind the loaded end is
// served by reading on, without an index query or a seek.
//
// Failures throw RuntimeError naming the file.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "readdata/bam/Contig.h"
#include "readdata/index/GenomeIndex.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFHeader.h"

class FAHandle;

// One record line, split in place: CHROM to FORMAT are NUL-terminated, the
// sample columns keep their tabs.
struct VCFCacheEvent {
  char* line = nullptr;
  uint32_t pos = 0;  // POS - 1
  uint32_t end = 0;  // INFO END when present, else pos + REF length
  // Starts of ID, REF, ALT, QUAL, FILTER, INFO, FORMAT and the first sample
  // column relative to `line`, then one past the terminating NUL; a column
  // the line lacks has that last value.
  uint32_t offsets[9] = {};
  uint32_t columnCount = 0;  // how many of the first eight are present

  // Column 0 CHROM, 1 POS ... 9 the sample columns; empty when absent.
  const char* column(int i) const {
    if (i == 0) return line;
    if (i == 1) return line + std::char_traits<char>::length(line) + 1;
    return line + offsets[i - 2];
  }
  bool hasColumn(int i) const { return i < 2 || uint32_t(i - 2) < columnCount; }

  // 0, or -1 for a malformed line.
  static int parse(VCFCacheEvent& event, char* line);

  // Walks the INFO items (sample < 0) or the FORMAT keys paired with one
  // sample's values, without copying.  Keys and values are bounded by their
  // lengths, not terminated.
  class FieldIter {
   public:
    FieldIter(const VCFCacheEvent& event, int sample);
    // Moves to the next item; false (index -1) when there is none.
    bool next();
    bool valid() const { return index >= 0; }

    const VCFCacheEvent* event;
    int32_t sample;
    int32_t index = -1;  // 1-based number of the current item, -1 at the end
    const char* sampleEnd = nullptr;
    const char* key = nullptr;
    const char* value = nullptr;  // null for an INFO flag
    int32_t keyLength = 0;
    int32_t valueLength = 0;

   private:
    bool setItem();
  };
};


class VCFCache {
 public:
  using Event = VCFCacheEvent;

  struct Block {
    Block* next;
    uint32_t used;      // bytes of complete lines kept
    uint32_t capacity;  // bytes of text
    uint32_t minStart;  // smallest pos kept, 0xFFFFFFFF while empty
    uint32_t maxEnd;    // largest end kept, 0 while empty
    uint32_t eventCount;
    char* text() { return reinterpret_cast<char*>(this + 1); }
  };

  // Process-wide settings, read from the environment by the first cache.
  struct Settings {
    int32_t maxRecordSize = 16777216;
    int32_t blockSize = 16384;
    int32_t minSkip = 2000;
    bool dumpStat = false;
  };
  static const Settings& settings();
  // A size setting: a positive decimal number with an optional K, M or G
  // suffix; anything else (or a value beyond 31 bits) gives `fallback`.
  static int32_t parseSize(const char* text, int32_t fallback);

  VCFCache(const char* path, const GenomeIndex::Param& param = {});
  // A copy for another thread: same index, its own handle, empty window.
  VCFCache(const VCFCache& other);
  VCFCache& operator=(const VCFCache&) = delete;
  ~VCFCache();

  // Selects the contig of later loads (null: none).
  void setContig(const char* name);
  // Makes the events cover every record of the contig overlapping [start, end).
  void load(uint32_t start, uint32_t end);
  // Appends the events overlapping [start, end), in file order.  They stay
  // valid until the next load, setContig or destruction.
  void get(uint32_t start, uint32_t end, std::vector<const Event*>& out) const;

  void readHeader(VCFHeader& header);
  // The header and the first record, which is parsed into `buffer`; null
  // when the file holds no record.
  Event* readHeaderAndFirst(VCFHeader& header, std::vector<char>& buffer);
  // The index's contigs, lengths completed from the header when the index
  // stores none.
  std::vector<Contig>& getContigs();
  // Compares the header's contigs with the reference; messages on stderr.
  bool checkHeaderContigs(const VCFHeader& header, const std::vector<Contig>& reference,
                          const std::map<std::string, int32_t>& referenceIndex, bool strict);
  bool checkContigs(const std::vector<Contig>& reference, const std::map<std::string, int32_t>& referenceIndex,
                    bool strict);
  // A private block size (the next power of two above size when that exceeds
  // the shared size); only while no block is held.
  void setCacheBlockSize(int size);

  const std::string& filePath() const { return path; }
  const std::deque<Event>& cachedEvents() const { return events; }

  struct Stats {
    int64_t fills = 0, seeks = 0, records = 0, skipped = 0, dropped = 0, fetched = 0;
    int64_t maxBlockCount = 0, maxBlockSize = 0;
  };
  const Stats& stats() const { return stats_; }
  // Shared-size blocks allocated by every cache of the process.
  static int64_t blocksAllocated();

 private:
  void reset();
  void fill(uint32_t from, uint32_t to, uint32_t previousEnd);
  Block* newBlock();
  void releaseBlock(Block* b);
  void queueBlock(Block* b);
  const std::vector<Contig>* chooseGroup(const std::map<std::string, std::vector<Contig>>& groups);

  std::string path;
  GenomeIndex* index = nullptr;
  IOHandle* handle = nullptr;
  bool isCopy = false;
  GenomeIndex::ContigIndex* contig = nullptr;
  uint32_t loadedStart = 0;
  uint32_t loadedEnd = 0;
  std::deque<Event> events;
  bool continuing = false;
  Stats stats_;
  Stats* statsTarget = nullptr;
  Block* head = nullptr;
  Block* tail = nullptr;
  int32_t blockCount = 0;
  int32_t blockSize = 0;
};

// Opens the VCF through a cache and checks its contigs against the
// reference's; true without a reference.
bool checkVcfAgainstReference(FAHandle* reference, const char* vcfPath, int strict);
