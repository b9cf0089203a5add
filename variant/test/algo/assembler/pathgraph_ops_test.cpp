// K-mer path graph operations on graphs laid out by hand: construction and
// refill, paths, reference positions, loops, long indels, merges and the
// text dump with its consistency check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/pathgraph/KmerPathGraph.h"
#include "base/error.h"

using GRAPH::KmerNode;
using GRAPH::KmerPath;
using GRAPH::KmerPathGraph;

namespace {

std::string printed(const KmerPathGraph& g, std::string* check = nullptr) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  testing::internal::CaptureStderr();
  g.print(f);
  std::string err = testing::internal::GetCapturedStderr();
  // Reading stderr right after print keeps the check's messages apart from anything the graph
  // writes to the stream; an empty string means the dump's link check found nothing.
  fclose(f);
  // buf and len are only settled once the memory stream is closed, so the text is copied after
  // fclose, and the buffer belongs to the caller, hence the free.
  std::string text(buf, len);
  free(buf);
  if (check) *check = err;
  return text;
}

// Takes the text by value so that literals can be passed: KmerPathGraph::addPath empties the
// string it is given, as the next test shows.
int32_t addPath(KmerPathGraph& g, int32_t from, int32_t to, std::string seq, bool isRef) {
  return g.addPath(from, to, seq, isRef);
}

// The reference occurrence of k-mer `id` at `pos` of `ref`.
void refAt(KmerPathGraph& g, int32_t id, const AssemblySequence& ref, int32_t pos) {
  KmerNode& n = g.kmers[id];
  n.is_ref = true;
  // The list is taken on the first call only, so repeated calls for one k-mer append to the same
  // list in call order.
  if (n.ref_evidence < 0) n.ref_evidence = g.takeOccurrences(g.k);
  g.occurrences[n.ref_evidence].occurrences.push_back({&ref, pos});
}

// A cycle exists among the valid k-mers, by repeatedly removing k-mers
// without incoming paths.
bool hasCycle(const KmerPathGraph& g) {
  // Each path adds one to its end k-mer's in-degree, parallel paths included, and the loop below
  // takes them off one by one. A path back to its own k-mer leaves an in-degree that never reaches
  // zero, so it counts as a cycle; k-mers and paths marked not_valid are counted like the others.
  std::vector<int> indeg(g.kmers.size(), 0);
  for (const KmerPath& p : g.paths) indeg[p.end_kmer_id]++;
  std::vector<int> ready;
  for (size_t i = 0; i < indeg.size(); ++i)
    if (indeg[i] == 0) ready.push_back(static_cast<int>(i));
  size_t removed = 0;
  while (!ready.empty()) {
    int v = ready.back();
    ready.pop_back();
    ++removed;
    for (int32_t p : g.kmers[v].out_paths)
      if (--indeg[g.paths[p].end_kmer_id] == 0) ready.push_back(g.paths[p].end_kmer_id);
  }
  // Any k-mer left over lies on a cycle or can only be reached through one.
  return removed != g.kmers.size();
}

}  // namespace

TEST(KmerPathGraph, NewGraphAndNewNodes) {
  KmerPathGraph g;
  EXPECT_EQ(g.k, 0);
  EXPECT_EQ(g.ref_source, -1);
  EXPECT_EQ(g.ref_sink, -1);
  EXPECT_EQ(g.free_occurrence, -1);
  EXPECT_TRUE(g.kmers.empty() && g.paths.empty() && g.occurrences.empty());
  // The header fields are k, the valid k-mer count, the valid path count, and the reference source
  // and sink ids.
  EXPECT_EQ(printed(g), "PathGraph_K0_KC0_EC0_RS-1_RE-1{\n}\n");

  g.kmers.resize(2);
  // addKmer appends after the nodes added by resize, so the loop checks defaults from both ways of
  // making nodes.
  EXPECT_EQ(g.addKmer(), 2);
  for (const KmerNode& n : g.kmers) {
    EXPECT_EQ(n.refidx, -1);
    EXPECT_EQ(n.ref_evidence, -1);
    EXPECT_EQ(n.evidence, -1);
    EXPECT_FALSE(n.is_ref || n.not_valid || n.ref_start || n.ref_end);
    EXPECT_EQ(n.visit, GRAPH::kUnvisited);
    EXPECT_TRUE(n.in_paths.empty() && n.out_paths.empty());
  }
}

