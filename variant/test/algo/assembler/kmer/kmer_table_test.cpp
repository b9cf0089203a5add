// The k-mer table: the base-33 hash and its roll, dense ids, stable records
// and the successor cache keyed by the exact next byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/assembler/kmer/KmerTable.h"

namespace {

// The polynomial written out with explicit powers, bytes as signed values.
uint64_t polynomial(const std::string& s) {
  uint64_t h = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    uint64_t power = 1;
    for (size_t j = i + 1; j < s.size(); ++j) power *= 33;
    h += static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(s[i]))) * power;
  }
  return h;
}

}  // namespace

TEST(KmerTable, HashAndRoll) {
  const std::string text = std::string("ACGTNacgtRYKM") + "\xC3\xA9" + "TTGACCA";
  for (int32_t k : {1, 3, 7, 13}) {
    const uint64_t power = KmerTable::leadingPower(k);
    uint64_t h = KmerTable::hashOf(text.data(), k);
    EXPECT_EQ(h, polynomial(text.substr(0, k)));
    for (size_t i = 1; i + k <= text.size(); ++i) {
      h = KmerTable::rollHash(h, text[i - 1], text[i + k - 1], power);
      EXPECT_EQ(h, polynomial(text.substr(i, k))) << "k " << k << " at " << i;
    }
  }
}

TEST(KmerTable, DenseIdsAndStableRecords) {
  KmerTable table;
  EXPECT_EQ(table.size(), 0);
  // Enough k-mers to fill several record blocks and grow the hash slots.
  std::string text;
  uint32_t x = 12345;
  for (int i = 0; i < 5000; ++i) {
    x = x * 1103515245u + 12345u;
    // Every third base repeats one 7 back, so some k-mers recur.
    text += i % 3 == 0 && i >= 7 ? text[i - 7] : "ACGT"[(x >> 16) & 3];
  }
  const int32_t k = 12;
  std::vector<int32_t> ids;
  std::vector<const Kmer*> records;
  for (size_t i = 0; i + k <= text.size(); ++i) {
    const int32_t id = table.intern(text.data() + i, k, KmerTable::hashOf(text.data() + i, k));
    if (id == table.size() - 1 && static_cast<size_t>(id) == records.size()) records.push_back(table.kmer(id));
    ids.push_back(id);
  }
  // Ids are dense and in order of first appearance; records never moved.
  int32_t next = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_LE(ids[i], next);
    if (ids[i] == next) ++next;
    EXPECT_EQ(table.kmer(ids[i])->view(), text.substr(i, k));
  }
  EXPECT_EQ(next, table.size());
  EXPECT_GT(table.size(), 1000);
  EXPECT_LT(static_cast<size_t>(table.size()), ids.size());
  for (size_t id = 0; id < records.size(); ++id) EXPECT_EQ(table.kmer(static_cast<int32_t>(id)), records[id]);
  const std::string absent = "GGGGGGGGGGGG";
  EXPECT_EQ(table.find(absent.data(), k, KmerTable::hashOf(absent.data(), k)), -1);
  EXPECT_EQ(table.find(text.data() + 40, k, KmerTable::hashOf(text.data() + 40, k)), ids[40]);
}

TEST(KmerTable, SuccessorsAreKeyedByTheExactByte) {
  KmerTable table;
  const std::string text = "ACGTA";
  const int32_t id = table.intern(text.data(), 4, KmerTable::hashOf(text.data(), 4));
  for (char c : std::string("ACGTacgtNRn-")) EXPECT_EQ(table.successor(id, c), -1);
  table.setSuccessor(id, 'C', 11);
  table.setSuccessor(id, 'a', 12);
  EXPECT_EQ(table.successor(id, 'C'), 11);
  EXPECT_EQ(table.successor(id, 'c'), -1);  // lower case never shares the upper-case slot
  EXPECT_EQ(table.successor(id, 'a'), 12);
  EXPECT_EQ(table.successor(id, 'A'), -1);
  EXPECT_EQ(table.successor(id, 'N'), -1);  // nor does another odd byte
  table.setSuccessor(id, 'N', 13);
  EXPECT_EQ(table.successor(id, 'N'), 13);
  EXPECT_EQ(table.successor(id, 'a'), -1);

  const char* kept = table.keepExtension("TTTTACGT");
  for (int i = 0; i < 100; ++i) table.keepExtension(std::string(40, 'G'));
  EXPECT_EQ(std::string(kept), "TTTTACGT");
}
