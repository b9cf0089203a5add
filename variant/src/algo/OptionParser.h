// Option tables and the getopt-style parser over them.  Every command-line
// surface (the driver's options and each algorithm's segment) is a static
// table of OptionSpec records; the same table prints the help.
#pragma once

#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct OptionSpec {
  const char* name;   // long name without "--"; null ends a table
  int32_t has_arg;    // 0 none, 1 required, 2 optional
  int32_t short_opt;  // letter in the low byte, 0 for none
  const char* help;   // null hides the option from the help
};

// The text that follows "is" in an out-of-range message for a real-valued
// option: "not a double >= lo" when only hi is unbounded (DBL_MAX), "not a
// double <= hi" when only lo is (-DBL_MAX), otherwise "out of range [lo, hi]"
// (six decimals each, as printf's %f).
std::string describeDoubleRange(double lo, double hi);

class OptionParser {
 public:
  OptionParser() = default;
  ~OptionParser() { reset(); }
  OptionParser(const OptionParser&) = delete;
  OptionParser& operator=(const OptionParser&) = delete;

  void addTable(const OptionSpec* table);
  void add(const OptionSpec& spec);
  void reset();

  // As getopt_long: the short letter, or 0 with *longindex set, '?' for an
  // unknown option or a missing argument, -1 at the end.
  int32_t getopt(int argc, char** argv, int* longindex);

  // "Options for %s:\n"-style header, then one line per visible option with
  // its help text from column 24.
  void printHelp(FILE* stream, const char* headerFormat, ...) const
      __attribute__((format(printf, 3, 4)));

  const std::vector<OptionSpec>& specs() const { return specs_; }

 private:
  void build();

  std::vector<OptionSpec> specs_;
  std::string shortopts_;
  std::vector<struct option> longopts_;
};
