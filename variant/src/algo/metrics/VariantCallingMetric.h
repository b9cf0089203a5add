// The counters of CollectVCMetrics and the rules that turn one VCF record
// into increments of them.
//
//   VariantCallingCounter counter(sampleCount);
//   for each record:  counter.countRecord(event, inDbsnpSnp, inDbsnpIndel);
//   total.add(counter.summary, false);  details[i].add(counter.details[i], true);
//   total.derive(false);  ... summaryRow(out, total) ...
//
// A counter reads the record's text and keeps nothing of it: the events it
// is given may be freed as soon as countRecord returns.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

struct VCFCacheEvent;

// One set of variant-calling metrics: the whole call set (summary, the first
// thirty fields) or one sample (detail, all of them).  Counters only grow;
// the derived fields are filled by derive() at the end.
struct VariantCallingMetric {
  int64_t TOTAL_SNPS = 0;
  int64_t NUM_IN_DB_SNP = 0;
  int64_t FILTERED_SNPS = 0;
  int64_t TOTAL_INDELS = 0;
  int64_t FILTERED_INDELS = 0;
  int64_t NUM_IN_DB_SNP_INDELS = 0;
  double TOTAL_MULTIALLELIC_SNPS = 0;
  double NUM_IN_DB_SNP_MULTIALLELIC = 0;
  double TOTAL_COMPLEX_INDELS = 0;
  double NUM_IN_DB_SNP_COMPLEX_INDELS = 0;
  int64_t NUM_SINGLETONS = 0;
  int64_t NOVEL_SNPS = 0;
  float PCT_DBSNP = 0;
  double DBSNP_TITV = 0;
  double NOVEL_TITV = 0;
  int64_t NOVEL_INDELS = 0;
  float PCT_DBSNP_INDELS = 0;
  double DBSNP_INS_DEL_RATIO = 0;
  double NOVEL_INS_DEL_RATIO = 0;
  double SNP_REFERENCE_BIAS = 0;
  int64_t refAlleleDepth = 0;  // REF depths of heterozygous SNP calls
  int64_t altAlleleDepth = 0;  // ALT depths of the same calls
  int64_t novelDeletions = 0;
  int64_t novelInsertions = 0;
  int64_t novelTransitions = 0;
  int64_t novelTransversions = 0;
  int64_t dbsnpDeletions = 0;
  int64_t dbsnpInsertions = 0;
  int64_t dbsnpTransitions = 0;
  int64_t dbsnpTransversions = 0;
  double HET_HOMVAR_RATIO = 0;  // detail only
  int64_t hetCount = 0;         // detail only
  int64_t homVarCount = 0;      // detail only

  // Adds the counters of `other` (with the per-sample ones for a detail
  // record); derived fields are never summed.
  void add(const VariantCallingMetric& other, bool detail);
  // Fills the derived fields from the counters; a ratio whose denominator
  // is not positive stays 0.
  void derive(bool detail);
};

// The title lines, without their newline.
extern const char* const kVariantCallingSummaryTitle;
extern const char* const kVariantCallingDetailTitle;

// One table row, without its newline: the twenty summary columns, or the
// sample name, HET_HOMVAR_RATIO and the same twenty.  Real values print as
// a default output stream prints them (six significant digits).
void writeSummaryRow(std::ostream& out, const VariantCallingMetric& m);
void writeDetailRow(std::ostream& out, const std::string& sample, const VariantCallingMetric& m);

namespace variant_class {
// Bits of an allele class mask; a record is a SNP or an indel record only
// when its mask is exactly kSnp or kIndel.
constexpr int kSnp = 1;       // one base for one base
constexpr int kIndel = 2;     // a change of length
constexpr int kMnp = 4;       // several bases for as many
constexpr int kSymbolic = 8;  // <...>, .X / X. or a breakend
}  // namespace variant_class

// The pieces between commas, empty pieces kept.
void splitAlleles(std::string_view text, std::vector<std::string_view>& out);
// The class mask of the ALT alleles whose `mask` entry is set (every ALT
// when `mask` is null); "." and alleles equal to REF add nothing.
int classifyAlleles(std::string_view ref, const std::vector<std::string_view>& alts,
                    const std::vector<uint8_t>* mask = nullptr);
// The class mask of a dbSNP record, over all its ALT alleles.
int classifyDbsnpEvent(const VCFCacheEvent& event);
// A-G and C-T (upper case, one base each); anything else is a transversion.
bool isTransition(std::string_view ref, std::string_view alt);

// Whether the record at 0-based `pos` is a known SNP or a known indel, by
// position and class alone: a dbSNP SNP record at pos, a dbSNP indel record
// at pos or spanning it.  `known` are the dbSNP records around pos in file
// order; `classes` caches their classes (-1 not yet known) beside them.
void dbsnpMembership(const std::vector<const VCFCacheEvent*>& known, std::vector<int8_t>& classes, uint32_t pos,
                     bool& inDbsnpSnp, bool& inDbsnpIndel);

// The counters of one engine: the summary and one detail record per sample
// of the VCF header, in header order, with the working lists of one record.
class VariantCallingCounter {
 public:
  explicit VariantCallingCounter(size_t sampleCount) : details(sampleCount) {}

  // Back to zero, keeping the number of samples.
  void reset();
  // Applies the counting rules for one record to the summary and the
  // carriers' detail records.  Never fails: what cannot be read counts as
  // no call.
  void countRecord(const VCFCacheEvent& event, bool inDbsnpSnp, bool inDbsnpIndel);

  VariantCallingMetric summary;
  std::vector<VariantCallingMetric> details;

 private:
  // Genotype kinds; a carrier is kHomVar or kHet.
  enum Kind : int8_t { kNoCall = 0, kHomRef = 1, kHomVar = 2, kHet = 3 };

  // Reads ALT, GT and AD of every sample into the working lists; gives the
  // class mask of the ALT alleles some GT names (of every ALT without GT).
  int parseGenotypes(const VCFCacheEvent& event);
  void parseSample(std::string_view value, size_t gt, size_t ad, size_t sample);

  std::string_view ref_;
  std::vector<std::string_view> alts_;
  std::vector<uint8_t> called_;  // per ALT: named by some GT
  std::vector<int8_t> kinds_;    // per sample; empty without GT
  std::vector<int64_t> depths_;  // per sample: the first two AD values
  std::vector<uint8_t> depthCount_;  // per sample: AD values read, up to 2
  std::vector<std::string_view> keys_;
};
