// ZOzavorazira engine: the locus calls of an assembled region and their
// FILTER rules.
//
// At each event locus the tumour's confident reads give an allele fraction
// per ALT; the tumour's genotype likelihoods at that fraction against REF
// give TLOD, the normal's het-versus-hom-REF likelihoods give NLOD.  The
// ALT with the largest TLOD among those clearing the initial thresholds is
// called.  Records are held until the region ends, so that each carries
// the region's event count, distances and phase.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "algo/annotator/BuggyPhaser.h"
#include "algo/onco/ZOzavorazira.h"
#include "algo/onco/ZOzavoraziraAnnotators.h"
#include "algo/vcall/RivozidizaSites.h"
#include "base/error.h"
#include "base/math/logspace.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/io/TempRegistry.h"

namespace {

constexpr double kLog10Half = -0.3010299956639812;

int32_t sampleOf(const Read& r) { return r.readGroup ? r.readGroup->sampleIndex : -1; }

// The events of a VCF line at `pos` with REF `ref` and ALT `alt`.
bool listsChange(const VCFCache::Event& e, uint32_t pos, std::string_view ref, std::string_view alt) {
  if (e.pos != pos || ref != e.column(3)) return false;
  const std::string_view alts = e.column(4);
  size_t from = 0;
  while (from <= alts.size()) {
    size_t comma = alts.find(',', from);
    if (comma == std::string_view::npos) comma = alts.size();
    if (alts.substr(from, comma - from) == alt) return true;
    from = comma + 1;
  }
  return false;
}

bool anyAt(VCFCache& cache, uint32_t pos) {
  std::vector<const VCFCache::Event*> events;
  cache.load(pos, pos + 1);
  cache.get(pos, pos + 1, events);
  for (const VCFCache::Event* e : events)
    if (e->pos == pos) return true;
  return false;
}

}  // namespace

void ZOzavorazira::firstLocusFilters(const LocusScores& s, CallFilterState& f) {
  if (s.withNormal && s.normalLodThreshold > s.nlod) f.filters.insert("germline_risk");
  if (s.numPass >= 2) f.filters.insert("triallelic_site");
}

void ZOzavorazira::strandFilter(const Param& p, double tlodFwd, double tlodRev, double powerFwd, double powerRev,
                                CallFilterState& f) {
  const double power = double(p.min_strand_bias_power), lod = double(p.min_strand_bias_lod);
  if ((powerFwd > power && tlodFwd < lod) || (powerRev > power && tlodRev < lod)) f.filters.insert("strand_artifact");
}

void ZOzavorazira::secondLocusFilters(const Param& p, const LocusScores& s, CallFilterState& f) {
  if (s.tlod < double(p.min_tumor_lod)) f.filters.insert("t_lod_fstar");
  if (f.tumorAF < p.filter_t_alt_frac) f.filters.insert("low_t_alt_frac");
  if (p.detect_pon) return;
  if (s.inPanel) f.filters.insert("panel_of_normals");
  if ((f.normalAltDepth > p.max_normal_alt_cnt || f.normalAF > p.max_normal_alt_frac) &&
      f.normalAltQualSum > p.max_normal_alt_qsum)
    f.filters.insert("alt_allele_in_normal");
  if (p.filter_str_contraction && f.repeatUnit.size() >= 2 && f.rpaRef - f.rpaAlt == 1)
    f.filters.insert("str_contraction");
  auto clustered = [&](double median, double mad) {
    return median >= 0 && median <= p.min_pir_median && mad >= 0 && mad <= p.min_pir_mad;
  };
  if (p.filter_clustered_read_position &&
      (clustered(f.medianLeft, f.madLeft) || clustered(f.medianRight, f.madRight)))
    f.filters.insert("clustered_read_position");
}

void ZOzavorazira::regionFilters(const Param& p, int32_t n, int32_t maxED, CallFilterState& f) {
  if (p.detect_pon) return;
  if (!f.filters.count("alt_allele_in_normal") && n >= 2) {
    if (f.normalAltDepth > 0) f.filters.insert("multi_event_alt_allele_in_normal");
    else if (n >= 3) f.filters.insert("homologous_mapping_event");
  }
  if (n >= 2 && maxED > 2) f.filters.insert("clustered_events");
}

