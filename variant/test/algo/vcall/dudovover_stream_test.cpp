// DUDOvover's streaming mode (--io_threads) against its shard mode: the same
// bytes whatever the input threads, window span, queue depth, gap flush and
// step size; intervals bound the records; a deletion crossing a step,
// window, shard or interval boundary keeps its "*" alleles and no record is
// written twice.
//
// Inputs: tiny gVCFs written here over a reference written here, laid out so
// that deletions cross every kind of boundary, and gVCFs made by Rivozidiza
// from the fixture samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dudovover_testutil.h"
#include "testutil.h"

namespace {

using testutil::fields;
using testutil::quietTool;
using testutil::quote;
using testutil::run;
using testutil::RunResult;
using testutil::vcfBody;
using testutil::vcfRecords;
using namespace testutil::fixture;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver_test";

// ---------------------------------------------------------------------------
// Hand-written inputs

struct Contig {
  std::string name;
  std::string bases;
};

// A reproducible random sequence (minimal-standard generator).
std::string randomBases(size_t n, uint64_t seed) {
  std::string s(n, 'A');
  for (char& c : s) {
    seed = seed * 48271 % 2147483647;
    c = "ACGT"[seed % 4];
  }
  return s;
}

// One variant record of an input: a heterozygous ALT (a deletion when
// refLength > 1) at a 0-based position.
struct Variant {
  std::string contig;
  uint32_t pos;
  uint32_t refLength;
};

// A one-sample gVCF: the variants, and reference blocks of at most
// `blockLength` bases over every other position, as a haplotype caller
// writes them.
std::string gvcfText(const std::vector<Contig>& contigs, const std::string& sample, std::vector<Variant> variants,
                     uint32_t blockLength = 40) {
  std::ostringstream out;
  std::vector<std::pair<std::string, size_t>> lengths;
  for (const Contig& c : contigs) lengths.emplace_back(c.name, c.bases.size());
  out << joint::gvcfHeader(lengths, {sample});
  for (const Contig& c : contigs) {
    std::vector<Variant> here;
    for (const Variant& v : variants)
      if (v.contig == c.name) here.push_back(v);
    std::sort(here.begin(), here.end(), [](const Variant& a, const Variant& b) { return a.pos < b.pos; });
    auto block = [&](uint32_t from, uint32_t to) {
      for (uint32_t b = from; b < to; b += blockLength) {
        const uint32_t e = std::min(to, b + blockLength);
        out << c.name << "\t" << b + 1 << "\t.\t" << c.bases[b] << "\t<NON_REF>\t.\t.\tEND=" << e
            << "\tGT:DP:GQ:MIN_DP:PL\t0/0:20:60:20:0,60,900\n";
      }
    };
    uint32_t next = 0;
    for (const Variant& v : here) {
      block(next, v.pos);
      const std::string ref = c.bases.substr(v.pos, v.refLength);
      const std::string alt = v.refLength > 1 ? ref.substr(0, 1) : std::string(1, ref[0] == 'A' ? 'C' : 'A');
      out << c.name << "\t" << v.pos + 1 << "\t.\t" << ref << "\t" << alt
          << ",<NON_REF>\t400.77\t.\tDP=20\tGT:AD:DP:GQ:PL\t0/1:10,10,0:20:99:400,0,500,430,530,960\n";
      next = v.pos + v.refLength;
    }
    block(next, uint32_t(c.bases.size()));
  }
  return out.str();
}

// 0-based positions of the hand-written layout, on chrT (3,000 bases) and
// chrU (1,000 bases).  Steps of 100 and shards of 1,000 put boundaries at
// 1000 (step, shard), 2100 and so on.
//  A: deletion [985, 1002) over the step and shard boundary at 1000;
//     deletion [1440, 1455); deletion [2995, 3000) up to the contig's end.
//  B: SNPs at 990, 1000 and 1007, inside A's and C's deletions; SNPs at
//     1505 (inside C's deletion from the gap) and 2100 (inside C's long one).
//  C: deletion [995, 1010) starting inside A's; deletion [1452, 1470)
//     starting inside A's second; deletion [1490, 1510) starting between
//     the intervals of the interval case; deletion [2000, 2150) over
//     several steps.
struct HandWritten {
  std::vector<Contig> contigs{{"chrT", randomBases(3000, 7)}, {"chrU", randomBases(1000, 11)}};
  std::string ref;
  std::vector<std::string> inputs;
};

using joint::writeIndexed;

HandWritten writeHandWritten(const testutil::TempDir& dir) {
  HandWritten h;
  const std::vector<Contig>& contigs = h.contigs;
  h.ref = dir / "hand.fa";
  std::string fasta;
  for (const Contig& c : contigs) {
    fasta += ">" + c.name + "\n";
    for (size_t i = 0; i < c.bases.size(); i += 60) fasta += c.bases.substr(i, 60) + "\n";
  }
  testutil::writeFile(h.ref, fasta);
  quietTool("samtools faidx " + quote(h.ref));
  const std::map<std::string, std::vector<Variant>> samples{
      {"A", {{"chrT", 40, 1}, {"chrT", 985, 17}, {"chrT", 1440, 15}, {"chrT", 2995, 5}, {"chrU", 10, 1}}},
      {"B", {{"chrT", 990, 1}, {"chrT", 1000, 1}, {"chrT", 1007, 1}, {"chrT", 1505, 1}, {"chrT", 1600, 1},
             {"chrT", 2100, 1}, {"chrU", 500, 8}}},
      {"C", {{"chrT", 995, 15}, {"chrT", 1452, 18}, {"chrT", 1490, 20}, {"chrT", 2000, 150}}},
  };
  for (const auto& [sample, variants] : samples) {
    h.inputs.push_back(dir / (sample + ".g.vcf.gz"));
    writeIndexed(h.inputs.back(), gvcfText(contigs, sample, variants));
  }
  return h;
}

// ---------------------------------------------------------------------------
// Runs

RunResult dudovover(const std::string& ref, const std::vector<std::string>& global,
                    const std::vector<std::string>& options, const std::string& out,
                    const std::vector<std::string>& inputs) {
  std::vector<std::string> args{kDriver, "-r", ref};
  args.insert(args.end(), global.begin(), global.end());
  args.insert(args.end(), {"--algo", "DUDOvover"});
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(out);
  args.insert(args.end(), inputs.begin(), inputs.end());
  return run(args);
}

// The decompressed output of a run, or a failure.
std::string jointBody(const std::string& ref, const std::vector<std::string>& global,
                      const std::vector<std::string>& options, const std::string& out,
                      const std::vector<std::string>& inputs) {
  const RunResult r = dudovover(ref, global, options, out, inputs);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status == 0 ? vcfBody(out) : "";
}

// Empty when equal, else the first line where the texts part.
std::string whereTheyPart(const std::string& expected, const std::string& got) {
  const auto a = testutil::lines(expected), b = testutil::lines(got);
  const size_t n = std::min(a.size(), b.size());
  const auto at = std::mismatch(a.begin(), a.begin() + long(n), b.begin());
  const size_t i = size_t(at.first - a.begin());
  if (i == n && a.size() == b.size()) return "";
  return "line " + std::to_string(i + 1) + "\n  shard:  " + (i < a.size() ? a[i] : "(end)") +
         "\n  stream: " + (i < b.size() ? b[i] : "(end)");
}

// Streaming settings that make windows, queue and flushes small, and step
// sizes that put boundaries inside records.
const std::vector<std::vector<std::string>> kStreamOptions{
    {"--io_threads", "1"},
    {"--io_threads", "4", "--io_winsize", "1", "--io_qdepth", "1", "--io_minskip", "1"},
    {"--io_threads", "3", "--io_winsize", "50", "--io_qdepth", "2", "--io_minskip", "5"},
};

// Every streaming variant gives the shard mode's bytes for each emit mode
// and step size; `global` and `algo` are further options of the runs.
void expectStreamingLikeShards(const std::string& ref, const std::vector<std::string>& inputs,
                               const std::vector<std::vector<std::string>>& steppings,
                               const std::vector<std::string>& extra, const std::vector<std::string>& algo,
                               size_t minRecords) {
  testutil::TempDir dir;
  for (const char* mode : {"variant", "all"}) {
    for (const auto& stepping : steppings) {
      std::vector<std::string> global{"-t", "4"};
      global.insert(global.end(), stepping.begin(), stepping.end());
      global.insert(global.end(), extra.begin(), extra.end());
      std::vector<std::string> shardOptions{"--emit_mode", mode};
      shardOptions.insert(shardOptions.end(), algo.begin(), algo.end());
      const std::string shard = jointBody(ref, global, shardOptions, dir / "shard.vcf.gz", inputs);
      EXPECT_GE(vcfRecords(shard).size(), minRecords) << mode;
      for (const auto& stream : kStreamOptions) {
        std::vector<std::string> options = shardOptions;
        options.insert(options.end(), stream.begin(), stream.end());
        const std::string got = jointBody(ref, global, options, dir / "stream.vcf.gz", inputs);
        std::string settings = mode;
        for (const std::string& word : stepping) settings += " " + word;
        for (const std::string& word : stream) settings += " " + word;
        EXPECT_EQ(whereTheyPart(shard, got), "") << settings;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Tests

TEST(DudovoverStream, SameBytesAsShardModeOnHandWrittenInputs) {
  testutil::TempDir dir;
  const HandWritten h = writeHandWritten(dir);
  expectStreamingLikeShards(h.ref, h.inputs, {{"--traverse_param", "1000/100"}, {"--traverse_param", "700/1"}}, {},
                            {}, 10);
}

TEST(DudovoverStream, SameBytesAsShardModeOnCalledSamples) {
  testutil::TempDir dir;
  std::vector<std::string> inputs;
  for (const std::string& bam : {kSample1, kSample2}) {
    const std::string gvcf = dir / ("sample" + std::to_string(inputs.size() + 1) + ".g.vcf.gz");
    RunResult r = run({kDriver, "-r", kRef, "-i", bam, "-t", "4", "--interval", kData + "/ref/targets.bed", "--algo",
                       "Rivozidiza", "--emit_mode", "gvcf", gvcf});
    ASSERT_EQ(r.status, 0) << r.err;
    inputs.push_back(gvcf);
  }
  expectStreamingLikeShards(kRef, inputs, {{}, {"--traverse_param", "5000/37"}}, {}, {}, 40);
  // Intervals that cut through called sites and leave whole stretches out;
  // known variants named by bcftools, whose identifiers the records take.
  const std::string bed = dir / "cut.bed";
  testutil::writeFile(bed, "chr1\t18532\t19000\nchr1\t20000\t26000\nchr2\t65000\t70000\n");
  const std::string known = dir / "known.vcf.gz";
  quietTool("bcftools annotate --set-id 'rs%POS' -Oz -o " + quote(known) + " " + quote(kTruth) + " && tabix -p vcf " +
            quote(known));
  expectStreamingLikeShards(kRef, inputs, {{"--traverse_param", "5000/37"}}, {"--interval", bed},
                            {"--dbsnp", known}, 10);
  const std::string named =
      jointBody(kRef, {"--interval", bed}, {"--dbsnp", known, "--io_threads", "2"}, dir / "named.vcf.gz", inputs);
  const auto records = vcfRecords(named);
  EXPECT_GT(std::count_if(records.begin(), records.end(), [](const std::string& r) { return fields(r)[2] != "."; }),
            5);
}

// Records of one contig, by 1-based position, and whether any position was
// written twice.
struct Written {
  std::map<std::string, std::map<long, std::vector<std::string>>> byContig;  // contig -> POS -> ALTs
  std::vector<std::string> doubled;
};

Written written(const std::string& body) {
  Written w;
  for (const std::string& rec : vcfRecords(body)) {
    const auto f = fields(rec);
    auto& at = w.byContig[f[0]];
    const long pos = std::stol(f[1]);
    if (at.count(pos)) w.doubled.push_back(f[0] + ":" + f[1]);
    at[pos] = fields(f[4], ',');
  }
  return w;
}

bool hasStar(const std::vector<std::string>& alts) { return std::count(alts.begin(), alts.end(), "*") > 0; }

// Deletions over step, window and shard boundaries (and one up to the
// contig's end) are called once, and the SNPs inside them keep "*".
TEST(DudovoverStream, DeletionsOverBoundariesKeepTheirStarOnce) {
  testutil::TempDir dir;
  const HandWritten h = writeHandWritten(dir);
  for (const auto& stream : kStreamOptions) {
    std::vector<std::string> options{"--emit_mode", "variant"};
    options.insert(options.end(), stream.begin(), stream.end());
    Written w =
        written(jointBody(h.ref, {"-t", "4", "--traverse_param", "1000/100"}, options, dir / "out.vcf.gz", h.inputs));
    SCOPED_TRACE(stream[1] + " io threads");
    EXPECT_TRUE(w.doubled.empty()) << w.doubled.front();
    const auto& t = w.byContig["chrT"];
    // The deletions themselves.
    for (long pos : {986L, 996L, 1441L, 1453L, 2001L, 2996L}) EXPECT_TRUE(t.count(pos)) << "deletion at chrT:" << pos;
    // SNPs inside a called deletion: inside the window, at the shard border
    // (inside A's and C's), behind it (inside C's), across steps.
    for (long pos : {991L, 1001L, 1008L, 2101L}) {
      ASSERT_TRUE(t.count(pos)) << "chrT:" << pos;
      EXPECT_TRUE(hasStar(t.at(pos))) << "chrT:" << pos;
    }
    // C's deletion in [1490, 1510) is called too, so B's SNP inside keeps "*".
    ASSERT_TRUE(t.count(1506));
    EXPECT_TRUE(hasStar(t.at(1506)));
    EXPECT_TRUE(w.byContig["chrU"].count(11) && w.byContig["chrU"].count(501));
  }
}

// With intervals no record lies outside them, a contig without intervals
// gives nothing, deletions called in one interval keep "*" in the next,
// and a deletion starting between intervals is not called.
TEST(DudovoverStream, IntervalsBoundTheRecords) {
  testutil::TempDir dir;
  const HandWritten h = writeHandWritten(dir);
  // C's deletion [995, 1010) reaches from the first interval into the
  // second, B's SNP at 1007 is inside it.  A's deletion [1440, 1455) runs
  // from the second into the gap, where C's [1452, 1470) continues the
  // chain: the end of the second interval is genotyped only once both are
  // covered.  C's deletion [1490, 1510) starts in the gap before the third.
  const std::string bed = dir / "two.bed";
  testutil::writeFile(bed, "chrT\t0\t1000\nchrT\t1005\t1450\nchrT\t1500\t2500\n");
  const std::vector<std::string> global{"-t", "4", "--traverse_param", "1000/100", "--interval", bed};
  const std::string shard = jointBody(h.ref, global, {}, dir / "shard.vcf.gz", h.inputs);
  for (const auto& stream : kStreamOptions) {
    SCOPED_TRACE(stream[1] + " io threads");
    const std::string body = jointBody(h.ref, global, stream, dir / "out.vcf.gz", h.inputs);
    Written w = written(body);
    EXPECT_TRUE(w.doubled.empty()) << w.doubled.front();
    EXPECT_FALSE(w.byContig.count("chrU"));
    const auto& t = w.byContig["chrT"];
    for (const auto& [pos, alts] : t) {
      const bool inside = (pos >= 1 && pos <= 1000) || (pos >= 1006 && pos <= 1450) || (pos >= 1501 && pos <= 2500);
      EXPECT_TRUE(inside) << "chrT:" << pos;
    }
    for (long pos : {41L, 986L, 996L, 1441L, 2001L}) EXPECT_TRUE(t.count(pos)) << "chrT:" << pos;
    EXPECT_FALSE(t.count(1001) || t.count(1453) || t.count(1491));
    ASSERT_TRUE(t.count(1008));
    EXPECT_TRUE(hasStar(t.at(1008)));
    // The deletion from the gap was not called: its "*" is dropped.
    ASSERT_TRUE(t.count(1506));
    EXPECT_FALSE(hasStar(t.at(1506)));
    EXPECT_EQ(whereTheyPart(shard, body), "");
  }
}

// A reader failing in an input thread, and a site failing in a compute
// thread, end the run with their own message, every time, and leave no
// output behind; so does an output that cannot be written.
TEST(DudovoverStream, FailuresInThePoolsEndTheRunWithTheirMessage) {
  testutil::TempDir dir;
  const HandWritten h = writeHandWritten(dir);
  // One-base blocks make a file of several compressed blocks, so a copy cut
  // in the middle still opens and fails only where a window reads on.
  const std::string whole = dir / "long.g.vcf.gz";
  writeIndexed(whole, gvcfText(h.contigs, "D", {{"chrT", 500, 1}}, 1));
  const std::string cut = dir / "cut.g.vcf.gz";
  const std::string bytes = testutil::readFile(whole);
  testutil::writeFile(cut, bytes.substr(0, bytes.size() / 2));
  std::filesystem::copy_file(whole + ".tbi", cut + ".tbi");
  // A PL with three values where the record's two ALTs need six.
  std::string text = gvcfText(h.contigs, "D", {{"chrT", 1200, 1}});
  const size_t pl = text.find("400,0,500,430,530,960");
  ASSERT_NE(pl, std::string::npos);
  const std::string badPL = dir / "pl.g.vcf.gz";
  writeIndexed(badPL, text.replace(pl, 21, "400,0,500"));

  const struct {
    std::string input;
    std::string message;
  } cases[] = {
      {cut, "Failed to read vcf file " + cut},
      {badPL, "Inconsistent PL length at chrT:1201 for sample D"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> inputs = h.inputs;
    inputs.push_back(c.input);
    // A pool worker's uncaught failure would end the process in a race with
    // the message; a few runs show it.
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::string folder = dir / "failed";
      std::filesystem::create_directories(folder);
      const std::string out = folder + "/out.vcf.gz";
      const RunResult r = dudovover(h.ref, {"-t", "4", "--traverse_param", "1000/100"},
                                    {"--io_threads", "2", "--io_winsize", "1"}, out, inputs);
      EXPECT_EQ(r.status, 255) << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_TRUE(testutil::listing(folder).empty()) << c.input;
    }
  }
  // An output that takes no bytes.
  const RunResult full = dudovover(h.ref, {"-t", "2"}, {"--emit_mode", "all", "--io_threads", "2"}, "/dev/full",
                                   h.inputs);
  EXPECT_EQ(full.status, 255);
  EXPECT_NE(full.err.find("DUDOvover: failed to write to output file /dev/full, "), std::string::npos) << full.err;
}

}  // namespace
