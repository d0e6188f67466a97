// Second derivatives from the program (HESSTYPE=1) on the exponential rise to
// a ceiling: the same estimates as the cross-product fit, and standard
// errors from the exact Hessian of the sum of squares, which the test forms
// itself by central differences of the analytic gradient.
#include "e2e.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::readfile;

struct Deriv2Data {
  std::vector<double> x, y;
  bool weighted = false;  // each observation weighs x
  double w(size_t i) const { return weighted ? x[i] : 1.0; }
};

// Gradient of half the sum of squares of y - b1 (1 - exp(-b2 x)).
std::array<double, 2> halfgradient(const Deriv2Data& d, const std::array<double, 2>& b) {
  std::array<double, 2> g{0.0, 0.0};
  for (size_t i = 0; i < d.x.size(); ++i) {
    const double e = std::exp(-b[1] * d.x[i]);
    const double r = d.y[i] - b[0] * (1.0 - e);
    g[0] -= d.w(i) * r * (1.0 - e);
    g[1] -= d.w(i) * r * b[0] * d.x[i] * e;
  }
  return g;
}

double sse(const Deriv2Data& d, const std::array<double, 2>& b) {
  double s = 0.0;
  for (size_t i = 0; i < d.x.size(); ++i) {
    const double r = d.y[i] - b[0] * (1.0 - std::exp(-b[1] * d.x[i]));
    s += d.w(i) * r * r;
  }
  return s;
}

struct FitResult {
  std::array<double, 2> est{}, se{};
  double sse = 0.0;
};

FitResult fit(const fs::path& dir, const std::string& program) {
  std::ofstream(dir / "p.mdl") << program;
  const std::string cmd = "cd '" + dir.string() + "' && " + OMBRIX_CLI + " p.mdl --output csv >out.txt 2>err.txt";
  const int raw = std::system(cmd.c_str());
  FitResult r;
  EXPECT_EQ(e2e::exitstatus(raw), 0) << readfile(dir / "err.txt") << e2e::readout(dir / "out.txt");
  const std::string out = e2e::readout(dir / "out.txt");
  const e2e::Table t = e2e::table(out, "ParameterEstimates OLS 0");
  EXPECT_EQ(t.rows.size(), 2u) << out;
  if (t.rows.size() != 2u) return r;
  for (size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(t.rows[k][0], k == 0 ? "B1" : "B2");
    r.est[k] = std::stod(t.rows[k][1]);
    r.se[k] = std::stod(t.rows[k][2]);
  }
  return r;
}

TEST(ProgramSecondDerivatives, ExactHessianOfTheExponentialRise) {
  char tmpl[] = "/tmp/ombd2XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path example = fs::path(OMBRIX_EXAMPLES) / "exprise";
  fs::copy_file(example / "exprise.csv", dir / "exprise.csv");
  const auto csv = e2e::readcsv(example / "exprise.csv");
  const Deriv2Data d{csv.at("x"), csv.at("y")};
  ASSERT_EQ(d.x.size(), 14u);
  const std::string program = readfile(example / "exprise.mdl");
  const std::string option = "converge=1e-9";
  ASSERT_NE(program.find(option), std::string::npos);

  // From the second start the Newton steps reach the estimates to about ten
  // digits, where the objective no longer tells a better point from a worse
  // one; the relative-change criterion there is about 2e-8.
  struct Case {
    const char* start;
    const char* converge;
  };
  for (const Case c : {Case{"b1 500 b2 0.0001", "converge=1e-9"}, Case{"b1 250 b2 0.0005", "converge=1e-7"}}) {
    SCOPED_TRACE(c.start);
    const std::string base = std::regex_replace(program, std::regex("b1 500 b2 0.0001"), c.start);
    const FitResult cross = fit(dir, base);
    const FitResult exact =
        fit(dir, std::regex_replace(base, std::regex(option), std::string(c.converge) + " hesstype=1"));

    // the same estimates as the cross-product fit
    for (size_t k = 0; k < 2; ++k) EXPECT_NEAR(exact.est[k], cross.est[k], 1e-8 * std::fabs(cross.est[k]));

    // the exact Hessian of half the sum of squares at the estimates
    const std::array<double, 2> b = exact.est;
    double h[2][2];
    for (int j = 0; j < 2; ++j) {
      const double step = 1e-5 * std::fabs(b[j]);
      std::array<double, 2> up = b, down = b;
      up[j] += step;
      down[j] -= step;
      const auto gu = halfgradient(d, up), gd = halfgradient(d, down);
      for (int i = 0; i < 2; ++i) h[i][j] = (gu[i] - gd[i]) / (2 * step);
    }
    const double hs = 0.5 * (h[0][1] + h[1][0]);
    const double det = h[0][0] * h[1][1] - hs * hs;
    ASSERT_GT(det, 0.0);
    const double s2 = sse(d, b) / (14 - 2);
    const double se1 = std::sqrt(s2 * h[1][1] / det), se2 = std::sqrt(s2 * h[0][0] / det);
    EXPECT_NEAR(exact.se[0], se1, 1e-6 * se1);
    EXPECT_NEAR(exact.se[1], se2, 1e-6 * se2);
    // and they differ from the cross-product ones by the residual term
    EXPECT_GT(std::fabs(exact.se[0] - cross.se[0]), 1e-4 * cross.se[0]);
  }
  fs::remove_all(dir);
}

