// The TEST statement's likelihood-ratio and Lagrange-multiplier statistics
// when least squares or two-stage least squares fit several equations at
// once, against closed forms computed here with plain matrix algebra.
//
// The equations are estimated one by one, but their error variances differ,
// so a statistic that pools their sums of squares is not chi-square.  Each
// equation e is weighted by the inverse of its own error variance
// s_e^2 = e_e'e_e / (n - p_e) from the unrestricted fit: with M_e the
// identity (least squares) or the projection P on the instruments (2SLS),
//   Q(b)  = sum_e (y_e - X_e b_e)' M_e (y_e - X_e b_e) / s_e^2,
//   A     = blockdiag(X_e' M_e X_e / s_e^2), the covariance of the estimates V = A^-1,
//   b_r   = b - V R' (R V R')^-1 (R b - r), the restricted minimum of Q,
//   Wald  = (R b - r)' (R V R')^-1 (R b - r),
//   L.R.  = Q(b_r) - Q(b),
//   L.M.  = g' V g, g = sum_e X_e' M_e (y_e - X_e b_r,e) / s_e^2,
// which for linear restrictions of linear equations are one and the same
// number, computed here three ways.  One equation keeps its own forms: L.R.
// is the same, L.M. takes the restricted residual variance e_r'e_r / n in
// place of s^2.
#include "e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Matrix = std::vector<std::vector<double>>;
using Vector = std::vector<double>;
using e2e::mul;
using e2e::mulv;
using e2e::transpose;

using e2e::dot;

// The data: three equations of three parameters each, with error standard
// deviations 0.3, 2.5 and 1.0, and a fourth that holds exactly.  r1 and r2
// are endogenous (they carry the errors of the first two equations);
// x1 x2 x3 z1 z2 are exogenous.
//   y1 = 1 + 0.5 x1 + 0.8 r1 + u1
//   y2 = 2 + 0.6 x2 - 0.4 r2 + u2
//   y3 = -1 + 0.3 x1 + 0.9 x3 + u3
//   y4 = -1 + 0.3 x1 + 0.9 x3
constexpr size_t kLrtestObs = 40;
constexpr size_t kParmsPerEq = 3;
const char* const kParmNames[4][3] = {{"a0", "a1", "a2"}, {"b0", "b1", "b2"}, {"c0", "c1", "c2"}, {"d0", "d1", "d2"}};
const char* const kEquations[4] = {"y1 = a0 + a1 * x1 + a2 * r1;\n", "y2 = b0 + b1 * x2 + b2 * r2;\n",
                                   "y3 = c0 + c1 * x1 + c2 * x3;\n", "y4 = d0 + d1 * x1 + d2 * x3;\n"};

struct LrtestData {
  std::string csv;
  Matrix x[4];   // regressors of each equation, rows of (1, ., .)
  Vector y[4];
  Matrix z;      // instruments, rows of (1, x1, x2, x3, z1, z2)
};

LrtestData lrtestmakedata() {
  e2e::Stream s{20261216};
  std::ostringstream csv;
  csv.precision(17);
  csv << "x1,x2,x3,z1,z2,r1,r2,y1,y2,y3,y4\n";
  for (size_t t = 0; t < kLrtestObs; ++t) {
    const double x1 = 10.0 * s.uniform(), x2 = 5.0 * s.normal(), x3 = 4.0 * s.uniform() - 2.0;
    const double z1 = s.normal(), z2 = 2.0 * s.uniform();
    const double u1 = 0.3 * s.normal(), u2 = 2.5 * s.normal(), u3 = 1.0 * s.normal();
    const double r1 = 1.0 + z1 + 0.5 * x3 + 2.0 * u1 + 0.3 * s.normal();
    const double r2 = z2 - 0.8 * z1 + 0.3 * u2 + 0.3 * s.normal();
    csv << x1 << "," << x2 << "," << x3 << "," << z1 << "," << z2 << "," << r1 << "," << r2 << ","
        << 1.0 + 0.5 * x1 + 0.8 * r1 + u1 << "," << 2.0 + 0.6 * x2 - 0.4 * r2 + u2 << ","
        << -1.0 + 0.3 * x1 + 0.9 * x3 + u3 << "," << -1.0 + 0.3 * x1 + 0.9 * x3 << "\n";
  }
  LrtestData d;
  d.csv = csv.str();
  return d;
}

