// Symmetric eigenvalues: Householder reduction of a packed matrix to
// tridiagonal form, implicit-shift QL, and Sturm-sequence bisection.
#include <cmath>
#include <utility>

#include "dla/dla.h"

namespace omb {
namespace {

// Finds eigenvalues of a packed symmetric matrix in two stages that share one array t of 3n
// doubles: the diagonal d, the couplings e, and their squares e2. dlatridiag fills t and leaves
// its reflection vectors in the matrix. Then either dlatridiagql finds all eigenvalues by
// rotations, or dlatridiagbisect finds a requested number from one end by counting. Both leave d
// and e unchanged but zero entries of e2 where the matrix splits, tag values with block numbers
// from 1, and set e2[0] to 2.0 when w is descending.
constexpr double kEps = 1.110223024625157e-16;
constexpr double kEps2 = 2.220446049250314e-16;
constexpr double kTiny = 2.225073858507202e-308;
constexpr double kTinyCoupling = 1.491668147e-154;
constexpr double kStall = 1.053671212772351e-08;
constexpr int kMaxSweeps = 50;
constexpr int kMaxBisections = 4096;

// Number of eigenvalues of rows p..q-1 below x.
int32_t sturmcount(const double* d, const double* e, const double* e2, int32_t p, int32_t q, double x) {
  // Starting from 1.0 makes the first v equal e2[p], so e2[p] must be 0.0, as it is at a block
  // start.
  double u = 1.0;
  int32_t s = 0;
  for (int32_t i = p; i < q; ++i) {
    // A zero pivot is replaced by a huge quotient instead of dividing by it. With d = 2, 2, a
    // coupling of 1 and x = 2, the pivots are 0 and about -9e15, so one eigenvalue (1, not 3) is
    // counted.
    const double v = u == 0.0 ? std::fabs(e[i]) / kEps : e2[i] / u;
    u = d[i] - x - v;
    if (u < 0.0) ++s;
  }
  return s;
}

}  // namespace

void dlatridiag(int32_t n, double* a, double* t) {
  double* d = t;
  double* e = t + n;
  double* e2 = t + 2 * static_cast<int64_t>(n);
  auto row = [a](int64_t i) { return a + i * (i + 1) / 2; };
  for (int32_t i = n - 1; i >= 0; --i) {
    double* ai = row(i);
    if (i == 0) {
      e[0] = 0.0;
      e2[0] = 0.0;
      d[0] = ai[0];
      ai[0] = 0.0;
      break;
    }
    const int32_t l = i;
    // Rows go from last to first, so d[0..l) and e[0..l) hold no results yet.
    double* u = d;  // d[0..l) is the row's scratch
    double scale = 0.0;
    for (int32_t k = 0; k < l; ++k) {
      u[k] = ai[k];
      scale += std::fabs(u[k]);
    }
    if (scale <= kTiny) {
      // Already reduced.
      e[i] = 0.0;
      e2[i] = 0.0;
      d[i] = ai[i];
      ai[i] = 0.0;
      continue;
    }
    double h = 0.0;
    for (int32_t k = 0; k < l; ++k) {
      u[k] /= scale;
      h += u[k] * u[k];
    }
    double f = u[l - 1];
    // g takes the sign opposite to f so that f - g cannot cancel. For off-diagonals 3, 4 the scale
    // is 7, g is -5/7, and e[i] becomes -5 with e2[i] = 25.
    double g = f >= 0.0 ? -std::sqrt(h) : std::sqrt(h);
    e2[i] = scale * scale * h;
    // h is now half the squared length of the final u, the divisor the reflection needs.
    h -= f * g;
    u[l - 1] = f - g;
    e[i] = scale * g;
    ai[l - 1] = scale * (f - g);
    // With l == 1 the reflection is only a sign change, which leaves a 1 by 1 leading block as it
    // was.
    if (l >= 2) {
      // p = A u / h in e[0..l), then the rank-two update of the leading block.
      f = 0.0;
      for (int32_t j = 0; j < l; ++j) {
        e[j] = dlapackrowdot(row(j), j, u, l) / h;
        f += e[j] * u[j];
      }
      const double hh = f / (h + h);
      for (int32_t j = 0; j < l; ++j) {
        f = u[j];
        g = e[j] - hh * f;
        // e[j] must be corrected before row j is updated, because that update reads e[0..j].
        e[j] = g;
        dlaaxpy(row(j), e, j + 1, -f);
        dlaaxpy(row(j), u, j + 1, -g);
      }
    }
    d[i] = ai[i];
    // The row keeps the unscaled vector, and its diagonal slot the root of half its squared
    // length: 3, 9 and sqrt(45) in the example above.
    ai[i] = scale * std::sqrt(h);
  }
}

// Needs n >= 1. Returns 0, or -(l + 1) when row l does not converge; w[0..l) then holds the values
// already found, in descending order.
int32_t dlatridiagql(int32_t n, double* t, double* w, int32_t* blk, double* r) {
  const double* d = t;
  const double* e = t + n;
  double* e2 = t + 2 * static_cast<int64_t>(n);
  for (int32_t i = 0; i < n; ++i) w[i] = d[i];
  // r[i] couples rows i and i + 1, one place lower than in e.
  for (int32_t i = 0; i + 1 < n; ++i) r[i] = e[i + 1];
  r[n - 1] = 0.0;
  e2[0] = 0.0;
  int32_t last = -1;
  int32_t blocks = 0;
  auto record = [&](int32_t m) {
    last = m;
    ++blocks;
  };
  for (int32_t l = 0; l < n; ++l) {
    int sweeps = 0;
    for (;;) {
      // ---- split search
      int32_t m = l;
      bool negligible = false;
      for (;;) {
        if (m >= n - 1) {
          negligible = m == l;  // the last row stands alone
          if (!negligible && m > last) record(m);
          break;
        }
        if ((std::fabs(w[m]) + std::fabs(w[m + 1])) * kEps >= std::fabs(r[m]) ||
            std::fabs(r[m]) <= kTinyCoupling) {
          negligible = true;
          break;
        }
        if (e2[m + 1] == 0.0) {
          if (m > last) record(m);
          break;
        }
        ++m;
      }
      // Only a split beyond the last recorded row opens a new block; later splits inside a block
      // keep its number.
      if (negligible && m > last) {
        if (m < n - 1) e2[m + 1] = 0.0;
        record(m);
      }
      if (m == l) break;  // converged
      if (++sweeps > kMaxSweeps) return -(l + 1);
      // ---- implicit-shift sweep over rows l..m
      double p = w[l];
      // The shift comes from the leading 2 by 2 block. For diagonal 2, 2 and coupling 1, g ends as
      // 1 (shift 1), and a single sweep gives 1 and 3.
      double g = (w[l + 1] - p) / (2.0 * r[l]);
      double rr = std::fabs(g) > 1.0 ? std::fabs(g) * std::sqrt((1.0 / g) * (1.0 / g) + 1.0)
                                     : std::sqrt(g * g + 1.0);
      g = g < 0.0 ? w[m] - p + r[l] / (g - rr) : w[m] - p + r[l] / (g + rr);
      double sn = 1.0, cs = 1.0;
      p = 0.0;
      for (int32_t i = m - 1; i >= l; --i) {
        const double f = sn * r[i];
        const double b = cs * r[i];
        // Dividing by the larger of f and g keeps the ratio within 1 in magnitude.
        if (std::fabs(f) >= std::fabs(g)) {
          cs = std::fabs(f) <= kTiny ? 0.0 : g / f;
          rr = std::sqrt(cs * cs + 1.0);
          r[i + 1] = f * rr;
          sn = 1.0 / rr;
          cs *= sn;
        } else {
          sn = std::fabs(g) <= kTiny ? 0.0 : f / g;
          rr = std::sqrt(sn * sn + 1.0);
          r[i + 1] = g * rr;
          cs = 1.0 / rr;
          sn *= cs;
        }
        g = w[i + 1] - p;
        rr = (w[i] - g) * sn + 2.0 * cs * b;
        p = sn * rr;
        w[i + 1] = g + p;
        g = cs * rr - b;
      }
      // Must be tested before r[l] is overwritten: a sweep that changes neither w[l] nor r[l]
      // would repeat until the sweep limit.
      const bool stalled = std::fabs(p) <= kTiny && std::fabs(r[l] - g) <= kTiny;
      w[l] -= p;
      r[l] = g;
      r[m] = 0.0;
      if (!stalled) continue;
      if (std::fabs(r[l]) <= kTinyCoupling ||
          (std::fabs(w[l]) <= kEps && std::fabs(r[l]) <= kStall * std::fabs(w[l]))) {
        if (l > last) {
          if (l < n - 1) e2[l + 1] = 0.0;
          record(l);
        }
        break;
      }
      return -(l + 1);
    }
    // ---- place the converged value in the descending prefix
    const double v = w[l];
    int32_t k = l;
    while (k > 0 && w[k - 1] < v) {
      w[k] = w[k - 1];
      blk[k] = blk[k - 1];
      --k;
    }
    w[k] = v;
    blk[k] = blocks;
    e2[0] = 2.0;
  }
  return 0;
}

// Positive mreq asks for the largest values, returned descending; negative asks for the smallest,
// ascending. scratch needs 2n doubles. Ties at the edge of the range can give more than asked:
// three eigenvalues of 1 with mreq = 1 return all three, so w and blk need room for n.
int32_t dlatridiagbisect(int32_t n, int32_t mreq, double eps1, double* t, double* w, int32_t* blk,
                         double* scratch) {
  const double* d = t;
  const double* e = t + n;
  double* e2 = t + 2 * static_cast<int64_t>(n);
  double* lo = scratch - 1;      // slot k at lo[k], k = 1..n
  double* hi = scratch + n - 1;
  // Clears the 2.0 that dlatridiagql may have left, which sturmcount would otherwise take as a
  // coupling.
  e2[0] = 0.0;
  // Ranks count from 1 in ascending order: for n = 10, mreq = 3 selects 8..10 and mreq = -3
  // selects 1..3.
  int32_t mlo = mreq < 1 ? 1 : n - mreq + 1;
  int32_t mhi = (mreq < 0 ? -mreq : mreq) + mlo - 1;
  for (int32_t i = 1; i < n; ++i)
    if ((std::fabs(d[i - 1]) + std::fabs(d[i])) * kEps >= std::fabs(e[i])) e2[i] = 0.0;
  // ---- Gershgorin bounds of the whole matrix
  double lower = 0.0, upper = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    const double radius = std::fabs(e[i]) * (i > 0) + (i + 1 < n ? std::fabs(e[i + 1]) : 0.0);
    const double lo_i = d[i] - radius, hi_i = d[i] + radius;
    if (i == 0 || lo_i < lower) lower = lo_i;
    if (i == 0 || hi_i > upper) upper = hi_i;
  }
  const double delta = n * kEps * std::fmax(std::fabs(lower), std::fabs(upper));
  double t1 = lower - delta, t2 = upper + delta;
  // Finds a bound with exactly `want` eigenvalues below it; on a stall moves
  // the bound outward by delta and returns the count found there.
  auto bound = [&](double a, double b, int32_t want, bool upperbound, double& out) -> int32_t {
    double x = (a + b) * 0.5;
    // Halving a finite interval stalls within about 2100 steps; the cap only
    // bounds the search when the input is not finite.
    for (int step = 0;; ++step) {
      const int32_t s = sturmcount(d, e, e2, 0, n, x);
      if (a >= x || x >= b || step == kMaxBisections) {
        out = upperbound ? x + delta : x - delta;
        return sturmcount(d, e, e2, 0, n, out);
      }
      if (s == want) {
        out = x;
        return want;
      }
      if (s < want) {
        a = x;
        x = (x + b) * 0.5;
      } else {
        b = x;
        x = (x + a) * 0.5;
      }
    }
  };
  // The rank follows the count actually found, so it still matches the bound after a stall has
  // moved it.
  if (mlo >= 2) mlo = bound(t1, t2, mlo - 1, false, t1) + 1;
  if (mhi < n) mhi = bound(t1, t2, mhi, true, t2);
  const int32_t count = mhi - mlo + 1;
  if (count < 1) return 0;