TEST(KmerPathGraph, AddPathLinksBothEndsAndTakesTheText) {
  KmerPathGraph g;
  g.k = 3;
  g.kmers.resize(3);
  std::string s = "ACGTA";
  EXPECT_EQ(g.addPath(0, 1, s, true), 0);
  // The text is taken out of the caller's string, leaving it empty.
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(addPath(g, 0, 1, "ACGGTA", false), 1);
  EXPECT_EQ(addPath(g, 2, 2, "TTTT", false), 2);  // a path back to its own k-mer is in both lists
  EXPECT_EQ(g.kmers[0].out_paths, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(g.kmers[1].in_paths, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(g.kmers[2].in_paths, (std::vector<int32_t>{2}));
  EXPECT_EQ(g.kmers[2].out_paths, (std::vector<int32_t>{2}));
  EXPECT_EQ(g.paths[0].seq, "ACGTA");
  EXPECT_TRUE(g.paths[0].is_ref);
  EXPECT_FALSE(g.paths[1].is_ref || g.paths[1].not_valid || g.paths[1].in_loop);

  // The error text holds the broken condition: a path needs more than k bases (3 bases fail at k =
  // 3), and both ends must be existing k-mer ids.
  const struct {
    int32_t from, to;
    const char* seq;
    const char* broken;
  } refused[] = {
      {0, 1, "ACG", "(int)curr.seq.size()>k"},
      {-1, 1, "ACGT", "start_kmer_id >= 0 && start_kmer_id < (int)kmers.size()"},
      {3, 1, "ACGT", "start_kmer_id >= 0 && start_kmer_id < (int)kmers.size()"},
      {0, 3, "ACGT", "end_kmer_id >= 0 && end_kmer_id < (int)kmers.size()"},
  };
  for (const auto& r : refused) {
    std::string seq = r.seq;
    try {
      g.addPath(r.from, r.to, seq, false);
      ADD_FAILURE() << r.broken;
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find(r.broken), std::string::npos) << e.what();
    }
    EXPECT_EQ(g.paths.size(), 3u) << "a refused path leaves nothing behind";
  }
}

TEST(KmerPathGraph, ClearKeepsOccurrenceListsForReuseFromTheTop) {
  KmerPathGraph g;
  AssemblySequence ref{nullptr, "ref", "ACGTACGT", 0, 8, 1, true};
  // With no free list, each call appends a new occurrence list.
  EXPECT_EQ(g.takeOccurrences(4), 0);
  EXPECT_EQ(g.takeOccurrences(4), 1);
  EXPECT_EQ(g.takeOccurrences(4), 2);
  g.occurrences[2].occurrences.push_back({&ref, 4});
  g.kmers.resize(2);
  g.ref_source = 0;
  g.ref_sink = 1;
  g.k = 4;
  addPath(g, 0, 1, "ACGTACGT", true);

  g.clear();
  EXPECT_TRUE(g.kmers.empty() && g.paths.empty());
  EXPECT_EQ(g.ref_source, -1);
  EXPECT_EQ(g.ref_sink, -1);
  // Clear keeps every list and makes the highest index the head of the free chain.
  EXPECT_EQ(g.free_occurrence, 2);
  EXPECT_EQ(g.occurrences.size(), 3u);
  // Slots come back from the highest down, emptied and relabelled; then new
  // ones are appended.
  const int32_t want[] = {2, 1, 0, 3};
  // After the three kept lists run out, free_occurrence turns -1 and the fourth call appends list
  // 3; each slot is emptied, including list 2 with its occurrence, and relabelled with the new
  // k-mer length.
  for (int32_t w : want) {
    EXPECT_EQ(g.takeOccurrences(5), w);
    EXPECT_TRUE(g.occurrences[w].occurrences.empty());
    EXPECT_EQ(g.occurrences[w].length, 5);
  }
  EXPECT_EQ(g.free_occurrence, -1);
  g.clear();
  // All four lists are free again, the highest on top.
  EXPECT_EQ(g.free_occurrence, 3);
}

TEST(KmerPathGraph, ReferencePositionsAndEndMarks) {
  // Positions past 32,767 stay exact.
  const std::string bases(70000, 'A');
  AssemblySequence ref{nullptr, "ref", bases.c_str(), 0, 70000, 1, true};
  // Rows hold several occurrences per end: the position is the first in list order, not the
  // smallest (100 before 7), and in these rows an end is marked only when it has a single
  // reference occurrence.
  const struct {
    const char* what;
    std::vector<int32_t> sourceAt, sinkAt;  // reference positions of the two ends
    int32_t midAt;                           // of a third reference k-mer, -1 none
    int32_t wantSource, wantSink, wantMid;
    bool start, end;
  } rows[] = {
      {"plain", {0}, {500}, 250, 0, 500, 250, true, true},
      {"past 16 bits", {32767}, {65600}, 40000, 32767, 65600, 40000, true, true},
      {"first occurrence wins", {100, 7}, {69000}, -1, 100, 69000, -1, false, true},
      {"sink passed twice", {3}, {60000, 61000}, -1, 3, 60000, -1, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    KmerPathGraph g;
    g.k = 25;
    g.kmers.resize(4);
    g.ref_source = 0;
    g.ref_sink = 1;
    for (int32_t p : r.sourceAt) refAt(g, 0, ref, p);
    for (int32_t p : r.sinkAt) refAt(g, 1, ref, p);
    // A reference k-mer without a list and a read k-mer keep -1.
    if (r.midAt >= 0)
      refAt(g, 2, ref, r.midAt);
    else
      g.kmers[2].is_ref = true;
    // Only reference lists give positions, so a k-mer with read evidence alone stays at -1.
    g.kmers[3].evidence = g.takeOccurrences(25);
    g.occurrences[g.kmers[3].evidence].occurrences.push_back({&ref, 9});
    g.set_refidx_start_end();
    EXPECT_EQ(g.kmers[0].refidx, r.wantSource);
    EXPECT_EQ(g.kmers[1].refidx, r.wantSink);
    EXPECT_EQ(g.kmers[2].refidx, r.wantMid);
    EXPECT_EQ(g.kmers[3].refidx, -1);
    EXPECT_EQ(g.kmers[0].ref_start, r.start);
    EXPECT_EQ(g.kmers[1].ref_end, r.end);
    EXPECT_FALSE(g.kmers[0].ref_end || g.kmers[1].ref_start);
  }
}

TEST(KmerPathGraph, ReferencePositionsNeedValidEnds) {
  const struct {
    int32_t source, sink;
    int invalid;  // k-mer marked not_valid, -1 none
    const char* broken;
  } rows[] = {
      {-1, 1, -1, "ref_source >= 0"},
      {0, -1, -1, "ref_sink >= 0"},
      {0, 1, 0, "!kmers[ref_source].not_valid"},
      {0, 1, 1, "!kmers[ref_sink].not_valid"},
  };
  for (const auto& r : rows) {
    KmerPathGraph g;
    g.kmers.resize(2);
    g.ref_source = r.source;
    g.ref_sink = r.sink;
    if (r.invalid >= 0) g.kmers[r.invalid].not_valid = true;
    // The call refuses unset or invalid reference ends, and the error names the condition that
    // failed.
    try {
      g.set_refidx_start_end();
      ADD_FAILURE() << r.broken;
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find(r.broken), std::string::npos) << e.what();
    }
  }
}

// Worked row "path back to the source": the search goes 0, path 0 to 1, path 1 to 2 and back, then
// path 2 reaches 0 while 0 is still open, so only path 2 is marked. In "cross path to a finished
// branch", path 3 reaches k-mer 1 after its search is done, so nothing is marked.
TEST(KmerPathGraph, Loops) {
  // Paths as (from, to); the marks a depth-first search from the lowest
  // k-mer id sets on the paths that close a cycle.
  const struct {
    const char* what;
    int kmers;
    std::vector<std::pair<int, int>> paths;
    std::vector<int> invalidKmers;
    std::string wantMarks;  // per path, 'L' or '.'
  } rows[] = {
      {"one reference path", 2, {{0, 1}}, {}, "."},
      {"bubble that rejoins", 4, {{0, 1}, {1, 2}, {1, 2}, {2, 3}}, {}, "...."},
      {"diamond", 4, {{0, 1}, {0, 2}, {1, 3}, {2, 3}}, {}, "...."},
      {"path back to the source", 3, {{0, 1}, {1, 2}, {1, 0}}, {}, "..L"},
      {"path back to its own k-mer", 3, {{0, 1}, {1, 1}, {1, 2}}, {}, ".L."},
      {"cycle apart from the reference", 5, {{0, 1}, {2, 3}, {3, 4}, {4, 2}}, {}, "...L"},
      {"cycle reached only through a removed k-mer", 4, {{0, 1}, {2, 3}, {3, 2}}, {2}, ".L."},
      {"two cycles", 4, {{0, 1}, {1, 0}, {1, 2}, {2, 3}, {3, 2}}, {}, ".L..L"},
      {"cross path to a finished branch", 4, {{0, 1}, {1, 3}, {0, 2}, {2, 1}}, {}, "...."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    KmerPathGraph g;
    g.k = 2;
    g.kmers.resize(r.kmers);
    for (auto [a, b] : r.paths) addPath(g, a, b, "ACG", false);
    // With k-mer 2 invalid, the search starts from 0, 1 and 3 only; from 3 it follows path 2 into
    // k-mer 2 and path 1 back to the open k-mer 3, so path 1 is the one marked.
    for (int i : r.invalidKmers) g.kmers[i].not_valid = true;
    g.paths[0].in_loop = true;  // stale marks are cleared first
    std::string marks;
    const bool found = g.findLoops();
    for (const KmerPath& p : g.paths) marks += p.in_loop ? 'L' : '.';
    EXPECT_EQ(marks, r.wantMarks);
    EXPECT_EQ(found, r.wantMarks.find('L') != std::string::npos);
    // Marks from the first search must be cleared and set the same way again.
    EXPECT_EQ(g.findLoops(), found) << "a second search agrees";
  }
}

TEST(KmerPathGraph, LoopsAgreeWithTopologicalOrderOnRandomGraphs) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 400; ++trial) {
    KmerPathGraph g;
    g.k = 1;
    const int n = 2 + static_cast<int>(rng() % 7);
    g.kmers.resize(n);
    const int m = static_cast<int>(rng() % (2 * n));
    // Random ends allow self paths and parallel paths, up to 2n - 1 of them over 2 to 8 k-mers.
    for (int j = 0; j < m; ++j) addPath(g, rng() % n, rng() % n, "AC", false);
    const bool found = g.findLoops();
    EXPECT_EQ(found, hasCycle(g)) << "trial " << trial;
    // The marked paths are the back paths: without them no cycle is left.
    KmerPathGraph rest;
    rest.k = 1;
    rest.kmers.resize(n);
    for (const KmerPath& p : g.paths)
      if (!p.in_loop) addPath(rest, p.start_kmer_id, p.end_kmer_id, "AC", false);
    EXPECT_FALSE(hasCycle(rest)) << "trial " << trial;
  }
}

