/*
 * Builds the reads of the haplotype BAM in two ways: from a haplotype alignment at a new position,
 * or by cutting the source read's own CIGAR to a clip window. Both constructors fill ownCigar,
 * then call finishCigar, which can turn end insertions into soft clips and points the Read's CIGAR
 * fields at ownCigar. toBam adds the RG tag after the base serialisation.
 */
#include "algo/hapbam/RealignedRead.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "readdata/bam/MergedBamHeader.h"

RealignedRead::RealignedRead(ReadClip& clip, int32_t newPos, const Cigar& cigar, int32_t index,
                             bool softClipInsertions)
    : Read(*clip.read), hapIndex(index) {
  // Leading deletions only move the start: newPos 100 with 2D50M gives pos 102, CIGAR 50M and end
  // 152.
  pos = end = newPos;
  for (uint32_t e : cigar) {
    const uint32_t op = Cigar::getOp(e), length = Cigar::getLength(e);
    if (ownCigar.empty() && op == CIGAR_D) {
      pos += int32_t(length);
      end += int32_t(length);
      continue;
    }
    ownCigar.push_back(e);
    if (Cigar::consumesReference(op)) end += int32_t(length);
  }
  finishCigar(softClipInsertions);
  // Bases and qualities are taken at clip.soff before the clip is rewritten below; doing it after
  // would lose the offset.
  bases = const_cast<char*>(clip.read->getBases()) + clip.soff;
  quals = const_cast<uint8_t*>(clip.read->getQuals()) + clip.soff;
  len = clip.eoff - clip.soff;
  clip.sloc = uint32_t(pos);
  clip.eloc = uint32_t(end);
  clip.soff = 0;
  clip.eoff = len;
}

RealignedRead::RealignedRead(bool softClipInsertions, const ReadClip& clip) : Read(*clip.read), hapIndex(-1) {
  const Read& source = *clip.read;
  int64_t sloc = clip.sloc, eloc = clip.eloc;
  const int64_t soff = clip.soff, eoff = clip.eoff;
  // r walks the reference and q the query; each element keeps its overlap with [sloc, eloc), or
  // with [soff, eoff) when that is empty. Example: pos 100, 10S40M, window 95..140 over query
  // 5..50 keeps 5M from the clip and 40M, giving pos 95, end 140 and length 45.
  int64_t r = source.pos, q = 0;
  bool first = true;
  for (int32_t i = 0; i < source.nCigar; ++i) {
    uint32_t op = Cigar::getOp(source.cigarWord(i));
    const int64_t length = Cigar::getLength(source.cigarWord(i));
    if (op == CIGAR_H) continue;
    int64_t rs = r, rn = Cigar::consumesReference(op) ? r + length : r;
    if (op == CIGAR_S) {
      rn = r;
      if (first && source.pos > sloc) {
        // The window starts inside the leading clip: its bases count as
        // matches that end where the alignment starts.
        rs = r - length;
        const int64_t x = rs + soff;
        assert(x <= sloc && "x == sloc");
        if (x < sloc) {
          assert(eloc < sloc + length && "eloc < sloc + L");
          eloc -= sloc - x;
          sloc = x;
        }
        op = CIGAR_M;
      } else if (!first && eloc > r) {
        assert(eloc == r + eoff - q && "eloc == r + eoff - q");
        rn = r + length;
        op = CIGAR_M;
      }
    }
    first = false;
    const int64_t qn = Cigar::consumesQuery(op) ? q + length : q;
    if (rs >= eloc && q >= eoff) break;
    if (!(rn <= sloc && qn <= soff)) {
      int64_t piece = std::min(rn, eloc) - std::max(rs, sloc);
      // An element that moves no reference, such as an insertion, is measured on the query
      // instead.
      if (piece == 0) piece = std::min(qn, eoff) - std::max(q, soff);
      assert(piece > 0 && "length > 0");
      if (piece > 0) ownCigar.pushMerge(uint32_t(piece), op);
    }
    r = rn;
    q = qn;
  }
  finishCigar(softClipInsertions);
  pos = int32_t(sloc);
  end = int32_t(eloc);
  bases = const_cast<char*>(clip.read->getBases()) + soff;
  quals = const_cast<uint8_t*>(clip.read->getQuals()) + soff;
  len = int32_t(eoff - soff);
}

void RealignedRead::finishCigar(bool softClipInsertions) {
  if (softClipInsertions && !ownCigar.empty()) {
    for (uint32_t* e : {&ownCigar.front(), &ownCigar.back()}) {
      if (Cigar::getOp(*e) == CIGAR_I) *e = Cigar::element(Cigar::getLength(*e), CIGAR_S);
    }
  }
  // Set only once ownCigar is final, since growing the vector can move its storage.
  cigar = ownCigar.data();
  nCigar = int32_t(ownCigar.size());
}

void RealignedRead::toBam(BamRecord& out) {
  Read::toBam(out);
  // The Z value's length counts the terminating NUL.
  if (readGroup && readGroup->id)
    BamRecord::appendAux(&out, "RG", 'Z', int32_t(std::strlen(readGroup->id) + 1), readGroup->id);
}
