// The multi-k-mer assembler on deep windows made in process: 150-base reads
// at random starts (fixed seeds) with sequencing errors.  With the somatic
// settings a haplotype carried by one read in ten at 200x comes back.  A
// hostile window (30 sites whose alleles each read combines at random,
// 10000x, 5% errors, every read soft-clipped at both ends) ends, with
// either settings, with the reference alone: the germline settings prune
// every read path away, the somatic ones fail it for its junctions with a
// warning naming it.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/feature/feature_fixture.h"
#include "algo/assembler/multikmer/MultiKmerAssembler.h"

namespace {

using featuretest::Region;

constexpr size_t kReadLength = 150;

char other(char c, uint32_t r) {
  static const char bases[] = "ACGT";
  char b = bases[r % 4];
  return b == c ? bases[(r + 1) % 4] : b;
}

// A read of kReadLength bases taken from one of the haplotypes, chosen by
// `pick`, at a random start, each base replaced with chance errorRate, the
// first and last `clip` bases soft-clipped (and random).  Its alignment is
// the reference's at the same start: the assembly reads only bases.
struct ReadMaker {
  Region& region;
  std::mt19937 rng;
  double errorRate;
  size_t clip = 0;

  void add(const std::string& haplotype) {
    const size_t span = haplotype.size() - kReadLength;
    const size_t at = std::uniform_int_distribution<size_t>(0, span)(rng);
    std::string bases = haplotype.substr(at, kReadLength);
    std::uniform_real_distribution<double> u(0, 1);
    for (size_t i = 0; i < bases.size(); ++i) {
      const bool clipped = i < clip || i + clip >= bases.size();
      if (clipped || u(rng) < errorRate) bases[i] = other(bases[i], uint32_t(rng()));
    }
    const std::string cigar = clip ? std::to_string(clip) + "S" + std::to_string(kReadLength - 2 * clip) + "M" +
                                         std::to_string(clip) + "S"
                                   : std::to_string(kReadLength) + "M";
    region.add(uint32_t(std::min(at + clip, region.ref.size() - kReadLength)), cigar, bases);
  }
};

MultiKmerAssembler somatic() {
  MultiKmerAssembler a;
  a.minBaseQual = 10;
  a.pruneFactor = 2;
  a.minKmerSize = a.maxKmerSize = 10;
  a.maxHaplotypes = 128;
  a.maxNonPathVertices = 500;
  a.coalignHaplotypes = true;
  return a;
}

// The germline callers' run: evidence for ploidy 2 at the window's depth
// capped at 1000, reads down-sampled to that depth.
GRAPH::AssemblyStatus germlineRun(Region& region, int32_t depth, AssemblyResultSet& out) {
  MultiKmerAssembler a;
  a.minBaseQual = 10;
  a.pruneFactor = 2;
  a.minKmerSize = a.maxKmerSize = 10;
  KmerEvidenceParam evidence;
  deriveKmerEvidenceParam(10, 2, evidence, 0.25, 1e-9, 80.0);
  a.setKmerEvidence(evidence, std::min(depth, 1000));
  std::vector<ReadClip> kept;
  resampleReadClips(region.clips(), kept, int32_t(region.ref.size()), 1000);
  const auto seqs = a.prepareSequences(kept, region.refHap, {}, nullptr, 10, {});
  return a.runLocalAssembly_(*seqs, region.refHap, out);
}

std::set<std::string> basesOf(const AssemblyResultSet& out) {
  std::set<std::string> s;
  for (const Haplotype* h : out.haplotypes) s.insert(std::string(h->bases, h->length()));
  return s;
}

TEST(MultiKmerDepth, SomaticSettingsFindATenPercentAllele) {
  const std::string ref = featuretest::randomBases(400, 61);
  const struct {
    const char* name;
    std::string alt;
  } cases[] = {
      {"SNV", ref.substr(0, 200) + other(ref[200], 1) + ref.substr(201)},
      {"deletion 6", ref.substr(0, 190) + ref.substr(196)},
      {"insertion 4", ref.substr(0, 210) + "GATC" + ref.substr(210)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Region region(ref);
    ReadMaker reads{region, std::mt19937(7), 0.005};
    // 200x: 200 x 400 / 150 reads, one in ten from the alternative.
    for (int i = 0; i < 533; ++i) reads.add(i % 10 == 0 ? c.alt : ref);
    MultiKmerAssembler a = somatic();
    const auto seqs = a.prepareSequences(region.clips(), region.refHap, {}, nullptr, 10, {});
    AssemblyResultSet out;
    EXPECT_EQ(a.runLocalAssembly_(*seqs, region.refHap, out), GRAPH::HAS_VARIATION);
    EXPECT_TRUE(basesOf(out).count(c.alt));
  }
}

TEST(MultiKmerDepth, HostileWindowEndsFailedOrReferenceOnly) {
  const std::string ref = featuretest::randomBases(450, 71);
  std::mt19937 rng(3);
  std::vector<size_t> sites;
  for (size_t s = 15; s < 435; s += 14) sites.push_back(s);
  ASSERT_EQ(sites.size(), 30u);
  Region region(ref);
  ReadMaker reads{region, std::mt19937(11), 0.05, 8};
  // 10000x: 10000 x 450 / 150 reads, each its own draw of the 30 alleles.
  const int32_t depth = 10000;
  for (int i = 0; i < 30000; ++i) {
    std::string h = ref;
    for (size_t s : sites)
      if (rng() & 1) h[s] = other(h[s], 2);
    reads.add(h);
  }
  for (const bool germline : {true, false}) {
    SCOPED_TRACE(germline ? "germline" : "somatic");
    AssemblyResultSet out;
    testing::internal::CaptureStderr();
    GRAPH::AssemblyStatus status;
    if (germline) {
      status = germlineRun(region, depth, out);
    } else {
      MultiKmerAssembler a = somatic();
      const auto seqs = a.prepareSequences(region.clips(), region.refHap, {}, nullptr, 10, {});
      status = a.runLocalAssembly_(*seqs, region.refHap, out);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(basesOf(out), std::set<std::string>{ref});
    if (germline) {
      EXPECT_EQ(status, GRAPH::REFERENCE_ONLY);
    } else {
      EXPECT_EQ(status, GRAPH::FAILED);
      EXPECT_NE(err.find("failed to assemble chr1:1001-1450 due to big non_path_vertex_num"), std::string::npos) << err;
    }
  }
}

}  // namespace
