// Solving large models.  Two families of model, each at 100 to 100,000
// equations:
//   chain:   y0 = x + 0.5*y1; y_i = 0.5*y_(i-1) + 0.1*x (a simultaneous
//            first pair, then a recursive chain; for ONEPASS y0 = x);
//   stacked: k copies of a seven-equation closed macro model (consumption,
//            investment, private wages, total wages, output, profits,
//            capital), copy j's consumption reading the output of copy j+1,
//            the last copy's that of the first, so the whole model is one
//            simultaneous block;
//   general: the chain written as equations in general form (EQ.yk = ...).
// BM_SolveModel runs the command on the model over 1, 10 and 100
// observations ("s_1obs", "s_10obs", "s_100obs": the run over one
// observation is mostly compile and set-up) and reports the time per
// observation as the difference of the 100- and the 1-observation runs / 99
// ("ms_per_obs"), and the 100-observation run's peak resident memory
// ("peak_MB", which includes the few MB the benchmark process holds when it
// starts the command); NEWTON, SEIDEL, JACOBI (the general chain) or (the
// chain) ONEPASS (arg 2: 1 NEWTON, 2 SEIDEL, 3 JACOBI, 4 ONEPASS).  From
// 1,000 equations on, "x_1obs_of_tenth" and "x_per_obs_of_tenth" give the
// one-observation run and the time per observation as multiples of the same
// model's and method's at a tenth of the size in the same run.
// BM_JacobianFactorSolve factors and solves the models' Jacobians (and a
// tridiagonal one, v_i = x + 0.3 v_(i-1) + 0.2 v_(i+1)) through the
// linear-equation solver object by either back end (arg 2: 1 the threshold
// LU, 2 the sparse direct solver) and reports the time as ratios to the same
// factor-and-solve by a multifrontal LU and by a left-looking LU on the same
// matrix ("x_multifrontal", "x_leftlooking"), with the solution's backward
// error ("backerr").  Timings depend on the machine's load.
#include <benchmark/benchmark.h>
#include <klu.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <umfpack.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "benchutil.h"
#include "frame/frame.h"
#include "hostrt.h"
#include "sparse/solver/spsinternal.h"
#include "sparse/solver/spssolver.h"

