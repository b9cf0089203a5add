/*
 * Checks whether the clipped bases of one split-read item carry on into another item's bases
 * across a junction, using 2-bit packed sequences. Word helpers compare up to 32 bases per XOR and
 * find the first mismatch from the lowest or highest differing bit. K-mer helpers index one
 * sequence and take a candidate's junction-centred k-mer. The seeded path (makeSeededBND over
 * seededMatch) extends an exact k-mer hit both ways; the partial path (matchPointPair over
 * makePartialBND and checkPartialMatch2) tries a run of offsets. Both fill a BNDIndex only on
 * success, moving the anchor for overlapping bases and copying any inserted bases; setJunctionKmer
 * must run on the candidate before the seeded test.
 */
#include "algo/TNsv/SvMatch.h"

#include <algorithm>
#include <cstdlib>

namespace {

// m (1..32) bases from absolute index `start`, first in the lowest bits.
// The next word is touched only when the bases reach into it.
inline uint64_t fetchBases(const uint64_t* words, uint64_t start, uint32_t m) {
  const uint64_t word = start / kBasesPerWord;
  const uint32_t lane = uint32_t(start % kBasesPerWord);
  uint64_t v = words[word] >> (2 * lane);
  // lane != 0 keeps the shift below 64, where it would be undefined. With start 30 and m 4, lanes
  // 30 and 31 come from word 0, and word 1's first two bases land at bits 4..7.
  if (lane != 0 && lane + m > uint32_t(kBasesPerWord)) v |= words[word + 1] << (64 - 2 * lane);
  // A full 32-base fetch skips the mask, because shifting 1 by 64 is undefined. Otherwise only the
  // low 2m bits are kept, so bases past the request can never show up as a mismatch.
  return m == uint32_t(kBasesPerWord) ? v : v & ((uint64_t(1) << (2 * m)) - 1);
}

// A right clip's breakpoint is the base before its position.
uint32_t positionOf(const PointMtStruct& item) { return item.side == 'R' ? item.pos - 1 : item.pos; }

// Ends of one contig that, once moved over their overlapping bases, join a
// base to the next one describe the reference itself, not a rearrangement:
// the two items then see the two ends of one stretch whose clips hold the
// same outside sequence (the source of a copied insertion), and taking them
// as a pair would claim both items for no event.
bool joinsReferenceNeighbours(const PointMtStruct& x, int64_t posX, const PointMtStruct& y, int64_t posY,
                              const PairRequest& request) {
  if (request.contigX != request.contigY || x.side == y.side) return false;
  // Example: on one contig, x a right clip at 100 and y a left clip at 101 are adjacent and
  // refused; with y at 102 the pair is kept.
  return x.side == 'R' ? posY == posX + 1 : posX == posY + 1;
}

}  // namespace

PackedSequence packRightAligned(const std::string& bases) {
  PackedSequence s;
  const size_t words = packedWordCount(bases.size());
  // At least one word is allocated, so even an empty string gets a view into a non-empty vector.
  s.words.assign(std::max<size_t>(words, 1), 0);
  // offset is the number of unused lanes before the first base, so the last base sits in the top
  // lane of the last word. If 40 bases take two words, offset is 24 and base 0 is at packed index
  // 24.
  const uint32_t offset = uint32_t(words * kBasesPerWord - bases.size());
  for (size_t t = 0; t < bases.size(); ++t) {
    const size_t i = offset + t;
    s.words[i / kBasesPerWord] |= uint64_t(encodeBase(bases[t])) << (2 * (i % kBasesPerWord));
  }
  // The view points into s.words. Moving the result keeps that buffer, but a copy's view still
  // points at the original words.
  s.view = {s.words.data(), offset, uint32_t(bases.size())};
  return s;
}

