// The haplotype-assembly germline caller "Rivozidiza": activity scoring of
// every position, active regions cut from the smoothed activity, local
// assembly of each region into candidate haplotypes, pair-HMM likelihoods of
// every read against every haplotype, and genotyping of every event site;
// VCF, or gVCF with reference blocks and read-backed phasing, and on request
// a haplotype BAM.
//
//   driver -r ref.fa -i in.bam -t 8 --algo Rivozidiza [--emit_mode gvcf] out.vcf.gz
//
// Who owns what: the algorithm owns the options (Param), the pair-HMM, the
// base likelihood table and the haplotype BAM writer; engines copy Param and
// read the rest through pointers without locks.  Each engine owns its
// region tasks; a task owns its reference bases, its read list, its clips
// and its trimmed haplotypes, and borrows the reads (kept loaded by the
// engine's read window until the task is finished) and the given-allele
// texts (kept cached likewise).
//
// Files: RivozidizaAlgo.cpp (options, life cycle, registration),
// RivozidizaEngine.cpp (shard walk, region queue, task set-up and the
// assembly step), RivozidizaPileup.cpp (activity and reference-confidence
// pileups), RivozidizaRegion.cpp (likelihoods, realignment, haplotype BAM,
// site genotyping and emission).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <utility>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "algo/VariantCallAlgo.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/TrimAssembly.h"
#include "algo/assembler/feature/FeatureGraph.h"
#include "algo/assembler/multikmer/KmerEvidence.h"
#include "algo/vcall/ActivityProfile.h"
#include "algo/vcall/PositionWindow.h"
#include "readdata/filter/ReadClip.h"
#include "readdata/read/Read.h"

class PairHMM;
class HapBamWriter;
namespace rivozidiza {
struct SiteAlleles;
}
class thread_coop;
class BuggyPhaser;
class Logger;

// Per base quality, the log10 likelihoods of a base equal to the reference
// under the genotypes with 0..P non-reference copies.  Rows 0-255: ploidy P
// by quality; row 256: a fixed error of 10^-4.5; rows 257-512: the pileup
// rows of at least two copies (rows 0-255 again for P >= 2, diploid rows for
// P = 1).  A base that differs from the reference reads row entry P - j.
class BaseLikelihoodTable {
 public:
  explicit BaseLikelihoodTable(int32_t ploidy);
  const double* row(int32_t r) const { return rows_[size_t(r)]; }
  int32_t ploidy() const { return ploidy_; }

 private:
  int32_t ploidy_;
  std::vector<double> storage_;
  std::vector<const double*> rows_;
};

