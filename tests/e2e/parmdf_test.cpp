// The degrees of freedom of each parameter in ParameterEstimates: n less
// the mean, over the equations that use the parameter, of the equation's
// model degrees of freedom, where an equation counts each of its parameters
// as 1/m (m the number of equations it stands in).  A parameter shared by
// equations of different size therefore gets a fractional count.  Under
// random effects the covariance parameters take n - p (p all parameters)
// and every other parameter adds the number of random-effects parameters to
// its equations' count.
#include "e2e.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(ParameterDegreesOfFreedom, FollowTheEquationsThatUseEachParameter) {
  e2e::Workspace ws;
  fs::copy_file(fs::path(OMBRIX_FIXTURES) / "seams.csv", ws.dir / "d.csv");
  // A panel of 8 subjects of 5 rows for the random intercept.
  e2e::Noise noise{77};
  std::string panel = "id,x,y\n";
  for (int id = 1; id <= 8; ++id) {
    const double u = 0.8 * noise.normal();
    for (int t = 0; t < 5; ++t)
      panel += std::to_string(id) + "," + std::to_string(t) + "," +
               e2e::number(1.0 + u + 0.5 * t + 0.4 * noise.normal()) + "\n";
  }
  ws.write("p.csv", panel);
  const double n = 60.0, np = 40.0;
  struct Case {
    const char* name;
    std::string program;
    const char* table;
    std::vector<std::pair<std::string, double>> want;
  };
  const Case cases[] = {
      // equation 1 counts a and half of b (1.5), equation 2 c, d and half of
      // b (2.5); b takes their mean
      {"a parameter shared by two equations",
       "parms a b c d;\ny1 = a + b*x1;\ny2 = c + d*z1 + b*x2;\nfit y1 y2 / ols data=d;\n", "ParameterEstimates OLS 0",
       {{"A", n - 1.5}, {"B", n - 2.0}, {"C", n - 2.5}, {"D", n - 2.5}}},
      // the mean parameters n - (2 + 1), the error variance (in no mean
      // equation) n - 1, the random-effects variance n - 4
      {"random effects",
       "parms a 1 b 0.5 s2u 0.5 s2e 0.2;\ny = a + u + b*x;\nh.y = s2e;\nrandom u ~ normal(s2u) / subject=id;\n"
       "fit y / data=p;\n",
       "ParameterEstimates Random Effects 0", {{"A", np - 3.0}, {"B", np - 3.0}, {"S2U", np - 4.0}, {"S2E", np - 1.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ws.write("m.mdl", c.program);
    const e2e::Result r = ws.run("m.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table t = e2e::table(r.out, c.table);
    ASSERT_FALSE(t.rows.empty()) << r.out;
    for (const auto& [parm, df] : c.want) {
      SCOPED_TRACE(parm);
      bool found = false;
      for (size_t i = 0; i < t.rows.size(); ++i)
        if (t.rows[i][0] == parm) {
          found = true;
          EXPECT_EQ(t.at(i, "DF"), df);
        }
      EXPECT_TRUE(found) << r.out;
    }
  }
}

}  // namespace
