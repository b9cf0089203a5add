// The VCF cache against bcftools: the records it returns for a window are
// exactly those `bcftools view -H -r` prints for it, on real files and on
// files of our own writer; window walks, restarts and failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFRecord.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/vcf_testutil.h"

namespace {

using vcftest::quote;
using vcftest::shell;

// A half-open, 0-based window on one contig, the unit both the cache and bcftools are asked about.
struct Window {
  std::string contig;
  uint32_t start, end;  // 0-based, exclusive
  std::string region() const {
    // Converts to bcftools' 1-based inclusive region: start 99, end 100 becomes "chr1:100-100",
    // the single base at 0-based 99.
    return contig + ":" + std::to_string(start + 1) + "-" + std::to_string(end);
  }
};

// CHROM to ALT of a line: how the two sides are compared (bcftools may
// reformat the later columns).
std::string key(const std::string& line) {
  // Stops on the fifth tab, so the substring keeps CHROM, POS, ID, REF and ALT without the tab
  // after ALT; a line with fewer than five tabs leaves p at npos and is kept whole.
  size_t p = 0;
  for (int i = 0; i < 5 && p != std::string::npos; ++i) p = line.find('\t', p + 1);
  return line.substr(0, p);
}

// Whose file bcftools reads: ours must draw no warning; the real files are
// other writers' and some do.
enum class Writer { kOurs, kOther };

std::string bcftools(const std::string& args, Writer writer) {
  // Files of other writers have their stderr discarded so their warnings do not matter; ours go
  // through the test utility's quiet runner instead.
  if (writer == Writer::kOurs) return testutil::quietTool("bcftools " + args);
  return shell("bcftools " + args + " 2>/dev/null");
}

std::vector<std::string> bcftoolsWindow(const std::string& file, const Window& w, Writer writer) {
  // view -H prints the records bcftools finds for the region with no header lines, each reduced to
  // its five-column key.
  std::istringstream in(bcftools("view -H -r " + quote(w.region()) + " " + quote(file), writer));
  std::vector<std::string> keys;
  for (std::string line; std::getline(in, line);) keys.push_back(key(line));
  return keys;
}

// Builds the same key as key() from a cache event: line is the contig text alone, pos is 0-based
// and gets 1 added (widened first), and columns 2 to 4 are ID, REF and ALT.
std::string eventKey(const VCFCache::Event& e) {
  std::string k = e.line;
  k += '\t';
  k += std::to_string(uint64_t(e.pos) + 1);
  for (int c = 2; c <= 4; ++c) {
    k += '\t';
    k += e.column(c);
  }
  return k;
}

std::vector<std::string> cacheWindow(VCFCache& cache, const Window& w) {
  // The calls go setContig, load, get, as in every test here; get fills the list with the loaded
  // events that meet the window.
  cache.setContig(w.contig.c_str());
  cache.load(w.start, w.end);
  std::vector<const VCFCache::Event*> events;
  cache.get(w.start, w.end, events);
  std::vector<std::string> keys;
  for (const auto* e : events) keys.push_back(eventKey(*e));
  return keys;
}

// Every record of the file with its span as bcftools sees it (END honoured).
struct Span {
  std::string contig;
  uint32_t start, end;
  std::string key;
};
// Every record's span as bcftools reports it: start is POS minus one and %END is used as the
// exclusive end, so POS 95 with END=150 gives [94, 150).
std::vector<Span> bcftoolsSpans(const std::string& file, Writer writer) {
  std::istringstream in(
      bcftools("query -f '%CHROM\\t%POS\\t%END\\t%ID\\t%REF\\t%ALT\\n' " + quote(file), writer));
  std::vector<Span> spans;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string chrom, pos, end, id, ref, alt;
    std::getline(f, chrom, '\t');
    std::getline(f, pos, '\t');
    std::getline(f, end, '\t');
    std::getline(f, id, '\t');
    std::getline(f, ref, '\t');
    std::getline(f, alt, '\t');
    // The key is laid out as in key() and eventKey() so that walk expectations compare directly
    // with cache results.
    Span s{chrom, uint32_t(std::stoul(pos) - 1), uint32_t(std::stoul(end)), chrom + "\t" + pos + "\t" + id + "\t" + ref + "\t" + alt};
    spans.push_back(s);
  }
  return spans;
}

