// DUDOvover set-up and life cycle: the option table and its checks, the
// input list, the choice between shard and streaming mode, and the per-thread
// joint-genotyping state shared by both.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "algo/OptionParser.h"
#include "algo/vcall/DUDOvover.h"
#include "base/error.h"
#include "base/textutil.h"
#include "readdata/io/IOHandle.h"

namespace {

// The constructor's switch reads the index that getopt reports as a row of kOptions, so these
// values must stay in the same order as the rows of that table.
enum OptionIndex {
  kOptAnnotation,
  kOptDbsnp,
  kOptVcf,
  kOptCallConf,
  kOptEmitConf,
  kOptEmitMode,
  kOptGenotypeModel,
  kOptIndelHeterozygosity,
  kOptMaxAltAlleles,
  kOptMerge,
  kOptSnpHeterozygosity,
  kOptSplitBySample,
  kOptUniquifySamples,
  kOptIoThreads,
  kOptIoQueueDepth,
  kOptIoWindowSize,
  kOptIoMinSkip,
};

// Each row gives the option name, a 1 or 0 for whether it takes a value, its short letter (0 for
// none) and its help text; the all-null row ends the table.
const OptionSpec kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"vcf", 1, 'v', "Input gVCF file"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident or all (default: variant)"},
    {"genotype_model", 1, 0, "Genotype model: coalescent or multinomial (default: coalescent)"},
    {"indel_heterozygosity", 1, 0, nullptr},
    {"max_alt_alleles", 1, 0, "Maximum number of alternate alleles (default: 100)"},
    {"merge", 0, 0, nullptr},
    {"snp_heterozygosity", 1, 0, nullptr},
    {"split_by_sample", 1, 0, nullptr},
    {"uniquify_samples", 0, 0, nullptr},
    {"io_threads", 1, 0, nullptr},
    {"io_qdepth", 1, 0, nullptr},
    {"io_winsize", 1, 0, nullptr},
    {"io_minskip", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Appends the paths listed on standard input, one per line; blank lines are
// passed over.
void readInputList(std::vector<std::string>& inputs) {
  // std::getline drops only the '\n', so a '\r' left by CRLF lists is trimmed next; for example
  // "a.g.vcf\r" is kept as "a.g.vcf".
  for (std::string line; std::getline(std::cin, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!line.empty()) inputs.push_back(line);
  }
}

}  // namespace

DUDOvover::DUDOvover(const AlgoContext& ctx, int32_t argc, char** argv) : VariantCallAlgo(ctx, argc, argv) {
  addCommandLine(argc, argv);
  OptionParser parser;
  parser.addTable(kOptions);
  // In help mode the help bit is set and both usage forms are printed, then the constructor
  // returns before any option is parsed or checked.
  if (ctx.mode == kModeHelp) {
    modeMask |= 1u << kModeHelp;
    std::fprintf(stderr,
                 "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                 "         --algo %s -v input.g.vcf[.gz] [algo_options] output.vcf[.gz]\n",
                 name.c_str(), name.c_str());
    std::fprintf(stderr, "Or,\n");
    std::fprintf(stderr,
                 "  driver -r reference.fasta [driver_options] \\\n"
                 "         --algo %s [algo_options] output.vcf[.gz] input.g.vcf[.gz] ...\n\n",
                 name.c_str());
    parser.printHelp(stderr, "Options for %s:\n", name.c_str());
    return;
  }

  bool mergeMode = false;
  int index = -1;
  // The short options -d and -v come back as their letters and are mapped to their table rows
  // here; long options return 0 with index already set, and any other return value is rejected.
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    if (c == 'd') index = kOptDbsnp;
    else if (c == 'v') index = kOptVcf;
    else if (c != 0) throw InvalidArgument(ERROR_MESSAGE("%s: unknown option", name.c_str()));
    const char* value = optarg;
    switch (index) {
      case kOptAnnotation: splitCommas(value, annotations); break;
      case kOptDbsnp: dbsnpFile = value; break;
      // -v may be given many times; each adds one input, in order, ahead of the positional inputs
      // appended later.
      case kOptVcf: inputs.emplace_back(value); break;
      case kOptCallConf: callConf = numberOption("call_conf", value); break;
      case kOptEmitConf: emitConf = numberOption("emit_conf", value); break;
      case kOptEmitMode: emitModeOption(value, false); break;
      case kOptGenotypeModel: genotypeModelOption(value); break;
      case kOptIndelHeterozygosity: priors.indelHeterozygosity = numberOption("indel_heterozygosity", value); break;
      case kOptSnpHeterozygosity: priors.snpHeterozygosity = numberOption("snp_heterozygosity", value); break;
      case kOptMaxAltAlleles:
        // Negative counts are rejected, while zero is accepted.
        options.maxAltAlleles = integerOption("max_alt_alleles", value);
        if (options.maxAltAlleles < 0)
          throw InvalidArgument(ERROR_MESSAGE("%s: invalid max_alt_alleles %s", name.c_str(), value));
        break;
      // Only recorded here, because merge mode is handled once the output file is known.
      case kOptMerge: mergeMode = true; break;
      case kOptSplitBySample: loadSplitConfig(value); break;
      case kOptUniquifySamples: uniquifySamples = true; break;
      case kOptIoThreads: ioThreads = integerOption("io_threads", value); break;
      case kOptIoQueueDepth: ioQueueDepth = integerOption("io_qdepth", value); break;
      case kOptIoWindowSize: ioWindowSize = integerOption("io_winsize", value); break;
      case kOptIoMinSkip: ioMinSkip = integerOption("io_minskip", value); break;
      default: throw InvalidArgument(ERROR_MESSAGE("%s: unknown option", name.c_str()));
    }
  }

