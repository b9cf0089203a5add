// HCLocalAssembler::prepareSequences on read clips: the reference and given
// alleles first, then each clip's usable stretches under its sample's name;
// reads of two read groups of one sample assemble as that one sample.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/HCLocalAssembler.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/filter/ReadClip.h"

namespace {

constexpr int32_t kWindowStart = 1000;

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

// An ungapped read at `pos` owning its bases, qualities and CIGAR.
struct OwnedRead : Read {
  std::string nameText, seq;
  std::vector<uint8_t> qualStore;
  uint32_t cigarWordStore = 0;
  OwnedRead(std::string readName, int32_t start, std::string bases, ReadGroupInfo* group)
      : nameText(std::move(readName)), seq(std::move(bases)), qualStore(seq.size(), 30) {
    cigarWordStore = static_cast<uint32_t>(seq.size()) << 4;  // M
    name = nameText.c_str();
    this->bases = seq.data();
    quals = qualStore.data();
    len = static_cast<int32_t>(seq.size());
    cigar = &cigarWordStore;
    nCigar = 1;
    tid = 0;
    pos = start;
    end = start + len;
    readGroup = group;
  }
};

// A read group whose sample name lives in its own buffer, so that two groups
// naming one sample hold different pointers to equal texts.
struct Group {
  std::unique_ptr<char[]> sample;
  ReadGroupInfo info;
  explicit Group(const std::string& name) : sample(new char[name.size() + 1]) {
    std::memcpy(sample.get(), name.c_str(), name.size() + 1);
    info.sample = sample.get();
  }
};

struct Window {
  std::string refBases = randomBases(80, 7);
  Haplotype ref;
  std::vector<std::unique_ptr<OwnedRead>> reads;
  std::vector<ReadClip> clips;
  Window() {
    ref.bases = refBases.data();
    ref.len = refBases.size();
    ref.loc = {kWindowStart, kWindowStart + static_cast<int32_t>(refBases.size()), "chr1"};
    ref.isRef = true;
  }
  OwnedRead& addRead(const std::string& name, int32_t offset, const std::string& bases, Group& group) {
    reads.push_back(std::make_unique<OwnedRead>(name, kWindowStart + offset, bases, &group.info));
    return *reads.back();
  }
  void cut(int32_t from, int32_t to) {
    clips.clear();
    for (auto& r : reads) {
      ReadClip c;
      if (ReadClip::initWindow(r.get(), static_cast<uint32_t>(kWindowStart + from),
                               static_cast<uint32_t>(kWindowStart + to), c))
        clips.push_back(c);
    }
  }
};

}  // namespace

