// The CRAM format layer on hand-made bytes: variable-length integers,
// codecs, compression and slice headers, blocks and .crai text, each as a
// table of the cases a reader meets.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/cram/CramBlock.h"
#include "readdata/cram/CramCodec.h"
#include "readdata/cram/CramDecode.h"
#include "readdata/cram/CramIndex.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(CramFormat, VariableLengthIntegersRoundTripWithTheirWidths) {
  struct Case {
    int64_t value;
    size_t itf8, ltf8;
  };
  const std::vector<Case> cases = {{0, 1, 1},        {127, 1, 1},          {128, 2, 2},
                                   {16383, 2, 2},    {16384, 3, 3},        {(1 << 21) - 1, 3, 3},
                                   {1 << 21, 4, 4},  {(1 << 28) - 1, 4, 4}, {1 << 28, 5, 5},
                                   {INT32_MAX, 5, 5}, {-1, 5, 9},           {int64_t(1) << 40, 0, 6},
                                   {int64_t(1) << 55, 0, 8}, {INT64_MAX, 0, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.itf8) {
      Bytes b;
      cram::putItf8(b, int32_t(c.value));
      EXPECT_EQ(b.size(), c.itf8);
      cram::ByteCursor cur(b.data(), b.size());
      EXPECT_EQ(cur.itf8(), int32_t(c.value));
      EXPECT_TRUE(cur.atEnd());
    }
    Bytes b;
    cram::putLtf8(b, c.value);
    EXPECT_EQ(b.size(), c.ltf8);
    cram::ByteCursor cur(b.data(), b.size());
    EXPECT_EQ(cur.ltf8(), c.value);
  }
  Bytes cut = {0xE0, 0x01};  // announces three more bytes, has one
  cram::ByteCursor cur(cut.data(), cut.size());
  EXPECT_THROW(cur.itf8(), cram::CramFormatError);
}

// Parameters of an encoding from ITF8 numbers.
Bytes params(const std::vector<int32_t>& v) {
  Bytes b;
  for (int32_t x : v) cram::putItf8(b, x);
  return b;
}

std::vector<int32_t> decodeBits(int32_t id, const Bytes& p, const Bytes& core, size_t n) {
  auto codec = cram::makeDecoder(id, p.data(), p.size(), cram::ValueKind::kInt, cram::kVersion30);
  cram::SliceSource src;
  src.core = cram::BitReader(core.data(), core.size());
  std::vector<int32_t> out;
  for (size_t i = 0; i < n; ++i) out.push_back(codec->getInt(src));
  return out;
}

TEST(CramFormat, BitCodecsDecodeKnownStreams) {
  struct Case {
    const char* name;
    int32_t id;
    Bytes p;
    Bytes core;
    std::vector<int32_t> want;
  };
  const std::vector<Case> cases = {
      // Canonical codes: lengths 1, 2, 3, 3 give 0, 10, 110, 111 to the
      // symbols in (length, value) order: 65, 66, 67, 68.
      {"huffman", cram::kEncHuffman, params({4, 68, 66, 65, 67, 4, 3, 2, 1, 3}), {0b01011011, 0b10000000},
       {65, 66, 67, 68, 65}},
      {"huffman single symbol reads no bits", cram::kEncHuffman, params({1, 7, 1, 0}), {}, {7, 7, 7}},
      {"huffman single symbol with a one-bit code", cram::kEncHuffman, params({1, 7, 1, 1}), {0}, {7, 7}},
      {"beta", cram::kEncBeta, params({5, 3}), {0b11100010, 0b10000000}, {2, -5, 0}},
      {"gamma", cram::kEncGamma, params({1}), {0b10100110, 0b01000000}, {0, 1, 2, 3}},
      // 0 -> 0 0, 1 -> 0 1, 2 -> 10 0, 3 -> 10 1.
      {"subexp k=1", cram::kEncSubexp, params({0, 1}), {0b00011001, 0b01000000}, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeBits(c.id, c.p, c.core, c.want.size()), c.want);
  }
  // A code that runs past the CORE block is damage, not a value.
  EXPECT_THROW(decodeBits(cram::kEncBeta, params({0, 8}), {0xFF}, 2), cram::CramFormatError);
  // An empty alphabet is accepted until a value is asked of it.
  EXPECT_THROW(decodeBits(cram::kEncHuffman, params({0, 0}), {0xFF}, 1), cram::CramFormatError);
  EXPECT_THROW(decodeBits(42, params({}), {}, 0), cram::CramFormatError);
}

