#include "algo/TNsv/SvEvidence.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <string_view>

#include "algo/TNsv/SvCore.h"
#include "algo/assembler/Cigar.h"
#include "base/coop.h"
#include "base/error.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/read/CigarOps.h"
#include "readdata/read/CigarWalker.h"
#include "readdata/read/ReadCache.h"

const char* const kSvKeyRct = "rct";
const char* const kSvKeyType = "type";
const char* const kSvKeyRef = "ref";
const char* const kSvKeyAlt = "alt";
const char* const kSvKeyEnd = "end";
const char* const kSvKeyTmapq = "tmapq";
const char* const kSvKeyRd = "rd";
const char* const kSvKeyMateContig = "aprrname";
const char* const kSvKeyMatePos = "aprpos";
const char* const kSvKeyMateEnd = "aprend";
const char* const kSvKeyMateMapq = "aprmapq";

namespace {

constexpr uint32_t kNone = 2147483647u;
// Screening runs in pool tasks only when a step has this many consensus
// clips: below it the tasks cost more than they save.
constexpr size_t kPoolScreeningMinimum = 100;
// Anchor bases compared when clips are merged (unlimited in synthetic mode).
constexpr uint32_t kAnchorCompareCap = 25;

// The SA tag's text of a read from a BAM record, or null.
const char* splitAlignments(const Read& read) {
  const auto* bam = dynamic_cast<const BAMRead*>(&read);
  return bam ? auxToString(BamRecord::findAux(&bam->bam, "SA")) : nullptr;
}

bool isTumour(const Read& read, int32_t tumourSampleId) {
  int32_t sample = read.readGroup ? read.readGroup->sampleIndex : -1;
  return sample == tumourSampleId;
}

[[noreturn]] void failWrite(const std::string& path, int error) {
  throw RuntimeError(ERROR_MESSAGE("Failed to write file %s: %s", path.c_str(), std::strerror(error)));
}

// An aligned block: reference [refBegin, refEnd) at query offset query.
struct AlignedBlock {
  int32_t refBegin;
  int32_t refEnd;
  int32_t query;
};

void alignedBlocks(const Read& read, std::vector<AlignedBlock>& blocks) {
  blocks.clear();
  int32_t begin = read.pos, end = read.end;
  readThroughWindow(read, &begin, &end);
  if (begin >= end) return;
  CigarWalker w;
  CigarWalker::init(read, w, begin, end,
                    kCigarKindMatch | kCigarKindInsertion | kCigarKindDeletion | kCigarKindSoftClip);
  while (CigarWalker::next(read, w)) {
    if (w.kind == kCigarKindMatch) blocks.push_back({w.refBegin, w.refEnd, w.queryBegin});
  }
}

// Compares `n` read bases ending before `off` backwards with the end of the
// clip (leading), or `n` bases from `off` forwards with its start
// (trailing): n when all agree, -k when k > 0 agree before a difference, 0
// when the first differs.
int32_t clipAgreement(const char* bases, int32_t off, const SoftClipStruct& c, int32_t n) {
  int32_t k = 0;
  if (c.side == 0) {
    while (k < n && bases[off - 1 - k] == c.clip[c.clipLength - 1 - k]) ++k;
  } else {
    while (k < n && bases[off + k] == c.clip[k]) ++k;
  }
  return k == n ? n : -k;
}

// The breakpoint of a consensus located in a read through its alignment;
// the signed agreement of the read's bases with the clip (see clipAgreement).
int32_t locateInRead(Read& read, const std::vector<AlignedBlock>& blocks, const SoftClipStruct& c,
                     bool tumour) {
  const char* bases = read.getBases();
  const int32_t length = read.getLength();
  const int32_t p = int32_t(c.position);
  if (c.side == 0) {
    if (!(read.pos <= p && p < read.end)) return 0;
    const AlignedBlock* block = nullptr;
    for (const AlignedBlock& b : blocks)
      if (b.refBegin <= p && p < b.refEnd) block = &b;
    if (!block) return 0;
    int32_t off = block->query + p - block->refBegin;
    if (off <= 0 || off >= length) return 0;
    if (tumour) {
      int32_t n = std::min<int32_t>(length - off, int32_t(c.anchorLength));
      if (std::memcmp(bases + off, c.anchor, size_t(n)) != 0) return 0;
    }
    return clipAgreement(bases, off, c, std::min<int32_t>(int32_t(c.clipLength), off));
  }
  if (!(read.pos < p && p <= read.end)) return 0;
  const AlignedBlock* block = nullptr;
  for (const AlignedBlock& b : blocks)
    if (b.refBegin <= p - 1 && p - 1 < b.refEnd) block = &b;
  if (!block) return 0;
  int32_t off = block->query + (p - 1 - block->refBegin) + 1;
  if (off < 0 || off >= length) return 0;
  if (tumour) {
    int32_t n = std::min<int32_t>(off, int32_t(c.anchorLength));
    if (std::memcmp(bases + off - n, c.anchor + c.anchorLength - n, size_t(n)) != 0) return 0;
  }
  return clipAgreement(bases, off, c, std::min<int32_t>(length - off, int32_t(c.clipLength)));
}

// The junction of a consensus (clip bases joined to the anchor bases next
// to them) as they stand in the seed read, clamped to that read.
std::string_view junctionBases(const SoftClipStruct& c, uint32_t minimumLength) {
  const int32_t clipOffset = int32_t(c.clip - c.readBases);
  int32_t x = int32_t(std::min(c.clipLength, minimumLength));
  int32_t y = std::min<int32_t>(int32_t(c.anchorLength), x);
  if (c.side == 1) {
    int32_t from = std::max(0, clipOffset - y);
    return {c.readBases + from, size_t(clipOffset + x - from)};
  }
  int32_t from = clipOffset + int32_t(c.clipLength) - x;
  int32_t to = std::min(c.readLength, from + x + y);
  return {c.readBases + from, size_t(to - from)};
}

}  // namespace

