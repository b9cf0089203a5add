// The multi-k-mer assembler on small planted windows, in process: error-free
// reads tiled over the true haplotypes.  An exact repeat longer than the
// read-threading assembler's largest k-mer makes k grow until the graph has
// no cycle and the truth comes back, as do long deletions and insertions;
// isolated k-mers, the junction limit, the haplotype selection and the
// bound of the path listing behave as set; the trace of debug bit 4 keeps
// its line formats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/feature/feature_fixture.h"
#include "algo/assembler/multikmer/MultiKmerAssembler.h"

namespace {

using featuretest::Region;

// Reads of `length` bases every `step` bases over each haplotype, the last
// one ending at the haplotype's end.  Only their bases matter here: the
// assembly never looks at where a read is aligned.
void tile(Region& region, const std::vector<std::string>& haplotypes, size_t length, size_t step) {
  for (const std::string& h : haplotypes) {
    for (size_t p = 0;; p += step) {
      const size_t at = std::min(p, h.size() - length);
      region.add(uint32_t(std::min(at, region.ref.size() - length)), std::to_string(length) + "M",
                 h.substr(at, length));
      if (at + length >= h.size()) break;
    }
  }
}

std::string mutate(std::string s, size_t at, const std::string& ref, const std::string& alt) {
  EXPECT_EQ(s.substr(at, ref.size()), ref);
  return s.replace(at, ref.size(), alt);
}

char other(char c) { return c == 'A' ? 'C' : 'A'; }

// s with another base at `at`.
std::string snv(const std::string& s, size_t at) {
  return mutate(s, at, s.substr(at, 1), std::string(1, other(s[at])));
}

struct Outcome {
  GRAPH::AssemblyStatus status = GRAPH::FAILED;
  std::set<std::string> haplotypes;  // bases, the reference included
  std::string trace;                 // of debug bit 4
  int32_t finalKmer = 0;             // of the last path graph
  std::unique_ptr<MultiKmerAssemblyResult> graph;
};

// Assembles the region's reads with `a`'s settings (read length adapted as
// the callers do), once for the haplotypes and once for the final graph.
Outcome assemble(Region& region, const MultiKmerAssembler& settings) {
  Outcome o;
  const std::vector<ReadClip> clips = region.clips();
  MultiKmerAssembler a = settings;
  FILE* trace = std::tmpfile();
  a.dumpStream = trace;
  const auto seqs = a.prepareSequences(clips, region.refHap, {}, nullptr, a.minKmerSize, {});
  AssemblyResultSet out;
  o.status = a.runLocalAssembly_(*seqs, region.refHap, out);
  for (const Haplotype* h : out.haplotypes) o.haplotypes.insert(std::string(h->bases, h->length()));
  std::rewind(trace);
  for (int c; (c = std::fgetc(trace)) != EOF;) o.trace += char(c);
  std::fclose(trace);

  MultiKmerAssembler b = settings;
  b.debugFlags = 0;
  b.maxKmerSize = std::min(std::max(b.maxKmerSize, seqs->maxLength), int32_t(region.ref.size()));
  o.graph = b.assembleKmerPathGraph(*seqs, region.refHap);
  if (o.graph->pGraph_) o.finalKmer = o.graph->pGraph_->k;
  return o;
}

MultiKmerAssembler germline() {
  MultiKmerAssembler a;
  a.minBaseQual = 10;
  a.pruneFactor = 2;
  a.minKmerSize = a.maxKmerSize = 10;
  return a;
}

TEST(MultiKmerCases, TruthComesBack) {
  const std::string ref = featuretest::randomBases(400, 5);
  // An exact 30-base repeat: the window's bases [100, 130) again at 250.
  std::string repeat = ref;
  repeat.replace(250, 30, ref.substr(100, 30));
  // A 28-base unit twice in tandem at 150.
  std::string tandem = ref;
  tandem.replace(178, 28, ref.substr(150, 28));
  const struct {
    const char* name;
    std::string ref;
    std::vector<std::string> truth;
    int32_t kAbove;  // the final k-mer size must pass this
  } cases[] = {
      {"repeat 30, SNV between", repeat, {repeat, snv(repeat, 190)}, 30},
      {"repeat 30, SNV inside one copy", repeat, {repeat, snv(repeat, 260)}, 30},
      {"tandem unit 28 lost", tandem, {tandem, mutate(tandem, 178, tandem.substr(178, 28), "")}, 28},
      {"deletion 50", ref, {ref, mutate(ref, 170, ref.substr(170, 51), ref.substr(170, 1))}, 0},
      {"insertion 40", ref, {ref, mutate(ref, 201, "", featuretest::randomBases(40, 77))}, 0},
      {"hom deletion 50", ref, {mutate(ref, 170, ref.substr(170, 51), ref.substr(170, 1))}, 0},
  };
  for (const auto& c : cases)
    for (const bool coalign : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (coalign ? " coaligned" : ""));
      Region region(c.ref);
      tile(region, c.truth, 100, 2);
      MultiKmerAssembler a = germline();
      a.coalignHaplotypes = coalign;
      const Outcome o = assemble(region, a);
      EXPECT_EQ(o.status, GRAPH::HAS_VARIATION);
      std::set<std::string> expected(c.truth.begin(), c.truth.end());
      expected.insert(c.ref);
      EXPECT_EQ(o.haplotypes, expected);
      EXPECT_GT(o.finalKmer, c.kAbove);
    }
}

