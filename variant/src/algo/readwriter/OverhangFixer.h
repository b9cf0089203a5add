// Clipping of piece ends that reach a few bases into a splice junction.
//
//   fixer.reset();
//   fixer.maxBases = 40; fixer.maxMismatches = 1;
//   fixer.setReference(bases, refStart, refEnd);
//   splitRead(read, local, windowStart, windowEnd, &fixer);  // per read
//   fixer.takePieces(local);
//
// An aligner that cannot place the last few bases of a read across an
// intron aligns them on into the intron.  When another read of the window
// shows the splice and those bases disagree with the intron's reference,
// they are hard clipped.  Every pair of a piece and a splice met in one
// window is tested once, when the later of the two arrives.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>

#include "algo/readwriter/SplitPiece.h"

class OverhangFixer {
 public:
  // Forgets the window's splices and pieces (deleting owned reads).
  void reset();
  ~OverhangFixer() { reset(); }
  // The reference bases of [start, end), upper case; borrowed.
  void setReference(const char* bases, int32_t start, int32_t end) {
    ref_ = bases;
    refStart_ = start;
    refEnd_ = end;
  }

  void addPiece(SplitPiece piece);
  void addSplice(Splice splice);
  // Clips the piece's end when it overhangs into the splice and disagrees
  // with the reference there.
  void fixOverhang(SplitPiece& piece, const Splice& splice);
  // The stored splices overlapping [start, end), in order.
  std::set<Splice> findSplices(int32_t start, int32_t end) const;
  // False when the splice is stored already.
  bool storeSplice(const Splice& splice);
  // Moves the queued pieces, in arrival order, to the back of `queue`.
  void takePieces(std::deque<SplitPiece>& queue);

  size_t pieceCount() const { return pieces_.size(); }
  size_t spliceCount() const { return spliceCount_; }

  int32_t maxBases = 40;      // longer overhangs are left alone
  int32_t maxMismatches = 1;  // more mismatches than this clip

 private:
  const char* ref_ = nullptr;
  int32_t refStart_ = 0;
  int32_t refEnd_ = 0;
  // Each splice is filed by start and by end; a piece looks only at those
  // ending inside or after its start.
  std::map<int32_t, std::set<Splice>> byStart_;
  std::map<int32_t, std::set<Splice>> byEnd_;
  size_t spliceCount_ = 0;
  std::deque<SplitPiece> pieces_;
};