  // The first positional argument is the output; the ones after it are either gVCF inputs or,
  // under --merge, partial files.
  if (optind >= argc) throw InvalidArgument(ERROR_MESSAGE("%s: missing output file", name.c_str()));
  outputFile = argv[optind];
  checkOutputFolder(outputFile);
  // Merge mode needs neither reads nor reference and defers its work to mergeJob, so none of the
  // input checks below apply to it.
  if (mergeMode) {
    if (ctx.reads || ctx.reference)
      throw InvalidArgument(ERROR_MESSAGE("%s: --merge must not have input reference or bam files", name.c_str()));
    std::vector<std::string> files(argv + optind + 1, argv + argc);
    if (files.empty()) throw InvalidArgument(ERROR_MESSAGE("%s: no partial files for merge", name.c_str()));
    // files is captured by value, so the job still holds the list after this constructor's locals
    // are gone.
    mergeJob = [this, files] { mergePartialFiles(files); };
    return;
  }

  inputs.insert(inputs.end(), argv + optind + 1, argv + argc);
  // Only a final "-" reads more paths from standard input; for example "out.vcf a.g.vcf -" yields
  // a.g.vcf followed by the listed paths.
  if (!inputs.empty() && inputs.back() == "-") {
    inputs.pop_back();
    readInputList(inputs);
  }
  if (inputs.empty()) throw InvalidArgument(ERROR_MESSAGE("%s: missing input vcf files", name.c_str()));

  // A repeated input only draws a warning, printed once per path because the counts are keyed by
  // path.
  std::map<std::string, int> uses;
  for (const std::string& path : inputs) ++uses[path];
  for (const auto& [path, count] : uses)
    if (count > 1)
      std::fprintf(stderr, "Warning: %s: input file %s specified more than once\n", name.c_str(), path.c_str());

  // --split_by_sample fills splitGroups while it is parsed, so this conflict can only be checked
  // after every option has been read.
  if (ioThreads > 0 && !splitGroups.empty())
    throw InvalidArgument(
        ERROR_MESSAGE("%s: option --split_by_sample and --io_threads are mutually exclusive", name.c_str()));
  // Outside merge mode a reference is required.
  if (!ctx.reference) throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference", name.c_str()));
}

DUDOvover::~DUDOvover() {
  delete streamer;
  for (VCFCache* c : caches) delete c;
}

// Sums the per-sample ploidies; for example {2, 2, 1} gives 5. The 64-bit total leaves room for
// large cohorts.
int64_t DUDOvover::chromosomeCount() const {
  int64_t chromosomes = 0;
  for (int p : ploidies) chromosomes += p;
  return chromosomes;
}

