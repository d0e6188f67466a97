// Memory from the host's pools.  Every block is zero-filled.  A failure is
// reported as "out of memory" at level 3 once, unless the run already has an
// error; only ombpoolalloc raises the error flag and marks the run out of memory.
#include "frame/frame.h"

namespace omb {
namespace {

constexpr char16_t kOutOfMemory[] = u"out of memory";

void report_out_of_memory(OmbModel* model) {
  if (model == nullptr) return;
  if (ombtesterror(model->runopts) != 0) return;
  ombmsgprint(model->msgs, kZvLevelWarning, kOutOfMemory, 0);
}

}  // namespace

void* omballoc(uint64_t bytes, OmbModel* model) {
  if (bytes == 0) return nullptr;
  ZvPool* pool = model != nullptr ? model->pool : nullptr;
  void* block = pool != nullptr ? zvpoolalloc(pool, bytes, kZvZeroFill) : nullptr;
  if (block == nullptr) report_out_of_memory(model);
  return block;
}

void* ombpoolalloc(ZvPool* pool, uint64_t bytes, OmbModel* model) {
  if (bytes == 0) return nullptr;
  void* block = pool != nullptr ? zvpoolalloc(pool, bytes, kZvZeroFill) : nullptr;
  if (block == nullptr && model != nullptr) {
    report_out_of_memory(model);
    ombseterror(model->runopts);
    if (model->runopts != nullptr) model->runopts->outofmemory = 1;
  }
  return block;
}

ZvPool* ombpoolnew() {
  ZvHost* host = ombhost();
  if (host == nullptr) return nullptr;
  const uint64_t desc[3] = {0, 0, 0};
  return zvnewpool(host, desc, nullptr, nullptr);
}

void ombpooldel(ZvPool* pool) {
  if (pool != nullptr) zvrelease(pool);
}

void ombfree(void* block, OmbModel* model) {
  if (model != nullptr && model->pool != nullptr) zvpoolfree(model->pool, block);
}

void ombpoolfree(void* block, ZvPool* pool) {
  if (pool != nullptr) zvpoolfree(pool, block);
}

}  // namespace omb
