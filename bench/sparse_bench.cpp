// Factor and solve times of the Markowitz sparse LU against two independent
// sparse direct solvers (a multifrontal LU and a left-looking LU with
// block-triangular pre-ordering) on the matrices of the sparse tests, orders
// 100 to 20,000.  Each benchmark of the Markowitz LU also reports its time as
// a ratio to the other two (counters "x_multifrontal" and "x_leftlooking":
// above 1 means slower); the factor benchmark reports beside them the entries
// of L+U each one stores, the diagonal counted once ("fill", "fill_multifrontal",
// "fill_leftlooking"), and the floating-point operations each factorization
// performs ("flops", "flops_multifrontal", "flops_leftlooking"), so that the
// part of a time ratio that the pivot order's work explains can be read off.
// Its label holds a hash of the pivots and factors, checked against the
// recorded ones.
#include <benchmark/benchmark.h>
#include <klu.h>
#include <umfpack.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "../tests/sparse/sparse_matrices.h"
#include "benchutil.h"
#include "sparse/solver/spsmarkowitz.h"

namespace {

using omb::SpsCell;
using omb::SpsMarkowitz;
using omb::test::Triplets;

enum Kind { kRandom = 0, kArrow = 1, kConvDiff = 2 };

Triplets makematrix(int kind, int n) {
  switch (kind) {
    case kRandom:
      return omb::test::randomsparse(n, 3.0 / n, 17u);  // about 3 off-diagonal entries per row
    case kArrow:
      return omb::test::arrow(n, 18u);
    default: {
      int grid = 1;
      while ((grid + 1) * (grid + 1) <= n) ++grid;
      return omb::test::convdiff(grid, 20.0, -10.0);
    }
  }
}

// ---- the Markowitz LU over vectors, growing its cell array on demand
struct Markowitz {
  std::vector<SpsCell> cells;
  std::vector<int32_t> ints;
  std::vector<double> work, rowmaxes, rowbounds;
  std::vector<uint64_t> refusals;
  std::vector<omb::SpsSlotHint> hints;
  std::vector<int32_t> passing, colfloors;
  SpsMarkowitz mk;
  const Triplets* a;

