// BAM reading and writing against samtools: every record of real files as
// `samtools view` prints it, written files that samtools accepts and shows
// unchanged, and damaged files that fail with their code and text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

#include "base/coop.h"
#include "base/error.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/BAMImpl.h"
#include "readdata/io/BGZFHandle.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

using testutil::AbsentData;
using testutil::quote;
using testutil::realData;
using testutil::shell;
using testutil::TempDir;

// SAM text of one record, as samtools prints it.
std::string samLine(const BamRecord* r, const BamHeader* h) {
  // Builds the eleven mandatory SAM columns and then the aux fields, so each record can be
  // compared as a string with what samtools prints.
  std::string s = r->qname();
  auto num = [&](long long v) { s += '\t' + std::to_string(v); };
  num(r->flag);
  s += '\t';
  s += r->tid < 0 ? "*" : h->target_name[r->tid];
  // BAM positions are 0-based and SAM positions 1-based, hence + 1; an unset position of -1 prints
  // as 0.
  num(r->pos + 1);
  num(r->mapq);
  s += '\t';
  if (!r->n_cigar) s += '*';
  for (int i = 0; i < r->n_cigar; ++i) {
    uint32_t w = r->cigarWord(i);
    s += std::to_string(w >> 4);
    // The low 4 bits select the operation letter; the bits above hold the run length.
    s += kCigarLetters[w & 0xF];
  }
  s += '\t';
  // A mate on the record's own contig prints as =.
  s += r->mtid < 0 ? "*" : r->mtid == r->tid ? "=" : h->target_name[r->mtid];
  num(r->mpos + 1);
  num(r->isize);
  s += '\t';
  // With no bases, both SEQ and QUAL print as *.
  if (!r->l_qseq) {
    s += "*\t*";
  } else {
    std::string seq(size_t(r->l_qseq), ' ');
    decodeSequence(r->l_qseq, r->seq(), seq.data(), false);
    s += seq + '\t';
    // A first quality byte of 0xFF marks absent qualities; otherwise each score prints as the
    // character of its value plus 33.
    if (r->qual()[0] == 0xFF)
      s += '*';
    else
      for (int i = 0; i < r->l_qseq; ++i) s += char(r->qual()[i] + 33);
  }
  std::vector<uint8_t*> fields;
  BamRecord::listAux(r, fields);
  char buf[64];
  for (const uint8_t* f : fields) {
    const uint8_t* v = f + 3;
    s += '\t';
    s.append(reinterpret_cast<const char*>(f), 2);
    switch (f[2]) {
      case 'A': s += ":A:"; s += char(v[0]); break;
      case 'c': case 'C': case 's': case 'S': case 'i': case 'I':
        // Every integer width prints as type i, and auxToInt keeps 'I' values unsigned.
        s += ":i:" + std::to_string(auxToInt(f + 2));
        break;
      case 'f': {
        float x;
        std::memcpy(&x, v, 4);
        // %g drops trailing zeros, which matches the float text samtools prints.
        std::snprintf(buf, sizeof buf, ":f:%g", double(x));
        s += buf;
        break;
      }
      case 'Z': case 'H':
        s += ':';
        s += char(f[2]);
        s += ':';
        // Z and H values are NUL-terminated inside the record and print up to that NUL.
        s += reinterpret_cast<const char*>(v);
        break;
      case 'B': {
        s += ":B:";
        s += char(v[0]);
        // A B value is a subtype byte, a 4-byte element count, then the elements at 1, 2 or 4
        // bytes each by subtype.
        int32_t n = loadI32(v + 1);
        const uint8_t* e = v + 5;
        for (int32_t k = 0; k < n; ++k) {
          s += ',';
          switch (v[0]) {
            case 'c': s += std::to_string(int8_t(e[k])); break;
            case 'C': s += std::to_string(e[k]); break;
            case 's': s += std::to_string(int16_t(loadU16(e + 2 * k))); break;
            case 'S': s += std::to_string(loadU16(e + 2 * k)); break;
            case 'i': s += std::to_string(loadI32(e + 4 * k)); break;
            case 'I': s += std::to_string(loadU32(e + 4 * k)); break;
            case 'f': {
              float x;
              std::memcpy(&x, e + 4 * k, 4);
              std::snprintf(buf, sizeof buf, "%g", double(x));
              s += buf;
              break;
            }
          }
        }
        break;
      }
      default: break;
    }
  }
  return s;
}

