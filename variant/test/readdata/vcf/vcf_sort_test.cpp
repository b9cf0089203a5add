// Sorted merge, sorted chunk writer and external sort: outputs equal to
// bcftools sort (ties by whole line text), indexes that honour INFO END
// (checked with tabix), bounded inputs and outputs, and no temporary file
// left behind after success or failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "base/coop.h"
#include "base/error.h"
#include "readdata/vcf/SortedChunkWriter.h"
#include "readdata/index/GenomeIndex.h"
#include "readdata/io/TempName.h"
#include "readdata/vcf/VcfMerge.h"
#include "readdata/vcf/VcfSorter.h"
#include "readdata/vcf/vcf_testutil.h"

namespace {

using testutil::quietTool;
using vcftest::quote;
using vcftest::shell;
namespace fs = std::filesystem;

// The names are static because c.name keeps the c_str() pointer of each string, which must outlive
// the returned list. Lengths come from the reference sequences.
std::vector<Contig> fixtureContigs() {
  static const std::vector<std::string> names = vcftest::contigOrder();
  std::vector<Contig> list;
  for (const std::string& n : names) {
    Contig c;
    c.name = n.c_str();
    c.length = uint32_t(vcftest::reference().at(n).size());
    list.push_back(c);
  }
  return list;
}

// Empty lines and lines starting with '#' are dropped, so outputs are compared by their records
// only.
std::vector<std::string> dataLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l[0] != '#') lines.push_back(l);
  }
  return lines;
}

std::string readText(const std::string& path) {
  // BGZF output is decompressed with gzip so it can be compared as text.
  if (GenomeIndex::hasGzExtension(path.c_str())) return shell("gzip -dc " + quote(path));
  return testutil::readFile(path);
}

// Lines of equal CHROM and POS put in byte order: the tie order of our merge.
std::vector<std::string> tiesByText(std::vector<std::string> lines) {
  auto keyOf = [](const std::string& l) {
    // The key is the text before the second tab, that is CHROM and POS.
    size_t t = l.find('\t');
    size_t t2 = l.find('\t', t + 1);
    return l.substr(0, t2);
  };
  // Only adjacent lines with the same key are grouped, so the input must already be sorted by
  // contig and position. Each group is then put in byte order.
  size_t i = 0;
  while (i < lines.size()) {
    size_t j = i + 1;
    while (j < lines.size() && keyOf(lines[j]) == keyOf(lines[i])) ++j;
    std::sort(lines.begin() + long(i), lines.begin() + long(j));
    i = j;
  }
  return lines;
}

std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> names;
  // Plain file names only, used to spot temporary files left behind.
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Generated records (with long END records), shuffled.
std::vector<std::string> shuffledLines(uint32_t seed, int perContig) {
  std::vector<std::string> lines;
  for (const auto& r : vcftest::generateRecords(seed, perContig)) lines.push_back(r.line + "\n");
  // A few exact duplicates and equal positions with different text.
  for (int i = 0; i < 20; ++i) lines.push_back(lines[size_t(i * 7)]);
  lines.push_back("chr2\t500\t.\tA\tC\t.\t.\tDP=1\tGT:DP\t0/1:1\t0/1:1\n");
  lines.push_back("chr2\t500\t.\tA\tG\t.\t.\tDP=1\tGT:DP\t0/1:1\t0/1:1\n");
  lines.push_back("chr2\t500\t.\tA\tC\t.\t.\tDP=0\tGT:DP\t0/1:1\t0/1:1\n");
  // Seeding the shuffle with the same seed makes every run see the same input order.
  std::mt19937 rng(seed);
  std::shuffle(lines.begin(), lines.end(), rng);
  return lines;
}

