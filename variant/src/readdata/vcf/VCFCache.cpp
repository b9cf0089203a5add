/*
 * Keeps the records of an indexed VCF that overlap a moving window, and also checks header contigs
 * and turns a cached line into a VCFRecord. setContig selects a contig index. load drops leading
 * blocks whose records all end before the window, then fill reads lines either after an index
 * query and seek or by reading on from the current offset. Each line is parsed in place into an
 * Event appended to a deque in file order, and get scans that deque. Line text lives in malloc'd
 * blocks chained from head to tail, and shared-size blocks are recycled through a thread-local
 * free list. Copies share the primary's index and add their statistics to the primary's under a
 * mutex, so the primary must outlive them.
 */
#include "readdata/vcf/VCFCache.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

// Counts only shared-size blocks taken from malloc, summed over all threads; it is atomic because
// caches on different threads may allocate at the same moment.
std::atomic<int64_t> gBlocksAllocated{0};
// Serializes copies' destructors when they add their statistics into the same primary Stats.
std::mutex gStatsMutex;

// Shared-size blocks released by this thread, reused before allocating.
struct FreeBlocks {
  VCFCache::Block* head = nullptr;
  int64_t count = 0;
  // Runs at thread exit because the list is thread_local, freeing the blocks this thread still
  // holds.
  ~FreeBlocks() {
    while (head) {
      VCFCache::Block* b = head;
      head = b->next;
      std::free(b);
    }
  }
  void push(VCFCache::Block* b) {
    b->next = head;
    head = b;
    ++count;
  }
  VCFCache::Block* pop() {
    VCFCache::Block* b = head;
    if (b) {
      head = b->next;
      --count;
    }
    return b;
  }
};
// One list per thread, so push and pop need no lock; a block released on one thread is reused only
// by caches on that thread.
thread_local FreeBlocks tFreeBlocks;

// Header and text share one malloc: a 16384-byte request leaves 16384 - sizeof(Block) bytes of
// text. Only capacity is set here; newBlock sets the rest.
VCFCache::Block* allocateBlock(size_t size) {
  auto* b = static_cast<VCFCache::Block*>(std::malloc(size));
  if (!b) throw std::bad_alloc();
  b->capacity = uint32_t(size - sizeof(VCFCache::Block));
  return b;
}

