/*
 * Counts reads over capture targets per sample and then either builds a panel of normals from the
 * counts or calls copy-number segments for one sample against a loaded panel. The constructor
 * checks the options. `init` then sets up the target rows, taken from a coverage table, a panel or
 * a padded BED file, and the sample columns. Each engine counts, per shard, the reads that overlap
 * targets; `merge` adds those counts into the shared `countMatrix`. `finish` always writes the raw
 * table. It then normalizes, screens and decomposes for a panel, or scales by the panel's target
 * factors, tangent-normalizes and segments for a call. `contigTargets`, `targetNameIndex` and
 * `columnOfHeaderSample` are filled in `init` and are only read by the engines afterwards.
 */
#include "algo/cnv/CNV.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/OptionParser.h"
#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/PanelQc.h"
#include "algo/cnv/Segments.h"
#include "base/error.h"
#include "base/textutil.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/filter/ReadFilter.h"
#include "readdata/read/ReadCache.h"

// Set by the `debug` option. Any nonzero value prints the settings, writes processed.bed and the
// QC and panel dumps; the value 3 also lists the target count of each contig.
int32_t cnvDebugLevel = 0;

namespace {

// The position of each row must equal its `CnvOption` value, because the constructor reads the
// getopt index as that enum. The all-null row ends the table.
const OptionSpec kCnvOptions[] = {
    {"target", 1, 0, "Target file (Required)"},
    {"target_padding", 1, 0, "Target padding. Default 250 bps"},
    {"target_min_split", 1, 0, "Target minimum split size. Default 500 bps. Set to -1 to disable merge and split."},
    {"create_pon", 0, 0, "Create Panel of Normals from input BAMs"},
    {"create_coverage", 0, 0, nullptr},
    {"coverage", 1, 0, "Path to target coverage file."},
    {"pon", 1, 0, "Panel of Normals file"},
    {"min_median_target_percentile", 1, 0, nullptr},
    {"max_zero_sample_percentile", 1, 0, nullptr},
    {"max_zero_target_percentile", 1, 0, nullptr},
    {"outlier_median_sample_percentile", 1, 0, nullptr},
    {"truncate_percentile", 1, 0, nullptr},
    {"num_eigen_samples", 1, 0, nullptr},
    {"no_qc", 0, 0, nullptr},
    {"alpha", 1, 0, nullptr},
    {"nperm", 1, 0, nullptr},
    {"min_target_per_segment", 1, 0, nullptr},
    {"kmax", 1, 0, nullptr},
    {"nmin", 1, 0, nullptr},
    {"trim", 1, 0, nullptr},
    {"undo_splits", 1, 0, nullptr},
    {"undo_prune", 1, 0, nullptr},
    {"undo_SD", 1, 0, nullptr},
    {"outlier_cutoff", 1, 0, nullptr},
    {"neutral_threshold", 1, 0, nullptr},
    {"dump_pon", 0, 0, nullptr},
    {"debug", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};
// The five percentile options must stay consecutive from `kMinMedianTargetPercentile` to
// `kTruncatePercentile`. The constructor finds both their bound and their field by the offset from
// the first of them.
enum CnvOption {
  kTarget, kTargetPadding, kTargetMinSplit, kCreatePon, kCreateCoverage, kCoverage, kPon,
  kMinMedianTargetPercentile, kMaxZeroSamplePercentile, kMaxZeroTargetPercentile,
  kOutlierMedianSamplePercentile, kTruncatePercentile, kNumEigenSamples, kNoQc, kAlpha, kNperm,
  kMinTargetPerSegment, kKmax, kNmin, kTrim, kUndoSplits, kUndoPrune, kUndoSD, kOutlierCutoff,
  kNeutralThreshold, kDumpPon, kDebug, kReadFlagMask,
};

// All three %s take the algorithm's name.
const char kUsage[] =
    "Usage for %s: Two algo modes: \n  1. Create Panel of Normal:\n      driver -r reference.fasta -i BAM_file1 "
    "[-i BAM_file2] [driver_options] \\\n         --algo %s [algo_options] --target target.bed \\\n"
    "         --create_pon output_PoN.h5\n  2. Call Copy Number Variant:\n      driver -r reference.fasta -i "
    "BAM_file1 [-i BAM_file2] [driver_options] \\\n         --algo %s [algo_options] --target target.bed \\\n"
    "         --pon input_pon.h5 output_vcall\n";

// strtol-style integer (base 0, text after the digits ignored) within
// [lo, hi]; the refusals name the algorithm, the option and its text.
int32_t parseIntOption(const std::string& algo, const char* option, const char* text, int64_t lo, int64_t hi) {
  char* end = nullptr;
  // Cleared so that an ERANGE seen below comes from this strtoll call alone.
  errno = 0;
  // Base 0 reads a leading 0x as hex and a leading 0 as octal: "0x10" gives 16 and "010" gives 8.
  const long long v = std::strtoll(text, &end, 0);
  // No digits were read at all, so the text is refused as invalid rather than as out of range.
  if (end == text)
    throw InvalidArgument(ERROR_MESSAGE("%s: Invalid %s value %s.\n", algo.c_str(), option, text));
  // Options checked only against the int32 limits get the plain "out of range" wording. Bounded
  // ones get a described range: "-3" for target_padding (0, INT32_MAX) reads "is not an integer >=
  // 0".
  const bool fullRange = lo == INT32_MIN && hi == INT32_MAX;
  if (errno == ERANGE || v < lo || v > hi) {
    if (fullRange)
      throw InvalidArgument(ERROR_MESSAGE("%s: %s value %s is out of range.\n", algo.c_str(), option, text));
    throw InvalidArgument(ERROR_MESSAGE("%s: %s value %s is %s.\n", algo.c_str(), option, text,
                                        describeIntRange(lo, hi).c_str()));
  }
  // At this point v lies within [lo, hi], and both bounds are int32 values, so the narrowing keeps
  // the value.
  return int32_t(v);
}

// With a bound, the accepted range is [0, *bound]; without one, any double that parses is
// accepted. An rc of EINVAL means unreadable text, and any other nonzero rc means out of range.
// For example, "120" for a percentile bounded by 100 is refused with the range text from
// `describeDoubleRange(0, 100)`.
double parseRealOption(const std::string& algo, const char* option, const char* text, const double* bound) {
  double v = 0;
  const int32_t rc = bound ? parseDoubleInRange(text, 0.0, *bound, v) : parseDouble(text, v);
  if (rc == EINVAL)
    throw InvalidArgument(ERROR_MESSAGE("%s: Invalid %s value %s.\n", algo.c_str(), option, text));
  if (rc != 0) {
    if (!bound)
      throw InvalidArgument(ERROR_MESSAGE("%s: %s value %s is out of range.\n", algo.c_str(), option, text));
    throw InvalidArgument(ERROR_MESSAGE("%s: %s value %s is %s.\n", algo.c_str(), option, text,
                                        describeDoubleRange(0.0, *bound).c_str()));
  }
  return v;
}

// Orders one contig's targets by start, then by end. `indexGivenTargets` uses it so the engines
// can walk each list in position order.
bool byStartThenEnd(const CNV::ContigTarget& a, const CNV::ContigTarget& b) {
  return a.entry->start != b.entry->start ? a.entry->start < b.entry->start : a.entry->end < b.entry->end;
}

}  // namespace

// A bound at an int32 limit counts as absent. (-1, INT32_MAX) gives "not an integer >= -1", and
// (2, 5) gives "out of range [2, 5]".
std::string describeIntRange(int64_t lo, int64_t hi) {
  if (hi == INT32_MAX && lo != INT32_MIN) return "not an integer >= " + std::to_string(lo);
  if (lo == INT32_MIN && hi != INT32_MAX) return "not an integer <= " + std::to_string(hi);
  return "out of range [" + std::to_string(lo) + ", " + std::to_string(hi) + "]";
}

CNV::CNV(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
  // Engines are run in traversal mode only.
  modeMask = 1u << kModeTraversal;
  OptionParser parser;
  parser.addTable(kCnvOptions);
  // Help mode prints the usage and the option help, sets the top bit of `modeMask` next to the
  // traversal bit, and returns before any option is parsed.
  if (ctx.mode == kModeHelp) {
    std::fprintf(stderr, kUsage, name.c_str(), name.c_str(), name.c_str());
    parser.printHelp(stderr, "Options for %s:\n", name.c_str());
    modeMask |= 1u << 31;
    return;
  }
  // Upper bounds of the five percentile options, in enum order. The first three are bounded by
  // 100, outlier_median_sample_percentile by 50 and truncate_percentile by 49; all have a lower
  // bound of 0.
  static const double kPercentileBounds[] = {100, 100, 100, 50, 49};
  int index = -1;
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    // The parser reports each table option as 0 with `index` set, so any other return value is an
    // option outside the table.
    if (c != 0) throw InvalidArgument(name + ": invalid option");
    const char* option = kCnvOptions[index].name;
    switch (index) {
      case kTarget:
        targetList = std::make_unique<IntervalList>();
        if (!targetList->load(optarg))
          throw InvalidArgument(ERROR_MESSAGE("%s: cannot load target file %s\n", name.c_str(), optarg));
        // Kept only for `printSettings`.
        targetFile = optarg;
        break;
      case kCreatePon: createPON = true; break;
      case kCreateCoverage: createCoverage = true; break;
      case kNoQc: noQc = true; break;
      case kDumpPon: dumpPon = true; break;
      case kPon: ponFile = optarg; break;
      case kCoverage: coverageFile = optarg; break;
      case kTargetPadding: target_padding = parseIntOption(name, option, optarg, 0, INT32_MAX); break;
      // -1 is allowed here because it selects the midpoint handling in `prepareTargetFile`; the
      // values 0 to 9 are refused only after parsing.
      case kTargetMinSplit: target_min_split = parseIntOption(name, option, optarg, -1, INT32_MAX); break;
      case kNperm: nperm = parseIntOption(name, option, optarg, 100, INT32_MAX); break;
      case kMinTargetPerSegment: min_target_per_segment = parseIntOption(name, option, optarg, 2, 5); break;
      case kUndoSD: undo_SD = parseIntOption(name, option, optarg, 1, INT32_MAX); break;
      // These three options are checked only against the int32 limits; their relations are tested
      // after the loop.
      case kNumEigenSamples: num_eigen_samples = parseIntOption(name, option, optarg, INT32_MIN, INT32_MAX); break;
      case kKmax: kmax = parseIntOption(name, option, optarg, INT32_MIN, INT32_MAX); break;
      case kNmin: nmin = parseIntOption(name, option, optarg, INT32_MIN, INT32_MAX); break;
      case kDebug: cnvDebugLevel = parseIntOption(name, option, optarg, INT32_MIN, INT32_MAX); break;
      case kMinMedianTargetPercentile:
      case kMaxZeroSamplePercentile:
      case kMaxZeroTargetPercentile:
      case kOutlierMedianSamplePercentile:
      case kTruncatePercentile: {
        // For example, --truncate_percentile 30 has offset 4: it is checked against the bound 49
        // and then stored in `truncate_percentile`.
        const double v = parseRealOption(name, option, optarg, &kPercentileBounds[index - kMinMedianTargetPercentile]);
        double* fields[] = {&min_median_target_percentile, &max_zero_sample_percentile, &max_zero_target_percentile,
                            &outlier_median_sample_percentile, &truncate_percentile};
        *fields[index - kMinMedianTargetPercentile] = v;
        break;
      }
      case kAlpha: alpha = parseRealOption(name, option, optarg, nullptr); break;
      case kTrim: trim = parseRealOption(name, option, optarg, nullptr); break;
      case kUndoPrune: undo_prune = parseRealOption(name, option, optarg, nullptr); break;
      case kOutlierCutoff: outlier_cutoff = parseRealOption(name, option, optarg, nullptr); break;
      case kNeutralThreshold: neutral_threshold = parseRealOption(name, option, optarg, nullptr); break;
      case kUndoSplits:
        undo_splits = optarg;
        if (undo_splits != "prune" && undo_splits != "sdundo")
          throw InvalidArgument(name + ": undoSplits option can only be 'prune' or 'sdundo'.");
        break;
      case kReadFlagMask:
        // The new mask is built from the current mask, the option text and `kFixedReadFlagMask`.
        readFlagMask = parseReadFlagMask(readFlagMask, optarg, kFixedReadFlagMask);
        break;
    }
  }
  // Checked after the whole loop, so the order of the options on the command line does not matter.
  // The int64 arithmetic keeps 4 * kmax from overflowing; for example, kmax 25 needs nmin above
  // 100.
  if (int64_t(nmin) <= 4 * int64_t(kmax)) throw InvalidArgument(name + ": nmin should be larger than 4 * kmax.");
  if (target_min_split != -1 && target_min_split < 10)
    throw InvalidArgument(name + ": Split size is too small to be feasible for CNV.");
  // A target file may be given only when neither a coverage table nor a panel is given, since both
  // of those carry their own targets. A coverage table and a panel may be given together.
  if (!coverageFile.empty() && targetList)
    throw InvalidArgument(name + ": No need to specify --target when coverage file is specified.");
  if (!ponFile.empty() && targetList)
    throw InvalidArgument(name + ": No need to specify --target when Panel of Normal (PoN) file is specified.");
  if (!targetList && coverageFile.empty() && ponFile.empty()) throw InvalidArgument(name + ": missing target file.");
  // Exactly one positional argument must remain, and it names the output.
  if (optind >= argc) throw InvalidArgument(name + ": missing output file");
  if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
  outputFile = argv[optind];
  if (!ctx.reference) throw InvalidArgument(name + ": missing reference");
  noReads = ctx.reads == nullptr;
  if (createPON && !ponFile.empty())
    throw InvalidArgument(name + ": You should not define input Panel of Normals(PoN) file to create PoN.");
  if (!createPON && !createCoverage && ponFile.empty())
    throw InvalidArgument(name +
                          ": You need to define the file of Panel of Normals to run CNV, or use --create_pon "
                          "option to create Panel of Normals.");
  // Both outputs would share one path, the panel written over the table.
  if (createPON && createCoverage)
    throw InvalidArgument(name + ": --create_pon and --create_coverage write to the same output; give one of them.");
  // With --create_coverage the table is the output itself. Otherwise it lands next to the output:
  // out.vcf gives out.vcf.targetWeights.
  targetWeights = createCoverage ? outputFile : outputFile + ".targetWeights";
  // Without reads, the counts can only come from a coverage table.
  if (noReads && coverageFile.empty())
    throw InvalidArgument(name +
                          ": You need to specify either the input BAM file(s) or input target weight file (use "
                          "--coverage algo option).");
  checkOutputFolder(outputFile);
  if (cnvDebugLevel != 0) printSettings(stderr);
}

