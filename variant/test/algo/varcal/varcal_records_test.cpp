// Record rules of recalibration: variant classes, FILTER tests, tranches
// and their file, the FILTER an applied model decides, header IDs.
#include <gtest/gtest.h>

#include <cstring>

#include "algo/varcal/ApplyVarCal.h"
#include "algo/varcal/Tranche.h"
#include "algo/varcal/VariantEvaluator.h"
#include "algo/varcal/VariantDatum.h"
#include "base/error.h"
#include "testutil.h"

using namespace testutil;

// Each case gives REF, the comma-separated ALT list, the expected class bits and the expected
// number of ALT entries. The count covers every comma-separated entry, even when the class is 0:
// "A" against "" still counts one entry. A mixed list ORs the classes of its entries, so "G,AT"
// gives snp|indel and "G,<NON_REF>" gives snp alone.
TEST(VarCalRecords, VariantClasses) {
  struct Case {
    const char* ref;
    const char* alt;
    int cls;
    int alts;
  } cases[] = {
      {"A", "G", kClassSnp, 1},
      {"A", "G,T", kClassSnp, 2},
      {"AT", "GC", kClassMnp, 1},
      {"A", "G,AT", kClassSnp | kClassIndel, 2},
      {"A", "A", 0, 1},
      {"A", "", 0, 1},
      // Entries that name no sequence change are no variant at all.
      {"A", ".", 0, 1},
      {"AT", "*", 0, 1},
      {"A", "<DEL>", 0, 1},
      {"A", "<NON_REF>", 0, 1},
      {"A", "G,<NON_REF>", kClassSnp, 2},
      {"A", "A[chr2:100[", 0, 1},
      {"A", ".A", 0, 1},
  };
  for (const Case& c : cases) {
    // Starts at 0, so a call that never writes the count fails every case.
    int16_t alts = 0;
    EXPECT_EQ(classifyAlleles(c.ref, c.alt, &alts), c.cls) << c.ref << " " << c.alt;
    EXPECT_EQ(alts, c.alts) << c.ref << " " << c.alt;
  }
}

// Only "LowQual" is ignored here, and the match is case-sensitive, so "lowqual" fails while
// "LowQual" does not. PASS is accepted in any case ("pass" does not fail). An empty value and "."
// mean no filter at all.
TEST(VarCalRecords, FilterValues) {
  const std::set<std::string> ignored{"LowQual"};
  struct Case {
    const char* value;
    bool fails;
  } cases[] = {{"", false}, {".", false}, {"PASS", false}, {"pass", false},
               {"LowQual", false}, {"lowqual", true}, {"q10", true}};
  for (const Case& c : cases) EXPECT_EQ(isFailingFilter(ignored, c.value), c.fails) << c.value;
}

namespace {

// Builds a datum with only the fields the tranche code reads: score, truth, known, SNP and
// transition flags.
VariantDatum datum(double lod, bool truth, bool known, bool snp, bool ti) {
  VariantDatum d;
  d.lod = lod, d.truth = truth, d.known = known, d.snp = snp, d.ti = ti;
  return d;
}

}  // namespace

// The expected values trace as follows. The truth scores are 0..9. Keeping 90% of them keeps 9 of
// the 10, so the cut is 1 and the site at 0 drops. Keeping 100% gives a cut of 0, which admits all
// 14 calls, including the four indels at 20..23. The result comes back with the lower sensitivity
// first, in the reverse order of the targets passed in.
TEST(VarCalRecords, TranchesCountSnpsOnlyInTiTv) {
  // Ten truth sites with distinct scores, and novel indels that are
  // neither transitions nor transversions.
  std::vector<VariantDatum> data;
  // Sites with even i are known and sites with i not divisible by 3 are transitions; all ten are
  // SNPs, so they all enter Ti/Tv.
  for (int i = 0; i < 10; ++i) data.push_back(datum(i, true, i % 2 == 0, true, i % 3 != 0));
  // Novel non-SNP calls with ti false are counted in numNovel but must not add a transversion, or
  // novelTiTv would drop below 3/2.
  for (int i = 0; i < 4; ++i) data.push_back(datum(20 + i, false, false, false, false));
  std::vector<const VariantDatum*> list;
  for (const auto& d : data) list.push_back(&d);
  const auto tranches = computeTranches(list, {100, 90}, kClassSnp | kClassIndel);
  ASSERT_EQ(tranches.size(), 2u);
  EXPECT_EQ(tranches[0].targetTruthSensitivity, 90);
  EXPECT_EQ(tranches[0].minVQSLod, 1);  // just above the lowest truth site
  EXPECT_EQ(tranches[0].callsAtTruthSites, 9);
  EXPECT_EQ(tranches[1].minVQSLod, 0);
  EXPECT_EQ(tranches[1].numKnown + tranches[1].numNovel, 14);
  // Novel SNPs at 1, 3, 5, 7, 9: transitions at 1, 5, 7; transversions at 3, 9.
  EXPECT_DOUBLE_EQ(tranches[1].novelTiTv, 3.0 / 2.0);
  // Known SNPs at 0, 2, 4, 6, 8: transitions at 2, 4, 8; transversions at 0, 6.
  EXPECT_DOUBLE_EQ(tranches[1].knownTiTv, 3.0 / 2.0);

  // Round trip through the file. Read back, the tranches come highest sensitivity first, and each
  // name spans from the next lower target to its own, with the lowest starting at 0.00.
  TempDir dir;
  writeTranchesFile(tranches, dir / "t.tranches", "VarCal");
  const auto back = readTranchesFile(dir / "t.tranches");
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].targetTruthSensitivity, 100);
  EXPECT_EQ(back[0].filterName, "VQSRTrancheBOTH90.00to100.00");
  EXPECT_EQ(back[1].filterName, "VQSRTrancheBOTH0.00to90.00");
  EXPECT_EQ(back[1].model, 3);
}

