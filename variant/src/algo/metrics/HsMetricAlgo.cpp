/*
 * Builds the capture metric algorithm from its command line. The options are parsed into
 * HsMetricOptions, the output file is opened and its header written, and both interval files are
 * loaded and merged into the builder's design. The contigs are then checked against the reference,
 * the design is indexed, and each target's GC fraction is read from the reference before the
 * builder is passed on. Metrics point into the design, so it must be complete before addFactory.
 */
#include "algo/metrics/HsMetricAlgo.h"

#include <getopt.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "algo/OptionParser.h"
#include "algo/metrics/HsMetric.h"
#include "algo/metrics/MetricFile.h"
#include "base/error.h"
#include "readdata/bam/Contig.h"
#include "readdata/fasta/FAHandle.h"

namespace {

// getopt reports a long option by its place in this table, so the order must match HsOption.
const OptionSpec kHsOptions[] = {
    {"targets_list", 1, 0, "Targets location interval list file"},
    {"baits_list", 1, 0, "Baits location interval list file"},
    {"clip_overlapping_reads", 1, 0, "Clip overlapping reads (default: true)"},
    {"min_map_qual", 1, 0, "Minimum read mapping quality (default: 20)"},
    {"min_base_qual", 1, 0, "Minimum base quality (default: 20)"},
    {"coverage_cap", 1, 0, "Maximum coverage limit for histogram"},
    {nullptr, 0, 0, nullptr},
};
enum HsOption { kTargetsList, kBaitsList, kClipOverlappingReads, kMinMapQual, kMinBaseQual, kCoverageCap };

// Depths are kept in 16 bits, and the histogram has a row per depth up to
// the cap: a cap outside [0, 32767] has no histogram row to count into.
int32_t parseCoverageCap(const std::string& name, const char* text) {
  // errno is cleared so that ERANGE reflects only this call. Text that is not a number parses as 0
  // and is accepted.
  errno = 0;
  const long value = std::strtol(text, nullptr, 10);
  if (errno == ERANGE || value < 0 || value > 32767)
    throw InvalidArgument(name + ": coverage_cap must be an integer from 0 to 32767, not " + text);
  return int32_t(value);
}

// The merged intervals of one file; InvalidArgument when it cannot be read
// or is neither a Picard interval list nor a BED file.
std::unique_ptr<IntervalList> loadIntervals(const std::string& name, const std::string& path,
                                            IntervalList::TargetMap& out) {
  auto list = std::make_unique<IntervalList>();
  if (!list->load(path)) throw InvalidArgument(name + ": cannot open interval list file " + path);
  // Merging comes before getTargets, so the maps hold sorted, non-overlapping intervals.
  list->sortAndMerge();
  if (!list->getTargets(out)) throw InvalidArgument(name + ": invalid interval list file " + path);
  return list;
}

// The bait file's name without its directory and extension.  The extension
// is cut first, so a dot in a directory of an extension-less path cuts there.
std::string baitSetName(std::string path) {
  // Example: "/x/v1.2/baits" loses ".2/baits" and yields "v1"; "/x/baits.interval_list" yields
  // "baits".
  const size_t dot = path.rfind('.');
  if (dot != std::string::npos) path.resize(dot);
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

HsMetricAlgo::HsMetricAlgo(const AlgoContext& ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argc, argv) {
  OptionParser parser;
  parser.addTable(kHsOptions);
  // When help is printed, the constructor returns with nothing set up.
  if (printAlgoHelp(*this, parser,
                 "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                 "         --algo %s --targets_list targets --baits_list baits \\\n"
                 "         hs_metrics.txt\n\n"))
    return;
  HsMetricOptions options;
  // The header is built from the full argument list before getopt works through it.
  const std::string header = metricHeaderLine(ctx, argc, argv, false);
  std::string targetsPath, baitsPath;
  int index = -1;
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    // A nonzero result means no long option from the table was recognised.
    if (c != 0) throw InvalidArgument(name + ": invalid option " + char(c));
    switch (index) {
      case kTargetsList: targetsPath = optarg; break;
      case kBaitsList: baitsPath = optarg; break;
      case kClipOverlappingReads:
        if (strcasecmp(optarg, "true") == 0) options.clipOverlappingReads = true;
        else if (strcasecmp(optarg, "false") == 0) options.clipOverlappingReads = false;
        else throw InvalidArgument(name + ": clip_overlapping_reads possible values: {true, false} ");
        break;
      // Text that is not a number gives 0 from atoi, which lets every read or base pass.
      case kMinMapQual: options.minMapQual = std::atoi(optarg); break;
      case kMinBaseQual: options.minBaseQual = std::atoi(optarg); break;
      case kCoverageCap: options.coverageCap = parseCoverageCap(name, optarg); break;
    }
  }
  const std::string path = metricOutputPath(argc, argv, name);
  checkMetricInputs(ctx, name);
  if (targetsPath.empty() && baitsPath.empty())
    throw InvalidArgument(name + ": missing options --targets_list and --baits_list");
  // Either list stands in for the missing one, so targets and baits can be the same file.
  if (targetsPath.empty()) targetsPath = baitsPath;
  if (baitsPath.empty()) baitsPath = targetsPath;
  outputFile = openMetricFile(path, name);
  outputPath = path;
  std::fprintf(outputFile, "%s\n", header.c_str());

  // The builder owns the design, and metrics hold pointers into it, so it must be filled before
  // addFactory.
  auto builder = std::make_unique<HsMetricBuilder>(options);
  CaptureDesign& design = builder->design;
  targetIntervals = loadIntervals(name, targetsPath, design.targetMap);
  baitIntervals = loadIntervals(name, baitsPath, design.baitMap);
  // These are the counts before merging; CaptureDesign keeps them alongside the merged maps.
  design.targetCount = targetIntervals->count;
  design.baitCount = baitIntervals->count;

  std::vector<Contig> contigs;
  std::map<std::string, int32_t> contigIndex;
  ctx.reference->getContigs(contigs, contigIndex);
  if (targetIntervals->checkContigs(contigs) < 1)
    throw RuntimeError(name + ": the contigs in target list don't match the reference");
  if (baitIntervals->checkContigs(contigs) < 1)
    throw RuntimeError(name + ": the contigs in baits list don't match the reference");

  design.baitSetName = baitSetName(baitsPath);
  for (const Contig& c : contigs) design.genomeSize += c.length;
  // index sizes targetGc, so it must run after both maps are loaded and before the GC loop below.
  design.index();
  std::string bases;
  for (size_t t = 0; t < design.targets.size(); ++t) {
    const IntervalList::Entry& e = *design.targets[t];
    // at throws std::out_of_range if a target names a contig missing from the reference.
    const uint32_t length = contigs[size_t(contigIndex.at(e.contig))].length;
    // A target is clamped to its contig's length. One that lies wholly past the end keeps the 0.5
    // default.
    const uint32_t end = std::min(e.end, length);
    if (e.start >= end) continue;
    bases.assign(end - e.start, '\0');
    // A fetch cut short leaves NUL bytes, which count as no G or C.
    (void)ctx.reference->getSequence(e.contig, e.start, end, bases.data());
    design.targetGc[t] = gcFraction(bases.data(), bases.size());
  }
  // The factory takes ownership, so the design lives as long as the metrics made from it.
  addFactory(std::move(builder));
}

namespace {
// Registers the algorithm under the name "HsMetricAlgo".
const TemplateAlgoBuilder<HsMetricAlgo> hsMetricAlgoBuilder("HsMetricAlgo");
}  // namespace
