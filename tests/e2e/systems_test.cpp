// Linear systems fitted from the command line and checked against the same
// estimators computed here with plain matrix algebra: SUR, ITSUR, 3SLS and
// IT3SLS with every VARDEF= divisor (with and without WEIGHT), an S supplied
// by SDATA=, equation-specific instruments, and linear RESTRICT statements
// across equations with an active bound (the printed multipliers too); and
// what OUTEST= (with OUTCOV), OUTS= and OUTSUSED= hold against those numbers.
#include "e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Vec = std::vector<double>;
using Mat = std::vector<Vec>;
using e2e::inverse;
using e2e::mul;
using e2e::mulv;
using e2e::transpose;

Mat systemszeromat(size_t r, size_t c) { return Mat(r, Vec(c, 0.0)); }

// Two equations on n rows, the values as the data file holds them:
//   y1 = 1 + 2 x1 + e1 (or with y2 on the right, see `simultaneous`)
//   y2 = -1 + 0.5 x2 + 1.5 x3 + e2
// with correlated errors, an extra instrument z and a positive weight w.
struct SystemsData {
  std::map<std::string, Vec> col;
  std::string csv;
  size_t n = 0;
};

SystemsData systemsmakedata(int n, uint64_t seed) {
  e2e::Stream rng{seed};
  SystemsData d;
  const char* names[] = {"x1", "x2", "x3", "z", "y1", "y2", "w"};
  d.csv = "x1,x2,x3,z,y1,y2,w\n";
  for (int t = 0; t < n; ++t) {
    const double x1 = rng.normal(), x2 = rng.normal(), x3 = rng.normal(), z = rng.normal();
    const double e1 = rng.normal(), e2 = 0.7 * e1 + 0.7 * rng.normal();
    const double y2 = -1 + 0.5 * x2 + 1.5 * x3 + e2;
    const double y1 = 1 + 2 * x1 + 0.3 * y2 + e1;
    const double w = 0.5 + 2.0 * rng.uniform();
    char row[400];
    std::snprintf(row, sizeof row, "%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g\n", x1, x2, x3, z, y1, y2, w);
    d.csv += row;
    double v[7];
    std::sscanf(row, "%lf,%lf,%lf,%lf,%lf,%lf,%lf", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]);
    for (int k = 0; k < 7; ++k) d.col[names[k]].push_back(v[k]);
  }
  d.n = size_t(n);
  return d;
}

// A linear system: per equation its rows over all P parameters and its
// left-hand side.
struct SystemsSystem {
  std::vector<Mat> x;  // x[e][t][k]
  std::vector<Vec> y;  // y[e][t]
  size_t p() const { return x[0][0].size(); }
  size_t n() const { return y[0].size(); }
  size_t m() const { return y.size(); }
};

std::vector<Vec> systemsresiduals(const SystemsSystem& s, const Vec& b) {
  std::vector<Vec> u(s.m(), Vec(s.n()));
  for (size_t e = 0; e < s.m(); ++e)
    for (size_t t = 0; t < s.n(); ++t) {
      u[e][t] = s.y[e][t];
      for (size_t k = 0; k < s.p(); ++k) u[e][t] -= s.x[e][t][k] * b[k];
    }
  return u;
}

// S from the residuals of b: sum w u_i u_j / sqrt(d_i d_j).
Mat smatrix(const SystemsSystem& s, const Vec& b, const Vec& w, const Vec& div) {
  const std::vector<Vec> u = systemsresiduals(s, b);
  Mat out = systemszeromat(s.m(), s.m());
  for (size_t i = 0; i < s.m(); ++i)
    for (size_t j = 0; j < s.m(); ++j) {
      for (size_t t = 0; t < s.n(); ++t) out[i][j] += w[t] * u[i][t] * u[j][t];
      out[i][j] /= std::sqrt(div[i] * div[j]);
    }
  return out;
}

// The normal equations of the weighted GLS objective sum_t w_t u_t' S^-1 u_t,
// or, with instruments, of the 3SLS objective (the rows of every equation
// projected on each equation's own instrument columns zs[e], the blocks of
// the weight inverse(s_ij Z_i'Z_j)).  H and g with H b = g at the minimum.
struct Normal {
  Mat h;
  Vec g;
};

Normal glsnormal(const SystemsSystem& s, const Mat& sinv, const Vec& w) {
  Normal ne{systemszeromat(s.p(), s.p()), Vec(s.p(), 0.0)};
  for (size_t i = 0; i < s.m(); ++i)
    for (size_t j = 0; j < s.m(); ++j)
      for (size_t t = 0; t < s.n(); ++t)
        for (size_t a = 0; a < s.p(); ++a) {
          const double xa = sinv[i][j] * w[t] * s.x[i][t][a];
          if (xa == 0.0) continue;
          ne.g[a] += xa * s.y[j][t];
          for (size_t c = 0; c < s.p(); ++c) ne.h[a][c] += xa * s.x[j][t][c];
        }
  return ne;
}

