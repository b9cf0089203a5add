// One read while the realigner works on it.
//
//   AlignedRead a(read, leadingClip, trailingClip);
//   a.setCigar(words); a.newStart = 1234;       // pending re-placement
//   if (a.finalizeUpdate(200)) {
//     a.calcMdAndNm(window, leftMostIndex);
//     BamRecord* out = a.toBamRecord(true);      // caller owns `out`
//   }
//
// The Read is never modified (it is borrowed from the read cache); the
// output record is a fresh copy that carries the input alignment in its OC
// and OP tags.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct BamRecord;
class Read;

class AlignedRead {
 public:
  AlignedRead(Read* read, int32_t leadingClip, int32_t trailingClip);
  ~AlignedRead();
  AlignedRead(const AlignedRead&) = delete;
  AlignedRead& operator=(const AlignedRead&) = delete;

  // The read's CIGAR without its leading and trailing clip runs.
  void initCigarFromRead();
  // `cigar` (covering the aligned part) between the read's own leading and
  // trailing clip runs, hard clips included, so the query length matches
  // the sequence whatever clips the read had.
  void setCigar(const std::vector<uint32_t>& cigar);
  // True when the pending alignment differs from the input and moves the
  // read at most maxMove bases.
  bool finalizeUpdate(int32_t maxMove);
  // Edit distance (and MD text, for traces) of the pending alignment against
  // window, the reference from leftMostIndex on.
  void calcMdAndNm(const std::string& window, int32_t leftMostIndex);
  // The output record of the pending alignment; cached, and handed over to
  // the caller when takeOwnership is set.
  BamRecord* toBamRecord(bool takeOwnership);
  void print(FILE* out) const;

  int32_t start() const;  // newStart, or the read's position when unchanged

  Read* read;
  int32_t leadingClip;
  int32_t trailingClip;
  BamRecord* realignedRecord = nullptr;
  std::string mdString;
  int32_t nm = 0;
  int32_t newStart = -1;
  std::vector<uint32_t> newCigar;
  int32_t realignedMappingQual;
  int32_t mismatchScore = 0;
  int32_t alignedScore = 0;
  std::vector<uint8_t> alignedCodes;  // base codes of the aligned part, for scoring
};

// "*" for no elements, else "%d%c" per element.
void printCigar(FILE* out, int32_t count, const uint32_t* words);
// One SAM-like line (no newline): name, flag, tid, pos + 1, MAPQ, CIGAR,
// mate contig, mate pos + 1, isize, bases, qualities, then with withAux the
// aux fields.  posOverride etc. print pending values instead of the record's.
void printBamRecord(FILE* out, const BamRecord* record, bool withAux);
void printBamRecordAt(FILE* out, const BamRecord* record, bool withAux, int32_t pos, int32_t mpos, int32_t isize);
// Leading (count of words) and trailing clip runs (S, H, P) of a CIGAR.
void clipRuns(int32_t count, const uint32_t* words, int32_t* leadingRun, int32_t* trailingRunStart);
