/*
 * Splits a k-mer graph into branch-free chains, scores each chain's ends by the log10 odds that
 * the branch is real rather than a sequencing error, and picks the chains judged to be errors.
 * collectChains walks outward from the vertices without in-edges, using extendChain for each
 * out-edge. findErrorChains grows an accepted set from the heaviest chain and the seed vertices
 * through a priority queue of end scores. selectErrorChains runs it twice, re-estimating the error
 * rate from the first pass, and removeChainEdges deletes the chosen edges. markSupportedChains
 * works separately; removeChainEdges resets every edge colour, so its marks do not survive that
 * call.
 */
#include "algo/assembler/graph/ChainPruning.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <queue>
#include <unordered_map>
#include <unordered_set>

namespace GRAPH {

using Vertex = SeqKmerGraph::Vertex;
using Edge = SeqKmerGraph::Edge;

GraphChain extendChain(const SeqKmerGraph& graph, Vertex firstVertex, Edge edge) {
  GraphChain chain{firstVertex, graph.target(edge), {edge}};
  // Stops at a branch, a merge, a sink, or on returning to the start; the first-vertex check ends
  // a chain that loops back.
  while (chain.last != firstVertex && graph.outDegree(chain.last) == 1 && graph.inDegree(chain.last) <= 1) {
    const Edge next = *boost::out_edges(chain.last, graph).first;
    chain.edges.push_back(next);
    chain.last = graph.target(next);
  }
  return chain;
}

std::vector<GraphChain> collectChains(const SeqKmerGraph& graph) {
  std::vector<GraphChain> chains;
  std::deque<Vertex> queue;
  for (Vertex v : graph.vertexRange())
    if (graph.inDegree(v) == 0) queue.push_back(v);
  // Looked up only: addresses never decide an order here.
  std::unordered_set<Vertex> seen;
  // Each end vertex is queued at most once through `seen`, so a merge point reached by several
  // chains starts its own chains only once. Vertices reachable only through a cycle with no source
  // are never reached.
  while (!queue.empty()) {
    const Vertex v = queue.front();
    queue.pop_front();
    for (Edge e : graph.outEdges(v)) {
      chains.push_back(extendChain(graph, v, e));
      // A chain's last vertex is the target of an edge, so it is never an in-degree-0 vertex
      // already in the queue.
      if (seen.insert(chains.back().last).second) queue.push_back(chains.back().last);
    }
  }
  return chains;
}

void removeChainEdges(SeqKmerGraph& graph, const std::vector<GraphChain>& chains) {
  // Every colour is reset first, so a colour left by markSupportedChains cannot send an extra edge
  // to removal.
  for (Edge e : graph.edgeRange()) graph.colour(e) = boost::white_color;
  for (const GraphChain& chain : chains)
    for (Edge e : chain.edges) graph.colour(e) = boost::black_color;
  // Edges are collected before removal so the edge range is not walked while it changes; an edge
  // named by several chains is removed once, in edge-range order.
  std::vector<Edge> doomed;
  for (Edge e : graph.edgeRange())
    if (graph.colour(e) == boost::black_color) doomed.push_back(e);
  for (Edge e : doomed) graph.removeEdge(e);
}

double digamma(double x) {
  GRAPH_REQUIRE(x > 0.);
  // Near zero the -1/x pole dominates and 0.5772156649015329 is the Euler–Mascheroni constant, so
  // no recurrence is needed.
  if (x <= 1e-5) return -1 / x - 0.5772156649015329;
  // digamma(x) = digamma(x + 1) - 1/x up to 49, then the asymptotic series;
  // the terms are subtracted from the innermost outwards, as the recurrence
  // nests them.
  std::vector<double> steps;
  // Example: x = 47.5 records 47.5 and 48.5 and stops at 49.5, where the series is evaluated.
  while (x < 49) {
    steps.push_back(x);
    x += 1;
  }
  const double x2 = x * x;
  const double x4 = x2 * x2;
  double value = std::log(x) - 1 / (2 * x) - 1 / (12 * x2) + 1 / (120 * x4) - 1 / (252 * x4 * x2);
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) value -= 1 / *it;
  return value;
}