// Random windows on the file's contigs plus direct bcftools calls, then
// consecutive windows walked over each contig with the expected records
// taken from bcftools' own spans.
void compareWithBcftools(const std::string& name, const std::string& file, Writer writer,
                         const std::string& cachePath, uint32_t seed, int randomWindows, uint32_t walkStep) {
  SCOPED_TRACE(name);
  std::vector<Span> spans = bcftoolsSpans(file, writer);
  ASSERT_FALSE(spans.empty());
  // Contigs keep their first-seen order, and extent holds the largest end per contig so random
  // windows and walks can pass the last record.
  std::map<std::string, uint32_t> extent;  // contig -> largest end
  std::vector<std::string> order;
  for (const Span& s : spans) {
    if (!extent.count(s.contig)) order.push_back(s.contig);
    // start + 1 gives a record at least one base even when its END lies at or before its start.
    extent[s.contig] = std::max({extent[s.contig], s.end, s.start + 1});
  }
  VCFCache primary(cachePath.c_str());
  // Queries go through a copy of the primary cache, so copying is covered as well.
  VCFCache cache(primary);
  std::mt19937 rng(seed);
  for (int i = 0; i < randomWindows; ++i) {
    const std::string& c = order[rng() % order.size()];
    // Ten positions past the extent let random windows also fall where there are no records.
    uint32_t len = extent[c] + 10;
    uint32_t s = uint32_t(rng() % len);
    // Windows are at least one base wide and are clipped to len; with an extent of 300, len is 310
    // and the extra width is drawn below 103.
    uint32_t e = std::min(len, s + 1 + uint32_t(rng() % std::max<uint32_t>(len / 3, 2)));
    Window w{c, s, e};
    EXPECT_EQ(cacheWindow(cache, w), bcftoolsWindow(file, w, writer)) << w.region();
  }
  for (const std::string& c : order) {
    uint32_t len = extent[c] + walkStep;
    // Consecutive windows of walkStep from 0 to past the extent; each walk reuses the cache's
    // state from the window before it.
    for (uint32_t s = 0; s < len; s += walkStep) {
      Window w{c, s, s + walkStep};
      std::vector<std::string> expect;
      for (const Span& sp : spans) {
        // Half-open overlap test, with zero-length spans counted as one base as in the extent.
        if (sp.contig == c && sp.start < w.end && std::max(sp.end, sp.start + 1) > w.start) expect.push_back(sp.key);
      }
      // ASSERT stops at the first failing window, which the region in the message names.
      ASSERT_EQ(cacheWindow(cache, w), expect) << w.region();
    }
  }
}

// tabix is needed too because the test compresses and indexes its inputs itself.
bool haveBcftools() { return vcftest::haveTool("bcftools") && vcftest::haveTool("tabix"); }

TEST(VcfCache, RealFilesMatchBcftools) {
  if (!haveBcftools()) GTEST_SKIP() << "bcftools or tabix missing";
  const std::string corpus = testutil::realData("hts-specs/vcf");
  const std::string nucleus = testutil::realData("nucleus/test_samples.vcf.gz");
  const std::string giabSource = testutil::realData("freebayes-tiny/NA12878.chr22.tiny.giab.vcf");
  VQ_SKIP_WITHOUT(corpus, nucleus, giabSource);
  testutil::TempDir dir;
  int n = 0, tested = 0;
  // Every .vcf under each version's passed directory is compressed, indexed and compared.
  for (const auto& version : std::filesystem::directory_iterator(corpus)) {
    std::string passed = version.path().string() + "/passed";
    if (!std::filesystem::is_directory(passed)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(passed)) {
      if (entry.path().extension() != ".vcf") continue;
      // n numbers the copies, and its value is reused as the file's random seed below.
      std::string gz = dir / (std::to_string(n++) + ".vcf.gz");
      int status = 0;
      shell("bgzip -c " + quote(entry.path().string()) + " > " + quote(gz) + " && tabix -p vcf " + quote(gz) +
                " 2>/dev/null",
            &status);
      if (status != 0) continue;  // tabix refuses it (unsorted or malformed)
      if (bcftoolsSpans(gz, Writer::kOther).empty()) continue;
      // bcftools honours END only when the header declares it.
      std::string text = testutil::readFile(entry.path().string());
      // A file using END without declaring it would make bcftools and the cache disagree on spans,
      // so it is left out.
      if (text.find("END=") != std::string::npos && text.find("##INFO=<ID=END,") == std::string::npos) continue;
      // The indexed copy is both bcftools' input and the cache's, with three random windows and a
      // walk step of 97.
      compareWithBcftools(entry.path().string(), gz, Writer::kOther, gz, uint32_t(n), 3, 97);
      ++tested;
    }
  }
  // Guards against a corpus so mostly skipped that the loop proves little.
  EXPECT_GT(tested, 50);

  // This file is already compressed and indexed and is used as it stands, so the walk step is very
  // long.
  compareWithBcftools("nucleus", nucleus, Writer::kOther, nucleus, 7, 12, 20000000);

  std::string giab = dir / "giab.vcf.gz";
  shell("bgzip -c " + quote(giabSource) + " > " + quote(giab) + " && tabix -p vcf " + quote(giab));
  compareWithBcftools("giab", giab, Writer::kOther, giab, 8, 12, 500);
}