// Fills the matrices from the file the program reads, so that both work on
// the same doubles.
void readback(LrtestData* d, const e2e::Workspace& ws) {
  const auto c = e2e::readcsv(ws.dir / "d.csv");
  for (size_t t = 0; t < kLrtestObs; ++t) {
    d->x[0].push_back({1.0, c.at("x1")[t], c.at("r1")[t]});
    d->x[1].push_back({1.0, c.at("x2")[t], c.at("r2")[t]});
    d->x[2].push_back({1.0, c.at("x1")[t], c.at("x3")[t]});
    d->x[3].push_back({1.0, c.at("x1")[t], c.at("x3")[t]});
    d->y[0].push_back(c.at("y1")[t]);
    d->y[1].push_back(c.at("y2")[t]);
    d->y[2].push_back(c.at("y3")[t]);
    d->y[3].push_back(c.at("y4")[t]);
    d->z.push_back({1.0, c.at("x1")[t], c.at("x2")[t], c.at("x3")[t], c.at("z1")[t], c.at("z2")[t]});
  }
}

// One linear restriction: coefficients over the stacked parameters
// (equation-major) and the right-hand side.
struct Restriction {
  Vector coef;
  double rhs;
};

struct Statistics {
  double wald, lr, lm;
  double lrprob = NAN;  // the program's p-value of L.R.
};

// The upper tail of the chi-square distribution with 1, 2 or 3 degrees of
// freedom, in closed form.
double chiupper(double x, size_t df) {
  const double pi = 3.141592653589793;
  switch (df) {
    case 1: return std::erfc(std::sqrt(x / 2.0));
    case 2: return std::exp(-x / 2.0);
    case 3: return std::erfc(std::sqrt(x / 2.0)) + std::sqrt(2.0 * x / pi) * std::exp(-x / 2.0);
    default: return NAN;
  }
}

// The projection on the columns `cols` of the instruments (all when empty).
Matrix lrtestprojection(const LrtestData& d, const std::vector<size_t>& cols) {
  Matrix z = d.z;
  if (!cols.empty())
    for (size_t t = 0; t < kLrtestObs; ++t) {
      Vector row;
      for (size_t c : cols) row.push_back(d.z[t][c]);
      z[t] = row;
    }
  return mul(mul(z, e2e::inverse(mul(transpose(z), z))), transpose(z));
}