// The option takes 0 or 1 only.
TEST(ProgramSecondDerivatives, OptionOutOfRangeIsRefused) {
  char tmpl[] = "/tmp/ombd2XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path example = fs::path(OMBRIX_EXAMPLES) / "exprise";
  fs::copy_file(example / "exprise.csv", dir / "exprise.csv");
  const std::string program = std::regex_replace(readfile(example / "exprise.mdl"), std::regex("converge=1e-9"),
                                                 "converge=1e-9 hesstype=2");
  std::ofstream(dir / "p.mdl") << program;
  const std::string cmd = "cd '" + dir.string() + "' && " + OMBRIX_CLI + " p.mdl --output csv >out.txt 2>err.txt";
  EXPECT_NE(e2e::exitstatus(std::system(cmd.c_str())), 0);
  EXPECT_NE(readfile(dir / "err.txt").find("HESSTYPE"), std::string::npos) << readfile(dir / "err.txt");
  fs::remove_all(dir);
}

}  // namespace

namespace {

// Standard errors s^2 H^-1 from the Hessian of half the (weighted) sum of
// squares at b; exact: by differences of the gradient, else J'WJ.
std::array<double, 2> stderrs(const Deriv2Data& d, const std::array<double, 2>& b, bool exact) {
  double h[2][2] = {{0, 0}, {0, 0}};
  if (exact) {
    for (int j = 0; j < 2; ++j) {
      const double step = 1e-5 * std::fabs(b[j]);
      std::array<double, 2> up = b, down = b;
      up[j] += step;
      down[j] -= step;
      const auto gu = halfgradient(d, up), gd = halfgradient(d, down);
      for (int i = 0; i < 2; ++i) h[i][j] = (gu[i] - gd[i]) / (2 * step);
    }
  } else {
    for (size_t t = 0; t < d.x.size(); ++t) {
      const double e = std::exp(-b[1] * d.x[t]);
      const double j0 = 1.0 - e, j1 = b[0] * d.x[t] * e;
      h[0][0] += d.w(t) * j0 * j0;
      h[0][1] += d.w(t) * j0 * j1;
      h[1][1] += d.w(t) * j1 * j1;
    }
    h[1][0] = h[0][1];
  }
  const double hs = 0.5 * (h[0][1] + h[1][0]);
  const double det = h[0][0] * h[1][1] - hs * hs;
  EXPECT_GT(det, 0.0);
  const double s2 = sse(d, b) / (static_cast<double>(d.x.size()) - 2);
  return {std::sqrt(s2 * h[1][1] / det), std::sqrt(s2 * h[0][0] / det)};
}

// With observation weights (_WEIGHT_) the residual term carries the weights as the
// cross-products do.
TEST(ProgramSecondDerivatives, WeightedFitUsesTheWeightedHessian) {
  char tmpl[] = "/tmp/ombd2XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path example = fs::path(OMBRIX_EXAMPLES) / "exprise";
  fs::copy_file(example / "exprise.csv", dir / "exprise.csv");
  const auto csv = e2e::readcsv(example / "exprise.csv");
  Deriv2Data d{csv.at("x"), csv.at("y")};
  d.weighted = true;
  // from the second start: far from the estimates the exact Hessian is not
  // positive definite and the Newton iterations crawl
  const std::string program = std::regex_replace(
      std::regex_replace(readfile(example / "exprise.mdl"), std::regex("fit y"), "_weight_ = x;\nfit y"),
      std::regex("b1 500 b2 0.0001"), "b1 250 b2 0.0005");
  const FitResult cross = fit(dir, program);
  const FitResult exact = fit(dir, std::regex_replace(program, std::regex("converge=1e-9"), "converge=1e-7 hesstype=1"));
  for (size_t k = 0; k < 2; ++k) EXPECT_NEAR(exact.est[k], cross.est[k], 1e-8 * std::fabs(cross.est[k]));
  // the cross-product fit confirms the weighting of s^2 and of J'WJ
  const auto gn = stderrs(d, cross.est, false);
  const auto newton = stderrs(d, exact.est, true);
  for (size_t k = 0; k < 2; ++k) {
    EXPECT_NEAR(cross.se[k], gn[k], 1e-6 * gn[k]);
    EXPECT_NEAR(exact.se[k], newton[k], 1e-6 * newton[k]);
  }
  fs::remove_all(dir);
}

}  // namespace

