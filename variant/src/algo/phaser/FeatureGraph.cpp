/*
 * Builds and refines a region's feature graph: one vertex per determined feature and edges
 * weighted by how many read threads step between two features, then weak edges pruned and
 * converging branches split apart by the threads that cross them. buildFtGraph fixes the order of
 * initFtGraph, indexFeatures, pruneFtGraph and splitByReadThread. Splitting takes x shapes (a
 * chain entered by several edges and left by several) from a queue, shortest chain first, counts
 * which in-branch each crossing thread continues to which out-branch, rewires or copies the chain
 * per linked pair, and queues shapes the rewiring creates. Removed edges are only flagged, so edge
 * ids stay stable.
 */
#include "algo/phaser/FeatureGraph.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "base/error.h"

namespace phaser {

namespace {

[[noreturn]] void brokenInvariant(const char* what) {
  throw RuntimeError(ERROR_MESSAGE("VariantPhaser: feature graph invariant broken: %s\n", what));
}

void dumpToFile(const FeatureGraph& g, const std::string& fileName) {
  // A dot file is a diagnostic: one that cannot be written is skipped.
  FILE* f = std::fopen(fileName.c_str(), "w");
  if (!f) return;
  const std::string text = dumpFtGraph(g);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Min-heap of x shapes by (stage, priority), stepping exactly as the
// textbook array heap does so that ties come off in a fixed order.
class XShapeQueue {
 public:
  bool empty() const { return heap_.empty(); }
  size_t size() const { return heap_.size(); }
  void push(std::unique_ptr<XShape> x) {
    heap_.push_back(std::move(x));
    size_t k = heap_.size() - 1;
    while (k > 0) {
      const size_t parent = (k - 1) / 2;
      if (!less(*heap_[k], *heap_[parent])) break;
      std::swap(heap_[k], heap_[parent]);
      k = parent;
    }
  }
  // The queue must not be empty. The former last element sinks from the root, taking the right
  // child only when strictly less and stopping once no child is less than it.
  std::unique_ptr<XShape> pop() {
    std::unique_ptr<XShape> top = std::move(heap_.front());
    std::unique_ptr<XShape> last = std::move(heap_.back());
    heap_.pop_back();
    if (heap_.empty()) return top;
    size_t k = 0;
    while (true) {
      size_t child = 2 * k + 1;
      if (child >= heap_.size()) break;
      if (child + 1 < heap_.size() && less(*heap_[child + 1], *heap_[child])) ++child;
      if (less(*last, *heap_[child])) break;
      heap_[k] = std::move(heap_[child]);
      k = child;
    }
    heap_[k] = std::move(last);
    return top;
  }

 private:
  // A deferred shape (stage 1) sorts after every stage-0 one.
  static bool less(const XShape& a, const XShape& b) {
    return a.stage != b.stage ? a.stage < b.stage : a.priority < b.priority;
  }
  std::vector<std::unique_ptr<XShape>> heap_;
};

}  // namespace

// Vertex ids are dense indexes into the parallel per-vertex arrays.
size_t FeatureGraph::addNode(const Feature& feature) {
  const size_t v = v2features.size();
  v2features.push_back(feature);
  inWeight.push_back(0);
  outWeight.push_back(0);
  out_.emplace_back();
  in_.emplace_back();
  return v;
}

bool FeatureGraph::hasEdge(size_t u, size_t v) const {
  for (size_t id : out_[u])
    if (edges_[id].target == v) return true;
  return false;
}

// Adds to the live edge u->v if there is one, else appends a new edge, so live parallel edges
// never coexist. Example: two calls with w = 1 give one edge of weight 2 and add 2 to outWeight[u]
// and inWeight[v].
void FeatureGraph::addEdge(size_t u, size_t v, int w) {
  size_t id = edges_.size();
  for (size_t e : out_[u])
    if (edges_[e].target == v) id = e;
  if (id == edges_.size()) {
    edges_.push_back({u, v, 0, false});
    out_[u].push_back(id);
    in_[v].push_back(id);
  }
  edges_[id].weight += w;
  outWeight[u] += w;
  inWeight[v] += w;
}

// The edge stays in edges_ so other ids are unchanged, and outWeight and inWeight keep their
// totals.
void FeatureGraph::removeEdges(size_t u, size_t v) {
  auto drop = [this](std::vector<size_t>& list, size_t u, size_t v) {
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](size_t id) { return edges_[id].source == u && edges_[id].target == v; }),
               list.end());
  };
  for (size_t id : out_[u])
    if (edges_[id].target == v) edges_[id].removed = true;
  drop(out_[u], u, v);
  drop(in_[v], u, v);
}

