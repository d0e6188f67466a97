// Linear restrictions of the consumption equation of the interwar data under
// every optimizer: the restricted fit against least squares of the model with
// the restrictions substituted into it, and the restriction rows against the
// closed form of their multipliers; a restriction that follows from the others
// leaves the rows of the independent ones as they are without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

namespace fs = std::filesystem;
using Matrix = std::vector<std::vector<double>>;

// The consumption equation's regressors (1, corpProf, corpProfLag, wages) and
// its dependent variable over the 21 years with a lag.
struct RestrictrowsConsumption {
  Matrix x;
  std::vector<double> y;
  RestrictrowsConsumption() {
    const auto data = e2e::readcsv(fs::path(OMBRIX_FIXTURES) / "klein.csv");
    for (size_t t = 0; t < data.at("consump").size(); ++t) {
      const double lag = data.at("corpProfLag")[t];
      if (std::isnan(lag)) continue;
      x.push_back({1.0, data.at("corpProf")[t], lag, data.at("wages")[t]});
      y.push_back(data.at("consump")[t]);
    }
  }
};

const char* const kRestrictrowsModel =
    "parms a0 a1 a2 a3;\n"
    "consump = a0 + a1 * corpProf + a2 * corpProfLag + a3 * wages;\n";

// The built-in optimizer and the optimization service's three choices, and
// the service with the generalized inverse of the covariance (which keeps the
// parameters that the restrictions fix out of its pseudo-inverse).
const char* const kOptimizers[] = {"", " optimizer=vexo", " optimizer=vexo interiorpoint",
                                   " optimizer=vexo activeset", " optimizer=vexo ginv=g2"};

double rel(double v) { return std::max(1.0, std::fabs(v)); }

// The parameter estimates table of one fit of the consumption equation (its
// messages in *err when asked for).
e2e::Table restrictrowsfit(const e2e::Workspace& ws, const std::string& restrict, const std::string& options,
               std::string* err = nullptr) {
  ws.write("p.mdl", std::string(kRestrictrowsModel) + restrict + "\nfit consump / ols data=klein" + options + ";\n");
  const e2e::Result r = ws.run("p.mdl --output csv");
  EXPECT_EQ(r.status, 0) << r.err;
  if (err != nullptr) *err = r.err;
  return e2e::table(r.out, "ParameterEstimates OLS 0");
}

// Restrictions R b = r written as the parameters b = b0 + N theta: the
// substituted model regresses y - X b0 on X N.
struct Case {
  const char* restrict;
  Matrix r;                    // rows of R
  std::vector<double> rhs;     // r
  std::vector<double> offset;  // b0
  Matrix basis;                // N, 4 rows
};

const Case kCases[] = {
    {"restrict a1 = 0, a2 = 0;",
     {{0, 1, 0, 0}, {0, 0, 1, 0}},
     {0, 0},
     {0, 0, 0, 0},
     {{1, 0}, {0, 0}, {0, 0}, {0, 1}}},
    {"restrict a1 + a2 = 0.3, a3 = 0.85;",
     {{0, 1, 1, 0}, {0, 0, 0, 1}},
     {0.3, 0.85},
     {0, 0, 0.3, 0.85},
     {{1, 0}, {0, 1}, {0, -1}, {0, 0}}},
    {"restrict a1 = a2, a1 = 0.1, a3 = 0.8;",
     {{0, 1, -1, 0}, {0, 1, 0, 0}, {0, 0, 0, 1}},
     {0, 0.1, 0.8},
     {0, 0.1, 0.1, 0.8},
     {{1}, {0}, {0}, {0}}},
};

