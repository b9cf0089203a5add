/*
 * Copies input reads to one BAM or CRAM output, passed through optional output filters, and serves
 * as the base for writer algos. The call order is: constructor, then init, then per shard an
 * engine's begin, exec steps and done, then merge, then finish. The constructor parses the options
 * and init checks paths, builds the header with an @PG record and opens the parallel writer. Each
 * engine writes a headerless temporary piece, which merge hands to the parallel writer and finish
 * closes into the output. onceBound makes sure each read is written by exactly one step even when
 * steps fetch overlapping reads.
 */
#include "algo/readwriter/ReadWriterAlgo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <memory>

#include "algo/OptionParser.h"
#include "base/error.h"
#include "base/textutil.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/BamHeaderBuilder.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/read/ReadCache.h"
#include "readdata/filter/ReadFilter.h"
#include "readdata/interval/Region.h"
#include "readdata/io/IOHandle.h"
#include "readdata/read/Read.h"

namespace {

// Entries stay in the order of enum ReadWriterOption, since getopt's index selects the case.
const OptionSpec kReadWriterOptions[] = {
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, nullptr},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {"output_flag_filter", 1, 0,
     "Output only reads whole flag bits in MASK match one\nlisted value: MASK:V1[,V2,V3 ...].\n"
     "Ref to \"driver --help read_flag_bits\" for read flag descr"},
    {"output_mapq_filter", 1, 0, "Filter output by mapq using min_map_qual/max_map_qual"},
    {nullptr, 0, 0, nullptr},
};

enum ReadWriterOption {
  kBamCompression,
  kOutputFormat,
  kCramWriteOptions,
  kOutputFlagFilter,
  kOutputMapqFilter,
};

// The marker that stands for the output in the @PG record of a sharded run:
// its parts are written to different files but are one output together.
constexpr const char* kShardedOutputMarker = "VARQOLIN_SHARDED_BAM_OUTPUT";