  static int32_t grow(void* context, int64_t* request) {
    // As the solver object's back end does: at least half the capacity more.
    auto* self = static_cast<Markowitz*>(context);
    *request = std::max<int64_t>(*request, static_cast<int64_t>(self->cells.size()) / 2 * 16);
    self->cells.resize(self->cells.size() + static_cast<size_t>(*request / 16));
    self->mk.cells = self->cells.data();
    return 0;
  }
  explicit Markowitz(const Triplets& matrix) : a(&matrix) {
    const int32_t n = matrix.n;
    cells.resize(static_cast<size_t>(5 * matrix.nnz() / 2 + n + 25));
    ints.assign(10 * static_cast<size_t>(n), 0);
    work.assign(n, 0.0);
    rowmaxes.assign(n, 0.0);
    refusals.assign(n, 0);
    rowbounds.assign(n, 0.0);
    hints.assign(static_cast<size_t>(omb::spsmkhintsize(matrix.nnz())), omb::SpsSlotHint{-1, -1, -1, -1});
    passing.assign(static_cast<size_t>(omb::kSpsPassingStride) * n, 0);
    colfloors.assign(n, 0);
    mk.n = n;
    mk.rowstart = ints.data();
    mk.rowend = mk.rowstart + n;
    mk.colstart = mk.rowend + n;
    mk.colend = mk.colstart + n;
    mk.roworder = mk.colend + n;
    mk.colorder = mk.roworder + n;
    mk.countlists = mk.colorder + n;
    mk.work = work.data();
    mk.rowmaxes = rowmaxes.data();
    mk.refusals = refusals.data();
    mk.rowbounds = rowbounds.data();
    mk.hints = hints.data();
    mk.hintmask = static_cast<int32_t>(hints.size()) - 1;
    mk.passing = passing.data();
    mk.colfloors = colfloors.data();
    mk.grow = &grow;
    mk.growcontext = this;
  }
  double factor() {
    mk.cells = cells.data();
    mk.capacity = static_cast<int32_t>(cells.size());
    mk.count = a->nnz();
    for (int32_t k = 0; k < a->nnz(); ++k) cells[k] = SpsCell{a->values[k], a->rows[k], a->cols[k]};
    growth = omb::spsmkfactor(&mk);
    return growth;
  }
  double growth = 0.0;
  // Operations of the factorization, counted as the other solvers count
  // theirs: each multiplier is one division and one multiply-add per entry of
  // its pivot row after the pivot (a pivot row does not change once chosen).
  double flops() const {
    double operations = 0.0;
    for (int32_t k = 1; k <= mk.multcount; ++k) {
      const int32_t pivotrow = mk.cells[mk.capacity - k].listrow;
      operations += 1.0 + 2.0 * (mk.rowend[pivotrow] - mk.rowstart[pivotrow]);
    }
    return operations;
  }
  // FNV-1a over what the factorization decided and stored: the growth
  // value, the row and column orders, each row of U in step order (values
  // bit for bit, with their columns) and the multipliers in creation order.
  // Where the cells lie in the array is left out: spare room may move them.
  uint64_t hash() const {
    uint64_t h = 14695981039346656037ull;
    auto mix = [&h](const void* data, size_t bytes) {
      const auto* p = static_cast<const unsigned char*>(data);
      for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
    };
    mix(&growth, sizeof growth);
    mix(mk.roworder, sizeof(int32_t) * static_cast<size_t>(mk.n));
    mix(mk.colorder, sizeof(int32_t) * static_cast<size_t>(mk.n));
    for (int32_t s = 0; s < mk.n; ++s) {
      const int32_t row = mk.roworder[s];
      for (int32_t t = mk.rowstart[row]; t <= mk.rowend[row]; ++t) {
        mix(&mk.cells[t].value, sizeof(double));
        mix(&mk.cells[t].column, sizeof(int32_t));
      }
    }
    for (int32_t k = 1; k <= mk.multcount; ++k) {
      const SpsCell& op = mk.cells[mk.capacity - k];
      mix(&op.value, sizeof(double));
      mix(&op.listrow, sizeof(int32_t));
      mix(&op.column, sizeof(int32_t));
    }
    return h;
  }
  // Entries of L+U: the rows of U (pivots included) and the multipliers.
  int64_t fill() const {
    int64_t entries = mk.multcount;
    for (int32_t i = 0; i < mk.n; ++i) entries += mk.rowend[i] - mk.rowstart[i] + 1;
    return entries;
  }
};

// ---- compressed columns for the two other solvers
struct Compressed {
  std::vector<int> ap, ai;
  std::vector<double> ax;
  explicit Compressed(const Triplets& a) : ap(a.n + 1), ai(a.nnz()), ax(a.nnz()) {
    std::vector<int> ti(a.rows.begin(), a.rows.end()), tj(a.cols.begin(), a.cols.end());
    umfpack_di_triplet_to_col(a.n, a.n, a.nnz(), ti.data(), tj.data(), a.values.data(), ap.data(), ai.data(),
                              ax.data(), nullptr);
  }
};

// What a factorization stored and did: the entries of L+U, the diagonal
// counted once, and its floating-point operations.
struct FactorSize {
  int64_t entries = 0;
  double flops = 0.0;
};

FactorSize multifrontalfactor(const Triplets& a, const Compressed& c) {
  void* symbolic = nullptr;
  void* numeric = nullptr;
  double info[UMFPACK_INFO];
  umfpack_di_symbolic(a.n, a.n, c.ap.data(), c.ai.data(), c.ax.data(), &symbolic, nullptr, info);
  umfpack_di_numeric(c.ap.data(), c.ai.data(), c.ax.data(), symbolic, &numeric, nullptr, info);
  int lnz = 0, unz = 0, rows = 0, cols = 0, udiag = 0;
  umfpack_di_get_lunz(&lnz, &unz, &rows, &cols, &udiag, numeric);
  umfpack_di_free_symbolic(&symbolic);
  umfpack_di_free_numeric(&numeric);
  return {static_cast<int64_t>(lnz) + unz - a.n, info[UMFPACK_FLOPS]};
}

FactorSize leftlookingfactor(const Triplets& a, Compressed& c) {
  klu_common common;
  klu_defaults(&common);
  klu_symbolic* symbolic = klu_analyze(a.n, c.ap.data(), c.ai.data(), &common);
  klu_numeric* numeric = klu_factor(c.ap.data(), c.ai.data(), c.ax.data(), symbolic, &common);
  // The off-diagonal blocks of the block-triangular form are part of U.
  const int64_t entries = static_cast<int64_t>(numeric->lnz) + numeric->unz - a.n + numeric->nzoff;
  klu_flops(symbolic, numeric, &common);
  const double flops = common.flops;
  klu_free_numeric(&numeric, &common);
  klu_free_symbolic(&symbolic, &common);
  return {entries, flops};
}

// Mean seconds of fn over enough repetitions to take about 0.2 s.
template <class Fn>
double seconds(Fn fn) {
  using clock = std::chrono::steady_clock;
  int reps = 0;
  const auto start = clock::now();
  double elapsed = 0.0;
  do {
    fn();
    ++reps;
    elapsed = std::chrono::duration<double>(clock::now() - start).count();
  } while (elapsed < 0.2 && reps < 1000);
  return elapsed / reps;
}

// The hashes of the factors (Markowitz::hash) when these figures were first
// taken.  Work on the speed of the factorization must keep its pivots and
// factors bit for bit; a run that differs is marked as an error.
constexpr benchutil::Recorded kRecorded[] = {
    {kArrow, 100, 0x9a8f78998ff3a1bc},    {kConvDiff, 100, 0x48355ccbf330f02a},
    {kRandom, 100, 0xce03632dbc8e76ad},   {kArrow, 1000, 0x07a795e31f9eaaab},
    {kConvDiff, 1000, 0x514a847ed4aae8f4}, {kRandom, 1000, 0x03dbd9877564c7ef},
    {kArrow, 5000, 0xde8675735e19879a},   {kConvDiff, 5000, 0x1e88f860a33c2e2a},
    {kRandom, 5000, 0x8106eee53f7c7aa7},  {kArrow, 20000, 0x3e4d666ef5b0db98},
    {kConvDiff, 20000, 0x644d30a89492d0c1},
};

void BM_MarkowitzFactor(benchmark::State& state) {
  const Triplets a = makematrix(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  Markowitz lu(a);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(lu.factor());
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                      static_cast<double>(state.iterations());
  Compressed c(a);
  state.counters["n"] = a.n;
  state.counters["x_multifrontal"] = ours / seconds([&] { multifrontalfactor(a, c); });
  state.counters["x_leftlooking"] = ours / seconds([&] { leftlookingfactor(a, c); });
  const FactorSize multifrontal = multifrontalfactor(a, c);
  const FactorSize leftlooking = leftlookingfactor(a, c);
  state.counters["fill"] = static_cast<double>(lu.fill());
  state.counters["fill_multifrontal"] = static_cast<double>(multifrontal.entries);
  state.counters["fill_leftlooking"] = static_cast<double>(leftlooking.entries);
  state.counters["flops"] = lu.flops();
  state.counters["flops_multifrontal"] = multifrontal.flops;
  state.counters["flops_leftlooking"] = leftlooking.flops;
  benchutil::checkrecorded(state, "factors", kRecorded, state.range(0), state.range(1), lu.hash(),
                           "the factors differ from the recorded ones");
}

void BM_MarkowitzSolve(benchmark::State& state) {
  const Triplets a = makematrix(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  Markowitz lu(a);
  lu.factor();
  const std::vector<double> b = omb::test::randomvector(a.n, 3u);
  std::vector<double> x(a.n);
  auto ours = [&] {
    x = b;
    omb::spsmksolve(&lu.mk, x.data(), 'n');
  };
  for (auto _ : state) {
    ours();
    benchmark::DoNotOptimize(x.data());
  }
  // The others' solves with their own factors.
  Compressed c(a);
  void* symbolic = nullptr;
  void* numeric = nullptr;
  umfpack_di_symbolic(a.n, a.n, c.ap.data(), c.ai.data(), c.ax.data(), &symbolic, nullptr, nullptr);
  umfpack_di_numeric(c.ap.data(), c.ai.data(), c.ax.data(), symbolic, &numeric, nullptr, nullptr);
  const double multifrontal = seconds([&] {
    umfpack_di_solve(UMFPACK_A, c.ap.data(), c.ai.data(), c.ax.data(), x.data(), b.data(), numeric, nullptr, nullptr);
  });
  umfpack_di_free_symbolic(&symbolic);
  umfpack_di_free_numeric(&numeric);
  klu_common common;
  klu_defaults(&common);
  klu_symbolic* ksym = klu_analyze(a.n, c.ap.data(), c.ai.data(), &common);
  klu_numeric* knum = klu_factor(c.ap.data(), c.ai.data(), c.ax.data(), ksym, &common);
  const double leftlooking = seconds([&] {
    x = b;
    klu_solve(ksym, knum, a.n, 1, x.data(), &common);
  });
  klu_free_numeric(&knum, &common);
  klu_free_symbolic(&ksym, &common);
  const double mine = seconds(ours);
  state.counters["n"] = a.n;
  state.counters["x_multifrontal"] = mine / multifrontal;
  state.counters["x_leftlooking"] = mine / leftlooking;
}

void orders(benchmark::internal::Benchmark* b) {
  for (int n : {100, 1000, 5000, 20000}) {
    b->Args({kArrow, n});
    b->Args({kConvDiff, n});
    // The random pattern fills in badly for any ordering (the others store
    // 1.8 million entries at order 5,000): it stops there.
    if (n <= 5000) b->Args({kRandom, n});
  }
  b->ArgNames({"kind", "n"});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_MarkowitzFactor)->Apply(orders);
BENCHMARK(BM_MarkowitzSolve)->Apply(orders);

}  // namespace
