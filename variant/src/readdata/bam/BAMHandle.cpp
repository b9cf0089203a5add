#include "readdata/bam/BAMHandle.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <utility>

#include "base/error.h"
#include "readdata/bam/BAMImpl.h"
#include "readdata/cram/CRAMImpl.h"
#include "readdata/cram/CramDecode.h"
#include "readdata/cram/CramIndex.h"
#include "readdata/io/BGZFHandle.h"

namespace {

std::mutex gStatsMutex;

int64_t dumpStatSetting() {
  static const int64_t value = [] {
    const char* s = std::getenv("BAMCACHE_DUMPSTAT");
    return s ? std::strtoll(s, nullptr, 10) : 0;
  }();
  return value;
}

}  // namespace

void ReadStats::add(const ReadStats& o) {
  fills += o.fills;
  seeks += o.seeks;
  fseeks += o.fseeks;
  records += o.records;
  skipped += o.skipped;
  dropped += o.dropped;
  fetched += o.fetched;
}

// ---------------------------------------------------------------- handle

BAMHandle::BAMHandle(const char* path, const char* format)
    : path(path ? path : ""), format(format ? format : "") {
  dumpStatSetting();
}

BAMHandle::BAMHandle(IOHandle* stream, const char* path, const char* format)
    : path(path ? path : ""), format(format ? format : ""), stream(stream) {
  dumpStatSetting();
}

BAMHandle::~BAMHandle() {
  if (ownsIndex) delete index;
  if (dumpStatSetting()) {
    if (parentStats) {
      std::lock_guard<std::mutex> lock(gStatsMutex);
      parentStats->add(stats);
    } else if (stats.fills > 0) {
      std::lock_guard<std::mutex> lock(gStatsMutex);
      std::fprintf(stderr,
                   "stat: total %ld/%ld/%ld fills/seeks/fseeks %ld/%ld/%ld/%ld "
                   "records/skipped/dropped/fetched %s\n",
                   long(stats.fills), long(stats.seeks), long(stats.fseeks), long(stats.records),
                   long(stats.skipped), long(stats.dropped), long(stats.fetched), path.c_str());
    }
  }
}

void BAMHandle::setIndex(BamIndexBase* idx) {
  if (ownsIndex && index != idx) delete index;
  index = idx;
  ownsIndex = 1;
}

BamHeader* BAMHandle::getHeader() {
  if (!header && readHeader() < 0) return nullptr;
  return header;
}

bool BamRecord::isValid(const BAMHandle* handle, const BamRecord* record) {
  const char* why = nullptr;
  int32_t n = handle && handle->header ? handle->header->n_targets : -1;
  return layoutFault(record, n, &why) == 0;
}

// ---------------------------------------------------------------- cursor

BAMHandle::FetchState::~FetchState() {
  BamRecord::destroy(record);
  BamRecord::destroy(last);
}

int BAMHandle::FetchState::relation(const BamRecord* r) const {
  if (r->tid >= 0 && tid >= 0) {
    if (r->tid != tid) return r->tid < tid ? -1 : 1;
  } else {
    if (tid < 0) return r->tid >= 0 ? -1 : 0;
    return 1;  // a record without coordinates follows every placed one
  }
  if (r->pos >= end) return 1;
  // The cached end is exclusive: a record ending at beg does not reach it.
  if (BamRecord::cachedEnd(r) <= beg) return -1;
  if (r->pos < minPos) return -1;
  return 0;
}

void BAMHandle::FetchState::dropRecord() {
  BamRecord::destroy(record);
  record = nullptr;
}

void BAMHandle::FetchState::clear() {
  assert(!last);
  last = record;
  record = nullptr;
}

bool BAMHandle::FetchState::readSequential() {
  int32_t r = handle->read1(&record);
  if (r > 0) {
    handle->stats.records++;
    return true;
  }
  if (r < 0 || handle->errorCode())
    throw RuntimeError(
        ERROR_MESSAGE("Failed to read %s: %s\n", handle->path.c_str(), handle->errorText()));
  dropRecord();
  return false;
}

