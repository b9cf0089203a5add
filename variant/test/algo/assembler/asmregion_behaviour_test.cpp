// asmregion on single fixture windows: repeats and k-mer retries, a given
// allele without read support, the deletion at a window's end and dangling
// recovery, graph text under debug bit 4, and output independent of threads,
// repetition and heap layout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asmregion_testutil.h"

namespace {

struct OneWindow {
  testutil::TempDir tmp;
  asmtest::Bed bed;
  std::string bedPath, fasta, truth;
  explicit OneWindow(const std::string& label) {
    const std::string d = asmtest::dataDir();
    fasta = d + "asm.fa";
    truth = d + "truth.vcf.gz";
    for (const asmtest::Bed& b : asmtest::readBed(d + "windows.bed"))
      if (b.label == label) bed = b;
    EXPECT_EQ(bed.label, label);
    bedPath = tmp / "window.bed";
    testutil::writeFile(bedPath, bed.contig + "\t" + std::to_string(bed.start) + "\t" + std::to_string(bed.end) +
                                     "\t" + bed.label + "\n");
  }
  asmtest::Window run(const std::vector<std::string>& args, const std::string& depth = "30",
                      std::string* err = nullptr) {
    const auto windows =
        asmtest::parse(asmtest::run(args, asmtest::dataDir() + "reads" + depth + ".bam", fasta, bedPath, err));
    EXPECT_EQ(windows.size(), 1u);
    return windows.empty() ? asmtest::Window() : windows[0];
  }
  // Whether both true haplotypes are among the window's haplotypes.
  bool bothFound(const asmtest::Window& w) const {
    for (int h : {1, 2})
      if (asmtest::indexOf(w, asmtest::consensus(fasta, truth, bed.region(), h)) < 0) return false;
    return true;
  }
};

}  // namespace

// A repeated 12-mer leaves k 10 without a graph; k 25 assembles.  A repeated
// 32-mer needs the retries (35 and up); without retries only the reference
// comes out.
TEST(AsmregionRepeats, KmerSizesAndRetries) {
  if (!asmtest::haveTools()) GTEST_SKIP() << "asmregion, samtools or bcftools missing";
  const struct {
    const char* label;
    std::vector<std::string> args;
    bool recovered;
  } rows[] = {
      {"kmer10_repeat", {}, true},
      {"kmer10_repeat", {"-k", "25", "--no-retry"}, true},
      {"kmer10_repeat", {"-k", "10", "--no-retry"}, false},
      {"long_repeat", {}, true},
      {"long_repeat", {"--no-retry"}, false},
  };
  for (const auto& row : rows) {
    OneWindow one(row.label);
    const asmtest::Window w = one.run(row.args);
    std::string args;
    for (const std::string& a : row.args) args += a + " ";
    EXPECT_EQ(one.bothFound(w), row.recovered) << row.label << " " << args;
    if (!row.recovered) {
      EXPECT_EQ(w.status, "REFERENCE_ONLY") << row.label << " " << args;
      EXPECT_EQ(w.haplotypes.size(), 1u) << row.label << " " << args;
    }
  }
}

