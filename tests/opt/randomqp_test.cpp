// The built-in optimizer on random strictly convex quadratic programs with
// bounds and a general inequality, against the solution found by trying
// every active set (the one that is feasible with non-negative multipliers).
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace omb {
namespace {

using testing::Constraint;
using testing::Harness;
using testing::Mat;
using testing::Problem;
using testing::Vec;

// Solves the dense system M z = r in place by Gaussian elimination with
// partial pivoting; false when singular.
bool solve(Mat m, Vec r, Vec& z) {
  // Both m and r are by-value copies, so the elimination leaves the caller's arrays alone; z is
  // written only when the solve succeeds.
  const size_t k = m.size();
  for (size_t c = 0; c < k; ++c) {
    size_t p = c;
    for (size_t i = c + 1; i < k; ++i)
      if (std::fabs(m[i][c]) > std::fabs(m[p][c])) p = i;
    // The threshold is absolute. Dependent active rows end up here: with x_i = 1 and x_i = -1 both
    // active, the two rows cancel and leave no pivot.
    if (std::fabs(m[p][c]) < 1e-12) return false;
    std::swap(m[c], m[p]);
    std::swap(r[c], r[p]);
    for (size_t i = c + 1; i < k; ++i) {
      const double f = m[i][c] / m[c][c];
      for (size_t j = c; j < k; ++j) m[i][j] -= f * m[c][j];
      r[i] -= f * r[c];
    }
  }
  z.assign(k, 0.0);
  // Testing before decrementing visits k-1 down to 0 and stops without using a wrapped unsigned
  // index.
  for (size_t c = k; c-- > 0;) {
    double s = r[c];
    for (size_t j = c + 1; j < k; ++j) s -= m[c][j] * z[j];
    z[c] = s / m[c][c];
  }
  return true;
}

// min 0.5 x'Qx - c'x s.t. a_i'x + b_i >= 0: tries every set of at most n
// active rows.
Vec bruteforce(const Mat& q, const Vec& c, const Mat& a, const Vec& b) {
  const size_t n = q.size(), m = a.size();
  Vec best;
  // Bit i of the mask makes row i active. The caller passes 2n + 1 rows, at most 9 for n = 4, so
  // there are up to 512 sets; the shift needs m below 32.
  for (uint32_t mask = 0; mask < (1u << m); ++mask) {
    std::vector<size_t> act;
    for (size_t i = 0; i < m; ++i)
      if (mask & (1u << i)) act.push_back(i);
    // More than n rows in n unknowns are linearly dependent, so their system would be singular
    // anyway.
    if (act.size() > n) continue;
    const size_t k = n + act.size();
    // Unknowns are x followed by one multiplier per active row. The first n equations are Qx -
    // A'lambda = c, the rest hold each active row at a'x = -b.
    Mat kkt(k, Vec(k, 0.0));
    Vec rhs(k, 0.0);
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < n; ++j) kkt[i][j] = q[i][j];
      rhs[i] = c[i];
    }
    for (size_t r = 0; r < act.size(); ++r) {
      for (size_t j = 0; j < n; ++j) {
        kkt[n + r][j] = a[act[r]][j];
        kkt[j][n + r] = -a[act[r]][j];  // Qx - c = A'lambda
      }
      rhs[n + r] = -b[act[r]];
    }
    Vec z;
    if (!solve(kkt, rhs, z)) continue;
    bool ok = true;
    for (size_t r = 0; r < act.size(); ++r) ok = ok && z[n + r] >= -1e-10;
    // Rows outside the active set were not part of the system, so x may violate them; every row is
    // checked, with a small allowance for rounding.
    for (size_t i = 0; i < m && ok; ++i) {
      double v = b[i];
      for (size_t j = 0; j < n; ++j) v += a[i][j] * z[j];
      ok = v >= -1e-10;
    }
    // With Q positive definite, a feasible point with non-negative multipliers is the unique
    // minimizer, so the first hit is enough.
    if (ok) return Vec(z.begin(), z.begin() + long(n));
  }
  // Still empty when no set qualified; the caller detects that by the size.
  return best;
}

