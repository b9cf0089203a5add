/*
 * Parses the option segment shared by the base-count metrics. It checks for help first and builds
 * the header line before any option is read. Each option is matched against the switches, and the
 * output is opened last with that header.
 */
#include "algo/metrics/BaseMetrics.h"

#include <cstdio>
#include <string>

#include "algo/metrics/MetricFile.h"
#include "base/error.h"

bool setUpBaseMetricAlgo(ReadMetricsAlgo& algo, int argc, char** argv, const char* usage,
                         const OptionSpec* options, const std::vector<BoolSwitch>& switches) {
  OptionParser parser;
  parser.addTable(options);
  const std::string& name = algo.name;
  if (printAlgoHelp(algo, parser, usage)) return false;
  const std::string header = metricHeaderLine(*algo.ctx, argc, argv, false);
  int index = -1;
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    if (c != 0) throw InvalidArgument(name + ": unknown option");
    const char* option = options[index].name;
    for (const BoolSwitch& s : switches) {
      // An option in the table but missing from `switches` is accepted and has no effect. A name
      // listed twice in `switches` sets every flag that carries it.
      if (std::string(option) == s.option) *s.flag = parseMetricBool(name, option, optarg);
    }
  }
  algo.openOutput(argc, argv, header);
  return true;
}
