/*
 * Finds heterozygous sites in tumour and normal reads over the interval targets and models them
 * together with the tumour's copy ratios and CNV segments. The constructor parses and checks the
 * options. init finds the tumour column of the tangent-normal table, orders its targets by
 * reference contig and reads the CNV segments over them. Each Engine counts bases at the target
 * positions of a step and tests them, and merge concatenates the engines' sites. finish writes the
 * site files, then segments, joins, merges and fits. Without read input the tumour sites come from
 * a pileup file and counting does nothing.
 */
#include "algo/cnv/TNcnv.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "algo/OptionParser.h"
#include "algo/cnv/SegmentUnion.h"
#include "base/error.h"
#include "base/textutil.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/filter/ReadFilter.h"
#include "readdata/read/CigarWalker.h"
#include "readdata/read/ReadCache.h"

namespace {

// Rows are looked up by the index that getopt returns, and the switch compares that index with the
// enum below, so both lists must keep the same order; the all-null row ends the table.
const OptionSpec kOptions[] = {
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"normal_sample", 1, 0, "Normal sample name"},
    {"debug", 1, 0, nullptr},
    {"tan_normal", 1, 0, "Input tangent normal file for the tumor sample."},
    {"cnv", 1, 0, "Input CNV variant call result file for the tumor sample."},
    {"min_map_qual", 1, 0, "Minimum mapping quality (default: 30)"},
    {"min_base_qual", 1, 0, "Minimum base quality (default: 20)"},
    {"min_raw_reads", 1, 0, "Minimum number of reads at a locus (default: 15)"},
    {"pThresh", 1, 0, "p-value threshold for binomial test for heterozygous\nSNPs in the normal sample  (default: 0.05)"},
    {"no_merge_neutral", 0, 0, "Whether to merge neutral segments from the CNV result."},
    {"max_snp_iter", 1, 0, "Maximum number of iteration for SNP segmentation."},
    {"min_snp_width", 1, 0, "Mininum SNP segment width."},
    {"tumor_het", 1, 0, "Tumor pileup file."},
    {"num_copyratio_samples", 1, 0, "Number of copy ratio MCMC sampling iterations."},
    {"num_allelefraction_samples", 1, 0, "Number of allele fraction MCMC sampling iterations."},
    {"num_copyratio_burnin", 1, 0, "Number of copy ratio burn-ins to discard."},
    {"num_allelefraction_burnin", 1, 0, "Number of allele fraction burn-ins to discard."},
    {"copyratio_thresh", 1, 0, "Number of 95% credible interval widths to use for copy\nratio segment merging."},
    {"allelefraction_thresh", 1, 0,
     "Number of 95% credible interval widths to use for allele\nfraction segment merging."},
    {"segment_merging_iter", 1, 0, "Maximum number of similar segment merging iterations."},
    {"resample_after_iterations", 1, 0, "Number of iterations after which MCMC sampling is\nupdated."},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};
enum {
  kTumorSample, kNormalSample, kDebug, kTanNormal, kCnv, kMinMapQual, kMinBaseQual, kMinRawReads, kPThresh,
  kNoMergeNeutral, kMaxSnpIter, kMinSnpWidth, kTumorHet, kCopyRatioSamples, kAlleleFractionSamples,
  kCopyRatioBurnin, kAlleleFractionBurnin, kCopyRatioThresh, kAlleleFractionThresh, kSegmentMergingIter,
  kResampleAfter, kReadFlagMask,
};

const char kUsage[] =
    "Usage for %s: \n      driver -r reference.fasta -i input.bam [driver_options] \\\n         --algo %s "
    "[algo_options] output.tsv\n";

// Whole-text numbers only: C conversions would read "abc" or "30x" as a
// number and run with it.
int32_t intOption(const std::string& algo, const char* option, const char* text) {
  int32_t v = 0;
  if (!parseInt32(text, v))
    throw InvalidArgument(ERROR_MESSAGE("%s: option %s needs an integer, not \"%s\"\n", algo.c_str(), option, text));
  return v;
}

// parseDouble signals failure with a nonzero return, so any rejected text becomes an
// InvalidArgument naming the option.
double realOption(const std::string& algo, const char* option, const char* text) {
  double v = 0;
  if (parseDouble(text, v) != 0)
    throw InvalidArgument(ERROR_MESSAGE("%s: option %s needs a number, not \"%s\"\n", algo.c_str(), option, text));
  return v;
}

