// The TEST statement's statistics after two-stage least squares, and GMM on
// a weight matrix read back from the data set the program wrote, against
// closed forms computed here with plain matrix algebra.  For a linear
// restriction of a linear equation the three statistics have exact forms:
// with b the estimates, X the regressors, P the projection on the
// instruments, e and e_r the unrestricted and restricted residuals and
// s^2 = e'e / (n - p) the error variance of the fit,
//   Wald = r' (R V R')^-1 r, V = s^2 (X'PX)^-1,
//   L.R. = (e_r'P e_r - e'P e) / s^2 (equal to the Wald statistic),
//   L.M. = g' (X'PX)^-1 g / (e_r'e_r / n), g = X'P e_r.
// The instruments over-identify the equation, so e'Pe is far below e'e: a
// form that divided by the objective instead of the error variance would
// miss by their ratio.
#include "e2e.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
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

// The 2SLS fit of y on X with instruments projected by P: estimates and residuals.
Vector ivstatisticstwostage(const Matrix& x, const Vector& y, const Matrix& proj, Vector* resid) {
  const Matrix xp = mul(transpose(x), proj);
  const Vector b = mulv(e2e::inverse(mul(xp, x)), mulv(xp, y));
  resid->assign(y.size(), 0.0);
  for (size_t t = 0; t < y.size(); ++t) (*resid)[t] = y[t] - dot(x[t], b);
  return b;
}

TEST(TestStatements, TwoStageLeastSquaresStatisticsOfALinearRestriction) {
  // ---- data: y = 2 + 0.7 x + 0.4 r + u, r endogenous (correlated with u),
  // four instruments for three parameters
  e2e::Stream s{20261215};
  const size_t n = 40;
  std::ostringstream csv;
  csv.precision(17);
  csv << "x,z,w,r,y\n";
  Matrix x, z;
  Vector y;
  for (size_t t = 0; t < n; ++t) {
    const double xv = 10.0 * s.uniform(), zv = 4.0 * s.uniform() - 2.0, wv = s.normal();
    const double u = 0.5 * s.normal();
    const double rv = 1.0 + zv + 0.8 * wv + 0.6 * u + 0.3 * s.normal();
    const double yv = 2.0 + 0.7 * xv + 0.4 * rv + u;
    csv << xv << "," << zv << "," << wv << "," << rv << "," << yv << "\n";
    x.push_back({1.0, xv, rv});
    z.push_back({1.0, xv, zv, wv});
    y.push_back(yv);
  }
  // Read back what the program reads, so both work on the same doubles.
  e2e::Workspace ws;
  ws.write("d.csv", csv.str());
  const auto d = e2e::readcsv(ws.dir / "d.csv");
  for (size_t t = 0; t < n; ++t) {
    x[t] = {1.0, d.at("x")[t], d.at("r")[t]};
    z[t] = {1.0, d.at("x")[t], d.at("z")[t], d.at("w")[t]};
    y[t] = d.at("y")[t];
  }

  // ---- closed forms: the restriction b1 = 0.6
  const Matrix proj = mul(mul(z, e2e::inverse(mul(transpose(z), z))), transpose(z));
  Vector e;
  const Vector b = ivstatisticstwostage(x, y, proj, &e);
  const Matrix xpxinv = e2e::inverse(mul(mul(transpose(x), proj), x));
  const double s2 = dot(e, e) / double(n - 3);
  const double wald = (b[1] - 0.6) * (b[1] - 0.6) / (s2 * xpxinv[1][1]);
  Matrix xr;
  Vector yr;
  for (size_t t = 0; t < n; ++t) {
    xr.push_back({1.0, x[t][2]});
    yr.push_back(y[t] - 0.6 * x[t][1]);
  }
  Vector er;
  ivstatisticstwostage(xr, yr, proj, &er);
  const double lr = (dot(er, mulv(proj, er)) - dot(e, mulv(proj, e))) / s2;
  const Vector g = mulv(mul(transpose(x), proj), er);
  const double lm = dot(g, mulv(xpxinv, g)) / (dot(er, er) / double(n));
  ASSERT_NEAR(lr, wald, 1e-9 * wald);  // the two exact forms agree
  // The case is one where the objective and the error variance differ much.
  ASSERT_LT(dot(e, mulv(proj, e)), 0.5 * dot(e, e));

  // ---- the program, with one and with four threads
  ws.write("m.mdl",
           "parms c 1 d 0.5 f 0.3;\n"
           "y = c + d * x + f * r;\n"
           "instruments x z w;\n"
           "test d = 0.6 / wald lr lm;\n"
           "fit y / 2sls data=d converge=1e-10;\n");
  std::string first;
  for (int threads : {1, 4}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const e2e::Result r = ws.run("m.mdl --output csv --threads " + std::to_string(threads));
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table t = e2e::table(r.out, "TestResults 2SLS 0");
    ASSERT_EQ(t.rows.size(), 3u) << r.out;
    struct Case {
      const char* type;
      double stat;
    };
    const Case cases[] = {{"Wald", wald}, {"Likelihood Ratio", lr}, {"Lagrange Multiplier", lm}};
    for (size_t k = 0; k < 3; ++k) {
      SCOPED_TRACE(cases[k].type);
      EXPECT_EQ(t.rows[k][1], cases[k].type);
      EXPECT_NEAR(t.at(k, "Statistic"), cases[k].stat, 1e-7 * cases[k].stat);
      // chi-square with 1 degree of freedom
      EXPECT_NEAR(t.at(k, "ProbChiSq"), std::erfc(std::sqrt(cases[k].stat / 2.0)), 1e-7);
    }
    if (threads == 1) first = r.out;
    else EXPECT_EQ(r.out, first);
  }
}

