// Executions per second of a compiled 10-equation nonlinear model, on one
// instance and on several instances in parallel threads; the interpreter's
// cost per observation on the headline linear system against native code.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "benchutil.h"
#include "kelpix.h"
#include "zvprogram.h"

namespace {

// Ten equations with exponentials, powers, lags, a branch and a function.
std::string model() {
  std::string s =
      "FUNCTION logit(v); RETURN(1 / (1 + EXP(-v))); ENDFUNC;\n"
      "y1 = a1 + b1 * EXP(c1 * x1);\n"
      "y2 = a2 * x2 ** b2 + LAG(y1) * c2;\n"
      "y3 = a3 + b3 * logit(c3 * x3);\n"
      "y4 = a4 * LOG(1 + x4 * x4) + b4 * y1;\n"
      "IF x5 > 0 THEN y5 = a5 + b5 * SQRT(x5); ELSE y5 = a5 - b5 * x5;\n"
      "y6 = (a6 + b6 * x6) / (1 + c6 * x6 * x6);\n"
      "y7 = a7 * EXP(-b7 * (x7 - c7) ** 2);\n"
      "y8 = a8 + b8 * DIF(x8) + c8 * y2;\n"
      "y9 = MAX(a9, b9 * x9) + c9 * y3;\n"
      "y10 = a10 + b10 * x10 + c10 * x10 ** 2 + y4 * y5 / 100;\n";
  return s;
}

struct Bound {
  omb::ZvProgram* p = nullptr;
  std::vector<double*> inputs;  // x1..x10, y1..y10 actual values
  std::vector<double*> resid;