// Splits text at newlines; text ending in a newline yields no empty last entry, while an empty
// line in the middle is kept.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// Every readable BAM of the shared test data, plus BAMs samtools makes from
// the format's SAM corner cases; and which of their folders are absent.
struct RealBams {
  std::vector<std::string> files;
  AbsentData absent;
};
// Searches once per process, and later calls return the same list and ignore tmp. The converted
// files must therefore live in a directory that outlives every test, which sharedTmp provides.
const RealBams& realBams(const TempDir& tmp) {
  static RealBams found;
  static bool searched = false;
  if (searched) return found;
  searched = true;
  for (const auto& root : {realData(""), testutil::htslibTestData(""), testutil::samtoolsTestData("")}) {
    // A missing root is recorded in absent and skipped rather than failing the test.
    if (!found.absent.have({root})) continue;
    // Every .bam below the root is taken unless its path contains badheader.
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.path().extension() == ".bam" && e.path().string().find("badheader") == std::string::npos)
        found.files.push_back(e.path().string());
  }
  std::string sams = realData("hts-specs/sam/passed");
  int i = 0;
  if (found.absent.have({sams}))
    for (const auto& e : fs::directory_iterator(sams)) {
      // Each SAM case samtools converts gets its own numbered BAM; cases it rejects with a
      // non-zero status are dropped.
      std::string out = tmp / ("sam" + std::to_string(i++) + ".bam");
      int st = 0;
      shell("samtools view -b -o " + quote(out) + " " + quote(e.path().string()) + " 2>/dev/null", &st);
      if (st == 0) found.files.push_back(out);
    }
  return found;
}

TempDir& sharedTmp() {
  static TempDir t;
  return t;
}

struct Reader {
  BAMImpl h;
  explicit Reader(const std::string& path) : h(path.c_str()) { h.open("r"); }
};

TEST(BamFile, ReadsEveryRealFileAsSamtoolsShowsIt) {
  const RealBams& found = realBams(sharedTmp());
  const auto& files = found.files;
  // With nothing found the test is skipped for the absent folders. When every folder is present,
  // more than 100 files are required, so a broken search cannot pass.
  if (files.empty()) VQ_SKIP_IF_ABSENT(found.absent);
  if (!found.absent.any()) {
    ASSERT_GT(files.size(), 100u);
  }
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    // samtools' own text, with its stderr dropped, is the expected output, one line per record.
    auto want = lines(shell("samtools view " + quote(f) + " 2>/dev/null"));
    Reader in(f);
    ASSERT_EQ(0, in.h.readHeader()) << in.h.errorText();
    BamRecord* r = nullptr;
    size_t k = 0;
    int32_t n;
    // read1 reuses r across calls and returns a positive count for each record and 0 at a clean
    // end, so n ends at 0 only when the whole file was read.
    while ((n = in.h.read1(&r)) > 0) {
      ASSERT_LT(k, want.size());
      EXPECT_EQ(want[k], samLine(r, in.h.header)) << "record " << k;
      ++k;
    }
    EXPECT_EQ(0, n) << in.h.errorText();
    EXPECT_EQ(want.size(), k);
    BamRecord::destroy(r);
  }
  VQ_SKIP_IF_ABSENT(found.absent);
}

