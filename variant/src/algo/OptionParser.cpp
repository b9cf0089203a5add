/*
 * Collects option specs and lazily turns them into the short-option string and long-option array
 * that getopt_long takes. add and addTable append specs and call reset, which empties both built
 * forms; getopt rebuilds them only when the long array is empty. printHelp writes every option
 * that has help text, with the text aligned at a fixed column.
 */
#include "algo/OptionParser.h"

#include <cfloat>
#include <cstdarg>
#include <cstring>

void OptionParser::addTable(const OptionSpec* table) {
  for (const OptionSpec* s = table; s->name; ++s) specs_.push_back(*s);
  reset();
}

void OptionParser::add(const OptionSpec& spec) {
  specs_.push_back(spec);
  reset();
}

void OptionParser::reset() {
  longopts_.clear();
  shortopts_.clear();
}

void OptionParser::build() {
  for (const OptionSpec& s : specs_) {
    // A zero low byte means no short letter, so the long entry's val is 0 and getopt_long returns
    // 0 with the long index set.
    int letter = static_cast<signed char>(s.short_opt & 0xff);
    if (letter) {
      shortopts_ += static_cast<char>(letter);
      if (s.has_arg == 2) shortopts_ += "::";
      else if (s.has_arg == 1) shortopts_ += ":";
    }
    longopts_.push_back({s.name, s.has_arg, nullptr, letter});
  }
  // getopt_long needs an all-zero entry to end the array.
  longopts_.push_back({nullptr, 0, nullptr, 0});
  // Each rebuild restarts the scan at argv[1].
  optind = 1;
}

int32_t OptionParser::getopt(int argc, char** argv, int* longindex) {
  if (longopts_.empty()) build();
  return getopt_long(argc, argv, shortopts_.c_str(), longopts_.data(), longindex);
}

void OptionParser::printHelp(FILE* stream, const char* headerFormat, ...) const {
  if (specs_.empty()) return;
  if (headerFormat) {
    va_list ap;
    va_start(ap, headerFormat);
    std::vfprintf(stream, headerFormat, ap);
    va_end(ap);
  }
  constexpr int kColumn = 24;
  for (const OptionSpec& s : specs_) {
    if (!s.help) continue;
    int letter = s.short_opt & 0xff;
    int c = letter ? std::fprintf(stream, "  -%c, --%s", letter, s.name)
                   : std::fprintf(stream, "      --%s", s.name);
    // The option text reached the help column, so the help starts on the next line, padded from
    // column 0. For example, "  -v, --vcf" is 11 characters and gets 13 spaces.
    if (c >= kColumn) {
      std::fputc('\n', stream);
      c = 0;
    }
    // Each line of the help text starts in the help column.
    const char* line = s.help;
    while (true) {
      std::fprintf(stream, "%*s", kColumn - c, "");
      const char* nl = std::strchr(line, '\n');
      if (!nl) {
        std::fprintf(stream, "%s\n", line);
        break;
      }
      std::fprintf(stream, "%.*s\n", static_cast<int>(nl - line), line);
      line = nl + 1;
      // Continuation lines are padded from column 0, so each starts at column 24.
      c = 0;
    }
  }
}

std::string describeDoubleRange(double lo, double hi) {
  char buf[128];
  if (hi == DBL_MAX && lo != -DBL_MAX) std::snprintf(buf, sizeof buf, "not a double >= %f", lo);
  else if (lo == -DBL_MAX && hi != DBL_MAX) std::snprintf(buf, sizeof buf, "not a double <= %f", hi);
  else std::snprintf(buf, sizeof buf, "out of range [%f, %f]", lo, hi);
  return buf;
}