CNV::~CNV() = default;

void CNV::printSettings(FILE* file) const {
  std::fprintf(file, "cmdline = %s.\n", ctx->commandLine.c_str());
  std::fprintf(file, "target = %s.\n", targetFile.c_str());
  std::fprintf(file, "padding = %d.\n", target_padding);
  std::fprintf(file, "split size = %d.\n", target_min_split);
  std::fprintf(file, "createPON = %s.\n", createPON ? "True" : "False");
  std::fprintf(file, "pon = %s.\n", ponFile.c_str());
  std::fprintf(file, "minTargetMedianPercentile = %g.\n", min_median_target_percentile);
  std::fprintf(file, "max_zero_percentile_by_sample = %g.\n", max_zero_sample_percentile);
  std::fprintf(file, "max_Zero_percentile_by_target = %g.\n", max_zero_target_percentile);
  std::fprintf(file, "outlier_sample_median_percentile = %g.\n", outlier_median_sample_percentile);
  std::fprintf(file, "truncate_percentile = %g.\n", truncate_percentile);
  std::fprintf(file, "numEigenSamples = %d.\n", num_eigen_samples);
  std::fprintf(file, "output file = %s.\n", outputFile.c_str());
  std::fprintf(file, "targetWeights = %s.\n", targetWeights.c_str());
}

