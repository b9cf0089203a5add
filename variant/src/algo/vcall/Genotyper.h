// The pileup germline caller "Genotyper": SNPs from per-base genotype
// likelihoods piled up position by position, and insertions and deletions
// seen in the reads' CIGARs, scored with the pair-HMM against one haplotype
// per candidate; for any number of samples of any ploidy, or only at the
// alleles of a given VCF.
//
//   driver -r ref.fa -i in.bam --algo Genotyper [--var_type both] out.vcf.gz
//
// The algorithm parses its options, builds the SNP likelihood table and the
// pair-HMM once; each walker thread gets an Engine, which reads them through
// pointers and never writes them.  Record text, temporary shard files and
// annotations are the caller base's (VariantCallAlgo).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/VariantCallAlgo.h"
#include "algo/vcall/AlleleCount.h"
#include "algo/vcall/PairHMM.h"

// Per base quality and observed base, the log10 likelihood of every
// four-base genotype of one ploidy; for diploid samples also per pair of
// overlapping mates (one fragment seen twice).  Read-only to its users and
// safe to share between threads.
//
// A genotype is a count vector (nA, nC, nG, nT) summing to the ploidy,
// numbered in VCF genotype order over the alleles A, C, G, T (AlleleCount
// order: AA, AC, CC, AG, CG, GG, AT, CT, GT, TT for two copies).  Each
// vector holds `width` doubles: the genotypes, then one zero when their
// number is odd, so that vectors add two doubles at a time.
//
// The single vectors are built at once.  The pair vectors would take 84 MB
// and ten million logarithms for all 65536 quality pairs, of which a run
// usually meets a few thousand: they are built one quality pair (its 16
// base pairs) at a time on first use.  The first thread to publish a block
// wins, one that lost the race frees its copy, and every block holds the
// same values whoever built it.
class SnpLikelihoodTable {
 public:
  // Genotypes of `ploidy` copies over four bases, C(ploidy + 3, 3), in 64
  // bits: large ploidies overflow 32-bit arithmetic long before their
  // tables could exist.  UINT64_MAX when even that overflows.
  static uint64_t genotypeCount(uint64_t ploidy);
  // The bytes the table of `ploidy` takes once every vector is built;
  // UINT64_MAX when that overflows.
  static uint64_t tableBytes(uint64_t ploidy);

  // Builds the single vectors for all 256 qualities.  std::bad_alloc when
  // the storage cannot be had (callers check tableBytes first).
  SnpLikelihoodTable(int ploidy, int minBaseQual, int capBaseQual);
  ~SnpLikelihoodTable();
  SnpLikelihoodTable(const SnpLikelihoodTable&) = delete;
  SnpLikelihoodTable& operator=(const SnpLikelihoodTable&) = delete;

  const double* single(int qual, int base) const {
    return &storage_[(size_t(qual) * 4 + size_t(base)) * size_t(width)];
  }
  // Mates of one fragment: qualities q1, q2 (0 leaves that mate's base out)
  // and bases b1, b2.  Only for ploidy 2.
  const double* pair(int q1, int q2, int b1, int b2) const {
    const size_t slot = size_t(q1) * 256 + size_t(q2);
    const double* block = pairBlocks_[slot].load(std::memory_order_acquire);
    if (!block) block = buildPairBlock(slot);
    return block + (size_t(b1) * 4 + size_t(b2)) * size_t(width);
  }

  int ploidy;
  int genotypes;  // C(ploidy + 3, 3)
  int width;      // vector length: genotypes rounded up to even
  int minBaseQual;
  int capBaseQual;

  static constexpr size_t kSingleVectors = 256 * 4;
  static constexpr size_t kPairVectors = 256 * 256 * 4 * 4;

 private:
  // Builds and publishes the 16 vectors of quality pair `slot`; returns
  // the published block (another thread's when it got there first).
  const double* buildPairBlock(size_t slot) const;
  // out[g] for every genotype g from S(a), the likelihood of the evidence
  // under each allele a.
  void fillGenotypes(double* out, const double S[4]) const;

  std::vector<double> storage_;  // the single vectors
  std::vector<std::array<int, 4>> counts_;  // allele counts per genotype
  double log10Ploidy_;
  double pcrLinear_[4][4];  // P(fragment base f | true allele a), diploid
  std::vector<double> observed_;  // per quality, base, fragment base: P(b | f); 1 at quality 0
  std::unique_ptr<std::atomic<const double*>[]> pairBlocks_;  // per quality pair, null until built
};

// 'A' 0, 'C' 1, 'G' 2, 'T' 3, every other byte 4.
extern const uint8_t kGenotyperBaseCode[256];