// Two or more restrictions leave a null space of more than one direction:
// every optimizer's estimates and standard errors are those of least squares
// of the substituted model (s2 on its own degrees of freedom), and each
// restriction row shows mu / s2 with standard error (R A R')^-1/2 s2^-1/2,
// mu = (R A R')^-1 (r - R b), A = (X'X)^-1 and b the unrestricted estimates.
TEST(RestrictionRows, SeveralRestrictionsMatchTheSubstitutedModelUnderEveryOptimizer) {
  const RestrictrowsConsumption c;
  ASSERT_EQ(c.x.size(), 21u);
  const Matrix xt = e2e::transpose(c.x);
  const Matrix a = e2e::inverse(e2e::mul(xt, c.x));
  const std::vector<double> b = e2e::mulv(a, e2e::mulv(xt, c.y));
  e2e::Workspace ws;
  fs::copy_file(fs::path(OMBRIX_FIXTURES) / "klein.csv", ws.dir / "klein.csv");
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.restrict);
    const size_t q = k.r.size(), m = k.basis[0].size();
    // ---- the substituted model
    const Matrix z = e2e::mul(c.x, k.basis);
    std::vector<double> w(c.y.size());
    for (size_t t = 0; t < w.size(); ++t) w[t] = c.y[t] - e2e::dot(c.x[t], k.offset);
    const Matrix zt = e2e::transpose(z);
    const Matrix zinv = e2e::inverse(e2e::mul(zt, z));
    const std::vector<double> theta = e2e::mulv(zinv, e2e::mulv(zt, w));
    double sse = 0.0;
    for (size_t t = 0; t < w.size(); ++t) sse += std::pow(w[t] - e2e::dot(z[t], theta), 2);
    const double s2 = sse / double(w.size() - m);
    std::vector<double> est(k.offset);
    const std::vector<double> moved = e2e::mulv(k.basis, theta);
    for (size_t j = 0; j < 4; ++j) est[j] += moved[j];
    const Matrix cov = e2e::mul(e2e::mul(k.basis, zinv), e2e::transpose(k.basis));
    // ---- the multipliers
    const Matrix rar = e2e::mul(e2e::mul(k.r, a), e2e::transpose(k.r));
    const Matrix rarinv = e2e::inverse(rar);
    std::vector<double> gap(q);
    for (size_t i = 0; i < q; ++i) gap[i] = k.rhs[i] - e2e::dot(k.r[i], b);
    const std::vector<double> mu = e2e::mulv(rarinv, gap);
    for (const char* optimizer : kOptimizers) {
      SCOPED_TRACE(optimizer);
      const e2e::Table got = restrictrowsfit(ws, k.restrict, optimizer);
      ASSERT_EQ(got.rows.size(), 4 + q);
      for (size_t j = 0; j < 4; ++j) {
        const double se = std::sqrt(std::max(s2 * cov[j][j], 0.0));
        EXPECT_NEAR(got.at(j, "Estimate"), est[j], 1e-6 * rel(est[j])) << j;
        EXPECT_NEAR(got.at(j, "StdErr"), se, 1e-6 * rel(se)) << j;
      }
      for (size_t i = 0; i < q; ++i) {
        const double se = std::sqrt(rarinv[i][i] / s2);
        EXPECT_NEAR(got.at(4 + i, "Estimate"), mu[i] / s2, 1e-6 * rel(mu[i] / s2)) << i;
        EXPECT_NEAR(got.at(4 + i, "StdErr"), se, 1e-6 * se) << i;
      }
    }
  }
}

// A restriction that follows from those before it adds no row to the
// covariance: it shows multiplier 0 and standard error 0 with no t value,
// and the rows of the others (estimates and standard errors) are those of the
// fit without it, wherever it stands.
TEST(RestrictionRows, ADependentRestrictionLeavesTheOtherRowsInPlace) {
  struct Dependent {
    const char* with;
    const char* without;
    std::vector<int> from;  // the row of `without` each row of `with` shows; -1 the dependent one
  };
  const Dependent cases[] = {
      {"restrict a1 = 0, 2 * a1 = 0, a2 = 0;", "restrict a1 = 0, a2 = 0;", {0, -1, 1}},
      // The row after the dependent one lies in a column before its own index.
      {"restrict a1 = 0, 2 * a1 = 0, a0 = 10;", "restrict a1 = 0, a0 = 10;", {0, -1, 1}},
      {"restrict a1 = 0, a2 = 0, a1 + a2 = 0, a3 = 0.85;", "restrict a1 = 0, a2 = 0, a3 = 0.85;", {0, 1, -1, 2}},
      {"restrict a1 + a2 = 0.3, a1 = 0.1, a3 = 0.8, a2 = 0.2;", "restrict a1 + a2 = 0.3, a1 = 0.1, a3 = 0.8;",
       {0, 1, 2, -1}},
  };
  e2e::Workspace ws;
  fs::copy_file(fs::path(OMBRIX_FIXTURES) / "klein.csv", ws.dir / "klein.csv");
  for (const Dependent& d : cases) {
    SCOPED_TRACE(d.with);
    for (const char* optimizer : kOptimizers) {
      SCOPED_TRACE(optimizer);
      std::string err;
      const e2e::Table want = restrictrowsfit(ws, d.without, optimizer), got = restrictrowsfit(ws, d.with, optimizer, &err);
      EXPECT_EQ(err.find("WARNING"), std::string::npos) << err;
      ASSERT_EQ(got.rows.size(), 4 + d.from.size());
      ASSERT_EQ(want.rows.size() + 1, got.rows.size());
      for (size_t j = 0; j < 4; ++j) {
        EXPECT_NEAR(got.at(j, "Estimate"), want.at(j, "Estimate"), 1e-7 * rel(want.at(j, "Estimate"))) << j;
        EXPECT_NEAR(got.at(j, "StdErr"), want.at(j, "StdErr"), 1e-7 * rel(want.at(j, "StdErr"))) << j;
      }
      for (size_t i = 0; i < d.from.size(); ++i) {
        SCOPED_TRACE(i);
        const size_t row = 4 + i;
        if (d.from[i] < 0) {
          EXPECT_EQ(got.at(row, "Estimate"), 0.0);
          EXPECT_EQ(got.at(row, "StdErr"), 0.0);
          EXPECT_EQ(got.rows[row].at(3), "");  // no t value
          continue;
        }
        const size_t from = 4 + size_t(d.from[i]);
        EXPECT_NEAR(got.at(row, "Estimate"), want.at(from, "Estimate"), 1e-6 * rel(want.at(from, "Estimate")));
        EXPECT_NEAR(got.at(row, "StdErr"), want.at(from, "StdErr"), 1e-6 * rel(want.at(from, "StdErr")));
      }
    }
  }
}

