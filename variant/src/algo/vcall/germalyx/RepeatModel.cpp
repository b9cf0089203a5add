/*
 * Builds a repeat-length error model from reads at reference repeats. Each engine finds repeat
 * sites in its shard and skips those at known variants. For each site it measures how many repeat
 * units each spanning usable read shows. It keeps only sites that look homozygous for the
 * reference count, and adds their histograms to a table keyed by unit and reference count. merge
 * sums the shard tables into the algorithm's table. finish writes the raw histograms to the
 * optional detail file and a fitted model to the output. The known-site readers opened in init are
 * copied by every engine and pointed at the shard's contig in begin.
 */
#include "algo/vcall/germalyx/RepeatModel.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "algo/OptionParser.h"
#include "algo/vcall/RepeatStutter.h"
#include "algo/vcall/germalyx/GermalyxHP.h"
#include "base/error.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/Contig.h"
#include "readdata/filter/ReadFilter.h"
#include "readdata/read/ReadCache.h"
#include "readdata/vcf/VCFCache.h"

namespace {

// Positions in kOptions below; the parser reports a long option through this index.
enum OptionIndex {
  kOptDetail,
  kOptMaxRepeatUnitSize,
  kOptMinRepeatCount,
  kOptMaxRepeatCount,
  kOptMinMapQual,
  kOptMinDecay,
  kOptMinGroupCount,
  kOptPhased,
  kOptReadFlagMask,
  kOptKnownSites,
};

const OptionSpec kOptions[] = {
    {"detail", 1, 0, nullptr},
    {"max_repeat_unit_size", 1, 0, "Maximum repeat unit size (default: 2)"},
    {"min_repeat_count", 1, 0, "Minimum repeat count (default: 4)"},
    {"max_repeat_count", 1, 0, "Maximum repeat count (default: 100)"},
    {"min_map_qual", 1, 0, nullptr},
    {"min_decay", 1, 0, nullptr},
    {"min_group_count", 1, 0, nullptr},
    {"phased", 2, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"known_sites", 1, 'k', nullptr},
    {nullptr, 0, 0, nullptr},
};

// Counts next to the reference one join its group while they have at least
// this many reads.
constexpr uint32_t kMinNeighbourReads = 10;
// Sites with more rejected reads than 1/2 (phased) or 1/10 of the accepted
// ones are not homozygous for the reference or badly aligned.
constexpr uint64_t kRejectRatioPhased = 2;
// Example: 50 accepted and 6 rejected passes the phased test (12 <= 50) but fails the unphased one
// (60 > 50).
constexpr uint64_t kRejectRatio = 10;

// The read's haplotype from its HP tag, 0 without one.
int64_t haplotypeTag(const Read& read) {
  // Reads that are not BAM records have no tags and count as haplotype 0.
  const auto* bam = dynamic_cast<const BAMRead*>(&read);
  if (!bam) return 0;
  BamRecord record;
  const_cast<BAMRead*>(bam)->toBam(record);
  const uint8_t* aux = BamRecord::findAux(&record, "HP");
  if (!aux) return 0;
  // aux points at the two tag letters, then the SAM type code, then the value in little-endian
  // order; types other than the integer ones give 0.
  switch (aux[2]) {
    case 'c': return int8_t(aux[3]);
    case 'C': return aux[3];
    case 's': return int16_t(aux[3] | aux[4] << 8);
    case 'S': return uint16_t(aux[3] | aux[4] << 8);
    case 'i':
    case 'I': {
      uint32_t v;
      std::memcpy(&v, aux + 3, 4);
      return aux[2] == 'i' ? int64_t(int32_t(v)) : int64_t(v);
    }
    default: return 0;
  }
}

}  // namespace

