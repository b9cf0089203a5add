/*
 * Tests for the BGZF stream handle. They cover writing checked against bgzip and its own reader,
 * damaged and truncated input, seeking by virtual offset, background compression on a thread_coop
 * pool, range copies between streams, plain gzip reading, and wrapping chosen by file name.
 * Helpers in the anonymous namespace build repeatable compressible data, write it in pieces of
 * growing size, read a handle to its end, and parse a file's block layout from raw bytes. Real
 * virtual offsets here are a block's file address shifted left 16 bits, ORed with the position
 * inside that block's uncompressed data.
 */
#include "readdata/io/BGZFHandle.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/coop.h"
#include "testutil.h"

namespace {

using testutil::haveTool;
using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

// Output of a shell command; whether it exited with status 0.
bool runCapture(const std::string& cmd, std::string* out) {
  // The shell helper reports the command's exit status through status; only zero counts as
  // success, and the output is kept either way.
  int status = 0;
  *out = testutil::shell(cmd, &status);
  return status == 0;
}

// Text-like data that compresses, with stretches of noise that do not.
std::string sampleData(size_t n, uint32_t seed) {
  // A fixed seed makes the same n and seed always give the same string, so every run of a test
  // sees the same data.
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n);
  const char* words[] = {"chr1\t", "ACGT", "TTAGGG", "\tPASS\t", "DP=", "0/1:", "\n", "GATTACA"};
  while (s.size() < n) {
    // About one pick in sixteen emits up to 300 random bytes, which barely compress, so compressed
    // block sizes vary from block to block.
    if (rng() % 16 == 0) {
      for (int i = 0; i < 300 && s.size() < n; ++i) s.push_back(char(rng()));
    } else {
      // rng() % 8 picks one of the eight words; the number after it keeps the text from repeating
      // exactly.
      s += words[rng() % 8];
      s += std::to_string(rng() % 100000);
    }
  }
  // The last word, number or noise run can overshoot n; resize trims the result to exactly n
  // bytes.
  s.resize(n);
  return s;
}

// Writes data through a BGZF stream in pieces of varying size.
void writeBgzf(const std::string& path, const std::string& data, int level = -1,
               BlockCodecKind codec = BlockCodec::defaultKind()) {
  auto* h = new BGZFHandle(IOHandle::open(path.c_str(), "w"), level, codec);
  // The ASSERT macros below return early from this void function on failure; the unique_ptr still
  // destroys the handle on that path.
  std::unique_ptr<BGZFHandle> out(h);
  size_t at = 0, step = 1;
  while (at < data.size()) {
    size_t take = std::min(step, data.size() - at);
    ASSERT_EQ(out->write(data.data() + at, take), int64_t(take));
    at += take;
    // Piece sizes run 1, 10, 37, 118, 361, … and wrap to 1 once past 200000. Writes therefore
    // range from single bytes to pieces larger than a block and end at many different points
    // inside blocks.
    step = step * 3 + 7;
    if (step > 200000) step = 1;
  }
  // Close must succeed; errorText is printed only if it does not.
  ASSERT_EQ(out->close(), 0) << out->errorText();
}

// Returns null when the file cannot be opened, which callers reading data that may be absent check
// with ASSERT_NE.
std::unique_ptr<BGZFHandle> openReader(const std::string& path) {
  IOHandle* raw = IOHandle::open(path.c_str(), "r");
  if (!raw) return nullptr;
  return std::make_unique<BGZFHandle>(raw);
}

// Everything a reader gives until the end or an error (*ok false).
std::string readAll(IOHandle* h, bool* ok) {
  std::string out;
  char buf[10007];
  for (;;) {
    int64_t n = h->read(buf, sizeof buf);
    // A negative count is an error. The bytes gathered so far are still returned, so callers can
    // check that they form a prefix of the expected data.
    if (n < 0) {
      *ok = false;
      return out;
    }
    // A zero count is the end of the stream and counts as success.
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  *ok = true;
  return out;
}

// One block as found in the raw file: address is its file offset, size its total compressed
// length, and isize the uncompressed length from its footer.
struct BlockInfo {
  size_t address, size;
  uint32_t isize;
};

// Block layout of a BGZF file, from its BSIZE and ISIZE fields.
std::vector<BlockInfo> blocksOf(const std::string& bytes) {
  std::vector<BlockInfo> blocks;
  size_t at = 0;
  // Stops when fewer than 18 bytes remain, too few to reach the two BSIZE bytes at offsets 16 and
  // 17.
  while (at + 18 <= bytes.size()) {
    // BSIZE is little-endian and holds the block size minus one; bytes 0xff, 0x03 give 0x3ff + 1 =
    // 1024.
    size_t bsize = size_t(uint8_t(bytes[at + 16]) | (uint8_t(bytes[at + 17]) << 8)) + 1;
    // A block that runs past the end of the bytes is dropped, so a cut file lists only its
    // complete blocks.
    if (at + bsize > bytes.size()) break;
    uint32_t isize;
    // ISIZE is the block's last four bytes; memcpy reads them without needing alignment.
    std::memcpy(&isize, bytes.data() + at + bsize - 4, 4);
    blocks.push_back({at, bsize, isize});
    at += bsize;
  }
  return blocks;
}

// The end marker as a string, for comparing with the tail of written files.
const std::string kEof(reinterpret_cast<const char*>(kBgzfEofBlock), 28);

}  // namespace