// A dependent restriction that contradicts the one it follows from leaves no
// point that meets both, under every optimizer: the optimization service's
// active-set choice, which is not handed the dependent row, still measures it.
TEST(RestrictionRows, AnInconsistentDependentRestrictionIsStillRefused) {
  e2e::Workspace ws;
  fs::copy_file(fs::path(OMBRIX_FIXTURES) / "klein.csv", ws.dir / "klein.csv");
  for (const char* optimizer : kOptimizers) {
    SCOPED_TRACE(optimizer);
    ws.write("p.mdl", std::string(kRestrictrowsModel) + "restrict a1 = 0, 2 * a1 = 1, a2 = 0;\nfit consump / ols data=klein" +
                          optimizer + ";\n");
    const e2e::Result r = ws.run("p.mdl --output csv");
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("ERROR"), std::string::npos) << r.err;
  }
}

}  // namespace

namespace {

// The rows of a parameter estimates table by parameter name.
std::map<std::string, std::vector<std::string>> byname(const e2e::Table& t) {
  std::map<std::string, std::vector<std::string>> rows;
  for (const auto& r : t.rows)
    if (!r.empty()) rows[r[0]] = r;
  return rows;
}

// Likelihood fits with restrictions, against the same fit with the
// restrictions written into the equations: every parameter the two share has
// the same estimate and standard error, a parameter the restrictions fix has
// standard error 0, and each restriction row is the built-in optimizer's.
TEST(RestrictionRows, LikelihoodFitsMatchTheSubstitutedModelUnderEveryOptimizer) {
  struct Lik {
    const char* name;
    const char* data;
    const char* restricted;
    const char* substituted;
    const char* table;
    std::vector<std::string> fixed;
  };
  const std::string seams =
      "y2 = b0 + b1 * z1 + b2 * z2 + b3 * x1;\ninstruments x1 x2 z1 z2;\n";
  const std::string klein =
      "invest = b0 + b1 * corpProf + b2 * corpProfLag + b3 * capitalLag;\n"
      "instruments govExp taxes govWage trend capitalLag corpProfLag gnpLag;\n";
  const std::string seamsr = "parms a0 a1 a2 a3 b0 b1 b2 b3;\ny1 = a0 + a1 * x1 + a2 * x2 + a3 * y2;\n" + seams +
                             "restrict a2 = -0.8;\nfit y1 y2 / fiml converge=1e-9 data=seams";
  const std::string seamss =
      "parms a0 a1 a3 b0 b1 b2 b3;\ny1 = a0 + a1 * x1 - 0.8 * x2 + a3 * y2;\n" + seams +
      "fit y1 y2 / fiml converge=1e-9 data=seams";
  const std::string kleinr =
      "parms a0 a1 a2 a3 b0 b1 b2 b3;\nconsump = a0 + a1 * corpProf + a2 * corpProfLag + a3 * wages;\n" + klein +
      "restrict a1 = b1, a2 = 0;\nfit consump invest / fiml converge=1e-9 data=klein";
  const std::string kleins = "parms a0 a3 b0 b1 b2 b3;\nconsump = a0 + b1 * corpProf + a3 * wages;\n" + klein +
                             "fit consump invest / fiml converge=1e-9 data=klein";
  const std::string like = "like = 0.5 * log(6.283185307179586 * s2) + 0.5 * resid.y1 * resid.y1 / s2;\n";
  const std::string liker = "parms a0 a1 a2 s2 4;\nbounds s2 > 0;\ny1 = a0 + a1 * x1 + a2 * x2;\n" + like +
                            "restrict a2 = -0.8;\nfit y1 / converge=1e-9 data=seams";
  const std::string likes =
      "parms a0 a1 s2 4;\nbounds s2 > 0;\ny1 = a0 + a1 * x1 - 0.8 * x2;\n" + like + "fit y1 / converge=1e-9 data=seams";
  const Lik cases[] = {
      {"one restriction, full information", "seams.csv", seamsr.c_str(), seamss.c_str(),
       "ParameterEstimates FIML 0", {"A2"}},
      {"two restrictions, full information", "klein.csv", kleinr.c_str(), kleins.c_str(),
       "ParameterEstimates FIML 0", {"A2"}},
      {"one restriction, own likelihood", "seams.csv", liker.c_str(), likes.c_str(),
       "ParameterEstimates Likelihood 0", {"A2"}},
  };
  e2e::Workspace ws;
  for (const char* csv : {"seams.csv", "klein.csv"}) fs::copy_file(fs::path(OMBRIX_FIXTURES) / csv, ws.dir / csv);
  auto run = [&](const std::string& program, const char* optimizer, const char* title) {
    ws.write("p.mdl", program + optimizer + ";\n");
    const e2e::Result r = ws.run("p.mdl --output csv");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("negative variance"), std::string::npos) << r.err;
    return e2e::table(r.out, title);
  };
  for (const Lik& c : cases) {
    SCOPED_TRACE(c.name);
    const auto builtin = byname(run(c.restricted, "", c.table));
    for (const char* optimizer : kOptimizers) {
      SCOPED_TRACE(optimizer);
      const e2e::Table want = run(c.substituted, optimizer, c.table), got = run(c.restricted, optimizer, c.table);
      ASSERT_FALSE(want.rows.empty());
      const auto rows = byname(got);
      for (const auto& w : want.rows) {
        SCOPED_TRACE(w[0]);
        ASSERT_EQ(rows.count(w[0]), 1u);
        const std::vector<std::string>& g = rows.at(w[0]);
        EXPECT_NEAR(std::stod(g[1]), std::stod(w[1]), 1e-6 * rel(std::stod(w[1])));
        EXPECT_NEAR(std::stod(g[2]), std::stod(w[2]), 1e-5 * rel(std::stod(w[2])));
      }
      for (const std::string& f : c.fixed) {
        ASSERT_EQ(rows.count(f), 1u) << f;
        EXPECT_EQ(std::stod(rows.at(f)[2]), 0.0) << f;
      }
      for (const auto& [name, b] : builtin) {
        if (name.rfind("_RESTRICT", 0) != 0) continue;
        SCOPED_TRACE(name);
        ASSERT_EQ(rows.count(name), 1u);
        EXPECT_NEAR(std::stod(rows.at(name)[1]), std::stod(b[1]), 1e-4 * rel(std::stod(b[1])));
        EXPECT_NEAR(std::stod(rows.at(name)[2]), std::stod(b[2]), 1e-4 * rel(std::stod(b[2])));
      }
    }
  }
}

}  // namespace