// Sites 80 bases apart read by 50-base reads while one 150-base reference
// read lets k grow past their distance: no read carries an allele across
// the stretch between them.  Every supported combination is offered
// (unjoined, each allele would be completed with reference bases alone),
// while a change read twice is joined on to nothing.
TEST(MultiKmerCases, SitesFartherApartThanTheReads) {
  const std::string ref = featuretest::randomBases(400, 13);
  const std::string x = snv(ref, 150), z = snv(ref, 230), xz = snv(x, 230);
  const std::string w = snv(ref, 140);  // read twice: an error
  Region region(ref);
  tile(region, {ref, xz}, 50, 2);
  region.add(0, "150M", ref.substr(0, 150));
  for (const uint32_t at : {120u, 122u}) region.add(at, "50M", w.substr(at, 50));
  const Outcome o = assemble(region, germline());
  EXPECT_EQ(o.status, GRAPH::HAS_VARIATION);
  EXPECT_GT(o.finalKmer, 60);
  EXPECT_EQ(o.haplotypes, (std::set<std::string>{ref, x, z, xz, w}));
}

// A homozygous change at 100 and a heterozygous one 80 bases on, read by
// 50-base reads and two 150-base reads of the haplotype holding both: a
// read carries the homozygous allele on to the second change only, and
// the reference allele at 100, which no read walks, carries the second
// site's reference allele alone.  The haplotype with the first change
// alone comes back; the reference allele at 100 is joined to nothing.
TEST(MultiKmerCases, UnreadReferenceAlleleCarriesNothing) {
  const std::string ref = featuretest::randomBases(400, 19);
  const std::string y = snv(ref, 100), yx = snv(y, 180), x = snv(ref, 180);
  Region region(ref);
  tile(region, {y, yx}, 50, 2);
  for (int i = 0; i < 2; ++i) region.add(40, "150M", yx.substr(40, 150));
  const Outcome o = assemble(region, germline());
  EXPECT_EQ(o.status, GRAPH::HAS_VARIATION);
  EXPECT_EQ(o.haplotypes.count(y), 1u);
  EXPECT_EQ(o.haplotypes.count(yx), 1u);
  EXPECT_EQ(o.haplotypes.count(x), 0u);
}

// A 45-base deletion that ends 20 bases before the window's end: with
// k-mers of 30 its path cannot rejoin the reference and dangles, and the
// local scoring would clip its last bases off with the deletion; bridged
// by the assembler's scoring, it comes back in both CIGAR modes.  With
// k-mers of 10 it rejoins the reference as any deletion does.
TEST(MultiKmerCases, DeletionNearTheWindowEnd) {
  const std::string ref = featuretest::randomBases(400, 17);
  const std::string del = mutate(ref, 334, ref.substr(334, 46), ref.substr(334, 1));
  for (const int32_t k : {10, 30})
    for (const bool coalign : {false, true}) {
      SCOPED_TRACE(std::to_string(k) + (coalign ? " coaligned" : ""));
      Region region(ref);
      tile(region, {ref, del}, 100, 2);
      MultiKmerAssembler a = germline();
      a.minKmerSize = a.maxKmerSize = k;
      a.coalignHaplotypes = coalign;
      const Outcome o = assemble(region, a);
      EXPECT_EQ(o.status, GRAPH::HAS_VARIATION);
      EXPECT_TRUE(o.haplotypes.count(del));
    }
}

