// From the command line: ONEPASS on recursive chains written in their
// recursive order, in the reverse order and shuffled, each value checked
// against the chain's closed form; with FORECAST actual values and with
// Monte Carlo errors, against NEWTON; its lags under STATIC, START= and
// DYNAMIC, against their closed form and NEWTON.
#include "e2e.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::readfile;

constexpr int kLinks = 60;

using OnepassOutcome = e2e::ProgramRun;

OnepassOutcome onepasssolve(const fs::path& dir, const std::string& program) { return e2e::runprogram(dir, program); }

// y0 = 0.1 x; y_i = 0.5 y_(i-1) + 0.1 x, its equations in the given order.
std::string chain(const std::vector<int>& order) {
  std::string s;
  for (int i : order)
    s += i == 0 ? "y0 = 0.1 * x;\n" : "y" + std::to_string(i) + " = 0.5 * y" + std::to_string(i - 1) + " + 0.1 * x;\n";
  return s;
}

std::string names() {
  std::string s;
  for (int i = 0; i < kLinks; ++i) s += " y" + std::to_string(i);
  return s;
}

TEST(OnePass, RecursiveChainsInAnyOrderMeetTheClosedForm) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  const std::vector<double> x = {1.0, -3.0, 7.5};
  std::ofstream(dir / "d.csv") << "x\n1\n-3\n7.5\n";
  std::vector<int> inorder(kLinks);
  for (int i = 0; i < kLinks; ++i) inorder[i] = i;
  std::vector<int> reversed(inorder.rbegin(), inorder.rend());
  std::vector<int> shuffled = inorder;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  struct Case {
    const char* name;
    std::vector<int> order;
  };
  const Case cases[] = {{"in order", inorder}, {"reversed", reversed}, {"shuffled", shuffled}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OnepassOutcome r = onepasssolve(dir, chain(c.order) + "solve" + names() + " / onepass data=d out=o;\n");
    ASSERT_EQ(r.status, 0) << r.err;
    for (size_t obs = 0; obs < x.size(); ++obs) {
      // y_i = 0.2 x (1 - 0.5^(i+1))
      for (int i = 0; i < kLinks; ++i) {
        const double exact = 0.2 * x[obs] * (1.0 - std::pow(0.5, i + 1));
        EXPECT_NEAR(r.num.at("Y" + std::to_string(i)).at(obs), exact, 1e-14 * (1 + std::fabs(exact)))
            << "y" << i << " obs " << obs;
      }
    }
  }
}

TEST(OnePass, ActualValuesAndDrawnErrorsReachTheLaterLinks) {
  // With FORECAST, an actual value of y5 replaces its equation, and the links
  // after it start from it; with replications each equation holds with its
  // drawn error, as NEWTON solves it.
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::vector<int> inorder(kLinks);
  for (int i = 0; i < kLinks; ++i) inorder[i] = i;
  std::ofstream(dir / "d.csv") << "x,y5\n1,4\n2,.\n";
  const OnepassOutcome f = onepasssolve(dir, chain(inorder) + "solve" + names() + " / onepass forecast data=d out=o;\n");
  ASSERT_EQ(f.status, 0) << f.err;
  // observation 1: y5 = 4, then y_i = 0.5 y_(i-1) + 0.1
  double y = 4.0;
  for (int i = 6; i < kLinks; ++i) {
    y = 0.5 * y + 0.1;
    EXPECT_NEAR(f.num.at("Y" + std::to_string(i)).at(0), y, 1e-13) << i;
  }
  EXPECT_NEAR(f.num.at("Y5").at(0), 4.0, 0.0);
  EXPECT_NEAR(f.num.at("Y5").at(1), 0.4 * (1.0 - std::pow(0.5, 6)), 1e-14);

  std::string sdata = "_NAME_";
  for (int i = 0; i < kLinks; ++i) sdata += ",y" + std::to_string(i);
  sdata += "\n";
  for (int i = 0; i < kLinks; ++i) {
    sdata += "y" + std::to_string(i);
    for (int j = 0; j < kLinks; ++j) sdata += i == j ? ",0.5" : ",0";
    sdata += "\n";
  }
  std::ofstream(dir / "s.csv") << sdata;
  std::map<std::string, std::vector<double>> by;
  for (const char* method : {"newton", "onepass"}) {
    const OnepassOutcome r = onepasssolve(dir, chain(inorder) + "solve" + names() + " / " + method +
                                     " data=d sdata=s random=3 seed=11 out=o;\n");
    ASSERT_EQ(r.status, 0) << method << r.err;
    by[method] = r.num.at("Y" + std::to_string(kLinks - 1));
  }
  ASSERT_EQ(by["onepass"].size(), 8u);
  for (size_t k = 0; k < by["onepass"].size(); ++k) EXPECT_NEAR(by["onepass"][k], by["newton"][k], 1e-9) << k;
}

