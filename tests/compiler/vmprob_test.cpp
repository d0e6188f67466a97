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
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "buildpaths.h"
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

struct VmprobCase {
  const char* function;
  std::vector<double> args;
  Big expected;
};

std::string label(const VmprobCase& c) {
  std::string s = c.function;
  for (double a : c.args) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " %.17g", a);
    s += buf;
  }
  return s;
}

TEST(LanguageDistributions, AgreeWithFiftyDigitValuesIntoTheTails) {
  std::vector<VmprobCase> cases;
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
  for (const VmprobCase& c : cases) {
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

// A table of values computed to 50 digits, once, with an arbitrary-precision
// library (the incomplete gamma function by its series and the incomplete beta
// function by its continued fraction on whichever side of the mean is the
// smaller, in 60-digit arithmetic), with each value's condition
// kappa = |d ln p / d ln x|: one rounding of the argument x moves p by kappa
// units in the last place, so no double routine that rounds its argument
// once (t^2, ln F, x/2) does better than about that.  Each value is asked
// within 1e-14 relative, or within three roundings of its argument where
// kappa makes that the larger.
struct Referenced {
  const char* function;
  std::vector<double> args;
  double expected, kappa;
};

const Referenced kReferenced[] = {
      {"PROBCHI", {1.0, 1.0}, 6.826894921370858971704651e-1, 0.3544},
      {"PROBCHI", {1e-10, 5.0}, 5.319230405162463675870898e-27, 2.5},
      {"PROBCHI", {0.5, 0.2}, 8.955592438575556089671844e-1, 0.07958},
      {"PROBCHI", {100.0, 3.0}, 9.999999999999999999984458e-1, 7.695e-20},
      {"PROBCHI", {3.0, 100.0}, 4.819518849512839565559464e-57, 48.53},
      {"PROBCHI", {50.0, 100.0}, 6.953305247616098968827803e-6, 25.9},
      {"PROBCHI", {150.0, 100.0}, 9.990960679576459909142444e-1, 0.02496},
      {"PROBCHI", {1000.0, 1000.0}, 5.05947146170760358047048e-1, 17.63},
      {"PROBCHI", {200000.0, 200000.0}, 5.004205221103651766933126e-1, 252.1},
      {"PROBCHI", {1000000.0, 1000000.0}, 5.001880631966055004839585e-1, 564.0},
      {"PROBCHI", {1001000.0, 1000000.0}, 7.603231951744786380785551e-1, 289.0},
      {"PROBCHI", {990000.0, 1000000.0}, 6.500171180085837667889772e-13, 5095.0},
      {"PROBCHI", {950000.0, 1000000.0}, 1.647470194427587384541415e-283, 2.502e+4},
      {"PROBCHI", {999000000.0, 1000000000.0}, 4.022577474368514224248329e-111, 5.01e+5},
      {"PROBCHI", {1000100000.0, 1000000000.0}, 9.873243880050644433945119e-1, 741.8},
      {"PROBCHI", {300.0, 1000.0}, 9.320130532364249847268739e-112, 350.4},
      {"PROBCHI", {30.0, 100.0}, 9.056125543148137105080131e-13, 35.41},
      {"PROBCHI", {1e-100, 5.0}, 5.319230405352435971719751e-252, 2.5},
      {"PROBCHI", {1e-200, 3.0}, 2.659615202676217781523352e-301, 1.5},
      {"PROBCHI", {5.0, 200.0}, 5.612332736244056323712076e-120, 97.53},
      {"PROBCHI", {2.0, 50.0}, 2.466423171731941435895578e-26, 24.04},
      {"PROBCHI", {1e-05, 0.001}, 9.94202235725485535304222e-1, 0.0005},
      {"PROBCHI", {1e-300, 0.01}, 3.160380327499407858346937e-2, 0.005},
      {"PROBCHI", {40.0, 2.0}, 9.999999979388463775614422e-1, 4.122e-8},
      {"PROBCHI", {19.0, 20.0}, 4.781739777627925891141272e-1, 2.583},
      {"PROBCHI", {21.0, 20.0}, 6.028674006491893471911395e-1, 2.05},
      {"PROBCHI", {8.0, 20.0}, 8.132242796933863155680193e-3, 6.508},
      {"PROBT", {-1e+300, 0.5}, 3.207009754142228919211974e-151, 0.5},
      {"PROBT", {-10000000000.0, 1.0}, 3.183098861837906715367065e-11, 1.0},
      {"PROBT", {-100.0, 0.1}, 2.633491054092622857652889e-1, 0.1},
      {"PROBT", {-3.0, 2.0}, 4.77329831333545660297819e-2, 1.723},
      {"PROBT", {0.5, 3.0}, 6.742760175759245027824644e-1, 0.2322},
      {"PROBT", {-5.0, 30.0}, 1.164834273350389756643756e-5, 14.12},
      {"PROBT", {-37.0, 100.0}, 1.835410701769452156534521e-60, 93.26},
      {"PROBT", {-5.0, 10000.0}, 2.915163306831323645253679e-7, 25.87},
      {"PROBT", {-2.0, 100000.0}, 2.275148172875323162464829e-2, 4.746},
      {"PROBT", {-5.0, 1000000000.0}, 2.866516201975814215426671e-7, 25.93},
      {"PROBT", {-2.0, 1000000000000.0}, 2.275013194831418461656567e-2, 4.746},
      {"PROBT", {2.0, 1000000000000.0}, 9.772498680516858153834343e-1, 0.1105},
      {"PROBT", {-10.0, 1000000000000.0}, 7.619853043589387621887577e-24, 101.0},
      {"PROBT", {-37.0, 1000000000000000.0}, 5.725571225211155125730602e-300, 1370.0},
      {"PROBT", {1e-05, 50.0}, 5.000039695267972436600012e-1, 7.939e-6},
      {"PROBT", {-37.0, 1000000.0}, 9.149865430901131530521384e-300, 1368.0},
      {"PROBT", {-100000.0, 3.0}, 1.102657790446627294446556e-15, 3.0},
      {"PROBT", {-1e+100, 2.0}, 4.999999999999999840971089e-201, 2.0},
      {"PROBT", {-20.0, 1000.0}, 2.031144249762385656855025e-75, 286.4},
      {"PROBT", {-1.5, 1000000.0}, 6.680735911839638461841752e-2, 2.908},
      {"PROBT", {-8.0, 50000000.0}, 6.221091934595555952156199e-16, 64.97},
      {"PROBT", {-0.3, 1000000000.0}, 3.820885778422258208374474e-1, 0.2994},
      {"PROBT", {-0.001, 1000000000000.0}, 4.99601057786089037142725e-1, 0.0007985},
      {"PROBT", {-1e-08, 7.0}, 4.999999961500854916773267e-1, 7.7e-9},
      {"PROBT", {-30.0, 20.0}, 2.09761266199982908112086e-18, 19.58},
      {"PROBF", {1e-08, 2.0, 2.0}, 9.999999900000001209225594e-9, 1.0},
      {"PROBF", {0.001, 0.5, 0.5}, 9.590237534219626197423781e-2, 0.2499},
      {"PROBF", {0.1, 3.0, 10.0}, 4.181465166783074849000197e-2, 1.388},
      {"PROBF", {2.0, 10.0, 3.0}, 6.90622245533557471609533e-1, 0.459},
      {"PROBF", {1e-08, 50.0, 50.0}, 6.320527283171848572134189e-187, 25.0},
      {"PROBF", {0.999, 1000000.0, 1000000.0}, 3.084495168788154083786459e-1, 570.6},
      {"PROBF", {1.0, 1000000000.0, 1000000000.0}, 5.0e-1, 1.262e+4},
      {"PROBF", {1.001, 1000000.0, 1000000000.0}, 7.602131780807487447583924e-1, 289.0},
      {"PROBF", {0.001, 1000000000.0, 0.5}, 1.167548568016503295702851e-111, 250.7},
      {"PROBF", {0.5, 1000000000.0, 10.0}, 2.925268921195932152710213e-2, 6.467},
      {"PROBF", {0.1, 1000000000.0, 100.0}, 2.306545956198061369696911e-148, 451.1},
      {"PROBF", {0.5, 10000.0, 19.0}, 6.004272508437458885466827e-3, 11.09},
      {"PROBF", {100000.0, 1.0, 1000000.0}, 1.0, 0.0},
      {"PROBF", {1.0, 1000000.0, 3.0}, 3.916256388114231015976925e-1, 1.181},
      {"PROBF", {0.3, 1000000.0, 5.0}, 5.177591953015121113953897e-3, 7.001},
      {"PROBF", {3.0, 10000000.0, 1.0}, 5.637028746487498602808196e-1, 0.3459},
      {"PROBF", {0.999, 100000000.0, 2.0}, 3.675113814117274538730504e-1, 1.001},
      {"PROBF", {1.2, 2.0, 1000000.0}, 6.988053543685144093139257e-1, 0.5172},
      {"PROBF", {0.2, 3.0, 1000000000.0}, 1.035676266855598480120535e-1, 1.326},
      {"PROBF", {1.0001, 1000000000.0, 1000000.0}, 5.279827383665126834457742e-1, 532.7},
      {"PROBF", {1e-30, 20.0, 5.0}, 2.9745716000000024789015e-293, 10.0},
      {"PROBF", {1e-60, 10.0, 3.0}, 1.114004629629629464943339e-297, 5.0},
      {"PROBF", {0.5, 10000.0, 10000.0}, 2.065672899585140884609826e-258, 1668.0},
      {"PROBF", {0.97, 1000000.0, 1000000.0}, 1.129894550254787538248948e-52, 7647.0},
      {"PROBF", {0.93, 1000000.0, 1000000.0}, 1.592110901475844485208001e-288, 1.815e+4},
      {"PROBF", {0.05, 1000000.0, 20.0}, 2.120040935865400944591497e-72, 191.0},
      {"PROBF", {0.0001, 40.0, 1000000.0}, 4.303413394451051296177211e-73, 20.0},
      {"PROBF", {1.0, 200.0, 300.0}, 5.034356102985400426443992e-1, 6.132},
      {"PROBF", {0.9, 2000.0, 2000.0}, 9.25901271017989727765445e-3, 60.13},
      {"PROBF", {0.95, 10000.0, 10000.0}, 5.166823649257033065269314e-3, 144.1},
      {"PROBF", {1.3, 40.0, 60.0}, 8.238738398892644810991013e-1, 1.097},
      {"PROBF", {0.7, 100.0, 7.0}, 2.022469586799945070320543e-1, 2.765},
      {"PROBT", {-1.0, 500.0}, 1.588971036303042004356808e-1, 1.521},
      {"PROBT", {-0.5, 30.0}, 3.103615024425636429802001e-1, 0.5604},
      {"PROBT", {-4.0, 5000.0}, 3.212859153399185029192494e-5, 16.85},
      {"PROBCHI", {480.0, 500.0}, 2.676500698540158008094744e-1, 19.18},
      {"PROBCHI", {5000.0, 5000.0}, 5.026596211076548780541035e-1, 39.68},
      {"PROBCHI", {40.0, 50.0}, 1.567726218262377263807548e-1, 7.11},
      {"PROBCHI", {9.0, 10.0}, 4.678964236252845224386441e-1, 1.825},
};

TEST(LanguageDistributions, WithinTheirConditionOfFiftyDigitValues) {
  std::map<std::string, double> worst, share;
  for (const Referenced& c : kReferenced) {
    SCOPED_TRACE(label({c.function, c.args, Big(0)}));
    const double got = call(c.function, c.args);
    ASSERT_FALSE(std::isnan(got)) << "missing";
    const double error = std::fabs(got - c.expected) / c.expected;
    const double bound = 1e-14 + 3.0 * c.kappa * 0x1p-53;
    EXPECT_LE(error, bound) << "got " << got << " expected " << c.expected;
    worst[c.function] = std::max(worst[c.function], error);
    share[c.function] = std::max(share[c.function], error / bound);
  }
  for (const auto& [function, error] : worst)
    std::printf("%s: worst relative error %.3g, worst share of its bound %.2f\n", function.c_str(), error,
                share[function]);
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
      // reflection: psi'(-1.5) = pi^2 / sin^2(1.5 pi) - psi'(2.5)
      {"TRIGAMMA", {-1.5}, pi * pi / 2 + 40.0 / 9},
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

// psi^(n), the derivatives of TRIGAMMA, against 50-digit values
// (tests/relations/polygamma.csv, made by functions_ref.py beside it): from
// next to a pole through the reflection, the recurrence and the asymptotic
// series to large arguments; missing at the poles.
TEST(LanguageDistributions, PolygammaAgreesWithFiftyDigitValues) {
  std::ifstream in(std::string(OMBRIX_SOURCE_DIR) + "/tests/relations/polygamma.csv");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));  // header
  int rows = 0;
  while (std::getline(in, line)) {
    double n = 0, x = 0, expected = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%lf", &n, &x, &expected), 3) << line;
    SCOPED_TRACE(line);
    bool domain = false;
    const double args[2] = {n, x};
    const double got = kelpix::callbuiltin(kelpix::kFnPolygamma, args, 2, nullptr, &domain);
    ASSERT_FALSE(domain);
    EXPECT_LE(std::fabs(got - expected), 1e-13 * std::fabs(expected) + 1e-300) << "got " << got;
    ++rows;
  }
  EXPECT_EQ(rows, 65);
  for (double pole : {0.0, -1.0, -7.0}) {
    bool domain = false;
    const double args[2] = {2.0, pole};
    EXPECT_TRUE(kelpix::ismissing(kelpix::callbuiltin(kelpix::kFnPolygamma, args, 2, nullptr, &domain)));
    EXPECT_TRUE(domain);
  }
}

// The derivatives of PROBCHI, PROBT and PROBF with respect to a degrees of
// freedom, which the derivative code calls, against 50-digit values
// (tests/relations/shapeslopes.csv, made by functions_ref.py beside it):
// tails down to 1e-300 and the centre, at 1e-3 to 1e6 degrees of freedom,
// within 1e-9 relative, or 1e-13 of the smaller tail divided by the degrees
// of freedom where the derivative is near a zero (a tail that moves
// little).
TEST(LanguageDistributions, ShapeSlopesAgreeWithFiftyDigitValues) {
  std::ifstream in(std::string(OMBRIX_SOURCE_DIR) + "/tests/relations/shapeslopes.csv");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));  // header
  const char* names[] = {"", "PROBCHI", "PROBT", "PROBF", "PROBF"};
  int rows = 0;
  while (std::getline(in, line)) {
    double which = 0, a = 0, b = 0, c = 0, expected = 0;
    const bool three = std::sscanf(line.c_str(), "%lf,%lf,%lf,%lf,%lf", &which, &a, &b, &c, &expected) == 5;
    if (!three) {
      ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%lf,,%lf", &which, &a, &b, &expected), 4) << line;
    }
    SCOPED_TRACE(line);
    const int w = static_cast<int>(which);
    std::vector<double> args = {which, a, b};
    if (three) args.push_back(c);
    bool domain = false;
    const double got = kelpix::callbuiltin(kelpix::kFnShapeSlope, args.data(), static_cast<int>(args.size()), nullptr, &domain);
    ASSERT_FALSE(domain);
    // the smaller tail, and the degrees of freedom moved
    const double value = call(names[w], std::vector<double>(args.begin() + 1, args.end()));
    const double tail = std::fmin(value, 1.0 - value), nu = w == 4 ? c : b;
    const double err = std::fabs(got - expected);
    EXPECT_LE(err, 1e-9 * std::fabs(expected) + 1e-13 * tail / nu + 1e-300) << "got " << got;
    ++rows;
  }
  EXPECT_EQ(rows, 56);
}

