// LightGBM boosters through the library's C API, every call checked: a
// failing call throws RuntimeError with the library's own error text, so no
// caller can score with a booster that never loaded.
//
//   LightGbmBooster b = LightGbmBooster::fromModelText(text, "DNAModelApply: SNP model");
//   b.predict(rows.data(), rowCount, columnCount, out);   // numClasses() values per row
//
// A booster is used by one thread at a time; threads scoring in parallel
// each load their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Throws RuntimeError "`what`: `call` failed: <library text>" when rc != 0.
void checkLightGbm(int rc, const std::string& what, const char* call);

class LightGbmBooster {
 public:
  LightGbmBooster() = default;
  ~LightGbmBooster();
  LightGbmBooster(LightGbmBooster&& other) noexcept { *this = std::move(other); }
  LightGbmBooster& operator=(LightGbmBooster&& other) noexcept;
  LightGbmBooster(const LightGbmBooster&) = delete;
  LightGbmBooster& operator=(const LightGbmBooster&) = delete;

  // `what` names the model in messages.  With oneThread the library parses
  // on the calling thread alone: callers that run a booster per pool thread
  // gain nothing from OpenMP teams, whose idle threads would spin beside
  // the pool's.
  static LightGbmBooster fromModelText(const std::string& text, const std::string& what, bool oneThread = false);

  int numClasses() const;
  int numFeatures() const;
  // Class probabilities (all iterations, one thread) of `rows` row-major
  // rows of `columns` values each, numClasses() values per row into `out`:
  // bit for bit the library's own.
  void predict(const double* data, int32_t rows, int32_t columns, std::vector<double>& out) const;

  void* handle() const { return handle_; }
  bool loaded() const { return handle_ != nullptr; }

 private:
  LightGbmBooster(void* handle, std::string what, bool softmax);
  void predictByLibrary(const double* data, int32_t rows, int32_t columns, double* out) const;
  void predictTreeMajor(const double* data, int32_t rows, int32_t columns, double* out) const;
  double leafValue(size_t tree, size_t leaf) const;

  void* handle_ = nullptr;
  std::string what_;
  int classes_ = 0;
  int iterations_ = 0;
  // A multi-class softmax model, scored tree-major (see predictTreeMajor).
  bool softmax_ = false;
  // Leaf values by tree, filled as leaves are first reached; a booster is
  // used by one thread at a time.
  mutable std::vector<std::vector<double>> leaves_;
  mutable std::vector<double> leafIndices_;
};
