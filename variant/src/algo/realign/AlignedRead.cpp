/*
 * Holds a read's realignment state (a new CIGAR and start, scores and a realigned mapping quality)
 * and turns it into output records and debug text. A caller fills newCigar through
 * initCigarFromRead or setCigar and may set newStart. finalizeUpdate then decides whether the
 * change stands and drops any cached record, and calcMdAndNm computes nm against a reference
 * window. toBamRecord builds and caches the record with the new CIGAR, position and tags, and the
 * print helpers write SAM-like tab-separated lines.
 */
#include "algo/realign/AlignedRead.h"

#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/read/Read.h"

namespace {

bool isClip(uint32_t op) { return op == kCigarS || op == kCigarH || op == kCigarP; }

void appendNumber(std::string& s, int32_t v) { s += std::to_string(v); }

}  // namespace

// Splits a CIGAR into a leading run of S, H or P operators and a middle that ends at the next
// clip: for 2H3S10M4S, leadingRun is 2 and trailingRunStart is 3, and with no trailing clip it
// equals count.
void clipRuns(int32_t count, const uint32_t* words, int32_t* leadingRun, int32_t* trailingRunStart) {
  int32_t i = 0;
  while (i < count && isClip(words[i] & 0xF)) ++i;
  *leadingRun = i;
  while (i < count && !isClip(words[i] & 0xF)) ++i;
  *trailingRunStart = i;
}

// The realigned mapping quality starts as the read's own.
AlignedRead::AlignedRead(Read* read, int32_t leadingClip, int32_t trailingClip)
    : read(read), leadingClip(leadingClip), trailingClip(trailingClip), realignedMappingQual(read->mapq) {}

AlignedRead::~AlignedRead() { BamRecord::destroy(realignedRecord); }

// A newStart of -1 means no new start was chosen.
int32_t AlignedRead::start() const { return newStart == -1 ? read->pos : newStart; }

namespace {
std::vector<uint32_t> readCigar(const Read* r) {
  std::vector<uint32_t> words(size_t(r->nCigar));
  for (int32_t i = 0; i < r->nCigar; ++i) words[size_t(i)] = r->cigarWord(i);
  return words;
}
}  // namespace

void AlignedRead::initCigarFromRead() {
  std::vector<uint32_t> words = readCigar(read);
  int32_t lead, trailStart;
  clipRuns(int32_t(words.size()), words.data(), &lead, &trailStart);
  // Only the operators between the clip runs are kept, so newCigar holds no clips here.
  newCigar.assign(words.begin() + lead, words.begin() + trailStart);
}

void AlignedRead::setCigar(const std::vector<uint32_t>& cigar) {
  std::vector<uint32_t> words = readCigar(read);
  int32_t lead, trailStart;
  clipRuns(int32_t(words.size()), words.data(), &lead, &trailStart);
  // Hard clips count too: dropping them would leave the record claiming
  // less of the original read than it did.
  newCigar.assign(words.begin(), words.begin() + lead);
  newCigar.insert(newCigar.end(), cigar.begin(), cigar.end());
  newCigar.insert(newCigar.end(), words.begin() + trailStart, words.end());
}

bool AlignedRead::finalizeUpdate(int32_t maxMove) {
  // The cached record is dropped on every call, so the next toBamRecord reflects the current
  // newCigar and newStart.
  BamRecord::destroy(realignedRecord);
  realignedRecord = nullptr;
  if (newCigar.empty()) return false;
  // A CIGAR equal word for word to the read's counts as no change.
  if (int32_t(newCigar.size()) == read->nCigar) {
    bool same = true;
    for (int32_t i = 0; same && i < read->nCigar; ++i) same = newCigar[size_t(i)] == read->cigarWord(i);
    if (same) return false;
  }
  if (newStart == -1) {
    newStart = read->pos;
    return true;
  }
  // A chosen start is accepted only within maxMove of the old one either way: pos 1000 with
  // maxMove 200 accepts 800 to 1200, and 64-bit sums keep large values from overflowing.
  return int64_t(newStart) + maxMove >= read->pos && int64_t(newStart) <= int64_t(read->pos) + maxMove;
}

