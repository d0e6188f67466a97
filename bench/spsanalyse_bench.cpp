// The sparse direct solver on 2-D (64^2 to 512^2) and 3-D (16^3 to 48^3)
// Laplacians against two independent sparse LU codes (a multifrontal LU and a
// left-looking LU): the analysis against their symbolic analyses, the
// numeric factorization (1 and 8 threads) against their numeric
// factorizations, and the refined solve against their solves; where it is
// installed, a supernodal Cholesky as a third reference ("x_cholesky",
// "fill_cholesky": the entries of its L strictly below the diagonal, twice,
// per matrix entry, to compare with an LU's L + U).  Counters:
// "x_multifrontal" and "x_leftlooking" are the time ratios (above 1 means
// slower), "cpu_x_..." the same from processor time (steadier on a loaded
// machine); the label holds a hash of the row and column orders; "fill" is the predicted L + U entries (strictly off the diagonal)
// per matrix entry; "fill_multifrontal" the same for the multifrontal LU's
// factors (factor benchmark); "mflops" the factorization's operation count per second.
// BM_SparseDirectFactorOnly times our numeric factorization alone (no
// references) on 128^2 to 512^2 and 16^3 to 48^3 at 1, 2, 4 and 8 threads
// asked for, in wall time; its "threads" counter is the count used.
// Run with OMP_WAIT_POLICY=PASSIVE (and OPENBLAS_NUM_THREADS=1): the
// Cholesky's parallel regions otherwise spin against the other references'
// idle threads, and on a loaded machine its times grow a hundredfold.
#include <benchmark/benchmark.h>
#include <klu.h>
#include <umfpack.h>
#ifdef OMBRIX_BENCH_CHOLMOD
#include <cholmod.h>
#endif

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "benchutil.h"
#include "frame/frame.h"
#include "hostrt.h"
#include "sparse/solver/spsdirect.h"

