// The haplotype BAM of the haplotype callers: each active region's candidate
// haplotypes and its reads as they were realigned, for inspection.
//
//   HapBamWriter out(merged, builder, options);   // in the caller's constructor
//   out.open(path);                               // init: the final file, with index
//   HapBamWriter clone(out);                      // per engine
//   clone.open(engine.tempfile(path, 0));         // each shard start
//   clone.flush(regionStart - widening);          // before each region
//   clone.add(record);                            // the region's records
//   clone.close();                                // shard end: flushes the rest
//   out.merge(shardPath);                         // output thread, shard order
//   out.close();                                  // finish
//
// A clone shares its parent's header, which must outlive it.  Records given
// to `add` belong to the writer until written; close before destroying, the
// destructor frees pending records without writing them.
//
// Each region's records carry ZH "A<start>_<end>_H<haplotype>"; merge reads
// it to drop the records of a region that was already taken from an earlier
// shard (two shards may both see a region that reaches across their seam):
// the very region merged last, not one that only overlaps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "readdata/bam/BamRecord.h"
#include "readdata/bam/BamWriter.h"

class BamHeaderBuilder;
class MergedBamHeader;

// Output order of the haplotype BAM: contig, position, forward before
// reverse strand, name (bytes), flag, mapping quality, mate contig, mate
// position, insert size; then, so that the order is total and does not
// depend on how the records reached a heap, the ZH region (start, end,
// haplotype), the ZR read index, and the record bytes.  True when a comes
// first.
bool hapBamRecordBefore(const BamRecord* a, const BamRecord* b);
// Keep `heap` a heap whose front is the first record in output order:
// push after appending a record, pop to take the front out (returned).
void pushBamRecordHeap(std::vector<BamRecord*>& heap);
BamRecord* popBamRecordHeap(std::vector<BamRecord*>& heap);

// Mapping quality of a realigned read from its row of haplotype log10
// likelihoods: 10 x (best - second best), rounded half away from zero and
// held to 0..254 (255 means "unknown" in SAM).  One haplotype gives 254, a
// tie 0; a row the read model dropped (first cell a NaN with the sign bit
// clear) gives 0, and an excluded row (sign bit set) keeps `own`.
uint8_t haplotypeMappingQuality(const double* row, size_t haplotypes, uint8_t own);

class HapBamWriter {
 public:
  // Builds the header from `builder` with the merged input header's
  // read-group lines.
  HapBamWriter(const MergedBamHeader& merged, BamHeaderBuilder& builder, const WriterOptions& options);
  // An engine's clone: the parent's header, its options, nothing pending,
  // not open.
  HapBamWriter(const HapBamWriter& parent);
  HapBamWriter& operator=(const HapBamWriter&) = delete;
  ~HapBamWriter();

  // Creates the file at path with the header (and, unless a clone, a .bai).
  void open(const char* path);
  // Takes the record into the pending heap.
  void add(BamRecord* record);
  // Writes and frees, in output order, every pending record placed below
  // bound.
  void flush(int32_t bound);
  // Flushes everything first; then the file is completed.
  void close();
  // Appends a closed shard file (see above) and removes it.  Its records at
  // or after holdFrom on its contig stay pending, and held records of
  // earlier shards are written in order among its own.
  void merge(const char* path);

  std::vector<BamRecord*> pending;
  BamHeader* header = nullptr;  // owned unless isClone
  WriterOptions options;
  ReadWriter* writer = nullptr;
  bool isClone = false;
  int32_t lastTid = -2;  // contig, start and end of the last region merged
  int32_t lastRegionStart = 0;
  int32_t lastRegionEnd = 0;
  // Set by a caller whose next shard may place records before this
  // position (a region's records start up to its read-window widening
  // before it): merge holds them back.  INT32_MAX holds nothing.
  int32_t holdFrom = INT32_MAX;

 private:
  [[noreturn]] void failWrite() const;
};
