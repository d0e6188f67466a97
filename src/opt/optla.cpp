// The optimizer's pool and its bridge to the packed-inverse workspace.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "opt/optint.h"

namespace omb {

// ---------------------------------------------------------------------------
// Pool: zero-filled blocks released together.  Optimizers of one problem that
// run at once on their own threads (grid workers, random-effects subjects)
// share a pool, and some work storage is made on first use, so allocating
// and returning blocks is serialised.
// ---------------------------------------------------------------------------
struct OptPool {
  std::mutex lock;
  std::vector<void*> blocks;
};

OptPool* optpoolnew() { return new (std::nothrow) OptPool(); }

void optpooldel(OptPool* pool) {
  if (pool == nullptr) return;
  for (void* b : pool->blocks) std::free(b);
  delete pool;
}

void* optpoolalloc(OptPool* pool, size_t bytes) {
  if (pool == nullptr || bytes == 0) return nullptr;
  void* block = std::calloc(1, bytes);
  if (block == nullptr) return nullptr;
  try {
    const std::lock_guard<std::mutex> guard(pool->lock);
    pool->blocks.push_back(block);
  } catch (...) {
    std::free(block);
    return nullptr;
  }
  return block;
}

void optpoolfree(OptPool* pool, void* block) {
  if (pool == nullptr || block == nullptr) return;
  const std::lock_guard<std::mutex> guard(pool->lock);
  auto it = std::find(pool->blocks.begin(), pool->blocks.end(), block);
  if (it == pool->blocks.end()) return;
  std::free(*it);
  pool->blocks.erase(it);
}

}  // namespace omb

namespace omb::optla {

namespace {
void* poolalloc(void* pool, uint64_t bytes) { return optpoolalloc(static_cast<OptPool*>(pool), size_t(bytes)); }
void poolrelease(void* pool, void* block) { optpoolfree(static_cast<OptPool*>(pool), block); }
}  // namespace

DlaPackInv* pinvnew(OptPool* pool, int32_t capacity, uint64_t caller, int32_t svd) {
  const DlaPool dpool{pool, poolalloc, poolrelease};
  uint32_t bytes = 0;
  return dlapackinvnew(&dpool, capacity, caller, &bytes, svd);
}

void pinvfree(OptPool* pool, DlaPackInv* ws) {
  if (pool == nullptr || ws == nullptr) return;
  const DlaPool dpool{pool, poolalloc, poolrelease};
  dlapackinvfree(&dpool, ws);
}

}  // namespace omb::optla
