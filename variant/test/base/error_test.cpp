/*
 * Tests the error-message helpers: ERROR_MESSAGE and ERROR_FORMAT put "Error: " before the text,
 * and ERROR_MESSAGE also fills in the format arguments and cuts long results below 4096
 * characters. RuntimeError carries that text through what(). The format registry lists every
 * compiled-in site, even ones that never run, once per distinct format, as a line "-1<TAB>format".
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Collects dumpErrorFormats output in memory; buf and len are only final after fclose, and the
// buffer belongs to the caller, hence the free.
std::string dumped() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  dumpErrorFormats(f);
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

}  // namespace

// Sites compiled into the program but never run must still be listed.
void errorTestNeverCalled() {
  (void)ERROR_MESSAGE("%s: never raised in tests %d\n", "x", 1);
  (void)ERROR_MESSAGE("%s: never raised in tests %d\n", "y", 2);
}

TEST(ErrorMessage, PrefixesAndFormats) {
  EXPECT_STREQ(ERROR_MESSAGE("%s: Missing bam input", "Rivozidiza"),
               "Error: Rivozidiza: Missing bam input");
  EXPECT_STREQ(ERROR_FORMAT("Failed to read %s: %s\n"), "Error: Failed to read %s: %s\n");
}

// The text behind the first pointer may be replaced by the next call, so it is copied before the
// second message is built.
TEST(ErrorMessage, ReusesThePerThreadBuffer) {
  const char* first = ERROR_MESSAGE("first %d", 1);
  std::string copy = first;
  const char* second = ERROR_MESSAGE("second %d", 2);
  EXPECT_EQ(copy, "Error: first 1");
  EXPECT_STREQ(second, "Error: second 2");
}

TEST(ErrorMessage, LongMessagesAreCutNotOverflowed) {
  std::string big(10000, 'a');
  std::string m = ERROR_MESSAGE("%s", big.c_str());
  EXPECT_LT(m.size(), 4096u);
  EXPECT_EQ(m.rfind("Error: aaa", 0), 0u);
}

TEST(ErrorMessage, ExceptionsCarryTheMessage) {
  try {
    throw RuntimeError(ERROR_MESSAGE("Failed to open %s: %s\n", "a.bam", "No such file"));
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Error: Failed to open a.bam: No such file\n");
  }
}

TEST(ErrorFormatRegistry, ListsEverySiteOnceWithoutCase) {
  // The two sites in errorTestNeverCalled share one format, so it counts two uses but is dumped
  // once.
  EXPECT_EQ(errorFormatUses("%s: never raised in tests %d\n"), 2);
  std::string out = dumped();
  EXPECT_NE(out.find("-1\t%s: Missing bam input\n"), std::string::npos);
  auto first = out.find("-1\t%s: never raised in tests %d\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(out.find("-1\t%s: never raised in tests %d\n", first + 1), std::string::npos);
  EXPECT_EQ(out.find("???"), std::string::npos);
  // Every line is "-1<TAB>text".
  size_t pos = 0;
  // Walks the dump line by line, from just past each newline.
  while (pos < out.size()) {
    EXPECT_EQ(out.compare(pos, 3, "-1\t"), 0) << out.substr(pos, 40);
    pos = out.find('\n', pos) + 1;
  }
}
