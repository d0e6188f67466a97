// The Gauss-Hermite product grid of the random-effects passes: the
// one-dimensional rule for the weight exp(-x^2) by the Golub-Welsch method
// (nodes are the eigenvalues of the Jacobi matrix of the Hermite
// polynomials, weights sqrt(pi) times the squared first components of its
// normalised eigenvectors), and the decoding of a grid point's linear index
// into one node per random effect.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "rfx/rfx.h"

namespace omb {

namespace {

constexpr double kLogSqrtPi = 0.5723649429247001;
constexpr double kEpsilon = 1.110223024625157e-16;
constexpr int32_t kMaxQlIterations = 30;

}  // namespace

// Builds the rule of m nodes (m < 1 is taken as 1) for q random effects.
// Returns 0, or 1 when an eigenvalue of the Jacobi matrix did not converge in
// 30 QL iterations or m^q does not fit a signed 32-bit count; the grid is then
// left empty.  Pure: may run concurrently on distinct grids.
int32_t rfxgridnew(RfxQuadGrid* grid, int32_t m, int32_t q) {
  grid->nodes.clear();
  grid->logw.clear();
  grid->q = q;
  grid->total = 0;
  if (m < 1) m = 1;
  grid->m = m;
  int64_t total = 1;
  for (int32_t j = 0; j < q; ++j) {
    total *= m;
    if (total > INT32_MAX) return 1;
  }
  std::vector<double> d(size_t(m), 0.0), z(size_t(m), 0.0);
  if (m == 1) {
    grid->nodes.assign(1, 0.0);
    grid->logw.assign(1, kLogSqrtPi);
    grid->total = int32_t(total);
    return 0;
  }

  // ---- the Jacobi matrix: zero diagonal, sub-diagonal sqrt((i+1)/2)
  std::vector<double> e(size_t(m), 0.0);
  for (int32_t i = 0; i + 1 < m; ++i) e[size_t(i)] = std::sqrt((i + 1) * 0.5);
  z[0] = 1.0;

  // ---- implicit QL with Wilkinson shifts, rotating the first eigenvector row
  for (int32_t l = 0; l < m; ++l) {
    for (int32_t iter = 0;; ++iter) {
      int32_t mm = l;
      for (; mm < m - 1; ++mm)
        if (std::fabs(e[size_t(mm)]) <= kEpsilon * (std::fabs(d[size_t(mm)]) + std::fabs(d[size_t(mm + 1)]))) break;
      if (mm == l) break;
      if (iter >= kMaxQlIterations) return 1;
      double g = (d[size_t(l + 1)] - d[size_t(l)]) / (2.0 * e[size_t(l)]);
      double r = std::sqrt(g * g + 1.0);
      g = d[size_t(mm)] - d[size_t(l)] + e[size_t(l)] / (g >= 0.0 ? g + r : g - r);
      double si = 1.0, co = 1.0, p = 0.0;
      for (int32_t i = mm - 1; i >= l; --i) {
        const double f = si * e[size_t(i)];
        const double b = co * e[size_t(i)];
        if (std::fabs(f) < std::fabs(g)) {
          const double t = f / g;
          r = std::sqrt(t * t + 1.0);
          e[size_t(i + 1)] = g * r;
          co = 1.0 / r;
          si = t * co;
        } else {
          const double t = g / f;
          r = std::sqrt(t * t + 1.0);
          e[size_t(i + 1)] = f * r;
          si = 1.0 / r;
          co = t * si;
        }
        g = d[size_t(i + 1)] - p;
        r = (d[size_t(i)] - g) * si + 2.0 * co * b;
        p = si * r;
        d[size_t(i + 1)] = g + p;
        g = co * r - b;
        const double w = z[size_t(i + 1)];
        z[size_t(i + 1)] = si * z[size_t(i)] + co * w;
        z[size_t(i)] = co * z[size_t(i)] - si * w;
      }
      d[size_t(l)] -= p;
      e[size_t(l)] = g;
      e[size_t(mm)] = 0.0;
    }
  }

  // ---- ascending nodes, each with its eigenvector component
  for (int32_t i = 0; i + 1 < m; ++i) {
    int32_t k = i;
    for (int32_t j = i + 1; j < m; ++j)
      if (d[size_t(j)] < d[size_t(k)]) k = j;
    if (k != i) {
      std::swap(d[size_t(i)], d[size_t(k)]);
      std::swap(z[size_t(i)], z[size_t(k)]);
    }
  }

  // ---- log weights: log(sqrt(pi) z^2); a weight of exactly 0 has the most
  // negative double, which rfxpointlogw never sums
  grid->logw.assign(size_t(m), -DBL_MAX);
  for (int32_t i = 0; i < m; ++i) {
    const double a = std::fabs(z[size_t(i)]);
    if (a > 0.0) grid->logw[size_t(i)] = (kLogSqrtPi + std::log(a)) + std::log(a);
  }
  grid->nodes = std::move(d);
  grid->total = int32_t(total);
  return 0;
}

int32_t rfxnpoints(const RfxQuadGrid* grid) { return grid->total; }

// Point k in mixed radix m, the first random effect the least significant digit.
void rfxpointnodes(const RfxQuadGrid* grid, int32_t k, double* out) {
  if (grid->q == 0) return;
  int32_t divisor = grid->total / grid->m;
  for (int32_t j = grid->q - 1; j >= 0; --j) {
    const int32_t d = k / divisor;
    k %= divisor;
    out[j] = grid->nodes[size_t(d)];
    divisor /= grid->m;
  }
}

// Sum of the point's node log weights, the most significant digit first; the
// most negative double as soon as one node has a weight of 0 (a sum of such
// values would overflow).
double rfxpointlogw(const RfxQuadGrid* grid, int32_t k) {
  double sum = 0.0;
  if (grid->q == 0) return sum;
  int32_t divisor = grid->total / grid->m;
  for (int32_t j = grid->q - 1; j >= 0; --j) {
    const int32_t d = k / divisor;
    k %= divisor;
    const double lw = grid->logw[size_t(d)];
    if (lw == -DBL_MAX) return -DBL_MAX;
    sum += lw;
    divisor /= grid->m;
  }
  return sum;
}

}  // namespace omb