// Returns null when the contig has no targets. Engines compare the returned pointer to notice that
// they have moved to another contig.
const std::vector<CNV::ContigTarget>* CNV::targetsOfContig(const char* contig) const {
  auto it = contigTargets.find(std::string_view(contig));
  return it == contigTargets.end() ? nullptr : &it->second;
}

void CNV::init() {
  Algo::init();
  if (!coverageFile.empty()) {
    coverageTable = std::make_unique<CoverageTable>(readCoverageTable(coverageFile, false));
    // Taking the table's targets here is what makes the panel check below compare against the
    // table.
    targets = coverageTable->matrix.targets;
  }
  if (!ponFile.empty()) {
    panel = PanelOfNormals::load(ponFile);
    if (dumpPon) panel->dump(outputFile + ".pon");
    if (targets.empty()) {
      targets = panel->rawTargets;
    } else if (!sameTargets(coverageTable->matrix, panel->rawTargets)) {
      throw InvalidArgument("ERROR: Target list in Coverage file does not match that in the Panel of Normals.");
    }
  }
  // Only a run without a coverage table and without a panel reaches `prepareTargetFile`, and for
  // that run the constructor has required a target file.
  if (targets.empty()) prepareTargetFile();
  else indexGivenTargets();
  if (cnvDebugLevel != 0) {
    // Written to the working directory, not next to the output.
    FILE* f = std::fopen("processed.bed", "w");
    if (!f)
      throw RuntimeError(ERROR_MESSAGE("%s: Failed to open file %s: %s\n", "CNV", "processed.bed", std::strerror(errno)));
    for (const IntervalList::Entry* t : targets) std::fprintf(f, "%s\t%u\t%u\t%s\n", t->contig, t->start, t->end, t->name.c_str());
    if (std::fclose(f) != 0)
      throw RuntimeError(ERROR_MESSAGE("%s: Failed to close file %s: %s\n", "CNV", "processed.bed", std::strerror(errno)));
  }
  // This counts distinct names, so a coverage table that repeats a name gives fewer than
  // `targets.size()`.
  numTargets = targetNameIndex.size();
  if (numTargets == 0) throw InvalidArgument("Target file does not contain any valid entries.");
  if (numTargets < 5) throw InvalidArgument("Need more target probes for CNV calling.");
  setUpSamples();
  std::fprintf(stderr, "Target list (total %zu).\n", numTargets);
}

