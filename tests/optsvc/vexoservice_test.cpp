// The optimization service through its object entries: textbook problems with
// known optima (published, or computed here by enumerating the KKT
// conditions), bounds changed by index list, the iteration limit, a failing
// evaluation, and objects solved on two threads at once.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "optsvc.h"

namespace {

using omb::OptVexoObject;

constexpr double kInf = 3.4028234663852886e38;

// A problem given by lambdas; the worker entry handed to the service is the
// problem itself.
struct Nlp {
  int n = 0, m = 0;
  std::function<double(const double*)> f;
  std::function<void(const double*, double*)> grad;
  std::function<void(const double*, double*)> cons;         // m values
  std::function<void(const double*, double*)> jac;          // structural entries only
  std::function<void(const double*, double, const double*, double*)> hess;  // packed, at the last objective point
  std::function<bool(const double*)> fails;                 // true: the point cannot be evaluated
  std::vector<double> lastobjx;                            // point of the last objective call
  int objcalls = 0;
  int failures = 0;
  bool jaczeroed = true;                                    // every Jacobian buffer came zero-filled
};

int32_t objgrad(void* w, const double* x, double* f, double* g) {
  auto* p = static_cast<Nlp*>(w);
  ++p->objcalls;
  p->lastobjx.assign(x, x + p->n);
  if (p->fails && p->fails(x)) {
    ++p->failures;
    return 1;
  }
  if (f != nullptr) *f = p->f(x);
  if (g != nullptr) p->grad(x, g);
  return 0;
}
int32_t con(void* w, const double* x, double* c, double* jac) {
  auto* p = static_cast<Nlp*>(w);
  if (c != nullptr) p->cons(x, c);
  if (jac != nullptr) {
    for (int k = 0; k < p->m * p->n; ++k) p->jaczeroed = p->jaczeroed && jac[k] == 0.0;
    p->jac(x, jac);
  }
  return 0;
}
int32_t hess(void* w, const double*, double sigma, const double* lambda, double* h) {
  auto* p = static_cast<Nlp*>(w);
  p->hess(p->lastobjx.data(), sigma, lambda, h);
  return 0;
}

// An object with the problem defined and its callbacks set.
OptVexoObject* make(Nlp& p, const std::vector<double>& lower, const std::vector<double>& upper,
                    const std::vector<int32_t>& kinds, const std::vector<double>& rowlo, const std::vector<double>& rowhi,
                    int32_t algorithm, bool exact) {
  OptVexoObject* o = ombhost::optsvc::optsvcnew();
  std::vector<const char*> names(size_t(p.n), "p");
  EXPECT_EQ(o->define(o, p.n, 1, 3, lower.empty() ? nullptr : lower.data(), upper.empty() ? nullptr : upper.data(),
                      names.data(), p.m, kinds.data(), rowlo.data(), rowhi.data(), nullptr, 1, int64_t(p.m) * p.n, 0,
                      0, exact ? 6 : 0, 0, 0, 0),
            0);
  void* workers[1] = {&p};
  EXPECT_EQ(o->callbacks(o, workers, 0, objgrad, 0, p.m > 0 ? con : nullptr, exact ? hess : nullptr), 0);
  EXPECT_EQ(o->setint(o, omb::kOptSvcOptAlgorithm, algorithm), 0);
  if (!exact) {
    EXPECT_EQ(o->setint(o, omb::kOptSvcOptHessMode, 3), 0);
  }
  return o;
}

std::vector<int32_t> iota(int n) {
  std::vector<int32_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[size_t(i)] = i;
  return v;
}

void setstart(OptVexoObject* o, const std::vector<double>& x) {
  const auto idx = iota(int(x.size()));
  ASSERT_EQ(o->setvector(o, omb::kOptSvcOptStart, int32_t(x.size()), x.data(), idx.data()), 0);
}

std::vector<double> result(OptVexoObject* o, int32_t id, int count) {
  std::vector<double> v(static_cast<size_t>(count));
  const auto idx = iota(count);
  EXPECT_EQ(o->getvectorresult(o, id, count, v.data(), idx.data()), 0);
  return v;
}

int32_t status(OptVexoObject* o) {
  int32_t s = -1;
  EXPECT_EQ(o->getintresult(o, omb::kOptSvcResStatus, &s), 0);
  return s;
}

bool succeeded(int32_t s) { return s == 10 || s == 12 || s == 102; }

// ---- the four-variable textbook problem: min x0 x3 (x0 + x1 + x2) + x2 subject to x0 x1 x2 x3 >= 25,
// sum of squares = 40, 1 <= x <= 5; published optimum. ----
Nlp fourvariable() {
  Nlp p;
  p.n = 4;
  p.m = 2;
  p.f = [](const double* x) { return x[0] * x[3] * (x[0] + x[1] + x[2]) + x[2]; };
  p.grad = [](const double* x, double* g) {
    g[0] = x[3] * (2 * x[0] + x[1] + x[2]);
    g[1] = x[0] * x[3];
    g[2] = x[0] * x[3] + 1;
    g[3] = x[0] * (x[0] + x[1] + x[2]);
  };
  p.cons = [](const double* x, double* c) {
    c[0] = x[0] * x[1] * x[2] * x[3];
    c[1] = x[0] * x[0] + x[1] * x[1] + x[2] * x[2] + x[3] * x[3];
  };
  p.jac = [](const double* x, double* j) {
    j[0] = x[1] * x[2] * x[3];
    j[1] = x[0] * x[2] * x[3];
    j[2] = x[0] * x[1] * x[3];
    j[3] = x[0] * x[1] * x[2];
    for (int k = 0; k < 4; ++k) j[4 + k] = 2 * x[k];
  };
  p.hess = [](const double* x, double s, const double* l, double* h) {
    auto at = [&](int i, int j) -> double& { return h[i * (i + 1) / 2 + j]; };
    at(0, 0) = s * 2 * x[3] + l[1] * 2;
    at(1, 0) = s * x[3] + l[0] * x[2] * x[3];
    at(1, 1) = l[1] * 2;
    at(2, 0) = s * x[3] + l[0] * x[1] * x[3];
    at(2, 1) = l[0] * x[0] * x[3];
    at(2, 2) = l[1] * 2;
    at(3, 0) = s * (2 * x[0] + x[1] + x[2]) + l[0] * x[1] * x[2];
    at(3, 1) = s * x[0] + l[0] * x[0] * x[2];
    at(3, 2) = s * x[0] + l[0] * x[0] * x[1];
    at(3, 3) = l[1] * 2;
  };
  return p;
}

TEST(OptService, FourVariableTextbookProblem) {
  struct Case {
    const char* name;
    int32_t algorithm;
    bool exact;
    double tol;
  };
  const Case cases[] = {{"interior point, exact Hessian", 10, true, 1e-6},
                        {"interior point, quasi-Newton", 10, false, 1e-6},
                        {"default algorithm", -1, true, 1e-6},
                        {"active-set SQP", 11, false, 1e-6}};
  const double expected[4] = {1.0, 4.74299963, 3.82114998, 1.37940829};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Nlp p = fourvariable();
    OptVexoObject* o = make(p, {1, 1, 1, 1}, {5, 5, 5, 5}, {3, 3}, {25, 40}, {kInf, 40}, c.algorithm, c.exact);
    setstart(o, {1, 5, 5, 1});
    ASSERT_EQ(o->solve(o), 0);
    EXPECT_TRUE(succeeded(status(o))) << status(o);
    const auto x = result(o, omb::kOptSvcResSolution, 4);
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(x[size_t(j)], expected[j], c.tol) << j;
    // Both rows hold at the optimum: both multipliers are nonzero.
    const auto lambda = result(o, omb::kOptSvcResMultipliers, 2);
    EXPECT_GT(std::fabs(lambda[0]), 1e-6);
    EXPECT_GT(std::fabs(lambda[1]), 1e-6);
    int32_t iters = -1, rows = -1;
    EXPECT_EQ(o->getintresult(o, omb::kOptSvcResIterations, &iters), 0);
    EXPECT_EQ(o->getintresult(o, omb::kOptSvcResRows, &rows), 0);
    EXPECT_GT(iters, 0);
    EXPECT_EQ(rows, 2);
    EXPECT_TRUE(p.jaczeroed);
    o->destroy(o);
  }
}

