/*
 * Measures how read starts depend on the GC content of the reference. The constructor parses
 * options, builds the accumulation categories and works out once, for each read group, which
 * categories it feeds. Each engine step fetches its reads and extends a sliding array of window GC
 * values over the positions those reads and the step need. It counts the windows whose start lies
 * inside the shard, then hands every read, with its window's GC, to GCBiasMetric::accumulateRead.
 * The engine's gcArray, arrayStart and window state carry over between the steps of a region, and
 * begin resets them.
 */
#include "algo/metrics/GCBias.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "algo/OptionParser.h"
#include "algo/metrics/MetricFile.h"
#include "base/error.h"
#include "readdata/bam/Contig.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/read/ReadCache.h"

const char* const kAccumAllReads = "ALL_READS";
const char* const kAccumSample = "SAMPLE";
const char* const kAccumLibrary = "LIBRARY";
const char* const kAccumReadGroup = "READ_GROUP";

namespace {

// The order of entries must match GCBiasOption, because getopt reports the index of the matched
// entry and the constructor switches on that index; the all-null entry ends the table.
const OptionSpec kGCBiasOptions[] = {
    {"summary", 1, 0, "GCBias summary metrics file"},
    {"accum_level", 1, 0, "accumulation levels, possible values\n{ALL_READS, SAMPLE, LIBRARY, READ_GROUP}"},
    {"also_ignore_duplicates", 0, 0, "output metrics when only unique reads are used"},
    {nullptr, 0, 0, nullptr},
};

enum GCBiasOption { kSummary, kAccumLevel, kAlsoIgnoreDuplicates };

constexpr const char* kAllReadsName = "All Reads";
constexpr const char* kUnknownName = "unknown";

// Rows are cut to what this buffer holds, terminator included.
constexpr size_t kRowBuffer = 2048;

const char* readsUsed(const GCBiasCategory& c) { return c.uniqueOnly ? "UNIQUE" : "ALL"; }

// The SAMPLE, LIBRARY and READ_GROUP columns: the category's name in the
// column of its level.
struct LevelColumns {
  const char* sample = "";
  const char* library = "";
  const char* readGroup = "";
  // A category at ALL_READS leaves all three columns empty. The pointers borrow the category's
  // string, so the object must not outlive the category.
  explicit LevelColumns(const GCBiasCategory& c) {
    if (c.level == kAccumSample) sample = c.name.c_str();
    else if (c.level == kAccumLibrary) library = c.name.c_str();
    else if (c.level == kAccumReadGroup) readGroup = c.name.c_str();
  }
};

// The reference position of the window a read is assigned to: one base after
// a forward read's start, a window length before a reverse read's end.
inline int32_t assignedPosition(const Read& read, int32_t windowSize) {
  // Example with window 100: a forward read at pos 1000 is assigned to 1001, and a reverse read
  // ending at 1500 is assigned to 1400.
  return read.isReverse() ? read.end - windowSize : read.pos + 1;
}

// A shard with no contig is treated like the unplaced NO_COOR shard.
bool isNoCoor(const Shard& shard) { return !shard.contig || std::strcmp(shard.contig, "NO_COOR") == 0; }

}  // namespace

// ------------------------------------------------------------ categories

std::set<std::string> parseAccumLevels(const std::string& text) {
  std::set<std::string> words;
  size_t from = 0;
  // Example: "SAMPLE,,LIBRARY" gives {"", "LIBRARY", "SAMPLE"}, and empty text gives {""}. The
  // result replaces the default set, but ALL_READS categories are built regardless.
  for (size_t comma; (comma = text.find(',', from)) != std::string::npos; from = comma + 1)
    words.insert(text.substr(from, comma - from));
  words.insert(text.substr(from));
  return words;
}

const char* accumLevelDisplayName(const std::string& level) {
  if (level == kAccumAllReads) return "All Reads";
  if (level == kAccumLibrary) return "Library";
  if (level == kAccumSample) return "Sample";
  // Any other word, including an unknown one, falls through to "Read Group".
  return "Read Group";
}

std::string readGroupNameAt(const std::string& level, const ReadGroupInfo* readGroup) {
  const char* name = nullptr;
  if (readGroup) {
    if (level == kAccumSample) name = readGroup->sample;
    else if (level == kAccumLibrary) name = readGroup->library;
    else name = readGroup->platformUnit ? readGroup->platformUnit : readGroup->id;
  }
  // A null read group, or one lacking the field for this level, yields "unknown".
  return name ? name : kUnknownName;
}

