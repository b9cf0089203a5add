/*
 * Searches for the single-indel consensus that best explains the reads of one realignment target,
 * and re-places the reads on it when it wins clearly. cleanReads fetches a reference window around
 * the target and builds candidate consensuses from known indels and from reads with one indel. It
 * leaves the reads that already match as they are and gives each other read an AlignedRead.
 * scoreConsensuses, or its pool-task form, sums each read's best ungapped placement per consensus
 * through scoreRead and codeMismatchSum, and the lowest sum wins. The winner is kept only if it
 * lowers the raw mismatch total enough, updateRead places every supporting read and
 * reducesMismatchColumns agrees; kept AlignedReads move into the caller's map and all others are
 * deleted.
 */
#include "algo/realign/Consensus.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <future>
#include <unordered_set>

#include "algo/realign/AlignedRead.h"
#include "algo/realign/IndelPlacement.h"
#include "algo/realign/TargetEvent.h"
#include "base/coop.h"
#include "base/error.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/read/CigarWalker.h"
#include "readdata/read/Read.h"
#include "readdata/vcf/VCFCache.h"

namespace {

// Largest move, in bases, that finalizeUpdate lets a re-placed read make.
constexpr int32_t kMaxMove = 200;
// Bases added on each side of the reads' span when the window is fetched.
constexpr int32_t kWindowMargin = 30;
// Compared with a tenth of the drop in summed quality, so the best consensus must lower the raw
// total by at least 50, e.g. from 800 to 750.
constexpr double kMinImprovement = 5.0;

bool isMatch(uint32_t code) { return code == kCigarM || code == kCigarEq || code == kCigarX; }

// Base codes (baseCodeTable) of a text.
std::vector<uint8_t> codesOf(const char* text, size_t n) {
  // Every byte is looked up; codes above 3 are treated as non-bases by the mismatch sums.
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = baseCodeTable[uint8_t(text[i])];
  return out;
}

// mismatchQualitySum on base codes: the read's aligned part (n codes and
// qualities) laid at consensus offset o.
int32_t codeMismatchSum(const uint8_t* rc, const uint8_t* q, int64_t n, const uint8_t* cc, int64_t consLen, int64_t o,
                        int32_t bound) {
  // Bases hanging past the consensus end are not compared, but each costs 99: with n 10, consLen
  // 20 and o 15, five bases are compared and 495 is added.
  int64_t compared = n, overhang = 0;
  if (o + n > consLen) {
    overhang = o + n - consLen;
    compared = n - overhang < 0 ? 0 : n - overhang;
  }
  const uint8_t* c = cc + o;
  // A base counts when both codes are real (0-3) and differ.
  auto cost = [&](int64_t i) -> int64_t { return (rc[i] != c[i]) & ((rc[i] | c[i]) < 4) ? q[i] : 0; };
  int64_t sum = 0, i = 0;
  for (; i + 4 <= compared; i += 4) {
    sum += cost(i) + cost(i + 1) + cost(i + 2) + cost(i + 3);
    // A partial sum past the bound already loses; most placements far from
    // the read's own lose within the first few bases.
    if (n >= 5 && i + 3 < n - 4 && sum > bound) return int32_t(sum > INT32_MAX ? INT32_MAX : sum);
  }
  for (; i < compared; ++i) sum += cost(i);
  sum += 99 * overhang;
  return sum > INT32_MAX ? INT32_MAX : int32_t(sum);
}

// Best placement of one read on one consensus (given as codes); the read's
// contribution to the consensus sum.  *placed gets the window offset when
// the read supports the consensus, INT32_MIN otherwise.
int32_t scoreRead(int32_t leftMostIndex, AlignedRead* ar, const std::vector<uint8_t>& consCodes, int32_t* placed) {
  Read* r = ar->read;
  // Clips are excluded: only the aligned part is slid along the consensus.
  const int32_t aligned = r->len - ar->leadingClip - ar->trailingClip;
  const int32_t inputOffset = r->pos - leftMostIndex;
  std::vector<uint8_t> local;
  const uint8_t* rc = ar->alignedCodes.data();
  // The cached codes are used when their size fits. Otherwise the codes go into a local buffer
  // rather than the AlignedRead, which several tasks may read at once.
  if (int32_t(ar->alignedCodes.size()) != aligned) {
    local = codesOf(r->getBases() + ar->leadingClip, size_t(aligned));
    rc = local.data();
  }
  const uint8_t* q = r->getQuals() + ar->leadingClip;
  const int64_t consLen = int64_t(consCodes.size());
  // The read's own offset is tried first with no bound, so it wins ties against every other
  // offset. The scan then tries offsets 0 to consLen - aligned, with the best so far as bound,
  // lowest offset first, and stops once a placement costs 0.
  int32_t best = codeMismatchSum(rc, q, aligned, consCodes.data(), consLen, inputOffset, INT32_MAX);
  int32_t bestOffset = inputOffset;
  const int32_t last = int32_t(consLen) - aligned;
  for (int32_t off = 0; off <= last && best > 0; ++off) {
    if (off == inputOffset) continue;
    int32_t s = codeMismatchSum(rc, q, aligned, consCodes.data(), consLen, off, best);
    if (s < best) {
      best = s;
      bestOffset = off;
    }
  }
  // Duplicates (flag 0x400) add nothing to the sum, but they can still be placed and so
  // re-aligned.
  bool duplicate = r->flag & 0x400;
  // A read supports the consensus only when its best placement is no worse than its own CIGAR and
  // strictly better than its ungapped input placement. Otherwise it adds its ungapped score, the
  // same for every consensus.
  if (best <= ar->alignedScore && best < ar->mismatchScore) {
    *placed = bestOffset;
    return duplicate ? 0 : best;
  }
  *placed = INT32_MIN;
  return duplicate ? 0 : ar->mismatchScore;
}

}  // namespace

