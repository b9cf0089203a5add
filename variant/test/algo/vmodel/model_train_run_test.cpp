// DNAModelTrain end to end on a generated call set labelled in INFO LABEL:
// its row files against a pysam count, alike for any thread count and
// traversal step; its bundle against Python lightgbm trained on the same
// rows; its refusals of bad options and inputs; and a run whose row files
// cannot be written, which must fail and leave nothing behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/vmodel/LightGbm.h"
#include "algo/vmodel/ModelFile.h"
#include "testutil.h"

namespace {

using testutil::quote;
using testutil::readFile;
using testutil::run;
using testutil::runTool;

// The driver binary comes from the build folder; the helper scripts are found next to this test's
// source file.
const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kHere = std::filesystem::path(__FILE__).parent_path().string();
const std::string kLightGbmPython = VQ_LIGHTGBM_PYTHON;
// Each row file name joins a variant type and a split. Every one has a ".weight" twin with one
// line per row.
const char* const kFiles[] = {"SNP.train", "SNP.valid", "SNP.test", "INDEL.train", "INDEL.valid", "INDEL.test"};

// One folder of inputs for all tests: reference, indexed call set, a stencil
// packaged by the program itself, the hyper-parameter file.
class ModelTrainRun : public testing::Test {
 protected:
  // Runs once for the whole suite. It generates the inputs, indexes the reference, and keeps
  // calls.vcf while writing its bgzip copy and tabix index. Then it packages stencil.json into
  // stencil.model with the driver's -p mode.
  static void SetUpTestSuite() {
    // The folder is kept on the heap until TearDownTestSuite, so every test in the suite shares
    // one set of inputs.
    dir = new testutil::TempDir;
    const std::string d = dir->path();
    auto made = runTool("/usr/bin/python3 " + quote(kHere + "/train_inputs.py") + " " + quote(d) + " && cd " +
                        quote(d) + " && samtools faidx ref.fa && bgzip -k calls.vcf && tabix -p vcf calls.vcf.gz");
    ASSERT_EQ(made.status, 0) << made.err;
    auto packaged = run({kDriver, "--algo", "DNAModelTrain", "-p", d + "/stencil.json", d + "/stencil.model"});
    ASSERT_EQ(packaged.status, 0) << packaged.err;
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  static std::string path(const std::string& name) { return (*dir) / name; }

  // A training run; `extra` goes after the algorithm's usual options.
  static testutil::RunResult train(const std::string& out, const std::vector<std::string>& global,
                                   const std::vector<std::string>& extra) {
    // Options in `global`, such as -t for threads, go before --algo; the output path always comes
    // last.
    std::vector<std::string> args{kDriver, "-r", path("ref.fa")};
    args.insert(args.end(), global.begin(), global.end());
    for (std::string a : {"--algo", "DNAModelTrain", "-v"}) args.push_back(a);
    args.push_back(path("calls.vcf.gz"));
    for (const std::string& a : std::vector<std::string>{"-m", path("stencil.model"), "-h", path("hyper.json")})
      args.push_back(a);
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(out);
    return run(args);
  }

  static testutil::TempDir* dir;
};
testutil::TempDir* ModelTrainRun::dir = nullptr;

TEST_F(ModelTrainRun, RowsMatchAnIndependentCountForAnyThreadsAndSteps) {
  // The oracle counts the rows each file should get when chrB is held out. It prints one "name
  // count" line per file.
  auto counted = runTool("/usr/bin/python3 " + quote(kHere + "/train_oracle.py") + " count " +
                         quote(path("calls.vcf.gz")) + " chrB");
  ASSERT_EQ(counted.status, 0) << counted.err;
  std::map<std::string, size_t> want;
  for (const std::string& line : testutil::lines(counted.out)) {
    auto f = testutil::fields(line, ' ');
    want[f[0]] = std::stoul(f[1]);
  }
  // Non-zero counts make sure the fixture really fills both the SNP and INDEL splits.
  ASSERT_GT(want["SNP.train"], 0u);
  ASSERT_GT(want["INDEL.test"], 0u);

  std::map<std::string, std::string> first;
  // The runs differ in thread count and traversal step; their row files must still be identical.
  const std::vector<std::vector<std::string>> runs = {
      {"-t", "1"}, {"-t", "3", "--traverse_param", "5000/300"}, {"-t", "8", "--traverse_param", "20000/1000"}};
  for (size_t r = 0; r < runs.size(); ++r) {
    SCOPED_TRACE(testing::PrintToString(runs[r]));
    const std::string out = path("rows" + std::to_string(r) + ".model");
    // With --out_mat 1 the run writes rows and stops, so no model file may appear.
    auto res = train(out, runs[r], {"--out_mat", "1", "--holdout", "chrB"});
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_FALSE(testutil::exists(out));  // rows only: no training
    for (const char* f : kFiles) {
      const std::string rows = readFile(out + "." + f), weights = readFile(out + "." + f + ".weight");
      EXPECT_EQ(testutil::lines(rows).size(), want[f]) << f;
      EXPECT_EQ(testutil::lines(weights).size(), want[f]) << f;
      // Every later run is compared with the rows of the single-threaded run.
      if (r == 0) first[f] = rows;
      else EXPECT_EQ(rows, first[f]) << f;
    }
  }
  // Every SNP row has the label and 71 values, every INDEL row 74.
  for (const char* f : kFiles)
    for (const std::string& line : testutil::lines(first[f]))
      ASSERT_EQ(testutil::fields(line, ',').size(), std::string(f).rfind("SNP", 0) == 0 ? 72u : 75u) << line;
}

// Comparison mode: sample1 of the fixture called by bcftools, compared with
// its planted truth by `bcftools isec`; a pysam script judges each call by
// the alleles and copies the truth holds, writes the two-sample truth VCF and
// counts the rows and labels to expect.  The fixture's shallow reads give
// 1/1 calls at heterozygous sites, labelled by the truth's copies, and calls
// of one allele of a two-allele truth site, which get no row.
TEST_F(ModelTrainRun, ComparisonModeLabelsCallsByTheTruthDecisions) {
  const std::string d = dir->path();
  const std::string data = VQ_TEST_DATA;
  // Calls sample1 with bcftools and splits calls and truth with isec. truth_compare.py then writes
  // cmp.vcf for chr2 and the expected counts.
  auto made = runTool("cd " + quote(d) + " && bcftools mpileup -f " + quote(data + "/ref/ref.fa") + " " +
                      quote(data + "/reads/sample1.bam") + " | bcftools call -mv -Oz -o calls1.vcf.gz" +
                      " && tabix calls1.vcf.gz && bcftools view -s sample1 -c1 -Oz -o truth1.vcf.gz " +
                      quote(data + "/ref/truth.vcf.gz") + " && tabix truth1.vcf.gz" +
                      " && bcftools isec -p isec calls1.vcf.gz truth1.vcf.gz" +
                      " && /usr/bin/python3 " + quote(kHere + "/truth_compare.py") +
                      " calls1.vcf.gz isec cmp.vcf chr2 > expected.txt && bgzip cmp.vcf && tabix cmp.vcf.gz");
  ASSERT_EQ(made.status, 0) << made.err;
  // An empty model_ID is enough for a stencil used only to produce rows.
  testutil::writeFile(path("noid.json"), R"({"model_ID": "", "algo_name": "a", "algo_param": ""})");
  auto packaged = run({kDriver, "--algo", "DNAModelTrain", "-p", path("noid.json"), path("noid.model")});
  ASSERT_EQ(packaged.status, 0) << packaged.err;

  std::map<std::string, size_t> want, wantLabels;
  for (const std::string& line : testutil::lines(readFile(path("expected.txt")))) {
    auto f = testutil::fields(line, ' ');
    // Lines starting with "label" give the expected count of each label value; every other line is
    // "name count".
    if (f[0] == "label") wantLabels[f[1]] = std::stoul(f[2]);
    else want[f[0]] = std::stoul(f[1]);
  }
  // These checks make sure the fixture produces both label 0 and label 3, plus relabelled and
  // unlabelled calls, so each path is exercised.
  ASSERT_GT(wantLabels["0"], 0u);
  ASSERT_GT(wantLabels["3"], 0u);
  ASSERT_GT(want["relabelled"], 0u);
  ASSERT_GT(want["unlabelled"], 0u);
  std::map<std::string, std::string> first;
  for (const char* threads : {"1", "4"}) {
    const std::string out = path(std::string("cmp") + threads + ".model");
    // The first -t, before --algo, sets the thread count; the second, after the call set, names
    // the truth VCF.
    auto res = run({kDriver, "-r", data + "/ref/ref.fa", "-t", threads, "--algo", "DNAModelTrain", "-v",
                    path("calls1.vcf.gz"), "-t", path("cmp.vcf.gz"), "-m", path("noid.model"), "-h",
                    path("hyper.json"), "--out_mat", "1", "--holdout", "chr2", out});
    ASSERT_EQ(res.status, 0) << res.err;
    std::map<std::string, size_t> labels;
    for (const char* f : kFiles) {
      const std::string rows = readFile(out + "." + f);
      EXPECT_EQ(testutil::lines(rows).size(), want[f]) << f;
      // The label is the field before a row's first comma.
      for (const std::string& line : testutil::lines(rows)) ++labels[line.substr(0, line.find(','))];
      // The 4-thread rows must match the 1-thread rows byte for byte.
      if (first.count(f)) {
        EXPECT_EQ(rows, first[f]) << f;
      }
      first[f] = rows;
    }
    EXPECT_EQ(labels, wantLabels);
  }
}

TEST_F(ModelTrainRun, BundleLoadsInLightgbmAndTrainsAsWellAsPython) {
  const std::string out = path("trained.model");
  auto res = train(out, {"-t", "2"}, {"--out_mat", "2", "--holdout", "chrB"});
  ASSERT_EQ(res.status, 0) << res.err;
  std::string header, body;
  ASSERT_TRUE(readModelFile(out, header, body));
  EXPECT_EQ(header.rfind("##Created on ", 0), 0u) << header;
  const nlohmann::json bundle = nlohmann::json::parse(body);
  std::vector<std::string> keys;
  // The keys come back in sorted order, the order the expected list is written in.
  for (const auto& [k, v] : bundle.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"INDEL_features", "INDEL_model", "SNP_features", "SNP_model", "algo_name",
                                            "algo_param", "model_ID", "model_params", "model_version"}));
  // The ID and version come from the stencil; model_params comes out as an empty object.
  EXPECT_EQ(bundle["model_ID"], "stencil-1");
  EXPECT_EQ(bundle["model_params"], nlohmann::json::object());
  EXPECT_EQ(bundle["model_version"], 20220301);
  EXPECT_EQ(bundle["SNP_features"].size(), 71u);
  EXPECT_EQ(body.find("\n"), std::string::npos);  // compact text

