// The tails at any shapes against values computed to 50 digits, and the
// library's t, F and chi-square p-values and incomplete gamma and beta
// functions that are built on them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "buildpaths.h"
#include "prb/prb.h"
#include "prb_test_util.h"

namespace {

using namespace omb;
using prbtest::RelErr;

// Values computed once in 60-digit arithmetic with an arbitrary-precision
// library: the incomplete gamma function by its series or its continued
// fraction, the incomplete beta function by its continued fraction on the
// side of its mean where it converges, each at the exact double arguments.
// kappa = |d ln p / d ln x| is the value's own condition: one rounding of the
// argument moves p by kappa units in the last place.  A value is asked within
// 1e-14 relative, or within three roundings of its argument where kappa
// makes that the larger.
double bound(double kappa) { return 1e-14 + 3.0 * kappa * 0x1p-53; }

// The far tails of chi-square distributions of 1,000 to 100,000 degrees of
// freedom, 10 to 30 standard deviations out (to 1e-306), within 1e-13: the
// exponent of such a tail is hundreds, and the rounding of (x - df)/df or
// of a sum of that size alone would cost more.  Made by farchitails_ref.py.
TEST(PrbTails, FarTailsOfLargeShapesKeepTheirDigits) {
  struct Case {
    double x, df;
    bool lower;  // which tail the value is
    double expected, tolerance;
  };
  const Case cases[] = {
      {105.57280900008413, 1000.0, true, 1.986683537149477799680353e-296, 1e-13},
      {552.7864045000421, 1000.0, true, 9.735414779933488865694041e-34, 1e-13},
      {1447.213595499958, 1000.0, false, 5.621583332818846477937198e-19, 1e-13},
      {1894.4271909999159, 1000.0, false, 6.521278596240102670313019e-58, 1e-13},
      {2341.6407864998737, 1000.0, false, 3.541065348313366243096217e-109, 1e-13},
      {1450.8066615170333, 3000.0, true, 2.721583883670817459703543e-139, 1e-13},
      {2225.403330758517, 3000.0, true, 1.700113302762931533031084e-28, 1e-13},
      {3774.596669241483, 3000.0, false, 1.042288291285139767162755e-20, 1e-13},
      {4549.193338482966, 3000.0, false, 1.302786804278941744084209e-67, 1e-13},
      {5323.79000772445, 3000.0, false, 1.471689388981364172659633e-133, 1e-13},
      {5757.359312880715, 10000.0, true, 3.295304136467271880580816e-280, 1e-13},
      {7171.57287525381, 10000.0, true, 3.600180253822788258494799e-110, 1e-13},
      {8585.786437626904, 10000.0, true, 3.892577698975256435206746e-26, 1e-13},
      {11414.213562373096, 10000.0, false, 5.413403195614183443159345e-22, 1e-13},
      {12828.427124746191, 10000.0, false, 9.558741374921084248488536e-76, 1e-13},
      {14242.640687119285, 10000.0, false, 6.280112353595116034199352e-156, 1e-13},
      {86583.59213500126, 100000.0, true, 1.735019746982172406099217e-217, 1e-13},
      {91055.72809000083, 100000.0, true, 7.698977077164198824152249e-95, 1e-13},
      {95527.86404500042, 100000.0, true, 1.630058635241260157753055e-24, 1e-13},
      {104472.13595499958, 100000.0, false, 3.222562161691607813751443e-23, 1e-13},
      {108944.27190999917, 100000.0, false, 1.971402817517991237783109e-84, 1e-13},
      {113416.40786499874, 100000.0, false, 3.816793781066947508536449e-182, 1e-13},
      {948011.7204513922, 1000000.0, true, 1.000000000001417637047089e-306, 2e-13},
      {463508.9922129743, 500000.0, true, 9.999999999996869767509538e-307, 2e-13},
      {84185.69842467428, 100000.0, true, 1.000000000000121141260792e-306, 2e-13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "x " << c.x << ", df " << c.df);
    double lower = -1, upper = -1;
    ASSERT_EQ(prbchitails(c.x, c.df, &lower, &upper), 0);
    EXPECT_LE(RelErr(c.lower ? lower : upper, c.expected), c.tolerance) << (c.lower ? lower : upper);
  }
}

TEST(PrbTails, UpperTailsAgreeWithFiftyDigitValues) {
  struct Case {
    const char* name;
    char family;  // 'c' chi-square, 'f' F, 't' t
    double x, df1, df2;
    double expected, kappa;
  };
  const Case cases[] = {
      {"chi-square far upper tail", 'c', 1300, 3, 0, 1.471743710698010339558202e-281, 649.5},
      {"chi-square 35 sd above 1e6 df", 'c', 1050000, 1000000, 0, 2.185638417489725995664334e-265, 2.502e4},
      {"chi-square upper, 100 df", 'c', 150, 100, 0, 9.039320423540090857556448e-4, 27.59},
      {"chi-square far upper, 1e4 df", 'c', 12000, 10000, 0, 1.147006552460124776398146e-40, 1006.0},
      {"chi-square 2 df is e^-x/2", 'c', 60, 2, 0, 9.357622968840174604915832e-14, 30.0},
      {"F(2, 2) is 1/(1 + x)", 'f', 1000000, 2, 2, 9.99999000000999999000001e-7, 1.0},
      {"F upper, small shapes", 'f', 50, 10, 3, 4.09713837734817696926038e-3, 1.477},
      {"F far upper, two large shapes", 'f', 1.07, 1000000, 1000000, 4.078058144264604939070902e-251, 1.692e4},
      {"F(1, 1) at 1e100", 'f', 1e100, 1, 1, 6.366197723675813380134876e-51, 0.5},
      {"F numerator beyond 2^31", 'f', 3, 6000000000, 4, 1.443048016250235877778363e-1, 1.581},
      {"F both beyond 2^31", 'f', 1.0001, 6000000000, 6000000000, 5.379833019978435104481756e-5, 1.59e5},
      {"t at 1e15 df, 1e-300", 't', 37, 1e15, 0, 5.725571225211155125730602e-300, 1370.0},
      {"t beyond the square's range", 't', 1e150, 1, 0, 3.183098861837906776379867e-151, 1.0},
      {"t, 8 df", 't', 6, 8, 0, 1.616966109425744776928431e-4, 6.686},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double lower = -1, upper = -1;
    const int status = c.family == 'c'   ? prbchitails(c.x, c.df1, &lower, &upper)
                       : c.family == 'f' ? prbftails(c.x, c.df1, c.df2, &lower, &upper)
                                         : prbttails(c.x, c.df1, &lower, &upper);
    ASSERT_EQ(status, 0);
    EXPECT_LE(RelErr(upper, c.expected), bound(c.kappa)) << upper;
    EXPECT_EQ(lower, 1.0 - upper);
  }
  // the lower tail of a chi-square beyond 2^31 degrees of freedom
  double lower = -1, upper = -1;
  ASSERT_EQ(prbgammatails(5999900000.0 / 2, 3e9, &lower, &upper), 0);
  EXPECT_LE(RelErr(lower, 1.806554810125852727406481e-1), bound(7.974e4)) << lower;
}

// The upper chi-square tail at degrees of freedom from 1e-12 to 2, from the
// smallest points to the far tail, against 50-digit values
// (tests/relations/chiupper.csv, made by functions_ref.py beside it).  As
// the degrees of freedom go to 0 the upper tail is about df/2 E1(x/2),
// small beside the lower one: formed as 1 less the lower it kept only
// 1e-16/upper of its digits (half of them at 1e-8 degrees of freedom).  The
// points and degrees of freedom are exact doubles: within 1e-14 relative.
TEST(PrbTails, ChiSquareUpperTailKeepsItsDigitsAtTinyDegreesOfFreedom) {
  std::ifstream in(std::string(OMBRIX_SOURCE_DIR) + "/tests/relations/chiupper.csv");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));  // header
  int rows = 0;
  while (std::getline(in, line)) {
    double x = 0, df = 0, expected = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%lf", &x, &df, &expected), 3) << line;
    SCOPED_TRACE(line);
    double lower = -1, upper = -1;
    ASSERT_EQ(prbchitails(x, df, &lower, &upper), 0);
    EXPECT_LE(RelErr(upper, expected), 1e-14) << upper;
    // the lower tail, from its own series, is the other's complement to a
    // few roundings
    EXPECT_NEAR(lower + upper, 1.0, 2e-15);
    ++rows;
  }
  EXPECT_EQ(rows, 160);
}

