// Records at POS 0, where VCF places a telomeric breakend before a contig's
// first base, and records whose POS cannot be placed at all, through the
// merge, the external sort, index building, the writer and the cache.
// POS 0 sorts first, as bcftools sort puts it; tabix reading our index finds
// what it finds with an index of its own; the cache returns what bcftools
// view returns for a region.  An unplaceable POS is an error naming the
// file, never a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/coop.h"
#include "base/error.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VcfMerge.h"
#include "readdata/vcf/VcfSorter.h"
#include "testutil.h"

namespace {

using testutil::quote;
using testutil::shell;
namespace fs = std::filesystem;

std::vector<std::string> dataLines(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& l : testutil::lines(text)) {
    if (!l.empty() && l[0] != '#') out.push_back(l);
  }
  return out;
}

std::string readText(const std::string& path) {
  if (GenomeIndex::hasGzExtension(path.c_str())) return shell("gzip -dc " + quote(path));
  return testutil::readFile(path);
}

// CHROM to ALT of a record line.
std::string key(const std::string& line) {
  size_t p = 0;
  for (int i = 0; i < 5 && p != std::string::npos; ++i) p = line.find('\t', p + 1);
  return line.substr(0, p);
}

// The records our cache returns for [start, end) of a contig, as keys.
std::vector<std::string> cacheWindow(const std::string& path, const std::string& contig, uint32_t start,
                                     uint32_t end) {
  VCFCache cache(path.c_str());
  cache.setContig(contig.c_str());
  cache.load(start, end);
  std::vector<const VCFCache::Event*> events;
  cache.get(start, end, events);
  std::vector<std::string> keys;
  for (const VCFCache::Event* e : events) {
    std::string k = e->line;
    for (int c = 1; c <= 4; ++c) k += std::string("\t") + e->column(c);
    keys.push_back(k);
  }
  return keys;
}

// htslib's tabix reader (in tabix and in bcftools) notes every line with
// POS 0 it reads, whoever wrote the file: the one thing it may say here.
const char* const kTabixPosZeroNote =
    R"(\[W::tbx_parse1\] Coordinate <= 0 detected\. Did you forget to use the -0 option\?)";

// `file` (a sorted VCF) compressed and indexed by bgzip and tabix.
std::string tabixCopy(const std::string& file, const std::string& gz) {
  testutil::quietTool("gzip -dc -f " + quote(file) + " | bgzip -c > " + quote(gz) + " && tabix -f -p vcf " + quote(gz),
                      nullptr, kTabixPosZeroNote);
  return gz;
}

std::string tabixQuery(const std::string& gz, const std::string& region) {
  return testutil::quietTool("tabix " + quote(gz) + " " + quote(region), nullptr, kTabixPosZeroNote);
}

bool haveTools() {
  return testutil::haveTool("bcftools") && testutil::haveTool("tabix") && testutil::haveTool("bgzip");
}

// Contigs named by `names`, which must outlive the list.
std::vector<Contig> contigList(const std::vector<std::string>& names) {
  std::vector<Contig> list;
  for (const std::string& n : names) {
    Contig c;
    c.name = n.c_str();
    c.length = 300000;
    list.push_back(c);
  }
  return list;
}

const std::vector<std::string> kContigs = {"chr1", "chr2"};
const std::vector<std::string> kSpecContigs = {"1", "<1>"};

const char kHeader[] =
    "##fileformat=VCFv4.3\n"
    "##contig=<ID=chr1,length=300000>\n"
    "##contig=<ID=chr2,length=300000>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

// Telomeric breakends at POS 0 with records after them on their contigs.
const std::vector<std::string> kRecords = {
    "chr1\t0\tt1\tN\t.[chr1:100[\t.\t.\t.",  "chr1\t0\tt2\tNA\tN\t.\t.\t.", "chr1\t1\ta\tA\tC\t.\t.\t.",
    "chr1\t5\tb\tA\tC\t.\t.\t.",             "chr1\t20000\tc\tA\tC\t.\t.\t.", "chr2\t0\tt3\tN\tN[chr2:50[\t.\t.\t.",
    "chr2\t3\td\tA\tG\t.\t.\t.",
};

