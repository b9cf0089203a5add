// The raw aligned-read record and the BAM header record.
//
// `BamRecord` holds one BAM alignment block in memory: the fixed core fields,
// then one malloc-allocated `data` block with, back to back, the read name and
// its NUL, the CIGAR words, the 4-bit bases, the qualities and the aux fields.
// Every reader, writer and filter exchanges reads in this form.  The data
// block carries no alignment padding, so multi-byte values inside it are
// always loaded and stored byte-wise (loadU32 and friends).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "readdata/read/CigarOps.h"

class BAMHandle;

extern const char kCigarLetters[];  // "MIDNSHP=XB"

// Bits of the extra flag byte, as they appear in the internal flag word.
enum : uint32_t {
  kFlagBadMate = 0x10000,
  kFlagMalformedNcigar = 0x20000,
  kFlagNoMapQual = 0x40000,
  kFlagZeroMapQual = 0x80000,
  kFlagBadCigar = 0x100000,
  kFlagNcigar = 0x200000,
  kFlagZeroRefLen = 0x400000,
};

// Options of BamRecord::compareCore / BamRecord::compare: bits 0-15 are SAM
// flag bits to ignore.
enum : int32_t {
  kCompareSkipIsize = 0x10000000,
  kCompareSkipBin = 0x20000000,
  kCompareNormalizedCigar = 0x40000000,
};

// The bin given to records without coordinates, and the pseudo-bin that an
// index uses for per-contig metadata; bins at or above it are out of range.
constexpr int32_t kUnplacedBin = 4680;
constexpr int32_t kMetaBin = 37450;

inline uint16_t loadU16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t loadU32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline int32_t loadI32(const uint8_t* p) { int32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t loadU64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }
inline void storeU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Bin of the extent [beg, end) in the 6-level scheme of 16 kb to 512 Mb bins
// (shifts on unsigned values).  Results of kMetaBin or more are out of range.
int32_t binOf(int32_t beg, int32_t end);

struct BamRecord {
  int32_t tid;
  int32_t pos;
  uint16_t bin;
  uint8_t mapq;
  uint8_t l_qname;   // name length including its NUL
  uint16_t flag;
  uint16_t n_cigar;
  int32_t l_qseq;
  int32_t mtid;
  int32_t mpos;
  int32_t isize;
  int32_t l_aux;
  int32_t data_len;
  int32_t m_data;
  int32_t end;       // cached exclusive alignment end, 0 when not computed
  uint8_t* data;

  // Layout of the data block.
  char* qname() const { return reinterpret_cast<char*>(data); }
  uint8_t* cigarBytes() const { return data + l_qname; }
  uint32_t cigarWord(int32_t i) const { return loadU32(data + l_qname + 4 * i); }
  uint8_t* seq() const { return cigarBytes() + 4 * n_cigar; }
  uint8_t* qual() const { return seq() + (l_qseq + 1) / 2; }
  uint8_t* aux() const { return qual() + l_qseq; }
  uint8_t* dataEnd() const { return data + data_len; }
  // 4-bit code of base i.
  int baseCode(int32_t i) const { return (seq()[i >> 1] >> ((~i & 1) << 2)) & 0xF; }
  // The internal flag word: SAM flag | extra flag byte << 16.
  uint32_t flagWord() const { return flag | (uint32_t(extraFlags(this)) << 16); }

  // A zero-filled heap record without data; destroy() frees data and record.
  static BamRecord* create();
  static void destroy(BamRecord* record);
  // Records kept for reuse: the last of `spare`, else a new one (null when
  // none can be made); and `records` handed back to `spare` up to `keep`
  // records there, the others destroyed, leaving `records` empty.
  static BamRecord* takeSpare(std::vector<BamRecord*>& spare);
  static void recycle(std::vector<BamRecord*>& records, std::vector<BamRecord*>& spare, size_t keep);
  // Makes room for n data bytes (capacity rounded up to a power of two);
  // keeps the used bytes.  Returns false when the block cannot be grown.
  static bool reserve(BamRecord* record, int64_t n);

  // Fills the record from parts; `end` is the exclusive end that gives the
  // bin.  0, or -1 when the data block cannot be grown.
  static int32_t set(BamRecord* record, const char* name, int32_t nameLength, uint16_t flag,
                     int32_t tid, int32_t pos, int32_t end, uint8_t mapq, int32_t nCigar,
                     const uint32_t* cigarWords, int32_t mtid, int32_t mpos, int32_t isize,
                     int32_t lQseq, const char* bases, const uint8_t* quals, int32_t lAux,
                     const uint8_t* aux);
  static BamRecord* duplicate(const BamRecord* record);
  // Makes `to` a copy of `from`, keeping `to`'s data block when it is large
  // enough, so that a record reused for many copies allocates only while it
  // grows.  False when the block cannot be grown (`to` then unchanged).
  static bool copy(BamRecord* to, const BamRecord* from);

