/*
 * Parses VarCal's options, gathers one VariantDatum per input and aggregate call, tagged from the
 * resource VCFs, and recalibrates them all at once in finish(). The constructor checks the options
 * and seeds one JavaUtil::Random. The jitter, normalization noise, shuffles and both mixture
 * models draw from it, so the order of draws fixes the results for a given seed. init() opens the
 * caches, and each Engine copies them, loads one step of records at a time in exec() and converts
 * priors in done(). merge() appends the engines' data, and finish() transforms annotations and
 * runs recalibrate(). recalibrate() trains the positive model, picks the negative set by lod,
 * trains the negative model and writes the recal VCF, the tranches and optional plot data.
 */
#include "algo/varcal/VarCal.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "algo/OptionParser.h"
#include "algo/varcal/TextOutput.h"
#include "algo/varcal/Tranche.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/textutil.h"
#include "base/version.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

namespace {

// getopt reports the index of the matched entry, and the constructor reads the option's name back
// from that entry.
const OptionSpec kVarCalOptions[] = {
    {"vcf", 1, 'v', "VCF file"},
    {"var_type", 1, 0, "Variant type: SNP, INDEL, or BOTH (default: SNP)"},
    {"resource", 1, 0, "Resource VCF file name"},
    {"resource_param", 1, 0, "Resource params, must be paired with --resource"},
    {"aggregate_data", 1, 0, "Aggregate VCF file"},
    {"annotation", 1, 0, "Annotation"},
    {"tranche", 1, 0, "truth sensitivity level (default: [90,99,99.9,100])"},
    {"all_poly", 1, 0, nullptr},
    {"ignore_input_filters", 1, 0, nullptr},
    {"max_gaussians", 1, 0, "Maximum of gaussians for the positive model\n(default: 8/SNP, 4/INDEL)"},
    {"max_neg_gaussians", 1, 0, "Maximum of gaussians for the negative model (default: 2)"},
    {"srand", 1, 0, "random seed"},
    {"consistent", 0, 0, nullptr},
    {"partsize", 1, 0, nullptr},
    {"shrinkage", 1, 0, nullptr},
    {"dirichlet", 1, 0, nullptr},
    {"prior_counts", 1, 0, nullptr},
    {"max_mq", 1, 0, "Maximum MQ"},
    {"kmeans_iter", 1, 0, nullptr},
    {"max_iter", 1, 0, "Maximum of VBEM iterations (default: 150)"},
    {"min_iter", 1, 0, nullptr},
    {"min_training_variants", 1, 0, nullptr},
    {"std_thresh", 1, 0, nullptr},
    {"prob_tol", 1, 0, nullptr},
    {"min_accept_lod", 1, 0, nullptr},
    {"bad_lod_thresh", 1, 0, nullptr},
    {"tranches_file", 1, 0, "Tranches output file"},
    {"plot_sample_size", 1, 0, nullptr},
    {"plot_simu_steps", 1, 0, nullptr},
    {"plot_file", 1, 0, "Plot data output file"},
    {"target_titv", 1, 0, nullptr},
    {"iter_for_marginal", 1, 0, nullptr},
    {"iter_for_marginal_mode", 1, 0, nullptr},
    {"debug", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

const TemplateAlgoBuilder<VarCal> varCalBuilder("VarCal");

// Reads option values with the messages every option shares.
struct ValueReader {
  // Held by reference, so a reader must not outlive the string it was built from.
  const std::string& name;

  [[noreturn]] void invalid(const char* option, const char* text) const {
    throw InvalidArgument(ERROR_MESSAGE("%s: Invalid %s value %s\n", name.c_str(), option, text));
  }
  [[noreturn]] void bound(const char* option, const char* text, const std::string& why) const {
    throw InvalidArgument(ERROR_MESSAGE("%s: %s val %s is %s\n", name.c_str(), option, text, why.c_str()));
  }
  // strtol uses base 0, so hexadecimal and octal forms are accepted. Unparsable text is reported
  // as invalid. Overflow, or a value outside [lo, hi], is reported as 'not an integer >= lo' when
  // lowerBound is set and as 'out of range' otherwise.
  int64_t integer(const char* option, const char* text, int64_t lo, int64_t hi, bool lowerBound) const {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 0);
    if (end == text) invalid(option, text);
    if (errno == ERANGE || v < lo || v > hi) {
      if (lowerBound) bound(option, text, "not an integer >= " + std::to_string(lo));
      throw InvalidArgument(ERROR_MESSAGE("%s: %s val %s is out of range\n", name.c_str(), option, text));
    }
    return v;
  }
  int32_t int32(const char* option, const char* text) const {
    return int32_t(integer(option, text, INT32_MIN, INT32_MAX, false));
  }
  int32_t atLeastOne(const char* option, const char* text) const {
    return int32_t(integer(option, text, 1, INT32_MAX, true));
  }
  // parseDouble's EINVAL marks text that is not a number. Any other non-zero code is reported as
  // out of range.
  double real(const char* option, const char* text) const {
    double v = 0;
    const int32_t rc = parseDouble(text, v);
    if (rc == EINVAL) invalid(option, text);
    if (rc != 0) throw InvalidArgument(ERROR_MESSAGE("%s: %s val %s is out of range\n", name.c_str(), option, text));
    return v;
  }
  // The message gives the whole range unless hi is DBL_MAX, which marks a lower bound only. With
  // bounds 0 and DBL_MAX, the value -1 is reported as 'not a double >= 0.000000'.
  double realIn(const char* option, const char* text, double lo, double hi) const {
    double v = 0;
    const int32_t rc = parseDoubleInRange(text, lo, hi, v);
    if (rc == EINVAL) invalid(option, text);
    if (rc != 0) {
      char why[128];
      if (hi < DBL_MAX)
        std::snprintf(why, sizeof why, "out of range [%f, %f]", lo, hi);
      else
        std::snprintf(why, sizeof why, "not a double >= %f", lo);
      bound(option, text, why);
    }
    return v;
  }
};

}  // namespace

// The bytes come from /dev/urandom. A read interrupted by a signal is retried, while a failed
// open, a read error or end of file prints a message and keeps the bytes read so far.
int32_t randomSeed() {
  // A short or failed read leaves the remaining bytes zero.
  uint8_t bytes[4] = {0, 0, 0, 0};
  const int fd = ::open("/dev/urandom", O_RDONLY);
  if (fd < 0) {
    std::perror("/dev/urandom");
  } else {
    for (size_t got = 0; got < 4;) {
      const ssize_t n = ::read(fd, bytes + got, 4 - got);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        std::perror("/dev/urandom");
        break;
      }
      got += size_t(n);
    }
    ::close(fd);
  }
  // Little-endian assembly: the bytes 01 02 03 04 give 0x04030201.
  return int32_t(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24);
}

