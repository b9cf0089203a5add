// Change points of an ordered sequence under a kernel.
//
//   class MySegmentation : public KernelSegmentation<Point> {
//     double kernel(const Point& a, const Point& b) const override { ... }
//   };
//   MySegmentation s;
//   s.segment(points);          // s.segments: [start, end) ranges covering [0, n)
//
// The points are mapped into a feature space of at most maxSubsample
// dimensions by the Nystrom method (a subsample drawn with the seeded 48-bit
// generator, reseeded on every call so results never depend on call order);
// two sliding windows give the cost of a change after every point; the
// deepest minima of that curve (ranked by persistence) are the candidates;
// a backward elimination with a penalty on their number keeps the best set.
// Fewer than 2 x windowSize points form one segment.  Cost is linear in the
// number of points.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "algo/varcal/JavaRandom.h"
#include "base/error.h"
#include "external/persistence1d/PersistenceFinder.h"

// One singular value decomposition through LAPACK's dgesvd_.
class svd {
 public:
  virtual ~svd();
  // Decomposes the rows x cols column-major matrix a; jobu and jobvt are 'S'
  // (the rank leading singular vectors) or 'N' (none).  With copyInput false
  // a is overwritten.  False on another letter or a LAPACK failure.
  bool compute(double* a, char jobu, char jobvt, bool copyInput);

  int32_t rows = 0, cols = 0, rank = 0;
  double* s = nullptr;   // rank singular values, descending
  double* u = nullptr;   // rows x rank, column-major
  double* vt = nullptr;  // rank x cols, column-major

 private:
  void release();
};

template <typename T>
class KernelSegmentation {
 public:
  struct Segment {
    int32_t start;
    int32_t end;
    double cost;
  };

  virtual double kernel(const T&, const T&) const { return 0.0; }

  std::vector<T> data;
  std::vector<std::vector<double>> features;
  std::vector<double> featureNorms;
  JavaUtil::Random random;
  int32_t seed = 1216;
  int32_t numPoints = 0;
  int32_t maxSubsample = 100;
  int32_t numSubsample = 0;
  int32_t windowSize = 50;
  int32_t maxChangepoints = 10;
  double linearPenalty = 1.0;
  double logLinearPenalty = 1.0;
  std::vector<int32_t> changepoints;
  std::vector<Segment> segments;

  void segment(const std::vector<T>& points) {
    data = points;
    const int32_t n = numPoints = int32_t(points.size());
    numSubsample = std::min(n, maxSubsample);
    random.setSeed(seed);
    features.clear();
    featureNorms.clear();
    changepoints.clear();
    segments.clear();
    curve.clear();
    candidates.clear();
    if (n < 2 * windowSize) {
      segments.push_back({0, n, 0.0});
      return;
    }
    computeFeatures();
    findCandidates();
    selectChangepoints();
  }

  // Within-set scatter in feature space of the points [start, end), indices
  // taken modulo n.
  double cost(int32_t start, int32_t end) const {
    const size_t m = size_t(numSubsample);
    std::vector<double> sum(m, 0.0);
    double norms = 0, squared = 0;
    for (int32_t k = start; k < end; ++k) {
      const size_t i = size_t(k % numPoints);
      norms += featureNorms[i];
      if (k > start) squared += 2 * dot(features[i], sum);
      squared += featureNorms[i];
      add(sum, features[i], 1.0);
    }
    return norms - squared / double(end - start);
  }

  // The change-point cost curve of the last call (n single-precision values)
  // and the candidates it gave, before the selection.
  std::vector<float> curve;
  std::vector<int32_t> candidates;