int32_t mismatchQualitySum(Read* read, const std::string& consensus, int32_t leftMostIndex, int32_t leadingClip,
                           int32_t trailingClip, int32_t shift, int32_t bound) {
  const int64_t n = int64_t(read->len) - leadingClip - trailingClip;
  // Nothing aligned (the clips cover the whole read) costs 0.
  if (n <= 0) return 0;
  // Both texts are coded afresh on every call, unlike the cached codes scoreRead uses.
  std::vector<uint8_t> rc = codesOf(read->getBases() + leadingClip, size_t(n));
  std::vector<uint8_t> cc = codesOf(consensus.data(), consensus.size());
  return codeMismatchSum(rc.data(), read->getQuals() + leadingClip, n, cc.data(), int64_t(cc.size()),
                         int64_t(read->pos) - leftMostIndex + shift, bound);
}

int32_t alignedMismatchQualitySum(Read* read, const std::string& window, int32_t leftMostIndex) {
  const char* bases = read->getBases();
  const uint8_t* quals = read->getQuals();
  int64_t sum = 0;
  CigarWalker w;
  CigarWalker::init(*read, w, 0, read->end, kCigarKindMatch);
  while (CigarWalker::next(*read, w)) {
    // Raw characters are compared, not base codes, so unlike codeMismatchSum any difference costs
    // the base's quality. Reference positions outside the window are skipped.
    for (int32_t ref = w.refBegin, q = w.queryBegin; ref < w.refEnd; ++ref, ++q) {
      int64_t at = int64_t(ref) - leftMostIndex;
      if (at < 0 || at >= int64_t(window.size())) continue;
      if (bases[q] != window[size_t(at)]) sum += quals[q];
    }
  }
  return sum > INT32_MAX ? INT32_MAX : int32_t(sum);
}

void createConsensus(const std::string& window, int32_t leftMostIndex, int32_t eventStart, int32_t refLength,
                     const char* alt, Consensus& out) {
  const int32_t altLength = int32_t(std::strlen(alt));
  // Equal lengths would leave an empty indel run.
  if (altLength == refLength) throw RuntimeError("altLen == refLen in createConsensus");
  const int32_t o = eventStart - leftMostIndex;
  const int32_t w = int32_t(window.size());
  out.bases.assign(window, 0, size_t(o));
  out.bases.append(alt);
  out.bases.append(window, size_t(o + refLength), std::string::npos);
  out.refOffset = 0;
  out.mismatchSum = 0;
  out.cigar.clear();
  // Example with a 100-base window and o 40: ref A and alt ACG give 102 bases and M41 I2 M59; ref
  // ACG and alt A give 98 bases and M41 D2 M57. Both CIGARs consume all 100 window bases, and the
  // first M keeps the shared anchor base.
  if (altLength > refLength) {
    out.cigar.push_back(uint32_t(o + refLength) << 4 | kCigarM);
    out.cigar.push_back(uint32_t(altLength - refLength) << 4 | kCigarI);
  } else {
    out.cigar.push_back(uint32_t(o + altLength) << 4 | kCigarM);
    out.cigar.push_back(uint32_t(refLength - altLength) << 4 | kCigarD);
  }
  out.cigar.push_back(uint32_t(w - o - refLength) << 4 | kCigarM);
}

