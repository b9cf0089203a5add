#include "algo/assembler/feature/FeatureGraphAssembler.h"

#include <algorithm>
#include <cstdarg>
#include <memory>
#include <string>

#include "algo/assembler/graph/AssemblyGraph.h"
#include "base/logging.h"
#include "readdata/filter/ReadClip.h"

namespace {

const Logger& logger() {
  static const Logger log("FeatureGraphAssembler");
  return log;
}

// The trace of one region is gathered and written at once, so that regions
// traced on several threads do not interleave line by line.
class Trace {
 public:
  explicit Trace(bool on) : on_(on) {}
  bool on() const { return on_; }
  void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (!on_) return;
    char buf[4096];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    if (n < 0) return;
    if (size_t(n) < sizeof buf) {
      text_.append(buf, size_t(n));
      return;
    }
    // Haplotype texts can be longer than the buffer: format again in place.
    const size_t at = text_.size();
    text_.resize(at + size_t(n) + 1);
    va_start(args, fmt);
    std::vsnprintf(text_.data() + at, size_t(n) + 1, fmt, args);
    va_end(args);
    text_.resize(at + size_t(n));
  }
  void flush(FILE* f) {
    if (!text_.empty()) std::fwrite(text_.data(), 1, text_.size(), f);
    text_.clear();
  }

 private:
  bool on_;
  std::string text_;
};

// "Features at contig:pos(ref,observations) allele(count) ...", the counts
// given per allele.
void traceSite(Trace& t, const char* prefix, const char* contig, const FeatureSite& site,
               const std::vector<int32_t>& counts) {
  t.printf("%s at %s:%u(%c,%d) ", prefix, contig, site.pos, site.refBase, site.observations);
  for (size_t k = 0; k < site.alleles.size(); ++k) {
    if (site.alleles[k].seq.empty()) t.printf("-(%d) ", counts[k]);
    else t.printf("%s(%d) ", site.alleles[k].seq.c_str(), counts[k]);
  }
  t.printf("\n");
}

std::vector<int32_t> supports(const FeatureSite& site) {
  std::vector<int32_t> out;
  for (const FeatureAllele& a : site.alleles) out.push_back(a.support);
  return out;
}

void traceExtensions(Trace& t, const char* contig, const std::vector<ClipExtensions>& extensions, Locus start) {
  for (size_t i = 0; i < extensions.size(); ++i) {
    for (bool leading : {true, false}) {
      for (const ClipExtension& e : leading ? extensions[i].leading : extensions[i].trailing) {
        t.printf("%s softclip at %s:%u %s generates ", leading ? "leading" : "trailing", contig, start + Locus(i),
                 e.clipSeq.c_str());
        for (const ClipFeature& f : e.features) t.printf("%d:%s ", int(f.pos), f.allele.c_str());
        t.printf("\n");
      }
    }
  }
}

// Per feature site and allele, the support of the scaffolds that the first
// colour without conflict would take.
void traceColorCoverage(Trace& t, const char* contig, const std::vector<ScaffoldRecord>& records,
                        const std::vector<Color>& colors, const std::vector<FeatureSite>& featureSites) {
  std::vector<std::vector<int32_t>> counts(featureSites.size());
  for (size_t i = 0; i < featureSites.size(); ++i) counts[i].assign(featureSites[i].alleles.size(), 0);
  for (const ScaffoldRecord& r : records) {
    if (firstCompatibleColor(colors, r.scaffold) < 0) continue;
    for (size_t i = 0; i < r.scaffold.entries.size(); ++i)
      if (r.scaffold.entries[i] >= 0)
        counts[size_t(r.scaffold.first) + i][size_t(r.scaffold.entries[i])] += r.support;
  }
  t.printf("Features covered by color:\n");
  for (size_t i = 0; i < featureSites.size(); ++i) traceSite(t, "Features", contig, featureSites[i], counts[i]);
}

}  // namespace