// Registered as "TNcnv" but left out of the algorithm list.
class TNcnvBuilder : public AlgoBuilder {
 public:
  TNcnvBuilder() : AlgoBuilder("_TNcnv") { registerAlgo("TNcnv", this); }
  Algo* create(const AlgoContext& ctx, int32_t argc, char** argv) const override { return new TNcnv(ctx, argc, argv); }
};
// Constructing this static object registers the builder when the program loads.
const TNcnvBuilder tncnvBuilder;

}  // namespace

TNcnv::TNcnv(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
  modeMask = 1u << kModeTraversal;
  OptionParser parser;
  parser.addTable(kOptions);
  // When help was printed, the constructor returns before parsing and before any check.
  if (printAlgoHelp(*this, parser, kUsage)) return;
  int index = -1;
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    // Only entries of kOptions are accepted; any other return from getopt is rejected.
    if (c != 0) throw InvalidArgument(name + ": invalid option");
    const char* option = kOptions[index].name;
    switch (index) {
      case kTumorSample: tumorSample = optarg; break;
      case kNormalSample: normalSample = optarg; break;
      case kDebug: tncnvDebugLevel = intOption(name, option, optarg); break;
      case kTanNormal:
        // The tangent-normal file is read during parsing, so a bad file fails before the checks
        // that follow.
        coverageTable = std::make_unique<CoverageTable>(readCoverageTable(optarg, true));
        break;
      case kCnv: cnvPath = optarg; break;
      case kMinMapQual: minMapQual = intOption(name, option, optarg); break;
      case kMinBaseQual: minBaseQual = intOption(name, option, optarg); break;
      case kMinRawReads: minReads = intOption(name, option, optarg); break;
      case kPThresh:
        pThresh = realOption(name, option, optarg);
        // Both ends are allowed, so 0 and 1 pass.
        if (pThresh < 0 || pThresh > 1) throw InvalidArgument("pThresh should be between 0 and 1.");
        break;
      case kNoMergeNeutral: noMergeNeutral = true; break;
      case kMaxSnpIter:
        maxSnpIterations = intOption(name, option, optarg);
        if (maxSnpIterations < 1) throw InvalidArgument("Maximum SNP segmentation iteration has to be positive.");
        break;
      case kMinSnpWidth:
        minSnpWidth = intOption(name, option, optarg);
        if (minSnpWidth < 1) throw InvalidArgument("Minimum SNP segmentation width has to be between 2 and 5.");
        break;
      case kTumorHet: tumorHetPath = optarg; break;
      case kCopyRatioSamples: chains.copyRatioSamples = intOption(name, option, optarg); break;
      case kAlleleFractionSamples: chains.alleleFractionSamples = intOption(name, option, optarg); break;
      case kCopyRatioBurnin: chains.copyRatioBurnin = intOption(name, option, optarg); break;
      case kAlleleFractionBurnin: chains.alleleFractionBurnin = intOption(name, option, optarg); break;
      case kCopyRatioThresh: copyRatioThreshold = realOption(name, option, optarg); break;
      case kAlleleFractionThresh: alleleFractionThreshold = realOption(name, option, optarg); break;
      case kSegmentMergingIter: segmentMergingIterations = intOption(name, option, optarg); break;
      case kResampleAfter: resampleInterval = intOption(name, option, optarg); break;
      case kReadFlagMask: readFlagMask = parseReadFlagMask(readFlagMask, optarg, kFixedReadFlagMask); break;
    }
  }
  // Exactly one positional argument, the output path, must follow the options.
  if (optind >= argc) throw InvalidArgument(name + ": missing output file");
  if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
  outputPath = argv[optind];
  if (!ctx.reference) throw InvalidArgument(name + ": missing reference");
  // Without reads, counting is skipped and init requires a tumour pileup file instead.
  noReadInput = ctx.reads == nullptr;
  if (tncnvDebugLevel != 0) {
    std::fprintf(stderr, "cmdline = %s.\n", ctx.commandLine.c_str());
    std::fprintf(stderr, "tumor_sample = %s.\n", tumorSample.c_str());
    std::fprintf(stderr, "normal_sample = %s.\n", normalSample.c_str());
  }
  if (!ctx.intervals) throw InvalidArgument(name + ": missing interval list or bed file.");
  if (tumorSample.empty() || normalSample.empty())
    throw InvalidArgument(name + ": required to specify tumor and normal sample name.");
  if (!coverageTable) throw InvalidArgument(name + ": missing tangent normal input file");
  if (cnvPath.empty()) throw InvalidArgument(name + ": missing CNV variant call input file");
  // A chain must record at least one draw, or every posterior fails after
  // all the counting and fitting is done.
  const struct {
    const char* samples;
    const char* burnin;
    int32_t n, b;
  } chainChecks[] = {{"num_copyratio_samples", "num_copyratio_burnin", chains.copyRatioSamples, chains.copyRatioBurnin},
                     {"num_allelefraction_samples", "num_allelefraction_burnin", chains.alleleFractionSamples,
                      chains.alleleFractionBurnin}};
  for (const auto& c : chainChecks) {
    if (c.n < 2 || c.b >= c.n)
      throw InvalidArgument(ERROR_MESSAGE("%s: %s (%d) must be at least 2 and above %s (%d)\n", name.c_str(),
                                          c.samples, c.n, c.burnin, c.b));
  }
  checkOutputFolder(outputPath);
}

