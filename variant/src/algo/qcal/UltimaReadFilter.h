// Prepares reads that carry a per-base "tp" array (flow-based sequencing):
// for each homopolymer run the signs of its tp values give the run's
// insertion (BI) and deletion (BD) qualities; base qualities inside runs may
// be flattened and the incoming qualities kept in OQ.  With use_oq it
// restores qualities from OQ instead.  Reads are edited in place, never
// dropped.  Hidden from the read-filter help.
#pragma once

#include <cstdint>
#include <string>

#include "readdata/filter/ReadFilter.h"

class UltimaReadFilter : public ReadFilter {
 public:
  enum : uint32_t { kKeepOq = 1, kUseOq = 2, kRemoveBiBd = 4, kRemoveOq = 8 };

  explicit UltimaReadFilter(std::string name) : ReadFilter(std::move(name)) {}
  Read* filter(Read* read) override;
  bool parseOptions(const char* text) override;
  int32_t extraTagBytes(const ReadGroupInfo* readGroup, const BamRecord* record) override;
  ReadFilter* clone(FAHandle* reference) override { return new UltimaReadFilter(*this); }
  static void printHelp(const char* name);

  int32_t flatBaseQual = 0;
  int32_t flatInsQual = 40;
  int32_t flatDelQual = 40;
  uint32_t bits = 0;
};
