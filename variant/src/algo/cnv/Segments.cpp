/*
 * Splits a per-target series into segments of similar level, one contig at a time, by recursive
 * circular binary segmentation with permutation tests. Segments keeps the target list, the
 * caller's input pointer and a working copy, work, that prepare may log-transform and smooth.
 * prepare must run before segment, because segment relies on contigSpans, trimmedSD and the
 * boundary table that prepare sets up. Each Segment copies its slice of work into values, which
 * segmentRange centres and the tests shuffle, while sums and medians are always re-read from work.
 * Finished segments are called, written as a seven-column table or read back, and UnionSegment
 * joins index ranges of two such owners over genome coordinates.
 */
#include "algo/cnv/Segments.h"

#include <boost/math/distributions/normal.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "algo/cnv/CNV.h"
#include "algo/cnv/TargetWeightMatrix.h"
#include "base/error.h"
#include "readdata/io/Staging.h"

// The owner must already hold work, because resize copies the segment's slice from it; the owner
// must also outlive the segment, which keeps only a pointer.
Segment::Segment(std::string contig, const Segments* owner, int32_t start, int32_t end)
    : contig(std::move(contig)), owner(owner), start(start), end(end), count(end - start) {
  resize(start, end);
}

void Segment::resize(int32_t newStart, int32_t newEnd) {
  start = newStart;
  end = newEnd;
  count = end - start;
  // A segmentation read back without values has no working series.
  if (size_t(end) <= owner->work.size()) values.assign(owner->work.begin() + start, owner->work.begin() + end);
  else values.clear();
}

// Only the input pointer is stored, so the caller's array must hold numTargets values and outlive
// this object; work is a copy of it, and callNeutral later reads input directly.
Segments::Segments(std::vector<const IntervalList::Entry*> targetList, const double* input)
    : numTargets(int32_t(targetList.size())), targets(std::move(targetList)), input(input) {
  if (input) work.assign(input, input + numTargets);
}

void Segments::setParameters(int32_t minTargets, int32_t permutations, int32_t kmaxValue, int32_t nminValue,
                             const std::string& undo, double alphaValue, double etaValue, double trimValue,
                             double prune, double sd) {
  minTargetsPerSegment = minTargets;
  nperm = permutations;
  kmax = kmaxValue;
  nmin = nminValue;
  undoSplits = undo;
  alpha = alphaValue;
  eta = etaValue;
  trim = trimValue;
  undoPrune = prune;
  // The SD multiplier is truncated to a whole number, so 2.9 acts as 2 in undoSplitsBySD.
  undoSD = int32_t(sd);
}

// The test !(x > 0) drops zero, negative and NaN values together with their targets, so targets
// and work stay index-aligned. Contig spans are runs of equal contig names in list order, so a
// contig that reappears later starts a second span. Smoothing needs the spans, and trimmedSD is
// measured after smoothing; the boundaryTable call fills the shared cache ahead of segmentation.
void Segments::prepare(bool smooth, bool logTransform) {
  if (logTransform) {
    std::vector<const IntervalList::Entry*> keptTargets;
    std::vector<double> kept;
    for (int32_t i = 0; i < numTargets; ++i) {
      if (!(work[size_t(i)] > 0)) continue;
      keptTargets.push_back(targets[size_t(i)]);
      kept.push_back(std::log2(work[size_t(i)]));
    }
    targets = std::move(keptTargets);
    work = std::move(kept);
    numTargets = int32_t(work.size());
  }
  contigSpans.clear();
  for (int32_t i = 0; i < numTargets; ++i) {
    if (contigSpans.empty() || contigSpans.back().contig != targets[size_t(i)]->contig)
      contigSpans.push_back({targets[size_t(i)]->contig, 0});
    ++contigSpans.back().count;
  }
  if (numTargets == 0) return;
  if (smooth) smoothOutliers();
  trimmedSD = trimmedStandardDeviation(trim);
  boundaryTable(nperm, alpha, eta);
}

