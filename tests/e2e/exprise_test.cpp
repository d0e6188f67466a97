// The bundled certified nonlinear least-squares problem (an exponential rise
// to a ceiling, 14 observations) fitted from the command line from each of
// its two certified starts, against the certified values; and an exponential
// growth fitted from a start far from its data, which must reach the least-
// squares estimates or say that it did not converge.
#include "e2e.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::readfile;

using e2e::cell;

TEST(CertifiedNonlinearFit, BothStartsReachTheCertifiedValues) {
  char tmpl[] = "/tmp/ombexXXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path example = fs::path(OMBRIX_EXAMPLES) / "exprise";
  fs::copy_file(example / "exprise.csv", dir / "exprise.csv");
  const std::string program = readfile(example / "exprise.mdl");
  struct Start {
    const char* from;
    const char* to;
  };
  for (const Start& s : {Start{"b1 500 b2 0.0001", "b1 500 b2 0.0001"}, Start{"b1 500 b2 0.0001", "b1 250 b2 0.0005"}}) {
    SCOPED_TRACE(s.to);
    const std::string text = std::regex_replace(program, std::regex(s.from), s.to);
    ASSERT_NE(text.find(s.to), std::string::npos);
    std::ofstream(dir / "p.mdl") << text;
    const std::string cmd = "cd '" + dir.string() + "' && " + OMBRIX_CLI + " p.mdl --output csv >out.txt 2>err.txt";
    const int raw = std::system(cmd.c_str());
    ASSERT_EQ(e2e::exitstatus(raw), 0) << readfile(dir / "err.txt");
    const std::string out = e2e::readout(dir / "out.txt");
    // estimates, standard errors and the residual sum of squares, to nine digits
    auto near = [](double got, double want) { EXPECT_NEAR(got, want, 1e-9 * std::fabs(want)); };
    near(cell(out, "B1", 1), 2.3894212918e+02);
    near(cell(out, "B2", 1), 5.5015643181e-04);
    near(cell(out, "B1", 2), 2.7070075241e+00);
    near(cell(out, "B2", 2), 7.2668688436e-06);
    near(cell(out, "Y", 3), 1.2455138894e-01);
  }
  fs::remove_all(dir);
}

// The active-set choice of the optimization service from a grid of starts
// about the certified ones.  Its first step from some of them goes far out,
// where exp(-b2 x) overflows: that trial point must be stepped back from, not
// end the run with a floating-point error (it once did from 300/0.0005 and
// 500/0.001, where every other optimizer reached the estimates).
TEST(CertifiedNonlinearFit, ActiveSetFromAGridOfStarts) {
  e2e::Workspace ws;
  fs::copy_file(fs::path(OMBRIX_EXAMPLES) / "exprise" / "exprise.csv", ws.dir / "exprise.csv");
  for (const char* b1 : {"100", "300", "500", "1000"}) {
    for (const char* b2 : {"0.0001", "0.0005", "0.001", "0.002"}) {
      const std::string start = std::string("b1 ") + b1 + " b2 " + b2;
      SCOPED_TRACE(start);
      ws.write("p.mdl", "parms " + start +
                            ";\ny = b1 * (1 - exp(-b2 * x));\nfit y / data=exprise converge=1e-9 optimizer=vexo "
                            "activeset;\n");
      const e2e::Result r = ws.run("p.mdl --output csv");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
      EXPECT_NEAR(cell(r.out, "B1", 1), 2.3894212918e+02, 1e-7 * 2.3894212918e+02);
      EXPECT_NEAR(cell(r.out, "B2", 1), 5.5015643181e-04, 1e-7 * 5.5015643181e-04);
    }
  }
}