// Value after "END=" at the start of INFO or right after a ';', or null.
const char* findInfoEnd(const char* info, const char* stop) {
  // An item matches only where it starts, so "XEND=5" is passed over. For "DP=5;END=200" the test
  // fails at "DP", memchr finds the ';', and the next test returns a pointer to "200".
  const char* p = info;
  while (p + 4 <= stop) {
    if (std::memcmp(p, "END=", 4) == 0 && (p == info || p[-1] == ';')) return p + 4;
    const void* semi = std::memchr(p, ';', size_t(stop - p));
    if (!semi) break;
    p = static_cast<const char*>(semi) + 1;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings

int32_t VCFCache::parseSize(const char* text, int32_t fallback) {
  if (!text || !*text) return fallback;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  // Zero, negative, non-numeric and out-of-range numbers all give the fallback.
  if (end == text || errno || v <= 0) return fallback;
  long long mult = 1;
  if (*end == 'K' || *end == 'k') mult = 1024, ++end;
  else if (*end == 'M' || *end == 'm') mult = 1048576, ++end;
  else if (*end == 'G' || *end == 'g') mult = 1073741824, ++end;
  // Anything after one suffix letter, as in "16KB", is refused; "16K" gives 16 * 1024 = 16384.
  if (*end) return fallback;
  // The settings are 32-bit: a larger value cannot be honoured, so it is
  // refused like any other malformed value.
  if (v > 0x7FFFFFFFLL / mult) return fallback;
  return int32_t(v * mult);
}

const VCFCache::Settings& VCFCache::settings() {
  // A function-local static is initialised once, thread-safely, by the first caller; later
  // environment changes have no effect.
  static const Settings s = [] {
    Settings r;
    r.maxRecordSize = parseSize(std::getenv("MAX_VCF_RECORD_SIZE"), r.maxRecordSize);
    r.blockSize = parseSize(std::getenv("VCFCACHE_BLOCKSIZE"), r.blockSize);
    r.minSkip = parseSize(std::getenv("VCFCACHE_MINSKIP"), r.minSkip);
    r.dumpStat = std::getenv("VCFCACHE_DUMPSTAT") != nullptr;
    // A block must hold its own header and at least a little text.
    if (size_t(r.blockSize) < sizeof(Block) + 64) r.blockSize = int32_t(sizeof(Block) + 64);
    return r;
  }();
  return s;
}

int64_t VCFCache::blocksAllocated() { return gBlocksAllocated.load(); }

// ---------------------------------------------------------------------------
// Event parsing and field iteration

int VCFCacheEvent::parse(VCFCacheEvent& ev, char* line) {
  // The line is modified in place: each tab up to the first sample column becomes a NUL.
  ev.line = line;
  char* tab = std::strchr(line, '\t');
  if (!tab) return -1;
  *tab = '\0';
  char* p = tab + 1;
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + uint64_t(*p - '0');
    if (v > 0xFFFFFFFFULL) return -1;
    ++p;
  }
  // POS must be followed directly by a tab, so a non-digit in POS, or a line ending after POS, is
  // malformed.
  if (*p != '\t') return -1;
  *p++ = '\0';
  // POS 0 (or empty) lies before the contig's first base and overlaps no
  // window.  Taken as the largest position it would end every window walk
  // early and hide the records after it, so it is held at 0 with a span
  // ending at most at 0.
  bool beforeStart = v == 0;
  // 1-based POS 100 becomes pos 99.
  ev.pos = beforeStart ? 0 : uint32_t(v) - 1;
  // offsets[0] is where ID starts; the loop records up to seven more starts, splitting at most
  // through FORMAT, so the sample columns keep their tabs.
  ev.offsets[0] = uint32_t(p - line);
  ev.columnCount = 1;
  char* col = p;
  while (ev.columnCount < 8) {
    char* t = std::strchr(col, '\t');
    if (!t) break;
    *t = '\0';
    col = t + 1;
    ev.offsets[ev.columnCount++] = uint32_t(col - line);
  }
  // Absent columns and offsets[8] all take the position one past the line's final NUL, so
  // hasColumn, not an offset, tells whether a column exists.
  uint32_t past = uint32_t(col - line) + uint32_t(std::strlen(col)) + 1;
  for (uint32_t i = ev.columnCount; i < 9; ++i) ev.offsets[i] = past;
  if (ev.columnCount >= 6) {
    const char* info = line + ev.offsets[5];
    if (const char* e = findInfoEnd(info, info + std::strlen(info))) {
      // END is used as it stands: POS 100 with END=200 gives pos 99 and end 200, the exclusive end
      // of 0-based [99, 200).
      ev.end = uint32_t(std::strtol(e, nullptr, 10));
      return 0;
    }
  }
  // REF length is the gap from REF to ALT less its NUL: POS 100 with REF "ACG" gives end 99 + 3 =
  // 102, and POS 0 with "ACG" gives end 2.
  uint32_t refLength = ev.columnCount >= 2 ? ev.offsets[2] - ev.offsets[1] - 1 : 0;
  ev.end = beforeStart ? (refLength ? refLength - 1 : 0) : ev.pos + refLength;
  return 0;
}

VCFCacheEvent::FieldIter::FieldIter(const VCFCacheEvent& ev, int sample) : event(&ev), sample(sample) {
  if (sample < 0) {
    if (ev.columnCount < 6) return;
    key = value = ev.line + ev.offsets[5];
  } else {
    // Finds the chosen sample by skipping that many tabs from the first sample column; too few
    // columns, or no INFO in INFO mode, leave index -1.
    if (ev.columnCount < 8) return;
    key = ev.line + ev.offsets[6];
    const char* v = ev.line + ev.offsets[7];
    for (int i = 0; i < sample; ++i) {
      v = std::strchr(v, '\t');
      if (!v) return;
      ++v;
    }
    value = v;
    // sampleEnd bounds this sample's values because the sample columns were never split at their
    // tabs.
    sampleEnd = std::strchr(v, '\t');
    if (!sampleEnd) sampleEnd = v + std::strlen(v);
  }
  index = 0;
  setItem();
}

// Measures the item at key (and value) and counts it.
bool VCFCacheEvent::FieldIter::setItem() {
  // An INFO key ends at ';', '=' or NUL; only '=' gives a value, which ends at ';' or NUL, so an
  // item without '=' is a flag.
  if (sample < 0) {
    const char* p = key;
    while (*p && *p != ';' && *p != '=') ++p;
    keyLength = int32_t(p - key);
    if (*p == '=') {
      value = p + 1;
      const char* q = value;
      while (*q && *q != ';') ++q;
      valueLength = int32_t(q - value);
    } else {
      value = nullptr;
      valueLength = 0;
    }
  } else {
    const char* p = key;
    while (*p && *p != ':') ++p;
    keyLength = int32_t(p - key);
    const char* q = value;
    while (q < sampleEnd && *q != ':') ++q;
    valueLength = int32_t(q - value);
  }
  ++index;
  return true;
}

bool VCFCacheEvent::FieldIter::next() {
  if (index < 0) return false;
  if (sample < 0) {
    // An INFO walk ends when the current item is not followed by ';'.
    const char* stop = value ? value + valueLength : key + keyLength;
    if (*stop != ';') {
      index = -1;
      return false;
    }
    key = stop + 1;
  } else {
    // A sample walk ends when the FORMAT keys run out; values that run out first come back empty,
    // so FORMAT "GT:DP" with sample "0/1" yields DP with length 0.
    const char* k = key + keyLength;
    if (*k != ':') {
      index = -1;
      return false;
    }
    key = k + 1;
    const char* v = value + valueLength;
    value = v < sampleEnd ? v + 1 : sampleEnd;  // missing values are empty
  }
  return setItem();
}

// ---------------------------------------------------------------------------
// Construction and destruction

VCFCache::VCFCache(const char* file, const GenomeIndex::Param& param) : path(file) {
  // Reads the environment now, before any block is sized.
  settings();
  // Cleared so an open failure that sets no handle error reports this call's errno; EIO is
  // reported when neither gives a code.
  errno = 0;
  handle = IOHandle::openCompressed(file, "r");
  if (!handle || handle->errorCode()) {
    int code = handle && handle->errorCode() ? handle->errorCode() : errno;
    delete handle;
    handle = nullptr;
    throw RuntimeError(ERROR_MESSAGE("Failed to open vcf file %s: %s\n", file, std::strerror(code ? code : EIO)));
  }
  try {
    char head[1024];
    // Only the first 1023 bytes are checked, leaving one byte for the terminating NUL.
    int64_t n = handle->read(head, 1023);
    if (n < 0) throw RuntimeError(ERROR_MESSAGE("Failed to read vcf file %s: %s\n", file, handle->errorText()));
    if (n == 0) throw RuntimeError(ERROR_MESSAGE("Empty vcf file %s\n", file));
    head[n] = '\0';
    int major = 0, minor = 0;
    if (std::sscanf(head, "##fileformat=VCFv%d.%d", &major, &minor) != 2) {
      throw RuntimeError(ERROR_MESSAGE("Unrecognized format for vcf file %s\n", file));
    }
    if (major != 4) {
      throw RuntimeError(ERROR_MESSAGE("Unsupported format v%d.%d for vcf file %s\n", major, minor, file));
    }
    handle->seek(0, 0);
    index = GenomeIndex::createFor(file, param);
    if (!index->load(file)) throw RuntimeError(ERROR_MESSAGE("Failed to load index for %s\n", file));
  } catch (...) {
    delete index;
    index = nullptr;
    delete handle;
    handle = nullptr;
    throw;
  }
}

// The copy borrows the index, which its destructor does not delete, and writes its statistics into
// the source's Stats; it starts with no contig and no blocks, and it keeps the source's private
// block size.
VCFCache::VCFCache(const VCFCache& other)
    : path(other.path), index(other.index), isCopy(true), statsTarget(const_cast<Stats*>(&other.stats_)),
      blockSize(other.blockSize) {
  handle = other.handle->dup();
  if (!handle) throw RuntimeError(ERROR_MESSAGE("Failed to open vcf file %s: %s\n", path.c_str(), "dup failed"));
}

VCFCache::~VCFCache() {
  if (contig) {
    reset();
    continuing = false;
    loadedStart = loadedEnd = 0;
    index->releaseContigIndex(contig);
    contig = nullptr;
  }
  delete handle;
  if (!isCopy) delete index;
  // Only with VCFCACHE_DUMPSTAT set: a copy merges its counts into its source, and the primary
  // prints totals that include copies destroyed before it.
  if (settings().dumpStat) {
    if (isCopy) {
      std::lock_guard<std::mutex> lock(gStatsMutex);
      statsTarget->fills += stats_.fills;
      statsTarget->seeks += stats_.seeks;
      statsTarget->records += stats_.records;
      statsTarget->skipped += stats_.skipped;
      statsTarget->dropped += stats_.dropped;
      statsTarget->fetched += stats_.fetched;
      statsTarget->maxBlockCount = std::max(statsTarget->maxBlockCount, stats_.maxBlockCount);
      statsTarget->maxBlockSize = std::max(statsTarget->maxBlockSize, stats_.maxBlockSize);
    } else {
      std::fprintf(stderr,
                   "stat: %lu/%lu fills/seeks %lu/%lu/%lu/%lu records/skipped/dropped/fetched %lu/%lu/%lu "
                   "cbs/cbn/cbz %s\n",
                   (unsigned long)stats_.fills, (unsigned long)stats_.seeks, (unsigned long)stats_.records,
                   (unsigned long)stats_.skipped, (unsigned long)stats_.dropped, (unsigned long)stats_.fetched,
                   (unsigned long)std::max<int64_t>(stats_.maxBlockSize, settings().blockSize),
                   (unsigned long)stats_.maxBlockCount, (unsigned long)blocksAllocated(), path.c_str());
    }
  }
  while (head) {
    Block* b = head;
    head = b->next;
    std::free(b);
  }
}

// ---------------------------------------------------------------------------
// Blocks

VCFCache::Block* VCFCache::newBlock() {
  Block* b;
  // A private size means a fresh malloc, not counted in gBlocksAllocated.
  if (blockSize) {
    b = allocateBlock(size_t(blockSize));
    stats_.maxBlockSize = std::max<int64_t>(stats_.maxBlockSize, blockSize);
  } else {
    b = tFreeBlocks.pop();
    if (!b) {
      b = allocateBlock(size_t(settings().blockSize));
      ++gBlocksAllocated;
    }
  }
  // Recycled blocks carry old header values, so every field but capacity is reset.
  b->next = nullptr;
  b->used = 0;
  b->minStart = 0xFFFFFFFFu;
  b->maxEnd = 0;
  b->eventCount = 0;
  return b;
}

void VCFCache::releaseBlock(Block* b) {
  // Blocks larger than the shared size, and every block of a primary cache, are freed; a copy's
  // shared-size blocks go to this thread's free list.
  if (b->capacity + sizeof(Block) > size_t(settings().blockSize) || !isCopy) {
    std::free(b);
  } else {
    tFreeBlocks.push(b);
  }
}

// Appending keeps blocks in file order, which load relies on when it drops from the head.
void VCFCache::queueBlock(Block* b) {
  b->next = nullptr;
  if (tail) tail->next = b;
  else head = b;
  tail = b;
  ++blockCount;
}

void VCFCache::reset() {
  stats_.maxBlockCount = std::max<int64_t>(stats_.maxBlockCount, blockCount);
  while (head) {
    Block* b = head;
    head = b->next;
    // With the shared size, every block goes to the free list, including a primary's; with a
    // private size, releaseBlock decides.
    if (blockSize == 0) tFreeBlocks.push(b);
    else releaseBlock(b);
  }
  tail = nullptr;
  blockCount = 0;
  // Events at or past the loaded end were read ahead of any window and are counted as dropped.
  for (const Event& e : events) {
    if (e.pos >= loadedEnd) ++stats_.dropped;
  }
  events.clear();
}

void VCFCache::setCacheBlockSize(int size) {
  // Queued blocks may have the old size, so the size may change only while none is held; otherwise
  // the process aborts.
  if (head) {
    std::fprintf(stderr, "Assertion failed: STAILQ_EMPTY(&cache)\n");
    std::abort();
  }
  uint64_t p = 1;
  while (p <= uint64_t(size > 0 ? size : 0)) p <<= 1;
  blockSize = p > uint64_t(settings().blockSize) && p <= 0x40000000u ? int32_t(p) : 0;
}

// ---------------------------------------------------------------------------
// Windows

void VCFCache::setContig(const char* name) {
  GenomeIndex::ContigIndex* ci = name ? index->getContigIndex(name) : nullptr;
  // For an unchanged contig the window stays intact, and the lookup just made is balanced by a
  // release.
  if (ci == contig) {
    if (ci) index->releaseContigIndex(ci);
    return;
  }
  reset();
  if (contig) index->releaseContigIndex(contig);
  contig = ci;
  loadedStart = loadedEnd = 0;
  continuing = false;
}

void VCFCache::load(uint32_t start, uint32_t end) {
  // A window moving backwards reuses nothing; everything is discarded and reloaded from start.
  if (start < loadedStart) {
    reset();
    loadedStart = start;
    loadedEnd = 0;
    continuing = false;
  } else if (start > loadedStart) {
    // Blocks go in file order; their events are the front of `events`.
    while (head && head->maxEnd <= start) {
      // A block is dropped only when its largest end is at or before start, so one long record
      // keeps its whole block and the block's other events; get filters those by end.
      Block* b = head;
      head = b->next;
      if (!head) tail = nullptr;
      --blockCount;
      // Each block's events are the next eventCount entries at the deque's front.
      for (uint32_t i = 0; i < b->eventCount; ++i) events.pop_front();
      releaseBlock(b);
    }
    if (!head) events.clear();
    loadedStart = start;
  }
  if (loadedEnd >= end) return;
  // Reads on from the loaded end instead of seeking when start lies less than minSkip past it.
  // With loadedEnd 10000 and minSkip 2000, start 11500 reads on from 10000, while start 12500
  // queries the index from 12500.
  uint32_t from =
      loadedEnd != 0 && uint64_t(start) < uint64_t(loadedEnd) + uint64_t(settings().minSkip) ? loadedEnd : start;
  fill(from, end, loadedEnd);
  // fill keeps the first record at or past end, so the loaded end can move to that record's pos.
  loadedEnd = events.empty() ? end : std::max(end, events.back().pos);
}

void VCFCache::get(uint32_t start, uint32_t end, std::vector<const Event*>& out) const {
  // Events are in ascending pos, so the scan stops at the first that starts at or after end;
  // events ending at or before start are passed over.
  for (const Event& e : events) {
    if (e.pos >= end) break;
    if (e.end > start) {
      out.push_back(&e);
      const_cast<Stats&>(stats_).fetched++;
    }
  }
}

void VCFCache::fill(uint32_t from, uint32_t to, uint32_t previousEnd) {
  if (!contig) return;
  ++stats_.fills;
  int64_t offset = handle->seek(0, 1);
  std::vector<IndexChunk> chunks;
  // Reading on needs a start equal to the previous loaded end and a previous fill that switched to
  // sequential reading.
  bool goingOn = from == previousEnd && continuing;
  if (goingOn) {
    chunks.push_back({uint64_t(offset), uint64_t(contig->endOffset)});
  } else {
    continuing = false;
    reset();
    // With no chunks the cache stays empty, since reset already ran.
    if (!contig->query(from, to, chunks) || chunks.empty()) return;
    offset = handle->seek(chunks[0].begin, 0);
    if (offset < 0) throw RuntimeError(ERROR_MESSAGE("Failed to read vcf file %s, %s\n", path.c_str(), handle->errorText()));
    ++stats_.seeks;
  }
  size_t chunk = 0;
  Block* b = tail ? tail : newBlock();
  uint32_t partial = 0;  // bytes of an unfinished line at b->text() + b->used
  uint32_t running = from;
  // The tail is queued and must stay; any other block handed here holds no kept line.
  auto dropBlock = [&](Block* x) {
    if (x != tail) releaseBlock(x);
  };
  try {
    while (running < to) {
      if (partial == 0) {
        while (chunk < chunks.size() && offset >= int64_t(chunks[chunk].end)) ++chunk;
        if (chunk == chunks.size()) break;
        // A gap between chunks is crossed by seeking to the next chunk's start.
        if (int64_t(chunks[chunk].begin) > offset) {
          offset = handle->seek(chunks[chunk].begin, 0);
          if (offset < 0) {
            throw RuntimeError(
                ERROR_MESSAGE("Failed to read vcf file %s, %s\n", path.c_str(), handle->errorText()));
          }
          ++stats_.seeks;
        }
      }
      char* dst = b->text() + b->used + partial;
      size_t room = size_t(b->capacity) - b->used - 1 - partial;
      // With no room left, n is 0, and the tests below treat that as an overlong line, not end of
      // file.
      int64_t n = room ? handle->read_until(dst, room, '\n') : 0;
      if (n < 0) {
        throw RuntimeError(ERROR_MESSAGE("Failed to read vcf file %s, %s\n", path.c_str(), handle->errorText()));
      }
      // End of input is harmless between lines, but inside a line it means truncation.
      if (n == 0 && room) {
        if (partial) throw RuntimeError(ERROR_MESSAGE("Truncated vcf file %s\n", path.c_str()));
        break;
      }
      if (n == 0 || dst[n - 1] != '\n') {
        if (size_t(n) < room) throw RuntimeError(ERROR_MESSAGE("Truncated vcf file %s\n", path.c_str()));
        // Part of a line longer than the free space: move it to a new block,
        // a larger one when it already fills a whole block.
        uint32_t have = partial + uint32_t(n);
        // A line that began at the block's start and still fills it grows the cache's block size
        // by doubling, up to maxRecordSize. A 20000-byte line in a 16384-byte block moves to a
        // 32768-byte block, and later blocks keep that size.
        if (b->used == 0) {
          int32_t current = blockSize ? blockSize : settings().blockSize;
          if (current >= settings().maxRecordSize) {
            throw RuntimeError(
                ERROR_MESSAGE("Cannot handle vcf lines longer than %d in file %s\n", int(have), path.c_str()));
          }
          blockSize = int32_t(std::min<int64_t>(settings().maxRecordSize, int64_t(current) * 2));
        }
        Block* nb = newBlock();
        std::memcpy(nb->text(), b->text() + b->used, have);
        // The old block is given up only when it holds no complete line; otherwise it stays
        // queued.
        if (b->used == 0) dropBlock(b);
        b = nb;
        partial = have;
        continue;
      }
      uint32_t len = partial + uint32_t(n);
      partial = 0;
      char* line = b->text() + b->used;
      line[len - 1] = '\0';
      // Offset of the next line, kept as the resume point whether or not this line is kept.
      int64_t after = handle->seek(0, 1);
      // Header lines are not added to used, so the next read overwrites them.
      if (line[0] == '#') {
        offset = after;
        continue;
      }
      ++stats_.records;
      Event ev;
      if (Event::parse(ev, line) != 0) throw RuntimeError(ERROR_MESSAGE("Corrupted vcf file %s\n", path.c_str()));
      // CHROM, now NUL-terminated at line, must name the selected contig; otherwise the index led
      // to another contig's records.
      if (contig->name != line) throw RuntimeError(ERROR_MESSAGE("Corrupted index for %s\n", path.c_str()));
      if (!continuing) {
        // The query's first record already starts at or after to, so nothing overlaps the window.
        if (ev.pos >= to) {
          ++stats_.dropped;
          offset = after;
          break;
        }
        // From the first record on, read sequentially to the end of the
        // contig's records rather than chunk by chunk.
        chunks.assign(1, IndexChunk{uint64_t(after), uint64_t(contig->endOffset)});
        chunk = 0;
        continuing = true;
      } else if (goingOn) {
        // After reading on, the first record must end past the previous loaded end; if not, the
        // records are out of order.
        if (ev.end <= from) throw RuntimeError(ERROR_MESSAGE("Unsorted vcf file %s\n", path.c_str()));
        goingOn = false;
      }
      running = ev.pos;
      offset = after;
      // Records ending before the window are not kept: used is unchanged, so the next line
      // overwrites them.
      if (ev.end <= loadedStart) {
        ++stats_.skipped;
        continue;
      }
      b->minStart = std::min(b->minStart, ev.pos);
      b->maxEnd = std::max(b->maxEnd, ev.end);
      b->used += len;
      // A block joins the queue with its first event; the tail is already queued.
      if (b->eventCount++ == 0 && b != tail) queueBlock(b);
      events.push_back(ev);
      // The first record at or past to is kept and ends the fill, so a later read-on starts after
      // it.
      if (ev.pos >= to) break;
      if (b->capacity - b->used <= 1) b = newBlock();
    }
  } catch (...) {
    // Frees an empty, unqueued block before the error propagates.
    if (b->used == 0) dropBlock(b);
    throw;
  }
  if (b->used == 0) dropBlock(b);
}

// ---------------------------------------------------------------------------
// Header and contigs

void VCFCache::readHeader(VCFHeader& header) {
  // The position is restored so a later read-on continues where it was.
  int64_t at = handle->seek(0, 1);
  handle->seek(0, 0);
  header.read(*handle);
  handle->seek(at, 0);
}

VCFCache::Event* VCFCache::readHeaderAndFirst(VCFHeader& header, std::vector<char>& buffer) {
  int64_t at = handle->seek(0, 1);
  // Restores the position on every return and on a throw.
  struct Restore {
    IOHandle* h;
    int64_t at;
    ~Restore() { h->seek(at, 0); }
  } restore{handle, at};
  handle->seek(0, 0);
  header.read(*handle);
  int64_t lineStart = handle->seek(0, 1);
  size_t a = size_t(settings().blockSize);
  // The first try uses the shared block size; if maxRecordSize is smaller, null is returned
  // without reading a record.
  if (size_t(settings().maxRecordSize) < a) return nullptr;
  while (true) {
    buffer.resize(a);
    // The Event sits at buffer's front with the line after it, so the returned Event and its
    // pointers stay valid only while buffer is neither resized nor destroyed.
    char* text = buffer.data() + sizeof(Event);
    size_t room = a - sizeof(Event) - 1;
    int64_t n = handle->read_until(text, room, '\n');
    if (n < 0) {
      throw RuntimeError(ERROR_MESSAGE("Failed to read vcf file %s, %s\n", path.c_str(), handle->errorText()));
    }
    if (n == 0) return nullptr;
    if (text[n - 1] == '\n') {
      if (text[0] == '#') {
        lineStart = handle->seek(0, 1);
        continue;
      }
      text[n - 1] = '\0';
      auto* ev = new (buffer.data()) Event();
      if (Event::parse(*ev, text) != 0) throw RuntimeError(ERROR_MESSAGE("Corrupted vcf file %s\n", path.c_str()));
      return ev;
    }
    if (size_t(n) < room) throw RuntimeError(ERROR_MESSAGE("Truncated vcf file %s\n", path.c_str()));
    if (a >= size_t(settings().maxRecordSize)) {
      throw RuntimeError(
          ERROR_MESSAGE("Cannot handle vcf lines longer than %d in file %s\n", int(room), path.c_str()));
    }
    // The line did not fit, so the handle rewinds to its start and retries with twice the buffer,
    // up to maxRecordSize: 16384, 32768, 65536.
    handle->seek(lineStart, 0);
    a = std::min<size_t>(size_t(settings().maxRecordSize), 2 * a);
  }
}

// Picks the group with the most names found in the index. Ties keep the earlier group in map
// order, and a group with no names in common is still picked, so null comes only from an empty
// map.
const std::vector<Contig>* VCFCache::chooseGroup(const std::map<std::string, std::vector<Contig>>& groups) {
  const std::vector<Contig>* best = nullptr;
  size_t bestCount = 0;
  for (const auto& [assembly, list] : groups) {
    size_t common = 0;
    for (const Contig& c : list) {
      if (index->indices.count(c.name)) ++common;
    }
    if (!best || common > bestCount) {
      best = &list;
      bestCount = common;
    }
  }
  return best;
}

std::vector<Contig>& VCFCache::getContigs() {
  // Only a primary fills lengths, and only when the index's first contig has length 0; contigs
  // absent from the chosen group keep 0.
  if (!isCopy && !index->contigs.empty() && index->contigs[0].length == 0) {
    VCFHeader header;
    readHeader(header);
    auto groups = header.getContigs();
    if (const std::vector<Contig>* group = chooseGroup(groups)) {
      std::vector<Contig> list = index->contigs;
      for (Contig& c : list) {
        for (const Contig& h : *group) {
          if (std::strcmp(h.name, c.name) == 0) c.length = h.length;
        }
      }
      index->setContigs(list);
    }
  }
  return index->contigs;
}

bool VCFCache::checkHeaderContigs(const VCFHeader& header, const std::vector<Contig>& reference,
                                  const std::map<std::string, int32_t>& referenceIndex, bool strict) {
  auto groups = header.getContigs();
  const std::vector<Contig>* group = chooseGroup(groups);
  // A header without contig lines passes the check.
  if (!group) return true;
  bool ok = true;
  int matched = 0;
  for (const Contig& c : *group) {
    auto it = referenceIndex.find(c.name);
    if (it == referenceIndex.end()) {
      // A contig missing from the reference is an error only when strict.
      if (strict) {
        std::fprintf(stderr,
                     ERROR_FORMAT("Contig %s from the vcf file %s is not present in the reference\n"), c.name,
                     path.c_str());
        ok = false;
      }
      continue;
    }
    // A header length of 0xFFFFFFFF matches any reference length.
    if (c.length == 0xFFFFFFFFu || c.length == reference[size_t(it->second)].length) {
      ++matched;
    } else {
      std::fprintf(stderr, ERROR_FORMAT("Contig %s has a different size in the vcf file %s than in the reference\n"),
                   c.name, path.c_str());
      ok = false;
    }
  }
  if (matched == 0 && !group->empty()) {
    std::fprintf(stderr, "Warning: Contigs in the vcf file %s do not match any contigs in the reference\n",
                 path.c_str());
  }
  return ok;
}

bool VCFCache::checkContigs(const std::vector<Contig>& reference,
                            const std::map<std::string, int32_t>& referenceIndex, bool strict) {
  VCFHeader header;
  readHeader(header);
  return checkHeaderContigs(header, reference, referenceIndex, strict);
}

bool checkVcfAgainstReference(FAHandle* reference, const char* vcfPath, int strict) {
  if (!reference) return true;
  std::vector<Contig> contigs;
  std::map<std::string, int32_t> names;
  reference->getContigs(contigs, names);
  // A primary cache with default index parameters, opening the file and its index.
  VCFCache cache(vcfPath);
  return cache.checkContigs(contigs, names, strict != 0);
}

// ---------------------------------------------------------------------------
// A record from a cached line

namespace {

// Splits at `sep`, keeping empty pieces; an empty text gives one empty piece.
void splitKeepEmpty(const char* text, size_t length, char sep, std::vector<std::string>& out) {
  out.clear();
  size_t start = 0;
  // Looping through i == length emits the last piece: "1,,2" gives "1", "", "2".
  for (size_t i = 0; i <= length; ++i) {
    if (i == length || text[i] == sep) {
      out.emplace_back(text + start, i - start);
      start = i + 1;
    }
  }
}

Allele alleleOf(const char* text, size_t length) {
  // A bracketed allele becomes the code symbolicAlleleCode returns when that is non-empty;
  // otherwise the text is kept as written.
  if (length >= 3 && text[0] == '<' && text[length - 1] == '>') {
    const char* code = VCFRecord::symbolicAlleleCode(text, int(length));
    if (code && *code) return Allele(code, 1);
  }
  return Allele(text, int32_t(length));
}

}  // namespace

VCFRecord& VCFRecord::assignColumns(const VCFCacheEvent& ev) {
  contig.assign(ev.line);
  pos = int32_t(ev.pos);
  end = int32_t(ev.end);
  const char* idText = ev.column(2);
  if (std::strcmp(idText, ".") != 0) id.assign(idText);
  else id.clear();
  const char* refText = ev.column(3);
  ref = alleleOf(refText, std::strlen(refText));
  alts.clear();
  const char* altText = ev.column(4);
  // ALT is split at commas into alleles; an absent ALT or "." gives none.
  if (ev.hasColumn(4) && std::strcmp(altText, ".") != 0) {
    const char* p = altText;
    while (true) {
      const char* comma = std::strchr(p, ',');
      size_t n = comma ? size_t(comma - p) : std::strlen(p);
      alts.push_back(alleleOf(p, n));
      if (!comma) break;
      p = comma + 1;
    }
  }
  const char* qualText = ev.column(5);
  // An absent or "." QUAL becomes NaN.
  qual = !ev.hasColumn(5) || std::strcmp(qualText, ".") == 0 ? NAN : std::strtod(qualText, nullptr);
  // The pieces between semicolons, empty ones kept; a record refilled with
  // the same single filter keeps its entry.
  const char* filterText = ev.column(6);
  if (!ev.hasColumn(6) || std::strcmp(filterText, ".") == 0) {
    filters.clear();
  } else if (!(filters.size() == 1 && !std::strchr(filterText, ';') && *filters.begin() == filterText)) {
    filters.clear();
    for (const char* p = filterText;;) {
      const char* semicolon = std::strchr(p, ';');
      filters.emplace(p, semicolon ? size_t(semicolon - p) : std::strlen(p));
      if (!semicolon) break;
      p = semicolon + 1;
    }
  }
  return *this;
}

VCFRecord& VCFRecord::assign(const VCFCacheEvent& ev, const VCFHeader& header) {
  clear();
  assignColumns(ev);
  std::vector<std::string> pieces;
  for (VCFCache::Event::FieldIter it(ev, -1); it.valid(); it.next()) {
    std::string key(it.key, size_t(it.keyLength));
    // Skips the lone "." item of a missing INFO column.
    if (key == ".") continue;
    if (it.value) {
      splitKeepEmpty(it.value, size_t(it.valueLength), ',', pieces);
      info[key] = pieces;
    } else {
      setInfoFlag(key.c_str(), true);
    }
  }
  const std::vector<std::string>& names = header.getSamples();
  for (size_t i = 0; i < names.size(); ++i) {
    VCFCache::Event::FieldIter it(ev, int(i));
    // Samples are read in header order, and the first sample missing from the line ends the loop.
    if (!it.valid()) break;
    auto& entry = sampleData[names[i]];
    for (; it.valid(); it.next()) {
      std::string key(it.key, size_t(it.keyLength));
      // A lone "." value is left out except under GT; values missing past the sample's end are
      // stored as one empty piece.
      if (it.valueLength == 1 && it.value[0] == '.' && key != "GT") continue;
      splitKeepEmpty(it.value, size_t(it.valueLength), ',', pieces);
      entry[key] = pieces;
    }
  }
  return *this;
}
