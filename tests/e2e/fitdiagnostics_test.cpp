// The diagnostics of a fit from the command line on weighted data with
// missing values, models without an intercept and BY groups: the residual
// summary (R-square, adjusted R-square, mean square, Durbin-Watson), the
// heteroscedasticity tests, the Chow tests, the normality tests, the
// first-stage R-square of 2SLS and ESTIMATE's delta-method standard errors,
// each against the closed form computed here with plain matrix algebra from
// the same data.
#include "e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

using Matrix = std::vector<std::vector<double>>;
using Vector = std::vector<double>;

// Weighted least squares of y on the columns of x: estimates, residuals
// (unweighted) and the weighted sum of squared residuals.
struct Wls {
  Vector b, e;
  double sse = 0.0;
  Matrix xtwxinv;
};
Wls wls(const Matrix& x, const Vector& y, const Vector& w) {
  const size_t n = y.size(), p = x[0].size();
  Matrix a(p, Vector(p, 0.0));
  Vector c(p, 0.0);
  for (size_t t = 0; t < n; ++t)
    for (size_t i = 0; i < p; ++i) {
      c[i] += w[t] * x[t][i] * y[t];
      for (size_t j = 0; j < p; ++j) a[i][j] += w[t] * x[t][i] * x[t][j];
    }
  Wls f;
  f.xtwxinv = e2e::inverse(a);
  f.b = e2e::mulv(f.xtwxinv, c);
  f.e.resize(n);
  for (size_t t = 0; t < n; ++t) {
    double pred = 0.0;
    for (size_t i = 0; i < p; ++i) pred += x[t][i] * f.b[i];
    f.e[t] = y[t] - pred;
    f.sse += w[t] * f.e[t] * f.e[t];
  }
  return f;
}

// n R^2 of the weighted regression of v on the columns of z (z holds a
// constant), R^2 about the weighted mean.
double nrsquare(const Matrix& z, const Vector& v, const Vector& w) {
  const Wls f = wls(z, v, w);
  double sw = 0.0, swv = 0.0;
  for (size_t t = 0; t < v.size(); ++t) {
    sw += w[t];
    swv += w[t] * v[t];
  }
  const double mean = swv / sw;
  double sst = 0.0;
  for (size_t t = 0; t < v.size(); ++t) sst += w[t] * (v[t] - mean) * (v[t] - mean);
  return double(v.size()) * (1.0 - f.sse / sst);
}

// The standard normal quantile, by bisection on the distribution function.
double fitdiagnosticsnormalquantile(double p) {
  double lo = -40.0, hi = 40.0;
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    if (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p) lo = mid;
    else hi = mid;
  }
  return 0.5 * (lo + hi);
}

// Shapiro-Wilk W of at least 12 values, with the coefficients of Royston's
// approximation.
double shapirowilk(Vector x) {
  const size_t n = x.size(), h = (n + 1) / 2;
  std::sort(x.begin(), x.end());
  double mean = 0.0, ss = 0.0;
  for (double v : x) mean += v / double(n);
  for (double v : x) ss += (v - mean) * (v - mean);
  Vector m(h), a(h);
  double s = 0.0;
  for (size_t i = 0; i < h; ++i) {
    m[i] = -fitdiagnosticsnormalquantile((double(i) + 0.625) / (double(n) + 0.25));
    s += 2.0 * m[i] * m[i];
  }
  const double u = 1.0 / std::sqrt(double(n));
  a[0] = m[0] / std::sqrt(s) + 0.221157 * u - 0.147981 * std::pow(u, 2) - 2.07119 * std::pow(u, 3) +
         4.434685 * std::pow(u, 4) - 2.706056 * std::pow(u, 5);
  a[1] = m[1] / std::sqrt(s) + 0.042981 * u - 0.293762 * std::pow(u, 2) - 1.752461 * std::pow(u, 3) +
         5.682633 * std::pow(u, 4) - 3.582663 * std::pow(u, 5);
  const double phi = (s - 2 * m[0] * m[0] - 2 * m[1] * m[1]) / (1 - 2 * a[0] * a[0] - 2 * a[1] * a[1]);
  for (size_t i = 2; i < h; ++i) a[i] = m[i] / std::sqrt(phi);
  double b = 0.0;
  for (size_t i = 0; i < n / 2; ++i) b += a[i] * (x[n - 1 - i] - x[i]);
  return b * b / ss;
}

