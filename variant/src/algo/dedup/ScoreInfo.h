// The score-information file that links the two passes of duplicate
// marking.  For every read of a pair whose mate lies far away (or on another
// contig) the first pass writes one VCF-shaped line filed under the MATE's
// position:
//
//   CHROM=mate contig  POS=mate pos+1  * * * * *  INFO=upos;end;score;flags;ordinal;name
//
// so that the second pass, working through the reads around that position,
// finds what it needs to know about the partner of each read even when the
// partner is outside its read window.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readdata/read/Read.h"

struct AlgoContext;
class SortedChunkWriter;
class thread_coop;
struct VCFCacheEvent;
class VCFCache;

// 0-based unclipped 5' position: forward reads extend their start by the
// leading soft clips, reverse reads their last base by the trailing ones.
// Not clamped; compare these values as unsigned everywhere.
int32_t unclippedFivePrime(const Read& read, bool clip = true);
// Sum of the base qualities of at least 15, clipped bases included.
int32_t duplicateScore(Read& read);
// h = h * 131 + c over the name's signed chars, 32-bit wrap.
uint32_t scoreNameHash(const char* name);

// Appends the score lines of the reads in `reads` whose starts lie in
// [rangeStart, rangeEnd) to `out`.
struct ScoreSettings {
  uint32_t mask = 0x20B04;
  int32_t pairStartDistThr = 600;
  int32_t reduce = 1;
  bool noReduce = false;
};
void writeScoreRecords(const AlgoContext& ctx, int32_t rangeStart, int32_t rangeEnd, const ReadList& reads,
                       const ScoreSettings& settings, SortedChunkWriter& out);

// What the first pass recorded about one read.
struct MateInfo {
  int32_t unclippedPos = 0;
  int32_t end = 0;
  int32_t score = 0;
  int32_t flags = 0;
  int32_t ordinal = 0;
};

class MateInfoBase {
 public:
  virtual ~MateInfoBase() = default;
  // The record of `read`'s mate filed under `read`'s start, or null.
  virtual const MateInfo* load(const Read& read) const = 0;
};

// The score records of one window, looked up by (position, name hash and
// read-number bit, name).
class MateInfoByVcf : public MateInfoBase {
 public:
  struct Entry {
    uint32_t position;
    int32_t key;
    const char* name;
    MateInfo info;
  };
  // One parsed event stream: the events of one score file, for messages.
  struct Source {
    const std::string* path;
    const std::vector<const VCFCacheEvent*>* events;
  };

  MateInfoByVcf() = default;
  MateInfoByVcf(const MateInfoByVcf&) = delete;
  MateInfoByVcf& operator=(const MateInfoByVcf&) = delete;

  // Replaces the table by the records of `sources` (in order; the first of
  // two equal records wins).  A malformed record throws RuntimeError naming
  // the file and the record.  Large windows are parsed on `pool`.
  void loadEvents(const std::vector<Source>& sources, thread_coop* pool);
  void clear();
  const MateInfo* load(const Read& read) const override;
  size_t size() const { return entries_.size(); }

  // Parses one INFO value into `info` and the name offset; false when it is
  // malformed (fewer than five numbers, or a number that is not an optional
  // '-' followed by digits within 32 bits).
  static bool parseInfo(const char* text, MateInfo& info, const char** name);

 private:
  std::vector<Entry> entries_;
  std::vector<std::unique_ptr<char[]>> blocks_;
};

// One score file read window by window: the algorithm opens one, each
// walker copies it (same index, own handle).
class ScoreFileReader {
 public:
  explicit ScoreFileReader(const std::string& path);
  ScoreFileReader(const ScoreFileReader& other);
  ScoreFileReader& operator=(const ScoreFileReader&) = delete;
  ~ScoreFileReader();
  void setContig(const char* name);
  // Replaces `events()` by the records overlapping [start, end).
  void load(uint32_t start, uint32_t end);
  const std::vector<const VCFCacheEvent*>& events() const { return events_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::unique_ptr<VCFCache> cache_;
  std::vector<const VCFCacheEvent*> events_;
};
