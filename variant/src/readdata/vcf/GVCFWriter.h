// The VCF writer of the variant callers, VCF and gVCF alike.
//
// In gVCF output, runs of reference positions are reference-confidence
// blocks (GQBlock).  A block still open when a shard ends has its halves in
// two shard results; the writer joins them while it merges the results in
// order, repairs overlaps where two shards computed the same positions, and
// writes each block once it is complete.  Each shard result carries the
// first block the shard closed (`first`, set aside instead of written) and
// the block still open at its end (`last`).
//
// A partial output (Param::partial, one part of a distributed run) cannot
// complete its first and last blocks: they are written as "#FGQB" lines
// outside the indexed data, and appendFile reads them back to join the
// blocks across the appended parts.
#pragma once

#include <cstdint>
#include <string>

#include "readdata/vcf/GQBlock.h"
#include "readdata/vcf/VCFWriter.h"

class GVCFWriter : public VCFWriter {
 public:
  class Result : public VCFWriter::Result {
   public:
    Result() { last.clear(GQBlock::kUnsetStart); }
    GQBlock first;  // the first block the shard closed
    GQBlock last;   // the block open when the shard ended
  };

  GVCFWriter(const char* name, const GenomeIndex::Param& param);

  // As VCFWriter::merge for GVCFWriter::Results; anything else only
  // finishes the current contig.
  void merge(VCFWriter::Result* r, IOHandle* src) override;
  // Appends a gVCF file written by a GVCFWriter, joining its "#FGQB" blocks
  // with those of the files appended before.
  void appendFile(const char* path) override;
  // Writes b (mode 0: its block record when set; otherwise its "#FGQB"
  // line, and with mode < 0 the contig's indexed data begins after it) and
  // empties it.
  void flushBlock(GQBlock& b, int mode);

  GQBlock pending;
  bool leadingLine = false;

 protected:
  VCFWriter* create() const override { return new GVCFWriter(name.c_str(), param); }

 private:
  // Overlap repair: takes the records at the start of the part that the
  // pending block already covers.
  void repairOverlap(GQBlock& first, GenomeIndex::ContigIndex& ci, IOHandle* src);
};

// b1 lies before b2.  Afterwards b1 holds what is complete and may be
// written, b2 what continues.
void mergeGQBlock(GQBlock& b1, GQBlock& b2);
// Rebuilds a block's lists from a written block record's FORMAT and sample
// columns; b.start and b.end are set by the caller.
void parseGQBlock(GQBlock& b, const char* format, const char* sample);