// e is the variance of a standard normal cut to [-q, q], found by a 10000-step midpoint rule.
// Because differences of successive values carry twice the variance, each squared difference is
// halved; only the k smallest are averaged, and dividing by e corrects for the cut-off tail. For
// example, t = 0.025 with 101 targets gives k = round(0.95 × 100) = 95. A negative t selects the
// member trim, and fewer than two targets give 0.
double Segments::trimmedStandardDeviation(double t) const {
  if (t < 0) t = trim;
  const boost::math::normal_distribution<double> normal;
  const double q = boost::math::quantile(normal, 1 - t);
  double e = 0;
  for (int32_t i = 0; i < 10000; ++i) {
    const double f = -q + (2 * i + 1) * q / 10000;
    e += f * f * boost::math::pdf(normal, f) / (1 - 2 * t) * 2 * q / 10000;
  }
  const int32_t k = int32_t(std::round((1 - 2 * t) * (numTargets - 1)));
  if (k < 1) return 0;
  std::vector<double> d;
  for (int32_t i = 0; i + 1 < numTargets; ++i) d.push_back(std::fabs(work[size_t(i + 1)] - work[size_t(i)]));
  std::sort(d.begin(), d.end());
  double sum = 0;
  for (int32_t i = 0; i < k && i < int32_t(d.size()); ++i) sum += d[size_t(i)] * d[size_t(i)] * 0.5 / k;
  return std::sqrt(sum / e);
}

// A value far from every neighbour within the window, on one side of all
// of them, is pulled to the window's median plus or minus 2 sd.
void Segments::smoothOutliers() {
  // Each test reads work while results go into smoothed, so a value already pulled in does not
  // change the tests of its neighbours. Windows never cross a contig boundary.
  const double sd = trimmedStandardDeviation(0.025);
  const double oSD = outlierScale * sd, sSD = smoothScale * sd;
  const int32_t k = smoothWindow;
  std::vector<double> smoothed = work;
  int32_t a = 0;
  for (const ContigSpan& span : contigSpans) {
    const int32_t b = a + span.count;
    for (int32_t i = a; i < b; ++i) {
      const int32_t lo = std::max(a, i - k), hi = std::min(b - 1, i + k);
      double mn = 100 * oSD, mx = -100 * oSD;
      bool close = false;
      for (int32_t j = lo; j <= hi && !close; ++j) {
        if (j == i) continue;
        const double d = work[size_t(i)] - work[size_t(j)];
        if (std::fabs(d) <= oSD) close = true;
        mn = std::min(mn, d);
        mx = std::max(mx, d);
      }
      // A value is moved only when every neighbour lies more than oSD away and all of them lie on
      // the same side; the loop stops scanning as soon as one neighbour is close.
      if (close || (mn <= 0 && mx >= 0)) continue;
      const double m = median(std::vector<double>(work.begin() + lo, work.begin() + hi + 1));
      if (mn > 0) smoothed[size_t(i)] = m + sSD;
      if (mx < 0) smoothed[size_t(i)] = m - sSD;
    }
    a = b;
  }
  work = std::move(smoothed);
}

// Contigs are segmented in name order, and the shared generator is reseeded once before the first
// contig, so each contig's random draws depend on this order. The results are then put back into
// span order, and each segment mean is 2 raised to the mean of its work values, which turns log2
// values back into a ratio.
void Segments::segment() {
  std::vector<std::pair<std::string, int32_t>> order;  // contig, first target
  int32_t first = 0;
  for (const ContigSpan& span : contigSpans) {
    order.push_back({span.contig, first});
    first += span.count;
  }
  std::vector<size_t> byName(order.size());
  for (size_t i = 0; i < byName.size(); ++i) byName[i] = i;
  std::stable_sort(byName.begin(), byName.end(), [&](size_t x, size_t y) { return order[x].first < order[y].first; });
  segmentationRandom().setSeed(-1);
  std::map<std::string, std::vector<std::unique_ptr<Segment>>> kept;
  for (size_t index : byName) {
    const ContigSpan& span = contigSpans[index];
    if (cnvDebugLevel != 0) std::fprintf(stderr, "Perform segmentation on contig %s.\n", span.contig.c_str());
    // order[index].second is the first target index of the span, so the whole contig becomes one
    // segment covering [first, first + count).
    auto whole = std::make_unique<Segment>(span.contig, this, order[index].second, order[index].second + span.count);
    std::vector<std::unique_ptr<Segment>> list = segmentRange(std::move(whole));
    if (undoSplits == "prune") pruneSplits(list);
    else if (undoSplits == "sdundo") undoSplitsBySD(list);
    if (cnvDebugLevel != 0) std::fprintf(stderr, "Contig %s: number of segments: %zu.\n", span.contig.c_str(), list.size());
    kept.emplace(span.contig, std::move(list));
  }
  segments.clear();
  for (const ContigSpan& span : contigSpans) {
    auto it = kept.find(span.contig);
    if (it == kept.end()) continue;
    for (auto& s : it->second) segments.push_back(std::move(s));
    kept.erase(it);
  }
  for (auto& s : segments) {
    double sum = 0;
    for (int32_t i = s->start; i < s->end; ++i) sum += work[size_t(i)];
    s->mean = std::exp2(sum / s->count);
  }
  if (cnvDebugLevel != 0) std::fprintf(stderr, "Total number of segments: %zu.\n", segments.size());
}