TEST(BamFile, WrittenCopiesPassQuickcheckAndViewTheSame) {
  const RealBams& found = realBams(sharedTmp());
  const auto& files = found.files;
  if (files.empty()) VQ_SKIP_IF_ABSENT(found.absent);
  TempDir tmp;
  int i = 0;
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    Reader in(f);
    ASSERT_EQ(0, in.h.readHeader());
    std::string out = tmp / ("copy" + std::to_string(i++) + ".bam");
    {
      // The writer lives in its own scope so the file is closed before samtools reads it.
      BAMImpl w(out.c_str());
      // i has already been incremented here, so the copies alternate between modes wb and wb1,
      // starting with wb.
      w.open(i % 2 ? "wb" : "wb1");
      w.setHeader(in.h.header);
      ASSERT_EQ(0, w.writeHeader());
      BamRecord* r = nullptr;
      while (in.h.read1(&r) > 0) {
        // A record takes its data plus 36 bytes, the 4-byte block size and the 32-byte core, and
        // write returns that total.
        w.ensureRoom(size_t(r->data_len) + 36);
        ASSERT_EQ(r->data_len + 36, w.write(r));
      }
      BamRecord::destroy(r);
      ASSERT_EQ(0, w.close());
    }
    // quickcheck also judges the content (it refuses records without
    // contigs to map to); the copy must fare exactly as the original, except
    // that a missing end-of-file block is always added.
    int st = -1, stIn = -1;
    shell("samtools quickcheck " + quote(out) + " 2>&1", &st);
    shell("samtools quickcheck " + quote(f) + " 2>&1", &stIn);
    // Files named badeof lack the end-of-file block, which the copy always has, so there only the
    // copy must pass.
    if (f.find("badeof") == std::string::npos) EXPECT_EQ(stIn, st);
    else EXPECT_EQ(0, st);
    // --no-PG stops samtools from adding its own @PG header line, so header and records compare
    // line by line.
    auto want = lines(shell("samtools view --no-PG -h " + quote(f) + " 2>/dev/null"));
    auto got = lines(shell("samtools view --no-PG -h " + quote(out) + " 2>/dev/null"));
    ASSERT_EQ(want.size(), got.size());
    for (size_t k = 0; k < want.size(); ++k) ASSERT_EQ(want[k], got[k]) << "line " << k;
  }
  VQ_SKIP_IF_ABSENT(found.absent);
}

// Background compression on the task pool keeps the records in order.
TEST(BamFile, AsyncWriteMatchesTheInput) {
  std::string f = realData("freebayes-tiny/NA12878.chr22.tiny.bam");
  VQ_SKIP_WITHOUT(f);
  TempDir tmp;
  std::string out = tmp / "async.bam";
  thread_coop pool;
  for (int i = 0; i < 3; ++i) pool.spawn([](int32_t) {});
  {
    Reader in(f);
    ASSERT_EQ(0, in.h.readHeader());
    BAMImpl w(out.c_str());
    w.open("wb");
    w.setHeader(in.h.header);
    ASSERT_EQ(0, w.writeHeader());
    // From here compression runs on the pool; the writer is closed inside this scope, before
    // pool.join.
    w.startAsync(&pool, nullptr, nullptr, nullptr);
    BamRecord* r = nullptr;
    while (in.h.read1(&r) > 0) {
      w.ensureRoom(size_t(r->data_len) + 36);
      ASSERT_GT(w.write(r), 0);
    }
    BamRecord::destroy(r);
    ASSERT_EQ(0, w.close());
  }
  pool.join();
  int st = -1;
  shell("samtools quickcheck " + quote(out), &st);
  EXPECT_EQ(0, st);
  // The whole text of both files must match, record order included.
  EXPECT_EQ(shell("samtools view " + quote(f)), shell("samtools view " + quote(out)));
}

TEST(BamFile, CloneReadsFromTheStartAndSharesTheIndex) {
  std::string f = realData("freebayes-tiny/NA12878.chr22.tiny.bam");
  VQ_SKIP_WITHOUT(f);
  Reader in(f);
  in.h.setIndex(new BamIndex(f.c_str(), "0"));
  ASSERT_NE(nullptr, in.h.getHeader());
  std::unique_ptr<BAMHandle> c(in.h.clone());
  ASSERT_NE(nullptr, c);
  // The clone points at the same index object and starts without a header of its own.
  EXPECT_EQ(in.h.index, c->index);
  EXPECT_EQ(nullptr, c->header);
  std::unique_ptr<BAMHandle::FetchState> fs(c->newFetchState());
  // A fetch on contig 0 from 0 to 1 << 29 spans the whole contig, so the count must equal
  // samtools' count for that contig's name.
  fs->fetch(0, 0, 1 << 29, 0);
  int n = 0;
  for (; fs->record; fs->next()) ++n;
  EXPECT_EQ(std::stoi(shell("samtools view -c " + quote(f) + " " + in.h.header->target_name[0])), n);
}

