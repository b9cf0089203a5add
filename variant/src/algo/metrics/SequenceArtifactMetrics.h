// Single-base substitutions by reference context, as SequenceArtifactMetricsAlgo
// counts and reports them: the context coding, the tally each engine fills
// per shard, the run's totals per library and the six tables made of them.
//
//   const ArtifactContexts contexts(k);               // shared, read-only
//   ArtifactTally tally(contexts.cells() * libraries); // one per engine
//   tally.add(row, contexts.cell(library, key), kArtifactAltF + slot);
//   std::vector<ArtifactCellCounts> shard = tally.take();
//   ArtifactTotals totals(contexts, libraries);
//   totals.add(shard);                                 // in shard order
//   totals.write(files, sampleAlias, libraryNames);    // once, at the end
//
// What is counted.  A cell is one (reference base r, context code c) of a
// library; every base observed on a reference position of that cell adds
// one to one of its eight counts: reference-matching or alternative (by
// alternative slot), in the read orientation that can show pre-adapter
// damage (F) or the other one (E).  The reported counters (r, alternative,
// context) with their PRO/CON and FWD/REV counts are sums of two cells,
// the cell itself and its reverse complement, so a tally holds 4 x 4^(2k)
// cells of eight counts instead of 12 x 4^(2k) counters of eight.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Base coding: A 0, C 1, G 2, T 3; the complement of i is 3 - i.  Every
// other byte (lower case included) is no base.
inline constexpr uint8_t kNoBase = 255;
extern const uint8_t kArtifactBaseIndex[256];

// The alternative slot (0..2) of base `alt` against reference base `ref`.
inline int32_t alternativeSlot(int32_t ref, int32_t alt) { return alt > ref ? alt - 1 : alt; }

// The eight counts of a cell, by position in ArtifactCellCounts::counts.
enum : int32_t {
  kArtifactRefF = 0,  // reference-matching, orientation F
  kArtifactRefE = 1,  // reference-matching, orientation E
  kArtifactAltF = 2,  // + slot: alternative, orientation F
  kArtifactAltE = 5,  // + slot: alternative, orientation E
  kArtifactCounts = 8,
};

// Contexts of k bases on either side of a position.  A context code c is
// leftFlank * 4^k + rightFlank, each flank the base-4 number of its bases
// (leftmost most significant); a key is r * 4^(2k) + c.
class ArtifactContexts {
 public:
  explicit ArtifactContexts(int32_t k);

  int32_t k;
  uint32_t flanks;    // 4^k
  uint32_t contexts;  // 4^(2k)

  // Cells per library: one per key.
  uint32_t cells() const { return 4 * contexts; }
  uint32_t cell(int32_t library, uint32_t key) const { return uint32_t(library) * cells() + key; }
  // The key of the 2k + 1 bases at `window` (the position in the middle);
  // -1 when one of them is not A, C, G or T.
  int64_t keyAt(const char* window) const;
  // The key of the reverse complement of the key's bases.
  uint32_t reverseKey(uint32_t key) const;
  // The k letters of a flank code.
  std::string flankText(uint32_t code) const;

 private:
  std::vector<uint32_t> reverseFlank_;  // flank code -> code of its reverse complement
};

// One cell's counts gathered by an engine; a shard result is a list of
// these (a cell may occur more than once: the counts add).
struct ArtifactCellCounts {
  uint32_t cell = 0;
  uint32_t counts[kArtifactCounts] = {};
};

// An engine's counts: rows of eight 32-bit counts, each row counting one
// cell, of which only the rows that were hit are handed over and cleared.
// With few cells a row is a cell for the whole shard; with many (context
// size 5: 4 x 4^10 cells per library) a row is a position of the current
// step, set aside at the end of each step, so an engine's memory follows
// the step and a shard's result the positions it covered, not the table.
// Each `add` raises one count by one, so no count can wrap as long as the
// rows are set aside at least every 2^32 - 1 additions; `add` does so itself.
class ArtifactTally {
 public:
  explicit ArtifactTally(uint64_t rows);

