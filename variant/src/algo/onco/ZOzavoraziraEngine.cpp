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
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "algo/annotator/BuggyPhaser.h"
#include "algo/annotator/ReadRules.h"
#include "algo/onco/ZOzavorazira.h"
#include "algo/onco/ZOzavoraziraAnnotators.h"
#include "algo/onco/ZOzavoraziraNovoStats.h"
#include "algo/vcall/RivozidizaSites.h"
#include "base/error.h"
#include "base/math/logspace.h"
#include "base/stringcodec.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/interval/Region.h"
#include "readdata/io/TempRegistry.h"
#include "readdata/read/ReadCache.h"

namespace {

constexpr double kLog10Half = -0.3010299956639812;

// The events of a VCF line at `pos` with REF `ref` and ALT `alt`.
bool listsChange(const VCFCache::Event& e, uint32_t pos, std::string_view ref, std::string_view alt) {
  // Returns false at once unless the event starts at `pos` and its REF column equals `ref`; only
  // then are the ALT fields scanned.
  if (e.pos != pos || ref != e.column(3)) return false;
  const std::string_view alts = e.column(4);
  size_t from = 0;
  // Splits the comma-separated ALT column. Testing `from <= size` lets the field after the last
  // comma be checked, and the whole column when it has no comma. Example: for "A,AT" and alt "AT",
  // the first field is "A" with the comma at 1; then from=2, find gives npos, comma becomes 4, and
  // substr(2,2) is "AT", a match.
  while (from <= alts.size()) {
    size_t comma = alts.find(',', from);
    if (comma == std::string_view::npos) comma = alts.size();
    if (alts.substr(from, comma - from) == alt) return true;
    // After the last field `from` becomes size+1, which ends the loop.
    from = comma + 1;
  }
  return false;
}

// A clip's line of the locus trace: index, name, start, length, CIGAR,
// sample ('N' normal, 'T' otherwise), then its allele likelihoods.
void clipLine(std::string& out, const char* tag, size_t c, const ReadClip& clip, bool normal, const double* row,
              size_t n) {
  // The start is printed 1-based. The length is the clip's read span eoff-soff, not its reference
  // span.
  appendFormat(out, "%s R%d %s\t%u\t%d\t%s\t%c\n", tag, int(c), clip.read->name, clip.sloc + 1, clip.eoff - clip.soff,
               Read::cigarString(*clip.read).c_str(), normal ? 'N' : 'T');
  // One tab-separated log-likelihood per allele, with REF at index 0, as in the rows built by
  // calcRegion.
  for (size_t a = 0; a < n; ++a) appendFormat(out, "\t%f", row[a]);
  out += '\n';
}

// Loads the one-base window before querying it. Only events that start exactly at `pos` count;
// events that merely overlap it are ignored.
bool anyAt(VCFCache& cache, uint32_t pos) {
  std::vector<const VCFCache::Event*> events;
  cache.load(pos, pos + 1);
  cache.get(pos, pos + 1, events);
  for (const VCFCache::Event* e : events)
    if (e->pos == pos) return true;
  return false;
}

}  // namespace

// Runs before any annotation. With no normal, calcRegion sets the threshold to -DBL_MAX and
// withNormal to false, so germline_risk cannot fire. triallelic_site needs two or more ALTs that
// cleared both initial LOD tests.
void ZOzavorazira::firstLocusFilters(const LocusScores& s, CallFilterState& f) {
  if (s.withNormal && s.normalLodThreshold > s.nlod) f.filters.insert("germline_risk");
  if (s.numPass >= 2) f.filters.insert("triallelic_site");
}

// Either strand alone is enough: a strand with power above the limit but a TLOD below the limit
// marks the call as a strand artifact.
void ZOzavorazira::strandFilter(const Param& p, double tlodFwd, double tlodRev, double powerFwd, double powerRev,
                                CallFilterState& f) {
  const double power = double(p.min_strand_bias_power), lod = double(p.min_strand_bias_lod);
  if ((powerFwd > power && tlodFwd < lod) || (powerRev > power && tlodRev < lod)) f.filters.insert("strand_artifact");
}

// The tumour LOD and tumour allele-fraction tests always apply. In detect_pon mode every normal,
// panel, repeat and read-position test is skipped.
void ZOzavorazira::secondLocusFilters(const Param& p, const LocusScores& s, CallFilterState& f) {
  if (s.tlod < double(p.min_tumor_lod)) f.filters.insert("t_lod_fstar");
  if (f.tumorAF < p.filter_t_alt_frac) f.filters.insert("low_t_alt_frac");
  if (p.detect_pon) return;
  if (s.inPanel) f.filters.insert("panel_of_normals");
  // Requires both an excess of normal ALT reads (by count or by fraction) and a normal ALT quality
  // sum above its limit.
  if ((f.normalAltDepth > p.max_normal_alt_cnt || f.normalAF > p.max_normal_alt_frac) &&
      f.normalAltQualSum > p.max_normal_alt_qsum)
    f.filters.insert("alt_allele_in_normal");
  // Fires only for a repeat unit of at least two bases where the ALT has exactly one copy fewer
  // than REF, e.g. rpaRef 5 and rpaAlt 4.
  if (p.filter_str_contraction && f.repeatUnit.size() >= 2 && f.rpaRef - f.rpaAlt == 1)
    f.filters.insert("str_contraction");
  // A side counts as clustered only when both its median and its MAD are non-negative and within
  // their limits, so negative values never trigger the filter.
  auto clustered = [&](double median, double mad) {
    return median >= 0 && median <= p.min_pir_median && mad >= 0 && mad <= p.min_pir_mad;
  };
  if (p.filter_clustered_read_position &&
      (clustered(f.medianLeft, f.madLeft) || clustered(f.medianRight, f.madRight)))
    f.filters.insert("clustered_read_position");
}

