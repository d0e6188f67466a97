// Packed symmetric inverse by the reversible sweep or by singular value
// decomposition, with pivot flags, rank and determinant.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "dla/dla.h"
#include "missing.h"

namespace omb {
namespace {

constexpr double kTiny = 1.491668147e-154;          // just above sqrt of the smallest normal
constexpr double kBig = 1.3407807929943e+154;       // sqrt of the largest double, rounded up
constexpr double kCubeRootMax = 5.643803094122288e+102;
constexpr double kSvdCut = 1.110223024625157e-14;
constexpr double kExpMax = 709.782712893384;
constexpr double kMinNormal = 2.225073858507202e-308;
constexpr double kFlushTiny = 1.110223024625157e-16;
constexpr double kPivotMargin = 1.053671212772351e-08;

// x / d for d > 0, clamped to +-kBig where the quotient would overflow.
inline double guardeddiv(double x, double d) {
  if (d >= 1.0 || std::fabs(x) < d * kBig) return x / d;
  return x > 0.0 ? kBig : (x < 0.0 ? -kBig : 0.0);
}

inline int64_t rowstart(int64_t i) { return i * (i + 1) / 2; }

int32_t optionbits(const DlaPackInv* ws) {
  int32_t bits = 0;
  for (char letter : ws->options) {
    if (letter == 'z') bits |= kDlaSweepZero;
    if (letter == 'd') bits |= kDlaSweepDiagScale;
    if (letter == 'f') bits |= kDlaSweepFlushTiny;
  }
  return bits;
}

}  // namespace

namespace {

// Builds the workspace from zero-filled blocks of an allocator.
template <class Alloc>
DlaPackInv* newworkspace(Alloc&& alloc, int32_t n, uint64_t caller, uint32_t* bytes, int32_t svd) {
  if (n < 0) return nullptr;
  // Sizes in 64-bit arithmetic, so large capacities cannot wrap.
  const uint64_t cap = static_cast<uint64_t>(n);
  const uint64_t recbytes = sizeof(DlaPackInv);
  const uint64_t workbytes = 3 * cap * sizeof(double);
  const uint64_t flagbytes = cap;
  const uint64_t svdbytes = svd ? 2 * cap * cap * sizeof(double) : 0;
  if (bytes != nullptr) *bytes = static_cast<uint32_t>(recbytes + workbytes + flagbytes + svdbytes);
  auto* ws = static_cast<DlaPackInv*>(alloc(recbytes));
  if (ws == nullptr) return nullptr;
  ws->work = static_cast<double*>(alloc(workbytes));
  if (ws->work == nullptr) return nullptr;
  ws->flags = static_cast<char*>(alloc(flagbytes));
  if (ws->flags == nullptr) return nullptr;
  ws->tol = 1e-10;
  ws->capacity = n;
  ws->caller = caller;
  ws->options[0] = ' ';
  ws->options[1] = ' ';
  ws->options[2] = '\0';
  if (svd) {
    ws->svdarr = static_cast<double*>(alloc(svdbytes));
    if (ws->svdarr == nullptr) return nullptr;
    ws->svd = 1;
  }
  return ws;
}

}  // namespace

DlaPackInv* dlapackinvnew(ZvPool* pool, int32_t n, uint64_t caller, uint32_t* bytes, int32_t svd) {
  if (pool == nullptr) return nullptr;
  return newworkspace([pool](uint64_t size) { return zvpoolalloc(pool, size, kZvZeroFill); }, n, caller, bytes,
                      svd);
}

void dlapackinvfree(ZvPool* pool, DlaPackInv* ws) {
  if (pool == nullptr || ws == nullptr) return;
  zvpoolfree(pool, ws->work);
  zvpoolfree(pool, ws->flags);
  zvpoolfree(pool, ws->svdarr);
  zvpoolfree(pool, ws);
}

DlaPackInv* dlapackinvnew(const DlaPool* pool, int32_t n, uint64_t caller, uint32_t* bytes, int32_t svd) {
  if (pool == nullptr || pool->alloc == nullptr) return nullptr;
  return newworkspace(
      [pool](uint64_t size) {
        void* block = pool->alloc(pool->pool, size);
        if (block != nullptr) std::memset(block, 0, size);
        return block;
      },
      n, caller, bytes, svd);
}

void dlapackinvfree(const DlaPool* pool, DlaPackInv* ws) {
  if (pool == nullptr || pool->release == nullptr || ws == nullptr) return;
  pool->release(pool->pool, ws->work);
  pool->release(pool->pool, ws->flags);
  if (ws->svdarr != nullptr) pool->release(pool->pool, ws->svdarr);
  pool->release(pool->pool, ws);
}

void dlasweep(double* a, int32_t p, int32_t n, char* flags, double* work, double tol) {
  const int64_t pp = rowstart(p) + p;
  const double d = a[pp];
  if (tol >= 0.0 ? d <= tol : std::fabs(d) <= -tol) return;
  const bool swept = flags[p] == '1';
  // work holds column p as it was before this sweep.
  for (int64_t t = 0; t < n; ++t) work[t] = t == p ? 0.0 : a[dlapackidx(t, p)];
  auto sigma = [&](int64_t t) { return ((flags[t] == '1') == swept) ? 1.0 : -1.0; };
  for (int64_t i = 0; i < n; ++i) {
    double* row = a + rowstart(i);
    if (i == p) {
      for (int64_t j = 0; j < p; ++j) row[j] = -work[j] / d;
      row[p] = 1.0 / d;
      continue;
    }
    const double ci = work[i];
    for (int64_t j = 0; j <= i; ++j) {
      if (j == p) {
        row[j] = ci / d;  // i > p here
        continue;
      }
      const double s = i < p ? sigma(i) : (j < p ? 1.0 : sigma(j));
      row[j] -= s * ci * work[j] / d;
    }
  }
  flags[p] = swept ? '0' : '1';
}

int32_t dlasweeprange(double* a, int32_t first, int32_t last, int32_t m, char* flags, double* scale,
                      double* work, double tol, double* logdet, int32_t options) {
  double threshold;
  double sweeptol;
  bool accumulate = logdet != nullptr;
  if (tol >= 0.0) {
    threshold = tol;
    sweeptol = tol < kMinNormal ? tol : kMinNormal;
    if (accumulate) *logdet = 0.0;
  } else {
    threshold = -tol;
    sweeptol = -kMinNormal;
    if (accumulate) *logdet = ombmissing();
    accumulate = false;
  }
  if ((options & kDlaSweepDiagScale) && scale != nullptr) {
    for (int64_t i = 0; i < m; ++i) {
      const double aii = a[rowstart(i) + i];
      scale[i] = ((options & kDlaSweepFlushTiny) && std::fabs(aii) <= kFlushTiny) ? 0.0 : aii;
    }
  }
  if (first > last) return 0;
  int32_t count = 0;
  for (int32_t round = 0; round <= last - first; ++round) {
    // Largest remaining share first; a near-tie keeps the lower index.
    int32_t choice = -1;
    double best = 0.0;
    for (int32_t i = first; i <= last; ++i) {
      if (flags[i] != '0') continue;
      const double aii = a[rowstart(i) + i];
      double ratio;
      if (scale != nullptr) {
        if (scale[i] == 0.0) continue;
        ratio = aii / std::fabs(scale[i]);
      } else {
        ratio = aii;
      }
      if (tol < 0.0) ratio = std::fabs(ratio);
      if (choice < 0) {
        if (ratio > threshold) { choice = i; best = ratio; }
      } else if (ratio > best + kPivotMargin) {
        choice = i;
        best = ratio;
      }
    }
    if (choice < 0) break;
    ++count;
    if (accumulate) *logdet += std::log(a[rowstart(choice) + choice]);
    dlasweep(a, choice, m, flags, work, sweeptol);
  }
  if (options & kDlaSweepZero) {
    for (int64_t i = first; i <= last; ++i) {
      if (flags[i] != '0') continue;
      for (int64_t j = 0; j < i; ++j) a[rowstart(i) + j] = 0.0;
      for (int64_t r = i; r < m; ++r) a[rowstart(r) + i] = 0.0;
    }
  }
  return count;
}

int32_t dlapackinv(double* a, const char* flagsin, int32_t k, int32_t m, DlaPackInv* ws) {
  if (m > ws->capacity) return 1;
  double* scale = ws->work + 2 * static_cast<int64_t>(m);
  const int64_t size = rowstart(m);

  // Correlation form: every row scaled by the root of its own diagonal.
  if (ws->corr1 && ws->corr2 && ws->caller != 0) {
    for (int64_t i = 0; i < m; ++i) {
      const double aii = a[rowstart(i) + i];
      scale[i] = std::sqrt(aii > 0.0 ? aii : 0.0);
    }
    for (int64_t i = 0; i < m; ++i) {
      double* row = a + rowstart(i);
      if (scale[i] <= kTiny) {
        for (int64_t j = 0; j <= i; ++j) row[j] = 0.0;
        continue;
      }
      for (int64_t j = 0; j <= i; ++j) {
        const double prod = scale[i] * scale[j];
        if (prod >= 1.0 || std::fabs(row[j]) < scale[i] * kBig * scale[j]) {
          row[j] /= prod;
        } else {
          row[j] = row[j] > 0.0 ? kBig : (row[j] < 0.0 ? -kBig : 0.0);
        }
      }
    }
  }

  // Work on numbers of order one whatever the units of the data.
  double d = 0.0;
  for (int64_t i = 0; i < m; ++i) d += std::fabs(a[rowstart(i) + i]);
  const bool bysvd = ws->svd != 0 && ws->svdarr != nullptr;
  if (!bysvd) {
    if (d != 0.0)
      for (int64_t p = 0; p < size; ++p) a[p] = guardeddiv(a[p], d);
    for (int64_t i = 0; i < m; ++i) {
      const double aii = a[rowstart(i) + i];
      scale[i] = std::fabs(aii) < kTiny ? 0.0 : aii;
    }
  }
  if (size > 0 && size <= INT32_MAX && std::fabs(a[dlamaxabsidx(a, static_cast<int32_t>(size))]) > kCubeRootMax)
    return 1;
  if (size > INT32_MAX) {
    for (int64_t p = 0; p < size; ++p)
      if (std::fabs(a[p]) > kCubeRootMax) return 1;
  }

  char* flags = ws->flags;
  if (!bysvd) {
    // ---- sweep path
    if (flagsin != nullptr)
      for (int64_t i = 0; i < k; ++i)
        if (flagsin[i] != '1') flags[i] = '2';
    double logacc = 0.0;
    dlasweeprange(a, 0, k - 1, m, flags, scale, ws->work, ws->tol, ws->wantdet ? &logacc : nullptr,
                  optionbits(ws));
    int32_t rank = 0;
    bool dependent = false;
    for (int64_t i = 0; i < k; ++i) {
      if (flags[i] == '1') ++rank;
      if (flags[i] == '0') dependent = true;
    }
    if (ws->wantdet) {
      // The determinant of the block actually inverted; a dependent leading
      // row or a zero matrix has determinant 0.  Rows the caller kept out
      // are not part of that block.  Nothing of the internal division by d
      // may remain in the value: it scales with the matrix as a determinant
      // of `rank` rows does.
      if (d == 0.0 || dependent) {
        ws->determinant = 0.0;
      } else if (ws->tol < 0.0) {
        ws->determinant = ombmissing();
      } else {
        const double logdet = rank * std::log(d) + logacc;
        ws->determinant = logdet <= kExpMax ? std::exp(logdet) : DBL_MAX;
      }
    }
    // Undo the division by d: inverse entries scale by 1/d, residual entries
    // by d, regression coefficients not at all.
    if (d != 0.0) {
      for (int64_t i = 0; i < k; ++i) {
        double* row = a + rowstart(i);
        for (int64_t j = 0; j <= i; ++j) {
          const bool si = flags[i] == '1', sj = flags[j] == '1';
          if (si && sj) row[j] = guardeddiv(row[j], d);
          else if (!si && !sj) row[j] = d * row[j];
        }
      }
      for (int64_t r = k; r < m; ++r) {
        double* row = a + rowstart(r);
        for (int64_t j = 0; j < k; ++j)
          if (flags[j] != '1') row[j] = d * row[j];
        for (int64_t j = k; j <= r; ++j) row[j] = d * row[j];
      }
    }
    ws->rank = rank;
    return 0;
  }

  // ---- singular value path: Moore-Penrose inverse of the leading rows that
  // the caller did not keep out.  The rows kept out and the trailing rows
  // come back as sweeping the included rows would leave them: each one's
  // coefficients on the included rows (with the sweep's sign, negative where
  // the row stands before the included one) and the residual block among them.
  if (flagsin != nullptr)
    for (int64_t i = 0; i < k; ++i)
      if (flagsin[i] != '1') flags[i] = '2';
  const auto included = [&](int64_t i) { return i < k && flags[i] != '2'; };
  int64_t s = 0;
  for (int64_t i = 0; i < k; ++i) s += included(i) ? 1 : 0;
  double* x = ws->svdarr;
  double* v = x + s * s;
  for (int64_t i = 0, ii = 0; i < k; ++i) {
    if (!included(i)) continue;
    for (int64_t j = 0, jj = 0; j < k; ++j)
      if (included(j)) x[ii * s + jj++] = a[dlapackidx(i, j)];
    ++ii;
  }
  double* w = ws->work;
  if (s > 0 && dlasvd(int32_t(s), int32_t(s), x, v, w, ws->work + s) != 0) {
    ws->rank = 0;
    return 1;
  }
  const double cut = s > 0 ? std::fmax(double(s) * kSvdCut * w[0], kTiny) : kTiny;
  int32_t rank = int32_t(s);
  for (int64_t l = 0; l < s; ++l) {
    if (w[l] > cut) {
      w[l] = 1.0 / w[l];
    } else {
      w[l] = 0.0;
      --rank;
    }
  }
  // As many included rows as the rank count as swept, the first ones first.
  for (int64_t i = 0, ii = 0; i < k; ++i)
    if (included(i)) flags[i] = ii++ < rank ? '1' : '0';
  for (int64_t i = 0, ii = 0; i < k; ++i) {
    if (!included(i)) continue;
    for (int64_t j = 0, jj = 0; j <= i; ++j)
      if (included(j)) a[rowstart(i) + j] = dladotw(x + ii * s, v + jj++ * s, w, int32_t(s));
    ++ii;
  }
  // Each outside row's coupling to the included rows, A_rS, is kept aside
  // and its coefficients A_SS^+ A_Sr formed before either is written back.
  const int64_t others = m - s;
  if (others > 0 && s > 0) {
    const int64_t cap = ws->capacity;
    double* saved = ws->svdarr;
    double* coef = ws->svdarr + cap * cap;
    for (int64_t r = 0, o = 0; r < m; ++r) {
      if (included(r)) continue;
      for (int64_t i = 0, ii = 0; i < k; ++i)
        if (included(i)) saved[o * s + ii++] = a[dlapackidx(r, i)];
      ++o;
    }
    for (int64_t o = 0; o < others; ++o)
      for (int64_t i = 0, ii = 0; i < k; ++i) {
        if (!included(i)) continue;
        double sum = 0.0;
        for (int64_t j = 0, jj = 0; j < k; ++j)
          if (included(j)) sum += a[dlapackidx(i, j)] * saved[o * s + jj++];
        coef[o * s + ii++] = sum;
      }
    for (int64_t r = 0, o = 0; r < m; ++r) {
      if (included(r)) continue;
      for (int64_t i = 0, ii = 0; i < k; ++i)
        if (included(i)) {
          const double c = coef[o * s + ii++];
          a[dlapackidx(r, i)] = r > i ? c : -c;
        }
      for (int64_t q = 0, oq = 0; q <= r; ++q) {
        if (included(q)) continue;
        a[dlapackidx(r, q)] -= dladot(saved + o * s, coef + oq++ * s, int32_t(s));
      }
      ++o;
    }
  }
  if (ws->wantdet) ws->determinant = ombmissing();
  ws->rank = rank;
  return 0;
}

}  // namespace omb
