// The row types of the OUT= data set as its layout registers them and its
// row writer reads them.
#pragma once

#include <cstdint>

#include "omb_data.h"
#include "omb_model.h"
#include "omb_options.h"

namespace omb::outrows {

inline constexpr int32_t kMaxRowTypes = 9;
inline constexpr double kTinyVariance = 1.491668147e-154;

// One binding of a row type: the column it fills and, per task, the address
// of the value (null: missing).  With `indirect` the per-task word is the
// address of a slot that holds the value's address (an engine binding).
struct OutTypeBind {
  OmbDataVar* var;
  int32_t ntasks;
  bool indirect;
  void** addrs;
  OutTypeBind* next;
};

struct OutRowTypes {
  int32_t neq;       // equations of the unweighted-residual slots
  double* unwgt;     // per task, per equation: the unweighted residual OUT= shows
  int32_t count;
  int32_t codes[kMaxRowTypes];
  OutTypeBind* head[kMaxRowTypes];
  OutTypeBind* tail[kMaxRowTypes];
};

inline const char* const kTypeText[] = {"        ", "ACTUAL  ", "PREDICT ", "RESIDUAL", "UNWGTRES", "ERROR   ", "VIOL    "};

inline bool estimating(const OmbModel* model) {
  return model->runopts != nullptr && model->runopts->runmode != nullptr && *model->runopts->runmode == 1;
}

inline OmbDataDesc* outdesc(const OmbModel* model) {
  return model->datadescs != nullptr ? static_cast<OmbDataDesc*>(model->datadescs[kDescOut]) : nullptr;
}
inline const OmbDataDesc* maindesc(const OmbModel* model) {
  return model->datadescs != nullptr ? static_cast<const OmbDataDesc*>(model->datadescs[kDescMain]) : nullptr;
}

}  // namespace omb::outrows