VarCal::VarCal(const AlgoContext& ctx, int32_t argc, char** argv) : Algo(ctx, argc, argv) {
  OptionParser parser;
  parser.addTable(kVarCalOptions);
  // After help is printed the constructor stops here with no option checked, and init() and
  // finish() do nothing while the help mode bit is set.
  if (printAlgoHelp(*this, parser,
                    "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                    "         --algo %s --vcf input.vcf --var_type SNP \\\n"
                    "         --resource resource.vcf --resource_param resource_params \\\n"
                    "         --annotation AN1 --annotation AN2 --plot_file plot_data_output \\\n"
                    "         --tranches_file tranches_file [algo_options] recal.vcf\n\n"))
    return;
  // Quoted so the whole command line stays one value in the VCF header.
  commandLine = "\"" + algoCommandLine(ctx, argc, argv) + "\"";

  const ValueReader read{name};
  std::string pendingResource;
  bool resourceWaiting = false;
  std::string plotSampleText = "1000", plotStepsText = "60";
  // Reset so parsing starts at the first argument, whatever an earlier getopt pass left in this
  // global.
  optind = 1;
  int index = -1;
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    // The short option 'v' stands for vcf. Long options return 0 along with their table index, and
    // any other return is rejected.
    const char* option = c == 'v' ? "vcf" : c == 0 ? kVarCalOptions[index].name : nullptr;
    if (!option) throw InvalidArgument(ERROR_MESSAGE("%s: unknown option", name.c_str()));
    const std::string o = option;
    const char* text = optarg;
    if (o == "vcf") {
      if (!checkVcfAgainstReference(ctx.reference, text, 1))
        throw InvalidArgument(
            ERROR_MESSAGE("%s: Contigs in vcf %s are not compatible with reference", name.c_str(), text));
      vcfPath = text;
    } else if (o == "var_type") {
      // BOTH is the union of the two class bits, so collect() keeps calls of either kind.
      if (strcasecmp(text, "SNP") == 0)
        varType = kClassSnp;
      else if (strcasecmp(text, "INDEL") == 0)
        varType = kClassIndel;
      else if (strcasecmp(text, "BOTH") == 0)
        varType = kClassSnp | kClassIndel;
      else
        read.invalid(option, text);
      // Kept as typed. It appears in error messages and in the plot section headers.
      varTypeName = text;
    } else if (o == "resource") {
      // Each --resource must get its --resource_param before the next --resource. The pair (path,
      // params) is parsed later, in init().
      if (resourceWaiting)
        throw InvalidArgument(ERROR_MESSAGE("%s: --resource_param need follow --resource", name.c_str()));
      if (!checkVcfAgainstReference(ctx.reference, text, 0))
        throw InvalidArgument(
            ERROR_MESSAGE("%s: Contigs in vcf %s are not compatible with reference", name.c_str(), text));
      pendingResource = text;
      resourceWaiting = true;
    } else if (o == "resource_param") {
      if (!resourceWaiting)
        throw InvalidArgument(ERROR_MESSAGE("%s: --resource_param need follow --resource", name.c_str()));
      resourceSpecs.emplace_back(pendingResource, text);
      resourceWaiting = false;
    } else if (o == "aggregate_data") {
      aggregatePaths.push_back(text);
    } else if (o == "annotation") {
      // Duplicates are refused because every annotation becomes one dimension of the models.
      if (std::find(annotations.begin(), annotations.end(), text) != annotations.end())
        throw InvalidArgument(ERROR_MESSAGE("%s: --annotation %s duplicated", name.c_str(), text));
      annotations.push_back(text);
    } else if (o == "tranche") {
      tranches.push_back(read.realIn(option, text, 0, 100));
    } else if (o == "all_poly") {
      if (parseBool(text, allPoly) != 0) read.invalid(option, text);
    } else if (o == "ignore_input_filters") {
      // Entries of "." are dropped from the comma-separated list.
      std::vector<std::string> names;
      splitAtSeparator(text, ",", names);
      for (const std::string& n : names)
        if (n != ".") ignoredFilters.insert(n);
    } else if (o == "max_gaussians") {
      param.maxGaussians = read.atLeastOne(option, text);
    } else if (o == "max_neg_gaussians") {
      param.maxNegGaussians = read.atLeastOne(option, text);
    } else if (o == "srand") {
      // 0 leaves the seed to be drawn from /dev/urandom once all options are read.
      seed = read.integer(option, text, LONG_MIN, LONG_MAX, false);
    } else if (o == "consistent") {
      param.consistent = 1;
    } else if (o == "partsize") {
      param.partSize = read.atLeastOne(option, text);
    } else if (o == "shrinkage") {
      param.shrinkage = read.real(option, text);
    } else if (o == "dirichlet") {
      param.dirichlet = read.real(option, text);
    } else if (o == "prior_counts") {
      param.priorCounts = read.real(option, text);
    } else if (o == "max_mq") {
      param.maxMQ = read.realIn(option, text, 0, DBL_MAX);
    } else if (o == "kmeans_iter") {
      param.kmeansIter = read.int32(option, text);
    } else if (o == "max_iter") {
      // Training ends with an update from the last expectation step, so at
      // least one iteration must run.
      param.maxIter = read.atLeastOne(option, text);
    } else if (o == "min_iter") {
      param.minIter = read.int32(option, text);
    } else if (o == "min_training_variants") {
      param.minTrainingVariants = read.int32(option, text);
    } else if (o == "std_thresh") {
      param.stdThresh = read.realIn(option, text, 0, DBL_MAX);
    } else if (o == "prob_tol") {
      param.probTol = read.realIn(option, text, 0, DBL_MAX);
    } else if (o == "min_accept_lod") {
      param.minAcceptLod = read.real(option, text);
    } else if (o == "bad_lod_thresh") {
      param.badLodThresh = read.real(option, text);
    } else if (o == "tranches_file") {
      tranchesFile = text;
    } else if (o == "plot_sample_size") {
      // The text is kept so the check below, run only once a plot file is known, can quote it.
      plotSampleSize = read.int32(option, text);
      plotSampleText = text;
    } else if (o == "plot_simu_steps") {
      plotSimuSteps = read.int32(option, text);
      plotStepsText = text;
    } else if (o == "plot_file") {
      plotFile = text;
    } else if (o == "target_titv") {
      targetTiTv = read.realIn(option, text, 0, DBL_MAX);
    } else if (o == "iter_for_marginal") {
      param.iterForMarginal = read.int32(option, text);
    } else if (o == "iter_for_marginal_mode") {
      param.iterForMarginalMode = read.int32(option, text);
    } else if (o == "debug") {
      param.debug = read.int32(option, text);
    }
  }
  // A final --resource with no --resource_param after it is refused.
  if (resourceWaiting)
    throw InvalidArgument(ERROR_MESSAGE("%s: --resource_param need follow --resource", name.c_str()));
  // A negative count is replaced by 4 when INDEL alone is modelled and by 8 for SNP or BOTH.
  if (param.maxGaussians < 0) param.maxGaussians = varType == kClassIndel ? 4 : 8;
  std::fprintf(stderr, "maxGaussians = %d\n", param.maxGaussians);
  // Exactly one positional argument must remain: the recal VCF path.
  if (optind >= argc) throw InvalidArgument(ERROR_MESSAGE("%s: missing output file", name.c_str()));
  if (optind + 1 < argc) throw InvalidArgument(ERROR_MESSAGE("%s: extra argument after output", name.c_str()));
  if (!ctx.reference) throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference", name.c_str()));
  if (vcfPath.empty()) throw InvalidArgument(ERROR_MESSAGE("%s: missing input vcf file", name.c_str()));
  if (resourceSpecs.empty())
    throw InvalidArgument(ERROR_MESSAGE("%s: missing options --resource and --resource_param", name.c_str()));
  if (tranchesFile.empty()) throw InvalidArgument(ERROR_MESSAGE("%s: missing option --tranches_file", name.c_str()));
  if (annotations.empty()) throw InvalidArgument(ERROR_MESSAGE("%s: missing option --annotation", name.c_str()));
  // With 3 annotations, prior_counts must exceed 3.
  if (double(annotations.size()) >= param.priorCounts)
    throw InvalidArgument(ERROR_MESSAGE(
        "%s: prior_counts %d must be bigger than number of annotations %d. Please increase prior_counts.\n",
        name.c_str(), int(param.priorCounts), int(annotations.size())));
  // The plot grid divides its ranges by the step count and takes its ranges
  // from the sample, so both must hold at least one.
  if (!plotFile.empty()) {
    // bound() reuses the kept option text so the message shows the value as given.
    if (plotSampleSize < 1) read.bound("plot_sample_size", plotSampleText.c_str(), "not an integer >= 1");
    if (plotSimuSteps < 1) read.bound("plot_simu_steps", plotStepsText.c_str(), "not an integer >= 1");
  }
  outputPath = argv[optind];
  checkOutputFolder(outputPath);
  checkOutputFolder(tranchesFile);
  if (!plotFile.empty()) checkOutputFolder(plotFile);
  ctx.reference->getContigs(contigs, contigIndex);
  // Only a seed of 0 is replaced, so any non-zero --srand reproduces a run.
  if (seed == 0) seed = int64_t(randomSeed());
  random = std::make_unique<JavaUtil::Random>(seed);
  // The first training draw comes 801 steps after seeding.
  for (int i = 0; i < 801; ++i) random->next(32);
}

