// What the output layer takes from the frame: its run services, and the
// instance words it reads (the table and balanced-tree siblings, the locale).
#pragma once

#include <cstdint>

#include "frame/frame.h"
#include "frame/model.h"

namespace omb::outfr {

inline OmbInstance* instance(const OmbModel* model) { return model->instance; }
inline ZvTreeService* treesibling(const OmbModel* model) {
  return model->instance != nullptr ? model->instance->zvomak : nullptr;
}
inline ZvTableService* tablesibling(const OmbModel* model) {
  return model->instance != nullptr ? model->instance->zvgrun : nullptr;
}
inline ZvLocale* locale(const OmbModel* model) {
  return model->instance != nullptr ? model->instance->locale : nullptr;
}

// Zero-filled block of the model's pool; null (reported by the pool
// allocator, which raises the error flag) when none can be had.
inline void* alloc(OmbModel* model, uint64_t bytes) {
  return ombpoolalloc(static_cast<ZvPool*>(model->pool), bytes, model);
}

}  // namespace omb::outfr