class Rivozidiza : public VariantCallAlgo {
 public:
  struct TaskRegion;
  struct RegionScores;
  struct Param {
    int32_t prune_factor = 2;
    int32_t min_base_qual = 10;
    int32_t min_map_qual = 20;
    int32_t max_alt_alleles = 0;  // derived from the ploidy when 0
    int32_t ploidy = 2;
    int32_t phasing = -1;  // -1: not given
    int32_t phmm_chunk_size = 1000;
    int32_t pcr_indel_model = 3;  // NONE, HOSTILE, AGGRESSIVE, CONSERVATIVE
    std::string phmm_param;
    uint32_t pileupExcludeFlags = 0x10000;  // the "badmate" extra flag
    uint8_t clipFlags = kClipFragmentEnd;   // bit 0: trim soft clips
    uint32_t read_flag_mask = 0x360704;
    uint32_t readFlagFixedMask = 0x360204;
    int32_t assemble_qlen = -1;  // negative: one task per pool worker
    int32_t refconf_margin = 20;
    std::vector<int32_t> kmer_sizes{10, 25};
    double kmer_missing_rate = 1e-9;
    int32_t assemble_mode = 1;
    int32_t resample_depth = 10000;
    int32_t resample_read_len = 100;
    int32_t max_region_size = 300;
    int32_t region_extension = 100;
    bool output_assemble_metric = false;
    bool clean_nocall_base = false;
    bool coalign_hap = false;
    int32_t expect_dcov_MK = 1000;
    int32_t assembleMinBaseQual = 10;
    // Trimming: widen the region over indels that touch its edges (as
    // assemble_mode bit 3 does) and by the largest deletion of one
    // haplotype, so that an indel longer than the padding is kept whole.
    bool trimOverIndels = false;
    bool trimWidenByDeletions = false;
    // The somatic callers prune the read-threading graph by log odds when
    // their prune factor is 0, with these settings (the assembler's own
    // defaults); other callers always prune by the factor.
    bool lodPruningAtFactorZero = false;
    // Whether the read-threading assembler prunes by log odds instead of by
    // chain weight.
    bool prunesByLogOdds() const { return lodPruningAtFactorZero && prune_factor == 0; }
    double prune_init_err = 0.001;
    double prune_min_lod = 1.0;
    double prune_min_seed_lod = 4.0;
    int32_t prune_max_variants = 100;
    // Germalyx's repeat-error and long-insertion clip trimming, its pruning
    // of shallow regions and its activity threshold; the zero defaults leave
    // Rivozidiza's behaviour.
    int32_t trim_str_errors = 0;
    int32_t trim_large_insert = 0;
    int32_t prune_min_depth = 0;
    double active_thresh = 0.0;
    // Given alleles: the only sites called (genotyping given alleles), or
    // called beside the assembled ones (the somatic caller); whether given
    // records that failed their filters count.
    bool givenOnly = true;
    bool givenIncludeAll = false;
    // Reads shorter than this take no part (the somatic caller's default 30).
    int32_t min_read_len = 0;
    // Quality caps of the bases two overlapping mates share: where they agree,
    // where they disagree, and of their indel qualities (255: no cap).
    uint8_t mateCapAgree = 20, mateCapDisagree = 0, mateCapIndel = 255;
    // A caller's own cut of a region's reads for scoring: the clips of
    // [start, end), sorted by ReadClip::less, in place of the
    // quality-trimmed ones; repeat errors, mate caps and long insertions
    // follow the other settings either way.  Called on pool workers.
    std::function<void(uint32_t start, uint32_t end, const ReadList& reads, std::vector<ReadClip>& clips)>
        collectRegionClips;
    // The somatic caller's trace of the clips about to be scored (bit 8 of
    // dbgloc), printed in place of the clip count line; called with the
    // excluded clips marked, before any likelihood is computed.
    std::function<void(const TaskRegion& trimmedActive, const std::vector<Haplotype*>& haplotypes,
                       const RegionScores& scores)>
        clipTrace;
    FeatureGraphParam featureGraph;
    KmerEvidenceParam kmerEvidence;
  };

  // The four assembly histograms of output_assemble_metric.
  struct Histograms {
    std::vector<int64_t> org_hcnt = std::vector<int64_t>(129);
    std::vector<int64_t> unmatched_read_ratio = std::vector<int64_t>(101);
    std::vector<int64_t> hcnt = std::vector<int64_t>(129);
    std::vector<int64_t> poor_read_ratio = std::vector<int64_t>(101);
    void add(const Histograms& other);
  };

  // One entry of a site: an allele pair of a haplotype (its index) or of a
  // given VCF (index -1).  alt.reserved marks indels (sign bit) and later
  // counts the reference bases appended to the alt.
  struct GivenAllele {
    int32_t hapIndex = -1;
    Allele ref;
    Allele alt;
  };
  using GivenMap = std::map<uint32_t, std::vector<GivenAllele>>;

  struct TaskRegion {
    const char* contig = nullptr;
    uint32_t start = 0;
    uint32_t end = 0;
  };

  // The reads of a called region scored against its haplotypes: the clips
  // of the trimmed extended region, their log10 likelihoods (one row of
  // haplotypes per clip; a negative NaN first marks an excluded clip, a
  // positive one a read the model found poorly modelled), and the clips
  // again with each realigned read in place of its own.
  struct RegionScores {
    std::vector<ReadClip> clips;
    std::vector<double> lk;
    std::vector<ReadClip> realigned;
    std::vector<std::unique_ptr<Read>> owned;  // the realigned reads
    size_t usable = 0;                         // clips not excluded
    bool scored = false;
  };

  // What a caller of this engine changes in the assembly step: its own
  // tag and assembler name on the assembly log lines, given alleles spliced
  // into the assembled haplotypes afterwards instead of offered to the
  // assembler as haplotypes, and its own traces: the region's reads (dbgloc
  // bit 2 before assembly, bit 32 before trimming) in place of the clip
  // listing, and the trimmed region's line without counts, printed only
  // when there is something to call.  A caller that splices given alleles
  // picks its assemblers by mode and depth alone (given alleles do not
  // force the k-mer assembler on).  Read by pool workers: set it up
  // before the first region and leave it.
  struct AssemblyFlavour {
    const Logger* log = nullptr;
    const char* assemblerName = "local";
    std::function<void(const GivenMap&, AssemblyResultSet&)> spliceGiven;
    std::function<void(FILE*, const ReadList&)> dumpReads;
    bool bareTrimmedLine = false;
    int32_t trimTraceBits = 4;  // the dbgloc bits that trace the trimming
    // Set: regions are trimmed by trimAssemblyTN with these settings, each
    // indel padded by its own repeat content and no given-allele events;
    // unset: by trimAssembly as the germline caller trims them.
    std::optional<TrimParam> tumorNormalTrim;
  };

