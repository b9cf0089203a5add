// Read threading: the reference path, given alleles, read stretches,
// per-sample counts, non-unique k-mers, start rules, the threading dumps and
// k-mer occurrences.  Expected multiplicities come from counting, in the
// sequences themselves, the (k+1)-mer each edge stands for.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "algo/assembler/kmer_graph_fixture.h"

using GRAPH::SeqKmerGraph;

namespace {

// Per edge "source k-mer + next base" -> multiplicity.
std::map<std::string, int32_t> edgeMultiplicities(const SeqKmerGraph& g) {
  std::map<std::string, int32_t> m;
  for (auto e : g.edgeRange()) {
    std::string key(g.data(g.source(e)).kmer->view());
    key += g.data(g.target(e)).kmer->view().back();
    m[key] += g.data(e).multiplicity;
  }
  return m;
}

// The weight of the sequences holding each (k+1)-mer, counted once per occurrence.
std::map<std::string, int32_t> countedInSequences(const std::vector<std::pair<std::string, int32_t>>& seqs,
                                                  int32_t k) {
  std::map<std::string, int32_t> m;
  for (const auto& [s, w] : seqs)
    for (size_t i = 0; i + k + 1 <= s.size(); ++i) m[s.substr(i, k + 1)] += w;
  return m;
}

std::string withBase(std::string s, size_t at, char base) {
  s[at] = base;
  return s;
}

}  // namespace

TEST(ReadThreading, ReferenceAloneIsOneMarkedPath) {
  ThreadedRegion r;
  const std::string ref = randomBases(60, 1);
  r.addRef(ref);
  SeqKmerGraph* g = r.build(11);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->vertexCount(), 50u);
  EXPECT_EQ(g->edgeCount(), 49u);
  EXPECT_EQ(g->data(g->ref_source).kmer->view(), ref.substr(0, 11));
  EXPECT_EQ(g->data(g->ref_sink).kmer->view(), ref.substr(49));
  EXPECT_EQ(g->refSourceKmerId, g->data(g->ref_source).kmerId);
  EXPECT_EQ(g->refSinkKmerId, g->data(g->ref_sink).kmerId);
  EXPECT_EQ(sourceToSinkSequences(*g), std::set<std::string>{ref});
  for (auto v : g->vertexRange()) {
    EXPECT_EQ(g->data(v).mark, '+');
    EXPECT_TRUE(g->data(v).isRef);
  }
  for (auto e : g->edgeRange()) EXPECT_EQ(g->data(e).edgeLabel(), "1/1");
  EXPECT_EQ(r.builder->uniqueVertexCount(), 50);
  EXPECT_EQ(r.builder->nonUniqueKmerCount(), 0);
}

TEST(ReadThreading, AllelesAndReadsAddTheirWeights) {
  const std::string ref = randomBases(80, 2);
  const std::string allele = withBase(ref, 40, ref[40] == 'A' ? 'C' : 'A');
  const std::string insertion = ref.substr(0, 55) + "GATTACA" + ref.substr(55);
  ThreadedRegion r;
  r.addRef(ref);
  r.addAllele(allele);
  // Reads from the first base: they start at the reference source, so no
  // count is raised behind their start.
  r.addRead(ref.substr(0, 70));
  r.addRead(insertion.substr(0, 78));
  r.addRead(insertion.substr(0, 78), "S2");
  SeqKmerGraph* g = r.build(11);
  ASSERT_TRUE(g);
  EXPECT_EQ(edgeMultiplicities(*g),
            countedInSequences({{ref, 1}, {allele, 1000}, {ref.substr(0, 70), 1}, {insertion.substr(0, 78), 2}}, 11));
  const std::set<std::string> paths = sourceToSinkSequences(*g);
  EXPECT_TRUE(paths.count(ref));
  EXPECT_TRUE(paths.count(allele));
  // The insertion's reads end 23 bases after it: their branch rejoins.
  EXPECT_TRUE(paths.count(insertion));
  EXPECT_EQ(paths.size(), 4u);  // and the allele combined with the insertion
}

