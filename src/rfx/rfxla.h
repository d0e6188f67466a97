// Small dense kernels of the random-effects code: packed symmetric storage
// (lower triangle by rows), Cholesky factors in full row-major storage, and
// the solves and inverses built on them.  The matrices are of the order of
// the random effects, a handful of rows, so plain loops serve.
#pragma once

#include <cfloat>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rfx/rfx.h"

namespace omb::rfxla {

// Below this pivot, relative to the largest diagonal, a matrix counts as not
// positive definite.
inline constexpr double kCholTol = 1.053671212772351e-8;

inline size_t pidx(int32_t i, int32_t j) {
  return i >= j ? size_t(i) * size_t(i + 1) / 2 + size_t(j) : size_t(j) * size_t(j + 1) / 2 + size_t(i);
}

// Cholesky factor (lower, full q x q storage, row-major) of a packed
// matrix.  Returns 0, `missing` for a non-finite element, `notpd`.
inline int32_t cholpacked(const double* a, int32_t q, std::vector<double>* l, int32_t missing = kRfxMissing,
                          int32_t notpd = kRfxNotPd) {
  l->assign(size_t(q) * size_t(q), 0.0);
  double scale = 0.0;
  for (int32_t i = 0; i < q; ++i) {
    for (int32_t j = 0; j <= i; ++j)
      if (!std::isfinite(a[pidx(i, j)])) return missing;
    scale = std::fmax(scale, std::fabs(a[pidx(i, i)]));
  }
  for (int32_t i = 0; i < q; ++i) {
    for (int32_t j = 0; j <= i; ++j) {
      double s = a[pidx(i, j)];
      for (int32_t k = 0; k < j; ++k) s -= (*l)[size_t(i * q + k)] * (*l)[size_t(j * q + k)];
      if (i == j) {
        if (!(s > kCholTol * scale) || !std::isfinite(s)) return notpd;
        (*l)[size_t(i * q + i)] = std::sqrt(s);
      } else {
        (*l)[size_t(i * q + j)] = s / (*l)[size_t(j * q + j)];
      }
    }
  }
  return 0;
}

// Solves (L L') x = b in place.
inline void cholsolve(const std::vector<double>& l, int32_t q, double* x) {
  for (int32_t i = 0; i < q; ++i) {
    double s = x[i];
    for (int32_t k = 0; k < i; ++k) s -= l[size_t(i * q + k)] * x[k];
    x[i] = s / l[size_t(i * q + i)];
  }
  for (int32_t i = q - 1; i >= 0; --i) {
    double s = x[i];
    for (int32_t k = i + 1; k < q; ++k) s -= l[size_t(k * q + i)] * x[k];
    x[i] = s / l[size_t(i * q + i)];
  }
}

// Packed inverse of L L'.
inline void cholinverse(const std::vector<double>& l, int32_t q, double* inv) {
  std::vector<double> col(static_cast<size_t>(q));
  for (int32_t j = 0; j < q; ++j) {
    for (int32_t i = 0; i < q; ++i) col[size_t(i)] = i == j ? 1.0 : 0.0;
    cholsolve(l, q, col.data());
    for (int32_t i = j; i < q; ++i) inv[pidx(i, j)] = col[size_t(i)];
  }
}

// x' A x for packed A.
inline double quadform(const double* packed, int32_t q, const double* x) {
  double s = 0.0;
  for (int32_t i = 0; i < q; ++i)
    for (int32_t j = 0; j < q; ++j) s += x[i] * packed[pidx(i, j)] * x[j];
  return s;
}

// The Newton step of the mode search, H^-1 g from the factor of H, and
// where it leads: mu - scale step, the step halved while the inner
// objective f does not fall (40 halvings at most; then the tiny step is
// taken and the next test settles it).  value(b, &fb) evaluates f and
// returns a status.  Returns kRfxNewtonNan for a step that is not a number,
// 1 when every component of the step is below the tolerance (mu is then
// left alone), 2 when the step taken no longer moves mu (whose gradient
// may then be the noise of f's own evaluation), else 0 with mu moved.
template <class Value>
int32_t newtonmove(const std::vector<double>& hfac, const std::vector<double>& g, double f, Value value, double* mu,
                   std::vector<double>* step, std::vector<double>* trial) {
  const int32_t q = int32_t(g.size());
  *step = g;
  cholsolve(hfac, q, step->data());
  bool small = true;
  for (int32_t a = 0; a < q; ++a) {
    if (!std::isfinite((*step)[size_t(a)])) return kRfxNewtonNan;
    if (!(std::fabs((*step)[size_t(a)]) < kRfxNewtonTol)) small = false;
  }
  if (small) return 1;
  double scale = 1.0;
  for (int32_t halving = 0;; ++halving) {
    for (int32_t a = 0; a < q; ++a) (*trial)[size_t(a)] = mu[a] - scale * (*step)[size_t(a)];
    double ft = 0.0;
    const int32_t s = value(trial->data(), &ft);
    if (s == 0 && ft <= f + 1e-12 * std::fabs(f)) break;
    if (halving >= 40) break;
    scale *= 0.5;
  }
  if (std::equal(trial->begin(), trial->end(), mu)) return 2;
  for (int32_t a = 0; a < q; ++a) mu[a] = (*trial)[size_t(a)];
  return 0;
}

// Point k of the grid placed at mu and shaped by the lower factor L (full
// storage): its nodes z, its effects b = mu + L z and z'z.  Returns its log
// weight; for a point with a node of weight 0 (-DBL_MAX) nothing is written.
inline double placepoint(const RfxQuadGrid& grid, int32_t k, const double* mu, const std::vector<double>& lfac,
                         double* z, double* b, double* zz) {
  const double logw = rfxpointlogw(&grid, k);
  if (logw == -DBL_MAX) return logw;
  const int32_t q = grid.q;
  rfxpointnodes(&grid, k, z);
  *zz = 0.0;
  for (int32_t i = 0; i < q; ++i) {
    double v = mu[i];
    for (int32_t c = 0; c <= i; ++c) v += lfac[size_t(i * q + c)] * z[c];
    b[i] = v;
    *zz += z[i] * z[i];
  }
  return logw;
}

}  // namespace omb::rfxla
