// The model language's chi-square, t and F distribution functions and its
// trigamma function.  Each stores its value and gives true, or gives false
// for an argument outside its domain (the caller's missing value).  Pure;
// safe to call concurrently.
#pragma once

namespace kelpix {

// P(X <= x) for X chi-square with df > 0 degrees of freedom; x >= 0.
bool probchi(double x, double df, double* result);
// P(T <= t) for T Student's t with df > 0 degrees of freedom.
bool probt(double t, double df, double* result);
// P(F <= x) for F with df1, df2 > 0 degrees of freedom; x >= 0.
bool probf(double x, double df1, double df2, double* result);
// The derivative of the digamma function at x > 0.
bool trigamma(double x, double* result);

}  // namespace kelpix