// Mardia's skewness and kurtosis statistics and the Henze-Zirkler T of the
// rows of x, with the covariance divisor N.
struct Mardia {
  double skew, kurt, hz;
};
Mardia mardia(const Matrix& x) {
  const size_t n = x.size(), p = x[0].size();
  const double dn = double(n), dp = double(p);
  Vector mean(p, 0.0);
  for (const Vector& r : x)
    for (size_t j = 0; j < p; ++j) mean[j] += r[j] / dn;
  Matrix c(p, Vector(p, 0.0)), y(n, Vector(p));
  for (size_t t = 0; t < n; ++t)
    for (size_t i = 0; i < p; ++i) y[t][i] = x[t][i] - mean[i];
  for (const Vector& r : y)
    for (size_t i = 0; i < p; ++i)
      for (size_t j = 0; j < p; ++j) c[i][j] += r[i] * r[j] / dn;
  const Matrix ci = e2e::inverse(c);
  Matrix dist(n, Vector(n));
  for (size_t s = 0; s < n; ++s)
    for (size_t t = 0; t < n; ++t) {
      const Vector v = e2e::mulv(ci, y[t]);
      double q = 0.0;
      for (size_t i = 0; i < p; ++i) q += y[s][i] * v[i];
      dist[s][t] = q;
    }
  double b1 = 0.0, b2 = 0.0;
  for (size_t s = 0; s < n; ++s) {
    b2 += dist[s][s] * dist[s][s] / dn;
    for (size_t t = 0; t < n; ++t) b1 += std::pow(dist[s][t], 3) / (dn * dn);
  }
  const double k = (dp + 1) * (dn + 1) * (dn + 3) / (dn * ((dn + 1) * (dp + 1) - 6));
  const double beta = std::pow((2 * dp + 1) * dn / 4, 1 / (dp + 4)) / std::sqrt(2.0), hh = beta * beta;
  double t1 = 0.0, t2 = 0.0;
  for (size_t s = 0; s < n; ++s) {
    t2 += std::exp(-hh / (2 * (1 + hh)) * dist[s][s]);
    for (size_t t = 0; t < n; ++t) t1 += std::exp(-hh / 2 * (dist[s][s] + dist[t][t] - 2 * dist[s][t]));
  }
  Mardia m;
  m.skew = dn * b1 / 6 * k;
  m.kurt = (b2 - dp * (dp + 2)) / std::sqrt(8 * dp * (dp + 2) / dn);
  m.hz = dn * (t1 / (dn * dn) - 2 * std::pow(1 + hh, -dp / 2) * t2 / dn + std::pow(1 + 2 * hh, -dp / 2));
  return m;
}

std::string num(double v) {
  if (std::isnan(v)) return ".";
  char s[40];
  std::snprintf(s, sizeof s, "%.17g", v);
  return s;
}

