// The annotation context of ZOzavorazira's records.  The caller's
// annotators (AD, QSS, the F1R2/F2R1 counts with FOXOG, the read-position
// medians and MADs, RPA/RU/STR) register themselves for this caller and
// leave what its FILTER rules need in the context:
//
//   ZOzavoraziraAnnotationContext ctx;   // base fields filled by the caller
//   ctx.calledAlt = c;  ...
//   for (auto& a : annotators) a->annotate(record, ctx);
//   ctx.normalAltDepth, ctx.pir, ctx.repeat ...
//
// Every read row whose REF cell is NaN takes no part.  Everything is
// borrowed from the caller for one record.
#pragma once

#include <cstdint>

#include "algo/annotator/Annotator.h"
#include "algo/onco/ZOzavorazira.h"

struct ZOzavoraziraAnnotationContext : AnnotationContext {
  int32_t tumorIndex = -1;
  int32_t normalIndex = -1;  // -1 without a normal
  int32_t calledAlt = 0;     // among the ALTs; its likelihood column is calledAlt + 1
  // The locus REF (the longest of the locus) and the called event's ALT
  // padded to it; the tandem-repeat scan reads them.
  const Allele* locusRef = nullptr;
  const Allele* eventAlt = nullptr;
  // The clips as read, index for index with `clips`: a realigned read is
  // cut to its region, so offsets within the whole read come from these.
  const std::vector<ReadClip>* originalClips = nullptr;
  // Results.
  int32_t normalAltQualSum = 0;
  int32_t normalAltDepth = 0;
  double pir[4] = {-1, -1, -1, -1};  // median left, median right, MAD left, MAD right
  TandemRepeat repeat;
};
