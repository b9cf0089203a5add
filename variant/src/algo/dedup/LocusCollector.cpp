/*
 * Parses the options of the score-collecting pass and runs it per walker. Each engine fetches the
 * reads of every step with margins around it and writes score records for a trailing range into
 * its own SortedChunkWriter. destroyEngine closes that writer and appends its chunk ranges to
 * chunkTable_ under the mutex. finish merges every chunk into the output file and deletes the
 * chunks. Chunks still listed when the object is destroyed are removed.
 */
#include "algo/dedup/LocusCollector.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/OptionParser.h"
#include "base/error.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/read/ReadCache.h"
#include "readdata/io/TempRegistry.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

const OptionSpec kCollectorOptions[] = {
    {"readahead", 1, 0, nullptr},
    {"readbehind", 1, 0, nullptr},
    {"fun", 1, 0, "Function (default: score_info)"},
    {"pair_start_dist_thr", 1, 0, nullptr},
    {"score_info_reduce", 1, 0, nullptr},
    {"fixmate", 0, 0, nullptr},
    {"block_size", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// getopt reports the row of kCollectorOptions in index, so this order must match the rows of that
// table.
enum { kReadahead, kReadbehind, kFun, kPairStartDistThr, kScoreInfoReduce, kFixmate, kBlockSize };

constexpr int64_t kChunkLimit = 33554432;

}  // namespace

LocusCollector::LocusCollector(const AlgoContext& ctx, int32_t argc, char** argv) : Algo(ctx, argc, argv) {
  if (ctx.intervals) throw InvalidArgument(ERROR_MESSAGE("%s: interval not supported.", name.c_str()));
  // Resets getopt's global position so parsing starts again at the first argument.
  optind = 1;
  OptionParser parser;
  parser.addTable(kCollectorOptions);
  if (printAlgoHelp(*this, parser,
                    "Usage for %s:\n  driver -i input.bam [driver_options] \\\n"
                    "         --algo %s --fun score_info [algo_options] score.txt[.gz]\n\n"))
    return;
  int index = -1;
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    if (c != 0) throw InvalidArgument(ERROR_MESSAGE("%s: invalid option %c", name.c_str(), c));
    switch (index) {
      case kReadahead: readahead = std::atoi(optarg); break;
      case kReadbehind: readbehind = std::atoi(optarg); break;
      case kFun:
        if (std::strcmp(optarg, "score_info") == 0) function = 0;
        else if (std::strcmp(optarg, "fixmate") == 0) function = 1;
        else throw InvalidArgument(ERROR_MESSAGE("%s: unknown function %s", name.c_str(), optarg));
        break;
      case kPairStartDistThr: pairStartDistThr = std::atoi(optarg); break;
      case kScoreInfoReduce: scoreInfoReduce = std::atoi(optarg); break;
      case kFixmate: fixmate |= 1; break;
      case kBlockSize: break;
    }
  }
  // fixmate ends up 1 for --fixmate, 2 for --fun fixmate and 3 for both. Any nonzero value selects
  // the mask with fewer bits and turns off score reduction in collectScores.
  if (function == 1) fixmate += 2;
  flagMask = fixmate ? 0x20900 : 0x20B04;
  // Exactly one positional argument, the output path, must remain.
  if (optind >= argc) throw InvalidArgument(ERROR_MESSAGE("%s: missing output file", name.c_str()));
  if (optind + 1 < argc) throw InvalidArgument(ERROR_MESSAGE("%s: extra argument after output", name.c_str()));
  if (!ctx.reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing bam input", name.c_str()));
  outputPath = argv[optind];
  checkOutputFolder(outputPath);
  // The defaults are readahead 600 and readbehind twice readahead; for example, --readahead 500
  // alone gives readbehind 1000.
  if (readahead <= 0) readahead = 600;
  if (readbehind <= 0) readbehind = 2 * readahead;
  modeMask |= 1u << kModeSharded;
}

LocusCollector::~LocusCollector() {
  // A run that did not finish leaves no chunk files behind.
  for (const auto& [path, ranges] : chunkTable_) removeTempFile(path);
}

Algo::Engine* LocusCollector::createEngine(const AlgoContext& walkerContext) {
  return new Engine(walkerContext, this);
}

void LocusCollector::destroyEngine(Algo::Engine* engine) {
  if (!engine) return;
  auto* e = static_cast<Engine*>(engine);
  // If closing fails, the engine's chunk files are removed and the engine is freed before the
  // error propagates, so neither finish nor the destructor sees them.
  try {
    e->chunks.close();
  } catch (...) {
    e->chunks.removeTempFiles();
    delete e;
    throw;
  }
  {
    // chunkTable_ is shared by every engine; ranges of the same path are appended, not replaced.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [path, ranges] : e->chunks.ranges) {
      auto& into = chunkTable_[path];
      into.insert(into.end(), ranges.begin(), ranges.end());
    }
  }
  delete e;
}

