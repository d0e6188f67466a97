// Dense kernels used by the built-in optimizer: dot products in a fixed
// summation order, packed products, and the packed inverse by the reversible
// sweep.  All pure computation on caller storage.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "opt/optint.h"

namespace omb {

// ---------------------------------------------------------------------------
// Pool: zero-filled blocks released together.
// ---------------------------------------------------------------------------
struct OptPool {
  std::vector<void*> blocks;
};

OptPool* optpoolnew() { return new (std::nothrow) OptPool(); }

void optpooldel(OptPool* pool) {
  if (pool == nullptr) return;
  for (void* b : pool->blocks) std::free(b);
  delete pool;
}

void* optpoolalloc(OptPool* pool, size_t bytes) {
  if (pool == nullptr || bytes == 0) return nullptr;
  void* block = std::calloc(1, bytes);
  if (block == nullptr) return nullptr;
  pool->blocks.push_back(block);
  return block;
}

void optpoolfree(OptPool* pool, void* block) {
  if (pool == nullptr || block == nullptr) return;
  auto it = std::find(pool->blocks.begin(), pool->blocks.end(), block);
  if (it == pool->blocks.end()) return;
  std::free(*it);
  pool->blocks.erase(it);
}

}  // namespace omb

namespace omb::optla {

// Products taken in consecutive pairs, each pair summed before it joins the
// running sum; an odd last product is added alone.
double dotv(const double* x, const double* y, int64_t n) {
  double s = 0.0;
  int64_t k = 0;
  for (; k + 1 < n; k += 2) s += x[k] * y[k] + x[k + 1] * y[k + 1];
  if (k < n) s += x[k] * y[k];
  return s;
}

double dotstride(const double* x, int64_t stride, const double* y, int64_t n) {
  double s = 0.0;
  for (int64_t k = 0; k < n; ++k) s += x[k * stride] * y[k];
  return s;
}

// Row i of a packed symmetric matrix times x: contiguous up to the diagonal,
// then down the columns.
double packrowdot(const double* row, int64_t i, const double* x, int64_t n) {
  if (n <= 0) return 0.0;
  const int64_t m = std::min(i, n - 1);
  double s = row[0] * x[0];
  int64_t k = 1;
  for (; k + 1 <= m; k += 2) s += row[k] * x[k] + row[k + 1] * x[k + 1];
  if (k <= m) s += row[k] * x[k], ++k;
  // Past the diagonal: A(i,k) = A(k,i) at k(k+1)/2 + i; offset from the row
  // start i(i+1)/2.
  int64_t off = (m + 1) * (m + 2) / 2 + i - i * (i + 1) / 2;
  for (k = m + 1; k < n; ++k) {
    s += row[off] * x[k];
    off += k + 1;
  }
  return s;
}

double nrm2(int64_t n, int64_t stride, const double* x) {
  double scale = 0.0;
  for (int64_t k = 0; k < n; ++k) scale = std::max(scale, std::fabs(x[k * stride]));
  if (scale == 0.0 || std::isnan(scale)) return scale == 0.0 ? 0.0 : scale;
  if (std::isinf(scale)) return scale;
  double s = 0.0;
  for (int64_t k = 0; k < n; ++k) {
    const double v = x[k * stride] / scale;
    s += v * v;
  }
  return scale * std::sqrt(s);
}

void vscale(double* y, const double* x, int64_t n, double a) {
  for (int64_t k = 0; k < n; ++k) y[k] = a * x[k];
}

void vadd(double* z, const double* x, const double* y, int64_t n) {
  for (int64_t k = 0; k < n; ++k) z[k] = x[k] + y[k];
}

// x'Ax for m = 1, else the packed m-by-m X'AX (columns of X one after another).
void packquad(const double* a, int32_t n, const double* x, int32_t m, double* out, double* work, int32_t add) {
  for (int32_t c = 0; c < m; ++c) {
    const double* xc = x + int64_t(c) * n;
    for (int32_t i = 0; i < n; ++i) work[i] = packrowdot(a + packidx(i, 0), i, xc, n);
    for (int32_t r = c; r < m; ++r) {
      const double v = dotv(x + int64_t(r) * n, work, n);
      const int64_t pos = packidx(r, c);
      out[pos] = add ? out[pos] + v : v;
    }
  }
}

void packrank1(const double* x, int32_t n, double alpha, double* a) {
  if (alpha == 0.0 || ismissing(alpha)) return;
  for (int32_t i = 0; i < n; ++i)
    if (ismissing(x[i])) return;
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j <= i; ++j) a[packidx(i, j)] += alpha * x[i] * x[j];
}

// ---------------------------------------------------------------------------
// Packed inverse by the reversible sweep
// ---------------------------------------------------------------------------

