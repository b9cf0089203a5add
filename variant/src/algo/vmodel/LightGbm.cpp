#include "algo/vmodel/LightGbm.h"

#include <LightGBM/c_api.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/error.h"

void checkLightGbm(int rc, const std::string& what, const char* call) {
  if (rc == 0) return;
  throw RuntimeError(ERROR_MESSAGE("%s: %s failed: %s", what.c_str(), call, LGBM_GetLastError()));
}

LightGbmBooster::~LightGbmBooster() {
  if (handle_) LGBM_BoosterFree(handle_);
}

LightGbmBooster& LightGbmBooster::operator=(LightGbmBooster&& other) noexcept {
  if (this != &other) {
    if (handle_) LGBM_BoosterFree(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    what_ = std::move(other.what_);
    classes_ = other.classes_;
    iterations_ = other.iterations_;
    softmax_ = other.softmax_;
    leaves_ = std::move(other.leaves_);
    leafIndices_ = std::move(other.leafIndices_);
  }
  return *this;
}

LightGbmBooster::LightGbmBooster(void* handle, std::string what, bool softmax)
    : handle_(handle), what_(std::move(what)), softmax_(softmax) {
  classes_ = numClasses();
  int perIteration = 0, models = 0;
  checkLightGbm(LGBM_BoosterNumModelPerIteration(handle_, &perIteration), what_, "LGBM_BoosterNumModelPerIteration");
  checkLightGbm(LGBM_BoosterNumberOfTotalModel(handle_, &models), what_, "LGBM_BoosterNumberOfTotalModel");
  // Tree-major scoring sums one tree per class and iteration.
  if (perIteration != classes_ || classes_ < 2 || models % classes_ != 0) softmax_ = false;
  iterations_ = classes_ > 0 ? models / classes_ : 0;
  leaves_.resize(size_t(models));
}

LightGbmBooster LightGbmBooster::fromModelText(const std::string& text, const std::string& what, bool oneThread) {
  BoosterHandle handle = nullptr;
  int iterations = 0;
  // The library's thread limit is process-wide: it is restored at once, and
  // a load that overlaps another thread's only runs with more threads.
  int saved = -1;
  if (oneThread) {
    checkLightGbm(LGBM_GetMaxThreads(&saved), what, "LGBM_GetMaxThreads");
    checkLightGbm(LGBM_SetMaxThreads(1), what, "LGBM_SetMaxThreads");
  }
  int rc = LGBM_BoosterLoadModelFromString(text.c_str(), &iterations, &handle);
  if (oneThread) LGBM_SetMaxThreads(saved);
  checkLightGbm(rc, what, "LGBM_BoosterLoadModelFromString");
  // The objective line of the model text says how raw scores become
  // probabilities; only the softmax one is scored tree-major, and only when
  // a row's raw score is the plain sum of its leaves' values: not for
  // averaged (random forest) models nor for trees with linear leaves.
  const size_t at = text.find("\nobjective=");
  const bool softmax = at != std::string::npos && text.compare(at + 11, 11, "multiclass ") == 0 &&
                       text.find("\naverage_output") == std::string::npos &&
                       text.find("\nis_linear=1") == std::string::npos;
  return LightGbmBooster(handle, what, softmax);
}

int LightGbmBooster::numClasses() const {
  int n = 0;
  checkLightGbm(LGBM_BoosterGetNumClasses(handle_, &n), what_, "LGBM_BoosterGetNumClasses");
  return n;
}

int LightGbmBooster::numFeatures() const {
  int n = 0;
  checkLightGbm(LGBM_BoosterGetNumFeature(handle_, &n), what_, "LGBM_BoosterGetNumFeature");
  return n;
}

void LightGbmBooster::predict(const double* data, int32_t rows, int32_t columns, std::vector<double>& out) const {
  out.assign(size_t(rows) * size_t(classes_), 0.0);
  if (rows == 0) return;
  if (softmax_)
    predictTreeMajor(data, rows, columns, out.data());
  else
    predictByLibrary(data, rows, columns, out.data());
}

void LightGbmBooster::predictByLibrary(const double* data, int32_t rows, int32_t columns, double* out) const {
  int64_t length = 0;
  checkLightGbm(LGBM_BoosterPredictForMat(handle_, data, C_API_DTYPE_FLOAT64, rows, columns, 1, C_API_PREDICT_NORMAL,
                                          0, -1, "num_threads=1", &length, out),
                what_, "LGBM_BoosterPredictForMat");
  if (length != int64_t(rows) * classes_)
    throw RuntimeError(ERROR_MESSAGE("%s: LightGBM gave %lld values for %d rows", what_.c_str(),
                                     static_cast<long long>(length), rows));
}

double LightGbmBooster::leafValue(size_t tree, size_t leaf) const {
  std::vector<double>& values = leaves_[tree];
  while (values.size() <= leaf) {
    double v = 0;
    checkLightGbm(LGBM_BoosterGetLeafValue(handle_, int(tree), int(values.size()), &v), what_,
                  "LGBM_BoosterGetLeafValue");
    values.push_back(v);
  }
  return values[leaf];
}

// The library walks one row through every tree before the next row; with
// thousands of trees the model outgrows the core's caches and nearly every
// node visited is a miss.  Here the library finds the leaves of a block of
// rows in a few iterations' trees at a time, which stay cached, and each
// leaf's value is added to its class score in the library's own order (from
// zero, iteration by iteration), so the raw scores are the library's to the
// bit; the softmax is then taken as the library takes it.
void LightGbmBooster::predictTreeMajor(const double* data, int32_t rows, int32_t columns, double* out) const {
  // Fifty iterations of four classes are a few hundred small trees.
  constexpr int32_t kBlockRows = 1024;
  constexpr int kChunkIterations = 50;
  const size_t k = size_t(classes_);
  for (int32_t first = 0; first < rows; first += kBlockRows) {
    const int32_t n = std::min(kBlockRows, rows - first);
    double* raw = out + size_t(first) * k;  // zeroed by the caller
    for (int from = 0; from < iterations_; from += kChunkIterations) {
      const int count = std::min(kChunkIterations, iterations_ - from);
      const size_t perRow = size_t(count) * k;
      leafIndices_.resize(size_t(n) * perRow);
      int64_t length = 0;
      checkLightGbm(LGBM_BoosterPredictForMat(handle_, data + size_t(first) * size_t(columns), C_API_DTYPE_FLOAT64, n,
                                              columns, 1, C_API_PREDICT_LEAF_INDEX, from, count, "num_threads=1",
                                              &length, leafIndices_.data()),
                    what_, "LGBM_BoosterPredictForMat");
      if (size_t(length) != leafIndices_.size())
        throw RuntimeError(ERROR_MESSAGE("%s: LightGBM gave %lld leaves for %d rows", what_.c_str(),
                                         static_cast<long long>(length), n));
      for (int32_t r = 0; r < n; ++r) {
        const double* leaf = &leafIndices_[size_t(r) * perRow];
        double* score = raw + size_t(r) * k;
        size_t tree = size_t(from) * k;
        for (int i = 0; i < count; ++i)
          for (size_t c = 0; c < k; ++c, ++tree, ++leaf) {
            const std::vector<double>& values = leaves_[tree];
            const size_t at = size_t(*leaf);
            score[c] += at < values.size() ? values[at] : leafValue(tree, at);
          }
      }
    }
    for (int32_t r = 0; r < n; ++r) {
      double* p = raw + size_t(r) * k;
      double top = p[0];
      for (size_t c = 1; c < k; ++c) top = std::max(top, p[c]);
      double sum = 0;
      for (size_t c = 0; c < k; ++c) {
        p[c] = std::exp(p[c] - top);
        sum += p[c];
      }
      for (size_t c = 0; c < k; ++c) p[c] /= sum;
    }
  }
}
