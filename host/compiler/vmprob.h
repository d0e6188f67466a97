// The model language's chi-square, t and F distribution functions, its
// gamma-family and normal functions and ROUND to a unit.  Each stores its
// value and gives true, or gives false for an argument outside its domain
// (the caller's missing value).  Safe to call concurrently.
#pragma once

namespace kelpix {

// P(X <= x) for X chi-square with df > 0 degrees of freedom; x >= 0.
bool probchi(double x, double df, double* result);
// P(T <= t) for T Student's t with df > 0 degrees of freedom.
bool probt(double t, double df, double* result);
// P(F <= x) for F with df1, df2 > 0 degrees of freedom; x >= 0.
bool probf(double x, double df1, double df2, double* result);
// The derivative of PROBCHI (which = 1, args x, df), PROBT (2, args t, df)
// or PROBF (3 and 4, args x, df1, df2) with respect to its degrees of
// freedom (the second argument of the three for 3, the third for 4), formed
// from the smaller tail so that it keeps its relative precision into the far
// tails; false where the function is outside its domain.
bool probshapeslope(int which, const double* args, double* result);
// The derivative of the digamma function, at every x but 0 and the negative
// integers; a value beyond the range of doubles overflows (x near 0).
bool trigamma(double x, double* result);
// The polygamma function psi^(n)(x), the n-th derivative of the digamma
// function, for n = 2 to 5 at every x but 0 and the negative integers; the
// derivatives of TRIGAMMA (not a function of the language).
bool polygamma(int n, double x, double* result);
// The digamma function at every x but 0 and the negative integers.
bool digamma(double x, double* result);
// ln |Gamma(x)| at every x but 0 and the negative integers.
bool lgammaabs(double x, double* result);
// The standard normal density, 0 beyond |x| = 40 (below the smallest double).
double pdfnormal(double x);
// The standard normal quantile at 0 < p < 1; PROBIT(1 - p) = -PROBIT(p)
// wherever 1 - p is a double.
bool probit(double p, double* result);
// 1 / (1 + e^-x), with no overflow for large negative x.
double logistic(double x);
// x rounded to a multiple of unit > 0: the double nearest n times the unit
// read as the decimal it is written as, n the integer nearest x / unit (a
// decimal tie away from zero).
bool roundunit(double x, double unit, double* result);

}  // namespace kelpix