// The closed forms of the header over the equations `eqs`; zcols[e] the
// instrument columns of the e-th of them (all when there is no entry).
// several: the forms of several equations (else those of one); given: the
// equations' variances when SDATA= gives them (else s_e^2 of the fit).
Statistics closedforms(const LrtestData& d, const std::vector<size_t>& eqs, bool twostage, const std::vector<Restriction>& rs,
                       const std::vector<std::vector<size_t>>& zcols, bool several, const Vector& given) {
  const size_t neqs = eqs.size();
  const size_t p = neqs * kParmsPerEq;
  std::vector<Matrix> proj(neqs);
  for (size_t e = 0; twostage && e < neqs; ++e) proj[e] = lrtestprojection(d, e < zcols.size() ? zcols[e] : std::vector<size_t>{});
  // M_e v: the projection of equation e (2SLS) or v itself
  size_t at = 0;
  auto weigh = [&](const Vector& v) { return twostage ? mulv(proj[at], v) : v; };
  auto residuals = [&](size_t e, const Vector& b) {
    Vector r(kLrtestObs);
    for (size_t t = 0; t < kLrtestObs; ++t) r[t] = d.y[eqs[e]][t] - dot(d.x[eqs[e]][t], b);
    return r;
  };
  auto slice = [&](const Vector& b, size_t e) {
    return Vector(b.begin() + e * kParmsPerEq, b.begin() + (e + 1) * kParmsPerEq);
  };

  // ---- unrestricted: each equation on its own, and its error variance
  Vector b(p, 0.0), s2(neqs);
  Matrix a(p, Vector(p, 0.0));
  std::vector<Matrix> xmx(neqs);
  for (size_t e = 0; e < neqs; ++e) {
    at = e;
    const Matrix xt = transpose(d.x[eqs[e]]);
    Matrix xm(kParmsPerEq);
    for (size_t k = 0; k < kParmsPerEq; ++k) xm[k] = weigh(xt[k]);  // rows of X_e' M_e
    xmx[e] = mul(xm, d.x[eqs[e]]);
    const Vector be = mulv(e2e::inverse(xmx[e]), mulv(xm, d.y[eqs[e]]));
    const Vector u = residuals(e, be);
    s2[e] = given.empty() ? dot(u, u) / double(kLrtestObs - kParmsPerEq) : given[e];
    for (size_t i = 0; i < kParmsPerEq; ++i) {
      b[e * kParmsPerEq + i] = be[i];
      for (size_t j = 0; j < kParmsPerEq; ++j) a[e * kParmsPerEq + i][e * kParmsPerEq + j] = xmx[e][i][j] / s2[e];
    }
  }
  const Matrix v = e2e::inverse(a);

  // ---- Wald
  const size_t k = rs.size();
  Matrix r(k);
  Vector dev(k);
  for (size_t i = 0; i < k; ++i) {
    r[i] = rs[i].coef;
    r[i].resize(p, 0.0);
    dev[i] = dot(r[i], b) - rs[i].rhs;
  }
  const Matrix vrt = mul(v, transpose(r));
  const Matrix rvrinv = e2e::inverse(mul(r, vrt));
  Statistics st{};
  st.wald = dot(dev, mulv(rvrinv, dev));

  // ---- the restricted estimates and L.R. as the change in Q
  const Vector shift = mulv(vrt, mulv(rvrinv, dev));
  Vector br(p);
  for (size_t i = 0; i < p; ++i) br[i] = b[i] - shift[i];
  double qu = 0.0, qr = 0.0;
  Vector g(p, 0.0);
  std::vector<double> ssrr(neqs);
  for (size_t e = 0; e < neqs; ++e) {
    at = e;
    const Vector u = residuals(e, slice(b, e)), ur = residuals(e, slice(br, e));
    const Vector mur = weigh(ur);
    qu += dot(u, weigh(u)) / s2[e];
    qr += dot(ur, mur) / s2[e];
    ssrr[e] = dot(ur, ur);
    const Vector xmu = mulv(transpose(d.x[eqs[e]]), mur);
    for (size_t i = 0; i < kParmsPerEq; ++i) g[e * kParmsPerEq + i] = xmu[i] / s2[e];
  }
  st.lr = qr - qu;

  // ---- L.M. from the gradient at the restricted estimates
  st.lm = dot(g, mulv(v, g));
  // One equation: the restricted residual variance in place of s^2.
  if (!several) st.lm *= s2[0] / (ssrr[0] / double(kLrtestObs));
  return st;
}

