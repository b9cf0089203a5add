/*
 * Packs clipped-breakpoint items' bases two bits each into arena blocks and unpacks them to read
 * orientation, merges two items whose read-orientation sequences overlap exactly into one group,
 * and loads items from the indexed SV data file window by window. A merge runs findOverlapShift,
 * then splitMergedAtJunctions, then packClipSequence on each item. That last step repoints the
 * item's packed words, while the old words stay in the arena. An atomic flag records whether the
 * output has a single sample.
 */
#include "algo/TNsv/SvCore.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "algo/TNsv/SvEvidence.h"
#include "readdata/vcf/VCFCache.h"

namespace {

// The most bases of alt or ref that the 16-bit altLen and refLen fields can hold.
constexpr size_t kMaxPartLength = 65535;
// Loading walks each contig in windows of this many bases.
constexpr uint32_t kLoadWindow = 1000;

// Decodes stored bases [from, to) in packed order, which for side 'R' is still reverse
// complemented.
std::string unpackRange(const PointMtStruct& item, size_t from, size_t to) {
  std::string out(to - from, 'A');
  for (size_t i = from; i < to; ++i) out[i - from] = "ACGT"[packedBase(item.packed, i)];
  return out;
}

// Reads the leading digits of a field that has no terminator, stopping at a non-digit or at
// length; no sign is taken, so "12x" gives 12 and "-3" gives 0.
int64_t leadingDecimal(const char* text, int32_t length) {
  int64_t v = 0;
  for (int32_t i = 0; i < length && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + (text[i] - '0');
  return v;
}

}  // namespace

bool isActive(const PointMtStruct& item, const std::vector<PMUGroup>& groups) {
  if (item.group >= 0) return groups[size_t(item.group)].active != 0;
  return item.active != 0;
}

// The strict test sends a request that would fill the block exactly, or a larger one, to a new
// block: with 131072-word blocks, used_ 131070 and 2 words gives 131072 < 131072, which is false.
// used_ starts full, so the first call always opens a block. Reused words are zeroed because
// packClipSequence ORs bases into them; new blocks are value-initialised to zero.
uint64_t* PackedSeqArena::take(size_t words) {
  if (used_ + words < blockWords_) {
    uint64_t* p = blocks_.back().get() + used_;
    used_ += words;
    std::fill(p, p + words, 0);
    return p;
  }
  blocks_.emplace_back(new uint64_t[std::max(words, blockWords_)]());
  used_ = words;
  return blocks_.back().get();
}

uint32_t encodeBase(char c) {
  switch (c) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
  }
  std::fprintf(stderr, "Invalid base %c\n", c);
  return 0;
}

char complementBase(char c) {
  switch (c) {
    case 'A': return 'T';
    case 'T': return 'A';
    case 'C': return 'G';
    case 'G': return 'C';
    case 'N': return 'N';
  }
  std::fprintf(stderr, "unrecognized base %c\n", c);
  return 'N';
}

std::string reverseComplement(const std::string& text) {
  std::string out(text.rbegin(), text.rend());
  for (char& c : out) {
    switch (c) {
      case 'A': c = 'T'; break;
      case 'T': c = 'A'; break;
      case 'C': c = 'G'; break;
      case 'G': c = 'C'; break;
      case 'N': break;
      default: std::fprintf(stderr, "unrecognized base %c\n", c);
    }
  }
  return out;
}

bool packClipSequence(PointMtStruct& item, const std::string& alt, const std::string& ref, PackedSeqArena& arena) {
  // Checked before any field changes, so a refused item keeps its old lengths and words.
  if (alt.size() > kMaxPartLength || ref.size() > kMaxPartLength) return false;
  item.altLen = uint16_t(alt.size());
  item.refLen = uint16_t(ref.size());
  // Storing the clip first puts alt at stored bases [0, altLen) on both sides; for 'R',
  // rc(alt)+rc(ref) is the reverse complement of the read-orientation ref+alt, so unpacking only
  // reverse complements the whole range.
  const std::string canonical = item.side == 'R' ? reverseComplement(alt) + reverseComplement(ref) : alt + ref;
  // Base i goes to word i / 32 at bits 2*(i % 32): base 33 fills bits 2 and 3 of word 1.
  item.packed = arena.take(packedWordCount(canonical.size()));
  for (size_t i = 0; i < canonical.size(); ++i)
    item.packed[i / kBasesPerWord] |= uint64_t(encodeBase(canonical[i])) << (2 * (i % kBasesPerWord));
  return true;
}

