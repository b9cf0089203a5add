#include "readdata/read/Read.h"

#include <malloc.h>  // malloc_usable_size

#include <algorithm>
#include <cstdlib>
#include <new>

#include "base/error.h"
#include "readdata/bam/MergedBamHeader.h"

namespace {

template <class T>
int threeWay(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

const char* contigNameOf(const ReadGroupInfo* rg, int32_t tid) {
  if (!rg || !rg->header || tid < 0) return nullptr;
  const auto& contigs = rg->header->contigs;
  return size_t(tid) < contigs.size() ? contigs[size_t(tid)].name : nullptr;
}

// Replaces `out`'s block by one of exactly `size` bytes unless it is already
// large enough.
void ensureData(BamRecord& out, int32_t size) {
  if (!out.data || out.m_data < size) {
    std::free(out.data);
    out.data = static_cast<uint8_t*>(std::malloc(size_t(size > 0 ? size : 1)));
    if (!out.data) throw std::bad_alloc();
  }
  out.m_data = size;
}

}  // namespace

// ------------------------------------------------------------------ Read

void Read::init(const BamRecord& rec) {
  tid = rec.tid;
  pos = rec.pos;
  mtid = rec.mtid;
  mpos = rec.mpos;
  isize = rec.isize;
  mapq = rec.mapq;
  flag = rec.flag;
  len = rec.l_qseq;
  nCigar = rec.n_cigar;
  // Not BamRecord::alignmentEnd: a CIGAR without reference length gives
  // end = pos here, which the read windows rely on.
  end = rec.end ? rec.end : rec.n_cigar ? BamRecord::computeEnd(&rec) : rec.pos + 1;
  name = rec.qname();
  cigar = reinterpret_cast<const uint32_t*>(rec.cigarBytes());
  quals = rec.qual();
  bases = nullptr;
}

const char* Read::contigName() const { return contigNameOf(readGroup, tid); }
const char* Read::mateContigName() const { return contigNameOf(readGroup, mtid); }

std::string Read::flagString() const {
  char text[24];
  formatReadFlags(flagWord(), text);
  return text;
}

int Read::compare(const Read& a, const Read& b) {
  if (a.isReverse() != b.isReverse()) return a.isReverse() ? 1 : -1;
  if (int c = std::strcmp(a.name, b.name)) return c < 0 ? -1 : 1;
  if (int c = threeWay(a.flag, b.flag)) return c;
  if (int c = threeWay(a.mapq, b.mapq)) return c;
  if (int c = threeWay(a.mtid, b.mtid)) return c;
  if (int c = threeWay(a.mpos, b.mpos)) return c;
  return threeWay(a.isize, b.isize);
}

void Read::toBam(BamRecord& out) {
  const size_t nameLength = std::strlen(name) + 1;
  // l_qname is one byte; a longer name cannot be written as BAM.
  if (nameLength > 255)
    throw RuntimeError(ERROR_MESSAGE("Read name %s is longer than 254 characters\n", name));
  out.tid = tid;
  out.pos = pos;
  out.mtid = mtid;
  out.mpos = mpos;
  out.mapq = mapq;
  out.flag = flag;
  out.isize = isize;
  out.bin = uint16_t(binOf(pos, end));
  out.l_qname = uint8_t(nameLength);
  out.l_qseq = len;
  out.n_cigar = uint16_t(nCigar);
  out.l_aux = 0;
  out.data_len = int32_t(nameLength) + 4 * nCigar + (len + 1) / 2 + len;
  ensureData(out, out.data_len);
  uint8_t* p = out.data;
  std::memcpy(p, name, nameLength);
  p += nameLength;
  if (nCigar) std::memcpy(p, cigar, size_t(4 * nCigar));
  p += 4 * nCigar;
  if (len) {
    encodeSequence(len, p, getBases(), false);
    p += (len + 1) / 2;
    std::memcpy(p, getQuals(), size_t(len));
  }
  out.end = end;
}

// --------------------------------------------------------------- BAMRead

BAMRead::BAMRead(const BamRecord& record, ReadGroupInfo* rg, int32_t extraTagBytes, ReadParts parts) {
  assign(record, rg, extraTagBytes, parts);
}

BAMRead::~BAMRead() { std::free(bam.data); }

void BAMRead::assign(const BamRecord& record, ReadGroupInfo* rg, int32_t extraTagBytes, ReadParts parts) {
  uint8_t* data = bam.data;
  // Name and CIGAR lead the data; the reader checked that the record's
  // layout fits its length.
  const int32_t head = record.l_qname + 4 * record.n_cigar;
  const bool whole = parts == ReadParts::kWhole;
  if (!whole && extraTagBytes)
    throw RuntimeError(ERROR_MESSAGE("Read %s: tag bytes reserved for a read kept without its tags\n",
                                     record.qname()));
  const int32_t size = whole ? extraTagBytes + record.l_qseq + record.data_len
                             : head + (parts == ReadParts::kBases ? record.l_qseq : 0);
  if (!data || malloc_usable_size(data) < size_t(size)) {
    std::free(data);
    bam.data = nullptr;
    // Blocks in steps of 256 bytes: reused reads settle on a few block
    // sizes, so a freed block fits the next request.  Blocks of the exact
    // size left holes a little too small for the next longer record, which
    // other allocations split, and peak memory grew with the input.
    data = static_cast<uint8_t*>(std::malloc(size_t((std::max(size, 1) + 255) & ~255)));
    if (!data) throw std::bad_alloc();
  }
  // Everything a previous use or a filter may have changed starts afresh.
  static_cast<Read&>(*this) = Read();
  biOffset = bdOffset = 0;
  readGroup = rg;
  parts_ = parts;
  bam = record;
  bam.data = data;
  bam.m_data = size;
  if (whole) {
    std::memcpy(bam.data, record.data, size_t(record.data_len));
  } else {
    std::memcpy(bam.data, record.data, size_t(head));
    bam.data_len = head;
    bam.l_aux = 0;
  }
  Read::init(bam);
  if (!whole) {
    quals = nullptr;
    biOffset = bdOffset = -1;  // no tags kept
    if (parts == ReadParts::kBases) {
      bases = reinterpret_cast<char*>(bam.data + head);
      decodeSequence(len, record.seq(), bases, false);
    }
  }
  extraFlags = BamRecord::extraFlags(&bam);
  recordMalformed_ = extraFlags & 2u;
  checkContigBounds();
}

void BAMRead::checkContigBounds() {
  bool outside = !readGroup;
  if (readGroup && readGroup->header && tid >= 0) {
    const auto& contigs = readGroup->header->contigs;
    // An index past the table cannot be checked here; the record reader
    // refuses such records, so only guard the lookup.
    if (size_t(tid) < contigs.size()) outside = uint32_t(end) > contigs[size_t(tid)].length;
  }
  extraFlags = uint8_t((extraFlags & ~2u) | recordMalformed_ | (outside ? 2u : 0u));
}

const char* BAMRead::getBases() {
  if (bases) return bases;
  if (parts_ != ReadParts::kWhole) {
    if (!len) return bases = reinterpret_cast<char*>(bam.data + bam.data_len);
    throw RuntimeError(ERROR_MESSAGE("Read %s was kept without its bases\n", name));
  }
  if (int64_t(bam.data_len) + len > bam.m_data)
    throw RuntimeError(ERROR_MESSAGE(
        "Read %s: aux tags appended by read filters overran the space they reserved\n", name));
  bases = reinterpret_cast<char*>(bam.data + bam.m_data - len);
  decodeSequence(len, bam.seq(), bases, false);
  return bases;
}

namespace {

// Text of a BI/BD-like tag cached at *offset; see BAMRead::getInsertionQuals.
const char* qualityTag(BAMRead& r, const char* tag, int32_t* offset) {
  if (*offset > 0) return reinterpret_cast<const char*>(r.bam.data + *offset);
  if (*offset < 0) return nullptr;
  const uint8_t* type = BamRecord::findAux(&r.bam, tag);
  if (!type) {
    *offset = -1;
    return nullptr;
  }
  *offset = int32_t(type + 1 - r.bam.data);
  const char* text = reinterpret_cast<const char*>(type + 1);
  // findAux only returns fields that end inside the record, so a Z/H text
  // has its NUL there.
  if (std::strlen(text) != size_t(r.len)) {
    if (tag[1] == 'I')
      throw RuntimeError(ERROR_MESSAGE("Read %s has BI length not consistent with seq length\n", r.name));
    throw RuntimeError(ERROR_MESSAGE("Read %s has BD length not consistent with seq length\n", r.name));
  }
  return text;
}

}  // namespace

const char* BAMRead::getInsertionQuals() { return qualityTag(*this, "BI", &biOffset); }
const char* BAMRead::getDeletionQuals() { return qualityTag(*this, "BD", &bdOffset); }

void BAMRead::toBam(BamRecord& out) {
  if (parts_ != ReadParts::kWhole)
    throw RuntimeError(ERROR_MESSAGE("Read %s was kept without its qualities and tags: it cannot be written\n", name));
  out.tid = tid;
  out.pos = bam.pos;
  out.bin = bam.bin;
  out.mapq = bam.mapq;
  out.l_qname = bam.l_qname;
  out.flag = flag;
  out.n_cigar = bam.n_cigar;
  out.l_qseq = bam.l_qseq;
  out.mtid = mtid;
  out.mpos = bam.mpos;
  out.isize = bam.isize;
  out.l_aux = bam.l_aux;
  out.data_len = bam.data_len;
  ensureData(out, bam.data_len);
  std::memcpy(out.data, bam.data, size_t(bam.data_len));
  // The destination may have held another record: its cached end must
  // describe the CIGAR just written, not the old one.
  out.end = BamRecord::alignmentEnd(&out);
  BamRecord::removePGTag(&out);
}

// ------------------------------------------------------------ CIGAR text

std::string cigarToString(int32_t count, const uint32_t* words) {
  std::string s;
  char piece[16];
  for (int32_t i = 0; i < count; ++i) {
    uint32_t w;
    std::memcpy(&w, words + i, 4);
    uint32_t op = w & 0xF;
    char letter = op <= kCigarB ? kCigarLetters[op] : '?';
    int n = std::snprintf(piece, sizeof piece, "%u%c", w >> 4, letter);
    s.append(piece, size_t(n < 15 ? n : 15));
  }
  return s;
}

std::string Read::cigarString(const Read& r) { return cigarToString(r.nCigar, r.cigar); }
