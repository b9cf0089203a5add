// VarCal and ApplyVarCal run by the program on a small simulated call set:
// reproducible outputs, outputs that bcftools, tabix and Python's csv read
// and agree with, the option and failure messages, and the mended faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>

#include "testutil.h"

using namespace testutil;

namespace {

// Both paths come from build-time macros: the driver binary under test and the reference FASTA the
// simulator and the runs share.
const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kRef = std::string(VQ_TEST_DATA) + "/ref/ref.fa";

// The simulated call set is made once per suite and read by every test. Tests write only into
// their own TempDir, so the shared files stay unchanged between tests.
class VarCalRun : public ::testing::Test {
 protected:
  // The simulator writes calls.vcf, truth.vcf and known.vcf into the directory, with a final
  // argument of 1. Each file is then bgzipped and tabix-indexed, because the runs below read them
  // as indexed .vcf.gz.
  static void SetUpTestSuite() {
    // Held by pointer so the directory lives from the first test of the suite to the last and is
    // deleted in TearDownTestSuite.
    dir_ = new TempDir;
    int status = 0;
    shell("/usr/bin/python3 " + quote(std::string(VQ_TEST_ROOT_DIR) + "/algo/varcal/simulate_calls.py") + " " +
              quote(kRef) + " " + quote(dir_->path()) + " 1",
          &status);
    ASSERT_EQ(status, 0);
    for (const char* f : {"calls", "truth", "known"}) {
      const std::string p = (*dir_) / f;
      // -f lets bgzip overwrite an existing .gz.
      shell("bgzip -f " + quote(p + ".vcf") + " && tabix -p vcf " + quote(p + ".vcf.gz"), &status);
      ASSERT_EQ(status, 0);
    }
  }
  static void TearDownTestSuite() { delete dir_; }

  // Path of a simulated input inside the shared directory.
  static std::string data(const std::string& name) { return (*dir_) / name; }

  // VarCal on the simulated calls with the resources of the tests.
  static RunResult varcal(const std::string& out, const std::vector<std::string>& extra,
                          const std::string& threads = "2", const std::string& type = "SNP") {
    // Two resources, each followed by its parameters: truth trains and is truth with prior 15,
    // dbsnp is known only with prior 2. QD, MQ and FS are the annotations. The caller's extra
    // options follow, and the output path goes last as the positional argument.
    std::vector<std::string> args{"--vcf",           data("calls.vcf.gz"),
                                  "--var_type",      type,
                                  "--resource",      data("truth.vcf.gz"),
                                  "--resource_param", "truth,known=false,training=true,truth=true,prior=15",
                                  "--resource",      data("known.vcf.gz"),
                                  "--resource_param", "dbsnp,known=true,training=false,truth=false,prior=2",
                                  "--annotation",    "QD",
                                  "--annotation",    "MQ",
                                  "--annotation",    "FS"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(out);
    // -r and -t are driver options placed before the algorithm; the rest belongs to VarCal.
    return runAlgo(kDriver, {"-r", kRef, "-t", threads}, "VarCal", args);
  }

  static TempDir* dir_;
};

TempDir* VarCalRun::dir_ = nullptr;

// A file without its provenance line, whose date and command line differ
// from run to run.
std::string withoutProvenance(const std::string& path) {
  // Drops the ##VarqolinCommandLine line so that two runs' files compare equal when only that line
  // differs.
  return std::regex_replace(readFile(path), std::regex("##VarqolinCommandLine[^\n]*\n"), "");
}

// Keeps data rows and drops comment lines and the column line. Columns as the header names them: 0
// target sensitivity, 1 numKnown, 2 numNovel, 5 minVQSLod, 6 filterName, 8 accessibleTruthSites.
std::vector<std::vector<std::string>> trancheRows(const std::string& path) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& l : lines(readFile(path)))
    if (!l.empty() && l[0] != '#' && l.rfind("targetTruthSensitivity", 0) != 0) rows.push_back(fields(l, ','));
  return rows;
}

}  // namespace

