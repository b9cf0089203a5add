// The machine-learning assisted germline caller "Germalyx": the assembly
// caller's engine (active regions, k-mer or feature-graph assembly, pair-HMM
// likelihoods, genotyping, gVCF and haplotype BAM) with clip trimming at
// repeat errors and long insertions, the variant types to call, and, given a
// model bundle and --apply, the calls scored by the model in the same run.
//
//   driver -r ref.fa -i in.bam -t 8 --algo Germalyx [--model m --apply scored.vcf.gz] out.vcf.gz
//
// With --apply the caller's output is written exactly as without it; the
// ModelPipe follows that file and writes the scored copy beside it.
#pragma once

#include <memory>

#include "algo/vcall/Rivozidiza.h"

class ModelPipe;

class Germalyx : public Rivozidiza {
 public:
  Germalyx(const AlgoContext& ctx, int32_t argc, char** argv);
  ~Germalyx() override;

  void init() override;
  void finish() override;

 private:
  std::unique_ptr<ModelPipe> pipe_;
};