VarCal::~VarCal() = default;

// The text before the first comma names the resource. The rest is comma-separated key=value pairs:
// known, training, bad, truth and consensus take booleans, prior takes a double, other keys are
// ignored, and a value that fails to parse throws. For example
// "r1,training=true,truth=true,prior=15" sets training and truth and a prior of 15.
void VarCal::Resource::parse(Resource& resource, const std::string& path, const std::string& text) {
  const size_t comma = text.find(',');
  if (comma == std::string::npos)
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to parse training data source %s\n", "VarCal", text.c_str()));
  resource.name = text.substr(0, comma);
  std::map<std::string, std::string> items;
  parseKeyValueMap(text.substr(comma + 1), ",", "=", items);
  for (const auto& [key, value] : items) {
    bool* flag = key == "known"      ? &resource.known
                 : key == "training" ? &resource.training
                 : key == "bad"      ? &resource.bad
                 : key == "truth"    ? &resource.truth
                 : key == "consensus" ? &resource.consensus
                                      : nullptr;
    int32_t rc = 0;
    if (flag)
      rc = parseBool(value.c_str(), *flag);
    else if (key == "prior")
      rc = parseDouble(value.c_str(), resource.prior);
    if (rc != 0)
      throw RuntimeError(
          ERROR_MESSAGE("%s: Invalid %s value %s\n", "resource_param", key.c_str(), value.c_str()));
  }
  // The cache is opened on the resource's VCF path.
  resource.cache = std::make_unique<VCFCache>(path.c_str());
}

