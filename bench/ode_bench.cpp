// The BDF integrator on stiff problems: Robertson's kinetics to t = 40, a
// 100-equation linear system with eigenvalues spread from -1 to -1e4, and
// the heat equation by the method of lines on 100 and 400 points, beside an outside variable-order BDF code (dense direct linear solver,
// the same analytic Jacobian) at equal tolerances when the build found it.
//
// Equal tolerances: our error test bounds the RMS of e_i / w_i by about eps
// with w_i = max(floor, |y_i|); the outside code bounds the RMS of
// e_i / (rtol |y_i| + atol) by 1.  Both runs take rtol = eps and
// atol = eps * floor.  Counters: steps (successful), derivative and
// Jacobian evaluations, factorizations, and the largest error at the end
// against the published values (Robertson) or the closed form (linear,
// diffusion), relative to max(|y|, floor) ("maxerr") and, where the entries
// decay, relative to max(|y(0)|, floor) as our error test weighs them
// ("peakerr").  Our weights never shrink below the largest magnitude an entry
// has reached, the outside code's follow |y|: with a floor far below the
// values the two measure different errors.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "sim/simbdf.h"

#ifdef OMBRIX_BENCH_CVODE
#include <cvode/cvode.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>
#endif

namespace {

// f(t, y) into out; the Jacobian row by row, element (i, j) at i n + j.
using RhsFn = void (*)(double t, const double* y, double* out);
using JacFn = void (*)(double t, const double* y, double* jac);

struct Problem {
  int32_t n;
  std::vector<double> y0;
  RhsFn rhs;
  JacFn jac;
  double tend, tol, floor;
  std::vector<double> exact;  // y(tend)
  int32_t outputs = 1;        // equal intervals to tend, each ending on its time
  bool decays = false;        // every entry decays monotonically from its start
};

double MaxError(const Problem& p, const double* y) {
  double worst = 0.0;
  for (int32_t i = 0; i < p.n; ++i)
    worst = std::max(worst, std::fabs(y[i] - p.exact[i]) / std::max(std::fabs(p.exact[i]), p.floor));
  return worst;
}

// The error in the units of our error test: relative to max(floor, the
// largest magnitude the entry reached), which is its start value when it
// decays monotonically.
double PeakError(const Problem& p, const double* y) {
  double worst = 0.0;
  for (int32_t i = 0; i < p.n; ++i)
    worst = std::max(worst, std::fabs(y[i] - p.exact[i]) / std::max({std::fabs(p.exact[i]), std::fabs(p.y0[i]), p.floor}));
  return worst;
}

// ---- our integrator
struct OurRun {
  const Problem* p;
  int64_t steps = 0;
};

void OurDeriv(omb::SimOdeRequest* r, double t, const double* y, double* o) {
  ++r->counters[omb::kBdfCountDerivs];
  static_cast<OurRun*>(r->context)->p->rhs(t, y, o);
}
void OurJacob(omb::SimOdeRequest* r, double t, const double* y, double* j) {
  static_cast<OurRun*>(r->context)->p->jac(t, y, j);
}
// After each successful cycle: its steps.
void OurStep(omb::SimOdeRequest* r, double, const double*, const double*) {
  static_cast<OurRun*>(r->context)->steps += r->cyclelen;
}

void Ours(benchmark::State& state, const Problem& p) {
  const int32_t n = p.n;
  std::vector<double> hist(32 * n), drows(4 * n), w(n), work(13 * n + 2 * n * n), out(n), vec(n), alg(1);
  std::vector<int32_t> piv(n);
  omb::SimOdeRequest last{};
  OurRun run{&p};
  for (auto _ : state) {
    std::fill(hist.begin(), hist.end(), 0.0);
    std::fill(w.begin(), w.end(), 0.0);
    std::copy(p.y0.begin(), p.y0.end(), hist.begin());
    run.steps = 0;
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
    r.deriv = OurDeriv;
    r.jacob = OurJacob;
    r.step = OurStep;
    r.context = &run;
    for (int32_t k = 0; k < p.outputs; ++k) {
      r.t = p.tend * k / p.outputs;
      r.tout = p.tend * (k + 1) / p.outputs;
      r.error = 0;
      if (omb::simbdfrun(&r, hist.data(), drows.data(), w.data(), out.data()) != 0) {
        state.SkipWithError("the integration failed");
        break;
      }
    }
    benchmark::DoNotOptimize(out.data());
    last = r;
  }
  state.counters["steps"] = static_cast<double>(run.steps);
  state.counters["derivs"] = last.counters[omb::kBdfCountDerivs];
  state.counters["jacobians"] = last.counters[omb::kBdfCountJacobians];
  state.counters["factors"] = last.counters[omb::kBdfCountFactors];
  state.counters["maxerr"] = MaxError(p, out.data());
  if (p.decays) state.counters["peakerr"] = PeakError(p, out.data());
}

#ifdef OMBRIX_BENCH_CVODE
// ---- the outside code, through the same right-hand side and Jacobian
struct OutsideData {
  const Problem* p;
  std::vector<double> rows;  // the Jacobian row by row, made before the timing
};

int OutsideRhs(sunrealtype t, N_Vector y, N_Vector ydot, void* data) {
  static_cast<OutsideData*>(data)->p->rhs(t, N_VGetArrayPointer(y), N_VGetArrayPointer(ydot));
  return 0;
}
int OutsideJac(sunrealtype t, N_Vector y, N_Vector, SUNMatrix jac, void* data, N_Vector, N_Vector, N_Vector) {
  auto* d = static_cast<OutsideData*>(data);
  const int32_t n = d->p->n;
  d->p->jac(t, N_VGetArrayPointer(y), d->rows.data());
  for (int32_t j = 0; j < n; ++j) {
    sunrealtype* col = SUNDenseMatrix_Column(jac, j);
    for (int32_t i = 0; i < n; ++i) col[i] = d->rows[static_cast<size_t>(i) * n + j];
  }
  return 0;
}

void Outside(benchmark::State& state, const Problem& p) {
  const int32_t n = p.n;
  SUNContext ctx = nullptr;
  if (SUNContext_Create(nullptr, &ctx) != 0) {
    state.SkipWithError("no context");
    return;
  }
  N_Vector y = N_VNew_Serial(n, ctx);
  SUNMatrix a = SUNDenseMatrix(n, n, ctx);
  SUNLinearSolver ls = SUNLinSol_Dense(y, a, ctx);
  long steps = 0, rhs = 0, jacs = 0, setups = 0;
  std::vector<double> end(n);
  OutsideData data{&p, std::vector<double>(static_cast<size_t>(n) * n)};
  for (auto _ : state) {
    std::copy(p.y0.begin(), p.y0.end(), N_VGetArrayPointer(y));
    void* mem = CVodeCreate(CV_BDF, ctx);
    CVodeInit(mem, OutsideRhs, 0.0, y);
    CVodeSStolerances(mem, p.tol, p.tol * p.floor);
    CVodeSetUserData(mem, &data);
    CVodeSetLinearSolver(mem, ls, a);
    CVodeSetJacFn(mem, OutsideJac);
    CVodeSetMaxNumSteps(mem, 1000000);
    for (int32_t k = 0; k < p.outputs; ++k) {
      const double tout = p.tend * (k + 1) / p.outputs;
      CVodeSetStopTime(mem, tout);
      sunrealtype t = 0.0;
      if (CVode(mem, tout, y, &t, CV_NORMAL) < 0) {
        state.SkipWithError("the integration failed");
        break;
      }
    }
    std::copy(N_VGetArrayPointer(y), N_VGetArrayPointer(y) + n, end.begin());
    CVodeGetNumSteps(mem, &steps);
    CVodeGetNumRhsEvals(mem, &rhs);
    CVodeGetNumJacEvals(mem, &jacs);
    CVodeGetNumLinSolvSetups(mem, &setups);
    CVodeFree(&mem);
  }
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["derivs"] = static_cast<double>(rhs);
  state.counters["jacobians"] = static_cast<double>(jacs);
  state.counters["factors"] = static_cast<double>(setups);
  state.counters["maxerr"] = MaxError(p, end.data());
  if (p.decays) state.counters["peakerr"] = PeakError(p, end.data());
  SUNLinSolFree(ls);
  SUNMatDestroy(a);
  N_VDestroy(y);
  SUNContext_Free(&ctx);
}
#endif

// ---- Robertson's kinetics; the values at t = 40 as published
void RobertsonRhs(double, const double* y, double* o) {
  o[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
  o[2] = 3e7 * y[1] * y[1];
  o[1] = -o[0] - o[2];
}
void RobertsonJac(double, const double* y, double* j) {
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
const Problem& Robertson() {
  static const Problem p{3, {1.0, 0.0, 0.0}, RobertsonRhs, RobertsonJac, 40.0, 1e-10, 1e-8,
                         {0.7158270687, 9.185534764e-6, 0.2841637457}};
  return p;
}

// ---- y_i' = d_i y_i + y_{i-1} (y_{-1} = 0), d_0 = -1, d_i = -lambda_i - 1,
// lambda_i from 1 to 1e4 geometrically, every y_i(0) = 1
constexpr int kLinearN = 100;
double Diagonal(int i) {
  const double lambda = std::pow(1e4, static_cast<double>(i) / (kLinearN - 1));
  return i > 0 ? -lambda - 1.0 : -lambda;
}
void LinearRhs(double, const double* y, double* o) {
  for (int i = 0; i < kLinearN; ++i) o[i] = Diagonal(i) * y[i] + (i > 0 ? y[i - 1] : 0.0);
}
void LinearJac(double, const double*, double* j) {
  std::fill(j, j + kLinearN * kLinearN, 0.0);
  for (int i = 0; i < kLinearN; ++i) {
    j[i * kLinearN + i] = Diagonal(i);
    if (i > 0) j[i * kLinearN + i - 1] = 1.0;
  }
}
// The closed form: y_i = sum_j a_ij e^(d_j t).  From y_i' = d_i y_i + y_{i-1}:
// a_ij = a_{i-1,j} / (d_j - d_i) for j < i, and a_ii = 1 - sum_{j<i} a_ij.
std::vector<double> LinearExact(double t) {
  std::vector<std::vector<long double>> a(kLinearN, std::vector<long double>(kLinearN, 0.0L));
  std::vector<double> y(kLinearN);
  for (int i = 0; i < kLinearN; ++i) {
    long double rest = 1.0L;
    for (int j = 0; j < i; ++j) {
      a[i][j] = a[i - 1][j] / (static_cast<long double>(Diagonal(j)) - Diagonal(i));
      rest -= a[i][j];
    }
    a[i][i] = rest;
    long double v = 0.0L;
    for (int j = 0; j <= i; ++j) v += a[i][j] * std::exp(static_cast<long double>(Diagonal(j)) * t);
    y[i] = static_cast<double>(v);
  }
  return y;
}
const Problem& Linear() {
  static const Problem p{kLinearN, std::vector<double>(kLinearN, 1.0), LinearRhs, LinearJac, 10.0, 1e-9, 1.0,
                         LinearExact(10.0)};
  return p;
}

// ---- u_t = u_xx on (0, 1) with u = 0 at both ends, by central differences
// on N interior points (x_i = i/(N + 1)).  Started on the slowest eigenmode
// u_i = sin(pi x_i), the system's exact solution is that mode decaying as
// exp(-lambda t), lambda = 4 (N + 1)^2 sin^2(pi / (2 (N + 1))).
template <int N>
void DiffusionRhs(double, const double* y, double* o) {
  const double scale = static_cast<double>(N + 1) * (N + 1);
  for (int i = 0; i < N; ++i) o[i] = scale * ((i > 0 ? y[i - 1] : 0.0) - 2.0 * y[i] + (i + 1 < N ? y[i + 1] : 0.0));
}
template <int N>
void DiffusionJac(double, const double*, double* j) {
  const double scale = static_cast<double>(N + 1) * (N + 1);
  std::fill(j, j + N * N, 0.0);
  for (int i = 0; i < N; ++i) {
    j[i * N + i] = -2.0 * scale;
    if (i > 0) j[i * N + i - 1] = scale;
    if (i + 1 < N) j[i * N + i + 1] = scale;
  }
}
template <int N>
const Problem& Diffusion() {
  static const Problem p = [] {
    constexpr double kTend = 0.1;
    const double pi = std::acos(-1.0);
    std::vector<double> y0(N), exact(N, 0.0);
    for (int i = 0; i < N; ++i) {
      const double x = (i + 1.0) / (N + 1);
      y0[i] = x < 0.5 ? 2.0 * x : 2.0 - 2.0 * x;
    }
    for (int k = 1; k <= N; ++k) {
      const double half = std::sin(k * pi / (2.0 * (N + 1)));
      const double decay = std::exp(-4.0 * (N + 1) * (N + 1) * half * half * kTend);
      long double coef = 0.0L;
      for (int i = 0; i < N; ++i) coef += y0[i] * std::sin(k * pi * (i + 1) / (N + 1));
      coef *= 2.0L / (N + 1);
      for (int i = 0; i < N; ++i) exact[i] += static_cast<double>(coef * std::sin(k * pi * (i + 1) / (N + 1)) * decay);
    }
    return Problem{N, y0, DiffusionRhs<N>, DiffusionJac<N>, kTend, 1e-6, 1.0, exact, 4, true};
  }();
  return p;
}

void BM_Bdf_Robertson(benchmark::State& state) { Ours(state, Robertson()); }
BENCHMARK(BM_Bdf_Robertson);
void BM_Bdf_StiffLinear100(benchmark::State& state) { Ours(state, Linear()); }
BENCHMARK(BM_Bdf_StiffLinear100);
void BM_Bdf_Diffusion100(benchmark::State& state) { Ours(state, Diffusion<100>()); }
BENCHMARK(BM_Bdf_Diffusion100);
void BM_Bdf_Diffusion400(benchmark::State& state) { Ours(state, Diffusion<400>()); }
BENCHMARK(BM_Bdf_Diffusion400);

#ifdef OMBRIX_BENCH_CVODE
void BM_Cvode_Robertson(benchmark::State& state) { Outside(state, Robertson()); }
BENCHMARK(BM_Cvode_Robertson);
void BM_Cvode_StiffLinear100(benchmark::State& state) { Outside(state, Linear()); }
BENCHMARK(BM_Cvode_StiffLinear100);
void BM_Cvode_Diffusion100(benchmark::State& state) { Outside(state, Diffusion<100>()); }
BENCHMARK(BM_Cvode_Diffusion100);
void BM_Cvode_Diffusion400(benchmark::State& state) { Outside(state, Diffusion<400>()); }
BENCHMARK(BM_Cvode_Diffusion400);
#endif

}  // namespace
