// The language's PROBCHI, PROBT, PROBF and TRIGAMMA against 50-digit
// values, closed forms and published constants, from the body of each
// distribution out to its far tails and to a trillion degrees of freedom.
#include <gtest/gtest.h>

#include <boost/math/special_functions/gamma.hpp>
#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/trigamma.hpp>
#include <boost/multiprecision/cpp_bin_float.hpp>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "internal.h"

namespace {

using Big = boost::multiprecision::cpp_bin_float_50;

// The language function `name` at the arguments; NaN when it is missing.
double call(const char* name, std::vector<double> args) {
  int minargs = 0, maxargs = 0;
  const int id = kelpix::builtinid(name, &minargs, &maxargs);
  EXPECT_GE(id, 0) << name;
  bool domain = false;
  const double v = kelpix::callbuiltin(id, args.data(), static_cast<int>(args.size()), nullptr, &domain);
  return domain || kelpix::ismissing(v) ? std::nan("") : v;
}

// 50-digit oracles.  The beta function is taken on whichever side of its
// argument is the smaller, so that 1 - x never rounds.
Big chilower(Big x, Big df) { return boost::math::gamma_p(df / 2, x / 2); }
Big flower(Big x, Big d1, Big d2) {
  const Big z = d1 * x / (d1 * x + d2), w = d2 / (d1 * x + d2);
  return z < 0.5 ? boost::math::ibeta(d1 / 2, d2 / 2, z) : boost::math::ibetac(d2 / 2, d1 / 2, w);
}
Big fupper(Big x, Big d1, Big d2) {
  const Big z = d1 * x / (d1 * x + d2), w = d2 / (d1 * x + d2);
  return z < 0.5 ? boost::math::ibetac(d1 / 2, d2 / 2, z) : boost::math::ibeta(d2 / 2, d1 / 2, w);
}
Big tlower(Big t, Big df) {
  // P(T <= -|t|) = P(F(1, df) >= t^2) / 2
  const Big tail = fupper(t * t, Big(1), df) / 2;
  return t < 0 ? tail : 1 - tail;
}

// Relative accuracy asked of a value p: 4e-14, and in the far tails what
// the problem's own conditioning allows: there ln p changes by about
// 2 |ln p| per unit of ln x, so one rounding of the statistic moves p by
// that many ulps (a t of -37 at many df: p = 6e-300 and 1400 ulps).
double tolerance(double p) { return 4e-14 + 2e-15 * std::fabs(std::log(p)); }

struct Case {
  const char* function;
  std::vector<double> args;
  Big expected;
};

std::string label(const Case& c) {
  std::string s = c.function;
  for (double a : c.args) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " %.17g", a);
    s += buf;
  }
  return s;
}

TEST(LanguageDistributions, AgreeWithFiftyDigitValuesIntoTheTails) {
  std::vector<Case> cases;
  auto chi = [&](double x, double df) { cases.push_back({"PROBCHI", {x, df}, chilower(x, df)}); };
  auto t = [&](double x, double df) { cases.push_back({"PROBT", {x, df}, tlower(x, df)}); };
  auto f = [&](double x, double d1, double d2) { cases.push_back({"PROBF", {x, d1, d2}, flower(x, d1, d2)}); };
  // chi-square: small and fractional df, both tails, and df from 2e5 up,
  // where the value was missing
  chi(1, 1), chi(1e-10, 5), chi(0.5, 0.2), chi(100, 3), chi(3, 100), chi(50, 100), chi(150, 100);
  chi(1000, 1000), chi(2e5, 2e5), chi(1e6, 1e6), chi(1.001e6, 1e6), chi(0.99e6, 1e6), chi(999000000, 1e9),
      chi(1e9 + 1e5, 1e9), chi(300, 1000), chi(30, 100);
  // t: heavy tails at small df, and at many df the tails that lost digits
  // or were missing
  t(-1e300, 0.5), t(-1e10, 1), t(-100, 0.1), t(-3, 2), t(0.5, 3), t(-5, 30), t(-37, 100), t(-5, 1e4), t(-2, 1e5);
  t(-5, 1e9), t(-2, 1e12), t(2, 1e12), t(-10, 1e12), t(-37, 1e15), t(1e-5, 50);
  // F: the lower tail near 0 (once 1 - upper), both shapes large, and one
  // large beside a small one
  f(1e-8, 2, 2), f(1e-3, 0.5, 0.5), f(0.1, 3, 10), f(2, 10, 3), f(1e-8, 50, 50), f(0.999, 1e6, 1e6), f(1, 1e9, 1e9);
  f(1.001, 1e6, 1e9), f(0.001, 1e9, 0.5), f(0.5, 1e9, 10), f(0.1, 1e9, 100), f(0.5, 1e4, 19), f(1e5, 1, 1e6);
  for (const Case& c : cases) {
    SCOPED_TRACE(label(c));
    const double expected = static_cast<double>(c.expected);
    const double got = call(c.function, c.args);
    ASSERT_GT(expected, 0.0);
    EXPECT_FALSE(std::isnan(got)) << "missing";
    if (std::isnan(got)) continue;
    EXPECT_LE(static_cast<double>(boost::multiprecision::abs((Big(got) - c.expected) / c.expected)), tolerance(expected))
        << "got " << got << " expected " << expected;
  }
}