// The records of a generated input as bcftools sorts them; the input must
// draw no warning either.
std::vector<std::string> bcftoolsSorted(const std::string& dir, const std::string& unsortedPath) {
  // tiesByText re-sorts bcftools' equal-position groups by text, so its output can be compared
  // line for line with ours.
  return tiesByText(dataLines(quietTool("bcftools sort -m 1G -T " + quote(dir + "/bt") + " " + quote(unsortedPath) +
                                            " | bcftools view -H",
                                        nullptr, testutil::kBcftoolsSortProgress)));
}

TEST(VcfMergeSettings, MaxLineLength) {
  struct Case {
    const char* text;
    int32_t expect;
  } cases[] = {{"512K", 524288}, {"2m", 2097152}, {"3x", 1048576}, {"-5", 1048576}, {"2MB", 2097152},
               {nullptr, 1048576}, {"0", 1048576}, {"4096", 4096}, {"3G", 1048576}};
  // K and M suffixes in either case multiply by 1024, and "MB" is accepted ("512K" gives 524288).
  // An unknown suffix, a negative or zero value, null and "3G" all give the default 1048576.
  for (const Case& c : cases) EXPECT_EQ(parseVcfMaxLen(c.text), c.expect) << (c.text ? c.text : "null");
}

TEST(VcfMerge, LineEnds) {
  struct Case {
    const char* line;
    int64_t pos, end;
  } cases[] = {
      {"chr1\t100\t.\tACGT\tA\t.\t.\t.\n", 100, 103},
      {"chr1\t100\t.\tA\t<DEL>\t.\t.\tSVTYPE=DEL;END=5000\n", 100, 5000},
      {"chr1\t100\t.\tA\t<DEL>\t.\t.\tEND=5000\tGT\t0/1\n", 100, 5000},
      {"chr1\t100\t.\tA\tC\t.\t.\tXEND=5000\n", 100, 100},
      {"chr1\t100\t.\tAC\n", 100, 101},
      {"chr1\t100\t.\tA\tC\t.\t.\tEND=50\n", 100, 100},  // END before POS: still one base
  };
  // The end is POS plus REF length minus one ("ACGT" at 100 gives 103) unless INFO holds a key
  // named exactly END. A line cut after REF still gives 101.
  for (const Case& c : cases) EXPECT_EQ(vcfLineEnd(c.line, std::strlen(c.line), c.pos), c.end) << c.line;
}

