// Phasing of the somatic calls of one active region: which assembled
// haplotypes the reads support, and groups of calls that sit on the same
// supported haplotypes, written as FORMAT PID/PGT per sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace novo {

// One flag per haplotype: 1 for a haplotype that at least `minReads` reads
// support, uniquely first, then greedily by remaining support.  A read whose
// row starts with NaN (filtered) counts for nothing.
std::vector<int32_t> selectSupportedHaplotypes(int32_t readCount, int32_t haplotypeCount,
                                               const std::vector<double>& hapLikelihoods, int32_t minReads);

// What the phase identifier of a group is made of: the first record's
// 0-based position, REF and first ALT.
struct PhaseSite {
  int64_t position = 0;
  std::string ref, firstAlt;
};

class BuggyTNPhaser {
 public:
  explicit BuggyTNPhaser(const std::vector<int32_t>& selection) : selection_(selection) {}

  // The record numbered `record` (1-based, records in creation order) with
  // the lengths of its ALTs and the haplotypes of each allele, REF first.
  void add(int32_t record, const std::vector<size_t>& altLengths,
           const std::vector<std::vector<int32_t>>& alleleHaplotypes, bool germlineRisk);

  struct Mark {
    int32_t record;  // 0-based
    std::string pid;
    const char* pgt;
  };
  // The PID/PGT of every grouped record for one sample; `sites` is indexed
  // by 0-based record.  Each call adds the groups' spans to span().
  std::vector<Mark> phase(const std::vector<PhaseSite>& sites);
  int32_t span() const { return span_; }

 private:
  using Key = std::vector<bool>;
  const std::vector<int32_t>& selection_;
  int32_t span_ = 0;
  static constexpr int32_t kExcludedHaplotype = 0;
  std::vector<Key> siteKeys_;
  std::vector<int32_t> siteRefs_;  // +record when the anchor carries the ALT, else -record
  std::vector<bool> siteGermlineRisk_;
};

}  // namespace novo
