// What several benchmarks share: a pool over the C heap for the library's
// allocations without a host, the process's processor time, and hashes of
// what a benchmark computed, checked against those recorded when its
// figures were first taken, that show whether a change kept it bit for bit.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "include/zvhost.h"

namespace benchutil {

// Text joined from its pieces (8-bit texts or strings) by appending them in
// turn.  The benchmarks build their names and programs with it: a chain that
// starts `"x" + std::to_string(k)` inserts into the number's string, which
// GCC 12 at -O3 takes for an overlapping copy (-Wrestrict) that cannot occur.
template <class... Pieces>
std::string joined(const Pieces&... pieces) {
  std::string s;
  (s.append(pieces), ...);
  return s;
}

// Runs `program` with `args` in the folder `dir` as a child process whose
// output is thrown away, its address space capped at `limitgb` GB (0: no
// cap): the run's wall time in seconds, negative when it failed, and in
// `peakmb` the child's peak resident memory in MB.  A forked child starts
// with the parent's resident pages, which count in its peak: the heap's free
// memory is given back first.
inline double runchild(const char* program, const std::string& dir, const std::vector<std::string>& args,
                       uint64_t limitgb, double* peakmb) {
  std::vector<char*> argv{const_cast<char*>(program)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  malloc_trim(0);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (limitgb > 0) {
      const rlimit limit{limitgb << 30, limitgb << 30};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (chdir(dir.c_str()) != 0) _exit(120);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    execv(program, argv.data());
    _exit(121);
  }
  int status = 0;
  struct rusage use {};
  wait4(pid, &status, 0, &use);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *peakmb = static_cast<double>(use.ru_maxrss) / 1024.0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1.0;
}

// A pool over the C heap, 32-byte aligned, zero-filled on request.
struct HeapPool {
  omb::ZvPool pool{};
  HeapPool() {
    pool.alloc = [](omb::ZvPool*, uint64_t bytes, uint32_t flags) -> void* {
      void* block = std::aligned_alloc(32, (bytes + 31) / 32 * 32 + 32);
      if (block != nullptr && (flags & omb::kZvZeroFill) != 0) std::memset(block, 0, bytes);
      return block;
    };
    pool.free = [](omb::ZvPool*, void* block) -> omb::ZvStatus {
      std::free(block);
      return omb::ZvStatus{};
    };
  }
};

// Processor time of the whole process in seconds: on a shared machine the
// wall-clock ratios move with the load, these much less.
inline double cpuseconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// FNV-1a over a permutation (or labels).
inline uint64_t permhash(const int32_t* perm, size_t n) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < n; ++i) {
    auto x = static_cast<uint32_t>(perm[i]);
    for (int b = 0; b < 4; ++b, x >>= 8) h = (h ^ (x & 0xffu)) * 1099511628211ull;
  }
  return h;
}

// A hash recorded by the benchmark's two arguments.
struct Recorded {
  int64_t a, b;
  uint64_t hash;
};

// Labels the run with `prefix` and the hash, and marks it an error, saying
// `differs`, when the hash recorded for its arguments (a, b) is another.
template <size_t N>
void checkrecorded(benchmark::State& state, const std::string& prefix, const Recorded (&recorded)[N], int64_t a,
                   int64_t b, uint64_t hash, const char* differs) {
  char hex[24];
  std::snprintf(hex, sizeof hex, " %016llx", static_cast<unsigned long long>(hash));
  state.SetLabel(prefix + hex);
  for (const Recorded& r : recorded)
    if (r.a == a && r.b == b && r.hash != hash) state.SkipWithError(differs);
}

}  // namespace benchutil