namespace {

// The Moore-Penrose inverse of a symmetric matrix: eigenvalues below 1e-9 of
// the largest count as zero.
Matrix pinv(const Matrix& a) {
  std::vector<double> lambda;
  Matrix v;
  e2e::symeigen(a, &lambda, &v);
  const size_t n = a.size();
  double top = 0.0;
  for (size_t k = 0; k < n; ++k) top = std::max(top, std::fabs(lambda[k]));
  Matrix out(n, std::vector<double>(n, 0.0));
  for (size_t k = 0; k < n; ++k) {
    if (std::fabs(lambda[k]) <= 1e-9 * top) continue;
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) out[i][j] += v[i][k] * v[j][k] / lambda[k];
  }
  return out;
}

// An orthonormal basis of the null space of the rows r (columns of the
// result), by Gram-Schmidt on the rows and then on the unit vectors.
Matrix nullbasis(const Matrix& r, size_t n) {
  std::vector<std::vector<double>> kept;
  auto add = [&](std::vector<double> u) {
    for (int twice = 0; twice < 2; ++twice)
      for (const auto& k : kept) {
        const double d = e2e::dot(u, k);
        for (size_t i = 0; i < n; ++i) u[i] -= d * k[i];
      }
    const double norm = std::sqrt(e2e::dot(u, u));
    if (norm < 1e-8) return false;
    for (double& x : u) x /= norm;
    kept.push_back(u);
    return true;
  };
  for (const auto& row : r) add(row);
  const size_t rank = kept.size();
  for (size_t j = 0; j < n; ++j) {
    std::vector<double> e(n, 0.0);
    e[j] = 1.0;
    add(e);
  }
  Matrix z(n, std::vector<double>(kept.size() - rank));
  for (size_t c = rank; c < kept.size(); ++c)
    for (size_t i = 0; i < n; ++i) z[i][c - rank] = kept[c][i];
  return z;
}