  // One active-region piece: set up by Engine::queueRegion, assembled by
  // operator() (on a pool worker or inline), finished by the engine.
  struct AssemblyTask {
    std::atomic<int32_t> state{0};  // 0 created, 1 assembled, 2 finished
    std::future<void> done;         // valid when handed to the pool
    TaskRegion gapRegion;
    TaskRegion activeRegion;
    TaskRegion extendedRegion;
    TaskRegion trimmedActive;
    TaskRegion trimmedExtended;
    std::vector<char> reference;  // bases of extendedRegion
    ReadList reads;
    std::vector<ReadClip> readClips;
    std::vector<Haplotype*> haplotypes;  // trimmed, owned
    std::vector<double> activity;        // per position of extendedRegion
    GivenMap givenAlleles;
    std::deque<std::string> givenText;  // the given alleles' bases, owned
    int32_t minDepth = 0;
    int32_t gvcf = 0;
    int32_t variantTypes = kVarSnp | kVarIndel;
    const Param* param = nullptr;
    const AssemblyFlavour* flavour = nullptr;  // none: the germline caller's
    Histograms* statistics = nullptr;
    const PairHMM* pairHmm = nullptr;
    thread_coop* pool = nullptr;
    RegionScores scores;  // filled after assembly when there are haplotypes
    // Without a pair-HMM: the engine's own scoring of the reads, run right
    // after assembly on the task's thread (null: scored when finished).
    std::function<void(AssemblyTask&)> scoreReads;

    AssemblyTask() = default;
    AssemblyTask(const AssemblyTask&) = delete;
    AssemblyTask& operator=(const AssemblyTask&) = delete;
    ~AssemblyTask();
    // The assembly step: candidate haplotypes of the region, trimmed.
    void operator()();
  };

  class Result : public Algo::Result {
   public:
    ~Result() override;
    VariantCallAlgo::Result* inner = nullptr;  // consumed by the base's merge
    std::string bamPath;
    Histograms histograms;
  };

  class Engine : public VariantCallAlgo::Engine, public Param {
   public:
    Engine(const AlgoContext& ctx, Rivozidiza* algo);
    ~Engine() override;
    void begin() override;
    void exec(int32_t pos, int32_t end) override;
    Algo::Result* done() override;
    void writeRecord(VCFRecord& record) override;

    // --- region queue (RivozidizaEngine.cpp) ---
    void processRegions(bool final);
    void queueRegion(const TaskRegion& piece);
    void finishTask(AssemblyTask& task);
    void refConfGap(uint32_t a, uint32_t b);
    // Cuts [s, t) by the intervals of the shard's contig into pieces of at
    // most max_region_size, handing each to `use`.
    template <class F>
    void cutByIntervals(uint32_t s, uint32_t t, F&& use) const;

    // --- pileups (RivozidizaPileup.cpp) ---
    // Reference window of [start, end) (non-ACGT bases become N) and the
    // usable reads of the window appended to `reads`.
    void fetchWindow(uint32_t start, uint32_t end, ReadList& reads);
    // Activity of [from, to) into the profile, the depth and the activity
    // windows; the somatic caller scores loci by its own evidence.
    virtual void scoreActivity(uint32_t from, uint32_t to);
    // Reference-confidence pileup of [from, to) from `clips`; the reference
    // compared against is the engine window from refOrigin to refLimit.
    void refConfPileup(uint32_t from, uint32_t to, uint32_t refOrigin, uint32_t refLimit,
                       const std::vector<ReadClip>& clips, int32_t minBaseQual, int32_t maxIndelSize);
    // Room for n positions (zeroed) with `entries` values per sample row.
    void sizePileup(size_t n);
    double* pileupRow(size_t sample) { return pileup_.data() + sample * pileupStride_; }
    int32_t* pileupDepth() { return depth_; }
    int32_t* pileupCount() { return count_; }
    double* pileupValue() { return value_; }
    // Reference blocks of [from, to) from the pileup made at pileupStart.
    void addPileupRefConfidence(uint32_t from, uint32_t to, uint32_t pileupStart);
    // Clips of [start, end) from the reads of that window, mates paired.
    void collectClips(uint32_t start, uint32_t end, ReadList& reads, std::vector<ReadClip>& clips);

