/*
 * Reads scored and unscored haplotype paths off assembly graphs. findKBestPaths finishes vertices
 * in depth-first post-order from the reference source, so each vertex is handled only after all of
 * its successors. bestPathsOf then merges the successors' best-first lists through a max-heap,
 * keeping the top k with edge weights normalised per vertex. enumerateKmerPaths uses the same
 * traversal over a k-mer path graph and concatenates sequences without scoring. It caps the number
 * of paths and reports cycles, undoing its appends to `out` on failure.
 */
#include "algo/assembler/graph/PathSearch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <utility>

namespace GRAPH {

namespace {

using Vertex = SequenceGraph::Vertex;
using Edge = SequenceGraph::Edge;
using PathList = std::vector<AssemblyPath>;

// One branch of a vertex in the k-way merge of its successors' lists.
struct Candidate {
  bool isRef;
  double edgeLogWeight;
  const PathList* successor;
  size_t index;
  double score;  // edgeLogWeight + the score of successor[index]

  // Scores are compared at a resolution of 1e-8. For example, -0.300000001 and -0.3000000014 both
  // round to -30000000, so the two keys tie.
  int64_t key() const { return std::llround(score * 1e8); }
};

// A binary max-heap on the rounded score.  Its exact moves decide the order
// of equal keys and so which paths survive the cut at k: up while the
// parent's key is smaller; down towards the right child only when its key
// is strictly greater than the left one's, and only while that child's key
// is strictly greater.
class CandidateHeap {
 public:
  bool empty() const { return heap_.empty(); }
  std::vector<Candidate>& items() { return heap_; }
  void push(const Candidate& c) {
    heap_.push_back(c);
    size_t i = heap_.size() - 1;
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      // On an equal key the new item stays below its parent.
      if (heap_[parent].key() >= heap_[i].key()) break;
      std::swap(heap_[parent], heap_[i]);
      i = parent;
    }
  }
  Candidate pop() {
    Candidate top = heap_.front();
    heap_.front() = heap_.back();
    heap_.pop_back();
    size_t i = 0;
    for (;;) {
      const size_t left = 2 * i + 1;
      const size_t right = left + 1;
      if (left >= heap_.size()) break;
      size_t child = left;
      // On a tie the left child is chosen.
      if (right < heap_.size() && heap_[right].key() > heap_[left].key()) child = right;
      // The sift stops once neither child is strictly greater.
      if (heap_[child].key() <= heap_[i].key()) break;
      std::swap(heap_[child], heap_[i]);
      i = child;
    }
    return top;
  }

 private:
  std::vector<Candidate> heap_;
};

void bestPathsOf(const SequenceGraph& graph, Vertex v, Vertex sink, int32_t k, std::vector<PathList>& lists,
                 const std::unordered_map<Vertex, size_t>& position) {
  PathList& mine = lists[position.at(v)];
  const std::string& sequence = graph.data(v).sequence;
  if (graph.outDegree(v) == 0) {
    // A vertex without out-edges yields a path only if it is the sink: its own sequence with score
    // 0. Any other dead end leaves an empty list, which parents skip.
    if (v == sink) mine.push_back({0, sequence, true, true, true});
    return;
  }
  CandidateHeap queue;
  size_t count = 0;
  double total = 0;
  for (Edge e : graph.outEdges(v)) {
    const PathList& next = lists[position.at(graph.target(e))];
    if (next.empty()) continue;  // no way on to the sink: no share of the weight
    // The weight floor of 0.5 gives a zero-multiplicity edge a finite log weight. With
    // multiplicities 0 and 3 the weights are 0.5 and 3, for a total of 3.5.
    const double w = std::max(static_cast<double>(graph.data(e).multiplicity), 0.5);
    const double lw = std::log10(w);
    // Each branch starts at index 0, the best path of its successor, because the successor's list
    // is best first.
    queue.push({graph.data(e).isRef, lw, &next, 0, lw + next.front().score});
    count += next.size();
    total += w;
  }
  if (queue.empty()) return;
  const double logTotal = std::log10(total);
  for (Candidate& c : queue.items()) {
    c.edgeLogWeight -= logTotal;
    // After this shift an edge's weight is log10(w/W). With w=3 and W=3.5, log10 3 - log10 3.5 is
    // about 0.477 - 0.544 = -0.067.
    c.score -= logTotal;
  }
  mine.reserve(std::min(count, static_cast<size_t>(k)));
  // Within a branch the edge weight is constant and the successor's list is sorted, so each pop
  // yields the next best path overall. The popped branch advances to its next path and is pushed
  // back.
  for (int32_t n = 0; n < k && !queue.empty(); ++n) {
    Candidate c = queue.pop();
    const AssemblyPath& tail = (*c.successor)[c.index];
    // Each vertex stores only its own bases, so the path prefixes them to the tail. The path
    // counts as reference only if this edge and the whole tail are.
    mine.push_back({c.edgeLogWeight + tail.score, sequence + tail.bases, c.isRef && tail.isRef, true, true});
    if (c.index + 1 < c.successor->size()) {
      ++c.index;
      c.score = c.edgeLogWeight + (*c.successor)[c.index].score;
      queue.push(c);
    }
  }
}

}  // namespace

