/*
 * Supplies lapackDgesvd, which passes every argument unchanged to LAPACK's dgesvd_. When
 * VQ_LAPACK_LIBRARY is defined, the routine is bound at run time from a shared library that is
 * opened on the first call. Otherwise the symbol is linked directly and declared here with C
 * linkage.
 */
#include "base/math/lapack.h"

#ifdef VQ_LAPACK_LIBRARY

#include "base/dynlib.h"
#include "base/error.h"

namespace {

using Dgesvd = void (*)(const char*, const char*, const int*, const int*, double*, const int*, double*, double*,
                        const int*, double*, const int*, double*, const int*, int*);

// The library handle is a function-local static, so it is opened once, on the first call. The
// routine's address is fetched from it again on every call.
Dgesvd loadDgesvd() {
  // The build's library first; then the names the system's loader finds,
  // should that file have moved.
  static const DynamicLibrary lib =
      DynamicLibrary::open({VQ_LAPACK_LIBRARY, "libopenblas.so.0", "liblapack.so.3"}, "dgesvd_");
  // A failed open is kept in the static as well, so every later call throws again with the same
  // failure text.
  if (!lib.handle)
    throw RuntimeError(ERROR_MESSAGE("Failed to load LAPACK from %s: %s\n", VQ_LAPACK_LIBRARY, lib.failure.c_str()));
  return lib.function<Dgesvd>("dgesvd_");
}

}  // namespace

void lapackDgesvd(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda,
                  double* s, double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork,
                  int* info) {
  loadDgesvd()(jobu, jobvt, m, n, a, lda, s, u, ldu, vt, ldvt, work, lwork, info);
}

#else  // a linked LAPACK

// Fortran calling convention: trailing underscore, and every argument passed by pointer.
extern "C" void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda,
                        double* s, double* u, const int* ldu, double* vt, const int* ldvt, double* work,
                        const int* lwork, int* info);

void lapackDgesvd(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda,
                  double* s, double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork,
                  int* info) {
  dgesvd_(jobu, jobvt, m, n, a, lda, s, u, ldu, vt, ldvt, work, lwork, info);
}

#endif