// Every case writes the same data with a different codec and level, including levels 0 and 42.
// bgzip must accept and unpack the output, this reader must read it back, and the blocks must
// split identically in every case.
TEST(BgzfWrite, ToolsAcceptWhatWeWrite) {
  if (!haveTool("bgzip")) GTEST_SKIP() << "bgzip not installed";
  TempDir dir;
  std::string data = sampleData(400000, 1);
  writeFile(dir / "plain", data);
  struct Case {
    int level;
    BlockCodecKind codec;
  };
  const Case cases[] = {{-1, BlockCodecKind::kLibdeflate}, {-1, BlockCodecKind::kZlib},
                        {0, BlockCodecKind::kLibdeflate},  {0, BlockCodecKind::kZlib},
                        {1, BlockCodecKind::kLibdeflate},  {9, BlockCodecKind::kZlib},
                        {42, BlockCodecKind::kLibdeflate}};
  std::vector<std::vector<uint32_t>> boundaries;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(BlockCodec::kindName(c.codec)) + " level " + std::to_string(c.level));
    std::string path = dir / "out.gz";
    writeBgzf(path, data, c.level, c.codec);
    EXPECT_EQ(std::system(("bgzip -t '" + path + "'").c_str()), 0);
    std::string unpacked;
    EXPECT_TRUE(runCapture("bgzip -dc '" + path + "'", &unpacked));
    // Comparing as a bool reports only true or false on failure, instead of printing two
    // 400000-byte strings.
    EXPECT_EQ(unpacked == data, true);
    auto r = openReader(path);
    bool ok;
    EXPECT_EQ(readAll(r.get(), &ok) == data, true);
    EXPECT_TRUE(ok);
    std::string bytes = readFile(path);
    // Every stream ends with the end marker.
    EXPECT_EQ(bytes.substr(bytes.size() - 28), kEof);
    // Block boundaries follow the uncompressed bytes alone, whatever the
    // engine or level.
    std::vector<uint32_t> sizes;
    for (const auto& b : blocksOf(bytes)) {
      // No block may hold more than BGZF_BLOCK_SIZE uncompressed bytes or take more than
      // BGZF_MAX_BLOCK_SIZE bytes on disk.
      EXPECT_LE(b.isize, BGZF_BLOCK_SIZE);
      EXPECT_LE(b.size, BGZF_MAX_BLOCK_SIZE);
      sizes.push_back(b.isize);
    }
    boundaries.push_back(sizes);
  }
  // Every case's list of uncompressed block sizes must equal the first case's.
  for (const auto& sizes : boundaries) EXPECT_EQ(sizes, boundaries[0]);
}

TEST(BgzfWrite, EmptyStreamIsTheEndMarkerAlone) {
  TempDir dir;
  // Empty data: close writes the end marker alone, and reading it yields nothing, without error.
  writeBgzf(dir / "empty.gz", "");
  EXPECT_EQ(readFile(dir / "empty.gz"), kEof);
  auto r = openReader(dir / "empty.gz");
  bool ok;
  EXPECT_EQ(readAll(r.get(), &ok), "");
  EXPECT_TRUE(ok);
}

TEST(BgzfWrite, FullBlocksGoOutAtOnceAndFlushNeverWritesEmptyBlocks) {
  TempDir dir;
  std::string data = sampleData(BGZF_BLOCK_SIZE + 1, 2);
  std::unique_ptr<BGZFHandle> out(new BGZFHandle(IOHandle::open((dir / "f.gz").c_str(), "w")));
  // A flush with nothing buffered writes no block, so the block index stays 0.
  ASSERT_EQ(out->flush(), 0);
  EXPECT_EQ(out->blockIndex(), 0);
  // Exactly one block's worth goes out at once, before any flush, moving the index to 1.
  ASSERT_EQ(out->write(data.data(), BGZF_BLOCK_SIZE), int64_t(BGZF_BLOCK_SIZE));
  EXPECT_EQ(out->blockIndex(), 1);
  // The address where the next block will go, which equals the first block's compressed size, as
  // the last check confirms.
  int64_t firstBlock = out->blockAddress();
  EXPECT_GT(firstBlock, 0);
  // The tell gives real offsets: the next block's start with in-block offset 0.
  EXPECT_EQ(out->seek(0, 1), firstBlock << 16);
  ASSERT_EQ(out->flush(), 0);  // nothing buffered: no block
  EXPECT_EQ(out->blockIndex(), 1);
  ASSERT_EQ(out->write(data.data() + BGZF_BLOCK_SIZE, 1), 1);
  // virtualOffset puts the block index, not the file address, in the high bits: index 1, one byte
  // in, that is 65537.
  EXPECT_EQ(out->virtualOffset(), int64_t(1) << 16 | 1);
  // One buffered byte plus BGZF_BLOCK_SIZE - 1 fits exactly, so nothing is written. Asking for
  // BGZF_BLOCK_SIZE would not fit, so the byte goes out as a block of its own first.
  EXPECT_EQ(out->ensureRoom(BGZF_BLOCK_SIZE - 1), 0);  // still fits
  EXPECT_EQ(out->blockIndex(), 1);
  EXPECT_EQ(out->ensureRoom(BGZF_BLOCK_SIZE), 0);  // would not: block written first
  EXPECT_EQ(out->blockIndex(), 2);
  ASSERT_EQ(out->close(), 0);
  auto blocks = blocksOf(readFile(dir / "f.gz"));
  // The three blocks are the full block, the one-byte block and the end marker, whose isize is 0.
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].isize, BGZF_BLOCK_SIZE);
  EXPECT_EQ(blocks[1].isize, 1u);
  EXPECT_EQ(blocks[2].isize, 0u);
  EXPECT_EQ(int64_t(blocks[0].size), firstBlock);
}

