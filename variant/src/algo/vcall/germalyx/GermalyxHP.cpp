/*
 * Calls short tandem repeat lengths as variants. The constructor parses the options and either
 * prepares calling or, with --model_param, sets a merge job that writes a model file holding the
 * repeat model text; init opens the known-site VCFs and the optional stat file, then loads that
 * text into the table. Each engine finds repeat sites in its reference window, skips those with a
 * known-site event at the anchor, measures each covering read's repeat length and treats the
 * distinct lengths as alleles. Allele likelihoods come from the table row for the unit and copy
 * count or, without a row, a Poisson slippage model; genotypes are scored per sample and handed to
 * emitVariant. Per-shard length histograms go to temporary files that merge appends to the stat
 * file.
 */
#include "algo/vcall/germalyx/GermalyxHP.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "algo/OptionParser.h"
#include "algo/vmodel/ModelFile.h"
#include "base/error.h"
#include "base/math/logspace.h"
#include "readdata/bam/Contig.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/filter/ReadFilter.h"
#include "readdata/io/IOHandle.h"
#include "readdata/read/ReadCache.h"

namespace {

// One value per row of kOptions, in the same order: the option loop switches on the row index it
// gets for a long option, so a row moved in the table must move here too.
enum OptionIndex {
  kOptAnnotation,
  kOptDbsnp,
  kOptCallConf,
  kOptEmitConf,
  kOptEmitMode,
  kOptGenotypeModel,
  kOptBeta,
  kOptLambda,
  kOptMaxRepeatUnitSize,
  kOptMinRepeatCount,
  kOptMaxRepeatCount,
  kOptMinMapQual,
  kOptPcrIndelModel,
  kOptPloidy,
  kOptReadFlagMask,
  kOptIndelHeterozygosity,
  kOptSnpHeterozygosity,
  kOptKnownSites,
  kOptModelParam,
  kOptRepeatModel,
  kOptRepeatStat,
};

// The short letters 'd' and 'k' are mapped to their rows in the option loop; the all-null row ends
// the table.
const OptionSpec kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, nullptr},
    {"genotype_model", 1, 0, nullptr},
    {"beta", 1, 0, nullptr},
    {"lambda", 1, 0, nullptr},
    {"max_repeat_unit_size", 1, 0, "Maximum repeat unit size (default: 2)"},
    {"min_repeat_count", 1, 0, "Minimum repeat count (default: 4)"},
    {"max_repeat_count", 1, 0, "Maximum repeat count (default: 100)"},
    {"min_map_qual", 1, 0, nullptr},
    {"pcr_indel_model", 1, 0, nullptr},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"read_flag_mask", 1, 0, nullptr},
    {"indel_heterozygosity", 1, 0, nullptr},
    {"snp_heterozygosity", 1, 0, nullptr},
    {"known_sites", 1, 'k', nullptr},
    {"model_param", 1, 0, nullptr},
    {"repeat_model", 1, 0, nullptr},
    {"repeat_stat", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// A repeat with more rejected reads than this fraction of its kept ones
// (1/2 haploid, 1/10 otherwise) is too messy to call.
constexpr uint64_t kRejectRatioHaploid = 2;
constexpr uint64_t kRejectRatio = 10;
// Base qualities the fallback reads; 255 means absent.
constexpr int32_t kMaxBaseQual = 93;

// Reads through IOHandle in 4096-byte pieces until a read returns 0; a negative read throws with
// the handle's error text. Capacity is reserved up front only when the handle reports a positive
// size.
std::string readWholeFile(const std::string& algo, const std::string& path) {
  // Cleared so that a failed open reports its own errno, or ENOENT when it set none.
  errno = 0;
  std::unique_ptr<IOHandle> in(IOHandle::open(path.c_str(), "r"));
  if (!in)
    throw InvalidArgument(ERROR_MESSAGE("%s: failed to open model file %s: %s", algo.c_str(), path.c_str(),
                                        std::strerror(errno ? errno : ENOENT)));
  std::string text;
  const int64_t size = in->size();
  if (size > 0) text.reserve(size_t(size));
  char buffer[4096];
  for (;;) {
    const int64_t n = in->read(buffer, sizeof buffer);
    if (n < 0)
      throw InvalidArgument(
          ERROR_MESSAGE("%s: failed to load model file %s: %s", algo.c_str(), path.c_str(), in->errorText()));
    if (n == 0) break;
    text.append(buffer, size_t(n));
  }
  return text;
}

}  // namespace