// A data set of 30 rows: group g (1 for the first 15 rows, 2 after), two
// regressors, a further variable z, a weight w and a dependent y whose noise
// grows with |x1|; y of row 5 and x1 of row 11 are missing.  A second
// dependent y2 (on x2 and z) is missing in rows 3 and 20.
struct FitdiagnosticsData {
  Vector g, x1, x2, z, w, y, y2;
  std::string csv() const {
    std::string s = "g,x1,x2,z,w,y,y2\n";
    for (size_t t = 0; t < y.size(); ++t)
      s += num(g[t]) + "," + num(x1[t]) + "," + num(x2[t]) + "," + num(z[t]) + "," + num(w[t]) + "," + num(y[t]) +
           "," + num(y2[t]) + "\n";
    return s;
  }
  // The rows with every value, from `from` to `to`.
  std::vector<size_t> used(size_t from = 0, size_t to = 30) const {
    std::vector<size_t> r;
    for (size_t t = from; t < to && t < y.size(); ++t)
      if (!std::isnan(x1[t]) && !std::isnan(y[t])) r.push_back(t);
    return r;
  }
};
FitdiagnosticsData data() {
  FitdiagnosticsData d;
  for (int i = 0; i < 30; ++i) {
    const double x1 = std::sin(0.7 * i) + 0.1 * i, x2 = std::cos(1.3 * i + 0.4);
    const double noise = (1.0 + std::fabs(x1)) * std::sin(3.7 * i + 1.1) * 0.6;
    d.g.push_back(i < 15 ? 1 : 2);
    d.x1.push_back(i == 11 ? NAN : x1);
    d.x2.push_back(x2);
    d.z.push_back(std::sin(2.1 * i) + 0.5 * x1);
    d.w.push_back(0.5 + double(i * 7 % 11) / 5.0);
    d.y.push_back(i == 5 ? NAN : 1.0 + 2.0 * x1 - 0.5 * x2 + noise);
    const double z = d.z.back(), noise2 = std::sin(1.9 * i + 0.3) * 0.8 * double(1 + i % 3);
    d.y2.push_back(i == 3 || i == 20 ? NAN : 0.5 + x2 - 0.3 * z + noise2);
  }
  return d;
}

// The regression of y on (1, x1, x2) over the given rows.
struct FitdiagnosticsRows {
  Matrix x;
  Vector y, w, z;
};
FitdiagnosticsRows rows(const FitdiagnosticsData& d, const std::vector<size_t>& r, bool weighted, bool intercept = true) {
  FitdiagnosticsRows o;
  for (size_t t : r) {
    if (intercept) o.x.push_back({1.0, d.x1[t], d.x2[t]});
    else o.x.push_back({d.x1[t], d.x2[t]});
    o.y.push_back(d.y[t]);
    o.w.push_back(weighted ? d.w[t] : 1.0);
    o.z.push_back(d.z[t]);
  }
  return o;
}

// The residual summary of a weighted fit: weighted sums of squares about the
// weighted mean, mean square with n - p, adjusted R-square with the count of
// observations, Durbin-Watson of the residuals scaled by sqrt(w) in the
// order of the data.
TEST(FitDiagnostics, WeightedResidualSummaryAndDurbinWatson) {
  const FitdiagnosticsData d = data();
  const FitdiagnosticsRows r = rows(d, d.used(), true);
  const Wls f = wls(r.x, r.y, r.w);
  const double n = double(r.y.size()), p = 3.0;
  double sw = 0.0, swy = 0.0;
  for (size_t t = 0; t < r.y.size(); ++t) {
    sw += r.w[t];
    swy += r.w[t] * r.y[t];
  }
  double sst = 0.0;
  for (size_t t = 0; t < r.y.size(); ++t) sst += r.w[t] * (r.y[t] - swy / sw) * (r.y[t] - swy / sw);
  const double rsq = 1.0 - f.sse / sst;
  const double adj = 1.0 - (n - 1.0) * (1.0 - rsq) / (n - p);
  double num = 0.0, den = 0.0;
  for (size_t t = 0; t < r.y.size(); ++t) {
    const double u = std::sqrt(r.w[t]) * f.e[t];
    den += u * u;
    if (t > 0) {
      const double v = std::sqrt(r.w[t - 1]) * f.e[t - 1];
      num += (u - v) * (u - v);
    }
  }
  e2e::Workspace ws;
  ws.write("d.csv", d.csv());
  ws.write("p.mdl", "parms a b c;\ny = a + b * x1 + c * x2;\nweight w;\nfit y / data=d dw;\n");
  const e2e::Result res = ws.run("p.mdl --output csv");
  ASSERT_EQ(res.status, 0) << res.err;
  const e2e::Table t = e2e::table(res.out, "ResidSummary OLS 0");
  ASSERT_EQ(t.rows.size(), 1u) << res.out;
  EXPECT_EQ(t.at(0, "ModelDF"), p);
  EXPECT_EQ(t.at(0, "ErrorDF"), n - p);
  EXPECT_NEAR(t.at(0, "SS"), f.sse, 1e-9 * f.sse);
  EXPECT_NEAR(t.at(0, "MS"), f.sse / (n - p), 1e-9 * f.sse);
  EXPECT_NEAR(t.at(0, "RMSE"), std::sqrt(f.sse / (n - p)), 1e-9);
  EXPECT_NEAR(t.at(0, "RSquare"), rsq, 1e-9);
  EXPECT_NEAR(t.at(0, "AdjRSq"), adj, 1e-9);
  EXPECT_NEAR(t.at(0, "Durbin"), num / den, 1e-9);
}