  // ---- blocks from the top
  int32_t found = 0;
  int32_t tag = 0;
  for (int32_t p = 0; p < n && found < count;) {
    int32_t q = p + 1;
    while (q < n && e2[q] != 0.0) ++q;
    ++tag;
    int32_t m1, m2;
    if (q == p + 1) {
      if (!(t1 <= d[p] && d[p] <= t2)) {
        p = q;
        continue;
      }
      m1 = m2 = p + 1;
      hi[m1] = d[p];
    } else {
      double xl = d[p], xu = d[p];
      for (int32_t i = p; i < q; ++i) {
        const double ca = i > p ? std::fabs(e[i]) : 0.0;
        const double cb = i + 1 < n ? std::fabs(e[i + 1]) : 0.0;
        xl = std::fmin(xl, d[i] - ca - cb);
        xu = std::fmax(xu, d[i] + ca + cb);
      }
      const double tb = std::fmax(std::fabs(xl), std::fabs(xu)) * kEps;
      const double acc = eps1 > 0.0 ? eps1 : tb;
      const double widen = (q - p) * tb;
      const double lb = std::fmax(t1, xl - widen);
      const double ub = std::fmin(t2, xu + widen);
      // Slots are offset by p, so each block uses only its own part, p + 1..q, of lo and hi.
      m1 = p + sturmcount(d, e, e2, p, q, lb) + 1;
      m2 = p + sturmcount(d, e, e2, p, q, ub);
      if (m1 > m2) {
        p = q;
        continue;
      }
      for (int32_t k = m1; k <= m2; ++k) {
        hi[k] = ub;
        lo[k] = lb;
      }
      double b = ub;
      // Going from the top down lets b carry over, since no value exceeds the one above it.
      for (int32_t k = m2; k >= m1; --k) {
        double a = lb;
        for (int32_t i = k; i >= m1; --i)
          if (lo[i] > lb) {
            a = lo[i];
            break;
          }
        b = std::fmin(b, hi[k]);
        double x = (a + b) * 0.5;
        while (b - a > (std::fabs(a) + std::fabs(b)) * kEps2 + std::fabs(acc)) {
          const int32_t s = p + sturmcount(d, e, e2, p, q, x);
          // Each count also narrows other slots. If s = 2 while seeking slot 5 with m1 = 1, the
          // third value is at least x and the second lies below it.
          if (s < k) {
            a = x;
            if (s < m1) {
              lo[m1] = x;
            } else {
              lo[s + 1] = x;
              hi[s] = std::fmin(hi[s], x);
            }
          } else {
            b = x;
          }
          x = (a + b) * 0.5;
        }
        // A final interval that straddles zero yields exactly 0.0 rather than rounding noise.
        if (a < 0.0 && b > 0.0) x = 0.0;
        hi[k] = x;
      }
    }
    // ---- merge the block's ascending values into w, after equal values
    for (int32_t k = m1; k <= m2 && found < n; ++k) {
      const double v = hi[k];
      int32_t pos = found;
      while (pos > 0 && w[pos - 1] > v) {
        w[pos] = w[pos - 1];
        blk[pos] = blk[pos - 1];
        --pos;
      }
      w[pos] = v;
      blk[pos] = tag;
      ++found;
    }
    p = q;
  }
  if (mreq >= 1) {
    // The merge built w ascending, so the largest values are reversed together with their tags.
    for (int32_t i = 0, j = count - 1; i < j; ++i, --j) {
      std::swap(w[i], w[j]);
      std::swap(blk[i], blk[j]);
    }
    e2[0] = 2.0;
  }
  return count;
}

}  // namespace omb
