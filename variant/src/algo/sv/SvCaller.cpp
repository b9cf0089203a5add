#include "algo/sv/SvCaller.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <memory>
#include <tuple>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/SmithWaterman.h"
#include "algo/sv/SvBandedAlign.h"
#include "algo/sv/SvHapBam.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/timer.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/filter/ReadClip.h"
#include "readdata/read/CigarWalker.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

using SMITHWATERMAN::SWParameters;
using SMITHWATERMAN::SWPairwiseAlignment;
using SMITHWATERMAN::SWResult;

bool calledBefore(const SVCalledCandidate& a, const SVCalledCandidate& b) {
  if (edgeBefore(a, b)) return true;
  if (edgeBefore(b, a)) return false;
  return std::tie(a.consensuses, a.alleleDepths, a.clusterId, a.recordId) <
         std::tie(b.consensuses, b.alleleDepths, b.clusterId, b.recordId);
}

bool isLocalCandidate(const SvEdge& c, int32_t maxSvSize) {
  const int64_t d = int64_t(c.bnds[1].pos) - int64_t(c.bnds[0].pos);
  return c.bnds[0].tid == c.bnds[1].tid && c.bnds[0].forward != c.bnds[1].forward && (c.len > d || d < maxSvSize);
}

void splitGroup(int32_t maxSpan, int32_t maxCount, const std::vector<int64_t>& ends,
                const std::vector<int64_t>& starts, const std::vector<int64_t>& gaps, int32_t s, int32_t e,
                std::vector<int32_t>& cuts) {
  if (s >= e) throw RuntimeError(ERROR_MESSAGE("RivaVaveZU: empty group cut [%d, %d)", s, e));
  if (e - s == 1 || (e - s < maxCount && ends[size_t(e - 1)] - starts[size_t(s)] < maxSpan)) return;
  int32_t c = s + 1;
  if (e - s > 2) {
    int32_t best = s;
    for (int32_t i = s + 1; i <= e - 2; ++i)
      if (gaps[size_t(i)] < gaps[size_t(best)]) best = i;
    c = best + 1;
  }
  cuts.push_back(c);
  splitGroup(maxSpan, maxCount, ends, starts, gaps, s, c, cuts);
  splitGroup(maxSpan, maxCount, ends, starts, gaps, c, e, cuts);
}

// ---- consensus of clips ----------------------------------------------------

namespace {

char complementBase(char c) {
  switch (c) {
    case 'A': case 'a': return 'T';
    case 'C': case 'c': return 'G';
    case 'G': case 'g': return 'C';
    case 'T': case 't': return 'A';
    default: return 'N';
  }
}

int32_t hardClipBefore(const Read& r) {
  if (r.nCigar == 0) return 0;
  const uint32_t w = r.cigarWord(0);
  return (w & 0xf) == kCigarH ? int32_t(w >> 4) : 0;
}

int32_t hardClipAfter(const Read& r) {
  if (r.nCigar < 2) return 0;
  const uint32_t w = r.cigarWord(r.nCigar - 1);
  return (w & 0xf) == kCigarH ? int32_t(w >> 4) : 0;
}

}  // namespace

std::string clipSequence(const AlignedClip& clip) {
  std::string s;
  if (clip.end <= clip.beg) return s;
  s.assign(clip.read->getBases() + clip.beg, size_t(clip.end - clip.beg));
  if (clip.reverse) {
    std::reverse(s.begin(), s.end());
    for (char& c : s) c = complementBase(c);
  }
  return s;
}

namespace {

const SWParameters kClipScoring(1, -4, -6, -1);

// Clears the clip's alignment and returns its bases, none when there is
// nothing to align: the aligner takes no empty sequence, and such a clip
// aligns nowhere.
std::string clipToAlign(const std::string& consensus, AlignedClip& clip) {
  clip.nMatch = clip.nMismatch = clip.nGap = clip.nExt = clip.maxGap = 0;
  clip.cigar.clear();
  clip.anchorBeg = clip.anchorEnd = 0;
  return consensus.empty() ? std::string() : clipSequence(clip);
}

// The clip (bases s) aligned to the consensus by `result`: its CIGAR,
// matches, gaps and anchors.
void takeAlignment(const std::string& consensus, const std::string& s, const SWResult& result, AlignedClip& clip) {
  const Cigar& cigar = *result.cigar;
  clip.nMatch = clip.nMismatch = clip.nGap = clip.nExt = clip.maxGap = 0;
  clip.cigar.assign(cigar.begin(), cigar.end());
  int32_t j = std::max(result.offset, 0), g = 0;
  clip.anchorBeg = clip.anchorEnd = j;
  for (uint32_t e : cigar) {
    const uint32_t op = Cigar::getOp(e);
    const int32_t n = int32_t(Cigar::getLength(e));
    if (op == CIGAR_M || op == CIGAR_EQ || op == CIGAR_X) {
      for (int32_t k = 0; k < n; ++k, ++j, ++g) {
        if (size_t(j) < consensus.size() && consensus[size_t(j)] == s[size_t(g)])
          ++clip.nMatch;
        else
          ++clip.nMismatch;
      }
      clip.anchorEnd = j;
    } else if (op == CIGAR_I || op == CIGAR_S || op == CIGAR_D) {
      ++clip.nGap;
      clip.nExt += n;
      clip.maxGap = std::max(clip.maxGap, n);
      if (op == CIGAR_D) {
        j += n;
        clip.anchorEnd = j;
      } else {
        g += n;
      }
    }
  }
}

}  // namespace

void alignToConsensus(const std::string& consensus, AlignedClip& clip, int32_t overhangMode, sv::BandAnchor anchor,
                      int32_t minMatches) {
  const std::string s = clipToAlign(consensus, clip);
  if (s.empty()) return;
  Cigar cigar;
  SWResult result(&cigar);
  if (minMatches > 0 && overhangMode == SMITHWATERMAN::SW_GLOBAL) {
    if (!sv::alignBandedUnlessFewerMatches(result, consensus.data(), int32_t(consensus.size()), s.data(),
                                           int32_t(s.size()), kClipScoring, minMatches))
      return;
  } else {
    sv::alignBanded(result, consensus.data(), int32_t(consensus.size()), s.data(), int32_t(s.size()), kClipScoring,
                    overhangMode, anchor);
  }
  takeAlignment(consensus, s, result, clip);
}

Cigar anchorLeadingIndel(const Cigar& cigar) {
  if (cigar.size() < 2 || Cigar::getOp(cigar[1]) != CIGAR_M) return cigar;
  const uint32_t op = Cigar::getOp(cigar[0]);
  if (op != CIGAR_I && op != CIGAR_D) return cigar;
  const uint32_t matched = Cigar::getLength(cigar[1]);
  Cigar out;
  out.pushMerge(1, CIGAR_M);
  out.pushMerge(Cigar::getLength(cigar[0]), op);
  if (matched >= 2) out.pushMerge(matched - 1, CIGAR_M);
  for (size_t i = 2; i < cigar.size(); ++i) out.pushMerge(Cigar::getLength(cigar[i]), Cigar::getOp(cigar[i]));
  return out;
}

bool updateConsensus(std::string& consensus, const std::vector<AlignedClip>& clips) {
  // Each clip votes at each consensus position for the text it shows there:
  // its base, followed by the bases it inserts just before (an insertion is
  // carried to the next aligned or deleted position), or for a deletion only
  // those inserted bases.  The most voted text wins, the first in string
  // order among equals.  Most votes are a single A, C, G, N or T or a bare
  // deletion: counted in place, the rest (insertions, other letters) by
  // (position, text).
  static constexpr char kLetters[] = "ACGNT";  // in string order
  auto slotOf = [](char c) {
    switch (c) {
      case 'A': return 1;
      case 'C': return 2;
      case 'G': return 3;
      case 'N': return 4;
      case 'T': return 5;
      default: return -1;
    }
  };
  std::vector<std::array<int32_t, 6>> votes(consensus.size(), std::array<int32_t, 6>{});  // "", then kLetters
  std::map<std::pair<size_t, std::string>, int32_t> other;
  for (const AlignedClip& c : clips) {
    if (c.cigar.empty()) continue;
    const std::string s = clipSequence(c);
    size_t p = size_t(c.anchorBeg), g = 0;
    std::string pending;
    auto vote = [&](const char* base) {
      if (p < votes.size()) {
        const int slot = !base ? 0 : slotOf(*base);
        if (pending.empty() && slot >= 0)
          ++votes[p][size_t(slot)];
        else
          ++other[{p, base ? *base + pending : pending}];
      }
      pending.clear();
    };
    for (uint32_t e : c.cigar) {
      const uint32_t op = Cigar::getOp(e);
      const size_t n = Cigar::getLength(e);
      if (op == CIGAR_M || op == CIGAR_EQ || op == CIGAR_X) {
        for (size_t k = 0; k < n; ++k, ++p, ++g) vote(&s[g]);
      } else if (op == CIGAR_I) {
        pending = s.substr(g, n);
        g += n;
      } else if (op == CIGAR_D) {
        for (size_t k = 0; k < n; ++k, ++p) vote(nullptr);
      } else if (op == CIGAR_S) {
        g += n;
      }
    }
  }
  std::string next;
  next.reserve(consensus.size());
  auto it = other.begin();
  std::vector<std::pair<std::string, int32_t>> texts;
  for (size_t j = 0; j < votes.size(); ++j) {
    const std::array<int32_t, 6>& v = votes[j];
    if (it == other.end() || it->first.first != j) {
      int32_t best = 0, count = 0;
      for (int32_t k = 0; k < 6; ++k)
        if (v[size_t(k)] > count) best = k, count = v[size_t(k)];
      if (count == 0)
        next += consensus[j];
      else if (best > 0)
        next += kLetters[best - 1];
      continue;
    }
    texts.clear();
    for (int32_t k = 0; k < 6; ++k)
      if (v[size_t(k)] > 0) texts.emplace_back(k ? std::string(1, kLetters[k - 1]) : std::string(), v[size_t(k)]);
    for (; it != other.end() && it->first.first == j; ++it) texts.emplace_back(it->first.second, it->second);
    std::sort(texts.begin(), texts.end());
    const std::pair<std::string, int32_t>* best = &texts[0];
    for (const auto& t : texts)
      if (t.second > best->second) best = &t;
    next += best->first;
  }
  if (next == consensus) return false;
  consensus.swap(next);
  return true;
}

