// ZOzavorazira2 engine: the callable count of each shard and the somatic
// decision at each event site of an assembled region.
//
// A site is emitted for the ALT alleles whose tumour log10 odds reach
// min_tumor_lod; with a normal, only when some allele also has a normal
// hom-REF-versus-het ratio of at least min_normal_lod.  Records of a region
// are held back until the region ends, so that each carries the region's
// event count and its phase.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "algo/annotator/BuggyPhaser.h"
#include "algo/onco/SomaticLikelihoodModel.h"
#include "algo/onco/ZOzavorazira2.h"
#include "algo/onco/ZOzavorazira2Annotators.h"
#include "algo/vcall/RivozidizaSites.h"
#include "base/error.h"
#include "readdata/bam/Contig.h"
#include "readdata/read/ReadCache.h"

namespace {

constexpr double kLog10Half = -0.3010299956639812;

double log10Sum(double a, double b) {
  const double hi = std::max(a, b), lo = std::min(a, b);
  if (hi == -INFINITY) return hi;
  return hi + std::log10(1 + std::pow(10.0, lo - hi));
}

// Whether a resource record's (REF, ALT) is the same change as the site's
// (REF, ALT), also when one of them carries more trailing reference bases.
bool sameChange(const std::string& refA, const std::string& altA, const std::string& refB, const std::string& altB) {
  const bool aShorter = refA.size() <= refB.size();
  const std::string& r1 = aShorter ? refA : refB;
  const std::string& a1 = aShorter ? altA : altB;
  const std::string& r2 = aShorter ? refB : refA;
  const std::string& a2 = aShorter ? altB : altA;
  if (r1 == r2 && a1 == a2) return true;
  if (a2.size() < a1.size() || a2.size() - a1.size() != r2.size() - r1.size()) return false;
  if (r2.compare(0, r1.size(), r1) != 0 || a2.compare(0, a1.size(), a1) != 0) return false;
  return r2.compare(r1.size(), std::string::npos, a2, a1.size(), std::string::npos) == 0;
}

std::string text(const Allele& a) { return std::string(a.bases, size_t(std::max(a.length, 0))); }

}  // namespace

ZOzavorazira2::Engine::Engine(const AlgoContext& ctx, ZOzavorazira2* algo)
    : Rivozidiza::Engine(ctx, algo), somatic(algo) {
  // Each engine loads its own windows of the shared resources.
  if (algo->germline) germline_ = std::make_unique<VCFCache>(*algo->germline);
  for (const auto& p : algo->panels) panels_.push_back(std::make_unique<VCFCache>(*p));
}

ZOzavorazira2::Engine::~Engine() = default;

void ZOzavorazira2::Engine::begin() {
  Rivozidiza::Engine::begin();
  if (germline_) germline_->setContig(ctx->shard.contig);
  for (auto& p : panels_) p->setContig(ctx->shard.contig);
  callable_ = 0;
}

void ZOzavorazira2::Engine::exec(int32_t pos, int32_t end) {
  Rivozidiza::Engine::exec(pos, end);
  const Shard& shard = ctx->shard;
  countCallable(std::max(uint32_t(pos), shard.start), std::min(uint32_t(end), shard.end));
}

Algo::Result* ZOzavorazira2::Engine::done() {
  Algo::Result* r = Rivozidiza::Engine::done();
  somatic->callableTotal += callable_;
  callable_ = 0;
  return r;
}

// Depth as the reads' reference spans, deletions included, of reads with
// the caller's mapping quality: positions where both samples together
// reach callable_depth.
void ZOzavorazira2::Engine::countCallable(uint32_t from, uint32_t to) {
  if (to <= from) return;
  depth_.assign(to - from, 0);
  depthReads_.clear();
  ctx->reads->getReads(from, to, int32_t(read_flag_mask), depthReads_);
  for (const Read* r : depthReads_) {
    if (columnOf(r) < 0 || int32_t(r->mapq) < min_map_qual || r->pos < 0) continue;
    int64_t at = r->pos;
    for (int32_t i = 0; i < r->nCigar; ++i) {
      const uint32_t w = r->cigarWord(i);
      const uint32_t op = w & 0xF, len = w >> 4;
      const bool covers = op == 0 || op == 2 || op == 7 || op == 8;
      const bool advances = covers || op == 3;
      if (covers)
        for (int64_t p = std::max<int64_t>(at, from); p < std::min<int64_t>(at + len, to); ++p) ++depth_[size_t(p - from)];
      if (advances) at += len;
    }
  }
  for (int32_t d : depth_) callable_ += d >= somatic->somaticParam.callable_depth;
}

