// K-mer path graphs of real sequences, grown one k-mer size at a time in two
// alternating graph objects as the multi-k-mer assembler uses them: loops
// against a plain cycle test of the k-mer graph, reference positions against
// the reference text, long indels against the planted event, also past
// reference position 32,767.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/assembler/pathgraph/KmerPathGraph.h"

using GRAPH::KmerNode;
using GRAPH::KmerPath;
using GRAPH::KmerPathGraph;

namespace {

std::string randomBases(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() % 4];
  return s;
}

// The plain k-mer graph of a set of sequences (one vertex per distinct
// k-mer, one edge per pair of k-mers seen next to each other).
struct KmerGraph {
  std::unordered_map<std::string, int> id;
  std::vector<std::string> text;
  std::vector<std::vector<int>> next, prev;  // in order of first sight
  std::set<std::pair<int, int>> refEdges;
  std::vector<bool> onRef;

  KmerGraph(const std::vector<AssemblySequence>& seqs, int k) {
    for (const AssemblySequence& s : seqs) {
      int last = -1;
      for (int pos = s.start; pos + k <= s.end; ++pos) {
        std::string km(s.bases + pos, k);
        auto [it, isNew] = id.emplace(km, static_cast<int>(text.size()));
        if (isNew) {
          text.push_back(km);
          next.emplace_back();
          prev.emplace_back();
          onRef.push_back(false);
        }
        const int v = it->second;
        if (s.isRef) onRef[v] = true;
        if (last >= 0) {
          if (std::find(next[last].begin(), next[last].end(), v) == next[last].end()) {
            next[last].push_back(v);
            prev[v].push_back(last);
          }
          if (s.isRef) refEdges.insert({last, v});
        }
        last = v;
      }
    }
  }

  // Repeatedly removes vertices without predecessors; a cycle is what is left.
  bool hasCycle() const {
    std::vector<size_t> indeg(text.size());
    std::vector<int> ready;
    for (size_t v = 0; v < text.size(); ++v)
      if ((indeg[v] = prev[v].size()) == 0) ready.push_back(static_cast<int>(v));
    size_t removed = 0;
    while (!ready.empty()) {
      const int v = ready.back();
      ready.pop_back();
      ++removed;
      for (int w : next[v])
        if (--indeg[w] == 0) ready.push_back(w);
    }
    return removed != text.size();
  }
};

// Fills `g` with the path graph of the sequences at size k: nodes at the
// k-mers where the k-mer graph branches or the reference begins or ends,
// paths along the unbranched runs between them, occurrence lists from
// every position of every sequence.  `texts` receives each node's k-mer.
void fill(KmerPathGraph& g, const std::vector<AssemblySequence>& seqs, int k, std::vector<std::string>& texts) {
  const KmerGraph kg(seqs, k);
  const AssemblySequence& ref = seqs.front();
  const int first = kg.id.at(std::string(ref.bases + ref.start, k));
  const int last = kg.id.at(std::string(ref.bases + ref.end - k, k));
  auto junction = [&](int v) { return kg.prev[v].size() != 1 || kg.next[v].size() != 1 || v == first || v == last; };

  g.clear();
  g.k = k;
  texts.clear();
  std::vector<int> node(kg.text.size(), -1);
  for (size_t v = 0; v < kg.text.size(); ++v) {
    if (!junction(static_cast<int>(v))) continue;
    node[v] = g.addKmer();
    g.kmers[node[v]].is_ref = kg.onRef[v];
    texts.push_back(kg.text[v]);
  }
  for (const AssemblySequence& s : seqs) {
    for (int pos = s.start; pos + k <= s.end; ++pos) {
      const int v = kg.id.at(std::string(s.bases + pos, k));
      if (node[v] < 0) continue;
      KmerNode& n = g.kmers[node[v]];
      int32_t& list = s.isRef ? n.ref_evidence : n.evidence;
      if (list < 0) list = g.takeOccurrences(k);
      g.occurrences[list].occurrences.push_back({&s, pos});
    }
  }
  for (size_t v = 0; v < kg.text.size(); ++v) {
    if (node[v] < 0) continue;
    for (int w : kg.next[v]) {
      std::string seq = kg.text[v];
      const bool isRef = kg.refEdges.count({static_cast<int>(v), w}) > 0;
      int at = w;
      seq += kg.text[at].back();
      while (node[at] < 0) {
        at = kg.next[at].front();
        seq += kg.text[at].back();
      }
      g.addPath(node[v], node[at], seq, isRef);
    }
  }
  g.ref_source = node[first];
  g.ref_sink = node[last];
  g.set_refidx_start_end();
}

