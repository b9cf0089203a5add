// The swalign program, and through it what is read once per process: the
// reference engine's `swcap` dump and the `swimpl` and `stitch` choices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/SWEngines.h"
#include "testutil.h"

namespace {

std::string runSwalign(const std::string& env, const std::string& args, const std::string& input) {
  const std::string program = std::string(VQ_BUILD_DIR) + "/variant/test/algo/assembler/swalign";
  // The input sits inside single quotes, so the `\\t` and `\\n` in the C++ literals reach printf
  // as escapes and become tabs and newlines; input must hold no single quote. `env` holds
  // assignments that apply only to the program, and stderr is merged so error texts can be
  // compared.
  const std::string cmd = "printf '" + input + "' | " + env + " " + program + " " + args + " 2>&1";
  return testutil::shell(cmd);
}

}  // namespace

TEST(Swalign, ResultsAndReferenceEngineDump) {
  const std::string input = "ACGTACGT\\tACGTACGT\\nACGTTT\\tACG\\nAAAA\\tAAAA\\n";
  // With match 200: 8 matches give 1600, 3 give 600 and 4 give 800.
  EXPECT_EQ(runSwalign("", "--engine base-ar --mode 0", input), "8M\t1600\t0\t8\t8\n3M\t600\t0\t3\t3\n4M\t800\t0\t4\t4\n");
  // Two alignments dumped, the third not.
  EXPECT_EQ(runSwalign("swcap=2", "--engine orig", input),
            ">ref 0 200,-150,-260,-11 8\nACGTACGT\n>seq1 8M 0,1600,8,8\nACGTACGT\n8M\t1600\t0\t8\t8\n"
            ">ref 0 200,-150,-260,-11 3\nACGTTT\n>seq2 3M 0,600,3,3\nACG\n3M\t600\t0\t3\t3\n4M\t800\t0\t4\t4\n");
  // An unknown engine must be named, in quotes, in the merged output.
  EXPECT_NE(runSwalign("", "--engine nosuch", input).find("'nosuch'"), std::string::npos);
}

namespace {

// Input comes from a file instead of printf, which suits the generated input below.
std::string runSwalignFile(const std::string& env, const std::string& args, const std::string& path) {
  const std::string program = std::string(VQ_BUILD_DIR) + "/variant/test/algo/assembler/swalign";
  const std::string cmd = env + " " + program + " " + args + " < " + path + " 2>&1";
  return testutil::shell(cmd);
}

}  // namespace

// SWMultipleAlignment on the thread's engine as `swimpl` and `stitch` choose
// it (both read once per process): a sorted series of padded haplotypes with
// suffix and random hints, then a second reference, give the reference
// engine's plain results under every stitch setting.
TEST(Swalign, KeptReferenceUnderEveryStitchSetting) {
  // The fixed seed makes the generated input the same on each run.
  std::mt19937 rng(17);
  auto bases = [&](size_t n) {
    std::string s;
    while (s.size() < n) {
      // One step in five appends a single-base run of 2 to 9 bases; the others append one base.
      if (rng() % 5 == 0) s.append(2 + rng() % 8, "ACGT"[rng() % 4]);
      else s += "ACGT"[rng() % 4];
    }
    s.resize(n);
    return s;
  };
  const std::string pad = "NNNNNNNNNN", core = bases(180);
  std::vector<std::string> haps = {core};
  // This adds 23 edited copies of `core`, each with one change: a base swap, a deletion of 1 to 40
  // bases, or an insertion of 1 to 40 random bases.
  while (haps.size() < 24) {
    std::string h = core;
    const size_t pos = rng() % h.size();
    switch (rng() % 3) {
      case 0: h[pos] = h[pos] == 'A' ? 'C' : 'A'; break;
      case 1: h.erase(pos, 1 + rng() % 40); break;
      default: h.insert(pos, bases(1 + rng() % 40)); break;
    }
    haps.push_back(h);
  }
  std::sort(haps.begin(), haps.end());
  const std::string path = std::string(VQ_BUILD_DIR) + "/swalign_kept_input.txt";
  {
    std::ofstream in(path);
    for (size_t k = 0; k < haps.size(); ++k) {
      int hint = -1;
      // Each even line that has a successor gets its hint from the suffix it shares with that
      // successor. Example: a 180-base haplotype sharing its last 50 bases gives 180 - 50 + 10 + 1
      // = 141.
      if (k % 2 == 0 && k + 1 < haps.size()) {
        const std::string &a = haps[k], &b = haps[k + 1];
        size_t t = 0;
        while (t < a.size() && t < b.size() && a[a.size() - 1 - t] == b[b.size() - 1 - t]) ++t;
        hint = int(a.size() - t + pad.size() + 1);
      } else if (k % 4 == 1) {
        // Lines with k % 4 == 1 get a random hint from 0 up to the padded length minus 1.
        hint = int(rng() % (haps[k].size() + 2 * pad.size()));
      }
      in << pad + core + pad << '\t' << pad + haps[k] + pad << '\t' << hint << '\n';
    }
    // Three lines with a second reference form a second group after the 24, giving the 27 result
    // lines checked below.
    for (int k = 0; k < 3; ++k) in << "ACGTTGCAAGGCTTACCG\t" << bases(5 + rng() % 20) << "\t-1\n";
  }
  for (int mode = 0; mode <= 4; ++mode) {
    const std::string args = "--mode " + std::to_string(mode);
    // The expected output is the reference engine aligning each line on its own.
    const std::string want = runSwalignFile("", "--engine orig " + args, path);
    ASSERT_EQ(std::count(want.begin(), want.end(), '\n'), 27) << want;
    for (const char* engine : {"base-ar", "sse2-ar", "sse4-ar"}) {
      if (!SMITHWATERMAN::engineSupported(engine)) continue;
      for (const char* stitch : {"0", "1", "2"}) {
        // Kept mode must reproduce those results exactly for every supported engine and every
        // `stitch` value.
        EXPECT_EQ(runSwalignFile(std::string("swimpl=") + engine + " stitch=" + stitch, args + " --kept 1", path), want)
            << engine << " stitch " << stitch << " mode " << mode;
      }
    }
  }
  std::remove(path.c_str());
}