namespace {

struct Laplacian {
  int32_t n = 0;
  std::vector<int32_t> colptr, rowind;
  std::vector<double> values;
};

Laplacian laplacian(int32_t k, int32_t dims) {
  Laplacian a;
  a.n = dims == 2 ? k * k : k * k * k;
  const int32_t planes = dims == 2 ? 1 : k;
  a.colptr.push_back(0);
  for (int32_t z = 0; z < planes; ++z) {
    for (int32_t y = 0; y < k; ++y) {
      for (int32_t x = 0; x < k; ++x) {
        const int32_t v = (z * k + y) * k + x;
        auto add = [&](int32_t r, double value) {
          a.rowind.push_back(r);
          a.values.push_back(value);
        };
        if (z > 0) add(v - k * k, -1.0);
        if (y > 0) add(v - k, -1.0);
        if (x > 0) add(v - 1, -1.0);
        add(v, 2.0 * dims);
        if (x + 1 < k) add(v + 1, -1.0);
        if (y + 1 < k) add(v + k, -1.0);
        if (z + 1 < planes) add(v + k * k, -1.0);
        a.colptr.push_back(static_cast<int32_t>(a.rowind.size()));
      }
    }
  }
  return a;
}

using benchutil::HeapPool;

#ifdef OMBRIX_BENCH_CHOLMOD
// The supernodal Cholesky on the Laplacian's upper triangle: analysis,
// factorization and solve timed separately.
struct Cholesky {
  cholmod_common common;
  cholmod_sparse* a = nullptr;
  cholmod_factor* l = nullptr;
  explicit Cholesky(const Laplacian& lap) {
    cholmod_start(&common);
    a = cholmod_allocate_sparse(lap.n, lap.n, lap.rowind.size(), 1, 1, 1, CHOLMOD_REAL, &common);
    std::memcpy(a->p, lap.colptr.data(), sizeof(int32_t) * (lap.n + 1));
    std::memcpy(a->i, lap.rowind.data(), sizeof(int32_t) * lap.rowind.size());
    std::memcpy(a->x, lap.values.data(), sizeof(double) * lap.values.size());
  }
  ~Cholesky() {
    if (l != nullptr) cholmod_free_factor(&l, &common);
    cholmod_free_sparse(&a, &common);
    cholmod_finish(&common);
  }
  void analyse() {
    if (l != nullptr) cholmod_free_factor(&l, &common);
    l = cholmod_analyze(a, &common);
  }
  void factor() { cholmod_factorize(a, l, &common); }
  // Entries of L strictly below the diagonal, counted twice (as L + U).
  double offdiagonal() const { return 2.0 * (common.lnz - a->nrow); }
};
#endif

using benchutil::permhash;

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

using benchutil::cpuseconds;

// The row and column orders the analysis gave when these figures were first
// taken, by grid (k, dimensions).  Work on the speed of the analysis must
// keep them bit for bit; a run that differs is marked as an error.
constexpr benchutil::Recorded kRecorded[] = {
    {64, 2, 0xb5ef0ba443d06ade},  {128, 2, 0x9ad415898582961e}, {256, 2, 0x474bd7a7b84c75de},
    {512, 2, 0x2cb6f378325e489e}, {1000, 2, 0xdaf44f67bc1e40de}, {16, 3, 0x38d390369eae2f5e},
    {32, 3, 0xbd2ee28a091d08de},  {48, 3, 0x08d7906e51e263de},   {64, 3, 0x430a7b3a3840b4de},
};

void BM_SparseDirectAnalyse(benchmark::State& state) {
  const Laplacian a = laplacian(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  HeapPool heap;
  omb::ZvPool* pool = &heap.pool;
  std::vector<int32_t> lengths(a.n);
  for (int32_t j = 0; j < a.n; ++j) lengths[j] = a.colptr[j + 1] - a.colptr[j];
  const auto nnz = static_cast<int32_t>(a.rowind.size());
  double ours = 0.0, fill = 0.0, ourscpu = 0.0;
  int64_t runs = 0;
  uint64_t hash = 0;
  for (auto _ : state) {
    int32_t status = 0;
    omb::SpsSolver* handle = omb::spssolvernew(pool, nullptr, &status);
    omb::spssetint(handle, 3, 1);
    omb::SnfFactor* factor = nullptr;
    omb::SnfWork* work = nullptr;
    const auto start = std::chrono::steady_clock::now();
    const double cpustart = cpuseconds();
    const int32_t code = omb::spsanalyse(a.n, nnz, a.colptr.data(), lengths.data(), a.rowind.data(),
                                         a.values.data(), handle, &factor, &work);
    ourscpu += cpuseconds() - cpustart;
    ours += seconds(start);
    if (code != 0) state.SkipWithError("analysis failed");
    fill = (factor->nnzl + factor->nnzu) / nnz;
    hash = permhash(factor->colperm, size_t(a.n)) ^ (permhash(factor->rowperm, size_t(a.n)) * 31);
    omb::spsfactorfree(handle, &factor, &work);
    omb::spssolverfree(&handle);
    ++runs;
  }
  // The references, timed the same number of times outside the loop.
  double multifrontal = 0.0, leftlooking = 0.0, multifrontalcpu = 0.0;
  for (int64_t r = 0; r < runs; ++r) {
    void* symbolic = nullptr;
    auto start = std::chrono::steady_clock::now();
    const double cpustart = cpuseconds();
    umfpack_di_symbolic(a.n, a.n, a.colptr.data(), a.rowind.data(), a.values.data(), &symbolic, nullptr, nullptr);
    multifrontalcpu += cpuseconds() - cpustart;
    multifrontal += seconds(start);
    umfpack_di_free_symbolic(&symbolic);
    klu_common common;
    klu_defaults(&common);
    start = std::chrono::steady_clock::now();
    klu_symbolic* ks = klu_analyze(a.n, const_cast<int*>(a.colptr.data()), const_cast<int*>(a.rowind.data()), &common);
    leftlooking += seconds(start);
    klu_free_symbolic(&ks, &common);
  }
  state.counters["x_multifrontal"] = multifrontal > 0 ? ours / multifrontal : 0.0;
  state.counters["cpu_x_multifrontal"] = multifrontalcpu > 0 ? ourscpu / multifrontalcpu : 0.0;
  state.counters["x_leftlooking"] = leftlooking > 0 ? ours / leftlooking : 0.0;
  state.counters["fill"] = fill;
  benchutil::checkrecorded(state, "perm", kRecorded, state.range(0), state.range(1), hash,
                           "the analysis's orders differ from the recorded ones");
#ifdef OMBRIX_BENCH_CHOLMOD
  Cholesky chol(a);
  double cholesky = 0.0, choleskycpu = 0.0;
  for (int64_t r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const double cpustart = cpuseconds();
    chol.analyse();
    choleskycpu += cpuseconds() - cpustart;
    cholesky += seconds(start);
  }
  state.counters["x_cholesky"] = cholesky > 0 ? ours / cholesky : 0.0;
  state.counters["cpu_x_cholesky"] = choleskycpu > 0 ? ourscpu / choleskycpu : 0.0;
  state.counters["fill_cholesky"] = chol.offdiagonal() / nnz;
#endif
}

BENCHMARK(BM_SparseDirectAnalyse)
    ->Args({64, 2})
    ->Args({128, 2})
    ->Args({256, 2})
    ->Args({512, 2})
    ->Args({1000, 2})
    ->Args({16, 3})
    ->Args({32, 3})
    ->Args({48, 3})
    ->Args({64, 3})
    ->Unit(benchmark::kMillisecond);


// One analysed matrix with the direct back end's options: weighted matching,
// ordering class 7, pivot threshold 1e-12, small pivots a failure.
struct Analysed {
  const Laplacian& a;
  HeapPool heap;
  std::vector<int32_t> lengths;
  omb::SpsSolver* handle = nullptr;
  omb::SnfFactor* factor = nullptr;
  omb::SnfWork* work = nullptr;
  int32_t code = -1;
  Analysed(const Laplacian& matrix, int32_t threads) : a(matrix), lengths(matrix.n) {
    // The host gives the worker threads and the core count the thread
    // option is capped by.
    ombsethost(ombhost::hosttable());
    ombhost::hostsetoptionint(u"host.cpucorecount", threads);
    for (int32_t j = 0; j < a.n; ++j) lengths[j] = a.colptr[j + 1] - a.colptr[j];
    int32_t status = 0;
    handle = omb::spssolvernew(&heap.pool, nullptr, &status);
    omb::spssetint(handle, 0, threads);
    omb::spssetint(handle, 1, 7);
    omb::spssetint(handle, 3, 1);
    omb::spssetint(handle, 8, 1);
    omb::spssetreal(handle, 13, 1e-12);
    code = omb::spsanalyse(a.n, static_cast<int32_t>(a.rowind.size()), a.colptr.data(), lengths.data(),
                           a.rowind.data(), a.values.data(), handle, &factor, &work);
  }
  ~Analysed() {
    omb::spsfactorfree(handle, &factor, &work);
    omb::spssolverfree(&handle);
  }
  int32_t numeric() {
    return omb::snffactor(a.n, a.colptr.data(), lengths.data(), a.rowind.data(), a.values.data(), handle, factor,
                          work);
  }
};

void BM_SparseDirectFactor(benchmark::State& state) {
  const Laplacian a = laplacian(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  Analysed ours(a, static_cast<int32_t>(state.range(2)));
  if (ours.code != 0) {
    state.SkipWithError("analysis failed");
    return;
  }
  double mine = 0.0;
  int64_t runs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (ours.numeric() != 0) state.SkipWithError("factorization failed");
    mine += seconds(start);
    ++runs;
  }
  void* symbolic = nullptr;
  umfpack_di_symbolic(a.n, a.n, a.colptr.data(), a.rowind.data(), a.values.data(), &symbolic, nullptr, nullptr);
  klu_common common;
  klu_defaults(&common);
  klu_symbolic* ks = klu_analyze(a.n, const_cast<int*>(a.colptr.data()), const_cast<int*>(a.rowind.data()), &common);
  double multifrontal = 0.0, leftlooking = 0.0;
  for (int64_t r = 0; r < runs; ++r) {
    void* numeric = nullptr;
    auto start = std::chrono::steady_clock::now();
    umfpack_di_numeric(a.colptr.data(), a.rowind.data(), a.values.data(), symbolic, &numeric, nullptr, nullptr);
    multifrontal += seconds(start);
    umfpack_di_free_numeric(&numeric);
    start = std::chrono::steady_clock::now();
    klu_numeric* kn = klu_factor(const_cast<int*>(a.colptr.data()), const_cast<int*>(a.rowind.data()),
                                 const_cast<double*>(a.values.data()), ks, &common);
    leftlooking += seconds(start);
    klu_free_numeric(&kn, &common);
  }
  {
    // The multifrontal LU's fill, strictly off the diagonal, per entry.
    void* numeric = nullptr;
    umfpack_di_numeric(a.colptr.data(), a.rowind.data(), a.values.data(), symbolic, &numeric, nullptr, nullptr);
    int lnz = 0, unz = 0, rows = 0, cols = 0, udiag = 0;
    umfpack_di_get_lunz(&lnz, &unz, &rows, &cols, &udiag, numeric);
    umfpack_di_free_numeric(&numeric);
    state.counters["fill"] = (ours.factor->nnzl + ours.factor->nnzu) / static_cast<double>(a.rowind.size());
    state.counters["fill_multifrontal"] =
        (static_cast<double>(lnz) + unz - 2.0 * a.n) / static_cast<double>(a.rowind.size());
  }
  umfpack_di_free_symbolic(&symbolic);
  klu_free_symbolic(&ks, &common);
#ifdef OMBRIX_BENCH_CHOLMOD
  Cholesky chol(a);
  chol.analyse();
  double cholesky = 0.0;
  for (int64_t r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    chol.factor();
    cholesky += seconds(start);
  }
  state.counters["x_cholesky"] = cholesky > 0 ? mine / cholesky : 0.0;
#endif
  state.counters["threads"] = ours.factor->nthreads;
  state.counters["x_multifrontal"] = multifrontal > 0 ? mine / multifrontal : 0.0;
  state.counters["x_leftlooking"] = leftlooking > 0 ? mine / leftlooking : 0.0;
  state.counters["mflops"] = mine > 0 ? ours.factor->flops * static_cast<double>(runs) / mine * 1e-6 : 0.0;
}

// Our numeric factorization alone (no reference codes), for quick runs of
// the parallel engine: wall time per factorization; "threads" is the count
// the factorization used.
void BM_SparseDirectFactorOnly(benchmark::State& state) {
  const Laplacian a = laplacian(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  Analysed ours(a, static_cast<int32_t>(state.range(2)));
  if (ours.code != 0) {
    state.SkipWithError("analysis failed");
    return;
  }
  for (auto _ : state) {
    if (ours.numeric() != 0) state.SkipWithError("factorization failed");
  }
  state.counters["threads"] = ours.factor->nthreads;
  state.counters["tile"] = ours.factor->tile;
  state.counters["gflop"] = ours.factor->flops * 1e-9;
  state.counters["perentry"] = ours.factor->flops / (ours.factor->nnzl + ours.factor->nnzu);
}

void BM_SparseDirectSolve(benchmark::State& state) {
  const Laplacian a = laplacian(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  Analysed ours(a, 1);
  if (ours.code != 0 || ours.numeric() != 0) {
    state.SkipWithError("factorization failed");
    return;
  }
  std::vector<double> b(a.n), x(a.n);
  for (int32_t i = 0; i < a.n; ++i) b[i] = 1.0 + (i % 7) * 0.125;
  double mine = 0.0;
  int64_t runs = 0;
  for (auto _ : state) {
    x = b;
    const auto start = std::chrono::steady_clock::now();
    omb::snfsolve(a.colptr.data(), a.rowind.data(), a.values.data(), x.data(), ours.handle, ours.factor, ours.work);
    mine += seconds(start);
    ++runs;
  }
  void* symbolic = nullptr;
  void* numeric = nullptr;
  umfpack_di_symbolic(a.n, a.n, a.colptr.data(), a.rowind.data(), a.values.data(), &symbolic, nullptr, nullptr);
  umfpack_di_numeric(a.colptr.data(), a.rowind.data(), a.values.data(), symbolic, &numeric, nullptr, nullptr);
  klu_common common;
  klu_defaults(&common);
  klu_symbolic* ks = klu_analyze(a.n, const_cast<int*>(a.colptr.data()), const_cast<int*>(a.rowind.data()), &common);
  klu_numeric* kn = klu_factor(const_cast<int*>(a.colptr.data()), const_cast<int*>(a.rowind.data()),
                               const_cast<double*>(a.values.data()), ks, &common);
  double multifrontal = 0.0, leftlooking = 0.0;
  std::vector<double> y(a.n);
  for (int64_t r = 0; r < runs; ++r) {
    auto start = std::chrono::steady_clock::now();
    umfpack_di_solve(UMFPACK_A, a.colptr.data(), a.rowind.data(), a.values.data(), y.data(), b.data(), numeric,
                     nullptr, nullptr);
    multifrontal += seconds(start);
    y = b;
    start = std::chrono::steady_clock::now();
    klu_solve(ks, kn, a.n, 1, y.data(), &common);
    leftlooking += seconds(start);
  }
  umfpack_di_free_numeric(&numeric);
  umfpack_di_free_symbolic(&symbolic);
  klu_free_numeric(&kn, &common);
  klu_free_symbolic(&ks, &common);
  state.counters["x_multifrontal"] = multifrontal > 0 ? mine / multifrontal : 0.0;
  state.counters["x_leftlooking"] = leftlooking > 0 ? mine / leftlooking : 0.0;
#ifdef OMBRIX_BENCH_CHOLMOD
  Cholesky chol(a);
  chol.analyse();
  chol.factor();
  cholmod_dense* rhs = cholmod_allocate_dense(a.n, 1, a.n, CHOLMOD_REAL, &chol.common);
  std::memcpy(rhs->x, b.data(), sizeof(double) * a.n);
  double cholesky = 0.0;
  for (int64_t r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    cholmod_dense* sol = cholmod_solve(CHOLMOD_A, chol.l, rhs, &chol.common);
    cholesky += seconds(start);
    cholmod_free_dense(&sol, &chol.common);
  }
  cholmod_free_dense(&rhs, &chol.common);
  state.counters["x_cholesky"] = cholesky > 0 ? mine / cholesky : 0.0;
#endif
}

void factorgrids(benchmark::internal::Benchmark* b) {
  for (int threads : {1, 4, 8})
    for (const auto& grid : {std::pair{64, 2}, std::pair{128, 2}, std::pair{256, 2}, std::pair{16, 3},
                             std::pair{32, 3}, std::pair{48, 3}})
      b->Args({grid.first, grid.second, threads});
  b->ArgNames({"k", "dims", "threads"});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_SparseDirectFactor)->Apply(factorgrids);
void factoronlygrids(benchmark::internal::Benchmark* b) {
  for (int threads : {1, 2, 4, 8})
    for (const auto& grid : {std::pair{128, 2}, std::pair{256, 2}, std::pair{512, 2}, std::pair{16, 3},
                             std::pair{24, 3}, std::pair{32, 3}, std::pair{40, 3}, std::pair{48, 3}})
      b->Args({grid.first, grid.second, threads});
  b->ArgNames({"k", "dims", "threads"});
  b->Unit(benchmark::kMillisecond);
  b->UseRealTime();
}

BENCHMARK(BM_SparseDirectFactorOnly)->Apply(factoronlygrids);
BENCHMARK(BM_SparseDirectSolve)
    ->Args({64, 2})
    ->Args({256, 2})
    ->Args({32, 3})
    ->ArgNames({"k", "dims"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
