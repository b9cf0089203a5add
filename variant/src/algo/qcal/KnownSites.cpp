/*
 * Turns an indexed VCF into window-relative intervals for recalibration: each call loads the
 * window into the VCF cache, takes the events it holds and appends their clipped bounds as pairs
 * measured from a caller-given origin.
 */
#include "algo/qcal/KnownSites.h"

#include <algorithm>

#include "readdata/vcf/VCFCache.h"

KnownSites::KnownSites(const std::string& path) : cache_(std::make_unique<VCFCache>(path.c_str())) {}
KnownSites::KnownSites(const KnownSites& other) : cache_(std::make_unique<VCFCache>(*other.cache_)) {}
KnownSites::~KnownSites() = default;

void KnownSites::setContig(const char* contig) { cache_->setContig(contig); }

void KnownSites::collect(uint32_t lo, uint32_t hi, int32_t origin, std::vector<int32_t>& pairs) {
  std::vector<const VCFCache::Event*> events;
  cache_->load(lo, hi);
  cache_->get(lo, hi, events);
  for (const VCFCache::Event* ev : events) {
    // The break assumes events arrive sorted by start, so once one begins at or past hi none after
    // it can overlap the window.
    if (ev->pos >= hi) break;
    // Clipping example: an event [95, 105) with lo 100, hi 200 and origin 100 gives the pair (0,
    // 5); an event with no overlap left is skipped.
    uint32_t b = std::max(ev->pos, lo), e = std::min(ev->end, hi);
    if (b >= e) continue;
    pairs.push_back(int32_t(b) - origin);
    pairs.push_back(int32_t(e) - origin);
  }
}

bool KnownSites::compatible(FAHandle* reference, const char* path) {
  return checkVcfAgainstReference(reference, path, 0);
}