std::string unpackAlt(const PointMtStruct& item) {
  std::string s = unpackRange(item, 0, item.altLen);
  return item.side == 'R' ? reverseComplement(s) : s;
}

std::string unpackRef(const PointMtStruct& item) {
  std::string s = unpackRange(item, item.altLen, size_t(item.altLen) + item.refLen);
  return item.side == 'R' ? reverseComplement(s) : s;
}

std::string unpackFull(const PointMtStruct& item) {
  std::string s = unpackRange(item, 0, size_t(item.altLen) + item.refLen);
  return item.side == 'R' ? reverseComplement(s) : s;
}

// s0 = jx - jy puts SX[jx] against SY[jy]. Shifts are tried at s0, s0+1, s0-1, s0+2 … while n is
// below limit, so at equal distance the larger shift wins, and a limit of zero or less gives
// false.
bool findOverlapShift(const std::string& sx, const std::string& sy, int32_t jx, int32_t jy, int32_t* shift) {
  const int32_t lx = int32_t(sx.size()), ly = int32_t(sy.size());
  const int32_t s0 = jx - jy;
  const int32_t limit = std::max(std::min(lx - jx - 1, jy), std::min(ly - jy - 1, jx));
  auto test = [&](int32_t s) {
    if (s >= 0 ? !(s < std::min(jx, lx - jy - 1)) : !(-s < std::min(jy, ly - jx - 1))) return false;
    const int32_t overlap = std::min(ly - std::max(-s, 0), lx - std::max(s, 0));
    if (overlap < 0) return false;
    return sx.compare(size_t(std::max(s, 0)), size_t(overlap), sy, size_t(std::max(-s, 0)), size_t(overlap)) == 0;
  };
  for (int32_t n = 0; n < limit; ++n) {
    if (test(s0 + n)) {
      *shift = s0 + n;
      return true;
    }
    if (n > 0 && test(s0 - n)) {
      *shift = s0 - n;
      return true;
    }
  }
  return false;
}

// For s >= 0 SY starts at SX[s]: the union is SX alone when SY ends inside it, else SX's first s
// bases then SY; negative s mirrors this. Example: s 2, SX of 5 bases, SY of 4: 5 - 2 = 3 < 4, so
// the union is SX[0,2) + SY, 6 bases, with X's junction at jx and Y's at 2 + jy.
MergedSplit splitMergedAtJunctions(int32_t s, const std::string& sx, const std::string& sy, int32_t jx, int32_t jy) {
  const int32_t lx = int32_t(sx.size()), ly = int32_t(sy.size());
  std::string m;
  int32_t atX, atY;
  if (s >= 0) {
    m = lx - s < ly ? sx.substr(0, size_t(s)) + sy : sx;
    atX = jx;
    atY = s + jy;
  } else {
    m = lx - s < ly ? sy : sy.substr(0, size_t(-s)) + sx;
    atX = jx - s;
    atY = jy;
  }
  MergedSplit split;
  split.xPrefix = m.substr(0, size_t(atX));
  split.xSuffix = m.substr(size_t(atX));
  split.yPrefix = m.substr(0, size_t(atY));
  split.ySuffix = m.substr(size_t(atY));
  return split;
}

bool mergeOverlappingPoints(PointMtStruct& x, PointMtStruct& y, std::vector<PMUGroup>& groups, const PointMtRef& refX,
                            const PointMtRef& refY, PackedSeqArena& arena) {
  // Two grouped items, even in the same group, are never merged.
  if (x.group >= 0 && y.group >= 0) return false;
  const std::string sx = unpackFull(x);
  std::string sy = unpackFull(y);
  // Read orientation is alt + ref for 'L' and ref + alt for 'R', so the junction index is the
  // length of the first part.
  const int32_t jx = x.side == 'L' ? x.altLen : x.refLen;
  int32_t jy = y.side == 'L' ? y.altLen : y.refLen;
  int32_t shift = 0;
  bool reversed = false;
  if (!findOverlapShift(sx, sy, jx, jy, &shift)) {
    sy = reverseComplement(sy);
    // Reverse complementing SY mirrors its junction: 10 bases with jy 3 gives jy 7.
    jy = int32_t(sy.size()) - jy;
    if (!findOverlapShift(sx, sy, jx, jy, &shift)) return false;
    reversed = true;
  }
  MergedSplit split = splitMergedAtJunctions(shift, sx, sy, jx, jy);
  if (reversed) {
    // Y keeps its own orientation.
    std::string prefix = reverseComplement(split.ySuffix);
    split.ySuffix = reverseComplement(split.yPrefix);
    split.yPrefix = prefix;
  }
  // The pair joins whichever of the two is grouped; when neither is, a new group is appended and
  // both items become its members.
  int32_t target = x.group >= 0 ? x.group : y.group;
  if (target < 0) {
    groups.push_back(PMUGroup{});
    target = int32_t(groups.size()) - 1;
  }
  // The clip is the part before the junction for 'L' and the part after it for 'R'.
  auto repack = [&](PointMtStruct& item, const std::string& prefix, const std::string& suffix, const PointMtRef& ref) {
    if (item.side == 'L') packClipSequence(item, prefix, suffix, arena);
    else packClipSequence(item, suffix, prefix, arena);
    if (item.group != target) {
      groups[size_t(target)].members.push_back(ref);
      item.group = int16_t(target);
    }
  };
  repack(x, split.xPrefix, split.xSuffix, refX);
  repack(y, split.yPrefix, split.ySuffix, refY);
  return true;
}

