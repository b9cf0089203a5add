/*
 * Trains a LightGBM multi-class booster from dataset files and weight files, stopping early on
 * validation metrics. The constructor loads the training, validation and optional test data with
 * their weights, creates the booster, and reads the metric names that EarlyStopping tracks. run
 * then adds iterations one at a time, and iterations and modelText report the result afterwards.
 * The destructor frees the LightGBM handles, and every failed call throws RuntimeError with
 * LightGBM's error text when it has one.
 */
#include "algo/vmodel/ModelTrainer.h"

#include <LightGBM/c_api.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>

#include "algo/vmodel/FeatureEncoder.h"
#include "base/error.h"

namespace {

// Higher scores are better: both metrics the booster reports fall as the
// model improves.
const std::map<std::string, int> kMetricDirection = {{"multi_error", -1}, {"multi_logloss", -1}};

[[noreturn]] void fail(const char* what) { throw RuntimeError(std::string("Model Training: ") + what); }

// A failed LightGBM call: the step, then LightGBM's own account of it (which
// names the library when it could not be loaded).
[[noreturn]] void failLightGbm(const char* what) {
  const char* cause = LGBM_GetLastError();
  if (!cause || !*cause) fail(what);
  throw RuntimeError(std::string("Model Training: ") + what + " (" + cause + ")");
}

// Example: "500" gives 500. Text that is not a number gives 0, and a missing key throws from at().
int parameterInt(const ParamMap& params, const char* key) {
  return int(std::strtol(params.at(key).c_str(), nullptr, 10));
}

}  // namespace

// Every best score starts at -infinity, so the first comparable score of each metric improves it.
EarlyStopping::EarlyStopping(const std::vector<std::string>& metricNames, int patience)
    : patience_(patience),
      bestScore_(metricNames.size(), -std::numeric_limits<double>::infinity()),
      bestIteration_(metricNames.size(), 0) {
  for (const std::string& name : metricNames) {
    auto it = kMetricDirection.find(name);
    if (it == kMetricDirection.end()) {
      // An unknown metric is an error only when early stopping is on; otherwise it gets direction
      // 0.
      if (patience > 0) fail("Evaluation metrics do not exist.");
      direction_.push_back(0);
    } else {
      direction_.push_back(it->second);
    }
  }
}

bool EarlyStopping::update(int iteration, const std::vector<double>& values) {
  // Stops on the first metric whose best score is `patience` or more iterations old. Only as many
  // metrics as both vectors hold are compared.
  if (patience_ <= 0) return false;
  for (size_t k = 0; k < values.size() && k < direction_.size(); ++k) {
    const double score = direction_[k] * values[k];
    // A NaN score compares false: it never improves.
    if (score > bestScore_[k]) {
      bestScore_[k] = score;
      bestIteration_[k] = iteration;
    } else if (iteration - bestIteration_[k] >= patience_) {
      return true;
    }
  }
  return false;
}

// Appends one weight per line and stops at the first empty line. Example: "0.5\n1\n\n2" gives
// {0.5, 1}, and an empty test-weight file turns testing off (hasTest).
void loadWeights(const std::string& path, std::vector<float>& out) {
  std::ifstream in(path);
  if (!in) fail("Error loading weights");
  for (std::string line; std::getline(in, line) && !line.empty();)
    out.push_back(float(std::strtod(line.c_str(), nullptr)));
}

// Lists the zero-based positions of the categorical columns, comma-separated; type 0 picks the SNP
// list and any other value the INDEL list. Example: categorical columns 1 and 3 give "1,3", and no
// categorical columns give "".
std::string categoricalFeatureList(const DNAModelData& encoder, int type) {
  const auto& columns = type == 0 ? encoder.snpFeatureList : encoder.indelFeatureList;
  std::string out;
  for (size_t p = 0; p < columns.size(); ++p) {
    if (!columns[p].categorical) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(p);
  }
  return out;
}

// Joins the pairs as "key=value " with a trailing space, the form LightGBM parses parameter
// strings in.
std::string parameterString(const ParamMap& params) {
  std::string out;
  for (const auto& [key, value] : params) out += key + "=" + value + " ";
  return out;
}

