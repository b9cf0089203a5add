// VariantPhaser: read-backed phasing of the heterozygous single-nucleotide
// variants of a single-sample VCF.
//
//   driver -r ref.fa -i reads.bam --algo VariantPhaser -v calls.vcf.gz
//          [--out_ext phased_only.vcf.gz] [--out_bed blocks.bed] phased.vcf.gz
//
// The output is the input VCF record for record, in order; the variants a
// phase block links get GT a|b and PS (the block's first position + 1; a
// variant no phased read links to the block's earlier ones starts a new
// phase set at its own position + 1), every other record keeps its values
// with '|' in GT turned to '/' and PS dropped.
//
// Each walker's engine phases its shard plus `margin` bases on either side
// (RegionPhasing.h); the output thread joins the blocks that shard borders
// cut apart when the reads they share decide the orientation
// (PhaseBlockMerge.h), and writes blocks and the records between them as
// shards arrive in genome order.  Separate --shard runs are not joined.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/phaser/PhaseBlock.h"
#include "algo/phaser/PhaserSettings.h"
#include "algo/phaser/ReadVariantTracker.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

namespace phaser {

class BedOutput;

class VariantPhaser : public Algo {
 public:
  class Result : public Algo::Result {
   public:
    std::unique_ptr<PhaseBlock> headBlock;  // may continue the previous shard's last block
    std::unique_ptr<PhaseBlock> tailBlock;  // may continue into the next shard
    std::deque<PhaseBlock> blocks;          // the others, in genome order
    std::deque<PhaseRange> ranges;
  };
  class Engine;

  VariantPhaser(const AlgoContext& ctx, int32_t argc, char** argv);
  ~VariantPhaser() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(const AlgoContext& walkerContext) override;
  void report(RunSummary& summary) override;

  const PhaserSettings& settings() const { return settings_; }

 private:
  struct PendingRegion {
    const char* contig;
    uint32_t start, end;
  };

  void setOutputContig(const char* contig);
  void writeOutPhaseBlock(const PhaseBlock& pb);
  void writeUnphasedRegion(const char* contig, uint32_t start, uint32_t end);
  void writeRecord(const VCFCache::Event& event, const std::string& ps, const std::vector<int>& alleles);
  void writeTailBlock();
  void writeBedRange(const PhaseRange& range);

  PhaserSettings settings_;
  std::string commandLine_;
  std::string vcfPath_, outputPath_, bedPath_, extPath_;
  std::unique_ptr<VCFCache> engineTemplate_;  // copied by each engine, never read
  std::unique_ptr<VCFCache> reader_;          // the output thread's reader
  VCFHeader header_;
  std::unique_ptr<VCFWriter> writer_, extWriter_;
  std::unique_ptr<BedOutput> bed_;
  std::unique_ptr<PhaseBlock> currTailBlock_;
  std::string outputContig_;
  std::deque<PendingRegion> unphasedRegions_;
  std::deque<PhaseRange> pendingRanges_;
  std::vector<const VCFCache::Event*> events_;
};

}  // namespace phaser
