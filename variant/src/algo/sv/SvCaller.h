// The call stage of RivaVaveZU: candidates grouped into clusters and
// cluster shards, each cluster called at base level from the reads, and the
// called records written as VCF.
//
//   SvCaller caller(param, contigs, reference, reads, pool);
//   caller.loadCandidates(cands);            // drops those off primary contigs
//   caller.run(header, "out.vcf.gz");        // clusters, calls, writes
//
// Base-level calling of a region: reads that pass through the whole
// (evidence-widened) region give clips between their two anchors; clips
// that agree form clusters whose consensus, refined by majority, becomes a
// haplotype; the haplotypes' insertions and deletions against the
// reference are the records, with the clips of each haplotype as depths.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "algo/sv/SvBandedAlign.h"
#include "algo/sv/SvSignature.h"

class FAHandle;
class ReadCache;
class Read;
class SvHapBamOutput;
class VCFHeader;
class VCFWriter;
class thread_coop;

struct SVCalledCandidate : SvEdge {
  int32_t support = 0;
  uint32_t pos0Min = 0, pos0Max = 0, pos1Min = 0, pos1Max = 0;
  std::vector<std::string> consensuses;
  std::vector<int32_t> alleleDepths;
  std::vector<int32_t> spanDepth, leftOnlyDepth, rightOnlyDepth;
  std::vector<std::set<std::string>> spanReads, leftOnlyReads, rightOnlyReads;
  std::string phaseSet;
  int32_t phaseMode = 0;
  std::vector<std::vector<int32_t>> alleleHaplotypes;
  uint32_t callFlags = 0;
  int32_t clusterId = -1;
  int32_t recordId = -1;
};
// The edge order, then cluster and record numbers, consensuses and depths:
// total, so the written order never depends on how the work was split.
bool calledBefore(const SVCalledCandidate& a, const SVCalledCandidate& b);

// Two breakends on one contig facing each other, close enough (or with more
// read bases than reference between them): called as a region.
bool isLocalCandidate(const SvEdge& c, int32_t maxSvSize);

// A group cut at its weakest overlaps: `ends[i]` the largest widened end of
// members 0..i, `starts[i]` the smallest widened start of i..n-1, gaps
// ends[i] - starts[i+1].  Appends the cut points of [s, e) to `cuts`.
void splitGroup(int32_t maxSpan, int32_t maxCount, const std::vector<int64_t>& ends,
                const std::vector<int64_t>& starts, const std::vector<int64_t>& gaps, int32_t s, int32_t e,
                std::vector<int32_t>& cuts);

// One called record as its VCF line (without newline), or "" when it fails
// the output filters.  `ref` gives reference bases [beg, end) of a contig.
struct SvRecordText {
  std::string line;
  uint32_t start = 0;  // 0-based position of REF's first base
  uint32_t end = 0;
};
bool formatCalledRecord(const SVCalledCandidate& r, const SvParam& param, const SvContigs& contigs,
                        FAHandle* reference, SvRecordText& out);

// A clip of one read between its two anchors, and its alignment to a
// consensus.
struct AlignedClip {
  Read* read = nullptr;
  int32_t beg = 0;  // query offsets [beg, end) on the stored bases
  int32_t end = 0;
  uint32_t lpos = 0;
  uint32_t rpos = 0;
  bool reverse = false;
  std::vector<uint32_t> cigar;
  int32_t anchorBeg = 0, anchorEnd = 0;
  int32_t nMatch = 0, nMismatch = 0, nGap = 0, nExt = 0, maxGap = 0;
  // The ends it shares with the consensus: a clip of a read reaching one
  // side only shares that side's.
  sv::BandAnchor shared = sv::BandAnchor::kBothEnds;
};
// The clip's bases, reverse-complemented when `reverse`.
std::string clipSequence(const AlignedClip& clip);
// Aligns the clip to the consensus (1, -4, -6, -1; overhang mode 0 free
// ends, 1 end to end) and counts matches and gaps.  `anchor`: the ends the
// clip shares with the consensus (a clip of a read reaching one side only
// shares that side's).  minMatches > 0, end to end: the alignment is wanted
// only with that many matches, and the clip is left unaligned (no CIGAR, no
// matches) when the optimal one surely has fewer.
void alignToConsensus(const std::string& consensus, AlignedClip& clip, int32_t overhangMode,
                      sv::BandAnchor anchor = sv::BandAnchor::kBothEnds, int32_t minMatches = 0);
