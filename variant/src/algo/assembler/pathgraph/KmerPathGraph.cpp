#include "algo/assembler/pathgraph/KmerPathGraph.h"

#include <algorithm>
#include <utility>

#include "base/error.h"

namespace GRAPH {

namespace {

// A broken invariant means the assembler filled the graph wrongly; it throws
// so that the region fails instead of the whole run.
[[noreturn]] void brokenInvariant(const char* what) {
  throw RuntimeError(ERROR_MESSAGE("K-mer path graph invariant broken: %s", what));
}

// One open node of an iterative depth-first search: the node and the next
// of its out-paths to follow.  The searches go deep along long chains, so
// they keep their stack on the heap rather than recursing.
struct Frame {
  int32_t kmer;
  size_t next;
};

}  // namespace

void KmerPathGraph::clear() {
  kmers.clear();
  paths.clear();
  ref_source = -1;
  ref_sink = -1;
  free_occurrence = static_cast<int32_t>(occurrences.size()) - 1;
}

int32_t KmerPathGraph::addKmer() {
  kmers.emplace_back();
  return static_cast<int32_t>(kmers.size()) - 1;
}

int32_t KmerPathGraph::takeOccurrences(int32_t length) {
  int32_t idx;
  if (free_occurrence >= 0) {
    idx = free_occurrence--;
    occurrences[idx].occurrences.clear();
  } else {
    occurrences.emplace_back();
    idx = static_cast<int32_t>(occurrences.size()) - 1;
  }
  occurrences[idx].length = length;
  return idx;
}

int32_t KmerPathGraph::addPath(int32_t start_kmer_id, int32_t end_kmer_id, std::string& seq, bool isRef,
                               int32_t support) {
  // Checked before anything changes, so that a refused path leaves no trace.
  if (static_cast<int64_t>(seq.size()) <= k) brokenInvariant("(int)curr.seq.size()>k");
  const auto n = static_cast<int32_t>(kmers.size());
  if (start_kmer_id < 0 || start_kmer_id >= n)
    brokenInvariant("start_kmer_id >= 0 && start_kmer_id < (int)kmers.size()");
  if (end_kmer_id < 0 || end_kmer_id >= n) brokenInvariant("end_kmer_id >= 0 && end_kmer_id < (int)kmers.size()");
  KmerPath& p = paths.emplace_back();
  const auto id = static_cast<int32_t>(paths.size()) - 1;
  p.start_kmer_id = start_kmer_id;
  p.end_kmer_id = end_kmer_id;
  p.seq = std::move(seq);
  seq.clear();
  p.is_ref = isRef;
  p.support = support;
  kmers[start_kmer_id].out_paths.push_back(id);
  kmers[end_kmer_id].in_paths.push_back(id);
  return id;
}

void KmerPathGraph::set_refidx_start_end() {
  if (ref_source < 0) brokenInvariant("ref_source >= 0");
  if (ref_sink < 0) brokenInvariant("ref_sink >= 0");
  if (kmers[ref_source].not_valid) brokenInvariant("!kmers[ref_source].not_valid");
  if (kmers[ref_sink].not_valid) brokenInvariant("!kmers[ref_sink].not_valid");
  for (KmerNode& node : kmers) {
    if (!node.is_ref || node.ref_evidence == -1) continue;
    const auto& list = occurrences[node.ref_evidence].occurrences;
    if (!list.empty()) node.refidx = list.front().position;
  }
  auto once = [&](const KmerNode& node) {
    return node.ref_evidence >= 0 && occurrences[node.ref_evidence].occurrences.size() == 1;
  };
  if (once(kmers[ref_source])) kmers[ref_source].ref_start = true;
  if (once(kmers[ref_sink])) kmers[ref_sink].ref_end = true;
}

bool KmerPathGraph::findLoops() {
  for (KmerPath& p : paths) p.in_loop = false;
  for (KmerNode& node : kmers) node.visit = kUnvisited;
  bool found = false;
  std::vector<Frame> stack;
  for (int32_t root = 0; root < static_cast<int32_t>(kmers.size()); ++root) {
    if (kmers[root].not_valid || kmers[root].visit != kUnvisited) continue;
    kmers[root].visit = kInProgress;
    stack.push_back({root, 0});
    while (!stack.empty()) {
      Frame& f = stack.back();
      KmerNode& node = kmers[f.kmer];
      if (f.next == node.out_paths.size()) {
        node.visit = kDone;
        stack.pop_back();
        continue;
      }
      KmerPath& p = paths[node.out_paths[f.next++]];
      KmerNode& t = kmers[p.end_kmer_id];
      if (t.visit == kInProgress) {
        p.in_loop = true;
        found = true;
      } else if (t.visit == kUnvisited) {
        t.visit = kInProgress;
        stack.push_back({p.end_kmer_id, 0});
      }
    }
  }
  return found;
}

bool KmerPathGraph::findLongIndel(int32_t maxIndel) {
  if (ref_source < 0) brokenInvariant("ref_source >= 0");
  for (KmerNode& node : kmers) node.visit = kUnvisited;
  std::vector<Frame> stack;
  kmers[ref_source].visit = kInProgress;
  stack.push_back({ref_source, 0});
  // A true result leaves the open nodes in progress; every search clears the
  // states first.
  while (!stack.empty()) {
    Frame& f = stack.back();
    KmerNode& node = kmers[f.kmer];
    if (f.next == node.out_paths.size()) {
      node.visit = kDone;
      stack.pop_back();
      continue;
    }
    const KmerPath& p = paths[node.out_paths[f.next++]];
    KmerNode& t = kmers[p.end_kmer_id];
    // 64-bit: positions are exact and their difference must not wrap either.
    const int64_t len = static_cast<int64_t>(p.seq.size()) - k;
    if (!p.is_ref && (t.is_ref || t.visit == kDone)) {
      const int64_t d = static_cast<int64_t>(t.refidx) - node.refidx;
      if (len > d + maxIndel || len < d - maxIndel) return true;
    }
    if (t.visit != kUnvisited) continue;
    if (!t.is_ref) t.refidx = static_cast<int32_t>(node.refidx + len);
    t.visit = kInProgress;
    stack.push_back({p.end_kmer_id, 0});
  }
  return false;
}

void KmerPathGraph::mergeUnaryKmers() {
  for (int32_t i = 0; i < static_cast<int32_t>(kmers.size()); ++i) {
    KmerNode& node = kmers[i];
    if (node.not_valid || i == ref_source || i == ref_sink) continue;
    if (node.in_paths.size() != 1 || node.out_paths.size() != 1) continue;
    const int32_t c = node.in_paths[0];
    const int32_t e = node.out_paths[0];
    KmerPath& in = paths[c];
    KmerPath& out = paths[e];
    // Copy first: in and out are the same record for a path that leaves the
    // k-mer and comes back to it.
    const std::string tail = out.seq.substr(std::min<size_t>(out.seq.size(), k));
    in.seq += tail;
    // The merged path keeps the lower id; the far end's list is rewritten so
    // that a chain collapses in one pass whatever the order of its ids.
    if (c < e) {
      out.not_valid = true;
      in.end_kmer_id = out.end_kmer_id;
      in.is_ref = in.is_ref && out.is_ref;
      in.support = std::min(in.support, out.support);
      in.unread = in.unread || out.unread;
      for (int32_t& id : kmers[in.end_kmer_id].in_paths)
        if (id == e) id = c;
    } else {
      std::swap(in.seq, out.seq);
      in.not_valid = true;
      out.start_kmer_id = in.start_kmer_id;
      out.is_ref = out.is_ref && in.is_ref;
      out.support = std::min(out.support, in.support);
      out.unread = out.unread || in.unread;
      for (int32_t& id : kmers[out.start_kmer_id].out_paths)
        if (id == c) id = e;
    }
    node.not_valid = true;
  }
}

int32_t KmerPathGraph::countValidKmers() const {
  return static_cast<int32_t>(
      std::count_if(kmers.begin(), kmers.end(), [](const KmerNode& n) { return !n.not_valid; }));
}

void KmerPathGraph::print(FILE* out) const {
  const auto validPaths = std::count_if(paths.begin(), paths.end(), [](const KmerPath& p) { return !p.not_valid; });
  fprintf(out, "PathGraph_K%d_KC%d_EC%d_RS%d_RE%d{\n", k, countValidKmers(), static_cast<int>(validPaths), ref_source,
          ref_sink);
  for (size_t i = 0; i < paths.size(); ++i) {
    const KmerPath& p = paths[i];
    if (p.not_valid) continue;
    fprintf(out, "P%zu[%d(%d) ", i, p.start_kmer_id, kmers[p.start_kmer_id].refidx);
    fwrite(p.seq.data(), 1, p.seq.size(), out);
    fprintf(out, " %d(%d)]%c%c\n", p.end_kmer_id, kmers[p.end_kmer_id].refidx, p.is_ref ? 'R' : ' ',
            p.in_loop ? 'L' : ' ');
  }
  for (size_t i = 0; i < kmers.size(); ++i) {
    const KmerNode& n = kmers[i];
    if (n.not_valid) continue;
    for (int32_t l : n.in_paths) fprintf(out, "%d ", l);
    fprintf(out, "> V%zu(%d)[%d,%d]%s%s%s >", i, n.refidx, n.ref_evidence, n.evidence, n.is_ref ? "R" : "",
            n.ref_start ? "S" : "", n.ref_end ? "E" : "");
    for (int32_t m : n.out_paths) fprintf(out, " %d", m);
    fputc('\n', out);
  }
  fputs("}\n", out);

  // The check names out-paths "in edge" too: one message form for both ends.
  for (size_t i = 0; i < kmers.size(); ++i) {
    const KmerNode& n = kmers[i];
    if (n.not_valid) continue;
    for (int32_t l : n.in_paths) {
      if (paths[l].not_valid) fprintf(stderr, "error : in edge %d of kmer %zu is not valid\n", l, i);
      if (paths[l].end_kmer_id != static_cast<int32_t>(i))
        fprintf(stderr, "error : in edge %d of kmer %zu , end kmer id is %d\n", l, i, paths[l].end_kmer_id);
    }
    for (int32_t m : n.out_paths) {
      if (paths[m].not_valid) fprintf(stderr, "error : in edge %d of kmer %zu is not valid\n", m, i);
      if (paths[m].start_kmer_id != static_cast<int32_t>(i))
        fprintf(stderr, "error : in edge %d of kmer %zu , start kmer id is %d\n", m, i, paths[m].start_kmer_id);
    }
  }
}

}  // namespace GRAPH