// Inputs of several sorted files and ranges, against bcftools sort of all.
TEST(VcfMerge, FilesAndRangesEqualBcftoolsSort) {
  if (!vcftest::haveTool("bcftools")) GTEST_SKIP() << "bcftools missing";
  testutil::TempDir dir;
  std::vector<std::string> lines = shuffledLines(3, 400);
  // Split into four sorted pieces: three files, the last as two ranges of one file.
  std::vector<std::vector<std::string>> parts(4);
  // Four pieces are dealt round-robin from the shuffled lines.
  for (size_t i = 0; i < lines.size(); ++i) parts[i % 4].push_back(lines[i]);
  std::vector<Contig> contigs = fixtureContigs();
  // Same order as the merge: contig index in the fixture list, then numeric POS, then the whole
  // line text.
  auto order = [&](const std::string& a, const std::string& b) {
    auto contigIndex = [&](const std::string& l) {
      std::string c = l.substr(0, l.find('\t'));
      for (size_t i = 0; i < contigs.size(); ++i)
        if (c == contigs[i].name) return int(i);
      return -1;
    };
    int ca = contigIndex(a), cb = contigIndex(b);
    if (ca != cb) return ca < cb;
    int pa = std::atoi(a.c_str() + a.find('\t') + 1), pb = std::atoi(b.c_str() + b.find('\t') + 1);
    if (pa != pb) return pa < pb;
    return a < b;
  };
  VcfRangeMap ranges;
  std::string all = vcftest::headerText();
  for (int p = 0; p < 3; ++p) {
    std::sort(parts[size_t(p)].begin(), parts[size_t(p)].end(), order);
    // Only the first file carries the header.
    std::string text = p == 0 ? vcftest::headerText() : "";
    for (const auto& l : parts[size_t(p)]) text += l;
    std::string path = dir / ("part" + std::to_string(p) + ".vcf");
    vcftest::writeFile(path, text);
    ranges[path].push_back({0, -1});
  }
  // Two sorted runs end to end in one file, read as two ranges.
  std::vector<std::string> a(parts[3].begin(), parts[3].begin() + long(parts[3].size() / 2));
  std::vector<std::string> b(parts[3].begin() + long(parts[3].size() / 2), parts[3].end());
  std::sort(a.begin(), a.end(), order);
  std::sort(b.begin(), b.end(), order);
  std::string text;
  for (const auto& l : a) text += l;
  int64_t middle = int64_t(text.size());
  for (const auto& l : b) text += l;
  std::string rpath = dir / "ranges.vcf";
  vcftest::writeFile(rpath, text);
  // The two runs are split at byte offset middle, which falls on a line start.
  ranges[rpath].push_back({0, middle});
  ranges[rpath].push_back({middle, 0});

  for (const auto& l : lines) all += l;
  std::string unsorted = dir / "unsorted.vcf";
  vcftest::writeFile(unsorted, all);
  // The expectation comes from bcftools over all lines in one unsorted file. Its size must match,
  // or bcftools dropped records.
  std::vector<std::string> expect = bcftoolsSorted(dir.path(), unsorted);
  ASSERT_EQ(expect.size(), lines.size());

  thread_coop pool;
  // Two idle workers. The pool is passed only in the eight-thread run, so both the pool path and
  // the path without a pool are exercised.
  pool.spawn([](int32_t) {});
  pool.spawn([](int32_t) {});
  for (int nthreads : {0, 5, 8}) {
    for (const char* name : {"m.vcf", "m.vcf.gz"}) {
      SCOPED_TRACE(std::to_string(nthreads) + name);
      std::string out = dir / name;
      mergeVcfChunks("Test", contigs, ranges, out.c_str(), nullptr, nthreads, nthreads == 8 ? &pool : nullptr);
      std::string got = readText(out);
      EXPECT_EQ(dataLines(got), expect);
      // The output starts with the fileformat header line.
      EXPECT_EQ(got.rfind("##fileformat=VCFv4.2\n", 0), 0u);
      if (GenomeIndex::hasGzExtension(name) && vcftest::haveTool("tabix")) {
        // tabix answers from our index: long END records reach far windows.
        for (const char* region : {"chr1:60000-60010", "chr2:20000-20100", "chrM:16000-16500"}) {
          std::string ours = quietTool("tabix " + quote(out) + " " + region);
          // bcftools reads the same file, so any difference comes from the index answering the
          // region query.
          std::string bt = quietTool("bcftools view -H -r " + std::string(region) + " " + quote(out));
          EXPECT_EQ(ours, bt) << region;
        }
      }
    }
  }
  pool.join();
}