TEST(CramFormat, ByteArrayCodecsReadTheirBlocks) {
  Bytes stop = {'x'};
  cram::putItf8(stop, 11);
  auto byStop = cram::makeDecoder(cram::kEncByteArrayStop, stop.data(), stop.size(), cram::ValueKind::kByteArray,
                                  cram::kVersion30);
  Bytes names = {'a', 'b', 'x', 'x', 'c', 'x', 'd'};
  cram::SliceSource src;
  src.external.emplace_back(11, cram::ByteCursor(names.data(), names.size()));
  Bytes out;
  byStop->getArray(src, out, -1);
  byStop->getArray(src, out, -1);
  byStop->getArray(src, out, -1);
  EXPECT_EQ(std::string(out.begin(), out.end()), "abc");
  EXPECT_THROW(byStop->getArray(src, out, -1), cram::CramFormatError);  // "d" has no stop byte

  // Lengths from a constant HUFFMAN, values from EXTERNAL block 12.
  Bytes lenParams = params({1, 2, 1, 0}), valParams = params({12});
  Bytes p = params({cram::kEncHuffman, int32_t(lenParams.size())});
  p.insert(p.end(), lenParams.begin(), lenParams.end());
  Bytes tail = params({cram::kEncExternal, int32_t(valParams.size())});
  p.insert(p.end(), tail.begin(), tail.end());
  p.insert(p.end(), valParams.begin(), valParams.end());
  auto byLen = cram::makeDecoder(cram::kEncByteArrayLen, p.data(), p.size(), cram::ValueKind::kByteArray,
                                 cram::kVersion30);
  Bytes values = {1, 2, 3};
  src.external.emplace_back(12, cram::ByteCursor(values.data(), values.size()));
  out.clear();
  byLen->getArray(src, out, -1);
  EXPECT_EQ(out, Bytes({1, 2}));
  EXPECT_THROW(byLen->getArray(src, out, -1), cram::CramFormatError);  // one byte left, two asked
}

// A compression header block from its three maps' entry bytes.
cram::CramBlock compressionHeader(const Bytes& preservation, int32_t nPres, const Bytes& series, int32_t nSeries,
                                  const Bytes& tags, int32_t nTags, int32_t presSizeError = 0) {
  Bytes b;
  auto map = [&](const Bytes& entries, int32_t n, int32_t sizeError) {
    Bytes counted;
    cram::putItf8(counted, n);
    counted.insert(counted.end(), entries.begin(), entries.end());
    cram::putItf8(b, int32_t(counted.size()) + sizeError);
    b.insert(b.end(), counted.begin(), counted.end());
  };
  map(preservation, nPres, presSizeError);
  map(series, nSeries, 0);
  map(tags, nTags, 0);
  cram::CramBlock block;
  block.content = cram::kCompressionHeaderBlock;
  block.data = b;
  block.rawSize = int32_t(b.size());
  block.decompressed = true;
  return block;
}

TEST(CramFormat, CompressionHeaderEdgeCases) {
  // No SM entry: the default substitution matrix.
  cram::CompressionHeader h = cram::parseCompressionHeader(compressionHeader({}, 0, {}, 0, {}, 0), cram::kVersion30);
  EXPECT_EQ(std::string(h.substitution[0].begin(), h.substitution[0].end()), "CGTN");
  EXPECT_EQ(std::string(h.substitution[4].begin(), h.substitution[4].end()), "ACGT");
  EXPECT_TRUE(h.deltaPositions);

  // AP 0, RR 0, an SM entry (row A: codes 3 2 1 0 for C G T N), and a TD
  // whose last line lacks its NUL.
  Bytes pres = {'A', 'P', 0, 'R', 'R', 0, 'S', 'M', 0b11100100, 0x1B, 0x1B, 0x1B, 0x1B, 'T', 'D'};
  const std::string td = std::string("NMiMDZ") + '\0' + "XAZ";
  cram::putItf8(pres, int32_t(td.size()));
  pres.insert(pres.end(), td.begin(), td.end());
  h = cram::parseCompressionHeader(compressionHeader(pres, 4, {}, 0, {}, 0), cram::kVersion30);
  EXPECT_FALSE(h.deltaPositions);
  EXPECT_FALSE(h.referenceRequired);
  EXPECT_EQ(std::string(h.substitution[0].begin(), h.substitution[0].end()), "NTGC");
  ASSERT_EQ(h.tagLines.size(), 2u);
  EXPECT_EQ(h.tagLines[0].size(), 2u);
  EXPECT_EQ(std::string(h.tagLines[1][0].begin(), h.tagLines[1][0].end()), "XAZ");

  // A preservation map one byte longer than its entries.
  EXPECT_THROW(cram::parseCompressionHeader(compressionHeader({'A', 'P', 1}, 1, {}, 0, {}, 0, 1), cram::kVersion30),
               cram::CramFormatError);
  // An unknown data series with a NULL encoding is kept silently; a known
  // one with an unknown encoding fails the header.
  Bytes unknown = {'Z', 'Z'};
  cram::putItf8(unknown, cram::kEncNull);
  cram::putItf8(unknown, 0);
  EXPECT_NO_THROW(cram::parseCompressionHeader(compressionHeader({}, 0, unknown, 1, {}, 0), cram::kVersion30));
  Bytes bad = {'B', 'F'};
  cram::putItf8(bad, 77);
  cram::putItf8(bad, 0);
  EXPECT_THROW(cram::parseCompressionHeader(compressionHeader({}, 0, bad, 1, {}, 0), cram::kVersion30),
               cram::CramFormatError);
  // A block of another content type is not a compression header.
  cram::CramBlock other = compressionHeader({}, 0, {}, 0, {}, 0);
  other.content = cram::kExternalBlock;
  EXPECT_THROW(cram::parseCompressionHeader(other, cram::kVersion30), cram::CramFormatError);
}

