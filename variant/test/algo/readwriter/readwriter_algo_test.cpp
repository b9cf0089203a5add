// The parts of ReadWriter that need no run: the @PG command line, option
// parsing into writer options and filters, and the output-filter chain.
#include <gtest/gtest.h>

#include <getopt.h>

#include <string>
#include <vector>

#include "algo/readwriter/ReadWriterAlgo.h"
#include "base/error.h"
#include "readdata/read/ReadCache.h"
#include "readdata/filter/ReadFilter.h"
#include "readdata/read/Read.h"

namespace {

// Builds a null-terminated argv whose pointers point into the strings' own buffers, so `words`
// must outlive the result and must not change size while it is used. The trailing nullptr follows
// the argv convention getopt expects.
std::vector<char*> argvOf(std::vector<std::string>& words) {
  std::vector<char*> v;
  for (auto& w : words) v.push_back(w.data());
  v.push_back(nullptr);
  return v;
}

// Each case must drop every --shard option, whether its value follows after a blank, after extra
// blanks, or after '=', and must then put VARQOLIN_SHARDED_BAM_OUTPUT in place of the output path.
// A path that merely contains "shard" is not an option and stays untouched.
TEST(ReadWriterCommandLine, ShardOptionsAreRemovedAndTheOutputMarked) {
  struct Case {
    std::string driverLine;
    std::vector<std::string> segment;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"driver -t 8 -i in.bam", {"ReadWriter", "out.bam"}, "driver -t 8 -i in.bam --algo ReadWriter out.bam"},
      // The blank before a removed last option stays: two blanks before --algo.
      {"driver -t 8 -i in.bam --shard chr1:1-1000",
       {"ReadWriter", "--bam_compression", "1", "out.bam"},
       "driver -t 8 -i in.bam  --algo ReadWriter --bam_compression 1 VARQOLIN_SHARDED_BAM_OUTPUT"},
      {"driver --shard chr1 -t 2 --shard   chr2  -i in.bam",
       {"ReadWriter", "o.bam"},
       "driver -t 2 -i in.bam --algo ReadWriter VARQOLIN_SHARDED_BAM_OUTPUT"},
      {"driver --shard=chr1:5-9 -i a.bam", {"ReadWriter", "o.bam"},
       "driver -i a.bam --algo ReadWriter VARQOLIN_SHARDED_BAM_OUTPUT"},
      {"driver -i shard.bam", {"ReadWriter", "x.bam"}, "driver -i shard.bam --algo ReadWriter x.bam"},
  };
  // Taken by copy because argvOf needs mutable strings, and the cases vector is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.driverLine);
    std::vector<char*> argv = argvOf(c.segment);
    EXPECT_EQ(ReadWriterAlgo::buildProgramCommandLine(c.driverLine, static_cast<int32_t>(c.segment.size()), argv.data()),
              c.expected);
  }
}

ReadWriterAlgo* construct(const AlgoContext& ctx, std::vector<std::string> words) {
  std::vector<char*> argv = argvOf(words);
  // getopt keeps its position in the global optind. Resetting it to 1 makes each construction
  // parse from argv[1], just past the algo name. Without the reset, the second construction would
  // resume where the first parse stopped.
  optind = 1;
  // The caller owns the returned object.
  return new ReadWriterAlgo(ctx, static_cast<int32_t>(words.size()), argv.data());
}

// The two constructions show that later values win. Here --cram_write_options comes last, so
// bam_compression ends up as 9. In the second construction --bam_compression comes last, so it
// ends up as 2.
TEST(ReadWriterOptions, LaterValuesWinAndFiltersKeepTheirOrder) {
  ReadCache cache;
  AlgoContext ctx;
  ctx.reads = &cache;
  ctx.commandLine = "driver -i in.bam";
  std::unique_ptr<ReadWriterAlgo> a(construct(
      ctx, {"ReadWriter", "--bam_compression", "1", "--cram_write_options", "bam_compression=9,version=3.0",
            "--output_mapq_filter", "min_map_qual=5", "--output_flag_filter", "0x4:0", "--output_format", "BAM",
            "out.bam"}));
  EXPECT_EQ(a->writerOptions["bam_compression"], "9");
  EXPECT_EQ(a->writerOptions["version"], "3.0");
  EXPECT_EQ(a->outputPath, "out.bam");
  EXPECT_EQ(a->outputFormat, "BAM");
  // Filters are stored in command-line order, one entry per filter option.
  ASSERT_EQ(a->outputFilters.size(), 2u);
  EXPECT_EQ(a->outputFilters[0]->name, "output_mapq_filter");
  EXPECT_EQ(a->outputFilters[1]->name, "output_flag_filter");
  EXPECT_TRUE(a->modeMask & (1u << kModeSharded));
  EXPECT_EQ(a->programCommandLine,
            "driver -i in.bam --algo ReadWriter --bam_compression 1 --cram_write_options bam_compression=9,version=3.0 "
            "--output_mapq_filter min_map_qual=5 --output_flag_filter 0x4:0 --output_format BAM out.bam");

  a.reset(construct(ctx, {"ReadWriter", "--cram_write_options", "bam_compression=9", "--bam_compression", "2", "o.bam"}));
  EXPECT_EQ(a->writerOptions["bam_compression"], "2");
}

// Counts the reads it is shown and drops those of one mapping quality.
class CountingFilter : public ReadFilter {
 public:
  // seen_ points at a counter owned by the test, so the test can read how many reads reached this
  // filter.
  CountingFilter(int drop, int* seen) : ReadFilter("counting"), drop_(drop), seen_(seen) {}
  Read* filter(Read* read) override {
    ++*seen_;
    return read->mapq == drop_ ? nullptr : read;
  }
  // The clone shares the same counter pointer, so counts from every copy add up in one place.
  ReadFilter* clone(FAHandle*) override { return new CountingFilter(drop_, seen_); }

 private:
  int drop_;
  int* seen_;
};

TEST(ReadWriterOutputFilters, FirstDropEndsTheChain) {
  AlgoContext ctx;
  // The constructor that takes only a name yields traversal mode and an empty @PG command line.
  ReadWriterAlgo algo(ctx, "Sub");
  EXPECT_EQ(algo.name, "Sub");
  EXPECT_EQ(algo.modeMask, 1u << kModeTraversal);
  EXPECT_TRUE(algo.programCommandLine.empty());
  Read reads[3];
  reads[0].mapq = 10;
  reads[1].mapq = 20;
  reads[2].mapq = 30;
  // No filter: every read.
  for (Read& r : reads) EXPECT_EQ(algo.filterForOutput(&r), &r);
  // Worked trace: mapq 10 is dropped by the first filter (seenFirst becomes 1). Mapq 20 passes the
  // first and is dropped by the second. Mapq 30 passes both. That leaves seenFirst at 3 and
  // seenSecond at 2.
  int seenFirst = 0, seenSecond = 0;
  algo.outputFilters.push_back(new CountingFilter(10, &seenFirst));
  algo.outputFilters.push_back(new CountingFilter(20, &seenSecond));
  EXPECT_EQ(algo.filterForOutput(&reads[0]), nullptr);
  EXPECT_EQ(algo.filterForOutput(&reads[1]), nullptr);
  EXPECT_EQ(algo.filterForOutput(&reads[2]), &reads[2]);
  EXPECT_EQ(seenFirst, 3);
  EXPECT_EQ(seenSecond, 2);  // the read dropped first never reached it
}

}  // namespace