// The caches are opened only after every option has been checked. Engines copy what is opened
// here, so this must precede createEngine().
void VarCal::init() {
  Algo::init();
  if (modeMask & (1u << kModeHelp)) return;
  for (const std::string& p : aggregatePaths) aggregateCaches.push_back(std::make_unique<VCFCache>(p.c_str()));
  for (const auto& [path, text] : resourceSpecs) {
    resources.emplace_back();
    Resource::parse(resources.back(), path, text);
  }
  inputCache = std::make_unique<VCFCache>(vcfPath.c_str());
}

Algo::Engine* VarCal::createEngine(const AlgoContext& walkerContext) { return new Engine(walkerContext, this); }

// Each engine owns copies of every cache. Resources are rebuilt field by field because Resource
// holds its cache in a unique_ptr, which cannot be copied.
VarCal::Engine::Engine(const AlgoContext& ctx, VarCal* algo) : Algo::Engine(ctx, algo), varcal_(algo) {
  for (const auto& c : algo->aggregateCaches) aggregateCaches_.push_back(std::make_unique<VCFCache>(*c));
  for (const Resource& r : algo->resources) {
    resources_.emplace_back();
    Resource& copy = resources_.back();
    copy.cache = std::make_unique<VCFCache>(*r.cache);
    copy.known = r.known, copy.training = r.training, copy.bad = r.bad, copy.truth = r.truth;
    copy.consensus = r.consensus, copy.prior = r.prior, copy.name = r.name;
  }
  if (algo->inputCache) inputCache_ = std::make_unique<VCFCache>(*algo->inputCache);
}

// Every cache is pointed at the shard's contig before exec() loads records from it.
void VarCal::Engine::begin() {
  Algo::Engine::begin();
  const char* contig = ctx->shard.contig;
  for (auto& c : aggregateCaches_) c->setContig(contig);
  for (auto& r : resources_) r.cache->setContig(contig);
  if (inputCache_) inputCache_->setContig(contig);
}

// A call whose class has the indel bit counts as an indel, otherwise as a SNP, and kinds outside
// varType are dropped. With var_type SNP, a site mixing a SNP and an indel counts as an indel and
// is skipped. Calls that fillVariantDatum rejects are skipped too.
void VarCal::Engine::collect(uint32_t start, uint32_t end, const std::vector<const VCFCache::Event*>& records,
                             bool aggregate) {
  for (const VCFCache::Event* e : records) {
    if (e->pos < start || e->pos >= end) continue;  // taken in the step of its start
    VariantDatum d;
    d.aggre = aggregate;
    d.variantClass = int16_t(classifyAlleles(e->column(3), e->column(4), &d.altCount));
    // Class 0 is neither kind and is never kept.
    if (d.variantClass == 0) continue;
    const int kind = (d.variantClass & kClassIndel) ? kClassIndel : kClassSnp;
    if (!(kind & varcal_->varType)) continue;
    if (!fillVariantDatum(*e, d, &varcal_->annotations, varcal_->contigIndex, &varcal_->ignoredFilters,
                          varcal_->param.debug))
      continue;
    data_.push_back(std::move(d));
  }
}

void VarCal::Engine::exec(int32_t pos, int32_t end) {
  lo = end;  // no reads are needed
  if (!inputCache_) return;
  const uint32_t s = uint32_t(pos), e = uint32_t(end);
  // Calls of earlier steps start before this one, where no resource record
  // of this step can start: only this step's calls are looked up.
  const size_t first = data_.size();
  events_.clear();
  inputCache_->load(s, e);
  inputCache_->get(s, e, events_);
  collect(s, e, events_, false);
  for (auto& c : aggregateCaches_) {
    events_.clear();
    c->load(s, e);
    c->get(s, e, events_);
    collect(s, e, events_, true);
  }
  // A multimap, because several calls can share a position, such as an input call and an aggregate
  // call.
  std::multimap<uint32_t, size_t> byPosition;
  for (size_t i = first; i < data_.size(); ++i) byPosition.emplace(data_[i].pos, i);
  for (Resource& r : resources_) {
    events_.clear();
    r.cache->load(s, e);
    r.cache->get(s, e, events_);
    for (const VCFCache::Event* ev : events_) {
      const auto range = byPosition.equal_range(ev->pos);
      // Resource records at positions with no call of this step are ignored.
      if (range.first == range.second) continue;
      const int cls = classifyAlleles(ev->column(3), ev->column(4), nullptr);
      const char* filter = ev->column(6);
      // A missing filter, ".", or PASS in any case counts as passing.
      const bool passing = !*filter || std::strcmp(filter, ".") == 0 || strcasecmp(filter, "PASS") == 0;
      for (auto it = range.first; it != range.second; ++it) {
        VariantDatum& d = data_[it->second];
        // bad is taken from any resource record at the position, whatever its kind or filter. The
        // other flags need a record of the same kind (SNP or indel) that passes its filters. The
        // prior becomes the largest of the current prior and those of matching resources.
        d.bad |= r.bad;
        const bool matches = cls != 0 && (cls & kClassIndel) == (d.variantClass & kClassIndel) && passing;
        if (!matches) continue;
        d.known |= r.known;
        d.truth |= r.truth;
        d.training |= r.training;
        d.prior = std::max(r.prior, d.prior);
      }
    }
  }
}