TNcnv::~TNcnv() = default;

void TNcnv::init() {
  Algo::init();
  const TargetWeightMatrix& table = coverageTable->matrix;
  int32_t column = -1;
  // If the name appears more than once, the last matching column is used.
  for (size_t c = 0; c < table.nCols(); ++c)
    if (table.sampleNames[c] == tumorSample) column = int32_t(c);
  if (column < 0) throw InvalidArgument(name + ": Tumor sample is not found in the tangent norm input file.");
  // Region strings and VCF files carry no targets: such a run would count
  // nothing and still report success.
  if (!ctx->intervals->getTargets(targets))
    throw InvalidArgument(name + ": the interval list gives no targets; give a BED or Picard interval_list file.");
  std::vector<Contig> contigs;
  std::map<std::string, int32_t> contigIndex;
  ctx->reference->getContigs(contigs, contigIndex);
  // A contig's targets start at the first row of its first run in the table.
  std::map<std::string, size_t> firstRow;
  // A contig whose rows come in several runs keeps only its first run, because emplace does not
  // replace an existing key. Rows chr1, chr1, chr2, chr1 give chr1 at 0 and chr2 at 2, and only
  // rows 0 and 1 are taken for chr1.
  for (size_t r = 0; r < table.nRows(); ++r)
    if (r == 0 || std::strcmp(table.targets[r]->contig, table.targets[r - 1]->contig) != 0)
      firstRow.emplace(table.targets[r]->contig, r);
  orderedTargets.clear();
  // Contigs are taken in reference order; table contigs that are absent from the reference
  // contribute no targets.
  for (const Contig& contig : contigs) {
    auto it = firstRow.find(contig.name);
    if (it == firstRow.end()) continue;
    for (size_t r = it->second; r < table.nRows() && std::strcmp(contig.name, table.targets[r]->contig) == 0; ++r)
      orderedTargets.push_back(table.targets[r]);
  }
  // This must come before column(): the copied ratios then follow orderedTargets, which
  // Segments::read pairs with them index by index.
  coverageTable->matrix.alignRows(orderedTargets);
  tumorCopyRatios = coverageTable->matrix.column(size_t(column));
  // cnvSegments keeps a raw pointer into tumorCopyRatios, so that vector must stay alive and
  // unresized while the segments are in use.
  cnvSegments = Segments::read(tumorSample, cnvPath, orderedTargets, tumorCopyRatios.data());
  // In this mode the sample checks against a BAM header are skipped.
  if (noReadInput) {
    if (tumorHetPath.empty())
      throw InvalidArgument("Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files.");
    tumorSites = readHetPileupFile(tumorHetPath);
    return;
  }
  const std::vector<const char*>& samples = ctx->reads->header->samples;
  auto present = [&](const std::string& s) {
    return std::any_of(samples.begin(), samples.end(), [&](const char* x) { return s == x; });
  };
  if (!present(tumorSample)) throw InvalidArgument("Tumor sample not found in the input BAM file.");
  if (!present(normalSample)) throw InvalidArgument("Normal sample not found in the input BAM file.");
  // sampleRole maps a header sample index to 0 for the normal, 1 for the tumour and -1 for any
  // other sample; these roles index counts[] in the engine. A name equal to both samples gets 0.
  sampleRole.assign(samples.size(), -1);
  for (size_t i = 0; i < samples.size(); ++i)
    sampleRole[i] = normalSample == samples[i] ? 0 : tumorSample == samples[i] ? 1 : -1;
}

// ---- counting ----

class TNcnv::Result : public Algo::Result {
 public:
  std::vector<HetSite> tumorSites;
  std::vector<HetSite> normalSites;
};

