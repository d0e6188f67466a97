// Bunch-Kaufman factorization of a packed symmetric matrix with determinant
// and inertia.
#include <cmath>

#include "detacc.h"
#include "dla/dla.h"

namespace omb {
namespace {

// Factors a packed symmetric matrix in place from the last row upward, taking a 1x1 or 2x2 pivot
// at each step so that the multipliers stay bounded. The pivot array records block size and
// interchange; a second pass from the top reads it with the stored diagonals to build the
// determinant and the sign counts. With a null result that pass is skipped.
constexpr double kAlpha = 0.6403882032022076;  // (1 + sqrt(17)) / 8
constexpr double kTiny = 2.225073858507202e-308;

}  // namespace

int32_t dlabkinertia(int32_t n, double tol, double* result, double* a, int32_t* pivots) {
  // Element (i, j), j <= i, of the packed lower triangle.
  auto at = [a](int64_t i, int64_t j) -> double& { return a[i * (i + 1) / 2 + j]; };
  auto swap = [](double& x, double& y) { const double t = x; x = y; y = t; };
  int32_t zeros = 0;

  // ---- factorization, from the last row upward
  int32_t k = n - 1;
  while (k >= 0) {
    if (k == 0) {
      pivots[0] = 0;
      if (std::fabs(at(0, 0)) <= tol) ++zeros;
      break;
    }
    const double absakk = std::fabs(at(k, k));
    double colmax = 0.0;
    int32_t imax = 0;
    for (int32_t j = 0; j < k; ++j)
      if (std::fabs(at(k, j)) > colmax) { colmax = std::fabs(at(k, j)); imax = j; }
    int kstep = 1;
    int32_t kp = k;  // row interchanged with k (1x1) or k-1 (2x2)
    if (!(absakk >= kAlpha * colmax)) {
      double rowmax = 0.0;
      for (int32_t j = 0; j < imax; ++j) rowmax = std::fmax(rowmax, std::fabs(at(imax, j)));
      // Packed storage holds j <= i, so the rest of row imax is read down its column. This
      // includes at(k, imax), of magnitude colmax, hence rowmax >= colmax for finite entries.
      for (int32_t j = imax + 1; j <= k; ++j) rowmax = std::fmax(rowmax, std::fabs(at(j, imax)));
      if (std::fabs(at(imax, imax)) >= kAlpha * rowmax) {
        kp = imax;
      } else if (absakk >= (kAlpha * colmax) * (colmax / rowmax)) {
        kp = k;
      } else {
        kstep = 2;
        kp = imax;
      }
    }
    // ---- zero pivots: nothing eliminated or interchanged
    if (std::fmax(absakk, colmax) <= tol) {
      pivots[k] = k;
      if (kstep == 2) pivots[k - 1] = k - 1;
      zeros += kstep;
      k -= kstep;
      continue;
    }
    // ---- symmetric interchange within the leading rows
    const int32_t kk = kstep == 1 ? k : k - 1;
    if (kp != kk) {
      for (int32_t j = 0; j <= kp; ++j) swap(at(kp, j), at(kk, j));
      // Starting at j = kk puts the old kp diagonal, parked at (kk, kp) by the loop above, in its
      // new place; ending at j = kp restores the coupling there.
      for (int32_t j = kk; j >= kp; --j) swap(at(kk, j), at(j, kp));
      if (kstep == 2) swap(at(k, k - 1), at(k, kp));
    }
    if (kstep == 1) {
      // ---- 1x1 elimination: one reciprocal per step
      const double r = 1.0 / at(k, k);
      // j must descend: row j reads at(k, 0..j), and at(k, j) is then overwritten by its negated
      // multiplier, which smaller rows no longer need.
      for (int32_t j = k - 1; j >= 0; --j) {
        const double mult = (-r) * at(k, j);
        for (int32_t i = 0; i <= j; ++i) at(j, i) = at(k, i) * mult + at(j, i);
        at(k, j) = mult;
      }
      pivots[k] = kp;
    } else {
      // ---- 2x2 elimination on rows k-1, k
      if (k - 1 > 0) {
        const double r = 1.0 / at(k, k - 1);
        const double ak = at(k, k) * r;
        const double akm1 = at(k - 1, k - 1) * r;
        // The pivot tests bound |ak * akm1| by kAlpha squared, about 0.41, so this divisor stays
        // well away from zero.
        const double d = 1.0 / (1.0 - ak * akm1);
        for (int32_t j = k - 2; j >= 0; --j) {
          const double bk = at(k, j) * r;
          const double bkm1 = at(k - 1, j) * r;
          const double mk = (akm1 * bk - bkm1) * d;
          const double mkm1 = (ak * bkm1 - bk) * d;
          for (int32_t i = 0; i <= j; ++i) at(j, i) = (at(k, i) * mk + at(k - 1, i) * mkm1) + at(j, i);
          at(k, j) = mk;
          at(k - 1, j) = mkm1;
        }
      }
      // The added 1 keeps the mark negative even for kp = 0, which sets it apart from a 1x1 pivot.
      pivots[k] = pivots[k - 1] = -(kp + 1);
    }
    k -= kstep;
  }
  if (result == nullptr) return zeros;

  // ---- determinant and inertia from the pivots, rows from the top
  double mantissa = 1.0, power = 0.0, pos = 0.0, neg = 0.0, zero = 0.0;
  double carry = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    double d;
    if (pivots[i] >= 0) {
      d = at(i, i);
    } else if (carry == 0.0) {
      carry = std::fabs(at(i + 1, i));
      // The block's determinant is split into two factors, this one and carry. Diagonals 1 and 1
      // with coupling 2 give 0.5 - 2 = -1.5, then 2: product -3, one negative and one positive
      // pivot.
      d = carry <= kTiny ? 0.0 : (at(i, i) / carry) * at(i + 1, i + 1) - carry;
    } else {
      d = carry;
      carry = 0.0;
    }
    if (zero == 0.0) dla_detail::detmultiply(mantissa, power, d);
    if (std::fabs(d) <= tol) zero += 1.0;
    else if (d > 0.0) pos += 1.0;
    else if (d < 0.0) neg += 1.0;
  }
  if (zero != 0.0) {
    mantissa = 0.0;
    power = 0.0;
  }
  result[0] = mantissa;
  result[1] = power;
  result[2] = pos;
  result[3] = neg;
  result[4] = zero;
  return zeros;
}

}  // namespace omb
