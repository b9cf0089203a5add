// The SV output lines: imprecise symbolic records, BND mate pairs, and the
// FASTQ of junction sequences for the external aligner.  Every VCF line
// carries a second sample column unless svSingleSample() is on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/TNsv/SvCore.h"

class FAHandle;

// One <TYPE> line from min(a,b) to max(a,b)+1 (END).  REF is the reference
// base at POS when `reference` is given and can be read, else `refBase`.
// A mate contig other than "=" or the contig writes nothing to `out` (the
// line goes to standard error when `toStderr`).  The counter always grows.
void writeImpreciseSV(FILE* out, const char* type, const std::string& contig, uint32_t a, uint32_t b,
                      int32_t& counter, char refBase, bool toStderr, const std::string& mateContig,
                      FAHandle* reference = nullptr);

struct BNDSide {
  std::string chrom;
  int32_t pos = 0;
  char ref = 'N';
  std::string ins;  // inserted bases in this side's orientation
  int32_t rct = 0;
  int32_t rd = 0;
};
// Two mate lines "bnd_<counter>" and "bnd_<counter+1>"; QUAL is the rounded
// score, FILTER "q<threshold>" below the rounded threshold.
void writeBNDPair(FILE* out, bool aIsL, bool bIsR, const BNDSide& a, const BNDSide& b, double score,
                  double threshold, int32_t& counter);

// Two FASTQ records per junction, PREFIX_L_i (seq1) and PREFIX_R_i (seq2);
// the quality line repeats the bases.
void writeJunctionFastq(const std::vector<AssembledJunction>& junctions, FILE* out, const char* prefix);