Normal ivnormal(const SystemsSystem& s, const std::vector<Mat>& zs, const Mat& smat) {
  // moments: Z_e' u_e stacked; G = d moments / d b less sign, m0 = Z_e' y_e
  Mat g;
  Vec m0;
  std::vector<std::pair<size_t, size_t>> idx;
  for (size_t e = 0; e < s.m(); ++e)
    for (size_t a = 0; a < zs[e][0].size(); ++a) {
      Vec row(s.p(), 0.0);
      double my = 0.0;
      for (size_t t = 0; t < s.n(); ++t) {
        for (size_t k = 0; k < s.p(); ++k) row[k] += zs[e][t][a] * s.x[e][t][k];
        my += zs[e][t][a] * s.y[e][t];
      }
      g.push_back(row);
      m0.push_back(my);
      idx.push_back({e, a});
    }
  Mat block = systemszeromat(idx.size(), idx.size());
  for (size_t r = 0; r < idx.size(); ++r)
    for (size_t c = 0; c < idx.size(); ++c) {
      const auto [i, a] = idx[r];
      const auto [j, b] = idx[c];
      double zz = 0.0;
      for (size_t t = 0; t < s.n(); ++t) zz += zs[i][t][a] * zs[j][t][b];
      block[r][c] = smat[i][j] * zz;
    }
  const Mat gtw = mul(transpose(g), inverse(block));
  return {mul(gtw, g), mulv(gtw, m0)};
}

// The minimum of the quadratic objective with normal equations ne under the
// linear restrictions R b = q: the estimates, their covariance H^-1 projected
// on the restrictions, the multipliers (the objective's gradient, taken as
// half the quadratic form, is R' lambda) and their standard errors.
struct Solution {
  Vec b;
  Mat cov;
  Vec lambda, lambdase;
};

Solution systemssolve(const Normal& ne, const Mat& r = {}, const Vec& q = {}) {
  Solution out;
  const Mat hi = inverse(ne.h);
  const Vec bu = mulv(hi, ne.g);
  out.b = bu;
  out.cov = hi;
  if (r.empty()) return out;
  const Mat hr = mul(hi, transpose(r));
  const Mat rhri = inverse(mul(r, hr));
  Vec viol = mulv(r, bu);
  for (size_t k = 0; k < q.size(); ++k) viol[k] -= q[k];
  const Vec l = mulv(rhri, viol);
  const Vec shift = mulv(hr, l);
  for (size_t k = 0; k < bu.size(); ++k) out.b[k] = bu[k] - shift[k];
  const Mat proj = mul(mul(hr, rhri), transpose(hr));
  for (size_t a = 0; a < bu.size(); ++a)
    for (size_t c = 0; c < bu.size(); ++c) out.cov[a][c] -= proj[a][c];
  for (size_t k = 0; k < l.size(); ++k) {
    out.lambda.push_back(-l[k]);
    out.lambdase.push_back(std::sqrt(rhri[k][k]));
  }
  return out;
}

// ---- what the run printed and wrote

std::string unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// A data file as rows of named text cells.
std::vector<std::map<std::string, std::string>> readrows(const std::string& text) {
  std::vector<std::map<std::string, std::string>> rows;
  std::stringstream in(text);
  std::string line;
  if (!std::getline(in, line)) return rows;
  const std::vector<std::string> names = e2e::csvfields(line);
  while (std::getline(in, line)) {
    const std::vector<std::string> cells = e2e::csvfields(line);
    std::map<std::string, std::string> row;
    for (size_t k = 0; k < names.size() && k < cells.size(); ++k) row[names[k]] = unquote(cells[k]);
    rows.push_back(row);
  }
  return rows;
}

// The row of `rows` with the given _TYPE_ and _NAME_, its columns `cols`.
Vec pick(const std::vector<std::map<std::string, std::string>>& rows, const std::string& type,
         const std::string& name, const std::vector<std::string>& cols) {
  for (const auto& r : rows) {
    if (r.count("_TYPE_") == 0 || r.at("_TYPE_") != type || r.count("_NAME_") == 0 || r.at("_NAME_") != name)
      continue;
    Vec v;
    for (const std::string& c : cols) v.push_back(r.count(c) != 0 ? std::stod(r.at(c)) : NAN);
    return v;
  }
  ADD_FAILURE() << "no row " << type << " " << name;
  return Vec(cols.size(), NAN);
}

