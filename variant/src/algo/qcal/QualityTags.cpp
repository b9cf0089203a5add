/*
 * Finds, sizes, appends and restores the BI, BD and OQ quality-string aux fields in a BAM record's
 * data buffer. Tag positions are returned as offsets of the text from record.data, so they survive
 * a realloc. Callers size the growth with missingQualityTagBytes or their own count, call
 * reserveRecordRoom, and only then appendQualityTag, which writes without growing.
 * refreshEditedRead brings a BAMRead back in line after its record was edited.
 */
#include "algo/qcal/QualityTags.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/error.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/read/Read.h"

namespace {

// Type pointers of BI, BD and OQ found in one walk over the aux fields
// (the first of each tag, as findAux gives it).
struct QualityTagTypes {
  uint8_t* bi = nullptr;
  uint8_t* bd = nullptr;
  uint8_t* oq = nullptr;
};

QualityTagTypes scanQualityTags(const BamRecord& record) {
  QualityTagTypes found;
  uint8_t* p = record.aux();
  const uint8_t* end = record.dataEnd();
  // Each aux field is a two-byte tag, a type byte and a value whose size auxValueSize reports; the
  // walk ends on a malformed size or fewer than three bytes left.
  while (p + 3 <= end) {
    uint8_t* type = p + 2;
    int64_t size = auxValueSize(type, end);
    if (size < 0) break;
    if (p[0] == 'B' && p[1] == 'I' && !found.bi) found.bi = type;
    else if (p[0] == 'B' && p[1] == 'D' && !found.bd) found.bd = type;
    else if (p[0] == 'O' && p[1] == 'Q' && !found.oq) found.oq = type;
    p = type + 1 + size;
  }
  return found;
}

}  // namespace

namespace {

int64_t checkedOffset(const BamRecord& record, const uint8_t* type, char which) {
  // -1 means the tag is absent.
  if (!type) return -1;
  const char* text = reinterpret_cast<const char*>(type + 1);
  // The tag must be a Z string exactly as long as the sequence; anything else throws naming the
  // read.
  if (*type != 'Z' || std::strlen(text) != size_t(record.l_qseq)) {
    const char* name = record.qname();
    if (which == 'I') throw RuntimeError(ERROR_MESSAGE("Read %s has BI length not consistent with seq length\n", name));
    if (which == 'D') throw RuntimeError(ERROR_MESSAGE("Read %s has BD length not consistent with seq length\n", name));
    throw RuntimeError(ERROR_MESSAGE("Read %s has OQ length not consistent with seq length\n", name));
  }
  // The offset points at the text, one byte past the type byte.
  return type + 1 - record.data;
}

}  // namespace

int64_t qualityTagOffset(const BamRecord& record, const char* tag) {
  return checkedOffset(record, BamRecord::findAux(&record, tag), tag[1] == 'I' ? 'I' : tag[1] == 'D' ? 'D' : 'Q');
}

void qualityTagOffsets(const BamRecord& record, int64_t* bi, int64_t* bd, int64_t* oq) {
  QualityTagTypes found = scanQualityTags(record);
  if (bi) *bi = checkedOffset(record, found.bi, 'I');
  if (bd) *bd = checkedOffset(record, found.bd, 'D');
  if (oq) *oq = checkedOffset(record, found.oq, 'Q');
}

int32_t missingQualityTagBytes(const BamRecord& record, bool biBd, bool oq) {
  // Each missing tag costs l_qseq+4 bytes. For 150 bases with BD present but BI and OQ missing and
  // both wanted: 2*154 = 308.
  const int32_t field = record.l_qseq + 4;
  QualityTagTypes found = scanQualityTags(record);
  int32_t extra = 0;
  if (biBd) extra += field * ((found.bi ? 0 : 1) + (found.bd ? 0 : 1));
  if (oq && !found.oq) extra += field;
  return extra;
}

int32_t reserveRecordRoom(BamRecord& record, int64_t need) {
  // Returns 0 when capacity already suffices. Otherwise it grows to exactly the needed size and
  // returns 1 if the buffer kept its address or 2 if it moved, in which case pointers into the old
  // buffer are invalid.
  if (int64_t(record.m_data) >= int64_t(record.data_len) + need) return 0;
  int64_t size = int64_t(record.data_len) + need;
  uint8_t* old = record.data;
  auto* grown = static_cast<uint8_t*>(std::realloc(record.data, size_t(size)));
  // On failure realloc leaves the old buffer, and the record is not changed.
  if (!grown) throw std::bad_alloc();
  record.data = grown;
  record.m_data = int32_t(size);
  return grown == old ? 1 : 2;
}

int64_t appendQualityTag(BamRecord& record, const char* tag, const uint8_t* text, int32_t length) {
  uint8_t* p = record.data + record.data_len;
  p[0] = uint8_t(tag[0]);
  p[1] = uint8_t(tag[1]);
  p[2] = 'Z';
  std::memcpy(p + 3, text, size_t(length));
  p[3 + length] = 0;
  // The returned offset is where the text starts, three bytes into the new field.
  int64_t at = record.data_len + 3;
  record.data_len += length + 4;
  record.l_aux += length + 4;
  return at;
}

void restoreOriginalQualities(BamRecord& record, bool removeOq, bool removeBiBd) {
  int64_t oq = qualityTagOffset(record, "OQ");
  if (oq >= 0) {
    uint8_t* q = record.qual();
    const uint8_t* text = record.data + oq;
    // OQ text is Phred+33, so 33 is subtracted to get raw qualities.
    for (int32_t i = 0; i < record.l_qseq; ++i) q[i] = uint8_t(text[i] - 33);
    // The type byte is at one byte before the text; qualities are copied first because removal
    // shifts the data.
    if (removeOq) BamRecord::removeAux(&record, record.data + oq - 1);
  }
  if (removeBiBd) {
    // BI and BD are looked up again here because removing OQ may have moved them.
    if (uint8_t* t = BamRecord::findAux(&record, "BI")) BamRecord::removeAux(&record, t);
    if (uint8_t* t = BamRecord::findAux(&record, "BD")) BamRecord::removeAux(&record, t);
  }
}

void refreshEditedRead(BAMRead* read, int32_t growth) {
  // The BI/BD offsets are zeroed because the tags may have been added or moved.
  read->biOffset = read->bdOffset = 0;
  // After a move the Read is re-initialised from the new buffer, keeping the ids, flags, read
  // group and input index it had.
  if (growth == 2) {
    int32_t tid = read->tid, mtid = read->mtid, inputIndex = read->inputIndex;
    uint16_t flag = read->flag;
    uint8_t extra = read->extraFlags;
    ReadGroupInfo* rg = read->readGroup;
    read->Read::init(read->bam);
    read->tid = tid, read->mtid = mtid, read->flag = flag, read->extraFlags = extra, read->readGroup = rg;
    read->inputIndex = inputIndex;
  }
  if (growth) read->bases = nullptr;
}