// The program's three statistics of one TEST statement.
Statistics lrtestprogram(const e2e::Workspace& ws, const std::vector<size_t>& eqs, bool twostage,
                   const std::string& instruments, const Vector& sdata, const std::string& test, int threads,
                   std::string* out) {
  std::string text = "parms";
  for (size_t e : eqs)
    for (size_t i = 0; i < kParmsPerEq; ++i) text += std::string(" ") + kParmNames[e][i] + " 0.1";
  text += ";\n";
  std::string names;
  for (size_t e : eqs) {
    text += kEquations[e];
    names += " y" + std::to_string(e + 1);
  }
  if (twostage) text += "instruments " + (instruments.empty() ? std::string("x1 x2 x3 z1 z2") : instruments) + ";\n";
  // The three together (L.M. from the L.R. refit), then L.M. by its own
  // refit and L.R. alone.
  text += "test " + test + " / wald lr lm;\ntest " + test + " / lm;\ntest " + test + " / lr;\n";
  std::string sopt;
  if (!sdata.empty()) {
    // a diagonal S by equation name
    std::string csv = "_NAME_";
    for (size_t e : eqs) csv += ",Y" + std::to_string(e + 1);
    csv += "\n";
    for (size_t i = 0; i < eqs.size(); ++i) {
      csv += "Y" + std::to_string(eqs[i] + 1);
      for (size_t j = 0; j < eqs.size(); ++j) csv += "," + std::to_string(i == j ? sdata[i] : 0.0);
      csv += "\n";
    }
    ws.write("s.csv", csv);
    sopt = " sdata=s";
  }
  text += "fit" + names + (twostage ? " / 2sls" : " / ols") + " data=d" + sopt + " converge=1e-10;\n";
  ws.write("m.mdl", text);
  const e2e::Result r = ws.run("m.mdl --output csv --threads " + std::to_string(threads));
  EXPECT_EQ(r.status, 0) << r.err;
  *out = r.out;
  const e2e::Table t = e2e::table(r.out, std::string("TestResults ") + (twostage ? "2SLS" : "OLS") + " 0");
  if (t.rows.size() != 5u) {
    ADD_FAILURE() << text << r.out << r.err;
    return {NAN, NAN, NAN};
  }
  EXPECT_NEAR(t.at(3, "Statistic"), t.at(2, "Statistic"), 1e-9 * std::fabs(t.at(2, "Statistic"))) << "L.M. alone";
  EXPECT_NEAR(t.at(4, "Statistic"), t.at(1, "Statistic"), 1e-9 * std::fabs(t.at(1, "Statistic"))) << "L.R. alone";
  return {t.at(0, "Statistic"), t.at(1, "Statistic"), t.at(2, "Statistic"), t.at(1, "ProbChiSq")};
}

Vector unit(size_t at, double value = 1.0) {
  Vector c(at + 1, 0.0);
  c[at] = value;
  return c;
}

Vector difference(size_t plus, size_t minus) {
  Vector c(std::max(plus, minus) + 1, 0.0);
  c[plus] = 1.0;
  c[minus] = -1.0;
  return c;
}

