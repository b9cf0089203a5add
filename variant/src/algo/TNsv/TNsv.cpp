/*
 * Sets TNsv up from its own options or from an embedding caller's parameter block, ties the tumour
 * and normal sample names to read-group sample indexes, and moves the SV evidence from the walk
 * into two sorted files. init makes the data and mate sorters. For each shard, an engine's begin
 * opens a pair of text files, each exec hands one step's reads to collectSvEvidence, which writes
 * to them, and done closes them and returns their paths. merge appends a shard's two files to the
 * sorters and removes them, and finish closes both sorters.
 */
#include "algo/TNsv/TNsv.h"

#include <cerrno>
#include <cstring>
#include <future>
#include <map>

#include "algo/OptionParser.h"
#include "algo/TNsv/SvEvidence.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/textutil.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/filter/ReadFilter.h"
#include "readdata/io/TempRegistry.h"
#include "readdata/read/ReadCache.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

// Every option takes a value; none is listed in a usage text.
const OptionSpec kTNsvOptions[] = {
    {"normal_sample", 1, 0, nullptr},
    {"tumor_sample", 1, 0, nullptr},
    {"max_locus_gap", 1, 0, nullptr},
    {"min_read_support", 1, 0, nullptr},
    {"max_seq_padding", 1, 0, nullptr},
    {"min_mut_len", 1, 0, nullptr},
    {"init_min_read_support", 1, 0, nullptr},
    {"min_maq_sv", 1, 0, nullptr},
    {"data_tmp_output", 1, 0, nullptr},
    {"bam_tmp_output", 1, 0, nullptr},
    {"mate_tmp_output", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// These are the same masks as TNsvParam's starting values; checkSamples writes them into the
// parameter block before applying read_flag_mask.
constexpr uint32_t kDefaultDropMask = 0x360604;
constexpr uint32_t kFixedDropMask = 0x360204;
// Reads of a step's margins: steps lag this far behind the walker so that
// a breakpoint's reads on both sides are loaded.
constexpr int32_t kStepLag = 150;

const TemplateAlgoBuilder<TNsv> tnsvBuilder("_TNsv");
// The builder's tag hides the algorithm from listings; it runs by this name.
const struct RegisterVisibleName {
  RegisterVisibleName() { registerAlgo("TNsv", &tnsvBuilder); }
} registerVisibleName;

// Reads a whole number for an option; a failed parse becomes an error that names the algorithm,
// the option and the text.
int32_t intOption(const std::string& algo, const std::string& option, const std::string& text) {
  int32_t value = 0;
  if (!parseInt32(text.c_str(), value))
    throw InvalidArgument(ERROR_MESSAGE("%s: invalid value \"%s\" for --%s: not a whole number", algo.c_str(),
                                        text.c_str(), option.c_str()));
  return value;
}

// Opens a file or fails with the path and the system's reason; the caller owns and closes the
// handle.
FILE* openOrThrow(const std::string& algo, const std::string& path, const char* mode) {
  FILE* f = std::fopen(path.c_str(), mode);
  if (!f)
    throw InvalidArgument(
        ERROR_MESSAGE("%s: cannot open file %s, %s", algo.c_str(), path.c_str(), std::strerror(errno)));
  return f;
}

}  // namespace

TNsv::TNsv(const AlgoContext& ctx, int32_t argc, char** argv) : Algo(ctx, argc, argv) {
  // Resets the global scan index so that parsing starts after argv[0], whatever an earlier parse
  // left in it.
  optind = 1;
  OptionParser parser;
  parser.addTable(kTNsvOptions);
  // Help mode only prints the usage and returns before any option, output or sample check.
  if (ctx.mode == kModeHelp) {
    modeMask |= 1u << kModeHelp;
    std::fprintf(stderr,
                 "Usage for %s:\n  driver -r ref.fa -i tumor.bam [-i normal.bam] [driver_options] \\\n"
                 "         --algo %s --tumor_sample T [--normal_sample N] [algo_options] name\n\n",
                 name.c_str(), name.c_str());
    return;
  }
  // Options are gathered first, so a repeated option keeps its last value; they are then applied
  // in the map's name order rather than in command-line order.
  std::map<std::string, std::string> given;
  int index = -1;
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    // Every table entry returns 0, with index set to its row; any other code is an unknown option.
    if (c != 0) {
      char text[32];
      std::snprintf(text, sizeof text, "option %c", c);
      std::perror(text);
      throw InvalidArgument(ERROR_MESSAGE("%s: unknown option ", name.c_str()));
    }
    given[kTNsvOptions[index].name] = optarg;
  }
  for (const auto& [option, value] : given) {
    if (option == "normal_sample") normalSample = value;
    else if (option == "tumor_sample") tumourSample = value;
    else if (option == "max_locus_gap") param.max_locus_gap = intOption(name, option, value);
    else if (option == "min_read_support") param.min_read_support = intOption(name, option, value);
    else if (option == "max_seq_padding") param.max_seq_padding = intOption(name, option, value);
    else if (option == "min_mut_len") param.min_mut_len = intOption(name, option, value);
    else if (option == "init_min_read_support") param.init_min_read_support = intOption(name, option, value);
    else if (option == "min_maq_sv") param.min_maq_sv = intOption(name, option, value);
    else if (option == "data_tmp_output") dataOutputPath = value;
    else if (option == "mate_tmp_output") mateOutputPath = value;
    else if (option == "read_flag_mask") param.read_flag_mask = value;
  }
  // Exactly one argument must remain after the options: the output name.
  if (optind >= argc) throw InvalidArgument(ERROR_MESSAGE("%s: missing output file", name.c_str()));
  if (optind + 1 < argc) throw InvalidArgument(ERROR_MESSAGE("%s: extra argument after output", name.c_str()));
  outputName = argv[optind];
  // An empty name would leave the evidence nowhere while the run succeeds.
  if (outputName.empty()) throw InvalidArgument(ERROR_MESSAGE("%s: empty output name", name.c_str()));
  // Stand-alone outputs are the user's files: they sit beside the output
  // name, never in the job directory that the run removes at its end.
  if (dataOutputPath.empty()) dataOutputPath = outputName + ".data.vcf.gz";
  if (mateOutputPath.empty()) mateOutputPath = outputName + ".mat.vcf.gz";
  checkOutputFolder(dataOutputPath);
  checkOutputFolder(mateOutputPath);
  modeMask |= 1u << kModeSharded;
  checkSamples();
}