// White's and the Breusch-Pagan test of a weighted fit: n R^2 of the
// regression of the squared scaled residual w e^2 on the products of the
// regressors (White) or on the listed variables and a constant.  VARDEF=
// sets the divisor of the residual variance, which the tests centre the
// squared residuals with: they are the same for every divisor.
TEST(FitDiagnostics, WeightedHeteroTestsAgainstTheirAuxiliaryRegressions) {
  const FitdiagnosticsData d = data();
  const FitdiagnosticsRows r = rows(d, d.used(), true);
  const Wls f = wls(r.x, r.y, r.w);
  const size_t n = r.y.size();
  Vector sq(n);
  Matrix white(n), bp(n);
  for (size_t t = 0; t < n; ++t) {
    sq[t] = r.w[t] * f.e[t] * f.e[t];
    for (size_t i = 0; i < 3; ++i)
      for (size_t j = 0; j <= i; ++j) white[t].push_back(r.x[t][i] * r.x[t][j]);
    bp[t] = {1.0, r.x[t][2], r.z[t]};
  }
  const Vector ones(n, 1.0);
  const double wantwhite = nrsquare(white, sq, ones), wantbp = nrsquare(bp, sq, ones);
  e2e::Workspace ws;
  ws.write("d.csv", d.csv());
  for (const char* vardef : {"", " vardef=n", " vardef=df", " vardef=wgt", " vardef=wdf"}) {
    SCOPED_TRACE(vardef);
    ws.write("p.mdl", std::string("parms a b c;\ny = a + b * x1 + c * x2;\nweight w;\nhetero;\nhetero x2 z / bp;\n"
                                  "fit y / data=d") + vardef + ";\n");
    const e2e::Result res = ws.run("p.mdl --output csv");
    ASSERT_EQ(res.status, 0) << res.err;
    const e2e::Table t = e2e::table(res.out, "HeteroTest OLS 0");
    ASSERT_EQ(t.rows.size(), 2u) << res.out;
    EXPECT_NEAR(t.at(0, "Statistic"), wantwhite, 1e-8 * wantwhite);
    EXPECT_EQ(t.at(0, "DF"), 5.0);
    EXPECT_NEAR(t.at(1, "Statistic"), wantbp, 1e-8 * wantbp);
    EXPECT_EQ(t.at(1, "DF"), 2.0);
    EXPECT_NEAR(t.at(1, "ProbChiSq"), std::exp(-wantbp / 2.0), 1e-9);
  }
}