// ---------------------------------------------------------------- damage

// Raw (uncompressed) BAM bytes, BGZF-compressed into a file on demand.
struct RawBam {
  std::string bytes;
  void u32(uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); }
  // Writes the magic, the text length and text, and the contig count. Each contig then gets its
  // name length, its NUL-terminated name and a fixed length of 100000.
  RawBam& header(int nRef = 1, const std::string& text = "@HD\tVN:1.6\n") {
    bytes.append("BAM\1", 4);
    u32(uint32_t(text.size()));
    bytes += text;
    u32(uint32_t(nRef));
    for (int i = 0; i < nRef; ++i) {
      std::string name = "chr" + std::to_string(i + 1);
      u32(uint32_t(name.size() + 1));
      bytes += name;
      bytes.push_back(0);
      u32(100000);
    }
    return *this;
  }
  // One record: 10M at pos with name "r1", an RG tag; spoil edits the
  // 36-byte core + data before it is appended.
  RawBam& record(int32_t tid = 0, int32_t pos = 100,
                 void (*spoil)(std::string&) = nullptr) {
    // The first 36 bytes hold the block size and the 32-byte core, copied in from core below.
    std::string rec(36, '\0');
    std::string data = std::string("r1\0", 3);
    uint32_t cig = 10u << 4;
    data.append(reinterpret_cast<const char*>(&cig), 4);
    // Five bytes hold the 10 bases packed two to a byte; 10 quality bytes and an RG:Z:grp field
    // follow.
    data.append("\x12\x48\x12\x48\x12", 5);
    data.append(10, '\x1e');
    data.append("RGZgrp\0", 7);
    // block_size excludes its own 4 bytes: 32 core bytes plus 29 data bytes gives 61. The third
    // word packs bin, mapping quality 30 and name length 3, and the fifth packs flag 0 with one
    // CIGAR operation. Then come sequence length 10, no mate (-1, -1) and template length 0.
    int32_t core[9] = {int32_t(32 + data.size()), tid, pos, int32_t(4681u << 16 | 30u << 8 | 3u),
                       int32_t(0u << 16 | 1u), 10, -1, -1, 0};
    std::memcpy(rec.data(), core, 36);
    rec += data;
    // spoil runs on the finished bytes, so its offsets follow the BAM record layout: 0 block size,
    // 12 name length, 16 CIGAR count, 20 sequence length, 24 mate contig, 36 name.
    if (spoil) spoil(rec);
    bytes += rec;
    return *this;
  }
  // cut truncates the uncompressed bytes before compression, so a cut can land anywhere in the BAM
  // layout while the BGZF stream itself stays whole.
  std::string write(const TempDir& tmp, const std::string& name, size_t cut = std::string::npos) const {
    std::string path = tmp / name;
    IOHandle* s = IOHandle::open(path.c_str(), "w");
    BGZFHandle z(s, -1);
    std::string b = bytes.substr(0, std::min(cut, bytes.size()));
    z.write(b.data(), b.size());
    z.close();
    return path;
  }
};

// Overwrites the 4 bytes at offset at, in host byte order.
void setI32(std::string& rec, size_t at, int32_t v) { std::memcpy(rec.data() + at, &v, 4); }

