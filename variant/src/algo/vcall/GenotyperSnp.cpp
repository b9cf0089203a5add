// Genotyper SNP model: the per-quality genotype likelihood table, the
// pileup of a step's reads into per-sample genotype likelihoods, and the
// genotyping of one position.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>

#include "algo/vcall/Genotyper.h"
#include "base/math/logspace.h"
#include "readdata/read/CigarWalker.h"

// Callers read an entry below 4 as a base code, the index shared by kBaseText and the genotype
// tables, and any other entry as a base to skip.
const uint8_t kGenotyperBaseCode[256] = {
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 0, 4, 1, 4, 4, 4, 2, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
};

namespace {

const char* const kBaseText[4] = {"A", "C", "G", "T"};

// acc += v over the vector length; ten values (diploid) unrolled.  A table
// vector never overlaps an accumulator, and saying so lets the compiler add
// two doubles at a time (each sum is the same whichever way it is done).
inline void addVector(double* __restrict acc, const double* __restrict v, int width) {
  if (width == 10) {
    for (int j = 0; j < 10; ++j) acc[j] += v[j];
    return;
  }
  for (int j = 0; j < width; ++j) acc[j] += v[j];
}

}  // namespace

// ---------------------------------------------------------------------------
// The table

uint64_t SnpLikelihoodTable::genotypeCount(uint64_t ploidy) {
  // C(P + 3, 3) = (P + 1)(P + 2)(P + 3) / 6, with the division done early
  // enough that no product overflows before it is known not to.
  const uint64_t a = ploidy + 1, b = ploidy + 2, c = ploidy + 3;
  // A ploidy this large would wrap c, so the count is reported as UINT64_MAX, the value tableBytes
  // checks for.
  if (ploidy > (UINT64_MAX - 3)) return UINT64_MAX;
  // Among three consecutive numbers one is divisible by 3 and one by 2.
  uint64_t x = a, y = b, z = c;
  // Ploidy 2 gives 3, 4, 5: the 3 becomes 1, the 4 becomes 2, and 1 x 2 x 5 = 10 genotypes.
  if (x % 3 == 0) x /= 3;
  else if (y % 3 == 0) y /= 3;
  else z /= 3;
  if (x % 2 == 0) x /= 2;
  else if (y % 2 == 0) y /= 2;
  else z /= 2;
  uint64_t xy;
  if (__builtin_mul_overflow(x, y, &xy)) return UINT64_MAX;
  uint64_t xyz;
  if (__builtin_mul_overflow(xy, z, &xyz)) return UINT64_MAX;
  return xyz;
}

// Vectors are padded to an even width (ploidy 4 has 35 genotypes, stored in 36), and diploid
// tables add the pair vectors; any overflow gives UINT64_MAX.
uint64_t SnpLikelihoodTable::tableBytes(uint64_t ploidy) {
  const uint64_t genotypes = genotypeCount(ploidy);
  if (genotypes == UINT64_MAX) return UINT64_MAX;
  const uint64_t width = genotypes + (genotypes & 1);
  const uint64_t vectors = kSingleVectors + (ploidy == 2 ? kPairVectors : 0);
  uint64_t bytes;
  if (__builtin_mul_overflow(width, vectors * sizeof(double), &bytes)) return UINT64_MAX;
  return bytes;
}

