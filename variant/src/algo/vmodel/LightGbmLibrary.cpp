// LightGBM's C functions as the program calls them, each forwarding to the
// library opened when a model is first loaded or trained.  Linked, the
// library and its OpenMP runtime were loaded and bound at every start
// (1.5 ms of CPU), while only model scoring and training use them.  The
// callers are written against LightGBM's own header and do not know.
//
// A library that cannot be opened makes every call fail with status -1, and
// LGBM_GetLastError names the library and the cause, so callers report it
// as they report any LightGBM failure.
#include <LightGBM/c_api.h>

#include <string>

#include "base/dynlib.h"

namespace {

const DynamicLibrary& library() {
  static const DynamicLibrary lib = [] {
    DynamicLibrary l = DynamicLibrary::open({VQ_LIGHTGBM_LIBRARY});
    if (!l.handle) l.failure = std::string("cannot load LightGBM from ") + VQ_LIGHTGBM_LIBRARY + ": " + l.failure;
    return l;
  }();
  return lib;
}

// The library's function of that name, or null when the library or the
// function is missing.
template <typename F>
F bound(const char* name) {
  return library().function<F>(name);
}

thread_local std::string missingFunction;

// Forwards a call returning int, or fails it as LightGBM fails a call.
#define VQ_LGBM_FORWARD(name, params, args)                                                    \
  int name params {                                                                            \
    static const auto fn = bound<decltype(&::name)>(#name);                                    \
    if (!fn) {                                                                                 \
      missingFunction = library().failure.empty() ? std::string("LightGBM has no ") + #name  \
                                                  : library().failure;                         \
      return -1;                                                                               \
    }                                                                                          \
    missingFunction.clear();                                                                   \
    return fn args;                                                                            \
  }

}  // namespace

extern "C" {

VQ_LGBM_FORWARD(LGBM_BoosterAddValidData, (BoosterHandle handle, const DatasetHandle valid_data), (handle, valid_data))
VQ_LGBM_FORWARD(LGBM_BoosterCreate, (const DatasetHandle train_data, const char* parameters, BoosterHandle* out),
                (train_data, parameters, out))
VQ_LGBM_FORWARD(LGBM_BoosterFree, (BoosterHandle handle), (handle))
VQ_LGBM_FORWARD(LGBM_BoosterGetCurrentIteration, (BoosterHandle handle, int* out_iteration), (handle, out_iteration))
VQ_LGBM_FORWARD(LGBM_BoosterGetEval, (BoosterHandle handle, int data_idx, int* out_len, double* out_results),
                (handle, data_idx, out_len, out_results))
VQ_LGBM_FORWARD(LGBM_BoosterGetEvalCounts, (BoosterHandle handle, int* out_len), (handle, out_len))
VQ_LGBM_FORWARD(LGBM_BoosterGetEvalNames,
                (BoosterHandle handle, const int len, int* out_len, const size_t buffer_len, size_t* out_buffer_len,
                 char** out_strs),
                (handle, len, out_len, buffer_len, out_buffer_len, out_strs))
VQ_LGBM_FORWARD(LGBM_BoosterGetLeafValue, (BoosterHandle handle, int tree_idx, int leaf_idx, double* out_val),
                (handle, tree_idx, leaf_idx, out_val))
VQ_LGBM_FORWARD(LGBM_BoosterGetNumClasses, (BoosterHandle handle, int* out_len), (handle, out_len))
VQ_LGBM_FORWARD(LGBM_BoosterGetNumFeature, (BoosterHandle handle, int* out_len), (handle, out_len))
VQ_LGBM_FORWARD(LGBM_BoosterLoadModelFromString, (const char* model_str, int* out_num_iterations, BoosterHandle* out),
                (model_str, out_num_iterations, out))
VQ_LGBM_FORWARD(LGBM_BoosterNumModelPerIteration, (BoosterHandle handle, int* out_tree_per_iteration),
                (handle, out_tree_per_iteration))
VQ_LGBM_FORWARD(LGBM_BoosterNumberOfTotalModel, (BoosterHandle handle, int* out_models), (handle, out_models))
VQ_LGBM_FORWARD(LGBM_BoosterPredictForMat,
                (BoosterHandle handle, const void* data, int data_type, int32_t nrow, int32_t ncol, int is_row_major,
                 int predict_type, int start_iteration, int num_iteration, const char* parameter, int64_t* out_len,
                 double* out_result),
                (handle, data, data_type, nrow, ncol, is_row_major, predict_type, start_iteration, num_iteration,
                 parameter, out_len, out_result))
VQ_LGBM_FORWARD(LGBM_BoosterRollbackOneIter, (BoosterHandle handle), (handle))
VQ_LGBM_FORWARD(LGBM_BoosterSaveModelToString,
                (BoosterHandle handle, int start_iteration, int num_iteration, int feature_importance_type,
                 int64_t buffer_len, int64_t* out_len, char* out_str),
                (handle, start_iteration, num_iteration, feature_importance_type, buffer_len, out_len, out_str))
VQ_LGBM_FORWARD(LGBM_BoosterUpdateOneIter, (BoosterHandle handle, int* produced_empty_tree),
                (handle, produced_empty_tree))
VQ_LGBM_FORWARD(LGBM_DatasetCreateFromFile,
                (const char* filename, const char* parameters, const DatasetHandle reference, DatasetHandle* out),
                (filename, parameters, reference, out))
VQ_LGBM_FORWARD(LGBM_DatasetFree, (DatasetHandle handle), (handle))
VQ_LGBM_FORWARD(LGBM_DatasetSetField,
                (DatasetHandle handle, const char* field_name, const void* field_data, int num_element, int type),
                (handle, field_name, field_data, num_element, type))
VQ_LGBM_FORWARD(LGBM_GetMaxThreads, (int* out), (out))
VQ_LGBM_FORWARD(LGBM_SetMaxThreads, (int num_threads), (num_threads))

const char* LGBM_GetLastError() {
  static const auto fn = bound<decltype(&::LGBM_GetLastError)>("LGBM_GetLastError");
  // A call this file failed has its cause here; the library knows the rest.
  if (!missingFunction.empty() || !fn) {
    if (missingFunction.empty()) missingFunction = library().failure;
    return missingFunction.c_str();
  }
  return fn();
}

}  // extern "C"
