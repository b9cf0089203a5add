/*
 * Implements the BAM alignment record. Each record is a fixed core plus one heap buffer holding,
 * in order, the name, CIGAR words, 4-bit packed bases, qualities and aux fields. create, reserve,
 * copy and set manage that buffer, and the aux functions walk its fields one by one using
 * auxValueSize to step. The file also computes alignment ends and CIGAR checks, orders and
 * compares records at several depths, packs bases through letter tables, finds the BAI bin of an
 * interval, and copies and compares headers.
 */
#include "readdata/bam/BamRecord.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "base/error.h"

// Indexed by the 4-bit CIGAR op code; code 9 is B, the back step that computeEnd handles.
const char kCigarLetters[] = "MIDNSHP=XB";
// Indexed by the 4-bit base code of the packed sequence.
const char kBaseLetters[] = "=ACMGRSVTWYHKDBN";
// S (G or C) and W (A or T) are their own complements.
const char kComplementLetters[] = "=TGKCYSBAWRDMHVN";

namespace {

// code maps each letter, in either case, to its 4-bit code, and unknown letters get 15 (N). pair
// holds two letters per byte; for example, 0x12 decodes to AC.
struct BaseTables {
  uint8_t code[256];
  // The two letters of each packed byte, so that bases decode a byte at a
  // time rather than a nibble at a time.
  char pair[256][2];
  BaseTables() {
    std::memset(code, 15, sizeof code);
    for (int i = 0; i < 15; ++i) {
      code[uint8_t(kBaseLetters[i])] = uint8_t(i);
      code[uint8_t(std::tolower(kBaseLetters[i]))] = uint8_t(i);
    }
    for (int b = 0; b < 256; ++b) {
      pair[b][0] = kBaseLetters[b >> 4];
      pair[b][1] = kBaseLetters[b & 0xF];
    }
  }
};
const BaseTables kBaseTables;

// Goes code, then complement letter, then code. Example: A (1) becomes T, which is 8.
inline uint8_t complementCode(uint8_t letter) {
  return kBaseTables.code[uint8_t(kComplementLetters[kBaseTables.code[letter]])];
}

// Returns 1 for n of 0 or 1; 100 gives 128.
inline uint64_t nextPowerOfTwo(uint64_t n) {
  uint64_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// Ops placed against the reference, including I, D and N but not clips or P.
inline bool isAligned(uint32_t op) {
  return op == kCigarM || op == kCigarI || op == kCigarD || op == kCigarN || op == kCigarEq ||
         op == kCigarX;
}
inline bool isClip(uint32_t op) { return op == kCigarS || op == kCigarH; }
inline bool isIndel(uint32_t op) { return op == kCigarI || op == kCigarD; }

// Comparison classes of aux type letters: integers, float, double, char, text.
struct AuxClasses {
  // Unknown letters are 0, so in compareAuxValues they sort before every known class.
  uint8_t cls[256] = {};
  AuxClasses() {
    for (char c : {'c', 'C', 's', 'S', 'i', 'I'}) cls[uint8_t(c)] = 1;
    cls[uint8_t('f')] = 2;
    cls[uint8_t('d')] = 3;
    cls[uint8_t('A')] = 4;
    cls[uint8_t('Z')] = 5;
    cls[uint8_t('H')] = 5;
  }
};
const AuxClasses kAuxClasses;

// Bytes per element of a B array subtype. An unknown subtype gives 0, so its array is sized as
// just its 5-byte header.
int auxElementSize(uint8_t subtype) {
  switch (subtype) {
    case 'A': case 'c': case 'C': return 1;
    case 's': case 'S': return 2;
    case 'i': case 'I': case 'f': case 'F': return 4;
    default: return 0;
  }
}

// Packs the two letters so tags sort by first letter, then second.
inline uint16_t tagKey(const uint8_t* field) { return uint16_t(field[0] << 8 | field[1]); }

}  // namespace

// Picks the smallest bin holding [beg, end). It tries 16 kb bins, then 128 kb, 1 Mb, 8 Mb and 64
// Mb, and falls back to bin 0; each level's offset is (8^l - 1) / 7. Example: 20000 to 40000 spans
// 16 kb windows 1 and 2 but lies within 128 kb window 0, so the bin is 585.
int32_t binOf(int32_t beg, int32_t end) {
  if (beg < 0) return kUnplacedBin;
  uint32_t b = uint32_t(beg), e = uint32_t(end) - 1;
  if (b >> 14 == e >> 14) return int32_t(((1 << 15) - 1) / 7 + (b >> 14));
  if (b >> 17 == e >> 17) return int32_t(((1 << 12) - 1) / 7 + (b >> 17));
  if (b >> 20 == e >> 20) return int32_t(((1 << 9) - 1) / 7 + (b >> 20));
  if (b >> 23 == e >> 23) return int32_t(((1 << 6) - 1) / 7 + (b >> 23));
  if (b >> 26 == e >> 26) return int32_t(((1 << 3) - 1) / 7 + (b >> 26));
  return 0;
}

// ---------------------------------------------------------------- record

BamRecord* BamRecord::create() { return static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord))); }

// Ignores null, then frees the data buffer before the struct.
void BamRecord::destroy(BamRecord* record) {
  if (!record) return;
  std::free(record->data);
  std::free(record);
}

