// The model language's chi-square, t and F distribution functions and its
// trigamma function.  The distributions are the library's tails, which keep
// their digits into the far tails and at any degrees of freedom.
#include "vmprob.h"

#include <cmath>

#include "prb/prb.h"

namespace kelpix {

bool probchi(double x, double df, double* result) {
  double lower = 0.0, upper = 0.0;
  if (!(x >= 0.0) || !(df > 0.0) || std::isinf(df) || omb::prbchitails(x, df, &lower, &upper) != 0) return false;
  *result = lower;
  return true;
}

bool probt(double t, double df, double* result) {
  double lower = 0.0, upper = 0.0;
  if (std::isnan(t) || !(df > 0.0) || std::isinf(df) || omb::prbttails(t, df, &lower, &upper) != 0) return false;
  *result = lower;
  return true;
}

bool probf(double x, double df1, double df2, double* result) {
  double lower = 0.0, upper = 0.0;
  if (!(x >= 0.0) || !(df1 > 0.0) || !(df2 > 0.0) || std::isinf(df1) || std::isinf(df2) ||
      omb::prbftails(x, df1, df2, &lower, &upper) != 0)
    return false;
  *result = lower;
  return true;
}

bool trigamma(double x, double* result) {
  if (!(x > 0.0) || std::isinf(x)) return false;
  // psi'(x) = sum 1/(x + k)^2 for k below the shift, then the asymptotic
  // series 1/z + 1/(2 z^2) + sum B_2k / z^(2k+1) at z >= 20, where its
  // first omitted term is below 1e-19 of the value.  The recurrence terms
  // are added from the smallest up.
  int shift = 0;
  while (x + shift < 20.0) ++shift;
  const double z = x + shift, r = 1.0 / (z * z);
  double value = 1.0 / z + 0.5 * r +
                 (r / z) * (1.0 / 6 - r * (1.0 / 30 - r * (1.0 / 42 - r * (1.0 / 30 - r * (5.0 / 66 - r * (691.0 / 2730 - r * (7.0 / 6)))))));
  for (int k = shift - 1; k >= 0; --k) value += 1.0 / ((x + k) * (x + k));
  *result = value;
  return true;
}

}  // namespace kelpix