  Bound(omb::ZvProgram* prog, int task) : p(prog) {
    void* inst = p->instance(p, task);
    auto addr = [&](const std::string& n) { return p->address(p, p->find(p, n.data(), static_cast<int64_t>(n.size()), 0), inst, 0); };
    const char* parms[] = {"A", "B", "C"};
    for (int k = 1; k <= 10; ++k) {
      for (const char* q : parms) {
        double* a = addr(std::string(q) + std::to_string(k));
        if (a != nullptr) *a = 0.1 * k + 0.3;
      }
      inputs.push_back(addr(benchutil::joined("X", std::to_string(k))));
      inputs.push_back(addr(benchutil::joined("Y", std::to_string(k))));
      resid.push_back(addr("RESID.Y" + std::to_string(k)));
    }
  }
  double observation(int task, int64_t i) {
    omb::ZvResetRecord r{};
    p->reset(p, task, &r);
    for (size_t k = 0; k < inputs.size(); ++k) *inputs[k] = 0.001 * static_cast<double>((i * 7 + k * 13) % 1000);
    omb::FitExecRequest req{};
    req.task = static_cast<uint32_t>(task);
    req.count = 1;
    p->run(p, &req);
    double sum = 0;
    for (double* r : resid) sum += *r;
    return sum;
  }
};

void BM_KelpixModelSingle(benchmark::State& state) {
  omb::ZvProgram* p = kelpix::kelpixcompile(model(), 1, nullptr, nullptr);
  if (p == nullptr) {
    state.SkipWithError("the model does not compile");
    return;
  }
  Bound b(p, 0);
  int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(b.observation(0, i++));
  state.SetItemsProcessed(i);
  kelpix::kelpixfree(p);
}
BENCHMARK(BM_KelpixModelSingle);

// 1e6 observations split over `threads` instances, one thread each.
void BM_KelpixModelThreads(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  omb::ZvProgram* p = kelpix::kelpixcompile(model(), threads, nullptr, nullptr);
  if (p == nullptr) {
    state.SkipWithError("the model does not compile");
    return;
  }
  std::vector<Bound> bound;
  for (int t = 0; t < threads; ++t) bound.emplace_back(p, t);
  constexpr int64_t kObs = 1000000;
  for (auto _ : state) {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        double acc = 0;
        for (int64_t i = t; i < kObs; i += threads) acc += bound[static_cast<size_t>(t)].observation(t, i);
        benchmark::DoNotOptimize(acc);
      });
    for (auto& th : pool) th.join();
  }
  state.SetItemsProcessed(state.iterations() * kObs);
  kelpix::kelpixfree(p);
}
BENCHMARK(BM_KelpixModelThreads)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// ---------------------------------------------------------------------------
// The interpreter on the headline system (three linear equations with ten
// regressors each) run the way a fit pass runs it, per observation: the
// observation reset, the data written into the value slots, one execution
// with parameter derivatives, the residuals and the varying derivatives
// read back.  Against the same three equations compiled into this benchmark
// (residuals and derivatives written to arrays, with the program's
// operation order).  Reported: nanoseconds per observation of each and their
// ratio.
// ---------------------------------------------------------------------------
namespace {

constexpr int kHeadRegressors = 10;
constexpr int kHeadEquations = 3;
constexpr int64_t kHeadRows = 4096;

std::string headlinemodel() {
  std::string s = "PARMS";
  for (int e = 0; e < kHeadEquations; ++e)
    for (int j = 0; j <= kHeadRegressors; ++j) s += " b" + std::to_string(e) + "_" + std::to_string(j);
  s += ";\n";
  for (int e = 0; e < kHeadEquations; ++e) {
    s += benchutil::joined("y", std::to_string(e), " = b", std::to_string(e), "_0");
    for (int j = 0; j < kHeadRegressors; ++j)
      s += " + b" + std::to_string(e) + "_" + std::to_string(j + 1) + " * x" + std::to_string(j);
    s += ";\n";
  }
  return s;
}

// Data in rows: x0..x9, y0..y2.
struct HeadData {
  static constexpr int kCols = kHeadRegressors + kHeadEquations;
  std::vector<double> cells;
  double b[kHeadEquations][kHeadRegressors + 1];
  HeadData() : cells(static_cast<size_t>(kHeadRows) * kCols) {
    std::mt19937_64 gen(20261215);
    std::normal_distribution<double> n01;
    for (double& c : cells) c = n01(gen);
    for (int e = 0; e < kHeadEquations; ++e)
      for (int j = 0; j <= kHeadRegressors; ++j) b[e][j] = 0.1 * (j + 1 + e);
  }
  const double* row(int64_t t) const { return cells.data() + t * kCols; }
};

const HeadData& headdata() {
  static const HeadData d;
  return d;
}

// The native evaluation: residual = prediction - actual, the prediction
// summed left to right as the program writes it; d resid / d b_j = x_j
// (the constant derivative 1 of the intercept needs no store).
double nativepass(const HeadData& d, double* resid, double* deriv) {
  double check = 0;
  for (int64_t t = 0; t < kHeadRows; ++t) {
    const double* r = d.row(t);
    for (int e = 0; e < kHeadEquations; ++e) {
      double pred = d.b[e][0];
      for (int j = 0; j < kHeadRegressors; ++j) pred = pred + d.b[e][j + 1] * r[j];
      resid[e] = pred - r[kHeadRegressors + e];
      for (int j = 0; j < kHeadRegressors; ++j) deriv[e * kHeadRegressors + j] = r[j];
    }
    benchmark::ClobberMemory();
    check += resid[0] + resid[1] + resid[2] + deriv[0] + deriv[kHeadRegressors * 3 - 1];
  }
  return check;
}

struct HeadProgram {
  omb::ZvProgram* p = nullptr;
  std::vector<double*> inputs;     // x0..x9, y0..y2
  std::vector<const double*> outputs;  // residuals, then the varying derivatives
  std::vector<omb::ZvSymbol*> insyms, outsyms;  // the same, as symbols
  omb::ZvSymList funcs{}, vars{};
  omb::ZvDerivRequest req{};

