// Random-intercept fits from the command line against the closed form of
// the same model's marginal likelihood.  The panels hold 1e4 and 1e5 rows,
// ten observations per subject, y = 1 + 0.5 x + u + e with u ~ N(0, 0.64)
// and e ~ N(0, 1); the program fits a, b, s2u and the residual variance s2e
// by adaptive quadrature at the default convergence criterion.
//
// The reference fit uses the closed form: per subject the covariance of y
// is compound symmetric, s2e (I + lambda 11'), so for a given lambda =
// s2u / s2e the estimates of (a, b) are generalized least squares and s2e
// is the generalized residual sum of squares over N; -log L is a function
// of lambda alone, minimized by golden section.  Reported: wall time of the
// command (BM_RfxFit, per thread count, with the CPU seconds of its
// threads) and of the reference (BM_RfxClosedForm), and for the fit the gap
// of its negative log-likelihood above the reference's optimum.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kPerSubject = 10;

struct Panel {
  fs::path dir;  // panel.csv and rfx.mdl
  std::vector<std::vector<std::pair<double, double>>> subjects;
  int64_t nobs = 0;
};

// The panel of `rows` rows, written once per process.
const Panel& panel(int64_t rows) {
  static std::map<int64_t, Panel> made;
  auto it = made.find(rows);
  if (it != made.end()) return it->second;
  Panel p;
  char tmpl[] = "/tmp/ombrfxbenchXXXXXX";
  p.dir = mkdtemp(tmpl);
  std::mt19937_64 gen(20261216 + static_cast<uint64_t>(rows));
  std::normal_distribution<double> n01;
  std::ofstream csv(p.dir / "panel.csv");
  csv << "id,x,y\n";
  char line[128];
  for (int64_t s = 0; s < rows / kPerSubject; ++s) {
    const double u = 0.8 * n01(gen);
    std::vector<std::pair<double, double>> obs;
    for (int k = 0; k < kPerSubject; ++k) {
      const double x = n01(gen), y = 1.0 + 0.5 * x + u + n01(gen);
      // Written to round-trip: the fit reads the values the reference uses.
      std::snprintf(line, sizeof line, "%lld,%.17g,%.17g\n", static_cast<long long>(s + 1), x, y);
      csv << line;
      obs.emplace_back(x, y);
      ++p.nobs;
    }
    p.subjects.push_back(std::move(obs));
  }
  std::ofstream(p.dir / "rfx.mdl") << "parms a 1 b 1 s2u 0.5 s2e 0.5;\ny = a + u + b * x;\nh.y = s2e;\n"
                                      "random u ~ normal(s2u) / subject=id;\nfit y / data=panel;\n";
  return made.emplace(rows, std::move(p)).first->second;
}

// -log L at lambda with (a, b) and s2e profiled out.
double profile(const Panel& p, double lambda) {
  double m00 = 0, m01 = 0, m11 = 0, c0 = 0, c1 = 0;
  for (const auto& s : p.subjects) {
    const double n = double(s.size()), k = lambda / (1 + n * lambda);
    double sx = 0, sy = 0;
    for (auto [x, y] : s) {
      m01 += x;
      m11 += x * x;
      c0 += y;
      c1 += x * y;
      sx += x;
      sy += y;
    }
    m00 += n - k * n * n;
    m01 -= k * n * sx;
    m11 -= k * sx * sx;
    c0 -= k * n * sy;
    c1 -= k * sx * sy;
  }
  const double det = m00 * m11 - m01 * m01;
  const double a = (m11 * c0 - m01 * c1) / det, b = (m00 * c1 - m01 * c0) / det;
  double q = 0, logdet = 0;
  for (const auto& s : p.subjects) {
    const double n = double(s.size()), k = lambda / (1 + n * lambda);
    double sr = 0, srr = 0;
    for (auto [x, y] : s) {
      const double r = y - a - b * x;
      sr += r;
      srr += r * r;
    }
    q += srr - k * sr * sr;
    logdet += std::log(1 + n * lambda);
  }
  const double nobs = double(p.nobs);
  return 0.5 * (nobs * std::log(2 * std::acos(-1.0)) + nobs * std::log(q / nobs) + logdet + nobs);
}

// The closed form's optimum: golden section on lambda.
double closedoptimum(const Panel& p) {
  const double g = (std::sqrt(5.0) - 1) / 2;
  double lo = 1e-6, hi = 20.0;
  double m1 = hi - g * (hi - lo), m2 = lo + g * (hi - lo);
  double f1 = profile(p, m1), f2 = profile(p, m2);
  for (int i = 0; i < 80; ++i) {
    if (f1 < f2) {
      hi = m2;
      m2 = m1;
      f2 = f1;
      m1 = hi - g * (hi - lo);
      f1 = profile(p, m1);
    } else {
      lo = m1;
      m1 = m2;
      f1 = f2;
      m2 = lo + g * (hi - lo);
      f2 = profile(p, m2);
    }
  }
  return std::min(f1, f2);
}

// The last fit's negative log-likelihood from its ConvCrit table (the CSV
// output the command writes beside the program).
double fitnegll(const fs::path& dir) {
  std::ifstream in(dir / "rfx-1-ConvCrit-Random_Effects.csv");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Negative Log Likelihood,", 0) == 0) return std::stod(line.substr(line.find(',') + 1));
  return NAN;
}

void BM_RfxFit(benchmark::State& state) {
  const Panel& p = panel(state.range(0));
  const std::string threads = std::to_string(state.range(1));
  double peak = 0, user = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(p.dir.c_str()) != 0) _exit(120);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      execl(OMBRIX_CLI, OMBRIX_CLI, "rfx.mdl", "--output", "csv", "--quiet", "--threads", threads.c_str(),
            static_cast<char*>(nullptr));
      _exit(121);
    }
    int status = 0;
    struct rusage use {};
    wait4(pid, &status, 0, &use);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    peak = std::max(peak, static_cast<double>(use.ru_maxrss) * 1024.0);
    user = double(use.ru_utime.tv_sec) + 1e-6 * double(use.ru_utime.tv_usec);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the fit failed");
  }
  state.counters["peak_bytes"] = peak;
  // CPU seconds of the command's threads: on a loaded machine the wall time
  // waits for cores, this does not.
  state.counters["user_s"] = user;
  state.counters["obs"] = double(p.nobs);
  state.counters["negll_gap"] = fitnegll(p.dir) - closedoptimum(p);
}

void BM_RfxClosedForm(benchmark::State& state) {
  const Panel& p = panel(state.range(0));
  double best = 0;
  for (auto _ : state) {
    best = closedoptimum(p);
    benchmark::DoNotOptimize(best);
  }
  state.counters["obs"] = double(p.nobs);
  state.counters["negll"] = best;
}

BENCHMARK(BM_RfxClosedForm)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RfxFit)
    ->Args({10000, 1})
    ->Args({10000, 4})
    ->Args({100000, 1})
    ->Args({100000, 3})
    ->Args({100000, 4})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
