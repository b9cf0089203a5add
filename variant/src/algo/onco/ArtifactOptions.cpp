/*
 * Parses numeric option texts into checked integers and reals, and refuses bad text or
 * out-of-range values with InvalidArgument messages built by two local helpers.
 * artifactOutputAndInputs runs after getopt and checks the one word left on the command line, then
 * the inputs the artifact models require.
 */
#include "algo/onco/ArtifactOptions.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdlib>

#include <getopt.h>

#include "algo/OptionParser.h"
#include "algo/algo.h"
#include "base/error.h"

namespace {

[[noreturn]] void invalid(const std::string& algo, const char* option, const char* text) {
  throw InvalidArgument(ERROR_MESSAGE("%s: Invalid %s value %s.\n", algo.c_str(), option, text));
}

[[noreturn]] void outside(const std::string& algo, const char* option, const char* text, const std::string& range) {
  throw InvalidArgument(ERROR_MESSAGE("%s: %s value %s is %s.\n", algo.c_str(), option, text, range.c_str()));
}

}  // namespace

// strtoll with base 0 takes the leading number: "0x20" gives 32, "012" gives 10 and "12abc" gives
// 12, while "abc" leaves end at text and is refused as invalid.
int32_t artifactIntOption(const std::string& algo, const char* option, const char* text, int32_t lo, int32_t hi) {
  char* end = nullptr;
  // strtoll sets errno only on overflow and never clears it, so it is reset first to keep an older
  // ERANGE from being taken as this call's.
  errno = 0;
  const long long v = std::strtoll(text, &end, 0);
  if (end == text) invalid(algo, option, text);
  // v is a long long, so values beyond int32 are compared exactly; ERANGE covers text beyond even
  // long long.
  if (errno == ERANGE || v < lo || v > hi) {
    std::string range;
    // With lo 1 and hi INT32_MAX the text is "not an integer >= 1"; with both ends finite, for
    // example 0 and 100, it is "out of range [0, 100]".
    if (hi == INT32_MAX && lo != -INT32_MAX) range = "not an integer >= " + std::to_string(lo);
    else if (lo == -INT32_MAX && hi != INT32_MAX) range = "not an integer <= " + std::to_string(hi);
    else range = "out of range [" + std::to_string(lo) + ", " + std::to_string(hi) + "]";
    outside(algo, option, text, range);
  }
  return int32_t(v);
}

double artifactRealOption(const std::string& algo, const char* option, const char* text, double lo, double hi) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (end == text) invalid(algo, option, text);
  // The negated form also refuses NaN, because every comparison with NaN is false.
  if (errno == ERANGE || !(v >= lo && v <= hi)) {
    outside(algo, option, text, describeDoubleRange(lo, hi));
  }
  return v;
}

std::string artifactOutputAndInputs(const Algo& algo, int32_t argc, char** argv, const std::string& tumorSample) {
  const std::string& name = algo.name;
  // Relies on optind as getopt left it, so it must be called after option parsing; exactly one
  // word must remain.
  if (optind >= argc) throw InvalidArgument(name + ": missing output file");
  if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
  // Checked together first so that a command missing both inputs gets one message that names both.
  if (!algo.ctx->reference && !algo.ctx->reads)
    throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference and bam input", name.c_str()));
  if (!algo.ctx->reference) throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference", name.c_str()));
  if (!algo.ctx->reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing bam input", name.c_str()));
  if (tumorSample.empty()) throw InvalidArgument(name + ": Missing tumor sample name");
  return argv[optind];
}
