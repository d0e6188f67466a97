// Run services of the frame as the model-context code uses them.
//
// The frame's own header still carries reduced forms of the model context
// and the run options (only the words its run services read); the full
// records are in omb_model.h and omb_options.h and agree with the reduced
// ones at every offset.  Until the frame header takes the full records, the
// model-context sources declare the run services they call here, with the
// frame's exact signatures, instead of including the frame header.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "omb_model.h"
#include "zvhost.h"

namespace omb {

struct OmbTimer;  // 40 bytes: clock, seconds, tag, microseconds, tag

// ---- the frame's run services (src/frame/frame.h)
ZvHost* ombhost();
void ombsethost(ZvHost* host);
void* omballoc(uint64_t bytes, OmbModel* model);
void* ombpoolalloc(ZvPool* pool, uint64_t bytes, OmbModel* model);
void ombfree(void* block, OmbModel* model);
void ombpoolfree(void* block, ZvPool* pool);
int64_t ombtesterror(const OmbRunOptions* runopts);
int32_t ombseterror(OmbRunOptions* runopts);
int32_t ombclearerror(OmbRunOptions* runopts);
ZvStatus ombmsg(ZvMessages* msgs, int32_t level, uint32_t number, ...);
ZvStatus ombmsgprint(ZvMessages* msgs, int32_t level, const char16_t* text, int64_t len, ...);
char* ombnarrow(OmbModel* model, const char16_t* text, int64_t n);
void ombtimerinit(ZvTimerService* clock, OmbTimer* timer);
void ombtimerstart(OmbTimer* timer, ZvTimeRecord* start);
int64_t ombtimerstop(OmbTimer* timer, const ZvTimeRecord* start);
ZvStatus ombwait(void* task, int64_t n, void* const* objects, uint64_t zero, uint8_t waitall, int64_t timeout);
void ombatomicor(uint64_t* word, uint64_t mask);
int32_t ombptrindex(const void* value, const void* list);
int ombcasecmp(const void* a, const void* b, int32_t n);

// The model code reads the frame's host table through ombhost(); the frame
// still announces the table here when it stores it, which needs no copy.
inline void ombsetmodelhost(ZvHost*) {}
// The host table as the model code sees it.
inline ZvHost* ombmodelhost() { return ombhost(); }

namespace msvc {

inline constexpr size_t kTimerBytes = 40;

inline ZvPool* modelpool(const OmbModel* model) { return static_cast<ZvPool*>(model->pool); }
inline ZvMessages* messages(const OmbModel* model) { return static_cast<ZvMessages*>(model->msgs); }
inline OmbTimer* timer(const OmbModel* model, int k) { return static_cast<OmbTimer*>(model->timers[k]); }

// Waits with no time-out through the calling thread's task.
inline ZvStatus wait(int64_t n, void* const* objects, bool waitall) {
  if (n <= 0) return kZvOk;
  return ombwait(nullptr, n, objects, 0, waitall ? 1 : 0, kZvInfinite);
}

// Timer start and stop that accept a model without timers.
inline void timerstart(OmbTimer* t, ZvTimeRecord* start) {
  if (t != nullptr) {
    ombtimerstart(t, start);
  } else {
    *start = ZvTimeRecord{};
  }
}
inline int64_t timerstop(OmbTimer* t, const ZvTimeRecord* start) {
  return t != nullptr ? ombtimerstop(t, start) : 0;
}

}  // namespace msvc
}  // namespace omb
