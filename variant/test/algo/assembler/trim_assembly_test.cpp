// Trimming an assembly to its events: the regions of the worked cases, the
// cuts at indels and soft clips, indel masking, deletion widening, the
// tandem-repeat padding and the debug dump.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/TrimAssembly.h"
#include "base/error.h"

namespace {

constexpr const char* kContig = "chr1";

// A haplotype over bases it owns.
struct Hap {
  std::string bases;
  Haplotype h;
  Hap(std::string b, int32_t start, int32_t refLength, const std::string& cigar, bool isRef = false)
      : bases(std::move(b)) {
    h.bases = bases.data();
    h.len = bases.size();
    h.loc = {start, start + refLength, kContig};
    h.isRef = isRef;
    h.cigar = Cigar(cigar);
  }
};

// A reference of 500 random bases at 1,000 (no base repeats its neighbour, so
// no edit below is ambiguous), and haplotypes carrying VCF-style edits.
struct Window {
  static constexpr int32_t kStart = 1000;
  std::string ref;
  std::vector<std::unique_ptr<Hap>> haps;

  Window() {
    std::mt19937 rng(5);
    while (ref.size() < 500) {
      const char b = "ACGT"[rng() % 4];
      if (ref.empty() || ref.back() != b) ref += b;
    }
    haps.push_back(std::make_unique<Hap>(ref, kStart, 500, "500M", true));
  }
  const Haplotype* reference() const { return &haps[0]->h; }
  // One edit: REF at pos (genomic) becomes ALT, anchored VCF-style for indels.
  Haplotype* add(int32_t pos, const std::string& refAllele, const std::string& alt) {
    const int32_t k = pos - kStart;
    EXPECT_EQ(ref.substr(k, refAllele.size()), refAllele);
    const std::string bases = ref.substr(0, k) + alt + ref.substr(k + refAllele.size());
    std::string cigar;
    const int32_t rest = static_cast<int32_t>(ref.size()) - k - static_cast<int32_t>(refAllele.size());
    if (refAllele.size() == alt.size()) {
      cigar = "500M";
    } else if (alt.size() > refAllele.size()) {
      cigar = std::to_string(k + 1) + "M" + std::to_string(alt.size() - 1) + "I" + std::to_string(rest) + "M";
    } else {
      cigar = std::to_string(k + 1) + "M" + std::to_string(refAllele.size() - 1) + "D" + std::to_string(rest) + "M";
    }
    haps.push_back(std::make_unique<Hap>(bases, kStart, 500, cigar));
    return &haps.back()->h;
  }
  std::vector<Haplotype*> all() const {
    std::vector<Haplotype*> v;
    for (const auto& h : haps) v.push_back(&h->h);
    return v;
  }
};

struct Owned {
  std::vector<Haplotype*> v;
  ~Owned() {
    for (Haplotype* h : v) delete h;
  }
};

std::string text(const Haplotype* h) { return std::string(h->bases, h->len) + " " + cigarToString(h->cigar); }

}  // namespace