// Files of our own writer: BGZF with a tabix index and plain with a linear
// index hold the same records, so bcftools on the first is the oracle of both.
TEST(VcfCache, OwnWriterFilesMatchBcftools) {
  if (!haveBcftools()) GTEST_SKIP() << "bcftools or tabix missing";
  testutil::TempDir dir;
  std::vector<vcftest::GenRecord> records = vcftest::generateRecords(11, 700);
  std::string text = vcftest::headerText();
  for (const auto& r : records) text += r.line + "\n";
  std::string plain = dir / "in.vcf", gz = dir / "own.vcf.gz", idx = dir / "own.vcf";
  vcftest::writeFile(plain, text);
  compressAndIndexVcf("Test", nullptr, plain.c_str(), gz.c_str());
  std::filesystem::copy_file(plain, idx);
  compressAndIndexVcf("Test", nullptr, idx.c_str(), nullptr);
  ASSERT_TRUE(std::filesystem::exists(idx + ".idx"));
  compareWithBcftools("own.gz", gz, Writer::kOurs, gz, 21, 25, 7919);
  // bcftools still reads the compressed file while the cache reads the plain one through its
  // linear index, since both hold the same records.
  compareWithBcftools("own.idx", gz, Writer::kOurs, idx, 22, 25, 7919);
}

// Windows with records before, inside and after them; loads in every order.
TEST(VcfCache, WindowRules) {
  testutil::TempDir dir;
  std::string path = dir / "w.vcf.gz";
  std::string text = vcftest::headerText();
  // (pos, ref length or END)
  text += "chr1\t90\t.\tACGTACGTACGT\tA\t.\t.\t.\tGT\t0/1\t0/1\n";   // [89, 101)
  text += "chr1\t95\t.\tA\t<DEL>\t.\t.\tEND=150\tGT\t0/1\t0/1\n";   // [94, 150)
  text += "chr1\t99\t.\tAC\tA\t.\t.\tDP=3\tGT\t0/1\t0/1\n";         // [98, 100)
  text += "chr1\t100\t.\tA\tC\t.\t.\tXEND=5;END=102\tGT\t0/1\t0/1\n";  // END after ';'
  text += "chr1\t101\t.\tAAA\tC\t.\t.\tXEND=900\tGT\t0/1\t0/1\n";  // [100, 103): XEND is not END
  text += "chr1\t300\t.\tA\tC\t.\t.\t.\tGT\t0/1\t0/1\n";
  for (int p = 5000; p < 40000; p += 1000) text += "chr1\t" + std::to_string(p) + "\t.\tA\tC\t.\t.\t.\tGT\t0/1\t0/1\n";
  vcftest::writeFile(dir / "w.vcf", text);
  compressAndIndexVcf("Test", nullptr, (dir / "w.vcf").c_str(), path.c_str());

  VCFCache cache(path.c_str());
  auto positions = [&](uint32_t s, uint32_t e) {
    std::vector<std::string> keys = cacheWindow(cache, {"chr1", s, e});
    std::vector<int> pos;
    // Each key starts "chr1\t", so skipping five characters reaches POS.
    for (const std::string& k : keys) pos.push_back(std::stoi(k.substr(5)));
    return pos;
  };
  struct Case {
    uint32_t start, end;
    std::vector<int> expect;
  };
  // Each case lists the POS of every record meeting the window: [101, 102) gets 95 ([94, 150)),
  // 100 ([99, 102)) and 101 ([100, 103)), while 90 ends at 101 and drops out.
  const Case cases[] = {
      {99, 100, {90, 95, 99, 100}},
      {100, 101, {90, 95, 100, 101}},
      {101, 102, {95, 100, 101}},
      {102, 103, {95, 101}},
      {149, 150, {95}},
      {150, 299, {}},
      {150, 300, {300}},
      {5999, 7000, {6000, 7000}},
      {0, 90, {90}},  // backwards: reread from the index
      {38999, 50000, {39000}},
  };
  // The cases run in table order, so later windows depend on the cache state the earlier ones
  // left, including the step back to 0.
  for (const Case& c : cases) EXPECT_EQ(positions(c.start, c.end), c.expect) << c.start << "-" << c.end;

  // The parsed spans of the first records.
  cache.setContig("chr1");
  cache.load(0, 200);
  std::vector<const VCFCache::Event*> ev;
  cache.get(0, 200, ev);
  ASSERT_GE(ev.size(), 5u);
  // Spans as parsed: REF length gives [89, 101), END=150 wins for the deletion, END after ';'
  // gives 102, and XEND is ignored so REF length gives 103.
  EXPECT_EQ(ev[0]->pos, 89u);
  EXPECT_EQ(ev[0]->end, 101u);
  EXPECT_EQ(ev[1]->end, 150u);
  EXPECT_EQ(ev[3]->end, 102u);
  EXPECT_EQ(ev[4]->end, 103u);
  EXPECT_EQ(ev[0]->columnCount, 8u);
  // A contig with no records in the file loads without error and returns nothing.
  cache.setContig("chr2");  // no records there
  cache.load(0, 1000);
  ev.clear();
  cache.get(0, 1000, ev);
  EXPECT_TRUE(ev.empty());
}

