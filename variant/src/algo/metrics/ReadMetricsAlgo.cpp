/*
 * Runs the read-metric algorithms. Each engine builds one metric object per factory for its shard
 * and offers it each read its step counts, with the read's overlapping mate if any and the
 * reference window under the kept reads. It then hands the objects back through done. mergeResult
 * adds them by factory index into totalMetrics, and finish finalizes each total and writes its
 * tables to the one output file. Aux lookup and printf formatting helpers for metrics live here
 * too.
 */
#include "algo/metrics/ReadMetricsAlgo.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "algo/metrics/MetricFile.h"
#include "base/error.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/read/CigarWalker.h"
#include "readdata/read/ReadCache.h"

const uint8_t* readAux(const Read& read, const char* tag) {
  // Only reads backed by a BAM record have aux fields; any other Read type gives null.
  const auto* bam = dynamic_cast<const BAMRead*>(&read);
  return bam ? BamRecord::findAux(&bam->bam, tag) : nullptr;
}

std::string formatText(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // vsnprintf returns the full length needed, so a result under 1024 characters fits with its NUL;
  // a negative return gives an empty string.
  if (n < int(sizeof buffer)) return std::string(buffer, size_t(std::max(n, 0)));
  std::string text(size_t(n) + 1, '\0');
  // The first pass used up the argument list, so it is restarted. A 1500-character result gets a
  // 1501-byte buffer, and the NUL slot is then dropped.
  va_start(args, format);
  std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  text.resize(size_t(n));
  return text;
}

ReadMetricsAlgo::ReadMetricsAlgo(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {}

ReadMetricsAlgo::~ReadMetricsAlgo() {
  if (outputFile) std::fclose(outputFile);
}

void ReadMetricsAlgo::openOutput(int argc, char** argv, const std::string& headerLine) {
  outputPath = metricOutputPath(argc, argv, name);
  checkMetricInputs(*ctx, name);
  outputFile = openMetricFile(outputPath);
  std::fprintf(outputFile, "%s\n", headerLine.c_str());
}

void ReadMetricsAlgo::addFactory(std::unique_ptr<ReadMetricsFactory> factory) {
  // The total is made before the factory moves into the list. Moving the unique_ptr keeps the
  // factory's address, so pointers that metrics hold into it stay valid, and totalMetrics[i] pairs
  // with metricFactories[i].
  totalMetrics.emplace_back(factory->create());
  metricFactories.push_back(std::move(factory));
}

Algo::Engine* ReadMetricsAlgo::createEngine(const AlgoContext& walkerContext) {
  return new Engine(walkerContext, this);
}

void ReadMetricsAlgo::merge(const Shard& shard, Algo::Result* result) { mergeResult(result); }

void ReadMetricsAlgo::mergeResult(Algo::Result* result) {
  std::unique_ptr<Result> shardResult(static_cast<Result*>(result));
  if (!shardResult) return;
  // Metrics pair by index up to the shorter list; each total's merge casts its argument to its own
  // class.
  for (size_t i = 0; i < shardResult->metrics.size() && i < totalMetrics.size(); ++i)
    totalMetrics[i]->merge(*shardResult->metrics[i]);
}

void ReadMetricsAlgo::writeTables(ReadMetrics& metric) {
  metric.finalize();
  const size_t n = size_t(metric.typeCount());
  std::vector<std::string> titles;
  metric.getTitles(titles);
  // A mismatch between typeCount and the tables given throws RuntimeError before anything of this
  // metric is written; finalize has already run so the tables see derived values.
  if (titles.size() != n) throw RuntimeError("titles.size() != nType");
  std::vector<std::vector<std::string>> lines;
  metric.getTextOutputs(lines);
  if (lines.size() != n) throw RuntimeError("lines.size() != nType");
  for (size_t t = 0; t < n; ++t) {
    std::fprintf(outputFile, "%s\n", titles[t].c_str());
    for (const std::string& row : lines[t]) std::fprintf(outputFile, "%s\n", row.c_str());
    std::fputc('\n', outputFile);
  }
}

void ReadMetricsAlgo::finish() {
  if (!outputFile) return;  // help mode
  for (auto& total : totalMetrics) writeTables(*total);
  closeMetricFile(outputFile, name, outputPath);
  totalMetrics.clear();
  metricFactories.clear();
}

// ------------------------------------------------------------ engine

ReadMetricsAlgo::Engine::Engine(const AlgoContext& ctx, ReadMetricsAlgo* algo)
    : Algo::Engine(ctx, algo), owner(algo) {}

void ReadMetricsAlgo::Engine::begin() {
  if (ctx->mode == kModeHelp) return;
  Algo::Engine::begin();
  // A fresh set for each shard, in factory order, so indices match totalMetrics in mergeResult.
  metrics.clear();
  for (const auto& factory : owner->metricFactories) metrics.emplace_back(factory->create());
}

void ReadMetricsAlgo::Engine::exec(int32_t pos, int32_t end) {
  lo = end;
  const int32_t bound = countingBound(ctx->shard, pos);
  reads_.clear();
  ctx->reads->getReads(uint32_t(pos), uint32_t(end), int32_t(owner->readFlagMask), reads_);
  // Mates are looked for among all the step's reads, so a read may get as
  // mate one that an earlier step counted.
  unpaired_ = reads_;
  pairs_.clear();
  extractOverlappingMatePairs(unpaired_, pairs_);
  for (auto it = pairs_.begin(); it != pairs_.end();) {
    Read* a = *it++;
    Read* b = *it++;
    mates[a] = b;
    mates[b] = a;
  }
  // Reads starting before the bound belong to an earlier step and are dropped, after they have
  // served as mates.
  reads_.remove_if([bound](const Read* r) { return r->pos < bound; });
  if (!reads_.empty()) {
    // The window spans the kept reads only: at a region's first step the
    // bound may lie far in front of the first read.  Every kept read is fed,
    // one without reference length included.
    int32_t windowStart = reads_.front()->pos, windowEnd = windowStart;
    for (const Read* r : reads_) {
      windowStart = std::min(windowStart, r->pos);
      windowEnd = std::max(windowEnd, r->end);
    }
    feedReads(reads_, windowStart, end, windowEnd);
  }
  // Mate pointers last for one step only.
  mates.clear();
}

void ReadMetricsAlgo::Engine::exec_no_coor() {
  reads_.clear();
  ctx->reads->getAllReads(int32_t(owner->readFlagMask), reads_);
  // Unplaced reads get a one-base window at 0 and, with mates cleared, no mates.
  feedReads(reads_, 0, 1, 1);
}

void ReadMetricsAlgo::Engine::feedReads(const ReadList& reads, int32_t windowStart, int32_t stepEnd,
                                        int32_t windowEnd) {
  if (reads.empty()) return;
  fetchReferenceWindow(*ctx, windowStart, windowEnd, window_);
  for (Read* r : reads) {
    auto m = mates.find(r);
    Read* mate = m == mates.end() ? nullptr : m->second;
    for (auto& metric : metrics) metric->addRead(*r, mate, window_, windowStart);
  }
}

Algo::Result* ReadMetricsAlgo::Engine::done() {
  auto* result = new Result;
  result->metrics = std::move(metrics);
  // Leaves the engine's list empty; the Result owns the objects until mergeResult frees it.
  metrics.clear();
  return result;
}
