// swalign: aligns pairs with a chosen Smith-Waterman engine, for checks
// against other aligners.
//
//   swalign [--engine NAME] [--mode 0-4] [--scores MATCH,MISMATCH,OPEN,EXTEND] [--kept 1]
//
// Reads "reference<TAB>alternate" lines on standard input and writes
// "cigar<TAB>score<TAB>offset<TAB>refEnd<TAB>altEnd" lines.  With --kept 1
// the lines are "reference<TAB>alternate<TAB>hint": consecutive lines with
// the same reference go through one SWMultipleAlignment of the thread's
// engine (`swimpl`, `stitch`), the hint being the split hint.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "algo/assembler/SWEngines.h"
#include "algo/assembler/SmithWaterman.h"
#include "base/error.h"

using namespace SMITHWATERMAN;

int main(int argc, char** argv) {
  // The default engine is `defaultEngineName()`, the same processor-based choice that `create`
  // makes when no `swimpl` is set.
  std::string engineName = defaultEngineName();
  int mode = SW_CLIP_ENDS;
  int scores[4] = {200, -150, -260, -11};
  bool kept = false;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    // Every option takes a value, so an option in last place with nothing after it exits with
    // status 2.
    if (k + 1 >= argc) {
      std::fprintf(stderr, "swalign: %s needs a value\n", arg.c_str());
      return 2;
    }
    // Pre-incrementing `k` consumes the value, so the loop resumes at the next option.
    const char* value = argv[++k];
    if (arg == "--engine") {
      engineName = value;
    } else if (arg == "--kept") {
      // `atoi` gives 0 for non-numeric text, so such a value turns kept mode off.
      kept = std::atoi(value) != 0;
    } else if (arg == "--mode") {
      // Non-numeric text becomes mode 0; the range is checked only after all options are parsed.
      mode = std::atoi(value);
    } else if (arg == "--scores") {
      // All four comma-separated integers are required; a partial list leaves `scores` partly
      // overwritten but exits before it is used.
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
    SWParameters p(scores[0], scores[1], scores[2], scores[3]);
    struct Line {
      std::string ref, alt;
      int32_t hint;
    };
    // All input is read before any alignment, so kept mode can group lines that share a reference.
    std::vector<Line> lines;
    std::string line;
    while (std::getline(std::cin, line)) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) {
        std::fprintf(stderr, "swalign: line without a tab: %s\n", line.c_str());
        return 1;
      }
      // The hint stays -1 when the line has no second tab.
      Line l{line.substr(0, tab), line.substr(tab + 1), -1};
      const size_t tab2 = l.alt.find('\t');
      if (tab2 != std::string::npos) {
        // Example: "ACGT\tAC\t5" gives alt "AC" and hint 5; the alt is cut at the tab only after
        // the hint has been parsed.
        l.hint = std::atoi(l.alt.c_str() + tab2 + 1);
        l.alt.resize(tab2);
      }
      lines.push_back(std::move(l));
    }
    auto print = [](const Cigar& cigar, const SWResult& r) {
      std::printf("%s\t%d\t%d\t%d\t%d\n", cigarToString(cigar).c_str(), r.score, r.offset, r.refEnd, r.altEnd);
    };
    if (!kept) {
      // In plain mode, one engine made from `--engine` serves every line.
      auto engine = makeEngine(engineName);
      for (const Line& l : lines) {
        Cigar cigar;
        SWResult r(&cigar);
        engine->align(r, l.ref.data(), l.ref.size(), l.alt.data(), l.alt.size(), p, mode);
        print(cigar, r);
      }
      return 0;
    }
    // Kept mode never uses `engineName`: the aligner is built from the mode alone.
    SWMultipleAlignment multiple(mode);
    // Only consecutive lines with an equal reference form a group, so a reference that returns
    // later starts a new group and a new `setReference`.
    for (size_t first = 0; first < lines.size();) {
      size_t end = first, longest = 0;
      // The longest alternate of the group is passed to `setReference`, before any of the group's
      // lines is aligned.
      for (; end < lines.size() && lines[end].ref == lines[first].ref; ++end)
        longest = std::max(longest, lines[end].alt.size());
      multiple.setReference(lines[first].ref.data(), lines[first].ref.size(), longest, p);
      for (; first < end; ++first) {
        Cigar cigar;
        SWResult r(&cigar);
        multiple.alignToReference(lines[first].alt.data(), lines[first].alt.size(), r, lines[first].hint);
        print(cigar, r);
      }
    }
  } catch (const Exception& e) {
    std::fprintf(stderr, "swalign: %s\n", e.what());
    return 1;
  }
  return 0;
}
