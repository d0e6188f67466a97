// Wald confidence limits with the optimization service as the optimizer
// (OPTIMIZER=VEXO) and a BOUNDS limit on the slope of a straight line: an end
// that satisfies the bound is the plain estimate +- z * standard error, an
// end beyond it is missing.  The estimate and its standard error are
// computed here by the closed forms of a straight-line least-squares fit.
//
// The end close to the bound is the case that tells a feasibility check that
// takes a feasible point as it is from one that hands every trial point to
// a zero-objective solve: an interior-point solve pushes its start off a
// nearby bound, and the moved point is then rejected.
#include "e2e.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

double vexofeasiblenormalquantile(double p) {
  double lo = -10.0, hi = 10.0;
  for (int k = 0; k < 200; ++k) {
    const double mid = 0.5 * (lo + hi);
    if (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p) lo = mid;
    else hi = mid;
  }
  return 0.5 * (lo + hi);
}

struct Ends {
  double lower = NAN, upper = NAN;  // NaN: missing
};

Ends wald(const std::string& out, const std::string& parm) {
  const e2e::Table t = e2e::table(out, "ConfInterval1 OLS 0");
  for (const auto& r : t.rows) {
    if (r.empty() || r[0] != parm) continue;
    auto num = [&](size_t k) { return k < r.size() && !r[k].empty() ? std::stod(r[k]) : NAN; };
    return Ends{num(2), num(3)};
  }
  ADD_FAILURE() << "no row " << parm << "\n" << out;
  return {};
}

TEST(VexoFeasibility, WaldEndsInsideABoundAreKeptAndEndsBeyondItAreMissing) {
  // 30 points about a line, the noise a fixed irregular sequence.
  std::vector<double> x, y;
  std::ostringstream data;
  data.precision(17);
  data << "x,y\n";
  for (int i = 0; i < 30; ++i) {
    x.push_back(0.3 * i + 0.4 * std::sin(1.9 * i * i + 0.2));
    y.push_back(2.0 + 0.6 * x.back() + 0.5 * std::sin(1.3 * i + 0.27 * i * i) * std::cos(0.7 * i));
    data << x.back() << "," << y.back() << "\n";
  }
  const double n = double(x.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < x.size(); ++i) sx += x[i], sy += y[i], sxx += x[i] * x[i], sxy += x[i] * y[i];
  const double b = (n * sxy - sx * sy) / (n * sxx - sx * sx), a = (sy - b * sx) / n;
  double sse = 0;
  for (size_t i = 0; i < x.size(); ++i) sse += (y[i] - a - b * x[i]) * (y[i] - a - b * x[i]);
  const double se = std::sqrt(sse / (n - 2.0) / (sxx - sx * sx / n));
  const double z = vexofeasiblenormalquantile(0.975), up = b + z * se;

  e2e::Workspace ws;
  ws.write("lin.csv", data.str());
  struct Case {
    const char* name;
    double ceiling;    // BOUNDS b <= ceiling
    bool upperkept;    // the upper end satisfies the bound
  };
  const Case cases[] = {
      {"the upper end just inside the bound", up + 1e-3 * se, true},
      {"the upper end beyond the bound", b + 0.5 * z * se, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream program;
    program.precision(17);
    program << "parms a b;\ny = a + b * x;\nbounds b <= " << c.ceiling
            << ";\nfit y / data=lin prl=wald optimizer=vexo converge=1e-10;\n";
    ws.write("lin.mdl", program.str());
    const e2e::Result r = ws.run("lin.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    // The fit is the unrestricted one (the bound does not bind at the
    // estimate); the ends are the printed estimate +- z * its standard error.
    const e2e::Table t = e2e::table(r.out, "ParameterEstimates OLS 0");
    ASSERT_EQ(t.rows.size(), 2u) << r.out;
    ASSERT_EQ(t.rows[1].at(0), "B");
    const double est = t.at(1, "Estimate"), stderr_ = t.at(1, "StdErr");
    EXPECT_NEAR(est, b, 1e-4 * se);
    EXPECT_NEAR(stderr_, se, 1e-4 * se);
    const Ends e = wald(r.out, "B");
    EXPECT_NEAR(e.lower, est - z * stderr_, 1e-12 * std::fabs(est) + 1e-12);
    if (c.upperkept) {
      EXPECT_NEAR(e.upper, est + z * stderr_, 1e-12 * std::fabs(est) + 1e-12);
    } else {
      EXPECT_TRUE(std::isnan(e.upper)) << e.upper;
    }
  }
}

}  // namespace
