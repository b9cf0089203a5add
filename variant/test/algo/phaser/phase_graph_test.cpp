// The phasing stages on hand-built inputs: feature graphs and their x-shape
// splitting, the diploid programming, read clustering, read phasing from
// mismatch weights, the region cutter, reads described against sites, and
// pileup sites.  Each table row is a case a reader can check by hand.
#include <gtest/gtest.h>

#include <cctype>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/phaser/DiploidDP.h"
#include "algo/phaser/FeatureGraph.h"
#include "algo/phaser/HighConfEvtRange.h"
#include "algo/phaser/ReadClustering.h"
#include "algo/phaser/PhaserSettings.h"
#include "algo/phaser/ReadVariantTracker.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/read/Read.h"

namespace {

using namespace phaser;

// Windows at 100, 200 and 300; a, b at 100, x at 200, c, d at 300.
const Feature a{100, 0}, b{100, 1}, x{200, 0}, c{300, 0}, d{300, 1};

// Each copy is the same feature list with an empty second field.
std::vector<FeatureThread> repeat(std::vector<Feature> fs, int n) { return std::vector<FeatureThread>(n, {fs, ""}); }

std::vector<FeatureThread> concat(std::initializer_list<std::vector<FeatureThread>> parts) {
  std::vector<FeatureThread> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Edges as "u->v:w" in creation order.
std::set<std::string> edges(const FeatureGraph& g) {
  // A set, so the comparison ignores edge order; each entry gives source, target and weight.
  std::set<std::string> out;
  for (size_t id : g.edgeList())
    out.insert(std::to_string(g.edge(id).source) + "->" + std::to_string(g.edge(id).target) + ":" +
               std::to_string(g.edge(id).weight));
  return out;
}

TEST(FeatureGraph, BuildAndPrune) {
  const std::vector<Feature> features = {{100, 0}, {100, 1}, {200, 0}, {200, 1}};
  // Indices follow the features vector, so (100,1) is 1 and (200,1) is 3, and the five matching
  // threads give 1->3 weight 5; the thread with an undetermined window in between adds no edge of
  // its own.
  const auto threads = concat({repeat({{100, 1}, {200, 1}}, 5), repeat({{100, 0}, {200, 0}}, 1),
                               repeat({{100, 1}, {150, -1}, {200, 1}}, 1)});  // an undetermined window breaks it
  RegionGraph rg;
  rg.features = &features;
  rg.threads = &threads;
  initFtGraph(rg);
  EXPECT_EQ(rg.graph->vertexCount(), 4u);
  EXPECT_EQ(edges(*rg.graph), (std::set<std::string>{"1->3:5", "0->2:1"}));
  FeatureGraph pruned;
  pruneFtGraph(*rg.graph, 3, pruned, 0.15);
  EXPECT_EQ(edges(pruned), (std::set<std::string>{"1->3:5", "0->2:1"}));  // 0->2 carries all of 0's weight
}

TEST(FeatureGraph, PruneRuleReadsTheSourcesWeights) {
  const struct { int inToU, weight, otherOut; bool stays; } cases[] = {
      {10, 1, 9, false},  // 1 < 3, 1 < 0.15 x 10, 1 < 0.15 x 10
      {13, 2, 12, true},  // 2 >= 0.15 x 13 (the source's in-weight)
      {0, 1, 30, true},   // a source that only starts threads keeps every edge
  };
  // u gets an in-edge from p of weight inToU (none when 0) and out-edges to v and w. In the rows
  // shown, u->v stays when it reaches the minimum 3 or 0.15 of u's in-weight. Row 2 shows that the
  // in-weight 13 is compared, not the out-weight 14: 2 is at least 1.95 though under 2.1.
  for (const auto& k : cases) {
    FeatureGraph g;
    const size_t p = g.addNode({0, 0}), u = g.addNode({1, 0}), v = g.addNode({2, 0}), w = g.addNode({2, 1});
    if (k.inToU) g.addEdge(p, u, k.inToU);
    g.addEdge(u, v, k.weight);
    g.addEdge(u, w, k.otherOut);
    FeatureGraph h;
    pruneFtGraph(g, 3, h, 0.15);
    EXPECT_EQ(h.hasEdge(u, v), k.stays) << k.inToU << " " << k.weight;
  }
}

TEST(FeatureGraph, EqualFeaturesAndDotText) {
  const std::vector<Feature> features = {{100, 0}, {100, 0}, {200, 0}};
  const auto threads = repeat({{100, 0}, {200, 0}}, 2);
  RegionGraph rg;
  rg.features = &features;
  rg.threads = &threads;
  initFtGraph(rg);
  EXPECT_EQ(edges(*rg.graph), std::set<std::string>{"1->2:2"});  // the first copy stays isolated
  // dumpFtGraph draws allele-0 vertices as boxes, labels each vertex V<id>_<position>_<allele>,
  // and draws each edge blue with its weight as label.
  const struct { Feature f; const char* dot; } cases[] = {
      {{100, 0}, "digraph FeatureThread{\tV0 [shape=box label=\"V0_100_0\"];\n}"},
      {{100, 1}, "digraph FeatureThread{\tV0 [ label=\"V0_100_1\"];\n}"},
  };
  for (const auto& k : cases) {
    FeatureGraph g;
    g.addNode(k.f);
    EXPECT_EQ(dumpFtGraph(g), k.dot);
  }
  FeatureGraph two;
  two.addNode({1, 0});
  two.addNode({2, 1});
  two.addEdge(0, 1, 4);
  EXPECT_EQ(dumpFtGraph(two),
            "digraph FeatureThread{\tV0 [shape=box label=\"V0_1_0\"];\n\tV1 [ label=\"V1_2_1\"];\n"
            "\tV0 -> V1 [color=blue label=\"4\"];\n}");
}

// Builds, prunes and splits the graph of features [a, b, x, c, d].
struct Split {
  std::vector<Feature> features{a, b, x, c, d};
  std::vector<FeatureThread> threads;
  RegionGraph rg;
  // rg holds pointers to this object's own vectors, so a Split must not be copied or moved once
  // built.
  explicit Split(std::vector<FeatureThread> t) : threads(std::move(t)) {
    rg.features = &features;
    rg.threads = &threads;
    // buildFtGraph runs the whole construction, including the x-shape split that the next test
    // checks.
    buildFtGraph(rg);
  }
};

TEST(XShapeSplit, ThreadsDecideWhichBranchesLink) {
  // Vertices: a 0, b 1, x 2, c 3, d 4; copies of x from 5 on.
  const struct {
    const char* what;
    std::vector<FeatureThread> threads;
    size_t vertices;
    std::set<std::string> edges;
  } cases[] = {
      {"a-x-c x6, b-x-d x5: (a,c) on x, (b,d) on a copy",
       concat({repeat({a, x, c}, 6), repeat({b, x, d}, 5)}), 6, {"0->2:6", "2->3:6", "1->5:5", "5->4:5"}},
      {"tot_cnt 7: every nonzero cell links, a feeds x and a copy",
       concat({repeat({a, x, c}, 3), repeat({b, x, d}, 3), repeat({a, x, d}, 1)}), 7,
       {"0->2:3", "2->3:3", "0->5:1", "5->4:1", "1->6:3", "6->4:3"}},
      {"tot_cnt 12: the weak cell (b,c) is not linked",
       concat({repeat({a, x, c}, 6), repeat({b, x, d}, 5), repeat({b, x, c}, 1)}), 6,
       {"0->2:6", "2->3:6", "1->5:5", "5->4:5"}},
      {"tot_cnt 6 with an in-branch no thread crosses: deferred, then dropped",
       concat({repeat({a, x, c}, 3), repeat({a, x, d}, 3), repeat({b, x}, 3)}), 5,
       {"0->2:6", "1->2:3", "2->3:3", "2->4:3"}},
  };
  for (const auto& k : cases) {
    // In the first three cases, threads are counted per (in-branch, out-branch) pair through x.
    // One linked pair stays on x, and each further linked pair gets a new copy of x, with both of
    // its edges weighted by that pair's thread count.
    Split s(k.threads);
    EXPECT_EQ(s.rg.graph->vertexCount(), k.vertices) << k.what;
    EXPECT_EQ(edges(*s.rg.graph), k.edges) << k.what;
    // Every vertex numbered 5 or above is a copy of x.
    for (size_t v = 5; v < s.rg.graph->vertexCount(); ++v) EXPECT_EQ(s.rg.graph->v2features[v], x) << k.what;
  }
}

TEST(XShapeSplit, WhichThreadsVote) {
  // An undetermined window at 300, used to end a thread after x.
  const Feature none{300, -1};
  const struct { const char* what; std::vector<Feature> extra; int ac; } cases[] = {
      {"through the chain with both sides", {a, x, c}, 7},
      {"starts with the chain", {x, c}, 6},
      {"ends with the chain", {a, x}, 6},
      {"undetermined after the chain", {a, x, none}, 6},
  };
  for (const auto& k : cases) {
    std::vector<Feature> features{a, b, x, c, d};
    auto threads = concat({repeat({a, x, c}, 6), repeat({b, x, d}, 5), repeat(k.extra, 1)});
    RegionGraph rg;
    rg.features = &features;
    rg.threads = &threads;
    // The split steps run by hand in this order: build the graph, index the features, find the
    // x-shape at vertex 2 (x), set up its branches, then count threads per branch pair.
    initFtGraph(rg);
    indexFeatures(rg);
    XShape shape;
    ASSERT_TRUE(findXShape(rg, 2, shape)) << k.what;
    EXPECT_EQ(shape.len, 0u);
    ASSERT_TRUE(initXShape(rg, shape));
    countInOutLinks(rg, shape);
    // The base count for (a,c) is 6. The extra thread adds to it only when it has a before x and c
    // after, so threads that stop at x or turn undetermined do not vote.
    EXPECT_EQ(shape.in_out[0][0].in_out_cnt, k.ac) << k.what;
    EXPECT_EQ(shape.in_out[1][1].in_out_cnt, 5) << k.what;
    EXPECT_EQ(shape.in_out[0][1].in_out_cnt + shape.in_out[1][0].in_out_cnt, 0) << k.what;
  }
}

TEST(DiploidDP, BalanceOfExclusiveSupport) {
  // In the table, one-sided support of 6 or 9 passes, 16 does not, no support fails, and 8 against
  // 8 passes.
  const struct { int a, b; bool ok; } cases[] = {{6, 0, true}, {9, 0, true}, {16, 0, false}, {0, 0, false}, {8, 8, true}};
  for (const auto& k : cases) EXPECT_EQ(balancedSupport(k.a, k.b), k.ok) << k.a << "," << k.b;
}

TEST(DiploidDP, ChoosesTheBestSupportedPair) {
  // One locus: 3 threads on (100,0), 2 on (100,1): (x,x) 3, (x,y) 5, (y,y) 2.
  std::vector<Feature> features{{100, 0}, {100, 1}};
  auto threads = concat({repeat({{100, 0}}, 3), repeat({{100, 1}}, 2)});
  RegionGraph rg;
  rg.features = &features;
  rg.threads = &threads;
  buildFtGraph(rg);
  std::vector<std::vector<Feature>> haps;
  std::vector<uint8_t> shared;
  std::vector<std::set<size_t>> hapThreads;
  // haps gets one feature list per haplotype, shared one flag per locus (0 here, where the
  // haplotypes differ), and hapThreads the thread indices behind each haplotype; the three (100,0)
  // threads, 0 to 2, back the first.
  ASSERT_TRUE(callDipoldyByDP(rg, haps, shared, hapThreads));
  EXPECT_EQ(haps, (std::vector<std::vector<Feature>>{{{100, 0}}, {{100, 1}}}));
  EXPECT_EQ(shared, std::vector<uint8_t>{0});
  EXPECT_EQ(hapThreads[0], (std::set<size_t>{0, 1, 2}));

  // Two windows linked a-c and b-d: the two paths follow the threads.
  features = {a, b, c, d};
  threads = concat({repeat({a, c}, 4), repeat({b, d}, 4)});
  RegionGraph linked;
  linked.features = &features;
  linked.threads = &threads;
  buildFtGraph(linked);
  ASSERT_TRUE(callDipoldyByDP(linked, haps, shared, hapThreads));
  EXPECT_EQ(haps[0][0].allele, haps[0][1].allele);
  EXPECT_EQ(haps[1][0].allele, haps[1][1].allele);
  EXPECT_NE(haps[0][0].allele, haps[1][0].allele);

  // No thread: every score is 0, no pair is chosen.
  threads.clear();
  RegionGraph empty;
  empty.features = &features;
  empty.threads = &threads;
  buildFtGraph(empty);
  // With no support the call fails, and haps, filled by the previous call, comes back empty.
  EXPECT_FALSE(callDipoldyByDP(empty, haps, shared, hapThreads));
  EXPECT_TRUE(haps.empty());
}

TEST(ReadClustering, CentresAssignmentsAndPruning) {
  const struct {
    const char* what;
    std::vector<AlleleCodes> reads;
    std::vector<AlleleCodes> centres;
    std::vector<int> assignment;
  } cases[] = {
      {"identical reads", {{0, 1}, {0, 1}, {0, 1}}, {{0, 1}}, {0, 0, 0}},
      {"two clean haplotypes", {{0, 1}, {1, 0}, {0, 1}, {1, 0}}, {{0, 1}, {1, 0}}, {0, 1, 0, 1}},
      {"no calls at all", {{-1, -1}, {-1, -1}}, {{0, 0}}, {0, 0}},
      {"a read without calls is unassigned beside two centres",
       {{0, 1}, {1, 0}, {-1, -1}},
       {{0, 1}, {1, 0}},
       {0, 1, -1}},
      {"a centre under 10% of the reads is dropped",
       {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 1}},
       {{0, 1}, {1, 0}},
       {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, -1}},
  };
  for (const auto& k : cases) {
    std::vector<AlleleCodes> centres;
    std::vector<int> assignment, distance;
    // The five-pattern check shows the first argument caps the number of centres. In the dropping
    // case the lone {1,1} read is 1 of 12, about 8%, under 10, so its centre goes and the read is
    // left at -1. A -1 code carries no call.
    clusterReads(4, 10, k.reads, centres, assignment, distance);
    EXPECT_EQ(centres, k.centres) << k.what;
    EXPECT_EQ(assignment, k.assignment) << k.what;
  }
  // Five patterns never give a fifth centre.
  std::vector<AlleleCodes> five = {{0, 0, 0}, {1, 1, 1}, {0, 1, 0}, {1, 0, 1}, {0, 0, 1}};
  std::vector<AlleleCodes> centres;
  std::vector<int> assignment, distance;
  clusterReads(4, 10, five, centres, assignment, distance);
  EXPECT_LE(centres.size(), 4u);
}

TEST(HighConfEvtRange, FirstPassReadPhase) {
  const struct { double E, F; int phase; bool poor; double weight; } cases[] = {
      {0, 0, 0, false, 0},                  // no evidence: unphased, not poor
      {10000, 10000, 0, true, 0},           // one mismatch each side
      {10000, 50000, 1, false, 40000},      // 1 vs 5 quality-40 mismatches
      {50000, 10000, 2, false, 40000},
      {20000, 100000, 0, true, 80000},      // too many mismatches on both
      {0, 500, 0, false, 500},              // under 1000: no call
  };
  for (const auto& k : cases) {
    // At quality 40 qualWeight is 10000, so 10000 is one such mismatch. In every row the weight is
    // |E - F|. Phase 1 means E is smaller and 2 that F is; POOR rows get phase 0, and the 500 row
    // shows that a gap under 1000 calls nothing.
    const ReadPhaseCall call = firstPassPhase(k.E, k.F);
    EXPECT_EQ(call.phase, k.phase) << k.E << " " << k.F;
    EXPECT_EQ(call.poor, k.poor) << k.E << " " << k.F;
    EXPECT_DOUBLE_EQ(call.weight, k.weight);
  }
}

TEST(HighConfEvtRange, CallEvidence) {
  VcfEvt locus;
  ASSERT_TRUE(locus.assign("chr1", 10, "A", "C"));
  // Base weights per haplotype: A C G T other.
  const struct {
    std::array<double, 5> h0, h1;
    int a0, a1;
    uint8_t flags;
  } cases[] = {
      {{100, 0, 0, 0, 0}, {0, 100, 0, 0, 0}, 0, 1, 0},
      {{100, 0, 0, 0, 0}, {0, 10, 0, 0, 0}, 0, 1, HighConfEvtRange::BIAS},   // 10 < 0.2 x 110
      {{80, 20, 0, 0, 0}, {0, 100, 0, 0, 0}, 0, 1, HighConfEvtRange::POOR},  // 20 > 0.1 x 100
      {{0, 0, 100, 0, 0}, {0, 100, 0, 0, 0}, 1, 1, 0},                      // G is no allele: takes the other's
  };
  for (const auto& k : cases) {
    int a0, a1;
    // tot is each haplotype's summed weight over all five classes; for locus A>C the returned
    // calls are allele indices, 0 for A and 1 for C.
    const std::array<double, 2> tot = {k.h0[0] + k.h0[1] + k.h0[2] + k.h0[3] + k.h0[4],
                                       k.h1[0] + k.h1[1] + k.h1[2] + k.h1[3] + k.h1[4]};
    // Flags: BIAS when one haplotype holds under 0.2 of the combined weight, and POOR when a
    // haplotype's weight off its called allele is over 0.1 of its total. A haplotype whose best
    // letter is no allele, as G here, takes the other's allele.
    EXPECT_EQ(callEvidence(locus, {k.h0, k.h1}, tot, a0, a1), k.flags);
    EXPECT_EQ(a0, k.a0);
    EXPECT_EQ(a1, k.a1);
  }
}

// Each event's span is its position plus or minus spanPad, and linkCount is its link to the event
// before it.
std::deque<PendingEvent> queueOf(const std::vector<std::pair<uint32_t, int>>& posLinks, int32_t spanPad = 100) {
  std::deque<PendingEvent> q;
  for (const auto& [pos, link] : posLinks) {
    PendingEvent e;
    e.evt.pos = pos;
    e.spanStart = int32_t(pos) - spanPad;
    e.spanEnd = int32_t(pos) + spanPad;
    e.linkCount = link;
    q.push_back(e);
  }
  return q;
}

TEST(NextRegion, CutsAtWeakLinksAndWaitsForReads) {
  const struct {
    const char* what;
    std::vector<std::pair<uint32_t, int>> queue;
    uint32_t trackerEnd, maxSize;
    bool flush, taken;
    size_t events;
  } cases[] = {
      {"unlinked second site: the first alone, once its reads are in", {{1000, 0}, {2000, 0}}, 1050, 100000, false, false, 0},
      {"  ... reads in", {{1000, 0}, {2000, 0}}, 1100, 100000, false, true, 1},
      {"  ... flushing", {{1000, 0}, {2000, 0}}, 0, 100000, true, true, 1},
      {"links 3, 1, 2 form one open region", {{1000, 0}, {1100, 3}, {1200, 1}, {1300, 2}}, 1400, 100000, false, true, 4},
      {"  ... waiting for the last site's reads", {{1000, 0}, {1100, 3}, {1200, 1}, {1300, 2}}, 1399, 100000, false, false, 0},
      {"too long: cut before the weakest link", {{1000, 0}, {1100, 3}, {1200, 1}, {1300, 2}}, 0, 250, false, true, 2},
      {"too long with equal minima: the first", {{1000, 0}, {1100, 2}, {1200, 2}, {1300, 2}}, 0, 300, false, true, 1},
      {"a single site", {{1000, 0}}, 1100, 100000, false, true, 1},
  };
  for (const auto& k : cases) {
    auto q = queueOf(k.queue);
    std::vector<VcfEvt> evts;
    uint32_t s = 0, e = 0;
    // nextRegion pops the taken events into evts and sets [s, e) from the first span's start to
    // the last taken span's end. Unless flushing, nothing is taken until the tracker end reaches
    // that end, for example 1100 for the lone site at 1000. Too-long trace: spans run 900 to 1400,
    // 500 against the limit 250, so the cut falls before the weakest link, 1 at 1200, giving [900,
    // 1200).
    EXPECT_EQ(nextRegion(q, k.trackerEnd, k.maxSize, 50000000, 1, k.flush, evts, s, e), k.taken) << k.what;
    EXPECT_EQ(evts.size(), k.events) << k.what;
    EXPECT_EQ(q.size(), k.queue.size() - k.events) << k.what;
    if (k.taken) {
      EXPECT_EQ(s, k.queue.front().first - 100) << k.what;
      EXPECT_EQ(e, k.queue[k.events - 1].first + 100) << k.what;
    }
  }
}

// A Q30 read of `cigar` (len<<4 | op) at `pos` whose bases are all 'A'
// except 'C' at query offsets in `cs`.
std::unique_ptr<BAMRead> makeRead(int32_t pos, const std::vector<uint32_t>& cigar, ReadGroupInfo* rg) {
  int32_t qlen = 0, rlen = 0;
  for (uint32_t w : cigar) {
    const uint32_t op = w & 15, n = w >> 4;
    if (op == 0 || op == 1 || op == 4) qlen += int32_t(n);
    if (op == 0 || op == 2 || op == 3) rlen += int32_t(n);
  }
  std::string bases(size_t(qlen), 'A');
  // Bases cycle ACGT by query offset, so the letter read at a site gives its query offset modulo
  // 4.
  for (int32_t i = 0; i < qlen; ++i) bases[size_t(i)] = "ACGT"[i % 4];
  std::vector<uint8_t> quals(size_t(qlen), 30);
  BamRecord* rec = BamRecord::create();
  EXPECT_EQ(BamRecord::set(rec, "r", 1, 0, 0, pos, pos + rlen, 60, int32_t(cigar.size()), cigar.data(), -1, -1, 0, qlen,
                           bases.c_str(), quals.data(), 0, nullptr),
            0);
  auto read = std::make_unique<BAMRead>(*rec, rg, 0);
  BamRecord::destroy(rec);
  return read;
}

TEST(ReadEvtThread, SitesInGapsAndAfterTheLastBlock) {
  MergedBamHeader header({}, nullptr, true);
  header.contigs.push_back(Contig{"chr1", 0, 100000});
  ReadGroupInfo rg;
  rg.header = &header;
  // M and D are the BAM op codes held in the low four bits of each CIGAR word.
  const uint32_t M = 0, D = 2;
  const std::vector<uint32_t> sites = {995, 1000, 1005, 1012, 1019, 1025};
  using Stretches = std::vector<std::pair<uint32_t, uint32_t>>;
  const struct {
    const char* what;
    std::vector<uint32_t> cigar;
    size_t s, e;
    std::string bases;  // letter per spanned site, 'N' in a gap
    Stretches covered;  // deletions of up to 4 bases count
  } cases[] = {
      // 10M at 1000: sites 1000 and 1005 (query 0 and 5); 1012 lies after the end.
      {"10M", {10u << 4 | M}, 1, 3, "AC", {{1000, 1010}}},
      // 10M5D5M: 1012 in the deletion, 1019 at query 14 (1019-1015+10).
      {"10M5D5M", {10u << 4 | M, 5u << 4 | D, 5u << 4 | M}, 1, 5, "ACNG", {{1000, 1010}, {1015, 1020}}},
      {"10M4D6M", {10u << 4 | M, 4u << 4 | D, 6u << 4 | M}, 1, 5, "ACNT", {{1000, 1020}}},
      // 10M10D: a trailing deletion spans 1012 and 1019 with no base.
      {"10M10D", {10u << 4 | M, 10u << 4 | D}, 1, 5, "ACNN", {{1000, 1010}}},
  };
  for (const auto& k : cases) {
    auto read = makeRead(1000, k.cigar, &rg);
    // holdRead takes 4 here: a 4-base deletion joins its neighbours into one covered stretch, and
    // the 5-base one does not.
    HeldRead held = holdRead(*read, 4);
    EXPECT_EQ(held.covered, k.covered) << k.what;
    // The sites arrive window by window; the read is dropped after them.
    recordSites(held, *read, {995, 1000, 1005});
    recordSites(held, *read, {1012, 1019, 1025});
    // The read is released before getReadEvtThread, so the held record alone must carry the site
    // bases.
    read.reset();
    ReadEvtThread t;
    getReadEvtThread(held, sites, t);
    // iEvt_s and iEvt_e index the sites vector. 995 lies before the read, so each thread starts at
    // 1; 1025 lies past every read, so the end is at most 5.
    EXPECT_EQ(t.iEvt_s, k.s) << k.what;
    EXPECT_EQ(t.iEvt_e, k.e) << k.what;
    ASSERT_EQ(t.basequals.size(), k.e - k.s) << k.what;
    std::string got;
    for (size_t i = t.iEvt_s; i < t.iEvt_e; ++i) got += t.base(i);
    EXPECT_EQ(got, k.bases) << k.what;
    // Sites in a deletion read as N with quality 10, and real bases keep the read's 30.
    for (size_t i = t.iEvt_s; i < t.iEvt_e; ++i)
      EXPECT_EQ(t.qual(i), t.base(i) == 'N' ? 10 : 30) << k.what;
  }
}

// A 50M Q30 read at 990 named `name`, all 'A' but `alt` at 1000, 1010,
// 1020 and 1030 (the sites of the range tests).
std::unique_ptr<BAMRead> siteRead(const std::string& name, char alt, ReadGroupInfo* rg) {
  std::string bases(50, 'A');
  // Query offset 10 is reference 1000 for a read at 990, so the alternates land on the four sites.
  for (int off : {10, 20, 30, 40}) bases[size_t(off)] = alt;
  const std::vector<uint8_t> quals(50, 30);
  const uint32_t cigar = 50u << 4;
  BamRecord* rec = BamRecord::create();
  EXPECT_EQ(BamRecord::set(rec, name.c_str(), int32_t(name.size()), 0, 0, 990, 1040, 60, 1, &cigar, -1, -1, 0, 50,
                           bases.c_str(), quals.data(), 0, nullptr),
            0);
  auto read = std::make_unique<BAMRead>(*rec, rg, 0);
  BamRecord::destroy(rec);
  return read;
}

TEST(HighConfEvtRange, UpdateAndBlockWithBedTags) {
  MergedBamHeader header({}, nullptr, true);
  header.contigs.push_back(Contig{"chr1", 0, 100000});
  ReadGroupInfo rg;
  rg.header = &header;
  std::vector<VcfEvt> loci(4);
  std::vector<uint32_t> positions;
  for (int i = 0; i < 4; ++i) {
    // Four A>C loci at 1000, 1010, 1020 and 1030; reads r0 to r2 carry A and r3 to r5 carry C.
    ASSERT_TRUE(loci[size_t(i)].assign("chr1", uint32_t(1000 + 10 * i), "A", "C"));
    positions.push_back(loci[size_t(i)].pos);
  }
  // Three reads of each haplotype: reference bases, alternate bases.
  std::vector<std::unique_ptr<BAMRead>> reads;
  for (int k = 0; k < 6; ++k) reads.push_back(siteRead("r" + std::to_string(k), k < 3 ? 'A' : 'C', &rg));
  std::vector<HeldRead> held;
  for (auto& read : reads) {
    held.push_back(holdRead(*read, 300));
    recordSites(held.back(), *read, positions);
  }
  std::vector<ReadEvtThread> threads(reads.size());
  for (size_t k = 0; k < reads.size(); ++k) getReadEvtThread(held[k], positions, threads[k]);
  const RegionEvidence ev{loci, threads, 0};

  HighConfEvtRange r;
  r.evts = 0, r.evte = 4, r.ext_evts = 0, r.ext_evte = 4;
  // With stated haplotypes 0000 and 1111, reference reads match the first (read phase 1) and
  // alternate reads the second (2).
  extend(r, ev, {std::vector<int>{0, 0, 0, 0}, std::vector<int>{1, 1, 1, 1}});
  EXPECT_EQ(r.hc_evts, 0);
  EXPECT_EQ(r.hc_evte, 4);
  EXPECT_EQ(r.readPhase, (std::vector<int>{1, 1, 1, 2, 2, 2}));
  // Flipped evidence is called back from the reads.
  r.haps = {std::vector<int>{1, 1, 1, 1}, std::vector<int>{0, 0, 0, 0}};
  // update re-calls the alleles from the reads and their phases, so haps[0] stays 1111, the read
  // phases swap, and no locus is flagged.
  update(r, ev);
  EXPECT_EQ(r.haps[0], (std::vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(r.readPhase, (std::vector<int>{2, 2, 2, 1, 1, 1}));
  EXPECT_EQ(r.evtFlags, (std::vector<uint8_t>{0, 0, 0, 0}));

  // Tracked window [1000, 1040): depth 6, 20 from 1020 on.
  ReadVariantTracker tracker;
  tracker.start = 1000;
  tracker.extendTo(1040);
  // Depth 6 holds 3 reads of each haplotype, which is enough. Depth 20 from 1020 on leaves 3 per
  // haplotype too few, which tags that range LOWCOV.
  for (uint32_t p = 1000; p < 1040; ++p) tracker.depth[p - 1000] = p < 1020 ? 6 : 20;
  PhaserSettings settings;
  PhaseBlock pb;
  std::deque<PhaseRange> ranges;
  ASSERT_TRUE(generatePhaseBlock(r, settings, "chr1", ev, tracker, pb, ranges));
  EXPECT_EQ(pb.s, 1000u);
  // The core runs from the first site to one past the last, 1030 + 1 = 1031, while the extended
  // span follows the reads from 990 to 1040.
  EXPECT_EQ(pb.e, 1031u);
  EXPECT_EQ(pb.ext_s, 990u);  // the first site's reads
  EXPECT_EQ(pb.ext_e, 1040u);
  ASSERT_EQ(pb.variants.size(), 4u);
  // r0 carries the reference bases, now haplotype 1, so its haplotype-1 score is 0 and its
  // haplotype-0 score is lower.
  EXPECT_EQ(pb.reads["r0"].hapScores, (std::vector<double>{-4, 0}));
  const struct { uint32_t start, end; uint8_t tags; } want[] = {
      {990, 1000, PhaseRange::PHASED | PhaseRange::EXT_LOWCOV},  // outside the tracked window
      {1000, 1020, PhaseRange::PHASED},
      {1020, 1040, PhaseRange::PHASED | PhaseRange::LOWCOV},  // 3 of 20 reads per haplotype
  };
  ASSERT_EQ(ranges.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ranges[i].start, want[i].start);
    EXPECT_EQ(ranges[i].end, want[i].end);
    EXPECT_EQ(int(ranges[i].tags), int(want[i].tags)) << i;
  }
  // Usable loci ahead of the high-confidence range belong to the block's
  // span: a shard border must not cut them off.
  r.hc_evts = 2;
  PhaseBlock later;
  ASSERT_TRUE(generatePhaseBlock(r, settings, "chr1", ev, tracker, later, ranges));
  EXPECT_EQ(later.s, 1000u);
  EXPECT_EQ(later.variants.size(), 4u);
}

TEST(HighConfEvtRange, ReadsLinkEachPhasedLocusToThePhaseSetBeforeIt) {
  // Six A>C loci with haplotypes A C C A C A and C A C C A C: locus 2 is
  // homozygous and locus 4 a site found only in the reads, so the phased
  // loci are 0, 1, 3 and 5 but for those made POOR.  A read is its letters
  // over its span ('.' outside), lower case at quality 5.  `hap0` is the
  // first haplotype afterwards (the reads may turn the rest over), `phased`
  // the POOR loci the reads phase.
  std::vector<VcfEvt> loci(6);
  for (size_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(loci[i].assign("chr1", uint32_t(100 + 10 * i), "A", "C"));
    loci[i].flags = i == 4 ? VcfEvt::FROM_READS : VcfEvt::FROM_VCF;
  }
  const std::vector<int> stated = {0, 1, 1, 0, 1, 0};
  const struct {
    const char* what;
    std::vector<std::string> reads;
    std::vector<size_t> poor;
    std::vector<size_t> unlinked;
    std::vector<int> hap0;
    std::vector<size_t> phased;
  } cases[] = {
      {"reads of one haplotype link every pair", {"ACCA..", "...AAA"}, {}, {}, stated, {}},
      {"no read spans loci 1 and 3", {"AC....", "...AAA"}, {}, {3}, stated, {}},
      {"more reads against the orientation than for it", {"ACCA..", "AA....", "CC....", "...AAA"}, {}, {1}, stated, {}},
      {"equal counts do not link", {"ACCA..", "AA....", "...AAA"}, {}, {1}, stated, {}},
      {"a low-quality base or another letter is no evidence", {"An....", "AG....", "...AAA"}, {}, {1, 3}, stated, {}},
      {"a read that fits one haplotype over more loci weighs more", {"ACCA.A", ".CCC.."}, {}, {}, stated, {}},
      {"reads against the orientation twice over turn the rest", {"ACCC.C", "AC....", "AC...."}, {}, {},
       {0, 1, 1, 1, 0, 1}, {}},
      {"reads against it less than twice over split", {"ACCC.C", "ACCA..", "AC...."}, {}, {3}, stated, {}},
      {"the reads across a POOR locus must link its neighbours", {"AC....", "...AAA"}, {3}, {5}, stated, {}},
      {"reads of both haplotypes carry the link across a POOR input site and phase it",
       {"ACCA..", "CACC..", "...AAA", "...CAC"}, {3}, {}, stated, {3}},
      {"so do one haplotype's reads: the input site is heterozygous", {"ACCA..", "...AAA"}, {3}, {}, stated, {3}},
      {"a read agreeing at one locus only links but does not phase", {".CCA..", "...AAA"}, {3}, {1}, stated, {}},
      {"a POOR site the reads cannot orient links nothing", {"ACCA..", "CACA..", "...AAA"}, {3}, {5}, stated, {}},
      {"POOR loci before the first phased one are phased from the reads after it", {"ACCA.A"}, {0}, {}, stated, {0}},
      {"no reads", {}, {}, {1, 3, 5}, stated, {}},
  };
  for (const auto& c : cases) {
    std::vector<ReadEvtThread> threads(c.reads.size());
    for (size_t k = 0; k < c.reads.size(); ++k) {
      const std::string& text = c.reads[k];
      // Each text row becomes one thread whose span is its non-dot stretch. Each site packs
      // quality << 8 with the upper-case letter, using quality 5 for lower case and 30 otherwise.
      threads[k].iEvt_s = text.find_first_not_of('.');
      threads[k].iEvt_e = text.find_last_not_of('.') + 1;
      for (size_t i = threads[k].iEvt_s; i < threads[k].iEvt_e; ++i)
        threads[k].basequals.push_back(
            uint16_t((std::islower(text[i]) ? 5 : 30) << 8 | std::toupper(static_cast<unsigned char>(text[i]))));
    }
    HighConfEvtRange r;
    // The second haplotype is the complement of the stated one at every locus.
    r.haps = {stated, std::vector<int>{1, 0, 1, 1, 0, 1}};
    r.evtFlags.assign(6, 0);
    for (const size_t i : c.poor) {
      r.evtFlags[i] = HighConfEvtRange::POOR | HighConfEvtRange::FEW_READS;
      // POOR loci start with no allele on either haplotype, so only linkPhasedLoci can give them
      // one.
      r.haps[0][i] = r.haps[1][i] = -1;
    }
    linkPhasedLoci(r, RegionEvidence{loci, threads, 0});
    std::vector<size_t> got, phased;
    for (size_t i = 0; i < 6; ++i)
      if (r.evtFlags[i] & HighConfEvtRange::UNLINKED) got.push_back(i);
    for (const size_t i : c.poor) {
      // A POOR locus the reads phased loses the POOR flag and must come back with complementary
      // alleles.
      if (r.evtFlags[i] & HighConfEvtRange::POOR) continue;
      phased.push_back(i);
      EXPECT_EQ(r.haps[0][i], c.hap0[i]) << c.what;
      EXPECT_EQ(r.haps[1][i], 1 - c.hap0[i]) << c.what;
    }
    // Loci left POOR are set to the expected value, so the whole-vector check below tests only the
    // others.
    for (const size_t i : c.poor) r.haps[0][i] = c.hap0[i];  // unphased ones keep -1
    EXPECT_EQ(got, c.unlinked) << c.what;
    EXPECT_EQ(r.haps[0], c.hap0) << c.what;
    EXPECT_EQ(phased, c.phased) << c.what;
  }
}

TEST(PileupSites, CandidateRule) {
  const struct { int32_t d, del, mism; std::array<int32_t, 4> counts; char ref; std::string alts; } cases[] = {
      {9, 0, 4, {5, 4, 0, 0}, 'A', ""},     // depth 9: never
      {10, 0, 4, {6, 4, 0, 0}, 'A', "C"},   // 6 ref, 4 alt
      {10, 2, 4, {6, 4, 0, 0}, 'A', ""},    // deletions above 15%
      {10, 0, 1, {9, 1, 0, 0}, 'A', ""},    // ref at 90%
      {20, 0, 10, {10, 0, 5, 5}, 'A', "GT"},  // two alternates, in ACGT order
      {10, 0, 10, {0, 4, 0, 0}, 'A', "C"},  // 'N' bases count toward depth only
  };
  for (const auto& k : cases) {
    // pileupAlts takes depth, deletions, mismatches, per-letter counts in ACGT order and the
    // reference base. In the rows shown, depth 9 fails, 2 deletions in 10 fail, and 9 reference
    // bases in 10 fail. The alternates come out in ACGT order.
    const std::vector<char> alts = pileupAlts(k.d, k.del, k.mism, k.counts.data(), k.ref);
    EXPECT_EQ(std::string(alts.begin(), alts.end()), k.alts) << k.d << " " << k.mism;
  }
}

TEST(ReadVariantTracker, TrimAndReset) {
  ReadVariantTracker t;
  t.start = 100;
  // Window [100, 200): depth has one entry per position, 100 here.
  t.extendTo(200);
  t.reads.push_back(std::make_unique<ReadSpan>(ReadSpan{90, 150, 60}));
  t.reads.push_back(std::make_unique<ReadSpan>(ReadSpan{120, 300, 180}));
  t.trimTo(50);  // at or before the start: nothing
  EXPECT_EQ(t.getStart(), 100u);
  // Trimming to 160 keeps depth for [160, 200), 40 entries, and drops the read ending at 150,
  // while the one reaching 300 stays.
  t.trimTo(160);
  EXPECT_EQ(t.getStart(), 160u);
  EXPECT_EQ(t.depth.size(), 40u);
  EXPECT_EQ(t.reads.size(), 1u);
  t.trimTo(500);  // past the end: empty, start moved
  EXPECT_EQ(t.getStart(), 500u);
  EXPECT_TRUE(t.depth.empty());
  EXPECT_TRUE(t.reads.empty());
}

}  // namespace