int32_t classifyPair(const Read& read, uint32_t s, uint32_t e, const TNsvParam& param) {
  if (read.pos < 0 || uint32_t(read.pos) < s || uint32_t(read.pos) >= e) return -1;
  if (read.mapq < uint8_t(param.min_maq_sv) || read.mapq == 255) return -1;
  if ((read.flag & 0x1) == 0 || (read.flag & 0x4) != 0) return -1;
  if (read.flag & 0x8) return 2;
  if (bool(read.flag & 0x10) == bool(read.flag & 0x20)) return 1;
  // A mate on another contig is discordant whatever the two starts are: the
  // pair is the evidence of a translocation.
  if (read.mtid != read.tid) return 0;
  int32_t d = read.isReverse() ? read.pos - read.mpos : read.mpos - read.pos;
  if (param.min_isize < d && d < param.max_isize) return -1;
  return 0;
}

void readThroughWindow(const Read& read, int32_t* begin, int32_t* end) {
  if (read.isize == 0 || (read.flag & 0xD) != 1) return;
  if (bool(read.flag & 0x10) == bool(read.flag & 0x20)) return;
  if (!read.isReverse()) {
    if (int64_t(read.mpos) + read.isize >= read.pos)
      *end = int32_t(std::min<int64_t>(*end, int64_t(read.pos) + std::abs(int64_t(read.isize))));
  } else if (read.end > read.mpos + 1) {
    *begin = std::max(*begin, read.mpos);
  }
}

ClipCut cutSoftClips(Read& read, uint32_t s, uint32_t e, const TNsvParam& param) {
  ClipCut cut;
  // Bases are decoded only for a read with an end clip: most reads have
  // none, and decoding is most of the cost of looking at a read.
  const char* bases = nullptr;
  const int32_t length = read.getLength();
  int32_t begin = read.pos, end = read.end;
  readThroughWindow(read, &begin, &end);
  CigarWalker w;
  CigarWalker::init(read, w, begin, end, kCigarKindInsertion | kCigarKindSoftClip);
  bool skipNext = false;
  while (CigarWalker::next(read, w)) {
    if (skipNext) {
      skipNext = false;
      continue;
    }
    const bool leading = w.prevKind == kCigarKindNone;
    const bool trailing = w.nextKind == kCigarKindNone;
    if (!leading && !trailing) {
      if (w.kind == kCigarKindSoftClip) std::fprintf(stderr, "Read %s has soft clips in the middle!", read.name);
      continue;
    }
    ++cut.clipCounter;
    if (!bases) bases = read.getBases();
    SoftClipStruct clip;
    clip.readBases = bases;
    clip.readLength = length;
    clip.mapqSum = read.mapq;
    int32_t clipBegin, clipEnd, anchorBegin, anchorEnd;
    if (leading) {
      if (uint32_t(read.pos) < s) continue;
      int32_t l = w.queryEnd - w.queryBegin;
      if (w.nextIndex < read.nCigar && (read.cigarWord(w.nextIndex) & 0xf) == 1) {
        l += int32_t(read.cigarWord(w.nextIndex) >> 4);
        skipNext = true;
      }
      const int32_t first = w.queryBegin;
      l = std::min(l, length - first);
      clipBegin = first;
      for (int32_t i = first; i < first + l; ++i)
        if (bases[i] == 'N') clipBegin = i + 1;
      clipEnd = first + l;
      anchorBegin = clipEnd;
      anchorEnd = anchorBegin;
      while (anchorEnd < length && bases[anchorEnd] != 'N') ++anchorEnd;
      clip.position = uint32_t(read.pos);
      clip.side = 0;
    } else {
      if (uint32_t(read.end) < s || uint32_t(read.end) > e) continue;
      int32_t l = w.queryEnd - w.queryBegin;
      if (w.nextIndex >= 2 && (read.cigarWord(w.nextIndex - 2) & 0xf) == 1)
        l += int32_t(read.cigarWord(w.nextIndex - 2) >> 4);
      const int32_t last = w.queryEnd;
      l = std::min(l, last);
      clipBegin = last - l;
      clipEnd = clipBegin;
      while (clipEnd < last && bases[clipEnd] != 'N') ++clipEnd;
      anchorEnd = clipBegin;
      anchorBegin = anchorEnd;
      while (anchorBegin > 0 && bases[anchorBegin - 1] != 'N') --anchorBegin;
      clip.position = uint32_t(read.end);
      clip.side = 1;
    }
    clip.clip = bases + clipBegin;
    clip.clipLength = uint32_t(clipEnd - clipBegin);
    clip.anchor = bases + anchorBegin;
    clip.anchorLength = uint32_t(anchorEnd - anchorBegin);
    if (clip.clipLength == 0 || clip.anchorLength == 0 ||
        float(clip.clipLength) >= 1.5f * float(clip.anchorLength)) {
      cut.rejected = true;
      continue;
    }
    cut.clips.push_back(clip);
  }
  // In synthetic mode a read clipped at both ends is no evidence of one
  // breakpoint.
  if (param.syn_mode != 0 && cut.clipCounter >= 2) cut.clips.clear();
  return cut;
}

