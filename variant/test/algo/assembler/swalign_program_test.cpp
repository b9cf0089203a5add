// The swalign program, and through it the reference engine's `swcap` dump,
// which is read once per process.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string runSwalign(const std::string& env, const std::string& args, const std::string& input) {
  const std::string program = std::string(VQ_BUILD_DIR) + "/variant/test/algo/assembler/swalign";
  const std::string cmd = "printf '" + input + "' | " + env + " " + program + " " + args + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace

TEST(Swalign, ResultsAndReferenceEngineDump) {
  const std::string input = "ACGTACGT\\tACGTACGT\\nACGTTT\\tACG\\nAAAA\\tAAAA\\n";
  EXPECT_EQ(runSwalign("", "--engine base-ar --mode 0", input), "8M\t1600\t0\t8\t8\n3M\t600\t0\t3\t3\n4M\t800\t0\t4\t4\n");
  // Two alignments dumped, the third not.
  EXPECT_EQ(runSwalign("swcap=2", "--engine orig", input),
            ">ref 0 200,-150,-260,-11 8\nACGTACGT\n>seq1 8M 0,1600,8,8\nACGTACGT\n8M\t1600\t0\t8\t8\n"
            ">ref 0 200,-150,-260,-11 3\nACGTTT\n>seq2 3M 0,600,3,3\nACG\n3M\t600\t0\t3\t3\n4M\t800\t0\t4\t4\n");
  EXPECT_NE(runSwalign("", "--engine nosuch", input).find("'nosuch'"), std::string::npos);
}