// Grows data to the next power of two at or above n, capped at INT32_MAX. On failure data is left
// as it was. Example: n 1000 with capacity 600 grows to 1024.
bool BamRecord::reserve(BamRecord* record, int64_t n) {
  if (n <= record->m_data) return true;
  if (n > INT32_MAX) return false;
  uint64_t cap = std::min<uint64_t>(nextPowerOfTwo(uint64_t(n)), uint64_t(INT32_MAX));
  auto* p = static_cast<uint8_t*>(std::realloc(record->data, cap));
  if (!p) return false;
  record->data = p;
  record->m_data = int32_t(cap);
  return true;
}

// Fills the buffer from parts: the name padded with NULs to nameLength + 1, the CIGAR words, the
// packed bases, the qualities (0xFF each when quals is null), then the aux bytes. The bin is
// computed from pos and end. Returns -1 on an out-of-range length, or when growing fails, which
// also frees the buffer and leaves the record empty.
int32_t BamRecord::set(BamRecord* r, const char* name, int32_t nameLength, uint16_t flag,
                       int32_t tid, int32_t pos, int32_t end, uint8_t mapq, int32_t nCigar,
                       const uint32_t* cigarWords, int32_t mtid, int32_t mpos, int32_t isize,
                       int32_t lQseq, const char* bases, const uint8_t* quals, int32_t lAux,
                       const uint8_t* aux) {
  if (nameLength < 0 || nameLength > 254 || nCigar < 0 || nCigar > 0xFFFF || lQseq < 0 ||
      lAux < 0)
    return -1;
  // Example: a 5-letter name, 2 ops, 7 bases and no aux need 6 + 8 + 4 + 7 = 25 bytes.
  int64_t needed = int64_t(nameLength) + 1 + 4LL * nCigar + (int64_t(lQseq) + 1) / 2 + lQseq + lAux;
  if (!reserve(r, needed)) {
    std::free(r->data);
    r->data = nullptr;
    r->m_data = r->data_len = 0;
    return -1;
  }
  r->data_len = int32_t(needed);
  r->end = 0;  // computed again when asked for
  r->l_aux = lAux;
  r->tid = tid;
  r->pos = pos;
  r->mapq = mapq;
  r->flag = flag;
  r->n_cigar = uint16_t(nCigar);
  r->l_qname = uint8_t(nameLength + 1);
  r->l_qseq = lQseq;
  r->mtid = mtid;
  r->mpos = mpos;
  r->isize = isize;
  r->bin = uint16_t(binOf(pos, end));
  uint8_t* p = r->data;
  // A name shorter than nameLength is padded with NULs; a null name becomes all NULs.
  size_t n = name ? strnlen(name, size_t(nameLength)) : 0;
  std::memcpy(p, name, n);
  std::memset(p + n, 0, size_t(nameLength) + 1 - n);
  p += nameLength + 1;
  if (nCigar) std::memcpy(p, cigarWords, 4 * size_t(nCigar));
  p += 4 * nCigar;
  encodeSequence(lQseq, p, bases, false);
  p += (lQseq + 1) / 2;
  if (quals)
    std::memcpy(p, quals, size_t(lQseq));
  else
    std::memset(p, 0xFF, size_t(lQseq));
  p += lQseq;
  if (lAux) std::memcpy(p, aux, size_t(lAux));
  return 0;
}

// Returns null when creation or copying fails.
BamRecord* BamRecord::duplicate(const BamRecord* src) {
  BamRecord* r = create();
  if (r && !copy(r, src)) {
    destroy(r);
    return nullptr;
  }
  return r;
}

BamRecord* BamRecord::takeSpare(std::vector<BamRecord*>& spare) {
  if (spare.empty()) return create();
  BamRecord* r = spare.back();
  spare.pop_back();
  return r;
}

// Moves records into spare until spare holds keep records, and destroys the rest. records ends up
// empty either way.
void BamRecord::recycle(std::vector<BamRecord*>& records, std::vector<BamRecord*>& spare, size_t keep) {
  for (BamRecord* r : records) {
    if (spare.size() < keep) spare.push_back(r);
    else destroy(r);
  }
  records.clear();
}

// Copies the core and the data but keeps to's own buffer, grown when needed. On failure, to is
// unchanged.
bool BamRecord::copy(BamRecord* to, const BamRecord* from) {
  uint8_t* data = to->data;
  int32_t capacity = to->m_data;
  if (from->data_len > capacity) {
    // Exactly the size needed: copies held by the thousand add up.
    auto* p = static_cast<uint8_t*>(std::realloc(data, size_t(from->data_len)));
    if (!p) return false;
    data = p;
    capacity = from->data_len;
  }
  *to = *from;
  to->data = data;
  to->m_data = capacity;
  if (from->data_len > 0) std::memcpy(to->data, from->data, size_t(from->data_len));
  return true;
}