uint32_t forwardMatchLength(const uint64_t* A, uint32_t a, const uint64_t* B, uint32_t b, int32_t n) {
  uint32_t count = 0;
  while (int64_t(count) < n) {
    // The last step is cut to the bases still owed, so bases past n never count.
    const uint32_t m = uint32_t(std::min<int64_t>(kBasesPerWord, n - count));
    const uint64_t x = fetchBases(A, uint64_t(a) + count, m) ^ fetchBases(B, uint64_t(b) + count, m);
    // The first base is in the lowest bits, so the lowest differing bit marks the first mismatch.
    // Example: a mismatch in lane 5 sets bit 10 or 11, ctz/2 is 5, and count + 5 is returned.
    if (x) return count + uint32_t(__builtin_ctzll(x)) / 2;
    count += m;
  }
  return count;
}

uint32_t backwardMatchLength(const uint64_t* A, uint32_t a, const uint64_t* B, uint32_t b, int32_t n) {
  // Never before the first base of either sequence.
  n = int32_t(std::min<int64_t>({int64_t(n), int64_t(a) + 1, int64_t(b) + 1}));
  uint32_t count = 0;
  while (int64_t(count) < n) {
    const uint32_t m = uint32_t(std::min<int64_t>(kBasesPerWord, n - count));
    // This fetches the m bases that end at a - count. The clamp of n to a + 1 and b + 1 keeps the
    // start index at 0 or above.
    const uint64_t x = fetchBases(A, uint64_t(a) - count - m + 1, m) ^ fetchBases(B, uint64_t(b) - count - m + 1, m);
    if (x) {
      // Going backward, the mismatch nearest the end is the highest differing lane, and every lane
      // above it matched. Example: m 32 with the top mismatch in lane 29 adds 32 - 1 - 29 = 2
      // equal bases.
      const uint32_t lane = uint32_t(63 - __builtin_clzll(x)) / 2;
      return count + (m - 1 - lane);
    }
    count += m;
  }
  return count;
}

uint64_t packedKmer(const PackedView& v, uint32_t start, uint32_t k) {
  uint64_t kmer = 0;
  // The k-mer is read one base at a time through the view's offset, so it may span a word
  // boundary; k above 32 would shift past 64 bits.
  for (uint32_t i = 0; i < k; ++i) kmer |= uint64_t(v.base(start + i)) << (2 * i);
  return kmer;
}

KmerIndex buildKmerIndex(const PackedView& v, uint32_t k) {
  KmerIndex index;
  // Every start that holds a full k-mer is indexed in ascending order, so each hit list is sorted.
  // A sequence shorter than k gives an empty index.
  for (uint32_t p = 0; p + k <= v.length; ++p) index[packedKmer(v, p, k)].push_back(p);
  return index;
}

void setJunctionKmer(PointMtStruct& item, uint32_t k) {
  const PackedView v = itemView(item);
  // The clip comes first, so the junction lies at altLen and this start centres the k-mer on it.
  // Example: altLen 30 and k 20 give start 20, which needs at least 40 bases.
  const int64_t start = int64_t(item.altLen) - int64_t(k / 2);
  if (start < 0 || start + k > v.length) {
    item.kmerOffset = -1;
    return;
  }
  item.kmerOffset = int16_t(start);
  item.junctionKmer = packedKmer(v, uint32_t(start), k);
}

