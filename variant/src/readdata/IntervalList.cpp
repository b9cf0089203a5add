/*
 * Each member defined here has a fixed result and no effect. Loading, adding regions and getting
 * targets report false. Counts, contig ids and contig checks report 0, and both forms of
 * toRegionMap leave or return an empty map.
 */
#include "readdata/IntervalList.h"

// Placeholder definitions so that callers link; filled in next.
bool IntervalList::load(const std::string&) { return false; }
bool IntervalList::addRegions(const char*) { return false; }
void IntervalList::pad(int32_t) {}
void IntervalList::sortAndMerge() {}
void IntervalList::splitLong(uint64_t) {}
void IntervalList::splitOverlapsAtMidpoint() {}
int IntervalList::checkContigs(const std::vector<Contig>&) const { return 0; }
int IntervalList::checkContigs(const std::vector<std::pair<std::string, uint64_t>>&) const { return 0; }
bool IntervalList::getTargets(TargetMap&) const { return false; }
void IntervalList::toRegionMap(RegionMap&) const {}
RegionMap IntervalList::toRegionMap() const { return {}; }
int32_t IntervalList::addContig(const char*, uint32_t) { return 0; }
IntervalList::Entry& IntervalList::addEntry(const char*, uint32_t, uint32_t, bool, std::string) {
  // Every call returns this one static Entry whatever its arguments, so a change made through one
  // returned reference shows in all later ones.
  static Entry e;
  return e;
}
int64_t IntervalList::entryCount() const { return 0; }
