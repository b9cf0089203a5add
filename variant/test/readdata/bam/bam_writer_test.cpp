// BAM output checked with samtools: complete files and files assembled from
// shard pieces pass quickcheck, hold exactly the input's records, and their
// on-the-fly .bai answers idxstats and region counts like an index that
// `samtools index` rebuilds.  Failed writes report the file and leave no
// output behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/coop.h"
#include "base/error.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/BamHeaderBuilder.h"
#include "readdata/bam/BamWriter.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/bam/BAMImpl.h"
#include "readdata/cram/CramWriter.h"
#include "testutil.h"

namespace fs = std::filesystem;
using testing::HasSubstr;

namespace {

using testutil::quote;
using testutil::shell;
using testutil::TempDir;

// Runs fn and returns the message of the Exception it throws ("" if none).
template <typename F>
std::string thrown(F fn) {
  try {
    fn();
  } catch (const Exception& e) {
    return e.what();
  }
  return "";
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int64_t sizeOf(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? -1 : int64_t(n);
}

// Every record of a BAM file, read with the project's reader.
struct Bam {
  std::unique_ptr<BAMImpl> handle;
  std::vector<BamRecord*> records;
  explicit Bam(const std::string& path) : handle(new BAMImpl(path.c_str())) {
    handle->open("r");
    if (handle->readHeader() < 0) throw RuntimeError(handle->errorText());
    for (;;) {
      BamRecord* r = nullptr;
      int32_t n = handle->read1(&r);
      if (n <= 0) {
        BamRecord::destroy(r);
        if (n < 0) throw RuntimeError(handle->errorText());
        break;
      }
      records.push_back(r);
    }
  }
  ~Bam() {
    for (BamRecord* r : records) BamRecord::destroy(r);
  }
  BamHeader* header() const { return handle->header; }
};

struct Pool {
  thread_coop pool;
  explicit Pool(int workers) {
    for (int i = 0; i < workers; ++i) pool.spawn([](int32_t) {});
  }
  ~Pool() { pool.join(); }
};

// Regions over the stretch the records cover: whole contigs, windows of a
// few sizes, and the reads without coordinates.
std::vector<std::string> regionsOf(const Bam& bam) {
  std::map<int32_t, std::pair<int64_t, int64_t>> span;
  bool unplaced = false;
  for (const BamRecord* r : bam.records) {
    if (r->tid < 0) {
      unplaced = true;
      continue;
    }
    auto [it, fresh] = span.emplace(r->tid, std::make_pair(int64_t(r->pos), int64_t(r->pos) + 1));
    it->second.first = std::min<int64_t>(it->second.first, r->pos);
    it->second.second = std::max<int64_t>(it->second.second, BamRecord::alignmentEnd(r));
  }
  std::vector<std::string> out;
  for (const auto& [tid, s] : span) {
    std::string name = bam.header()->target_name[tid];
    out.push_back(name);
    int64_t width = s.second - s.first;
    for (int64_t w : {int64_t(1), int64_t(150), int64_t(5000), width / 3 + 1}) {
      for (int k = 0; k < 5; ++k) {
        int64_t start = s.first + (width * k) / 5 + 1;
        out.push_back(name + ":" + std::to_string(start) + "-" + std::to_string(start + w));
      }
    }
  }
  if (unplaced) out.push_back("'*'");
  return out;
}

std::string regionCounts(const std::string& bam, const std::vector<std::string>& regions) {
  std::string cmd;
  for (const std::string& r : regions) cmd += "samtools view -c " + quote(bam) + " " + r + "; ";
  return shell(cmd + " 2>&1");
}

// The checks every written file must pass, with samtools as the oracle.
void expectSoundBam(const std::string& out, const std::string& input, const Bam& source, TempDir& dir) {
  int status = -1;
  shell("samtools quickcheck -v " + quote(out) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out << " fails samtools quickcheck";
  EXPECT_TRUE(shell("samtools view --no-PG " + quote(out)) == shell("samtools view --no-PG " + quote(input)))
      << out << " does not hold the input's records";
  std::string rebuilt = dir / "rebuilt.bam";
  fs::copy_file(out, rebuilt, fs::copy_options::overwrite_existing);
  shell("samtools index " + quote(rebuilt));
  EXPECT_EQ(shell("samtools idxstats " + quote(out) + " 2>&1"), shell("samtools idxstats " + quote(rebuilt) + " 2>&1"));
  std::vector<std::string> regions = regionsOf(source);
  EXPECT_EQ(regionCounts(out, regions), regionCounts(rebuilt, regions));
}

// A complete file with header and index, written as one output.
void writeComplete(const std::string& out, BamHeader* header, const std::vector<BamRecord*>& records,
                   thread_coop* pool, const WriterOptions& options = {}) {
  std::unique_ptr<ReadWriter> w(ReadWriter::create(out, nullptr, options, "BAM"));
  w->open(nullptr, header, true, true);
  if (pool) w->setAsync(pool);
  for (BamRecord* r : records) ASSERT_EQ(w->write(r), 0) << w->errorText();
  ASSERT_EQ(w->finish(), 0) << w->errorText();
}

// The same records through shard pieces cut before the given record
// indexes (an index may repeat: an empty piece), assembled by the
// parallel writer.  Returns the pieces' sizes.
std::vector<int64_t> writePieces(const std::string& out, BamHeader* header,
                                 const std::vector<BamRecord*>& records, std::vector<size_t> cuts,
                                 thread_coop* pool, TempDir& dir, const WriterOptions& options = {}) {
  std::unique_ptr<ParallelReadWriter> pw(ParallelReadWriter::create(out, nullptr, options, "bam"));
  pw->open(header);
  cuts.push_back(records.size());
  std::vector<int64_t> sizes;
  BamWriter w(out, options);
  size_t from = 0;
  for (size_t k = 0; k < cuts.size(); ++k) {
    std::string piece = dir / ("piece" + std::to_string(k) + ".bam");
    w.open(piece.c_str(), nullptr, false, true);
    if (pool) w.setAsync(pool);
    for (size_t i = from; i < cuts[k]; ++i) EXPECT_EQ(w.write(records[i]), 0) << w.errorText();
    from = std::max(from, cuts[k]);
    EXPECT_EQ(w.finish(), 0) << w.errorText();
    sizes.push_back(sizeOf(piece));
    pw->merge(new ParallelReadWriter::Result(w.outputPath, w.takeData()));
    EXPECT_FALSE(fs::exists(piece)) << "a merged piece is removed";
  }
  pw->close();
  return sizes;
}

std::vector<size_t> everyN(size_t total, size_t n) {
  std::vector<size_t> cuts;
  for (size_t i = n; i < total; i += n) cuts.push_back(i);
  return cuts;
}

std::vector<size_t> atContigChanges(const std::vector<BamRecord*>& records) {
  std::vector<size_t> cuts;
  for (size_t i = 1; i < records.size(); ++i)
    if (records[i]->tid != records[i - 1]->tid) cuts.push_back(i);
  return cuts;
}

const std::vector<std::string> kInputs = {
    VQ_TEST_DATA "/reads/sample1.bam",  // three contigs and reads without coordinates
    VQ_TEST_DATA "/reads/dups.bam",
    testutil::realData("freebayes-tiny/NA12878.chr22.tiny.bam"),
    testutil::realData("nucleus/NA12878_small.bam"),
    testutil::realData("hts-specs/bam/passed/level-9.bam"),  // 20,000 reads, placed unmapped ones among them
};

class WrittenCopies : public testing::TestWithParam<std::string> {};

// A complete file written synchronously and with background compression:
// the same bytes, the same index, and sound by samtools.
TEST_P(WrittenCopies, CompleteFileMatchesInputAndSamtoolsIndex) {
  const std::string input = GetParam();
  VQ_SKIP_WITHOUT(input);
  Bam source(input);
  TempDir dir;
  std::string sync = dir / "sync.bam", async = dir / "async.bam";
  writeComplete(sync, source.header(), source.records, nullptr);
  {
    Pool pool(3);
    writeComplete(async, source.header(), source.records, &pool.pool);
  }
  EXPECT_EQ(shell("cmp " + quote(sync) + " " + quote(async) + " 2>&1"), "");
  EXPECT_EQ(shell("cmp " + quote(sync + ".bai") + " " + quote(async + ".bai") + " 2>&1"), "");
  EXPECT_EQ(shell("samtools view --no-PG -H " + quote(sync)), shell("samtools view --no-PG -H " + quote(input)));
  expectSoundBam(sync, input, source, dir);
}

// Pieces cut anywhere, even across contigs or with nothing in them, make
// one file whose records and index equal the input's; the compressed bytes
// depend on the cuts only, never on the threads compressing them.
TEST_P(WrittenCopies, ShardPiecesAssembleIntoOneSoundFile) {
  const std::string input = GetParam();
  VQ_SKIP_WITHOUT(input);
  Bam source(input);
  TempDir dir;
  const size_t n = source.records.size();
  std::string whole = dir / "whole.bam";
  writeComplete(whole, source.header(), source.records, nullptr);
  std::string wholeContent = shell("bgzip -dc " + quote(whole));
  std::string emptyHeader = dir / "header-only.bam";
  writeComplete(emptyHeader, source.header(), {}, nullptr);
  const int64_t headerSize = sizeOf(emptyHeader) - 28;

  struct Cut {
    const char* name;
    std::vector<size_t> cuts;
  };
  std::vector<size_t> withEmpty = {0, 0, n / 3, n / 3, n / 2, n, n};
  const std::vector<Cut> cutsTable = {
      {"one piece", {}},
      {"per contig", atContigChanges(source.records)},
      {"every 997 records", everyN(n, 997)},
      {"every 131 records", everyN(n, 131)},
      {"empty pieces between", withEmpty},
  };
  Pool pool(3);
  for (const Cut& c : cutsTable) {
    SCOPED_TRACE(c.name);
    std::string out = dir / "pieces.bam", threaded = dir / "threaded.bam";
    std::vector<int64_t> sizes = writePieces(out, source.header(), source.records, c.cuts, nullptr, dir);
    writePieces(threaded, source.header(), source.records, c.cuts, &pool.pool, dir);
    EXPECT_EQ(shell("cmp " + quote(out) + " " + quote(threaded) + " 2>&1"), "");
    EXPECT_EQ(shell("cmp " + quote(out + ".bai") + " " + quote(threaded + ".bai") + " 2>&1"), "");
    int64_t expected = headerSize + 28;
    for (int64_t s : sizes) expected += s - 28;
    EXPECT_EQ(sizeOf(out), expected) << "header blocks, pieces without their end blocks, one end block";
    EXPECT_TRUE(shell("bgzip -dc " + quote(out)) == wholeContent) << "decompressed content differs";
    expectSoundBam(out, input, source, dir);
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, WrittenCopies, testing::ValuesIn(kInputs),
                         [](const testing::TestParamInfo<std::string>& i) {
                           std::string s = fs::path(i.param).stem().string();
                           for (char& ch : s)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return s;
                         });

TEST(ParallelWriter, NoRecordsAtAllIsAValidEmptyFile) {
  Bam source(kInputs[0]);
  TempDir dir;
  std::string out = dir / "empty.bam";
  writePieces(out, source.header(), {}, {0, 0}, nullptr, dir);
  int status = -1;
  shell("samtools quickcheck " + quote(out), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(shell("samtools view -c " + quote(out)), "0\n");
  EXPECT_EQ(shell("samtools view -c " + quote(out) + " chr1:1-100000"), "0\n");
  std::string rebuilt = dir / "rebuilt.bam";
  fs::copy_file(out, rebuilt);
  shell("samtools index " + quote(rebuilt));
  EXPECT_EQ(shell("samtools idxstats " + quote(out)), shell("samtools idxstats " + quote(rebuilt)));
}

// Records whose cached end is stale (set before an edit of the CIGAR) must
// still be indexed where their CIGAR puts them, or region reads of their
// tail miss them.
TEST(IndexExtent, ComesFromTheCigarNotACachedEnd) {
  TempDir dir;
  auto* header = static_cast<BamHeader*>(std::calloc(1, sizeof(BamHeader)));
  header->n_targets = 1;
  header->target_name = static_cast<char**>(std::calloc(1, sizeof(char*)));
  header->target_name[0] = strdup("c");
  header->target_len = static_cast<uint32_t*>(std::calloc(1, sizeof(uint32_t)));
  header->target_len[0] = 100000;
  std::string text = "@HD\tVN:1.5\tSO:coordinate\n@SQ\tSN:c\tLN:100000\n";
  header->text = strdup(text.c_str());
  header->l_text = uint32_t(text.size());

  struct Rec {
    int32_t pos, staleEnd;
  };
  // Reads crossing the 16 kb bin and linear-window boundary at 16384.
  const std::vector<Rec> recs = {{16300, 16301}, {16330, 16331}, {16350, 99000}, {20000, 0}};
  std::vector<BamRecord*> records;
  std::string bases(100, 'A');
  std::vector<uint8_t> quals(100, 30);
  uint32_t cigar = 100u << 4;
  for (size_t i = 0; i < recs.size(); ++i) {
    BamRecord* r = BamRecord::create();
    std::string name = "r";
    name += std::to_string(i);
    BamRecord::set(r, name.c_str(), int32_t(name.size()), 0, 0, recs[i].pos, recs[i].pos + 100, 60, 1,
                   &cigar, -1, -1, 0, 100, bases.c_str(), quals.data(), 0, nullptr);
    r->end = recs[i].staleEnd;
    records.push_back(r);
  }
  const std::vector<std::string> regions = {"c:16390-16400", "c:16385-16385", "c:16300-16300",
                                            "c:16449-16449", "c:1-16384", "c:20050-20060"};
  std::string complete = dir / "complete.bam", pieces = dir / "pieces.bam";
  writeComplete(complete, header, records, nullptr);
  writePieces(pieces, header, records, {2}, nullptr, dir);
  for (const std::string& out : {complete, pieces}) {
    SCOPED_TRACE(out);
    std::string rebuilt = dir / "rebuilt.bam";
    fs::copy_file(out, rebuilt, fs::copy_options::overwrite_existing);
    shell("samtools index " + quote(rebuilt));
    std::string counts = regionCounts(out, regions);
    EXPECT_EQ(counts, regionCounts(rebuilt, regions));
    EXPECT_EQ(counts, "3\n3\n0\n1\n3\n1\n");
  }
  for (BamRecord* r : records) BamRecord::destroy(r);
  BamHeaderBuilder::release(header);
}

// The header of an output over two inputs: the default @HD line, the
// contigs, both read groups, each input program once under a unique ID
// (bwa ran with two command lines, so it is two programs), and the writer
// chained to both; samtools reads it back unchanged.
TEST(OutputHeader, TwoInputsThroughSamtools) {
  std::vector<std::unique_ptr<BAMHandle>> inputs;
  std::vector<BAMHandle*> handles;
  for (const char* name : {"sample1.bam", "sample2.bam"}) {
    inputs.emplace_back(openAlignmentFile((std::string(VQ_TEST_DATA "/reads/") + name).c_str(), nullptr, false));
    handles.push_back(inputs.back().get());
  }
  MergedBamHeader merged(handles, nullptr, true);
  BamHeaderBuilder builder(&merged);
  builder.addProgram("varqolin-ReadWriter", "driver --algo ReadWriter out.bam", "");
  BamHeader* header = builder.build();

  TempDir dir;
  std::string out = dir / "out.bam";
  Bam source(VQ_TEST_DATA "/reads/sample1.bam");
  writeComplete(out, header, source.records, nullptr);
  std::string text = shell("samtools view --no-PG -H " + quote(out));
  EXPECT_EQ(text, std::string(header->text, header->l_text));
  EXPECT_EQ(text.rfind("@HD\tVN:1.5\tSO:coordinate\n", 0), 0u);

  // Parse the @PG lines back and check the chains.
  std::map<std::string, std::map<std::string, std::string>> programs;
  std::vector<std::string> order;
  std::istringstream lines(text);
  int readGroups = 0, sequences = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("@RG", 0) == 0) readGroups++;
    if (line.rfind("@SQ", 0) == 0) sequences++;
    if (line.rfind("@PG", 0) != 0) continue;
    std::map<std::string, std::string> tags;
    std::istringstream fields(line);
    for (std::string f; std::getline(fields, f, '\t');)
      if (f.size() > 3 && f[2] == ':') tags[f.substr(0, 2)] = f.substr(3);
    ASSERT_EQ(programs.count(tags["ID"]), 0u) << "duplicate ID " << tags["ID"];
    programs[tags["ID"]] = tags;
    order.push_back(tags["ID"]);
  }
  EXPECT_EQ(readGroups, 2);
  EXPECT_EQ(sequences, 3);
  EXPECT_EQ(order, (std::vector<std::string>{"bwa", "bwa_1", "varqolin-ReadWriter", "varqolin-ReadWriter_1"}));
  for (const auto& [id, tags] : programs) {
    if (tags.count("PP")) {
      EXPECT_EQ(programs.count(tags.at("PP")), 1u) << id << " names a missing PP";
    }
  }
  EXPECT_EQ(programs["varqolin-ReadWriter"]["PP"], "bwa");
  EXPECT_EQ(programs["varqolin-ReadWriter_1"]["PP"], "bwa_1");
  EXPECT_EQ(programs["varqolin-ReadWriter"]["VN"], "varqolin-genomics-202112.04");
  EXPECT_THAT(programs["bwa"]["CL"], HasSubstr("s1_1.fq"));
  EXPECT_THAT(programs["bwa_1"]["CL"], HasSubstr("s2_1.fq"));
  BamHeaderBuilder::release(header);
}

// "bam" in any case gives the BAM writers; every other format text the CRAM
// ones, whose reference is asked for only when the output opens.
TEST(WriterFactory, BamByNameAnyCaseAndCramForEveryOtherFormat) {
  for (const char* format : {"bam", "BAM", "Bam", "cram", "CRAM", "", "sam"}) {
    SCOPED_TRACE(format);
    const bool bam = std::string(format).size() == 3 && ::strncasecmp(format, "bam", 3) == 0;
    std::unique_ptr<ReadWriter> w(ReadWriter::create("x.out", nullptr, {}, format));
    std::unique_ptr<ParallelReadWriter> p(ParallelReadWriter::create("x.out", nullptr, {}, format));
    EXPECT_EQ(dynamic_cast<BamWriter*>(w.get()) != nullptr, bam);
    EXPECT_EQ(dynamic_cast<CramWriter*>(w.get()) != nullptr, !bam);
    EXPECT_EQ(dynamic_cast<ParallelBamWriter*>(p.get()) != nullptr, bam);
    EXPECT_EQ(dynamic_cast<ParallelCramWriter*>(p.get()) != nullptr, !bam);
  }
}

TEST(WriterOptions, IndexGoesWhereOutputIndexFileSays) {
  Bam source(kInputs[0]);
  TempDir dir;
  std::string complete = dir / "complete.bam", pieces = dir / "pieces.bam";
  writeComplete(complete, source.header(), source.records, nullptr, {{"output_index_file", dir / "c.idx"}});
  writePieces(pieces, source.header(), source.records, {100}, nullptr, dir, {{"output_index_file", dir / "p.idx"}});
  for (const auto& [out, index] : {std::pair{complete, dir / "c.idx"}, std::pair{pieces, dir / "p.idx"}}) {
    EXPECT_TRUE(fs::exists(index));
    EXPECT_FALSE(fs::exists(out + ".bai"));
    EXPECT_EQ(shell("samtools view -c -X " + quote(out) + " " + quote(index) + " chr1:1000-50000"),
              shell("samtools view -c " + quote(kInputs[0]) + " chr1:1000-50000"));
  }
}

// An index left beside the output name by an earlier file would pair with
// the new file and answer region reads wrongly; only the index written now
// may stay.
TEST(WriterOptions, StaleIndexesBesideTheOutputAreRemoved) {
  Bam source(kInputs[0]);
  TempDir dir;
  struct Case {
    const char* name;
    bool parallel, buildIndex;
    std::string indexOption;  // empty: beside the output
    std::vector<std::string> kept, removed;
  };
  std::string out = dir / "out.bam";
  const std::vector<Case> cases = {
      {"complete without index", false, false, "", {}, {out + ".bai", dir / "out.bai"}},
      {"complete, index elsewhere", false, true, dir / "x.idx", {dir / "x.idx"}, {out + ".bai", dir / "out.bai"}},
      {"complete, index beside", false, true, "", {out + ".bai"}, {dir / "out.bai"}},
      {"parallel, index elsewhere", true, true, dir / "x.idx", {dir / "x.idx"}, {out + ".bai", dir / "out.bai"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& stale : {out + ".bai", dir / "out.bai"}) std::ofstream(stale) << "stale";
    WriterOptions options;
    if (!c.indexOption.empty()) options["output_index_file"] = c.indexOption;
    if (c.parallel) {
      writePieces(out, source.header(), source.records, {100}, nullptr, dir, options);
    } else {
      BamWriter w(out, options);
      w.open(nullptr, source.header(), true, c.buildIndex);
      for (BamRecord* r : source.records) ASSERT_EQ(w.write(r), 0);
      ASSERT_EQ(w.finish(), 0);
    }
    for (const std::string& k : c.kept) EXPECT_NE(readBytes(k), "stale") << k;
    for (const std::string& r : c.removed) EXPECT_FALSE(fs::exists(r)) << r;
    for (const std::string& f : {out + ".bai", dir / "out.bai", dir / "x.idx"}) fs::remove(f);
  }
}

TEST(WriterOptions, CompressionLevelFromBamCompression) {
  VQ_SKIP_WITHOUT(kInputs[2]);
  Bam source(kInputs[2]);
  TempDir dir;
  struct Case {
    const char* level;  // null: no option
    std::string out;
  };
  std::vector<Case> cases = {{nullptr, dir / "default.bam"}, {"0", dir / "l0.bam"}, {"1", dir / "l1.bam"},
                             {"9", dir / "l9.bam"}};
  for (const Case& c : cases) {
    WriterOptions options;
    if (c.level) options["bam_compression"] = c.level;
    writeComplete(c.out, source.header(), source.records, nullptr, options);
    int status = -1;
    shell("samtools quickcheck " + quote(c.out), &status);
    EXPECT_EQ(status, 0) << c.out;
    EXPECT_TRUE(shell("samtools view " + quote(c.out)) == shell("samtools view " + quote(kInputs[2]))) << c.out;
  }
  // Level 0 stores blocks: larger than the input's own uncompressed stream.
  EXPECT_GT(sizeOf(cases[1].out), int64_t(shell("bgzip -dc " + quote(cases[0].out)).size()));
  EXPECT_GT(sizeOf(cases[2].out), sizeOf(cases[3].out));
}

// "-" writes to standard output, from the single-file writer and from the
// parallel one; the index goes beside it in the working directory as
// "-.bai".
TEST(StandardOutput, DashWritesToStandardOutput) {
  Bam source(kInputs[0]);
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel" : "complete");
    TempDir dir;
    std::string captured = dir / "stdout.bam";
    std::string cwd = fs::current_path().string();
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    std::fflush(stdout);
    int saved = dup(1);
    FILE* sink = std::fopen(captured.c_str(), "wb");
    ASSERT_NE(sink, nullptr);
    dup2(fileno(sink), 1);
    std::string message = thrown([&] {
      if (parallel) writePieces("-", source.header(), source.records, {2000, 4000}, nullptr, dir);
      else writeComplete("-", source.header(), source.records, nullptr);
    });
    std::fflush(stdout);
    dup2(saved, 1);
    ::close(saved);
    std::fclose(sink);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    ASSERT_EQ(message, "");
    ASSERT_TRUE(fs::exists(dir / "-.bai"));
    fs::copy_file(dir / "-.bai", captured + ".bai");
    expectSoundBam(captured, kInputs[0], source, dir);
  }
}

// ---- failures ----

TEST(WriteFailures, DeviceFullIsReportedWithTheFileAndCause) {
  VQ_SKIP_WITHOUT(kInputs[4]);
  Bam source(kInputs[4]);
  TempDir dir;
  // The single-file writer reports through its return codes.
  {
    BamWriter w("/dev/full", {});
    w.open(nullptr, source.header(), true, false);
    bool failed = false;
    for (BamRecord* r : source.records)
      if (w.write(r) < 0) {
        failed = true;
        break;
      }
    if (!failed) failed = w.finish() < 0;
    EXPECT_TRUE(failed);
    EXPECT_THAT(w.errorText(), HasSubstr("No space left on device"));
  }
  // The parallel writer throws, from the merge or the close.
  std::string message = thrown([&] { writePieces("/dev/full", source.header(), source.records, {5000}, nullptr, dir); });
  EXPECT_THAT(message, HasSubstr("/dev/full"));
  EXPECT_THAT(message, HasSubstr("No space left on device"));
}

TEST(WriteFailures, UnwritablePathsNameTheFile) {
  Bam source(kInputs[0]);
  const std::string bad = "/nonexistent-vq-dir/out.bam";
  BamWriter w(bad, {});
  EXPECT_THAT(thrown([&] { w.open(nullptr, source.header(), true, true); }),
              HasSubstr("Failed to open " + bad + ": No such file or directory"));
  ParallelBamWriter p(bad, {});
  EXPECT_THAT(thrown([&] { p.open(source.header()); }),
              HasSubstr("Failed to open file " + bad + ", No such file or directory"));
}

// A regular file that cannot grow (a file-size limit here, a full disk in
// life): the error names the file, and neither the output nor its index is
// left behind to pass for a finished file.
TEST(WriteFailures, FailedRegularFileIsRemoved) {
  VQ_SKIP_WITHOUT(kInputs[4]);
  Bam source(kInputs[4]);
  TempDir dir;
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 200000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

  std::string complete = dir / "complete.bam";
  std::string completeError;
  {
    BamWriter w(complete, {});
    w.open(nullptr, source.header(), true, true);
    bool failed = false;
    for (BamRecord* r : source.records)
      if (w.write(r) < 0) {
        failed = true;
        break;
      }
    if (!failed) failed = w.finish() < 0;
    EXPECT_TRUE(failed);
    completeError = w.errorText();
  }
  std::string pieces = dir / "pieces.bam";
  std::string message = thrown([&] { writePieces(pieces, source.header(), source.records, everyN(source.records.size(), 1500), nullptr, dir); });

  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  EXPECT_THAT(completeError, HasSubstr("File too large"));
  EXPECT_FALSE(fs::exists(complete));
  EXPECT_FALSE(fs::exists(complete + ".bai"));
  EXPECT_THAT(message, HasSubstr(pieces));
  EXPECT_FALSE(fs::exists(pieces));
  EXPECT_FALSE(fs::exists(pieces + ".bai"));
}

// Pieces that cannot be joined end the merge with an error, and the output
// written so far is removed rather than completed.
TEST(WriteFailures, BadPiecesAbandonTheOutput) {
  Bam source(kInputs[0]);
  TempDir dir;
  std::string good = dir / "good.bam";
  {
    BamWriter w(good, {});
    w.open(nullptr, nullptr, false, true);
    for (size_t i = 0; i < 200; ++i) ASSERT_EQ(w.write(source.records[i]), 0);
    ASSERT_EQ(w.finish(), 0);
    delete w.takeData();
  }
  std::string goodBytes = readBytes(good);
  struct Case {
    const char* name;
    std::string pieceBytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"27 bytes", goodBytes.substr(goodBytes.size() - 27), "Corrupted file"},
      {"cut short", goodBytes.substr(0, goodBytes.size() - 10), "Corrupted file"},
      {"missing", "", "Failed to open file"},
      {"records without index data", goodBytes, "has records but no index data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = dir / "out.bam", piece = dir / "piece.bam";
    if (!c.pieceBytes.empty()) std::ofstream(piece, std::ios::binary) << c.pieceBytes;
    ParallelBamWriter p(out, {});
    p.open(source.header());
    EXPECT_FALSE(fs::exists(out));  // written under a staging name until close
    std::string message = thrown([&] { p.merge(new ParallelReadWriter::Result(piece, nullptr)); });
    EXPECT_THAT(message, HasSubstr(c.message));
    EXPECT_THAT(message, HasSubstr(piece));
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".bai"));
    fs::remove(piece);
  }
}

// Pieces merged out of order would make an index that loses reads.
TEST(WriteFailures, PiecesOutOfOrderAreRefused) {
  Bam source(kInputs[0]);
  TempDir dir;
  std::string out = dir / "out.bam";
  ParallelBamWriter p(out, {});
  p.open(source.header());
  std::vector<std::unique_ptr<ParallelReadWriter::Result>> results;
  BamWriter w(out, {});
  for (size_t k = 0; k < 2; ++k) {
    std::string piece = dir / ("piece" + std::to_string(k) + ".bam");
    w.open(piece.c_str(), nullptr, false, true);
    for (size_t i = k * 100; i < k * 100 + 100; ++i) ASSERT_EQ(w.write(source.records[i]), 0);
    ASSERT_EQ(w.finish(), 0);
    results.emplace_back(new ParallelReadWriter::Result(w.outputPath, w.takeData()));
  }
  p.merge(results[1].release());
  EXPECT_THAT(thrown([&] { p.merge(results[0].release()); }), HasSubstr("not sorted"));
  EXPECT_FALSE(fs::exists(out));
  // A later close must not report the removed output as written.
  EXPECT_THAT(thrown([&] { p.close(); }), HasSubstr(out));
}

// A parallel writer destroyed before close (an earlier error ended the
// run) leaves no file behind that looks complete.
TEST(WriteFailures, UnclosedParallelOutputIsRemoved) {
  Bam source(kInputs[0]);
  TempDir dir;
  std::string out = dir / "out.bam";
  {
    ParallelBamWriter p(out, {});
    p.open(source.header());
    BamWriter w(out, {});
    std::string piece = dir / "piece.bam";
    w.open(piece.c_str(), nullptr, false, true);
    for (size_t i = 0; i < 100; ++i) ASSERT_EQ(w.write(source.records[i]), 0);
    ASSERT_EQ(w.finish(), 0);
    p.merge(new ParallelReadWriter::Result(w.outputPath, w.takeData()));
  }
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(out + ".bai"));
}

