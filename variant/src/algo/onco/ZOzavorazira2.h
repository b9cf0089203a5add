// The somatic haplotype caller "ZOzavorazira2": the assembly caller's walk
// (activity, active regions, local assembly, pair-HMM likelihoods of every
// read against every haplotype) with somatic decisions at each event site:
// tumour log10 odds from the allele-fraction model, the normal's
// hom-REF-versus-het ratio and the normal-artifact odds; panel-of-normals
// and population allele-frequency lookups; a ".stats" file with the count of
// callable positions beside the VCF.
//
//   driver -r ref.fa -i t.bam -i n.bam --algo ZOzavorazira2
//       --tumor_sample T [--normal_sample N] out.vcf.gz
//
// Who owns what: as Rivozidiza (the algorithm owns Param, the pair-HMM and
// the VCF readers; engines read them without locks).  The callable total is
// summed over shards; a sum does not depend on the order shards finish in.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/ReadFilterChain.h"
#include "algo/vcall/Rivozidiza.h"
#include "readdata/vcf/VCFCache.h"

class ZOzavorazira2 : public Rivozidiza {
 public:
  struct SomaticParam {
    double min_tumor_lod = 3.0;
    float min_normal_lod = 2.2f;
    float min_init_tumor_lod = 2.0f;
    double tumor_contamination_frac = 0;
    double normal_contamination_frac = 0;
    double tumorNormalDefaultAf = 1e-6;
    double tumorOnlyDefaultAf = 5e-8;
    double max_germline_af = 0.01;
    bool call_germline_sites = false;
    bool call_pon_sites = false;
    bool detect_pon = false;
    int32_t callable_depth = 10;
    int32_t trim_itr_errors = 1;
    int32_t contamination_downsample_mode = 1;  // 0: the first reads go
    bool independent_mates = false;  // false: the two mates of a pair count once
    int32_t max_mnp_distance = 1;    // substitutions this close are one event when splicing given alleles
    double max_error_per_read = 2.0;  // a read no haplotype explains within this many errors takes no part
  };

  class Engine : public Rivozidiza::Engine {
   public:
    Engine(const AlgoContext& ctx, ZOzavorazira2* algo);
    ~Engine() override;
    void begin() override;
    void exec(int32_t a, int32_t b) override;
    Algo::Result* done() override;
    void calcRegion(const TaskRegion& active, const TaskRegion& trimmedActive, const TaskRegion& trimmedExtended,
                    std::vector<Haplotype*>& haplotypes, std::vector<ReadClip>& taskClips, ReadList& reads,
                    const GivenMap& givenMap, RegionScores& scores) override;