// Small cases of the merge rules.
TEST(VcfMerge, Rules) {
  testutil::TempDir dir;
  std::vector<Contig> contigs = fixtureContigs();
  auto write = [&](const std::string& name, const std::string& text) {
    std::string p = dir / name;
    vcftest::writeFile(p, text);
    return p;
  };
  std::string one = write("a.vcf",
                          "chr1\t10\t.\tA\tG\t.\t.\t.\n"
                          "#a comment line in the middle\n"
                          "chrX\t11\t.\tA\tC\t.\t.\t.\n"
                          "chr1\t20\t.\tA\tC\t.\t.\t.\n");
  std::string two = write("b.vcf",
                          "chr1\t10\t.\tA\tC\t.\t.\t.\n"
                          "chr1\t20\t.\tA\tC\t.\t.\t.\n");
  std::string out = dir / "out.vcf";
  mergeVcfFiles("Test", contigs, {two, one, one}, out.c_str(), nullptr, 0, nullptr);
  // A path twice is read twice; duplicates adjacent; ties by text; the
  // unknown contig and the comment are gone.
  EXPECT_EQ(dataLines(testutil::readFile(out)),
            (std::vector<std::string>{"chr1\t10\t.\tA\tC\t.\t.\t.", "chr1\t10\t.\tA\tG\t.\t.\t.",
                                      "chr1\t10\t.\tA\tG\t.\t.\t.", "chr1\t20\t.\tA\tC\t.\t.\t.",
                                      "chr1\t20\t.\tA\tC\t.\t.\t.", "chr1\t20\t.\tA\tC\t.\t.\t."}));

  // An empty map and no header: an empty file and an index without records.
  mergeVcfChunks("Test", contigs, {}, out.c_str(), nullptr, 0, nullptr);
  EXPECT_EQ(testutil::readFile(out), "");
  // The index written beside the empty output loads and counts no records.
  std::unique_ptr<GenomeIndex> idx{GenomeIndex::createFor(out.c_str(), {})};
  ASSERT_TRUE(idx->load(out.c_str()));
  EXPECT_EQ(idx->recordCount, 0);

  // A range ending on a line start stops there.
  std::string text = "chr1\t5\t.\tA\tC\t.\t.\t.\nchr1\t6\t.\tA\tC\t.\t.\t.\n";
  std::string r = write("r.vcf", text);
  VcfRangeMap ranges;
  // The range ends at the byte after the first newline, exactly at the start of the second line.
  ranges[r].push_back({0, int64_t(text.find('\n') + 1)});
  mergeVcfChunks("Test", contigs, ranges, out.c_str(), nullptr, 0, nullptr);
  EXPECT_EQ(dataLines(testutil::readFile(out)), (std::vector<std::string>{"chr1\t5\t.\tA\tC\t.\t.\t."}));

  // Failures are errors naming the file, never a short output or a crash.
  struct Bad {
    std::string text;
    const char* message;
  } bad[] = {
      {"chr1\t5\t.\tA\tC\t.\t.\t.\nnotabs\n", "is corrupted"},
      {"chr1\t5\n", "is corrupted"},
      {"chr1\t50\t.\tA\tC\t.\t.\t.\nchr1\t40\t.\tA\tC\t.\t.\t.\n", "is not sorted"},
      {"chr2\t50\t.\tA\tC\t.\t.\t.\nchr1\t40\t.\tA\tC\t.\t.\t.\n", "is not sorted"},
  };
  for (const Bad& c : bad) {
    std::string p = write("bad.vcf", c.text);
    try {
      mergeVcfFiles("Test", contigs, {p}, out.c_str(), nullptr, 2, nullptr);
      ADD_FAILURE() << c.text;
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      // Every message starts with the name passed as the first argument.
      EXPECT_EQ(std::string(e.what()).rfind("Error: Test: ", 0), 0u) << e.what();
    }
  }
  // A missing input file is also an error, not an empty output.
  EXPECT_THROW(mergeVcfFiles("Test", contigs, {dir / "missing.vcf"}, out.c_str(), nullptr, 0, nullptr),
               RuntimeError);
}

