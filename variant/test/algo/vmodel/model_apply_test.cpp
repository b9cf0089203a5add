// Model application: scores equal Python lightgbm's on the rows our encoder
// builds, and every way of running it (by shard at any thread count, or as
// one stream from a file, BGZF, standard input or a socket fed in bursts,
// with any number of windows in flight) writes the same records, which
// bcftools reads without a word and whose index answers region queries.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include <LightGBM/c_api.h>

#include "algo/vmodel/DNAModelApply.h"
#include "algo/vmodel/LightGbm.h"
#include "algo/vmodel/ModelFile.h"
#include "base/coop.h"
#include "base/error.h"
#include "pool_testutil.h"
#include "testutil.h"

using namespace testutil;

namespace {

// Tool and data paths come from build-time macros: the driver binary, the feature dump tool, a
// Python with lightgbm, and the directory holding make_bundle.py and booster_kinds.py.
const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kFeatureDump = std::string(VQ_BUILD_DIR) + "/featuredump";
const std::string kPython = VQ_LIGHTGBM_PYTHON;
const std::string kHere = std::string(VQ_TEST_DATA) + "/../algo/vmodel";

// Calls of the fixture's first sample by bcftools, a bundle trained by
// Python lightgbm on our rows of them, and Python's predictions of those
// rows; made once for the whole program.
class ApplyData {
 public:
  // A function-local static, so the slow tool pipeline runs at most once per test program and
  // every test reads the same files.
  static const ApplyData& get() {
    static ApplyData data;
    return data;
  }
  // All paths point into dir_. When setup fails, ok stays false and why holds the failing
  // pipeline's standard error.
  std::string calls, plainCalls, rows, json, model, pred;
  bool ok = false;
  std::string why;

 private:
  ApplyData() {
    calls = dir_ / "calls.vcf.gz";
    plainCalls = dir_ / "calls.vcf";
    rows = dir_ / "rows.txt";
    json = dir_ / "bundle.json";
    model = dir_ / "bundle.model";
    pred = dir_ / "bundle.pred";
    // The steps are chained with &&, so one failure stops the rest. The BGZF calls are indexed for
    // region queries and shards; the plain copy feeds the stream tests; featuredump writes our
    // rows; make_bundle.py trains on them and writes Python's predictions.
    ToolRun r = runTool("bcftools mpileup -f " + quote(fixture::kRef) + " " + quote(fixture::kSample1) +
                        " | bcftools call -mv -Oz -o " + quote(calls) + " && tabix " + quote(calls) +
                        " && bgzip -dc " + quote(calls) + " > " + quote(plainCalls) + " && " + quote(kFeatureDump) +
                        " " + quote(calls) + " > " + quote(rows) + " && " + quote(kPython) + " " +
                        quote(kHere + "/make_bundle.py") + " " + quote(rows) + " " + quote(json) + " " + quote(pred));
    if (r.status != 0) {
      why = r.err;
      return;
    }
    // The JSON bundle is wrapped into a model file; ok is true only if that write succeeds.
    ok = writeModelFile(model, "", readFile(json));
  }
  // Declared after the paths but constructed before the constructor body runs, so its path is
  // usable there.
  TempDir dir_;
};

// Binds `data` in the test and stops the test, with the pipeline's error text, when setup failed.
#define REQUIRE_APPLY_DATA()                                   \
  const ApplyData& data = ApplyData::get();                    \
  ASSERT_TRUE(data.ok) << "could not make the bundle: " << data.why

// The record lines of a VCF as bcftools prints them; bcftools must say
// nothing about the file.
std::string bcftoolsRecords(const std::string& path, const std::string& region = "") {
  // A region needs the file's index; without one, bcftools would complain and quietTool would
  // object.
  return quietTool("bcftools view -H " + quote(path) + (region.empty() ? "" : " " + region));
}

}  // namespace