// The reference ("ref", weight 1) and each given allele ("activeAllele",
// weight 1000) under the anonymous sample, then per clip the runs of bases
// inside the clip that hold no N and no quality below minBaseQual, runs
// shorter than the minimum stretch left out, each under the read group's
// sample name.
TEST(HCLocalAssemblerPrepareSequences, ReferenceAllelesThenClipStretches) {
  Window w;
  Group group("NA1");
  std::string bases = w.refBases.substr(0, 60);
  bases[12] = 'N';  // [5, 12) before it is too short
  OwnedRead& read = w.addRead("r1", 0, bases, group);
  read.qualStore[45] = 5;  // splits [13, 60) into [13, 45) and [46, 60)
  w.addRead("r2", 70, w.refBases.substr(70, 10), group);  // [70, 75) in the window: too short
  w.cut(5, 75);
  std::string allele = w.refBases;
  allele[30] = allele[30] == 'A' ? 'C' : 'A';
  Haplotype given(allele.data(), allele.size(), w.ref.loc, false);

  HCLocalAssembler a;
  a.minBaseQual = 10;
  const std::unique_ptr<AssemblySequences> seqs = a.prepareSequences(w.clips, w.ref, {&given}, nullptr, 10);
  // The same with the clips' bases copied into the result: equal entries,
  // the read stretches pointing into the copy, which outlives a change of
  // the read.
  const std::unique_ptr<AssemblySequences> copied =
      prepareAssemblySequences(w.clips, w.ref, {&given}, nullptr, 10, 10, nullptr, true);
  EXPECT_TRUE(seqs->ownedBases.empty());
  EXPECT_EQ(copied->ownedBases.size(), 60u);  // r1's clip [5, 60) and r2's [70, 75)
  read.seq[20] = 'N';
  const struct {
    const char* name;
    const char* sample;
    std::string bases;
    int32_t weight;
    bool isRef;
  } expected[] = {
      {"ref", "XXX_UNNAMED_XXX", w.refBases, 1, true},
      {"activeAllele", "XXX_UNNAMED_XXX", allele, 1000, false},
      {"r1", "NA1", w.refBases.substr(13, 32), 1, false},
      {"r1", "NA1", w.refBases.substr(46, 14), 1, false},
  };
  auto expectEntry = [&](const AssemblySequence& e, size_t i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(e.name, expected[i].name);
    EXPECT_STREQ(e.sampleName, expected[i].sample);
    EXPECT_EQ(std::string(e.bases + e.start, static_cast<size_t>(e.end - e.start)), expected[i].bases);
    EXPECT_EQ(e.weight, expected[i].weight);
    EXPECT_EQ(e.isRef, expected[i].isRef);
  };
  ASSERT_EQ(copied->entries.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const AssemblySequence& e = copied->entries[i];
    expectEntry(e, i);
    EXPECT_EQ(e.start, seqs->entries[i].start);
    EXPECT_EQ(e.end, seqs->entries[i].end);
    const bool inCopy = e.bases >= copied->ownedBases.data() &&
                        e.bases < copied->ownedBases.data() + copied->ownedBases.size();
    EXPECT_EQ(inCopy, i >= 2);
  }
  EXPECT_EQ(copied->count, seqs->count);
  EXPECT_EQ(copied->totalLength, seqs->totalLength);
  EXPECT_EQ(copied->maxLength, seqs->maxLength);
  read.seq[20] = w.refBases[20];
  for (size_t i = 0; i < 4; ++i) expectEntry(seqs->entries[i], i);
  EXPECT_EQ(seqs->minStretchLength, 10);
  EXPECT_EQ(seqs->minBaseQual, 10);
}

// One read of an SNV in each of two read groups.  Naming one sample, they
// count together and pass prune factor 2; naming two, each sample's single
// read is pruned and only the reference is left.
TEST(HCLocalAssemblerPrepareSequences, ReadGroupsOfOneSampleCountAsOne) {
  const struct {
    const char* first;
    const char* second;
    bool found;
  } rows[] = {{"NA1", "NA1", true}, {"NA1", "NA2", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.first) + " " + row.second);
    Window w;
    std::string alt = w.refBases;
    alt[40] = alt[40] == 'G' ? 'T' : 'G';
    Group g1(row.first), g2(row.second);
    w.addRead("a", 0, alt.substr(0, 60), g1);
    w.addRead("b", 20, alt.substr(20, 60), g2);
    w.cut(0, 80);
    ASSERT_EQ(w.clips.size(), 2u);

    const std::vector<int32_t> sizes = {10};
    HCLocalAssembler a;
    a.minBaseQual = 10;
    a.pruneFactor = 2;
    a.kmerSizes = &sizes;
    a.noKmerSizeRetry = true;
    const std::unique_ptr<AssemblySequences> seqs = a.prepareSequences(w.clips, w.ref, {}, nullptr, 10);
    AssemblyResultSet out;
    EXPECT_NE(a.runLocalAssembly_(*seqs, w.ref, out), GRAPH::FAILED);
    bool found = false;
    for (const Haplotype* h : out.haplotypes) found = found || std::string(h->bases, h->len) == alt;
    EXPECT_EQ(found, row.found);
    EXPECT_EQ(out.haplotypes.size(), row.found ? 2u : 1u);
  }
}
