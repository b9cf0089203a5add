// The read filter that applies a recalibration table while reads load (the
// driver's -q adds it as "QualCalFilter,table=<path>"), or restores the
// qualities kept in OQ (use_oq=true).  It never drops a read.
//
// All instances of a process share one registry: each instance whose
// options were accepted enters its table there, and the first init maps
// every read group of the input header to the one table that covers it.
// Afterwards the registry and its tables are read-only and the filter runs
// on every worker's clone without locks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/qcal/ReadQualCal.h"
#include "readdata/filter/ReadFilter.h"

struct BamRecord;

class QualCalFilter : public ReadFilter {
 public:
  // Option bits.
  enum : int32_t {
    kNoIndel = 0x1,      // BI/BD neither added nor recalibrated
    kKeepOq = 0x2,       // keep the qualities before recalibration in OQ
    kUseOq = 0x4,        // restore qualities from OQ
    kRemoveBiBd = 0x8,   // use_oq: delete BI and BD
    kRemoveOq = 0x10,    // use_oq: delete OQ after restoring
  };

  explicit QualCalFilter(std::string name) : ReadFilter(std::move(name)) {}
  Read* filter(Read* read) override;
  bool parseOptions(const char* text) override;
  bool init(MergedBamHeader* header, FAHandle* reference, thread_coop* pool) override;
  int32_t extraTagBytes(const ReadGroupInfo* readGroup, const BamRecord* record) override;
  ReadFilter* clone(FAHandle* reference) override;
  static void printHelp(const char* name);

  ReadQualCal* table = nullptr;  // owned by the registry
  int32_t bits = 0;
  int32_t position = -1;         // this instance's entry in the registry, -1 when none
};

// The process-wide record of QualCalFilter tables.
class QualCalRegistry {
 public:
  static QualCalRegistry& instance();
  ~QualCalRegistry();

  int32_t add(ReadQualCal* table, int32_t bits);
  bool init(MergedBamHeader* header, thread_coop* pool);
  // Edits the record of a read; returns 0 (no growth), 1 (grown in place)
  // or 2 (moved).
  int32_t applyToRecord(const ReadQualCal* table, const QualCalReadGroupEntry& entry, int32_t bits,
                        BamRecord& record, const Read& read);
  Read* apply(const ReadQualCal* table, int32_t bits, Read* read);
  // Forgets every table (tests start each case from an empty registry).
  void reset();

  std::vector<ReadQualCal*> tables;
  std::vector<int32_t> bits;
  std::vector<QualCalReadGroupEntry> entries;
  bool initialised = false;
  // Tables entered before initialisation; later ones were never prepared.
  size_t initialisedCount = 0;
};

// Enters the filter's builder into the read-filter registry (calling it
// again does nothing); the program's static initialisation calls it too.
void registerQualCalFilter();