// The edge cases of the germline parameters on A = chr1:1101-1400 of a
// reference spanning 1001-1500 (region extension 100).
TEST(TrimAssembly, RegionsOfWorkedCases) {
  const struct {
    const char* what;
    int32_t pos;
    const char* refAllele;
    const char* alt;
    bool gvcf;
    int extension;
    const char* active;
    const char* extended;
    size_t cuts;
  } rows[] = {
      // Padding around A itself: the cut holds no event, so both cuts are one.
      {"event outside A", 1050, "", "", false, 100, "chr1:1101-1400", "chr1:1081-1420", 1},
      {"lone SNP", 1250, "", "", false, 100, "chr1:1231-1271", "chr1:1231-1271", 2},
      {"lone SNP, gVCF", 1250, "", "", true, 100, "chr1:1251-1251", "chr1:1231-1271", 2},
      {"SNP 5 inside A", 1105, "", "", false, 100, "chr1:1101-1126", "chr1:1086-1141", 2},
      {"SNP 5 inside A, extension 10", 1105, "", "", false, 10, "chr1:1101-1126", "chr1:1091-1136", 2},
      // 150 of padding, but never more than 25 beyond A.
      {"deletion", 1250, "4", "1", false, 100, "chr1:1101-1400", "chr1:1097-1404", 2},
      {"insertion", 1250, "1", "4", false, 100, "chr1:1101-1400", "chr1:1100-1401", 2},
  };
  for (const auto& row : rows) {
    Window w;
    const std::string r = w.ref.substr(row.pos - Window::kStart, std::string(row.refAllele).empty() ? 1 : std::atoi(row.refAllele));
    std::string alt = r;
    if (std::string(row.alt).empty()) {
      alt[0] = r[0] == 'A' ? 'C' : 'A';
    } else {
      alt = r.substr(0, 1) + std::string(std::atoi(row.alt) - 1, 'T');
    }
    w.add(row.pos, r, alt);
    TrimParam param;
    param.useVariantSpan = row.gvcf;
    const GenomeLoc a{1100, 1400, kContig};
    GenomeLoc active{}, extended{};
    Owned out;
    trimAssembly(param, a, row.extension, w.reference(), w.all(), {}, active, extended, out.v, nullptr);
    EXPECT_EQ(active.toString(), row.active) << row.what;
    EXPECT_EQ(extended.toString(), row.extended) << row.what;
    ASSERT_EQ(out.v.size(), row.cuts) << row.what;
    // Each cut spans the haplotype region (here the extended region) and its
    // reference is the reference's bases there.
    for (const Haplotype* h : out.v) {
      EXPECT_EQ(h->loc.start, extended.start) << row.what;
      EXPECT_EQ(h->loc.end, extended.end) << row.what;
      EXPECT_EQ(h->cigar.getReferenceLength(), extended.end - extended.start) << row.what;
      if (h->isRef) {
        EXPECT_EQ(std::string(h->bases, h->len), w.ref.substr(extended.start - Window::kStart, h->len)) << row.what;
      }
    }
  }
}

TEST(TrimAssembly, NoEventLeavesOutputsAlone) {
  Window w;
  const GenomeLoc a{1100, 1400, kContig};
  GenomeLoc active{}, extended{};
  Owned out;
  trimAssembly(TrimParam(), a, 100, w.reference(), w.all(), {}, active, extended, out.v, nullptr);
  EXPECT_EQ(active.start, 0);
  EXPECT_EQ(active.end, 0);
  EXPECT_EQ(active.contigName, nullptr);
  EXPECT_EQ(extended.end, 0);
  EXPECT_TRUE(out.v.empty());
}

// A given allele alone makes an event; with maxExtension 300 its indel
// padding of 150 reaches beyond A.
TEST(TrimAssembly, GivenAlleleEvent) {
  Window w;
  Hap allele(w.ref.substr(249, 1) + "GGG", 1249, 1, "1M3I");
  HaplotypeEvent e;
  e.type = kEventInsertion;
  e.loc = {1249, 1250, kContig};
  e.haplotype = &allele.h;
  e.alleleOffset = 0;
  e.alleleLength = 4;
  TrimParam param;
  param.maxExtension = 300;
  GenomeLoc active{}, extended{};
  Owned out;
  trimAssembly(param, {1200, 1300, kContig}, 200, w.reference(), {w.all()[0]}, {e}, active, extended, out.v, nullptr);
  EXPECT_EQ(active.toString(), "chr1:1201-1300");
  EXPECT_EQ(extended.toString(), "chr1:1100-1401");  // 1249 - 150, then the margin of 101 on both sides
  ASSERT_EQ(out.v.size(), 1u);
  EXPECT_TRUE(out.v[0]->isRef);
}

