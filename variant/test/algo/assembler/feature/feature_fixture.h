// Reads made from CIGAR text over a small random region, and their clips,
// for the feature-graph tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/Haplotype.h"
#include "readdata/filter/ReadClip.h"
#include "readdata/read/Read.h"

namespace featuretest {

constexpr uint32_t kStart = 1000;

// A fixed pseudo-random sequence.
inline std::string randomBases(size_t n, uint32_t seed) {
  std::string s;
  uint32_t x = seed;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += "ACGT"[(x >> 16) & 3];
  }
  return s;
}

// A read owning its name, bases, qualities (30 unless changed) and CIGAR.
struct TestRead : Read {
  std::string nameText, seq;
  std::vector<uint8_t> qualStore;
  std::vector<uint32_t> cigarStore;
  TestRead(std::string readName, uint32_t start, const std::string& cigarText, std::string readBases)
      : nameText(std::move(readName)), seq(std::move(readBases)), qualStore(seq.size(), 30) {
    const Cigar c(cigarText);
    cigarStore.assign(c.begin(), c.end());
    name = nameText.c_str();
    bases = seq.data();
    quals = qualStore.data();
    len = int32_t(seq.size());
    cigar = cigarStore.data();
    nCigar = int32_t(cigarStore.size());
    mapq = 60;
    tid = 0;
    pos = int32_t(start);
    end = pos + int32_t(c.getReferenceLength());
  }
};

// The region [kStart, kStart + ref.size()) and reads over it; every clip
// covers its whole read, soft clips included, as a caller keeping clipped
// bases makes them.
struct Region {
  std::string ref;
  Haplotype refHap;
  std::vector<std::unique_ptr<TestRead>> reads;

  explicit Region(std::string bases) : ref(std::move(bases)) {
    refHap.bases = ref.data();
    refHap.len = ref.size();
    refHap.loc = {int32_t(kStart), int32_t(kStart + ref.size()), "chr1"};
    refHap.isRef = true;
    refHap.cigar = {Cigar::element(uint32_t(ref.size()), CIGAR_M)};
  }
  uint32_t stop() const { return kStart + uint32_t(ref.size()); }

  // A read at region offset `at` (of its first aligned base).
  TestRead& add(uint32_t at, const std::string& cigarText, const std::string& bases) {
    reads.push_back(std::make_unique<TestRead>("r" + std::to_string(reads.size()), kStart + at, cigarText, bases));
    return *reads.back();
  }
  // A read matching the reference over [at, at + n).
  TestRead& addMatch(uint32_t at, uint32_t n) { return add(at, std::to_string(n) + "M", ref.substr(at, n)); }

  std::vector<ReadClip> clips() {
    std::vector<ReadClip> out;
    for (auto& r : reads) {
      int32_t lead = 0, trail = 0;
      Read::softClipLengths(*r, &lead, &trail);
      ReadClip c;
      c.read = r.get();
      c.soff = 0;
      c.eoff = r->len;
      c.sloc = uint32_t(r->pos - lead);
      c.eloc = uint32_t(r->end + trail);
      c.alignStart = r->pos;
      c.alignEnd = r->end;
      out.push_back(c);
    }
    return out;
  }
};

}  // namespace featuretest
