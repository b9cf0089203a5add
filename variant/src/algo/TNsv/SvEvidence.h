// The evidence of one TNsv step: discordant read pairs become SV mate lines,
// soft clips of tumour reads become consensus clips that, screened against
// the reads without end clips, become SV data lines.
//
//   SvStepInput in{contig, s, e, queryStart, queryEnd, &param, tumourId, pool, reference};
//   SvStepOutput out{dataFile, dataPath, mateFile, matePath};
//   collectSvEvidence(in, reads, out);    // one call per walker step
//
// Clip records point into the bases of the reads of the step's list; they
// are valid while those reads are (until the step ends).
//
// Line formats (both tab-separated, record lines only, sorted later):
//   data: CHROM POS * * * * * end=;rct=;type=L|R;ref=;alt=;tmapq=;rd=
//   mate: MATE_CHROM MATE_POS+1 NAME * * FLAG * AR=;TN=;OR=;aprrname=;aprpos=;aprmapq=;aprend=
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/TNsv/TNsvParam.h"
#include "readdata/read/Read.h"

class FAHandle;
class thread_coop;

// Keys of the evidence lines, shared by the writer and every reader.
extern const char* const kSvKeyRct;
extern const char* const kSvKeyType;
extern const char* const kSvKeyRef;
extern const char* const kSvKeyAlt;
extern const char* const kSvKeyEnd;
extern const char* const kSvKeyTmapq;
extern const char* const kSvKeyRd;
extern const char* const kSvKeyMateContig;
extern const char* const kSvKeyMatePos;
extern const char* const kSvKeyMateEnd;
extern const char* const kSvKeyMateMapq;

// One piece of soft-clip evidence, later a consensus of several.
struct SoftClipStruct {
  uint32_t position = 0;  // 0-based breakpoint: read start (leading), read end (trailing)
  const char* clip = nullptr;
  uint32_t clipLength = 0;
  const char* anchor = nullptr;
  uint32_t anchorLength = 0;
  int32_t side = 0;  // 0 leading ('L'), 1 trailing ('R')
  int32_t readCount = 1;
  int32_t mapqSum = 0;
  int32_t intrusionLength = 0;
  int32_t supportLength = 0;
  std::map<uint32_t, int32_t> intrusionCounts;
  int32_t status = 0;  // 0 available, 1 absorbed or accepted, 2 excluded
  // The read the clip was cut from: junction bases are read around the clip
  // inside it and never past its ends.
  const char* readBases = nullptr;
  int32_t readLength = 0;
};

enum : int32_t { kClipAvailable = 0, kClipAbsorbed = 1, kClipExcluded = 2 };

// Locus key -> clips, [0] leading, [1] trailing.
using SvLoci = std::map<uint32_t, std::array<std::vector<SoftClipStruct>, 2>>;

// One data line before it is written.
struct ClipEvidenceRecord {
  uint32_t position = 0;
  uint32_t end = 0;
  char type = 'L';
  std::string ref;
  std::string alt;
  uint32_t rct = 0;
  uint32_t tmapq = 0;
  uint32_t rd = 0;
};

class PrimaryRecordSource;

struct SvStepInput {
  const char* contig = nullptr;
  uint32_t stepStart = 0;  // s
  uint32_t stepEnd = 0;    // e
  uint32_t queryStart = 0;
  uint32_t queryEnd = 0;
  const TNsvParam* param = nullptr;
  int32_t tumourSampleId = -1;
  thread_coop* pool = nullptr;
  FAHandle* reference = nullptr;
  // Where a split read's hard-clipped bases are looked up when the other
  // part's alignment cannot give them; null: not looked up.
  PrimaryRecordSource* primaries = nullptr;
};

// The engine's two per-shard streams; every write is checked and a failed
// one throws RuntimeError naming the path.
struct SvStepOutput {
  FILE* data = nullptr;
  std::string dataPath;
  FILE* mate = nullptr;
  std::string matePath;
};

// ---- read level ----

// Pair class of a read classified in this step: 0 discordant opposite
// strands (or mate on another contig), 1 same strand, 2 mate unmapped;
// -1 when the read is not recorded (outside [s, e), low or unknown mapping
// quality, unpaired, unmapped, or a concordant pair).
int32_t classifyPair(const Read& read, uint32_t s, uint32_t e, const TNsvParam& param);

// The walk window of a read's CIGAR, narrowed for a read-through pair so
// that bases past the fragment's end (adapter) are left out.
void readThroughWindow(const Read& read, int32_t* begin, int32_t* end);

struct ClipCut {
  std::vector<SoftClipStruct> clips;
  int32_t clipCounter = 0;  // leading and trailing elements met
  bool rejected = false;
};
// The end clips a tumour read contributes to the step [s, e).
ClipCut cutSoftClips(Read& read, uint32_t s, uint32_t e, const TNsvParam& param);

