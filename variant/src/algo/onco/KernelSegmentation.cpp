/*
 * Wraps LAPACK dgesvd for a rows by cols column-major matrix. compute allocates the singular
 * values, and U and V^T when asked, asks LAPACK for the workspace size, then runs the
 * decomposition. The arrays belong to the object until release or the destructor.
 */
#include "algo/onco/KernelSegmentation.h"

#include <algorithm>
#include <cstring>

#include "base/math/lapack.h"

svd::~svd() { release(); }

void svd::release() {
  delete[] s;
  delete[] u;
  delete[] vt;
  s = u = vt = nullptr;
}

bool svd::compute(double* a, char jobu, char jobvt, bool copyInput) {
  // Only 'S' or 'N' is accepted; an invalid job returns false before earlier results are freed.
  if ((jobu != 'S' && jobu != 'N') || (jobvt != 'S' && jobvt != 'N')) return false;
  release();
  rank = std::min(rows, cols);
  s = new double[size_t(rank)];
  if (jobu == 'S') u = new double[size_t(rows) * size_t(rank)];
  if (jobvt == 'S') vt = new double[size_t(rank) * size_t(cols)];
  std::vector<double> copy;
  // dgesvd overwrites its input, so copyInput works on a copy and leaves the caller's matrix
  // intact.
  if (copyInput) {
    copy.assign(a, a + size_t(rows) * size_t(cols));
    a = copy.data();
  }
  const int ldu = jobu == 'S' ? rows : 1, ldvt = jobvt == 'S' ? rank : 1;
  double dummy = 0;
  // lwork = -1 makes the first call only write the best workspace size into `size`.
  int info = 0, lwork = -1;
  double size = 0;
  lapackDgesvd(&jobu, &jobvt, &rows, &cols, a, &rows, s, u ? u : &dummy, &ldu, vt ? vt : &dummy, &ldvt, &size, &lwork,
               &info);
  if (info != 0) return false;
  lwork = std::max(1, int(size));
  std::vector<double> work(static_cast<size_t>(lwork));
  lapackDgesvd(&jobu, &jobvt, &rows, &cols, a, &rows, s, u ? u : &dummy, &ldu, vt ? vt : &dummy, &ldvt, work.data(),
               &lwork, &info);
  return info == 0;
}
