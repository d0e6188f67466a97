// Output data sets of many rows: a SOLVE of a two-equation system over
// 2e5 and 2e6 generated observations, and a Monte Carlo of 1e5 and 1e6
// replication rows, each run through the command with and without OUT=.
// Reported: the wall time and the peak resident memory of the run; the
// peak of a run with OUT= should not grow with the rows it writes.  The
// generated files are removed when the process ends.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;

// One folder of generated inputs per process.
struct Folder {
  fs::path dir;
  std::map<int64_t, bool> made;
  Folder() {
    char tmpl[] = "/tmp/omboutdsXXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Folder& folder() {
  static Folder f;
  return f;
}

const char* const kSystem =
    "parms a 1 b 0.5 g 0.2 c 2 d 0.1 h 0.3;\ny1 = a + b*y2 + g*x1;\ny2 = c + d*y1 + h*x2;\n";

// The data of a SOLVE over `rows` observations, and its two programs.
void makesolve(int64_t rows) {
  Folder& f = folder();
  if (f.made[rows]) return;
  const std::string tag = std::to_string(rows);
  std::ofstream data(f.dir / ("d" + tag + ".csv"));
  data << "x1,x2,y1,y2\n";
  for (int64_t i = 0; i < rows; ++i) data << i % 100 << ',' << (i * 7) % 13 << ",0,0\n";
  std::ofstream(f.dir / ("solve" + tag + "out.mdl")) << kSystem << "solve y1 y2 / data=d" << tag << " out=sol;\n";
  std::ofstream(f.dir / ("solve" + tag + ".mdl")) << kSystem << "solve y1 y2 / data=d" << tag << ";\n";
  f.made[rows] = true;
}

// A fitted line and a Monte Carlo of `reps` replications of its 20 rows.
void makemontecarlo(int64_t reps) {
  Folder& f = folder();
  if (f.made[-reps]) return;
  std::ofstream data(f.dir / "line.csv");
  data << "x,y\n";
  for (int i = 0; i < 20; ++i) data << i << ',' << 1 + 0.5 * i + ((i * 37) % 11 - 5) * 0.1 << '\n';
  const std::string tag = std::to_string(reps);
  const std::string head = "parms a b;\ny = a + b*x;\nfit y / data=line outs=cov;\nsolve y / data=line sdata=cov random=" +
                           tag + " seed=1";
  std::ofstream(f.dir / ("mc" + tag + "out.mdl")) << head << " out=mc;\n";
  std::ofstream(f.dir / ("mc" + tag + ".mdl")) << head << ";\n";
  f.made[-reps] = true;
}

// Runs the program `name` in the folder; the peak resident bytes, or -1.
double runpeak(const std::string& name, double* seconds) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(folder().dir.c_str()) != 0) _exit(120);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    execl(OMBRIX_CLI, OMBRIX_CLI, name.c_str(), "--quiet", static_cast<char*>(nullptr));
    _exit(121);
  }
  int status = 0;
  struct rusage use {};
  wait4(pid, &status, 0, &use);
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return static_cast<double>(use.ru_maxrss) * 1024.0;
}

void report(benchmark::State& state, const std::string& name, int64_t rows) {
  double peak = 0, seconds = 0;
  for (auto _ : state) {
    const double p = runpeak(name, &seconds);
    state.SetIterationTime(seconds);
    if (p < 0) state.SkipWithError("the run failed");
    peak = std::max(peak, p);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["peak_bytes"] = peak;
}

// Arguments: observations, and 1 for OUT=.
void BM_SolveOutPeak(benchmark::State& state) {
  const int64_t rows = state.range(0);
  makesolve(rows);
  report(state, "solve" + std::to_string(rows) + (state.range(1) != 0 ? "out" : "") + ".mdl", rows);
}

// Arguments: replications, and 1 for OUT=; 20 rows a replication.
void BM_MonteCarloOutPeak(benchmark::State& state) {
  const int64_t reps = state.range(0);
  makemontecarlo(reps);
  report(state, "mc" + std::to_string(reps) + (state.range(1) != 0 ? "out" : "") + ".mdl", 20 * (reps + 1));
}

BENCHMARK(BM_SolveOutPeak)
    ->Args({200000, 0})
    ->Args({200000, 1})
    ->Args({2000000, 0})
    ->Args({2000000, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_MonteCarloOutPeak)
    ->Args({5000, 0})
    ->Args({5000, 1})
    ->Args({50000, 0})
    ->Args({50000, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
