// The tumour/normal caller "Somalyx": one walk over the reads feeds two
// detectors, the snv/indel caller (the somatic assembly engine of
// ZOzavorazira, "snv_indel") and the structural-variant evidence collector
// TNsv ("sv").  At finish the SV core calls the structural variants from the
// sorted evidence and both kinds of calls are merged into one sorted VCF.
//
//   driver -r ref.fa -i t.bam -i n.bam --algo Somalyx --tumor_sample T
//       [--normal_sample N] [--disable_detector sv|snv_indel]
//       [--sv_mask_ext N] [--trim_primer amplicons.bed] [--keep_tmp_output] out.vcf.gz
//
// Who owns what: Somalyx owns the embedded TNsv; every engine holds a TNsv
// engine beside its own and returns both shard results in one Result.
// Intermediate files (the small calls "<out>_pre_XXXXXX.vcf.gz", the SV
// evidence and the SV calls "<out>_sv_XXXXXX.vcf.gz", in the job directory
// when there is one, else beside the output, each with a unique part so
// that no file of the user's is overwritten) are removed once the output is
// whole, unless keep_tmp_output is given or an option named them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algo/ReadFilterChain.h"
#include "algo/TNsv/TNsv.h"
#include "algo/onco/ZOzavorazira.h"
#include "algo/onco/ZOzavoraziraNovoSyn.h"

class Somalyx : public ZOzavorazira {
 public:
  // Both detectors' results of one shard.
  class Result : public Algo::Result {
   public:
    ~Result() override;
    Algo::Result* small = nullptr;
    Algo::Result* sv = nullptr;
  };

  class Engine : public ZOzavorazira::Engine {
   public:
    Engine(const AlgoContext& ctx, Somalyx* algo);
    ~Engine() override;
    void begin() override;
    void exec(int32_t pos, int32_t end) override;
    Algo::Result* done() override;
    // The snv/indel calls of one region from the detector's own locus
    // statistics, p-values, event counts, class filters and phasing.
    void calcRegion(const TaskRegion& active, const TaskRegion& trimmedActive, const TaskRegion& trimmedExtended,
                    std::vector<Haplotype*>& haplotypes, std::vector<ReadClip>& taskClips, ReadList& reads,
                    const GivenMap& givenMap, RegionScores& scores) override;

   protected:
    // The piece's reads with their primers trimmed, when asked for.
    void editPieceReads(ReadList& reads) override;
    // The pre-scan reads those same reads.
    void editPrescanReads(ReadList& reads) override;
    // Scores the region's reads in its task, right after assembly.
    void taskQueued(AssemblyTask& task) override;

   private:
    // The region's reads against its haplotypes, the rows the detector's
    // clip rule refuses marked as left out.
    void scoreRegion(const TaskRegion& trimmedActive, const TaskRegion& trimmedExtended,
                     const std::vector<Haplotype*>& haplotypes, const ReadList& reads, RegionScores& scores) override;
    static bool isGivenAllele(const GivenMap& givenMap, const VCFRecord& record);
    // The entropy of the haplotypes the region's tumour reads (or the
    // other reads) support; 0 without such reads.
    double sideEntropy(const RegionScores& scores, size_t nHaps, bool tumourSide, int32_t tumorIndex) const;

    Somalyx* somalyx_;
    std::unique_ptr<TNsv::Engine> sv_;
    std::unique_ptr<ReadFilterChain> primerTrimmer_;  // this engine's copy
    const PairHMM* detectorHmm_;  // the read model of scoreRegion
    int32_t smallLo_ = 0;  // the snv/indel engine's own window mark
  };

  Somalyx(const AlgoContext& ctx, int32_t argc, char** argv);
  ~Somalyx() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(const AlgoContext& walker) override;
  // ZOzavorazira's lines without FORMAT DP, and the detector's own values.
  void addHeaderLines() override;

