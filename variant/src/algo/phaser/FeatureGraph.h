// The feature graph of one phasing region.  The region's loci are cut into
// windows and each window's reads are clustered into a few allele patterns
// (centres); a centre of a window is a Feature, a read is a FeatureThread
// (the centre it fits best in each window it overlaps), and the graph joins
// two features when a thread shows them side by side.  Weak joins are pruned
// and x shapes (several branches into one stretch, several out of it) are
// split where the threads show which branches belong together, so that the
// diploid dynamic programming can read two haplotypes off the graph.
//
//   RegionGraph rg;
//   rg.features = &features; rg.threads = &threads;  // borrowed
//   rg.pruneFactor = 3; rg.pruneRatio = 0.15; rg.name = "A100_201";
//   buildFtGraph(rg);                                 // rg.graph: pruned and split
//
// Vertices are never removed, so a vertex index stays valid; every edge goes
// from a smaller to a larger locus (threads list their windows in order), so
// the graph has no cycles.  Edge and branch orders are creation orders, and
// the splitting numbers branches by them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace phaser {

struct Feature {
  uint32_t locus = 0;  // position of the window's first locus
  int32_t allele = 0;  // centre index; -1 (threads only): fits no single centre
  bool operator==(const Feature&) const = default;
  bool operator<(const Feature& o) const { return locus != o.locus ? locus < o.locus : allele < o.allele; }
};

struct FeatureThread {
  std::vector<Feature> features;  // one per overlapped window, in window order
  std::string name;
};

struct RidPos {
  size_t rid = 0;  // thread index
  size_t pos = 0;  // index into the thread's features
};

class FeatureGraph {
 public:
  struct Edge {
    size_t source = 0, target = 0;
    int weight = 0;
    bool removed = false;
  };

  size_t vertexCount() const { return v2features.size(); }
  size_t addNode(const Feature& feature);
  // Adds w to the edge u->v, creating it (at the end of every list) when
  // there is none.
  void addEdge(size_t u, size_t v, int w);
  void removeEdges(size_t u, size_t v);
  // Edge ids of a vertex in creation order.
  const std::vector<size_t>& outEdges(size_t v) const { return out_[v]; }
  const std::vector<size_t>& inEdges(size_t v) const { return in_[v]; }
  const Edge& edge(size_t id) const { return edges_[id]; }
  size_t outDegree(size_t v) const { return out_[v].size(); }
  size_t inDegree(size_t v) const { return in_[v].size(); }
  bool hasEdge(size_t u, size_t v) const;
  // Live edges in creation order.
  std::vector<size_t> edgeList() const;

  std::vector<Feature> v2features;
  std::vector<int> inWeight, outWeight;  // every weight ever added, never lowered

 private:
  std::vector<std::vector<size_t>> out_, in_;
  std::vector<Edge> edges_;
};

struct RegionGraph {
  const std::vector<Feature>* features = nullptr;     // every centre of every window
  const std::vector<FeatureThread>* threads = nullptr;
  int pruneFactor = 3;
  double pruneRatio = 0.15;
  bool debug = false;  // dot files in the working directory
  std::string name;
  std::map<Feature, size_t> featureIndex;
  std::vector<std::vector<RidPos>> occurrences;  // per feature index
  std::unique_ptr<FeatureGraph> graph;
};

void initFtGraph(RegionGraph& rg);
void indexFeatures(RegionGraph& rg);
// Copies g into the empty h with the edges that carry at least pruneFactor
// threads or pruneRatio of the weight leaving or entering their source.
void pruneFtGraph(const FeatureGraph& g, int pruneFactor, FeatureGraph& h, double pruneRatio);
// The graph as dot text.
std::string dumpFtGraph(const FeatureGraph& g);

// One x shape: the chain `vs` from a vertex with several in-edges to one
// with several out-edges, the branches around it and the threads' votes.
struct XShape {
  struct LinkCell {
    uint16_t in_out_cnt = 0;  // threads from in-branch i to out-branch j
    bool in_out_link = false;
  };
  std::vector<size_t> vs;
  std::vector<Feature> features;
  uint64_t len = 0;
  int stage = 0;  // 1 after an attempt that did not split it
  double priority = 0;
  size_t in_num = 0, out_num = 0;
  std::vector<size_t> in_vs, out_vs;
  std::vector<std::vector<LinkCell>> in_out;
};

bool findXShape(const RegionGraph& rg, size_t a, XShape& x);
bool initXShape(const RegionGraph& rg, XShape& x);
bool isFullyLinked(const XShape& x);

struct MatchCandidate {
  size_t index = 0;               // branch number (place in the edge list)
  std::vector<size_t> frontier;   // ascending
};
// The branches of v (out-edges forward, in-edges backward) that the thread
// can follow from features[pos] on, as far as it reaches.
std::vector<MatchCandidate> match(const RegionGraph& rg, size_t v, const std::vector<Feature>& thread, int pos,
                                  bool forward);
void countInOutLinks(const RegionGraph& rg, XShape& x);

void splitByReadThread(RegionGraph& rg);
// Builds, prunes and splits rg.graph.
void buildFtGraph(RegionGraph& rg);

}  // namespace phaser