namespace {

// One alignment of an SA tag, its query coordinates turned into those of
// the record that carries the tag (its own orientation, hard clips counted).
struct OtherPart {
  std::string contig;
  int64_t refStart = 0;     // 0-based
  int64_t queryBegin = 0;   // aligned query [queryBegin, queryEnd)
  int64_t queryEnd = 0;
  bool flipped = false;     // on the other strand than the record
};

// The parts of `sa` that are one aligned run without edits and whose read is
// `length` bases long; the others cannot give bases.
std::vector<OtherPart> exactOtherParts(const char* sa, bool reverse, int64_t length) {
  std::vector<OtherPart> parts;
  std::string_view text(sa);
  while (!text.empty()) {
    const size_t stop = text.find(';');
    const std::string_view entry = text.substr(0, stop);
    text = stop == std::string_view::npos ? std::string_view() : text.substr(stop + 1);
    std::vector<std::string> f;
    for (size_t from = 0;;) {
      const size_t comma = entry.find(',', from);
      f.emplace_back(entry.substr(from, comma == std::string_view::npos ? entry.npos : comma - from));
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
    if (f.size() != 6 || (f[2] != "+" && f[2] != "-") || f[5] != "0") continue;
    const long long pos = std::atoll(f[1].c_str());
    const Cigar cigar(f[3]);
    if (pos < 1 || cigar.empty()) continue;
    int64_t lead = 0, aligned = 0, trail = 0;
    int32_t runs = 0;
    bool clipsOnly = true;
    for (uint32_t e : cigar) {
      const uint32_t op = Cigar::getOp(e), n = Cigar::getLength(e);
      if (op == kCigarS || op == kCigarH) {
        (runs == 0 ? lead : trail) += n;
      } else if (op == kCigarM || op == kCigarEq) {
        clipsOnly = clipsOnly && runs == 0;
        ++runs;
        aligned += n;
      } else {
        clipsOnly = false;
      }
    }
    if (runs != 1 || !clipsOnly || lead + aligned + trail != length) continue;
    OtherPart part;
    part.contig = f[0];
    part.refStart = pos - 1;
    part.flipped = (f[2] == "-") != reverse;
    part.queryBegin = part.flipped ? length - lead - aligned : lead;
    part.queryEnd = part.queryBegin + aligned;
    parts.push_back(std::move(part));
  }
  return parts;
}

// The reference bases of query [x, y) of the record inside `part`, in the
// record's orientation; empty when they cannot be read.
std::string otherPartBases(const OtherPart& part, int64_t x, int64_t y, FAHandle& reference) {
  // A flipped part's aligned bases run backwards through the record's query.
  const int64_t from = part.refStart + (part.flipped ? part.queryEnd - y : x - part.queryBegin);
  std::string bases(size_t(y - x), 'N');
  try {
    if (reference.getSequence(part.contig.c_str(), uint32_t(from), uint32_t(from + (y - x)), bases.data()) !=
        uint32_t(y - x))
      return {};
  } catch (const RuntimeError&) {
    return {};  // a contig this reference does not hold
  }
  return part.flipped ? reverseComplement(bases) : bases;
}

// The read's whole bases in its record's orientation, from its primary
// record at one of the places the SA tag names; empty when none is found or
// it does not hold the `length` bases of a read whose own bases it repeats.
std::string primaryBases(const Read& read, const char* sa, int64_t length, PrimaryRecordSource& primaries) {
  const std::string_view own(const_cast<Read&>(read).getBases(), size_t(read.len));
  const int64_t leading = (read.cigarWord(0) & 0xf) == kCigarH ? int64_t(read.cigarWord(0) >> 4) : 0;
  std::string_view text(sa);
  while (!text.empty()) {
    const size_t stop = text.find(';');
    const std::string_view entry = text.substr(0, stop);
    text = stop == std::string_view::npos ? std::string_view() : text.substr(stop + 1);
    const size_t a = entry.find(','), b = a == entry.npos ? a : entry.find(',', a + 1);
    if (b == entry.npos || b + 1 >= entry.size()) continue;
    const long long pos = std::atoll(std::string(entry.substr(a + 1, b - a - 1)).c_str());
    std::string bases;
    bool reverse = false;
    if (pos < 1 || !primaries.find(read, std::string(entry.substr(0, a)), pos, bases, reverse) ||
        int64_t(bases.size()) != length)
      continue;
    if (reverse != read.isReverse()) bases = reverseComplement(bases);
    if (bases.compare(size_t(leading), own.size(), own) == 0) return bases;
  }
  return {};
}

}  // namespace

bool rebuildHardClips(const Read& read, const char* sa, FAHandle& reference, RebuiltRead& out,
                      PrimaryRecordSource* primaries) {
  const int32_t n = read.nCigar;
  if (!sa || n < 2) return false;
  auto op = [&](int32_t i) { return read.cigarWord(i) & 0xf; };
  auto length = [&](int32_t i) { return int64_t(read.cigarWord(i) >> 4); };
  const int64_t leading = op(0) == kCigarH ? length(0) : 0;
  const int64_t trailing = op(n - 1) == kCigarH ? length(n - 1) : 0;
  if (leading == 0 && trailing == 0) return false;
  // The element beside a hard clip must be aligned: a soft clip there is
  // the record's own evidence.
  const int32_t first = leading ? 1 : 0, last = trailing ? n - 2 : n - 1;
  if (first > last || op(first) == kCigarS || op(last) == kCigarS) return false;
  const int64_t total = leading + read.len + trailing;
  const std::vector<OtherPart> parts = exactOtherParts(sa, read.isReverse(), total);
  // Leading: the part must hold the bases right before the record's own,
  // trailing: those right after them; no gap is filled.
  std::string before, after;
  const int64_t ownBegin = leading, ownEnd = leading + read.len;
  for (const OtherPart& p : parts) {
    if (leading && before.empty() && p.queryBegin < ownBegin && ownBegin <= p.queryEnd)
      before = otherPartBases(p, p.queryBegin, ownBegin, reference);
    if (trailing && after.empty() && p.queryBegin <= ownEnd && ownEnd < p.queryEnd)
      after = otherPartBases(p, ownEnd, p.queryEnd, reference);
  }
  if (primaries && (read.flag & 0x800) && ((leading && before.empty()) || (trailing && after.empty()))) {
    // The cut refuses a clip at least 1.5 times as long as the rest of the
    // read whatever its bases, so a lone one is not looked up (most are
    // such: a supplementary record is the shorter part): N bases stand for
    // it, which the cut refuses alike, and the record still counts as a
    // clipped read.
    const int64_t clip = leading ? leading : trailing;
    if (!(leading && trailing) && 2 * clip >= 3 * int64_t(read.len)) {
      (leading ? before : after).assign(size_t(clip), 'N');
    } else {
      const std::string whole = primaryBases(read, sa, total, *primaries);
      if (!whole.empty()) {
        if (leading && before.empty()) before = whole.substr(0, size_t(ownBegin));
        if (trailing && after.empty()) after = whole.substr(size_t(ownEnd));
      }
    }
  }
  if (before.empty() && after.empty()) return false;
  out.read = read;
  const char* own = const_cast<Read&>(read).getBases();
  out.bases = before + std::string(own, size_t(read.len)) + after;
  // A clip that is not rebuilt stays hard; the bases a rebuilt one could not
  // reach (beyond the other part) are left out, as if the read were shorter.
  out.cigar.clear();
  if (!before.empty()) {
    out.cigar.push_back(uint32_t(before.size()) << 4 | kCigarS);
  } else if (leading) {
    out.cigar.push_back(read.cigarWord(0));
  }
  for (int32_t i = first; i <= last; ++i) out.cigar.push_back(read.cigarWord(i));
  if (!after.empty()) {
    out.cigar.push_back(uint32_t(after.size()) << 4 | kCigarS);
  } else if (trailing) {
    out.cigar.push_back(read.cigarWord(n - 1));
  }
  out.read.bases = out.bases.data();
  out.read.len = int32_t(out.bases.size());
  out.read.quals = nullptr;
  out.read.cigar = out.cigar.data();
  out.read.nCigar = int32_t(out.cigar.size());
  return true;
}

void addToLocus(SvLoci& loci, const SoftClipStruct& clip, uint32_t gap) {
  const uint32_t p = clip.position;
  auto found = loci.end();
  if (p >= gap) {
    // Keys never move: a clip joins a locus only within `gap` of its key.
    auto it = loci.lower_bound(p - gap);
    if (it != loci.end() && it->first <= p + gap) found = it;
  }
  if (found == loci.end()) found = loci.try_emplace(p).first;
  found->second[size_t(clip.side)].push_back(clip);
}

LocusExtents locusExtents(const std::array<std::vector<SoftClipStruct>, 2>& sides) {
  LocusExtents x;
  x.reach = {kNone, kNone, 0, 0};
  for (const SoftClipStruct& c : sides[0]) {
    x.reach[0] = std::min(x.reach[0], c.position > c.clipLength ? c.position - c.clipLength : 0);
    x.reach[2] = std::max(x.reach[2], c.position + c.anchorLength);
  }
  for (const SoftClipStruct& c : sides[1]) {
    x.reach[1] = std::min(x.reach[1], c.position > c.anchorLength ? c.position - c.anchorLength : 0);
    x.reach[3] = std::max(x.reach[3], c.position + c.clipLength);
  }
  return x;
}

uint32_t alignSide(std::vector<SoftClipStruct>& clips, int32_t side) {
  if (clips.empty()) return 0;
  uint32_t e = kNone, f = 0;
  for (const SoftClipStruct& c : clips) {
    if (side == 0) {
      e = std::min(e, c.position > c.clipLength ? c.position - c.clipLength : 0);
      f = std::max(f, c.position);
    } else {
      e = std::min(e, c.position);
      f = std::max(f, c.position + c.clipLength);
    }
  }
  if (f <= e) return 0;
  // Clips of one locus may end at different positions (a locus gap above
  // 0): each is stretched over its own anchor to the common breakpoint.
  for (SoftClipStruct& c : clips) {
    uint32_t delta = 0;
    if (side == 0 && c.position < f) delta = f - c.position;
    if (side == 1 && c.position > e) delta = c.position - e;
    if (delta == 0) {
      c.status = kClipAvailable;
      continue;
    }
    if (c.anchorLength < delta) {
      c.status = kClipExcluded;
      continue;
    }
    if (side == 0) {
      c.anchor += delta;
    } else {
      c.clip -= delta;
    }
    c.clipLength += delta;
    c.anchorLength -= delta;
  }
  return f - e;
}

bool buildConsensus(std::vector<SoftClipStruct>& clips, const TNsvParam& param, uint32_t cap,
                    SoftClipStruct& best) {
  std::stable_sort(clips.begin(), clips.end(),
                   [](const SoftClipStruct& a, const SoftClipStruct& b) { return a.clipLength > b.clipLength; });
  const uint32_t minimum = uint32_t(param.min_mut_len);
  int32_t bestCount = 0;
  for (size_t i = 0; i < clips.size(); ++i) {
    const SoftClipStruct& r = clips[i];
    if (r.clipLength < minimum) break;
    if (r.status != kClipAvailable) continue;
    SoftClipStruct c = r;
    c.supportLength = 0;
    c.readCount = 1;
    int32_t matches = 1;
    for (size_t j = i + 1; j < clips.size(); ++j) {
      SoftClipStruct& s = clips[j];
      if (s.status == kClipExcluded || s.clipLength > r.clipLength) continue;
      const uint32_t m = std::min({r.anchorLength, s.anchorLength, cap});
      bool match;
      if (r.side == 0) {
        match = std::memcmp(r.clip + r.clipLength - s.clipLength, s.clip, s.clipLength) == 0 &&
                std::memcmp(r.anchor, s.anchor, m) == 0;
      } else {
        match = std::memcmp(r.clip, s.clip, s.clipLength) == 0 &&
                std::memcmp(r.anchor + r.anchorLength - m, s.anchor + s.anchorLength - m, m) == 0;
      }
      if (!match) continue;
      c.readCount += 1;
      c.mapqSum += s.mapqSum;
      if (s.anchorLength > r.anchorLength) {
        c.anchor = s.anchor;
        c.anchorLength = s.anchorLength;
      }
      if (++matches == param.init_min_read_support + 1) c.supportLength = int32_t(s.clipLength);
      s.status = kClipAbsorbed;
    }
    if (c.readCount > param.init_min_read_support && c.readCount > bestCount) {
      bestCount = c.readCount;
      best = c;
    }
  }
  if (bestCount == 0) return false;
  best.intrusionLength = 0;
  return true;
}

void screenSoftClip(const std::vector<Read*>& reads, SoftClipStruct& consensus, const uint32_t* extents,
                    uint32_t minimumLength, int32_t tumourSampleId, int32_t syntheticMode) {
  SoftClipStruct& c = consensus;
  c.status = kClipAbsorbed;
  const int64_t lo = extents[c.side], hi = extents[c.side + 2];
  if (lo >= hi) return;
  const std::string_view junction = junctionBases(c, minimumLength);
  std::vector<AlignedBlock> blocks;
  for (Read* read : reads) {
    if (!(int64_t(read->end) + 1 > lo && int64_t(read->pos) <= hi)) continue;
    alignedBlocks(*read, blocks);
    if (blocks.empty()) continue;
    const bool tumour = isTumour(*read, tumourSampleId);
    int32_t o = 0;
    bool found = false;
    if (!tumour && !junction.empty()) {
      std::string_view bases(read->getBases(), size_t(read->getLength()));
      if (bases.find(junction) != std::string_view::npos) {
        o = int32_t(std::min(c.clipLength, minimumLength));
        found = true;
      }
    }
    if (!found) o = locateInRead(*read, blocks, c, tumour);
    if (tumour) {
      if (o > 0) {
        c.readCount += 1;
        c.mapqSum += read->mapq;
      } else if (o < 0) {
        c.intrusionCounts[uint32_t(-o)] += 1;
      }
      continue;
    }
    if (o == 0) continue;
    const uint32_t u = uint32_t(std::abs(o));
    if (syntheticMode != 0) {
      bool meets;
      uint32_t t;
      if (c.side == 1) {
        t = uint32_t(read->getLength() - (blocks.back().query + (blocks.back().refEnd - blocks.back().refBegin)));
        meets = uint32_t(blocks.back().refEnd) == c.position;
      } else {
        t = uint32_t(blocks.front().query);
        meets = uint32_t(blocks.front().refBegin) == c.position;
      }
      if (u >= minimumLength || u >= uint32_t(c.supportLength) || (meets && t > minimumLength)) {
        c.status = kClipExcluded;
        c.readCount = 0;
        return;
      }
    }
    c.intrusionCounts[u] += 1;
  }
}

int32_t intrusionLength(const SoftClipStruct& c, int32_t z) {
  int64_t sum = 0;
  for (auto it = c.intrusionCounts.rbegin(); it != c.intrusionCounts.rend(); ++it) {
    sum += it->second;
    if (sum >= z || double(sum) >= 0.8 * double(c.readCount)) return int32_t(it->first);
  }
  return 0;
}

bool makeClipRecord(const SoftClipStruct& c, const TNsvParam& param, int32_t z, const char* contig,
                    FAHandle* reference, ClipEvidenceRecord& record) {
  const int32_t il = intrusionLength(c, z);
  const int32_t minimum = param.min_mut_len;
  if (c.status != kClipAbsorbed || il >= minimum || !(0.8 * double(c.clipLength) > double(il)) ||
      int64_t(il) + minimum > int64_t(c.clipLength) || uint32_t(il) > c.position)
    return false;
  uint32_t position = c.position;
  std::string anchor(c.anchor, c.anchorLength), clip(c.clip, c.clipLength);
  record.ref = anchor;
  record.alt = clip;
  if (reference && c.anchorLength >= 2) {
    // A breakpoint inside a run of reference N is moved to the run's edge:
    // no read aligns there, so the anchor bases over it are no evidence.
    const uint32_t limit = c.anchorLength - 1;
    uint32_t n = 0;
    char base;
    auto isN = [&](uint32_t p) {
      try {
        return reference->getSequence(contig, p, p + 1, &base) == 1 && base == 'N';
      } catch (const RuntimeError&) {
        return false;
      }
    };
    const int32_t clipOffset = int32_t(c.clip - c.readBases);
    if (c.side == 0) {
      while (n < limit && isN(position + n)) ++n;
      n = std::min<uint32_t>(n, uint32_t(c.readLength - clipOffset) - c.clipLength);
      position += n;
      record.ref = anchor.substr(n);
      record.alt = clip + std::string(c.clip + c.clipLength, n);
    } else if (position > 0) {
      while (n < limit && n < position && isN(position - 1 - n)) ++n;
      n = std::min<uint32_t>(n, uint32_t(clipOffset));
      position -= n;
      record.ref = anchor.substr(0, anchor.size() - n);
      record.alt = std::string(c.clip - n, n) + clip;
    }
  }
  record.position = position;
  record.end = position + 1;
  record.type = c.side == 0 ? 'L' : 'R';
  record.rct = uint32_t(c.readCount);
  record.tmapq = uint32_t(c.mapqSum);
  return true;
}

void writeDataLine(const ClipEvidenceRecord& r, const char* contig, FILE* out, const std::string& path) {
  if (std::fprintf(out, "%s\t%u\t*\t*\t*\t*\t*\t%s=%u;%s=%u;%s=%c;%s=%s;%s=%s;%s=%u;%s=%u\n", contig,
                   r.position + 1, kSvKeyEnd, r.end + 1, kSvKeyRct, r.rct, kSvKeyType, r.type, kSvKeyRef,
                   r.ref.c_str(), kSvKeyAlt, r.alt.c_str(), kSvKeyTmapq, r.tmapq, kSvKeyRd, r.rd) < 0)
    failWrite(path, errno);
}

void writeMateLine(const Read& read, int32_t pairClass, bool tumour, FILE* out, const std::string& path) {
  const char* mateContig = read.mateContigName();
  const char* ownContig = read.contigName();
  if (std::fprintf(out, "%s\t%u\t%s\t*\t*\t%d\t*\tAR=%d;TN=%d;OR=%d;%s=%s;%s=%u;%s=%d;%s=%d\n",
                   mateContig ? mateContig : "*", uint32_t(read.mpos + 1), read.name, int32_t(read.flag),
                   pairClass, tumour ? 1 : 0, read.isReverse() ? 0 : 1, kSvKeyMateContig,
                   ownContig ? ownContig : "*", kSvKeyMatePos, uint32_t(read.pos), kSvKeyMateMapq,
                   int32_t(read.mapq), kSvKeyMateEnd, read.end) < 0)
    failWrite(path, errno);
}

namespace {

struct PairEvidenceRecord {
  Read* read;
  int32_t pairClass;
  bool tumour;
};

void writeMateLines(const SvStepInput& in, const ReadList& reads, SvStepOutput& out) {
  // [class][sample][strand], in the order the lines are gathered.
  std::vector<Read*> groups[3][2][2];
  bool any = false;
  for (Read* read : reads) {
    int32_t pairClass = classifyPair(*read, in.stepStart, in.stepEnd, *in.param);
    if (pairClass < 0) continue;
    groups[pairClass][isTumour(*read, in.tumourSampleId)][read->isReverse() ? 0 : 1].push_back(read);
    any = true;
  }
  if (!any) return;
  std::vector<PairEvidenceRecord> records;
  for (int32_t k = 0; k < 3; ++k)
    for (int32_t t = 0; t < 2; ++t)
      for (int32_t o = 0; o < 2; ++o)
        for (Read* read : groups[k][t][o]) records.push_back({read, k, t == 1});
  // Lines are sorted again by the final sort; this order only makes the
  // per-shard files independent of how reads reached the list.
  std::vector<const BamRecord*> raw(records.size());
  std::vector<size_t> order(records.size());
  bool allRaw = true;
  for (size_t i = 0; i < records.size(); ++i) {
    const auto* bamRead = dynamic_cast<const BAMRead*>(records[i].read);
    raw[i] = bamRead ? &bamRead->bam : nullptr;
    allRaw = allRaw && bamRead;
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (!allRaw) return Read::compare(*records[a].read, *records[b].read) < 0;
    return BamRecord::compare(raw[a], raw[b], 2, nullptr, nullptr, true, 0) < 0;
  });
  for (size_t i : order) writeMateLine(*records[i].read, records[i].pairClass, records[i].tumour, out.mate, out.matePath);
}

}  // namespace

