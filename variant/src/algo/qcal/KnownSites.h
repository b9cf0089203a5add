// Known polymorphic sites for recalibration, read window by window from an
// indexed VCF.  Kept apart from the read-side headers so that the units
// which walk reads need not see the VCF reader's internals.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class FAHandle;
class VCFCache;

class KnownSites {
 public:
  explicit KnownSites(const std::string& path);
  // A second reader of the same file for another thread.
  KnownSites(const KnownSites& other);
  KnownSites& operator=(const KnownSites&) = delete;
  ~KnownSites();

  void setContig(const char* contig);
  // Appends (begin - origin, end - origin) for every record overlapping
  // [lo, hi), clipped to it, in file order.
  void collect(uint32_t lo, uint32_t hi, int32_t origin, std::vector<int32_t>& pairs);

  // Whether the VCF's contigs fit the reference (true without one).
  static bool compatible(FAHandle* reference, const char* path);

 private:
  std::unique_ptr<VCFCache> cache_;
};
