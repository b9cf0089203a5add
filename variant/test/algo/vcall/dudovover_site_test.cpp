// Joint genotyping of single positions: hand-written gVCF records of a few
// inputs at a position, and the joint record written for it.  Each case's
// expected lines were worked out by hand from the records (QUAL, which the
// allele-count model computes, is shown as "Q").  Remapped PLs are held
// against an independent remapping besides.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/vcall/DUDOvover.h"
#include "base/error.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/io/IOHandle.h"
#include "dudovover_testutil.h"
#include "testutil.h"

namespace {

// chr1, 1-based: 1 A, 5 A, 8 TACGA, 16 CAG, 22 T, 23 A, 24 G, 28 T, 30 A,
// 33 G, 36 T, 38 A.
const std::string kReference = "ACGTACGTACGATTACAGGCTTAGCCATGACCGGTTAACC";

// Records the lines the engine writes, tabs shown as spaces and QUAL as "Q"
// unless it is ".".
class CaptureEngine : public DUDOvover::Engine {
 public:
  using DUDOvover::Engine::Engine;
  void exec(int32_t, int32_t) override {}
  void writeRecord(VCFRecord& r) override {
    MallocIOHandle mem;
    r.print(&mem, samples);
    std::string line(reinterpret_cast<const char*>(mem.data()), mem.position());
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::vector<std::string> columns = testutil::fields(line);
    if (columns.size() > 5 && columns[5] != ".") columns[5] = "Q";
    std::string shown;
    for (const std::string& c : columns) shown += (shown.empty() ? "" : " ") + c;
    lines.push_back(shown);
  }
  std::vector<std::string> lines;
};

// A cohort of inputs, each with its samples, genotyped position by position
// on one engine (so that called deletions carry over).
class Cohort {
 public:
  Cohort(const std::vector<std::vector<std::string>>& inputSamples, const std::vector<std::string>& options,
         const std::vector<int>& ploidies) {
    testutil::writeFile(dir / "ref.fa", ">chr1\n" + kReference + "\n");
    testutil::writeFile(dir / "ref.fa.fai", "chr1\t" + std::to_string(kReference.size()) + "\t6\t" +
                                                std::to_string(kReference.size()) + "\t" +
                                                std::to_string(kReference.size() + 1) + "\n");
    reference = std::make_unique<FAHandle>((dir / "ref.fa").c_str());
    ctx.reference = reference.get();
    ctx.shard.contig = "chr1";
    args = {"DUDOvover"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(dir / "out.vcf");
    for (size_t i = 0; i < inputSamples.size(); ++i) args.push_back(dir / ("in" + std::to_string(i) + ".g.vcf.gz"));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    algo = std::make_unique<DUDOvover>(ctx, int32_t(args.size()), argv.data());
    algo->samples.clear();
    for (const auto& names : inputSamples) {
      algo->sampleIndex.emplace_back();
      for (const std::string& name : names) {
        algo->sampleIndex.back().push_back(int(algo->samples.size()));
        algo->samples.push_back(name);
      }
    }
    algo->sampleIds.assign(algo->samples.size(), -1);  // no read groups
    algo->ploidies = ploidies.empty() ? std::vector<int>(algo->samples.size(), 2) : ploidies;
    engine = std::make_unique<CaptureEngine>(ctx, algo.get());
  }

  // Genotypes 1-based position `pos` from one record per input (fields
  // separated by single spaces; "" for none) and returns the lines written.
  std::vector<std::string> at(int pos, const std::vector<std::string>& records) {
    std::vector<SiteInput>& inputs = engine->siteInputs;
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (records[i].empty()) {
        inputs[i].set(nullptr);
        continue;
      }
      std::string& text = texts.emplace_back(records[i]);
      std::replace(text.begin(), text.end(), ' ', '\t');
      VCFCache::Event& event = events.emplace_back();
      EXPECT_EQ(VCFCache::Event::parse(event, text.data()), 0) << records[i];
      inputs[i].set(&event);
    }
    engine->lines.clear();
    const std::vector<char> bases(kReference.begin(), kReference.end());
    engine->genotypeSite("chr1", pos - 1, inputs, 0, int(bases.size()), bases, {});
    return engine->lines;
  }

