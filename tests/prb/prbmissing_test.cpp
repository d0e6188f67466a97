// A missing or NaN argument never gives a finite number: each routine
// returns its missing result or its failure status.
#include <gtest/gtest.h>

#include <cmath>

#include "prb/prb.h"
#include "prb_test_util.h"

namespace {

using namespace omb;
using prbtest::IsMissing;

// Both patterns have all exponent bits set and a nonzero fraction, so they are NaNs that differ
// only in payload. Comparing them with == is always false, hence the IsMissing helper, and
// bit_cast is used because it keeps the payload exactly.
const double kMissing = std::bit_cast<double>(0xFFFFD10000000000ull);
const double kMissingA = std::bit_cast<double>(0xFFFFBE0000000000ull);  // .A

TEST(PrbMissingArguments, ValueFunctionsGiveMissing) {
  struct Case {
    const char* name;
    double got;
  };
  // The plain NAN checks that a routine does not depend on one particular payload. The table is
  // rebuilt for each m, so the calls happen while it is being initialised, before the loop that
  // checks them.
  for (double m : {kMissing, kMissingA, static_cast<double>(NAN)}) {
    const Case cases[] = {
        {"prbexp", prbexp(m)},
        {"prbpow base", prbpow(m, 2.0)},
        {"prbpow exponent", prbpow(2.0, m)},
        {"prberf", prberf(m)},
        {"prberfc", prberfc(m)},
        {"prbnormcdf", prbnormcdf(m)},
        {"prbnorminv", prbnorminv(m)},
        {"prbinvgausscdf", prbinvgausscdf(1.0, m)},
        {"prbnormdiff", prbnormdiff(m, 1.0, 0.5)},
        {"prbexpm1", prbexpm1(m)},
        {"prblog1p", prblog1p(m)},
        {"prblgamma", prblgamma(m)},
        {"prbstirling", prbstirling(m)},
        {"prblbeta", prblbeta(2.0, m)},
        {"prbtpvalue", prbtpvalue(m, 5)},
        {"prbtaupvalue", prbtaupvalue(m, 5)},
        {"prbchiupper", prbchiupper(m, 5)},
        {"prbfupper", prbfupper(m, 2.0, 3.0)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_TRUE(IsMissing(c.got)) << c.got;
    }
  }
}

TEST(PrbMissingArguments, StatusFunctionsFail) {
  // These outputs are shared by the whole test and not reset in between. A check on one of them
  // reads what the preceding calls left there, so keep it directly behind the call it belongs to.
  double a = 0, b = 0, c = 0;
  EXPECT_EQ(prbdigamma(kMissing, &a), 1);
  EXPECT_EQ(prbdigammadiff(1.0, kMissing, &a), 1);
  EXPECT_EQ(prbmills(kMissing, &a), 1);
  EXPECT_EQ(prblmvgamma(kMissing, 2, &a), 1);
  EXPECT_TRUE(IsMissing(a));
  EXPECT_EQ(prbincgamma(1.0, kMissing, &a, &b, &c), 1);
  EXPECT_EQ(prbgammalpdf(kMissing, 2.0, &a), 1);
  // This routine reports failure as -1, where the others in this test use 1.
  EXPECT_EQ(prbincbeta(0.5, kMissing, 2.0, &a, &b), -1);
  EXPECT_EQ(prbbetalpdf(0.5, 2.0, kMissing, &a), 1);
  EXPECT_EQ(prbchiinv(0.5, kMissing, &a), 1);
  EXPECT_EQ(prbtinvcentral(0.5, kMissing, &a), 1);
  EXPECT_EQ(prbbetainvnewton(kMissing, 2.0, 3.0, &a), 1);
  EXPECT_EQ(prbtcdf(1.0, 5.0, kMissing, &a), 1);
  EXPECT_TRUE(IsMissing(a));
  EXPECT_EQ(prbtinv(0.3, kMissing, 1.0, &a), 1);
  EXPECT_EQ(prbncchicdf(1.0, 2.0, kMissing, &a, &b), 1);
  EXPECT_TRUE(IsMissing(a) && IsMissing(b));
  EXPECT_EQ(prbntlogpdf(1.0, kMissing, 1.0, &a), 1);
  PrbBesselI bessel;
  bessel.x = kMissing;
  bessel.nu = 1.0;
  EXPECT_EQ(prbbesseli(&bessel), 1);
  // The failure result here is the lowest finite double, not a missing value, so callers have to
  // look at the status or at this exact number.
  EXPECT_EQ(bessel.result, -1.7976931348623157e308);
  PrbGammaState g;
  // For a quantile the probability q is the input and x the output, so the missing value goes in
  // through q and must come out in x.
  g.operations = kPrbQuantileQ;
  g.a = 2.0;
  g.q = kMissing;
  EXPECT_EQ(prbgammalog(&g), 1);
  EXPECT_TRUE(IsMissing(g.x));
  PrbNcChiState n;
  n.operations = kPrbLogTails;
  n.x = 2.0;
  n.nu = kMissing;
  EXPECT_EQ(prbncchilog(&n), 1);
}

}  // namespace

namespace {

// Extreme but valid arguments must not report a floating-point overflow:
// every report raises the run's error flag.
TEST(PrbNoSpuriousRaise, ExtremeValidArguments) {
  // The recorder has to exist before the calls it is to observe. Results and statuses are ignored
  // on purpose: only what was raised counts.
  prbtest::RaiseRecorder rec;
  double x, y, z;
  omb::prbbetainvnewton(1e-300, 1.01, 1.01, &x);
  omb::prbtinvcentral(1e-300, 3.0, &x);
  omb::prbchiinv(1e-10, 0.1, &x);
  omb::prbnorminv(1e-300);
  // The true value is about e^-804.6, below the smallest double. Such an underflow to 0 must pass
  // without a report.
  omb::prbnormcdf(-40.0);
  omb::prbnormlogs(-40.0, &x, &y, &z);
  omb::prbincgamma(1e5, 3.0, &x, &y, &z);
  omb::prbincbeta(1e-300, 0.5, 3.0, &x, &y);
  omb::PrbBetaState b;
  b.operations = omb::kPrbQuantileP;
  b.a = 1.01;
  b.b = 1.01;
  b.p = 1e-290;
  omb::prbbetalog(&b);
  omb::PrbGammaState g;
  g.operations = omb::kPrbQuantileQ;
  g.a = 3.0;
  g.q = 1e-300;
  omb::prbgammalog(&g);
  omb::PrbBesselI bi;
  // A quantity of the size of e^5000 is far beyond the double range, which ends near e^709.8, so
  // an unscaled intermediate would overflow here.
  bi.x = 5000.0;
  bi.nu = 2.0;
  omb::prbbesseli(&bi);
  EXPECT_TRUE(rec.Codes().empty()) << rec.Codes().size() << " raised";
}

}  // namespace
