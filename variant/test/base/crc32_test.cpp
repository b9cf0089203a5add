#include "base/crc32.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = uint8_t(rng());
  return out;
}

uint32_t zlibCrc(uint32_t crc, const uint8_t* p, size_t n) {
  return uint32_t(::crc32(crc, p, uInt(n)));
}

}  // namespace

// Runs in every process, whichever implementation the environment chose.
TEST(Crc32, MatchesZlibOverLengthsAndAlignments) {
  EXPECT_EQ(crc32Update(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32Update(0, "", 0), 0u);
  auto data = randomBytes(1 << 20, 7);
  // Short tails and heads around the 16- and 64-byte folding widths, at
  // every alignment, then long buffers.
  std::vector<size_t> lengths = {1, 2, 3, 7, 15, 16, 17, 31, 63, 64, 65, 127, 128, 129, 255, 4095, 65280};
  for (size_t len : lengths)
    for (size_t start = 0; start < 16; ++start)
      ASSERT_EQ(crc32Update(0, data.data() + start, len), zlibCrc(0, data.data() + start, len))
          << "len " << len << " start " << start;
  EXPECT_EQ(crc32Update(0, data.data(), data.size()), zlibCrc(0, data.data(), data.size()));
  // Continuing from a previous value.
  uint32_t a = crc32Update(0, data.data(), 1000);
  EXPECT_EQ(crc32Update(a, data.data() + 1000, 3000), crc32Update(0, data.data(), 4000));
  const char* env = std::getenv("crc32_impl");
  EXPECT_EQ(crc32Accelerated(), env && std::string(env) == "intel");
}

TEST(Crc32, StreamFeedsInBlocks) {
  auto data = randomBytes(1100, 11);
  struct Case {
    std::vector<size_t> pieces;
  };
  const Case cases[] = {
      {{1, 64, 63}}, {{64}}, {{64, 64}}, {{0, 128}}, {{63, 1, 64, 200}}, {{130, 3, 61, 64, 65}}, {{999, 1}},
  };
  for (const auto& c : cases) {
    Crc32Stream s;
    s.init();
    size_t at = 0;
    for (size_t piece : c.pieces) {
      s.update(data.data() + at, piece);
      at += piece;
      ASSERT_GE(s.fill, 0);
      ASSERT_LE(s.fill, 64);
    }
    uint32_t out = 0;
    EXPECT_EQ(s.final(&out), zlibCrc(0, data.data(), at)) << "after " << at << " bytes";
    EXPECT_EQ(out, zlibCrc(0, data.data(), at));
    // The stream may continue after final.
    s.update(data.data() + at, 5);
    EXPECT_EQ(s.final(nullptr), zlibCrc(0, data.data(), at + 5));
  }
  Crc32Stream empty;
  empty.init();
  EXPECT_EQ(empty.final(nullptr), 0u);
}

TEST(Crc32, ExactBlockAfterPartialStaysBuffered) {
  auto data = randomBytes(200, 3);
  Crc32Stream s;
  s.init();
  s.update(data.data(), 10);
  s.update(data.data() + 10, 54 + 64);  // completes the block, then exactly 64 more
  EXPECT_EQ(s.fill, 64);
  EXPECT_EQ(s.final(nullptr), zlibCrc(0, data.data(), 128));
}

// The accelerated implementation is chosen once per process from the
// environment, so it is checked in a child run of this same program.
TEST(Crc32, AcceleratedChoiceGivesTheSameValues) {
  const char* env = std::getenv("crc32_impl");
  if (env && std::string(env) == "intel") {
    // Already the child: make the choice visible.
    (void)crc32Update(0, "x", 1);
    SUCCEED();
    return;
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  std::string cmd = std::string("crc32_impl=intel '") + self +
                    "' --gtest_filter='Crc32.MatchesZlib*:Crc32.Stream*' >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}
