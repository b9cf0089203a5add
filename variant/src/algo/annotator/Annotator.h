// The annotator framework: VCF INFO and FORMAT annotations of called sites.
//
// Usage sketch (a caller's set-up and emission):
//   auto annotators = createAnnotators(algo, infoKeys, formatKeys, gvcf, header);
//   ...per emitted site:
//   AnnotationContext ctx;  // filled by the caller, borrowed pointers
//   for (auto& a : annotators) a->annotate(record, ctx);
//
// Builders live in two process-wide registries (INFO keys, FORMAT keys) and
// are never freed.  Annotators are owned by the caller that created them and
// are shared by its worker threads: `annotate` is const and keeps every
// per-site value on the stack, in the record or in the context.  The context
// borrows everything from the caller for one call except `alleleCounts`.
#pragma once

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "readdata/filter/ReadClip.h"
#include "readdata/read/Read.h"
#include "readdata/vcf/VCFRecord.h"

class Algo;
class VCFHeader;
struct SampleLikelihoods;
struct AlleleFrequencyResult;

// One header definition an annotator family can produce; a family's table
// ends with a row whose key is null.
struct HeaderDesc {
  static constexpr int64_t kInfo = 1;
  static constexpr int64_t kFormat = 2;  // every kind other than kInfo is FORMAT

  int64_t kind;
  const char* key;
  const char* number;
  const char* type;
  const char* description;  // with its surrounding double quotes
};

// Everything an annotator may read about one emitted site.
struct AnnotationContext {
  virtual ~AnnotationContext() = default;

  const char* contig = nullptr;
  int32_t pos = 0;  // 0-based position of the first REF base
  const Allele* ref = nullptr;
  // ALT i is allele index i + 1; an ALT of length 0 was dropped by the caller
  // and every annotator skips it.
  const std::vector<Allele>* alts = nullptr;
  double qual = NAN;
  // One per sample in column order; empty likelihoods: a no-called sample.
  const std::vector<SampleLikelihoods>* genotypes = nullptr;
  // Evidence.  A pileup (ordered by start), clips with a likelihood matrix
  // (row r holds alts->size() + 1 log10 values for clip r), or neither: then
  // the record carries merged raw annotations of joint genotyping.
  const ReadList* pileup = nullptr;
  const std::vector<ReadClip>* clips = nullptr;
  const double* likelihoods = nullptr;
  const AlleleFrequencyResult* alleleFrequency = nullptr;
  // The caller's reference window: base at p is refBases[p - refStart].
  int32_t refStart = 0;
  int32_t refEnd = 0;
  const char* refBases = nullptr;
  const std::vector<std::string>* sampleNames = nullptr;
  // Per caller sample, the read-group sample id of its reads.
  const std::vector<int>* sampleIds = nullptr;
  // Per read-group sample id, the caller's sample index, -1 for none.
  const std::vector<int>* sampleIndexById = nullptr;
  // Bits: 1 SNP, 2 indel, 4 MNP, 8 breakend; 0 when no kept ALT differs from REF.
  int variantType = 0;
  // Filled by the genotype step: per sample, copies of each allele index in
  // its called genotype.
  std::vector<std::vector<int>> alleleCounts;
  double gqMean = NAN;    // NaN without a called sample
  double gqStdDev = NAN;  // NaN with fewer than two
  // The caller's output header, for annotators of other callers.
  const VCFHeader* engineData = nullptr;

  int alleleCount() const { return alts ? int(alts->size()) + 1 : 1; }
  const double* likelihoodRow(size_t clip) const { return likelihoods + clip * size_t(alleleCount()); }

  // The pileup reads whose aligned span holds pos, in pileup order; empty
  // without a pileup.  The pileup holds every read of the caller's step, most
  // of them away from pos, so the selection is made once per site (on first
  // use) rather than by every read-based annotator.  Set pileup and pos first.
  const std::vector<Read*>& readsAtPos();

 private:
  std::vector<Read*> readsAtPos_;
  bool readsAtPosSelected_ = false;
};

class Annotator {
 public:
  // Combines one INFO key's raw values across the inputs of joint
  // genotyping, and carries the raw gVCF forms of the annotators.
  class RawData {
   public:
    explicit RawData(std::string key) : key_(std::move(key)) {}
    virtual ~RawData() = default;
    virtual void reset() = 0;
    // Adds one input's value; alleleMap[i] is the input's index of merged
    // allele i (negative: absent).  False on malformed text, keeping what
    // was added before the fault.
    virtual bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) = 0;
    // The merged key and value; false when there is nothing to write.
    virtual bool format(std::string& key, std::string& value) = 0;
    const std::string& key() const { return key_; }