// GINV=G2 under restrictions, where the regressors are exactly collinear
// (x3 = x1 + x2).  Where the restrictions remove the collinearity (Z'HZ
// regular) the covariance of the estimates is s2 Z (Z'HZ)^+ Z', H =
// X'X and Z a basis of the free directions, with the pseudo-inverse computed
// here from the eigenvalues.  Restrictions that leave the collinearity
// (a0 = 1, a1 = a2) make Z'HZ singular: there a parameter that no
// restriction names is dropped as in a fit without restrictions (the
// estimates printed are those given its value, and the pseudo-inverse
// would be the covariance of the least-norm solution, not theirs), so the
// others' covariance is s2 Zd (Zd'HZd)^-1 Zd', Zd the directions that the
// restrictions and the dropped parameter leave free, and the degrees of
// freedom are n less the rank of the restricted design either way.  Those
// that remove it (a3 = 0, a1 = a3) leave it regular.  Where the restrictions' rows lie in the range
// of H, their multipliers have the covariance (R H^+ R')^-1 / s2.  The
// residual sum of squares is that of the restricted fit, the same whatever
// estimates along the collinear direction the fit reports.
// Thirty rows of y = 1 + 0.5 x1 + 0.3 x2 + e with x3 = x1 + x2: the
// regressors (1, x1, x2, x3), y, and the data set's text.
struct Collinear {
  Matrix x;
  std::vector<double> y;
  std::string csv = "x1,x2,x3,y\n";
  Collinear() {
    e2e::Noise noise{20261217};
    for (int i = 0; i < 30; ++i) {
      const double x1 = std::floor(20.0 * noise.uniform()), x2 = std::floor(20.0 * noise.uniform());
      const double yi = 1.0 + 0.5 * x1 + 0.3 * x2 + noise.normal();
      x.push_back({1.0, x1, x2, x1 + x2});
      y.push_back(yi);
      csv += e2e::number(x1) + "," + e2e::number(x2) + "," + e2e::number(x1 + x2) + "," + e2e::number(yi) + "\n";
    }
  }
};

