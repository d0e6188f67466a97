// Singular value decomposition of a dense matrix (row by row, m >= n):
// Householder bidiagonalisation, implicit-shift QR sweeps, then a
// deterministic sign and order of the singular vectors.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "dla/dla.h"

namespace omb {
namespace {

constexpr double kTiny = 2.225073858507202e-308;
constexpr double kEps = 1.110223024625157e-16;
constexpr double kClean = 1.110223024625157e-14;
constexpr double kSignMargin = 1.053671212772351e-08;
constexpr int kMaxSweeps = 50;

// Plane rotations of column pairs waiting to be applied to a row-by-row
// matrix.  A batch is applied a few rows at a time, each row taking the
// rotations in the order they came: every entry then sees the same
// operations, in the same order, as when each rotation sweeps its two
// columns at once, but a row is read once per batch instead of once per
// rotation (a batch holds several sweeps), and the rows of a group are
// independent of one another.
class RotationQueue {
 public:
  RotationQueue(double* mat, int64_t rows, int64_t width) : mat_(mat), rows_(rows), width_(width) {}
  ~RotationQueue() { flush(); }
  RotationQueue(const RotationQueue&) = delete;
  RotationQueue& operator=(const RotationQueue&) = delete;

  // x = c x + s y, y = c y - s x for column x = p and column y = q.
  void add(int32_t p, int32_t q, double c, double s) {
    if (mat_ == nullptr) return;
    rot_[count_] = {p, q, c, s};
    if (++count_ == kCapacity) flush();
  }

  void flush() {
    if (count_ == 0) return;
    constexpr int64_t kRows = 8;
    for (int64_t r0 = 0; r0 < rows_; r0 += kRows) {
      const int64_t r1 = std::min(r0 + kRows, rows_);
      for (int32_t k = 0; k < count_; ++k) {
        const Rot& t = rot_[k];
        for (int64_t r = r0; r < r1; ++r) {
          double* row = mat_ + r * width_;
          const double u = row[t.p];
          const double v = row[t.q];
          row[t.p] = t.c * u + t.s * v;
          row[t.q] = t.c * v - t.s * u;
        }
      }
    }
    count_ = 0;
  }

