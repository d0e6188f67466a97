// Dense linear algebra against LAPACK on the same matrices: Cholesky, packed
// inverse, LU, singular value decomposition and symmetric eigen-decomposition.
// The *Ratio benchmarks report ours / LAPACK as a counter at orders 250 to
// 2000; the single benchmarks time each side alone at orders 50 to 1000.
// Eigen and SVD are compared with both of LAPACK's drivers: the QR ones
// (dsyev, dgesvd) and the divide-and-conquer ones (dsyevd, dgesdd).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <random>
#include <vector>

#include "dla/dla.h"

extern "C" {
// These are the Fortran entry points, so every argument goes by pointer, matrices are read column
// by column, and info comes back 0 on success. Each trailing size_t is the hidden length of one
// character argument, in order; dgetrf_ takes no characters and so has none.
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t);
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda,
             double* s, double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork,
             int* info, size_t, size_t);
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
            double* work, const int* lwork, int* info, size_t, size_t);
void dsyevd_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
             double* work, const int* lwork, int* iwork, const int* liwork, int* info, size_t, size_t);
void dgesdd_(const char* jobz, const int* m, const int* n, double* a, const int* lda, double* s, double* u,
             const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, int* iwork, int* info,
             size_t);
}

namespace {

// Symmetric positive-definite n by n (either storage order).
std::vector<double> spd(int n) {
  // The fixed seed gives the same matrix for the same n on every call, so benchmarks that run
  // separately at one order still work on identical input.
  std::mt19937 gen(42);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // The cast widens n before the multiplication. The subscripts below stay in int, which holds for
  // n up to 46340, far above the largest order registered here.
  std::vector<double> b(static_cast<size_t>(n) * n), a(static_cast<size_t>(n) * n, 0.0);
  for (double& v : b) v = u(gen);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0;
      for (int k = 0; k < n; ++k) s += b[i * n + k] * b[j * n + k];
      // The result is B * B' / n + I, so no eigenvalue is below 1, apart from rounding, and the
      // factorizations cannot meet a bad pivot. Dividing by n keeps the scale steady: a diagonal
      // entry averages 1/3 + 1 at any order. Writing both triangles makes the array read the same
      // by rows and by columns. Building it takes about n^3 / 2 multiply-adds, 4e9 at n = 2000, so
      // callers do it before their timed loop.
      a[i * n + j] = a[j * n + i] = s / n + (i == j ? 1.0 : 0.0);
    }
  return a;
}

// Keeps the lower triangle row by row, so element (i, j) with j <= i lands at i * (i + 1) / 2 + j.
// For n = 3 the order is 00, 10, 11, 20, 21, 22, six values instead of nine.
std::vector<double> packed(const std::vector<double>& full, int n) {
  std::vector<double> p;
  p.reserve(static_cast<size_t>(n) * (n + 1) / 2);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) p.push_back(full[i * n + j]);
  return p;
}

void BM_CholeskyOurs(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto a = spd(n);
  for (auto _ : state) {
    // The factorization works in place, so each iteration needs a fresh copy. The copy is timed
    // too, but it grows with n^2 against n^3 for the factorization and weighs noticeably only at
    // small orders. The LAPACK twin pays the same.
    auto w = a;
    benchmark::DoNotOptimize(omb::dlachol(n, w.data(), n, 1e-12, nullptr, 1));
  }
}
void BM_CholeskyLapack(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto a = spd(n);
  int info;
  for (auto _ : state) {
    auto w = a;
    // LAPACK's "U" is the upper triangle by columns, which is the lower one by rows; with a
    // symmetric input both hold the same numbers. The last 1 is the length of "U".
    dpotrf_("U", &n, w.data(), &n, &info, 1);
    benchmark::DoNotOptimize(info);
  }
}