// Nearby windows read on without seeking; a far one seeks.
TEST(VcfCache, NearbyWindowsReadOn) {
  testutil::TempDir dir;
  std::string text = vcftest::headerText();
  for (int p = 50; p < 20000; p += 37) text += "chr1\t" + std::to_string(p) + "\t.\tA\tC\t.\t.\t.\tGT\t0/1\t0/1\n";
  vcftest::writeFile(dir / "n.vcf", text);
  std::string path = dir / "n.vcf";
  compressAndIndexVcf("Test", nullptr, path.c_str(), nullptr);
  VCFCache cache(path.c_str());
  cache.setContig("chr1");
  cache.load(100, 200);
  cache.load(200, 300);
  // Three adjacent windows cost one seek: the first load seeks and the next two read on.
  cache.load(300, 1500);
  EXPECT_EQ(cache.stats().seeks, 1);
  // This window starts 2200 past the previous end, far enough that the cache seeks again.
  cache.load(1500 + 2000 + 200, 4000);
  EXPECT_EQ(cache.stats().seeks, 2);
  std::vector<const VCFCache::Event*> ev;
  cache.get(3700, 4000, ev);
  ASSERT_FALSE(ev.empty());
  // Records lie at POS 50 + 37k; the first at 0-based 3700 or later is POS 3713 (0-based 3712),
  // since POS 3676 is 0-based 3675.
  EXPECT_EQ(ev.front()->pos + 1, 3713u);
}

// Lines longer than a block are kept whole.
TEST(VcfCache, LongLines) {
  testutil::TempDir dir;
  std::string text = vcftest::headerText();
  text += "chr1\t10\t.\tA\tC\t.\t.\t.\tGT\t0/1\t0/1\n";
  // A 40000-character INFO column gives a line longer than one block of the file.
  std::string big = "chr1\t20\t.\tA\tC\t.\t.\tX=" + std::string(40000, 'x') + "\tGT\t0/1\t0/1";
  text += big + "\n";
  for (int p = 30; p < 4000; p += 10) text += "chr1\t" + std::to_string(p) + "\t.\tA\tC\t.\t.\t.\tGT\t0/1\t0/1\n";
  std::string path = dir / "l.vcf";
  vcftest::writeFile(path, text);
  compressAndIndexVcf("Test", nullptr, path.c_str(), nullptr);
  VCFCache cache(path.c_str());
  for (uint32_t s = 0; s < 4000; s += 5) {
    cache.setContig("chr1");
    cache.load(s, s + 5);
    std::vector<const VCFCache::Event*> ev;
    cache.get(s, s + 5, ev);
    // The window [15, 20) holds only the long record, POS 20 at 0-based 19.
    if (s == 15) {
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(std::string(ev[0]->column(7)), "X=" + std::string(40000, 'x'));
      // The last column runs to the end of the line, both sample columns and the tab between them.
      EXPECT_EQ(std::string(ev[0]->column(9)), "0/1\t0/1");
    }
    // Each record at POS p sits at 0-based p - 1, inside [p - 5, p), so every window with s % 10
    // == 5 holds exactly one of them.
    if (s >= 30 && s < 3990 && s % 10 == 5) {
      EXPECT_EQ(ev.size(), 1u) << s;
    }
  }
}