// Runs only after all of a region's calls are known. `n` is the number of held records and `maxED`
// the largest distance from the first of them.
void ZOzavorazira::regionFilters(const Param& p, int32_t n, int32_t maxED, CallFilterState& f) {
  if (p.detect_pon) return;
  // Calls already flagged alt_allele_in_normal get neither multi-event flag. Any normal ALT depth
  // makes the flag multi_event_alt_allele_in_normal; with none, three or more events give
  // homologous_mapping_event instead.
  if (!f.filters.count("alt_allele_in_normal") && n >= 2) {
    if (f.normalAltDepth > 0) f.filters.insert("multi_event_alt_allele_in_normal");
    else if (n >= 3) f.filters.insert("homologous_mapping_event");
  }
  // Example: events at 100 and 103 give maxED 3, which is above 2, so clustered_events is added;
  // events at 100 and 102 are not flagged.
  if (n >= 2 && maxED > 2) f.filters.insert("clustered_events");
}

// Builds a separate VCFCache for this engine from each of the algorithm's dbSNP, COSMIC and panel
// caches. The call settings come from `tn`.
ZOzavorazira::Engine::Engine(const AlgoContext& ctx, ZOzavorazira* algo)
    : ZOzavorazira2::Engine(ctx, algo), owner(algo), calls(algo->tn) {
  if (algo->dbsnpCache) dbsnp_ = std::make_unique<VCFCache>(*algo->dbsnpCache);
  for (const auto& c : algo->cosmicCaches) cosmic_.push_back(std::make_unique<VCFCache>(*c));
  for (const auto& c : algo->ponCaches) pon_.push_back(std::make_unique<VCFCache>(*c));
}

// Points every cache at the shard's contig. When area info is requested, it opens a temp file for
// it; a failure to open throws with the errno text.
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

// Closes the area-info file if one is still held.
ZOzavorazira::Engine::~Engine() {
  if (areaInfo_) std::fclose(areaInfo_);
}

// Wraps the base engine's result; the caller receives a newly allocated Result. When area info was
// written, the result carries the temp path and the file is closed.
Algo::Result* ZOzavorazira::Engine::done() {
  auto* r = new Result;
  r->inner = ZOzavorazira2::Engine::done();
  if (areaInfo_) {
    r->areaInfoPath = areaInfoPath_;
    closeWrittenFile(areaInfo_, owner->name, areaInfoPath_);
  }
  return r;
}

// Gives each scored read the index of its best haplotype, or -1 when it is poor, then writes one
// summary row for the region.
void ZOzavorazira::Engine::writeAreaInfo(const TaskRegion& region, const RegionScores& scores, size_t nHaps,
                                         int32_t phaseSpan) {
  // A negative NaN marks a read left out, a positive one a read that the
  // read model dropped: like a read no haplotype explains, a poor one.
  std::vector<bool> explained;
  explainedClips(scores.clips, scores.lk.data(), nHaps, calls.max_error_per_read, explained);
  std::vector<int32_t> readHaplotype;
  for (size_t c = 0; c < scores.clips.size(); ++c) {
    const double* row = &scores.lk[c * nHaps];
    // A NaN row with its sign bit set is left out of the totals entirely. A positive NaN is
    // counted as a bad read.
    if (std::isnan(row[0])) {
      if (!std::signbit(row[0])) readHaplotype.push_back(-1);
      continue;
    }
    // A read that no haplotype explains within its error budget is also counted as bad (-1).
    if (!explained[c]) {
      readHaplotype.push_back(-1);
      continue;
    }
    // A later haplotype must beat the current best by more than 1e-6, so near-ties keep the lower
    // index.
    int32_t best = 0;
    for (size_t h = 1; h < nHaps; ++h)
      if (row[h] - 1e-6 > row[best]) best = int32_t(h);
    readHaplotype.push_back(best);
  }
  AreaInfo info;
  // When there are no reads to summarise, calcAreaInfo fails and no row is written.
  if (!calcAreaInfo(readHaplotype, int32_t(nHaps), info)) return;
  info.phaseSpan = phaseSpan;
  const std::string line = areaInfoLine(region.contig, region.start, region.end, info);
  if (std::fputs(line.c_str(), areaInfo_) < 0)
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to write to file %s: %s", owner->name.c_str(), areaInfoPath_.c_str(),
                                     std::strerror(errno)));
}

// A clip counts as explained when some haplotype's score is at least -4 per allowed error. The
// allowance is ceil(2% of the clip's read span), capped at maxErrors. Example: a 150-base clip
// allows ceil(3.0)=3 errors, giving a threshold of -12; with maxErrors 2 the threshold is -8. A
// NaN row, or having no haplotypes, leaves the clip unexplained.
void explainedClips(const std::vector<ReadClip>& clips, const double* lk, size_t nHaps, double maxErrors,
                    std::vector<bool>& explained) {
  explained.assign(clips.size(), false);
  for (size_t c = 0; c < clips.size(); ++c) {
    const double* row = lk + c * nHaps;
    if (nHaps == 0 || std::isnan(row[0])) continue;
    const double errors = std::min(std::ceil(0.02 * double(clips[c].eoff - clips[c].soff)), maxErrors);
    const double threshold = -4 * errors;
    for (size_t h = 0; h < nHaps && !explained[c]; ++h) explained[c] = row[h] >= threshold;
  }
}

// Counts reads per haplotype; -1 or any out-of-range index counts as bad. The result is false only
// when the list is empty, which also keeps `total` nonzero for areaInfoLine.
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
  // Natural-log Shannon entropy over the haplotype shares. Each bad read is then added as its own
  // singleton class.
  for (int32_t c : counts)
    if (c > 0) entropy -= std::log(c / total) * (c / total);
  // Example: reads {0,0,1,-1} with two haplotypes give counts 2 and 1. Entropy is 0.3466 + 0.3466
  // for the haplotypes plus ln(4)/4 = 0.3466 for the bad read, 1.0397 in all.
  if (info.badReadCnt > 0) entropy += std::log(1 / total) * (-info.badReadCnt * (1 / total));
  info.entropy = entropy;
  // With fewer than three haplotypes, every explained read counts as diploid. Otherwise only the
  // two largest haplotype counts are summed; partial_sort needs at least three entries, which this
  // branch guarantees.
  if (nHaplotypes < 3) {
    info.diploidReadCnt = explained;
  } else {
    std::vector<int32_t> sorted = counts;
    std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<int32_t>());
    info.diploidReadCnt = sorted[0] + sorted[1];
  }
  return true;
}

