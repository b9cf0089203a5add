// Realignment of breakpoint sequences by an external aligner: junction
// records of poorly mapped events and the clipped bases of single items are
// written as FASTQ reads named by class, contig or flank, and index; the
// aligner's SAM answer moves each record to its best placement, and single
// items realigned near their own contig become imprecise deletions and
// duplications (elsewhere, inter-contig breakend pairs).
//
//   SvRealignQueue queue = itemsToRealign(evidence, groups, junctions);
//   writeRealignmentReads(queue["chr1"], "chr1", groups, evidence, hits["chr1"], fq, ...);
//   runSvAligner(...);
//   if (readRealignmentHits(sam, queue, readers, prefixes, hits, lists, maxSize, true) == 0) ...
//   writeRealignedBreakends(queue, hits, out, counter, groups, junctions, fusions, min, max);
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/TNsv/SvCore.h"
#include "algo/TNsv/SvCoverage.h"

class FAHandle;

// Where the aligner put an item's clipped bases.
struct SvRealignHit {
  std::string contig;
  int32_t pos = 2147483647;  // none
  int32_t mapq = 0;
  bool reverse = false;
  int32_t support = 0;
  double meanMapq = 0;
};
using SvRealignHits = std::map<std::string, std::vector<SvRealignHit>>;
// Contig name -> the items to realign, in position order.
using SvRealignQueue = std::map<std::string, std::vector<PointMtStruct*>>;

// The four record lists of the junction assembly, by read class.
struct SvJunctionLists {
  std::vector<AssembledJunction> IS, ID, DS, DD;
};

// An item's junction as read (alt + ref for a left clip, ref + alt for a
// right clip) with the junction's offset, and its reverse complement.
void buildJunctionRecords(const PointMtStruct& item, JunctionSeq& forward, JunctionSeq& reverse);
// True when the two sequences overlap exactly at a shift near the one that
// lines their junctions up.
bool junctionsAgree(const JunctionSeq& resolved, const JunctionSeq& item);
// Active items whose junction agrees with no resolved junction.
SvRealignQueue itemsToRealign(SvEvidenceMap& evidence, const std::vector<PMUGroup>& groups,
                              const std::vector<JunctionSeq>& resolved);

// The FASTQ reads of the assembly records and of one contig's queued
// items ("RS_<contig>_<i>", the clipped bases) that map well enough and
// have long enough clips with enough support; the hit list is reset.
void writeAssemblyReads(const SvJunctionLists& lists, FILE* out);
void writeRealignmentReads(const std::vector<PointMtStruct*>& items, const std::string& contig,
                           const std::vector<PMUGroup>& groups, const SvEvidenceMap& evidence,
                           std::vector<SvRealignHit>& hits, FILE* out, int32_t clip1, int32_t support1, int32_t clip2,
                           int32_t support2);

// Folds the aligner's SAM into the hits and records: 0 when read to the
// end, -1 after a malformed line (reported on standard error; what was
// folded stays).  Records naming an unknown class, contig or index are
// skipped.
int readRealignmentHits(const std::string& samPath, const SvRealignQueue& queue, std::vector<CoverageReader>& readers,
                        const std::vector<std::string>& prefixes, SvRealignHits& hits, SvJunctionLists& lists,
                        int64_t maxSize, bool freeSingleReads);

// The records of the assembly lists after realignment: inversions, then
// deletions and duplications, each within the size bounds.
void writeRealignedAssemblies(const SvJunctionLists& lists, FILE* out, int32_t& counter, int64_t minSize,
                              int64_t maxSize, FAHandle* reference);

// Each queued item with a hit: on its own contig an imprecise DEL or DUP
// within the size bounds; on another contig (with `fusions`) an imprecise
// BND mate pair oriented by the item's side and the hit's strand.  Every
// such item is deactivated and its junction added to `junctions`.
void writeRealignedBreakends(const SvRealignQueue& queue, const SvRealignHits& hits, FILE* out, int32_t& counter,
                             int32_t& bndCounter, std::vector<PMUGroup>& groups, std::vector<JunctionSeq>& junctions,
                             bool fusions, int64_t minSize, int64_t maxSize, FAHandle* reference);