// One log10 genotype-likelihood vector per quality 0..255 and observed base; a diploid table also
// keeps the linear factors from which pair blocks are built on first use.
SnpLikelihoodTable::SnpLikelihoodTable(int ploidy, int minBaseQual, int capBaseQual)
    : ploidy(ploidy), minBaseQual(minBaseQual), capBaseQual(capBaseQual) {
  genotypes = int(genotypeCount(uint64_t(ploidy)));
  width = genotypes + (genotypes & 1);
  storage_.assign(kSingleVectors * size_t(width), 0.0);

  // counts_ lists each genotype's count of every base in AlleleCount order, which fixes the
  // genotype index of every vector.
  counts_.reserve(size_t(genotypes));
  for (AlleleCount g(3, ploidy); g.index >= 0; g.next())
    counts_.push_back({g.counts[0], g.counts[1], g.counts[2], g.counts[3]});
  log10Ploidy_ = log10Int(ploidy);

  // The PCR step between a true allele a and the sequenced fragment base f:
  // diploid samples allow an error of 1e-4; other ploidies none.
  double pcr[4][4];
  for (int a = 0; a < 4; ++a)
    for (int f = 0; f < 4; ++f) {
      // Diploid: a base stays itself through PCR with probability 1 - 1e-4 and becomes each other
      // base with 1e-4 / 3; otherwise PCR changes nothing (log10 1 and -infinity).
      if (ploidy == 2) pcr[a][f] = a == f ? std::log10(1 - 1e-4) : -4 - log10Int(3);
      else pcr[a][f] = a == f ? 0.0 : -INFINITY;
    }
  // log10 P(observed b | fragment base f) at quality q.
  auto observed = [](int q, int b, int f) {
    // A wrong base has probability 10^(-q/10), split evenly over the three others: at q 20, log10
    // 0.99 when b equals f and -2 - log10 3 otherwise.
    return b == f ? std::log10(1 - pow10(-q / 10.0)) : q / -10.0 - log10Int(3);
  };

  for (int q = 0; q < 256; ++q)
    for (int b = 0; b < 4; ++b) {
      double S[4];
      for (int a = 0; a < 4; ++a) {
        S[a] = 0;
        // S[a] is the linear probability of seeing b when the true allele is a, summed over the
        // fragment base.
        for (int f = 0; f < 4; ++f) S[a] += pow10(pcr[a][f] + observed(q, b, f));
      }
      fillGenotypes(&storage_[(size_t(q) * 4 + size_t(b)) * size_t(width)], S);
    }
  if (ploidy != 2) return;

  // What the pair blocks are built from (buildPairBlock), in linear space.
  for (int a = 0; a < 4; ++a)
    for (int f = 0; f < 4; ++f) pcrLinear_[a][f] = pow10(pcr[a][f]);
  // Entry (q * 4 + b) * 4 + f is P(b | f) at quality q; quality 0 stores 1 everywhere so that mate
  // drops out of a pair's product.
  observed_.resize(256 * 16);
  for (int q = 0; q < 256; ++q)
    for (int b = 0; b < 4; ++b)
      for (int f = 0; f < 4; ++f)
        observed_[(size_t(q) * 4 + size_t(b)) * 4 + size_t(f)] = q == 0 ? 1.0 : pow10(observed(q, b, f));
  // One null slot per quality pair q1 * 256 + q2, filled on first use by buildPairBlock.
  pairBlocks_.reset(new std::atomic<const double*>[256 * 256]());
}

SnpLikelihoodTable::~SnpLikelihoodTable() {
  if (!pairBlocks_) return;
  for (size_t slot = 0; slot < 256 * 256; ++slot) delete[] pairBlocks_[slot].load(std::memory_order_relaxed);
}

// A genotype's likelihood is the mean of S over its alleles, the counts summing to the ploidy: a
// diploid genotype of bases x and y gets log10((S[x] + S[y]) / 2).
void SnpLikelihoodTable::fillGenotypes(double* out, const double S[4]) const {
  for (int g = 0; g < genotypes; ++g) {
    const auto& n = counts_[size_t(g)];
    out[g] = std::log10(n[0] * S[0] + n[1] * S[1] + n[2] * S[2] + n[3] * S[3]) - log10Ploidy_;
  }
}

// Builds the 16 vectors of one quality pair, vector (b1, b2) at (b1 * 4 + b2) * width, then
// publishes them with a compare-exchange, so concurrent callers end up sharing one block.
const double* SnpLikelihoodTable::buildPairBlock(size_t slot) const {
  const size_t q1 = slot / 256, q2 = slot % 256;
  auto block = std::make_unique<double[]>(16 * size_t(width));  // zeros, padding included
  // Neither base counts: the fragment tells nothing (exact zeros, so that
  // such a pair leaves a sample without data).
  if (q1 != 0 || q2 != 0)
    for (size_t b1 = 0; b1 < 4; ++b1)
      for (size_t b2 = 0; b2 < 4; ++b2) {
        // S(a) = sum over f of PCR(a, f) x P(b1|f) x P(b2|f), a quality of
        // 0 leaving its mate's factor out.
        const double* o1 = &observed_[(q1 * 4 + b1) * 4];
        const double* o2 = &observed_[(q2 * 4 + b2) * 4];
        double S[4];
        for (int a = 0; a < 4; ++a) {
          S[a] = 0;
          for (int f = 0; f < 4; ++f) S[a] += pcrLinear_[a][f] * o1[f] * o2[f];
        }
        fillGenotypes(&block[(b1 * 4 + b2) * size_t(width)], S);
      }
  const double* expected = nullptr;
  // On success the slot owns the block; acq_rel makes its values visible to any thread that loads
  // the slot with acquire.
  if (pairBlocks_[slot].compare_exchange_strong(expected, block.get(), std::memory_order_acq_rel,
                                                std::memory_order_acquire))
    return block.release();
  return expected;  // another thread published first; ours goes
}

