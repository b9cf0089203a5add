// The model bundle of model application, checked against the input header.
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "algo/vmodel/DNAModelApply.h"
#include "algo/vmodel/ModelFile.h"
#include "base/error.h"
#include "base/version.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

using Json = nlohmann::json;

// The file is refused, naming it, for a value of another type than the
// bundle format gives it: the JSON library's type errors would otherwise
// escape as foreign failures.
[[noreturn]] void invalid(const std::string& name, const std::string& path, const std::string& why) {
  // All type and shape complaints share this message form and are thrown as RuntimeError.
  throw RuntimeError(ERROR_MESSAGE("%s: The model file %s is invalid, %s", name.c_str(), path.c_str(), why.c_str()));
}

std::string stringValue(const Json& bundle, const char* key, const std::string& name, const std::string& path) {
  // at() is safe here because load checks beforehand that each key it reads this way is present.
  const Json& v = bundle.at(key);
  if (!v.is_string()) invalid(name, path, std::string(key) + " is not a string");
  return v.get<std::string>();
}

std::vector<std::string> nameList(const Json& bundle, const char* key, std::vector<std::string> fallback,
                                  const std::string& name, const std::string& path) {
  auto it = bundle.find(key);
  // An absent key yields the fallback list, while a key that is present must be an array of
  // strings.
  if (it == bundle.end()) return fallback;
  if (!it->is_array()) invalid(name, path, std::string(key) + " is not a list of names");
  std::vector<std::string> out;
  for (const Json& v : *it) {
    if (!v.is_string()) invalid(name, path, std::string(key) + " is not a list of names");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The bundle's model must load, give the 4 classes scoring folds into
// genotypes, and take exactly the columns its feature list names.
void checkModel(const std::string& text, size_t featureCount, const char* which, const std::string& name,
                const std::string& path) {
  // Loads single-threaded, since this booster only checks the model and is dropped on return.
  LightGbmBooster b = LightGbmBooster::fromModelText(text, name + ": " + which + " model of " + path, true);
  int classes = b.numClasses();
  if (classes != 4)
    invalid(name, path, std::string(which) + " model has " + std::to_string(classes) + " classes instead of 4");
  int features = b.numFeatures();
  if (size_t(features) != featureCount)
    invalid(name, path, std::string(which) + " model takes " + std::to_string(features) +
                            " features but its feature list names " + std::to_string(featureCount));
  // One row scored here, on the setting-up thread, also builds the
  // library's lazily made parameter tables before scoring threads start.
  std::vector<double> row(featureCount, 0.0), out;
  if (featureCount > 0) b.predict(row.data(), 1, features, out);
}

}  // namespace

void DNAModelApply::Model::load(const std::string& path, const VCFHeader& header, const std::string& name) {
  std::string headerText, body;
  if (!readModelFile(path, headerText, body))
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to load model file %s", name.c_str(), path.c_str()));
  Json bundle;
  try {
    bundle = Json::parse(body);
  } catch (const Json::exception& e) {
    throw RuntimeError(ERROR_MESSAGE("%s: The model file %s is corrupted, %s", name.c_str(), path.c_str(), e.what()));
  }
  // Refuses arrays and scalars at the top level before any key lookup.
  if (!bundle.is_object()) invalid(name, path, "it does not hold a JSON object");
  // Any missing required key gives one generic message without naming the key.
  for (const char* key : {"model_ID", "algo_name", "algo_param", "SNP_model", "INDEL_model"})
    if (!bundle.contains(key))
      throw RuntimeError(ERROR_MESSAGE("%s: The model file %s is invalid, some required parameters are missing",
                                       name.c_str(), path.c_str()));
  // algo_name and algo_param are only type-checked; their values are discarded.
  stringValue(bundle, "algo_name", name, path);
  stringValue(bundle, "algo_param", name, path);

  modelId = stringValue(bundle, "model_ID", name, path);
  // An empty model_ID skips the check against the input; a non-empty one needs a VarqolinModelID
  // meta line in the VCF header with exactly the same text.
  if (!modelId.empty()) {
    size_t iter = 0;
    const char* vcfId = header.findMeta("VarqolinModelID", iter);
    if (!vcfId)
      throw InvalidArgument(ERROR_MESSAGE(
          "%s: The Germalyx output VCF does not contain a model ID. Please include the model file when running Germalyx.",
          name.c_str()));
    if (modelId != vcfId)
      throw InvalidArgument(ERROR_MESSAGE("%s: The Model ID does not match. Please check your VCF input.", name.c_str()));
  }
  snpModelText = stringValue(bundle, "SNP_model", name, path);
  indelModelText = stringValue(bundle, "INDEL_model", name, path);
  // Without SNP_features or INDEL_features, the default feature lists are used.
  std::vector<std::string> snpNames = nameList(bundle, "SNP_features", DNAModelData::defaultSnpList(), name, path);
  std::vector<std::string> indelNames =
      nameList(bundle, "INDEL_features", DNAModelData::defaultIndelList(), name, path);

  modelVersion = 0;
  if (auto it = bundle.find("model_version"); it != bundle.end()) {
    // Negative and fractional numbers are refused along with non-numbers; with no model_version
    // the version is 0.
    if (!it->is_number_unsigned()) invalid(name, path, "model_version is not an unsigned integer");
    modelVersion = it->get<uint64_t>();
  }
  if (modelVersion > kNewestModelVersion)
    throw RuntimeError(ERROR_MESSAGE("%s: The model file %s version %llu is not supported", name.c_str(), path.c_str(),
                                     static_cast<unsigned long long>(modelVersion)));
  modelParams.clear();
  if (auto it = bundle.find("model_params"); it != bundle.end()) {
    if (!it->is_object()) invalid(name, path, "model_params is not an object of texts");
    for (auto& [key, value] : it->items()) {
      if (!value.is_string()) invalid(name, path, "model_params is not an object of texts");
      modelParams[key] = value.get<std::string>();
    }
  }
  // Bundles before the mirror setting existed were trained on mirrored
  // repeat indels whenever they used the repeat features.
  if (modelVersion <= 20220111)
    for (const std::string& f : indelNames)
      if (f == "RPA_0") modelParams["mirror"] = "1";
  // Must precede checkModel, whose expected column counts come from the feature lists configure
  // builds.
  modelData.configure(modelVersion, modelParams, snpNames, indelNames);
  checkModel(snpModelText, modelData.snpFeatureList.size(), "SNP", name, path);
  checkModel(indelModelText, modelData.indelFeatureList.size(), "INDEL", name, path);

  size_t iter = 0;
  headerHasDb = header.findLine("INFO", "DB", iter) ? 1 : 0;
  ploidy = 0;
  iter = 0;
  // A gVCF input needs both an ALT NON_REF line and some meta line that begins with GVCFBlock;
  // rfind at position 0 tests the prefix.
  bool nonRef = header.findLine("ALT", "NON_REF", iter) != nullptr;
  bool blocks = false;
  for (const std::string& m : header.metaLines) blocks = blocks || m.rfind("GVCFBlock", 0) == 0;
  gvcfInput = nonRef && blocks;

  debugLevel = 0;
  debugRegions.clear();
  debugAll = false;
  // dbgloc is a comma-separated list of regions or "*", with an optional "#level" after it.
  // Example: "chr1:100-200,*#2" gives level 2, debugAll, and one region. Without '#' the level is
  // 1.
  if (const char* env = std::getenv("dbgloc")) {
    std::string text = env;
    debugLevel = 1;
    if (size_t hash = text.find('#'); hash != std::string::npos) {
      debugLevel = std::atoi(text.c_str() + hash + 1);
      text.resize(hash);
    }
    size_t from = 0;
    // Using <= lets a trailing comma produce one empty item, which is skipped. Items that fail to
    // parse as a region are dropped without a message.
    while (from <= text.size()) {
      size_t comma = text.find(',', from);
      std::string item = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
      if (item == "*") {
        debugAll = true;
      } else if (!item.empty()) {
        Region r;
        if (r.parse(item.data())) debugRegions.push_back({r.contig, r.start, r.end});
      }
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
}

void DNAModelApply::addHeaderLines(VCFHeader& header, const Model& model, const std::string& name,
                                   const std::string& commandLine) {
  // gVCF output gets one ML genotype-probability FORMAT field (Number G). Other output gets the
  // MLrejected filter and the ML_PROB INFO field instead.
  if (model.gvcfInput) {
    header.addFormat("ML", "G", "Float", "\"Machine learned genotype probabilities\"");
  } else {
    header.addLine("FILTER", "MLrejected", "Description", "\"Rejected by machine learning model\"", nullptr);
    header.addInfo("ML_PROB", "1", "Float", "\"Machine learning reject probability\"");
  }
  // The command-line header line is added only when one is given.
  if (commandLine.empty()) return;
  header.addCommandLine(name, commandLine);
}

// Takes the ploidy from the GT allele count of one event's record: 0 means GT is missing and 3 or
// more is refused.
int DNAModelApply::detectPloidy(const VCFCache::Event& event, const VCFHeader& header, const DNAModelData& modelData,
                                const std::string& name) {
  VCFRecord record;
  record.assign(event, header);
  DNAModelData::Datum d;
  d.clearTexts();
  modelData.computeDatum(record, header, d);
  if (d.gtAlleles == 0) throw InvalidArgument(ERROR_MESSAGE("%s: missing GT annotation", name.c_str()));
  if (d.gtAlleles >= 3)
    throw InvalidArgument(ERROR_MESSAGE("%s: unsupported ploidy %d", name.c_str(), d.gtAlleles));
  return d.gtAlleles;
}
