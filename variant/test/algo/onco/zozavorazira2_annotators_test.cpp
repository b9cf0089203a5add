// The per-read rules under ZOzavorazira2's annotations: which allele a read
// supports, and the integer medians of the median annotations.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "algo/onco/ZOzavorazira2Annotators.h"

namespace {

TEST(ZOzavorazira2Annotation, InformativeReadsBeatTheRestByMoreThanAFifth) {
  const char bases[] = "ACG";
  const std::vector<Allele> two = {Allele(bases, 1), Allele(bases + 1, 1)};
  std::vector<Allele> secondDropped = two;
  secondDropped[1].length = 0;
  struct Case {
    std::vector<double> row;
    const std::vector<Allele>* alts;
    int32_t expected;
  } cases[] = {
      {{-1.0, -3.0, -3.0}, &two, 0},
      {{-3.0, -1.0, -3.0}, &two, 1},
      {{-3.0, -3.0, -1.0}, &two, 2},
      {{-1.25, -1.0, -9.0}, &two, 1},          // ahead by 0.25
      {{-1.0, -0.8, -9.0}, &two, -1},          // ahead by 0.2 only: not informative
      {{-3.0, -1.0, -1.0}, &two, -1},          // a tie between two ALTs
      {{-3.0, -1.0, -0.5}, &secondDropped, 1}, // a dropped ALT takes no part
  };
  for (const Case& c : cases) EXPECT_EQ(informativeAllele(c.row.data(), *c.alts), c.expected) << c.row[0];
}

TEST(ZOzavorazira2Annotation, IntegerMedians) {
  struct Case {
    std::vector<int32_t> values;
    int32_t empty, expected;
  } cases[] = {
      {{30, 40}, 0, 35}, {{30, 41}, 0, 36}, {{30, 40, 50}, 0, 40}, {{50, 30, 40}, 0, 40},
      {{}, 60, 60},      {{7}, 0, 7},       {{1, 1, 9, 9}, 0, 5},
  };
  for (Case& c : cases) {
    std::vector<int32_t> v = c.values;
    EXPECT_EQ(integerMedian(v, c.empty), c.expected);
  }
}

}  // namespace