TEST(SortedChunkWriter, ChunksAndRanges) {
  testutil::TempDir dir;
  std::string out = dir / "final.vcf";
  {
    // A writer that never receives a line creates no file and reports no range.
    SortedChunkWriter w("Test", out, "", 1000);
    w.close();
    EXPECT_TRUE(w.ranges.empty());
    EXPECT_EQ(listDir(dir.path()).size(), 0u);
  }
  std::vector<Contig> contigs = fixtureContigs();
  std::vector<std::string> lines = shuffledLines(9, 300);
  std::vector<std::unique_ptr<SortedChunkWriter>> writers;
  // The 5000-byte limit makes each writer flush several chunks into its one temporary file.
  for (int i = 0; i < 3; ++i) writers.push_back(std::make_unique<SortedChunkWriter>("Test", out, "", 5000));
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    std::string c = l.substr(0, l.find('\t'));
    // Any contig that is neither chr1 nor chr2 gets index 2.
    int ci = c == "chr1" ? 0 : c == "chr2" ? 1 : 2;
    writers[i % 3]->add(ci, std::atoi(l.c_str() + l.find('\t') + 1), l.c_str(), int(l.size()));
  }
  VcfRangeMap all;
  for (auto& w : writers) {
    w->close();
    ASSERT_EQ(w->ranges.size(), 1u);  // one file per writer
    const auto& list = w->ranges.begin()->second;
    // Each writer's ranges run back to back from offset 0 to the file's size, and there is more
    // than one chunk.
    ASSERT_GT(list.size(), 1u);
    EXPECT_EQ(list.front().first, 0);
    for (size_t k = 1; k < list.size(); ++k) EXPECT_EQ(list[k].first, list[k - 1].second);
    EXPECT_EQ(list.back().second, int64_t(fs::file_size(w->ranges.begin()->first)));
    for (const auto& [p, l] : w->ranges) all[p] = l;
  }
  VCFHeader header;
  std::string h = vcftest::headerText();
  MemoryIOHandle mem(h.data(), h.size());
  header.read(mem);
  std::string merged = dir / "merged.vcf";
  // Here the header is given explicitly, with four threads and no pool.
  mergeVcfChunks("Test", contigs, all, merged.c_str(), &header, 4, nullptr);
  for (auto& w : writers) w->removeTempFiles();
  // After the temporary files are removed, only the merged output and its .idx remain.
  EXPECT_EQ(listDir(dir.path()), (std::set<std::string>{"merged.vcf", "merged.vcf.idx"}));

  std::string unsorted = dir / "u.vcf";
  std::string text = h;
  for (const auto& l : lines) text += l;
  vcftest::writeFile(unsorted, text);
  if (vcftest::haveTool("bcftools")) {
    EXPECT_EQ(dataLines(testutil::readFile(merged)), bcftoolsSorted(dir.path(), unsorted));
  }

  // The flush limit reached exactly makes a chunk; identical lines both kept.
  SortedChunkWriter w("Test", out, dir.path(), 2 * 11);
  const char* line = "chr1\t5\tx\n";  // 9 bytes + NUL
  w.add(0, 5, line, 9);
  EXPECT_TRUE(w.ranges.empty());
  w.add(0, 5, line, 9);
  EXPECT_TRUE(w.ranges.empty());  // 20 < 22
  w.add(0, 5, line, 9);           // 30 >= 22
  ASSERT_EQ(w.ranges.size(), 1u);
  // The chunk holds all three identical lines, one after another.
  EXPECT_EQ(testutil::readFile(w.ranges.begin()->first), std::string(line) + line + line);
  w.close();
  w.removeTempFiles();
}

// A temporary name is unique and never one a user's file may hold.
TEST(TempName, UniqueAndClearFailure) {
  testutil::TempDir dir;
  // The name is made in the given directory from the output's base name without ".gz", followed by
  // '_', and it ends in ".gz". The file exists once the call returns.
  std::string a = makeTempFile(dir.path(), "/somewhere/out.vcf.gz", 3);
  std::string b = makeTempFile(dir.path(), "/somewhere/out.vcf.gz", 3);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind(dir / "out.vcf_", 0), 0u) << a;
  EXPECT_EQ(a.substr(a.size() - 3), ".gz");
  EXPECT_TRUE(fs::exists(a));
  // With an empty directory the temporary file sits beside the output.
  std::string c = makeTempFile("", dir / "x.vcf");
  EXPECT_EQ(c.rfind(dir / "x.vcf_", 0), 0u) << c;
  try {
    // A directory that does not exist raises an error naming it.
    makeTempFile(dir / "no/such/dir", "out.vcf");
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("no/such/dir"), std::string::npos) << e.what();
  }
}

// The fixture header is parsed from memory, so each sorter gets a fresh copy.
VCFHeader fixtureHeader() {
  VCFHeader header;
  std::string h = vcftest::headerText();
  MemoryIOHandle mem(h.data(), h.size());
  header.read(mem);
  return header;
}