// The Chow tests of a weighted fit with missing rows on both sides of the
// breaks: F from the weighted fits of the whole sample and of its parts.
TEST(FitDiagnostics, WeightedChowTestsAgainstTheSubSampleFits) {
  const FitdiagnosticsData d = data();
  auto fit = [&](size_t from, size_t to) {
    const FitdiagnosticsRows r = rows(d, d.used(from, to), true);
    return std::make_pair(wls(r.x, r.y, r.w).sse, double(r.y.size()));
  };
  const double k = 3.0, sse = fit(0, 30).first;
  e2e::Workspace ws;
  ws.write("d.csv", d.csv());
  ws.write("p.mdl", "parms a b c;\ny = a + b * x1 + c * x2;\nweight w;\nfit y / data=d chow=12 pchow=20;\n");
  for (const char* threads : {"1", "3"}) {
    SCOPED_TRACE(threads);
    const e2e::Result res = ws.run(std::string("p.mdl --output csv --threads ") + threads);
    ASSERT_EQ(res.status, 0) << res.err;
    const e2e::Table t = e2e::table(res.out, "ChowTest OLS 0");
    ASSERT_EQ(t.rows.size(), 2u) << res.out;
    const auto [s1, n1] = fit(0, 11);
    const auto [s2, n2] = fit(11, 30);
    const double f = (sse - s1 - s2) / k / ((s1 + s2) / (n1 + n2 - 2 * k));
    EXPECT_EQ(t.at(0, "DenDF"), n1 + n2 - 2 * k);
    EXPECT_NEAR(t.at(0, "FValue"), f, 1e-7 * f);
    const auto [p1, m1] = fit(0, 19);
    const auto [p2, m2] = fit(19, 30);
    (void)p2;
    const double pf = (sse - p1) * (m1 - k) / (p1 * m2);
    EXPECT_EQ(t.at(1, "NumDF"), m2);
    EXPECT_EQ(t.at(1, "DenDF"), m1 - k);
    EXPECT_NEAR(t.at(1, "FValue"), pf, 1e-7 * pf);
  }
}

// MISSING=PAIRWISE keeps an observation for the equations that have their
// values: each equation's residual tests are those of its own rows, as if it
// were fitted alone, and not of the rows on which it is missing.
TEST(FitDiagnostics, PairwiseMissingTestsEachEquationOnItsOwnRows) {
  const FitdiagnosticsData d = data();
  struct Eq {
    const char* name;
    std::vector<size_t> rows;
    Matrix x;
    Vector y, w, z;
  };
  std::vector<Eq> eqs(2);
  eqs[0].name = "Y";
  eqs[1].name = "Y2";
  for (size_t t = 0; t < d.y.size(); ++t) {
    if (!std::isnan(d.x1[t]) && !std::isnan(d.y[t])) {
      eqs[0].x.push_back({1.0, d.x1[t], d.x2[t]});
      eqs[0].y.push_back(d.y[t]);
      eqs[0].w.push_back(d.w[t]);
      eqs[0].z.push_back(d.z[t]);
    }
    if (!std::isnan(d.y2[t])) {
      eqs[1].x.push_back({1.0, d.x2[t], d.z[t]});
      eqs[1].y.push_back(d.y2[t]);
      eqs[1].w.push_back(d.w[t]);
      eqs[1].z.push_back(d.z[t]);
    }
  }
  e2e::Workspace ws;
  ws.write("d.csv", d.csv());
  ws.write("p.mdl", "parms a b c d0 d1 d2;\ny = a + b * x1 + c * x2;\ny2 = d0 + d1 * x2 + d2 * z;\nweight w;\n"
                    "hetero;\nhetero x2 z / bp;\nfit y y2 / data=d missing=pairwise;\n");
  const e2e::Result res = ws.run("p.mdl --output csv");
  ASSERT_EQ(res.status, 0) << res.err;
  const e2e::Table t = e2e::table(res.out, "HeteroTest OLS 0");
  ASSERT_EQ(t.rows.size(), 4u) << res.out;
  for (size_t q = 0; q < 2; ++q) {
    const Eq& eq = eqs[q];
    SCOPED_TRACE(eq.name);
    const Wls f = wls(eq.x, eq.y, eq.w);
    const size_t n = eq.y.size();
    ASSERT_EQ(n, 28u);
    Vector sq(n);
    Matrix white(n), bp(n);
    for (size_t r = 0; r < n; ++r) {
      sq[r] = eq.w[r] * f.e[r] * f.e[r];
      for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j <= i; ++j) white[r].push_back(eq.x[r][i] * eq.x[r][j]);
      bp[r] = {1.0, eq.x[r][q == 0 ? 2 : 1], eq.z[r]};
    }
    const Vector ones(n, 1.0);
    const double wantwhite = nrsquare(white, sq, ones), wantbp = nrsquare(bp, sq, ones);
    EXPECT_EQ(t.rows[2 * q][0], eq.name);
    EXPECT_NEAR(t.at(2 * q, "Statistic"), wantwhite, 1e-8 * wantwhite);
    EXPECT_EQ(t.at(2 * q, "DF"), 5.0);
    EXPECT_NEAR(t.at(2 * q + 1, "Statistic"), wantbp, 1e-8 * wantbp);
    EXPECT_EQ(t.at(2 * q + 1, "DF"), 2.0);
  }
}