// Cuts of one haplotype to a region: indels at either end drop the cut, soft
// clips stay only where the region reaches the haplotype's end.
TEST(TrimCigar, Cuts) {
  const std::string ref = "ACGTACGTACGGTTAACCGG";
  const struct {
    const char* what;
    std::string bases;
    int32_t refLength;
    const char* cigar;
    int32_t from, to;
    const char* want;  // bases and CIGAR of the cut, "" when dropped
  } rows[] = {
      {"region starts at an insertion", ref.substr(0, 5) + "TT" + ref.substr(5), 20, "5M2I15M", 105, 115, ""},
      {"insertion inside", ref.substr(0, 5) + "TT" + ref.substr(5), 20, "5M2I15M", 104, 115, "ATTCGTACGGTTA 1M2I10M"},
      {"region starts in a deletion", ref.substr(0, 5) + ref.substr(8), 20, "5M3D12M", 105, 110, ""},
      {"region ends in a deletion", ref.substr(0, 5) + ref.substr(8), 20, "5M3D12M", 103, 107, ""},
      {"deletion inside", ref.substr(0, 5) + ref.substr(8), 20, "5M3D12M", 103, 110, "TAAC 2M3D2M"},
      {"leading clip reached", "GG" + ref.substr(0, 18), 18, "2S18M", 100, 110, "GGACGTACGTAC 2S10M"},
      {"leading clip not reached", "GG" + ref.substr(0, 18), 18, "2S18M", 101, 110, "CGTACGTAC 9M"},
      {"trailing clip reached", ref.substr(0, 18) + "CC", 18, "18M2S", 110, 118, "GGTTAACCCC 8M2S"},
      {"trailing clip not reached", ref.substr(0, 18) + "CC", 18, "18M2S", 110, 117, "GGTTAAC 7M"},
      {"no overlap", ref, 20, "20M", 120, 130, ""},
      {"= and X merge into their own runs", ref, 20, "5=1X14=", 103, 108, "TACGT 2=1X2="},
  };
  for (const auto& row : rows) {
    Hap h(row.bases, 100, row.refLength, row.cigar);
    Owned out;
    trimCigar({row.from, row.to, kContig}, {&h.h}, out.v);
    if (!*row.want) {
      EXPECT_TRUE(out.v.empty()) << row.what;
      continue;
    }
    ASSERT_EQ(out.v.size(), 1u) << row.what;
    EXPECT_EQ(text(out.v[0]), row.want) << row.what;
    EXPECT_TRUE(out.v[0]->ownsBases);
  }
}

TEST(TrimCigar, BrokenCigarsThrowNamingTheInvariant) {
  const struct {
    const char* cigar;
    const char* message;
  } rows[] = {
      {"5M2N5M", "holds an operator other than"},
      {"5M", "does not cover"},  // the location claims 12 reference bases
  };
  for (const auto& row : rows) {
    Hap h("ACGTACGTACGT", 100, 12, row.cigar);
    Owned out;
    try {
      trimCigar({100, 112, kContig}, {&h.h}, out.v);
      ADD_FAILURE() << row.cigar;
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos) << e.what();
    }
  }
}

