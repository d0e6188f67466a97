// A counting pool and a stand-in solver handle for the ordering drivers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "include/zvhost.h"
#include "sparse/order/order.h"

namespace omb::test {

// A pool that counts live blocks and can refuse one allocation.
struct CountingPool {
  ZvPool pool{};
  int64_t live = 0;
  int64_t calls = 0;
  int64_t refuse_at = -1;  // this allocation (counted from 0) fails
  CountingPool() {
    pool.alloc = [](ZvPool* p, uint64_t bytes, uint32_t) -> void* {
      auto* self = reinterpret_cast<CountingPool*>(p);
      if (self->calls++ == self->refuse_at) return nullptr;
      ++self->live;
      return std::malloc(bytes);
    };
    pool.free = [](ZvPool* p, void* block) -> ZvStatus {
      if (block != nullptr) {
        --reinterpret_cast<CountingPool*>(p)->live;
        std::free(block);
      }
      return ZvStatus{};
    };
  }
};

// The leading fields of the solver handle in their order: pool, message
// object, kind (option 1), ordering method (option 7), threads (option 0),
// domain-labelling flag (option 2).
struct FakeSolver {
  ZvPool* pool = nullptr;
  void* messages = nullptr;
  int32_t kind = 1;
  int32_t method = -1;
  int32_t threads = 1;
  uint32_t domainflag = 0;
  SpsSolver* handle() { return reinterpret_cast<SpsSolver*>(this); }
};
static_assert(offsetof(FakeSolver, kind) == omb::order::kOrdSolverKindOffset);
static_assert(offsetof(FakeSolver, domainflag) == omb::order::kOrdSolverDomainOffset);

}  // namespace omb::test
