// rANS 4x8: round trips over sizes and byte mixes, and the published codec
// test files decoded to their gzip originals.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "readdata/cram/Rans.h"
#include "testutil.h"

namespace {

std::vector<uint8_t> makeBytes(const std::string& kind, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    if (kind == "random") {
      v[i] = uint8_t(rng());
    } else if (kind == "skewed") {
      v[i] = uint8_t(rng() % 100 < 90 ? 'A' + rng() % 2 : rng() % 256);
    } else if (kind == "all") {
      v[i] = uint8_t(i);
    } else {
      v[i] = 'Q';  // one symbol only: its frequency takes the whole table
    }
  }
  return v;
}

TEST(Rans, RoundTripsEveryOrderSizeAndMix) {
  for (int order : {0, 1})
    for (const char* kind : {"random", "skewed", "all", "single"})
      for (size_t n : {size_t(1), size_t(2), size_t(3), size_t(4), size_t(5), size_t(255), size_t(1000),
                       size_t(65537), size_t(1) << 20}) {
        SCOPED_TRACE(std::string(kind) + " order " + std::to_string(order) + " size " + std::to_string(n));
        std::vector<uint8_t> in = makeBytes(kind, n, uint32_t(n * 7 + order)), coded, back;
        cram::ransEncode(in.data(), in.size(), order, coded);
        ASSERT_TRUE(cram::ransDecode(coded.data(), coded.size(), back));
        ASSERT_EQ(back, in);
        if (std::string(kind) == "skewed" && n >= 65536) {
          EXPECT_LT(coded.size(), n / 3);
        }
      }
}

TEST(Rans, RefusesDamagedBlocksWithoutReadingPastThem) {
  std::vector<uint8_t> in = makeBytes("skewed", 5000, 3), coded, back;
  cram::ransEncode(in.data(), in.size(), 1, coded);
  for (size_t cut : {size_t(0), size_t(5), size_t(9), size_t(20), coded.size() - 1}) {
    std::vector<uint8_t> shortBlock(coded.begin(), coded.begin() + long(cut));
    EXPECT_FALSE(cram::ransDecode(shortBlock.data(), shortBlock.size(), back) && back == in) << cut;
  }
  std::vector<uint8_t> badOrder = coded;
  badOrder[0] = 2;
  EXPECT_FALSE(cram::ransDecode(badOrder.data(), badOrder.size(), back));
  // An order-0 table listing 'A' twice at 2048 each: its slots sum to 4096,
  // but no single frequency decodes them.
  std::vector<uint8_t> twice = {0, 23, 0, 0, 0, 4, 0, 0, 0, 'A', 0x88, 0, 'A', 0x88, 0, 0};
  for (int k = 0; k < 4; ++k) twice.insert(twice.end(), {0, 0, 0x80, 0});
  EXPECT_FALSE(cram::ransDecode(twice.data(), twice.size(), back));
}

// Blocks built by hand: a table may leave slots free (4095 of 4096 used)
// and an order-1 block need not define the context of its last symbols;
// a state reaching a free slot or an undefined context is refused, both
// when the bytes run out at once (careful end) and with input to spare
// (the unchecked bulk).
TEST(Rans, RefusesStatesOutsideTheTables) {
  const uint32_t atSlot0 = 0x800000, atSlot4095 = 0x800FFF;
  auto block = [](int order, uint32_t size, std::vector<uint8_t> table, std::vector<uint32_t> states,
                  size_t padding) {
    std::vector<uint8_t> b = {uint8_t(order), 0, 0, 0, 0};
    for (int k = 0; k < 4; ++k) b.push_back(uint8_t(size >> (8 * k)));
    b.insert(b.end(), table.begin(), table.end());
    for (uint32_t x : states)
      for (int k = 0; k < 4; ++k) b.push_back(uint8_t(x >> (8 * k)));
    b.insert(b.end(), padding, 0);
    const uint32_t coded = uint32_t(b.size() - 9);
    for (int k = 0; k < 4; ++k) b[1 + size_t(k)] = uint8_t(coded >> (8 * k));
    return b;
  };
  // Order 0: 'A' at 4095; order 1: context 0 holds 'A' at 4096, context 'A'
  // is left undefined.
  const std::vector<uint8_t> order0 = {'A', 0x8F, 0xFF, 0}, order1 = {0, 'A', 0x90, 0, 0, 0};
  struct Case {
    int order;
    uint32_t size;
    const std::vector<uint8_t>& table;
    uint32_t firstState;
    bool decodes;
  } cases[] = {
      {0, 4, order0, atSlot0, true},
      {0, 4, order0, atSlot4095, false},
      {1, 4, order1, atSlot0, true},   // one symbol per state: context 'A' unused
      {1, 8, order1, atSlot0, false},  // the second symbol would need context 'A'
  };
  for (const Case& c : cases)
    for (size_t padding : {size_t(0), size_t(64)}) {
      SCOPED_TRACE("order " + std::to_string(c.order) + " size " + std::to_string(c.size) + " state " +
                   std::to_string(c.firstState) + " padding " + std::to_string(padding));
      std::vector<uint8_t> b = block(c.order, c.size, c.table, {c.firstState, atSlot0, atSlot0, atSlot0}, padding);
      std::vector<uint8_t> back;
      EXPECT_EQ(cram::ransDecode(b.data(), b.size(), back), c.decodes);
      if (c.decodes) {
        EXPECT_EQ(std::string(back.begin(), back.end()), std::string(c.size, 'A'));
      }
    }
}

// The codec test files hold the first column of their original's lines,
// joined without separators.
std::string firstColumns(const std::string& gzPath) {
  gzFile f = gzopen(gzPath.c_str(), "rb");
  std::string text, out;
  char buf[65536];
  for (int n; f && (n = gzread(f, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  if (f) gzclose(f);
  for (const std::string& line : testutil::lines(text)) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    size_t end = line.find_first_of(" \t", start);
    out += line.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  return out;
}

TEST(Rans, DecodesThePublishedCodecFiles) {
  const std::string dir = std::string(VQ_REALDATA) + "/hts-specs/cram/codecs";
  if (!testutil::exists(dir + "/rans4x8")) GTEST_SKIP() << "no " << dir;
  int seen = 0;
  for (const char* name : {"q4", "q8", "q40+dir", "qvar"})
    for (const char* order : {".0", ".1"}) {
      std::string coded = testutil::readFile(dir + "/rans4x8/" + name + order);
      if (coded.empty()) continue;
      SCOPED_TRACE(std::string(name) + order);
      std::vector<uint8_t> back;
      ASSERT_TRUE(cram::ransDecode(reinterpret_cast<const uint8_t*>(coded.data()), coded.size(), back));
      EXPECT_EQ(std::string(back.begin(), back.end()), firstColumns(dir + "/gzip/" + name + ".gz"));
      ++seen;
    }
  EXPECT_GE(seen, 7);
}

}  // namespace