bool consensusFromRead(const std::string& window, int32_t leftMostIndex, const AlignedRead& ar, Consensus& out) {
  const int32_t start = ar.start();
  // The read must start inside the window; d equal to the window size passes and copies the whole
  // window before the CIGAR.
  if (start < 0 || start < leftMostIndex) return false;
  const int64_t w = int64_t(window.size());
  const int64_t d = int64_t(start) - leftMostIndex;
  if (d > w) return false;
  out.bases.assign(window, 0, size_t(d));
  out.refOffset = int32_t(d);
  out.mismatchSum = 0;
  out.cigar.clear();
  // newCigar covers only the aligned part, so query bases are counted from the leading clip.
  const char* readBases = ar.read->getBases() + ar.leadingClip;
  int64_t r = d, q = 0;
  int32_t indels = 0;
  bool failed = false;
  // Match and N runs copy window bases and become M, insertions copy the read's own bases,
  // deletions skip window bases, and any other code is ignored.
  for (uint32_t c : ar.newCigar) {
    uint32_t code = c & 0xF, len = c >> 4;
    if (isMatch(code) || code == kCigarN) {
      if (isMatch(code)) q += len;
      if (r + len > w) {
        failed = true;
      } else {
        out.bases.append(window, size_t(r), len);
        out.cigar.push_back(len << 4 | kCigarM);
      }
      r += len;
    } else if (code == kCigarI) {
      for (uint32_t k = 0; k < len; ++k) {
        char b = readBases[q + k];
        // A base coded above 3 inside an insertion spoils the consensus.
        if (baseCodeTable[uint8_t(b)] > 3) {
          failed = true;
          break;
        }
        out.bases += b;
      }
      q += len;
      out.cigar.push_back(c);
      ++indels;
    } else if (code == kCigarD) {
      r += len;
      out.cigar.push_back(c);
      ++indels;
    }
    if (failed) break;
  }
  // Exactly one indel, with the walk inside the window; the window after the read's span is then
  // appended, so the bases again span the whole window with the indel applied.
  if (failed || indels != 1 || r > w) return false;
  out.bases.append(window, size_t(r), std::string::npos);
  return true;
}

Consensus* scoreConsensuses(int32_t leftMostIndex, const std::vector<AlignedRead*>& altReads,
                            std::vector<Consensus>& consensuses, std::vector<int32_t>& readIndexes,
                            std::vector<int32_t>& positions) {
  Consensus* best = nullptr;
  std::vector<int32_t> idx, pos;
  // Every read adds a non-negative score, so sums only grow. A consensus is given up once its
  // running sum exceeds the best full sum, and its stored mismatchSum is then that partial sum,
  // already above the best.
  for (Consensus& c : consensuses) {
    idx.clear();
    pos.clear();
    const std::vector<uint8_t> codes = codesOf(c.bases.data(), c.bases.size());
    int64_t sum = 0;
    bool abandoned = false;
    for (size_t i = 0; i < altReads.size(); ++i) {
      int32_t placed;
      sum += scoreRead(leftMostIndex, altReads[i], codes, &placed);
      if (placed != INT32_MIN) {
        idx.push_back(int32_t(i));
        pos.push_back(placed);
      }
      if (best && best->mismatchSum < sum) {
        abandoned = true;
        break;
      }
    }
    c.mismatchSum = sum > INT32_MAX ? INT32_MAX : int32_t(sum);
    if (abandoned) continue;
    // The strict comparison keeps the earliest consensus on a tie; readIndexes and positions are
    // overwritten in read order.
    if (!best || c.mismatchSum < best->mismatchSum) {
      best = &c;
      readIndexes = idx;
      positions = pos;
    }
  }
  return best;
}