bool ZOzavorazira2::Engine::inPanel(uint32_t pos) {
  std::vector<const VCFCache::Event*> events;
  for (auto& p : panels_) {
    events.clear();
    p->load(pos, pos + 1);
    p->get(pos, pos + 1, events);
    for (const VCFCache::Event* e : events)
      if (e->pos == pos) return true;
  }
  return false;
}

void ZOzavorazira2::Engine::populationAf(uint32_t pos, const Allele& ref, const std::vector<Allele>& alts,
                                         std::vector<double>& af) {
  const SomaticParam& s = somatic->somaticParam;
  const double fallback = somatic->normalSampleIndex >= 0 ? s.tumorNormalDefaultAf : s.tumorOnlyDefaultAf;
  af.assign(alts.size(), fallback);
  if (!germline_) return;
  std::vector<const VCFCache::Event*> events;
  germline_->load(pos, pos + 1);
  germline_->get(pos, pos + 1, events);
  const std::string siteRef = text(ref);
  for (const VCFCache::Event* e : events) {
    if (e->pos > pos || e->end <= pos) continue;
    std::string afText;
    for (VCFCache::Event::FieldIter it(*e, -1); it.valid(); it.next())
      if (it.keyLength == 2 && std::strncmp(it.key, "AF", 2) == 0 && it.value)
        afText.assign(it.value, size_t(it.valueLength));
    if (afText.empty()) continue;
    std::vector<std::string> altList, afList;
    splitCommas(e->column(4), altList);
    splitCommas(afText, afList);
    if (altList.size() != afList.size())
      throw RuntimeError(ERROR_MESSAGE("%s: for variant at %s@%u in germline vcf %s, the size of AF doesn't match "
                                       "that of ALT\n",
                                       somatic->name.c_str(), e->column(0), e->pos + 1,
                                       somatic->germline_vcf.c_str()));
    const std::string eventRef = e->column(3);
    for (size_t k = 0; k < altList.size(); ++k) {
      // A missing or zero frequency says nothing: -log10 of it would be
      // infinite, so the site keeps the default.
      const double value = std::atof(afList[k].c_str());
      if (!(value > 0) || !std::isfinite(value)) continue;
      for (size_t a = 0; a < alts.size(); ++a)
        if (alts[a].length > 0 && sameChange(siteRef.substr(0, size_t(ref.length)), text(alts[a]), eventRef, altList[k]))
          af[a] = value;
    }
  }
}

