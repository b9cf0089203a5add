// Counting for base-quality recalibration.
//
// A `QualCalCounter` holds, per read group, how many aligned bases were seen
// (observations) and how many carried an error (fixed-point errors), split
// by event (mismatch, insertion, deletion), by reported quality, by sequence
// context and by machine cycle.  One master counter belongs to the QualCal
// algorithm; every worker thread counts into its own copy, and the copies
// are added into the master at the end.  Cells are integers, so the sum does
// not depend on the order in which counters or partial tables are added.
//
// Cell array of a read group: sections M, I, D; each section is the
// read-group cell, NQ quality cells, NQ x NC context cells and NQ x NY cycle
// cells.  The I and D sections are indexed by BI/BD characters (quality+33).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/qcal/QualCalCommon.h"

class Read;

// One alignment element of a read's counting window.
struct QualCalElement {
  enum Kind : int32_t { kGap = -1, kMatch = 1, kInsertion = 2, kDeletion = 4, kClip = 16 };
  int32_t kind;
  int32_t length;
  int32_t refBegin;  // reference start (matches, deletions, gaps)
};

// The part of one read that is counted, prepared by the engine.
struct QualCalReadWindow {
  Read* read = nullptr;
  int32_t cut = 0;     // bases dropped at the read start
  int32_t length = 0;  // bases kept
  int32_t elemBegin = 0;
  int32_t elemCount = 0;
  int32_t alignedStart = 0;
  int32_t alignedEnd = 0;
  int32_t baqStart = 0;
  int32_t baqEnd = 0;
  bool baqPastEnd = false;  // the BAQ band would reach past the contig end
};

// What every read of one step shares.
struct QualCalStep {
  int32_t start = 0;          // lowest read start S; site offsets count from it
  const char* ref = nullptr;  // reference bases from refStart
  int32_t refStart = 0;
  int32_t refLength = 0;
  const int32_t* sites = nullptr;  // known-site pairs (begin, end) relative to start
  int32_t siteCount = 0;
  const std::vector<int32_t>* readGroupMap = nullptr;  // header read group -> counter index
  const QualCalElement* elements = nullptr;
};

class QualCalCounter {
 public:
  using CellArray = std::unique_ptr<QCalDataUnit[]>;

  QualCalCounter();
  // A worker's copy: same maximum cycle, read-group entries and ID lists, no
  // cells.  Used to count by index only.
  explicit QualCalCounter(const QualCalCounter& master, bool countingCopy);
  QualCalCounter(const QualCalCounter&) = delete;
  QualCalCounter& operator=(const QualCalCounter&) = delete;

  void setMaxCycle(int32_t max);

  // Registers a read group: its index (a key already known keeps its index
  // and first platform; the ID joins its list).
  int32_t registerReadGroup(const char* id, const char* pu, const char* pl);
  // The index of a registered read group, or -1.
  int32_t findReadGroup(const char* id, const char* pu, const char* pl) const;
  // Platform index of a PL text for counting, -1 (with a warning) when the
  // platform is unknown or unsupported.
  int32_t platformIndex(const char* pl);

  // The counting window of a read; false when it holds a reference gap (the
  // read is then not counted).  Elements are appended to `elements`.
  static bool readWindow(Read& read, int32_t contigLength, QualCalReadWindow& w,
                         std::vector<QualCalElement>& elements);

  void countReads(const QualCalStep& step, const QualCalReadWindow* begin, const QualCalReadWindow* end);

  // Adds `other` (a counting copy of this counter) cell by cell and empties it.
  void merge(QualCalCounter& other);
  // Adds per-read-group arrays aligned with this counter's slots.
  void mergePartial(std::vector<CellArray>& arrays);

  // The text report, or the binary partial table when `sharded`.
  void writeTable(const std::string& path, bool sharded);
  // Reads a binary partial table into this counter (arguments, dimensions,
  // slots, ID lists) and returns its cell arrays.  Throws RuntimeError
  // naming the file when it cannot be read or does not fit this counter.
  std::vector<CellArray> readPartial(const char* path, bool first);

  int32_t cellsPerReadGroup() const { return sm_ + 2 * si_; }
  int32_t readGroupCount() const { return int32_t(keys_.size()); }
  const QCalDataUnit* cells(int32_t readGroup) const { return cells_[size_t(readGroup)].get(); }
  // Offsets of the blocks inside one section.
  int32_t sectionOffset(int32_t event) const { return event == 0 ? 0 : sm_ + (event - 1) * si_; }
  int32_t contextCount(int32_t event) const { return event == 0 ? ncm_ : nci_; }
  int32_t cycleCount() const { return ny_; }
  int32_t lowestCycle() const { return minCycle_; }
  const std::string& key(int32_t readGroup) const { return keys_[size_t(readGroup)]; }
  int32_t platformOf(int32_t readGroup) const { return platforms_[size_t(readGroup)]; }

  QualCalArgs args;

 private:
  void computeDimensions();
  QCalDataUnit* cellsFor(int32_t readGroup);
  void countRead(const QualCalStep& step, const QualCalReadWindow& w, int32_t readGroup);
  // BAQ-weighted errors; false rejects the read.
  bool fractionalErrors(const QualCalStep& step, const QualCalReadWindow& w, const QualCalElement* elems,
                        int32_t elemCount, const char* bases, const uint8_t* quals, int32_t length, bool reverse);
  void baqGlocal(const char* ref, int32_t refLength, const char* query, const uint8_t* quals, int32_t length);
  void addObservations(QCalDataUnit* section, int32_t nc, const uint8_t* qualityIndex, const int32_t* context,
                       const int32_t* cycle, const double* errors, int32_t length);
  void writeText(const std::string& path);
  void writeBinary(const std::string& path);

  int32_t nq_ = kQualityCount;
  int32_t ncm_ = 0, nci_ = 0, ny_ = 0;
  int32_t minCycle_ = 0, maxCycle_ = 0;
  int32_t sm_ = 0, si_ = 0;
  int32_t minimumQuality_ = 6;
  std::vector<int32_t> discreteRows_;

  std::map<std::string, int32_t> keyIndex_;
  std::vector<int32_t> platforms_;
  std::vector<std::string> keys_;
  std::map<std::string, std::vector<std::string>> keyIds_;
  std::map<std::string, int32_t> platformByText_;
  std::vector<CellArray> cells_;

  // Scratch reused read after read.
  std::vector<int32_t> mismatch_, insertion_, deletion_;
  std::vector<uint8_t> mask_, skipBase_;
  std::vector<double> errM_, errI_, errD_;
  std::vector<int32_t> state_;
  std::vector<uint8_t> baq_;
  std::vector<uint8_t> uncertainty_;
  std::vector<double> fwd_, bwd_, scale_;
  std::vector<int32_t> cycleWork_, indelCycles_, contextM_, contextI_;
  std::vector<uint8_t> qualIndex_;
  std::vector<char> upperRef_, upperQuery_;
};
