/*
 * Implements the INFO and FORMAT annotator registries, the choice of builder per key, and the
 * helpers annotators write values with. A builder registers per key in a multimap and is also
 * appended once to a process-wide order. For each requested key, createAnnotators picks the
 * builder scoring highest for the algorithm and makes one annotator per chosen builder, enabling
 * every key it won. It then applies their header lines and returns the annotators in
 * first-registration order. Every write helper does nothing unless its key is enabled on the
 * instance, so annotators can call them without checking.
 */
#include "algo/annotator/Annotator.h"

#include <algorithm>
#include <cstdio>

#include "algo/annotator/AnnotatorUtil.h"
#include "algo/annotator/RawData.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

std::string vformatValue(const char* format, va_list args) {
  char buffer[256];
  va_list copy;
  // The first vsnprintf consumes the list, so it works on a copy and keeps `args` for the second
  // pass.
  va_copy(copy, args);
  const int n = std::vsnprintf(buffer, sizeof(buffer), format, copy);
  va_end(copy);
  // A formatting error gives an empty string.
  if (n < 0) return std::string();
  std::string text;
  if (size_t(n) < sizeof(buffer)) {
    text.assign(buffer, size_t(n));
  } else {
    // The extra byte holds the terminating NUL that vsnprintf writes; the resize drops it again. A
    // 300-character result fails the 256-byte buffer and is written into 301 bytes.
    text.assign(size_t(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(size_t(n));
  }
  annot::dropSignOfZero(text);
  return text;
}

std::string formatValue(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformatValue(format, args);
  va_end(args);
  return text;
}

// Builders in the order they were first registered under any key: the order
// in which their annotators run.
std::vector<AnnotatorBuilder*>& builderOrder() {
  static std::vector<AnnotatorBuilder*> order;
  return order;
}

}  // namespace

const std::vector<Read*>& AnnotationContext::readsAtPos() {
  // The flag, not emptiness, marks the selection as made, so an empty result is not recomputed.
  if (readsAtPosSelected_) return readsAtPos_;
  readsAtPosSelected_ = true;
  // Without a pileup the list stays empty and is still marked selected, so a pileup set afterwards
  // is not seen.
  if (!pileup) return readsAtPos_;
  for (Read* read : *pileup) {
    // Ordered by start: no later read can reach pos.
    if (read->pos > pos) break;
    // Spans are half-open: at pos 100 a read [95, 100) is left out and [95, 101) is kept.
    if (read->end > pos) readsAtPos_.push_back(read);
  }
  return readsAtPos_;
}

AnnotatorRegistry& annotationRegistryInfo() {
  static AnnotatorRegistry registry;
  return registry;
}

AnnotatorRegistry& annotationRegistryFormat() {
  static AnnotatorRegistry registry;
  return registry;
}

void registerAnnotatorBuilder(AnnotatorRegistry& registry, const char* key, AnnotatorBuilder* builder) {
  // multimap::insert places an equal key after the existing ones.
  registry.insert({key, builder});
  auto& order = builderOrder();
  // A builder registered under several keys keeps the position of its first registration.
  if (std::find(order.begin(), order.end(), builder) == order.end()) order.push_back(builder);
}

AnnotatorBuilder* chooseAnnotatorBuilder(const AnnotatorRegistry& registry, const std::string& key,
                                         const Algo* algo) {
  AnnotatorBuilder* best = nullptr;
  // Starting from 0 means a score of 0 or less is never chosen; the strict > keeps the first of
  // equal scores, so for scores 1, 10, 10 the second entry wins.
  int bestScore = 0;
  auto [from, to] = registry.equal_range(key);
  for (auto it = from; it != to; ++it) {
    const int s = it->second->score(algo);
    if (s > bestScore) {
      best = it->second;
      bestScore = s;
    }
  }
  return best;
}

std::vector<std::unique_ptr<Annotator>> createAnnotators(const Algo* algo,
                                                         const std::set<std::string>& infoKeys,
                                                         const std::set<std::string>& formatKeys, bool gvcf,
                                                         VCFHeader& header) {
  // Keyed by builder, so keys won by the same builder share one annotator instance.
  std::map<AnnotatorBuilder*, std::unique_ptr<Annotator>> made;
  auto enable = [&](const AnnotatorRegistry& registry, const std::string& key, bool info) {
    AnnotatorBuilder* builder = chooseAnnotatorBuilder(registry, key, algo);
    if (!builder) return;
    auto& instance = made[builder];
    if (!instance) instance = builder->create(gvcf);
    (info ? instance->infoKeys : instance->formatKeys).insert(key);
  };
  for (const auto& key : infoKeys) enable(annotationRegistryInfo(), key, true);
  for (const auto& key : formatKeys) enable(annotationRegistryFormat(), key, false);

  std::vector<std::unique_ptr<Annotator>> annotators;
  // Walks builderOrder rather than `made`, whose order follows pointer values, so annotators run
  // in registration order.
  for (AnnotatorBuilder* builder : builderOrder()) {
    auto it = made.find(builder);
    if (it == made.end()) continue;
    // Header lines are added only after every key is enabled, since addHeaderLines writes a row
    // only for enabled keys.
    it->second->addHeaderLines(header);
    annotators.push_back(std::move(it->second));
  }
  return annotators;
}

std::unique_ptr<Annotator::RawData> newJointRawData(const std::string& key, const Algo* algo) {
  AnnotatorBuilder* builder = chooseAnnotatorBuilder(annotationRegistryInfo(), key, algo);
  // A key that no builder claims is still merged, by median.
  if (!builder) return newMedianRawData(key.c_str());
  return builder->newRawData(key.c_str());
}

void Annotator::addHeaderLines(VCFHeader& header) {
  // A null table has no rows; otherwise the scan stops at the row whose key is null.
  for (const HeaderDesc* row = table; row && row->key; ++row) {
    if (row->kind == HeaderDesc::kInfo) {
      // Removing first means an existing definition is replaced and a disabled key's definition is
      // dropped.
      header.removeInfo(row->key);
      if (hasInfoKey(row->key)) header.addInfo(row->key, row->number, row->type, row->description);
    } else {
      header.removeFormat(row->key);
      if (hasFormatKey(row->key)) header.addFormat(row->key, row->number, row->type, row->description);
    }
  }
}

void Annotator::moveKey(std::set<std::string>& keys, const char* from, const char* to) {
  // erase returns the number removed, so `to` is added only when `from` was enabled.
  if (keys.erase(from)) keys.insert(to);
}

void Annotator::addInfoInt(VCFRecord& record, const char* key, int value) const {
  if (hasInfoKey(key)) record.addInfo(key, "%d", value);
}

void Annotator::addInfoDouble(VCFRecord& record, const char* key, double value) const {
  // 3.14159 is written as "3.14"; the key's value list is created on first use.
  if (hasInfoKey(key)) record.info[key].push_back(formatValue("%.2f", value));
}

void Annotator::addInfoFormatted(VCFRecord& record, const char* key, const char* format, ...) const {
  if (!hasInfoKey(key)) return;
  va_list args;
  va_start(args, format);
  // vformatValue formats from its own copy of the list, so `args` is ended only after it returns.
  record.info[key].push_back(vformatValue(format, args));
  va_end(args);
}

void Annotator::setInfoFlag(VCFRecord& record, const char* key, bool on) const {
  if (hasInfoKey(key)) record.setInfoFlag(key, on);
}

void Annotator::addFormatInt(VCFRecord& record, const char* sample, const char* key, int value) const {
  if (hasFormatKey(key)) record.addFormat(sample, key, "%d", value);
}

void Annotator::addFormatFormatted(VCFRecord& record, const char* sample, const char* key, const char* format,
                                   ...) const {
  if (!hasFormatKey(key)) return;
  va_list args;
  va_start(args, format);
  // The sample's and the key's entries are created on demand.
  record.sampleData[sample][key].push_back(vformatValue(format, args));
  va_end(args);
}
