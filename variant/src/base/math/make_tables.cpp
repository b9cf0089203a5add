// Writes the C++ source of the constant log10 and phred tables
// (logspace.h, phred.h) to the file named by its argument.  It runs at build
// time: computed in every run's static initialisation, the 200,000 entries
// took 3-4 ms of libm calls and a megabyte of page faults at each start,
// while most runs never read them.  The values are those of the build host's
// C library, by the same expressions the start-up computation used, written
// as hexadecimal literals so that the compiler reads back every bit.  A host
// whose library takes another code path (one without FMA instructions, say)
// computed a few entries an ulp or so apart; with the tables built in, every
// host uses the same ones.  They are made again when this file changes, not
// when the C library is upgraded.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "base/math/librarypow.h"
#include "base/math/logspace.h"
#include "base/math/phred.h"

namespace {

double tenTo(double x) { return libraryPow()(10.0, x); }

// 1 - (10^(-lo/10) + 10^(-hi/10)) for lo <= hi, with the sum taken as
// 10^(-lo/10) * (1 + 10^(-(hi-lo)/10)) in log10 space.  Past a difference of
// 80 the second term is below double resolution of the first and is left out.
double matchToMatch(int lo, int hi) {
  double exponent = -lo / 10.0;
  if (hi - lo <= 80) exponent += std::log10(1.0 + tenTo(-(hi - lo) / 10.0));
  const double u = tenTo(exponent);
  if (u >= 1.0) return 0.0;
  return tenTo(kLog10OfE * std::log(1.0 - u));
}

void writeTable(std::FILE* out, const char* type, const char* name, const char* size, const std::vector<double>& values,
                bool asFloat) {
  std::fprintf(out, "alignas(64) const std::array<%s, %s> %s = {{\n", type, size, name);
  int column = 0;
  for (double v : values) {
    if (asFloat)
      std::fprintf(out, "%af,", static_cast<double>(static_cast<float>(v)));
    else
      std::fprintf(out, "%a,", v);
    if (++column == 8) {
      std::fputc('\n', out);
      column = 0;
    }
  }
  std::fprintf(out, "}};\n\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.cpp\n", argv[0]);
    return 2;
  }
  std::vector<double> jacobian(kJacobianLog10TableSize);
  for (int i = 0; i < kJacobianLog10TableSize; ++i)
    // The exponent is the double -i times the double 0.0001, not -i / 10000.
    jacobian[i] = std::log10(1.0 + tenTo(-static_cast<double>(i) * 0.0001));
  std::vector<double> errors(kQualToErrorProbTableSize);
  for (int q = 0; q < kQualToErrorProbTableSize; ++q) errors[q] = tenTo(-q / 10.0);
  std::vector<double> matchToMatchValues(kMatchToMatchTableSize);
  for (int hi = 0; hi < kMatchToMatchRows; ++hi)
    for (int lo = 0; lo <= hi; ++lo) matchToMatchValues[matchToMatchIndex(lo, hi)] = matchToMatch(lo, hi);

  const std::string path = argv[1];
  const std::string partial = path + ".part";
  std::FILE* out = std::fopen(partial.c_str(), "w");
  if (!out) {
    std::perror(partial.c_str());
    return 1;
  }
  std::fprintf(out, "// Made at build time by make_tables.cpp; do not edit.\n");
  std::fprintf(out, "#include \"base/math/logspace.h\"\n#include \"base/math/phred.h\"\n\n");
  writeTable(out, "double", "jacobianLog10Table", "kJacobianLog10TableSize", jacobian, false);
  writeTable(out, "float", "jacobianLog10TableF", "kJacobianLog10TableSize", jacobian, true);
  writeTable(out, "double", "qualToErrorProbTable", "kQualToErrorProbTableSize", errors, false);
  writeTable(out, "float", "qualToErrorProbTableF", "kQualToErrorProbTableSize", errors, true);
  writeTable(out, "double", "matchToMatchTable", "kMatchToMatchTableSize", matchToMatchValues, false);
  writeTable(out, "float", "matchToMatchTableF", "kMatchToMatchTableSize", matchToMatchValues, true);
  if (std::fclose(out) != 0 || std::rename(partial.c_str(), path.c_str()) != 0) {
    std::perror(path.c_str());
    return 1;
  }
  return 0;
}