// Sort and merge put POS 0 where bcftools sort does and index it so that
// tabix and our cache find every record they find in a file indexed by
// tabix itself.
TEST(VcfPlacement, SortAndMergeLikeBcftools) {
  if (!haveTools()) GTEST_SKIP() << "bcftools, tabix or bgzip missing";
  testutil::TempDir dir, tmp;
  const std::vector<Contig> contigs = contigList(kContigs);
  std::vector<std::string> shuffled = kRecords;
  std::reverse(shuffled.begin(), shuffled.end());
  std::string text = kHeader;
  for (const std::string& l : shuffled) text += l + "\n";
  const std::string unsorted = dir / "unsorted.vcf";
  testutil::writeFile(unsorted, text);
  std::vector<std::string> expected =
      dataLines(testutil::quietTool("bcftools sort -T " + quote(tmp / "bt") + " " + quote(unsorted), nullptr,
                                    testutil::kBcftoolsSortProgress));
  // Equal positions in text order, the tie order of our merge.
  std::stable_sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
    std::string ka = a.substr(0, a.find('\t', a.find('\t') + 1)), kb = b.substr(0, b.find('\t', b.find('\t') + 1));
    return ka == kb && a < b;
  });
  ASSERT_EQ(expected.size(), kRecords.size());
  ASSERT_EQ(expected.front().substr(0, 7), "chr1\t0\t");

  // Two sorted halves for the merge.
  std::string half[2] = {kHeader, kHeader};
  for (size_t i = 0; i < expected.size(); ++i) half[i % 2] += expected[i] + "\n";
  const std::string a = dir / "a.vcf", b = dir / "b.vcf";
  testutil::writeFile(a, half[0]);
  testutil::writeFile(b, half[1]);

  const char* regions[] = {"chr1:1-1", "chr1:1-5", "chr2:1-1", "chr1:2-2", "chr1:6-300000", "chr2:2-300000"};
  for (const char* how : {"sort", "merge"}) {
    for (const char* name : {"out.vcf", "out.vcf.gz"}) {
      SCOPED_TRACE(std::string(how) + " into " + name);
      const std::string out = dir / name;
      if (std::string(how) == "sort") {
        sortVcfFiles("Test", contigs, {unsorted}, out.c_str(), tmp.path(), nullptr, nullptr);
      } else {
        mergeVcfFiles("Test", contigs, {a, b}, out.c_str(), nullptr, 2, nullptr);
      }
      EXPECT_EQ(dataLines(readText(out)), expected);
      const std::string theirs = tabixCopy(out, dir / "theirs.vcf.gz");
      for (const char* region : regions) {
        SCOPED_TRACE(region);
        if (GenomeIndex::hasGzExtension(name)) {
          EXPECT_EQ(tabixQuery(out, region), tabixQuery(theirs, region));
        }
        std::string contig(region, std::strchr(region, ':'));
        uint32_t start = uint32_t(std::stoul(std::strchr(region, ':') + 1)) - 1;
        uint32_t end = uint32_t(std::stoul(std::strrchr(region, '-') + 1));
        // At the first base bcftools leaves out a POS 0 record whose REF
        // reaches into the contig, which the cache returns: not compared.
        if (start == 0) continue;
        std::vector<std::string> want;
        for (const std::string& l :
             testutil::lines(testutil::quietTool("bcftools view -H -r " + quote(region) + " " + quote(theirs),
                                                 nullptr, kTabixPosZeroNote)))
          want.push_back(key(l));
        EXPECT_EQ(cacheWindow(out, contig, start, end), want);
      }
    }
  }
}

