// The Genotyper's pileup rules on tiny alignments written as SAM text and
// made into BAMs with samtools at test time: one table of cases, each a
// handful of reads, options, and what the VCF must hold at the positions it
// names (no record, a genotype, or PLs equal to the model computed directly
// in double precision).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vcall/genotyper_model.h"
#include "testutil.h"

namespace {

using testutil::quote;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver_test";
constexpr int kContigLength = 400;
constexpr int kSite = 200;   // 0-based
constexpr int kN = 250;      // reference N
constexpr int kIupac = 260;  // reference R

// A fixed random reference with an N and an IUPAC code.
std::string reference() {
  std::string s;
  uint32_t x = 12345;
  for (int i = 0; i < kContigLength; ++i) {
    x = x * 1103515245u + 12345u;
    s += "ACGT"[(x >> 16) & 3];
  }
  s[kN] = 'N';
  s[kIupac] = 'R';
  return s;
}

const std::string kRef = reference();

int code(char b) { return int(std::string("ACGT").find(b)); }
// A base other than the reference's at p.
char altAt(int p) { return "CGTA"[code(kRef[size_t(p)])]; }

struct SamRead {
  std::string name;
  int flag = 0;
  int pos = 0;  // 0-based
  int mapq = 60;
  std::string cigar = "100M";
  std::map<int, char> bases;  // reference position -> read base
  int qual = 30;
  std::map<int, int> quals;  // reference position -> base quality
  int mpos = -1;             // 0-based, -1 none
  int isize = 0;
  std::string inserted;      // bases of the I elements, in order
};

// The read's SAM line: bases from the reference along the CIGAR (M, I and
// D), with its substitutions, inserted bases and qualities.
std::string samLine(const SamRead& r) {
  std::string seq, qual;
  int p = r.pos;
  size_t nextInserted = 0;
  std::istringstream in(r.cigar);
  int n;
  char op;
  while (in >> n >> op) {
    if (op == 'I') {
      seq += r.inserted.substr(nextInserted, size_t(n));
      qual += std::string(size_t(n), char(33 + r.qual));
      nextInserted += size_t(n);
      continue;
    }
    for (int i = 0; i < n; ++i, ++p) {
      if (op == 'D') continue;
      auto b = r.bases.find(p);
      seq += b != r.bases.end() ? b->second : kRef[size_t(p)] == 'R' ? 'A' : kRef[size_t(p)];
      auto q = r.quals.find(p);
      qual += char(33 + (q != r.quals.end() ? q->second : r.qual));
    }
  }
  std::ostringstream out;
  out << r.name << '\t' << r.flag << "\tt\t" << r.pos + 1 << '\t' << r.mapq << '\t' << r.cigar << '\t'
      << (r.mpos >= 0 ? "=" : "*") << '\t' << r.mpos + 1 << '\t' << r.isize << '\t' << seq << '\t' << qual
      << "\tRG:Z:rg1\n";
  return out.str();
}

std::vector<SamRead> copies(int count, SamRead r) {
  std::vector<SamRead> out;
  for (int i = 0; i < count; ++i) {
    r.name = std::to_string(i);
    r.name.insert(0, 1, 'r');
    out.push_back(r);
  }
  return out;
}

std::vector<SamRead> operator+(std::vector<SamRead> a, const std::vector<SamRead>& b) {
  for (SamRead r : b) {
    r.name += "b";
    a.push_back(r);
  }
  return a;
}

// k fragments read by two overlapping mates, both showing `base` at the
// site with quality q.
std::vector<SamRead> matePairs(int k, char base, int q) {
  std::vector<SamRead> out;
  for (int i = 0; i < k; ++i) {
    SamRead a;
    a.name = "pair" + std::to_string(i);
    a.flag = 99;
    a.pos = kSite - 60;
    a.mpos = kSite - 40;
    a.isize = 120;
    a.bases[kSite] = base;
    a.quals[kSite] = q;
    SamRead b = a;
    b.flag = 147;
    b.pos = kSite - 40;
    b.mpos = kSite - 60;
    b.isize = -120;
    out.push_back(a);
    out.push_back(b);
  }
  return out;
}

// PLs (REF, ALT) of a diploid sample from summed four-base genotype
// likelihoods, as the caller writes them.
std::string diploidPL(const double G[10], int ref, int alt) {
  auto at = [&](int x, int y) { return G[std::max(x, y) * (std::max(x, y) + 1) / 2 + std::min(x, y)]; };
  const double v[3] = {at(ref, ref), at(ref, alt), at(alt, alt)};
  const double top = std::max({v[0], v[1], v[2]});
  std::string out;
  for (double x : v) {
    if (!out.empty()) out += ',';
    out += std::to_string(int(std::round(-10 * (x - top))));
  }
  return out;
}

// Diploid PLs of k independent observations of `base`, each with the
// per-base terms S.
std::string repeatedPL(int k, const double S[4], char base) {
  double G[10] = {};
  int g = 0;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x <= y; ++x, ++g) {
      int n[4] = {};
      ++n[x];
      ++n[y];
      G[g] = k * genotyper_model::genotype(n, S, 2);
    }
  return diploidPL(G, code(kRef[kSite]), code(base));
}