// ---- the curved valley 100 (y - x^2)^2 + (1 - x)^2 from (-1.2, 1): optimum (1, 1) ----
Nlp valley() {
  Nlp p;
  p.n = 2;
  p.f = [](const double* x) { return 100 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1 - x[0], 2); };
  p.grad = [](const double* x, double* g) {
    g[0] = -400 * x[0] * (x[1] - x[0] * x[0]) - 2 * (1 - x[0]);
    g[1] = 200 * (x[1] - x[0] * x[0]);
  };
  p.hess = [](const double* x, double s, const double*, double* h) {
    h[0] = s * (1200 * x[0] * x[0] - 400 * x[1] + 2);
    h[1] = s * (-400 * x[0]);
    h[2] = s * 200;
  };
  return p;
}

TEST(OptService, CurvedValley) {
  for (auto [algorithm, exact] : {std::pair{10, true}, std::pair{10, false}, std::pair{11, false}}) {
    SCOPED_TRACE(testing::Message() << algorithm << (exact ? " exact" : " quasi-Newton"));
    Nlp p = valley();
    OptVexoObject* o = make(p, {}, {}, {}, {}, {}, algorithm, exact);
    setstart(o, {-1.2, 1});
    ASSERT_EQ(o->solve(o), 0);
    EXPECT_TRUE(succeeded(status(o))) << status(o);
    const auto x = result(o, omb::kOptSvcResSolution, 2);
    EXPECT_NEAR(x[0], 1.0, 1e-5);
    EXPECT_NEAR(x[1], 1.0, 1e-5);
    o->destroy(o);
  }
}

