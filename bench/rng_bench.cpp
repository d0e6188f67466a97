// Random numbers: 64-bit words per second of each generator family against
// the standard 64-bit engine, and normal, gamma and Poisson variates per second.
// The *Ratio benchmarks time a family and its reference alternately on the
// same number of 64-bit words and report ours / reference as a counter: MT64
// against the standard 64-bit twister, the Threefry families against the
// reference counter-based generators run over consecutive counters.
#include <Random123/threefry.h>
#include <benchmark/benchmark.h>

#include <chrono>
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

// Ours and the reference alternately, kWords 64-bit words each per round.
template <class Ours, class Reference>
void rngratio(benchmark::State& state, const char* family, Reference&& reference) {
  constexpr int kWords = 1 << 14;
  omb::ZvnrMethod method;
  if (omb::zvnrselect(family, -1, &method, 0) != 0) {
    state.SkipWithError("family not available");
    return;
  }
  alignas(16) static uint8_t generator[omb::kZvnrStateBytes];
  method.seed64(generator, 5489);
  using clock = std::chrono::steady_clock;
  double tours = 0.0, tref = 0.0;
  uint64_t sink = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    for (int i = 0; i < kWords; ++i) sink += method.next64(generator);
    const auto t1 = clock::now();
    for (int i = 0; i < kWords; ++i) sink += reference();
    const auto t2 = clock::now();
    tours += std::chrono::duration<double>(t1 - t0).count();
    tref += std::chrono::duration<double>(t2 - t1).count();
  }
  benchmark::DoNotOptimize(sink);
  const double words = static_cast<double>(state.iterations()) * kWords;
  state.counters["ours_ns"] = 1e9 * tours / words;
  state.counters["ref_ns"] = 1e9 * tref / words;
  state.counters["ratio"] = tref > 0.0 ? tours / tref : 0.0;
}

// The reference block function over consecutive counters, handing out the
// words of each block in turn (N words of W bits per block).
template <class Cbrng, int N>
struct CounterWords {
  Cbrng fn;
  typename Cbrng::ctr_type ctr{};
  typename Cbrng::key_type key{};
  typename Cbrng::ctr_type out{};
  int next = N;
  uint64_t word() {
    if (next == N) {
      ++ctr[0];
      out = fn(ctr, key);
      next = 0;
    }
    return out[next++];
  }
};

void BM_Mt64Ratio(benchmark::State& state) {
  std::mt19937_64 engine(5489);
  rngratio<void>(state, "MT64", [&] { return engine(); });
}
BENCHMARK(BM_Mt64Ratio);
void BM_Fry2x64Ratio(benchmark::State& state) {
  CounterWords<r123::Threefry2x64, 2> ref;
  rngratio<void>(state, "FRY2X64", [&] { return ref.word(); });
}
BENCHMARK(BM_Fry2x64Ratio);
void BM_Fry4x64Ratio(benchmark::State& state) {
  CounterWords<r123::Threefry4x64, 4> ref;
  rngratio<void>(state, "FRY4X64", [&] { return ref.word(); });
}
BENCHMARK(BM_Fry4x64Ratio);
void BM_Fry2x32Ratio(benchmark::State& state) {
  // A 64-bit word of the 32-bit family is two draws.
  CounterWords<r123::Threefry2x32, 2> ref;
  rngratio<void>(state, "FRY2X32", [&] { return (ref.word() << 32) | ref.word(); });
}
BENCHMARK(BM_Fry2x32Ratio);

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
