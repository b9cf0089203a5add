/*
 * Turns sorted breakend signatures into structural-variant candidates, then adds insertion
 * candidates inferred from aligned pieces. cluster cuts the signatures into runs of nearby, alike
 * signatures and hands each run to clusterFine, on the worker pool when it has more than one
 * worker. clusterFine collapses adjacent matching signatures into nodes and merges them closest
 * pair first through a growing union-find tree, refusing any merge that would count a read twice.
 * generateFromBnds finds split candidates at both ends of each well-supported piece through an
 * SvBreakendIndex, builds an insertion at their far ends, and folds it into the nearest candidate
 * or appends it; distance serves both merge steps.
 */
#include "algo/sv/SvCluster.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <tuple>

#include "base/coop.h"

namespace {

constexpr double kFar = 1000.0;

// 0 insertion-like, 1 deletion-like, 3 anything else.
int32_t splitClass(const SvEdge& e, int32_t maxSvSize) {
  // Different contigs, or both breakends facing the same way, give class 3, which distance
  // compares by plain positions.
  if (e.bnds[0].tid != e.bnds[1].tid || e.bnds[0].forward == e.bnds[1].forward) return 3;
  const int64_t span = int64_t(e.bnds[1].pos) - int64_t(e.bnds[0].pos);
  // More inserted bases than reference span reads as insertion-like: len 300 over span 20 gives 0;
  // len 10 over span 800 gives 1 when maxSvSize exceeds 800, else 3.
  if (e.len > span) return 0;
  return span >= maxSvSize ? 3 : 1;
}

int64_t absDiff(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

std::string joinNames(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

}  // namespace

// Any difference in contig or orientation at either breakend, or in the split flag, returns kFar,
// so any maxMergeDistance below 1000 keeps such edges apart.
double SvCluster::distance(const SvEdge& x, const SvEdge& y) const {
  for (int i = 0; i < 2; ++i)
    if (x.bnds[i].tid != y.bnds[i].tid || x.bnds[i].forward != y.bnds[i].forward) return kFar;
  if (x.split != y.split) return kFar;
  if (x.split) {
    const int32_t cx = splitClass(x, param->maxSvSize), cy = splitClass(y, param->maxSvSize);
    if (cx != cy) return kFar;
    // Insertion- and deletion-like split edges are scored relative to the largest length or span
    // of the two, so big events tolerate proportionally bigger offsets. Example: lens 100 and 120,
    // spans 0, midpoints 1000 and 1010 give a = 120 and 20 * 0.5 / 120 * 10 + 10 / 120, about
    // 0.92.
    if (cx != 3) {
      const int64_t spanX = absDiff(x.bnds[1].pos, x.bnds[0].pos), spanY = absDiff(y.bnds[1].pos, y.bnds[0].pos);
      const uint32_t midX = (x.bnds[0].pos + x.bnds[1].pos) >> 1, midY = (y.bnds[0].pos + y.bnds[1].pos) >> 1;
      const double a = double(std::max({int64_t(x.len), int64_t(y.len), spanX, spanY}));
      return double(absDiff(spanX, spanY) + absDiff(x.len, y.len)) * 0.5 / a * 10 + double(absDiff(midX, midY)) / a;
    }
  }
  // Everything else uses a fixed scale of 500: a length difference of 50 adds 1.0 and breakend
  // offsets of 100 and 100 add 0.2, total 1.2.
  return double(absDiff(x.len, y.len)) / 500 * 10 +
         double(absDiff(x.bnds[0].pos, y.bnds[0].pos) + absDiff(x.bnds[1].pos, y.bnds[1].pos)) * 0.5 / 500;
}

// Needs sigs sorted so that one event's signatures are adjacent; appends to out without clearing
// it.
void SvCluster::cluster(const std::deque<SvEdgeSignature>& sigs, std::deque<SVCandidateWithReads>& out) const {
  const size_t n = sigs.size();
  if (n < size_t(std::max(param->minSvCluster, 0))) return;
  std::vector<std::pair<size_t, size_t>> groups;
  size_t s = 0;
  // A run is cut where contigs, split flag or a breakend position (by more than groupMaxGap)
  // change between neighbours, but only once it holds groupMinSignatures signatures; until then it
  // takes the next signature regardless.
  for (size_t m = 1; m < n; ++m) {
    if (m < s + size_t(param->groupMinSignatures)) continue;
    const SvEdgeSignature &a = sigs[m - 1], &b = sigs[m];
    if (a.bnds[0].tid != b.bnds[0].tid || a.bnds[1].tid != b.bnds[1].tid || a.split != b.split ||
        absDiff(a.bnds[0].pos, b.bnds[0].pos) > param->groupMaxGap ||
        absDiff(a.bnds[1].pos, b.bnds[1].pos) > param->groupMaxGap) {
      groups.emplace_back(s, m);
      s = m;
    }
  }
  // The tail run is closed here; every run is non-empty, so sigs[begin] and sigs[end - 1] exist in
  // clusterFine.
  if (n > 0) groups.emplace_back(s, n);
  if (param->debug) std::fprintf(stderr, "SvCluster::cluster : %d groups\n", int32_t(groups.size()));
  if (!pool || pool->workerCount() == 1) {
    for (auto [b, e] : groups) clusterFine(sigs, b, e, out);
    return;
  }
  // Each task writes only its own parts[g], and joining the parts in group order gives the same
  // output as the sequential loop.
  std::vector<std::deque<SVCandidateWithReads>> parts(groups.size());
  std::vector<std::future<void>> futures;
  for (size_t g = 0; g < groups.size(); ++g)
    futures.push_back(pool->submit([this, &sigs, &parts, &groups, g] {
      clusterFine(sigs, groups[g].first, groups[g].second, parts[g]);
    }));
  for (auto& f : futures) pool->wait(f);
  // get() rethrows an exception raised inside a task.
  for (auto& f : futures) f.get();
  for (auto& part : parts)
    for (auto& c : part) out.push_back(std::move(c));
}

void SvCluster::clusterFine(const std::deque<SvEdgeSignature>& sigs, size_t begin, size_t end,
                            std::deque<SVCandidateWithReads>& out) const {
  const int32_t debug = param->debug;
  if (debug)
    std::fprintf(stderr, "cluster_fine %d signatures : %s ===> %s\n", int32_t(end - begin),
                 formatSignature(sigs[begin], *contigs).c_str(), formatSignature(sigs[end - 1], *contigs).c_str());
  if (end - begin < size_t(std::max(param->minSvCluster, 0))) {
    if (debug >= 2) std::fputs("Skip due to low cov\n", stderr);
    return;
  }
  std::vector<SVCandidateWithReads> nodes;
  for (size_t i = begin; i < end; ++i) {
    const SvEdgeSignature& s = sigs[i];
    // Only the previous node is tested, so matching signatures must be adjacent in the sorted run;
    // support counts signatures while reads keeps distinct names.
    if (!nodes.empty() && nodes.back().sameEdge(s)) {
      ++nodes.back().support;
      nodes.back().reads.insert(s.readName);
      continue;
    }
    SVCandidateWithReads c;
    // Copies only the SvEdge part of the signature.
    static_cast<SvEdge&>(c) = s;
    c.support = 1;
    c.pos0Min = c.pos0Max = s.bnds[0].pos;
    c.pos1Min = c.pos1Max = s.bnds[1].pos;
    c.reads.insert(s.readName);
    nodes.push_back(std::move(c));
  }
  const size_t initial = nodes.size();
  struct Pair {
    int64_t first, second;
    double dist;
  };
  std::vector<Pair> pairs;
  // All pairs of initial nodes are scored, quadratic in their number; only those within
  // maxMergeDistance become merge proposals.
  for (size_t i = 0; i < initial; ++i)
    for (size_t j = i + 1; j < initial; ++j) {
      const double d = distance(nodes[i], nodes[j]);
      if (d <= param->maxMergeDistance) pairs.push_back(Pair{int64_t(i), int64_t(j), d});
    }
  // Equal distances keep the order the pairs were made in, so that the
  // merges never depend on the sort's whims.
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.dist < b.dist; });
  // Union-find in which a merge appends a new node as parent of both roots: initial nodes stay
  // leaves, and a root is any node that is its own parent.
  std::vector<int64_t> parent(initial);
  for (size_t i = 0; i < initial; ++i) parent[i] = int64_t(i);
  // Paths are shortened on the way: the roots stay what they are, and long
  // chains of merges no longer cost a walk per pair.
  auto root = [&parent](int64_t i) {
    int64_t r = i;
    while (parent[size_t(r)] != r) r = parent[size_t(r)];
    while (parent[size_t(i)] != r) {
      const int64_t next = parent[size_t(i)];
      parent[size_t(i)] = r;
      i = next;
    }
    return r;
  };
  std::set<std::pair<int64_t, int64_t>> refused;
  auto show = [this](const SVCandidateWithReads& c) {
    return formatCandidate(c, *contigs) + "\t" + joinNames(c.reads);
  };
  for (const Pair& p : pairs) {
    // Either node may already sit in a larger cluster, so the current roots are joined instead,
    // after rechecking their distance, which can grow because a merged node keeps only one side's
    // edge.
    const int64_t e = root(p.first), l = root(p.second);
    if (e == l || refused.count({e, l})) continue;
    if (distance(nodes[size_t(e)], nodes[size_t(l)]) > param->maxMergeDistance) continue;
    const SVCandidateWithReads &ce = nodes[size_t(e)], &cl = nodes[size_t(l)];
    if (debug >= 2) std::fprintf(stderr, "Merge %s and %s", show(ce).c_str(), show(cl).c_str());
    bool shared = false;
    if (!ce.reads.empty() && !cl.reads.empty())
      for (const std::string& r : ce.reads)
        if (cl.reads.count(r)) {
          shared = true;
          break;
        }
    // Joining roots that share a read would count it twice; the refusal is stored in both orders
    // so either lookup finds it.
    if (shared) {
      refused.insert({e, l});
      refused.insert({l, e});
      if (debug >= 2) std::fputs(" failed due to readname check\n", stderr);
      continue;
    }
    // The better-supported root's edge wins, ties going to e; support becomes the distinct-read
    // count. Example: reads {r1,r2,r3} and {r4,r5} give e's edge with support 5.
    SVCandidateWithReads m = ce.support >= cl.support ? ce : cl;
    m.pos0Min = std::min(ce.pos0Min, cl.pos0Min);
    m.pos1Min = std::min(ce.pos1Min, cl.pos1Min);
    m.pos0Max = std::max(ce.pos0Max, cl.pos0Max);
    m.pos1Max = std::max(ce.pos1Max, cl.pos1Max);
    m.reads = ce.reads;
    m.reads.insert(cl.reads.begin(), cl.reads.end());
    m.support = int32_t(m.reads.size());
    const int64_t id = int64_t(nodes.size());
    // The new node takes the next index, so parent and nodes grow in step and the new node starts
    // as a root.
    parent[size_t(e)] = id;
    parent[size_t(l)] = id;
    parent.push_back(id);
    nodes.push_back(std::move(m));
    if (debug >= 2) std::fprintf(stderr, " to %s by dist %f\n", show(nodes.back()).c_str(), p.dist);
  }
  // Roots come out in node order: unmerged initial nodes first, then merged nodes in the order
  // they were made.
  size_t kept = 0;
  for (size_t i = 0; i < nodes.size(); ++i)
    if (parent[i] == int64_t(i)) {
      if (debug >= 2) std::fprintf(stderr, "%s\n", show(nodes[i]).c_str());
      out.push_back(std::move(nodes[i]));
      ++kept;
    }
  if (debug)
    std::fprintf(stderr,
                 "cluster_fine done %d signatures : %s ===> %s%d org candidates, %d dist, %d tree nodes and %d final "
                 "candidates\n",
                 int32_t(end - begin), formatSignature(sigs[begin], *contigs).c_str(),
                 formatSignature(sigs[end - 1], *contigs).c_str(), int32_t(initial), int32_t(pairs.size()),
                 int32_t(parent.size()), int32_t(kept));
}