// Builds one tab-separated row: contig, 1-based start, end, total/diploid/bad read counts, the
// diploid and bad shares of the total, entropy, haplotype count and phase span. snprintf truncates
// anything past 512 bytes.
std::string areaInfoLine(const char* contig, uint32_t start, uint32_t end, const AreaInfo& info) {
  char line[512];
  const double total = info.totReadCnt;
  std::snprintf(line, sizeof line, "%s\t%u\t%u\t%d\t%d\t%d\t%f\t%f\t%f\t%d\t%d\n", contig, start + 1, end,
                info.totReadCnt, info.diploidReadCnt, info.badReadCnt, info.diploidReadCnt / total,
                info.badReadCnt / total, info.entropy, info.hapCnt, info.phaseSpan);
  return line;
}

// Sets activity_ to 1.0 for loci that pass every prescan test and 0.0 otherwise, and sets depth_
// from the prescan, for the window starting at `from`.
void ZOzavorazira::Engine::scoreLoci(uint32_t from, uint32_t to) {
  LocusPrescan::Settings s;
  s.min_map_qual = min_map_qual;
  s.min_base_qual = min_base_qual;
  s.min_tumor_allele_frac = calls.min_tumor_allele_frac;
  s.min_init_tumor_lod = calls.min_init_tumor_lod;
  s.min_normalLOD_active = calls.min_normalLOD_active;
  s.max_normalAlt_active = calls.max_normalAlt_active;
  s.max_fisher_pv_active = calls.max_fisher_pv_active;
  s.ignore_normal_lod_loc = calls.ignore_normal_lod_loc;
  s.withNormal = !owner->normal_sample.empty();
  s.tumorIndex = owner->tumorSampleIndex;
  // The scan reads its own reference bases and reads: a soft-masked (lower
  // case) base is never active, and normal reads count whatever their
  // mapping quality, while the caller's window holds upper-cased bases and
  // only the reads its pileup trusts.
  prescanRef_.resize(to - from);
  const size_t n = ctx->reference->getSequence(ctx->shard.contig, from, to, prescanRef_.data());
  // With no reference bases returned, activity_ and depth_ are left as they were.
  if (n == 0) return;
  prescanReads_.clear();
  // The prescan uses its own read fetch, with the same flag mask, rather than the pileup's reads.
  ctx->reads->getReads(from, to, int32_t(read_flag_mask), prescanReads_);
  editPrescanReads(prescanReads_);
  prescan_.run(s, from, prescanRef_.data(), n, prescanReads_);
  for (size_t j = 0; j < n; ++j) {
    // A status of 0 means the locus passed every prescan test.
    activity_[j] = prescan_.status[j] == 0 ? 1.0 : 0.0;
    depth_[j] = prescan_.loci[j].depth;
  }
  // With bit 0x40 of the level, each scored locus of a debug location inside
  // the shard's interval: its tumour and normal counts and log-odds, and
  // whether it stays active.
  const RivozidizaDebug& debug = rivozidizaDebug();
  if (!(debug.level & 0x40) || !debug.match(ctx->shard.contig, from, uint32_t(from + n))) return;
  const char* contig = ctx->shard.contig;
  const Region* interval = ctx->shard.interval;
  std::string trace;
  for (size_t j = 0; j < n; ++j) {
    const uint32_t p = from + uint32_t(j);
    const int32_t status = prescan_.status[j];
    // Skips loci that failed before any tumour LOD was computed, loci outside the shard's
    // interval, and loci that are not debug locations.
    if ((status & (LocusPrescan::kNotAcgt | LocusPrescan::kLowAlleleFrac | LocusPrescan::kNoTumorBase)) ||
        (interval && (p < interval->start || p >= interval->end)) || !debug.match(contig, p, p + 1))
      continue;
    const LocusPrescan::Locus& l = prescan_.loci[j];
    appendFormat(trace, "At locus %s:%u tumorRefCnt=%d tumorAltCnt=%d tumorf=%.6f tumorLOD=%.6f - %.6f=%.6f\n", contig,
                 p + 1, l.tumorRefCnt, l.tumorAltCnt, l.tumorf, l.tumorL1, l.tumorL0, l.tumorLOD);
    // The trace stops where the locus failed: after the tumour line on low LOD, and after the
    // normal line on normal evidence.
    if (status & LocusPrescan::kLowTumorLod) continue;
    appendFormat(trace, "At locus %s:%u normalRefCnt=%d normalAltCnt=%d normalLOD=%.6f - %.6f=%.6f\n", contig, p + 1,
                 l.normalRefCnt, l.normalAltCnt, l.normalL0, l.normalL1, l.normalLOD);
    if (status & LocusPrescan::kNormalEvidence) continue;
    appendFormat(trace, "Locus %s:%u is active %s normal.\n", contig, p + 1, l.normalSeen ? "after check" : "without");
  }
  if (trace.empty()) return;
  // Printed in one piece under the shared debug lock, so traces from different engines do not
  // interleave.
  std::lock_guard<std::mutex> lock(rivozidizaDebug().debugLock);
  std::fputs(trace.c_str(), stderr);
}

// True only for a dbSNP site that no COSMIC cache lists; such sites get the stricter dbSNP
// normal-LOD threshold in calcRegion.
bool ZOzavorazira::Engine::germlineAtRisk(uint32_t pos) {
  if (!dbsnp_ || !anyAt(*dbsnp_, pos)) return false;
  for (auto& c : cosmic_)
    if (anyAt(*c, pos)) return false;
  return true;
}

// True when any panel-of-normals cache has an event starting at `pos`.
bool ZOzavorazira::Engine::inPon(uint32_t pos) {
  for (auto& c : pon_)
    if (anyAt(*c, pos)) return true;
  return false;
}