TEST(BgzfRead, ReadsFilesOfOtherTools) {
  // Files that are not present are passed over; absent records them for the skip check at the end.
  testutil::AbsentData absent;
  // A text file compressed by bgzip, beside its original.
  const std::string bgzipped = testutil::htslibTestData("bgziptest.txt.gz");
  const std::string original = testutil::htslibTestData("bgziptest.txt");
  bool ok;
  if (absent.have({bgzipped, original})) {
    auto r = openReader(bgzipped);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(readAll(r.get(), &ok), readFile(original));
    EXPECT_TRUE(ok);
  }
  // This check comes after the bundled pair, so that pair is read even without bgzip.
  if (!haveTool("bgzip")) GTEST_SKIP() << "bgzip not installed";
  // BAM and BGZF files of other writers, against bgzip's own decompression.
  const std::string files[] = {
      testutil::realData("hts-specs/bam/passed/level-1.bam"),
      testutil::realData("hts-specs/bam/passed/level-9.bam"),
      testutil::realData("freebayes-tiny/NA12878.chr22.tiny.bam"),
      testutil::realData("nucleus/test_samples.vcf.gz"),
      testutil::realData("nucleus/ucsc.hg19.chr20.unittest.fasta.gz"),
  };
  for (const auto& path : files) {
    if (!absent.have({path})) continue;
    SCOPED_TRACE(path);
    std::string expect;
    ASSERT_TRUE(runCapture("bgzip -dc '" + path + "'", &expect));
    auto r = openReader(path);
    ASSERT_NE(r, nullptr);
    std::string got = readAll(r.get(), &ok);
    EXPECT_TRUE(ok) << r->errorText();
    // Sizes are compared first so that a mismatch shows two numbers rather than whole contents.
    EXPECT_EQ(got.size(), expect.size());
    EXPECT_TRUE(got == expect);
  }
  VQ_SKIP_IF_ABSENT(absent);
}

TEST(BgzfRead, TellAfterAWholeBlockNamesTheNextBlock) {
  TempDir dir;
  std::string data = sampleData(BGZF_BLOCK_SIZE + 500, 3);
  writeBgzf(dir / "f.gz", data);
  auto blocks = blocksOf(readFile(dir / "f.gz"));
  auto r = openReader(dir / "f.gz");
  std::string buf(BGZF_BLOCK_SIZE, '\0');
  // Reading exactly one block's worth leaves the position at the end of block 0. The tell still
  // names block 1's start with offset 0, and 10 more bytes give that address ORed with 10.
  ASSERT_EQ(r->read(buf.data(), BGZF_BLOCK_SIZE), int64_t(BGZF_BLOCK_SIZE));
  EXPECT_EQ(r->seek(0, 1), int64_t(blocks[1].address) << 16);
  ASSERT_EQ(r->read(buf.data(), 10), 10);
  EXPECT_EQ(r->seek(0, 1), int64_t(blocks[1].address) << 16 | 10);
}

