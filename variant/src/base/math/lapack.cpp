#include "base/math/lapack.h"

#ifdef VQ_LAPACK_LIBRARY

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "base/error.h"

namespace {

using Dgesvd = void (*)(const char*, const char*, const int*, const int*, double*, const int*, double*, double*,
                        const int*, double*, const int*, double*, const int*, int*);

// Loaded once for the process; the library stays loaded to its end.
Dgesvd loadDgesvd() {
  static std::once_flag once;
  static Dgesvd routine = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    // The build's library first; then the names the system's loader finds,
    // should that file have moved.
    for (const char* name : {VQ_LAPACK_LIBRARY, "libopenblas.so.0", "liblapack.so.3"}) {
      void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (!library) {
        if (failure.empty()) {
          const char* why = dlerror();
          failure = why ? why : "cannot be loaded";
        }
        continue;
      }
      routine = reinterpret_cast<Dgesvd>(dlsym(library, "dgesvd_"));
      if (routine) return;
      if (failure.empty()) failure = std::string(name) + " has no dgesvd_ routine";
    }
  });
  if (!routine)
    throw RuntimeError(ERROR_MESSAGE("Failed to load LAPACK from %s: %s\n", VQ_LAPACK_LIBRARY, failure.c_str()));
  return routine;
}

}  // namespace

void lapackDgesvd(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda,
                  double* s, double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork,
                  int* info) {
  loadDgesvd()(jobu, jobvt, m, n, a, lda, s, u, ldu, vt, ldvt, work, lwork, info);
}

#else  // a linked LAPACK

extern "C" void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda,
                        double* s, double* u, const int* ldu, double* vt, const int* ldvt, double* work,
                        const int* lwork, int* info);

void lapackDgesvd(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda,
                  double* s, double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork,
                  int* info) {
  dgesvd_(jobu, jobvt, m, n, a, lda, s, u, ldu, vt, ldvt, work, lwork, info);
}

#endif