// A haplotype region beginning at an insertion drops the cut; masking moves
// the region left off the indel (the mask spans the anchor +- 1) first.
TEST(ExtendRegion, MaskingAndDeletionWidening) {
  const std::string ref = "ACGTACGTACGGTTAACCGG";
  Hap r(ref, 100, 20, "20M", true), ins(ref.substr(0, 5) + "TT" + ref.substr(5), 100, 20, "5M2I15M");
  std::vector<HaplotypeEvent> events;
  ins.h.getEvents(r.h, events, 0);
  ASSERT_EQ(events.size(), 1u);
  const struct {
    bool mask;
    const char* region;
    size_t cuts;
  } rows[] = {{false, "chr1:106-115", 1}, {true, "chr1:103-115", 2}};
  for (const auto& row : rows) {
    GenomeLoc x{105, 115, kContig}, h{};
    extendRivozidizAegion(x, h, &r.h, {&r.h, &ins.h}, events, row.mask, false);
    EXPECT_EQ(h.toString(), row.region);
    EXPECT_EQ(x.toString(), row.region);
    Owned out;
    trimCigar(h, {&r.h, &ins.h}, out.v);
    EXPECT_EQ(out.v.size(), row.cuts) << row.region;
  }

  // A deletion overlapping the region by 2 widens it by 2 on each side
  // (never beyond the reference).
  Hap del(ref.substr(0, 5) + ref.substr(8), 100, 20, "5M3D12M");
  events.clear();
  del.h.getEvents(r.h, events, 0);
  GenomeLoc x{100, 106, kContig}, h{};
  extendRivozidizAegion(x, h, &r.h, {&r.h, &del.h}, events, false, true);
  EXPECT_EQ(x.toString(), "chr1:101-106");
  EXPECT_EQ(h.toString(), "chr1:101-108");
}

// Each indel padded by its repeat: two CA units inserted into a run of three
// pad by the inserted 4 + the run's 6 + 75; an insertion that the reference
// does not continue pads by 150; a SNP by 20.
TEST(TrimAssemblyTN, RepeatPadding) {
  const struct {
    const char* what;
    const char* alt;  // replaces the anchor A at 1249
    const char* extended;
  } rows[] = {
      {"CA unit into a CA run", "ACACA", "chr1:1165-1335"},
      {"no shorter period, not continued", "AGTC", "chr1:1100-1400"},
      {"SNP", "G", "chr1:1230-1270"},
  };
  for (const auto& row : rows) {
    Window w;
    w.ref.replace(248, 10, "GACACACATG");  // anchor A at 1249, CACACA at 1250-1255
    w.haps[0] = std::make_unique<Hap>(w.ref, Window::kStart, 500, "500M", true);
    w.add(1249, "A", row.alt);
    TrimParam param;
    param.maxExtension = 300;
    GenomeLoc active{}, extended{};
    Owned out;
    trimAssemblyTN(param, {1100, 1400, kContig}, w.reference(), w.all(), {}, active, extended, out.v, nullptr);
    EXPECT_EQ(active.toString(), "chr1:1250-1250") << row.what;
    EXPECT_EQ(extended.toString(), row.extended) << row.what;
    EXPECT_EQ(out.v.size(), 2u) << row.what;
  }
}

TEST(TrimAssembly, DebugDump) {
  Window w;
  const std::string r = w.ref.substr(250, 1), alt = r == "A" ? "C" : "A";
  w.add(1250, r, alt);
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  GenomeLoc active{}, extended{};
  Owned out;
  trimAssembly(TrimParam(), {1100, 1400, kContig}, 100, w.reference(), w.all(), {}, active, extended, out.v, f);
  std::fclose(f);
  const std::string got(buf, len);
  std::free(buf);
  ASSERT_EQ(out.v.size(), 2u);
  const std::string refCut = w.ref.substr(230, 41);
  std::string altCut = refCut;
  altCut[20] = alt[0];
  auto line = [&](const std::string& bases, bool isRef) {
    return "bases=" + bases + ",len=41,GenomeLoc=chr1:1231-1271,isRef=" + (isRef ? "t" : "f") +
           ",score=0*.001,cigar=41M,events=EventMap{" + (isRef ? "" : "chr1:1251-1251/" + alt + ",") + "}\n";
  };
  // Cuts come in order of their bases (both have 41).
  const bool refFirst = refCut < altCut;
  const std::string want = "after trim :\nactive region chr1:1231-1271\nextended active region chr1:1231-1271\n"
                           "haplotype region chr1:1231-1271\nrefHaplotype : " + line(refCut, true) + "0 : " +
                           line(refFirst ? refCut : altCut, refFirst) + "1 : " +
                           line(refFirst ? altCut : refCut, !refFirst);
  EXPECT_EQ(got, want);
}
