/*
 * Parses the options, opens the six tables, gives each read group of the merged header a library
 * index, and builds the shared context coding and the run's totals. Each engine works one step at
 * a time. It computes a key for each reference position that has k bases on either side, and marks
 * positions covered by known sites as not counted. It then adds one count to its tally for every
 * usable aligned base of each read that passes the flag, mapping-quality and insert-size filters.
 * done hands the hit cells over as a Result, merge adds each shard's cells into the totals, and
 * finish writes every table and closes the files. Engines read the algo's param, contexts,
 * libraryNames and libraryOfReadGroup, which the constructor fills before any engine exists.
 */
#include "algo/metrics/SequenceArtifactMetricsAlgo.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "algo/OptionParser.h"
#include "algo/metrics/BaseMetrics.h"
#include "algo/metrics/MetricFile.h"
#include "base/error.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/Contig.h"
#include "readdata/read/CigarWalker.h"
#include "readdata/read/ReadCache.h"

namespace {

// An entry's position must equal its ArtifactOption value: the parser reports the table index, and
// the constructor's switch dispatches on it.
const OptionSpec kArtifactOptions[] = {
    {"dbsnp", 1, 0, "Exclude regions around known polymorphisms"},
    {"min_base_qual", 1, 0, "Minimum base quality score for a base to be included\n(default: 20)"},
    {"min_map_qual", 1, 0, "Minimum mapping quality to include a read\n(default: 30)"},
    {"min_insert_size", 1, 0, "Minimum insert size to include a read (default: 60)"},
    {"max_insert_size", 1, 0, "Maximum insert size to include a read (default: 600)"},
    {"include_unpaired", 1, 0, "Include unpaired reads (default: false)"},
    {"include_duplicates", 1, 0, "Include duplicate reads (default: false)"},
    {"include_non_pf_reads", 1, 0, "Include non-PF reads (default: false)"},
    {"tandem_reads", 1, 0, "If mate pairs are being sequenced from the same strand\n(default: false)"},
    {"context_size", 1, 0, "Number of context bases to include on each side\n(default: 1)"},
    {nullptr, 0, 0, nullptr},
};

enum ArtifactOption {
  kDbsnp,
  kMinBaseQual,
  kMinMapQual,
  kMinInsertSize,
  kMaxInsertSize,
  kIncludeUnpaired,
  kIncludeDuplicates,
  kIncludeNonPfReads,
  kTandemReads,
  kContextSize,
};

// Unmapped and secondary reads never count; nor does a read whose CIGAR
// reaches past its bases.
constexpr int32_t kArtifactReadMask = 0x4 | 0x100 | kFlagMalformedNcigar;

// At context size 5 a library has 4^10 contexts per reference base.
constexpr int32_t kMaxContextSize = 5;

// Up to this many cells (32 MB of counts) an engine keeps one row per
// cell: context size 4 with four libraries.
constexpr uint64_t kMaxRowPerCell = 1 << 20;

// With include_unpaired every read passes. Otherwise the absolute template length must lie in
// [min, max], where a max of 0 means no upper bound. With the defaults, an isize of -700 gives 700
// > 600 and fails, and an isize of 0 fails the minimum of 60.
bool insertSizeFails(const SequenceArtifactMetricsAlgo::Param& p, const Read& read) {
  if (p.includeUnpaired) return false;
  const int64_t size = std::abs(int64_t(read.isize));
  return (p.maxInsertSize != 0 && size > p.maxInsertSize) || size < p.minInsertSize;
}

}  // namespace

