// Primer trimming of amplicon reads.
//
// A `TrimPrimer` loads an amplicon table (BED columns 1-3 for the amplified
// span, 7-8 for the insert between the primers), assigns each aligned read
// to the amplicon whose PCR span its fragment matches, and removes the
// bases aligned outside that amplicon's insert: masked with a low quality,
// soft-clipped or hard-clipped.  The amplicon's index goes into an aux tag.
//
//   TrimPrimer master("TrimPrimer");
//   master.parse("amplicon_table=panel.bed,clip=soft");   // false: refused
//   master.init(&reference);                              // loads the table
//   TrimPrimer* mine = master.clone();                    // one per thread
//   Read* kept = mine->trimRead(read);                    // null: dropped
//   delete mine;                                          // counts merged
//
// The master and its clones share the amplicons.  Each adds its counts to
// a shared total when deleted, and the last of them to go prints the total
// (and writes the metrics file), whatever order a run deletes them in.
//
// The same matcher serves decoded reads (the read filter
// TrimPrimerReadTransform) and raw records (TrimPrimerRawReadTransform and
// the template entry points of PrimerFixmate.h) through `ReadLite`.
//
// This lives among the algorithm libraries rather than with the other read
// filters because reads matched by a primer alignment need the
// Smith-Waterman engines, which the read-data library cannot link.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/SmithWaterman.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/Contig.h"
#include "readdata/filter/ReadFilter.h"

class FAHandle;
class Read;
struct TrimPrimerShared;

struct Amplicon {
  std::string contig;
  uint32_t pcrStart = 0;  // left primer [pcrStart, insertStart)
  uint32_t pcrEnd = 0;    // right primer [insertEnd, pcrEnd)
  uint32_t insertStart = 0;
  uint32_t insertEnd = 0;
  std::vector<char> bases;  // reference of [pcrStart, pcrEnd)
  int32_t index = 0;        // position in the table
  std::string indexText;    // the index as the amplicon tag's text
};

struct AmpliconStats {
  struct Counts {
    int64_t total = 0;
    int64_t start = 0;  // matched at the fragment start only
    int64_t end = 0;
    int64_t both = 0;
  };
  std::vector<Counts> perAmplicon;
  int64_t unmatched = 0;
  int64_t skipped = 0;
  std::map<std::pair<int32_t, int32_t>, int64_t> crossMatched;

  void add(const AmpliconStats& o);
};

// Insert bounds found by aligning a soft clip against a primer.
struct SwTrim {
  const Amplicon* amplicon = nullptr;
  uint32_t insertStart = 0;
  uint32_t insertEnd = 0;
  int32_t startDistance = 0;
  int32_t endDistance = 0;
};

// What the matcher needs of a read, for decoded reads and raw records alike.
class ReadLite {
 public:
  virtual ~ReadLite() = default;
  virtual const char* name() = 0;
  virtual const char* contigName() = 0;  // null when unplaced
  virtual const char* mateContigName() = 0;
  virtual int32_t length() = 0;
  virtual uint32_t flag() = 0;
  virtual const char* bases() = 0;
  virtual int32_t pos() = 0;
  virtual int32_t end() = 0;
  virtual int32_t matePos() = 0;
  virtual int32_t templateLength() = 0;
  // Soft clips at the two ends of the CIGAR, hard clips passed over.
  virtual void softClips(int32_t* leading, int32_t* trailing) = 0;
};

class ReadLiteOnRead : public ReadLite {
 public:
  explicit ReadLiteOnRead(Read& read) : read_(read) {}
  const char* name() override;
  const char* contigName() override;
  const char* mateContigName() override;
  int32_t length() override;
  uint32_t flag() override;
  const char* bases() override;
  int32_t pos() override;
  int32_t end() override;
  int32_t matePos() override;
  int32_t templateLength() override;
  void softClips(int32_t* leading, int32_t* trailing) override;

 private:
  Read& read_;
};

class ReadLiteOnBam : public ReadLite {
 public:
  // `contigs` gives the names of the record's tid and mtid.
  ReadLiteOnBam(const std::vector<Contig>* contigs, BamRecord* record);
  const char* name() override;
  const char* contigName() override;
  const char* mateContigName() override;
  int32_t length() override;
  uint32_t flag() override;
  const char* bases() override;
  int32_t pos() override;
  int32_t end() override;
  int32_t matePos() override;
  int32_t templateLength() override;
  void softClips(int32_t* leading, int32_t* trailing) override;

