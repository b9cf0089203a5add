/*
 * Builds the score-file lines that link a read to its far-away mate. writeScoreRecords gathers
 * each read's unclipped 5' position, mate contig and orientation, and sorts the reads by them. It
 * keeps paired reads with a mapped, distant mate that start in the range. Each kept read yields
 * one line, filed under the mate's contig and 1-based position, with duplicateScore supplying its
 * score.
 */
#include "algo/dedup/ScoreInfo.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include "algo/algo.h"
#include "base/coop.h"
#include "base/error.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/read/ReadCache.h"
#include "readdata/vcf/SortedChunkWriter.h"

// Flag 0x10 is the reverse-strand bit. Forward pos 100 with 5 leading clipped bases gives 95;
// reverse with end 200 and 3 trailing clipped bases gives 202.
int32_t unclippedFivePrime(const Read& read, bool clip) {
  int32_t leading = 0, trailing = 0;
  if (clip) Read::softClipLengths(read, &leading, &trailing);
  if (read.flag & 0x10) return read.end - 1 + trailing;
  return read.pos - leading;
}

// Null qualities give 0; otherwise bases below 15 add nothing, so qualities 10, 20, 30 score 50.
int32_t duplicateScore(Read& read) {
  const uint8_t* q = read.getQuals();
  if (!q) return 0;
  int32_t sum = 0;
  for (int32_t i = 0; i < read.len; ++i) {
    // 0xff marks a record without qualities; it counts as nothing.
    if (q[i] >= 15 && q[i] != 0xff) sum += q[i];
  }
  return sum;
}

uint32_t scoreNameHash(const char* name) {
  uint32_t h = 0;
  for (const signed char* p = reinterpret_cast<const signed char*>(name); *p; ++p)
    h = h * 131u + static_cast<uint32_t>(static_cast<int32_t>(*p));
  return h;
}

namespace {

// One read with its sort key; ordinal is its 1-based place in the input list, kept as the last
// tie-break and written into the record.
struct ScoreBatchEntry {
  Read* read;
  int32_t unclippedPos;
  int32_t mateContigIndex;
  int32_t orientation;
  int32_t ordinal;
};

bool sameKey(const ScoreBatchEntry& a, const ScoreBatchEntry& b) {
  return a.unclippedPos == b.unclippedPos && a.mateContigIndex == b.mateContigIndex &&
         a.orientation == b.orientation;
}

}  // namespace

void writeScoreRecords(const AlgoContext& ctx, int32_t rangeStart, int32_t rangeEnd, const ReadList& reads,
                       const ScoreSettings& settings, SortedChunkWriter& out) {
  if (reads.empty()) return;
  const MergedBamHeader* header = ctx.reads->header;
  const int32_t contigCount = static_cast<int32_t>(header->contigs.size());
  std::vector<ScoreBatchEntry> batch;
  batch.reserve(reads.size());
  int32_t ordinal = 0;
  for (Read* r : reads) {
    // A mate index outside the header's contigs becomes -1, which the filter below rejects before
    // it can index contigs.
    int32_t mate = r->mtid >= 0 && r->mtid < contigCount ? r->mtid : -1;
    // Orientation takes flag bits 0x10 and 0x20 as 0 to 3, so the strands of both read and mate
    // enter the key.
    batch.push_back({r, unclippedFivePrime(*r), mate, (r->flag >> 4) & 3, ++ordinal});
  }
  std::sort(batch.begin(), batch.end(), [](const ScoreBatchEntry& a, const ScoreBatchEntry& b) {
    // Unsigned order puts negative unclipped positions after all non-negative ones.
    if (a.unclippedPos != b.unclippedPos) return uint32_t(a.unclippedPos) < uint32_t(b.unclippedPos);
    if (a.orientation != b.orientation) return a.orientation < b.orientation;
    if (a.mateContigIndex != b.mateContigIndex) return a.mateContigIndex < b.mateContigIndex;
    return a.ordinal < b.ordinal;
  });
  const bool reduce = settings.reduce != 0 && !settings.noReduce;
  char line[1024];
  for (size_t i = 0; i < batch.size(); ++i) {
    const ScoreBatchEntry& e = batch[i];
    Read* r = e.read;
    if (!(r->flag & 0x1)) continue;
    if (r->flagWord() & settings.mask) continue;
    // A mate that is unmapped, has no contig or has no position (PNEXT 0,
    // even with RNEXT set) cannot be looked up by position: such a read has
    // nothing to file.
    if ((r->flag & 0x8) || e.mateContigIndex < 0 || r->mpos < 0) continue;
    // Pairs on one contig, or with the read unplaced, whose starts lie closer than
    // pairStartDistThr are skipped: pos 1000 and mpos 1500 give 500, below the default 600, so no
    // record.
    if (r->tid == r->mtid || r->tid < 0) {
      if (std::abs(int64_t(r->pos) - int64_t(r->mpos)) < settings.pairStartDistThr) continue;
    }
    if (r->pos < rangeStart || r->pos >= rangeEnd) continue;
    if (reduce) {
      // Neighbours are compared across the full sorted batch, so a read that failed the filters
      // above still counts as a partner.
      bool shared = (i > 0 && sameKey(batch[i - 1], e)) || (i + 1 < batch.size() && sameKey(batch[i + 1], e));
      if (!shared) continue;
    }
    int n = std::snprintf(line, sizeof line, "%s\t%u\t*\t*\t*\t*\t*\t%d;%d;%d;%d;%d;%s\n",
                          header->contigs[size_t(e.mateContigIndex)].name, uint32_t(r->mpos) + 1, e.unclippedPos,
                          r->end, duplicateScore(*r), int32_t(r->flagWord()), e.ordinal, r->name);
    if (n < 0 || n >= int(sizeof line)) {
      // Names and contigs this long are beyond any aligner's output; a
      // truncated record would be misread, so the run stops instead.
      throw RuntimeError(ERROR_MESSAGE("score record of read %s is longer than %d bytes", r->name,
                                       int(sizeof line) - 1));
    }
    // The record is filed under the mate's contig index and 1-based position, the same key as its
    // CHROM and POS columns.
    out.add(e.mateContigIndex, int32_t(uint32_t(r->mpos) + 1), line, n);
  }
}

