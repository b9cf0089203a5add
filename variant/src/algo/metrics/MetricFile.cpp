/*
 * Standalone helpers shared by the metric algorithms. They read the driver context and getopt's
 * optind, and open and close table files through openForWriting and closeWrittenFile.
 */
#include "algo/metrics/MetricFile.h"

#include <getopt.h>

#include <cerrno>
#include <cstring>

#include "algo/OptionParser.h"
#include "algo/algo.h"
#include "base/error.h"
#include "readdata/bam/Contig.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/interval/Region.h"
#include "readdata/io/TempRegistry.h"

// Example: command line "driver -i a.bam" and words {"Alg", "x.txt"} give "#VarqolinCommandLine:
// driver -i a.bam --algo Alg x.txt".
std::string metricHeaderLine(const AlgoContext& ctx, int argc, char** argv, bool quoteEmpty) {
  std::string line = "#VarqolinCommandLine: " + ctx.commandLine + " --algo";
  for (int i = 0; i < argc; ++i) {
    line += ' ';
    line += (quoteEmpty && argv[i][0] == 0) ? "''" : argv[i];
  }
  return line;
}

void checkMetricInputs(const AlgoContext& ctx, const std::string& name) {
  // Both inputs missing is checked first so that the message names both.
  if (!ctx.reference && !ctx.reads)
    throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference and bam input", name.c_str()));
  if (!ctx.reference) throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference", name.c_str()));
  if (!ctx.reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing bam input", name.c_str()));
}

std::string metricOutputPath(int argc, char** argv, const std::string& name) {
  // Reads getopt's optind, so it must be called after the options have been parsed.
  if (optind >= argc) throw InvalidArgument(name + ": missing output file");
  if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
  return argv[optind];
}

FILE* createMetricFile(const std::string& path) {
  // Listed only once created: a name that failed to open may be someone
  // else's file, which a failed run must not remove.
  return openForWriting(path, "w", true);
}

FILE* openMetricFile(const std::string& path, const std::string& owner) {
  FILE* f = createMetricFile(path);
  // errno still holds the reason the open failed; an empty owner drops the prefix.
  if (!f) throw InvalidArgument((owner.empty() ? "" : owner + ": ") + "cannot open file " + path + ", " + std::strerror(errno));
  return f;
}

void closeMetricFile(FILE*& file, const std::string& name, const std::string& path) {
  closeWrittenFile(file, name, path);
}

bool parseMetricBool(const std::string& name, const char* option, const char* text) {
  // Case-sensitive: "True" or "1" throws.
  if (std::strcmp(text, "true") == 0) return true;
  if (std::strcmp(text, "false") == 0) return false;
  throw InvalidArgument(name + ": set true or false for argument " + option);
}

int32_t countingBound(const Shard& shard, int32_t pos) {
  const Region* region = shard.interval;
  // Any step other than the first of a region keeps its own start as its bound.
  if (!region || uint32_t(pos) != region->start) return pos;
  // The traversal list is one array in reference order, so the previous
  // region sits right before this one.
  if (shard.intervalIndex > 0 && std::strcmp(region[-1].contig, region->contig) == 0) return int32_t(region[-1].end);
  // For a region starting at 1000 that follows [200, 500) on the same contig, the bound is 500.
  // With no earlier region on the contig it is 0.
  return 0;
}

void fetchReferenceWindow(const AlgoContext& ctx, int32_t start, int32_t end, std::string& window) {
  // Sized and zero-filled first, so every early return leaves a window of NULs; end <= start gives
  // an empty window.
  window.assign(size_t(end > start ? end - start : 0), '\0');
  if (window.empty() || !ctx.reference || !ctx.shard.contig || std::strcmp(ctx.shard.contig, "NO_COOR") == 0)
    return;
  // Past the contig's end the fetch is cut short; those bytes stay NUL.
  (void)ctx.reference->getSequence(ctx.contig ? ctx.contig->name : ctx.shard.contig, uint32_t(start),
                                   uint32_t(end), window.data());
}