// Inverse of a positive-definite matrix: the packed sweep inverse and the
// BLAS-based one against factor-and-invert.
void BM_PackedInverseOurs(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto p = packed(spd(n), n);
  std::vector<double> work(3 * n);
  std::vector<char> flags(n);
  omb::DlaPackInv ws{};
  ws.capacity = n;
  ws.tol = 1e-10;
  // The workspace keeps bare pointers into these two vectors, so they must outlive the loop and
  // must not be resized while it runs.
  ws.flags = flags.data();
  ws.work = work.data();
  ws.options[0] = ws.options[1] = ' ';
  for (auto _ : state) {
    auto w = p;
    // The flags are set to the character '0', not to a zero byte, before each call, so that every
    // iteration starts from the same state whatever the last one left there.
    std::fill(flags.begin(), flags.end(), '0');
    benchmark::DoNotOptimize(omb::dlapackinv(w.data(), nullptr, n, n, &ws));
  }
}
void BM_PdInverseOurs(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto a = spd(n);
  for (auto _ : state) {
    auto w = a;
    benchmark::DoNotOptimize(omb::dlapdinv(n, w.data(), n, 1e-12, 1));
  }
}
void BM_PdInverseLapack(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto a = spd(n);
  int info;
  for (auto _ : state) {
    auto w = a;
    dpotrf_("L", &n, w.data(), &n, &info, 1);
    // dpotri_ inverts from the Cholesky factor that dpotrf_ has just left in w, so the order is
    // fixed and both calls must name the same triangle. Only that triangle receives the inverse.
    dpotri_("L", &n, w.data(), &n, &info, 1);
    benchmark::DoNotOptimize(info);
  }
}

void BM_SvdOurs(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto a = spd(n);
  std::vector<double> v(static_cast<size_t>(n) * n), s(n), work(n);
  for (auto _ : state) {
    auto w = a;
    benchmark::DoNotOptimize(omb::dlasvd(n, n, w.data(), v.data(), s.data(), work.data()));
  }
}
void BM_SvdLapack(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto a = spd(n);
  std::vector<double> u(static_cast<size_t>(n) * n), vt(static_cast<size_t>(n) * n), s(n);
  int lwork = -1, info;
  double query;
  auto w = a;
  // With lwork = -1 this call decomposes nothing and only stores the best workspace length in
  // query, as a double. Doing it before the loop keeps the query and the allocation out of the
  // timing.
  dgesvd_("A", "A", &n, &n, w.data(), &n, s.data(), u.data(), &n, vt.data(), &n, &query, &lwork, &info, 1, 1);
  lwork = static_cast<int>(query);
  std::vector<double> work(lwork);
  for (auto _ : state) {
    // Assigning to an existing vector of the same size reuses its storage, so only the copy of n *
    // n values is timed here, not an allocation.
    w = a;
    dgesvd_("A", "A", &n, &n, w.data(), &n, s.data(), u.data(), &n, vt.data(), &n, work.data(), &lwork, &info, 1,
            1);
    benchmark::DoNotOptimize(info);
  }
}