// A file that readers must accept, with POS 0 at its start and a contig
// named "<1>": read through the cache with tabix's index and with ours,
// sorted and merged.
TEST(VcfPlacement, HtsSpecsBodyIdFile) {
  if (!haveTools()) GTEST_SKIP() << "bcftools, tabix or bgzip missing";
  testutil::AbsentData absent;
  std::vector<std::string> files;
  for (const char* version : {"4.1", "4.2", "4.3"}) {
    std::string f = testutil::realData("hts-specs/vcf/" + std::string(version) + "/passed/passed_body_id.vcf");
    if (absent.have({f})) files.push_back(f);
  }
  const std::vector<Contig> contigs = contigList(kSpecContigs);
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    testutil::TempDir dir;
    const std::vector<std::string> records = dataLines(testutil::readFile(file));
    ASSERT_EQ(records.size(), 4u);
    ASSERT_EQ(records.front().substr(0, 4), "1\t0\t");
    // What a region read returns: every record but the one before the first
    // base (bcftools view -r leaves it out too).
    auto placed = [&](const std::string& contig) {
      std::vector<std::string> keys;
      for (const std::string& l : records) {
        if (l.substr(0, l.find('\t')) == contig && l.compare(contig.size() + 1, 2, "0\t") != 0) keys.push_back(key(l));
      }
      return keys;
    };

    const std::string theirs = tabixCopy(file, dir / "theirs.vcf.gz");
    const std::string ours = dir / "ours.vcf.gz";
    compressAndIndexVcf("Test", nullptr, file.c_str(), ours.c_str());
    const std::string plain = dir / "plain.vcf";
    fs::copy_file(file, plain);
    compressAndIndexVcf("Test", nullptr, plain.c_str(), nullptr);
    for (const std::string& path : {theirs, ours, plain}) {
      SCOPED_TRACE(path);
      for (const char* contig : {"1", "<1>"}) EXPECT_EQ(cacheWindow(path, contig, 0, 300000), placed(contig));
      VCFCache cache(path.c_str());
      VCFHeader header;
      std::vector<char> buffer;
      const VCFCache::Event* first = cache.readHeaderAndFirst(header, buffer);
      ASSERT_NE(first, nullptr);
      EXPECT_EQ(key(std::string(first->line) + "\t" + first->column(1) + "\t" + first->column(2) + "\t" +
                    first->column(3) + "\t" + first->column(4)),
                key(records.front()));
    }
    for (const char* region : {"1:1-1", "1:1-2", "<1>:123456-123456", "<1>:200000-300000"}) {
      EXPECT_EQ(tabixQuery(ours, region), tabixQuery(theirs, region)) << region;
    }

    const std::string sorted = dir / "sorted.vcf.gz", merged = dir / "merged.vcf";
    sortVcfFiles("Test", contigs, {file}, sorted.c_str(), dir.path(), nullptr, nullptr);
    mergeVcfFiles("Test", contigs, {file}, merged.c_str(), nullptr, 0, nullptr);
    EXPECT_EQ(dataLines(readText(sorted)), records);
    EXPECT_EQ(dataLines(readText(merged)), records);
    EXPECT_EQ(tabixQuery(sorted, "1:1-1"), tabixQuery(theirs, "1:1-1"));
  }
  VQ_SKIP_IF_ABSENT(absent);
}

// A POS that is no position is refused with an error naming the file, by
// the merge, the sort and index building alike; nothing is left under the
// output's name.
TEST(VcfPlacement, UnplaceablePositionsAreRefused) {
  testutil::TempDir dir, tmp;
  const std::vector<Contig> contigs = contigList(kContigs);
  const std::string out = dir / "out.vcf.gz";
  for (const char* pos : {"-1", "x", "", "1e3", "12a", "99999999999"}) {
    SCOPED_TRACE(std::string("POS '") + pos + "'");
    const std::string input = dir / "in.vcf";
    testutil::writeFile(input, std::string(kHeader) + "chr1\t1\t.\tA\tC\t.\t.\t.\nchr1\t" + pos +
                                   "\t.\tA\tC\t.\t.\t.\nchr1\t9\t.\tA\tC\t.\t.\t.\n");
    struct Run {
      const char* what;
      std::function<void()> call;
      const char* message;
    };
    const Run runs[] = {
        {"merge", [&] { mergeVcfFiles("Test", contigs, {input}, out.c_str(), nullptr, 2, nullptr); },
         "Invalid position"},
        {"sort", [&] { sortVcfFiles("Test", contigs, {input}, out.c_str(), tmp.path(), nullptr, nullptr); },
         "Invalid position at line 6 of file"},
        {"index", [&] { compressAndIndexVcf("Test", nullptr, input.c_str(), out.c_str()); }, "Invalid position"},
    };
    for (const Run& r : runs) {
      SCOPED_TRACE(r.what);
      fs::remove(out);
      try {
        r.call();
        ADD_FAILURE() << "accepted";
      } catch (const RuntimeError& e) {
        const std::string m = e.what();
        EXPECT_NE(m.find(r.message), std::string::npos) << m;
        EXPECT_NE(m.find(input), std::string::npos) << m;
      }
      EXPECT_FALSE(testutil::exists(out));
    }
  }
}