// ---- bounded quadratic 1/2 x'Ax - b'x, l <= x <= u; the KKT point is found
// here by trying every assignment of each variable to its lower bound, its
// upper bound or free, and keeping the one that meets the KKT conditions ----
constexpr int kQ = 3;
const double kA[kQ][kQ] = {{4, 1, 0.5}, {1, 3, -0.5}, {0.5, -0.5, 2}};

std::vector<double> kktpoint(const double* b, const double* l, const double* u) {
  for (int code = 0; code < 27; ++code) {
    int state[kQ];  // 0 free, 1 lower, 2 upper
    for (int i = 0, c = code; i < kQ; ++i, c /= 3) state[i] = c % 3;
    double x[kQ] = {0, 0, 0};
    for (int i = 0; i < kQ; ++i) x[i] = state[i] == 1 ? l[i] : state[i] == 2 ? u[i] : 0.0;
    // Free variables: A_FF x_F = b_F - A_FB x_B, by Gaussian elimination.
    int fr[kQ], nf = 0;
    for (int i = 0; i < kQ; ++i)
      if (state[i] == 0) fr[nf++] = i;
    double m[kQ][kQ + 1];
    for (int a = 0; a < nf; ++a) {
      double rhs = b[fr[a]];
      for (int j = 0; j < kQ; ++j)
        if (state[j] != 0) rhs -= kA[fr[a]][j] * x[j];
      for (int c = 0; c < nf; ++c) m[a][c] = kA[fr[a]][fr[c]];
      m[a][nf] = rhs;
    }
    for (int k = 0; k < nf; ++k)
      for (int a = k + 1; a < nf; ++a) {
        const double t = m[a][k] / m[k][k];
        for (int c = k; c <= nf; ++c) m[a][c] -= t * m[k][c];
      }
    for (int a = nf - 1; a >= 0; --a) {
      double s = m[a][nf];
      for (int c = a + 1; c < nf; ++c) s -= m[a][c] * x[fr[c]];
      x[fr[a]] = s / m[a][a];
    }
    bool kkt = true;
    for (int i = 0; i < kQ; ++i) {
      double g = -b[i];
      for (int j = 0; j < kQ; ++j) g += kA[i][j] * x[j];
      if (state[i] == 0) kkt = kkt && x[i] >= l[i] - 1e-12 && x[i] <= u[i] + 1e-12;
      if (state[i] == 1) kkt = kkt && g >= -1e-12;  // pushing against the lower bound
      if (state[i] == 2) kkt = kkt && g <= 1e-12;
    }
    if (kkt) return {x[0], x[1], x[2]};
  }
  return {};
}