// The table lists exactly the panel's targets (by name, with equal
// coordinates), in any order.
bool CNV::sameTargets(const TargetWeightMatrix& table, const std::vector<const IntervalList::Entry*>& list) {
  if (list.size() != table.nRows()) {
    if (cnvDebugLevel != 0) std::fprintf(stderr, "Number of rows do not match: %zu vs. %zu.\n", list.size(), table.nRows());
    return false;
  }
  std::map<std::string, const IntervalList::Entry*> byName;
  for (const IntervalList::Entry* t : table.targets) byName.emplace(t->name, t);
  for (const IntervalList::Entry* t : list) {
    auto it = byName.find(t->name);
    if (it == byName.end() || std::strcmp(it->second->contig, t->contig) != 0 || it->second->start != t->start ||
        it->second->end != t->end)
      return false;
  }
  return true;
}

// Pads, merges and splits (or meets overlaps at their midpoint), then gives
// the targets rows in reference contig order.
void CNV::prepareTargetFile() {
  targetList->pad(target_padding);
  // With -1, overlapping targets are cut at their midpoint and nothing is merged or split.
  // Otherwise overlaps are merged and long targets are split by target_min_split.
  if (target_min_split == -1) {
    targetList->splitOverlapsAtMidpoint();
  } else {
    targetList->sortAndMerge();
    targetList->splitLong(uint64_t(target_min_split));
  }
  if (!targetList->getTargets(preparedTargets)) throw InvalidArgument("Invalid target file format");
  for (const auto& [contig, entries] : preparedTargets) {
    const IntervalList::Entry* previous = nullptr;
    for (const IntervalList::Entry& e : entries) {
      // Padding and trimming can leave a target empty or inverted; such targets are refused.
      if (e.start >= e.end)
        throw InvalidArgument(ERROR_MESSAGE(
            "Error: Invalid input bed file with invalid intervals at target %s (start: %u, end: %u), after padding "
            "and removing overlaps.",
            e.name.c_str(), e.start, e.end));
      // Assumes the targets of each contig are sorted by start, so an overlap can only be with the
      // previous entry.
      if (previous && e.start < previous->end)
        throw InvalidArgument(ERROR_MESSAGE(
            "Error: Invalid input bed file with overlapping intervals between target %s ending at %u and %s "
            "staring at %u.",
            previous->name.c_str(), previous->end, e.name.c_str(), e.start));
      previous = &e;
    }
  }
  std::vector<Contig> contigs;
  std::map<std::string, int32_t> contigIndex;
  ctx->reference->getContigs(contigs, contigIndex);
  // Rows are numbered in the reference's contig order, and contigs missing from the reference are
  // dropped. `targets` and `contigTargets` point into `preparedTargets`, which therefore must not
  // change afterwards.
  for (const Contig& contig : contigs) {
    auto it = preparedTargets.find(contig.name);
    if (it == preparedTargets.end()) continue;
    std::vector<ContigTarget>& list = contigTargets[contig.name];
    for (const IntervalList::Entry& e : it->second) {
      if (e.name.empty()) throw InvalidArgument("Target name cannot be empty in the input bed file. Exiting.");
      const int32_t row = int32_t(targets.size());
      // A repeated name would make two rows share one index, so it is refused.
      if (!targetNameIndex.emplace(e.name, row).second)
        throw InvalidArgument(ERROR_MESSAGE("Target name %s is not unique.", e.name.c_str()));
      targets.push_back(&e);
      list.push_back({&e, row});
    }
  }
}

