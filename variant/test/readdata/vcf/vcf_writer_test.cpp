/*
 * Exercises VCFWriter and compressAndIndexVcf on records generated over the fixture reference.
 * Output is written either by one writer contig by contig, or in position shards by clones whose
 * temp files the main writer merges in order. Either path can compress on a thread pool. Each
 * result is compared byte for byte with the header plus record lines. Indexes (.tbi for gzip
 * names, .idx otherwise) are checked against tabix, or against queryOwnIndex, which reads the
 * chunks our index returns and filters them by overlap like the bruteForce scan.
 */
#include "readdata/vcf/VCFWriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/coop.h"
#include "base/error.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/index/LinearIndex.h"
#include "readdata/index/Tabix.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/vcf_testutil.h"

namespace {

using vcftest::GenRecord;
using testutil::quietTool;
using vcftest::quote;
using vcftest::shell;

// True for anything stat succeeds on, directories included.
bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in functions returning
// void.
VCFHeader fixtureHeader() {
  std::string text = vcftest::headerText();
  MemoryIOHandle in(text.data(), text.size());
  VCFHeader h;
  EXPECT_TRUE(h.read(in));
  return h;
}

std::string allLines(const std::vector<GenRecord>& records) {
  std::string s;
  for (const GenRecord& r : records) s += r.line + "\n";
  return s;
}

// A private pool with a few workers, joined when it goes.
struct Pool {
  thread_coop pool;
  Pool() {
    // Three workers with empty bodies; the destructor joins the pool after every writer using it
    // is gone.
    for (int i = 0; i < 3; ++i) pool.spawn([](int32_t) {});
  }
  ~Pool() { pool.join(); }
};

void writeRecord(VCFWriter& w, const GenRecord& r) {
  // The scope gets the record's 0-based half-open span, which the index uses; the line is printed
  // inside it with its line feed.
  VCFWriter::RecordScope scope(w, r.start, r.end);
  scope.printf("%s\n", r.line.c_str());
}

// One writer, contig after contig.
void writeDirect(const std::string& path, const std::vector<GenRecord>& records, thread_coop* pool) {
  VCFWriter w("Test");
  w.open(path.c_str());
  if (pool) {
    // The test expects setAsync to return 1 only for gzip names, so plain outputs never compress
    // on the pool.
    EXPECT_EQ(w.setAsync(pool), GenomeIndex::hasGzExtension(path.c_str()) ? 1 : 0);
  }
  w.writeHeader(fixtureHeader());
  std::string contig;
  for (const GenRecord& r : records) {
    // Records come sorted in contig order, so each contig is begun once, when its first record
    // arrives.
    if (r.contig != contig) w.beginContig((contig = r.contig).c_str());
    writeRecord(w, r);
  }
  w.close();
}

// Shards of at most `span` positions, each written by a clone into its own
// file, merged in order by the main writer.
void writeSharded(const std::string& path, const std::vector<GenRecord>& records, uint32_t span, thread_coop* pool,
                  const std::string& tmpdir) {
  VCFWriter w("Test");
  w.open(path.c_str());
  if (pool) w.setAsync(pool);
  w.writeHeader(fixtureHeader());
  struct Shard {
    std::string contig;
    uint32_t begin, end;
  };
  std::vector<Shard> shards;
  for (const std::string& c : vcftest::contigOrder()) {
    uint32_t len = uint32_t(vcftest::reference().at(c).size());
    // Half-open shards: for length 50000 and span 20000 this gives [0,20000), [20000,40000),
    // [40000,50000).
    for (uint32_t b = 0; b < len; b += span) shards.push_back({c, b, std::min(len, b + span)});
  }
  int n = 0;
  for (const Shard& s : shards) {
    std::unique_ptr<VCFWriter> clone{w.clone()};
    // Shards get numbered names so no shard's file is reused.
    std::string temp = tmpdir + "/shard_" + std::to_string(n++) + ".tmp";
    clone->open(temp.c_str());
    if (pool) clone->setAsync(pool);
    clone->beginContig(s.contig.c_str());
    for (const GenRecord& r : records) {
      // Assigned by start only, so a long record stays in the shard where it starts.
      if (r.contig == s.contig && r.start >= s.begin && r.start < s.end) writeRecord(*clone, r);
    }
    VCFWriter::Result result;
    clone->endContig(result);
    clone->close();
    // The clone's endContig fills the Result, which is merged together with that shard's file, in
    // shard order.
    w.mergeTempFile(&result, temp.c_str());
    ::unlink(temp.c_str());
  }
  w.close();
}

std::string decompressed(const std::string& path) { return shell("gzip -dc " + quote(path)); }

// Records of `path` overlapping region, through our own index.
std::string queryOwnIndex(const std::string& path, const std::string& contig, uint32_t start, uint32_t end) {
  // createFor chooses the index kind from the path.
  std::unique_ptr<GenomeIndex> idx{GenomeIndex::createFor(path.c_str(), GenomeIndex::Param())};
  EXPECT_TRUE(idx->load(path.c_str()));
  GenomeIndex::ContigIndex* ci = idx->getContigIndex(contig.c_str());
  std::string out;
  // A contig unknown to the index gives no lines.
  if (!ci) return out;
  std::vector<IndexChunk> chunks;
  ci->query(start, end, chunks);
  idx->releaseContigIndex(ci);
  std::unique_ptr<IOHandle> in{IOHandle::openCompressed(path.c_str(), "r")};
  for (const IndexChunk& c : chunks) {
    in->seek(c.begin, 0);
    char buf[65536];
    while (uint64_t(in->seek(0, 1)) < c.end) {
      int64_t n = in->read_until(buf, sizeof(buf), '\n');
      if (n <= 0) break;
      // Drops the last byte read, the line feed.
      std::string line(buf, size_t(n - 1));
      std::istringstream cols(line);
      std::string chrom, pos, id, ref, alt, qual, filter, info;
      cols >> chrom >> pos >> id >> ref >> alt >> qual >> filter >> info;
      // The span comes from POS and REF length unless INFO has END: POS 101 with REF "ACG" gives
      // [100,103).
      uint32_t s = uint32_t(std::stoul(pos) - 1), e = s + uint32_t(ref.size());
      size_t endAt = info.find("END=");
      // END= counts only at the start of INFO or after ';', so a longer key ending in those
      // letters is not taken.
      if (endAt == 0 || (endAt != std::string::npos && info[endAt - 1] == ';')) e = uint32_t(std::stoul(info.substr(endAt + 4)));
      // Chunks may hold lines outside the region; this overlap test keeps only those bruteForce
      // would give.
      if (chrom == contig && s < end && e > start) out += line + "\n";
    }
  }
  return out;
}

std::string bruteForce(const std::vector<GenRecord>& records, const std::string& contig, uint32_t start,
                        uint32_t end) {
  std::string out;
  for (const GenRecord& r : records) {
    // Half-open overlap against the generated spans, the reference answer for every region.
    if (r.contig == contig && r.start < end && r.end > start) out += r.line + "\n";
  }
  return out;
}

struct Region {
  std::string text, contig;
  uint32_t start, end;  // 0-based, exclusive
};

std::vector<Region> regions(uint32_t seed, int n) {
  std::vector<Region> out;
  for (const std::string& t : vcftest::randomRegions(seed, n)) {
    Region r;
    r.text = t;
    size_t colon = t.find(':'), dash = t.find('-');
    r.contig = t.substr(0, colon);
    // Turns 1-based inclusive into 0-based half-open: "chr1:11-20" becomes start 10, end 20.
    r.start = uint32_t(std::stoul(t.substr(colon + 1, dash - colon - 1)) - 1);
    r.end = uint32_t(std::stoul(t.substr(dash + 1)));
    out.push_back(r);
  }
  return out;
}

// For every region, tabix on our index equals tabix on an index tabix built.
void expectTabixAgrees(const std::string& ours, const std::string& dir, uint32_t seed) {
  std::string copy = dir + "/copy.vcf.gz";
  // tabix indexes an identical copy, so any difference in answers comes from the index alone.
  quietTool("cp " + quote(ours) + " " + quote(copy) + " && tabix -f -p vcf " + quote(copy));
  std::string list;
  for (const Region& r : regions(seed, 80)) list += " " + r.text;
  int s1;
  std::string a = quietTool("tabix " + quote(ours) + list, &s1);
  std::string b = quietTool("tabix " + quote(copy) + list);
  EXPECT_EQ(s1, 0);
  EXPECT_EQ(a, b);
  // Ensures the regions hit records, so agreement is not two empty outputs.
  EXPECT_GT(a.size(), 1000u);
}

TEST(VcfWriter, ShardedWritesEqualOneWriter) {
  testutil::TempDir dir;
  std::vector<GenRecord> records = vcftest::generateRecords(7, 400);
  std::string expected = vcftest::headerText() + allLines(records);
  Pool pool;
  struct Case {
    const char* name;
    bool sharded;
    uint32_t span;
    bool async;
  };
  // Cases pair direct and sharded writing, with and without a pool, in both gzip and plain form;
  // plain outputs are never async.
  const Case cases[] = {
      {"single.vcf.gz", false, 0, false},      {"single_async.vcf.gz", false, 0, true},
      {"shards.vcf.gz", true, 20000, false},   {"shards_async.vcf.gz", true, 7000, true},
      {"single.vcf", false, 0, false},         {"shards.vcf", true, 30000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / c.name;
    thread_coop* p = c.async ? &pool.pool : nullptr;
    if (c.sharded) writeSharded(path, records, c.span, p, dir.path());
    else writeDirect(path, records, p);
    bool gz = GenomeIndex::hasGzExtension(path.c_str());
    // Whichever path wrote it, the content must equal the header plus every line.
    EXPECT_EQ(gz ? decompressed(path) : testutil::readFile(path), expected);
    // Exactly one index, of the kind the name calls for.
    EXPECT_TRUE(exists(path + (gz ? ".tbi" : ".idx")));
    EXPECT_FALSE(exists(path + (gz ? ".idx" : ".tbi")));
    if (gz) {
      int status;
      // bgzip -t fails on a broken BGZF stream.
      shell("bgzip -t " + quote(path), &status);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(quietTool("tabix -l " + quote(path)), "chr1\nchr2\nchrM\n");
      expectTabixAgrees(path, dir.path(), 11);
    } else {
      // The plain output's .idx, read back by our reader, answers every
      // region like a scan of the records.
      for (const Region& r : regions(13, 60)) {
        EXPECT_EQ(queryOwnIndex(path, r.contig, r.start, r.end), bruteForce(records, r.contig, r.start, r.end))
            << r.text;
      }
    }
  }
}

TEST(VcfWriter, BcftoolsReadsOutputAndReferenceMatches) {
  if (!vcftest::haveTool("bcftools")) GTEST_SKIP() << "bcftools missing";
  testutil::TempDir dir;
  std::vector<GenRecord> records = vcftest::generateRecords(3, 150);
  std::string path = dir / "out.vcf.gz";
  writeSharded(path, records, 25000, nullptr, dir.path());
  // Fails the run if bcftools cannot parse the output.
  quietTool("bcftools view " + quote(path) + " >/dev/null");
  // Besides its count of lines, norm reports nothing: no reference mismatch.
  int status;
  // With -c e, norm exits nonzero on a REF that does not match the reference.
  quietTool("bcftools norm -c e -f " + quote(vcftest::refPath()) + " " + quote(path) + " >/dev/null", &status,
            testutil::kBcftoolsNormSummary);
  EXPECT_EQ(status, 0);
  for (const Region& r : regions(5, 12)) {
    EXPECT_EQ(quietTool("bcftools view -H -r " + r.text + " " + quote(path)),
              bruteForce(records, r.contig, r.start, r.end))
        << r.text;
  }
}

TEST(VcfWriter, StandardOutputHasNoIndex) {
  testutil::TempDir dir;
  std::vector<GenRecord> records = vcftest::generateRecords(1, 5);
  std::string file = dir / "stdout.txt";
  // Flushed first so earlier buffered output does not land in the file.
  std::fflush(stdout);
  // Saves fd 1 and points it at the file, so the writer's "-" output can be read back.
  int saved = ::dup(1);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(fd, 1);
  ::close(fd);
  // Restores stdout before rethrowing, so later test output is not lost.
  try {
    writeDirect("-", records, nullptr);
  } catch (...) {
    ::dup2(saved, 1);
    throw;
  }
  ::dup2(saved, 1);
  ::close(saved);
  EXPECT_EQ(testutil::readFile(file), vcftest::headerText() + allLines(records));
  // Output to "-" writes no index beside it.
  EXPECT_FALSE(exists("-.idx"));
  EXPECT_FALSE(exists("-.tbi"));
}

TEST(VcfWriter, FailuresNameFileAndCause) {
  testutil::TempDir dir;
  std::vector<GenRecord> records = vcftest::generateRecords(2, 3000);
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {dir / "missing/out.vcf", "Test: Failed to open output file " + (dir / "missing/out.vcf") +
                                    ", No such file or directory"},
      {"/dev/full", "Test: Failed to write to file /dev/full, No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      writeDirect(c.path, records, nullptr);
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // A BGZF output on a full device fails too, not silently short.
  Pool pool;
  for (thread_coop* p : {(thread_coop*)nullptr, &pool.pool}) {
    VCFWriter w("Test");
    // The writer is built by hand: a BGZF handle straight on /dev/full with a Tabix index, without
    // going through open.
    std::unique_ptr<IOHandle> raw{IOHandle::open("/dev/full", "w")};
    ASSERT_TRUE(raw);
    w.out = new BGZFHandle(raw.release(), 1);
    w.path = "/dev/full";
    w.index = new Tabix(w.param);
    if (p) w.setAsync(p);
    EXPECT_THROW(
        {
          w.writeHeader(fixtureHeader());
          w.beginContig("chr1");
          for (const GenRecord& r : records) {
            // Only chr1 records, since chr1 is the only contig begun.
            if (r.contig == "chr1") writeRecord(w, r);
          }
          w.close();
        },
        RuntimeError);
  }
}

TEST(VcfWriter, IndexKindFollowsTheOutputName) {
  testutil::TempDir dir;
  std::vector<GenRecord> records = vcftest::generateRecords(4, 20);
  std::string gz = dir / "o.vcf.gz", plain = dir / "o.vcf";
  // A stale index of the other kind is left for each name; the checks below show the writer
  // removes it.
  vcftest::writeFile(gz + ".idx", "stale");
  vcftest::writeFile(plain + ".tbi", "stale");
  writeDirect(gz, records, nullptr);
  writeDirect(plain, records, nullptr);
  EXPECT_TRUE(exists(gz + ".tbi"));
  EXPECT_FALSE(exists(gz + ".idx"));
  EXPECT_TRUE(exists(plain + ".idx"));
  EXPECT_FALSE(exists(plain + ".tbi"));
  std::unique_ptr<GenomeIndex> reader{GenomeIndex::createFor(gz.c_str(), GenomeIndex::Param())};
  EXPECT_TRUE(reader->load(gz.c_str()));
}

// Compressing on a pool, contig starts wait in the index queue with the
// records: many records per contig, one per contig (every start queued at
// once), contigs left empty (dropped from the index, or kept when partial)
// give the same bytes and index as writing without a pool; a contig handed
// over with endContig counts its own records; a writer dropped without
// closing (a failed run) releases what it queued.
TEST(VcfWriter, QueuedContigStartsGiveTheSameFileAndIndex) {
  testutil::TempDir dir;
  Pool pool;
  // few has one record per contig, so each queued contig start carries a single record.
  const std::vector<GenRecord> many = vcftest::generateRecords(3, 400), few = vcftest::generateRecords(4, 1);
  struct Case {
    const char* name;
    const std::vector<GenRecord>* records;
    std::set<std::string> empty;  // contigs begun without records
    bool partial;
  };
  const Case cases[] = {
      {"many", &many, {}, false},
      {"few", &few, {}, false},
      {"gaps", &few, {"chr1", "chrM"}, false},
      {"gaps_partial", &many, {"chr2"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes[2];
    // Each case is written without and then with the pool; file and index bytes must match.
    for (int async = 0; async < 2; ++async) {
      GenomeIndex::Param param;
      param.format = "vcf";
      param.partial = c.partial;
      VCFWriter w("Test", param);
      const std::string path = dir / (std::string(c.name) + (async ? "_async" : "") + ".vcf.gz");
      w.open(path.c_str());
      if (async) w.setAsync(&pool.pool, 2);
      w.writeHeader(fixtureHeader());
      for (const std::string& contig : vcftest::contigOrder()) {
        w.beginContig(contig.c_str());
        // The contig is begun but gets no records.
        if (c.empty.count(contig)) continue;
        for (const GenRecord& r : *c.records)
          if (r.contig == contig) writeRecord(w, r);
      }
      w.close();
      bytes[async] = testutil::readFile(path) + testutil::readFile(path + ".tbi");
    }
    EXPECT_TRUE(bytes[0] == bytes[1]) << "compressed file or index differ";
  }
  {
    VCFWriter w("Test");
    const std::string path = dir / "handed.vcf.gz";
    w.open(path.c_str());
    w.setAsync(&pool.pool, 2);
    w.writeHeader(fixtureHeader());
    for (const std::string& contig : vcftest::contigOrder()) {
      w.beginContig(contig.c_str());
      int32_t n = 0;
      for (const GenRecord& r : many)
        if (r.contig == contig) writeRecord(w, r), ++n;
      VCFWriter::Result result;
      // endContig returns non-null and fills result.ci with the contig's own name and record
      // count.
      ASSERT_NE(w.endContig(result), nullptr);
      EXPECT_EQ(result.ci->count, n) << contig;
      EXPECT_EQ(result.ci->name, contig);
    }
    w.close();
  }
  {
    VCFWriter w("Test");
    w.open((dir / "dropped.vcf.gz").c_str());
    w.setAsync(&pool.pool, 2);
    w.writeHeader(fixtureHeader());
    // The writer goes out of scope without close.
    for (const GenRecord& r : few) {
      w.beginContig(r.contig.c_str());
      writeRecord(w, r);
    }
  }
  // Nothing appears under the name after the writer is dropped without close.
  EXPECT_FALSE(exists(dir / "dropped.vcf.gz"));
}

TEST(VcfWriter, PartialRunsKeepEmptyContigs) {
  testutil::TempDir dir;
  for (bool partial : {false, true}) {
    GenomeIndex::Param p;
    p.format = "vcf";
    p.partial = partial;
    VCFWriter w("Test", p);
    std::string path = dir / (partial ? "p.vcf.gz" : "n.vcf.gz");
    w.open(path.c_str());
    w.writeHeader(fixtureHeader());
    std::vector<GenRecord> records = vcftest::generateRecords(9, 10);
    for (const char* contig : {"chr1", "chr2"}) {
      std::unique_ptr<VCFWriter> clone{w.clone()};
      std::string temp = dir / "t.gz";
      clone->open(temp.c_str());
      clone->beginContig(contig);
      // chr1 is begun and ended with no records.
      if (std::string(contig) == "chr2") {
        for (const GenRecord& r : records) {
          if (r.contig == "chr2") writeRecord(*clone, r);
        }
      }
      VCFWriter::Result result;
      clone->endContig(result);
      clone->close();
      w.mergeTempFile(&result, temp.c_str());
    }
    w.close();
    // Without partial, the empty chr1 is left out of the index; with partial it is kept.
    EXPECT_EQ(quietTool("tabix -l " + quote(path)), partial ? "chr1\nchr2\n" : "chr2\n");
  }
}

TEST(VcfWriter, AppendFiles) {
  testutil::TempDir dir;
  std::vector<GenRecord> records = vcftest::generateRecords(21, 60);
  std::vector<GenRecord> first, second;
  // first holds chr1; second holds chr2 and chrM.
  for (const GenRecord& r : records) (r.contig == "chr1" ? first : second).push_back(r);
  auto withLine = [&](const std::string& name, const std::vector<GenRecord>& recs, const char* extra) {
    VCFHeader h = fixtureHeader();
    // Adds a CommandLine header line carrying the given text, so runs differ in that line only.
    if (extra) h.addLine("VarqolinCommandLine.Test", "Test", "CommandLine", extra, nullptr);
    VCFWriter w("Test");
    std::string path = dir / name;
    w.open(path.c_str());
    w.writeHeader(h);
    std::string contig;
    for (const GenRecord& r : recs) {
      if (r.contig != contig) w.beginContig((contig = r.contig).c_str());
      writeRecord(w, r);
    }
    w.close();
    return path;
  };
  for (const std::string ext : {".vcf.gz", ".vcf"}) {
    SCOPED_TRACE(ext);
    std::string a = withLine("a" + ext, first, "\"run one\"");
    std::string b = withLine("b" + ext, second, "\"run two\"");
    std::string empty = withLine("e" + ext, {}, nullptr);
    VCFWriter w("Test");
    std::string out = dir / ("all" + ext);
    w.open(out.c_str());
    w.appendFile(empty.c_str());  // no records: nothing, not even the header
    w.appendFile(a.c_str());
    w.appendFile(b.c_str());
    w.close();
    // The expected header is run one's: run two's header, which differs only in its command line,
    // is accepted and not written again.
    VCFHeader h = fixtureHeader();
    h.addLine("VarqolinCommandLine.Test", "Test", "CommandLine", "\"run one\"", nullptr);
    MallocIOHandle text;
    h.write(text);
    // Takes only the bytes written, up to position().
    std::string header(text.bytes().begin(), text.bytes().begin() + long(text.position()));
    bool gz = ext == ".vcf.gz";
    EXPECT_EQ(gz ? decompressed(out) : testutil::readFile(out), header + allLines(records));
    if (gz) {
      expectTabixAgrees(out, dir.path(), 17);
    } else {
      for (const Region& r : regions(19, 40)) {
        EXPECT_EQ(queryOwnIndex(out, r.contig, r.start, r.end), bruteForce(records, r.contig, r.start, r.end))
            << r.text;
      }
    }
  }
  std::string a = dir / "a.vcf.gz";
  VCFHeader other = fixtureHeader();
  // An extra INFO definition makes this header differ from a's beyond the command line.
  other.addInfo("XX", "1", "Integer", "\"x\"");
  {
    VCFWriter w("Test");
    std::string path = dir / "c.vcf.gz";
    w.open(path.c_str());
    w.writeHeader(other);
    w.beginContig("chr2");
    writeRecord(w, second.front());
    w.close();
    VCFWriter all("Test");
    std::string out = dir / "bad.vcf.gz";
    all.open(out.c_str());
    all.appendFile(a.c_str());
    try {
      all.appendFile(path.c_str());
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find("Test: Inconsistent header in file " + path), std::string::npos);
    }
  }
}

TEST(CompressAndIndex, CopiesAndIndexesLikeTabix) {
  testutil::TempDir dir;
  std::vector<GenRecord> records = vcftest::generateRecords(31, 300);
  std::string plain = dir / "in.vcf";
  vcftest::writeFile(plain, vcftest::headerText() + allLines(records));
  Pool pool;
  for (thread_coop* p : {(thread_coop*)nullptr, &pool.pool}) {
    std::string out = dir / (p ? "async.vcf.gz" : "out.vcf.gz");
    // Copies and compresses the plain input; the decompressed result must equal the input.
    compressAndIndexVcf("Sort", p, plain.c_str(), out.c_str());
    EXPECT_EQ(decompressed(out), testutil::readFile(plain));
    expectTabixAgrees(out, dir.path(), 23);
  }
  // In place: a bgzipped file gets its .tbi, a plain one its .idx.
  std::string gz = dir / "inplace.vcf.gz";
  shell("bgzip -c " + quote(plain) + " > " + quote(gz));
  // With no output path, the input is indexed in place.
  compressAndIndexVcf("Sort", nullptr, gz.c_str(), nullptr);
  expectTabixAgrees(gz, dir.path(), 29);
  compressAndIndexVcf("Sort", nullptr, plain.c_str(), nullptr);
  for (const Region& r : regions(37, 40)) {
    EXPECT_EQ(queryOwnIndex(plain, r.contig, r.start, r.end), bruteForce(records, r.contig, r.start, r.end));
  }
  // A copy into a plain name gets a linear index over the copy.
  std::string copy = dir / "copy.vcf";
  // A gzip input copied to a plain name comes out decompressed.
  compressAndIndexVcf("Sort", nullptr, gz.c_str(), copy.c_str());
  EXPECT_EQ(testutil::readFile(copy), testutil::readFile(plain));
  EXPECT_TRUE(exists(copy + ".idx"));
}

TEST(CompressAndIndex, Refusals) {
  testutil::TempDir dir;
  const std::string h = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  struct Case {
    const char* what;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"contig comes back", h + "a\t5\t.\tA\tC\n" + "b\t1\t.\tA\tC\n" + "a\t9\t.\tA\tC\n",
       "is not sorted at line 5 (a:9)"},
      {"position decreases", h + "a\t5\t.\tA\tC\n" + "a\t4\t.\tA\tC\n", "is not sorted at line 4 (a:4)"},
      {"last line without newline", h + "a\t5\t.\tA\tC", "Sort: Truncated file"},
      {"too few fields", h + "a\t5\t.\n", "Sort: Too few fields at line 3"},
      {"bad position", h + "a\tx\t.\tA\tC\n", "Sort: Invalid position x at line 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string in = dir / "in.vcf";
    vcftest::writeFile(in, c.text);
    std::string out = dir / "out.vcf.gz";
    try {
      compressAndIndexVcf("Sort", nullptr, in.c_str(), out.c_str());
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // A refused input leaves no index.
    EXPECT_FALSE(exists(out + ".tbi"));
  }
  // A record ending before it starts is copied but neither checked nor
  // indexed.
  std::string in = dir / "end.vcf";
  // The first record ends before it starts and is not checked, so the second record, at 20 after
  // 50, raises no sorting error.
  vcftest::writeFile(in, h + "a\t50\t.\tA\tC\t.\t.\tEND=10\n" + "a\t20\t.\tA\tC\t.\t.\t.\n");
  EXPECT_NO_THROW(compressAndIndexVcf("Sort", nullptr, in.c_str(), (dir / "end.vcf.gz").c_str()));
  std::string missing = dir / "missing.vcf", made = dir / "made.vcf.gz";
  try {
    compressAndIndexVcf("Sort", nullptr, missing.c_str(), made.c_str());
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("Sort: Failed to open file " + missing + ", No such file or directory"),
              std::string::npos);
  }
  // A failed open leaves no output file.
  EXPECT_FALSE(exists(made));
  // "-" is refused both as an input indexed in place and as an output.
  EXPECT_THROW(compressAndIndexVcf("Sort", nullptr, "-", nullptr), InvalidArgument);
  EXPECT_THROW(compressAndIndexVcf("Sort", nullptr, in.c_str(), "-"), InvalidArgument);
}

// Run in a child process by the test below, with VCF_INDEX_TYPE set: plain
// outputs get contig blocks of the kind the variable names, and the index
// read back answers every region like a scan of the records.
TEST(VcfWriterChild, DISABLED_IndexTypeFromEnvironment) {
  const char* want = std::getenv("VQ_WANT_INDEX_TYPE");
  ASSERT_NE(want, nullptr);
  testutil::TempDir dir;
  std::vector<GenRecord> records = vcftest::generateRecords(41, 1500);
  std::string path = dir / "kind.vcf";
  writeSharded(path, records, 40000, nullptr, dir.path());
  LinearIndex back{GenomeIndex::Param()};
  ASSERT_TRUE(back.load(path.c_str()));
  // The loaded index must report the type the parent asked for.
  EXPECT_EQ(back.type, std::atoi(want));
  for (const Region& r : regions(43, 60)) {
    EXPECT_EQ(queryOwnIndex(path, r.contig, r.start, r.end), bruteForce(records, r.contig, r.start, r.end))
        << r.text;
  }
}

TEST(VcfWriter, IndexTypeFromEnvironment) {
  struct Case {
    const char* value;  // empty: unset
    const char* type;
  };
  // Unset, "2", "3" and "1" expect types 1, 2, 1 and 1.
  for (const Case& c : {Case{"", "1"}, Case{"2", "2"}, Case{"3", "1"}, Case{"1", "1"}}) {
    SCOPED_TRACE(c.value);
    // Reruns this binary with only the disabled child test enabled and the variables set, so
    // VCF_INDEX_TYPE is read in a fresh process.
    testutil::RunResult r = testutil::run(
        {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=VcfWriterChild.*"},
        {{"VCF_INDEX_TYPE", c.value}, {"VQ_WANT_INDEX_TYPE", c.type}});
    // On failure, shows only the last 3000 characters of the child's output.
    EXPECT_EQ(r.status, 0) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos);
  }
}

TEST(VcfWriter, PositionsBeyondTabixRangeAreRefused) {
  testutil::TempDir dir;
  std::string path = dir / "far.vcf.gz";
  VCFWriter w("Test");
  w.open(path.c_str());
  w.writeHeader(fixtureHeader());
  w.beginContig("chrBig");
  {
    VCFWriter::RecordScope scope(w, 600000000, 600000001);
    scope.printf("chrBig\t600000001\t.\tA\tC\t.\t.\t.\n");
  }
  // Stderr is captured to check the message naming the position and contig.
  testing::internal::CaptureStderr();
  try {
    w.close();
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("Test: failed to save index for file " + path), std::string::npos);
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("600000001 of contig chrBig"), std::string::npos);
  // The refused index is not left behind.
  EXPECT_FALSE(exists(path + ".tbi"));
}

}  // namespace

namespace {

// Indexes written by tabix itself load and answer like tabix.
TEST(VcfWriter, ReadsTabixWrittenIndexes) {
  testutil::TempDir dir;
  testutil::AbsentData absent;
  const std::string files[] = {std::string(VQ_TEST_DATA) + "/ref/truth.vcf.gz",
                               testutil::realData("nucleus/test_samples.vcf.gz")};
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    if (!absent.have({f, f + ".tbi"})) continue;
    std::unique_ptr<GenomeIndex> idx{GenomeIndex::createFor(f.c_str(), GenomeIndex::Param())};
    // createFor chooses tabix for these gzip files.
    ASSERT_STREQ(idx->suffix(), ".tbi");
    ASSERT_TRUE(idx->load(f.c_str()));
    std::string contigs;
    for (const Contig& c : idx->contigs) contigs += std::string(c.name) + "\n";
    EXPECT_EQ(contigs, shell("tabix -l " + quote(f)));
    int checked = 0;
    for (const Contig& c : idx->contigs) {
      for (uint32_t start : {0u, 5000u, 20000u, 60000u, 1000000u}) {
        // Each window is 1-based start+1..start+30000, the same as 0-based [start, start+30000).
        std::string region = std::string(c.name) + ":" + std::to_string(start + 1) + "-" + std::to_string(start + 30000);
        EXPECT_EQ(queryOwnIndex(f, c.name, start, start + 30000), shell("tabix " + quote(f) + " " + region))
            << region;
        ++checked;
      }
    }
    EXPECT_GT(checked, 5);
  }
  VQ_SKIP_IF_ABSENT(absent);
}

}  // namespace

namespace {

// A shard file that lost its end is reported, for both output kinds, rather
// than merged into a short output.
TEST(VcfWriter, TruncatedShardFileIsAnError) {
  testutil::TempDir dir;
  std::vector<GenRecord> records = vcftest::generateRecords(51, 2000);
  for (const char* name : {"t.vcf", "t.vcf.gz"}) {
    SCOPED_TRACE(name);
    VCFWriter w("Test");
    std::string path = dir / name;
    w.open(path.c_str());
    w.writeHeader(fixtureHeader());
    std::unique_ptr<VCFWriter> clone{w.clone()};
    std::string temp = dir / "shard.tmp";
    clone->open(temp.c_str());
    clone->beginContig("chr1");
    for (const GenRecord& r : records) {
      if (r.contig == "chr1") writeRecord(*clone, r);
    }
    VCFWriter::Result result;
    clone->endContig(result);
    clone->close();
    std::string bytes = testutil::readFile(temp);
    // Cuts the shard file to half its size, so its end is lost.
    ASSERT_EQ(::truncate(temp.c_str(), off_t(bytes.size() / 2)), 0);
    try {
      w.mergeTempFile(&result, temp.c_str());
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find("Test: Failed to read from temp file"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