TEST(OptService, BoundedQuadraticMatchesKkt) {
  struct Case {
    const char* name;
    double b[kQ], l[kQ], u[kQ];
  };
  const Case cases[] = {
      {"upper bound holds", {10, 1, 1}, {-5, -5, -5}, {1, 5, 5}},
      {"lower and upper hold", {10, -8, 1}, {-5, -1, -5}, {1, 5, 5}},
      {"interior optimum", {1, 1, 1}, {-5, -5, -5}, {5, 5, 5}},
      {"negative bounds", {-20, 3, -9}, {-2, -10, -1.5}, {10, 10, 10}},
  };
  for (const Case& c : cases) {
    const auto want = kktpoint(c.b, c.l, c.u);
    ASSERT_EQ(want.size(), 3u) << c.name;
    for (auto [algorithm, exact] : {std::pair{10, true}, std::pair{10, false}, std::pair{11, false}}) {
      SCOPED_TRACE(testing::Message() << c.name << ", algorithm " << algorithm << (exact ? " exact" : ""));
      Nlp p;
      p.n = kQ;
      p.f = [&](const double* x) {
        double s = 0;
        for (int i = 0; i < kQ; ++i) {
          s -= c.b[i] * x[i];
          for (int j = 0; j < kQ; ++j) s += 0.5 * x[i] * kA[i][j] * x[j];
        }
        return s;
      };
      p.grad = [&](const double* x, double* g) {
        for (int i = 0; i < kQ; ++i) {
          g[i] = -c.b[i];
          for (int j = 0; j < kQ; ++j) g[i] += kA[i][j] * x[j];
        }
      };
      p.hess = [](const double*, double s, const double*, double* h) {
        for (int i = 0; i < kQ; ++i)
          for (int j = 0; j <= i; ++j) h[i * (i + 1) / 2 + j] = s * kA[i][j];
      };
      OptVexoObject* o = make(p, {c.l[0], c.l[1], c.l[2]}, {c.u[0], c.u[1], c.u[2]}, {}, {}, {}, algorithm, exact);
      setstart(o, {0, 0, 0});
      ASSERT_EQ(o->solve(o), 0);
      EXPECT_TRUE(succeeded(status(o))) << status(o);
      const auto x = result(o, omb::kOptSvcResSolution, 3);
      for (int i = 0; i < kQ; ++i) {
        EXPECT_NEAR(x[size_t(i)], want[size_t(i)], 1e-6) << i;
        // A bound that holds is met within a relative 1e-6 (what clients test).
        if (std::fabs(want[size_t(i)] - c.u[i]) < 1e-12) {
          EXPECT_LT(std::fabs(x[size_t(i)] - c.u[i]) / std::max(1.0, std::fabs(c.u[i])), 1e-6);
        }
      }
      o->destroy(o);
    }
  }
}

// ---- two-sided linear rows: min |x - t|^2 subject to lo_r <= a_r'x <= hi_r
// for two rows over disjoint variables; the projection is in closed form ----
TEST(OptService, TwoSidedRowLimits) {
  struct Case {
    const char* name;
    double t[4];
    bool active[2];
  };
  const double a[2][4] = {{1, 2, 0, 0}, {0, 0, 1, -1}};
  const double lo[2] = {1, -1}, hi[2] = {2, 0.5};
  const Case cases[] = {{"above the upper limit, below the lower", {3, 3, -2, 2}, {true, true}},
                        {"inside both", {1, 0.25, 0.2, 0.1}, {false, false}},
                        {"below the lower limit, inside", {-1, 0, 1, 1}, {true, false}}};
  for (const Case& c : cases) {
    double want[4];
    for (int r = 0; r < 2; ++r) {
      double at = 0, aa = 0;
      for (int j = 0; j < 4; ++j) at += a[r][j] * c.t[j], aa += a[r][j] * a[r][j];
      const double limit = at > hi[r] ? hi[r] : at < lo[r] ? lo[r] : at;
      for (int j = 0; j < 4; ++j)
        if (a[r][j] != 0 || (r == 0 ? j < 2 : j >= 2)) want[j] = c.t[j] - a[r][j] * (at - limit) / aa;
    }
    for (int algorithm : {10, 11}) {
      SCOPED_TRACE(testing::Message() << c.name << ", algorithm " << algorithm);
      Nlp p;
      p.n = 4;
      p.m = 2;
      p.f = [&](const double* x) {
        double s = 0;
        for (int j = 0; j < 4; ++j) s += (x[j] - c.t[j]) * (x[j] - c.t[j]);
        return s;
      };
      p.grad = [&](const double* x, double* g) {
        for (int j = 0; j < 4; ++j) g[j] = 2 * (x[j] - c.t[j]);
      };
      p.hess = [](const double*, double s, const double*, double* h) {
        for (int i = 0; i < 4; ++i) h[i * (i + 1) / 2 + i] = 2 * s;
      };
      p.cons = [&](const double* x, double* v) {
        for (int r = 0; r < 2; ++r) {
          v[r] = 0;
          for (int j = 0; j < 4; ++j) v[r] += a[r][j] * x[j];
        }
      };
      p.jac = [&](const double*, double* j) {
        for (int r = 0; r < 2; ++r)
          for (int k = 0; k < 4; ++k)
            if (a[r][k] != 0) j[r * 4 + k] = a[r][k];
      };
      OptVexoObject* o = make(p, {}, {}, {1, 1}, {lo[0], lo[1]}, {hi[0], hi[1]}, algorithm, algorithm == 10);
      setstart(o, {0, 0, 0, 0});
      ASSERT_EQ(o->solve(o), 0);
      EXPECT_TRUE(succeeded(status(o))) << status(o);
      const auto x = result(o, omb::kOptSvcResSolution, 4);
      for (int j = 0; j < 4; ++j) EXPECT_NEAR(x[size_t(j)], want[j], 1e-6) << j;
      // Clients read the active rows from the multipliers: inactive below 1e-6.
      const auto lambda = result(o, omb::kOptSvcResMultipliers, 2);
      for (int r = 0; r < 2; ++r) EXPECT_EQ(std::fabs(lambda[size_t(r)]) >= 1e-6, c.active[r]) << r;
      EXPECT_TRUE(p.jaczeroed);
      o->destroy(o);
    }
  }
}

