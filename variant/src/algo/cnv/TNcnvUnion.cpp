/*
 * Builds the joint segmentation of copy-ratio and SNP segments and decides which neighbour absorbs
 * a piece that has to go. unionSegments sweeps the sorted boundaries of both sets, cutting a piece
 * at every boundary, then folds SNP-free middle pieces that match no copy-ratio segment into a
 * neighbour; mergeSmallSegments folds pieces with too few targets the same way. Every such choice
 * goes through mergeLeft, which asks neighbourWeights for allele-fraction evidence, then
 * copy-ratio evidence, then genomic gaps.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>

#include "algo/cnv/SegmentUnion.h"
#include "base/error.h"

namespace {

// One cut point of a segment set; adjacent segments of a set share a single Boundary that is both
// an end and the next start.
struct Boundary {
  std::string contig;
  int64_t position = 0;
  int32_t source = 0;  // 0 copy-ratio, 1 SNP
  bool isStart = false;
  const Segment* segment = nullptr;  // the segment starting here, null at an end
};

// Genomic span of a segment's target index range [start, end): the first target's start to the
// last target's end.
int64_t segmentStart(const Segment& s) { return s.owner->targets[size_t(s.start)]->start; }
int64_t segmentEnd(const Segment& s) { return s.owner->targets[size_t(s.end - 1)]->end; }

std::string keyOf(const std::string& contig, int64_t start, int64_t end) {
  return contig + ":" + std::to_string(start) + ":" + std::to_string(end);
}

// Pushes each non-empty segment as a start and an end boundary. When a segment starts where the
// previous one on the same contig ended, that end becomes its start, so the sweep sees one point
// there. Keys record the exact span of each segment, which lets unionSegments tell original
// segments from fragments.
void addBoundaries(const Segments& set, int32_t source, std::vector<Boundary>& out, std::set<std::string>* keys) {
  std::string contig;
  for (const auto& seg : set.segments) {
    if (seg->start >= seg->end) continue;
    const int64_t start = segmentStart(*seg), end = segmentEnd(*seg);
    if (contig == seg->contig && !out.empty() && out.back().position == start) {
      out.back().isStart = true;
      out.back().segment = seg.get();
    } else {
      out.push_back({seg->contig, start, source, true, seg.get()});
    }
    out.push_back({seg->contig, end, source, false, nullptr});
    if (keys) keys->insert(keyOf(seg->contig, start, end));
    contig = seg->contig;
  }
}

void printList(const char* heading, const std::vector<UnionSegment>& list) {
  if (tncnvDebugLevel == 0) return;
  std::fputs(heading, stderr);
  for (size_t i = 0; i < list.size(); ++i)
    std::fprintf(stderr, "%zu: %s %u -> %u\n", i + 1, list[i].contig.c_str(), list[i].start, list[i].end);
}

// True when the middle should join the left neighbour: the larger weight wins, and an exact tie is
// settled by tieBreakRandom.
bool mergeLeft(const AllelicFraction& af, const UnionSegment& l, const UnionSegment& m, const UnionSegment& r) {
  const NeighbourWeights w = neighbourWeights(af, l, m, r);
  if (w.first > w.second) return true;
  if (w.second > w.first) return false;
  return tieBreakRandom().nextBoolean();
}

// The k-th smallest (0-based) of {a[i] + c[j]} over sorted a and c, by
// selection over the implicit sorted rows: each round counts, per row, the
// candidates below and equal to a pivot drawn from the candidates left, so
// memory stays linear in |a|.
double kthSmallestSum(const std::vector<double>& a, const std::vector<double>& c, uint64_t k) {
  const size_t n = a.size(), m = c.size();
  std::vector<size_t> lo(n, 0), hi(n, m), below(n), upTo(n);
  uint64_t remaining = uint64_t(n) * m;
  uint64_t state = 0x9E3779B97F4A7C15ULL;  // fixed: the result does not depend on the pivots
  for (;;) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Preconditions: a and c sorted ascending and non-empty, and k below |a| |c|. The pivot is a
    // live candidate, so it always counts in `equal`; each round returns or discards at least that
    // one, so the loop ends.
    uint64_t pick = (state >> 11) % remaining;
    double pivot = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t rowCount = hi[i] - lo[i];
      if (pick < rowCount) {
        pivot = a[i] + c[lo[i] + pick];
        break;
      }
      pick -= rowCount;
    }
    uint64_t less = 0, equal = 0;
    for (size_t i = 0; i < n; ++i) {
      const double ai = a[i];
      // Since c is sorted, a[i] + c[j] grows with j, so two binary searches split the row's live
      // range around the pivot.
      below[i] = size_t(std::partition_point(c.begin() + ptrdiff_t(lo[i]), c.begin() + ptrdiff_t(hi[i]),
                                             [&](double v) { return ai + v < pivot; }) - c.begin());
      upTo[i] = size_t(std::partition_point(c.begin() + ptrdiff_t(below[i]), c.begin() + ptrdiff_t(hi[i]),
                                            [&](double v) { return ai + v <= pivot; }) - c.begin());
      less += below[i] - lo[i];
      equal += upTo[i] - below[i];
    }
    // Keep only the side that holds rank k, re-basing k past the candidates dropped below.
    if (k < less) {
      for (size_t i = 0; i < n; ++i) hi[i] = below[i];
      remaining = less;
    } else if (k < less + equal) {
      return pivot;
    } else {
      k -= less + equal;
      for (size_t i = 0; i < n; ++i) lo[i] = upTo[i];
      remaining -= less + equal;
    }
  }
}

}  // namespace

double altFraction(int32_t refCount, int32_t altCount) {
  if (int64_t(refCount) + altCount <= 0) throw RuntimeError("Failed to estimate Alt allele fraction.");
  return double(altCount) / double(refCount + altCount);
}

// Median of all |a| |b| differences a[i] - b[j], found as sums with b negated; an even count
// averages ranks count/2 - 1 and count/2. Example: a = {1, 3} and b = {0} give differences 1 and
// 3, so the median is 2.
double medianOfDifferences(std::vector<double> a, std::vector<double> b) {
  std::sort(a.begin(), a.end());
  for (double& v : b) v = -v;
  std::sort(b.begin(), b.end());
  const uint64_t count = uint64_t(a.size()) * b.size();
  const double upper = kthSmallestSum(a, b, count / 2);
  if (count % 2) return upper;
  return (kthSmallestSum(a, b, count / 2 - 1) + upper) / 2;
}

// Two-sample Kolmogorov–Smirnov statistic. Example: a = {0.1, 0.2} and b = {0.2, 0.3} give a gap
// of 0.5 at 0.1 and at 0.2, so 0.5.
double ksDistance(std::vector<double> a, std::vector<double> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  const double na = double(a.size()), nb = double(b.size());
  // Both empirical distributions at every observed value, ties counted whole.
  double d = 0;
  auto atMost = [](const std::vector<double>& s, double v) {
    return double(std::upper_bound(s.begin(), s.end(), v) - s.begin());
  };
  for (double v : a) d = std::max(d, std::fabs(atMost(a, v) / na - atMost(b, v) / nb));
  for (double v : b) d = std::max(d, std::fabs(atMost(a, v) / na - atMost(b, v) / nb));
  return d;
}

// d1 is the shift of left over middle and d2 the shift of middle over right; each weight grows
// with the other side's shift. With d1 = 1 and d2 = 3 the weights are {0.75, 0.25}, so the middle
// merges left. With opposite signs, all weight goes to the side with the smaller shift, or to the
// right on equal magnitudes.
NeighbourWeights medianShiftWeights(const std::vector<double>& a, const std::vector<double>& b,
                                    const std::vector<double>& c) {
  const double d1 = medianOfDifferences(a, b), d2 = medianOfDifferences(b, c);
  if (d1 == 0 && d2 == 0) return {0.5, 0.5};
  if (d1 * d2 < 0) return std::fabs(d2) > std::fabs(d1) ? NeighbourWeights{1, 0} : NeighbourWeights{0, 1};
  return {std::fabs(d2 / (d1 + d2)), std::fabs(d1 / (d1 + d2))};
}

// {-1, -1} is no verdict, as it cannot pass the 0.55 bar in neighbourWeights. KS distances decide
// when they differ by over 0.05 and one is under 0.95, each scaled by sqrt(n1 n2 / (n1 + n2)).
// Example: 8 sites per part with d1 = 0.25 and d2 = 0.75 give {0.75, 0.25}. Otherwise the medians
// of the reciprocal site fractions decide.
NeighbourWeights snpNeighbourWeights(const AllelicFraction& af, const UnionSegment& l, const UnionSegment& m,
                                     const UnionSegment& r) {
  if (l.siteCount == 0 || m.siteCount == 0 || r.siteCount == 0) return {-1, -1};
  std::vector<double> x[3], y[3];
  const UnionSegment* parts[3] = {&l, &m, &r};
  for (int p = 0; p < 3; ++p) {
    for (int32_t k = parts[p]->siteFirst; k < parts[p]->siteEnd; ++k) {
      x[p].push_back(altFraction(af.sites[size_t(k)].refCount, af.sites[size_t(k)].altCount));
      y[p].push_back(1 / af.siteFractions[size_t(k)]);
    }
  }
  if (x[0].size() < 2 || x[1].size() < 2 || x[2].size() < 2) return medianShiftWeights(y[0], y[1], y[2]);
  const double d1 = ksDistance(x[0], x[1]), d2 = ksDistance(x[1], x[2]);
  if (std::fabs(d1) < 1e-8 && std::fabs(d2) < 1e-8) return {0.5, 0.5};
  if (std::fabs(d1 - d2) > 0.05 && (d1 < 0.95 || d2 < 0.95)) {
    const double nl = double(x[0].size()), nm = double(x[1].size()), nr = double(x[2].size());
    const double s1 = std::sqrt(nl * nm / (nl + nm)), s2 = std::sqrt(nm * nr / (nm + nr));
    const double total = s2 * d2 + s1 * d1;
    return {s2 * d2 / total, s1 * d1 / total};
  }
  return medianShiftWeights(y[0], y[1], y[2]);
}

// Median shift of each piece's slice [targetFirst, targetEnd) of its owner's `work` values.
NeighbourWeights copyRatioNeighbourWeights(const UnionSegment& l, const UnionSegment& m, const UnionSegment& r) {
  if (l.targetCount == 0 || m.targetCount == 0 || r.targetCount == 0) return {-1, -1};
  std::vector<double> v[3];
  const UnionSegment* parts[3] = {&l, &m, &r};
  for (int p = 0; p < 3; ++p) {
    const std::vector<double>& values = parts[p]->targetOwner->work;
    v[p].assign(values.begin() + parts[p]->targetFirst, values.begin() + parts[p]->targetEnd);
  }
  return medianShiftWeights(v[0], v[1], v[2]);
}

// Each source is used only when its larger weight exceeds 0.55. For gaps, l.end = 100, m.start =
// 100, m.end = 200 and r.start = 500 give {301/302, 1/302}, so the middle joins the nearer left.
NeighbourWeights neighbourWeights(const AllelicFraction& af, const UnionSegment& l, const UnionSegment& m,
                                  const UnionSegment& r) {
  NeighbourWeights w = snpNeighbourWeights(af, l, m, r);
  if (std::max(w.first, w.second) > 0.55) return w;
  w = copyRatioNeighbourWeights(l, m, r);
  if (std::max(w.first, w.second) > 0.55) return w;
  const double gl = double(m.start) - double(l.end) + 1, gr = double(r.start) - double(m.end) + 1;
  return {gr / (gl + gr), gl / (gl + gr)};
}

std::vector<UnionSegment> unionSegments(const AllelicFraction& af, const Segments& copyRatio) {
  std::vector<Boundary> bounds;
  std::set<std::string> keys;
  addBoundaries(copyRatio, 0, bounds, &keys);
  if (af.snpSegments) addBoundaries(*af.snpSegments, 1, bounds, nullptr);
  // The stable sort keeps copy-ratio boundaries ahead of SNP ones at the same position, since they
  // were added first; contigs sort by name.
  std::stable_sort(bounds.begin(), bounds.end(), [](const Boundary& x, const Boundary& y) {
    return x.contig != y.contig ? x.contig < y.contig : x.position < y.position;
  });
  std::vector<UnionSegment> list;
  // The segment covering the sweep from each source; an end boundary sets its slot to null.
  const Segment* open[2] = {nullptr, nullptr};
  for (size_t i = 0; i + 1 < bounds.size();) {
    const Boundary& b = bounds[i];
    const Boundary& c = bounds[i + 1];
    if (b.contig != c.contig) {
      open[0] = open[1] = nullptr;
      ++i;
      continue;
    }
    open[b.source] = b.segment;
    // Coinciding boundaries: apply c too and make no zero-length piece.
    if (c.position == b.position) {
      open[c.source] = c.segment;
      ++i;
      continue;
    }
    if (!open[0] && !open[1]) {
      ++i;
      continue;
    }
    UnionSegment piece(b.contig, uint32_t(b.position), uint32_t(c.position), open[0], open[1]);
    if (piece.targetCount == 0 && piece.siteCount == 0) {
      ++i;
      continue;
    }
    // A copy-ratio-only piece ending at a SNP boundary is joined with the stretch that follows it,
    // skipping two boundaries. One running from a SNP boundary to a copy-ratio end is appended to
    // the previous piece.
    if (open[0] && !open[1]) {
      // A copy-ratio fragment at the edge of a SNP segment belongs to it.
      if (b.source == 0 && c.source == 1 && i + 2 < bounds.size() && bounds[i + 2].contig == c.contig &&
          bounds[i + 2].position != c.position) {
        const UnionSegment next(c.contig, uint32_t(c.position), uint32_t(bounds[i + 2].position), open[0], c.segment);
        list.push_back(UnionSegment::merge(piece, next));
        open[1] = c.segment;
        i += 2;
        continue;
      }
      if (b.source == 1 && c.source == 0 && !c.isStart && !list.empty() && list.back().contig == piece.contig) {
        list.back() = UnionSegment::merge(list.back(), piece);
        ++i;
        continue;
      }
    }
    list.push_back(piece);
    ++i;
  }
  printList("Merged segments:", list);
  // After a left merge the index steps back, so the grown piece is checked again as a middle;
  // after a right merge the merged piece already sits at i.
  for (size_t i = 1; i + 1 < list.size();) {
    const UnionSegment& l = list[i - 1];
    const UnionSegment& m = list[i];
    const UnionSegment& r = list[i + 1];
    if (l.contig != m.contig || m.contig != r.contig || m.siteCount != 0 || keys.count(keyOf(m.contig, m.start, m.end))) {
      ++i;
      continue;
    }
    if (mergeLeft(af, l, m, r)) {
      list[i - 1] = UnionSegment::merge(l, m);
      list.erase(list.begin() + ptrdiff_t(i));
      i = std::max<size_t>(1, i - 1);
    } else {
      list[i + 1] = UnionSegment::merge(m, r);
      list.erase(list.begin() + ptrdiff_t(i));
    }
  }
  printList("Merged segments after removing spurious middles:", list);
  return list;
}

std::vector<UnionSegment> mergeSmallSegments(std::vector<UnionSegment> list, const AllelicFraction& af,
                                             int32_t minWidth) {
  // A piece with fewer than minWidth targets goes into the next piece if it is first on its contig
  // and into the previous piece if it is last; otherwise mergeLeft decides, and a piece alone on
  // its contig stays. Example: target counts 5, 1 and 4 with minWidth 3 fold the 1 into a
  // neighbour.
  for (size_t g = 0; g < list.size();) {
    const UnionSegment& s = list[g];
    if (s.targetCount >= minWidth) {
      ++g;
      continue;
    }
    const bool first = g == 0 || list[g - 1].contig != s.contig;
    const bool hasNext = g + 1 < list.size() && list[g + 1].contig == s.contig;
    if (first) {
      if (hasNext) {
        list[g + 1] = UnionSegment::merge(s, list[g + 1]);
        list.erase(list.begin() + ptrdiff_t(g));
      } else {
        ++g;
      }
    } else if (hasNext) {
      if (mergeLeft(af, list[g - 1], s, list[g + 1])) {
        list[g - 1] = UnionSegment::merge(list[g - 1], s);
        list.erase(list.begin() + ptrdiff_t(g));
        --g;
      } else {
        list[g + 1] = UnionSegment::merge(s, list[g + 1]);
        list.erase(list.begin() + ptrdiff_t(g));
      }
    } else {
      list[g - 1] = UnionSegment::merge(list[g - 1], s);
      list.erase(list.begin() + ptrdiff_t(g));
    }
  }
  printList("After merging small segments:", list);
  return list;
}