HiFiHPModeler::HiFiHPModeler(const AlgoContext& ctx, int32_t argc, char** argv) : Algo(ctx, argc, argv) {
  OptionParser parser;
  parser.addTable(kOptions);
  const char* algo = name.c_str();
  // In help mode only the usage is printed; no settings are checked and init opens no readers.
  if (ctx.mode == kModeHelp) {
    modeMask |= 1u << kModeHelp;
    std::fprintf(stderr,
                 "Usage for %s:\n  driver -i input.bam [driver_options] \\\n         --algo %s [algo_options]\n\n",
                 algo, algo);
    parser.printHelp(stderr, "Options for %s:\n", algo);
    return;
  }
  auto invalid = [algo](const char* option, const char* value) {
    return InvalidArgument(ERROR_MESSAGE("%s: invalid %s %s", algo, option, value));
  };
  int index = -1;
  // getopt returns 0 for a long option, with index set, and 'k' for the short form of known_sites.
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    if (c == 'k') index = kOptKnownSites;
    else if (c != 0) throw InvalidArgument(ERROR_MESSAGE("%s: invalid option", algo));
    const char* v = optarg;
    switch (index) {
      case kOptDetail: detail = v; break;
      case kOptMaxRepeatUnitSize:
        settings.max_repeat_unit_size = std::atoi(v);
        // Longer units have no repeat key.
        if (settings.max_repeat_unit_size < 1 || settings.max_repeat_unit_size > kMaxRepeatKeyUnit)
          throw invalid("max_repeat_unit_size", v);
        break;
      case kOptMinRepeatCount:
        settings.min_repeat_count = std::atoi(v);
        // atoi gives 0 for text that is not a number, so such values fail these range checks.
        if (settings.min_repeat_count < 3) throw invalid("min_repeat_count", v);
        break;
      case kOptMaxRepeatCount:
        settings.max_repeat_count = std::atoi(v);
        if (settings.max_repeat_count < 3) throw invalid("max_repeat_count", v);
        break;
      case kOptMinMapQual:
        settings.min_map_qual = std::atoi(v);
        if (settings.min_map_qual < 0 || settings.min_map_qual > 255) throw invalid("min_map_qual", v);
        break;
      case kOptMinDecay:
        settings.min_decay = std::atof(v);
        // The negated test also rejects a NaN from atof.
        if (!(settings.min_decay >= 1.0)) throw invalid("min_decay", v);
        break;
      case kOptMinGroupCount:
        settings.min_group_count = std::atoi(v);
        if (settings.min_group_count < 0) throw invalid("min_group_count", v);
        break;
      // The value is optional: a bare --phased, or any value not starting with '0', turns phasing
      // on.
      case kOptPhased: settings.phased = !v || v[0] != '0'; break;
      case kOptReadFlagMask:
        settings.read_flag_mask = parseReadFlagMask(settings.read_flag_mask, v, kRepeatReadFlagMask);
        break;
      case kOptKnownSites: knownSitesPaths.push_back(v); break;
      default: throw InvalidArgument(ERROR_MESSAGE("%s: invalid option", algo));
    }
  }
  // Exactly one positional argument, the model output path, must follow the options.
  if (optind >= argc) throw InvalidArgument(ERROR_MESSAGE("%s: missing output file", algo));
  if (optind + 1 < argc) throw InvalidArgument(ERROR_MESSAGE("%s: extra argument after output", algo));
  output = argv[optind];
  // This cross-check runs after all options, so the two counts may be given in either order.
  if (settings.max_repeat_count < settings.min_repeat_count)
    throw InvalidArgument(ERROR_MESSAGE("%s: max_repeat_count smaller than min_repeat_count (%d < %d)", algo,
                                        settings.max_repeat_count, settings.min_repeat_count));
  if (!ctx.reference) {
    if (ctx.reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference", algo));
    throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference and bam input", algo));
  }
  if (!ctx.reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing bam input", algo));
  checkOutputFolder(output);
  if (!detail.empty()) checkOutputFolder(detail);
}

HiFiHPModeler::~HiFiHPModeler() = default;

void HiFiHPModeler::init() {
  Algo::init();
  if (ctx->mode == kModeHelp) return;
  knownSites = openKnownSites(name, knownSitesPaths, ctx->reference);
}

void HiFiHPModeler::merge(const Shard&, Algo::Result* result) {
  if (!result) return;
  // Takes ownership of the shard result, which is freed when r leaves scope.
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  for (auto& [key, counts] : r->table) {
    std::vector<uint32_t>& into = table[key];
    // The first shard to report a key hands over its vector; later shards add into it elementwise.
    if (into.empty()) {
      into = std::move(counts);
      continue;
    }
    for (size_t i = 0; i < counts.size() && i < into.size(); ++i) into[i] += counts[i];
  }
}

// One line per key: unit, reference count, then index:reads for the nonzero counts, e.g.
// "A\t8\t7:3,8:40". A key whose counts are all zero ends after the count.
std::string formatRepeatCounts(const HiFiHPModeler::Table& table) {
  std::string out;
  char buf[64];
  for (const auto& [key, counts] : table) {
    std::snprintf(buf, sizeof buf, "%s\t%d", repeatKeyUnit(key).c_str(), repeatKeyCount(key));
    out += buf;
    char sep = '\t';
    for (size_t i = 0; i < counts.size(); ++i) {
      if (counts[i] == 0) continue;
      std::snprintf(buf, sizeof buf, "%c%zu:%u", sep, i, counts[i]);
      out += buf;
      sep = ',';
    }
    out += '\n';
  }
  return out;
}

std::string fitRepeatModel(const HiFiHPModeler::Table& table, int32_t minGroupCount, double minDecay) {
  // Pooled histograms per canonical unit and reference count.
  std::map<std::string, std::map<int32_t, std::vector<uint64_t>>> groups;
  std::map<std::string, std::vector<std::string>> members;
  std::map<std::string, std::string> canonicalOf;
  // Keys are pooled by the canonical member of their unit's set, which is the front of
  // repeatUnitMembers. After the first lookup every member maps to it, so the set is built once.
  for (const auto& [key, counts] : table) {
    const std::string unit = repeatKeyUnit(key);
    auto it = canonicalOf.find(unit);
    if (it == canonicalOf.end()) {
      const std::vector<std::string> set = repeatUnitMembers(unit);
      members[set.front()] = set;
      for (const std::string& m : set) canonicalOf[m] = set.front();
      it = canonicalOf.find(unit);
    }
    std::vector<uint64_t>& pooled = groups[it->second][repeatKeyCount(key)];
    // Histograms of one group may differ in length; the pooled vector grows to the longest.
    if (pooled.size() < counts.size()) pooled.resize(counts.size());
    for (size_t i = 0; i < counts.size(); ++i) pooled[i] += counts[i];
  }
  std::string out;
  char buf[64];
  for (const auto& [canonical, byCount] : groups) {
    const int32_t k = int32_t(canonical.size());
    for (const auto& [r, n] : byCount) {
      // Example of the fit: with r=5, minDecay 2 and n[3..7] = 2,20,200,15,0, n[4] joins (20 >=
      // 10, 40 <= 200) and n[6] joins (30 <= 200). n[3] is under 10 and n[7] is 0, so lo=4, hi=6
      // and t=235.
      if (size_t(r) >= n.size()) continue;
      // The counts on either side of r that fall off from it: reads of a
      // different true length would not.
      uint64_t t = n[size_t(r)];
      size_t lo = size_t(r), hi = size_t(r);
      while (lo > 0 && n[lo - 1] >= kMinNeighbourReads && !(double(n[lo - 1]) * minDecay > double(n[lo]))) t += n[--lo];
      while (hi + 1 < n.size() && n[hi + 1] >= kMinNeighbourReads && !(double(n[hi + 1]) * minDecay > double(n[hi])))
        t += n[++hi];
      // A fit needs at least one neighbour on each side, which also keeps n[r-1] and n[r+1] in
      // range for the estimate below.
      if (!(lo < size_t(r) && size_t(r) < hi) || t < uint64_t(std::max(minGroupCount, 0))) continue;
      // The first estimate uses the reads one unit longer (n[r+1]) and one unit shorter (n[r-1])
      // out of t.
      auto [ins, del] = estimateGapQualities(double(n[size_t(r) + 1]), double(n[size_t(r) - 1]), double(t), r, k);
      RepeatSimulation simulation(canonical, r, int32_t(lo), int32_t(hi));
      std::vector<double> observed;
      for (size_t j = lo; j <= hi; ++j) observed.push_back(double(n[j]) / double(t));
      // The fit is given the simulation of lengths lo..hi and the observed fractions, which sum to
      // 1; r - lo marks the reference's place among them.
      fitGapQualities(simulation, ins, del, observed, size_t(r) - lo);
      std::string pairs;
      for (size_t j = lo; j <= hi; ++j) {
        // Each length gets -10*log10 of its fraction; in the example this gives 4:10.70, 5:0.70
        // and 6:11.95.
        std::snprintf(buf, sizeof buf, "%c%zu:%f", j == lo ? '\t' : ',', j,
                      -10 * std::log10(double(n[j]) / double(t)));
        pairs += buf;
      }
      // Every member of the canonical unit's set gets its own line with the same numbers.
      for (const std::string& m : members[canonical]) {
        std::snprintf(buf, sizeof buf, "\t%d\t%d\t%d", r, ins, del);
        out += m + buf + pairs + "\n";
      }
    }
  }
  return out;
}

void HiFiHPModeler::finish() {
  const char* algo = name.c_str();
  // When the stream fails without setting errno, EIO is reported.
  auto write = [algo](const char* what, const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    if (f) f << text;
    if (!f || !f.flush())
      throw RuntimeError(
          ERROR_MESSAGE("%s: Failed open %s %s: %s", algo, what, path.c_str(), std::strerror(errno ? errno : EIO)));
  };
  if (!detail.empty()) write("detail file", detail, formatRepeatCounts(table));
  write("output file", output, fitRepeatModel(table, settings.min_group_count, settings.min_decay));
}

// ---------------------------------------------------------------------------
// Engine

HiFiHPModeler::Engine::Engine(const AlgoContext& ctx, HiFiHPModeler* algo)
    : Algo::Engine(ctx, algo), settings_(algo->settings) {
  // Each engine gets its own copy of every reader, so engines never share reader state.
  for (const auto& cache : algo->knownSites) knownSites_.push_back(std::make_unique<VCFCache>(*cache));
}

void HiFiHPModeler::Engine::begin() {
  Algo::Engine::begin();
  for (auto& cache : knownSites_) cache->setContig(ctx->shard.contig);
}

Algo::Result* HiFiHPModeler::Engine::done() {
  auto* r = new Result;
  // The swap leaves the engine's table empty.
  r->table.swap(table_);
  return r;
}

void HiFiHPModeler::Engine::exec(int32_t a, int32_t b) {
  lo = b;
  const Settings& s = settings_;
  // Without contig data the window is bounded by the shard end instead.
  const uint32_t contigLength = ctx->contig ? ctx->contig->length : uint32_t(b);
  if (!window_.fetch(ctx->reference, ctx->shard.contig, contigLength, uint32_t(a), uint32_t(b),
                     s.max_repeat_unit_size, s.max_repeat_count))
    return;
  ReadList reads;
  ctx->reads->getReads(uint32_t(a), uint32_t(b), int32_t(s.read_flag_mask), reads);
  if (reads.empty()) return;
  std::vector<RepeatSite> sites =
      findRepeatSites(window_, uint32_t(a) + 1, uint32_t(b) + 1, s.max_repeat_unit_size, s.min_repeat_count);
  dropKnownSites(knownSites_, uint32_t(a), uint32_t(b), sites);
  // When phased, only reads tagged with haplotype 1 are used. Every read needs at least
  // min_map_qual, and the noise pileup is built from the same reads.
  auto usable = [&s](const Read& r) { return (!s.phased || haplotypeTag(r) == 1) && r.mapq >= s.min_map_qual; };
  const std::vector<int32_t> noise = eventPileup(window_, reads, usable);
  std::map<int32_t, uint32_t> histogram;
  for (size_t i = 0; i < sites.size(); ++i) {
    const RepeatSite& site = sites[i];
    // sites holds one entry per position from a+1, and an empty unit means no repeat starts there.
    if (site.unit.empty()) continue;
    // The site at index i starts at a+i+1, the same offset given to findRepeatSites.
    const uint32_t first = uint32_t(a) + uint32_t(i) + 1;
    const int32_t k = int32_t(site.unit.size()), length = site.count * k;
    const uint32_t last = first + uint32_t(length);
    histogram.clear();
    uint64_t accepted = 0, rejected = 0;
    for (Read* read : reads) {
      // A read counts only if it covers the whole repeat, from first to last.
      if (!usable(*read) || uint32_t(read->pos) > first || uint32_t(read->end) < last) continue;
      RepeatMeasure m;
      if (!measureRepeat(*read, site, first, window_, noise, m)) {
        ++rejected;
        continue;
      }
      // The measured base length is turned into a unit count by integer division. For example,
      // with unit "AC" at count 6 (12 bases), a delta of -3 gives 9/2 = 4.
      ++histogram[(length + m.delta) / k];
      ++accepted;
    }
    if (kRejectRatioPhased * rejected > accepted || histogram.empty()) continue;
    if (!s.phased && kRejectRatio * rejected > accepted) continue;
    // The reference length must be the most common by a margin, and the
    // next one beside it: otherwise the site is not homozygous for it.
    int32_t top = -1, second = -1;
    uint32_t topReads = 0, secondReads = 0;
    for (const auto& [count, n] : histogram) {
      if (n > topReads) {
        second = top;
        secondReads = topReads;
        top = count;
        topReads = n;
      } else if (n > secondReads) {
        second = count;
        secondReads = n;
      }
    }
    if (top != site.count) continue;
    // A site showing a single length passes. Otherwise the runner-up must be one unit away and at
    // most topReads / min_decay.
    if (histogram.size() > 1 && (std::abs(second - site.count) > 1 || double(secondReads) * s.min_decay > topReads))
      continue;
    uint32_t key = 0;
    if (!repeatKey(site.unit, site.count, key)) continue;  // no key holds it
    std::vector<uint32_t>& counts = table_[key];
    // A new key gets 3*length slots, e.g. 36 for "AC" at count 6; counts beyond that are dropped
    // below.
    if (counts.empty()) counts.assign(size_t(3 * length), 0);
    for (const auto& [count, n] : histogram)
      if (count >= 0 && size_t(count) < counts.size()) counts[size_t(count)] += n;
  }
}

// Registers the modeler under the algorithm name RepeatModel.
static TemplateAlgoBuilder<HiFiHPModeler> repeatModelBuilder("RepeatModel");
