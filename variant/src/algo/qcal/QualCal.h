// QualCal: counts base-quality errors per read group, quality, context and
// cycle away from known polymorphic sites and writes the recalibration
// table; in a sharded run it writes a binary partial table instead, and a
// later run with --merge adds partial tables up into the text report.
// With --plot it writes the before/after comparison of up to three tables.
//
// Counting runs inside the walkers: each step's reads are cut into tasks of
// chunk_size reads, and every thread counts into its own counter, so no
// count takes a lock; finish adds the counters into the master.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "algo/qcal/QualCalCounter.h"

class KnownSites;

class QualCal : public Algo {
 public:
  class Engine : public Algo::Engine {
   public:
    Engine(const AlgoContext& ctx, QualCal* algo);
    ~Engine() override;
    void begin() override;
    void exec(int32_t pos, int32_t end) override;
    Algo::Result* done() override { return nullptr; }

   private:
    std::vector<int32_t> readGroupMap_;
    std::vector<std::unique_ptr<KnownSites>> sites_;
    std::vector<int32_t> sitePairs_;
    std::vector<QualCalElement> elements_;
    std::vector<QualCalReadWindow> windows_;
    std::vector<char> reference_;
  };

  QualCal(const AlgoContext& ctx, int32_t argc, char** argv);
  ~QualCal() override;

  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override { delete result; }
  Algo::Engine* createEngine(const AlgoContext& walkerContext) override;

  // Counts one run of prepared reads into the calling thread's counter.
  void countChunk(const QualCalStep& step, const QualCalReadWindow* begin, const QualCalReadWindow* end);
  void plot();

  int32_t chunkSize = 1000;
  uint32_t readFlagMask = 0x3e0704;
  QualCalCounter master;
  std::vector<std::string> knownSites;
  std::vector<std::unique_ptr<KnownSites>> siteReaders;
  std::string outputPath;
  std::vector<std::pair<std::string, std::string>> plotList;

 private:
  QualCalCounter* threadCounter();

  int32_t instance_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<QualCalCounter>> threadCounters_;
};