   protected:
    // The start every somatic region call shares: the index of the region's
    // reference haplotype once its reads are scored (scoreRegion) and, in
    // the shard holding the region's start, its haplotype BAM records
    // written (so the joined shards hold each record once and stay sorted);
    // -1 when the region has no reference haplotype or no usable read.
    int prepareRegion(const TaskRegion& active, const TaskRegion& trimmedActive, const TaskRegion& trimmedExtended,
                      const std::vector<Haplotype*>& haplotypes, const ReadList& reads, RegionScores& scores);
    // Whether the region starts in this shard, which alone writes the
    // region's haplotype BAM records and area-info row.
    bool holdsStart(const TaskRegion& region) const {
      return region.start >= ctx->shard.start && region.start < ctx->shard.end;
    }
    // The region's reads against its haplotypes.
    virtual void scoreRegion(const TaskRegion& trimmedActive, const TaskRegion& trimmedExtended,
                             const std::vector<Haplotype*>& haplotypes, const ReadList& reads, RegionScores& scores);
    // With bit 0 of the dbgloc level, a BED line of every piece called.
    void pieceQueued(const TaskRegion& piece) override;
    void editPieceReads(ReadList& reads) override;
    // The population frequency of each ALT at pos: the resource's AF where
    // a record describes the same change, the default elsewhere.
    void populationAf(uint32_t pos, const Allele& ref, const std::vector<Allele>& alts, std::vector<double>& af);
    bool inPanel(uint32_t pos);
    // Hides (NaN first value) the reads a contaminated sample's foreign DNA
    // accounts for, so that the annotators count the sample's own.
    // With `trace`, the reads of each allele, the counts and targets, and
    // the reads hidden are appended to it.
    void thinContaminatedReads(const std::vector<ReadClip>& clips, const Allele& ref, const std::vector<Allele>& alts,
                               size_t n, std::vector<double>& rows, std::string* trace);
    // Locus by locus: the tumour's log-odds of its best non-reference
    // allele, vetoed by the normal, the population frequency (tumour alone)
    // and the panels; active loci get activity 1.  Counts callable loci.
    void scoreActivity(uint32_t from, uint32_t to) override;
    // The per-locus part of scoreActivity over [from, to), inside the
    // contig: fetches its reads (scanReads_) and reference window and fills
    // activity_, extent_ and depth_, which arrive zeroed; the interval mask,
    // given alleles and profile come after it.  A caller with its own
    // pre-scan overrides it and fetches what that scan reads.
    virtual void scoreLoci(uint32_t from, uint32_t to);
    // With bit 16 of the dbgloc level: the region's haplotypes (unless the
    // bit 8 trace printed them) and, for every read some haplotype
    // explains, a line naming it and a line of its natural-log likelihoods,
    // tumour reads first.
    void traceLikelihoods(const std::vector<Haplotype*>& haplotypes, const RegionScores& scores,
                          bool haplotypesPrinted);
    // With bit 0x80 of the dbgloc level, the scan's view of every read at
    // the window's first traced locus.
    void dumpScanPileup(uint32_t from, uint32_t to);
    // Whether some panel or (tumour alone) a frequent population allele
    // rules the locus out; the reason is appended to `trace` when given.
    bool vetoedByResources(uint32_t pos, std::string* trace = nullptr);

    ZOzavorazira2* somatic;
    // This engine's copy of the algorithm's read filters (none for a
    // caller that sets itself up); its transformed reads live until the
    // engine's read window passes them.
    std::unique_ptr<ReadFilterChain> readFilters_;
    std::unique_ptr<VCFCache> germline_;
    std::vector<std::unique_ptr<VCFCache>> panels_;
    uint64_t callable_ = 0;
    // Scratch of the locus scan, reused from window to window.
    ReadList scanReads_;
    std::vector<uint32_t> observations_;  // tumour: locus << 24 | code << 16 | quality
    std::vector<uint32_t> byLocus_, first_, fill_;  // the observations by locus
    std::vector<int32_t> tumorDepth_, normalDepth_;
    std::vector<int32_t> normalCount_, normalQualSum_;  // 6 codes per locus
    std::vector<double> activity_;
    std::vector<int32_t> extent_, depth_;
  };

  ZOzavorazira2(const AlgoContext& ctx, int32_t argc, char** argv);
  ~ZOzavorazira2() override;

  void init() override;
  void finish() override;
  Algo::Engine* createEngine(const AlgoContext& walker) override;

  // Output columns in byte order of the names, normal first when it sorts
  // first; the map from input sample to column follows.
  void placeSamples();
  // Builds readFilters; fails naming a filter that cannot be made.
  void buildReadFilters();
  virtual void addHeaderLines();

  SomaticParam somaticParam;
  std::string tumor_sample;
  std::string normal_sample;
  int32_t tumorSampleIndex = -1;
  int32_t normalSampleIndex = -1;
  std::string germline_vcf;
  std::vector<std::string> pon;
  std::vector<std::string> partialFiles;  // of a --merge job
  std::atomic<uint64_t> callableTotal{0};
  std::unique_ptr<VCFCache> germline;
  std::vector<std::unique_ptr<VCFCache>> panels;
  // The caller's own read filters (mapping quality, read length and, with
  // trim_itr_errors, palindromic adapter ends clipped); the driver's global
  // read filters act before them.  Engines filter through clones.
  std::unique_ptr<ReadFilterChain> readFilters;
  // The assembly step as this caller runs it (given alleles spliced, its
  // own log tag); engines point at it.
  std::unique_ptr<AssemblyFlavour> assemblyFlavour;

