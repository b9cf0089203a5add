// Genotyper indel model: candidate insertions and deletions from the
// reads' CIGARs, and the genotyping of one anchor by scoring the reads
// against one haplotype per candidate with the pair-HMM.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "algo/vcall/Genotyper.h"
#include "base/math/logspace.h"
#include "readdata/read/CigarWalker.h"

namespace {

// A candidate of one anchor, the anchor base left out: a deletion has the
// deleted reference bases as REF and no ALT, an insertion no REF and the
// inserted bases as ALT.
struct Candidate {
  const char* ref;
  int32_t refLength;
  const char* alt;
  int32_t altLength;
  mutable int32_t support;
};

// Bytes over the shorter length, the shorter first when those are equal.
int compareBytes(const char* a, int32_t na, const char* b, int32_t nb) {
  const int c = std::memcmp(a, b, size_t(std::min(na, nb)));
  if (c != 0) return c;
  return na < nb ? -1 : na > nb ? 1 : 0;
}

// REF first, so insertions (no REF) come before deletions.
struct CandidateLess {
  bool operator()(const Candidate& x, const Candidate& y) const {
    const int c = compareBytes(x.ref, x.refLength, y.ref, y.refLength);
    return c != 0 ? c < 0 : compareBytes(x.alt, x.altLength, y.alt, y.altLength) < 0;
  }
};

using CandidateSet = std::set<Candidate, CandidateLess>;

void addCandidate(CandidateSet& set, const Candidate& c) {
  auto [it, inserted] = set.insert(c);
  if (!inserted) it->support += c.support;
}

bool allAcgt(const char* bases, int32_t n) {
  for (int32_t i = 0; i < n; ++i)
    if (kGenotyperBaseCode[uint8_t(bases[i])] >= 4) return false;
  return true;
}

Allele makeAllele(const char* bases, int32_t length, int32_t word) {
  Allele a;
  a.bases = bases;
  a.length = length;
  a.reserved = word;
  return a;
}

const char kEmpty[] = "";

}  // namespace

void Genotyper::Engine::findIndelCandidates(const ReadList& reads, int32_t pos, int32_t end) {
  indelSites.clear();
  const size_t n = size_t(end - pos);
  if (sampleData.empty()) {
    std::fill_n(siteCounts.begin(), n, SiteCount());
    return;
  }
  std::map<int32_t, CandidateSet> found;
  // Per step offset, this sample's reads covering it and their events
  // anchored there.
  indelScratch_.assign(2 * n, 0);
  int32_t* coverage = indelScratch_.data();
  int32_t* events = coverage + n;
  const int minMapq = settings->min_base_qual;

  for (int column = 0; column < int(sampleData.size()); ++column) {
    auto usable = [&](const Read* read, int32_t& start, int32_t& stop) {
      return columnOf(read) == column && read->mapq >= minMapq && readWindow(*read, pos, INT32_MAX, start, stop);
    };
    for (Read* read : reads) {
      int32_t start, stop;
      if (!usable(read, start, stop)) continue;
      // Bounds copied out of start and stop, whose addresses the lambda
      // took: otherwise every store to coverage would reload them.
      const int32_t from = start - pos, to = std::min(stop, end) - pos;
      for (int32_t k = from; k < to; ++k) ++coverage[k];
      CigarWalker w;
      CigarWalker::init(*read, w, start, stop, kCigarKindInsertion | kCigarKindDeletion);
      while (CigarWalker::next(*read, w)) {
        const int32_t s = w.refBegin;
        if (pos < s && s <= end && s != start) ++events[s - 1 - pos];
      }
    }
    for (Read* read : reads) {
      int32_t start, stop;
      if (!usable(read, start, stop)) continue;
      const char* bases = read->getBases();
      CigarWalker w;
      CigarWalker::init(*read, w, start, stop, kCigarKindInsertion | kCigarKindDeletion);
      while (CigarWalker::next(*read, w)) {
        // An event at the window start was cut by the read's start or
        // window: what it was is unknown.
        const int32_t s = w.refBegin;
        if (!(pos < s && s <= end) || s == start) continue;
        const int32_t anchor = s - 1;
        const size_t k = size_t(anchor - pos);
        const bool insertion = w.kind == kCigarKindInsertion;
        if (insertion) ++siteCounts[k].bases;
        else ++siteCounts[k].deletions;
        if (coverage[k] * 0.25 > double(events[k])) continue;
        CandidateSet& set = found[anchor];
        if (!insertion) {
          const int32_t length = w.refEnd - w.refBegin;
          if (s + length > refEnd) continue;
          addCandidate(set, {&refBases[size_t(s - refStart)], length, kEmpty, 0, 1});
          continue;
        }
        if (w.prevKind == kCigarKindDeletion) continue;
        const char* ins = bases + w.queryBegin;
        const int32_t length = w.queryEnd - w.queryBegin;
        if (length <= 0) continue;
        int32_t support = 1;
        if (s == stop) {
          // Cut by the read's end: only a prefix of the insertion is seen.
          // It supports the longer candidates it begins, and replaces a
          // shorter one it continues.
          for (auto it = set.begin(); it != set.end() && it->refLength == 0;) {
            if (std::memcmp(it->alt, ins, size_t(std::min(it->altLength, length))) != 0) {
              ++it;
              continue;
            }
            if (it->altLength >= length) {
              ++it->support;
              support = 0;
              ++it;
              continue;
            }
            support += it->support;
            set.erase(it);
            break;
          }
          if (support == 0) continue;
        }
        addCandidate(set, {kEmpty, 0, ins, length, support});
      }
    }
    std::fill(indelScratch_.begin(), indelScratch_.end(), 0);
  }

  for (const auto& [anchor, set] : found) {
    const SiteCount& c = siteCounts[size_t(anchor - pos)];
    if ((c.bases < 5 && c.deletions < 5) || anchor < 80 || anchor >= refEnd - 80) continue;
    for (const Candidate& cand : set) {
      if (cand.support < 5 || !allAcgt(cand.ref, cand.refLength) || !allAcgt(cand.alt, cand.altLength)) continue;
      indelSites[anchor].push_back(
          {makeAllele(cand.ref, cand.refLength, 0), makeAllele(cand.alt, cand.altLength, kFromReads)});
    }
  }
  // The SNP pileup counts from zero.
  std::fill_n(siteCounts.begin(), n, SiteCount());
}