bool collectSvEvidence(const SvStepInput& in, const ReadList& reads, SvStepOutput& out) {
  const TNsvParam& param = *in.param;
  writeMateLines(in, reads, out);

  const uint32_t qs = in.queryStart, qe = in.queryEnd;
  // Depth by differences: +1 where a tumour read starts, -1 where it ends;
  // summed once per step, not once per base of every read.
  std::vector<int64_t> depth(qe > qs ? qe - qs + 1 : 1, 0);
  SvLoci loci;
  std::vector<Read*> noClip;
  // Hard-clipped split reads with their clipped bases restored; the step's
  // clips point into them, so they live (unmoved) until the step ends.
  std::deque<RebuiltRead> rebuilt;
  for (Read* read : reads) {
    const bool tumour = isTumour(*read, in.tumourSampleId);
    if (tumour) {
      int64_t from = std::max<int64_t>(read->pos, qs), to = std::min<int64_t>(read->end, qe);
      if (from < to) {
        depth[size_t(from - qs)] += 1;
        depth[size_t(to - qs)] -= 1;
      }
    }
    if (!tumour) {
      noClip.push_back(read);
      continue;
    }
    if (read->end <= int32_t(in.stepStart) || read->pos >= int32_t(in.stepEnd)) continue;
    if (param.syn_mode == 0 && read->mapq == 255) continue;
    Read* source = read;
    if (in.reference && read->nCigar > 1 &&
        ((read->cigarWord(0) & 0xf) == kCigarH || (read->cigarWord(read->nCigar - 1) & 0xf) == kCigarH)) {
      RebuiltRead& r = rebuilt.emplace_back();
      if (rebuildHardClips(*read, splitAlignments(*read), *in.reference, r, in.primaries)) {
        source = &r.read;
      } else {
        rebuilt.pop_back();
      }
    }
    ClipCut cut = cutSoftClips(*source, in.stepStart, in.stepEnd, param);
    if (!cut.clips.empty()) {
      for (const SoftClipStruct& clip : cut.clips) addToLocus(loci, clip, uint32_t(param.max_locus_gap));
    } else if (param.syn_mode != 0 || cut.clipCounter == 0) {
      noClip.push_back(source);
    }
  }

  const uint32_t cap = param.syn_mode != 0 ? kNone : kAnchorCompareCap;
  uint32_t span = 0;
  std::map<uint32_t, std::vector<SoftClipStruct>> consensus;
  std::map<uint32_t, LocusExtents> extents;
  for (auto& [key, sides] : loci) {
    extents[key] = locusExtents(sides);
    for (int32_t side = 0; side < 2; ++side) {
      std::vector<SoftClipStruct>& clips = sides[size_t(side)];
      span = std::max(span, alignSide(clips, side));
      if (int32_t(clips.size()) <= param.init_min_read_support) continue;
      uint32_t longest = 0;
      for (const SoftClipStruct& c : clips) longest = std::max(longest, c.clipLength);
      if (longest < uint32_t(param.min_mut_len)) continue;
      std::vector<SoftClipStruct>& into = consensus[key];
      SoftClipStruct best;
      if (buildConsensus(clips, param, cap, best)) into.push_back(best);
    }
  }
  if (span == 0) return false;
  for (size_t i = 1; i < depth.size(); ++i) depth[i] += depth[i - 1];

  std::vector<std::pair<SoftClipStruct*, const uint32_t*>> work;
  for (auto& [key, list] : consensus)
    for (SoftClipStruct& c : list) work.emplace_back(&c, extents[key].reach.data());
  const uint32_t minimum = uint32_t(param.min_mut_len);
  if (in.pool && work.size() > kPoolScreeningMinimum) {
    std::vector<std::future<void>> futures;
    futures.reserve(work.size());
    for (auto& [c, x] : work)
      futures.push_back(in.pool->submit(std::bind(screenSoftClip, std::cref(noClip), std::ref(*c), x, minimum,
                                                  in.tumourSampleId, param.syn_mode)));
    in.pool->serve(0);
    for (std::future<void>& f : futures) {
      in.pool->wait(f);
      f.get();
    }
  } else {
    for (auto& [c, x] : work) screenSoftClip(noClip, *c, x, minimum, in.tumourSampleId, param.syn_mode);
  }

  const int32_t z = param.SVIntrusionThres_set ? param.SVIntrusionThres : 1;
  std::vector<ClipEvidenceRecord> records;
  for (auto& [key, list] : consensus) {
    if (param.syn_mode != 0) {
      int64_t sum = 0;
      for (const SoftClipStruct& c : list) sum += c.readCount;
      if (sum <= param.min_read_support) continue;
    }
    for (const SoftClipStruct& c : list) {
      ClipEvidenceRecord record;
      if (!makeClipRecord(c, param, z, in.contig, in.reference, record)) continue;
      uint32_t at = std::clamp(record.position, qs, qe > qs ? qe - 1 : qs);
      record.rd = qe > qs && at - qs < qe - qs ? uint32_t(depth[at - qs]) : 0;
      records.push_back(std::move(record));
    }
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const ClipEvidenceRecord& a, const ClipEvidenceRecord& b) { return a.position < b.position; });
  for (const ClipEvidenceRecord& r : records) writeDataLine(r, in.contig, out.data, out.dataPath);
  return !records.empty();
}