// A writer given a record before the last one of its contig refuses it with
// an error instead of stopping the program in its index, with block
// compression on a pool and without.
TEST(VcfPlacement, WriterRefusesRecordsOutOfOrder) {
  testutil::TempDir dir;
  thread_coop pool;
  pool.spawn([](int32_t) {});
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "pool" : "no pool");
    const std::string out = dir / "w.vcf.gz";
    VCFWriter writer("Test");
    writer.open(out.c_str());
    if (async) writer.setAsync(&pool);
    writer.index->setContigs(contigList(kContigs));
    writer.beginContig("chr1");
    { VCFWriter::RecordScope r(writer, 0, 1); r.printf("chr1\t0\t.\tN\t.[chr1:100[\t.\t.\t.\n"); }
    { VCFWriter::RecordScope r(writer, 99, 100); r.printf("chr1\t100\t.\tA\tC\t.\t.\t.\n"); }
    try {
      VCFWriter::RecordScope r(writer, 49, 50);
      r.printf("chr1\t50\t.\tA\tC\t.\t.\t.\n");
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find("chr1:50 follows one at chr1:100"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(out), std::string::npos) << e.what();
      continue;
    }
    ADD_FAILURE() << "accepted";
  }
  pool.join();
}

// Finished files appended out of genome order are refused naming the file,
// instead of stopping the program in the index or writing an unsorted file:
// a contig taken up again, or a file whose first record lies before the
// first of the file before it on the same contig.  In order, parts of one
// contig join.
TEST(VcfPlacement, AppendedFilesOutOfGenomeOrderAreRefused) {
  testutil::TempDir dir;
  const struct {
    const char* first;
    const char* second;
    const char* refusal;  // null: joined
    const char* indexed = nullptr;  // joined BGZF only: what `bcftools index -n` says
  } cases[] = {
      {"chr1\t5\t.\tA\tC\t.\t.\t.\nchr2\t5\t.\tA\tC\t.\t.\t.\n", "chr1\t9\t.\tA\tC\t.\t.\t.\n",
       " has records of contig chr1 after another contig"},
      {"chr1\t9\t.\tA\tC\t.\t.\t.\nchr1\t12\t.\tA\tC\t.\t.\t.\n", "chr1\t5\t.\tA\tC\t.\t.\t.\n",
       " starts at chr1:5, before the file before it"},
      {"chr1\t5\t.\tA\tC\t.\t.\t.\n", "chr1\t9\t.\tA\tC\t.\t.\t.\nchr2\t1\t.\tA\tC\t.\t.\t.\n", nullptr},
      // The joined index counts the records of both parts, not their chunks.
      {"chr1\t5\t.\tA\tC\t.\t.\t.\nchr1\t7\t.\tA\tC\t.\t.\t.\nchr1\t8\t.\tA\tC\t.\t.\t.\n",
       "chr1\t9\t.\tA\tC\t.\t.\t.\nchr2\t1\t.\tA\tC\t.\t.\t.\nchr2\t3\t.\tA\tC\t.\t.\t.\n", nullptr, "6\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const std::string ext : {".vcf.gz", ".vcf"}) {
      if (c.indexed && ext == ".vcf") continue;
      SCOPED_TRACE(std::string(c.second) + ext);
      auto indexed = [&](const std::string& name, const std::string& body) {
        const std::string plain = dir / (name + ".vcf"), path = dir / (name + ext);
        testutil::writeFile(plain, std::string(kHeader) + body);
        compressAndIndexVcf("Test", nullptr, plain.c_str(), ext == ".vcf" ? nullptr : path.c_str());
        return path;
      };
      const std::string tag = std::to_string(n++);
      const std::string a = indexed("a" + tag, c.first), b = indexed("b" + tag, c.second);
      const std::string out = dir / ("out" + tag + ext);
      VCFWriter writer("Test");
      writer.open(out.c_str());
      writer.appendFile(a.c_str());
      try {
        writer.appendFile(b.c_str());
        writer.close();
        EXPECT_EQ(c.refusal, nullptr) << "accepted";
        if (!c.refusal) {
          const std::string text = ext == ".vcf" ? testutil::readFile(out) : testutil::shell("bgzip -dc " + out);
          EXPECT_EQ(text, std::string(kHeader) + c.first + c.second);
          if (c.indexed && testutil::haveTool("bcftools")) {
            EXPECT_EQ(testutil::shell("bcftools index -n " + out), c.indexed);
          }
        }
      } catch (const RuntimeError& e) {
        ASSERT_NE(c.refusal, nullptr) << e.what();
        EXPECT_NE(std::string(e.what()).find("File " + b + c.refusal), std::string::npos) << e.what();
      }
    }
  }
}

}  // namespace