TEST(ModelApply, ScoresEqualPythonLightgbmOnOurRows) {
  REQUIRE_APPLY_DATA();
  // Python's probabilities of each call's own row.
  std::map<std::pair<std::string, uint32_t>, std::vector<double>> expected;
  // Prediction lines hold the contig, the 1-based position, a type, a row kind and comma-separated
  // probabilities. Kind "0" is the call's own row.
  for (const std::string& l : lines(readFile(data.pred))) {
    std::vector<std::string> f = fields(l);
    if (f[3] != "0") continue;
    std::vector<double> p;
    for (const std::string& v : fields(f[4], ',')) p.push_back(std::stod(v));
    expected[{f[0], uint32_t(std::stoul(f[1]))}] = p;
  }
  // More than 100 calls keep the comparison from passing on a near-empty set.
  ASSERT_GT(expected.size(), 100u);

  VCFCache cache(data.calls.c_str());
  VCFHeader header;
  std::vector<char> first;
  cache.readHeaderAndFirst(header, first);
  DNAModelApply::Model model;
  model.load(data.model, header, "DNAModelApply");
  model.ploidy = 2;
  DNAModelApply::Predictor predictor("DNAModelApply", header, model);
  size_t compared = 0;
  for (const std::string contig : {"chr1", "chr2", "chrM"}) {
    cache.setContig(contig.c_str());
    // The whole contig is loaded and passed to one predict call, so every call sees all its
    // neighbours, as Python's rows did.
    cache.load(0, 1u << 30);
    std::vector<const VCFCache::Event*> events;
    cache.get(0, 1u << 30, events);
    std::vector<DNAModelApply::ScoredRecord> scored;
    predictor.predict(contig, 0, 1u << 30, events, scored);
    ASSERT_EQ(scored.size(), events.size());
    for (const DNAModelApply::ScoredRecord& r : scored) {
      if (r.predictions != 1) continue;  // mirrored calls fold two rows
      // Event positions are 0-based, while the prediction file's are 1-based.
      auto it = expected.find({contig, events[size_t(r.event)]->pos + 1});
      ASSERT_NE(it, expected.end()) << contig << ":" << events[size_t(r.event)]->pos + 1;
      const std::vector<double>& p = it->second;
      const double ours[4] = {r.probabilities[0], r.probabilities[1], r.probabilities[2], r.probabilities[4]};
      for (int c = 0; c < 4; ++c) EXPECT_NEAR(ours[c], p[size_t(c)], 1e-12) << it->first.first << ":" << it->first.second;
      ++compared;
    }
  }
  // The two mirrored calls have Python rows but are skipped above, so the count falls two short.
  EXPECT_EQ(compared, expected.size() - 2);  // the two mirrored calls aside
}