   protected:
    std::string key_;
  };

  Annotator(const HeaderDesc* table, bool gvcf) : table(table), gvcf(gvcf) {}
  virtual ~Annotator() = default;
  Annotator(const Annotator&) = delete;
  Annotator& operator=(const Annotator&) = delete;

  virtual void annotate(VCFRecord& record, AnnotationContext& ctx) const = 0;
  // Replaces the header definitions of every key of the table: each is
  // removed and added back from its row when enabled here.
  virtual void addHeaderLines(VCFHeader& header);

  bool hasInfoKey(const char* key) const { return infoKeys.count(key) != 0; }
  bool hasFormatKey(const char* key) const { return formatKeys.count(key) != 0; }

  // Write helpers: each appends one value to the key, and does nothing when
  // the key is not enabled in this instance.
  void addInfoInt(VCFRecord& record, const char* key, int value) const;
  void addInfoDouble(VCFRecord& record, const char* key, double value) const;  // "%.2f"
  void addInfoFormatted(VCFRecord& record, const char* key, const char* format, ...) const
      __attribute__((format(printf, 4, 5)));
  void setInfoFlag(VCFRecord& record, const char* key, bool on) const;
  void addFormatInt(VCFRecord& record, const char* sample, const char* key, int value) const;
  void addFormatFormatted(VCFRecord& record, const char* sample, const char* key, const char* format,
                          ...) const __attribute__((format(printf, 5, 6)));

  const HeaderDesc* table;
  bool gvcf;
  std::set<std::string> infoKeys;
  std::set<std::string> formatKeys;

 protected:
  // Moves `from` to `to` within `keys` when `from` is enabled.
  static void moveKey(std::set<std::string>& keys, const char* from, const char* to);
};

class AnnotatorBuilder {
 public:
  virtual ~AnnotatorBuilder() = default;
  virtual std::unique_ptr<Annotator> create(bool gvcf) const = 0;
  // The key's accumulator for joint genotyping, or null: the key is then not
  // carried into a merged record.
  virtual std::unique_ptr<Annotator::RawData> newRawData(const char* /*key*/) const { return nullptr; }
  // Higher wins; 0 or less is never chosen.
  virtual int score(const Algo* /*algo*/) const { return 1; }
};

template <class X>
class TemplateAnnotatorBuilder : public AnnotatorBuilder {
 public:
  explicit TemplateAnnotatorBuilder(const HeaderDesc* table) : table_(table) {}
  std::unique_ptr<Annotator> create(bool gvcf) const override { return std::make_unique<X>(table_, gvcf); }
  const HeaderDesc* table() const { return table_; }

 private:
  const HeaderDesc* table_;
};

// A builder that wins inside algorithm class A (score 10) and is never
// chosen elsewhere (score 0).
template <class X, class A>
class AlgoSpecificAnnotatorBuilder : public TemplateAnnotatorBuilder<X> {
 public:
  using TemplateAnnotatorBuilder<X>::TemplateAnnotatorBuilder;
  int score(const Algo* algo) const override {
    return algo != nullptr && dynamic_cast<const A*>(algo) != nullptr ? 10 : 0;
  }
};

// Key -> builders; equal keys keep their registration order.
using AnnotatorRegistry = std::multimap<std::string, AnnotatorBuilder*>;
AnnotatorRegistry& annotationRegistryInfo();
AnnotatorRegistry& annotationRegistryFormat();

// Inserts (key, builder) after the key's existing entries.  Registration
// happens in static initialisers only.
void registerAnnotatorBuilder(AnnotatorRegistry& registry, const char* key, AnnotatorBuilder* builder);

// The builder of the key with the highest score for `algo` (the first of
// equal scores), or null when none scores above 0.
AnnotatorBuilder* chooseAnnotatorBuilder(const AnnotatorRegistry& registry, const std::string& key,
                                         const Algo* algo);

// One annotator per chosen builder with the admitted keys enabled, its
// header lines applied to `header`, in builder order (the order in which
// builders were first registered).  Keys without a builder are skipped.
std::vector<std::unique_ptr<Annotator>> createAnnotators(const Algo* algo,
                                                         const std::set<std::string>& infoKeys,
                                                         const std::set<std::string>& formatKeys, bool gvcf,
                                                         VCFHeader& header);

// Joint genotyping's accumulator of an INFO key: the chosen builder's, a
// median accumulator when no builder scores above 0, or null when the
// chosen builder offers none.
std::unique_ptr<Annotator::RawData> newJointRawData(const std::string& key, const Algo* algo);
