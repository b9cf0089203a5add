/*
 * Runs duplicate marking, mate fixing or listed-read marking over coordinate-sorted reads, or
 * hands the whole job to an inner LocusCollector. The constructor splits the command line three
 * ways. Writer options and positional arguments go to an inner ReadWriterAlgo, collector options
 * go to the LocusCollector, and the rest set the mode and DedupParam. Each Engine fetches reads
 * with a readbehind/readahead margin, loads the score-file mate records for that span, and passes
 * a window to DedupCore. It then writes reads through its writer engine or spools duplicate names
 * to a temp file. Per-shard counters, histograms and inner results come back through done(),
 * merge() sums or forwards them, and finish() prints the summary and writes metrics.
 */
#include "algo/dedup/Dedup.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "algo/OptionParser.h"
#include "base/error.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/read/ReadCache.h"
#include "readdata/filter/ReadFilter.h"
#include "readdata/filter/ReadNameSet.h"
#include "readdata/interval/Region.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/TempRegistry.h"

namespace {

// Positions in this table are the kOpt* values below, because the constructor's switch dispatches
// on the index the parser reports. An entry with 1 in its second field reads optarg, and the
// all-null entry ends the table.
const OptionSpec kDedupOptions[] = {
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, nullptr},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {"clip", 1, 0, nullptr},
    {"fun", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"metrics", 1, 0, "Output dedup metrics file"},
    {"optical_dup_pix_dist", 1, 0, "Optical duplicate distance (default: 100)"},
    {"pair_start_dist_thr", 1, 0, nullptr},
    {"readahead", 1, 0, nullptr},
    {"readbehind", 1, 0, nullptr},
    {"optical_dup_histogram", 0, 0, nullptr},
    {"rmdup", 0, 0, "Remove duplicates"},
    {"fixmate", 0, 0, nullptr},
    {"fixisize", 0, 0, nullptr},
    {"score_info", 1, 0, "Input score info file, output from algo LocusCollector"},
    {"output_dup_read_name", 0, 0, "Output duplicated read name in output"},
    {"dup_read_name", 1, 0, "Input file for duplicated read name"},
    {"score_info_reduce", 1, 0, nullptr},
    {"block_size", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Must list the options in the same order as kDedupOptions, so adding an option means inserting it
// at the same position in both.
enum {
  kOptBamCompression, kOptOutputFormat, kOptCramWriteOptions, kOptClip, kOptFun, kOptMerge, kOptMetrics, kOptPixDist,
  kOptPairStartDistThr, kOptReadahead, kOptReadbehind, kOptOpticalHistogram, kOptRmdup, kOptFixmate, kOptFixisize,
  kOptScoreInfo, kOptOutputDupReadName, kOptDupReadName, kOptScoreInfoReduce, kOptBlockSize,
};

// True when text ends with suffix. For example, "names.db" with ".db" compares the last three
// characters; a suffix longer than text gives false instead of an out-of-range compare.
bool endsWith(const std::string& text, const char* suffix) {
  size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Builds a null-terminated argv whose pointers point into the strings' own buffers, so words must
// stay alive and unmodified while the result is used. Callers pass size() - 1 as argc to leave out
// the terminating null.
std::vector<char*> argvOf(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (std::string& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// A fresh all-zero counter set for one library, used to fill the per-library vectors.
LibraryCounters zeroCounters() {
  LibraryCounters c;
  c.fill(0);
  return c;
}

}  // namespace

// Frees the inner results still owned here. Dedup::merge hands them to the inner algo and nulls
// the pointer first, so they are not deleted twice.
Dedup::Result::~Result() {
  delete writerResult;
  delete collectorResult;
}

// Intervals are rejected outright. The global optind is reset before parsing, and an early return
// after printing help leaves the object unconfigured.
Dedup::Dedup(const AlgoContext& ctx, int32_t argc, char** argv) : Algo(ctx, argc, argv) {
  if (ctx.intervals) throw InvalidArgument(ERROR_MESSAGE("%s: interval not supported.", name.c_str()));
  programCommandLine = ReadWriterAlgo::buildProgramCommandLine(ctx.commandLine, argc, argv);
  optind = 1;
  OptionParser parser;
  parser.addTable(kDedupOptions);
  if (printAlgoHelp(*this, parser,
                    "Usage for %s:\n  driver -i input.bam [driver_options] \\\n"
                    "         --algo %s --score_info score.txt[.gz] [algo_options] output.bam\n\n"))
    return;
  // Both forwarded lists start with the algo name, which the inner parsers take as argv[0].
  writerArgs_.push_back(name);
  collectorArgs_.push_back(name);
  bool nameOutput = false;
  int index = -1;
  // Every table entry has 0 as its third field, so a recognised option returns 0 and index names
  // it; any other return value is an unknown option.
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    if (c != 0) throw InvalidArgument(ERROR_MESSAGE("%s: invalid option %c", name.c_str(), c));
    const char* opt = kDedupOptions[index].name;
    // Forwards the option and its argument unchanged to an inner algo's command line.
    auto passTo = [&](std::vector<std::string>& list) {
      list.push_back(std::string("--") + opt);
      list.push_back(optarg);
    };
    switch (index) {
      case kOptBamCompression: case kOptOutputFormat: case kOptCramWriteOptions: passTo(writerArgs_); break;
      case kOptClip: param.clip = std::atoi(optarg); break;
      case kOptFun:
        // --fun sets the mode and is also forwarded, so an inner LocusCollector sees the same
        // function.
        if (std::strcmp(optarg, "dedup") == 0) mode = kMark;
        else if (std::strcmp(optarg, "fixmate") == 0) mode = kFixmate;
        else if (std::strcmp(optarg, "score_info") == 0) mode = kScoreInfo;
        else throw InvalidArgument(ERROR_MESSAGE("Dedup: unknown function %s", optarg));
        passTo(collectorArgs_);
        break;
      case kOptMerge: mergeRun = true; break;
      case kOptMetrics: metricsPath = optarg; break;
      case kOptPixDist: pixelDistance = std::atoi(optarg); break;
      // These window parameters are kept for the engines here and also forwarded, so the collector
      // uses the same values.
      case kOptPairStartDistThr: param.pairStartDistThr = std::atoi(optarg); passTo(collectorArgs_); break;
      case kOptReadahead: param.readahead = std::atoi(optarg); passTo(collectorArgs_); break;
      case kOptReadbehind: param.readbehind = std::atoi(optarg); passTo(collectorArgs_); break;
      case kOptOpticalHistogram: printHistogram = true; break;
      case kOptRmdup: rmdup = true; break;
      // Bit 1 comes from --fixmate and bit 2 from --fun fixmate, which is added after parsing. So
      // fixmate ranges from 0 to 3, and any nonzero value turns on mate fixing.
      case kOptFixmate: fixmate |= 1; break;
      case kOptFixisize: fixisize = true; break;
      case kOptScoreInfo: scorePaths.push_back(optarg); break;
      // Name output also turns on the name tie-break in the core's sort, so equal-scored records
      // are ordered by their names.
      case kOptOutputDupReadName: nameOutput = true; param.nameTieBreak = 1; break;
      case kOptDupReadName: nameListPaths.push_back(optarg); break;
      case kOptScoreInfoReduce: case kOptBlockSize: passTo(collectorArgs_); break;
    }
  }
  if (mode == kFixmate) fixmate += 2;
  // --dup_read_name overrides whatever --fun chose.
  if (!nameListPaths.empty()) mode = kListed;
  // Reads carrying any mask bit are never candidates. Without mate fixing the mask also holds
  // 0x200 and 0x4, which excludes QC-failed and unmapped reads; with fixing they stay candidates
  // so their mate fields can be mended.
  flagMask = fixmate ? 0x20900 : 0x20B04;
  if (optind >= argc) throw InvalidArgument(ERROR_MESSAGE("%s: missing output file", name.c_str()));
  // Only a merge run takes more than one positional argument: the output followed by the partial
  // files.
  if (!mergeRun && optind + 1 < argc)
    throw InvalidArgument(ERROR_MESSAGE("%s: extra argument after output", name.c_str()));
  // Writing names leaves no writer for the reads that fixmate or listed
  // marking must write.
  if (nameOutput && (mode == kFixmate || mode == kListed))
    throw InvalidArgument(ERROR_MESSAGE("%s: --output_dup_read_name works only with duplicate marking", name.c_str()));
  checkOutputFolder(argv[optind]);
  checkOutputFolder(metricsPath);
  // All positional arguments go to both inner command lines, so whichever inner algo is built
  // writes the same output.
  for (int i = optind; i < argc; ++i) {
    writerArgs_.push_back(argv[i]);
    collectorArgs_.push_back(argv[i]);
  }
  // Declares that the algo can run sharded and in non-traversal mode.
  modeMask |= (1u << kModeSharded) | (1u << kModeNonTraversal);

  // In non-traversal mode nothing else is built. A merge run takes its first positional argument
  // as the metrics file to write and sums each following partial metrics file into totals;
  // finish() then reports them.
  if (ctx.mode == kModeNonTraversal) {
    if (!mergeRun) return;
    metricsPath = argv[optind];
    if (argc - optind < 2) throw InvalidArgument(ERROR_MESSAGE("Dedup: no partial files for merge"));
    for (int i = optind + 1; i < argc; ++i) mergePartialMetrics(totals, argv[i]);
    return;
  }
  // --merge is valid only in non-traversal mode, so reaching here with it set is a usage error.
  if (mergeRun) throw InvalidArgument(ERROR_MESSAGE("Dedup: --merge must not have input reference or bam files"));
  if (!ctx.reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing bam input", name.c_str()));
  // Non-positive values fall back to defaults: readahead 600 and readbehind twice the readahead,
  // so 1200 when both are unset.
  if (param.readahead < 1) param.readahead = 600;
  if (param.readbehind < 1) param.readbehind = 2 * param.readahead;

  // Exactly one output is chosen. It is either a duplicate-name file with no writer, an inner
  // LocusCollector that does all the work (so nothing below is needed), or an inner ReadWriterAlgo
  // that also gets this algo's full command line.
  if (nameOutput) {
    nameOutputPath = argv[optind];
  } else if (mode == kScoreInfo) {
    auto args = argvOf(collectorArgs_);
    collector.reset(new LocusCollector(ctx, int32_t(args.size() - 1), args.data()));
    return;
  } else {
    auto args = argvOf(writerArgs_);
    // Reset again because the parsing above advanced the global optind.
    optind = 1;
    writer.reset(new ReadWriterAlgo(ctx, int32_t(args.size() - 1), args.data()));
    writer->programCommandLine = programCommandLine;
  }
  buildLibraries();
  // Listed marking uses name lists instead of score files, so no score readers are opened.
  if (mode == kListed) {
    if (!scorePaths.empty())
      throw InvalidArgument(ERROR_MESSAGE("%s: --score_info and --dup_read_name are exclusive\n", name.c_str()));
    return;
  }
  if (scorePaths.empty()) throw InvalidArgument(ERROR_MESSAGE("Dedup: missing score_info file"));
  // Without a metrics file optical duplicates are not counted, because the core counts them only
  // for a positive distance.
  if (metricsPath.empty()) pixelDistance = -1;
  // The readers opened here are templates; each engine copies them so it can load its own ranges.
  for (const std::string& p : scorePaths) readers.emplace_back(new ScoreFileReader(p));
}

// Filters are owned here. The name handle is still open only if finish() did not run to its end.
Dedup::~Dedup() {
  for (ReadFilter* f : filters) delete f;
  if (nameOutput_) {
    nameOutput_->close();
    delete nameOutput_;
  }
}

// Maps each header read group, by index, to a library number in totals.libraries. Read groups with
// the same library share a number, and a read group with no library uses "". For example,
// libraries L1, L2, L1 give names [L1, L2] and table [0, 1, 0], plus the fallback entry. With no
// read groups the table holds only that fallback, for library "".
void Dedup::buildLibraries() {
  const MergedBamHeader* header = ctx->reads->header;
  std::vector<std::string>& names = totals.libraries;
  auto indexOf = [&](const std::string& lib) {
    auto it = std::find(names.begin(), names.end(), lib);
    if (it != names.end()) return int32_t(it - names.begin());
    names.push_back(lib);
    return int32_t(names.size() - 1);
  };
  libraries.table.clear();
  for (const ReadGroupInfo& rg : header->readGroups)
    libraries.table.push_back(indexOf(rg.library ? rg.library : ""));
  // Reads without a read group: the unnamed library of a file without read
  // groups, else the first library.
  libraries.table.push_back(header->readGroups.empty() ? indexOf("") : 0);
  // Counters and histograms get one zeroed entry per distinct library.
  totals.counters.assign(names.size(), zeroCounters());
  LocusStat empty;
  histograms.assign(names.size(), empty);
}

// Inner algos are initialised first. A .db output path becomes a name set that later loads each
// shard's name file; any other path is opened as a plain file that the shard files are copied
// into.
void Dedup::init() {
  Algo::init();
  if (collector) collector->init();
  if (writer) writer->init();
  if (!nameOutputPath.empty()) {
    if (endsWith(nameOutputPath, ".db")) {
      nameSet_.reset(new StringMdbSet(nameOutputPath.c_str(), "w", 10485760));
    } else {
      // Written in place: listed so that a failed run removes it.
      listTempFile(nameOutputPath);
      nameOutput_ = IOHandle::open(nameOutputPath.c_str(), "w");
      if (!nameOutput_)
        throw RuntimeError(ERROR_MESSAGE("Dedup: cannot open file %s, %s", nameOutputPath.c_str(), std::strerror(errno)));
    }
  }
  // All name lists feed one ReadNameFilter, joined with "|". With exclude=true it rejects the
  // listed names, which is why the engines treat a false filter() result as a listed read. A
  // missing builder or a failed init throws.
  if (mode == kListed) {
    std::string joined;
    for (const std::string& p : nameListPaths) joined += (joined.empty() ? "" : "|") + p;
    std::string text = "read_name_file=" + joined + ",exclude=true";
    const ReadFilterBuilder* builder = findReadFilterBuilder("ReadNameFilter");
    if (!builder) std::fprintf(stderr, "Unknown ReadFilter %s\n", "ReadNameFilter");
    ReadFilter* f = builder ? builder->create("ReadNameFilter", text.c_str()) : nullptr;
    if (!f || !f->init(ctx->reads->header, ctx->reference, ctx->pool)) {
      delete f;
      throw InvalidArgument(ERROR_MESSAGE("%s: Cannot open files %s", name.c_str(), joined.c_str()));
    }
    filters.push_back(f);
  }
}

// Defers to the collector when one does the work; otherwise reads without coordinates are not
// ignored.
bool Dedup::ignoreNoCoor() const { return collector ? collector->ignoreNoCoor() : false; }

Algo::Engine* Dedup::createEngine(const AlgoContext& walkerContext) { return new Engine(walkerContext, this); }

// The collector engine is detached and returned to the collector that created it before the Engine
// is deleted. This keeps the Engine destructor from destroying it a second time.
void Dedup::destroyEngine(Algo::Engine* engine) {
  auto* e = static_cast<Engine*>(engine);
  if (e && e->collectorEngine) {
    LocusCollector::Engine* inner = e->collectorEngine;
    e->collectorEngine = nullptr;
    collector->destroyEngine(inner);
  }
  delete e;
}

// Appends one shard's temp name file to the final output. A name set loads it by path; otherwise
// it is copied in 16 KiB blocks, stopping at the first short write. The temp file is removed
// whether or not writing succeeded, and only then is a failure thrown.
void Dedup::appendNames(const std::string& path) {
  FILE* in = std::fopen(path.c_str(), "r");
  if (!in) throw RuntimeError(ERROR_MESSAGE("Failed to open file %s: %s\n", path.c_str(), std::strerror(errno)));
  bool ok = true;
  if (nameSet_) {
    std::fclose(in);
    ok = nameSet_->load(path.c_str());
  } else {
    char block[16384];
    for (size_t n; (n = std::fread(block, 1, sizeof block, in)) > 0;) {
      if (nameOutput_->write(block, n) != int64_t(n)) {
        ok = false;
        break;
      }
    }
    std::fclose(in);
  }
  removeTempFile(path);
  if (!ok)
    throw RuntimeError(ERROR_MESSAGE("Failed to write to file %s, %s\n", nameOutputPath.c_str(), std::strerror(errno)));
}

// Adds the shard's per-library counters and histograms, bounded by both vector sizes, then passes
// on at most one inner result, writer first. The pointer is nulled before delete r so ~Result does
// not free what the inner algo now owns.
void Dedup::merge(const Shard& shard, Algo::Result* result) {
  auto* r = static_cast<Result*>(result);
  for (size_t l = 0; l < r->counters.size() && l < totals.counters.size(); ++l) {
    for (int k = 0; k < kLibraryCounterCount; ++k) totals.counters[l][k] += r->counters[l][k];
    histograms[l] += r->histograms[l];
  }
  if (r->writerResult) {
    writer->merge(shard, r->writerResult);
    r->writerResult = nullptr;
  } else if (r->collectorResult) {
    collector->merge(shard, r->collectorResult);
    r->collectorResult = nullptr;
  } else if (!r->namePath.empty()) {
    appendNames(r->namePath);
  }
  delete r;
}

// Inner algos finish first, and listed marking reports nothing. The summary and metrics are
// produced in traversal, sharded and merge runs but not in a plain non-traversal run, and
// histograms are passed only for traversal or sharded runs.
void Dedup::finish() {
  if (collector) {
    collector->finish();
    collector.reset();
  }
  if (writer) {
    writer->finish();
    writer.reset();
  }
  if (mode == kListed) return;
  const bool traversal = ctx->mode == kModeTraversal || ctx->mode == kModeSharded;
  if (ctx->mode != kModeNonTraversal || mergeRun) {
    printDedupSummary(totals, traversal ? &histograms : nullptr, printHistogram);
    if (!metricsPath.empty()) writeDedupMetrics(totals, metricsPath, ctx->mode == kModeSharded, programCommandLine);
  }
  readers.clear();
  // The error text is read before close. The file is kept only when flush and close both succeed;
  // otherwise it stays registered as a temp file.
  if (nameOutput_) {
    int rc = nameOutput_->flush();
    std::string err = nameOutput_->errorText();
    rc |= nameOutput_->close();
    delete nameOutput_;
    nameOutput_ = nullptr;
    if (rc) throw RuntimeError(ERROR_MESSAGE("Dedup: Failed to write to file %s, %s", nameOutputPath.c_str(), err.c_str()));
    keepTempFile(nameOutputPath);
  }
  if (nameSet_) {
    nameSet_->close();
    nameSet_.reset();
  }
}

// ---- engine

Dedup::Engine::Engine(const AlgoContext& ctx, Dedup* algo) : Algo::Engine(ctx, algo), scratch_(BamRecord::create()) {
  // Each engine makes its own inner engines. With a collector it needs nothing else. Otherwise it
  // copies the score readers, sizes counters and histograms to the library count, and clones the
  // name filters.
  if (algo->writer) writerEngine = static_cast<ReadWriterAlgo::Engine*>(algo->writer->createEngine(ctx));
  if (algo->collector) {
    collectorEngine = static_cast<LocusCollector::Engine*>(algo->collector->createEngine(ctx));
    return;
  }
  for (const auto& r : algo->readers) readers_.emplace_back(new ScoreFileReader(*r));
  counters_.assign(algo->totals.counters.size(), zeroCounters());
  histograms_.assign(algo->totals.counters.size(), LocusStat());
  for (ReadFilter* f : algo->filters) filters_.push_back(f->clone(nullptr));
}

// Frees the writer engine directly but returns the collector engine through the collector.
Dedup::Engine::~Engine() {
  delete writerEngine;
  if (collectorEngine) static_cast<Dedup*>(algo)->collector->destroyEngine(collectorEngine);
  for (ReadFilter* f : filters_) delete f;
  if (nameFile_) std::fclose(nameFile_);
  BamRecord::destroy(scratch_);
}

// Sets lo to the shard start minus readbehind, clamped at 0, and hi to the shard end plus
// readahead. For example, shard [10000, 20000) with the defaults gives lo 8800 and hi 20600.
// Counters, histograms and the pending name path are reset, and the score readers move to the
// shard's contig.
void Dedup::Engine::begin() {
  Algo::Engine::begin();
  if (writerEngine) writerEngine->begin();
  if (collectorEngine) collectorEngine->begin();
  const Dedup* d = dedup();
  lo = int32_t(std::max<int64_t>(0, int64_t(ctx->shard.start) - d->param.readbehind));
  hi = int32_t(ctx->shard.end) + d->param.readahead;
  if (collectorEngine) return;
  for (auto& c : counters_) c.fill(0);
  for (auto& h : histograms_) h.reset();
  for (auto& r : readers_) r->setContig(ctx->shard.contig);
  namePath_.clear();
}

// The window's lower bound is its start, except when the window starts exactly at the shard's
// interval start. Then it reaches back to the previous interval's end on the same contig, or to 0.
// For example, intervals [0, 5000) and [8000, 12000) on one contig give 5000 for a window starting
// at 8000.
int32_t Dedup::Engine::lowerBound(int32_t windowStart) const {
  const Shard& shard = ctx->shard;
  if (!shard.interval || uint32_t(windowStart) != shard.interval->start) return windowStart;
  if (shard.intervalIndex > 0) {
    const Region& previous = shard.interval[-1];
    if (previous.contig == shard.interval->contig) return int32_t(previous.end);
  }
  return 0;
}

// Reads are fetched from a - readbehind up to b, or up to b + readahead on the shard's last step.
// The window handed on lags the step by readahead and ends at b only on the last step. With
// readahead 600, readbehind 1200 and shard [0, 40000), step [20000, 30000) fetches [18800, 30000)
// and processes [19400, 29400). The last step [30000, 40000) fetches [28800, 40600) and processes
// [29400, 40000), so the windows tile the shard.
void Dedup::Engine::exec(int32_t a, int32_t b) {
  const Dedup* d = dedup();
  lo = std::max(0, b - d->param.readbehind);
  if (collectorEngine) {
    collectorEngine->exec(a, b);
    return;
  }
  const int32_t shardStart = int32_t(ctx->shard.start);
  const int32_t shardEnd = int32_t(ctx->shard.end);
  const bool last = b == shardEnd;
  int32_t fetchStart = std::max(0, a - d->param.readbehind);
  int32_t fetchEnd = last ? b + d->param.readahead : b;
  reads_.clear();
  ctx->reads->getReads(uint32_t(fetchStart), uint32_t(fetchEnd), 0, reads_);
  if (!readers_.empty() && !reads_.empty()) {
    // Score records are loaded from the leftmost fetched read's start, since a fetched read may
    // begin before fetchStart.
    int32_t loadStart = fetchStart;
    for (Read* r : reads_) loadStart = std::min(loadStart, r->pos);
    std::vector<MateInfoByVcf::Source> sources;
    for (auto& r : readers_) {
      r->load(uint32_t(std::max(0, loadStart)), uint32_t(fetchEnd));
      sources.push_back({&r->path(), &r->events()});
    }
    mateInfo_.loadEvents(sources, ctx->pool);
  }
  int32_t wStart = std::max(shardStart, std::max(0, a - d->param.readahead));
  int32_t wEnd = last ? b : std::max(0, b - d->param.readahead);
  processWindow(wStart, wEnd, reads_);
}

// The score_info mode has no window work here; its engine runs the collector instead.
void Dedup::Engine::processWindow(int32_t start, int32_t end, const ReadList& reads) {
  DedupWindow window{lowerBound(start), start, end};
  switch (dedup()->mode) {
    case kMark: markDuplicates(window, reads); break;
    case kFixmate: fixMates(window, reads); break;
    case kListed: markListedReads(window, reads); break;
    default: break;
  }
}

// Converts the read into the scratch record, then applies any mate fix. Flag changes are counted
// per library as mate-unmapped (0x8) or mate-reverse (0x20) errors, and the template length is
// replaced and counted only with --fixisize. In marking mode an incoming 0x400 is cleared before
// the new mark is set; the other modes keep an existing mark.
void Dedup::Engine::writeRead(Read* read, bool duplicate, bool applyFixes) {
  const Dedup* d = dedup();
  read->toBam(*scratch_);
  if (applyFixes) {
    auto it = fixes_.find(read);
    if (it != fixes_.end()) {
      LibraryCounters& c = counters_[size_t(d->libraries.of(*read))];
      uint16_t fixed = uint16_t(it->second.flag);
      if (fixed != scratch_->flag) {
        if ((fixed ^ scratch_->flag) & 0x8) c[kUErrors]++;
        if ((fixed ^ scratch_->flag) & 0x20) c[kRErrors]++;
        scratch_->flag = fixed;
      }
      if (d->fixisize && it->second.isize != scratch_->isize) {
        scratch_->isize = it->second.isize;
        c[kIsizeErrors]++;
      }
    }
  }
  // The marks of an earlier run are replaced, not accumulated.
  if (d->mode == kMark) scratch_->flag = uint16_t(scratch_->flag & ~0x400u);
  if (duplicate) scratch_->flag |= 0x400;
  if (writerEngine->write(scratch_) < 0) {
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to write to %s: %s\n", d->name.c_str(),
                                     writerEngine->writer->outputPath.c_str(), writerEngine->writer->errorText()));
  }
}

// Each owned read the core marked is counted per library as paired (mapped mate) or unpaired, and
// as chimeric when its mate is on another contig. With name output no reads are written, and each
// name is queued once per window, since both mates share it. --rmdup drops duplicates; otherwise
// each owned read is written with its mark and, when fixing, its mate fix.
void Dedup::Engine::markDuplicates(const DedupWindow& window, const ReadList& reads) {
  Dedup* d = dedup();
  duplicates_.clear();
  const bool fixing = d->fixmate != 0;
  if (fixing) fixes_.clear();
  collectDuplicates(d->param, *ctx->reads->header, mateInfo_, window, reads, d->flagMask, duplicates_, d->libraries,
                    counters_, d->pixelDistance, histograms_, fixing ? &fixes_ : nullptr);
  const bool names = !d->nameOutputPath.empty();
  std::unordered_set<std::string> seen;
  for (Read* r : reads) {
    if (!window.owns(*r)) continue;
    bool dup = duplicates_.count(r) != 0;
    if (dup) {
      LibraryCounters& c = counters_[size_t(d->libraries.of(*r))];
      c[kDuped]++;
      if ((r->flag & 0x1) && !(r->flag & 0x8)) c[kDupedPaired]++;
      else c[kDupedUnpaired]++;
      if (r->tid >= 0 && r->mtid >= 0 && r->tid != r->mtid) c[kDupedChimericPaired]++;
      if (names && seen.insert(r->name).second) windowNames_.push_back(r->name);
      if (d->rmdup) continue;
    }
    if (names) continue;
    writeRead(r, dup, fixing);
  }
  if (names) writeNames();
}

// The temp file, named from the output path, is opened on the first name, so an engine that finds
// no duplicates creates none. Its path reaches merge() through done().
void Dedup::Engine::writeNames() {
  if (windowNames_.empty()) return;
  Dedup* d = dedup();
  if (!nameFile_) {
    namePath_ = tempfile(d->nameOutputPath, 0);
    nameFile_ = openForWriting(namePath_, "w");
    if (!nameFile_)
      throw RuntimeError(ERROR_MESSAGE("%s: Cannot open file %s: %s\n", d->name.c_str(), namePath_.c_str(),
                                       std::strerror(errno)));
  }
  for (const std::string& n : windowNames_) std::fprintf(nameFile_, "%s\n", n.c_str());
  windowNames_.clear();
}

// Every owned read is written unmarked, with whatever fix the core found for it.
void Dedup::Engine::fixMates(const DedupWindow& window, const ReadList& reads) {
  Dedup* d = dedup();
  fixes_.clear();
  collectMateFixes(d->param, mateInfo_, window, reads, d->flagMask, fixes_);
  for (Read* r : reads) {
    if (window.owns(*r)) writeRead(r, false, true);
  }
}

// A read is listed when any filter rejects it. Listed reads are dropped with --rmdup and otherwise
// written with 0x400 set.
void Dedup::Engine::markListedReads(const DedupWindow& window, const ReadList& reads) {
  Dedup* d = dedup();
  for (Read* r : reads) {
    if (!window.owns(*r)) continue;
    bool listed = false;
    for (ReadFilter* f : filters_) {
      if (!f->filter(r)) {
        listed = true;
        break;
      }
    }
    if (listed && d->rmdup) continue;
    writeRead(r, listed, false);
  }
}

// Reads without coordinates are never marked. In listed mode the listed ones are left out and the
// rest written. Otherwise each read is counted as QC-failed or unmapped and written, unless only
// names are being output.
void Dedup::Engine::exec_no_coor() {
  if (collectorEngine) {
    collectorEngine->exec_no_coor();
    return;
  }
  Dedup* d = dedup();
  ReadList reads;
  ctx->reads->getAllReads(0, reads);
  for (Read* r : reads) {
    if (d->mode == kListed) {
      bool listed = false;
      for (ReadFilter* f : filters_) listed = listed || !f->filter(r);
      if (listed) continue;
      writeRead(r, false, false);
      continue;
    }
    LibraryCounters& c = counters_[size_t(d->libraries.of(*r))];
    if (r->flag & 0x200) c[kQcfail]++;
    else c[kUnmapped]++;
    if (d->nameOutputPath.empty()) writeRead(r, false, false);
  }
}

// Collects the inner results. In name-output mode, where there is no inner engine, it closes the
// temp name file, throws if the close fails, and hands the path to merge(). Counters and
// histograms are copied, so the next begin() can reset the engine's own.
Algo::Result* Dedup::Engine::done() {
  auto* result = new Result();
  if (writerEngine) result->writerResult = writerEngine->done();
  if (collectorEngine) result->collectorResult = collectorEngine->done();
  if (!writerEngine && !collectorEngine) {
    if (nameFile_) {
      int rc = std::fclose(nameFile_);
      nameFile_ = nullptr;
      if (rc != 0) {
        delete result;
        throw RuntimeError(ERROR_MESSAGE("%s: Cannot write file %s: %s\n", dedup()->name.c_str(), namePath_.c_str(),
                                         std::strerror(errno)));
      }
    }
    result->namePath = namePath_;
    namePath_.clear();
  }
  result->counters = counters_;
  result->histograms = histograms_;
  return result;
}

namespace {
// Registers the algo under the name "Dedup".
const TemplateAlgoBuilder<Dedup> dedupBuilder("Dedup");
}  // namespace