TEST(ReadThreading, CountsRaisedBehindARead) {
  const std::string ref = randomBases(40, 3);
  const int32_t k = 8;
  for (bool raise : {true, false})
    for (int32_t start : {1, 3, 10, 25}) {
      ThreadedRegion r;
      r.addRef(ref);
      r.addRead(ref.substr(start, 12));
      r.builder = std::make_unique<ReadSequenceKmerGraphBuilder>(r.table, r.sequences, k, false, 1, false);
      r.builder->raiseCountsBackwards = raise;
      r.graph = r.builder->build(&r.vertexCounter, 0);
      ASSERT_TRUE(r.graph);
      const SeqKmerGraph& g = *r.graph;
      // Edge i joins the reference k-mers at i and i + 1.
      for (auto e : g.edgeRange()) {
        const std::string kmer(g.data(g.source(e)).kmer->view());
        const int32_t i = static_cast<int32_t>(ref.find(kmer));
        const bool walked = i >= start && i + k + 1 <= start + 12;
        // Up to k - 1 edges behind the read's first k-mer, all on a
        // single-in-edge path whose bases the read's own start repeats.
        const bool raised = raise && i >= start - (k - 1) && i < start;
        EXPECT_EQ(g.data(e).multiplicity, 1 + walked + raised) << "start " << start << " edge " << i;
      }
    }
}

TEST(ReadThreading, StartRules) {
  const std::string ref = randomBases(50, 4);
  const std::string novel = "TTTTTTT";
  const struct {
    std::string read;
    bool startAtExisting;
    size_t vertices;  // beyond the reference's 41
    int32_t raised;   // weight added to reference edges by the read, walked or raised behind its start
  } cases[] = {
      {ref.substr(5, 10), false, 0, 0},  // one k-mer: the last is never a start
      {ref.substr(5, 11), false, 0, 1 + 5},  // 5 edges lie behind reference k-mer 5
      {novel + ref.substr(20, 20), false, 7, 10},  // a dangling head: its start has no in-edge to raise
      {novel + ref.substr(20, 20), true, 0, 10 + 9},  // starts at the first k-mer with a vertex
      {ref.substr(20, 20) + novel, true, 7, 10 + 9},  // a tail is threaded either way
  };
  for (const auto& c : cases) {
    ThreadedRegion r;
    r.addRef(ref);
    r.addRead(c.read);
    SeqKmerGraph* g = r.build(10, c.startAtExisting);
    EXPECT_EQ(g->vertexCount(), 41u + c.vertices) << c.read;
    int32_t raised = 0;
    for (auto e : g->edgeRange())
      if (g->data(e).isRef) raised += g->data(e).multiplicity - 1;
    EXPECT_EQ(raised, c.raised) << c.read;
  }
}

