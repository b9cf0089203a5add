/*
 * Collects, for each call of one region that has exactly one kept ALT, a bit signature of which
 * haplotypes differ from a pivot haplotype, plus the call's signed position in the borrowed record
 * buffer. The buffer must already hold the record when add is called, because the position is read
 * from its size. phase then links pairs of calls with equal or all-zero signatures into numbered
 * groups, a label's sign giving orientation. It writes PID, PGT and optionally PS into each
 * grouped record and adds each group's span to spanTotal.
 */
#include "algo/annotator/BuggyPhaser.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

BuggyPhaser::BuggyPhaser(int nHaplotypes, int refHaplotype, std::vector<VCFRecord>* records)
    : nHaplotypes(nHaplotypes), refHaplotype(refHaplotype), records(records), work(size_t(nHaplotypes), false) {}

// Only a site whose ALTs hold exactly one real allele is recorded; empty ALTs and the single
// non-ref code are skipped, and kept is that allele's index into haplotypes (REF is 0).
void BuggyPhaser::add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& haplotypes) {
  int kept = -1, count = 0;
  for (size_t i = 0; i < alts.size(); ++i) {
    const Allele& a = alts[i];
    if (a.length <= 0 || (a.length == 1 && a.bases && a.bases[0] == Allele::kNonRefCode)) continue;
    kept = int(i) + 1;
    ++count;
  }
  if (count != 1 || size_t(kept) >= haplotypes.size()) return;
  const std::vector<int>& carriers = haplotypes[size_t(kept)];
  // The pivot is haplotype 0, or haplotype 1 when 0 is the reference.
  const int pivot = refHaplotype == 0 ? 1 : 0;
  const bool carried = std::find(carriers.begin(), carriers.end(), pivot) != carriers.end();
  // Every bit starts at the pivot's state and carriers get the opposite, so a bit is set where a
  // haplotype differs from the pivot. Example: 4 haplotypes, reference 0, pivot 1, carriers {1,3}
  // gives [T,F,T,F], then [F,F,T,F] once the reference bit is cleared.
  std::vector<bool> signature(size_t(nHaplotypes), carried);
  for (int h : carriers)
    if (h >= 0 && h < nHaplotypes) signature[size_t(h)] = !carried;
  // Without a reference haplotype there is no bit to leave out.
  if (refHaplotype >= 0 && refHaplotype < nHaplotypes) signature[size_t(refHaplotype)] = false;
  signatures.push_back(std::move(signature));
  // The record was appended before add, so the buffer size is its 1-based position; the sign keeps
  // whether the pivot carries the ALT.
  const int index = int(records->size());
  callIndex.push_back(carried ? index : -index);
}

void BuggyPhaser::phase(const std::string& sample) {
  const size_t n = signatures.size();
  std::vector<int> labels(n, 0);
  int counter = 0;
  auto isZero = [](const std::vector<bool>& s) { return std::none_of(s.begin(), s.end(), [](bool b) { return b; }); };
  // Every pair (m, v) with m before v is compared, so labelling follows the order calls were
  // added.
  for (size_t m = 0; m < n; ++m) {
    const bool zm = isZero(signatures[m]);
    for (size_t v = m + 1; v < n; ++v) {
      const bool zv = isZero(signatures[v]);
      const bool equal = signatures[m] == signatures[v];
      bool same;
      if (equal) {
        // Equal signatures are in phase when the pivot's carrier state agrees for both, or when
        // either signature is all zero.
        same = (callIndex[m] > 0) == (callIndex[v] > 0) || zm || zv;
      } else if (zm || zv) {
        same = true;
      } else {
        // Two different, non-zero signatures give no link between the calls.
        continue;
      }
      // A later call already grouped while this one is not: the region's
      // links contradict the order of labelling, so nothing is phased.
      if (labels[m] == 0 && labels[v] != 0) return;
      // A call not yet grouped opens a new group; a negative label marks opposite phase to the
      // group's positive members.
      if (labels[m] == 0) {
        ++counter;
        labels[m] = counter;
        labels[v] = same ? counter : -counter;
      } else if (labels[v] == 0) {
        labels[v] = same ? labels[m] : -labels[m];
      }
    }
  }
  // For each group, the first member in call order sets the PID text: its 1-based position, REF
  // and first ALT, joined by '_'.
  for (int g = 1; g <= counter; ++g) {
    std::string pid;
    int32_t firstPos = 0, lastPos = 0;
    bool started = false;
    for (size_t i = 0; i < n; ++i) {
      if (std::abs(labels[i]) != g) continue;
      VCFRecord& r = (*records)[size_t(std::abs(callIndex[i]) - 1)];
      if (!started) {
        char number[16];
        std::snprintf(number, sizeof number, "%u_", unsigned(r.pos + 1));
        pid = number + std::string(r.ref.bases, size_t(r.ref.length)) + "_";
        if (!r.alts.empty()) pid += VCFRecord::alleleText(r.alts[0]);
        firstPos = lastPos = r.pos;
        started = true;
      } else {
        lastPos = r.pos;
      }
      r.addFormat(sample.c_str(), "PID", "%s", pid.c_str());
      r.addFormat(sample.c_str(), "PGT", "%s", labels[i] > 0 ? "0|1" : "1|0");
      // PS is the 1-based position of the group's first call, the same for every member.
      if (emitPhaseSet) r.addFormat(sample.c_str(), "PS", "%u", unsigned(firstPos + 1));
    }
    // The span is measured in 0-based record positions from the group's first call to its last.
    spanTotal += lastPos - firstPos;
  }
}
