/*
 * Reads the coverage options, opens the output file and writes its header line, then lets each
 * walker's engine count its steps into a WgsMetrics of its own. An engine's exec fetches the
 * step's reference bases and its reads, minus unmapped, secondary and QC-failed ones, and passes
 * them to a WgsStepCounter together with the position before which reads add depth only. merge
 * adds each engine result into the run's sums. finish, called once after every merge, turns those
 * sums into the summary and histogram text and writes it. The order is: constructor, engine
 * begin/exec/done per shard, merge per shard, finish.
 */
#include "algo/metrics/WgsMetricsAlgo.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/OptionParser.h"
#include "algo/metrics/MetricFile.h"
#include "base/error.h"
#include "readdata/bam/Contig.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/read/ReadCache.h"

namespace {

// The cap's long name ends in a blank, which the help shows; on the command
// line "--coverage_cap" reaches it as a unique prefix.
const OptionSpec kWgsOptions[] = {
    {"min_map_qual", 1, 0, "Minimum read mapping quality (default: 20)"},
    {"min_base_qual", 1, 0, "Minimum base quality (default: 20)"},
    {"coverage_cap ", 1, 0, "Maximum coverage limit for histogram"},
    {"include_unpaired", 1, 0, "Count unpaired reads, and paired reads with one end\nunmapped (default: false)"},
    {"base_qual_histogram", 1, 0, "Report base quality histogram (default:false)"},
    {"sample_size", 1, 0, "Sample Size used for Theoretical Het Sensitivity\nsampling (default: 10000)"},
    {nullptr, 0, 0, nullptr},
};

// The order matches the rows of kWgsOptions, so the table index that getopt reports selects the
// case below.
enum WgsOption {
  kMinMapQual,
  kMinBaseQual,
  kCoverageCap,
  kIncludeUnpaired,
  kBaseQualHistogram,
  kSampleSize,
};

// Unmapped, secondary and QC-failed reads; supplementary alignments count.
constexpr int32_t kWgsReadMask = 0x304;

}  // namespace

WgsMetricsAlgo::WgsMetricsAlgo(const AlgoContext& ctx, int32_t argc, char** argv) : Algo(ctx, argc, argv) {
  OptionParser parser;
  parser.addTable(kWgsOptions);
  // When help is printed, construction stops here, before any option is read or any file is
  // opened.
  if (printAlgoHelp(*this, parser,
                 "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                 "         --algo %s \\\n         wgs_metrics.txt\n\n"))
    return;
  // The header is built from the command line before getopt walks it.
  const std::string header = metricHeaderLine(ctx, argc, argv, false);
  int index = -1;
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    if (c != 0) throw InvalidArgument(name + ": invalid option" + char(c));
    switch (index) {
      // atoi gives 0 for text that is not a number, so the quality thresholds accept such text as
      // 0; for the cap, 0 is refused below.
      case kMinMapQual: param.minMapQual = std::atoi(optarg); break;
      case kMinBaseQual: param.minBaseQual = std::atoi(optarg); break;
      case kCoverageCap: param.coverageCap = std::atoi(optarg); break;
      case kIncludeUnpaired: param.includeUnpaired = parseMetricBool(name, kWgsOptions[index].name, optarg); break;
      case kBaseQualHistogram: param.baseQualHistogram = parseMetricBool(name, kWgsOptions[index].name, optarg); break;
      case kSampleSize: param.sampleSize = std::atoi(optarg); break;
    }
  }
  const std::string path = metricOutputPath(argc, argv, name);
  // forRun makes cap + 1 depth bins, so a cap of 0 or less is refused before the record is built.
  if (param.coverageCap < 1) throw InvalidArgument(name + ": coverage_cap should be a positive number");
  checkMetricInputs(ctx, name);
  outputFile = createMetricFile(path);
  if (!outputFile)
    throw InvalidArgument(name + ": failed to create output file " + path + ": " + std::strerror(errno));
  outputPath = path;
  std::fprintf(outputFile, "%s\n", header.c_str());
  // The run's record gets its 127 quality bins and cap + 1 depth bins here, so every shard's
  // histograms are added into bins that already exist.
  metrics = WgsMetrics::forRun(param.coverageCap);
}

WgsMetricsAlgo::~WgsMetricsAlgo() {
  // Only a failed run gets here with the file open; the run's clean-up
  // removes it.
  if (outputFile) std::fclose(outputFile);
}

Algo::Engine* WgsMetricsAlgo::createEngine(const AlgoContext& walkerContext) {
  return new Engine(walkerContext, this);
}

// Takes ownership of the engine's result and deletes it when the call returns; only the counts and
// histograms are added.
void WgsMetricsAlgo::merge(const Shard&, Algo::Result* result) {
  std::unique_ptr<Result> shard(static_cast<Result*>(result));
  metrics.accumulate(shard->metrics);
}

void WgsMetricsAlgo::finish() {
  // Needs every merge to be done first: summarize turns the whole run's counts into fractions and
  // statistics.
  metrics.summarize(param.sampleSize);
  const std::string text = metrics.tables(param.baseQualHistogram);
  std::fwrite(text.data(), 1, text.size(), outputFile);
  closeMetricFile(outputFile, name, outputPath);
}

void WgsMetricsAlgo::Engine::begin() {
  Algo::Engine::begin();
  // Each shard starts from zero counts and empty histograms, so one engine's earlier shards do not
  // leak into the result it hands to merge.
  metrics = WgsMetrics();
}

void WgsMetricsAlgo::Engine::exec(int32_t start, int32_t end) {
  // Set before the early returns, so it holds end even for an empty or short step.
  lo = end;
  if (end <= start) return;
  // Sized to the whole step; getSequence may fill less of it.
  ref_.assign(size_t(end - start), 0);
  // A failed fetch throws, naming the reference and the contig; only a
  // step past the contig's end comes back short or empty.
  const char* contig = ctx->contig ? ctx->contig->name : ctx->shard.contig;
  // n is the number of bases actually returned, and it is smaller than end - start only past the
  // contig's end.
  const uint32_t n = ctx->reference->getSequence(contig, uint32_t(start), uint32_t(end), ref_.data());
  if (n == 0) return;
  ReadList reads;
  // Reads are asked for over the n bases that exist, with the unmapped, secondary and QC-failed
  // flags masked out.
  ctx->reads->getReads(uint32_t(start), uint32_t(start) + n, kWgsReadMask, reads);
  // Reads that start before this position add depth in this step but are not counted again for
  // read-level exclusions.
  const uint32_t countFrom = uint32_t(countingBound(ctx->shard, start));
  counter_.count(*param, ref_.data(), n, uint32_t(start), reads, countFrom, metrics);
}

Algo::Result* WgsMetricsAlgo::Engine::done() { return new Result(metrics); }

const TemplateAlgoBuilder<WgsMetricsAlgo> wgsMetricsAlgoBuilder("WgsMetricsAlgo");