// The header is two comment lines and the column line. Each body below must raise InvalidArgument
// whose text contains the message: a blank row, model MNP, a target above 100, and a row of 8
// columns instead of 11.
TEST(VarCalRecords, TranchesFileErrors) {
  const std::string header =
      "# Variant quality score tranches file\n# Version number 5\n"
      "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
      "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n";
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {"\n", "Unsupported tranche file"},
      {"90.00,1,2,0,0,1.5,X,MNP,3,3,1\n", "Unsupported model=MNP in tranche file"},
      {"101.00,1,2,0,0,1.5,X,SNP,3,3,1\n", "Invalid targetTruthSensitivity 101.000000"},
      {"90.00,1,2,0,0,1.5,X\n", "Unsupported tranche file"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    writeFile(dir / "t", header + c.body);
    try {
      readTranchesFile(dir / "t");
      // Reached only when no exception was thrown; the expected message labels the failure.
      ADD_FAILURE() << c.message;
    } catch (const InvalidArgument& e) {
      EXPECT_NE(std::strstr(e.what(), c.message), nullptr) << e.what();
    }
  }
  // A lowercase model "snp" is accepted and a '#' line between rows is skipped. The 99 row written
  // second comes back first, because reading orders tranches by descending target sensitivity
  // regardless of file order.
  writeFile(dir / "t", header + "90.00,1,2,0,0,1.5,A,snp,3,3,1\n# note\n99.00,1,2,0,0,0.5,B,SNP,3,3,1\n");
  const auto t = readTranchesFile(dir / "t");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].filterName, "B");
  // A file that cannot be opened raises the same exception type as a malformed one.
  EXPECT_THROW(readTranchesFile(dir / "missing"), InvalidArgument);
}

// With sensitivity 99 the cuts are 2 for T99 and -10 for T100, and both bounds are inclusive. 2
// and above give PASS; 1.99 down to -10 gives T100; below -10, under the lowest cut, gives the
// lowest tranche's name with "+", "T100+".
TEST(VarCalRecords, DecidedFilters) {
  VqsrModel m;
  Tranche t100, t99;
  t100.filterName = "T100", t100.minVQSLod = -10;
  t99.filterName = "T99", t99.minVQSLod = 2;
  m.sensitivity = 99;
  m.tranches = {t100, t99};
  struct Case {
    double x;
    const char* filter;
  } byTranche[] = {{5, "PASS"}, {2, "PASS"}, {1.99, "T100"}, {-10, "T100"}, {-11, "T100+"}};
  for (const Case& c : byTranche) EXPECT_EQ(m.decideFilter(c.x), c.filter) << c.x;
  VqsrModel cut;
  // With a cut-off instead of tranches, -3 itself passes and only values strictly below it get
  // LOW_VQSLOD.
  cut.vqslodCutoff = -3;  // a negative cut-off is a cut-off
  struct Case cutCases[] = {{-2, "PASS"}, {-3, "PASS"}, {-3.5, "LOW_VQSLOD"}};
  for (const Case& c : cutCases) EXPECT_EQ(cut.decideFilter(c.x), c.filter) << c.x;
  // A sensitivity above every tranche leaves no tranche: every call passes.
  VqsrModel none;
  none.sensitivity = 100;
  EXPECT_EQ(none.decideFilter(-1000), "PASS");
}