ZOzavorazira::Engine::Engine(const AlgoContext& ctx, ZOzavorazira* algo)
    : ZOzavorazira2::Engine(ctx, algo), owner(algo), calls(algo->tn) {
  if (algo->dbsnpCache) dbsnp_ = std::make_unique<VCFCache>(*algo->dbsnpCache);
  for (const auto& c : algo->cosmicCaches) cosmic_.push_back(std::make_unique<VCFCache>(*c));
  for (const auto& c : algo->ponCaches) pon_.push_back(std::make_unique<VCFCache>(*c));
}

void ZOzavorazira::Engine::begin() {
  ZOzavorazira2::Engine::begin();
  if (dbsnp_) dbsnp_->setContig(ctx->shard.contig);
  if (owner->areaInfoOut) {
    areaInfoPath_ = tempfile(owner->areaInfoFile, 0);
    areaInfo_ = openForWriting(areaInfoPath_, "w");
    if (!areaInfo_)
      throw RuntimeError(ERROR_MESSAGE("%s: failed to create temp file %s: %s", owner->name.c_str(),
                                       areaInfoPath_.c_str(), std::strerror(errno)));
  }
  for (auto& c : cosmic_) c->setContig(ctx->shard.contig);
  for (auto& c : pon_) c->setContig(ctx->shard.contig);
}

ZOzavorazira::Engine::~Engine() {
  if (areaInfo_) std::fclose(areaInfo_);
}

Algo::Result* ZOzavorazira::Engine::done() {
  auto* r = new Result;
  r->inner = ZOzavorazira2::Engine::done();
  if (areaInfo_) {
    r->areaInfoPath = areaInfoPath_;
    closeWrittenFile(areaInfo_, owner->name, areaInfoPath_);
  }
  return r;
}

void ZOzavorazira::Engine::writeAreaInfo(const TaskRegion& region, const RegionScores& scores, size_t nHaps,
                                         int32_t phaseSpan) {
  // A negative NaN marks a read left out, a positive one a read that no
  // haplotype explains.
  std::vector<int32_t> readHaplotype;
  for (size_t c = 0; c < scores.clips.size(); ++c) {
    const double* row = &scores.lk[c * nHaps];
    if (std::isnan(row[0])) {
      if (!std::signbit(row[0])) readHaplotype.push_back(-1);
      continue;
    }
    int32_t best = 0;
    for (size_t h = 1; h < nHaps; ++h)
      if (row[h] - 1e-6 > row[best]) best = int32_t(h);
    readHaplotype.push_back(best);
  }
  AreaInfo info;
  if (!calcAreaInfo(readHaplotype, int32_t(nHaps), info)) return;
  info.phaseSpan = phaseSpan;
  const std::string line = areaInfoLine(region.contig, region.start, region.end, info);
  if (std::fputs(line.c_str(), areaInfo_) < 0)
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to write to file %s: %s", owner->name.c_str(), areaInfoPath_.c_str(),
                                     std::strerror(errno)));
}

bool calcAreaInfo(const std::vector<int32_t>& readHaplotype, int32_t nHaplotypes, AreaInfo& info) {
  if (readHaplotype.empty()) return false;
  std::vector<int32_t> counts(size_t(std::max(nHaplotypes, 0)), 0);
  int32_t explained = 0;
  for (int32_t h : readHaplotype)
    if (h >= 0 && h < nHaplotypes) {
      ++counts[size_t(h)];
      ++explained;
    }
  info.totReadCnt = int32_t(readHaplotype.size());
  info.badReadCnt = info.totReadCnt - explained;
  info.hapCnt = nHaplotypes;
  const double total = info.totReadCnt;
  double entropy = 0;
  for (int32_t c : counts)
    if (c > 0) entropy -= std::log(c / total) * (c / total);
  if (info.badReadCnt > 0) entropy += std::log(1 / total) * (-info.badReadCnt * (1 / total));
  info.entropy = entropy;
  if (nHaplotypes < 3) {
    info.diploidReadCnt = explained;
  } else {
    std::vector<int32_t> sorted = counts;
    std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<int32_t>());
    info.diploidReadCnt = sorted[0] + sorted[1];
  }
  return true;
}

