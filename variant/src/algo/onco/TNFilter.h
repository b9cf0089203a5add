// The somatic filter family of TNfilter: the interface every filter
// implements, the registry that creates filters by short name, and the
// services filters share (option range checks, numbers from INFO and FORMAT
// values).
//
//   TNFilterContext ctx{"T", "N", &clustering};
//   std::unique_ptr<TNFilter> f(TNFilterRegistry::get().at("base_qual")->create(options, ctx, "base_qual"));
//   std::vector<double> v = f->predict(record, referenceWindow, windowStart);
//   std::vector<std::string> perAllele = f->failingAlleles(v, threshold);
//
// predict gives, per ALT allele, the probability that the allele is an error
// of the filter's kind (a site filter puts its site value first); an empty
// list is no opinion.  In the output pass several threads call predict,
// annotate, failingAlleles, siteFilters, category and name on one filter at
// once, so those never modify it; accumulate only runs on a clone owned by
// one learning engine.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/OptionParser.h"

class SomaticClustering;
class VCFHeader;
class VCFRecord;

struct TNFilterContext {
  std::string tumorSample;
  std::string normalSample;  // empty in tumour-only runs
  SomaticClustering* clustering = nullptr;  // owned by the algorithm
};

class TNFilter {
 public:
  // 0 artifact, 1 non-somatic (the allele is real but not somatic), 2 too
  // little tumour evidence.
  enum Category : int32_t { kArtifact = 0, kNonSomatic = 1, kTumorEvidence = 2 };

  virtual ~TNFilter() = default;
  virtual TNFilter* clone() const = 0;
  virtual void merge(const TNFilter& other) {}
  // True when merge writes to the run's clustering (its prior cache): such
  // merges are done before the clustering learns, the others beside it.
  virtual bool mergesIntoClustering() const { return false; }
  virtual void accumulate(const VCFRecord& record, const std::vector<double>& combined,
                          const std::vector<std::vector<double>>& categoryMax,
                          const std::map<const TNFilter*, std::vector<double>>& predictions) {}
  virtual void learn() {}
  virtual std::vector<double> predict(const VCFRecord& record, const std::vector<char>& reference,
                                      int32_t referenceStart) const = 0;
  // predict on a learning engine's own clone that accumulate is given the
  // same record next: a filter may keep what both compute.
  virtual std::vector<double> predictToLearn(const VCFRecord& record, const std::vector<char>& reference,
                                             int32_t referenceStart) {
    return predict(record, reference, referenceStart);
  }
  virtual void addHeaderLines(VCFHeader& header) const = 0;
  virtual void annotate(VCFRecord& record, const std::vector<double>& values, double threshold) const {}
  virtual std::vector<std::string> failingAlleles(const std::vector<double>& values, double threshold) const = 0;
  virtual std::map<std::string, double> siteFilters(const std::vector<double>& values, double threshold) const = 0;
  virtual int32_t category() const { return kArtifact; }
  virtual std::string name() const = 0;

  // The shared verdict rules.  Per allele: the name for a value above the
  // threshold, else "SITE".  All-fail: {name: 1} when every value is above
  // (NaN counts as above).  First-value: {name: first} when the first value
  // is above.
  static std::vector<std::string> failIfAbove(const std::string& name, const std::vector<double>& values,
                                              double threshold);
  static std::map<std::string, double> siteIfAllFail(const std::string& name, const std::vector<double>& values,
                                                     double threshold);
  static std::map<std::string, double> siteIfFirstFails(const std::string& name, const std::vector<double>& values,
                                                        double threshold);
};

class TNFilterBuilder {
 public:
  TNFilterBuilder(const char* longName, const OptionSpec* options) : longName(longName), options(options) {}
  virtual ~TNFilterBuilder() = default;
  virtual TNFilter* create(const std::map<std::string, std::string>& options, const TNFilterContext& context,
                           const std::string& name) const = 0;
  const char* longName;
  const OptionSpec* options;  // ends with a record whose name is null
};

