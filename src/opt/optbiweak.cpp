// Default of the random-effects inner objective that the built-in back end
// calls on an estimation problem (the inner optimizer tables of EBESOPT are
// not built): it reports that the code is missing and fails.
#include "fit/fitstage.h"
#include "frame/frame.h"
#include "omb_model.h"
#include "opt/optint.h"

namespace omb {

namespace {

constexpr uint32_t kMsgSlotUnavailable = 0x863fcc0fu;

}  // namespace

#define OMB_WEAK __attribute__((weak))

OMB_WEAK int32_t rfxinnerobj(OmbModel* model, int64_t, const double*) {
  if (model != nullptr && model->msgs != nullptr) ombmsg(model->msgs, 4, kMsgSlotUnavailable, "random-effects subject");
  if (model != nullptr && model->runopts != nullptr) ombseterror(model->runopts);
  return 1;
}

#undef OMB_WEAK

}  // namespace omb
