/*
 * Counts, per reference trinucleotide context and depth, how a tumour sample's reads support
 * reference and alternate bases, and learns orientation-artifact priors from those counts. The
 * constructor parses options, builds the read filter chain and opens the alt-site table, so it
 * must run before any shard is merged. Each Engine walks one shard step by step: it counts bases,
 * F1R2 reads, indel events and mapping qualities per position, then classifies every position into
 * a reference-only count, a single-alt-read count or a full site record. merge() adds the counts
 * to the two histograms and appends site records to the table. finish() closes and rereads that
 * table, writes the optional histograms, folds everything onto canonical contexts, runs
 * OrientationModel and writes the prior table.
 */
#include "algo/onco/OrientationBias.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "algo/OptionParser.h"
#include "algo/onco/ArtifactOptions.h"
#include "algo/onco/OrientationModel.h"
#include "algo/onco/TNsnvEngine.h"
#include "algo/onco/TextOutput.h"
#include "base/error.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/filter/ReadFilter.h"
#include "readdata/io/Staging.h"
#include "readdata/io/TempRegistry.h"
#include "readdata/read/CigarWalker.h"
#include "readdata/read/ReadCache.h"

using namespace orientation;

namespace {

TemplateAlgoBuilder<OrientationBias> orientationBiasBuilder("OrientationBias");

// Laid out as getopt_long entries: a second field of 1 requires an argument and 2 makes it
// optional, which is why parseOptions checks for a value on max_indel_ratio and read_flag_mask.
// The zero flag and value make every match return 0. The null entry ends the table.
const OptionSpec kOptions[] = {
    {"min_base_qual", 1, 0, "Minimum base quality (default: 20)"},
    {"min_map_qual", 1, 0, nullptr},
    {"min_median_map_qual", 1, 0, "Minimum median mapping quality for model training (default: 50)"},
    {"max_depth", 1, 0, "Depth larger than this value will be under the same group (default: 200)"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"max_indel_ratio", 2, 0, nullptr},
    {"f1r2_stats", 1, 0, nullptr},
    {"trim_itr_errors", 1, 0, nullptr},
    {"read_flag_mask", 2, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Reads shorter than this carry too little context to count.
constexpr int32_t kMinReadLength = 30;
// Palindromic read ends of at least this many bases are clipped (adapter
// read-through artifacts that mimic orientation damage).
constexpr int32_t kMinPalindromeSize = 5;

}  // namespace

// ---- Engine ---------------------------------------------------------------

class OrientationBias::Engine : public Algo::Engine {
 public:
  // Each engine clones the owner's filter chain for its own walker context, so filter state is
  // never shared between engines.
  Engine(const AlgoContext& walkerContext, OrientationBias& owner)
      : Algo::Engine(walkerContext, &owner), owner_(owner), filters_(owner.filters->clone(walkerContext)) {}

  void begin() override {
    Algo::Engine::begin();
    // A fresh Result per shard; done() hands it to the caller, and merge() takes ownership back.
    result_ = std::make_unique<Result>();
    result_->refDepthCounts = std::make_unique<ContextCounts>();
    result_->altDepthCounts = std::make_unique<AltKeyCounts>();
  }

  void exec(int32_t start, int32_t end) override;

  Algo::Result* done() override {
    // Flushes the filter chain past every position before the result leaves the engine.
    filters_->advance(UINT32_MAX);
    return result_.release();
  }

 private:
  // Counters of one position of a step; reused from step to step so that the
  // per-base work allocates nothing.
  struct Position {
    // Indexed by baseCode, 0 to 3 for A, C, G and T.
    int32_t baseCount[4];
    // The subset of baseCount that came from F1R2 reads.
    int32_t f1r2Count[4];
    int32_t indelCount;
    // One mapping quality per counted base or deleted position, for the site's median.
    std::vector<uint8_t> mapQs;
  };

  Position* siteAt(int32_t position) {
    // Site i sits at reference position windowStart_ + i + 1, so its context reference_[i..i+2]
    // has the site in the middle. Example: with windowStart_ 99, position 100 gives i = 0 and the
    // context covers positions 99 to 101. Positions outside [0, siteCount_) give null.
    const int64_t i = int64_t(position) - windowStart_ - 1;
    return i >= 0 && i < siteCount_ ? &positions_[size_t(i)] : nullptr;
  }
  void countRead(Read& read, int32_t stepStart, int32_t fetchEnd);
  void classify(int32_t i);

  OrientationBias& owner_;
  std::unique_ptr<ReadFilterChain> filters_;
  std::unique_ptr<Result> result_;
  // The step's reference with one flanking base on each side.
  std::vector<char> reference_;
  int32_t windowStart_ = 0;
  int64_t siteCount_ = 0;
  // Only grows; exec resets just the first siteCount_ entries.
  std::vector<Position> positions_;
  ReadList reads_;
};

void OrientationBias::Engine::exec(int32_t start, int32_t end) {
  // The filter chain is advanced to the end recorded by the previous call, and then this step's
  // end is recorded.
  filters_->advance(uint32_t(lo));
  lo = end;
  if (end <= start) return;
  // One base before the step supplies the left flank. When start is 0 there is no such base, so
  // position 0 never becomes a site.
  windowStart_ = start > 0 ? start - 1 : 0;
  reference_.resize(size_t(end + 1 - windowStart_));
  // The code treats t as the number of bases obtained, which may be fewer than asked near the end
  // of the contig.
  const int64_t t = ctx->reference->getSequence(ctx->shard.contig, uint32_t(windowStart_), uint32_t(end + 1),
                                                reference_.data());
  // At least three bases are needed for one site with both flanks.
  if (t <= 2) return;
  reads_.clear();
  // Reads are fetched only up to the last base the reference delivered.
  const int32_t fetchEnd = int32_t(std::min<int64_t>(windowStart_ + t, end));
  if (filters_->fetch(uint32_t(start), uint32_t(fetchEnd), reads_) <= 0) return;
  // Each site needs a base on either side. Example: start 100 and end 200 ask for positions 99 to
  // 200 (102 bases), and t = 102 gives 100 sites for positions 100 to 199.
  siteCount_ = t - 2;
  if (positions_.size() < size_t(siteCount_)) positions_.resize(size_t(siteCount_));
  for (int64_t i = 0; i < siteCount_; ++i) {
    Position& p = positions_[size_t(i)];
    std::memset(p.baseCount, 0, sizeof p.baseCount);
    std::memset(p.f1r2Count, 0, sizeof p.f1r2Count);
    p.indelCount = 0;
    p.mapQs.clear();
  }
  // The whole pileup is counted before any site is classified, because classification needs the
  // final counts.
  for (Read* read : reads_) countRead(*read, start, fetchEnd);
  for (int64_t i = 0; i < siteCount_; ++i) classify(int32_t(i));
}

void OrientationBias::Engine::countRead(Read& read, int32_t stepStart, int32_t fetchEnd) {
  // Only reads whose read group belongs to the tumour sample are counted.
  if (!read.readGroup || read.readGroup->sampleIndex != owner_.tumorSampleIndex) return;
  if (read.end == read.pos) return;
  int32_t begin = read.pos, finish = read.end;
  clipToFragment(read, &begin, &finish);
  // Only the part of the window with sites of this step is walked; an element
  // cut there keeps neighbours of its own kind, so an indel event at the cut
  // is counted by the step that holds its position.
  begin = std::max(begin, stepStart);
  finish = std::min(finish, fetchEnd);
  if (begin >= finish) return;
  const int32_t minQual = owner_.min_base_qual;
  const uint8_t q = read.mapq;
  // By the SAM flags, a read is F1R2 when being paired first-of-pair differs from being reverse
  // strand. Read 1 forward and read 2 reverse count as F1R2, and read 1 reverse and read 2 forward
  // do not. An unpaired read counts as F1R2 only when it is reverse.
  const bool f1r2 = ((read.flag & 0x1) && (read.flag & 0x40)) != bool(read.flag & 0x10);
  const char* bases = read.getBases();
  const uint8_t* quals = read.getQuals();
  if (!bases || !quals) return;
  CigarWalker w;
  // The walk is limited to [begin, finish) and returns only match and deletion elements;
  // insertions show up only as the neighbouring kind.
  CigarWalker::init(read, w, begin, finish, kCigarKindMatch | kCigarKindDeletion);
  while (CigarWalker::next(read, w)) {
    if (w.kind == kCigarKindDeletion) {
      // A deletion carries no base quality; it counts as an indel event only
      // when the quality bar is low enough to trust such events.
      if (minQual > 15) continue;
      // Each deleted reference base counts one event and records the read's mapping quality.
      for (int32_t p = w.refBegin; p < w.refEnd; ++p) {
        if (Position* s = siteAt(p)) {
          ++s->indelCount;
          s->mapQs.push_back(q);
        }
      }
      continue;
    }
    const int32_t first = w.refBegin, last = w.refEnd;
    if (last <= first) continue;
    bool endEvent = false;
    // A match block followed by a deletion counts one event at its last base, provided that base's
    // quality passes the bar.
    if (w.nextKind == kCigarKindDeletion && quals[w.queryEnd - 1] > minQual) {
      if (Position* s = siteAt(last - 1)) {
        ++s->indelCount;
        endEvent = true;
      }
    }
    // A one-base block between an insertion and a deletion is one event.
    if (!(endEvent && last - first == 1) && w.prevKind == kCigarKindInsertion && quals[w.queryBegin] > minQual) {
      // An insertion before the block counts at the block's first base.
      if (Position* s = siteAt(first)) ++s->indelCount;
    }
    for (int32_t p = first, k = w.queryBegin; p < last; ++p, ++k) {
      Position* s = siteAt(p);
      // A base counts only when its quality is strictly above min_base_qual.
      if (!s || quals[k] <= minQual) continue;
      const uint8_t b = baseCode(bases[k]);
      // Codes above 3 (non-ACGT bases) are skipped.
      if (b > 3) continue;
      ++s->baseCount[b];
      s->mapQs.push_back(q);
      if (f1r2) ++s->f1r2Count[b];
    }
  }
}

void OrientationBias::Engine::classify(int32_t i) {
  Position& p = positions_[size_t(i)];
  const char* context = &reference_[size_t(i)];
  const uint8_t c0 = baseCode(context[0]), c1 = baseCode(context[1]), c2 = baseCode(context[2]);
  // A site is skipped when any base of its context is not A, C, G or T.
  if (c0 > 3 || c1 > 3 || c2 > 3) return;
  const int32_t depth = p.baseCount[0] + p.baseCount[1] + p.baseCount[2] + p.baseCount[3];
  if (depth < 1) return;
  int32_t alt = -1;
  // The alternate allele is the most frequent non-reference base. Because the test is strict, ties
  // go to the earlier base in A, C, G, T order.
  for (int32_t b = 0; b < 4; ++b)
    if (b != c1 && p.baseCount[b] > 0 && (alt < 0 || p.baseCount[b] > p.baseCount[alt])) alt = b;
  int32_t medianMapQ = 0;
  if (!p.mapQs.empty()) {
    const size_t n = p.mapQs.size();
    // The median uses nth_element. For an even count it is the truncated mean of the two middle
    // values, the lower being the largest of the first half. Example: {60, 20, 40, 50} gives upper
    // 50, lower 40 and median 45.
    std::nth_element(p.mapQs.begin(), p.mapQs.begin() + long(n / 2), p.mapQs.end());
    const int32_t upper = p.mapQs[n / 2];
    if (n % 2) {
      medianMapQ = upper;
    } else {
      const int32_t lower = *std::max_element(p.mapQs.begin(), p.mapQs.begin() + long(n / 2));
      medianMapQ = (lower + upper) / 2;
    }
  }
  // Example: at depth 100 with a ratio of 0.01, more than one indel event excludes the site.
  if (float(depth) * owner_.max_indel_ratio < float(p.indelCount)) return;
  if (medianMapQ < owner_.min_median_map_qual) return;
  // The three bases read as a base-4 number, 0 to 63; merge() maps it back through
  // allContexts()[code].
  const int32_t code = c0 * 16 + c1 * 4 + c2;
  const int32_t altCount = alt < 0 ? 0 : p.baseCount[alt];
  if (altCount == 0) {
    // The raw depth is the key here; the histogram turns it into a bin when merge() adds it.
    if (p.baseCount[c1] > 0) ++(*result_->refDepthCounts)[size_t(code)][depth];
    return;
  }
  if (altCount == 1) {
    // Keys of a context: its three other bases in A, C, G, T order, F1R2
    // before F2R1.
    const int32_t rank = alt < c1 ? alt : alt - 1;
    // There are six keys per context, 64 x 6 = 384. Example: context ACG (code 6) with a single
    // F1R2 T read has rank 2 and key 6*6 + 2*2 + 0 = 40. With one alt read, f1r2Count[alt] > 0
    // means that read was F1R2.
    const int32_t key = code * 6 + rank * 2 + (p.f1r2Count[alt] > 0 ? 0 : 1);
    ++(*result_->altDepthCounts)[size_t(key)][depth];
    return;
  }
  // Sites with two or more alt reads keep every count, for an exact posterior in the model.
  ContextSite site;
  site.context.assign(context, 3);
  std::copy(p.baseCount, p.baseCount + 4, site.baseCount);
  std::copy(p.f1r2Count, p.f1r2Count + 4, site.f1r2Count);
  site.refCount = p.baseCount[c1];
  site.refF1R2 = p.f1r2Count[c1];
  site.altCount = altCount;
  site.altF1R2 = p.f1r2Count[alt];
  site.depth = depth;
  site.indelCount = p.indelCount;
  site.medianMapQ = medianMapQ;
  site.alt = "ACGT"[alt];
  result_->altSites.push_back(std::move(site));
}

// ---- Algorithm ------------------------------------------------------------

OrientationBias::OrientationBias(const AlgoContext& ctx, int32_t argc, char** argv) : Algo(ctx, argc, argv) {
  OptionParser parser;
  parser.addTable(kOptions);
  // When help is requested, construction stops here.
  if (printAlgoHelp(*this, parser,
                    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                    "         --algo %s [algo_options] output_orientation_prior.tsv\n\n"))
    return;
  parseOptions(argc, argv);
  bins = DepthBins(1, max_depth + 1, max_depth);
  outputPath = artifactOutputAndInputs(*this, argc, argv, tumor_sample);
  for (const ReadGroupInfo& rg : ctx.reads->header->readGroups)
    if (rg.sample && tumor_sample == rg.sample) tumorSampleIndex = rg.sampleIndex;
  if (tumorSampleIndex < 0) throw InvalidArgument(name + ": sample name not found: " + tumor_sample + ".");
  checkOutputFolder(outputPath);
  if (!statsPrefix.empty()) {
    refHistogramPath = statsPrefix + ".ref_histogram";
    altHistogramPath = statsPrefix + ".alt_histogram";
    // Both histogram paths share statsPrefix, so one folder check covers both.
    checkOutputFolder(refHistogramPath);
  }
  // Opened here so merge() can write site lines from the first shard on.
  openAltTable();
  refHistogram.init(allContexts(), bins);
  altHistogram.init(allAltKeys(), bins);

  // Filters are added in order: mapping quality, read length, then the optional palindrome clip.
  filters = std::make_unique<ReadFilterChain>(name.c_str(), &ctx, int32_t(read_flag_mask));
  char text[256];
  std::snprintf(text, sizeof text, "min_map_qual=%d", min_map_qual);
  if (!filters->add("MapQualFilter", text))
    throw RuntimeError(name + ": failed to instantiate the \"MapQualFilter\" read filter\n");
  std::snprintf(text, sizeof text, "min_read_len=%d", kMinReadLength);
  if (!filters->add("ReadLengthFilter", text))
    throw RuntimeError(name + ": failed to instantiate the \"ReadLengthFilter\" read filter\n");
  if (trim_itr_errors == 1) {
    std::snprintf(text, sizeof text, "min_palindrome_size=%d", kMinPalindromeSize);
    if (!filters->add("ClipPalindromeReadTransform", text))
      throw RuntimeError(name + ": failed to instantiate the \"ClipPalindromeReadTransform\" read filter\n");
  }
}

OrientationBias::~OrientationBias() {
  // If finish() has already run, the path is empty and nothing is removed.
  if (altTable_) std::fclose(altTable_);
  // A run that ends early (a failure elsewhere) must not leave the site
  // table behind; finish() clears the path once it is done with it.
  if (!altTablePath.empty()) removeTempFile(altTablePath);
}

void OrientationBias::parseOptions(int32_t argc, char** argv) {
  OptionParser parser;
  parser.addTable(kOptions);
  int longIndex = 0;
  // Resetting optind restarts getopt's scan of argv from the first argument.
  optind = 1;
  for (int32_t c; (c = parser.getopt(argc, argv, &longIndex)) != -1;) {
    // Any nonzero return is an option not in the table.
    if (c != 0) throw InvalidArgument(name + ": unknown option");
    const std::string opt = kOptions[longIndex].name;
    const char* o = kOptions[longIndex].name;
    const char* v = optarg;
    if ((opt == "max_indel_ratio" || opt == "read_flag_mask") && !v)
      // Optional-argument options take their value only after '='; a value
      // given as the next word would silently become a positional argument.
      throw InvalidArgument(ERROR_MESSAGE("%s: option --%s needs a value attached with '='", name.c_str(), o));
    // Each integer option is parsed with the bounds passed to artifactIntOption.
    if (opt == "min_base_qual") min_base_qual = artifactIntOption(name, o, v, 0, 255);
    else if (opt == "min_map_qual") min_map_qual = artifactIntOption(name, o, v, 0, 255);
    else if (opt == "min_median_map_qual") min_median_map_qual = artifactIntOption(name, o, v, 0, 255);
    // Depths index the histogram tables, which hold one row per depth up
    // to this bound.
    else if (opt == "max_depth") max_depth = artifactIntOption(name, o, v, 1, kMaxDepthLimit);
    else if (opt == "tumor_sample") tumor_sample = v;
    else if (opt == "max_indel_ratio") max_indel_ratio = float(std::strtod(v, nullptr));
    else if (opt == "f1r2_stats") statsPrefix = v;
    else if (opt == "trim_itr_errors") trim_itr_errors = artifactIntOption(name, o, v, 0, 1);
    else if (opt == "read_flag_mask") read_flag_mask = parseReadFlagMask(read_flag_mask, v, kFixedReadFlagMask);
  }
}

void OrientationBias::openAltTable() {
  // The table is written as shards merge and read back in finish(); it is a
  // temporary of the run (removed however the run ends) unless f1r2_stats
  // asks to keep it, and then it is renamed to its name only when whole.
  const std::string wanted = statsPrefix.empty() ? outputPath + ".alt_table" : statsPrefix + ".alt_table";
  altTableKept_ = !statsPrefix.empty();
  altTablePath = altTableKept_ ? ::tempfile("", wanted, 0) : ::tempfile(ctx->tempDir, wanted, 0);
  altTable_ = openForWriting(altTablePath, "w");
  if (!altTable_)
    throw InvalidArgument(
        ERROR_MESSAGE("%s: cannot open file %s, %s", name.c_str(), altTablePath.c_str(), std::strerror(errno)));
  // The header, which names the tumour sample, comes before any site line.
  writeAltSiteHeader(altTable_, tumor_sample);
}

Algo::Engine* OrientationBias::createEngine(const AlgoContext& walkerContext) {
  return new Engine(walkerContext, *this);
}

void OrientationBias::merge(const Shard&, Algo::Result* result) {
  // Takes ownership of the engine's result; a null result is ignored.
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  if (!r) return;
  for (size_t c = 0; c < r->refDepthCounts->size(); ++c)
    for (const auto& [depth, count] : (*r->refDepthCounts)[c]) refHistogram.add(allContexts()[c], depth, count);
  for (size_t k = 0; k < r->altDepthCounts->size(); ++k)
    for (const auto& [depth, count] : (*r->altDepthCounts)[k]) altHistogram.add(allAltKeys()[k], depth, count);
  // Site lines are appended in the order shards are merged.
  for (const ContextSite& site : r->altSites) writeAltSiteLine(altTable_, site);
}

void OrientationBias::writeHistogram(const std::string& path, const ContextHistogram& histogram) const {
  // Without f1r2_stats the path is empty and no histogram file is written.
  if (path.empty()) return;
  writeStagedTable(path, name, [&](FILE* f) {
    // The header lines follow the htsjdk metrics file layout, then the histogram rows.
    std::fprintf(f, "## htsjdk.samtools.metrics.StringHeader\n# %s\n\n", tumor_sample.c_str());
    std::fputs("## HISTOGRAM    java.lang.Integer\n", f);
    histogram.write(f);
  });
}

void OrientationBias::finish() {
  // The table must be closed before it is read back.
  closeWrittenFile(altTable_, name, altTablePath);
  const AltSiteMap sites = readAltSites(altTablePath, name);
  // The count files are written before folding, so they keep all 64 contexts and 384 keys; the
  // model sees only the folded canonical rows.
  writeHistogram(refHistogramPath, refHistogram);
  writeHistogram(altHistogramPath, altHistogram);
  refHistogram.fold(canonicalContexts());
  altHistogram.fold(canonicalAltKeys());
  OrientationModel model;
  model.init();
  // learn() returns the contexts whose priors had not converged when the iteration limit was
  // reached.
  for (const std::string& context : model.learn(refHistogram, altHistogram, sites))
    std::fprintf(stderr, "Warning: Reference context %s failed to converge in %d iterations.\n", context.c_str(),
                 model.maxIterations);
  model.writePriorTable(outputPath, tumor_sample, name);
  if (altTableKept_) {
    const std::string wanted = statsPrefix + ".alt_table";
    if (commitTempFile(altTablePath, wanted) != 0)
      throw RuntimeError(ERROR_MESSAGE("Failed to close file %s: %s\n", wanted.c_str(), std::strerror(errno)));
  } else {
    removeTempFile(altTablePath);
  }
  // Clearing the path tells the destructor there is nothing left to remove.
  altTablePath.clear();
}