class Genotyper : public VariantCallAlgo {
 public:
  struct Settings {
    int32_t var_type = kVarSnp;
    int32_t min_base_qual = 17;  // also the mapping-quality bar of indel evidence
    int32_t cap_base_qual = 1;   // base qualities capped at the read's mapping quality
    int32_t ploidy = 2;
    std::string phmm_param;
    // Reads sharing a bit with this combined flag word are not fetched:
    // unmapped, secondary, QC failure, duplicate, and the extra flags
    // badmate, Malformed-Ncigar, nomapqual, badCigar and Ncigar.
    uint32_t read_flag_mask = 0x370704;
    // The bits of read_flag_mask the option cannot change.
    uint32_t readFlagFixedMask = 0x360204;
  };

  // One REF/ALT pair of an indel or given site.  ALTs found in reads carry
  // kFromReads in their reserved word and leave the anchor base out of both
  // alleles; given alleles keep the VCF form (anchor included), word 0.
  struct AllelePair {
    Allele ref;
    Allele alt;
  };
  static constexpr int32_t kFromReads = int32_t(0x80000000u);

  class Engine : public VariantCallAlgo::Engine {
   public:
    Engine(const AlgoContext& ctx, Genotyper* algo);
    void exec(int32_t pos, int32_t end) override;

    // The given-allele sites of [pos, end) into the three maps; narrows the
    // step to the span of those sites.  Whether any site was found.
    bool loadGivenAlleles(int32_t& pos, int32_t& end);
    // Room for n positions of genotype likelihoods and counters, zeroed.
    void prepareStep(int32_t n);

    // SNP model (GenotyperSnp.cpp).
    void addPileup(const ReadList& reads, int32_t pos, int32_t end);
    void addMatePairPileup(const ReadList& pairs, int32_t pos, int32_t end);
    void callSnp(int32_t i, int32_t pos, const ReadList& reads);

    // Indel model (GenotyperIndel.cpp).
    void findIndelCandidates(const ReadList& reads, int32_t pos, int32_t end);
    void callIndel(int32_t a, int32_t pos, const ReadList& reads);

    // The accumulated four-base genotype likelihoods of output sample s at
    // step offset k, and the {bases, deletions} counters (for the indel
    // discovery: {insertions, deletions}) of offset k.
    double* likelihoodsAt(size_t s, size_t k) { return &accumulators[(s * capacity + k) * size_t(width)]; }
    struct SiteCount {
      int32_t bases = 0;
      int32_t deletions = 0;
    };

    const Settings* settings;
    const PairHMM* pairHmm;
    const SnpLikelihoodTable* table;
    AlleleCount baseGenotype;  // four-base genotypes of the general ploidies
    int32_t width;
    size_t capacity = 0;
    std::vector<double> accumulators;
    std::vector<SiteCount> siteCounts;
    const char* refAtPos = nullptr;  // reference base of the step's first position
    std::map<int32_t, std::vector<AllelePair>> indelSites;
    std::map<int32_t, std::vector<AllelePair>> givenSnpSites;
    std::map<int32_t, std::vector<AllelePair>> givenRefSites;
    std::vector<Allele> alleles;
    std::vector<SampleLikelihoods> sampleData;  // per output sample, the current site
    std::vector<char> hapBases;
    std::vector<double> readHapLikelihoods;
    std::vector<ReadClip> clips;

   private:
    // Read column, or -1 for reads of samples that are not called.
    int columnOf(const Read* read) const;
    // The read's usable reference window inside [from, to): bases past the
    // end of a short fragment read from both ends are adaptor.  False when
    // nothing is left.
    static bool readWindow(const Read& read, int32_t from, int32_t to, int32_t& start, int32_t& stop);
    void emitNoCall(int32_t i, const std::vector<AllelePair>* given, const ReadList& reads);
    void emitIndelSite(int32_t a, int answer, double qual, const ReadList& reads);

    ReadList reads_;
    ReadList pairs_;
    std::vector<const VCFCache::Event*> givenEvents_;
    // Per step offset, one mate's base code and quality (code 0xFF: none).
    struct MateBase {
      uint8_t code;
      uint8_t qual;
    };
    std::vector<MateBase> mateBases_[2];
    std::vector<int32_t> indelScratch_;
    std::vector<ReadClip> locusClip_;
    std::vector<Allele> windows_;
    std::vector<double> reference_;  // per sample at the current site
  };

  Genotyper(const AlgoContext& ctx, int32_t argc, char** argv);
  ~Genotyper() override;

  Algo::Engine* createEngine(const AlgoContext& walker) override { return new Engine(walker, this); }
  bool ignoreNoCoor() const override { return true; }
  int64_t chromosomeCount() const override { return int64_t(samples.size()) * settings.ploidy; }

  Settings settings;
  std::unique_ptr<PairHMM> pairHmm;
  std::unique_ptr<SnpLikelihoodTable> table;
};