// Adds the reference length of each op. A B op steps back len query bases, removing the reference
// covered since that point. A B op first in the CIGAR resets the end to pos; a B op last is
// ignored. Example: 10M3B5M from pos 100 gives 110, then 107, then 112.
int32_t BamRecord::computeEnd(const BamRecord* r) {
  const int32_t n = r->n_cigar;
  int64_t result = r->pos;
  for (int32_t i = 0; i < n; ++i) {
    uint32_t w = r->cigarWord(i), op = w & 0xF, len = w >> 4;
    if (op != kCigarB) {
      if (cigarConsumesReference(op)) result += len;
      continue;
    }
    if (i == n - 1) break;
    if (i == 0) {
      result = r->pos;
      continue;
    }
    // Step back: find the query-consuming operation in which the walk of
    // `len` query bases ends, and undo the reference covered since then.
    int64_t q = 0, ref = 0;
    bool reached = false;
    for (int32_t j = i - 1; j >= 0; --j) {
      uint32_t wj = r->cigarWord(j), opj = wj & 0xF, lj = wj >> 4;
      if (cigarConsumesQuery(opj)) {
        if (q + lj >= len) {
          result -= ref;
          if (cigarConsumesReference(opj)) result -= int64_t(len) - q;
          reached = true;
          break;
        }
        q += lj;
      }
      if (cigarConsumesReference(opj)) ref += lj;
    }
    // A back step that runs past the first op restarts the end at pos.
    if (!reached) result = r->pos;
  }
  return int32_t(result);
}

// Returns a bit set. Bit 1 means an unknown op, or a query length that differs from l_qseq. Bit 2
// means a layout fault: a zero-length op, a misplaced D, P, S or H, adjacent indels, only clips,
// or no aligned op. Bit 4 means N is present, and bit 8 means no reference is covered. With no
// CIGAR it returns 10, or 11 when there are bases.
int32_t BamRecord::checkCigar(const BamRecord* r) {
  const int32_t n = r->n_cigar;
  if (n == 0) return r->l_qseq ? 11 : 10;
  int32_t res = 0;
  int64_t qlen = 0, rlen = 0;
  bool anyAligned = false, allClip = true;
  uint32_t prev = 0;
  uint32_t op = r->cigarWord(0) & 0xF;
  for (int32_t i = 0; i < n; ++i) {
    uint32_t w = r->cigarWord(i), len = w >> 4;
    bool last = i == n - 1;
    // The last op's next is all ones, which matches no op.
    uint32_t next = last ? 0xFFFFFFFFu : (r->cigarWord(i + 1) & 0xF);
    if (len == 0) res |= 2;
    // Codes above 9 (B) have no letter.
    if (op > 9) res |= 1;
    if (cigarConsumesQuery(op)) qlen += len;
    if (cigarConsumesReference(op)) rlen += len;
    if (isAligned(op)) anyAligned = true;
    if (!isClip(op)) allClip = false;
    if (op == kCigarN) res |= 4;
    if (i == 0) {
      if (op == kCigarD) res |= 2;
      if (op == kCigarP && (last || !isAligned(next))) res |= 2;
    } else {
      switch (op) {
        case kCigarD:
          if (last || isClip(prev) || isClip(next)) res |= 2;
          break;
        case kCigarP:
          if (last || !isAligned(prev) || !isAligned(next)) res |= 2;
          break;
        case kCigarS:
          // A soft clip after the first op is allowed only at the end or next to a hard clip.
          if (!(last || prev == kCigarH || next == kCigarH)) res |= 2;
          break;
        case kCigarH:
          if (!last) res |= 2;
          break;
        default:
          break;
      }
      if (isIndel(op) && isIndel(prev)) res |= 2;
    }
    prev = op;
    op = next;
  }
  if (qlen != r->l_qseq) res |= 1;
  if (allClip || !anyAligned) res |= 2;
  if (rlen == 0) res |= 8;
  return res;
}

// 0x01: paired, mate mapped, on another contig. 0x02: malformed (mapped with a negative pos, an
// empty sequence, or CIGAR bit 1). 0x04: mapq 255. 0x08: mapq 0. For mapped reads, 0x10, 0x20 and
// 0x40 come from checkCigar bits 2, 4 and 8.
uint8_t BamRecord::extraFlags(const BamRecord* r) {
  uint8_t b = 0;
  bool mapped = !(r->flag & 0x4);
  int32_t c = mapped ? checkCigar(r) : 0;
  if ((r->flag & 0x1) && !(r->flag & 0x8) && r->tid != r->mtid) b |= 0x01;
  if ((mapped && r->pos < 0) || r->l_qseq == 0 || (r->n_cigar && (c & 1))) b |= 0x02;
  if (r->mapq == 255) b |= 0x04;
  if (r->mapq == 0) b |= 0x08;
  if (mapped) {
    if (c & 2) b |= 0x10;
    if (c & 4) b |= 0x20;
    if (c & 8) b |= 0x40;
  }
  return b;
}

int32_t BamRecord::templateLength(const BamRecord* a, const BamRecord* b) {
  return ::templateLength(a->tid, a->flag, a->pos, alignmentEnd(a), b->tid, b->flag, b->pos,
                          alignmentEnd(b));
}

