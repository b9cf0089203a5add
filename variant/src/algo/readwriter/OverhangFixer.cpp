/*
 * Tests one window's split pieces against its splices for short overhangs into introns. A new
 * piece is tested against the stored splices it overlaps, and a new splice against every queued
 * piece. A piece whose end reaches a few mismatching bases past a splice end has its kept span
 * narrowed and reapplied. Splices are filed by start and by end, and a repeat is ignored. Pieces
 * stay queued, owning their reads when marked owned, until takePieces hands them on or reset
 * deletes them.
 */
#include "algo/readwriter/OverhangFixer.h"

#include <algorithm>

void OverhangFixer::reset() {
  for (SplitPiece& p : pieces_) {
    if (p.owned) delete p.read;
  }
  pieces_.clear();
  byStart_.clear();
  byEnd_.clear();
  spliceCount_ = 0;
}

void OverhangFixer::addPiece(SplitPiece piece) {
  if (piece.read) {
    for (const Splice& s : findSplices(piece.softStart, piece.softEnd)) fixOverhang(piece, s);
  }
  pieces_.push_back(piece);
}

void OverhangFixer::addSplice(Splice splice) {
  auto at = byStart_.find(splice.start);
  // A repeated splice returns before the pieces are retested, so each piece-splice pair is tested
  // once.
  if (at != byStart_.end() && at->second.count(splice)) return;
  for (SplitPiece& p : pieces_) {
    if (p.read) fixOverhang(p, splice);
  }
  storeSplice(splice);
}

bool OverhangFixer::storeSplice(const Splice& splice) {
  if (!byStart_[splice.start].insert(splice).second) return false;
  byEnd_[splice.end].insert(splice);
  ++spliceCount_;
  return true;
}

std::set<Splice> OverhangFixer::findSplices(int32_t start, int32_t end) const {
  std::set<Splice> found;
  // upper_bound keeps splices ending after `start`, and the inner test those starting before
  // `end`. Piece [100,200) finds splice [150,400) but not [20,100).
  for (auto it = byEnd_.upper_bound(start); it != byEnd_.end(); ++it) {
    for (const Splice& s : it->second) {
      if (s.start < end) found.insert(s);
    }
  }
  return found;
}

void OverhangFixer::fixOverhang(SplitPiece& piece, const Splice& splice) {
  const int32_t s0 = piece.softStart, s1 = piece.softEnd, a = splice.start, b = splice.end;
  const bool right = s0 < a && a < s1 && s1 < b;
  const bool left = a < s0 && s0 < b && b < s1;
  if (!right && !left) return;
  // Right overhang, e.g. piece [100,150) and splice [140,500): n = 10, comparing the read's last
  // 10 bases with reference [140,150). Left, e.g. piece [100,200) and splice [50,110): n = 10,
  // comparing its first 10 bases with [100,110).
  const int32_t n = right ? s1 - a : b - s0;
  if (n > piece.readLength / 2 || n > maxBases) return;
  const int32_t refFrom = right ? s1 - n : s0;
  if (refFrom < refStart_ || refFrom + n > refEnd_ || !ref_) return;
  const char* bases = piece.read->getBases() + (right ? piece.readLength - n : 0);
  const char* ref = ref_ + (refFrom - refStart_);
  int32_t mismatches = 0;
  // Counting stops once the limit is passed, since the result is then already decided.
  for (int32_t i = 0; i < n && mismatches <= maxMismatches; ++i) mismatches += bases[i] != ref[i];
  // The overhang is kept only when it has at most maxMismatches mismatches and fewer than half of
  // n. With n = 3, one mismatch keeps it; with n = 1, one mismatch clips.
  if (mismatches <= maxMismatches && mismatches < (n + 1) / 2) return;
  if (left) {
    piece.keepStart = std::max(piece.keepStart, b);
  } else {
    piece.keepStart = std::max(piece.keepStart, 0);
    piece.keepEnd = std::min(piece.keepEnd, a);
  }
  SplitPiece::apply(piece);
}

void OverhangFixer::takePieces(std::deque<SplitPiece>& queue) {
  // Copies carry their owned flags; clearing pieces_ afterwards leaves those reads to the queue,
  // so reset no longer deletes them.
  for (SplitPiece& p : pieces_) queue.push_back(p);
  pieces_.clear();
}
