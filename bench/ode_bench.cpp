// The BDF integrator on two stiff problems: Robertson's kinetics to t = 40
// and a 100-equation linear system with eigenvalues spread from -1 to -1e4.
// Counters report the cycles, derivative and Jacobian evaluations and
// factorizations of one integration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "sim/simbdf.h"

namespace {

struct Problem {
  int32_t n;
  std::vector<double> y0;
  omb::SimOdeDerivFn deriv;
  omb::SimOdeJacobFn jacob;
  double tend, tol, floor;
};

void Integrate(benchmark::State& state, const Problem& p) {
  const int32_t n = p.n;
  std::vector<double> hist(32 * n), drows(4 * n), w(n), work(13 * n + 2 * n * n), out(n), vec(n), alg(1);
  std::vector<int32_t> piv(n);
  omb::SimOdeRequest last{};
  for (auto _ : state) {
    std::fill(hist.begin(), hist.end(), 0.0);
    std::fill(w.begin(), w.end(), 0.0);
    std::copy(p.y0.begin(), p.y0.end(), hist.begin());
    omb::SimOdeRequest r{};
    r.n = n;
    r.tol = p.tol;
    r.hmin = 1e-14;
    r.hmax = DBL_MAX;
    r.hnew = 1e-6;
    r.init = 2;
    r.floor = p.floor;
    r.blocks = 1;
    r.blocksize = n;
    r.work = work.data();
    r.pivots = piv.data();
    r.algcorr = alg.data();
    r.algval = alg.data();
    r.blockvec = vec.data();
    r.jacmode = 2;
    r.deriv = p.deriv;
    r.jacob = p.jacob;
    r.t = 0.0;
    r.tout = p.tend;
    benchmark::DoNotOptimize(omb::simbdfrun(&r, hist.data(), drows.data(), w.data(), out.data()));
    last = r;
  }
  state.counters["cycles"] = last.counters[omb::kBdfCountCycles];
  state.counters["derivs"] = last.counters[omb::kBdfCountDerivs];
  state.counters["jacobians"] = last.counters[omb::kBdfCountJacobians];
  state.counters["factors"] = last.counters[omb::kBdfCountFactors];
}

void RobertsonDeriv(omb::SimOdeRequest* r, double, const double* y, double* o) {
  ++r->counters[omb::kBdfCountDerivs];
  o[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
  o[2] = 3e7 * y[1] * y[1];
  o[1] = -o[0] - o[2];
}
void RobertsonJacob(omb::SimOdeRequest*, double, const double* y, double* j) {
  j[0] = -0.04;
  j[1] = 1e4 * y[2];
  j[2] = 1e4 * y[1];
  j[6] = 0.0;
  j[7] = 6e7 * y[1];
  j[8] = 0.0;
  j[3] = -j[0] - j[6];
  j[4] = -j[1] - j[7];
  j[5] = -j[2] - j[8];
}

// y_i' = -lambda_i y_i + (y_{i-1} - y_i), lambda_i from 1 to 1e4 geometrically.
constexpr int kLinearN = 100;
double Lambda(int i) { return std::pow(1e4, static_cast<double>(i) / (kLinearN - 1)); }
void LinearDeriv(omb::SimOdeRequest* r, double, const double* y, double* o) {
  ++r->counters[omb::kBdfCountDerivs];
  for (int i = 0; i < kLinearN; ++i) o[i] = -Lambda(i) * y[i] + (i > 0 ? y[i - 1] - y[i] : 0.0);
}
void LinearJacob(omb::SimOdeRequest*, double, const double*, double* j) {
  std::fill(j, j + kLinearN * kLinearN, 0.0);
  for (int i = 0; i < kLinearN; ++i) {
    j[i * kLinearN + i] = -Lambda(i) - (i > 0 ? 1.0 : 0.0);
    if (i > 0) j[i * kLinearN + i - 1] = 1.0;
  }
}

void BM_Bdf_Robertson(benchmark::State& state) {
  Integrate(state, {3, {1.0, 0.0, 0.0}, RobertsonDeriv, RobertsonJacob, 40.0, 1e-10, 1e-8});
}
BENCHMARK(BM_Bdf_Robertson);

void BM_Bdf_StiffLinear100(benchmark::State& state) {
  Integrate(state, {kLinearN, std::vector<double>(kLinearN, 1.0), LinearDeriv, LinearJacob, 10.0, 1e-9, 1.0});
}
BENCHMARK(BM_Bdf_StiffLinear100);

}  // namespace