// Reverses each CIGAR word and each multi-byte aux value in place; the name, bases and qualities
// are single bytes. The walk stops at the first field whose size does not fit within dataLength.
void BamRecord::swapByteOrder(BamRecord* r, int32_t dataLength, uint8_t* data) {
  auto rev = [](uint8_t* p, int n) { std::reverse(p, p + n); };
  uint8_t* end = data + dataLength;
  uint8_t* p = data + r->l_qname;
  for (int32_t i = 0; i < r->n_cigar && p + 4 <= end; ++i, p += 4) rev(p, 4);
  p = data + r->l_qname + 4 * r->n_cigar + (r->l_qseq + 1) / 2 + r->l_qseq;
  while (p + 3 <= end) {
    uint8_t* t = p + 2;
    uint8_t* v = t + 1;
    int64_t size;
    if (*t == 'B') {
      // The same walk converts both ways, so the element count may be in
      // either byte order: take the reading whose array fits the record.
      if (end - v < 5) break;
      int es = auxElementSize(v[0]);
      int64_t asIs = loadI32(v + 1);
      rev(v + 1, 4);
      int64_t swapped = loadI32(v + 1);
      int64_t room = end - v - 5;
      auto fits = [&](int64_t c) { return c >= 0 && c * es <= room; };
      // Example: a 3-element int array reads as 3 one way and 50331648 the other, and only 3 fits.
      // The swapped reading wins when both fit.
      int64_t count = fits(swapped) ? swapped : asIs;
      if (!fits(count)) break;
      if (es > 1)
        for (int64_t k = 0; k < count; ++k) rev(v + 5 + k * es, es);
      size = 5 + count * es;
    } else {
      size = auxValueSize(t, end);
      if (size < 0) break;
      switch (*t) {
        case 's': case 'S': rev(v, 2); break;
        case 'i': case 'I': case 'f': rev(v, 4); break;
        case 'd': rev(v, 8); break;
        default: break;
      }
    }
    p = v + size;
  }
}

// Checks the fixed parts of data against data_len, and the contig ids against nTargets; a negative
// nTargets skips the upper bound. Returns 64 for a layout problem, 128 for a bad contig id and 0
// otherwise, with text set to match.
int32_t BamRecord::layoutFault(const BamRecord* r, int32_t nTargets, const char** text) {
  int64_t needed = int64_t(r->l_qname) + 4LL * r->n_cigar + (int64_t(r->l_qseq) + 1) / 2 +
                   int64_t(r->l_qseq);
  if (r->l_qseq < 0 || r->l_qname < 1 || r->data_len < 0 || needed > r->data_len) {
    *text = "corrupted or truncated";
    return 64;
  }
  // The name's NUL must be its last byte and the only one.
  if (r->data[r->l_qname - 1] != 0 || std::memchr(r->data, 0, size_t(r->l_qname - 1))) {
    *text = "corrupted or truncated";
    return 64;
  }
  if (r->tid < -1 || r->mtid < -1 ||
      (nTargets >= 0 && (r->tid >= nTargets || r->mtid >= nTargets))) {
    *text = "out of bound tid";
    return 128;
  }
  return 0;
}

// ---------------------------------------------------------------- aux

int64_t auxValueSize(const uint8_t* type, const uint8_t* end) {
  // Returns the size of the value that follows a type byte, or -1 when it would run past end.
  // Letters match in either case, and unknown letters give 0. Example: a B array of subtype s with
  // count 3 takes 5 + 6 = 11 bytes.
  if (type >= end) return -1;
  const uint8_t* v = type + 1;
  int64_t avail = end - v;
  int64_t size;
  // Type letters are ASCII: fold case inline rather than through the
  // locale-aware toupper, which costs a call per field of every record.
  const uint8_t letter = *type >= 'a' && *type <= 'z' ? uint8_t(*type - ('a' - 'A')) : *type;
  switch (letter) {
    case 'A': case 'C': size = 1; break;
    case 'S': size = 2; break;
    case 'I': case 'F': size = 4; break;
    // 8-byte doubles: the byte-order conversion and the printer both treat
    // them so, and the walk must agree or it would read inside the value.
    case 'D': size = 8; break;
    case 'Z': case 'H': {
      // Most texts (RG, MD, MC) are short: a plain loop finds their end
      // sooner than a call; long ones go to memchr.
      const uint8_t* q = v;
      const uint8_t* stop = v + std::min<int64_t>(avail, 32);
      while (q < stop && *q) ++q;
      if (q < stop) {
        size = q - v + 1;
        break;
      }
      const void* nul = avail > 32 ? std::memchr(stop, 0, size_t(avail - 32)) : nullptr;
      if (!nul) return -1;
      size = static_cast<const uint8_t*>(nul) - v + 1;
      break;
    }
    case 'B': {
      if (avail < 5) return -1;
      int32_t count = loadI32(v + 1);
      if (count < 0) return -1;
      size = 5 + int64_t(count) * auxElementSize(v[0]);
      break;
    }
    default: size = 0; break;
  }
  return size <= avail ? size : -1;
}

// Returns a pointer to the type byte of the first field with this tag, or null. The walk stops at
// the first field with an invalid size, so tags after it are not found.
uint8_t* BamRecord::findAux(const BamRecord* r, const char* tag) {
  if (r->data_len <= 0) return nullptr;
  uint8_t* p = r->aux();
  uint8_t* end = r->dataEnd();
  while (p + 3 <= end) {
    int64_t size = auxValueSize(p + 2, end);
    if (size < 0) return nullptr;
    if (p[0] == uint8_t(tag[0]) && p[1] == uint8_t(tag[1])) return p + 2;
    p += 3 + size;
  }
  return nullptr;
}