bool seededMatch(const PackedView& p, const PackedView& q, uint64_t key, const KmerIndex& index, uint32_t s,
                 uint32_t k, int32_t minimumTotal, int32_t jX, int32_t minimumFlank, bool xIsR, SeededMatch& m) {
  if (int64_t(q.length) < minimumTotal) return false;
  auto hits = index.find(key);
  if (hits == index.end()) return false;
  const int32_t half = int32_t(k / 2);
  for (uint32_t hit : hits->second) {
    // With s at the junction minus k/2 (as setJunctionKmer sets it), q's junction maps to hit +
    // k/2 in p. shift is that point less jX: positive for bases between the breakends, negative
    // for overlapping ones.
    int32_t shift = int32_t(hit) + half - jX;
    // Forward extension stops at p's end or at the point where q's end maps into p.
    const int64_t forwardEnd = std::min<int64_t>(int64_t(hit) + q.length - s, p.length);
    int32_t equalForward = 0;
    for (int64_t i = int64_t(hit) + k; i < forwardEnd && p.base(uint32_t(i)) == q.base(uint32_t(i - hit + s)); ++i)
      ++equalForward;
    // forward counts from the junction: the seed's k - k/2 bases at or after it, plus the equal
    // bases beyond the seed. back counts the seed's k/2 bases before the junction, plus the equal
    // bases before the seed.
    int32_t forward = int32_t(k) - half + equalForward;
    if (forward < minimumFlank) continue;
    int32_t equalBack = 0;
    for (int32_t t = 0; t < int32_t(std::min(hit, s)) && p.base(hit - 1 - uint32_t(t)) == q.base(s - 1 - uint32_t(t));
         ++t)
      ++equalBack;
    int32_t back = half + equalBack;
    if (back < minimumFlank) continue;
    // A hit that fails a flank or the total is skipped. Hits come in ascending position, and the
    // first one that passes is returned.
    if (forward + back < minimumTotal) continue;
    int64_t position = m.position;
    if (shift < 0) {
      // A right clip moves left by the overlap. If that would reach position 0 or below, forward
      // bases beyond minimumFlank are given up to shrink the overlap. Example: position 5, shift
      // -8, forward 12, flank 10 give taken 2 and shift -6; 5 - 6 <= 0, so the hit is skipped.
      if (xIsR && position + shift <= 0) {
        const int32_t taken = forward - minimumFlank;
        shift += taken;
        if (shift < 0 && position + shift <= 0) continue;
        forward = minimumFlank;
        back += taken;
      }
      position += xIsR ? shift : -shift;
    }
    // The matched stretch starts here in each sequence, including the equal bases found before the
    // seed.
    m.startP = hit - uint32_t(equalBack);
    m.startQ = s - uint32_t(equalBack);
    m.forward = forward;
    m.back = back;
    m.total = forward + back;
    m.shift = shift;
    m.position = position;
    return true;
  }
  return false;
}

void extractInsertedBases(int32_t shift, const PackedView& p, uint32_t startP, int32_t jX, int32_t length, bool aIsL,
                          bool bIsR, std::string& insA, std::string& insB) {
  insA.clear();
  insB.clear();
  // reach is how far the matched stretch runs past jX in p. Inserted bases are read from jX on: at
  // most shift of them, never past reach or p's end. Example: shift 3, jX 50, reach 10 copies
  // p[50..52].
  const int64_t reach = int64_t(startP) + length - jX;
  if (shift <= 0 || reach <= 0) return;
  const int64_t n = std::min<int64_t>(shift, reach);
  std::string bases;
  for (int64_t t = 0; t < n && jX + t < int64_t(p.length); ++t) bases += "ACGT"[p.base(uint32_t(jX + t))];
  // A left-clip A and a right-clip B get the bases reverse-complemented.
  insA = aIsL ? reverseComplement(bases) : bases;
  insB = bIsR ? reverseComplement(bases) : bases;
}

bool makeSeededBND(const KmerIndex& index, PointMtStruct& x, const PackedView& p, PointMtStruct& y,
                   const PairRequest& request, int32_t jX, BNDIndex& out) {
  // On one contig the items must be more than minimumDistance and at most maximumDistance apart.
  if (request.contigX == request.contigY) {
    const int64_t d = std::llabs(int64_t(x.pos) - int64_t(y.pos));
    if (!(request.minimumDistance < d && d <= request.maximumDistance)) return false;
  }
  // A candidate left without a junction k-mer (kmerOffset -1) cannot be seeded.
  if (y.kmerOffset < 0) return false;
  SeededMatch m;
  m.position = positionOf(x);
  // The match must cover at least y's whole clip.
  const int32_t minimumTotal = std::max<int32_t>(request.minimumLength, y.altLen);
  if (!seededMatch(p, itemView(y), y.junctionKmer, index, uint32_t(y.kmerOffset), request.k, minimumTotal, jX,
                   request.minimumFlank, x.side == 'R', m))
    return false;
  if (joinsReferenceNeighbours(x, m.position, y, positionOf(y), request)) return false;
  // out is reset only after every test passes, so a failed call leaves it untouched.
  out = BNDIndex{};
  extractInsertedBases(m.shift, p, m.startP, jX, m.total, x.side == 'L', y.side == 'R', out.insA, out.insB);
  out.contigA = request.contigX;
  out.itemA = &x;
  out.posA = uint32_t(m.position);
  out.shift = m.shift;
  // match1 takes the flank before the junction and match2 the flank from it on.
  out.match1 = uint32_t(m.back);
  out.match2 = uint32_t(m.forward);
  out.contigB = request.contigY;
  out.itemB = &y;
  out.posB = positionOf(y);
  return true;
}