 private:
  struct Rot {
    int32_t p, q;
    double c, s;
  };
  // Room for a few sweeps of a large matrix, so that each group of rows
  // takes several sweeps while it is in cache (48 KB of the stack).
  static constexpr int32_t kCapacity = 2048;
  double* mat_;
  int64_t rows_, width_;
  int32_t count_ = 0;
  Rot rot_[kCapacity];
};

// sqrt(f^2 + h^2) without overflow; 0 when both are negligible.
inline double pythag(double f, double h) {
  const double af = std::fabs(f), ah = std::fabs(h);
  if (af > ah) return af * std::sqrt((h / f) * (h / f) + 1.0);
  if (ah > kTiny) return std::sqrt((f / h) * (f / h) + 1.0) * ah;
  return 0.0;
}

}  // namespace

double dlabidiag(bool formu, int32_t m, int32_t n, double* a, double* v, double* s, double* e) {
  auto at = [&](int64_t r, int64_t c) -> double& { return a[r * n + c]; };
  double g = 0.0, scale = 0.0, anorm = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    e[i] = scale * g;
    // ---- left transformation of column i, rows i..m-1
    const int32_t rows = static_cast<int32_t>(m - i);
    scale = i < m ? dlaasum(&at(i, i), n, rows) : 0.0;
    if (scale <= kTiny) {
      scale = 0.0;
      g = 0.0;
    } else {
      double sum = 0.0;
      for (int64_t r = i; r < m; ++r) {
        at(r, i) /= scale;
        sum += at(r, i) * at(r, i);
      }
      const double f = at(i, i);
      g = f >= 0.0 ? -std::sqrt(sum) : std::sqrt(sum);
      const double h = f * g - sum;
      at(i, i) = f - g;
      if (std::fabs(h) > kTiny && i + 1 < n) {
        // Column i against every column right of it, a row at a time: the
        // products of column j gather in w[j] (e past i is free until the
        // right transformation), then each row takes its multiples.
        double* w = e + i + 1;
        const int64_t cols = n - i - 1;
        for (int64_t c = 0; c < cols; ++c) w[c] = 0.0;
        for (int64_t r = i; r < m; ++r) {
          const double u = at(r, i);
          const double* row = &at(r, i + 1);
          for (int64_t c = 0; c < cols; ++c) w[c] += u * row[c];
        }
        for (int64_t c = 0; c < cols; ++c) w[c] /= h;
        for (int64_t r = i; r < m; ++r) {
          const double u = at(r, i);
          double* row = &at(r, i + 1);
          for (int64_t c = 0; c < cols; ++c) row[c] = w[c] * u + row[c];
        }
      }
    }
    if (i < m)
      for (int64_t r = i; r < m; ++r) at(r, i) *= scale;
    s[i] = scale * g;
    // ---- right transformation of row i, columns i+1..n-1
    if (i < m && i < n - 1) {
      const int32_t cols = static_cast<int32_t>(n - i - 1);
      scale = dlaasum(&at(i, i + 1), 1, cols);
      if (scale <= kTiny) {
        g = 0.0;
        scale = 0.0;
      } else {
        double sum = 0.0;
        for (int64_t c = i + 1; c < n; ++c) {
          at(i, c) /= scale;
          sum += at(i, c) * at(i, c);
        }
        const double f = at(i, i + 1);
        g = f >= 0.0 ? -std::sqrt(sum) : std::sqrt(sum);
        const double h = f * g - sum;
        at(i, i + 1) = f - g;
        if (std::fabs(h) > kTiny) {
          for (int64_t c = i + 1; c < n; ++c) e[c] = at(i, c) / h;
          for (int64_t j = i + 1; j < m; ++j) {
            const double d = dladotv(&at(j, i + 1), &at(i, i + 1), cols);
            dlaaxpy(&at(j, i + 1), e + i + 1, cols, d);
          }
        }
        for (int64_t c = i + 1; c < n; ++c) at(i, c) *= scale;
      }
    } else {
      g = 0.0;
      scale = 0.0;
    }
    anorm = std::fmax(anorm, std::fabs(s[i]) + std::fabs(e[i]));
  }

  const int64_t mn = m < n ? m : n;
  // ---- accumulate V from the right transformations
  if (v != nullptr) {
    auto vat = [&](int64_t r, int64_t c) -> double& { return v[r * n + c]; };
    for (int64_t i = n - 1; i >= 0; --i) {
      const double gi = i + 1 < n ? e[i + 1] : 0.0;
      if (i < mn && std::fabs(gi) > kTiny && i + 1 < n) {
        const double t = at(i, i + 1);
        if (std::fabs(t) > kTiny) {
          for (int64_t j = i + 1; j < n; ++j) vat(j, i) = (at(i, j) / t) / gi;
        } else {
          const double p = gi * t;
          for (int64_t j = i + 1; j < n; ++j) vat(j, i) = std::fabs(p) > kTiny ? at(i, j) / p : 0.0;
        }
        const int64_t len = n - i - 1;
        if (v == a) {
          // V overwrites A: row i holds the transformation itself, so the
          // columns are taken one at a time.
          for (int64_t j = i + 1; j < n; ++j) {
            const double d = dladotstride(&vat(i + 1, j), n, &at(i, i + 1), len);
            dlaaxpyinc(&vat(i + 1, j), n, &vat(i + 1, i), n, static_cast<int32_t>(len), d);
          }
        } else {
          // Row i of V right of the diagonal is not yet set: it gathers the
          // products of each column j with the transformation, a row at a
          // time, in the order of the column-wise dot products.
          double* w = &vat(i, i + 1);
          for (int64_t c = 0; c < len; ++c) w[c] = 0.0;
          for (int64_t r = i + 1; r < n; ++r) {
            const double t_r = at(i, r);
            const double* row = &vat(r, i + 1);
            for (int64_t c = 0; c < len; ++c) w[c] += row[c] * t_r;
          }
          for (int64_t r = i + 1; r < n; ++r) {
            const double v_ri = vat(r, i);
            double* row = &vat(r, i + 1);
            for (int64_t c = 0; c < len; ++c) row[c] = w[c] * v_ri + row[c];
          }
        }
      }
      for (int64_t j = i + 1; j < n; ++j) vat(i, j) = vat(j, i) = 0.0;
      vat(i, i) = 1.0;
    }
  }
  // ---- accumulate U from the left transformations, in a
  if (formu) {
    for (int64_t i = mn - 1; i >= 0; --i) {
      const double gi = s[i];
      for (int64_t j = i + 1; j < n; ++j) at(i, j) = 0.0;
      if (std::fabs(gi) <= kTiny) {
        for (int64_t r = i; r < m; ++r) at(r, i) = 0.0;
      } else {
        const double t = at(i, i);
        if (i + 1 < m && i + 1 < mn) {
          // Row i right of the diagonal is zero here: it gathers the
          // products of each column j with column i below row i, then holds
          // the multiples f, which every row takes (row i last).
          const int64_t len = mn - i - 1;
          double* w = &at(i, i + 1);
          for (int64_t r = i + 1; r < m; ++r) {
            const double u = at(r, i);
            const double* row = &at(r, i + 1);
            for (int64_t c = 0; c < len; ++c) w[c] += row[c] * u;
          }
          for (int64_t c = 0; c < len; ++c) {
            const double d = w[c];
            if (std::fabs(t) > kTiny) w[c] = (d / t) / gi;
            else if (std::fabs(gi * t) > kTiny) w[c] = d / (gi * t);
            else w[c] = 0.0;
          }
          for (int64_t r = i + 1; r < m; ++r) {
            const double u = at(r, i);
            double* row = &at(r, i + 1);
            for (int64_t c = 0; c < len; ++c) row[c] = w[c] * u + row[c];
          }
          for (int64_t c = 0; c < len; ++c) w[c] = w[c] * t;
        }
        for (int64_t r = i; r < m; ++r) at(r, i) /= gi;
      }
      at(i, i) += 1.0;
    }
  }
  return anorm;
}