namespace {

// Scores consensuses [first, end), each read's placement into its row of
// `placements`; a consensus whose running sum passes the best total
// published by any task is given up (its sum is then INT32_MAX).
void scoreConsensusRange(int32_t leftMostIndex, const std::vector<AlignedRead*>& altReads,
                         std::vector<Consensus>& consensuses, std::vector<int32_t>& placements, int32_t first,
                         int32_t end, std::atomic<int32_t>& best) {
  const size_t nReads = altReads.size();
  for (int32_t ci = first; ci < end; ++ci) {
    Consensus& c = consensuses[size_t(ci)];
    const std::vector<uint8_t> codes = codesOf(c.bases.data(), c.bases.size());
    int64_t sum = 0;
    bool abandoned = false;
    for (size_t i = 0; i < nReads; ++i) {
      // Each (consensus, read) slot is written by exactly one task, since each consensus belongs
      // to one range.
      sum += scoreRead(leftMostIndex, altReads[i], codes, &placements[size_t(ci) * nReads + i]);
      // A stale relaxed read only delays giving up. The published best is always a complete sum,
      // never below the true minimum, so a consensus that reaches the minimum is never given up
      // and keeps its exact sum.
      if (best.load(std::memory_order_relaxed) < sum) {
        abandoned = true;
        break;
      }
    }
    if (abandoned || sum > INT32_MAX) {
      c.mismatchSum = INT32_MAX;
      continue;
    }
    c.mismatchSum = int32_t(sum);
    int32_t seen = best.load();
    // Lowers best to this sum unless another task has already published a lower one; a failed
    // exchange reloads seen and retries.
    while (c.mismatchSum < seen && !best.compare_exchange_weak(seen, c.mismatchSum)) {
    }
  }
}

}  // namespace

Consensus* scoreConsensusesParallel(thread_coop* pool, int32_t leftMostIndex,
                                    const std::vector<AlignedRead*>& altReads, std::vector<Consensus>& consensuses,
                                    std::vector<int32_t>& readIndexes, std::vector<int32_t>& positions,
                                    int32_t chunkSize) {
  // altReads must not be empty: its size is a divisor below.
  const size_t nReads = altReads.size();
  const int32_t nCons = int32_t(consensuses.size());
  // Row ci, column i holds read i's placement on consensus ci, or INT32_MIN where the read does
  // not support it.
  std::vector<int32_t> placements(size_t(nCons) * nReads, INT32_MIN);
  std::atomic<int32_t> best{INT32_MAX};
  // Consensuses per task: chunkSize divided by the read count, rounded up, at least 1. With 10000
  // and 300 reads this gives 34.
  const int32_t per = int32_t((int64_t(chunkSize) + int64_t(nReads) - 1) / int64_t(nReads));
  const int32_t step = per > 0 ? per : 1;
  std::vector<std::future<void>> futures;
  for (int32_t first = 0; first < nCons; first += step) {
    int32_t end = first + step < nCons ? first + step : nCons;
    // Tasks capture locals by reference, so every future must finish before this function returns.
    futures.push_back(pool->submit([&, first, end] {
      scoreConsensusRange(leftMostIndex, altReads, consensuses, placements, first, end, best);
    }));
  }
  // Serve while waiting: a walker thread that only blocked could leave its
  // own tasks queued behind it.
  for (auto& f : futures) pool->wait(f);
  // get rethrows any exception a task raised.
  for (auto& f : futures) f.get();
  Consensus* chosen = nullptr;
  int32_t chosenIndex = -1;
  // The lowest full sum wins, the earliest on a tie, which matches the serial pass because
  // minimum-sum consensuses are never given up.
  for (int32_t ci = 0; ci < nCons; ++ci) {
    // A sum of INT32_MAX marks a consensus given up: it never wins.
    if (consensuses[size_t(ci)].mismatchSum == INT32_MAX) continue;
    if (!chosen || consensuses[size_t(ci)].mismatchSum < chosen->mismatchSum) {
      chosen = &consensuses[size_t(ci)];
      chosenIndex = ci;
    }
  }
  if (chosen) {
    // Placements are appended in read order; cleanReads passes both vectors empty.
    for (size_t i = 0; i < nReads; ++i) {
      int32_t p = placements[size_t(chosenIndex) * nReads + i];
      if (p != INT32_MIN) {
        readIndexes.push_back(int32_t(i));
        positions.push_back(p);
      }
    }
  }
  return chosen;
}

