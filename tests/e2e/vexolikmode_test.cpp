// A general likelihood under the optimization service: its solves run on the
// service's quasi-Newton approximation, and reach the maximum the built-in
// optimizer finds when driven far past its own criterion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include "e2e.h"

namespace {

namespace fs = std::filesystem;

std::string vexolikmodeexample(const std::string& path) { return e2e::readfile(fs::path(OMBRIX_EXAMPLES) / path); }

// The bivariate t errors of the likelihood example: its degrees of freedom
// NU lie on a flat ridge of the likelihood (standard error 8 for an estimate
// of 12.5), where second derivatives differenced from the gradient stopped
// the solve 4e-8 short in NU at the default criterion.  Every estimate is
// held to 1e-9 relative of the built-in optimizer's at CONVERGE=1e-12.
TEST(GeneralLikelihoodService, TheSolveReachesTheMaximumAlongAFlatDirection) {
  e2e::Workspace ws;
  ws.write("tpair.csv", vexolikmodeexample("lik/tpair.csv"));
  const std::string base = vexolikmodeexample("lik/tpair.mdl");
  const std::string statement = "fit y1 y2 /";
  ASSERT_NE(base.find(statement), std::string::npos) << base;
  const auto variant = [&](const std::string& options) {
    std::string text = base;
    text.replace(text.find(statement), statement.size(), statement + " " + options);
    return text;
  };
  ws.write("builtin.mdl", variant("converge=1e-12 maxiter=5000"));
  const e2e::Result builtin = ws.run("builtin.mdl --output csv --quiet");
  ASSERT_EQ(builtin.status, 0) << builtin.err;
  const e2e::Table want = e2e::table(builtin.out, "ParameterEstimates Likelihood 0");
  ASSERT_EQ(want.rows.size(), 5u) << builtin.out;
  for (const char* choice : {"interiorpoint", "activeset"}) {
    SCOPED_TRACE(choice);
    ws.write("vexo.mdl", variant(std::string("optimizer=vexo ") + choice));
    const e2e::Result r = ws.run("vexo.mdl --output csv --quiet");
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table got = e2e::table(r.out, "ParameterEstimates Likelihood 0");
    ASSERT_EQ(got.rows.size(), 5u) << r.out;
    for (size_t j = 0; j < 5; ++j) {
      SCOPED_TRACE(want.rows[j].at(0));
      const double b = want.at(j, "Estimate");
      EXPECT_NEAR(got.at(j, "Estimate"), b, 1e-9 * std::max(1.0, std::fabs(b)));
      EXPECT_NEAR(got.at(j, "StdErr"), want.at(j, "StdErr"), 1e-6 * want.at(j, "StdErr"));
    }
  }
}

}  // namespace