void BAMHandle::FetchState::throwUnreadableAtIndexOffset(int64_t voffset) const {
  // A file whose blocks read everywhere else but not where its index points
  // most often has the index of another file.  Damaged or missing bytes
  // (checksum, short file) are reported as they are.
  const BamIndexBase* index = handle->index;
  if (!index || index->file.empty() || voffset < 0 || (handle->errorCode() & BGZFHandle::kChecksumError)) return;
  // An offset past the end of the file is as sure a sign as a block that
  // does not start where the index says; other short reads are the file's.
  const bool pastEnd = (voffset >> 16) >= IOHandle::fileSize(handle->path.c_str());
  if ((handle->errorCode() & BGZFHandle::kIOError) && !pastEnd) return;
  throw RuntimeError(ERROR_MESSAGE(
      "Failed to read %s: %s where its index %s points (offset %llu:%u); the index does not match the file\n",
      handle->path.c_str(), pastEnd ? "no data" : handle->errorText(), index->file.c_str(),
      static_cast<unsigned long long>(voffset >> 16), static_cast<unsigned>(voffset & 0xffff)));
}

bool BAMHandle::FetchState::readInChunks() {
  if (chunkIndex < 0 || chunkIndex >= int32_t(chunks.size())) return false;
  if (record) record->tid = -1;
  for (;;) {
    const uint64_t chunkEnd = chunks[size_t(chunkIndex)].end;
    // Reading straight on has no chunk end to watch, and its first record
    // was read before: it needs no file offsets.
    const bool bounded = chunkEnd != ~uint64_t(0);
    for (;;) {
      const uint64_t at = bounded ? uint64_t(handle->tell()) : 0;
      if (bounded && at >= chunkEnd) break;
      int32_t r = handle->read1(&record);
      if (r < 0 || handle->errorCode()) {
        // The first record of a chunk is where the index points: a record
        // that cannot be read exactly there, from a file whose other parts
        // read, most often means the index belongs to another file.
        if (bounded && at == chunks[size_t(chunkIndex)].begin) throwUnreadableAtIndexOffset(int64_t(at));
        throw RuntimeError(
            ERROR_MESSAGE("Failed to read %s: %s\n", handle->path.c_str(), handle->errorText()));
      }
      if (r == 0) {
        dropRecord();
        return false;
      }
      // A record that ran over the chunk's end is judged only below.
      if (bounded && uint64_t(handle->tell()) > chunkEnd) break;
      handle->stats.records++;
      int rel = relation(record);
      if (rel == 0) {
        if (!linear && record->pos >= beg) {
          // From the first record starting at or after beg on, every record
          // of the region follows in the file: read straight on.
          chunks.resize(size_t(chunkIndex) + 1);
          chunks.back().end = ~uint64_t(0);
          linear = 1;
        }
        return true;
      }
      if (rel > 0) {
        handle->stats.dropped++;
        return false;
      }
      handle->stats.skipped++;
    }
    if (record && record->tid == tid && record->pos >= end) {
      handle->stats.dropped++;
      return false;
    }
    if (++chunkIndex >= int32_t(chunks.size())) return false;
    seek(int64_t(chunks[size_t(chunkIndex)].begin));
    if (record) record->tid = -1;
  }
}

void BAMHandle::FetchState::queryIndex(int32_t t, int32_t b, int32_t e) {
  if (!handle->index)
    throw RuntimeError(ERROR_MESSAGE("Index not loaded for BAM file %s\n", handle->path.c_str()));
  handle->index->query(t, b, e, chunks);
}