TEST(BamFile, DamagedHeadersFailWithCode) {
  TempDir tmp;
  struct Case {
    const char* what;
    std::string bytes;
    int32_t code;
  } cases[] = {
      {"empty", "", 32},
      {"bad magic", "BAM\2xxxxxxxx", 32},
      {"text length beyond the data", std::string("BAM\1\xf0\xff\xff\x7f", 8) + "@HD", 64},
      {"contig count beyond the data", std::string("BAM\1\0\0\0\0\xff\xff\xff\x7f", 12), 64},
      {"negative contig count", std::string("BAM\1\0\0\0\0\xff\xff\xff\xff", 12), 64},
      {"name length beyond the data",
       std::string("BAM\1\0\0\0\0\1\0\0\0\xff\xff\xff\x7f", 16) + "chr", 64},
      {"zero name length", std::string("BAM\1\0\0\0\0\1\0\0\0\0\0\0\0", 16), 64},
  };
  // Each damaged header must make readHeader return -1, set the listed code and leave no header
  // behind.
  for (const Case& c : cases) {
    RawBam raw;
    raw.bytes = c.bytes;
    std::string path = raw.write(tmp, "h.bam");
    BAMImpl h(path.c_str());
    h.open("r");
    EXPECT_EQ(-1, h.readHeader()) << c.what;
    EXPECT_EQ(c.code, h.errorCode()) << c.what;
    EXPECT_EQ(nullptr, h.header) << c.what;
  }
  RawBam empty;
  // Zero contigs and empty text still form a valid header; the file holds no records, so the first
  // read1 returns 0.
  empty.header(0, "");
  std::string path = empty.write(tmp, "e.bam");
  BAMImpl h(path.c_str());
  h.open("r");
  ASSERT_EQ(0, h.readHeader());
  EXPECT_STREQ("", h.header->text);
  BamRecord* r = nullptr;
  EXPECT_EQ(0, h.read1(&r));
  BamRecord::destroy(r);
  // Opening a path that does not exist throws from open itself.
  EXPECT_THROW(BAMImpl("/nonexistent/x.bam").open("r"), RuntimeError);
}

TEST(BamFile, DamagedRecordsFailWithCodeAndText) {
  TempDir tmp;
  struct Case {
    const char* what;
    void (*spoil)(std::string&);
    int32_t tid;
    int32_t code;
    const char* text;
  } cases[] = {
      {"block size 32", [](std::string& r) { setI32(r, 0, 32); r.resize(36); }, 0, 64,
       "corrupted or truncated"},
      {"empty name", [](std::string& r) { r[12] = 1; }, 0, 256, "empty query name"},
      {"CIGAR overruns the block", [](std::string& r) { r[16] = 60; }, 0, 64, "corrupted or truncated"},
      {"sequence overruns the block", [](std::string& r) { setI32(r, 20, 1000); }, 0, 64,
       "corrupted or truncated"},
      {"negative sequence length", [](std::string& r) { setI32(r, 20, -5); }, 0, 64,
       "corrupted or truncated"},
      {"name not terminated", [](std::string& r) { r[38] = 'x'; }, 0, 64, "corrupted or truncated"},
      {"contig beyond the header", nullptr, 1, 128, "read r1 has out of bound tid 1"},
      {"contig below -1", nullptr, -7, 128, "read r1 has out of bound tid -7"},
      {"mate contig beyond the header", [](std::string& r) { setI32(r, 24, 9); }, 0, 128,
       "read r1 has out of bound mate tid 9"},
  };
  for (const Case& c : cases) {
    RawBam raw;
    // Each file holds a good record, the spoiled one at position 200 and one more good record, so
    // the first read succeeds and the second must fail.
    raw.header().record().record(c.tid, 200, c.spoil).record(0, 300);
    std::string path = raw.write(tmp, "r.bam");
    // The second pass reads through a clone, seeked to where the original handle stands after its
    // header, so a clone must report the same failure.
    for (int clone = 0; clone < 2; ++clone) {
      BAMImpl h(path.c_str());
      h.open("r");
      ASSERT_EQ(0, h.readHeader());
      std::unique_ptr<BAMHandle> c2(clone ? h.clone() : nullptr);
      BAMHandle* use = clone ? c2.get() : &h;
      if (clone) {
        ASSERT_EQ(0, use->seek(h.tell()));
      }
      BamRecord* r = nullptr;
      EXPECT_GT(use->read1(&r), 0) << c.what;
      // isValid checks against the original handle's one-contig header, so tid 1 is out of range.
      EXPECT_TRUE(BamRecord::isValid(&h, r)) << c.what;
      r->tid = 1;
      EXPECT_FALSE(BamRecord::isValid(&h, r)) << c.what;
      EXPECT_EQ(-1, use->read1(&r)) << c.what << (clone ? " (clone)" : "");
      EXPECT_EQ(c.code, use->errorCode()) << c.what;
      EXPECT_STREQ(c.text, use->errorText()) << c.what;
      BamRecord::destroy(r);
    }
  }
}

