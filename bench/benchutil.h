// What several benchmarks share: a pool over the C heap for the library's
// allocations without a host, the process's processor time, and a hash of
// an ordering that shows whether a change kept it bit for bit.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "include/zvhost.h"

namespace benchutil {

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

}  // namespace benchutil