void BAMHandle::FetchState::fetch(int32_t t, int32_t b, int32_t e, int32_t mp) {
  handle->stats.fills++;
  if (t < 0) {
    if (last) std::swap(record, last);
    if (tid >= 0) {
      if (handle->seekUnplaced() < 0) {
        throwUnreadableAtIndexOffset(handle->unplacedOffset);
        throw RuntimeError(ERROR_MESSAGE("Failed to read %s: %s\n", handle->path.c_str(),
                                         "corrupted or truncated"));
      }
      if (!readSequential()) clear();
    }
    tid = t;
    beg = end = minPos = 0;
    chunkIndex = -1;
    return;
  }
  if (t == tid && b == mp && end == mp && linear) {
    chunks.assign(1, IndexChunk{uint64_t(handle->tell()), ~uint64_t(0)});
  } else {
    chunks.clear();
    queryIndex(t, b, e);
    linear = 0;
  }
  tid = t;
  beg = b;
  end = e;
  minPos = mp;
  chunkIndex = -1;
  if (last) {
    std::swap(record, last);
    if (linear) {
      int rel = relation(record);
      if (rel > 0) {
        clear();
        return;
      }
      if (rel == 0) {
        chunkIndex = 0;
        return;
      }
    }
  }
  if (++chunkIndex < int32_t(chunks.size())) {
    seek(int64_t(chunks[size_t(chunkIndex)].begin));
    if (readInChunks()) return;
  }
  clear();
}

void BAMHandle::FetchState::next() {
  assert(!last);
  bool more = tid < 0 ? readSequential() : readInChunks();
  if (!more) clear();
}

int32_t BAMHandle::FetchState::seek(int64_t voffset) {
  int64_t cur = handle->tell();
  if (cur == voffset) return 0;
  handle->stats.seeks++;
  if (handle->seek(voffset) < 0) {
    // Every offset sought here comes from the index.
    throwUnreadableAtIndexOffset(voffset);
    throw RuntimeError(ERROR_MESSAGE("Failed to read %s: %s\n", handle->path.c_str(),
                                     "corrupted or truncated"));
  }
  if ((cur >> 16) != (voffset >> 16)) handle->stats.fseeks++;
  return 0;
}

// ---------------------------------------------------------------- opening

bool isCramFile(const char* path) {
  IOHandle* s = IOHandle::open(path, "r");
  if (!s) return false;
  char def[26];
  int64_t got = 0;
  while (got < 26) {
    int64_t n = s->read(def + got, size_t(26 - got));
    if (n <= 0) break;
    got += n;
  }
  s->close();
  delete s;
  return got == 26 && std::memcmp(def, "CRAM", 4) == 0;
}

static BAMHandle* attachBamIndex(BAMImpl* h, bool withIndex) {
  try {
    h->open("r");
    if (withIndex) h->setIndex(new BamIndex(h->path.c_str(), "0"));
  } catch (...) {
    delete h;
    throw;
  }
  return h;
}

static BAMHandle* attachCramIndex(CRAMImpl* h, FAHandle* reference, bool withIndex) {
  try {
    h->open("r");
    h->setReference(reference);
    if (withIndex) h->setIndex(loadCramIndex(h->path.c_str()));
  } catch (...) {
    delete h;
    throw;
  }
  return h;
}

BAMHandle* openAlignmentFile(const char* path, FAHandle* reference, bool withIndex) {
  if (!isCramFile(path)) return attachBamIndex(new BAMImpl(path), withIndex);
  if (!reference && withIndex) throw InvalidArgument(ERROR_MESSAGE("cram input needs reference"));
  return attachCramIndex(new CRAMImpl(path), reference, withIndex);
}

BAMHandle* openAlignmentStream(IOHandle* stream, const char* path, const char* type,
                               FAHandle* reference, bool withIndex) {
  if (type && strcasecmp(type, "CRAM") == 0) {
    if (!reference && withIndex) {
      delete stream;
      throw InvalidArgument(ERROR_MESSAGE("cram input needs reference"));
    }
    return attachCramIndex(new CRAMImpl(stream, path), reference, withIndex);
  }
  return attachBamIndex(new BAMImpl(stream, path), withIndex);
}

void releaseReaderThreadBuffers() { cram::releaseThreadScratch(); }