std::string areaInfoLine(const char* contig, uint32_t start, uint32_t end, const AreaInfo& info) {
  char line[512];
  const double total = info.totReadCnt;
  std::snprintf(line, sizeof line, "%s\t%u\t%u\t%d\t%d\t%d\t%f\t%f\t%f\t%d\t%d\n", contig, start + 1, end,
                info.totReadCnt, info.diploidReadCnt, info.badReadCnt, info.diploidReadCnt / total,
                info.badReadCnt / total, info.entropy, info.hapCnt, info.phaseSpan);
  return line;
}

bool ZOzavorazira::Engine::germlineAtRisk(uint32_t pos) {
  if (!dbsnp_ || !anyAt(*dbsnp_, pos)) return false;
  for (auto& c : cosmic_)
    if (anyAt(*c, pos)) return false;
  return true;
}

bool ZOzavorazira::Engine::inPon(uint32_t pos) {
  for (auto& c : pon_)
    if (anyAt(*c, pos)) return true;
  return false;
}

void ZOzavorazira::Engine::annotateDbsnp(VCFRecord& record) {
  if (!dbsnp_ || record.alts.empty()) return;
  const uint32_t pos = uint32_t(record.pos);
  std::vector<const VCFCache::Event*> events;
  dbsnp_->load(pos, pos + 1);
  dbsnp_->get(pos, pos + 1, events);
  const std::string_view ref(record.ref.bases, size_t(record.ref.length));
  const std::string_view alt(record.alts[0].bases, size_t(record.alts[0].length));
  for (const VCFCache::Event* e : events) {
    if (!listsChange(*e, pos, ref, alt)) continue;
    const char* id = e->column(2);
    if (std::strcmp(id, ".") != 0 && record.id.empty()) record.id = id;
    record.setInfoFlag("DB", true);
  }
}