// Indexes the candidates present now; later ones are added with add. The referenced cands must
// outlive the index.
SvBreakendIndex::SvBreakendIndex(const std::deque<SVCandidateWithReads>& cands, size_t contigCount)
    : cands_(cands), maps_(contigCount) {
  for (size_t i = 0; i < cands.size(); ++i) add(int32_t(i));
}

void SvBreakendIndex::add(int32_t i) {
  const SVCandidateWithReads& c = cands_[size_t(i)];
  // Each candidate is filed under both breakends; a tid outside the contig range is skipped, and
  // an index filed twice at one position collapses in query's set.
  for (const SvBreakend& b : c.bnds)
    if (b.tid >= 0 && size_t(b.tid) < maps_.size()) maps_[size_t(b.tid)][b.pos].push_back(i);
}

// The window is inclusive; out is cleared first and left empty for a bad tid or lo > hi.
void SvBreakendIndex::query(int32_t tid, uint32_t lo, uint32_t hi, std::set<int32_t>& out, bool splitOnly) const {
  out.clear();
  if (tid < 0 || size_t(tid) >= maps_.size() || lo > hi) return;
  const auto& m = maps_[size_t(tid)];
  for (auto it = m.lower_bound(lo); it != m.end() && it->first <= hi; ++it)
    for (int32_t i : it->second)
      if (!splitOnly || cands_[size_t(i)].split) out.insert(i);
}

