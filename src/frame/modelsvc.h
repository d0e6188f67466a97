// Run services as the model-context code uses them: the host table, memory
// of the model's pools, the error flag, messages, timers, waits and the
// atomic or.  Thin inline layers over the host objects.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "omb_model.h"
#include "zvhost.h"

namespace omb {

// The host table the library received (null before it was handed over).
ZvHost* ombmodelhost();
// Stores the host table for the model-context code.
void ombsetmodelhost(ZvHost* host);

namespace msvc {

inline ZvPool* modelpool(const OmbModel* model) { return static_cast<ZvPool*>(model->pool); }
inline ZvMessages* messages(const OmbModel* model) { return static_cast<ZvMessages*>(model->msgs); }

inline bool errorup(const OmbRunOptions* r) {
  return r->errorflag != nullptr && std::atomic_ref<int64_t>(*r->errorflag).load() != 0;
}
// Raises the run's error flag; true when this call raised it.
inline bool raiseerror(OmbRunOptions* r) {
  if (r->errorflag == nullptr) return false;
  int64_t expected = 0;
  return std::atomic_ref<int64_t>(*r->errorflag).compare_exchange_strong(expected, 1);
}

inline ZvStatus vissue(ZvMessages* msgs, int32_t level, uint32_t number, va_list inserts) {
  if (msgs == nullptr) return kZvNoTask;
  return zvvmsgissue(msgs, level, number, inserts);
}
inline ZvStatus issue(ZvMessages* msgs, int32_t level, uint32_t number, ...) {
  va_list inserts;
  va_start(inserts, number);
  const ZvStatus status = vissue(msgs, level, number, inserts);
  va_end(inserts);
  return status;
}
// Writes a plain UTF-16 text of `len` characters at a level.
inline ZvStatus write(ZvMessages* msgs, int32_t level, const char16_t* text, int64_t len, ...) {
  if (msgs == nullptr) return kZvNoTask;
  va_list inserts;
  va_start(inserts, len);
  const ZvStatus status = zvvmsgwrite(msgs, level, text, len, inserts);
  va_end(inserts);
  return status;
}

// Zero-filled block from a pool; on failure "out of memory" at level 3 unless
// the error flag is up, and (`raise`) the flag and the out-of-memory mark.
void* poolalloc(OmbModel* model, ZvPool* pool, uint64_t bytes, bool raise);
inline void* alloc(OmbModel* model, uint64_t bytes) { return poolalloc(model, modelpool(model), bytes, false); }
inline void poolfree(ZvPool* pool, void* block) {
  if (pool != nullptr && block != nullptr) zvpoolfree(pool, block);
}

// Timer of the model (40 bytes: clock, seconds, tag, microseconds, tag).
struct Timer {
  ZvTimerService* clock;
  int64_t seconds;
  uint64_t tag1;
  int64_t microseconds;
  uint64_t tag2;
};
static_assert(sizeof(Timer) == 40);
void timerinit(ZvTimerService* clock, Timer* timer);
void timerstart(Timer* timer, ZvTimeRecord* start);
int64_t timerstop(Timer* timer, const ZvTimeRecord* start);

// Waits through the calling thread's task for n host objects.
ZvStatus wait(int64_t n, void* const* objects, bool waitall);

inline void atomicor(uint64_t* word, uint64_t mask) { std::atomic_ref<uint64_t>(*word).fetch_or(mask); }

}  // namespace msvc
}  // namespace omb