// One VCFCache per path, in path order. With a reference, each file's contigs must pass
// checkContigs against the reference contigs or the call throws; without one, no check is made.
std::vector<std::unique_ptr<VCFCache>> openKnownSites(const std::string& algo, const std::vector<std::string>& paths,
                                                      FAHandle* reference) {
  std::vector<std::unique_ptr<VCFCache>> caches;
  std::vector<Contig> contigs;
  std::map<std::string, int32_t> contigIndex;
  if (reference) reference->getContigs(contigs, contigIndex);
  for (const std::string& path : paths) {
    auto cache = std::make_unique<VCFCache>(path.c_str());
    if (reference && !cache->checkContigs(contigs, contigIndex, false))
      throw InvalidArgument(ERROR_MESSAGE("%s: contigs in vcf %s are not compatible with the reference", algo.c_str(),
                                          path.c_str()));
    caches.push_back(std::move(cache));
  }
  return caches;
}

// Empties every site that a known-site event in [a, b) starts at: sites[pos - a] becomes a default
// RepeatSite, whose empty unit makes exec skip it. Each cache is loaded for the range first, and
// the event list is reused between caches.
void dropKnownSites(std::vector<std::unique_ptr<VCFCache>>& caches, uint32_t a, uint32_t b,
                    std::vector<RepeatSite>& sites) {
  std::vector<const VCFCache::Event*> events;
  for (auto& cache : caches) {
    cache->load(a, b);
    events.clear();
    cache->get(a, b, events);
    for (const VCFCache::Event* ev : events)
      if (ev->pos >= a && ev->pos < b) sites[ev->pos - a] = RepeatSite{};
  }
}

// ---------------------------------------------------------------------------
// Set-up

