// A read metric split by the pair categories of the BAM flag.
//
// `MultiCategroyReadMetric<M, B>` keeps one inner metric M per category, all
// made by one inner factory B (whose `create` returns M*), and writes every
// inner row behind its category's name.  Each read is measured alone in a
// scratch object with the inner metric's full rules, then added to its
// categories:
//
//   UNPAIRED        reads without the paired flag (0x1)
//   FIRST_OF_PAIR   paired reads with READ1 (0x40)
//   SECOND_OF_PAIR  paired reads without READ1
//   PAIR            every paired read
//
// The rows: FIRST_OF_PAIR, SECOND_OF_PAIR and PAIR when the run has
// first-of-pair reads, then UNPAIRED when it has unpaired reads or no
// first-of-pair read at all (a row of zeros then).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/metrics/ReadMetrics.h"
#include "base/error.h"

template <class M, class B>
class MultiCategroyReadMetric : public ReadMetrics {
 public:
  enum Category { kUnpaired, kFirstOfPair, kSecondOfPair, kPair, kCategoryCount };
  static constexpr const char* kCategoryNames[kCategoryCount] = {"UNPAIRED", "FIRST_OF_PAIR", "SECOND_OF_PAIR",
                                                                 "PAIR"};

  explicit MultiCategroyReadMetric(const B& inner) {
    for (auto& c : categories) c.reset(inner.create());
    scratch.reset(inner.create());
  }

  using ReadMetrics::addRead;
  void addRead(Read& read, const std::string& ref, int32_t refStart) override {
    scratch->reset();
    scratch->addRead(read, ref, refStart);
    if (read.flag & 0x1) {
      categories[(read.flag & 0x40) ? kFirstOfPair : kSecondOfPair]->merge(*scratch);
      categories[kPair]->merge(*scratch);
    } else {
      categories[kUnpaired]->merge(*scratch);
    }
  }
  void merge(const ReadMetrics& other) override {
    const auto& o = static_cast<const MultiCategroyReadMetric&>(other);
    for (int c = 0; c < kCategoryCount; ++c) categories[c]->merge(*o.categories[c]);
  }
  void reset() override {
    for (auto& c : categories) c->reset();
  }
  void finalize() override {
    for (auto& c : categories) c->finalize();
  }
  int32_t typeCount() const override { return categories[kUnpaired]->typeCount(); }
  int64_t readCount() const override {
    return categories[kUnpaired]->readCount() + categories[kPair]->readCount();
  }

  void getTitles(std::vector<std::string>& titles) const override {
    std::vector<std::string> inner;
    categories[kUnpaired]->getTitles(inner);
    if (int32_t(inner.size()) != typeCount()) throw RuntimeError("titles.size() != nType");
    titles.clear();
    for (const std::string& t : inner) titles.push_back("CATEGORY\t" + t);
  }

  void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override {
    const size_t n = size_t(typeCount());
    std::vector<std::vector<std::string>> inner[kCategoryCount];
    for (int c = 0; c < kCategoryCount; ++c) {
      categories[c]->getTextOutputs(inner[c]);
      if (inner[c].size() != n) throw RuntimeError("lines.size() != nType");
    }
    lines.assign(n, {});
    auto append = [&](int c) {
      for (size_t t = 0; t < n; ++t)
        for (const std::string& row : inner[c][t]) lines[t].push_back(std::string(kCategoryNames[c]) + "\t" + row);
    };
    const bool paired = categories[kFirstOfPair]->readCount() > 0;
    if (paired) {
      append(kFirstOfPair);
      append(kSecondOfPair);
      append(kPair);
    }
    if (categories[kUnpaired]->readCount() > 0 || !paired) append(kUnpaired);
  }

  std::unique_ptr<M> categories[kCategoryCount];
  std::unique_ptr<M> scratch;
};

// The factory of a category-split metric: holds the inner factory, whose
// settings every inner metric points to.
template <class M, class B>
class MultiCategroyReadMetricBuilder : public ReadMetricsFactory {
 public:
  // Builds the inner factory in place: its metrics point into it.
  template <class... Args>
  explicit MultiCategroyReadMetricBuilder(Args&&... args) : inner(std::forward<Args>(args)...) {}
  MultiCategroyReadMetricBuilder(const MultiCategroyReadMetricBuilder&) = delete;
  MultiCategroyReadMetricBuilder& operator=(const MultiCategroyReadMetricBuilder&) = delete;
  MultiCategroyReadMetric<M, B>* create() const override { return new MultiCategroyReadMetric<M, B>(inner); }

  B inner;
};