// Estimate and standard error of each row of a stage's ParameterEstimates.
std::map<std::string, std::pair<double, double>> systemsprinted(const std::string& out, const std::string& stage) {
  std::map<std::string, std::pair<double, double>> rows;
  for (const auto& r : e2e::table(out, "ParameterEstimates " + stage + " 0").rows)
    rows[r.at(0)] = {std::stod(r.at(1)), std::stod(r.at(2))};
  if (rows.empty()) ADD_FAILURE() << "no estimates of " << stage << "\n" << out;
  return rows;
}

void systemsnear(double got, double want, double rel, const std::string& what) {
  EXPECT_NEAR(got, want, rel * (std::fabs(want) + 1e-3)) << what;
}

// OUTEST= of a stage against b and cov: the estimate row and one covariance
// row per parameter.
void expectoutest(const std::string& text, const std::string& type, const std::vector<std::string>& names,
                  const Vec& b, const Mat& cov, double rel) {
  const auto rows = readrows(text);
  const Vec got = pick(rows, type, "", names);
  for (size_t k = 0; k < names.size(); ++k) systemsnear(got[k], b[k], rel, type + " estimate " + names[k]);
  for (size_t k = 0; k < names.size(); ++k) {
    const Vec c = pick(rows, type, names[k], names);
    for (size_t j = 0; j < names.size(); ++j)
      EXPECT_NEAR(c[j], cov[k][j], rel * std::sqrt(std::fabs(cov[k][k] * cov[j][j])))
          << type << " cov " << names[k] << "," << names[j];
  }
}

// OUTS=/OUTSUSED= rows of a stage against a 2 x 2 S.
void expects(const std::string& text, const std::string& type, const Mat& s, double rel) {
  const auto rows = readrows(text);
  const std::vector<std::string> eqs = {"Y1", "Y2"};
  for (size_t i = 0; i < 2; ++i) {
    const Vec got = pick(rows, type, eqs[i], eqs);
    for (size_t j = 0; j < 2; ++j)
      EXPECT_NEAR(got[j], s[i][j], rel * std::sqrt(s[i][i] * s[j][j])) << type << " S " << i << j;
  }
}

// y1 = a0 + a1 x1, y2 = b0 + b1 x2 + b2 x3 (parameters A0 A1 B0 B1 B2).
SystemsSystem seemingly(const SystemsData& d) {
  SystemsSystem s;
  s.x.assign(2, Mat());
  for (size_t t = 0; t < d.n; ++t) {
    s.x[0].push_back({1, d.col.at("x1")[t], 0, 0, 0});
    s.x[1].push_back({0, 0, 1, d.col.at("x2")[t], d.col.at("x3")[t]});
  }
  s.y = {d.col.at("y1"), d.col.at("y2")};
  return s;
}

const char* const kSurProgram =
    "parms a0 a1 b0 b1 b2;\n"
    "y1 = a0 + a1*x1;\n"
    "y2 = b0 + b1*x2 + b2*x3;\n";

// ---------------------------------------------------------------------------
// SUR and ITSUR with a WEIGHT under each VARDEF= divisor: OLS, then GLS with
// the S of the OLS residuals (divided by n, n - p, the sum of weights, or that
// less p), then iterated to the fixed point whose S reproduces its own
// estimates; OUTS= holds each stage's final S and OUTSUSED= the S it used.
TEST(SystemCheck, WeightedSurUnderEveryVardef) {
  const SystemsData d = systemsmakedata(30, 20261216u);
  const SystemsSystem s = seemingly(d);
  const Vec& w = d.col.at("w");
  double wsum = 0.0;
  for (double v : w) wsum += v;
  const double n = double(d.n);
  const std::vector<std::string> names = {"A0", "A1", "B0", "B1", "B2"};
  struct Case {
    const char* vardef;
    Vec div;
  };
  const Case cases[] = {{"n", {n, n}}, {"df", {n - 2, n - 3}}, {"wgt", {wsum, wsum}}, {"wdf", {wsum - 2, wsum - 3}}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.vardef);
    e2e::Workspace ws;
    ws.write("d.csv", d.csv);
    ws.write("p.mdl", std::string(kSurProgram) + "weight w;\nfit y1 y2 / ols sur itsur data=d vardef=" + cs.vardef +
                          " outest=e outcov outs=s outsused=su converge=1e-11;\n");
    const e2e::Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string est = e2e::readfile(ws.dir / "e.csv");
    const std::string outs = e2e::readfile(ws.dir / "s.csv");
    const std::string used = e2e::readfile(ws.dir / "su.csv");

    // OLS: equation by equation, covariance s_e^2 (X_e'W X_e)^-1
    Solution ols = systemssolve(glsnormal(s, {{1, 0}, {0, 1}}, w));
    const Mat sols = smatrix(s, ols.b, w, cs.div);
    ols.cov = systemssolve(glsnormal(s, {{1 / sols[0][0], 0}, {0, 1 / sols[1][1]}}, w)).cov;
    expectoutest(est, "OLS", names, ols.b, ols.cov, 1e-9);
    expects(outs, "OLS", sols, 1e-9);

    // SUR: GLS with the OLS S
    const Solution sur = systemssolve(glsnormal(s, inverse(sols), w));
    expectoutest(est, "SUR", names, sur.b, sur.cov, 1e-9);
    expects(used, "SUR", sols, 1e-9);
    expects(outs, "SUR", smatrix(s, sur.b, w, cs.div), 1e-9);

    // ITSUR: its own S gives back its estimates in one more GLS step
    const auto rows = readrows(est);
    const Vec bit = pick(rows, "ITSUR", "", names);
    const Mat sit = smatrix(s, bit, w, cs.div);
    const Solution again = systemssolve(glsnormal(s, inverse(sit), w));
    for (size_t k = 0; k < names.size(); ++k) systemsnear(bit[k], again.b[k], 1e-7, "ITSUR fixed point " + names[k]);
    expectoutest(est, "ITSUR", names, again.b, again.cov, 1e-6);
    expects(outs, "ITSUR", sit, 1e-7);
    // the iterated estimates are not those of SUR
    EXPECT_GT(std::fabs(bit[3] - sur.b[3]), 1e-4);
  }
}