// y = a exp(b x) on y_t = 2 exp(x_t / 2) + sin(3.7 t) / 10, n points evenly
// over [0, xmax], fitted from a = 1, b = 10.  On [0, 3] the start's
// predictions are a million times the data, yet the fit reaches the least-
// squares estimates, computed here by Gauss-Newton steps from (2, 0.5).  On
// [0, 10] and [0, 20] the start lies on a plateau where a vanishes and b no
// longer matters (the objective tends to the mean square of the data and its
// gradient to 0): the run may not reach the estimates, but then it must not
// say it did, and it must say why it stopped.  The
// fault this guards: a run that stopped where its objective had fallen 24
// orders below the start's was called an exact fit, converged, at estimates
// far from the data (or at the start values), its own convergence measure far
// above CONVERGE=.
TEST(FarStart, ConvergesToTheEstimatesOrSaysItDidNot) {
  struct Case {
    const char* name;
    double xmax;
    int n;
    bool reaches;  // the run is expected to reach the estimates
  };
  const Case cases[] = {
      {"data on [0, 3]", 3.0, 30, true}, {"data on [0, 10]", 10.0, 40, false}, {"data on [0, 20]", 20.0, 40, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Workspace ws;
    std::vector<double> x, y;
    std::string csv = "x,y\n";
    for (int t = 0; t < c.n; ++t) {
      char row[80];
      std::snprintf(row, sizeof row, "%.17g,%.17g\n", c.xmax * t / (c.n - 1),
                    2.0 * std::exp(0.5 * c.xmax * t / (c.n - 1)) + 0.1 * std::sin(3.7 * t));
      csv += row;
      double v[2];
      std::sscanf(row, "%lf,%lf", &v[0], &v[1]);
      x.push_back(v[0]);
      y.push_back(v[1]);
    }
    ws.write("d.csv", csv);
    ws.write("p.mdl", "parms a 1 b 10;\ny = a * exp(b * x);\nfit y / data=d converge=1e-8;\n");
    const e2e::Result r = ws.run("p.mdl --output csv");

    // The least-squares estimates: Gauss-Newton from near the data's own
    // values, solving the 2x2 normal equations in closed form.
    double a = 2.0, b = 0.5;
    for (int it = 0; it < 50; ++it) {
      double jj[3] = {0, 0, 0}, jr[2] = {0, 0};
      for (size_t t = 0; t < x.size(); ++t) {
        const double e = std::exp(b * x[t]), res = y[t] - a * e, ja = e, jb = a * x[t] * e;
        jj[0] += ja * ja, jj[1] += ja * jb, jj[2] += jb * jb;
        jr[0] += ja * res, jr[1] += jb * res;
      }
      const double det = jj[0] * jj[2] - jj[1] * jj[1];
      a += (jj[2] * jr[0] - jj[1] * jr[1]) / det;
      b += (jj[0] * jr[1] - jj[1] * jr[0]) / det;
    }

    const double measure = cell(r.out, "Relative Objective Decrease", 1);
    if (r.status == 0) {
      EXPECT_NE(r.out.find("Converged."), std::string::npos) << r.out;
      EXPECT_LT(measure, 1e-8);
      EXPECT_NEAR(cell(r.out, "A", 1), a, 1e-7 * std::fabs(a));
      EXPECT_NEAR(cell(r.out, "B", 1), b, 1e-7 * std::fabs(b));
    } else {
      EXPECT_EQ(r.status, 7) << r.err;
      EXPECT_NE(r.err.find("The OLS estimation did not converge."), std::string::npos) << r.err;
      // and why it stopped
      const bool why = r.err.find("The OLS stage reached its iteration limit.") != std::string::npos ||
                       r.err.find("The OLS estimation stopped where no step from its last estimates reduced the "
                                  "objective.") != std::string::npos ||
                       r.err.find("The OLS estimation stopped where no search direction could be formed from its "
                                  "last estimates.") != std::string::npos;
      EXPECT_TRUE(why) << r.err;
    }
    if (c.reaches) { EXPECT_EQ(r.status, 0) << r.err << r.out; }
    // Gauss steps were asked for (by default): a run that went on with
    // Marquardt steps says so.
    const e2e::Table summary = e2e::table(r.out, "MinSummary OLS 0");
    for (const auto& row : summary.rows)
      if (row.size() > 1 && row[0] == "Method" && row[1] != "Gauss") {
        EXPECT_EQ(row[1], "Marquardt");
        EXPECT_NE(r.err.find("The OLS estimation took Marquardt steps after a Gauss step failed."), std::string::npos)
            << r.err;
      }
  }
}

// A slow exponential growth on x = 0, 0.1, ..., 2.9 with a wiggle: the CSV
// text, and the values as the program reads them back from it.
std::string growthdata(std::vector<double>* x, std::vector<double>* y) {
  std::string csv = "x,y\n";
  for (int t = 0; t < 30; ++t) {
    char row[80];
    std::snprintf(row, sizeof row, "%.17g,%.17g\n", 0.1 * t, 2.0 * std::exp(0.05 * t) + 0.1 * std::sin(3.7 * t));
    csv += row;
    double v[2];
    std::sscanf(row, "%lf,%lf", &v[0], &v[1]);
    x->push_back(v[0]);
    y->push_back(v[1]);
  }
  return csv;
}

// Starts so far out that the model's values overflow on part of the data:
// the rows whose prediction or derivatives at the estimates are beyond the
// bound of the cross-products (2.6196213420787266e101) are not used, and the
// run says how many, a count taken here from the printed estimates.
TEST(FarStart, RowsLostToOverflowAtTheEstimatesAreCounted) {
  struct Case {
    double bstart;
    bool loses;  // some rows overflow at the start already
  };
  const Case cases[] = {{80.0, false}, {100.0, true}, {200.0, true}};
  std::vector<double> x, y;
  const std::string csv = growthdata(&x, &y);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bstart);
    e2e::Workspace ws;
    ws.write("d.csv", csv);
    ws.write("p.mdl", "parms a 1 b " + std::to_string(c.bstart) + ";\ny = a * exp(b * x);\nfit y / data=d;\n");
    const e2e::Result r = ws.run("p.mdl --output csv");
    const double a = cell(r.out, "A", 1), b = cell(r.out, "B", 1);
    const double bound = 2.6196213420787266e101;
    long long lost = 0;
    for (double xt : x) {
      const double e = std::exp(b * xt);
      if (!(e < bound) || !(std::fabs(a * e) < bound) || !(std::fabs(a * xt * e) < bound)) ++lost;
    }
    EXPECT_EQ(cell(r.out, "Observations Missing", 1), double(lost)) << r.out;
    const std::string warning = " observations were not used by the OLS estimation: at its estimates";
    if (lost > 0) {
      EXPECT_NE(r.err.find(std::to_string(lost) + warning), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err.find(warning), std::string::npos) << r.err;
    }
    if (c.loses) { EXPECT_GT(lost, 0); }
  }
}

