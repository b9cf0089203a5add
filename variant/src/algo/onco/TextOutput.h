// Option values and text outputs of the somatic algorithms (call statistics, tracks, tables,
// base reports): listed among the run's outputs from the moment they exist,
// so that a run that fails removes them instead of leaving a partial file,
// and closed with every write error reported.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Creates or truncates `path`; RuntimeError "<name>: Failed to open file
// <path>: <reason>" when it cannot.
FILE* openTextOutput(const std::string& name, const std::string& path);
// Flushes and closes the file and sets it to null; RuntimeError naming the
// algorithm and the file on any write error, earlier ones included.
void closeTextOutput(FILE*& file, const std::string& name, const std::string& path);
// Option values read whole: text that is no number, trailing text or a
// value outside [min, max] throws InvalidArgument "<name>: invalid value
// "<text>" for option --<option>", since reading it as 0 or cutting it to
// a field's width would silently change a threshold.
double realOptionValue(const std::string& name, const char* option, const char* text);
int32_t intOptionValue(const std::string& name, const char* option, const char* text, int32_t min = INT32_MIN,
                       int32_t max = INT32_MAX);
