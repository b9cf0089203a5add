/*
 * Turns a command line into a run: the driver's own words become DriverOptions, and each "--algo"
 * segment becomes one Algo. driverMain parses the options, then opens the reference and inputs
 * (openInputs) and creates the algorithms. It then starts the pool threads, hands the read filters
 * to the read cache and calls every algorithm's init. In traversal modes it walks the genome with
 * one Walker per thread, a shared Sharder and an output thread. Last it calls finish, stops the
 * pool, reports, frees and returns the highest exit status of any algorithm. Refusals end the
 * process through die with status 1, and failures inside the run end it with 255.
 */
#include "driver/driver.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <strings.h>
#include <future>
#include <thread>
#include <vector>

#include "algo/OptionParser.h"
#include "algo/algo.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/sysinfo.h"
#include "base/textutil.h"
#include "base/timer.h"
#include "driver/DriverOptions.h"
#include "driver/Sharder.h"
#include "driver/Walker.h"
#include "driver/help.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/ContigCheck.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/interval/IntervalList.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/read/ReadCache.h"
#include "readdata/filter/ReadFilter.h"
#include "readdata/filter/ReadGroupModifier.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/TempRegistry.h"

// Progress verbosity, set by --progress; at 2 or more each Walker prints one line per shard.
int32_t g_progress = 1;