// Unlike findAux, it stores pointers to each field's tag, not its type byte.
void BamRecord::listAux(const BamRecord* r, std::vector<uint8_t*>& out) {
  out.clear();
  if (r->data_len <= 0) return;
  uint8_t* p = r->aux();
  uint8_t* end = r->dataEnd();
  while (p + 3 <= end) {
    int64_t size = auxValueSize(p + 2, end);
    if (size < 0) return;
    out.push_back(p);
    p += 3 + size;
  }
}

// Appends without checking for an existing tag. reserve may move data, so earlier pointers into it
// become stale.
void BamRecord::appendAux(BamRecord* r, const char* tag, char type, int32_t length,
                          const void* bytes) {
  int64_t newLen = int64_t(r->data_len) + 3 + length;
  if (!reserve(r, newLen)) throw RuntimeError(ERROR_MESSAGE("Out of memory growing a read record\n"));
  uint8_t* p = r->data + r->data_len;
  p[0] = uint8_t(tag[0]);
  p[1] = uint8_t(tag[1]);
  p[2] = uint8_t(type);
  if (length) std::memcpy(p + 3, bytes, size_t(length));
  r->l_aux += 3 + length;
  r->data_len = int32_t(newLen);
}

// Replaces a field's type and value, moving the bytes after it by the size difference. Example:
// replacing a 4-byte value with a 10-byte string moves the tail up by 6.
void BamRecord::updateAux(BamRecord* r, const char* tag, char type, int32_t length,
                          const void* bytes) {
  uint8_t* t = findAux(r, tag);
  if (!t) {
    appendAux(r, tag, type, length, bytes);
    return;
  }
  int64_t oldSize = auxValueSize(t, r->dataEnd());
  int64_t diff = int64_t(length) - oldSize;
  // Kept as offsets, because reserve may move data.
  int64_t valueAt = t + 1 - r->data;
  int64_t tailAt = valueAt + oldSize;
  if (!reserve(r, int64_t(r->data_len) + diff))
    throw RuntimeError(ERROR_MESSAGE("Out of memory growing a read record\n"));
  std::memmove(r->data + tailAt + diff, r->data + tailAt, size_t(r->data_len - tailAt));
  r->data[valueAt - 1] = uint8_t(type);
  if (length) std::memcpy(r->data + valueAt, bytes, size_t(length));
  r->l_aux += int32_t(diff);
  r->data_len += int32_t(diff);
}

// t points at the type byte. A value whose size cannot be read is taken to run to the end of the
// data.
int32_t BamRecord::removeAux(BamRecord* r, uint8_t* t) {
  int64_t size = auxValueSize(t, r->dataEnd());
  if (size < 0) size = r->dataEnd() - (t + 1);
  uint8_t* field = t - 2;
  int64_t total = 3 + size;
  std::memmove(field, field + total, size_t(r->dataEnd() - (field + total)));
  r->l_aux -= int32_t(total);
  r->data_len -= int32_t(total);
  return 0;
}

void BamRecord::removePGTag(BamRecord* r) {
  if (uint8_t* t = findAux(r, "PG")) removeAux(r, t);
}

// Returns the RG text only when its type is Z.
const char* BamRecord::readGroup(const BamRecord* r) {
  const uint8_t* t = findAux(r, "RG");
  return t && *t == 'Z' ? reinterpret_cast<const char*>(t + 1) : nullptr;
}

// Returns 0 for null and for non-integer types.
int64_t auxToInt(const uint8_t* t) {
  if (!t) return 0;
  const uint8_t* v = t + 1;
  switch (*t) {
    case 'c': return int8_t(v[0]);
    case 'C': return v[0];
    case 's': return int16_t(loadU16(v));
    case 'S': return loadU16(v);
    case 'i': return loadI32(v);
    case 'I': return loadU32(v);
    default: return 0;
  }
}

char auxToChar(const uint8_t* t) { return t && *t == 'A' ? char(t[1]) : 0; }

const char* auxToString(const uint8_t* t) {
  return t && (*t == 'Z' || *t == 'H') ? reinterpret_cast<const char*>(t + 1) : nullptr;
}

// Writes SAM text TAG:TYPE:VALUE. All integer widths print as type i, and B arrays print only as
// -. Returns snprintf's result, or 0 for an unknown type.
int formatAuxField(char* out, size_t size, const uint8_t* f) {
  const uint8_t* t = f + 2;
  const uint8_t* v = t + 1;
  switch (*t) {
    case 'A':
      return std::snprintf(out, size, "%c%c:%c:%c", f[0], f[1], *t, v[0]);
    case 'c': case 'C': case 's': case 'S': case 'i': case 'I':
      return std::snprintf(out, size, "%c%c:i:%lld", f[0], f[1], (long long)auxToInt(t));
    case 'Z': case 'H':
      return std::snprintf(out, size, "%c%c:%c:%s", f[0], f[1], *t, reinterpret_cast<const char*>(v));
    case 'd': {
      double d;
      std::memcpy(&d, v, 8);
      return std::snprintf(out, size, "%c%c:%c:%lf", f[0], f[1], *t, d);
    }
    case 'f': {
      float x;
      std::memcpy(&x, v, 4);
      return std::snprintf(out, size, "%c%c:%c:%f", f[0], f[1], *t, double(x));
    }
    case 'B':
      return std::snprintf(out, size, "%c%c:%c:-", f[0], f[1], *t);
    default:
      if (size) out[0] = 0;
      return 0;
  }
}