void findKBestPaths(const SequenceGraph& graph, int32_t k, std::vector<AssemblyPath>& out) {
  const Vertex source = graph.get_ref_source();
  const Vertex sink = graph.get_ref_sink();
  GRAPH_REQUIRE(source != graph.null_vertex());
  GRAPH_REQUIRE(sink != graph.null_vertex());
  // Looked up only, never iterated.
  std::unordered_map<Vertex, size_t> position;
  position.reserve(graph.vertexCount());
  // Vertices are numbered 0..n-1 in vertex order; size() is read before the insertion, so the
  // first vertex gets 0.
  for (Vertex v : graph.vertexRange()) position.emplace(v, position.size());
  std::vector<PathList> lists(position.size());
  enum : uint8_t { kNew, kOpen, kDone };
  std::vector<uint8_t> state(position.size(), kNew);

  // Depth first without recursion: a vertex's list is made once all its
  // successors have theirs.
  struct Frame {
    Vertex v;
    size_t next;
  };
  std::vector<Frame> stack{{source, 0}};
  state[position.at(source)] = kOpen;
  while (!stack.empty()) {
    // This reference is invalidated by push_back, which is why it is not used after a push.
    Frame& f = stack.back();
    if (f.next < graph.outDegree(f.v)) {
      const Vertex t = graph.target(*(graph.outEdges(f.v).begin() + f.next++));
      uint8_t& s = state[position.at(t)];
      // A finished successor's list is reused by every predecessor that reaches it.
      if (s == kDone) continue;
      // Reaching a vertex still on the stack means a cycle, which is not allowed.
      bool acyclic = s != kOpen;
      GRAPH_REQUIRE(acyclic);
      s = kOpen;
      stack.push_back({t, 0});  // `f` is not used after this
      continue;
    }
    const Vertex v = f.v;
    stack.pop_back();
    // Reached only after every out-edge has been followed, so all successor lists are complete.
    bestPathsOf(graph, v, sink, k, lists, position);
    state[position.at(v)] = kDone;
  }
  // Only vertices reachable from the source ever get lists; the source's list holds at most k
  // paths.
  out = std::move(lists[position.at(source)]);
}