// True when both paths name one existing file (links and other spellings
// included).
bool sameFile(const std::string& a, const std::string& b) {
  // A path that does not exist yet fails stat, so a new output never matches.
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Used by subclasses that parse their own options; the base Algo gets no arguments.
ReadWriterAlgo::ReadWriterAlgo(const AlgoContext& ctx, const char* name) : Algo(ctx, 0, nullptr) {
  this->name = name;
}

ReadWriterAlgo::ReadWriterAlgo(const AlgoContext& ctx, int32_t argc, char** argv) : Algo(ctx, argc, argv) {
  programCommandLine = buildProgramCommandLine(ctx.commandLine, argc, argv);
  OptionParser parser;
  parser.addTable(kReadWriterOptions);
  if (printAlgoHelp(*this, parser,
                    "Usage for %s:\n  driver -i input.bam [driver_options] \\\n"
                    "         --algo %s [algo_options] output.bam\n\n"))
    return;
  int index = -1;
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    if (c != 0) throw InvalidArgument(ERROR_MESSAGE("%s: unknown option", name.c_str()));
    switch (index) {
      case kBamCompression: writerOptions["bam_compression"] = optarg; break;
      case kOutputFormat: outputFormat = optarg; break;
      case kCramWriteOptions: parseKeyValueMap(optarg, ",", "=", writerOptions); break;
      case kOutputFlagFilter: addOutputFilter("ReadFlagFilter", "output_flag_filter", optarg); break;
      case kOutputMapqFilter: addOutputFilter("MapQualFilter", "output_mapq_filter", optarg); break;
    }
  }
  if (optind >= argc) throw InvalidArgument(ERROR_MESSAGE("%s: missing output file", name.c_str()));
  if (optind + 1 < argc) throw InvalidArgument(ERROR_MESSAGE("%s: extra argument after output", name.c_str()));
  if (!ctx.reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing bam input", name.c_str()));
  outputPath = argv[optind];
  checkOutputFolder(outputPath);
  modeMask |= 1u << kModeSharded;
}

ReadWriterAlgo::~ReadWriterAlgo() {
  // Without finish the output is incomplete; the parallel writer removes it.
  delete parallelWriter;
  if (outputHeader) BamHeaderBuilder::release(outputHeader);
  for (ReadFilter* f : outputFilters) delete f;
}

void ReadWriterAlgo::addOutputFilter(const char* className, const char* optionName, const char* text) {
  const ReadFilterBuilder* builder = findReadFilterBuilder(className);
  if (!builder) std::fprintf(stderr, "Unknown ReadFilter %s\n", className);
  // An unknown class name reaches the throw below as well, after its message.
  ReadFilter* filter = builder ? builder->create(optionName, text) : nullptr;
  if (!filter) throw InvalidArgument(ERROR_MESSAGE("%s: invalid %s %s", name.c_str(), optionName, text));
  outputFilters.push_back(filter);
}

std::string ReadWriterAlgo::buildProgramCommandLine(const std::string& commandLine, int32_t argc, char** argv) {
  static const std::string kShard = "--shard";
  std::string out;
  bool sharded = false;
  size_t from = 0;
  // Each "--shard" is dropped with its one argument and the spaces around it: "driver --shard 1/4
  // -i in.bam" becomes "driver -i in.bam".
  for (size_t at; (at = commandLine.find(kShard, from)) != std::string::npos;) {
    sharded = true;
    out.append(commandLine, from, at - from);
    size_t p = at + kShard.size();
    while (p < commandLine.size() && commandLine[p] == ' ') ++p;
    while (p < commandLine.size() && commandLine[p] != ' ') ++p;
    while (p < commandLine.size() && commandLine[p] == ' ') ++p;
    from = p;
  }
  out.append(commandLine, from, std::string::npos);
  out += " --algo";
  // argv[0] is the algo name and the last entry the output. For {"ReadWriter", "out.bam"} this
  // appends " --algo ReadWriter out.bam", or the marker in place of out.bam when sharded.
  for (int32_t i = 0; i + 1 < argc; ++i) out += std::string(" ") + argv[i];
  out += " ";
  if (sharded) out += kShardedOutputMarker;
  else if (argc > 0) out += argv[argc - 1];
  return out;
}

void ReadWriterAlgo::setCommandLine(int32_t argc, char** argv) {
  programCommandLine = buildProgramCommandLine(ctx->commandLine, argc, argv);
}

void ReadWriterAlgo::addProgramRecord(BamHeaderBuilder* builder) {
  builder->addProgram("varqolin-" + name, programCommandLine, "");
}

Read* ReadWriterAlgo::filterForOutput(Read* read) {
  for (ReadFilter* f : outputFilters) {
    // The first filter returning null drops the read. Otherwise the read passed in is returned,
    // whatever the filters returned.
    if (!f->filter(read)) return nullptr;
  }
  return read;
}

void ReadWriterAlgo::init() {
  Algo::init();
  if (outputPath == "-")
    throw InvalidArgument(ERROR_MESSAGE("%s: Don't support using \"-\" as output file name", name.c_str()));
  if (!ctx->reads) throw InvalidArgument(ERROR_MESSAGE("%s: missing bam input", name.c_str()));
  // Opening the output truncates it: over an input or the reference the run
  // would read a destroyed file and still end as a success.
  for (const BAMHandle* in : ctx->reads->inputs()) {
    if (sameFile(outputPath, in->path))
      throw InvalidArgument(ERROR_MESSAGE("%s: output file %s is also an input", name.c_str(), outputPath.c_str()));
  }
  if (ctx->reference && sameFile(outputPath, ctx->reference->path))
    throw InvalidArgument(ERROR_MESSAGE("%s: output file %s is also the reference", name.c_str(), outputPath.c_str()));
  bool ok = true;
  // init is called before && so every filter is initialised even after one fails.
  for (ReadFilter* f : outputFilters) ok = f->init(ctx->reads->header, ctx->reference, ctx->pool) && ok;
  if (!ok) throw RuntimeError(ERROR_MESSAGE("%s: failed to initialize read filters", name.c_str()));

  {
    // The builder lives only in this block; the built header is kept until finish or the
    // destructor.
    BamHeaderBuilder builder(ctx->reads->header);
    addProgramRecord(&builder);
    outputHeader = builder.build();
  }

  if (!outputFormat.empty()) {
    std::string lower = lowerCase(outputFormat.c_str());
    if (lower != "bam" && lower != "cram")
      throw InvalidArgument(ERROR_MESSAGE("%s: Invalid output_format %s", name.c_str(), outputFormat.c_str()));
    outputFormat = lower;
  } else {
    // Without output_format, a ".cram" ending selects CRAM and any other name BAM. An explicit
    // value is accepted in any letter case.
    outputFormat = endsWith(outputPath, ".cram") ? "cram" : "bam";
  }
  // Opened here so the output is truncated and headed before any engine runs.
  parallelWriter = ParallelReadWriter::create(outputPath, ctx->reference, writerOptions, outputFormat);
  parallelWriter->open(outputHeader);
}

Algo::Engine* ReadWriterAlgo::createEngine(const AlgoContext& walkerContext) {
  std::unique_ptr<ReadWriter> writer(
      ReadWriter::create(outputPath, walkerContext.reference, writerOptions, outputFormat));
  return new Engine(walkerContext, this, writer.release());
}

void ReadWriterAlgo::merge(const Shard& shard, Algo::Result* result) {
  // The parallel writer consumes the piece (both bases have virtual destructors).
  parallelWriter->merge(static_cast<Result*>(result));
}

void ReadWriterAlgo::finish() {
  BamHeaderBuilder::release(outputHeader);
  outputHeader = nullptr;
  // Pointers are nulled so the destructor does not release or delete them again.
  parallelWriter->close();
  delete parallelWriter;
  parallelWriter = nullptr;
}

void ReadWriterAlgo::report(RunSummary& summary) {
  // The size is taken after finish, so it is the merged output's size.
  summary["output file size"].push_back(std::to_string(IOHandle::fileSize(outputPath.c_str())));
}

// ---- engine

ReadWriterAlgo::Engine::~Engine() {
  delete writer;
  BamRecord::destroy(scratch_);
}

void ReadWriterAlgo::Engine::begin() {
  Algo::Engine::begin();
  auto* rw = static_cast<ReadWriterAlgo*>(algo);
  // Each engine's piece gets a temporary name derived from the output path.
  std::string piece = tempfile(rw->outputPath, 0);
  // Pieces carry no header (the final output has it once) but do collect
  // their index entries for the merge.
  writer->open(piece.c_str(), rw->outputHeader, false, true);
  if (ctx->pool) writer->setAsync(ctx->pool);
}

void ReadWriterAlgo::Engine::writeReads(ReadList& reads, uint32_t bound) {
  auto* rw = static_cast<ReadWriterAlgo*>(algo);
  for (Read* read : reads) {
    Read* r = rw->filterForOutput(read);
    // Filters run before the bound check; reads starting before the bound were written by an
    // earlier step.
    if (!r || static_cast<uint32_t>(r->pos) < bound) continue;
    r->toBam(*scratch_);
    if (write(scratch_) < 0) failWrite();
  }
}

uint32_t ReadWriterAlgo::Engine::onceBound(int32_t pos) const {
  // A read is written by the step holding its start.  The first step of an
  // interval also takes the reads that start before it but after the
  // previous interval of its contig: no earlier step overlapped them.
  uint32_t bound = static_cast<uint32_t>(pos);
  const Shard& shard = ctx->shard;
  // With intervals [1000,2000) and [5000,6000) on one contig, the step at 5000 gets bound 2000.
  // The first interval of a contig gets 0, and a later step at 5500 gets 5500.
  if (shard.interval && static_cast<uint32_t>(pos) == shard.interval->start) {
    bound = 0;
    if (shard.intervalIndex > 0) {
      const Region& previous = shard.interval[-1];
      if (previous.contig == shard.interval->contig) bound = previous.end;
    }
  }
  return bound;
}

void ReadWriterAlgo::Engine::exec(int32_t pos, int32_t end) {
  // Reads before this step's end are no longer needed after it.
  lo = end;
  ReadList reads;
  ctx->reads->getReads(static_cast<uint32_t>(pos), static_cast<uint32_t>(end), static_cast<ReadWriterAlgo*>(algo)->readMask, reads);
  writeReads(reads, onceBound(pos));
}

void ReadWriterAlgo::Engine::exec_no_coor() {
  ReadList reads;
  ctx->reads->getAllReads(static_cast<ReadWriterAlgo*>(algo)->readMask, reads);
  // Without coordinates there are no overlapping steps, so no bound is needed.
  writeReads(reads, 0);
}

Algo::Result* ReadWriterAlgo::Engine::done() {
  if (writer->finish() < 0) failWrite();
  return new Result(writer->outputPath, writer->takeData());
}

void ReadWriterAlgo::Engine::failWrite() {
  auto* rw = static_cast<ReadWriterAlgo*>(algo);
  std::string message = ERROR_MESSAGE("%s: Failed to write to %s: %s\n", rw->name.c_str(), writer->outputPath.c_str(),
                                      writer->errorText());
  // The partial output and its index are removed, so a failed run does not leave a file that looks
  // complete.
  unlink(rw->outputPath.c_str());
  unlink((rw->outputPath + ".bai").c_str());
  throw RuntimeError(message);
}

namespace {
const TemplateAlgoBuilder<ReadWriterAlgo> readWriterBuilder("ReadWriter");
}  // namespace
