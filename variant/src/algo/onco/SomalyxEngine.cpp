// Somalyx's snv/indel calls of one assembled region.
//
// The region's reads are scored against its haplotypes with the detector's
// own clip rule (normal reads are not held to the mapping-quality floor, so
// that a poorly mapped normal read still speaks against a somatic call).
// At each event locus the allele statistics of the tumour and the normal
// select the ALTs; each selected ALT that some tumour read informs becomes
// one record.  The region's records are then phased, screened in syn mode,
// given their tumour/normal p-values, event counts and class filters, and
// written in order.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "algo/annotator/ReadRules.h"
#include "algo/onco/Somalyx.h"
#include "algo/onco/ZOzavoraziraAnnotators.h"
#include "algo/onco/ZOzavoraziraNovoPhaser.h"
#include "algo/onco/ZOzavoraziraNovoStats.h"
#include "algo/vcall/AlleleCount.h"
#include "algo/vcall/RivozidizaSites.h"
#include "base/math/logspace.h"
#include "readdata/bam/MergedBamHeader.h"

namespace {

std::string_view bases(const Allele& a) { return {a.bases, size_t(std::max(a.length, 0))}; }

// One created record's statistics and its own FILTER verdicts.
struct CallInfo {
  // The values the p-values, the syn screen and the syn class filter read; they are filled while
  // the record is built.
  novo::NovoCall stats;
  double tlodMargin = 0;
  std::set<std::string> filters;
};

}  // namespace

// Scores with a copy of the engine's parameters that accepts every read. It then builds one
// ClipFacts per clip, in the order of scores.clips, and hands them to filterReadClips. That
// function marks the rows it refuses in scores.lk, which holds nHaps values per clip. Finally it
// counts the rows left usable.
void Somalyx::Engine::scoreRegion(const TaskRegion& trimmedActive, const TaskRegion& trimmedExtended,
                                 const std::vector<Haplotype*>& haplotypes, const ReadList& reads,
                                 RegionScores& scores) {
  // Every clip is scored; the detector's rule then decides which rows count.
  Rivozidiza::Param all = *this;
  all.min_map_qual = 0;
  all.pileupExcludeFlags = 0;
  // The detector's own caps on the bases overlapping mates share, whatever
  // the caller it derives from uses: 20 where they agree; where they
  // disagree both are silenced, unless keep_overlap lets both mates count,
  // their indel qualities then capped at 20 as well.
  all.mateCapAgree = 20;
  all.mateCapDisagree = somalyx_->keep_overlap != 0 ? 255 : 0;
  all.mateCapIndel = somalyx_->keep_overlap != 0 ? 20 : 255;
  scoreRegionReads(all, detectorHmm_, ctx->pool, trimmedActive, trimmedExtended, haplotypes, reads, scores);
  novo::ClipFilterSettings rule;
  rule.synMode = somalyx_->synMode;
  rule.normalIndex = owner->normalSampleIndex;
  rule.minClipLen = somalyx_->min_clip_len;
  rule.minMapQual = min_map_qual;
  std::vector<novo::ClipFacts> facts;
  // facts[c] describes scores.clips[c], so entry c of status and row c of scores.lk refer to the
  // same read.
  facts.reserve(scores.clips.size());
  for (const ReadClip& c : scores.clips) {
    const Read& r = *c.read;
    // The clip length (eoff - soff), the read's sample, its mapping quality, and whether any of
    // the engine's excluded flags is set.
    facts.push_back(
        {c.eoff - c.soff, annot::readSampleId(r), int32_t(r.mapq), (r.flagWord() & pileupExcludeFlags) != 0});
  }
  std::vector<uint32_t> status(facts.size(), 0);
  novo::filterReadClips(facts, rule, status, scores.lk, haplotypes.size());
  // A refused row is marked by a negative NaN in its first value. For example, with 5 clips of
  // which 2 are refused, usable is 3.
  scores.usable = 0;
  for (size_t c = 0; c < facts.size(); ++c) {
    const double first = scores.lk[c * haplotypes.size()];
    scores.usable += !(std::isnan(first) && std::signbit(first));
  }
}