// There are six runs: threads 1, 2 and 8, each with part sizes 131072 and 97. For part 97 the
// first run, threads 1, becomes the reference, and the others must match it byte for byte in all
// three outputs. The 131072 runs are compared only with the threads-1 run of the same part size.
TEST_F(VarCalRun, SameSeedSameOutputsForAnyThreadsAndChunks) {
  TempDir out;
  std::string reference[3];
  int n = 0;
  // Copies each literal into a std::string so it can be concatenated with "_" and passed as the
  // thread count.
  for (const std::string threads : {"1", "2", "8"}) {
    for (const std::string part : {"131072", "97"}) {
      const std::string tag = threads + "_" + part;
      RunResult r = varcal(out / (tag + ".recal.vcf"),
                           {"--srand", "12345", "--partsize", part, "--tranches_file", out / (tag + ".tranches"),
                            "--plot_file", out / (tag + ".plot"), "--plot_simu_steps", "10"},
                           threads);
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string got[3] = {withoutProvenance(out / (tag + ".recal.vcf")), readFile(out / (tag + ".tranches")),
                                  readFile(out / (tag + ".plot"))};
      // The chunk size groups floating-point sums differently; the thread
      // count must change nothing.
      if (part != std::string("97")) continue;
      // n counts only the part-97 runs, so the first of them fills the reference and is not
      // compared with itself.
      if (n++ == 0) {
        for (int i = 0; i < 3; ++i) reference[i] = got[i];
        continue;
      }
      // EXPECT_TRUE on == keeps a failure from printing both whole files.
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(got[i] == reference[i]) << "output " << i << " with -t " << threads;
    }
    // Default chunks too.
    EXPECT_EQ(withoutProvenance(out / (threads + "_131072.recal.vcf")), withoutProvenance(out / "1_131072.recal.vcf"));
    // Tranches files carry no provenance line and are compared as read.
    EXPECT_EQ(readFile(out / (threads + "_131072.tranches")), readFile(out / "1_131072.tranches"));
  }
  // A seed of 0 is drawn from the system, so two runs differ.
  for (const char* run : {"a", "b"}) {
    // A seed of 0 is the one case expected to give different outputs from run to run.
    RunResult r = varcal(out / (std::string(run) + ".recal.vcf"),
                         {"--srand", "0", "--tranches_file", out / (std::string(run) + ".tranches")});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  EXPECT_NE(withoutProvenance(out / "a.recal.vcf"), withoutProvenance(out / "b.recal.vcf"));
}

TEST_F(VarCalRun, OutputsAgreeWithBcftoolsAndTheTrancheRule) {
  TempDir out;
  const std::string recal = out / "snp.recal.vcf.gz", tranches = out / "snp.tranches", plot = out / "snp.plot";
  RunResult r = varcal(recal, {"--tranches_file", tranches, "--plot_file", plot});
  ASSERT_EQ(r.status, 0) << r.err;
  // -H prints records without the header, one per line.
  const std::string body = quietTool("bcftools view -H " + quote(recal));
  const auto records = lines(body);
  // A floor on the record count so that the checks below run on a sizeable call set.
  ASSERT_GT(records.size(), 1500u);
  // Records without a variant allele are neither trained on nor scored.
  EXPECT_EQ(body.find("\t149850\t"), std::string::npos);
  // Counting one region both through tabix and through bcftools's region query shows the index
  // written with the output matches its records.
  EXPECT_EQ(quietTool("tabix " + quote(recal) + " chr2:1-20000 | wc -l"),
            quietTool("bcftools view -H -r chr2:1-20000 " + quote(recal) + " | wc -l"));

  // Every tranche's known plus novel calls are those at or above its cut.
  const auto rows = trancheRows(tranches);
  // No --tranche option is given, so this count is the default list's four tranches.
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) {
    // For each tranche, known plus novel must equal the number of records whose VQSLOD is at or
    // above the cut as printed in column 5.
    const int counted = std::stoi(row[1]) + std::stoi(row[2]);
    const std::string n =
        quietTool("bcftools view -H -i 'INFO/VQSLOD>=" + row[5] + "' " + quote(recal) + " | wc -l");
    EXPECT_EQ(counted, std::stoi(n)) << "tranche " << row[0];
  }

  // The plot file: a data and a simulation block per annotation pair that
  // Python's csv reads, 11 x 11 grid points each with 10 steps.
  RunResult p = varcal(out / "p.recal.vcf", {"--tranches_file", out / "p.tranches", "--plot_file", plot,
                                             "--plot_simu_steps", "10"});
  ASSERT_EQ(p.status, 0) << p.err;
  // The script splits the plot at each '#' line into blocks. For each block it prints the header,
  // the row count minus the csv header row, the width of the first row, and whether every row has
  // that width.
  const std::string script =
      "import csv,sys\n"
      "blocks=[]\n"
      "for line in open(sys.argv[1]):\n"
      "    if line.startswith('#'): blocks.append([line.strip()]); continue\n"
      "    blocks[-1].append(line)\n"
      "for b in blocks:\n"
      "    rows=list(csv.reader(b[1:]))\n"
      "    print(b[0], len(rows)-1, len(rows[0]), all(len(r)==len(rows[0]) for r in rows))\n";
  writeFile(out / "plot.py", script);
  const auto summary = lines(quietTool("/usr/bin/python3 " + quote(out / "plot.py") + " " + quote(plot)));
  // Three annotations make three pairs (QD-MQ, QD-FS, MQ-FS), each with a data block and then a
  // simulation block.
  ASSERT_EQ(summary.size(), 6u);  // three pairs, two blocks each
  for (size_t i = 0; i < summary.size(); ++i) {
    const auto f = fields(summary[i], ' ');
    EXPECT_EQ(f[3], "True") << summary[i];
    // Odd blocks are simulations: 10 steps give 11 points per axis, so 11 x 11 = 121 rows of 3
    // columns. Data blocks have 5 columns and any row count.
    if (i % 2 == 1) {
      EXPECT_NE(f[0].find("_vqsr_simu_"), std::string::npos);
      EXPECT_EQ(f[1], "121");
      EXPECT_EQ(f[2], "3");
    } else {
      EXPECT_NE(f[0].find("_vqsr_data_"), std::string::npos);
      EXPECT_EQ(f[2], "5");
    }
  }
}

