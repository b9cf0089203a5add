/*
 * Sets up the alignment summary algorithm: it parses the one option, opens the metric output with
 * its header line and registers a per-category builder whose metrics use the chosen adapters. The
 * name-keyed builder at the end makes the algorithm available as AlignmentStat.
 */
#include "algo/metrics/AlignmentStat.h"

#include <getopt.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/OptionParser.h"
#include "algo/metrics/AlignmentSummaryMetric.h"
#include "algo/metrics/MetricFile.h"
#include "algo/metrics/MultiLevelMetrics.h"
#include "base/error.h"

namespace {

const OptionSpec kAlignmentStatOptions[] = {
    {"adapter_seq", 1, 0, "Comma separated list of adapters\n(default: 6 illumina adapters)"},
    {nullptr, 0, 0, nullptr},
};

// Repeated entries give the same k-mers, which the builder's set stores once.
const char* const kDefaultAdapters[] = {
    "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
    "AGATCGGAAGAGCGGTTCAGCAGGAATGCCGAGACCGATCTCGTATGCCGTCTTCTGCTTG",
    "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
    "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACNNNNNNNNATCTCGTATGCCGTCTTCTGCTTG",
    "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
    "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG",
};

using CategoryAlignmentSummaryBuilder =
    MultiCategroyReadMetricBuilder<AlignmentSummaryMetric, AlignmentSummaryMetricBuilder>;

// Every piece between commas, empty ones included; an empty value gives none.
std::vector<std::string> splitAdapters(const std::string& value) {
  std::vector<std::string> adapters;
  if (value.empty()) return adapters;
  size_t from = 0;
  // Example: "AC,,GT" gives AC, an empty string and GT; any adapter shorter than 16 bases later
  // yields no k-mers.
  for (size_t comma; (comma = value.find(',', from)) != std::string::npos; from = comma + 1)
    adapters.push_back(value.substr(from, comma - from));
  adapters.push_back(value.substr(from));
  return adapters;
}

}  // namespace

AlignmentStat::AlignmentStat(const AlgoContext& ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argc, argv) {
  std::vector<std::string> adapters(std::begin(kDefaultAdapters), std::end(kDefaultAdapters));
  OptionParser parser;
  parser.addTable(kAlignmentStatOptions);
  // When help is printed the constructor returns before opening any output or adding a factory.
  if (printAlgoHelp(*this, parser,
                 "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                 "         --algo %s [algo_options] aln_metrics.txt\n\n"))
    return;
  const std::string header = metricHeaderLine(ctx, argc, argv, true);
  int index = -1;
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    if (c != 0) throw InvalidArgument(name + ": invalid option " + char(c));
    // Each --adapter_seq replaces the whole list, so the last one given counts; an empty value
    // leaves no adapters, and then no read is counted as an adapter read.
    adapters = splitAdapters(optarg);  // the only option
  }
  openOutput(argc, argv, header);
  addFactory(std::make_unique<CategoryAlignmentSummaryBuilder>(adapters));
}

namespace {
const TemplateAlgoBuilder<AlignmentStat> alignmentStatBuilder("AlignmentStat");
}  // namespace