// Shortens REF and ALT by the same `pad` of reserved bases, taken from their ends; the base
// pointers are unchanged. The clamp keeps at least one base in each. Example: length 3, ALT length
// 2, reserved 1 gives pad 1, REF length 2, ALT length 1, end = pos+2.
void ZOzavorazira::Engine::placeEvent(VCFRecord& record, const char* contig, uint32_t pos, const Allele& locusRef,
                                      int32_t length, const Allele& eventAlt) {
  const int32_t pad = std::clamp(eventAlt.reserved, 0, std::min(length, eventAlt.length) - 1);
  record.contig = contig;
  record.pos = int32_t(pos);
  record.ref = locusRef;
  record.ref.length = length - pad;
  Allele alt = eventAlt;
  alt.length -= pad;
  alt.reserved = 0;
  record.alts.assign(1, alt);
  record.end = record.pos + record.ref.length;
}

// Only the record's first ALT is matched. Every dbSNP event at the same position with the same REF
// that lists this ALT sets the DB flag. The first ID that is not "." fills an empty record ID.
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

// Calls every site in the trimmed active span, one record per site at most. After the site loop it
// reads the held records back to add region-wide counts and filters, and writes only those that
// start inside the shard.
void ZOzavorazira::Engine::calcRegion(const TaskRegion& active, const TaskRegion& trimmedActive,
                                      const TaskRegion& trimmedExtended, std::vector<Haplotype*>& haplotypes,
                                      std::vector<ReadClip>& taskClips, ReadList& reads, const GivenMap& givenMap,
                                      RegionScores& scores) {
  using namespace rivozidiza;
  (void)taskClips;
  // A negative reference-haplotype index means the region has nothing to call.
  const int refIndex = prepareRegion(active, trimmedActive, trimmedExtended, haplotypes, reads, scores);
  if (refIndex < 0) return;
  const Haplotype* refHap = haplotypes[size_t(refIndex)];
  const size_t nHaps = haplotypes.size();
  // Works on a copy of the given sites, extended with every site the haplotypes differ at.
  GivenMap sites(givenMap);
  addHaplotypeSites(haplotypes, *refHap, nullptr, sites);
  const Shard& shard = ctx->shard;

  const int32_t tumorIndex = owner->tumorSampleIndex, normalIndex = owner->normalSampleIndex;
  const bool withNormal = normalIndex >= 0;
  const std::string& tumorName = owner->tumor_sample;
  const std::string& normalName = owner->normal_sample;
  const std::vector<ReadClip>& clips = scores.realigned;
  const size_t nClips = clips.size();

  // Overlapping mates, so that a pair can speak once at a locus.
  const std::vector<int32_t> mateIndex = mateIndices(clips);

  std::vector<bool> isTumor(nClips);
  for (size_t c = 0; c < nClips; ++c) isTumor[c] = annot::readSampleId(*clips[c].read) == tumorIndex;
  std::vector<bool> explained;
  // Uses the same error budget as the area-info summary. Unexplained clips are later blanked at
  // every locus.
  explainedClips(scores.clips, scores.lk.data(), nHaps, calls.max_error_per_read, explained);

  std::unique_ptr<BuggyPhaser> phaser;
  // The phaser is given heldBack. The states pushed in the site loop are later paired by index
  // with the records read back from heldBack, so both must stay in the same order.
  if (phasing) phaser = std::make_unique<BuggyPhaser>(int(nHaps), refIndex, &heldBack);
  phasingActive = true;
  std::vector<CallFilterState> states;

  const auto firstSite = sites.lower_bound(trimmedActive.start);
  // The std::max turns an inverted span into an empty range of sites.
  const auto lastSite = sites.lower_bound(std::max(trimmedActive.start, trimmedActive.end));
  size_t bytes = 0;
  // Sizes the allele buffer once, before the loop, so alleles built from `cursor` keep pointing
  // into storage that is never reallocated.
  for (auto it = firstSite; it != lastSite; ++it) bytes += siteAlleleBytes(it->second, siteRefLength(it->second, false));
  alleleBases.assign(bytes + 1, 0);
  char* cursor = alleleBases.data();

  SiteAlleles site;
  std::vector<double> rows, altScores, tumorGL, normalGL, alleleFraction;
  std::vector<int32_t> counts, best;
  std::vector<bool> passOverlap;
  std::vector<Allele> phasedAlts;
  // The locus trace of a debug location: its lines with bit 0x100 of the
  // level, the strand-bias lines with any level.
  const int32_t debugLevel = rivozidizaDebug().match(shard.contig, trimmedActive.start, trimmedActive.end);
  const bool traced = (debugLevel & 0x100) != 0;
  std::string trace;
  auto traceValues = [&trace](const char* title, const double* values, size_t count) {
    trace += title;
    for (size_t k = 0; k < count; ++k) appendFormat(trace, "\t%.6f", values[k]);
    trace += '\n';
  };
  for (auto it = firstSite; it != lastSite; ++it) {
    const uint32_t p = it->first;
    Allele locusRef;
    if (!buildWindowSite(p, it->second, nHaps, false, false, cursor, locusRef, site)) continue;
    const int32_t L = locusRef.length;
    if (site.alts.empty()) continue;
    // rows holds n = A+1 log-likelihoods per clip, with REF at index 0.
    computeAlleleLikelihoods(clips, scores.lk.data(), nHaps, int32_t(p), L, site, rows, altScores);
    const size_t A = site.alts.size(), n = A + 1;
    // A clip that is unexplained or does not reach the whole REF span [p, p+L) gets a NaN REF
    // entry; every later step treats such a row as having no say at this locus.
    for (size_t c = 0; c < nClips; ++c)
      if (!explained[c] || !clipReaches(clips[c], p, int64_t(p) + L)) rows[c * n] = NAN;
    Allele thinRef = locusRef;
    thinContaminatedReads(clips, thinRef, site.alts, n, rows, nullptr);

    best.assign(nClips, -1);
    for (size_t c = 0; c < nClips; ++c)
      if (!std::isnan(rows[c * n])) best[c] = confidentAllele(&rows[c * n], n);
    // Chooses which clips count, so that overlapping mates of one pair speak at most once here.
    resolveOverlappingMates(p, clips, rows.data(), n, mateIndex, isTumor, passOverlap);

    counts.assign(n, 0);
    for (size_t c = 0; c < nClips; ++c) {
      const Read& r = *clips[c].read;
      // Tumour counts use only confidently assigned clips with nonzero mapping quality.
      if (passOverlap[c] && isTumor[c] && r.mapq != 0 && best[c] >= 0) ++counts[size_t(best[c])];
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
      if (isTumor[c]) {
        tumorGL[0] += row[0];
        for (size_t j = 0; j < A; ++j) {
          const double f = alleleFraction[j];
          // The ALT hypothesis scores each tumour read as a mix of log10(f·L_alt + (1-f)·L_ref);
          // the REF hypothesis sums the REF term alone.
          tumorGL[j + 1] += approxLog10SumLog10(std::log10(f) + row[j + 1], std::log10(1 - f) + row[0]);
        }
        continue;
      }
      // A normal read's mate mapped with more confidence vouches for it.
      int32_t mq = r.mapq;
      if (mateIndex[c] > int32_t(c)) mq = clips[size_t(mateIndex[c])].read->mapq;
      if (mq == 0) continue;
      normalGL[0] += row[0];
      // The normal's ALT hypothesis is a heterozygous genotype: log10(0.5·L_alt + 0.5·L_ref) per
      // read.
      for (size_t j = 0; j < A; ++j) normalGL[j + 1] += approxLog10SumLog10(row[j + 1], row[0]) + kLog10Half;
    }

    if (traced) {
      traceValues("Calculated allelic fraction :", alleleFraction.data(), A);
      traceValues("Calculated tumorGLs :", tumorGL.data(), n);
      traceValues("Calculated normalGLs :", normalGL.data(), n);
    }
    LocusScores s;
    s.withNormal = withNormal;
    // -DBL_MAX keeps germline_risk off when there is no normal.
    s.normalLodThreshold = -DBL_MAX;
    if (withNormal) {
      s.normalLodThreshold = germlineAtRisk(p) ? double(calls.min_dbsnp_normal_lod) : calls.min_normal_lod;
      if (traced) appendFormat(trace, "NORMAL_LOD_THRESHOLD %.6f\n", s.normalLodThreshold);
    }
    int32_t called = -1;
    double calledTlod = 0;
    for (size_t j = 0; j < A; ++j) {
      // Zero-length ALTs are never candidates.
      if (site.alts[j].length <= 0) continue;
      const double tlod = tumorGL[j + 1] - tumorGL[0];
      // Written as !(x >= t) so that a NaN LOD fails the test too.
      if (!(tlod >= double(calls.min_init_tumor_lod))) continue;
      // With a normal, an ALT also needs the normal to favour hom-REF by at least the initial
      // normal LOD.
      if (withNormal && !(normalGL[0] - normalGL[j + 1] >= calls.min_init_normal_lod)) continue;
      ++s.numPass;
      // Picks the passing ALT with the largest TLOD; on equal TLODs the earlier ALT stays.
      if (called < 0 || tlod > calledTlod) {
        called = int32_t(j);
        calledTlod = tlod;
      }
    }
    if (traced) appendFormat(trace, "numPass %d call_alt_idx %d\n", s.numPass, called);
    if (called < 0) continue;
    const size_t c1 = size_t(called) + 1;
    s.tlod = tumorGL[c1] - tumorGL[0];
    s.nlod = normalGL[0] - normalGL[c1];

    const Allele& eventAlt = site.alts[size_t(called)];
    record.clear();
    placeEvent(record, shard.contig, p, locusRef, L, eventAlt);
    record.qual = NAN;
    CallFilterState state;
    firstLocusFilters(s, state);
    // HCNT is the size of the called allele's carrier list in the site.
    record.addInfoInt("HCNT", int(site.carriers[c1].size()));
    if (withNormal) record.addInfo("NLOD", "%.2f", s.nlod);
    record.addInfo("TLOD", "%.2f", s.tlod);

    // Strand bias is scored only when exactly one ALT passed.
    if (s.numPass == 1 && calls.filter_strand_bias) {
      // Depth counts every passing tumour clip with nonzero mapping quality on that strand. REF
      // and ALT counts cover only the clips confidently assigned to REF or to the called ALT.
      int32_t depth[2] = {0, 0}, refCount[2] = {0, 0}, altCount[2] = {0, 0};
      for (size_t c = 0; c < nClips; ++c) {
        const Read& r = *clips[c].read;
        if (!passOverlap[c] || !isTumor[c] || r.mapq == 0) continue;
        const int strand = r.isReverse() ? 1 : 0;
        ++depth[strand];
        if (best[c] == 0) ++refCount[strand];
        if (best[c] == int32_t(c1)) ++altCount[strand];
      }
      double af[2], tlod[2] = {0, 0}, power[2];
      for (int k = 0; k < 2; ++k) {
        // Per-strand fraction is ALT/(REF+ALT), or 0 when the strand has neither.
        af[k] = refCount[k] + altCount[k] > 0 ? double(altCount[k]) / (refCount[k] + altCount[k]) : 0;
        // Power is looked up from the strand's depth and the overall tumour fraction, not the
        // strand's own fraction.
        power[k] = owner->strandPowerTable.power(depth[k], alleleFraction[size_t(called)]);
        if (debugLevel != 0)
          appendFormat(trace, "tumorLOD_%s depth=%d\nref_cnt=%d alt_cnt=%d af=%f\n", k == 0 ? "FWD" : "REV", depth[k],
                       refCount[k], altCount[k], af[k]);
      }
      if (debugLevel != 0)
        appendFormat(trace, "AF=%.6f tumorSBpower_fwd=%.6f tumorSBpower_rev=%.6f\n", alleleFraction[size_t(called)],
                     power[0], power[1]);
      // Per-strand TLOD adds, for each passing tumour clip on the strand, its ALT-mix score at the
      // strand's fraction minus its REF score. Unlike the counts above, mapping quality is not
      // checked here.
      for (size_t c = 0; c < nClips; ++c) {
        const Read& r = *clips[c].read;
        if (!passOverlap[c] || !isTumor[c]) continue;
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

    if (traced) {
      // The reads the annotators see: scored here and reaching the REF.
      trace += "annotation read likelihoods per allele\n";
      for (const bool tumorFirst : {true, false})
        for (size_t c = 0; c < nClips; ++c) {
          const Read& r = *clips[c].read;
          if (isTumor[c] != tumorFirst || std::isnan(rows[c * n]) || r.end <= record.pos ||
              r.pos >= record.pos + record.ref.length)
            continue;
          clipLine(trace, "ANN", c, clips[c], annot::readSampleId(r) == normalIndex, &rows[c * n], n);
        }
    }
    // The tumour is written 0/1 and the normal 0/0 for every call.
    record.addFormat(tumorName.c_str(), "GT", "0/1");
    record.addFormat(tumorName.c_str(), "AF", "%0.3f", alleleFraction[size_t(called)]);
    state.tumorAF = alleleFraction[size_t(called)];
    if (withNormal) {
      // Normal REF/ALT counts cover passing non-tumour clips of any mapping quality. The normal AF
      // is written only when at least one of those clips was counted.
      int32_t nRef = 0, nAlt = 0;
      for (size_t c = 0; c < nClips; ++c) {
        if (!passOverlap[c] || isTumor[c]) continue;
        nRef += best[c] == 0;
        nAlt += best[c] == int32_t(c1);
        if (traced && best[c] == int32_t(c1))
          clipLine(trace, "normalAlt", c, clips[c], annot::readSampleId(*clips[c].read) == normalIndex, &rows[c * n],
                   n);
      }
      record.addFormat(normalName.c_str(), "GT", "0/0");
      if (nRef + nAlt > 0) {
        state.normalAF = double(nAlt) / (nRef + nAlt);
        record.addFormat(normalName.c_str(), "AF", "%0.3f", state.normalAF);
      }
      if (traced)
        appendFormat(trace, "normalRefCnt=%d normalAltCnt=%d normalF=%f\n", nRef, nAlt,
                     nRef + nAlt > 0 ? state.normalAF : 0.0);
    }

    // The annotators see the reads that reach the record's REF and only the
    // called ALT.
    std::vector<Allele> annotatedAlts = site.alts;
    for (size_t j = 0; j < A; ++j)
      if (j != size_t(called)) annotatedAlts[j].length = 0;
    ZOzavoraziraAnnotationContext context;
    fillSiteContext(context, shard.contig, int32_t(p), record.ref, annotatedAlts, &clips, rows.data(), refStart, refEnd,
                    refBases.data());
    context.variantType = variantTypeMask(record.ref, record.alts);
    context.tumorIndex = tumorIndex;
    context.normalIndex = normalIndex;
    context.calledAlt = called;
    context.locusRef = &locusRef;
    context.eventAlt = &eventAlt;
    context.originalClips = &scores.clips;
    // Annotators write depth, quality sum, repeat and read-position results into the context; the
    // filters read them back from there.
    for (const auto& annotator : *annotators) annotator->annotate(record, context);
    state.normalAltDepth = context.normalAltDepth;
    state.normalAltQualSum = context.normalAltQualSum;
    state.repeatUnit = context.repeat.unit;
    state.rpaRef = context.repeat.rpaRef;
    state.rpaAlt = context.repeat.rpaAlt;
    // The context's pir array holds the left and right medians first, then the left and right
    // MADs.
    state.medianLeft = context.pir[0];
    state.medianRight = context.pir[1];
    state.madLeft = context.pir[2];
    state.madRight = context.pir[3];
    // The panel lookup is done only outside detect_pon mode.
    s.inPanel = !calls.detect_pon && inPon(p);
    secondLocusFilters(calls, s, state);
    annotateDbsnp(record);
    writeRecord(record);
    states.push_back(std::move(state));
    // Each call's site is handed to the phaser in site order.
    if (phaser) phaser->add(annotatedAlts, site.carriers);
  }

  if (!trace.empty()) {
    std::lock_guard<std::mutex> lock(rivozidizaDebug().debugLock);
    std::fputs(trace.c_str(), stderr);
  }
  // Phasing runs only when records are held, for the tumour and then the normal.
  if (phaser && !heldBack.empty()) {
    phaser->phase(tumorName);
    if (withNormal) phaser->phase(normalName);
  }
  // Like the BAM records, a region's row goes with the shard holding its
  // start.
  if (areaInfo_ && holdsStart(active))
    writeAreaInfo(trimmedActive, scores, nHaps, phaser ? int32_t(phaser->spanTotal) : 0);
  // The phaser is released before phasingActive is cleared.
  phaser.reset();
  phasingActive = false;
  std::vector<VCFRecord> held;
  held.swap(heldBack);
  const int32_t n = int32_t(held.size());
  // Distances are measured from the first held record. Both stay -1 with fewer than two records.
  // Example: positions 100, 103 and 110 give distances 3 and 10, so minED 3 and maxED 10.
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
    // A call with no filters is marked PASS.
    r.filters = state.filters.empty() ? std::set<std::string>{"PASS"} : state.filters;
    if (uint32_t(r.pos) >= shard.start && uint32_t(r.pos) < shard.end) writeRecord(r);
  }
  held.clear();
  // Leaves heldBack empty for the next region while keeping its storage.
  heldBack.swap(held);
}

namespace {

// Lower-case (soft-masked) bases and N never pass.
bool upperAcgt(char b) { return b == 'A' || b == 'C' || b == 'G' || b == 'T'; }
// BAM CIGAR codes for insertion (1), deletion (2) and soft clip (4).
bool besideEvent(uint32_t op) { return op == 1 || op == 2 || op == 4; }

// Walks the aligned bases and deleted positions of a read inside [a, b) and
// the part of the read its pair trusts, calling
// see(position, deleted, alternative, quality).  An aligned base is an
// alternative when it differs from the reference or touches an insertion,
// deletion or soft clip: the aligner often leaves an event's first base
// as a "match".
template <class See>
void walkPrescanRead(Read& read, uint32_t a, uint32_t b, const char* ref, See&& see) {
  // Limits the walk to the trusted span of the read, clipped to the window; an empty overlap
  // returns at once.
  int64_t lo = 0, hi = 0;
  scanTrustedSpan(read, lo, hi);
  lo = std::max<int64_t>(lo, a);
  hi = std::min<int64_t>(hi, b);
  if (lo >= hi) return;
  const char* bases = read.getBases();
  const uint8_t* quals = read.getQuals();
  int64_t at = read.pos;
  int32_t q = 0;
  for (int32_t i = 0; i < read.nCigar && at < hi; ++i) {
    const uint32_t w = read.cigarWord(i), op = w & 0xF;
    const int64_t len = int64_t(w >> 4);
    // Deleted positions are always reported as alternatives, at quality 30.
    if (op == 2) {
      for (int64_t p = std::max(at, lo); p < std::min(at + len, hi); ++p) see(p, true, true, 30);
      at += len;
    } else if (op == 0 || op == 7 || op == 8) {
      const bool eventBefore = i > 0 && besideEvent(read.cigarWord(i - 1) & 0xF);
      const bool eventAfter = i + 1 < read.nCigar && besideEvent(read.cigarWord(i + 1) & 0xF);
      for (int64_t p = std::max(at, lo); p < std::min(at + len, hi); ++p) {
        const int64_t k = p - at;
        // `ref` is indexed relative to the window start `a`. The first base after an event and the
        // last base before one count as alternatives even when they match the reference.
        const bool alt = bases[q + k] != ref[p - a] || (k == 0 && eventBefore) || (k == len - 1 && eventAfter);
        // Reads without qualities are treated as quality 30.
        see(p, false, alt, quals ? int(quals[q + k]) : 30);
      }
      at += len;
      q += int32_t(len);
    } else if (op == 1 || op == 4) {
      q += int32_t(len);
    } else if (op == 3) {
      at += len;
    }
  }
}

// Whether the prefix counts show no passing position under the read.
bool noneUnder(const Read& read, uint32_t a, uint32_t b, const std::vector<int32_t>& pass) {
  // Uses prefix sums over passing loci: equal sums at both ends of the read's overlap mean no
  // passing locus lies under it. Example: pass {0,1,1,1} over 3 loci and a read covering [1,3)
  // give pass[1]=1 and pass[3]=1, so the answer is true.
  const int64_t lo = std::max<int64_t>(read.pos, a), hi = std::min<int64_t>(read.end, b);
  return lo >= hi || pass[size_t(lo - a)] == pass[size_t(hi - a)];
}

// pass[i] is the number of status-0 loci before window index i, so the array holds size+1 entries.
void fillPrefix(const std::vector<int32_t>& status, std::vector<int32_t>& pass) {
  pass.assign(status.size() + 1, 0);
  for (size_t i = 0; i < status.size(); ++i) pass[i + 1] = pass[i] + (status[i] == 0);
}

}  // namespace

// Three passes over the reads: tumour counts and fraction, then tumour LOD at survivors, then
// normal LOD at active loci. Each later pass skips reads with no surviving locus under them.
void LocusPrescan::run(const Settings& s, uint32_t a, const char* ref, size_t n, const ReadList& reads) {
  // Quality-30 terms: ref and alt observations with no variant, with a
  // variant at the tumour fraction, and with a heterozygous one.
  const double e = 1e-3;
  // With e = 1e-3: refNoVariant ≈ -0.000434, altNoVariant = log10(3.33e-4) ≈ -3.477, refHet =
  // log10(0.49967) ≈ -0.3013, altHet = log10(0.666) ≈ -0.1765.
  const double refNoVariant = std::log10(1 - e), altNoVariant = std::log10(e / 3);
  const double refHet = std::log10((1 - e) / 2 + e / 6), altHet = std::log10(2 * (1 - e) / 3);
  // Deletions are reported at quality 30, so they count exactly when a quality-30 base would pass
  // the quality > min_base_qual test.
  const bool deletionCounts = s.min_base_qual <= 29;
  const uint32_t b = a + uint32_t(n);
  loci.assign(n, Locus());
  status.assign(n, 0);
  candidates.clear();
  active.clear();
  // Tumour reads need the minimum mapping quality; normal reads do not.
  auto tumor = [&s](const Read* r) {
    return annot::readSampleId(*r) == s.tumorIndex && int32_t(r->mapq) >= s.min_map_qual;
  };

  for (Read* r : reads) {
    if (!tumor(r)) continue;
    // Depth counts every tumour position seen. REF and ALT counts only take positions above the
    // base-quality limit.
    walkPrescanRead(*r, a, b, ref, [&](int64_t p, bool deleted, bool alt, int quality) {
      Locus& l = loci[size_t(p - a)];
      ++l.depth;
      if (deleted ? !deletionCounts : quality <= s.min_base_qual) return;
      ++(alt ? l.tumorAltCnt : l.tumorRefCnt);
    });
  }
  for (size_t i = 0; i < n; ++i) {
    Locus& l = loci[i];
    // Each locus gets at most one of the three failure bits. Loci that pass are kept as
    // candidates.
    if (!upperAcgt(ref[i])) {
      status[i] |= kNotAcgt;
    } else if (l.tumorRefCnt + l.tumorAltCnt == 0) {
      status[i] |= kNoTumorBase;
    } else {
      l.tumorf = double(l.tumorAltCnt) / double(l.tumorRefCnt + l.tumorAltCnt);
      if (double(s.min_tumor_allele_frac) > l.tumorf) status[i] |= kLowAlleleFrac;
      else candidates.push_back(a + uint32_t(i));
    }
  }
  fillPrefix(status, afPass);

  // Scores only loci still at status 0: L0 assumes no variant, L1 assumes a variant at the locus's
  // tumour fraction.
  for (Read* r : reads) {
    if (!tumor(r) || noneUnder(*r, a, b, afPass)) continue;
    walkPrescanRead(*r, a, b, ref, [&](int64_t p, bool deleted, bool alt, int quality) {
      const size_t i = size_t(p - a);
      if (status[i] != 0 || (deleted ? !deletionCounts : quality <= s.min_base_qual)) return;
      Locus& l = loci[i];
      const double f = l.tumorf;
      if (alt) {
        l.tumorL0 += altNoVariant;
        l.tumorL1 += std::log10(f * (1 - e) + (1 - f) * (1 - e) / 3);
      } else {
        l.tumorL0 += refNoVariant;
        l.tumorL1 += std::log10(f * e / 3 + (1 - f) * (1 - e));
      }
    });
  }
  for (uint32_t p : candidates) {
    Locus& l = loci[p - a];
    l.tumorLOD = l.tumorL1 - l.tumorL0;
    // The LOD must be strictly above the limit. A failing candidate's status becomes exactly
    // kLowTumorLod.
    if (l.tumorLOD > double(s.min_init_tumor_lod)) active.push_back(p);
    else status[p - a] = kLowTumorLod;
  }
  fillPrefix(status, lodPass);
  // With this setting the normal pass is skipped, so no locus gets normal evidence and normalLOD
  // stays 0.
  if (s.ignore_normal_lod_loc) return;

  for (Read* r : reads) {
    // All non-tumour reads take part, at any mapping quality. They also add to the locus depth.
    if (annot::readSampleId(*r) == s.tumorIndex || noneUnder(*r, a, b, lodPass)) continue;
    walkPrescanRead(*r, a, b, ref, [&](int64_t p, bool deleted, bool alt, int quality) {
      const size_t i = size_t(p - a);
      if (status[i] != 0) return;
      Locus& l = loci[i];
      ++l.depth;
      l.normalSeen = true;
      if (deleted ? !deletionCounts : quality <= s.min_base_qual) return;
      if (alt) {
        ++l.normalAltCnt;
        l.normalL0 += altNoVariant;
        l.normalL1 += altHet;
      } else {
        ++l.normalRefCnt;
        l.normalL0 += refNoVariant;
        l.normalL1 += refHet;
      }
    });
  }
  for (uint32_t p : active) {
    Locus& l = loci[p - a];
    l.normalLOD = l.normalL0 - l.normalL1;
    // Between 0 and 1 the count rule also needs the counts to look alike in
    // both samples (a p-value of 0 otherwise: at 0 the count rule stands
    // alone, at 1 it never holds).
    double pValue = 0;
    // The Fisher test runs only for a limit strictly between 0 and 1, on a 2x2 table of REF and
    // ALT counts in tumour and normal.
    if (s.max_fisher_pv_active > 0 && s.max_fisher_pv_active < 1) {
      const int table[4] = {l.tumorRefCnt, l.normalRefCnt, l.tumorAltCnt, l.normalAltCnt};
      pValue = novo::oneSidedFisherPValue(2000, table);
    }
    const bool normalEvidence = l.normalLOD <= s.min_normalLOD_active ||
                                (l.normalAltCnt >= s.max_normalAlt_active && pValue >= s.max_fisher_pv_active);
    // Normal evidence is marked only with a normal sample and at least one normal read seen at the
    // locus.
    if (normalEvidence && s.withNormal && l.normalSeen) status[p - a] |= kNormalEvidence;
  }
}

// Pairs clips that share a read name. A further clip with the same name is linked to the first
// one, and the first one's entry moves to the newest. Clips without a mate stay at -1.
std::vector<int32_t> mateIndices(const std::vector<ReadClip>& clips) {
  std::vector<int32_t> mate(clips.size(), -1);
  std::unordered_map<std::string_view, int32_t> first;
  for (int32_t c = 0; c < int32_t(clips.size()); ++c) {
    const auto [it, fresh] = first.emplace(clips[size_t(c)].read->name, c);
    if (fresh) continue;
    mate[size_t(c)] = it->second;
    mate[size_t(it->second)] = c;
  }
  return mate;
}

// Marks which clips speak at locus `p`. NaN rows never pass. For a pair whose clips both hold `p`,
// at most one clip passes.
void resolveOverlappingMates(uint32_t p, const std::vector<ReadClip>& clips, const double* rows, size_t n,
                             const std::vector<int32_t>& mates, const std::vector<bool>& tumor,
                             std::vector<bool>& pass) {
  const size_t nClips = clips.size();
  pass.assign(nClips, false);
  // Only the later clip of a pair points at its earlier mate; a visited clip
  // without an earlier mate points at itself, so that an earlier mate still
  // at -1 is one without a say here.
  std::vector<int32_t> mate(nClips, -1);
  for (size_t j = 0; j < nClips; ++j)
    if (mates[j] >= 0 && size_t(mates[j]) < j) mate[j] = mates[j];
  // A later allele must beat the best by more than 2e-6, so near-ties keep the lower index, REF
  // first.
  auto bestAllele = [n](const double* row) {
    size_t best = 0;
    for (size_t a = 1; a < n; ++a)
      if (row[a] > row[best] + 2e-6) best = a;
    return best;
  };
  auto inside = [p](const ReadClip& c) { return c.sloc <= p && p < c.eloc; };
  for (size_t k = 0; k < nClips; ++k) {
    const double* vk = rows + k * n;
    if (std::isnan(vk[0])) continue;
    pass[k] = true;
    const int32_t m = mate[k];
    // A clip with no earlier mate passes alone and marks itself as visited.
    if (m < 0) {
      mate[k] = int32_t(k);
      continue;
    }
    // The earlier mate had a NaN row and never passed, so this clip passes alone.
    if (mate[size_t(m)] < 0) {
      mate[size_t(m)] = int32_t(k);
      continue;
    }
    // If either clip misses `p`, both keep passing.
    if (!inside(clips[k]) || !inside(clips[size_t(m)])) continue;
    const double* vm = rows + size_t(m) * n;
    // With REF only, the clip with the lower REF score drops; on a tie the earlier mate drops.
    if (n < 2) {
      (vk[0] < vm[0] ? pass[k] : pass[size_t(m)]) = false;
      continue;
    }
    const size_t bk = bestAllele(vk), bm = bestAllele(vm);
    // When both clips agree, the one with the lower score for that allele drops.
    if (bk == bm) {
      (vk[bk] < vm[bk] ? pass[k] : pass[size_t(m)]) = false;
    } else if (tumor[k]) {
      // A tumour molecule read two ways is no evidence of either allele.
      pass[k] = pass[size_t(m)] = false;
    } else {
      // In the normal, a hint of the variant outweighs the reference.
      (bm != 0 ? pass[k] : pass[size_t(m)]) = false;
    }
  }
}