void AlignedRead::calcMdAndNm(const std::string& window, int32_t leftMostIndex) {
  mdString.clear();
  nm = 0;
  if (newCigar.empty()) return;
  const char* bases = read->getBases();
  const int64_t w = int64_t(window.size());
  // r indexes window, which begins at reference position leftMostIndex; positions outside it read
  // as N but add no mismatch.
  int64_t r = int64_t(start()) - leftMostIndex;
  int64_t q = 0;
  int32_t run = 0, mismatches = 0, indelBases = 0;
  for (size_t i = 0; i < newCigar.size(); ++i) {
    uint32_t op = newCigar[i] & 0xF, len = newCigar[i] >> 4;
    switch (op) {
      case kCigarM:
      case kCigarEq:
      case kCigarX:
        for (uint32_t k = 0; k < len; ++k) {
          bool inside = r + k >= 0 && r + k < w;
          char ref = inside ? window[size_t(r + k)] : 'N';
          // Each mismatch ends the match run: 5M against a reference with an A at a differing
          // third base gives 2A2 and one mismatch, and back-to-back mismatches write a 0 run
          // between them.
          if (bases[q + k] == ref) {
            ++run;
          } else {
            appendNumber(mdString, run);
            mdString += ref;
            if (inside) ++mismatches;
            run = 0;
          }
        }
        q += len;
        r += len;
        break;
      case kCigarI:
        q += len;
        // Insertions count toward nm but leave no mark in MD and do not break the run.
        indelBases += int32_t(len);
        break;
      case kCigarD:
        // A deletion at either end aligns nothing: it is no edit.
        if (i != 0 && i + 1 != newCigar.size()) {
          appendNumber(mdString, run);
          mdString += '^';
          for (uint32_t k = 0; k < len; ++k)
            mdString += r + k >= 0 && r + k < w ? window[size_t(r + k)] : 'N';
          indelBases += int32_t(len);
          run = 0;
        }
        r += len;
        break;
      case kCigarS: q += len; break;
      default: break;
    }
  }
  // The final run is always written, 0 included, so MD ends in a number.
  appendNumber(mdString, run);
  nm = indelBases + mismatches;
}

BamRecord* AlignedRead::toBamRecord(bool takeOwnership) {
  if (!realignedRecord) {
    BamRecord* src = BamRecord::create();
    read->toBam(*src);
    // Without a new CIGAR, the read's own record is cached and returned unchanged.
    if (newCigar.empty()) {
      realignedRecord = src;
    } else {
      BamRecord* out = BamRecord::create();
      *out = *src;
      out->data = nullptr;
      out->m_data = 0;
      out->data_len = 0;
      out->n_cigar = uint16_t(newCigar.size());
      // The sequence is packed two bases per byte and followed by one quality byte per base, so
      // seqBytes covers both (101 bases take 51+101=152 bytes). Sequence, qualities and aux are
      // copied in one call from seq() on.
      int32_t seqBytes = (src->l_qseq + 1) / 2 + src->l_qseq;
      int64_t size = int64_t(src->l_qname) + 4 * int64_t(newCigar.size()) + seqBytes + src->l_aux;
      if (!BamRecord::reserve(out, size)) throw RuntimeError(ERROR_MESSAGE("Out of memory growing a read record\n"));
      uint8_t* p = out->data;
      std::memcpy(p, src->data, src->l_qname);
      p += src->l_qname;
      std::memcpy(p, newCigar.data(), 4 * newCigar.size());
      p += 4 * newCigar.size();
      std::memcpy(p, src->seq(), size_t(seqBytes + src->l_aux));
      out->data_len = int32_t(size);
      out->mapq = uint8_t(realignedMappingQual);
      if (newStart != -1) {
        out->pos = newStart;
        // end is zeroed before alignmentEnd is asked for the end used in the bin.
        out->end = 0;
        out->bin = uint16_t(binOf(out->pos, BamRecord::alignmentEnd(out)));
      }
      std::string oc = cigarToString(read->nCigar, read->cigar);
      if (uint8_t* t = BamRecord::findAux(out, "OC")) BamRecord::removeAux(out, t);
      // OC keeps the original CIGAR text and replaces any earlier OC.
      BamRecord::appendAux(out, "OC", 'Z', int32_t(oc.size() + 1), oc.c_str());
      // OP stores the original position 1-based, and only when the position moved.
      if (out->pos != src->pos) {
        if (uint8_t* t = BamRecord::findAux(out, "OP")) BamRecord::removeAux(out, t);
        int32_t op = src->pos + 1;
        BamRecord::appendAux(out, "OP", 'i', 4, &op);
      }
      // MD would describe the old alignment; it is dropped, not recomputed.
      if (uint8_t* t = BamRecord::findAux(out, "MD")) BamRecord::removeAux(out, t);
      // NM is rewritten only when the input had one, using the value calcMdAndNm left in nm, as a
      // one-byte type below 256 and a 4-byte integer otherwise.
      if (uint8_t* t = BamRecord::findAux(out, "NM")) {
        BamRecord::removeAux(out, t);
        if (nm < 256) {
          uint8_t v = uint8_t(nm);
          BamRecord::appendAux(out, "NM", 'C', 1, &v);
        } else {
          BamRecord::appendAux(out, "NM", 'i', 4, &nm);
        }
      }
      out->end = BamRecord::computeEnd(out);
      BamRecord::destroy(src);
      realignedRecord = out;
    }
  }
  BamRecord* record = realignedRecord;
  // With takeOwnership the caller holds the record; otherwise it stays cached and is destroyed
  // with this object or at the next finalizeUpdate.
  if (takeOwnership) realignedRecord = nullptr;
  return record;
}