std::vector<GCBiasCategory> buildGCBiasCategories(const GCBiasParam& param,
                                                  const std::vector<ReadGroupInfo>& readGroups) {
  std::vector<GCBiasCategory> out;
  // Each category is immediately followed by its uniqueOnly twin when --also_ignore_duplicates is
  // set, so the two stay adjacent.
  auto add = [&](const char* level, const std::string& name) {
    out.push_back({level, false, name});
    if (param.alsoIgnoreDuplicates) out.push_back({level, true, name});
  };
  add(kAccumAllReads, kAllReadsName);
  for (const char* level : {kAccumSample, kAccumLibrary, kAccumReadGroup}) {
    if (!param.accumLevels.count(level)) continue;
    // Names are deduplicated per level: two read groups with sample S1 give one SAMPLE category,
    // and several groups lacking a library share one "unknown" LIBRARY category.
    std::set<std::string> seen;
    for (const ReadGroupInfo& rg : readGroups) {
      const std::string name = readGroupNameAt(level, &rg);
      if (seen.insert(name).second) add(level, name);
    }
  }
  return out;
}

const std::vector<int32_t>& GCBiasParam::categoriesOf(const ReadGroupInfo* readGroup) const {
  const size_t last = categoriesOfReadGroup.size() - 1;
  // A null group, a negative index or an index past the table all fall back to the last entry, the
  // one for reads without a read group. Example with 3 groups (4 entries): index 7 maps to entry
  // 3.
  const size_t i = readGroup && readGroup->index >= 0 ? std::min(size_t(readGroup->index), last) : last;
  return categoriesOfReadGroup[i];
}

namespace {

// For every read group, and last for a read without one, the categories
// whose reads it gives: names are compared once here instead of per read.
std::vector<std::vector<int32_t>> categoriesByReadGroup(const std::vector<GCBiasCategory>& categories,
                                                        const std::vector<ReadGroupInfo>& readGroups) {
  // The extra final slot uses a null read group, so its name is "unknown" at every level. It
  // therefore joins the "unknown" categories that read groups lacking a field produced.
  std::vector<std::vector<int32_t>> out(readGroups.size() + 1);
  for (size_t g = 0; g <= readGroups.size(); ++g) {
    const ReadGroupInfo* rg = g < readGroups.size() ? &readGroups[g] : nullptr;
    for (size_t c = 0; c < categories.size(); ++c) {
      const GCBiasCategory& cat = categories[c];
      // ALL_READS categories match every entry, the no-group entry included.
      if (cat.level == kAccumAllReads || readGroupNameAt(cat.level, rg) == cat.name)
        out[g].push_back(int32_t(c));
    }
  }
  return out;
}

}  // namespace

// ------------------------------------------------------------ metric

GCBiasMetric::GCBiasMetric(const GCBiasParam* param)
    : param(param), stats(param->categories->size()), reported(param->categories->size(), 0) {}

void GCBiasMetric::addRead(Read&, const std::string&, int32_t) {
  // Reads need their window's GC, which only accumulateRead receives.
  throw RuntimeError("Not support handleRead in GCBiasMetric");
}

void GCBiasMetric::merge(const ReadMetrics& other) {
  // The other metric is assumed to be a GCBiasMetric built from the same param, so stats have
  // equal length.
  const auto& o = static_cast<const GCBiasMetric&>(other);
  for (int32_t gc = 0; gc < kGcBins; ++gc) windows[gc] += o.windows[gc];
  for (size_t c = 0; c < stats.size(); ++c) stats[c].merge(o.stats[c]);
}

void GCBiasMetric::reset() {
  windows.fill(0);
  for (GCBiasCategoryStats& s : stats) s.reset();
}

void GCBiasMetric::finalize() {
  for (size_t c = 0; c < stats.size(); ++c) {
    // Windows are counted once in the metric, so they are copied into each category before it
    // derives its rows. reported is set only when finalize returns 1; a repeated finalize returns
    // -1 and leaves it as it was.
    stats[c].windows = windows;
    if (stats[c].finalize() == 1) reported[c] = 1;
  }
}

void GCBiasMetric::getTitles(std::vector<std::string>& titles) const {
  titles.assign(1,
                "ACCUMULATION_LEVEL\tREADS_USED\tGC\tWINDOWS\tREAD_STARTS\tMEAN_BASE_QUALITY\t"
                "NORMALIZED_COVERAGE\tERROR_BAR_WIDTH\tSAMPLE\tLIBRARY\tREAD_GROUP");
}

void GCBiasMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
  lines.assign(1, {});
  char row[kRowBuffer];
  for (size_t c = 0; c < stats.size(); ++c) {
    if (!reported[c]) continue;
    const GCBiasCategory& cat = (*param->categories)[c];
    const LevelColumns columns(cat);
    for (const GCBiasDetailRow& r : stats[c].rows) {
      // Rows longer than kRowBuffer are truncated by snprintf.
      std::snprintf(row, sizeof row, "%s\t%s\t%d\t%ld\t%ld\t%d\t%lf\t%lf\t%s\t%s\t%s",
                    accumLevelDisplayName(cat.level), readsUsed(cat), r.gc, long(r.windows), long(r.readStarts),
                    r.meanBaseQuality, r.normalizedCoverage, r.errorBarWidth, columns.sample, columns.library,
                    columns.readGroup);
      lines[0].emplace_back(row);
    }
  }
}

void GCBiasMetric::getSummaryTitle(std::string& text) const {
  text =
      "ACCUMULATION_LEVEL\tREADS_USED\tWINDOW_SIZE\tTOTAL_CLUSTERS\tALIGNED_READS\tAT_DROPOUT\tGC_DROPOUT\t"
      "GC_NC_0_19\tGC_NC_20_39\tGC_NC_40_59\tGC_NC_60_79\tGC_NC_80_100\tSAMPLE\tLIBRARY\tREAD_GROUP";
}

void GCBiasMetric::getSummaryTextOutputs(std::vector<std::string>& lines) const {
  lines.clear();
  char row[kRowBuffer];
  for (size_t c = 0; c < stats.size(); ++c) {
    if (!reported[c]) continue;
    const GCBiasCategory& cat = (*param->categories)[c];
    const GCBiasCategoryStats& s = stats[c];
    const LevelColumns columns(cat);
    const auto& nc = s.normalizedCoverageByRange;
    std::snprintf(row, sizeof row, "%s\t%s\t%d\t%ld\t%ld\t%lf\t%lf\t%lf\t%lf\t%lf\t%lf\t%lf\t%s\t%s\t%s",
                  accumLevelDisplayName(cat.level), readsUsed(cat), param->windowSize, long(s.totalClusters),
                  long(s.alignedReads), s.atDropout, s.gcDropout, nc[0], nc[1], nc[2], nc[3], nc[4], columns.sample,
                  columns.library, columns.readGroup);
    lines.emplace_back(row);
  }
}



void GCBiasMetric::accumulateRead(Read& read, const std::string& reference, int32_t referenceStart,
                                  const std::vector<int8_t>& gcArray, int32_t arrayStart) {
  // A record without bases counts nowhere, not even as a cluster.
  if (read.len == 0) return;
  // The flags follow SAM: 0x400 duplicate, 0x1 paired, 0x40 first of pair, 0x4 unmapped.
  const bool duplicate = read.flag & 0x400;
  // A pair is one cluster, counted at its first read.
  const bool cluster = !(read.flag & 0x1) || (read.flag & 0x40);
  const bool mapped = !(read.flag & 0x4);
  int32_t gc = kGcUnknown;
  if (mapped) {
    // Positions outside the array were never evaluated: no read start.
    const int64_t p = assignedPosition(read, param->windowSize);
    const int64_t i = p - arrayStart;
    // p > 0 excludes position 0 and negative positions. Example: a reverse read ending at 80 with
    // window 100 has p = -20, so its GC stays unknown.
    if (p > 0 && i >= 0 && i < int64_t(gcArray.size())) gc = gcArray[size_t(i)];
  }
  // Errors are computed lazily, at most once per read, and only if some category will count it at
  // a known GC.
  int32_t errors = -1;
  for (int32_t c : param->categoriesOf(read.readGroup)) {
    // A duplicate still counts in the ALL twins and skips only the UNIQUE ones.
    if (duplicate && (*param->categories)[size_t(c)].uniqueOnly) continue;
    GCBiasCategoryStats& s = stats[size_t(c)];
    // Unmapped reads still add a cluster; the bool adds 0 or 1.
    s.totalClusters += cluster;
    if (!mapped) continue;
    ++s.alignedReads;
    // A mapped read whose window GC is unknown counts as aligned but adds no read start.
    if (gc < 0) continue;
    if (errors < 0) errors = countMismatchesWithInsDel(read, reference, referenceStart);
    ++s.readStarts[gc];
    s.bases[gc] += read.len;
    s.errors[gc] += errors;
  }
}

