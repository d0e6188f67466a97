// Dot-product kernels with a fixed order of summation.  The order decides the
// last bits of every packed product in the system, so it is kept exactly.
#include "dla/dla.h"

namespace omb {

double dladotv(const double* x, const double* y, int64_t n) {
  double sum = 0.0;
  int64_t k = 0;
  for (; k + 1 < n; k += 2) sum += x[k] * y[k] + x[k + 1] * y[k + 1];
  if (k < n) sum += x[k] * y[k];
  return sum;
}

double dladotstride(const double* x, int64_t stride, const double* y, int64_t n) {
  double sum = 0.0;
  for (int64_t k = 0; k < n; ++k) sum += x[k * stride] * y[k];
  return sum;
}

double dlapackrowdot(const double* row, int64_t i, const double* x, int64_t n) {
  if (n < 1) return 0.0;
  const int64_t last = i < n - 1 ? i : n - 1;  // end of the contiguous part
  double sum = row[0] * x[0];
  int64_t k = 1;
  for (; k + 1 <= last; k += 2) sum += row[k] * x[k] + row[k + 1] * x[k + 1];
  if (k <= last) sum += row[k] * x[k];
  // Past the diagonal: A(k, i) for k > i, each k positions after the last.
  int64_t pos = i;
  for (k = last + 1; k < n; ++k) {
    pos += k;
    sum += row[pos] * x[k];
  }
  return sum;
}

double dlapackrowdotstride(const double* row, int64_t i, const double* y, int64_t stride, uint32_t n) {
  double sum = 0.0;
  const int64_t count = n;
  int64_t k = 0;
  for (; k <= i && k < count; ++k) sum += row[k] * y[k * stride];
  int64_t pos = i;
  for (; k < count; ++k) {
    pos += k;
    sum += row[pos] * y[k * stride];
  }
  return sum;
}

double dlapackrowrowdot(const double* rowa, int32_t i, const double* rowb, int32_t j, int32_t n) {
  if (n < 1) return 0.0;
  // Each row is read contiguously up to its diagonal and then down its column.
  double sum = 0.0;
  int64_t pa = 0;
  int64_t pb = 0;
  for (int64_t k = 0; k < n; ++k) {
    pa = k > i ? pa + k : k;
    pb = k > j ? pb + k : k;
    sum += rowa[pa] * rowb[pb];
  }
  return sum;
}

double dlapackcoldot(const double* diag, int32_t i, const double* x, int32_t n) {
  if (n < 1) return 0.0;
  double s = diag[0] * x[i];
  if (i + 1 >= n) return s;
  const int64_t below = static_cast<int64_t>(n) - 1 - i;
  double u = 0.0;
  int64_t pos = 0;
  int64_t t = 1;
  for (; t + 1 <= below; t += 2) {
    pos += i + t;  // L(i+t, i)
    s += diag[pos] * x[i + t];
    pos += i + t + 1;  // L(i+t+1, i)
    u += diag[pos] * x[i + t + 1];
  }
  s += u;
  if (t <= below) {
    pos += i + t;
    s += diag[pos] * x[i + t];
  }
  return s;
}

}  // namespace omb