namespace {

namespace fs = std::filesystem;

enum Family { kChain = 0, kStacked = 1, kTridiagonal = 2, kGeneralChain = 3 };
constexpr int kCopyEquations = 7;

// ---- model programs

std::string chainprogram(int n, bool simultaneous) {
  std::string s = simultaneous ? "y0 = x + 0.5 * y1;\n" : "y0 = x;\n";
  for (int i = 1; i < n; ++i)
    s += benchutil::joined("y", std::to_string(i), " = 0.5 * y", std::to_string(i - 1), " + 0.1 * x;\n");
  return s;
}

// The chain in general form: EQ.y0 = y0 - x - 0.5 y1, EQ.yk = yk - 0.5
// y(k-1) - 0.1 x.  SEIDEL and JACOBI set up by asking for the derivative of
// each equation in its own variable.
std::string generalchainprogram(int n) {
  std::string s = "endogenous";
  for (int i = 0; i < n; ++i) s += " y" + std::to_string(i);
  s += ";\neq.y0 = y0 - x - 0.5 * y1;\n";
  for (int i = 1; i < n; ++i)
    s += "eq.y" + std::to_string(i) + " = y" + std::to_string(i) + " - 0.5 * y" + std::to_string(i - 1) + " - 0.1 * x;\n";
  return s;
}

std::string stackedprogram(int copies) {
  std::string s;
  for (int j = 0; j < copies; ++j) {
    const std::string c = std::to_string(j), next = std::to_string((j + 1) % copies);
    s += "c" + c + " = 16.2 + 0.19 * p" + c + " + 0.8 * w" + c + " + 0.05 * x" + next + ";\n";
    s += "i" + c + " = 10.1 + 0.48 * p" + c + " - 0.1 * 180;\n";
    s += "wp" + c + " = 1.5 + 0.43 * x" + c + " + 0.13 * a;\n";
    s += "w" + c + " = wp" + c + " + wg;\n";
    s += "x" + c + " = c" + c + " + i" + c + " + g;\n";
    s += "p" + c + " = x" + c + " - t - wp" + c + ";\n";
    s += "k" + c + " = 180 + i" + c + ";\n";
  }
  return s;
}

// Runs the command on the program over `rows` observations; the wall time
// in seconds, negative when the run failed, and the command's peak resident
// memory in MB.  A forked child starts with the parent's resident pages,
// which count in its peak: the heap's free memory is given back first.
double runsolve(const fs::path& dir, const std::string& program, const std::string& vars, int rows,
                const char* method, double* peakmb) {
  std::ofstream(dir / "d.csv") << [&] {
    std::string d = "x,a,wg,g,t\n";
    for (int r = 0; r < rows; ++r) d += std::to_string(1 + r) + ",1,5,20,7\n";
    return d;
  }();
  // SEIDEL converges on the stacked model at about 0.75 a sweep.
  std::ofstream(dir / "p.mdl") << program << "solve " << vars << " / " << method << " maxiter=1000 data=d out=o;\n";
  return benchutil::runchild(OMBRIX_CLI, dir.string(), {"p.mdl", "--quiet", "--threads", "1"}, 0, peakmb);
}

void BM_SolveModel(benchmark::State& state) {
  const auto family = static_cast<int>(state.range(0));
  const auto n = static_cast<int>(state.range(1));
  const char* method = state.range(2) == 1   ? "newton"
                       : state.range(2) == 2 ? "seidel"
                       : state.range(2) == 3 ? "jacobi"
                                             : "onepass";
  const fs::path dir = fs::temp_directory_path() / ("ombrix_solve_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string program, vars;
  if (family == kGeneralChain) {
    program = generalchainprogram(n);
    for (int i = 0; i < n; ++i) vars += " y" + std::to_string(i);
  } else if (family == kChain) {
    // ONEPASS solves the chain without its simultaneous first pair.
    program = chainprogram(n, state.range(2) != 4);
    for (int i = 0; i < n; ++i) vars += " y" + std::to_string(i);
  } else {
    const int copies = std::max(1, n / kCopyEquations);
    program = stackedprogram(copies);
    for (int j = 0; j < copies; ++j)
      for (const char* v : {"c", "i", "wp", "w", "x", "p", "k"}) vars += std::string(" ") + v + std::to_string(j);
  }
  double one = 0, ten = 0, hundred = 0, peak = 0, unused = 0;
  for (auto _ : state) {
    // a first run warms the file cache and the loader, which the run over
    // one observation would otherwise pay alone
    runsolve(dir, program, vars, 1, method, &unused);
    one = runsolve(dir, program, vars, 1, method, &unused);
    ten = runsolve(dir, program, vars, 10, method, &unused);
    hundred = runsolve(dir, program, vars, 100, method, &peak);
    if (one < 0 || ten < 0 || hundred < 0) {
      state.SkipWithError("the solve failed");
      break;
    }
    state.SetIterationTime(hundred);
  }
  fs::remove_all(dir);
  state.counters["s_1obs"] = one;
  state.counters["s_10obs"] = ten;
  state.counters["s_100obs"] = hundred;
  const double perobs = std::max(0.0, hundred - one) / 99;
  state.counters["ms_per_obs"] = perobs * 1e3;
  state.counters["peak_MB"] = peak;
  // the same model and method at a tenth of the size, run earlier
  static std::map<std::tuple<int, int, int64_t>, std::pair<double, double>> earlier;
  earlier[{family, n, state.range(2)}] = {one, perobs};
  if (const auto tenth = earlier.find({family, n / 10, state.range(2)}); n % 10 == 0 && tenth != earlier.end()) {
    state.counters["x_1obs_of_tenth"] = one / tenth->second.first;
    if (tenth->second.second > 0) state.counters["x_per_obs_of_tenth"] = perobs / tenth->second.second;
  }
}

// ---- Jacobians

struct Coo {
  int32_t n = 0;
  std::vector<uint32_t> rows, cols;
  std::vector<double> values;
  void add(int32_t r, int32_t c, double v) {
    rows.push_back(static_cast<uint32_t>(r));
    cols.push_back(static_cast<uint32_t>(c));
    values.push_back(v);
  }
};

// The Jacobian of the residuals (left side minus right side) in the
// variables, row i the equation of variable i.
Coo jacobian(int family, int n) {
  Coo a;
  if (family == kChain) {
    a.n = n;
    a.add(0, 0, 1.0);
    a.add(0, 1, -0.5);
    for (int i = 1; i < n; ++i) {
      a.add(i, i - 1, -0.5);
      a.add(i, i, 1.0);
    }
  } else if (family == kTridiagonal) {
    a.n = n;
    for (int i = 0; i < n; ++i) {
      if (i > 0) a.add(i, i - 1, -0.3);
      a.add(i, i, 1.0);
      if (i + 1 < n) a.add(i, i + 1, -0.2);
    }
  } else {
    const int copies = std::max(1, n / kCopyEquations);
    a.n = copies * kCopyEquations;
    // variables of a copy: c i wp w x p k
    for (int j = 0; j < copies; ++j) {
      const int b = j * kCopyEquations, nb = ((j + 1) % copies) * kCopyEquations;
      const int c = b, i = b + 1, wp = b + 2, w = b + 3, x = b + 4, p = b + 5, k = b + 6;
      a.add(c, c, 1);
      a.add(c, p, -0.19);
      a.add(c, w, -0.8);
      a.add(c, nb + 4, -0.05);
      a.add(i, i, 1);
      a.add(i, p, -0.48);
      a.add(wp, wp, 1);
      a.add(wp, x, -0.43);
      a.add(w, w, 1);
      a.add(w, wp, -1);
      a.add(x, x, 1);
      a.add(x, c, -1);
      a.add(x, i, -1);
      a.add(p, p, 1);
      a.add(p, x, -1);
      a.add(p, wp, 1);
      a.add(k, k, 1);
      a.add(k, i, -1);
    }
  }
  return a;
}

struct Csc {
  std::vector<int32_t> ap, ai;
  std::vector<double> ax;
};

Csc compressed(const Coo& a) {
  Csc c;
  c.ap.assign(static_cast<size_t>(a.n) + 1, 0);
  for (uint32_t col : a.cols) ++c.ap[col + 1];
  for (int32_t j = 0; j < a.n; ++j) c.ap[j + 1] += c.ap[j];
  std::vector<int32_t> at(c.ap.begin(), c.ap.end() - 1);
  c.ai.resize(a.rows.size());
  c.ax.resize(a.rows.size());
  for (size_t k = 0; k < a.rows.size(); ++k) {
    const int32_t q = at[a.cols[k]]++;
    c.ai[q] = static_cast<int32_t>(a.rows[k]);
    c.ax[q] = a.values[k];
  }
  return c;
}

// max_i |b - A x|_i / (max_i sum_j |a_ij| |x_j| + |b|_i)
double backwarderror(const Coo& a, const std::vector<double>& x, const std::vector<double>& b) {
  std::vector<double> r(b), s(b.size());
  for (size_t i = 0; i < b.size(); ++i) s[i] = std::fabs(b[i]);
  for (size_t k = 0; k < a.rows.size(); ++k) {
    r[a.rows[k]] -= a.values[k] * x[a.cols[k]];
    s[a.rows[k]] += std::fabs(a.values[k] * x[a.cols[k]]);
  }
  double worst = 0;
  for (size_t i = 0; i < b.size(); ++i) worst = std::max(worst, std::fabs(r[i]) / std::max(s[i], 1e-300));
  return worst;
}

// A model context just large enough for the solver objects.
struct Context {
  alignas(16) omb::OmbRunOptions run[1];
  int64_t errorword = 0;
  omb::OmbModel model;
  omb::ZvPool* pool = nullptr;
  explicit Context(int32_t choice) {
    ombsethost(ombhost::hosttable());
    static const uint64_t kEmpty[3] = {0, 0, 0};
    pool = omb::zvnewpool(ombhost::hosttable(), kEmpty, nullptr, nullptr);
    std::memset(run, 0, sizeof run);
    std::memset(&model, 0, sizeof model);
    run[0].errorflag = &errorword;
    std::memcpy(reinterpret_cast<uint8_t*>(run) + omb::kSpsRunChoiceWord, &choice, sizeof choice);
    // As a solve run has it: the direct solver analyses once per object.
    run[0].reanalysis = -1;
    model.runopts = run;
    model.pool = pool;
    model.msgs = ombhost::hosttable()->defaultmessages;
  }
  ~Context() {
    if (pool != nullptr) omb::zvrelease(pool);
  }
};

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_JacobianFactorSolve(benchmark::State& state) {
  const auto family = static_cast<int>(state.range(0));
  const Coo a = jacobian(family, static_cast<int>(state.range(1)));
  const auto choice = static_cast<int32_t>(state.range(2));
  std::vector<double> b(static_cast<size_t>(a.n));
  for (int32_t i = 0; i < a.n; ++i) b[i] = 1.0 + 0.001 * (i % 97);
  Context ctx(choice);
  omb::SpsLinSolver* solver = omb::spslinsolnew(&ctx.model, ctx.pool, a.n);
  if (solver == nullptr) {
    state.SkipWithError("no solver object");
    return;
  }
  omb::SpsPatternLayout layout{};
  std::vector<uint32_t> rows = a.rows, cols = a.cols;
  layout.entries.count = static_cast<uint32_t>(a.rows.size());
  layout.rowindex = rows.data();
  layout.colindex = cols.data();
  if (solver->analyse(solver, omb::spsaspattern(&layout)) != 0) {
    state.SkipWithError("the analysis failed");
    solver->release(solver);
    return;
  }
  std::vector<double> x(b.size());
  double ours = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t k = 0; k < a.values.size(); ++k) solver->values[k] = a.values[k];
    solver->load(solver, omb::spsaspattern(&layout));
    if (solver->factor(solver) != omb::kSpsFactored) {
      state.SkipWithError("the factorization failed");
      break;
    }
    solver->solve(solver, b.data(), x.data());
    ours = seconds(t0);
    state.SetIterationTime(ours);
  }
  const double backerr = backwarderror(a, x, b);
  solver->release(solver);

