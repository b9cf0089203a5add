// The tumour/normal caller "ZOzavorazira": the somatic assembly engine of
// ZOzavorazira2 (locus scan, active regions, assembly, tumour/normal
// pair-HMM, realignment, haplotype BAM) with its own locus calls: one ALT
// per locus from the tumour allele fraction and genotype likelihoods, TLOD
// and NLOD, dbSNP/COSMIC/panel lookups and the somatic FILTER rules.
//
//   driver -r ref.fa -i t.bam -i n.bam --algo ZOzavorazira
//       --tumor_sample T [--normal_sample N] [--dbsnp s.vcf.gz]
//       [--cosmic c.vcf.gz]... [--pon p.vcf.gz]... out.vcf.gz
//   driver --algo ZOzavorazira --merge out.vcf.gz part1.vcf.gz part2.vcf.gz
//
// Who owns what: the algorithm owns Param, the VCF caches and the tables;
// every engine copies Param and clones the caches, and reads the rest
// without locks.  A region is called by the shard holding its start, so
// each record, BAM record and area-info row is written once.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/onco/PowerTables.h"
#include "algo/onco/ZOzavorazira2.h"

// The cheap pileup pre-scan that finds the loci worth assembling.  Every
// observation is scored as if its quality were 30: a read base counts when
// its quality is above min_base_qual, a deletion as an alternative of
// quality 30.  A position is active when its status is 0 after all steps.
struct LocusPrescan {
  // The options of the same names, and what the scan needs of the run.
  struct Settings {
    int32_t min_map_qual = 20;
    int32_t min_base_qual = 10;
    float min_tumor_allele_frac = 0.00001f;
    float min_init_tumor_lod = 4.0f;
    double min_normalLOD_active = 1.0;
    int32_t max_normalAlt_active = 4;
    // Between 0 and 1: the normal's ALT count is evidence only when the
    // one-sided Fisher p-value of the counts is at least this; 0: always.
    double max_fisher_pv_active = 0.0;
    bool ignore_normal_lod_loc = false;
    bool withNormal = false;  // a normal sample was named
    int32_t tumorIndex = 0;
  };
  struct Locus {
    int32_t tumorRefCnt = 0, tumorAltCnt = 0;
    double tumorf = 0, tumorL0 = 0, tumorL1 = 0, tumorLOD = 0;
    double normalL0 = 0, normalL1 = 0, normalLOD = 0;
    int32_t normalRefCnt = 0, normalAltCnt = 0;
    int32_t depth = 0;        // tumour observations, plus normal ones at active loci
    bool normalSeen = false;  // a normal read covers the locus
  };
  enum Status : int32_t {
    kNotAcgt = 1,  // the reference base is not an upper-case A, C, G or T
    kLowAlleleFrac = 2,
    kLowTumorLod = 4,
    kNoTumorBase = 8,
    kNormalEvidence = 0x10,
  };

  // Scans [a, a + n), whose reference bases are ref[0, n).
  void run(const Settings& s, uint32_t a, const char* ref, size_t n, const ReadList& reads);

  std::vector<Locus> loci;
  std::vector<int32_t> status;
  // Positions that passed the allele-fraction (then the tumour LOD) step,
  // ascending, and per step the count of passing positions before each
  // position, so that a read covering none of them is skipped at once.
  std::vector<uint32_t> candidates, active;
  std::vector<int32_t> afPass, lodPass;
};

class ZOzavorazira : public ZOzavorazira2 {
 public:
  // Fields named after their options.
  struct Param {
    bool detect_pon = false;
    float min_tumor_allele_frac = 0.00001f;
    float min_init_tumor_lod = 4.0f;
    float min_tumor_lod = 6.3f;
    float min_dbsnp_normal_lod = 5.5f;
    double min_normal_lod = double(2.2f);
    double min_pir_median = 10.0;
    double min_pir_mad = 3.0;
    float min_strand_bias_lod = 2.0f;
    float min_strand_bias_power = 0.9f;
    double strandPowerErrorRate = double(0.001f);
    int32_t max_normal_alt_cnt = 1;
    double max_normal_alt_frac = 0.03;
    int32_t max_normal_alt_qsum = 20;
    int32_t strandPowerMaxDepth = 1024;
    double min_init_normal_lod = 0.5;
    double tumor_contamination_frac = 0.0;
    double normal_contamination_frac = 0.0;
    int32_t contamination_downsample_mode = 1;
    double min_normalLOD_active = 1.0;
    int32_t max_normalAlt_active = 4;
    double max_fisher_pv_active = 0.0;  // Somalyx's option; ZOzavorazira has none
    bool no_mapq_cap = false;
    bool ignore_normal_lod_loc = false;
    bool filter_str_contraction = true;
    bool filter_clustered_read_position = false;
    bool filter_strand_bias = false;
    double filter_t_alt_frac = 0.0;
    bool clip_by_minbq = false;
    double max_error_per_read = 2.0;
  };