// F(2, 2b) has the lower tail 1 - w^b, w = b/(f + b): beside a tiny second
// shape b it is small where the continued fraction converges on the upper
// tail (near 1), and the series of the small second shape gives it without
// 1 less anything near 1.
TEST(PrbTails, FLowerTailBesideATinySecondShapeIsItsClosedForm) {
  const double cases[][2] = {{1e-300, 5e-301}, {1.0, 1e-10}, {3.0, 1e-9}, {0.5, 5e-9}, {1e10, 1e-12}, {20.0, 1e-300}};
  for (const auto& c : cases) {
    const double f = c[0], b = c[1];
    SCOPED_TRACE(f);
    SCOPED_TRACE(b);
    double lower = -1, upper = -1;
    ASSERT_EQ(prbftails(f, 2.0, 2.0 * b, &lower, &upper), 0);
    const double expected = -std::expm1(b * std::log(b / (f + b)));
    EXPECT_LE(RelErr(lower, expected), 1e-14) << lower << " against " << expected;
  }
}

TEST(PrbTails, TailsOfTAreMirrorImagesAndComplementary) {
  for (double df : {0.3, 1.0, 7.0, 1e3, 1e9}) {
    for (double t : {1e-8, 0.4, 1.0, 3.0, 40.0, 1e200}) {
      SCOPED_TRACE(::testing::Message() << "t=" << t << " df=" << df);
      double lp, up, ln, un;
      ASSERT_EQ(prbttails(t, df, &lp, &up), 0);
      ASSERT_EQ(prbttails(-t, df, &ln, &un), 0);
      EXPECT_EQ(up, ln);
      EXPECT_EQ(lp, un);
      EXPECT_LE(std::fabs(lp + up - 1.0), 2.3e-16);
    }
  }
  double lower, upper;
  ASSERT_EQ(prbttails(0.0, 3.0, &lower, &upper), 0);
  EXPECT_EQ(lower, 0.5);
  EXPECT_EQ(upper, 0.5);
}