// The chi-square's slope at degrees of freedom so small that its upper tail
// (the smaller, about df/2 E1(x/2)) is a small fraction of 1: the tail is
// formed directly, within 1e-14 of itself, so ln s carries a noise of
// 1e-14, which the differences over steps no shorter than 2^-6 and their
// extrapolation multiply by at most 2^8; d ln s / d ln df is near 1 here.
// (Once the tail was 1 less the lower one, with a noise of 1e-16 / tail,
// and the slope at 1e-10 held to 1e-3 only; before that the step was
// scaled by a curvature read from that noise over a step of 2^-20, and the
// slope came out 10% off.)  References: 50-digit derivatives of the
// regularized lower gamma.
TEST(LanguageDistributions, ShapeSlopeBesideATinyChiSquareDegreesOfFreedom) {
  struct Case {
    double x, nu, slope;
  };
  const Case cases[] = {
      {1.5, 1e-10, -0.17017040646942366},
      {2.0, 1e-9, -0.10969196730999766},
      {2.0, 1e-7, -0.10969197842151198},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nu);
    double args[] = {1.0, c.x, c.nu};
    bool domain = false;
    const double got = kelpix::callbuiltin(kelpix::kFnShapeSlope, args, 3, nullptr, &domain);
    ASSERT_FALSE(domain);
    EXPECT_LE(std::fabs(got - c.slope), 256.0 * 1e-14 * std::fabs(c.slope)) << "got " << got;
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
  EXPECT_TRUE(std::isnan(call("TRIGAMMA", {-2})));
  EXPECT_EQ(call("PROBCHI", {0, 3}), 0.0);
  EXPECT_EQ(call("PROBT", {0, 7}), 0.5);
  EXPECT_EQ(call("PROBF", {0, 2, 5}), 0.0);
}

}  // namespace
