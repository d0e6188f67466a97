// Compile and derivative set-up of large simultaneous models, as a solve
// asks for them: the program text compiled, put in solve mode, and the
// Jacobian pattern of every residual with respect to every variable asked
// for (then one execution with derivatives, as a solve's iteration runs
// it).  Two shapes, at 1e2 to 1e5 equations:
//  - the chain  y0 = x + 0.5 y1;  yk = 0.5 y(k-1) + 0.1 x;
//  - k copies of a small closed macroeconomic model of 7 equations, each
//    copy's output linked to the next copy's by one variable.
// Counters: the parts' times (seconds, wall and processor), the Jacobian's
// entries, and the memory the set-up takes at its peak (MB, measured in a
// forked process: its resident-set peak less its size at the start, after
// the heap's free memory is given back); from 1e3 on, "x_cpu_of_tenth" and
// "x_mem_of_tenth", the processor time (compile and Jacobian) and the peak
// memory as multiples of the same model's at a tenth of the size in the
// same run (10 for growth in proportion to the model).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <utility>

#include "benchutil.h"
#include "kelpix.h"
#include "zvprogram.h"

namespace {

std::string chainmodel(int64_t n) {
  std::string s = "y0 = x + 0.5 * y1;\n";
  for (int64_t k = 1; k < n; ++k) s += benchutil::joined("y", std::to_string(k), " = 0.5 * y", std::to_string(k - 1), " + 0.1 * x;\n");
  return s;
}

// Copy j of the model (its names suffixed _j); gnp_j reads gnp of copy
// j - 1 (the last copy for the first): one simultaneous system.
std::string stackedmodel(int64_t equations) {
  const int64_t copies = std::max<int64_t>(equations / 7, 1);
  std::string s = "parms a0 a1 a2 a3 b0 b1 b2 b3 c0 c1 c2 c3 link;\n";
  for (int64_t j = 0; j < copies; ++j) {
    const std::string t = benchutil::joined("_", std::to_string(j));
    const std::string prev = benchutil::joined("_", std::to_string(j == 0 ? copies - 1 : j - 1));
    s += "consump" + t + " = a0 + a1 * corpprof" + t + " + a2 * lag(corpprof" + t + ") + a3 * wages" + t + ";\n";
    s += "invest" + t + " = b0 + b1 * corpprof" + t + " + b2 * lag(corpprof" + t + ") + b3 * lag(capital" + t + ");\n";
    s += "privwage" + t + " = c0 + c1 * gnp" + t + " + c2 * lag(gnp" + t + ") + c3 * trend;\n";
    s += "wages" + t + " = privwage" + t + " + govwage" + t + ";\n";
    s += "gnp" + t + " = consump" + t + " + invest" + t + " + govexp" + t + " - taxes" + t + " + link * gnp" + prev + ";\n";
    s += "corpprof" + t + " = gnp" + t + " - taxes" + t + " - privwage" + t + ";\n";
    s += "capital" + t + " = invest" + t + " + lag(capital" + t + ");\n";
  }
  return s;
}

// The equation variables of a program (every symbol with a RESID. partner).
void equations(omb::ZvProgram* p, const std::string& text, omb::ZvSymList* rows, omb::ZvSymList* cols) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t eq = text.find(" = ", at);
    const size_t end = text.find('\n', at);
    if (eq != std::string::npos && eq < end && text.compare(at, 6, "parms ") != 0) {
      const std::string name = text.substr(at, eq - at);
      const std::string resid = "RESID." + name;
      omb::ZvSymbol* v = p->find(p, name.data(), static_cast<int64_t>(name.size()), 0);
      omb::ZvSymbol* r = p->find(p, resid.data(), static_cast<int64_t>(resid.size()), 0);
      if (v != nullptr && r != nullptr) {
        p->append(p, cols, v);
        p->append(p, rows, r);
      }
    }
    at = end == std::string::npos ? text.size() : end + 1;
  }
}

using benchutil::cpuseconds;

struct Timing {
  double compile = 0, jacobian = 0, run = 0;
  double compilecpu = 0, jacobiancpu = 0;
  uint32_t entries = 0;
  bool ok = false;
};