 private:
  testutil::TempDir dir;
  std::unique_ptr<FAHandle> reference;
  AlgoContext ctx;
  std::vector<std::string> args;
  std::unique_ptr<DUDOvover> algo;
  std::deque<std::string> texts;
  std::deque<VCFCache::Event> events;

 public:
  std::unique_ptr<CaptureEngine> engine;
};

struct Step {
  int pos;
  std::vector<std::string> records;   // one per input
  std::vector<std::string> expected;  // the lines written
};

struct SiteCase {
  const char* name;
  std::vector<std::vector<std::string>> samples;  // per input
  std::vector<std::string> options;
  std::vector<int> ploidies;  // empty: diploid
  std::vector<Step> steps;
};

// Haplotypes of the breakend cases: 25 shared bases at the junction, and 19.
const std::string kShared25 = "ACGTTGCAACGGTACCATGCAGTCA";
const std::string kShort30 = "TTTTA" + kShared25;
const std::string kLong40 = "GGGGGGGGGGGGGGC" + kShared25;
const std::string kShort30Only19 = "TTTTATTTTTA" + kShared25.substr(6);
const std::string kLong40Only19 = "GGGGGGGGGGGGGGGGGGGGC" + kShared25.substr(6);
const std::string kPrefix20 = "CATCATGGACCATTGACTGA";

const std::string kHet = "GT:AD:DP:GQ:PL 0/1:5,5,0:10:99:300,0,300,400,400,800";

std::vector<SiteCase> siteCases() {
  return {
      {"SnpBesideLongerDeletion",
       {{"s0"}, {"s1"}},
       {},
       {},
       {{5,
         {"chr1 5 . A G,<NON_REF> . . DP=20 GT:AD:DP:GQ:PL 0/1:10,10,0:20:99:200,0,200,230,260,490",
          "chr1 5 . AC A,<NON_REF> . . DP=15 GT:AD:DP:GQ:PL 1/1:0,15,0:15:45:450,45,0,460,50,470"},
         {"chr1 5 . AC GC,A Q . DP=35 GT:AD:DP:GQ:PL 0/1:10,10,0:20:99:200,0,200,230,260,490 "
          "2/2:0,0,15:15:45:450,460,470,45,50,0"}}}},
      // A deletion called at 4 (its unsupported ALT T is not written) covers
      // 5: there the sample's spanning ALT is the one its PLs favour (TA),
      // and "*" comes last.
      {"SpanningAlleleChosenByPL",
       {{"s0"}, {"s1"}},
       {},
       {},
       {{4,
         {"chr1 4 . TACG T,TA,<NON_REF> . . DP=12 GT:AD:DP:GQ:PL 2/2:0,2,10,0:12:60:500,400,300,90,60,0,510,410,100,520",
          ""},
         {"chr1 4 . TACG TA Q . DP=12 GT:AD:DP:GQ:PL 1/1:0,10:12:90:500,90,0 ./.:.:.:.:."}},
        {5,
         {"chr1 4 . TACG T,TA,<NON_REF> . . DP=12 GT:AD:DP:GQ:PL 2/2:0,2,10,0:12:60:500,400,300,90,60,0,510,410,100,520",
          "chr1 5 . A G,<NON_REF> . . DP=10 GT:AD:DP:GQ:PL 0/1:5,5,0:10:99:150,0,150,180,170,330"},
         {"chr1 5 . A G,* Q . DP=22 GT:AD:DP:GQ:PL 2/2:0,0,10:12:90:500,510,520,90,100,0 "
          "0/1:5,5,0:10:99:150,0,150,180,170,330"}}}},
      // The longest REF comes with "*" alone: the SNP is extended to it and
      // written against it (then trimmed back), never as A -> GCG.
      {"LongestRefWithSpanningAlleleOnly",
       {{"s0"}, {"s1"}},
       {},
       {},
       {{5,
         {"chr1 5 . ACG *,<NON_REF> . . DP=10 GT:AD:DP:GQ:PL 0/0:10,0,0:10:30:0,30,300,30,300,300",
          "chr1 5 . A G,<NON_REF> . . DP=10 " + kHet},
         {"chr1 5 . A G Q . DP=20 GT:AD:DP:GQ:PL 0/0:10,0:10:30:0,30,300 0/1:5,5:10:99:300,0,300"}}}},
      // The same ALT text in two inputs is merged once, numbered after the
      // first input that carries it.
      {"MultiAllelicInputs",
       {{"s0"}, {"s1"}},
       {},
       {},
       {{20,
         {"chr1 20 . C A,T,<NON_REF> . . DP=22 GT:AD:DP:GQ:PL 1/2:0,10,12,0:22:99:400,300,350,300,0,380,410,360,390,420",
          "chr1 20 . C T,G,<NON_REF> . . DP=17 GT:AD:DP:GQ:PL 0/2:8,0,9,0:17:99:200,150,180,0,120,220,210,160,190,230"},
         {"chr1 20 . C A,T,G Q . DP=39 GT:AD:DP:GQ:PL 1/2:0,10,12,0:22:99:400,300,350,300,0,380,410,360,390,420 "
          "0/3:8,0,0,9:17:99:200,210,230,150,160,180,0,190,120,220"}}}},
      // AD "." gives zeros; a reference block without AD gets AD[0] = its
      // MIN_DP, which is its DP; its INFO has no DP, so its samples' DP sum
      // is merged; an input without a record is a no-call.
      {"MissingSamplesAndDepths",
       {{"s0"}, {"s1"}, {"s2"}},
       {},
       {},
       {{30,
         {"chr1 30 . A C,<NON_REF> . . DP=18 GT:AD:DP:GQ:PL 0/1:.:18:99:250,0,300,280,310,590",
          "chr1 28 . T <NON_REF> . . END=33 GT:DP:GQ:MIN_DP:PL 0/0:25:60:21:0,60,900", ""},
         {"chr1 30 . A C Q . DP=39 GT:AD:DP:GQ:MIN_DP:PL 0/1:0,0:18:99:.:250,0,300 0/0:21,0:21:60:21:0,60,900 "
          "./.:.:.:.:.:."}}}},
      {"HaploidAndTriploid",
       {{"s0"}, {"s1"}},
       {},
       {1, 3},
       {{33,
         {"chr1 33 . G A,<NON_REF> . . DP=9 GT:AD:DP:GQ:PL 1:0,9,0:9:90:90,0,100",
          "chr1 33 . G T,<NON_REF> . . DP=12 GT:AD:DP:GQ:PL 0/1/1:4,8,0:12:80:300,80,0,90,310,95,100,320,330,340"},
         {"chr1 33 . G A,T Q . DP=21 GT:AD:DP:GQ:PL 1:0,9,0:9:90:90,0,100 "
          "0/2/2:4,0,8:12:80:300,310,320,340,80,95,330,0,100,90"}}}},
      // Scores -500, 0, -500: the best supported A and G stay; the input
      // whose C was dropped sees both through its <NON_REF>.
      {"PruneToBestSupported",
       {{"s0"}, {"s1"}, {"s2"}},
       {"--max_alt_alleles", "2"},
       {},
       {{36,
         {"chr1 36 . T A,<NON_REF> . . DP=10 GT:AD:DP:GQ:PL 0/1:5,5,0:10:99:500,0,600,900,900,900",
          "chr1 36 . T C,<NON_REF> . . DP=10 GT:AD:DP:GQ:PL 0/0:10,0,0:10:99:0,900,900,900,900,900",
          "chr1 36 . T G,<NON_REF> . . DP=10 GT:AD:DP:GQ:PL 0/1:5,5,0:10:99:500,0,600,900,900,900"},
         {"chr1 36 . T A,G Q . DP=30 GT:AD:DP:GQ:PL 0/1:5,5,0:10:99:500,0,600,900,900,900 "
          "0/0:10,0,0:10:99:0,900,900,900,900,900 0/2:5,0,5:10:99:500,900,900,0,900,600"}}}},
      // Equal scores: the first ones in merged order stay.
      {"PruneTiesInOrder",
       {{"s0"}, {"s1"}, {"s2"}},
       {"--max_alt_alleles", "2"},
       {},
       {{36,
         {"chr1 36 . T A,<NON_REF> . . DP=10 GT:AD:DP:GQ:PL 0/1:5,5,0:10:99:500,0,600,900,900,900",
          "chr1 36 . T C,<NON_REF> . . DP=10 GT:AD:DP:GQ:PL 0/1:5,5,0:10:99:500,0,600,900,900,900",
          "chr1 36 . T G,<NON_REF> . . DP=10 GT:AD:DP:GQ:PL 0/1:5,5,0:10:99:500,0,600,900,900,900"},
         {"chr1 36 . T A,C Q . DP=30 GT:AD:DP:GQ:PL 0/1:5,5,0:10:99:500,0,600,900,900,900 "
          "0/2:5,0,5:10:99:500,900,900,0,900,600 0/0:5,0,0:10:99:0,400,400,400,400,400"}}}},
      // A deletion whose sample is hom-ref is not called (8); the one called
      // at 9 spans 10 and 11, where "*" stays, and not 12.
      {"SpanningAlleleOnlyInsideCalledDeletion",
       {{"s0"}, {"s1"}, {"s2"}},
       {},
       {},
       {{8, {"", "chr1 8 . TACGA T,<NON_REF> . . DP=10 GT:AD:DP:GQ:PL 0/0:10,0,0:10:30:0,30,300,30,300,300", ""}, {}},
        {9,
         {"chr1 9 . ACG A,<NON_REF> . . DP=20 GT:AD:DP:GQ:PL 1/1:0,20,0:20:60:600,60,0,610,70,620",
          "chr1 8 . TACGA T,<NON_REF> . . DP=10 GT:AD:DP:GQ:PL 0/0:10,0,0:10:30:0,30,300,30,300,300", ""},
         {"chr1 9 . ACG A Q . DP=30 GT:AD:DP:GQ:PL 1/1:0,20:20:60:600,60,0 0/0:10,0:10:30:0,30,300 ./.:.:.:.:."}},
        {10,
         {"chr1 9 . ACG A,<NON_REF> . . DP=20 GT:AD:DP:GQ:PL 1/1:0,20,0:20:60:600,60,0,610,70,620",
          "chr1 8 . TACGA T,<NON_REF> . . DP=10 GT:AD:DP:GQ:PL 0/0:10,0,0:10:30:0,30,300,30,300,300",
          "chr1 10 . C T,<NON_REF> . . DP=10 " + kHet},
         {"chr1 10 . C T,* Q . DP=40 GT:AD:DP:GQ:PL 2/2:0,0,20:20:60:600,610,620,60,70,0 "
          "0/0:10,0,0:10:30:0,30,300,30,300,300 0/1:5,5,0:10:99:300,0,300,400,400,800"}},
        {12,
         {"", "chr1 8 . TACGA T,<NON_REF> . . DP=10 GT:AD:DP:GQ:PL 0/0:10,0,0:10:30:0,30,300,30,300,300",
          "chr1 12 . A G,<NON_REF> . . DP=10 " + kHet},
         {"chr1 12 . A G Q . DP=20 GT:AD:DP:GQ:PL ./.:.:.:.:. 0/0:10,0:10:30:0,30,300 0/1:5,5:10:99:300,0,300"}}}},
      // REF CAG with ALTs TAG and CG is written CA, TA, C; SAC is remapped
      // in pairs.
      {"TrimmedToShortestForm",
       {{"s0"}, {"s1"}},
       {},
       {},
       {{16,
         {"chr1 16 . C T,<NON_REF> . . DP=13 GT:AD:DP:GQ:PL:SAC 0/1:6,7,0:13:99:400,0,500,420,510,930:3,3,4,3,0,0",
          "chr1 16 . CAG CG,<NON_REF> . . DP=11 GT:AD:DP:GQ:PL 0/1:5,6,0:11:99:300,0,400,320,410,730"},
         {"chr1 16 . CA TA,C Q . DP=24 GT:AD:DP:GQ:PL:SAC 0/1:6,7,0:13:99:400,0,500,420,510,930:3,3,4,3,0,0 "
          "0/2:5,0,6:11:99:300,320,730,0,410,400:."}}}},
      {"ReferenceOnlyInAllMode",
       {{"s0"}},
       {"--emit_mode", "all"},
       {},
       {{38, {"chr1 37 . A <NON_REF> . . END=40 GT:DP:GQ:MIN_DP:PL 0/0:0:0:0:0,0,0"},
         {"chr1 38 . A . . . DP=0 GT:AD:DP:MIN_DP ./.:0:0:0"}}}},
      {"ReferenceOnlyInConfidentModeIsDropped",
       {{"s0"}},
       {"--emit_mode", "confident"},
       {},
       {{38, {"chr1 37 . A <NON_REF> . . END=40 GT:DP:GQ:MIN_DP:PL 0/0:0:0:0:0,0,0"}, {}}}},
      {"ReferenceOnlyInVariantModeIsSkipped",
       {{"s0"}},
       {},
       {},
       {{38, {"chr1 37 . A <NON_REF> . . END=40 GT:DP:GQ:MIN_DP:PL 0/0:12:30:10:0,30,450"}, {}}}},
      // A variant site without any depth is not written.
      {"VariantWithoutDepthIsDropped",
       {{"s0"}},
       {},
       {},
       {{22, {"chr1 22 . T C,<NON_REF> . . . GT:GQ:PL 0/1:99:300,0,300,400,400,800"}, {}}}},
      // A breakend ALT without a haplotype stands for no merged allele.
      {"BreakendWithoutHaplotype",
       {{"s0"}, {"s1"}},
       {},
       {},
       {{22,
         {"chr1 22 . T C,<NON_REF> . . DP=10 " + kHet,
          "chr1 22 . T G,T.,<NON_REF> . . DP=10 GT:AD:DP:GQ:PL 0/1:5,5,0,0:10:99:300,0,300,500,500,900,400,400,600,800"},
         {"chr1 22 . T C,G Q . DP=20 GT:AD:DP:GQ:PL 0/1:5,5,0:10:99:300,0,300,400,400,800 "
          "0/2:5,0,5:10:99:300,400,800,0,400,300"}}}},
      // G. folds into GTT.: 25 shared haplotype bases, the CIGAR clipped to
      // them (query [15, 42) of 12S10M2D18M).
      {"BreakendFoldsIntoLonger",
       {{"s0"}, {"s1"}},
       {},
       {},
       {{24,
         {"chr1 24 . G G.,<NON_REF> . . BNDHAP=" + kShort30 + "|30M;DP=10 " + kHet,
          "chr1 24 . G GTT.,<NON_REF> . . BNDHAP=" + kLong40 + "|12S10M2D18M;DP=10 " + kHet},
         {"chr1 24 . G GTT. Q . BNDHAP=" + kShared25 + "|7M2D18M;DP=20;SVTYPE=BND GT:AD:DP:GQ:PL "
          "0/1:5,5:10:99:300,0,300 0/1:5,5:10:99:300,0,300"}}}},
      {"BreakendsSharingTooLittleStayApart",
       {{"s0"}, {"s1"}},
       {},
       {},
       {{24,
         {"chr1 24 . G G.,<NON_REF> . . BNDHAP=" + kShort30Only19 + "|30M;DP=10 " + kHet,
          "chr1 24 . G GTT.,<NON_REF> . . BNDHAP=" + kLong40Only19 + "|40M;DP=10 " + kHet},
         {"chr1 24 . G GTT.,G. Q . BNDHAP=" + kLong40Only19 + "|40M," + kShort30Only19 +
          "|30M;DP=20;SVTYPE=BND GT:AD:DP:GQ:PL 0/2:5,0,5:10:99:300,400,800,0,400,300 "
          "0/1:5,5,0:10:99:300,0,300,400,400,800"}}}},
      {"LeadingDotBreakendsFold",
       {{"s0"}, {"s1"}},
       {},
       {},
       {{23,
         {"chr1 23 . A .A,<NON_REF> . . BNDHAP=" + kPrefix20 + "GGGG|24M;DP=10 " + kHet,
          "chr1 23 . A .CA,<NON_REF> . . BNDHAP=" + kPrefix20 + "TTTTTTTTTT|30M;DP=10 " + kHet},
         {"chr1 23 . A .CA Q . BNDHAP=" + kPrefix20 + "|21M;DP=20;SVTYPE=BND GT:AD:DP:GQ:PL "
          "0/1:5,5:10:99:300,0,300 0/1:5,5:10:99:300,0,300"}}}},
      // A trailing-dot and a leading-dot breakend never fold, whatever
      // their haplotypes share.
      {"MixedBreakendFormsStayApart",
       {{"s0"}, {"s1"}},
       {},
       {},
       {{23,
         {"chr1 23 . A .A,<NON_REF> . . BNDHAP=" + kPrefix20 + "GGGG|24M;DP=10 " + kHet,
          "chr1 23 . A A.,<NON_REF> . . BNDHAP=" + kPrefix20 + "GGGG|24M;DP=10 " + kHet},
         {"chr1 23 . A A.,.A Q . BNDHAP=" + kPrefix20 + "GGGG|24M," + kPrefix20 +
          "GGGG|24M;DP=20;SVTYPE=BND GT:AD:DP:GQ:PL 0/2:5,0,5:10:99:300,400,800,0,400,300 "
          "0/1:5,5,0:10:99:300,0,300,400,400,800"}}}},
      {"IdenticalBreakendsMergeUnchanged",
       {{"s0"}, {"s1"}},
       {},
       {},
       {{24,
         {"chr1 24 . G G.,<NON_REF> . . BNDHAP=" + kShort30 + "|30M;DP=10 " + kHet,
          "chr1 24 . G G.,<NON_REF> . . BNDHAP=" + kShort30 + "|30M;DP=10 " + kHet},
         {"chr1 24 . G G. Q . BNDHAP=" + kShort30 + "|30M;DP=20;SVTYPE=BND GT:AD:DP:GQ:PL "
          "0/1:5,5:10:99:300,0,300 0/1:5,5:10:99:300,0,300"}}}},
  };
}

TEST(DUDOvoverSite, JointRecordsOfHandWrittenInputs) {
  for (const SiteCase& c : siteCases()) {
    SCOPED_TRACE(c.name);
    Cohort cohort(c.samples, c.options, c.ploidies);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.pos);
      EXPECT_EQ(cohort.at(step.pos, step.records), step.expected);
    }
  }
}

