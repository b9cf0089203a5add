// The per-walker engine of TNsnv and the records of one step: the locus
// record of the coverage and candidate passes, the pileup element, and the
// per-locus summary and per-allele call of the evaluation.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/onco/TNsnv.h"
#include "readdata/read/Read.h"
#include "readdata/vcf/VCFCache.h"

// Flags of a locus record.
enum : uint8_t {
  kLocusDbsnp = 1,
  kLocusCosmic = 2,
  kLocusPon = 4,
  kLocusCovered = 8,
  kLocusTouched = 16,
};

struct LocusRecord {
  int32_t position = 0;
  int32_t debugLevel = 0;  // dbgloc level of the locus, 0 normally
  char refBase = 0;
  int64_t tumorBaseCount[4] = {};
  const char* dbsnpId = nullptr;
  const VCFCache::Event* ponRecord = nullptr;
  int64_t normalDepth = 0;
  int64_t tumorDepth = 0;
  int64_t tumorQ20 = 0, normalQ20 = 0;
  double alleleFraction[4] = {};
  double screeningLod[4] = {};
  int32_t alleleStatus[4] = {};  // 0 candidate, 1 reference, 2 fraction too low, 4 screening LOD too low
  uint8_t flags = 0;
};

// Flags of a pileup element.
enum : int32_t {
  kElemForward = 2,
  kElemReverse = 4,
  kElemKept = 8,      // survives the removal of overlapping mates
  kElemQual = 16,     // base quality >= min_base_qual
  kElemMapq = 32,     // mapping quality > 0
  kElemClean = 64,    // the read is not noisy
  kElemBase = 128,    // a base, not a deletion
  kElemNearDel = 256,
  kElemNearIns = 512,
};

struct PileupElement {
  int32_t flags = 0;
  double errorProb = 0;
  Read* read = nullptr;
  uint8_t base = 0;
  uint8_t qual = 0;
  bool has(int32_t mask) const { return (flags & mask) == mask; }
};

struct AlleleCall {
  int32_t status = 0;  // 0 live, 1 reference, 2 fraction, 4 LOD, 8 no strict element, 16 no confident base
  int32_t failureFlags = 0;
  double tumor_f = 0, init_t_lod = 0, t_lod_fstar = 0, tumorLodMargin = 0, contaminant_lod = 0;
  uint64_t filteredTumorDepth = 0;
  uint64_t t_alt_count = 0, t_ref_count = 0, t_alt_sum = 0, t_ref_sum = 0;
  double fpirMedian = -1, fpirMad = -1, rpirMedian = -1, rpirMad = -1;
  int32_t t_ref_max_mapq = 0, t_alt_max_mapq = 0;
  char alt = 0;
  double forwardFraction = 0, t_lod_fstar_forward = 0, reverseFraction = 0, t_lod_fstar_reverse = 0;
  double powerPositiveStrand = 0, powerNegativeStrand = 0;
  uint64_t strandBias[4] = {};
  uint64_t n_alt_count = 0, n_ref_count = 0, n_alt_sum = 0, n_ref_sum = 0;
  double normal_f = 0, init_n_lod = 0, normalLodMargin = 0;
  int32_t normal_best_gt = 0;
};

struct BaseTally {
  uint64_t count = 0;
  uint64_t qualSum = 0;
};

struct LocusSummary {
  int32_t position = 0;
  int32_t debugLevel = 0;
  char refBase = 0;
  const char* dbsnpId = nullptr;
  const VCFCache::Event* ponRecord = nullptr;
  uint8_t flags = 0;
  AlleleCall calls[4];
  int32_t t_del_count = 0, t_ins_count = 0;
  uint64_t total_reads = 0, map_Q0_reads = 0;
  uint64_t finalTumorDepth = 0, finalNormalDepth = 0;
  uint64_t t_q20_count = 0, n_q20_count = 0;
  uint64_t tumorNoisy = 0, normalNoisy = 0;
  uint64_t tumorKeptBases = 0, normalKeptBases = 0;
  uint64_t tumorFiltered = 0, normalFiltered = 0;
  uint64_t tumorFilteredMapq0 = 0, normalFilteredMapq0 = 0;
  BaseTally tumorConfident[4], normalBase[4];
  double power = 0, tumor_power = 0, normal_power = 0, normal_power_nsp = 0, normal_power_wsp = 0;
};

