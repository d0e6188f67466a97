// Defaults of the solving engine's job services that the frame and the
// observation loop call.  Each is weak: the solving component replaces it.
// Until then a call reports that the service is missing and raises the run's
// error flag, so that a solve never goes on without it.
#include "frame/model.h"
#include "sim/sim.h"

namespace omb {

#define OMB_WEAK __attribute__((weak))

OMB_WEAK int64_t simrunprog(OmbModel* model, int64_t) {
  ombunavailable(model, "per-observation program run of a solve job");
  return 1;
}

// The letter test holds whether or not the solving component is linked.
OMB_WEAK int32_t simcopulaarch(int32_t letter) { return letter == 'C' || letter == 'G' || letter == 'F' ? 1 : 0; }

OMB_WEAK void simerrdraw(SimJob* job) {
  if (job != nullptr) ombunavailable(job->model, "error draws of a simulation job");
}

}  // namespace omb