// A missing value sorts first, and values of different classes compare by class number. Integers
// compare numerically across widths, chars by byte and text with strcmp; float and double values
// always compare equal.
int32_t compareAuxValues(const uint8_t* x, const uint8_t* y) {
  if (!x) return y ? -1 : 0;
  if (!y) return 1;
  int cx = kAuxClasses.cls[*x], cy = kAuxClasses.cls[*y];
  if (cx != cy) return cx - cy;
  switch (cx) {
    case 5: return std::strcmp(reinterpret_cast<const char*>(x + 1), reinterpret_cast<const char*>(y + 1));
    case 4: return int(x[1]) - int(y[1]);
    case 1: {
      int64_t a = auxToInt(x), b = auxToInt(y);
      return a < b ? -1 : a > b ? 1 : 0;
    }
    default: return 0;
  }
}

// Returns block itself when no BI or BD text field exists. Otherwise it returns a new malloc'd
// block, owned by the caller, with those strings cut by trimStart leading and trimEnd trailing
// characters. Example: a 10-character BI with trims 2 and 3 keeps 5. outSize is set only on that
// path.
uint8_t* trimBaseQualityTags(uint8_t* block, int32_t size, int32_t& outSize, int32_t trimStart,
                             int32_t trimEnd) {
  const uint8_t* end = block + size;
  auto isQualTag = [](const uint8_t* f) {
    return f[2] == 'Z' && f[0] == 'B' && (f[1] == 'I' || f[1] == 'D');
  };
  bool found = false;
  for (const uint8_t* p = block; p + 3 <= end;) {
    int64_t s = auxValueSize(p + 2, end);
    if (s < 0) break;
    if (isQualTag(p)) found = true;
    p += 3 + s;
  }
  if (!found) return block;
  auto* out = static_cast<uint8_t*>(std::malloc(size_t(std::max(size, 1))));
  uint8_t* o = out;
  for (const uint8_t* p = block; p + 3 <= end;) {
    int64_t s = auxValueSize(p + 2, end);
    if (s < 0) break;
    if (isQualTag(p)) {
      std::memcpy(o, p, 3);
      o += 3;
      // len excludes the NUL. A kept length of zero or less leaves an empty string.
      int64_t len = s - 1, keep = len - trimStart - trimEnd;
      if (keep > 0 && trimStart >= 0) {
        std::memcpy(o, p + 3 + trimStart, size_t(keep));
        o += keep;
      }
      *o++ = 0;
    } else {
      std::memcpy(o, p, size_t(3 + s));
      o += 3 + s;
    }
    p += 3 + s;
  }
  outSize = int32_t(o - out);
  return out;
}

// Rewrites = and X as M and merges runs of match-type ops, so 3=1X4= becomes 8M. A merge happens
// only when the previous input op was also a match type.
void normalizeCigar(std::vector<uint32_t>& out, int32_t count, const uint8_t* cigar) {
  out.clear();
  for (int32_t i = 0; i < count; ++i) {
    uint32_t w = loadU32(cigar + 4 * i), op = w & 0xF;
    bool match = op == kCigarM || op == kCigarEq || op == kCigarX;
    if (match && !out.empty() && (out.back() & 0xF) == kCigarM && i > 0) {
      uint32_t prevOp = loadU32(cigar + 4 * (i - 1)) & 0xF;
      if (prevOp == kCigarM || prevOp == kCigarEq || prevOp == kCigarX) {
        out.back() += (w >> 4) << 4;
        continue;
      }
    }
    out.push_back(match ? (w & ~0xFu) | kCigarM : w);
  }
}

// ---------------------------------------------------------------- order

int32_t BamRecord::compareCore(const BamRecord* a, const BamRecord* b, bool skipContig,
                               int32_t options) {
  // Orders by contig (unsigned, so -1 sorts last), position, strand, name, flags outside the
  // options mask, mapq, mate contig, mate position, then isize and bin unless options skip them.
  if (!skipContig && a->tid != b->tid) return uint32_t(a->tid) < uint32_t(b->tid) ? -1 : 1;
  if (a->pos != b->pos) return a->pos < b->pos ? -1 : 1;
  int ra = (a->flag & 0x10) != 0, rb = (b->flag & 0x10) != 0;
  if (ra != rb) return ra - rb;
  if (int c = std::strcmp(a->qname(), b->qname())) return c;
  // The low 16 bits of options are flag bits to ignore.
  uint16_t keep = uint16_t(~(options & 0xFFFF));
  if (int d = int(a->flag & keep) - int(b->flag & keep)) return d;
  if (int d = int(a->mapq) - int(b->mapq)) return d;
  if (a->mtid != b->mtid) return uint32_t(a->mtid) < uint32_t(b->mtid) ? -1 : 1;
  if (a->mpos != b->mpos) return a->mpos < b->mpos ? -1 : 1;
  if (!(options & kCompareSkipIsize) && a->isize != b->isize) return a->isize < b->isize ? -1 : 1;
  if (!(options & kCompareSkipBin)) return int(a->bin) - int(b->bin);
  return 0;
}

