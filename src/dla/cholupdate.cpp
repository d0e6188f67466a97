// Cholesky factor updates: appending a variable and removing one or several.
// R (A = R'R) is upper triangular, row by row with row length n.
#include <cmath>
#include <cstring>

#include "blas.h"
#include "dla/dla.h"

namespace omb {
namespace {

// Plane rotation that zeroes b against a: a := r >= 0, b := 0.
void givens(double& a, double& b, double& c, double& s) {
  const double t = std::fabs(a) + std::fabs(b);
  if (t == 0.0) {
    c = 1.0;
    s = 0.0;
    return;
  }
  const double r = t * std::sqrt((a / t) * (a / t) + (b / t) * (b / t));
  c = a / r;
  s = b / r;
  a = r;
  b = 0.0;
}

void rotaterows(double* x, double* y, int64_t count, double c, double s) {
  for (int64_t k = 0; k < count; ++k) {
    const double u = x[k];
    x[k] = c * u + s * y[k];
    y[k] = c * y[k] - s * u;
  }
}

// Removes the listed (ascending) columns and rewrites every row with the new
// row length, moving for row i its entries from column i on.
void compact(int32_t n, int32_t m, const int32_t* cols, double* a) {
  const int64_t newlen = n - m;
  for (int64_t i = 0; i < n; ++i) {
    int32_t removed = 0;
    while (removed < m && cols[removed] < i) ++removed;
    for (int64_t c = i; c < n; ++c) {
      if (removed < m && cols[removed] == c) {
        ++removed;
        continue;
      }
      a[i * newlen + (c - removed)] = a[i * n + c];
    }
  }
}

}  // namespace

int32_t dlacholext(int32_t n, double* a, double* x, double tol) {
  const int64_t n1 = static_cast<int64_t>(n) + 1;
  double q = 0.0;
  if (n > 0) {
    const int one = 1;
    const int ld = n;
    // Read column-major with leading dimension n, R is the lower L = R'.
    dtrsv_("L", "N", "N", &n, a, &ld, x, &one, 1, 1, 1);
    for (int64_t i = n - 1; i >= 0; --i) std::memmove(a + i * n1 + i, a + i * n + i, sizeof(double) * (n - i));
    const int inc = n + 1;
    dcopy_(&n, x, &one, a + n, &inc);
    q = ddot_(&n, x, &one, x, &one);
  }
  double* diag = a + static_cast<int64_t>(n) * n1 + n;
  *diag = x[n];
  x[n] = q;
  const double d = *diag - q;
  if (tol >= d) return 5;
  *diag = std::sqrt(d);
  return 0;
}

int32_t dlacholdel(int32_t n, int32_t k, double* a, double tol) {
  if (k < 0 || k >= n) return 0;
  if (n == 1) return 0;
  compact(n, 1, &k, a);
  const int64_t len = n - 1;
  for (int64_t j = k; j < n - 1; ++j) {
    double c, s;
    givens(a[j * len + j], a[(j + 1) * len + j], c, s);
    if (tol >= a[j * len + j]) return 5;
    rotaterows(a + j * len + j + 1, a + (j + 1) * len + j + 1, len - j - 1, c, s);
  }
  return 0;
}

int32_t dlacholdelset(int32_t n, int32_t m, const int32_t* cols, double* a, double tol) {
  if (m < 1 || m >= n) return 0;
  compact(n, m, cols, a);
  const int64_t len = n - m;
  int32_t below = 0;  // listed columns smaller than the old index of column c
  for (int64_t c = cols[0]; c < len; ++c) {
    while (below < m && cols[below] <= c + below) ++below;
    // Entries of column c below its diagonal: rows c+1 .. c+below, removed
    // by rotations of adjacent rows from the bottom up.
    for (int64_t r = c + below - 1; r >= c; --r) {
      double cs, sn;
      givens(a[r * len + c], a[(r + 1) * len + c], cs, sn);
      rotaterows(a + r * len + c + 1, a + (r + 1) * len + c + 1, len - c - 1, cs, sn);
    }
    if (tol >= a[c * len + c]) return 5;
  }
  return 0;
}

}  // namespace omb
