// The optimizer's pool and its bridge to the packed-inverse workspace.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "opt/optint.h"

namespace omb {

// ---------------------------------------------------------------------------
// Pool: zero-filled blocks released together.
// ---------------------------------------------------------------------------
struct OptPool {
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
  pool->blocks.push_back(block);
  return block;
}

void optpoolfree(OptPool* pool, void* block) {
  if (pool == nullptr || block == nullptr) return;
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

}  // namespace omb::optla