int32_t dlasvdqr(bool formu, int32_t m, int32_t n, double* a, double* v, double* s, double* e, double anorm) {
  const double tol = (m > n ? m : n) * kEps * anorm;
  // Rotations of U's and V's columns, applied in batches (and on every way
  // out, as the queues go).
  RotationQueue urot(formu ? a : nullptr, m, n);
  RotationQueue vrot(v, n, n);
  for (int32_t k = n - 1; k >= 0; --k) {
    int its = 0;
    for (;;) {
      // ---- split search
      int32_t l = k;
      bool cancel = false;
      for (; l >= 0; --l) {
        // e[0] is zero by construction; stopping there also bounds the search
        // when the tolerance is not a number.
        if (l == 0 || std::fabs(e[l]) <= tol) break;
        if (std::fabs(s[l - 1]) <= tol) {
          cancel = true;
          break;
        }
      }
      // ---- cancel e[l] when s[l-1] is negligible
      if (cancel) {
        double cs = 0.0, sn = 1.0;
        for (int32_t i = l; i <= k; ++i) {
          const double f = sn * e[i];
          e[i] = cs * e[i];
          if (std::fabs(f) <= tol) break;
          const double g = s[i];
          double h;
          if (std::fabs(f) > std::fabs(g)) h = std::fabs(f) * std::sqrt((g / f) * (g / f) + 1.0);
          else if (std::fabs(g) > kTiny) h = std::sqrt((f / g) * (f / g) + 1.0) * std::fabs(g);
          else h = 0.0;
          if (h == 0.0) return -(k + 1);
          s[i] = h;
          cs = g / h;
          sn = -f / h;
          urot.add(l - 1, i, cs, sn);
        }
      }
      // ---- convergence
      double z = s[k];
      if (l == k) {
        if (z < 0.0) {
          s[k] = -z;
          vrot.flush();
          if (v != nullptr)
            for (int64_t r = 0; r < n; ++r) v[r * n + k] = -v[r * n + k];
        }
        break;
      }
      if (its == kMaxSweeps) return -(k + 1);
      ++its;
      // ---- shift from the bottom 2 by 2 minor
      double x = s[l];
      double y = s[k - 1];
      double g = e[k - 1];
      double h = e[k];
      double f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2.0 * h * y);
      double t;
      if (std::fabs(f) > 1.0) t = f + f * std::sqrt((1.0 / f) * (1.0 / f) + 1.0);
      else t = f >= 0.0 ? f + std::sqrt(f * f + 1.0) : f - std::sqrt(f * f + 1.0);
      f = ((x - z) * (x + z) + h * (y / t - h)) / x;
      // ---- chase the bulge
      double cs = 1.0, sn = 1.0;
      for (int32_t j = l; j < k; ++j) {
        const int32_t i = j + 1;
        g = e[i];
        y = s[i];
        h = sn * g;
        g = cs * g;
        z = pythag(f, h);
        e[j] = z;
        if (std::fabs(z) <= kTiny) { cs = 1.0; sn = 0.0; } else { cs = f / z; sn = h / z; }
        f = x * cs + g * sn;
        g = g * cs - x * sn;
        h = y * sn;
        y = y * cs;
        vrot.add(j, i, cs, sn);
        z = pythag(f, h);
        s[j] = z;
        if (std::fabs(z) <= kTiny) { cs = 1.0; sn = 0.0; } else { cs = f / z; sn = h / z; }
        f = cs * g + sn * y;
        x = cs * y - sn * g;
        urot.add(j, i, cs, sn);
      }
      e[l] = 0.0;
      e[k] = f;
      s[k] = x;
    }
  }
  return dlamaxabs(e, n) > std::sqrt(tol) ? 1 : 0;
}

