// Whole estimations from the command line: a synthetic system of three
// linear equations with ten regressors each on 1e6 observations, fitted by
// OLS and by 3SLS.  Reported: wall time of the run and the peak resident
// memory of the ombrix process.  A fit with an iteration limit of 0 costs one
// objective pass plus the statistics: the ratio of a full fit to it is the
// price of the iterations.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int kObs = 1000000;
constexpr int kRegressors = 10;
constexpr int kEquations = 3;

// The data and program, written once per process into a scratch directory.
const fs::path& workdir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/ombfitbenchXXXXXX";
    fs::path d = mkdtemp(tmpl);
    std::mt19937_64 gen(20261214);
    std::normal_distribution<double> n01;
    std::ofstream csv(d / "sys.csv");
    csv.precision(10);
    for (int j = 0; j < kRegressors; ++j) csv << "x" << j << ",";
    for (int j = 0; j < 4; ++j) csv << "z" << j << ",";
    csv << "y0,y1,y2\n";
    double x[kRegressors], z[4];
    for (int t = 0; t < kObs; ++t) {
      for (double& v : z) v = n01(gen);
      for (int j = 0; j < kRegressors; ++j) x[j] = n01(gen) + 0.3 * z[j % 4];
      for (int j = 0; j < kRegressors; ++j) csv << x[j] << ",";
      for (double v : z) csv << v << ",";
      for (int e = 0; e < kEquations; ++e) {
        double y = 1.0 + e;
        for (int j = 0; j < kRegressors; ++j) y += 0.1 * (j + 1 + e) * x[j];
        csv << y + n01(gen) << (e + 1 < kEquations ? "," : "\n");
      }
    }
    auto program = [&](const std::string& name, const std::string& options) {
      std::ofstream p(d / name);
      p << "parms";
      for (int e = 0; e < kEquations; ++e)
        for (int j = 0; j <= kRegressors; ++j) p << " b" << e << "_" << j;
      p << ";\n";
      for (int e = 0; e < kEquations; ++e) {
        p << "y" << e << " = b" << e << "_0";
        for (int j = 0; j < kRegressors; ++j) p << " + b" << e << "_" << j + 1 << " * x" << j;
        p << ";\n";
      }
      p << "instruments";
      for (int j = 0; j < kRegressors; ++j) p << " x" << j;
      for (int j = 0; j < 4; ++j) p << " z" << j;
      p << ";\nfit y0 y1 y2 / " << options << " data=sys;\n";
    };
    program("ols.mdl", "ols");
    program("3sls.mdl", "3sls");
    program("pass.mdl", "ols maxiter=0");
    return d;
  }();
  return dir;
}

void fit(benchmark::State& state, const char* program) {
  const fs::path& dir = workdir();
  double peak = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(120);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      execl(OMBRIX_CLI, OMBRIX_CLI, program, "--quiet", static_cast<char*>(nullptr));
      _exit(121);
    }
    int status = 0;
    struct rusage use {};
    wait4(pid, &status, 0, &use);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    peak = std::max(peak, static_cast<double>(use.ru_maxrss) * 1024.0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the fit failed");
  }
  state.counters["peak_bytes"] = peak;
  state.counters["obs"] = kObs;
}

void BM_FitSystemOls(benchmark::State& state) { fit(state, "ols.mdl"); }
void BM_FitSystem3sls(benchmark::State& state) { fit(state, "3sls.mdl"); }
void BM_FitSystemOnePass(benchmark::State& state) { fit(state, "pass.mdl"); }

BENCHMARK(BM_FitSystemOnePass)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FitSystemOls)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FitSystem3sls)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
