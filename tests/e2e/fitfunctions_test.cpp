// A FIT through the functions whose derivatives the language gives in every
// argument: TRIGAMMA at negative arguments and the degrees of freedom of the
// t, chi-square and F distribution functions are estimated; a function
// with no derivative in a parameter is named with its place, and the run
// ends with errors instead of fitting without it.
#include "e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Data made by the program itself at the parameter a0 (no noise), then the
// fit from another start: the estimate is a0.
struct FitCase {
  const char* expr;  // of the parameter, written @
  double a0, start;
};

TEST(FitThroughFunctions, TrigammaAndDegreesOfFreedomAreEstimated) {
  const FitCase cases[] = {
      {"trigamma(@ + 0.2 * x)", -1.5, -1.45},   // the reflection's side
      {"trigamma(@ + x)", 2.5, 3.0},
      {"probt(x, @)", 4.0, 7.0},                 // the t's degrees of freedom
      {"probchi(2 + x, @)", 3.0, 5.0},
      {"probf(1.5 + x, 3, @)", 6.0, 9.0},
  };
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  {
    std::ofstream d(dir / "d.csv");
    d << "id,x\n";
    for (int i = 0; i < 15; ++i) d << i + 1 << "," << e2e::number(-1 + i / 7.0) << "\n";
  }
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.expr);
    auto with = [&](const std::string& u) {
      std::string e = c.expr;
      e.replace(e.find('@'), 1, u);
      return e;
    };
    const std::string made = with("(" + e2e::number(c.a0) + ")");
    const e2e::ProgramRun data = e2e::runprogram(dir, "id id;\ny = " + made + ";\nsolve y / onepass data=d out=o;\n");
    ASSERT_EQ(data.status, 0) << data.err;
    {
      std::ofstream f(dir / "f.csv");
      f << "x,y\n";
      for (int i = 0; i < 15; ++i) f << e2e::number(-1 + i / 7.0) << "," << e2e::number(data.num.at("Y")[i]) << "\n";
    }
    const e2e::ProgramRun fit = e2e::runprogram(
        dir, "parms a " + e2e::number(c.start) + ";\ny = " + with("a") + ";\nfit y / data=f outest=e;\n");
    ASSERT_EQ(fit.status, 0) << fit.err;
    EXPECT_EQ(fit.err.find("no analytic derivative"), std::string::npos) << fit.err;
    std::vector<std::string> rows;
    std::ifstream est(dir / "e.csv");
    for (std::string line; std::getline(est, line);) rows.push_back(line);
    ASSERT_GE(rows.size(), 2u);
    const std::vector<std::string> names = e2e::split(rows[0]), values = e2e::split(rows[1]);
    const auto at = std::find(names.begin(), names.end(), "A");
    ASSERT_NE(at, names.end()) << rows[0];
    EXPECT_NEAR(std::strtod(values[static_cast<size_t>(at - names.begin())].c_str(), nullptr), c.a0, 1e-7 * std::fabs(c.a0));
  }
}

// COALESCE has no derivative in a parameter: the warning names it with the
// line and column of its call, and the estimation, which cannot use an
// observation without its derivatives, ends the run with errors.
TEST(FitThroughFunctions, AFunctionWithoutDerivativeIsNamedWithItsPlace) {
  const e2e::TempDir scratch;
  std::ofstream(scratch.path / "d.csv") << "x,y\n1,2\n2,4.1\n3,5.9\n4,8.2\n";
  const e2e::ProgramRun run = e2e::runprogram(scratch.path, "parms a 1;\ny = 0.5 +\n    coalesce(a * x, 1);\nfit y / data=d;\n");
  EXPECT_EQ(run.status, 7) << run.err;
  EXPECT_NE(run.err.find("WARNING: The function COALESCE (line 3, column 5) has no analytic derivative"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("too few observations"), std::string::npos) << run.err;
}

}  // namespace
