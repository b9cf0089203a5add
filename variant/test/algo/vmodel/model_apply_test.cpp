// Model application: scores equal Python lightgbm's on the rows our encoder
// builds, and every way of running it (by shard at any thread count, or as
// one stream from a file, BGZF, standard input or a socket fed in bursts,
// with any number of windows in flight) writes the same records, which
// bcftools reads without a word and whose index answers region queries.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "algo/vmodel/DNAModelApply.h"
#include "algo/vmodel/ModelFile.h"
#include "base/coop.h"
#include "base/error.h"
#include "testutil.h"

using namespace testutil;

namespace {

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kFeatureDump = std::string(VQ_BUILD_DIR) + "/featuredump";
const std::string kPython = VQ_LIGHTGBM_PYTHON;
const std::string kHere = std::string(VQ_TEST_DATA) + "/../algo/vmodel";

// Calls of the fixture's first sample by bcftools, a bundle trained by
// Python lightgbm on our rows of them, and Python's predictions of those
// rows; made once for the whole program.
class ApplyData {
 public:
  static const ApplyData& get() {
    static ApplyData data;
    return data;
  }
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
    ToolRun r = runTool("bcftools mpileup -f " + quote(fixture::kRef) + " " + quote(fixture::kSample1) +
                        " | bcftools call -mv -Oz -o " + quote(calls) + " && tabix " + quote(calls) +
                        " && bgzip -dc " + quote(calls) + " > " + quote(plainCalls) + " && " + quote(kFeatureDump) +
                        " " + quote(calls) + " > " + quote(rows) + " && " + quote(kPython) + " " +
                        quote(kHere + "/make_bundle.py") + " " + quote(rows) + " " + quote(json) + " " + quote(pred));
    if (r.status != 0) {
      why = r.err;
      return;
    }
    ok = writeModelFile(model, "", readFile(json));
  }
  TempDir dir_;
};

#define REQUIRE_APPLY_DATA()                                   \
  const ApplyData& data = ApplyData::get();                    \
  ASSERT_TRUE(data.ok) << "could not make the bundle: " << data.why

// The record lines of a VCF as bcftools prints them; bcftools must say
// nothing about the file.
std::string bcftoolsRecords(const std::string& path, const std::string& region = "") {
  return quietTool("bcftools view -H " + quote(path) + (region.empty() ? "" : " " + region));
}

}  // namespace

TEST(ModelApply, ScoresEqualPythonLightgbmOnOurRows) {
  REQUIRE_APPLY_DATA();
  // Python's probabilities of each call's own row.
  std::map<std::pair<std::string, uint32_t>, std::vector<double>> expected;
  for (const std::string& l : lines(readFile(data.pred))) {
    std::vector<std::string> f = fields(l);
    if (f[3] != "0") continue;
    std::vector<double> p;
    for (const std::string& v : fields(f[4], ',')) p.push_back(std::stod(v));
    expected[{f[0], uint32_t(std::stoul(f[1]))}] = p;
  }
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
    cache.load(0, 1u << 30);
    std::vector<const VCFCache::Event*> events;
    cache.get(0, 1u << 30, events);
    std::vector<DNAModelApply::ScoredRecord> scored;
    predictor.predict(contig, 0, 1u << 30, events, scored);
    ASSERT_EQ(scored.size(), events.size());
    for (const DNAModelApply::ScoredRecord& r : scored) {
      if (r.predictions != 1) continue;  // mirrored calls fold two rows
      auto it = expected.find({contig, events[size_t(r.event)]->pos + 1});
      ASSERT_NE(it, expected.end()) << contig << ":" << events[size_t(r.event)]->pos + 1;
      const std::vector<double>& p = it->second;
      const double ours[4] = {r.probabilities[0], r.probabilities[1], r.probabilities[2], r.probabilities[4]};
      for (int c = 0; c < 4; ++c) EXPECT_NEAR(ours[c], p[size_t(c)], 1e-12) << it->first.first << ":" << it->first.second;
      ++compared;
    }
  }
  EXPECT_EQ(compared, expected.size() - 2);  // the two mirrored calls aside
}

TEST(ModelApply, EveryWayOfRunningWritesTheSameRecords) {
  REQUIRE_APPLY_DATA();
  TempDir dir;
  const std::string reference = bcftoolsRecords(data.calls);
  ASSERT_FALSE(reference.empty());

  // By shard, at several thread counts and shard sizes.
  std::string expected;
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
    (void)status;
  }
}

namespace {

// A pool like the driver's: `workers` threads serving until the end.
class TestPool {
 public:
  explicit TestPool(int workers) {
    for (int i = 0; i < workers; ++i)
      pool.spawn([this](int32_t) {
        while (running) pool.serve(50);
      });
  }
  ~TestPool() {
    running = false;
    pool.join();
  }
  thread_coop pool;
  std::atomic<bool> running{true};
};

}  // namespace

TEST(ModelApply, StreamerIgnoresSlotsAndThreadsAndReadsASocketInBursts) {
  REQUIRE_APPLY_DATA();
  TempDir dir;
  const std::string reference = dir / "reference.vcf";
  {
    DNAModelApply::Streamer s(data.plainCalls, reference, data.model, "DNAModelApply", "");
    s.run(nullptr, 1);
  }
  const std::string expected = bcftoolsRecords(reference);
  ASSERT_FALSE(expected.empty());
  const std::string input = readFile(data.plainCalls);
  for (const auto& [workers, slots] : std::vector<std::pair<int, int>>{{1, 1}, {2, 3}, {4, 64}}) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The writer feeds the input in uneven bursts, cutting lines anywhere.
    std::thread feeder([&input, fd = fds[1]] {
      std::mt19937 rng(11);
      for (size_t at = 0; at < input.size();) {
        size_t n = std::min(input.size() - at, size_t(1 + rng() % 5000));
        ssize_t w = write(fd, input.data() + at, n);
        if (w <= 0) break;
        at += size_t(w);
      }
      close(fd);
    });
    const std::string out = dir / "socket.vcf.gz";
    {
      TestPool tp(workers);
      DNAModelApply::Streamer s("&" + std::to_string(fds[0]), out, data.model, "DNAModelApply", "");
      s.run(&tp.pool, slots);
    }
    feeder.join();
    EXPECT_EQ(bcftoolsRecords(out), expected) << workers << " workers, " << slots << " slots";
  }
}