// Targets of a coverage table keep the table's row order; a name given
// twice counts into its first row.
void CNV::indexGivenTargets() {
  // emplace keeps the first row of a repeated name. The row taken below through the name index
  // therefore sends counts for every copy into that first row.
  for (size_t i = 0; i < targets.size(); ++i) targetNameIndex.emplace(targets[i]->name, int32_t(i));
  size_t groupStart = 0;
  // Cuts `targets` into runs of the same contig. The loop goes one past the end so that the last
  // run is also stored: chr1, chr1, chr2 gives groups at i = 2 and i = 3.
  for (size_t i = 1; i <= targets.size(); ++i) {
    if (i < targets.size() && std::strcmp(targets[i]->contig, targets[groupStart]->contig) == 0) continue;
    std::vector<ContigTarget> group;
    for (size_t j = groupStart; j < i; ++j) group.push_back({targets[j], targetNameIndex.at(targets[j]->name)});
    // A run is sorted by start because the engines' cursor walk depends on position order, while
    // the rows keep the table's order.
    std::sort(group.begin(), group.end(), byStartThenEnd);
    contigTargets[targets[groupStart]->contig] = std::move(group);
    groupStart = i;
  }
  if (cnvDebugLevel == 3)
    for (const auto& [contig, list] : contigTargets) std::fprintf(stderr, "Contig %s: %zu targets.\n", contig.c_str(), list.size());
}