std::vector<size_t> FeatureGraph::edgeList() const {
  std::vector<size_t> ids;
  for (size_t id = 0; id < edges_.size(); ++id)
    if (!edges_[id].removed) ids.push_back(id);
  return ids;
}

// The region must not yet have a graph. Each thread adds 1 to the edge between each pair of
// consecutive determined features that have vertices.
void initFtGraph(RegionGraph& rg) {
  if (rg.graph) brokenInvariant("graph == NULL");
  rg.graph = std::make_unique<FeatureGraph>();
  FeatureGraph& g = *rg.graph;
  std::map<Feature, size_t> vertexOf;
  for (const Feature& f : *rg.features) {
    if (f.allele < 0) continue;
    vertexOf[f] = g.addNode(f);
  }
  for (const FeatureThread& t : *rg.threads) {
    for (size_t i = 0; i + 1 < t.features.size(); ++i) {
      const Feature& a = t.features[i];
      const Feature& b = t.features[i + 1];
      if (a.allele < 0 || b.allele < 0) continue;  // an undetermined window breaks the thread
      const auto ia = vertexOf.find(a);
      const auto ib = vertexOf.find(b);
      if (ia == vertexOf.end() || ib == vertexOf.end()) continue;
      g.addEdge(ia->second, ib->second, 1);
    }
  }
}

// featureIndex keeps the later index of a repeated feature; occurrences[i] lists every (thread,
// position) of feature i, read by countInOutLinks.
void indexFeatures(RegionGraph& rg) {
  rg.featureIndex.clear();
  for (size_t i = 0; i < rg.features->size(); ++i) rg.featureIndex[(*rg.features)[i]] = i;
  rg.occurrences.assign(rg.features->size(), {});
  for (size_t t = 0; t < rg.threads->size(); ++t) {
    const auto& fs = (*rg.threads)[t].features;
    for (size_t j = 0; j < fs.size(); ++j) {
      const auto it = rg.featureIndex.find(fs[j]);
      if (it != rg.featureIndex.end()) rg.occurrences[it->second].push_back({t, j});
    }
  }
}

// h must start empty so its vertex ids equal g's. Example: pruneFactor 3, pruneRatio 0.25, weight
// 2, source outWeight 8: 2 >= 2 keeps the edge.
void pruneFtGraph(const FeatureGraph& g, int pruneFactor, FeatureGraph& h, double pruneRatio) {
  for (size_t v = 0; v < g.vertexCount(); ++v) h.addNode(g.v2features[v]);
  for (size_t id : g.edgeList()) {
    const FeatureGraph::Edge& e = g.edge(id);
    const int c = e.weight;
    // The third test reads the in-weight of the source, so every edge out of
    // a vertex that only starts threads stays.
    if (c >= pruneFactor || c >= pruneRatio * g.outWeight[e.source] || c >= pruneRatio * g.inWeight[e.source])
      h.addEdge(e.source, e.target, c);
  }
}