Algo::Result* VarCal::Engine::done() {
  // Phred priors become the log10 odds that enter the VQSLOD.
  for (VariantDatum& d : data_) {
    // For a Phred prior of 20, a = 0.99 and the result is log10(0.99) - log10(0.01), about 1.996.
    const double a = 1 - std::pow(10.0, -d.prior / 10);
    d.prior = std::log10(a) - std::log10(1 - a);
  }
  auto* r = new Result;
  r->data = std::move(data_);
  // Cleared because a moved-from vector's contents are unspecified, and the engine may collect
  // again.
  data_.clear();
  return r;
}

// The result is owned and deleted here whatever its type. Data is appended in merge order, and
// finish() draws noise call by call in that order, so the merge order shapes the draws.
void VarCal::merge(const Shard&, Algo::Result* result) {
  std::unique_ptr<Algo::Result> owned(result);
  auto* r = dynamic_cast<Result*>(result);
  if (!r) return;
  data.insert(data.end(), std::make_move_iterator(r->data.begin()), std::make_move_iterator(r->data.end()));
}

void VarCal::finish() {
  if (modeMask & (1u << kModeHelp)) return;
  std::fprintf(stderr, "data size = %lu\n", (unsigned long)data.size());
  // Only values within 0.01 of zero in these annotations get noise of standard deviation 0.01.
  static const char* const kJittered[] = {"HaplotypeScore", "FS", "InbreedingCoeff", "SQR"};
  std::vector<size_t> jitter;
  for (const char* j : kJittered)
    for (size_t k = 0; k < annotations.size(); ++k)
      if (strcasecmp(annotations[k].c_str(), j) == 0) jitter.push_back(k);
  // With MQ named more than once, the last occurrence is the one transformed.
  int64_t mqIndex = -1;
  for (size_t k = 0; k < annotations.size(); ++k)
    if (strcasecmp(annotations[k].c_str(), "MQ") == 0) mqIndex = int64_t(k);
  const double m = param.maxMQ;
  // c is the logit of the maximum itself. For a maximum of 60, c = ln(60.01 / 0.01), about 8.70.
  const double c = m > 0 ? std::log((m + 0.01) / 0.01) : 0;
  double maxSeen = 0;
  // Annotations that pile up on one value would give singular covariances:
  // a little noise spreads them.
  for (VariantDatum& d : data) {
    for (size_t k : jitter)
      if (!std::isnan(d.x[k]) && std::fabs(d.x[k]) < 0.01) d.x[k] += 0.01 * random->nextGaussian();
    if (mqIndex < 0) continue;
    double& v = d.x[size_t(mqIndex)];
    // A negative maximum leaves MQ untouched. A maximum of 0 skips the transform and only spreads
    // values near zero, with a standard deviation of 0.05.
    if (std::isnan(v) || m < 0) continue;
    if (m == 0) {
      if (std::fabs(v) < 0.01) v += 0.05 * random->nextGaussian();
      continue;
    }
    maxSeen = std::max(maxSeen, v);
    // MQ above the maximum (plus 1e-6) becomes NaN and is treated as missing from then on.
    if (v >= m + 1e-6) {
      v = NAN;
      continue;
    }
    // Logit on (0, m): with m = 60, MQ 30 maps to 0 and MQ 60 maps to c, where the noise below
    // spreads the pile.
    v = std::log((v + 0.01) / (m + 0.01 - v));
    if (std::fabs(v - c) < 0.01) v += 0.05 * random->nextGaussian();
  }
  if (m > 0 && maxSeen >= m + 1e-6)
    std::fprintf(stderr, "maximum values of MQ in the vcf files is %f, bigger than --max_mq %f\n", maxSeen, m);
  recalibrate();
  // The caches are released once the outputs are written.
  aggregateCaches.clear();
  resources.clear();
  inputCache.reset();
}

// A std::domain_error from a model step becomes a RuntimeError naming the model, the var type and
// the annotations. Other exceptions pass through unchanged.
void VarCal::explainSingular(const std::function<void()>& step, const std::string& name, const char* which,
                             const std::string& varTypeName, const std::vector<std::string>& annotations) {
  try {
    step();
  } catch (const std::domain_error& e) {
    std::string list;
    for (const std::string& a : annotations) list += (list.empty() ? "" : ",") + a;
    throw RuntimeError(ERROR_MESSAGE("%s: %s in the %s model of var_type %s over annotations %s\n", name.c_str(),
                                     e.what(), which, varTypeName.c_str(), list.c_str()));
  }
}

void VarCal::trainModel(GaussianMixtureModel& model, std::vector<Datum*>& list, const char* which) const {
  explainSingular([&] { model.train(list); }, name, which, varTypeName, annotations);
}

