// From the command line: fits whose objective ends at rounding level, where
// a relative measure of progress is noise over noise.  A line through its
// points by OLS, and an exactly identified equation by 2SLS and by GMM (as
// many instruments as parameters: the moments are met exactly), all converge
// to the closed-form estimates.
#include "e2e.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::readfile;

struct Outcome {
  int status = -1;
  std::string out, err;
};

Outcome exactfitfit(const fs::path& dir, const std::string& program) {
  std::ofstream(dir / "p.mdl") << program;
  const std::string cmd = "cd '" + dir.string() + "' && " + OMBRIX_CLI + " p.mdl --output csv >out.txt 2>err.txt";
  Outcome r;
  r.status = e2e::exitstatus(std::system(cmd.c_str()));
  r.out = e2e::readout(dir / "out.txt");
  r.err = readfile(dir / "err.txt");
  return r;
}

TEST(ExactFit, ConvergesToTheClosedFormEstimates) {
  char tmpl[] = "/tmp/ombexactXXXXXX";
  const fs::path dir = mkdtemp(tmpl);

  // x endogenous (it shares u with y), z its one instrument.
  std::mt19937 gen(1214u);
  std::normal_distribution<double> normal;
  std::vector<double> x, y, z, line;
  std::string csv = "x,y,z,line\n";
  for (int i = 0; i < 80; ++i) {
    const double zi = normal(gen), u = normal(gen);
    char row[160];
    std::snprintf(row, sizeof row, "%.17g,%.17g,%.17g,%.17g\n", zi + 0.5 * u, 1.0 + 0.5 * (zi + 0.5 * u) + u, zi,
                  3.0 - 0.25 * (zi + 0.5 * u));
    csv += row;
    double v[4];
    std::sscanf(row, "%lf,%lf,%lf,%lf", &v[0], &v[1], &v[2], &v[3]);
    x.push_back(v[0]);
    y.push_back(v[1]);
    z.push_back(v[2]);
    line.push_back(v[3]);
  }
  std::ofstream(dir / "d.csv") << csv;

  // The instrumental-variable estimates: slope cov(z, y) / cov(z, x).
  const double n = double(x.size());
  double mx = 0, my = 0, mz = 0;
  for (size_t i = 0; i < x.size(); ++i) mx += x[i] / n, my += y[i] / n, mz += z[i] / n;
  double szy = 0, szx = 0;
  for (size_t i = 0; i < x.size(); ++i) szy += (z[i] - mz) * (y[i] - my), szx += (z[i] - mz) * (x[i] - mx);
  const double biv = szy / szx, aiv = my - biv * mx;

  struct Case {
    const char* name;
    const char* program;
    const char* table;
    double a, b;
  };
  const Case cases[] = {
      {"a line through its points", "parms a b;\nline = a + b * x;\nfit line / data=d;\n",
       "ParameterEstimates OLS 0", 3.0, -0.25},
      {"exactly identified 2SLS", "parms a b;\ny = a + b * x;\ninstruments z;\nfit y / 2sls data=d;\n",
       "ParameterEstimates 2SLS 0", aiv, biv},
      // GMM starts from the 2SLS estimates, where its objective is already
      // rounding noise: it has nothing left to do.
      {"exactly identified GMM", "parms a b;\ny = a + b * x;\ninstruments z;\nfit y / gmm data=d;\n",
       "ParameterEstimates GMM 0", aiv, biv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = exactfitfit(dir, c.program);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.err.find("did not converge"), std::string::npos) << r.err;
    const e2e::Table t = e2e::table(r.out, c.table);
    ASSERT_EQ(t.rows.size(), 2u) << r.out;
    EXPECT_NEAR(t.at(0, "Estimate"), c.a, 1e-12 * (1 + std::fabs(c.a)));
    EXPECT_NEAR(t.at(1, "Estimate"), c.b, 1e-12 * (1 + std::fabs(c.b)));
  }
  fs::remove_all(dir);
}

}  // namespace