ModelTrainer::ModelTrainer(const ParamMap& boosterParams, const ParamMap& datasetParams,
                           const std::array<std::string, 6>& paths) {
  const std::string boosterText = parameterString(boosterParams);
  const std::string datasetText = parameterString(datasetParams);
  if (!boosterParams.count("num_trees") || !boosterParams.count("early_stopping_round"))
    fail("Hyperparameters are missing");
  std::vector<float> trainWeights, validWeights, testWeights;
  loadWeights(paths[1], trainWeights);
  loadWeights(paths[3], validWeights);
  loadWeights(paths[5], testWeights);
  numIterations = parameterInt(boosterParams, "num_trees");
  patience = parameterInt(boosterParams, "early_stopping_round");
  hasTest = !testWeights.empty();

  // The handles made so far are freed by the destructor when a later step
  // throws (the constructor's own throw does not run it, so free here).
  try {
    if (LGBM_DatasetCreateFromFile(paths[0].c_str(), datasetText.c_str(), nullptr, &trainData) < 0)
      failLightGbm("Import training data.");
    if (LGBM_DatasetSetField(trainData, "weight", trainWeights.data(), int(trainWeights.size()),
                             C_API_DTYPE_FLOAT32) != 0)
      failLightGbm("Setting weights for training");
    // Validation and test data use the training dataset as reference, so they share its bin
    // boundaries.
    if (LGBM_DatasetCreateFromFile(paths[2].c_str(), datasetText.c_str(), trainData, &validData) < 0)
      failLightGbm("Import validation data.");
    if (LGBM_DatasetSetField(validData, "weight", validWeights.data(), int(validWeights.size()),
                             C_API_DTYPE_FLOAT32) != 0)
      failLightGbm("Setting weights for validation data");
    if (LGBM_BoosterCreate(trainData, boosterText.c_str(), &booster) < 0) failLightGbm("Model Initialization.");
    if (LGBM_BoosterAddValidData(booster, validData) < 0) failLightGbm("Add validation data.");
    if (hasTest) {
      if (LGBM_DatasetCreateFromFile(paths[4].c_str(), datasetText.c_str(), trainData, &testData) < 0)
        failLightGbm("Import testing data.");
      if (LGBM_DatasetSetField(testData, "weight", testWeights.data(), int(testWeights.size()),
                               C_API_DTYPE_FLOAT32) != 0)
        failLightGbm("Setting weights for testing");
      if (LGBM_BoosterAddValidData(booster, testData) < 0) failLightGbm("Add testing data.");
    }
    int evalCount = 0;
    if (LGBM_BoosterGetEvalCounts(booster, &evalCount) < 0) failLightGbm("Get evaluation metrics.");
    constexpr size_t kNameSize = 256;
    // Each name gets 256 bytes, and names points into nameBuffer for LGBM_BoosterGetEvalNames to
    // fill.
    std::vector<char> nameBuffer(size_t(evalCount) * kNameSize);
    std::vector<char*> names(static_cast<size_t>(evalCount));
    for (int k = 0; k < evalCount; ++k) names[size_t(k)] = nameBuffer.data() + size_t(k) * kNameSize;
    int nameCount = 0;
    size_t neededSize = 0;
    if (evalCount > 0 &&
        LGBM_BoosterGetEvalNames(booster, evalCount, &nameCount, kNameSize, &neededSize, names.data()) < 0)
      failLightGbm("Get evaluation metrics names.");
    for (int k = 0; k < evalCount; ++k) evalNames.emplace_back(names[size_t(k)]);
    // The metric names are in evaluation order, the same order in which LGBM_BoosterGetEval
    // returns values.
    stopping = new EarlyStopping(evalNames, patience);
  } catch (...) {
    this->~ModelTrainer();
    throw;
  }
}

ModelTrainer::~ModelTrainer() {
  delete stopping;
  stopping = nullptr;
  if (booster) LGBM_BoosterFree(booster);
  if (testData) LGBM_DatasetFree(testData);
  if (validData) LGBM_DatasetFree(validData);
  if (trainData) LGBM_DatasetFree(trainData);
  booster = testData = validData = trainData = nullptr;
}

void ModelTrainer::run() {
  std::vector<double> results(evalNames.size());
  for (int i = 0; i < numIterations; ++i) {
    int finished = 0;
    if (LGBM_BoosterUpdateOneIter(booster, &finished) < 0) failLightGbm("Error updating.");
    // LightGBM reports an iteration that could not add a tree, which ends training.
    if (finished) break;
    // With early stopping off, validation metrics are never fetched.
    if (patience <= 0) continue;
    int count = 0;
    // Data index 1 is the first added validation set (0 is the training data), so the test set
    // never drives stopping.
    if (LGBM_BoosterGetEval(booster, 1, &count, results.data()) < 0) failLightGbm("Get evaluation result for validation.");
    if (stopping->update(i, results)) {
      // Back to the best iteration of the metric that stopped: exactly
      // `patience` iterations were added since.
      for (int r = 0; r < patience; ++r)
        if (LGBM_BoosterRollbackOneIter(booster) < 0) failLightGbm("Error rolling back.");
      break;
    }
  }
}

int ModelTrainer::iterations() const {
  int out = 0;
  // The return code is ignored; on failure the result stays 0.
  LGBM_BoosterGetCurrentIteration(booster, &out);
  return out;
}

std::string ModelTrainer::modelText() const {
  int64_t length = 0;
  // The first call, with an empty buffer, only learns the needed length; the second call fills a
  // string of that size.
  if (LGBM_BoosterSaveModelToString(booster, 0, 0, C_API_FEATURE_IMPORTANCE_SPLIT, 0, &length, nullptr) < 0)
    failLightGbm("Save model.");
  std::string text(size_t(length), '\0');
  if (LGBM_BoosterSaveModelToString(booster, 0, 0, C_API_FEATURE_IMPORTANCE_SPLIT, length, &length, text.data()) < 0)
    failLightGbm("Save model.");
  // The length counts the terminating NUL.
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}