TEST(KmerPathGraph, SearchesFollowChainsDeeperThanAThreadStack) {
  KmerPathGraph g;
  g.k = 1;
  const int n = 200000;
  g.kmers.resize(n);
  // Every other path is a reference path, so both the loop search and the indel search must walk
  // 200,000 k-mers in one chain.
  for (int i = 0; i + 1 < n; ++i) addPath(g, i, i + 1, "AC", i % 2 == 0);
  for (KmerNode& node : g.kmers) node.is_ref = true;
  g.ref_source = 0;
  g.ref_sink = n - 1;
  EXPECT_FALSE(g.findLoops());
  EXPECT_FALSE(g.findLongIndel(100));
  // The one path from the sink back to the source closes the only cycle, and it is the last path
  // added.
  addPath(g, n - 1, 0, "AC", false);
  EXPECT_TRUE(g.findLoops());
  EXPECT_TRUE(g.paths.back().in_loop);
}

TEST(KmerPathGraph, LongIndels) {
  // Reference k-mers 0 (source) and 1 (sink) 200 bases apart; the rows add
  // non-reference routes between them, possibly through non-reference
  // k-mers 2 and 3, each route given by the bases its paths add beyond k.
  const int32_t k = 25, gap = 200, maxIndel = 100;
  // len is the number of bases a route's path adds beyond k, so a direct route of len L stands for
  // a deletion of 200 - L (L below 200) or an insertion of L - 200. Worked: len 99 is a deletion
  // of 101, above the bound of 100; len 100 sits exactly on it and is not reported.
  struct Route {
    int from, to, len;
  };
  // Over a read k-mer the lengths add up: 30 + 50 = 80 is a deletion of 120. In the two-route
  // rows, k-mer 2 is first reached after 100 bases; the later route arrives after 300 + 10 = 310,
  // a difference of 210, but 50 + 40 = 90 differs by only 10.
  const struct {
    const char* what;
    std::vector<Route> routes;
    bool want;
  } rows[] = {
      {"reference only", {}, false},
      {"deletion of 90", {{0, 1, gap - 90}}, false},
      {"deletion of 100", {{0, 1, gap - 100}}, false},
      {"deletion of 101", {{0, 1, gap - 101}}, true},
      {"deletion of 120", {{0, 1, gap - 120}}, true},
      {"insertion of 100", {{0, 1, gap + 100}}, false},
      {"insertion of 101", {{0, 1, gap + 101}}, true},
      {"deletion of 120 over a read k-mer", {{0, 2, 30}, {2, 1, gap - 150}}, true},
      {"deletion of 90 over a read k-mer", {{0, 2, 30}, {2, 1, gap - 120}}, false},
      // The second route meets k-mer 2 after it is finished: positions of
      // read k-mers come from the route that reached them first.
      {"two routes into a read k-mer, one too short", {{0, 2, 100}, {2, 1, 100}, {0, 3, 300}, {3, 2, 10}}, true},
      {"two routes into a read k-mer, both within bounds", {{0, 2, 100}, {2, 1, 100}, {0, 3, 50}, {3, 2, 40}}, false},
      {"dead end", {{0, 2, 500}}, false},
  };
  // Each base must give the same answer, including positions past 16 bits and in the millions.
  for (int32_t base : {0, 32700, 40000, 2000000}) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.what) + " at " + std::to_string(base));
      KmerPathGraph g;
      g.k = k;
      g.kmers.resize(4);
      g.ref_source = 0;
      g.ref_sink = 1;
      g.kmers[0].is_ref = g.kmers[1].is_ref = true;
      g.kmers[0].refidx = base;
      g.kmers[1].refidx = base + gap;
      // The reference path spans the whole 200-base gap beyond the source k-mer.
      addPath(g, 0, 1, std::string(k + gap, 'A'), true);
      for (const Route& e : r.routes) addPath(g, e.from, e.to, std::string(k + e.len, 'C'), false);
      EXPECT_EQ(g.findLongIndel(maxIndel), r.want);
      EXPECT_EQ(g.findLongIndel(maxIndel), r.want) << "a second search clears the states first";
    }
  }
}