namespace {

// One link of an aligned piece: the candidate and which of its breakends
// lies at the piece (near) and which at the insertion site (far).
struct Link {
  int32_t index = -1;
  int32_t near = 0;
  const SvBreakend& farEnd(const std::deque<SVCandidateWithReads>& c) const { return c[size_t(index)].bnds[1 - near]; }
  const SvBreakend& nearEnd(const std::deque<SVCandidateWithReads>& c) const { return c[size_t(index)].bnds[near]; }
  uint32_t farMin(const std::deque<SVCandidateWithReads>& c) const {
    return near ? c[size_t(index)].pos0Min : c[size_t(index)].pos1Min;
  }
  uint32_t farMax(const std::deque<SVCandidateWithReads>& c) const {
    return near ? c[size_t(index)].pos0Max : c[size_t(index)].pos1Max;
  }
};

// The strongest link (lowest index among equals) with a breakend on `tid`
// inside [lo, hi]; that breakend is its near end.
Link strongestLink(const std::deque<SVCandidateWithReads>& cands, const std::set<int32_t>& found, int32_t tid,
                   uint32_t lo, uint32_t hi) {
  Link best;
  // found is ordered and only strictly higher support replaces best, so ties keep the lowest
  // index; an empty set leaves index -1.
  for (int32_t i : found) {
    const SVCandidateWithReads& c = cands[size_t(i)];
    if (best.index >= 0 && c.support <= cands[size_t(best.index)].support) continue;
    best.index = i;
    // The near end is the one at the piece; with both there, the second.
    const bool second = c.bnds[1].tid == tid && c.bnds[1].pos >= lo && c.bnds[1].pos <= hi;
    best.near = second ? 1 : 0;
  }
  return best;
}

}  // namespace

