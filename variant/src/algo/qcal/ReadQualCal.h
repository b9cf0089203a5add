// A recalibration table loaded for use: the text report read back, turned
// into one flat lookup table per read group and event, and applied to the
// qualities of reads.  Each lookup cell already folds together the quality,
// context and cycle estimates, the quantization and (for BI/BD) the +33
// character offset, so a base costs one table read.
//
// Lifecycle: construct, load (parse; build at once unless deferred),
// prepare (build deferred tables, possibly over a pool), then recalibrate
// from any number of threads.  A raw object (plot mode) keeps the parsed
// cells and builds nothing.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/qcal/QualCalCommon.h"

class IOHandle;
class Read;
class thread_coop;

// Where a header read group finds its table: the position of the table in
// the filter registry and the read group's index inside that table.
struct QualCalReadGroupEntry {
  int32_t table = -1;
  int32_t readGroup = -1;
};

class ReadQualCal {
 public:
  template <class V>
  using ByReadGroup = std::unordered_map<std::string, V>;
  using EventMap = std::map<int32_t, QCalDataUnit>;
  using QualityMap = std::map<int32_t, std::map<int32_t, QCalDataUnit>>;
  using CovariateMap = std::map<int32_t, std::map<int32_t, std::map<std::string, QCalDataUnit>>>;

  ReadQualCal(std::string tablePath, bool raw);
  ReadQualCal(const ReadQualCal&) = delete;
  ReadQualCal& operator=(const ReadQualCal&) = delete;

  void setQuantizationLevels(const std::vector<int>& levels);
  // Throws InvalidArgument "QualCal failed to load table file <path>" after
  // the reader's own messages.
  void load(bool deferBuild);
  void prepare(thread_coop* pool);
  int32_t getReadGroupIndex(const char* readGroupId, const char* platform);
  // Rewrites quals (and bi, bd when given; one character per base) of a
  // read whose bases are `packed` (two 4-bit codes a byte, as in BAM).
  void recalibrate(const Read& read, const uint8_t* packed, uint8_t* quals, char* insertionQuals,
                   char* deletionQuals, const QualCalReadGroupEntry& entry) const;
  void writePlotRows(std::ostream& out, const std::string& label);

  bool parseTable(const std::string& path, const std::string& separator, bool raw);

  // The lookup table of a read group and event; empty when there is none.
  const std::vector<uint8_t>& lookupTable(int32_t readGroup, int32_t event) const {
    return tables_[size_t(readGroup) * 3 + size_t(event)];
  }

  std::string path;
  bool raw;
  bool defer = false;
  QualCalArgs args;
  bool staticQuantization = false;
  std::vector<int> levels;
  bool roundingDown = false;

  // Parsed tables (released once the lookup tables are built).
  ByReadGroup<EventMap> readGroupCells;
  ByReadGroup<QualityMap> qualityCells;
  ByReadGroup<CovariateMap> contextCells;
  ByReadGroup<CovariateMap> cycleCells;
  ByReadGroup<std::array<DimensionIndex, 3>> qualityRanges;
  int32_t minCycle = 2147483647;
  int32_t maxCycle = -2147483647;
  std::map<std::string, int32_t> readGroupIndex;
  std::vector<uint8_t> quantizationMap;
  std::vector<int64_t> quantizationCounts;

 private:
  void buildTables();
  void buildReadGroupTable(const std::string& name, int32_t index);
  void buildRows();
  void applyStaticQuantization();
  int32_t cycleSlots() const { return maxCycle < minCycle ? 1 : maxCycle - minCycle + 2; }
  char* readTableLine(IOHandle* handle, char* buffer);
  bool parseQuantizedRow(char* line);
  bool parseRecalTable0Row(char* line);
  int32_t readQualityColumn(const char* readGroup, char* text, int32_t event, const char* line, long long& q);
  bool parseRecalTable1Row(char* line);
  bool parseRecalTable2Row(char* line);

  thread_coop* pool_ = nullptr;
  bool built_ = false;
  std::vector<std::vector<uint8_t>> tables_;
  // Per read group and event, the block of cells each quality value reads.
  std::vector<std::array<const uint8_t*, 256>> rows_;
  std::map<std::pair<uint8_t, size_t>, std::vector<uint8_t>> constantBlocks_;
  std::vector<std::array<DimensionIndex, 3>> ranges_;
  std::vector<int32_t> platforms_;
  std::vector<int32_t> discreteRows_;
};