// NORMAL under MISSING=PAIRWISE: the residual vectors of the observations
// that every equation has (each equation's residuals those of its own fit,
// scaled by sqrt(w)); a residual an equation does not have is not a zero.
TEST(FitDiagnostics, PairwiseMissingNormalityTestsTakeTheCompleteObservations) {
  const FitdiagnosticsData d = data();
  std::vector<size_t> rows1, rows2;
  Matrix x1, x2;
  Vector y1, y2, w1, w2;
  for (size_t t = 0; t < d.y.size(); ++t) {
    if (!std::isnan(d.x1[t]) && !std::isnan(d.y[t])) {
      rows1.push_back(t);
      x1.push_back({1.0, d.x1[t], d.x2[t]});
      y1.push_back(d.y[t]);
      w1.push_back(d.w[t]);
    }
    if (!std::isnan(d.y2[t])) {
      rows2.push_back(t);
      x2.push_back({1.0, d.x2[t], d.z[t]});
      y2.push_back(d.y2[t]);
      w2.push_back(d.w[t]);
    }
  }
  const Wls f1 = wls(x1, y1, w1), f2 = wls(x2, y2, w2);
  Matrix both;
  for (size_t i = 0; i < rows1.size(); ++i)
    for (size_t j = 0; j < rows2.size(); ++j)
      if (rows1[i] == rows2[j]) both.push_back({std::sqrt(w1[i]) * f1.e[i], std::sqrt(w2[j]) * f2.e[j]});
  ASSERT_EQ(both.size(), 26u);
  const Mardia want = mardia(both);
  e2e::Workspace ws;
  ws.write("d.csv", d.csv());
  ws.write("p.mdl", "parms a b c d0 d1 d2;\ny = a + b * x1 + c * x2;\ny2 = d0 + d1 * x2 + d2 * z;\nweight w;\n"
                    "fit y y2 / data=d missing=pairwise normal;\n");
  const e2e::Result res = ws.run("p.mdl --output csv");
  ASSERT_EQ(res.status, 0) << res.err;
  const e2e::Table t = e2e::table(res.out, "NormalityTest OLS 0");
  ASSERT_EQ(t.rows.size(), 5u) << res.out;
  for (size_t q = 0; q < 2; ++q) {
    Vector col;
    for (const Vector& r : both) col.push_back(r[q]);
    EXPECT_NEAR(t.at(q, "Value"), shapirowilk(col), 1e-8) << q;
  }
  EXPECT_NEAR(t.at(2, "Value"), want.skew, 1e-8 * want.skew);
  EXPECT_NEAR(t.at(3, "Value"), want.kurt, 1e-8);
  EXPECT_NEAR(t.at(3, "Prob"), std::erfc(std::fabs(want.kurt) / std::sqrt(2.0)), 1e-8);
  EXPECT_NEAR(t.at(4, "Value"), want.hz, 1e-8 * want.hz);
}

// A Breusch-Pagan variable missing on rows that the fit used: the test's
// regression has fewer rows than the fit, over which the squared residuals
// have a mean of their own; the statistic is n R^2 about that mean.
TEST(FitDiagnostics, BreuschPaganOnAVariableMissingInSomeFittedRows) {
  const FitdiagnosticsData d = data();
  const std::vector<size_t> used = d.used();
  const FitdiagnosticsRows r = rows(d, used, true);
  const Wls f = wls(r.x, r.y, r.w);
  Matrix z;
  Vector sq, w;
  for (size_t i = 0; i < used.size(); ++i) {
    if (std::isnan(d.y2[used[i]])) continue;
    z.push_back({1.0, d.y2[used[i]], d.z[used[i]]});
    sq.push_back(r.w[i] * f.e[i] * f.e[i]);
    w.push_back(1.0);
  }
  ASSERT_EQ(sq.size(), 26u);
  const double want = nrsquare(z, sq, w);
  e2e::Workspace ws;
  ws.write("d.csv", d.csv());
  ws.write("p.mdl", "parms a b c;\ny = a + b * x1 + c * x2;\nweight w;\nhetero y2 z / bp;\nfit y / data=d;\n");
  const e2e::Result res = ws.run("p.mdl --output csv");
  ASSERT_EQ(res.status, 0) << res.err;
  const e2e::Table t = e2e::table(res.out, "HeteroTest OLS 0");
  ASSERT_EQ(t.rows.size(), 1u) << res.out;
  EXPECT_NEAR(t.at(0, "Statistic"), want, 1e-8 * want);
  EXPECT_EQ(t.at(0, "DF"), 2.0);
}

