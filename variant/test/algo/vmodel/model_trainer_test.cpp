// The model trainer: the early-stopping rule on scripted metric sequences,
// the categorical column list, and short trainings through LightGBM on
// small row files (iteration counts, rollback, the saved text).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algo/vmodel/FeatureEncoder.h"
#include "algo/vmodel/ModelTrainer.h"
#include "base/error.h"
#include "testutil.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(EarlyStopping, StopsPatienceIterationsAfterTheBestOfTheFirstMetricThatRunsOut) {
  struct Case {
    const char* what;
    int patience;
    std::vector<std::vector<double>> values;  // per iteration, one value per metric (lower is better)
    int stopsAt;                              // -1: never
    int best;                                 // best iteration of metric 0
  };
  std::vector<std::vector<double>> best10;
  for (int i = 0; i < 20; ++i) best10.push_back({i <= 10 ? 1.0 - 0.01 * i : 0.95, 1.0 - 0.01 * i});
  std::vector<std::vector<double>> flat(10, {0.5, 0.5});
  std::vector<std::vector<double>> secondFlat;
  for (int i = 0; i < 10; ++i) secondFlat.push_back({1.0 - 0.01 * i, 0.5});
  const std::vector<Case> cases = {
      {"best at 10, patience 3: stops after 13", 3, best10, 13, 10},
      {"a tie is no improvement", 4, flat, 4, 0},
      {"the second metric runs out while the first improves", 2, secondFlat, 2, 2},
      {"patience 0 never stops", 0, flat, -1, 0},
      {"NaN never improves", 2, {{0.5, 0.5}, {kNaN, 0.4}, {kNaN, 0.3}, {kNaN, 0.2}}, 2, 0},
  };
  for (const Case& c : cases) {
    EarlyStopping stopping({"multi_logloss", "multi_error"}, c.patience);
    int stoppedAt = -1;
    for (size_t i = 0; i < c.values.size() && stoppedAt < 0; ++i) {
      if (stopping.update(int(i), c.values[i])) stoppedAt = int(i);
    }
    EXPECT_EQ(stoppedAt, c.stopsAt) << c.what;
    if (c.patience > 0) {
      EXPECT_EQ(stopping.bestIteration(0), c.best) << c.what;
    }
  }
  EXPECT_THROW(EarlyStopping({"auc"}, 5), RuntimeError);
  EXPECT_NO_THROW(EarlyStopping({"auc"}, 0));
}

TEST(ModelTrainer, CategoricalColumnsCountFeaturesOnly) {
  DNAModelData enc;
  enc.configure(20220301, {}, {"QUAL", "AC", "DP", "REF_ALT_inter"}, {"MQ", "DP"});
  EXPECT_EQ(categoricalFeatureList(enc, 0), "1,3");
  EXPECT_EQ(categoricalFeatureList(enc, 1), "");
  EXPECT_EQ(parameterString({{"seed", "7"}}), "seed=7 ");
}

// Rows whose label the first value decides, with noise in the second.
void writeRows(const std::string& path, int n, int seed) {
  std::string rows, weights;
  unsigned state = unsigned(seed);
  for (int i = 0; i < n; ++i) {
    state = state * 1103515245u + 12345u;
    const int label = int(state >> 16) % 4;
    const double noise = double((state >> 8) % 1000) / 1000;
    rows += std::to_string(label) + "," + std::to_string(label * 10 + noise * 8) + "," + std::to_string(noise) + "\n";
    weights += (i % 3 ? "1\n" : "0.5\n");
  }
  testutil::writeFile(path, rows);
  testutil::writeFile(path + ".weight", weights);
}

TEST(ModelTrainer, TrainsTheGivenIterationsOrStopsAndRollsBack) {
  testutil::TempDir dir;
  writeRows(dir / "train", 400, 1);
  writeRows(dir / "valid", 100, 2);
  testutil::writeFile(dir / "test", "");
  testutil::writeFile(dir / "test.weight", "");
  const std::array<std::string, 6> paths = {dir / "train", dir / "train.weight", dir / "valid",
                                            dir / "valid.weight", dir / "test", dir / "test.weight"};
  const ParamMap dataset = {{"header", "false"}, {"label_column", "0"}, {"verbosity", "-1"}, {"num_threads", "1"}};
  ParamMap booster = {{"objective", "multiclass"}, {"num_class", "4"},       {"metric", "multi_logloss,multi_error"},
                      {"num_trees", "12"},         {"verbosity", "-1"},      {"num_threads", "1"},
                      {"min_data_in_leaf", "5"},   {"early_stopping_round", "0"}};
  {
    ModelTrainer trainer(booster, dataset, paths);
    trainer.run();
    EXPECT_EQ(trainer.iterations(), 12);
    const std::string text = trainer.modelText();
    EXPECT_EQ(text.rfind("tree\n", 0), 0u);
    EXPECT_NE(text.back(), '\0');
  }
  // multi_error reaches 0 at once on these rows and stays there: with
  // patience 3 the run stops 3 iterations later and keeps the best.
  booster["early_stopping_round"] = "3";
  booster["num_trees"] = "50";
  ModelTrainer trainer(booster, dataset, paths);
  trainer.run();
  EXPECT_LT(trainer.iterations(), 50);
  EXPECT_GE(trainer.iterations(), 1);

  booster.erase("num_trees");
  try {
    ModelTrainer missing(booster, dataset, paths);
    ADD_FAILURE() << "trained without num_trees";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Model Training: Hyperparameters are missing");
  }
  booster["num_trees"] = "5";
  std::array<std::string, 6> gone = paths;
  gone[1] = dir / "absent.weight";
  EXPECT_THROW(ModelTrainer(booster, dataset, gone), RuntimeError);
}

}  // namespace