void VarCal::evaluateModel(GaussianMixtureModel& model, std::vector<Datum*>& list, bool negative,
                           const char* which) const {
  explainSingular([&] { model.evaluate(list, negative); }, name, which, varTypeName, annotations);
}

// Each annotation's mean and population standard deviation (dividing by n) come from training
// calls where absent(k) is false.
void VarCal::normalizeAnnotations() {
  const size_t D = annotations.size();
  means.assign(D, NAN);
  sigmas.assign(D, NAN);
  for (size_t k = 0; k < D; ++k) {
    double sum = 0;
    int64_t n = 0;
    for (const VariantDatum& d : data)
      if (d.training && !d.absent(k)) sum += d.x[k], ++n;
    // When n is 0 this is 0/0; the n tests below store NaN instead.
    const double mean = sum / double(n);
    double ss = 0;
    for (const VariantDatum& d : data)
      if (d.training && !d.absent(k)) ss += (d.x[k] - mean) * (d.x[k] - mean);
    means[k] = n ? mean : NAN;
    sigmas[k] = n ? std::sqrt(ss / double(n)) : NAN;
  }
  // Absent values become noise of standard deviation 0.1 around zero, and the others become
  // z-scores. Draws follow annotation order, then call order.
  for (size_t k = 0; k < D; ++k)
    for (VariantDatum& d : data)
      d.x[k] = d.absent(k) ? 0.1 * random->nextGaussian() : (d.x[k] - means[k]) / sigmas[k];
  for (size_t k = 0; k < D; ++k) {
    if (param.debug)
      std::fprintf(stderr, "an[%d] %s: mean = %f sigma = %f\n", int(k), annotations[k].c_str(), means[k], sigmas[k]);
    if (std::isnan(means[k]))
      throw RuntimeError(ERROR_MESSAGE(
          "There is no training data for annotation %s for var_type %s. Please remove %s from annotations\n",
          annotations[k].c_str(), varTypeName.c_str(), annotations[k].c_str()));
    if (sigmas[k] < 1e-5)
      throw RuntimeError(ERROR_MESSAGE(
          "Training data is constant for annotation %s for var_tpe %s. Please remove %s from annotations\n",
          annotations[k].c_str(), varTypeName.c_str(), annotations[k].c_str()));
  }
  // A call with any |z| above std_thresh is an outlier and leaves both training sets.
  for (VariantDatum& d : data)
    for (size_t k = 0; k < D; ++k)
      if (std::fabs(d.x[k]) > param.stdThresh) d.outlier = true;
  // Annotations whose training mean lies farthest from the other calls'
  // come first.
  std::vector<std::pair<double, size_t>> keys;
  for (size_t k = 0; k < D; ++k) {
    double sum = 0;
    int64_t n = 0;
    for (const VariantDatum& d : data)
      if (!d.training && !d.absent(k)) sum += d.x[k], ++n;
    const double u = n ? sum / double(n) : NAN;
    keys.emplace_back(-std::fabs(means[k] - u), k);
  }
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    // NaN keys compare as neither smaller nor larger; order them by index.
    if (a.first < b.first) return true;
    if (b.first < a.first) return false;
    return a.second < b.second;
  });
  // One permutation is applied to the names, means, sigmas and every call's values and missing
  // flags, so column k refers to one annotation everywhere.
  auto permute = [&](auto& v) {
    auto copy = v;
    for (size_t k = 0; k < D; ++k) v[k] = copy[keys[k].second];
  };
  permute(annotations);
  permute(means);
  permute(sigmas);
  for (VariantDatum& d : data) {
    permute(d.x);
    permute(d.missing);
  }
  if (param.debug) {
    std::fprintf(stderr, "reorder annotations by order of ");
    for (size_t k = 0; k < D; ++k) std::fprintf(stderr, "%s(%f) ", annotations[k].c_str(), sigmas[k]);
    std::fprintf(stderr, "\n");
  }
}

namespace {

// Each position i is swapped with one drawn from i..n-1, using one nextDouble per step. With n = 3
// and draws 0.5 then 0.9: i = 0 has r = 3 and j = 1, swapping entries 0 and 1; i = 1 has r = 2 and
// j = 1, swapping entries 1 and 2. The % r keeps j below r should the product round up to r.
template <class T>
void shuffle(std::vector<T>& list, JavaUtil::Random& random) {
  const size_t n = list.size();
  if (n < 2) return;
  for (size_t i = 0; i + 1 < n; ++i) {
    const size_t r = n - i;
    const size_t j = size_t(r * random.nextDouble()) % r;
    std::swap(list[i], list[i + j]);
  }
}

}  // namespace

void VarCal::fail() {
  // Nothing is written; the other algorithms of the run still finish and
  // close their outputs before the run ends with exitStatus().
  std::fputs(ERROR_FORMAT("VarCal failed\n"), stderr);
  failed = true;
}

