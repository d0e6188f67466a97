/*
 * Checks log gamma, log beta, the multivariate log gamma, and the incomplete gamma and beta
 * functions with their densities. Each group starts with edge values, including what is written to
 * the outputs on failure, and then sweeps a grid against Boost. The grids are laid out to reach
 * the different methods the functions use and the points where one hands over to another.
 * Tolerances are built from the size of the terms being summed, so they widen with the shapes.
 */
#include <gtest/gtest.h>

#include <boost/math/distributions/beta.hpp>
#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <cmath>

#include "prb/prb.h"
#include "prb_test_util.h"

namespace {

using namespace omb;
using prbtest::IsStandardMissing;
using prbtest::RelErr;

TEST(PrbLgamma, EdgeValues) {
  struct Case {
    const char* name;
    double got, want, tol;
  };
  // A tolerance of 0 asks for exact equality. The value at 0.5 is the log of the square root of
  // pi, and at 1.5 the log of half that root. Arguments from the smallest normal double downwards
  // give -99, while the log beta marks bad shapes with +99. Pattern 0x0010000000000002 lies two
  // steps above the smallest normal, where the result is practically -ln x.
  const Case cases[] = {
      {"one is exactly 0", prblgamma(1.0), 0.0, 0},
      {"two is exactly 0", prblgamma(2.0), 0.0, 0},
      {"within 1.11e-16 of 1", prblgamma(std::nextafter(1.0, 0.0)), 0.0, 0},
      {"half-integer branch", prblgamma(0.5), 0.5723649429247001, 0},
      {"three halves", prblgamma(1.5), -0.12078223763524522, 0},
      {"zero is the sentinel", prblgamma(0.0), -99.0, 0},
      {"negative is the sentinel", prblgamma(-3.5), -99.0, 0},
      {"smallest normal is the sentinel", prblgamma(2.2250738585072014e-308), -99.0, 0},
      {"next above the threshold", prblgamma(std::bit_cast<double>(0x0010000000000002ull)), 708.3964185322641,
       1e-15},
      {"Stirling branch at 15", prblgamma(15.0), 25.191221182738683, 1e-15},
      {"beta is symmetric", prblbeta(2.5, 7.0), prblbeta(7.0, 2.5), 0},
      {"beta(1, 1)", prblbeta(1.0, 1.0), 0.0, 0},
      {"beta sentinel", prblbeta(0.0, 2.0), 99.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tol == 0) {
      EXPECT_EQ(c.got, c.want);
    } else {
      EXPECT_LE(RelErr(c.got, c.want), c.tol) << c.got;
    }
  }
  // NaN input gives the missing value and not the -99 or 99 used for arguments out of range.
  EXPECT_TRUE(IsStandardMissing(prblgamma(NAN)));
  EXPECT_TRUE(IsStandardMissing(prblbeta(NAN, 1.0)));
}

TEST(PrbLgamma, AgainstBoost) {
  std::vector<double> xs = prbtest::LogGrid(1e-300, 1e250, 400);
  for (double x : prbtest::LinGrid(0.01, 20.0, 400)) xs.push_back(x);
  // The last double below 15, added because 15 is where the Stirling branch is entered and neither
  // grid is certain to land beside it.
  xs.push_back(std::nextafter(15.0, 0.0));
  for (double x : xs) {
    SCOPED_TRACE(x);
    const double want = boost::math::lgamma(x);
    // Log gamma crosses zero at 1 and 2, where a relative error would blow up, so results below 1
    // in size are held to an absolute bound of about 1.4e-15.
    EXPECT_LE(std::fabs(prblgamma(x) - want), 1e-15 * std::max(1.0, std::fabs(want)) + 4e-16);
  }
  for (double x : prbtest::LogGrid(10.0, 300.0, 40)) {
    // in extended precision, so the oracle's own cancellation stays small
    const long double xl = x;
    const double want = static_cast<double>(boost::math::lgamma(xl) -
                                            ((xl - 0.5L) * std::log(xl) - xl + 0.918938533204672741780L));
    // The function returns what is left of log gamma after Stirling's leading terms, roughly
    // 1/(12x). At x = 300 that is 2.8e-4 out of a log gamma near 1409, which is why the
    // subtraction would cost a double some seven digits.
    EXPECT_LE(RelErr(prbstirling(x), want), 2e-12) << x;
  }
}

TEST(PrbLgamma, LogBetaAgainstBoostIncludingLargeForm) {
  struct Case {
    double a, b;
  };
  const Case cases[] = {{0.001, 1e6}, {0.5, 0.5}, {3.0, 14.9}, {15.0, 15.0}, {2.5, 1e4}, {1e5, 3e5}, {40.0, 0.1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    const double want = std::log(boost::math::beta(c.a, c.b));
    EXPECT_LE(std::fabs(prblbeta(c.a, c.b) - want), 2e-14 * std::max(1.0, std::fabs(want)));
  }
}

TEST(PrbLgamma, MultivariateLogGamma) {
  double r;
  ASSERT_EQ(prblmvgamma(3.7, 1, &r), 0);
  // In one dimension the function is the plain log gamma, to the last bit.
  EXPECT_EQ(r, prblgamma(3.7));
  for (int p : {2, 3, 4, 7}) {
    const double x = 5.3;
    // The definition written out: p(p - 1)/4 times ln pi, plus log gammas at arguments falling by
    // one half. For p = 4 this is 3 ln pi plus the values at 5.3, 4.8, 4.3 and 3.8.
    double want = p * (p - 1) / 4.0 * std::log(3.141592653589793);
    for (int j = 1; j <= p; ++j) want += boost::math::lgamma(x + (1 - j) / 2.0);
    ASSERT_EQ(prblmvgamma(x, p, &r), 0);
    EXPECT_LE(RelErr(r, want), 1e-14) << p;
  }
  EXPECT_EQ(prblmvgamma(2.0, 0, &r), 1);
  EXPECT_TRUE(IsStandardMissing(r));
  // With p = 4 the last argument would be 1.5 - 1.5 = 0, so equality is already refused. On
  // failure the output is set to the missing value, not left alone.
  EXPECT_EQ(prblmvgamma(1.5, 4, &r), 1);  // x <= (p - 1)/2
  EXPECT_TRUE(IsStandardMissing(r));
}

TEST(PrbIncGamma, EdgeValues) {
  struct Case {
    const char* name;
    double x, a;
    int status;
    double p, q, d;
  };
  // At x = 0 the density is 0 for a = 2.5 but 1 for a = 1. A shape of 0 is accepted and puts all
  // the mass at 0, so the lower tail at 3 is 1. Refused input writes -2 to both tails and 0 to the
  // density.
  const Case cases[] = {
      {"x = 0", 0.0, 2.5, 0, 0.0, 1.0, 0.0},
      {"x = 0, a = 1", 0.0, 1.0, 0, 0.0, 1.0, 1.0},
      {"a = 0", 3.0, 0.0, 0, 1.0, 0.0, 0.0},
      {"negative x", -1.0, 2.0, 1, -2.0, -2.0, 0.0},
      {"negative a", 1.0, -2.0, 1, -2.0, -2.0, 0.0},
      {"missing x", std::bit_cast<double>(0xFFFFD10000000000ull), 2.0, 1, -2.0, -2.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Preset to 7, a value no case expects, so an output the function forgot to write would show.
    double p = 7, q = 7, d = 7;
    EXPECT_EQ(prbincgamma(c.x, c.a, &p, &q, &d), c.status);
    EXPECT_EQ(p, c.p);
    EXPECT_EQ(q, c.q);
    EXPECT_EQ(d, c.d);
  }
  double p, q, d;
  ASSERT_EQ(prbincgamma(0.5, 0.5, &p, &q, &d), 0);
  // Shape 1/2 at x = 1/2 is the chance that a normal variable falls within one standard deviation
  // of its mean.
  EXPECT_LE(RelErr(p, 0.6826894921370859), 1e-15);
  double r = 5;
  EXPECT_EQ(prbgammalpdf(0.0, 2.0, &r), 0);
  // Zero density at the origin gives a missing log with status 0. A shape of 0, by contrast, is
  // refused here with status 1 and r keeps its 5, although prbincgamma accepts that shape.
  EXPECT_TRUE(IsStandardMissing(r));
  EXPECT_EQ(prbgammalpdf(0.0, 1.0, &r), 0);
  EXPECT_EQ(r, 0.0);
  r = 5;
  EXPECT_EQ(prbgammalpdf(1.0, 0.0, &r), 1);
  EXPECT_EQ(r, 5.0);
}

TEST(PrbIncGamma, AgainstBoostOnAllBranches) {
  // series (x <= a'), upper-tail fraction, shift a < 1, Stirling log density
  // near the mode for a >= 10, shapes up to 1e8
  std::vector<double> shapes = prbtest::LogGrid(0.01, 1e8, 41);
  for (double a : shapes) {
    for (double ratio : {1e-3, 0.1, 0.5, 0.7, 0.9, 0.99, 1.0, 1.01, 1.1, 1.3, 2.0, 10.0, 100.0}) {
      // Below shape 1 the ratio is added as well, so a = 0.01 with ratio 1 gives x = 1.01 and not
      // 0.01. Otherwise such shapes would see no x above 1.
      const double x = a * ratio + (a < 1 ? ratio : 0.0);
      SCOPED_TRACE(::testing::Message() << "a=" << a << " x=" << x);
      double p, q, d;
      const int status = prbincgamma(x, a, &p, &q, &d);
      if (status != 0) {
        // the power series stops after 2000 terms: only large shapes near
        // the mode, below it, may exhaust it
        EXPECT_TRUE(a > 1e4 && x <= a && x > 0.9 * a) << "unexpected failure";
        continue;
      }
      const double wp = boost::math::gamma_p(a, x), wq = boost::math::gamma_q(a, x);
      const double wd = boost::math::gamma_p_derivative(a, x);
      // a < 1 is evaluated at a + 1 and corrected by the density f there,
      // so the tails carry an absolute error of order eps * f
      const double shift_f = a < 1 ? boost::math::gamma_p_derivative(a + 1, x) : 0.0;
      const double floor = 1e-300 + 2e-16 * (10 + x) * shift_f;
      // the tail is e^(L + ln S) with L a sum of terms of the size below;
      // their rounding is the relative error (Stirling's form near the mode)
      const double ap = a < 1 ? a + 1 : a;
      // The limits repeat the region where the Stirling form is expected, for the shape after the
      // shift. If the library's switch moves, this must move too, or the tolerance fits the wrong
      // method.
      const bool stirling = ap >= 10 && std::fabs(x / ap - 1) <= 0.3;
      // (near the mode the series runs to about 10 sqrt(a) terms)
      // (a ln(x/a) carries the rounding of x/a times a)
      const double terms = stirling ? 2 * std::fabs(x - ap) + 10 * std::sqrt(ap) + ap
                                    : ap * (1 + std::fabs(std::log(x)) + std::fabs(std::log(ap))) + x;
      // At a = x = 100 the terms are 0 + 10 * 10 + 100 = 200, so the relative allowance is 1e-13 +
      // 6e-14 = 1.6e-13.
      const double rel = 1e-13 + 3e-16 * terms;
      // the smaller tail relatively, the other absolutely
      if (wp <= wq) {
        // The tails sum to 1, so the larger one carries the smaller one's absolute error. Its
        // bound is therefore rel * wp too, plus 2e-15 for rounding near 1.
        EXPECT_LE(std::fabs(p - wp), rel * wp + floor);
        EXPECT_LE(std::fabs(q - wq), rel * wp + 2e-15 + floor);
      } else {
        EXPECT_LE(std::fabs(q - wq), rel * wq + floor);
        EXPECT_LE(std::fabs(p - wp), rel * wq + 2e-15 + floor);
      }
      EXPECT_LE(std::fabs(d - wd), 10 * rel * wd + 1e-300);
    }
  }
  // a = 1: P = 1 - e^-x through both methods
  for (double x : {0.3, 1.0, 1.0000001, 5.0, 30.0}) {
    double p, q, d;
    prbincgamma(x, 1.0, &p, &q, &d);
    // With shape 1 the upper tail is e^-x, which gives a check that does not depend on Boost. At x
    // = 30 the bound is 2e-16 * 34 = 6.8e-15.
    EXPECT_LE(RelErr(q, std::exp(-x)), 2e-16 * (4 + x)) << x;  // prbexp loses n ulp-fractions
  }
}

TEST(PrbIncGamma, SeriesAndFractionMeetAtTheShape) {
  // x = a takes the series; the next double above a (and above 1) the
  // continued fraction
  for (double a : {1.5, 3.0, 9.0, 40.0}) {
    double p1, q1, d1, p2, q2, d2;
    ASSERT_EQ(prbincgamma(a, a, &p1, &q1, &d1), 0);
    // The target 100 only sets the direction, upwards for all four shapes. One step moves the true
    // probability by less than the tolerance, about 4.5e-16 at a = 40, so a larger gap means the
    // two methods disagree.
    ASSERT_EQ(prbincgamma(std::nextafter(a, 100.0), a, &p2, &q2, &d2), 0);
    EXPECT_NEAR(p1, p2, 2e-15) << a;
  }
}

TEST(PrbIncGamma, LargeShapes) {
  struct Case {
    const char* name;
    double x, a, tol;
  };
  // The distribution's standard deviation is sqrt(1e9), about 31600, so the off-centre point is
  // roughly one deviation out. The normal form is an approximation and gets a wider tolerance than
  // the other methods.
  const Case cases[] = {
      {"cube-root normal form near the mode", 1e9, 1e9, 1e-9},
      {"cube-root normal form off centre", 1e9 + 3e4, 1e9, 1e-9},
      {"fraction of the series", 0.9e9, 1e9, 1e-11},
      {"upper-tail fraction", 1.1e9, 1e9, 1e-11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double p, q, d;
    ASSERT_EQ(prbincgamma(c.x, c.a, &p, &q, &d), 0);
    const double wp = boost::math::gamma_p(c.a, c.x), wq = boost::math::gamma_q(c.a, c.x);
    EXPECT_LE(RelErr(std::min(p, q), std::min(wp, wq)), c.tol) << p << " " << wp;
  }
}

TEST(PrbIncBeta, EdgeValues) {
  struct Case {
    const char* name;
    double x, a, b;
    int status;
    double value, density, tol;
  };
  // Shapes 2 and 3 have density 12x(1 - x)^2, which is 1.764 at 0.3 and 0.756 at 0.7. A density of
  // -1 in the table means it is not compared. Bad arguments return status -1 with value -1 and
  // density 0.
  const Case cases[] = {
      {"uniform", 0.6, 1.0, 1.0, 0, 0.6, 1.0, 1e-15},
      {"arcsine at the centre", 0.5, 0.5, 0.5, 0, 0.5, 0.6366197723675814, 1e-15},
      {"direct side", 0.3, 2.0, 3.0, 0, 0.3483, 1.764, 1e-14},
      {"exchanged side", 0.7, 2.0, 3.0, 0, 0.9163, 0.756, 1e-14},
      {"through the shift", 0.1, 0.3, 5.0, 0, 0.8108493913870337, -1, 1e-14},
      {"x = 0", 0.0, 4.0, 2.0, 0, 0.0, 0.0, 0},
      {"x = 1", 1.0, 4.0, 2.0, 0, 1.0, 0.0, 0},
      {"negligible density", 0.001, 500.0, 600.0, 0, 0.0, 0.0, 0},
      {"x above 1", 1.5, 2.0, 2.0, -1, -1.0, 0.0, 0},
      {"a = 0", 0.5, 0.0, 2.0, -1, -1.0, 0.0, 0},
      {"missing x", std::bit_cast<double>(0xFFFFD10000000000ull), 2.0, 2.0, -1, -1.0, 0.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double v = 7, d = 7;
    EXPECT_EQ(prbincbeta(c.x, c.a, c.b, &v, &d), c.status);
    if (c.tol == 0) {
      EXPECT_EQ(v, c.value);
      EXPECT_EQ(d, c.density);
    } else {
      EXPECT_LE(RelErr(v, c.value), c.tol) << v;
      if (c.density >= 0) {
        EXPECT_LE(RelErr(d, c.density), c.tol) << d;
      }
    }
  }
  double v = 7, d = 7;
  // A shape that is too large gives status 1, not -1, and leaves both outputs as they were, so
  // callers must tell the two failures apart.
  EXPECT_EQ(prbincbeta(0.5, 3e9, 2.0, &v, &d), 1);
  EXPECT_EQ(v, 7.0);
  EXPECT_EQ(d, 7.0);
  ASSERT_EQ(prbincbeta(0.01, 50.0, 60.0, &v, &d), 0);
  EXPECT_LE(RelErr(v, boost::math::ibeta(50.0, 60.0, 0.01)), 1e-12);
  // The value is around 1.9e-69: a tiny tail must keep its digits and not be flushed to 0.
  EXPECT_NEAR(v / 1.914e-69, 1.0, 1e-3);
}

TEST(PrbIncBeta, AgainstBoostOnGrid) {
  const std::vector<double> shapes = {0.05, 0.3, 0.5, 1.0, 1.7, 3.0, 10.0, 45.0, 300.0, 5000.0, 1e5};
  for (double a : shapes) {
    for (double b : shapes) {
      for (double x : {1e-6, 0.01, 0.1, 0.3, 0.5, 0.7, 0.9, 0.99, 0.999999}) {
        SCOPED_TRACE(::testing::Message() << "a=" << a << " b=" << b << " x=" << x);
        double v, d;
        ASSERT_EQ(prbincbeta(x, a, b, &v, &d), 0);
        // the log density sums terms of size (a + b): large shapes lose there
        const double tol = 1e-12 + 2e-15 * (a + b);
        const double wv = boost::math::ibeta(a, b, x), wc = boost::math::ibetac(a, b, x);
        // Only the lower tail is returned. Where it is the larger one, 1 - v is compared with
        // Boost's complement, and the extra 1e-15 covers the digits lost in that subtraction.
        if (wv <= wc) {
          EXPECT_LE(std::fabs(v - wv), tol * wv + 1e-300);
        } else {
          EXPECT_LE(std::fabs((1 - v) - wc), tol * wc + 1e-15);
        }
        const double wd = boost::math::ibeta_derivative(a, b, x);
        // A density of 0 is a legal result where it is negligible, so only positive values are
        // compared.
        if (d > 0) {
          EXPECT_LE(RelErr(d, wd), 10 * tol);
        }
      }
    }
  }
  double r;
  // Where the shape at an end is 1 the density there is finite: 3(1 - x)^2 is 3 at x = 0, and 2x
  // is 2 at x = 1. With a = 2 it vanishes at 0, and the log is missing with status 0.
  EXPECT_EQ(prbbetalpdf(0.0, 1.0, 3.0, &r), 0);
  EXPECT_EQ(r, std::log(3.0));
  EXPECT_EQ(prbbetalpdf(1.0, 2.0, 1.0, &r), 0);
  EXPECT_EQ(r, std::log(2.0));
  EXPECT_EQ(prbbetalpdf(0.0, 2.0, 3.0, &r), 0);
  EXPECT_TRUE(IsStandardMissing(r));
  EXPECT_EQ(prbbetalpdf(0.4, 2.0, 3.0, &r), 0);
  EXPECT_LE(RelErr(r, std::log(boost::math::ibeta_derivative(2.0, 3.0, 0.4))), 1e-14);
  EXPECT_EQ(prbbetalpdf(1.2, 2.0, 3.0, &r), 1);
}

}  // namespace
