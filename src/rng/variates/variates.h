// Shared parts of the variate entries: the uniform source with its
// exhaustion check, the failure value and the set-ups used across files.
#pragma once

#include <cmath>

#include "prb/prb.h"
#include "rng/core/common.h"

namespace omb::zvnr {

// Attempts of a rejection loop before the draw gives up; a sound generator
// never comes near (every acceptance probability here is well above 0.1).
inline constexpr int kMaxAttempts = 10000;
inline constexpr double kTwoPi = 6.283185307179586;

// The library's exponential and power (which report overflow) and log(1 + x).
inline double vexp(double x) { return prbexp(x); }
inline double vpow(double x, double y) { return prbpow(x, y); }
inline double vlog1p(double x) { return prblog1p(x); }

// The stream's uniforms.  A value outside (0, 1) means the generator has
// given up (a degenerate state): the draw is marked failed and a harmless 1/2
// stands in, so that no logarithm of 0 is taken; the entry then returns the
// missing value and records the status in the stream.
struct Uniforms {
  ZvnrStream* stream;
  bool failed = false;
  double next() {
    double u = stream->draw(stream->state);
    if (!(u > 0.0 && u < 1.0)) {
      failed = true;
      return 0.5;
    }
    return u;
  }
};

// A draw that gave up.  The status says so whatever an earlier one said (a
// seed or stream note matters less than values that are missing), and the
// first give-up of a stream is reported, so that a degenerate generator never
// passes as a run of missing values alone.
inline double gaveup(ZvnrStream* s) {
  s->status = kZvnrDegenerate;
  if (s->gaveUp++ == 0) zvnrmsg(4, kZvnrDegenerate);
  return missingValue();
}

// Algorithms shared between entries (the caller checks `failed`).
double normaldraw(ZvnrStream* s, Uniforms& u);
double gammadraw(ZvnrStream* s, Uniforms& u, double shape);
double betadraw(ZvnrStream* s, Uniforms& u, double a, double b);
double poissondraw(ZvnrStream* s, Uniforms& u, double mean);

// The twenty scalar entries.
double vbernoulli(ZvnrStream*, double);
double vbeta(ZvnrStream*, double, double);
double vbinomial(ZvnrStream*, int32_t, double);
double vcauchy(ZvnrStream*);
double vchisq(ZvnrStream*, double);
double verlang(ZvnrStream*, int32_t);
double vexpo(ZvnrStream*);
double vfdist(ZvnrStream*, double, double);
double vgamma(ZvnrStream*, double);
double vgeometric(ZvnrStream*, double);
double vhyper(ZvnrStream*, int32_t, int32_t, int32_t);
double vlognormal(ZvnrStream*);
double vnegbin(ZvnrStream*, double, double);
double vnormal(ZvnrStream*);
double vpoisson(ZvnrStream*, double);
double vtable(ZvnrStream*, int32_t, const double*);
double vtdist(ZvnrStream*, double);
double vtriangular(ZvnrStream*, double);
double vuniform(ZvnrStream*);
double vweibull(ZvnrStream*, double, double);

}  // namespace omb::zvnr