// ---------------------------------------------------------------------------
// Remapped PLs against an independent remapping: genotypes listed as sorted
// allele tuples in VCF order (by the last allele, then the one before ...),
// each merged genotype translated allele by allele and looked up among the
// input's.

std::vector<std::vector<int>> vcfGenotypes(int alleles, int ploidy) {
  std::vector<std::vector<int>> all;
  std::vector<int> g(size_t(ploidy), 0);
  for (;;) {
    all.push_back(g);
    int i = ploidy - 1;
    while (i >= 0 && g[size_t(i)] == alleles - 1) --i;
    if (i < 0) break;
    const int v = g[size_t(i)] + 1;
    for (int j = i; j < ploidy; ++j) g[size_t(j)] = v;
  }
  std::sort(all.begin(), all.end(), [](const std::vector<int>& a, const std::vector<int>& b) {
    return std::lexicographical_compare(a.rbegin(), a.rend(), b.rbegin(), b.rend());
  });
  return all;
}

std::vector<int> remapped(const std::vector<int>& inputPL, int inputAlleles, const std::vector<int>& map,
                          int ploidy) {
  const auto input = vcfGenotypes(inputAlleles, ploidy);
  std::vector<int> out;
  for (std::vector<int> g : vcfGenotypes(int(map.size()), ploidy)) {
    for (int& a : g) a = map[size_t(a)];
    std::sort(g.begin(), g.end());
    out.push_back(inputPL[size_t(std::find(input.begin(), input.end(), g) - input.begin())]);
  }
  const int best = *std::min_element(out.begin(), out.end());
  for (int& v : out) v -= best;
  return out;
}

