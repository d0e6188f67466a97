// Whole estimations from the command line: a synthetic system of three
// linear equations with ten regressors each on 1e6 observations, fitted by
// OLS and by 3SLS.  Reported: wall time of the run and the peak resident
// memory of the ombrix process.  The one-pass fit starts at the least-squares
// estimates (solved here from the data as generated), so it converges on its
// first objective evaluation and costs one pass plus the statistics: the
// ratio of a full fit to it is the price of the iterations.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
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
constexpr int kColumns = kRegressors + 1;  // the intercept first

// Solves the symmetric positive-definite system m b = r in place (b in r) by
// Cholesky; m holds the full square.
void solvenormal(std::array<double, kColumns * kColumns>& m, std::array<double, kColumns>& r) {
  for (int j = 0; j < kColumns; ++j) {
    double d = m[j * kColumns + j];
    for (int k = 0; k < j; ++k) d -= m[j * kColumns + k] * m[j * kColumns + k];
    d = std::sqrt(d);
    m[j * kColumns + j] = d;
    for (int i = j + 1; i < kColumns; ++i) {
      double v = m[i * kColumns + j];
      for (int k = 0; k < j; ++k) v -= m[i * kColumns + k] * m[j * kColumns + k];
      m[i * kColumns + j] = v / d;
    }
  }
  for (int i = 0; i < kColumns; ++i) {
    for (int k = 0; k < i; ++k) r[i] -= m[i * kColumns + k] * r[k];
    r[i] /= m[i * kColumns + i];
  }
  for (int i = kColumns - 1; i >= 0; --i) {
    for (int k = i + 1; k < kColumns; ++k) r[i] -= m[k * kColumns + i] * r[k];
    r[i] /= m[i * kColumns + i];
  }
}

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
    // Normal equations of each equation's least squares: one cross-product
    // of the regressors, one right-hand side per equation.
    std::array<double, kColumns * kColumns> xx{};
    std::array<std::array<double, kColumns>, kEquations> xy{};
    for (int t = 0; t < kObs; ++t) {
      for (double& v : z) v = n01(gen);
      for (int j = 0; j < kRegressors; ++j) x[j] = n01(gen) + 0.3 * z[j % 4];
      for (int j = 0; j < kRegressors; ++j) csv << x[j] << ",";
      for (double v : z) csv << v << ",";
      static_assert(kRegressors == 10, "one intercept and ten regressors per row");
      const double row[kColumns] = {1.0, x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7], x[8], x[9]};
      for (int i = 0; i < kColumns; ++i)
        for (int j = 0; j < kColumns; ++j) xx[i * kColumns + j] += row[i] * row[j];
      for (int e = 0; e < kEquations; ++e) {
        double y = 1.0 + e;
        for (int j = 0; j < kRegressors; ++j) y += 0.1 * (j + 1 + e) * x[j];
        y += n01(gen);
        for (int i = 0; i < kColumns; ++i) xy[e][i] += row[i] * y;
        csv << y << (e + 1 < kEquations ? "," : "\n");
      }
    }
    for (int e = 0; e < kEquations; ++e) {
      auto m = xx;
      solvenormal(m, xy[e]);
    }
    // start: true to give every parameter its least-squares estimate.
    auto program = [&](const std::string& name, const std::string& options, bool start = false) {
      std::ofstream p(d / name);
      p.precision(17);
      p << "parms";
      for (int e = 0; e < kEquations; ++e)
        for (int j = 0; j <= kRegressors; ++j) {
          p << " b" << e << "_" << j;
          if (start) p << " " << xy[e][j];
        }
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
    program("pass.mdl", "ols", true);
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
