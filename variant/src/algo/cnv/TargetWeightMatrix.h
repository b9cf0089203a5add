// The copy-number count table: one row per target, one column per sample,
// and its tab-separated file form (the coverage table).
//
//   TargetWeightMatrix m(targets, {"s1", "s2"});   // zero-filled
//   m.add(row, column, 3);
//   writeCoverageTable(m, "out.targetWeights");    // staged, renamed when whole
//   CoverageTable t = readCoverageTable("out.targetWeights", false);
//
// The matrix borrows its target entries (their contig names included); a
// CoverageTable read from a file owns both the entries and the names, so
// keep it alive as long as its matrix is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "readdata/interval/IntervalList.h"

class TargetWeightMatrix {
 public:
  TargetWeightMatrix() = default;
  TargetWeightMatrix(std::vector<const IntervalList::Entry*> targets, std::vector<std::string> sampleNames);

  size_t nRows() const { return targets.size(); }
  size_t nCols() const { return sampleNames.size(); }
  double get(size_t row, size_t column) const { return values[row * sampleNames.size() + column]; }
  void set(size_t row, size_t column, double x) { values[row * sampleNames.size() + column] = x; }
  void add(size_t row, size_t column, double x) { values[row * sampleNames.size() + column] += x; }

  std::vector<double> row(size_t r) const;
  std::vector<double> column(size_t c) const;
  std::vector<double> rowMedians() const;
  std::vector<double> columnMedians() const;
  // Drops the rows whose flag is set, keeping the others in order.
  void removeRows(const std::vector<bool>& drop);
  void removeColumns(const std::vector<bool>& drop);
  // Rows rearranged to follow `order` by target name (the first row of a
  // name wins): a name the table lacks gets a zero row, unlisted rows go.
  void alignRows(const std::vector<const IntervalList::Entry*>& order);

  std::vector<const IntervalList::Entry*> targets;  // row order, borrowed
  std::vector<std::string> sampleNames;             // column order
  std::vector<double> values;                       // row-major
};

// Order statistics of the panel code.  median: the middle value, or the
// mean of the two middle ones.  percentile: position (n + 1) p / 100 between
// the sorted values, clamped to the smallest and largest.  Both need n > 0.
double median(std::vector<double> values);
double percentile(std::vector<double> values, double p);

// A matrix read from a coverage table together with the records it points at.
struct CoverageTable {
  TargetWeightMatrix matrix;
  std::vector<std::unique_ptr<IntervalList::Entry>> entries;
  std::set<std::string, std::less<>> contigNames;
};

// Writes the table's header, then one line per target ("%g" values) under a
// staging name renamed to `path` once closed.  RuntimeError naming the file
// and the system's reason when it cannot be written.
void writeCoverageTable(const TargetWeightMatrix& matrix, const std::string& path);

// Reads a coverage table.  Lines starting with '#' are comments; the first
// line whose first field is "contig" is the header and gives the sample
// columns from its fifth field on; every other line is a target with one
// value per sample.  Coordinates are decimal; `startIsOneBased` subtracts 1
// from every start.  RuntimeError naming the file (and the line, where one
// is at fault) for an unreadable file, a missing or short header, a short
// or malformed row, or a table without rows.
CoverageTable readCoverageTable(const std::string& path, bool startIsOneBased);