std::vector<int> ints(const std::string& text) {
  std::vector<int> out;
  for (const std::string& v : testutil::fields(text, ',')) out.push_back(std::atoi(v.c_str()));
  return out;
}

TEST(DUDOvoverSite, RemappedPLsAgreeWithIndependentRemapping) {
  struct Check {
    const char* caseName;
    size_t sample;         // output column
    std::string inputPL;   // the sample's PLs in its input
    int inputAlleles;      // REF included
    std::vector<int> map;  // merged allele -> input allele
    int ploidy;
  };
  const std::vector<Check> checks = {
      {"SnpBesideLongerDeletion", 1, "450,45,0,460,50,470", 3, {0, 2, 1}, 2},
      {"MultiAllelicInputs", 1, "200,150,180,0,120,220,210,160,190,230", 4, {0, 3, 1, 2}, 2},
      {"HaploidAndTriploid", 0, "90,0,100", 3, {0, 1, 2}, 1},
      {"HaploidAndTriploid", 1, "300,80,0,90,310,95,100,320,330,340", 3, {0, 2, 1}, 3},
      {"SpanningAlleleChosenByPL", 0, "500,400,300,90,60,0,510,410,100,520", 4, {0, 3, 2}, 2},
      {"PruneTiesInOrder", 1, "500,0,600,900,900,900", 3, {0, 2, 1}, 2},
      {"PruneTiesInOrder", 2, "500,0,600,900,900,900", 3, {0, 2, 2}, 2},
  };
  const std::vector<SiteCase> cases = siteCases();
  for (const Check& check : checks) {
    SCOPED_TRACE(std::string(check.caseName) + " sample " + std::to_string(check.sample));
    const SiteCase& c = *std::find_if(cases.begin(), cases.end(),
                                      [&](const SiteCase& s) { return s.name == std::string(check.caseName); });
    Cohort cohort(c.samples, c.options, c.ploidies);
    std::vector<std::string> lines;
    for (const Step& step : c.steps) lines = cohort.at(step.pos, step.records);
    ASSERT_EQ(lines.size(), 1u);
    const std::vector<std::string> columns = testutil::fields(lines[0], ' ');
    const std::vector<std::string> keys = testutil::fields(columns[8], ':');
    const std::vector<std::string> values = testutil::fields(columns[9 + check.sample], ':');
    const size_t pl = size_t(std::find(keys.begin(), keys.end(), "PL") - keys.begin());
    ASSERT_LT(pl, values.size());
    EXPECT_EQ(ints(values[pl]), remapped(ints(check.inputPL), check.inputAlleles, check.map, check.ploidy));
  }
}

