// The pairhmm program: pairs from a TSV through each engine and the germline
// model against the numpy forward algorithm, and its refusal of an unknown
// or unrunnable "phmm" engine at set-up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "algo/vcall/PairHMMEngine.h"
#include "testutil.h"

namespace {

const std::string kProgram = std::string(VQ_BUILD_DIR) + "/variant/test/algo/vcall/pairhmm";

std::string phred(const std::vector<int>& q) {
  std::string s;
  // Encodes each quality as a Phred+33 character, so 30 becomes '?' and 45 becomes 'N'; values are
  // not range-checked.
  for (int v : q) s += char(v + 33);
  return s;
}

// Joins the qualities with commas for the oracle, e.g. {30, 45} gives "30,45"; an empty vector
// gives "".
std::string list(const std::vector<int>& q) {
  std::string s;
  for (size_t i = 0; i < q.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(q[i]);
  }
  return s;
}

TEST(PairHMMProgram, GermlineModelThroughEveryEngineMatchesTheForwardAlgorithm) {
  // Skips rather than fails when the oracle's interpreter or numpy is absent.
  if (testutil::shell("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1 && echo ok") != "ok\n")
    GTEST_SKIP() << "/usr/bin/python3 without numpy (install python3-numpy)";
  struct Case {
    std::string read, hap;
    std::vector<int> bq, bi, bd;  // bi, bd empty: the read has none (45 each)
  };
  const std::vector<Case> cases = {
      {"ACGTTGCA", "TTACGTTGCAGG", {30, 30, 30, 30, 30, 30, 30, 30}, {}, {}},
      {"ACGTAGCA", "TTACGTTGCAGG", {40, 20, 35, 18, 60, 25, 30, 30}, {20, 30, 40, 50, 3, 45, 45, 45},
       {45, 40, 35, 30, 25, 20, 2, 45}},
      {"ACCCCGT", "ACCCGT", {30, 30, 30, 30, 30, 30, 30}, {}, {}},
      {"G", "ACGT", {30}, {}, {}},
      {"ACNTGA", "ACGTGa", {30, 30, 30, 30, 30, 30}, {}, {}},
  };
  testutil::TempDir dir;
  std::string input, oracleInput;
  for (const Case& c : cases) {
    input += c.read + "\t" + c.hap + "\t" + phred(c.bq);
    // The program gets insertion and deletion columns only when the case gives them; otherwise it
    // takes the three-column form.
    if (!c.bi.empty()) {
      input += '\t';
      input += phred(c.bi);
      input += '\t';
      input += phred(c.bd);
    }
    input += "\n";
    // What the germline model hands the engine: base qualities (all >= 18,
    // below the mapping quality 60) as they are, gap qualities floored at 6,
    // gap continuation 10.
    std::vector<int> ins = c.bi.empty() ? std::vector<int>(c.read.size(), 45) : c.bi;
    std::vector<int> del = c.bd.empty() ? std::vector<int>(c.read.size(), 45) : c.bd;
    // Applies the floor the oracle must see: in the second case the insertion quality 3 and the
    // deletion quality 2 both reach the oracle as 6.
    for (int& q : ins) q = std::max(q, 6);
    for (int& q : del) q = std::max(q, 6);
    // The oracle line has six columns of comma-separated integers, with one continuation value of
    // 10 per read base.
    oracleInput += c.read + "\t" + c.hap + "\t" + list(c.bq) + "\t" + list(ins) + "\t" + list(del) + "\t" +
                   list(std::vector<int>(c.read.size(), 10)) + "\n";
  }
  testutil::writeFile(dir / "pairs.tsv", input);
  testutil::writeFile(dir / "oracle.tsv", oracleInput);
  const std::vector<std::string> want = testutil::lines(testutil::shell(
      "/usr/bin/python3 " VQ_TEST_ROOT_DIR "/algo/vcall/pairhmm_oracle.py < " + testutil::quote(dir / "oracle.tsv")));
  // Results are matched to cases by line index below, so the oracle must answer each pair once and
  // in input order.
  ASSERT_EQ(want.size(), cases.size());
  const pairhmm::CpuBits bits = pairhmm::hostCpuBits();
  for (const char* name : {"drh", "frh", "dhr", "fhr", "drhsse", "frhsse", "dhrsse", "fhrsse", "drhavx", "frhavx",
                           "dhravx", "fhravx"}) {
    const int set = pairhmm::engineInstructionSet(name);
    // Engines needing SSE4.1 (set 1) or AVX (set 2) are skipped on hosts without them; any other
    // set value always runs.
    if ((set == 1 && !pairhmm::hasSSE41(bits)) || (set == 2 && !pairhmm::hasAVX(bits))) continue;
    const testutil::ToolRun r = testutil::runTool(kProgram + " --engine " + name +
                                                  " --param filterPoorlyModeledRead=0 < " +
                                                  testutil::quote(dir / "pairs.tsv"));
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    const std::vector<std::string> got = testutil::lines(r.out);
    ASSERT_EQ(got.size(), cases.size()) << name;
    // Engine names starting with 'd' are held to 1e-9, all others to 1e-4.
    for (size_t k = 0; k < got.size(); ++k)
      EXPECT_NEAR(std::strtod(got[k].c_str(), nullptr), std::strtod(want[k].c_str(), nullptr),
                  name[0] == 'd' ? 1e-9 : 1e-4)
          << name << " " << cases[k].read << " / " << cases[k].hap;
  }
}

TEST(PairHMMProgram, RefusesAnUnknownEngineAtSetUp) {
  // The input is a valid pair, so only the engine name can cause the refusal.
  const testutil::ToolRun r = testutil::runTool("echo 'ACGT\tACGT\tIIII' | " + kProgram + " --engine fhravx512");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("pairhmm: phmm=fhravx512 names no pair-HMM engine"), std::string::npos) << r.err;
  // Nothing reaches stdout, so the refusal happens before any pair is scored.
  EXPECT_EQ(r.out, "");
}

}  // namespace
