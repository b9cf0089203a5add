/*
 * Computes read depth at each reference locus, split by read group and summed into the groups of
 * each partition, and writes a per-locus table plus summary tables per partition. The constructor
 * reads the options, builds the depth bins and partitions and writes the locus header. Each
 * walker's Engine counts, step by step, the depth of its reads into a read-group-by-locus array;
 * when count_type is not 0, overlapping mates are counted once. aggregate then writes the locus
 * rows to a per-shard temp file and gathers depth histograms. done hands the temp path and
 * statistics to merge, which appends the rows to the locus file and folds consecutive results of
 * one interval together, writing the interval's row once the interval changes. finish writes the
 * last interval, the sample, cumulative, interval and gene tables, and closes the locus file.
 */
#include "algo/metrics/CoverageMetrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "algo/OptionParser.h"
#include "algo/metrics/MetricFile.h"
#include "algo/metrics/ReadMetrics.h"
#include "base/error.h"
#include "readdata/filter/ReadFilter.h"
#include "readdata/interval/Region.h"
#include "readdata/io/TempRegistry.h"
#include "readdata/read/ReadCache.h"

namespace {

// The entries must stay in the order of CoverageOption, because the constructor switches on the
// index getopt reports, not on the option name.
const OptionSpec kCoverageOptions[] = {
    {"min_map_qual", 1, 0, "Minimum mapping quality (default: -1)"},
    {"max_map_qual", 1, 0, "Maximum mapping quality (default: 2147483647)"},
    {"min_base_qual", 1, 0, "Minimum base quality (default: -1)"},
    {"max_base_qual", 1, 0, "Maximum base quality (default: 127)"},
    {"count_type", 1, 0, "Count type for overlapping reads (default: 0)"},
    {"gene_list", 1, 0, "Gene list file"},
    {"overlapping_transcript_count_multiple", 0, 0, nullptr},
    {"print_base_counts", 0, 0, "Print base counts to per-locus output"},
    {"omit_base_output", 0, 0, "Skip output at each base"},
    {"omit_locus_stat", 0, 0, "Skip statistics per locus"},
    {"omit_interval_stat", 0, 0, "Skip statistics per interval"},
    {"omit_sample_stat", 0, 0, "Skip statistics per sample"},
    {"include_ref_N", 0, 0, "Include sites with reference set to N"},
    {"ignore_del_sites", 0, 0, "Ignore sites in deletions"},
    {"include_del", 0, 0, "Include deletions. Also add deletion counts"},
    {"partition", 1, 0,
     "Partition: readgroup or comma separated combination of\nsample, platform, library, center (default: sample)"},
    {"cov_thresh", 1, 0, "Percent coverage threshold in statistics"},
    {"histogram_low", 1, 0, "Histogram lowest depth (default: 1)"},
    {"histogram_high", 1, 0, "Histogram highest depth (default: 500)"},
    {"histogram_bin_count", 1, 0, "Histogram bin count for depth (default: 499)"},
    {"histogram_scale", 1, 0, "Histogram bin value scale: log or linear (default: log)"},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Each value is the position of its option in kCoverageOptions, so an option added to one list
// must go to the same place in the other.
enum CoverageOption {
  kMinMapQual,
  kMaxMapQual,
  kMinBaseQual,
  kMaxBaseQual,
  kCountType,
  kGeneList,
  kTranscriptsMultiple,
  kPrintBaseCounts,
  kOmitBaseOutput,
  kOmitLocusStat,
  kOmitIntervalStat,
  kOmitSampleStat,
  kIncludeRefN,
  kIgnoreDelSites,
  kIncludeDel,
  kPartition,
  kCovThresh,
  kHistogramLow,
  kHistogramHigh,
  kHistogramBinCount,
  kHistogramScale,
  kReadFlagMask,
};

// Unmapped, QC-failed and the malformed-CIGAR extra flags: never counted,
// whatever read_flag_mask says.
constexpr uint32_t kFixedFlagMask = 0x320204;

// BaseCounts slots: 0 holds the depth, 1 to 4 hold A, C, G, T, 5 holds N and 6 holds deletions.
// Letters keeps the same letters one slot lower, which is why every use of it subtracts 1.
enum : int { kDepth = 0, kClassN = 5, kClassD = 6 };

// A base letter's slot in BaseCounts: A, C, G, T (either case), N for
// every other byte.
struct BaseClassTable {
  uint8_t slot[256];
  // Built at compile time; slot() zero-fills the array first, since a constexpr constructor must
  // initialize the member before writing entries.
  constexpr BaseClassTable() : slot() {
    for (int i = 0; i < 256; ++i) slot[i] = kClassN;
    const char* letters = "ACGT";
    for (int k = 0; k < 4; ++k) {
      slot[uint8_t(letters[k])] = uint8_t(1 + k);
      // Setting bit 0x20 turns an upper-case ASCII letter into its lower-case form, so 'a' gets
      // the same slot as 'A'.
      slot[uint8_t(letters[k] | 0x20)] = uint8_t(1 + k);
    }
    // Deletion pieces count into this slot directly, and a read base spelled D or d lands here as
    // well.
    slot[uint8_t('D')] = slot[uint8_t('d')] = kClassD;
  }
};
constexpr BaseClassTable kBaseClass;

// Upper case only: a lower-case reference base fails this test, so such a locus is skipped unless
// include_ref_N is set.
inline bool isACGT(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

// Decimal digits of v at p, two at a time; the end of the text.
inline char* writeInt(char* p, int64_t v) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  uint64_t u = uint64_t(v);
  if (v < 0) {
    *p++ = '-';
    // Negating in unsigned arithmetic gives the magnitude even for the smallest int64_t, whose
    // negation does not fit in int64_t.
    u = 0 - u;
  }
  // 24 bytes hold the 20 digits of the largest uint64_t; the digits are filled from the back of
  // the buffer.
  char digits[24];
  char* d = digits + sizeof digits;
  // Two digits per division from the low end: 12345 writes 45, then 23, and leaves 1 for the
  // single-digit branch.
  while (u >= 100) {
    d -= 2;
    std::memcpy(d, kPairs + 2 * (u % 100), 2);
    u /= 100;
  }
  if (u >= 10) {
    d -= 2;
    std::memcpy(d, kPairs + 2 * u, 2);
  } else {
    *--d = char('0' + u);
  }
  // No NUL is written; callers go on writing from the returned pointer.
  const size_t n = size_t(digits + sizeof digits - d);
  std::memcpy(p, d, n);
  return p + n;
}

// A zero sum gives 0 even when count is 0, so an empty group prints 0.00 and not nan. The 1e-12
// lifts a quotient that lies exactly on a half-way point of the printed digits, so it rounds up.
double meanOf(int64_t sum, int64_t count) { return sum == 0 ? 0.0 : double(sum) / double(count) + 1e-12; }

}  // namespace

CoverageMetrics::CoverageMetrics(const AlgoContext& ctx, int32_t argc, char** argv) : Algo(ctx, argc, argv) {
  OptionParser parser;
  parser.addTable(kCoverageOptions);
  if (printAlgoHelp(*this, parser,
                 "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                 "         --algo %s [algo_options] depth\n\n"))
    return;
  std::string geneList;
  int index = -1;
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    // Every entry has short letter 0, so getopt returns 0 for each known option and index names
    // it; any other value is a word not in the table.
    if (c != 0) throw InvalidArgument(name + ": unknown option");
    switch (index) {
      // std::atoi gives 0 for text that is not a number and reports no error.
      case kMinMapQual: settings.minMapQual = std::atoi(optarg); break;
      case kMaxMapQual: settings.maxMapQual = std::atoi(optarg); break;
      case kMinBaseQual: settings.minBaseQual = std::atoi(optarg); break;
      case kMaxBaseQual: settings.maxBaseQual = std::atoi(optarg); break;
      case kCountType: settings.countType = std::atoi(optarg); break;
      case kGeneList: {
        // A later gene_list replaces the table loaded by an earlier one, and a file that fails to
        // load stops the run before any output is opened.
        auto table = std::make_unique<RefSeqTable>();
        if (!table->load(optarg)) throw InvalidArgument(name + ": failed to load " + optarg);
        geneTable_ = std::move(table);
        geneList = optarg;
        break;
      }
      case kTranscriptsMultiple: settings.countTranscriptsMultiple = true; break;
      case kPrintBaseCounts: settings.printBaseCounts = true; break;
      case kOmitBaseOutput: settings.omitBaseOutput = true; break;
      case kOmitLocusStat: settings.omitLocusStat = true; break;
      case kOmitIntervalStat: settings.omitIntervalStat = true; break;
      case kOmitSampleStat: settings.omitSampleStat = true; break;
      case kIncludeRefN: settings.includeRefN = true; break;
      case kIgnoreDelSites: settings.ignoreDelSites = true; break;
      case kIncludeDel: settings.includeDel = true; break;
      case kPartition: {
        // The status tells the two refusals apart: -1 is a word parsePartition does not know, -2
        // is readgroup combined with other fields.
        const int32_t status = parsePartition(optarg, partitionMasks);
        if (status == -1) throw InvalidArgument(name + ": unknown partition " + optarg);
        if (status == -2)
          throw InvalidArgument(name + ": unsupported partition " + optarg +
                                ", readgroup cannot combine with the others");
        break;
      }
      // cov_thresh may repeat, and every value gets its own column in each table; 15 is used only
      // when none is given.
      case kCovThresh: covThresholds.push_back(std::atoi(optarg)); break;
      case kHistogramLow: bins.low = std::atoi(optarg); break;
      case kHistogramHigh: bins.high = std::atoi(optarg); break;
      case kHistogramBinCount: bins.binCount = std::atoi(optarg); break;
      case kHistogramScale:
        // Any word other than log or linear is refused, so the scale is always one of the two.
        if (std::strcmp(optarg, "log") == 0) bins.logScale = true;
        else if (std::strcmp(optarg, "linear") == 0) bins.logScale = false;
        else throw InvalidArgument(name + ": unknown histogram_scale " + optarg);
        break;
      // parseReadFlagMask receives the mask built so far, so a later read_flag_mask builds on
      // earlier ones. It also receives kFixedFlagMask, whose flags stay excluded.
      case kReadFlagMask: settings.readFlagMask = parseReadFlagMask(settings.readFlagMask, optarg, kFixedFlagMask); break;
    }
  }
  // A histogram without increasing bins would send depths to bins that do
  // not exist.
  if (!bins.build())
    throw InvalidArgument(name + ": histogram_low " + std::to_string(bins.low) + ", histogram_high " +
                          std::to_string(bins.high) + " and histogram_bin_count " + std::to_string(bins.binCount) +
                          " give no increasing depth bins");
  outputPath = metricOutputPath(argc, argv, name);
  checkMetricInputs(ctx, name);
  if (covThresholds.empty()) covThresholds = {15};
  if (partitionMasks.empty()) partitionMasks = {1};
  // Static, so the reference taken by build never dangles; with no header there are no read groups
  // to partition.
  static const std::vector<ReadGroupInfo> kNoReadGroups;
  partitions.build(ctx.reads->header ? ctx.reads->header->readGroups : kNoReadGroups, partitionMasks);
  // groupColumns counts the groups of all partitions; aggregate sizes groupSums_ by it and lays
  // the groups out in this partition order.
  for (const Partitions::Partition& p : partitions.list) groupColumns += p.groupCount();

  // geneStats_[0] collects intervals that meet no gene, and the gene with index i sits at i + 1,
  // which is how writeIntervalSummary addresses it.
  if (geneTable_) {
    const std::vector<RefSeqTable::Gene*>& genes = geneTable_->genesByIndex();
    geneStats_.resize(genes.size() + 1);
    geneStats_[0].name = "UNKNOWN";
    for (size_t i = 0; i < genes.size(); ++i) geneStats_[i + 1].name = genes[i]->name;
    for (GeneStats& gene : geneStats_) {
      // Every gene gets a group vector for every partition, so the gene table lists each gene,
      // with zero depth where no interval met it.
      for (const Partitions::Partition& p : partitions.list) gene.stats.groups[p.mask].resize(size_t(p.groupCount()));
    }
  }

  // The locus file is opened even with omit_base_output, when it gets neither header nor rows;
  // merge appends each shard's rows to it.
  locusFile_ = openMetricFile(outputPath, name);
  // The header's columns follow aggregate's row layout: locus, total, one average per partition,
  // then each group's depth and, with print_base_counts, its base counts.
  if (!settings.omitBaseOutput) {
    std::string header = "Locus\tTotal_Depth";
    for (const Partitions::Partition& p : partitions.list) header += "\t" + partitionName(p.mask) + "_Average_Depth";
    for (const Partitions::Partition& p : partitions.list) {
      for (const std::string& group : p.names) {
        header += "\t" + group + "_Depth";
        if (settings.printBaseCounts) header += "\t" + group + "_base_counts";
      }
    }
    header += "\n";
    std::fwrite(header.data(), 1, header.size(), locusFile_);
  }
}

CoverageMetrics::~CoverageMetrics() {
  // Only a failed run gets here with files open; what they hold stays.
  if (locusFile_) std::fclose(locusFile_);
  for (auto& [mask, f] : intervalSummaryFiles_)
    if (f.file) std::fclose(f.file);
}

Algo::Engine* CoverageMetrics::createEngine(const AlgoContext& walkerContext) {
  return new Engine(walkerContext, this);
}

const Partitions::Partition& CoverageMetrics::partitionOf(int32_t mask) const {
  for (const Partitions::Partition& p : partitions.list)
    if (p.mask == mask) return p;
  throw RuntimeError(name + ": statistics of an unknown partition");
}

// For example, outputPath depth, a partition named sample and suffix summary give
// depth.sample_summary.
std::string CoverageMetrics::summaryFileName(int32_t mask, const char* suffix) const {
  return outputPath + "." + partitionName(mask) + "_" + suffix;
}

FILE* CoverageMetrics::openSummary(const std::string& path) const { return openMetricFile(path, name); }

// Appends one shard's locus rows to the locus file: a kernel copy first, and a buffered copy where
// the kernel refuses.
void CoverageMetrics::appendTempFile(const std::string& path) {
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw InvalidArgument(name + ": cannot open file " + path + ", " + std::strerror(errno));
  // Closes the input before building the error, so each throw made through this lambda leaves no
  // descriptor open.
  auto writeFailed = [&](int e) {
    ::close(in);
    return RuntimeError(ERROR_MESSAGE("%s: Failed to write to file %s: %s\n", name.c_str(), outputPath.c_str(),
                                      std::strerror(e)));
  };
  // The kernel copies the rows file to file where it can; the stream is
  // flushed first so that the rows land after what it holds.
  if (std::fflush(locusFile_) != 0) throw writeFailed(errno);
  const int out = fileno(locusFile_);
  bool copied = false;
  // copy_file_range returns 0 at the end of the input, and with null offsets it moves both file
  // positions, at most 1 GiB per call. An unsupported-copy error before any byte has moved falls
  // back to the buffered loop; any error after that throws.
  for (ssize_t n; (n = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0)) != 0;) {
    if (n > 0) {
      copied = true;
      continue;
    }
    // Not supported between these files: copy through a buffer instead,
    // from where the kernel stopped.
    if (!copied && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) break;
    throw writeFailed(errno);
  }
  // After a complete kernel copy, read meets the end at once and nothing more is written. The 1
  // MiB buffer is kept in the object between merges.
  copyBuffer_.resize(1 << 20);
  for (ssize_t n; (n = ::read(in, copyBuffer_.data(), copyBuffer_.size())) != 0;) {
    if (n < 0) throw writeFailed(errno);
    if (std::fwrite(copyBuffer_.data(), 1, size_t(n), locusFile_) != size_t(n)) throw writeFailed(errno);
  }
  ::close(in);
}

// The result is owned from the start, so every exit frees it; a null result adds nothing.
void CoverageMetrics::merge(const Shard& shard, Algo::Result* result) {
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  if (!r) return;
  if (!r->tempPath.empty()) {
    appendTempFile(r->tempPath);
    // The temp file is removed only once its rows are in the locus file.
    removeTempFile(r->tempPath);
  }
  Interval interval;
  // A shard cut from an interval reports that interval; otherwise the shard's own contig range
  // stands for it.
  if (shard.interval) {
    interval.contig = shard.interval->contig ? shard.interval->contig : "";
    interval.start = shard.interval->start;
    interval.end = shard.interval->end;
  } else {
    interval.contig = shard.contig ? shard.contig : "";
    interval.start = shard.start;
    interval.end = shard.end;
  }
  if (!currentInterval_) currentInterval_ = std::make_unique<Interval>(interval);
  const Interval& current = *currentInterval_;
  // Results of one interval are summed while they arrive one after another. A result from a
  // different interval closes the current one: its statistics join the totals and its row is
  // written. The new interval then starts from this result's statistics.
  if (current.contig == interval.contig && current.start == interval.start && current.end == interval.end) {
    intervalStats_.add(r->stats);
    return;
  }
  totalStats_.add(intervalStats_);
  writeIntervalSummary(current, intervalStats_);
  intervalStats_ = std::move(r->stats);
  *currentInterval_ = interval;
}

// The last interval is written only here, because no later result comes to close it.
void CoverageMetrics::finish() {
  if (currentInterval_) {
    totalStats_.add(intervalStats_);
    writeIntervalSummary(*currentInterval_, intervalStats_);
    currentInterval_.reset();
  }
  writeSampleSummary();
  writeSampleStatistics();
  writeCumulativeCoverage();
  // The interval summary files are closed here, after their last row was written by the interval
  // flush above.
  for (auto& [mask, f] : intervalSummaryFiles_) closeMetricFile(f.file, name, f.path);
  writeIntervalStatistics();
  writeGeneSummary();
  // The locus file is closed last, after merge appended every shard's rows.
  closeMetricFile(locusFile_, name, outputPath);
}

std::string CoverageMetrics::groupColumnTitles(const Partitions::Partition& p) const {
  std::string line;
  for (const std::string& g : p.names) {
    // Five columns per group, then one per coverage threshold; %% prints a literal percent sign.
    line += formatText("\t%s_total_cvg\t%s_mean_cvg\t%s_granular_Q1\t%s_granular_median\t%s_granular_Q3", g.c_str(),
                   g.c_str(), g.c_str(), g.c_str(), g.c_str());
    for (int32_t t : covThresholds) line += formatText("\t%s_%%_above_%d", g.c_str(), t);
  }
  return line;
}

// meanLoci divides the mean. The interval and sample tables pass the loci of the whole set; the
// gene table passes each group's own count of loci.
void CoverageMetrics::appendGroupColumns(std::string& line, const GroupCoverage& g, int64_t meanLoci) const {
  line += formatText("\t%ld\t%.2f\t%s\t%s\t%s", long(g.depthSum), meanOf(g.depthSum, meanLoci),
                 g.quantileLabel(0.25).c_str(), g.quantileLabel(0.5).c_str(), g.quantileLabel(0.75).c_str());
  // The 1e-12 makes a percentage lying exactly on a half-way point round up at one decimal.
  for (int32_t t : covThresholds) line += formatText("\t%.1f", g.percentAtLeast(t) + 1e-12);
}

void CoverageMetrics::writeIntervalSummary(const Interval& interval, const CoverageStats& stats) {
  // For each partition, the groups' interval medians are sorted from highest down, and the k-th
  // highest is binned in rank k's histogram. With medians 10, 30 and 20, rank 0 bins 30, rank 1
  // bins 20 and rank 2 bins 10.
  for (const auto& [mask, groups] : stats.groups) {
    std::vector<DepthHistogram>& ranks = intervalMedianRanks_[mask];
    // A partition's rank histograms are made on its first interval, sized by that interval's group
    // count.
    if (ranks.empty()) {
      ranks.resize(groups.size());
      for (DepthHistogram& h : ranks) h.reset(bins);
    }
    std::vector<int32_t> medians;
    for (const GroupCoverage& g : groups) medians.push_back(g.intervalMedian());
    std::sort(medians.begin(), medians.end(), std::greater<int32_t>());
    for (size_t i = 0; i < medians.size() && i < ranks.size(); ++i) {
      ++ranks[i].binCounts[size_t(bins.binOf(medians[i]))];
      ++ranks[i].lociCount;
    }
    // The rank histograms above are filled even when the interval summary file is skipped.
    if (settings.omitIntervalStat) continue;
    // Each partition's summary file opens on its first interval and stays open until finish closes
    // it.
    SummaryFile& file = intervalSummaryFiles_[mask];
    if (!file.file) {
      file.path = summaryFileName(mask, "interval_summary");
      file.file = openSummary(file.path);
      const std::string header = "Target\ttotal_coverage\taverage_coverage" + groupColumnTitles(partitionOf(mask)) + "\n";
      std::fputs(header.c_str(), file.file);
    }
    // The start is printed plus 1 and the end as it is: start 99 and end 200 print as
    // contig:100-200.
    std::string line = formatText("%s:%u-%u\t%ld\t%.2f", interval.contig.c_str(), interval.start + 1, interval.end,
                              long(stats.depthSum), double(stats.depthSum) / double(stats.lociCount) + 1e-12);
    for (const GroupCoverage& g : groups) appendGroupColumns(line, g, stats.lociCount);
    line += "\n";
    std::fputs(line.c_str(), file.file);
  }
  if (!geneTable_) return;
  std::vector<const RefSeqTable::Gene*> genes;
  // The interval's whole statistics go to every gene the query returns, so an interval over two
  // genes counts in both; with no gene they go to UNKNOWN.
  if (!geneTable_->query(interval.contig.c_str(), int32_t(interval.start), int32_t(interval.end), genes,
                         settings.countTranscriptsMultiple)) {
    geneStats_[0].stats.add(stats);
    return;
  }
  for (const RefSeqTable::Gene* gene : genes) geneStats_[size_t(gene->index) + 1].stats.add(stats);
}

// One file per partition: a row per group in the partition's name order, then a Total row whose
// quantiles are N/A.
void CoverageMetrics::writeSampleSummary() {
  if (settings.omitSampleStat) return;
  for (const auto& [mask, groups] : totalStats_.groups) {
    const std::string path = summaryFileName(mask, "summary");
    FILE* f = openSummary(path);
    std::string text = "sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3";
    for (int32_t t : covThresholds) text += formatText("\t%%_bases_above_%d", t);
    text += "\n";
    const Partitions::Partition& p = partitionOf(mask);
    for (size_t g = 0; g < groups.size(); ++g) {
      text += p.names[g];
      appendGroupColumns(text, groups[g], totalStats_.lociCount);
      text += "\n";
    }
    text += formatText("%s\t%ld\t%.2f\tN/A\tN/A\tN/A\n", "Total", long(totalStats_.depthSum),
                   double(totalStats_.depthSum) / double(totalStats_.lociCount) + 1e-12);
    std::fputs(text.c_str(), f);
    closeMetricFile(f, name, path);
  }
}

void CoverageMetrics::writeSampleStatistics() {
  if (settings.omitSampleStat) return;
  for (const auto& [mask, groups] : totalStats_.groups) {
    const std::string path = summaryFileName(mask, "statistics");
    FILE* f = openSummary(path);
    // All groups share the bins, so the first group's bin count sizes the header. With boundaries
    // 1, 2, 3 the columns are from_1_to_2), from_2_to_3) and the open from_3_to_inf.
    const size_t n = groups.empty() ? 0 : groups[0].histogram.binCounts.size();
    const std::vector<int32_t>& b = bins.boundaries;
    std::string text = "Source_of_reads";
    for (size_t i = 1; i < n; ++i) text += formatText("\tfrom_%d_to_%d)", b[i - 1], b[i]);
    text += formatText("\tfrom_%d_to_inf\n", n ? b[n - 1] : 0);
    const Partitions::Partition& p = partitionOf(mask);
    for (size_t g = 0; g < groups.size(); ++g) {
      text += "sample_" + p.names[g];
      for (int64_t c : groups[g].histogram.binCounts) text += formatText("\t%ld", long(c));
      text += "\n";
    }
    std::fputs(text.c_str(), f);
    closeMetricFile(f, name, path);
  }
}

namespace {

// "\t<prefix><boundary>" for every bin, then the rows of the ranks: each the
// number of entries at or above each boundary.
std::string cumulativeTable(const std::vector<DepthHistogram>& ranks, const DepthBins& bins, const char* column,
                            const char* row) {
  std::string text;
  const size_t n = ranks.empty() ? 0 : ranks[0].binCounts.size();
  for (size_t i = 0; i < n; ++i) text += formatText("\t%s%d", column, bins.boundaries[i]);
  text += "\n";
  for (size_t k = 0; k < ranks.size(); ++k) {
    // Rows are numbered from 1: the row of rank k is about the (k+1)-th highest depth.
    text += formatText(row, (unsigned long)(k + 1));
    int64_t above = 0;
    std::vector<int64_t> suffix(ranks[k].binCounts.size());
    // Suffix sums from the last bin down: bin counts 5, 3, 2 give 10, 5, 2, the entries at or
    // above each boundary.
    for (size_t i = suffix.size(); i-- > 0;) suffix[i] = above += ranks[k].binCounts[i];
    for (int64_t s : suffix) text += formatText("\t%ld", long(s));
    text += "\n";
  }
  return text;
}

}  // namespace

// The counts file comes from the per-locus rank histograms, which engines fill only without
// omit_locus_stat.
void CoverageMetrics::writeCumulativeCoverage() {
  if (settings.omitLocusStat) return;
  for (const auto& [mask, ranks] : totalStats_.ranks) {
    const std::string path = summaryFileName(mask, "cumulative_coverage_counts");
    FILE* f = openSummary(path);
    std::fputs(cumulativeTable(ranks, bins, "gte_", "NSamples_%lu").c_str(), f);
    closeMetricFile(f, name, path);
  }
  for (const auto& [mask, groups] : totalStats_.groups) {
    const std::string path = summaryFileName(mask, "cumulative_coverage_proportions");
    FILE* f = openSummary(path);
    std::string text;
    const size_t n = groups.empty() ? 0 : groups[0].histogram.binCounts.size();
    for (size_t i = 0; i < n; ++i) text += formatText("\tgte_%d", bins.boundaries[i]);
    text += "\n";
    const Partitions::Partition& p = partitionOf(mask);
    for (size_t g = 0; g < groups.size(); ++g) {
      text += p.names[g];
      const DepthHistogram& h = groups[g].histogram;
      // Each proportion divides the entries at or above a boundary by this value for the same
      // group.
      const double all = double(h.countFrom(0));
      int64_t above = 0;
      std::vector<int64_t> suffix(h.binCounts.size());
      for (size_t i = suffix.size(); i-- > 0;) suffix[i] = above += h.binCounts[i];
      for (int64_t s : suffix) text += formatText("\t%.2f", double(s) / all);
      text += "\n";
    }
    std::fputs(text.c_str(), f);
    closeMetricFile(f, name, path);
  }
}

void CoverageMetrics::writeIntervalStatistics() {
  if (settings.omitIntervalStat) return;
  // Only partitions that had an interval get a file, since writeIntervalSummary fills
  // intervalMedianRanks_.
  for (const auto& [mask, ranks] : intervalMedianRanks_) {
    const std::string path = summaryFileName(mask, "interval_statistics");
    FILE* f = openSummary(path);
    std::fputs(cumulativeTable(ranks, bins, "depth>=", "At_least_%lu_samples").c_str(), f);
    closeMetricFile(f, name, path);
  }
}

void CoverageMetrics::writeGeneSummary() {
  if (!geneTable_) return;
  // Files are kept per mask in a local map. On an exception every opened file is closed and the
  // exception passes on. Otherwise each file is closed with closeMetricFile after all genes are
  // written.
  std::map<int32_t, SummaryFile> files;
  try {
    for (const GeneStats& gene : geneStats_) {
      for (const auto& [mask, groups] : gene.stats.groups) {
        SummaryFile& file = files[mask];
        if (!file.file) {
          file.path = summaryFileName(mask, "gene_summary");
          file.file = openSummary(file.path);
          const std::string header =
              "Gene\ttotal_coverage\taverage_coverage" + groupColumnTitles(partitionOf(mask)) + "\n";
          std::fputs(header.c_str(), file.file);
        }
        std::string line = formatText("%s\t%ld\t%.2f", gene.name.c_str(), long(gene.stats.depthSum),
                                  meanOf(gene.stats.depthSum, gene.stats.lociCount));
        for (const GroupCoverage& g : groups) appendGroupColumns(line, g, g.histogram.lociCount);
        line += "\n";
        std::fputs(line.c_str(), file.file);
      }
    }
  } catch (...) {
    for (auto& [mask, f] : files)
      if (f.file) std::fclose(f.file);
    throw;
  }
  for (auto& [mask, f] : files) closeMetricFile(f.file, name, f.path);
}

// ---- engine ----

CoverageMetrics::Engine::Engine(const AlgoContext& ctx, CoverageMetrics* algo)
    : Algo::Engine(ctx, algo), algo_(algo), settings_(algo->settings) {}

// temp_ is still open here only when done was not reached for the shard.
CoverageMetrics::Engine::~Engine() {
  if (temp_) std::fclose(temp_);
}

// Per shard, the statistics start empty and are set up on the first counted locus. Unless
// omit_base_output is set, a fresh temp file takes this shard's locus rows.
void CoverageMetrics::Engine::begin() {
  Algo::Engine::begin();
  stats_.clear();
  statsStarted_ = false;
  tempPath_.clear();
  if (settings_.omitBaseOutput) return;
  tempPath_ = tempfile(algo_->outputPath, 0);
  temp_ = openForWriting(tempPath_, "w");
  if (!temp_) throw RuntimeError(algo_->name + ": Cannot open file " + tempPath_ + ", " + std::strerror(errno));
}

bool CoverageMetrics::Engine::mapqPasses(const Read& read) const {
  // Both bounds are inclusive, so with the help's defaults of -1 and 2147483647 no read fails.
  return int32_t(read.mapq) >= settings_.minMapQual && int32_t(read.mapq) <= settings_.maxMapQual;
}

bool CoverageMetrics::Engine::countingWindow(const Read& read, int32_t* from, int32_t* to) const {
  // The read's span is first clipped to this step, [start_, start_ + stepLength_).
  int64_t f = std::max<int64_t>(start_, read.pos);
  int64_t t = std::min<int64_t>(start_ + int64_t(stepLength_), read.end);
  // A pair whose fragment is shorter than its reads: what a read covers
  // beyond its mate's outer end is adapter, not the sample.
  const int64_t tlen = read.isize;
  const bool reverse = read.flag & 0x10, mateReverse = read.flag & 0x20;
  // Trimming applies only to a paired read with both ends mapped (neither 0x4 nor 0x8), mates on
  // opposite strands and tlen at most 100. A forward read ends at pos + |tlen|, and a reverse read
  // starts at its mate's position. With pos 1000, end 1150, mpos 1030 and tlen 120, a forward read
  // counts only 1000 to 1119.
  if (tlen != 0 && tlen <= 100 && (read.flag & 0x1) && !(read.flag & 0xC) && reverse != mateReverse) {
    if (!reverse) {
      if (int64_t(read.mpos) + tlen >= read.pos) t = std::min(t, int64_t(read.pos) + (tlen < 0 ? -tlen : tlen));
    } else if (int64_t(read.mpos) + 1 < read.end) {
      f = std::max<int64_t>(f, read.mpos);
    }
  }
  *from = int32_t(f);
  *to = int32_t(t);
  // False when the read lies wholly outside the step or trimming leaves nothing.
  return f < t;
}

void CoverageMetrics::Engine::countSegment(Read& read, const Piece& piece, int32_t from, int32_t to) {
  if (!mapqPasses(read) || from >= to) return;
  // depth_ and letters_ hold one row of stepLength_ cells per read group. The cell of locus p for
  // read group r is r * stepLength_ + (p - start_).
  const size_t row = size_t(read.readGroup->index) * stepLength_ + size_t(from - start_);
  int32_t* depth = depth_.data() + row;
  Letters* letters = letters_.empty() ? nullptr : letters_.data() + row;
  // A deletion adds depth only with include_del, but with print_base_counts its D count grows
  // either way; ignore_del_sites skips both.
  if (piece.kind == kCigarKindDeletion) {
    if (settings_.ignoreDelSites) return;
    const int32_t n = to - from, add = settings_.includeDel ? 1 : 0;
    for (int32_t j = 0; j < n; ++j) depth[j] += add;
    if (letters)
      for (int32_t j = 0; j < n; ++j) ++letters[j].v[kClassD - 1];
    return;
  }
  const int32_t minQ = settings_.minBaseQual, maxQ = settings_.maxBaseQual;
  // offset turns a reference position into a query index, and n also stops where the read's stored
  // bases end.
  const int32_t offset = piece.queryBegin - piece.refBegin;
  const int32_t n = std::min(to, read.len - offset) - from;
  if (n <= 0) return;
  // A read stored without qualities has 0xFF in their place, as in BAM.
  if (!read.quals) {
    // Such a read counts as quality 255, so it adds depth only when max_base_qual is at least 255;
    // the help's default of 127 drops it.
    if (0xFF < minQ || 0xFF > maxQ) return;
    for (int32_t j = 0; j < n; ++j) ++depth[j];
    if (letters) {
      const char* bases = read.getBases() + (from + offset);
      for (int32_t j = 0; j < n; ++j) ++letters[j].v[kBaseClass.slot[uint8_t(bases[j])] - 1];
    }
    return;
  }
  const uint8_t* quals = read.quals + (from + offset);
  // The letters are decoded only where the base counts are printed; the
  // depth alone is a flat loop over two arrays.
  if (!letters) {
    // Each comparison gives 0 or 1, and their AND adds 1 exactly when the quality lies within
    // [min_base_qual, max_base_qual].
    for (int32_t j = 0; j < n; ++j) depth[j] += int32_t(quals[j] >= minQ) & int32_t(quals[j] <= maxQ);
    return;
  }
  const char* bases = read.getBases() + (from + offset);
  for (int32_t j = 0; j < n; ++j) {
    if (quals[j] < minQ || quals[j] > maxQ) continue;
    ++letters[j].v[kBaseClass.slot[uint8_t(bases[j])] - 1];
    ++depth[j];
  }
}

// Counts the shared part [from, to) of two overlapping mates at most once per locus. A locus where
// the two bases differ is not counted at all. Otherwise it goes to the first mate if its mapping
// and base quality pass, else to the second if its do, so mates of different read groups credit
// different rows.
void CoverageMetrics::Engine::countOverlap(Read& first, const Piece& a, Read& second, const Piece& b, int32_t from,
                                           int32_t to) {
  const bool firstOk = mapqPasses(first), secondOk = mapqPasses(second);
  if (!firstOk && !secondOk) return;
  const char* bases1 = first.getBases();
  const char* bases2 = second.getBases();
  const int32_t off1 = a.queryBegin - a.refBegin, off2 = b.queryBegin - b.refBegin;
  // last stops where either read's stored bases end.
  const int32_t last = std::min({to, first.len - off1, second.len - off2});
  const int32_t minQ = settings_.minBaseQual, maxQ = settings_.maxBaseQual;
  const size_t row1 = size_t(first.readGroup->index) * stepLength_, row2 = size_t(second.readGroup->index) * stepLength_;
  for (int32_t i = from; i < last; ++i) {
    const char base = bases1[i + off1];
    if (base != bases2[i + off2]) continue;
    // A mate without qualities counts as quality 255 here as well.
    const int32_t q1 = first.quals ? first.quals[i + off1] : 0xFF, q2 = second.quals ? second.quals[i + off2] : 0xFF;
    size_t at;
    if (firstOk && q1 >= minQ && q1 <= maxQ) at = row1;
    else if (secondOk && q2 >= minQ && q2 <= maxQ) at = row2;
    else continue;
    at += size_t(i - start_);
    ++depth_[at];
    if (!letters_.empty()) ++letters_[at].v[kBaseClass.slot[uint8_t(base)] - 1];
  }
}

// Each read that passes mapping quality has the match and deletion pieces inside its counting
// window counted whole.
void CoverageMetrics::Engine::countSingleReads(const ReadList& reads) {
  for (Read* read : reads) {
    if (!mapqPasses(*read)) continue;
    int32_t from, to;
    if (!countingWindow(*read, &from, &to)) continue;
    Walk w{read, {}, {}};
    CigarWalker::init(*read, w.walker, from, to, kCigarKindMatch | kCigarKindDeletion);
    while (w.advance()) countSegment(*read, w.piece, w.piece.refBegin, w.piece.refEnd);
  }
}

// A walk without a read ends at once, so a mate with an empty window adds nothing.
bool CoverageMetrics::Engine::Walk::advance() {
  piece.valid = read && CigarWalker::next(*read, walker);
  if (piece.valid) piece = {true, walker.kind, walker.refBegin, walker.refEnd, walker.queryBegin};
  return piece.valid;
}

// pairs holds the two mates of each pair one after the other, and a last read without a partner is
// dropped. Both reads' pieces are walked in reference order. Deletions, and pieces that do not
// meet the other read's current piece, are counted whole from their own read. Where two pieces
// overlap, the overlap is counted once.
void CoverageMetrics::Engine::countMatePairs(const ReadList& pairs) {
  for (auto it = pairs.begin(); it != pairs.end();) {
    Read* reads[2];
    reads[0] = *it++;
    if (it == pairs.end()) break;
    reads[1] = *it++;
    Walk walks[2];
    for (int k = 0; k < 2; ++k) {
      int32_t from, to;
      walks[k].read = countingWindow(*reads[k], &from, &to) ? reads[k] : nullptr;
      if (walks[k].read) CigarWalker::init(*reads[k], walks[k].walker, from, to, kCigarKindMatch | kCigarKindDeletion);
      walks[k].advance();
    }
    Walk& a = walks[0];
    Walk& b = walks[1];
    Read& first = *reads[0];
    Read& second = *reads[1];
    auto countWhole = [&](Walk& w, Read& r) { countSegment(r, w.piece, w.piece.refBegin, w.piece.refEnd); };
    while (a.piece.valid || b.piece.valid) {
      if (!b.piece.valid) {
        do countWhole(a, first);
        while (a.advance());
        break;
      }
      if (a.piece.valid && a.piece.kind == kCigarKindDeletion) {
        countWhole(a, first);
        a.advance();
      } else if (b.piece.kind == kCigarKindDeletion || !a.piece.valid) {
        countWhole(b, second);
        b.advance();
      } else if (a.piece.refEnd <= b.piece.refBegin) {
        countWhole(a, first);
        a.advance();
      } else if (b.piece.refEnd <= a.piece.refBegin) {
        countWhole(b, second);
        b.advance();
      } else {
        // For pieces [100, 150) and [120, 200), 100 to 119 is counted from the first read and 120
        // to 149 once for the pair. The first piece is then used up, and the second goes on as
        // [150, 200).
        const int32_t from = std::max(a.piece.refBegin, b.piece.refBegin);
        const int32_t to = std::min(a.piece.refEnd, b.piece.refEnd);
        if (a.piece.refBegin < from) countSegment(first, a.piece, a.piece.refBegin, from);
        else if (b.piece.refBegin < from) countSegment(second, b.piece, b.piece.refBegin, from);
        // count_type 1, or mates starting at one position, count the overlap from the first read
        // alone; any other count type goes base by base through countOverlap.
        if (settings_.countType == 1 || first.pos == second.pos) countSegment(first, a.piece, from, to);
        else countOverlap(first, a.piece, second, b.piece, from, to);
        for (Walk* w : {&a, &b}) {
          // Both pieces are cut to begin at `to`, and the query start moves with them so each
          // piece keeps its offset to the reference; a piece used up moves on to the next.
          w->piece.queryBegin += to - w->piece.refBegin;
          w->piece.refBegin = to;
          if (w->piece.refBegin >= w->piece.refEnd) w->advance();
        }
      }
    }
  }
}

void CoverageMetrics::Engine::exec(int32_t start, int32_t end) {
  lo = end;
  if (end <= start) return;
  // Throws naming the reference and the contig when the bases cannot be
  // read; past the contig's end the window holds NULs, which end the step.
  fetchReferenceWindow(*ctx, start, end, ref_);
  // Trailing NULs mark bases past the contig end. For step 1000 to 2000 on a contig ending at
  // 1500, limit becomes 1500; a step wholly past the end counts nothing.
  int32_t limit = end;
  while (limit > start && ref_[size_t(limit - start - 1)] == '\0') --limit;
  if (limit == start) return;
  start_ = start;
  stepLength_ = size_t(limit - start);
  // One cell per read group and locus. letters_ is filled only when base counts are printed;
  // otherwise it stays empty and countSegment skips it.
  const size_t cells = size_t(algo_->partitions.readGroupCount) * stepLength_;
  depth_.assign(cells, 0);
  if (settings_.printBaseCounts) letters_.assign(cells, Letters{});
  reads_.clear();
  pairs_.clear();
  // Reads are fetched for [start, limit) with the combined flag mask.
  ctx->reads->getReads(uint32_t(start), uint32_t(limit), int32_t(settings_.readFlagMask), reads_);
  // Pairs are taken out only when count_type is not 0. Otherwise every read is counted alone, so
  // overlapping mates both add depth.
  if (settings_.countType != 0) extractMatePairs();
  countSingleReads(reads_);
  countMatePairs(pairs_);
  aggregate(ctx->contig ? ctx->contig->name : ctx->shard.contig, ref_.data(), limit);
  reads_.clear();
  pairs_.clear();
}

void CoverageMetrics::Engine::extractMatePairs() {
  // Reads of one name from two input files are not mates: pairs are sought
  // within each input.
  const size_t inputs = ctx->reads->inputs().size();
  if (inputs <= 1) {
    extractOverlappingMatePairs(reads_, pairs_);
    return;
  }
  byInput_.resize(inputs);
  while (!reads_.empty()) {
    // A negative inputIndex goes to the first input and one beyond the last input to the last one.
    const size_t input = size_t(std::max(reads_.front()->inputIndex, 0));
    // splice moves list nodes, so no read is copied, and reads_ ends empty.
    byInput_[std::min(input, inputs - 1)].splice(byInput_[std::min(input, inputs - 1)].end(), reads_, reads_.begin());
  }
  for (ReadList& list : byInput_) {
    extractOverlappingMatePairs(list, pairs_);
    // Reads left after pairing return to reads_ grouped by input, and each byInput_ list ends
    // empty for the next step.
    reads_.splice(reads_.end(), list);
  }
}

// Set up on the first counted locus, so a shard without one hands merge empty statistics.
// groupCoverage_ points at every group in partition order, matching the columns of groupSums_.
// rankHistograms_ has one entry per partition, null under omit_locus_stat. These pointers stay
// valid because the vectors are not resized again before done.
void CoverageMetrics::Engine::startStats() {
  const DepthBins& bins = algo_->bins;
  groupCoverage_.clear();
  rankHistograms_.clear();
  for (const Partitions::Partition& p : algo_->partitions.list) {
    std::vector<GroupCoverage>& groups = stats_.groups[p.mask];
    groups.resize(size_t(p.groupCount()));
    for (GroupCoverage& g : groups) {
      g.histogram.reset(bins);
      g.depthSum = 0;
      groupCoverage_.push_back(&g);
    }
    if (settings_.omitLocusStat) {
      rankHistograms_.push_back(nullptr);
      continue;
    }
    std::vector<DepthHistogram>& ranks = stats_.ranks[p.mask];
    ranks.resize(size_t(p.groupCount()));
    for (DepthHistogram& h : ranks) h.reset(bins);
    rankHistograms_.push_back(ranks.data());
  }
  statsStarted_ = true;
}

// With nothing buffered or no temp file, nothing is written; the buffer is emptied in every case.
void CoverageMetrics::Engine::flushRows() {
  if (rowsUsed_ && temp_ && std::fwrite(rows_.data(), 1, rowsUsed_, temp_) != rowsUsed_)
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to write to file %s: %s\n", algo_->name.c_str(), tempPath_.c_str(),
                                     std::strerror(errno)));
  rowsUsed_ = 0;
}

