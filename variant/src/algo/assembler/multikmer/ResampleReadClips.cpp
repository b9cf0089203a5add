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
  int64_t longest = 0;
  uint32_t firstStart = UINT32_MAX;
  for (const ReadClip& c : clips) {
    longest = std::max<int64_t>(longest, c.read->len);
    firstStart = std::min(firstStart, static_cast<uint32_t>(c.read->pos));
  }
  if (longest <= 0) return;
  // 64 bits: a deep target over a long window overflows 32.
  const int64_t width = std::max<int64_t>(refLength, 0) + longest;
  int64_t target = int64_t(std::max(targetDepth, 0)) * width / longest;
  if (target >= static_cast<int64_t>(clips.size())) {
    out = clips;
    return;
  }
  out.reserve(static_cast<size_t>(target));

  std::vector<std::vector<uint32_t>> buckets(static_cast<size_t>(width));
  for (size_t i = 0; i < clips.size(); ++i) {
    const int64_t offset = int64_t(static_cast<uint32_t>(clips[i].read->pos)) - firstStart;
    buckets[static_cast<size_t>(std::clamp<int64_t>(offset, 0, width - 1))].push_back(static_cast<uint32_t>(i));
  }

  // The even share per bucket, raised by what the sparse buckets leave.
  // Empty buckets always leave theirs: with a share below one read they
  // would otherwise keep the share at 0, and nothing would be kept.
  std::vector<int64_t> counts;
  counts.reserve(buckets.size());
  for (const auto& b : buckets) counts.push_back(static_cast<int64_t>(b.size()));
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
  for (std::vector<uint32_t>& bucket : buckets) {
    if (static_cast<int64_t>(bucket.size()) > cap) {
      for (size_t i = bucket.size() - 1; i >= 1; --i)
        std::swap(bucket[i], bucket[random.below(static_cast<uint32_t>(i + 1))]);
      bucket.resize(static_cast<size_t>(cap));
    }
    for (uint32_t i : bucket) out.push_back(clips[i]);
  }
}