namespace {

// Instrumental methods take the program's second derivatives too: 2SLS of
// the exponential rise with the option reaches the cross-product estimates.
TEST(ProgramSecondDerivatives, InstrumentalMethodReachesTheSameEstimates) {
  char tmpl[] = "/tmp/ombd2XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path example = fs::path(OMBRIX_EXAMPLES) / "exprise";
  fs::copy_file(example / "exprise.csv", dir / "exprise.csv");
  const std::string base = std::regex_replace(
      std::regex_replace(readfile(example / "exprise.mdl"), std::regex("b1 500 b2 0.0001"), "b1 250 b2 0.0005"),
      std::regex("fit y /"), "xx = x * x;\ninstruments x xx;\nfit y / 2sls");
  std::vector<double> est[2];
  for (int second = 0; second < 2; ++second) {
    std::ofstream(dir / "p.mdl") << (second != 0 ? std::regex_replace(base, std::regex("converge=1e-9"),
                                                                       "converge=1e-7 hesstype=1")
                                                 : std::regex_replace(base, std::regex("converge=1e-9"), "converge=1e-7"));
    const std::string cmd = "cd '" + dir.string() + "' && " + OMBRIX_CLI + " p.mdl --output csv >out.txt 2>err.txt";
    EXPECT_EQ(e2e::exitstatus(std::system(cmd.c_str())), 0) << readfile(dir / "err.txt");
    const e2e::Table t = e2e::table(e2e::readout(dir / "out.txt"), "ParameterEstimates 2SLS 0");
    ASSERT_EQ(t.rows.size(), 2u) << e2e::readout(dir / "out.txt");
    for (const auto& row : t.rows) est[second].push_back(std::stod(row.at(1)));
  }
  for (size_t k = 0; k < 2; ++k) EXPECT_NEAR(est[1][k], est[0][k], 1e-6 * std::fabs(est[0][k]));
  fs::remove_all(dir);
}

}  // namespace

namespace {

// A system of a nonlinear and a linear equation: OLS and SUR with the
// program's second derivatives reach the cross-product estimates, and under
// OLS the linear equation, whose second derivatives are all zero, keeps its
// standard errors.
TEST(ProgramSecondDerivatives, SystemReachesTheSameEstimates) {
  char tmpl[] = "/tmp/ombd2XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path example = fs::path(OMBRIX_EXAMPLES) / "exprise";
  const auto csv = e2e::readcsv(example / "exprise.csv");
  {
    std::ofstream out(dir / "sys.csv");
    out << "x,y,z\n";
    const std::vector<double>& x = csv.at("x");
    for (size_t i = 0; i < x.size(); ++i)
      out << x[i] << "," << csv.at("y")[i] << "," << 0.3 * x[i] + 1e-4 * x[i] * x[i] + (i % 3 == 0 ? 0.7 : -0.4) << "\n";
  }
  const std::string base =
      "parms b1 250 b2 0.0005 c 0.2 d 0;\n"
      "y = b1 * (1 - exp(-b2 * x));\n"
      "z = c * x + d * x * x;\n"
      "fit y z / ols sur data=sys converge=1e-7";
  auto run = [&](const std::string& program, std::string* out) {
    std::ofstream(dir / "s.mdl") << program << ";\n";
    const std::string cmd = "cd '" + dir.string() + "' && " + OMBRIX_CLI + " s.mdl --output csv >out.txt 2>err.txt";
    EXPECT_EQ(e2e::exitstatus(std::system(cmd.c_str())), 0) << readfile(dir / "err.txt");
    *out = e2e::readout(dir / "out.txt");
  };
  std::string cross, exact;
  run(base, &cross);
  run(base + " hesstype=1", &exact);
  for (const char* title : {"ParameterEstimates OLS 0", "ParameterEstimates SUR 0"}) {
    SCOPED_TRACE(title);
    const e2e::Table a = e2e::table(cross, title), b = e2e::table(exact, title);
    ASSERT_EQ(a.rows.size(), 4u) << cross;
    ASSERT_EQ(b.rows.size(), 4u) << exact;
    for (size_t k = 0; k < 4; ++k) {
      SCOPED_TRACE(a.rows[k][0]);
      EXPECT_EQ(b.rows[k][0], a.rows[k][0]);
      const double ea = std::stod(a.rows[k][1]), eb = std::stod(b.rows[k][1]);
      EXPECT_NEAR(eb, ea, 1e-6 * std::fabs(ea) + 1e-12);
      // equation by equation (OLS) the linear equation's block is the same;
      // SUR couples it to the other equation through S^-1
      if (std::string(title).find("OLS") != std::string::npos && (a.rows[k][0] == "C" || a.rows[k][0] == "D")) {
        const double sa = std::stod(a.rows[k][2]), sb = std::stod(b.rows[k][2]);
        EXPECT_NEAR(sb, sa, 1e-6 * sa);
      }
    }
  }
  fs::remove_all(dir);
}

}  // namespace