TEST(BamFile, TruncatedFilesNeverPassSilently) {
  TempDir tmp;
  RawBam raw;
  raw.header().record().record(0, 200).record(0, 300);
  // The header spans 4 magic + 4 text length + 11 text + 4 contig count + 4 name length + 5 for
  // chr1 with its NUL + 4 contig length = 36 bytes. Each record is 36 core bytes plus 29 data
  // bytes = 65.
  size_t headerEnd = 4 + 4 + 11 + 4 + 4 + 5 + 4, recSize = 36 + 29;
  struct Case {
    size_t cut;
    int records;   // read before the end or failure
    int32_t last;  // last read1 result: 0 end, -1 failure
  } cases[] = {
      {headerEnd, 0, 0},
      {headerEnd + 2, 0, -1},
      {headerEnd + 20, 0, -1},
      {headerEnd + 40, 0, -1},
      {headerEnd + recSize, 1, 0},
      {headerEnd + 2 * recSize + 1, 2, -1},
      {headerEnd + 3 * recSize, 3, 0},
  };
  // A cut exactly on a record boundary ends cleanly with 0. A cut inside a block size, core or
  // data, such as 2, 20 or 40 bytes into the first record or 1 byte past the second, fails with
  // code 64.
  for (const Case& c : cases) {
    std::string path = raw.write(tmp, "t.bam", c.cut);
    BAMImpl h(path.c_str());
    h.open("r");
    ASSERT_EQ(0, h.readHeader());
    BamRecord* r = nullptr;
    int n = 0, res;
    while ((res = h.read1(&r)) > 0) ++n;
    EXPECT_EQ(c.records, n) << "cut " << c.cut;
    EXPECT_EQ(c.last, res) << "cut " << c.cut;
    if (res < 0) {
      EXPECT_EQ(64, h.errorCode()) << "cut " << c.cut;
    }
    BamRecord::destroy(r);
  }
  // A BGZF file cut inside a compressed block fails as well.
  std::string whole = raw.write(tmp, "w.bam");
  std::string cut = tmp / "c.bam";
  fs::copy_file(whole, cut);
  // A BGZF file ends with a 28-byte empty block. Dropping it and 10 more bytes cuts inside the
  // single data block that holds everything, so even the header cannot be read.
  fs::resize_file(cut, fs::file_size(whole) - 28 - 10);
  BAMImpl h(cut.c_str());
  h.open("r");
  EXPECT_EQ(-1, h.readHeader());
  EXPECT_NE(0, h.errorCode());
}

