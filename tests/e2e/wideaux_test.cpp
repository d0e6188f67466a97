// Auxiliary regressions with more columns than rows.  White's test of the
// seven-parameter regression of the Longley employment data (16 rows) has
// 1 + 6 + 21 = 28 product columns, and a Breusch-Pagan request can list more
// variables than a small data set has rows.  Such a regression fits the
// centred squared residuals exactly: R^2 = 1, the statistic n R^2 = n, and
// the degrees of freedom are the rank of the regressors less one, n - 1 when
// the rows are in general position.  The run must end normally with those
// numbers; the sanitized build runs the same tests on its own program
// (OMBRIX_TEST_CLI), where a write past a work array is an error.
#include "e2e.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

namespace {

// The Longley data: TOTEMP GNPDEFL GNP UNEMP ARMED POP YEAR.
constexpr const char* kLongley =
    "TOTEMP,GNPDEFL,GNP,UNEMP,ARMED,POP,YEAR\n"
    "60323,83.0,234289,2356,1590,107608,1947\n"
    "61122,88.5,259426,2325,1456,108632,1948\n"
    "60171,88.2,258054,3682,1616,109773,1949\n"
    "61187,89.5,284599,3351,1650,110929,1950\n"
    "63221,96.2,328975,2099,3099,112075,1951\n"
    "63639,98.1,346999,1932,3594,113270,1952\n"
    "64989,99.0,365385,1870,3547,115094,1953\n"
    "63761,100.0,363112,3578,3350,116219,1954\n"
    "66019,101.2,397469,2904,3048,117388,1955\n"
    "67857,104.6,419180,2822,2857,118734,1956\n"
    "68169,108.4,442769,2936,2798,120445,1957\n"
    "66513,110.8,444546,4681,2637,121950,1958\n"
    "68655,112.6,482704,3813,2552,123366,1959\n"
    "69564,114.2,502601,3931,2514,125368,1960\n"
    "69331,115.7,518173,4806,2572,127852,1961\n"
    "70551,116.9,554894,4007,2827,130081,1962\n";

// Upper tail of the chi-square distribution with k degrees of freedom: the
// regularized upper incomplete gamma Q(k/2, x/2) by its power series.
double chisqupper(double x, double k) {
  const double a = k / 2.0, h = x / 2.0;
  double term = 1.0 / a, sum = term;
  for (int n = 1; n < 500 && term > 1e-18 * sum; ++n) {
    term *= h / (a + n);
    sum += term;
  }
  return 1.0 - std::exp(a * std::log(h) - h - std::lgamma(a)) * sum;
}

TEST(WideAuxiliary, WhiteOfTheLongleyRegressionHasMoreProductsThanRows) {
  e2e::Workspace ws;
  ws.write("longley.csv", kLongley);
  ws.write("m.mdl",
           "parms b0 b1 b2 b3 b4 b5 b6;\n"
           "TOTEMP = b0 + b1*GNPDEFL + b2*GNP + b3*UNEMP + b4*ARMED + b5*POP + b6*YEAR;\n"
           "hetero;\n"
           "fit TOTEMP / ols data=longley;\n");
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    const e2e::Result r = ws.run("m.mdl --output csv --threads " + std::to_string(threads));
    ASSERT_EQ(r.status, 0) << r.err;
    // The fit itself: the certified least-squares estimates of these data.
    const e2e::Table est = e2e::table(r.out, "ParameterEstimates OLS 0");
    ASSERT_EQ(est.rows.size(), 7u) << r.out;
    EXPECT_NEAR(est.at(0, "Estimate"), -3482258.63459582, 1e-6 * 3482258.63459582);
    EXPECT_NEAR(est.at(6, "Estimate"), 1829.15146461355, 1e-6 * 1829.15146461355);
    const e2e::Table t = e2e::table(r.out, "HeteroTest OLS 0");
    ASSERT_EQ(t.rows.size(), 1u) << r.out;
    EXPECT_NEAR(t.at(0, "Statistic"), 16.0, 1e-6);
    EXPECT_EQ(t.at(0, "DF"), 15.0);
    EXPECT_NEAR(t.at(0, "ProbChiSq"), chisqupper(16.0, 15.0), 1e-9);
  }
}

// Breusch-Pagan on more listed variables than rows: 7 rows, 30 variables and
// the constant.  The variables are powers of a row's index and its sines,
// so that every 7 of the columns are independent.
TEST(WideAuxiliary, BreuschPaganListsMoreVariablesThanRows) {
  struct Case {
    const char* name;
    int rows;
    int vars;
  };
  const Case cases[] = {{"more variables than rows", 7, 30}, {"as many columns as rows", 7, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Workspace ws;
    std::ostringstream csv, list;
    csv.precision(17);
    csv << "x,y";
    for (int j = 1; j <= c.vars; ++j) {
      csv << ",z" << j;
      list << " z" << j;
    }
    csv << "\n";
    for (int t = 0; t < c.rows; ++t) {
      const double x = 0.5 * t + std::sin(3.0 * t);
      csv << x << "," << 1.0 + 2.0 * x + std::cos(5.0 * t) * (1.0 + 0.3 * t);
      for (int j = 1; j <= c.vars; ++j) csv << "," << (j % 2 == 1 ? std::pow(0.4 * t + 1.0, (j + 1) / 2) : std::sin(1.3 * j * t));
      csv << "\n";
    }
    ws.write("d.csv", csv.str());
    ws.write("m.mdl", "parms a b;\ny = a + b * x;\nhetero" + list.str() + " / bp;\nhetero;\nfit y / data=d;\n");
    const e2e::Result r = ws.run("m.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table t = e2e::table(r.out, "HeteroTest OLS 0");
    ASSERT_EQ(t.rows.size(), 2u) << r.out;
    // Breusch-Pagan: the variables and the constant span the 7 rows.
    EXPECT_NEAR(t.at(0, "Statistic"), double(c.rows), 1e-6);
    EXPECT_EQ(t.at(0, "DF"), double(c.rows - 1));
    // White: 1, x and x^2 on 7 rows, fewer columns than rows, still a number.
    EXPECT_GE(t.at(1, "Statistic"), 0.0);
    EXPECT_EQ(t.at(1, "DF"), 2.0);
  }
}

}  // namespace
