// The LAPACK routines the program calls.  The single-threaded OpenBLAS
// build, when the build found it, is opened when one of them is first
// called: linked, it was loaded, bound and set up as every run started
// (2-3 ms of CPU, a sixth of a short run's start-up), while only the
// copy-number panel and the contamination segmentation ever decompose a
// matrix.  Any other LAPACK is linked.
//
//   lapackDgesvd(&jobu, &jobvt, &m, &n, a, &lda, s, u, &ldu, vt, &ldvt, work, &lwork, &info);
//
// Arguments as LAPACK's dgesvd takes them.  Throws RuntimeError, naming the
// library, when it cannot be loaded or lacks the routine.
#pragma once

void lapackDgesvd(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda,
                  double* s, double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork,
                  int* info);
