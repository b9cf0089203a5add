// Soft-clipped read ends aligned back to the reference next to where they
// were clipped, so that their bases count as alleles near the read ends.
#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_map>

#include "algo/assembler/SmithWaterman.h"
#include "algo/assembler/feature/FeatureGraph.h"

namespace {

using ClipMap = std::map<std::string, std::vector<const Read*>, ClipOrder>;

const SMITHWATERMAN::SWParameters& clipScoring() {
  static const SMITHWATERMAN::SWParameters parameters(25, -50, -110, -6);
  return parameters;
}

// A clip that agrees with a longer one over its whole length, counted from
// the aligned part, joins the first such longer clip in ClipOrder.  Kept
// keys are inserted in ClipOrder, so the first key entered for a prefix is
// the first longer key carrying it.
ClipMap mergeClips(const ClipMap& clips) {
  ClipMap merged;
  std::unordered_map<std::string_view, std::vector<const Read*>*> byPrefix;
  for (const auto& [key, reads] : clips) {
    auto found = byPrefix.find(std::string_view(key));
    if (found != byPrefix.end()) {
      found->second->insert(found->second->end(), reads.begin(), reads.end());
      continue;
    }
    auto [it, inserted] = merged.emplace(key, reads);
    const std::string_view kept(it->first);
    for (size_t length = 1; length < kept.size(); ++length) byPrefix.emplace(kept.substr(0, length), &it->second);
  }
  return merged;
}

// Turns an accepted alignment into alleles in genome order.  `clipped` is
// in read order; R starts at the first reference position the alignment
// covers.
void addClipAlleles(const Cigar& cigar, bool reversedWalk, const std::string& clipped, Locus R, Locus start,
                    const char* ref, int32_t support, std::vector<FeatureSite>& sites, ClipExtension& extension) {
  bool hasPending = false, withBase = false;
  Locus pendingPos = 0;
  std::string pending;
  size_t next = 0;
  auto emit = [&] {
    if (!hasPending) return;
    // Inserted bases appended to a site's base follow it.
    const bool after = withBase && pending.size() > 1;
    sites[pendingPos - start].addFeature(pending, support, after);
    extension.features.push_back(ClipFeature{pendingPos, pending});
  };
  const size_t n = cigar.size();
  for (size_t k = 0; k < n; ++k) {
    const uint32_t element = cigar[reversedWalk ? n - 1 - k : k];
    const uint32_t op = Cigar::getOp(element), length = Cigar::getLength(element);
    if (op == CIGAR_I) {
      if (!hasPending) {
        hasPending = true;
        if (R > start) {
          pendingPos = R - 1;
          pending.assign(1, ref[R - 1 - start]);
          withBase = true;
        } else {
          pendingPos = R;
          pending.clear();
          withBase = false;
        }
      }
      pending.append(clipped, next, length);
      next += length;
      continue;
    }
    for (uint32_t i = 0; i < length; ++i, ++R) {
      emit();
      hasPending = true;
      pendingPos = R;
      if (op == CIGAR_D) {
        pending.clear();
        withBase = false;
      } else {
        pending.assign(1, clipped[next++]);
        withBase = true;
      }
    }
  }
  emit();
}

}  // namespace

void handleSoftClips(Locus start, Locus stop, const char* ref, const std::vector<SoftClipMaps>& softClips,
                     std::vector<FeatureSite>& sites, std::vector<ClipExtensions>& out, int32_t threshold) {
  out.clear();
  if (start >= stop) return;
  const size_t n = size_t(stop - start);
  out.resize(n);
  const std::string reversed(std::make_reverse_iterator(ref + n), std::make_reverse_iterator(ref));
  Cigar cigar;
  for (size_t M = 0; M < n; ++M) {
    const Locus P = start + Locus(M);
    for (bool leading : {true, false}) {
      const ClipMap& clips = leading ? softClips[M].leading : softClips[M].trailing;
      if (clips.empty()) continue;
      std::vector<ClipExtension>& list = leading ? out[M].leading : out[M].trailing;
      for (auto& [key, reads] : mergeClips(clips)) {
        ClipExtension& extension = list.emplace_back();
        extension.clipSeq = key;
        extension.reads = reads;
        std::sort(extension.reads.begin(), extension.reads.end());
        // Both sequences are read outward from the clip point; a leading clip
        // at the region's first position has no reference to align to.
        const char* against = leading ? reversed.data() + (n - M) : ref + M;
        const int32_t againstLength = int32_t(leading ? M : n - M);
        if (againstLength == 0) continue;
        cigar.clear();
        SMITHWATERMAN::SWResult result(&cigar);
        SMITHWATERMAN::align(SMITHWATERMAN::SW_GLOBAL_ALT, result, against, againstLength, key.data(),
                             int32_t(key.size()), clipScoring());
        if (cigar.empty() || int64_t(result.score) < int64_t(key.size()) * int64_t(threshold)) continue;
        const int32_t support = int32_t(reads.size());
        if (leading) {
          const Locus R = P - Locus(cigar.getReferenceLength());
          addClipAlleles(cigar, true, std::string(key.rbegin(), key.rend()), R, start, ref, support, sites,
                         extension);
        } else {
          addClipAlleles(cigar, false, key, P, start, ref, support, sites, extension);
        }
      }
    }
  }
}