TEST(KmerPathGraph, MergeCollapsesAChainWhateverItsIdOrder) {
  // source -> u1 -> u2 -> u3 -> u4 -> sink, every inner k-mer unary; every
  // order of the inner k-mers' ids and of the path ids gives one path with
  // the lowest id and the whole text.
  const int32_t k = 3;
  // 13 bases: the 3 of the source k-mer, then 2 more for each of the 5 hops.
  const std::string whole = "AACCGGTTACGTC";  // the first k-mer, then 2 new bases per path
  const int inner = 4;
  std::vector<int> kmerOrder(inner);
  std::iota(kmerOrder.begin(), kmerOrder.end(), 0);
  std::mt19937 rng(11);
  int tried = 0;
  do {
    for (int pathShuffle = 0; pathShuffle < 3; ++pathShuffle) {
      // With allRef false, hop 2 is not a reference path, and the merged path must then not be one
      // either.
      for (bool allRef : {true, false}) {
        KmerPathGraph g;
        g.k = k;
        g.kmers.resize(inner + 2);
        // Chain position c (0 = source, 5 = sink) -> k-mer id.
        std::vector<int> id(inner + 2);
        id[0] = inner;
        id[inner + 1] = inner + 1;
        for (int c = 1; c <= inner; ++c) id[c] = kmerOrder[c - 1];
        g.ref_source = id[0];
        g.ref_sink = id[inner + 1];
        std::vector<int> hops(inner + 1);
        std::iota(hops.begin(), hops.end(), 0);
        if (pathShuffle > 0) std::shuffle(hops.begin(), hops.end(), rng);
        for (int h : hops) {
          // Hop h covers chain positions h -> h + 1; its k-mers sit at 2h.
          const bool ref = allRef || h != 2;
          addPath(g, id[h], id[h + 1], whole.substr(2 * h, k + 2), ref);
        }
        // Paths are numbered in the order added, so whichever hop comes first is path 0.
        const int32_t lowest = 0;  // path ids are 0 .. inner
        g.mergeUnaryKmers();
        int valid = 0;
        for (size_t p = 0; p < g.paths.size(); ++p) {
          if (g.paths[p].not_valid) continue;
          ++valid;
          EXPECT_EQ(static_cast<int32_t>(p), lowest);
          EXPECT_EQ(g.paths[p].seq, whole);
          EXPECT_EQ(g.paths[p].start_kmer_id, g.ref_source);
          EXPECT_EQ(g.paths[p].end_kmer_id, g.ref_sink);
          EXPECT_EQ(g.paths[p].is_ref, allRef);
        }
        EXPECT_EQ(valid, 1);
        EXPECT_EQ(g.countValidKmers(), 2);
        EXPECT_EQ(g.kmers[g.ref_source].out_paths, (std::vector<int32_t>{lowest}));
        EXPECT_EQ(g.kmers[g.ref_sink].in_paths, (std::vector<int32_t>{lowest}));
        std::string check;
        printed(g, &check);
        EXPECT_EQ(check, "");
        ++tried;
      }
    }
  } while (std::next_permutation(kmerOrder.begin(), kmerOrder.end()));
  // 4! orders of the inner ids, times 3 path orders, times 2 reference settings.
  EXPECT_EQ(tried, 24 * 3 * 2);
}