void CNV::setUpSamples() {
  // Without reads, the table's matrix is moved in whole, and its columns become the samples.
  if (noReads) {
    sampleNames = coverageTable->matrix.sampleNames;
    countMatrix = std::make_unique<TargetWeightMatrix>(std::move(coverageTable->matrix));
  } else {
    const std::vector<const char*>& headerSamples = ctx->reads->header->samples;
    std::vector<int32_t> order(headerSamples.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = int32_t(i);
    // Header samples are sorted by name into columns. For a header ("t", "n"), `order` is (1, 0),
    // `columnOfHeaderSample` is (1, 0) and `sampleNames` is ("n", "t").
    std::sort(order.begin(), order.end(),
              [&](int32_t a, int32_t b) { return std::strcmp(headerSamples[size_t(a)], headerSamples[size_t(b)]) < 0; });
    columnOfHeaderSample.assign(headerSamples.size(), -1);
    for (size_t c = 0; c < order.size(); ++c) {
      columnOfHeaderSample[size_t(order[c])] = int32_t(c);
      sampleNames.push_back(headerSamples[size_t(order[c])]);
    }
    std::vector<std::string> names = sampleNames;
    if (coverageTable) {
      // The table's samples join as further columns, its rows matched by
      // position (they are the same targets).
      for (const std::string& s : coverageTable->matrix.sampleNames) names.push_back(s);
    }
    countMatrix = std::make_unique<TargetWeightMatrix>(targets, names);
    if (coverageTable) {
      const TargetWeightMatrix& table = coverageTable->matrix;
      for (size_t r = 0; r < table.nRows(); ++r)
        for (size_t c = 0; c < table.nCols(); ++c) countMatrix->set(r, sampleNames.size() + c, table.get(r, c));
    }
  }
  numSamples = countMatrix->nCols();
  // Only a panel built from reads alone needs more than two samples; with a coverage table,
  // `checkPanelSize` checks the size later.
  if (createPON && !coverageTable && numSamples <= 2)
    throw InvalidArgument("ERROR: Need more than two samples to create a Panel of Normals. Recommend at least 40 samples.");
  // Calls are made for one sample: a coverage table's samples count too,
  // or each sample's segments would be written over the previous one's.
  if (!createPON && !createCoverage && numSamples >= 2) {
    std::string names;
    for (const std::string& s : countMatrix->sampleNames) names += (names.empty() ? "" : ", ") + s;
    throw InvalidArgument(ERROR_MESSAGE("ERROR: Only a single-sample BAM file is supported for CNV call; the input holds %s.",
                                        names.c_str()));
  }
  if (!noReads) {
    std::fprintf(stderr, "Sample list (total %zu):\n", numSamples);
    if (cnvDebugLevel != 0)
      for (size_t i = 0; i < numSamples; ++i) std::fprintf(stderr, "%zu. %s\n", i + 1, countMatrix->sampleNames[i].c_str());
  }
}

// ---- counting ----

class CNV::Result : public Algo::Result {
 public:
  // Maps a target row to its per-column counts, which are added into `countMatrix` by `merge`.
  std::map<int32_t, std::vector<int32_t>> counts;
};

class CNV::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, CNV* algo) : Algo::Engine(ctx, algo), numSamples(int32_t(algo->numSamples)) {}

  void begin() override {
    Algo::Engine::begin();
    // Each shard starts from empty counts and rescans its contig's targets from the first one.
    counts.clear();
    cursor = 0;
    cursorContig = nullptr;
  }

  void exec(int32_t pos, int32_t end) override;

  // The swap hands the counts over and leaves the engine empty for its next shard.
  Algo::Result* done() override {
    auto* r = new CNV::Result;
    r->counts.swap(counts);
    return r;
  }

 private:
  std::map<int32_t, std::vector<int32_t>> counts;
  int32_t numSamples;
  // Index into `*cursorContig` of the first target that a later read can still overlap. It never
  // passes the last index, so it always names a target.
  size_t cursor = 0;
  const std::vector<ContigTarget>* cursorContig = nullptr;
};

void CNV::Engine::exec(int32_t pos, int32_t end) {
  lo = end;
  const CNV* cnv = static_cast<const CNV*>(algo);
  // Without reads, every count comes from the coverage table and nothing is counted here.
  if (cnv->noReads) return;
  const std::vector<ContigTarget>* list = cnv->targetsOfContig(ctx->shard.contig);
  if (!list || list->empty()) return;
  // Only the length of the step's stretch of the contig matters.
  const int64_t contigLength = ctx->contig ? int64_t(ctx->contig->length) : int64_t(end);
  const int64_t stepEnd = std::min<int64_t>(end, contigLength);
  if (stepEnd <= pos) return;
  if (cursorContig != list) {
    cursorContig = list;
    cursor = 0;
  }
  const size_t last = list->size() - 1;
  while (cursor < last && (*list)[cursor].entry->end <= uint32_t(pos)) ++cursor;
  // Skips the step when the next target starts more than 1000 bases past its end. For example, a
  // start of 5000 with stepEnd 3900 gives 1100, so the step is skipped.
  if (int64_t((*list)[cursor].entry->start) - stepEnd > 1000) return;
  ctx->reads->forEachRead(uint32_t(pos), uint32_t(stepEnd), int32_t(cnv->readFlagMask), [&](const Read* read) {
    // A read that starts before pos was met in an earlier step, so skipping it here counts each
    // read once. Reads of zero length or span are never counted.
    if (read->len == 0 || read->end == read->pos || read->pos < pos) return;
    if (!read->readGroup || read->readGroup->sampleIndex < 0) return;
    const int32_t column = cnv->columnOfHeaderSample[size_t(read->readGroup->sampleIndex)];
    // Header samples without a column are not counted.
    if (column < 0) return;
    // Intervals are half-open: a read [100, 200) and a target [150, 300) overlap because 150 < 200
    // and 300 > 100. One read adds one to every target it overlaps.
    for (size_t t = cursor; t <= last; ++t) {
      const IntervalList::Entry& target = *(*list)[t].entry;
      if (int64_t(target.start) >= read->end) break;
      if (int64_t(target.end) > read->pos) {
        std::vector<int32_t>& row = counts[(*list)[t].row];
        // Rows are made on first use, one slot per column.
        if (row.empty()) row.assign(size_t(numSamples), 0);
        ++row[size_t(column)];
      } else if (t == cursor && cursor < last) {
        ++cursor;  // reads come in position order: no later read reaches it
      }
    }
  });
}

