/*
 * Trims primers from the raw records of one template and then makes the surviving primary first
 * and second reads agree about each other. processTrimPrimerAndFixmate runs the transform on every
 * record and picks the primary pair from those kept. It then moves an unmapped read onto its mate,
 * crosses mate positions and flags, and clears the proper-pair bit when a read is unmapped. It
 * also sets opposite template lengths and refreshes an existing MC tag, after which secondary and
 * supplementary records copy their primary's mate fields.
 */
#include "algo/primer/PrimerFixmate.h"

#include <cstring>
#include <string>

#include "base/error.h"
#include "readdata/read/Read.h"

namespace {

constexpr const char* kName = "TrimPrimerAndFixmate";

// Gives the record a span of one base at the new place, so end and bin stay consistent with pos.
void placeAt(BamRecord* r, int32_t tid, int32_t pos) {
  r->tid = tid;
  r->pos = pos;
  r->end = pos + 1;
  r->bin = uint16_t(binOf(pos, pos + 1));
}

// The mate's CIGAR in an MC field that is already there.
void fixMateCigar(BamRecord* r, const BamRecord* mate) {
  uint8_t* mc = BamRecord::findAux(r, "MC");
  if (!mc) return;
  // An unmapped mate has no CIGAR to report, so the tag goes.
  if (mate->flag & 0x4) {
    BamRecord::removeAux(r, mc);
    return;
  }
  std::string text = cigarToString(mate->n_cigar, reinterpret_cast<const uint32_t*>(mate->cigarBytes()));
  // Rewritten only when the stored text differs, e.g. the mate is now 5S95M but the tag still says
  // 100M.
  if (*mc == 'Z' && std::strcmp(auxToString(mc), text.c_str()) == 0) return;
  BamRecord::updateAux(r, "MC", 'Z', int32_t(text.size()) + 1, text.c_str());
}

}  // namespace

void createTrimPrimerAndFixmate(std::unique_ptr<TrimPrimerRawReadTransform>& out, FAHandle* reference,
                                const char* options) {
  out = std::make_unique<TrimPrimerRawReadTransform>(kName);
  if (!out->parseOptions(options)) throw RuntimeError(ERROR_MESSAGE("Failed to create TrimPrimerAndFixmate\n"));
  // No header or thread coordination is passed; only the reference is used.
  if (!out->init(nullptr, reference, nullptr))
    throw RuntimeError(ERROR_MESSAGE("Failed to initialize TrimPrimerAndFixmate\n"));
}

// The copy shares the master's amplicons, contigs and totals through the trimmer's clone; the
// reference argument is passed on unused.
std::unique_ptr<TrimPrimerRawReadTransform> cloneTrimPrimerAndFixmate(TrimPrimerRawReadTransform& master,
                                                                      FAHandle* reference) {
  return std::unique_ptr<TrimPrimerRawReadTransform>(
      static_cast<TrimPrimerRawReadTransform*>(master.clone(reference)));
}

int32_t processTrimPrimerAndFixmate(TrimPrimerRawReadTransform& transform, BamRecord** records, int32_t count,
                                    std::vector<uint8_t>& dropped) {
  // Every slot starts at 0, and a negative count gives an empty vector.
  dropped.assign(size_t(count > 0 ? count : 0), 0);
  int32_t kept = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (transform.transform(records[i], 0)) ++kept;
    else dropped[size_t(i)] = 1;
  }
  if (count < 2) return kept;
  BamRecord *r1 = nullptr, *r2 = nullptr;
  for (int32_t i = 0; i < count; ++i) {
    // A dropped record is no longer part of the template's output.
    if (dropped[size_t(i)]) continue;
    BamRecord* r = records[i];
    // Secondary (0x100) and supplementary (0x800) records are not the pair; with several primaries
    // of one segment the last wins, and 0x40 wins over 0x80.
    if (r->flag & 0x900) continue;
    if (r->flag & 0x40) r1 = r;
    else if (r->flag & 0x80) r2 = r;
  }
  if (!r1 || !r2) return kept;

  // An unmapped read sits at its mate's position, as sorting and indexing
  // expect of a pair with one read placed.
  const bool u1 = r1->flag & 0x4, u2 = r2->flag & 0x4;
  // Only when exactly one read is unmapped and the two are apart does the unmapped one take its
  // mate's contig and position.
  if (u1 && !u2 && (r1->tid != r2->tid || r1->pos != r2->pos)) placeAt(r1, r2->tid, r2->pos);
  else if (!u1 && u2 && (r1->tid != r2->tid || r1->pos != r2->pos)) placeAt(r2, r1->tid, r1->pos);

  r2->mtid = r1->tid;
  r1->mtid = r2->tid;
  r2->mpos = r1->pos;
  r1->mpos = r2->pos;
  uint32_t f1 = r1->flag, f2 = r2->flag;
  syncMateFlags(f1, f2);
  r1->flag = uint16_t(f1);
  r2->flag = uint16_t(f2);
  // A pair with a read gone from its alignment is no longer a proper pair.
  if ((r1->flag | r2->flag) & 0x4) {
    r1->flag &= uint16_t(~0x2u);
    r2->flag &= uint16_t(~0x2u);
  }
  // The first read gets templateLength's value and the second its negation, e.g. 250 and -250.
  const int32_t t = BamRecord::templateLength(r1, r2);
  r1->isize = t;
  r2->isize = -t;
  fixMateCigar(r1, r2);
  fixMateCigar(r2, r1);

  for (int32_t i = 0; i < count; ++i) {
    BamRecord* r = records[i];
    if (dropped[size_t(i)] || !(r->flag & 0x900)) continue;
    // Each secondary or supplementary record copies the now-fixed mate fields of the primary with
    // its segment flag.
    const BamRecord* from = (r->flag & 0x40) ? r1 : (r->flag & 0x80) ? r2 : nullptr;
    if (!from) continue;
    r->mtid = from->mtid;
    r->mpos = from->mpos;
    r->isize = from->isize;
  }
  return kept;
}