TEST(BgzfRead, DamagedInputIsReportedWithItsCause) {
  TempDir dir;
  std::string data = sampleData(150000, 4);
  writeBgzf(dir / "good.gz", data);
  const std::string good = readFile(dir / "good.gz");
  auto blocks = blocksOf(good);
  ASSERT_GE(blocks.size(), 4u);
  // Returns a copy of the good file with the given bytes overwritten, starting at at.
  auto patch = [&](size_t at, std::initializer_list<uint8_t> bytes) {
    std::string s = good;
    for (uint8_t b : bytes) s[at++] = char(b);
    return s;
  };
  std::string gzipPlain;
  {
    // An ordinary gzip member (no BC subfield).
    std::string path = dir / "plain.gz";
    // An ordinary gzip member for the "plain gzip member" case, which the reader must refuse as a
    // header error.
    IOHandle* g = ioh_gzopen(path.c_str(), "w");
    ioh_write(data.data(), 1, 1000, g);
    ioh_close(g);
    gzipPlain = readFile(path);
  }
  size_t second = blocks[1].address;
  struct Case {
    const char* name;
    std::string bytes;
    const char* text;  // null: reads cleanly
    bool wholeData;
  };
  // Offsets follow the BGZF layout. XLEN is at 10 and BSIZE at 16 past a block's start. ISIZE is
  // the 4 bytes and CRC-32 the 4 before them at the end of block 1, just ahead of blocks[2].
  // MTIME, XFL and OS are at 4 to 9 and do not matter. BSIZE 10 claims an 11-byte block.
  const Case cases[] = {
      {"extra subfield (XLEN 10)", patch(10, {10, 0}), "corrupted or invalid header", false},
      {"not gzip", patch(0, {'B', 'A', 'M'}), "corrupted or invalid header", false},
      {"block size below header and footer", patch(second + 16, {10, 0}), "corrupted or invalid header", false},
      {"header cut short", good.substr(0, second + 10), "corrupted or invalid header", false},
      {"cut inside the data", good.substr(0, second + 100), "truncated file", false},
      {"cut inside the footer", good.substr(0, blocks[2].address - 3), "truncated file", false},
      {"wrong ISIZE", patch(blocks[2].address - 4, {1, 2}), "zlib error", false},
      {"wrong CRC-32, right ISIZE", patch(blocks[2].address - 8, {0xde, 0xad}), "CRC-32 mismatch", false},
      {"damaged deflate data", patch(second + 40, {0xff, 0xff, 0xff, 0xff}), nullptr, false},
      {"plain gzip member", gzipPlain, "corrupted or invalid header", false},
      {"no end marker", good.substr(0, good.size() - 28), nullptr, true},
      {"ignored header fields (MTIME, XFL, OS)", patch(4, {1, 2, 3, 4, 2, 3}), nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "bad.gz", c.bytes);
    auto r = openReader(dir / "bad.gz");
    bool ok;
    std::string got = readAll(r.get(), &ok);
    // Cases with wholeData must read the full original data without error.
    if (c.wholeData) {
      EXPECT_TRUE(ok) << r->errorText();
      EXPECT_TRUE(got == data);
      continue;
    }
    EXPECT_FALSE(ok);
    // Every failure from damaged input must carry at least one of the sticky error bits.
    EXPECT_NE(r->errorCode() & BGZFHandle::kStickyErrors, 0);
    if (c.text) {
      EXPECT_STREQ(r->errorText(), c.text);
    }
    // Sticky: nothing more comes out, and close reports it.
    char b;
    // After a sticky error every read gives -1, and close reports -1 as well.
    EXPECT_EQ(r->read(&b, 1), -1);
    EXPECT_EQ(r->close(), -1);
  }
}

// Every cut of a file either falls on a block boundary (the data up to it
// reads cleanly) or is reported; nothing crashes and no partial block is
// passed on.
TEST(BgzfRead, EveryTruncationIsCleanOrReported) {
  TempDir dir;
  // One and a half blocks at level 1, giving two data blocks and the end marker.
  std::string data = sampleData(3 * BGZF_BLOCK_SIZE / 2, 5);
  writeBgzf(dir / "f.gz", data, 1);
  const std::string bytes = readFile(dir / "f.gz");
  std::map<size_t, size_t> boundaryData;  // file address -> uncompressed bytes before it
  size_t before = 0;
  for (const auto& b : blocksOf(bytes)) {
    // Maps each block's file address to the uncompressed bytes before it; the end marker's address
    // maps to the whole data.
    boundaryData[b.address] = before;
    before += b.isize;
  }
  // The file's end is a boundary too; cutting there loses nothing.
  boundaryData[bytes.size()] = before;
  // Every byte around each boundary (inside the next header, just past it,
  // inside the previous footer), and a sample of the rest.
  std::set<size_t> cuts;
  for (const auto& [address, unused] : boundaryData)
    for (size_t d = 0; d < 40; ++d) {
      // The address >= d guard keeps the unsigned subtraction from wrapping below zero.
      if (address >= d) cuts.insert(address - d);
      if (address + d <= bytes.size()) cuts.insert(address + d);
    }
  // A cut every 211 bytes samples the rest of the file.
  for (size_t cut = 0; cut <= bytes.size(); cut += 211) cuts.insert(cut);
  for (size_t cut : cuts) {
    std::string part = bytes.substr(0, cut);
    // Reads the cut bytes from memory, with no file on disk.
    auto r = std::make_unique<BGZFHandle>(new MemoryIOHandle(part.data(), part.size()));
    bool ok;
    std::string got = readAll(r.get(), &ok);
    auto boundary = boundaryData.find(cut);
    if (boundary != boundaryData.end()) {
      ASSERT_TRUE(ok) << "cut " << cut << ": " << r->errorText();
      ASSERT_TRUE(got == data.substr(0, boundary->second)) << "cut " << cut;
    } else {
      ASSERT_FALSE(ok) << "cut " << cut;
      ASSERT_NE(r->errorCode(), 0);
      // A reported cut must still have returned only a prefix of the data, never bytes from a
      // partial block.
      ASSERT_TRUE(data.compare(0, got.size(), got) == 0) << "cut " << cut;
    }
  }
}