// A sequence no read joins to the reference becomes one k-mer once k
// reaches its length: dropped below a third of the largest k-mer size, a
// candidate of its own from there on.
TEST(MultiKmerCases, IsolatedKmers) {
  const std::string ref = featuretest::randomBases(200, 9);
  const std::string island = featuretest::randomBases(11, 1234);
  const struct {
    size_t readLength;
    bool kept;
  } rows[] = {{30, true}, {100, false}};  // largest k-mer 30 (third 10) or 100 (third 33); the island is 11
  for (const auto& row : rows) {
    SCOPED_TRACE(row.readLength);
    Region region(ref);
    tile(region, {ref}, row.readLength, 2);
    for (int i = 0; i < 5; ++i) region.add(50, "11M", island);
    const Outcome o = assemble(region, germline());
    ASSERT_NE(o.graph->isolatedSeqs, nullptr);
    std::vector<std::string> isolated;
    for (const GRAPH::AssemblyPath& p : *o.graph->isolatedSeqs) {
      isolated.push_back(p.bases);
      EXPECT_FALSE(p.isRef || p.isStart || p.isEnd);
    }
    EXPECT_EQ(isolated, row.kept ? std::vector<std::string>{island} : std::vector<std::string>{});
  }
}

// One heterozygous SNV leaves four junction vertices (the reference's two
// ends, the split and the join): a limit of 4 assembles it, 3 fails the
// region with a warning naming it and the reference alone.
TEST(MultiKmerCases, JunctionVertexLimit) {
  const std::string ref = featuretest::randomBases(300, 21);
  const std::string alt = snv(ref, 150);
  for (const int32_t limit : {4, 3}) {
    SCOPED_TRACE(limit);
    Region region(ref);
    tile(region, {ref, alt}, 100, 2);
    MultiKmerAssembler a = germline();
    a.maxNonPathVertices = limit;
    a.debugFlags = 4;
    testing::internal::CaptureStderr();
    const Outcome o = assemble(region, a);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(o.trace.find("pruneLowWeightChains_2_4.dot"), std::string::npos);
    if (limit == 4) {
      EXPECT_EQ(o.status, GRAPH::HAS_VARIATION);
      EXPECT_EQ(o.haplotypes, (std::set<std::string>{ref, alt}));
      EXPECT_EQ(err.find("non_path_vertex_num"), std::string::npos);
    } else {
      EXPECT_EQ(o.status, GRAPH::FAILED);
      EXPECT_EQ(o.haplotypes, std::set<std::string>{ref});
      EXPECT_NE(err.find("failed to assemble chr1:1001-1300 due to big non_path_vertex_num 4"), std::string::npos)
          << err;
    }
  }
}

// Thirteen heterozygous SNVs farther apart than a read: 2^13 paths, past
// the listing's bound.  The region fails, keeps the reference alone and is
// named in a warning.
TEST(MultiKmerCases, TooManyPathsFailTheRegion) {
  const std::string ref = featuretest::randomBases(1200, 31);
  std::string alt = ref;
  for (size_t site = 100; site < 100 + 13 * 80; site += 80) alt[site] = other(alt[site]);
  Region region(ref);
  tile(region, {ref, alt}, 50, 1);
  testing::internal::CaptureStderr();
  const Outcome o = assemble(region, germline());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(o.status, GRAPH::FAILED);
  EXPECT_EQ(o.haplotypes, std::set<std::string>{ref});
  EXPECT_NE(err.find("Assembly of chr1:1001-2200 failed: the k-mer path graph at k-mer size"), std::string::npos)
      << err;
  EXPECT_NE(err.find("has more paths than 4096"), std::string::npos) << err;
}

// A hand-made path graph of n complete candidates from the reference start
// to its end: the reference and n - 1 single-base alternatives, each held
// by a read of weight 3 but the first, held by weight 1.  With 16
// haplotypes allowed, 16 candidates all stay; 17 are ranked and the weakest
// alternative goes.
TEST(MultiKmerCases, SelectionAboveSixteenCandidates) {
  const std::string ref = featuretest::randomBases(120, 41);
  for (const int32_t n : {16, 17}) {
    SCOPED_TRACE(n);
    Region region(ref);
    auto graph = std::make_unique<GRAPH::KmerPathGraph>();
    graph->k = 10;
    const int32_t source = graph->addKmer(), sink = graph->addKmer();
    for (int32_t id : {source, sink}) graph->kmers[size_t(id)].is_ref = true;
    graph->kmers[size_t(source)].ref_start = true;
    graph->kmers[size_t(sink)].ref_end = true;
    graph->ref_source = source;
    graph->ref_sink = sink;
    std::vector<std::string> candidates = {ref};
    for (int32_t i = 0; i + 1 < n; ++i) {
      std::string alt = ref;
      alt[size_t(20 + 5 * i)] = other(alt[size_t(20 + 5 * i)]);
      candidates.push_back(alt);
    }
    AssemblySequences seqs;
    seqs.add("ref", "s", ref.data(), 0, int32_t(ref.size()), 1, true);
    for (size_t i = 0; i < candidates.size(); ++i) {
      std::string seq = candidates[i];
      graph->addPath(source, sink, seq, i == 0);
      // The read: the 11 bases around the candidate's change (the
      // reference's around all of them).
      const int32_t at = i == 0 ? 15 : int32_t(20 + 5 * (i - 1) - 5);
      const int32_t weight = i == 1 ? 1 : 3;
      seqs.add("r", "s", candidates[i].data(), at, i == 0 ? 110 : at + 11, weight, false);
    }
    const MultiKmerAssemblyResult result(GRAPH::HAS_VARIATION, std::move(graph), nullptr);
    MultiKmerAssembler a = germline();
    AssemblyResultSet out;
    out.add(&region.refHap);
    ASSERT_TRUE(a.buildHaplotypes(result, region.refHap, out, seqs));
    std::set<std::string> got;
    for (const Haplotype* h : out.haplotypes) got.insert(std::string(h->bases, h->length()));
    std::set<std::string> expected(candidates.begin(), candidates.end());
    if (n == 17) expected.erase(candidates[1]);
    EXPECT_EQ(got, expected);
  }
}