TEST(RestrictionRows, AGeneralizedInverseGivesThePseudoInverseOverTheFreeDirections) {
  const Collinear data;
  const Matrix& x = data.x;
  const std::vector<double>& y = data.y;
  e2e::Workspace ws;
  ws.write("col.csv", data.csv);
  const Matrix xt = e2e::transpose(x);
  const Matrix h = e2e::mul(xt, x);
  const Matrix hplus = pinv(h);
  struct Ginv {
    const char* restrict;
    Matrix r;
    std::vector<double> offset;  // a point that meets the restrictions
    bool inrange;                // the rows lie in the range of H
    bool undetermined;           // they leave the collinear direction free
  };
  const Ginv cases[] = {
      {"restrict a0 = 1;", {{1, 0, 0, 0}}, {1, 0, 0, 0}, true, true},
      {"restrict a1 = a2;", {{0, 1, -1, 0}}, {0, 0, 0, 0}, true, true},
      {"restrict a0 = 1, a1 = a2;", {{1, 0, 0, 0}, {0, 1, -1, 0}}, {1, 0, 0, 0}, true, true},
      {"restrict a3 = 0;", {{0, 0, 0, 1}}, {0, 0, 0, 0}, false, false},
      {"restrict a1 = a3;", {{0, 1, 0, -1}}, {0, 0, 0, 0}, false, false},
  };
  for (const char* backend : {"", " optimizer=vexo"})
  for (const Ginv& c : cases) {
    SCOPED_TRACE(std::string(c.restrict) + backend);
    const Matrix z = nullbasis(c.r, 4);
    const Matrix zt = e2e::transpose(z);
    Matrix cov = e2e::mul(e2e::mul(z, pinv(e2e::mul(e2e::mul(zt, h), z))), zt);
    // ---- the restricted residual sum of squares
    std::vector<double> w(y.size());
    for (size_t t = 0; t < y.size(); ++t) w[t] = y[t] - e2e::dot(x[t], c.offset);
    const std::vector<double> b = e2e::mulv(cov, e2e::mulv(xt, w));
    double sse = 0.0;
    for (size_t t = 0; t < y.size(); ++t) sse += std::pow(w[t] - e2e::dot(x[t], b), 2);
    // ---- the fit
    ws.write("p.mdl", std::string("parms a0 a1 a2 a3;\ny = a0 + a1 * x1 + a2 * x2 + a3 * x3;\n") + c.restrict +
                          "\nfit y / data=col ginv=g2" + backend + ";\n");
    const e2e::Result run = ws.run("p.mdl --output csv");
    ASSERT_EQ(run.status, 0) << run.err;
    const e2e::Table got = e2e::table(run.out, "ParameterEstimates OLS 0");
    ASSERT_EQ(got.rows.size(), 4 + c.r.size()) << run.out;
    // The degrees of freedom are n less the rank of the restricted design:
    // the directions the data determine among those the restrictions leave.
    size_t rank = z[0].size();
    size_t dropped = 4;
    if (c.undetermined) {
      // One parameter that no restriction names is dropped, and the
      // others' covariance is the one given its value.
      --rank;
      for (size_t j = 0; j < 4; ++j)
        if (got.at(j, "DF") == 0.0) {
          EXPECT_EQ(dropped, 4u) << "a second dropped parameter " << j;
          dropped = j;
        }
      ASSERT_LT(dropped, 4u) << run.out;
      for (const auto& row : c.r) EXPECT_EQ(row[dropped], 0.0) << "the dropped parameter is named by a restriction";
      EXPECT_NE(run.err.find("linearly dependent"), std::string::npos) << run.err;
      Matrix rd = c.r;
      rd.push_back(std::vector<double>(4, 0.0));
      rd.back()[dropped] = 1.0;
      const Matrix zd = nullbasis(rd, 4);
      ASSERT_EQ(zd[0].size(), rank);
      cov = e2e::mul(e2e::mul(zd, e2e::inverse(e2e::mul(e2e::mul(e2e::transpose(zd), h), zd))), e2e::transpose(zd));
    } else {
      EXPECT_EQ(run.err.find("linearly dependent"), std::string::npos) << run.err;
    }
    for (size_t j = 0; j < 4; ++j) {
      if (j == dropped) continue;
      EXPECT_EQ(got.at(j, "DF"), double(y.size() - rank)) << j;
    }
    const double s2 = sse / double(y.size() - rank);
    for (size_t j = 0; j < 4; ++j) {
      const double se = std::sqrt(std::max(s2 * cov[j][j], 0.0));
      EXPECT_NEAR(got.at(j, "StdErr"), se, 1e-7 * rel(se)) << j;
    }
    if (!c.inrange) continue;
    const Matrix mcov = e2e::inverse(e2e::mul(e2e::mul(c.r, hplus), e2e::transpose(c.r)));
    for (size_t i = 0; i < c.r.size(); ++i) {
      const double se = std::sqrt(mcov[i][i] / s2);
      EXPECT_NEAR(got.at(4 + i, "StdErr"), se, 1e-6 * se) << i;
    }
  }
}