TEST(ReadThreading, RepeatedReferenceKmers) {
  {
    ThreadedRegion r;
    r.addRef("ACGTACGTAC");
    EXPECT_EQ(r.build(4), nullptr);
    EXPECT_EQ(r.build(4, false, 1, true) != nullptr, true);
    const SeqKmerGraph& g = *r.graph;
    // Each visit of ACGT, CGTA, GTAC gets its own vertex: no cycle.
    EXPECT_EQ(g.vertexCount(), 7u);
    EXPECT_FALSE(GRAPH::hasCycle(*r.graph));
    EXPECT_EQ(r.builder->nonUniqueKmerCount(), 3);
    EXPECT_EQ(r.builder->uniqueVertexCount(), 1);
    std::string marked;
    for (auto v : g.vertexRange())
      if (g.data(v).mark == '+') marked += g.data(v).kmer->view();
    EXPECT_EQ(marked, "TACG");
    EXPECT_EQ(sourceToSinkSequences(g), std::set<std::string>{"ACGTACGTAC"});
  }
  {
    // The de Bruijn mode keeps one vertex per k-mer: the repeat closes a cycle.
    ThreadedRegion r;
    r.addRef("ACGTACGTAC");
    r.builder = std::make_unique<ReadSequenceKmerGraphBuilder>(r.table, r.sequences, 4, false, 1, false);
    r.graph = r.builder->buildDeBruijn(&r.vertexCounter, 0);
    EXPECT_EQ(r.graph->vertexCount(), 4u);
    EXPECT_TRUE(GRAPH::hasCycle(*r.graph));
  }
  {
    // A read repeating a reference k-mer makes it non-unique for every
    // sequence: reads no longer join the reference there.
    const std::string ref = randomBases(40, 5);
    const std::string kmer = ref.substr(20, 8);
    ThreadedRegion r;
    r.addRef(ref);
    r.addRead(kmer + "A" + kmer);
    SeqKmerGraph* g = r.build(8);
    ASSERT_TRUE(g);
    EXPECT_EQ(r.builder->nonUniqueKmerCount(), 1);
    for (auto v : g->vertexRange())
      EXPECT_EQ(g->data(v).mark == '+', g->data(v).kmer->view() != kmer) << g->data(v).kmer->view();
  }
}

TEST(ReadThreading, SampleCountsAreKeptPerSampleName) {
  const std::string ref = randomBases(60, 6);
  const std::string alt = withBase(ref, 30, ref[30] == 'G' ? 'T' : 'G');
  const struct {
    std::vector<std::string> samples;  // one read each; equal names are separate texts
    int32_t capacity;
    int32_t altPruning;
    size_t groups;
  } cases[] = {
      {{"A", "A", "B", "B", "B"}, 1, 3, 3},
      {{"A", "A", "B", "B", "B"}, 2, 2, 3},
      // One sample in two read groups counts as one sample.
      {{"A", "A", "A", "A", "A"}, 1, 5, 2},
      {{"A", "B", "A", "B", "A"}, 1, 3, 3},
  };
  for (const auto& c : cases) {
    ThreadedRegion r;
    r.addRef(ref);
    for (const auto& s : c.samples) r.addRead(alt, s);
    SeqKmerGraph* g = r.build(15, false, c.capacity);
    EXPECT_EQ(r.builder->groups().size(), c.groups);
    int32_t branchEdges = 0;
    for (auto e : g->edgeRange()) {
      if (g->data(e).isRef) continue;
      ++branchEdges;
      EXPECT_EQ(g->data(e).pruningMultiplicity(), c.altPruning);
      EXPECT_EQ(g->data(e).multiplicity, 5);
    }
    EXPECT_EQ(branchEdges, 16);
  }
}

TEST(ReadThreading, OddBytesKeepTheirOwnKmers) {
  // The reference and reads share the k-mer before position 20 and differ
  // in the byte after it: upper case, lower case, IUPAC codes, N.  Every
  // tokenized k-mer must be the sequence's own bytes.
  const std::string ref = randomBases(40, 7);
  ThreadedRegion r;
  r.addRef(ref);
  for (char c : std::string("acgtRYNnACGT")) r.addRead(withBase(ref, 20, c));
  r.addRead(withBase(withBase(ref, 20, 'a'), 21, 'N'));
  r.addRead(withBase(withBase(ref, 20, 'R'), 21, 'n'));
  SeqKmerGraph* g = r.build(9);
  ASSERT_TRUE(g);
  int32_t checked = 0;
  for (const auto& group : r.builder->groups())
    for (const auto& t : group.sequences)
      for (int32_t i = t.firstPosition(); i <= t.lastPosition(); ++i, ++checked)
        ASSERT_EQ(r.table.kmer(t.kmerIdAt(i))->view(), std::string_view(t.entry->bases + i, 9))
            << t.entry->name << " at " << i;
  EXPECT_EQ(checked, 15 * 32);
  // Each read that differs from the reference spells its own path.
  for (char c : std::string("acgtRYNn")) EXPECT_TRUE(sourceToSinkSequences(*g).count(withBase(ref, 20, c))) << c;
}

