// Packed cross-products of a block of observation rows, register-tiled.
//
// The passes add w x x' of every accepted observation into packed lower
// triangles.  Adding the rows one rank-1 update at a time loads and stores
// every entry once per row; here a window of 4 rows by 4 columns (8 with
// AVX) is loaded once, takes the products of every row of the block in row
// order in registers, and is stored once.  Each entry sees the same additions in the same order
// as the row-at-a-time update, so the sums are the same to the last bit on
// every processor: the order is fixed by the rows, never by a library kernel.
#include <cmath>
#include <cstring>

#include "pass/pass.h"

// The AVX windows are inlined into their one AVX routine: no vector crosses
// a call boundary, so the note on the vector-passing ABI does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace omb {
namespace {

// Windows of 4 rows by 2 vectors of doubles: SSE2 pairs, the baseline of the
// x86-64 build, and AVX quadruples where the processor has them.  Products
// and sums are element-wise and separate (no fused multiply-add), so both
// round every entry exactly as scalar code does: the same bits either way.
typedef double Pair __attribute__((vector_size(16)));
typedef double Quad __attribute__((vector_size(32)));

constexpr int32_t kWinRows = 4;

inline int64_t packidx(int64_t r, int64_t j) { return r * (r + 1) / 2 + j; }

template <class V>
__attribute__((always_inline)) inline V loadv(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
__attribute__((always_inline)) inline V splat(double s) {
  V v{};
  for (size_t i = 0; i < sizeof(V) / sizeof(double); ++i) v[i] = s;
  return v;
}

// Window rows [r0, r0 + 4) x columns [j0, j0 + C), C = 2 lanes of V.  Bit
// C ii + jj of `keep` selects entry (r0 + ii, j0 + jj) of packed a; the
// others are computed in scratch and dropped (their values are finite
// products of the same rows, so they raise no condition).  Every row t, in
// order, adds scaled[t][r] x[t][j].
template <class V>
__attribute__((always_inline)) inline void windowof(double* a, const double* x, const double* scaled, int64_t ld, int32_t nobs, int32_t r0,
                     int32_t j0, uint32_t keep) {
  constexpr int32_t L = sizeof(V) / sizeof(double);
  constexpr int32_t C = 2 * L;
  double start[kWinRows][C];
  for (int32_t ii = 0; ii < kWinRows; ++ii)
    for (int32_t jj = 0; jj < C; ++jj)
      start[ii][jj] = (keep >> (ii * C + jj) & 1u) != 0 ? a[packidx(r0 + ii, j0 + jj)] : 0.0;
  V a00 = loadv<V>(&start[0][0]), a01 = loadv<V>(&start[0][L]);
  V a10 = loadv<V>(&start[1][0]), a11 = loadv<V>(&start[1][L]);
  V a20 = loadv<V>(&start[2][0]), a21 = loadv<V>(&start[2][L]);
  V a30 = loadv<V>(&start[3][0]), a31 = loadv<V>(&start[3][L]);
  const double* xt = x + j0;
  const double* ct = scaled + r0;
  for (int32_t t = 0; t < nobs; ++t, xt += ld, ct += ld) {
    const V x0 = loadv<V>(xt), x1 = loadv<V>(xt + L);
    const V c0 = splat<V>(ct[0]);
    a00 += c0 * x0;
    a01 += c0 * x1;
    const V c1 = splat<V>(ct[1]);
    a10 += c1 * x0;
    a11 += c1 * x1;
    const V c2 = splat<V>(ct[2]);
    a20 += c2 * x0;
    a21 += c2 * x1;
    const V c3 = splat<V>(ct[3]);
    a30 += c3 * x0;
    a31 += c3 * x1;
  }
  std::memcpy(&start[0][0], &a00, sizeof a00);
  std::memcpy(&start[0][L], &a01, sizeof a01);
  std::memcpy(&start[1][0], &a10, sizeof a10);
  std::memcpy(&start[1][L], &a11, sizeof a11);
  std::memcpy(&start[2][0], &a20, sizeof a20);
  std::memcpy(&start[2][L], &a21, sizeof a21);
  std::memcpy(&start[3][0], &a30, sizeof a30);
  std::memcpy(&start[3][L], &a31, sizeof a31);
  for (int32_t ii = 0; ii < kWinRows; ++ii)
    for (int32_t jj = 0; jj < C; ++jj)
      if ((keep >> (ii * C + jj) & 1u) != 0) a[packidx(r0 + ii, j0 + jj)] = start[ii][jj];
}

// The windows over rows [rfrom, rto): groups of 4 rows, the last one sliding
// back to end at rto (its rows before g were done by the group before), and
// in each group windows of C columns up to the longest new row's end, the
// last one sliding back likewise.  Fewer than 4 rows or C columns in all
// read past the ends, into columns the caller guarantees.
template <class V>
__attribute__((always_inline)) inline void windows(double* a, const double* x, const double* scaled, int64_t ld, int32_t nobs, int32_t rfrom,
                    int32_t rto, int32_t cmax) {
  constexpr int32_t C = 2 * static_cast<int32_t>(sizeof(V) / sizeof(double));
  const int32_t span = rto - rfrom;
  for (int32_t g = rfrom; g < rto; g += kWinRows) {
    const int32_t gend = g + kWinRows < rto ? g + kWinRows : rto;
    const int32_t r0 = g + kWinRows <= rto || span < kWinRows ? g : rto - kWinRows;
    const int32_t colend = gend < cmax ? gend : cmax;
    for (int32_t h = 0; h < colend; h += C) {
      const int32_t hend = h + C < colend ? h + C : colend;
      const int32_t j0 = h + C <= colend || colend < C ? h : colend - C;
      uint32_t keep = 0;
      for (int32_t ii = 0; ii < kWinRows; ++ii) {
        const int32_t r = r0 + ii;
        if (r < g || r >= gend) continue;
        const int32_t rowend = r + 1 < cmax ? r + 1 : cmax;
        for (int32_t jj = 0; jj < C; ++jj) {
          const int32_t j = j0 + jj;
          if (j >= h && j < hend && j < rowend) keep |= 1u << (ii * C + jj);
        }
      }
      if (keep != 0) windowof<V>(a, x, scaled, ld, nobs, r0, j0, keep);
    }
  }
}

void windowssse2(double* a, const double* x, const double* scaled, int64_t ld, int32_t nobs, int32_t rfrom,
                 int32_t rto, int32_t cmax) {
  windows<Pair>(a, x, scaled, ld, nobs, rfrom, rto, cmax);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx"))) void windowsavx(double* a, const double* x, const double* scaled, int64_t ld,
                                               int32_t nobs, int32_t rfrom, int32_t rto, int32_t cmax) {
  windows<Quad>(a, x, scaled, ld, nobs, rfrom, rto, cmax);
}
bool haveavx() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx") != 0;
}
const bool kHaveAvx = haveavx();
#endif

// Entries of rows [rfrom, rto) holding -0.0.
bool negativezeros(const double* a, int32_t rfrom, int32_t rto, int32_t cmax) {
  for (int32_t r = rfrom; r < rto; ++r) {
    const double* row = a + packidx(r, 0);
    const int32_t end = r + 1 < cmax ? r + 1 : cmax;
    for (int32_t j = 0; j < end; ++j)
      if (row[j] == 0.0 && std::signbit(row[j])) return true;
  }
  return false;
}

}  // namespace