// The same collinear data without a generalized-inverse request, where the
// covariance comes from sweeping the bordered matrix [H A'; A 0] one pivot at
// a time.  Restrictions that fix the collinear direction (a3 = 0, a1 = a3)
// leave Z'HZ regular though H is singular: the covariance is that of least
// squares of the substituted model y - X b0 = X N theta, s2 N (N'X'XN)^-1 N'
// on nobs - m degrees of freedom, which is also the pseudo-inverse over the
// free directions; such a restriction's row is not in the range of H, its
// multiplier is 0 and has standard error 0, with no warning.  Restrictions
// that leave it (a0 = 1, a1 = a2) leave a direction that the data do not
// determine: a3, which no restriction names, is dropped as in the fit without
// restrictions (standard error 0, no t value, 0 degrees of freedom), and the
// others are least squares of the substituted model without a3; each
// restriction's multiplier has the covariance (R H^+ R')^-1 / s2.  Sweeping
// the rounding left of the collinear pivot once gave standard errors of a
// million, and the restriction and the collinear parameter, each with a zero
// pivot, were left unswept or swept on rounding.
TEST(RestrictionRows, ABorderedSweepOverACollinearFitMatchesTheSubstitutedModel) {
  const Collinear data;
  const size_t nobs = data.y.size();
  e2e::Workspace ws;
  ws.write("col.csv", data.csv);
  const Matrix xt = e2e::transpose(data.x);
  const Matrix h = e2e::mul(xt, data.x);
  const Matrix hplus = pinv(h);
  struct Sweep {
    const char* restrict;
    Matrix r;
    std::vector<double> offset;  // b0
    Matrix basis;                // N, 4 rows: the identified free directions
    int dropped;                 // the parameter reported as undetermined, -1 none
  };
  const Sweep cases[] = {
      {"restrict a3 = 0;", {{0, 0, 0, 1}}, {0, 0, 0, 0}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}}, -1},
      {"restrict a1 = a3;", {{0, 1, 0, -1}}, {0, 0, 0, 0}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 1, 0}}, -1},
      {"restrict a0 = 1;", {{1, 0, 0, 0}}, {1, 0, 0, 0}, {{0, 0}, {1, 0}, {0, 1}, {0, 0}}, 3},
      {"restrict a1 = a2;", {{0, 1, -1, 0}}, {0, 0, 0, 0}, {{1, 0}, {0, 1}, {0, 1}, {0, 0}}, 3},
      {"restrict a0 = 1, a1 = a2;", {{1, 0, 0, 0}, {0, 1, -1, 0}}, {1, 0, 0, 0}, {{0}, {1}, {1}, {0}}, 3},
  };
  for (const Sweep& c : cases) {
    SCOPED_TRACE(c.restrict);
    const size_t m = c.basis[0].size();
    // ---- least squares of the substituted model
    const Matrix z = e2e::mul(data.x, c.basis);
    std::vector<double> w(nobs);
    for (size_t t = 0; t < nobs; ++t) w[t] = data.y[t] - e2e::dot(data.x[t], c.offset);
    const Matrix zt = e2e::transpose(z);
    const Matrix zinv = e2e::inverse(e2e::mul(zt, z));
    const std::vector<double> theta = e2e::mulv(zinv, e2e::mulv(zt, w));
    double sse = 0.0;
    for (size_t t = 0; t < nobs; ++t) sse += std::pow(w[t] - e2e::dot(z[t], theta), 2);
    const double s2 = sse / double(nobs - m);
    const Matrix cov = e2e::mul(e2e::mul(c.basis, zinv), e2e::transpose(c.basis));
    // ---- the pseudo-inverse over the free directions, where it is regular
    const Matrix free = nullbasis(c.r, 4);
    const Matrix pcov = e2e::mul(e2e::mul(free, pinv(e2e::mul(e2e::mul(e2e::transpose(free), h), free))),
                                 e2e::transpose(free));
    // ---- the fit
    ws.write("p.mdl", std::string("parms a0 a1 a2 a3;\ny = a0 + a1 * x1 + a2 * x2 + a3 * x3;\n") + c.restrict +
                          "\nfit y / data=col;\n");
    const e2e::Result run = ws.run("p.mdl --output csv");
    ASSERT_EQ(run.status, 0) << run.err;
    // The only warning names the dropped parameter.
    if (c.dropped < 0) {
      EXPECT_EQ(run.err.find("WARNING"), std::string::npos) << run.err;
    } else {
      const std::string named = "WARNING: The parameter A3 is linearly dependent";
      EXPECT_EQ(run.err.find("WARNING"), run.err.find(named)) << run.err;
      EXPECT_EQ(run.err.find("WARNING", run.err.find(named) + 1), std::string::npos) << run.err;
    }
    const e2e::Table got = e2e::table(run.out, "ParameterEstimates OLS 0");
    ASSERT_EQ(got.rows.size(), 4 + c.r.size()) << run.out;
    for (size_t j = 0; j < 4; ++j) {
      SCOPED_TRACE(j);
      if (int(j) == c.dropped) {
        EXPECT_EQ(got.at(j, "StdErr"), 0.0);
        EXPECT_EQ(got.at(j, "DF"), 0.0);
        EXPECT_EQ(got.rows[j].at(3), "");  // no t value
        continue;
      }
      const double se = std::sqrt(std::max(s2 * cov[j][j], 0.0));
      EXPECT_NEAR(got.at(j, "StdErr"), se, 1e-7 * rel(se));
      EXPECT_EQ(got.at(j, "DF"), double(nobs - m));
      if (c.dropped < 0) {
        EXPECT_NEAR(got.at(j, "StdErr"), std::sqrt(std::max(s2 * pcov[j][j], 0.0)), 1e-7 * rel(se));
      }
    }
    for (size_t i = 0; i < c.r.size(); ++i) {
      SCOPED_TRACE(4 + i);
      if (c.dropped < 0) {
        EXPECT_EQ(got.at(4 + i, "StdErr"), 0.0);
        EXPECT_EQ(got.rows[4 + i].at(3), "");
        continue;
      }
      const Matrix mcov = e2e::inverse(e2e::mul(e2e::mul(c.r, hplus), e2e::transpose(c.r)));
      const double se = std::sqrt(mcov[i][i] / s2);
      EXPECT_NEAR(got.at(4 + i, "StdErr"), se, 1e-6 * se);
    }
  }
}

}  // namespace

