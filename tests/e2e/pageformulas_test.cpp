// What the reference pages say of the program's figures and files, held
// against the program: GMM's objective and the covariance of its estimates
// recomputed from the data with plain matrix algebra, and the order of an
// output data set's columns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

namespace fs = std::filesystem;
using Matrix = std::vector<std::vector<double>>;

std::string fixture(const char* name) { return e2e::readfile(fs::path(OMBRIX_FIXTURES) / name); }

// One equation by GMM with four instruments besides the intercept: the
// two-step estimates, their objective and the sandwich covariance that the
// FIT page gives, from the generated system's 60 rows.
TEST(PageFormulas, GmmObjectiveAndCovarianceAreThoseThePageGives) {
  e2e::Workspace ws;
  ws.write("seams.csv", fixture("seams.csv"));
  ws.write("g.mdl",
           "parms a0 a1 a2 a3;\n"
           "y1 = a0 + a1*x1 + a2*x2 + a3*y2;\n"
           "instruments x1 x2 z1 z2;\n"
           "fit y1 / data=seams gmm kernel=(bart,0,0) converge=1e-12 maxiter=200;\n");
  const e2e::Result r = ws.run("g.mdl --output csv --out-dir .");
  ASSERT_EQ(r.status, 0) << r.err;

  // ---- the data: instruments Z (with the intercept), regressors X, y
  const auto cols = e2e::readcsv(ws.dir / "seams.csv");
  const size_t n = cols.at("y1").size();
  const size_t p = 4, q = 5;
  Matrix Z(n), X(n);
  std::vector<double> y(n);
  for (size_t t = 0; t < n; ++t) {
    Z[t] = {1.0, cols.at("x1")[t], cols.at("x2")[t], cols.at("z1")[t], cols.at("z2")[t]};
    X[t] = {1.0, cols.at("x1")[t], cols.at("x2")[t], cols.at("y2")[t]};
    y[t] = cols.at("y1")[t];
  }
  const Matrix ZT = e2e::transpose(Z);
  const Matrix G = e2e::mul(ZT, X);  // the moments' derivatives (up to sign)
  const std::vector<double> Zy = e2e::mulv(ZT, y);
  const auto estimates = [&](const Matrix& W) {
    const Matrix GW = e2e::mul(e2e::transpose(G), W);
    return e2e::mulv(e2e::inverse(e2e::mul(GW, G)), e2e::mulv(GW, Zy));
  };
  const auto residuals = [&](const std::vector<double>& b) {
    std::vector<double> e(n);
    for (size_t t = 0; t < n; ++t) e[t] = y[t] - e2e::dot(X[t], b);
    return e;
  };
  // V(θ): the moments' outer products summed, over n - p (VARDEF=DF).
  const auto momentcov = [&](const std::vector<double>& e) {
    Matrix V(q, std::vector<double>(q, 0.0));
    for (size_t t = 0; t < n; ++t)
      for (size_t a = 0; a < q; ++a)
        for (size_t c = 0; c < q; ++c) V[a][c] += Z[t][a] * Z[t][c] * e[t] * e[t];
    for (auto& row : V)
      for (double& v : row) v /= static_cast<double>(n - p);
    return V;
  };

  // ---- two steps: 2SLS, then the weight from its residuals
  const std::vector<double> b2sls = estimates(e2e::inverse(e2e::mul(ZT, Z)));
  const Matrix W = e2e::inverse(momentcov(residuals(b2sls)));
  const std::vector<double> b = estimates(W);
  const std::vector<double> e = residuals(b);
  const std::vector<double> m = e2e::mulv(ZT, e);
  const double mwm = e2e::dot(m, e2e::mulv(W, m));
  // ---- the sandwich n (G'WG)^-1 G'W V(b) W G (G'WG)^-1
  const Matrix GtW = e2e::mul(e2e::transpose(G), W);
  const Matrix bread = e2e::inverse(e2e::mul(GtW, G));
  const Matrix meat = e2e::mul(e2e::mul(GtW, momentcov(e)), e2e::transpose(GtW));
  const Matrix cov = e2e::mul(e2e::mul(bread, meat), bread);

  const e2e::Table est = e2e::table(r.out, "ParameterEstimates GMM 0");
  ASSERT_EQ(est.rows.size(), p) << r.out;
  for (size_t k = 0; k < p; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(est.at(k, "Estimate"), b[k], 1e-9 * (1.0 + std::fabs(b[k])));
    const double se = std::sqrt(static_cast<double>(n) * cov[k][k]);
    EXPECT_NEAR(est.at(k, "StdErr"), se, 1e-8 * se);
  }
  const e2e::Table stats = e2e::table(r.out, "EstSummaryStats GMM 0");
  ASSERT_GE(stats.rows.size(), 4u) << r.out;
  const double nn = static_cast<double>(n);
  int found = 0;
  for (const auto& row : stats.rows) {
    if (row.at(0) == "Objective") {
      ++found;
      EXPECT_NEAR(std::stod(row.at(1)), mwm / (nn * nn), 1e-9 * mwm / (nn * nn));
    }
    if (row.at(0) == "Objective times Observations") {
      ++found;
      EXPECT_NEAR(std::stod(row.at(1)), mwm / nn, 1e-9 * mwm / nn);
    }
  }
  EXPECT_EQ(found, 2) << r.out;
}

// The columns of OUTEST= and of a SOLVE's OUT= come in the order of their
// names compared without regard to case, as the data-set page says; the two
// headers the page shows are the ones written.
TEST(PageFormulas, OutputColumnsComeInTheOrderOfTheirNames) {
  e2e::Workspace ws;
  ws.write("macro.csv",
           "year,consump,income,invest\n1920,39.8,44.9,2.7\n1921,41.9,45.6,-0.2\n1922,45,50.1,1.9\n"
           "1923,49.2,57.2,5.2\n1924,50.6,57.1,3\n1925,52.6,61,5.1\n");
  ws.write("f.mdl",
           "parms a0 a1 b0 b1;\n"
           "consump = a0 + a1 * income;\n"
           "invest = b0 + b1 * income;\n"
           "fit consump invest / data=macro sur outest=est;\n");
  ws.write("s.mdl",
           "parms a0 14.69 a1 0.654;\n"
           "id year;\n"
           "consump = a0 + a1 * income;\n"
           "solve consump / data=macro out=so;\n");
  for (const char* program : {"f.mdl", "s.mdl"}) {
    const e2e::Result r = ws.run(program);
    ASSERT_EQ(r.status, 0) << program << "\n" << r.err;
  }
  const auto header = [&](const char* file) {
    std::ifstream in(ws.dir / file);
    std::string line;
    std::getline(in, line);
    return e2e::split(line);
  };
  const auto folded = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
  };
  for (const char* file : {"est.csv", "so.csv"}) {
    SCOPED_TRACE(file);
    const std::vector<std::string> names = header(file);
    ASSERT_FALSE(names.empty());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(),
                               [&](const std::string& a, const std::string& b) { return folded(a) < folded(b); }));
  }
  EXPECT_EQ(header("est.csv"), (std::vector<std::string>{"A0", "A1", "B0", "B1", "_NAME_", "_NUSED_", "_STATUS_",
                                                         "_TYPE_"}));
  EXPECT_EQ(header("so.csv"),
            (std::vector<std::string>{"CONSUMP", "INCOME", "year", "_ERRORS_", "_MODE_", "_TYPE_"}));
}

}  // namespace