TEST(TestStatementsOfSeveralEquations, LikelihoodRatioAndLagrangeMultiplierWeighEachEquation) {
  LrtestData d = lrtestmakedata();
  e2e::Workspace ws;
  ws.write("d.csv", d.csv);
  readback(&d, ws);

  // Stacked positions: a0 a1 a2 = 0 1 2, b0 b1 b2 = 3 4 5, c0 c1 c2 = 6 7 8
  // (d0 d1 d2 = 3 4 5 behind the first equation).
  const std::vector<size_t> one{0}, two{0, 1}, three{0, 1, 2}, exact{0, 3};
  struct Case {
    const char* name;
    std::vector<size_t> eqs;
    bool twostage;
    std::string test;
    std::vector<Restriction> rs;
    std::string instruments;                // each equation's own list, or the shared one when empty
    std::vector<std::vector<size_t>> zcols; // the same as columns of (1, x1, x2, x3, z1, z2)
    Vector sdata = {};                      // variances SDATA= gives, when it is used
  };
  const Case cases[] = {
      // one equation: the single-equation forms, as before
      {"OLS, one equation", one, false, "a1 = 0.45", {{unit(1), 0.45}}, "", {}},
      {"2SLS, one equation", one, true, "a1 = 0.45", {{unit(1), 0.45}}, "", {}},
      // within one equation of several
      {"OLS, two equations, within the second", two, false, "b1 = 0.3", {{unit(4), 0.3}}, "", {}},
      {"OLS, two equations, within the first", two, false, "a1 = 0.45", {{unit(1), 0.45}}, "", {}},
      {"2SLS, two equations, within the second", two, true, "b1 = 0.5", {{unit(4), 0.5}}, "", {}},
      // across equations
      {"OLS, two equations, across", two, false, "a1 = b1 - 0.15", {{difference(1, 4), -0.15}}, "", {}},
      {"2SLS, two equations, across", two, true, "a1 = b1", {{difference(1, 4), 0.0}}, "", {}},
      {"OLS, three equations, across and within", three, false, "a1 = c1, b2 + c2 = 0.6",
       {{difference(1, 7), 0.0}, {Vector{0, 0, 0, 0, 0, 1, 0, 0, 1}, 0.6}},
       "",
       {}},
      {"2SLS, three equations, across and within", three, true, "a1 = c1, b2 + c2 = 0.6, c2 = 0.85",
       {{difference(1, 7), 0.0}, {Vector{0, 0, 0, 0, 0, 1, 0, 0, 1}, 0.6}, {unit(8), 0.85}},
       "",
       {}},
      // each equation its own instruments
      {"2SLS, each equation its own instruments, across",
       two,
       true,
       "a1 = b1",
       {{difference(1, 4), 0.0}},
       "(y1, x1 x3 z1) (y2, x2 z1 z2)",
       {{0, 1, 3, 4}, {0, 2, 4, 5}}},
      // beside an equation that holds exactly (its variance at the level of
      // rounding): that equation's estimates stay as they are, and the
      // statistics are those of the first equation weighed by its own variance
      {"OLS, an equation that fits exactly besides", exact, false, "a1 = 0.45", {{unit(1), 0.45}}, "", {}},
      // variances SDATA= gives: the covariance of the estimates and the
      // refit both take them
      {"OLS, two equations, across, variances from SDATA=", two, false, "a1 = b1 - 0.15", {{difference(1, 4), -0.15}},
       "", {}, {0.05, 9.0}},
      {"2SLS, two equations, within the first, variances from SDATA=", two, true, "a1 = 0.45", {{unit(1), 0.45}},
       "", {}, {0.05, 9.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An equation that fits exactly adds nothing to the closed forms (and
    // its variance would be 0 there): they are taken over the others.
    std::vector<size_t> inexact;
    for (size_t e : c.eqs)
      if (e != 3) inexact.push_back(e);
    const Statistics want = closedforms(d, inexact, c.twostage, c.rs, c.zcols, c.eqs.size() > 1, c.sdata);
    // The three forms agree (L.M. of one equation to first order only), and
    // the case is not a trivial one.
    ASSERT_GT(want.wald, 1.0);
    ASSERT_NEAR(want.lr, want.wald, 1e-9 * want.wald);
    if (c.eqs.size() > 1) {
      ASSERT_NEAR(want.lm, want.wald, 1e-9 * want.wald);
    }
    std::string first;
    for (int threads : {1, 3}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      std::string out;
      const Statistics got = lrtestprogram(ws, c.eqs, c.twostage, c.instruments, c.sdata, c.test, threads, &out);
      EXPECT_NEAR(got.wald, want.wald, 1e-7 * want.wald);
      EXPECT_NEAR(got.lr, want.lr, 1e-7 * want.lr);
      EXPECT_NEAR(got.lm, want.lm, 1e-6 * want.lm);
      // chi-square with one degree of freedom per restriction
      EXPECT_NEAR(got.lrprob, chiupper(want.lr, c.rs.size()), 1e-7);
      if (threads == 1) {
        first = out;
      } else {
        EXPECT_EQ(out, first);
      }
    }
  }
}

}  // namespace
