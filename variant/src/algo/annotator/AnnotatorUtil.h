// Small helpers of the annotators: reading values back from a record, the
// called state of samples, kept alleles.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "algo/annotator/Annotator.h"
#include "algo/vcall/AlleleCount.h"

namespace annot {

// A value that prints as zero is written without a sign: a z-score of -0.0,
// or a small negative value rounded away by the format, reads "0.000".
inline void dropSignOfZero(std::string& text) {
  if (text.size() < 2 || text[0] != '-') return;
  if (text.find_first_not_of("0.", 1) == std::string::npos && text.find('0', 1) != std::string::npos) text.erase(0, 1);
}

inline const std::vector<Allele>& altsOf(const AnnotationContext& ctx) {
  static const std::vector<Allele> none;
  return ctx.alts ? *ctx.alts : none;
}

inline size_t sampleCount(const AnnotationContext& ctx) { return ctx.genotypes ? ctx.genotypes->size() : 0; }

inline bool isCalled(const AnnotationContext& ctx, size_t s) {
  return ctx.genotypes && s < ctx.genotypes->size() && !(*ctx.genotypes)[s].likelihoods.empty();
}

// Copies of allele a in sample s's called genotype (0 when unknown).
inline int alleleCopies(const AnnotationContext& ctx, size_t s, size_t a) {
  if (s >= ctx.alleleCounts.size() || a >= ctx.alleleCounts[s].size()) return 0;
  return ctx.alleleCounts[s][a];
}

inline bool isHomRef(const AnnotationContext& ctx, size_t s) {
  return isCalled(ctx, s) && alleleCopies(ctx, s, 0) == (*ctx.genotypes)[s].ploidy;
}

inline const char* sampleName(const AnnotationContext& ctx, size_t s) {
  return ctx.sampleNames && s < ctx.sampleNames->size() ? (*ctx.sampleNames)[s].c_str() : "";
}

// The caller's sample of a read-group sample id, or -1.
inline int callerSample(const AnnotationContext& ctx, int sampleId) {
  if (!ctx.sampleIndexById || sampleId < 0 || size_t(sampleId) >= ctx.sampleIndexById->size()) return -1;
  return (*ctx.sampleIndexById)[size_t(sampleId)];
}

inline int sampleIdOf(const AnnotationContext& ctx, size_t s) {
  return ctx.sampleIds && s < ctx.sampleIds->size() ? (*ctx.sampleIds)[s] : -1;
}

// The whole value text of a list (its values joined by ','), or null when
// the key is absent or has no value.
inline bool valueText(const VCFRecord::ValueList* list, std::string& text) {
  if (!list || list->empty()) return false;
  text.clear();
  for (size_t i = 0; i < list->size(); ++i) {
    if (i) text += ',';
    text += (*list)[i];
  }
  return true;
}

inline const VCFRecord::ValueList* infoValues(const VCFRecord& record, const char* key) {
  auto it = record.info.find(key);
  return it == record.info.end() || it->second.empty() ? nullptr : &it->second;
}

inline VCFRecord::ValueList* formatValues(VCFRecord& record, const char* sample, const char* key) {
  auto s = record.sampleData.find(sample);
  if (s == record.sampleData.end()) return nullptr;
  auto it = s->second.find(key);
  return it == s->second.end() || it->second.empty() ? nullptr : &it->second;
}

inline void eraseFormat(VCFRecord& record, const char* sample, const char* key) {
  auto s = record.sampleData.find(sample);
  if (s != record.sampleData.end()) s->second.erase(key);
}

// Integers of a value list whose values may themselves hold ','-separated
// numbers; a missing value "." ends the list.
inline std::vector<long> integerValues(const VCFRecord::ValueList& list) {
  std::vector<long> out;
  for (const auto& v : list) {
    const char* p = v.c_str();
    while (*p) {
      char* end;
      const long x = std::strtol(p, &end, 10);
      if (end == p) return out;
      out.push_back(x);
      p = *end == ',' ? end + 1 : end;
    }
  }
  return out;
}

}  // namespace annot
