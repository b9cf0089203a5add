// CIGAR text, left alignment, trimming, composition and the CIGAR of an
// assembled sequence against its reference window.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/CigarUtils.h"

namespace {

// Applies a CIGAR (M, I, D) to the reference from position 0: the sequence
// it claims to describe, or "?" when it runs off the reference.
std::string apply(const Cigar& cigar, const std::string& ref, const std::string& alt) {
  std::string s;
  size_t r = 0, a = 0;
  for (uint32_t e : cigar) {
    const uint32_t L = Cigar::getLength(e);
    switch (Cigar::getOp(e)) {
      case CIGAR_M:
        if (r + L > ref.size() || a + L > alt.size()) return "?";
        for (uint32_t k = 0; k < L; ++k) s += alt[a + k];  // the bases themselves; mismatches allowed
        r += L, a += L;
        break;
      case CIGAR_I:
        s += alt.substr(a, L), a += L;
        break;
      case CIGAR_D:
        r += L;
        break;
      default:
        return "?";
    }
  }
  return s;
}

}  // namespace

TEST(CigarText, ParseAndPrint) {
  const struct {
    const char* text;
    const char* want;
  } rows[] = {
      {"3M2M1I", "5M1I"}, {"", ""},   {"0M", ""},       {"M", ""},  {"5Q", ""}, {"10M5", ""},
      {"1S2=3X4N5H6P7B", "1S2=3X4N5H6P7B"},            {"268435455M", "268435455M"},
      // A count that does not fit the 28-bit length field is malformed.
      {"268435456M", ""}, {"4294967297M", ""}, {"-3M", ""}, {"2M+3M", "5M"},
  };
  for (const auto& row : rows) EXPECT_EQ(cigarToString(Cigar(row.text)), row.want) << row.text;
  Cigar c("2S5M1I3D");
  EXPECT_EQ(c.getReadLength(), 8);
  EXPECT_EQ(c.getReferenceLength(), 8);
}

TEST(CigarUtils, LeftAlignSequentially) {
  const struct {
    const char* ref;
    const char* read;
    const char* cigar;
    bool requireReferenceMatch;
    const char* want;
  } rows[] = {
      {"CAAAG", "CAAG", "3M1D1M", false, "1M1D3M"},
      {"CAAG", "CAAAG", "3M1I1M", false, "1M1I3M"},
      {"CAAG", "CAAAG", "3M1I1M", true, "1M1I3M"},
      {"CAAG", "CAAAG", "2S3M1I2M", false, "2S3M1I2M"},
      {"CAGTAAA", "CAGAA", "3M1D2M1D", false, "3M2D2M"},
      // Moved by the whole pending M: the CIGAR begins with the deletion.
      {"ACACACGT", "ACACGT", "4M2D2M", false, "2D6M"},
      // An insertion whose moved-over read bases differ from the reference
      // stays put when the reference must match.
      {"CTTG", "CAAAG", "3M1I1M", true, "3M1I1M"},
  };
  for (const auto& row : rows) {
    Cigar out;
    leftAlignCigarSequentially(Cigar(row.cigar), row.ref, strlen(row.ref), row.read, strlen(row.read), 0, 0, out,
                               row.requireReferenceMatch);
    EXPECT_EQ(cigarToString(out), cigarToString(Cigar(row.want))) << row.cigar;
  }
  // In place.
  Cigar c("3M1D1M");
  leftAlignCigarSequentially(c, "CAAAG", 5, "CAAG", 4, 0, 0, c, false);
  EXPECT_EQ(cigarToString(c), "1M1D3M");
}

TEST(CigarUtils, Trim) {
  const struct {
    const char* cigar;
    int start, end;
    const char* want;
  } rows[] = {
      {"10M2D10M", 10, 20, "2D10M"}, {"5M", 0, 5, "5M"}, {"5M3I5M", 4, 9, "1M3I1M"},
      {"5M2D5M", 0, 5, "5M2D"},      {"3S5M", 2, 6, "1S3M"},
  };
  for (const auto& row : rows) {
    Cigar c(row.cigar);
    trimCigar(c, row.start, row.end);
    EXPECT_EQ(cigarToString(c), row.want) << row.cigar;
  }
}

