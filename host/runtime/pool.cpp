// Pools: independent arenas whose release frees every block still in them.
//
// Each block carries a header of one cache line linking it into its pool's
// list, so a free is O(1) and the user area starts on a cache line: records
// that several threads write side by side (one per task or sub-task) then
// share no line with the allocation before or after them.  Allocation is
// thread-safe (one mutex per pool).  A process-wide failure injector lets
// tests make the k-th allocation (or pool creation) fail.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "hostimpl.h"

namespace ombhost {
namespace {

constexpr uint64_t kBlockMagic = 0x6b636f6c426d626full;  // "ombBlock"
constexpr uint64_t kMaxBlock = uint64_t{1} << 46;

constexpr uint64_t kLine = 64;

struct alignas(kLine) BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;
  uint64_t bytes;
  uint64_t check;  // kBlockMagic ^ address of the owning pool
};
static_assert(sizeof(BlockHeader) == kLine);

struct PoolImpl {
  ZvPool pub{};
  std::mutex mutex;
  BlockHeader* head = nullptr;
  int64_t blocks = 0;
  int64_t bytes = 0;
  std::string name;
};

std::atomic<int64_t> g_livepools{0};

FailPlan g_allocfail;
FailPlan g_poolfail;

PoolImpl* impl(ZvPool* pool) { return static_cast<PoolImpl*>(pool->head.hostdata); }

BlockHeader* headerof(PoolImpl* pool, void* block) {
  auto* h = reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - sizeof(BlockHeader));
  if (h->check != (kBlockMagic ^ reinterpret_cast<uintptr_t>(pool))) return nullptr;
  return h;
}

// A new unlinked block of `bytes`, or null.
BlockHeader* rawblock(PoolImpl* pool, uint64_t bytes) {
  if (bytes > kMaxBlock || g_allocfail.fail()) return nullptr;
  const uint64_t total = (sizeof(BlockHeader) + bytes + kLine - 1) & ~(kLine - 1);
  auto* h = static_cast<BlockHeader*>(std::aligned_alloc(kLine, total));
  if (h == nullptr) return nullptr;
  h->prev = h->next = nullptr;
  h->bytes = bytes;
  h->check = kBlockMagic ^ reinterpret_cast<uintptr_t>(pool);
  return h;
}

void link(PoolImpl* pool, BlockHeader* h) {  // under pool->mutex
  h->prev = nullptr;
  h->next = pool->head;
  if (pool->head != nullptr) pool->head->prev = h;
  pool->head = h;
  ++pool->blocks;
  pool->bytes += static_cast<int64_t>(h->bytes);
}

void unlink(PoolImpl* pool, BlockHeader* h) {  // under pool->mutex
  if (h->prev != nullptr) h->prev->next = h->next;
  else pool->head = h->next;
  if (h->next != nullptr) h->next->prev = h->prev;
  --pool->blocks;
  pool->bytes -= static_cast<int64_t>(h->bytes);
  h->check = 0;
}

void* poolalloc(ZvPool* p, uint64_t bytes, uint32_t flags) {
  if (p == nullptr) return nullptr;
  PoolImpl* pool = impl(p);
  BlockHeader* h = rawblock(pool, bytes);
  if (h == nullptr) return nullptr;
  if ((flags & omb::kZvZeroFill) != 0) std::memset(h + 1, 0, bytes);
  std::lock_guard<std::mutex> lock(pool->mutex);
  link(pool, h);
  return h + 1;
}

ZvStatus poolfree(ZvPool* p, void* block) {
  if (p == nullptr) return omb::kZvBadArgument;
  if (block == nullptr) return omb::kZvOk;
  PoolImpl* pool = impl(p);
  BlockHeader* h = headerof(pool, block);
  if (h == nullptr) return omb::kZvBadArgument;  // not a live block of this pool
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    unlink(pool, h);
  }
  std::free(h);
  return omb::kZvOk;
}

void* poolresize(ZvPool* p, void* block, uint64_t bytes, uint64_t) {
  if (p == nullptr) return nullptr;
  if (block == nullptr) return poolalloc(p, bytes, omb::kZvZeroFill);
  PoolImpl* pool = impl(p);
  BlockHeader* old = headerof(pool, block);
  if (old == nullptr) return nullptr;
  BlockHeader* h = rawblock(pool, bytes);
  if (h == nullptr) return nullptr;  // the old block stays valid
  uint64_t keep = old->bytes < bytes ? old->bytes : bytes;
  std::memcpy(h + 1, old + 1, keep);
  std::memset(reinterpret_cast<char*>(h + 1) + keep, 0, bytes - keep);
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    unlink(pool, old);
    link(pool, h);
  }
  std::free(old);
  return h + 1;
}

ZvStatus poolrelease(ZvPool* p) {
  if (p == nullptr) return omb::kZvBadArgument;
  PoolImpl* pool = impl(p);
  for (BlockHeader* h = pool->head; h != nullptr;) {
    BlockHeader* next = h->next;
    h->check = 0;
    std::free(h);
    h = next;
  }
  delete pool;
  g_livepools.fetch_sub(1);
  return omb::kZvOk;
}

}  // namespace

ZvPool* hostnewpool(ZvHost*, const void*, ZvMessages*, const char* name) {
  if (g_poolfail.fail()) return nullptr;
  auto* pool = new (std::nothrow) PoolImpl;
  if (pool == nullptr) return nullptr;
  pool->pub.head.kind = kKindPool;
  pool->pub.head.hostdata = pool;
  pool->pub.release = poolrelease;
  pool->pub.alloc = poolalloc;
  pool->pub.free = poolfree;
  pool->pub.resize = poolresize;
  if (name != nullptr) pool->name = name;
  g_livepools.fetch_add(1);
  return &pool->pub;
}

void hostfailallocations(int64_t after, int64_t count) { g_allocfail.set(after, count); }
void hostfailpoolcreation(int64_t after, int64_t count) { g_poolfail.set(after, count); }

int64_t hostpoolblocks(ZvPool* p) {
  PoolImpl* pool = impl(p);
  std::lock_guard<std::mutex> lock(pool->mutex);
  return pool->blocks;
}

int64_t hostpoolbytes(ZvPool* p) {
  PoolImpl* pool = impl(p);
  std::lock_guard<std::mutex> lock(pool->mutex);
  return pool->bytes;
}

int64_t hostlivepools() { return g_livepools.load(); }

}  // namespace ombhost