bool checkPartialMatch2(const PackedView& p, const PackedView& q, int32_t d, int32_t minimumTotal, int32_t f, int32_t g,
                        int32_t minimumFlank, PartialMatch& m) {
  // q is laid against p shifted by d, so q's base j faces p's base j + d; startP, startQ and
  // length describe their overlap. Example: d 20 with 100 bases in p and 60 in q overlaps
  // p[20..80) with q[0..60).
  const int64_t lenP = p.length, lenQ = q.length;
  const int64_t startP = std::max(d, 0), startQ = std::max(-d, 0);
  const int64_t length = std::min(lenQ - startQ, lenP - startP);
  if (length < minimumTotal || startP >= lenP || startQ >= lenQ) return false;
  // Overlaps shorter than one 32-base word are refused.
  if (length < kBasesPerWord) return false;
  // t is where q's junction g falls in p. If it falls at or before p's start, the forward
  // comparison runs from p's base 0; otherwise it runs from that point in both sequences.
  const int64_t t = int64_t(d) + g;
  int64_t pStart, qStart, u;
  if (t <= 0) {
    pStart = 0;
    qStart = -d;
    u = std::min(lenQ + d, lenP);
  } else {
    pStart = t;
    qStart = g;
    u = std::min(lenP - t, lenQ - g);
  }
  const int64_t forward =
      u > 0 ? forwardMatchLength(p.words, uint32_t(p.offset + pStart), q.words, uint32_t(q.offset + qStart),
                                 int32_t(u))
            : 0;
  // A forward run that stops early is kept only if it covers a flank and the junction lies at
  // least minimumFlank inside the overlap on both sides.
  if (u > 0 && forward < u &&
      !(forward >= minimumFlank && startQ + minimumFlank <= g && g + minimumFlank <= startQ + length))
    return false;
  int64_t backwardCount;
  // The backward count covers the g - startQ overlap bases before q's junction and ends just
  // before the forward start.
  if (pStart <= lenP) {
    const int64_t n = g - startQ;
    backwardCount = n > 0 && pStart > 0 && qStart > 0
                        ? backwardMatchLength(p.words, uint32_t(p.offset + pStart - 1), q.words,
                                              uint32_t(q.offset + qStart - 1), int32_t(n))
                        : 0;
  } else {
    // When the junction falls past p's end, the backward comparison starts from p's last base and
    // the q base aligned with it.
    const int64_t qEnd = qStart + lenP - pStart;
    const int64_t n = qEnd - startQ;
    backwardCount = n > 0 && qEnd > 0 ? backwardMatchLength(p.words, uint32_t(p.offset + lenP - 1), q.words,
                                                            uint32_t(q.offset + qEnd - 1), int32_t(n))
                                      : 0;
  }
  // backward carries one extra base, so the strict flank test below needs backwardCount >=
  // minimumFlank.
  const int64_t backward = backwardCount + 1;
  m.startP = uint32_t(startP);
  m.startQ = uint32_t(startQ);
  m.length = int32_t(length);
  // A mismatch-free overlap is accepted with flanks measured in p around f: from f to the
  // overlap's end, and from the overlap's start to f. Each is 0 when f lies outside the overlap on
  // that side.
  if (forward + (backward - 1) == length) {
    m.forward = int32_t(std::max<int64_t>(startP + length, f) - f);
    m.backward = int32_t(std::max<int64_t>(f, startP) - startP);
    return true;
  }
  if (startQ + minimumFlank > g) return false;
  if (forward + backward < minimumTotal || forward < minimumFlank || startQ + length < g + minimumFlank ||
      backward <= minimumFlank)
    return false;
  m.forward = int32_t(forward);
  m.backward = int32_t(backward);
  return true;
}