void printConsensus(FILE* out, const Consensus& c) {
  std::fprintf(out, "Consensus(%d:%s:", c.refOffset, c.bases.c_str());
  printCigar(out, int32_t(c.cigar.size()), c.cigar.data());
  std::fprintf(out, ":%d)", c.mismatchSum);
}

namespace {

void printConsensusList(FILE* out, const std::vector<Consensus>& list) {
  for (const Consensus& c : list) {
    printConsensus(out, c);
    std::fputc('\n', out);
  }
}

void printRead(FILE* out, Read* r) {
  // The Read is copied into a temporary record only for printing.
  BamRecord* rec = BamRecord::create();
  r->toBam(*rec);
  printBamRecord(out, rec, false);
  BamRecord::destroy(rec);
}

}  // namespace

void cleanReads(const CleanSettings& s, const TargetEvent& target, const std::vector<Read*>& reads,
                std::unordered_map<Read*, AlignedRead*>& realigned) {
  const bool trace = realignDebugLevel() & kDebugClean;
  FILE* err = stderr;
  if (trace) {
    std::fprintf(err, "clean reads for %s:%d", s.contig, target.eventStart + 1);
    if (target.eventStop > target.eventStart) std::fprintf(err, "-%d", target.eventStop + 1);
    std::fputc('\n', err);
    for (Read* r : reads) {
      printRead(err, r);
      std::fputc('\n', err);
    }
    std::fputs("-----\n", err);
  }
  if (reads.empty()) return;
  // With lastFlushPos 10000 and maxIsize 3000, any target whose first read starts at or before
  // 13000 is skipped; the comparison is unsigned.
  if (s.lastFlushPos != -1 &&
      uint32_t(reads.front()->pos) <= uint32_t(s.lastFlushPos) + uint32_t(s.maxIsize))
    return;

  // The window: the target span and every read with its clips, 30 bases more
  // on each side.
  uint32_t startBound = uint32_t(target.eventStop), endBound = uint32_t(target.eventStart);
  {
    // Only the first read's soft-clipped start can lower startBound, while every read's end plus
    // trailing clip can raise endBound.
    int32_t lead, trail;
    Read::softClipLengths(*reads.front(), &lead, &trail);
    uint32_t softStart = reads.front()->pos > lead ? uint32_t(reads.front()->pos - lead) : 0;
    if (softStart < startBound) startBound = softStart;
  }
  for (Read* r : reads) {
    int32_t lead, trail;
    Read::softClipLengths(*r, &lead, &trail);
    uint32_t softEnd = uint32_t(r->end) + uint32_t(trail);
    if (softEnd > endBound) endBound = softEnd;
  }
  // Example: startBound 945 and endBound 1103 give leftMostIndex 915, requestedEnd 1133 and a
  // 218-base request; a start within 30 bases of 0 is clamped to 0.
  const int32_t leftMostIndex = startBound < uint32_t(kWindowMargin) ? 0 : int32_t(startBound) - kWindowMargin;
  const uint32_t requestedEnd = endBound + kWindowMargin;
  std::string window(requestedEnd - uint32_t(leftMostIndex), '\0');
  // A damaged reference throws from getSequence; fewer bases only means
  // the contig ends inside the window.
  uint32_t got = s.reference->getSequence(s.contig, uint32_t(leftMostIndex), requestedEnd, window.data());
  if (got < 1) return;
  // The window may now be shorter than requested, while covered keeps the requested size.
  window.resize(got);
  std::vector<int32_t> covered(requestedEnd - uint32_t(leftMostIndex), 0);
  // covered marks window offsets inside any read's [pos, end) span; known indels that touch none
  // are dropped.
  for (Read* r : reads) {
    for (int64_t p = int64_t(r->pos) - leftMostIndex; p < int64_t(r->end) - leftMostIndex; ++p)
      if (p >= 0 && p < int64_t(covered.size())) covered[size_t(p)] = 1;
  }

  std::vector<Consensus> consensuses;
  std::unordered_set<std::string> seen;
  // Candidates are deduplicated by their full bases, keeping the first, so a known indel and a
  // read proposing the same text give one consensus.
  auto addConsensus = [&](Consensus&& c) {
    if (seen.insert(c.bases).second) consensuses.push_back(std::move(c));
  };

  // Known indels that touch a read.
  std::vector<const VCFCache::Event*> known, selected;
  for (VCFCache* cache : s.knownSites) cache->get(startBound, endBound, known);
  // An event moves from known to selected on its first overlapping read, so each is taken at most
  // once.
  for (Read* r : reads) {
    if (known.empty()) break;
    for (auto it = known.begin(); it != known.end();) {
      if (int64_t((*it)->pos) < r->end && int64_t((*it)->end) >= r->pos) {
        selected.push_back(*it);
        it = known.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const VCFCache::Event* e : selected) {
    // An event is kept only when it is a single-allele simple indel (one side one base, shared
    // first base, classified as an indel) lying inside the fetched window and overlapping some
    // read's span.
    if (e->end < startBound || e->pos >= endBound) continue;
    const char* ref = e->column(3);
    const char* alt = e->column(4);
    const int32_t refLength = int32_t(std::strlen(ref)), altLength = int32_t(std::strlen(alt));
    if (refLength == 1 && altLength == 1) continue;
    if (std::strchr(alt, ',')) continue;
    if (classifyAllele(refLength, alt) != kAlleleIndel) continue;
    bool simple = (refLength == 1 && altLength > 1) || (altLength == 1 && refLength > 1);
    if (!simple || ref[0] != alt[0]) continue;
    if (int64_t(e->pos) < leftMostIndex || int64_t(e->pos) + refLength >= int64_t(requestedEnd)) continue;
    // The window may end early at the contig's end.
    if (int64_t(e->pos) + refLength > int64_t(window.size())+ leftMostIndex) continue;
    bool touched = false;
    int64_t from = int64_t(e->pos) - leftMostIndex;
    int64_t to = std::min<int64_t>(int64_t(e->end) - leftMostIndex, int64_t(covered.size()));
    for (int64_t p = from; p < to && !touched; ++p) touched = covered[size_t(p)];
    if (!touched) continue;
    Consensus c;
    createConsensus(window, leftMostIndex, int32_t(e->pos), refLength, alt, c);
    addConsensus(std::move(c));
  }
  if (trace) {
    std::fputs("altConsenses from knownIndels:\n", err);
    printConsensusList(err, consensuses);
  }

  // Reads: those matching the window stay; the others are scored, and those
  // with one indel offer their own consensus.
  std::vector<AlignedRead*> altReads;
  std::vector<Read*> refReads;
  uint64_t totalRawMismatchSum = 0;
  for (Read* r : reads) {
    // Reads without CIGAR words, and reads whose ungapped placement already matches the window
    // (score 0), are left as they are.
    if (r->nCigar == 0) {
      refReads.push_back(r);
      continue;
    }
    int32_t lead, trail;
    Read::softClipLengths(*r, &lead, &trail);
    int32_t score = mismatchQualitySum(r, window, leftMostIndex, lead, trail, 0, INT32_MAX);
    if (score == 0) {
      refReads.push_back(r);
      continue;
    }
    // AlignedReads are owned here until the kept ones move into realigned.
    auto* ar = new AlignedRead(r, lead, trail);
    altReads.push_back(ar);
    // Scored against every consensus at every offset, possibly by several
    // pool tasks at once: coded once, before any task starts.
    ar->alignedCodes = codesOf(r->getBases() + lead, size_t(std::max(0, r->len - lead - trail)));
    // A read with exactly two match words is tried as a consensus source; consensusFromRead then
    // insists on exactly one indel.
    int32_t matches = 0;
    for (int32_t i = 0; i < r->nCigar; ++i) matches += isMatch(r->cigarWord(i) & 0xF);
    bool source = matches == 2;
    if (source) {
      ar->initCigarFromRead();
      // The read's indel is shifted left against the window first; a deletion shifted to the very
      // front is dropped from the CIGAR.
      std::vector<uint32_t> left = leftAlignIndel(ar->newCigar, window.data(), int32_t(window.size()),
                                                  r->getBases(), r->pos - leftMostIndex, lead);
      if (!left.empty() && (left.front() & 0xF) == kCigarD) left.erase(left.begin());
      ar->newCigar = std::move(left);
    }
    // Duplicates stay out of the raw total, just as scoreRead leaves them out of each consensus
    // sum, so the two totals compare alike.
    if (!(r->flag & 0x400)) totalRawMismatchSum += uint64_t(score);
    // scoreRead needs both: the ungapped cost at the read's position and the cost along its own
    // CIGAR.
    ar->mismatchScore = score;
    ar->alignedScore = alignedMismatchQualitySum(r, window, leftMostIndex);
    if (source) {
      Consensus c;
      if (consensusFromRead(window, leftMostIndex, *ar, c)) {
        if (trace) {
          std::fputs("generate consensus by read:\n", err);
          ar->print(err);
          printConsensus(err, c);
          std::fputc('\n', err);
        }
        addConsensus(std::move(c));
      }
    }
  }
  if (trace) {
    std::fprintf(err, "From reads totalRawMismatchSum=%lu\n", static_cast<unsigned long>(totalRawMismatchSum));
    std::fputs("altConsenses:\n", err);
    printConsensusList(err, consensuses);
    std::fputs("refReads:\n", err);
    for (Read* r : refReads) {
      printRead(err, r);
      std::fputc('\n', err);
    }
    std::fputs("altReads:\n", err);
    for (AlignedRead* ar : altReads) ar->print(err);
  }

  std::vector<int32_t> readIndexes, positions;
  Consensus* best = nullptr;
  if (!consensuses.empty() && !altReads.empty()) {
    // Pool tasks are used with at least two consensuses and more read scorings than chunkSize,
    // e.g. 3 consensuses × 5000 reads = 15000 > 10000.
    bool parallel = s.chunkSize > 0 && s.pool && consensuses.size() >= 2 &&
                    int64_t(consensuses.size()) * int64_t(altReads.size()) > s.chunkSize;
    best = parallel ? scoreConsensusesParallel(s.pool, leftMostIndex, altReads, consensuses, readIndexes, positions,
                                               s.chunkSize)
                    : scoreConsensuses(leftMostIndex, altReads, consensuses, readIndexes, positions);
  }
  // Raw total 800 and best 720 give 8.0, which is accepted; without a consensus the value is -1,
  // which never is.
  double improvement = best ? (double(totalRawMismatchSum) - double(best->mismatchSum)) * 0.1 : -1.0;
  if (trace && best) {
    std::fputs("bestConsensus:", err);
    printConsensus(err, *best);
    std::fputs("\nreadIdx", err);
    for (size_t i = 0; i < readIndexes.size(); ++i) std::fprintf(err, ":%d-%d", readIndexes[i], positions[i]);
    std::fputc('\n', err);
  }
  if (trace) std::fprintf(err, "realign improve:%d*0.001\n", int32_t(std::lround(improvement * 1000)));

  bool accepted = improvement >= kMinImprovement;
  if (accepted) {
    // The winning indel is shifted left before reads are placed. Consensus bases share the
    // window's offsets up to the indel, so refOffset serves as both start indexes.
    best->cigar = leftAlignIndel(best->cigar, window.data(), int32_t(window.size()), best->bases.data(),
                                 best->refOffset, best->refOffset);
    if (trace) {
      std::fputs("left aligned bestConsensus:", err);
      printConsensus(err, *best);
      std::fputs("\nupdated reads:\n", err);
    }
    // Left alignment can push a deletion onto the window's first base; no
    // read can then be placed, and the target stays as it was.
    for (size_t i = 0; i < readIndexes.size() && accepted; ++i)
      accepted = updateRead(*best, leftMostIndex, *altReads[size_t(readIndexes[i])], positions[i]);
  }
  // A large drop in summed quality is still rejected if it does not cut the number of
  // mismatch-heavy columns.
  if (accepted) accepted = reducesMismatchColumns(altReads, window, leftMostIndex, trace ? err : nullptr);
  if (accepted) {
    for (int32_t i : readIndexes) {
      AlignedRead*& ar = altReads[size_t(i)];
      // A read that finalizeUpdate turns down keeps its input alignment and is deleted below.
      if (!ar->finalizeUpdate(kMaxMove)) continue;
      int32_t mapq = ar->read->mapq;
      // MAPQ 255 stays 255; any other value gains 10, capped at 254, so 60 gives 70 and 250 gives
      // 254.
      ar->realignedMappingQual = mapq == 255 ? 255 : std::min(mapq + 10, 254);
      ar->calcMdAndNm(window, leftMostIndex);
      if (trace) ar->print(err);
      realigned[ar->read] = ar;
      // Nulling the slot hands ownership to realigned, and the delete loop below then deletes
      // null, which does nothing.
      ar = nullptr;
    }
  }
  for (AlignedRead* ar : altReads) delete ar;
}