// Construction and reading failures name the file and the cause.
TEST(VcfCache, Failures) {
  testutil::TempDir dir;
  std::string good = vcftest::headerText() + "chr1\t100\t.\tA\tC\t.\t.\t.\tGT\t0/1\t0/1\n";
  // Writes the text, indexes it if asked, then builds and loads twice; the RuntimeError must name
  // both the cause and the file's path.
  auto expectThrow = [&](const std::string& path, const std::string& text, const char* message, bool index) {
    vcftest::writeFile(path, text);
    if (index) compressAndIndexVcf("Test", nullptr, path.c_str(), nullptr);
    try {
      VCFCache cache(path.c_str());
      cache.setContig("chr1");
      cache.load(0, 1000000);
      cache.load(1000, 1000000);
      ADD_FAILURE() << "no failure for " << message;
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  };
  expectThrow(dir / "noindex.vcf", good, "Failed to load index for", false);
  expectThrow(dir / "empty.vcf", "", "Empty vcf file", false);
  expectThrow(dir / "v3.vcf", "##fileformat=VCFv3.3\n", "Unsupported format v3.3", false);
  expectThrow(dir / "other.vcf", "#CHROM\tPOS\n", "Unrecognized format", false);
  try {
    VCFCache cache((dir / "missing.vcf").c_str());
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("Failed to open vcf file"), std::string::npos);
  }

  // Records swapped after indexing (same lengths, so the index still fits):
  // reading on from the last window meets a record that ends before it.
  std::string sorted = vcftest::headerText();
  for (int p : {100, 200, 300, 400}) sorted += "chr1\t" + std::to_string(p) + "\t.\tA\tC\t.\t.\t.\tGT\t0/1\t0/1\n";
  std::string path = dir / "unsorted.vcf";
  vcftest::writeFile(path, sorted);
  compressAndIndexVcf("Test", nullptr, path.c_str(), nullptr);
  std::string swapped = sorted;
  // The two POS fields are swapped in place at equal lengths, so the index built on the sorted
  // file still matches byte offsets; the order becomes 100, 300, 200, 400.
  size_t a = swapped.find("chr1\t200"), b = swapped.find("chr1\t300");
  swapped.replace(b, 8, "chr1\t200");
  swapped.replace(a, 8, "chr1\t300");
  vcftest::writeFile(path, swapped);
  {
    VCFCache cache(path.c_str());
    cache.setContig("chr1");
    cache.load(0, 150);
    try {
      // Reading on from [0, 150) meets POS 300 and then POS 200, which ends at 200, before this
      // window.
      cache.load(299, 400);
      ADD_FAILURE() << "unsorted file read without complaint";
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find("Unsorted vcf file " + path), std::string::npos) << e.what();
    }
  }
  // A record of another contig where the index promises chr1.
  std::string other = sorted;
  // Same length again, so the index still loads and only the contig read from the line disagrees.
  other.replace(other.find("chr1\t300"), 8, "chr2\t300");
  vcftest::writeFile(path, other);
  {
    VCFCache cache(path.c_str());
    cache.setContig("chr1");
    EXPECT_THROW(cache.load(0, 1000), RuntimeError);
  }
  // The last line without its line feed.
  std::string truncated = sorted;
  // The final line feed becomes a space at the same size; the index is built from the sorted text
  // before this version replaces it.
  truncated.back() = ' ';  // same size, so the index still loads
  std::string tpath = dir / "trunc.vcf";
  vcftest::writeFile(tpath, sorted);
  compressAndIndexVcf("Test", nullptr, tpath.c_str(), nullptr);
  vcftest::writeFile(tpath, truncated);
  {
    VCFCache cache(tpath.c_str());
    cache.setContig("chr1");
    try {
      cache.load(0, 1000);
      ADD_FAILURE();
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find("Truncated vcf file"), std::string::npos) << e.what();
    }
  }
}

