// Vector and packed kernels: rank-one update, safe norm, rotations, traces.
#include <cmath>

#include "dla/dla.h"
#include "missing.h"

namespace omb {

// Numeric kernels on strided vectors and on lower triangles packed row by row, where row i holds i
// + 1 entries and its diagonal entry comes last. The rank-one update returns 0 and leaves the
// matrix alone when x or alpha holds a missing value or alpha is zero; otherwise it returns 1. The
// norm divides by the largest magnitude before squaring, and the packed products and traces step
// through positions row by row.
int32_t dlapackrank1(const double* x, int32_t n, double alpha, double* a) {
  if (n > 0 && ombanymissing(x, n)) return 0;
  if (ombismissing(alpha) || alpha == 0.0) return 0;
  double* row = a;
  for (int32_t i = 0; i < n; ++i) {
    // Row i receives alpha*x[i]*x[j] for j <= i; zero coefficients skip the row.
    if (x[i] != 0.0) dlavaxpy(row, row, x, i + 1, alpha * x[i]);
    row += i + 1;
  }
  return 1;
}

double dlamaxabsinc(const double* x, int32_t stride, int32_t n) {
  if (n <= 0) return 0.0;
  double best = std::fabs(x[0]);
  for (int64_t k = 1; k < n; ++k) {
    const double v = std::fabs(x[k * stride]);
    if (v > best) best = v;
  }
  return best;
}

// For {3, 4} the scale is 4, the sum is 0.5625 + 1 = 1.5625, and the result is 4 * 1.25 = 5.
double dlanorm2(int32_t n, int32_t stride, const double* x) {
  if (n <= 0) return 0.0;
  const double scale = stride == 1 ? dlamaxabs(x, n) : dlamaxabsinc(x, stride, n);
  if (scale == 0.0) return 0.0;
  // Terms too small to change a sum of order one are neither divided nor
  // squared, so nothing underflows; every term is at most 1, so nothing
  // overflows.
  const double g = scale > 1.0 ? std::sqrt(scale) : scale;
  double sum = 0.0;
  for (int64_t k = 0; k < n; ++k) {
    const double v = x[k * stride];
    if (std::fabs(v) + g == g) continue;
    const double t = v / scale;
    if (1.0 + t != 1.0) sum += t * t;
  }
  return scale * std::sqrt(sum);
}

void dlavscale(double* y, const double* x, int32_t n, double a) {
  for (int32_t i = 0; i < n; ++i) y[i] = a * x[i];
}

double dladotw(const double* x, const double* y, const double* w, int32_t n) {
  double sum = 0.0;
  for (int32_t i = 0; i < n; ++i) sum += (x[i] * y[i]) * w[i];
  return sum;
}

double dlavsum(const double* x, int32_t n) {
  double sum = 0.0;
  for (int32_t i = 0; i < n; ++i) sum += x[i];
  return sum;
}

// Both old values are read before either is written, because each new value needs both.
void dlarot(double* x, int32_t incx, double* y, int32_t incy, int32_t n, double c, double s) {
  for (int64_t k = 0; k < n; ++k) {
    const double u = x[k * incx];
    const double v = y[k * incy];
    x[k * incx] = c * u + s * v;
    y[k * incy] = c * v - s * u;
  }
}

// Row i of out combines rows 0 to i of b, so out must not overlap b: later rows still read the
// earlier rows of b.
void dlapacktrimul(const double* l, const double* b, double* out, int32_t n, int32_t m) {
  if (n < 1 || m < 1) return;
  const double* row = l;
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < m; ++j) {
      double sum = 0.0;
      for (int64_t k = 0; k <= i; ++k) sum += row[k] * b[k * m + j];
      out[i * m + j] = sum;
    }
    row += i + 1;
  }
}

double dlapacktrace(const double* a, const double* b, int32_t n) {
  if (n < 1) return 0.0;
  double sum = 0.0;
  int64_t pos = 0;
  for (int64_t i = 0; i < n; ++i) {
    // Each stored off-diagonal entry stands for two equal entries of the symmetric matrix, hence
    // the factor 2; the diagonal counts once.
    for (int64_t j = 0; j < i; ++j, ++pos) sum += 2.0 * a[pos] * b[pos];
    sum += a[pos] * b[pos];
    ++pos;
  }
  return sum;
}

double dlapackdiagsum(const double* a, int32_t n) {
  double sum = 0.0;
  // Diagonal entries sit at packed positions 0, 2, 5, 9 and so on.
  for (int64_t i = 0; i < n; ++i) sum += a[i * (i + 3) / 2];
  return sum;
}

}  // namespace omb
