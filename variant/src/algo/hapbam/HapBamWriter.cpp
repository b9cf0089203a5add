#include "algo/hapbam/HapBamWriter.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <tuple>

#include "base/error.h"
#include "readdata/io/TempRegistry.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/BamHeaderBuilder.h"
#include "readdata/bam/MergedBamHeader.h"

namespace {

// Plain comparisons: differences of two int32 values overflow (an insert
// size of -2^31 against a positive one would sort after it).
template <class T>
int order(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The text of a Z tag, or null.
const char* textTag(const BamRecord* record, const char* tag) {
  const uint8_t* value = BamRecord::findAux(record, tag);
  return value && *value == 'Z' ? auxToString(value) : nullptr;
}

// What a ZH text "A<start>_<end>_H<index>" and a ZR text
// "A<start>_<end>_H<index>_R<read>" say; read -1 without ZR.
struct RegionTag {
  long start = 0, end = 0, haplotype = 0, read = -1;
  bool operator<(const RegionTag& o) const {
    return std::tie(start, end, haplotype, read) < std::tie(o.start, o.end, o.haplotype, o.read);
  }
};

// The region of a record's ZH; with `withRead`, also the read index of its
// ZR (only ties in the sort order need it).
bool regionOf(const BamRecord* record, RegionTag* tag, bool withRead) {
  const char* text = textTag(record, "ZH");
  if (!text || text[0] != 'A') return false;
  char* rest = nullptr;
  tag->start = std::strtol(text + 1, &rest, 10);
  if (*rest != '_') return false;
  tag->end = std::strtol(rest + 1, &rest, 10);
  if (rest[0] == '_' && rest[1] == 'H') tag->haplotype = std::strtol(rest + 2, &rest, 10);
  if (!withRead) return true;
  const char* zr = textTag(record, "ZR");
  const char* r = zr ? std::strstr(zr, "_R") : nullptr;
  tag->read = r ? std::strtol(r + 2, nullptr, 10) : -1;
  return true;
}

int compareRecords(const BamRecord* a, const BamRecord* b) {
  if (int c = order(a->tid, b->tid)) return c;
  if (int c = order(a->pos, b->pos)) return c;
  if (int c = order(a->flag & 0x10, b->flag & 0x10)) return c;
  if (int c = std::strcmp(a->qname(), b->qname())) return c < 0 ? -1 : 1;
  if (int c = order(a->flag, b->flag)) return c;
  if (int c = order(a->mapq, b->mapq)) return c;
  if (int c = order(a->mtid, b->mtid)) return c;
  if (int c = order(a->mpos, b->mpos)) return c;
  if (int c = order(a->isize, b->isize)) return c;
  // Still equal: two haplotypes of a region placed at the same position, or
  // one read in two regions.  A heap would give them in an order that
  // depends on what else it held, and so on the shard borders; their
  // region, haplotype and read index decide instead, and last their bytes.
  RegionTag ta, tb;
  const bool hasA = regionOf(a, &ta, true), hasB = regionOf(b, &tb, true);
  if (int c = order(hasA, hasB)) return c;
  if (hasA && (ta < tb || tb < ta)) return ta < tb ? -1 : 1;
  if (int c = order(a->data_len, b->data_len)) return c;
  if (int c = std::memcmp(a->data, b->data, size_t(a->data_len))) return c < 0 ? -1 : 1;
  return 0;
}

// std:: heaps keep the largest element in front.
bool heapLess(const BamRecord* a, const BamRecord* b) { return hapBamRecordBefore(b, a); }

}  // namespace

bool hapBamRecordBefore(const BamRecord* a, const BamRecord* b) { return compareRecords(a, b) < 0; }

void pushBamRecordHeap(std::vector<BamRecord*>& heap) { std::push_heap(heap.begin(), heap.end(), heapLess); }

BamRecord* popBamRecordHeap(std::vector<BamRecord*>& heap) {
  std::pop_heap(heap.begin(), heap.end(), heapLess);
  BamRecord* top = heap.back();
  heap.pop_back();
  return top;
}

uint8_t haplotypeMappingQuality(const double* row, size_t haplotypes, uint8_t own) {
  if (haplotypes == 0) return own;
  if (std::isnan(row[0])) return std::signbit(row[0]) ? own : 0;
  if (haplotypes == 1) return 254;
  double best = -INFINITY, second = -INFINITY;
  for (size_t h = 0; h < haplotypes; ++h) {
    if (row[h] > best) {
      second = best;
      best = row[h];
    } else if (row[h] > second) {
      second = row[h];
    }
  }
  // No haplotype explains the read (or a NaN cell): nothing to rank them by.
  const double margin = 10 * (best - second);
  if (!(margin >= 0)) return 0;
  return margin >= 254 ? 254 : uint8_t(std::lround(margin));
}

HapBamWriter::HapBamWriter(const MergedBamHeader& merged, BamHeaderBuilder& builder, const WriterOptions& options)
    : options(options) {
  if (builder.readGroupLines != merged.readGroupLines) builder.readGroupLines = merged.readGroupLines;
  header = builder.build();
}

HapBamWriter::HapBamWriter(const HapBamWriter& parent)
    : header(parent.header), options(parent.options), isClone(true) {}

HapBamWriter::~HapBamWriter() {
  // Only a failed run leaves records pending; they are dropped unwritten.
  for (BamRecord* r : pending) BamRecord::destroy(r);
  delete writer;
  if (!isClone) BamHeaderBuilder::release(header);
}

void HapBamWriter::open(const char* path) {
  delete writer;
  writer = nullptr;
  std::unique_ptr<ReadWriter> w(ReadWriter::create(path, nullptr, options, "bam"));
  w->open(path, header, true, !isClone);
  writer = w.release();
  lastTid = -2;
  lastRegionStart = 0;
  lastRegionEnd = 0;
}

void HapBamWriter::add(BamRecord* record) {
  pending.push_back(record);
  pushBamRecordHeap(pending);
}

void HapBamWriter::failWrite() const {
  throw RuntimeError(ERROR_MESSAGE("Failed to write to %s: %s\n", writer->outputPath.c_str(), writer->errorText()));
}

void HapBamWriter::flush(int32_t bound) {
  while (!pending.empty() && pending.front()->pos < bound) {
    std::unique_ptr<BamRecord, void (*)(BamRecord*)> top(popBamRecordHeap(pending), BamRecord::destroy);
    if (writer->write(top.get()) < 0) failWrite();
  }
}

void HapBamWriter::close() {
  assert(writer != nullptr && "writer != nullptr");
  flush(INT32_MAX);
  const int32_t finished = writer->finish();
  if (finished < 0) failWrite();
  delete writer;
  writer = nullptr;
}

void HapBamWriter::merge(const char* path) {
  assert(writer != nullptr && "writer != nullptr");
  std::unique_ptr<BAMHandle> in(openAlignmentFile(path, nullptr, false));
  in->open("r");
  auto failRead = [&] { throw RuntimeError(ERROR_MESSAGE("Failed to read %s: %s\n", path, in->errorText())); };
  if (in->readHeader() < 0) failRead();
  BamRecord* r = nullptr;  // read1 allocates it once and reuses it
  std::unique_ptr<BamRecord*, void (*)(BamRecord**)> owner(&r, [](BamRecord** p) { BamRecord::destroy(*p); });
  // Only the very region merged last can come again: a region that merely
  // overlaps it is another region, and its records stay.
  const int32_t seenTid = lastTid, seenStart = lastRegionStart, seenEnd = lastRegionEnd;
  RegionTag tag;
  int32_t fileTid = -2;
  auto released = [&](const BamRecord* b) { return b->tid < fileTid || (b->tid == fileTid && b->pos < holdFrom); };
  auto writeFront = [this] {
    std::unique_ptr<BamRecord, void (*)(BamRecord*)> top(popBamRecordHeap(pending), BamRecord::destroy);
    if (writer->write(top.get()) < 0) failWrite();
  };
  for (;;) {
    const int32_t n = in->read1(&r);
    if (n < 0) failRead();
    if (n == 0) break;
    if (!regionOf(r, &tag, false))
      throw RuntimeError(ERROR_MESSAGE("Failed to read %s: %s\n", path, "record without a region tag"));
    if (r->tid == seenTid && tag.start == seenStart && tag.end == seenEnd) continue;
    fileTid = r->tid;
    // Held records of earlier shards interleave with this one's, as far as
    // the next shard cannot come before them.
    while (!pending.empty() && released(pending.front()) && hapBamRecordBefore(pending.front(), r)) writeFront();
    if (r->pos >= holdFrom) {
      pending.push_back(BamRecord::duplicate(r));
      pushBamRecordHeap(pending);
    } else if (writer->write(r) < 0) {
      failWrite();
    }
    if (r->tid != lastTid || tag.start > lastRegionStart || (tag.start == lastRegionStart && tag.end > lastRegionEnd)) {
      lastTid = r->tid;
      lastRegionStart = int32_t(tag.start);
      lastRegionEnd = int32_t(tag.end);
    }
  }
  // What the next shard cannot come before is written now.
  while (!pending.empty() && fileTid >= 0 && released(pending.front())) writeFront();
  in->close();
  removeTempFile(path);
}