// What one read shows at one locus, for choosing between overlapping mates.
struct MateView {
  enum Kind : uint8_t { kNone, kBase, kDeletion };
  Kind kind = kNone;
  uint8_t base = 0;
  uint8_t qual = 0;
};
// The view that counts at a locus both mates of a pair cover, or kNone.
// Returns 1 or 2 for the read whose base counts, 0 for none.
int resolveMateOverlap(const MateView& first, const MateView& second, int refIndex, bool preferNonReference);
// Marks per read offset: 1 near an insertion, 2 near a deletion (within
// five query bases before it and six after), advancing over query bases.
void markNearIndels(const Read& read, std::vector<uint8_t>& marks);
// The window [*begin, *end) cut to the read and, for a short overlapping
// fragment, to the part its mate does not also cover.
void clipToFragment(const Read& read, int32_t* begin, int32_t* end);
// Sets or clears kElemKept so that each fragment counts once at the locus.
void removeMateOverlaps(std::vector<PileupElement>& pileup, int refIndex, bool preferNonReference);

class TNsnv::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, TNsnv* algo);
  ~Engine() override;
  void begin() override;
  void exec(int32_t pos, int32_t end) override;
  Algo::Result* done() override;

  // The call-statistics line of one allele (Part of the output format).
  void writeCallStats(FILE* out, const LocusSummary& summary, const AlleleCall& call);

 private:
  bool isTumor(const Read& r) const;
  char refAt(int64_t pos) const;
  bool isNoisyRead(Read& read);
  void countSingleRead(Read& read);
  void countPair(Read& first, Read& second, bool candidatePass);
  void countBase(Read& read, int32_t locus, int base, int qual);
  void markDebugLoci();
  void addCandidateBase(int32_t locus, int ref, int base, int qual);
  void finishCoverage();
  void scoreSingleRead(Read& read);
  void selectCandidates();
  void buildPileups(ReadList& reads);
  void writeTrackValues(const LocusRecord& locus);
  void evaluateCandidates();
  void evaluateAllele(LocusSummary& s, int ref, int k, std::vector<PileupElement>& tumor,
                      std::vector<PileupElement>& normal);
  void setFailures(LocusSummary& s, AlleleCall& c, const std::vector<uint64_t>& startOffsets,
                   const std::vector<uint64_t>& endOffsets);
  void computePowers(LocusSummary& s);
  void writeVcfRecord(const LocusSummary& s, const AlleleCall& c);
  bool germlineRisk(uint8_t flags) const { return (flags & kLocusDbsnp) && !(flags & kLocusCosmic); }
  bool hasNormal() const { return !tnsnv_->normal_sample.empty(); }

  TNsnv* tnsnv_;
  std::string tempPaths_[kOutputCount];
  FILE* tempHandles_[kOutputCount] = {};
  std::unique_ptr<VCFWriter> writer_;
  std::unique_ptr<VCFCache> dbsnp_;
  std::vector<std::unique_ptr<VCFCache>> cosmic_, pon_;
  std::string trackStartContig_, trackContig_;
  int32_t trackStartPos_ = 0, trackNextPos_ = 0;
  bool trackEmpty_ = true;

  // The step.
  int32_t stepStart_ = 0, stepEnd_ = 0;
  int32_t refStart_ = 0;
  std::string refBases_;
  ReadList reads_, singles_, pairs_;
  std::vector<const VCFCache::Event*> events_;
  std::vector<LocusRecord> loci_;
  std::vector<int32_t> lociSkip_;
  std::vector<int32_t> firstCount_, finalCount_;  // running counts of live loci, size + 1
  std::vector<std::vector<PileupElement>> tumorPileups_, normalPileups_;
  std::vector<MateView> mate1_, mate2_;
  std::vector<uint8_t> marks_;
};
