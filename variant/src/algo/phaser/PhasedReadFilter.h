// PhasedReadFilter: keeps the reads of selected haplotypes of a phased VCF,
// or tags every assigned read with its phase set (PS) and haplotype.
//
//   --read_filter PhasedReadFilter,phased_vcf=FILE,phase_select=1+2
//   --read_filter PhasedReadFilter,phased_vcf=FILE,phase_select=tag:PH
#pragma once

#include <cstdint>
#include <memory>

#include "algo/phaser/ReadPhaser.h"
#include "readdata/filter/ReadFilter.h"

class PhasedReadFilter : public ReadFilter {
 public:
  explicit PhasedReadFilter(std::string name) : ReadFilter(std::move(name)) {}
  ~PhasedReadFilter() override;

  Read* filter(Read* read) override { return phaser->phaseRead(read); }
  bool parseOptions(const char* text) override;
  bool init(MergedBamHeader* header, FAHandle* reference, thread_coop* pool) override;
  ReadFilter* clone(FAHandle* reference) override;
  static void printHelp(const char* name);

  uint32_t phaseSelect = 0;  // bit n: keep reads of phase result n; 0 tags
  char tag[3] = {'H', 'P', 0};
  bool dbg = false;
  VCFCache* vcf = nullptr;       // owned
  ReadPhaser* phaser = nullptr;  // owned, from init or clone
};