void ZOzavorazira2::Engine::calcRegion(const TaskRegion& active, const TaskRegion& trimmedActive,
                                       const TaskRegion& trimmedExtended, std::vector<Haplotype*>& haplotypes,
                                       std::vector<ReadClip>& taskClips, ReadList& reads, const GivenMap& givenMap,
                                       RegionScores& scores) {
  using namespace rivozidiza;
  (void)taskClips;
  (void)givenMap;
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
  GivenMap sites;
  addHaplotypeSites(haplotypes, *refHap, nullptr, sites);
  const Shard& shard = ctx->shard;
  // A piece reaching back over the shard start was written by the shard
  // before: written again here it would also break the order of the joined
  // file.
  if (bamClone && active.start >= shard.start) writeHaplotypeBam(active, haplotypes, *refHap, scores);

  const SomaticParam& sp = somatic->somaticParam;
  const bool withNormal = somatic->normalSampleIndex >= 0;
  const int tumorColumn = (*sampleIndexById)[size_t(somatic->tumorSampleIndex)];
  const std::string& tumorName = somatic->tumor_sample;
  const std::string normalName = somatic->normal_sample.empty() ? "NORMAL" : somatic->normal_sample;
  const std::vector<ReadClip>& clips = scores.realigned;
  const size_t nClips = clips.size();

  std::unique_ptr<BuggyPhaser> phaser;
  if (phasing) {
    phaser = std::make_unique<BuggyPhaser>(int(nHaps), refIndex, &heldBack);
    phaser->setEmitPhaseSet(true);
  }
  // Records are held back until the region ends (see writeRecord).
  phasingActive = true;

  const auto firstSite = sites.lower_bound(trimmedActive.start);
  const auto lastSite = sites.lower_bound(std::max(trimmedActive.start, trimmedActive.end));
  size_t bytes = 0;
  for (auto it = firstSite; it != lastSite; ++it) bytes += siteAlleleBytes(it->second, siteRefLength(it->second, false));
  alleleBases.assign(bytes + 1, 0);
  char* cursor = alleleBases.data();

  SiteAlleles site;
  std::vector<double> rows, altScores, tumorRows, normalRows, tlod, artifact, nlod, af, linear, posterior;
  std::vector<size_t> kept;
  std::vector<Allele> keptAlts, siteAlts;
  for (auto it = firstSite; it != lastSite; ++it) {
    const uint32_t p = it->first;
    const int32_t L = siteRefLength(it->second, false);
    if (L <= 0 || int64_t(p) < refStart || int64_t(p) + L > refEnd) continue;
    Allele ref;
    ref.bases = &refBases[size_t(p - uint32_t(refStart))];
    ref.length = L;
    buildSiteAlleles(ref, it->second, nHaps, false, false, cursor, site);
    if (site.alts.empty()) continue;
    computeAlleleLikelihoods(clips, scores.lk.data(), nHaps, int32_t(p), L, site, rows, altScores);
    const size_t n = site.alts.size() + 1;
    tumorRows.clear();
    normalRows.clear();
    size_t nTumor = 0, nNormal = 0;
    for (size_t c = 0; c < nClips; ++c) {
      const double* row = &rows[c * n];
      if (std::isnan(row[0]) || !clipReaches(clips[c], p, int64_t(p) + L)) continue;
      if (columnOf(clips[c].read) == tumorColumn) {
        tumorRows.insert(tumorRows.end(), row, row + n);
        ++nTumor;
      } else {
        normalRows.insert(normalRows.end(), row, row + n);
        ++nNormal;
      }
    }
    if (nTumor == 0) continue;
    somatic::getAlleleLog10Odds(nTumor, n, tumorRows, tlod);
    nlod.assign(n - 1, 0.0);
    artifact.assign(n - 1, 0.0);
    if (withNormal) {
      for (size_t r = 0; r < nNormal; ++r) {
        const double* row = &normalRows[r * n];
        for (size_t a = 1; a < n; ++a) nlod[a - 1] += row[0] - (log10Sum(row[a], row[0]) + kLog10Half);
      }
      if (nNormal > 0) somatic::getAlleleLog10Odds(nNormal, n, normalRows, artifact);
      if (!sp.call_germline_sites) {
        bool open = false;
        for (size_t a = 0; a + 1 < n; ++a)
          open = open || (nlod[a] >= double(sp.min_normal_lod) && tlod[a] >= sp.min_tumor_lod);
        if (!open) continue;
      }
    }
    kept.clear();
    for (size_t a = 0; a + 1 < n; ++a)
      if (site.alts[a].length > 0 && tlod[a] >= sp.min_tumor_lod) kept.push_back(a);
    if (kept.empty()) continue;
    const bool pon = inPanel(p);
    if (pon && !sp.call_pon_sites) continue;

    // Every ALT was padded with the reference after its own REF: cut the
    // padding all kept alleles share, keeping one REF base.
    int32_t trim = L - 1;
    for (size_t a : kept) trim = std::min(trim, site.alts[a].reserved);
    trim = std::max(trim, 0);
    Allele siteRef = ref;
    siteRef.length -= trim;
    keptAlts.clear();
    for (size_t a : kept) {
      Allele alt = site.alts[a];
      alt.length -= trim;
      alt.reserved = 0;
      keptAlts.push_back(alt);
    }
    populationAf(p, siteRef, keptAlts, af);

    record.clear();
    record.ref = siteRef;
    record.alts = keptAlts;
    record.contig = shard.contig;
    record.pos = int32_t(p);
    record.end = int32_t(p) + siteRef.length;
    record.qual = NAN;
    record.filters.insert("PASS");
    auto fractions = [&](const std::vector<double>& sampleRows, size_t count, const std::string& sample) {
      const size_t m = kept.size() + 1;
      linear.assign(count * m, 0.0);
      for (size_t r = 0; r < count; ++r) {
        const double* row = &sampleRows[r * n];
        linear[r * m] = std::pow(10.0, row[0]);
        for (size_t k = 0; k < kept.size(); ++k) linear[r * m + k + 1] = std::pow(10.0, row[kept[k] + 1]);
      }
      somatic::getAlleleFractionsPosterior(count, m, linear, std::vector<double>(m, 1.0), posterior);
      double sum = 0;
      for (double c : posterior) sum += c;
      if (!(sum > 0)) return;
      for (size_t k = 1; k < m; ++k) record.addFormat(sample.c_str(), "AF", "%.3g", posterior[k] / sum);
    };
    std::string gt = "0";
    for (size_t k = 0; k < kept.size(); ++k) gt += "/" + std::to_string(k + 1);
    record.addFormat(tumorName.c_str(), "GT", "%s", gt.c_str());
    fractions(tumorRows, nTumor, tumorName);
    record.addFormat(normalName.c_str(), "GT", "0/0");
    if (withNormal && nNormal > 0) fractions(normalRows, nNormal, normalName);
    for (size_t a : kept) record.addInfo("TLOD", "%.3g", tlod[a]);
    if (withNormal) {
      for (size_t a : kept) record.addInfo("NLOD", "%.3g", nlod[a]);
      for (size_t a : kept) record.addInfo("NALOD", "%.3g", -artifact[a]);
    }
    if (pon) record.setInfoFlag("PON", true);
    for (double f : af) record.addInfo("POPAF", "%.3g", -std::log10(f));
    // The annotators see every ALT of the site, the dropped ones emptied,
    // and only the reads that reach the site.
    siteAlts = site.alts;
    for (size_t a = 0; a < siteAlts.size(); ++a) {
      if (std::find(kept.begin(), kept.end(), a) == kept.end()) siteAlts[a].length = 0;
      else siteAlts[a].length -= trim;
    }
    for (size_t c = 0; c < nClips; ++c)
      if (!clipReaches(clips[c], p, int64_t(p) + L)) rows[c * n] = NAN;
    SomaticAnnotationContext context;
    context.contig = shard.contig;
    context.pos = int32_t(p);
    context.ref = &record.ref;
    context.alts = &siteAlts;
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
    prepareSomaticContext(context, somatic->tumorSampleIndex, somatic->normalSampleIndex);
    for (const auto& annotator : *annotators) annotator->annotate(record, context);
    writeRecord(record);
    if (phaser) phaser->add(siteAlts, site.carriers);
  }

  if (phaser && !heldBack.empty()) {
    phaser->phase(tumorName);
    if (withNormal) phaser->phase(normalName);
  }
  phaser.reset();
  phasingActive = false;
  std::vector<VCFRecord> held;
  held.swap(heldBack);
  // A region reaching over a shard border is called by both shards: each
  // writes only the records that start inside it, with the event count and
  // phase of the whole region, so that the joined parts equal one run.
  for (VCFRecord& r : held) {
    r.addInfoInt("ECNT", int(held.size()));
    if (uint32_t(r.pos) >= shard.start && uint32_t(r.pos) < shard.end) writeRecord(r);
  }
  held.clear();
  heldBack.swap(held);
}
