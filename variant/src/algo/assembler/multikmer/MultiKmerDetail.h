// What the multi-k-mer assembler's own files share: its logger and the name
// its messages give a region.
#pragma once

#include <string>

#include "algo/assembler/Haplotype.h"
#include "base/logging.h"

namespace multikmer_detail {

inline const Logger& logger() {
  static const Logger log("HCAssembler");
  return log;
}

inline std::string regionText(const Haplotype& ref) { return ref.loc.contigName ? ref.loc.toString() : "window"; }

}  // namespace multikmer_detail
