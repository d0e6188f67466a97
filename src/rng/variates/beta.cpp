// Beta by four methods chosen from the shapes (switching rejection for both
// shapes below 1, the log-logistic rejections BB and BC otherwise, a power of
// a uniform when a shape is 1), and F through the beta.
#include <cfloat>

#include "rng/variates/variates.h"

namespace omb::zvnr {
namespace {

// Turns a stream's uniforms into beta values, and into F values computed from them. Both entries
// refuse parameters that are not positive, NaN included, and go through betadraw, which classifies
// the shape pair, refreshes the stream's cached constants when the pair changes and runs the
// sampler for that case. The samplers read the cache unchecked, so set-up has to run first with
// the same pair. A sampler that exhausts its attempts sets the failed flag and returns 0, so the
// entries test the flag before using the number.
enum class BetaCase { Switching, BB, BC, Power, Outside };

// A pair that reaches the last return has a shape of exactly 1: (1, 3) and (0.5, 1) are Power,
// while (2, 3) is BB and (0.5, 3) is BC.
BetaCase betacase(double a, double b) {
  if (!(a > 0.0) || !(b > 0.0)) return BetaCase::Outside;  // shapes at or below 0 have no beta
  if (a < 1.0 && b < 1.0) return BetaCase::Switching;
  if (a > 1.0 && b > 1.0) return BetaCase::BB;
  if ((a < 1.0 && b > 1.0) || (b < 1.0 && a > 1.0)) return BetaCase::BC;
  return BetaCase::Power;
}

void betasetup(ZvnrVariateState& c, double a, double b, BetaCase which) {
  // The pair is the cache key and also fixes the case, so constants kept under a matching key
  // belong to the right sampler.
  if (a == c.betaA && b == c.betaB) return;
  if (which == BetaCase::Power && a == 1.0 && b == 1.0) return;  // the uniform needs no set-up
  c.betaA = a;
  c.betaB = b;
  const double mn = a < b ? a : b, mx = a < b ? b : a;
  switch (which) {
    case BetaCase::Switching: {
      // t splits the interval and C1 is the chance of proposing from below it; a = b = 0.5 gives
      // 0.5 for both.
      double t = 1.0 / (std::sqrt((((1.0 - b) * b) / a) / (1.0 - a)) + 1.0);
      c.betaC0 = t;
      c.betaC1 = (b * t) / ((1.0 - t) * a + b * t);
      break;
    }
    case BetaCase::BB:
      // C0 is the smaller shape here but the larger one under BC; rejectbb and rejectbc unpack
      // them accordingly.
      c.betaC0 = mn;
      c.betaC1 = mx;
      c.betaAlpha = mx + mn;
      c.betaBeta = std::sqrt((c.betaAlpha - 2.0) / ((mx * 2.0) * mn - c.betaAlpha));
      c.betaGamma = 1.0 / c.betaBeta + mn;
      break;
    case BetaCase::BC:
      c.betaC0 = mx;
      c.betaC1 = mn;
      c.betaAlpha = mn + mx;
      c.betaBeta = 1.0 / mn;
      c.betaGamma = (1.0 - mn) + mx;
      c.betaK1 = ((mn * 0.0416666667 + 0.0138888889) * c.betaGamma) / (c.betaBeta * mx - 0.777777778);
      c.betaK2 = (0.25 / c.betaGamma + 0.5) * mn + 0.25;
      // Largest v for which exp(v) * mx still fits in a double.
      c.betaVmax = 709.782712893384 - std::log(mx);
      break;
    case BetaCase::Power:
      if (b == 1.0)
        c.betaC0 = 1.0 / a;
      else
        c.betaC1 = 1.0 / b;
      break;
    case BetaCase::Outside:
      break;
  }
}

double switching(Uniforms& u, const ZvnrVariateState& c, double a, double b) {
  const double t = c.betaC0, p = c.betaC1;
  for (int attempt = 0; attempt < kMaxAttempts && !u.failed; ++attempt) {
    double v = u.next();
    double e = -std::log(u.next());
    double x;
    if (v <= p) {
      x = vpow(v / p, 1.0 / a) * t;
      // The first bound is never below the second, because log(y) <= y - 1, so it can accept
      // without a logarithm and changes no outcome.
      if (e >= ((t - x) * (1.0 - b)) / (1.0 - t) || e >= (1.0 - b) * std::log((1.0 - x) / (1.0 - t))) return x;
    } else {
      x = 1.0 - vpow((1.0 - v) / (1.0 - p), 1.0 / b) * (1.0 - t);
      if (e >= (x / t - 1.0) * (1.0 - a) || e >= (1.0 - a) * std::log(x / t)) return x;
    }
  }
  u.failed = true;
  return 0.0;
}

double rejectbb(Uniforms& u, const ZvnrVariateState& c, double a) {
  const double mn = c.betaC0, mx = c.betaC1, alpha = c.betaAlpha, beta = c.betaBeta, gamma = c.betaGamma;
  for (int attempt = 0; attempt < kMaxAttempts && !u.failed; ++attempt) {
    double u1 = u.next();
    double u2 = u.next();
    double v = std::log(u1 / (1.0 - u1)) * beta;
    double w = vexp(v) * mn;
    double r = v * gamma - 1.38629436;
    double z = u2 * (u1 * u1);
    double s = (r - w) + mn;
    bool accept = s + 2.60943791 > 5.0 * z;
    if (!accept) {
      double l = std::log(z);
      accept = s >= l || r + alpha * std::log(alpha / (w + mx)) >= l;
    }
    // w belongs to the smaller shape, so when a is the larger one the complement is returned.
    if (accept) return mn == a ? w / (mx + w) : mx / (w + mx);
  }
  u.failed = true;
  return 0.0;
}

double rejectbc(Uniforms& u, const ZvnrVariateState& c, double a) {
  const double mx = c.betaC0, mn = c.betaC1, alpha = c.betaAlpha, beta = c.betaBeta;
  for (int attempt = 0; attempt < kMaxAttempts && !u.failed; ++attempt) {
    double u1 = u.next();
    double u2 = u.next();
    double z, w = 0.0;
    bool accepted = false;
    if (u1 < 0.5) {
      double y = u1 * u2;
      z = u1 * y;
      if ((u2 * 0.25 + z) - y >= c.betaK1) continue;
    } else {
      z = (u1 * u1) * u2;
      if (z <= 0.25) {
        double v = std::log(u1 / (1.0 - u1)) * beta;
        // A small shape makes v huge: with shapes 0.001 and 2, u1 = 0.7 gives v near 847, above
        // betaVmax near 709.1, so w is pinned at DBL_MAX instead of overflowing.
        w = v > c.betaVmax ? DBL_MAX : vexp(v) * mx;
        accepted = true;
      } else if (z >= c.betaK2) {
        continue;
      }
    }
    if (!accepted) {
      double v = std::log(u1 / (1.0 - u1)) * beta;
      if (v > c.betaVmax) {
        w = DBL_MAX;
        accepted = (v + std::log(alpha / (mn + w) + 2.225073858507202e-308)) * alpha - 1.38629436 >= std::log(z);
      } else {
        w = vexp(v) * mx;
        accepted = (v + std::log(alpha / (mn + w))) * alpha - 1.38629436 >= std::log(z);
      }
    }
    if (accepted && !u.failed) {
      // With w pinned, the quotient is replaced by its limit, 1 or 0.
      if (mx == a) return w == DBL_MAX ? 1.0 : w / (mn + w);
      return w == DBL_MAX ? 0.0 : mn / (w + mn);
    }
  }
  u.failed = true;
  return 0.0;
}

}  // namespace

double betadraw(ZvnrStream* s, Uniforms& u, double a, double b) {
  BetaCase which = betacase(a, b);
  ZvnrVariateState& c = s->cache;
  betasetup(c, a, b, which);
  switch (which) {
    case BetaCase::Switching:
      return switching(u, c, a, b);
    case BetaCase::BB:
      return rejectbb(u, c, a);
    case BetaCase::BC:
      return rejectbc(u, c, a);
    case BetaCase::Power: {
      double v = u.next();
      if (a == 1.0 && b == 1.0) return v;
      if (b == 1.0) return vpow(v, 1.0 / a);
      return 1.0 - vpow(v, 1.0 / b);
    }
    case BetaCase::Outside:
      break;
  }
  return 0.0;
}

double vbeta(ZvnrStream* s, double a, double b) {
  if (betacase(a, b) == BetaCase::Outside) return missingValue();
  Uniforms u{s};
  double x = betadraw(s, u, a, b);
  return u.failed ? gaveup(s) : x;
}

// With x a beta value of shapes m/2 and n/2, the result is n x / (m (1 - x)): m = 4, n = 10 and x
// = 0.25 give 0.833.
double vfdist(ZvnrStream* s, double m, double n) {
  if (!(m > 0.0) || !(n > 0.0)) return missingValue();
  Uniforms u{s};
  double x = betadraw(s, u, 0.5 * m, 0.5 * n);
  if (u.failed) return gaveup(s);
  if (x == 1.0) return 0.0;
  return ((n * x) / m) / (1.0 - x);
}

}  // namespace omb::zvnr