void dlasvdsign(bool formu, int32_t m, int32_t n, double* a, double* v, double* s) {
  double* u = formu ? a : nullptr;
  const double clean = n * kClean;
  for (int64_t j = 0; j < n; ++j) {
    double sum = 0.0;
    if (u != nullptr)
      for (int64_t r = 0; r < m; ++r) {
        double& x = u[r * n + j];
        if (std::fabs(x) <= clean) x = 0.0;
        sum += x;
      }
    if (v != nullptr)
      for (int64_t r = 0; r < n; ++r) {
        double& x = v[r * n + j];
        if (std::fabs(x) <= clean) x = 0.0;
        sum += x;
      }
    bool negate;
    if (std::fabs(sum) >= kSignMargin) {
      negate = sum < 0.0;
    } else {
      // The dominant entry decides when the entries sum to about zero.
      double best = 0.0, bestabs = 0.0;
      auto scan = [&](const double* base, int64_t rows) {
        for (int64_t r = 0; r < rows; ++r) {
          const double x = base[r * n + j];
          if (std::fabs(x) > bestabs + kSignMargin) { best = x; bestabs = std::fabs(x); }
        }
      };
      if (u != nullptr) scan(u, m);
      if (v != nullptr) scan(v, n);
      negate = best < 0.0;
    }
    if (negate) {
      if (u != nullptr) for (int64_t r = 0; r < m; ++r) u[r * n + j] = -u[r * n + j];
      if (v != nullptr) for (int64_t r = 0; r < n; ++r) v[r * n + j] = -v[r * n + j];
    }
  }
  // ---- descending order, vectors following their values
  for (int64_t j = 0; j + 1 < n; ++j) {
    int64_t best = -1;
    double bestval = s[j];
    for (int64_t c = j + 1; c < n; ++c)
      if (s[c] > bestval) { bestval = s[c]; best = c; }
    if (best < 0) continue;
    std::swap(s[j], s[best]);
    if (u != nullptr) for (int64_t r = 0; r < m; ++r) std::swap(u[r * n + j], u[r * n + best]);
    if (v != nullptr) for (int64_t r = 0; r < n; ++r) std::swap(v[r * n + j], v[r * n + best]);
  }
}

int32_t dlasvd(int32_t m, int32_t n, double* a, double* v, double* s, double* work) {
  const bool formu = v != a;
  const double anorm = dlabidiag(formu, m, n, a, v, s, work);
  const int32_t r = dlasvdqr(formu, m, n, a, v, s, work, anorm);
  if (r != 0) return r;
  dlasvdsign(formu, m, n, a, v, s);
  return 0;
}

}  // namespace omb