// Short name -> builder, iterated in byte order of the short names.
class TNFilterRegistry {
 public:
  static std::map<std::string, const TNFilterBuilder*>& get();
};

template <class X>
class TemplateTNFilterBuilder : public TNFilterBuilder {
 public:
  TemplateTNFilterBuilder(const char* shortName, const char* longName, const OptionSpec* options)
      : TNFilterBuilder(longName, options) {
    TNFilterRegistry::get()[shortName] = this;
  }
  TNFilter* create(const std::map<std::string, std::string>& opts, const TNFilterContext& context,
                   const std::string& name) const override {
    return new X(opts, context, name);
  }
};

// A filter whose verdicts follow one of the two rule pairs: per allele
// (failIfAbove with siteIfAllFail) or per site (no per-allele verdicts,
// siteIfFirstFails).
class RuledTNFilter : public TNFilter {
 public:
  RuledTNFilter(std::string name, bool perAllele, std::string description)
      : name_(std::move(name)), perAllele_(perAllele), description_(std::move(description)) {}
  void addHeaderLines(VCFHeader& header) const override;
  std::vector<std::string> failingAlleles(const std::vector<double>& values, double threshold) const override;
  std::map<std::string, double> siteFilters(const std::vector<double>& values, double threshold) const override;
  std::string name() const override { return name_; }

 protected:
  std::string name_;
  bool perAllele_;
  std::string description_;  // of the FILTER line, without quotes
};

// The clustering a filter queries: the run's, or for a learning clone a
// private copy (its prior cache grows as it is queried).
class ClusteringRef {
 public:
  explicit ClusteringRef(SomaticClustering* shared) : model(shared) {}
  ClusteringRef(const ClusteringRef& o);
  ClusteringRef& operator=(const ClusteringRef&) = delete;
  ~ClusteringRef();
  SomaticClustering* operator->() const { return model; }
  SomaticClustering* get() const { return model; }

 private:
  std::unique_ptr<SomaticClustering> own_;
  SomaticClustering* model;
};

// The Phred rule of the filters' INFO annotations: -10 log10 p, 93 at most
// (p = 0 and NaN included), rounded half away from zero, at least 1.
int32_t phredAnnotation(double p);

// Option values of one filter: absent options take their default without a
// range test; present ones are converted (a text that is no number gives
// "TNfilter: Invalid %s value %s.") and range checked.
double filterOptionDouble(const std::map<std::string, std::string>& options, const char* name, double fallback,
                          double lo, double hi);
int32_t filterOptionInt(const std::map<std::string, std::string>& options, const char* name, int32_t fallback,
                        int32_t lo, int32_t hi);

// Throws InvalidArgument unless lo <= value <= hi; the lowest and largest
// double (and -2147483647, 2147483647) stand for an open end.  NaN fails.
void checkRange(double lo, double hi, double value, const char* name);
void checkRange(int32_t lo, int32_t hi, int32_t value, const char* name);

// INFO / one sample's FORMAT values of a key as numbers; `fallback` when the
// record lacks the key (or the sample) or holds only the missing value ".".  A text that does not begin with a
// number throws InvalidArgument naming the key, the text and the record.
std::vector<double> getInfoDoubles(const VCFRecord& record, const char* key, const std::vector<double>& fallback);
std::vector<int32_t> getInfoInts(const VCFRecord& record, const char* key, const std::vector<int32_t>& fallback);
std::vector<double> getFormatDoubles(const VCFRecord& record, const std::string& sample, const char* key,
                                     const std::vector<double>& fallback);
std::vector<int32_t> getFormatInts(const VCFRecord& record, const std::string& sample, const char* key,
                                   const std::vector<int32_t>& fallback);

// Refuses a record value list shorter than `need` (InvalidArgument naming
// the key, the contig and the 1-based position).
void requireValues(const VCFRecord& record, const char* key, size_t have, size_t need);

// Per-allele strand counts "r+,r-|a+,a-|..." (brackets ignored).
std::vector<std::vector<int32_t>> parseStrandTable(const std::string& text);

bool isSymbolicAllele(const char* bases, int32_t length);
