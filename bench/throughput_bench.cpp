// The headline system: three linear equations with ten regressors each and
// fourteen instruments, fitted by 3SLS on 1e5 and 1e6 generated rows, on one
// thread and on every core.  Reported per run: seconds per million
// observations for the whole run, and for the run beyond reading the data
// (the passes); the first-pass CSV parse rate in MB/s on the run's threads,
// measured by opening the same file in this process; the peak resident
// memory.  The generated files are removed when the process ends.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "benchutil.h"
#include "hostdata.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRegressors = 10;
constexpr int kInstruments = 4;
constexpr int kEquations = 3;

struct DataSet {
  fs::path dir;
  int64_t bytes = 0;
  std::map<int32_t, double> parseseconds;  // the in-process open by threads, measured once
};

// Every data set made, removed with the process.
struct Made {
  std::map<int64_t, DataSet> sets;
  ~Made() {
    for (const auto& [rows, ds] : sets) {
      std::error_code ec;
      fs::remove_all(ds.dir, ec);
    }
  }
};

int32_t allthreads() { return static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency())); }

// Opens the file of `ds` on `threads` threads: the best of three.
double parseseconds(DataSet& ds, int32_t threads) {
  if (auto it = ds.parseseconds.find(threads); it != ds.parseseconds.end()) return it->second;
  double best = 0;
  ombhost::CsvOptions opt;
  opt.threads = threads;
  for (int k = 0; k < 3; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    std::string error;
    auto in = ombhost::opencsv((ds.dir / "sys.csv").string(), opt, &error);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (in == nullptr) std::fprintf(stderr, "%s\n", error.c_str());
    if (k == 0 || s < best) best = s;
  }
  // A forked child starts with this process's pages, which count towards
  // its peak: give back what the opens left in the heap.
  malloc_trim(0);
  return ds.parseseconds[threads] = best;
}

// The data and program of `rows` observations, written once per process.
DataSet& dataset(int64_t rows) {
  static Made made;
  auto it = made.sets.find(rows);
  if (it != made.sets.end()) return it->second;
  DataSet ds;
  const std::string tmpl = "/tmp/ombthroughXXXXXX";
  std::string name = tmpl;
  ds.dir = mkdtemp(name.data());
  std::mt19937_64 gen(20261215 + static_cast<uint64_t>(rows));
  std::normal_distribution<double> n01;
  {
    std::ofstream csv(ds.dir / "sys.csv", std::ios::binary);
    std::string line;
    for (int j = 0; j < kRegressors; ++j) line += benchutil::joined("x", std::to_string(j), ",");
    for (int j = 0; j < kInstruments; ++j) line += benchutil::joined("z", std::to_string(j), ",");
    line += "y0,y1,y2\n";
    csv << line;
    char buf[32];
    auto put = [&](double v, char end) {
      auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 10);
      line.append(buf, r.ptr);
      line.push_back(end);
    };
    double x[kRegressors], z[kInstruments];
    for (int64_t t = 0; t < rows; ++t) {
      line.clear();
      for (double& v : z) v = n01(gen);
      for (int j = 0; j < kRegressors; ++j) x[j] = n01(gen) + 0.3 * z[j % kInstruments];
      for (double v : x) put(v, ',');
      for (double v : z) put(v, ',');
      for (int e = 0; e < kEquations; ++e) {
        double y = 1.0 + e;
        for (int j = 0; j < kRegressors; ++j) y += 0.1 * (j + 1 + e) * x[j];
        put(y + n01(gen), e + 1 < kEquations ? ',' : '\n');
      }
      csv << line;
    }
  }
  std::ofstream p(ds.dir / "3sls.mdl");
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
  for (int j = 0; j < kInstruments; ++j) p << " z" << j;
  p << ";\nfit y0 y1 y2 / 3sls data=sys;\n";
  p.close();
  ds.bytes = static_cast<int64_t>(fs::file_size(ds.dir / "sys.csv"));
  return made.sets.emplace(rows, std::move(ds)).first->second;
}

// The first pass over the file on 1 thread and on every core (0).
void BM_CsvFirstPass(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const int32_t threads = state.range(1) > 0 ? static_cast<int32_t>(state.range(1)) : allthreads();
  const fs::path file = dataset(rows).dir / "sys.csv";
  const double bytes = static_cast<double>(fs::file_size(file));
  ombhost::CsvOptions opt;
  opt.threads = threads;
  for (auto _ : state) {
    std::string error;
    auto in = ombhost::opencsv(file.string(), opt, &error);
    if (in == nullptr) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(in);
  }
  malloc_trim(0);
  state.counters["threads"] = threads;
  state.counters["MB_per_s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Headline3sls(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const int64_t threads = state.range(1) > 0 ? state.range(1) : allthreads();
  DataSet& ds = dataset(rows);
  const double parse = parseseconds(ds, static_cast<int32_t>(threads));
  const std::string nthreads = std::to_string(threads);
  double peak = 0, seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(ds.dir.c_str()) != 0) _exit(120);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      execl(OMBRIX_CLI, OMBRIX_CLI, "3sls.mdl", "--quiet", "--threads", nthreads.c_str(), static_cast<char*>(nullptr));
      _exit(121);
    }
    int status = 0;
    struct rusage use {};
    wait4(pid, &status, 0, &use);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    peak = std::max(peak, static_cast<double>(use.ru_maxrss) * 1024.0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the fit failed");
  }
  const double millions = static_cast<double>(rows) / 1e6;
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["s_per_Mobs"] = seconds / millions;
  state.counters["s_per_Mobs_beyond_parse"] = (seconds - parse) / millions;
  state.counters["parse_MB_per_s"] = static_cast<double>(ds.bytes) / 1e6 / parse;
  state.counters["peak_bytes"] = peak;
  state.counters["binary_bytes"] = static_cast<double>(rows) * (kRegressors + kInstruments + kEquations + 1) * 8;
}

BENCHMARK(BM_CsvFirstPass)
    ->Args({100000, 1})
    ->Args({100000, 0})
    ->Args({1000000, 1})
    ->Args({1000000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
// 0 threads: every core.
BENCHMARK(BM_Headline3sls)
    ->Args({100000, 1})
    ->Args({100000, 0})
    ->Args({1000000, 1})
    ->Args({1000000, 0})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kSecond);

}  // namespace