TEST(CramFormat, SliceHeaderRecordCounterWidthFollowsTheVersion) {
  struct Case {
    int32_t version;
    int64_t counter;
  };
  for (const Case& c : std::vector<Case>{{cram::kVersion30, int64_t(1) << 40}, {cram::kVersion21, 1000}, {256, 0}}) {
    SCOPED_TRACE(c.version);
    Bytes b;
    for (int32_t v : {2, 100, 50, 7}) cram::putItf8(b, v);  // contig, start, span, records
    if (c.version >= cram::kVersion30) {
      cram::putLtf8(b, c.counter);
    } else if (c.version >= 512) {
      cram::putItf8(b, int32_t(c.counter));
    }
    for (int32_t v : {1, 1, 4, -1}) cram::putItf8(b, v);  // blocks, ids, id, embedded
    if (c.version >= 512) b.insert(b.end(), 16, 0xAB);
    cram::CramBlock block;
    block.content = cram::kSliceHeaderBlock;
    block.data = b;
    cram::SliceHeader h = cram::parseSliceHeader(block, c.version);
    EXPECT_EQ(h.refId, 2);
    EXPECT_EQ(h.records, 7);
    EXPECT_EQ(h.recordCounter, c.counter);
    EXPECT_EQ(h.contentIds, std::vector<int32_t>{4});
    EXPECT_EQ(h.embeddedRefId, -1);
    block.data.pop_back();  // cut inside the MD5
    if (c.version >= 512) {
      EXPECT_THROW(cram::parseSliceHeader(block, c.version), cram::CramFormatError);
    }
  }
}

TEST(CramFormat, BlocksCheckTheirChecksumAndSize) {
  cram::CramBlock b;
  b.method = cram::kRaw;
  b.content = cram::kExternalBlock;
  b.contentId = 5;
  b.data = {'A', 'C', 'G', 'T'};
  b.rawSize = 4;
  Bytes file;
  cram::writeBlock(file, b, cram::kVersion30);
  cram::ByteCursor c(file.data(), file.size());
  EXPECT_EQ(cram::readBlock(c, cram::kVersion30, false).data, b.data);
  for (size_t at = 0; at < file.size(); ++at) {
    Bytes flipped = file;
    flipped[at] ^= 0x04;
    cram::ByteCursor f(flipped.data(), flipped.size());
    try {
      cram::readBlock(f, cram::kVersion30, false);
      ADD_FAILURE() << "flip at " << at << " accepted";
    } catch (const cram::CramFormatError& e) {
      // Flips in the sizes may cut the block short before its checksum.
      EXPECT_TRUE(std::string(e.what()) == "Block CRC32 failure" || at < 5) << at << ": " << e.what();
    }
  }
  // A block that claims 1.5 GB once decompressed is refused before the
  // memory is asked for (found by the block fuzzer).
  cram::CramBlock huge;
  huge.method = cram::kGzip;
  huge.rawSize = 1500000000;
  huge.data = {0x1f, 0x8b};
  EXPECT_THROW(cram::decompressBlock(huge), cram::CramFormatError);
  cram::CramBlock later;
  later.method = cram::kRansNx16;
  later.rawSize = 10;
  later.data = {1, 2, 3};
  try {
    cram::decompressBlock(later);
    ADD_FAILURE() << "a later version's codec accepted";
  } catch (const cram::CramFormatError& e) {
    EXPECT_NE(std::string(e.what()).find("rans4x16"), std::string::npos) << e.what();
  }
}