// ------------------------------------------------------------ engine

GCBias::Engine::Engine(const AlgoContext& ctx, GCBias* algo) : ReadMetricsAlgo::Engine(ctx, algo) {}

void GCBias::Engine::begin() {
  ReadMetricsAlgo::Engine::begin();
  // Clearing firstRange makes the region's first step rebuild the array and restart the sliding
  // window.
  gcArray.clear();
  arrayStart = 0;
  window = GcWindowState();
  firstRange = true;
}

void GCBias::Engine::exec(int32_t pos, int32_t end) {
  lo = end;
  const int32_t bound = countingBound(ctx->shard, pos);
  reads_.clear();
  ctx->reads->getReads(uint32_t(pos), uint32_t(end), int32_t(owner->readFlagMask), reads_);
  // Reads starting before the counting bound are dropped; the bound is also passed to feedReads as
  // windowStart.
  reads_.remove_if([bound](const Read* r) { return r->pos < bound; });
  int32_t windowEnd = 0;
  // windowEnd is the furthest read end, or 0 when the step has no reads.
  for (const Read* r : reads_) windowEnd = std::max(windowEnd, r->end);
  feedReads(reads_, bound, end, windowEnd);
}

void GCBias::Engine::feedReads(const ReadList& reads, int32_t windowStart, int32_t stepEnd, int32_t windowEnd) {
  auto& metric = static_cast<GCBiasMetric&>(*metrics[0]);
  const int32_t w = metric.param->windowSize;
  if (isNoCoor(ctx->shard)) {
    // Unplaced reads have no window: they count as clusters only.
    gcArray.clear();
    reference_.clear();
    for (Read* r : reads) metric.accumulateRead(*r, reference_, 0, gcArray, 0);
    return;
  }

  // The array must hold the window of every read's assigned position, and
  // every position of the step.
  int32_t lowest = INT_MAX, highest = INT_MIN, firstBase = INT_MAX;
  for (const Read* r : reads) {
    const int32_t p = assignedPosition(*r, w);
    lowest = std::min(lowest, p);
    highest = std::max(highest, p);
    firstBase = std::min(firstBase, r->pos);
  }
  // Example: stepEnd 2000, furthest read end 2150 and highest assigned position 2050 give E =
  // 2150.
  const int32_t E = std::max({stepEnd, windowEnd, reads.empty() ? 0 : highest + 1});
  int32_t A, G;
  if (firstRange) {
    // At a region's first step the counting bound may lie far in front of
    // the shard; only the positions that reads are assigned to are needed,
    // and a reverse read of any later step is assigned at most one window
    // length in front of the shard.
    firstRange = false;
    // Example: shard start 10000, w 100 and lowest 9950 give A = 9900. With no reads, lowest stays
    // INT_MAX, so A = shard start - w, clamped at 0.
    A = std::max(0, std::min(int32_t(ctx->shard.start) - w, lowest));
    // A fresh state makes the first window be counted in full. G = A evaluates every position of
    // the new array.
    gcArray.assign(size_t(std::max(E - A, 0)), kGcUnknown);
    window = GcWindowState();
    G = A;
  } else {
    // Reads of later steps start at or after the step; their windows start
    // at most one window length before it.
    const int32_t P = arrayStart + int32_t(gcArray.size());
    A = std::max(arrayStart, std::min(windowStart - w, lowest));
    // Positions before A are dropped, and the min guards against erasing past the end. Example:
    // arrayStart 9900, A 10400 and size 600 erase 500 entries.
    gcArray.erase(gcArray.begin(), gcArray.begin() + std::min(A - arrayStart, int32_t(gcArray.size())));
    // The array keeps everything up to P and grows to E if E is larger; new slots are unknown
    // until evaluated.
    gcArray.resize(size_t(std::max(E, P) - A), kGcUnknown);
    G = P;
  }
  arrayStart = A;

  // A window that would pass the contig's end, or end exactly at it, is
  // not evaluated.
  const int64_t contigLength = ctx->contig ? int64_t(ctx->contig->length) : 0;
  // Example: contig length 5000 and w 100 give evalEnd <= 4900, so the last evaluated window is
  // [4899, 4999). With no contig the length is 0, evalEnd is negative and nothing is evaluated.
  const int32_t evalEnd = int32_t(std::min<int64_t>(E, contigLength - w));
  // The fetched slice must cover every read's bases, for error counting, and every newly evaluated
  // window. With no reads, firstBase is INT_MAX, so the slice starts at G.
  const int32_t refStart = std::min(G, firstBase);
  const int32_t refEnd = std::max(G < evalEnd ? evalEnd + w - 1 : 0, windowEnd);
  fetchReferenceWindow(*ctx, refStart, refEnd, reference_);

  const int32_t shardStart = int32_t(ctx->shard.start), shardEnd = int32_t(ctx->shard.end);
  // i runs consecutively from G, so each call after the first moves the window by exactly one
  // base.
  for (int32_t i = G; i < evalEnd; ++i) {
    const int32_t gc = computeWindowGc(reference_, refStart, i, i + w, window);
    gcArray[size_t(i - A)] = int8_t(gc);
    // Only window starts inside the shard are counted, so overlapping arrays of neighbouring
    // shards do not count a position twice. Position 0 is skipped, as in accumulateRead.
    if (gc != kGcUnknown && i >= shardStart && i < shardEnd && i != 0) metric.addWindow(gc);
  }
  // Reads are counted only after the array holds every position they can be assigned to.
  for (Read* r : reads) metric.accumulateRead(*r, reference_, refStart, gcArray, arrayStart);
}