TEST(VcfSorter, Groups) {
  std::vector<std::string> names;
  for (int i = 0; i < 3366; ++i) names.push_back(std::string("c") + std::to_string(i));
  std::vector<Contig> contigs(names.size());
  for (size_t i = 0; i < names.size(); ++i) contigs[i].name = names[i].c_str();
  VcfSorter sorter("Test", contigs, "/nonexistent/out.vcf", 10, 256);
  std::vector<int> sizes(256);
  for (int g : sorter.contigGroups()) ++sizes[size_t(g)];
  // 3366 contigs over 256 groups is 13 each with 38 left over: groups 0 to 37 get 14 and groups 38
  // to 255 get 13.
  EXPECT_EQ(sizes[0], 14);
  EXPECT_EQ(sizes[37], 14);
  EXPECT_EQ(sizes[38], 13);
  EXPECT_EQ(sizes[255], 13);
  std::vector<Contig> three = fixtureContigs();
  VcfSorter few("Test", three, "/nonexistent/out.vcf", 10, 8);
  // With fewer contigs than groups, each contig gets its own group.
  EXPECT_EQ(few.contigGroups(), (std::vector<int>{0, 1, 2}));
}

// Shuffled records through small chunks, with and without a pool, plain and
// BGZF: the output equals bcftools sort and nothing temporary remains; a
// file named like a predictable temporary name is left untouched.
TEST(VcfSorter, EqualsBcftoolsSortAndCleansUp) {
  if (!vcftest::haveTool("bcftools")) GTEST_SKIP() << "bcftools missing";
  testutil::TempDir dir, tmp;
  std::vector<Contig> contigs = fixtureContigs();
  std::vector<std::string> lines = shuffledLines(17, 2000);
  std::string text = vcftest::headerText();
  // A comment, a contig missing from the list and a line with no tab are mixed into the input. The
  // expected output, built from the clean copy, shows all three are dropped.
  std::string junk = "#junk\nchrUn\t5\t.\tA\tC\t.\t.\t.\nno tab here\n";
  text += junk;
  for (const auto& l : lines) text += l;
  std::string input = dir / "in.vcf";
  vcftest::writeFile(input, text);
  std::string clean = vcftest::headerText();
  for (const auto& l : lines) clean += l;
  vcftest::writeFile(tmp / "clean.vcf", clean);
  std::vector<std::string> expect = bcftoolsSorted(tmp.path(), tmp / "clean.vcf");
  fs::remove(tmp / "clean.vcf");
  // bcftools' own temporary files are removed so that tmp is empty for the checks below.
  shell("rm -rf " + quote(tmp / "bt") + "*");
  ASSERT_EQ(expect.size(), lines.size());

  // The name is shaped like a sorter temporary name. It must survive every run unchanged.
  std::string precious = dir / "out.vcf_tmp_0_0";
  vcftest::writeFile(precious, "precious");
  thread_coop pool;
  pool.spawn([](int32_t) {});
  pool.spawn([](int32_t) {});
  std::string first;
  for (bool usePool : {false, true}) {
    for (const char* name : {"out.vcf", "out.vcf.gz"}) {
      SCOPED_TRACE(std::string(name) + (usePool ? " pool" : ""));
      std::string out = dir / name;
      std::set<std::string> before = listDir(dir.path());
      {
        VcfSorter sorter("Test", contigs, out, 700, 2);
        sorter.setHeader(fixtureHeader());
        sorter.pool = usePool ? &pool : nullptr;
        sorter.addFile(input.c_str());
        sorter.close();
        sorter.close();  // a second close does nothing
      }
      std::string got = readText(out);
      EXPECT_EQ(dataLines(got), expect);
      if (first.empty()) first = got;
      // All four runs must give byte-identical text after decompression, with or without a pool
      // and plain or BGZF.
      EXPECT_EQ(got, first);
      // 21 characters is "##fileformat=VCFv4.2" plus its newline.
      EXPECT_EQ(got.rfind(vcftest::headerText().substr(0, 21), 0), 0u);
      std::set<std::string> after = listDir(dir.path());
      for (const auto& f : after) {
        // The only new files allowed are the output and its .idx or .tbi index.
        EXPECT_TRUE(before.count(f) || f == name || f == std::string(name) + ".idx" || f == std::string(name) + ".tbi")
            << "left behind: " << f;
      }
      if (GenomeIndex::hasGzExtension(name) && vcftest::haveTool("tabix")) {
        for (const char* region : {"chr1:70000-70050", "chr2:1-100000", "chrM:100-200"}) {
          EXPECT_EQ(quietTool("tabix " + quote(out) + " " + region),
                    quietTool("bcftools view -H -r " + std::string(region) + " " + quote(out)))
              << region;
        }
      }
    }
  }
  EXPECT_EQ(testutil::readFile(precious), "precious");
  pool.join();

  // A file whose last line has no newline: the line stays a line of its own.
  {
    std::string a = dir / "a.vcf", b = dir / "b.vcf", out = dir / "nl.vcf";
    // a.vcf ends without a newline. Its record must not run into the next file's record.
    vcftest::writeFile(a, vcftest::headerText() + "chr1\t9\t.\tA\tC\t.\t.\t.\tGT\t0/1\t0/1");
    vcftest::writeFile(b, vcftest::headerText() + "chr1\t5\t.\tA\tC\t.\t.\t.\tGT\t0/1\t0/1\n");
    sortVcfFiles("Test", contigs, {a, b}, out.c_str(), tmp.path(), nullptr, nullptr);
    EXPECT_EQ(dataLines(testutil::readFile(out)),
              (std::vector<std::string>{"chr1\t5\t.\tA\tC\t.\t.\t.\tGT\t0/1\t0/1", "chr1\t9\t.\tA\tC\t.\t.\t.\tGT\t0/1\t0/1"}));
  }

  // With a temp dir, temporary files go there and none remain.
  {
    std::string out = dir / "t.vcf";
    sortVcfFiles("Test", contigs, {input}, out.c_str(), tmp.path(), nullptr, nullptr);
    EXPECT_EQ(dataLines(testutil::readFile(out)), expect);
    // Nothing is left in tmp, which was emptied of bcftools' files above.
    EXPECT_TRUE(listDir(tmp.path()).empty());
  }
}