double logOdds(int64_t nRef, int64_t nAlt, double epsilon) {
  const double ref = static_cast<double>(nRef);
  const double alt = static_cast<double>(nAlt);
  // r is exp(ψ(ref+1) − ψ(alt+1)), which feeds the weight z of the error term.
  const double r = std::exp(digamma(ref + 1) - digamma(alt + 1));
  const double z = (1 - epsilon) / (1 - (1 - r) * epsilon);
  const double u = z * (1 - z);
  // The lgamma terms give the log of the Beta function B(ref+1, alt+1); the alt terms weigh the
  // alternative count against the error rate.
  const double sum = std::lgamma(ref + 1) + std::lgamma(alt + 1) - std::lgamma(ref + alt + 2) +
                     alt * z * (std::log1p(-epsilon) - std::log(epsilon)) + alt * u * (11 + 33 * u) / (2 + 20 * u);
  // 0.4342944819032518 is log10(e), turning the natural-log sum into log10.
  return 0.4342944819032518 * sum;
}

std::pair<double, double> chainEndLogOdds(const SeqKmerGraph& graph, const GraphChain& chain, double epsilon) {
  double left = 0, right = 0;
  if (graph.inDegree(chain.first) != 0) {
    // At the left end the branch is the chain's first edge among all out-edges of its first
    // vertex. Example: out-edges of multiplicity 30 and 2, with this chain on the 2, give
    // logOdds(30, 2, epsilon).
    const int64_t alt = graph.data(chain.edges.front()).multiplicity;
    int64_t n = 0;
    for (Edge e : graph.outEdges(chain.first)) n += graph.data(e).multiplicity;
    left = logOdds(n - alt, alt, epsilon);
  }
  if (graph.outDegree(chain.last) != 0) {
    const int64_t alt = graph.data(chain.edges.back()).multiplicity;
    int64_t n = 0;
    // At the right end the competing edges are the in-edges of the last vertex.
    for (Edge e : graph.inEdges(chain.last)) n += graph.data(e).multiplicity;
    right = logOdds(n - alt, alt, epsilon);
  }
  return {left, right};
}

namespace {

int32_t maxMultiplicity(const SeqKmerGraph& graph, const GraphChain& chain) {
  int32_t m = 0;
  for (Edge e : chain.edges) m = std::max(m, graph.data(e).multiplicity);
  return m;
}

std::string_view firstKmer(const SeqKmerGraph& graph, const GraphChain& chain) {
  return graph.data(chain.first).kmer->view();
}

// Requires a non-empty vector, since chains[0] seeds the search.
size_t heaviestIndex(const SeqKmerGraph& graph, const std::vector<GraphChain>& chains) {
  size_t best = 0;
  int32_t bestMax = maxMultiplicity(graph, chains[0]);
  for (size_t i = 1; i < chains.size(); ++i) {
    const int32_t m = maxMultiplicity(graph, chains[i]);
    if (m != bestMax) {
      if (m > bestMax) best = i, bestMax = m;
      continue;
    }
    if (chains[i].edges.size() != chains[best].edges.size()) {
      if (chains[i].edges.size() > chains[best].edges.size()) best = i;
      continue;
    }
    // The greater k-mer wins; strict comparisons keep the earliest index among full ties.
    if (firstKmer(graph, chains[i]) > firstKmer(graph, chains[best])) best = i;
  }
  return best;
}

bool hasReferenceEdge(const SeqKmerGraph& graph, const GraphChain& chain) {
  for (Edge e : chain.edges)
    if (graph.data(e).isRef) return true;
  return false;
}

}  // namespace

const GraphChain& heaviestChain(const SeqKmerGraph& graph, const std::vector<GraphChain>& chains) {
  GRAPH_REQUIRE(!chains.empty());
  return chains[heaviestIndex(graph, chains)];
}