    // A piece that passed the shard-border rule, before its window is
    // fetched; and the piece's fetched reads before they are clipped.  The
    // somatic caller traces the first and edits the second.
    virtual void pieceQueued(const TaskRegion&) {}
    virtual void editPieceReads(ReadList&) {}
    // A region task about to be handed to the pool (or kept to run here).
    virtual void taskQueued(AssemblyTask&) {}

    // --- region calling (RivozidizaRegion.cpp) ---
    // The REF of the site at `pos` (siteRefLength bases of the reference
    // window) and its ALTs, as buildSiteAlleles builds them; false, with
    // nothing built, when the site has no REF or reaches out of the window.
    bool buildWindowSite(uint32_t pos, const std::vector<GivenAllele>& entries, size_t nHaplotypes, bool withGiven,
                         bool gvcf, char*& cursor, Allele& ref, rivozidiza::SiteAlleles& site) const;
    // The somatic caller decides its sites differently on the same scores.
    virtual void calcRegion(const TaskRegion& active, const TaskRegion& trimmedActive, const TaskRegion& trimmedExtended,
                    std::vector<Haplotype*>& haplotypes, std::vector<ReadClip>& taskClips, ReadList& reads,
                    const GivenMap& givenMap, RegionScores& scores);

    // The region's haplotypes and its reads, each placed on its best
    // haplotype, as records of the haplotype BAM.
    void writeHaplotypeBam(const TaskRegion& active, const std::vector<Haplotype*>& haplotypes,
                           const Haplotype& refHap, RegionScores& scores);

    // Column of the read's sample among the called samples, -1 when not called.
    int columnOf(const Read* read) const;

    Rivozidiza* self;
    const PairHMM* pairHmm;
    const BaseLikelihoodTable* table;
    ActivityProfile profile{50, 17.0, 1e-5};
    // Bases before the shard's start whose activity is scored ahead of the
    // shard's own: with enough of them the profile falls quiet somewhere
    // before the start, so a region reaching over it is cut as in the shard
    // before.  0 scores only the read-window padding.
    int32_t profileWarmUp = 0;
    DepthWindow depthWindow;
    ProbWindow probWindow;

    // Pileup buffers: per called sample a row of n x stride doubles, then
    // depth, count and value per position.
    uint32_t pileupStart = 0;  // position of index 0; callers set it after sizePileup
    size_t pileupCapacity_ = 0;
    size_t pileupStride_ = 0;  // n x k
    int32_t pileupEntries_ = 3;  // k = max(2, ploidy) + 1
    std::vector<double> pileup_;
    int32_t* depth_ = nullptr;
    int32_t* count_ = nullptr;
    double* value_ = nullptr;
    std::vector<int32_t> depthStore_;
    std::vector<int32_t> countStore_;
    std::vector<double> valueStore_;

    std::vector<Allele> alleles;                // of the current site
    std::vector<SampleLikelihoods> genotypes;   // one per called sample
    std::vector<char> alleleBases;              // extended ALT bases
    std::vector<double> alleleLikelihoods;      // clips x alleles

    std::list<std::unique_ptr<AssemblyTask>> tasks;
    uint32_t lastStart = 0;
    uint32_t lastEnd = 0;

    std::string bamPath;
    std::unique_ptr<HapBamWriter> bamClone;
    Histograms histograms;
    const AssemblyFlavour* assemblyFlavour = nullptr;  // handed to every task

    bool phasingActive = false;
    std::vector<VCFRecord> heldBack;
    std::deque<std::string> heldBases;  // allele bases of the held-back records

    ReadList scratchReads_;
    std::vector<ReadClip> scratchClips_;
  };

  Rivozidiza(const AlgoContext& ctx, int32_t argc, char** argv);
  ~Rivozidiza() override;

  // Germalyx runs this caller's engine with an option table of its own
  // (clip trimming, variant types, model scoring) and other defaults;
  // the somatic caller parses its own options and sets everything up itself.
  enum class Flavour { kRivozidiza, kGermalyx, kSomatic };
  Rivozidiza(const AlgoContext& ctx, int32_t argc, char** argv, Flavour flavour);