// Any single damaged byte is either harmless (a field readers ignore) or
// reported: damaged data that still inflates never reads as good.
TEST(BgzfRead, EveryDamagedByteIsCaughtOrHarmless) {
  TempDir dir;
  std::string data = sampleData(3000, 6);
  std::unique_ptr<BGZFHandle> out(new BGZFHandle(IOHandle::open((dir / "f.gz").c_str(), "w")));
  // Two 1500-byte blocks split by the flush, plus the end marker, keep the byte-by-byte loop
  // short.
  out->write(data.data(), 1500);
  out->flush();
  out->write(data.data() + 1500, 1500);
  ASSERT_EQ(out->close(), 0);
  const std::string bytes = readFile(dir / "f.gz");
  for (size_t at = 0; at < bytes.size(); ++at) {
    // Each byte is flipped in three ways: the low bit, a mixed pattern, and all bits.
    for (uint8_t mask : {0x01, 0x5a, 0xff}) {
      std::string s = bytes;
      s[at] = char(s[at] ^ mask);
      auto r = std::make_unique<BGZFHandle>(new MemoryIOHandle(s.data(), s.size()));
      bool ok;
      std::string got = readAll(r.get(), &ok);
      // Failing is allowed; a read that succeeds must return exactly the original data.
      if (ok) {
        ASSERT_TRUE(got == data) << "byte " << at << " mask " << int(mask);
      }
    }
  }
}

TEST(BgzfSeek, VirtualOffsetsReturnToTheSameBytes) {
  TempDir dir;
  std::string data = sampleData(5 * BGZF_BLOCK_SIZE, 7);
  writeBgzf(dir / "f.gz", data);
  auto r = openReader(dir / "f.gz");
  // Record the virtual offset of many positions while reading forward.
  std::mt19937 rng(9);
  std::vector<std::pair<int64_t, size_t>> marks;  // virtual offset, uncompressed position
  size_t at = 0;
  std::string buf(100000, '\0');
  while (at < data.size()) {
    // seek(0, 1) is the tell; it returns the real virtual offset of the next byte.
    marks.push_back({r->seek(0, 1), at});
    size_t step = std::min<size_t>(rng() % 30000 + 1, data.size() - at);
    ASSERT_EQ(r->read(buf.data(), step), int64_t(step));
    at += step;
  }
  // The dup must seek to and read the same places as the handle it came from.
  std::unique_ptr<IOHandle> dup(r->dup());
  ASSERT_NE(dup, nullptr);
  for (IOHandle* h : {static_cast<IOHandle*>(r.get()), dup.get()}) {
    // Shuffling makes the seeks jump backward and forward across blocks.
    std::shuffle(marks.begin(), marks.end(), rng);
    for (const auto& [voffset, pos] : marks) {
      ASSERT_EQ(h->seek(voffset, 0), voffset);
      size_t n = std::min<size_t>(1000, data.size() - pos);
      ASSERT_EQ(h->read(buf.data(), n), int64_t(n));
      ASSERT_EQ(buf.compare(0, n, data, pos, n), 0) << "voffset " << voffset;
    }
  }
  // Misuse: other whence values, and writing a read stream.
  EXPECT_EQ(r->seek(10, 1), -1);
  EXPECT_EQ(r->errorCode(), BGZFHandle::kUsageError);
  EXPECT_STREQ(r->errorText(), "usage error");
  EXPECT_EQ(r->write("x", 1), -1);
  char c;
  // Usage errors do not stick: seeking to 0 and reading the first byte still works.
  EXPECT_EQ(r->seek(0, 0), 0);
  EXPECT_EQ(r->read(&c, 1), 1);  // usage errors do not stick
  EXPECT_EQ(c, data[0]);
}

namespace {

struct CallbackLog {
  std::vector<std::pair<int64_t, int64_t>> pairs;
};

// Block callback passed to setAsync; it appends each pair in call order to the CallbackLog behind
// user.
void logBlock(void* user, int64_t from, int64_t to) {
  static_cast<CallbackLog*>(user)->pairs.push_back({from, to});
}

// Writes data in irregular pieces; records virtualOffset() before each one.
std::vector<int64_t> writePieces(BGZFHandle* out, const std::string& data) {
  std::vector<int64_t> marks;
  // Seed 13 and this exact order of draws repeat the synchronous loop in the test below. The
  // pieces, ensureRoom calls and flushes therefore match it one for one.
  std::mt19937 rng(13);
  size_t at = 0;
  while (at < data.size()) {
    // virtualOffset gives index-form offsets, which the callback pairs translate into real ones.
    marks.push_back(out->virtualOffset());
    size_t take = std::min<size_t>(rng() % 90000 + 1, data.size() - at);
    if (rng() % 5 == 0) out->ensureRoom(take);
    out->write(data.data() + at, take);
    at += take;
    if (rng() % 7 == 0) out->flush();
  }
  return marks;
}

}  // namespace