 protected:
  // For a caller of the same engine that reads its own options and sets
  // up everything ZOzavorazira2's constructor would.
  struct OwnSetUp {};
  // Applies an option of the shared assembly engine (base qualities, PCR
  // model, k-mer sizes, depth windows, feature-graph settings, read flags,
  // soft clips, the haplotype BAM); false for any other key.  Bad values
  // are refused naming the option and the value.
  bool applyEngineOption(const std::string& key, const std::string& value);
  ZOzavorazira2(const AlgoContext& ctx, int32_t argc, char** argv, OwnSetUp)
      : Rivozidiza(ctx, argc, argv, Flavour::kSomatic) {}
};

// Splices each given allele that no assembled event already is into
// each of the first five haplotypes of the result set (reference included)
// that spans it and has no event of its own over it or, for an allele that
// changes the length, ending right at it: the haplotype's bases with the
// allele in place, its CIGAR with the length change after the anchor base
// (a haplotype whose anchor lies in an insertion, or whose operation ends
// within a base past the anchor or the deleted bases, is passed over).
// Equal splices are kept once, from the reference when it made one.
// Substitutions at most maxMnpDistance apart count as one event.
void spliceGivenAlleles(const Rivozidiza::GivenMap& given, int32_t maxMnpDistance, AssemblyResultSet& result);

// The bit 8 trace of a region's clips before their likelihoods: the clips
// of more than 9 bases, the haplotypes, the clips not excluded, and a line
// with the trimmed region and the counts of those clips and haplotypes.
std::string scoredClipsTrace(const Rivozidiza::TaskRegion& trimmedActive, const std::vector<Haplotype*>& haplotypes,
                             const Rivozidiza::RegionScores& scores, int32_t normalSampleIndex);

// A region's reads, one line each: number, N for the normal's reads, name,
// position, mapping quality, bases, qualities and CIGAR.
std::string readListDump(const ReadList& reads, int32_t normalSampleIndex);

// The offsets k past an event's start (REF length R, ALT length A) whose
// loci the event covers beyond its own site: 1 to R - 1 for a substitution,
// A to R - 1 for a shorter ALT, none for a longer one or when R < 2.  A
// haplotype holds neither REF nor an ALT of a site there.
std::vector<int32_t> spanningOffsets(int32_t refLength, int32_t altLength);

// The part [start, end) of a read the locus scans trust: for a short
// fragment in opposite orientation (insert size at most 100), the part
// both mates cover, since a read running past its mate's start reads adapter.
void scanTrustedSpan(const Read& read, int64_t& start, int64_t& end);

// Drops stacks of discordant pairs from a region's reads: reads of one
// sample starting at the same unclipped start and strand of the pair, whose
// mates lie on another contig or at least 1,000,000 bases away, keep one
// read when more than half of them point at the same contig and none
// otherwise.  Such stacks come from repeats and fusions that the local
// assembly would turn into false events.  The reads stay owned by the cache.
void removeDiscordantStacks(ReadList& reads);

// A read pair (or a lone read) as one piece of evidence: the row of its
// summed read-by-haplotype likelihoods and the reference window both reads
// reach.  Only the first read of a name carries a row (row -1 otherwise).
struct Fragment {
  int32_t row = -1;
  int64_t begin = 0;
  int64_t end = 0;
};
// Groups the clips by read name; clips whose likelihood row starts with NaN
// take no part.
void groupFragments(const std::vector<ReadClip>& clips, const std::vector<double>& lk, size_t nHaps,
                    std::vector<Fragment>& fragments, std::vector<double>& fragmentLk);