// Vertices labelled V<id>_<locus>_<allele>, allele-0 ones as boxes; edges carry their weight, red
// between two allele-0 vertices, blue otherwise.
std::string dumpFtGraph(const FeatureGraph& g) {
  std::string out = "digraph FeatureThread{";
  char line[256];
  for (size_t i = 0; i < g.vertexCount(); ++i) {
    const Feature& f = g.v2features[i];
    std::snprintf(line, sizeof line, "\tV%d [%s label=\"V%d_%d_%d\"];\n", int(i), f.allele == 0 ? "shape=box" : "",
                  int(i), int(f.locus), f.allele);
    out += line;
  }
  for (size_t id : g.edgeList()) {
    const FeatureGraph::Edge& e = g.edge(id);
    const bool red = g.v2features[e.source].allele == 0 && g.v2features[e.target].allele == 0;
    std::snprintf(line, sizeof line, "\tV%d -> V%d [color=%s label=\"%d\"];\n", int(e.source), int(e.target),
                  red ? "red" : "blue", e.weight);
    out += line;
  }
  out += "}";
  return out;
}

// Follows single out-edges from a (in-degree >= 2) through vertices of in-degree 1 until one with
// several out-edges closes the chain; fails at a sink, at extra in-edges or on returning to a.
// Priority is the locus span, so shorter chains are split first.
bool findXShape(const RegionGraph& rg, size_t a, XShape& x) {
  const FeatureGraph& g = *rg.graph;
  if (g.inDegree(a) < 2) return false;
  x.vs.clear();
  size_t c = a;
  size_t n = g.outDegree(a);
  if (n == 0) return false;
  while (true) {
    x.vs.push_back(c);
    if (n > 1) {
      x.features.clear();
      for (size_t v : x.vs) x.features.push_back(g.v2features[v]);
      x.len = uint64_t(uint32_t(x.features.back().locus - x.features.front().locus));
      x.priority = double(x.len);
      x.stage = 0;
      return true;
    }
    c = g.edge(g.outEdges(c).front()).target;
    n = g.outDegree(c);
    if (n == 0 || c == a || g.inDegree(c) != 1) return false;
  }
}

// Rechecks the shape, as splits may have changed it since it was queued. in_vs and out_vs follow
// the edge-list order that match() indexes, so in_out[i][j] pairs in_vs[i] with out_vs[j].
bool initXShape(const RegionGraph& rg, XShape& x) {
  const FeatureGraph& g = *rg.graph;
  const size_t front = x.vs.front(), back = x.vs.back();
  if (g.inDegree(front) < 2 || g.outDegree(back) < 2) return false;
  x.in_num = g.inDegree(front);
  x.out_num = g.outDegree(back);
  x.in_out.assign(x.in_num, std::vector<XShape::LinkCell>(x.out_num));
  x.in_vs.clear();
  x.out_vs.clear();
  for (size_t id : g.inEdges(front)) x.in_vs.push_back(g.edge(id).source);
  for (size_t id : g.outEdges(back)) x.out_vs.push_back(g.edge(id).target);
  return true;
}

bool isFullyLinked(const XShape& x) {
  for (size_t i = 0; i < x.in_num; ++i) {
    bool any = false;
    for (size_t j = 0; j < x.out_num; ++j) any = any || x.in_out[i][j].in_out_link;
    if (!any) return false;
  }
  for (size_t j = 0; j < x.out_num; ++j) {
    bool any = false;
    for (size_t i = 0; i < x.in_num; ++i) any = any || x.in_out[i][j].in_out_link;
    if (!any) return false;
  }
  return true;
}