  void init() override;
  int64_t chromosomeCount() const override { return int64_t(samples.size()) * param.ploidy; }
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(const AlgoContext& walker) override;

  Param param;
  std::unique_ptr<PairHMM> pairHmm;
  std::unique_ptr<BaseLikelihoodTable> table;
  std::string bamOutput;
  std::unique_ptr<HapBamWriter> hapBam;
  std::string segmentCommandLine;  // for the haplotype BAM's program record
  Histograms histograms;
  std::string applyOutput;  // Germalyx: the model-scored copy of the output
};

// Whether a shard [shardStart, shardEnd) calls a piece, given the last
// piece it called, [lastStart, lastEnd): a piece ending at or before the
// shard start belongs to the shard before; one starting at or past the
// shard end only when it continues a non-empty chain of touching pieces
// that began inside the shard.
bool pieceInShard(const Rivozidiza::TaskRegion& piece, uint32_t shardStart, uint32_t shardEnd, uint32_t lastStart,
                  uint32_t lastEnd);

// The pieces of an active region [s, t) of a contig, in order: runs of at
// most `size` bases; with intervals, first clipped to each interval entry
// that reaches into it, from the earliest entry of the same contig back from
// `entry` (the shard's own, `index` in its list) up to `entry` itself.
std::vector<Rivozidiza::TaskRegion> regionPieces(const char* contig, uint32_t s, uint32_t t, uint32_t size,
                                                 const Region* entry, int32_t index);

// The events of a given-allele record (REF and ALT columns; the texts must
// outlive the alleles): ALTs that cannot be genotyped dropped, the suffix
// and then the prefix common to REF and every ALT removed (the result is
// how far the position moves), ALTs equal to REF dropped.  Without a usable
// ALT, one REF-only event: REF cut to its first base and an empty ALT.
// Nothing for an empty REF or a record that changes nothing.
int32_t givenRecordEvents(const char* refText, const char* altText, std::vector<std::pair<Allele, Allele>>& events);

// The default max_alt_alleles of a ploidy: one below the first ALT count
// whose genotype count C(ALTs + ploidy, ploidy) exceeds 1,000,000.
int32_t deriveMaxAltAlleles(int32_t ploidy);
// Reads a kmer_sizes value: comma-separated integers (decimal, 0x hex, 0
// octal) replacing `sizes`, or appended to them after a leading '+'; false
// when an item is not a number ending at its ',' or the end.
bool parseKmerSizes(const char* text, std::vector<int32_t>& sizes);
// The assembly histogram report that finish prints with output_assemble_metric.
std::string formatAssemblyHistograms(const Rivozidiza::Histograms& histograms);

// Process-wide trace selection from the environment variable dbgloc,
// filled by the Rivozidiza constructor and read-only afterwards.
struct RivozidizaDebug {
  struct Location {
    std::string contig;  // "*": every region
    uint32_t start = 0;
    uint32_t end = 0;
  };
  std::vector<Location> locations;
  int32_t level = 0;
  std::mutex debugLock;  // one traced region at a time
  std::mutex statsLock;  // histogram updates of the assembly step

  // The level when a location matches [start, end) of contig, else 0.
  int32_t match(const char* contig, uint32_t start, uint32_t end) const;
  // Parses "region,region,...[#level]"; unparsable items are skipped.
  void parse(const char* text);
};
RivozidizaDebug& rivozidizaDebug();

// The index of the first reference haplotype of a region, or -1.
int referenceHaplotypeIndex(const std::vector<Haplotype*>& haplotypes);

// Scores the reads of a region against its haplotypes (the haplotype list
// holds the reference one): clips of the trimmed extended region, pair-HMM
// likelihoods in pool tasks of about param.phmm_chunk_size cells, and
// realignment of each read to its best haplotype.  Runs on any thread.
void scoreRegionReads(const Rivozidiza::Param& param, const PairHMM* pairHmm, thread_coop* pool,
                      const Rivozidiza::TaskRegion& trimmedActive, const Rivozidiza::TaskRegion& trimmedExtended,
                      const std::vector<Haplotype*>& haplotypes, const ReadList& reads,
                      Rivozidiza::RegionScores& scores);

// The rows of clips [first, end) whose best haplotype places them: each such
// clip's read becomes a new RealignedRead (the caller deletes them).
void realignReadChunk(const std::vector<Haplotype*>& haplotypes, const double* likelihoods, const Haplotype& refHap,
                      std::vector<ReadClip>& clips, size_t first, size_t end, int32_t level);
