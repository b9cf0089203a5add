// Copy-number calls on simulated capture panels scored against their planted
// events: the small committed set always, the 2,000-target set against
// cnvkit behind VQ_CNV_SET=1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::quote;

// Path of the driver executable in the build tree; every CNV call below runs it as a separate
// process.
const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
// Scoring and simulation scripts live two levels above the test root.
const std::string kScripts = std::string(VQ_TEST_ROOT_DIR) + "/../../scripts";

// "key=value ..." of score-cnv.
std::map<std::string, double> score(const std::string& set, const std::string& kind, const std::string& calls) {
  // Runs score-cnv on the set's truth and targets, with the calls file and its kind ("seg" for
  // ours, "cnvkit" for the peer's). Reads only the first output line, which is space-separated
  // key=value pairs, into doubles. For example "sensitivity=0.93 precision=1" becomes
  // {sensitivity: 0.93, precision: 1}.
  const testutil::ToolRun r = testutil::runTool(quote(kScripts + "/score-cnv") + " " + quote(set + "/truth.bed") + " " +
                                                quote(set + "/targets.bed") + " " + kind + " " + quote(calls));
  // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function with a
  // value; a failing script then usually leaves no line, and at(0) below throws.
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, double> out;
  // at(0) throws std::out_of_range on empty output, which gtest reports as an uncaught exception
  // in the test.
  for (const std::string& item : testutil::fields(testutil::lines(r.out).at(0), ' ')) {
    const size_t eq = item.find('=');
    out[item.substr(0, eq)] = std::stod(item.substr(eq + 1));
  }
  // Echoes every score line, checked or not, so the figures appear in the test log even when all
  // thresholds pass.
  std::printf("%s %s: %s\n", kind.c_str(), calls.c_str(), r.out.c_str());
  return out;
}

// A panel from the set's normals, then the calls of both tumours.
void callSet(const std::string& set, const testutil::TempDir& dir, const std::string& threads, int32_t padding) {
  // Collects normals as normal_00.bam, normal_01.bam and so on, padding indices below 10 with one
  // zero (i = 3 gives normal_03, i = 12 gives normal_12). It stops at the first missing index, so
  // a gap in the numbering hides every later normal.
  std::string normals;
  for (int i = 0; testutil::exists(set + "/normal_" + (i < 10 ? "0" : "") + std::to_string(i) + ".bam"); ++i)
    normals += " -i " + quote(set + "/normal_" + (i < 10 ? "0" : "") + std::to_string(i) + ".bam");
  const std::string ref = " -r " + quote(set + "/ref.fa");
  // Builds the panel of normals into dir/pon.h5 first, because both tumour calls below read it.
  testutil::ToolRun r = testutil::runTool(quote(kDriver) + " -t " + threads + ref + normals + " --algo CNV --target " +
                                          quote(set + "/targets.bed") + " --target_padding " + std::to_string(padding) +
                                          " --create_pon " + quote(dir / "pon.h5"));
  // An ASSERT in this void helper returns only from callSet; the calling test carries on and then
  // fails while scoring the missing .seg files.
  ASSERT_EQ(r.status, 0) << r.err;
  // Each tumour is called against the same panel into dir/<tumour>.seg, the files the tests score.
  for (const char* tumour : {"tumour_p100", "tumour_p070"}) {
    r = testutil::runTool(quote(kDriver) + " -t " + threads + ref + " -i " + quote(set + "/" + tumour + ".bam") +
                          " --algo CNV --pon " + quote(dir / "pon.h5") + " " + quote(dir / (std::string(tumour) + ".seg")));
    ASSERT_EQ(r.status, 0) << r.err;
  }
}

// Runs the small committed set from the fixture data with 2 threads and target padding 100.
TEST(CnvSimulated, SmallSetCallsThePlantedEvents) {
  const std::string set = testutil::fixture::kData + "/cnv";
  testutil::TempDir dir;
  callSet(set, dir, "2", 100);
  const std::map<std::string, double> pure = score(set, "seg", dir / "tumour_p100.seg");
  // Six normals at depth 15 over 400 targets: the figures of the larger set
  // are not reachable here, these guard against regressions.
  EXPECT_GE(pure.at("sensitivity"), 0.8);
  EXPECT_GE(pure.at("precision"), 0.9);
  // The second tumour is held only to precision; its sensitivity is printed but not checked.
  const std::map<std::string, double> impure = score(set, "seg", dir / "tumour_p070.seg");
  EXPECT_GE(impure.at("precision"), 0.9);
}

TEST(CnvSimulatedSet, LargeSetAgainstPlantedEventsAndCnvkit) {
  // Any value of VQ_CNV_SET runs the test, even an empty one, since only the variable's presence
  // is tested.
  if (!std::getenv("VQ_CNV_SET")) GTEST_SKIP() << "set VQ_CNV_SET=1 to run the 2,000-target set";
  testutil::TempDir dir;
  const std::string set = dir / "set";
  // The large set is simulated into the temporary folder at each run rather than read from
  // committed data.
  ASSERT_EQ(testutil::runTool(quote(kScripts + "/simulate-cnv") + " " + quote(set)).status, 0);
  // The large set uses 8 threads and a wider padding of 250.
  callSet(set, dir, "8", 250);
  const std::map<std::string, double> pure = score(set, "seg", dir / "tumour_p100.seg");
  EXPECT_GE(pure.at("sensitivity"), 0.9);
  EXPECT_GE(pure.at("precision"), 0.9);
  EXPECT_GE(pure.at("breakpoints"), 0.8);
  EXPECT_GE(pure.at("level"), 0.9);
  // Scored only for the log; nothing is asserted on this tumour here.
  score(set, "seg", dir / "tumour_p070.seg");
  // Runs from inside the set folder, so that the relative BAM names and the shell glob
  // normal_*.bam resolve there; cnvkit writes into dir/cnvkit.
  const testutil::ToolRun cnvkit = testutil::runTool(
      "cd " + quote(set) + " && cnvkit batch tumour_p100.bam tumour_p070.bam --normal normal_*.bam --targets targets.bed "
      "--fasta ref.fa --method amplicon --segment-method hmm -p 8 --output-dir " + quote(dir / "cnvkit"));
  ASSERT_EQ(cnvkit.status, 0) << cnvkit.err;
  // cnvkit's .call.cns files are scored with kind "cnvkit" against the same truth and targets as
  // ours.
  const std::map<std::string, double> peer = score(set, "cnvkit", dir / "cnvkit/tumour_p100.call.cns");
  score(set, "cnvkit", dir / "cnvkit/tumour_p070.call.cns");
  // Our F1 on the first tumour must be at least the peer's F1 on the same tumour.
  EXPECT_GE(pure.at("f1"), peer.at("f1"));
}

}  // namespace
