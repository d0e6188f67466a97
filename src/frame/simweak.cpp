// Default of the Monte Carlo error draws that the observation loop calls for
// replications.  It is weak: the draws' component replaces it.  Until then a
// call reports that the service is missing and raises the run's error flag,
// so that a replication never goes on without its errors.
#include "frame/model.h"
#include "sim/sim.h"

namespace omb {

#define OMB_WEAK __attribute__((weak))

OMB_WEAK void simerrdraw(SimJob* job) {
  if (job != nullptr) ombunavailable(job->model, "error draws of a simulation job");
}

}  // namespace omb
