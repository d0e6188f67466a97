// The library's own exponential and power, which report overflow and a
// negative base with a fractional exponent through the floating-point raise.
#include <cmath>
#include <cstring>

#include "omb_fpe.h"
#include "prb/prb.h"
#include "prb/prb_internal.h"

namespace omb {
namespace {

using namespace prbdetail;

constexpr double kExpRaiseAbove = 709.78271289339;
constexpr double kExpOne = 2.710505e-20;

// Reduction by a multiple of ln 2 with a single constant (no high/low split)
// and the rational form 0.5 + gP/(Q - gP) of e^g / 2.
double expcore(double x) {
  double n = std::trunc(std::fabs(x) * 1.4426950408889634 + 0.5);
  if (x < 0) n = -n;
  const double g = x - n * 0.6931471805599453;
  const double z = g * g;
  const double gp = g * ((1.6520330026827912e-5 * z + 0.006943600015117929) * z + 0.25);
  const double q = (0.0004958628849054413 * z + 0.05555386669690012) * z + 0.5;
  return std::ldexp(0.5 + gp / (q - gp), static_cast<int>(n) + 1);
}

// --- word access for the power kernel ---
inline int32_t hiword(double v) {
  return static_cast<int32_t>(std::bit_cast<uint64_t>(v) >> 32);
}
inline uint32_t loword(double v) { return static_cast<uint32_t>(std::bit_cast<uint64_t>(v)); }
inline double withhi(double v, int32_t hi) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  bits = (bits & 0xFFFFFFFFull) | (static_cast<uint64_t>(static_cast<uint32_t>(hi)) << 32);
  return std::bit_cast<double>(bits);
}
inline double zerolo(double v) {
  return std::bit_cast<double>(std::bit_cast<uint64_t>(v) & 0xFFFFFFFF00000000ull);
}

constexpr double kBp[2] = {1.0, 1.5};
constexpr double kDpH[2] = {0.0, 5.84962487220764160156e-01};
constexpr double kDpL[2] = {0.0, 1.35003920212974897128e-08};
constexpr double kTwo53 = 9007199254740992.0;
constexpr double kL1 = 5.99999999999994648725e-01;
constexpr double kL2 = 4.28571428578550184252e-01;
constexpr double kL3 = 3.33333329818377432918e-01;
constexpr double kL4 = 2.72728123808534006489e-01;
constexpr double kL5 = 2.30660745775561754067e-01;
constexpr double kL6 = 2.06975017800338417784e-01;
constexpr double kP1 = 1.66666666666666019037e-01;
constexpr double kP2 = -2.77777777770155933842e-03;
constexpr double kP3 = 6.61375632143793436117e-05;
constexpr double kP4 = -1.65339022054652515390e-06;
constexpr double kP5 = 4.13813679705723846039e-08;
constexpr double kLg2 = 6.93147180559945286227e-01;
constexpr double kLg2H = 6.93147182464599609375e-01;
constexpr double kLg2L = -1.90465429995776804525e-09;
constexpr double kOvt = 8.0085662595372944372e-17;
constexpr double kCp = 9.61796693925975554329e-01;
constexpr double kCpH = 9.61796700954437255859e-01;
constexpr double kCpL = -7.02846165095275826516e-09;

// x^y for finite x > 0 and a finite y that is not a whole number of 32-bit
// range: log2 x in extra precision, y log2 x split into high and low parts,
// then 2^z by a polynomial and scaling.  Overflow gives the standard missing
// value and underflow 0.
double powpositive(double x, double y) {
  if (y == 0.5) return std::sqrt(x);
  if (x == 1.0) return 1.0;
  if (std::isinf(x)) return y > 0 ? x : 0.0;

  double ax = x;
  int32_t ix = hiword(ax);
  int32_t n = 0;
  // subnormal x
  if (ix < 0x00100000) {
    ax *= kTwo53;
    n -= 53;
    ix = hiword(ax);
  }
  n += (ix >> 20) - 0x3ff;
  int32_t j = ix & 0x000fffff;
  // determine the interval: |x| < sqrt(3/2), < sqrt(3), or above (halved)
  ix = j | 0x3ff00000;
  int k;
  if (j <= 0x3988E) {
    k = 0;
  } else if (j < 0xBB67A) {
    k = 1;
  } else {
    k = 0;
    n += 1;
    ix -= 0x00100000;
  }
  ax = withhi(ax, ix);

  // ss = s_h + s_l = (x - bp) / (x + bp)
  double u = ax - kBp[k];
  double v = 1.0 / (ax + kBp[k]);
  const double ss = u * v;
  const double s_h = zerolo(ss);
  double t_h = std::bit_cast<double>(
      static_cast<uint64_t>(static_cast<uint32_t>(((ix >> 1) | 0x20000000) + 0x00080000 + (k << 18))) << 32);
  double t_l = ax - (t_h - kBp[k]);
  const double s_l = v * ((u - s_h * t_h) - s_h * t_l);
  // log(ax)
  double s2 = ss * ss;
  double r = s2 * s2 * (kL1 + s2 * (kL2 + s2 * (kL3 + s2 * (kL4 + s2 * (kL5 + s2 * kL6)))));
  r += s_l * (s_h + ss);
  s2 = s_h * s_h;
  t_h = zerolo(3.0 + s2 + r);
  t_l = r - ((t_h - 3.0) - s2);
  u = s_h * t_h;
  v = s_l * t_h + t_l * ss;
  // 2/(3 ln 2) * (ss + ...)
  double p_h = zerolo(u + v);
  double p_l = v - (p_h - u);
  const double z_h = kCpH * p_h;
  const double z_l = kCpL * p_h + p_l * kCp + kDpL[k];
  // log2(ax) = n + dp_h + z_h + z_l
  double t = static_cast<double>(n);
  const double t1 = zerolo(((z_h + z_l) + kDpH[k]) + t);
  const double t2 = z_l - (((t1 - t) - kDpH[k]) - z_h);

  // (y1 + y2) * (t1 + t2)
  const double y1 = zerolo(y);
  p_l = (y - y1) * t1 + y * t2;
  p_h = y1 * t1;
  double z = p_l + p_h;
  j = hiword(z);
  int32_t i = static_cast<int32_t>(loword(z));
  if (j >= 0x40900000) {  // z >= 1024
    if (((j - 0x40900000) | i) != 0) return missing();
    if (p_l + kOvt > z - p_h) return missing();
  } else if ((j & 0x7fffffff) >= 0x4090cc00) {  // z <= -1075
    if (((j - static_cast<int32_t>(0xc090cc00)) | i) != 0) return 0.0;
    if (p_l <= z - p_h) return 0.0;
  }

  // 2^(p_h + p_l)
  i = j & 0x7fffffff;
  k = (i >> 20) - 0x3ff;
  n = 0;
  if (i > 0x3fe00000) {  // |z| > 0.5: n = [z + 0.5]
    n = j + (0x00100000 >> (k + 1));
    k = ((n & 0x7fffffff) >> 20) - 0x3ff;
    t = std::bit_cast<double>(static_cast<uint64_t>(static_cast<uint32_t>(n & ~(0x000fffff >> k))) << 32);
    n = ((n & 0x000fffff) | 0x00100000) >> (20 - k);
    if (j < 0) n = -n;
    p_h -= t;
  }
  t = zerolo(p_l + p_h);
  u = t * kLg2H;
  v = (p_l - (t - p_h)) * kLg2 + t * kLg2L;
  z = u + v;
  const double w = v - (z - u);
  t = z * z;
  const double tt1 = z - t * (kP1 + t * (kP2 + t * (kP3 + t * (kP4 + t * kP5))));
  r = (z * tt1) / (tt1 - 2.0) - (w + z * w);
  z = 1.0 - (r - z);
  j = hiword(z);
  j += (n << 20);
  if ((j >> 20) <= 0) return std::scalbn(z, n);  // subnormal result
  return withhi(z, hiword(z) + (n << 20));
}

}  // namespace