HiFiHPCaller::HiFiHPCaller(const AlgoContext& ctx, int32_t argc, char** argv) : VariantCallAlgo(ctx, argc, argv) {
  // Parsing works on args and words; once getopt is done, the output file is read from words at
  // optind.
  addCommandLine(argc, argv);
  int args = argc;
  char** words = argv;
  loadModelOption(args, words);
  OptionParser parser;
  parser.addTable(kOptions);
  const char* algo = name.c_str();
  // In help mode only the usage and the option table are printed; no option is parsed and nothing
  // is checked.
  if (ctx.mode == kModeHelp) {
    modeMask |= 1u << kModeHelp;
    std::fprintf(stderr,
                 "Usage for %s:\n  driver -i input.bam [driver_options] \\\n         --algo %s [algo_options]\n\n",
                 algo, algo);
    parser.printHelp(stderr, "Options for %s:\n", algo);
    return;
  }
  std::vector<std::string> annotations;
  std::string modelParam;
  auto integer = [this](const char* option, const char* value) { return integerOption(option, value); };
  auto number = [this](const char* option, const char* value) { return numberOption(option, value); };
  // Parses an integer option and throws for a value below low, e.g. min_repeat_count 2 against its
  // floor of 3.
  auto atLeast = [&](const char* option, const char* value, int32_t low) {
    const int32_t v = integer(option, value);
    if (v < low) throw InvalidArgument(ERROR_MESSAGE("%s: invalid %s %s", algo, option, value));
    return v;
  };
  int index = -1;
  for (int c; (c = parser.getopt(args, words, &index)) != -1;) {
    // getopt returns the short letters as themselves and 0 for a long option, whose row it leaves
    // in index; any other return is an unknown option.
    if (c == 'd') index = kOptDbsnp;
    else if (c == 'k') index = kOptKnownSites;
    else if (c != 0) throw InvalidArgument(ERROR_MESSAGE("%s: invalid option", algo));
    const char* value = optarg;
    switch (index) {
      case kOptAnnotation: splitCommas(value, annotations); break;
      case kOptDbsnp: dbsnpFile = value; break;
      case kOptCallConf: callConf = number("call_conf", value); break;
      case kOptEmitConf: emitConf = number("emit_conf", value); break;
      case kOptEmitMode: emitModeOption(value, true); break;
      case kOptGenotypeModel: genotypeModelOption(value); break;
      case kOptBeta: settings.beta = number("beta", value); break;
      case kOptLambda: settings.lambda = number("lambda", value); break;
      case kOptMaxRepeatUnitSize:
        settings.max_repeat_unit_size = atLeast("max_repeat_unit_size", value, 1);
        // Longer units have no key in the repeat model.
        if (settings.max_repeat_unit_size > kMaxRepeatKeyUnit)
          throw InvalidArgument(ERROR_MESSAGE("%s: invalid max_repeat_unit_size %s, at most %d", algo, value,
                                              kMaxRepeatKeyUnit));
        break;
      case kOptMinRepeatCount: settings.min_repeat_count = atLeast("min_repeat_count", value, 3); break;
      case kOptMaxRepeatCount: settings.max_repeat_count = atLeast("max_repeat_count", value, 3); break;
      case kOptMinMapQual:
        settings.min_map_qual = integer("min_map_qual", value);
        if (settings.min_map_qual < 0 || settings.min_map_qual > 255)
          throw InvalidArgument(ERROR_MESSAGE("%s: invalid min_map_qual %s", algo, value));
        break;
      case kOptPloidy: settings.ploidy = atLeast("ploidy", value, 1); break;
      case kOptReadFlagMask:
        settings.read_flag_mask = parseReadFlagMask(settings.read_flag_mask, value, kRepeatReadFlagMask);
        break;
      case kOptIndelHeterozygosity: priors.indelHeterozygosity = number("indel_heterozygosity", value); break;
      case kOptSnpHeterozygosity: priors.snpHeterozygosity = number("snp_heterozygosity", value); break;
      case kOptKnownSites: knownSitesPaths.push_back(value); break;
      case kOptModelParam: modelParam = value; break;
      case kOptPcrIndelModel:
      // Both options load a file's whole text into repeatModelText, and a later one replaces an
      // earlier one.
      case kOptRepeatModel: repeatModelText = readWholeFile(name, value); break;
      case kOptRepeatStat: repeatStatPath = value; break;
      default: throw InvalidArgument(ERROR_MESSAGE("%s: invalid option", algo));
    }
  }
  // Exactly one word must remain after the options: the output file.
  if (optind >= args) throw InvalidArgument(ERROR_MESSAGE("%s: missing output file", algo));
  if (optind + 1 < args) throw InvalidArgument(ERROR_MESSAGE("%s: extra argument after output", algo));
  outputFile = words[optind];
  checkOutputFolder(outputFile);
  // With --model_param the run only builds a model file: it needs the non-traversal mode and
  // repeat model text, and it returns before the repeat-count, reference and read checks, leaving
  // the writing to mergeJob.
  if (!modelParam.empty()) {
    if (ctx.mode != kModeNonTraversal) throw InvalidArgument(ERROR_MESSAGE("%s: invalid --model_param usage", algo));
    if (repeatModelText.empty()) throw InvalidArgument(ERROR_MESSAGE("%s: missing model data", algo));
    const std::string output = outputFile;
    // The job captures its own copies of both paths, so it does not depend on the constructor's
    // locals.
    mergeJob = [this, modelParam, output] { buildModelFile(modelParam, output); };
    return;
  }
  if (settings.max_repeat_count < settings.min_repeat_count)
    throw InvalidArgument(ERROR_MESSAGE("%s: max_repeat_count smaller than min_repeat_count (%d < %d)", algo,
                                        settings.max_repeat_count, settings.min_repeat_count));
  // When both the reference and the reads are missing, one combined message is thrown.
  if (!ctx.reference) {
    if (!ctx.reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference and bam input", algo));
    throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference", algo));
  }
  if (!ctx.reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing bam input", algo));
  removeInfoAnnotation("MQ0");
  if (!annotations.empty()) setAnnotations(annotations);
  if (!repeatStatPath.empty()) checkOutputFolder(repeatStatPath);
  checkSetup();
  checkHeterozygosity();
}

// Closes the stat file when finish was not reached; finish nulls the pointer after its own close,
// so the file is never closed twice.
HiFiHPCaller::~HiFiHPCaller() {
  if (repeatStat) std::fclose(repeatStat);
}

// Accepts the parsed model JSON, passed as void*, only when it is an object with a string member
// repeat_model, whose text replaces repeatModelText; any other shape returns false and changes
// nothing.
bool HiFiHPCaller::loadModel(const void* json) {
  const auto& j = *static_cast<const nlohmann::json*>(json);
  if (!j.is_object() || !j.contains("repeat_model")) return false;
  const nlohmann::json& text = j["repeat_model"];
  if (!text.is_string()) return false;
  repeatModelText = text.get<std::string>();
  return true;
}

void HiFiHPCaller::buildModelFile(const std::string& paramPath, const std::string& outputPath) const {
  const char* algo = name.c_str();
  std::ifstream in(paramPath, std::ios::binary);
  if (!in)
    throw RuntimeError(
        ERROR_MESSAGE("%s: failed to open param file %s: %s", algo, paramPath.c_str(), std::strerror(errno)));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    throw RuntimeError(ERROR_MESSAGE("%s: failed to parse param file %s: %s", algo, paramPath.c_str(), e.what()));
  }
  // Only an object can take the model as a member.
  if (!doc.is_object() && !doc.is_null())
    throw RuntimeError(ERROR_MESSAGE("%s: failed to parse param file %s: not a JSON object", algo, paramPath.c_str()));
  // nlohmann's operator[] turns a JSON null document into an object, so a null param file still
  // takes the member; an existing repeat_model member is overwritten.
  doc["repeat_model"] = repeatModelText;
  char header[256];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(header, sizeof header, "##Created on %F by Varqolin Inc\n", &local);
  if (!writeModelFile(outputPath, header, doc.dump()))
    throw RuntimeError(ERROR_MESSAGE("%s: failed to save to model file %s", algo, outputPath.c_str()));
}

void HiFiHPCaller::init() {
  VariantCallAlgo::init();
  // Non-traversal and help runs open nothing here; the known-site caches, the stat file and the
  // table are set up only for other modes.
  if (ctx->mode == kModeNonTraversal || ctx->mode == kModeHelp) return;
  knownSites = openKnownSites(name, knownSitesPaths, ctx->reference);
  if (!repeatStatPath.empty()) {
    repeatStat = std::fopen(repeatStatPath.c_str(), "w");
    if (!repeatStat)
      throw InvalidArgument(ERROR_MESSAGE("%s: failed to create output file %s: %s", name.c_str(),
                                          repeatStatPath.c_str(), std::strerror(errno)));
  }
  if (!repeatModelText.empty()) table.load(repeatModelText);
}

// The stat file's error flag and close result are both checked after every shard has been merged
// into it and before the base finish. The pointer is cleared before any throw, so the destructor
// does not close the file again.
void HiFiHPCaller::finish() {
  if (repeatStat) {
    const bool failed = std::ferror(repeatStat) != 0;
    const bool closed = std::fclose(repeatStat) == 0;
    repeatStat = nullptr;
    if (failed || !closed)
      throw RuntimeError(ERROR_MESSAGE("%s: failed to write %s: %s", name.c_str(), repeatStatPath.c_str(),
                                       std::strerror(errno ? errno : EIO)));
  }
  VariantCallAlgo::finish();
}

// Appends the shard's temporary stat file, which its engine wrote as tempFile plus .stat, to the
// stat file and then deletes it; the base merge runs afterwards. Because each merge appends, stat
// lines follow merge order.
void HiFiHPCaller::merge(const Shard& shard, Algo::Result* result) {
  if (result && repeatStat) {
    const std::string part = static_cast<VariantCallAlgo::Result*>(result)->tempFile + ".stat";
    FILE* in = std::fopen(part.c_str(), "r");
    if (!in)
      throw InvalidArgument(
          ERROR_MESSAGE("%s: failed to open tmp file %s: %s", name.c_str(), part.c_str(), std::strerror(errno)));
    char buffer[1024];
    // Write errors are not checked here; finish reports them through ferror.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) std::fwrite(buffer, 1, n, repeatStat);
    std::fclose(in);
    std::remove(part.c_str());
  }
  VariantCallAlgo::merge(shard, result);
}

// ---------------------------------------------------------------------------
// Engine

HiFiHPCaller::Engine::Engine(const AlgoContext& ctx, HiFiHPCaller* algo)
    : VariantCallAlgo::Engine(ctx, algo), self_(algo), settings_(algo->settings) {
  for (const auto& cache : algo->knownSites) knownSites_.push_back(std::make_unique<VCFCache>(*cache));
  // One SampleLikelihoods per sample, reused by every site callSite handles.
  genotypes_.resize(samples->size());
}

// Maps a read to its genotype column: the read group's sample index looked up in sampleIndexById.
// Returns -1 without a read group or for an index outside the table, so such reads add to no
// sample.
int HiFiHPCaller::Engine::columnOf(const Read* read) const {
  const int id = read->readGroup ? read->readGroup->sampleIndex : -1;
  if (id < 0 || size_t(id) >= sampleIndexById->size()) return -1;
  return (*sampleIndexById)[size_t(id)];
}

void HiFiHPCaller::Engine::begin() {
  VariantCallAlgo::Engine::begin();
  for (auto& cache : knownSites_) cache->setContig(ctx->shard.contig);
  if (!self_->repeatStatPath.empty()) {
    // Same name that merge later reads: the shard's tempFile plus .stat.
    statsPath_ = tempFile + ".stat";
    stats_ = std::fopen(statsPath_.c_str(), "w");
    if (!stats_)
      throw InvalidArgument(ERROR_MESSAGE("%s: failed to create tmp file %s: %s", self_->name.c_str(),
                                          statsPath_.c_str(), std::strerror(errno)));
  }
}

// Closes the shard's stat file before the result is handed on, so its lines are on disk when merge
// copies them.
Algo::Result* HiFiHPCaller::Engine::done() {
  if (stats_) {
    std::fclose(stats_);
    stats_ = nullptr;
  }
  return VariantCallAlgo::Engine::done();
}

void HiFiHPCaller::Engine::exec(int32_t beg, int32_t end) {
  lo = end;
  const Settings& s = settings_;
  // Without contig data, the region end is passed as the contig length.
  const uint32_t contigLength = ctx->contig ? ctx->contig->length : uint32_t(end);
  // A window that cannot be fetched, or a region without reads, yields no calls.
  if (!window_.fetch(ctx->reference, ctx->shard.contig, contigLength, uint32_t(beg), uint32_t(end),
                     s.max_repeat_unit_size, s.max_repeat_count))
    return;
  ReadList reads;
  ctx->reads->getReads(uint32_t(beg), uint32_t(end), int32_t(s.read_flag_mask), reads);
  if (reads.empty()) return;
  dbsnpEvents.clear();
  if (dbsnp) {
    dbsnp->load(uint32_t(beg), uint32_t(end));
    dbsnp->get(uint32_t(beg), uint32_t(end), dbsnpEvents);
  }
  refStart = int32_t(window_.start);
  refEnd = int32_t(window_.end);
  refBases = window_.bases;
  // sites[i] belongs to the anchor beg + i, the base just before the repeat's first base.
  std::vector<RepeatSite> sites =
      findRepeatSites(window_, uint32_t(beg) + 1, uint32_t(end) + 1, s.max_repeat_unit_size, s.min_repeat_count);
  dropKnownSites(knownSites_, uint32_t(beg), uint32_t(end), sites);
  const int32_t minMapQual = s.min_map_qual;
  // The event pileup counts only reads at or above the minimum mapping quality; measureRepeat
  // receives it for every site.
  const std::vector<int32_t> noise =
      eventPileup(window_, reads, [minMapQual](const Read& r) { return r.mapq >= minMapQual; });
  for (size_t i = 0; i < sites.size(); ++i)
    if (!sites[i].unit.empty()) callSite(uint32_t(beg) + uint32_t(i), sites[i], reads, noise);
}

// Genotypes one repeat site. The REF length is L0 = count × unit size, e.g. unit CA with count 5
// gives L0 = 10 over [first, first + 10), and each distinct measured read length becomes an
// allele.
void HiFiHPCaller::Engine::callSite(uint32_t anchor, const RepeatSite& site, const ReadList& reads,
                                    const std::vector<int32_t>& noise) {
  const Settings& s = settings_;
  const uint32_t first = anchor + 1;
  const int32_t w = int32_t(site.unit.size());
  const int32_t L0 = site.count * w;
  const uint32_t last = first + uint32_t(L0);
  if (last > window_.end) return;
  std::map<int32_t, uint64_t> histogram;
  std::vector<Measured> kept;
  uint64_t rejected = 0;
  for (Read* read : reads) {
    // Only reads at or above the mapping-quality floor that span the whole repeat, from first
    // through last, are measured.
    if (read->mapq < s.min_map_qual || uint32_t(read->pos) > first || uint32_t(read->end) < last) continue;
    RepeatMeasure m;
    if (!measureRepeat(*read, site, first, window_, noise, m)) {
      // A failed measurement counts as rejected and weighs against calling the site.
      ++rejected;
      continue;
    }
    // m.delta is the read's change from the reference length, so a read one CA unit short at L0 10
    // gives 8.
    const int32_t length = L0 + m.delta;
    ++histogram[length];
    // A read that covers the repeat with no base of its own (a reference
    // skip over it) has no quality to weigh it by.
    if (m.queryBegin >= m.queryEnd) continue;
    const uint8_t* quals = read->getQuals();
    // The quality is that of the first repeat base in the read's own direction, which is the last
    // query base for a reverse read. A read without qualities takes 255 and is skipped below,
    // though its length already counts in the histogram.
    int32_t q = quals ? quals[read->isReverse() ? m.queryEnd - 1 : m.queryBegin] : 255;
    if (q > kMaxBaseQual) continue;  // absent (255) or beyond any real quality
    Measured x{read, length, q, ReadClip{}};
    x.clip.read = read;
    x.clip.soff = m.queryBegin;
    x.clip.eoff = m.queryEnd;
    x.clip.sloc = anchor;
    x.clip.eloc = last;
    kept.push_back(x);
  }
  if (histogram.empty()) return;
  // Only kept reads count against rejected ones: diploid with 3 rejected needs 30 kept, so 29 kept
  // skips the site; haploid with 3 rejected needs 6.
  const uint64_t ratio = s.ploidy >= 2 ? kRejectRatio : kRejectRatioHaploid;
  if (uint64_t(kept.size()) < ratio * rejected) return;
  if (stats_) {
    // The stat line is written before folding: contig, first base, unit, reference length, then
    // each measured length:count in ascending order of length.
    std::fprintf(stats_, "%s\t%u\t%s\t%d", ctx->shard.contig, first, site.unit.c_str(), L0);
    for (const auto& [length, n] : histogram) std::fprintf(stats_, " %d:%llu", length, (unsigned long long)n);
    std::fputc('\n', stats_);
  }
  if (w >= 2) {
    // Partial units are noise: fold them down onto whole-unit lengths.
    std::map<int32_t, uint64_t> folded;
    // Rounds each length down to a multiple of w, negative lengths included: with w = 2, 7 folds
    // to 6 and -3 folds to -4.
    for (const auto& [length, n] : histogram) folded[length - ((length % w) + w) % w] += n;
    histogram.swap(folded);
  }
  // Makes the reference length a key even when no read shows it, so lmin and lmax bound it; a
  // histogram with only L0 has no ALT to call.
  histogram.emplace(L0, 0);
  const int32_t lmin = histogram.begin()->first, lmax = histogram.rbegin()->first;
  if (lmin == L0 && lmax == L0) return;
  // A negative length cannot be built as an allele, and without kept reads there is nothing to
  // weigh.
  if (lmin < 0 || kept.empty()) return;

  // All alleles share one buffer: the anchor base (N unless A, C, G or T) followed by the repeated
  // unit, lmax - lmin + 1 bytes. An allele of length l uses the first l - lmin + 1 bytes, e.g.
  // unit CA, lengths 4, 6, 8 and L0 6 give the buffer xCACA, the REF xCA and the ALTs x and xCACA.
  alleleBases_.assign(size_t(lmax - lmin + 1), 'N');
  const char anchorBase = window_.at(anchor);
  alleleBases_[0] = anchorBase && std::strchr("ACGT", anchorBase) ? anchorBase : 'N';
  for (int32_t i = 1; i <= lmax - lmin; ++i) alleleBases_[size_t(i)] = site.unit[size_t((i - 1) % w)];
  // REF first, then the other lengths in ascending order, so column 0 of every read row is the
  // reference length.
  std::vector<int32_t> lengths{L0};
  for (const auto& [length, n] : histogram)
    if (length != L0) lengths.push_back(length);
  const size_t A = lengths.size();
  Allele ref(alleleBases_.data(), L0 - lmin + 1);
  std::vector<Allele> alts;
  for (size_t a = 1; a < A; ++a) alts.emplace_back(alleleBases_.data(), lengths[a] - lmin + 1);

  // Read x allele log10 likelihoods; a NaN first cell leaves the read out.
  likelihoods_.assign(kept.size() * A, 0.0);
  for (size_t a = 0; a < A; ++a) {
    // copies is the allele's whole-unit count; observed below is the read's.
    const int32_t copies = lengths[a] / w;
    const std::vector<double>* row = self_->table.find(site.unit, copies);
    for (size_t r = 0; r < kept.size(); ++r) {
      const int32_t observed = kept[r].length / w;
      double& cell = likelihoods_[r * A + a];
      if (row) {
        // The table row holds a log10 likelihood per observed copy count; a negative count reads
        // entry 0 and a count past the end reads the last entry.
        cell = (*row)[std::min<size_t>(size_t(std::max(observed, 0)), row->size() - 1)];
        continue;
      }
      // Slippage of d copies from `copies` is Poisson with mean copies x lambda.
      const double mu = copies * s.lambda;
      const int32_t d = std::abs(observed - copies);
      double pr = std::exp(-mu);
      for (int32_t k = d; k >= 1; --k) pr *= mu / k;
      // err is the Phred error of the read's quality: quality 20 gives 0.01, so 99% of the weight
      // goes to ln pr and 1% to ln(1 - pr), and dividing by ln 10 gives log10.
      const double err = std::pow(10.0, -kept[r].quality / 10.0);
      cell = ((1 - err) * std::log(pr) + err * std::log(1 - pr)) / std::log(10.0);
      // A pr of 0 or 1 makes a term -inf; the read is then left out by putting NaN in its first
      // cell.
      if (std::isinf(cell)) likelihoods_[r * A] = std::nan("");
    }
  }
  // Every left-out read ends with a NaN whose sign bit is set in its first cell, whichever
  // allele's value produced it.
  for (size_t r = 0; r < kept.size(); ++r)
    if (std::isnan(likelihoods_[r * A])) likelihoods_[r * A] = std::copysign(std::nan(""), -1.0);

  const int32_t P = s.ploidy;
  const double log10P = log10Int(P);
  for (size_t sample = 0; sample < genotypes_.size(); ++sample) {
    SampleLikelihoods& g = genotypes_[sample];
    g.likelihoods.clear();
    g.ploidy = P;
    // AlleleCount walks the genotypes of P copies over A alleles, and its index goes negative
    // after the last one.
    for (AlleleCount ac(int(A) - 1, P); ac.index >= 0; ac.next()) {
      double gl = 0;
      // Each homozygous genotype gets beta added once.
      for (size_t j = 0; j < A; ++j)
        if (ac.counts[j] == P) gl += s.beta;
      // Only reads of this sample that were not left out contribute.
      for (size_t r = 0; r < kept.size(); ++r) {
        if (columnOf(kept[r].read) != int(sample) || std::isnan(likelihoods_[r * A])) continue;
        double sum = -INFINITY;
        for (size_t j = 0; j < A; ++j)
          if (ac.counts[j] > 0) sum = approxLog10SumLog10(sum, likelihoods_[r * A + j] + log10Int(ac.counts[j]));
        gl += sum - log10P;
      }
      g.likelihoods.push_back(gl);
    }
    if (!g.likelihoods.empty()) quantizeLikePL(g.likelihoods.data(), g.likelihoods.data() + g.likelihoods.size());
  }

  double qual = 0;
  // A zero from computeQual means no record is emitted for the site.
  if (computeQual(ref, alts, genotypes_, qual, false) == 0) return;
  int32_t shortest = ref.length;
  for (const Allele& a : alts)
    if (a.length > 0) shortest = std::min(shortest, a.length);
  ref.length -= shortest - 1;
  for (Allele& a : alts)
    if (a.length > 0) a.length -= shortest - 1;
  // emitVariant receives the kept reads' clips plus their rows in one flat array, with A values
  // per read in the same order.
  std::vector<ReadClip> clips;
  std::vector<double> lk;
  for (size_t r = 0; r < kept.size(); ++r) {
    clips.push_back(kept[r].clip);
    lk.insert(lk.end(), likelihoods_.begin() + long(r * A), likelihoods_.begin() + long((r + 1) * A));
  }
  // The variant is placed at the anchor, the base that every allele starts with.
  emitVariant(int32_t(anchor), ref, alts, genotypes_, nullptr, qual, &clips, lk.data());
}

// Registers the caller under the name GermalyxHP.
static TemplateAlgoBuilder<HiFiHPCaller> germalyxHpBuilder("GermalyxHP");