TEST(PrbTails, BadArgumentsLeaveTheOutputs) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    int status;
  };
  double lower = 7, upper = 7;
  const Case cases[] = {
      {"chi-square at a negative point", prbchitails(-1, 3, &lower, &upper)},
      {"chi-square with no degrees of freedom", prbchitails(1, 0, &lower, &upper)},
      {"gamma of infinite shape", prbgammatails(1, INFINITY, &lower, &upper)},
      {"F at NaN", prbftails(nan, 3, 4, &lower, &upper)},
      {"F with a negative shape", prbftails(2, -3, 4, &lower, &upper)},
      {"beta at a negative statistic", prbbetatails(-1, -2, 3, 4, &lower, &upper)},
      {"t with NaN degrees of freedom", prbttails(1, nan, &lower, &upper)},
      {"t with infinite degrees of freedom", prbttails(1, INFINITY, &lower, &upper)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status, 1);
  }
  EXPECT_EQ(lower, 7.0);
  EXPECT_EQ(upper, 7.0);
}

// The p-values and incomplete functions that the rest of the program calls
// are these tails wherever the older expansions lost digits or gave up.
TEST(PrbTails, CallersKeepTheirDigits) {
  struct Case {
    const char* name;
    double got, expected, kappa;
  };
  double value = -1, density = -1, lower = -1, upper = -1;
  prbincbeta(0.4999, 5e5, 5e5, &value, &density);
  const double beta_centre = value;
  prbincbeta(0.501, 3e5, 3e5, &value, &density);
  const double beta_above = value;
  prbincgamma(3e9 + 1e4, 3e9, &lower, &upper, &density);
  const double gamma_above = lower;
  prbincgamma(1e9 - 4e4, 1e9, &lower, &upper, &density);
  const double gamma_below = lower;
  const Case cases[] = {
      {"two-sided t p-value at 2e9 df", prbtpvalue(25, 2000000000), 5.733031920767736927142723e-7, 12.97},
      {"two-sided t p-value at 30 df", prbtpvalue(4, 30), 0.05462504496298310392051805, 2.082},
      {"two-sided t p-value near t = 0", prbtpvalue(1e-6, 7), 0.9992300172449988437412591, 3.853e-4},
      {"F p-value beyond 2^31", prbfupper(3, 6000000000, 4), 1.443048016250235877778363e-1, 1.581},
      {"chi-square p-value far out", prbchiupper(1300, 3), 1.471743710698010339558202e-281, 649.5},
      {"incomplete beta at the centre of large shapes", beta_centre, 0.4207403093309526606852022, 464.7},
      {"incomplete beta above the centre", beta_above, 0.9393324834083677927729879, 49.54},
      {"incomplete gamma above the centre of 3e9", gamma_above, 0.5724362378700181580764653, 3.754e4},
      {"incomplete gamma below the centre of 1e9", gamma_below, 0.102950471589801305966914, 5.506e4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LE(RelErr(c.got, c.expected), bound(c.kappa)) << c.got;
  }
}

}  // namespace