// Block tolerated+1 of the table starts at (tolerated+1)·tolerated/2 and holds one boundary for
// each exceedance count from 0 to tolerated. Each exceedance therefore steps pos by one; for
// example, tolerated 2 starts at pos 3 and uses entries 3, 4 and 5. The test refuses the split
// once exceedances pass tolerated and accepts it once the number of permutations reaches the
// boundary for the current count.
bool Segments::permutationTestAccepts(const Segment& seg, double threshold, int32_t tolerated, bool hybrid) {
  const std::vector<int32_t>& table = boundaryTable(nperm, alpha, eta);
  const char* mode = hybrid ? "Hybrid" : "Brute-force";
  int32_t exceed = 0;
  size_t pos = size_t(tolerated) * size_t(tolerated + 1) / 2;
  Segment scratch = seg;
  MTRandom& random = segmentationRandom();
  for (int32_t np = 0; np < nperm; ++np) {
    // Every permutation restarts from the centred original values, so the permutations are
    // independent shuffles.
    scratch.values = seg.values;
    scratch.permute(random);
    const double p = hybrid ? scratch.shortArcStatistic(kmax) : scratch.maxStatistic().statistic;
    if (p >= threshold) {
      ++exceed;
      ++pos;
    }
    if (exceed > tolerated) {
      if (cnvDebugLevel == 2) std::fprintf(stderr, "nrej reached %d with np = %d in %s mode.\n", tolerated, np, mode);
      return false;
    }
    // When pos runs past the table there is no boundary for that count, and the test can end only
    // by refusal or after all nperm permutations.
    if (pos < table.size() && np + 1 >= table[pos]) {
      if (cnvDebugLevel == 2) std::fprintf(stderr, "seg bdry reached %d with np = %d in %s mode.\n", table[pos], np, mode);
      return true;
    }
  }
  return true;
}