// The second derivatives as a sparse lower triangle by rows (level 10): the
// callback writes one value per entry of the pattern, and the solve uses
// them where the pattern says.  On the quadratic 1/2 x'Ax - b'x with A
// coupling only x0 and x2, exact second derivatives take the interior point
// to A^-1 b in a step or two; values read at the wrong places would not.
TEST(OptService, SparseSecondDerivativePattern) {
  const double a[3][3] = {{4, 0, 1.5}, {0, 3, 0}, {1.5, 0, 2}}, b[3] = {1, -2, 3};
  Nlp p;
  p.n = 3;
  p.f = [&](const double* x) {
    double s = 0;
    for (int i = 0; i < 3; ++i) {
      s -= b[i] * x[i];
      for (int j = 0; j < 3; ++j) s += 0.5 * x[i] * a[i][j] * x[j];
    }
    return s;
  };
  p.grad = [&](const double* x, double* g) {
    for (int i = 0; i < 3; ++i) {
      g[i] = -b[i];
      for (int j = 0; j < 3; ++j) g[i] += a[i][j] * x[j];
    }
  };
  // Rows 0: {0}, 1: {1}, 2: {0, 2}.
  const int32_t starts[4] = {0, 1, 2, 4}, cols[4] = {0, 1, 0, 2};
  p.hess = [&](const double*, double s, const double*, double* h) {
    h[0] = s * a[0][0];
    h[1] = s * a[1][1];
    h[2] = s * a[2][0];
    h[3] = s * a[2][2];
  };
  OptVexoObject* o = ombhost::optsvc::optsvcnew();
  std::vector<const char*> names(3, "p");
  ASSERT_EQ(o->define(o, 3, 1, 3, nullptr, nullptr, names.data(), 0, nullptr, nullptr, nullptr, nullptr, 1, 0, 0, 0, 10,
                      4, reinterpret_cast<int64_t>(starts), reinterpret_cast<int64_t>(cols)),
            0);
  void* workers[1] = {&p};
  ASSERT_EQ(o->callbacks(o, workers, 0, objgrad, 0, nullptr, hess), 0);
  setstart(o, {5, 5, 5});
  ASSERT_EQ(o->solve(o), 0);
  EXPECT_TRUE(succeeded(status(o))) << status(o);
  int32_t iters = -1;
  EXPECT_EQ(o->getintresult(o, omb::kOptSvcResIterations, &iters), 0);
  EXPECT_LE(iters, 2);
  // A^-1 b by hand: x1 = b1 / 3; the (x0, x2) block by Cramer's rule.
  const double det = a[0][0] * a[2][2] - a[0][2] * a[2][0];
  const double want[3] = {(b[0] * a[2][2] - a[0][2] * b[2]) / det, b[1] / a[1][1],
                          (a[0][0] * b[2] - a[2][0] * b[0]) / det};
  const auto x = result(o, omb::kOptSvcResSolution, 3);
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(x[size_t(j)], want[j], 1e-8) << j;
  // A pattern entry above the diagonal, or starts that do not end at nnz,
  // are refused.
  const int32_t upper[4] = {0, 2, 0, 2}, shortstarts[4] = {0, 1, 2, 3};
  EXPECT_NE(o->define(o, 3, 1, 3, nullptr, nullptr, names.data(), 0, nullptr, nullptr, nullptr, nullptr, 1, 0, 0, 0, 10,
                      4, reinterpret_cast<int64_t>(starts), reinterpret_cast<int64_t>(upper)),
            0);
  EXPECT_NE(o->define(o, 3, 1, 3, nullptr, nullptr, names.data(), 0, nullptr, nullptr, nullptr, nullptr, 1, 0, 0, 0, 10,
                      4, reinterpret_cast<int64_t>(shortstarts), reinterpret_cast<int64_t>(cols)),
            0);
  o->destroy(o);
}

