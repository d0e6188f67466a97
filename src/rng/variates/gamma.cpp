// Gamma of unit scale (log-logistic rejection above shape 1; a power-law and
// exponential-tail mixture for the fractional part at or below 1), and the
// Erlang, chi-square and Student's t entries built on it.
#include "rng/variates/variates.h"

namespace omb::zvnr {
namespace {

// Draws unit-scale gamma values and derives Erlang, chi-square and t values from them. gammasetup
// keeps its constants in the stream's cache under the shape, and gammadraw calls it before reading
// them, then tries candidates until one is accepted or the attempts run out. On giving up it sets
// the failed flag and returns 0, so the entries check the flag before returning a result.
void gammasetup(ZvnrVariateState& c, double a) {
  if (a == c.gammaShape) return;
  // Capped so that the cast to int32_t stays defined for huge shapes.
  double w = a < 2147483647.0 ? std::floor(a) : 2147483647.0;
  c.gammaWhole = static_cast<int32_t>(w);
  c.gammaShape = a;
  double d = a - w;
  c.gammaFrac = d;
  if (a <= 1.0) {
    if (d != 0.0) c.gammaFracInv = 1.0 / d;
    c.gammaFracM1 = d - 1.0;
    c.gammaMix = 0.5 / (d * 0.606530659712633 + 0.5);
  } else {
    double r = 1.0 / std::sqrt((a - 1.0) + a);
    c.gammaA = r;
    c.gammaB = a - 1.3862943611198906;
    c.gammaC = 1.0 / r + a;
  }
}

}  // namespace

double gammadraw(ZvnrStream* s, Uniforms& u, double a) {
  ZvnrVariateState& c = s->cache;
  gammasetup(c, a);
  if (a > 1.0) {
    for (int attempt = 0; attempt < kMaxAttempts && !u.failed; ++attempt) {
      double u1 = u.next();
      double u2 = u.next();
      double v = std::log(u1 / (1.0 - u1)) * c.gammaA;
      double x = vexp(v) * a;
      double z = std::log(u2 * (u1 * u1));
      // For a = 5 and u1 = 0.5, v is 0 and x is 5; the left side is -1.386, which log(0.25 * u2)
      // cannot exceed, so x is accepted.
      if ((c.gammaB - x) + v * c.gammaC >= z) return x;
    }
    u.failed = true;
    return 0.0;
  }
  double x = 0.0;
  if (c.gammaFrac != 0.0) {
    bool accepted = false;
    for (int attempt = 0; attempt < kMaxAttempts && !u.failed && !accepted; ++attempt) {
      double u1 = u.next();
      double u2 = u.next();
      double u3 = u.next();
      double w;
      // Below 0.5 the candidate follows the power law and w supplies the missing exp(-x); above it
      // the roles swap. A fraction of 0.5 takes the lower piece with probability 0.622.
      if (u1 <= c.gammaMix) {
        x = vpow(u2, c.gammaFracInv) * 0.5;
        w = vexp(-x);
      } else {
        x = 0.5 - std::log(u2);
        w = vpow(x + x, c.gammaFracM1);
      }
      accepted = w >= u3;
    }
    if (!accepted) {
      u.failed = true;
      return 0.0;
    }
  }
  // Only shape 1 enters this loop, giving -log(u); below 1 the product stays 1 and x is returned
  // unchanged.
  double product = 1.0;
  for (int32_t i = 1; i <= c.gammaWhole; ++i) product *= u.next();
  return x - std::log(product);
}

// Shapes at or below 0 have no gamma distribution: the missing value.
double vgamma(ZvnrStream* s, double a) {
  if (!(a > 0.0)) return missingValue();
  Uniforms u{s};
  double g = gammadraw(s, u, a);
  return u.failed ? gaveup(s) : g;
}

double verlang(ZvnrStream* s, int32_t n) {
  if (n <= 0) return missingValue();
  Uniforms u{s};
  double g = gammadraw(s, u, n < 2147483647 ? static_cast<double>(n) : 2147483647.0);
  return u.failed ? gaveup(s) : g;
}

double vchisq(ZvnrStream* s, double df) {
  if (!(df > 0.0)) return missingValue();
  Uniforms u{s};
  double g = gammadraw(s, u, df * 0.5);
  return u.failed ? gaveup(s) : g + g;
}

double vtdist(ZvnrStream* s, double df) {
  if (!(df >= 0.1)) return missingValue();
  Uniforms u{s};
  // This may hand back the stored second normal of a pair, so the number of uniforms used differs
  // between calls.
  double z = normaldraw(s, u);
  double g = u.failed ? 0.0 : gammadraw(s, u, df * 0.5);
  return u.failed ? gaveup(s) : z / std::sqrt((g + g) / df);
}

}  // namespace omb::zvnr