// Depth 0 compares the core only. Depth 1 adds the CIGAR, sequence and qualities, with the CIGAR
// normalized on request. Depths 2 and 3 with tags compare only those tags' values. Depth 4
// compares all aux fields except the listed tags, sorted by tag. Any other case compares the raw
// aux bytes. coreResult receives the core result.
int32_t BamRecord::compare(const BamRecord* a, const BamRecord* b, int32_t depth,
                           const std::vector<const char*>* tags, int32_t* coreResult,
                           bool skipContig, int32_t options) {
  int32_t e = compareCore(a, b, skipContig, options);
  if (coreResult) *coreResult = e;
  if (depth <= 0 || e) return e;
  if (options & kCompareNormalizedCigar) {
    std::vector<uint32_t> ca, cb;
    normalizeCigar(ca, a->n_cigar, a->cigarBytes());
    normalizeCigar(cb, b->n_cigar, b->cigarBytes());
    if (ca.size() != cb.size()) return int32_t(ca.size()) - int32_t(cb.size());
    if (!ca.empty()) {
      if (int c = std::memcmp(ca.data(), cb.data(), 4 * ca.size())) return c;
    }
    int32_t la = a->l_qseq + (a->l_qseq + 1) / 2, lb = b->l_qseq + (b->l_qseq + 1) / 2;
    if (la != lb) return la - lb;
    if (int c = std::memcmp(a->seq(), b->seq(), size_t(la))) return c;
  } else {
    int32_t la = 4 * a->n_cigar + (a->l_qseq + 1) / 2 + a->l_qseq;
    int32_t lb = 4 * b->n_cigar + (b->l_qseq + 1) / 2 + b->l_qseq;
    if (la != lb) return la - lb;
    if (int c = std::memcmp(a->cigarBytes(), b->cigarBytes(), size_t(la))) return c;
  }
  if (depth == 1) return 0;
  if ((depth == 2 || depth == 3) && tags) {
    for (const char* tag : *tags) {
      const uint8_t* fa = findAux(a, tag);
      const uint8_t* fb = findAux(b, tag);
      bool qualTag = tag[0] == 'B' && (tag[1] == 'I' || tag[1] == 'D');
      // A BI or BD field must hold one character per base plus a NUL within the record; otherwise
      // this throws.
      if (qualTag && fa && fa + a->l_qseq + 1 > a->dataEnd())
        throw RuntimeError(ERROR_MESSAGE(
            "Corrupted aux data for tag %s in the first bam file, read name %s\n", tag, a->qname()));
      if (qualTag && fb && fb + b->l_qseq + 1 > b->dataEnd())
        throw RuntimeError(ERROR_MESSAGE(
            "Corrupted aux data for tag %s in the second bam file, read name %s\n", tag, b->qname()));
      if (int c = compareAuxValues(fa, fb)) return c;
    }
    return 0;
  }
  if (depth == 4) {
    std::vector<uint8_t*> la, lb;
    listAux(a, la);
    listAux(b, lb);
    if (tags) {
      auto listed = [tags](const uint8_t* f) {
        for (const char* t : *tags)
          if (f[0] == uint8_t(t[0]) && f[1] == uint8_t(t[1])) return true;
        return false;
      };
      std::erase_if(la, listed);
      std::erase_if(lb, listed);
    }
    if (la.size() != lb.size()) return int32_t(la.size()) - int32_t(lb.size());
    auto byTag = [](const uint8_t* x, const uint8_t* y) { return tagKey(x) < tagKey(y); };
    // A stable sort keeps repeated tags in record order.
    std::stable_sort(la.begin(), la.end(), byTag);
    std::stable_sort(lb.begin(), lb.end(), byTag);
    for (size_t i = 0; i < la.size(); ++i) {
      if (int d = int(tagKey(la[i])) - int(tagKey(lb[i]))) return d;
      if (int c = compareAuxValues(la[i] + 2, lb[i] + 2)) return c;
    }
    return 0;
  }
  if (a->l_aux != b->l_aux) return a->l_aux - b->l_aux;
  return std::memcmp(a->aux(), b->aux(), size_t(a->l_aux));
}

// ---------------------------------------------------------------- helpers

void formatReadFlags(uint32_t word, char* out) {
  // Writes one character per bit from the highest down: the letter when set, - when clear. Words
  // below 0x10000 use 12 bits, larger ones 23. Example: 0x3 gives ----------Pp.
  static const char kLetters[] = "pPuUrR12sqdS----bMn0CNz";
  int top = word < 0x10000 ? 11 : 22;
  for (int bit = top; bit >= 0; --bit) *out++ = (word >> bit) & 1 ? kLetters[bit] : '-';
  *out = 0;
}

uint8_t encodeBase(uint8_t letter) { return kBaseTables.code[letter]; }