TEST(KmerPathGraph, MergeCases) {
  // k = 2; paths as (from, to, text, reference); the dump after the merge.
  struct P {
    int from, to;
    const char* seq;
    bool ref;
  };
  const struct {
    const char* what;
    int kmers, source, sink;
    std::vector<P> paths;
    const char* want;
  } rows[] = {
      {"unary reference ends stay",
       3,
       1,
       2,
       {{0, 1, "GAC", false}, {1, 2, "ACGT", true}, {2, 0, "GTGA", false}},
       // k-mer 0 is unary: its in-path 2 and out-path 0 join into path 0.
       "PathGraph_K2_KC2_EC2_RS1_RE2{\n"
       "P0[2(-1) GTGAC 1(-1)]  \n"
       "P1[1(-1) ACGT 2(-1)]R \n"
       "0 > V1(-1)[-1,-1] > 1\n"
       "1 > V2(-1)[-1,-1] > 0\n"
       "}\n"},
      {"bubble k-mers are no chain",
       4,
       0,
       3,
       {{0, 1, "AAC", true}, {1, 2, "ACGT", true}, {1, 2, "ACTT", false}, {2, 3, "TTGA", true}},
       "PathGraph_K2_KC4_EC4_RS0_RE3{\n"
       "P0[0(-1) AAC 1(-1)]R \n"
       "P1[1(-1) ACGT 2(-1)]R \n"
       "P2[1(-1) ACTT 2(-1)]  \n"
       "P3[2(-1) TTGA 3(-1)]R \n"
       "> V0(-1)[-1,-1] > 0\n"
       "0 > V1(-1)[-1,-1] > 1 2\n"
       "1 2 > V2(-1)[-1,-1] > 3\n"
       "3 > V3(-1)[-1,-1] >\n"
       "}\n"},
      {"higher in-path id: the out-path keeps the merged text",
       3,
       0,
       2,
       {{1, 2, "CGT", true}, {0, 1, "ACG", true}},
       "PathGraph_K2_KC2_EC1_RS0_RE2{\n"
       "P0[0(-1) ACGT 2(-1)]R \n"
       "> V0(-1)[-1,-1] > 0\n"
       "0 > V2(-1)[-1,-1] >\n"
       "}\n"},
      {"a k-mer with only a path back to itself goes with the path",
       3,
       0,
       1,
       {{0, 1, "AAC", true}, {2, 2, "GTG", false}},
       "PathGraph_K2_KC2_EC1_RS0_RE1{\n"
       "P0[0(-1) AAC 1(-1)]R \n"
       "> V0(-1)[-1,-1] > 0\n"
       "0 > V1(-1)[-1,-1] >\n"
       "}\n"},
  };
  // KC and EC in the expected dumps count only valid k-mers and paths, so removed ones drop out of
  // both.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    KmerPathGraph g;
    g.k = 2;
    g.kmers.resize(r.kmers);
    g.ref_source = r.source;
    g.ref_sink = r.sink;
    for (const P& p : r.paths) addPath(g, p.from, p.to, p.seq, p.ref);
    g.mergeUnaryKmers();
    std::string check;
    EXPECT_EQ(printed(g, &check), r.want);
    EXPECT_EQ(check, "");
  }
}

