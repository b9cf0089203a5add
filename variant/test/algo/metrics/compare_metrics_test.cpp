// scripts/compare-metrics on tiny tables: what agrees, and every kind of
// difference it must report.
#include <gtest/gtest.h>

#include "algo/metrics/metrics_testutil.h"

namespace {

// Ours: a category table and a histogram, as our metric files lay them out.
const char* const kOurs =
    "#VarqolinCommandLine: driver -r ref.fa --algo X out.txt\n"
    "CATEGORY\tTOTAL_READS\tPCT_PF_READS\n"
    "PAIR\t%s\t%s\n"
    "UNPAIRED\t10\t0.500000\n"
    "\n"
    "insert_size\tAll_Reads.fr_count\n"
    "100\t3\n"
    "%s"
    "\n";

// Picard: more columns, a read-group row, fewer printed decimals, the
// histogram written without its empty bin.
const char* const kPicard =
    "## htsjdk.samtools.metrics.StringHeader\n"
    "# CollectSomething INPUT=in.bam\n"
    "\n"
    "## METRICS CLASS\tpicard.analysis.Something\n"
    "CATEGORY\tTOTAL_READS\tPCT_PF_READS\tMEAN_READ_LENGTH\tSAMPLE\tLIBRARY\tREAD_GROUP\n"
    "PAIR\t200\t0.95\t100\t\t\t\n"
    "UNPAIRED\t10\t0.5\t90\t\t\t\n"
    "PAIR\t7\t0.1\t100\ts1\tlib1\trg1\n"
    "\n"
    "## HISTOGRAM\tjava.lang.Integer\n"
    "insert_size\tAll_Reads.fr_count\n"
    "100\t3\n"
    "\n";

// The format's three %s slots are the PAIR TOTAL_READS, the PAIR PCT_PF_READS and an extra
// histogram line. The 1024-byte buffer holds these short tables.
std::string fill(const char* format, const char* reads, const char* pct, const char* extraBin) {
  char text[1024];
  std::snprintf(text, sizeof text, format, reads, pct, extraBin);
  return text;
}

TEST(CompareMetrics, StatusAndReportPerDifference) {
  struct Case {
    const char* what;
    const char* reads;
    const char* pct;
    const char* extraBin;
    std::vector<std::string> options;
    int status;
    const char* named;  // in the report
  } cases[] = {
      {"same values, printed differently", "200", "0.950000", "", {}, 0, "agree"},
      {"a count one off", "201", "0.950000", "", {}, 1, "CATEGORY=PAIR: TOTAL_READS ours 201 picard 200"},
      {"a fraction past 1e-6", "200", "0.950002", "", {}, 1, "PCT_PF_READS ours 0.950002 picard 0.95"},
      {"a fraction within a wider tolerance", "200", "0.950002", "", {"--tol", "PCT_*=1e-5"}, 0, "agree"},
      {"a count within a relative tolerance", "201", "0.950000", "", {"--rel", "TOTAL_READS=0.01"}, 0, "agree"},
      {"a column left out", "201", "0.950000", "", {"--ignore", "TOTAL_READS"}, 0, "agree"},
      {"text where a number is", "200", "nan", "", {}, 1, "text differs"},
      {"a bin picard leaves out", "200", "0.950000", "101\t0\n", {}, 1, "insert_size=101: only in ours"},
      {"an empty bin, missing allowed", "200", "0.950000", "101\t0\n", {"--missing-zero"}, 0, "agree"},
      {"a full bin, missing allowed", "200", "0.950000", "101\t4\n", {"--missing-zero"}, 1, "only in ours"},
  };
  testutil::TempDir dir;
  const std::string picard = dir / "picard.txt";
  testutil::writeFile(picard, kPicard);
  for (const Case& c : cases) {
    const std::string ours = dir / "ours.txt";
    testutil::writeFile(ours, fill(kOurs, c.reads, c.pct, c.extraBin));
    // Tables are matched by their key column (CATEGORY, insert_size), and the differences are
    // named by key and column in report.
    const metrics::Comparison r = metrics::compareMetrics(ours, picard, c.options);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.report;
    EXPECT_NE(r.report.find(c.named), std::string::npos) << c.what << "\n" << r.report;
  }
}

TEST(CompareMetrics, KindsSetTolerancesByColumn) {
  testutil::TempDir dir;
  const std::string ours = dir / "ours.txt", picard = dir / "picard.txt";
  testutil::writeFile(ours,
                      "#VarqolinCommandLine: driver --algo InsertSizeMetricAlgo is.txt\n"
                      "MEDIAN_INSERT_SIZE\tMEAN_INSERT_SIZE\tREAD_PAIRS\tPAIR_ORIENTATION\n"
                      "299.000000\t299.299312\t3331\tFR\n\n");
  testutil::writeFile(picard,
                      "## METRICS CLASS\tpicard.analysis.InsertSizeMetrics\n"
                      "MEDIAN_INSERT_SIZE\tMEAN_INSERT_SIZE\tREAD_PAIRS\tPAIR_ORIENTATION\n"
                      "299\t299.2992\t3331\tFR\n\n");
  // 1.1e-4 apart: beyond 1e-6 absolute, within 1e-6 relative.
  EXPECT_EQ(metrics::compareMetrics(ours, picard).status, 1);
  // The "is" set makes this same pair agree; 299.000000 against 299 is already equal as numbers.
  const metrics::Comparison r = metrics::compareMetrics(ours, picard, {"--kind", "is"});
  EXPECT_EQ(r.status, 0) << r.report;
}

TEST(CompareMetrics, UnreadableInputsAreNoAgreement) {
  testutil::TempDir dir;
  const std::string good = dir / "ours.txt", picard = dir / "picard.txt", bare = dir / "bare.txt";
  testutil::writeFile(good, fill(kOurs, "200", "0.950000", ""));
  testutil::writeFile(picard, kPicard);
  testutil::writeFile(bare, "CATEGORY\tTOTAL_READS\nPAIR\t200\n\n");  // no command line first
  // Status 2 is kept for inputs that cannot be read as the expected layouts, unlike status 1 for
  // differing values.
  EXPECT_EQ(metrics::compareMetrics(bare, picard).status, 2);
  // Our layout in picard's slot is rejected, even though the two files are identical.
  EXPECT_EQ(metrics::compareMetrics(good, good).status, 2);  // picard's layout expected
  EXPECT_EQ(metrics::compareMetrics(good, dir / "absent.txt").status, 2);
  // A table picard has no counterpart for.
  testutil::writeFile(bare, "#VarqolinCommandLine: x\nCYCLE\tMEAN_QUALITY\n1\t30.0\n\n");
  const metrics::Comparison r = metrics::compareMetrics(bare, picard);
  // An extra table is a difference (status 1), not an unreadable input.
  EXPECT_EQ(r.status, 1) << r.report;
  EXPECT_NE(r.report.find("picard has no table"), std::string::npos) << r.report;
}

}  // namespace