TEST(CigarUtils, Compose) {
  const struct {
    const char* hap;
    const char* read;
    int offset;
    const char* want;
    int start;
  } rows[] = {
      {"5M2D5M", "5M", 5, "5M", 7},  {"5M3I5M", "10M", 0, "5M3I2M", 0}, {"10M", "2D8M", 0, "8M", 2},
      {"10M", "4M", 12, "4M", 12},   {"4M2I4M", "2M1D5M", 1, "2M1D2I3M", 1},
      {"3M4D3M", "6M", 0, "3M4D3M", 0}, {"2S8M", "1S6M", 2, "1S6M", 0},
  };
  for (const auto& row : rows) {
    Cigar out;
    EXPECT_EQ(composeCigars(Cigar(row.read), Cigar(row.hap), out, row.offset), row.start) << row.hap << " " << row.read;
    EXPECT_EQ(cigarToString(out), row.want) << row.hap << " " << row.read;
  }
}

TEST(CigarUtils, CigarForHaplotype) {
  const std::string ref = "TTGACCAGGATCCATGACGTAGGACCAAAAAAGGCTTACCGATGCAT";
  const struct {
    const char* what;
    std::string alt;
    const char* want;
  } rows[] = {
      {"same", ref, "47M"},
      {"SNP", "TTGACCAGGATCCATGACGTAGGTCCAAAAAAGGCTTACCGATGCAT", "47M"},
      // An extra A in the homopolymer, placed leftmost.
      {"insertion in a run", "TTGACCAGGATCCATGACGTAGGACCAAAAAAAGGCTTACCGATGCAT", "26M1I21M"},
      {"deletion in a run", "TTGACCAGGATCCATGACGTAGGACCAAAAAGGCTTACCGATGCAT", "26M1D20M"},
      {"shorter at the end", "TTGACCAGGATCCATGACGTAGGACCAAAAAAGGCTTACCGATG", "44M3D"},
      {"empty", "", "47D"},
  };
  for (const auto& row : rows) {
    Cigar out;
    ASSERT_TRUE(cigarForHaplotype(ref.data(), ref.size(), row.alt.data(), row.alt.size(), out)) << row.what;
    EXPECT_EQ(cigarToString(out), row.want) << row.what;
  }
}

// Fifteen entries go one by one, sixteen through one kept reference; both
// give each entry a CIGAR that spans the window and spells the entry, and an
// unusable entry an empty CIGAR at its own index.
TEST(CigarUtils, CigarsForHaplotypesBothPaths) {
  std::mt19937 rng(3);
  std::string ref;
  for (int k = 0; k < 120; ++k) ref += "ACGT"[rng() % 4];
  std::vector<std::string> seqs;
  for (int k = 0; k < 16; ++k) {
    std::string s = ref;
    size_t pos = 10 + rng() % 100;
    if (k % 3 == 0) s[pos] = s[pos] == 'A' ? 'C' : 'A';
    else if (k % 3 == 1) s.erase(pos, 1 + rng() % 5);
    else s.insert(pos, std::string(1 + rng() % 5, 'G'));
    seqs.push_back(s);
  }
  // The window followed by a long unrelated tail: cheaper to clip than to
  // insert, so unusable.
  std::string junk;
  for (int k = 0; k < 400; ++k) junk += "ACGT"[rng() % 4];
  seqs[4] = ref + junk;
  for (size_t n : {15u, 16u}) {
    std::vector<std::pair<const char*, size_t>> alts;
    for (size_t k = 0; k < n; ++k) alts.push_back({seqs[k].data(), seqs[k].size()});
    std::vector<Cigar> out;
    cigarsForHaplotypes(out, ref.data(), ref.size(), alts);
    ASSERT_EQ(out.size(), n);
    for (size_t k = 0; k < n; ++k) {
      SCOPED_TRACE(::testing::Message() << n << " entries, entry " << k << " " << cigarToString(out[k]));
      if (k == 4) {
        EXPECT_TRUE(out[k].empty());
        continue;
      }
      EXPECT_EQ(out[k].getReferenceLength(), int64_t(ref.size()));
      EXPECT_EQ(out[k].getReadLength(), int64_t(seqs[k].size()));
      EXPECT_EQ(apply(out[k], ref, seqs[k]), seqs[k]);
    }
  }
}