TEST(OptService, BoundsChangeByIndexList) {
  Nlp p = valley();
  OptVexoObject* o = make(p, {-10, -10}, {10, 10}, {}, {}, {}, 10, true);
  // Only the entry the index list names changes.
  const double v = 0.5;
  const int32_t one[1] = {1};
  ASSERT_EQ(o->setvector(o, omb::kOptSvcOptUpper, 1, &v, one), 0);
  const auto lower = result(o, omb::kOptSvcOptLower, 2), upper = result(o, omb::kOptSvcOptUpper, 2);
  EXPECT_EQ(lower, (std::vector<double>{-10, -10}));
  EXPECT_EQ(upper, (std::vector<double>{10, 0.5}));
  // An index outside the parameters is refused and changes nothing.
  const int32_t bad[2] = {0, 2};
  const double two[2] = {7, 7};
  EXPECT_NE(o->setvector(o, omb::kOptSvcOptUpper, 2, two, bad), 0);
  EXPECT_EQ(result(o, omb::kOptSvcOptUpper, 2), upper);
  // The solve honours the new bound: min over y <= 0.5 of the valley
  // function lies on y = 0.5 at the x that minimises 100 (0.5 - x^2)^2 + (1 - x)^2.
  setstart(o, {0, 0});
  ASSERT_EQ(o->solve(o), 0);
  EXPECT_TRUE(succeeded(status(o)));
  const auto x = result(o, omb::kOptSvcResSolution, 2);
  EXPECT_NEAR(x[1], 0.5, 1e-7);
  const double dx = -400 * x[0] * (0.5 - x[0] * x[0]) - 2 * (1 - x[0]);  // d/dx along y = 0.5
  EXPECT_NEAR(dx, 0.0, 1e-5);
  o->destroy(o);
}

TEST(OptService, IterationLimitZeroReturnsStart) {
  for (int algorithm : {10, 11}) {
    SCOPED_TRACE(algorithm);
    Nlp p = valley();
    OptVexoObject* o = make(p, {}, {}, {}, {}, {}, algorithm, algorithm == 10);
    ASSERT_EQ(o->setint(o, omb::kOptSvcOptMaxIter, 0), 0);
    setstart(o, {-1.2, 1});
    ASSERT_EQ(o->solve(o), 0);
    EXPECT_EQ(status(o), 16);  // not a solution: the iteration limit
    EXPECT_EQ(result(o, omb::kOptSvcResSolution, 2), (std::vector<double>{-1.2, 1}));
    int32_t iters = -1;
    EXPECT_EQ(o->getintresult(o, omb::kOptSvcResIterations, &iters), 0);
    EXPECT_EQ(iters, 0);
    // A limit of a few iterations ends with the iteration-limit status too.
    ASSERT_EQ(o->setint(o, omb::kOptSvcOptMaxIter, 3), 0);
    ASSERT_EQ(o->solve(o), 0);
    EXPECT_EQ(status(o), 16);
    o->destroy(o);
  }
}

TEST(OptService, FailedTrialPointStepsBack) {
  for (auto [algorithm, exact] : {std::pair{10, true}, std::pair{10, false}, std::pair{11, false}}) {
    SCOPED_TRACE(testing::Message() << algorithm << (exact ? " exact" : ""));
    Nlp p = valley();
    // The first point after the start cannot be evaluated, wherever it is.
    int distinct = 0;
    std::vector<double> seen;
    p.fails = [&](const double* x) {
      if (seen.empty() || seen[0] != x[0] || seen[1] != x[1]) {
        seen.assign(x, x + 2);
        ++distinct;
        return distinct == 2;
      }
      return false;
    };
    OptVexoObject* o = make(p, {}, {}, {}, {}, {}, algorithm, exact);
    setstart(o, {-1.2, 1});
    ASSERT_EQ(o->solve(o), 0);
    EXPECT_EQ(p.failures, 1);
    EXPECT_TRUE(succeeded(status(o))) << status(o);
    const auto x = result(o, omb::kOptSvcResSolution, 2);
    EXPECT_NEAR(x[0], 1.0, 1e-5);
    EXPECT_NEAR(x[1], 1.0, 1e-5);
    o->destroy(o);
  }
}