// Majority allele per consensus position; true when the consensus changed.
bool updateConsensus(std::string& consensus, const std::vector<AlignedClip>& clips);
// A haplotype's CIGAR against its window that starts with an insertion or a
// deletion before a match starts with one matched base instead (the indel
// after it): the haplotype then shares the window's first base, as every
// event needs a reference base before it and no record begins with a gap.
Cigar anchorLeadingIndel(const Cigar& cigar);

// Reads at a breakend.  Offsets count the read as sequenced, a leading
// hard clip included.
//
// Where the breakend at refPos lies on the read, looking from the side its
// piece lies on ('+' from the read's start, '-' from its end); false when
// the read does not reach it through aligned, inserted or clipped bases
// (a record hard-clipped right at a '+' breakend reaches it).
bool readOffsetAtBreakend(const Read& read, uint32_t refPos, bool forward, int32_t& offset);
// How far a read's distance between the two breakends may lie from the
// expected one (strictly less is accepted): 10%, at least 20 bases.
double breakendTolerance(int64_t expected);
// The middle of the sorted values, the upper one of an even count; values
// must not be empty.
int32_t upperMedian(std::vector<int32_t> values);
// The len bases before the offset (after == reverse) or from it, reverse-
// complemented when `reverse`; false past either end of the read.
bool readSequence(const Read& read, int32_t pos, int32_t len, bool after, bool reverse, std::string& out);
// Whether b aligns to a (1, -4, -6, -1, free ends) with 80% of len in M
// elements; texts under 20 bases always match.
bool sequencesMatch(const std::string& a, const std::string& b, int32_t len);
// Whether alt's alignment to ref has M bases for 80% of the stretch of ref
// it should cover: from ref's start (or the alignment's) to its end (or the
// alignment's).
bool alignmentCovers(const std::string& ref, const std::string& alt, bool fromRefStart, bool toRefEnd);
// Whether a read shows, around the offset, the breakend haplotype `hap`
// (the side its piece lies on) and `alt` (the side across the junction).
bool matchBreakendFlanks(const Read& read, int32_t offset, const std::string& hap, const std::string& alt,
                         bool forward);

class SvCaller {
 public:
  SvCaller(const SvParam& param, const SvContigs& contigs, FAHandle* reference, ReadCache* reads, thread_coop* pool);
  // The call list from the cluster stage's (or the file's) candidates;
  // candidates with neither breakend on a primary contig are dropped.
  void loadCandidates(const std::deque<SVCandidateWithReads>& cands);
  // Groups, calls and writes `path` (header completed here).
  void run(VCFHeader& header, const std::string& path);
  // The ".call" status text of every candidate.
  std::string callStatusText() const;

  // The candidates called together, and the runs of clusters one task
  // calls: local candidates whose regions come within callGroupMargin of
  // each other form a cluster (cut at its weakest overlaps when too large),
  // each breakend pair one of its own (with ignoreBnd off); clusters of one
  // contig starting within groupShardSize of a shard's first form it.
  using Cluster = std::vector<SVCalledCandidate*>;
  void buildShards(std::deque<std::deque<Cluster>>& shards);

  std::vector<SVCalledCandidate> candidates;
  // Reads skipped as main alignments: primary records with hard clips.
  int64_t hardClippedPrimaries = 0;
  // Where region calls put their haplotypes and realigned clips; none when
  // no haplotype BAM is written.
  SvHapBamOutput* hapBam = nullptr;

 private:
  struct Worker;
  void callShard(int32_t index, std::deque<Cluster>& shard, std::deque<SVCalledCandidate>& out);

  const SvParam& param_;
  const SvContigs& contigs_;
  FAHandle* reference_;
  ReadCache* reads_;
  thread_coop* pool_;
};
