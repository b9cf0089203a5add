// Entropy over the reads a haplotype caller hands it: realigned reads say
// which haplotype they were placed on, reads cut to their clip window say
// none, and plain reads say nothing at all.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/GermlineAnnotators.h"
#include "algo/annotator/annotator_fixture.h"
#include "algo/hapbam/RealignedRead.h"

namespace {

using namespace annot_test;

TEST(EntropyAnnotator, ReadsRealignedToHaplotypes) {
  struct Case {
    std::vector<int> haplotypes;  // -1: cut to its window, -2: a plain read
    const char* entropy;
  };
  const Case cases[] = {
      {{0, 1}, "0.15"},
      {{0, 0, 1, 1, 2}, "0.30"},  // (log10 5! - 2 log10 2!) / 5
      {{3, 3, 3, 3}, "0.00"},
      {{-1, -1, -1}, "0.26"},  // log10 3! / 3: no haplotype groups them
      {{-1, 0, -2, 0}, "0.27"},  // (log10 4! - log10 2!) / 4
  };
  const auto list = annotators({"Entropy"});
  for (const Case& c : cases) {
    Site site("A", {"C"}, 100);
    std::vector<std::unique_ptr<TestRead>> sources;  // outlive the reads placed on them
    for (int h : c.haplotypes) {
      sources.push_back(std::make_unique<TestRead>(95, "2S10M", "GGACGTACGTAC", 30, 60, false, nullptr));
      ReadClip clip{sources.back().get(), 2, 12, 95, 105};
      std::unique_ptr<Read> read;
      if (h >= 0) read = std::make_unique<RealignedRead>(clip, 95, Cigar("10M"), h, true);
      else if (h == -1) read = std::make_unique<RealignedRead>(true, clip);
      else read = std::make_unique<TestRead>(95, "10M", "ACGTACGTAC", 30, 60, false, nullptr);
      site.addClip(std::move(read), {0, -1});
    }
    // A realigned read away from the site does not count.
    sources.push_back(std::make_unique<TestRead>(200, "10M", "ACGTACGTAC", 30, 60, false, nullptr));
    ReadClip away{sources.back().get(), 0, 10, 200, 210};
    site.addClip(std::make_unique<RealignedRead>(away, 200, Cigar("10M"), 1, true), {0, -1});
    VCFRecord record = site.record();
    annotate(list, record, site.ctx(true));
    EXPECT_EQ(info(record, "Entropy"), c.entropy) << c.haplotypes.size();
  }
}

}  // namespace