// ------------------------------------------------------------ algorithm

namespace {
TemplateAlgoBuilder<GCBias> gcBiasBuilder("GCBias");
}

GCBias::GCBias(const AlgoContext& ctx, int32_t argc, char** argv) : ReadMetricsAlgo(ctx, argc, argv) {
  OptionParser parser;
  parser.addTable(kGCBiasOptions);
  // In help mode the constructor returns before any file is opened, and finish relies on
  // outputFile staying unset.
  if (printAlgoHelp(*this, parser,
                 "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                 "         --algo %s --summary gc_summary.txt gc_metrics.txt\n\n"))
    return;
  const std::string header = metricHeaderLine(ctx, argc, argv, false);
  int index = -1;
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    // Only the table's long options are accepted; any other getopt code is rejected.
    if (c != 0) throw InvalidArgument(std::string("GCBias: invalid option ") + char(c));
    switch (index) {
      case kSummary: summaryPath = optarg; break;
      // A repeated --accum_level replaces the earlier set.
      case kAccumLevel: param.accumLevels = parseAccumLevels(optarg); break;
      case kAlsoIgnoreDuplicates: param.alsoIgnoreDuplicates = true; break;
    }
  }
  outputPath = metricOutputPath(argc, argv, name);
  checkMetricInputs(ctx, name);
  if (summaryPath.empty()) throw InvalidArgument(name + ": missing option --summary");
  outputFile = openMetricFile(outputPath);
  summaryFile = openMetricFile(summaryPath);
  std::fprintf(outputFile, "%s\n", header.c_str());
  std::fprintf(summaryFile, "%s\n", header.c_str());

  // A static empty list keeps the reference valid when there is no header.
  static const std::vector<ReadGroupInfo> kNoReadGroups;
  const std::vector<ReadGroupInfo>& readGroups =
      ctx.reads && ctx.reads->header ? ctx.reads->header->readGroups : kNoReadGroups;
  categories = buildGCBiasCategories(param, readGroups);
  // The builder copies param with this pointer, so the categories member must outlive every
  // metric.
  param.categories = &categories;
  param.categoriesOfReadGroup = categoriesByReadGroup(categories, readGroups);
  addFactory(std::make_unique<GCBiasMetricMetricBuilder>(param));
}

GCBias::~GCBias() {
  if (summaryFile) std::fclose(summaryFile);
}

Algo::Engine* GCBias::createEngine(const AlgoContext& walkerContext) { return new Engine(walkerContext, this); }

void GCBias::finish() {
  if (!outputFile) return;  // help mode
  auto& total = static_cast<GCBiasMetric&>(*totalMetrics[0]);
  // Finalizing the total fills the derived values that both the summary here and the detail rows
  // read.
  total.finalize();
  std::string title;
  total.getSummaryTitle(title);
  std::vector<std::string> rows;
  total.getSummaryTextOutputs(rows);
  std::fprintf(summaryFile, "%s\n", title.c_str());
  for (const std::string& row : rows) std::fprintf(summaryFile, "%s\n", row.c_str());
  // A blank line ends the summary table.
  std::fputc('\n', summaryFile);
  closeMetricFile(summaryFile, name, summaryPath);
  ReadMetricsAlgo::finish();
}