  // The references: numeric factorization and solve on their own analyses.
  const Csc c = compressed(a);
  std::vector<double> y(b.size());
  void *symbolic = nullptr, *numeric = nullptr;
  umfpack_di_symbolic(a.n, a.n, c.ap.data(), c.ai.data(), c.ax.data(), &symbolic, nullptr, nullptr);
  double multifrontal = 1e300;
  for (int rep = 0; rep < 5; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    umfpack_di_numeric(c.ap.data(), c.ai.data(), c.ax.data(), symbolic, &numeric, nullptr, nullptr);
    umfpack_di_solve(UMFPACK_A, c.ap.data(), c.ai.data(), c.ax.data(), y.data(), b.data(), numeric, nullptr, nullptr);
    multifrontal = std::min(multifrontal, seconds(t0));
    umfpack_di_free_numeric(&numeric);
  }
  umfpack_di_free_symbolic(&symbolic);
  klu_common common;
  klu_defaults(&common);
  klu_symbolic* ksym = klu_analyze(a.n, const_cast<int32_t*>(c.ap.data()), const_cast<int32_t*>(c.ai.data()), &common);
  double leftlooking = 1e300;
  for (int rep = 0; rep < 5; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    klu_numeric* knum = klu_factor(const_cast<int32_t*>(c.ap.data()), const_cast<int32_t*>(c.ai.data()),
                                   const_cast<double*>(c.ax.data()), ksym, &common);
    y = b;
    klu_solve(ksym, knum, a.n, 1, y.data(), &common);
    leftlooking = std::min(leftlooking, seconds(t0));
    klu_free_numeric(&knum, &common);
  }
  klu_free_symbolic(&ksym, &common);
  state.counters["backerr"] = backerr;
  state.counters["x_multifrontal"] = ours / multifrontal;
  state.counters["x_leftlooking"] = ours / leftlooking;
}

