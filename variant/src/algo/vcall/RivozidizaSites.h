// The site rules of the Rivozidiza region caller, free of engine state so
// that each can be checked on its own: candidate alleles from haplotype
// events, the REF and ALT alleles of one site, per-read allele likelihoods,
// ALT pruning, genotype likelihoods and the right trimming of the alleles.
//
//   GivenMap sites = givenMap;                              // given entries first
//   addHaplotypeSites(haplotypes, *refHap, given ? &givenMap : nullptr, sites);
//   for each site p:
//     L = siteRefLength(entries, given);  Allele ref(window + p - start, L);
//     buildSiteAlleles(ref, entries, haplotypes.size(), given, gvcf, cursor, site);
//     computeAlleleLikelihoods(clips, lk, haplotypes.size(), p, L, site, rows, scores);
//     pruneAlts(site, rows, clips.size(), maxAlts, scores);
//     addReadGenotypeLikelihoods(row, n, ploidy, counts, gl) per read of a sample;
//     k = rightTrimLength(L, kept alts);
//
// Allele bases are never copied except the extended ALTs, which are written
// into a buffer the caller sizes with siteAlleleBytes and keeps until the
// site's records are written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "algo/vcall/Rivozidiza.h"

namespace rivozidiza {

// The sign bit of an entry's alt.reserved marks an insertion or deletion.
inline constexpr int32_t kIndelMark = INT32_MIN;

// Appends the usable events of every haplotype (list order) to `sites`: one
// entry {haplotype index, ref bases of refHap, alt bases of the haplotype}
// at the event's start.  Soft clips, events with a base other than A, C, G,
// T on either side and, when `given` is set, events starting at no key of
// it are left out.  Two kept events of one haplotype at the same start
// become one entry as long as the longer of each.
void addHaplotypeSites(const std::vector<Haplotype*>& haplotypes, const Haplotype& refHap,
                       const Rivozidiza::GivenMap* given, Rivozidiza::GivenMap& sites);

// The REF length of a site: the longest entry ref, of the given entries
// only when genotyping given alleles.
int32_t siteRefLength(const std::vector<Rivozidiza::GivenAllele>& entries, bool withGiven);

// Bytes of extended ALT bases the site may write (an upper bound).
size_t siteAlleleBytes(const std::vector<Rivozidiza::GivenAllele>& entries, int32_t refLength);

// The alleles of one site.  carriers[0] lists the haplotypes with the REF,
// carriers[i + 1] those with ALT i; <NON_REF> and given ALTs no haplotype
// carries have empty lists.
struct SiteAlleles {
  std::vector<Allele> alts;
  std::vector<std::vector<int>> carriers;
  bool snpOnly = true;
  bool nonRefLast = false;  // the last ALT is <NON_REF>
};

// Builds the ALTs of the site whose REF is `ref` (the window's bases at the
// site, as long as the longest ref).  Shorter alleles are padded with the
// reference bases that follow them; their count goes to alt.reserved.
// Extended ALTs are written from `cursor` on, which advances.
void buildSiteAlleles(const Allele& ref, const std::vector<Rivozidiza::GivenAllele>& entries, size_t nHaplotypes,
                      bool withGiven, bool gvcf, char*& cursor, SiteAlleles& site);

// Whether the clip's span, widened by the read bases outside the clip,
// overlaps [from, to).
bool clipReaches(const ReadClip& clip, int64_t from, int64_t to);

// Per clip a row of (ALT count + 1) allele values, REF first: NaN for a clip
// that does not reach [pos - 2, pos + refLength + 2), the row's own NaN for
// an excluded or dropped read, for <NON_REF> the second largest value of
// the alleles before it, otherwise the best haplotype value among the
// allele's carriers (-inf without carriers).  scores[a] sums the allele's
// values that are numbers; REF and <NON_REF> score 0.
void computeAlleleLikelihoods(const std::vector<ReadClip>& clips, const double* haplotypeLikelihoods,
                              size_t nHaplotypes, int32_t pos, int32_t refLength, const SiteAlleles& site,
                              std::vector<double>& rows, std::vector<double>& scores);

// Indexes (ascending) of the ALTs kept when at most maxAlts may stay:
// those scoring above the (maxAlts + 1)-th largest score (REF included),
// then, in list order, as many of those equal to it as such scores rank
// within the top maxAlts + 1, at most maxAlts in all.  Every ALT when
// maxAlts is not positive or not exceeded.
std::vector<size_t> keptAlts(const std::vector<double>& scores, int32_t maxAlts);

// Drops the ALTs keptAlts leaves out from the site and from each of the
// nRows rows (compacted in place to REF plus the kept ALTs).
void pruneAlts(SiteAlleles& site, std::vector<double>& rows, size_t nRows, int32_t maxAlts,
               const std::vector<double>& scores);

// Copies per allele of every genotype of `ploidy` copies over nAlleles
// alleles, genotypes in VCF order, nAlleles values each.
void genotypeCounts(int32_t nAlleles, int32_t ploidy, std::vector<int32_t>& counts);

// Adds one read's log10 genotype likelihoods to gl (VCF genotype order):
// log10(sum over alleles of copies x 10^row[a]) - log10(ploidy), summed
// with the table-driven approximate log-sum.  `counts` from genotypeCounts.
void addReadGenotypeLikelihoods(const double* row, int32_t nAlleles, int32_t ploidy,
                                const std::vector<int32_t>& counts, double* gl);

// Clips per pair-HMM pool task when chunkCells likelihood cells make one
// task: ceil(chunkCells / nHaplotypes); 0 when one inline call does all (no
// positive chunk size, no more cells than a chunk, or no pool).
size_t likelihoodChunkClips(int64_t chunkCells, size_t nClips, size_t nHaplotypes, bool havePool);

// Reference bases the REF and the kept ALTs (not <NON_REF>, length above
// 0) can all lose at their end: the fewest padding bases among those ALTs,
// at most refLength - 1 (which is also the answer without a kept ALT).
int32_t rightTrimLength(int32_t refLength, const std::vector<Allele>& alts);

}  // namespace rivozidiza