Algo::Engine* CNV::createEngine(const AlgoContext& walkerContext) { return new Engine(walkerContext, this); }

// The result is owned from here on and is freed even when it is null.
void CNV::merge(const Shard&, Algo::Result* result) {
  std::unique_ptr<Algo::Result> owned(result);
  auto* r = static_cast<CNV::Result*>(result);
  if (!r) return;
  for (const auto& [row, values] : r->counts)
    for (size_t c = 0; c < values.size(); ++c) countMatrix->add(size_t(row), c, values[c]);
}

namespace {

// Copies the table into a dense matrix for `writeMatrixText`.
DenseMatrix denseOf(const TargetWeightMatrix& m) {
  DenseMatrix out(int32_t(m.nRows()), int32_t(m.nCols()));
  for (size_t r = 0; r < m.nRows(); ++r)
    for (size_t c = 0; c < m.nCols(); ++c) out.at(int32_t(r), int32_t(c)) = m.get(r, c);
  return out;
}

// A panel needs at least three samples and at least five targets left after filtering.
void checkPanelSize(const TargetWeightMatrix& m) {
  if (m.nCols() <= 2) {
    std::fprintf(stderr, "Only %zu samples left after filtering.\n", m.nCols());
    throw RuntimeError("Not enough samples left to create Panel of Normals. Exiting...\n");
  }
  if (m.nRows() <= 4) {
    std::fprintf(stderr, "Only %zu target probes left after filtering.\n", m.nRows());
    throw RuntimeError("Not enough target probes left to create Panel of Normals. Exiting...\n");
  }
}

}  // namespace

// Each sample's counts become fractions of its total; a sample without a
// counted read has no fractions and is refused by name.
void CNV::normalizeBySampleTotals() {
  TargetWeightMatrix& m = *countMatrix;
  for (size_t c = 0; c < m.nCols(); ++c) {
    int32_t total = 0;
    // Sums in int32. The divisor below goes through float, so totals beyond float precision are
    // rounded.
    for (size_t r = 0; r < m.nRows(); ++r) total = int32_t(total + m.get(r, c));
    if (total <= 0)
      throw RuntimeError(ERROR_MESSAGE("%s: sample %s has no read counted over the targets; remove it from the panel\n",
                                       name.c_str(), m.sampleNames[c].c_str()));
    const double divisor = double(float(total));
    // A column with counts 3 and 1 becomes 0.75 and 0.25.
    for (size_t r = 0; r < m.nRows(); ++r) m.set(r, c, m.get(r, c) / divisor);
  }
}

// Overwrites `qc` with a copy of the counts, then filters and normalizes that copy. The caller
// must keep `qc` alive, because the returned panel's `logNormals` is later pointed at it.
std::unique_ptr<PanelOfNormals> CNV::decomposePanel(TargetWeightMatrix& qc, int32_t eigenSamples, bool screening) {
  qc = *countMatrix;
  filterAndNormalize(qc, max_zero_sample_percentile, max_zero_target_percentile, outlier_median_sample_percentile,
                     truncate_percentile);
  checkPanelSize(qc);
  if (screening) std::fprintf(stderr, "Starting QC with %d eigen-samples.\n", eigenSamples);
  std::unique_ptr<PanelOfNormals> built = buildPanel(qc, eigenSamples);
  if (screening) std::fputs("SVD is done. Starting to apply PoN to calculate tangent normals.\n", stderr);
  else std::fprintf(stderr, "SVD is done with %d eigen-samples. Starting to apply PoN to calculate tangent normals.\n", built->numEigen);
  return built;
}