// Nothing is parsed here: an empty data or mate path is replaced by a temporary name in init.
TNsv::TNsv(const AlgoContext& ctx, const std::string& algoName, const TNsvParam& block,
           const std::string strings[5])
    : Algo(ctx, 0, nullptr), param(block) {
  // Messages carry the embedding algorithm's name.
  name = algoName;
  normalSample = strings[0];
  tumourSample = strings[1];
  outputName = strings[2];
  dataOutputPath = strings[3];
  mateOutputPath = strings[4];
  checkSamples();
}

TNsv::~TNsv() = default;

// The read_flag_mask text, if any, adjusts the default drop mask while the fixed bits stay as they
// are; after that, every read group must belong to the tumour or the normal sample.
void TNsv::checkSamples() {
  param.drop_mask = kDefaultDropMask;
  param.fixed_mask = kFixedDropMask;
  param.drop_mask = parseReadFlagMask(kDefaultDropMask, param.read_flag_mask.empty() ? nullptr : param.read_flag_mask.c_str(),
                                      kFixedDropMask);
  if (!ctx->reference) {
    if (!ctx->reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference and bam input", name.c_str()));
    throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference", name.c_str()));
  }
  if (!ctx->reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing bam input", name.c_str()));
  for (const ReadGroupInfo& group : ctx->reads->header->readGroups) {
    // Groups whose index is already assigned are skipped, so several read groups of one sample
    // pass; a second, different index for the same name fails below.
    if (group.sampleIndex == tumourSampleId || group.sampleIndex == normalSampleId) continue;
    // A group without a sample name compares as empty text, which matches normalSample when no
    // normal sample was given.
    const char* sample = group.sample ? group.sample : "";
    if (tumourSample == sample) {
      if (tumourSampleId >= 0) throw InvalidArgument(ERROR_MESSAGE("%s: multiple tumor sample id", name.c_str()));
      tumourSampleId = group.sampleIndex;
    } else if (normalSample == sample) {
      if (normalSampleId >= 0) throw InvalidArgument(ERROR_MESSAGE("%s: multiple normal sample id", name.c_str()));
      normalSampleId = group.sampleIndex;
    } else {
      throw InvalidArgument(ERROR_MESSAGE("%s: unmatched sample name", name.c_str()));
    }
  }
  if (tumourSampleId < 0) throw InvalidArgument(ERROR_MESSAGE("%s: tumor sample id not initialized", name.c_str()));
  if (!normalSample.empty() && normalSampleId < 0)
    throw InvalidArgument(ERROR_MESSAGE("%s: normal sample id not initialized", name.c_str()));
  modeMask |= 1u << kModeSharded;
}

void TNsv::init() {
  Algo::init();
  // Without an output name the sorters stay unset: merge then only removes the shard files, and
  // finish does nothing with them.
  if (outputName.empty()) return;
  // Embedded evidence files are temporaries: unique names (beside the
  // caller's output without a job directory), never a file of the user's.
  if (dataOutputPath.empty()) dataOutputPath = tempfile(ctx->tempDir, outputName + ".data.vcf.gz", 7);
  if (mateOutputPath.empty()) mateOutputPath = tempfile(ctx->tempDir, outputName + ".mat.vcf.gz", 7);
  // Both sorters get the same header, which holds only the contigs of the reads' header, and they
  // share the run's pool and temporary directory.
  contigs_ = ctx->reads->header->contigs;
  VCFHeader header;
  header.setContigs(contigs_, nullptr);
  dataSorter_ = std::make_unique<VcfSorter>(name, contigs_, dataOutputPath, 1000000, 256);
  mateSorter_ = std::make_unique<VcfSorter>(name, contigs_, mateOutputPath, 1000000, 256);
  for (VcfSorter* sorter : {dataSorter_.get(), mateSorter_.get()}) {
    sorter->setHeader(header);
    sorter->pool = ctx->pool;
    sorter->tempDir = ctx->tempDir;
  }
}

void TNsv::finish() {
  // The two files are sorted at the same time, the data file on the pool:
  // this runs after the walk, when the run's other work is done.
  thread_coop* pool = ctx->pool;
  std::future<void> data;
  // With no pool, fewer than two workers or only one sorter, both closes run here, one after the
  // other.
  if (dataSorter_ && mateSorter_ && pool && pool->workerCount() >= 2)
    data = pool->submit([sorter = dataSorter_.get()] { sorter->close(); });
  try {
    if (!data.valid() && dataSorter_) dataSorter_->close();
    if (mateSorter_) mateSorter_->close();
  } catch (...) {
    // The data sorter's task must end before the sorter goes away.
    if (data.valid()) pool->wait(data);
    throw;
  }
  // get rethrows any exception from the data sorter's close after the wait.
  if (data.valid()) {
    pool->wait(data);
    data.get();
  }
  dataSorter_.reset();
  mateSorter_.reset();
}

void TNsv::merge(const Shard&, Algo::Result* result) {
  std::unique_ptr<Result> owned(static_cast<Result*>(result));
  // Ownership of the shard's result is taken first, so it is deleted on every return; each
  // non-empty path's file is fed to its sorter and then removed, while a failure closes the file
  // and leaves it in place.
  if (!owned) return;
  const std::pair<const std::string*, VcfSorter*> parts[] = {{&owned->dataPath, dataSorter_.get()},
                                                              {&owned->matePath, mateSorter_.get()}};
  for (const auto& [path, sorter] : parts) {
    if (path->empty()) continue;
    FILE* in = openOrThrow(name, *path, "r");
    try {
      if (sorter) sorter->addRecords(in, path->c_str());
    } catch (...) {
      std::fclose(in);
      throw;
    }
    std::fclose(in);
    removeTempFile(*path);
  }
}

Algo::Engine* TNsv::createEngine(const AlgoContext& walkerContext) { return new Engine(walkerContext, this); }

// The primary-record source reads from the same read data as the walker context.
TNsv::Engine::Engine(const AlgoContext& ctx, TNsv* algo)
    : Algo::Engine(ctx, algo), tnsv_(algo), primaries_(std::make_unique<CachePrimaryRecordSource>(ctx.reads)) {}

TNsv::Engine::~Engine() {
  // A shard that failed leaves its files to the run's clean-up.
  if (data_) std::fclose(data_);
  if (mate_) std::fclose(mate_);
}

void TNsv::Engine::begin() {
  Algo::Engine::begin();
  const Shard& shard = ctx->shard;
  // lo and hi widen the shard by kStepLag on each side, clamped to the contig: a shard 1000..2000
  // on a 5000-base contig gives 850..2150, and a shard starting at 100 gives lo 0.
  lo = shard.start < uint32_t(kStepLag) ? 0 : int32_t(shard.start) - kStepLag;
  hi = int32_t(std::min<int64_t>(ctx->contig->length, int64_t(shard.end) + kStepLag));
  // Closes any files an earlier shard left open on this engine, throwing if one of them failed,
  // before new unique names are opened.
  closeStreams();
  dataPath_ = tempfile(tnsv_->dataOutputPath, 0);
  data_ = openOrThrow(algo->name, dataPath_, "w");
  matePath_ = tempfile(tnsv_->mateOutputPath, 0);
  mate_ = openOrThrow(algo->name, matePath_, "w");
}

// Each step is moved back by kStepLag except at the shard's start and end, so the steps tile the
// shard without gaps, and reads up to kStepLag past a step's end are already loaded. For a shard
// 1000..3000 with steps 1000..2000 and 2000..3000, the first covers 1000..1850 with reads of
// 850..2000, and the second covers 1850..3000 with reads of 1700..hi.
void TNsv::Engine::exec(int32_t a, int32_t b) {
  const Shard& shard = ctx->shard;
  const bool first = uint32_t(a) == shard.start;
  const bool last = uint32_t(b) == shard.end;
  const int32_t s = first ? a : std::max(0, a - kStepLag);
  const int32_t e = last ? b : std::max(0, b - kStepLag);
  const int32_t queryStart = std::max(0, s - kStepLag);
  const int32_t queryEnd = last ? hi : b;
  // lo moves with the walk even when the step is skipped below.
  lo = std::max(0, b - 2 * kStepLag);
  // A first step no longer than kStepLag leaves nothing to do.
  if (e <= s) return;
  reads_.clear();
  ctx->reads->getReads(uint32_t(queryStart), uint32_t(queryEnd), int32_t(tnsv_->param.drop_mask), reads_);
  if (reads_.empty()) return;
  SvStepInput in;
  in.contig = ctx->contig->name;
  in.stepStart = uint32_t(s);
  in.stepEnd = uint32_t(e);
  in.queryStart = uint32_t(queryStart);
  in.queryEnd = uint32_t(queryEnd);
  in.param = &tnsv_->param;
  in.tumourSampleId = tnsv_->tumourSampleId;
  in.pool = ctx->pool;
  in.reference = ctx->reference;
  in.primaries = primaries_.get();
  // The evidence goes to this shard's two open files, which collectSvEvidence writes under their
  // names.
  SvStepOutput out{data_, dataPath_, mate_, matePath_};
  collectSvEvidence(in, reads_, out);
  reads_.clear();
}

void TNsv::Engine::closeStreams() {
  // Each stream is set to null before any throw, so the destructor never closes it twice; if the
  // data file fails, the mate file stays open for the destructor.
  const std::pair<FILE**, const std::string*> streams[] = {{&data_, &dataPath_}, {&mate_, &matePath_}};
  for (const auto& [file, path] : streams) {
    if (!*file) continue;
    // fclose flushes: a full disk or a size limit shows here at the latest.
    bool failed = std::ferror(*file) != 0;
    // errno is taken at once, before fclose can change it, so a stream error reports its own
    // cause.
    int error = errno;
    if (std::fclose(*file) != 0) {
      failed = true;
      error = errno;
    }
    *file = nullptr;
    if (failed)
      throw RuntimeError(ERROR_MESSAGE("%s: Failed to close file %s: %s\n", algo->name.c_str(), path->c_str(),
                                       std::strerror(error)));
  }
}

// The caller owns the returned result; merge deletes it.
Algo::Result* TNsv::Engine::done() {
  closeStreams();
  auto* result = new Result();
  result->dataPath = dataPath_;
  result->matePath = matePath_;
  return result;
}
