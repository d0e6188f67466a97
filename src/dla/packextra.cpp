// Further packed and dense kernels: congruences with a triangular factor,
// triangular products, quadratic and bilinear forms, cross-product
// accumulation and outer-product updates.
#include "dla/dla.h"

namespace omb {
namespace {

// Products of packed symmetric matrices, packed lower triangular factors and dense row-major
// matrices. Row i of a packed matrix starts at i * (i + 1) / 2, so row 3 starts at 6. The
// congruences first form a dense half product in the caller's work array and then overwrite b from
// it, while the triangular squares work in place and depend on their loop order. Results that are
// symmetric are written as a lower triangle only.
inline const double* rowof(const double* a, int64_t i) { return a + i * (i + 1) / 2; }
inline double* rowof(double* a, int64_t i) { return a + i * (i + 1) / 2; }
// Callers pass i and j in either order, so entries above the diagonal are read from their mirror
// image below it.
inline double sym(const double* a, int64_t i, int64_t j) { return a[dlapackidx(i, j)]; }

// Stores v into a result entry: overwrite for factor 0, else add factor * v.
inline void store(double& out, double v, int32_t s) { out = s == 0 ? v : out + static_cast<double>(s) * v; }

}  // namespace

// Replaces B by L B L'. The first pass puts the lower triangle of L B into work, which needs n * n
// entries. That triangle is enough, because entry (r, j) of the result uses columns 0 to j of row
// r, and j <= r. B can be overwritten only in the second pass, since the first still reads all of
// it.
void dlapacklblt(const double* l, double* b, int32_t n, double* work) {
  if (n < 1) return;
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j <= i; ++j) work[i * n + j] = dlapackrowdot(rowof(b, j), j, rowof(l, i), i + 1);
  int64_t pos = 0;
  for (int64_t r = 0; r < n; ++r)
    for (int64_t j = 0; j <= r; ++j, ++pos) b[pos] = dladotv(work + r * n, rowof(l, j), j + 1);
}

// Same result as dlapacklblt when the entries of L outside the profile are zero. prof[i] counts
// the entries of row i from its first used column through the diagonal: for i = 5 and prof[i] = 3
// the row runs over columns 3 to 5. Entries left of that are not read.
void dlapacklbltprof(const double* l, double* b, int32_t n, double* work, const uint32_t* prof) {
  if (n < 1) return;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t k0 = i - prof[i] + 1;
    for (int64_t j = 0; j <= i; ++j) {
      double sum = 0.0;
      for (int64_t k = k0; k <= i; ++k) sum += rowof(l, i)[k] * sym(b, k, j);
      work[i * n + j] = sum;
    }
  }
  int64_t pos = 0;
  for (int64_t r = 0; r < n; ++r)
    for (int64_t j = 0; j <= r; ++j, ++pos) {
      const int64_t k0 = j - prof[j] + 1;
      b[pos] = dladotv(work + r * n + k0, rowof(l, j) + k0, prof[j]);
    }
}

// Replaces B by L' B L. Unlike in dlapacklblt, work must hold the full square L' B, because entry
// (r, j) sums over columns j to n - 1, which go past r.
void dlapackltbl(const double* l, double* b, int32_t n, double* work) {
  if (n < 1) return;
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j < n; ++j) {
      double sum = 0.0;
      for (int64_t k = i; k < n; ++k) sum += rowof(l, k)[i] * sym(b, k, j);
      work[i * n + j] = sum;
    }
  int64_t pos = 0;
  for (int64_t r = 0; r < n; ++r)
    for (int64_t j = 0; j <= r; ++j, ++pos)
      b[pos] = dlapackcoldot(rowof(l, j) + j, static_cast<int32_t>(j), work + r * n, n);
}

// The profile must be such that once a row fails to reach column i, no later row reaches it, since
// rows after the stop are left out of both passes. With prof = {1, 2, 1, 2}, column 0 ends at row
// 2, whose first used column is 2.
void dlapackltblprof(const double* l, double* b, int32_t n, double* work, const uint32_t* prof) {
  if (n < 1) return;
  // The walk down column i stops before the first row whose profile starts
  // right of column i.
  auto colend = [&](int64_t i) {
    int64_t k = i;
    while (k < n && k - static_cast<int64_t>(prof[k]) + 1 <= i) ++k;
    return k;
  };
  for (int64_t i = 0; i < n; ++i) {
    const int64_t end = colend(i);
    for (int64_t j = 0; j < n; ++j) {
      double sum = 0.0;
      for (int64_t k = i; k < end; ++k) sum += rowof(l, k)[i] * sym(b, k, j);
      work[i * n + j] = sum;
    }
  }
  int64_t pos = 0;
  for (int64_t r = 0; r < n; ++r)
    for (int64_t j = 0; j <= r; ++j, ++pos) {
      const int64_t end = colend(j);
      double sum = 0.0;
      for (int64_t k = j; k < end; ++k) sum += rowof(l, k)[j] * work[r * n + k];
      b[pos] = sum;
    }
}