double prbexp(double x) {
  if (isnanbits(x)) return missing();
  if (x > kExpRaiseAbove) {
    ombfpraise(kFpOverflow);
    // A handler continued: the ordinary computation, whose scaling overflows.
    if (x > 1e6) return HUGE_VAL;
    return expcore(x);
  }
  if (x < kExpUnderflow) return 0.0;
  if (std::fabs(x) < kExpOne) return 1.0;
  const double result = expcore(x);
  // Arguments between ln(DBL_MAX) and the raise threshold overflow in the
  // scaling; report that overflow too rather than return infinity silently.
  if (result == HUGE_VAL) ombfpraise(kFpOverflow);
  return result;
}

double prbpow(double x, double y) {
  if (x == 0.0) return y == 0.0 ? 1.0 : 0.0;
  if (anynan(x, y)) return missing();

  // exponent beyond the 32-bit integer range
  if (y < -2147483647.0 || y > 2147483647.0) {
    if (x < 0) {
      ombfpraise(kFpNegativePower);
      return kDblMax;
    }
    const double t = std::log(x) * y;
    if (t > kExpOverflow) {
      ombfpraise(kFpOverflow);
      return kDblMax;
    }
    if (t < kExpUnderflow) return 0.0;
    return prbexp(t);
  }

  // a whole exponent: repeated squaring
  const int32_t whole = static_cast<int32_t>(y);
  if (static_cast<double>(whole) == y) {
    int64_t n = whole;
    double base = x;
    if (n < 0) {
      base = 1.0 / base;
      n = -n;
    }
    double r = 1.0;
    for (;;) {
      if (n & 1) r *= base;
      n >>= 1;
      if (n == 0) break;
      base *= base;
    }
    return r;
  }

  if (x < 0) {
    ombfpraise(kFpNegativePower);
    return kDblMax;
  }
  return powpositive(x, y);
}

}  // namespace omb
