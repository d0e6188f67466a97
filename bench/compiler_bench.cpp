// Executions per second of a compiled 10-equation nonlinear model, on one
// instance and on several instances in parallel threads.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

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
      inputs.push_back(addr("X" + std::to_string(k)));
      inputs.push_back(addr("Y" + std::to_string(k)));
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
