// The decoded read every algorithm works on.
//
// `Read` is a set of plain fields that point into storage owned by a
// subclass: the read cache makes `BAMRead`s, which own a private copy of the
// raw record in one block with room for aux tags that read filters append
// and for the decoded bases.  Algorithms derive their own reads (realigned
// reads, haplotype pseudo-reads) by filling the fields themselves or by
// calling `init` on a record they keep alive.
//
// The CIGAR is kept as the record's raw 32-bit words (length << 4 | code).
// Inside a BAM data block those words follow the name and are not 4-byte
// aligned, so they are always read through `cigarWord`.
#pragma once

#include <cstdint>
#include <cstring>
#include <list>
#include <string>

#include "readdata/bam/BamRecord.h"
#include "readdata/read/ReadParts.h"

struct ReadGroupInfo;

class Read {
 public:
  Read() = default;
  Read(const Read&) = default;
  Read& operator=(const Read&) = default;
  virtual ~Read() = default;

  virtual const char* getBases() { return bases; }
  virtual const uint8_t* getQuals() { return quals; }
  // Per-base insertion and deletion qualities (ASCII Phred+33), or null.
  virtual const char* getInsertionQuals() { return nullptr; }
  virtual const char* getDeletionQuals() { return nullptr; }
  // Serialises the read's core fields, name, CIGAR, bases and qualities
  // (no aux fields) into `out`, reusing its data block when large enough.
  virtual void toBam(BamRecord& out);
  // Points the fields into `rec`, which must outlive the read.  Leaves
  // inputIndex, extraFlags and readGroup as they were.
  virtual void init(const BamRecord& rec);

  int32_t getLength() const { return len; }
  uint32_t cigarWord(int32_t i) const {
    uint32_t w;
    std::memcpy(&w, cigar + i, 4);
    return w;
  }
  // SAM flag | extra flag byte << 16; read masks are tested against it.
  uint32_t flagWord() const { return flag | (uint32_t(extraFlags) << 16); }
  bool isReverse() const { return flag & 0x10; }
  // Names from the merged header of the read group; null without one.
  const char* contigName() const;
  const char* mateContigName() const;
  std::string flagString() const;

  // Forward before reverse, then name, flag, mapq, mtid, mpos, isize.
  static int compare(const Read& a, const Read& b);

  // Alignment measurements (CigarWalker.cpp).
  // pos minus leading soft clips (hard clips passed over), not below 0.
  static uint32_t unclippedStart(const Read& r);
  // end plus trailing soft clips (hard clips passed over).
  static uint32_t unclippedEnd(const Read& r);
  // Leading and trailing soft-clip bases with quality >= minQual.
  static void countClippedHighQualBases(const Read& r, int32_t* leading, int32_t* trailing,
                                        int32_t minQual);
  // Sum of the soft clips before the first element that is neither S nor H,
  // and the same from the end.
  static void softClipLengths(const Read& r, int32_t* leading, int32_t* trailing);
  // Length of the first element when it is S, of the last when it is S and
  // not the only one; hard clips are not passed over.
  static void outerSoftClips(const Read& r, int32_t* first, int32_t* last);
  static std::string cigarString(const Read& r);

  int32_t inputIndex = 0;
  const char* name = nullptr;
  char* bases = nullptr;
  uint8_t* quals = nullptr;
  int32_t len = 0;
  uint8_t mapq = 0;
  uint8_t extraFlags = 0;
  uint16_t flag = 0;
  int32_t tid = -1;
  int32_t pos = -1;
  int32_t end = 0;
  int32_t mtid = -1;
  int32_t mpos = -1;
  int32_t isize = 0;
  const uint32_t* cigar = nullptr;
  int32_t nCigar = 0;
  ReadGroupInfo* readGroup = nullptr;
};

// The read lists filled by the read cache and handed to algorithms.
using ReadList = std::list<Read*>;

// A read made from a raw record, owning a copy of it.  The copy's block is
// [record data | extra tag bytes | len bytes for the decoded bases]: filters
// may append up to the reserved number of tag bytes in place, and the bases
// are decoded into the tail of the block on first request.
// A read that keeps fewer parts (ReadParts) holds [name | CIGAR] and, with
// kBases, the decoded bases after them: `bam` then describes the name and
// CIGAR only (data_len ends after the CIGAR, no tags), quals is null, and
// there is no room for filter tags (extraTagBytes must be 0).
class BAMRead : public Read {
 public:
  BAMRead(const BamRecord& record, ReadGroupInfo* readGroup, int32_t extraTagBytes,
          ReadParts parts = ReadParts::kWhole);
  ~BAMRead() override;
  BAMRead(const BAMRead&) = delete;
  BAMRead& operator=(const BAMRead&) = delete;

  // Makes this read what the constructor would make of these arguments,
  // keeping its block when that is large enough: the read cache recycles
  // the reads it evicts instead of freeing and allocating two blocks per
  // record.
  void assign(const BamRecord& record, ReadGroupInfo* readGroup, int32_t extraTagBytes,
              ReadParts parts = ReadParts::kWhole);

  ReadParts parts() const { return parts_; }
  // RuntimeError for a read kept without its bases.
  const char* getBases() override;
  // BI / BD texts; RuntimeError when their length differs from len.
  const char* getInsertionQuals() override;
  const char* getDeletionQuals() override;
  // The stored record with the read's tid, mtid and flag, without PG tag;
  // RuntimeError for a read not kept whole.
  void toBam(BamRecord& out) override;

  // Recomputes the Malformed-Ncigar bit against the read group's header
  // with the current tid: the read cache calls it again once tid is in the
  // merged numbering, since the record's own numbering may differ.
  void checkContigBounds();

  BamRecord bam{};
  int32_t biOffset = 0;  // 0 not looked up, -1 absent, else offset of the text
  int32_t bdOffset = 0;

 private:
  // bam.m_data is the size reserved for this record (the bases sit at its
  // end), which may be less than its block holds: assign asks the allocator
  // how much that is, since a filter may have grown, moved or cut it.
  // The record's own Malformed-Ncigar bit, kept from assign so that the
  // contig check need not walk the CIGAR again.
  uint8_t recordMalformed_ = 0;
  ReadParts parts_ = ReadParts::kWhole;
};

// The CIGAR words as text, "%u%c" per word; the empty CIGAR gives "".
std::string cigarToString(int32_t count, const uint32_t* words);