void BM_EigenOurs(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // Our routine takes the packed triangle, so its per-iteration copy moves about half as many
  // values as the LAPACK twin's full matrix.
  const auto p = packed(spd(n), n);
  std::vector<double> w(n), z(static_cast<size_t>(n) * n), work(9 * n);
  for (auto _ : state) {
    auto a = p;
    benchmark::DoNotOptimize(omb::dlaeigen(n, a.data(), w.data(), n, z.data(), work.data()));
  }
}
void BM_EigenLapack(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto a = spd(n);
  std::vector<double> w(n);
  int lwork = -1, info;
  double query;
  auto x = a;
  // A size query like the one for dgesvd_. "V" asks for eigenvectors, which dsyev_ writes over x,
  // hence the fresh copy in every iteration.
  dsyev_("V", "U", &n, x.data(), &n, w.data(), &query, &lwork, &info, 1, 1);
  lwork = static_cast<int>(query);
  std::vector<double> work(lwork);
  for (auto _ : state) {
    x = a;
    dsyev_("V", "U", &n, x.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
    benchmark::DoNotOptimize(info);
  }
}

// Runs ours and LAPACK's form alternately on fresh copies and reports the
// time ratio ours / LAPACK as a counter.
template <class Ours, class Lapack>
void ratio(benchmark::State& state, Ours&& ours, Lapack&& lapack) {
  using clock = std::chrono::steady_clock;
  // Both sides run in every iteration, so a slow drift of the machine's load falls on both sums.
  // The reading t1 ends one interval and starts the next. The time the framework itself reports
  // for an iteration covers the two together.
  double tours = 0.0, tlapack = 0.0;
  for (auto _ : state) {
    auto t0 = clock::now();
    ours();
    auto t1 = clock::now();
    lapack();
    auto t2 = clock::now();
    tours += std::chrono::duration<double>(t1 - t0).count();
    tlapack += std::chrono::duration<double>(t2 - t1).count();
  }
  // The sums are in seconds over all iterations; kAvgIterations divides them by the iteration
  // count, while the ratio of two sums needs no such division. With 10 iterations, 0.5 s for ours
  // and 0.4 s for LAPACK give 50 ms, 40 ms and a ratio of 1.25, so a value above 1 means ours is
  // slower.
  state.counters["ours_ms"] = benchmark::Counter(1e3 * tours, benchmark::Counter::kAvgIterations);
  state.counters["lapack_ms"] = benchmark::Counter(1e3 * tlapack, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = tlapack > 0.0 ? tours / tlapack : 0.0;
}

void BM_CholeskyRatio(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto a = spd(n);
  std::vector<double> w;
  int info;
  // The two closures share w, and each restores it first because the other has overwritten it. The
  // copy therefore counts in both times.
  ratio(state, [&] { w = a; omb::dlachol(n, w.data(), n, 1e-12, nullptr, 1); },
        [&] { w = a; dpotrf_("U", &n, w.data(), &n, &info, 1); });
}

void BM_PdInverseRatio(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto a = spd(n);
  std::vector<double> w;
  int info;
  ratio(state, [&] { w = a; omb::dlapdinv(n, w.data(), n, 1e-12, 1); },
        [&] {
          w = a;
          dpotrf_("L", &n, w.data(), &n, &info, 1);
          dpotri_("L", &n, w.data(), &n, &info, 1);
        });
}

// LU with partial pivoting of a general matrix.  Ours works on rows, LAPACK
// on columns: the same array is the transpose for one of them, which costs
// the same and chooses pivots the same way.
void BM_LuRatio(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // Entries drawn around zero with no diagonal shift leave the matrix unsymmetric and not
  // diagonally dominant, so the pivot search has real row exchanges to make.
  std::vector<double> a(static_cast<size_t>(n) * n), w;
  for (double& v : a) v = u(gen);
  std::vector<int32_t> piv(n);
  std::vector<int> ipiv(n);
  int info;
  ratio(state, [&] { w = a; omb::dlalufactor(n, n, 0.0, nullptr, w.data(), piv.data()); },
        [&] { w = a; dgetrf_(&n, &n, w.data(), &n, ipiv.data(), &info); });
}

void BM_EigenRatio(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto full = spd(n);
  const auto p = packed(full, n);
  std::vector<double> w(n), z(static_cast<size_t>(n) * n), work(9 * n), x;
  int lwork = -1, info;
  double query;
  x = full;
  dsyev_("V", "U", &n, x.data(), &n, w.data(), &query, &lwork, &info, 1, 1);
  lwork = static_cast<int>(query);
  std::vector<double> lwk(lwork);
  // x switches between the packed and the full form. It was first sized to n * n for the query, so
  // the assignments never reallocate: at n = 250 it holds 31375 values for ours and 62500 for
  // LAPACK.
  ratio(state, [&] { x = p; omb::dlaeigen(n, x.data(), w.data(), n, z.data(), work.data()); },
        [&] { x = full; dsyev_("V", "U", &n, x.data(), &n, w.data(), lwk.data(), &lwork, &info, 1, 1); });
}

void BM_SvdRatio(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto a = spd(n);
  std::vector<double> v(static_cast<size_t>(n) * n), u(static_cast<size_t>(n) * n), s(n), work(n), x;
  int lwork = -1, info;
  double query;
  x = a;
  dgesvd_("A", "A", &n, &n, x.data(), &n, s.data(), u.data(), &n, v.data(), &n, &query, &lwork, &info, 1, 1);
  lwork = static_cast<int>(query);
  std::vector<double> lwk(lwork);
  ratio(state, [&] { x = a; omb::dlasvd(n, n, x.data(), v.data(), s.data(), work.data()); },
        [&] {
          x = a;
          dgesvd_("A", "A", &n, &n, x.data(), &n, s.data(), u.data(), &n, v.data(), &n, lwk.data(), &lwork, &info,
                  1, 1);
        });
}

// The same eigen-decomposition against the divide-and-conquer driver.
void BM_EigenRatioDc(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto full = spd(n);
  const auto p = packed(full, n);
  std::vector<double> w(n), z(static_cast<size_t>(n) * n), work(9 * n), x;
  int lwork = -1, liwork = -1, info, iquery;
  double query;
  x = full;
  // This driver needs two workspaces, so both lengths are -1 and both answers are read back: the
  // real one through query, the integer one through iquery.
  dsyevd_("V", "U", &n, x.data(), &n, w.data(), &query, &lwork, &iquery, &liwork, &info, 1, 1);
  lwork = static_cast<int>(query);
  liwork = iquery;
  std::vector<double> lwk(lwork);
  std::vector<int> iwk(liwork);
  ratio(state, [&] { x = p; omb::dlaeigen(n, x.data(), w.data(), n, z.data(), work.data()); },
        [&] {
          x = full;
          dsyevd_("V", "U", &n, x.data(), &n, w.data(), lwk.data(), &lwork, iwk.data(), &liwork, &info, 1, 1);
        });
}

// The same SVD against the divide-and-conquer driver.
void BM_SvdRatioDc(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto a = spd(n);
  std::vector<double> v(static_cast<size_t>(n) * n), u(static_cast<size_t>(n) * n), s(n), work(n), x;
  // dgesdd_ requires 8 * min(m, n) integers here and its query does not report that length, so it
  // is computed directly; only the real workspace is queried below.
  std::vector<int> iwk(8 * static_cast<size_t>(n));
  int lwork = -1, info;
  double query;
  x = a;
  dgesdd_("A", &n, &n, x.data(), &n, s.data(), u.data(), &n, v.data(), &n, &query, &lwork, iwk.data(), &info, 1);
  lwork = static_cast<int>(query);
  std::vector<double> lwk(lwork);
  ratio(state, [&] { x = a; omb::dlasvd(n, n, x.data(), v.data(), s.data(), work.data()); },
        [&] {
          x = a;
          dgesdd_("A", &n, &n, x.data(), &n, s.data(), u.data(), &n, v.data(), &n, lwk.data(), &lwork, iwk.data(),
                  &info, 1);
        });
}

}  // namespace

// The macro holds the tail of a call chain and is used after "->", so it must begin with a member
// call and end without a semicolon.
#define OMB_DLA_SIZES Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_CholeskyOurs)->OMB_DLA_SIZES;
BENCHMARK(BM_CholeskyLapack)->OMB_DLA_SIZES;
BENCHMARK(BM_PackedInverseOurs)->OMB_DLA_SIZES;
BENCHMARK(BM_PdInverseOurs)->OMB_DLA_SIZES;
BENCHMARK(BM_PdInverseLapack)->OMB_DLA_SIZES;
BENCHMARK(BM_SvdOurs)->OMB_DLA_SIZES;
BENCHMARK(BM_SvdLapack)->OMB_DLA_SIZES;
BENCHMARK(BM_EigenOurs)->OMB_DLA_SIZES;
BENCHMARK(BM_EigenLapack)->OMB_DLA_SIZES;
// The unit applies to the framework's own time column; the ours_ms and lapack_ms counters are
// already scaled to milliseconds in ratio().
#define OMB_DLA_RATIO_SIZES Arg(250)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_CholeskyRatio)->OMB_DLA_RATIO_SIZES;
BENCHMARK(BM_PdInverseRatio)->OMB_DLA_RATIO_SIZES;
BENCHMARK(BM_LuRatio)->OMB_DLA_RATIO_SIZES;
BENCHMARK(BM_SvdRatio)->OMB_DLA_RATIO_SIZES;
BENCHMARK(BM_EigenRatio)->OMB_DLA_RATIO_SIZES;
BENCHMARK(BM_SvdRatioDc)->OMB_DLA_RATIO_SIZES;
BENCHMARK(BM_EigenRatioDc)->OMB_DLA_RATIO_SIZES;
