// Products with packed symmetric factors, quadratic forms and the packed
// Cholesky row.
#include <cmath>
#include <cstring>

#include "dla/dla.h"

namespace omb {
namespace {

// Element (i, j) of a packed symmetric matrix.
inline double sym(const double* s, int64_t i, int64_t j) { return s[dlapackidx(i, j)]; }

// Row i follows the i(i+1)/2 entries of the rows above it, so row 3 occupies positions 6 to 9.
inline const double* rowof(const double* a, int64_t i) { return a + i * (i + 1) / 2; }
inline double* rowof(double* a, int64_t i) { return a + i * (i + 1) / 2; }

}  // namespace

// Forms X'AX as a packed m by m result, with the m columns of X stored one after another, n values
// each. work needs n values, but stays untouched when m is 1.
void dlapackquad(const double* a, int32_t n, const double* x, int32_t m, double* out, double* work,
                 int32_t add) {
  if (m < 1) return;
  if (m == 1) {
    double q = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      const double* row = rowof(a, i);
      const double s = dladotv(row, x, i);
      // Each stored off-diagonal entry stands for two equal terms of the sum, hence the factor 2;
      // the diagonal counts once.
      q += x[i] * (2.0 * s + row[i] * x[i]);
    }
    out[0] = add ? out[0] + q : q;
    return;
  }
  int64_t pos = 0;
  for (int64_t c = 0; c < m; ++c) {
    const double* xc = x + c * n;
    for (int64_t i = 0; i < n; ++i) work[i] = dlapackrowdot(rowof(a, i), i, xc, n);
    for (int64_t d = 0; d <= c; ++d, ++pos) {
      const double v = dladotv(work, x + d * n, n);
      out[pos] = add ? out[pos] + v : v;
    }
  }
}

// Computes row k of the Cholesky factor in place, so rows 0 to k-1 must already be factored. With
// rows (4) and (2, 5) and tol 0, row 0 becomes 2 and row 1 becomes 1, 2.
void dlapackcholrow(int32_t k, double* l, double tol) {
  if (k < 0) return;
  double* rowk = rowof(l, k);
  for (int64_t j = 0; j <= k; ++j) {
    const double* rowj = rowof(l, j);
    // At j = k both pointers name the same row, so this subtracts the squares of the entries just
    // computed.
    const double r = rowk[j] - dladotv(rowj, rowk, j);
    if (j < k) {
      rowk[j] = rowj[j] == 0.0 ? 0.0 : r / rowj[j];
    } else {
      // A pivot at or below tol, or not a number, is stored as 0; later rows test for that 0
      // instead of dividing by it.
      rowk[k] = r > tol ? std::sqrt(r) : 0.0;
    }
  }
}

void dlapacksandwich(double* out, const double* a, const double* s, const double* b, int32_t m,
                     int32_t n) {
  if (m < 1) return;
  // Cleared before n is tested, so an empty inner dimension yields a zero matrix.
  std::memset(out, 0, sizeof(double) * static_cast<size_t>(dlapackidx(m - 1, m - 1) + 1));
  if (n < 1) return;
  int64_t pos = 0;
  for (int64_t i = 0; i < m; ++i) {
    const double* ai = a + i * n;
    for (int64_t j = 0; j <= i; ++j, ++pos) {
      const double* bj = b + j * n;
      double sum = 0.0;
      for (int64_t p = 0; p < n; ++p) sum += ai[p] * dlapackrowdot(rowof(s, p), p, bj, n);
      out[pos] = sum;
    }
  }
}

void dlapackdensemul(double* out, const double* s, const double* b, int32_t n, int32_t m) {
  if (n < 1 || m < 1) return;
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j < m; ++j) out[i * m + j] = dlapackrowdotstride(rowof(s, i), i, b + j, m, n);
}

// Entry j of a result row needs column j of S, which by symmetry is read as row j.
void dladensepackmul(double* out, const double* a, const double* s, int32_t n, int32_t m) {
  if (n < 1 || m < 1) return;
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j < m; ++j) out[i * m + j] = dlapackrowdot(rowof(s, j), j, a + i * m, m);
}

void dlapacktriple(double* out, const double* a, const double* b, const double* c, int32_t n) {
  if (n < 1) return;
  std::memset(out, 0, sizeof(double) * static_cast<size_t>(dlapackidx(n - 1, n - 1) + 1));
  for (int64_t i = 0; i < n; ++i) {
    double* outrow = rowof(out, i);
    for (int64_t j = 0; j < n; ++j) {
      const double t = dlapackrowrowdot(rowof(a, i), static_cast<int32_t>(i), rowof(b, j),
                                        static_cast<int32_t>(j), n);
      // Adds (AB)_ij times row j of C, so out must start at zero. Columns past i are not formed:
      // out stands for the whole product only when ABC is symmetric.
      for (int64_t l = 0; l <= i; ++l) outrow[l] += t * sym(c, j, l);
    }
  }
}

// B becomes ABA. work takes the full n by n product AB, which in general is not symmetric.
void dlapackaba(const double* a, double* b, int32_t n, double* work) {
  if (n < 1) return;
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j < n; ++j)
      work[i * n + j] = dlapackrowrowdot(rowof(a, i), static_cast<int32_t>(i), rowof(b, j),
                                         static_cast<int32_t>(j), n);
  // Reads only A and work, so B is overwritten entry by entry.
  int64_t pos = 0;
  for (int64_t r = 0; r < n; ++r)
    for (int64_t j = 0; j <= r; ++j, ++pos) b[pos] = dlapackrowdot(rowof(a, j), j, work + r * n, n);
}

double dlapackquadinc(const double* x, const double* a, int32_t n, int32_t stride) {
  double q = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double* row = rowof(a, i);
    double t = 0.0;
    for (int64_t k = 0; k < i; ++k) t += row[k] * x[k * stride];
    const double xi = x[i * stride];
    // Doubles the off-diagonal part, as dlapackquad does for a single column.
    q += xi * ((t + t) + row[i] * xi);
  }
  return q;
}

void dlapackmul(const double* a, const double* b, double* p, int32_t n) {
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j < n; ++j)
      p[i * n + j] = dlapackrowrowdot(rowof(a, i), static_cast<int32_t>(i), rowof(b, j),
                                      static_cast<int32_t>(j), n);
}

void dladensepackmul2(const double* x, const double* s, double* p, int32_t n, int32_t m) {
  if (n < 1 || m < 1) return;
  for (int64_t r = 0; r < n; ++r)
    for (int64_t j = 0; j < m; ++j) p[r * m + j] = dlapackrowdot(rowof(s, j), j, x + r * m, m);
}

}  // namespace omb