// The whole-model runs go up to 100,000 equations unless
// OMBRIX_BENCH_SOLVE_MAX says less (the largest take tens of seconds).
void solvemodels(benchmark::internal::Benchmark* b) {
  const char* env = std::getenv("OMBRIX_BENCH_SOLVE_MAX");
  const long largest = env != nullptr ? std::strtol(env, nullptr, 10) : 100000;
  for (int family : {kChain, kStacked})
    for (int n : {100, 1000, 10000, 100000})
      for (int method : {1, 2, 4})
        if (n <= largest && (method != 4 || family == kChain)) b->Args({family, n, method});
  // the chain in general form, NEWTON and JACOBI: the one-observation run
  // shows the set-up (JACOBI's diagonal derivatives in one request)
  for (int n : {1000, 10000, 100000})
    for (int method : {1, 3})
      if (n <= largest) b->Args({kGeneralChain, n, method});
}

void jacobians(benchmark::internal::Benchmark* b) {
  for (int family : {kChain, kStacked, kTridiagonal})
    for (int n : {100, 1000, 10000, 100000})
      for (int choice : {1, 2}) b->Args({family, n, choice});
}

}  // namespace

BENCHMARK(BM_SolveModel)->Apply(solvemodels)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JacobianFactorSolve)->Apply(jacobians)->UseManualTime()->Unit(benchmark::kMicrosecond);
