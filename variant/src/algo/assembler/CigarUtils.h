// CIGAR utilities of the local assemblers: left alignment, trimming, the
// CIGAR of an assembled sequence against the reference window, and the
// composition of read-to-haplotype with haplotype-to-reference CIGARs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/SmithWaterman.h"

// Symbol index by byte: ACGT in either case to 0-3, everything else 4.  A
// base is valid when its index is at most 3.
inline constexpr std::array<int, 256> BASE_INDEX = [] {
  std::array<int, 256> t{};
  for (int& v : t) v = 4;
  t['A'] = t['a'] = 0;
  t['C'] = t['c'] = 1;
  t['G'] = t['g'] = 2;
  t['T'] = t['t'] = 3;
  return t;
}();
inline constexpr char BASE_LETTERS[] = "ACGTND";
// Put around both sequences when an assembled sequence is aligned.
inline constexpr char SW_PADDING[] = "NNNNNNNNNN";
inline constexpr int32_t SW_PADDING_LENGTH = 10;
// Scoring of the assemblers: 200, -150, -260, -11.
extern const SMITHWATERMAN::SWParameters ASSEMBLER_SW_PARAMETERS;

// Moves every indel of `cigar` as far left as its pending run of one M
// allows.  refIndex and readIndex are where `cigar` begins in ref and read.
// `result` may be `cigar` itself.
void leftAlignCigarSequentially(const Cigar& cigar, const char* ref, size_t refLen, const char* read, size_t readLen,
                                int refIndex, int readIndex, Cigar& result, bool requireReferenceMatch);

// Keeps the query range [start, end) of a CIGAR of M, I, D, S, = and X.
void trimCigar(Cigar& cigar, int start, int end);

// The CIGAR of alt against the reference window; false when the alignment
// starts after the window's start or clips the sequence.
bool cigarForHaplotype(const char* ref, size_t refLen, const char* alt, size_t altLen, Cigar& out);
inline bool alignHaplotypeCigar(const char* ref, size_t refLen, const char* alt, size_t altLen, Cigar& out) {
  return cigarForHaplotype(ref, refLen, alt, altLen, out);
}

// CIGARs already computed against one reference window, by alternate bases.
// The graphs of a window's k-mer sizes mostly spell the same haplotypes, and
// their alignments dominate the assembly of a busy window.  Batches below
// and from sixteen entries align by different routes, so each has its own.
struct HaplotypeCigarMemo {
  std::unordered_map<std::string, Cigar> few, many;
};

// One CIGAR per entry; a failed entry is empty.  Sixteen and more entries are
// aligned in sorted order against one kept reference.  With a memo (used
// with this reference only) entries found there are copied, not aligned
// again, and the others are added to it.
void cigarsForHaplotypes(std::vector<Cigar>& out, const char* ref, size_t refLen,
                         const std::vector<std::pair<const char*, size_t>>& alts,
                         HaplotypeCigarMemo* memo = nullptr);

// Appends to `out` the read-to-reference CIGAR of a read aligned `offset`
// bases into a haplotype; returns the reference offset of the read's first
// aligned base relative to the start of hapToRef.
int composeCigars(const Cigar& readToHap, const Cigar& hapToRef, Cigar& out, int offset);