// Arc positions i and j index partial sums, so the arc covers targets a = start+i+1 up to b =
// start+j+1. Statistics of 0.1 or less, or NaN, keep the segment whole. Any accepted piece is
// segmented again, and pieces are appended in ascending position.
std::vector<std::unique_ptr<Segment>> Segments::segmentRange(std::unique_ptr<Segment> seg) {
  if (cnvDebugLevel != 0)
    std::fprintf(stderr, "Performing segmentation on segment from %d to %d (%d probes).\n", seg->start, seg->end,
                 seg->count);
  std::vector<std::unique_ptr<Segment>> result;
  if (seg->count < 2 * minTargetsPerSegment) {
    result.push_back(std::move(seg));
    return result;
  }
  double mean = 0;
  for (double v : seg->values) mean += v;
  mean /= seg->count;
  seg->sumOfSquares = 0;
  // Centring makes the partial sums end at zero, which both maxStatistic and the wrap-around arcs
  // of shortArcStatistic rely on.
  for (double& v : seg->values) {
    v -= mean;
    seg->sumOfSquares += v * v;
  }
  seg->hybrid = pValueMethod == "hybrid" && nmin < seg->count;
  if (seg->hybrid) seg->delta = double(kmax + 1) / seg->count;
  const Segment::Arc arc = seg->maxStatistic();
  const double t = std::sqrt(arc.statistic);
  if (!(t > 0.1)) {
    result.push_back(std::move(seg));
    return result;
  }
  const int32_t s = seg->start, e0 = seg->end, a = s + arc.i + 1, b = s + arc.j + 1;
  const double threshold = 0.99999 * arc.statistic;
  const int32_t arcCount = b - a;
  // A very large statistic with at least 10 targets on each side skips the permutation test
  // entirely.
  bool accepted = t >= 7.0 && std::min(arcCount, seg->count - arcCount) >= 10;
  if (!accepted) {
    if (seg->hybrid) {
      const double pTail = seg->tailProbability(t);
      if (pTail > alpha) {
        result.push_back(std::move(seg));
        return result;
      }
      // The hybrid test spends only the part of alpha that the analytic tail probability leaves
      // over, so a pTail near alpha tolerates almost no exceedances.
      accepted = permutationTestAccepts(*seg, threshold, int32_t(nperm * (alpha - pTail)), true);
    } else {
      accepted = permutationTestAccepts(*seg, threshold, int32_t(nperm * alpha), false);
    }
  }
  if (!accepted) {
    result.push_back(std::move(seg));
    return result;
  }
  auto append = [&result](std::vector<std::unique_ptr<Segment>> list) {
    for (auto& x : list) result.push_back(std::move(x));
  };
  // piece reads seg through the captured reference, so it must be called before seg is moved into
  // a recursive call.
  auto piece = [&](int32_t from, int32_t to) { return std::make_unique<Segment>(seg->contig, this, from, to); };
  auto announce = [](int32_t from, int32_t to) {
    if (cnvDebugLevel != 0) std::fprintf(stderr, "Identified new segment: %d -> %d.\n", from, to);
  };
  // When the arc reaches the end of the segment there are only two pieces, and no edge test is
  // needed. The right piece is segmented first, which fixes the order of random draws.
  if (b == e0) {
    auto right = segmentRange(piece(a, b));
    seg->resize(s, a);
    append(segmentRange(std::move(seg)));
    append(std::move(right));
    return result;
  }
  // resize replaces values with uncentred work, so the centred values are saved first. p1 tests
  // the cut at a inside [s, b), and p2 tests the cut at b inside [a, e0).
  const std::vector<double> centred = seg->values;
  const double p1 = permutationPValue(a - s, arcCount, centred.data());
  const double p2 = permutationPValue(arcCount, e0 - b, centred.data() + (a - s));
  if (alpha >= p2) {
    announce(b, e0);
    auto right = segmentRange(piece(b, e0));
    if (alpha >= p1) {
      announce(s, a);
      announce(a, b);
      auto middle = segmentRange(piece(a, b));
      seg->resize(s, a);
      append(segmentRange(std::move(seg)));
      append(std::move(middle));
    } else {
      announce(s, b);
      seg->resize(s, b);
      append(segmentRange(std::move(seg)));
    }
    append(std::move(right));
  } else if (alpha >= p1) {
    announce(a, e0);
    announce(s, a);
    auto right = segmentRange(piece(a, e0));
    seg->resize(s, a);
    append(segmentRange(std::move(seg)));
    append(std::move(right));
  } else {
    result.push_back(std::move(seg));
  }
  return result;
}

// e0 is the within-segment sum of squares of the current list. For each run length, every run of
// e+1 neighbours is tried as one merged segment, and a new minimum below (1+2·undoPrune)·e0 is
// recorded. Once the best error for a length exceeds (1+undoPrune)·e0, the last recorded run is
// merged and the method stops. At most one run is merged per call, and nothing changes if no
// length passes the limit.
void Segments::pruneSplits(std::vector<std::unique_ptr<Segment>>& list) const {
  const size_t m = list.size();
  if (m < 2) return;
  double total = 0, b0 = 0;
  for (int32_t i = list.front()->start; i < list.back()->end; ++i) total += work[size_t(i)] * work[size_t(i)];
  for (auto& s : list) {
    s->sum = 0;
    for (int32_t i = s->start; i < s->end; ++i) s->sum += work[size_t(i)];
    b0 += s->sum * s->sum / s->count;
  }
  const double e0 = total - b0;
  size_t chosenC = 0, chosenE = 0;
  bool chosen = false;
  for (size_t e = 1; e < m; ++e) {
    double limit = (1 + 2 * undoPrune) * e0;
    for (size_t c = 0; c + e < m; ++c) {
      double outside = 0, runSum = 0, runCount = 0;
      for (size_t x = 0; x < m; ++x) {
        if (x >= c && x <= c + e) {
          runSum += list[x]->sum;
          runCount += list[x]->count;
        } else {
          outside += list[x]->sum * list[x]->sum / list[x]->count;
        }
      }
      const double err = total - (outside + runSum * runSum / runCount);
      if (err < limit) {
        limit = err;
        chosenC = c;
        chosenE = e;
        chosen = true;
      }
    }
    if (limit / e0 > 1 + undoPrune) {
      if (!chosen) return;
      if (cnvDebugLevel != 0) std::fprintf(stderr, "Skip segments %zu - %zu.\n", chosenC + 1, chosenC + chosenE);
      list[chosenC]->resize(list[chosenC]->start, list[chosenC + chosenE]->end);
      list.erase(list.begin() + ptrdiff_t(chosenC + 1), list.begin() + ptrdiff_t(chosenC + chosenE + 1));
      return;
    }
  }
}