Timing setup(const std::string& text) {
  using clock = std::chrono::steady_clock;
  Timing t;
  const auto t0 = clock::now();
  const double c0 = cpuseconds();
  omb::ZvProgram* p = kelpix::kelpixcompile(text, 1, nullptr, nullptr);
  if (p == nullptr) return t;
  const auto t1 = clock::now();
  const double c1 = cpuseconds();
  omb::ZvOptionRecord option{};
  option.code = -10;  // solving
  p->option(p, &option, 2, 0);
  omb::ZvSymList rows{}, cols{};
  p->initlist(p, &rows, 16);
  p->initlist(p, &cols, 16);
  equations(p, text, &rows, &cols);
  omb::ZvDerivRequest req{};
  req.functions = &rows;
  req.variables = &cols;
  t.ok = p->derivatives(p, &req, 0) == 0;
  const auto t2 = clock::now();
  const double c2 = cpuseconds();
  omb::FitExecRequest run{};
  run.derivlevel = 1;
  run.count = 1;
  run.self56 = &run.odebase;
  omb::ZvResetRecord reset{};
  p->reset(p, 0, &reset);
  p->run(p, &run);
  const auto t3 = clock::now();
  t.entries = req.pattern.entries.count;
  t.compile = std::chrono::duration<double>(t1 - t0).count();
  t.jacobian = std::chrono::duration<double>(t2 - t1).count();
  t.run = std::chrono::duration<double>(t3 - t2).count();
  t.compilecpu = c1 - c0;
  t.jacobiancpu = c2 - c1;
  p->freelist(p, &req.pattern.rows);
  p->freelist(p, &req.pattern.columns);
  p->freelist(p, &req.pattern.entries);
  p->freelist(p, &rows);
  p->freelist(p, &cols);
  kelpix::kelpixfree(p);
  return t;
}

long residentkb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The process's peak resident size in kB since the last reset of it (the
// kernel's high-water mark), or -1.
long peakkb() {
  long kb = -1;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr)
      if (std::sscanf(line, "VmHWM: %ld", &kb) == 1) break;
    std::fclose(f);
  }
  return kb;
}

// Starts the high-water mark of the resident size afresh at the current
// size: a forked child inherits its parent's, which an earlier, larger case
// of the same run has raised.  False where the kernel cannot.
bool resetpeak() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// The set-up's peak memory in MB, in a child process; negative on failure.
double peakmb(const std::string& text) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    close(fds[0]);
    // the heap's free memory is resident and would be reused unseen: give
    // it back first
    malloc_trim(0);
    double mb = -1;
    if (resetpeak()) {
      const long start = residentkb();
      setup(text);
      const long peak = peakkb();
      if (peak >= 0) mb = static_cast<double>(peak - start) / 1024.0;
    }
    if (write(fds[1], &mb, sizeof mb) != sizeof mb) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  double mb = -1;
  if (read(fds[0], &mb, sizeof mb) != sizeof mb) mb = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return mb;
}

// Processor seconds and peak MB of each model and size run so far.
struct Figures {
  double cpu = 0, mb = 0;
};
std::map<std::pair<std::string, int64_t>, Figures>& figures() {
  static std::map<std::pair<std::string, int64_t>, Figures> f;
  return f;
}

void scale(benchmark::State& state, const std::string& family, const std::string& text) {
  Timing sum;
  int64_t n = 0;
  for (auto _ : state) {
    const Timing t = setup(text);
    if (!t.ok) {
      state.SkipWithError("the Jacobian request failed");
      return;
    }
    sum.compile += t.compile;
    sum.jacobian += t.jacobian;
    sum.run += t.run;
    sum.compilecpu += t.compilecpu;
    sum.jacobiancpu += t.jacobiancpu;
    sum.entries = t.entries;
    ++n;
  }
  if (n == 0) return;
  state.counters["compile_s"] = sum.compile / static_cast<double>(n);
  state.counters["jacobian_s"] = sum.jacobian / static_cast<double>(n);
  state.counters["run_ms"] = 1e3 * sum.run / static_cast<double>(n);
  state.counters["compile_cpu_s"] = sum.compilecpu / static_cast<double>(n);
  state.counters["jacobian_cpu_s"] = sum.jacobiancpu / static_cast<double>(n);
  state.counters["entries"] = sum.entries;
  const double mb = peakmb(text);
  state.counters["peak_MB"] = mb;
  const int64_t size = state.range(0);
  const Figures now{(sum.compilecpu + sum.jacobiancpu) / static_cast<double>(n), mb};
  figures()[{family, size}] = now;
  if (const auto tenth = figures().find({family, size / 10}); size % 10 == 0 && tenth != figures().end()) {
    state.counters["x_cpu_of_tenth"] = now.cpu / tenth->second.cpu;
    state.counters["x_mem_of_tenth"] = now.mb / tenth->second.mb;
  }
  state.SetComplexityN(size);
}

void BM_ScaleChain(benchmark::State& state) { scale(state, "chain", chainmodel(state.range(0))); }
BENCHMARK(BM_ScaleChain)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)
    ->Iterations(1)->Complexity(benchmark::oN);

void BM_ScaleStackedModel(benchmark::State& state) { scale(state, "stacked", stackedmodel(state.range(0))); }
BENCHMARK(BM_ScaleStackedModel)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)
    ->Iterations(1)->Complexity(benchmark::oN);

}  // namespace