namespace {

// Whether a --interval word that no file answers to was meant as a file: a
// path, or a name with an interval file's suffix.  Contig names hold
// neither in practice.
bool namesIntervalFile(const char* arg) {
  // A word counts as a file only if it is longer than the suffix: "x.bed" matches, but ".bed"
  // alone does not; "chr1:100-200" has no '/' and no suffix, so it is taken as a region.
  static const char* const kSuffixes[] = {".bed", ".bed.gz", ".interval_list", ".intervals", ".list",
                                          ".vcf", ".vcf.gz", ".txt", ".gz"};
  const std::string_view word(arg);
  if (word.find('/') != std::string_view::npos) return true;
  for (const char* suffix : kSuffixes) {
    if (word.size() > std::strlen(suffix) && word.ends_with(suffix)) return true;
  }
  return false;
}

// Names the contigs of an interval list that the run does not know, so that
// a refusal says which ones.
void reportUnknownIntervalContigs(const IntervalList& list, const std::map<std::string, int32_t>& known,
                                  const char* where) {
  // Contig i of the list pairs with intervals[i]; only contigs that hold some intervals and are
  // absent from `known` are named, and a null name is looked up as "".
  for (size_t i = 0; i < list.contigs.size(); ++i) {
    const char* name = list.contigs[i].name ? list.contigs[i].name : "";
    if (i < list.intervals.size() && !list.intervals[i].empty() && !known.count(name))
      std::fprintf(stderr, "Contig %s of the interval list is not in the %s\n", name, where);
  }
}

// The order must match the rows of kDriverOptions: a long option comes back from getopt as its row
// index, which applyOption switches on and also uses to name the option in messages.
enum DriverOption {
  kOptReference,
  kOptInput,
  kOptQualCal,
  kOptThreadCount,
  kOptInterval,
  kOptIntervalPadding,
  kOptSkipNoCoor,
  kOptPassthru,
  kOptSchedulerCapacity,
  kOptTraverseGroupRefLen,
  kOptTraverseGroupRefGap,
  kOptInterStealPolicy,
  kOptIntraStealPolicy,
  kOptSchedulerMemoryCapacity,
  kOptShard,
  kOptTraverseParam,
  kOptTempDir,
  kOptProgress,
  kOptCramReadOptions,
  kOptVersion,
  kOptHelp,
  kOptQueryErrorFormat,
  kOptReadFilter,
  kOptReplaceRg,
};

// Each row gives the name, whether a value follows, the short letter (0 for none) and the help
// text; the null row ends the table.
const OptionSpec kDriverOptions[] = {
    {"reference", 1, 'r', "Reference file (FASTA)"},
    {"input", 1, 'i', "Read sequence input file (BAM/CRAM)"},
    {"qual_cal", 1, 'q', "Base quality calibration table"},
    {"thread_count", 1, 't', "Number of threads"},
    {"interval", 1, 0, "Interval string or file (BED/Picard)"},
    {"interval_padding", 1, 0, "Amount to pad all intervals"},
    {"skip_no_coor", 0, 0, "Skip unmapped reads"},
    {"passthru", 0, 0, nullptr},
    {"scheduler_capacity", 1, 0, nullptr},
    {"traverse_group_ref_len", 1, 0, nullptr},
    {"traverse_group_ref_gap", 1, 0, nullptr},
    {"inter_traverse_group_steal_policy", 1, 0, nullptr},
    {"intra_traverse_group_steal_policy", 1, 0, nullptr},
    {"scheduler_memory_capacity", 1, 0, nullptr},
    {"shard", 1, 0, nullptr},
    {"traverse_param", 1, 0, nullptr},
    {"temp_dir", 1, 0, "Directory for temporary files"},
    {"progress", 1, 0, nullptr},
    {"cram_read_options", 1, 0, "CRAM read options"},
    {"version", 0, 0, "Display version string"},
    {"help", 0, 'h', "Display help information"},
    {"query_error_format", 0, 0, nullptr},
    {"read_filter", 1, 0, "Read filter name and params"},
    {"replace_rg", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Ends the process at once: failures inside a run leave no half-merged
// output behind a normal exit.  A failed end removes the run's temporaries
// (every writer's staging names and pieces).
[[noreturn]] void die(int status) {
  // Already ending by a signal: its own end must win.
  while (runIsEnding()) pause();
  // Only a failing end removes the temporaries, so --version and help keep them.
  if (status != 0) removeRunTemporaries();
  // _Exit neither flushes stdio nor runs atexit handlers, so every stream is flushed first.
  std::fflush(nullptr);
  std::_Exit(status);
}

[[noreturn]] void dieWith(const std::exception& e, int status) {
  std::fprintf(stderr, "%s\n", e.what());
  die(status);
}

// A leading decimal integer with optional sign; trailing text is ignored and
// no digits read as 0.
long long leadingInteger(const char* text) { return std::strtoll(text, nullptr, 10); }

// The text before the first comma names the builder, and the rest is its option string:
// "QualCalFilter,table=t.txt" gives name QualCalFilter and options "table=t.txt"; with no comma
// the options are null.
ReadFilter* parseReadFilterSpec(const std::string& spec) {
  size_t comma = spec.find(',');
  std::string name = spec.substr(0, comma);
  const ReadFilterBuilder* builder = findReadFilterBuilder(name);
  if (!builder) {
    std::fprintf(stderr, "Unknown ReadFilter %s\n", name.c_str());
    return nullptr;
  }
  std::string options = comma == std::string::npos ? std::string() : spec.substr(comma + 1);
  return builder->create(name.c_str(), comma == std::string::npos ? nullptr : options.c_str());
}

// A half-open range of argv indices holding one algorithm's words.
struct Segment {
  int first;  // index of "--algo"
  int end;    // one past the last word
};

struct CommandLine {
  DriverOptions opts;
  std::vector<Segment> segments;
  std::string fullText;  // every word, for "cmdline:"
  int32_t padding = 0;
  std::string lastReplaceRg;
  int32_t lastReplaceRgInputs = -1;
  // A deque keeps earlier strings in place when more are appended, so the regions already parsed
  // from them stay valid.
  std::deque<std::string> shardTexts;
};

[[noreturn]] void usageError(const char* program, const OptionParser& parser) {
  std::fprintf(stderr, "Unknown option\n");
  printUsage(program, parser);
  die(1);
}

// Applies one driver option; refusals end the process with status 1.
void applyOption(CommandLine& cl, int index, const char* arg, const char* program, OptionParser& parser) {
  DriverOptions& o = cl.opts;
  switch (index) {
    case kOptReference:
      o.referencePath = arg;
      break;
    case kOptInput:
      o.inputPaths.emplace_back(arg);
      break;
    case kOptQualCal: {
      ReadFilter* f = parseReadFilterSpec(std::string("QualCalFilter,table=") + arg);
      if (!f) {
        std::fprintf(stderr, ERROR_FORMAT("Invalid QualCal table \"%s\"\n"), arg);
        die(1);
      }
      o.readFilters.push_back(f);
      break;
    }
    case kOptThreadCount:
      // Only the leading digits count: "8x" gives 8, and "abc" gives 0, which is refused.
      o.threadCount = static_cast<int32_t>(leadingInteger(arg));
      if (o.threadCount < 1) {
        std::fprintf(stderr, "Invalid thread count %s\n", arg);
        die(1);
      }
      break;
    case kOptInterval: {
      // Repeated --interval options add to the same list.
      if (!o.intervals) o.intervals = new IntervalList();
      // A readable path is loaded as a file; any other word is parsed as region text unless it
      // looks like a file, in which case access's errno is reported.
      if (access(arg, R_OK) != 0 && namesIntervalFile(arg)) {
        // A file that cannot be read would otherwise be taken for a region
        // string and fail later as an unknown contig.
        std::fprintf(stderr, "Failed to open file %s: %s\n", arg, std::strerror(errno));
        die(1);
      }
      bool ok = access(arg, R_OK) == 0 ? o.intervals->load(arg) : o.intervals->addRegions(arg);
      if (!ok) die(1);
      break;
    }
    case kOptIntervalPadding:
      // Padding is only stored here; it is applied in parseCommandLine once every interval has
      // been read.
      cl.padding = static_cast<int32_t>(leadingInteger(arg));
      break;
    case kOptSkipNoCoor:
      o.skipNoCoor = 1;
      break;
    case kOptPassthru:
      o.mode = kModeNonTraversal;
      break;
    case kOptSchedulerCapacity:
      o.schedulerCapacity = static_cast<uint32_t>(leadingInteger(arg));
      break;
    case kOptTraverseGroupRefLen:
      o.groupRefLen = static_cast<int32_t>(leadingInteger(arg));
      break;
    case kOptTraverseGroupRefGap:
      o.groupRefGap = static_cast<int32_t>(leadingInteger(arg));
      break;
    case kOptIntraStealPolicy: {
      static const char* const names[] = {"first", "last", "random"};
      int found = -1;
      for (int i = 0; i < 3; ++i) {
        // Matching ignores case, and the position becomes the policy number: first=0, last=1,
        // random=2.
        if (strcasecmp(arg, names[i]) == 0) found = i;
      }
      if (found < 0) {
        std::fprintf(stderr, "Invalid --intra_traverse_group_steal_policy %s, first/last/random expected\n", arg);
        die(1);
      }
      o.intraStealPolicy = found;
      break;
    }
    case kOptInterStealPolicy: {
      static const char* const names[] = {"least", "most", "random"};
      int found = -1;
      for (int i = 0; i < 3; ++i) {
        if (strcasecmp(arg, names[i]) == 0) found = i;
      }
      if (found < 0) {
        std::fprintf(stderr, "Invalid --inter_traverse_group_steal_policy %s, least/most/random expected\n", arg);
        die(1);
      }
      o.interStealPolicy = found;
      break;
    }
    case kOptSchedulerMemoryCapacity: {
      char* unit = nullptr;
      // The first character after the digits picks the unit: "4G" gives 4<<30 = 4294967296 bytes,
      // "512m" gives 536870912, and "1000" stays 1000.
      long long value = std::strtoll(arg, &unit, 10);
      switch (*unit) {
        case 'K': case 'k': value <<= 10; break;
        case 'M': case 'm': value <<= 20; break;
        case 'G': case 'g': value <<= 30; break;
        case '\0': break;
        default:
          std::fprintf(stderr, "Invalid %s %s\n", kDriverOptions[index].name, arg);
          die(1);
      }
      o.schedulerMemoryCapacity = value;
      break;
    }
    case kOptShard: {
      // Parsed regions point into their text: keep it for the whole run.
      cl.shardTexts.emplace_back(arg);
      if (!parseRegionList(cl.shardTexts.back().data(), o.shardRegions)) die(1);
      break;
    }
    case kOptTraverseParam: {
      // Fields that sscanf does not fill keep their current values: "1000000" changes only the
      // shard size, while "1000000/1000" sets both.
      unsigned shard = o.shardSize, step = o.stepSize;
      std::sscanf(arg, "%u/%u", &shard, &step);
      // A size of 0 would cut the genome into endless empty shards.
      if (shard == 0 || step == 0) {
        std::fprintf(stderr, "Invalid %s %s\n", kDriverOptions[index].name, arg);
        die(1);
      }
      o.shardSize = shard;
      o.stepSize = step;
      break;
    }
    case kOptTempDir:
      o.tempDir = arg;
      break;
    case kOptProgress:
      g_progress = static_cast<int32_t>(leadingInteger(arg));
      break;
    case kOptCramReadOptions:
      // Takes key=value pairs separated by commas.
      parseKeyValueMap(arg, ",", "=", o.cramReadOptions);
      break;
    case kOptVersion:
      // Prints the version and exits with 0 before any input is opened.
      std::printf("%s\n", VARQOLIN_VERSION);
      die(0);
    case kOptHelp:
      o.mode = kModeHelp;
      break;
    case kOptQueryErrorFormat:
      dumpErrorFormats(stderr);
      die(0);
    case kOptReadFilter: {
      ReadFilter* f = parseReadFilterSpec(arg);
      if (!f) {
        std::fprintf(stderr, ERROR_FORMAT("Invalid read filter string \"%s\"\n"), arg);
        die(1);
      }
      o.readFilters.push_back(f);
      break;
    }
    case kOptReplaceRg:
      // Bound to the next input given after it.
      cl.lastReplaceRgInputs = static_cast<int32_t>(o.inputPaths.size());
      cl.lastReplaceRg = arg;
      o.readGroupModifiers.push_back(new ReadGroupModifier(arg, cl.lastReplaceRgInputs));
      break;
    default:
      // Unknown short letters and getopt's own errors arrive here as -1.
      usageError(program, parser);
  }
}

// Words of argv[1..] up to the first "--algo" are the driver's; each "--algo"
// starts the segment of one algorithm.
void cutSegments(int argc, char** argv, CommandLine& cl) {
  // Each segment runs until the next "--algo" or argc: with argv "p -i a.bam --algo X --o --algo
  // Y" the segments are {3,6} and {6,8}, and words 1–2 belong to the driver.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--algo") == 0) {
      if (!cl.segments.empty()) cl.segments.back().end = i;
      cl.segments.push_back({i, argc});
    }
  }
}

void parseCommandLine(int argc, char** argv, OptionParser& parser, CommandLine& cl) {
  // fullText holds every word, algorithm words included, while commandLine below holds only the
  // driver's words.
  for (int i = 0; i < argc; ++i) {
    if (i) cl.fullText += ' ';
    cl.fullText += argv[i];
  }
  cutSegments(argc, argv, cl);
  // getopt is limited to the driver's words, so algorithm options never reach the driver's parser.
  int driverArgc = cl.segments.empty() ? argc : cl.segments.front().first;

  DriverOptions& o = cl.opts;
  // The environment value is only a default: a --temp_dir option parsed later replaces it.
  if (const char* tmp = std::getenv("VARQOLIN_TMPDIR")) o.tempDir = tmp;
  o.commandLine = argv[0];
  for (int i = 1; i < driverArgc; ++i) o.commandLine += std::string(" ") + argv[i];

  try {
    // getopt keeps its position in the global optind, so each parse starts by resetting it.
    optind = 1;
    int index = -1;
    // index is reset after each option so that a short option never reuses the previous long
    // option's row.
    for (int c; (c = parser.getopt(driverArgc, argv, &index)) != -1; index = -1) {
      int opt;
      switch (c) {
        case 0: opt = index; break;
        case 'r': opt = kOptReference; break;
        case 'i': opt = kOptInput; break;
        case 'q': opt = kOptQualCal; break;
        case 't': opt = kOptThreadCount; break;
        case 'h': opt = kOptHelp; break;
        default: opt = -1; break;
      }
      applyOption(cl, opt, optarg, argv[0], parser);
    }

    // Words left among the driver's options: help topics in help mode.
    if (optind < driverArgc) {
      // If the help topic call returns, the word is refused like any other extra argument.
      if (o.mode == kModeHelp) runHelpTopic(driverArgc - optind, argv + optind);
      std::fprintf(stderr, "driver: extra argument \"%s\"\n", argv[optind]);
      die(1);
    }
    // A negative mode means no option chose one: with no input and no reference the run is
    // non-traversal, otherwise it is sharded when --shard was given and traversal when it was not.
    if (o.mode < 0) {
      if (o.inputPaths.empty() && o.referencePath.empty()) o.mode = kModeNonTraversal;
      else o.mode = o.shardRegions.empty() ? kModeTraversal : kModeSharded;
    }
    for (const std::string& in : o.inputPaths) {
      if (in == "-") {
        std::fprintf(stderr, "driver: Don't support \"-\" as input file name\n");
        die(1);
      }
    }
    if (o.mode != kModeSharded && !o.shardRegions.empty()) {
      std::fprintf(stderr, "Non-sharded mode with --shard options\n");
      die(1);
    }
    // Warns when the last --replace_rg came after every input, so no input took it.
    if (cl.lastReplaceRgInputs >= 0 && cl.lastReplaceRgInputs == static_cast<int32_t>(o.inputPaths.size())) {
      std::fprintf(stderr, ERROR_FORMAT("Warning: No input BAM is after option --replace_rg %s\n"),
                   cl.lastReplaceRg.c_str());
    }
    if (o.threadCount < 0) {
      // hardware_concurrency may return 0, hence the clamp to 1 below.
      o.threadCount = o.mode == kModeNonTraversal ? 1 : static_cast<int32_t>(std::thread::hardware_concurrency());
      if (o.threadCount < 1) o.threadCount = 1;
    }
    if (o.groupRefLen < 1) o.groupRefLen = 1;
    if (o.intervals) {
      // Padding comes before merging, so intervals that come to overlap once padded merge into
      // one.
      o.intervals->pad(cl.padding);
      o.intervals->sortAndMerge();
    }
    // Each process gets its own subdirectory: "/scratch" becomes "/scratch/job4242" for pid 4242.
    if (!o.tempDir.empty()) o.tempDir += "/job" + std::to_string(getpid());
  } catch (const Exception& e) {
    dieWith(e, 255);
  }
}

// `-h` with algorithm segments: each algorithm prints its usage from its
// constructor in help mode.
[[noreturn]] void runAlgoHelp(char** argv, const CommandLine& cl) {
  for (size_t i = 0; i < cl.segments.size(); ++i) {
    if (i) std::fprintf(stderr, "\n");
    const Segment& s = cl.segments[i];
    // A segment holding only "--algo" has no name; the other segments are still shown.
    if (s.end - s.first < 2) {
      std::fprintf(stderr, "Missing algo name\n");
      continue;
    }
    AlgoContext ctx;
    ctx.mode = kModeHelp;
    optind = 1;
    try {
      // The algorithm sees its own words starting with its name, and it is destroyed as soon as it
      // has printed.
      std::unique_ptr<Algo> algo(Algo::create(ctx, s.end - s.first - 1, argv + s.first + 1));
    } catch (const Exception& e) {
      dieWith(e, 1);
    }
  }
  die(0);
}

// Pool threads keep serving tasks while this is true; driverMain clears it after every algorithm
// has finished.
std::atomic<bool> g_running{false};

// The contig list of a traversal run: the reference's (else the merged
// header's) contigs, then the pseudo-contig of unplaced reads.
struct ContigList {
  std::vector<Contig> contigs;
  // Maps a contig name to its position in `contigs`; NO_COOR is always last.
  std::map<std::string, int32_t> index;
};

// Opens the reference and the inputs, builds the read cache and, in
// traversal modes, the contig list.  Refusals end the process with status 1;
// exceptions reach the caller.
void openInputs(DriverOptions& o, AlgoContext& ctx, RunSummary& summary, ContigList& cl) {
  if (!o.referencePath.empty()) {
    // Opened before the inputs because every openAlignmentFile call is given the reference.
    o.reference = new FAHandle(o.referencePath.c_str());
    ctx.reference = o.reference;
  }
  for (const std::string& path : o.inputPaths)
    summary["input file size"].push_back(std::to_string(IOHandle::fileSize(path.c_str())));
  bool countsKnown = true;
  for (const std::string& path : o.inputPaths) {
    BAMHandle* in = openAlignmentFile(path.c_str(), o.reference, true);
    o.inputs.push_back(in);
    if (!in->setOptions(o.cramReadOptions)) die(1);
    // Read counts are known only if every input has index statistics.
    countsKnown = countsKnown && in->hasIndexStats();
  }
  if (!o.inputs.empty()) {
    std::vector<ReadHeaderModifier*> modifiers(o.readGroupModifiers.begin(), o.readGroupModifiers.end());
    // The list is cleared so that the freeing loop at the end of driverMain skips modifiers the
    // cache now owns.
    o.readGroupModifiers.clear();  // the read cache owns them now
    o.reads = new ReadCache(o.inputs, modifiers);
    ctx.reads = o.reads;
  }
  if (o.mode == kModeNonTraversal) return;

  // Static, so the name outlives every use of the contig list.
  static char noCoor[] = "NO_COOR";
  if (o.reference) {
    o.reference->getContigs(cl.contigs, cl.index);
    // Inputs whose headers disagree with the reference contigs refuse the run.
    if (o.reads && checkInputContigs(*o.reads->header, cl.contigs, false) < 0) die(1);
    // The index is taken before the push, so it points at the entry appended next.
    cl.index[noCoor] = static_cast<int32_t>(cl.contigs.size());
    cl.contigs.push_back({noCoor, 0, 0});
    if (o.intervals && o.intervals->checkContigs(cl.contigs) <= 0) {
      reportUnknownIntervalContigs(*o.intervals, cl.index, "reference");
      std::fprintf(stderr, "The contigs in the interval list don't match the reference\n");
      die(1);
    }
  } else {
    cl.contigs = o.reads->header->contigs;
    cl.contigs.push_back({noCoor, 0, 0});
    for (size_t i = 0; i < cl.contigs.size(); ++i) cl.index[cl.contigs[i].name] = static_cast<int32_t>(i);
    if (o.intervals && o.intervals->checkContigs(cl.contigs) < 0) {
      reportUnknownIntervalContigs(*o.intervals, cl.index, "bam headers");
      std::fprintf(stderr, "The contigs in the interval list don't match the bam headers\n");
      die(1);
    }
  }
  // Without known counts, readCountsKnown is cleared, and the walkers' progress lines then leave
  // out read counts.
  if (countsKnown) summary["reads"].push_back(std::to_string(o.reads ? o.reads->estimatedRecordCount() : 0));
  else o.readCountsKnown = 0;
}

// Walks the genome: the Sharder cuts it, one walker per worker takes shards,
// the output thread merges results in genome order.
void traverse(DriverOptions& o, const ContigList& cl, const std::vector<Algo*>& algos, thread_coop& pool,
              std::ostringstream& closing) {
  bool allIgnore = true;
  for (Algo* a : algos) allIgnore = allIgnore && a->ignoreNoCoor();
  // With every algorithm ignoring unplaced reads, the walkers skip the NO_COOR shard's reads
  // entirely.
  if (allIgnore) o.skipNoCoor = 1;

  std::vector<Region> traversal = buildTraversalList(cl.contigs, o.intervals);
  std::vector<Shard> pieces;
  int64_t bases = 0;
  try {
    // Returns the number of bases covered, which is reported with the interval count in the
    // closing text.
    bases = buildPieceList(traversal, cl.contigs, o, pieces);
  } catch (const RuntimeError& e) {
    std::fputs(e.what(), stderr);
    die(1);
  }
  closing << "contig: " << traversal.size() << " intervals " << bases << " bases\n";

  Sharder sharder(pieces, o);
  // The output thread starts before any walker, so results can be merged while shards are still
  // being walked.
  std::thread output = startOutputThread(OutputThreadArg{&sharder, algos});
  std::vector<std::unique_ptr<Walker>> walkers;
  std::vector<std::future<void>> done;
  for (int32_t i = 0; i < o.threadCount; ++i) {
    // Every walker shares the sharder, the contig list and the options; `i` is passed to
    // Sharder::next as the walker's index.
    walkers.emplace_back(new Walker(sharder, cl.contigs, cl.index, o, algos, pool, i));
    Walker* w = walkers.back().get();
    done.push_back(pool.submit([w] { (*w)(); }));
  }
  // Waits for every walker before freeing them; the output thread is joined last because it merges
  // the final shards.
  for (auto& f : done) f.get();
  walkers.clear();
  output.join();
}

}  // namespace