// Diploid PLs of k single reads showing `base` at quality q.
std::string singlesPL(int k, char base, int q) {
  double S[4];
  genotyper_model::singleS(2, q, code(base), S);
  return repeatedPL(k, S, base);
}

// Diploid PLs of k mate pairs both showing `base` at quality q.
std::string pairsPL(int k, char base, int q) {
  double S[4];
  genotyper_model::pairS(q, code(base), q, code(base), S);
  return repeatedPL(k, S, base);
}

struct Expect {
  int pos;             // 0-based
  std::string gt;      // "" no record at pos; else the sample's GT
  std::string pl = "";  // when set, the sample's PL
};

struct Case {
  const char* what;
  std::vector<SamRead> reads;
  std::vector<std::string> options;
  std::vector<Expect> expect;
};

// Per 0-based position, the record's fields (the first record there).
std::map<int, std::vector<std::string>> recordsOf(const std::string& vcf) {
  std::map<int, std::vector<std::string>> out;
  for (const std::string& l : testutil::lines(vcf)) {
    if (l.empty() || l[0] == '#') continue;
    std::vector<std::string> f;
    std::istringstream in(l);
    for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
    out.emplace(std::stoi(f[1]) - 1, f);
  }
  return out;
}

// The value of a FORMAT key in the first sample, "" without it.
std::string formatValue(const std::vector<std::string>& f, const std::string& key) {
  std::vector<std::string> keys, values;
  std::istringstream k(f[8]), v(f[9]);
  for (std::string x; std::getline(k, x, ':');) keys.push_back(x);
  for (std::string x; std::getline(v, x, ':');) values.push_back(x);
  for (size_t i = 0; i < keys.size() && i < values.size(); ++i)
    if (keys[i] == key) return values[i];
  return "";
}

