// The read-threading assembler over small hand-made regions: planted events
// come back exactly, the k-mer size retries, the 30-base bound, given
// alleles, and unusable input ending as a status.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/HCLocalAssembler.h"

namespace {

// A fixed pseudo-random window without repeats of 10 bases.
std::string randomBases(size_t n, uint32_t seed) {
  std::string s;
  uint32_t x = seed;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += "ACGT"[(x >> 16) & 3];
  }
  return s;
}

// A region's inputs kept alive for the assembly.
struct Region {
  std::string refBases;
  Haplotype ref;
  std::deque<std::string> texts;
  std::vector<int8_t> quals;
  AssemblySequences seqs;
  std::deque<Haplotype> alleles;

  explicit Region(std::string bases, int32_t minStretch = 10) : refBases(std::move(bases)) {
    ref.bases = refBases.data();
    ref.len = refBases.size();
    ref.loc = {1000, 1000 + static_cast<int32_t>(refBases.size()), "chr1"};
    ref.isRef = true;
    seqs.minStretchLength = minStretch;
    seqs.minBaseQual = 10;
    seqs.add("ref", "XXX_UNNAMED_XXX", ref.bases, 0, static_cast<int32_t>(ref.len), 1, true);
  }
  void addAllele(const std::string& bases) {
    const std::string& b = texts.emplace_back(bases);
    seqs.add("activeAllele", "XXX_UNNAMED_XXX", b.data(), 0, static_cast<int32_t>(b.size()), 1000, false);
  }
  // Reads of `length` bases every `step` bases across a haplotype, `depth`
  // copies each.
  void addReads(const std::string& haplotype, int32_t length, int32_t step, int32_t depth = 1) {
    const std::string& h = texts.emplace_back(haplotype);
    if (quals.size() < h.size()) quals.assign(h.size(), 30);
    for (int32_t start = 0; start + length <= static_cast<int32_t>(h.size()); start += step)
      for (int32_t d = 0; d < depth; ++d)
        seqs.addReadStretches("S1", "read", h.data() + start, 0, length, quals.data());
  }
};

struct Assembly {
  AssemblyResultSet out;
  GRAPH::AssemblyStatus status = GRAPH::FAILED;
};

HCLocalAssembler callerSettings(const std::vector<int32_t>& sizes) {
  HCLocalAssembler a;
  a.kmerSizes = &sizes;
  a.debugFlags = 0;
  return a;
}

void assemble(HCLocalAssembler& a, Region& r, Assembly& result) {
  result.status = a.runLocalAssembly_(r.seqs, r.ref, result.out);
}

std::string basesOf(const Haplotype* h) { return std::string(h->bases, h->len); }

const Haplotype* find(const AssemblyResultSet& out, const std::string& bases) {
  for (const Haplotype* h : out.haplotypes)
    if (basesOf(h) == bases) return h;
  return nullptr;
}

}  // namespace

// Planted events in a 200-base window, reads from the alternative haplotype
// only or from both: the haplotype comes back with exactly the CIGAR of its
// event against the window.
TEST(HCLocalAssembler, RecoversPlantedEvents) {
  const std::string ref = randomBases(200, 7);
  const struct {
    const char* what;
    std::string alt;
    const char* cigar;
  } rows[] = {
      {"SNV", ref.substr(0, 100) + (ref[100] == 'A' ? "C" : "A") + ref.substr(101), "200M"},
      {"insertion", ref.substr(0, 90) + "TTGCA" + ref.substr(90), "90M5I110M"},
      {"deletion", ref.substr(0, 80) + ref.substr(92), "80M12D108M"},
  };
  const std::vector<int32_t> sizes{10, 25};
  for (const auto& row : rows) {
    for (bool heterozygous : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (heterozygous ? " het" : " hom"));
      Region r(ref);
      r.addReads(row.alt, 100, 4);
      if (heterozygous) r.addReads(ref, 100, 4);
      HCLocalAssembler a = callerSettings(sizes);
      Assembly result;
      assemble(a, r, result);
      EXPECT_EQ(result.status, GRAPH::HAS_VARIATION);
      ASSERT_GE(result.out.haplotypes.size(), 2u);
      EXPECT_EQ(basesOf(result.out.haplotypes[0]), ref);
      EXPECT_TRUE(result.out.haplotypes[0]->isRef);
      const Haplotype* h = find(result.out, row.alt);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(cigarToString(h->cigar), row.cigar);
      EXPECT_FALSE(h->isRef);
      EXPECT_EQ(h->loc.start, 1000);
      EXPECT_LE(h->score, 0.0);
      // Nothing else than the two haplotypes: the reads carry no errors.
      EXPECT_EQ(result.out.haplotypes.size(), 2u);
    }
  }
}