  testutil::writeFile(path("bundle.json"), body);
  // The oracle retrains both types in Python from the run's row files and prints one line per
  // type.
  auto oracle = runTool(quote(kLightGbmPython) + " " + quote(kHere + "/train_oracle.py") + " models " +
                        quote(path("bundle.json")) + " " + quote(out));
  ASSERT_EQ(oracle.status, 0) << oracle.err;
  auto lines = testutil::lines(oracle.out);
  ASSERT_EQ(lines.size(), 2u) << oracle.out;
  for (const std::string& line : lines) {
    // TYPE, our iterations, our validation loss, Python's best iteration and loss.
    auto f = testutil::fields(line, ' ');
    ASSERT_EQ(f.size(), 5u) << line;
    const double ours = std::stod(f[2]), python = std::stod(f[4]);
    EXPECT_GT(std::stoi(f[1]), 0) << line;
    // Our validation loss may be at most 2% above Python's best: a Python loss of 0.50 allows ours
    // up to 0.51.
    EXPECT_LE(ours, python * 1.02) << line;
  }
  // Our booster scores the test rows as Python's does.
  for (const char* type : {"SNP", "INDEL"}) {
    SCOPED_TRACE(type);
    LightGbmBooster booster = LightGbmBooster::fromModelText(bundle[std::string(type) + "_model"], type);
    EXPECT_EQ(booster.numClasses(), 4);
    std::vector<double> rows;
    int32_t count = 0, columns = 0;
    // Each test row drops its first field, the label; the remaining values are appended row after
    // row.
    for (const std::string& line : testutil::lines(readFile(out + "." + type + ".test"))) {
      auto f = testutil::fields(line, ',');
      columns = int32_t(f.size()) - 1;
      for (size_t i = 1; i < f.size(); ++i) rows.push_back(std::stod(f[i]));
      ++count;
    }
    ASSERT_GT(count, 0);
    std::vector<double> ours;
    // Our booster scores the same flat row block, one score per class per row.
    booster.predict(rows.data(), count, columns, ours);
    std::vector<double> python;
    for (const std::string& line : testutil::lines(readFile(out + "." + type + ".pred")))
      for (const std::string& v : testutil::fields(line, ',')) python.push_back(std::stod(v));
    ASSERT_EQ(ours.size(), python.size());
    // The scores must agree to 1e-12, not only in rank.
    for (size_t i = 0; i < ours.size(); ++i) ASSERT_NEAR(ours[i], python[i], 1e-12) << i;
  }
  // The rows are the run's outputs with --out_mat 2; with 0 none stays.
  EXPECT_TRUE(testutil::exists(out + ".SNP.train"));
  // Without --out_mat the model is written and no row file stays behind.
  const std::string plain = path("plain.model");
  res = train(plain, {"-t", "2"}, {});
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_TRUE(testutil::exists(plain));
  for (const char* f : kFiles) EXPECT_FALSE(testutil::exists(plain + "." + f)) << f;
}