int driverMain(int argc, char** argv) {
  // A crash removes the run's temporaries before the process ends.
  installCrashHandlers(removeRunTemporaries);
  installTempCleanupSignals();
  // Past a file-size limit a write then fails with EFBIG and the run ends
  // through its error path, cleaning up, instead of being killed mid-write.
  signal(SIGXFSZ, SIG_IGN);
  initHelpTopics();
  OptionParser parser;
  parser.addTable(kDriverOptions);
  // With no arguments at all, usage is printed and the process returns 0.
  if (argc < 2) {
    printUsage(argv[0], parser);
    return 0;
  }

  CommandLine cl;
  parseCommandLine(argc, argv, parser, cl);
  DriverOptions& o = cl.opts;
  if (o.mode == kModeHelp) {
    if (cl.segments.empty()) {
      printUsage(argv[0], parser);
      die(0);
    }
    // runAlgoHelp never returns, so help mode ends here.
    runAlgoHelp(argv, cl);
  }
  if (cl.segments.empty()) {
    std::fprintf(stderr, "Please specify at least one algo.\n");
    printUsage(argv[0], parser);
    die(1);
  }

  std::fprintf(stderr, "cmdline: %s\n", cl.fullText.c_str());
  std::string header = "sw version: " VARQOLIN_VERSION "\n";
  if (const char* info = systemInfo()) header += info;
  header += "threads: " + std::to_string(o.threadCount) + " max " +
            std::to_string(std::thread::hardware_concurrency()) + "\n";
  // The job tag is copied into the header only when the environment sets it.
  if (const char* tag = std::getenv("VARQOLIN_JOB_TAG")) header += std::string("job tag: ") + tag + "\n";

  // The pool's idle time is charged to the "idle" timer printed with the others at the end.
  thread_coop pool(getTimer("idle"));
  AlgoContext ctx;
  ctx.mode = o.mode;
  ctx.intervals = o.intervals;
  ctx.commandLine = o.commandLine;
  ctx.tempDir = o.tempDir;
  ctx.pool = &pool;

  RunSummary summary;
  ContigList contigs;
  std::vector<std::unique_ptr<Algo>> algos;
  try {
    // Exceptions from opening inputs or creating algorithms end the run with status 1, not 255.
    openInputs(o, ctx, summary, contigs);
    header += "algo:";
    for (const Segment& s : cl.segments) {
      if (s.end - s.first < 2) {
        std::fprintf(stderr, "Missing algo name\n");
        die(1);
      }
      // Each algorithm runs its own getopt over its words, starting from its name.
      optind = 1;
      Algo* algo = Algo::create(ctx, s.end - s.first - 1, argv + s.first + 1);
      if (!algo) die(1);
      header += " " + algo->name;
      algos.emplace_back(algo);
    }
    header += "\n";
    // An existing directory is accepted; any other failure refuses the run.
    if (!o.tempDir.empty() && createTempDirectory(o.tempDir, 0755) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "Failed to create temporary directory %s: %s\n", o.tempDir.c_str(), std::strerror(errno));
      die(1);
    }
  } catch (const Exception& e) {
    dieWith(e, 1);
  }
  std::fputs(header.c_str(), stderr);
  std::ostringstream closing;

  // Pool workers serve tasks in one-second slices for as long as the run is on.
  g_running = true;
  // One pool thread is spawned per configured thread, matching the walkers that traverse submits.
  for (int32_t i = 0; i < o.threadCount; ++i) {
    pool.spawn([&pool](int32_t) {
      // A task that fails here belongs to a walker, which also learns of it
      // through its future; the run ends either way, with the message once.
      try {
        while (g_running) pool.serve(1000);
      } catch (const Exception& e) {
        failRun(e);
      }
    });
  }

  if (o.reads && !o.readFilters.empty()) {
    bool ok = true;
    // Every filter's init is called even after one fails, so each one can report its own problem.
    for (ReadFilter* f : o.readFilters) ok = f->init(o.reads->header, o.reference, &pool) && ok;
    if (!ok) {
      std::fprintf(stderr, "Failed to initialize some read filters\n");
      die(1);
    }
    // The cache now owns the filters, and clearing the list keeps the final loop from deleting
    // them.
    o.reads->setReadFilters(o.readFilters);
    o.readFilters.clear();
  }

  try {
    // Runs after the filters are set on the read cache and the pool threads are serving.
    for (auto& algo : algos) algo->init();
  } catch (const Exception& e) {
    dieWith(e, 255);
  }

  // Non-traversal runs never walk the genome: the algorithms only get init and finish.
  if (o.mode != kModeNonTraversal) {
    std::vector<Algo*> list;
    for (auto& a : algos) list.push_back(a.get());
    traverse(o, contigs, list, pool, closing);
  }

  try {
    // finish runs while the pool threads are still serving, so it can still hand tasks to the
    // pool.
    for (auto& algo : algos) algo->finish();
  } catch (const Exception& e) {
    dieWith(e, 255);
  }
  g_running = false;
  // Workers leave after their current serve slice ends, and join waits for them.
  pool.join();
  // From here on the outputs are the run's results: nothing that follows
  // (freeing, the summary) removes them.
  keepRunOutputs();

  int32_t status = 0;
  for (auto& algo : algos) {
    algo->report(summary);
    // The run's status is the highest exit status of any algorithm; each algorithm is freed right
    // after its report.
    status = std::max(status, algo->exitStatus());
    algo.reset();
  }
  for (BAMHandle* in : o.inputs) delete in;
  o.inputs.clear();
  delete o.reads;
  o.reads = nullptr;
  // Filters and modifiers still listed here are those never handed to a read cache, for example
  // when there were no inputs.
  for (ReadFilter* f : o.readFilters) delete f;
  o.readFilters.clear();
  for (ReadGroupModifier* m : o.readGroupModifiers) delete m;
  o.readGroupModifiers.clear();
  delete o.reference;
  o.reference = nullptr;
  delete o.intervals;
  o.intervals = nullptr;
  if (!o.tempDir.empty()) removeTempDirectory(o.tempDir);

  // Each summary key is printed with its values on one line, such as "input file size: …".
  for (const auto& [key, values] : summary) {
    std::fprintf(stderr, "%s:", key.c_str());
    for (const std::string& v : values) std::fprintf(stderr, " %s", v.c_str());
    std::fprintf(stderr, "\n");
  }
  printTimers(closing);
  // The closing text holds the contig and base counts from traverse followed by the timers.
  std::fputs(closing.str().c_str(), stderr);
  return status;
}