// y = a exp(b x) on x = 0, 0.1, ..., 2.9 with y_t = 2 exp(x_t / 2) plus a
// little noise.  From b = 80 the coefficient's column exp(80 x) outweighs the
// rate's by a hundred orders, so the rate's pivot is dropped as dependent
// although moving it alone lowers the objective by most of its value; the run
// once stopped there after two iterations, "Converged." with exit status 0,
// A = 1.5e-100, B = 80 and an R-square of -4.9.  It must reach the least-
// squares estimates or say that it did not converge; from starts the fit can
// be reached from it must reach them, checked against Gauss-Newton steps
// computed here.
TEST(FarStart, ADroppedRateWithItsGradientLeftDoesNotConverge) {
  std::vector<double> x, y;
  const std::string csv = growthdata(&x, &y);
  // The least-squares estimates: Gauss-Newton from near the data's own values.
  double a = 2.0, b = 0.5, ssr = 0.0;
  for (int it = 0; it < 50; ++it) {
    double jj[3] = {0, 0, 0}, jr[2] = {0, 0};
    ssr = 0.0;
    for (size_t t = 0; t < x.size(); ++t) {
      const double e = std::exp(b * x[t]), res = y[t] - a * e, ja = e, jb = a * x[t] * e;
      jj[0] += ja * ja, jj[1] += ja * jb, jj[2] += jb * jb;
      jr[0] += ja * res, jr[1] += jb * res;
      ssr += res * res;
    }
    const double det = jj[0] * jj[2] - jj[1] * jj[1];
    a += (jj[2] * jr[0] - jj[1] * jr[1]) / det;
    b += (jj[0] * jr[1] - jj[1] * jr[0]) / det;
  }
  ASSERT_NEAR(a, 2.0, 0.1);
  ASSERT_NEAR(b, 0.5, 0.05);
  // The far starts with the default criterion (a tight one sees the gradient
  // left in the rate by itself); the near ones with a tight one, so that the
  // estimates can be checked closely.
  struct Start {
    const char* parms;
    const char* options;
    bool reaches;
  };
  for (const Start& s : {Start{"a 1 b 80", "", false}, Start{"a 1 b 40", "", false},
                         Start{"a 1 b 1", " converge=1e-8", true}, Start{"a 5 b 0.1", " converge=1e-8", true}}) {
    SCOPED_TRACE(s.parms);
    e2e::Workspace ws;
    ws.write("e.csv", csv);
    ws.write("p.mdl", std::string("parms ") + s.parms + ";\ny = a * exp(b * x);\nfit y / data=e" + s.options + ";\n");
    const e2e::Result r = ws.run("p.mdl --output csv");
    if (s.reaches) { ASSERT_EQ(r.status, 0) << r.err << r.out; }
    if (r.status == 0) {
      // to the criterion's accuracy: 1e-3 lets the estimates be a few parts
      // in ten thousand off, 1e-8 a few in a hundred million
      const double tol = *s.options == '\0' ? 1e-3 : 1e-6;
      EXPECT_NE(r.out.find("Converged."), std::string::npos) << r.out;
      EXPECT_NEAR(cell(r.out, "A", 1), a, tol * std::fabs(a)) << r.out;
      EXPECT_NEAR(cell(r.out, "B", 1), b, tol * std::fabs(b)) << r.out;
      EXPECT_NEAR(cell(r.out, "Y", 3), ssr, tol * ssr) << r.out;
    } else {
      EXPECT_EQ(r.status, 7) << r.err;
      EXPECT_EQ(r.out.find("Converged."), std::string::npos) << r.out;
      EXPECT_NE(r.err.find("The OLS estimation did not converge."), std::string::npos) << r.err;
    }
  }
}

}  // namespace