  HeadProgram() {
    p = kelpix::kelpixcompile(headlinemodel(), 1, nullptr, nullptr);
    if (p == nullptr) return;
    auto sym = [&](const std::string& n) { return p->find(p, n.data(), static_cast<int64_t>(n.size()), 0); };
    p->initlist(p, &funcs, 4);
    p->initlist(p, &vars, 40);
    for (int e = 0; e < kHeadEquations; ++e) {
      p->append(p, &funcs, sym("RESID.Y" + std::to_string(e)));
      for (int j = 0; j <= kHeadRegressors; ++j) p->append(p, &vars, sym(benchutil::joined("B", std::to_string(e), "_", std::to_string(j))));
    }
    req.functions = &funcs;
    req.variables = &vars;
    if (p->derivatives(p, &req, 0) != 0) {
      kelpix::kelpixfree(p);
      p = nullptr;
      return;
    }
    void* inst = p->instance(p, 0);
    omb::ZvResetRecord full{};
    full.full = 1;
    full.restart = 1;
    p->reset(p, 0, &full);
    const HeadData& d = headdata();
    for (int e = 0; e < kHeadEquations; ++e)
      for (int j = 0; j <= kHeadRegressors; ++j)
        *p->address(p, sym(benchutil::joined("B", std::to_string(e), "_", std::to_string(j))), inst, 0) = d.b[e][j];
    for (int j = 0; j < kHeadRegressors; ++j) insyms.push_back(sym(benchutil::joined("X", std::to_string(j))));
    for (int e = 0; e < kHeadEquations; ++e) insyms.push_back(sym(benchutil::joined("Y", std::to_string(e))));
    for (omb::ZvSymbol* s : insyms) inputs.push_back(p->address(p, s, inst, 0));
    for (uint32_t k = 0; k < funcs.count; ++k) outsyms.push_back(funcs.items[k]);
    for (uint32_t k = 0; k < req.pattern.entries.count; ++k)
      if (req.pattern.entries.items[k]->cls == omb::kSymDerivative) outsyms.push_back(req.pattern.entries.items[k]);
    for (omb::ZvSymbol* s : outsyms) outputs.push_back(p->address(p, s, inst, 0));
  }
  ~HeadProgram() {
    if (p == nullptr) return;
    for (omb::ZvSymList* l : {&req.pattern.rows, &req.pattern.columns, &req.pattern.entries, &funcs, &vars})
      p->freelist(p, l);
    kelpix::kelpixfree(p);
  }
  HeadProgram(const HeadProgram&) = delete;
  HeadProgram& operator=(const HeadProgram&) = delete;

  // What a pass reads back of a row (value r of each output): the values
  // the native evaluation reads back, the residuals and the first and last
  // derivative, so that the ratio compares the evaluations and not the
  // readers.  Every output is computed either way.
  static double readback(const std::vector<const double*>& out, size_t r) {
    return out[0][r] + out[1][r] + out[2][r] + out[3][r] + out.back()[r];
  }

  double pass(const HeadData& d) {
    double check = 0;
    omb::ZvResetRecord r{};
    for (int64_t t = 0; t < kHeadRows; ++t) {
      p->reset(p, 0, &r);
      const double* row = d.row(t);
      for (size_t k = 0; k < inputs.size(); ++k) *inputs[k] = row[k];
      omb::FitExecRequest req{};
      req.derivlevel = 1;
      req.count = 1;
      req.self56 = &req.odebase;
      p->run(p, &req);
      check += readback(outputs, 0);
    }
    return check;
  }

