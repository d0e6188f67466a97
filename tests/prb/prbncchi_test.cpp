/*
 * Tests the noncentral chi-squared routines against Boost and, at zero noncentrality, against the
 * library's own gamma routines. prbncchicdf returns both tails through pointers, while prbncchilog
 * works on a PrbNcChiState whose operations word selects log tails, density or a quantile. The
 * grids place x by the mean and standard deviation of the distribution, so both tails are visited
 * for small and large parameters. Quantiles are checked backwards: the returned x goes into
 * Boost's distribution and must give the requested probability.
 */
#include <gtest/gtest.h>

#include <boost/math/distributions/non_central_chi_squared.hpp>
#include <cmath>

#include "prb/prb.h"
#include "prb_test_util.h"

namespace {

using namespace omb;
using prbtest::IsStandardMissing;
using prbtest::RelErr;

TEST(PrbNcChiCdf, EdgeCases) {
  // 5 is no probability, so a value left unwritten cannot pass the checks.
  double p = 5, q = 5;
  ASSERT_EQ(prbncchicdf(0.0, 3.0, 2.0, &p, &q), 0);
  EXPECT_EQ(p, 0.0);
  EXPECT_EQ(q, 1.0);
  ASSERT_EQ(prbncchicdf(4.0, 3.0, 0.0, &p, &q), 0);
  double gp, gq, gd;
  // Without noncentrality, chi-squared with nu degrees of freedom at x is a gamma variable with
  // shape nu/2 at x/2: here 4/2 = 2 and 3/2 = 1.5. The comparison is exact, so both routines must
  // arrive at the same bits.
  prbincgamma(2.0, 1.5, &gp, &gq, &gd);
  EXPECT_EQ(p, gp);
  EXPECT_EQ(q, gq);
  struct Bad {
    const char* name;
    double x, nu, lambda;
  };
  const Bad bad[] = {{"negative x", -1.0, 3.0, 2.0},
                     {"zero df", 1.0, 0.0, 2.0},
                     {"negative noncentrality", 1.0, 3.0, -2.0},
                     {"missing x", std::bit_cast<double>(0xFFFFD10000000000ull), 3.0, 2.0}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(prbncchicdf(b.x, b.nu, b.lambda, &p, &q), 1);
    EXPECT_TRUE(IsStandardMissing(p));
    EXPECT_TRUE(IsStandardMissing(q));
  }
}

TEST(PrbNcChiCdf, AgainstBoost) {
  for (double nu : {0.5, 1.0, 5.0, 30.0, 200.0}) {
    for (double lambda : {0.5, 10.0, 100.0, 450.0}) {
      boost::math::non_central_chi_squared d(nu, lambda);
      const double mean = nu + lambda, sd = std::sqrt(2 * (nu + 2 * lambda));
      for (double k : {-2.5, -1.0, 0.0, 1.0, 3.0, 6.0}) {
        const double x = mean + k * sd;
        // For small means the left grid points fall outside the support: nu = 5 and lambda = 10
        // give mean 15 and sd about 7.07, so k = -2.5 lands near -2.7.
        if (x <= 0) continue;
        SCOPED_TRACE(::testing::Message() << "nu=" << nu << " lambda=" << lambda << " x=" << x);
        double p, q;
        ASSERT_EQ(prbncchicdf(x, nu, lambda, &p, &q), 0);
        const double wp = boost::math::cdf(d, x), wq = boost::math::cdf(boost::math::complement(d, x));
        // The relative part scales with the smaller tail, which makes the test stricter far out;
        // the absolute 1e-12 takes over once that tail is tiny.
        EXPECT_NEAR(p, wp, 1e-12 + 1e-10 * std::min(wp, wq));
      }
    }
  }
}

// Quantile callers pass 0 for x, since x is then the output, and set p or q on the returned state.
PrbNcChiState ncchistate(uint32_t ops, double x, double nu, double lambda) {
  PrbNcChiState s;
  s.operations = ops;
  s.x = x;
  s.nu = nu;
  s.lambda = lambda;
  // a point that falls onto the integration's end must be negligible at
  // this tolerance: about 1e-13 x relative, so 1e-14 fails for x near 600
  s.tolerance = 1e-11;
  return s;
}

TEST(PrbNcChiLog, EdgeCases) {
  // An operations word of 0 requests nothing and 16 is not accepted; both must be refused although
  // the arguments are valid.
  PrbNcChiState s = ncchistate(0, 1.0, 3.0, 1.0);
  EXPECT_EQ(prbncchilog(&s), 1);
  s = ncchistate(16, 1.0, 3.0, 1.0);
  EXPECT_EQ(prbncchilog(&s), 1);

  s = ncchistate(3, 5.0, 4.0, 0.0);
  ASSERT_EQ(prbncchilog(&s), 0);
  PrbGammaState g;
  g.operations = 3;
  g.x = 2.5;
  g.a = 2.0;
  g.tolerance = 1e-11;
  ASSERT_EQ(prbgammalog(&g), 0);
  EXPECT_NEAR(s.log_cdf, g.log_p, 1e-14 * std::fabs(g.log_p));
  EXPECT_NEAR(s.log_sf, g.log_q, 1e-14 * std::fabs(g.log_q));
  // The change of variable from x to x/2 halves the density, hence the log 2. The tails need no
  // such correction.
  EXPECT_NEAR(s.log_density, g.log_density - std::log(2.0), 1e-14);

  s = ncchistate(1, -1.0, 3.0, 1.0);
  EXPECT_EQ(prbncchilog(&s), 1);
}

TEST(PrbNcChiLog, TailsAndDensityAgainstBoost) {
  // the series up to lambda 500, integration beyond
  for (double nu : {1.0, 4.0, 50.0}) {
    // 500 and 501 sit on either side of the switch between the two methods, so a mismatch between
    // them would show here.
    for (double lambda : {2.0, 60.0, 500.0, 501.0, 3000.0}) {
      boost::math::non_central_chi_squared d(nu, lambda);
      const double mean = nu + lambda, sd = std::sqrt(2 * (nu + 2 * lambda));
      for (double k : {-3.0, -1.0, 0.5, 2.0, 5.0}) {
        const double x = mean + k * sd;
        if (x <= 0) continue;
        SCOPED_TRACE(::testing::Message() << "nu=" << nu << " lambda=" << lambda << " x=" << x);
        PrbNcChiState s = ncchistate(3, x, nu, lambda);
        ASSERT_EQ(prbncchilog(&s), 0);
        const double wp = boost::math::cdf(d, x), wq = boost::math::cdf(boost::math::complement(d, x));
        // An error of 1e-9 in the log is a relative error of 1e-9 in the probability. The floor of
        // 1 keeps the allowance from shrinking to nothing where the probability is near 1 and its
        // log near 0.
        if (wp > 1e-12) {
          EXPECT_NEAR(s.log_cdf, std::log(wp), 1e-9 * std::max(1.0, std::fabs(std::log(wp))));
        }
        if (wq > 1e-12) {
          EXPECT_NEAR(s.log_sf, std::log(wq), 1e-9 * std::max(1.0, std::fabs(std::log(wq))));
        }
        const double wd = boost::math::pdf(d, x);
        if (wd > 1e-12) {
          EXPECT_NEAR(s.log_density, std::log(wd), 1e-9 * std::max(1.0, std::fabs(std::log(wd))));
        }
      }
    }
  }
}

TEST(PrbNcChiLog, QuantilesAgainstBoost) {
  for (double nu : {2.0, 10.0}) {
    for (double lambda : {0.0, 3.0, 40.0}) {
      boost::math::non_central_chi_squared d(nu, lambda);
      for (double p : {1e-4, 0.1, 0.5, 0.9, 0.999}) {
        SCOPED_TRACE(::testing::Message() << "nu=" << nu << " lambda=" << lambda << " p=" << p);
        PrbNcChiState s = ncchistate(kPrbQuantileP, 0, nu, lambda);
        s.p = p;
        ASSERT_EQ(prbncchilog(&s), 0);
        // The allowance follows the smaller tail: p = 0.999 leaves 1e-6 * 0.001 = 1e-9.
        const double q = std::min(p, 1 - p);
        EXPECT_NEAR(boost::math::cdf(d, s.x), p, 1e-6 * q);

        PrbNcChiState u = ncchistate(kPrbQuantileQ, 0, nu, lambda);
        // The same number now serves as an upper-tail probability, so 1e-4 asks for a point far to
        // the right instead of the left.
        u.q = p;
        ASSERT_EQ(prbncchilog(&u), 0);
        EXPECT_NEAR(boost::math::cdf(boost::math::complement(d, u.x)), p, 1e-6 * q);
      }
    }
  }
}

}  // namespace
