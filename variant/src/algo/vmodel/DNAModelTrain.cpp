// DNAModelTrain: options, input checks, the hyper-parameter file, the model
// stencil, packaging, the row files and the training driver.  The engine
// that writes the rows is in DNAModelTrainEngine.cpp.
#include "algo/vmodel/DNAModelTrain.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "algo/OptionParser.h"
#include "algo/vmodel/ModelFile.h"
#include "algo/vmodel/ModelTrainer.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/textutil.h"
#include "readdata/io/TempRegistry.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFRecord.h"

using nlohmann::json;

namespace {

// Options with code 0 (out_mat, holdout) have no short letter and are told apart by their long
// name through the index that getopt returns.
const OptionSpec kTrainOptions[] = {
    {"truth", 1, 't', "Truth File"},
    {"vcf", 1, 'v', "Input VCF file for model prediction"},
    {"param", 1, 'p', nullptr},
    {"model", 1, 'm', "Model Stencil"},
    {"weight", 1, 'w', "Sample weights"},
    {"hyper_param", 1, 'h', "Model hyperparameters"},
    {"out_mat", 1, 0, nullptr},
    {"holdout", 1, 0, "The holdout chromosome for testing"},
    {nullptr, 0, 0, nullptr},
};

// The keys a hyper-parameter file may set; others are read and kept but do
// not reach the booster.
const char* const kTunableParams[] = {"early_stopping_round", "num_trees",       "learning_rate", "num_leaves",
                                      "feature_fraction",     "bagging_freq",    "bagging_fraction", "seed"};

// The registry hides names whose builder tag starts with '_' from listings;
// the algorithm still runs under its own name.
class HiddenTrainBuilder : public AlgoBuilder {
 public:
  HiddenTrainBuilder() : AlgoBuilder("_DNAModelTrain") { registerAlgo("DNAModelTrain", this); }
  Algo* create(const AlgoContext& ctx, int32_t argc, char** argv) const override {
    return new DNAModelTrain(ctx, argc, argv);
  }
};
// Building this object during static initialisation registers the algorithm before any option is
// parsed.
const HiddenTrainBuilder trainBuilder;

// ok is false only when the file cannot be opened; an empty readable file gives ok true and an
// empty string, which the JSON parse then rejects.
std::string readWholeFile(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = bool(in);
  std::ostringstream s;
  if (ok) s << in.rdbuf();
  return s.str();
}

// An array of strings, or a type error naming the key.
std::vector<std::string> stringList(const json& value, const char* key) {
  // Thrown as nlohmann's type error 302 so that callers catch it with the library's own errors and
  // report it through jsonReason.
  if (!value.is_array()) throw json::type_error::create(302, std::string(key) + " is not an array of strings", nullptr);
  std::vector<std::string> out;
  for (const json& v : value) {
    if (!v.is_string()) throw json::type_error::create(302, std::string(key) + " is not an array of strings", nullptr);
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::string stringValue(const json& value, const char* key) {
  if (!value.is_string()) throw json::type_error::create(302, std::string(key) + " is not a string", nullptr);
  return value.get<std::string>();
}

// nlohmann's message without its "[json.exception...] " tag.
std::string jsonReason(const json::exception& e) {
  std::string what = e.what();
  // For example, "[json.exception.type_error.302] SNP_features is not an array of strings" becomes
  // "SNP_features is not an array of strings".
  size_t close = what.find("] ");
  return close == std::string::npos ? what : what.substr(close + 2);
}

void removeIfListed(const std::string& path) {
  // When the registry call fails for any reason other than ENOENT, the file is removed directly.
  if (removeTempFile(path) != 0 && errno != ENOENT) std::remove(path.c_str());
}

}  // namespace

const char* const DNAModelTrain::kTypeSuffix[2] = {".SNP", ".INDEL"};
const char* const DNAModelTrain::kSetSuffix[3] = {".train", ".valid", ".test"};

// Index i gives type i/6, set i/2%3 and a weight file when i is odd: i=7 gives
// ".INDEL.train.weight" and i=4 gives ".SNP.test".
std::array<std::string, DNAModelTrain::kRowFileCount> DNAModelTrain::rowFileNames(const std::string& base) {
  std::array<std::string, kRowFileCount> out;
  for (int i = 0; i < kRowFileCount; ++i)
    out[size_t(i)] = base + kTypeSuffix[i / 6] + kSetSuffix[i / 2 % 3] + (i % 2 ? ".weight" : "");
  return out;
}

DNAModelTrain::DNAModelTrain(const AlgoContext& ctx, int32_t argc, char** argv) : Algo(ctx, argc, argv) {
  OptionParser parser;
  parser.addTable(kTrainOptions);
  if (printAlgoHelp(*this, parser,
                    "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                    "         --algo %s [algo_options] output_model\n\n"))
    return;

  std::string paramPath, stencilPath, hyperPath;
  int index = -1;
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    // Short options get "" here, so the strcmp tests below only ever match long options.
    const char* longName = c == 0 && index >= 0 ? parser.specs()[size_t(index)].name : "";
    if (c == 't') {
      truthFiles.emplace_back(optarg);
    } else if (c == 'v') {
      vcfFiles.emplace_back(optarg);
    } else if (c == 'p') {
      paramPath = optarg;
    } else if (c == 'm') {
      stencilPath = optarg;
    } else if (c == 'h') {
      hyperPath = optarg;
    } else if (c == 'w') {
      char* end = nullptr;
      // An empty argument leaves end at its start, which passes the end test, and then fails as
      // weight 0; the !(w > 0) test also rejects NaN.
      double w = std::strtod(optarg, &end);
      if (*end != '\0') throw InvalidArgument(name + ": Invalid weights input, only numbers are allowed");
      if (!(w > 0)) throw InvalidArgument(name + ": Invalid weights input, weight must be positive");
      weights.push_back(float(w));
    } else if (std::strcmp(longName, "out_mat") == 0) {
      // Accepts true or false in any case, or 0, 1 or 2: "2" gives 2, while "3" and "" are
      // rejected.
      const std::string text = lowerCase(optarg);
      char* end = nullptr;
      long v = std::strtol(optarg, &end, 10);
      if (text == "true") outMat = 1;
      else if (text == "false") outMat = 0;
      else if (*optarg != '\0' && *end == '\0' && v >= 0 && v <= 2) outMat = int32_t(v);
      else throw InvalidArgument(name + ": Invalid out_mat value");
    } else if (std::strcmp(longName, "holdout") == 0) {
      holdout = optarg;
    } else {
      throw InvalidArgument(name + ": Unkown option");
    }
  }
  if (optind >= argc) throw InvalidArgument(name + ": Missing output file");
  if (optind + 1 < argc) throw InvalidArgument(name + ": Extra argument after output");
  outputPath = argv[optind];

  // Non-traversal mode only packages a bundle: the parameter file is required here, since an empty
  // path leaves ok false. Parse errors are reported as "corrupted" and structure errors as
  // "invalid".
  if (ctx.mode == kModeNonTraversal) {
    bool ok = false;
    const std::string text = paramPath.empty() ? std::string() : readWholeFile(paramPath, ok);
    if (!ok) throw RuntimeError(name + ": Missing parameter file " + paramPath);
    json params;
    try {
      params = json::parse(text);
    } catch (const json::exception& e) {
      throw RuntimeError(name + ": The parameter file " + paramPath + " is corrupted: " + jsonReason(e));
    }
    try {
      packageModel(params);
    } catch (const json::exception& e) {
      throw RuntimeError(name + ": The parameter file " + paramPath + " is invalid: " + jsonReason(e));
    }
    return;
  }

  if (!ctx.reference) throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference", name.c_str()));
  checkOutputFolder(outputPath);
  bool paramOpened = false;
  // Here the parameter file is optional: a path that cannot be opened is treated like no path, and
  // the default feature lists apply.
  const std::string paramText = paramPath.empty() ? std::string() : readWholeFile(paramPath, paramOpened);
  if (paramOpened) {
    json params;
    try {
      params = json::parse(paramText);
    } catch (const json::exception& e) {
      throw RuntimeError(name + ": The parameter file " + paramPath + " is corrupted: " + jsonReason(e));
    }
    if (!params.is_object() || !params.contains("SNP_features") || !params.contains("INDEL_features"))
      throw RuntimeError(name + ": The parameter file does not contain features information.");
    try {
      snpFeatures = stringList(params["SNP_features"], "SNP_features");
      indelFeatures = stringList(params["INDEL_features"], "INDEL_features");
    } catch (const json::exception& e) {
      throw RuntimeError(name + ": The parameter file " + paramPath + " is invalid: " + jsonReason(e));
    }
  } else {
    snpFeatures = DNAModelData::defaultSnpList();
    indelFeatures = DNAModelData::defaultIndelList();
  }

  // loadHyperParams throws when no hyper-parameter file is given, so training always needs one.
  loadHyperParams(hyperPath);
  checkHyperParams(snpParams);
  checkHyperParams(indelParams);

  // Runs after the parameter file is read, so feature lists given in the stencil replace the
  // parameter file's lists before configure uses them.
  const std::string stencilId = loadStencil(stencilPath);
  // loadStencil already rejects newer versions, so only a stencil of exactly kModelVersion gets
  // past here; a stencil without model_version counts as version 0.
  if (modelVersion < kModelVersion)
    throw RuntimeError(name + ": Model with version older than " + std::to_string(kModelVersion) +
                       " is no longer supported");
  modelData.configure(modelVersion, modelParams, snpFeatures, indelFeatures);

  // Each VCF weighs 1 unless weights are given, in which case there must be one per VCF: two VCFs
  // with a single -w fail.
  if (weights.empty()) weights.assign(vcfFiles.size(), 1.0f);
  if (weights.size() != vcfFiles.size())
    throw InvalidArgument(name + ": Number of weights does not match number of training VCF files.");
  // Truth files are optional, but if any are given there must be one per VCF, matched by position.
  if (!truthFiles.empty() && truthFiles.size() != vcfFiles.size())
    throw InvalidArgument(name + ": Number of truth VCF files does not match number of training VCF files.");
  checkInputs(stencilId);
}

// Prints every problem and throws once at the end. vcfCaches gets one entry per VCF (null when the
// contigs do not match), so its indices line up with vcfFiles and vcfHeaders.
void DNAModelTrain::checkInputs(const std::string& stencilId) {
  bool problem = false;
  auto report = [&](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    problem = true;
  };
  int ploidy = 0;
  vcfHeaders.resize(vcfFiles.size());
  for (size_t i = 0; i < vcfFiles.size(); ++i) {
    const std::string& path = vcfFiles[i];
    if (!checkVcfAgainstReference(ctx->reference, path.c_str(), 1)) {
      report(name + ": Contigs in vcf " + path + " are not compatible with reference");
      vcfCaches.push_back(nullptr);
      continue;
    }
    vcfCaches.push_back(new VCFCache(path.c_str()));
    std::vector<char> buffer;
    VCFCacheEvent* first = vcfCaches.back()->readHeaderAndFirst(vcfHeaders[i], buffer);
    // A VCF without records is kept but gets no ploidy check.
    if (!first) continue;
    if (vcfHeaders[i].getSamples().empty()) {
      report(name + ": missing GT annotation in vcf " + path);
      continue;
    }
    VCFRecord record;
    record.assign(*first, vcfHeaders[i]);
    DNAModelData::Datum d;
    modelData.computeDatum(record, vcfHeaders[i], d);
    // The first record's GT allele count sets the ploidy; every later VCF must agree, so a diploid
    // file followed by a haploid one is reported as inconsistent.
    const int p = d.gtAlleles;
    if (p == 0) {
      report(name + ": missing GT annotation in vcf " + path);
    } else if (p > 2) {
      report(name + ": unsupported ploidy " + std::to_string(p) + " in vcf " + path);
    } else if (ploidy != 0 && p != ploidy) {
      report(name + ": inconsistent ploidy " + std::to_string(p) + " in vcf " + path);
    } else if (p == 2) {
      ploidy = 2;
    } else {
      const char *number, *type, *description;
      if (!vcfHeaders[i].getInfo("LABEL", number, type, description))
        report(name + ": annotation INFO/LABEL is required for vcf " + path + " with ploidy 1");
      ploidy = 1;
    }
  }
  // Truth files are dropped after the report; the report alone makes the run fail at the end.
  if (ploidy == 1 && !truthFiles.empty()) {
    report(name + ": truth files not supported for ploidy 1");
    truthFiles.clear();
  }
  truthHeaders.resize(truthFiles.size());
  for (size_t i = 0; i < truthFiles.size(); ++i) {
    const std::string& path = truthFiles[i];
    if (!checkVcfAgainstReference(ctx->reference, path.c_str(), 1)) {
      report(name + ": Contigs in vcf " + path + " are not compatible with reference");
      truthCaches.push_back(nullptr);
      continue;
    }
    truthCaches.push_back(new VCFCache(path.c_str()));
    truthCaches.back()->readHeader(truthHeaders[i]);
    if (truthHeaders[i].getSamples().size() != 2) report(name + ": Truth vcf " + path + " has other than 2 samples");
  }
  // Each readable VCF must carry the stencil's ID in its VarqolinModelID header line; VCFs with
  // null caches were already reported.
  if (!stencilId.empty()) {
    for (size_t i = 0; i < vcfFiles.size(); ++i) {
      if (!vcfCaches[i]) continue;
      size_t iter = 0;
      const char* id = vcfHeaders[i].findMeta("VarqolinModelID", iter);
      if (!id)
        report(name + ": The Germalyx output VCF " + vcfFiles[i] +
               " does not contain a model ID. Please include the model file when running Germalyx.");
      else if (stencilId != id)
        report(name + ": The Model ID does not match. Please check your VCF input. " + vcfFiles[i]);
    }
  }
  if (problem) throw InvalidArgument(name + ": Invalid input files");
  // Filled only once every check passes, one flag per VCF header in the same order.
  for (const VCFHeader& h : vcfHeaders) {
    const char *number, *type, *description;
    vcfHasDb.push_back(h.getInfo("DB", number, type, description) ? 1 : 0);
  }
}

// The caches are raw pointers owned here; null entries are harmless to delete.
DNAModelTrain::~DNAModelTrain() {
  for (VCFCache* c : truthCaches) delete c;
  for (VCFCache* c : vcfCaches) delete c;
  // Only a failed run gets here with row files open; the run's clean-up
  // removes them.
  for (FILE*& f : rowFiles)
    if (f) std::fclose(f);
}

// Top-level keys apply to both types; keys inside SNP or INDEL are applied afterwards and so win
// for their type. For example, {"num_leaves":31,"SNP":{"num_leaves":15}} gives SNP "15" and INDEL
// "31".
void DNAModelTrain::loadHyperParams(const std::string& path) {
  bool ok = false;
  const std::string text = path.empty() ? std::string() : readWholeFile(path, ok);
  if (!ok) throw RuntimeError(name + ": Hyper parameter file " + path + " is not readable");
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    throw RuntimeError(name + ": Failed to parse hyper parameter file " + path + ": " + jsonReason(e));
  }
  auto invalid = [&](const char* what) {
    return RuntimeError(name + ": The hyper parameter file " + path + " is invalid: " + what);
  };
  if (!doc.is_object()) throw invalid("it is not a JSON object");
  for (const char* section : {"SNP", "INDEL"})
    if (doc.contains(section) && !doc[section].is_object()) throw invalid((std::string(section) + " is not an object").c_str());
  for (const auto& [key, value] : doc.items()) {
    if (key == "SNP" || key == "INDEL") continue;
    // Values are kept as JSON text, so a number stays bare and a string keeps its quotes.
    snpParams[key] = indelParams[key] = value.dump();
  }
  if (doc.contains("SNP"))
    for (const auto& [key, value] : doc["SNP"].items()) snpParams[key] = value.dump();
  if (doc.contains("INDEL"))
    for (const auto& [key, value] : doc["INDEL"].items()) indelParams[key] = value.dump();
}

// Checks only the listed keys: counts must be integers from 1 (bagging_freq from 0) up to INT_MAX,
// and fractions must pass parseDoubleInRange for 0 to 1 and not be 0. A quoted value such as
// "\"5\"" fails because strtoll stops at the quote. Each bad value is printed before the single
// throw.
void DNAModelTrain::checkHyperParams(const std::unordered_map<std::string, std::string>& params) const {
  bool bad = false;
  for (const auto& [key, text] : params) {
    bool ok = true;
    if (key == "num_trees" || key == "num_leaves" || key == "early_stopping_round" || key == "bagging_freq") {
      const long long low = key == "bagging_freq" ? 0 : 1;
      char* end = nullptr;
      errno = 0;
      long long v = std::strtoll(text.c_str(), &end, 0);
      ok = end != text.c_str() && errno != ERANGE && v >= low && v <= INT_MAX;
    } else if (key == "learning_rate" || key == "feature_fraction" || key == "bagging_fraction") {
      double v = 0;
      ok = parseDoubleInRange(text.c_str(), 0, 1, v) == 0 && v != 0;
    }
    if (!ok) {
      std::fprintf(stderr, "%s: Invalid %s value %s\n", name.c_str(), key.c_str(), text.c_str());
      std::fflush(stderr);
      bad = true;
    }
  }
  if (bad) throw InvalidArgument(name + ": Please double check the hyperparameters defined in json file");
}

// Requires model_ID, algo_name and algo_param, and copies them into the bundle. The model_params
// values must be strings and are written back as one object. The stencil's ID is returned for
// checkInputs.
std::string DNAModelTrain::loadStencil(const std::string& path) {
  std::string header, body;
  if (path.empty() || !readModelFile(path, header, body))
    throw RuntimeError(name + ": Failed to load model file " + path);
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    throw RuntimeError(name + ": The model file " + path + " is corrupted: " + jsonReason(e));
  }
  if (!doc.is_object() || !doc.contains("model_ID") || !doc.contains("algo_name") || !doc.contains("algo_param"))
    throw RuntimeError(name + ": The model file " + path + " is invalid, some required parameters are missing");
  try {
    // The ID is checked to be a string before anything is copied into the bundle.
    const std::string id = stringValue(doc["model_ID"], "model_ID");
    for (const char* key : {"model_ID", "algo_name", "algo_param"}) modelBundle[key] = doc[key];
    if (doc.contains("model_params")) {
      const json& mp = doc["model_params"];
      if (!mp.is_object()) throw json::type_error::create(302, "model_params is not an object", nullptr);
      for (const auto& [key, value] : mp.items()) modelParams[key] = stringValue(value, "a model_params value");
    }
    json params = json::object();
    for (const auto& [key, value] : modelParams) params[key] = value;
    modelBundle["model_params"] = params;
    if (doc.contains("model_version")) {
      const json& v = doc["model_version"];
      if (!v.is_number_unsigned())
        throw json::type_error::create(302, "model_version is not an unsigned integer", nullptr);
      const uint64_t version = v.get<uint64_t>();
      if (version > kModelVersion)
        throw RuntimeError(name + ": The model file " + path + " version " + std::to_string(version) +
                           " is not supported");
      modelVersion = version;
    } else {
      modelVersion = 0;
    }
    modelBundle["model_version"] = modelVersion;
    if (doc.contains("SNP_features")) snpFeatures = stringList(doc["SNP_features"], "SNP_features");
    modelBundle["SNP_features"] = snpFeatures;
    if (doc.contains("INDEL_features")) indelFeatures = stringList(doc["INDEL_features"], "INDEL_features");
    modelBundle["INDEL_features"] = indelFeatures;
    return id;
  } catch (const json::exception& e) {
    throw RuntimeError(name + ": The model file " + path + " is invalid: " + jsonReason(e));
  }
}

// Builds the bundle straight from the parameter file, without training. A missing model_version
// takes kModelVersion, and the two model texts are read from the named files only when both keys
// are present.
void DNAModelTrain::packageModel(const json& params) {
  if (!params.is_object()) throw json::type_error::create(302, "it is not a JSON object", nullptr);
  json bundle = json::object();
  for (const char* key : {"model_ID", "algo_name", "algo_param"}) {
    if (!params.contains(key))
      throw RuntimeError(name + ": The parameter file is invalid, " + key + " is missing");
    bundle[key] = params[key];
  }
  for (const char* key : {"model_params", "SNP_features", "INDEL_features"})
    if (params.contains(key)) bundle[key] = params[key];
  if (params.contains("model_version")) {
    if (!params["model_version"].is_number_integer())
      throw json::type_error::create(302, "model_version is not an integer", nullptr);
    bundle["model_version"] = params["model_version"];
  } else {
    bundle["model_version"] = kModelVersion;
  }
  if (params.contains("SNP_model") && params.contains("INDEL_model")) {
    for (const char* key : {"SNP_model", "INDEL_model"}) {
      const std::string file = stringValue(params[key], key);
      bool ok = false;
      bundle[key] = readWholeFile(file, ok);
      // An empty model text would load nowhere; refuse it here, naming the file.
      if (!ok) throw RuntimeError(name + ": Failed to read model text file " + file + ": " + std::strerror(errno));
    }
  }
  if (!writeModelFile(outputPath, modelFileHeader(), bundle.dump()))
    throw RuntimeError(name + ": Failed to save the model to file.");
}

void DNAModelTrain::init() {
  modeMask |= 1u << kModeNonTraversal;
  Algo::init();
  if (ctx->mode == kModeNonTraversal || ctx->mode == kModeHelp) return;
  // With out_mat 1 or 2 the row files are named after the output so that they can be kept;
  // otherwise they get a temporary name under the run's temporary folder.
  rowBase = outMat == 1 || outMat == 2 ? outputPath : ::tempfile(ctx->tempDir, outputPath, 0);
  rowPaths = rowFileNames(rowBase);
  for (int i = 0; i < kRowFileCount; ++i) {
    // Listed from creation: a failed run removes them.
    rowFiles[size_t(i)] = openForWriting(rowPaths[size_t(i)], "w", true);
    if (!rowFiles[size_t(i)])
      throw InvalidArgument(name + ": failed to create output file " + rowPaths[size_t(i)] + ": " +
                            std::strerror(errno));
  }
}

// The caller's pointer is cleared before anything can throw, so the destructor never closes the
// same FILE twice.
void DNAModelTrain::closeRowFile(FILE*& file, const std::string& message, const std::string& path) {
  FILE* f = file;
  if (!f) return;
  file = nullptr;
  errno = 0;
  const bool written = std::fflush(f) == 0 && !std::ferror(f);
  const int writeErrno = errno;
  // Reports the flush's errno when the write failed and fclose's when only closing failed, with
  // EIO when neither set one: a failed write that leaves errno 0 reports EIO.
  if (std::fclose(f) != 0 || !written)
    throw RuntimeError(message + path + ": " + std::strerror(written ? errno : writeErrno ? writeErrno : EIO));
}

void DNAModelTrain::closeRowFiles() {
  for (int i = 0; i < kRowFileCount; ++i)
    closeRowFile(rowFiles[size_t(i)], name + ": Failed to close file ", rowPaths[size_t(i)]);
}

// out_mat 1 keeps the rows and skips training, 2 keeps the rows and trains, and 0 trains and then
// deletes the rows and the temporary base name.
void DNAModelTrain::finish() {
  if (ctx->mode == kModeNonTraversal || ctx->mode == kModeHelp) return;
  closeRowFiles();
  const bool keepRows = outMat == 1 || outMat == 2;
  if (keepRows)
    for (const std::string& p : rowPaths) keepTempFile(p);
  if (outMat == 1) return;
  train();
  if (keepRows) return;
  for (const std::string& p : rowPaths) removeIfListed(p);
  if (rowBase != outputPath) removeIfListed(rowBase);
}

void DNAModelTrain::train() {
  // No pool gives one thread, and a pool reporting zero workers also gives "1".
  const int workers = ctx->pool ? ctx->pool->workerCount() : 1;
  const std::string threads = std::to_string(workers > 0 ? workers : 1);
  // The library loads a dataset with its own thread count, OpenMP's default
  // (every core) unless told: with spinning waits on a machine whose cores
  // are shared, that is many times slower than the run's own thread count.
  ParamMap datasetParams = {{"header", "false"},         {"label_column", "0"},
                            {"verbosity", "-1"},         {"two_round", "true"},
                            {"subsample_for_bin", "300000"}, {"num_threads", threads}};
  const ParamMap boosterDefaults = {
      {"objective", "multiclass"},     {"num_class", "4"},
      {"boosting", "gbdt"},            {"metric", "multi_logloss,multi_error"},
      {"num_trees", "10000"},          {"early_stopping_round", "1000"},
      {"learning_rate", "0.05"},       {"num_leaves", "21"},
      {"feature_fraction", "0.6"},     {"bagging_freq", "5"},
      {"bagging_fraction", "0.8"},     {"min_data_in_leaf", "20"},
      {"max_depth", "-1"},             {"min_child_weight", "10"},
      {"min_split_gain", "0"},         {"reg_alpha", "0.5"},
      {"reg_lambda", "0.07"},          {"seed", "2019"},
      {"verbosity", "-1"},             {"num_threads", threads}};
  const ParamMap indelOverrides = {
      {"max_depth", "7"}, {"min_child_weight", "1"}, {"reg_alpha", "1.3"}, {"reg_lambda", "3"}};

  for (int type = 0; type < 2; ++type) {
    // Set per type in the dataset parameters, then copied with them into the booster parameters,
    // so both use the same categorical list.
    datasetParams["categorical_feature"] = categoricalFeatureList(modelData, type);
    ParamMap boosterParams = boosterDefaults;
    // Later layers win: defaults, then dataset parameters, then the INDEL overrides for type 1,
    // then only the eight tunable keys from the hyper file. So an INDEL max_depth stays 7 whatever
    // the file says.
    for (const auto& [k, v] : datasetParams) boosterParams[k] = v;
    if (type == 1)
      for (const auto& [k, v] : indelOverrides) boosterParams[k] = v;
    const auto& tuned = type == 0 ? snpParams : indelParams;
    for (const char* key : kTunableParams) {
      auto it = tuned.find(key);
      if (it != tuned.end()) boosterParams[key] = it->second;
    }
    std::array<std::string, 6> paths;
    // Type 0 takes rows 0–5 and type 1 takes rows 6–11, each in the order train, train weight,
    // valid, valid weight, test, test weight.
    for (size_t i = 0; i < 6; ++i) paths[i] = rowPaths[size_t(type) * 6 + i];
    ModelTrainer trainer(boosterParams, datasetParams, paths);
    trainer.run();
    modelBundle[type == 0 ? "SNP_model" : "INDEL_model"] = trainer.modelText();
  }
  // The bundle is written only after both types have trained, so a failure while training INDEL
  // writes no model.
  if (!writeModelFile(outputPath, modelFileHeader(), modelBundle.dump()))
    throw RuntimeError(name + ": Failed to save the model to file.");
}
