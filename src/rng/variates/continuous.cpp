// Uniform, normal (polar method with the pair kept), lognormal, exponential,
// Cauchy (ratio of uniforms in a disc), triangular and Weibull variates.
#include "rng/variates/variates.h"

namespace omb::zvnr {

double normaldraw(ZvnrStream* s, Uniforms& u) {
  ZvnrVariateState& c = s->cache;
  if (c.normalPending == 1) {
    c.normalPending = 0;
    return c.normalSecond;
  }
  for (int attempt = 0; attempt < kMaxAttempts && !u.failed; ++attempt) {
    double u1 = u.next();
    double u2 = u.next();
    double x1 = (u1 - 1.0) + u1;
    double x2 = (u2 - 1.0) + u2;
    double r = x1 * x1 + x2 * x2;
    // r = 0 (both uniforms exactly 1/2) is rejected like r >= 1: log(0) is undefined.
    if (r < 1.0 && r > 0.0 && !u.failed) {
      double f = std::sqrt((std::log(r) * -2.0) / r);
      c.normalSecond = f * x2;
      c.normalPending = 1;
      return x1 * f;
    }
  }
  u.failed = true;
  return 0.0;
}

double vuniform(ZvnrStream* s) {
  Uniforms u{s};
  double v = u.next();
  return u.failed ? gaveup(s) : v;
}

double vnormal(ZvnrStream* s) {
  Uniforms u{s};
  double z = normaldraw(s, u);
  return u.failed ? gaveup(s) : z;
}

double vlognormal(ZvnrStream* s) {
  Uniforms u{s};
  double z = normaldraw(s, u);
  return u.failed ? gaveup(s) : vexp(z);
}

double vexpo(ZvnrStream* s) {
  Uniforms u{s};
  double v = u.next();
  return u.failed ? gaveup(s) : -std::log(v);
}

double vcauchy(ZvnrStream* s) {
  Uniforms u{s};
  for (int attempt = 0; attempt < kMaxAttempts && !u.failed; ++attempt) {
    double x = u.next() - 0.5;
    double y = u.next() - 0.5;
    // y = 0 (a uniform of exactly 1/2) is rejected: the quotient is undefined.
    if (x * x + y * y <= 0.25 && y != 0.0 && !u.failed) return x / y;
  }
  return gaveup(s);
}

double vtriangular(ZvnrStream* s, double h) {
  if (!(h >= 0.0 && h <= 1.0)) return missingValue();
  Uniforms u{s};
  double v = u.next();
  if (u.failed) return gaveup(s);
  return v <= h ? std::sqrt(h * v) : 1.0 - std::sqrt((1.0 - h) - v * (1.0 - h));
}

double vweibull(ZvnrStream* s, double a, double b) {
  if (!(a > 0.0) || !(b > 0.0)) return missingValue();
  Uniforms u{s};
  double v = u.next();
  if (u.failed) return gaveup(s);
  return vpow(-std::log(v), 1.0 / a) * b;
}

}  // namespace omb::zvnr
