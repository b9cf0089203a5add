// swalign: aligns pairs with a chosen Smith-Waterman engine, for checks
// against other aligners.
//
//   swalign [--engine NAME] [--mode 0-4] [--scores MATCH,MISMATCH,OPEN,EXTEND]
//
// Reads "reference<TAB>alternate" lines on standard input and writes
// "cigar<TAB>score<TAB>offset<TAB>refEnd<TAB>altEnd" lines.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "algo/assembler/SWEngines.h"
#include "algo/assembler/SmithWaterman.h"
#include "base/error.h"

using namespace SMITHWATERMAN;

int main(int argc, char** argv) {
  std::string engineName = defaultEngineName();
  int mode = SW_CLIP_ENDS;
  int scores[4] = {200, -150, -260, -11};
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    if (k + 1 >= argc) {
      std::fprintf(stderr, "swalign: %s needs a value\n", arg.c_str());
      return 2;
    }
    const char* value = argv[++k];
    if (arg == "--engine") {
      engineName = value;
    } else if (arg == "--mode") {
      mode = std::atoi(value);
    } else if (arg == "--scores") {
      if (std::sscanf(value, "%d,%d,%d,%d", &scores[0], &scores[1], &scores[2], &scores[3]) != 4) {
        std::fprintf(stderr, "swalign: --scores takes MATCH,MISMATCH,OPEN,EXTEND\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "swalign: unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  if (mode < 0 || mode > 4) {
    std::fprintf(stderr, "swalign: mode must be 0 to 4\n");
    return 2;
  }
  try {
    auto engine = makeEngine(engineName);
    SWParameters p(scores[0], scores[1], scores[2], scores[3]);
    std::string line;
    while (std::getline(std::cin, line)) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) {
        std::fprintf(stderr, "swalign: line without a tab: %s\n", line.c_str());
        return 1;
      }
      const std::string ref = line.substr(0, tab), alt = line.substr(tab + 1);
      Cigar cigar;
      SWResult r(&cigar);
      engine->align(r, ref.data(), ref.size(), alt.data(), alt.size(), p, mode);
      std::printf("%s\t%d\t%d\t%d\t%d\n", cigarToString(cigar).c_str(), r.score, r.offset, r.refEnd, r.altEnd);
    }
  } catch (const Exception& e) {
    std::fprintf(stderr, "swalign: %s\n", e.what());
    return 1;
  }
  return 0;
}
