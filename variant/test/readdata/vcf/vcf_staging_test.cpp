// A VCF output appears under its name only when complete: while it is
// written (and after a run that ends without closing it) nothing is there,
// an earlier file of the name included; the closed file is what bcftools
// reads, with its index beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "readdata/io/BGZFHandle.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/vcf_testutil.h"

namespace fs = std::filesystem;

namespace {

VCFHeader stagingHeader() {
  std::string text = vcftest::headerText();
  MemoryIOHandle in(text.data(), text.size());
  VCFHeader h;
  EXPECT_TRUE(h.read(in));
  return h;
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(VcfStaging, OutputAppearsOnlyWhenClosed) {
  testutil::TempDir tmp;
  const fs::path dir = tmp.path();
  const std::vector<vcftest::GenRecord> records = vcftest::generateRecords(7, 20);
  struct Case {
    std::string name;
    std::string index;  // the index close writes beside it
    bool close;
  };
  const std::vector<Case> cases = {
      {"out.vcf.gz", "out.vcf.gz.tbi", true},
      {"out.vcf", "out.vcf.idx", true},
      {"left.vcf.gz", "left.vcf.gz.tbi", false},  // the run ended without close
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / c.name;
    std::ofstream(out) << "earlier run\n";
    {
      VCFWriter w("Test");
      w.open(out.c_str());
      EXPECT_FALSE(fs::exists(out));
      std::vector<std::string> staging = namesIn(dir);
      ASSERT_EQ(staging.size(), 1u);
      EXPECT_EQ(staging[0].rfind(c.name + "_", 0), 0u) << staging[0];
      w.writeHeader(stagingHeader());
      std::string contig;
      for (const vcftest::GenRecord& r : records) {
        if (r.contig != contig) w.beginContig((contig = r.contig).c_str());
        VCFWriter::RecordScope scope(w, r.start, r.end);
        scope.printf("%s\n", r.line.c_str());
      }
      EXPECT_FALSE(fs::exists(out));
      if (c.close) w.close();
    }
    if (!c.close) {
      EXPECT_TRUE(namesIn(dir).empty());
      continue;
    }
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{c.name, c.index}));
    const std::string body = testutil::quietTool("bcftools view -H " + vcftest::quote(out.string()));
    std::string want;
    for (const vcftest::GenRecord& r : records) want += r.line + "\n";
    EXPECT_TRUE(body == want);
    fs::remove(out);
    fs::remove(dir / c.index);
  }
}
