/*
 * Checks the exponential and the power function for accuracy and for what they signal on overflow
 * and on a negative base. A RaiseRecorder stands in as the raiser while a case runs, so a test
 * sees both the returned value and the codes raised. Edge tables cover the special inputs, and
 * random sweeps with fixed seeds compare ordinary ones with the standard library. Some failures
 * raise and others only return the missing value, and the tables keep the two apart.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>

#include "prb/prb.h"
#include "prb_test_util.h"

namespace {

using namespace omb;
using prbtest::IsStandardMissing;
using prbtest::RaiseRecorder;
using prbtest::RelErr;

TEST(PrbExp, EdgeValuesAndRaises) {
  struct Case {
    const char* name;
    double x;
    double want;      // exact unless tol > 0
    double tol;       // relative
    int raises;       // overflow raises expected
  };
  // The log of the largest double is about 709.782712893384, so the first two rows sit on either
  // side of it. At the other end, -708.3964186 lies just past the log of the smallest normal
  // double: the true result is subnormal, but 0 is expected and nothing is raised. Arguments near
  // 1e-20 are far below half the spacing of doubles at 1, so exactly 1 is required.
  const Case cases[] = {
      {"largest finite", 709.782712893383, 1.7976931348e308, 1e-9, 0},
      {"overflow below the raise threshold is still raised", 709.78271289339, HUGE_VAL, 0, 1},
      {"just above raises", 709.7827128934, HUGE_VAL, 0, 1},
      {"far above raises", 1e300, HUGE_VAL, 0, 1},
      {"below underflow threshold", -708.3964186, 0.0, 0, 0},
      {"minus infinity", -INFINITY, 0.0, 0, 0},
      {"tiny is exactly one", 1e-20, 1.0, 0, 0},
      {"tiny negative is exactly one", -2.7e-20, 1.0, 0, 0},
      {"one-constant reduction near the top", 700.0, 1.014232054735055e304, 1e-15, 0},
      {"zero", 0.0, 1.0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must exist before the call and be new for each case, since its constructor empties the list
    // that is counted below.
    RaiseRecorder rec;
    const double got = prbexp(c.x);
    if (c.tol > 0) {
      EXPECT_LE(RelErr(got, c.want), c.tol) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(static_cast<int>(rec.Codes().size()), c.raises);
    for (uint32_t code : rec.Codes()) EXPECT_EQ(code, kFpOverflow);
  }
}

TEST(PrbExp, AgreesWithCorrectlyRoundedExp) {
  // within one ulp for |x| <= 1, within the reduction's loss near the ends
  std::mt19937_64 gen(7);
  // The wide range stays inside the underflow and overflow limits, so each sample has a finite,
  // normal result to compare.
  std::uniform_real_distribution<double> small(-1.0, 1.0), wide(-708.0, 709.7);
  for (int i = 0; i < 20000; ++i) {
    const double x = small(gen);
    const double want = std::exp(x);
    // The bound is the gap from the expected value to the next double above it, about 2.2e-16 when
    // the result is 1.
    ASSERT_LE(std::fabs(prbexp(x) - want), std::nextafter(want, INFINITY) - want) << x;
  }
  for (int i = 0; i < 20000; ++i) {
    const double x = wide(gen);
    // An absolute error in the reduced argument becomes a relative error in the result, and
    // doubles near 700 are already 1.1e-13 apart. The one-ulp bound therefore cannot hold over
    // this range.
    ASSERT_LE(RelErr(prbexp(x), std::exp(x)), 1e-13) << x;
  }
}

// A NaN of any kind is turned into the one standard missing pattern, and quietly: no condition is
// raised.
TEST(PrbExp, MissingArgumentGivesMissing) {
  RaiseRecorder rec;
  EXPECT_TRUE(IsStandardMissing(prbexp(std::bit_cast<double>(0xFFFFD10000000000ull))));
  EXPECT_TRUE(IsStandardMissing(prbexp(NAN)));
  EXPECT_TRUE(rec.Codes().empty());
}

TEST(PrbPow, EdgeValuesAndRaises) {
  struct Case {
    const char* name;
    double x, y;
    double want;   // exact; NAN marks the standard missing value
    uint32_t raised;  // 0 for none
  };
  // A zero base gives 0 for a negative or NaN exponent too, and only 0^0 gives 1. A negative base
  // needs a whole exponent, yet 3e9 is refused although it is whole. Overflow depends on the path:
  // 1e300^1.5 gives missing without a raise, while 10^3e9 returns DBL_MAX and raises.
  const Case cases[] = {
      {"zero to negative power", 0.0, -2.0, 0.0, 0},
      {"negative zero to a power", -0.0, 3.5, 0.0, 0},
      {"zero to NaN", 0.0, NAN, 0.0, 0},
      {"zero to zero", 0.0, 0.0, 1.0, 0},
      {"negative base odd integer", -2.0, 3.0, -8.0, 0},
      {"negative base fraction", -2.0, 0.5, DBL_MAX, kFpNegativePower},
      {"negative base huge exponent", -2.0, 3e9, DBL_MAX, kFpNegativePower},
      {"reciprocal then powering", 2.0, -3.0, 0.125, 0},
      {"overflow on the fractional path is missing", 1e300, 1.5, NAN, 0},
      {"huge exponent overflow raises", 10.0, 3e9, DBL_MAX, kFpOverflow},
      {"huge exponent underflow", 0.5, 3e9, 0.0, 0},
      {"underflow on the fractional path", 1e-300, 1.5, 0.0, 0},
      {"any base to zero", -7.5, 0.0, 1.0, 0},
      {"one to a fraction", 1.0, 0.37, 1.0, 0},
      {"infinity to positive fraction", INFINITY, 0.5, INFINITY, 0},
      {"infinity to negative fraction", INFINITY, -0.25, 0.0, 0},
      {"missing base", std::bit_cast<double>(0xFFFFD10000000000ull), 2.5, NAN, 0},
      {"NaN exponent", 3.0, NAN, NAN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RaiseRecorder rec;
    const double got = prbpow(c.x, c.y);
    if (std::isnan(c.want)) {
      EXPECT_TRUE(IsStandardMissing(got)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    if (c.raised == 0) {
      EXPECT_TRUE(rec.Codes().empty());
    } else {
      // ASSERT and not EXPECT, because the next line reads element 0 and the list could be empty.
      ASSERT_EQ(rec.Codes().size(), 1u);
      EXPECT_EQ(rec.Codes()[0], c.raised);
    }
  }
}

TEST(PrbPow, SquareRootIsExact) {
  // IEEE square roots are correctly rounded, so equality is a fair demand here, while other
  // fractional powers get a tolerance.
  for (double x : {2.0, 3.0, 1e-300, 7.5e200, 0.1}) EXPECT_EQ(prbpow(x, 0.5), std::sqrt(x)) << x;
}

TEST(PrbPow, AgreesWithCorrectlyRoundedPowWithinOneUlp) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> logx(-700.0, 700.0), ydist(-3.0, 3.0);
  int checked = 0;
  for (int i = 0; i < 50000; ++i) {
    // One base in three spans e^-700 to e^700 and the rest stay within e^-7 to e^7. The exponent
    // alternates on i % 2, so large and small bases each meet large and small exponents.
    const double x = std::exp(logx(gen) * ((i % 3) == 0 ? 1.0 : 0.01));
    const double y = ydist(gen) * ((i % 2) ? 1.0 : 0.001);
    const double want = std::pow(x, y);
    // Drops results close to the range limits, where neighbouring doubles no longer measure the
    // error well, and whole exponents, which have a test of their own.
    if (!(want > 1e-300 && want < 1e300) || y == std::trunc(y)) continue;
    const double got = prbpow(x, y);
    const double ulp = std::nextafter(want, INFINITY) - want;
    ASSERT_LE(std::fabs(got - want), ulp) << x << " " << y;
    ++checked;
  }
  // Guards against the filter above discarding so many samples that the sweep proves nothing.
  EXPECT_GT(checked, 40000);
  // subnormal bases and results
  const double sub = std::pow(4.9406564584124654e-324, 0.25);
  // The base is the smallest subnormal, 2^-1074, whose fourth root 2^-268.5 is an ordinary double
  // and must be good to one ulp.
  EXPECT_LE(std::fabs(prbpow(4.9406564584124654e-324, 0.25) - sub), std::nextafter(sub, 1.0) - sub);
  // The result is about 1e-320, in the subnormal range, so the tolerance is one step of that fixed
  // spacing.
  EXPECT_NEAR(prbpow(1e-200, 1.6), std::pow(1e-200, 1.6), 4.9406564584124654e-324);
}

// Against the extended-precision power (64-bit significand, so its own error
// is a few thousandths of a double's last place), over bases and exponents of
// every size, results near the ends of the range included: within 3/4 of the
// last place, so an error in log2 x that a large |y| magnifies shows up.
TEST(PrbPow, AgreesWithExtendedPrecisionOverAWideTable) {
  struct Range {
    const char* name;
    double xlo, xhi, ylo, yhi;
  };
  const Range ranges[] = {
      {"base near 1, small exponent", 0.5, 2.0, -3.0, 3.0},
      {"base near 1, exponent in the thousands", 0.5, 2.0, -1500.0, 1500.0},
      {"base within 1e-3 of 1, huge exponent", 0.999, 1.001, -1e5, 1e5},
      {"huge base", 1e100, 1e300, -1.0, 1.0},
      {"tiny base", 1e-300, 1e-100, -1.0, 1.0},
  };
  // One generator feeds all the ranges in turn, so adding or reordering rows changes the samples
  // of those that follow.
  std::mt19937_64 gen(5);
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.name);
    std::uniform_real_distribution<double> xdist(r.xlo, r.xhi), ydist(r.ylo, r.yhi);
    int checked = 0;
    for (int i = 0; i < 20000; ++i) {
      const double x = xdist(gen), y = ydist(gen);
      const long double exact = std::pow(static_cast<long double>(x), static_cast<long double>(y));
      // The second range can reach 0.5^1500 = 2^-1500, beyond what a double holds, so such samples
      // are dropped and counted out.
      if (!(exact > 1e-300L && exact < 1e300L) || y == std::trunc(y)) continue;
      const double nearest = static_cast<double>(exact);
      const long double ulp = std::nextafter(nearest, INFINITY) - nearest;
      const double got = prbpow(x, y);
      // Rounding to the nearest double already costs up to half an ulp, which leaves a quarter for
      // the computation. The difference is formed in long double, or it would itself be rounded.
      ASSERT_LE(std::fabs(static_cast<long double>(got) - exact), 0.75L * ulp) << x << " ^ " << y;
      ++checked;
    }
    EXPECT_GT(checked, 10000);
  }
}

TEST(PrbPow, WholeExponentsByRepeatedSquaring) {
  struct Case {
    double x, y, want;
  };
  // Each result is exact in binary, so equality is required. Negative exponents become
  // reciprocals, 0.5^-10 = 2^10 = 1024, and 1e22 is the largest power of ten a double holds
  // exactly.
  const Case cases[] = {{3.0, 5.0, 243.0}, {-3.0, 4.0, 81.0}, {0.5, -10.0, 1024.0}, {-2.0, -3.0, -0.125},
                        {10.0, 22.0, 1e22}, {1.5, 0.0, 1.0}};
  for (const Case& c : cases) EXPECT_EQ(prbpow(c.x, c.y), c.want) << c.x << "^" << c.y;
}

}  // namespace