TEST(BamFile, OutOfBoundContigFailsFetchWithOneMessage) {
  TempDir tmp;
  RawBam raw;
  // The second record names contig 3, while the header declares only one contig.
  raw.header().record().record(3, 200);
  std::string path = raw.write(tmp, "o.bam");
  // No indexer accepts the file, so the index is made by hand: the whole
  // file is one BGZF block, records at in-block offsets 36 and 101.
  {
    BamIndex idx((path + ".bai").c_str(), 1);
    // Both records lie in one block at offset 0, so their virtual offsets equal their in-block
    // offsets. The chunk runs from 36 to 166, the end of the second 65-byte record, under the bin
    // the records carry.
    idx.bins[0][4681] = {{36, 166}};
    idx.linear[0] = {36};
    idx.save((path + ".bai").c_str());
  }
  BAMImpl h(path.c_str());
  h.open("r");
  ASSERT_EQ(0, h.readHeader());
  h.setIndex(new BamIndex(path.c_str(), "0"));
  std::unique_ptr<BAMHandle::FetchState> fs(h.newFetchState());
  // stderr is captured to show that the failure is reported only through the exception.
  testing::internal::CaptureStderr();
  try {
    fs->fetch(0, 0, 100000, 0);
    while (fs->record) fs->next();
    ADD_FAILURE() << "a record naming contig 3 ended the region silently";
  } catch (const RuntimeError& e) {
    // The error names the file and the record; nothing else is printed, so
    // that the run reports it once.
    EXPECT_EQ("Error: Failed to read " + path + ": read r1 has out of bound tid 3\n", std::string(e.what()));
  }
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST(BamFile, WriterRefusesEmptyNamesAndStaleBins) {
  TempDir tmp;
  std::string path = tmp / "w.bam";
  BamHeader hdr{};
  char name[] = "chr1";
  char* names[] = {name};
  uint32_t lens[] = {100000};
  char text[] = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:100000\n";
  hdr.n_targets = 1;
  hdr.target_name = names;
  hdr.target_len = lens;
  hdr.l_text = uint32_t(std::strlen(text));
  hdr.text = text;
  {
    BAMImpl w(path.c_str());
    w.open("w");
    w.setHeader(&hdr);
    ASSERT_EQ(0, w.writeHeader());
    BamRecord* r = BamRecord::create();
    uint32_t cig = 50000u << 4;
    // The bin passed in (from [16380, 16381)) is stale: the CIGAR reaches
    // much further.
    ASSERT_EQ(0, BamRecord::set(r, "long", 4, 0, 0, 16380, 16381, 60, 1, &cig, -1, -1, 0, 0,
                                "", nullptr, 0, nullptr));
    r->l_qseq = 0;
    EXPECT_EQ(r->data_len + 36, w.write(r));
    // A name length of 1 leaves room only for the NUL, an empty name, which the writer refuses
    // with code 256. close still succeeds, and the file holds just the first record.
    r->l_qname = 1;
    EXPECT_EQ(-1, w.write(r));
    EXPECT_EQ(256, w.errorCode());
    EXPECT_STREQ("output empty query name", w.errorText());
    BamRecord::destroy(r);
    ASSERT_EQ(0, w.close());
  }
  Reader in(path);
  ASSERT_EQ(0, in.h.readHeader());
  BamRecord* r = nullptr;
  ASSERT_GT(in.h.read1(&r), 0);
  // The stored bin is that of the CIGAR's real span, not that of the range passed to set.
  EXPECT_EQ(binOf(16380, 16380 + 50000), r->bin);
  EXPECT_EQ(0, in.h.read1(&r));
  BamRecord::destroy(r);
  int st = -1;
  shell("samtools quickcheck " + quote(path), &st);
  EXPECT_EQ(0, st);
}

TEST(BamFile, RewindKeepsTheHeldHeader) {
  std::string f = realData("nucleus/NA12878_small.bam");
  VQ_SKIP_WITHOUT(f);
  Reader in(f);
  ASSERT_EQ(0, in.h.readHeader());
  // rewind must keep this same header object, so pointers taken from it stay usable.
  BamHeader* held = in.h.header;
  BamRecord* r = nullptr;
  ASSERT_GT(in.h.read1(&r), 0);
  std::string first = r->qname();
  while (in.h.read1(&r) > 0) {
  }
  ASSERT_EQ(0, in.h.rewind());
  EXPECT_EQ(held, in.h.header);
  ASSERT_GT(in.h.read1(&r), 0);
  EXPECT_EQ(first, r->qname());
  BamRecord::destroy(r);
}

// Runs only inside StatLineSumsClones, which sets the environment: the
// statistics switch is read once per process.
TEST(BamFile, StatLineChild) {
  // Without the variable that StatLineSumsClones sets, the test is skipped, since the statistics
  // switch has to be in the environment when the process starts.
  if (!std::getenv("VQ_STAT_CHILD")) GTEST_SKIP() << "run by StatLineSumsClones";
  std::string f = realData("freebayes-tiny/NA12878.chr22.tiny.bam");
  VQ_SKIP_WITHOUT(f);
  {
    BAMImpl unused(f.c_str());  // never fetched: prints nothing
    unused.open("r");
  }
  auto parent = std::make_unique<BAMImpl>(f.c_str());
  parent->open("r");
  parent->setIndex(new BamIndex(f.c_str(), "0"));
  ASSERT_EQ(0, parent->readHeader());
  int64_t records = 0;
  // Only the change in h's record count across this walk is added, so the parent's last walk
  // contributes just its own window.
  auto walk = [&](BAMHandle* h, int windows) {
    records -= h->stats.records;  // the parent already holds its clones' counts
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    // Each window is one fetch over a 1000-base stretch of contig 0.
    for (int k = 0; k < windows; ++k)
      for (fs->fetch(0, 1000 * k, 1000 * (k + 1), 1000 * k); fs->record; fs->next()) {
      }
    records += h->stats.records;
  };
  {
    std::unique_ptr<BAMHandle> a(parent->clone()), b(parent->clone());
    walk(a.get(), 3);
    walk(b.get(), 2);
  }
  walk(parent.get(), 1);
  // 6 is the number of windows, 3 + 2 + 1, which the parent compares with the fills on the total
  // stat line.
  std::printf("expect 6 %ld\n", long(records));
  // Flushed so the line reaches the parent's captured output before the child exits.
  std::fflush(stdout);
}

TEST(BamFile, StatLineSumsClones) {
  VQ_SKIP_WITHOUT(realData("freebayes-tiny/NA12878.chr22.tiny.bam"));  // what the child reads
  TempDir tmp;
  std::string err = tmp / "err";
  // Re-runs this test binary through /proc/<pid>/exe with only StatLineChild selected and
  // statistics switched on; the child's stderr goes to err.
  std::string out = shell("VQ_STAT_CHILD=1 BAMCACHE_DUMPSTAT=1 /proc/" + std::to_string(getpid()) +
                        "/exe --gtest_filter=BamFile.StatLineChild 2>" + quote(err));
  size_t at = out.find("expect ");
  ASSERT_NE(std::string::npos, at) << out;
  long fills = 0, records = 0;
  std::sscanf(out.c_str() + at, "expect %ld %ld", &fills, &records);
  std::ifstream in(err);
  std::vector<std::string> stat;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("stat: total ", 0) == 0) stat.push_back(line);
  ASSERT_EQ(1u, stat.size());
  long f = -1, seeks, fseeks, recs = -1, skipped, dropped, fetched;
  char path[4096];
  // All eight fields must parse; the path is read with a 4095-character limit so it fits the
  // buffer.
  ASSERT_EQ(8, std::sscanf(stat[0].c_str(),
                           "stat: total %ld/%ld/%ld fills/seeks/fseeks %ld/%ld/%ld/%ld "
                           "records/skipped/dropped/fetched %4095s",
                           &f, &seeks, &fseeks, &recs, &skipped, &dropped, &fetched, path));
  EXPECT_EQ(fills, f);
  EXPECT_EQ(records, recs);
  EXPECT_NE(std::string::npos, std::string(path).find("NA12878.chr22.tiny.bam"));
}

