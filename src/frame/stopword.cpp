// Stop requests of the thread contexts and the run's "some context stopped"
// word.  A context's own word is written by its own thread only; it is still
// reached atomically, since the run driver reads every context's word after
// the threads are joined and tests read it from other threads.
#include <atomic>

#include "frame/frame.h"
#include "frame/model.h"

namespace omb {

int32_t ombctxstopped(const OmbThreadCtx* ctx) {
  return std::atomic_ref<int32_t>(const_cast<int32_t&>(ctx->stopword)).load(std::memory_order_relaxed);
}

void ombctxstop(OmbThreadCtx* ctx) {
  std::atomic_ref<int32_t>(ctx->stopword).store(1, std::memory_order_relaxed);
  if (ctx->model != nullptr && ctx->model->runopts != nullptr)
    std::atomic_ref<int32_t>(ctx->model->runopts->stopword).fetch_or(1, std::memory_order_relaxed);
}

void ombctxgo(OmbThreadCtx* ctx) { std::atomic_ref<int32_t>(ctx->stopword).store(0, std::memory_order_relaxed); }

int32_t ombstoprequested(OmbModel* model) {
  if (model == nullptr) return 0;
  // The thread-local key exists only while the run's threads do; before and
  // after, nothing runs a context.
  if (ZvHost* host = ombhost(); host != nullptr && model->tlskey1 != 0) {
    void* value = nullptr;
    if (ZvTask* task = zvcurrenttask(host)) zvtaskgettls(task, model->tlskey1, &value);
    if (value != nullptr) return ombctxstopped(static_cast<const OmbThreadCtx*>(value));
  }
  if (model->runopts == nullptr) return 0;
  return std::atomic_ref<int32_t>(model->runopts->stopword).load(std::memory_order_relaxed) != 0 ? 1 : 0;
}

}  // namespace omb
