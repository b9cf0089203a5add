// TNsv: the first stage of short-read structural-variant calling.  While
// the tumour reads and those of an optional matched normal are walked, each
// step's discordant pairs and screened soft-clip consensus breakpoints go
// to per-shard text files (SvEvidence.h); the output thread feeds them, in
// shard order, to two sorters that write the sorted, BGZF-compressed and
// tabix-indexed SV data and SV mate files at the end.
//
//   driver -r ref.fa -i t.bam -i n.bam --algo TNsv --tumor_sample T
//       --normal_sample N [--data_tmp_output D.vcf.gz] [--mate_tmp_output M.vcf.gz] NAME
//
// Without the two path options the files are NAME.data.vcf.gz and
// NAME.mat.vcf.gz.  The somatic caller that embeds TNsv builds it with the
// second constructor, drives a TNsv::Engine inside each of its engines and
// reads the paths, the parameter block and the tumour sample id afterwards.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "algo/TNsv/TNsvParam.h"
#include "algo/algo.h"
#include "readdata/read/Read.h"
#include "readdata/vcf/VcfSorter.h"

class PrimaryRecordSource;

class TNsv : public Algo {
 public:
  using OncoSVAlgoParam = TNsvParam;

  class Result : public Algo::Result {
   public:
    std::string dataPath;
    std::string matePath;
  };

  class Engine : public Algo::Engine {
   public:
    Engine(const AlgoContext& ctx, TNsv* algo);
    ~Engine() override;
    void begin() override;
    void exec(int32_t pos, int32_t end) override;
    Algo::Result* done() override;

   private:
    void closeStreams();
    TNsv* tnsv_;
    std::string dataPath_;
    std::string matePath_;
    FILE* data_ = nullptr;
    FILE* mate_ = nullptr;
    ReadList reads_;
    // Split reads' primary records, for their supplementary records' clips.
    std::unique_ptr<PrimaryRecordSource> primaries_;
  };

  // Stand-alone: options, then the output name.
  TNsv(const AlgoContext& ctx, int32_t argc, char** argv);
  // Embedded: strings are the normal sample, the tumour sample, the output
  // name, the data output path and the mate output path.
  TNsv(const AlgoContext& ctx, const std::string& name, const TNsvParam& param, const std::string strings[5]);
  ~TNsv() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(const AlgoContext& walkerContext) override;

  TNsvParam param;
  std::string tumourSample;
  std::string normalSample;
  int32_t tumourSampleId = -1;
  int32_t normalSampleId = -1;
  std::string outputName;
  std::string dataOutputPath;
  std::string mateOutputPath;

 private:
  void checkSamples();
  std::vector<Contig> contigs_;
  std::unique_ptr<VcfSorter> dataSorter_;
  std::unique_ptr<VcfSorter> mateSorter_;
};
