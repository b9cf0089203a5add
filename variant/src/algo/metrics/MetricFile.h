// What every metric algorithm shares apart from its counting: the first line
// of its files, the checks of its inputs, the opening and the checked
// closing of its table files, its true/false options, the rule that counts
// each read (or record) in one step only, and the reference bases of a
// step.
//
//   header = metricHeaderLine(ctx, argc, argv, false);
//   ... parse options ...
//   checkMetricInputs(ctx, name);
//   FILE* f = openMetricFile(path);      // InvalidArgument when it cannot
//   std::fprintf(f, "%s\n", header.c_str());
//   ... in finish: the tables ...
//   closeMetricFile(f, name, path);      // RuntimeError on any write error
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class Algo;
struct AlgoContext;
struct Shard;

// "#VarqolinCommandLine: ", the driver's command line, " --algo" and every
// word of the segment after one blank.  With quoteEmpty an empty word is
// written "''", otherwise as nothing.
std::string metricHeaderLine(const AlgoContext& ctx, int argc, char** argv, bool quoteEmpty);

// InvalidArgument "<name>: Missing reference and bam input", "... Missing
// reference" or "... Missing bam input" when the run lacks either input.
void checkMetricInputs(const AlgoContext& ctx, const std::string& name);

// The one positional word left after the options (from optind): the output
// path.  InvalidArgument "<name>: missing output file" without one,
// "<name>: extra argument after output" with more.
std::string metricOutputPath(int argc, char** argv, const std::string& name);

// Creates or truncates `path` for writing, null with errno when it cannot.
// The file is listed among the run's outputs, so a run that fails, at
// construction or later, removes it instead of leaving a partial table.
FILE* createMetricFile(const std::string& path);
// createMetricFile(), or InvalidArgument "[<owner>: ]cannot open file
// <path>, <reason>" when it cannot.
FILE* openMetricFile(const std::string& path, const std::string& owner = "");

// Flushes and closes the file and sets it to null.  A table cut short by a
// full disk must not pass for complete: any write error, of the flush or of
// an earlier write, throws RuntimeError naming the algorithm and the file.
void closeMetricFile(FILE*& file, const std::string& name, const std::string& path);

// "true" or "false" exactly; anything else throws InvalidArgument
// "<name>: set true or false for argument <option>".
bool parseMetricBool(const std::string& name, const char* option, const char* text);

// The lowest start of a read that the step [pos, ...) of the shard counts:
// the step's start, except at the first step of a traversal region, which
// also takes the reads starting in front of the region, back to the end of
// the previous region on the same contig (or to the contig's start).  So
// every read is counted by exactly one step of the run.
int32_t countingBound(const Shard& shard, int32_t pos);

// Fills `window` with the reference bases of [start, end) of the context's
// contig, NUL where there are none: past the contig's end, in the unplaced
// reads' shard and in a run without reference.  A base that cannot be read
// throws (RuntimeError naming the reference and the contig): counting
// against bases never read would give a table that looks valid.
void fetchReferenceWindow(const AlgoContext& ctx, int32_t start, int32_t end, std::string& window);
