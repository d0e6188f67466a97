// From the command line: ONEPASS on recursive chains written in their
// recursive order, in the reverse order and shuffled, each value checked
// against the chain's closed form; with FORECAST actual values and with
// Monte Carlo errors, against NEWTON.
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

}  // namespace
