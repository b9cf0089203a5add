// Junction assembly from soft-clip items: two breakpoint pairs that are the
// two ends of an inversion, or a right-clip and a left-clip item whose
// clips continue into each other's anchors (deletion, tandem duplication,
// fusion).  An accepted event consumes its items; events with poorly
// mapped evidence become AssembledJunction records for the external
// aligner, the others are written at once as imprecise records.
//
//   JunctionContext ctx;  ctx.out = vcf; ctx.groups = &groups; ...
//   if (assembleRLJunction(items[r], items[l], "chr1", "=", ctx)) ...
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/TNsv/SvCore.h"
#include "algo/TNsv/SvCoverage.h"

class FAHandle;

struct JunctionContext {
  FILE* out = nullptr;
  const char* svType = "INV";
  std::vector<JunctionSeq>* junctions = nullptr;
  std::vector<PMUGroup>* groups = nullptr;
  SvEvidenceMap* items = nullptr;
  int32_t* counter = nullptr;
  std::vector<CoverageReader>* readers = nullptr;  // null: no coverage
  const std::vector<std::string>* prefixes = nullptr;
  std::vector<AssembledJunction>* oneSided = nullptr;
  std::vector<AssembledJunction>* twoSided = nullptr;
  int64_t minimumLength = 0;
  int64_t maximumLength = 2147483647;
  bool toStderr = false;
  int32_t maximumPairDistance = 10;
  bool lowMapqRouting = true;
  FAHandle* reference = nullptr;  // REF of imprecise records
};

// Reads of the given items (null: absent); a grouped item counts through
// its group, every group once.
int32_t countSupportReads(const std::vector<PMUGroup>& groups, const SvEvidenceMap& items,
                          const std::vector<const PointMtStruct*>& given);

struct StitchedPair {
  std::string j1, j2;
  int32_t offset1 = 0, offset2 = 0;
};
bool stitchLoosePair(const std::string& r1, const std::string& l1, const std::string& r2, const std::string& l2,
                     int32_t jR1, int32_t jL1, int32_t jR2, int32_t jL2, int32_t order, StitchedPair& out);

// Pair A is v[i], v[i+1] (v[i] alone with singleA), pair B v[j], v[j+1].
bool assembleInversionPair(std::vector<PointMtStruct>& v, size_t i, size_t j, const std::string& contig,
                           JunctionContext& ctx, bool singleA, bool singleB);
bool assembleRLJunction(PointMtStruct& r, PointMtStruct& l, const std::string& contig, const std::string& mateContig,
                        JunctionContext& ctx);
