// "RivaVaveZU": structural variants from long reads.
//
//   driver -r ref.fa -i hifi.bam -t 8 --algo RivaVaveZU sv.vcf.gz
//   ... --algo RivaVaveZU --stage 0 --signature s.txt sv.vcf.gz   # collect only
//   ... --algo RivaVaveZU --stage 1 --signature s.txt --candidate c.txt sv.vcf.gz
//   ... --algo RivaVaveZU --stage 2 --candidate c.txt sv.vcf.gz
//
// The walk only cuts every alignment record into aligned pieces; finish
// runs the stages: collect (pieces to breakend signatures), cluster
// (signatures to candidates, insertions recovered from linked breakends)
// and call (candidates called at base level from read consensus, written
// as sequence-resolved INS/DEL and BND records with GT:AD).  A stage run
// alone reads its input from, and writes its output to, the text files.
// With --bam_output the call stage also writes the haplotypes of every
// region it calls and the reads realigned to them (SvHapBam.h).
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/sv/SvSignature.h"
#include "readdata/vcf/VCFHeader.h"

class HapBamWriter;

class RivaVaveZU : public Algo {
 public:
  class Result : public Algo::Result {
   public:
    std::deque<SvReadAlignment> records;
  };

  class Engine : public Algo::Engine {
   public:
    Engine(const AlgoContext& ctx, RivaVaveZU* algo) : Algo::Engine(ctx, algo), param_(algo->param) {}
    void exec(int32_t a, int32_t b) override;
    Algo::Result* done() override;
    // A run that starts from a stage's file needs no read of the walk.
    bool wantedLoci(int32_t, int32_t, std::vector<int32_t>&) override { return param_.stage > 0; }
    // The walk cuts alignments from position, flags, mapping quality, name
    // and CIGAR alone.
    ReadParts readParts() const override { return ReadParts::kAlignment; }

   private:
    SvParam param_;
    std::deque<SvReadAlignment> records_;
  };

  RivaVaveZU(const AlgoContext& ctx, int32_t argc, char** argv);
  ~RivaVaveZU() override;
  // Opens the haplotype BAM (--bam_output), which the call stage fills.
  void init() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(const AlgoContext& walker) override { return new Engine(walker, this); }
  void finish() override;

  void collect();
  void cluster();
  void call();

  SvParam param;
  std::string signaturePath, candidatePath, bamOutput, output;
  SvContigs contigs;
  std::deque<SvReadAlignment> records;
  std::deque<SvEdgeSignature> signatures;
  std::deque<SVCandidateWithReads> candidates;
  VCFHeader header;
  std::string sample;
  // Built when a run with a call stage has --bam_output.
  std::unique_ptr<HapBamWriter> hapBam;
};