// explainedClips first marks the clips that some haplotype explains within max_error_per_read.
// Each kept clip of the requested side then contributes its best haplotype, or -1 when it is
// unexplained. calcAreaInfo turns that list into the entropy; when it reports failure, the result
// is 0.
double Somalyx::Engine::sideEntropy(const RegionScores& scores, size_t nHaps, bool tumourSide, int32_t tumorIndex) const {
  // Each read no haplotype explains is a class of its own; a read left out
  // by the clip rule (a negative NaN) is not counted.
  std::vector<bool> explained;
  explainedClips(scores.clips, scores.lk.data(), nHaps, calls.max_error_per_read, explained);
  std::vector<int32_t> readHaplotype;
  for (size_t c = 0; c < scores.clips.size(); ++c) {
    // With tumourSide true only tumour-sample reads count; with false every read of any other
    // sample counts.
    if ((annot::readSampleId(*scores.clips[c].read) == tumorIndex) != tumourSide) continue;
    const double* row = &scores.lk[c * nHaps];
    if (std::isnan(row[0]) && std::signbit(row[0])) continue;
    int32_t best = -1;
    if (explained[c])
      for (size_t h = 0; h < nHaps; ++h)
        if (best < 0 || row[h] - 1e-6 > row[best]) best = int32_t(h);
    readHaplotype.push_back(best);
  }
  AreaInfo info;
  return calcAreaInfo(readHaplotype, int32_t(nHaps), info) ? info.entropy : 0.0;
}