 private:
  static double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0;
    for (size_t l = 0; l < a.size(); ++l) s += a[l] * b[l];
    return s;
  }
  static void add(std::vector<double>& into, const std::vector<double>& x, double factor) {
    for (size_t l = 0; l < into.size(); ++l) into[l] += factor * x[l];
  }

  void computeFeatures() {
    const int32_t n = numPoints, m = numSubsample;
    std::vector<int32_t> sub(size_t(m), 0);
    for (int32_t k = 0; k < m; ++k) sub[size_t(k)] = m < n ? random.nextInt(n) : k;
    std::vector<double> kmm(size_t(m) * size_t(m));
    for (int32_t k = 0; k < m; ++k)
      for (int32_t l = 0; l < m; ++l)
        kmm[size_t(k) * size_t(m) + size_t(l)] = kernel(data[size_t(sub[size_t(k)])], data[size_t(sub[size_t(l)])]);
    std::vector<double> knm(size_t(n) * size_t(m));
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j = 0; j < m; ++j)
        knm[size_t(i) * size_t(m) + size_t(j)] = kernel(data[size_t(i)], data[size_t(sub[size_t(j)])]);
    svd decomposition;
    decomposition.rows = decomposition.cols = decomposition.rank = m;
    // The kernel matrix is symmetric, so its row-major fill is also its
    // column-major layout.
    if (!decomposition.compute(kmm.data(), 'S', 'S', false))
      throw RuntimeError(ERROR_MESSAGE("Could not perfrom on reduced Kernel matrix."));
    std::vector<double> w(size_t(m) * size_t(m));
    for (int32_t k = 0; k < m; ++k)
      for (int32_t l = 0; l < m; ++l)
        w[size_t(k) * size_t(m) + size_t(l)] =
            decomposition.u[size_t(k) + size_t(l) * size_t(m)] / std::sqrt(decomposition.s[l] + 1e-10);
    features.assign(size_t(n), std::vector<double>(size_t(m), 0.0));
    featureNorms.assign(size_t(n), 0.0);
    for (int32_t i = 0; i < n; ++i) {
      std::vector<double>& f = features[size_t(i)];
      for (int32_t k = 0; k < m; ++k) {
        const double x = knm[size_t(i) * size_t(m) + size_t(k)];
        const double* row = &w[size_t(k) * size_t(m)];
        for (int32_t l = 0; l < m; ++l) f[size_t(l)] += x * row[l];
      }
      double norm = 0;
      for (double v : f) norm += v * v;
      featureNorms[size_t(i)] = norm;
    }
  }

  // A window of the points [first, first + size) (modulo n) that slides by one.
  struct Window {
    int32_t size = 0, first = 0;
    double norms = 0, squared = 0;
    std::vector<double> sum;
  };

  void enter(Window& win, size_t b) const {
    win.squared += 2 * dot(features[b], win.sum) + featureNorms[b];
    win.norms += featureNorms[b];
    add(win.sum, features[b], 1.0);
  }

  void slide(Window& win) const {
    const int32_t n = numPoints;
    const size_t a = size_t(win.first), b = size_t((win.first + win.size) % n);
    std::vector<double> rest = win.sum;
    add(rest, features[a], -1.0);
    win.squared -= 2 * dot(features[a], rest);
    win.sum.swap(rest);
    win.squared += 2 * dot(features[b], win.sum);
    add(win.sum, features[b], 1.0);
    const double correction = featureNorms[b] - featureNorms[a];
    win.norms += correction;
    win.squared += correction;
    win.first = (win.first + 1) % n;
  }

  static double windowCost(const Window& win) { return win.norms - win.squared / double(win.size); }

  void findCandidates() {
    const int32_t n = numPoints, w = windowSize;
    Window one, two;
    for (Window* win : {&one, &two}) {
      win->size = win == &one ? w : 2 * w;
      win->first = n - 1;
      win->sum.assign(size_t(numSubsample), 0.0);
      for (int32_t k = 0; k < win->size; ++k) enter(*win, size_t((n - 1 + k) % n));
    }
    std::vector<double> costW(static_cast<size_t>(n)), cost2W(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      slide(one);
      slide(two);
      costW[size_t(i)] = windowCost(one);
      cost2W[size_t(i)] = windowCost(two);
    }
    curve.assign(size_t(n), 0.0f);
    for (int32_t k = 0; k < n; ++k) {
      const int32_t j = k + 1;
      const size_t a = size_t(j % n), b = size_t(((j - w) % n + n) % n);
      curve[size_t(k)] = float(costW[a]) + float(costW[b]) - float(cost2W[b]);
    }
    PersistenceFinder finder;
    finder.Run(curve);
    const int32_t global = finder.GetGlobalMinimumIndex();
    if (global >= 0 && global != 0 && global != n - 1) changepoints.push_back(global);
    for (auto p = finder.Pairs.rbegin(); p != finder.Pairs.rend(); ++p) {
      if (int32_t(changepoints.size()) >= maxChangepoints) break;
      const int32_t c = p->MinPos;
      if (c == 0 || c == n - 1 || c == global) continue;
      changepoints.push_back(c);
    }
    std::sort(changepoints.begin(), changepoints.end());
    candidates = changepoints;
    buildSegments();
  }

  void buildSegments() {
    segments.clear();
    int32_t start = 0;
    for (int32_t c : changepoints) {
      segments.push_back({start, c + 1, cost(start, c + 1)});
      start = c + 1;
    }
    segments.push_back({start, numPoints, cost(start, numPoints)});
  }

  void selectChangepoints() {
    const int32_t K = int32_t(changepoints.size());
    std::vector<double> total(size_t(K) + 1, 0.0);
    std::vector<int32_t> removed(size_t(K), 0);
    std::vector<Segment> work = segments;
    for (int32_t r = K - 1; r >= 0; --r) {
      double best = 1e10;
      int32_t bestJ = 0;
      for (int32_t j = 0; j <= r; ++j) {
        const double increase = cost(work[size_t(j)].start, work[size_t(j) + 1].end) - work[size_t(j)].cost -
                                work[size_t(j) + 1].cost;
        if (increase < best) {
          best = increase;
          bestJ = j;
        }
      }
      removed[size_t(r)] = work[size_t(bestJ)].end - 1;
      total[size_t(r)] = total[size_t(r) + 1] + best;
      work[size_t(bestJ)] = {work[size_t(bestJ)].start, work[size_t(bestJ) + 1].end,
                             work[size_t(bestJ)].cost + work[size_t(bestJ) + 1].cost + best};
      work.erase(work.begin() + bestJ + 1);
    }
    int32_t chosen = 0;
    for (int32_t r = 0; r <= K; ++r) {
      total[size_t(r)] += linearPenalty * r + logLinearPenalty * r * std::log(numPoints / (r + 1e-10));
      if (total[size_t(r)] < total[size_t(chosen)]) chosen = r;
    }
    changepoints.assign(removed.begin(), removed.begin() + chosen);
    std::sort(changepoints.begin(), changepoints.end());
    buildSegments();
  }
};
