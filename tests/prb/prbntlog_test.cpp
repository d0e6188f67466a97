/*
 * Tests prbntlog, which gives log tails, log density and quantiles of the noncentral t
 * distribution through a PrbNtState. Special cases are checked against the library's normal and
 * central t routines and by reflection, the general range against Boost. Where Boost loses
 * accuracy in the far tails, fixed high-precision quadrature values take its place. Quantiles are
 * verified by putting the returned t back into Boost's distribution.
 */
#include <gtest/gtest.h>

#include <boost/math/distributions/non_central_t.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <cmath>

#include "prb/prb.h"
#include "prb_test_util.h"

namespace {

using namespace omb;
using prbtest::RelErr;

// For quantiles t is the output, so callers pass 0 and set p or q afterwards.
PrbNtState ntstate(uint32_t ops, double t, double nu, double delta) {
  PrbNtState s;
  s.operations = ops;
  s.t = t;
  s.nu = nu;
  s.delta = delta;
  s.tolerance = 1e-13;
  return s;
}

TEST(PrbNtLog, EdgeCases) {
  // Neither an empty operations word nor the value 16 is accepted, even with valid arguments.
  PrbNtState s = ntstate(0, 1.0, 5.0, 1.0);
  EXPECT_EQ(prbntlog(&s), 1);
  s = ntstate(16, 1.0, 5.0, 1.0);
  EXPECT_EQ(prbntlog(&s), 1);

  s = ntstate(1, 0.0, 5.0, 1.7);
  ASSERT_EQ(prbntlog(&s), 0);
  double lc, ls, ld;
  // T is at most 0 exactly when the normal numerator is, so the probability at t = 0 is
  // Phi(-delta), whatever nu is. The equality is exact, which requires the same result as
  // prbnormlogs to the last bit.
  prbnormlogs(-1.7, &lc, &ls, &ld);
  EXPECT_EQ(s.log_cdf, lc);
  EXPECT_EQ(s.log_sf, ls);

  for (double t : {-30.0, -2.0, 0.5, 3.0, 40.0}) {
    SCOPED_TRACE(t);
    s = ntstate(1, t, 7.0, 0.0);
    ASSERT_EQ(prbntlog(&s), 0);
    double f;
    // Zero noncentrality leaves the ordinary t distribution, for which the plain cdf routine is an
    // independent route to the same number.
    ASSERT_EQ(prbtcdf(t, 7.0, 0.0, &f), 0);
    EXPECT_NEAR(s.log_cdf, std::log(f), 1e-12 * std::max(1.0, std::fabs(std::log(f))));
  }

  // Changing the sign of both t and delta mirrors the distribution, so the lower tail of one state
  // is the upper tail of the other.
  PrbNtState neg = ntstate(1, -2.0, 6.0, -1.0), pos = ntstate(1, 2.0, 6.0, 1.0);
  ASSERT_EQ(prbntlog(&neg), 0);
  ASSERT_EQ(prbntlog(&pos), 0);
  EXPECT_NEAR(neg.log_cdf, pos.log_sf, 1e-13 * std::fabs(pos.log_sf));
  EXPECT_NEAR(neg.log_sf, pos.log_cdf, 1e-13);

  PrbNtState small = ntstate(1, 1.0, 0.3, 1.0);
  EXPECT_EQ(prbntlog(&small), 1);
  // The same arguments are refused at nu = 0.3 until this flag permits small degrees of freedom.
  small.small_nu = 1;
  EXPECT_EQ(prbntlog(&small), 0);

  PrbNtState missing = ntstate(1, std::bit_cast<double>(0xFFFFD10000000000ull), 5.0, 1.0);
  EXPECT_EQ(prbntlog(&missing), 1);
}

TEST(PrbNtLog, TailsAndDensityAgainstBoost) {
  for (double nu : {1.0, 4.0, 15.0, 100.0}) {
    for (double delta : {-4.0, -0.7, 0.3, 1.5, 6.0}) {
      boost::math::non_central_t nct(nu, delta);
      for (double t : {-10.0, -1.5, -0.1, 0.4, 2.0, 5.0, 12.0}) {
        SCOPED_TRACE(::testing::Message() << "nu=" << nu << " delta=" << delta << " t=" << t);
        PrbNtState s = ntstate(3, t, nu, delta);
        ASSERT_EQ(prbntlog(&s), 0);
        const double wc = boost::math::cdf(nct, t), ws = boost::math::cdf(boost::math::complement(nct, t));
        // the oracle itself loses accuracy in far tails; those are checked
        // against quadrature values below
        if (wc > 1e-12) {
          EXPECT_NEAR(s.log_cdf, std::log(wc), 1e-9 * std::max(1.0, std::fabs(std::log(wc))));
        }
        if (ws > 1e-12) {
          EXPECT_NEAR(s.log_sf, std::log(ws), 1e-9 * std::max(1.0, std::fabs(std::log(ws))));
        }
        const double wd = boost::math::pdf(nct, t);
        // The density cut is much higher than the one for the tails. Values under it, such as
        // e^-16.5 (about 7e-8) at t = 0.4, nu = 15 and delta = 6, are covered by the quadrature
        // table.
        if (wd > 1e-5) {
          EXPECT_NEAR(s.log_density, std::log(wd), 1e-9 * std::max(1.0, std::fabs(std::log(wd))));
        }
      }
    }
  }
}

TEST(PrbNtLog, FarTailsAgainstQuadrature) {
  // 30-digit quadrature of E[Phi(t sqrt(V/nu) - delta)] and of the density
  // over the chi-square variable V
  struct Case {
    double t, nu, delta;
    bool density;
    double want;
  };
  const Case cases[] = {
      {-10.0, 4.0, 6.0, false, -33.5838281994638804},
      {-0.1, 1.0, 6.0, true, -19.8324801973858367},
      {0.0, 1.0, 6.0, true, -19.1447298858494002},
      {0.4, 15.0, 6.0, true, -16.4971466821660079},
      {0.4, 100.0, 6.0, true, -16.5836904610961333},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    // Operation word 3 yields tails and density in one call, so the density flag of a case only
    // selects which output to compare.
    PrbNtState s = ntstate(3, c.t, c.nu, c.delta);
    ASSERT_EQ(prbntlog(&s), 0);
    // The first case is a probability of about 2.6e-15, under the 1e-12 cut of the Boost
    // comparison. Taking the tolerance relative to the log allows about 3.4e-9 there.
    EXPECT_NEAR(c.density ? s.log_density : s.log_cdf, c.want, 1e-10 * std::fabs(c.want));
  }
}

TEST(PrbNtLog, QuantilesAgainstBoost) {
  for (double nu : {3.0, 12.0}) {
    for (double delta : {-1.0, 0.5, 3.0}) {
      boost::math::non_central_t nct(nu, delta);
      for (double p : {1e-6, 0.05, 0.5, 0.9, 0.9999}) {
        SCOPED_TRACE(::testing::Message() << "nu=" << nu << " delta=" << delta << " p=" << p);
        PrbNtState s = ntstate(kPrbQuantileP, 0, nu, delta);
        s.p = p;
        ASSERT_EQ(prbntlog(&s), 0);
        // Scaling by the smaller tail keeps the extremes meaningful: p = 1e-6 allows an error of
        // only 1e-12.
        EXPECT_NEAR(boost::math::cdf(nct, s.t), p, 1e-6 * std::min(p, 1 - p));

        PrbNtState u = ntstate(kPrbQuantileQ, 0, nu, delta);
        // The same number is now the upper-tail probability, so this solves for the opposite end
        // of the distribution and is checked through the complement.
        u.q = p;
        ASSERT_EQ(prbntlog(&u), 0);
        EXPECT_NEAR(boost::math::cdf(boost::math::complement(nct, u.t)), p, 1e-6 * std::min(p, 1 - p));
      }
    }
  }
}

}  // namespace