void LocusCollector::finish() {
  VCFHeader empty;
  const std::vector<Contig>& contigs = ctx->reads->header->contigs;
  mergeVcfChunks(name, contigs, chunkTable_, outputPath.c_str(), &empty, 4, ctx->pool);
  for (const auto& [path, ranges] : chunkTable_) removeTempFile(path);
  chunkTable_.clear();
}

LocusCollector::Engine::Engine(const AlgoContext& ctx, LocusCollector* algo)
    : Algo::Engine(ctx, algo), chunks(algo->name, algo->outputPath, ctx.tempDir, kChunkLimit) {}

void LocusCollector::Engine::begin() {
  Algo::Engine::begin();
  auto* lc = static_cast<LocusCollector*>(algo);
  lo = std::max<int64_t>(0, int64_t(ctx->shard.start) - lc->readbehind);
  hi = int32_t(ctx->shard.end) + lc->readahead;
}

// Reads are fetched readbehind before the step, and past its end only on the shard's last step.
// Records are written for a range lagging readahead behind the step's end. Example with shard
// [0,10000), readahead 600 and readbehind 1200: step [0,5000) fetches [0,5000) and writes
// [0,4400). The last step, [5000,10000), fetches [3800,10600) and writes [4400,10000). So
// contiguous steps write contiguous ranges.
void LocusCollector::Engine::exec(int32_t start, int32_t end) {
  auto* lc = static_cast<LocusCollector*>(algo);
  const int32_t shardStart = int32_t(ctx->shard.start);
  const int32_t shardEnd = int32_t(ctx->shard.end);
  const bool last = end == shardEnd;
  lo = std::max(0, end - lc->readbehind);
  reads_.clear();
  int32_t fetchStart = std::max(0, start - lc->readbehind);
  int32_t fetchEnd = last ? end + lc->readahead : end;
  ctx->reads->getReads(uint32_t(fetchStart), uint32_t(fetchEnd), 0, reads_);
  int32_t writeStart = std::max(shardStart, std::max(0, start - lc->readahead));
  int32_t writeEnd = last ? shardEnd : std::max(0, end - lc->readahead);
  collectScores(writeStart, writeEnd, reads_);
}

void LocusCollector::Engine::collectScores(int32_t rangeStart, int32_t rangeEnd, const ReadList& reads) {
  auto* lc = static_cast<LocusCollector*>(algo);
  ScoreSettings settings;
  settings.mask = lc->flagMask;
  settings.pairStartDistThr = lc->pairStartDistThr;
  settings.reduce = lc->scoreInfoReduce;
  settings.noReduce = lc->fixmate != 0;
  writeScoreRecords(*ctx, rangeStart, rangeEnd, reads, settings, chunks);
}

namespace {
const TemplateAlgoBuilder<LocusCollector> locusCollectorBuilder("LocusCollector");
}  // namespace
