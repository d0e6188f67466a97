// Helpers over the frame's run services for the model-context code.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "frame/frame.h"
#include "omb_model.h"
#include "zvhost.h"

namespace omb {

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
// A stop into the caller's tally, posted later with timerpost.
inline void timertally(OmbTimer* t, const ZvTimeRecord* start, ZvTimeRecord* tally) {
  if (t != nullptr) ombtimertally(t, start, tally);
}
inline void timerpost(OmbTimer* t, ZvTimeRecord* tally) {
  if (t != nullptr) ombtimerpost(t, tally);
}

}  // namespace msvc
}  // namespace omb