TEST(VcfCache, SizeSettings) {
  struct Case {
    const char* text;
    int32_t expect;
  } cases[] = {{"32M", 33554432}, {"1x", 7}, {"0", 7}, {"-5", 7}, {"16k", 16384}, {"2G", 7},
               {"1G", 1073741824}, {"", 7}, {nullptr, 7}, {"12", 12}};
  // Suffixes k, M and G multiply by 1024 powers; unknown suffixes, zero, negative, empty, null and
  // results above the int32 range give the fallback 7, so 2G (2147483648) falls back while 1G
  // fits.
  for (const Case& c : cases) EXPECT_EQ(VCFCache::parseSize(c.text, 7), c.expect) << (c.text ? c.text : "null");
}

// Field iteration and record assignment over parsed lines.
TEST(VcfCache, FieldsAndRecords) {
  char line[] = "chr1\t100\trs1\tA\tA,<NON_REF>\t12.5\tPASS;q10\tDP=10;DB;AF=0.5\tGT:AD:DP\t0/1:3,4\t1/1:.:7";
  VCFCache::Event ev;
  // Parsing takes a writable buffer and returns 0 on success; the one-base REF gives the span [99,
  // 100).
  ASSERT_EQ(VCFCache::Event::parse(ev, line), 0);
  EXPECT_EQ(ev.pos, 99u);
  EXPECT_EQ(ev.end, 100u);
  EXPECT_EQ(ev.columnCount, 8u);

  auto items = [&](int sample) {
    std::vector<std::string> out;
    // Sample -1 walks INFO entries; sample n pairs the FORMAT keys with sample n's values, and a
    // flag such as DB has a null value.
    for (VCFCache::Event::FieldIter it(ev, sample); it.valid(); it.next()) {
      std::string s(it.key, size_t(it.keyLength));
      if (it.value) {
        s += '=';
        s.append(it.value, size_t(it.valueLength));
      }
      out.push_back(s);
    }
    return out;
  };
  EXPECT_EQ(items(-1), (std::vector<std::string>{"DP=10", "DB", "AF=0.5"}));
  // The first sample holds only two values for three keys, so DP is present with an empty value
  // rather than a null one.
  EXPECT_EQ(items(0), (std::vector<std::string>{"GT=0/1", "AD=3,4", "DP="}));
  EXPECT_EQ(items(1), (std::vector<std::string>{"GT=1/1", "AD=.", "DP=7"}));
  // A sample index past the last sample column yields no items.
  EXPECT_TRUE(items(2).empty());

  VCFHeader header;
  header.addSample("s1");
  header.addSample("s2");
  header.addSample("s3");
  VCFRecord rec;
  // The header names three samples but the line has two, so s3 gets no sample data.
  rec.assign(ev, header);
  EXPECT_EQ(rec.filters, (std::set<std::string>{"PASS", "q10"}));
  ASSERT_EQ(rec.alts.size(), 2u);
  EXPECT_TRUE(rec.alts[1].isCoded());
  EXPECT_EQ(rec.id, "rs1");
  EXPECT_DOUBLE_EQ(rec.qual, 12.5);
  EXPECT_EQ(rec.info["AF"], (VCFRecord::ValueList{"0.5"}));
  EXPECT_TRUE(rec.info.count("DB"));
  EXPECT_EQ(rec.sampleData["s1"]["AD"], (VCFRecord::ValueList{"3", "4"}));
  EXPECT_EQ(rec.sampleData["s1"]["DP"], (VCFRecord::ValueList{""}));
  EXPECT_FALSE(rec.sampleData["s2"].count("AD"));
  EXPECT_FALSE(rec.sampleData.count("s3"));
  MallocIOHandle out;
  rec.print(&out, &header.samples);
  std::string printed(out.bytes().begin(), out.bytes().end());
  EXPECT_NE(printed.find("\tA\tA,<NON_REF>\t12.5"), std::string::npos) << printed;
  EXPECT_NE(printed.find("PASS;q10"), std::string::npos) << printed;

  // No tabs, a non-numeric POS and too few columns each make parse return -1.
  char bad[][40] = {"chr1", "chr1\t1x\tA", "chr1\t12"};
  for (auto& b : bad) EXPECT_EQ(VCFCache::Event::parse(ev, b), -1) << b;
  char sites[] = "chr1\t5\t.\tACG\tA\t.\t.\t.";
  ASSERT_EQ(VCFCache::Event::parse(ev, sites), 0);
  EXPECT_EQ(ev.columnCount, 6u);
  // A sites-only line has no samples; REF ACG at 0-based 4 ends at 7.
  EXPECT_EQ(ev.end, 7u);
  EXPECT_TRUE(items(0).empty());
}