// ---------------------------------------------------------------------------
// Pileups

void Genotyper::Engine::addPileup(const ReadList& reads, int32_t pos, int32_t end) {
  // Each read's aligned bases over [pos, end) add the single vector of their quality and base code
  // to their sample at the step offset; deletions only count, and positions whose reference base
  // has no code below 4 are skipped.
  const int minQual = table->minBaseQual;
  const bool cap = table->capBaseQual != 0;
  // Kept in locals: the counters written below are int32_t like several
  // members, so the compiler would otherwise reload those members per base.
  const size_t vectorWidth = size_t(width);
  const char* ref = refAtPos;
  SiteCount* counts = siteCounts.data();
  const double* singles = table->single(0, 0);
  for (Read* read : reads) {
    const int column = columnOf(read);
    if (column < 0) continue;
    int32_t start, stop;
    if (!readWindow(*read, pos, end, start, stop)) continue;
    const char* bases = read->getBases();
    const uint8_t* quals = read->getQuals();
    const int mapq = read->mapq;
    double* acc = likelihoodsAt(size_t(column), 0);
    CigarWalker w;
    CigarWalker::init(*read, w, start, stop, kCigarKindMatch | kCigarKindDeletion);
    while (CigarWalker::next(*read, w)) {
      if (w.kind == kCigarKindDeletion) {
        for (int32_t r = w.refBegin; r < w.refEnd; ++r)
          if (kGenotyperBaseCode[uint8_t(ref[r - pos])] < 4) ++counts[size_t(r - pos)].deletions;
        continue;
      }
      for (int32_t r = w.refBegin, q = w.queryBegin; r < w.refEnd; ++r, ++q) {
        const size_t k = size_t(r - pos);
        if (kGenotyperBaseCode[uint8_t(ref[k])] >= 4) continue;
        // Counted as coverage before the read base and its quality are checked, so those count
        // even when they add nothing.
        ++counts[k].bases;
        const int code = kGenotyperBaseCode[uint8_t(bases[q])];
        if (code >= 4) continue;
        int qual = quals[q];
        // Capping limits quality to mapping quality: base quality 35 at mapq 20 scores as 20.
        if (cap && qual > mapq) qual = mapq;
        if (qual >= minQual)
          addVector(acc + k * vectorWidth, singles + (size_t(qual) * 4 + size_t(code)) * vectorWidth, int(vectorWidth));
      }
    }
  }
}