TEST(BgzfAsync, BackgroundOutputIsByteIdenticalAndOffsetsTranslate) {
  TempDir dir;
  std::string data = sampleData(3000000, 8);
  // Synchronous reference, with the real offset of every mark.
  std::unique_ptr<BGZFHandle> sync(new BGZFHandle(IOHandle::open((dir / "sync.gz").c_str(), "w")));
  std::vector<int64_t> realMarks;
  {
    // Same seed and draws as writePieces, but it records real offsets from the tell.
    std::mt19937 rng(13);
    size_t at = 0;
    while (at < data.size()) {
      realMarks.push_back(sync->seek(0, 1));
      size_t take = std::min<size_t>(rng() % 90000 + 1, data.size() - at);
      if (rng() % 5 == 0) sync->ensureRoom(take);
      sync->write(data.data() + at, take);
      at += take;
      if (rng() % 7 == 0) sync->flush();
    }
  }
  ASSERT_EQ(sync->close(), 0);

  thread_coop pool;
  for (int i = 0; i < 3; ++i) pool.spawn([](int32_t) {});
  for (int32_t slots : {1, 4, 16}) {
    SCOPED_TRACE("slots " + std::to_string(slots));
    CallbackLog log;
    std::string path = dir / "async.gz";
    std::unique_ptr<BGZFHandle> out(new BGZFHandle(IOHandle::open(path.c_str(), "w")));
    // setAsync returns 1 when background compression is turned on with the given pool, callback
    // and number of slots.
    ASSERT_EQ(out->setAsync(&pool, logBlock, &log, nullptr, slots), 1);
    std::vector<int64_t> marks = writePieces(out.get(), data);
    ASSERT_EQ(out->close(), 0) << out->errorText();
    // Background compression must produce a file byte for byte the same as the synchronous one.
    EXPECT_TRUE(readFile(path) == readFile(dir / "sync.gz"));
    // The callback pairs come in block order with rising addresses; they
    // translate every recorded index-form offset into the real one.
    for (size_t i = 1; i < log.pairs.size(); ++i) {
      EXPECT_GE(log.pairs[i].first, log.pairs[i - 1].first);
      EXPECT_GT(log.pairs[i].second, log.pairs[i - 1].second);
    }
    ASSERT_EQ(marks.size(), realMarks.size());
    size_t p = 0;
    for (size_t i = 0; i < marks.size(); ++i) {
      while (p < log.pairs.size() && log.pairs[p].first < marks[i]) ++p;
      ASSERT_LT(p, log.pairs.size());
      int64_t real = marks[i] + (log.pairs[p].second - log.pairs[p].first);
      // A mark at a full block's end names the next block's start.
      if ((real & 0xFFFF) == int64_t(BGZF_BLOCK_SIZE)) continue;
      ASSERT_EQ(real, realMarks[i]) << "mark " << i;
    }
  }
  pool.join();
}

TEST(BgzfAsync, TellAndCopyWaitForBackgroundBlocks) {
  TempDir dir;
  std::string data = sampleData(20 * BGZF_BLOCK_SIZE, 10);
  writeBgzf(dir / "ref.gz", data);
  auto refBlocks = blocksOf(readFile(dir / "ref.gz"));
  thread_coop pool;
  for (int i = 0; i < 2; ++i) pool.spawn([](int32_t) {});
  std::unique_ptr<BGZFHandle> out(new BGZFHandle(IOHandle::open((dir / "a.gz").c_str(), "w")));
  ASSERT_EQ(out->setAsync(&pool, nullptr, nullptr, nullptr, 4), 1);
  ASSERT_EQ(out->write(data.data(), 10 * BGZF_BLOCK_SIZE), int64_t(10 * BGZF_BLOCK_SIZE));
  // The tell waits for every block and gives a real offset.
  EXPECT_EQ(out->seek(0, 1), int64_t(refBlocks[10].address) << 16);
  ASSERT_EQ(out->write(data.data() + 10 * BGZF_BLOCK_SIZE, 10 * BGZF_BLOCK_SIZE),
            int64_t(10 * BGZF_BLOCK_SIZE));
  // Ending background compression midway keeps the order too.
  ASSERT_EQ(out->setAsync(nullptr, nullptr, nullptr, nullptr), 1);
  ASSERT_EQ(out->close(), 0);
  EXPECT_TRUE(readFile(dir / "a.gz") == readFile(dir / "ref.gz"));
  pool.join();
}