// ---- the called record as text ------------------------------------------------

bool formatCalledRecord(const SVCalledCandidate& r, const SvParam& param, const SvContigs& contigs,
                        FAHandle* reference, SvRecordText& out) {
  out = SvRecordText();
  if (!r.split || r.consensuses.empty()) return false;
  enum { kIns, kDel, kBnd } type = kBnd;
  bool asBnds = true;
  const SvBreakend &b0 = r.bnds[0], &b1 = r.bnds[1];
  const int64_t d = int64_t(b1.pos) - int64_t(b0.pos);
  if (b0.tid == b1.tid && b0.forward != b1.forward) {
    int64_t best = 0, m = 0;
    for (const std::string& s : r.consensuses) {
      const int64_t L = int64_t(s.size());
      if (d >= param.maxSvSize && L <= d) continue;
      const int64_t x = L > d ? L - d : d - L;
      if (x > best) {
        type = L > d ? kIns : kDel;
        m = x;
      }
      best = std::max(best, x);
    }
    if (type != kBnd) {
      if (m < param.minSvSize) return false;
      asBnds = type == kIns && b0.pos >= b1.pos;
    }
  }
  double D = 0;
  for (int32_t a : r.alleleDepths) D += a;
  if (D <= 0) D = 1;
  std::vector<double> af;
  std::vector<std::pair<int32_t, double>> passing;
  double u = 0;
  for (size_t i = 0; i < r.alleleDepths.size(); ++i) {
    const double f = r.alleleDepths[i] / D;
    if (i >= 1) {
      af.push_back(f);
      u = std::max(u, f);
    }
    if (f >= param.minAf) passing.emplace_back(int32_t(i), f);
  }
  if (u < param.minAf || D < param.minDp || passing.empty() || af.size() != r.consensuses.size()) return false;
  int32_t g0, g1;
  if (passing.size() == 1) {
    g0 = g1 = passing[0].first;
  } else {
    if (passing.size() > 2)
      std::stable_sort(passing.begin(), passing.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    g0 = std::min(passing[0].first, passing[1].first);
    g1 = std::max(passing[0].first, passing[1].first);
  }
  const char* chrom = contigs.name(b0.tid);
  std::string ref, alts, svlen;
  uint32_t pos0;  // 0-based position of REF's first base
  uint32_t endPos;
  char buf[64];
  if (!asBnds) {
    ref.assign(size_t(d), '\0');
    if (reference->getSequence(chrom, b0.pos, b1.pos, ref.data()) != uint32_t(d)) return false;
    for (size_t i = 0; i < r.consensuses.size(); ++i) {
      if (r.consensuses[i].empty()) return false;
      if (i) {
        alts += ',';
        svlen += ',';
      }
      alts += r.consensuses[i];
      svlen += std::to_string(int64_t(r.consensuses[i].size()) - d);
    }
    pos0 = b0.pos;
    endPos = b1.pos;  // 1-based last REF base
  } else {
    // REF is one base: the one before a '+' breakend (the piece ends
    // there), the first of a '-' one.  Positions are 1-based throughout,
    // the mate's too: the last base of a '+' piece, the first of a '-' one.
    if (b0.forward && b0.pos == 0) return false;
    pos0 = b0.forward ? b0.pos - 1 : b0.pos;
    char base = 'N';
    if (reference->getSequence(chrom, pos0, pos0 + 1, &base) != 1) return false;
    ref.assign(1, base);
    const char bracket = b1.forward ? ']' : '[';
    std::snprintf(buf, sizeof buf, "%s:%u", contigs.name(b1.tid), b1.forward ? b1.pos : b1.pos + 1);
    for (size_t i = 0; i < r.consensuses.size(); ++i) {
      if (i) {
        alts += ',';
        svlen += ',';
      }
      const std::string& s = r.consensuses[i];
      if (b0.forward)
        alts += ref + s + bracket + buf + bracket;
      else
        alts += std::string(1, bracket) + buf + bracket + s + ref;
      svlen += std::to_string(int64_t(s.size()) - 1);
    }
    endPos = pos0 + 1;
  }
  static const char* const kTypeNames[] = {"INS", "DEL", "BND"};
  std::string line = chrom;
  std::snprintf(buf, sizeof buf, "\t%u\t.\t", pos0 + 1);
  line += buf;
  line += ref + "\t" + alts + "\t60\t.\tSVTYPE=" + kTypeNames[type] + ";SVLEN=" + svlen + ";AF=";
  for (size_t i = 0; i < af.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s%.3f", i ? "," : "", af[i]);
    line += buf;
  }
  std::snprintf(buf, sizeof buf, ";END=%u", endPos);
  line += buf;
  if (param.debug) {
    std::snprintf(buf, sizeof buf, ";CID=%d;RID=%d", r.clusterId, r.recordId);
    line += buf;
  }
  auto hapOf = [&r](int32_t g) -> int32_t {
    if (size_t(g) >= r.alleleHaplotypes.size()) return -1;
    const std::vector<int32_t>& h = r.alleleHaplotypes[size_t(g)];
    if (r.phaseMode == 3) {
      for (auto it = h.rbegin(); it != h.rend(); ++it)
        if (*it > 0) return *it - 1;
      return -1;
    }
    if (r.phaseMode == 2) return h.empty() ? -1 : h.back();
    return -1;
  };
  const int32_t h0 = hapOf(g0), h1 = hapOf(g1);
  const bool phased = h0 >= 0 && h1 >= 0;
  line += phased ? "\tGT:AD:PID:PGT\t" : "\tGT:AD\t";
  std::snprintf(buf, sizeof buf, "%d/%d:", g0, g1);
  line += buf;
  for (size_t i = 0; i < r.alleleDepths.size(); ++i) line += (i ? "," : "") + std::to_string(r.alleleDepths[i]);
  if (phased) {
    std::snprintf(buf, sizeof buf, ":%d|%d", h0 == 0 ? g0 : g1, h0 == 0 ? g1 : g0);
    line += ":" + r.phaseSet + buf;
  }
  out.line = std::move(line);
  out.start = pos0;
  out.end = std::max(endPos, pos0 + 1);
  return true;
}

// ---- base-level calling ------------------------------------------------------

namespace {

struct ClipEnd {
  Read* read = nullptr;
  bool flipped = false;
  uint32_t pos = 0;
  int32_t off = 0;
};
struct ClipPair {
  ClipEnd bnds[2];
  bool both() const { return bnds[0].read && bnds[1].read; }
  bool none() const { return !bnds[0].read && !bnds[1].read; }
};

struct ConsensusCluster {
  std::string consensus;
  std::vector<AlignedClip> members;
};

// An event whose 250 reference bases on either side hold mismatches of its
// haplotype at more than a quarter of the positions lies in a rearranged
// stretch (random sequence matches one base in four).
constexpr int64_t kMismatchFlank = 250;
constexpr double kMismatchDensity = 0.25;

// Calls of one kind and size within this many bases describe one event
// when they come from different region calls (shards overlap at their
// borders).
constexpr int64_t kRepeatWindow = 1000;

// Alignment matrix cells of a batch worth handing to the pool.
constexpr int64_t kPoolCells = 20000000;

bool isAcgt(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

// Two consensuses of one allele: as long within 5%, and aligned end to end
// with the clip scoring they match over min_match_frac of the longer with
// no gap of a structural variant's size between them.
bool consensusesAgree(const std::string& a, const std::string& b, const SvParam& p) {
  if (a.empty() || b.empty()) return a == b;
  const double longer = double(std::max(a.size(), b.size()));
  if (double(std::min(a.size(), b.size())) < 0.95 * longer) return false;
  static const SWParameters kScoring(1, -4, -6, -1);
  Cigar cigar;
  SWResult result(&cigar);
  // Too few matches decide it before any gap is looked at.
  if (!sv::alignBandedUnlessFewerMatches(result, a.data(), int32_t(a.size()), b.data(), int32_t(b.size()), kScoring,
                                         int32_t(std::ceil(p.minMatchFrac * longer))))
    return false;
  int64_t matches = 0, i = std::max(result.offset, 0), j = 0;
  for (uint32_t e : cigar) {
    const uint32_t op = Cigar::getOp(e);
    const int64_t n = Cigar::getLength(e);
    if (op == CIGAR_M || op == CIGAR_EQ || op == CIGAR_X)
      for (int64_t k = 0; k < n; ++k) matches += size_t(i + k) < a.size() && a[size_t(i + k)] == b[size_t(j + k)];
    else if (n >= p.minSvSize)
      return false;
    if (Cigar::consumesReference(op)) i += n;
    if (Cigar::consumesQuery(op)) j += n;
  }
  return double(matches) >= p.minMatchFrac * longer;
}

bool clipMatches(const AlignedClip& c, double consensusSpan, const SvParam& p) {
  return c.maxGap <= p.maxClipGap && double(c.nMatch) >= p.minMatchFrac * consensusSpan &&
         double(c.nMatch) >= p.minMatchFrac * double(c.end - c.beg);
}

// Consensus bases the clip's alignment spans.
double consensusSpan(const AlignedClip& c) {
  double span = 0;
  for (uint32_t el : c.cigar)
    if (Cigar::consumesReference(Cigar::getOp(el))) span += Cigar::getLength(el);
  return span;
}

// A clip of a read reaching one side only, aligned with free ends to a
// consensus from that side (`anchor`) as alignToConsensus aligns it; it
// counts only when it matches over the stretch it spans (clipMatches), so a
// clip surely short of that is left unaligned rather than traced through
// ever wider bands.  True when it matches.
bool alignOneSided(const std::string& consensus, AlignedClip& clip, sv::BandAnchor anchor, const SvParam& p) {
  const std::string s = clipToAlign(consensus, clip);
  if (s.empty()) return false;
  auto matches = [&](const SWResult& r, AlignedClip& c) {
    takeAlignment(consensus, s, r, c);
    return !c.cigar.empty() && clipMatches(c, consensusSpan(c), p);
  };
  Cigar cigar;
  SWResult result(&cigar);
  // Matches over the clip's whole length are needed, at least this many.
  const int32_t minMatches = int32_t(std::ceil(p.minMatchFrac * double(clip.end - clip.beg)));
  AlignedClip trial = clip;
  if (!sv::alignBandedIfWanted(result, consensus.data(), int32_t(consensus.size()), s.data(), int32_t(s.size()),
                               kClipScoring, anchor, minMatches,
                               [&](const SWResult& r) { return matches(r, trial); }))
    return false;
  return matches(result, clip);
}

// The clip ends of every record of a read, moved onto its main alignment
// (its primary record; offsets of a record on the other strand mirrored)
// and joined per read name.  A primary record with hard clips cannot carry
// the read's bases: its read takes no part (counted in hardClipped).
std::map<std::string, ClipPair> combineByName(const std::vector<Read*>& readIndex, std::vector<ClipPair>& clipTable,
                                              int64_t& hardClippedPrimaries) {
  std::map<std::string, Read*> mainRead;
  std::set<std::string> hardClipped;
  for (Read* r : readIndex) {
    const bool clipped = hardClipBefore(*r) || hardClipAfter(*r);
    if (r->flag & 0x900) {
      if (!clipped) mainRead.emplace(r->name, r);
    } else if (clipped) {
      hardClipped.insert(r->name);
    } else {
      mainRead[r->name] = r;
    }
  }
  for (const std::string& n : hardClipped) {
    mainRead.erase(n);
    ++hardClippedPrimaries;
  }
  std::map<std::string, ClipPair> combined;
  for (ClipPair& pair : clipTable) {
    Read* any = pair.bnds[0].read ? pair.bnds[0].read : pair.bnds[1].read;
    if (!any) {
      continue;
    }
    auto it = mainRead.find(any->name);
    if (it == mainRead.end()) continue;
    Read* m = it->second;
    for (ClipEnd& end : pair.bnds) {
      if (!end.read || end.read == m) continue;
      if ((end.read->flag ^ m->flag) & 0x10) {
        end.off = m->len - end.off;
        end.flipped = true;
      }
      end.read = m;
    }
    auto [c, added] = combined.try_emplace(m->name, pair);
    if (added) continue;
    ClipPair& old = c->second;
    if (old.both()) continue;
    if (pair.both()) {
      old = pair;
    } else if (pair.bnds[0].read && !old.bnds[0].read) {
      old.bnds[0] = pair.bnds[0];
    } else if (pair.bnds[1].read && !old.bnds[1].read) {
      old.bnds[1] = pair.bnds[1];
    }
  }
  return combined;
}

}  // namespace

namespace {

// Items 0..count-1 of a batch, each taken by whichever thread comes first.
struct ClipBatch {
  std::function<void(size_t)> align;
  size_t count = 0;
  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::condition_variable finished;
  size_t done = 0;  // under mutex
  std::exception_ptr error;
  void run() {
    for (size_t i; (i = next++) < count;) {
      std::exception_ptr failed;
      try {
        align(i);
      } catch (...) {
        failed = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mutex);
      if (failed && !error) error = failed;
      if (++done == count) finished.notify_all();
    }
  }
};

}  // namespace

struct SvCaller::Worker {
  Worker(const SvCaller& c)
      : param(c.param_), contigs(c.contigs_), reads(c.reads_),
        fa(c.reference_ ? new FAHandle(*c.reference_) : nullptr),
        cache(c.reads_ ? c.reads_->clone(fa.get()) : nullptr),
        pool(c.pool_ && c.pool_->workerCount() != 1 ? c.pool_ : nullptr), hapBam(c.hapBam) {}

  const SvParam& param;
  const SvContigs& contigs;
  ReadCache* reads;
  std::unique_ptr<FAHandle> fa;
  std::unique_ptr<ReadCache> cache;
  std::unique_ptr<ReadCache> rightCache;  // the second breakend of a pair, opened when one is called
  thread_coop* pool;  // null: align on this thread
  SvHapBamOutput* hapBam;

  ReadCache* right() {
    if (!rightCache && reads) rightCache.reset(reads->clone(fa.get()));
    return rightCache.get();
  }
  int32_t lastLoc = 0;
  int64_t hardClippedPrimaries = 0;

  void fetch(int32_t tid, uint32_t s, uint32_t e, ReadList& out, ReadCache* from = nullptr) {
    out.clear();
    if (!from) from = cache.get();
    if (!from || !from->setContig(contigs.name(tid))) return;
    from->advance(s, e);
    from->getReads(s, e, int32_t(param.readFlagMask), out);
    out.remove_if([this](Read* r) { return r->mapq < param.minMapQual; });
  }

  // Every clip aligned to the consensus; a large batch shared with the pool
  // (each alignment stands alone, so the results are those of one thread).
  // With `onlyMatching`, a clip that cannot match (clipMatches) keeps no
  // alignment when that is cheaper to show than to align it.
  void alignAll(const std::string& consensus, std::vector<AlignedClip>& clips, int32_t mode, bool onlyMatching = false) {
    int64_t cells = 0;
    for (const AlignedClip& c : clips) cells += int64_t(c.end - c.beg) * int64_t(consensus.size());
    const double frac = param.minMatchFrac;
    auto one = [&consensus, mode, onlyMatching, frac](AlignedClip& c) {
      const double longer = double(std::max<int64_t>(c.end - c.beg, int64_t(consensus.size())));
      alignToConsensus(consensus, c, mode, sv::BandAnchor::kBothEnds,
                       onlyMatching ? int32_t(std::ceil(frac * longer)) : 0);
    };
    if (!pool || clips.size() < 2 || cells < kPoolCells) {
      for (AlignedClip& c : clips) one(c);
      return;
    }
    // This thread and a task for each other worker take clips in turn; this
    // thread then sleeps until the clips others took are aligned, rather than
    // polling the queue beside them for the whole batch (the poll took about
    // 2% of the CPU at -t 8 and a core from the workers).  A task that
    // starts once every clip is taken ends at once: it holds the batch, not
    // this frame.
    auto batch = std::make_shared<ClipBatch>();
    batch->align = [&one, &clips](size_t i) { one(clips[i]); };
    batch->count = clips.size();
    const size_t helpers = std::min(clips.size() - 1, size_t(std::max(0, pool->workerCount() - 1)));
    for (size_t k = 0; k < helpers; ++k) (void)pool->submit([batch] { batch->run(); });
    batch->run();
    std::unique_lock<std::mutex> lock(batch->mutex);
    batch->finished.wait(lock, [&batch] { return batch->done == batch->count; });
    if (batch->error) std::rethrow_exception(batch->error);
  }
  // Refines a consensus by majority over its clips, at most five rounds.
  void refine(std::string& consensus, std::vector<AlignedClip>& clips) {
    for (int iter = 0; iter < 5 && !consensus.empty(); ++iter) {
      alignAll(consensus, clips, SMITHWATERMAN::SW_CLIP_ENDS);
      if (!updateConsensus(consensus, clips)) break;
    }
  }
  int32_t callRegion(int32_t tid, uint32_t start, uint32_t end, std::deque<SVCalledCandidate>& out);
  void callCandidate(SVCalledCandidate& c, std::deque<SVCalledCandidate>& out);
  void callBetweenBreakends(const SVCalledCandidate& c, std::deque<SVCalledCandidate>& out);
};

int32_t SvCaller::Worker::callRegion(int32_t tid, uint32_t start, uint32_t end, std::deque<SVCalledCandidate>& out) {
  out.clear();
  const SvParam& p = param;
  const char* chrom = contigs.name(tid);
  if (p.debug) std::fprintf(stderr, "Call region %s:%u-%u\n", chrom, start, end);
  const uint32_t s = start < uint32_t(p.callGroupMargin) ? 0 : start - uint32_t(p.callGroupMargin);
  const uint32_t e = end + uint32_t(p.callGroupMargin);
  ReadList reads;
  fetch(tid, s, e, reads);
  // Evidence of structural change per base of [s, e): long clips weigh 10,
  // indels of 5 bases or more 1, each over 100 bases around it.
  std::vector<int32_t> profile(e - s, 0);
  auto add = [&profile](int64_t from, int64_t to, int32_t w) {
    from = std::max<int64_t>(from, 0);
    to = std::min<int64_t>(to, int64_t(profile.size()));
    for (int64_t i = from; i < to; ++i) profile[size_t(i)] += w;
  };
  for (Read* r : reads) {
    CigarWalker w;
    CigarWalker::init(*r, w, int32_t(s), int32_t(e), kCigarKindInsertion | kCigarKindDeletion | kCigarKindSoftClip);
    while (CigarWalker::next(*r, w)) {
      const int64_t lo = int64_t(w.refBegin) - 100 - int64_t(s);
      const int64_t hi = int64_t(w.refEnd) + 100 - int64_t(s);
      const int32_t qlen = w.queryEnd - w.queryBegin;
      if (w.kind == kCigarKindSoftClip) {
        if (qlen < p.minSvSize) continue;
        if (w.nextIndex == 1)
          add(lo, int64_t(start) - int64_t(s), 10);
        else
          add(int64_t(end) - int64_t(s), hi, 10);
      } else if (w.refEnd - w.refBegin > 4 || qlen >= 5) {
        add(lo, hi, 1);
      }
    }
  }
  if (int32_t(reads.size()) > p.maxDepth) {
    if (p.debug >= 2) std::fprintf(stderr, "skip due to high depth %d\n", int32_t(reads.size()));
    return 1;
  }
  uint32_t sExt = start < 100 ? 0 : start - 100, eExt = end + 100;
  int32_t minH = INT32_MAX, minT = INT32_MAX;
  for (uint32_t i = s; i <= sExt; ++i) minH = std::min(minH, profile[i - s]);
  for (uint32_t i = eExt; i < e; ++i) minT = std::min(minT, profile[i - s]);
  while (sExt > s && profile[sExt - s] > minH) --sExt;
  while (eExt < e && profile[eExt - s] > minT) ++eExt;
  if (p.lastLocMargin >= 0) {
    if (int64_t(eExt) <= lastLoc) {
      if (p.debug >= 2) std::fprintf(stderr, "skip due to e_ext(%u) <= last_loc(%d)\n", eExt, lastLoc);
      return 1;
    }
    if (int64_t(sExt) + p.lastLocMargin < lastLoc) sExt = uint32_t(lastLoc - p.lastLocMargin);
  }
  fetch(tid, sExt, eExt, reads);

  // Clip ends: where each alignment enters and leaves the region.
  std::vector<Read*> readIndex;
  std::vector<ClipPair> clipTable;
  for (Read* r : reads) {
    const int32_t hl = hardClipBefore(*r), unclipped = hl + r->len + hardClipAfter(*r);
    ReadClip rc;
    if (!ReadClip::initWindow(r, sExt, eExt, rc)) continue;
    ClipPair pair;
    bool drop = false;
    if (rc.sloc < sExt + uint32_t(p.minSvSize)) {
      const int32_t off = hl + rc.soff;
      if (off < 0 || off >= unclipped) drop = true;
      pair.bnds[0] = {r, false, rc.sloc, off};
    }
    if (rc.eloc > eExt - uint32_t(p.minSvSize)) {
      const int32_t off = hl + rc.eoff;
      if (off < 0 || off >= unclipped) drop = true;
      pair.bnds[1] = {r, false, rc.eloc, off};
    }
    if (drop) continue;
    readIndex.push_back(r);
    clipTable.push_back(pair);
  }
  std::map<std::string, ClipPair> combined = combineByName(readIndex, clipTable, hardClippedPrimaries);
  std::vector<AlignedClip> spanning;
  for (auto& [name, pair] : combined)
    if (pair.both() && pair.bnds[0].off < pair.bnds[1].off) {
      AlignedClip c;
      c.read = pair.bnds[0].read;
      c.beg = pair.bnds[0].off;
      c.end = pair.bnds[1].off;
      c.lpos = pair.bnds[0].pos;
      c.rpos = pair.bnds[1].pos;
      spanning.push_back(std::move(c));
    }
  if (int32_t(spanning.size()) < p.minDp) return 2;

  // Clusters of clips that agree end to end; each refined by majority.
  std::vector<ConsensusCluster> clusters;
  for (std::vector<AlignedClip> remaining = std::move(spanning); !remaining.empty();) {
    ConsensusCluster cl;
    cl.consensus = clipSequence(remaining.front());
    std::vector<AlignedClip> rest;
    const double consensusLength = double(cl.consensus.size());
    // Matches cannot outnumber the shorter side: a clip whose length is too
    // far from the consensus's fails without aligning it.
    std::vector<AlignedClip> comparable;
    std::vector<bool> isComparable(remaining.size());
    for (size_t k = 0; k < remaining.size(); ++k) {
      const double clipLength = double(remaining[k].end - remaining[k].beg);
      isComparable[k] = std::min(clipLength, consensusLength) >= p.minMatchFrac * std::max(clipLength, consensusLength);
      if (isComparable[k]) comparable.push_back(std::move(remaining[k]));
    }
    // Only membership is decided here: refining aligns the members again.
    alignAll(cl.consensus, comparable, SMITHWATERMAN::SW_GLOBAL, true);
    for (size_t k = 0, next = 0; k < remaining.size(); ++k) {
      if (isComparable[k]) remaining[k] = std::move(comparable[next++]);
      if ((isComparable[k] && clipMatches(remaining[k], consensusLength, p)) || k == 0)
        cl.members.push_back(std::move(remaining[k]));
      else
        rest.push_back(std::move(remaining[k]));
    }
    clusters.push_back(std::move(cl));
    remaining.swap(rest);
  }
  for (ConsensusCluster& cl : clusters) refine(cl.consensus, cl.members);
  // Clusters whose consensuses agree are one allele that read errors split
  // (a gap run longer than a clip may hold): joined, the larger first, and
  // refined together.
  std::stable_sort(clusters.begin(), clusters.end(), [](const ConsensusCluster& a, const ConsensusCluster& b) {
    return a.members.size() > b.members.size();
  });
  for (size_t i = 0; i < clusters.size(); ++i)
    for (size_t j = i + 1; j < clusters.size();) {
      if (!consensusesAgree(clusters[i].consensus, clusters[j].consensus, p)) {
        ++j;
        continue;
      }
      for (AlignedClip& c : clusters[j].members) clusters[i].members.push_back(std::move(c));
      clusters.erase(clusters.begin() + std::ptrdiff_t(j));
      refine(clusters[i].consensus, clusters[i].members);
    }
  std::vector<ConsensusCluster*> selected;
  for (int k = 0; k < 2; ++k) {
    ConsensusCluster* best = nullptr;
    for (ConsensusCluster& cl : clusters)
      if (std::find(selected.begin(), selected.end(), &cl) == selected.end() &&
          (!best || cl.members.size() > best->members.size()))
        best = &cl;
    if (best) selected.push_back(best);
  }
  // Clips that support no haplotype: those of the clusters left out, and
  // one-sided ones that agree with no haplotype or with both.
  std::vector<AlignedClip> unsupporting;
  if (hapBam)
    for (ConsensusCluster& cl : clusters)
      if (std::find(selected.begin(), selected.end(), &cl) == selected.end())
        unsupporting.insert(unsupporting.end(), cl.members.begin(), cl.members.end());
  // Reads reaching only one side join the one haplotype they agree with.
  for (auto& [name, pair] : combined) {
    if (pair.both() || pair.none()) continue;
    const int side = pair.bnds[0].read ? 0 : 1;
    const ClipEnd& end = pair.bnds[side];
    const int32_t hl = hardClipBefore(*end.read);
    std::vector<size_t> matched;
    AlignedClip test, last;
    for (size_t k = 0; k < selected.size(); ++k) {
      const int32_t L = int32_t(selected[k]->consensus.size());
      AlignedClip c;
      c.read = end.read;
      c.lpos = sExt;
      c.rpos = eExt;
      if (side == 0) {
        c.beg = end.off;
        c.end = std::min(end.off + L, hl + end.read->len);
      } else {
        c.end = end.off;
        c.beg = std::max(end.off - L, hl);
      }
      // Offsets count the hard clip; the bases do not.
      c.beg -= hl;
      c.end -= hl;
      c.shared = side == 0 ? sv::BandAnchor::kStart : sv::BandAnchor::kEnd;
      last.read = c.read;
      last.beg = c.beg;
      last.end = c.end;
      last.shared = c.shared;
      if (alignOneSided(selected[k]->consensus, c, c.shared, p)) {
        matched.push_back(k);
        test = c;
      }
    }
    if (matched.size() == 1)
      selected[matched[0]]->members.push_back(test);
    else if (hapBam && last.read)
      unsupporting.push_back(last);
  }

  // Haplotypes: the reference window, then each selected consensus that
  // differs from it.
  const uint32_t width = eExt - sExt;
  std::string refWindow(width, '\0');
  // Past the contig's end the window stays zero: no event there passes.
  (void)fa->getSequence(chrom, sExt, eExt, refWindow.data());
  struct Hap {
    std::string bases;
    Cigar cigar;
    size_t clips = 0;
    const std::vector<AlignedClip>* members = nullptr;
  };
  std::vector<Hap> haps(1);
  haps[0].bases = refWindow;
  haps[0].cigar.push_back(Cigar::element(width, CIGAR_M));
  for (ConsensusCluster* cl : selected) {
    if (cl->consensus == refWindow) {
      haps[0].clips = cl->members.size();
      haps[0].members = &cl->members;
      continue;
    }
    Hap h;
    h.bases = cl->consensus;
    h.clips = cl->members.size();
    h.members = &cl->members;
    haps.push_back(std::move(h));
  }
  static const SWParameters kHapScoring(4, -3, -50, -1);
  for (size_t h = 1; h < haps.size(); ++h) {
    if (haps[h].bases.empty() || refWindow.empty()) continue;
    SWResult res(&haps[h].cigar);
    sv::alignBanded(res, refWindow.data(), int32_t(width), haps[h].bases.data(), int32_t(haps[h].bases.size()),
                    kHapScoring, SMITHWATERMAN::SW_GLOBAL);
    haps[h].cigar = anchorLeadingIndel(haps[h].cigar);
  }
  if (hapBam) {
    SvHapBamRegion region;
    region.templateRead = reads.empty() ? nullptr : reads.front();
    region.contig = chrom;
    region.sExt = sExt;
    region.eExt = eExt;
    region.reference = &refWindow;
    for (const Hap& h : haps) region.haplotypes.push_back({&h.bases, &h.cigar, h.members});
    region.unsupporting = std::move(unsupporting);
    writeRegionHapBam(*hapBam, region);
  }

  // Events: every gap run between two aligned stretches, anchored at the
  // reference base before it.
  struct Entry {
    int32_t hap;
    uint32_t refLen;
    std::string allele;  // anchor base and inserted bases
  };
  std::map<uint32_t, std::vector<Entry>> events;
  for (size_t h = 1; h < haps.size(); ++h) {
    const Hap& hap = haps[h];
    // A consensus that differs from the reference base by base over a
    // stretch (an inverted one) aligns there with scattered gaps that are no
    // events of their own: events amid dense mismatches are left out.
    std::vector<int32_t> mismatchesBefore(width + 1, 0);
    {
      int64_t r = 0, q = 0;
      for (uint32_t el : hap.cigar) {
        const uint32_t op = Cigar::getOp(el);
        const int64_t n = Cigar::getLength(el);
        for (int64_t k = 0; k < n && Cigar::consumesReference(op); ++k, ++r) {
          const bool aligned = op == CIGAR_M || op == CIGAR_EQ || op == CIGAR_X;
          mismatchesBefore[size_t(r + 1)] =
              mismatchesBefore[size_t(r)] + (aligned && hap.bases[size_t(q + k)] != refWindow[size_t(r)]);
        }
        if (Cigar::consumesQuery(op)) q += n;
      }
      for (; r < int64_t(width); ++r) mismatchesBefore[size_t(r + 1)] = mismatchesBefore[size_t(r)];
    }
    auto amidMismatches = [&](int64_t from, int64_t to) {
      from = std::max<int64_t>(0, from - kMismatchFlank);
      to = std::min<int64_t>(width, to + kMismatchFlank);
      return double(mismatchesBefore[size_t(to)] - mismatchesBefore[size_t(from)]) > kMismatchDensity * double(to - from);
    };
    int64_t r = 0, q = 0, previousEnd = 0;
    for (size_t i = 0; i < hap.cigar.size();) {
      const uint32_t op = Cigar::getOp(hap.cigar[i]);
      const int64_t n = Cigar::getLength(hap.cigar[i]);
      if (op == CIGAR_M || op == CIGAR_EQ || op == CIGAR_X) {
        r += n;
        q += n;
        ++i;
        continue;
      }
      int64_t del = 0;
      std::string ins;
      const int64_t r0 = r, q0 = q;
      for (; i < hap.cigar.size(); ++i) {
        const uint32_t o = Cigar::getOp(hap.cigar[i]);
        const int64_t k = Cigar::getLength(hap.cigar[i]);
        if (o == CIGAR_D) {
          del += k;
          r += k;
        } else if (o == CIGAR_I) {
          ins += hap.bases.substr(size_t(q), size_t(k));
          q += k;
        } else if (o == CIGAR_S) {
          q += k;
        } else {
          break;
        }
      }
      if (r0 == 0 || q0 == 0 || (del == 0 && ins.empty())) continue;
      // Shifted left as far as the sequence repeats, so that the same event
      // gets one position whichever way the alignment placed its gap.
      int64_t a = r0 - 1;
      if (ins.empty()) {
        while (a > previousEnd && refWindow[size_t(a)] == refWindow[size_t(a + del)]) --a;
      } else if (del == 0) {
        while (a > previousEnd && refWindow[size_t(a)] == ins.back()) {
          ins.insert(ins.begin(), refWindow[size_t(a)]);
          ins.pop_back();
          --a;
        }
      }
      previousEnd = r;
      if (amidMismatches(a, a + 1 + del)) continue;
      bool ok = true;
      for (int64_t k = a; k <= a + del && ok; ++k) ok = isAcgt(refWindow[size_t(k)]);
      for (char c : ins) ok = ok && isAcgt(c);
      if (!ok) continue;
      events[sExt + uint32_t(a)].push_back(Entry{int32_t(h), uint32_t(del + 1), refWindow.substr(size_t(a), 1) + ins});
    }
  }
  char phaseSet[128];
  std::snprintf(phaseSet, sizeof phaseSet, "%s_%u_%u", chrom, sExt, eExt);
  for (auto& [pos, entries] : events) {
    uint32_t refLen = 0;
    int64_t size = 0;
    for (const Entry& en : entries) {
      refLen = std::max(refLen, en.refLen);
      size = std::max<int64_t>(size, std::llabs(int64_t(en.refLen) - int64_t(en.allele.size())));
    }
    if (size < p.minSvSize) continue;
    const size_t at = pos - sExt;
    std::vector<std::string> alleles{refWindow.substr(at, refLen)};
    std::vector<std::vector<int32_t>> hapsOf(1);
    std::vector<bool> marked(haps.size(), false);
    for (const Entry& en : entries) {
      marked[size_t(en.hap)] = true;
      const std::string text = refWindow.substr(at, 1) + en.allele.substr(1) +
                               refWindow.substr(at + en.refLen, refLen - en.refLen);
      auto it = std::find(alleles.begin(), alleles.end(), text);
      if (it == alleles.end()) {
        alleles.push_back(text);
        hapsOf.push_back({en.hap});
      } else {
        hapsOf[size_t(it - alleles.begin())].push_back(en.hap);
      }
    }
    for (size_t h = 0; h < haps.size(); ++h)
      if (!marked[h]) hapsOf[0].push_back(int32_t(h));
    std::sort(hapsOf[0].begin(), hapsOf[0].end());
    SVCalledCandidate rec;
    rec.bnds[0] = {tid, pos, true};
    rec.bnds[1] = {tid, pos + refLen, false};
    rec.len = 0;
    rec.split = true;
    rec.consensuses.assign(alleles.begin() + 1, alleles.end());
    for (const std::vector<int32_t>& hs : hapsOf) {
      int32_t depth = 0;
      for (int32_t h : hs) depth += int32_t(haps[size_t(h)].clips);
      rec.alleleDepths.push_back(depth);
    }
    rec.phaseSet = phaseSet;
    rec.phaseMode = int32_t(haps.size());
    rec.alleleHaplotypes = hapsOf;
    out.push_back(std::move(rec));
  }
  lastLoc = int32_t(eExt);
  return 0;
}

void SvCaller::Worker::callCandidate(SVCalledCandidate& c, std::deque<SVCalledCandidate>& out) {
  out.clear();
  if (isLocalCandidate(c, param.maxSvSize)) {
    const int64_t widest = std::max(int64_t(c.pos0Max) - c.pos0Min, int64_t(c.pos1Max) - c.pos1Min);
    if (param.indelIgnoreBnd || widest > param.minSvSize) {
      const int32_t status = callRegion(c.bnds[0].tid, std::min(c.pos0Min, c.pos1Min),
                                        std::max(c.pos0Max, c.pos1Max), out);
      if (status >= 2) out.clear();
    }
    return;
  }
  if (param.ignoreBnd) return;
  c.callFlags = 0;
  const int64_t distLoc = std::llabs(int64_t(c.bnds[1].pos) - int64_t(c.bnds[0].pos));
  if (c.bnds[0].tid == c.bnds[1].tid && distLoc <= param.maxVarSizeBndf && c.len <= param.maxVarSizeBndf &&
      distLoc == c.len)
    c.callFlags |= 1;
  if (param.maxDepth < 0) return;
  callBetweenBreakends(c, out);
  if (!out.empty()) c.callFlags |= 8;
}

// Where the breakend at refPos lies on the read (offset on the unclipped
// read, the leading hard clip counted), looking from the side the read's
// piece lies on: a '+' breakend ends a piece, so the read is scanned from
// its start; a '-' one from its end.  False when the read does not reach
// the breakend through aligned, inserted or clipped bases.
bool readOffsetAtBreakend(const Read& r, uint32_t refPos, bool forward, int32_t& offset) {
  struct El {
    uint32_t kind;
    int64_t rb, re, qb, qe;
  };
  std::vector<El> els;
  CigarWalker w;
  const int64_t lo = std::max<int64_t>(0, int64_t(refPos) - 200);
  CigarWalker::init(r, w, int32_t(lo), int32_t(refPos + 200),
                    kCigarKindMatch | kCigarKindInsertion | kCigarKindDeletion | kCigarKindSoftClip);
  while (CigarWalker::next(r, w)) els.push_back(El{w.kind, w.refBegin, w.refEnd, w.queryBegin, w.queryEnd});
  if (els.empty()) return false;
  const int64_t lead = hardClipBefore(r), trail = hardClipAfter(r);
  const int64_t p = refPos;
  int64_t got = -1;
  if (forward) {
    if (els.front().kind == kCigarKindSoftClip) return false;
    for (size_t i = 0; i < els.size() && got < 0; ++i) {
      const El& e = els[i];
      if ((e.kind == kCigarKindMatch || e.kind == kCigarKindDeletion) && e.rb <= p && p < e.re)
        got = e.qb + (p - e.rb) + lead;
      else if ((e.kind == kCigarKindInsertion || e.kind == kCigarKindSoftClip) && e.rb <= p && p < e.rb + (e.qe - e.qb))
        got = e.qb + (p - e.rb) + lead;
    }
    // A record hard-clipped right at the breakend: its clip is the rest of
    // the read, as a soft clip would be.
    if (got < 0 && trail > 0 && els.back().re == p) got = els.back().qe + lead;
  } else {
    if (els.back().kind == kCigarKindSoftClip) return false;
    for (size_t i = els.size(); i-- > 0 && got < 0;) {
      const El& e = els[i];
      if (e.kind == kCigarKindMatch && e.rb <= p && p < e.re)
        got = e.qb + (p - e.rb) + lead;
      else if (e.kind == kCigarKindDeletion && e.rb <= p && p < e.re)
        got = e.qe - (e.re - p) + lead;
      else if ((e.kind == kCigarKindInsertion || e.kind == kCigarKindSoftClip) && e.re - (e.qe - e.qb) < p && p < e.re)
        got = e.qe - (e.re - p) + lead;
    }
  }
  if (got <= 0 || got >= lead + r.len + trail) return false;
  offset = int32_t(got);
  return true;
}

double breakendTolerance(int64_t expected) { return 0.1 * double(std::max<int64_t>(200, expected)); }

int32_t upperMedian(std::vector<int32_t> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool readSequence(const Read& r, int32_t pos, int32_t len, bool after, bool reverse, std::string& out) {
  out.clear();
  if (len < 0) return false;
  if (len == 0) return true;
  const int64_t q = int64_t(pos) - hardClipBefore(r);
  const int64_t from = after == reverse ? q - len : q;
  if (from < 0 || from + len > r.len) return false;
  out.assign(const_cast<Read&>(r).getBases() + from, size_t(len));
  if (reverse) {
    std::reverse(out.begin(), out.end());
    for (char& c : out) c = complementBase(c);
  }
  return true;
}

namespace {

// Bases of `alt` in M elements when aligned to `ref` (1, -4, -6, -1, free
// ends), the offset of the alignment on ref and the reference bases it
// spans.
struct Coverage {
  int64_t matched = 0, offset = 0, refSpan = 0;
};
Coverage alignCoverage(const std::string& ref, const std::string& alt) {
  Coverage c;
  if (ref.empty() || alt.empty()) return c;
  static const SWParameters kScoring(1, -4, -6, -1);
  Cigar cigar;
  SWResult result(&cigar);
  SWPairwiseAlignment(SMITHWATERMAN::SW_CLIP_ENDS)
      .align(result, ref.data(), int32_t(ref.size()), alt.data(), int32_t(alt.size()), kScoring);
  c.offset = std::max(result.offset, 0);
  for (uint32_t e : cigar) {
    if (Cigar::getOp(e) == CIGAR_M) c.matched += Cigar::getLength(e);
    if (Cigar::consumesReference(Cigar::getOp(e))) c.refSpan += Cigar::getLength(e);
  }
  return c;
}

}  // namespace

bool sequencesMatch(const std::string& a, const std::string& b, int32_t len) {
  if (len < 20) return true;
  return double(alignCoverage(a, b).matched) >= 0.8 * len;
}

bool alignmentCovers(const std::string& ref, const std::string& alt, bool fromRefStart, bool toRefEnd) {
  const Coverage c = alignCoverage(ref, alt);
  const double expected = double((toRefEnd ? int64_t(ref.size()) : c.refSpan + c.offset) - (fromRefStart ? 0 : c.offset));
  return double(c.matched) >= 0.8 * expected;
}

bool matchBreakendFlanks(const Read& r, int32_t offset, const std::string& hap, const std::string& alt, bool forward) {
  const int64_t q = int64_t(offset) - hardClipBefore(r);
  if (q < 0 || q > r.len || hap.empty() || alt.empty()) return false;
  const char* bases = const_cast<Read&>(r).getBases();
  // The text the bases before the offset should show, and the one after.
  const std::string& before = forward ? hap : alt;
  const std::string& after = forward ? alt : hap;
  const int64_t n = std::min<int64_t>(int64_t(before.size()), q);
  const int64_t k = std::min<int64_t>(int64_t(after.size()), r.len - q);
  if (n <= 0 || k <= 0) return false;
  return alignmentCovers(before, std::string(bases + q - n, size_t(n)), false, true) &&
         alignmentCovers(after, std::string(bases + q, size_t(k)), true, false);
}

void SvCaller::Worker::callBetweenBreakends(const SVCalledCandidate& c, std::deque<SVCalledCandidate>& out) {
  const SvParam& p = param;
  const int64_t expected = c.len;
  const double tolerance = breakendTolerance(expected);
  ReadList sides[2];
  for (int k = 0; k < 2; ++k) {
    const uint32_t pos = c.bnds[k].pos;
    fetch(c.bnds[k].tid, pos < 5 ? 0 : pos - 5, pos + 5, sides[k], k ? right() : cache.get());
  }
  if (int32_t(sides[0].size()) > p.maxDepth && int32_t(sides[1].size()) > p.maxDepth) return;
  std::vector<Read*> readIndex;
  std::vector<ClipPair> clipTable;
  std::map<Read*, size_t> number;
  for (int k = 0; k < 2; ++k)
    for (Read* r : sides[k]) {
      auto [it, added] = number.try_emplace(r, readIndex.size());
      if (added) {
        readIndex.push_back(r);
        clipTable.emplace_back();
      }
    }
  for (int k = 0; k < 2; ++k)
    for (Read* r : sides[k]) {
      int32_t off;
      if (readOffsetAtBreakend(*r, c.bnds[k].pos, c.bnds[k].forward, off))
        clipTable[number[r]].bnds[k] = ClipEnd{r, false, c.bnds[k].pos, off};
    }
  std::map<std::string, ClipPair> combined = combineByName(readIndex, clipTable, hardClippedPrimaries);
  std::vector<AlignedClip> accepted;
  std::vector<int32_t> distances;
  std::vector<const ClipEnd*> oneSided[2];
  int32_t spanRejected = 0;
  for (auto& [name, pair] : combined) {
    if (!pair.both()) {
      if (!pair.none()) oneSided[pair.bnds[0].read ? 0 : 1].push_back(&pair.bnds[pair.bnds[0].read ? 0 : 1]);
      continue;
    }
    int32_t dist = pair.bnds[1].off - pair.bnds[0].off;
    if (pair.bnds[0].flipped) dist = -dist;
    if (std::fabs(double(dist - expected)) >= tolerance) {
      ++spanRejected;
      continue;
    }
    AlignedClip a;
    a.read = pair.bnds[0].read;
    a.beg = std::min(pair.bnds[0].off, pair.bnds[1].off);
    a.end = std::max(pair.bnds[0].off, pair.bnds[1].off);
    a.lpos = pair.bnds[0].pos;
    a.rpos = pair.bnds[1].pos;
    a.reverse = pair.bnds[0].flipped;
    accepted.push_back(std::move(a));
    distances.push_back(dist);
  }
  if (accepted.empty()) return;
  const int32_t median = upperMedian(distances);
  std::string consensus;
  if (median > 0) {
    consensus = clipSequence(accepted.front());
    // Clips without bases (reads that join the breakends directly) count as
    // reads but cannot be aligned.
    std::vector<AlignedClip> withBases;
    for (const AlignedClip& a : accepted)
      if (a.end > a.beg) withBases.push_back(a);
    refine(consensus, withBases);
  }
  SVCalledCandidate call = c;
  call.len = median < 0 ? median : int32_t(consensus.size());
  // Bases inserted at one point get the reference base before them, as an
  // insertion's allele does.  A junction without inserted bases keeps its
  // empty sequence: a copied reference base would read as inserted.
  if (c.bnds[0].tid == c.bnds[1].tid && c.bnds[0].pos == c.bnds[1].pos && c.bnds[0].pos > 0) {
    --call.bnds[0].pos;
    char base = 'N';
    (void)fa->getSequence(contigs.name(c.bnds[0].tid), call.bnds[0].pos, call.bnds[0].pos + 1, &base);
    consensus.insert(consensus.begin(), base);
  }
  // Reads reaching one breakend only: they carry the junction when their
  // bases there agree with the first accepted read's on both sides of it.
  const AlignedClip& best = accepted.front();
  const int32_t L = best.read->len, ends[2] = {best.beg, best.end};
  const int32_t span = best.end - best.beg;
  int32_t matching[2] = {0, 0}, other[2] = {0, 0};
  int32_t hapLen[2];
  for (int k = 0; k < 2; ++k) hapLen[k] = std::max(0, std::min(50, c.bnds[k].forward ? ends[k] : L - ends[k]));
  for (int k = 0; k < 2; ++k) {
    std::string hap, alt;
    if (span + hapLen[1 - k] > 0) {
      const int32_t x = ends[k];
      const int32_t a = c.bnds[k].forward ? std::min(L - x, span + hapLen[1 - k]) : std::min(x, span + hapLen[1 - k]);
      const std::string bases(const_cast<Read*>(best.read)->getBases(), size_t(L));
      if (c.bnds[k].forward) {
        hap = bases.substr(size_t(x - hapLen[k]), size_t(hapLen[k]));
        alt = bases.substr(size_t(x), size_t(a));
      } else {
        hap = bases.substr(size_t(x), size_t(hapLen[k]));
        alt = bases.substr(size_t(x - a), size_t(a));
      }
    }
    for (const ClipEnd* e : oneSided[k]) {
      const bool match = !hap.empty() && !alt.empty() && matchBreakendFlanks(*e->read, e->off, hap, alt, c.bnds[k].forward);
      ++(match ? matching[k] : other[k]);
    }
  }
  const int32_t sa = int32_t(accepted.size());
  call.spanDepth = {spanRejected, sa};
  call.leftOnlyDepth = {other[0], matching[0]};
  call.rightOnlyDepth = {other[1], matching[1]};
  // The side with fewer reads counted gives the depths (the left among equals).
  const int32_t side = other[0] + matching[0] <= other[1] + matching[1] ? 0 : 1;
  call.alleleDepths = {other[side] + spanRejected, matching[side] + sa};
  call.consensuses = {consensus};
  out.push_back(std::move(call));
}

namespace {

std::vector<bool> markRepeatedCalls(const std::vector<SVCalledCandidate>& called, const SvParam& param) {
  struct Summary {
    int32_t tid = -1;
    int64_t pos = 0, size = 0, depth = 0;
  };
  std::vector<Summary> sums(called.size());
  for (size_t i = 0; i < called.size(); ++i) {
    const SVCalledCandidate& r = called[i];
    if (!isLocalCandidate(r, param.maxSvSize) || r.consensuses.empty()) continue;
    const int64_t d = int64_t(r.bnds[1].pos) - int64_t(r.bnds[0].pos);
    Summary& s = sums[i];
    for (const std::string& c : r.consensuses)
      if (std::llabs(int64_t(c.size()) - d) > std::llabs(s.size)) s.size = int64_t(c.size()) - d;
    if (s.size == 0) continue;
    s.tid = r.bnds[0].tid;
    s.pos = r.bnds[0].pos;
    for (int32_t a : r.alleleDepths) s.depth += a;
  }
  std::vector<bool> repeated(called.size(), false);
  for (size_t i = 0; i < called.size(); ++i) {
    if (sums[i].tid < 0) continue;
    for (size_t j = i; j-- > 0;) {
      if (sums[j].tid != sums[i].tid || sums[i].pos - sums[j].pos > kRepeatWindow) break;
      if (repeated[j] || sums[j].tid < 0 || (sums[i].size > 0) != (sums[j].size > 0) ||
          called[i].phaseSet == called[j].phaseSet)
        continue;
      const int64_t a = std::llabs(sums[i].size), b = std::llabs(sums[j].size);
      if (std::min(a, b) * 10 < std::max(a, b) * 9) continue;
      // The same event called from two overlapping regions: the call
      // with more reads stands (the earlier one among equals).
      if (sums[i].depth > sums[j].depth) {
        repeated[j] = true;
      } else {
        repeated[i] = true;
        break;
      }
    }
  }
  return repeated;
}

}  // namespace

// ---- the stage -----------------------------------------------------------------

SvCaller::SvCaller(const SvParam& param, const SvContigs& contigs, FAHandle* reference, ReadCache* reads,
                   thread_coop* pool)
    : param_(param), contigs_(contigs), reference_(reference), reads_(reads), pool_(pool) {}

void SvCaller::loadCandidates(const std::deque<SVCandidateWithReads>& cands) {
  for (const SVCandidateWithReads& c : cands) {
    if (!contigs_.primary[size_t(c.bnds[0].tid)] && !contigs_.primary[size_t(c.bnds[1].tid)]) continue;
    SVCalledCandidate x;
    static_cast<SvEdge&>(x) = c;
    x.support = c.support;
    x.pos0Min = c.pos0Min;
    x.pos0Max = c.pos0Max;
    x.pos1Min = c.pos1Min;
    x.pos1Max = c.pos1Max;
    candidates.push_back(std::move(x));
  }
}

namespace {

// The local region [lo, hi] of a local candidate.
std::pair<uint32_t, uint32_t> localRegion(const SVCalledCandidate& c) {
  const int64_t d = int64_t(c.bnds[1].pos) - int64_t(c.bnds[0].pos);
  if (d >= 100000 && c.len <= d) return {c.pos0Min, c.pos0Max};
  return {std::min(c.pos0Min, c.pos1Min), std::max(c.pos0Max, c.pos1Max)};
}

}  // namespace

void SvCaller::buildShards(std::deque<std::deque<Cluster>>& shards) {
  std::deque<Cluster> clusters;
  Cluster group;
  uint32_t gs = 0, ge = 0;
  const uint32_t margin = uint32_t(param_.callGroupMargin);
  auto close = [&]() {
    if (group.empty()) return;
    if (int32_t(group.size()) > param_.callGroupMaxCount || ge - gs > uint32_t(param_.callGroupMaxSpan)) {
      const size_t n = group.size();
      std::vector<int64_t> ends(n), starts(n), gaps(n, 0);
      for (size_t i = 0; i < n; ++i) {
        auto [lo, hi] = localRegion(*group[i]);
        ends[i] = std::max<int64_t>(i ? ends[i - 1] : INT64_MIN, int64_t(hi) + margin);
        starts[i] = std::max<int64_t>(int64_t(lo) - margin, 0);
      }
      for (size_t i = n - 1; i-- > 0;) starts[i] = std::min(starts[i], starts[i + 1]);
      for (size_t i = 0; i + 1 < n; ++i) gaps[i] = ends[i] - starts[i + 1];
      std::vector<int32_t> cuts{0, int32_t(n)};
      splitGroup(param_.callGroupMaxSpan, param_.callGroupMaxCount, ends, starts, gaps, 0, int32_t(n), cuts);
      std::sort(cuts.begin(), cuts.end());
      for (size_t k = 1; k < cuts.size(); ++k)
        clusters.emplace_back(group.begin() + cuts[k - 1], group.begin() + cuts[k]);
    } else {
      clusters.push_back(group);
    }
    group.clear();
  };
  for (SVCalledCandidate& c : candidates) {
    if (!c.split) continue;
    if (!isLocalCandidate(c, param_.maxSvSize)) {
      if (!param_.ignoreBnd) clusters.push_back(Cluster{&c});
      continue;
    }
    auto [cs, ce] = localRegion(c);
    if (!group.empty() && c.bnds[0].tid == group.front()->bnds[0].tid && cs < ge + margin && ce + margin > gs) {
      group.push_back(&c);
      gs = std::min(gs, cs);
      ge = std::max(ge, ce);
      continue;
    }
    close();
    group.push_back(&c);
    gs = cs;
    ge = ce;
  }
  close();
  int32_t tid = -1;
  uint32_t anchor = 0;
  for (Cluster& cl : clusters) {
    const SvBreakend& b = cl.front()->bnds[0];
    if (shards.empty() || b.tid != tid || b.pos > anchor + uint32_t(param_.groupShardSize)) {
      shards.emplace_back();
      tid = b.tid;
      anchor = b.pos;
    }
    shards.back().push_back(std::move(cl));
  }
  std::fprintf(stderr, "Total %d Clusters shards\n", int32_t(shards.size()));
}

void SvCaller::callShard(int32_t index, std::deque<Cluster>& shard, std::deque<SVCalledCandidate>& out) {
  out.clear();
  // Each shard starts afresh, so that its calls never depend on which
  // shards the same worker called before.
  Worker w(*this);
  const auto began = std::chrono::steady_clock::now();
  if (param_.debug)
    std::fprintf(stderr, "Call sv cluster shard %d (%d) begin, peakmem=%d:\n", index, int32_t(shard.size()),
                 int32_t(peakMemoryBytes() >> 20));
  std::deque<SVCalledCandidate> got;
  for (size_t j = 0; j < shard.size(); ++j) {
    const int32_t cid = index * 10000 + int32_t(j);
    std::vector<SVCalledCandidate*> local, bnd;
    for (SVCalledCandidate* c : shard[j]) (isLocalCandidate(*c, param_.maxSvSize) ? local : bnd).push_back(c);
    int32_t u = 0;
    auto keep = [&](int32_t rid) {
      for (SVCalledCandidate& r : got) {
        r.clusterId = cid;
        r.recordId = rid;
        out.push_back(std::move(r));
      }
      got.clear();
    };
    if (local.size() == 1) {
      w.callCandidate(*local[0], got);
      keep(0);
      u = 1;
    } else if (local.size() > 1) {
      uint32_t start = local[0]->bnds[0].pos, end = start;
      for (SVCalledCandidate* c : local) {
        start = std::min({start, c->pos0Min, c->pos1Min});
        end = std::max({end, c->pos0Max, c->pos1Max});
      }
      const int32_t status = w.callRegion(local[0]->bnds[0].tid, start, end, got);
      if (status == 1) {
        got.clear();
      } else if (status == 0) {
        keep(0);
        u = 1;
      } else {
        for (SVCalledCandidate* c : local) {
          w.callCandidate(*c, got);
          keep(u++);
        }
      }
    }
    for (SVCalledCandidate* c : bnd) {
      w.callCandidate(*c, got);
      keep(u++);
    }
  }
  if (param_.debug)
    std::fprintf(stderr, "Call sv cluster shard %d (%d) end, runtime:%.3fs peakmem=%d\n", index,
                 int32_t(shard.size()),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(),
                 int32_t(peakMemoryBytes() >> 20));
  if (w.hardClippedPrimaries) {
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    hardClippedPrimaries += w.hardClippedPrimaries;
  }
}

namespace {

// The relative work of calling a cluster shard: per cluster, its widened
// region and longest event, squared.
double estimatedCost(const std::deque<SvCaller::Cluster>& shard) {
  double cost = 0;
  for (const SvCaller::Cluster& cl : shard) {
    int64_t span = 0, longest = 0;
    for (const SVCalledCandidate* c : cl) {
      span = std::max<int64_t>(span, int64_t(std::max(c->pos0Max, c->pos1Max)) - std::min(c->pos0Min, c->pos1Min));
      const int64_t d = int64_t(c->bnds[1].pos) - int64_t(c->bnds[0].pos);
      longest = std::max<int64_t>({longest, c->len < 0 ? -int64_t(c->len) : c->len, d < 0 ? -d : d});
    }
    const double w = double(span + longest + 2000);
    cost += w * w;
  }
  return cost;
}

}  // namespace

void SvCaller::run(VCFHeader& header, const std::string& path) {
  GenomeIndex::Param ip;
  ip.format = "vcf";
  VCFWriter writer("SvCaller", ip);
  writer.open(path.c_str());
  if (writer.index) writer.index->setContigs(contigs_.list);
  writer.writeHeader(header);
  std::fputs("Cluster candidates ...\n", stderr);
  std::deque<std::deque<Cluster>> shards;
  buildShards(shards);
  std::fputs("Calling candidates ...\n", stderr);
  std::vector<std::deque<SVCalledCandidate>> results(shards.size());
  if (pool_ && pool_->workerCount() != 1) {
    // The costliest shards first, so that no large one starts when the
    // others are nearly done and leaves the workers idle behind it.  A shard
    // costs about the square of its regions' widths, clips aligned to
    // consensuses of their length; each keeps its own result slot.
    std::vector<std::pair<double, size_t>> order;
    for (size_t i = 0; i < shards.size(); ++i) order.emplace_back(-estimatedCost(shards[i]), i);
    std::sort(order.begin(), order.end());
    std::vector<std::future<void>> futures;
    for (const auto& [cost, i] : order)
      futures.push_back(pool_->submit([this, i, &shards, &results] { callShard(int32_t(i), shards[i], results[i]); }));
    for (auto& f : futures) pool_->wait(f);
    for (auto& f : futures) f.get();
  } else {
    for (size_t i = 0; i < shards.size(); ++i) callShard(int32_t(i), shards[i], results[i]);
  }
  std::vector<SVCalledCandidate> called;
  for (auto& r : results)
    for (auto& c : r) called.push_back(std::move(c));
  std::sort(called.begin(), called.end(), calledBefore);
  const std::vector<bool> repeated = markRepeatedCalls(called, param_);
  // Lines in the order of what they show: a breakend's REF base may lie
  // before its stored position.
  struct Line {
    int32_t tid;
    SvRecordText text;
  };
  std::vector<Line> written;
  for (size_t i = 0; i < called.size(); ++i) {
    SvRecordText text;
    if (!repeated[i] && formatCalledRecord(called[i], param_, contigs_, reference_, text))
      written.push_back(Line{called[i].bnds[0].tid, std::move(text)});
  }
  std::stable_sort(written.begin(), written.end(), [](const Line& a, const Line& b) {
    return std::tie(a.tid, a.text.start, a.text.end, a.text.line) < std::tie(b.tid, b.text.start, b.text.end, b.text.line);
  });
  int32_t currentContig = -1;
  for (const Line& l : written) {
    if (l.tid != currentContig) {
      writer.beginContig(contigs_.name(l.tid));
      currentContig = l.tid;
    }
    VCFWriter::RecordScope(writer, l.text.start, l.text.end).printf("%s\n", l.text.line.c_str());
  }
  writer.close();
}

std::string SvCaller::callStatusText() const {
  std::string out;
  for (const SVCalledCandidate& c : candidates) {
    SVCandidateWithReads view;
    static_cast<SvEdge&>(view) = c;
    view.support = c.support;
    view.pos0Min = c.pos0Min;
    view.pos0Max = c.pos0Max;
    view.pos1Min = c.pos1Min;
    view.pos1Max = c.pos1Max;
    out += formatCandidate(view, contigs_) + "\t";
    if (c.callFlags & 1) out += 'M';
    if (c.callFlags & 2) out += 'L';
    if (c.callFlags & 4) out += 'R';
    out += (c.callFlags & 8) ? '1' : (c.callFlags & 16) ? '2' : '0';
    out += '\n';
  }
  return out;
}
