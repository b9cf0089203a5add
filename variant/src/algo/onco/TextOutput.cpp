/*
 * Opens, closes and parses for the somatic text outputs. Files open through openForWriting with
 * its last argument true, and a failed open throws with the system's reason. Closing goes through
 * closeWrittenFile, and option text is checked whole before it becomes a threshold.
 */
#include "algo/onco/TextOutput.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "algo/OptionParser.h"
#include "algo/algo.h"
#include "base/error.h"
#include "base/textutil.h"
#include "readdata/io/TempRegistry.h"

FILE* openTextOutput(const std::string& name, const std::string& path) {
  // Listed only once created: a name that failed to open may be someone
  // else's file, which a failed run must not remove.
  FILE* f = openForWriting(path, "w", true);
  if (!f)
    throw RuntimeError(
        ERROR_MESSAGE("%s: Failed to open file %s: %s\n", name.c_str(), path.c_str(), std::strerror(errno)));
  return f;
}

void closeTextOutput(FILE*& file, const std::string& name, const std::string& path) {
  closeWrittenFile(file, name, path);
}

double realOptionValue(const std::string& name, const char* option, const char* text) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  // Rejects text with no digits, trailing text, overflow or underflow reported as ERANGE, and
  // infinities or NaN: "1.5x" and "inf" both throw.
  if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v))
    throw InvalidArgument(ERROR_MESSAGE("%s: invalid value \"%s\" for option --%s", name.c_str(), text, option));
  return v;
}

int32_t intOptionValue(const std::string& name, const char* option, const char* text, int32_t min, int32_t max) {
  int32_t v = 0;
  if (!parseInt32(text, v) || v < min || v > max)
    throw InvalidArgument(ERROR_MESSAGE("%s: invalid value \"%s\" for option --%s", name.c_str(), text, option));
  return v;
}
