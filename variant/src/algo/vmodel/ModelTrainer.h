// One gradient-boosting model (SNP or INDEL) trained with LightGBM from the
// six row files of its variant type, one iteration at a time, stopped early
// when a validation metric has not improved for `patience` iterations.
//
//   ModelTrainer trainer(boosterParams, datasetParams, paths);  // throws RuntimeError
//   trainer.run();
//   std::string text = trainer.modelText();
//
// Failures throw RuntimeError with a fixed "Model Training: " text.
#pragma once

#include <array>
#include <string>
#include <unordered_map>
#include <vector>

class DNAModelData;

using ParamMap = std::unordered_map<std::string, std::string>;

// The early-stopping rule on its own: a score is the metric's direction
// times its value; a strictly higher score is an improvement, and a metric
// that has gone `patience` iterations past its best stops the training.
// Metrics are looked at in order and the first that runs out decides.
class EarlyStopping {
 public:
  // Throws RuntimeError when a metric has no known direction.
  EarlyStopping(const std::vector<std::string>& metricNames, int patience);
  // True when iteration `iteration`, with these metric values, ends the
  // training.  Never true when patience is 0 or less.
  bool update(int iteration, const std::vector<double>& values);
  int bestIteration(size_t metric) const { return bestIteration_[metric]; }

 private:
  std::vector<int> direction_;
  int patience_;
  std::vector<double> bestScore_;
  std::vector<int> bestIteration_;
};

class ModelTrainer {
 public:
  // paths: training rows, training weights, validation rows, validation
  // weights, test rows, test weights.  An empty test weights file leaves the
  // test set out.
  ModelTrainer(const ParamMap& boosterParams, const ParamMap& datasetParams, const std::array<std::string, 6>& paths);
  ~ModelTrainer();
  ModelTrainer(const ModelTrainer&) = delete;
  ModelTrainer& operator=(const ModelTrainer&) = delete;

  void run();
  // The model in LightGBM's text form with every iteration it holds.
  std::string modelText() const;
  int iterations() const;

 private:
  void* booster = nullptr;
  void* trainData = nullptr;
  void* validData = nullptr;
  void* testData = nullptr;
  int numIterations = 0;
  int patience = 0;
  bool hasTest = false;
  std::vector<std::string> evalNames;
  EarlyStopping* stopping = nullptr;
};

// Appends the weights of one weights file (one number a line, up to the end
// or the first empty line).
void loadWeights(const std::string& path, std::vector<float>& out);
// The 0-based positions of the categorical columns in the type's feature
// list (0 SNP, 1 INDEL), joined by ','; empty when there are none.
std::string categoricalFeatureList(const DNAModelData& encoder, int type);
// "key=value " for every entry, in the map's order.
std::string parameterString(const ParamMap& params);
