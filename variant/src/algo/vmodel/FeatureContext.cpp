// Neighbour and window features of the calls of one contig, and mirrored
// calls (the two ALT alleles exchanged).
#include <cmath>
#include <cstdint>
#include <utility>

#include "algo/vmodel/FeatureEncoder.h"

namespace {

constexpr double kMissing = DNAModelData::kMissing;

// A neighbour's value, truncated toward zero, or missing when the neighbour
// is too far (or absent) or its own value is missing or not a number.
double neighbourValue(double value, double distance) {
  if (distance == kMissing || std::isnan(value)) return kMissing;
  double whole = std::trunc(value);
  return whole == kMissing ? kMissing : whole;
}

double difference(double own, double neighbour) { return neighbour == kMissing ? kMissing : own - neighbour; }

// Window sums count millionths in 64-bit integers so that adding and
// removing a call is exact.  A call without QUAL enters as the missing value.
int64_t millionths(double value) {
  return int64_t(std::trunc((std::isnan(value) ? kMissing : value) * 1e6));
}

}  // namespace

void DNAModelData::addContextFeatures(std::vector<Datum>& data) const {
  const size_t n = data.size();
  for (size_t k = 0; k < n; ++k) {
    Datum& d = data[k];
    double prevDistance = kMissing, nextDistance = kMissing;
    if (k > 0 && d.pos - data[k - 1].pos <= 1000) prevDistance = d.pos - data[k - 1].pos;
    if (k + 1 < n && data[k + 1].pos - d.pos <= 1000) nextDistance = data[k + 1].pos - d.pos;
    d.posDistMean = (prevDistance + nextDistance) * 0.5;
    const Datum* prev = k > 0 ? &data[k - 1] : nullptr;
    const Datum* next = k + 1 < n ? &data[k + 1] : nullptr;
    double mqPrev = difference(d.mq, prev ? neighbourValue(prev->mq, prevDistance) : kMissing);
    double mqNext = difference(d.mq, next ? neighbourValue(next->mq, nextDistance) : kMissing);
    double qualPrev = difference(d.qual, prev ? neighbourValue(prev->qual, prevDistance) : kMissing);
    double qualNext = difference(d.qual, next ? neighbourValue(next->qual, nextDistance) : kMissing);
    d.mqPrevDiffRatio = mqPrev / d.mq;
    d.mqAfterDiffRatio = mqNext / d.mq;
    d.mqDiffMean = (mqPrev + mqNext) * 0.5;
    d.qualPrevDiffRatio = qualPrev / d.qual;
    d.qualAfterDiffRatio = qualNext / d.qual;
  }

  const int windows[] = {20, 100, 200, 1000};
  for (int w = 0; w < 4; ++w) {
    // [begin, end) is the window of call k; both only move forward.
    size_t begin = 0, end = 0;
    int64_t sums[5] = {}, gqSum = 0;
    auto add = [&](const Datum& d, int sign) {
      const double values[5] = {d.qual, d.mq, d.nbq, d.readPosEndDist, d.adDiffDp};
      for (int f = 0; f < 5; ++f) sums[f] += sign * millionths(values[f]);
      gqSum += sign * int64_t(d.gq);
    };
    for (size_t k = 0; k < n; ++k) {
      const int64_t pos = data[k].pos;
      while (end < n && data[end].pos <= pos + windows[w]) add(data[end++], 1);
      while (begin < end && data[begin].pos < pos - windows[w]) add(data[begin++], -1);
      const int64_t c = int64_t(end - begin);
      Datum& d = data[k];
      int* counts[] = {&d.nb20, &d.nb100, &d.nb200, &d.nb1000};
      *counts[w] = int(c - 1);
      if (w == 0) continue;
      // Field order of nbMean: QUAL, MQ, NBQ, GQ, ReadPosEndDist, AD_diff_DP.
      const int fieldOf[5] = {0, 1, 2, 4, 5};
      for (int f = 0; f < 5; ++f) d.nbMean[fieldOf[f]][w - 1] = double(sums[f]) / double(c) / 1e6;
      d.nbMean[3][w - 1] = double(gqSum) / double(c);
    }
  }
}

bool DNAModelData::mirrorRecord(Datum& d) const {
  if (mirrorMode == 0 || d.gtAlleles != 2 || d.altCount != 2) return false;
  if (mirrorMode == 1 && (d.type != kIndel || d.ruText.empty())) return false;
  std::swap(d.alt1, d.alt2);
  const size_t comma = d.altText.find(',');
  d.altText = d.altText.substr(comma + 1) + "," + d.altText.substr(0, comma);
  std::swap(d.rpaAlt1, d.rpaAlt2);
  std::swap(d.rpa1Diff, d.rpa2Diff);
  std::swap(d.adAlt1, d.adAlt2);
  std::swap(d.ad1Ratio, d.ad2Ratio);
  std::swap(d.pl1, d.pl3);
  std::swap(d.pl2, d.pl5);
  std::swap(d.pl1Ratio, d.pl3Ratio);
  std::swap(d.pl2Ratio, d.pl5Ratio);
  updateAlleleDerived(d);
  return true;
}