// Deflates text with zlib: windowBits 31 writes a gzip member, 15 a zlib
// stream.
Bytes deflated(const std::string& text, int windowBits) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, uLong(text.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = uInt(text.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

TEST(CramFormat, GzipBlocksInflateMemberByMember) {
  const std::string first = "ACGTACGTTTGACCA", second = "read:1:2:3 read:1:2:4";
  Bytes one = deflated(first, 31), two = deflated(second, 31), joined = one;
  joined.insert(joined.end(), two.begin(), two.end());
  Bytes cut(one.begin(), one.end() - 12);  // into the deflated data
  struct Case {
    const char* what;
    Bytes data;
    size_t rawSize;
    std::string text;  // empty: refused
  } cases[] = {
      {"one member", one, first.size(), first},
      {"two members joined", joined, first.size() + second.size(), first + second},
      {"a zlib stream", deflated(first, 15), first.size(), first},
      {"a member cut short", cut, first.size(), ""},
      {"fewer bytes than the block's size", one, first.size() + 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cram::CramBlock b;
    b.method = cram::kGzip;
    b.rawSize = int32_t(c.rawSize);
    b.data = c.data;
    if (c.text.empty()) {
      EXPECT_THROW(cram::decompressBlock(b), cram::CramFormatError);
      continue;
    }
    cram::decompressBlock(b);
    EXPECT_EQ(std::string(b.data.begin(), b.data.end()), c.text);
  }
}

TEST(CramFormat, CraiLinesGiveSliceAddressesAndShortLinesAreRefused) {
  const std::string text =
      "0\t1\t100\t500\t10\t200\n"
      "0\t90\t100\t500\t210\t200\n"
      "1\t5\t50\t900\t10\t100\n"
      "-1\t0\t1\t1200\t10\t50\n";
  CramIndex idx("x.cram", CramIndex::parse(text, "x.cram.crai"));
  ASSERT_EQ(idx.entries.size(), 4u);
  EXPECT_EQ(idx.entries[1].ordinal, 1);
  std::vector<IndexChunk> chunks;
  EXPECT_EQ(idx.query(0, 95, 96, chunks), 0);
  // Both slices of the first container overlap; they join into one chunk
  // that ends where the next container starts.
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].begin, uint64_t(500) << 16);
  EXPECT_EQ(chunks[0].end, uint64_t(900) << 16);
  chunks.clear();
  EXPECT_EQ(idx.query(0, 150, 200, chunks), 0);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].begin, uint64_t(500) << 16 | 1);
  chunks.clear();
  EXPECT_EQ(idx.query(2, 0, 100, chunks), 1);
  EXPECT_EQ(idx.unplacedAddress(), int64_t(1200) << 16);

  for (const std::string& bad : {std::string("0\t1\t100\t500\t10\n"), std::string("0\t1\t100\t500\t10\t2x\n"),
                                 std::string("0\t1\t100\t-500\t10\t20\n")}) {
    try {
      CramIndex::parse("0\t1\t1\t26\t0\t10\n" + bad, "x.cram.crai");
      ADD_FAILURE() << bad;
    } catch (const InvalidArgument& e) {
      EXPECT_NE(std::string(e.what()).find("x.cram.crai: line 2"), std::string::npos) << e.what();
    }
  }
}

// The reference checksums of slices and of @SQ M5: the digests RFC 1321
// lists, then every length around the padding boundaries and a megabyte,
// each against the crypto library's MD5.
TEST(CramFormat, Md5MatchesTheStandardsVectorsAndTheCryptoLibrary) {
  auto hex = [](const std::string& text) {
    uint8_t d[16];
    cram::md5Of(text.data(), text.size(), d);
    char s[33];
    for (int i = 0; i < 16; ++i) std::snprintf(s + 2 * i, 3, "%02x", d[i]);
    return std::string(s);
  };
  const struct {
    const char* text;
    const char* digest;
  } kVectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& v : kVectors) EXPECT_EQ(hex(v.text), v.digest) << '"' << v.text << '"';

  std::mt19937 rng(1321);
  std::string text(1 << 20, '\0');
  for (char& c : text) c = "ACGTN"[rng() % 5];
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  lengths.insert(lengths.end(), {1000, 4095, 4096, 65535, 65536, text.size()});
  for (size_t n : lengths) {
    uint8_t ours[16], theirs[16];
    unsigned int len = 16;
    cram::md5Of(text.data(), n, ours);
    ASSERT_EQ(EVP_Digest(text.data(), n, theirs, &len, EVP_md5(), nullptr), 1);
    EXPECT_EQ(Bytes(ours, ours + 16), Bytes(theirs, theirs + 16)) << n << " bytes";
  }
}

}  // namespace