// The adjacent pair whose medians are closest merges first, with the leftmost pair winning a tie.
// Merging repeats while the gap stays below undoSD·trimmedSD, so an undoSD of 0 never merges.
void Segments::undoSplitsBySD(std::vector<std::unique_ptr<Segment>>& list) const {
  if (list.size() < 2) return;
  const double threshold = undoSD * trimmedSD;
  auto medianOf = [this](const Segment& s) {
    return median(std::vector<double>(work.begin() + s.start, work.begin() + s.end));
  };
  for (auto& s : list) s->median = medianOf(*s);
  while (list.size() > 1) {
    size_t best = 0;
    double smallest = std::fabs(list[0]->median - list[1]->median);
    for (size_t i = 1; i + 1 < list.size(); ++i) {
      const double d = std::fabs(list[i]->median - list[i + 1]->median);
      if (d < smallest) smallest = d, best = i;
    }
    if (!(threshold > smallest)) return;
    list[best]->resize(list[best]->start, list[best + 1]->end);
    list[best]->median = medianOf(*list[best]);
    list.erase(list.begin() + ptrdiff_t(best + 1));
  }
}

// Input values of targets in segments whose log2 mean is below outlierCutoff form the neutral
// pool. Values within neutralThreshold sample SDs of the pool mean are kept, and their SD becomes
// the calling threshold. For example, with a threshold of 0.2, a mean of 1.2 has log2 ≈ 0.263 and
// is called +1.
void Segments::callNeutral(double outlierCutoff, double neutralThreshold) {
  std::vector<double> collected;
  for (const auto& s : segments)
    if (std::log2(s->mean) < outlierCutoff)
      for (int32_t i = s->start; i < s->end; ++i) collected.push_back(input[i]);
  auto meanAndSd = [](const std::vector<double>& v, double& mean) {
    mean = 0;
    for (double x : v) mean += x;
    mean /= double(v.size());
    double sum = 0;
    for (double x : v) sum += (x - mean) * (x - mean);
    return std::sqrt(sum / (double(v.size()) - 1));
  };
  double m = 0, keptMean = 0;
  const double s = meanAndSd(collected, m);
  std::vector<double> kept;
  for (double v : collected)
    if (neutralThreshold * s > std::fabs(v - m)) kept.push_back(v);
  double threshold = meanAndSd(kept, keptMean);
  // Too few neutral values to measure their spread: call every segment off
  // zero rather than compare with a threshold that is not a number.
  if (!std::isfinite(threshold)) threshold = 0;
  if (cnvDebugLevel == 2)
    std::fprintf(stderr, "Neutral count %zu with mean %g and variance %g.\n", collected.size(), m, s);
  if (cnvDebugLevel != 0) std::fprintf(stderr, "Filtering threshold to call variant: %g.\n", threshold);
  for (auto& seg : segments) {
    const double l = std::log2(seg->mean);
    seg->call = -threshold > l ? -1 : l > threshold ? 1 : 0;
  }
}

// Contigs are written in the given order, and contigs without segments are skipped. Each contig's
// segments must be consecutive in segments, since output runs from the first one until the contig
// changes. Start is printed as the target start plus one, and end as stored.
void Segments::write(const std::string& path, const std::string& sample, const std::vector<std::string>& contigs) const {
  writeStagedTable(path, "CNV", [&](FILE* f) {
    std::fputs("Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n", f);
    std::map<std::string, size_t> firstOf;
    for (size_t i = 0; i < segments.size(); ++i) firstOf.emplace(targets[size_t(segments[i]->start)]->contig, i);
    for (const std::string& contig : contigs) {
      auto it = firstOf.find(contig);
      if (it == firstOf.end()) continue;
      for (size_t i = it->second; i < segments.size() && contig == targets[size_t(segments[i]->start)]->contig; ++i) {
        const Segment& s = *segments[i];
        std::fprintf(f, "%s\t%s\t%u\t%u\t%d\t%f\t%s\n", sample.c_str(), contig.c_str(),
                     targets[size_t(s.start)]->start + 1, targets[size_t(s.end - 1)]->end, s.count, s.mean,
                     s.call > 0 ? "+" : s.call < 0 ? "-" : "0");
      }
    }
  });
}