TEST(ReadThreading, StretchesCountFromTheirStart) {
  // A read window with an N: two stretches over one base array, each
  // threaded from its own start.
  const std::string ref = randomBases(60, 8);
  std::string read = ref.substr(5, 50);
  read[20] = 'N';
  ThreadedRegion r;
  r.addRef(ref);
  r.sequences.minStretchLength = 10;
  r.sequences.minBaseQual = 10;
  const char* bases = r.keep(read);
  std::vector<int8_t> quals(read.size(), 30);
  r.sequences.addReadStretches("S1", "read", bases, 0, static_cast<int32_t>(read.size()), quals.data());
  ASSERT_EQ(r.sequences.entries.size(), 3u);
  SeqKmerGraph* g = r.build(10, false, 1, false);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->vertexCount(), 51u);  // nothing but the reference: the N is never a k-mer
  std::map<std::string, int32_t> expected = countedInSequences({{ref, 1}, {read.substr(0, 20), 1}, {read.substr(21), 1}}, 10);
  // Behind each stretch the counts are raised over k - 1 edges.
  const std::map<std::string, int32_t> got = edgeMultiplicities(*g);
  for (const auto& [edge, m] : got) {
    const int32_t i = static_cast<int32_t>(ref.find(edge));
    int32_t raised = 0;
    for (int32_t stretchStart : {5, 5 + 21}) raised += i >= stretchStart - 9 && i < stretchStart;
    EXPECT_EQ(m, expected[edge] + raised) << i;
  }
}

TEST(ReadThreading, ThreadingDumps) {
  const std::string ref = "ACGTTGCAAG";
  ThreadedRegion r;
  r.addRef(ref);
  r.addRead("GTTGCATG", "S1", 1, 8);
  testing::internal::CaptureStderr();
  SeqKmerGraph* g = r.build(4, false, 1, false, 0x20);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(g);
  // After the reference: the reference path; after the read: the final
  // graph before the unique vertices are marked.
  ThreadedRegion refOnly;
  refOnly.addRef(ref);
  refOnly.build(4);
  for (auto v : refOnly.graph->vertexRange()) refOnly.graph->data(v).mark = 0;
  for (auto v : g->vertexRange()) g->data(v).mark = 0;
  std::string first, second;
  GRAPH::writeGraphDot(*refOnly.graph, first, 0, true);
  GRAPH::writeGraphDot(*g, second, 0, true);
  EXPECT_EQ(err, "threading_4.0.XXX_UNNAMED_XXX.ref_0_10.dot\n" + first + "threading_4.1.S1.read_1_8.dot\n" + second);
  EXPECT_NE(second.find("MV_4_TGCA -> MV_7_GCAT [label=\"1/1\"]"), std::string::npos) << second;
}

TEST(ReadThreading, KmerOccurrences) {
  const std::string ref = randomBases(30, 9);
  ThreadedRegion r;
  r.addRef(ref);
  r.addRead("CC" + ref.substr(10, 12), "S1", 2);
  r.build(8);
  const int32_t id = r.table.find(ref.data() + 12, 8, KmerTable::hashOf(ref.data() + 12, 8));
  ASSERT_GE(id, 0);
  std::vector<int32_t> slots(r.table.size(), -1);
  slots[id] = 3;
  std::vector<std::string> found;
  r.builder->collectKmerOccurrences(
      slots, [&](int32_t list, const AssemblySequence& s, int32_t pos) {
        found.push_back(std::to_string(list) + ":" + s.name + "@" + std::to_string(pos));
      },
      100);
  EXPECT_EQ(found, (std::vector<std::string>{"3:ref@12", "103:read@4"}));
}
