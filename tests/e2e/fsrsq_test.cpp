// The first-stage R-square column (FSRSQ) of the instrumental stages: for
// each parameter, the R-square of the regression of the regressor it
// multiplies on all the instruments, computed here by plain matrix algebra
// on a small simultaneous demand and supply system.  A regressor that is an
// instrument itself (the intercept, income) gets 1.
#include "e2e.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Matrix = std::vector<std::vector<double>>;
using Vector = std::vector<double>;

// Demand q = 90 - 0.3 p + 0.3 d + u, supply q = 50 + 0.2 p + 0.25 f + 0.2 t + v:
// the price p clears the market, so it carries both errors.
std::string marketdata() {
  e2e::Noise noise{20261217};
  std::ostringstream csv;
  csv.precision(17);
  csv << "t,d,f,q,p\n";
  for (int t = 1; t <= 20; ++t) {
    const double d = 90.0 + 10.0 * noise.uniform() + t, f = 80.0 + 20.0 * noise.uniform();
    const double u = 2.0 * noise.normal(), v = 2.0 * noise.normal();
    const double p = (90.0 + 0.3 * d + u - 50.0 - 0.25 * f - 0.2 * t - v) / 0.5;
    csv << t << "," << d << "," << f << "," << 90.0 - 0.3 * p + 0.3 * d + u << "," << p << "\n";
  }
  return csv.str();
}

// The centred R-square of the regression of y on the columns x (rows of
// regressors, a constant among them).
double rsquare(const Matrix& x, const Vector& y) {
  const Matrix xt = e2e::transpose(x);
  const Vector b = e2e::mulv(e2e::inverse(e2e::mul(xt, x)), e2e::mulv(xt, y));
  double mean = 0.0;
  for (double v : y) mean += v / double(y.size());
  double sse = 0.0, sst = 0.0;
  for (size_t t = 0; t < y.size(); ++t) {
    const double e = y[t] - e2e::dot(x[t], b);
    sse += e * e;
    sst += (y[t] - mean) * (y[t] - mean);
  }
  return 1.0 - sse / sst;
}

TEST(FirstStageRSquare, IsTheRSquareOfEachRegressorOnTheInstruments) {
  e2e::Workspace ws;
  ws.write("k.csv", marketdata());
  const auto d = e2e::readcsv(ws.dir / "k.csv");
  Matrix z;
  for (size_t t = 0; t < d.at("p").size(); ++t) z.push_back({1.0, d.at("d")[t], d.at("f")[t], d.at("t")[t]});
  const double price = rsquare(z, d.at("p"));
  ASSERT_GT(price, 0.05);
  ASSERT_LT(price, 0.95);

  const std::string demand = "q = a0 + a1*p + a2*d;\n";
  const std::string supply = "q = b0 + b1*p + b2*f + b3*t;\n";
  struct Case {
    const char* name;
    std::string program;
    const char* stage;
    std::vector<std::pair<std::string, double>> want;  // parameter and its first-stage R-square
  };
  const Case cases[] = {
      {"demand by 2SLS", "parms a0 a1 a2;\n" + demand + "instruments d f t;\nfit q / 2sls fsrsq data=k;\n", "2SLS",
       {{"A0", 1.0}, {"A1", price}, {"A2", 1.0}}},
      // The price in both equations of a system: each coefficient's own
      // regressor, the same regression.
      {"demand and supply by 3SLS",
       "parms a0 a1 a2 b0 b1 b2 b3;\nendogenous p;\n" + std::string("eq.demand = a0 + a1*p + a2*d - q;\n") +
           "eq.supply = b0 + b1*p + b2*f + b3*t - q;\ninstruments d f t;\nfit demand supply / 3sls fsrsq data=k;\n",
       "3SLS",
       {{"A0", 1.0}, {"A1", price}, {"A2", 1.0}, {"B1", price}, {"B2", 1.0}, {"B3", 1.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ws.write("k.mdl", c.program);
    const e2e::Result r = ws.run("k.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table t = e2e::table(r.out, std::string("ParameterEstimates ") + c.stage + " 0");
    ASSERT_FALSE(t.rows.empty()) << r.out;
    for (const auto& [parm, value] : c.want) {
      SCOPED_TRACE(parm);
      bool found = false;
      for (size_t i = 0; i < t.rows.size(); ++i) {
        if (t.rows[i][0] != parm) continue;
        found = true;
        EXPECT_NEAR(t.at(i, "FsRSq"), value, 1e-9);
      }
      EXPECT_TRUE(found) << r.out;
    }
  }
}

}  // namespace
