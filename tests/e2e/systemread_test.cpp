// A fitted equation's variable read by the statements after its equation: a
// fit reads its data there (and in the lags taken there), not its prediction,
// so that a simultaneous system fitted equation by equation gives each
// equation's own least-squares (or two-stage) estimates.  Checked against the
// normal equations solved here, on data made here.
#include "e2e.h"
#include "feedback.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using e2e::Column;
using e2e::leastsquares;
using e2e::twostage;

// The feedback system's rows for these tests.
constexpr uint64_t kSystemreadSeed = 88172645463325252ull;

Column ones(size_t n) { return Column(n, 1.0); }
Column lagged(const Column& c) { return Column(c.begin(), c.end() - 1); }
Column from1(const Column& c) { return Column(c.begin() + 1, c.end()); }

void expectestimates(const std::string& out, const std::string& title, const std::vector<std::string>& names,
                     const Column& want) {
  const e2e::Table t = e2e::table(out, title);
  ASSERT_EQ(t.rows.size(), names.size()) << out;
  for (size_t k = 0; k < names.size(); ++k) {
    ASSERT_EQ(t.rows[k][0], names[k]);
    EXPECT_NEAR(t.at(k, "Estimate"), want[k], 1e-6 * (1 + std::fabs(want[k]))) << names[k];
  }
}

// every equation's model degrees of freedom: the count of its own parameters
void expectmodeldf(const std::string& out, const std::string& title, const std::vector<double>& want) {
  const e2e::Table t = e2e::table(out, title);
  ASSERT_EQ(t.rows.size(), want.size()) << out;
  for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(t.at(k, "ModelDF"), want[k]) << t.rows[k][0];
}

constexpr int kSystemreadObs = 60;

TEST(SystemRead, LeastSquaresOfEachEquationOnTheOthersData) {
  const e2e::FeedbackSystem d(kSystemreadObs, kSystemreadSeed);
  e2e::Workspace w;
  w.write("d.csv", d.csv());
  w.write("m.mdl",
          "parms a b g c e h;\n"
          "y1 = a + b*y2 + g*x1;\n"
          "y2 = c + e*y1 + h*x2;\n"
          "fit y1 y2 / ols data=d;\n");
  const e2e::Result r = w.run("m.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("shared by all equations"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("shared by all equations"), std::string::npos);
  const Column n1 = ones(d.y1.size());
  Column want = leastsquares(d.y1, {n1, d.y2, d.x1});
  for (double v : leastsquares(d.y2, {n1, d.y1, d.x2})) want.push_back(v);
  expectestimates(r.out, "ParameterEstimates OLS 0", {"A", "B", "G", "C", "E", "H"}, want);
  expectmodeldf(r.out, "ResidSummary OLS 0", {3, 3});
}

TEST(SystemRead, TwoStageOfEachEquationOnTheOthersData) {
  const e2e::FeedbackSystem d(kSystemreadObs, kSystemreadSeed);
  e2e::Workspace w;
  w.write("d.csv", d.csv());
  w.write("m.mdl",
          "parms a b g c e h;\n"
          "instruments x1 x2;\n"
          "y1 = a + b*y2 + g*x1;\n"
          "y2 = c + e*y1 + h*x2;\n"
          "fit y1 y2 / 2sls data=d;\n");
  const e2e::Result r = w.run("m.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  const Column n1 = ones(d.y1.size());
  const std::vector<Column> z = {n1, d.x1, d.x2};
  Column want = twostage(d.y1, {n1, d.y2, d.x1}, z);
  for (double v : twostage(d.y2, {n1, d.y1, d.x2}, z)) want.push_back(v);
  expectestimates(r.out, "ParameterEstimates 2SLS 0", {"A", "B", "G", "C", "E", "H"}, want);
  expectmodeldf(r.out, "ResidSummary 2SLS 0", {3, 3});
}

// Programs that each reduce to one least-squares problem per equation: an
// intermediate variable (no data) still carries its computed value, read
// after a fitted equation it reads that equation's data; a lag of a fitted
// variable taken after its equation lags the data.
TEST(SystemRead, IntermediatesAndLagsAfterAFittedEquation) {
  const e2e::FeedbackSystem d(kSystemreadObs, kSystemreadSeed);
  const Column n1 = ones(d.y1.size());
  const Column m1 = ones(d.y1.size() - 1);
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> parms;
    Column want;
  };
  Column both = leastsquares(d.y1, {n1, d.y2, d.x1});
  for (double v : leastsquares(d.y2, {n1, d.y1, d.x2})) both.push_back(v);
  Column lags = leastsquares(from1(d.y1), {m1, lagged(d.y1), from1(d.x1)});
  for (double v : leastsquares(from1(d.y2), {m1, lagged(d.y1), from1(d.x2)})) lags.push_back(v);
  const std::vector<Case> cases = {
      {"intermediate read after the fitted equation",
       "parms a b g c e h;\ny1 = a + b*y2 + g*x1;\nt = c + e*y1;\ny2 = t + h*x2;\nfit y1 y2 / ols data=d;\n",
       {"A", "B", "G", "C", "E", "H"}, both},
      {"intermediate computed before, fitted variable read in it",
       "parms a b g c e h;\nu = b*y2;\ny1 = a + u + g*x1;\ny2 = c + e*y1 + h*x2;\nfit y1 y2 / ols data=d;\n",
       {"A", "B", "G", "C", "E", "H"}, both},
      {"lags of a fitted variable, in its equation and after it",
       "parms a b g c e h;\ny1 = a + b*lag(y1) + g*x1;\ny2 = c + e*lag(y1) + h*x2;\nfit y1 y2 / ols data=d;\n",
       {"A", "B", "G", "C", "E", "H"}, lags},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Workspace w;
    w.write("d.csv", d.csv());
    w.write("m.mdl", c.program);
    const e2e::Result r = w.run("m.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("shared by all equations"), std::string::npos) << r.err;
    expectestimates(r.out, "ParameterEstimates OLS 0", c.parms, c.want);
    expectmodeldf(r.out, "ResidSummary OLS 0", {3, 3});
  }
}

}  // namespace