// ---------------------------------------------------------------------------
// 3SLS and IT3SLS of a simultaneous pair (y2 on the right of the first
// equation), with the instruments of the whole fit and with each equation's
// own list; SUR and 3SLS with an S read from SDATA= (given as its lower
// triangle, columns in another order, _TYPE_ in lower case).
SystemsSystem simultaneous(const SystemsData& d) {
  SystemsSystem s;
  s.x.assign(2, Mat());
  for (size_t t = 0; t < d.n; ++t) {
    s.x[0].push_back({1, d.col.at("y2")[t], d.col.at("x1")[t], 0, 0, 0});
    s.x[1].push_back({0, 0, 0, 1, d.col.at("x2")[t], d.col.at("x3")[t]});
  }
  s.y = {d.col.at("y1"), d.col.at("y2")};
  return s;
}

Mat columns(const SystemsData& d, const std::vector<std::string>& names) {
  Mat z;
  for (size_t t = 0; t < d.n; ++t) {
    Vec row{1.0};
    for (const std::string& c : names) row.push_back(d.col.at(c)[t]);
    z.push_back(row);
  }
  return z;
}

const char* const kThreeProgram =
    "parms a0 a1 a2 b0 b1 b2;\n"
    "y1 = a0 + a1*y2 + a2*x1;\n"
    "y2 = b0 + b1*x2 + b2*x3;\n";

TEST(SystemCheck, ThreeStageLeastSquaresAndSuppliedS) {
  const SystemsData d = systemsmakedata(30, 9161u);
  const SystemsSystem s = simultaneous(d);
  const Vec ones(d.n, 1.0);
  const double n = double(d.n);
  const Vec div = {n - 3, n - 3};
  const std::vector<std::string> names = {"A0", "A1", "A2", "B0", "B1", "B2"};
  struct Case {
    const char* instruments;
    std::vector<std::string> z1, z2;
  };
  const Case cases[] = {{"instruments x1 x2 x3 z;", {"x1", "x2", "x3", "z"}, {"x1", "x2", "x3", "z"}},
                        {"instruments (y1, x1 z x3) (y2, x2 x3 z);", {"x1", "z", "x3"}, {"x2", "x3", "z"}}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.instruments);
    const std::vector<Mat> zs = {columns(d, cs.z1), columns(d, cs.z2)};
    e2e::Workspace ws;
    ws.write("d.csv", d.csv);
    ws.write("p.mdl", std::string(kThreeProgram) + cs.instruments +
                          "\nfit y1 y2 / 2sls 3sls it3sls data=d outest=e outcov outs=s outsused=su "
                          "converge=1e-11;\n");
    const e2e::Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string est = e2e::readfile(ws.dir / "e.csv");

    const Solution tsls = systemssolve(ivnormal(s, zs, {{1, 0}, {0, 1}}));
    const Mat s2 = smatrix(s, tsls.b, ones, div);
    const Solution three = systemssolve(ivnormal(s, zs, s2));
    expectoutest(est, "3SLS", names, three.b, three.cov, 1e-9);
    expects(e2e::readfile(ws.dir / "su.csv"), "3SLS", s2, 1e-9);
    expects(e2e::readfile(ws.dir / "s.csv"), "3SLS", smatrix(s, three.b, ones, div), 1e-9);

    const Vec bit = pick(readrows(est), "IT3SLS", "", names);
    const Solution again = systemssolve(ivnormal(s, zs, smatrix(s, bit, ones, div)));
    for (size_t k = 0; k < names.size(); ++k) systemsnear(bit[k], again.b[k], 1e-7, "IT3SLS fixed point " + names[k]);
    expectoutest(est, "IT3SLS", names, again.b, again.cov, 1e-6);
  }

  // S from SDATA=: both stages use it as given, and OUTSUSED= gives it back.
  e2e::Workspace ws;
  ws.write("d.csv", d.csv);
  ws.write("sd.csv", "_NAME_,_TYPE_,y2,y1\ny2,cov,1.5,.\ny1,cov,0.8,2.0\n");
  ws.write("p.mdl", std::string(kThreeProgram) +
                        "instruments x1 x2 x3 z;\nfit y1 y2 / sur 3sls data=d sdata=sd outest=e outcov outsused=su;\n");
  const e2e::Result r = ws.run("p.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  const Mat given = {{2.0, 0.8}, {0.8, 1.5}};
  const Mat z = columns(d, {"x1", "x2", "x3", "z"});
  const std::string est = e2e::readfile(ws.dir / "e.csv");
  const Solution sur = systemssolve(glsnormal(s, inverse(given), ones));
  expectoutest(est, "SUR", names, sur.b, sur.cov, 1e-9);
  const Solution three = systemssolve(ivnormal(s, {z, z}, given));
  expectoutest(est, "3SLS", names, three.b, three.cov, 1e-9);
  expects(e2e::readfile(ws.dir / "su.csv"), "SUR", given, 1e-12);
  expects(e2e::readfile(ws.dir / "su.csv"), "3SLS", given, 1e-12);
}