GRAPH::AssemblyStatus FeatureGraphAssembler::assemble(const Haplotype& ref, const std::vector<ReadClip>& clips,
                                                      AssemblyResultSet& out) {
  const FeatureGraphParam& p = *param_;
  const Locus start = Locus(ref.loc.start), stop = Locus(ref.loc.end);
  const char* contig = ref.loc.contigName ? ref.loc.contigName : "";
  Trace trace((debugFlags_ & 4) != 0);
  // Any debug flag shows the colour coverage, bit 4 the rest.
  Trace coverage(debugFlags_ != 0);
  AssemblyResultSet local;
  local.add(&ref);
  GRAPH::AssemblyStatus status = GRAPH::REFERENCE_ONLY;

  auto keep = [&](std::unique_ptr<Haplotype> h, double score) {
    h->loc = ref.loc;
    h->score = score;
    trace.printf("haplotype: %s \n", h->toString(true).c_str());
    local.add(h.get());
  };

  try {
    std::vector<FeatureSite> sites;
    std::vector<SoftClipMaps> softClips;
    collectFeatures(start, stop, clips, ref.bases, sites, softClips, p);
    std::vector<ClipExtensions> extensions;
    if (p.extendSoftclip) handleSoftClips(start, stop, ref.bases, softClips, sites, extensions, p.extendSoftclipThresh);
    softClips.clear();
    std::vector<FeatureSite> featureSites, singleFeatures;
    selectFeatures(sites, featureSites, singleFeatures, p);
    sites.clear();
    sites.shrink_to_fit();

    if (trace.on()) {
      if (p.extendSoftclip) traceExtensions(trace, contig, extensions, start);
      for (const FeatureSite& s : featureSites) traceSite(trace, "Features", contig, s, supports(s));
      for (const FeatureSite& s : singleFeatures) traceSite(trace, "Single Features", contig, s, supports(s));
    }

    if (featureSites.size() == 1) {
      for (size_t l = 0; l < featureSites[0].alleles.size(); ++l)
        keep(createHaplotype(featureSites, {int32_t(l)}, singleFeatures, start, stop, ref.bases, p.realignCigar), 0);
    } else if (featureSites.empty()) {
      keep(createHaplotype(featureSites, {}, singleFeatures, start, stop, ref.bases, p.realignCigar), 0);
    } else {
      ScaffoldMap map;
      const ScaffoldReads reads = buildScaffolds(start, stop, clips, ref.bases, featureSites, extensions, map, p);
      extensions.clear();
      // Where indel alleles crowd every site (noise, soft clips aligned back
      // at random), hardly a read spans what they need and the scaffolds
      // left would be the few odd ones: the region cannot be phased.
      if (reads.spanning * 4 < reads.showing) {
        logger().warn("Feature-graph assembly of %s failed: only %lld of the %lld reads showing alleles at its %zu "
                      "feature sites span the insertions and deletions there; the region keeps the reference alone",
                      ref.loc.toString().c_str(), static_cast<long long>(reads.spanning),
                      static_cast<long long>(reads.showing), featureSites.size());
        trace.flush(traceStream);
        out.add(&ref);
        return GRAPH::FAILED;
      }
      const std::vector<ScaffoldRecord> records = scaffoldRecords(map);
      map.clear();
      // Only a trace needs the scaffolds' texts, a formatted line each.
      if (trace.on())
        for (const ScaffoldRecord& r : records)
          trace.printf("%s(%d)\n", scaffoldText(r.scaffold, featureSites).c_str(), r.support);
      std::vector<Color> colors, open;
      if (!colorScaffolds(records, featureSites, p.maxHaplotypes, colors, coverage.on() ? &open : nullptr)) {
        logger().warn("Feature-graph assembly of %s failed: %zu scaffolds over %zu feature sites combine too "
                      "freely to be merged into colours; the region keeps the reference alone",
                      ref.loc.toString().c_str(), records.size(), featureSites.size());
        trace.flush(traceStream);
        out.add(&ref);
        return GRAPH::FAILED;
      }
      if (coverage.on()) {
        // The table follows the scaffold lines.
        trace.flush(traceStream);
        traceColorCoverage(coverage, contig, records, open, featureSites);
        coverage.flush(traceStream);
      }
      for (const Color& c : colors)
        keep(createHaplotype(featureSites, c.alleles, singleFeatures, start, stop, ref.bases, p.realignCigar),
             c.score);
      if (trace.on() && logger().level > 1)
        logger().info("%lu features, %lu scaffolds, %lu colors", static_cast<unsigned long>(featureSites.size()),
                      static_cast<unsigned long>(records.size()), static_cast<unsigned long>(colors.size()));
    }
  } catch (const GRAPH::AssemblyInvariantError& e) {
    logger().warn("Feature-graph assembly of %s failed: %s", ref.loc.toString().c_str(), e.what());
    trace.flush(traceStream);
    out.add(&ref);
    return GRAPH::FAILED;
  }

  trace.printf("total haplotype: %d \n", int(local.haplotypes.size()));
  std::vector<Haplotype*> ordered = local.haplotypes;
  // The common order compares scores in millionths held in 32 bits, which
  // saturate at about 2147: colour scores count reads and pass that in deep
  // regions, where the best colours would then come by length alone.  Whole
  // scores decide first here; the common order breaks their ties.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Haplotype* a, const Haplotype* b) {
    if (a->isRef != b->isRef) return a->isRef;
    if (a->score != b->score) return a->score > b->score;
    return HaplotypeOrder()(a, b);
  });
  for (Haplotype* h : ordered) {
    out.add(h);
    if (!h->isRef) status = GRAPH::HAS_VARIATION;
  }
  trace.printf("select %d haplotypes\n", int(out.haplotypes.size()));
  for (size_t i = 0; i < out.haplotypes.size(); ++i)
    trace.printf("haplotype %d : %s \n", int(i), out.haplotypes[i]->toString(true).c_str());
  trace.flush(traceStream);
  return status;
}