// ---- GMM on the moment covariance that OUTV= wrote and VDATA= reads back.
// Its labels name the intercept "1", so a label column starts with a number;
// it is still a column of names.  With the moments g(t) = sum over the rows
// of (y_e - X_e t) z, linear in t, the estimates on V are
// t = (G'V^-1 G)^-1 G'V^-1 m, G = sum z X_e', m = sum z y_e (V holds sums
// over the rows, as the data set does).
TEST(GmmWeights, MomentCovarianceWrittenByOutvReadsBackAsVdata) {
  e2e::Stream s{1215};
  const size_t n = 35;
  std::ostringstream csv;
  csv.precision(17);
  csv << "x,z,w,r,y1,y2\n";
  for (size_t t = 0; t < n; ++t) {
    const double xv = 10.0 * s.uniform(), zv = 4.0 * s.uniform() - 2.0, wv = s.normal();
    const double u = 0.4 * s.normal() * (0.5 + 0.1 * xv), v = 0.5 * u + 0.3 * s.normal();
    const double rv = 1.0 + zv + 0.8 * wv + 0.5 * v + 0.3 * s.normal();
    csv << xv << "," << zv << "," << wv << "," << rv << "," << 1.0 + 0.5 * xv + u << "," << 2.0 - 0.6 * rv + v << "\n";
  }
  e2e::Workspace ws;
  ws.write("d.csv", csv.str());
  const std::string head =
      "parms a b c d;\ny1 = a + b * x;\ny2 = c + d * r;\ninstruments x z w;\nfit y1 y2 / gmm kernel=(bart,0,0) data=d converge=1e-12 ";
  ws.write("m.mdl", head + "outv=v;\n");
  const e2e::Result written = ws.run("m.mdl --output csv");
  ASSERT_EQ(written.status, 0) << written.err;
  ws.write("m.mdl", head + "vdata=v;\n");
  const e2e::Result read = ws.run("m.mdl --output csv");
  ASSERT_EQ(read.status, 0) << read.err;

  // ---- V from the file, moments ordered (equation, instrument)
  const auto d = e2e::readcsv(ws.dir / "d.csv");
  const std::map<std::string, size_t> eqs{{"Y1", 0}, {"Y2", 1}}, insts{{"1", 0}, {"X", 1}, {"Z", 2}, {"W", 3}};
  Matrix v(8, Vector(8, 0.0));
  std::ifstream vf(ws.dir / "v.csv");
  std::string line;
  ASSERT_TRUE(std::getline(vf, line));
  const std::vector<std::string> header = e2e::split(line);
  std::map<std::string, size_t> col;
  for (size_t j = 0; j < header.size(); ++j) col[header[j]] = j;
  size_t records = 0;
  while (std::getline(vf, line)) {
    const std::vector<std::string> f = e2e::split(line);
    const size_t row = 4 * eqs.at(f[col.at("EQ_ROW")]) + insts.at(f[col.at("INST_ROW")]);
    const size_t column = 4 * eqs.at(f[col.at("EQ_COL")]) + insts.at(f[col.at("INST_COL")]);
    v[row][column] = v[column][row] = std::stod(f[col.at("VALUE")]);
    ++records;
  }
  ASSERT_EQ(records, 36u);  // the lower triangle of the 8 moments

  // ---- the closed form
  Matrix g(8, Vector(4, 0.0));
  Vector m(8, 0.0);
  for (size_t t = 0; t < n; ++t) {
    const double zt[4] = {1.0, d.at("x")[t], d.at("z")[t], d.at("w")[t]};
    for (size_t k = 0; k < 4; ++k) {
      g[k][0] += zt[k], g[k][1] += zt[k] * d.at("x")[t], m[k] += zt[k] * d.at("y1")[t];
      g[4 + k][2] += zt[k], g[4 + k][3] += zt[k] * d.at("r")[t], m[4 + k] += zt[k] * d.at("y2")[t];
    }
  }
  const Matrix gtw = mul(transpose(g), e2e::inverse(v));
  const Matrix bread = e2e::inverse(mul(gtw, g));
  const Vector est = mulv(bread, mulv(gtw, m));
  // The covariance is the sandwich bread G'W vhat W G bread, vhat the moment
  // covariance at the estimates (each equation's residual sum scaled by
  // n / (n - 2), its degrees of freedom).
  Matrix vhat(8, Vector(8, 0.0));
  for (size_t t = 0; t < n; ++t) {
    const double zt[4] = {1.0, d.at("x")[t], d.at("z")[t], d.at("w")[t]};
    const double e[2] = {d.at("y1")[t] - est[0] - est[1] * d.at("x")[t], d.at("y2")[t] - est[2] - est[3] * d.at("r")[t]};
    for (size_t i = 0; i < 8; ++i)
      for (size_t j = 0; j < 8; ++j) vhat[i][j] += e[i / 4] * e[j / 4] * zt[i % 4] * zt[j % 4] * double(n) / double(n - 2);
  }
  const Matrix cov = mul(mul(mul(mul(bread, gtw), vhat), transpose(gtw)), bread);
  const e2e::Table t = e2e::table(read.out, "ParameterEstimates GMM 0");
  ASSERT_EQ(t.rows.size(), 4u) << read.out;
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(t.rows[i][0]);
    EXPECT_NEAR(t.at(i, "Estimate"), est[i], 1e-8 * std::fabs(est[i]));
    EXPECT_NEAR(t.at(i, "StdErr"), std::sqrt(cov[i][i]), 1e-7 * std::sqrt(cov[i][i]));
  }
}

}  // namespace