TEST(BgzfCopyRange, CopiesRangesAndMapsOffsets) {
  if (!haveTool("bgzip")) GTEST_SKIP() << "bgzip not installed";
  TempDir dir;
  std::string data = sampleData(6 * BGZF_BLOCK_SIZE + 1234, 11);
  // Source, recording the virtual offset of chosen uncompressed positions.
  std::vector<size_t> positions = {0,
                                   100,
                                   5000,
                                   BGZF_BLOCK_SIZE,
                                   BGZF_BLOCK_SIZE + 17,
                                   3 * BGZF_BLOCK_SIZE,
                                   4 * BGZF_BLOCK_SIZE + 999,
                                   data.size()};
  std::map<size_t, int64_t> voffset;
  {
    std::unique_ptr<BGZFHandle> src(new BGZFHandle(IOHandle::open((dir / "src.gz").c_str(), "w")));
    size_t at = 0;
    for (size_t pos : positions) {
      src->write(data.data() + at, pos - at);
      at = pos;
      // The real offset just after writing up to pos; a pos at a full block's end gets the next
      // block's start.
      voffset[pos] = src->seek(0, 1);
    }
    ASSERT_EQ(src->close(), 0);
  }
  // Offsets at a full block's end are written as the next block's start.
  const std::string srcBytes = readFile(dir / "src.gz");
  auto srcBlocks = blocksOf(srcBytes);
  struct Case {
    size_t from, to;
  };
  const Case cases[] = {
      {100, 5000},                                  // inside one block
      {100, 4 * BGZF_BLOCK_SIZE + 999},             // partial, whole blocks, partial
      {0, 3 * BGZF_BLOCK_SIZE},                     // block start to block start
      {BGZF_BLOCK_SIZE + 17, data.size()},          // to the end of the data
      {0, data.size()},                             // everything
      {5000, 5000},                                 // nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
    std::string path = dir / "dst.gz";
    auto src = openReader(dir / "src.gz");
    std::unique_ptr<BGZFHandle> dst(new BGZFHandle(IOHandle::open(path.c_str(), "w")));
    // HEAD and TAIL around the copy make it start and end partway through buffered destination
    // data.
    ASSERT_EQ(dst->write("HEAD", 4), 4);
    IOHandle::OffsetMap map;
    // map receives source virtual offsets paired with where those bytes landed in the destination.
    ASSERT_EQ(dst->copyRange(src.get(), voffset[c.from], voffset[c.to], &map), 0) << dst->errorText();
    ASSERT_EQ(dst->write("TAIL", 4), 4);
    ASSERT_EQ(dst->close(), 0);
    EXPECT_EQ(std::system(("bgzip -t '" + path + "'").c_str()), 0);
    std::string unpacked;
    ASSERT_TRUE(runCapture("bgzip -dc '" + path + "'", &unpacked));
    EXPECT_TRUE(unpacked == "HEAD" + data.substr(c.from, c.to - c.from) + "TAIL");
    // An empty range only has to leave the HEAD and TAIL bytes together.
    if (c.from == c.to) continue;
    // Every map entry leads to the same bytes in the copy as in the source.
    ASSERT_FALSE(map.empty());
    // The first mapped source offset is the start of the range.
    EXPECT_EQ(map.begin()->first, voffset[c.from]);
    auto check = openReader(path);
    auto again = openReader(dir / "src.gz");
    for (const auto& [from, to] : map) {
      char a[64], b[64];
      ASSERT_EQ(check->seek(to, 0), to);
      ASSERT_EQ(again->seek(from, 0), from);
      // Reads at most 64 bytes, and no more than the range holds.
      int64_t n = std::min<int64_t>(64, int64_t(c.to - c.from));
      ASSERT_EQ(check->read(a, size_t(n)), n);
      ASSERT_EQ(again->read(b, size_t(n)), n);
      EXPECT_EQ(std::memcmp(a, b, size_t(n)), 0);
    }
    // Whole source blocks inside the range are copied byte for byte.
    const std::string dstBytes = readFile(path);
    for (const auto& blk : srcBlocks) {
      int64_t start = int64_t(blk.address) << 16, end = int64_t(blk.address + blk.size) << 16;
      // Skips the end marker (isize 0) and blocks not wholly inside the range. Masking the low 16
      // bits gives the start of the block holding the range's end.
      if (blk.isize == 0 || start < voffset[c.from] || end > (voffset[c.to] & ~int64_t(0xFFFF)))
        continue;
      EXPECT_NE(dstBytes.find(srcBytes.substr(blk.address, blk.size)), std::string::npos)
          << "block at " << blk.address;
    }
  }
  // Only BGZF sources are accepted.
  MemoryIOHandle plain("abc", 3);
  std::unique_ptr<BGZFHandle> dst(new BGZFHandle(IOHandle::open((dir / "x.gz").c_str(), "w")));
  // A plain memory handle is not a BGZF source, so copyRange refuses it with -1.
  EXPECT_EQ(dst->copyRange(&plain, 0, 2, nullptr), -1);
}

