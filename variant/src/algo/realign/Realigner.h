// Realigner: writes every read into one position-sorted BAM after
// realigning the reads around candidate indels, so that the reads carrying
// one indel agree on where it is.
//
//   driver -r ref.fa -i in.bam --algo Realigner [-k known.vcf.gz] out.bam
//
// The output side (header, per-shard pieces, merge, index, unmapped reads)
// is ReadWriter's.  Each engine walks its shard in steps: marks the loci
// that carry indels in the reads or the known sites, merges them into
// events, cleans each target (Consensus.h) and hands every read, realigned
// or not, to its RealignMateFixer, which restores order and mends mates.
// The read window is widened by max_isize_for_matefix + 500 on both sides so
// that targets and mates at a shard border are seen whole by both engines.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/readwriter/ReadWriterAlgo.h"
#include "algo/realign/RealignMateFixer.h"
#include "algo/realign/TargetEvent.h"
#include "readdata/interval/Region.h"

class AlignedRead;
class VCFCache;

// Marks of one locus while a stretch is scanned.
struct LocusMark {
  enum : uint32_t { kIndel = 1, kPoint = 2, kInsertion = 4 };
  uint32_t flags = 0;
  int32_t farestPos = -1;  // furthest end of the reads covering the locus
};

class Realigner : public ReadWriterAlgo {
 public:
  class Engine : public ReadWriterAlgo::Engine {
   public:
    Engine(const AlgoContext& ctx, Realigner* algo);
    ~Engine() override;
    void begin() override;
    void exec(int32_t pos, int32_t end) override;

    void detectEvents(uint32_t from, uint32_t to);
    void processTarget(const TargetEvent& event, ReadList& reads);
    void emitReadsBefore(uint32_t bound, ReadList& reads);
    void emitTargetReads(const std::vector<Read*>& toClean, const std::vector<Read*>& notToClean,
                         std::unordered_map<Read*, AlignedRead*>& realigned);

    RealignMateFixer fixer;
    std::vector<LocusMark> loci;
    uint32_t detectedUpTo = 0;
    std::vector<TargetEvent> events;
    std::vector<VCFCache*> knownSites;  // this engine's own readers

   private:
    Realigner* realigner() const { return static_cast<Realigner*>(algo); }
    bool eligible(const Read* read) const;
    void handOn(Read* read);
    void markLocus(uint32_t from, uint32_t locus, uint32_t flags, int32_t farestPos, bool keepMax);

    int32_t regionCursor_ = 0;
    const std::vector<Region>* contigRegions_ = nullptr;
    Read* lastOutputRead_ = nullptr;
  };

  Realigner(const AlgoContext& ctx, int32_t argc, char** argv);
  ~Realigner() override;
  Algo::Engine* createEngine(const AlgoContext& walkerContext) override;

  std::vector<std::string> knownSitePaths;
  std::vector<VCFCache*> knownSites;
  int32_t chunkSize = 10000;
  bool hasIntervalList = false;
  // Reads that take no part in target detection: unmapped, secondary, QC
  // failure, duplicate and the reads the read cache found faulty.
  uint32_t targetReadMask = 0x3F0704;
  RegionMap regionMap;
  bool onlyNoCleanPlatforms = true;
  bool hasNoCleanPlatforms = false;
  int32_t maxIsizeForMatefix = 3000;
};

// Platforms whose reads are never cleaned: their indel errors in
// homopolymers would be "confirmed" by realignment.
bool isNoCleanPlatform(const char* platform);
