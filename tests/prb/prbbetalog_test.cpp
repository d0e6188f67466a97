/*
 * Checks the beta distribution's log tails, log density and quantiles, which pass through a single
 * state struct. State fills in the operation bits, x and the two shapes; a test then adds p, q or
 * search settings, makes the call and reads the results from the same struct. Status 0 means the
 * results can be read and 1 means the request was refused. Expected values are closed forms or
 * come from Boost, and quantiles are mostly judged by feeding x back through Boost's forward
 * function.
 */
#include <gtest/gtest.h>

#include <boost/math/special_functions/beta.hpp>
#include <cmath>

#include "prb/prb.h"
#include "prb_test_util.h"

namespace {

using namespace omb;
using prbtest::IsStandardMissing;
using prbtest::RelErr;

// Sets only these four fields. A quantile caller must still set p or q, and a direct call of the
// search also needs its target, start and tolerance.
PrbBetaState State(uint32_t ops, double x, double a, double b) {
  PrbBetaState s;
  s.operations = ops;
  s.x = x;
  s.a = a;
  s.b = b;
  return s;
}

TEST(PrbBetaLog, EdgeCases) {
  PrbBetaState s = State(0, 0.3, 2.0, 3.0);  // 0 is taken as the log tails
  ASSERT_EQ(prbbetalog(&s), 0);
  // For shapes 2 and 3 the lower tail at 0.3 is 1 - 0.7^4 - 4 * 0.3 * 0.7^3 = 0.3483, and the
  // upper tail is the remaining 0.6517.
  EXPECT_LE(RelErr(s.log_p, std::log(0.3483)), 1e-14);
  EXPECT_LE(RelErr(s.log_q, std::log(0.6517)), 1e-14);

  struct Quant {
    const char* name;
    uint32_t ops;
    double p, q, want;
  };
  // Probabilities 0 and 1 map to the ends of the unit interval, in opposite directions for the two
  // tails, and the results must be exact.
  const Quant quants[] = {
      {"p = 0", kPrbQuantileP, 0.0, 0, 0.0},
      {"p = 1", kPrbQuantileP, 1.0, 0, 1.0},
      {"q = 0", kPrbQuantileQ, 0, 0.0, 1.0},
      {"q = 1", kPrbQuantileQ, 0, 1.0, 0.0},
  };
  for (const Quant& c : quants) {
    SCOPED_TRACE(c.name);
    PrbBetaState t = State(c.ops, 0, 2.0, 5.0);
    t.p = c.p;
    t.q = c.q;
    ASSERT_EQ(prbbetalog(&t), 0);
    EXPECT_EQ(t.x, c.want);
  }

  PrbBetaState half = State(kPrbQuantileP, 0, 3.0, 3.0);
  half.p = 0.5;
  ASSERT_EQ(prbbetalog(&half), 0);
  EXPECT_NEAR(boost::math::ibeta(3.0, 3.0, half.x), 0.5, 0.5e-7);

  // With b = 1 the lower tail is x^a, so the quantile here is (1e-300)^2 = 1e-600, far below the
  // smallest double. The call must report failure and not return 0.
  PrbBetaState unreachable = State(kPrbQuantileP, 0, 0.5, 1.0);
  unreachable.p = 1e-300;
  EXPECT_EQ(prbbetalog(&unreachable), 1);

  struct Bad {
    const char* name;
    uint32_t ops;
    double x, a, b, p;
  };
  const Bad bad[] = {
      {"a = 0", 1, 0.5, 0.0, 2.0, 0},
      {"x above 1", 1, 1.5, 2.0, 2.0, 0},
      {"p above 1", 4, 0.5, 2.0, 2.0, 1.5},
      {"x = 0 with a != 1", 1, 0.0, 2.0, 2.0, 0},
      {"missing x", 1, std::bit_cast<double>(0xFFFFD10000000000ull), 2.0, 2.0, 0},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.name);
    PrbBetaState t = State(c.ops, c.x, c.a, c.b);
    t.p = c.p;
    EXPECT_EQ(prbbetalog(&t), 1);
  }

  // With a = 2 the density at 0 is zero and has no finite log. That is not an error: the status
  // stays 0 and the field holds the missing value.
  PrbBetaState dens = State(kPrbLogDensity, 0.0, 2.0, 3.0);
  ASSERT_EQ(prbbetalog(&dens), 0);
  EXPECT_TRUE(IsStandardMissing(dens.log_density));
}