// Forms L L' over L. Entry (i, j) needs columns 0 to j of rows i and j, which the backward order
// has not yet touched. For l = {2, 3, 4} it writes 25, then 6, then 4, leaving {4, 6, 25}.
void dlapackllt(double* l, int32_t n) {
  // From the last position backwards: every entry reads only unchanged values.
  for (int64_t i = n - 1; i >= 0; --i)
    for (int64_t j = i; j >= 0; --j) rowof(l, i)[j] = dladotv(rowof(l, i), rowof(l, j), j + 1);
}

// Forms L' L over L, going forwards because entry (i, j) reads only rows i and below. Within row i
// the diagonal is a factor of every entry, so it has to be overwritten last. For l = {2, 3, 4} the
// result is {13, 12, 16}.
void dlapackltl(double* l, int32_t n) {
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j <= i; ++j) {
      double sum = 0.0;
      for (int64_t k = i; k < n; ++k) sum += rowof(l, k)[i] * rowof(l, k)[j];
      rowof(l, i)[j] = sum;
    }
}

void dlapackxl(const double* x, const double* l, double* y, int32_t m, int32_t n) {
  if (m < 1 || n < 1) return;
  for (int64_t r = 0; r < m; ++r)
    for (int64_t i = 0; i < n; ++i)
      y[r * n + i] = dlapackcoldot(rowof(l, i) + i, static_cast<int32_t>(i), x + r * n, n);
}

// Each entry of out needs the whole of y, so out must not overlap y.
void dlapackmulvs(const double* y, const double* a, double* out, int32_t stride, int32_t n) {
  for (int64_t i = 0; i < n; ++i) out[i] = dlapackrowdotstride(rowof(a, i), i, y, stride, static_cast<uint32_t>(n));
}

double dladensequadinc(const double* x, const double* a, int32_t n, int32_t stride) {
  double q = 0.0;
  for (int64_t i = 0; i < n; ++i) q += dladotstride(x, stride, a + i * n, n) * x[i * stride];
  return q;
}

// The trace of X' A X is the sum of the quadratic forms of the m columns of X; column c starts at
// x + c and steps by m.
double dlapacktracexax(const double* x, const double* a, int32_t n, int32_t m) {
  double sum = 0.0;
  for (int64_t c = 0; c < m; ++c) sum += dlapackquadinc(x + c, a, n, m);
  return sum;
}

// Forms X A X' for an n by m matrix X, with A packed of order m and y packed of order n. With s =
// 0 the old contents of y are not read, so y need not be set beforehand; s = -1 subtracts the
// product.
void dlapackxaxt(const double* x, const double* a, double* y, int32_t n, int32_t m, int32_t s) {
  if (n < 1 || m < 1) return;
  int64_t pos = 0;
  for (int64_t i = 0; i < n; ++i) {
    const double* xi = x + i * m;
    for (int64_t j = 0; j <= i; ++j, ++pos) {
      const double* xj = x + j * m;
      double sum = 0.0;
      for (int64_t k = 0; k < m; ++k)
        if (xi[k] != 0.0) sum += xi[k] * dlapackrowdot(rowof(a, k), k, xj, m);
      store(y[pos], sum, s);
    }
  }
}

// Forms X' A X, so here A has order n and y has order m. work holds A times column c, n entries,
// and is refilled for each column.
void dlapackxtax(const double* x, const double* a, double* y, int32_t n, int32_t m, double* work, int32_t s) {
  if (n < 1 || m < 1) return;
  for (int64_t c = 0; c < m; ++c) {
    for (int64_t i = 0; i < n; ++i)
      work[i] = dlapackrowdotstride(rowof(a, i), i, x + c, m, static_cast<uint32_t>(n));
    // Only r <= c is visited, which fills row c of the packed result.
    for (int64_t r = 0; r <= c; ++r) store(y[dlapackidx(c, r)], dladotstride(x + r, m, work, n), s);
  }
}