  // Exclusive end from the CIGAR ('B' steps back); pos without operations.
  static int32_t computeEnd(const BamRecord* record);
  // Exclusive end of the reference stretch a record occupies for region
  // queries and bins: computeEnd, but at least one base (pos + 1) so that
  // records without CIGAR, unmapped ones and those whose CIGAR covers no
  // reference (10H, 5S5I) still sit at their position, as every BAM index
  // of the field places them.  Never trusts the cached `end`, so it is what
  // indexing must use.
  static int32_t alignmentEnd(const BamRecord* record) {
    if (!record->n_cigar || (record->flag & 0x4)) return record->pos + 1;
    int32_t e = computeEnd(record);
    return e > record->pos ? e : record->pos + 1;
  }
  // The cached end when set, else alignmentEnd.
  static int32_t cachedEnd(const BamRecord* record) {
    return record->end ? record->end : alignmentEnd(record);
  }
  // Check bits: 1 invalid operator or query length != l_qseq, 2 structural
  // fault, 4 has N, 8 no reference length.
  static int32_t checkCigar(const BamRecord* record);
  static uint8_t extraFlags(const BamRecord* record);
  static int32_t templateLength(const BamRecord* a, const BamRecord* b);
  // Converts CIGAR words and aux values between file and host byte order.
  static void swapByteOrder(BamRecord* record, int32_t dataLength, uint8_t* data);

  // 0 when the record's layout is sound; else 64 (negative lengths, parts
  // that overrun data_len, a name whose only NUL is not its last byte) or
  // 128 (contig or mate contig below -1 or, for nTargets >= 0, not below
  // nTargets), with the reason in *text.
  static int32_t layoutFault(const BamRecord* record, int32_t nTargets, const char** text);
  // layoutFault against the handle's header (contigs unchecked without one).
  static bool isValid(const BAMHandle* handle, const BamRecord* record);

  // ---- aux fields ----
  // Type pointer (at the type byte) of the first field with this tag whose
  // value lies wholly inside the record, or null.
  static uint8_t* findAux(const BamRecord* record, const char* tag);
  // Field pointers (at the first tag byte) of every whole field, in order.
  static void listAux(const BamRecord* record, std::vector<uint8_t*>& out);
  static void appendAux(BamRecord* record, const char* tag, char type, int32_t length,
                        const void* bytes);
  static void updateAux(BamRecord* record, const char* tag, char type, int32_t length,
                        const void* bytes);
  static int32_t removeAux(BamRecord* record, uint8_t* typePointer);
  static void removePGTag(BamRecord* record);
  // The read group text: an RG field of type Z whose NUL lies inside the
  // record, else null.
  static const char* readGroup(const BamRecord* record);

  // ---- order ----
  static int32_t compareCore(const BamRecord* a, const BamRecord* b, bool skipContig,
                             int32_t options);
  static int32_t compare(const BamRecord* a, const BamRecord* b, int32_t depth,
                         const std::vector<const char*>* tags, int32_t* coreResult,
                         bool skipContig, int32_t options);
};

// Bytes of the value of an aux field whose type byte is at `type`, or -1
// when the value would run past `end`.
int64_t auxValueSize(const uint8_t* type, const uint8_t* end);
// Integer value of a c, C, s, S, i or I field ('I' read as unsigned 32-bit);
// 0 for other types or null.
int64_t auxToInt(const uint8_t* type);
char auxToChar(const uint8_t* type);
const char* auxToString(const uint8_t* type);
// One field (from findAux/listAux, so whole) as SAM text; returns the full
// length as snprintf does, 0 for a type it does not print.
int formatAuxField(char* out, size_t size, const uint8_t* field);
int32_t compareAuxValues(const uint8_t* a, const uint8_t* b);
// New malloc'ed aux block with BI and BD texts trimmed, or auxBlock itself
// (outSize untouched) when it holds neither.
uint8_t* trimBaseQualityTags(uint8_t* auxBlock, int32_t size, int32_t& outSize,
                             int32_t trimStart, int32_t trimEnd);
void normalizeCigar(std::vector<uint32_t>& out, int32_t count, const uint8_t* cigarBytes);

// Flag letters, bit 11 (or 22) first, NUL-terminated; out holds 24 bytes.
void formatReadFlags(uint32_t word, char* out);
extern const char kBaseLetters[];        // "=ACMGRSVTWYHKDBN"
extern const char kComplementLetters[];  // "=TGKCYSBAWRDMHVN"
uint8_t encodeBase(uint8_t letter);
void encodeSequence(int32_t length, uint8_t* out, const char* letters, bool complementReverse);
void decodeSequence(int32_t length, const uint8_t* packed, char* out, bool complementReverse);
void syncMateFlags(uint32_t& flagA, uint32_t& flagB);
int32_t templateLength(int32_t tidA, uint32_t flagA, int32_t startA, int32_t endA, int32_t tidB,
                       uint32_t flagB, int32_t startB, int32_t endB);

// Contig table and header text of one BAM file.  All blocks malloc'ed.
struct BamHeader {
  int32_t n_targets;
  char** target_name;
  uint32_t* target_len;
  // Lookup tables owned by the header readers; never copied.
  void* nameMap;
  void* readGroups;
  void* programs;
  uint32_t l_text;
  char* text;

  static BamHeader* duplicate(const BamHeader* header);
  // Frees names, name array, lengths and text, not the header itself.
  static void destroy(BamHeader* header);
  static int32_t compareTargets(const BamHeader* a, const BamHeader* b);
};