// Prepares the region, then builds per-clip sample and mapping-quality vectors. It visits each
// site in the trimmed active window. At each site it computes per-allele likelihoods, chooses
// which reads count, computes the statistics, and creates a record for each selected ALT. After
// all sites, it phases the records, applies the syn screen or p-values, adds the event counts and
// filters, and writes the records that start inside the shard.
void Somalyx::Engine::calcRegion(const TaskRegion& active, const TaskRegion& trimmedActive,
                                 const TaskRegion& trimmedExtended, std::vector<Haplotype*>& haplotypes,
                                 std::vector<ReadClip>& taskClips, ReadList& reads, const GivenMap& givenMap,
                                 RegionScores& scores) {
  using namespace rivozidiza;
  (void)taskClips;
  // A negative index means there is nothing to call here, and the region writes no record.
  const int refIndex = prepareRegion(active, trimmedActive, trimmedExtended, haplotypes, reads, scores);
  if (refIndex < 0) return;
  const Haplotype* refHap = haplotypes[size_t(refIndex)];
  const size_t nHaps = haplotypes.size();
  const Shard& shard = ctx->shard;

  const int32_t synMode = somalyx_->synMode;
  const bool lowMq = synMode >= 1;
  const bool givenMode = given != nullptr;
  const int32_t tumorIndex = owner->tumorSampleIndex, normalIndex = owner->normalSampleIndex;
  const bool withNormal = normalIndex >= 0;
  const char* tumorName = owner->tumor_sample.c_str();
  const char* normalName = owner->normal_sample.c_str();
  // The locus rows, labels and the isTumor flags are indexed by these realigned clips. The phaser
  // and the entropy use scores.clips instead.
  const std::vector<ReadClip>& clips = scores.realigned;
  const size_t nClips = clips.size();
  // Bit 0x100 of the debug match turns on the trace for this region. The lock then serialises the
  // stderr output for the whole call, being released only when the function returns.
  const int32_t debug = rivozidizaDebug().match(trimmedActive.contig, trimmedActive.start, trimmedActive.end) & 0x100;
  std::unique_lock<std::mutex> debugLock(rivozidizaDebug().debugLock, std::defer_lock);
  if (debug) debugLock.lock();

  novo::LocusReads locus;
  locus.tumorIndex = tumorIndex;
  locus.normalIndex = normalIndex;
  for (const ReadClip& c : clips) {
    locus.sample.push_back(annot::readSampleId(*c.read));
    locus.mapq.push_back(int32_t(c.read->mapq));
    if (!debug) continue;
    char label[64];
    // The label holds the 1-based clip start (sloc + 1) and the clip length. Labels exist only
    // under debug, and only listClips reads them.
    std::snprintf(label, sizeof label, "\t%u\t%d\t", c.sloc + 1, c.eoff - c.soff);
    locus.labels.push_back(c.read->name + std::string(label) + Read::cigarString(*c.read) + "\t" +
                           (locus.sample.back() == tumorIndex ? 'T' : 'N'));
  }
  if (debug) locus.trace = stderr;
  std::vector<bool> isTumor(nClips);
  for (size_t c = 0; c < nClips; ++c) isTumor[c] = locus.sample[c] == tumorIndex;
  // With the debug flag, the clips a statistic reads: those reaching the
  // locus that the clip rule refused, then the others, normal side first.
  auto listClips = [&](const char* title, bool refused, uint32_t p, int32_t L, size_t n) {
    std::fputs(title, stderr);
    for (const bool tumorSide : {false, true})
      for (size_t c = 0; c < nClips; ++c) {
        const double first = scores.lk[c * nHaps];
        if ((std::isnan(first) && std::signbit(first)) != refused || isTumor[c] != tumorSide) continue;
        // A refused clip is listed if it spans the whole [p, p + L); any other clip is listed if
        // its REF value at this site is not NaN.
        if (refused ? clipReaches(clips[c], p, int64_t(p) + L) : !std::isnan(locus.likelihoods[c * n])) {
          std::fprintf(stderr, "%s", locus.labels[c].c_str());
          if (!refused)
            for (size_t k = 0; k < n; ++k) std::fprintf(stderr, "\t%f", locus.likelihoods[c * n + k]);
          std::fputc('\n', stderr);
        }
      }
  };
  // Only resolveOverlappingMates reads these, when keep_overlap is 0 outside syn modes.
  const std::vector<int32_t> mates = mateIndices(clips);

  // How each side's reads spread over the region's haplotypes.
  double entropy[2] = {0, 0};  // tumour, normal
  // Computed once per region, so every record of the region carries the same HENTROPY values.
  if (somalyx_->ann_entropy)
    for (const bool tumourSide : {true, false})
      entropy[tumourSide ? 0 : 1] = sideEntropy(scores, nHaps, tumourSide, tumorIndex);

  std::vector<int32_t> supported;
  std::unique_ptr<novo::BuggyTNPhaser> phaser;
  if (phasing) {
    supported = novo::selectSupportedHaplotypes(int32_t(scores.clips.size()), int32_t(nHaps), scores.lk, prune_factor);
    phaser = std::make_unique<novo::BuggyTNPhaser>(supported);
  }

  // A copy, so the haplotypes' sites can be added without changing the caller's map; sites are
  // keyed by position.
  GivenMap sites(givenMap);
  addHaplotypeSites(haplotypes, *refHap, nullptr, sites);
  const auto firstSite = sites.lower_bound(trimmedActive.start);
  // The max turns an end below the start into an empty range.
  const auto endSite = sites.lower_bound(std::max(trimmedActive.start, trimmedActive.end));
  size_t bytes = 1;
  for (auto it = firstSite; it != endSite; ++it) bytes += siteAlleleBytes(it->second, siteRefLength(it->second, false));
  // The records point into this buffer until the region is written.
  alleleBases.assign(bytes, 0);
  char* cursor = alleleBases.data();

  // One empty record per sample column: the strand-bias annotator tallies
  // per sample.
  const std::vector<SampleLikelihoods> perSample(samples->size());
  std::vector<VCFRecord> records;
  std::vector<CallInfo> infos;
  SiteAlleles site;
  std::vector<double> altScores;
  std::vector<bool> passOverlap;
  for (auto it = firstSite; it != endSite; ++it) {
    const uint32_t p = it->first;
    Allele locusRef;
    // A site buildWindowSite cannot build, or one without ALTs, yields no record.
    if (!buildWindowSite(p, it->second, nHaps, false, false, cursor, locusRef, site)) continue;
    const int32_t L = locusRef.length;
    if (site.alts.empty()) continue;
    const size_t A = site.alts.size(), n = A + 1;
    std::vector<double>& rows = locus.likelihoods;
    // rows holds n values per clip: REF first, then the A ALTs.
    computeAlleleLikelihoods(clips, scores.lk.data(), nHaps, int32_t(p), L, site, rows, altScores);
    bool covered = false;
    for (size_t c = 0; c < nClips; ++c) {
      // A clip that does not span the whole REF of the site counts as absent. Without any covering
      // clip the site is skipped, except in given mode, where given alleles may still get records.
      if (!clipReaches(clips[c], p, int64_t(p) + L)) rows[c * n] = NAN;
      covered = covered || !std::isnan(rows[c * n]);
    }
    if (!covered && !givenMode) continue;
    Allele thinRef = locusRef;
    // thinContaminatedReads gets a copy of locusRef; the record and the annotators use locusRef
    // itself.
    thinContaminatedReads(clips, thinRef, site.alts, n, rows, nullptr);

    // Which reads the statistics hear: in syn modes every read, the well
    // mapped ones also in the main statistics; otherwise every read with
    // keep_overlap, else one read per pair.
    locus.alleles = int32_t(n);
    locus.status.assign(nClips, 0);
    // Example with min_map_qual 20: a covering read of mapq 15 gets only the LowMq bit, while one
    // of mapq 40 gets both bits.
    if (lowMq) {
      for (size_t c = 0; c < nClips; ++c) {
        if (std::isnan(rows[c * n])) continue;
        locus.status[c] = novo::kClipAllelePassOverlapLowMq;
        if (locus.mapq[c] >= min_map_qual) locus.status[c] |= novo::kClipAllelePassOverlap;
      }
    } else if (somalyx_->keep_overlap != 0) {
      for (size_t c = 0; c < nClips; ++c)
        if (!std::isnan(rows[c * n])) locus.status[c] = novo::kClipAllelePassOverlap;
    } else {
      // passOverlap is filled per clip, and only the clips it passes are heard by the main
      // statistics.
      resolveOverlappingMates(p, clips, rows.data(), n, mates, isTumor, passOverlap);
      for (size_t c = 0; c < nClips; ++c)
        if (passOverlap[c]) locus.status[c] = novo::kClipAllelePassOverlap;
    }

    // main reads the clips with the main bit; weak reads those with the LowMq bit, and is filled
    // only in syn modes.
    novo::TNInfo main, weak;
    auto statistics = [&](bool triallelic) {
      const char* at = triallelic ? " at triallelic sites" : "";
      if (debug) std::fprintf(stderr, "Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP%s:\n", at);
      novo::searchAlleleFraction(locus, novo::kClipAllelePassOverlap, main, triallelic);
      if (!lowMq) return;
      if (debug) std::fprintf(stderr, "Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP_LOWMQ%s:\n", at);
      novo::searchAlleleFraction(locus, novo::kClipAllelePassOverlapLowMq, weak, triallelic);
    };
    statistics(false);
    const bool germlineRisk = withNormal && germlineAtRisk(p);
    double threshold = std::numeric_limits<double>::lowest();
    // Without a normal the threshold stays at the lowest double, and it is only compared under
    // withNormal anyway. A germline-risk locus uses the dbSNP normal LOD instead.
    if (withNormal) threshold = germlineRisk ? double(calls.min_dbsnp_normal_lod) : calls.min_normal_lod;
    if (debug && withNormal) std::fprintf(stderr, "NORMAL_LOD_THRESHOLD %.6f\n", threshold);
    auto selected = [&](const novo::TNInfo& t, size_t a) {
      if (givenMode) return true;
      return t.tumorLod(int(a)) >= double(calls.min_init_tumor_lod) &&
             (!withNormal || t.normalLod(int(a)) >= calls.min_init_normal_lod);
    };
    // alive is ANDed on each count, so an ALT dropped by the first statistics stays dropped after
    // the triallelic recount. lastPass is only printed.
    std::vector<bool> alive(A, true);
    int32_t numPass = 0, lastPass = -1;
    auto count = [&] {
      numPass = 0;
      for (size_t a = 0; a < A; ++a) {
        alive[a] = alive[a] && selected(main, a);
        if (alive[a]) ++numPass, lastPass = int32_t(a);
      }
    };
    count();
    if (debug) std::fprintf(stderr, "numPass %d call_alt_idx %d\n", numPass, lastPass);
    if (numPass == 0) continue;
    // For example, with 3 ALTs where ALTs 0 and 2 pass, the site is triallelic and the statistics
    // are redone in triallelic mode. triallelic stays true even if the recount leaves one ALT.
    const bool triallelic = numPass > 1;
    if (triallelic) {
      statistics(true);
      count();
      if (debug) std::fprintf(stderr, "Recalc at triallelic sites, numPass %d call_alt_idx %d\n", numPass, lastPass);
    }
    if (debug) {
      listClips("recover filtered reads\n", true, p, L, n);
      listClips("annotation read likelihoods per allele\n", false, p, L, n);
    }

    for (size_t a = 0; a < A; ++a) {
      // The selection looks at the statistics, not at the failure mark.
      if (!selected(main, a)) continue;
      if (debug) std::fputs("calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP:\n", stderr);
      const novo::AltRefCounts counts = novo::calcAltRefCnt(locus, novo::kClipAllelePassOverlap, int(a), triallelic);
      novo::AltRefCounts weakCounts;
      if (lowMq) {
        if (debug) std::fputs("calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n", stderr);
        weakCounts = novo::calcAltRefCnt(locus, novo::kClipAllelePassOverlapLowMq, int(a), triallelic);
      }
      // An ALT without any ref or alt read in the main statistics gets no record unless given mode
      // applies. The counts above are computed before this check.
      if (main.refCounts[a] + main.altCounts[a] == 0 && !givenMode) continue;

      // records and infos grow and shrink together; index i of one always belongs to index i of
      // the other.
      records.emplace_back();
      infos.emplace_back();
      VCFRecord& record = records.back();
      CallInfo& info = infos.back();
      novo::NovoCall& s = info.stats;
      const Allele& eventAlt = site.alts[a];
      placeEvent(record, shard.contig, p, locusRef, L, eventAlt);

      s.tlod = main.tumorLod(int(a));
      const double nlod = main.normalLod(int(a));
      s.nlodf = main.normalLodAtTumorFraction(int(a));
      s.germlineRisk = germlineRisk;
      if (withNormal && threshold > nlod) info.filters.insert("germline_risk");
      if (triallelic) {
        // Set in both places: the syn screen clears info.filters, but the record keeps this
        // verdict.
        info.filters.insert("triallelic_site");
        record.filters.insert("triallelic_site");
      }
      if (somalyx_->ann_entropy) {
        record.addFormat(tumorName, "HENTROPY", "%0.3f", entropy[0]);
        if (withNormal) record.addFormat(normalName, "HENTROPY", "%0.3f", entropy[1]);
      }
      record.addFormat(tumorName, "GT", "0/1");
      // carriers holds REF at index 0, so a + 1 is this ALT; the count is the number of haplotypes
      // carrying it.
      record.addInfoInt("HCNT", int(site.carriers[a + 1].size()));
      record.addInfoDouble("NLOD", nlod);
      record.addInfoDouble("NLODF", s.nlodf);
      record.addInfoDouble("TLOD", s.tlod);
      if (lowMq) {
        s.tlodLowMq = weak.tumorLod(int(a));
        s.nlodfLowMq = weak.normalLodAtTumorFraction(int(a));
        record.addInfoDouble("TLODLOWMQ", s.tlodLowMq);
        record.addInfoDouble("NLODLOWMQ", weak.normalLod(int(a)));
        record.addInfoDouble("NLODFLOWMQ", s.nlodfLowMq);
      }
      // Uses the informative read count when there is one, else this ALT's ref plus alt counts.
      auto depthOf = [a](const novo::TNInfo& t) {
        return t.informativeReads != 0 ? t.informativeReads : t.refCounts[a] + t.altCounts[a];
      };
      // AF, AFDP, ALTHC and DPHC of one sample; the low-mapping-quality set
      // carries the suffix and three decimals.
      auto addFractions = [&record](const char* sample, bool lowMqSet, double af, int afDepth, int hcAlt,
                                    int hcDepth) {
        const std::string suffix = lowMqSet ? "LOWMQ" : "";
        record.addFormat(sample, ("AF" + suffix).c_str(), lowMqSet ? "%0.3f" : "%g", af);
        record.addFormatInt(sample, ("AFDP" + suffix).c_str(), afDepth);
        record.addFormatInt(sample, ("ALTHC" + suffix).c_str(), hcAlt);
        record.addFormatInt(sample, ("DPHC" + suffix).c_str(), hcDepth);
      };
      s.tumorAf = main.alleleFractions[a];
      s.tumorAfDepth = depthOf(main);
      s.tumorHcAltReads = counts.tumorHcAlt;
      addFractions(tumorName, false, s.tumorAf, s.tumorAfDepth, counts.tumorHcAlt, counts.tumorHcDepth);
      if (lowMq) {
        s.tumorAfLowMq = weak.alleleFractions[a];
        s.tumorAfDepthLowMq = depthOf(weak);
        s.tumorHcAltLowMq = weakCounts.tumorHcAlt;
        addFractions(tumorName, true, s.tumorAfLowMq, s.tumorAfDepthLowMq, weakCounts.tumorHcAlt,
                     weakCounts.tumorHcDepth);
      }
      // Example: 3 alt reads out of a normal depth of 40 gives 0.075; a depth of 0 gives 0.
      auto fraction = [](const novo::AltRefCounts& k) {
        return k.normalDepth < 1 ? 0.0 : double(k.normalAlt) / k.normalDepth;
      };
      if (withNormal) {
        s.normalAf = fraction(counts);
        s.normalAfDepth = counts.normalDepth;
        s.normalHcAltReads = counts.normalHcAlt;
        record.addFormat(normalName, "GT", "0/0");
        addFractions(normalName, false, s.normalAf, counts.normalDepth, counts.normalHcAlt, counts.normalHcDepth);
        if (lowMq) {
          s.normalAfLowMq = fraction(weakCounts);
          s.normalAfDepthLowMq = weakCounts.normalDepth;
          s.normalHcAltLowMq = weakCounts.normalHcAlt;
          addFractions(normalName, true, s.normalAfLowMq, weakCounts.normalDepth, weakCounts.normalHcAlt,
                       weakCounts.normalHcDepth);
        }
      }

      // The annotators see only this ALT.
      std::vector<Allele> annotatedAlts = site.alts;
      for (size_t j = 0; j < A; ++j)
        if (j != a) annotatedAlts[j].length = 0;
      ZOzavoraziraAnnotationContext context;
      fillSiteContext(context, shard.contig, int32_t(p), record.ref, annotatedAlts, &clips, rows.data(), refStart,
                      refEnd, refBases.data());
      context.variantType = variantTypeMask(record.ref, record.alts);
      context.tumorIndex = tumorIndex;
      context.normalIndex = normalIndex;
      context.calledAlt = int32_t(a);
      context.locusRef = &locusRef;
      context.eventAlt = &eventAlt;
      context.originalClips = &scores.clips;
      context.genotypes = &perSample;
      for (const auto& annotator : *annotators) annotator->annotate(record, context);
      // This value is read back only after every annotator has run, since the annotators fill it
      // in the context.
      s.normalAltQualSum = context.normalAltQualSum;

      info.tlodMargin = s.tlod - double(calls.min_tumor_lod);
      if (double(calls.min_tumor_lod) > s.tlod) info.filters.insert("t_lod_fstar");
      if (calls.filter_t_alt_frac > s.tumorAf) info.filters.insert("low_t_alt_frac");
      if (inPon(p)) info.filters.insert("panel_of_normals");
      // Both conditions are needed: an alt count or fraction at or above its limit, and an alt
      // quality sum above its limit.
      if (withNormal &&
          (counts.normalAlt >= calls.max_normal_alt_cnt || s.normalAf >= calls.max_normal_alt_frac) &&
          s.normalAltQualSum > calls.max_normal_alt_qsum)
        info.filters.insert("alt_allele_in_normal");
      // The variant must sit in a repeat whose unit is at least 2 bases long, and the ALT must be
      // exactly one unit shorter than REF.
      if (calls.filter_str_contraction && context.repeat.unit.size() >= 2 &&
          context.repeat.rpaRef - context.repeat.rpaAlt == 1)
        info.filters.insert("str_contraction");
      annotateDbsnp(record);

      // QUAL: the odds that the call is wrong, tumour and normal evidence
      // taken together.
      const double wrongTumor = pow10(-info.tlodMargin);
      double wrong = wrongTumor / (1 + wrongTumor);
      if (withNormal) {
        const double wrongNormal = pow10(-(nlod - threshold));
        wrong = (wrongTumor + wrongNormal) / (1 + wrongTumor + wrongNormal);
      }
      record.qual = wrong == 0 ? 10 * info.tlodMargin : -10 * std::log10(wrong);

      if (phaser) {
        std::vector<size_t> altLengths;
        for (const Allele& x : annotatedAlts) altLengths.push_back(size_t(std::max(x.length, 0)));
        // Each record is added with per-ALT lengths (the other ALTs are 0), the site's carriers,
        // and whether germline_risk is set.
        phaser->add(int32_t(records.size()), altLengths, site.carriers, info.filters.count("germline_risk") != 0);
      }
    }
  }

  // Without phasing the span passed to writeAreaInfo is 0.
  int32_t phaseSpan = 0;
  if (phaser) {
    if (!records.empty()) {
      std::vector<novo::PhaseSite> phaseSites;
      for (const VCFRecord& r : records)
        phaseSites.push_back({r.pos, std::string(bases(r.ref)), std::string(bases(r.alts[0]))});
      // The same phase marks go to the tumour column and, when there is a normal, to the normal
      // column.
      for (const auto& [index, name] : {std::pair{tumorIndex, tumorName}, std::pair{normalIndex, normalName}}) {
        if (index < 0) continue;
        for (const novo::BuggyTNPhaser::Mark& m : phaser->phase(phaseSites)) {
          records[size_t(m.record)].addFormat(name, "PID", "%s", m.pid.c_str());
          records[size_t(m.record)].addFormat(name, "PGT", "%s", m.pgt);
        }
      }
    }
    phaseSpan = phaser->span();
  }
  if (areaInfo_ && holdsStart(active)) writeAreaInfo(trimmedActive, scores, nHaps, phaseSpan);

  // The kept records are compacted to the front in their order. For example, with records 0–3
  // where 1 is weak, records 0, 2 and 3 become 0, 1 and 2, and infos move with them.
  if (synMode >= 2) {
    // Syn screening: weak calls go, and with a normal the survivors must
    // also differ from it by Fisher's test.
    size_t kept = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      novo::NovoCall& c = infos[i].stats;
      const bool weak = novo::synWeak(c, withNormal, givenMode);
      bool keep = !weak;
      if (withNormal && synMode >= 3 && !weak) {
        novo::tumorNormalPValues(c, true);
        // A record is kept only when both p-values are at most 0.2, or in given mode; only kept
        // records get the PV INFO keys.
        keep = (c.pv <= 0.2 && c.pv2 <= 0.2) || givenMode;
        if (keep)
          for (const auto& [key, v] : {std::pair{"PV", c.pv}, std::pair{"PV2", c.pv2}, std::pair{"PVLOWMQ", c.pvLowMq},
                                       std::pair{"PVLOWMQ2", c.pv2LowMq}})
            records[i].addInfo(key, "%s", novo::formatPValue(v, synMode).c_str());
      }
      if (!keep) continue;
      // The verdicts of the locus no longer count; triallelic_site stays in
      // the record's own FILTER set.
      infos[i].filters.clear();
      if (kept != i) {
        records[kept] = std::move(records[i]);
        infos[kept] = std::move(infos[i]);
      }
      ++kept;
    }
    records.resize(kept);
    infos.resize(kept);
  } else if (withNormal) {
    for (size_t i = 0; i < records.size(); ++i) {
      novo::NovoCall& c = infos[i].stats;
      novo::tumorNormalPValues(c, false);
      records[i].addInfo("PV", "%s", novo::formatPValue(c.pv, synMode).c_str());
      records[i].addInfo("PV2", "%s", novo::formatPValue(c.pv2, synMode).c_str());
    }
  }

  // Starts are taken in record order over every record of the region, including those outside the
  // shard.
  std::vector<int64_t> starts;
  for (const VCFRecord& r : records) starts.push_back(r.pos);
  const novo::EventDistances distances = novo::eventDistances(starts);
  // A region reaching over a shard border is called by both shards: each
  // writes only the records that start inside it, with the counts of the
  // whole region, so that the joined parts equal one run.
  for (size_t i = 0; i < records.size(); ++i) {
    VCFRecord& r = records[i];
    CallInfo& info = infos[i];
    r.addInfoInt("ECNT", distances.count);
    info.stats.eventCount = distances.count;
    // Without a maximum distance, MIN_ED and MAX_ED are written as "."; otherwise each record gets
    // its own minimum.
    if (distances.maxEd) {
      info.stats.minEventDistance = int32_t(distances.minEd[i]);
      r.addInfoLong("MIN_ED", long(distances.minEd[i]));
      r.addInfoLong("MAX_ED", long(*distances.maxEd));
    } else {
      r.addInfo("MIN_ED", ".");
      r.addInfo("MAX_ED", ".");
    }
    if (synMode == 4) {
      // In syn mode 4 the threshold set is chosen by contig and by the lengths of REF and the
      // first ALT.
      const novo::SynThresholdSet& set = somalyx_->synThresholds.forRecord(
          shard.contig, size_t(r.ref.length), size_t(r.alts[0].length));
      if (const char* verdict = novo::synClassFilter(set, info.stats, withNormal)) info.filters.insert(verdict);
    }
    // PASS is added only when neither set holds a verdict. A record whose only verdict is
    // triallelic_site therefore keeps it and gets no PASS.
    if (!info.filters.empty()) r.filters.insert(info.filters.begin(), info.filters.end());
    else if (r.filters.empty()) r.filters.insert("PASS");
    // This test comes after all counts and filters, so a record's values are the same whichever
    // shard writes it.
    if (uint32_t(r.pos) < shard.start || uint32_t(r.pos) >= shard.end) continue;
    if (givenMode && !isGivenAllele(givenMap, r)) continue;
    writeRecord(r);
  }
}

// Looks up the record's position and requires an entry with a negative hapIndex whose REF and ALT
// bases equal the record's REF and first ALT.
bool Somalyx::Engine::isGivenAllele(const GivenMap& givenMap, const VCFRecord& record) {
  // The same change as a given record, so that a run in shards writes what
  // one run writes after its final filter.
  const auto at = givenMap.find(uint32_t(record.pos));
  if (at == givenMap.end()) return false;
  return std::any_of(at->second.begin(), at->second.end(), [&](const GivenAllele& g) {
    return g.hapIndex < 0 && bases(g.ref) == bases(record.ref) && bases(g.alt) == bases(record.alts[0]);
  });
}