// Candidates are edges of v (out-edges forward, in-edges backward) whose far vertex carries
// thread[pos]; while two or more remain, each frontier steps to vertices matching the next thread
// feature and empty ones drop out. A single result means the thread picks one branch.
std::vector<MatchCandidate> match(const RegionGraph& rg, size_t v, const std::vector<Feature>& thread, int pos,
                                  bool forward) {
  if (!(pos >= 0 && pos < int(thread.size()))) brokenInvariant("(pos>=0) && (pos < (int)r.size())");
  const FeatureGraph& g = *rg.graph;
  auto farEnd = [&](size_t id) { return forward ? g.edge(id).target : g.edge(id).source; };
  auto edgesOf = [&](size_t u) -> const std::vector<size_t>& { return forward ? g.outEdges(u) : g.inEdges(u); };
  std::vector<MatchCandidate> candidates;
  const auto& first = edgesOf(v);
  for (size_t k = 0; k < first.size(); ++k) {
    const size_t w = farEnd(first[k]);
    if (g.v2features[w] == thread[pos]) candidates.push_back({k, {w}});
  }
  for (int h = forward ? pos + 1 : pos - 1;; h += forward ? 1 : -1) {
    if (h < 0 || h >= int(thread.size())) break;
    if (candidates.size() < 2) break;
    std::vector<MatchCandidate> kept;
    for (MatchCandidate& c : candidates) {
      std::set<size_t> next;
      for (size_t u : c.frontier)
        for (size_t id : edgesOf(u))
          if (g.v2features[farEnd(id)] == thread[h]) next.insert(farEnd(id));
      if (next.empty()) continue;
      c.frontier.assign(next.begin(), next.end());
      kept.push_back(std::move(c));
    }
    candidates = std::move(kept);
  }
  return candidates;
}

// Counts a crossing when the thread holds the whole chain at c, has features on both sides, and
// match() picks one in- and one out-branch. Example: L = 2, a 5-feature thread, c = 3: 5 - 3 = 2
// <= 2, skipped.
void countInOutLinks(const RegionGraph& rg, XShape& x) {
  const auto found = rg.featureIndex.find(x.features.front());
  if (found == rg.featureIndex.end()) return;
  const size_t L = x.vs.size();
  for (const RidPos& rp : rg.occurrences[found->second]) {
    const auto& t = (*rg.threads)[rp.rid].features;
    const size_t c = rp.pos;
    if (t.size() - c <= L) continue;  // the thread must go on after the chain
    if (!std::equal(x.features.begin(), x.features.end(), t.begin() + c)) continue;
    if (c == 0) continue;  // and show something before it
    const auto forward = match(rg, x.vs.back(), t, int(c + L), true);
    if (forward.size() != 1) continue;
    const auto backward = match(rg, x.vs.front(), t, int(c) - 1, false);
    if (backward.size() != 1) continue;
    auto& cell = x.in_out[backward.front().index][forward.front().index];
    cell.in_out_cnt = uint16_t(cell.in_out_cnt + 1);
  }
}

