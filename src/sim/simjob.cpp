// The small job services of solving that the frame and the estimation
// engine's observation loop call: one program run for a job's task and the
// copula-letter test.
#include <cstdint>

#include "frame/model.h"
#include "pass/passcalls.h"
#include "sim/sim.h"
#include "zvprogram.h"

namespace omb {

int64_t simrunprog(OmbModel* model, int64_t k) {
  uint32_t count = 0;
  const int64_t status = fitprogexec0cnt(model, k, &count);
  if (SimJob* job = simjobof(model->solveblock, k); job != nullptr) job->execcount = count;
  return status;
}

int32_t simcopulaarch(int32_t letter) { return letter == 'C' || letter == 'G' || letter == 'F' ? 1 : 0; }

}  // namespace omb
