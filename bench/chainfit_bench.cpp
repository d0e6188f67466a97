// A long chain of equations that share two parameters,
//   y0 = b * x;  yi = a * y(i-1) + b * x,
// over 5 rows, fitted by OLS, ITOLS, 2SLS and IT2SLS (the last two on the
// instruments 1 and x; FIT, the program's default thread count) and solved
// (SOLVE) at 1,000 and 10,000 equations, each run as the command in
// a child process.  Counters: the run's wall time (s), its peak resident
// memory (MB, from the child's resource use) and, for the fit, "x_solve",
// its time as a multiple of the solve's of the same chain (the solves run
// first).  A child may take at most kLimitGB of address space: a run that
// needs more fails (reported as an error of the benchmark) instead of
// taking the machine.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "benchutil.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRows = 5;
constexpr rlim_t kLimitGB = 8;

// The chain's program (ending in `statement`) and its data, in `dir`.
void writechain(const fs::path& dir, int n, const char* statement) {
  std::string data = "x";
  for (int i = 0; i < n; ++i) data += benchutil::joined(",y", std::to_string(i));
  data += "\n";
  for (int t = 0; t < kRows; ++t) {
    const double x = 1.0 + t;
    data += std::to_string(x);
    double prev = 0.0;
    for (int i = 0; i < n; ++i) {
      // a small wobble so that the residuals are not zero
      const double y = 0.5 * prev + 2.0 * x + 0.01 * ((i * 7 + t * 3) % 5 - 2);
      data += benchutil::joined(",", std::to_string(y));
      prev = y;
    }
    data += "\n";
  }
  std::ofstream(dir / "d.csv") << data;
  std::string program = "parms a 0.5 b 2;\ny0 = b * x;\n";
  for (int i = 1; i < n; ++i)
    program += benchutil::joined("y", std::to_string(i), " = a * y", std::to_string(i - 1), " + b * x;\n");
  program += statement;
  std::ofstream(dir / "p.mdl") << program;
}

// The solve's time of each chain length, for the fit's ratio.
std::map<int, double>& solvetimes() {
  static std::map<int, double> times;
  return times;
}

void BM_ChainFit(benchmark::State& state) {
  const bool fit = state.range(0) != 0;
  static const char* const statements[] = {"", "fit / data=d outest=e;\n", "fit / data=d itols outest=e;\n",
                                           "instruments x;\nfit / data=d 2sls outest=e;\n",
                                           "instruments x;\nfit / data=d it2sls outest=e;\n"};
  const char* statement = statements[state.range(0)];
  const auto n = static_cast<int>(state.range(1));
  const fs::path dir = fs::temp_directory_path() / ("ombrix_chainfit_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  writechain(dir, n, fit ? statement : "solve / data=d out=o;\n");
  double seconds = 0, peak = 0;
  for (auto _ : state) {
    seconds = benchutil::runchild(OMBRIX_CLI, dir.string(), {"p.mdl", "--quiet"}, kLimitGB, &peak);
    if (seconds < 0) {
      state.SkipWithError("the run failed, or needed more address space than the limit");
      break;
    }
    state.SetIterationTime(seconds);
  }
  fs::remove_all(dir);
  state.counters["s"] = seconds;
  state.counters["peak_MB"] = peak;
  if (!fit) {
    solvetimes()[n] = seconds;
  } else if (const auto it = solvetimes().find(n); it != solvetimes().end() && it->second > 0) {
    state.counters["x_solve"] = seconds / it->second;
  }
}

}  // namespace

// {0 solve, 1 OLS fit, 2 ITOLS fit, 3 2SLS fit, 4 IT2SLS fit} x equations;
// the solves first, for the fits' ratios.
BENCHMARK(BM_ChainFit)
    ->ArgNames({"fit", "equations"})
    ->Args({0, 1000})
    ->Args({0, 10000})
    ->Args({1, 1000})
    ->Args({1, 10000})
    ->Args({2, 1000})
    ->Args({2, 10000})
    ->Args({3, 1000})
    ->Args({3, 10000})
    ->Args({4, 1000})
    ->Args({4, 10000})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