namespace {

// A parameter named in INSTRUMENTS, or left out of EXCLUDE=, gives the
// derivatives of the equations with respect to it as instruments; EXCLUDE=
// names the parameters whose derivatives are not taken.  For y1 = a0 + a1 x1
// + a2 x2 the derivatives are 1 (a constant, never taken), x1 and x2: each
// statement below is the plain list of variables beside it, estimates and
// standard errors alike.  A name in EXCLUDE= that is no parameter is warned
// of and left out.  (The parameters were once not known as such there: every
// EXCLUDE= name was warned of, every derivative taken, and a parameter in the
// list was dropped as a variable never given a value.)
TEST(InstrumentLists, ParametersNameTheirDerivatives) {
  struct Case {
    const char* statement;
    const char* plain;
    const char* warning;  // a text the run's messages hold, or null for none
  };
  const Case cases[] = {
      {"instruments x1 z1 z2 / exclude=(a2);", "instruments x1 z1 z2;", nullptr},
      {"instruments z1 z2 a1;", "instruments x1 z1 z2;", nullptr},
      {"instruments x1 z1 z2 / exclude=(a0 a1);", "instruments x1 z1 z2 x2;", nullptr},
      {"instruments x1 z1 z2 / exclude=(z1);", "instruments x1 z1 z2 x2;", "Z1 is not a parameter"},
  };
  e2e::Workspace ws;
  std::filesystem::copy_file(std::filesystem::path(OMBRIX_FIXTURES) / "seams.csv", ws.dir / "d.csv");
  const std::string model = "parms a0 a1 a2;\ny1 = a0 + a1 * x1 + a2 * x2;\n";
  auto fit = [&](const char* statement, std::string* err) {
    ws.write("p.mdl", model + statement + "\nfit y1 / data=d 2sls;\n");
    const e2e::Result r = ws.run("p.mdl --output csv");
    EXPECT_EQ(r.status, 0) << r.err;
    *err = r.err;
    return e2e::table(r.out, "ParameterEstimates 2SLS 0");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    std::string err, plainerr;
    const e2e::Table got = fit(c.statement, &err), want = fit(c.plain, &plainerr);
    ASSERT_EQ(got.rows.size(), 3u) << err;
    ASSERT_EQ(want.rows.size(), 3u) << plainerr;
    for (size_t k = 0; k < 3; ++k)
      for (const char* col : {"Estimate", "StdErr"})
        EXPECT_NEAR(got.at(k, col), want.at(k, col), 1e-9 * std::max(1.0, std::fabs(want.at(k, col)))) << k << col;
    if (c.warning != nullptr) {
      EXPECT_NE(err.find(c.warning), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("WARNING"), std::string::npos) << err;
    }
  }
}

}  // namespace
