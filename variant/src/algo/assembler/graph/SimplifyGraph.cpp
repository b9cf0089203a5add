/*
 * Simplifies a sequence graph by repeated cycles of local rewrites: diamond and tail merges,
 * suffix splitting, suffix merging and chain zipping. untilNoChange drives each rewrite over the
 * vertices and restarts after every success. simplifyGraphOnce runs the stages in order and,
 * outside debug mode, stops after the first stage that changes anything. simplifyGraph repeats
 * cycles until one changes nothing, until a graph equal to the previous cycle's appears from cycle
 * 6 on, or until kMaxSimplifyCycles is reached, which counts as failure.
 */
#include "algo/assembler/graph/SimplifyGraph.h"

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include "algo/assembler/graph/SplitSharedSequence.h"
#include "base/logging.h"

namespace GRAPH {

namespace {

using Vertex = SequenceGraph::Vertex;
using Edge = SequenceGraph::Edge;

const Logger& logger() {
  // The logger is built on first use and shared by every later call.
  static const Logger log("SeqGraphUtil");
  return log;
}

// Applies `step` at each vertex in vertex order, starting over from the
// first vertex after every success, until a full pass succeeds nowhere.
bool untilNoChange(SequenceGraph& graph, const std::function<bool(Vertex)>& step) {
  bool changed = false;
  for (bool again = true; again;) {
    again = false;
    for (Vertex v : graph.vertexList())
      if (step(v)) {
        changed = again = true;
        break;
      }
  }
  return changed;
}

std::string cycleName(const char* format, const std::string& prefix, int32_t cycle) {
  char buf[1024];
  // Names longer than the buffer are truncated by snprintf.
  std::snprintf(buf, sizeof buf, format, prefix.c_str(), cycle);
  return buf;
}

}  // namespace

void dumpSimplification(const SequenceGraph& graph, const std::string& name, bool debug, FILE* stream) {
  if (!debug) return;
  // The same "C name" header as every other graph dump, so that a trace
  // splits into dot texts at these lines.
  std::string text = "C " + name + "\n";
  writeGraphDot(graph, text, 0, true);
  std::fwrite(text.data(), 1, text.size(), stream);
}

bool zipChains(SequenceGraph& graph) {
  std::vector<Vertex> starts;
  for (Vertex v : graph.vertexRange()) {
    if (graph.outDegree(v) != 1) continue;
    // A chain starts at a vertex with one out-edge whose in-degree is not 1, or whose single
    // predecessor branches; vertices inside a run are never starts.
    if (graph.inDegree(v) != 1 || graph.outDegree(graph.source(*graph.inEdges(v).begin())) > 1) starts.push_back(v);
  }
  bool merged = false;
  for (Vertex start : starts) {
    if (graph.outDegree(start) != 1) continue;  // an earlier merge rewired it
    std::vector<Vertex> chain{start};
    const bool isRef = graph.data(start).isRef;
    while (graph.outDegree(chain.back()) == 1) {
      Vertex t = graph.target(*graph.outEdges(chain.back()).begin());
      // The run ends at a self-loop, at a merge point, or where the reference flag changes, so a
      // zipped run never mixes reference and non-reference vertices.
      if (t == chain.back() || graph.inDegree(t) != 1 || graph.data(t).isRef != isRef) break;
      if (t == start) break;  // a closed loop
      chain.push_back(t);
    }
    if (chain.size() == 1) continue;
    std::string sequence;
    for (Vertex v : chain) sequence += graph.data(v).sequence;
    const Vertex first = chain.front();
    const Vertex last = chain.back();
    Vertex zipped = graph.addVertex({std::move(sequence), 0, false, -1});
    // Only last -> first can join two chain vertices from outside the run;
    // it becomes a loop on the zipped vertex.
    auto mapped = [&](Vertex v) { return v == first || v == last ? zipped : v; };
    std::vector<std::pair<Vertex, SimpleEdge>> outs, ins;
    // Edges are copied into vectors before new ones are added, so the edge ranges being read are
    // not changed during the loop.
    for (Edge e : graph.outEdges(last)) outs.emplace_back(mapped(graph.target(e)), graph.data(e));
    for (Edge e : graph.inEdges(first))
      if (graph.source(e) != last) ins.emplace_back(graph.source(e), graph.data(e));
    for (auto& [t, d] : outs) graph.addOrUpdateEdge(zipped, t, d);
    for (auto& [s, d] : ins) graph.addOrUpdateEdge(s, zipped, d);
    // Removing the run's vertices also drops their edges, including those inside the run.
    for (Vertex v : chain) graph.removeVertex(v);
    merged = true;
  }
  return merged;
}

bool mergeSuffixes(SequenceGraph& graph, Vertex v) {
  // Predecessors with identical sequences that lead only to v are fused with v into one vertex.
  // For example, two predecessors AC both feeding v=GT become one vertex ACGT that takes over all
  // their in-edges.
  const std::vector<Vertex> preds = predecessorSet(graph, v);
  if (preds.empty()) return false;
  const std::string& common = graph.data(preds.front()).sequence;
  for (Vertex p : preds) {
    if (p == v || graph.data(p).sequence != common) return false;
    if (graph.outDegree(p) != 1 || graph.inDegree(p) == 0) return false;
    // A predecessor fed by v or by another predecessor closes a loop the
    // merge cannot keep.
    for (Edge e : graph.inEdges(p))
      if (graph.source(e) == v || std::find(preds.begin(), preds.end(), graph.source(e)) != preds.end()) return false;
  }
  // A self-loop on v also blocks the merge.
  for (Edge e : graph.outEdges(v))
    if (graph.target(e) == v) return false;

  Vertex merged = graph.addVertex({common + graph.data(v).sequence, 0, false, -1});
  std::vector<Edge> toRemove;
  for (Vertex p : preds)
    for (Edge e : graph.inEdges(p)) {
      graph.addOrUpdateEdge(graph.source(e), merged, graph.data(e));
      toRemove.push_back(e);
    }
  std::vector<std::pair<Vertex, SimpleEdge>> outs;
  for (Edge e : graph.outEdges(v)) outs.emplace_back(graph.target(e), graph.data(e));
  for (auto& [t, d] : outs) graph.addOrUpdateEdge(merged, t, d);
  // Old in-edges are removed only after all replacements have been added.
  for (Edge e : toRemove) graph.removeEdge(e);
  for (Vertex p : preds) graph.removeVertex(p);
  graph.removeVertex(v);
  return true;
}

bool sameGraph(const SequenceGraph& a, const SequenceGraph& b) {
  // The comparison is positional: the same vertices and edges stored in another order count as
  // different graphs.
  if (a.kmerSize != b.kmerSize || a.vertexCount() != b.vertexCount() || a.edgeCount() != b.edgeCount()) return false;
  auto va = a.vertexRange().begin();
  for (Vertex vb : b.vertexRange())
    if (a.data(*va++).id != b.data(vb).id) return false;
  // Ids are unique within a graph and equal position by position, so equal
  // end ids mean equal end positions.
  auto ea = a.edgeRange().begin();
  for (Edge eb : b.edgeRange()) {
    Edge e = *ea++;
    const SimpleEdge& da = a.data(e);
    const SimpleEdge& db = b.data(eb);
    if (da.multiplicity != db.multiplicity || da.isRef != db.isRef) return false;
    if (a.data(a.source(e)).id != b.data(b.source(eb)).id || a.data(a.target(e)).id != b.data(b.target(eb)).id)
      return false;
  }
  return true;
}

std::unique_ptr<SequenceGraph> cloneGraph(const SequenceGraph& graph) {
  return std::make_unique<SequenceGraph>(graph);
}

bool simplifyGraphOnce(SequenceGraph& graph, int32_t cycle, const std::string& namePrefix, bool debug,
                       FILE* stream) {
  dumpSimplification(graph, cycleName("%ssimplifyGraph.%d.1.dot", namePrefix, cycle), debug, stream);
  bool changed = false;
  const auto stage = [&](const char* dumpFormat, const std::function<bool()>& run) {
    if (changed && !debug) return;
    changed = run() || changed;
    if (dumpFormat) dumpSimplification(graph, cycleName(dumpFormat, namePrefix, cycle), debug, stream);
  };
  stage("%ssimplifyGraph.%d.2.diamonds.dot",
        [&] { return untilNoChange(graph, [&](Vertex v) { return mergeDiamond(graph, v); }); });
  stage("%ssimplifyGraph.%d.2.tails.dot",
        [&] { return untilNoChange(graph, [&](Vertex v) { return mergeTail(graph, v); }); });
  stage("%ssimplifyGraph.%d.3.split_suffix.dot", [&] {
    // split is tried at most once per vertex id in this stage, so the restarts of untilNoChange do
    // not retry it on the same vertex.
    std::set<int32_t> tried;
    return untilNoChange(graph, [&](Vertex v) {
      if (!tried.insert(graph.data(v).id).second) return false;
      return split(graph, v);
    });
  });
  stage("%ssimplifyGraph.%d.4.merge_suffix.dot",
        [&] { return untilNoChange(graph, [&](Vertex v) { return mergeSuffixes(graph, v); }); });
  // The final zip of each cycle is not dumped.
  stage(nullptr, [&] { return zipChains(graph); });
  return changed;
}

bool simplifyGraph(bool debug, SequenceGraph& graph, const std::string& namePrefix, int32_t maxCycles,
                   FILE* stream) {
  // Chains are zipped even when no cycles are allowed.
  zipChains(graph);
  if (maxCycles < 1) return true;
  std::unique_ptr<SequenceGraph> previous;
  for (int32_t cycle = 0; cycle < maxCycles; ++cycle) {
    // Reaching the cycle cap counts as failure, whatever maxCycles asked for.
    if (cycle >= kMaxSimplifyCycles) {
      if (debug) {
        logger().warn("Infinite loop detected in simpliciation routines.  Writing current graph to debugMeMark.dot");
        const std::string path = namePrefix + "debugMeMark.dot";
        if (FILE* f = std::fopen(path.c_str(), "w")) {
          writeGraphDot(graph, f, 0, true);
          std::fclose(f);
        }
      }
      return false;
    }
    // A cycle that changes nothing ends the loop with success.
    if (!simplifyGraphOnce(graph, cycle, namePrefix, debug, stream)) break;
    // From cycle 6 on, each graph is compared with a copy taken after the previous cycle, and an
    // equal graph counts as settled; copies are made only from then on.
    if (cycle >= 6) {
      if (previous && sameGraph(*previous, graph)) return true;
      previous = cloneGraph(graph);
    }
  }
  return true;
}

}  // namespace GRAPH
