/*
 * Calls two haplotypes from a region's feature graph by dynamic programming over the loci in
 * order, where each state at a locus is an unordered pair of vertices holding the best two paths
 * that end in them. A HapPath keeps its vertices, features and break penalty, plus the threads
 * still agreeing with it (thread_pos) or that have agreed to their last feature (matched).
 * updateHaplotypeInfo extends both paths one locus and advances their threads, and threads
 * starting at that locus are attached afterwards. The best final state by score is accepted only
 * if balancedSupport holds for the threads unique to each path.
 */
#include "algo/phaser/DiploidDP.h"

#include <cmath>
#include <map>

#include "base/error.h"

namespace phaser {

namespace {

// Throws RuntimeError with the failed condition's text and never returns, so the checks below can
// be followed by plain indexing.
[[noreturn]] void brokenInvariant(const char* what) {
  throw RuntimeError(ERROR_MESSAGE("VariantPhaser: haplotype programming invariant broken: %s\n", what));
}

// A thread sits in thread_pos while it has features left to check, moves to matched once its last
// feature has agreed, and is dropped as soon as one disagrees.
struct HapPath {
  std::vector<size_t> vss;          // one vertex per locus so far
  std::vector<Feature> hap;         // their features
  std::vector<size_t> matched;      // threads that agreed to their end
  std::vector<std::pair<uint32_t, uint32_t>> thread_pos;  // (thread, last agreeing feature)
  int32_t penalty = 0;
};

struct DPNode {
  std::pair<size_t, size_t> vs;
  std::pair<HapPath, HapPath> haps;
};

// A thread feature with a negative allele is undetermined and agrees with anything; otherwise the
// two must be equal.
bool agrees(const Feature& threadFeature, const Feature& f) { return threadFeature == f || threadFeature.allele < 0; }

// Each active thread advances: one already at its last feature moves to matched whatever the new
// feature is, one whose next feature agrees steps forward, any other is dropped. Example: (t, 1)
// on a three-feature thread with an agreeing new feature becomes (t, 2), then moves to matched at
// the next call.
void updateHaplotypeInfo(const RegionGraph& rg, const HapPath& source, size_t w, const Feature& feature,
                         HapPath& target) {
  target.vss = source.vss;
  target.vss.push_back(w);
  target.hap = source.hap;
  target.hap.push_back(feature);
  target.matched = source.matched;
  target.penalty = source.penalty;
  target.thread_pos.clear();
  for (const auto& [t, i] : source.thread_pos) {
    const auto& ft = (*rg.threads)[t].features;
    if (!(i < ft.size())) brokenInvariant("r_pos.second < (int)ft.size()");
    if (i + 1 == ft.size()) target.matched.push_back(t);
    else if (agrees(ft[i + 1], feature)) target.thread_pos.push_back({t, i + 1});
  }
}

// Whether the thread from feature d on can be walked along the graph from v: true once the thread
// is used up, at its last feature or at a sink. Only two differing alleles, neither -1, fail a
// step, and any matching out-edge is enough.
bool fullMatch(const RegionGraph& rg, size_t v, const FeatureThread& thread, size_t d) {
  const auto& ft = thread.features;
  if (d >= ft.size()) return true;
  const FeatureGraph& g = *rg.graph;
  const Feature& vf = g.v2features[v];
  if (ft[d].locus != vf.locus) brokenInvariant("curr_uid.locus == graph_uid.locus");
  if (ft[d].allele != -1 && vf.allele != -1 && ft[d].allele != vf.allele) return false;
  if (d + 1 == ft.size() || g.outDegree(v) == 0) return true;
  for (size_t id : g.outEdges(v))
    if (fullMatch(rg, g.edge(id).target, thread, d + 1)) return true;
  return false;
}

// A thread on both paths, or twice on one, is reported each time, so callers collect into sets.
template <class F>
void forEachThread(const DPNode& n, F f) {
  for (const HapPath* h : {&n.haps.first, &n.haps.second}) {
    for (size_t t : h->matched) f(t, h == &n.haps.first);
    for (const auto& tp : h->thread_pos) f(tp.first, h == &n.haps.first);
  }
}

int totalMatch(const DPNode& n) {
  std::set<size_t> all;
  forEachThread(n, [&](size_t t, bool) { all.insert(t); });
  return int(all.size());
}

std::pair<int, int> countExclusiveThreads(const DPNode& n) {
  std::set<size_t> first, second;
  forEachThread(n, [&](size_t t, bool isFirst) { (isFirst ? first : second).insert(t); });
  int a = 0, b = 0;
  for (size_t t : first) a += !second.count(t);
  for (size_t t : second) b += !first.count(t);
  return {a, b};
}

int score(const DPNode& n) { return totalMatch(n) - n.haps.first.penalty - n.haps.second.penalty; }

}  // namespace

// n / 2 is integer division. Example: a = 2, b = 8 gives z = 2 (5 - 2) / sqrt(10) ≈ 1.90,
// balanced; a = 0, b = 16 gives z = 2 * 8 / 4 = 4, not balanced.
bool balancedSupport(int onlyFirst, int onlySecond) {
  const int n = onlyFirst + onlySecond;
  if (n == 0) return false;
  const double z = 2.0 * (n / 2 - std::min(onlyFirst, onlySecond)) / std::sqrt(double(n));
  return z < 3.0;
}

bool callDipoldyByDP(const RegionGraph& rg, std::vector<std::vector<Feature>>& dipHaps,
                     std::vector<uint8_t>& sharedVertex, std::vector<std::set<size_t>>& hapThreads) {
  const FeatureGraph& g = *rg.graph;
  const auto& features = *rg.features;
  const auto& threads = *rg.threads;

  // Loci: runs of features of one position.
  std::vector<uint32_t> locusPos;
  // Expects features grouped by locus: one locusPos entry per run, and loc2Varidx maps a locus to
  // its run index.
  std::map<uint32_t, size_t> loc2Varidx;
  for (const Feature& f : features) {
    if (locusPos.empty() || locusPos.back() != f.locus) locusPos.push_back(f.locus);
    loc2Varidx[f.locus] = locusPos.size() - 1;
  }
  std::vector<std::vector<size_t>> threadsAt(locusPos.size()), verticesAt(locusPos.size());
  // Each thread is filed under the locus of its first feature; that locus must be among the
  // features.
  for (size_t t = 0; t < threads.size(); ++t) {
    if (threads[t].features.empty()) continue;
    const auto it = loc2Varidx.find(threads[t].features.front().locus);
    if (it == loc2Varidx.end()) brokenInvariant("loc2Varidx.find(loc) != loc2Varidx.end()");
    threadsAt[it->second].push_back(t);
  }
  for (size_t v = 0; v < g.vertexCount(); ++v) {
    const auto it = loc2Varidx.find(g.v2features[v].locus);
    if (it != loc2Varidx.end()) verticesAt[it->second].push_back(v);
  }

  // A step from u to w is allowed along an edge, or across a gap where u
  // ends every path or w starts every path; the latter is a break.
  auto mayStep = [&](size_t u, size_t w) { return g.hasEdge(u, w) || g.outDegree(u) == 0 || g.inDegree(w) == 0; };

  std::vector<DPNode> previous, current;
  for (size_t locus = 0; locus < locusPos.size(); ++locus) {
    const auto& vs = verticesAt[locus];
    current.clear();
    // All vertex pairs including a vertex with itself: k vertices give k (k + 1) / 2 states, e.g.
    // 3 give 6.
    for (size_t i = 0; i < vs.size(); ++i)
      for (size_t j = i; j < vs.size(); ++j) current.push_back({{vs[i], vs[j]}, {}});
    // A locus without previous states (the first, or one after a locus with no vertices) starts
    // fresh one-vertex paths.
    if (previous.empty()) {
      for (DPNode& n : current) {
        n.haps.first.vss = {n.vs.first};
        n.haps.first.hap = {g.v2features[n.vs.first]};
        n.haps.second.vss = {n.vs.second};
        n.haps.second.hap = {g.v2features[n.vs.second]};
      }
    } else {
      for (DPNode& n : current) {
        // Only a strictly higher score replaces the stored paths, so ties keep the first tried;
        // the empty-hap test takes the first allowed candidate even at a negative score. A state
        // with no allowed predecessor keeps empty paths.
        int best = -1;
        // Each previous state is tried exchanged first, then as stored.
        for (size_t k = 0; k < 2 * previous.size(); ++k) {
          const DPNode& p = previous[k / 2];
          const bool exchanged = k % 2 == 0;
          const HapPath& p1 = exchanged ? p.haps.second : p.haps.first;
          const HapPath& p2 = exchanged ? p.haps.first : p.haps.second;
          const size_t u1 = exchanged ? p.vs.second : p.vs.first;
          const size_t u2 = exchanged ? p.vs.first : p.vs.second;
          if (!mayStep(u1, n.vs.first) || !mayStep(u2, n.vs.second)) continue;
          DPNode candidate{n.vs, {}};
          const Feature& f1 = g.v2features[n.vs.first];
          const Feature& f2 = g.v2features[n.vs.second];
          updateHaplotypeInfo(rg, p1, n.vs.first, f1, candidate.haps.first);
          updateHaplotypeInfo(rg, p2, n.vs.second, f2, candidate.haps.second);
          const int m = int(std::min(p1.thread_pos.size(), p2.thread_pos.size()));
          // A break costs the threads starting here that agree with the new feature, capped at m,
          // the active-thread count of the thinner previous path. Example: 4 such threads and m =
          // 2 cost 2.
          auto breakPenalty = [&](const Feature& f) {
            int l = 0;
            for (size_t t : threadsAt[locus]) l += agrees(threads[t].features.front(), f);
            return std::min(l, m);
          };
          if (!g.hasEdge(u1, n.vs.first)) candidate.haps.first.penalty += breakPenalty(f1);
          if (!g.hasEdge(u2, n.vs.second)) candidate.haps.second.penalty += breakPenalty(f2);
          const int s = score(candidate);
          if (s > best || n.haps.first.hap.empty()) {
            n.haps = std::move(candidate.haps);
            best = s;
          }
        }
      }
    }
    // Threads starting at this locus join, at position 0, each path whose current feature they
    // agree with and whose graph continuation they can follow; the next step checks their feature
    // 1.
    for (DPNode& n : current) {
      for (size_t t : threadsAt[locus]) {
        const FeatureThread& thread = threads[t];
        for (int h = 0; h < 2; ++h) {
          HapPath& path = h == 0 ? n.haps.first : n.haps.second;
          const size_t v = h == 0 ? n.vs.first : n.vs.second;
          if (path.hap.empty() || !agrees(thread.features.front(), path.hap.back())) continue;
          if (thread.features.size() == 1 || fullMatch(rg, v, thread, 0)) path.thread_pos.push_back({uint32_t(t), 0});
        }
      }
    }
    std::swap(previous, current);
  }

  dipHaps.clear();
  const DPNode* chosen = nullptr;
  // Only a positive score is chosen; unreachable states score 0 and ties keep the earliest.
  int best = 0;
  for (const DPNode& n : previous) {
    const int s = score(n);
    if (s > best) {
      best = s;
      chosen = &n;
    }
  }
  if (!chosen) return false;
  const auto [a, b] = countExclusiveThreads(*chosen);
  if (!balancedSupport(a, b)) return false;
  sharedVertex.assign(chosen->haps.first.vss.size(), 0);
  for (size_t k = 0; k < sharedVertex.size(); ++k)
    if (chosen->haps.first.vss[k] == chosen->haps.second.vss[k]) sharedVertex[k] = 1;
  dipHaps = {chosen->haps.first.hap, chosen->haps.second.hap};
  hapThreads.assign(2, {});
  forEachThread(*chosen, [&](size_t t, bool isFirst) { hapThreads[isFirst ? 0 : 1].insert(t); });
  return true;
}

}  // namespace phaser
