// Random numbers: 64-bit words per second of each generator family against
// the standard 64-bit engine, and normal, gamma and Poisson variates per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include "rng/rng.h"

namespace {

void BM_StdMt19937_64(benchmark::State& state) {
  std::mt19937_64 engine(5489);
  for (auto _ : state) benchmark::DoNotOptimize(engine());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdMt19937_64);

void BM_Next64(benchmark::State& state, const char* family) {
  omb::ZvnrMethod method;
  if (omb::zvnrselect(family, -1, &method, 0) != 0) {
    state.SkipWithError("family not available");
    return;
  }
  alignas(16) static uint8_t generator[omb::kZvnrStateBytes];
  if (method.seed64 != nullptr) method.seed64(generator, 5489);
  for (auto _ : state) benchmark::DoNotOptimize(method.next64(generator));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_Next64, XOR64, "XOR64");
BENCHMARK_CAPTURE(BM_Next64, XOR128, "XOR128");
BENCHMARK_CAPTURE(BM_Next64, XOR1024, "XOR1024");
BENCHMARK_CAPTURE(BM_Next64, XOR4096, "XOR4096");
BENCHMARK_CAPTURE(BM_Next64, XORGENS, "XORGENS");
BENCHMARK_CAPTURE(BM_Next64, PCG32I, "PCG32I");
BENCHMARK_CAPTURE(BM_Next64, PCG64I, "PCG64I");
BENCHMARK_CAPTURE(BM_Next64, FRY2X32, "FRY2X32");
BENCHMARK_CAPTURE(BM_Next64, FRY2X64, "FRY2X64");
BENCHMARK_CAPTURE(BM_Next64, FRY4X64, "FRY4X64");
BENCHMARK_CAPTURE(BM_Next64, SUBKEY32, "SUBKEY32");
BENCHMARK_CAPTURE(BM_Next64, SUBKEY64, "SUBKEY64");
BENCHMARK_CAPTURE(BM_Next64, RANMCG, "RANMCG");
BENCHMARK_CAPTURE(BM_Next64, MH3, "MH3");
BENCHMARK_CAPTURE(BM_Next64, MT1998, "MT1998");
BENCHMARK_CAPTURE(BM_Next64, MT32, "MT32");
BENCHMARK_CAPTURE(BM_Next64, MTHYBRID, "MTHYBRID");
BENCHMARK_CAPTURE(BM_Next64, MT64, "MT64");
BENCHMARK_CAPTURE(BM_Next64, RDRAND, "RDRAND");

struct BenchStream {
  omb::ZvnrStream* s;
  BenchStream() {
    s = static_cast<omb::ZvnrStream*>(std::calloc(1, sizeof(omb::ZvnrStream)));
    s->seedValue = 12345;
    omb::zvnrstreaminit(s);
  }
  ~BenchStream() { std::free(s); }
};

void BM_Uniform(benchmark::State& state) {
  BenchStream b;
  for (auto _ : state) benchmark::DoNotOptimize(b.s->draw(b.s->state));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Uniform);

void BM_Normal(benchmark::State& state) {
  BenchStream b;
  for (auto _ : state) benchmark::DoNotOptimize(b.s->variates.normal(b.s));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Normal);

void BM_Gamma(benchmark::State& state) {
  BenchStream b;
  const double shape = static_cast<double>(state.range(0)) / 10.0;
  for (auto _ : state) benchmark::DoNotOptimize(b.s->variates.gamma(b.s, shape));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Gamma)->Arg(5)->Arg(25)->Arg(100);

void BM_Poisson(benchmark::State& state) {
  BenchStream b;
  const double mean = static_cast<double>(state.range(0)) / 10.0;
  for (auto _ : state) benchmark::DoNotOptimize(b.s->variates.poisson(b.s, mean));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Poisson)->Arg(35)->Arg(300)->Arg(2000);

}  // namespace