namespace {

[[noreturn]] void refuseRow(const std::string& path, size_t line, const char* cause) {
  throw RuntimeError(ERROR_MESSAGE("CNV: segment file %s line %zu: %s\n", path.c_str(), line, cause));
}

// The leading digit check rejects a sign or spaces, which strtoull would otherwise accept. errno
// catches overflow, and the end check refuses trailing text.
bool decimal(const std::string& text, unsigned long long& out) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtoull(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

}  // namespace

// Rows must cover targets consecutively from the first target, without gaps. Each row's contig,
// 1-based start and end must match the next count targets; for example, count 5 at next 10 takes
// targets 10 to 14, and next becomes 15. Surrounding whitespace is trimmed before the tab split,
// so an empty line is refused as a row of one field. Coverage of the remaining targets after the
// last row is not checked.
std::unique_ptr<Segments> Segments::read(const std::string& sample, const std::string& path,
                                         std::vector<const IntervalList::Entry*> targetList, const double* values) {
  errno = 0;
  std::ifstream in(path);
  if (!in)
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to open file %s: %s\n", "CNV", path.c_str(),
                                     std::strerror(errno ? errno : EIO)));
  auto out = std::make_unique<Segments>(std::move(targetList), values);
  int32_t next = 0;
  size_t lineNumber = 0;
  bool header = false;
  for (std::string line; std::getline(in, line);) {
    ++lineNumber;
    if (!line.empty() && line[0] == '#') continue;
    if (!header && line.rfind("Sample\tChromosome\t", 0) == 0) {
      header = true;  // only the header line: a sample may be named "Sample..."
      continue;
    }
    size_t b = 0, e = line.size();
    while (b < e && std::isspace(static_cast<unsigned char>(line[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(line[e - 1]))) --e;
    std::vector<std::string> f;
    size_t from = b;
    for (size_t tab; (tab = line.find('\t', from)) < e; from = tab + 1) f.push_back(line.substr(from, tab - from));
    f.push_back(line.substr(from, e - from));
    if (f.size() != 7) refuseRow(path, lineNumber, "a row of other than 7 fields");
    if (f[0] != sample) refuseRow(path, lineNumber, "the sample name does not match");
    unsigned long long start = 0, end = 0, count = 0;
    if (!decimal(f[2], start) || !decimal(f[3], end) || !decimal(f[4], count) || count < 1)
      refuseRow(path, lineNumber, "start, end or probe count is not a whole decimal number");
    char* stop = nullptr;
    const float mean = std::strtof(f[5].c_str(), &stop);
    if (stop == f[5].c_str() || *stop) refuseRow(path, lineNumber, "the segment mean is not a number");
    const int64_t last = int64_t(next) + int64_t(count) - 1;
    if (last >= out->numTargets || f[1] != out->targets[size_t(next)]->contig ||
        out->targets[size_t(next)]->start + 1ull != start || out->targets[size_t(last)]->end != end)
      refuseRow(path, lineNumber, "Interval list contig/start/end locus does not match those in the CNV result file.");
    auto seg = std::make_unique<Segment>(f[1], out.get(), next, int32_t(last + 1));
    seg->mean = mean;
    seg->call = f[6] == "+" ? 1 : f[6] == "-" ? -1 : 0;
    out->segments.push_back(std::move(seg));
    next = int32_t(last + 1);
  }
  return out;
}

// i does not advance after a merge, so a whole run of neutral neighbours on one contig collapses
// into its first segment, and the merged segment keeps that segment's mean.
void Segments::mergeNeutralNeighbours() {
  for (size_t i = 0; i + 1 < segments.size();) {
    Segment& a = *segments[i];
    const Segment& b = *segments[i + 1];
    if (a.contig != b.contig || a.call != 0 || b.call != 0) {
      ++i;
      continue;
    }
    a.end = b.end;
    a.count += b.count;
    a.values.insert(a.values.end(), b.values.begin(), b.values.end());
    segments.erase(segments.begin() + ptrdiff_t(i + 1));
  }
}

// Only the index ranges of the given segments are scanned, in order, on the assumption that
// entries are sorted by position. A site belongs when its start lies in [start, end), and a target
// belongs when it overlaps that range. While siteFirst or targetFirst stays negative, nothing was
// found and the matching count is 0.
UnionSegment::UnionSegment(const std::string& contigName, uint32_t from, uint32_t to, const Segment* targetSide,
                           const Segment* siteSide)
    : contig(contigName), start(from), end(to), length(int32_t(to - from)) {
  if (targetSide) targetOwner = targetSide->owner;
  if (siteSide) siteOwner = siteSide->owner;
  if (siteSide) {
    for (int32_t i = siteSide->start; i < siteSide->end; ++i) {
      const IntervalList::Entry& site = *siteOwner->targets[size_t(i)];
      if (site.start < start) continue;
      if (site.start >= end) break;
      if (siteFirst < 0) siteFirst = i;
      siteEnd = i + 1;
    }
    siteCount = siteFirst < 0 ? 0 : siteEnd - siteFirst;
  }
  if (targetSide) {
    for (int32_t i = targetSide->start; i < targetSide->end; ++i) {
      const IntervalList::Entry& target = *targetOwner->targets[size_t(i)];
      if (target.end <= start) continue;
      if (target.start >= end) break;
      if (targetFirst < 0) targetFirst = i;
      targetEnd = i + 1;
    }
    targetCount = targetFirst < 0 ? 0 : targetEnd - targetFirst;
  }
}

// a is expected to precede b. The result runs from a.start to b.end, and a side with entries on
// both a and b spans from a's first index to b's end, including anything in between.
UnionSegment UnionSegment::merge(const UnionSegment& a, const UnionSegment& b) {
  if (a.contig != b.contig) throw RuntimeError("Cannot merge two segements on two contigs.");
  UnionSegment out = a;
  out.end = b.end;
  out.length = int32_t(out.end - out.start);
  out.targetOwner = a.targetOwner ? a.targetOwner : b.targetOwner;
  out.siteOwner = a.siteOwner ? a.siteOwner : b.siteOwner;
  if (a.targetCount == 0) {
    out.targetFirst = b.targetFirst, out.targetEnd = b.targetEnd, out.targetCount = b.targetCount;
  } else if (b.targetCount != 0) {
    out.targetEnd = b.targetEnd, out.targetCount = b.targetEnd - a.targetFirst;
  }
  if (a.siteCount == 0) {
    out.siteFirst = b.siteFirst, out.siteEnd = b.siteEnd, out.siteCount = b.siteCount;
  } else if (b.siteCount != 0) {
    out.siteEnd = b.siteEnd, out.siteCount = b.siteEnd - a.siteFirst;
  }
  return out;
}

// With sites only, the bounds become the first site's start and the last site's end. With targets,
// the bounds first shrink to the covered targets and then widen to include any sites. For example,
// bounds 100–1000, targets 150–900 and sites 120–951 give 120–951.
void UnionSegment::tightenBounds() {
  const bool sites = siteCount > 0 && siteOwner, targetsCovered = targetCount > 0 && targetOwner;
  if (sites && !targetsCovered) {
    start = siteOwner->targets[size_t(siteFirst)]->start;
    end = siteOwner->targets[size_t(siteEnd - 1)]->end;
  } else if (targetsCovered) {
    start = std::max(start, targetOwner->targets[size_t(targetFirst)]->start);
    end = std::min(end, targetOwner->targets[size_t(targetEnd - 1)]->end);
    if (sites) {
      start = std::min(start, siteOwner->targets[size_t(siteFirst)]->start);
      end = std::max(end, siteOwner->targets[size_t(siteEnd - 1)]->end);
    }
  }
}

// Exactly one site segment is made per union, and a union without sites gets the empty range [0,
// 0), so site segment i always matches union i.
void setSegments(Segments& sites, const std::vector<UnionSegment>& unions) {
  sites.segments.clear();
  for (const UnionSegment& u : unions) {
    const int32_t from = u.siteFirst < 0 ? 0 : u.siteFirst, to = u.siteFirst < 0 ? 0 : u.siteEnd;
    sites.segments.push_back(std::make_unique<Segment>(u.contig, &sites, from, to));
  }
}
