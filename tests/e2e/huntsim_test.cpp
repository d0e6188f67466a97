// From the command line: SOLVE runs whose equations are not in normalized
// form.  A SEIDEL sweep moves a variable only through an equation normalized
// for it, so an equation in general form (EQ.name = ...) must not count as
// met because its variable did not change: the run either reaches the root
// (checked here against the closed form) or fails, and never writes the
// starting values as a solution.
#include "e2e.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(HuntSim, SeidelNeverPassesAnUnmetGeneralFormEquation) {
  struct Case {
    const char* name;
    const char* data;
    const char* program;  // solves with SEIDEL; OUT= is o
    // the root of each observation, by variable, computed here
    std::vector<std::map<std::string, double>> root;
  };
  const double s2 = std::sqrt(2.0), s4 = 2.0;
  // x^2 + y^2 = 4a, xy = 1: x^2 = 2a + sqrt(4a^2 - 1), y = 1/x (the root
  // near the data's start).
  auto pair = [](double a) {
    const double x = std::sqrt(2 * a + std::sqrt(4 * a * a - 1));
    return std::map<std::string, double>{{"X", x}, {"Y", 1 / x}};
  };
  const Case cases[] = {
      {"one equation", "x,a\n1,1\n1.5,2\n", "endogenous x;\neq.x = x**2 - 2*a;\nsolve x / seidel data=d out=o;\n",
       {{{"X", s2}}, {{"X", s4}}}},
      {"a nonlinear pair", "x,y,a\n2,0.5,1\n1.5,0.7,2\n",
       "endogenous x y;\neq.x = x**2 + y**2 - 4*a;\neq.y = x*y - 1;\nsolve x y / seidel maxiter=200 data=d out=o;\n",
       {pair(1.0), pair(2.0)}},
      // y normalized, x in general form: x = 2 + (1 + x/2)/4, so x = 18/7
      {"a normalized equation beside one in general form", "x,y\n1,1\n",
       "endogenous x y;\ny = 1 + 0.5*x;\neq.x = x - 2 - 0.25*y;\nsolve x y / seidel data=d out=o;\n",
       {{{"X", 18.0 / 7.0}, {"Y", 1.0 + 9.0 / 7.0}}}},
      {"the same, the general-form variable listed last", "x,y\n1,1\n",
       "endogenous x y;\ny = 1 + 0.5*x;\neq.x = x - 2 - 0.25*y;\nsolve y x / seidel data=d out=o;\n",
       {{{"X", 18.0 / 7.0}, {"Y", 1.0 + 9.0 / 7.0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Workspace ws;
    ws.write("d.csv", c.data);
    ws.write("p.mdl", c.program);
    const e2e::Result r = ws.run("p.mdl --quiet");
    if (r.status != 0) {
      // A failure must say so, and leave no solution behind.
      EXPECT_NE(r.err.find("observation 1"), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(ws.dir / "o.csv"));
      continue;
    }
    const auto out = e2e::readcsv(ws.dir / "o.csv");
    for (size_t i = 0; i < c.root.size(); ++i)
      for (const auto& [name, want] : c.root[i]) {
        ASSERT_EQ(out.at(name).size(), c.root.size()) << name;
        EXPECT_NEAR(out.at(name)[i], want, 1e-6 * (1 + std::fabs(want))) << name << " observation " << i + 1;
      }
  }
}

}  // namespace
