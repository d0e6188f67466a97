// The root finder of the profile-likelihood search on differences given in
// closed form: its root against bisection computed here, the parameter vector
// it hands each evaluation (the interpolation between the bracket's end
// vectors), and the cases that give the missing value.
#include "fitstat/fstprofci.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "frame/frame.h"

namespace {

using omb::FstCiRecord;

// A record of two parameters profiling parameter 0, with a closed-form
// difference D(t) of the profiled value.  Every evaluation checks that the
// second parameter is the bracket interpolation the root finder promised.
// The record comes first, in a base of its own, so the callbacks find the
// harness from the record they are handed.
struct RecordHolder {
  FstCiRecord rec = {};
};

struct Harness : RecordHolder {
  std::function<double(double)> d, slope;
  std::vector<double> values = std::vector<double>(2), up = {0.0, 1.0}, low = {0.0, 0.0}, grad = std::vector<double>(3);
  omb::FstCiEntry entries[2] = {};
  double a = 0, b = 1;       // the bracket the evaluation is checked against
  int evaluations = 0;
  bool fail = false;         // evaluations fail (missing)
  std::string trouble;

  Harness() {
    rec.list.count = 2;
    rec.list.entries = entries;
    entries[0].stderr_ = 1.0;
    rec.ivl.count = 2;
    rec.ivl.values = values.data();
    rec.ivl.index = 0;
    rec.upvec = up.data();
    rec.lowvec = low.data();
    rec.grad = grad.data();
    rec.reltol = 1e-12;
  }
  static Harness* of(FstCiRecord* r) {
    return static_cast<Harness*>(reinterpret_cast<RecordHolder*>(r));
  }
  static double eval(FstCiRecord* r, double t) {
    Harness* h = of(r);
    ++h->evaluations;
    // The second entry starts as 0 in the lower-end vector (at a) and 1 in
    // the upper-end one (at b).  Interpolating between the ends, whichever
    // the finder has moved them to, keeps it the linear function of t that
    // is 0 at a and 1 at b.
    const double want = (t - h->a) / (h->b - h->a);
    if (std::fabs(r->ivl.values[1] - want) > 1e-12) h->trouble = "vector not interpolated at " + std::to_string(t);
    r->trial = t;
    if (h->fail) return r->diff = omb::ombmissing();
    r->diff = h->d(t);
    r->deriv = h->slope(t);
    return r->diff;
  }
  // Starts the record as the search leaves it: the last evaluation at the
  // bracket's outside end, the one where D is negative.
  double root(double lo, double hi, double tolerance, int32_t maxiter) {
    a = lo, b = hi;
    const double outside = d(hi) < 0.0 ? hi : lo;
    rec.trial = outside;
    rec.diff = d(outside);
    rec.deriv = slope(outside);
    return omb::fstprofroot(eval, &rec, lo, d(lo), hi, d(hi), tolerance, maxiter);
  }
};

double bisect(const std::function<double(double)>& f, double lo, double hi) {
  const bool lowneg = f(lo) < 0.0;
  for (int k = 0; k < 300; ++k) {
    const double mid = 0.5 * (lo + hi);
    if ((f(mid) < 0.0) == lowneg) lo = mid;
    else hi = mid;
  }
  return 0.5 * (lo + hi);
}

TEST(ProfileRoot, FindsTheCrossingOfSmoothDifferences) {
  struct Case {
    const char* name;
    std::function<double(double)> d, slope;
    double lo, hi;
  };
  const Case cases[] = {
      // A profile rising like a quadratic with a cubic skew: the upper side.
      {"skewed quadratic, upper side", [](double t) { return 1.92 - t * t - 0.4 * t * t * t; },
       [](double t) { return -2.0 * t - 1.2 * t * t; }, 0.5, 2.5},
      // The lower side: D rises through zero from the outside end a.
      {"skewed quadratic, lower side", [](double t) { return 1.92 - t * t + 0.1 * t * t * t; },
       [](double t) { return -2.0 * t + 0.3 * t * t; }, -3.0, -0.5},
      // A flat start and a steep end, where Newton from b overshoots.
      {"steep exponential", [](double t) { return 1.0 - std::exp(3.0 * t); },
       [](double t) { return -3.0 * std::exp(3.0 * t); }, -2.0, 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.d = c.d;
    h.slope = c.slope;
    ASSERT_NE(c.d(c.lo) < 0.0, c.d(c.hi) < 0.0);
    const double want = bisect(c.d, c.lo, c.hi);
    const double tolerance = 1e-10;
    const double got = h.root(c.lo, c.hi, tolerance, 100);
    ASSERT_FALSE(omb::ombismissing(got));
    // |D| below the tolerance at the root found: its distance from the
    // crossing is at most about tolerance / |D'|.
    EXPECT_NEAR(got, want, 10.0 * tolerance / std::fabs(c.slope(want)));
    EXPECT_LE(std::fabs(c.d(got)), tolerance);
    EXPECT_EQ(h.trouble, "");
  }
}

TEST(ProfileRoot, MissingWhenTheSearchCannotFinish) {
  auto d = [](double t) { return 1.92 - t * t; };
  auto slope = [](double t) { return -2.0 * t; };
  struct Case {
    const char* name;
    int32_t maxiter;
    bool fail;
    bool flat;  // the slope at the last evaluation is zero
  };
  const Case cases[] = {
      {"iteration limit used up", 1, false, false},
      {"failed re-optimisation", 100, true, false},
      {"zero slope", 100, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.d = d;
    h.slope = c.flat ? std::function<double(double)>([](double) { return 0.0; }) : slope;
    h.fail = c.fail;
    const double got = h.root(0.5, 3.0, 1e-14, c.maxiter);
    EXPECT_TRUE(omb::ombismissing(got)) << got;
    EXPECT_LE(h.evaluations, c.fail || c.flat ? 1 : c.maxiter + 1);
  }
}

}  // namespace
