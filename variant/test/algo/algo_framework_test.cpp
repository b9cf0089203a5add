// The algorithm registry, the run-mode check, temporary-file naming and the
// option tables every algorithm parses its segment with.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "algo/OptionParser.h"
#include "algo/algo.h"
#include "base/error.h"
#include "testutil.h"

namespace {

// Smallest concrete Algo: merge takes ownership of the result and deletes it, and createEngine
// gives no engine.
class ProbeAlgo : public Algo {
 public:
  ProbeAlgo(const AlgoContext& ctx, int32_t argc, char** argv) : Algo(ctx, argc, argv) {}
  void merge(const Shard&, Result* result) override { delete result; }
  Engine* createEngine(const AlgoContext&) override { return nullptr; }
};

// Has its own dynamic type, so a dynamic_cast can tell which builder made an algo registered under
// a shared name.
class OtherProbeAlgo : public ProbeAlgo {
 public:
  using ProbeAlgo::ProbeAlgo;
};

// Engine with an empty exec and a null done; the tests use it only to read its window and to name
// temporary files.
class ProbeEngine : public Algo::Engine {
 public:
  using Engine::Engine;
  void exec(int32_t, int32_t) override {}
  Algo::Result* done() override { return nullptr; }
};

// Registered during static initialisation; in byte order 'Z' (0x5A) sorts before 'a' (0x61), and
// the underscore name is expected to be left out of the listing.
TemplateAlgoBuilder<ProbeAlgo> probeBuilder("ZProbe");
TemplateAlgoBuilder<ProbeAlgo> hiddenBuilder("_HiddenProbe");
TemplateAlgoBuilder<ProbeAlgo> lowerBuilder("aProbe");


// Captures the help text in a string: open_memstream grows a malloc'd buffer, whose pointer and
// length are only final after fclose flushes it, so the string is copied after closing and the
// buffer is then released with free; "X" is the name put in place of the header's %s.
std::string printed(const OptionParser& parser, const char* header) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  parser.printHelp(f, header, "X");
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

}  // namespace

TEST(AlgoRegistry, ListsVisibleNamesInByteOrderAndReplaces) {
  std::vector<std::string> names = listAlgoNames();
  auto z = std::find(names.begin(), names.end(), "ZProbe");
  auto a = std::find(names.begin(), names.end(), "aProbe");
  ASSERT_NE(z, names.end());
  ASSERT_NE(a, names.end());
  EXPECT_LT(z, a);  // upper case sorts before lower case
  EXPECT_EQ(std::find(names.begin(), names.end(), "_HiddenProbe"), names.end());
  ASSERT_NE(findAlgoBuilder("_HiddenProbe"), nullptr);  // hidden, but still built by name

  // Registering a second builder under "ZProbe" replaces the first; it is static so it outlives
  // this test after registration.
  static TemplateAlgoBuilder<OtherProbeAlgo> replacement("ZProbe");
  AlgoContext ctx;
  char name[] = "ZProbe";
  char* argv[] = {name, nullptr};
  // argv[0] is the algo name that create looks up.
  std::unique_ptr<Algo> algo(Algo::create(ctx, 1, argv));
  EXPECT_NE(dynamic_cast<OtherProbeAlgo*>(algo.get()), nullptr);
  EXPECT_EQ(algo->name, "ZProbe");
  // Puts the original builder back so the replacement does not leak into later tests.
  registerAlgo("ZProbe", &probeBuilder);
}