// ---------------------------------------------------------------------------

TEST(DUDOvoverSite, CountErrorsNameRecordAndSample) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int pos;
    std::vector<std::string> records;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"PL of two ALTs with four values", {}, 5, {"chr1 5 . A G,T,<NON_REF> . . DP=10 GT:PL 0/1:0,10,20,30", ""},
       "Inconsistent PL length at chr1:5 for sample s0"},
      // The record started before the position: its own POS is named.
      {"PL of a block that started earlier",
       {},
       30,
       {"chr1 30 . A C,<NON_REF> . . DP=18 " + kHet, "chr1 28 . T <NON_REF> . . END=33 GT:DP:MIN_DP:PL 0/0:25:21:0,60"},
       "Inconsistent PL length at chr1:28 for sample s1"},
      {"PL read while pruning",
       {"--max_alt_alleles", "1"},
       5,
       {"chr1 5 . A G,<NON_REF> . . DP=10 " + kHet, "chr1 5 . A C,<NON_REF> . . DP=10 GT:PL 0/1:0,10,20"},
       "Inconsistent PL length at chr1:5 for sample s1"},
      {"AD", {}, 5, {"chr1 5 . A G,<NON_REF> . . DP=10 GT:AD:PL 0/1:5,5:300,0,300,400,400,800", ""},
       "Inconsistent AD length at chr1:5 for sample s0"},
      {"SAC", {}, 5, {"", "chr1 5 . A G,<NON_REF> . . DP=10 GT:PL:SAC 0/1:300,0,300,400,400,800:1,2,3,4"},
       "Inconsistent SAC length at chr1:5 for sample s1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cohort cohort({{"s0"}, {"s1"}}, c.options, {});
    try {
      cohort.at(c.pos, c.records);
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(DUDOvoverSite, ClipCigarToQuery) {
  struct Case {
    const char* cigar;
    int from, to;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"12S10M2D18M", 15, 42, "7M2D18M"},
      {"30M", 0, 21, "21M"},
      {"10M", 0, 0, ""},
      // A deletion right at the start of the range is left out, one inside
      // it kept; a deletion after the range's end is never reached.
      {"5M3D5M", 5, 10, "5M"},
      {"5M3D5M", 4, 6, "1M3D1M"},
      {"4M2I4M1D", 0, 10, "4M2I4M"},
      {"4M2I4M1D", 0, 9, "4M2I3M"},
      {"3M2N3M", 2, 4, "1M2N1M"},
  };
  for (const Case& c : cases) {
    Cigar cigar(c.cigar);
    clipCigarToQuery(cigar, c.from, c.to);
    EXPECT_EQ(cigarToString(cigar), c.expected) << c.cigar << " [" << c.from << ", " << c.to << ")";
  }
}


// ---------------------------------------------------------------------------
// A whole run on three small gVCFs (one of a triploid sample): bcftools
// reads the output without a word, and its AC, AN and AF are those bcftools
// computes from the genotypes.  +fill-tags counts a record that mixes
// ploidies as if every sample were diploid, so there +fill-AN-AC, which
// counts each genotype's own alleles, is the reference for AC and AN.

TEST(DUDOvoverSite, WholeRunCountsAgreeWithBcftools) {
  testutil::TempDir dir;
  testutil::writeFile(dir / "ref.fa", ">chr1\n" + kReference + "\n");
  testutil::quietTool("samtools faidx " + testutil::quote(dir / "ref.fa"));
  const std::vector<std::pair<std::string, std::vector<std::string>>> inputs = {
      {"s0",
       {"chr1 5 . A G,<NON_REF> . . DP=20 GT:AD:DP:GQ:PL 0/1:10,10,0:20:99:200,0,200,230,260,490",
        "chr1 20 . C A,T,<NON_REF> . . DP=22 GT:AD:DP:GQ:PL 1/2:0,10,12,0:22:99:400,300,350,300,0,380,410,360,390,420",
        "chr1 30 . A C,<NON_REF> . . DP=18 GT:AD:DP:GQ:PL 0/1:.:18:99:250,0,300,280,310,590"}},
      {"s1",
       {"chr1 5 . AC A,<NON_REF> . . DP=15 GT:AD:DP:GQ:PL 1/1:0,15,0:15:45:450,45,0,460,50,470",
        "chr1 20 . C T,G,<NON_REF> . . DP=17 GT:AD:DP:GQ:PL 0/2:8,0,9,0:17:99:200,150,180,0,120,220,210,160,190,230",
        "chr1 28 . T <NON_REF> . . END=33 GT:DP:GQ:MIN_DP:PL 0/0:25:60:21:0,60,900"}},
      {"s2",
       {"chr1 6 . C <NON_REF> . . END=6 GT:DP:GQ:MIN_DP:PL 0/0/0:12:60:12:0,60,120,900",
        "chr1 33 . G T,<NON_REF> . . DP=12 GT:AD:DP:GQ:PL 0/1/1:4,8,0:12:80:300,80,0,90,310,95,100,320,330,340"}},
  };
  std::vector<std::string> options{dir / "out.vcf.gz"};
  for (const auto& [sample, records] : inputs) {
    std::string text = joint::gvcfHeader({{"chr1", 40}}, {sample});
    for (std::string r : records) {
      std::replace(r.begin(), r.end(), ' ', '\t');
      text += r + "\n";
    }
    const std::string path = dir / (sample + ".g.vcf.gz");
    joint::writeIndexed(path, text);
    options.push_back(path);
  }
  const testutil::RunResult r = testutil::runAlgo(std::string(VQ_BUILD_DIR) + "/driver_test",
                                                  {"-r", dir / "ref.fa"}, "DUDOvover", options);
  ASSERT_EQ(r.status, 0) << r.err;

  const std::string out = testutil::quote(dir / "out.vcf.gz");
  testutil::quietTool("bcftools view " + out);
  const std::string query = "bcftools query -f '%POS %INFO/AC %INFO/AN %INFO/AF [%GT,]\\n'";
  const auto ours = testutil::lines(testutil::quietTool(query + " " + out));
  const auto tags = testutil::lines(testutil::quietTool("bcftools +fill-tags " + out + " -- -t AC,AN,AF | " + query));
  const auto counts = testutil::lines(testutil::quietTool("bcftools +fill-AN-AC " + out + " | " + query));
  ASSERT_EQ(ours.size(), 4u);
  ASSERT_EQ(tags.size(), ours.size());
  ASSERT_EQ(counts.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    const auto f = testutil::fields(ours[i], ' ');
    SCOPED_TRACE(ours[i]);
    const bool mixedPloidy = f[4].find("/1/") != std::string::npos || f[4].find("0/0/") != std::string::npos;
    if (!mixedPloidy) {
      EXPECT_EQ(ours[i], tags[i]);
    }
    const auto c = testutil::fields(counts[i], ' ');
    EXPECT_EQ(f[1] + " " + f[2], c[1] + " " + c[2]);
  }
  // The triploid genotype counts three alleles.
  EXPECT_EQ(testutil::fields(ours[3], ' ')[2], "5");
}

}  // namespace