// Header contigs against a reference, the contig list of an index without
// lengths, and the first record.
TEST(VcfCache, ContigsAndFirstRecord) {
  testutil::TempDir dir;
  std::string text =
      "##fileformat=VCFv4.2\n"
      "##contig=<ID=chr1,length=150000>\n"
      "##contig=<ID=chrZ,length=500>\n"
      "##contig=<ID=chr2,length=100000>\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
      "chr1\t7\t.\tAC\tA\t.\t.\t.\n"
      "chr2\t9\t.\tA\tC\t.\t.\t.\n";
  std::string plain = dir / "c.vcf", gz = dir / "c.vcf.gz";
  vcftest::writeFile(plain, text);
  compressAndIndexVcf("Test", nullptr, plain.c_str(), gz.c_str());
  VCFCache cache(gz.c_str());

  // The reference lacks chrZ, which the header declares.
  std::vector<Contig> reference = {{"chr1", 0, 150000}, {"chr2", 0, 100000}};
  std::map<std::string, int32_t> names = {{"chr1", 0}, {"chr2", 1}};
  testing::internal::CaptureStderr();
  // With false, the extra header contig passes without a message; with true it fails and is
  // reported on stderr.
  EXPECT_TRUE(cache.checkContigs(reference, names, false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(cache.checkContigs(reference, names, true));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Contig chrZ from the vcf file " + gz), std::string::npos);
  // A length that differs from the header fails even with false.
  reference[1].length = 99999;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(cache.checkContigs(reference, names, false));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Contig chr2 has a different size"), std::string::npos);

  // Contig lengths come from the header declarations.
  std::vector<Contig>& contigs = cache.getContigs();
  std::map<std::string, uint32_t> lengths;
  for (const Contig& c : contigs) lengths[c.name] = c.length;
  EXPECT_EQ(lengths["chr1"], 150000u);
  EXPECT_EQ(lengths["chr2"], 100000u);

  VCFHeader header;
  std::vector<char> buffer;
  // Reads the header into header and returns the first record parsed from buffer; REF AC at POS 7
  // gives [6, 8).
  VCFCache::Event* first = cache.readHeaderAndFirst(header, buffer);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->line, "chr1");
  EXPECT_EQ(first->pos, 6u);
  EXPECT_EQ(first->end, 8u);
  EXPECT_EQ(header.definitions["contig"].size(), 3u);
  // The window walk is unaffected by the header reads.
  EXPECT_EQ(cacheWindow(cache, {"chr2", 0, 100}), (std::vector<std::string>{"chr2\t9\t.\tA\tC"}));
}

// Copies on other threads read the same records as the primary.
TEST(VcfCache, CopiesOnThreads) {
  testutil::TempDir dir;
  std::vector<vcftest::GenRecord> records = vcftest::generateRecords(5, 300);
  std::string text = vcftest::headerText();
  for (const auto& r : records) text += r.line + "\n";
  std::string plain = dir / "c.vcf", gz = dir / "c.vcf.gz";
  vcftest::writeFile(plain, text);
  compressAndIndexVcf("Test", nullptr, plain.c_str(), gz.c_str());
  VCFCache primary(gz.c_str());
  std::vector<size_t> counts(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread reads through its own copy of the shared primary.
      VCFCache copy(primary);
      size_t n = 0;
      for (const std::string& c : vcftest::contigOrder()) {
        copy.setContig(c.c_str());
        // Window widths differ by thread (1000 + t), so each thread crosses window edges at
        // different places.
        for (uint32_t s = 0; s < 200000; s += 1000 + uint32_t(t)) {
          copy.load(s, s + 1000 + uint32_t(t));
          std::vector<const VCFCache::Event*> ev;
          copy.get(s, s + 1000 + uint32_t(t), ev);
          // A record meeting two windows is counted only in the window where it starts, so each
          // record counts once per thread.
          for (const auto* e : ev) n += e->pos >= s ? 1 : 0;  // count each record once
        }
      }
      counts[size_t(t)] = n;
    });
  }
  for (auto& th : threads) th.join();
  // Each thread must see every generated record.
  for (size_t n : counts) EXPECT_EQ(n, records.size());
}

}  // namespace
