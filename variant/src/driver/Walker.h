// The per-worker loop of a traversal run: takes shards from the Sharder,
// drives every algorithm's engine through each shard in steps while keeping
// its own read cache's window where the engines need it, and files the
// results for the output thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/bam/Contig.h"

class Algo;
class Exception;
class Sharder;
class thread_coop;
struct DriverOptions;

// Ends the run with status 255 after a failure on any thread (a walker, a
// pool thread running one of their tasks, or the output thread).  The first
// caller prints the message and removes the run's temporaries; a thread
// failing at the same time waits for the process to end, so the message
// appears once.
[[noreturn]] void failRun(const Exception& e);

class Walker {
 public:
  Walker(Sharder& sharder, const std::vector<Contig>& contigs, const std::map<std::string, int32_t>& contigIndex,
         const DriverOptions& options, const std::vector<Algo*>& algos, thread_coop& pool, int32_t index)
      : sharder_(sharder),
        contigs_(contigs),
        contigIndex_(contigIndex),
        options_(options),
        algos_(algos),
        pool_(pool),
        index_(index) {}

  // Runs walk(); an Exception ends the process with status 255.
  void operator()();
  void walk();

 private:
  Sharder& sharder_;
  const std::vector<Contig>& contigs_;
  const std::map<std::string, int32_t>& contigIndex_;
  const DriverOptions& options_;
  std::vector<Algo*> algos_;
  thread_coop& pool_;
  int32_t index_;
  int64_t recordsSeen_ = 0;
};