double dladotsamestride(const double* x, const double* y, int32_t n, int32_t stride) {
  double sum = 0.0;
  for (int64_t k = 0; k < n; ++k) sum += x[k * stride] * y[k * stride];
  return sum;
}

double dladottwostride(const double* x, const double* y, int32_t n, int32_t sx, int32_t sy) {
  double sum = 0.0;
  for (int64_t k = 0; k < n; ++k) sum += x[k * sx] * y[k * sy];
  return sum;
}

void dlapackaddxtx(const double* x, int32_t m, int32_t n, double* y) {
  if (m < 1 || n < 1) return;
  int64_t pos = 0;
  // Columns i and j of X start at x + i and x + j and step by the row length n.
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j <= i; ++j, ++pos) y[pos] += dladottwostride(x + i, x + j, m, n, n);
}

void dlapackaddxxt(const double* x, int32_t n, int32_t m, double* y) {
  if (n < 1 || m < 1) return;
  int64_t pos = 0;
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j <= i; ++j, ++pos) y[pos] += dladotv(x + i * m, x + j * m, m);
}

// Y must overlap neither X nor A, since their entries are read again after the first results are
// written.
void dladensemul(const double* x, const double* a, double* y, int32_t n, int32_t m, int32_t p) {
  if (n < 1 || m < 1 || p < 1) return;
  for (int64_t r = 0; r < n; ++r)
    for (int64_t j = 0; j < p; ++j) y[r * p + j] = dladotstride(a + j, p, x + r * m, m);
}

void dlapacksquare(const double* a, double* p, int32_t n) {
  int64_t pos = 0;
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j <= i; ++j, ++pos) p[pos] = dlapackrowrowdot(rowof(a, i), i, rowof(a, j), j, n);
}

// Forms A B + B A, which is symmetric although A B alone need not be. On the diagonal both terms
// are equal, so one product is doubled.
void dlapacksymmul(const double* a, const double* b, double* p, int32_t n) {
  int64_t pos = 0;
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j <= i; ++j, ++pos) {
      if (i == j) {
        p[pos] = 2.0 * dlapackrowrowdot(rowof(a, i), i, rowof(b, i), i, n);
      } else {
        p[pos] = dlapackrowrowdot(rowof(a, j), j, rowof(b, i), i, n) +
                 dlapackrowrowdot(rowof(a, i), i, rowof(b, j), j, n);
      }
    }
}

double dlapackbilinear(const double* x, const double* y, const double* a, int32_t n) {
  double sum = 0.0;
  for (int64_t i = 0; i < n; ++i)
    if (x[i] != 0.0) sum += x[i] * dlapackrowdot(rowof(a, i), i, y, n);
  return sum;
}

// Unlike dlapackrank1, this does not look for missing values in x or alpha; they enter the update
// like other numbers. A return of 0 means that alpha was zero and a is unchanged.
int32_t dlapackrank1skip(const double* x, int32_t n, double alpha, double* a) {
  if (alpha == 0.0) return 0;
  for (int32_t i = 0; i < n; ++i)
    if (x[i] != 0.0) dlavaxpy(rowof(a, i), rowof(a, i), x, i + 1, alpha * x[i]);
  return 1;
}

// Returns 1 even when x is all zeros and nothing was added.
int32_t dlapackrank1add(const double* x, int32_t n, double* a) {
  for (int32_t i = 0; i < n; ++i)
    if (x[i] != 0.0) dlavaxpy(rowof(a, i), rowof(a, i), x, i + 1, x[i]);
  return 1;
}

void dladenserank1(const double* x, const double* y, double* a, int32_t n, int32_t m) {
  for (int64_t r = 0; r < n; ++r)
    if (x[r] != 0.0) dlavaxpy(a + r * m, a + r * m, y, m, x[r]);
}

void dlapackmullower(const double* a, const double* l, double* p, int32_t n) {
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j < n; ++j) {
      double sum = 0.0;
      // Column j of L is zero above row j, so the sum starts at k = j. The product A L is not
      // symmetric in general, so p is a full n by n matrix.
      for (int64_t k = j; k < n; ++k) sum += sym(a, i, k) * rowof(l, k)[j];
      p[i * n + j] = sum;
    }
}

}  // namespace omb