// Scoring asks the library for leaves a few iterations at a time over blocks
// of rows; the probabilities must still be the library's own whole-model
// predictions to the last bit, across block and iteration-chunk edges, and
// for models whose scores are not plain sums of leaf values (averaged
// forests, linear leaves) too.
TEST(ModelApply, BoosterScoresAreTheLibrarysBitForBit) {
  REQUIRE_APPLY_DATA();
  TempDir dir;
  // booster_kinds.py writes one model file per kind into dir, named as in the list below.
  ToolRun r = runTool(quote(kPython) + " " + quote(kHere + "/booster_kinds.py") + " " + quote(data.rows) + " " +
                      quote(dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::vector<double>> rows;
  std::map<std::string, size_t> widths;
  for (const std::string& l : lines(readFile(data.rows))) {
    std::vector<std::string> f = fields(l);
    std::vector<std::string> values = fields(f[4], ',');
    // The rows file's third field is the model type. All rows of a type have the same width, and
    // the last one seen is kept.
    widths[f[2]] = values.size();
    for (const std::string& v : values) rows[f[2]].push_back(std::stod(v));
  }
  for (const char* model : {"SNP.plain", "INDEL.plain", "SNP.forest", "SNP.linear"}) {
    SCOPED_TRACE(model);
    const std::string type = fields(model, '.')[0];
    std::vector<double> x = rows[type];
    const size_t columns = widths[type];
    ASSERT_FALSE(x.empty());
    // Repeated past two blocks, ending inside the third.
    while (x.size() / columns < 2100) x.insert(x.end(), x.begin(), x.begin() + std::ptrdiff_t(x.size()));
    x.resize(2100 * columns);
    const LightGbmBooster booster = LightGbmBooster::fromModelText(readFile(dir / model), model);
    // One row, a few rows, and all 2100 rows, so block and iteration-chunk edges are crossed only
    // in the last count.
    for (int32_t count : {1, 7, 2100}) {
      std::vector<double> ours, library(size_t(count) * 4);
      booster.predict(x.data(), count, int32_t(columns), ours);
      int64_t length = 0;
      // Row-major input, normal prediction, every iteration from 0, one thread; four values per
      // row for the four classes.
      ASSERT_EQ(LGBM_BoosterPredictForMat(booster.handle(), x.data(), C_API_DTYPE_FLOAT64, count, int32_t(columns), 1,
                                          C_API_PREDICT_NORMAL, 0, -1, "num_threads=1", &length, library.data()),
                0);
      ASSERT_EQ(ours.size(), library.size());
      // Exact equality, not a tolerance: our summation must reproduce the library's own to the
      // last bit.
      for (size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i], library[i]) << "rows " << count << " value " << i;
    }
  }
}

TEST(ModelApply, EveryWayOfRunningWritesTheSameRecords) {
  REQUIRE_APPLY_DATA();
  TempDir dir;
  const std::string reference = bcftoolsRecords(data.calls);
  ASSERT_FALSE(reference.empty());

  // By shard, at several thread counts and shard sizes.
  std::string expected;
  // The first shard run sets the expected records, and every other thread count and shard size
  // must reproduce them byte for byte.
  for (const std::vector<std::string>& opts :
       {std::vector<std::string>{"-t", "1"}, {"-t", "2", "--traverse_param", "20000"}, {"-t", "8"}}) {
    const std::string out = dir / "shards.vcf.gz";
    std::vector<std::string> global{"-r", fixture::kRef};
    global.insert(global.end(), opts.begin(), opts.end());
    RunResult r = runAlgo(kDriver, global, "DNAModelApply", {"-m", data.model, "-v", data.calls, out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string records = bcftoolsRecords(out);
    if (expected.empty()) expected = records;
    EXPECT_EQ(records, expected) << opts[1];
  }
  // Each input record is written exactly once, and each one carries ML_PROB.
  ASSERT_EQ(vcfRecords(expected).size(), vcfRecords(reference).size());
  for (const std::string& l : vcfRecords(expected)) EXPECT_NE(l.find("ML_PROB="), std::string::npos) << l;
  // Region queries through the index give what the whole file holds there.
  const std::string indexed = dir / "indexed.vcf.gz";
  ASSERT_EQ(runAlgo(kDriver, {"-r", fixture::kRef, "-t", "3"}, "DNAModelApply",
                    {"-m", data.model, "-v", data.calls, indexed}).status, 0);
  std::string inRegion;
  for (const std::string& l : lines(expected)) {
    std::vector<std::string> f = fields(l);
    long pos = std::stol(f[1]);
    // The filter is inclusive at both ends, as the bcftools region chr1:20000-90000 is, so both
    // sides should select the same records.
    if (f[0] == "chr1" && pos >= 20000 && pos <= 90000) inRegion += l + "\n";
  }
  EXPECT_FALSE(inRegion.empty());
  EXPECT_EQ(quietTool("bcftools view -H -r chr1:20000-90000 " + quote(indexed)), inRegion);

  // As one stream: a plain file, BGZF, standard input, at 1 and 8 threads.
  const std::vector<std::pair<std::string, std::string>> streams = {
      {"-t 1 --algo DNAModelApply -m " + quote(data.model) + " -v " + quote(data.plainCalls), ""},
      {"-t 8 --algo DNAModelApply -m " + quote(data.model) + " -v " + quote(data.calls), ""},
      {"-t 2 --algo DNAModelApply -m " + quote(data.model), " < " + quote(data.plainCalls)},
  };
  for (const auto& [args, redirect] : streams) {
    const std::string out = dir / "stream.vcf.gz";
    int status = -1;
    ToolRun r = runTool(quote(kDriver) + " " + args + " " + quote(out) + redirect);
    ASSERT_EQ(r.status, 0) << args << "\n" << r.err;
    EXPECT_EQ(bcftoolsRecords(out), expected) << args;
    // Stream output must be indexed too, or the region query would fail.
    EXPECT_EQ(quietTool("bcftools view -H -r chr1:20000-90000 " + quote(out)), inRegion) << args;
    (void)status;
  }
}

// Every site of a 4 kb stretch: far more calls per traversal step than one
// batch holds, so a shard is scored in many batches whose context windows
// overlap; the records must still equal one stream's.
TEST(ModelApply, DenseCallsScoredInManyBatchesEqualTheStream) {
  REQUIRE_APPLY_DATA();
  TempDir dir;
  const std::string dense = dir / "dense.vcf.gz";
  // Without -v, bcftools call keeps every site of the 4 kb region, reference calls included, which
  // packs well over 2000 records into it.
  ToolRun made = runTool("bcftools mpileup -r chr1:10001-14000 -f " + quote(fixture::kRef) + " " +
                         quote(fixture::kSample1) + " 2>/dev/null | bcftools call -m -Oz -o " + quote(dense) +
                         " && tabix " + quote(dense));
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string stream = dir / "stream.vcf.gz";
  // The single-threaded stream is the reference the shard runs are held to.
  ToolRun r = runTool(quote(kDriver) + " -t 1 --algo DNAModelApply -m " + quote(data.model) + " -v " + quote(dense) +
                      " " + quote(stream));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string expected = bcftoolsRecords(stream);
  ASSERT_GT(vcfRecords(expected).size(), 2000u);
  for (const std::vector<std::string>& opts :
       {std::vector<std::string>{"-t", "1"}, {"-t", "3", "--traverse_param", "3000/500"}}) {
    const std::string out = dir / "shards.vcf.gz";
    std::vector<std::string> global{"-r", fixture::kRef};
    global.insert(global.end(), opts.begin(), opts.end());
    RunResult run = runAlgo(kDriver, global, "DNAModelApply", {"-m", data.model, "-v", dense, out});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(bcftoolsRecords(out), expected) << opts[1];
  }
}

TEST(ModelApply, StreamerIgnoresSlotsAndThreadsAndReadsASocketInBursts) {
  REQUIRE_APPLY_DATA();
  TempDir dir;
  const std::string reference = dir / "reference.vcf";
  {
    // With no pool and one slot the streamer works alone; this output is what every socket run
    // must equal.
    DNAModelApply::Streamer s(data.plainCalls, reference, data.model, "DNAModelApply", "");
    s.run(nullptr, 1);
  }
  const std::string expected = bcftoolsRecords(reference);
  ASSERT_FALSE(expected.empty());
  const std::string input = readFile(data.plainCalls);
  // Pairs of pool workers and window slots; neither may change what is written.
  for (const auto& [workers, slots] : std::vector<std::pair<int, int>>{{1, 1}, {2, 3}, {4, 64}}) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The writer feeds the input in uneven bursts, cutting lines anywhere.
    std::thread feeder([&input, fd = fds[1]] {
      // A fixed seed makes the burst sizes the same on every run.
      std::mt19937 rng(11);
      for (size_t at = 0; at < input.size();) {
        // Bursts of 1 to 5000 bytes, so lines and even fields are split across reads.
        size_t n = std::min(input.size() - at, size_t(1 + rng() % 5000));
        ssize_t w = write(fd, input.data() + at, n);
        if (w <= 0) break;
        // write may take fewer bytes than asked, so only what it took is counted.
        at += size_t(w);
      }
      // Closing the writing end gives the reader end-of-file, which ends the stream.
      close(fd);
    });
    const std::string out = dir / "socket.vcf.gz";
    {
      TestPool tp(workers);
      // An input name of "&" followed by a descriptor number makes the streamer read from that
      // descriptor.
      DNAModelApply::Streamer s("&" + std::to_string(fds[0]), out, data.model, "DNAModelApply", "");
      s.run(&tp.pool, slots);
    }
    // The streamer and pool have already gone out of scope here, so the output is complete before
    // it is read.
    feeder.join();
    EXPECT_EQ(bcftoolsRecords(out), expected) << workers << " workers, " << slots << " slots";
  }
}

namespace {

// The message of what `fn` throws, "" when it throws nothing.
template <class Fn>
std::string thrown(Fn fn) {
  // Only the project's Exception is caught; anything else escapes and fails the test.
  try {
    fn();
  } catch (const Exception& e) {
    return e.what();
  }
  return "";
}

// The '#' lines of a plain VCF, for building inputs that share its header.
std::string headerText(const std::string& vcf) {
  std::string out;
  for (const std::string& l : lines(readFile(vcf)))
    if (!l.empty() && l[0] == '#') out += l + "\n";
  return out;
}

}  // namespace

TEST(ModelApply, BundlesAreCheckedAtLoad) {
  REQUIRE_APPLY_DATA();
  TempDir dir;
  // A 3-class model of the same rows.
  ToolRun r = runTool(quote(kPython) + " " + quote(kHere + "/make_bundle.py") + " " + quote(data.rows) + " " +
                      quote(dir / "three.json") + " " + quote(dir / "three.pred") + " 3 2");
  ASSERT_EQ(r.status, 0) << r.err;
  // Only the SNP model text of the three-class bundle is kept, to be swapped into the good bundle.
  const std::string threeClass = nlohmann::json::parse(readFile(dir / "three.json"))["SNP_model"];
  const nlohmann::json good = nlohmann::json::parse(readFile(data.json));
  const std::vector<std::string> snpNames = DNAModelData::defaultSnpList();
  // The first five default SNP names, a list whose length cannot match the SNP model.
  const std::vector<std::string> fiveNames(snpNames.begin(), snpNames.begin() + 5);

  VCFHeader plain, withId, otherId;
  {
    VCFCache cache(data.calls.c_str());
    std::vector<char> first;
    cache.readHeaderAndFirst(plain, first);
  }
  // Both copies share the calls' header and differ only in the model ID they carry.
  withId = otherId = plain;
  withId.addMeta("VarqolinModelID", "m-7");
  otherId.addMeta("VarqolinModelID", "m-8");

  using Edit = std::function<void(nlohmann::json&)>;
  struct Case {
    const char* what;
    Edit edit;
    const VCFHeader* header;
    std::string message;  // "" loads
  };
  const std::string file = dir / "b.model";
  // Format errors share this prefix; each case adds its own reason.
  const std::string invalid = "DNAModelApply: The model file " + file + " is invalid, ";
  const std::vector<Case> cases = {
      {"as trained", [](nlohmann::json&) {}, &plain, ""},
      {"model ID, VCF without one", [](nlohmann::json& j) { j["model_ID"] = "m-7"; }, &plain,
       "DNAModelApply: The Germalyx output VCF does not contain a model ID."},
      {"model ID, VCF with another", [](nlohmann::json& j) { j["model_ID"] = "m-7"; }, &otherId,
       "DNAModelApply: The Model ID does not match. Please check your VCF input."},
      {"model ID, VCF with the same", [](nlohmann::json& j) { j["model_ID"] = "m-7"; }, &withId, ""},
      {"newest version", [](nlohmann::json& j) { j["model_version"] = 20220301; }, &plain, ""},
      {"next version", [](nlohmann::json& j) { j["model_version"] = 20220302; }, &plain,
       "DNAModelApply: The model file " + file + " version 20220302 is not supported"},
      {"no INDEL model", [](nlohmann::json& j) { j.erase("INDEL_model"); }, &plain,
       invalid + "some required parameters are missing"},
      {"version as text", [](nlohmann::json& j) { j["model_version"] = "20220301"; }, &plain,
       invalid + "model_version is not an unsigned integer"},
      {"negative version", [](nlohmann::json& j) { j["model_version"] = -1; }, &plain,
       invalid + "model_version is not an unsigned integer"},
      {"model as number", [](nlohmann::json& j) { j["SNP_model"] = 5; }, &plain, invalid + "SNP_model is not a string"},
      {"ID as list", [](nlohmann::json& j) { j["model_ID"] = {1}; }, &plain, invalid + "model_ID is not a string"},
      {"parameter as number", [](nlohmann::json& j) { j["model_params"] = {{"mirror", 1}}; }, &plain,
       invalid + "model_params is not an object of texts"},
      {"features as text", [](nlohmann::json& j) { j["SNP_features"] = "QUAL"; }, &plain,
       invalid + "SNP_features is not a list of names"},
      {"not an object", [](nlohmann::json& j) { j = nlohmann::json::array({1, 2}); }, &plain,
       invalid + "it does not hold a JSON object"},
      {"model LightGBM cannot load", [](nlohmann::json& j) { j["INDEL_model"] = "tree\nnot a model"; }, &plain,
       "DNAModelApply: INDEL model of " + file + ": LGBM_BoosterLoadModelFromString failed: "},
      {"three classes", [&](nlohmann::json& j) { j["SNP_model"] = threeClass; }, &plain,
       invalid + "SNP model has 3 classes instead of 4"},
      {"feature list of another length", [&](nlohmann::json& j) { j["SNP_features"] = fiveNames; }, &plain,
       invalid + "SNP model takes " + std::to_string(snpNames.size()) +
           " features but its feature list names 5"},
  };
  // Each case starts from the good bundle and overwrites the same file, so no case depends on
  // another.
  for (const Case& c : cases) {
    nlohmann::json j = good;
    c.edit(j);
    ASSERT_TRUE(writeModelFile(file, "", j.dump()));
    DNAModelApply::Model model;
    const std::string message = thrown([&] { model.load(file, *c.header, "DNAModelApply"); });
    if (c.message.empty()) EXPECT_EQ(message, "") << c.what;
    else EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
  }

  // Not JSON at all.
  ASSERT_TRUE(writeModelFile(file, "", "{\"model_ID\": "));
  DNAModelApply::Model model;
  // Text that does not parse as JSON is reported as corrupted, not invalid.
  EXPECT_NE(thrown([&] { model.load(file, plain, "DNAModelApply"); })
                .find("DNAModelApply: The model file " + file + " is corrupted, "),
            std::string::npos);
  // Bundles older than the mirror setting mirror repeat indels whatever
  // their parameters say.
  nlohmann::json old = good;
  old.erase("model_version");
  old["model_params"] = {{"mirror", "2"}};
  std::vector<std::string> indelNames = DNAModelData::defaultIndelList();
  // Replacing the last name keeps the list the length the INDEL model takes, so the length check
  // passes.
  indelNames.back() = "RPA_0";
  old["INDEL_features"] = indelNames;
  ASSERT_TRUE(writeModelFile(file, "", old.dump()));
  model.load(file, plain, "DNAModelApply");
  EXPECT_EQ(model.modelVersion, 0u);
  // Without model_version the bundle loads as version 0, and mirror is forced to "1" although the
  // file says "2".
  EXPECT_EQ(model.modelParams["mirror"], "1");
}

TEST(ModelApply, StreamRefusesWhatItCannotWriteInOrder) {
  REQUIRE_APPLY_DATA();
  TempDir dir;
  std::string header = headerText(data.plainCalls);
  // Declares the XX field that longLine fills, inserted before the column line so it stays a meta
  // line.
  header.insert(header.rfind("#CHROM"), "##INFO=<ID=XX,Number=1,Type=String,Description=\"Filler\">\n");
  // The columns after POS up to the sample field; each case appends the sample's GT:PL values.
  const std::string rec = "\t.\tA\tG\t50\t.\tDP=10;MQ=60\tGT:PL\t";
  auto longLine = [&](size_t length) {
    std::string head = "chr1\t700\t.\tA\tG\t50\t.\tDP=10;XX=";
    std::string tail = "\tGT:PL\t0/1:50,0,50\n";
    // The line, newline included, is exactly `length` bytes long; the two lengths used below are
    // one byte apart, on either side of the limit.
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    const char* what;
    std::string body;
    std::string message;  // "" runs
  };
  const std::vector<Case> cases = {
      {"no records", "", ""},
      {"sorted", "chr1\t500" + rec + "0/1:50,0,50\nchr1\t500" + rec + "1/1:50,9,0\nchr2\t10" + rec + "0/1:5,0,5\n", ""},
      {"position behind", "chr1\t500" + rec + "0/1:50,0,50\nchr1\t499" + rec + "0/1:50,0,50\n",
       "DNAModelApply: Unsorted vcf input: chr1:499 comes after chr1:500"},
      {"contig back", "chr1\t500" + rec + "0/1:50,0,50\nchr2\t10" + rec + "0/1:50,0,50\nchr1\t900" + rec + "0/1:5,0,5\n",
       "DNAModelApply: Unsorted vcf input: contig chr1 comes back after chr2"},
      {"last line cut", "chr1\t500" + rec + "0/1:50,0,50", "DNAModelApply: Truncated vcf input"},
      {"not a record", "chr1\tfive" + rec + "0/1:50,0,50\n", "DNAModelApply: Corrupted vcf input"},
      {"longest line", "chr1\t500" + rec + "0/1:50,0,50\n" + longLine(1048551), ""},
      {"line too long", "chr1\t500" + rec + "0/1:50,0,50\n" + longLine(1048552), "DNAModelApply: Very long line in vcf input"},
      {"three GT alleles", "chr1\t500" + rec + "0/1/1:50,0,50,9\n", "DNAModelApply: unsupported ploidy 3"},
      {"no GT", "chr1\t500\t.\tA\tG\t50\t.\tDP=10\tPL\t50,0,50\n", "DNAModelApply: missing GT annotation"},
      {"ploidy changes", "chr1\t500" + rec + "0/1:50,0,50\nchr1\t600" + rec + "1:50,0\n",
       "DNAModelApply: Inconsistent ploidy at chr1:600"},
      // An allele number past the ALT alleles counts as no allele.
      {"GT allele out of range", "chr1\t500" + rec + "0/7:50,0,50\n", ""},
  };
  for (const Case& c : cases) {
    writeFile(dir / "in.vcf", header + c.body);
    const std::string out = dir / "out.vcf.gz";
    std::remove(out.c_str());
    // Stale output from the previous case would mislead the checks on leftover files.
    std::remove((out + ".tbi").c_str());
    std::string message = thrown([&] {
      // Built inside thrown, so errors raised while opening the input are caught as well as those
      // raised while running.
      DNAModelApply::Streamer s(dir / "in.vcf", out, data.model, "DNAModelApply", "");
      TestPool tp(2);
      s.run(&tp.pool, 2);
    });
    if (!c.message.empty()) {
      EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
      // No half-written output is left under the output's name.
      EXPECT_FALSE(exists(out)) << c.what;
      // Neither the output nor its index nor any temporary file is left in the directory.
      EXPECT_EQ(listing(dir.path()), std::set<std::string>{"in.vcf"}) << c.what;
      continue;
    }
    ASSERT_EQ(message, "") << c.what;
    // Every record is written once, in input order, with its reject probability.
    std::vector<std::string> in = vcfRecords(c.body), written = vcfRecords(bcftoolsRecords(out));
    ASSERT_EQ(written.size(), in.size()) << c.what;
    for (size_t i = 0; i < in.size(); ++i) {
      // Comparing positions in order also checks that the two chr1:500 records of "sorted" both
      // survive, in input order.
      EXPECT_EQ(fields(written[i])[1], fields(in[i])[1]) << c.what;
      EXPECT_NE(written[i].find("ML_PROB="), std::string::npos) << c.what;
    }
  }
}

// The rewrite of each kind of record, under models that always predict one
// class: GT, FILTER and ML_PROB of plain calls, GT and ML of gVCF calls.
TEST(ModelApply, RecordsAreRewrittenByTheirClass) {
  REQUIRE_APPLY_DATA();
  TempDir dir;
  std::string bundles[4];
  for (int label = 0; label < 4; ++label) {
    const std::string json = dir / ("const" + std::to_string(label) + ".json");
    ToolRun r = runTool(quote(kPython) + " " + quote(kHere + "/make_bundle.py") + " " + quote(data.rows) + " " +
                        quote(json) + " " + quote(dir / "const.pred") + " 4 3 " + std::to_string(label));
    ASSERT_EQ(r.status, 0) << r.err;
    bundles[label] = dir / ("const" + std::to_string(label) + ".model");
    ASSERT_TRUE(writeModelFile(bundles[label], "", readFile(json)));
  }
  const std::string plainHeader = headerText(data.plainCalls);
  std::string gvcfHeader = plainHeader;
  // A gVCF header needs the NON_REF allele, END and a GQ block line; all three go before the
  // column line.
  gvcfHeader.insert(gvcfHeader.rfind("#CHROM"),
                    "##ALT=<ID=NON_REF,Description=\"Any other allele\">\n"
                    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End of the block\">\n"
                    "##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n");
  struct Case {
    const char* what;
    bool gvcf;
    int label;
    std::string alt, filter, gt;
    std::string expected;  // plain: FILTER, GT, ML_PROB; gVCF: GT, ML
  };
  const std::vector<Case> cases = {
      {"het called hom", false, 2, "G", ".", "0/1", ".\t1/1\t0"},
      {"hom-ref call rejected", false, 0, "G", ".", "0/0", "MLrejected\t0/0\t1"},
      {"rejected call passes no more", false, 0, "G", "PASS", "0/1", "MLrejected\t0/1\t1"},
      {"two alleles kept", false, 3, "G,T", ".", "1/2", ".\t1/2\t0"},
      {"two alleles rejected both ways", false, 0, "G,T", ".", "1/2", "MLrejected\t1/2\t1"},
      {"mirrored call not 1/2 keeps all", false, 0, "G,T", ".", "0/1", ".\t0/1\t1"},
      {"no alternate allele", false, 0, ".", ".", "0/0", ".\t0/0\t0"},
      {"reference block unchanged", true, 2, "<NON_REF>", ".", "0/0", "0/0\t."},
      {"gVCF het called hom", true, 2, "G,<NON_REF>", ".", "0/1", "1/1\t0,0,1,0,0,0"},
      {"gVCF call rejected", true, 0, "G,<NON_REF>", ".", "0/1", "0/0\t1,0,0,0,0,0"},
      {"gVCF second allele het", true, 1, "G,T,<NON_REF>", ".", "0/2", "0/2\t0,0,0,1,0,0,0,0,0,0"},
  };
  for (const Case& c : cases) {
    // Only a reference block gets END, spanning 500 to 520.
    const std::string info = std::string("DP=20;MQ=60") + (c.alt == "<NON_REF>" ? ";END=520" : "");
    // Three PL values fit one ALT allele and six fit two.
    const std::string pl = c.alt.find(',') == std::string::npos ? "0,30,300" : "0,30,300,30,300,300";
    const std::string line = "chr1\t500\t.\tA\t" + c.alt + "\t50\t" + c.filter + "\t" + info + "\tGT:PL\t" + c.gt + ":" + pl + "\n";
    writeFile(dir / "in.vcf", (c.gvcf ? gvcfHeader : plainHeader) + line);
    const std::string out = dir / "out.vcf.gz";
    const std::string message = thrown([&] {
      DNAModelApply::Streamer s(dir / "in.vcf", out, bundles[c.label], "DNAModelApply", "");
      s.run(nullptr, 1);
    });
    ASSERT_EQ(message, "") << c.what;
    // Plain calls are checked on FILTER, GT and ML_PROB; gVCF calls are checked on GT and the
    // per-sample ML.
    const std::string format = c.gvcf ? "[%GT]\\t[%ML]\\n" : "%FILTER\\t[%GT]\\t%ML_PROB\\n";
    std::string got = quietTool("bcftools query -f '" + format + "' " + quote(out));
    // Drops the final newline so the expected strings can be written without one.
    if (!got.empty()) got.pop_back();
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(ModelApply, CommandLineRefusals) {
  REQUIRE_APPLY_DATA();
  TempDir dir;
  const std::string out = dir / "out.vcf.gz";
  struct Case {
    const char* what;
    std::vector<std::string> global, options;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no model", {"-r", fixture::kRef}, {"-v", data.calls, out}, "DNAModelApply: no model file is provided"},
      {"absent model", {"-r", fixture::kRef}, {"-m", dir / "none.model", "-v", data.calls, out},
       "DNAModelApply: Cannot access the model file"},
      {"no output", {"-r", fixture::kRef}, {"-m", data.model, "-v", data.calls}, "DNAModelApply: missing output file"},
      {"two outputs", {"-r", fixture::kRef}, {"-m", data.model, "-v", data.calls, out, out},
       "DNAModelApply: extra argument after output"},
      {"no input by shard", {"-r", fixture::kRef}, {"-m", data.model, out}, "DNAModelApply: no vcf file for analysis"},
      {"unknown option", {"-r", fixture::kRef}, {"-m", data.model, "--bogus", "1", out}, "DNAModelApply: unkown option"},
      {"sharded run", {"-r", fixture::kRef, "--shard", "chr1:1-50000"}, {"-m", data.model, "-v", data.calls, out},
       "does not support"},
  };
  for (const Case& c : cases) {
    // Every refusal must exit nonzero, name its reason on standard error, and leave no output file
    // behind.
    RunResult r = runAlgo(kDriver, c.global, "DNAModelApply", c.options);
    EXPECT_NE(r.status, 0) << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ":\n" << r.err;
    EXPECT_FALSE(exists(out)) << c.what;
  }
}