  // The values the FILTER rules compare, gathered while a record is built.
  struct CallFilterState {
    double tumorAF = NAN;
    int32_t normalAltDepth = 0;
    double normalAF = 0;
    int32_t normalAltQualSum = 0;
    std::string repeatUnit;
    int32_t rpaRef = 0, rpaAlt = 0;
    double medianLeft = -1, medianRight = -1, madLeft = -1, madRight = -1;
    std::set<std::string> filters;
  };
  // What one locus contributes to its rules.
  struct LocusScores {
    double tlod = 0, nlod = 0;
    int32_t numPass = 0;
    bool withNormal = false;
    double normalLodThreshold = 0;
    bool inPanel = false;
  };
  // Per-locus rules before annotation: germline_risk, triallelic_site.
  static void firstLocusFilters(const LocusScores& s, CallFilterState& f);
  static void strandFilter(const Param& p, double tlodFwd, double tlodRev, double powerFwd, double powerRev,
                           CallFilterState& f);
  // After annotation: t_lod_fstar, low_t_alt_frac and, unless detect_pon,
  // panel_of_normals, alt_allele_in_normal, str_contraction,
  // clustered_read_position.
  static void secondLocusFilters(const Param& p, const LocusScores& s, CallFilterState& f);
  // Once the region's record count n and widest event distance are known.
  static void regionFilters(const Param& p, int32_t n, int32_t maxED, CallFilterState& f);

  class Engine : public ZOzavorazira2::Engine {
   public:
    Engine(const AlgoContext& ctx, ZOzavorazira* algo);
    ~Engine() override;
    void begin() override;
    Algo::Result* done() override;
    void calcRegion(const TaskRegion& active, const TaskRegion& trimmedActive, const TaskRegion& trimmedExtended,
                    std::vector<Haplotype*>& haplotypes, std::vector<ReadClip>& taskClips, ReadList& reads,
                    const GivenMap& givenMap, RegionScores& scores) override;

   protected:
    // The pileup pre-scan of LocusPrescan decides which loci are active.
    void scoreLoci(uint32_t from, uint32_t to) override;
    // The pre-scan's reads as fetched, for a caller that transforms its
    // reads (primer trimming) to transform these too.
    virtual void editPrescanReads(ReadList&) {}
    // Whether pos is a dbSNP site that no COSMIC file lists: the normal must
    // then clear the stricter dbSNP threshold.
    bool germlineAtRisk(uint32_t pos);
    // ID and DB from a dbSNP record at pos with the same REF and ALT.
    void annotateDbsnp(VCFRecord& record);
    bool inPon(uint32_t pos);
    // Places the record at the called event of the locus at pos: REF and
    // ALT without the reference bases that pad the event to the locus'
    // longest REF (of `length` bases).
    static void placeEvent(VCFRecord& record, const char* contig, uint32_t pos, const Allele& locusRef, int32_t length,
                           const Allele& eventAlt);

    // The region's area-info row, when it has reads, to the shard's file.
    void writeAreaInfo(const TaskRegion& region, const RegionScores& scores, size_t nHaps, int32_t phaseSpan);

    ZOzavorazira* owner;
    ZOzavorazira::Param calls;  // the engine's own copy
    std::string areaInfoPath_;  // this shard's rows, joined in shard order by merge
    FILE* areaInfo_ = nullptr;
    std::unique_ptr<VCFCache> dbsnp_;
    std::vector<std::unique_ptr<VCFCache>> cosmic_, pon_;
    // The pre-scan's state, kept so that its storage is reused window by window.
    LocusPrescan prescan_;
    std::vector<char> prescanRef_;
    ReadList prescanReads_;
  };

