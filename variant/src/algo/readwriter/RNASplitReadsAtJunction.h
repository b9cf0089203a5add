// RNASplitReadsAtJunction: writes every read spliced across introns as one
// record per section between its N operators, the rest of the read hard
// clipped, and hard clips piece ends that reach a few bases into a splice
// junction seen nearby when they disagree with the reference there.
//
// Output, sharding and the once-only rule are ReadWriter's.  The engine
// decides the pieces starting in one output window from every read within
// `readahead` bases of it, so the splices of neighbouring reads are known
// before a piece is written; output windows lag `readahead` bases behind
// the steps and tile each shard.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/readwriter/OverhangFixer.h"
#include "algo/readwriter/ReadWriterAlgo.h"

class RNASplitReadsAtJunction : public ReadWriterAlgo {
 public:
  // Key: the count of one step (pieces or splices); value: steps with it.
  using Histogram = std::map<int32_t, int32_t>;

  class Result : public ReadWriterAlgo::Result {
   public:
    Result(std::string path, WriterDataImpl* data, Histogram reads, Histogram splices)
        : ReadWriterAlgo::Result(std::move(path), data), readsPerStep(std::move(reads)),
          splicesPerStep(std::move(splices)) {}
    Histogram readsPerStep;
    Histogram splicesPerStep;
  };

  class Engine : public ReadWriterAlgo::Engine {
   public:
    Engine(const AlgoContext& ctx, RNASplitReadsAtJunction* algo, ReadWriter* writer)
        : ReadWriterAlgo::Engine(ctx, algo, writer) {}
    void begin() override;
    void exec(int32_t pos, int32_t end) override;
    Algo::Result* done() override;

    // The pieces of `reads` that overlap [outStart, outEnd), sorted in
    // record order; owned reads must be deleted by the caller.
    virtual void processWindow(int32_t outStart, int32_t outEnd, ReadList& reads,
                               std::vector<SplitPiece>& pieces);
    void writeWindow(int32_t outStart, int32_t outEnd, ReadList& reads);

   private:
    int32_t refStart_ = 0;
    int32_t refEnd_ = 0;
    std::vector<char> ref_;
    OverhangFixer fixer_;
    Histogram readsPerStep_;
    Histogram splicesPerStep_;
  };

  RNASplitReadsAtJunction(const AlgoContext& ctx, int32_t argc, char** argv);

  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(const AlgoContext& walkerContext) override;

  int32_t readBehind = 600;
  int32_t readAhead = 300;
  bool ignoreOverhang = false;
  int32_t overhangMaxBases = 40;
  int32_t overhangMaxMismatches = 1;
  int32_t mapqFrom = -1;  // none
  int32_t mapqTo = -1;
  std::string readsHistogramPath;
  std::string splicesHistogramPath;
  Histogram readsPerStep;
  Histogram splicesPerStep;
};

// One line "first key of the bucket, sum" per bucket from 0 to the largest
// key, with a round bucket width near a twentieth of that key.
void writeHistogram(const RNASplitReadsAtJunction::Histogram& histogram, FILE* file);