void Genotyper::Engine::addMatePairPileup(const ReadList& pairs, int32_t pos, int32_t end) {
  // pairs holds mates as consecutive entries; a last read without a partner ends the loop, and the
  // sample comes from the first mate. Each mate fills its scratch row, then every offset either
  // covers is scored once.
  const int minQual = table->minBaseQual;
  const bool cap = table->capBaseQual != 0;
  // Locals for the reason given in addPileup.
  const size_t vectorWidth = size_t(width);
  const char* ref = refAtPos;
  SiteCount* counts = siteCounts.data();
  // Scratch rows by step offset; code 0xFF marks an empty entry, and every entry written is reset
  // below, so rows are empty between pairs.
  MateBase* mateBases[2] = {mateBases_[0].data(), mateBases_[1].data()};
  for (auto it = pairs.begin(); it != pairs.end(); ++it) {
    Read* mates[2] = {*it, nullptr};
    if (++it == pairs.end()) break;
    mates[1] = *it;
    const int column = columnOf(mates[0]);
    if (column < 0) continue;
    // Each mate's aligned bases over the step, then both visited together.
    int32_t from = end, to = pos;
    for (int m = 0; m < 2; ++m) {
      Read* read = mates[m];
      int32_t start, stop;
      if (!readWindow(*read, pos, end, start, stop)) continue;
      const char* bases = read->getBases();
      const uint8_t* quals = read->getQuals();
      CigarWalker w;
      CigarWalker::init(*read, w, start, stop, kCigarKindMatch | kCigarKindDeletion);
      while (CigarWalker::next(*read, w)) {
        if (w.kind == kCigarKindDeletion) {
          for (int32_t r = w.refBegin; r < w.refEnd; ++r)
            if (kGenotyperBaseCode[uint8_t(ref[r - pos])] < 4) ++counts[size_t(r - pos)].deletions;
          continue;
        }
        from = std::min(from, w.refBegin);
        to = std::max(to, w.refEnd);
        for (int32_t r = w.refBegin, q = w.queryBegin; r < w.refEnd; ++r, ++q) {
          int qual = quals[q];
          if (cap && qual > read->mapq) qual = read->mapq;
          // Stored unfiltered: a code of 4 or more or a low quality is handled when both mates are
          // visited.
          mateBases[m][size_t(r - pos)] = {kGenotyperBaseCode[uint8_t(bases[q])], uint8_t(qual)};
        }
      }
    }
    double* accBase = likelihoodsAt(size_t(column), 0);
    for (int32_t r = from; r < to; ++r) {
      const size_t k = size_t(r - pos);
      MateBase& x = mateBases[0][k];
      MateBase& y = mateBases[1][k];
      const bool hasX = x.code != 0xFF, hasY = y.code != 0xFF;
      if ((hasX || hasY) && kGenotyperBaseCode[uint8_t(ref[k])] < 4) {
        double* acc = accBase + k * vectorWidth;
        if (hasX && hasY) {
          counts[k].bases += 2;
          if (x.code < 4 && y.code < 4) {
            // A quality under the minimum becomes 0, which the pair block reads as leaving that
            // mate out; two such mates add zeros.
            const int q1 = x.qual >= minQual ? x.qual : 0, q2 = y.qual >= minQual ? y.qual : 0;
            addVector(acc, table->pair(q1, q2, x.code, y.code), width);
          } else if (x.code < 4 || y.code < 4) {
            const MateBase& one = x.code < 4 ? x : y;
            if (one.qual >= minQual) addVector(acc, table->single(one.qual, one.code), width);
          }
        } else {
          const MateBase& one = hasX ? x : y;
          ++counts[k].bases;
          if (one.code < 4 && one.qual >= minQual) addVector(acc, table->single(one.qual, one.code), width);
        }
      }
      // All writes fall in [from, to), so this resets every entry the pair set.
      x.code = y.code = 0xFF;
    }
  }
}

// ---------------------------------------------------------------------------
// One position