// An insertion given in a window whose reads carry nothing comes out.
TEST(AsmregionGivenAllele, WithoutReadSupport) {
  if (!asmtest::haveTools()) GTEST_SKIP() << "asmregion, samtools or bcftools missing";
  OneWindow one("reference");
  const int pos = one.bed.start + 300;  // 1-based position of the anchor base + 1
  const std::string ref = asmtest::fastaSequence(
      testutil::shell("samtools faidx " + one.fasta + " " + one.bed.contig + ":" + std::to_string(pos) + "-" +
                      std::to_string(pos)));
  const std::string vcf = one.tmp / "given.vcf";
  testutil::writeFile(vcf, "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" + one.bed.contig +
                               "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + ref + "GATTACA\t.\tPASS\t.\n");
  const asmtest::Window plain = one.run({});
  EXPECT_EQ(plain.haplotypes.size(), 1u);
  const asmtest::Window given = one.run({"-g", vcf, "--trim"});
  // The insertion may be written at any of its equivalent places: both
  // sides go through bcftools norm.
  std::vector<std::pair<std::string, std::string>> records = {
      {"given", one.bed.contig + "\t" + std::to_string(pos) + "\t" + ref + "\t" + ref + "GATTACA"}};
  const auto tag = [](size_t i) { return std::string("h").append(std::to_string(i)); };
  for (size_t i = 0; i < given.haplotypes.size(); ++i)
    for (const std::string& e : given.haplotypes[i].events) records.emplace_back(tag(i), e);
  auto normed = asmtest::normalise(one.fasta, records, one.tmp / "norm.vcf");
  ASSERT_EQ(normed["given"].size(), 1u);
  bool found = false;
  for (size_t i = 0; i < given.haplotypes.size(); ++i)
    found = found || normed[tag(i)] == normed["given"];
  EXPECT_TRUE(found) << given.status;
  EXPECT_NE(given.trim, "none");
}

// The 45-base deletion ending 20 bases (less than k 25) before the window's
// end: rejoined by the tail merge, lost without dangling recovery.
TEST(AsmregionDangling, EdgeDeletion) {
  if (!asmtest::haveTools()) GTEST_SKIP() << "asmregion, samtools or bcftools missing";
  OneWindow one("edge_deletion");
  const std::string deleted = asmtest::consensus(one.fasta, one.truth, one.bed.region(), 2);
  for (const char* depth : {"30", "100"}) {
    EXPECT_GE(asmtest::indexOf(one.run({}, depth), deleted), 1) << depth;
    EXPECT_EQ(asmtest::indexOf(one.run({"--no-dangling"}, depth), deleted), -1) << depth;
  }
}

// Debug bit 4: each "C name" line is followed by dot text, ended by its
// closing brace (log lines may follow), that dot renders without a warning
// and whose nodes and edges pydot reads back as written.  A 100-base window
// around the fixture's middle SNV keeps the graphs small.
TEST(AsmregionGraphText, DotRendersAndCounts) {
  if (!asmtest::haveTools() || !testutil::haveTool("dot")) GTEST_SKIP() << "graphviz missing";
  if (testutil::shell("/usr/bin/python3 -c 'import pydot' 2>/dev/null && echo ok") != "ok\n") GTEST_SKIP() << "pydot missing";
  OneWindow one("snv");
  const int32_t from = one.bed.start + 250, to = one.bed.start + 350;
  testutil::writeFile(one.bedPath, one.bed.contig + "\t" + std::to_string(from) + "\t" + std::to_string(to) + "\n");
  std::string err;
  const asmtest::Window w = one.run({"-d", "4", "-k", "25"}, "30", &err);
  EXPECT_EQ(w.status, "HAS_VARIATION");
  std::vector<std::pair<std::string, std::string>> dumps;
  bool inside = false;
  for (const std::string& line : testutil::lines(err)) {
    if (line.rfind("C ", 0) == 0) {
      EXPECT_FALSE(inside) << "dump without its closing brace before " << line;
      dumps.emplace_back(line.substr(2), "");
      inside = true;
    } else if (inside) {
      dumps.back().second += line + "\n";
      if (line == "}") inside = false;
    }
  }
  EXPECT_FALSE(inside);
  ASSERT_GE(dumps.size(), 7u) << err.substr(0, 2000);
  // The read-threading steps in their order, then the sequence graphs.
  const std::string prefix =
      one.bed.contig + ":" + std::to_string(from + 1) + "-" + std::to_string(to) + "-sequenceGraph.25.";
  const char* steps[] = {"0.0.raw_readthreading_graph.dot", "0.0.pruneLowWeightChains.dot",
                         "0.0.recoverDanglingTails.dot",    "0.0.recoverDanglingHeads.dot",
                         "0.1.cleaned_readthreading_graph.dot", "0.1.initial_seqgraph.dot",
                         "0.2.initial_seqgraph.dot"};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(dumps[i].first, prefix + steps[i]);
  std::vector<std::string> paths;
  for (size_t i = 0; i < dumps.size(); ++i) {
    paths.push_back(one.tmp / std::string("g").append(std::to_string(i)).append(".dot"));
    testutil::writeFile(paths.back(), dumps[i].second);
    int status = 0;
    const std::string warnings = testutil::shell("dot -Tsvg " + paths.back() + " -o /dev/null 2>&1", &status);
    EXPECT_EQ(status, 0) << dumps[i].first;
    EXPECT_EQ(warnings, "") << dumps[i].first;
  }
  // Nodes declared once each, every edge between declared nodes, each
  // reference edge's red line repeating an edge already drawn, and the counts
  // of the text's node and edge lines read back; one line per dump.
  std::string args;
  for (const std::string& p : paths) args += " " + p;
  const std::string check = testutil::shell(
      "/usr/bin/python3 -" + args + " <<'EOF'\n"
      "import sys, pydot\n"
      "for path in sys.argv[1:]:\n"
      "    try:\n"
      "        g = pydot.graph_from_dot_file(path)[0]\n"
      "        nodes = [n.get_name() for n in g.get_nodes()]\n"
      "        assert len(nodes) == len(set(nodes)), 'node declared twice'\n"
      "        plain, red = set(), []\n"
      "        for e in g.get_edges():\n"
      "            pair = (e.get_source(), e.get_destination())\n"
      "            assert pair[0] in nodes and pair[1] in nodes, pair\n"
      "            if e.get('label') is None: red.append(pair)\n"
      "            else: plain.add(pair)\n"
      "        assert all(p in plain for p in red), 'red line without its edge'\n"
      "        text = open(path).read()\n"
      "        assert len(nodes) == text.count(',shape=box]'), 'node count'\n"
      "        assert len(plain) + len(red) == text.count(' -> '), 'edge count'\n"
      "        print('ok')\n"
      "    except Exception as e:\n"
      "        print('bad', repr(e))\n"
      "EOF\n2>&1");
  const std::vector<std::string> verdicts = testutil::lines(check);
  ASSERT_EQ(verdicts.size(), dumps.size()) << check;
  for (size_t i = 0; i < dumps.size(); ++i) EXPECT_EQ(verdicts[i], "ok") << dumps[i].first;
}

// Byte-identical output at 1 and 8 threads, on a second run, with heap
// addresses moved by random-size allocations around every window, and over
// the windows repeated at 2 and 3 threads.
TEST(AsmregionDeterminism, ThreadsRepeatsAndHeap) {
  if (!asmtest::haveTools()) GTEST_SKIP() << "asmregion, samtools or bcftools missing";
  const std::string d = asmtest::dataDir();
  const std::string bam = d + "reads100.bam", fasta = d + "asm.fa", bed = d + "windows.bed";
  const std::string once = asmtest::run({"-t", "1", "--trim"}, bam, fasta, bed);
  ASSERT_EQ(asmtest::parse(once).size(), 12u);
  const std::vector<std::vector<std::string>> variants = {
      {"-t", "8", "--trim"},
      {"-t", "1", "--trim"},
      {"-t", "1", "--trim", "--perturb", "1"},
      {"-t", "8", "--trim", "--perturb", "2"},
  };
  for (const auto& args : variants) {
    std::string text;
    for (const std::string& a : args) text += a + " ";
    EXPECT_EQ(asmtest::run(args, bam, fasta, bed), once) << text;
  }
  // The windows four times over: with a few threads the pool reads runs of
  // windows ahead of the output through caches it reuses, and each copy
  // sends a cache back to the start.
  testutil::TempDir tmp;
  const std::string bedText = testutil::readFile(bed), repeated = tmp / "repeated.bed";
  testutil::writeFile(repeated, bedText + bedText + bedText + bedText);
  for (const char* threads : {"2", "3"})
    EXPECT_EQ(asmtest::run({"-t", threads, "--trim"}, bam, fasta, repeated), once + once + once + once)
        << "-t " << threads << " over the windows repeated";
}
