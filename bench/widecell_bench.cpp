// A data set of 1,000 rows one cell of which, in a text column the program
// never names, is 50 MB long: an OLS fit of it (the program's default thread
// count), alone and under RANGE, each run as the command in a child process.
// Counters: the run's wall time (s), its peak resident memory (MB, from the
// child's resource use), the file's size (MB) and "over_MB", the peak less
// that of the same run on the file without the long cell (the first
// benchmark of each kind runs without it): what the long cell costs, which
// should stay near the file's size.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "benchutil.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRows = 1000;
constexpr size_t kLongCell = size_t{50} << 20;
constexpr rlim_t kLimitGB = 8;

// The data (x, y, note; row 500's note `cell` bytes long) and the program.
void writewide(const fs::path& dir, size_t cell, bool range) {
  std::ofstream data(dir / "d.csv");
  data << "t,x,y,note\n";
  for (int t = 1; t <= kRows; ++t) {
    const double x = 0.01 * ((t * 37) % 101);
    data << t << ',' << x << ',' << 1.0 + 2.0 * x + 0.01 * ((t * 13) % 7 - 3) << ',';
    if (t == 500) data << std::string(cell, 'q');
    else data << "n" << t;
    data << '\n';
  }
  std::ofstream(dir / "p.mdl") << "parms a 0 b 0;\n" << (range ? "range t = 100 to 900;\n" : "")
                               << "y = a + b * x;\nfit y / data=d;\n";
}

// The peak of each kind's run without the long cell.
std::map<bool, double>& plainpeaks() {
  static std::map<bool, double> peaks;
  return peaks;
}

void BM_WideCell(benchmark::State& state) {
  const bool range = state.range(0) != 0;
  const bool wide = state.range(1) != 0;
  const fs::path dir = fs::temp_directory_path() / ("ombrix_widecell_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  writewide(dir, wide ? kLongCell : 1, range);
  const double filemb = static_cast<double>(fs::file_size(dir / "d.csv")) / (1 << 20);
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
  state.counters["file_MB"] = filemb;
  if (!wide) plainpeaks()[range] = peak;
  else if (const auto it = plainpeaks().find(range); it != plainpeaks().end()) state.counters["over_MB"] = peak - it->second;
}

}  // namespace

// {0 plain, 1 RANGE} x {0 short cells, 1 one 50 MB cell}; the short first.
BENCHMARK(BM_WideCell)
    ->ArgNames({"range", "wide"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