// Failures: an output that cannot be opened and a chunk that cannot be
// written both raise errors naming the file and leave no temporary file.
TEST(VcfSorter, FailuresLeaveNothing) {
  testutil::TempDir dir, tmp;
  std::vector<Contig> contigs = fixtureContigs();
  std::vector<std::string> lines = shuffledLines(23, 300);
  std::string text = vcftest::headerText();
  for (const auto& l : lines) text += l;
  std::string input = dir / "in.vcf";
  vcftest::writeFile(input, text);
  try {
    sortVcfFiles("Test", contigs, {input}, (dir / "no/such/out.vcf").c_str(), tmp.path(), nullptr, nullptr);
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("no/such/out.vcf"), std::string::npos) << e.what();
  }
  // The failure on the output path leaves no chunk behind in tmp.
  EXPECT_TRUE(listDir(tmp.path()).empty());

  // A file size limit makes chunk writes fail.
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  // SIGXFSZ is ignored so that a write past the size limit fails with an error instead of ending
  // the process.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  setrlimit(RLIMIT_FSIZE, &small);
  std::string message;
  try {
    VcfSorter sorter("Test", contigs, dir / "big.vcf", 100000, 2);
    // Chunks go to tmp, so the error message names tmp.
    sorter.tempDir = tmp.path();
    sorter.addFile(input.c_str());
    sorter.close();
  } catch (const RuntimeError& e) {
    message = e.what();
  }
  // The old limit and handler are restored before the checks, so gtest and later tests can write
  // files normally.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_NE(message.find("Failed to "), std::string::npos) << message;
  EXPECT_NE(message.find(tmp.path()), std::string::npos) << message;
  EXPECT_TRUE(listDir(tmp.path()).empty());

  // The chunk writer: a failed write is an error naming the file.
  setrlimit(RLIMIT_FSIZE, &small);
  signal(SIGXFSZ, SIG_IGN);
  message.clear();
  SortedChunkWriter w("Test", dir / "c.vcf", tmp.path(), 1 << 20);
  try {
    // Every line is added as contig 0, POS 1. Writing more than 4096 bytes fails during add or
    // close.
    for (const auto& l : lines) w.add(0, 1, l.c_str(), int(l.size()));
    w.close();
  } catch (const RuntimeError& e) {
    message = e.what();
  }
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_NE(message.find("Failed to write to file " + tmp.path()), std::string::npos) << message;
  // Even after the failed write, removeTempFiles leaves tmp empty.
  w.removeTempFiles();
  EXPECT_TRUE(listDir(tmp.path()).empty());
}

