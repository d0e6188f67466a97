/*
 * Exercises prbquantroot on the logistic distribution, whose roots are known in closed form, and
 * prbbesseli against fixed values and Boost. The root finder works through one PrbRoot record: the
 * test points value at the target, and Logistic or Stuck overwrites that same double with the
 * function at trial, so the first evaluation replaces the target. A Counter travels through
 * context and records how many evaluations were made. The Bessel tests fill a record of their own,
 * call once and read back result and error.
 */
#include <gtest/gtest.h>

#include <boost/math/special_functions/bessel.hpp>
#include <cfloat>
#include <cmath>

#include "prb/prb.h"
#include "prb_test_util.h"

namespace {

using namespace omb;
using prbtest::RelErr;

// ---- root finder ----

struct Counter {
  int evaluations = 0;
  double shift = 0;  // value(x) = logistic(x - shift)
};

int32_t StartOne(PrbRoot* r) {
  r->start = 1.0;
  r->factor_up = 1.5;
  r->factor_down = 0.7;
  return 0;
}
// Evaluates the distribution on the scale that kind selects. The two logarithmic kinds go through
// log1p, so a tail too small to show beside 1 keeps its digits: at z = 69 the ln Q branch gives
// about -69, while 1 - P would round to 0.
int32_t Logistic(PrbRoot* r) {
  Counter* c = static_cast<Counter*>(r->context);
  ++c->evaluations;
  const double z = r->trial - c->shift;
  switch (r->kind) {
    case 0: *r->value = 1.0 / (1.0 + std::exp(-z)); break;
    case 1: *r->value = -std::log1p(std::exp(-z)); break;  // ln P
    default: *r->value = -std::log1p(std::exp(z)); break;  // ln Q
  }
  return 0;
}
// Gives 0.01 whatever the trial, so a target of 0.5 is never bracketed and the search has to end
// at its own limit.
int32_t Stuck(PrbRoot* r) {
  ++static_cast<Counter*>(r->context)->evaluations;
  *r->value = 0.01;
  return 0;
}

TEST(PrbQuantRoot, EdgeCases) {
  Counter c;
  double v = 0.5;
  PrbRoot r;
  r.kind = 0;
  r.support = 1;
  r.value = &v;
  r.context = &c;
  r.start_callback = StartOne;
  r.eval_callback = Logistic;
  ASSERT_EQ(prbquantroot(&r), 0);
  // At trial 0 the logistic is exactly 0.5, so a single evaluation meets the target, although
  // StartOne proposes 1.0.
  EXPECT_EQ(r.trial, 0.0);
  EXPECT_EQ(c.evaluations, 1);

  Counter c2;
  double v2 = 0.3;
  PrbRoot below;
  below.kind = 0;
  below.support = 2;
  below.value = &v2;
  below.context = &c2;
  below.eval_callback = Logistic;
  // A start of 0.5 under a floor of 1.0 is refused before the callback runs, hence the count of 0
  // below.
  below.start = 0.5;
  below.floor = 1.0;
  below.factor_up = 1.5;
  below.factor_down = 0.7;
  EXPECT_EQ(prbquantroot(&below), 1);
  EXPECT_EQ(below.code, kPrbRootBadStart);
  EXPECT_EQ(c2.evaluations, 0);

  Counter c3;
  double v3 = 0.5;
  PrbRoot never;
  never.kind = 0;
  never.support = 2;
  never.value = &v3;
  never.context = &c3;
  never.eval_callback = Stuck;
  never.start = 1.0;
  never.factor_up = 1.5;
  never.factor_down = 0.7;
  EXPECT_EQ(prbquantroot(&never), 1);
  EXPECT_EQ(never.code, 1);
  EXPECT_EQ(c3.evaluations, 71);  // the start and 70 multiplications

  double missing = std::bit_cast<double>(0xFFFFD10000000000ull);
  PrbRoot m = never;
  m.value = &missing;
  EXPECT_EQ(prbquantroot(&m), 1);
  EXPECT_EQ(m.code, kPrbRootBadStart);

  PrbRoot badkind = never;
  badkind.kind = 3;
  // The 55 is a marker: an unknown kind returns 1 without writing code, so code says nothing about
  // this failure.
  badkind.code = 55;
  EXPECT_EQ(prbquantroot(&badkind), 1);
  EXPECT_EQ(badkind.code, 55);
}

TEST(PrbQuantRoot, SolvesEachKindAndSupport) {
  struct Case {
    const char* name;
    int kind, support;
    double z;  // the root is shift + z
    double shift;
    bool midpoint;
  };
  const Case cases[] = {
      {"P, line, negative root", 0, 1, -1.386, 0.0, false},
      {"ln P, line, far lower tail", 1, 1, -92.0, 0.0, false},
      {"ln Q, line, far upper tail", 2, 1, 27.6, 0.0, false},
      {"ln P, positive support", 1, 2, 2.2, 5.0, false},
      {"ln Q, positive support, tiny Q", 2, 2, 69.0, 5.0, false},
      {"P with midpoints", 0, 2, 0.85, 3.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counter counter;
    counter.shift = c.shift;
    const double want = c.shift + c.z;
    // The target uses the formulas of Logistic at z alone, which puts the root at shift + z: z =
    // 2.2 with shift 5 must give 7.2.
    double v = c.kind == 0 ? 1 / (1 + std::exp(-c.z)) : c.kind == 1 ? -std::log1p(std::exp(-c.z))
                                                                    : -std::log1p(std::exp(c.z));
    PrbRoot r;
    r.kind = c.kind;
    r.support = c.support;
    r.value = &v;
    r.context = &counter;
    r.start_callback = StartOne;
    r.eval_callback = Logistic;
    r.tolerance = 1e-12;
    r.value_tolerance = 1e-13;
    r.midpoint = c.midpoint;
    r.floor = c.support == 1 ? -DBL_MAX : 0.0;  // a root on the line may be negative
    ASSERT_EQ(prbquantroot(&r), 0) << r.code << " " << r.trial << " " << counter.evaluations;
    EXPECT_EQ(r.code, 0);
    EXPECT_NEAR(r.trial, want, 1e-6 * std::max(1.0, std::fabs(want)));
  }
}

// ---- Bessel I ----

TEST(PrbBesselI, EdgeValues) {
  struct Case {
    const char* name;
    double x, nu;
    int mode;
    int status;
    double want, tol;
  };
  const Case cases[] = {
      {"I0(0)", 0.0, 0.0, 0, 0, 1.0, 0},
      {"I1(0)", 0.0, 1.0, 0, 0, 0.0, 0},
      {"log I0(0)", 0.0, 0.0, 2, 0, 0.0, 0},
      {"log I1(0)", 0.0, 1.0, 2, 0, -1.3407807929943e154, 0},
      {"series", 1.0, 0.0, 0, 0, 1.2660658777520084, 1e-15},
      {"recurrence from two series", 10.0, 0.0, 0, 0, 2815.716628466254, 1e-13},
      {"recurrence, scaled", 10.0, 0.0, 1, 0, 0.1278333371634, 1e-12},
      {"recurrence from two uniform expansions", 15.0, 2.5, 0, 0, 273873.6415787995, 1e-13},
      {"large argument", 100.0, 1.0, 0, 0, 1.068369390338163e42, 1e-13},
      {"large argument, scaled", 100.0, 1.0, 1, 0, 0.03974415302513026, 1e-13},
      {"overflow leaves the logarithm", 1000.0, 0.0, 0, 1, 995.6273088898695, 1e-14},
      {"negative order", 1.0, -1.0, 0, 1, -DBL_MAX, 0},
      {"negative argument", -1.0, 1.0, 2, 1, -DBL_MAX, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrbBesselI b;
    b.x = c.x;
    b.nu = c.nu;
    b.output_mode = c.mode;
    // Status 1 can still come with a usable result: I0(1000) exceeds the double range and result
    // then holds its logarithm, 995.6, while a negative order or argument leaves -DBL_MAX.
    EXPECT_EQ(prbbesseli(&b), c.status);
    EXPECT_EQ(b.error, c.status);
    if (c.tol == 0) {
      EXPECT_EQ(b.result, c.want);
    } else {
      EXPECT_LE(RelErr(b.result, c.want), c.tol) << b.result;
    }
  }
}

TEST(PrbBesselI, AgainstBoostOnAllMethods) {
  // series, recurrence (two starts), uniform expansion beyond order 35,
  // large-argument expansion
  for (double nu : {0.0, 0.5, 1.0, 2.5, 7.0, 20.3, 35.0, 36.5, 80.0, 400.0}) {
    for (double x : {0.01, 1.0, 1.99, 3.0, 8.0, 12.0, 13.0, 16.9, 17.0, 40.0, 150.0, 600.0}) {
      SCOPED_TRACE(::testing::Message() << "nu=" << nu << " x=" << x);
      const double want = boost::math::cyl_bessel_i(nu, x);
      // The negated form also skips a NaN from the oracle, which a plain range test written the
      // other way round would let through.
      if (!(want > 1e-300 && want < 1e300)) continue;
      PrbBesselI b;
      b.x = x;
      b.nu = nu;
      b.output_mode = 2;
      ASSERT_EQ(prbbesseli(&b), 0);
      EXPECT_LE(std::fabs(b.result - std::log(want)), 1e-13 * std::max(1.0, std::fabs(std::log(want))));
    }
  }
}

TEST(PrbBesselI, UniformExpansionCoefficientsFollowTheRecurrence) {
  // u_1, u_2 and the start of u_3, u_4 in closed form
  const double want[] = {3.0 / 24,           -5.0 / 24,           81.0 / 1152,        -462.0 / 1152,
                         385.0 / 1152,       30375.0 / 414720,    -369603.0 / 414720, 765765.0 / 414720,
                         -425425.0 / 414720, 4465125.0 / 39813120, -94121676.0 / 39813120};
  // The table is flat, with k + 1 entries for u_k, so u_1 starts at index 0, u_2 at 2, u_3 at 5
  // and u_4 at 9. Equality is exact: each entry must be the double that the quotient rounds to.
  for (size_t i = 0; i < sizeof(want) / sizeof(want[0]); ++i) EXPECT_EQ(kPrbUniform[i], want[i]) << i;
  EXPECT_EQ(kPrbUniform[0], 0.125);
  EXPECT_EQ(kPrbUniform[1], -0.20833333333333334);
  EXPECT_EQ(kPrbUniform[2], 0.0703125);
  EXPECT_EQ(kPrbUniform[3], -0.4010416666666667);
  EXPECT_EQ(kPrbUniform[4], 0.3342013888888889);
}

}  // namespace