// Counting state per engine: the reference bases, the contig's target cursor and the counter
// blocks are reused from step to step, while sites accumulate until done.
class TNcnv::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, TNcnv* algo) : Algo::Engine(ctx, algo), tncnv(algo) {}

  // Resetting cursor and contig makes a reused engine scan targets from the start.
  void begin() override {
    Algo::Engine::begin();
    cursor = 0;
    contig.clear();
  }
  void exec(int32_t start, int32_t end) override;
  Algo::Result* done() override {
    auto* r = new TNcnv::Result;
    // The vectors are cleared after the move, so the engine starts its next shard with no sites.
    if (!tncnv->noReadInput) {
      r->tumorSites = std::move(tumorSites);
      r->normalSites = std::move(normalSites);
      tumorSites.clear();
      normalSites.clear();
    }
    return r;
  }

 private:
  TNcnv* tncnv;
  std::vector<char> referenceBases;
  size_t cursor = 0;
  std::string contig;
  // Five counters (A C G T N) per marked position of the step, per sample.
  std::vector<int32_t> counts[2];
  std::vector<int32_t> slot;  // position in the step -> counter block, -1 unmarked
  std::vector<HetSite> normalSites;
  std::vector<HetSite> tumorSites;
};

void TNcnv::Engine::exec(int32_t start, int32_t end) {
  lo = end;
  if (tncnv->noReadInput) return;
  const char* contigName = ctx->shard.contig;
  // One byte more than the span is reserved. The count actually returned, n, bounds every later
  // index, and uint32_t(-1) is treated as failure.
  referenceBases.resize(size_t(end - start) + 1);
  const uint32_t got = ctx->reference->getSequence(contigName, uint32_t(start), uint32_t(end), referenceBases.data());
  const int32_t n = int32_t(got);
  if (n <= 0 || got == uint32_t(-1)) return;
  auto found = tncnv->targets.find(contigName);
  if (found == tncnv->targets.end() || found->second.empty()) return;
  const std::vector<IntervalList::Entry>& list = found->second;
  // cursor indexes the contig's target list. It resets on a new contig and otherwise assumes that
  // steps arrive in increasing position.
  if (contig != contigName) {
    contig = contigName;
    cursor = 0;
  }
  const int64_t stepEnd = int64_t(start) + n;
  slot.assign(size_t(n), -1);
  int32_t marked = 0;
  // Targets are assumed sorted by start, since the scan stops at the first one starting at or past
  // stepEnd. cursor ends on the last target overlapping the step, so a target that runs into the
  // next step is scanned again there.
  for (size_t t = cursor; t < list.size(); ++t) {
    const IntervalList::Entry& e = list[t];
    if (int64_t(e.start) >= stepEnd) break;
    if (int64_t(e.end) > start) {
      cursor = t;
      // Example: a step with start 1000 and n = 100, and a target [1050, 1200), mark step
      // positions 50 .. 99. A position covered by two targets gets one counter block.
      const int64_t from = std::max<int64_t>(e.start, start) - start, to = std::min<int64_t>(e.end, stepEnd) - start;
      for (int64_t p = from; p < to; ++p)
        if (slot[size_t(p)] < 0) slot[size_t(p)] = marked++;
    }
    // At the list's last target the cursor stays put, so later steps begin from it.
    if (t + 1 == list.size()) cursor = t;
  }
  if (marked == 0) return;
  // Both samples' counters are zeroed for each step, five per marked position.
  for (auto& c : counts) c.assign(size_t(marked) * 5, 0);
  ctx->reads->forEachRead(uint32_t(start), uint32_t(stepEnd), int32_t(tncnv->readFlagMask), [&](Read* read) {
    // Empty reads and reads with no reference span are skipped, as are reads without a read group
    // or with a sample index outside sampleRole.
    if (read->len == 0 || read->end == read->pos) return;
    if (!read->readGroup || read->readGroup->sampleIndex < 0 ||
        size_t(read->readGroup->sampleIndex) >= tncnv->sampleRole.size())
      return;
    const int8_t role = tncnv->sampleRole[size_t(read->readGroup->sampleIndex)];
    if (role < 0 || read->mapq < tncnv->minMapQual) return;
    const char* bases = read->getBases();
    const uint8_t* quals = read->getQuals();
    std::vector<int32_t>& sampleCounts = counts[size_t(role)];
    CigarWalker w;
    // The walker starts with the step's bounds and the match kind, and the positions it yields are
    // looked up in slot as p - start.
    CigarWalker::init(*read, w, start, int32_t(stepEnd), kCigarKindMatch);
    while (CigarWalker::next(*read, w)) {
      for (int32_t p = w.refBegin; p < w.refEnd; ++p) {
        const int32_t s = slot[size_t(p - start)];
        if (s < 0) continue;
        // The query offset advances with the reference position inside one aligned block.
        const int32_t offset = w.queryBegin + (p - w.refBegin);
        if (offset >= read->len || quals[offset] < tncnv->minBaseQual) continue;
        // Bases with no counter index, a negative value, are not counted.
        const int32_t b = baseCounterIndex(bases[offset]);
        if (b >= 0) ++sampleCounts[size_t(s) * 5 + size_t(b)];
      }
    }
  });
  // Each marked position is tested in the normal first, with its reference base. Only a normal
  // heterozygous site is tested in the tumour, so every tumour site is also a normal site, while a
  // normal site may have no tumour entry.
  for (int32_t i = 0; i < n; ++i) {
    const int32_t s = slot[size_t(i)];
    if (s < 0) continue;
    const HetCounts normal = testHetSite(&counts[0][size_t(s) * 5], referenceBases[size_t(i)], true, tncnv->minReads,
                                         tncnv->pThresh);
    if (!normal.isSite()) continue;
    normalSites.push_back({contig, uint32_t(start + i), normal.refCount, normal.altCount});
    const HetCounts tumour = testHetSite(&counts[1][size_t(s) * 5], referenceBases[size_t(i)], false,
                                         tncnv->minReads, tncnv->pThresh);
    if (tumour.isSite()) tumorSites.push_back({contig, uint32_t(start + i), tumour.refCount, tumour.altCount});
  }
}

