/*
 * Registers InsertSizeMetricAlgo. The constructor parses three options into an
 * InsertSizeMetricBuilder, opens the output named by the remaining word and hands the builder over
 * as the factory whose metrics do the counting.
 */
#include "algo/metrics/InsertSizeMetricAlgo.h"

#include <getopt.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "algo/OptionParser.h"
#include "algo/metrics/InsertSizeMetric.h"
#include "algo/metrics/MetricFile.h"
#include "base/error.h"
#include "base/textutil.h"

namespace {

const OptionSpec kInsertSizeOptions[] = {
    {"deviation", 1, 0, "Maximum multiples of standard deviation before it is cut (Default: 10)"},
    {"hist_width", 1, 0, "Histogram width (Default: 0 for automatically determined)"},
    {"min_read_ratio", 1, 0,
     "Minimum ratio of reads for a read category to be included in the output histogram (Default 0.05)"},
    {nullptr, 0, 0, nullptr},
};
// Option indices as the parser reports them. They follow the table's order (deviation, hist_width,
// min_read_ratio), so reordering one requires reordering the other.
enum { kDeviation, kHistWidth, kMinReadRatio };

double parseDoubleOption(const std::string& name, const char* option, const char* text, double low, double high) {
  double value = 0;
  // parseDoubleInRange returns EINVAL for text that is not a number and another nonzero status for
  // a value outside [low, high]; the second case gets the range wording.
  const int32_t status = parseDoubleInRange(text, low, high, value);
  if (status == EINVAL) throw InvalidArgument(ERROR_MESSAGE("%s: Invalid %s value %s.\n", name.c_str(), option, text));
  if (status != 0)
    throw InvalidArgument(ERROR_MESSAGE("%s: %s value %s is %s.\n", name.c_str(), option, text,
                                        describeDoubleRange(low, high).c_str()));
  return value;
}

// A count in [0, 2^31): decimal, "0x" hexadecimal or leading-0 octal; what
// follows the number is ignored.
int32_t parseWidth(const std::string& name, const char* text) {
  char* end = nullptr;
  // Cleared first because strtol sets errno only on failure, so a stale value would look like an
  // error.
  errno = 0;
  const long value = std::strtol(text, &end, 0);
  const bool overflow = (value == LONG_MAX || value == LONG_MIN) && errno == ERANGE;
  const bool failed = overflow || (value == 0 && errno != 0);
  // No digits consumed means invalid text. "0x10" gives 16, "12abc" gives 12, and "-1" falls
  // through to the range error below.
  if (!failed && end == text)
    throw InvalidArgument(ERROR_MESSAGE("%s: Invalid %s value %s.\n", name.c_str(), "hist_width", text));
  if (failed || value < 0 || value > INT32_MAX)
    throw InvalidArgument(ERROR_MESSAGE("%s: %s value %s is %s.\n", name.c_str(), "hist_width", text,
                                        "not an integer >= 0"));
  return int32_t(value);
}

}  // namespace

InsertSizeMetricAlgo::InsertSizeMetricAlgo(const AlgoContext& ctx, int argc, char** argv)
    : ReadMetricsAlgo(ctx, argc, argv) {
  OptionParser parser;
  parser.addTable(kInsertSizeOptions);
  if (printAlgoHelp(*this, parser,
                 "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                 "\t\t  --algo %s is_metrics\n\n"))
    return;
  const std::string header = metricHeaderLine(ctx, argc, argv, false);
  auto builder = std::make_unique<InsertSizeMetricBuilder>();
  int index = -1;
  // Long options return 0 with their table position in index; any other return, such as an unknown
  // option, throws.
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    if (c != 0) throw InvalidArgument(name + ": unknown option");
    switch (index) {
      case kDeviation: builder->deviation = parseDoubleOption(name, "deviation", optarg, 0, DBL_MAX); break;
      // min_read_ratio is limited to [0, 0.5]; deviation may be any non-negative value.
      case kMinReadRatio: builder->minReadRatio = parseDoubleOption(name, "min_read_ratio", optarg, 0, 0.5); break;
      case kHistWidth: builder->histWidth = parseWidth(name, optarg); break;
      default: throw InvalidArgument(name + ": unknown option");
    }
  }
  // Reached only once every option has parsed, so a bad option throws before openOutput runs.
  openOutput(argc, argv, header);
  addFactory(std::move(builder));
}

namespace {
// Static registration under the name given after --algo.
const TemplateAlgoBuilder<InsertSizeMetricAlgo> insertSizeMetricAlgoBuilder("InsertSizeMetricAlgo");
}  // namespace