TEST(OptService, StartPointThatFailsIsAnEvaluationError) {
  for (int algorithm : {10, 11}) {
    SCOPED_TRACE(algorithm);
    Nlp p = valley();
    p.fails = [](const double*) { return true; };
    OptVexoObject* o = make(p, {}, {}, {}, {}, {}, algorithm, algorithm == 10);
    setstart(o, {-1.2, 1});
    ASSERT_EQ(o->solve(o), 0);
    EXPECT_FALSE(succeeded(status(o))) << status(o);
    o->destroy(o);
  }
}

TEST(OptService, SolvesOnTwoThreadsAtOnce) {
  std::vector<std::vector<double>> answers(8);
  auto work = [&](int first) {
    for (int k = first; k < 8; k += 2) {
      Nlp p = fourvariable();
      OptVexoObject* o = make(p, {1, 1, 1, 1}, {5, 5, 5, 5}, {3, 3}, {25, 40}, {kInf, 40}, k % 4 == 3 ? 11 : 10,
                              k % 4 != 3);
      setstart(o, {1, 5, 5, 1});
      if (o->solve(o) == 0 && succeeded(status(o))) answers[size_t(k)] = result(o, omb::kOptSvcResSolution, 4);
      o->destroy(o);
    }
  };
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  for (const auto& x : answers) {
    ASSERT_EQ(x.size(), 4u);
    EXPECT_NEAR(x[1], 4.74299963, 1e-6);
  }
}

TEST(OptService, RefusesWhatItCannotDo) {
  Nlp p = valley();
  OptVexoObject* o = ombhost::optsvc::optsvcnew();
  EXPECT_NE(o->solve(o), 0);  // nothing defined
  std::vector<const char*> names(2, "p");
  // Only a dense Jacobian is offered.
  const int32_t kinds[1] = {1};
  const double lo[1] = {0}, hi[1] = {1};
  EXPECT_NE(o->define(o, 2, 1, 3, nullptr, nullptr, names.data(), 1, kinds, lo, hi, nullptr, 1, 1, 0, 0, 6, 0, 0, 0), 0);
  int32_t v = 0;
  EXPECT_NE(o->getintresult(o, 999, &v), 0);
  EXPECT_NE(o->setint(o, omb::kOptSvcOptMaxIter, -1), 0);
  o->destroy(o);
}

}  // namespace