TEST(GzipRead, MembersTruncationAndTrailingData) {
  if (!haveTool("gzip")) GTEST_SKIP() << "gzip not installed";
  TempDir dir;
  std::string a = sampleData(100000, 12), b = sampleData(50000, 13);
  writeFile(dir / "a", a);
  writeFile(dir / "b", b);
  // Two gzip members in one file, the second at level 9 appended after the first.
  ASSERT_EQ(std::system(("gzip -c '" + dir / "a" + "' > '" + dir / "ab.gz" + "' && gzip -9c '" +
                         dir / "b" + "' >> '" + dir / "ab.gz" + "'")
                            .c_str()),
            0);
  std::string zcat;
  ASSERT_TRUE(runCapture("zcat '" + dir / "ab.gz" + "'", &zcat));
  const std::string packed = readFile(dir / "ab.gz");
  // Writes the bytes to t.gz and reads them back through ioh_gzopen.
  auto readGzip = [&](const std::string& bytes, bool* ok) {
    writeFile(dir / "t.gz", bytes);
    std::unique_ptr<IOHandle> h(ioh_gzopen((dir / "t.gz").c_str(), "r"));
    return readAll(h.get(), ok);
  };
  bool ok;
  std::string got = readGzip(packed, &ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(got == zcat);
  EXPECT_TRUE(got == a + b);
  // A stream cut anywhere inside a member never reads as complete; zcat
  // agrees.
  size_t firstMember = packed.size();
  for (size_t cut = 1; cut < packed.size(); cut += 997) {
    got = readGzip(packed.substr(0, cut), &ok);
    EXPECT_FALSE(ok) << "cut " << cut;
    // Whatever was read before a cut must match the start of a, compared over at most a's length.
    EXPECT_TRUE(a.compare(0, std::min(got.size(), a.size()), got, 0, std::min(got.size(), a.size())) == 0);
  }
  // zcat also fails on the first 5000 bytes alone.
  EXPECT_NE(std::system(("head -c 5000 '" + dir / "ab.gz" + "' | zcat >/dev/null 2>&1").c_str()), 0);
  // Trailing bytes that are not gzip data.
  got = readGzip(packed + "garbage!", &ok);
  EXPECT_FALSE(ok);
  (void)firstMember;
  // An empty file holds no member.
  got = readGzip("", &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, "");
  // No seeking, not even the tell; no dup.
  std::unique_ptr<IOHandle> h(ioh_gzopen((dir / "ab.gz").c_str(), "r"));
  // The gzip reader refuses seeks, even the tell, with EINVAL, and offers no dup.
  EXPECT_EQ(h->seek(0, 1), -1);
  EXPECT_EQ(h->errorCode(), EINVAL);
  EXPECT_EQ(h->dup(), nullptr);
}

TEST(BgzfOpen, CompressedNamesAreWrapped) {
  TempDir dir;
  // The directory d.gz lets d.gz/plain be a file whose path contains ".gz" without ending in it.
  ASSERT_EQ(mkdir((dir / "d.gz").c_str(), 0755), 0);
  struct Case {
    std::string name;
    bool wrapped;
  };
  const Case cases[] = {
      {"x.vcf.gz", true}, {"x.gz", true}, {"d.gz/plain", false}, {"x.GZ", false}, {"x.gz.txt", false}, {"xgz", false},
  };
  for (const auto& c : cases) {
    std::unique_ptr<IOHandle> h(IOHandle::openCompressed((dir / c.name).c_str(), "w"));
    ASSERT_NE(h, nullptr) << c.name;
    EXPECT_EQ(dynamic_cast<BGZFHandle*>(h.get()) != nullptr, c.wrapped) << c.name;
  }
  errno = 0;
  // A missing file opened for reading gives null, with errno set to ENOENT.
  EXPECT_EQ(IOHandle::openCompressed((dir / "missing.gz").c_str(), "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

// A destination that runs out of room: the failure surfaces at a flush or
// at close, with or without background compression, and never hangs.
TEST(BgzfAsync, WriteFailuresSurfaceAndNeverHang) {
  std::string data = sampleData(2000000, 14);
  thread_coop pool;
  for (int i = 0; i < 2; ++i) pool.spawn([](int32_t) {});
  for (int32_t slots : {0, 1, 4}) {
    SCOPED_TRACE("slots " + std::to_string(slots));
    std::vector<char> room(300000);
    // A fixed 300000-byte memory destination that the 2000000 bytes of data are expected to
    // overflow.
    std::unique_ptr<BGZFHandle> out(new BGZFHandle(new MemoryIOHandle(room.data(), room.size(), true)));
    if (slots) {
      ASSERT_EQ(out->setAsync(&pool, nullptr, nullptr, nullptr, slots), 1);
    }
    bool failedEarly = false;
    for (size_t at = 0; at < data.size(); at += 50000)
      if (out->write(data.data() + at, std::min<size_t>(50000, data.size() - at)) < 0) failedEarly = true;
    EXPECT_EQ(out->close(), -1);
    EXPECT_NE(out->errorCode() & BGZFHandle::kIOError, 0);
    // The running-out-of-room failure is reported with the text of ENOMEM.
    EXPECT_STREQ(out->errorText(), strerror(ENOMEM));
    // Without background compression the failure must already show at a write, not only at close.
    if (!slots) {
      EXPECT_TRUE(failedEarly);
    }
  }
  pool.join();
}