// ---------------------------------------------------------------------------
// SUR and 3SLS at the default CONVERGE= on data where the first stage's
// estimates already pass the convergence measure under the new S (SUR: the
// two equations' regressors nearly coincide, so GLS moves the estimates by
// little against the sum of squares of many rows, and the errors are
// correlated across the equations).  Each stage must still take its step
// under its own S: for linear equations that step is the closed-form
// estimate, and the first stage's estimates are far from it at the checked
// precision.
SystemsData makeneighbours(int n, double spread, uint64_t seed) {
  e2e::Stream rng{seed};
  SystemsData d;
  const char* names[] = {"x1", "x2", "z", "y1", "y2"};
  d.csv = "x1,x2,z,y1,y2\n";
  for (int t = 0; t < n; ++t) {
    const double x1 = rng.normal(), x2 = x1 + spread * rng.normal(), z = rng.normal();
    const double e1 = rng.normal(), e2 = 0.8 * e1 + 0.6 * rng.normal();
    const double y2 = -1 + 0.5 * x2 + 0.4 * z + e2;
    const double y1 = 1 + 2 * x1 + e1;
    char row[300];
    std::snprintf(row, sizeof row, "%.17g,%.17g,%.17g,%.17g,%.17g\n", x1, x2, z, y1, y2);
    d.csv += row;
    double v[5];
    std::sscanf(row, "%lf,%lf,%lf,%lf,%lf", &v[0], &v[1], &v[2], &v[3], &v[4]);
    for (int k = 0; k < 5; ++k) d.col[names[k]].push_back(v[k]);
  }
  d.n = size_t(n);
  return d;
}