// A split read's supplementary record carries only its own part: the bases
// of the other part are hard-clipped, so half of the split reads at a
// junction would show no clip at that side.  The read as the aligner writes
// it when it keeps them (soft clips in place of the outer hard clips), the
// clipped bases taken from the alignment of the other part that the SA tag
// names.  Rebuilt only where that is exact: the other part is one aligned
// run without edits (NM 0), so its bases are the reference's, and it reaches
// the clipped end of this record's aligned bases; a record with a soft clip
// of its own is left as it is.  The read keeps its copied fields pointing
// into the original (name, read group), which must outlive it.
struct RebuiltRead {
  RebuiltRead() = default;
  RebuiltRead(const RebuiltRead&) = delete;  // the read points into the members
  RebuiltRead& operator=(const RebuiltRead&) = delete;
  Read read;
  std::string bases;
  std::vector<uint32_t> cigar;
};
// Where the other part's alignment cannot give a clip's bases (it has an
// edit, or it stops short of the clip: bases inserted at the junction
// belong to neither part), they are the read's own bases as its primary
// record holds them, soft-clipped, when `primaries` finds that record; a
// lone clip the cut refuses whatever its bases is not looked up and reads N.
// False (out untouched) when no outer hard clip can be rebuilt; `sa` is the
// SA tag's text, or null.
bool rebuildHardClips(const Read& read, const char* sa, FAHandle& reference, RebuiltRead& out,
                      PrimaryRecordSource* primaries = nullptr);

// The primary record of a split read: the record of the same read (name and
// mate bit) that is neither secondary nor supplementary, starting at a
// position an SA tag names.
class PrimaryRecordSource {
 public:
  virtual ~PrimaryRecordSource() = default;
  // Its bases, as stored (in its own orientation), and its strand; false
  // when no such record starts at contig:pos (1-based).
  virtual bool find(const Read& read, const std::string& contig, int64_t pos, std::string& bases,
                    bool& reverse) = 0;
};

// Finds primary records in the inputs a read cache reads, through its own
// copies of the run's handles, opened on first use (one source per walker
// thread).
class ReadCache;
class CachePrimaryRecordSource : public PrimaryRecordSource {
 public:
  explicit CachePrimaryRecordSource(ReadCache* cache);
  ~CachePrimaryRecordSource() override;
  bool find(const Read& read, const std::string& contig, int64_t pos, std::string& bases, bool& reverse) override;

 private:
  ReadCache* cache_;
  struct Input;
  std::vector<std::unique_ptr<Input>> inputs_;
};

// Adds a clip to the locus within `gap` of its position (the first existing
// key of p-gap..p+gap), or to a new locus at its position.
void addToLocus(SvLoci& loci, const SoftClipStruct& clip, uint32_t gap);

// ---- consensus and screening ----

struct LocusExtents {
  std::array<uint32_t, 4> reach{};
};
// The screening extents of a locus, from its clips as cut.
LocusExtents locusExtents(const std::array<std::vector<SoftClipStruct>, 2>& sides);

// Aligns one side's clips to a common breakpoint and returns f - e (0 for
// an empty side).
uint32_t alignSide(std::vector<SoftClipStruct>& clips, int32_t side);

// The best consensus of one side's clips (after alignSide); false when the
// side yields none.  `cap` bounds the anchor comparison.
bool buildConsensus(std::vector<SoftClipStruct>& clips, const TNsvParam& param, uint32_t cap,
                    SoftClipStruct& best);

// Screens a consensus against the reads without end clips.
void screenSoftClip(const std::vector<Read*>& reads, SoftClipStruct& consensus, const uint32_t* extents,
                    uint32_t minimumLength, int32_t tumourSampleId, int32_t syntheticMode);

// Length of reference-like intrusion into the clip: walking the counts from
// the longest down, the first length where the running sum reaches `z` or
// 0.8 times the consensus's read count; 0 without one.
int32_t intrusionLength(const SoftClipStruct& consensus, int32_t z);

// The data line of an accepted consensus: the breakpoint moved over a run
// of reference N at it (reference may be null).  False when the consensus
// is not written.
bool makeClipRecord(const SoftClipStruct& consensus, const TNsvParam& param, int32_t z, const char* contig,
                    FAHandle* reference, ClipEvidenceRecord& record);

// ---- lines ----

void writeDataLine(const ClipEvidenceRecord& record, const char* contig, FILE* out, const std::string& path);
void writeMateLine(const Read& read, int32_t pairClass, bool tumour, FILE* out, const std::string& path);

// One step.  True when a data line was written.
bool collectSvEvidence(const SvStepInput& in, const ReadList& reads, SvStepOutput& out);