void CNV::createPon() {
  // The screening decomposition uses at most 20 eigen-samples, and no more than the columns or
  // rows: 12 samples over 300 targets give 12.
  const int32_t q = int32_t(std::min<size_t>({20, countMatrix->nCols(), countMatrix->nRows()}));
  const std::vector<double> factors = normalizeByTargetFactors(*countMatrix, min_median_target_percentile);
  checkPanelSize(*countMatrix);
  TargetWeightMatrix qc;
  if (!noQc) {
    std::unique_ptr<PanelOfNormals> screening = decomposePanel(qc, q, true);
    TargetWeightMatrix aligned = *countMatrix;
    // Filtering may have dropped targets from `qc`, so the counts are put in `qc`'s row order
    // before projection.
    aligned.alignRows(qc.targets);
    const TangentResult tangent = tangentNormalize(aligned, *screening);
    std::fputs("Tangent normals and target variances are calculated.\nStarting to identify suspicious samples.\n", stderr);
    screening->targetVariances = rowSpread(tangent.tangentNormalized, true);
    const std::vector<std::string> bad = findSuspiciousSamples(tangent.tangentNormalized, tangent.input);
    if (cnvDebugLevel != 0) {
      std::fprintf(stderr, "Saving QC results into %s.QC.*.\n", outputFile.c_str());
      // The matrices as they entered the screening, before samples leave.
      writeMatrixText(outputFile + ".QC.logNorm.txt", "", {}, denseOf(qc));
      writeMatrixText(outputFile + ".QC.norm.txt", "", {}, denseOf(*countMatrix));
      writeTangentResult(tangent, outputFile + ".QC");
      // Only raw pointers are stored, so `countMatrix` and `qc` must outlive the dump.
      screening->fntControlMatrix = countMatrix.get();
      screening->logNormals = &qc;
      screening->targetFactors = factors;
      screening->rawTargets = targets;
      screening->dump(outputFile + ".QC");
    }
    if (!bad.empty()) {
      std::fprintf(stderr, "%zu sample columns are removed.\n", bad.size());
      // Columns are dropped by name, so every column carrying a flagged name goes.
      std::vector<bool> drop(countMatrix->nCols(), false);
      for (size_t c = 0; c < drop.size(); ++c)
        drop[c] = std::find(bad.begin(), bad.end(), countMatrix->sampleNames[c]) != bad.end();
      countMatrix->removeColumns(drop);
    }
    // Only a message: the run goes on to the final decomposition.
    if (countMatrix->nCols() == 0)
      std::fputs("All samples are removed. No samples left to create Panel of Normals. Exiting...\n", stderr);
  }
  // The final panel is decomposed from the samples left after screening, with the requested
  // eigen-sample count, and `qc` is rebuilt from them.
  std::unique_ptr<PanelOfNormals> built = decomposePanel(qc, num_eigen_samples, false);
  TargetWeightMatrix aligned = *countMatrix;
  aligned.alignRows(qc.targets);
  const TangentResult tangent = tangentNormalize(aligned, *built);
  std::fputs("Calculating target variances.\n", stderr);
  built->targetVariances = rowSpread(tangent.tangentNormalized, false);
  built->fntControlMatrix = countMatrix.get();
  // The panel points at `countMatrix` and `qc`, which must stay alive until the save below.
  built->logNormals = &qc;
  built->targetFactors = factors;
  built->rawTargets = targets;
  std::fprintf(stderr, "Saving panel of normals to %s.\n", outputFile.c_str());
  if (cnvDebugLevel != 0) {
    built->dump(outputFile);
    writeTangentResult(tangent, outputFile);
  }
  built->save(outputFile);
}

void CNV::callCnv(TargetWeightMatrix counts) {
  // Rows follow the panel's `logNormals` targets, so only targets that survived the panel's
  // filtering are called.
  counts.alignRows(panel->logNormals->targets);
  std::map<std::string, double> factorOf;
  const TargetWeightMatrix& control = *panel->fntControlMatrix;
  for (size_t r = 0; r < control.nRows() && r < panel->targetFactors.size(); ++r)
    factorOf.emplace(control.targets[r]->name, panel->targetFactors[r]);
  for (size_t r = 0; r < counts.nRows(); ++r) {
    auto it = factorOf.find(counts.targets[r]->name);
    // A target the panel has no factor for carries no usable coverage: it
    // counts as uncovered instead of dividing by zero.
    const double factor = it == factorOf.end() ? 0.0 : it->second;
    // A count of 40 with a factor of 0.5 gives 80.
    for (size_t c = 0; c < counts.nCols(); ++c) counts.set(r, c, factor > 0 ? counts.get(r, c) / factor : 0.0);
  }
  const TangentResult result = tangentNormalize(counts, *panel);
  if (cnvDebugLevel != 0) writeCoverageTable(counts, outputFile + "fnt.txt");
  writeTangentResult(result, outputFile);
  std::vector<Contig> contigs;
  std::map<std::string, int32_t> contigIndex;
  ctx->reference->getContigs(contigs, contigIndex);
  std::vector<std::string> contigNames;
  for (const Contig& c : contigs) contigNames.push_back(c.name);
  for (size_t i = 0; i < result.input.nCols(); ++i) {
    std::vector<double> column(result.input.nRows());
    for (size_t r = 0; r < column.size(); ++r) column[r] = result.tangentNormalized.get(int32_t(r), int32_t(i));
    // Each column is segmented on its tangent-normalized values. `setUpSamples` has already
    // refused more than one column in call mode.
    Segments segments(result.input.targets, column.data());
    segments.setParameters(min_target_per_segment, nperm, kmax, nmin, undo_splits, alpha, eta, trim, undo_prune, undo_SD);
    segments.prepare(true, false);
    segments.segment();
    segments.callNeutral(outlier_cutoff, neutral_threshold);
    segments.write(outputFile, result.input.sampleNames[i], contigNames);
  }
}

void CNV::finish() {
  // The raw counts are always written first, before any normalization changes `countMatrix`.
  writeCoverageTable(*countMatrix, targetWeights);
  if (createPON) {
    // A panel is built from per-sample fractions; a call divides the raw counts by the panel's
    // target factors instead.
    normalizeBySampleTotals();
    createPon();
  } else if (!createCoverage) {
    callCnv(*countMatrix);
  }
  countMatrix.reset();
  panel.reset();
  coverageTable.reset();
}

namespace {
// Registers the algorithm under the name "CNV".
const TemplateAlgoBuilder<CNV> cnvBuilder("CNV");
}  // namespace