void DUDOvover::init() {
  // Non-traversal and help runs skip header merging, and no streamer is created in them.
  const bool prepare = ctx->mode != kModeNonTraversal && ctx->mode != kModeHelp;
  if (prepare) {
    mergeVCFHeaders();
    // The priors must sum to at most one over every chromosome of the
    // cohort; refusing here, before the output exists, beats failing in a
    // worker at the first large site.
    checkHeterozygosity();
  }
  VariantCallAlgo::init();
  // The streamer is built only after the base init and only when io_threads is positive; its
  // presence selects streaming mode everywhere else.
  if (prepare && ioThreads > 0) streamer = new Streamer(*ctx, *this);
}

// The pointer is reset after the delete so that the destructor does not delete the streamer a
// second time.
void DUDOvover::finish() {
  delete streamer;
  streamer = nullptr;
  VariantCallAlgo::finish();
}

// Shard mode uses the base merge. In streaming mode this method takes ownership of the result, and
// a result that is not a StreamResult is freed without being submitted.
void DUDOvover::merge(const Shard& shard, Algo::Result* result) {
  if (!streamer) {
    VariantCallAlgo::merge(shard, result);
    return;
  }
  if (!result) return;
  std::unique_ptr<Algo::Result> owned(result);
  if (auto* r = dynamic_cast<StreamResult*>(result)) streamer->submit(shard, r->steps);
}

// The engine type follows whether a streamer exists, so this must run after init.
Algo::Engine* DUDOvover::createEngine(const AlgoContext& walkerContext) {
  if (streamer) return new StreamEngine(walkerContext, this, streamer);
  return new ShardEngine(walkerContext, this);
}

// Records one file size per input, in input order, before the base class adds its own entries.
void DUDOvover::report(RunSummary& summary) {
  std::vector<std::string>& sizes = summary["input file size"];
  for (const std::string& path : inputs) sizes.push_back(std::to_string(IOHandle::fileSize(path.c_str())));
  VariantCallAlgo::report(summary);
}

// ---------------------------------------------------------------------------
// Per-thread state

DUDOvover::Engine::Engine(const AlgoContext& ctx, DUDOvover* algo)
    : VariantCallAlgo::Engine(ctx, algo),
      options(&algo->options),
      sampleIndex(&algo->sampleIndex),
      ploidies(&algo->ploidies),
      alleleMaps(algo->inputs.size()),
      genotypes(algo->samples.size()),
      algo(algo),
      sampleData(algo->samples.size()),
      siteInputs(algo->inputs.size()) {}

DUDOvover::Engine::~Engine() = default;

// Setting the same record again keeps the parsed alleles and only clears their reserved marks; a
// new record is re-parsed from columns 3 and 4, and a null record leaves everything empty.
void SiteInput::set(const VCFCache::Event* record) {
  if (record && record == event) {
    for (Allele& a : alts) a.reserved = 0;
    return;
  }
  alts.clear();
  event = record;
  ref = nullptr;
  refLength = 0;
  if (!record) return;
  ref = record->column(3);
  const char* altColumn = record->column(4);
  // The REF length is taken from the column spacing, with one separator byte assumed before ALT;
  // for example REF at offset 10 and ALT at offset 14 gives 3.
  refLength = altColumn > ref ? int32_t(altColumn - ref - 1) : 0;
  if (std::strcmp(altColumn, ".") == 0) return;
  // ALT is split on commas, so "AC,G" yields two alleles of lengths 2 and 1, while an ALT of "."
  // left alts empty above.
  for (const char* item = altColumn;;) {
    const char* comma = std::strchr(item, ',');
    const int32_t length = comma ? int32_t(comma - item) : int32_t(std::strlen(item));
    Allele a;
    // The single-character spanning-deletion code maps to the shared spanDelAllele instead of
    // being parsed as text.
    if (length == 1 && item[0] == Allele::kDelCode) {
      a = spanDelAllele;
    } else {
      a = givenAlleleText(item, length);
    }
    a.reserved = 0;
    alts.push_back(a);
    if (!comma) break;
    item = comma + 1;
  }
}

namespace {
// Registers the algorithm under the name "DUDOvover".
TemplateAlgoBuilder<DUDOvover> dudovoverBuilder("DUDOvover");
}  // namespace