void fitxprows(double* a, const double* x, const double* scaled, int64_t ld, int32_t nobs, int32_t rfrom, int32_t rto,
               int32_t cmax) {
  for (int32_t t = 0; t < nobs; ++t) {
    const double* xt = x + t * ld;
    const double* ct = scaled + t * ld;
    for (int32_t r = rfrom; r < rto; ++r) {
      const double c = ct[r];
      if (c == 0.0) continue;
      double* row = a + packidx(r, 0);
      const int32_t end = r + 1 < cmax ? r + 1 : cmax;
      for (int32_t j = 0; j < end; ++j) row[j] += c * xt[j];
    }
  }
}

void fitxpblock(double* a, const double* x, const double* scaled, int64_t ld, int32_t nobs, int32_t rfrom,
                int32_t rto, int32_t cmax) {
  if (nobs <= 0 || rto <= rfrom || cmax <= 0) return;
  // The windows add the products of zero coefficients that the row-at-a-time
  // update skips: x + 0 = x for every finite x but -0.0, and a sum that does
  // not start at -0.0 never reaches it, so an entry holding -0.0 sends the
  // block the row-at-a-time way.
  if (negativezeros(a, rfrom, rto, cmax)) {
    fitxprows(a, x, scaled, ld, nobs, rfrom, rto, cmax);
    return;
  }
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (kHaveAvx) {
    windowsavx(a, x, scaled, ld, nobs, rfrom, rto, cmax);
    return;
  }
#endif
  windowssse2(a, x, scaled, ld, nobs, rfrom, rto, cmax);
}

void fitxpblockbase(double* a, const double* x, const double* scaled, int64_t ld, int32_t nobs, int32_t rfrom,
                    int32_t rto, int32_t cmax) {
  if (nobs <= 0 || rto <= rfrom || cmax <= 0) return;
  if (negativezeros(a, rfrom, rto, cmax)) {
    fitxprows(a, x, scaled, ld, nobs, rfrom, rto, cmax);
    return;
  }
  windowssse2(a, x, scaled, ld, nobs, rfrom, rto, cmax);
}

}  // namespace omb