Algo::Engine* TNcnv::createEngine(const AlgoContext& walkerContext) { return new Engine(walkerContext, this); }

void TNcnv::merge(const Shard&, Algo::Result* result) {
  // owned deletes the result on every return path, including the early one.
  std::unique_ptr<Algo::Result> owned(result);
  auto* r = static_cast<TNcnv::Result*>(result);
  if (!r || noReadInput) return;
  // Sites are appended in the order in which merge is called.
  normalSites.insert(normalSites.end(), r->normalSites.begin(), r->normalSites.end());
  tumorSites.insert(tumorSites.end(), r->tumorSites.begin(), r->tumorSites.end());
}

// ---- the allelic pipeline ----

void TNcnv::finish() {
  if (!noReadInput) {
    // The site files are written before modelling, so they exist even if a later step throws.
    writeHetPileupFile(outputPath + "_normal.het", normalSites, true);
    writeHetPileupFile(outputPath + "_tumor.het", tumorSites, false);
  }
  // Neutral neighbours are merged before the union, so the union sees the merged CNV segments.
  if (!noMergeNeutral) cnvSegments->mergeNeutralNeighbours();
  alleleData.pool = ctx->pool;
  // Tumour sites come either from counting or from the pileup file read in init.
  alleleData.inputSites = tumorSites;
  alleleData.groupSitesByContig();
  if (alleleData.sitesWithoutReads)
    std::fprintf(stderr, "%s: %zu tumour sites without reads left out\n", name.c_str(), alleleData.sitesWithoutReads);
  alleleData.prepareSites();
  if (tncnvDebugLevel != 0) std::fputs("Performing SNP segmentation.\n", stderr);
  alleleData.snpSegmentation(maxSnpIterations);
  if (tncnvDebugLevel != 0) {
    std::fprintf(stderr, "Number of SNP segments: %zu.\n", alleleData.snpSegments->segments.size());
    std::fputs("Merging SNP and CNV segments.\n", stderr);
  }
  // The union of SNP and CNV segments has its bounds tightened, then goes to mergeSmallSegments
  // with minSnpWidth.
  std::vector<UnionSegment> joined = unionSegments(alleleData, *cnvSegments);
  for (UnionSegment& s : joined) s.tightenBounds();
  std::vector<UnionSegment> merged = mergeSmallSegments(joined, alleleData, minSnpWidth);
  if (merged.empty())
    throw RuntimeError(name + ": no segment holds targets or heterozygous sites: nothing to model in " + cnvPath);
  if (tncnvDebugLevel != 0) {
    std::fprintf(stderr, "Number of segments after initial merging: %zu.\n", merged.size());
    std::fputs("Starts merging neighboring similar segments.\n", stderr);
  }
  // fitInitialModel must run before mergeAndRefit, and the model files are written from the
  // refitted model.
  ACNVModeller modeller(merged, &alleleData, chains);
  modeller.fitInitialModel();
  modeller.mergeAndRefit(segmentMergingIterations, resampleInterval, copyRatioThreshold, alleleFractionThreshold);
  modeller.writeModelFiles(outputPath, tumorSample);
}