TEST(PrbBetaLog, TailsAgainstExtendedPrecisionOracle) {
  const double shapes[] = {0.05, 0.5, 1.0, 2.5, 30.0, 800.0};
  for (double a : shapes) {
    for (double b : shapes) {
      for (double x : {1e-30, 1e-5, 0.02, 0.3, 0.5, 0.8, 0.999, 1 - 1e-9}) {
        const long double wp = boost::math::ibeta((long double)a, (long double)b, (long double)x);
        const long double wq = boost::math::ibetac((long double)a, (long double)b, (long double)x);
        // A tail that underflows even in long double has no usable log, as with a = 800 at x =
        // 1e-30, so the point is skipped.
        if (!(wp > 0) || !(wq > 0)) continue;
        SCOPED_TRACE(::testing::Message() << "a=" << a << " b=" << b << " x=" << x);
        PrbBetaState s = State(1, x, a, b);
        ASSERT_EQ(prbbetalog(&s), 0);
        const double lp = (double)std::log(wp), lq = (double)std::log(wq);
        // The allowance grows with the shapes: a = b = 800 gives 1e-12 + 3.2e-12 = 4.2e-12. It is
        // relative for logs above 1 in size and absolute for smaller ones, where a tail near 1 has
        // a log near 0.
        const double tol = 1e-12 + 2e-15 * (a + b);
        EXPECT_LE(std::fabs(s.log_p - lp), tol * std::max(1.0, std::fabs(lp)));
        EXPECT_LE(std::fabs(s.log_q - lq), tol * std::max(1.0, std::fabs(lq)));
      }
    }
  }
}

TEST(PrbBetaLog, FallbackSearchFromAPoorStart) {
  // the search in u = -ln(-ln x) on its own, started far from the root
  for (uint32_t ops : {kPrbQuantileP, kPrbQuantileQ}) {
    for (double start : {1e-6, 0.5, 0.999}) {
      SCOPED_TRACE(::testing::Message() << ops << " " << start);
      PrbBetaState s = State(ops, 0, 2.5, 7.0);
      // p and q describe the same point, 0.2 below and 0.8 above, so both operations share one
      // root and one check on the lower tail serves both.
      s.p = 0.2;
      s.q = 0.8;
      s.target_log_p = std::log(0.2);
      s.start = start;
      s.tolerance = 1e-12;
      ASSERT_EQ(prbbetainvsearch(&s), 0);
      EXPECT_NEAR(boost::math::ibeta(2.5, 7.0, s.x), 0.2, 1e-8);
    }
  }
  PrbBetaState tiny = State(kPrbQuantileP, 0, 2.0, 1e-4);
  tiny.p = 0.5;
  EXPECT_EQ(prbbetainvsearch(&tiny), 1);  // b below 0.001
}

TEST(PrbBetaLog, QuantilesAgainstBoost) {
  const double shapes[] = {0.3, 1.0, 2.0, 9.0, 150.0};
  for (double a : shapes) {
    for (double b : shapes) {
      for (double p : {1e-12, 0.01, 0.3, 0.5, 0.95, 0.9999}) {
        SCOPED_TRACE(::testing::Message() << "a=" << a << " b=" << b << " p=" << p);
        PrbBetaState s = State(kPrbQuantileP, 0, a, b);
        s.p = p;
        if (prbbetalog(&s) != 0) {
          // only a target outside the two ends may be refused
          const double want = boost::math::ibeta_inv(a, b, p);
          EXPECT_TRUE(want < 1e-280 || want > 0.999999999999889) << want;
          continue;
        }
        // the probability tolerance of the steps, plus the resolution of x
        // itself near 1
        const double q = std::min(p, 1 - p);
        // Moving x by one rounding step moves the probability by about the density times that
        // step, and no quantile routine can do better. The other term follows the smaller tail: p
        // = 0.9999 leaves 1e-4, which allows 2e-11.
        const double resolution = 4e-16 * boost::math::ibeta_derivative(a, b, s.x);
        EXPECT_LE(std::fabs(boost::math::ibeta(a, b, s.x) - p), 2e-7 * q + resolution);

        PrbBetaState u = State(kPrbQuantileQ, 0, a, b);
        // Reuses p as an upper-tail probability, so the pair of calls covers both ends of the
        // distribution. A tiny upper tail with a small b pushes x towards 1, where doubles are too
        // coarse.
        u.q = p;
        if (prbbetalog(&u) != 0) {
          // only a target beyond the upper end 1 - 1000 * 2^-53 may be refused
          EXPECT_GT(boost::math::ibetac_inv(a, b, p), 0.999999999999889);
          continue;
        }
        EXPECT_LE(std::fabs(boost::math::ibetac(a, b, u.x) - p),
                  2e-7 * q + 4e-16 * boost::math::ibeta_derivative(a, b, u.x));
      }
    }
  }
}

}  // namespace