namespace {

// A heteroscedasticity-consistent covariance under restrictions: the
// sandwich bordered by every restriction row, against the same covariance of
// the model with the restrictions written into it.  Two or more rows once
// overran the arrays of one bordering row.
TEST(RestrictionRows, RobustCovarianceUnderSeveralRestrictionsIsThatOfTheSubstitutedModel) {
  struct Robust {
    const char* restrict;
    const char* substituted;
    std::vector<std::pair<std::string, std::string>> same;  // restricted row, substituted row
  };
  const Robust cases[] = {
      {"restrict a2 = 0.1, a1 + a3 = 1;",
       "parms a0 a1;\nconsump = a0 + a1 * corpProf + 0.1 * corpProfLag + (1 - a1) * wages;\n",
       {{"A0", "A0"}, {"A1", "A1"}, {"A3", "A1"}}},
      // (the lagged column stays in the equation, so that both use the same years)
      {"restrict a1 = 0, a2 = 0, a3 = 0.9;", "parms a0;\nconsump = a0 + 0 * corpProfLag + 0.9 * wages;\n",
       {{"A0", "A0"}}},
  };
  e2e::Workspace ws;
  fs::copy_file(fs::path(OMBRIX_FIXTURES) / "klein.csv", ws.dir / "klein.csv");
  for (const Robust& c : cases) {
    SCOPED_TRACE(c.restrict);
    for (const char* hccme : {" hccme=0", " hccme=1", " hccme=3"}) {
      SCOPED_TRACE(hccme);
      ws.write("p.mdl", std::string(c.substituted) + "fit consump / ols data=klein" + hccme + ";\n");
      const e2e::Result sub = ws.run("p.mdl --output csv");
      ASSERT_EQ(sub.status, 0) << sub.err;
      const auto want = byname(e2e::table(sub.out, "ParameterEstimates OLS 0"));
      for (const char* optimizer : {"", " optimizer=vexo"}) {
        SCOPED_TRACE(optimizer);
        const auto got = byname(restrictrowsfit(ws, c.restrict, std::string(hccme) + optimizer));
        for (const auto& [name, from] : c.same) {
          SCOPED_TRACE(name);
          ASSERT_EQ(got.count(name), 1u);
          ASSERT_EQ(want.count(from), 1u);
          const double se = std::stod(want.at(from)[2]);
          if (name == from) {  // (A3 = 1 - A1 shares only its standard error)
            EXPECT_NEAR(std::stod(got.at(name)[1]), std::stod(want.at(from)[1]),
                        1e-7 * rel(std::stod(want.at(from)[1])));
          }
          EXPECT_NEAR(std::stod(got.at(name)[2]), se, 1e-7 * rel(se));
        }
      }
    }
  }
}

}  // namespace
