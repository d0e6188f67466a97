// Symmetric eigen-decomposition driver and eigenvectors: inverse iteration on
// the tridiagonal form, back-transformation, reproducible bases for clusters
// of close eigenvalues, and a fixed sign for every vector.
#include <cmath>
#include <cstring>
#include <algorithm>
#include <utility>

#include "dla/dla.h"

namespace omb {
namespace {

constexpr double kEps = 1.110223024625157e-16;
constexpr double kBig = 1.3407807929943e+154;
constexpr double kTinyCoupling = 1.491668147e-154;
constexpr double kClusterWidth = 1.110223024625157e-13;
constexpr double kClusterTol = 2.2250738585072018e-307;
constexpr double kClean = 1.110223024625157e-14;
constexpr double kSignMargin = 1.053671212772351e-08;
// Passes after which a vector is accepted whatever its growth; only input
// that is not finite gets there.
constexpr int kMaxPasses = 100;

}  // namespace

// t holds three runs of n doubles: the diagonal, the couplings (e[i] joins rows i-1 and i) and e2,
// whose zeros split the matrix into blocks. scratch needs 5n doubles. blk[r] is the 1-based number
// of the block owning w[r]; a vector whose number matches no block stays zero. The result is the
// worst acceptance grade, 0 down to -30.
int32_t dlatridiaginvit(int32_t n, int32_t m, const double* t, const double* w, int32_t* blk, double* z,
                        double* scratch) {
  const double* d = t;
  const double* e = t + n;
  const double* e2 = t + 2 * static_cast<int64_t>(n);
  // Row 0 has no coupling, so e2[0] carries the order flag: 0 gives +1 and 2 gives -1.
  const double order = 1.0 - e2[0];  // +1 ascending values, -1 descending
  if (m > 0) std::memset(z, 0, sizeof(double) * static_cast<size_t>(m) * n);
  if (m == 0) return 0;
  if (n == 1) blk[0] = 1;
  double* rv1 = scratch;
  double* rv2 = scratch + n;
  double* rv3 = scratch + 2 * static_cast<int64_t>(n);
  double* rv4 = scratch + 3 * static_cast<int64_t>(n);
  double* rv6 = scratch + 4 * static_cast<int64_t>(n);
  int32_t grade = 0;
  int32_t tag = 0;
  for (int32_t p = 0; p < n;) {
    // With n = 5 and e2[2] the only zero after e2[0], the blocks are [0, 2) with tag 1 and [2, 5)
    // with tag 2.
    int32_t q = p + 1;
    while (q < n && e2[q] != 0.0) ++q;
    ++tag;
    const int32_t uk = q - p;
    double x0 = 0.0, eps2 = 0.0, eps3 = 0.0, eps4 = 0.0, start = 0.0;
    int32_t group = 0, perturbrow = p;
    bool first = true;
    for (int32_t r = 0; r < m; ++r) {
      if (blk[r] != tag) continue;
      double* zr = z + static_cast<int64_t>(r) * n;
      if (uk == 1) {
        zr[p] = 1.0;
        continue;
      }
      double x1 = w[r];
      if (first) {
        double norm = std::fabs(d[p]);
        for (int32_t i = p + 1; i < q; ++i) norm += std::fabs(d[i]) + std::fabs(e[i]);
        eps2 = 0.001 * norm;
        eps3 = kEps * norm;
        eps4 = uk * eps3;
        start = eps4 / std::sqrt(static_cast<double>(uk));
        group = 0;
        perturbrow = p;
        first = false;
      } else if (std::fabs(x1 - x0) < eps2) {
        // Close values: pulled apart in the direction of the order, and their
        // vectors kept orthogonal to the group's earlier ones.
        ++group;
        // x0 is the last shifted value, so shifts add up: ignoring rounding, three ascending
        // values of 2 are solved at 2, 2 + eps3 and 2 + 2 * eps3. w itself is left unchanged.
        if (order * (x1 - x0) <= 0.0) x1 = x0 + order * eps3;
      } else {
        group = 0;
      }
      // ---- factor T - x1 I with row interchanges
      for (int32_t i = p; i < q; ++i) rv6[i] = start;
      double u = d[p] - x1;
      double v = e[p + 1];
      for (int32_t i = p + 1; i < q; ++i) {
        if (std::fabs(e[i]) < std::fabs(u)) {
          const double xu = e[i] / u;
          rv4[i] = xu;
          rv1[i - 1] = u;
          rv2[i - 1] = v;
          rv3[i - 1] = 0.0;
          u = d[i] - x1 - xu * v;
          if (i < q - 1) v = e[i + 1];
        } else {
          // Row i moves up and brings e[i+1] along as a second superdiagonal. With u = 1, v = e[i]
          // = 2, d[i] - x1 = 5 and e[i+1] = 4, the stored row is (2, 5, 4), and xu = 0.5 leaves u
          // = -0.5, v = -2.
          const double xu = u / e[i];
          rv4[i] = xu;
          rv1[i - 1] = e[i];
          rv2[i - 1] = d[i] - x1;
          rv3[i - 1] = i < q - 1 ? e[i + 1] : 0.0;
          u = v - xu * rv2[i - 1];
          v = -xu * rv3[i - 1];
        }
      }
      // Back substitution divides by this last pivot, which can vanish when x1 hits an eigenvalue.
      if (u == 0.0) u = eps3;
      rv1[q - 1] = u;
      rv2[q - 1] = 0.0;
      rv3[q - 1] = 0.0;
      // ---- iterate
      for (int its = 1;; ++its) {
        // The first pass enters here without forward elimination: the constant start vector counts
        // as an already eliminated right-hand side. bu and bv are the two components solved just
        // before row i.
        double bu = 0.0, bv = 0.0;
        for (int32_t i = q - 1; i >= p; --i) {
          rv6[i] = (rv6[i] - bu * rv2[i] - bv * rv3[i]) / rv1[i];
          bv = bu;
          bu = rv6[i];
        }
        if (group > 0) {
          int32_t left = group;
          for (int32_t s = r - 1; s >= 0 && left > 0; --s) {
            if (blk[s] != tag) continue;
            const double* y = z + static_cast<int64_t>(s) * n;
            const double dp = dladotv(rv6 + p, y + p, uk);
            dlavaxpy(rv6 + p, rv6 + p, y + p, uk, -dp);
            --left;
          }
        }
        double growth = 0.0;
        for (int32_t i = p; i < q; ++i) growth += std::fabs(rv6[i]);
        bool accept = false;
        bool perturb = false;
        // Acceptance loosens with the passes: a growth of 0.005 is refused on pass 3 but taken on
        // pass 10 with grade -20.
        if (growth >= 1.0) {
          accept = true;
        } else if (its <= 2) {
          perturb = growth == 0.0;
        } else if (growth >= 0.01) {
          grade = std::min(grade, -10);
          accept = true;
        } else if (its >= 10 && growth >= 0.0001) {
          grade = std::min(grade, -20);
          accept = true;
        } else if (its >= 10 && growth > 0.0) {
          grade = -30;
          accept = true;
        } else if (its >= kMaxPasses) {
          grade = -30;
          accept = true;
        } else {
          perturb = growth == 0.0;
        }
        if (accept) break;
        // A zero vector cannot be rescaled, so the next pass starts from a single entry, in a
        // different row each time until the block wraps round.
        if (perturb) {
          for (int32_t i = p; i < q; ++i) rv6[i] = 0.0;
          rv6[perturbrow] = eps4;
          if (++perturbrow == q) perturbrow = p;
        } else {
          const double f = eps4 / growth;
          for (int32_t i = p; i < q; ++i) rv6[i] *= f;
        }
        // ---- forward elimination for the next pass
        for (int32_t i = p + 1; i < q; ++i) {
          double s = rv6[i];
          // This replays the interchanges of the factorisation without a separate flag: an
          // interchange stored e[i] in rv1[i - 1], while the other branch stored a u strictly
          // larger in magnitude.
          if (rv1[i - 1] == e[i]) {
            s = rv6[i - 1];
            rv6[i - 1] = rv6[i];
          }
          rv6[i] = s - rv4[i] * rv6[i - 1];
        }
      }
      // ---- accept: normalise without overflow
      double mx = 0.0;
      for (int32_t i = p; i < q; ++i) mx = std::fmax(mx, std::fabs(rv6[i]));
      // For uk = 4 the limit is kBig / 2, so the four squares add up to at most kBig squared,
      // about 1.8e308, which is still finite.
      if (mx > kBig / std::sqrt(static_cast<double>(uk)))
        for (int32_t i = p; i < q; ++i) rv6[i] /= mx;
      const double inv = 1.0 / std::sqrt(dladotv(rv6 + p, rv6 + p, uk));
      for (int32_t i = p; i < q; ++i) zr[i] = rv6[i] * inv;
      x0 = x1;
    }
    p = q;
  }
  return grade;
}

void dlatridiagback(int32_t n, int32_t m, const double* a, double* z) {
  // Every vector takes the reflectors one after another in increasing order;
  // the vectors do not depend on one another.  A tile of vectors takes each
  // reflector in turn, so that the reflector's row is read once per tile and
  // the tile stays in cache, instead of every reflector sweeping all of z.
  // Each vector sees the same operations in the same order either way.
  constexpr int64_t kTileBytes = int64_t{1} << 17;
  // n = 256 gives 131072 / 2048 = 64 vectors per tile. Above n = 16384 the quotient is 0, and the
  // lower bound of 1 keeps k0 advancing.
  const int64_t tile = std::max<int64_t>(1, kTileBytes / (8 * static_cast<int64_t>(n)));
  for (int64_t k0 = 0; k0 < m; k0 += tile) {
    const int64_t k1 = std::min<int64_t>(k0 + tile, m);
    for (int64_t i = 1; i < n; ++i) {
      // Packed row i starts at i(i+1)/2; its first i entries are the reflector and its diagonal
      // slot holds the divisor h.
      const double* ai = a + i * (i + 1) / 2;
      const double h = ai[i];
      if (std::fabs(h) <= kTinyCoupling) continue;
      for (int64_t k = k0; k < k1; ++k) {
        double* y = z + k * n;
        // Dividing twice avoids forming h * h, which could overflow.
        const double s = dladotv(ai, y, i) / (-h) / h;
        dlavaxpy(y, y, ai, static_cast<int32_t>(i), s);
      }
    }
  }
}

// The k vectors picked by idx are the rows of a k by n matrix, with k <= n. They are replaced by
// the triangular factor of a column-pivoted Householder QR, its columns put back in place. Since
// only an orthogonal matrix is applied from the left, the rows keep their span, and orthonormal
// rows stay so up to rounding. Returns the number of steps whose remaining column norm was within
// tol.
int32_t dlaclusterqr(int32_t k, int32_t n, const int32_t* idx, int32_t* piv, double tol, double* z, double* qraux,
                     double* cnorm, double* acc) {
  auto x = [&](int32_t r, int32_t c) -> double& { return z[static_cast<int64_t>(idx[r]) * n + c]; };
  auto colnorm = [&](int32_t c, int32_t from) {
    double sum = 0.0;
    for (int32_t r = from; r < k; ++r) sum += x(r, c) * x(r, c);
    return std::sqrt(sum);
  };
  for (int32_t c = 0; c < n; ++c) qraux[c] = cnorm[c] = colnorm(c, 0);
  int32_t deficient = 0;
  for (int32_t l = 0; l < k; ++l) {
    // ---- pivot: the column with the largest remaining norm
    int32_t best = l;
    for (int32_t c = l + 1; c < n; ++c)
      if (qraux[c] > qraux[best]) best = c;
    piv[l] = best;
    if (best != l) {
      qraux[best] = qraux[l];
      cnorm[best] = cnorm[l];
      // Finished rows above l skip this swap, so row r has seen just piv[0] to piv[r]; the undo
      // loop at the end reverses exactly those.
      for (int32_t r = l; r < k; ++r) std::swap(x(r, best), x(r, l));
    }
    double nrm = colnorm(l, l);
    if (nrm <= tol) {
      ++deficient;
      qraux[l] = 0.0;
    } else {
      // ---- Householder reflection of column l, applied to the others
      if (x(l, l) < 0.0) nrm = -nrm;
      // nrm carries the sign of x(l, l), so adding 1 cannot cancel. A column (3, 4) has nrm = 5,
      // scales to (0.6, 0.8), gets the leading entry 1.6 and ends with diagonal -5.
      for (int32_t r = l; r < k; ++r) x(r, l) /= nrm;
      x(l, l) += 1.0;
      qraux[l] = -nrm;
      cnorm[l] = -x(l, l);
      for (int32_t c = l + 1; c < n; ++c) {
        acc[c] = 0.0;
        for (int32_t r = l; r < k; ++r) acc[c] += x(r, l) * x(r, c);
        acc[c] *= -1.0 / x(l, l);
        for (int32_t r = l; r < k; ++r) x(r, c) += x(r, l) * acc[c];
      }
      for (int32_t c = l + 1; c < n; ++c) {
        if (qraux[c] == 0.0) continue;
        // The remaining norm is updated without a new sum: norm 5 losing an entry 3 gives tt =
        // 0.64 and norm 4. When it has shrunk too far since its last exact value, cancellation has
        // eaten the digits and it is summed afresh.
        const double ratio = std::fabs(x(l, c)) / qraux[c];
        const double tt = std::fmax(0.0, 1.0 - ratio * ratio);
        const double rel = qraux[c] / cnorm[c];
        if (1.0 + 0.5 * tt * rel * rel == 1.0) qraux[c] = cnorm[c] = colnorm(c, l + 1);
        else qraux[c] *= std::sqrt(tt);
      }
    }
    x(l, l) = qraux[l];
    for (int32_t r = l + 1; r < k; ++r) x(r, l) = 0.0;
  }
  // ---- undo the column pivoting, row by row
  for (int32_t r = 0; r < k; ++r)
    for (int32_t j = r; j >= 0; --j) std::swap(x(r, piv[j]), x(r, j));
  return deficient;
}

// w must be sorted, so that close values are neighbours. scratch needs 4n doubles; idx and piv
// share the third run as 2n 32-bit integers. Returns 1 at the first rank-deficient cluster,
// otherwise 0.
int32_t dlaeigencluster(int32_t n, int32_t m, const double* t, const double* w, double* z, double* scratch) {
  if (m < 2) return 0;
  const double* d = t;
  const double* e = t + n;
  double norm = std::fabs(d[0]);
  for (int32_t i = 1; i < n; ++i) norm += std::fabs(d[i]) + std::fabs(e[i]);
  const double threshold = norm * kClusterWidth;
  double* qraux = scratch;
  double* cnorm = scratch + n;
  auto* idx = reinterpret_cast<int32_t*>(scratch + 2 * static_cast<int64_t>(n));
  int32_t* piv = idx + n;
  double* acc = scratch + 3 * static_cast<int64_t>(n);
  int32_t size = 0;
  auto flush = [&]() -> int32_t {
    int32_t bad = 0;
    if (size >= 2) bad = dlaclusterqr(size, n, idx, piv, kClusterTol, z, qraux, cnorm, acc);
    size = 0;
    return bad;
  };
  for (int32_t i = 1; i < m; ++i) {
    // Only neighbours are compared, so clusters chain: with threshold 1, the values 0, 0.6 and 1.2
    // form one cluster.
    if (std::fabs(w[i] - w[i - 1]) < threshold) {
      if (size == 0) idx[size++] = i - 1;
      idx[size++] = i;
    } else if (flush() != 0) {
      return 1;
    }
  }
  return flush() != 0 ? 1 : 0;
}

void dlaeigensign(int32_t n, int32_t m, double* z) {
  const double clean = n * kClean;
  for (int64_t k = 0; k < m; ++k) {
    double* y = z + k * n;
    for (int32_t i = 0; i < n; ++i)
      if (std::fabs(y[i]) <= clean) y[i] = 0.0;
    const double s = dlavsum(y, n);
    bool negate;
    // A clear sum is made positive. Near zero, rounding could flip its sign, so the largest entry
    // decides, the earlier one winning near ties: (-0.7, 0.7) becomes (0.7, -0.7), and (0.7, -0.7)
    // stays.
    if (std::fabs(s) >= kSignMargin) {
      negate = s < 0.0;
    } else {
      double best = 0.0, bestabs = 0.0;
      for (int32_t i = 0; i < n; ++i)
        if (std::fabs(y[i]) > bestabs + kSignMargin) {
          best = y[i];
          bestabs = std::fabs(y[i]);
        }
      negate = best < 0.0;
    }
    if (negate)
      for (int32_t i = 0; i < n; ++i) y[i] = -y[i];
  }
}

// Returns 99 for refused input, 98 if bisection finds too few values and 97 for a deficient
// cluster. Otherwise the result is the grade, less 1 after the bisection fallback, so -11 means
// both.
int32_t dlaeigen(int32_t n, double* a, double* w, int32_t m, double* z, double* work) {
  if (n < 1 || m < 0 || m > n || a == nullptr || w == nullptr || work == nullptr || (m >= 1 && z == nullptr))
    return 99;
  const int64_t nn = n;
  // Input that is not finite would make every stage meaningless (and the
  // bisection fallback endless): refuse it like an invalid argument.
  for (int64_t p = 0; p < nn * (nn + 1) / 2; ++p)
    if (!std::isfinite(a[p])) return 99;
  auto* blocks = reinterpret_cast<int32_t*>(work + 3 * nn);
  dlatridiag(n, a, work);
  // The copy lies inside the scratch area that starts at 4n, so QL may use just n doubles there.
  // Once QL or the restore is done, later stages may overwrite it; inverse iteration reaches up to
  // 9n.
  std::memcpy(work + 5 * nn, work, sizeof(double) * 3 * nn);
  int32_t b = 0;
  if (dlatridiagql(n, work, w, blocks, work + 4 * nn) != 0) {
    // QL failed: restore the tridiagonal form and bisect for every value.
    b = -1;
    std::memcpy(work, work + 5 * nn, sizeof(double) * 3 * nn);
    if (dlatridiagbisect(n, n, 0.0, work, w, blocks, work + 4 * nn) < n) return 98;
  }
  if (m == 0) return b;
  const int32_t g = dlatridiaginvit(n, m, work, w, blocks, z, work + 4 * nn);
  dlatridiagback(n, m, a, z);
  if (m > 1 && dlaeigencluster(n, m, work, w, z, work + 4 * nn) != 0) return 97;
  // Signs are fixed last because the cluster step rewrites its vectors.
  dlaeigensign(n, m, z);
  return b + g;
}

}  // namespace omb
