/*
 * Picks the assembled haplotypes that reads support, then groups a region's somatic calls by which
 * of those haplotypes carry their ALT. selectSupportedHaplotypes turns a read-by-haplotype
 * likelihood matrix into one flag per haplotype. BuggyTNPhaser keeps a reference to that flag
 * vector, so the vector must outlive the phaser. add is called once per record and builds one key
 * per site. phase then gives each group of two or more sites with equal keys a shared PID and a
 * PGT per record.
 */
#include "algo/onco/ZOzavoraziraNovoPhaser.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace novo {

std::vector<int32_t> selectSupportedHaplotypes(int32_t readCount, int32_t haplotypeCount,
                                               const std::vector<double>& hapLikelihoods, int32_t minReads) {
  // A negative haplotype count is treated as zero haplotypes, so every flag list comes back empty.
  const size_t h = size_t(std::max(haplotypeCount, 0));
  std::vector<int32_t> selected(h, 0);
  std::vector<std::vector<int32_t>> readHaps(readCount), hapReads(h);
  std::vector<int32_t> support(h, 0), unique(h, 0);
  std::vector<bool> explained(readCount, false);
  for (int32_t r = 0; r < readCount && h > 0; ++r) {
    // The matrix is row-major with h doubles per read, so it must hold at least readCount * h
    // values.
    const double* row = hapLikelihoods.data() + size_t(r) * h;
    if (std::isnan(row[0])) continue;
    size_t best = 0;
    for (size_t j = 1; j < h; ++j)
      if (row[j] > row[best]) best = j;
    // Every haplotype within 1e-6 of the best counts as tied for the read. For example, a row
    // {-1.0, -1.0000005, -3} supports haplotypes 0 and 1.
    const double threshold = row[best] - 1e-6;
    for (size_t j = 0; j < h; ++j)
      if (row[j] > threshold) {
        readHaps[r].push_back(int32_t(j));
        hapReads[j].push_back(r);
        ++support[j];
      }
    // unique counts only the reads whose top haplotype stands alone.
    if (readHaps[r].size() == 1) ++unique[best];
  }
  // Selecting a haplotype takes its reads out of the support of every still unselected haplotype
  // they tie to. Later greedy picks therefore weigh only reads that no chosen haplotype explains
  // yet.
  auto select = [&](size_t i) {
    selected[i] = 1;
    for (const int32_t r : hapReads[i]) {
      if (explained[r]) continue;
      for (const int32_t j : readHaps[r])
        if (!selected[j]) --support[j];
      explained[r] = true;
    }
  };
  for (size_t i = 0; i < h; ++i)
    if (unique[i] >= minReads) select(i);
  // The greedy pass takes the unselected haplotype with the most remaining support, with ties
  // going to the lowest index. It stops once none is left or the best falls below minReads.
  for (;;) {
    int best = -1;
    for (size_t i = 0; i < h; ++i)
      if (!selected[i] && (best < 0 || support[i] > support[best])) best = int(i);
    if (best < 0 || support[best] < minReads) break;
    select(size_t(best));
  }
  return selected;
}

void BuggyTNPhaser::add(int32_t record, const std::vector<size_t>& altLengths,
                        const std::vector<std::vector<int32_t>>& alleleHaplotypes, bool germlineRisk) {
  const size_t nonEmpty = size_t(std::count_if(altLengths.begin(), altLengths.end(), [](size_t l) { return l > 0; }));
  // A germline-risk site with several real ALTs cannot be keyed by one.
  if (germlineRisk && nonEmpty != 1) return;
  if (nonEmpty == 0) return;
  // The anchor is the first selected haplotype other than kExcludedHaplotype. When there is none
  // it stays h, which lies outside the haplotype indices.
  const int32_t h = int32_t(selection_.size());
  int32_t anchor = h;
  for (int32_t i = 0; i < h; ++i)
    if (i != kExcludedHaplotype && selection_[i]) {
      anchor = i;
      break;
    }
  // alleleHaplotypes lists REF first, so the first non-empty ALT at index i sits in column i + 1.
  const size_t k = 1 + size_t(std::find_if(altLengths.begin(), altLengths.end(), [](size_t l) { return l > 0; }) -
                              altLengths.begin());
  const std::vector<int32_t>& carriers = alleleHaplotypes.at(k);
  const bool anchorCarries = std::find(carriers.begin(), carriers.end(), anchor) != carriers.end();
  // Bit h: haplotype h carries the ALT, relative to the anchor, among the
  // supported haplotypes only.
  Key key(size_t(h), anchorCarries);
  // Each bit ends up as "differs from the anchor in carrying the ALT". Sites on complementary
  // haplotype sets get the same key, and the sign stored in siteRefs_ keeps their orientation.
  for (const int32_t c : carriers)
    if (c >= 0 && c < h) key[c] = !anchorCarries;
  for (int32_t i = 0; i < h; ++i)
    if (!selection_[i]) key[i] = false;
  siteKeys_.push_back(std::move(key));
  siteRefs_.push_back(anchorCarries ? record : -record);
  siteGermlineRisk_.push_back(germlineRisk);
}

std::vector<BuggyTNPhaser::Mark> BuggyTNPhaser::phase(const std::vector<PhaseSite>& sites) {
  // A key with no bit set means no selected haplotype differs from the anchor, and such sites are
  // never grouped.
  const Key clear(selection_.size(), false);
  std::map<Key, std::vector<int32_t>> risky, others;
  for (size_t s = 0; s < siteKeys_.size(); ++s) {
    if (siteKeys_[s] == clear) continue;
    (siteGermlineRisk_[s] ? risky : others)[siteKeys_[s]].push_back(siteRefs_[s]);
  }
  // A key shared by both kinds keeps only its germline-risk group.
  std::map<Key, std::vector<int32_t>> groups = risky;
  // map::insert leaves existing keys untouched, so a key already in risky keeps the germline-risk
  // group.
  groups.insert(others.begin(), others.end());

  std::vector<Mark> marks;
  for (const auto& [key, refs] : groups) {
    if (refs.size() < 2) continue;
    // refs hold signed 1-based record numbers in add order, so abs - 1 indexes sites.
    const PhaseSite& first = sites.at(size_t(std::abs(refs.front())) - 1);
    // The PID is the first record's 1-based position, REF and first ALT, for example position 99,
    // REF A, ALT T gives "100_A_T".
    const std::string pid = std::to_string(uint64_t(first.position + 1)) + "_" + first.ref + "_" + first.firstAlt;
    for (const int32_t r : refs)
      marks.push_back({std::abs(r) - 1, pid, (r > 0) == (refs.front() > 0) ? "0|1" : "1|0"});
    // span_ grows by the distance from the first to the last record of each group, in add order,
    // and this accumulates across calls.
    span_ += int32_t(sites.at(size_t(std::abs(refs.back())) - 1).position - first.position);
  }
  return marks;
}

}  // namespace novo