TEST(KmerPathGraph, PrintLayout) {
  const std::string refBases = "AACGTTTGCA";
  AssemblySequence ref{nullptr, "ref", refBases.c_str(), 0, 10, 1, true};
  KmerPathGraph g;
  g.k = 3;
  g.kmers.resize(3);
  g.ref_source = 0;
  g.ref_sink = 2;
  refAt(g, 0, ref, 0);
  refAt(g, 1, ref, 3);
  refAt(g, 2, ref, 7);
  // refAt has taken lists 0 to 2, so this read list is 3; a vertex line shows [reference list,
  // read list], here [1,3].
  g.kmers[1].evidence = g.takeOccurrences(3);
  addPath(g, 0, 1, "AACGTT", true);
  addPath(g, 1, 2, "GTTTGCA", true);
  addPath(g, 1, 2, "GTTAGCA", false);
  // The path from the sink back to k-mer 1 closes a cycle, so its line ends in L, after the R
  // column.
  addPath(g, 2, 1, "GCAGTT", false);
  g.set_refidx_start_end();
  EXPECT_TRUE(g.findLoops());
  std::string check;
  // Vertex lines read: in-paths, >, V id(position), lists, RS/RE/R marks, >, out-paths.
  EXPECT_EQ(printed(g, &check),
            "PathGraph_K3_KC3_EC4_RS0_RE2{\n"
            "P0[0(0) AACGTT 1(3)]R \n"
            "P1[1(3) GTTTGCA 2(7)]R \n"
            "P2[1(3) GTTAGCA 2(7)]  \n"
            "P3[2(7) GCAGTT 1(3)] L\n"
            "> V0(0)[0,-1]RS > 0\n"
            "0 3 > V1(3)[1,3]R > 1 2\n"
            "1 2 > V2(7)[2,-1]RE > 3\n"
            "}\n");
  EXPECT_EQ(check, "");
}

TEST(KmerPathGraph, PrintReportsBrokenLinks) {
  KmerPathGraph g;
  g.k = 2;
  g.kmers.resize(3);
  addPath(g, 0, 1, "ACG", false);
  addPath(g, 1, 2, "CGT", false);
  addPath(g, 1, 2, "CGA", false);
  // An invalid path that is still listed is reported at k-mer 2 only, because k-mer 1 is invalid
  // and its lists are skipped.
  g.paths[2].not_valid = true;        // still listed by k-mers 1 and 2
  // Each bad link is reported by the k-mer whose list holds it, giving the id that the path really
  // has at that end.
  g.kmers[2].in_paths.push_back(0);   // path 0 ends at k-mer 1
  g.kmers[0].out_paths.push_back(1);  // path 1 starts at k-mer 1
  g.kmers[1].not_valid = true;        // its lists are not checked
  std::string check;
  printed(g, &check);
  EXPECT_EQ(check,
            "error : in edge 1 of kmer 0 , start kmer id is 1\n"
            "error : in edge 2 of kmer 2 is not valid\n"
            "error : in edge 0 of kmer 2 , end kmer id is 1\n");
}
