// The somatic structural-variant call over the evidence of TNsv: breakpoint
// items loaded from the data file, paired by sequence (the second stage on
// the task pool) and as insertion flanks, scored and written as BND mate
// pairs and INS records, then sorted and indexed into the output.
//
//   SvCallInputs in;   // paths, parameter block, samples, contigs, reference
//   CallSomaticSVs(in);
//
// Read-pair clustering and the synthetic road are not built yet: the call
// refuses syn_mode and pairend_mode.
#pragma once

#include <string>
#include <vector>

#include "algo/TNsv/TNsvParam.h"
#include "readdata/bam/Contig.h"

class FAHandle;
class thread_coop;

struct SvCallInputs {
  std::string name;  // begins every message
  thread_coop* pool = nullptr;
  std::string dataPath;
  std::string matePath;
  std::string outputPath;
  TNsvParam param;
  std::string normalSample;  // empty: tumour only
  std::string tumourSample;
  std::vector<Contig> contigs;  // the reference's, in its order
  FAHandle* reference = nullptr;
  std::string tempDir;
  bool debug = false;
};

// Writes the sorted SV VCF; throws on failure, leaving nothing under the
// output name.
int CallSomaticSVs(const SvCallInputs& in);