  // A shard's result: the engine's own and the shard's area-info rows.
  class Result : public Algo::Result {
   public:
    ~Result() override;
    Algo::Result* inner = nullptr;  // handed to Rivozidiza::merge
    std::string areaInfoPath;
  };

  ZOzavorazira(const AlgoContext& ctx, int32_t argc, char** argv);
  ~ZOzavorazira() override;

  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(const AlgoContext& walker) override;
  void addHeaderLines() override;

  Param tn;
  std::string dbsnpPath;
  std::vector<std::string> cosmicPaths, ponPaths;
  std::unique_ptr<VCFCache> dbsnpCache;
  std::vector<std::unique_ptr<VCFCache>> cosmicCaches, ponCaches;
  StrandPowerTable strandPowerTable;
  std::string areaInfoFile;
  FILE* areaInfoOut = nullptr;  // open from set-up to finish

 protected:
  // For a caller that embeds this detector: it reads its own option table,
  // then hands the detector's options to applyOptions and runs checkSamples.
  ZOzavorazira(const AlgoContext& ctx, int32_t argc, char** argv, OwnSetUp)
      : ZOzavorazira2(ctx, argc, argv, OwnSetUp{}) {}
  void applyOptions(const std::map<std::string, std::string>& given, bool& mergeMode);
  void checkSamples();
};

// Which clips count at locus p when both reads of a pair cover it: the
// two are one molecule, so at most one speaks.  rows holds per clip n log10
// allele likelihoods (REF first), NaN for a clip without a say here;
// mates[c] is the clip of c's mate or -1, tumor[c] whether c is a tumour
// read.  A pair is resolved only where p lies in both clips' windows
// [sloc, eloc): the read favoured for its shared allele counts; mates that
// disagree both go in the tumour and leave the non-reference read in the
// normal.  pass[c] is false for a NaN row.
void resolveOverlappingMates(uint32_t p, const std::vector<ReadClip>& clips, const double* rows, size_t n,
                             const std::vector<int32_t>& mates, const std::vector<bool>& tumor,
                             std::vector<bool>& pass);
// Per clip the clip of its mate (same read name) in the list, or -1: the
// `mates` of resolveOverlappingMates.
std::vector<int32_t> mateIndices(const std::vector<ReadClip>& clips);

// How a region's reads spread over its haplotypes.  readHaplotype holds,
// per counted read, its best haplotype or -1 for a read no haplotype
// explains; each unexplained read is a class of its own in the entropy.
struct AreaInfo {
  int32_t totReadCnt = 0;
  int32_t badReadCnt = 0;
  int32_t diploidReadCnt = 0;  // explained reads of the two best-supported haplotypes
  int32_t hapCnt = 0;
  int32_t phaseSpan = 0;
  double entropy = 0;  // natural log
};
// False (and `info` untouched) when no read is counted.
bool calcAreaInfo(const std::vector<int32_t>& readHaplotype, int32_t nHaplotypes, AreaInfo& info);
// The file's row of a region [start, end), 0-based.
std::string areaInfoLine(const char* contig, uint32_t start, uint32_t end, const AreaInfo& info);
inline constexpr const char* kAreaInfoHeader =
    "#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\tpoor_read_ratio\tentropy"
    "\thap_cnt\tphase_span\n";

// The tandem repeat a length-changing event extends or shortens: the unit
// and the unit counts of REF and ALT in the reference window (0 when the
// event is not a repeat).  `ref` and `alt` share their first (anchor) base
// at window offset `at`.
struct TandemRepeat {
  std::string unit;
  int32_t rpaRef = 0, rpaAlt = 0;
};
TandemRepeat tandemRepeat(const std::string& ref, const std::string& alt, const char* window, size_t windowLength,
                          size_t at);

// Which clips some haplotype explains: a clip whose row of log10
// likelihoods (nHaps per clip, scored clips only) reaches -4 x the smaller
// of ceil(2% of its bases) and maxErrors in some cell.  Only those take part
// in the locus calls; the others count as poor reads in the area info.
void explainedClips(const std::vector<ReadClip>& clips, const double* lk, size_t nHaps, double maxErrors,
                    std::vector<bool>& explained);

// The most likely allele of a row of n log10 likelihoods when it beats the
// runner-up by more than 0.2; -1 otherwise.  Values within 1e-6 tie, and a
// tie keeps the lower index.
int32_t confidentAllele(const double* row, size_t n);