TEST_F(VarCalRun, ApplyFiltersByTheTrancheRuleForAnyThreadCount) {
  TempDir out;
  for (const char* type : {"SNP", "INDEL"}) {
    const std::string t = type;
    // Separate SNP and INDEL models are trained, each with its own recalibration and tranches
    // file, for ApplyVarCal to combine.
    RunResult r = varcal(out / (t + ".recal.vcf.gz"), {"--tranches_file", out / (t + ".tranches")}, "2", t);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // A model is one comma list of key=value pairs, here asking for the 99 sensitivity of that
  // type's tranches.
  auto model = [&](const std::string& t) {
    return "var_type=" + t + ",recal=" + out / (t + ".recal.vcf.gz") + ",tranches_file=" + out / (t + ".tranches") +
           ",sensitivity=99";
  };
  for (const char* threads : {"1", "8"}) {
    RunResult r = runAlgo(kDriver, {"-r", kRef, "-t", threads}, "ApplyVarCal",
                          {"--vcf", data("calls.vcf.gz"), "--vqsr_model", model("SNP"), "--vqsr_model",
                           model("INDEL"), out / (std::string(threads) + ".vcf.gz")});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const std::string body = quietTool("bcftools view -H " + quote(out / "8.vcf.gz"));
  // Outputs with 1 and 8 threads must be identical record for record.
  EXPECT_EQ(body, quietTool("bcftools view -H " + quote(out / "1.vcf.gz")));
  EXPECT_EQ(quietTool("tabix " + quote(out / "8.vcf.gz") + " chr2:5000-60000 | wc -l"),
            quietTool("bcftools view -H -r chr2:5000-60000 " + quote(out / "8.vcf.gz") + " | wc -l"));
  // Every input record is written, filtered or not: the same line count as the input without its
  // header.
  EXPECT_EQ(lines(body).size(), lines(shell("zcat " + quote(data("calls.vcf.gz")) + " | grep -v '^#'")).size());
  // The FILTER of every record, recomputed from the tranches files: PASS
  // at or above the 99 cut, the tranche between cuts, "+" below the lowest.
  const std::string script = R"py(
import sys, re
def tranches(path):
    rows = [l.strip().split(',') for l in open(path) if l[0].isdigit()]
    return sorted(((float(r[0]), float(r[5]), r[6]) for r in rows), reverse=True)
models = {'SNP': tranches(sys.argv[2]), 'INDEL': tranches(sys.argv[3])}
bad = 0
for line in sys.stdin:
    f = line.rstrip('\n').split('\t')
    ref, alts, filt, info = f[3], f[4].split(','), f[6], f[7]
    m = re.search(r'(^|;)VQSLOD=([^;]*)', info)
    variant = [a for a in alts if a not in ('.', '*') and not a.startswith('<') and a != ref]
    if not variant or f[6] == 'LowQual':
        continue
    kind = 'INDEL' if any(len(a) != len(ref) for a in variant) else 'SNP'
    kept = [t for t in models[kind] if t[0] >= 99]
    x = float(m.group(2))
    want = None
    for i in range(len(kept) - 1, -1, -1):
        if x >= kept[i][1]:
            want = 'PASS' if i == len(kept) - 1 else kept[i][2]
            break
    if want is None:
        want = kept[0][2] + '+'
    if want != filt:
        bad += 1
        print('mismatch', line.strip())
print('mismatches', bad)
)py";
  // The script keeps tranches of target >= 99, sorted by descending sensitivity, and walks up from
  // the last, which has the highest cut. With cuts 2 (99) and -10 (100), VQSLOD 3 gives PASS, 1.99
  // gives the 100 tranche's name, and -11 gives that name with "+". Records without a variant
  // allele, or with FILTER LowQual, are skipped. A record is INDEL when any ALT length differs
  // from REF.
  writeFile(out / "rule.py", script);
  // The records as written: bcftools would print VQSLOD in single precision.
  const std::string check = quietTool("zcat " + quote(out / "8.vcf.gz") + " | grep -v '^#' | /usr/bin/python3 " +
                                      quote(out / "rule.py") + " x " + quote(out / "SNP.tranches") + " " +
                                      quote(out / "INDEL.tranches"));
  // Every checked record's FILTER must equal the one the script recomputes.
  EXPECT_EQ(check, "mismatches 0\n");
  // Records without a variant allele pass through as they were.
  const std::string raw = shell("zcat " + quote(data("calls.vcf.gz")) + " | grep -P '\\t(\\.|\\*|<DEL>)\\t50'");
  const std::string written = shell("zcat " + quote(out / "8.vcf.gz") + " | grep -P '\\t(\\.|\\*|<DEL>)\\t50'");
  EXPECT_EQ(lines(raw).size(), 6u);
  EXPECT_EQ(written, raw);
}

TEST_F(VarCalRun, NegativeCutoffIsACutoff) {
  TempDir out;
  RunResult r = varcal(out / "snp.recal.vcf.gz", {"--tranches_file", out / "snp.tranches"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A negative and a positive cut are checked the same way, so a negative value is not taken to
  // mean no cut.
  for (const std::string cut : {"-3", "2.5"}) {
    const std::string o = out / ("cut" + cut + ".vcf.gz");
    RunResult a = runAlgo(kDriver, {"-r", kRef}, "ApplyVarCal",
                          {"--vcf", data("calls.vcf.gz"), "--recal", out / "snp.recal.vcf.gz", "--tranches_file",
                           out / "snp.tranches", "--vqslod_cutoff", cut, o});
    ASSERT_EQ(a.status, 0) << a.err;
    const double c = std::stod(cut);
    char description[64];
    // The header's description prints the cut with %f, for example "VQSLOD < -3.000000".
    std::snprintf(description, sizeof description, "Description=\"VQSLOD < %f\"", c);
    EXPECT_NE(quietTool("bcftools view -h " + quote(o)).find(description), std::string::npos);
    // sort -u leaves one line per distinct FILTER. Below the cut, every SNP not already LowQual
    // must be LOW_VQSLOD, and at or above it, every such SNP must be PASS.
    const std::string low = quietTool("bcftools view -H -i 'TYPE=\"snp\" && FILTER!=\"LowQual\" && INFO/VQSLOD<" +
                                      cut + "' " + quote(o) + " | cut -f7 | sort -u");
    EXPECT_EQ(low, "LOW_VQSLOD\n") << cut;
    const std::string high = quietTool("bcftools view -H -i 'TYPE=\"snp\" && FILTER!=\"LowQual\" && INFO/VQSLOD>=" +
                                       cut + "' " + quote(o) + " | cut -f7 | sort -u");
    EXPECT_EQ(high, "PASS\n") << cut;
  }
  // A sensitivity and a cut-off together are refused when the model loads.
  RunResult both = runAlgo(kDriver, {"-r", kRef}, "ApplyVarCal",
                           {"--vcf", data("calls.vcf.gz"), "--recal", out / "snp.recal.vcf.gz", "--tranches_file",
                            out / "snp.tranches", "--sensitivity", "99", "--vqslod_cutoff", "-1", out / "both.vcf.gz"});
  // Status 255, not the 1 of option errors, because the conflict is found when the model loads,
  // after option parsing.
  EXPECT_EQ(both.status, 255);
  EXPECT_NE(both.err.find("ApplyVarCal: Cannot set both --sensitivity and --vqslod_cutoff"), std::string::npos)
      << both.err;
  EXPECT_NE(both.err.find("ApplyVarCal: Failed to load vqsr model"), std::string::npos) << both.err;
  // The refused run must not leave a partial output file.
  EXPECT_FALSE(exists(out / "both.vcf.gz"));
}

// Failures end the run with status 255 and the cause, and leave no output.
TEST_F(VarCalRun, RefusedTrainingLeavesNoOutput) {
  // Each case adds the tranches and plot outputs, so an empty listing afterwards shows that none
  // of the three outputs was left behind.
  struct Case {
    std::vector<std::string> options;
    const char* message;
  } cases[] = {
      // Absent values averaged over no draws give no likelihood.
      {{"--iter_for_marginal", "0"}, "VarCal failed"},
      {{"--bad_lod_thresh", "-100000"}, "The negative training set of var_type SNP is empty"},
  };
  for (const Case& c : cases) {
    TempDir out;
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--tranches_file", out / "t.tranches", "--plot_file", out / "p.csv"});
    RunResult r = varcal(out / "r.vcf.gz", options);
    EXPECT_EQ(r.status, 255) << c.message;
    // On failure only the last 400 characters of stderr are printed, where the cause is reported.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err.substr(r.err.size() > 400 ? r.err.size() - 400 : 0);
    EXPECT_TRUE(listing(out.path()).empty()) << c.message;
  }
  // With another algorithm in the run: that one still finishes and keeps
  // its complete output, and the run ends with status 255.
  {
    TempDir out;
    // The recalibration file given here is the calls file and the tranches file does not exist.
    // Opening the tranches fails with the path in the message and status 255.
    RunResult r = run({kDriver, "-r", kRef, "--algo", "ApplyVarCal", "--vcf", data("calls.vcf.gz"), "--recal",
                       data("calls.vcf.gz"), "--tranches_file", out / "missing.tranches", out / "a.vcf.gz"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("cannot open file " + out / "missing.tranches"), std::string::npos) << r.err;
    // VarCal and VariantEvaluator in one driver run. VarCal fails on --iter_for_marginal 0 and
    // leaves nothing, while the evaluator still writes its whole report.
    r = run({kDriver, "-r", kRef, "--algo", "VarCal", "--vcf", data("calls.vcf.gz"), "--resource",
             data("truth.vcf.gz"), "--resource_param", "truth,training=true,truth=true", "--annotation", "QD",
             "--annotation", "FS", "--iter_for_marginal", "0", "--tranches_file", out / "t.tranches", out / "r.vcf",
             "--algo", "VariantEvaluator", "--eval", data("calls.vcf.gz"), "--comp", data("truth.vcf.gz"),
             out / "report.txt"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("VarCal failed"), std::string::npos) << r.err;
    EXPECT_EQ(listing(out.path()), std::set<std::string>{"report.txt"});
    const auto report = lines(readFile(out / "report.txt"));
    // The report's 8 tables each have two lines starting "#:GATKTable:", 16 in all, so a truncated
    // report would count fewer.
    EXPECT_EQ(std::count_if(report.begin(), report.end(),
                            [](const std::string& l) { return l.rfind("#:GATKTable:", 0) == 0; }),
              16);
  }
  // Every training call beyond --std_thresh: nothing to train on.
  TempDir out;
  // A threshold of 0 standard deviations puts every training call beyond it, leaving the positive
  // set empty and the run failing with 255.
  RunResult r = varcal(out / "r.vcf", {"--std_thresh", "0", "--tranches_file", out / "t.tranches"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("The positive training set of var_type SNP is empty"), std::string::npos) << r.err;
  EXPECT_TRUE(listing(out.path()).empty());
}

// A call set without calls: a header-only recalibration file, a tranches
// file of its three header lines, an empty plot file, and a normal end.
TEST_F(VarCalRun, NoCallsGiveEmptyOutputs) {
  TempDir out;
  const std::string empty = out / "empty.vcf.gz";
  // Keeps only the header of the simulated calls, compressed and indexed so VarCal opens it like
  // any call set.
  shell("bcftools view -h " + quote(data("calls.vcf.gz")) + " | bgzip > " + quote(empty) + " && tabix -p vcf " +
        quote(empty));
  RunResult r = runAlgo(kDriver, {"-r", kRef}, "VarCal",
                        {"--vcf", empty, "--resource", data("truth.vcf.gz"), "--resource_param",
                         "truth,training=true,truth=true", "--annotation", "QD", "--tranches_file",
                         out / "t.tranches", "--plot_file", out / "p.csv", out / "r.vcf.gz"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With no calls there is no training data; the run says so on stderr and still ends with status
  // 0.
  EXPECT_NE(r.err.find("could not find training data. Skip the recalibration."), std::string::npos);
  EXPECT_EQ(quietTool("bcftools view -H " + quote(out / "r.vcf.gz")), "");
  // The three lines are the two comment lines and the column line.
  EXPECT_EQ(lines(readFile(out / "t.tranches")).size(), 3u);
  EXPECT_TRUE(exists(out / "p.csv"));
  // The plot file is created even though it stays empty.
  EXPECT_EQ(readFile(out / "p.csv"), "");
}

// Aggregate calls train the models but are neither scored nor counted.
TEST_F(VarCalRun, AggregateCallsTrainOnly) {
  TempDir out;
  // A run without aggregate data, as the baseline for the comparisons below.
  ASSERT_EQ(varcal(out / "plain.vcf", {"--tranches_file", out / "plain.tranches"}).status, 0);
  RunResult r = varcal(out / "aggr.vcf", {"--tranches_file", out / "aggr.tranches", "--aggregate_data",
                                          data("known.vcf.gz")});
  ASSERT_EQ(r.status, 0) << r.err;
  auto positions = [](const std::string& path) {
    std::vector<std::string> p;
    for (const std::string& l : vcfRecords(readFile(path))) p.push_back(fields(l)[0] + ":" + fields(l)[1]);
    return p;
  };
  // Aggregate records are not written: the output holds the same positions as the plain run.
  EXPECT_EQ(positions(out / "aggr.vcf"), positions(out / "plain.vcf"));
  // The aggregate calls join training, so the scores of the same records change.
  EXPECT_NE(vcfRecords(readFile(out / "aggr.vcf")), vcfRecords(readFile(out / "plain.vcf")));  // other scores
  const auto plain = trancheRows(out / "plain.tranches"), aggr = trancheRows(out / "aggr.tranches");
  ASSERT_EQ(aggr.size(), plain.size());
  // Column 8, accessibleTruthSites, is unchanged, so aggregate calls are not counted as truth
  // sites.
  for (size_t i = 0; i < aggr.size(); ++i) EXPECT_EQ(aggr[i][8], plain[i][8]);  // the same truth sites
}

// With --max_mq, MQ is trained on its logit: values at or above the cap
// become absent (with a warning naming the largest) and the plot names the
// column logit_MQ.
TEST_F(VarCalRun, MappingQualityCap) {
  // Three simulation steps would not matter here; 4 keeps the plot small while still producing the
  // logit column.
  TempDir out;
  RunResult r = varcal(out / "r.vcf", {"--max_mq", "60", "--tranches_file", out / "t.tranches", "--plot_file",
                                       out / "p.csv", "--plot_simu_steps", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The warning reports the largest MQ found in the calls and the cap printed with %f.
  EXPECT_TRUE(std::regex_search(r.err, std::regex("maximum values of MQ in the vcf files is [0-9.]+, bigger than "
                                                  "--max_mq 60.000000")))
      << r.err;
  // The plot's column header uses the transformed name.
  EXPECT_NE(readFile(out / "p.csv").find("logit_MQ,"), std::string::npos);
}

// Each option error must end with status 1 and its message. The literal tokens "p.csv" and "TRUTH"
// in a case are rewritten to full paths first. Some cases clash with the base options: QD is
// already given, three annotations need more than 3 prior counts, and an extra --resource without
// --resource_param is refused.
TEST_F(VarCalRun, OptionMessages) {
  struct Case {
    std::vector<std::string> options;
    const char* message;
  } cases[] = {
      {{"--max_gaussians", "0"}, "max_gaussians val 0 is not an integer >= 1"},
      {{"--max_iter", "0"}, "max_iter val 0 is not an integer >= 1"},
      {{"--max_iter", "abc"}, "Invalid max_iter value abc"},
      {{"--tranche", "100.5"}, "tranche val 100.5 is out of range [0.000000, 100.000000]"},
      {{"--std_thresh", "-1"}, "std_thresh val -1 is not a double >= 0.000000"},
      {{"--var_type", "MNP"}, "Invalid var_type value MNP"},
      {{"--annotation", "QD"}, "--annotation QD duplicated"},
      {{"--prior_counts", "3"}, "prior_counts 3 must be bigger than number of annotations 3"},
      {{"--resource", "TRUTH"}, "--resource_param need follow --resource"},
      {{"--all_poly", "yes"}, "Invalid all_poly value yes"},
      {{"--plot_file", "p.csv", "--plot_simu_steps", "0"}, "plot_simu_steps val 0 is not an integer >= 1"},
      {{"--plot_file", "p.csv", "--plot_sample_size", "-5"}, "plot_sample_size val -5 is not an integer >= 1"},
      {{"--srand", "99999999999999999999"}, "srand val 99999999999999999999 is out of range"},
  };
  TempDir out;
  for (const Case& c : cases) {
    std::vector<std::string> options = c.options;
    for (std::string& o : options)
      if (o == "p.csv") o = out / "p.csv";
      else if (o == "TRUTH") o = data("truth.vcf.gz");
    options.insert(options.end(), {"--tranches_file", out / "t.tranches"});
    RunResult r = varcal(out / "r.vcf", options);
    // Status 1 marks a refusal at option parsing, before any input is read.
    EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err.substr(r.err.size() > 400 ? r.err.size() - 400 : 0);
  }
  // Without a plot file the plot settings are not used and pass.
  RunResult r = varcal(out / "r.vcf", {"--plot_simu_steps", "0", "--tranches_file", out / "t.tranches"});
  // --plot_simu_steps 0 is refused only when a plot file is asked for.
  EXPECT_EQ(r.status, 0) << r.err;
  // Resource parameters are read when the readers open.
  for (const auto& [param, message] : std::vector<std::pair<std::string, std::string>>{
           {"truth", "Failed to parse training data source truth"},
           {"truth,truth=yes", "Invalid truth value yes"},
           {"truth,prior=abc", "Invalid prior value abc"}}) {
    // These parameters pass option parsing and fail when the resource readers open, so the status
    // is 255, not 1.
    RunResult p = runAlgo(kDriver, {"-r", kRef}, "VarCal",
                          {"--vcf", data("calls.vcf.gz"), "--resource", data("truth.vcf.gz"), "--resource_param",
                           param, "--annotation", "QD", "--tranches_file", out / "t2.tranches", out / "r2.vcf"});
    EXPECT_EQ(p.status, 255) << param;
    EXPECT_NE(p.err.find(message), std::string::npos) << p.err;
  }

  // ApplyVarCal's model parameters.
  struct ApplyCase {
    // Each case lists every message that must appear. var_type is matched without case, so "snp"
    // and "SNP" are duplicates. BOTH conflicts with a per-type model. --sensitivity cannot be
    // combined with --vqsr_model.
    std::vector<std::string> options;
    std::vector<const char*> messages;
  } applyCases[] = {
      {{"--recal", "r.vcf", "--tranches_file", "t", "--sensitivity", "101"},
       {"sensitivity val 101 is out of range [0.000000, 100.000000]", "Failed to parse recal model"}},
      {{"--vqsr_model", "var_type=snp,recal=r,tranches_file=t,foo=1"},
       {"recal_mode: Unknown param foo", "Failed to parse recal model \"var_type=snp"}},
      {{"--vqsr_model", "var_type=snp,recal=r"}, {"recal_mode: Missing param tranches_file"}},
      {{"--vqsr_model", "var_type=snp,recal=r,tranches_file=t", "--vqsr_model", "var_type=SNP,recal=r,tranches_file=t"},
       {"Duplicated vqsr model for var_type SNP"}},
      {{"--vqsr_model", "var_type=snp,recal=r,tranches_file=t", "--vqsr_model", "var_type=BOTH,recal=r,tranches_file=t"},
       {"vqsr model for var_type BOTH is conflicting with some other vqsr model var_type snp"}},
      {{"--sensitivity", "99", "--vqsr_model", "var_type=snp,recal=r,tranches_file=t"}, {"are exclusive"}},
  };
  for (const ApplyCase& c : applyCases) {
    std::vector<std::string> options{"--vcf", data("calls.vcf.gz")};
    options.insert(options.end(), c.options.begin(), c.options.end());
    options.push_back(out / "o.vcf");
    RunResult a = runAlgo(kDriver, {"-r", kRef}, "ApplyVarCal", options);
    // ApplyVarCal's model errors are option errors too, with status 1.
    EXPECT_EQ(a.status, 1) << c.messages[0];
    for (const char* m : c.messages) EXPECT_NE(a.err.find(m), std::string::npos) << a.err;
  }
}

// The evaluator's counts against bcftools stats, bcftools isec and
// vcftools on biallelic calls, and a report that does not depend on the
// threads or the traversal's step.
TEST_F(VarCalRun, EvaluatorAgreesWithBcftoolsAndVcftools) {
  TempDir out;
  const std::string eval = out / "eval.vcf.gz", truth = data("truth.vcf.gz");
  // The evaluated set is the calls restricted to SNPs, indels and MNPs, so bcftools counts the
  // same records the evaluator sees.
  quietTool("bcftools view -v snps,indels,mnps -Oz -o " + quote(eval) + " " + quote(data("calls.vcf.gz")) +
            " && tabix -p vcf " + quote(eval));
  std::string reference;
  // Three runs with 1 and 8 threads and two traversal settings. The first report becomes the
  // reference and the other two must equal it.
  for (const auto& [threads, traverse] : std::vector<std::pair<std::string, std::string>>{
           {"1", "1000000/1000"}, {"8", "1000000/1000"}, {"8", "20000/333"}}) {
    // The first two characters of the traversal setting keep the three report names apart:
    // report110, report810, report820.
    const std::string report = out / ("report" + threads + traverse.substr(0, 2) + ".txt");
    RunResult r = runAlgo(kDriver, {"-r", kRef, "-t", threads, "--traverse_param", traverse}, "VariantEvaluator",
                          {"--eval", eval, "--comp", truth, report});
    ASSERT_EQ(r.status, 0) << r.err;
    if (reference.empty())
      reference = readFile(report);
    else
      EXPECT_EQ(readFile(report), reference) << "-t " << threads << " --traverse_param " << traverse;
  }
  // Eight tables, each with the columns its first line declares.
  std::map<std::string, std::vector<std::string>> rows;  // module -> "all" rows
  const auto text = lines(reference);
  // The first line declares the number of tables that follow.
  ASSERT_EQ(text[0], "#:GATKReport.v1.1:8");
  size_t tables = 0;
  for (size_t i = 1; i < text.size(); ++i) {
    // Only the table lines ending in ';' declare a table. Split on ':', field 2 gives the columns
    // and field 3 the rows. The next line is skipped, the one after is the column header, and the
    // rows start three lines down and end at an empty line.
    if (text[i].rfind("#:GATKTable:", 0) != 0 || text[i].back() != ';') continue;
    ++tables;
    const auto declared = fields(text[i], ':');
    const size_t columns = std::stoul(declared[2]), count = std::stoul(declared[3]);
    EXPECT_EQ(fields(text[i + 2]).size(), columns) << text[i + 2];
    for (size_t k = 0; k < count; ++k) {
      const auto f = fields(text[i + 3 + k]);
      EXPECT_EQ(f.size(), columns) << text[i + 3 + k];
      // Rows whose field 4 is "all" are kept per module (field 0) for the comparisons below.
      if (f[4] == "all") rows[f[0]].push_back(text[i + 3 + k]);
    }
    EXPECT_TRUE(text[i + 3 + count].empty());
  }
  EXPECT_EQ(tables, 8u);

  // Runs bcftools stats on each call and returns the last field of the first line containing the
  // key, or 0 when no line has it.
  auto sn = [&](const std::string& key) {
    for (const std::string& l : lines(quietTool("bcftools stats " + quote(eval))))
      if (l.find(key) != std::string::npos) return std::stoul(fields(l).back());
    return 0ul;
  };
  // Fields 11 and 12 hold SNPs and MNPs, and the sum of fields 13 to 15 must equal bcftools's
  // indel count.
  const auto count = fields(rows["CountVariants"].at(0));
  EXPECT_EQ(std::stoul(count[11]), sn("number of SNPs:"));
  EXPECT_EQ(std::stoul(count[12]), sn("number of MNPs:"));
  // MNPs must be present, so the MNP comparison is not 0 against 0.
  EXPECT_GT(std::stoul(count[12]), 0u);
  EXPECT_EQ(std::stoul(count[13]) + std::stoul(count[14]) + std::stoul(count[15]), sn("number of indels:"));
  // Ti/Tv: bcftools' TSTV line and vcftools' summary.
  const auto titv = fields(rows["TiTvVariantEvaluator"].at(0));
  std::string tstv;
  for (const std::string& l : lines(quietTool("bcftools stats " + quote(eval))))
    if (l.rfind("TSTV", 0) == 0) tstv = l;
  // Fields 5 and 6 are compared with the transition and transversion counts in fields 2 and 3 of
  // bcftools's TSTV line.
  EXPECT_EQ(titv[5], fields(tstv)[2]);
  EXPECT_EQ(titv[6], fields(tstv)[3]);
  const std::string summary = shell("vcftools --gzvcf " + quote(eval) + " --TsTv-summary --stdout 2>/dev/null");
  // vcftools is optional: without output the comparison is skipped.
  if (!summary.empty()) {
    EXPECT_NE(summary.find("Ts\t" + titv[5] + "\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("Tv\t" + titv[6] + "\n"), std::string::npos) << summary;
  }
  // Indel lengths: bcftools' IDD counts as fractions of all indels.
  std::map<int, double> idd;
  double indels = 0;
  for (const std::string& l : lines(quietTool("bcftools stats " + quote(eval))))
    if (l.rfind("IDD", 0) == 0) idd[std::stoi(fields(l)[2])] = std::stod(fields(l)[3]), indels += std::stod(fields(l)[3]);
  for (const std::string& row : rows["IndelLengthHistogram"]) {
    const auto f = fields(row);
    const int length = std::stoi(f[5]);
    // Each length's fraction in the histogram must be within 0.005 of bcftools's count divided by
    // all indels.
    EXPECT_NEAR(std::stod(f[6]), idd[length] / indels, 0.005 + 1e-9) << row;
  }
  // Concordant sites: those bcftools isec finds in both, unfiltered.
  const auto overlap = fields(rows["CompOverlap"].at(0));
  // (isec notes on standard error that it prints a list of sites.)
  const std::string both =
      runTool("bcftools isec -n=2 -c none -f PASS,. " + quote(eval) + " " + quote(truth) + " | wc -l").out;
  // Field 9 must equal the number of sites isec finds in both files when alleles must match
  // exactly (-c none) and only PASS or "." records count.
  EXPECT_EQ(overlap[9], std::to_string(std::stoul(both)));
  // Field 7 must equal field 9.
  EXPECT_EQ(overlap[7], overlap[9]);
}