// Debug bit 4: the trace lines of each stage in their formats.
TEST(MultiKmerCases, TraceLineFormats) {
  const std::string ref = featuretest::randomBases(400, 5);
  std::string repeat = ref;
  repeat.replace(250, 30, ref.substr(100, 30));
  const std::string alt = snv(repeat, 190);
  // A haplotype that leaves the reference for good 30 bases before the
  // window's end: its path dangles.
  const std::string tail = repeat.substr(0, 370) + featuretest::randomBases(30, 99);
  const struct {
    bool coalign, dangling;
    std::vector<const char*> patterns;  // each must match some whole line
  } rows[] = {
      {false, false,
       {R"(MultiKmerAssembler::runLocalAssembly_ minDp=10 af=0\.200000 avgReadLen=100 minKmerSize=10 )"
        R"(maxKmerSize=100 pruneFactor=2)",
        R"(Converted PathGraph_K10_KC\d+_EC\d+_RS\d+_RE\d+\{)", R"(Graph has loop)", R"(prev kmerpath graph:)",
        R"(After kmerpth add path:)", R"(After kmerpath add connect path:)", R"(After kmerpth merge path:)",
        R"(link vertex \d+ to \d+ with flag [1-7])", R"(next_kmersize_top_change is \d+)"}},
      {true, false,
       {R"(Align to hap :bases=[ACGT]{400},len=400,GenomeLoc=chr1:1001-1400,isRef=t,score=0\*\.001,cigar=400M)",
        R"(Hap \d+ [ACGT]{400} align at 0, cigar 400M, matching score \(\d+\))",
        R"(Add haplotype \d+ : bases=[ACGT]{400},len=400,GenomeLoc=chr1:1001-1400,isRef=f,score=\d+\*\.001,)"
        R"(cigar=400M)"}},
      {false, true, {R"(DanglingHap [ACGT]{400} align to ref at 0, cigar 3[67]\dM\d+S, matching score \(3\d\d\))"}},
      {true, true,
       {R"(Dangling Hap \d+ [ACGT]{400} align at 0, cigar 3[67]\dM\d+S, matching score \(3\d\d\))",
        R"(DanglingHap \d+ [ACGT]{400} realign to hap chr1:1000-1400 400M at range \(0, 3[67]\d\) and got 3[67]\dM, )"
        R"(sc_s=0 sc_e=\d+)",
        R"(Add haplotype \d+ : bases=[ACGT]{400},len=400,GenomeLoc=chr1:1001-1[34]\d\d,isRef=f,score=\d+\*\.001,)"
        R"(cigar=3[67]\dM\d+S)"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.coalign ? "coaligned" : "one by one") + (row.dangling ? ", dangling" : ""));
    Region region(repeat);
    tile(region, {repeat, row.dangling ? tail : alt}, 100, 2);
    MultiKmerAssembler a = germline();
    a.debugFlags = 4;
    a.coalignHaplotypes = row.coalign;
    testing::internal::CaptureStderr();
    const Outcome o = assemble(region, a);
    testing::internal::GetCapturedStderr();
    if (!row.dangling) {
      EXPECT_EQ(o.haplotypes, (std::set<std::string>{repeat, alt}));
    }
    std::vector<std::string> lines;
    for (size_t from = 0, to; (to = o.trace.find('\n', from)) != std::string::npos; from = to + 1)
      lines.push_back(o.trace.substr(from, to - from));
    for (const char* p : row.patterns) {
      const std::regex re(p);
      const auto matches = [&](const std::string& l) { return std::regex_match(l, re); };
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), matches)) << p;
    }
    for (const std::string& l : lines) EXPECT_NE(l.rfind("error :", 0), 0u) << l;
  }
}

}  // namespace
