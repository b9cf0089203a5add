// The driver's option block: filled from the command line and during set-up,
// read by the Sharder and the walkers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/interval/Region.h"

class FAHandle;
class BAMHandle;
class ReadCache;
class ReadFilter;
class ReadGroupModifier;
class IntervalList;

struct DriverOptions {
  std::string referencePath;
  std::vector<std::string> inputPaths;
  int32_t mode = -1;  // AlgoMode; -1 until decided
  uint32_t shardSize = 1000000;
  uint32_t stepSize = 1000;
  int32_t groupRefLen = 1;
  int32_t groupRefGap = 1;
  int32_t intraStealPolicy = 1;  // 0 first, 1 last, 2 random
  int32_t interStealPolicy = 2;  // 0 least, 1 most, 2 random
  IntervalList* intervals = nullptr;
  std::map<std::string, std::vector<Region>> shardRegions;
  int32_t threadCount = -1;
  uint32_t schedulerCapacity = 1000000;
  int64_t schedulerMemoryCapacity = 6442450944LL;
  int32_t readCountsKnown = 1;
  int32_t skipNoCoor = 0;
  FAHandle* reference = nullptr;
  std::vector<BAMHandle*> inputs;
  ReadCache* reads = nullptr;
  std::vector<ReadFilter*> readFilters;
  std::vector<ReadGroupModifier*> readGroupModifiers;
  std::map<std::string, std::string> cramReadOptions;
  std::string tempDir;
  std::string commandLine;
};

// The process-wide progress setting (--progress, default 1).
extern int32_t g_progress;