TEST(RandomQp, ReachesTheSolutionOfEveryActiveSetEnumeration) {
  // The seed fixes the generator's sequence, but the standard leaves the normal distribution's
  // algorithm open, so the problems can differ between standard libraries.
  std::mt19937 gen(424242);
  std::normal_distribution<double> z(0.0, 1.0);
  int solved = 0;
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    const int n = 2 + trial % 3;
    Mat m(static_cast<size_t>(n), Vec(static_cast<size_t>(n)));
    for (auto& row : m)
      for (auto& v : row) v = z(gen);
    Mat q(static_cast<size_t>(n), Vec(static_cast<size_t>(n), 0.0));
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        // MM' is positive semidefinite; adding 0.5 to the diagonal keeps every eigenvalue at 0.5
        // or more, which makes the minimizer unique.
        for (int k = 0; k < n; ++k) q[size_t(i)][size_t(j)] += m[size_t(i)][size_t(k)] * m[size_t(j)][size_t(k)];
        if (i == j) q[size_t(i)][size_t(j)] += 0.5;
      }
    Vec c(static_cast<size_t>(n));
    for (auto& v : c) v = 3.0 * z(gen);
    // Rows: -1 <= x_i <= 1, and one general row g'x <= 1.
    Mat a;
    Vec b;
    for (int i = 0; i < n; ++i) {
      Vec e(static_cast<size_t>(n), 0.0);
      e[size_t(i)] = 1.0;
      a.push_back(e), b.push_back(1.0);
      e[size_t(i)] = -1.0;
      a.push_back(e), b.push_back(1.0);
    }
    Vec g(static_cast<size_t>(n));
    for (auto& v : g) v = -z(gen);
    // Every row has b = 1, so the origin satisfies all of them with value 1 and is a strictly
    // feasible start.
    a.push_back(g), b.push_back(1.0);
    const Vec want = bruteforce(q, c, a, b);
    ASSERT_EQ(want.size(), static_cast<size_t>(n));

    Problem p;
    p.name = "random QP";
    p.n = n;
    p.f = [q, c](const Vec& x) {
      // The constant shifts the objective without moving its minimizer, and so is absent from the
      // gradient.
      double s = 100.0;
      for (size_t i = 0; i < x.size(); ++i) {
        s -= c[i] * x[i];
        for (size_t j = 0; j < x.size(); ++j) s += 0.5 * x[i] * q[i][j] * x[j];
      }
      return s;
    };
    p.grad = [q, c](const Vec& x) {
      Vec gr(x.size());
      for (size_t i = 0; i < x.size(); ++i) {
        gr[i] = -c[i];
        for (size_t j = 0; j < x.size(); ++j) gr[i] += q[i][j] * x[j];
      }
      return gr;
    };
    p.hess = [q](const Vec&) { return q; };
    for (size_t r = 0; r < a.size(); ++r) {
      Constraint con;
      con.inequality = true;
      const Vec row = a[r];
      const double br = b[r];
      con.value = [row, br](const Vec& x) {
        double v = br;
        for (size_t j = 0; j < x.size(); ++j) v += row[j] * x[j];
        return v;
      };
      con.gradient = [row](const Vec&) { return row; };
      p.cons.push_back(con);
    }
    for (uint8_t method : {uint8_t('M'), uint8_t('G')}) {
      SCOPED_TRACE(char(method));
      // Each method gets a fresh harness, so the second run inherits nothing from the first.
      Harness h(p, method, 0);
      h.core()->convcrit = 1e-9;
      h.start(Vec(static_cast<size_t>(n), 0.0));
      const int32_t rc = optbimain(h.core());
      EXPECT_EQ(rc, 0) << "status " << h.core()->status;
      bool close = true;
      for (int i = 0; i < n; ++i) {
        EXPECT_NEAR(h.x()[size_t(i)], want[size_t(i)], 1e-5) << "x" << i;
        close = close && std::fabs(h.x()[size_t(i)] - want[size_t(i)]) < 1e-5;
      }
      solved += close && rc == 0;
    }
  }
  // 40 trials times two methods; a run counts only if it returned 0 and every coordinate was
  // close.
  EXPECT_EQ(solved, 80);
}

}  // namespace
}  // namespace omb
