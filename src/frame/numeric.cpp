// Numeric helpers: integer bounds, absolute value, the library's hyperbolic
// tangent and arc cosine, the arc sine wrapper and the variance divisor.
#include "frame/frame.h"
#include "prb/prbexp.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace omb {

int32_t ombmax(int32_t a, int32_t b) { return a > b ? a : b; }
int32_t ombmin(int32_t a, int32_t b) { return a < b ? a : b; }
int64_t ombmax64(int64_t a, int64_t b) { return a > b ? a : b; }

double ombfabs(double x) {
  return std::bit_cast<double>(std::bit_cast<uint64_t>(x) & ~(uint64_t{1} << 63));
}

namespace {
constexpr double kTanhSaturate = 25.3;                 // tanh is 1.0 in double beyond this
constexpr double kHalfLn3 = 0.5493061443340549;        // below: rational form
constexpr double kTinyArgument = 2.3e-10;              // below: the argument itself
constexpr double kQuarterPi = 0.7853981633974483;
constexpr double kHalfPi = 1.5707963267948966;

// Arc sine kernel on [0, 0.5] in the form y + y * z * P(z) / Q(z).
double asin_kernel(double y, double z) {
  const double p = (((-0.6967457344735065 * z + 10.152522233806463) * z - 39.68886299750488) * z +
                    57.20822787789173) * z - 27.368494524164255;
  const double q = ((((z - 23.823859153670238) * z + 150.95270841030606) * z - 381.8630336175015) * z +
                    417.14430248260413) * z - 164.2109671449856;
  return y + y * (z * p) / q;
}
}  // namespace

double ombtanh(double x) {
  const double a = ombfabs(x);
  double magnitude;
  if (a > kTanhSaturate) {
    magnitude = 1.0;
  } else if (a > kHalfLn3) {
    // 2a <= 50.6 here, so the exponential cannot overflow.
    const double half_gap = 0.5 - 1.0 / (prbexp(2.0 * a) + 1.0);
    magnitude = half_gap + half_gap;
  } else if (a < kTinyArgument) {
    magnitude = a;
  } else {
    const double z = a * a;
    const double p = (-0.9643749277722548 * z - 99.22592967223608) * z - 1613.4119023996227;
    const double q = ((z + 112.74474380534949) * z + 2233.7720718962314) * z + 4840.235707198869;
    magnitude = a + a * (z * p) / q;
  }
  return x < 0 ? -magnitude : magnitude;
}

double ombacos(double x) {
  const double a = ombfabs(x);
  if (!std::islessequal(a, 1.0)) {
    return ombmatherr(kOmbMathInvalid, "acos", x, 0.0, 0.0);
  }
  if (a <= 0.5) {
    const double s = a < kTinyArgument ? a : asin_kernel(a, a * a);
    return x >= 0 ? kQuarterPi + (kQuarterPi - s) : (s + kQuarterPi) + kQuarterPi;
  }
  const double z = (1.0 - a) / 2.0;
  const double s = asin_kernel(-2.0 * std::sqrt(z), z);
  return x >= 0 ? 0.0 + (0.0 - s) : (s + kHalfPi) + kHalfPi;
}

double ombasin(double x) {
  if (std::isgreaterequal(x, -1.0) && std::islessequal(x, 1.0)) return std::asin(x);
  return ombmatherrval();
}

double ombvardef(const char* value, double n, double p, double weights) {
  const char decider = (value == nullptr || value[0] == 0) ? 0 : value[1];
  double divisor;
  switch (decider) {
    case 'F':  // DF
      divisor = n - p;
      break;
    case ' ':
    case 0:  // N
      divisor = n;
      break;
    case 'E':  // WEIGHT
    case 'G':  // WGT
      divisor = weights;
      break;
    case 'D': {  // WDF: a difference lost in rounding counts as none
      const double excess = weights - p;
      divisor = (p + 0.0001 * excess == p) ? 0.0 : excess;
      break;
    }
    default:
      ombbugreport(nullptr, u"ERROR: invalid VARDEF=%.8hS.", value);
      divisor = n - p;
      break;
  }
  return std::fmax(0.0, divisor);
}

}  // namespace omb
