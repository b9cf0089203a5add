/*
 * Runs the model over a VCF in one of two modes. Without traversal, init hands the whole input to
 * a Streamer on the task pool and returns, leaving the engines and merge unused. Otherwise init
 * opens one shared VCFCache, loads and checks the model against the input header, takes the ploidy
 * from the first record and writes the output header. Each shard's Engine then gathers traversal
 * steps, scores them with its own Predictor once enough calls are cached, and writes them to its
 * own temporary file. merge appends that file to the main writer and then removes it.
 */
#include "algo/vmodel/DNAModelApply.h"

#include <unistd.h>

#include <cstdio>

#include "algo/OptionParser.h"
#include "base/coop.h"
#include "base/error.h"
#include "readdata/io/TempRegistry.h"

namespace {

// The short letters here are what the constructor's switch matches; the table ends in an all-null
// entry.
const OptionSpec kApplyOptions[] = {
    {"model", 1, 'm', "Model File"},
    {"vcf", 1, 'v', "Input VCF file for model prediction"},
    {nullptr, 0, 0, nullptr},
};

// Streamed application keeps this many windows in flight per pool worker,
// so that a slow window does not idle the others.
constexpr int kSlotsPerWorker = 4;

// Traversal steps are short (a thousand bases by default) while every batch
// also encodes the calls up to kContext bases either side and calls the
// booster once per model: steps are gathered until the cached window holds
// this many calls, so that context and booster calls are a small share.
constexpr size_t kBatchEvents = 1024;

const TemplateAlgoBuilder<DNAModelApply> dnaModelApplyBuilder("DNAModelApply");

}  // namespace