TEST(SystemCheck, ReweightedStageStepsFromTheFirstStageEstimates) {
  const SystemsData d = makeneighbours(4000, 0.002, 777u);
  const Vec ones(d.n, 1.0);
  const double n = double(d.n);
  const std::vector<std::string> names = {"A0", "A1", "A2", "B0", "B1", "B2"};
  struct Case {
    const char* program;
    const char* first;  // _TYPE_ of the first stage in OUTEST=
    const char* stage;
    bool instrumented;
  };
  const Case cases[] = {
      {"parms a0 a1 a2 b0 b1 b2;\ny1 = a0 + a1*x1 + a2*z;\ny2 = b0 + b1*x2 + b2*z;\n"
       "fit y1 y2 / ols sur data=d outest=e;\n",
       "OLS", "SUR", false},
      {"parms a0 a1 a2 b0 b1 b2;\ny1 = a0 + a1*x1 + a2*y2;\ny2 = b0 + b1*x2 + b2*z;\ninstruments x1 x2 z;\n"
       "fit y1 y2 / 2sls 3sls data=d outest=e;\n",
       "2SLS", "3SLS", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    SystemsSystem s;
    s.x.assign(2, Mat());
    for (size_t t = 0; t < d.n; ++t) {
      const double x1 = d.col.at("x1")[t], x2 = d.col.at("x2")[t], z = d.col.at("z")[t];
      s.x[0].push_back({1, x1, c.instrumented ? d.col.at("y2")[t] : z, 0, 0, 0});
      s.x[1].push_back({0, 0, 0, 1, x2, z});
    }
    s.y = {d.col.at("y1"), d.col.at("y2")};
    // the first stage (equation by equation), its S under VARDEF=DF, and
    // the stage's GLS with that S
    const Vec div = {n - 3, n - 3};
    const Mat z = columns(d, {"x1", "x2", "z"});
    const Solution first = c.instrumented ? systemssolve(ivnormal(s, {z, z}, {{1, 0}, {0, 1}}))
                                          : systemssolve(glsnormal(s, {{1, 0}, {0, 1}}, ones));
    const Mat sfirst = smatrix(s, first.b, ones, div);
    const Solution gls = c.instrumented ? systemssolve(ivnormal(s, {z, z}, sfirst)) : systemssolve(glsnormal(s, inverse(sfirst), ones));

    e2e::Workspace ws;
    ws.write("d.csv", d.csv);
    ws.write("p.mdl", c.program);
    const e2e::Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = readrows(e2e::readfile(ws.dir / "e.csv"));
    const Vec gotfirst = pick(rows, c.first, "", names);
    const Vec got = pick(rows, c.stage, "", names);
    double apart = 0.0;  // how far the closed form is from the first stage, relative
    for (size_t k = 0; k < names.size(); ++k) {
      systemsnear(gotfirst[k], first.b[k], 1e-9, std::string(c.first) + " " + names[k]);
      systemsnear(got[k], gls.b[k], 1e-9, std::string(c.stage) + " " + names[k]);
      apart = std::max(apart, std::fabs(gls.b[k] - first.b[k]) / (std::fabs(gls.b[k]) + 1e-3));
    }
    // the check above tells the two apart
    EXPECT_GT(apart, 1e-6);
  }
}

// ---------------------------------------------------------------------------
// Linear restrictions across equations: restricted GLS with the S of the
// restricted first stage, each restricted parameter counting 1/2 less in its
// equation's degrees of freedom (a restriction on two parameters), the
// restriction rows carrying the multipliers lambda (gradient = R' lambda of
// half the quadratic form) with standard errors sqrt((R H^-1 R')^-1); a bound
// b2 <= 1.4 that holds is written g >= 0, so its row shows -lambda.
TEST(SystemCheck, RestrictionsAcrossEquationsWithTheirMultipliers) {
  const SystemsData d = systemsmakedata(30, 31337u);
  const Vec ones(d.n, 1.0);
  const double n = double(d.n);
  {
    SCOPED_TRACE("SUR");
    const SystemsSystem s = seemingly(d);
    const Mat rr = {{0, 1, 0, -4, 0}, {1, 0, 1, 0, 0}};
    const Vec q = {0, 0.1};
    e2e::Workspace ws;
    ws.write("d.csv", d.csv);
    ws.write("p.mdl", std::string(kSurProgram) +
                          "restrict a1 = 4*b1, a0 + b0 = 0.1;\nfit y1 y2 / sur data=d outest=e outcov outs=s;\n");
    const e2e::Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const Vec div = {n - 1, n - 2};
    const Solution ols = systemssolve(glsnormal(s, {{1, 0}, {0, 1}}, ones), rr, q);
    const Solution sur = systemssolve(glsnormal(s, inverse(smatrix(s, ols.b, ones, div)), ones), rr, q);
    const auto rows = systemsprinted(r.out, "SUR");
    const std::vector<std::string> names = {"A0", "A1", "B0", "B1", "B2"};
    for (size_t k = 0; k < names.size(); ++k) {
      systemsnear(rows.at(names[k]).first, sur.b[k], 1e-8, names[k]);
      systemsnear(rows.at(names[k]).second, std::sqrt(sur.cov[k][k]), 1e-8, names[k] + " stderr");
    }
    for (size_t k = 0; k < 2; ++k) {
      const std::string row = "_RESTRICT" + std::to_string(k + 1);
      ASSERT_EQ(rows.count(row), 1u) << r.out;
      systemsnear(rows.at(row).first, sur.lambda[k], 1e-7, row);
      systemsnear(rows.at(row).second, sur.lambdase[k], 1e-7, row + " stderr");
    }
    expectoutest(e2e::readfile(ws.dir / "e.csv"), "SUR", names, sur.b, sur.cov, 1e-8);
    expects(e2e::readfile(ws.dir / "s.csv"), "SUR", smatrix(s, sur.b, ones, div), 1e-9);
  }
  {
    SCOPED_TRACE("3SLS");
    const SystemsSystem s = simultaneous(d);
    const Mat z = columns(d, {"x1", "x2", "x3", "z"});
    // a2 = 4 b1, and the bound b2 <= 1.4 below the free estimate
    const Mat rr = {{0, 0, 1, 0, -4, 0}, {0, 0, 0, 0, 0, 1}};
    const Vec q = {0, 1.4};
    e2e::Workspace ws;
    ws.write("d.csv", d.csv);
    ws.write("p.mdl", std::string(kThreeProgram) +
                          "instruments x1 x2 x3 z;\nrestrict a2 = 4*b1;\nbounds b2 <= 1.4;\n"
                          "fit y1 y2 / 3sls data=d outs=s;\n");
    const e2e::Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    // A stage whose estimates keep b2 <= 1.4 under the restriction alone
    // leaves the bound inactive; an active bound takes b2's whole degree of
    // freedom from the second equation: 3 - 1/2 and 3 - 1/2 (- 1).
    auto fitstage = [&](const Mat& smat, Vec* div) {
      Solution free = systemssolve(ivnormal(s, {z, z}, smat), {rr[0]}, {q[0]});
      *div = {n - 2.5, n - 2.5};
      if (free.b[5] <= 1.4) return free;
      *div = {n - 2.5, n - 1.5};
      return systemssolve(ivnormal(s, {z, z}, smat), rr, q);
    };
    Vec div2, div;
    const Solution tsls = fitstage({{1, 0}, {0, 1}}, &div2);
    const Solution three = fitstage(smatrix(s, tsls.b, ones, div2), &div);
    // the bound holds in 3SLS (not in 2SLS with these data)
    ASSERT_EQ(three.lambda.size(), 2u);
    const auto rows = systemsprinted(r.out, "3SLS");
    const std::vector<std::string> names = {"A0", "A1", "A2", "B0", "B1", "B2"};
    for (size_t k = 0; k < names.size(); ++k) {
      systemsnear(rows.at(names[k]).first, three.b[k], 1e-8, names[k]);
      systemsnear(rows.at(names[k]).second, std::sqrt(std::max(three.cov[k][k], 0.0)), 1e-7, names[k] + " stderr");
    }
    ASSERT_EQ(rows.count("_RESTRICT1"), 1u) << r.out;
    ASSERT_EQ(rows.count("Bound1"), 1u) << r.out;
    systemsnear(rows.at("_RESTRICT1").first, three.lambda[0], 1e-7, "restriction");
    systemsnear(rows.at("_RESTRICT1").second, three.lambdase[0], 1e-7, "restriction stderr");
    systemsnear(rows.at("Bound1").first, -three.lambda[1], 1e-7, "bound");
    systemsnear(rows.at("Bound1").second, three.lambdase[1], 1e-7, "bound stderr");
    EXPECT_GT(rows.at("Bound1").first, 0.0);
    expects(e2e::readfile(ws.dir / "s.csv"), "3SLS", smatrix(s, three.b, ones, div), 1e-9);
  }
}


// ---------------------------------------------------------------------------
// ITSUR and IT3SLS under linear restrictions (and a bound) with a tight
// criterion: near the solution each new S moves the estimates by amounts
// whose objective change is rounding, and such steps must not end the run as
// a failure.  The estimates are the fixed point: the restricted GLS step with
// the S of their own residuals gives them back, with the printed multipliers.
TEST(SystemCheck, IteratedFitsUnderRestrictionsReachTheirFixedPoint) {
  const SystemsData d = systemsmakedata(30, 7u);
  const Vec ones(d.n, 1.0);
  const double n = double(d.n);
  struct Case {
    const char* title;
    bool three;
  };
  for (const Case& cs : {Case{"ITSUR", false}, Case{"IT3SLS", true}}) {
    SCOPED_TRACE(cs.title);
    const SystemsSystem s = cs.three ? simultaneous(d) : seemingly(d);
    const Mat z = columns(d, {"x1", "x2", "x3", "z"});
    const Mat rr = cs.three ? Mat{{0, 0, 1, 0, -4, 0}} : Mat{{0, 1, 0, -4, 0}, {1, 0, 1, 0, 0}};
    const Vec q = cs.three ? Vec{0} : Vec{0, 0.1};
    const Vec div = cs.three ? Vec{n - 2.5, n - 2.5} : Vec{n - 1, n - 2};
    const std::vector<std::string> names = cs.three ? std::vector<std::string>{"A0", "A1", "A2", "B0", "B1", "B2"}
                                                    : std::vector<std::string>{"A0", "A1", "B0", "B1", "B2"};
    for (const char* criterion : {"1e-10", "1e-12"}) {
      SCOPED_TRACE(criterion);
      e2e::Workspace ws;
      ws.write("d.csv", d.csv);
      ws.write("p.mdl", cs.three ? std::string(kThreeProgram) +
                                       "instruments x1 x2 x3 z;\nrestrict a2 = 4*b1;\n"
                                       "fit y1 y2 / 3sls it3sls data=d converge=" + criterion + ";\n"
                                 : std::string(kSurProgram) +
                                       "restrict a1 = 4*b1, a0 + b0 = 0.1;\n"
                                       "fit y1 y2 / sur itsur data=d converge=" + criterion + ";\n");
      const e2e::Result r = ws.run("p.mdl --output csv");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find("did not converge"), std::string::npos) << r.err;
      const auto rows = systemsprinted(r.out, cs.title);
      Vec b;
      for (const std::string& name : names) {
        ASSERT_EQ(rows.count(name), 1u) << r.out;
        b.push_back(rows.at(name).first);
      }
      const Mat smat = smatrix(s, b, ones, div);
      const Solution again = cs.three ? systemssolve(ivnormal(s, {z, z}, smat), rr, q)
                                      : systemssolve(glsnormal(s, inverse(smat), ones), rr, q);
      for (size_t k = 0; k < names.size(); ++k) {
        systemsnear(b[k], again.b[k], 1e-7, names[k]);
        systemsnear(rows.at(names[k]).second, std::sqrt(again.cov[k][k]), 1e-6, names[k] + " stderr");
      }
      for (size_t k = 0; k < rr.size(); ++k) {
        const std::string row = "_RESTRICT" + std::to_string(k + 1);
        ASSERT_EQ(rows.count(row), 1u) << r.out;
        systemsnear(rows.at(row).first, again.lambda[k], 1e-5, row);
      }
    }
  }
}