// Break points near both ends of the data, with missing rows among them and
// more threads than observations before the first break: a part with fewer
// observations than parameters makes the test predictive, the longer part
// fitted and the other predicted; the same rows at every thread count.
TEST(FitDiagnostics, ChowBreakPointsNearTheEnds) {
  const FitdiagnosticsData d = data();
  auto fit = [&](size_t from, size_t to) {
    const FitdiagnosticsRows r = rows(d, d.used(from, to), false);
    return std::make_pair(r.y.size() >= 3 ? wls(r.x, r.y, r.w).sse : 0.0, double(r.y.size()));
  };
  const double k = 3.0, sse = fit(0, 30).first;
  struct Case {
    int breakpoint;
    bool predictive;
  };
  const Case cases[] = {{2, false}, {3, false}, {4, false}, {7, false}, {28, false}, {29, false},
                        {3, true},  {5, true},  {27, true}, {30, true}};
  e2e::Workspace ws;
  ws.write("d.csv", d.csv());
  ws.write("p.mdl", "parms a b c;\ny = a + b * x1 + c * x2;\n"
                    "fit y / data=d chow=(2 3 4 7 28 29) pchow=(3 5 27 30);\n");
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(threads);
    const e2e::Result res = ws.run(std::string("p.mdl --output csv --threads ") + threads);
    ASSERT_EQ(res.status, 0) << res.err;
    const e2e::Table t = e2e::table(res.out, "ChowTest OLS 0");
    ASSERT_EQ(t.rows.size(), std::size(cases)) << res.out;
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.breakpoint);
      const auto [s1, n1] = fit(0, size_t(c.breakpoint) - 1);
      const auto [s2, n2] = fit(size_t(c.breakpoint) - 1, 30);
      double f, num, den;
      if (!c.predictive && n1 >= k && n2 >= k) {
        num = k;
        den = n1 + n2 - 2 * k;
        f = (sse - s1 - s2) / k / ((s1 + s2) / den);
      } else if (n1 >= n2) {
        num = n2;
        den = n1 - k;
        f = (sse - s1) * den / (s1 * num);
      } else {
        num = n1;
        den = n2 - k;
        f = (sse - s2) * den / (s2 * num);
      }
      EXPECT_EQ(t.at(i, "BreakPoint"), double(c.breakpoint));
      EXPECT_EQ(t.at(i, "NumDF"), num);
      EXPECT_EQ(t.at(i, "DenDF"), den);
      EXPECT_NEAR(t.at(i, "FValue"), f, 1e-7 * f);
    }
  }
}