void Genotyper::Engine::callIndel(int32_t a, int32_t pos, const ReadList& reads) {
  const std::vector<AllelePair>& pairs = indelSites.find(a)->second;
  const int n = int(pairs.size());
  const int32_t windowLength = refEnd - refStart;
  size_t total = 0;
  int32_t D = 0;  // the length change of largest magnitude
  for (const AllelePair& p : pairs) {
    const int32_t fromReads = p.alt.reserved == kFromReads ? 1 : 0;
    if (a + p.ref.length + fromReads > refEnd) return;
    total += size_t(windowLength - p.ref.length + p.alt.length);
    const int32_t diff = p.alt.length - p.ref.length;
    if (std::abs(diff) > std::abs(D)) D = diff;
  }

  // One haplotype per pair: the reference window with the pair applied.
  hapBases.resize(total);
  alleles.clear();
  size_t offset = 0;
  for (const AllelePair& p : pairs) {
    const int32_t split = a + (p.alt.reserved == kFromReads ? 1 : 0) - refStart;
    char* h = hapBases.data() + offset;
    char* out = std::copy_n(refBases.data(), split, h);
    out = std::copy_n(p.alt.bases, p.alt.length, out);
    out = std::copy(refBases.begin() + split + p.ref.length, refBases.end(), out);
    const int32_t length = int32_t(out - h);
    alleles.push_back(makeAllele(h, length, p.alt.length - p.ref.length));
    offset += size_t(length);
  }
  if (!given)
    std::sort(alleles.begin(), alleles.end(), [](const Allele& x, const Allele& y) {
      return compareBytes(x.bases, x.length, y.bases, y.length) < 0;
    });

  // Each read against the reference and every haplotype, over a window of
  // at most 401 bases around the anchor.
  const int width = n + 1;
  readHapLikelihoods.clear();
  readHapLikelihoods.reserve(size_t(width) * reads.size());
  clips.clear();
  const int32_t lo = std::max(refStart, a < 200 ? 0 : a - 200);
  const int32_t hi = std::min(refEnd, a + 201);
  const int32_t absD = std::abs(D);
  for (Read* read : reads) {
    if (read->pos > a || read->end <= a || read->mapq < settings->min_base_qual) continue;
    int32_t start, stop;
    if (!readWindow(*read, pos, INT32_MAX, start, stop) || a < start || a >= stop) continue;
    const size_t row = clips.size();
    readHapLikelihoods.resize(readHapLikelihoods.size() + size_t(width), 0.0);
    ReadClip whole;
    whole.read = read;
    whole.soff = 0;
    whole.eoff = read->len;
    whole.sloc = uint32_t(start);
    whole.eloc = uint32_t(stop);
    clips.push_back(whole);
    // A read that cannot be clipped around the anchor counts, favouring
    // no haplotype.
    ReadClip& clip = locusClip_[0];
    clip = ReadClip();
    if (!ReadClip::clipAtLocus(read, uint32_t(lo + 4), uint32_t(hi - 3), uint32_t(a), D, 20, clip)) continue;
    const int32_t hs = std::max({lo, int32_t(clip.sloc) - 3, 0});
    const int32_t clipLength = clip.eoff - clip.soff;
    const int32_t he0 = std::min(int32_t(clip.eloc) + 3, hi);
    int32_t he = he0 >= hs + clipLength + 2 ? he0 : hs + clipLength;
    he = std::min(he, hi - absD - 1);
    const int32_t U = he - hs - 1;
    if (U <= 0) return;
    windows_.clear();
    windows_.push_back(makeAllele(&refBases[size_t(hs - refStart)], U, 1));
    for (const Allele& h : alleles) windows_.push_back(makeAllele(h.bases + (hs - refStart), U, 0));
    PairHMM::computeLikelihoods(pairHmm, locusClip_, windows_, &readHapLikelihoods[row * size_t(width)], 0, 1, 0);
  }

  // Per sample, genotype likelihoods from its reads' rows.
  const int ploidy = settings->ploidy;
  bool anyData = false;
  for (size_t s = 0; s < sampleData.size(); ++s) {
    std::vector<double>& G = sampleData[s].likelihoods;
    G.clear();
    bool rows = false;
    for (size_t r = 0; r < clips.size(); ++r) {
      const double* L = &readHapLikelihoods[r * size_t(width)];
      if (columnOf(clips[r].read) != int(s) || std::isnan(L[0])) continue;
      if (!rows) G.assign(size_t(AlleleCount::genotypeCount(n, ploidy)), 0.0);
      rows = true;
      if (ploidy == 1) {
        for (int w = 0; w <= n; ++w) G[size_t(w)] += L[w];
      } else if (ploidy == 2) {
        size_t g = 0;
        for (int j = 0; j <= n; ++j)
          for (int i = 0; i <= j; ++i) G[g++] += approxLog10SumLog10(L[j], L[i]) - log10Int(2);
      } else {
        const double log10Ploidy = log10Int(ploidy);
        size_t g = 0;
        for (AlleleCount ac(n, ploidy); ac.index >= 0; ac.next(), ++g) {
          double sum = -INFINITY;
          for (int w = 0; w <= n; ++w)
            if (ac.counts[size_t(w)] > 0) sum = approxLog10SumLog10(sum, L[w] + log10Int(ac.counts[size_t(w)]));
          G[g] += sum - log10Ploidy;
        }
      }
    }
    if (!rows) continue;
    anyData = true;
    const double top = *std::max_element(G.begin(), G.end());
    for (double& v : G) v = -0.1 * std::round(-10.0 * (v - top));
  }

  if (anyData) {
    const Allele ref(refBases.data(), windowLength);
    double qual = NAN;
    const int answer = computeQual(ref, alleles, sampleData, qual, false);
    if (answer != 0) emitIndelSite(a, answer, qual, reads);
  } else if (given && emitMode == kEmitAll && !givenSnpSites.count(a)) {
    emitIndelSite(a, -1, NAN, reads);
  }
}

void Genotyper::Engine::emitIndelSite(int32_t a, int answer, double qual, const ReadList& reads) {
  // The alleles cut to the anchor: REF long enough for the largest
  // deletion among the ALTs written.
  int32_t m = 0;
  for (const Allele& h : alleles)
    if (answer < 0 || h.length > 0) m = std::min(m, h.reserved);
  const int32_t Y = 1 - m;
  const Allele ref(&refBases[size_t(a - refStart)], Y);
  for (Allele& h : alleles) {
    if (h.length == 0) continue;
    h = makeAllele(h.bases + (a - refStart), Y + h.reserved, 0);
  }
  emitVariant(a, ref, alleles, sampleData, &reads, qual, &clips, readHapLikelihoods.data());
}
