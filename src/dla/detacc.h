// Running determinant as a decimal mantissa and power of ten.  File-local to
// dla/.
#pragma once

#include <cmath>

namespace omb::dla_detail {

// Multiplies mantissa * 10^power by d and renormalises to 1 <= |mantissa| < 10.
// A product at or below the smallest normal double (plus one unit) becomes
// mantissa 0, power 1.
inline void detmultiply(double& mantissa, double& power, double d) {
  if (std::fabs(d) > 1e307) {  // keep the product finite
    mantissa /= 10.0;
    power += 1.0;
  }
  mantissa *= d;
  if (std::fabs(mantissa) <= 2.225073858507202e-308) {
    mantissa = 0.0;
    power = 1.0;
    return;
  }
  while (std::fabs(mantissa) < 1.0) {
    mantissa *= 10.0;
    power -= 1.0;
  }
  while (std::fabs(mantissa) >= 10.0) {
    mantissa /= 10.0;
    power += 1.0;
  }
}

}  // namespace omb::dla_detail