// White's test of an equation whose only parameter is its intercept has
// nothing to regress the squared residuals on: no statistic and no p-value
// (a chi-square of 0 degrees of freedom would print a p-value of 0, a
// rejection).  The Breusch-Pagan test of the same equation still runs.
TEST(FitDiagnostics, WhiteTestOfAnInterceptAloneHasNoStatistic) {
  const FitdiagnosticsData d = data();
  std::vector<size_t> used;
  for (size_t t = 0; t < d.y.size(); ++t)
    if (!std::isnan(d.y[t])) used.push_back(t);
  double mean = 0.0;
  for (size_t t : used) mean += d.y[t] / double(used.size());
  Matrix z;
  Vector sq, w;
  for (size_t t : used) {
    z.push_back({1.0, d.x2[t]});
    sq.push_back((d.y[t] - mean) * (d.y[t] - mean));
    w.push_back(1.0);
  }
  const double wantbp = nrsquare(z, sq, w);
  e2e::Workspace ws;
  ws.write("d.csv", d.csv());
  ws.write("p.mdl", "parms a;\ny = a;\nhetero;\nhetero x2 / bp;\nfit y / data=d;\n");
  const e2e::Result res = ws.run("p.mdl --output csv");
  ASSERT_EQ(res.status, 0) << res.err;
  const e2e::Table t = e2e::table(res.out, "HeteroTest OLS 0");
  ASSERT_EQ(t.rows.size(), 2u) << res.out;
  EXPECT_EQ(t.rows[0][2], "") << res.out;  // a missing value is an empty CSV field
  EXPECT_EQ(t.rows[0][4], "") << res.out;
  EXPECT_NEAR(t.at(1, "Statistic"), wantbp, 1e-8 * wantbp);
  EXPECT_EQ(t.at(1, "DF"), 1.0);
}

// A variance equation h: the tests are those of the model divided through
// by sqrt(h), at the printed estimates.  White's regresses the squared
// scaled residual e^2/h on the products of the scaled derivative columns
// (1, x1, x2) / sqrt(h) and a constant, the Breusch-Pagan test on the listed
// variables and a constant; the variance equation, which has no residual of
// its own, has no row.
TEST(FitDiagnostics, HeteroTestsUnderAVarianceEquationTestTheScaledModel) {
  const FitdiagnosticsData d = data();
  e2e::Workspace ws;
  ws.write("d.csv", d.csv());
  for (const char* method : {"FIML", "OLS", "SUR"}) {
    SCOPED_TRACE(method);
    ws.write("p.mdl", std::string("parms a 1 b 1 c 0 g0 0 g1 0;\ny = a + b * x1 + c * x2;\nh.y = exp(g0 + g1 * z);\n"
                                  "hetero;\nhetero x2 z / bp;\nfit y / data=d converge=1e-10 ") +
                          method + ";\n");
    const e2e::Result res = ws.run("p.mdl --output csv");
    ASSERT_EQ(res.status, 0) << res.err;
    const std::string label = std::string(" ") + method + " 0";
    const e2e::Table est = e2e::table(res.out, "ParameterEstimates" + label);
    ASSERT_EQ(est.rows.size(), 5u) << res.out;
    double b[5];
    for (size_t i = 0; i < 5; ++i) b[i] = est.at(i, "Estimate");
    const std::vector<size_t> used = d.used();
    const size_t n = used.size();
    Vector sq(n);
    Matrix white(n), bp(n);
    for (size_t k = 0; k < n; ++k) {
      const size_t t = used[k];
      const double h = std::exp(b[3] + b[4] * d.z[t]), s = 1.0 / std::sqrt(h);
      const double e = d.y[t] - b[0] - b[1] * d.x1[t] - b[2] * d.x2[t];
      sq[k] = e * e / h;
      const double x[4] = {s, s * d.x1[t], s * d.x2[t], 1.0};
      for (size_t i = 0; i < 4; ++i)
        for (size_t j = 0; j <= i; ++j) white[k].push_back(x[i] * x[j]);
      bp[k] = {1.0, d.x2[t], d.z[t]};
    }
    const Vector ones(n, 1.0);
    const double wantwhite = nrsquare(white, sq, ones), wantbp = nrsquare(bp, sq, ones);
    const e2e::Table t = e2e::table(res.out, "HeteroTest" + label);
    ASSERT_EQ(t.rows.size(), 2u) << res.out;
    EXPECT_EQ(t.rows[0][0], "Y");
    EXPECT_NEAR(t.at(0, "Statistic"), wantwhite, 1e-7 * wantwhite);
    EXPECT_EQ(t.at(0, "DF"), 9.0);
    EXPECT_NEAR(t.at(1, "Statistic"), wantbp, 1e-7 * wantbp);
    EXPECT_EQ(t.at(1, "DF"), 2.0);
  }
}

}  // namespace
