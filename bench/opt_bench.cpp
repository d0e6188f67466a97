// Speed of the optimizer's kernels: the Householder factorization of active
// rows and a full built-in optimizer run on the Rosenbrock function.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "opt/opt.h"

namespace {

// Measures two separate workloads. The first restores a fixed random matrix on each pass and
// factorizes it by rows. The second builds an optimizer core in a new pool, hooks up three
// callbacks, runs it from a set starting point and deletes the pool, so setup and teardown count
// in the time. The callbacks share nothing but the core: they read the trial point from xtrial and
// leave their results in obj, grad and mat.
void BM_OptQrFactor(benchmark::State& state) {
  const int m = int(state.range(0)), n = int(state.range(1));
  std::mt19937 gen(7);
  std::normal_distribution<double> z;
  std::vector<double> base(static_cast<size_t>(m) * n);
  for (double& v : base) v = z(gen);
  std::vector<double> rows(base.size()), vectors(static_cast<size_t>(n) * (n + 1) / 2), scalars(static_cast<size_t>(m)), p(static_cast<size_t>(m)),
      t(static_cast<size_t>(n));
  std::vector<double*> rp(static_cast<size_t>(m));
  std::string flags(static_cast<size_t>(m), '0');
  for (auto _ : state) {
    std::memcpy(rows.data(), base.data(), sizeof(double) * base.size());
    for (int i = 0; i < m; ++i) rp[static_cast<size_t>(i)] = rows.data() + static_cast<size_t>(i) * n;
    omb::optqrfactor(m, n, rp.data(), p.data(), t.data(), vectors.data(), scalars.data(), flags.data(), 1e-10);
    benchmark::DoNotOptimize(rows.data());
  }
}
BENCHMARK(BM_OptQrFactor)->Args({10, 50})->Args({50, 100});

// Rosenbrock through the optimizer's callbacks, exact second derivatives.
int32_t rbobj(omb::OptCore* c) {
  const double* x = c->xtrial;
  // The added 1.0 lifts the minimum, at (1, 1), from 0 to 1. At the start (-1.2, 1) the value is 1
  // + 4.84 + 19.36 = 25.2.
  c->obj = 1.0 + (1 - x[0]) * (1 - x[0]) + 100 * (x[1] - x[0] * x[0]) * (x[1] - x[0] * x[0]);
  c->nobs = 1;
  return 0;
}
int32_t rbgrad(omb::OptCore* c) {
  const double* x = c->xtrial;
  c->grad[0] = -2 * (1 - x[0]) - 400 * x[0] * (x[1] - x[0] * x[0]);
  c->grad[1] = 200 * (x[1] - x[0] * x[0]);
  c->grad[2] = 1.0 + (1 - x[0]) * (1 - x[0]) + 100 * (x[1] - x[0] * x[0]) * (x[1] - x[0] * x[0]);
  return 0;
}
int32_t rbhess(omb::OptCore* c) {
  const double* x = c->xtrial;
  // Must run before mat is filled, since mat[3] to mat[5] copy what it leaves in grad.
  rbgrad(c);
  // Lower triangle by rows: two rows of second derivatives, then a row with the gradient and the
  // objective value. At (-1.2, 1) this entry is 2 - 400 + 1728 = 1330.
  c->mat[0] = 2 - 400 * x[1] + 1200 * x[0] * x[0];
  c->mat[1] = -400 * x[0];
  c->mat[2] = 200;
  c->mat[3] = c->grad[0];
  c->mat[4] = c->grad[1];
  c->mat[5] = c->grad[2];
  c->nobs = 1;
  return 0;
}

void BM_OptRosenbrock(benchmark::State& state) {
  for (auto _ : state) {
    omb::OptPool* pool = omb::optpoolnew();
    omb::OptCore* core = omb::optbicreate(pool, 2, 0, 0);
    core->objfn = rbobj;
    core->gradfn = rbgrad;
    core->hessfn = rbhess;
    core->method = state.range(0) ? 'G' : 'M';
    core->ls.lsmaxtrials = core->maxsubit;
    core->xtrial[0] = -1.2;
    core->xtrial[1] = 1.0;
    benchmark::DoNotOptimize(omb::optbimain(core));
    omb::optpooldel(pool);
  }
}
BENCHMARK(BM_OptRosenbrock)->Arg(0)->Arg(1);

}  // namespace