double loaderMapqThreshold(const TNsvParam& param) {
  if (param.min_maq_sv_set) return double(param.min_maq_sv);
  return param.syn_mode != 0 ? -1.0 : 6.0;
}

SvLoadStats loadSvItems(const std::string& dataPath, const std::vector<Contig>& contigs, const TNsvParam& param,
                        PackedSeqArena& arena, SvEvidenceMap& items) {
  SvLoadStats stats;
  const float threshold = float(loaderMapqThreshold(param));
  VCFCache cache(dataPath.c_str());
  std::vector<const VCFCache::Event*> events;
  for (const Contig& contig : contigs) {
    cache.setContig(contig.name);
    for (uint32_t w = 0; w < contig.length; w += kLoadWindow) {
      cache.load(w, w + kLoadWindow);
      events.clear();
      cache.get(w, w + kLoadWindow, events);
      for (const VCFCache::Event* event : events) {
        if (event->pos < w) continue;  // taken in an earlier window
        ++stats.records;
        PointMtStruct item;
        const char* alt = "";
        const char* ref = "";
        int32_t altLength = 0, refLength = 0;
        for (VCFCache::Event::FieldIter it(*event, -1); it.valid(); it.next()) {
          if (!it.value) continue;
          std::string_view key(it.key, size_t(it.keyLength));
          if (key == kSvKeyType) item.side = it.valueLength > 0 ? it.value[0] : '\0';
          else if (key == kSvKeyRef) ref = it.value, refLength = it.valueLength;
          else if (key == kSvKeyAlt) alt = it.value, altLength = it.valueLength;
          else if (key == kSvKeyTmapq) item.tmapq = int32_t(leadingDecimal(it.value, it.valueLength));
          else if (key == kSvKeyRct) item.rct = int32_t(leadingDecimal(it.value, it.valueLength));
          else if (key == kSvKeyRd) item.rd = leadingDecimal(it.value, it.valueLength);
        }
        // The negated test drops a NaN mean (tmapq and rct both left at 0) yet keeps the infinity
        // from rct 0 with a positive tmapq. With threshold 6, tmapq 70 over rct 10 gives 7 and is
        // kept; 60 over 10 gives exactly 6 and is dropped.
        if (param.syn_mode == 0 && !(threshold < float(item.tmapq) / float(item.rct))) continue;
        // The packed lengths are 16-bit: a longer consensus cannot be held,
        // and cutting it would misplace its junction.
        if (size_t(altLength) > kMaxPartLength || size_t(refLength) > kMaxPartLength) {
          std::fprintf(stderr, "%s: skipping the line at %s:%u: a side of over 65,535 bases (alt %d, ref %d)\n",
                       dataPath.c_str(), contig.name, event->pos + 1, altLength, refLength);
          ++stats.skipped;
          continue;
        }
        // Data positions are 0-based, item positions 1-based.
        item.pos = event->pos + 1;
        item.end = event->end + 1;
        item.active = 1;
        item.group = -1;
        packClipSequence(item, std::string(alt, size_t(altLength)), std::string(ref, size_t(refLength)), arena);
        items[contig.name].push_back(item);
        ++stats.kept;
      }
    }
  }
  return stats;
}

namespace {
std::atomic<uint8_t> singleSample{0};
}  // namespace

void setSvSingleSample(bool on) { singleSample.store(on ? 1 : 0); }
bool svSingleSample() { return singleSample.load() != 0; }