 private:
  const char* contigAt(int32_t tid) const;
  const std::vector<Contig>* contigs_;
  BamRecord* record_;
  int32_t end_;
  std::vector<char> bases_;
};

class TrimPrimer {
 public:
  enum ClipMode : int32_t { kClipUnset = -1, kClipLowBq = 0, kClipSoft = 1, kClipHard = 2 };

  explicit TrimPrimer(std::string name);
  virtual ~TrimPrimer();
  TrimPrimer(const TrimPrimer&) = delete;
  TrimPrimer& operator=(const TrimPrimer&) = delete;

  // Options as "key=value,..."; every problem is printed; false when any.
  // A null text is accepted.
  bool parse(const char* text);
  // Loads the table and the amplicons' reference bases; false (printed)
  // when the reference or the table is missing or does not fit.
  bool init(FAHandle* reference);
  // A copy for another thread, sharing the master's amplicons.
  TrimPrimer* clone();

  bool loadAmpliconTable(const std::string& path);
  // The decoded read trimmed (a new read replacing it), the read itself
  // (unmatched but kept), or null (dropped).
  Read* trimRead(Read* read);
  // The record trimmed in place, or null when it is dropped.
  BamRecord* trimRawRecord(BamRecord* record);

  // Matching; `ends` says which fragment ends to trim (1 start, 2 end).
  const Amplicon* matchAmplicon(ReadLite& read, int32_t* ends);
  const Amplicon* findAmplicon(ReadLite& read, uint32_t start, uint32_t end, int32_t endsMode, int32_t advanced);
  // Trims `record` (the read `read` describes) to A's insert in place.
  void trimRecord(const Amplicon* a, ReadLite& read, BamRecord* record, int32_t ends, int32_t clipMode);

  // Shared with the master once init succeeded; empty before.
  const std::vector<Amplicon>& amplicons() const;
  const std::vector<Contig>& referenceContigs() const;
  // This object's own counts (a clone's before they are merged).
  const AmpliconStats& stats() const { return stats_; }

  std::string name;
  std::string amplicon_table;
  std::string amplicon_tag = "ZA";
  uint32_t trim_base_qual = 0;
  int32_t align_tol = 5;
  int32_t match_mode = 1;
  int32_t trim_mode = 1;
  int32_t discard_unmatched = -1;
  int32_t advanced_match = 1;
  int32_t clip = kClipUnset;
  int32_t calc_stat = 1;
  std::string metrics;

 private:
  using PositionIndex = std::multimap<int32_t, const Amplicon*>;
  void matchEnds(ReadLite& read, bool pairMatched, uint32_t start, uint32_t end, int32_t* ends,
                 const Amplicon** first, const Amplicon** second);
  void countMatch(const Amplicon* first, const Amplicon* second, int32_t ends);
  bool alignPrimer(ReadLite& read, const Amplicon* a, int32_t ds, int32_t de);
  void makeUnmapped(BamRecord* record);

  // Amplicons, reference contigs, alignment scoring and the merged counts,
  // shared by the master and its clones.
  std::shared_ptr<TrimPrimerShared> shared_;
  // Each amplicon under its pcrStart and under its pcrEnd.
  std::map<std::string, PositionIndex> contigIndex_;
  AmpliconStats stats_;

  std::string currentContig_;
  const std::string* cachedContig_ = nullptr;
  const PositionIndex* cachedPositions_ = nullptr;
  BamRecord scratch_{};  // the read being trimmed
  BamRecord built_{};    // its trimmed form
  std::vector<uint32_t> bodyScratch_, cigarScratch_;
  SwTrim bestSw_;
};

class TrimPrimerReadTransform : public ReadFilter {
 public:
  explicit TrimPrimerReadTransform(std::string name);
  Read* filter(Read* read) override;
  bool parseOptions(const char* text) override;
  bool init(MergedBamHeader* header, FAHandle* reference, thread_coop* pool) override;
  ReadFilter* clone(FAHandle* reference) override;
  static void printHelp(const char* name);

  std::unique_ptr<TrimPrimer> trimmer;
};

class TrimPrimerRawReadTransform : public RawReadFilter {
 public:
  explicit TrimPrimerRawReadTransform(std::string name);
  BamRecord* transform(BamRecord* record, int32_t inputIndex) override;
  bool parseOptions(const char* text) override;
  bool init(MergedBamHeader* header, FAHandle* reference, thread_coop* pool) override;
  RawReadFilter* clone(FAHandle* reference) override;

  std::unique_ptr<TrimPrimer> trimmer;
};