bool makePartialBND(PointMtStruct& x, PointMtStruct& y, int32_t i, const PackedView& p, const PairRequest& request,
                    BNDIndex& out) {
  const int32_t minimumTotal = std::max<int32_t>({request.minimumLength, x.altLen, y.altLen});
  PartialMatch m;
  // d = refLen(x) - altLen(y) + i puts y's junction at p's base refLen(x) + i, i bases past x's
  // junction. Example: refLen 50, altLen 30 and i 0 give d 20 and t 50.
  if (!checkPartialMatch2(p, itemView(y), int32_t(x.refLen) - int32_t(y.altLen) + i, minimumTotal, x.refLen, y.altLen,
                          request.minimumFlank, m))
    return false;
  int64_t posA = positionOf(x);
  // A negative i is an overlap and moves x's breakpoint as in the seeded test; a right clip pushed
  // to position 0 or below is refused.
  if (i < 0) {
    if (x.side == 'R' && posA + i <= 0) return false;
    posA += x.side == 'R' ? i : -i;
  }
  if (joinsReferenceNeighbours(x, posA, y, positionOf(y), request)) return false;
  out = BNDIndex{};
  extractInsertedBases(i, p, m.startP, x.refLen, m.length, x.side == 'L', y.side == 'R', out.insA, out.insB);
  out.posA = uint32_t(posA);
  // Here match1 takes the forward flank and match2 the backward one.
  out.match1 = uint32_t(m.forward);
  out.match2 = uint32_t(m.backward);
  out.shift = i;
  out.contigA = request.contigX;
  out.contigB = request.contigY;
  out.itemA = &x;
  out.itemB = &y;
  out.posB = positionOf(y);
  return true;
}

bool sharesSeedKmer(const PointMtStruct& x, const PointMtStruct& y, const std::unordered_set<uint64_t>& kmers,
                    uint32_t k, uint64_t mask) {
  if (kmers.empty()) return false;
  // y's stored junction, last and first k-mers are looked up first.
  if (kmers.count(y.junctionKmer) || kmers.count(y.lastKmer) || kmers.count(y.firstKmer)) return true;
  const PackedView v = itemView(y);
  const int64_t lenY = v.length;
  // a is d at offset 0. When it is negative, y starts before p, and the k-mer at y's base -a,
  // which lines up with p's base 0, is checked after masking.
  const int64_t a = int64_t(x.refLen) - y.altLen;
  if (a < 0 && lenY >= int64_t(k) - a && kmers.count(packedKmer(v, uint32_t(-a), k) & mask)) return true;
  const int64_t b = int64_t(x.altLen) + y.altLen + 1;
  // The k-mer that ends just before y's base b is tried too, when y reaches past b.
  if (int64_t(k) <= b && b < lenY && kmers.count(packedKmer(v, uint32_t(b - k), k))) return true;
  return false;
}

bool matchPointPair(PointMtStruct& x, PointMtStruct& y, const std::unordered_set<uint64_t>& kmers, const PackedView& p,
                    const std::vector<PMUGroup>& groups, const PairRequest& request, int32_t n, uint64_t mask,
                    BNDIndex& out) {
  if (!isActive(x, groups) || !isActive(y, groups)) return false;
  if (request.contigX == request.contigY) {
    const int64_t d = std::llabs(int64_t(x.pos) - int64_t(y.pos));
    if (d <= request.minimumDistance || d > request.maximumDistance) return false;
  }
  // y's own bases must reach the minimum length before any offset is tried.
  if (int64_t(y.altLen) + y.refLen < request.minimumLength) return false;
  if (!sharesSeedKmer(x, y, kmers, request.k, mask)) return false;
  // Offsets run 0, -1 .. -n, then 1 .. n. With n 0 only offset 0 is tried, and with negative n
  // none; out is written only by the first offset that matches.
  for (int32_t i = 0; i >= -n; --i)
    if (makePartialBND(x, y, i, p, request, out)) return true;
  for (int32_t i = 1; i <= n; ++i)
    if (makePartialBND(x, y, i, p, request, out)) return true;
  return false;
}
