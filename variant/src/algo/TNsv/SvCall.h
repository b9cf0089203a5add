// The somatic structural-variant call over the evidence of TNsv: breakpoint
// items loaded from the data file, paired by sequence (the second stage on
// the task pool) and as insertion flanks, scored and written as BND mate
// pairs and INS records, then sorted and indexed into the output.
//
//   SvCallInputs in;   // paths, parameter block, samples, contigs, reference
//   CallSomaticSVs(in);
//
// With pairend_mode the candidates are not written at once: read pairs of
// `reads` are counted for them first (pair clustering).  With syn_mode the
// call assembles inversions, deletions and duplications from the clips and
// writes them as imprecise records.  With an aligner command, junctions
// that map poorly and single items are realigned and placed by its answer.
#pragma once

#include <string>
#include <vector>

#include "algo/TNsv/TNsvParam.h"
#include "readdata/bam/Contig.h"

class FAHandle;
class ReadCache;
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
  // Pair clustering: the reads, the sample index of the tumour's read
  // groups, and the evidence collector's read tests.
  ReadCache* reads = nullptr;
  int32_t tumourSampleIndex = 0;
  uint32_t dropMask = TNsvParam{}.drop_mask;
  int32_t minPairMapq = TNsvParam{}.min_maq_sv;
  // Realignment: the aligner command (none: no realignment), the reference
  // path it gets, the base name of its FASTQ and SAM (default: the output
  // name + ".realign"), and one coverage prefix per sample.
  std::string alignerCommand;
  std::string referencePath;
  std::string tempBase;
  std::vector<std::string> coveragePrefixes;
};

// Writes the sorted SV VCF; throws on failure, leaving nothing under the
// output name.
int CallSomaticSVs(const SvCallInputs& in);