std::vector<GraphChain> findErrorChains(const SeqKmerGraph& graph, const std::vector<GraphChain>& chains,
                                        double errorRate, int32_t maxUnprunedVariants, double logOddsThreshold,
                                        double seedLogOddsThreshold) {
  // A graph whose every vertex has an in-edge (only a cycle does that) has
  // no chains: nothing is called an error and the graph stays as it is.
  if (chains.empty()) return {};

  // The rate is quantised to a whole phred value.
  double epsilon = 0;
  // Example: rate 0.0012 gives −10·log10 = 29.2, rounded to 29, so epsilon = 10^−2.9 ≈ 0.00126
  // (2.302585092994046 is ln 10). A rate of zero or below leaves epsilon at 0.
  if (errorRate > 0) {
    const double phred = std::floor(-10 * std::log10(errorRate) + 0.5);
    const double q = std::clamp(phred, -1e9, 1e9);
    epsilon = std::exp(-static_cast<int64_t>(q) * 2.302585092994046 * 0.1);
  }

  struct Scored {
    size_t chain;
    double score;
  };
  struct Ends {
    std::vector<Scored> goodOut, goodIn;
    int32_t seeds = 0;
  };
  // Keyed by vertex for lookups only; the seeds are ordered by id below.
  std::unordered_map<Vertex, Ends> ends;
  // goodOut holds the chains whose left end passes logOddsThreshold at their first vertex, and
  // goodIn those whose right end passes at their last vertex. A chain passing the seed threshold
  // at both ends counts once at each end.
  for (size_t i = 0; i < chains.size(); ++i) {
    const auto [left, right] = chainEndLogOdds(graph, chains[i], epsilon);
    if (left >= logOddsThreshold) ends[chains[i].first].goodOut.push_back({i, left});
    if (right >= logOddsThreshold) ends[chains[i].last].goodIn.push_back({i, right});
    if (left >= seedLogOddsThreshold && right >= seedLogOddsThreshold) {
      ++ends[chains[i].first].seeds;
      ++ends[chains[i].last].seeds;
    }
  }

  // Highest score first; equal scores by the first k-mer, smaller first; the
  // rest by order of pushing, so no tie depends on the heap.
  struct Entry {
    size_t chain;
    double score;
    uint64_t order;
  };
  // Returns true when a ranks below b, so the heap's top is the highest score.
  auto after = [&](const Entry& a, const Entry& b) {
    if (a.score != b.score) return a.score < b.score;
    const int c = firstKmer(graph, chains[a.chain]).compare(firstKmer(graph, chains[b.chain]));
    if (c != 0) return c > 0;
    return a.order > b.order;
  };
  std::priority_queue<Entry, std::vector<Entry>, decltype(after)> queue(after);
  uint64_t pushes = 0;
  // The heaviest chain is given the largest double so it is always popped first.
  queue.push({heaviestIndex(graph, chains), std::numeric_limits<double>::max(), pushes++});

  std::unordered_set<Vertex> visited;
  auto queueChainsOf = [&](Vertex v) {
    auto it = ends.find(v);
    if (it == ends.end()) return;
    for (const Scored& s : it->second.goodOut) queue.push({s.chain, s.score, pushes++});
    for (const Scored& s : it->second.goodIn) queue.push({s.chain, s.score, pushes++});
  };
  std::vector<Vertex> seeds;
  for (const auto& [v, e] : ends)
    if (e.seeds >= 3) seeds.push_back(v);
  // Seeds are vertices where at least three seed-grade chains meet; sorting by graph id makes
  // their queue order independent of hash order.
  std::sort(seeds.begin(), seeds.end(), [&](Vertex a, Vertex b) { return graph.data(a).id < graph.data(b).id; });
  for (Vertex v : seeds) {
    queueChainsOf(v);
    visited.insert(v);
  }

  std::vector<bool> processed(chains.size(), false);
  // A negative limit skips the growth, so every chain stays unprocessed and is returned as an
  // error.
  if (maxUnprunedVariants >= 0) {
    std::unordered_set<Vertex> starts;
    int32_t variants = 0;
    while (!queue.empty()) {
      const size_t c = queue.top().chain;
      queue.pop();
      // A chain can be queued from both its ends and from several vertices; later copies are
      // skipped.
      if (processed[c]) continue;
      processed[c] = true;
      const Vertex first = chains[c].first;
      // A chain leaving a vertex that already started an accepted chain counts as a variant.
      const bool repeated = !starts.insert(first).second;
      if (visited.insert(first).second) queueChainsOf(first);
      const Vertex last = chains[c].last;
      if (visited.insert(last).second) queueChainsOf(last);
      // The chain that crosses the limit is already processed, so it is accepted before the loop
      // stops.
      if (repeated && ++variants > maxUnprunedVariants) break;
    }
  }

  std::vector<GraphChain> errors;
  for (size_t i = 0; i < chains.size(); ++i)
    if (!processed[i]) errors.push_back(chains[i]);
  return errors;
}