  void add(uint32_t row, uint32_t cell, int32_t which) {
    uint32_t* c = counts_.get() + uint64_t(row) * kArtifactCounts;
    if (c[which] == 0 && isEmpty(c)) touched_.push_back({row, cell});
    ++c[which];
    if (++sinceSetAside_ == kMaxAdditions) setAside();
  }
  // Moves the counts of the rows hit to the list `take` hands over, and
  // clears them.
  void setAside();
  // At least `rows` rows; call only with every row set aside.
  void reserve(uint64_t rows);
  // Every count since the last call, in the order the rows were first hit
  // (a cell may come more than once); the tally is left empty.
  std::vector<ArtifactCellCounts> take();

 private:
  static constexpr uint32_t kMaxAdditions = UINT32_MAX;
  static bool isEmpty(const uint32_t* c);

  struct Free {
    void operator()(uint32_t* p) const;
  };
  // Zero pages from calloc: a large table costs memory only where hit.
  std::unique_ptr<uint32_t[], Free> counts_;
  uint64_t rows_ = 0;
  struct Hit {
    uint32_t row, cell;
  };
  std::vector<Hit> touched_;
  std::vector<ArtifactCellCounts> pending_;
  uint32_t sinceSetAside_ = 0;
};

// The counts of one reported counter (reference base, alternative,
// context), as the detail tables show them.
struct ContextArtifactCounts {
  int64_t proRef = 0, proAlt = 0, conRef = 0, conAlt = 0;
  int64_t fwdRef = 0, fwdAlt = 0, revRef = 0, revAlt = 0;

  void add(const ContextArtifactCounts& o);
};

// Error rates of a counter, floored at 1e-10, and their Phred scores
// rounded to integers.
struct ArtifactRates {
  double preAdapterRate = 0, preAdapterQ = 0;
  double fwdRate = 0, revRate = 0;
  double baitBiasRate = 0, baitBiasQ = 0;

  static ArtifactRates of(const ContextArtifactCounts& c);
};

// The six tables, in the order their files are opened.
enum ArtifactTable : int32_t {
  kPreAdapterDetail,
  kPreAdapterSummary,
  kBaitBiasDetail,
  kBaitBiasSummary,
  kErrorSummary,
  kOxoG,
  kArtifactTables,
};
extern const char* const kArtifactSuffixes[kArtifactTables];

// The run's totals: per library, eight 64-bit counts per cell.
class ArtifactTotals {
 public:
  ArtifactTotals(const ArtifactContexts& contexts, int32_t libraries);

  void add(const std::vector<ArtifactCellCounts>& shard);
  // The counter of reference base `ref`, alternative slot `slot` and
  // context code `context`: the cell's own counts on the forward strand and
  // those of its reverse complement, with the orientations exchanged.
  ContextArtifactCounts counter(int32_t library, int32_t ref, int32_t slot, uint32_t context) const;

  // Writes the title line and every library's rows of each table to its
  // file (indexed by ArtifactTable).
  void write(FILE* const files[kArtifactTables], const std::string& sampleAlias,
             const std::vector<std::string>& libraryNames) const;

 private:
  const int64_t* cellCounts(int32_t library, uint32_t key) const {
    return counts_.data() + (uint64_t(library) * contexts_.cells() + key) * kArtifactCounts;
  }
  // fn(context, counter) for every context of one (reference, alternative
  // slot) pair, in context order.
  template <class Fn>
  void forEachContext(int32_t library, int32_t ref, int32_t slot, Fn&& fn) const;
  void writeDetail(FILE* file, bool preAdapter, const std::string& sampleAlias,
                   const std::vector<std::string>& libraryNames) const;
  // The summaries, the error summary and the oxoG table.
  void writeSummaries(FILE* const files[kArtifactTables], const std::string& sampleAlias,
                      const std::vector<std::string>& libraryNames) const;

  const ArtifactContexts& contexts_;
  int32_t libraries_;
  std::vector<int64_t> counts_;
};
