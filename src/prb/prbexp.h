// The library's own exponential and power, the distribution services that
// the frame's numeric helpers call by name (its hyperbolic tangent takes
// prbexp).  Declarations only; the frame sits below the distributions and
// includes nothing else of theirs.
//
// Included by: frame
#pragma once

#include "omb_hostcall.h"

namespace omb {

// e^x.  Above 709.78271289339 reports kFpOverflow through ombfpraise() and
// then returns the overflowed value (+infinity).  0 below -708.3964185, 1 for
// |x| < 2.710505e-20.  A NaN argument gives the standard missing value.
OMB_HOSTCALL double prbexp(double x);

}  // namespace omb