TEST_F(ModelTrainRun, RowsThatCannotBeWrittenFailTheRunAndLeaveNothing) {
  // A file-size limit of 8 KiB makes the first large row file fail to grow,
  // as a full disk would.
  const std::string out = path("full/out.model");
  std::filesystem::create_directories(path("full"));
  // The signal stays ignored across exec, so the driver sees writes fail with "File too large"
  // instead of being killed.
  std::string cmd = "trap '' XFSZ; ulimit -f 8; exec " + quote(kDriver) + " -r " + quote(path("ref.fa")) +
                    " -t 2 --algo DNAModelTrain -v " + quote(path("calls.vcf.gz")) + " -m " +
                    quote(path("stencil.model")) + " -h " + quote(path("hyper.json")) + " --out_mat 2 " + quote(out);
  auto res = runTool(cmd);
  EXPECT_NE(res.status, 0);
  EXPECT_NE(res.err.find("DNAModelTrain: Failed to"), std::string::npos) << res.err;
  EXPECT_NE(res.err.find("File too large"), std::string::npos) << res.err;
  // The failed run must remove its partial row files as well as the model.
  EXPECT_TRUE(testutil::listing(path("full")).empty()) << testing::PrintToString(testutil::listing(path("full")));
}

TEST_F(ModelTrainRun, RefusesBadOptionsAndInputs) {
  const std::string out = path("bad.model");
  testutil::writeFile(path("hyper_bad.json"),
                      R"({"learning_rate": 0, "num_trees": "500", "bagging_freq": 0, "SNP": {"num_leaves": 0}})");
  testutil::writeFile(path("hyper_type.json"), R"({"SNP": [1, 2]})");
  testutil::writeFile(path("param_type.json"), R"({"SNP_features": "QUAL", "INDEL_features": []})");
  // These stencils package without error, so each refusal comes from the training run that loads
  // them.
  testutil::writeFile(path("newer.json"), R"({"model_ID": "x", "algo_name": "a", "algo_param": "", "model_version": 20990101})");
  testutil::writeFile(path("old.json"), R"({"model_ID": "x", "algo_name": "a", "algo_param": "", "model_version": 20220101})");
  testutil::writeFile(path("badid.json"), R"({"model_ID": 7, "algo_name": "a", "algo_param": "", "model_version": 20220301})");
  for (const char* stencil : {"newer", "old", "badid"}) {
    auto r = run({kDriver, "--algo", "DNAModelTrain", "-p", path(std::string(stencil) + ".json"),
                  path(std::string(stencil) + ".model")});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  struct {
    std::vector<std::string> extra;
    std::string message;
  } cases[] = {
      {{"--out_mat", "3"}, "DNAModelTrain: Invalid out_mat value"},
      {{"--out_mat", "1x"}, "DNAModelTrain: Invalid out_mat value"},
      {{"-w", "0"}, "DNAModelTrain: Invalid weights input, weight must be positive"},
      {{"-w", "2x"}, "DNAModelTrain: Invalid weights input, only numbers are allowed"},
      {{"-w", "1", "-w", "2"}, "DNAModelTrain: Number of weights does not match number of training VCF files."},
      {{"-t", path("calls.vcf.gz"), "-t", path("calls.vcf.gz")},
       "DNAModelTrain: Number of truth VCF files does not match number of training VCF files."},
      {{"-h", path("hyper_bad.json")}, "DNAModelTrain: Please double check the hyperparameters defined in json file"},
      {{"-h", path("hyper_type.json")}, "is invalid: SNP is not an object"},
      {{"-p", path("param_type.json")}, "is invalid: SNP_features is not an array of strings"},
      {{"-m", path("newer.model")}, "version 20990101 is not supported"},
      {{"-m", path("old.model")}, "DNAModelTrain: Model with version older than 20220301 is no longer supported"},
      {{"-m", path("badid.model")}, "is invalid: model_ID is not a string"},
      {{"-m", path("stencil.json")}, "DNAModelTrain: Failed to load model file " + path("stencil.json")},
  };
  // Each case must fail and print its own message on stderr.
  for (const auto& c : cases) {
    auto r = train(out, {}, c.extra);
    EXPECT_NE(r.status, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
  }
  // Each bad hyper-parameter gets its line before the refusal.
  auto r = train(out, {}, {"-h", path("hyper_bad.json")});
  EXPECT_NE(r.err.find("Invalid learning_rate value 0"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Invalid num_trees value \"500\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Invalid num_leaves value 0"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("bagging_freq"), std::string::npos) << r.err;
  // A refused run leaves no model file.
  EXPECT_FALSE(testutil::exists(out));
}

}  // namespace
