// Helpers shared by the files of the distribution library; not for callers
// outside src/prb.
#pragma once

#include <bit>
#include <cstdint>

#include "frame/frame.h"

namespace omb::prbdetail {

// Missing values: a double whose top 16 bits are all ones (the frame's
// encoding); the standard missing value is the one with kind '.'.
inline double missing() { return ombmissing(); }
inline bool ismissing(double v) { return ombismissing(v); }
// Any NaN (missing values included), by bit pattern.
inline bool isnanbits(double v) {
  return (std::bit_cast<uint64_t>(v) & 0x7FFFFFFFFFFFFFFFull) > 0x7FF0000000000000ull;
}
inline bool anynan(double a) { return isnanbits(a); }
inline bool anynan(double a, double b) { return isnanbits(a) || isnanbits(b); }
inline bool anynan(double a, double b, double c) { return isnanbits(a) || isnanbits(b) || isnanbits(c); }

inline constexpr double kDblMax = 1.7976931348623157e308;
inline constexpr double kDblMin = 2.2250738585072014e-308;
inline constexpr double kExpUnderflow = -708.3964185;     // prbexp gives 0 below
inline constexpr double kExpOverflow = 709.782712893384;  // largest safe exponent
inline constexpr double kHuge = 1.3407807929943e154;      // about 2^512
inline constexpr double kLnSqrt2Pi = 0.9189385332046728;
inline constexpr double kLn2 = 0.6931471805599453;
inline constexpr double kSqrtHalf = 0.7071067811865476;
inline constexpr double kSqrt2 = 1.4142135623730951;
inline constexpr double kSqrtEps = 1.053671212772351e-08;  // sqrt of 2^-53 * 1.0...
inline constexpr double kLogZero = -9007199254740992.0;    // -2^53

// erfc(|y|) by the three-range rational kernel (y >= 0 assumed), and the
// range-1 erf value x * A/B.  Range 1 is y <= 0.46875.
double erfckernel(double y);
double erfsmall(double x);
// e^exponent * erfc(y) e^(y^2) for y > 4 (the range-3 factor).
double erfcrange3exp(double exponent, double y);
inline constexpr double kErfRange1 = 0.46875;

// Log of the upper normal tail at |x| (Mills ratio beyond 5, erfc below);
// 1 when the Mills ratio fails.
int32_t normlogupper(double absx, double log_pdf, double* log_upper);

// The continued fraction of the incomplete beta function at y with working
// shapes p (already shifted) and q: returns the number of steps used and the
// value; steps > max_steps means no convergence.
struct BetaFraction {
  double value;
  int32_t converged;
};
BetaFraction betafraction(double y, double p_shifted, double q, double tolerance, int32_t max_steps);
// The same at the odds r = (1 - y)/y, for callers that have them without
// forming 1 - y.
BetaFraction betafractionodds(double r, double p_shifted, double q, double tolerance, int32_t max_steps);

// Incomplete gamma pieces shared with the log-space engine.
double gammalogdensity(double x, double a);
bool gammaseries(double x, double a, double tolerance, int max_terms, double* s);
bool gammaseriesfraction(double x, double a, double tolerance, double* s);
bool gammaupperfraction(double x, double a, double tolerance, double* s);

// Rational approximation of the normal deviate of a tail probability p.
double as26222(double p);

// Lower-tail quantile search on the logit scale L = ln P - ln Q towards the
// target logit of p: from the start in *x, the point is multiplied by
// factor_up while P stays below p (factor_down while above) until P crosses
// p (at most 50 moves), then secant steps between the last two points (at
// most 70).  `tails` evaluates ln P and ln Q at *x into *log_cdf and *log_sf
// (non-zero on failure).  The secant runs on ln x when logscale is set (x
// stays positive; a step beyond the double range fails) and on x otherwise.
// A step converges when the logit is within tolerance·|target| of the target
// (steptest 0) or moved less than that (steptest 1), or when the point moved
// less than x_tolerance·max(|x|, x_floor).  0 on convergence, with *x the
// last point evaluated; 1 on failure.
struct LogitSecant {
  double* x = nullptr;
  const double* log_cdf = nullptr;
  const double* log_sf = nullptr;
  int32_t (*tails)(void* context) = nullptr;
  void* context = nullptr;
  double factor_up = 1.5;
  double factor_down = 0.7;
  int32_t logscale = 0;
  int32_t steptest = 0;
  double tolerance = 0;
  double x_tolerance = 0;
  double x_floor = 0;
};
int32_t logitsecant(double p, const LogitSecant& search);

}  // namespace omb::prbdetail
