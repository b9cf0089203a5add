// The feature-graph assembler: candidate haplotypes of one active region
// built from the alleles the reads show at each position (and, on request,
// their soft-clipped ends), phased by the reads' scaffolds, without k-mers.
// Meant for very deep regions, where threading k-mers costs more than
// counting alleles.
//
//   FeatureGraphParam param;                  // the caller's settings
//   FeatureGraphAssembler assembler(&param, debugFlags);   // one per region
//   AssemblyResultSet out;
//   GRAPH::AssemblyStatus status = assembler.assemble(ref, clips, out);
//   // out: the reference first, then the haplotypes by decreasing score
//
// Who owns what: the parameters and the clips' reads are the caller's and
// must outlive the call; `out` keeps copies of the haplotypes.  Calls on
// different regions share only the parameters and run on any thread.
//
// A region whose reads combine their alleles too freely to be merged within
// a fixed amount of work is FAILED with a warning naming it, and `out` then
// receives the reference alone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "algo/assembler/Haplotype.h"
#include "algo/assembler/feature/FeatureGraph.h"
#include "algo/assembler/graph/GraphCleanup.h"

class FeatureGraphAssembler {
 public:
  FeatureGraphAssembler(const FeatureGraphParam* param, int32_t debugFlags) : param_(param), debugFlags_(debugFlags) {}
  virtual ~FeatureGraphAssembler() = default;

  // Adds to `out` the reference haplotype, then the region's haplotypes
  // (score: the colour's support) by decreasing score.  HAS_VARIATION when
  // any differs from the reference.
  [[nodiscard]] GRAPH::AssemblyStatus assemble(const Haplotype& ref, const std::vector<ReadClip>& clips,
                                               AssemblyResultSet& out);

  // Where the trace of debug flag 4 goes (standard error unless changed).
  FILE* traceStream = stderr;

 private:
  const FeatureGraphParam* param_;
  int32_t debugFlags_;
};