TEST(BamFile, OpenByContent) {
  EXPECT_THROW(openAlignmentFile("/nonexistent/in.bam", nullptr, false), RuntimeError);
  AbsentData absent;
  std::string cram = realData("freebayes-tiny/NA12878.chr22.tiny.cram");
  if (absent.have({cram})) {
    EXPECT_TRUE(isCramFile(cram.c_str()));
    // With the third argument true, CRAM input is refused with InvalidArgument; with false it
    // opens and reports format CRAM.
    EXPECT_THROW(openAlignmentFile(cram.c_str(), nullptr, true), InvalidArgument);
    std::unique_ptr<BAMHandle> h(openAlignmentFile(cram.c_str(), nullptr, false));
    EXPECT_EQ("CRAM", h->format);
    ASSERT_NE(nullptr, h->getHeader());
    EXPECT_EQ(1, h->getHeader()->n_targets);
  }
  std::string bam = realData("nucleus/NA12878_small.bam");
  if (absent.have({bam})) {
    EXPECT_FALSE(isCramFile(bam.c_str()));
    std::unique_ptr<BAMHandle> h(openAlignmentFile(bam.c_str(), nullptr, true));
    EXPECT_EQ("BAM", h->format);
    ASSERT_NE(nullptr, h->getHeader());
    // recordCount must equal samtools' count of all records in the file.
    EXPECT_EQ(std::stoll(shell("samtools view -c " + quote(bam))), h->recordCount());
  }
  VQ_SKIP_IF_ABSENT(absent);
}

}  // namespace