  bool svDisabled = false;
  bool snvIndelDisabled = false;
  bool keepTmpOutput = false;
  bool svDebug = false;  // the SV core's debug output
  // The SV call reads per-sample coverage under the prefixes
  // "sv_normal_pileup" and "sv_tumor_pileup".
  bool svPileup = false;
  bool svSolver = false;  // only the SV stage, on the joined files of a sharded run
  bool sharded = false;
  int32_t mergeMode = 0;  // 1 small calls, 2 SV data, 3 SV mates
  int32_t svMaskExt = 1000;
  std::string outputPath;   // the final VCF
  std::string preOutput;    // the small-variant calls before the SV stage
  bool preOutputIsTemp = false;  // preOutput gets a unique temporary name at init
  std::string svCallsPath;  // the SV calls before the final merge, named when the SV stage runs
  std::string realignBase;  // an empty file reserving the aligner's file names
  std::string svMapCommand;
  std::string givenPath;  // given alleles: only these are written
  TNsvParam svParam;
  // Read clips shorter than this take no part outside syn modes.
  int32_t min_clip_len = 10;
  int32_t min_base_qual_asm = 20;  // bases the assembly takes
  double prune_init_err = 0.001, prune_min_lod = 1.0, prune_min_seed_lod = 4.0;
  int32_t prune_max_variants = 100;
  double max_fisher_pv_active = 0.0;
  // Non-zero: both reads of an overlapping pair count at a locus.
  int32_t keep_overlap = 1;
  bool ann_entropy = false;  // FORMAT HENTROPY per sample
  int32_t synMode = 0;                // syn-mode level, 0 (off) to 4
  novo::SynThresholds synThresholds;  // this detector's own class thresholds
  std::unique_ptr<TNsv> svDetector;
  std::unique_ptr<ReadFilterChain> primerTrimmer;  // with trim_primer: the amplicon table's trimmer
  std::vector<std::string> namedByOption;  // intermediate files the user named

 private:
  void checkPartOrder();
  void mergeSvEvidence();
  // The output from the small calls, with the SV calls when withSv; masked
  // and, with given alleles, only those.
  void writeFinalOutput(bool withSv);
  void removeIntermediates();
};

// Removes `path`, then the index files named after it: ".bai" after ".bam",
// ".crai" and ".bai" after ".cram", ".idx" after ".vcf" or ".gvcf", ".tbi"
// after ".gz"; it stops at the first name it cannot remove.
void removeWithIndex(const std::string& path);

// With a masking extension, a small record overlapping the masking interval
// of the passing SV written just before it or of the next one to be written
// is dropped from the final output.
struct SvMaskInterval {
  int32_t contig = -1;  // contig index; -1: no interval
  int64_t start = 0;    // 0-based
  int64_t end = 0;      // excluded
};
// The masking interval of one SV record line: from POS to INFO END (else
// POS plus the length of REF), for an IMPRECISE record widened by the
// first value of CIPOS and the second of CIEND, then `ext` bases on both
// sides, never below 0.  `contig` is the record's contig index.
SvMaskInterval svMaskInterval(const std::string& line, int32_t contig, int32_t ext);
// Whether a record on contig `contig` spanning [pos, end) (0-based)
// overlaps `m`.
bool svMaskOverlaps(const SvMaskInterval& m, int32_t contig, int64_t pos, int64_t end);

// Joins the small-variant records, given in genome order, with the SV
// calls: only passing calls (FILTER "." or "PASS") are written, sorted by
// contig and position, each before the small records at or after its
// position.  With a masking extension above 0, a small record overlapping
// the masking interval of the SV call written just before it or of the next
// one to be written is dropped.
class SvRecordJoin {
 public:
  SvRecordJoin(int32_t maskExt, std::function<void(const std::string&)> put)
      : ext_(maskExt), put_(std::move(put)) {}
  // An SV call line on contig index `contig`; all come before the first
  // small record.
  void sv(const std::string& line, int32_t contig);
  // A small record line on contig index `contig`: the SV calls placed
  // before it are written, then the record unless it is masked.
  void small(const std::string& line, int32_t contig);
  // Writes the SV calls left.
  void finish();

 private:
  struct Sv {
    int32_t contig;
    int64_t pos;
    std::string text;
    SvMaskInterval mask;
  };
  void start();
  void writeSv();
  int32_t ext_;
  std::function<void(const std::string&)> put_;
  std::vector<Sv> svs_;
  size_t next_ = 0;
  bool started_ = false;
  SvMaskInterval lastMask_, nextMask_;
};