void CoverageMetrics::Engine::aggregate(const char* contig, const char* ref, int32_t limit) {
  const Partitions& parts = algo_->partitions;
  const DepthBins& bins = algo_->bins;
  const size_t readGroups = size_t(parts.readGroupCount);
  const size_t columns = size_t(algo_->groupColumns);
  const bool rows = temp_ != nullptr, baseCounts = settings_.printBaseCounts;
  groupSums_.resize(columns);
  // The longest row: locus, total, one average per partition and one depth
  // (with base counts) per group, every number at most 20 characters.
  const size_t contigLength = std::strlen(contig);
  // For example, a 4-letter contig with one partition of two groups and no base counts gives 4 +
  // 48 + 24 + 2 * 24 = 124 bytes.
  const size_t longestRow = contigLength + 48 + parts.list.size() * 24 + columns * (24 + (baseCounts ? 5 * 23 + 24 : 0));
  // The buffer holds at least 1 MiB or four longest rows. A row starts only when a longest row
  // still fits, so writing never runs past the buffer.
  if (rows && rows_.size() < std::max<size_t>(1 << 20, 4 * longestRow)) rows_.resize(std::max<size_t>(1 << 20, 4 * longestRow));

  for (int32_t pos = start_; pos < limit; ++pos) {
    const size_t i = size_t(pos - start_);
    if (!settings_.includeRefN && !isACGT(ref[i])) continue;
    int64_t total = 0;
    for (size_t r = 0; r < readGroups; ++r) total += depth_[r * stepLength_ + i];
    // lociCount and depthSum count every locus that passes the reference test, before any
    // partition is summed.
    ++stats_.lociCount;
    stats_.depthSum += total;
    if (!statsStarted_) startStats();

    std::memset(groupSums_.data(), 0, columns * sizeof(BaseCounts));
    size_t column = 0;
    for (const Partitions::Partition& p : parts.list) {
      // Each partition's groups take its next groupCount() columns. p.groupOf maps a read group to
      // its group there, so one read group adds to one column per partition.
      BaseCounts* sums = &groupSums_[column];
      for (size_t r = 0; r < readGroups; ++r) {
        BaseCounts& s = sums[p.groupOf[r]];
        s.v[kDepth] += depth_[r * stepLength_ + i];
        if (baseCounts) {
          const Letters& l = letters_[r * stepLength_ + i];
          for (int k = 0; k < 6; ++k) s.v[k + 1] += l.v[k];
        }
      }
      column += size_t(p.groupCount());
    }

    if (rows) {
      if (rowsUsed_ + longestRow > rows_.size()) flushRows();
      char* out = rows_.data() + rowsUsed_;
      std::memcpy(out, contig, contigLength);
      out += contigLength;
      *out++ = ':';
      out = writeInt(out, int64_t(pos) + 1);
      *out++ = '\t';
      out = writeInt(out, total);
      for (const Partitions::Partition& p : parts.list) {
        const int32_t n = p.groupCount();
        // With one group the average is the total, and with none it is 0; both print with .00 and
        // need no float conversion. More groups print total / n, e.g. 7 over 2 groups as 3.50.
        if (n <= 1) {
          *out++ = '\t';
          out = writeInt(out, n == 1 ? total : 0);
          std::memcpy(out, ".00", 3);
          out += 3;
        } else {
          out += std::snprintf(out, 32, "\t%.2f", double(total) / n);
        }
      }
      for (size_t g = 0; g < columns; ++g) {
        const BaseCounts& s = groupSums_[g];
        *out++ = '\t';
        out = writeInt(out, s.v[kDepth]);
        if (!baseCounts) continue;
        *out++ = '\t';
        // Base counts print as A:n C:n G:n T:n N:n, each followed by a space, then D:n only with
        // include_del.
        for (int k = 1; k <= 5; ++k) {
          *out++ = "ACGTN"[k - 1];
          *out++ = ':';
          out = writeInt(out, s.v[k]);
          *out++ = ' ';
        }
        if (settings_.includeDel) {
          *out++ = 'D';
          *out++ = ':';
          out = writeInt(out, s.v[kClassD]);
        }
      }
      *out++ = '\n';
      rowsUsed_ = size_t(out - rows_.data());
    }

    // Each group's depth at this locus goes into its own histogram. With rank histograms, the
    // partition's depths are also sorted from highest down, so rank k bins the (k+1)-th highest,
    // as in writeIntervalSummary.
    column = 0;
    for (size_t pi = 0; pi < parts.list.size(); ++pi) {
      const size_t n = size_t(parts.list[pi].groupCount());
      for (size_t g = 0; g < n; ++g) {
        const int32_t d = groupSums_[column + g].v[kDepth];
        GroupCoverage& gc = *groupCoverage_[column + g];
        ++gc.histogram.binCounts[size_t(bins.binOf(d))];
        ++gc.histogram.lociCount;
        gc.depthSum += d;
      }
      if (DepthHistogram* ranks = rankHistograms_[pi]) {
        rankScratch_.resize(n);
        for (size_t g = 0; g < n; ++g) rankScratch_[g] = groupSums_[column + g].v[kDepth];
        if (n > 1) std::sort(rankScratch_.begin(), rankScratch_.end(), std::greater<int64_t>());
        for (size_t k = 0; k < n; ++k) {
          ++ranks[k].binCounts[size_t(bins.binOf(rankScratch_[k]))];
          ++ranks[k].lociCount;
        }
      }
      column += n;
    }
  }
  // The step's rows reach the temp file before exec returns.
  flushRows();
}

// Flushes and closes the shard's temp file, throwing on a write error seen at flush or at close.
// It then hands the rows' path and the statistics to merge, which takes ownership of the result.
// The engine's state is reset for its next shard.
Algo::Result* CoverageMetrics::Engine::done() {
  auto result = std::make_unique<Result>();
  if (temp_) {
    flushRows();
    FILE* f = temp_;
    temp_ = nullptr;
    const bool written = std::fflush(f) == 0 && !std::ferror(f);
    // errno is saved before fclose can change it, so the message names the flush error when that
    // came first.
    const int e = errno;
    if (std::fclose(f) != 0 || !written)
      throw RuntimeError(ERROR_MESSAGE("Failed to close file %s: %s\n", tempPath_.c_str(),
                                       std::strerror(written ? errno : e)));
  }
  result->tempPath = tempPath_;
  result->stats = std::move(stats_);
  stats_.clear();
  statsStarted_ = false;
  tempPath_.clear();
  return result.release();
}

// Registers the algorithm under the name CoverageMetrics.
const TemplateAlgoBuilder<CoverageMetrics> coverageMetricsBuilder("CoverageMetrics");
