// resampleReadClips: down-sampling of deep regions before the multi-k-mer
// assembly, spread evenly over the read start positions.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "algo/assembler/multikmer/MultiKmerAssembler.h"
#include "readdata/filter/ReadClip.h"

namespace {

// The minimal-standard linear congruential generator (multiplier 48271,
// modulus 2^31 - 1), seed 1: a fixed sequence on every platform.
class MinimalStandard {
 public:
  uint32_t next() {
    state_ = static_cast<uint32_t>(uint64_t(state_) * 48271u % 2147483647u);
    return state_;
  }
  // Uniform in [0, n): draws of state - 1 below (2^31 - 2) mod n are
  // rejected, so that every residue is equally likely.
  uint32_t below(uint32_t n) {
    const uint32_t reject = 2147483646u % n;
    uint32_t r;
    do {
      r = next() - 1;
    } while (r < reject);
    return r % n;
  }

 private:
  uint32_t state_ = 1;
};

}  // namespace

void resampleReadClips(const std::vector<ReadClip>& clips, std::vector<ReadClip>& out, int32_t refLength,
                       int32_t targetDepth) {
  out.clear();
  if (clips.empty()) return;
  // Deep windows hold tens of thousands of clips whose reads lie scattered
  // in memory: each read is visited once, its start kept in a compact list
  // that the bucketing then reads instead of the read.
  const size_t size = clips.size();
  std::vector<uint32_t> starts(size);
  int64_t longest = 0;
  uint32_t firstStart = UINT32_MAX;
  for (size_t i = 0; i < size; ++i) {
    const Read& r = *clips[i].read;
    longest = std::max<int64_t>(longest, r.len);
    starts[i] = static_cast<uint32_t>(r.pos);
    firstStart = std::min(firstStart, starts[i]);
  }
  if (longest <= 0) return;
  // 64 bits: a deep target over a long window overflows 32.
  const int64_t width = std::max<int64_t>(refLength, 0) + longest;
  int64_t target = int64_t(std::max(targetDepth, 0)) * width / longest;
  if (target >= static_cast<int64_t>(size)) {
    out = clips;
    return;
  }
  out.reserve(static_cast<size_t>(target));

  // Buckets by start offset, each in input order: a counting sort into one
  // flat list, bucket b holding order[first[b], first[b + 1]).
  std::vector<uint32_t> first(static_cast<size_t>(width) + 1, 0);
  for (uint32_t& s : starts) {
    s = static_cast<uint32_t>(std::clamp<int64_t>(int64_t(s) - firstStart, 0, width - 1));
    ++first[s + 1];
  }
  for (size_t b = 1; b < first.size(); ++b) first[b] += first[b - 1];
  std::vector<uint32_t> order(size), next(first.begin(), first.end() - 1);
  for (size_t i = 0; i < size; ++i) order[next[starts[i]]++] = static_cast<uint32_t>(i);

  // The even share per bucket, raised by what the sparse buckets leave.
  // Empty buckets always leave theirs: with a share below one read they
  // would otherwise keep the share at 0, and nothing would be kept.
  std::vector<int64_t> counts(static_cast<size_t>(width));
  for (size_t b = 0; b < counts.size(); ++b) counts[b] = first[b + 1] - first[b];
  std::sort(counts.begin(), counts.end());
  int64_t n = static_cast<int64_t>(counts.size());
  int64_t cap = target / n;
  for (size_t i = 0; i < counts.size() && (counts[i] == 0 || counts[i] < cap);) {
    target -= counts[i];
    --n;
    ++i;
    if (n == 0) break;
    cap = target / n;
  }

  MinimalStandard random;
  for (size_t b = 0; b + 1 < first.size(); ++b) {
    uint32_t* bucket = order.data() + first[b];
    size_t count = first[b + 1] - first[b];
    if (static_cast<int64_t>(count) > cap) {
      for (size_t i = count - 1; i >= 1; --i) std::swap(bucket[i], bucket[random.below(static_cast<uint32_t>(i + 1))]);
      count = static_cast<size_t>(cap);
    }
    for (size_t i = 0; i < count; ++i) out.push_back(clips[bucket[i]]);
  }
}