// A memo shared by the batches of one window: every batch gets exactly the
// CIGARs it gets alone, a small batch those of cigarForHaplotype one by one,
// and entries seen before in a batch of its size class are not aligned
// again.  Small batches take the alignment of the whole pair (four of
// entries 0-14 need one) from the large batches' memo and add to it.
TEST(CigarUtils, CigarsForHaplotypesMemo) {
  std::mt19937 rng(5);
  std::string ref;
  for (int k = 0; k < 150; ++k) ref += "ACGT"[rng() % 4];
  std::vector<std::string> seqs;
  for (int k = 0; k < 40; ++k) {
    std::string s = ref;
    for (int e = 0; e < 1 + k % 3; ++e) {  // one to three events, so some take the second alignment
      const size_t pos = 10 + rng() % 120;
      if (e % 3 == 0) s[pos] = s[pos] == 'A' ? 'C' : 'A';
      else if (e % 3 == 1) s.erase(pos, 1 + rng() % 6);
      else s.insert(pos, std::string(1 + rng() % 6, 'T'));
    }
    seqs.push_back(s);
  }
  std::string junk;  // unusable: an empty CIGAR, remembered as such
  for (int k = 0; k < 400; ++k) junk += "ACGT"[rng() % 4];
  seqs[7] = ref + junk;
  seqs[8] = seqs[9];  // a repeat inside one batch
  auto range = [](int from, int to) {
    std::vector<int> v;
    for (int k = from; k < to; ++k) v.push_back(k);
    return v;
  };
  auto reversed = [](std::vector<int> v) {
    std::reverse(v.begin(), v.end());
    return v;
  };
  struct Case {
    const char* what;
    std::vector<std::vector<int>> batches;
    size_t few, many;  // memo sizes at the end
  };
  const std::vector<Case> cases = {
      {"same small batch twice", {range(0, 15), reversed(range(0, 15))}, 14, 4},
      {"same large batch twice", {range(0, 20), reversed(range(0, 20))}, 0, 19},
      {"large batches overlapping", {range(0, 20), range(10, 36)}, 0, 35},
      {"small then large", {range(0, 15), range(0, 16)}, 14, 15},
      {"large then small", {range(0, 16), range(5, 10)}, 4, 15},
      {"small batches overlapping", {range(0, 10), range(5, 15), range(8, 12)}, 14, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HaplotypeCigarMemo memo;
    for (const std::vector<int>& batch : c.batches) {
      std::vector<std::pair<const char*, size_t>> alts;
      for (int k : batch) alts.push_back({seqs[k].data(), seqs[k].size()});
      std::vector<Cigar> alone, remembered;
      cigarsForHaplotypes(alone, ref.data(), ref.size(), alts);
      cigarsForHaplotypes(remembered, ref.data(), ref.size(), alts, &memo);
      ASSERT_EQ(remembered.size(), batch.size());
      for (size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(cigarToString(remembered[i]), cigarToString(alone[i])) << "entry " << batch[i];
        EXPECT_EQ(remembered[i].empty(), batch[i] == 7) << "entry " << batch[i];
        if (batch.size() >= 16) continue;
        Cigar one;
        const std::string& alt = seqs[batch[i]];
        if (!cigarForHaplotype(ref.data(), ref.size(), alt.data(), alt.size(), one)) one.clear();
        EXPECT_EQ(cigarToString(remembered[i]), cigarToString(one)) << "entry " << batch[i];
      }
    }
    EXPECT_EQ(memo.few.size(), c.few);
    EXPECT_EQ(memo.many.size(), c.many);
  }
}

namespace {

// Where each query base of a CIGAR lands on its target, beginning at
// `start`: the target position for M, -1 for I and S.
std::vector<int> placements(const Cigar& cigar, int start) {
  std::vector<int> out;
  int t = start;
  for (uint32_t e : cigar) {
    const int L = int(Cigar::getLength(e));
    switch (Cigar::getOp(e)) {
      case CIGAR_M:
        for (int k = 0; k < L; ++k) out.push_back(t++);
        break;
      case CIGAR_I:
      case CIGAR_S:
        out.insert(out.end(), L, -1);
        break;
      case CIGAR_D:
        t += L;
        break;
      default:
        ADD_FAILURE() << "operator " << Cigar::getOp(e);
    }
  }
  return out;
}

}  // namespace

// Reads cut from haplotypes, some with an indel of their own: the composed
// CIGAR puts every read base where its haplotype base lies on the reference
// (or inserted), so the read is spelled against the reference, differing
// from it only where its haplotype does.
TEST(CigarUtils, ComposedReadsSpellTheReference) {
  std::mt19937 rng(8);
  auto bases = [&](size_t n) {
    std::string s;
    while (s.size() < n) {
      if (rng() % 5 == 0) s.append(2 + rng() % 6, "ACGT"[rng() % 4]);
      else s += "ACGT"[rng() % 4];
    }
    s.resize(n);
    return s;
  };
  const std::string ref = bases(200);
  int composed = 0;
  for (int h = 0; h < 40; ++h) {
    std::string hap = ref;
    for (int e = 1 + h % 3; e > 0; --e) {
      const size_t pos = 5 + rng() % (hap.size() - 10);
      switch (rng() % 3) {
        case 0: hap[pos] = hap[pos] == 'A' ? 'T' : 'A'; break;
        case 1: hap.erase(pos, 1 + rng() % 20); break;
        default: hap.insert(pos, bases(1 + rng() % 20)); break;
      }
    }
    Cigar hapToRef;
    if (!cigarForHaplotype(ref.data(), ref.size(), hap.data(), hap.size(), hapToRef)) continue;
    const std::vector<int> hapAt = placements(hapToRef, 0);
    ASSERT_EQ(hapAt.size(), hap.size()) << cigarToString(hapToRef);
    for (int r = 0; r < 30; ++r) {
      const int offset = int(rng() % hap.size());
      const int len = std::min<int>(1 + rng() % 80, int(hap.size()) - offset);
      std::string read = hap.substr(offset, len);
      // The read's own CIGAR against the haplotype, and where each read base
      // comes from in the haplotype.
      Cigar readToHap;
      std::vector<int> fromHap;
      for (int k = 0; k < len; ++k) fromHap.push_back(offset + k);
      const int cut = len > 4 ? 1 + int(rng() % (len - 2)) : 0;
      const int kind = cut ? int(rng() % 3) : 0, n = 1 + int(rng() % 3);
      if (kind == 1 && cut + n < len) {  // the read lacks n haplotype bases
        read.erase(cut, n);
        fromHap.erase(fromHap.begin() + cut, fromHap.begin() + cut + n);
        readToHap = Cigar(std::to_string(cut) + "M" + std::to_string(n) + "D" + std::to_string(len - cut - n) + "M");
      } else if (kind == 2) {  // the read carries n extra bases
        read.insert(cut, bases(n));
        fromHap.insert(fromHap.begin() + cut, n, -1);
        readToHap = Cigar(std::to_string(cut) + "M" + std::to_string(n) + "I" + std::to_string(len - cut) + "M");
      } else {
        readToHap = Cigar(std::to_string(len) + "M");
      }
      Cigar out;
      const int start = composeCigars(readToHap, hapToRef, out, offset);
      SCOPED_TRACE(::testing::Message() << "haplotype " << h << " " << cigarToString(hapToRef) << " read at "
                                        << offset << " " << cigarToString(readToHap) << " composed "
                                        << cigarToString(out) << " at " << start);
      ASSERT_FALSE(out.empty());
      EXPECT_NE(Cigar::getOp(out[0]), uint32_t(CIGAR_D));
      EXPECT_EQ(out.getReadLength(), int64_t(read.size()));
      const std::vector<int> got = placements(out, start);
      ASSERT_EQ(got.size(), read.size());
      for (size_t q = 0; q < read.size(); ++q) {
        const int want = fromHap[q] < 0 ? -1 : hapAt[fromHap[q]];
        ASSERT_EQ(got[q], want) << "read base " << q;
        if (want >= 0) {
          ASSERT_LT(want, int(ref.size()));
          EXPECT_EQ(read[q] == ref[want], hap[fromHap[q]] == ref[want]) << "read base " << q;
        }
      }
      ++composed;
    }
  }
  EXPECT_GT(composed, 600);
}

namespace {

// The CIGAR of an assembled sequence by the steps of its definition, the
// middle always aligned by the marked aligner.
bool markedCigarForHaplotype(const std::string& ref, const std::string& alt, Cigar& out) {
  using namespace SMITHWATERMAN;
  out.clear();
  const std::string pref = SW_PADDING + ref + SW_PADDING, palt = SW_PADDING + alt + SW_PADDING;
  SWAlignOptions options;
  options.mode = SW_CLIP_ENDS;
  options.markedSelector[0] = options.markedSelector[1] = options.markedSelector[2] = 1;
  options.trimPrefix = 1;
  auto usable = [&](const SWResult& r) {
    return r.offset <= 0 && std::none_of(out.begin(), out.end(), [](uint32_t e) { return Cigar::getOp(e) == CIGAR_S; });
  };
  SWResult r(&out);
  align(options, r, pref.data(), int32_t(pref.size()), palt.data(), int32_t(palt.size()), ASSEMBLER_SW_PARAMETERS);
  if (!usable(r)) return false;
  if (out.size() > 3) {
    out.clear();
    SWResult again(&out);
    SWPairwiseAlignment(SW_CLIP_ENDS)
        .align(again, pref.data(), int32_t(pref.size()), palt.data(), int32_t(palt.size()), ASSEMBLER_SW_PARAMETERS);
    if (!usable(again)) return false;
  }
  trimCigar(out, SW_PADDING_LENGTH, SW_PADDING_LENGTH + int(alt.size()));
  if (out.getReferenceLength() < int64_t(ref.size()))
    out.pushMerge(uint32_t(ref.size() - out.getReferenceLength()), CIGAR_D);
  leftAlignCigarSequentially(out, ref.data(), ref.size(), alt.data(), alt.size(), 0, 0, out, false);
  return true;
}

}  // namespace

// Plain bases take the thread's engine for the middle: the CIGARs are the
// marked aligner's, over events anywhere (at the start too, where the kept
// prefix reaches into the padding), with lower-case and ambiguous bases, and
// with long indels.
TEST(CigarUtils, CigarForHaplotypeAsTheMarkedAligner) {
  std::mt19937 rng(11);
  auto bases = [&](size_t n, const char* alphabet, size_t letters) {
    std::string s;
    for (size_t k = 0; k < n; ++k) s += alphabet[rng() % letters];
    return s;
  };
  int withEvents = 0;
  for (int round = 0; round < 600; ++round) {
    std::string ref = bases(60 + rng() % 200, "ACGT", 4);
    if (round % 5 == 4) ref[rng() % ref.size()] = "acgtNRY"[rng() % 7];
    std::string alt = ref;
    const int events = 1 + int(rng() % 3);
    for (int e = 0; e < events && alt.size() > 40; ++e) {
      // Half the events within the first 16 bases.
      const size_t pos = rng() % 2 ? rng() % 16 : rng() % (alt.size() - 35);
      switch (rng() % 4) {
        case 0:
          alt[pos] = alt[pos] == 'A' ? 'C' : 'A';
          break;
        case 1:
          alt.erase(pos, 1 + rng() % 30);
          break;
        case 2:
          alt.insert(pos, bases(1 + rng() % 30, "ACGT", 4));
          break;
        default:
          alt.insert(pos, bases(1 + rng() % 3, "acgtN", 5));
          break;
      }
    }
    Cigar got, want;
    const bool ok = cigarForHaplotype(ref.data(), ref.size(), alt.data(), alt.size(), got);
    ASSERT_EQ(ok, markedCigarForHaplotype(ref, alt, want)) << ref << " " << alt;
    if (!ok) continue;
    ASSERT_EQ(cigarToString(got), cigarToString(want)) << ref << " " << alt;
    withEvents += got.size() > 1;
  }
  EXPECT_GT(withEvents, 300);
}
