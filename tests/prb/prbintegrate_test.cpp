/*
 * Checks the step-halving quadrature prbintegrate, and its single pass prbquadpass, on integrands
 * whose integrals are known in closed form. A test fills a PrbQuad, adds bounds, context or
 * scaling where needed and passes it by address; the integrand is called back with the abscissa,
 * the context pointer and a slot for the value. The scaled integrands also write the exponent
 * field of the very record that drives them, so that record is state shared by test, routine and
 * callback. Failures are judged by the status together with a result that stays untouched.
 */
#include <gtest/gtest.h>

#include <boost/math/special_functions/gamma.hpp>
#include <cmath>

#include "prb/prb.h"
#include "prb_test_util.h"

namespace {

using namespace omb;

int32_t ExpMinus(double x, void*, double* v) {
  *v = std::exp(-x);
  return 0;
}
int32_t One(double, void*, double* v) {
  *v = 1.0;
  return 0;
}
int32_t Zero(double, void*, double* v) {
  *v = 0.0;
  return 0;
}
int32_t NormalDensity(double x, void*, double* v) {
  *v = std::exp(-0.5 * x * x) / std::sqrt(2 * M_PI);
  return 0;
}
// Fails (status 1) or returns a missing value beyond x = 3.
struct Bad {
  bool missing;
};
// Values are good up to and including x = 3, so integration starts normally around the centre 1
// and the failure comes while sums are already being gathered. The context must point to a live
// Bad.
int32_t BadBeyond3(double x, void* c, double* v) {
  *v = std::exp(-x);
  if (x <= 3.0) return 0;
  if (static_cast<Bad*>(c)->missing) {
    *v = std::bit_cast<double>(0xFFFFD10000000000ull);
    return 0;
  }
  return 1;
}

// Bounds, context and the scaling fields keep the PrbQuad defaults, so callers set them on the
// returned record. Mapping 3 is used here with finite bounds, 2 for the half line and 1 for the
// whole line.
PrbQuad Quad(int mapping, PrbIntegrand f, double centre, double h0, double tol, int rule, int limit) {
  PrbQuad q;
  q.mapping = mapping;
  q.integrand = f;
  q.centre = centre;
  q.first_step = h0;
  q.tolerance = tol;
  q.rule = rule;
  q.halving_limit = limit;
  return q;
}

TEST(PrbIntegrate, KnownIntegrals) {
  struct Case {
    const char* name;
    PrbQuad quad;
    double want, tol;
  };
  PrbQuad interval = Quad(3, One, 1.0, 0.5, 1e-12, 0, 30);
  interval.lower = 0.0;
  interval.upper = 2.0;
  // The centre 4.5 is not the midpoint 5 of (3, 7), so the nodes lie unevenly about it; the
  // integral of 1 must still be 7 - 3 = 4.
  PrbQuad shifted = Quad(3, One, 4.5, 0.5, 1e-12, 1, 30);
  shifted.lower = 3.0;
  shifted.upper = 7.0;
  const Case cases[] = {
      {"e^-x on the half line", Quad(2, ExpMinus, 1.0, 0.5, 1e-12, 0, 30), 1.0, 1e-12},
      {"constant on an interval", interval, 2.0, 1e-12},
      {"constant on an interval, off-centre", shifted, 4.0, 1e-12},
      {"normal density on the whole line", Quad(1, NormalDensity, 0.3, 0.5, 1e-12, 1, 30), 1.0, 1e-12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The routine writes to its record (halvings, for one), so it gets a copy of the const case.
    PrbQuad q = c.quad;
    double r = -1;
    ASSERT_EQ(prbintegrate(&q, &r), 0);
    EXPECT_NEAR(r, c.want, c.tol * c.want);
    EXPECT_GE(q.halvings, 1);
  }
}

TEST(PrbIntegrate, Failures) {
  // The records hold only pointers to these two objects, and copying a record copies the pointer,
  // so both must outlive the loop.
  Bad status_fail{false}, missing_fail{true};
  struct Case {
    const char* name;
    PrbQuad quad;
  };
  PrbQuad with_status = Quad(2, BadBeyond3, 1.0, 0.5, 1e-12, 0, 30);
  with_status.context = &status_fail;
  PrbQuad with_missing = Quad(2, BadBeyond3, 1.0, 0.5, 1e-12, 0, 30);
  with_missing.context = &missing_fail;
  // The last two rows use an integrand that converges with limit 30 and rule 0 in KnownIntegrals;
  // only the limit or the rule can make them fail.
  const Case cases[] = {
      {"zero integrand at the centre", Quad(2, Zero, 1.0, 0.5, 1e-12, 0, 30)},
      {"callback status", with_status},
      {"callback missing value", with_missing},
      {"halving limit 0", Quad(2, ExpMinus, 1.0, 0.5, 1e-12, 0, 0)},
      {"unknown rule never converges", Quad(2, ExpMinus, 1.0, 0.5, 1e-12, 2, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrbQuad q = c.quad;
    // No case could produce 42, so finding it afterwards shows that a failed call left the result
    // alone.
    double r = 42.0;
    EXPECT_EQ(prbintegrate(&q, &r), 1);
    EXPECT_EQ(r, 42.0);
  }
}

TEST(PrbQuadPass, SinglePassesConvergeOnTheIntegral) {
  PrbQuad q = Quad(2, ExpMinus, 1.0, 0.5, 1e-12, 0, 30);
  q.half_step = 0.8;
  ASSERT_EQ(prbquadpass(1, &q), 0);  // converts the centre, learns the counts
  const double coarse = q.estimate;
  EXPECT_EQ(q.centre, 1.0);  // u0 = m - a
  EXPECT_LT(q.count_above, 10000);
  EXPECT_LT(q.count_below, 10000);
  q.half_step = 0.4;
  // Half the step needs twice the nodes to span the same range: n steps of 0.8 cover what 2n steps
  // of 0.4 do. The counts must come from the first pass, so the order of the two calls matters.
  q.count_above *= 2;
  q.count_below *= 2;
  ASSERT_EQ(prbquadpass(0, &q), 0);
  const double fine = q.estimate;
  EXPECT_NEAR(coarse, 1.0, 1e-2);
  EXPECT_LT(std::fabs(fine - 1.0), std::fabs(coarse - 1.0));
  EXPECT_NEAR(fine, 1.0, 1e-6);
}

TEST(PrbIntegrate, CentreNotAboveLowerLimitBecomesFirstStep) {
  PrbQuad q = Quad(2, ExpMinus, -1.0, 0.5, 1e-12, 0, 30);
  double r;
  ASSERT_EQ(prbintegrate(&q, &r), 0);
  EXPECT_EQ(q.centre, 0.5);
  EXPECT_NEAR(r, 1.0, 1e-12);
}

// x^(a-1) e^-x under the scaling protocol in base e.
struct GammaIntegrand {
  PrbQuad* quad;
  double a;
};
// Returns f / e^exponent and raises the shared exponent when log f exceeds it. With a = 3.5 and x
// = 2.5, log f is about -0.21, which truncates to exponent 0 and gives a value of about 0.81. With
// a = 5000 and x = 4999, log f is about 37577, where a plain exp would overflow.
int32_t ScaledGamma(double x, void* c, double* v) {
  GammaIntegrand* g = static_cast<GammaIntegrand*>(c);
  const double logv = (g->a - 1) * std::log(x) - x;
  if (logv > g->quad->exponent) g->quad->exponent = static_cast<int32_t>(logv);
  *v = std::exp(logv - g->quad->exponent);
  return 0;
}

TEST(PrbIntegrate, ScalingProtocolReachesBeyondTheDoubleRange) {
  for (double a : {3.5, 200.0, 500.0, 5000.0}) {
    SCOPED_TRACE(a);
    PrbQuad q;
    // The address of q is taken before q is filled; the assignment below writes into the same
    // object, so the pointer stays good.
    GammaIntegrand g{&q, a};
    // The integrand peaks at x = a - 1, which makes it the natural centre. The max caps the first
    // step at 1 for a below e; a = 5000 gives about 0.117.
    q = Quad(2, ScaledGamma, a - 1, 1.0 / std::max(1.0, std::log(a)), 1e-14, 1, 30);
    q.scaled = 1;
    q.scale_base = 2.718281828459045;
    // Starting at the bottom of the int range lets the first evaluated log value set the exponent.
    q.exponent = -2147483647;
    q.context = &g;
    double r;
    ASSERT_EQ(prbintegrate(&q, &r), 0);
    const double log_integral = std::log(r) + q.exponent;
    EXPECT_NEAR(log_integral, boost::math::lgamma(a), 1e-12 * boost::math::lgamma(a));
  }
}

// The exponent falls far below the sums' exponent: the factor would overflow.
int32_t FallingExponent(double x, void* c, double* v) {
  PrbQuad* q = *static_cast<PrbQuad**>(c);
  // Going from 1000 to 100 would multiply the earlier sums by e^900, while the largest double is
  // near e^709.8.
  q->exponent = x < 1.5 ? 1000 : 100;
  *v = 1.0;
  return 0;
}

// f = 1 up to x = 1.5 and e^800 beyond: when the exponent rises by 800 the
// sums gathered so far vanish against the new scale.
int32_t StepUp800(double x, void* c, double* v) {
  PrbQuad* q = *static_cast<PrbQuad**>(c);
  const double log_f = x > 1.5 ? 800.0 : 0.0;
  if (log_f > q->exponent) q->exponent = static_cast<int32_t>(log_f);
  *v = std::exp(log_f - q->exponent);
  return 0;
}

TEST(PrbIntegrate, RescalingRiseBeyond708ZeroesEarlierSums) {
  // The centre 1.25 lies on the low side of the step, so sums exist before the exponent jumps to
  // 800.
  PrbQuad q = Quad(3, StepUp800, 1.25, 0.5, 1e-10, 1, 30);
  PrbQuad* self = &q;
  q.lower = 1.0;
  q.upper = 2.0;
  q.scaled = 1;
  q.scale_base = 2.718281828459045;
  q.context = &self;
  double r;
  ASSERT_EQ(prbintegrate(&q, &r), 0);
  EXPECT_EQ(q.exponent, 800);
  // (1.5, 2) relative to e^800; the step at 1.5 limits the trapezoid rule
  EXPECT_NEAR(r, 0.5, 1e-2);
}

TEST(PrbIntegrate, RescalingThatWouldOverflowFails) {
  PrbQuad q = Quad(3, FallingExponent, 1.0, 0.5, 1e-12, 1, 30);
  PrbQuad* self = &q;
  q.lower = 0;
  q.upper = 2;
  q.scaled = 1;
  q.scale_base = 2.718281828459045;
  q.context = &self;
  double r = 42;
  EXPECT_EQ(prbintegrate(&q, &r), 1);
  EXPECT_EQ(r, 42.0);
}

}  // namespace