  // The same rows a block at a time: each block's data turned into columns
  // (what the data binding does for a block), one execution of the block,
  // the residuals and derivatives read from the block's rows.
  double blockpass(const HeadData& d) {
    double check = 0;
    std::vector<std::vector<double>> cols(insyms.size(), std::vector<double>(kelpix::kBlockRows));
    std::vector<const double*> values;
    for (auto& c : cols) values.push_back(c.data());
    std::vector<const double*> lanes(outsyms.size());
    for (int64_t t0 = 0; t0 < kHeadRows;) {
      const int rows = static_cast<int>(std::min<int64_t>(kelpix::kBlockRows, kHeadRows - t0));
      for (int r = 0; r < rows; ++r) {
        const double* row = d.row(t0 + r);
        for (size_t k = 0; k < cols.size(); ++k) cols[k][static_cast<size_t>(r)] = row[k];
      }
      const int done = kelpix::kelpixrunblock(p, 0, 1, rows, static_cast<int>(insyms.size()), insyms.data(),
                                              values.data(), nullptr);
      if (done != rows) return std::nan("");
      // read row by row, as a row's consumer does
      for (size_t k = 0; k < outsyms.size(); ++k) lanes[k] = kelpix::kelpixblockvalues(p, 0, outsyms[k]);
      for (int r = 0; r < done; ++r) check += readback(lanes, static_cast<size_t>(r));
      t0 += done;
    }
    return check;
  }
};

// The shortest of `times` timed calls of fn, in seconds.
template <class Fn>
double bestseconds(int times, Fn fn) {
  double best = 0;
  for (int k = 0; k < times; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(fn());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (k == 0 || s < best) best = s;
  }
  return best;
}

void BM_KelpixHeadlinePerObs(benchmark::State& state) {
  HeadProgram prog;
  if (prog.p == nullptr) {
    state.SkipWithError("the headline model does not compile");
    return;
  }
  const HeadData& d = headdata();
  // the native evaluation: the best of a few passes
  std::vector<double> resid(kHeadEquations), deriv(kHeadEquations * kHeadRegressors);
  const double native = bestseconds(20, [&] { return nativepass(d, resid.data(), deriv.data()); });
  double interp = 0;
  int64_t passes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(prog.pass(d));
    interp += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++passes;
  }
  const double nsinterp = 1e9 * interp / static_cast<double>(passes * kHeadRows);
  const double nsnative = 1e9 * native / static_cast<double>(kHeadRows);
  state.counters["ns_per_obs"] = nsinterp;
  state.counters["native_ns_per_obs"] = nsnative;
  state.counters["ratio_to_native"] = nsinterp / nsnative;
  state.SetItemsProcessed(passes * kHeadRows);
}
BENCHMARK(BM_KelpixHeadlinePerObs)->Unit(benchmark::kMillisecond);

// The headline system a block of observations per execution, against the
// row-by-row execution and the native evaluation timed in the same run.
void BM_KelpixHeadlineBlock(benchmark::State& state) {
  HeadProgram prog;
  if (prog.p == nullptr || !kelpix::kelpixblockable(prog.p)) {
    state.SkipWithError("the headline model does not run in blocks");
    return;
  }
  const HeadData& d = headdata();
  // the same sums, row by row and a block at a time
  const double rowsum = prog.pass(d), blocksum = prog.blockpass(d);
  if (!(rowsum == blocksum)) {
    state.SkipWithError("the block path differs from the row path");
    return;
  }
  std::vector<double> resid(kHeadEquations), deriv(kHeadEquations * kHeadRegressors);
  const double native = bestseconds(20, [&] { return nativepass(d, resid.data(), deriv.data()); });
  const double rowwise = bestseconds(20, [&] { return prog.pass(d); });
  double block = 0;
  int64_t passes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(prog.blockpass(d));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (passes == 0 || s < block) block = s;
    ++passes;
  }
  const double nsblock = 1e9 * block / static_cast<double>(kHeadRows);
  const double nsrow = 1e9 * rowwise / static_cast<double>(kHeadRows);
  const double nsnative = 1e9 * native / static_cast<double>(kHeadRows);
  state.counters["ns_per_obs"] = nsblock;
  state.counters["row_ns_per_obs"] = nsrow;
  state.counters["native_ns_per_obs"] = nsnative;
  state.counters["ratio_to_native"] = nsblock / nsnative;
  state.counters["row_over_block"] = nsrow / nsblock;
  state.SetItemsProcessed(passes * kHeadRows);
}
BENCHMARK(BM_KelpixHeadlineBlock)->Unit(benchmark::kMillisecond);

}  // namespace