void ZOzavorazira::Engine::calcRegion(const TaskRegion& active, const TaskRegion& trimmedActive,
                                      const TaskRegion& trimmedExtended, std::vector<Haplotype*>& haplotypes,
                                      std::vector<ReadClip>& taskClips, ReadList& reads, const GivenMap& givenMap,
                                      RegionScores& scores) {
  using namespace rivozidiza;
  (void)taskClips;
  (void)reads;
  const Haplotype* refHap = nullptr;
  int refIndex = -1;
  for (size_t i = 0; i < haplotypes.size() && !refHap; ++i)
    if (haplotypes[i]->isRef) {
      refHap = haplotypes[i];
      refIndex = int(i);
    }
  if (!refHap) return;
  const size_t nHaps = haplotypes.size();
  if (!scores.scored)
    scoreRegionReads(*this, pairHmm, ctx->pool, trimmedActive, trimmedExtended, haplotypes, reads, scores);
  if (scores.usable == 0) return;
  GivenMap sites(givenMap);
  addHaplotypeSites(haplotypes, *refHap, nullptr, sites);
  const Shard& shard = ctx->shard;
  // Only the shard holding a region's start writes its BAM records: the
  // joined shards stay sorted and hold each record once.
  if (bamClone && active.start >= shard.start) writeHaplotypeBam(active, haplotypes, *refHap, scores);

  const int32_t tumorIndex = owner->tumorSampleIndex, normalIndex = owner->normalSampleIndex;
  const bool withNormal = normalIndex >= 0;
  const std::string& tumorName = owner->tumor_sample;
  const std::string& normalName = owner->normal_sample;
  const std::vector<ReadClip>& clips = scores.realigned;
  const size_t nClips = clips.size();

  // Overlapping mates: the later clip of a pair (by clip order) names the
  // earlier one, so that a pair can speak once at a locus.
  std::vector<int32_t> mateIndex(nClips, -1);
  {
    std::unordered_map<std::string_view, size_t> firstByName;
    for (size_t c = 0; c < nClips; ++c) {
      const auto [it, fresh] = firstByName.emplace(clips[c].read->name, c);
      if (!fresh) {
        mateIndex[c] = int32_t(it->second);
        mateIndex[it->second] = int32_t(c);
      }
    }
  }

  std::unique_ptr<BuggyPhaser> phaser;
  if (phasing) phaser = std::make_unique<BuggyPhaser>(int(nHaps), refIndex, &heldBack);
  phasingActive = true;
  std::vector<CallFilterState> states;

  const auto firstSite = sites.lower_bound(trimmedActive.start);
  const auto lastSite = sites.lower_bound(std::max(trimmedActive.start, trimmedActive.end));
  size_t bytes = 0;
  for (auto it = firstSite; it != lastSite; ++it) bytes += siteAlleleBytes(it->second, siteRefLength(it->second, false));
  alleleBases.assign(bytes + 1, 0);
  char* cursor = alleleBases.data();

  SiteAlleles site;
  std::vector<double> rows, altScores, tumorGL, normalGL, alleleFraction;
  std::vector<int32_t> counts, best;
  std::vector<bool> passOverlap;
  std::vector<Allele> phasedAlts;
  for (auto it = firstSite; it != lastSite; ++it) {
    const uint32_t p = it->first;
    const int32_t L = siteRefLength(it->second, false);
    if (L <= 0 || int64_t(p) < refStart || int64_t(p) + L > refEnd) continue;
    Allele locusRef;
    locusRef.bases = &refBases[size_t(p - uint32_t(refStart))];
    locusRef.length = L;
    buildSiteAlleles(locusRef, it->second, nHaps, false, false, cursor, site);
    if (site.alts.empty()) continue;
    computeAlleleLikelihoods(clips, scores.lk.data(), nHaps, int32_t(p), L, site, rows, altScores);
    const size_t A = site.alts.size(), n = A + 1;
    for (size_t c = 0; c < nClips; ++c)
      if (!clipReaches(clips[c], p, int64_t(p) + L)) rows[c * n] = NAN;
    Allele thinRef = locusRef;
    thinContaminatedReads(clips, thinRef, site.alts, n, rows, nullptr);

    // A pair whose mates both reach the locus speaks once: through the mate
    // more sure of its allele, the earlier one on a tie.
    best.assign(nClips, -1);
    for (size_t c = 0; c < nClips; ++c)
      if (!std::isnan(rows[c * n])) best[c] = confidentAllele(&rows[c * n], n);
    passOverlap.assign(nClips, true);
    auto margin = [&](size_t c) {
      const double* row = &rows[c * n];
      double top = -INFINITY, second = -INFINITY;
      for (size_t k = 0; k < n; ++k) {
        if (row[k] > top) {
          second = top;
          top = row[k];
        } else if (row[k] > second) {
          second = row[k];
        }
      }
      return top - second;
    };
    for (size_t c = 0; c < nClips; ++c) {
      if (std::isnan(rows[c * n])) {
        passOverlap[c] = false;
        continue;
      }
      const int32_t m = mateIndex[c];
      if (m < 0 || size_t(m) < c || std::isnan(rows[size_t(m) * n])) continue;
      if (margin(size_t(m)) > margin(c) + 2e-6) passOverlap[c] = false;
      else passOverlap[size_t(m)] = false;
    }

    counts.assign(n, 0);
    for (size_t c = 0; c < nClips; ++c) {
      const Read& r = *clips[c].read;
      if (passOverlap[c] && sampleOf(r) == tumorIndex && r.mapq != 0 && best[c] >= 0) ++counts[size_t(best[c])];
    }
    alleleFraction.assign(A, 0.0);
    for (size_t j = 0; j < A; ++j)
      if (counts[0] + counts[j + 1] > 0) alleleFraction[j] = double(counts[j + 1]) / (counts[0] + counts[j + 1]);
    tumorGL.assign(n, 0.0);
    normalGL.assign(n, 0.0);
    for (size_t c = 0; c < nClips; ++c) {
      if (!passOverlap[c]) continue;
      const double* row = &rows[c * n];
      const Read& r = *clips[c].read;
      if (sampleOf(r) == tumorIndex) {
        tumorGL[0] += row[0];
        for (size_t j = 0; j < A; ++j) {
          const double f = alleleFraction[j];
          tumorGL[j + 1] += approxLog10SumLog10(std::log10(f) + row[j + 1], std::log10(1 - f) + row[0]);
        }
        continue;
      }
      // A normal read's mate mapped with more confidence vouches for it.
      int32_t mq = r.mapq;
      if (mateIndex[c] > int32_t(c)) mq = clips[size_t(mateIndex[c])].read->mapq;
      if (mq == 0) continue;
      normalGL[0] += row[0];
      for (size_t j = 0; j < A; ++j) normalGL[j + 1] += approxLog10SumLog10(row[j + 1], row[0]) + kLog10Half;
    }

    LocusScores s;
    s.withNormal = withNormal;
    s.normalLodThreshold = -DBL_MAX;
    if (withNormal)
      s.normalLodThreshold = germlineAtRisk(p) ? double(calls.min_dbsnp_normal_lod) : calls.min_normal_lod;
    int32_t called = -1;
    double calledTlod = 0;
    for (size_t j = 0; j < A; ++j) {
      if (site.alts[j].length <= 0) continue;
      const double tlod = tumorGL[j + 1] - tumorGL[0];
      if (!(tlod >= double(calls.min_init_tumor_lod))) continue;
      if (withNormal && !(normalGL[0] - normalGL[j + 1] >= calls.min_init_normal_lod)) continue;
      ++s.numPass;
      if (called < 0 || tlod > calledTlod) {
        called = int32_t(j);
        calledTlod = tlod;
      }
    }
    if (called < 0) continue;
    const size_t c1 = size_t(called) + 1;
    s.tlod = tumorGL[c1] - tumorGL[0];
    s.nlod = normalGL[0] - normalGL[c1];

    // The event's own alleles, without the reference bases that pad it to
    // the locus' longest REF.
    const Allele& eventAlt = site.alts[size_t(called)];
    const int32_t pad = std::clamp(eventAlt.reserved, 0, std::min(L, eventAlt.length) - 1);
    record.clear();
    record.contig = shard.contig;
    record.pos = int32_t(p);
    record.ref = locusRef;
    record.ref.length = L - pad;
    Allele alt = eventAlt;
    alt.length -= pad;
    alt.reserved = 0;
    record.alts.assign(1, alt);
    record.end = record.pos + record.ref.length;
    record.qual = NAN;
    CallFilterState state;
    firstLocusFilters(s, state);
    record.addInfoInt("HCNT", int(site.carriers[c1].size()));
    if (withNormal) record.addInfo("NLOD", "%.2f", s.nlod);
    record.addInfo("TLOD", "%.2f", s.tlod);

    if (s.numPass == 1 && calls.filter_strand_bias) {
      int32_t depth[2] = {0, 0}, refCount[2] = {0, 0}, altCount[2] = {0, 0};
      for (size_t c = 0; c < nClips; ++c) {
        const Read& r = *clips[c].read;
        if (!passOverlap[c] || sampleOf(r) != tumorIndex || r.mapq == 0) continue;
        const int strand = r.isReverse() ? 1 : 0;
        ++depth[strand];
        if (best[c] == 0) ++refCount[strand];
        if (best[c] == int32_t(c1)) ++altCount[strand];
      }
      double af[2], tlod[2] = {0, 0}, power[2];
      for (int k = 0; k < 2; ++k) {
        af[k] = refCount[k] + altCount[k] > 0 ? double(altCount[k]) / (refCount[k] + altCount[k]) : 0;
        power[k] = owner->strandPowerTable.power(depth[k], alleleFraction[size_t(called)]);
      }
      for (size_t c = 0; c < nClips; ++c) {
        const Read& r = *clips[c].read;
        if (!passOverlap[c] || sampleOf(r) != tumorIndex) continue;
        const double* row = &rows[c * n];
        const int k = r.isReverse() ? 1 : 0;
        tlod[k] += approxLog10SumLog10(row[c1] + std::log10(af[k]), row[0] + std::log10(1 - af[k])) - row[0];
      }
      record.addInfo("TLOD_FWD", "%.2f", tlod[0]);
      record.addInfo("TLOD_REV", "%.2f", tlod[1]);
      record.addInfo("TUMOR_SB_POWER_FWD", "%.3f", power[0]);
      record.addInfo("TUMOR_SB_POWER_REV", "%.3f", power[1]);
      strandFilter(calls, tlod[0], tlod[1], power[0], power[1], state);
    }

    record.addFormat(tumorName.c_str(), "GT", "0/1");
    record.addFormat(tumorName.c_str(), "AF", "%0.3f", alleleFraction[size_t(called)]);
    state.tumorAF = alleleFraction[size_t(called)];
    if (withNormal) {
      int32_t nRef = 0, nAlt = 0;
      for (size_t c = 0; c < nClips; ++c) {
        if (!passOverlap[c] || sampleOf(*clips[c].read) == tumorIndex) continue;
        nRef += best[c] == 0;
        nAlt += best[c] == int32_t(c1);
      }
      record.addFormat(normalName.c_str(), "GT", "0/0");
      if (nRef + nAlt > 0) {
        state.normalAF = double(nAlt) / (nRef + nAlt);
        record.addFormat(normalName.c_str(), "AF", "%0.3f", state.normalAF);
      }
    }

    // The annotators see the reads that reach the record's REF and only the
    // called ALT.
    std::vector<Allele> annotatedAlts = site.alts;
    for (size_t j = 0; j < A; ++j)
      if (j != size_t(called)) annotatedAlts[j].length = 0;
    ZOzavoraziraAnnotationContext context;
    context.contig = shard.contig;
    context.pos = int32_t(p);
    context.ref = &record.ref;
    context.alts = &annotatedAlts;
    context.clips = &clips;
    context.likelihoods = rows.data();
    context.refStart = refStart;
    context.refEnd = refEnd;
    context.refBases = refBases.data();
    context.sampleNames = samples;
    context.sampleIds = sampleIds;
    context.sampleIndexById = sampleIndexById;
    context.variantType = variantTypeMask(record.ref, record.alts);
    context.engineData = header;
    context.tumorIndex = tumorIndex;
    context.normalIndex = normalIndex;
    context.calledAlt = called;
    context.locusRef = &locusRef;
    context.eventAlt = &eventAlt;
    context.originalClips = &scores.clips;
    for (const auto& annotator : *annotators) annotator->annotate(record, context);
    state.normalAltDepth = context.normalAltDepth;
    state.normalAltQualSum = context.normalAltQualSum;
    state.repeatUnit = context.repeat.unit;
    state.rpaRef = context.repeat.rpaRef;
    state.rpaAlt = context.repeat.rpaAlt;
    state.medianLeft = context.pir[0];
    state.medianRight = context.pir[1];
    state.madLeft = context.pir[2];
    state.madRight = context.pir[3];
    s.inPanel = !calls.detect_pon && inPon(p);
    secondLocusFilters(calls, s, state);
    annotateDbsnp(record);
    writeRecord(record);
    states.push_back(std::move(state));
    if (phaser) phaser->add(annotatedAlts, site.carriers);
  }

  if (phaser && !heldBack.empty()) {
    phaser->phase(tumorName);
    if (withNormal) phaser->phase(normalName);
  }
  // Like the BAM records, a region's row goes with the shard holding its
  // start.
  if (areaInfo_ && active.start >= shard.start)
    writeAreaInfo(trimmedActive, scores, nHaps, phaser ? int32_t(phaser->spanTotal) : 0);
  phaser.reset();
  phasingActive = false;
  std::vector<VCFRecord> held;
  held.swap(heldBack);
  const int32_t n = int32_t(held.size());
  int32_t minED = -1, maxED = -1;
  for (int32_t k = 1; k < n; ++k) {
    const int32_t d = held[size_t(k)].pos - held[0].pos;
    minED = k == 1 ? d : std::min(minED, d);
    maxED = std::max(maxED, d);
  }
  // A region reaching over a shard border is called by both shards: each
  // writes only the records that start inside it, with the counts of the
  // whole region, so that the joined parts equal one run.
  for (int32_t k = 0; k < n; ++k) {
    VCFRecord& r = held[size_t(k)];
    CallFilterState& state = states[size_t(k)];
    r.addInfoInt("ECNT", n);
    if (n >= 2) {
      r.addInfoInt("MIN_ED", minED);
      r.addInfoInt("MAX_ED", maxED);
    } else {
      r.addInfo("MIN_ED", ".");
      r.addInfo("MAX_ED", ".");
    }
    regionFilters(calls, n, maxED, state);
    r.filters = state.filters.empty() ? std::set<std::string>{"PASS"} : state.filters;
    if (uint32_t(r.pos) >= shard.start && uint32_t(r.pos) < shard.end) writeRecord(r);
  }
  held.clear();
  heldBack.swap(held);
}