namespace {

// ---- an exponential rise to a ceiling fitted by least squares: y = b1 (1 - exp(-b2 x)) over 14 points ----
// From b1 = 500, b2 = 1e-4 the curvature of the sum of squares differs by
// about thirteen orders of magnitude between the two parameters.
const double kRiseX[] = {77.6, 114.9, 141.1, 190.8, 239.9, 289.0, 332.8, 378.4, 434.8, 477.3, 536.8, 593.1, 689.1, 760.0};
const double kRiseY[] = {10.07, 14.73, 17.94, 23.93, 29.61, 35.18, 40.02, 44.82, 50.76, 55.05, 61.01, 66.4, 75.47, 81.78};

Nlp exponentialrise() {
  Nlp p;
  p.n = 2;
  p.f = [](const double* b) {
    double s = 0;
    for (size_t i = 0; i < 14; ++i) {
      const double r = kRiseY[i] - b[0] * (1 - std::exp(-b[1] * kRiseX[i]));
      s += r * r;
    }
    return s;
  };
  p.grad = [](const double* b, double* g) {
    g[0] = g[1] = 0;
    for (size_t i = 0; i < 14; ++i) {
      const double e = std::exp(-b[1] * kRiseX[i]), r = kRiseY[i] - b[0] * (1 - e);
      g[0] -= 2 * r * (1 - e);
      g[1] -= 2 * r * b[0] * kRiseX[i] * e;
    }
  };
  // f = sum r^2: H = 2 sum (dm dm' - r d2m), m the model
  p.hess = [](const double* b, double s, const double*, double* h) {
    h[0] = h[1] = h[2] = 0;
    for (size_t i = 0; i < 14; ++i) {
      const double x = kRiseX[i], e = std::exp(-b[1] * x), r = kRiseY[i] - b[0] * (1 - e);
      const double d0 = 1 - e, d1 = b[0] * x * e;
      h[0] += 2 * s * d0 * d0;
      h[1] += 2 * s * (d0 * d1 - r * x * e);
      h[2] += 2 * s * (d1 * d1 + r * b[0] * x * x * e);
    }
  };
  return p;
}

// The least-squares estimates by another route: for fixed b2 the model is
// linear in b1, b1 = sum(y u) / sum(u u) with u = 1 - exp(-b2 x), and the
// profile sum of squares F(b2) = sum(y y) - sum(y u)^2 / sum(u u) has its
// minimum where F'(b2) = 0, found by bisection on the sign of F'.
std::vector<double> risebyprofile() {
  auto slope = [](double b2) {
    double yu = 0, uu = 0, dyu = 0, duu = 0;
    for (size_t i = 0; i < 14; ++i) {
      const double x = kRiseX[i], e = std::exp(-b2 * x), u = 1 - e;
      yu += kRiseY[i] * u;
      uu += u * u;
      dyu += kRiseY[i] * x * e;
      duu += 2 * u * x * e;
    }
    return -2 * yu * dyu / uu + yu * yu * duu / (uu * uu);
  };
  double lo = 1e-4, hi = 1e-3;
  EXPECT_LT(slope(lo), 0);
  EXPECT_GT(slope(hi), 0);
  for (int k = 0; k < 200 && hi - lo > 0; ++k) {
    const double mid = 0.5 * (lo + hi);
    if (mid <= lo || mid >= hi) break;
    (slope(mid) < 0 ? lo : hi) = mid;
  }
  const double b2 = 0.5 * (lo + hi);
  double yu = 0, uu = 0;
  for (size_t i = 0; i < 14; ++i) {
    const double u = 1 - std::exp(-b2 * kRiseX[i]);
    yu += kRiseY[i] * u;
    uu += u * u;
  }
  return {yu / uu, b2};
}

// The active-set solve from the badly scaled start: its first steps would
// throw b2 onto the plateau where exp(-b2 x) underflows and b2 no longer
// acts; it reaches the least-squares estimates instead, with second
// derivatives and without.
TEST(OptService, BadlyScaledLeastSquaresReachesItsMinimum) {
  const std::vector<double> want = risebyprofile();
  struct Case {
    const char* name;
    std::vector<double> start;
    bool exact;
  };
  const Case cases[] = {
      {"b1 500, b2 1e-4, second derivatives", {500, 1e-4}, true},
      {"b1 500, b2 1e-4, quasi-Newton", {500, 1e-4}, false},
      {"b1 250, b2 5e-4, second derivatives", {250, 5e-4}, true},
      {"b1 250, b2 5e-4, quasi-Newton", {250, 5e-4}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Nlp p = exponentialrise();
    OptVexoObject* o = make(p, {}, {}, {}, {}, {}, 11, c.exact);
    setstart(o, c.start);
    ASSERT_EQ(o->solve(o), 0);
    EXPECT_TRUE(succeeded(status(o))) << status(o);
    const auto x = result(o, omb::kOptSvcResSolution, 2);
    EXPECT_NEAR(x[0], want[0], 1e-6 * want[0]);
    EXPECT_NEAR(x[1], want[1], 1e-6 * want[1]);
    o->destroy(o);
  }
}

// f(a, b) = (a - 1)^2 + (1 - tanh b) / 2 has no minimum: it falls towards
// (1, infinity).  Just past the inflection at b = 0 (b = 1e-5) the
// curvature in b is tiny beside the slope, and the first step throws b far out, where tanh b
// rounds to 1 and b no longer acts: gradient and curvature exactly zero.
// The descent ends there, and that end is not reported as a solution.
TEST(OptService, APlateauIsNoSolution) {
  for (bool exact : {true, false}) {
    SCOPED_TRACE(exact ? "second derivatives" : "quasi-Newton");
    Nlp p;
    p.n = 2;
    p.f = [](const double* x) { return (x[0] - 1) * (x[0] - 1) + 0.5 * (1 - std::tanh(x[1])); };
    p.grad = [](const double* x, double* g) {
      const double t = std::tanh(x[1]);
      g[0] = 2 * (x[0] - 1);
      g[1] = -0.5 * (1 - t * t);
    };
    p.hess = [](const double* x, double s, const double*, double* h) {
      const double t = std::tanh(x[1]);
      h[0] = 2 * s;
      h[1] = 0;
      h[2] = s * t * (1 - t * t);
    };
    OptVexoObject* o = make(p, {}, {}, {}, {}, {}, 11, exact);
    setstart(o, {0, 1e-5});
    ASSERT_EQ(o->solve(o), 0);
    EXPECT_FALSE(succeeded(status(o))) << status(o) << " at " << result(o, omb::kOptSvcResSolution, 2)[1];
    o->destroy(o);
  }
}

}  // namespace
