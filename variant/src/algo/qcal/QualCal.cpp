/*
 * Base quality recalibration algorithm in three modes. The constructor parses the options and
 * picks one: merging partial tables into one, writing plot rows from finished tables, or counting
 * over reads. When counting, each engine gathers the reads of a step, builds their windows,
 * fetches the reference and known sites they cover, and counts them either inline or split into
 * chunks on the thread pool. Every thread counts into its own counter, found through a
 * thread-local slot keyed by the object's instance number. finish merges those counters into the
 * master and writes the table, or writes the plot instead.
 */
#include "algo/qcal/QualCal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>

#include "algo/OptionParser.h"
#include "algo/qcal/KnownSites.h"
#include "algo/qcal/ReadQualCal.h"
#include "base/coop.h"
#include "base/error.h"
#include "readdata/bam/Contig.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/read/ReadCache.h"
#include "readdata/filter/ReadFilter.h"
#include "readdata/interval/Region.h"
#include "readdata/read/Read.h"

namespace {

// The enum below numbers these rows in order and the switch reads the parser's index as a row, so
// a new option needs its enumerator at the same position; the all-null row ends the table.
const OptionSpec kQualCalOptions[] = {
    {"known_sites", 1, 'k', "VCF file of known polymorphic sites"},
    {"merge", 0, 0, nullptr},
    {"plot", 0, 0, "Plot mode"},
    {"chunk_size", 1, 0, nullptr},
    {"cycle_val_max", 1, 0, "Maximum value allowed for cycle"},
    {"before", 1, 0, "'before' calibration table (plot mode only)"},
    {"after", 1, 0, "'after' calibration table (plot mode only)"},
    {"qcal", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};
enum { kKnownSites, kMerge, kPlot, kChunkSize, kCycleValMax, kBefore, kAfter, kQcal, kReadFlagMask };

constexpr uint32_t kFixedReadMask = 0x3e0204;

// Counts QualCal objects made in the process; each takes the next number as instance_, its slot in
// every thread's counter vector.
std::atomic<int32_t> gInstances{0};

}  // namespace

QualCal::QualCal(const AlgoContext& ctx, int32_t argc, char** argv)
    : Algo(ctx, argc, argv), instance_(gInstances++) {
  OptionParser parser;
  parser.addTable(kQualCalOptions);
  // Help mode only prints usage and option help; nothing is parsed or checked.
  if (ctx.mode == kModeHelp) {
    modeMask |= 1u << kModeHelp;
    std::fprintf(stderr,
                 "Usage for %s (calibration mode):\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                 "         --algo %s [algo_options] output.txt\nor in plot mode,\n"
                 "  driver --algo %s --plot [plot_options] plot.txt\n\n",
                 name.c_str(), name.c_str(), name.c_str());
    parser.printHelp(stderr, "Options for %s:\n", name.c_str());
    return;
  }
  modeMask |= (1u << kModeSharded) | (1u << kModeNonTraversal);
  bool mergeMode = false, plotMode = false;
  std::string before, after, qcal;
  int index = -1;
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    // The short option 'k' comes back as its character, not as a row, so it is mapped to the
    // known_sites row here; long options come back as 0 with index already set.
    if (c == 'k') index = kKnownSites;
    else if (c != 0) throw InvalidArgument("QualCal: unknown option");
    switch (index) {
      case kKnownSites:
        knownSites.emplace_back(optarg);
        if (!KnownSites::compatible(ctx.reference, optarg))
          throw InvalidArgument(name + ": Contigs in vcf " + optarg + " are not compatible with reference");
        break;
      case kMerge: mergeMode = true; break;
      case kPlot: plotMode = true; break;
      // atoi turns text that is not a number into 0; a zero or negative chunk size makes the
      // engine count all windows of a step as one chunk.
      case kChunkSize: chunkSize = std::atoi(optarg); break;
      case kCycleValMax: {
        // A bound below one cycle or past what a table can hold makes no
        // counter; refuse it rather than sizing tables from it.
        char* end = nullptr;
        long v = std::strtol(optarg, &end, 10);
        // Refused: empty text, trailing characters ("12x" stops at 'x'), or a value outside
        // 1..100000 ("0" fails v < 1).
        if (*optarg == 0 || *end || v < 1 || v > 100000)
          throw InvalidArgument(name + ": invalid cycle_val_max " + optarg);
        master.setMaxCycle(int32_t(v));
        break;
      }
      case kBefore: before = optarg; break;
      case kAfter: after = optarg; break;
      case kQcal: qcal = optarg; break;
      case kReadFlagMask: readFlagMask = parseReadFlagMask(readFlagMask, optarg, kFixedReadMask); break;
      default: throw InvalidArgument("QualCal: unknown option");
    }
  }
  // The first positional argument is the output; in merge mode the ones after it are the partial
  // tables.
  if (optind >= argc) throw InvalidArgument("QualCal: missing output file");
  if (!mergeMode && optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
  outputPath = argv[optind];
  checkOutputFolder(outputPath);

  // Without reference and reads only merge or plot can run, and exactly one of them.
  if (ctx.mode == kModeNonTraversal) {
    if (!plotMode && !mergeMode)
      throw InvalidArgument("QualCal: --merge or --plot option is expected, or missing input reference and bam files");
    if (plotMode && mergeMode) throw InvalidArgument("QualCal: --merge and --plot options are mutally exclusive");
    if (mergeMode) {
      if (optind + 1 >= argc) throw InvalidArgument("QualCal: no partial files for merge");
      // A partial table that cannot be read must end the merge: going on
      // would write a table that silently lacks a shard.
      for (int i = optind + 1; i < argc; ++i) {
        // The second argument is true only for the first partial file; each table is merged into
        // the master as soon as it is read.
        std::vector<QualCalCounter::CellArray> cells = master.readPartial(argv[i], i == optind + 1);
        master.mergePartial(cells);
      }
    } else {
      // Plot inputs keep this order, and each label names its table's rows in the output.
      if (!before.empty()) plotList.emplace_back(before, "Before");
      if (!after.empty()) plotList.emplace_back(after, "After");
      if (!qcal.empty()) plotList.emplace_back(qcal, "QCal");
      if (plotList.empty()) throw InvalidArgument("QualCal: no input for plot");
    }
    return;
  }
  // Counting mode needs reference and reads and refuses the merge and plot options.
  if (mergeMode) throw InvalidArgument("QualCal: --merge must not have input reference or bam files");
  if (plotMode) throw InvalidArgument("QualCal: --plot must not have input reference or bam files");
  if (!ctx.reference) {
    if (ctx.reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference", name.c_str()));
    throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference and bam input", name.c_str()));
  }
  if (!ctx.reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing bam input", name.c_str()));
  const auto& groups = ctx.reads->header->readGroups;
  // With no read group the constructor returns before any group is registered or any known-site
  // reader is opened.
  if (groups.empty()) {
    std::fprintf(stderr, "%s: No read group in input bam files, skipped\n", name.c_str());
    return;
  }
  for (const ReadGroupInfo& g : groups) {
    // Groups without a platform are not registered with the master.
    if (g.platform) master.registerReadGroup(g.id, g.platformUnit, g.platform);
    else std::fprintf(stderr, "%s: No platform information for read group %s, ignored\n", name.c_str(), g.id);
  }
  if (knownSites.empty())
    std::fprintf(stderr, "%s: Missing VCF file of known polymorphic sites, this may lead to inaccurate results\n",
                 name.c_str());
  // The master keeps one reader per VCF; each engine copies them to get readers of its own.
  for (const std::string& path : knownSites) siteReaders.push_back(std::make_unique<KnownSites>(path));
}

QualCal::~QualCal() = default;

Algo::Engine* QualCal::createEngine(const AlgoContext& walkerContext) { return new Engine(walkerContext, this); }

QualCalCounter* QualCal::threadCounter() {
  // Instance numbers are never reused, so a slot always names this run's
  // counter; the counters themselves belong to the algorithm.
  thread_local std::vector<QualCalCounter*> slots;
  // The lock-free fast path: a thread that already made its counter for this instance returns it
  // straight from its slot.
  if (size_t(instance_) < slots.size() && slots[size_t(instance_)]) return slots[size_t(instance_)];
  std::lock_guard<std::mutex> lock(mutex_);
  threadCounters_.push_back(std::make_unique<QualCalCounter>(master, true));
  // Slots for instances this thread never touched stay null, so the check above treats them as
  // missing.
  if (slots.size() <= size_t(instance_)) slots.resize(size_t(instance_) + 1, nullptr);
  slots[size_t(instance_)] = threadCounters_.back().get();
  return threadCounters_.back().get();
}

void QualCal::countChunk(const QualCalStep& step, const QualCalReadWindow* begin, const QualCalReadWindow* end) {
  threadCounter()->countReads(step, begin, end);
}

// In plot mode finish writes only the plot; no counts are merged or written.
void QualCal::finish() {
  if (!plotList.empty()) {
    plot();
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Every thread's counter goes into the master under the lock before the table is written; the
  // flag passed tells writeTable whether the run is sharded.
  for (auto& c : threadCounters_) master.merge(*c);
  master.writeTable(outputPath, ctx->mode == kModeSharded);
}

void QualCal::plot() {
  std::ofstream out(outputPath);
  if (!out)
    throw RuntimeError(ERROR_MESSAGE("Failed to open file %s: %s\n", outputPath.c_str(), std::strerror(errno)));
  out << "ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,"
         "AverageReportedQuality,Accuracy,Recalibration\n";
  out.flush();
  for (const auto& [path, label] : plotList) {
    ReadQualCal table(path, true);
    table.load(false);
    table.writePlotRows(out, label);
  }
  out.flush();
  // The check after the last flush also catches any write that failed inside the loop.
  if (!out)
    throw RuntimeError(ERROR_MESSAGE("Failed to write to file %s: %s\n", outputPath.c_str(), std::strerror(errno)));
}

// ------------------------------------------------------------ engine

QualCal::Engine::Engine(const AlgoContext& ctx, QualCal* algo) : Algo::Engine(ctx, algo) {
  // readGroupMap_ follows the header's read group order, one master lookup per group.
  if (ctx.reads) {
    for (const ReadGroupInfo& g : ctx.reads->header->readGroups)
      readGroupMap_.push_back(algo->master.findReadGroup(g.id, g.platformUnit, g.platform));
  }
  for (const auto& reader : algo->siteReaders) sites_.push_back(std::make_unique<KnownSites>(*reader));
}

QualCal::Engine::~Engine() = default;

void QualCal::Engine::begin() {
  Algo::Engine::begin();
  // Known-site readers are pointed at the shard's contig before any step asks for a window.
  for (auto& s : sites_) s->setContig(ctx->shard.contig);
}

void QualCal::Engine::exec(int32_t pos, int32_t end) {
  auto* qc = static_cast<QualCal*>(algo);
  lo = end;
  // A read is counted by the step holding its start; the first step of an
  // interval also takes reads that start after the previous interval.
  int32_t bound = pos;
  const Shard& shard = ctx->shard;
  // Example: for an interval starting at 1000 whose previous interval on the same contig ended at
  // 800, bound is 800, so reads starting in [800, 1000) are counted here; on the first interval,
  // or when the previous one lies on another contig, bound is 0. Any other step uses pos.
  if (shard.interval && uint32_t(pos) == shard.interval->start) {
    bound = 0;
    if (shard.intervalIndex > 0) {
      const Region& previous = shard.interval[-1];
      if (previous.contig == shard.interval->contig) bound = int32_t(previous.end);
    }
  }
  ReadList reads;
  ctx->reads->getReads(uint32_t(pos), uint32_t(end), int32_t(qc->readFlagMask), reads);
  const int32_t contigLength = ctx->contig ? int32_t(ctx->contig->length) : 0;
  windows_.clear();
  elements_.clear();
  // start and baqLo begin at end and readEnd and baqHi at pos, so the first kept read sets them;
  // with no read kept, start >= readEnd.
  int32_t start = end, readEnd = pos, baqLo = end, baqHi = pos;
  for (Read* r : reads) {
    // Reads with mapping quality 0 or 255 are never counted.
    if (r->pos < bound || r->mapq == 0 || r->mapq == 255) continue;
    QualCalReadWindow w;
    if (!QualCalCounter::readWindow(*r, contigLength, w, elements_)) {
      // A read refused by readWindow may have appended elements; cutting back to its elemBegin
      // drops them so the next window starts clean.
      elements_.resize(size_t(w.elemBegin));
      continue;
    }
    windows_.push_back(w);
    start = std::min(start, r->pos);
    readEnd = std::max(readEnd, r->end);
    baqLo = std::min(baqLo, w.baqStart);
    baqHi = std::max(baqHi, w.baqEnd);
  }
  if (windows_.empty() || start >= readEnd) return;
  // The reference span covers both the reads and their BAQ windows.
  const int32_t refLo = std::min(start, baqLo), refHi = std::max(readEnd, baqHi);
  reference_.assign(size_t(refHi - refLo), 0);
  // A reference that cannot be read throws: counting against bases that
  // were never read would give a table that looks valid.
  const int64_t fetched =
      ctx->reference->getSequence(shard.contig, uint32_t(refLo), uint32_t(refHi), reference_.data());
  if (fetched == 0) return;  // the reads lie wholly past the contig's end
  // fetched can fall short of the span near the contig's end; e caps the read end at the last
  // fetched base.
  const int32_t e = std::min<int64_t>(readEnd, refLo + fetched);

  sitePairs_.clear();
  // Sites are asked one base wider on each side, clamped at 0, with start as origin: for start
  // 1000 and e 1150 the window is [999, 1151), and a site at 999 gives the pair (-1, 0).
  const uint32_t siteLo = uint32_t(std::max(start - 1, 0)), siteHi = uint32_t(e + 1);
  for (auto& s : sites_) s->collect(siteLo, siteHi, start, sitePairs_);

  QualCalStep step;
  step.start = start;
  step.ref = reference_.data();
  step.refStart = refLo;
  step.refLength = int32_t(fetched);
  step.sites = sitePairs_.data();
  step.siteCount = int32_t(sitePairs_.size() / 2);
  step.readGroupMap = &readGroupMap_;
  step.elements = elements_.data();
  const QualCalReadWindow* all = windows_.data();
  const size_t n = windows_.size();
  // Example: chunkSize 100 and 250 windows give tasks over [0,100), [100,200) and [200,250); with
  // no pool, or no more windows than a chunk, all are counted inline.
  const size_t chunk = qc->chunkSize > 0 ? size_t(qc->chunkSize) : n;
  if (qc->chunkSize >= 1 && n > chunk && ctx->pool) {
    std::vector<std::future<void>> futures;
    for (size_t from = 0; from < n; from += chunk) {
      const QualCalReadWindow* b = all + from;
      const QualCalReadWindow* en = all + std::min(n, from + chunk);
      // The task captures step by reference and counts into the counter of whichever thread runs
      // it.
      futures.push_back(ctx->pool->submit([qc, &step, b, en] { qc->countChunk(step, b, en); }));
    }
    // Every task must end before the step's read list goes; the first
    // failure is rethrown only after all have run.
    for (auto& f : futures) {
      ctx->pool->serve(0);
      f.wait();
    }
    for (auto& f : futures) f.get();
  } else {
    qc->countChunk(step, all, all + n);
  }
}

namespace {
const TemplateAlgoBuilder<QualCal> qualCalBuilder("QualCal");
}  // namespace