// Packs two bases per byte, the first in the high nibble; an odd last base leaves the low nibble
// 0. With complementReverse the bases are read from the end and complemented, so ACG becomes CGT,
// packed as 0x24 0x80.
void encodeSequence(int32_t length, uint8_t* out, const char* letters, bool complementReverse) {
  auto code = [&](int32_t i) -> uint8_t {
    if (!complementReverse) return kBaseTables.code[uint8_t(letters[i])];
    return complementCode(uint8_t(letters[length - 1 - i]));
  };
  int32_t i = 0;
  for (; i + 1 < length; i += 2) *out++ = uint8_t(code(i) << 4 | code(i + 1));
  if (i < length) *out = uint8_t(code(i) << 4);
}

// The reverse path takes the high nibble for even i and writes each complement from the end.
void decodeSequence(int32_t length, const uint8_t* packed, char* out, bool complementReverse) {
  if (!complementReverse) {
    int32_t i = 0;
    for (; i + 1 < length; i += 2) std::memcpy(out + i, kBaseTables.pair[packed[i >> 1]], 2);
    if (i < length) out[i] = kBaseLetters[packed[i >> 1] >> 4];
    return;
  }
  for (int32_t i = 0; i < length; ++i) {
    int c = (packed[i >> 1] >> ((~i & 1) << 2)) & 0xF;
    out[length - 1 - i] = kComplementLetters[c];
  }
}

// Sets each read's mate-unmapped (0x8) and mate-reverse (0x20) bits from the other read's 0x4 and
// 0x10. No copy reads a bit that another copy writes, so their order does not matter.
void syncMateFlags(uint32_t& a, uint32_t& b) {
  auto copy = [](uint32_t from, uint32_t fromBit, uint32_t& to, uint32_t toBit) {
    if (bool(from & fromBit) != bool(to & toBit)) to ^= toBit;
  };
  copy(a, 0x4, b, 0x8);
  copy(b, 0x4, a, 0x8);
  copy(a, 0x10, b, 0x20);
  copy(b, 0x10, a, 0x20);
}

// Signed distance between the 5' ends (end - 1 for reverse reads), counting both ends. It is 0
// across contigs, when either read is unmapped, or when the ends coincide. Example: A forward at
// 100 and B reverse ending at 300 give 200; swapped, they give -200.
int32_t templateLength(int32_t tidA, uint32_t flagA, int32_t startA, int32_t endA, int32_t tidB,
                       uint32_t flagB, int32_t startB, int32_t endB) {
  if (tidA != tidB || (flagA & 0x4) || (flagB & 0x4)) return 0;
  int32_t a5 = (flagA & 0x10) ? endA - 1 : startA;
  int32_t b5 = (flagB & 0x10) ? endB - 1 : startB;
  if (b5 > a5) return b5 - a5 + 1;
  if (b5 == a5) return 0;
  return b5 - a5 - 1;
}

// ---------------------------------------------------------------- header

BamHeader* BamHeader::duplicate(const BamHeader* src) {
  // Makes a deep copy. Null names become empty strings, and targets are copied only when src has a
  // name array. The text is always allocated with a trailing NUL, even when l_text is 0.
  if (!src) return nullptr;
  auto* h = static_cast<BamHeader*>(std::calloc(1, sizeof(BamHeader)));
  if (src->target_name) {
    h->n_targets = src->n_targets;
    h->target_name = static_cast<char**>(std::calloc(size_t(std::max(src->n_targets, 1)), sizeof(char*)));
    h->target_len = static_cast<uint32_t*>(std::calloc(size_t(std::max(src->n_targets, 1)), sizeof(uint32_t)));
    for (int32_t i = 0; i < src->n_targets; ++i) {
      h->target_name[i] = strdup(src->target_name[i] ? src->target_name[i] : "");
      h->target_len[i] = src->target_len[i];
    }
  }
  h->l_text = src->l_text;
  h->text = static_cast<char*>(std::malloc(size_t(src->l_text) + 1));
  if (src->text) std::memcpy(h->text, src->text, src->l_text);
  h->text[src->l_text] = 0;
  return h;
}

// Frees the arrays and text but not h itself. Nulling the pointers makes a second call free
// nothing.
void BamHeader::destroy(BamHeader* h) {
  if (!h) return;
  if (h->target_name)
    for (int32_t i = 0; i < h->n_targets; ++i) std::free(h->target_name[i]);
  std::free(h->target_name);
  std::free(h->target_len);
  std::free(h->text);
  h->target_name = nullptr;
  h->target_len = nullptr;
  h->text = nullptr;
}

// Headers without names compare equal to each other and before any header with names. Otherwise
// they compare by count, then for each contig by length before name.
int32_t BamHeader::compareTargets(const BamHeader* a, const BamHeader* b) {
  bool na = !a || !a->target_name, nb = !b || !b->target_name;
  if (na && nb) return 0;
  if (na) return -1;
  if (nb) return 1;
  if (a->n_targets != b->n_targets) return a->n_targets - b->n_targets;
  for (int32_t i = 0; i < a->n_targets; ++i) {
    if (a->target_len[i] != b->target_len[i])
      return a->target_len[i] < b->target_len[i] ? -1 : 1;
    if (int c = std::strcmp(a->target_name[i], b->target_name[i])) return c;
  }
  return 0;
}
