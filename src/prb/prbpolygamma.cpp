// The digamma function on the whole real line and its derivatives, the
// trigamma and polygamma functions psi^(n) for n = 2 to 5: the recurrence up
// to 20 and the asymptotic series there, the reflection formula for
// negative arguments (and next to the zeros of digamma below 0 its series
// about the zero).  Pure; may run concurrently.
#include <algorithm>
#include <cmath>

#include "prb/prb.h"
#include "prb/prbdigammaroots.h"

namespace omb {

namespace {

constexpr double kPi = 3.141592653589793;
// The positive root of psi less the double nearest it.
constexpr double kDigammaRootLow = 9.549995429965697e-17;

// psi'(x) for x > 0: sum 1/(x + k)^2 for k below the shift, then the
// asymptotic series 1/z + 1/(2 z^2) + sum B_2k / z^(2k+1) at z >= 20, where
// its first omitted term is below 1e-19 of the value.  The recurrence terms
// are added from the smallest up; each is the square of 1/(x + k), so a
// value beyond the range overflows where it is (no division by zero).
double trigammapositive(double x) {
  int shift = 0;
  while (x + shift < 20.0) ++shift;
  const double iz = 1.0 / (x + shift), r = iz * iz;
  double value = iz + 0.5 * r +
                 (r * iz) * (1.0 / 6 - r * (1.0 / 30 - r * (1.0 / 42 - r * (1.0 / 30 - r * (5.0 / 66 - r * (691.0 / 2730 - r * (7.0 / 6)))))));
  for (int k = shift - 1; k >= 0; --k) {
    const double ik = 1.0 / (x + k);
    value += ik * ik;
  }
  return value;
}

// x less the integer nearest it, exactly (|x| below 2^52 is not an integer
// here): sin and cos of pi times it keep the digits that pi x rounded loses.
double fromnearestinteger(double x) { return x - std::nearbyint(x); }

}  // namespace

int32_t prbtrigamma(double x, double* result) {
  if (std::isnan(x) || std::isinf(x) || (x <= 0.0 && x == std::floor(x))) return 1;
  if (x > 0.0) {
    *result = trigammapositive(x);
    return 0;
  }
  // reflection: psi'(x) + psi'(1 - x) = pi^2 / sin^2(pi x)
  const double q = kPi / std::sin(kPi * fromnearestinteger(x));
  *result = q * q - trigammapositive(1.0 - x);
  return 0;
}

namespace {

// psi^(n)(x) for x > 0 and 2 <= n <= 5: (-1)^(n+1) n! times the sum of
// 1/(x + k)^(n+1) for k below the shift, then the asymptotic series
// (-1)^(n+1) [(n-1)!/z^n + n!/(2 z^(n+1)) + sum B_2k (2k+n-1)!/(2k)! / z^(2k+n)]
// at z >= 20, whose first omitted term (k = 8) is below 6e-17 of the value
// for n <= 5.  Powers are taken of 1/z and 1/(x + k), so a value below the
// smallest double underflows and one beyond the range overflows where it is.
double polygammapositive(int n, double x) {
  static constexpr double kBernoulli[8] = {1.0 / 6, -1.0 / 30, 1.0 / 42, -1.0 / 30, 5.0 / 66, -691.0 / 2730, 7.0 / 6,
                                           -3617.0 / 510};
  int shift = 0;
  while (x + shift < 20.0) ++shift;
  const double iz = 1.0 / (x + shift), r = iz * iz;
  double nfact = 1.0;  // n!
  for (int k = 2; k <= n; ++k) nfact *= k;
  // the series in 1/z^2 from its smallest term up, term k
  // B_2k (2k+n-1)!/(2k)! r^k
  double series = 0.0;
  for (int k = 7; k >= 1; --k) {
    double c = kBernoulli[k - 1];
    for (int j = 2 * k + 1; j <= 2 * k + n - 1; ++j) c *= j;  // (2k+n-1)!/(2k)!
    series = (series + c) * r;
  }
  double izn = 1.0;  // 1/z^n
  for (int k = 0; k < n; ++k) izn *= iz;
  double value = izn * (nfact / n + 0.5 * nfact * iz + series);
  for (int k = shift - 1; k >= 0; --k) {
    const double ik = 1.0 / (x + k);
    double p = ik;
    for (int j = 0; j < n; ++j) p *= ik;
    value += nfact * p;
  }
  return n % 2 == 0 ? -value : value;
}

}  // namespace

int32_t prbpolygamma(int32_t n, double x, double* result) {
  if (n < 2 || n > 5 || std::isnan(x) || std::isinf(x) || (x <= 0.0 && x == std::floor(x))) return 1;
  if (x > 0.0) {
    *result = polygammapositive(n, x);
    return 0;
  }
  // reflection, psi(1 - x) - psi(x) = pi cot(pi x) differentiated n times:
  // psi^(n)(x) = (-1)^n psi^(n)(1 - x) - pi^(n+1) P_n(cot(pi x)), where
  // P_0(c) = c and P_(k+1)(c) = -(1 + c^2) P_k'(c) are the derivatives of
  // the cotangent as polynomials in it (coefficients below, lowest first)
  // (cos(pi d) from sin(pi (1/2 - |d|)), exact where that is, so the
  // cotangent is 0 at the half-integers)
  const double d = fromnearestinteger(x), ad = std::fabs(d);
  const double c = (ad > 0.25 ? std::sin(kPi * (0.5 - ad)) : std::cos(kPi * d)) / std::sin(kPi * d);
  double poly[7] = {0.0, 1.0};
  for (int k = 0; k < n; ++k) {
    double next[7] = {};
    for (int j = 1; j <= k + 1; ++j) {
      const double dj = j * poly[j];  // the coefficient of c^(j-1) of P_k'
      next[j - 1] -= dj;
      next[j + 1] -= dj;
    }
    std::copy(next, next + 7, poly);
  }
  double pc = 0.0;
  for (int j = n + 1; j >= 0; --j) pc = pc * c + poly[j];
  double pin = kPi;
  for (int k = 0; k < n; ++k) pin *= kPi;
  const double reflected = polygammapositive(n, 1.0 - x);
  *result = (n % 2 == 0 ? reflected : -reflected) - pin * pc;
  return 0;
}

namespace {

// Within this distance of a zero below 0 the digamma function is its series
// about the zero: the reflection's two terms, of the size of ln|x|, cancel
// there to a value that is psi' times the distance, and keep only about
// 1e-3 / distance of its 1e-13.  The series' first omitted term, (distance
// / distance to the nearer pole)^9 of the value, is below 1e-17 there.
constexpr double kDigammaZeroReach = 2e-3;

// psi(x) from the series about the zero of (-k, -k + 1) when x is that near
// it; false otherwise.
bool digammanearzero(double x, double* result) {
  const double k = std::ceil(-x);
  if (!(k >= 1.0 && k <= kPrbDigammaZeroCount)) return false;
  const PrbDigammaZero& z = kPrbDigammaZeros[static_cast<int32_t>(k) - 1];
  const double near = x - z.hi;  // exact: x and the zero are within a factor of 2
  if (!(std::fabs(near) <= kDigammaZeroReach)) return false;
  const double delta = near - z.lo;
  double sum = 0.0;
  for (int n = 8; n >= 0; --n) sum = sum * delta + z.coef[n];
  *result = sum * delta;
  return true;
}

}  // namespace

int32_t prbdigammareal(double x, double* result) {
  if (std::isnan(x) || std::isinf(x) || (x <= 0.0 && x == std::floor(x))) return 1;
  if (x < 0.0 && digammanearzero(x, result)) return 0;
  double acc = 0.0;
  if (x < 0.0) {
    // reflection: psi(x) = psi(1 - x) - pi cot(pi x)
    const double d = fromnearestinteger(x);
    acc = -kPi * std::cos(kPi * d) / std::sin(kPi * d);
    x = 1.0 - x;
  } else if (x < 1.0) {
    // recurrence: psi(x) = psi(x + 1) - 1/x, also next to the pole at 0
    acc = -1.0 / x;
    x += 1.0;
  }
  double psi = 0.0;
  if (prbdigamma(x, &psi) != 0) return 1;
  // The library's form on [1, 2] is taken about the double nearest the
  // root of psi; the root lies 9.55e-17 above it, which is all of the
  // value next to the root: psi moves by psi' times the shift.
  if (x >= 1.0 && x <= 2.0) psi -= kDigammaRootLow * trigammapositive(x);
  *result = acc + psi;
  return 0;
}

}  // namespace omb
