// Cost of the analytic derivatives the compiled program computes beside a
// 10-equation nonlinear model: one execution without derivatives, with the
// first derivatives of the residuals in the 28 parameters, and with the
// second derivatives as well; and the set-up of each request.  Then the
// compile and first-derivative set-up of programs that grow: a chain of n
// dependent assignments, and a flat sum of n terms.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "benchutil.h"
#include "kelpix.h"
#include "zvprogram.h"

namespace {

std::string derivmodel() {
  return "FUNCTION logit(v); RETURN(1 / (1 + EXP(-v))); ENDFUNC;\n"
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
}

omb::ZvSymbol* symbol(omb::ZvProgram* p, const std::string& n) {
  return p->find(p, n.data(), static_cast<int64_t>(n.size()), 0);
}

// Compiles the model and asks for derivatives up to `order` (0 to 2).
omb::ZvProgram* prepared(int order) {
  omb::ZvProgram* p = kelpix::kelpixcompile(derivmodel(), 1, nullptr, nullptr);
  if (p == nullptr || order == 0) return p;
  omb::ZvSymList f{}, v{};
  for (int k = 1; k <= 10; ++k) p->append(p, &f, symbol(p, "RESID.Y" + std::to_string(k)));
  for (const char* letter : {"A", "B", "C"})
    for (int k = 1; k <= 10; ++k) {
      omb::ZvSymbol* s = symbol(p, letter + std::to_string(k));
      if (s != nullptr) p->append(p, &v, s);
    }
  omb::ZvDerivRequest r1{};
  r1.functions = &f;
  r1.variables = &v;
  p->derivatives(p, &r1, 0);
  if (order >= 2) {
    omb::ZvDerivRequest r2{};
    r2.functions = &r1.pattern.entries;
    r2.variables = &v;
    p->derivatives(p, &r2, 1);
  }
  return p;
}

void BM_DerivativeExecution(benchmark::State& state) {
  omb::ZvProgram* p = prepared(static_cast<int>(state.range(0)));
  void* inst = p->instance(p, 0);
  for (const char* letter : {"A", "B", "C", "X", "Y"})
    for (int k = 1; k <= 10; ++k) {
      omb::ZvSymbol* s = symbol(p, letter + std::to_string(k));
      if (s != nullptr) *p->address(p, s, inst, 0) = 0.5 + 0.01 * k;
    }
  omb::FitExecRequest req{};
  req.derivlevel = 1;
  req.count = 1;
  for (auto _ : state) benchmark::DoNotOptimize(p->run(p, &req));
  kelpix::kelpixfree(p);
}
BENCHMARK(BM_DerivativeExecution)->Arg(0)->Arg(1)->Arg(2);

void BM_DerivativeSetUp(benchmark::State& state) {
  for (auto _ : state) {
    omb::ZvProgram* p = prepared(static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(p);
    kelpix::kelpixfree(p);
  }
}
BENCHMARK(BM_DerivativeSetUp)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// "t1 = x + 0; t2 = t1 + 0; ... y = a + b * tn;" with dy/da and dy/db:
// every link carries the derivatives of the one before it.
std::string chainmodel(int64_t n) {
  std::string s = "t1 = x + 0;\n";
  for (int64_t k = 2; k <= n; ++k) s += benchutil::joined("t", std::to_string(k), " = t", std::to_string(k - 1), " + 0;\n");
  return s + "y = a + b * t" + std::to_string(n) + ";\n";
}

// "y = a + b * x + x + ... + x" (n terms) with dy/da and dy/db.
std::string summodel(int64_t n) {
  std::string s = "y = a + b * x";
  for (int64_t k = 2; k < n; ++k) s += " + x";
  return s + ";\n";
}

// "ARRAY big[n]; DO i = 1 TO n; big[i] = a * i; END; y = a + b * x + big[2];"
// with dy/da and dy/db: an element stored at a run-time index is recorded
// once for each element of its array.
std::string arraymodel(int64_t n) {
  const std::string m = std::to_string(n);
  return "ARRAY big[" + m + "];\nDO i = 1 TO " + m + "; big[i] = a * i; END;\ny = a + b * x + big[2];\n";
}

void compileandderive(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    omb::ZvProgram* p = kelpix::kelpixcompile(text, 1, nullptr, nullptr);
    if (p == nullptr) {
      state.SkipWithError("the program does not compile");
      return;
    }
    omb::ZvSymList f{}, v{};
    p->append(p, &f, symbol(p, "RESID.Y"));
    p->append(p, &v, symbol(p, "A"));
    p->append(p, &v, symbol(p, "B"));
    omb::ZvDerivRequest r{};
    r.functions = &f;
    r.variables = &v;
    if (p->derivatives(p, &r, 0) != 0 || r.pattern.entries.count != 2) state.SkipWithError("no derivatives");
    kelpix::kelpixfree(p);
  }
  state.SetComplexityN(state.range(0));
}

void BM_DerivativeChain(benchmark::State& state) { compileandderive(state, chainmodel(state.range(0))); }
BENCHMARK(BM_DerivativeChain)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_DerivativeFlatSum(benchmark::State& state) { compileandderive(state, summodel(state.range(0))); }
BENCHMARK(BM_DerivativeFlatSum)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_DerivativeArrayFill(benchmark::State& state) { compileandderive(state, arraymodel(state.range(0))); }
BENCHMARK(BM_DerivativeArrayFill)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