void VarCal::recalibrate() {
  // With no calls, the recal VCF and tranches file are still written, empty, and so is the plot
  // file when one is asked for.
  if (data.empty()) {
    writeRecalFile({});
    writeTranches({});
    if (!plotFile.empty()) TextOutput(plotFile).close(name.c_str());
    std::fprintf(stderr, "could not find training data. Skip the recalibration.\n");
    return;
  }
  const size_t D = annotations.size();
  for (VariantDatum& d : data) {
    // Missing flags are taken before normalization, which overwrites NaN values with noise.
    d.missing.assign(D, 0);
    for (size_t k = 0; k < D; ++k) d.missing[k] = std::isnan(d.x[k]);
  }
  normalizeAnnotations();
  std::vector<Datum*> scored, positive, negative;
  for (VariantDatum& d : data) {
    scored.push_back(&d);
    if (d.training && !d.outlier) positive.push_back(&d);
  }
  std::fprintf(stderr, "positive training data size %lu%s\n", (unsigned long)positive.size(),
               param.minTrainingVariants > int64_t(positive.size()) ? " (Warning: too few training variant sites!)"
                                                                    : "");
  // A model fitted to nothing would score every call with its random
  // start: refuse instead.
  if (positive.empty())
    throw RuntimeError(ERROR_MESSAGE(
        "%s: The positive training set of var_type %s is empty: no call within --std_thresh is at a training site\n",
        name.c_str(), varTypeName.c_str()));
  // The dimension is taken from the first call; every call carries one value per annotation.
  GaussianMixtureModel positiveModel(param.maxGaussians, int32_t(data.front().x.size()), param, random.get());
  positiveModel.pool = ctx->pool;
  trainModel(positiveModel, positive, "positive");
  evaluateModel(positiveModel, scored, false, "positive");
  // Scores left unset by an unusable model must not choose the negative set.
  if (!positiveModel.usable) return fail();
  scored.clear();
  for (VariantDatum& d : data) {
    // Only calls with a finite lod below bad_lod_thresh that are not outliers form the negative
    // set, and each is marked bad, which the recal VCF reports as NEGATIVE_TRAIN_SITE.
    if (!d.outlier && std::isfinite(d.lod) && d.lod < param.badLodThresh) {
      d.bad = true;
      negative.push_back(&d);
    }
    // Aggregate calls help train but are dropped here, so the negative evaluation, culprits, recal
    // VCF and tranches cover input calls only.
    if (!d.aggre) scored.push_back(&d);
  }
  std::fprintf(stderr, "negative training data size %lu\n", (unsigned long)negative.size());
  if (negative.empty())
    throw RuntimeError(ERROR_MESSAGE(
        "%s: The negative training set of var_type %s is empty: no call scores below --bad_lod_thresh %f\n",
        name.c_str(), varTypeName.c_str(), param.badLodThresh));
  // The negative model never has more components than the positive one.
  GaussianMixtureModel negativeModel(std::min(param.maxGaussians, param.maxNegGaussians),
                                     int32_t(data.front().x.size()), param, random.get());
  negativeModel.pool = ctx->pool;
  trainModel(negativeModel, negative, "negative");
  evaluateModel(negativeModel, scored, true, "negative");
  if (!negativeModel.usable) return fail();
  findCulprits(scored, &positiveModel, &negativeModel);
  std::vector<const VariantDatum*> list;
  for (Datum* d : scored) list.push_back(static_cast<const VariantDatum*>(d));
  writeRecalFile(list);
  // Starting at DBL_MAX and -DBL_MAX, the bounds are replaced by the first call's lod.
  double lo = DBL_MAX, hi = -DBL_MAX;
  for (const VariantDatum* d : list) lo = std::min(lo, d->lod), hi = std::max(hi, d->lod);
  if (param.debug)
    std::fprintf(stderr, "srand %ld training size %ld/%ld vqslod range [%.4f, %.4f]\n", (long)seed,
                 (long)positive.size(), (long)negative.size(), lo, hi);
  writeTranches(list);

  // The plot sample takes up to plot_sample_size calls from each shuffled list. A call can sit in
  // both training lists, so sorting by address and unique() drop repeats before a final shuffle.
  std::vector<VariantDatum*> others, pos, neg;
  for (VariantDatum& d : data)
    if (!d.training && !d.bad && !d.outlier) others.push_back(&d);
  for (Datum* d : positive) pos.push_back(static_cast<VariantDatum*>(d));
  for (Datum* d : negative) neg.push_back(static_cast<VariantDatum*>(d));
  shuffle(others, *random);
  shuffle(pos, *random);
  shuffle(neg, *random);
  std::vector<VariantDatum*> sample;
  for (auto* l : {&others, &pos, &neg})
    for (size_t i = 0; i < l->size() && int64_t(i) < plotSampleSize; ++i) sample.push_back((*l)[i]);
  std::sort(sample.begin(), sample.end());
  sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
  shuffle(sample, *random);
  if (!plotFile.empty()) writePlotData(sample, positiveModel, negativeModel);
}

