// Editing the per-base quality strings of a read in place: BI and BD
// (insertion and deletion qualities) and OQ (the qualities before a
// rewrite), each a Z field of one Phred+33 character per base.  Shared by
// the read filters that rewrite qualities (QualCalFilter, UltimaReadFilter).
//
// Offsets rather than pointers are handed around: making room may move the
// record's block.  Room is made for the tags and for the decoded bases a
// BAMRead keeps in the last `len` bytes of its block.
#pragma once

#include <cstdint>

struct BamRecord;
class BAMRead;

// Offset (from record.data) of the text of BI, BD or OQ, -1 when absent.
// Throws RuntimeError "Read %s has XX length not consistent with seq
// length" when the text is not one character per base.
int64_t qualityTagOffset(const BamRecord& record, const char* tag);
// The same for the tags whose pointer is given, in one walk over the aux
// fields.
void qualityTagOffsets(const BamRecord& record, int64_t* bi, int64_t* bd, int64_t* oq);

// Bytes the missing tags of `record` take: len + 4 for each of BI and BD
// missing (when biBd), and for OQ (when oq).
int32_t missingQualityTagBytes(const BamRecord& record, bool biBd, bool oq);

// Grows the block to exactly data_len + need bytes when it is smaller:
// 0 (no growth), 1 (grown in place) or 2 (moved).
int32_t reserveRecordRoom(BamRecord& record, int64_t need);

// Appends a Z field of `length` characters in room made beforehand and
// returns the offset of its text.
int64_t appendQualityTag(BamRecord& record, const char* tag, const uint8_t* text, int32_t length);

// Qualities from OQ (when present), then OQ removed when removeOq, then BI
// and BD removed when removeBiBd.
void restoreOriginalQualities(BamRecord& record, bool removeOq, bool removeBiBd);

// After an edit of a BAMRead's own record: forgets the cached tag offsets
// and decoded bases, and points the read's fields into a moved block,
// keeping the read's own contig numbering, flags and read group.
void refreshEditedRead(BAMRead* read, int32_t growth);
