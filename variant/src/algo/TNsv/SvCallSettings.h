// The values the somatic SV call derives from its parameter block before
// its stages run, and the header of its VCF.
//
//   const SvCallSettings s = resolveSvCallSettings(param);
//   int32_t support = minReadSupportInForce(param, automaticReadSupport(items, wellSupported));
//   writeSvHeader(out, param.syn_mode != 0, "T", "N", contigs, 30.0);
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/TNsv/TNsvParam.h"
#include "readdata/bam/Contig.h"

struct SvCallSettings {
  uint32_t types = 0;         // kSvDel | kSvInv | kSvDup | kSvFus bits
  int64_t maxSvSize = 0;      // MaxSVSize when set, else by mode
  double mapqThreshold = 0;   // of the evidence loader
};

// Synthetic mode finds DEL, INV and DUP up to 1,000,000 bases; the somatic
// mode FUS of any size, unless the block says otherwise.
SvCallSettings resolveSvCallSettings(const TNsvParam& param);

// "SV detections with DEL INV DUP FUS " for the selected kinds, in that order.
std::string svDetectionLine(uint32_t types);

// The least read support of a breakpoint, grown with the number of
// breakpoints holding more than 3 reads (`wellSupported`) so that the
// pairwise partner search stays bounded; 3 for no evidence at all.
int32_t automaticReadSupport(int64_t itemCount, int64_t wellSupported);
// read_support_override when given (above -1000), else `automatic`.
int32_t minReadSupportInForce(const TNsvParam& param, int32_t automatic);
// Least read count of an item in the read-pair stage: 5 above 1,000,000
// well-supported breakpoints, else 2.
int32_t pairStageItemFloor(int64_t wellSupported);
// Junction k-mer length: min(20, MinSVMatchedLen) rounded up to a multiple
// of 4, at most 32 (two bits a base in one word).
int32_t junctionKmerSize(int32_t minMatchedLen);

// The VCF header of the SV calls, ending with the column line and the
// sample columns: tumour, then normal unless it is empty, which turns the
// single-sample output on.  Declares every key and FILTER the records use
// (FORMAT AD, "q<threshold>") and the contigs, so that readers accept the
// records without warnings.  Throws RuntimeError naming `path` when the
// write fails.
void writeSvHeader(FILE* out, const std::string& path, bool synthetic, const std::string& tumour,
                   const std::string& normal, const std::vector<Contig>& contigs, double passThreshold);
