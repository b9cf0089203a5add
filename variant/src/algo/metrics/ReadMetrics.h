// The metric objects of the read-metric algorithms.
//
// A `ReadMetrics` counts the reads offered to it and writes one or more
// tables.  The engine of a read-metric algorithm makes one object per
// factory and shard, offers it every read of the shard once, and the output
// thread merges the shard objects, in shard order, into the run's totals:
//
//   ReadMetrics* m = factory.create();        // empty
//   m->addRead(read, mate, window, windowStart);
//   total->merge(*m);                         // same class as m
//   total->finalize();                        // once, before the tables
//   total->getTitles(titles);                 // typeCount() entries
//   total->getTextOutputs(rows);              // typeCount() lists of rows
//
// `window` holds the reference bases from windowStart on (NUL where there
// are none) and covers every read offered with it.  Reads are borrowed for
// the call only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/read/Read.h"

class ReadMetrics {
 public:
  virtual ~ReadMetrics() = default;
  // Counts one read; the metric applies its own selection of reads.
  virtual void addRead(Read& read, const std::string& ref, int32_t refStart) = 0;
  // The same with the read's mate when the step holds both and they
  // overlap, else null.  Metrics that ignore mates keep this default.
  virtual void addRead(Read& read, Read* mate, const std::string& ref, int32_t refStart) {
    addRead(read, ref, refStart);
  }
  // Adds an object of the same class (made by the same factory).
  virtual void merge(const ReadMetrics& other) = 0;
  virtual void reset() = 0;
  // Derived values, before the tables are taken.
  virtual void finalize() = 0;
  // The number of tables: title lines, and lists of rows.
  virtual int32_t typeCount() const { return 1; }
  virtual void getTitles(std::vector<std::string>& titles) const = 0;
  virtual void getTextOutputs(std::vector<std::vector<std::string>>& lines) const = 0;
  virtual int64_t readCount() const = 0;
};

class ReadMetricsFactory {
 public:
  virtual ~ReadMetricsFactory() = default;
  // A new object in its empty state.  Engines call it from several threads
  // at once: a factory and the settings its metrics point to are read-only
  // once the algorithm is built.
  virtual ReadMetrics* create() const = 0;
};

// The aux field `tag` of a read that carries its BAM record (its type byte,
// as BamRecord::findAux gives it), else null.
const uint8_t* readAux(const Read& read, const char* tag);

// printf into a std::string.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
