// Bernoulli, geometric, hypergeometric, table, binomial (inversion or a normal
// approximation), Poisson (inversion, search from the mode or a normal
// approximation) and negative binomial (Poisson with a gamma mean) variates.
#include "rng/variates/variates.h"

namespace omb::zvnr {
namespace {

// Draws counts and indices by comparing uniforms with probabilities or running sums of them, or by
// rounding a normal value where counts are large. Poisson and binomial constants stay in the
// stream's cache, keyed by the parameters, so repeated draws skip the set-up. The negative
// binomial shares the Poisson steps but feeds them a new gamma-made mean per draw, which replaces
// the cached Poisson constants. Failure travels in the Uniforms flag, which the entries test
// before returning a drawn value.
constexpr double kCap = 0.9999999999999999;
// Terms this small no longer move a running sum near 1, so the Poisson searches stop here even if
// rounding keeps the sum below v.
constexpr double kTinyTerm = 1.110223024625157e-16;
// Floor for binomial terms, far below kTinyTerm because that search can begin deep in the tail: n
// = 300 and p = 0.5 start near 5e-91.
constexpr double kTinyStart = 2.2250738585072018e-307;
constexpr int kGeometricTrials = 100000000;  // trials before a geometric draw gives up

// Poisson inversion from 0 with mean mu and start probability e^-mu.
double inversion(Uniforms& u, double mu, double start) {
  double f = start, cum = start, z = 0.0;
  double v = u.next();
  while (cum < v && cum <= kCap && f >= kTinyTerm) {
    z += 1.0;
    f *= mu / z;
    cum += f;
  }
  return z;
}

void poissonsetup(ZvnrVariateState& c, double mean) {
  if (mean == c.poissonMean) return;
  c.poissonMean = mean;
  if (mean >= 85.0) {
    c.poissonMethod = 2;
    return;
  }
  c.poissonCap = kCap;
  double m = std::floor(mean);
  c.poissonMode = m;
  c.poissonEFrac = vexp(m - mean);
  double f = vexp(-m);
  c.poissonE0 = vexp(-mean);
  // Method 1 searches from the mode for the whole part of the mean and adds a separate draw for
  // the fraction: 10.5 becomes 10 plus 0.5. This holds because a sum of independent Poisson values
  // is Poisson with the summed mean.
  c.poissonMethod = (mean >= 8.0 || m == mean) ? 1 : 0;
  double cum = f;
  const int64_t whole = static_cast<int64_t>(m);
  for (int64_t i = 1; i <= whole; ++i) {
    f *= m / static_cast<double>(i);
    cum += f;
  }
  c.poissonCumMode = cum;
  c.poissonPmfMode = f;
}

}  // namespace

double poissondraw(ZvnrStream* s, Uniforms& u, double mean) {
  ZvnrVariateState& c = s->cache;
  poissonsetup(c, mean);
  if (c.poissonMethod == 2) {
    double u1 = u.next();
    double u2 = u.next();
    double y = (0.5 + mean) + std::sqrt((-2.0 * mean) * std::log(u1)) * std::cos(u2 * kTwoPi);
    double k = std::floor(y);
    return k > 0.0 ? k : 0.0;
  }
  if (c.poissonMethod == 0) return inversion(u, mean, c.poissonE0);
  const double m = c.poissonMode;
  double k = m, cum = c.poissonCumMode, f = c.poissonPmfMode;
  double v = u.next();
  if (cum >= v) {
    for (;;) {
      cum -= f;
      // cum is now the probability of fewer than k. For mean 10 and v = 0.5, 0.583 - 0.125 = 0.458
      // is below v, so k stays 10.
      if (v > cum) break;
      f *= k / m;
      k -= 1.0;
      if (k <= 0.0) {
        k = 0.0;
        break;
      }
    }
  } else {
    do {
      k += 1.0;
      f *= m / k;
      cum += f;
    } while (!(cum >= v || cum >= c.poissonCap || f <= kTinyTerm));
  }
  if (m == mean) return k;
  return k + inversion(u, mean - m, c.poissonEFrac);
}

double vbernoulli(ZvnrStream* s, double p) {
  if (!(p >= 0.0 && p <= 1.0)) return missingValue();
  Uniforms u{s};
  double v = u.next();
  if (u.failed) return gaveup(s);
  return v <= p ? 1.0 : 0.0;
}

// p at or below 0 never succeeds: the missing value.
double vgeometric(ZvnrStream* s, double p) {
  if (!(p > 0.0)) return missingValue();
  if (p >= 1.0) return 1.0;
  Uniforms u{s};
  if (p >= 0.001) {
    for (int count = 0; count < kGeometricTrials && !u.failed; ++count)
      if (u.next() <= p && !u.failed) return count + 1.0;
    return gaveup(s);
  }
  double v = u.next();
  if (u.failed) return gaveup(s);
  // One uniform replaces a long run of trials: p = 0.0005 and v = 0.5 give 1385.95, hence 1386.
  return std::ceil(std::log(v) / vlog1p(-p));
}

double vhyper(ZvnrStream* s, int32_t N, int32_t K, int32_t n) {
  if (N <= 0 || K > N || n > N) return missingValue();
  Uniforms u{s};
  double x = 0.0, r = K, m = N;
  for (int32_t i = 1; i <= n; ++i) {
    if (K < x) break;
    // Chance that the next item is a marked one: N = 10 and K = 3 start at 3/10, then 2/9 after a
    // hit or 3/9 after a miss.
    if (u.next() <= r / m) {
      x += 1.0;
      r -= 1.0;
    }
    m -= 1.0;
  }
  return u.failed ? gaveup(s) : x;
}

double vtable(ZvnrStream* s, int32_t n, const double* p) {
  Uniforms u{s};
  double v = u.next();
  if (u.failed) return gaveup(s);
  if (p == nullptr) n = 0;
  double cum = 0.0;
  for (int32_t i = 1; i <= n; ++i) {
    cum += p[i - 1];
    if (cum >= v) return i;
  }
  // Index just past the table when the sum never reaches v: for {0.2, 0.3}, v = 0.4 returns 2 and
  // v = 0.7 returns 3.
  return n + 1.0;
}

// Trials below 0 or a probability outside [0, 1] have no binomial: the missing value.
double vbinomial(ZvnrStream* s, int32_t n, double p) {
  if (n < 0 || !(p >= 0.0 && p <= 1.0)) return missingValue();
  ZvnrVariateState& c = s->cache;
  const bool fresh = !(p == c.binomP && n == c.binomN);
  Uniforms u{s};
  if (n > 300 && p * n > 5.0 && n * (1.0 - p) > 5.0) {
    if (fresh) {
      c.binomP = p;
      c.binomN = n;
      c.binomMean = p * n;
      c.binomSd = std::sqrt((1.0 - p) * (p * n));
    }
    for (int attempt = 0; attempt < kMaxAttempts && !u.failed; ++attempt) {
      double u1 = u.next();
      double u2 = u.next();
      double y = (0.5 + c.binomMean) + std::sqrt(std::log(u1) * -2.0) * std::cos(u2 * kTwoPi) * c.binomSd;
      // The range check precedes the cast, which is undefined for values an int32_t cannot hold;
      // -0.4 passes and truncates to 0.
      if (!(y > -1.0 && y < n + 1.0)) continue;
      int32_t x = static_cast<int32_t>(y);
      if (x <= n && x >= 0 && !u.failed) return x;
    }
    return gaveup(s);
  }
  if (fresh) {
    c.binomP = p;
    c.binomN = n;
    double q;
    if (p > 0.5) {
      c.binomF0 = vexp(std::log(p) * n);
      q = 1.0 - p;
    } else {
      c.binomF0 = vexp(std::log(1.0 - p) * n);
      q = p;
    }
    c.binomRatio = q / (1.0 - q);
    c.binomRatioN1 = (n + 1.0) * c.binomRatio;
  }
  if (c.binomF0 < kTinyStart) return missingValue();
  double v = u.next();
  if (u.failed) return gaveup(s);
  double x = 0.0, f = c.binomF0, cum = c.binomF0;
  while (cum < v && cum <= kCap && f >= kTinyStart) {
    x += 1.0;
    // Ratio of neighbouring terms: n = 4 and p = 0.25 give 5/3 - 1/3 = 4/3, taking 0.316 to 0.422.
    f *= c.binomRatioN1 / x - c.binomRatio;
    cum += f;
  }
  // Above 0.5 the search counted failures, so they are turned back into successes.
  return p > 0.5 ? n - x : x;
}

// A negative mean has no Poisson distribution: the missing value.
double vpoisson(ZvnrStream* s, double mean) {
  if (!(mean >= 0.0)) return missingValue();
  Uniforms u{s};
  double k = poissondraw(s, u, mean);
  return u.failed ? gaveup(s) : k;
}

double vnegbin(ZvnrStream* s, double p, double k) {
  if (!(p > 0.0 && p <= 1.0) || !(k > 0.0)) return missingValue();
  if (p == 1.0) return 0.0;
  Uniforms u{s};
  double g = gammadraw(s, u, k);
  double y = u.failed ? 0.0 : poissondraw(s, u, ((1.0 - p) * g) / p);
  return u.failed ? gaveup(s) : y;
}

}  // namespace omb::zvnr