void Genotyper::Engine::callSnp(int32_t i, int32_t pos, const ReadList& reads) {
  // Picks the ALTs at i, rewrites each sample's four-base genotype likelihoods over REF and those
  // ALTs in VCF order, rounds them to 0.1 and emits the site when computeQual returns non-zero.
  const size_t k = size_t(i - pos);
  const int ploidy = settings->ploidy;
  const int genotypes = table->genotypes;
  const int r = kGenotyperBaseCode[uint8_t(refAtPos[i - pos])];
  const Allele ref(&refAtPos[i - pos], 1);
  const size_t nSamples = sampleData.size();
  alleles.clear();
  reference_.assign(nSamples, NAN);  // per sample: the value subtracted, NaN without data
  bool anyData = false;

  if (given) {
    // ALTs that are no other base than REF's, once each.
    for (const AllelePair& p : givenSnpSites.find(i)->second) {
      const int code = kGenotyperBaseCode[uint8_t(p.alt.bases[0])];
      if (code >= 4 || code == r) continue;
      bool seen = false;
      for (const Allele& a : alleles) seen = seen || a.bases[0] == p.alt.bases[0];
      if (!seen) alleles.push_back(Allele(kBaseText[code], 1));
    }
    for (size_t s = 0; s < nSamples; ++s) {
      sampleData[s].likelihoods.clear();
      const double* G = likelihoodsAt(s, k);
      // Any non-zero entry means data; the offset is 0 here and the maximum is subtracted after
      // conversion instead.
      for (int g = 0; g < genotypes && std::isnan(reference_[s]); ++g)
        if (G[g] != 0) reference_[s] = 0;
      anyData = anyData || !std::isnan(reference_[s]);
    }
    // No data or no usable ALT: in emit-all mode a no-call, listing the given ALTs only when some
    // survive.
    if (!anyData || alleles.empty()) {
      if (emitMode == kEmitAll) emitNoCall(i, alleles.empty() ? nullptr : &givenSnpSites.find(i)->second, reads);
      return;
    }
  } else {
    for (size_t s = 0; s < nSamples; ++s) {
      sampleData[s].likelihoods.clear();
      const double* G = likelihoodsAt(s, k);
      double top = -INFINITY;
      bool data = false;
      for (int g = 0; g < genotypes; ++g) {
        data = data || G[g] != 0;
        top = std::max(top, G[g]);
      }
      if (!data) continue;
      anyData = true;
      reference_[s] = top;
      int best[4] = {0, 0, 0, 0};
      // Haploid G is read by base code; the strict comparison keeps REF on a tie.
      if (ploidy == 1) {
        int b = r;
        for (int c = 0; c < 4; ++c)
          if (G[c] > G[b]) b = c;
        best[b] = 1;
      } else if (ploidy == 2) {
        // Ties go to the homozygous reference genotype.
        int bx = r, by = r, bi = r * (r + 1) / 2 + r;
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x <= y; ++x) {
            // Bases x <= y have index y(y + 1) / 2 + x: x 1 and y 3 give 7.
            const int idx = y * (y + 1) / 2 + x;
            if (G[idx] > G[bi]) bi = idx, bx = x, by = y;
          }
        ++best[bx];
        ++best[by];
      } else {
        // The first genotype in AlleleCount order with the largest value wins, its base counts
        // copied into best.
        double value = -INFINITY;
        for (baseGenotype.reset(ploidy); baseGenotype.index >= 0; baseGenotype.next())
          if (G[baseGenotype.index] > value) {
            value = G[baseGenotype.index];
            std::copy(baseGenotype.counts.begin(), baseGenotype.counts.end(), best);
          }
      }
      // Each non-REF base of any sample's best genotype becomes an ALT once, ordered by sample and
      // then base code.
      for (int c = 0; c < 4; ++c) {
        if (c == r || best[c] == 0) continue;
        bool seen = false;
        for (const Allele& a : alleles) seen = seen || a.bases[0] == kBaseText[c][0];
        if (!seen) alleles.push_back(Allele(kBaseText[c], 1));
      }
    }
    if (alleles.empty()) {
      if (emitMode == kEmitVariant) return;
      if (!anyData) {
        if (emitMode == kEmitAll) emitNoCall(i, nullptr, reads);
        return;
      }
      // Confidence that the site is reference needs an alternative to
      // weigh it against.
      alleles.push_back(Allele(r == 0 ? "C" : "A", 1));
    }
  }

  // Genotype likelihoods over REF and the ALTs, in VCF order.
  const int n = int(alleles.size());
  // ALTs are distinct bases other than REF's, so at most three, and five codes suffice.
  int codes[5];
  codes[0] = r;
  for (int j = 0; j < n; ++j) codes[j + 1] = kGenotyperBaseCode[uint8_t(alleles[size_t(j)].bases[0])];
  for (size_t s = 0; s < nSamples; ++s) {
    if (std::isnan(reference_[s])) continue;
    const double* G = likelihoodsAt(s, k);
    const double m = reference_[s];
    std::vector<double>& out = sampleData[s].likelihoods;
    if (ploidy == 1) {
      for (int j = 0; j <= n; ++j) out.push_back(G[codes[j]] - m);
    } else if (ploidy == 2) {
      // VCF order: (0,0), (0,1), (1,1), (0,2) and so on; each pair maps to its base genotype
      // through the sorted codes.
      for (int j = 0; j <= n; ++j)
        for (int a = 0; a <= j; ++a) {
          const int x = std::min(codes[a], codes[j]), y = std::max(codes[a], codes[j]);
          out.push_back(G[y * (y + 1) / 2 + x] - m);
        }
    } else {
      for (AlleleCount ac(n, ploidy); ac.index >= 0; ac.next()) {
        // Allele counts over REF and ALTs become counts over the four bases, from which recalc
        // gives the table index.
        for (int c = 0; c < 4; ++c) baseGenotype.set(c, 0);
        for (int j = 0; j <= n; ++j) baseGenotype.set(codes[j], ac.counts[size_t(j)]);
        baseGenotype.recalc();
        out.push_back(G[baseGenotype.index] - m);
      }
    }
    // Without given alleles m was already the maximum, so 0 is subtracted; with them the converted
    // values' maximum is. Rounding turns -3.14159 into -3.1.
    const double top = given ? *std::max_element(out.begin(), out.end()) : 0.0;
    for (double& v : out) v = -0.1 * std::round(-10.0 * (v - top));
  }

  double qual = NAN;
  if (computeQual(ref, alleles, sampleData, qual, true) != 0)
    emitVariant(i, ref, alleles, sampleData, &reads, qual, nullptr, nullptr);
}