std::string printed(const KmerPathGraph& g, std::string& check) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  testing::internal::CaptureStderr();
  g.print(f);
  check = testing::internal::GetCapturedStderr();
  fclose(f);
  std::string text(buf, len);
  free(buf);
  return text;
}

// Every reference k-mer sits at the first place the reference shows it;
// every path spells its end k-mers.
void expectConsistent(const KmerPathGraph& g, const std::string& ref, const std::vector<std::string>& texts) {
  for (size_t i = 0; i < g.kmers.size(); ++i)
    if (g.kmers[i].is_ref) {
      EXPECT_EQ(g.kmers[i].refidx, static_cast<int32_t>(ref.find(texts[i]))) << texts[i];
    }
  for (const KmerPath& p : g.paths) {
    EXPECT_EQ(p.seq.substr(0, g.k), texts[p.start_kmer_id]);
    EXPECT_EQ(p.seq.substr(p.seq.size() - g.k), texts[p.end_kmer_id]);
  }
  std::string check;
  printed(g, check);
  EXPECT_EQ(check, "");
}

}  // namespace

TEST(KmerPathGraphGrowth, LoopsVanishOneKmerSizeAtATime) {
  // Random flanks, with no 10-mer twice, that cannot lengthen the planted
  // repeats: the base before a repeat differs from the repeat's last base,
  // the one after it from its first.
  const std::string left = randomBases(39, 1) + "T", unit = "ACGTTGCATCAG";
  std::string right = "C";
  right += randomBases(39, 2);
  const std::string snpAlt = left + "T" + right;
  const struct {
    const char* what;
    std::string ref;
    std::vector<std::string> reads;  // each a whole sequence
    int firstFree;                   // smallest k without a loop
  } rows[] = {
      {"unit of 12 three times", left + unit + unit + unit + right, {}, 25},
      {"unit of 12 twice", left + unit + unit + right, {}, 13},
      {"homopolymer of 14", left + std::string(14, 'G') + right, {}, 14},
      {"SNP bubble", left + "C" + right, {snpAlt.substr(10, 60)}, 0},
      {"repeat only in a read", left + unit + right, {left.substr(20) + unit + unit + unit + right.substr(0, 20)}, 25},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<AssemblySequence> seqs;
    seqs.push_back({nullptr, "ref", r.ref.c_str(), 0, static_cast<int32_t>(r.ref.size()), 1, true});
    for (const std::string& s : r.reads)
      seqs.push_back({nullptr, "read", s.c_str(), 0, static_cast<int32_t>(s.size()), 1, false});
    // Two objects alternate as previous and next graph, each refilled with
    // its occurrence lists reused.
    KmerPathGraph graphs[2];
    std::vector<std::string> texts;
    for (int k = 10; k <= 30; ++k) {
      SCOPED_TRACE("k=" + std::to_string(k));
      KmerPathGraph& g = graphs[k % 2];
      const size_t listsBefore = g.occurrences.size();
      fill(g, seqs, k, texts);
      EXPECT_LE(g.occurrences.size(), std::max(listsBefore, 2 * g.kmers.size()))
          << "free lists are reused before new ones";
      for (const KmerNode& n : g.kmers)
        for (int32_t list : {n.ref_evidence, n.evidence})
          if (list >= 0) {
            EXPECT_EQ(g.occurrences[list].length, k);
          }

      const bool loop = g.findLoops();
      EXPECT_EQ(loop, KmerGraph(seqs, k).hasCycle());
      EXPECT_EQ(loop, k < r.firstFree);
      expectConsistent(g, r.ref, texts);
      if (!loop) {
        EXPECT_FALSE(g.findLongIndel(100));
        EXPECT_TRUE(g.kmers[g.ref_source].ref_start);
        EXPECT_TRUE(g.kmers[g.ref_sink].ref_end);
      }
    }
  }
}