// Closed forms: chi-square with 2 df is an exponential, F(2, 2) is
// x/(1 + x), the t with 1 df is the Cauchy and with 2 df is algebraic; and
// trigamma at 1 and 1/2 is pi^2/6 and pi^2/2.
TEST(LanguageDistributions, ClosedForms) {
  const double pi = 3.141592653589793;
  struct Closed {
    const char* function;
    std::vector<double> args;
    double expected;
  };
  const Closed cases[] = {
      {"PROBCHI", {1e-12, 2}, -std::expm1(-0.5e-12)},
      {"PROBCHI", {40, 2}, -std::expm1(-20.0)},
      {"PROBF", {1e-8, 2, 2}, 1e-8 / (1 + 1e-8)},
      {"PROBF", {3, 2, 2}, 0.75},
      {"PROBT", {-1e6, 1}, std::atan(1e-6) / pi},
      {"PROBT", {-3, 2}, 0.5 - 1.5 / std::sqrt(11.0)},
      {"TRIGAMMA", {1}, pi * pi / 6},
      {"TRIGAMMA", {0.5}, pi * pi / 2},
      {"TRIGAMMA", {2}, pi * pi / 6 - 1},
  };
  for (const Closed& c : cases) {
    SCOPED_TRACE(label({c.function, c.args, Big(0)}));
    const double got = call(c.function, c.args);
    EXPECT_NEAR(got, c.expected, 4e-15 * std::fabs(c.expected));
  }
  // trigamma against 50 digits from tiny to large arguments
  for (double x : {1e-8, 0.1, 0.999, 5.5, 19.9, 20.5, 1e3, 1e8}) {
    SCOPED_TRACE(x);
    const Big expected = boost::math::trigamma(Big(x));
    EXPECT_LE(static_cast<double>(boost::multiprecision::abs((Big(call("TRIGAMMA", {x})) - expected) / expected)), 4e-16);
  }
}

// Outside the domain the value is missing; the edges of the domain are
// exact.
TEST(LanguageDistributions, DomainAndEdges) {
  EXPECT_TRUE(std::isnan(call("PROBCHI", {-1, 3})));
  EXPECT_TRUE(std::isnan(call("PROBCHI", {1, 0})));
  EXPECT_TRUE(std::isnan(call("PROBT", {1, -2})));
  EXPECT_TRUE(std::isnan(call("PROBF", {1, 0, 3})));
  EXPECT_TRUE(std::isnan(call("TRIGAMMA", {0})));
  EXPECT_TRUE(std::isnan(call("TRIGAMMA", {-1.5})));
  EXPECT_EQ(call("PROBCHI", {0, 3}), 0.0);
  EXPECT_EQ(call("PROBT", {0, 7}), 0.5);
  EXPECT_EQ(call("PROBF", {0, 2, 5}), 0.0);
}

}  // namespace