void AlignedRead::print(FILE* out) const {
  // Positions print 1-based, or -1 for an unplaced read.
  int32_t ns = newStart != -1 ? newStart + 1 : (read->pos != -1 ? read->pos + 1 : -1);
  std::fprintf(out, "ns=%d mismatchScore=%d alignedScore=%d realignedMappingQual=%d\t", ns, mismatchScore,
               alignedScore, realignedMappingQual);
  std::fprintf(out, "%s\t%.*s\t", read->name, read->len, read->getBases());
  const uint8_t* q = read->getQuals();
  // Qualities print as Phred+33 ASCII.
  for (int32_t i = 0; i < read->len; ++i) std::fputc(q[i] + 33, out);
  std::fputc('\t', out);
  if (!newCigar.empty()) printCigar(out, int32_t(newCigar.size()), newCigar.data());
  else std::fputs(Read::cigarString(*read).c_str(), out);
  std::fputc('\n', out);
}

void printCigar(FILE* out, int32_t count, const uint32_t* words) {
  // An empty CIGAR prints as *, as in SAM.
  if (count == 0) {
    std::fputc('*', out);
    return;
  }
  for (int32_t i = 0; i < count; ++i) std::fprintf(out, "%d%c", int32_t(words[i] >> 4), kCigarLetters[words[i] & 0xF]);
}

// pos, mpos and isize come from the caller rather than the record, so other coordinates can be
// shown; the reference prints as its numeric id, and the mate's prints as = when it is the same.
void printBamRecordAt(FILE* out, const BamRecord* r, bool withAux, int32_t pos, int32_t mpos, int32_t isize) {
  std::fprintf(out, "%s\t%d\t%d\t%d\t%d\t", r->qname(), r->flag, r->tid, pos + 1, r->mapq);
  if (r->n_cigar == 0) {
    std::fputc('*', out);
  } else {
    for (int32_t i = 0; i < r->n_cigar; ++i) {
      uint32_t w = r->cigarWord(i);
      std::fprintf(out, "%d%c", int32_t(w >> 4), kCigarLetters[w & 0xF]);
    }
  }
  std::fputc('\t', out);
  if (r->mtid == r->tid) std::fputc('=', out);
  else std::fprintf(out, "%d", r->mtid);
  std::fprintf(out, "\t%d\t%d\t", mpos + 1, isize);
  std::string bases(size_t(r->l_qseq), ' ');
  decodeSequence(r->l_qseq, r->seq(), bases.data(), false);
  std::fwrite(bases.data(), 1, bases.size(), out);
  std::fputc('\t', out);
  const uint8_t* q = r->qual();
  for (int32_t i = 0; i < r->l_qseq; ++i) std::fputc(q[i] + 33, out);
  if (withAux) {
    std::vector<uint8_t*> fields;
    BamRecord::listAux(r, fields);
    char buffer[2048];
    for (uint8_t* f : fields) {
      // Fields for which formatAuxField returns 0 or less are left out.
      if (formatAuxField(buffer, sizeof buffer, f) > 0) std::fprintf(out, "\t%s", buffer);
    }
  }
  std::fflush(out);
}

void printBamRecord(FILE* out, const BamRecord* r, bool withAux) {
  printBamRecordAt(out, r, withAux, r->pos, r->mpos, r->isize);
}
