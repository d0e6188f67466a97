// Default of the ODE observation integrator that the observation passes call.
// It is weak: the integrator replaces it once it is built.  Until then a call
// reports that the routine is missing and raises the run's error flag, so a
// pass that needs it fails visibly instead of going on without it.
#include "fit/fit.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "frame/modelsvc.h"

namespace omb {
namespace {

int32_t missingpart(OmbModel* model, const char* what) {
  ombunavailable(model, what);
  return 1;
}

}  // namespace

#define OMB_WEAK __attribute__((weak))

OMB_WEAK int64_t simodeobs(OmbModel* model, int64_t) { return missingpart(model, "ODE observation integrator"); }

}  // namespace omb
