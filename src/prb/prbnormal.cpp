// The standard normal distribution: erf, erfc, the CDF, its log forms, the
// quantile, the inverse Gaussian CDF and the probability of an interval.
#include <cmath>

#include "prb/prb.h"
#include "prb/prb_internal.h"

namespace omb {
namespace prbdetail {
namespace {

// Rational Chebyshev coefficient sets for erf and erfc on three ranges.
constexpr double kA[5] = {3.1611237438705656, 113.86415415105016, 377.485237685302, 3209.3775891384694,
                          0.18577770618460315};
constexpr double kB[4] = {23.601290952344122, 244.02463793444417, 1282.6165260773723, 2844.236833439171};
constexpr double kC[9] = {0.5641884969886701, 8.883149794388377, 66.11919063714163,
                          298.6351381974001,  881.952221241769,  1712.0476126340707,
                          2051.0783778260716, 1230.3393547979972, 2.1531153547440383e-8};
constexpr double kD[8] = {15.744926110709835, 117.6939508913125, 537.1811018620099, 1621.3895745666903,
                          3290.7992357334597, 4362.619090143247, 3439.3676741437216, 1230.3393548037495};
constexpr double kP[6] = {0.30532663496123236, 0.36034489994980445, 0.12578172611122926,
                          0.016083785148742275, 0.0006587491615298378, 0.016315387137302097};
constexpr double kQ[5] = {2.568520192289822, 1.8729528499234604, 0.5279051029514285, 0.06051834131244132,
                          0.0023352049762686918};
constexpr double kInvSqrtPi = 0.5641895835477563;
// Below this the square is replaced by zero, and erfsmall reduces to x times 2/sqrt(pi).
constexpr double kXSmall = 4.2e-16;
constexpr double kXBig = 1003.7843389117924;

// (1/sqrt(pi) - z P(z)/Q(z)) / y with z = 1/y^2: erfc(y) e^(y^2) for y > 4.
double erfcfactor3(double y) {
  const double z = 1.0 / (y * y);
  // In these coefficient sets the leading numerator entry is stored last, and the denominator's
  // leading coefficient is 1.
  double num = kP[5] * z;
  double den = z;
  for (int i = 0; i < 4; ++i) {
    num = (num + kP[i]) * z;
    den = (den + kQ[i]) * z;
  }
  const double correction = z * (num + kP[4]) / (den + kQ[4]);
  return (kInvSqrtPi - correction) / y;
}

// erfc(y) e^(y^2) for 0.46875 < y <= 4.
double erfcfactor2(double y) {
  double num = kC[8] * y;
  double den = y;
  for (int i = 0; i < 7; ++i) {
    num = (num + kC[i]) * y;
    den = (den + kD[i]) * y;
  }
  return (num + kC[7]) / (den + kD[7]);
}

}  // namespace

// Erf is odd: the ratio depends on x squared alone and the signed x is multiplied in last. Valid
// for |x| up to kErfRange1.
double erfsmall(double x) {
  const double y = std::fabs(x);
  const double z = y > kXSmall ? y * y : 0.0;
  double num = kA[4] * z;
  double den = z;
  for (int i = 0; i < 3; ++i) {
    num = (num + kA[i]) * z;
    den = (den + kB[i]) * z;
  }
  return x * (num + kA[3]) / (den + kB[3]);
}

// Complementary error function for y >= 0; callers handle negative arguments by reflection.
double erfckernel(double y) {
  if (y <= kErfRange1) return 1.0 - erfsmall(y);
  const double exponent = -y * y;
  // e^(-y^2) would underflow: erfc is 0 (prbexp is never asked to underflow)
  if (y > kXBig || exponent < kExpUnderflow) return 0.0;
  if (y <= 4.0) return prbexp(exponent) * erfcfactor2(y);
  return prbexp(exponent) * erfcfactor3(y);
}

// From 5 on, the tail is the Mills ratio times the density, added in logarithms, so it stays
// finite where the tail itself would underflow. log_pdf must be the log density at absx.
int32_t normlogupper(double absx, double log_pdf, double* log_upper) {
  if (absx >= 5.0) {
    double ratio;
    if (prbmills(absx, &ratio) != 0) return 1;
    *log_upper = std::log(ratio) + log_pdf;
  } else {
    *log_upper = std::log(erfckernel(absx * kSqrtHalf) / 2.0);
  }
  return 0;
}

// Rational approximation to the upper-tail normal deviate, meant for 0 < p <= 0.5. For p = 0.025,
// s = 2.716 and the result is about 1.960.
double as26222(double p) {
  const double s = std::sqrt(-2.0 * std::log(p));
  return s - (2.30753 + 0.27061 * s) / (1.0 + (0.99229 + 0.04481 * s) * s);
}

// Lets callers merge their own exponent with -y^2 before exponentiating; y must exceed 4.
double erfcrange3exp(double exponent, double y) { return prbexp(exponent) * erfcfactor3(y); }

}  // namespace prbdetail

using namespace prbdetail;

double prberf(double x) {
  if (isnanbits(x)) return missing();
  const double y = std::fabs(x);
  // Near zero the direct form keeps the digits that 1 - erfc would cancel.
  if (y <= kErfRange1) return erfsmall(x);
  const double r = 1.0 - erfckernel(y);
  return x < 0 ? -r : r;
}

double prberfc(double x) {
  if (isnanbits(x)) return missing();
  const double y = std::fabs(x);
  if (y <= kErfRange1) return 1.0 - erfsmall(x);
  const double r = erfckernel(y);
  return x < 0 ? 2.0 - r : r;
}

double prbnormcdf(double x) {
  if (isnanbits(x)) return missing();
  const double u = kSqrtHalf * x;
  // For positive x the result is (1 + erf(u)) / 2.
  if (x > 0) {
    const double erfu = u <= kErfRange1 ? erfsmall(u) : 1.0 - erfckernel(u);
    return std::ldexp(1.0 + erfu, -1);
  }
  if (-u > 4.0) {
    // e^(-x^2/2) from x itself: e^(-u^2) of the rounded u would carry u's
    // rounding times u^2 (1e-13 near x = -28)
    const double y = -u;
    if (y > kXBig) return 0.0;
    // Splits x^2/2 into hi^2/2 and the small remainder hi lo + lo^2/2, exponentiated separately.
    // hi has 24 significant bits, so its square fits a double.
    const double hi = static_cast<double>(static_cast<float>(x)), lo = x - hi;  // hi * hi is exact
    const double head = -0.5 * hi * hi;
    if (head < kExpUnderflow) return 0.0;
    return std::ldexp(prbexp(head) * prbexp(-(hi * lo + 0.5 * lo * lo)) * erfcfactor3(y), -1);
  }
  return std::ldexp(erfckernel(-u), -1);
}

// Computes the tail beyond |x| and gets the other as its complement, so the smaller tail never
// comes from a subtraction. If the Mills ratio fails, log_pdf is already set but the two tails are
// not.
int32_t prbnormlogs(double x, double* log_cdf, double* log_sf, double* log_pdf) {
  if (isnanbits(x)) {
    *log_cdf = *log_sf = *log_pdf = missing();
    return 1;
  }
  *log_pdf = -0.5 * x * x - kLnSqrt2Pi;
  double upper;
  if (normlogupper(std::fabs(x), *log_pdf, &upper) != 0) return 1;
  const double other = prblog1p(-prbexp(upper));
  // By symmetry the tail beyond |x| is the CDF when x is not positive.
  if (x <= 0) {
    *log_cdf = upper;
    *log_sf = other;
  } else {
    *log_sf = upper;
    *log_cdf = other;
  }
  return 0;
}

double prbnorminv(double p) {
  // Returned when the Newton iteration fails; it is an ordinary finite number, so a test for
  // missing does not catch it.
  constexpr double kFail = -37.51776241585513;
  if (!(p >= 0.0 && p <= 1.0)) return missing();  // NaN or outside [0, 1]
  // The endpoints give finite deviates instead of infinities.
  if (p == 0.0) return -37.64030867301702;
  if (p == 1.0) return 7.941345326170997;

  if (p < 1e-16) {
    // Newton's method on the log-CDF, at most 30 evaluations
    const double lp = std::log(p);
    const double tol = 1e-12 * std::fabs(lp);
    // Leading tail behaviour as a start: p = 1e-20 gives -9.6.
    double x = -std::sqrt(-2.0 * lp);
    for (int k = 1; k <= 30; ++k) {
      double lc, ls, ld;
      if (prbnormlogs(x, &lc, &ls, &ld) != 0) return kFail;
      const double residual = lc - lp;
      // The derivative of ln Phi is phi / Phi, so the Newton step multiplies the residual by e^(lc
      // - ld).
      x -= prbexp(lc - ld) * residual;
      // The residual belongs to the point before the step, so the returned x has one more
      // correction. Reaching the tolerance only on evaluation 30 still counts as failure.
      if (std::fabs(residual) < tol) return k < 30 ? x : kFail;
    }
    return kFail;
  }

  static constexpr double a[8] = {1.4756646266356057,  3.827787912267809,   3.926527220876258,
                                  2.0524292014826053,  0.5906175347671243,  0.09433047102597236,
                                  0.007748014532123519, 0.00023850990628812184};
  static constexpr double b[8] = {0.0,
                                  2.757985744718407,
                                  3.0193046324086072,
                                  1.6853868285749263,
                                  0.5155497927835685,
                                  0.08675117268832777,
                                  0.007472090148248392,
                                  0.00023846672191006805};
  static constexpr double c[9] = {1.3896718225467155e-05, 0.0009933095513250212, 0.021322238814693088,
                                  0.1971184884114817,     0.9208235553699621,    2.302486886454419,
                                  2.9349133839409465,     1.4756630668977935,    2.2366406817573622e-07};
  static constexpr double d[7] = {1.389640654034189e-05, 0.000977052221781334, 0.020255719894916695,
                                  0.1775558927085442,    0.7785719242838022,   1.8195065884540687,
                                  2.152916059924272};
  const double r = p > 0.5 ? 1.0 - p : p;
  // The constant is sqrt(2 ln 2), which brings s to zero, up to rounding, at the median.
  const double s = std::sqrt(-2.0 * std::log(r)) - 1.1774100225154747;
  double z;
  if (r > 0.01) {
    double num = a[7];
    for (int i = 6; i >= 0; --i) num = num * s + a[i];
    double m = b[7];
    for (int i = 6; i >= 1; --i) m = m * s + b[i];
    z = s * num / (1.0 + s * m);
  } else {
    // Here r <= 0.01 makes s at least about 1.86, so the reciprocal is bounded.
    const double w = 1.0 / s;
    double num = c[8];
    for (int i = 7; i >= 0; --i) num = num * w + c[i];
    double den = 1.0;
    for (int i = 6; i >= 0; --i) den = den * w + d[i];
    z = s * num / den;
  }
  return p > 0.5 ? z : -z;
}

// Inverse Gaussian CDF with mean 1 and shape lambda, the sum of a normal CDF and e^(2 lambda)
// times a normal tail.
double prbinvgausscdf(double x, double lambda) {
  if (anynan(x, lambda)) return missing();
  // Zero must leave before the division by root_x.
  if (x == 0.0) return 0.0;
  const double root_x = std::sqrt(x);
  const double root_l = std::sqrt(lambda);
  const double first = prbnormcdf(root_l * (root_x - 1.0 / root_x));
  const double u = (root_x + 1.0 / root_x) * kSqrtHalf * root_l;
  double second;
  if (u > 4.0) {
    // erfc(u) e^(2 lambda) with the two exponentials merged
    const double exponent = 2.0 * lambda - u * u;
    second = exponent < kExpUnderflow ? 0.0 : erfcrange3exp(exponent, u) / 2.0;
  } else {
    // u^2 is at least 2 lambda, so u <= 4 bounds lambda by 8 and the separate exponential is
    // harmless.
    second = erfckernel(u) / 2.0 * prbexp(2.0 * lambda);
  }
  return first + second;
}

// Returns Phi(a) - Phi(b). The caller must pass h = a - b, which the series uses in place of the
// rounded difference.
double prbnormdiff(double a, double b, double h) {
  if (anynan(a, b, h)) return missing();
  // Close limits would cancel nearly all digits of two CDF values; the series gives the small
  // difference directly.
  if (std::fabs(a - b) < 0.0001) {
    // Taylor series of the integral of phi over [b, b + h] about b
    const double phi_b = 0.3989422804014327 * prbexp(-b * b / 2.0);
    const double b2 = b * b;
    return phi_b * h *
           (1.0 + h * (-b / 2.0 +
                       h * ((b2 - 1.0) / 6.0 +
                            h * ((1.0 / 8.0 - b2 / 24.0) * b + h * (b2 * b2 / 120.0 - b2 / 20.0 + 1.0 / 40.0)))));
  }
  // Upper tails keep digits that CDFs near 1 lose: for a = 10 and b = 9 both CDFs round to 1,
  // while the tails give about 1.1e-19.
  if (a > 0 && b > 0) {
    const double upper_b = prberfc(b * kSqrtHalf) / 2.0;
    const double upper_a = prberfc(a * kSqrtHalf) / 2.0;
    return upper_b - upper_a;
  }
  return prbnormcdf(a) - prbnormcdf(b);
}

}  // namespace omb