// ITSUR with two bounds that hold at its solution, one on each equation, and
// a tight criterion: each new S starts another solve from the bounded point,
// which must keep both bounds and end at the fixed point (the GLS step with
// the S of its own residuals, both parameters held at their bounds, gives it
// back) with both multipliers positive.
TEST(SystemCheck, IteratedSurKeepsItsActiveBounds) {
  const SystemsData d = systemsmakedata(30, 20261217u);
  const SystemsSystem s = seemingly(d);
  const Vec ones(d.n, 1.0);
  const double n = double(d.n);
  // the free ITSUR estimates, then bounds a little inside them
  Vec b = systemssolve(glsnormal(s, {{1, 0}, {0, 1}}, ones)).b;
  for (int k = 0; k < 200; ++k) b = systemssolve(glsnormal(s, inverse(smatrix(s, b, ones, {n - 2, n - 3})), ones)).b;
  const double lo = std::round((b[1] + 0.05) * 100.0) / 100.0, hi = std::round((b[4] - 0.05) * 100.0) / 100.0;
  char bounds[120];
  std::snprintf(bounds, sizeof bounds, "bounds b2 <= %.2f, a1 >= %.2f;\n", hi, lo);
  const Mat rr = {{0, 0, 0, 0, 1}, {0, 1, 0, 0, 0}};
  const Vec q = {hi, lo};
  const Vec div = {n - 1, n - 2};
  const std::vector<std::string> names = {"A0", "A1", "B0", "B1", "B2"};
  for (const char* criterion : {"1e-10", "1e-12"}) {
    SCOPED_TRACE(criterion);
    e2e::Workspace ws;
    ws.write("d.csv", d.csv);
    ws.write("p.mdl", std::string(kSurProgram) + bounds + "fit y1 y2 / itsur data=d converge=" + criterion + ";\n");
    const e2e::Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = systemsprinted(r.out, "ITSUR");
    Vec got;
    for (const std::string& name : names) {
      ASSERT_EQ(rows.count(name), 1u) << r.out;
      got.push_back(rows.at(name).first);
    }
    EXPECT_EQ(got[4], hi);
    EXPECT_EQ(got[1], lo);
    const Solution again = systemssolve(glsnormal(s, inverse(smatrix(s, got, ones, div)), ones), rr, q);
    for (size_t k = 0; k < names.size(); ++k) {
      systemsnear(got[k], again.b[k], 1e-7, names[k]);
      // (held parameters: 0, and rounding in the projected covariance here)
      EXPECT_NEAR(rows.at(names[k]).second, std::sqrt(std::max(again.cov[k][k], 0.0)), 1e-7) << names[k];
    }
    // b2 <= hi is written hi - b2 >= 0: its multiplier is -lambda
    ASSERT_EQ(rows.count("Bound1"), 1u) << r.out;
    ASSERT_EQ(rows.count("Bound2"), 1u) << r.out;
    systemsnear(rows.at("Bound1").first, -again.lambda[0], 1e-5, "Bound1");
    systemsnear(rows.at("Bound2").first, again.lambda[1], 1e-5, "Bound2");
    EXPECT_GT(rows.at("Bound1").first, 0.0);
    EXPECT_GT(rows.at("Bound2").first, 0.0);
  }
}

}  // namespace
