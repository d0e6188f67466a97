// Run services of the model-context code.
#include "frame/modelsvc.h"

namespace omb {
namespace {

constexpr uint32_t kOutOfMemory = 0x803fc002u;
constexpr uint64_t kTimerTag = 3157;

// Null until ombsetmodelhost stores a table; the release store pairs with the acquire load, so a
// thread that sees the pointer also sees what was written before it was stored.
std::atomic<ZvHost*> g_modelhost{nullptr};

}  // namespace

ZvHost* ombmodelhost() { return g_modelhost.load(std::memory_order_acquire); }
void ombsetmodelhost(ZvHost* host) { g_modelhost.store(host, std::memory_order_release); }

namespace msvc {

// Null also comes back for zero bytes, with nothing reported; a real failure needs a non-null
// model.
void* poolalloc(OmbModel* model, ZvPool* pool, uint64_t bytes, bool raise) {
  if (bytes == 0) return nullptr;
  void* block = pool != nullptr ? zvpoolalloc(pool, bytes, kZvZeroFill) : nullptr;
  if (block == nullptr) {
    // Tested before raiseerror below, which would otherwise silence this message.
    if (!errorup(model->runopts)) issue(messages(model), kZvLevelWarning, kOutOfMemory);
    if (raise) {
      raiseerror(model->runopts);
      model->runopts->outofmemory = 1;
    }
  }
  return block;
}

void timerinit(ZvTimerService* clock, Timer* timer) {
  timer->clock = clock;
  timer->seconds = 0;
  timer->microseconds = 0;
  timer->tag1 = kTimerTag;
  timer->tag2 = kTimerTag;
}

void timerstart(Timer* timer, ZvTimeRecord* start) {
  *start = ZvTimeRecord{};
  if (timer != nullptr && timer->clock != nullptr) zvtimernow(timer->clock, start);
}

int64_t timerstop(Timer* timer, const ZvTimeRecord* start) {
  if (timer == nullptr) return 0;
  ZvTimeRecord now{};
  // Without a clock both records stay zero if timerstart filled start, so nothing is added.
  if (timer->clock != nullptr) zvtimernow(timer->clock, &now);
  // The fields add up separately with no carry: from {5, 900000} to {7, 100000} adds 2 and
  // -800000.
  std::atomic_ref<int64_t>(timer->seconds).fetch_add(now.seconds - start->seconds);
  // fetch_add returns the old value, so the difference is added again to give this call's total.
  return std::atomic_ref<int64_t>(timer->microseconds).fetch_add(now.microseconds - start->microseconds) +
         (now.microseconds - start->microseconds);
}

ZvStatus wait(int64_t n, void* const* objects, bool waitall) {
  if (n <= 0) return kZvOk;
  ZvHost* host = ombmodelhost();
  ZvTask* task = host != nullptr ? zvcurrenttask(host) : nullptr;
  // A thread without a current task waits through the host's fallback task.
  if (task == nullptr && host != nullptr) task = host->fallbacktask;
  if (task == nullptr) return kZvNoTask;
  return zvtaskwait(task, n, objects, waitall, kZvInfinite);
}

}  // namespace msvc
}  // namespace omb