// Each scored call becomes one record with REF N and ALT <VQSR>. A call at 0-based position 99
// with a reference length of 1 is written at POS 100 with END=100.
void VarCal::writeRecalFile(const std::vector<const VariantDatum*>& list) {
  VCFWriter writer(name.c_str());
  writer.open(outputPath.c_str());
  VCFHeader header;
  header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
  header.addInfo("NEGATIVE_TRAIN_SITE", "0", "Flag",
                 "\"This variant was used to build the negative training set of bad variants\"");
  header.addInfo("POSITIVE_TRAIN_SITE", "0", "Flag",
                 "\"This variant was used to build the positive training set of good variants\"");
  header.addInfo("VQSLOD", "1", "Float",
                 "\"Log odds ratio of being a true variant versus being false under the trained gaussian mixture "
                 "model\"");
  header.addInfo("culprit", "1", "String",
                 "\"The annotation which was the worst performing in the Gaussian mixture model, likely the reason "
                 "why the variant was filtered out\"");
  header.addCommandLine(name, commandLine);
  header.setContigs(contigs, ctx->reference->build.c_str());
  header.addMeta("reference", ("file://" + ctx->reference->path).c_str());
  if (writer.index) writer.index->setContigs(contigs);
  writer.writeHeader(header);
  // -2 matches no contig index, so the first call always begins a contig. A contig of -1 gets an
  // empty name and "." as CHROM.
  int32_t current = -2;
  for (const VariantDatum* d : list) {
    if (d->contig != current) {
      current = d->contig;
      writer.beginContig(current >= 0 ? contigs[current].name : "");
    }
    const char* contig = current >= 0 ? contigs[current].name : ".";
    VCFWriter::RecordScope record(writer, d->pos, d->pos + uint32_t(d->refLength));
    std::string info = "END=" + std::to_string(int64_t(d->pos) + d->refLength);
    if (d->bad) info += ";NEGATIVE_TRAIN_SITE";
    if (d->training) info += ";POSITIVE_TRAIN_SITE";
    char lod[64];
    std::snprintf(lod, sizeof lod, ";VQSLOD=%.4f", d->lod);
    info += lod;
    // A negative culprit index prints NULL.
    info += ";culprit=" + (d->culprit >= 0 ? annotations[size_t(d->culprit)] : std::string("NULL"));
    record.printf("%s\t%d\t.\tN\t<VQSR>\t.\t.\t%s\n", contig, int(d->pos + 1), info.c_str());
  }
  writer.close();
}

void VarCal::writeTranches(const std::vector<const VariantDatum*>& list) {
  if (tranchesFile.empty()) return;
  // computeTranches sorts the targets, so the order of this default does not matter.
  if (tranches.empty()) tranches = {100, 99.9, 99, 90};
  writeTranchesFile(computeTranches(list, tranches, varType), tranchesFile, name.c_str());
}

void VarCal::writePlotData(std::vector<VariantDatum*>& sample, GaussianMixtureModel& positive,
                           GaussianMixtureModel& negative) {
  const size_t D = annotations.size();
  std::vector<std::string> names = annotations;
  // With a positive max_mq the column holds the logit transform, and it is labelled logit_MQ.
  if (param.maxMQ > 0)
    for (std::string& n : names)
      if (strcasecmp(n.c_str(), "MQ") == 0) n = "logit_MQ";
  // The ranges are taken in normalized units, before the sample is turned back into raw values
  // below.
  std::vector<double> lo(D, DBL_MAX), hi(D, -DBL_MAX);
  for (const VariantDatum* d : sample)
    for (size_t k = 0; k < D; ++k) lo[k] = std::min(lo[k], d->x[k]), hi[k] = std::max(hi[k], d->x[k]);
  for (VariantDatum* d : sample)
    for (size_t k = 0; k < D; ++k) d->x[k] = d->x[k] * sigmas[k] + means[k];
  const int32_t steps = plotSimuSteps;
  // steps + 1 points per axis: with 60 steps, a 61 by 61 grid of 3721 points.
  std::vector<Datum> grid(size_t(steps + 1) * size_t(steps + 1));
  for (Datum& g : grid) g.resize(D);
  std::vector<Datum*> gridList;
  for (Datum& g : grid) gridList.push_back(&g);
  TextOutput out(plotFile);
  FILE* f = out.file();
  for (size_t i = 0; i < D; ++i) {
    for (size_t j = i + 1; j < D; ++j) {
      for (int32_t g = 0; g <= steps; ++g)
        for (int32_t h = 0; h <= steps; ++h) {
          Datum& p = grid[size_t(g) * size_t(steps + 1) + size_t(h)];
          p.prior = 0;
          std::fill(p.x.begin(), p.x.end(), 0.0);
          // Each grid point gives only annotations i and j, and marks every other one missing.
          std::fill(p.missing.begin(), p.missing.end(), 1);
          p.missing[i] = p.missing[j] = 0;
          // Point g of a range from -2 to 2 with 60 steps lies at -2 + g * 4/60.
          p.x[i] = lo[i] + g * (hi[i] - lo[i]) / steps;
          p.x[j] = lo[j] + h * (hi[j] - lo[j]) / steps;
        }
      evaluateModel(positive, gridList, false, "positive");
      evaluateModel(negative, gridList, true, "negative");
      // Converting the grid in place is harmless because every point is rebuilt for the next pair.
      for (Datum& p : grid)
        for (size_t k = 0; k < D; ++k) p.x[k] = p.x[k] * sigmas[k] + means[k];
      std::fprintf(f, "#%s_vqsr_data_%d_%d\n%s,%s,outcome,training,known\n", varTypeName.c_str(), int(i), int(j),
                   names[i].c_str(), names[j].c_str());
      for (const VariantDatum* d : sample) {
        // Only training or bad calls are listed. The outcome is -1 when the lod falls below
        // bad_lod_thresh.
        if (!d->bad && !d->training) continue;
        std::fprintf(f, "%.4f,%.4f,%d,%d,%d\n", d->x[i], d->x[j], d->lod < param.badLodThresh ? -1 : 1,
                     d->bad ? -1 : 1, d->known ? 1 : -1);
      }
      std::fprintf(f, "#%s_vqsr_simu_%d_%d\n%s,%s,lod\n", varTypeName.c_str(), int(i), int(j), names[i].c_str(),
                   names[j].c_str());
      for (const Datum& p : grid) {
        // Grid scores are clamped to [-4, 4], and a NaN score is shown as 4.
        const double lod = std::isnan(p.lod) ? 4.0 : std::max(-4.0, std::min(4.0, p.lod));
        std::fprintf(f, "%.4f,%.4f,%.4f\n", p.x[i], p.x[j], lod);
      }
    }
  }
  out.close(name.c_str());
}