TEST(AlgoRegistry, UnknownNameGivesNull) {
  AlgoContext ctx;
  char name[] = "Nope";
  char* argv[] = {name, nullptr};
  testing::internal::CaptureStderr();
  EXPECT_EQ(Algo::create(ctx, 1, argv), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown algo Nope\n");
}

TEST(AlgoLifeCycle, ModeCheck) {
  struct Case {
    int32_t mode;
    uint32_t extraModes;
    const char* message;  // null: accepted
  };
  // extraModes is ORed into modeMask; for mode 39 the shift is taken as 39 mod 32 = 7, so bit 7
  // admits it, while mode 7 with no extra bits is rejected.
  const Case cases[] = {
      {kModeTraversal, 0, nullptr},
      {kModeSharded, 0, "Algo ZProbe does not support sharded traversal mode"},
      {kModeNonTraversal, 0, "Algo ZProbe does not support non-traversal mode"},
      {kModeNonTraversal, 1u << kModeNonTraversal, nullptr},
      {7, 0, "Algo ZProbe unknown mode 7"},
      {39, 1u << 7, nullptr},  // bits are taken modulo 32
  };
  for (const Case& c : cases) {
    AlgoContext ctx;
    ctx.mode = c.mode;
    char name[] = "ZProbe";
    char* argv[] = {name, nullptr};
    ProbeAlgo algo(ctx, 1, argv);
    // Must happen before init, which is where the mode is checked.
    algo.modeMask |= c.extraModes;
    if (!c.message) {
      EXPECT_NO_THROW(algo.init()) << c.mode;
      continue;
    }
    try {
      algo.init();
      ADD_FAILURE() << "mode " << c.mode << " accepted";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(AlgoLifeCycle, EngineWindowStartsAsTheShard) {
  AlgoContext ctx;
  ctx.shard.start = 1000;
  ctx.shard.end = 2000;
  char name[] = "ZProbe";
  char* argv[] = {name, nullptr};
  ProbeAlgo algo(ctx, 1, argv);
  ProbeEngine engine(ctx, &algo);
  // lo stays 0 after construction and is only copied from the shard by begin.
  EXPECT_EQ(engine.lo, 0);
  engine.begin();
  EXPECT_EQ(engine.lo, 1000);
  EXPECT_EQ(engine.hi, 2000);
}

TEST(TempFiles, PerShardNamesKeepTheSuffix) {
  testutil::TempDir dir;
  AlgoContext run;
  run.tempDir = dir.path();
  char name[] = "ZProbe";
  char* argv[] = {name, nullptr};
  ProbeAlgo algo(run, 1, argv);
  AlgoContext walker = run;
  walker.shard.shardNumber = 12;
  ProbeEngine engine(walker, &algo);

  // A suffix length of 7 keeps ".vcf.gz" after the unique part, so "out.vcf.gz" in shard 12
  // becomes out_12_ plus six alphanumerics plus ".vcf.gz"; a length of 0 keeps nothing, giving
  // table_12_ plus six characters.
  std::string vcf = engine.tempfile("/data/out.vcf.gz", 7);
  EXPECT_TRUE(std::regex_match(vcf, std::regex(dir.path() + "/out_12_[A-Za-z0-9]{6}\\.vcf\\.gz"))) << vcf;
  EXPECT_TRUE(std::filesystem::exists(vcf));  // created empty, so the name stays unique
  std::string plain = engine.tempfile("table", 0);
  EXPECT_TRUE(std::regex_match(plain, std::regex(dir.path() + "/table_12_[A-Za-z0-9]{6}"))) << plain;
  // The same arguments give a new name because the earlier file already exists.
  EXPECT_NE(engine.tempfile("/data/out.vcf.gz", 7), vcf);

  // Without a job directory the file sits next to the output, still unique.
  run.tempDir.clear();
  std::string beside = engine.tempfile(dir / "out.vcf.gz", 7);
  EXPECT_TRUE(std::regex_match(beside, std::regex(dir.path() + "/out_12_[A-Za-z0-9]{6}\\.vcf\\.gz"))) << beside;
  EXPECT_TRUE(std::filesystem::exists(beside));
  // A directory that cannot hold the file is an error naming it.
  try {
    // The free function throws a RuntimeError whose message contains the directory it could not
    // write in.
    tempfile(dir / "missing", "a.txt", 4);
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find(dir / "missing"), std::string::npos) << e.what();
  }
}

TEST(OptionParser, ScansShortLongAndHiddenOptions) {
  // Argument modes 0, 1 and 2 mean none, required and optional; an optional one is taken only when
  // attached, so "-gx" yields x while "--gamma" leaves "out1" as the first operand, at optind 7.
  const OptionSpec table[] = {
      {"alpha", 1, 'a', "Alpha value"},
      {"beta", 0, 0, nullptr},
      {"gamma", 2, 'g', "Gamma"},
      {nullptr, 0, 0, nullptr},
  };
  OptionParser parser;
  parser.addTable(table);
  std::vector<std::string> words = {"prog", "--alpha", "1", "-a2", "--beta", "-gx", "--gamma", "out1", "out2"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> seen;
  int index = -1;
  for (int c; (c = parser.getopt(static_cast<int>(words.size()), argv.data(), &index)) != -1;) {
    // A return of 0 marks an option without a letter, identified through index.
    std::string v = c ? std::string(1, static_cast<char>(c)) : parser.specs()[index].name;
    seen.push_back(v + "=" + (optarg ? optarg : "-"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "a=2", "beta=-", "g=x", "g=-"}));
  ASSERT_EQ(optind, 7);
  EXPECT_STREQ(argv[optind], "out1");
}

TEST(OptionParser, HelpColumns) {
  // The gutter is 24 columns: "  -x, --sixteen_chars_xx" fills all 24, so its text wraps to the
  // next line; the option with null help is not printed; each help line is indented; and a
  // trailing newline leaves an indented empty line.
  const OptionSpec table[] = {
      {"input", 1, 'i', "Input file"},
      {"sixteen_chars_xx", 1, 'x', "Too wide for the gutter"},
      {"hidden", 1, 0, nullptr},
      {"two", 0, 0, "First line\nsecond line"},
      {"trail", 0, 0, "Ends in a newline\n"},
      {nullptr, 0, 0, nullptr},
  };
  OptionParser parser;
  parser.addTable(table);
  EXPECT_EQ(printed(parser, "Options for %s:\n"),
            "Options for X:\n"
            "  -i, --input           Input file\n"
            "  -x, --sixteen_chars_xx\n"
            "                        Too wide for the gutter\n"
            "      --two             First line\n"
            "                        second line\n"
            "      --trail           Ends in a newline\n"
            "                        \n");
  OptionParser empty;
  // A parser with no options prints nothing, not even the header.
  EXPECT_EQ(printed(empty, "Options for %s:\n"), "");
}

TEST(OptionParser, AddingAnOptionRebuildsTheScanner) {
  const OptionSpec table[] = {{"one", 0, 0, "One"}, {nullptr, 0, 0, nullptr}};
  OptionParser parser;
  parser.addTable(table);
  std::vector<std::string> words = {"prog", "--two"};
  std::vector<char*> argv = {words[0].data(), words[1].data(), nullptr};
  int index = -1;
  // Stops getopt printing its own message for the unknown option; it is set back to 1 at the end.
  opterr = 0;
  EXPECT_EQ(parser.getopt(2, argv.data(), &index), '?');
  parser.add({"two", 0, 't', "Two"});
  EXPECT_EQ(parser.getopt(2, argv.data(), &index), 't');  // long form of a lettered option gives the letter
  opterr = 1;
}