// The VCF text of the Genotyper on these reads.
std::string callOn(const std::vector<SamRead>& reads, std::vector<std::string> options,
                   const std::string& givenRecords = "") {
  testutil::TempDir dir;
  if (!givenRecords.empty()) {
    testutil::writeFile(dir / "given.vcf", "##fileformat=VCFv4.2\n##contig=<ID=t,length=" +
                                               std::to_string(kContigLength) +
                                               ">\n##FILTER=<ID=LowQual,Description=\"Low\">\n"
                                               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                                               givenRecords);
    testutil::quietTool("bgzip " + quote(dir / "given.vcf") + " && tabix -p vcf " + quote(dir / "given.vcf.gz"));
    options.push_back("--given");
    options.push_back(dir / "given.vcf.gz");
  }
  testutil::writeFile(dir / "ref.fa", ">t\n" + kRef + "\n");
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:t\tLN:" + std::to_string(kContigLength) +
                    "\n@RG\tID:rg1\tSM:s1\n";
  for (const SamRead& r : reads) sam += samLine(r);
  testutil::writeFile(dir / "in.sam", sam);
  testutil::quietTool("samtools faidx " + quote(dir / "ref.fa") + " && samtools sort -o " + quote(dir / "in.bam") +
                      " " + quote(dir / "in.sam") + " && samtools index " + quote(dir / "in.bam"));
  std::vector<std::string> args{kDriver, "-r", dir / "ref.fa", "-i", dir / "in.bam", "--algo", "Genotyper"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(dir / "out.vcf");
  testutil::RunResult r = testutil::run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return testutil::readFile(dir / "out.vcf");
}

SamRead at(int pos, std::map<int, char> bases = {}, int qual = 30) {
  SamRead r;
  r.pos = pos;
  r.bases = std::move(bases);
  r.qual = qual;
  return r;
}

TEST(GenotyperPileup, RulesOnSmallAlignments) {
  if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools is not installed";
  const char alt = altAt(kSite);
  const int S = kSite;

  SamRead capped = at(S - 50, {{S, alt}}, 40);
  capped.mapq = 20;
  SamRead lowMapq = capped;
  lowMapq.mapq = 10;

  // Short fragments: a forward read of a 60-base fragment reads adaptor
  // after its 60th base; a reverse read before its mate's start.
  SamRead forward = at(S - 70, {{S, alt}});
  forward.flag = 99;
  forward.mpos = S - 110;
  forward.isize = 60;
  SamRead forwardLong = forward;
  forwardLong.mpos = S + 30;
  forwardLong.isize = 200;
  SamRead reverse = at(S - 10, {{S, alt}});
  reverse.flag = 147;
  reverse.mpos = S + 30;
  reverse.isize = -60;
  SamRead reverseMateBefore = reverse;
  reverseMateBefore.mpos = S - 100;

  SamRead deleting = at(S - 50);
  deleting.cigar = "48M5D52M";  // deletes S - 2 .. S + 2
  SamRead nBase = at(S - 50, {{S, 'N'}});
  SamRead onFlanks = at(kN - 60, {{kN, 'G'}, {kIupac, 'G'}, {kN - 1, altAt(kN - 1)}, {kIupac + 1, altAt(kIupac + 1)}});

  const std::vector<Case> cases = {
      {"bases below min_base_qual are not used", copies(10, at(S - 50, {{S, alt}}, 15)), {}, {{S, ""}}},
      {"the same bases at min_base_qual 15 are", copies(10, at(S - 50, {{S, alt}}, 15)), {"--min_base_qual", "15"},
       {{S, "1/1"}}},
      {"quality 40 capped at mapping quality 20", copies(6, capped), {}, {{S, "1/1", singlesPL(6, alt, 20)}}},
      {"capped at mapping quality 10, below min_base_qual", copies(6, lowMapq), {}, {{S, ""}}},
      {"no cap with cap_base_qual 0", copies(6, lowMapq), {"--cap_base_qual", "0"},
       {{S, "1/1", singlesPL(6, alt, 40)}}},
      {"forward read past a 60-base fragment is adaptor", copies(10, forward), {}, {{S, ""}}},
      {"forward read of a 200-base fragment", copies(10, forwardLong), {}, {{S, "1/1"}}},
      {"reverse read before its mate's start is adaptor", copies(10, reverse), {}, {{S, ""}}},
      {"reverse read after its mate's start", copies(10, reverseMateBefore), {}, {{S, "1/1"}}},
      {"overlapping mates are one fragment", matePairs(5, alt, 30), {}, {{S, "1/1", pairsPL(5, alt, 30)}}},
      {"the same ten reads unpaired are ten", copies(10, at(S - 50, {{S, alt}})), {},
       {{S, "1/1", singlesPL(10, alt, 30)}}},
      {"20 bases and 1 deletion are called", copies(20, at(S - 50, {{S, alt}})) + copies(1, deleting), {},
       {{S, "1/1"}}},
      {"20 bases and 2 deletions are not", copies(20, at(S - 50, {{S, alt}})) + copies(2, deleting), {}, {{S, ""}}},
      {"reference N and IUPAC: no pileup, no call", copies(10, onFlanks), {"--emit_mode", "all"},
       {{kN, ""}, {kIupac, ""}, {kN - 1, "1/1"}, {kIupac + 1, "1/1"}, {kN + 1, "0/0"}}},
      {"read bases N count as bases, add nothing", copies(10, nBase), {"--emit_mode", "all"}, {{S, "./."}}},
      {"read bases N: no variant", copies(10, nBase), {}, {{S, ""}}},
      {"ploidy 1: a tie goes to REF", copies(1, at(S - 50, {{S, alt}})) + copies(1, at(S - 50)),
       {"--ploidy", "1", "--emit_conf", "0", "--call_conf", "0"}, {{S, ""}}},
      {"ploidy 1: ALT ahead", copies(2, at(S - 50, {{S, alt}})) + copies(1, at(S - 50)),
       {"--ploidy", "1", "--emit_conf", "0", "--call_conf", "0"}, {{S, "1"}}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto records = recordsOf(callOn(c.reads, c.options));
    for (const Expect& e : c.expect) {
      SCOPED_TRACE("position " + std::to_string(e.pos + 1));
      auto it = records.find(e.pos);
      if (e.gt.empty()) {
        EXPECT_TRUE(it == records.end()) << "unexpected record: " << (it == records.end() ? "" : it->second[4]);
        continue;
      }
      ASSERT_TRUE(it != records.end()) << "no record";
      EXPECT_EQ(formatValue(it->second, "GT"), e.gt);
      if (!e.pl.empty()) {
        EXPECT_EQ(formatValue(it->second, "PL"), e.pl);
      }
    }
  }
}

}  // namespace

namespace {

// A SNP and an indel anchored at one position: the SNP record comes first.
TEST(GenotyperPileup, SnpBeforeIndelAtOnePosition) {
  if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools is not installed";
  const char alt = altAt(kSite);
  SamRead deletion = at(kSite - 59, {{kSite, alt}});
  deletion.cigar = "60M2D40M";
  const std::string vcf = callOn(copies(8, deletion) + copies(8, at(kSite - 50, {{kSite, alt}})),
                                 {"--var_type", "both"});
  std::vector<std::string> here;
  for (const std::string& l : testutil::lines(vcf)) {
    if (l.empty() || l[0] == '#') continue;
    std::istringstream in(l);
    std::string chrom, pos, id, ref, altText;
    in >> chrom >> pos >> id >> ref >> altText;
    if (std::stoi(pos) == kSite + 1) here.push_back(ref + ">" + altText);
  }
  const std::string del = kRef.substr(kSite, 3);
  ASSERT_EQ(here.size(), 2u) << vcf;
  std::string snp = "?>?";
  snp[0] = kRef[kSite];
  snp[2] = alt;
  EXPECT_EQ(here[0], snp);
  EXPECT_EQ(here[1].substr(0, 4), del + ">");
}

}  // namespace

namespace {

SamRead indelRead(int pos, const std::string& cigar, const std::string& inserted = "") {
  SamRead r = at(pos);
  r.cigar = cigar;
  r.inserted = inserted;
  return r;
}

// Indel candidates: at least five supporting reads that are a quarter of
// the coverage, anchors from position 80, reads' first positions ignored,
// an insertion cut by the read's end supporting the longer one it begins,
// and the alleles written from the anchor.
TEST(GenotyperPileup, IndelCandidates) {
  if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools is not installed";
  const int A = kSite;
  const SamRead del2 = indelRead(A - 59, "60M2D40M");
  const SamRead ref = at(A - 50);
  const struct {
    const char* what;
    std::vector<SamRead> reads;
    int anchor;
    int refLength;                 // 0: no record at the anchor
    std::vector<size_t> altLengths;  // sorted
  } cases[] = {
      {"four reads: no candidate", copies(4, del2), A, 0, {}},
      {"five reads: a 2-base deletion", copies(5, del2), A, 3, {1}},
      {"five of 21 reads: under a quarter", copies(5, del2) + copies(16, ref), A, 0, {}},
      {"five of 20 reads: a quarter", copies(5, del2) + copies(15, ref), A, 3, {1}},
      {"anchor 79 is never a site", copies(6, indelRead(20, "60M2D40M")), 79, 0, {}},
      {"anchor 80 may be", copies(6, indelRead(21, "60M2D40M")), 80, 3, {1}},
      {"a 3-base deletion", copies(6, indelRead(A - 59, "60M3D40M")), A, 4, {1}},
      {"a 2-base insertion", copies(6, indelRead(A - 59, "60M2I38M", "GT")), A, 1, {3}},
      {"a 2-base deletion and a 1-base insertion", copies(6, del2) + copies(6, indelRead(A - 59, "60M1I39M", "T")), A,
       3, {1, 4}},
      {"insertions at the reads' first position are ignored", copies(6, indelRead(A + 1, "2I98M", "GT")), A, 0, {}},
      {"an insertion cut by the read end supports the longer one",
       copies(5, indelRead(A - 59, "60M5I35M", "GTCAG")) + copies(5, indelRead(A - 46, "47M3I", "GTC")), A, 1, {6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string vcf = callOn(c.reads, {"--var_type", "indel"});
    std::vector<std::string> found;
    for (const std::string& l : testutil::lines(vcf)) {
      if (l.empty() || l[0] == '#') continue;
      std::istringstream in(l);
      std::string chrom, pos, id, refText, altText;
      in >> chrom >> pos >> id >> refText >> altText;
      if (std::stoi(pos) != c.anchor + 1) continue;
      found.push_back(refText);
      EXPECT_EQ(refText, kRef.substr(size_t(c.anchor), refText.size()));
      std::vector<size_t> lengths;
      std::istringstream alts(altText);
      for (std::string a; std::getline(alts, a, ',');) {
        lengths.push_back(a.size());
        EXPECT_EQ(a[0], kRef[size_t(c.anchor)]);
      }
      std::sort(lengths.begin(), lengths.end());
      EXPECT_EQ(lengths, c.altLengths) << l;
      EXPECT_EQ(int(refText.size()), c.refLength) << l;
    }
    EXPECT_EQ(found.size(), c.refLength ? 1u : 0u) << vcf;
  }
}

}  // namespace

namespace {

// Given records are trimmed to their shortest form, lose unusable ALTs,
// and a position keeps the first record of its kind; in all mode each
// usable site gets one record, filtered ones none.
TEST(GenotyperPileup, GivenRecords) {
  if (!testutil::haveTool("samtools") || !testutil::haveTool("tabix")) GTEST_SKIP() << "samtools or tabix missing";
  const int S = kSite;
  auto ref = [](int p, int n) { return kRef.substr(size_t(p), size_t(n)); };
  auto line = [](int p, const std::string& r, const std::string& a, const char* filter = ".") {
    return "t\t" + std::to_string(p + 1) + "\t.\t" + r + "\t" + a + "\t.\t" + filter + "\t.\n";
  };
  std::string mnp = ref(S - 10, 3);
  mnp[1] = altAt(S - 9);
  std::string given;
  given += line(S - 10, ref(S - 10, 3), mnp);                           // a SNP at S - 9 after trimming
  given += line(S, ref(S, 2), ref(S, 1) + ",*");                        // the deletion alone
  given += line(S + 10, ref(S + 10, 1), std::string(1, altAt(S + 10)));  // first of two SNP records
  std::string other = "ACGT";
  other.erase(
      std::remove_if(other.begin(), other.end(), [&](char c) { return c == kRef[S + 10] || c == altAt(S + 10); }),
      other.end());
  given += line(S + 10, ref(S + 10, 1), other.substr(0, 1));  // second: ignored
  given += line(S + 20, ref(S + 20, 1), ".");                           // reference only, first
  given += line(S + 20, ref(S + 20, 1), std::string(1, altAt(S + 20)));
  given += line(S + 30, ref(S + 30, 1), std::string(1, altAt(S + 30)), "LowQual");
  const std::string vcf =
      callOn(copies(10, at(S - 50, {{S - 9, altAt(S - 9)}})), {"--var_type", "both", "--emit_mode", "all"}, given);
  std::map<int, std::vector<std::string>> found;
  for (const std::string& l : testutil::lines(vcf)) {
    if (l.empty() || l[0] == '#') continue;
    std::istringstream in(l);
    std::string chrom, pos, id, r, a;
    in >> chrom >> pos >> id >> r >> a;
    found[std::stoi(pos) - 1].push_back(r + ">" + a);
  }
  const std::map<int, std::vector<std::string>> want = {
      {S - 9, {ref(S - 9, 1) + ">" + altAt(S - 9)}},
      {S, {ref(S, 2) + ">" + ref(S, 1)}},
      {S + 10, {ref(S + 10, 1) + ">" + altAt(S + 10)}},
      {S + 20, {ref(S + 20, 1) + ">."}},
  };
  EXPECT_EQ(found, want) << vcf;
}

}  // namespace
