// The caller base on its own: GQ band lists, variant kinds, dbSNP allele
// matching and choice, annotation selection, split configuration, model
// options, genotype fields and reference blocks, each as a table of worked
// cases.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "algo/VariantCallAlgo.h"
#include "base/error.h"
#include "base/math/logspace.h"
#include "readdata/bam/MergedBamHeader.h"
#include "testutil.h"

namespace {

// A caller with no reference and no reads; samples are set by the test.
class BareCaller : public VariantCallAlgo {
 public:
  BareCaller(const AlgoContext& ctx, char** argv) : VariantCallAlgo(ctx, 1, argv) {}
  Engine* createEngine(const AlgoContext&) override { return nullptr; }
};

AlgoContext bareContext() {
  AlgoContext ctx;
  ctx.shard.contig = "chr1";
  return ctx;
}

char gBareName[] = "_Bare";
char* gBareArgv[] = {gBareName, nullptr};

// An engine whose written records are kept as printed lines.
class CaptureEngine : public VariantCallAlgo::Engine {
 public:
  using Engine::Engine;
  void exec(int32_t, int32_t) override {}
  void writeRecord(VCFRecord& r) override {
    std::vector<std::string> names = *samples;
    MallocIOHandle mem;
    r.print(&mem, &names);
    lines.emplace_back(reinterpret_cast<const char*>(mem.data()), mem.position());
  }
  std::vector<std::string> lines;
};

std::vector<std::string> columns(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == '\t' || c == '\n') {
      out.push_back(cur);
      cur.clear();
      if (c == '\n') break;
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// ---------------------------------------------------------------------------

TEST(CallerBase, ParseGQBands) {
  std::vector<int> upTo60;
  for (int i = 1; i < 60; ++i) upTo60.push_back(i);
  std::vector<int> byDefault = upTo60;
  for (int v : {60, 70, 80, 90, 99, INT_MAX}) byDefault.push_back(v);
  std::vector<int> tenTo20;
  for (int i = 10; i < 20; ++i) tenTo20.push_back(i);
  tenTo20.push_back(INT_MAX);
  struct Case {
    const char* text;
    bool ok;
    std::vector<int> bands;
  } cases[] = {
      {"1-60,60-99/10,99", true, byDefault},
      {"10-20", true, tenTo20},
      {"5", true, {5, INT_MAX}},
      {"0-10", false, {}},         // the first start must be above 0
      {"10-20,15-30", false, {}},  // overlap
      {"1-5/0", false, {}},        // step below 1
      {"", false, {}},
      {"1-5,", false, {}},   // trailing comma: a piece read as start 0
      {"x10", false, {}},    // not a number
      {"20-10", false, {}},  // empty band
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<int> bands{7};
    EXPECT_EQ(parseGQBands(bands, c.text), c.ok);
    if (c.ok) {
      EXPECT_EQ(bands, c.bands);
    }
  }
  std::vector<int> bands;
  EXPECT_TRUE(parseGQBands(bands, nullptr));
  EXPECT_EQ(bands, std::vector<int>{INT_MAX});
  ASSERT_TRUE(parseGQBands(bands, "1-60,60-99/10,99"));
  EXPECT_EQ(bands.size(), 65u);  // 64 band starts and the end
}

TEST(CallerBase, VariantTypeMask) {
  Allele empty("A", 0);
  empty.length = 0;
  struct Case {
    const char* ref;
    std::vector<Allele> alts;
    int mask;
  } cases[] = {
      {"A", {Allele("G"), Allele("AT"), Allele(".")}, 11},
      {"AC", {Allele("GT")}, 4},
      {"A", {Allele("A")}, 0},
      {"A", {}, 0},
      {"A", {empty}, 0},
      {"AT", {Allele("A")}, 2},
      {"A", {Allele("G.")}, 8},
      {"A", {Allele(".G")}, 8},
      {"AC", {Allele("AC"), Allele("GC")}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(variantTypeMask(Allele(c.ref), c.alts), c.mask);
  }
}

TEST(CallerBase, DbsnpAlleleMatching) {
  struct Case {
    const char *eventRef, *eventAlt, *recordRef, *recordAlt;
    bool match;
  } cases[] = {
      {"AT", "A", "ATG", "AG", true},   // the same deletion with one more base
      {"ATG", "AG", "AT", "A", true},   // and the other way round
      {"A", "AT", "AG", "ATG", true},   // an insertion likewise
      {"A", "G", "A", "T", false},
      {"A", "G", "A", "G", true},
      {"AT", "A", "A", "G", false},     // a deletion is no SNP
      {"ATG", "A", "ATG", "AG", false},  // deletions of different lengths
      {"AT", "A", "ATC", "AG", false},  // trailing bases that are not reference
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.eventRef) + ">" + c.eventAlt + " vs " + c.recordRef + ">" + c.recordAlt);
    EXPECT_EQ(dbsnpAlleleMatches(Allele(c.eventRef), Allele(c.eventAlt), Allele(c.recordRef), Allele(c.recordAlt)),
              c.match);
  }
}

TEST(CallerBase, DbsnpIdChoice) {
  AlgoContext ctx = bareContext();
  BareCaller algo(ctx, gBareArgv);
  algo.samples = {"s"};
  algo.sampleIds = algo.sampleIndexById = {0};
  struct Case {
    std::vector<std::string> events;  // CHROM POS ID REF ALT lines
    std::vector<const char*> alts;    // of the record at POS 100, REF A
    const char* id;                   // "" when none is chosen
  } cases[] = {
      {{"chr1\t100\trs1\tA\tG", "chr1\t100\trs2\tA\tG,T"}, {"G", "T"}, "rs2"},  // more matches win
      {{"chr1\t100\trs1\tA\tG,C", "chr1\t100\trs2\tA\tG"}, {"G"}, "rs2"},  // fewer unmatched ALTs
      {{"chr1\t100\trs1\tA\tG", "chr1\t100\trs2\tA\tG"}, {"G"}, "rs1"},    // then the earlier
      {{"chr1\t99\trs0\tA\tG", "chr1\t101\trs3\tA\tG"}, {"G"}, ""},         // other positions never
      {{"chr1\t100\trs1\tA\tC"}, {"G"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    CaptureEngine engine(ctx, &algo);
    std::vector<std::vector<char>> texts;
    std::vector<VCFCacheEvent> events(c.events.size());
    std::vector<const VCFCache::Event*> pointers;
    for (size_t i = 0; i < c.events.size(); ++i) {
      std::string line = c.events[i] + "\t.\t.\t.\n";
      texts.emplace_back(line.begin(), line.end());
      texts.back().push_back('\0');
    }
    for (size_t i = 0; i < c.events.size(); ++i) {
      ASSERT_EQ(VCFCacheEvent::parse(events[i], texts[i].data()), 0);
      pointers.push_back(&events[i]);
    }
    std::vector<Allele> alts;
    for (const char* a : c.alts) alts.emplace_back(a);
    std::vector<SampleLikelihoods> gls(1);
    std::vector<char> bases(200, 'A');
    engine.emitVariantRecord("chr1", 99, Allele("A"), alts, gls, 50, nullptr, nullptr, nullptr, 0, 200, bases,
                             pointers);
    ASSERT_EQ(engine.lines.size(), 1u);
    std::vector<std::string> cols = columns(engine.lines[0]);
    EXPECT_EQ(cols[2], *c.id ? c.id : ".");
    EXPECT_EQ(cols[7].find("DB") != std::string::npos, *c.id != 0) << cols[7];
  }
}

// GT, PL, GQ, AD and DP of one sample at a site, from its log10 likelihoods.
TEST(CallerBase, GenotypeFields) {
  AlgoContext ctx = bareContext();
  BareCaller algo(ctx, gBareArgv);
  algo.samples = {"s"};
  algo.sampleIds = algo.sampleIndexById = {0};
  Allele dropped("T");
  dropped.length = 0;
  struct Case {
    const char* what;
    std::vector<Allele> alts;
    int ploidy;
    std::vector<double> likelihoods;
    const char* sample;  // the sample column as printed
  } cases[] = {
      {"no data", {Allele("G")}, 2, {}, "./."},
      {"no data, haploid", {Allele("G")}, 1, {}, "."},
      {"all zero", {Allele("G")}, 2, {0, 0, 0}, "./."},
      // Counted PLs all equal while a dropped ALT's genotypes are left out.
      {"all equal, ALT dropped", {Allele("G"), dropped}, 2, {-1, -1, -1, -1, -1, -1}, "./."},
      {"het", {Allele("G")}, 2, {-5, 0, -3.04}, "0/1:30:50,0,30"},
      {"GQ capped", {Allele("G")}, 2, {-30, 0, -25}, "0/1:99:300,0,250"},
      {"dropped ALT", {Allele("G"), dropped}, 2, {-4, -2, 0, -9, -9, -9}, "1/1:20:40,20,0"},
      {"no kept ALT", {dropped}, 2, {0, -2, -4}, "0/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureEngine engine(ctx, &algo);
    std::vector<SampleLikelihoods> gls(1);
    gls[0].ploidy = c.ploidy;
    gls[0].likelihoods = c.likelihoods;
    std::vector<char> bases(200, 'A');
    engine.emitVariantRecord("chr1", 99, Allele("A"), c.alts, gls, 50, nullptr, nullptr, nullptr, 0, 200, bases,
                             {});
    ASSERT_EQ(engine.lines.size(), 1u);
    std::vector<std::string> cols = columns(engine.lines[0]);
    ASSERT_EQ(cols.size(), 10u);
    EXPECT_EQ(cols[9], c.sample);
  }
}

// Allele depths from clips with a likelihood matrix and from a pileup.
TEST(CallerBase, AlleleDepthEvidence) {
  AlgoContext ctx = bareContext();
  BareCaller algo(ctx, gBareArgv);
  algo.samples = {"s"};
  algo.sampleIds = algo.sampleIndexById = {0};
  ReadGroupInfo group;
  group.sampleIndex = 0;
  // Three reads of 10 bases from position 95 ("10M"), the base at 100 given.
  const uint32_t cigar = 10u << 4;
  struct TestRead {
    std::string bases;
    Read read;
  };
  std::vector<TestRead> reads(3);
  const char shown[] = {'A', 'A', 'G'};
  for (int i = 0; i < 3; ++i) {
    reads[i].bases = "AAAAAAAAAA";
    reads[i].bases[5] = shown[i];
  }
  ReadList pileup;
  std::vector<ReadClip> clips;
  for (TestRead& t : reads) {
    Read& r = t.read;
    r.bases = t.bases.data();
    r.len = 10;
    r.pos = 95;
    r.end = 105;
    r.cigar = &cigar;
    r.nCigar = 1;
    r.readGroup = &group;
    pileup.push_back(&r);
    ReadClip clip;
    clip.read = &r;
    clips.push_back(clip);
  }
  std::vector<char> bases(200, 'A');
  auto emit = [&](const std::vector<Allele>& alts, const ReadList* p, const std::vector<ReadClip>* cl,
                  const double* matrix) {
    CaptureEngine engine(ctx, &algo);
    std::vector<SampleLikelihoods> gls(1);
    gls[0].likelihoods = {-5, 0, -5};
    engine.emitVariantRecord("chr1", 100, Allele("A"), alts, gls, 50, p, cl, matrix, 0, 200, bases, {});
    std::vector<std::string> cols = columns(engine.lines.at(0));
    return cols.at(8) + " " + cols.at(9);
  };
  // Rows: a margin of exactly 0.2 counts for nobody; NaN rows are skipped.
  const double matrix[] = {0, -0.2, -1, 0, 0, -0.3, NAN, 0};
  EXPECT_EQ(emit({Allele("G")}, nullptr, &clips, matrix), "GT:AD:DP:GQ:PL 0/1:1,1:2:50:50,0,50");
  // With a pileup as well, every clip of the sample counts for DP.
  EXPECT_EQ(emit({Allele("G")}, &pileup, &clips, matrix), "GT:AD:DP:GQ:PL 0/1:1,1:3:50:50,0,50");
  // Pileup alone: bases mapped by the first base of each allele, the later
  // allele winning, so an A counts for the insertion AT.
  EXPECT_EQ(emit({Allele("G")}, &pileup, nullptr, nullptr), "GT:AD:DP:GQ:PL 0/1:2,1:3:50:50,0,50");
  EXPECT_EQ(emit({Allele("AT")}, &pileup, nullptr, nullptr), "GT:AD:DP:GQ:PL 0/1:0,2:3:50:50,0,50");
}

TEST(CallerBase, LowQualFilter) {
  AlgoContext ctx = bareContext();
  BareCaller algo(ctx, gBareArgv);
  algo.samples = {"s"};
  algo.sampleIds = algo.sampleIndexById = {0};
  struct Case {
    double qual;
    const char* filter;
  } cases[] = {{29.99, "LowQual"}, {30, "."}, {NAN, "."}, {100, "."}};
  for (const Case& c : cases) {
    CaptureEngine engine(ctx, &algo);
    std::vector<SampleLikelihoods> gls(1);
    std::vector<char> bases(200, 'A');
    engine.emitVariantRecord("chr1", 99, Allele("A"), {Allele("G")}, gls, c.qual, nullptr, nullptr, nullptr, 0, 200,
                             bases, {});
    EXPECT_EQ(columns(engine.lines.at(0)).at(6), c.filter) << c.qual;
  }
}

// Likelihood rows (ref, het, hom-var) that give GQ g: the second best is
// g / 10 + 0.05 below the best.
std::vector<double> rowForGQ(int g) { return {0, -(g / 10.0 + 0.05), -20}; }

TEST(CallerBase, ReferenceBlocks) {
  AlgoContext ctx = bareContext();
  BareCaller algo(ctx, gBareArgv);
  algo.samples = {"s"};
  algo.sampleIds = algo.sampleIndexById = {0};
  ASSERT_TRUE(parseGQBands(algo.gqBands, "1-60,60-99/10,99"));
  const char bases[] = "ACGTACGTACGTACGTACGT";
  auto feed = [&](CaptureEngine& e, int32_t start, const std::vector<int>& gqs, const std::vector<int>& dps) {
    std::vector<double> lik;
    for (int g : gqs)
      for (double v : rowForGQ(g)) lik.push_back(v);
    e.addRefConfidence(start, start + int32_t(gqs.size()), bases + start, dps.data(), lik.data(), 2);
  };
  {
    // Worked values: 0, -9.97, -20 give GQ 99 (99.7 truncated) and PLs 0,
    // 100, 200; 0, -10, -20 give GQ 100, counted as 99.
    CaptureEngine e(ctx, &algo);
    e.begin();
    const double lik[] = {0, -9.97, -20, 0, -10, -20};
    const int32_t dps[] = {7, 9};
    e.addRefConfidence(10, 12, bases + 10, dps, lik, 2);
    EXPECT_EQ(e.current.GQs, (std::vector<int32_t>{99, 99}));
    EXPECT_EQ(e.current.minPL, (std::vector<int32_t>{0, 100, 200}));
    EXPECT_EQ(e.current.minGQ, 99);
    EXPECT_EQ(e.current.maxGQ, INT_MAX);
  }
  {
    // GQ 59 then 60 and 65: two blocks; the first is set aside, not written.
    CaptureEngine e(ctx, &algo);
    e.begin();
    feed(e, 0, {59, 60, 65}, {5, 8, 6});
    EXPECT_EQ(e.first.start, 0u);
    EXPECT_EQ(e.first.end, 1u);
    EXPECT_EQ(e.first.minGQ, 59);
    EXPECT_EQ(e.first.maxGQ, 60);
    EXPECT_EQ(e.current.start, 1u);
    EXPECT_EQ(e.current.end, 3u);
    EXPECT_EQ(e.current.minGQ, 60);
    EXPECT_EQ(e.current.maxGQ, 70);
    EXPECT_TRUE(e.lines.empty());
    // A gap closes the open block, which is now written.
    feed(e, 5, {20}, {4});
    ASSERT_EQ(e.lines.size(), 1u);
    std::vector<std::string> cols = columns(e.lines[0]);
    EXPECT_EQ(cols[1], "2");
    EXPECT_EQ(cols[3], "C");
    EXPECT_EQ(cols[7], "END=3");
    EXPECT_EQ(cols[8], "GT:DP:GQ:MIN_DP:PL");
    // PL per genotype the minimum over the positions (61 from GQ 60's row,
    // 60.5 rounded away), GQ from the two smallest PLs.
    EXPECT_EQ(cols[9], "0/0:8:61:6:0,61,200");
    EXPECT_EQ(e.current.start, 5u);
  }
  {
    // A record closes the open block; positions it covers are skipped, a
    // call that ends inside it adds nothing.
    CaptureEngine e(ctx, &algo);
    e.begin();
    feed(e, 0, {30, 30}, {5, 5});  // becomes first when closed
    std::vector<SampleLikelihoods> gls(1);
    std::vector<char> window(bases, bases + 20);
    e.emitVariantRecord("chr1", 2, Allele("GTA"), {Allele("G")}, gls, 50, nullptr, nullptr, nullptr, 0, 20, window,
                        {});
    EXPECT_EQ(e.first.end, 2u);
    ASSERT_EQ(e.lines.size(), 1u);  // the record only
    EXPECT_EQ(e.current.start, 5u);
    EXPECT_EQ(e.current.end, 2u);
    feed(e, 3, {30}, {5});
    EXPECT_EQ(e.current.start, 5u);
    EXPECT_EQ(e.current.end, 2u);
    feed(e, 3, {30, 30, 30, 30}, {5, 6, 7, 8});
    EXPECT_EQ(e.current.start, 5u);
    EXPECT_EQ(e.current.end, 7u);
    EXPECT_EQ(e.current.DPs, (std::vector<int32_t>{7, 8}));
  }
}

TEST(CallerBase, AnnotationSelection) {
  AlgoContext ctx = bareContext();
  BareCaller algo(ctx, gBareArgv);
  const std::set<std::string> defaults = algo.infoAnnotations;
  ASSERT_TRUE(defaults.count("DP") && defaults.count("FS"));
  algo.setAnnotations({"none"});
  EXPECT_TRUE(algo.infoAnnotations.empty());
  algo.setAnnotations({"none", "DP"});
  EXPECT_EQ(algo.infoAnnotations, std::set<std::string>{"DP"});
  algo.setAnnotations({"DP", "none"});
  EXPECT_TRUE(algo.infoAnnotations.empty());
  algo.infoAnnotations = defaults;
  algo.setAnnotations({"!FS", ""});
  EXPECT_EQ(algo.infoAnnotations.count("FS"), 0u);
  EXPECT_EQ(algo.infoAnnotations.size(), defaults.size() - 1);
  testing::internal::CaptureStderr();
  try {
    algo.setAnnotations({"Bogus", "DP", "!Nothing"});
    ADD_FAILURE() << "unknown annotations accepted";
  } catch (const InvalidArgument& e) {
    EXPECT_NE(std::string(e.what()).find("_Bare: unknown annotations"), std::string::npos) << e.what();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "_Bare: unknown annotation Bogus\n_Bare: unknown annotation Nothing\n");
}

TEST(CallerBase, SplitConfig) {
  testutil::TempDir dir;
  AlgoContext ctx = bareContext();
  {
    BareCaller algo(ctx, gBareArgv);
    testutil::writeFile(dir / "ok.txt", "# groups\nG1\tS1\tS2\n\tS3\tS4\t\n\nG2\tS5\nG1\tS6\n");
    algo.loadSplitConfig(dir / "ok.txt");
    EXPECT_EQ(algo.splitGroups["G1"], (std::vector<std::string>{"S1", "S2", "S3", "S4", "S6"}));
    EXPECT_EQ(algo.splitGroups["G2"], (std::vector<std::string>{"S5"}));
  }
  {
    BareCaller algo(ctx, gBareArgv);
    testutil::writeFile(dir / "bad.txt", "# one\n# two\n\tS1\n");
    testing::internal::CaptureStderr();
    EXPECT_THROW(algo.loadSplitConfig(dir / "bad.txt"), InvalidArgument);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "_Bare: Missing split group name at line 3 in file " + (dir / "bad.txt") + "\n");
    EXPECT_THROW(algo.loadSplitConfig(dir / "absent.txt"), InvalidArgument);
  }
  {
    // Split groups {A: S1, B: S1 S2} over S1 S2 S3: each problem printed, one failure.
    BareCaller algo(ctx, gBareArgv);
    VCFHeader header;
    for (const char* s : {"S1", "S2", "S3"}) header.addSample(s);
    testing::internal::CaptureStderr();
    EXPECT_THROW(algo.createWriter("_Bare", dir / "o.vcf", {{"A", {"S1"}}, {"B", {"S1", "S2"}}}, header, {}),
                 InvalidArgument);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "_Bare: sample name 'S1' in both split group 'B' and 'A'\n"
              "_Bare: sample name 'S3' not in any split group\n");
    EXPECT_FALSE(testutil::exists(dir / "o.vcf"));
  }
}

TEST(CallerBase, ModelOption) {
  testutil::TempDir dir;
  // Stand-in for the sealed format: the file is the JSON body itself.
  ModelFileReader saved = modelFileReader();
  modelFileReader() = [](const std::string& path, std::string& header, std::string& body) {
    if (!testutil::exists(path)) return false;
    body = testutil::readFile(path);
    return true;
  };
  AlgoContext ctx = bareContext();
  testutil::writeFile(dir / "good.json",
                      R"({"algo_name":"_Bare","model_ID":"m42","algo_param":"--call_conf 20  --x"})");
  testutil::writeFile(dir / "noname.json", R"({"algo_param":"-a"})");
  testutil::writeFile(dir / "other.json", R"({"algo_name":"Genotyper"})");
  testutil::writeFile(dir / "broken.json", R"({"algo_name":"_Bare",)");
  testutil::writeFile(dir / "idnumber.json", R"({"model_ID":7})");
  testutil::writeFile(dir / "paramlist.json", R"({"algo_param":["-a"]})");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> after;  // empty: refused
    const char* message;             // part of the refusal
  } cases[] = {
      {{"_Bare", "--model", dir / "good.json", "out.vcf"}, {"_Bare", "--call_conf", "20", "", "--x", "out.vcf"}, ""},
      {{"_Bare", "--model=" + (dir / "good.json"), "out.vcf"}, {"_Bare", "--call_conf", "20", "", "--x", "out.vcf"},
       ""},
      {{"_Bare", "--model", dir / "noname.json"}, {"_Bare", "-a"}, ""},
      {{"_Bare", "out.vcf"}, {"_Bare", "out.vcf"}, ""},
      {{"_Bare", "--model"}, {}, "_Bare: Missing model file name"},
      {{"_Bare", "--model", dir / "absent.json"}, {}, "Failed to load from model file"},
      {{"_Bare", "--model", dir / "other.json"}, {}, "Incompatible model file"},
      {{"_Bare", "--model", dir / "broken.json"}, {}, "broken.json"},
      {{"_Bare", "--model", dir / "idnumber.json"}, {}, "idnumber.json"},
      {{"_Bare", "--model", dir / "paramlist.json"}, {}, "paramlist.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = c.args;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    BareCaller algo(ctx, gBareArgv);
    int argc = int(args.size());
    char** v = argv.data();
    if (c.after.empty()) {
      try {
        algo.loadModelOption(argc, v);
        ADD_FAILURE() << "accepted";
      } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      }
      continue;
    }
    algo.loadModelOption(argc, v);
    std::vector<std::string> got(v, v + argc);
    EXPECT_EQ(got, c.after);
    EXPECT_EQ(v[argc], nullptr);
  }
  BareCaller algo(ctx, gBareArgv);
  std::string path = dir / "good.json";
  std::vector<char*> argv = {gBareName, const_cast<char*>("--model"), path.data(), nullptr};
  int argc = 3;
  char** v = argv.data();
  algo.loadModelOption(argc, v);
  EXPECT_EQ(algo.modelId, "m42");
  EXPECT_EQ(algo.modelFile, path);
  size_t iter = 0;
  const char* meta = algo.header.findMeta("VarqolinModelID", iter);
  ASSERT_NE(meta, nullptr);
  EXPECT_STREQ(meta, "m42");
  modelFileReader() = saved;
}

}  // namespace
