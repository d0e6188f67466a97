/*
 * Checks the gamma distribution's log tails, log density and quantiles, requested through
 * operation bits in a state struct that also carries the results back. Closed forms and refused
 * inputs come first, then the tails and quantiles are compared with Boost in long double.
 * Upper-tail quantiles also go back through the tail computation as a round trip. The last test
 * runs two of the underlying evaluators directly and requires them to agree.
 */
#include <gtest/gtest.h>

#include <boost/math/special_functions/gamma.hpp>
#include <cfloat>
#include <cmath>

#include "prb/prb.h"
#include "prb_test_util.h"

namespace {

using namespace omb;
using prbtest::IsStandardMissing;
using prbtest::RelErr;

PrbGammaState gammastate(uint32_t ops, double x, double a) {
  PrbGammaState s;
  s.operations = ops;
  s.x = x;
  s.a = a;
  return s;
}

TEST(PrbGammaLog, EdgeCases) {
  PrbGammaState s = gammastate(0, 1.0, 2.0);
  // No operation at all is an error here, whereas prbbetalog takes 0 as a request for the log
  // tails. The value 16 is refused as well.
  EXPECT_EQ(prbgammalog(&s), 1);
  s = gammastate(16, 1.0, 2.0);
  EXPECT_EQ(prbgammalog(&s), 1);

  s = gammastate(1, 0.0, 0.5);
  ASSERT_EQ(prbgammalog(&s), 0);
  // Infinities are replaced by the largest finite double: the log of a zero tail becomes -DBL_MAX
  // and that of the unbounded density, since a < 1, DBL_MAX.
  EXPECT_EQ(s.log_p, -DBL_MAX);
  EXPECT_EQ(s.log_q, 0.0);
  EXPECT_EQ(s.log_density, DBL_MAX);

  s = gammastate(1, 400.0, 2.0);  // asymptotic series
  ASSERT_EQ(prbgammalog(&s), 0);
  // For shape 2 the upper tail is (1 + x)e^-x, so its log at 400 is ln 401 - 400. Taken in plain
  // doubles, that tail is still representable.
  EXPECT_LE(RelErr(s.log_q, std::log(401.0) - 400.0), 1e-12);

  s = gammastate(1, 0.5, 0.5);  // shifted series
  ASSERT_EQ(prbgammalog(&s), 0);
  EXPECT_LE(RelErr(s.log_p, std::log(0.6826894921370859)), 1e-14);

  // The value 3 combines bits 1 and 2. The density must match the separate function to the last
  // bit, and the request bits must survive the call.
  s = gammastate(3, 2.0, 3.0);  // tails, then the density
  ASSERT_EQ(prbgammalog(&s), 0);
  double lpdf;
  prbgammalpdf(2.0, 3.0, &lpdf);
  EXPECT_EQ(s.log_density, lpdf);
  EXPECT_EQ(s.operations, 3u);

  s = gammastate(2, 0.0, 2.0);
  ASSERT_EQ(prbgammalog(&s), 0);
  EXPECT_TRUE(IsStandardMissing(s.log_density));

  s = gammastate(kPrbQuantileP, 0, 1.0);
  s.p = 0.5;
  ASSERT_EQ(prbgammalog(&s), 0);
  // With shape 1 the distribution is exponential, whose median is ln 2.
  EXPECT_LE(RelErr(s.x, 0.6931471805599453), 1.053671212772351e-08);

  struct Bad {
    const char* name;
    uint32_t ops;
    double x, a, p;
  };
  // Each row breaks one rule. Here p = 0 is refused, whereas the beta quantile accepts it and
  // returns 0.
  const Bad bad[] = {
      {"negative x", 1, -1.0, 2.0, 0},
      {"tiny shape", 1, 1.0, 1e-10, 0},
      {"missing x", 1, std::bit_cast<double>(0xFFFFD10000000000ull), 2.0, 0},
      {"p = 0", 4, 0, 2.0, 0.0},
      {"p too close to 1", 4, 0, 2.0, 0.99999999999},
      {"missing p", 4, 0, 2.0, std::bit_cast<double>(0xFFFFD10000000000ull)},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    PrbGammaState t = gammastate(b.ops, b.x, b.a);
    t.p = b.p;
    EXPECT_EQ(prbgammalog(&t), 1);
  }
}

TEST(PrbGammaLog, TailsAgainstExtendedPrecisionOracle) {
  // long double keeps tails down to e^-11000, far below the double range
  for (double a : {0.05, 0.5, 1.0, 3.0, 20.0, 500.0, 1e5}) {
    for (double ratio : {1e-4, 0.01, 0.3, 0.9, 1.0, 1.2, 3.0, 50.0, 150.0, 2000.0}) {
      const double x = a * ratio;
      const long double wpl = boost::math::gamma_p((long double)a, (long double)x);
      const long double wql = boost::math::gamma_q((long double)a, (long double)x);
      // Points where a tail underflows even in long double have no finite log to compare with.
      if (!(wpl > 0) || !(wql > 0)) continue;
      SCOPED_TRACE(::testing::Message() << "a=" << a << " x=" << x);
      PrbGammaState s = gammastate(1, x, a);
      ASSERT_EQ(prbgammalog(&s), 0);
      const double lp = static_cast<double>(std::log(wpl)), lq = static_cast<double>(std::log(wql));
      // the log of the smaller tail relatively, the larger absolutely
      EXPECT_LE(std::fabs(s.log_p - lp), 1e-12 * std::max(1.0, std::fabs(lp)) + 1e-16 * a);
      // The second term allows for shapes that lose digits: at a = 1e5 it adds 1e-11.
      EXPECT_LE(std::fabs(s.log_q - lq), 1e-12 * std::max(1.0, std::fabs(lq)) + 1e-16 * a);
    }
  }
}

TEST(PrbGammaLog, QuantilesAgainstBoostAndRoundTrip) {
  for (double a : {0.1, 0.7, 1.0, 4.5, 60.0, 1e4}) {
    for (double p : {1e-200, 1e-12, 0.001, 0.3, 0.5, 0.9, 0.999999}) {
      SCOPED_TRACE(::testing::Message() << "a=" << a << " p=" << p);
      PrbGammaState s = gammastate(kPrbQuantileP, 0, a);
      s.p = p;
      const long double want = boost::math::gamma_p_inv((long double)a, (long double)p);
      // A small shape with a tiny p puts the quantile far below any double: a = 0.1 with p =
      // 1e-200 lands near 1e-2000.
      if (!(want > 1e-300L)) continue;
      // the bracketing takes at most 50 steps of the start's factor, so
      // quantiles many decades below the start of 1 are out of its reach
      if (prbgammalog(&s) != 0) {
        EXPECT_LT(want, 1e-20L);
      } else {
        EXPECT_LE(std::fabs(s.x - (double)want), 3e-8 * (double)want);
      }

      PrbGammaState u = gammastate(kPrbQuantileQ, 0, a);
      u.q = p;  // the upper-tail quantile of the same probability
      const long double want_q = boost::math::gamma_q_inv((long double)a, (long double)p);
      if (prbgammalog(&u) != 0) {
        EXPECT_LT(want_q, 1e-20L);
        // A failed quantile leaves the missing value in x, so a caller that ignores the status
        // cannot mistake it for a number.
        EXPECT_TRUE(IsStandardMissing(u.x));
        continue;
      }
      // the root finder stops when the logit meets the target (1.05e-8
      // relative) or when x changes by less than 1.05e-8 relative
      PrbGammaState back = gammastate(1, u.x, a);
      ASSERT_EQ(prbgammalog(&back), 0);
      // For an upper-tail probability p the target is ln((1 - p)/p), about 6.907 for p = 0.001,
      // and the returned log tails give the same quantity by subtraction. log1p keeps the digits
      // when p is tiny.
      const double logit_want = std::log1p(-p) - std::log(p);
      const double logit_got = back.log_p - back.log_q;
      // (the false-position steps may stop a few tolerances short)
      const bool x_close = std::fabs(u.x - (double)want_q) <= 3e-7 * (double)want_q;
      const bool logit_close = std::fabs(logit_got - logit_want) <= 1e-7 * std::max(1.0, std::fabs(logit_want));
      // Either closeness is enough because the root finder may stop on either one. Where the
      // distribution is flat, x can be off while the logit fits, and where it is steep the
      // reverse.
      EXPECT_TRUE(x_close || logit_close) << u.x << " vs " << (double)want_q;
    }
  }
}

TEST(PrbGammaLog, IntegrationEvaluatorAgreesWithFractions) {
  for (double a : {0.3, 2.0, 40.0}) {
    // Three points from below the shape to far above it: a = 2 gives 1.1, 5 and 25.
    for (double x : {0.5 * a + 0.1, 2.0 * a + 1, 10.0 * a + 5}) {
      SCOPED_TRACE(::testing::Message() << "a=" << a << " x=" << x);
      PrbGammaState cf = gammastate(1, x, a), in = gammastate(1, x, a);
      // The evaluators are called directly here, so the test sets the tolerance itself, equal for
      // both to make the results comparable.
      cf.tolerance = in.tolerance = 1e-14;
      ASSERT_EQ(prbgammalogcf(&cf), 0);
      ASSERT_EQ(prbgammalogint(&in), 0);
      EXPECT_NEAR(in.log_q, cf.log_q, 1e-9 * std::max(1.0, std::fabs(cf.log_q)));
      EXPECT_NEAR(in.log_density, cf.log_density, 1e-12 * std::max(1.0, std::fabs(cf.log_density)));
      // The shape must come back unchanged, as callers go on using the same state after the call.
      EXPECT_EQ(in.a, a);
      EXPECT_EQ(cf.a, a);
    }
  }
}

}  // namespace