// The ID is read from inside "<...>" while quoted Description text is skipped, including an
// escaped quote, so "ID=" inside quotes is never taken. The trailing newline is optional. A line
// with no "<...>" gives an empty ID.
TEST(VarCalRecords, HeaderLineIds) {
  struct Case {
    const char* line;
    const char* id;
  } cases[] = {
      {"##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n", "DP"},
      {"##FILTER=<Description=\"a, ID=no\",ID=q10>\n", "q10"},
      {"##FILTER=<Description=\"quote \\\" ID=x,\",ID=y>", "y"},
      {"##source=tool\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(headerLineId(c.line), c.id) << c.line;
}

namespace {

// One parsed record line; the event points into `text`.
struct Line {
  // The NUL is appended before parsing because parse takes a char pointer. A push_back after
  // parsing could reallocate the buffer and leave the event pointing at freed memory. text is
  // declared before event, so it is built first.
  explicit Line(const std::string& s) : text(s.begin(), s.end()) {
    text.push_back('\0');
    EXPECT_EQ(VCFCache::Event::parse(event, text.data()), 0) << s;
  }
  std::vector<char> text;
  VCFCache::Event event;
};

}  // namespace

// ALT "<DEL>" adds the symbolic bit next to the SNP bit for "A", and both entries are counted. "."
// gives no type and zero ALTs. An ALT equal to REF counts one entry but sets no type.
TEST(VariantEvaluatorRecords, SitesGenotypesAndConcordance) {
  using VE = VariantEvaluator;
  struct SiteCase {
    const char* line;
    uint32_t type;
    int32_t altCount;
  } sites[] = {
      {"chr1\t10\t.\tC\tA,<DEL>\t.\tPASS\t.", VE::kSnp | VE::kSymbolic, 2},
      {"chr1\t10\t.\tC\t.\t.\tPASS\t.", 0, 0},
      {"chr1\t10\t.\tCA\tC\t.\tPASS\t.", VE::kIndel, 1},
      {"chr1\t10\t.\tCA\tGT\t.\tPASS\t.", VE::kMnp, 1},
      {"chr1\t10\t.\tC\tC\t.\tPASS\t.", 0, 1},
  };
  for (const SiteCase& c : sites) {
    Line l(c.line);
    VE::Site s;
    vareval::parseSite(s, &l.event, 0);
    EXPECT_EQ(s.type, c.type) << c.line;
    EXPECT_EQ(s.altCount, c.altCount) << c.line;
  }
  // One genotype per sample column after FORMAT: 0/1 het, ./. no-call, haploid "1" and partial
  // "./1" unknown, 1|1 hom-var, 0|0 hom-ref. The DP subfield is ignored.
  Line g("chr1\t10\t.\tA\tG\t.\tPASS\t.\tGT:DP\t0/1:35\t./.\t1\t./1\t1|1\t0|0");
  VE::Site s;
  vareval::parseSite(s, &g.event, 0);
  EXPECT_EQ(vareval::parseGenotypes(s),
            (std::vector<int32_t>{VE::kHet, VE::kNoCall, VE::kUnknown, VE::kUnknown, VE::kHomVar, VE::kHomRef}));
  // A line without FORMAT and sample columns gives an empty genotype list.
  Line sitesOnly("chr1\t10\t.\tA\tG\t.\tPASS\t.");
  vareval::parseSite(s, &sitesOnly.event, 0);
  EXPECT_TRUE(vareval::parseGenotypes(s).empty());

  // Level 2 needs the same REF and the same first ALT. Other pairs of the same kind at a site give
  // 1, including REF and ALT swapped. A SNP against an indel gives 0, yet an eval record with ALT
  // "." against an indel gives 1. Concordance compares the allele sets, so "G,T" against "T,G"
  // agrees at level 1, while "G,T" against "G" disagrees at level 2.
  struct Pair {
    const char* eval;
    const char* comp;
    bool concordant;
    int level;
  } pairs[] = {
      {"A\tG,T", "A\tG", false, 2},  // the first ALT entries agree
      {"A\tG,T", "A\tT,G", true, 1},
      {"G\tA", "A\tG", true, 1},
      {"A\tG", "A\tG", true, 2},
      {"A\tG", "A\tT", false, 1},
      {"A\tG", "AT\tA", false, 0},
      {"A\t.", "AT\tA", false, 1},
  };
  for (const Pair& p : pairs) {
    Line e(std::string("chr1\t10\t.\t") + p.eval + "\t.\tPASS\t.");
    Line c(std::string("chr1\t10\t.\t") + p.comp + "\t.\tPASS\t.");
    VE::Site es, cs;
    vareval::parseSite(es, &e.event, 0);
    vareval::parseSite(cs, &c.event, 0);
    EXPECT_EQ(vareval::matchLevel(es, cs), p.level) << p.eval << " / " << p.comp;
    // Concordance is asked only of pairs that match at some level.
    if (p.level) {
      EXPECT_EQ(vareval::allelesConcordant(es, cs), p.concordant) << p.eval << " / " << p.comp;
    }
  }
}