SequenceArtifactMetricsAlgo::SequenceArtifactMetricsAlgo(const AlgoContext& ctx, int32_t argc, char** argv)
    : Algo(ctx, argc, argv) {
  OptionParser parser;
  parser.addTable(kArtifactOptions);
  // On a true return the constructor stops here, before any option is read or file opened.
  if (printAlgoHelp(*this, parser,
                 "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                 "         --algo %s  artifact_metrics\n\n"))
    return;
  const std::string header = metricHeaderLine(ctx, argc, argv, false);
  int index = -1;
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    // Every option here comes from the long-option table, for which the parser returns 0; any
    // other return is rejected.
    if (c != 0) throw InvalidArgument(name + ": invalid option " + char(c));
    const char* option = kArtifactOptions[index].name;
    switch (index) {
      case kDbsnp:
        param.dbsnp = optarg;
        // The VCF's contigs are checked against the reference before the cache is built, so a
        // mismatch fails at start-up rather than in an engine.
        if (!checkVcfAgainstReference(ctx.reference, optarg, 0))
          throw InvalidArgument(name + ": Contigs in vcf " + param.dbsnp + " are not compatible with reference");
        knownSites = std::make_unique<VCFCache>(optarg);
        break;
      case kMinBaseQual: param.minBaseQual = std::atoi(optarg); break;
      case kMinMapQual: param.minMapQual = std::atoi(optarg); break;
      case kMinInsertSize: param.minInsertSize = std::atoi(optarg); break;
      case kMaxInsertSize: param.maxInsertSize = std::atoi(optarg); break;
      case kIncludeUnpaired: param.includeUnpaired = parseMetricBool(name, option, optarg); break;
      case kIncludeDuplicates: param.includeDuplicates = parseMetricBool(name, option, optarg); break;
      case kIncludeNonPfReads: param.includeNonPfReads = parseMetricBool(name, option, optarg); break;
      case kTandemReads: param.tandemReads = parseMetricBool(name, option, optarg); break;
      case kContextSize: param.contextSize = std::atoi(optarg); break;
    }
  }
  outputPrefix = metricOutputPath(argc, argv, name);
  checkMetricInputs(ctx, name);
  // A context size of 0 passes: flanks and contexts are then 1, so each library has four cells,
  // one per reference base.
  if (param.contextSize < 0) throw InvalidArgument(name + ": context_size should be a positive number");
  if (param.contextSize > kMaxContextSize) throw InvalidArgument(name + ": context_size above 5 is not supported");

  for (int32_t t = 0; t < kArtifactTables; ++t) {
    const std::string path = outputPrefix + kArtifactSuffixes[t];
    files[t] = createMetricFile(path);
    if (files[t]) continue;
    // errno is saved before fclose, which may change it.
    const int error = errno;
    // No destructor runs for a constructor that throws; the run's clean-up
    // removes the tables already made.
    for (int32_t made = 0; made < t; ++made) {
      std::fclose(files[made]);
      files[made] = nullptr;
    }
    throw InvalidArgument("cannot open file " + outputPrefix + ", " + std::strerror(error));
  }
  // The same header line starts every table.
  for (FILE* f : files) std::fprintf(f, "%s\n", header.c_str());

  // Libraries and samples in the order of the merged header's read groups.
  std::map<std::string, int32_t> libraryIndex;
  std::vector<std::string> samples;
  // A library seen before keeps its first index, so read groups with libraries L1, L2, L1 map to
  // 0, 1, 0 and share cells. A sample is added to sampleAlias only once, in first-seen order.
  if (const MergedBamHeader* merged = ctx.reads->header) {
    for (const ReadGroupInfo& rg : merged->readGroups) {
      const std::string library = rg.library ? rg.library : "UnknownLibrary";
      const auto [at, added] = libraryIndex.emplace(library, int32_t(libraryNames.size()));
      if (added) libraryNames.push_back(library);
      libraryOfReadGroup.push_back(at->second);
      const std::string sample = rg.sample ? rg.sample : "UnknownSample";
      if (std::find(samples.begin(), samples.end(), sample) == samples.end()) {
        sampleAlias += (samples.empty() ? "" : ",") + sample;
        samples.push_back(sample);
      }
    }
  }
  // The totals keep a reference to *contexts, so the contexts are built first. Members are
  // destroyed in reverse order, so the totals go before them.
  contexts = std::make_unique<ArtifactContexts>(param.contextSize);
  totals = std::make_unique<ArtifactTotals>(*contexts, int32_t(libraryNames.size()));
}

SequenceArtifactMetricsAlgo::~SequenceArtifactMetricsAlgo() {
  // Only a failed run gets here with files open; the run's clean-up
  // removes them.
  for (FILE*& f : files) {
    if (f) std::fclose(f);
  }
}

Algo::Engine* SequenceArtifactMetricsAlgo::createEngine(const AlgoContext& walkerContext) {
  return new Engine(walkerContext, this);
}

void SequenceArtifactMetricsAlgo::merge(const Shard&, Algo::Result* result) {
  // The unique_ptr takes ownership of the engine's result, so it is deleted once its cells are
  // added.
  std::unique_ptr<Result> shard(static_cast<Result*>(result));
  totals->add(shard->cells);
}

void SequenceArtifactMetricsAlgo::finish() {
  totals->write(files, sampleAlias, libraryNames);
  for (FILE*& f : files) closeMetricFile(f, name, outputPrefix);
}

// One row per cell only while cells times libraries stays within 2^20. At k = 4 one library has 4
// x 4^8 = 262144 cells, so four libraries fit exactly and five do not. At k = 5 even one library
// (4194304 cells) needs per-step rows, and the tally starts with no rows. Each engine gets its own
// copy of the known-site cache.
SequenceArtifactMetricsAlgo::Engine::Engine(const AlgoContext& ctx, SequenceArtifactMetricsAlgo* algo)
    : Algo::Engine(ctx, algo), owner_(algo), param_(algo->param),
      rowPerCell_(uint64_t(algo->contexts->cells()) * algo->libraryNames.size() <= kMaxRowPerCell),
      libraries_(uint32_t(algo->libraryNames.size())),
      knownSites_(algo->knownSites ? std::make_unique<VCFCache>(*algo->knownSites) : nullptr),
      tally_(rowPerCell_ ? uint64_t(algo->contexts->cells()) * libraries_ : 0) {}

void SequenceArtifactMetricsAlgo::Engine::begin() {
  Algo::Engine::begin();
  if (knownSites_) knownSites_->setContig(ctx->contig ? ctx->contig->name : ctx->shard.contig);
}

void SequenceArtifactMetricsAlgo::Engine::exec(int32_t start, int32_t end) {
  lo = end;
  const ArtifactContexts& contexts = *owner_->contexts;
  const int32_t k = contexts.k;
  // A position is counted only with k reference bases on either side.
  const int32_t first = std::max(start, k);
  // Without read groups there is no library to count into.
  if (first >= end || owner_->libraryNames.empty()) return;
  // Throws, naming the reference and the contig, when the bases cannot be
  // read; past the contig's end the window holds NUL, which has no key.
  fetchReferenceWindow(*ctx, first - k, end + k, window_);
  // keys_[i] belongs to position first + i.
  keys_.resize(size_t(end - first));
  for (size_t i = 0; i < keys_.size(); ++i) keys_[i] = contexts.keyAt(window_.data() + i);
  if (knownSites_) {
    // Every reference position a record spans (REF, or INFO END), no margin.
    known_.clear();
    // Known sites are looked up over [start, end), then clipped to [first, end). A record at 100
    // ending at 103 blanks positions 100, 101 and 102.
    knownSites_->load(uint32_t(start), uint32_t(end));
    knownSites_->get(uint32_t(start), uint32_t(end), known_);
    for (const VCFCache::Event* site : known_) {
      const int32_t from = std::max(int32_t(site->pos), first), to = std::min(int32_t(site->end), end);
      for (int32_t p = from; p < to; ++p) keys_[size_t(p - first)] = -1;
    }
  }

  // Each position of the step gets one row per library, which matches the row index that countRead
  // computes.
  if (!rowPerCell_) tally_.reserve(keys_.size() * libraries_);
  reads_.clear();
  // The mask drops unmapped, secondary and malformed reads at fetch time. QC-failed (0x200) and
  // duplicate (0x400) reads are dropped below unless the options allow them.
  ctx->reads->getReads(uint32_t(first), uint32_t(end), kArtifactReadMask, reads_);
  for (Read* read : reads_) {
    if ((read->flag & 0x200) && !param_.includeNonPfReads) continue;
    if ((read->flag & 0x400) && !param_.includeDuplicates) continue;
    if (read->mapq < param_.minMapQual) continue;
    if (insertSizeFails(param_, *read)) continue;
    countRead(*read, first);
  }
  reads_.clear();
  // Setting rows aside after each step lets the next step reuse the same row numbers for other
  // positions.
  if (!rowPerCell_) tally_.setAside();
}

void SequenceArtifactMetricsAlgo::Engine::countRead(Read& read, int32_t first) {
  // A read stored without qualities has no base that passes a quality test.
  if (!hasBaseQualities(read) || !read.readGroup) return;
  const char* bases = read.getBases();
  if (!bases) return;
  const uint8_t* quals = read.quals;
  const int32_t len = read.len;

  // F: the orientation in which damage before adapter ligation shows (the
  // first read forward or the second read reverse, or with tandem reads
  // every forward read); E: the other one.
  const bool reverse = read.flag & 0x10, second = (read.flag & 0x81) == 0x81;
  // A first read mapped forward has reverse == second, both false, so it counts as F. A second
  // read mapped forward counts as E. With tandem reads only the strand matters.
  const bool f = param_.tandemReads ? !reverse : reverse == second;
  const int32_t refWhich = f ? kArtifactRefF : kArtifactRefE, altWhich = f ? kArtifactAltF : kArtifactAltE;

  const ArtifactContexts& contexts = *owner_->contexts;
  const uint32_t library = uint32_t(owner_->libraryOfReadGroup[size_t(read.readGroup->index)]);
  const uint32_t cellBase = contexts.cell(int32_t(library), 0);
  const int32_t minBaseQual = param_.minBaseQual;
  CigarWalker w;
  // The walk is limited to the step's counted positions and to aligned (match-kind) CIGAR blocks.
  CigarWalker::init(read, w, first, first + int32_t(keys_.size()), kCigarKindMatch);
  while (CigarWalker::next(read, w)) {
    for (int32_t p = w.refBegin; p < w.refEnd; ++p) {
      const int32_t q = w.queryBegin + (p - w.refBegin);
      if (q >= len) break;
      if (quals[q] < minBaseQual) continue;
      const int64_t key = keys_[size_t(p - first)];
      if (key < 0) continue;
      const uint8_t base = kArtifactBaseIndex[uint8_t(bases[q])];
      if (base == kNoBase) continue;
      // The key's high part is the reference base. With k = 1, contexts is 16, so key 37 gives ref
      // 2 (G) and context code 5.
      const int32_t ref = int32_t(uint64_t(key) / contexts.contexts);
      const uint32_t cell = cellBase + uint32_t(key);
      // Per-step rows index the position and library, not the cell. The cell still travels with
      // the hit so take can report it.
      const uint32_t row = rowPerCell_ ? cell : uint32_t(p - first) * libraries_ + library;
      // Reference G (2) read as T (3) gives slot 2, so orientation F raises count 4 (kArtifactAltF
      // + 2).
      if (base == ref) tally_.add(row, cell, refWhich);
      else tally_.add(row, cell, altWhich + alternativeSlot(ref, base));
    }
  }
}

// take leaves the tally empty, so an engine reused for another shard starts from zero.
Algo::Result* SequenceArtifactMetricsAlgo::Engine::done() { return new Result(tally_.take()); }

const TemplateAlgoBuilder<SequenceArtifactMetricsAlgo> sequenceArtifactMetricsAlgoBuilder(
    "SequenceArtifactMetricsAlgo");
