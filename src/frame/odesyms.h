// The small helpers of the ODE binding record's two files (odebind.cpp, the
// record itself; odework.cpp, its work records): the model's program, the
// run mode, a program symbol by name and a symbol's name, a pool array.
#pragma once

#include <cstdint>
#include <string>

#include "frame/frame.h"
#include "omb_model.h"
#include "omb_options.h"
#include "zvprogram.h"

namespace omb::odesyms {

inline ZvProgram* programof(const OmbModel* model) { return static_cast<ZvProgram*>(model->program); }

inline bool estimating(const OmbModel* model) {
  return model->runopts != nullptr && model->runopts->runmode != nullptr && *model->runopts->runmode == 1;
}

inline ZvSymbol* findname(ZvProgram* p, const std::string& name) {
  return p->find(p, name.data(), static_cast<int64_t>(name.size()), 0);
}

inline std::string nameof(const ZvSymbol* s) { return std::string(s->name, s->namelen); }

template <typename T>
T* poolarray(ZvPool* pool, uint64_t n, OmbModel* model) {
  return static_cast<T*>(ombpoolalloc(pool, n * sizeof(T), model));
}

}  // namespace omb::odesyms