// The second pass uses the rate estimated from the first.
std::vector<GraphChain> selectErrorChains(const SeqKmerGraph& graph, const std::vector<GraphChain>& chains,
                                          int32_t maxUnprunedVariants, double initialErrorRate,
                                          double logOddsThreshold, double seedLogOddsThreshold) {
  const std::vector<GraphChain> firstPass =
      findErrorChains(graph, chains, initialErrorRate, maxUnprunedVariants, logOddsThreshold, seedLogOddsThreshold);
  int64_t errorCount = 0;
  // Only each error chain's last edge is counted. Example: last edges of 2 and 3 out of a total of
  // 1000 give 0.005, which quantises to phred 23.
  for (const GraphChain& c : firstPass) errorCount += graph.data(c.edges.back()).multiplicity;
  int64_t total = 0;
  for (const GraphChain& c : chains)
    for (Edge e : c.edges) total += graph.data(e).multiplicity;
  // Guards the division when every multiplicity is zero; the rate then comes out as 0.
  if (total <= 0) total = 1;
  const double errorRate = static_cast<double>(errorCount) / static_cast<double>(total);
  std::vector<GraphChain> result;
  for (GraphChain& c :
       findErrorChains(graph, chains, errorRate, maxUnprunedVariants, logOddsThreshold, seedLogOddsThreshold))
    if (!hasReferenceEdge(graph, c)) result.push_back(std::move(c));
  return result;
}

// Starts are branch or merge vertices, the reference source, and sources with out-edges. Each walk
// stops at the same kinds of vertices, so every chain between two starts is checked once from its
// start. The vector is reused across walks.
void markSupportedChains(SeqKmerGraph& graph, int32_t pruneFactor) {
  auto isSource = [&](Vertex v) { return graph.isRefSource(v); };
  std::vector<Edge> chain;
  for (Vertex v : graph.vertexRange()) {
    const bool start = graph.outDegree(v) >= 2 || graph.inDegree(v) >= 2 || isSource(v) ||
                       (graph.inDegree(v) == 0 && graph.outDegree(v) >= 1);
    if (!start) continue;
    for (Edge e : graph.outEdges(v)) {
      chain.assign(1, e);
      bool supported = isSupported(graph.data(e), pruneFactor);
      Vertex w = graph.target(e);
      // Every cycle the walk could follow passes a vertex with two in-edges
      // or the reference source; the bound only guards a broken graph.
      while (graph.outDegree(w) == 1 && graph.inDegree(w) <= 1 && !isSource(w) && chain.size() <= graph.edgeCount()) {
        const Edge next = *boost::out_edges(w, graph).first;
        chain.push_back(next);
        supported = supported || isSupported(graph.data(next), pruneFactor);
        w = graph.target(next);
      }
      // One supported edge is enough to keep the whole chain; unsupported chains keep their
      // existing colour.
      if (supported)
        for (Edge c : chain) graph.colour(c) = boost::black_color;
    }
  }
}

}  // namespace GRAPH