// The primary records of split reads (those with an SA tag) that start in
// one window of one input's contig: the primary records of one junction's
// supplementary records start within a read length of each other, so one
// fetch serves them all.
struct CachePrimaryRecordSource::Input {
  std::unique_ptr<BAMHandle> handle;
  std::unique_ptr<BAMHandle::FetchState> state;  // reads through handle
  int32_t tid = -1;
  int32_t from = 0, to = 0;  // the window [from, to)
  struct Primary {
    int32_t pos;
    uint16_t flag;
    std::string name;
    std::string bases;
  };
  std::vector<Primary> primaries;
};

namespace {
// Window of split reads' primary records fetched around a wanted start.
constexpr int32_t kPrimaryWindowBefore = 300;
constexpr int32_t kPrimaryWindowAfter = 700;
}  // namespace

CachePrimaryRecordSource::CachePrimaryRecordSource(ReadCache* cache) : cache_(cache) {}

CachePrimaryRecordSource::~CachePrimaryRecordSource() = default;

bool CachePrimaryRecordSource::find(const Read& read, const std::string& contig, int64_t pos, std::string& bases,
                                    bool& reverse) {
  const MergedBamHeader* header = cache_ ? cache_->header : nullptr;
  if (!header || pos < 1 || pos > INT32_MAX - kPrimaryWindowAfter || read.inputIndex < 0) return false;
  // Copies of the run's own handles, which hold their headers: a copy of
  // the walker's copy would read the header through it first, moving the
  // walker's file position under its reads.
  const std::vector<BAMHandle*>& handles = header->inputs;
  const size_t k = size_t(read.inputIndex);
  const int32_t merged = header->getContigIndex(contig.c_str());
  if (k >= handles.size() || k >= header->mergedToInputTid.size() || merged < 0 ||
      size_t(merged) >= header->mergedToInputTid[k].size())
    return false;
  const int32_t tid = header->mergedToInputTid[k][size_t(merged)];
  if (tid < 0) return false;
  if (inputs_.size() < handles.size()) inputs_.resize(handles.size());
  if (!inputs_[k]) {
    auto input = std::make_unique<Input>();
    input->handle.reset(handles[k]->clone());
    if (!input->handle) return false;
    input->state.reset(input->handle->newFetchState());
    inputs_[k] = std::move(input);
  }
  Input& in = *inputs_[k];
  const int32_t at = int32_t(pos - 1);
  if (tid != in.tid || at < in.from || at >= in.to) {
    in.tid = tid;
    in.from = std::max(0, at - kPrimaryWindowBefore);
    in.to = at + kPrimaryWindowAfter;
    in.primaries.clear();
    BAMHandle::FetchState& s = *in.state;
    static const char kCodes[] = "=ACMGRSVTWYHKDBN";
    for (s.fetch(tid, in.from, in.to, in.from); s.record; s.next()) {
      const BamRecord* r = s.record;
      if (r->pos < in.from || r->pos >= in.to || (r->flag & 0x904) || !BamRecord::findAux(r, "SA")) continue;
      Input::Primary& p = in.primaries.emplace_back();
      p.pos = r->pos;
      p.flag = r->flag;
      p.name = r->qname();
      p.bases.resize(size_t(r->l_qseq));
      for (int32_t i = 0; i < r->l_qseq; ++i) p.bases[size_t(i)] = kCodes[r->baseCode(i)];
    }
  }
  for (const Input::Primary& p : in.primaries) {
    if (p.pos != at || (p.flag & 0xC0) != (read.flag & 0xC0) || p.name != read.name) continue;
    bases = p.bases;
    reverse = (p.flag & 0x10) != 0;
    return true;
  }
  return false;
}