TEST(KmerPathGraphGrowth, SnpBubbleShapeAtEveryKmerSize) {
  const std::string left = randomBases(40, 3), right = randomBases(40, 4);
  const std::string ref = left + "C" + right, alt = left + "T" + right;
  std::vector<AssemblySequence> seqs = {{nullptr, "ref", ref.c_str(), 0, 81, 1, true},
                                        {nullptr, "read", alt.c_str(), 5, 76, 1, false}};
  KmerPathGraph g;
  std::vector<std::string> texts;
  for (int k = 10; k <= 35; ++k) {
    SCOPED_TRACE("k=" + std::to_string(k));
    fill(g, seqs, k, texts);
    ASSERT_FALSE(g.findLoops());
    // Source, branch, join, sink; the reference and the read branch between
    // the two middle k-mers, k + 1 bases beyond the first k-mer.
    ASSERT_EQ(g.countValidKmers(), 4);
    ASSERT_EQ(g.paths.size(), 4u);
    int branches = 0;
    for (const KmerPath& p : g.paths) {
      if (g.kmers[p.start_kmer_id].out_paths.size() != 2) continue;
      ++branches;
      EXPECT_EQ(p.seq.size(), static_cast<size_t>(2 * k + 1));
      EXPECT_EQ(p.seq[k], p.is_ref ? 'C' : 'T');
    }
    EXPECT_EQ(branches, 2);
    // A merge changes nothing: no k-mer other than the reference ends is
    // unary.
    g.mergeUnaryKmers();
    EXPECT_EQ(g.countValidKmers(), 4);
    expectConsistent(g, ref, texts);
  }
}

TEST(KmerPathGraphGrowth, LongIndelsAgainstThePlantedEvent) {
  // A 600-base window of a contig, the event at window offset 300; the same
  // window once at the contig's start and once past position 32,767, where
  // positions of 16 bits would wrap.
  const int k = 25, maxIndel = 100, window = 600, at = 300;
  const std::string contig = randomBases(33600, 5), insert = randomBases(200, 6);
  const struct {
    const char* what;
    int deleted, inserted;
    bool want;
  } rows[] = {
      {"SNV", -1, 0, false},
      {"deletion of 30", 30, 0, false},
      {"deletion of 90", 90, 0, false},
      {"deletion of 100", 100, 0, false},
      {"deletion of 101", 101, 0, true},
      {"deletion of 120", 120, 0, true},
      {"insertion of 90", 0, 90, false},
      {"insertion of 101", 0, 101, true},
      {"insertion of 120", 0, 120, true},
  };
  for (int begin : {0, 32600}) {
    const int32_t refEnd = begin + window;
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.what) + " at " + std::to_string(begin + at));
      std::string hap = contig.substr(begin, at);
      if (r.deleted < 0)
        hap += contig[begin + at] == 'A' ? 'C' : 'A', hap += contig.substr(begin + at + 1, window - at - 1);
      else
        hap += insert.substr(0, r.inserted) + contig.substr(begin + at + r.deleted, window - at - r.deleted);
      // The reference window is a stretch of the whole contig, so that its
      // occurrences carry contig positions; the read spans the event.
      const auto readEnd = static_cast<int32_t>(hap.size()) - 100;
      std::vector<AssemblySequence> seqs = {{nullptr, "ref", contig.c_str(), begin, refEnd, 1, true},
                                            {nullptr, "read", hap.c_str(), 100, readEnd, 1, false}};
      KmerPathGraph g;
      std::vector<std::string> texts;
      fill(g, seqs, k, texts);
      ASSERT_FALSE(g.findLoops());
      EXPECT_EQ(g.kmers[g.ref_source].refidx, begin);
      EXPECT_EQ(g.kmers[g.ref_sink].refidx, refEnd - k);
      EXPECT_EQ(g.findLongIndel(maxIndel), r.want);
      expectConsistent(g, contig, texts);
      // The dump shows the exact positions of the reference ends.
      std::string check;
      const std::string text = printed(g, check);
      EXPECT_NE(text.find("> V" + std::to_string(g.ref_sink) + "(" + std::to_string(refEnd - k) + ")"),
                std::string::npos)
          << text;
    }
  }
}