OptPinvWs* pinvnew(OptPool* pool, int32_t capacity, void* caller, int32_t svd) {
  auto* ws = static_cast<OptPinvWs*>(optpoolalloc(pool, sizeof(OptPinvWs)));
  if (ws == nullptr) return nullptr;
  const int32_t cap = std::max(capacity, 1);
  ws->work = static_cast<double*>(optpoolalloc(pool, sizeof(double) * 3 * size_t(cap)));
  ws->pivflags = static_cast<char*>(optpoolalloc(pool, size_t(cap)));
  if (ws->work == nullptr || ws->pivflags == nullptr) return nullptr;
  ws->capacity = capacity;
  ws->caller = caller;
  ws->tol = 1e-10;
  ws->flagbytes[2] = svd ? 1 : 0;
  return ws;
}

void sweep(double* a, int32_t p, int32_t n, char* flags, double* work, double tol) {
  const double d = a[packidx(p, p)];
  if (tol >= 0 ? !(d > tol) : !(std::fabs(d) > -tol)) return;
  const bool s = flags[p] == '1';
  // Column p as it stands before the sweep.
  for (int32_t t = 0; t < n; ++t) work[t] = a[packidx(t, p)];
  for (int32_t i = 0; i < n; ++i) {
    if (i == p) continue;
    const double sig_i = ((flags[i] == '1') == s) ? 1.0 : -1.0;
    double* row = a + packidx(i, 0);
    for (int32_t j = 0; j <= i; ++j) {
      if (j == p) continue;
      double sigma;
      if (i < p) sigma = sig_i;
      else if (j < p) sigma = 1.0;
      else sigma = ((flags[j] == '1') == s) ? 1.0 : -1.0;
      row[j] -= sigma * work[i] * work[j] / d;
    }
  }
  for (int32_t j = 0; j < p; ++j) a[packidx(p, j)] = -work[j] / d;
  for (int32_t r = p + 1; r < n; ++r) a[packidx(r, p)] = work[r] / d;
  a[packidx(p, p)] = 1.0 / d;
  flags[p] = s ? '0' : '1';
}

namespace {
double guarddiv(double x, double d) {
  if (d >= 1.0 || std::fabs(x) < d * kHuge) return x / d;
  return x > 0 ? kHuge : (x < 0 ? -kHuge : 0.0);
}
}  // namespace

// Inverts the leading k rows of a packed symmetric matrix of order m in place;
// dependent pivots stay unswept ('0').  0 done, 1 refused.
int32_t packinv(double* a, const char* flags, int32_t k, int32_t m, OptPinvWs* ws) {
  if (m > ws->capacity) return 1;
  const int64_t total = int64_t(m) * (m + 1) / 2;
  double d = 0.0;
  for (int32_t i = 0; i < m; ++i) d += std::fabs(a[packidx(i, i)]);
  double* scale = ws->work + 2 * int64_t(m);
  if (d != 0.0)
    for (int64_t e = 0; e < total; ++e) a[e] = guarddiv(a[e], d);
  for (int32_t i = 0; i < m; ++i) {
    const double v = a[packidx(i, i)];
    scale[i] = std::fabs(v) < kTiny ? 0.0 : v;
  }
  double big = 0.0;
  for (int64_t e = 0; e < total; ++e) big = std::max(big, std::fabs(a[e]));
  if (big > kCubeRootMax) return 1;
  char* f = ws->pivflags;
  if (flags != nullptr)
    for (int32_t i = 0; i < k; ++i)
      if (flags[i] != '1') f[i] = '2';
  // Pivot choice: largest remaining share of the starting diagonal first.
  const double thr = ws->tol >= 0 ? ws->tol : -ws->tol;
  const double sweeptol = ws->tol >= 0 ? std::min(ws->tol, 2.225073858507202e-308) : -2.225073858507202e-308;
  for (int32_t pass = 0; pass < k; ++pass) {
    int32_t choice = -1;
    double best = 0.0;
    for (int32_t i = 0; i < k; ++i) {
      if (f[i] != '0' || scale[i] == 0.0) continue;
      double r = a[packidx(i, i)] / std::fabs(scale[i]);
      if (ws->tol < 0) r = std::fabs(r);
      if (choice < 0) {
        if (r > thr) choice = i, best = r;
      } else if (r > best + 1.053671212772351e-08) {
        choice = i, best = r;
      }
    }
    if (choice < 0) break;
    sweep(a, choice, m, f, ws->work, sweeptol);
  }
  int32_t rank = 0;
  for (int32_t i = 0; i < k; ++i) rank += f[i] == '1';
  // Undo the scaling by d.
  if (d != 0.0) {
    for (int32_t i = 0; i < k; ++i)
      for (int32_t j = 0; j <= i; ++j) {
        const bool si = f[i] == '1', sj = f[j] == '1';
        double& v = a[packidx(i, j)];
        if (si && sj) v = guarddiv(v, d);
        else if (!si && !sj) v = d * v;
      }
    for (int32_t r = k; r < m; ++r) {
      for (int32_t j = 0; j < k; ++j)
        if (f[j] != '1') a[packidx(r, j)] *= d;
      for (int32_t j = k; j <= r; ++j) a[packidx(r, j)] *= d;
    }
  }
  ws->rank = rank;
  return 0;
}

}  // namespace omb::optla