TEST(OnePass, LagsComeFromTheDataOrTheSolutionAsUnderNewton) {
  // y1 reads its own lag.  STATIC takes every lag from the data; START=n
  // solves dynamically from observation n on: the lags of the observations
  // up to n come from the data, those after it from the solution; DYNAMIC
  // takes the solution's lags from the second observation on (the first
  // reads the lead-in row).  The program runs in its recursive order and
  // reversed (which takes further passes).
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  const std::vector<double> x1 = {0, 1, -2, 0.5, 3, 1, -1, 2};
  const std::vector<double> x2 = {0, 1, 2, -1, 0.25, 4, 1, 0};
  const std::vector<double> x3 = {0, 1, 1, 2, -3, 0, 5, 1};
  const std::vector<double> y1 = {10, 20, 30, 40, -5, 7, 12.5, 3};
  const size_t rows = x1.size();
  const auto fmt = [](double v) {
    std::ostringstream s;
    s.precision(17);
    s << v;
    return s.str();
  };
  std::string csv = "t,x1,x2,x3,y1,y2,y3\n";
  for (size_t r = 0; r < rows; ++r)
    csv += std::to_string(r + 1) + "," + fmt(x1[r]) + "," + fmt(x2[r]) + "," + fmt(x3[r]) + "," +
           fmt(y1[r]) + ",1,1\n";
  std::ofstream(dir / "d.csv") << csv;
  const std::string eq1 = "y1 = 1 + 0.3*lag(y1) + 0.5*x1;\n";
  const std::string eq2 = "y2 = 2 + 0.6*x2;\n";
  const std::string eq3 = "y3 = y1 + y2 + x3;\n";
  const std::string orders[] = {eq1 + eq2 + eq3, eq3 + eq2 + eq1};
  struct Case {
    const char* option;
    bool dynamic;
    int start;  // the first observation solved dynamically
  };
  const Case cases[] = {{"static", false, 0}, {"start=3", true, 3}, {"start=1", true, 1},
                        {"dynamic", true, 1}, {"start=7", true, 7}};
  for (const std::string& order : orders) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.option) + (order == orders[0] ? " in order" : " reversed"));
      // observation k is row k; row 0 leads in
      std::vector<double> solved(rows, 0.0);
      for (size_t k = 1; k < rows; ++k) {
        const bool fromsolution = c.dynamic && k - 1 >= static_cast<size_t>(c.start) && k - 1 >= 1;
        const double lag = fromsolution ? solved[k - 1] : y1[k - 1];
        solved[k] = 1 + 0.3 * lag + 0.5 * x1[k];
      }
      std::map<std::string, OnepassOutcome> by;
      for (const char* method : {"onepass", "newton"}) {
        by[method] = onepasssolve(dir, "id t;\n" + order + "solve y1 y2 y3 / data=d out=o " + method + " " +
                                           c.option + ";\n");
        ASSERT_EQ(by[method].status, 0) << method << by[method].err;
        ASSERT_EQ(by[method].num.at("Y1").size(), rows - 1) << method;
      }
      const OnepassOutcome& one = by["onepass"];
      const OnepassOutcome& newton = by["newton"];
      for (size_t k = 1; k < rows; ++k) {
        const double y2 = 2 + 0.6 * x2[k];
        const double y3 = solved[k] + y2 + x3[k];
        EXPECT_NEAR(one.num.at("Y1").at(k - 1), solved[k], 1e-13 * (1 + std::fabs(solved[k]))) << "obs " << k;
        EXPECT_NEAR(one.num.at("Y2").at(k - 1), y2, 1e-13 * (1 + std::fabs(y2))) << "obs " << k;
        EXPECT_NEAR(one.num.at("Y3").at(k - 1), y3, 1e-13 * (1 + std::fabs(y3))) << "obs " << k;
        for (const char* v : {"Y1", "Y2", "Y3"})
          EXPECT_NEAR(one.num.at(v).at(k - 1), newton.num.at(v).at(k - 1), 1e-9 * (1 + std::fabs(solved[k])))
              << v << " obs " << k;
      }
    }
  }
}

}  // namespace