// Five million shuffled lines against bcftools sort; run with VQ_LONG_TESTS=1.
TEST(LongVcfSort, FiveMillionLines) {
  const char* on = std::getenv("VQ_LONG_TESTS");
  // The test runs only when the variable is exactly "1".
  if (!on || std::string(on) != "1") GTEST_SKIP() << "set VQ_LONG_TESTS=1";
  if (!vcftest::haveTool("bcftools")) GTEST_SKIP() << "bcftools missing";
  testutil::TempDir dir;
  std::string input = dir / "in.vcf";
  {
    std::ofstream out(input);
    out << vcftest::headerText();
    std::mt19937 rng(5);
    const char* bases = "ACGT";
    for (int i = 0; i < 5000000; ++i) {
      int c = int(rng() % 3);
      uint32_t len = c == 0 ? 150000 : c == 1 ? 100000 : 16569;
      // Each line gets a POS from 1 up to its contig's length, and random bases, DP values and two
      // genotypes.
      out << vcftest::contigOrder()[size_t(c)] << '\t' << 1 + rng() % len << "\t.\t" << bases[rng() % 4] << '\t'
          << bases[rng() % 4] << "\t50\tPASS\tDP=" << rng() % 90 << "\tGT:DP\t0/1:" << rng() % 40 << "\t1/1:"
          << rng() % 40 << '\n';
    }
  }
  std::vector<Contig> contigs = fixtureContigs();
  thread_coop pool;
  for (int i = 0; i < 4; ++i) pool.spawn([](int32_t) {});
  std::string out = dir / "out.vcf";
  sortVcfFiles("Test", contigs, {input}, out.c_str(), dir.path(), nullptr, &pool);
  pool.join();
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  // ru_maxrss is in kilobytes here, so the bound is 2 GiB of peak memory.
  EXPECT_LT(ru.ru_maxrss, 2L * 1024 * 1024) << "peak KB";
  // Our ties are in byte order of the whole line, which a C-locale sort
  // by contig and POS falls back to.
  std::string ours = shell("grep -v '^#' " + quote(out) + " | md5sum");
  // The contig names chr1, chr2 and chrM are already in byte order, so sorting CHROM as text and
  // POS numerically puts bcftools' lines in the fixture order. Ties fall back to the whole line.
  std::string theirs =
      quietTool("bcftools sort -m 1G -T " + quote(dir / "bt") + " " + quote(input) +
                    " | bcftools view -H | LC_ALL=C sort -t\"$(printf '\\t')\" -k1,1 -k2,2n | md5sum",
                nullptr, testutil::kBcftoolsSortProgress);
  EXPECT_EQ(ours, theirs);
  std::set<std::string> left = listDir(dir.path());
  // Besides the input, only the output and its .idx remain, so neither sort left temporary files
  // in dir.
  EXPECT_EQ(left, (std::set<std::string>{"in.vcf", "out.vcf", "out.vcf.idx"}));
}

}  // namespace