DNAModelApply::DNAModelApply(const AlgoContext& ctx, int32_t argc, char** argv) : Algo(ctx, argc, argv) {
  OptionParser parser;
  parser.addTable(kApplyOptions);
  if (printAlgoHelp(*this, parser,
                    "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                    "         --algo %s -m model -v input.vcf [algo_options] output.vcf\n\n"))
    return;
  // Quoted so that it can stand as one value in the provenance header line, which addHeaderLines
  // adds only when this is not empty (as after the help return above).
  commandLine = "\"" + algoCommandLine(ctx, argc, argv) + "\"";

  int index = -1;
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    if (c == 'm') {
      // Only the file's existence is checked here; the bundle is parsed and checked later, by
      // model.load or by the Streamer.
      if (access(optarg, F_OK) != 0)
        throw InvalidArgument(ERROR_MESSAGE("%s: Cannot access the model file", name.c_str()));
      modelPath = optarg;
    } else if (c == 'v') {
      if (!checkVcfAgainstReference(ctx.reference, optarg, 0))
        throw InvalidArgument(
            ERROR_MESSAGE("%s: Contigs in vcf %s are not compatible with reference", name.c_str(), optarg));
      vcfPath = optarg;
    } else {
      throw InvalidArgument(ERROR_MESSAGE("%s: unkown option", name.c_str()));
    }
  }
  if (optind >= argc) throw InvalidArgument(ERROR_MESSAGE("%s: missing output file", name.c_str()));
  if (optind + 1 < argc) throw InvalidArgument(ERROR_MESSAGE("%s: extra argument after output", name.c_str()));
  outputPath = argv[optind];
  checkOutputFolder(outputPath);
  // In non-traversal mode the VCF is optional: the Streamer then reads standard input.
  if (ctx.mode != kModeNonTraversal && vcfPath.empty())
    throw InvalidArgument(ERROR_MESSAGE("%s: no vcf file for analysis", name.c_str()));
  if (modelPath.empty()) throw InvalidArgument(ERROR_MESSAGE("%s: no model file is provided", name.c_str()));
  if (ctx.mode != kModeNonTraversal && !ctx.reference)
    throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference", name.c_str()));
}

DNAModelApply::~DNAModelApply() = default;

void DNAModelApply::init() {
  modeMask |= 1u << kModeNonTraversal;
  Algo::init();
  if (modeMask & (1u << kModeHelp)) return;
  if (ctx->mode == kModeNonTraversal) {
    streamer_ = std::make_unique<Streamer>(vcfPath, outputPath, modelPath, name, commandLine);
    // A missing pool and a pool of zero workers both count as one worker, giving 4 windows in
    // flight; with 8 workers, 32.
    const int workers = ctx->pool ? ctx->pool->workerCount() : 0;
    streamer_->run(ctx->pool, kSlotsPerWorker * std::max(workers, 1));
    return;
  }
  cache_ = std::make_unique<VCFCache>(vcfPath.c_str());
  std::vector<char> firstLine;
  const VCFCache::Event* first = cache_->readHeaderAndFirst(header, firstLine);
  model.load(modelPath, header, name);
  // An input with no records leaves ploidy at 0.
  if (first) model.ploidy = detectPloidy(*first, header, model.modelData, name);
  addHeaderLines(header, model, name, commandLine);
  GenomeIndex::Param param;
  param.format = "vcf";
  writer_ = std::make_unique<VCFWriter>(name.c_str(), param);
  writer_->open(outputPath.c_str());
  writer_->writeHeader(header);
}

void DNAModelApply::finish() {
  // The Streamer closes its own output inside run, so only the traversal writer is closed here.
  streamer_.reset();
  if (writer_) writer_->close();
}

void DNAModelApply::merge(const Shard&, Algo::Result* result) {
  if (!result) return;
  // Takes ownership of the engine's result, so it is freed on return whether or not the merge
  // throws.
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  writer_->mergeTempFile(r.get(), r->tempFile.c_str());
  removeTempFile(r->tempFile);
}

Algo::Engine* DNAModelApply::createEngine(const AlgoContext& walkerContext) { return new Engine(walkerContext, this); }

DNAModelApply::Engine::Engine(const AlgoContext& ctx, DNAModelApply* algo)
    : Algo::Engine(ctx, algo),
      apply_(algo),
      predictor_(algo->name, algo->header, algo->model),
      cache_(*algo->cache_),
      writer_(algo->writer_->clone()) {}

DNAModelApply::Engine::~Engine() = default;

void DNAModelApply::Engine::begin() {
  Algo::Engine::begin();
  cache_.setContig(ctx->shard.contig);
  // A shard's file cannot be standard output: it is named after the process.
  const std::string& out = apply_->outputPath;
  // With output "-" and process id 4242 the name is built from "stdout4242", so shards of
  // different processes do not clash.
  tempFile_ = tempfile(out == "-" ? "stdout" + std::to_string(::getpid()) : out, 0);
  writer_->open(tempFile_.c_str());
  writer_->beginContig(ctx->shard.contig);
}

void DNAModelApply::Engine::exec(int32_t pos, int32_t end) {
  lo = end;  // no reads are needed
  // The pending span starts at the first step not yet scored and grows with each later step.
  if (!pending_) pendingStart_ = uint32_t(pos);
  pending_ = true;
  pendingEnd_ = uint32_t(end);
  // Clamped because the positions are unsigned: a span starting at 500 loads from 0, not from a
  // wrapped value.
  const uint32_t from = pendingStart_ > kContext ? pendingStart_ - kContext : 0;
  cache_.load(from, pendingEnd_ + kContext);
  // Scoring waits until the cache holds kBatchEvents calls; for example, steps [0,1000) and
  // [1000,2000) pend together and the cache covers [0,3000).
  if (cache_.cachedEvents().size() >= kBatchEvents) scorePending();
}

void DNAModelApply::Engine::scorePending() {
  if (!pending_) return;
  // Cleared first so that the next exec starts a new span at its own position.
  pending_ = false;
  const uint32_t from = pendingStart_ > kContext ? pendingStart_ - kContext : 0;
  const uint32_t to = pendingEnd_ + kContext;
  events_.clear();
  cache_.get(from, to, events_);
  // Only events in [pendingStart_, pendingEnd_) are scored and written; the events in the kContext
  // margins are read only as context, so no record is written twice.
  predictor_.predict(ctx->shard.contig, pendingStart_, pendingEnd_, events_, scored_);
  predictor_.writeRecords(writer_.get(), events_, scored_);
}

Algo::Result* DNAModelApply::Engine::done() {
  // Without this flush, the last steps of a shard, which gathered fewer than kBatchEvents calls,
  // would never be written.
  scorePending();
  auto* r = new Result;
  r->tempFile = tempFile_;
  writer_->endContig(*r);
  writer_->close();
  return r;
}