// xshapeFronts holds the fronts currently queued, so a front is not queued twice.
void splitByReadThread(RegionGraph& rg) {
  FeatureGraph& g = *rg.graph;
  XShapeQueue queue;
  std::set<size_t> xshapeFronts;
  for (size_t m = 0; m < g.vertexCount(); ++m) {
    auto x = std::make_unique<XShape>();
    if (!findXShape(rg, m, *x)) continue;
    xshapeFronts.insert(x->vs.front());
    queue.push(std::move(x));
  }
  int dumpCounter = 0;
  while (!queue.empty()) {
    std::unique_ptr<XShape> w = queue.pop();
    // A deferred shape is discarded here without recounting, but its front stays blocked in
    // xshapeFronts until it is popped after all stage-0 shapes.
    if (!initXShape(rg, *w) || w->stage == 1) {
      xshapeFronts.erase(w->vs.front());
      continue;
    }
    countInOutLinks(rg, *w);
    int total = 0;
    for (const auto& row : w->in_out)
      for (const auto& cell : row) total += cell.in_out_cnt;
    bool split;
    // Over 9 crossings a cell links at pruneFactor or pruneRatio of the total and the shape always
    // splits; e.g. total 12, ratio 0.2 links 3 but not 2 (pruneFactor > 2). Otherwise any count
    // links, and splitting needs every branch linked.
    if (total > 9) {
      split = true;
      for (auto& row : w->in_out)
        for (auto& cell : row)
          cell.in_out_link = cell.in_out_cnt >= rg.pruneFactor || double(cell.in_out_cnt) >= rg.pruneRatio * total;
    } else {
      for (auto& row : w->in_out)
        for (auto& cell : row) cell.in_out_link = cell.in_out_cnt != 0;
      split = isFullyLinked(*w);
    }
    if (!split) {
      ++w->stage;
      queue.push(std::move(w));
      continue;
    }
    // A branch with no linked cell is left with no edge to any chain copy.
    const size_t front = w->vs.front(), back = w->vs.back();
    std::set<size_t> neighbours;
    for (size_t v : w->in_vs) {
      g.removeEdges(v, front);
      neighbours.insert(v);
    }
    for (size_t v : w->out_vs) {
      g.removeEdges(back, v);
      neighbours.insert(v);
    }
    // The first linked pair reuses the original chain with its old inner weights; copies carry the
    // cell's count on every inner edge.
    bool chainUsed = false;
    for (size_t i = 0; i < w->in_num; ++i) {
      for (size_t j = 0; j < w->out_num; ++j) {
        const auto& cell = w->in_out[i][j];
        if (!cell.in_out_link) continue;
        const int weight = cell.in_out_cnt;
        size_t s = front, t = back;
        if (chainUsed) {
          // Every further linked pair gets a chain of its own.
          size_t previous = 0;
          for (size_t k = 0; k < w->vs.size(); ++k) {
            const size_t copy = g.addNode(g.v2features[w->vs[k]]);
            if (k == 0) s = copy;
            else g.addEdge(previous, copy, weight);
            previous = copy;
          }
          t = previous;
        }
        chainUsed = true;
        g.addEdge(w->in_vs[i], s, weight);
        // An in-branch equal to the chain's end, or an out-branch equal to its start, would close
        // a loop.
        if (!((w->in_vs[i] != t) && (s != w->out_vs[j])))
          brokenInvariant("(xshape->in_vs[in] != t) && (s != xshape->out_vs[out])");
        g.addEdge(t, w->out_vs[j], weight);
      }
    }
    xshapeFronts.erase(front);
    // A split can make new x shapes where the branches now meet.
    for (size_t u : neighbours) {
      // Walks back over single in-edges through one-out-edge vertices to where branches meet;
      // gives up on returning to u or at a branching vertex.
      size_t v = u;
      if (g.inDegree(v) == 1) v = g.edge(g.inEdges(v).front()).source;
      bool gaveUp = false;
      while (g.inDegree(v) == 1) {
        if (v == u || g.outDegree(v) != 1) {
          gaveUp = true;
          break;
        }
        v = g.edge(g.inEdges(v).front()).source;
      }
      if (gaveUp || g.inDegree(v) < 2 || xshapeFronts.count(v)) continue;
      auto x = std::make_unique<XShape>();
      if (!findXShape(rg, v, *x)) continue;
      xshapeFronts.insert(v);
      queue.push(std::move(x));
    }
    if (rg.debug) dumpToFile(g, "split_" + rg.name + "_" + std::to_string(dumpCounter++) + ".dot");
  }
}

// Pruning keeps vertex ids, so the index built before it stays valid for splitting.
void buildFtGraph(RegionGraph& rg) {
  initFtGraph(rg);
  indexFeatures(rg);
  if (rg.debug) dumpToFile(*rg.graph, "split_" + rg.name + "_init.dot");
  auto pruned = std::make_unique<FeatureGraph>();
  pruneFtGraph(*rg.graph, rg.pruneFactor, *pruned, rg.pruneRatio);
  rg.graph = std::move(pruned);
  if (rg.debug) dumpToFile(*rg.graph, "split_" + rg.name + "_prune.dot");
  splitByReadThread(rg);
  if (rg.debug) dumpToFile(*rg.graph, "split_" + rg.name + "_done.dot");
}

}  // namespace phaser
