// Collinearity diagnostics of a cross-product matrix: the eigenvalues of its
// column-scaled (optionally centred) form, largest first, and per parameter
// the sum phi_j = sum_k v(j,k)^2 / lambda_k from which the condition indices
// and variance-decomposition proportions follow.

#include <algorithm>
#include <cmath>

#include "dla/dla.h"
#include "fitstat/fitstat.h"
#include "frame/frame.h"
#include "omb_model.h"

namespace omb {

namespace {

// Below this a product of two scale factors is taken as zero.
constexpr double kTinyScale = 1.491668147e-154;
// Eigenvalues are raised to at least this before they divide.
constexpr double kEigenFloor = 1e-12;

double* collinarray(FstCollin* rec, int64_t count) {
  return static_cast<double*>(ombpoolalloc(rec->pool, sizeof(double) * static_cast<uint64_t>(count), rec->model));
}

}  // namespace

void fstcollindiag(const double* a, int32_t n, const void* /*names*/, int32_t centre, FstCollin* rec) {
  rec->dim = 0;
  rec->failed = 0;
  rec->first = 0.0;
  rec->scaled = rec->phi = rec->eigvals = rec->eigvecs = rec->work = nullptr;
  if (a == nullptr || n < 1) return;
  const int64_t packed = int64_t(n) * (n + 1) / 2;
  rec->packedsize = static_cast<int32_t>(packed);

  // ---- arrays, all sized for n even when centring leaves n - 1
  rec->scaled = collinarray(rec, packed);
  rec->phi = collinarray(rec, n);
  rec->eigvals = collinarray(rec, n);
  rec->eigvecs = collinarray(rec, int64_t(n) * n);
  rec->work = collinarray(rec, 9 * int64_t(n));
  if (rec->scaled == nullptr || rec->phi == nullptr || rec->eigvals == nullptr || rec->eigvecs == nullptr ||
      rec->work == nullptr)
    return;

  // ---- centring: sweep out the intercept's row and column
  int32_t d = n;
  double* m = rec->scaled;
  if (centre != 0) {
    d = n - 1;
    const double a00 = a[0];
    for (int32_t i = 1; i < n; ++i)
      for (int32_t j = 1; j <= i; ++j) {
        double v = a[dlapackidx(i, j)];
        // A zero intercept diagonal has nothing to sweep: the block is kept.
        if (a00 != 0.0) v -= a[dlapackidx(i, 0)] * a[dlapackidx(j, 0)] / a00;
        m[dlapackidx(i - 1, j - 1)] = v;
      }
  } else {
    for (int64_t k = 0; k < packed; ++k) m[k] = a[k];
  }
  if (d < 1) return;

  // ---- scaling to unit diagonal
  double* s = rec->phi;
  for (int32_t i = 0; i < d; ++i) s[i] = std::sqrt(std::max(0.0, m[dlapackidx(i, i)]));
  for (int32_t i = 0; i < d; ++i)
    for (int32_t j = 0; j <= i; ++j) {
      const double ss = s[i] * s[j];
      double& v = m[dlapackidx(i, j)];
      v = ss >= kTinyScale ? v / ss : 0.0;
    }
  rec->dim = d;

  // ---- eigen-decomposition, largest first
  const int32_t status = dlaeigen(d, m, rec->eigvals, d, rec->eigvecs, rec->work);
  // Grades down to -21 are accepted; the codes 97 to 99 mean no result at all.
  if (status < -21 || status >= 97) {
    ombmsg(rec->msgs, kZvLevelError, kFstMsgEigenFailed);
    if (rec->model != nullptr) ombseterror(rec->model->runopts);
    rec->failed = 1;
    return;
  }
  double* lambda = rec->eigvals;
  if (lambda[d - 1] < kEigenFloor) {
    ombmsg(rec->msgs, kZvLevelWarning, kFstMsgNearSingular);
    for (int32_t k = 0; k < d; ++k) lambda[k] = std::max(lambda[k], kEigenFloor);
  }
  rec->first = lambda[0];

  // ---- phi_j: the variance-decomposition denominators
  for (int32_t j = 0; j < d; ++j) {
    double sum = 0.0;
    for (int32_t k = 0; k < d; ++k) {
      const double v = rec->eigvecs[j + int64_t(k) * d];
      sum += v * v / lambda[k];
    }
    s[j] = sum;
  }
}

void fstcollinfree(FstCollin* rec) {
  if (rec == nullptr || rec->pool == nullptr) return;
  for (double** p : {&rec->scaled, &rec->phi, &rec->eigvals, &rec->eigvecs, &rec->work}) {
    if (*p != nullptr) ombpoolfree(*p, rec->pool);
    *p = nullptr;
  }
  rec->dim = 0;
}

}  // namespace omb
