#include "algo/vmodel/LightGbm.h"

#include <LightGBM/c_api.h>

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
    handle_ = other.handle_;
    what_ = std::move(other.what_);
    other.handle_ = nullptr;
  }
  return *this;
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
  return LightGbmBooster(handle, what);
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
  const size_t perRow = size_t(numClasses());
  out.assign(size_t(rows) * perRow, 0.0);
  int64_t length = 0;
  checkLightGbm(LGBM_BoosterPredictForMat(handle_, data, C_API_DTYPE_FLOAT64, rows, columns, 1, C_API_PREDICT_NORMAL,
                                          0, -1, "num_threads=1", &length, out.data()),
                what_, "LGBM_BoosterPredictForMat");
  if (size_t(length) != out.size())
    throw RuntimeError(ERROR_MESSAGE("%s: LightGBM gave %lld values for %d rows", what_.c_str(),
                                     static_cast<long long>(length), rows));
}