PathEnumeration enumerateKmerPaths(const KmerPathGraph& graph, std::vector<AssemblyPath>& out, bool debug) {
  const size_t n = graph.kmers.size();
  std::vector<PathList> lists(n);
  enum : uint8_t { kNew, kOpen, kDone };
  std::vector<uint8_t> state(n, kNew);
  // The original size of `out` is kept so that fail() can truncate back to it.
  const size_t kept = out.size();
  // A negative graph.k is treated as 0.
  const size_t k = static_cast<size_t>(std::max(graph.k, 0));

  const auto listPaths = [&](int32_t i) {
    const KmerNode& node = graph.kmers[i];
    PathList& mine = lists[i];
    const bool isStart = node.is_ref && node.ref_start;
    if (node.out_paths.empty()) {
      // A k-mer without out-paths contributes one empty path, which is marked as an end only if
      // the k-mer is a reference end.
      mine.push_back({0, std::string(), node.is_ref, isStart, node.is_ref && node.ref_end});
    } else {
      for (int32_t p : node.out_paths) {
        const KmerPath& path = graph.paths[p];
        for (const AssemblyPath& q : lists[path.end_kmer_id]) {
          // Each k-mer's own list is capped at kMaxEnumeratedPaths; returning false aborts the
          // whole enumeration.
          if (mine.size() == kMaxEnumeratedPaths) return false;
          std::string bases = path.seq;
          // The first k bases of the continuation are skipped before appending. With k=3 and a
          // continuation of CGTAA, only AA is appended; a continuation no longer than k adds
          // nothing.
          if (!q.bases.empty()) bases.append(q.bases, std::min(k, q.bases.size()), std::string::npos);
          mine.push_back({0, std::move(bases), path.is_ref && q.isRef, isStart, q.isEnd});
        }
      }
    }
    if (debug) {
      // The star marks a k-mer without in-paths, that is, a start k-mer.
      std::string text = "kmer " + std::to_string(i) + (node.in_paths.empty() ? "*" : "") + "\n";
      char line[64];
      for (size_t j = 0; j < mine.size(); ++j) {
        const AssemblyPath& a = mine[j];
        std::snprintf(line, sizeof line, "%zu bases=", j);
        text += line;
        text += a.bases + "," + (a.isRef ? "R" : "") + (a.isStart ? "S" : "") + (a.isEnd ? "E" : "");
        std::snprintf(line, sizeof line, ",score=%d*.00000001\n", static_cast<int32_t>(std::llround(a.score * 1e8)));
        text += line;
      }
      std::fwrite(text.data(), 1, text.size(), stderr);
    }
    return true;
  };

  struct Frame {
    int32_t kmer;
    size_t next;
  };
  std::vector<Frame> stack;
  const auto fail = [&](PathEnumeration why) {
    out.resize(kept);
    return why;
  };
  for (size_t root = 0; root < n; ++root) {
    const KmerNode& start = graph.kmers[root];
    // Only valid k-mers without in-paths serve as roots. States carry over between roots, so a
    // shared k-mer's list is built once.
    if (start.not_valid || !start.in_paths.empty()) continue;
    if (state[root] != kDone) {
      state[root] = kOpen;
      stack.push_back({static_cast<int32_t>(root), 0});
      while (!stack.empty()) {
        Frame& f = stack.back();
        const KmerNode& node = graph.kmers[f.kmer];
        if (f.next < node.out_paths.size()) {
          const int32_t t = graph.paths[node.out_paths[f.next++]].end_kmer_id;
          if (state[t] == kDone) continue;
          // A k-mer still open is on the current path, so reaching it again is a cycle.
          if (state[t] == kOpen) return fail(PathEnumeration::Cycle);
          state[t] = kOpen;
          stack.push_back({t, 0});  // `f` is not used after this
          continue;
        }
        const int32_t i = f.kmer;
        stack.pop_back();
        if (!listPaths(i)) return fail(PathEnumeration::TooManyPaths);
        state[i] = kDone;
      }
    }
    // The cap applies to everything appended across all roots. With 4000 paths already appended, a
    // root with 200 more gives 4200 > 4096 and fails.
    if (out.size() - kept + lists[root].size() > kMaxEnumeratedPaths) return fail(PathEnumeration::TooManyPaths);
    out.insert(out.end(), lists[root].begin(), lists[root].end());
  }
  return PathEnumeration::Complete;
}

}  // namespace GRAPH