// Visits only candidates present on entry: each non-split one with at least minSvCluster support
// is a piece whose two ends are matched with split candidates. Returns the number of insertions
// built, whether merged or appended.
int32_t SvCluster::generateFromBnds(std::deque<SVCandidateWithReads>& cands) const {
  const int32_t debug = param->debug;
  SvBreakendIndex index(cands, contigs->list.size());
  std::vector<SVCandidateWithReads> made;
  std::set<int32_t> left, right;
  auto show = [this](const SVCandidateWithReads& c) { return formatCandidate(c, *contigs) + "\t" + joinNames(c.reads); };
  const size_t count = cands.size();
  for (size_t vi = 0; vi < count; ++vi) {
    const SVCandidateWithReads& v = cands[vi];
    if (v.split || v.support < param->minSvCluster) continue;
    if (debug >= 2) std::fprintf(stderr, "generate_sv for link:%s\n", show(v).c_str());
    index.query(v.bnds[0].tid, v.pos0Min, v.pos0Max, left, true);
    index.query(v.bnds[1].tid, v.pos1Min, v.pos1Max, right, true);
    const Link h = strongestLink(cands, left, v.bnds[0].tid, v.pos0Min, v.pos0Max);
    const Link l = strongestLink(cands, right, v.bnds[1].tid, v.pos1Min, v.pos1Max);
    if (debug >= 2) {
      std::fprintf(stderr, "left bnds %d:\n", int32_t(left.size()));
      for (int32_t i : left) std::fprintf(stderr, "%s%s\n", show(cands[size_t(i)]).c_str(), i == h.index ? " *" : "");
      std::fprintf(stderr, "right bnds %d:\n", int32_t(right.size()));
      for (int32_t i : right) std::fprintf(stderr, "%s%s\n", show(cands[size_t(i)]).c_str(), i == l.index ? " *" : "");
    }
    if (h.index < 0 || l.index < 0) {
      if (debug >= 2) std::fputs("Skip due to bnd sizes\n", stderr);
      continue;
    }
    const SvBreakend &hf = h.farEnd(cands), &lf = l.farEnd(cands);
    // Insertions are placed on primary contigs only: a copy's junctions
    // into alternate contigs would place it there.
    if (hf.tid != lf.tid || !contigs->primary[size_t(hf.tid)]) {
      if (debug >= 2) std::fputs("Skip due to left/right bnd chrome check\n", stderr);
      continue;
    }
    // p is the link whose far end faces forward; the check below demands that the other faces
    // backward, so exactly one does.
    const Link& p = hf.forward ? h : l;
    const Link& m = hf.forward ? l : h;
    const SvBreakend &pf = p.farEnd(cands), &mf = m.farEnd(cands);
    if (!pf.forward || mf.forward) {
      if (debug >= 2) std::fputs("Skip due to left/right bnd orientaiton check\n", stderr);
      continue;
    }
    // Example: piece breakends 5000 and 5300 with len 300, near ends 5000 and 5300, far ends 1000
    // (p) and 1010 (m), link lens 5 and 3: -300 + 300 - 10 + 5 + 3 + 300 = 298, placed at mid
    // 1005.
    const uint32_t mid = (pf.pos + mf.pos) >> 1;
    const int32_t size = int32_t(v.bnds[0].pos - v.bnds[1].pos + l.nearEnd(cands).pos - h.nearEnd(cands).pos +
                                 pf.pos - mf.pos) +
                         cands[size_t(h.index)].len + cands[size_t(l.index)].len + v.len;
    if (!(size > param->minSvSize && size < param->maxSvSize)) continue;
    SVCandidateWithReads w;
    // Both breakends sit midway between the far ends, the first forward and the second backward;
    // the bounds stretch from mid over the far ends' bounds.
    w.bnds[0] = {pf.tid, mid, true};
    w.bnds[1] = {mf.tid, mid, false};
    w.len = size;
    w.split = true;
    w.reads = v.reads;
    w.support = int32_t(w.reads.size());
    w.pos0Min = std::min(mid, p.farMin(cands));
    w.pos0Max = std::max(mid, p.farMax(cands));
    w.pos1Min = std::min(mid, m.farMin(cands));
    w.pos1Max = std::max(mid, m.farMax(cands));
    if (debug >= 2) std::fprintf(stderr, "new sv : %s\n", show(w).c_str());
    made.push_back(std::move(w));
  }
  std::fprintf(stderr, "Recovered sv : %d\n", int32_t(made.size()));
  std::set<int32_t> targets;
  // Each insertion joins the nearest split candidate within maxMergeDistance, the first found
  // among ties; an appended one is indexed so later insertions can join it.
  for (SVCandidateWithReads& w : made) {
    if (debug >= 2) std::fprintf(stderr, "Merge : %s", show(w).c_str());
    index.query(w.bnds[0].tid, std::min(w.pos0Min, w.pos1Min), std::max(w.pos0Max, w.pos1Max), targets, true);
    int32_t best = -1;
    double bestDist = 0;
    for (int32_t t : targets) {
      const double d = distance(w, cands[size_t(t)]);
      if (d <= param->maxMergeDistance && (best < 0 || d < bestDist)) {
        best = t;
        bestDist = d;
      }
    }
    if (best < 0) {
      if (debug >= 2) std::fputs(" failed, insert\n", stderr);
      cands.push_back(w);
      index.add(int32_t(cands.size() - 1));
      continue;
    }
    SVCandidateWithReads& t = cands[size_t(best)];
    if (debug >= 2) std::fprintf(stderr, " to : %s\n", show(t).c_str());
    // The side with more reads keeps its edge; bounds and reads are combined either way.
    if (t.reads.size() < w.reads.size()) {
      t.bnds[0] = w.bnds[0];
      t.bnds[1] = w.bnds[1];
      t.len = w.len;
    }
    t.pos0Min = std::min(t.pos0Min, w.pos0Min);
    t.pos1Min = std::min(t.pos1Min, w.pos1Min);
    t.pos0Max = std::max(t.pos0Max, w.pos0Max);
    t.pos1Max = std::max(t.pos1Max, w.pos1Max);
    t.reads.insert(w.reads.begin(), w.reads.end());
    t.support = int32_t(t.reads.size());
  }
  return int32_t(made.size());
}