TEST(WriteFailures, ContigBeyondTheIndexRangeRefusedBeforeAnyRecord) {
  TempDir dir;
  auto* header = static_cast<BamHeader*>(std::calloc(1, sizeof(BamHeader)));
  header->n_targets = 1;
  header->target_name = static_cast<char**>(std::calloc(1, sizeof(char*)));
  header->target_name[0] = strdup("huge");
  header->target_len = static_cast<uint32_t*>(std::calloc(1, sizeof(uint32_t)));
  header->target_len[0] = 1u << 29;
  header->text = strdup("");
  std::string out = dir / "out.bam";
  BamWriter w(out, {});
  testing::internal::CaptureStderr();
  std::string message = thrown([&] { w.open(nullptr, header, true, true); });
  testing::internal::GetCapturedStderr();
  EXPECT_THAT(message, HasSubstr("Failed to create bam index, contig length out of range"));
  EXPECT_FALSE(fs::exists(out));
  BamHeaderBuilder::release(header);
}

}  // namespace

namespace {

// Names in `dir` other than those listed.
std::vector<std::string> othersIn(const std::string& dir, const std::vector<std::string>& known) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string p = e.path().string();
    if (std::find(known.begin(), known.end(), p) == known.end()) out.push_back(p);
  }
  return out;
}

}  // namespace

