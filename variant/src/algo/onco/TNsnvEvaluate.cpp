// The evaluation of a TNsnv candidate locus: overlapping mates counted once,
// the pileup counted under a ladder of filters, each alternate allele judged
// by its LODs, contamination, normal evidence, strand power and read
// positions, and the best allele written.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "algo/onco/MedianAndMad.h"
#include "algo/onco/TNsnvEngine.h"

namespace {

// A ladder of views: kFilteredView, kFinalView and kStrictView each need every bit of the view
// before plus more, so an element counted in a later view was counted in every earlier one. The
// forward and reverse views take the strict bits with a strand bit in place of kElemKept, so an
// element counts in them whether or not it survived the mate-overlap removal.
constexpr int32_t kKeptView = kElemKept;
constexpr int32_t kFilteredView = kElemKept | kElemQual | kElemBase;
constexpr int32_t kFinalView = kFilteredView | kElemMapq;
constexpr int32_t kStrictView = kFinalView | kElemClean;
constexpr int32_t kForwardView = kElemForward | kElemQual | kElemMapq | kElemClean | kElemBase;
constexpr int32_t kReverseView = kElemReverse | kElemQual | kElemMapq | kElemClean | kElemBase;
// Maps a base index 0..3 to its letter, used as the alternate of call k.
constexpr char kBases[] = "ACGT";

// log10 likelihood of a base when the alternate allele k is at fraction f.
double baseAtFraction(const TNsnv& t, const PileupElement& el, int ref, int k, double f) {
  // The likelihood mixes two sources: with probability 1-f the read comes from the reference, with
  // f from the alternate, and each is misread as a given other base at e/3. With e = 0.01 and f =
  // 0.2, a reference base gives log10(0.99·0.8 + 0.2·0.01/3) ≈ log10(0.7927) ≈ -0.101.
  const double e = el.errorProb;
  if (el.base == ref) return std::log10((1 - e) * (1 - f) + f * e / 3);
  if (el.base == k) return std::log10((1 - f) * e / 3 + (1 - e) * f);
  // A third base fits neither allele, so its term does not depend on f and comes from the table
  // indexed by quality.
  return t.log10TwoThirdsError[el.qual];
}

double lodAtFraction(const TNsnv& t, const std::vector<PileupElement>& pile, int32_t view, int ref, int k, double f) {
  double sum = 0;
  for (const PileupElement& el : pile)
    if (el.has(view)) sum += baseAtFraction(t, el, ref, k, f) - t.f0(ref, k, el.base, el.qual);
  return sum;
}

// The sum of the comma-separated integers of the AC item of an INFO text.
int32_t observedInNormals(const VCFCache::Event* record) {
  // No panel record counts as 0.
  if (!record) return 0;
  const char* info = record->column(7);
  const char* ac = nullptr;
  // An item named AC, not one whose name merely ends in AC.
  for (const char* p = info; (p = std::strstr(p, "AC=")); ++p)
    if (p == info || p[-1] == ';') {
      ac = p + 3;
      break;
    }
  // Without an AC item the count is 0. Each comma-separated value is read by atoi and the scan
  // stops at ';' or the end: "DP=5;AC=1,2;AF=0.5" sums to 3, and an empty value gives 0.
  if (!ac) return 0;
  int32_t sum = 0;
  for (const char* p = ac; *p && *p != ';';) {
    sum += std::atoi(p);
    while (*p && *p != ';' && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return sum;
}

}  // namespace

// Elements with the same read name are mates of one fragment. Each element starts kept. The map
// holds, for each name, the index of the element currently kept, keyed by a view into the read's
// name, so the reads must outlive the call. Each later mate is compared with the held one.
void removeMateOverlaps(std::vector<PileupElement>& pile, int ref, bool preferNonReference) {
  std::unordered_map<std::string_view, size_t> held;
  for (size_t i = 0; i < pile.size(); ++i) {
    PileupElement& el = pile[i];
    el.flags |= kElemKept;
    // 255 stands for a deletion. It lies outside 0..3, so two deletions match each other and a
    // deletion never equals ref.
    const int v = (el.flags & kElemBase) ? el.base : 255;
    auto [slot, added] = held.try_emplace(std::string_view(el.read->name), i);
    if (added) continue;
    PileupElement& u = pile[slot->second];
    const int w = (u.flags & kElemBase) ? u.base : 255;
    // The same base, or two deletions, keeps the higher quality; on a tie the held element stays.
    if (v == w) {
      if (el.qual > u.qual) {
        u.flags &= ~kElemKept;
        slot->second = i;
      } else {
        el.flags &= ~kElemKept;
      }
    } else if (preferNonReference) {
      // With different values the non-reference one is kept; when both differ from ref, the later
      // one wins.
      if (v == ref) {
        el.flags &= ~kElemKept;
      } else {
        u.flags &= ~kElemKept;
        slot->second = i;
      }
    } else {
      // Without the preference a disagreeing pair is dropped entirely, and the name is forgotten,
      // so a third element with that name starts afresh.
      u.flags &= ~kElemKept;
      el.flags &= ~kElemKept;
      held.erase(slot);
    }
  }
}

// For each locus the candidate pass left live: resolve mates, tally both piles, evaluate each live
// allele, then write either every live allele's statistics or the single best allele as a VCF
// record.
void TNsnv::Engine::evaluateCandidates() {
  const TNsnv& t = *tnsnv_;
  for (size_t i = 0; i < loci_.size(); ++i) {
    if (lociSkip_[i] != 0) continue;
    const LocusRecord& l = loci_[i];
    const int ref = t.baseIndex[uint8_t(refAt(l.position))];
    // Pileups are stored only for live loci. finalCount_[i] is the number of live loci before i,
    // so the third live locus reads slot 2.
    std::vector<PileupElement>& tumor = tumorPileups_[size_t(finalCount_[i])];
    std::vector<PileupElement>& normal = normalPileups_[size_t(finalCount_[i])];
    // The tumor prefers the non-reference mate only in detect_pon mode. The normal always does, so
    // a disagreeing pair still shows its alternate base in the normal.
    removeMateOverlaps(tumor, ref, t.detect_pon);
    removeMateOverlaps(normal, ref, true);

    LocusSummary s;
    s.position = l.position;
    s.debugLevel = l.debugLevel;
    s.refBase = l.refBase;
    s.dbsnpId = l.dbsnpId;
    s.ponRecord = l.ponRecord;
    s.flags = l.flags;
    // Gap counts use every kept element, before any quality or mapping filter. A deletion counts
    // itself as well as any base marked near one.
    for (const PileupElement& el : tumor) {
      if (!el.has(kKeptView)) continue;
      if (!(el.flags & kElemBase) || (el.flags & kElemNearDel)) ++s.t_del_count;
      if (el.flags & kElemNearIns) ++s.t_ins_count;
    }
    // One pass over each pile. Kept bases are counted first. Elements in the filtered view then
    // feed the shared read and MAPQ 0 totals and the per-base tallies, and those with MAPQ above
    // zero also feed depth, Q20 and noisy counts. Tumor confident bases need MAPQ above zero and
    // quality strictly above confidentQual; the normal tallies take every filtered element, MAPQ 0
    // included.
    auto tally = [&](const std::vector<PileupElement>& pile, bool isTumorPile) {
      for (const PileupElement& el : pile) {
        if (el.has(kKeptView | kElemBase)) ++(isTumorPile ? s.tumorKeptBases : s.normalKeptBases);
        if (!el.has(kFilteredView)) continue;
        const bool mapq0 = el.read->mapq == 0;
        ++s.total_reads;
        s.map_Q0_reads += mapq0;
        if (isTumorPile) {
          ++s.tumorFiltered;
          s.tumorFilteredMapq0 += mapq0;
          if (!mapq0 && el.qual > t.confidentQual) {
            ++s.tumorConfident[el.base].count;
            s.tumorConfident[el.base].qualSum += el.qual;
          }
        } else {
          ++s.normalFiltered;
          s.normalFilteredMapq0 += mapq0;
          ++s.normalBase[el.base].count;
          s.normalBase[el.base].qualSum += el.qual;
        }
        if (!el.has(kFinalView)) continue;
        ++(isTumorPile ? s.finalTumorDepth : s.finalNormalDepth);
        if (el.qual >= 20) ++(isTumorPile ? s.t_q20_count : s.n_q20_count);
        if (!(el.flags & kElemClean)) ++(isTumorPile ? s.tumorNoisy : s.normalNoisy);
      }
    };
    tally(normal, false);
    tally(tumor, true);
    // Sorts best first: quality descending, then base, then MAPQ descending, with ties left in
    // pileup order. The contamination check in evaluateAllele relies on this order to keep the
    // best alternate elements.
    std::stable_sort(tumor.begin(), tumor.end(), [](const PileupElement& a, const PileupElement& b) {
      if (a.qual != b.qual) return a.qual > b.qual;
      if (a.base != b.base) return a.base < b.base;
      return a.read->mapq > b.read->mapq;
    });
    for (int k = 0; k < 4; ++k) {
      AlleleCall& c = s.calls[k];
      c.alt = kBases[k];
      // Screening failures on fraction and LOD (2 and 4) are cleared, so the allele is judged
      // again on the full pileup. A reference allele, and any other status, stays skipped.
      c.status = l.alleleStatus[k] & ~(2 | 4);
      if (c.status != 0) continue;
      evaluateAllele(s, ref, k, tumor, normal);
    }

    // Bit 2 of the locus debug level prints each live call to stderr. init_t_lod here is the
    // strict diploid LOD that evaluateAllele set last.
    if (s.debugLevel & 2) {
      for (const AlleleCall& c : s.calls) {
        if (c.status != 0) continue;
        std::fprintf(stderr, "candidate score = %.6f\n", c.init_t_lod);
        writeCallStats(stderr, s, c);
      }
    }
    // In all-allele mode each live allele goes to the call-statistics file only, with no VCF
    // record and no triallelic or coverage decision. COVERED then shows whatever flag the locus
    // record carried.
    if (t.out_all_allele) {
      if (!tempHandles_[kCallStats]) continue;
      computePowers(s);
      for (const AlleleCall& c : s.calls)
        if (c.status == 0) writeCallStats(tempHandles_[kCallStats], s, c);
      continue;
    }
    // The chosen allele has the highest init_t_lod, and a tie goes to the later base: with A and T
    // both at 7.0, T wins. passing counts the alleles whose t_lod_fstar reaches min_tumor_lod; two
    // or more mark every call triallelic.
    int chosen = -1, passing = 0;
    for (int k = 0; k < 4; ++k) {
      const AlleleCall& c = s.calls[k];
      if (c.status != 0) continue;
      if (chosen < 0 || c.init_t_lod >= s.calls[chosen].init_t_lod) chosen = k;
      if (c.t_lod_fstar >= double(t.min_tumor_lod)) ++passing;
    }
    if (passing > 1)
      for (AlleleCall& c : s.calls) c.failureFlags |= kTriallelicSite;
    if (chosen < 0) continue;
    const AlleleCall& c = s.calls[chosen];
    // With out_only_pass a failing best allele is dropped before its powers are computed.
    if (c.failureFlags && t.out_only_pass) continue;
    computePowers(s);
    // Coverage needs at least 14 final tumor elements. With a normal it also needs 19 final normal
    // elements at a dbSNP site outside COSMIC, or 8 elsewhere: tumor 20 and normal 10 is covered
    // at a novel site but not at a dbSNP-only one.
    const uint64_t normalNeed = germlineRisk(s.flags) ? 19 : 8;
    const bool covered = s.finalTumorDepth > 13 && (!hasNormal() || s.finalNormalDepth >= normalNeed);
    s.flags = uint8_t(covered ? s.flags | kLocusCovered : s.flags & ~kLocusCovered);
    writeVcfRecord(s, c);
  }
}

// The gates run in order. Each failure sets a status bit and returns, unless out_all_locus is set,
// in which case every statistic is computed anyway.
void TNsnv::Engine::evaluateAllele(LocusSummary& s, int ref, int k, std::vector<PileupElement>& tumor,
                                   std::vector<PileupElement>& normal) {
  const TNsnv& t = *tnsnv_;
  AlleleCall& c = s.calls[k];
  const bool all = t.out_all_locus;
  uint64_t nAlt = 0, nRef = 0;
  for (const PileupElement& el : tumor) {
    if (!el.has(kFinalView)) continue;
    nAlt += el.base == k;
    nRef += el.base == ref;
  }
  // Status 2 is assigned here, not or-ed in, when no final element shows either the reference or
  // this alternate.
  if (nAlt + nRef == 0 && !all) {
    c.status = 2;
    return;
  }
  // Other bases are left out of the fraction: 3 alternate, 27 reference and 2 other bases give
  // 0.1.
  c.tumor_f = nAlt + nRef ? double(nAlt) / double(nAlt + nRef) : 0.0;
  if (c.tumor_f < double(t.min_tumor_allele_frac) && !all) {
    c.status |= 2;
    return;
  }
  // This first LOD uses the final view, which requires MAPQ above zero but still includes noisy
  // reads. It is overwritten by the strict diploid LOD further down.
  c.init_t_lod = lodAtFraction(t, tumor, kFinalView, ref, k, c.tumor_f);
  if (c.init_t_lod < double(t.min_init_tumor_lod) && !all) {
    c.status |= 4;
    return;
  }
  // Requires at least one confident alternate base, with MAPQ above zero and quality above
  // confidentQual.
  if (s.tumorConfident[k].count == 0 && !all) {
    c.status |= 16;
    return;
  }

  // Contamination: how well would a heterozygous call explain the pileup if
  // only the contaminating share of the alternate reads (the best ones) were
  // real?
  const double cap = t.tumorContaminationCap;
  // readsToKeep truncates: a cap of 0.05 over 100 final elements keeps 5. When the cap exceeds the
  // observed fraction, a model at the observed fraction replaces the shared one, and own keeps it
  // alive until return.
  const int64_t readsToKeep = int64_t(cap * double(s.finalTumorDepth));
  std::unique_ptr<VarAlleleDiploidModel> own;
  const DiploidLikelihoodModel* model = &t.contaminationModel;
  if (cap > c.tumor_f) {
    own = std::make_unique<VarAlleleDiploidModel>(c.tumor_f, 0);
    model = own.get();
  }
  double gl[kGenotypeCount] = {};
  int64_t kept = 0;
  for (const PileupElement& el : tumor) {
    if (!el.has(kFinalView)) continue;
    int base = el.base;
    // kept counts only alternate elements. In the sorted pile, the first readsToKeep of them
    // therefore stay alternate and every later one is scored as reference.
    if (base == k) base = kept++ < readsToKeep ? k : ref;
    model->addBase(ref, base, el.qual, gl);
  }
  GenotypeTriple g = refHetHom(gl, ref, k);
  c.contaminant_lod = g.het - g.refHom;

  // Normal counts come from the filtered tallies, MAPQ 0 included. The fraction is floored at
  // min_normal_allele_frac, so a normal with no alternate read gets the floor rather than 0, and
  // the division runs only with a nonzero alternate count.
  c.n_alt_count = s.normalBase[k].count;
  c.n_ref_count = s.normalBase[ref].count;
  c.n_alt_sum = s.normalBase[k].qualSum;
  c.n_ref_sum = s.normalBase[ref].qualSum;
  c.normal_f = c.n_alt_count ? double(c.n_alt_count) / double(c.n_alt_count + c.n_ref_count) : 0.0;
  if (c.normal_f < double(t.min_normal_allele_frac)) c.normal_f = double(t.min_normal_allele_frac);

  std::fill(gl, gl + kGenotypeCount, 0.0);
  for (const PileupElement& el : normal)
    if (el.has(kFilteredView)) t.diploidModel.addBase(ref, el.base, el.qual, gl);
  c.normal_best_gt = bestGenotype(gl);
  g = refHetHom(gl, ref, k);
  // A positive init_n_lod means homozygous reference fits the normal better than the het and
  // hom-alt genotypes combined.
  c.init_n_lod = g.refHom - log10SumLog10(g.het, g.homAlt);

  // The strict view needs every filter and a clean read; the strand views count bases without
  // their qualities. The diploid LOD from the strict view overwrites init_t_lod, and this value,
  // not the screening one, picks the best allele in evaluateCandidates.
  std::fill(gl, gl + kGenotypeCount, 0.0);
  BaseTally strict[4], forward[4], reverse[4];
  uint64_t strictCount = 0, forwardCount = 0, reverseCount = 0;
  for (const PileupElement& el : tumor) {
    if (el.has(kStrictView)) {
      t.diploidModel.addBase(ref, el.base, el.qual, gl);
      ++strict[el.base].count;
      strict[el.base].qualSum += el.qual;
      ++strictCount;
    }
    if (el.has(kForwardView)) {
      ++forward[el.base].count;
      ++forwardCount;
    }
    if (el.has(kReverseView)) {
      ++reverse[el.base].count;
      ++reverseCount;
    }
  }
  g = refHetHom(gl, ref, k);
  c.init_t_lod = log10SumLog10(g.het, g.homAlt) - g.refHom;
  if (strictCount == 0 && !all) {
    c.status |= 8;
    return;
  }
  // From here on, counts and fractions use the strict view only. A strand fraction is 0 when that
  // strand has no alternate element.
  c.filteredTumorDepth = strictCount;
  c.t_alt_count = strict[k].count;
  c.t_ref_count = strict[ref].count;
  c.t_alt_sum = strict[k].qualSum;
  c.t_ref_sum = strict[ref].qualSum;
  c.tumor_f = c.t_alt_count ? double(c.t_alt_count) / double(c.t_alt_count + c.t_ref_count) : 0.0;
  c.forwardFraction = forward[k].count ? double(forward[k].count) / double(forward[k].count + forward[ref].count) : 0.0;
  c.reverseFraction = reverse[k].count ? double(reverse[k].count) / double(reverse[k].count + reverse[ref].count) : 0.0;
  c.t_lod_fstar = lodAtFraction(t, tumor, kStrictView, ref, k, c.tumor_f);
  c.t_lod_fstar_forward = lodAtFraction(t, tumor, kForwardView, ref, k, c.forwardFraction);
  c.t_lod_fstar_reverse = lodAtFraction(t, tumor, kReverseView, ref, k, c.reverseFraction);
  // strandBias holds forward reference, reverse reference, forward alternate and reverse
  // alternate, the order printed in the call statistics.
  c.strandBias[0] = forward[ref].count;
  c.strandBias[1] = reverse[ref].count;
  c.strandBias[2] = forward[k].count;
  c.strandBias[3] = reverse[k].count;
  // The positive-strand power is looked up with the reverse-strand depth and the negative-strand
  // power with the forward depth. setFailures pairs the negative-strand power with the forward
  // LOD.
  c.powerPositiveStrand = t.strandPowerTable.power(int32_t(reverseCount), c.tumor_f);
  c.powerNegativeStrand = t.strandPowerTable.power(int32_t(forwardCount), c.tumor_f);

  std::vector<uint64_t> starts, ends;
  for (const PileupElement& el : tumor) {
    if (!el.has(kStrictView)) continue;
    if (el.base == ref) c.t_ref_max_mapq = std::max<int32_t>(c.t_ref_max_mapq, el.read->mapq);
    if (el.base != k) continue;
    c.t_alt_max_mapq = std::max<int32_t>(c.t_alt_max_mapq, el.read->mapq);
    // Offsets run from the read's first base to the locus and from the locus to its last base,
    // since end is exclusive: a read at 100 ending at 150 gives 10 and 39 at locus 110.
    starts.push_back(uint64_t(s.position - el.read->pos));
    ends.push_back(uint64_t(el.read->end - 1 - s.position));
  }
  const MedianAndMad fpir = medianAndMad(starts), rpir = medianAndMad(ends);
  c.fpirMedian = fpir.median;
  c.fpirMad = fpir.mad;
  c.rpirMedian = rpir.median;
  c.rpirMad = rpir.mad;
  setFailures(s, c, starts, ends);
}

void TNsnv::Engine::setFailures(LocusSummary& s, AlleleCall& c, const std::vector<uint64_t>& starts,
                                const std::vector<uint64_t>& ends) {
  const TNsnv& t = *tnsnv_;
  // The margin feeds the VCF QUAL, and a call below min_tumor_lod fails t_lod_fstar. In detect_pon
  // mode this is the only test.
  c.tumorLodMargin = c.t_lod_fstar - double(t.min_tumor_lod);
  if (c.t_lod_fstar < double(t.min_tumor_lod)) c.failureFlags |= kFstarTumorLod;
  if (t.detect_pon) return;
  // The gap failure uses counts for the whole locus, so every allele there shares it.
  if (s.t_del_count >= t.max_indel || s.t_ins_count >= t.max_indel) c.failureFlags |= kNearbyGapEvents;
  // The contamination explanation must fall short by the whole threshold. With min_tumor_lod 6.3,
  // contaminant_lod 2.0 and t_lod_fstar 8.0, 8.3 ≥ 8.0 flags the call. A negative contaminant_lod
  // counts as 0.
  if (t.tumorContaminationCap > 0 && std::max(c.contaminant_lod, 0.0) + double(t.min_tumor_lod) >= c.t_lod_fstar)
    c.failureFlags |= kPossibleContamination;
  // At a dbSNP site the margin is taken against the dbSNP threshold, and germline risk is flagged
  // unless COSMIC also lists the site. kNormalLod is tested at every site against min_normal_lod.
  if (hasNormal()) {
    const bool dbsnpSite = s.flags & kLocusDbsnp;
    if (dbsnpSite) {
      c.normalLodMargin = c.init_n_lod - double(t.min_dbsnp_normal_lod);
      if (!(s.flags & kLocusCosmic) && c.init_n_lod < double(t.min_dbsnp_normal_lod)) c.failureFlags |= kGermlineRisk;
    }
    if (c.init_n_lod < t.min_normal_lod) c.failureFlags |= kNormalLod;
    if (!dbsnpSite) c.normalLodMargin = c.init_n_lod - t.min_normal_lod;
  }
  // Normal evidence fails the call only when there is enough of it, by count or fraction, and its
  // quality sum is also high enough.
  if ((c.n_alt_count >= uint64_t(t.max_normal_alt_cnt) || c.normal_f >= t.max_normal_alt_frac) &&
      c.n_alt_sum > uint64_t(t.max_normal_alt_qsum))
    c.failureFlags |= kAltAlleleInNormal;
  // Clustering on either side needs both median and MAD at or below their thresholds, and is
  // tested only when that side has alternate offsets.
  if ((!starts.empty() && c.fpirMedian <= t.min_pir_median && c.fpirMad <= t.min_pir_mad) ||
      (!ends.empty() && c.rpirMedian <= t.min_pir_median && c.rpirMad <= t.min_pir_mad))
    c.failureFlags |= kClusteredReadPosition;
  if (c.t_alt_max_mapq < t.max_alt_mapq) c.failureFlags |= kPoorMappingRegionAltMapq;
  // Each strand is judged only where it has enough power to show the allele.
  if ((c.powerNegativeStrand >= double(t.min_strand_bias_power) &&
       c.t_lod_fstar_forward < double(t.min_strand_bias_lod)) ||
      (c.powerPositiveStrand >= double(t.min_strand_bias_power) &&
       c.t_lod_fstar_reverse < double(t.min_strand_bias_lod)))
    c.failureFlags |= kStrandArtifact;
  // The MAPQ 0 share is taken over every filtered element of both samples: 3 of 10 gives 0.3.
  if (s.total_reads > 0 && float(s.map_Q0_reads) / float(s.total_reads) >= t.max_mapq0_frac)
    c.failureFlags |= kPoorMappingRegionMapq0;
  // Panel sites fail unless COSMIC also lists them.
  if ((s.flags & kLocusPon) && !(s.flags & kLocusCosmic)) c.failureFlags |= kSeenInPanelOfNormals;
}

// Powers are read from tables by final depth. The normal power uses the dbSNP table at
// germline-risk sites, and the combined power is the product of both only when a normal sample
// exists.
void TNsnv::Engine::computePowers(LocusSummary& s) {
  const TNsnv& t = *tnsnv_;
  s.tumor_power = t.tumorPowerTable.power(int32_t(s.finalTumorDepth));
  s.normal_power_nsp = t.normalPowerTable.power(int32_t(s.finalNormalDepth));
  s.normal_power_wsp = t.dbsnpNormalPowerTable.power(int32_t(s.finalNormalDepth));
  s.normal_power = germlineRisk(s.flags) ? s.normal_power_wsp : s.normal_power_nsp;
  s.power = hasNormal() ? s.tumor_power * s.normal_power : s.tumor_power;
}

// Writes one tab-separated line; a null handle writes nothing.
void TNsnv::Engine::writeCallStats(FILE* out, const LocusSummary& s, const AlleleCall& c) {
  if (!out) return;
  const TNsnv& t = *tnsnv_;
  char context[8];
  // The context is three reference bases on each side with x at the locus, and '-' before position
  // 0: at position 1 it starts "--", then the base at 0, then x.
  for (int d = -3; d <= 3; ++d) context[d + 3] = d == 0 ? 'x' : s.position + d < 0 ? '-' : refAt(s.position + d);
  context[7] = 0;
  const char* site = (s.flags & kLocusDbsnp) && (s.flags & kLocusCosmic) ? "DBSNP+COSMIC"
                     : (s.flags & kLocusCosmic)                          ? "COSMIC"
                     : (s.flags & kLocusDbsnp)                           ? "DBSNP"
                                                                         : "NOVEL";
  const std::string normalName = t.normal_sample.empty() ? "none" : t.normal_sample;
  // Positions print 1-based. The column after the normal name is always 0.
  std::fprintf(out, "%s\t%d\t%s\t%c\t%c\t%s\t%s\t%d\t%s\t", ctx->shard.contig, s.position + 1, context, s.refBase,
               c.alt, t.tumor_sample.c_str(), normalName.c_str(), 0, site);
  std::fprintf(out, "%s\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%lu\t", (s.flags & kLocusCovered) ? "COVERED" : "UNCOVERED",
               s.power, s.tumor_power, s.normal_power, s.normal_power_nsp, s.normal_power_wsp,
               (unsigned long)s.total_reads);
  std::fprintf(out, "%lu\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t", (unsigned long)s.map_Q0_reads, c.init_t_lod,
               c.t_lod_fstar, c.t_lod_fstar_forward, c.t_lod_fstar_reverse, c.tumor_f, double(t.contamination_frac),
               c.contaminant_lod);
  std::fprintf(out, "%lu\t%lu\t%lu\t%lu\t%lu\t%d\t%d\t%d\t%d\t", (unsigned long)s.t_q20_count,
               (unsigned long)c.t_ref_count, (unsigned long)c.t_alt_count, (unsigned long)c.t_ref_sum,
               (unsigned long)c.t_alt_sum, c.t_ref_max_mapq, c.t_alt_max_mapq, s.t_ins_count, s.t_del_count);
  std::fprintf(out, "%c%c\t%.6f\t%.6f\t%lu\t%lu\t%lu\t%lu\t%lu\t%.6f\t", kGenotypeBases[2 * c.normal_best_gt],
               kGenotypeBases[2 * c.normal_best_gt + 1], c.init_n_lod, c.normal_f, (unsigned long)s.n_q20_count,
               (unsigned long)c.n_ref_count, (unsigned long)c.n_alt_count, (unsigned long)c.n_ref_sum,
               (unsigned long)c.n_alt_sum, c.powerPositiveStrand);
  std::fprintf(out, "%.6f\t(%lu,%lu,%lu,%lu)\t", c.powerNegativeStrand, (unsigned long)c.strandBias[0],
               (unsigned long)c.strandBias[1], (unsigned long)c.strandBias[2], (unsigned long)c.strandBias[3]);
  // A negative median prints n/a for both median and MAD.
  if (c.fpirMedian < 0) std::fprintf(out, "n/a\tn/a\t");
  else std::fprintf(out, "%.6f\t%.6f\t", c.fpirMedian, c.fpirMad);
  if (c.rpirMedian < 0) std::fprintf(out, "n/a\tn/a\t");
  else std::fprintf(out, "%.6f\t%.6f\t", c.rpirMedian, c.rpirMad);
  std::fprintf(out, "%d\t", observedInNormals(s.ponRecord));
  bool first = true;
  // The failure column lists the names of set bits 0 to 11 in bit order, comma-separated, and is
  // empty for a kept call.
  for (int b = 0; b < 12; ++b) {
    if (!(c.failureFlags & (1 << b))) continue;
    std::fprintf(out, "%s%s", first ? "" : ",", kFailureNames[b]);
    first = false;
  }
  std::fprintf(out, "\t%s\n", c.failureFlags ? "REJECT" : "KEEP");
}

// The call-statistics line is written first, so it appears even when no VCF path is set.
void TNsnv::Engine::writeVcfRecord(const LocusSummary& s, const AlleleCall& c) {
  const TNsnv& t = *tnsnv_;
  writeCallStats(tempHandles_[kCallStats], s, c);
  if (tempPaths_[kVcf].empty()) return;
  const bool more = t.more_info_in_vcf;
  const bool dbsnpSite = (s.flags & kLocusDbsnp) && s.dbsnpId;
  std::string qual = ".";
  if (more) {
    // QUAL turns the LOD margins into a phred score. A tumor margin of 1 alone gives
    // -10·log10(0.1/1.1) ≈ 10.41; adding a normal margin of 1 gives -10·log10(0.2/1.2) ≈ 7.78.
    const double a = std::pow(10.0, -c.tumorLodMargin);
    double q;
    if (hasNormal()) {
      const double b = std::pow(10.0, -c.normalLodMargin);
      q = -10 * std::log10((a + b) / (a + 1 + b));
    } else {
      q = -10 * std::log10(a / (a + 1));
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%4.2f", q);
    qual = buf;
  }
  std::string filter;
  // A failing call shows REJECT, or with more_info_in_vcf the failure names joined by semicolons.
  if (!c.failureFlags) filter = "PASS";
  else if (!more) filter = "REJECT";
  else
    for (int b = 0; b < 12; ++b)
      if (c.failureFlags & (1 << b)) filter += (filter.empty() ? "" : ";") + std::string(kFailureNames[b]);
  std::string info;
  auto addInfo = [&info](const std::string& item) { info += (info.empty() ? "" : ";") + item; };
  char buf[64];
  if (dbsnpSite) addInfo("DB");
  if (more) {
    std::snprintf(buf, sizeof buf, "NLOD=%.2f", c.init_n_lod);
    addInfo(buf);
  }
  if (!c.failureFlags) addInfo("SOMATIC");
  if (more) {
    std::snprintf(buf, sizeof buf, "TLOD=%.2f", c.t_lod_fstar);
    addInfo(buf);
  }
  if (!c.failureFlags) addInfo("VT=SNP");
  // INFO order is DB, NLOD, SOMATIC, TLOD, VT=SNP, or '.' when none applies.
  if (info.empty()) info = ".";
  std::string format = "GT:AD:BQ:DP:FA";
  if (more) format += ":RLOWBQ:RMAPQ0:RSC";
  if (!c.failureFlags) format += ":SS";
  // A zero denominator gives 0; the division itself is done in float.
  auto ratio = [](uint64_t num, uint64_t den) { return den ? double(float(num) / float(den)) : 0.0; };
  auto sample = [&](bool tumor) {
    std::string out;
    char f[256];
    if (tumor) {
      std::string bq = ".";
      // BQ is the integer mean alternate quality: a sum of 95 over 3 reads gives 31.
      if (c.t_alt_count) bq = std::to_string(c.t_alt_sum / c.t_alt_count);
      // Tumor DP is the strict depth, while normal DP below is the final depth.
      std::snprintf(f, sizeof f, "0/1:%lu,%lu:%s:%zu:%0.3f", (unsigned long)c.t_ref_count,
                    (unsigned long)c.t_alt_count, bq.c_str(), size_t(c.filteredTumorDepth), c.tumor_f);
    } else {
      std::snprintf(f, sizeof f, "0/0:%lu,%lu:.:%zu:%0.3f", (unsigned long)c.n_ref_count,
                    (unsigned long)c.n_alt_count, size_t(s.finalNormalDepth), c.normal_f);
    }
    out = f;
    if (more) {
      const uint64_t kept = tumor ? s.tumorKeptBases : s.normalKeptBases;
      const uint64_t filtered = tumor ? s.tumorFiltered : s.normalFiltered;
      const uint64_t mapq0 = tumor ? s.tumorFilteredMapq0 : s.normalFilteredMapq0;
      const uint64_t noisy = tumor ? s.tumorNoisy : s.normalNoisy;
      const uint64_t depth = tumor ? s.finalTumorDepth : s.finalNormalDepth;
      // Kept bases include every filtered one, so kept - filtered does not wrap. The three ratios
      // are the share of kept bases lost to filtering, the MAPQ 0 share of filtered elements and
      // the noisy share of final depth.
      std::snprintf(f, sizeof f, ":%0.3f:%0.3f:%0.3f", ratio(kept - filtered, kept), ratio(mapq0, filtered),
                    ratio(noisy, depth));
      out += f;
    }
    // On a passing call SS is 2 for the tumor and 0 for the normal.
    if (!c.failureFlags) out += tumor ? ":2" : ":0";
    return out;
  };
  const std::string id = dbsnpSite ? s.dbsnpId : ".";
  // The record scope covers the single locus, from its 0-based start to an exclusive end.
  VCFWriter::RecordScope record(*writer_, uint32_t(s.position), uint32_t(s.position + 1));
  record.printf("%s\t%d\t%s\t%c\t%c\t%s\t%s\t%s\t%s\t%s", ctx->shard.contig, s.position + 1, id.c_str(), s.refBase,
                c.alt, qual.c_str(), filter.c_str(), info.c_str(), format.c_str(), sample(true).c_str());
  if (hasNormal()) record.printf("\t%s", sample(false).c_str());
  record.printf("\n");
}