// While an output is being written nothing is under its name (an earlier
// file of that name is gone already, with its index), the bytes go to a
// staging file beside it, and only a complete file with its index is
// renamed into place with an ordinary file's permissions.
TEST(WriterStaging, OutputAppearsOnlyWhenComplete) {
  Bam source(kInputs[0]);
  TempDir dir;
  const std::string out = dir / "out.bam", input = kInputs[0];
  const mode_t mask = umask(022);
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel" : "complete");
    for (const std::string& old : {out, out + ".bai", dir / "out.bai"}) std::ofstream(old) << "earlier run";
    std::unique_ptr<BamWriter> single;
    std::unique_ptr<ParallelReadWriter> pw;
    if (parallel) {
      pw.reset(ParallelReadWriter::create(out, nullptr, {}, "bam"));
      pw->open(source.header());
    } else {
      single.reset(new BamWriter(out, {}));
      single->open(nullptr, source.header(), true, true);
      for (BamRecord* r : source.records) ASSERT_EQ(single->write(r), 0);
    }
    for (const std::string& old : {out, out + ".bai", dir / "out.bai"}) EXPECT_FALSE(fs::exists(old)) << old;
    std::vector<std::string> staging = othersIn(dir.path(), {});
    ASSERT_EQ(staging.size(), 2u);  // the file and its index
    for (const std::string& s : staging) EXPECT_EQ(s.rfind(out, 0), 0u) << s;  // beside the output, named after it
    if (parallel) {
      BamWriter w(out, {});
      const std::string piece = dir / "piece.bam";
      w.open(piece.c_str(), nullptr, false, true);
      for (BamRecord* r : source.records) ASSERT_EQ(w.write(r), 0);
      ASSERT_EQ(w.finish(), 0);
      pw->merge(new ParallelReadWriter::Result(w.outputPath, w.takeData()));
      EXPECT_FALSE(fs::exists(out));
      pw->close();
    } else {
      ASSERT_EQ(single->finish(), 0);
    }
    EXPECT_TRUE(othersIn(dir.path(), {out, out + ".bai"}).empty());
    EXPECT_EQ(shell("samtools quickcheck " + quote(out) + " && echo ok"), "ok\n");
    EXPECT_EQ(shell("samtools idxstats " + quote(out)), shell("samtools idxstats " + quote(input)));
    for (const std::string& f : {out, out + ".bai"})
      EXPECT_EQ(fs::status(f).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)
          << f;
    fs::remove(out);
    fs::remove(out + ".bai");
  }
  umask(mask);
}

// An output named by a symbolic link is written through it: the link stays
// and the file it names receives the BAM.
TEST(WriterStaging, SymbolicLinkOutputIsWrittenThrough) {
  Bam source(kInputs[0]);
  TempDir dir;
  const std::string target = dir / "target.bam", link = dir / "link.bam";
  std::ofstream(target) << "earlier run";
  fs::create_symlink(target, link);
  writeComplete(link, source.header(), source.records, nullptr);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(shell("samtools idxstats " + quote(target)), shell("samtools idxstats " + quote(kInputs[0])));
}
