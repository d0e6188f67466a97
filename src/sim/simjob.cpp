// The small job services of solving that the frame and the estimation
// engine's observation loop call: one program run for a job's task and the
// copula-letter test, and the data of the states on a lead-in row outside
// the solve range.
#include <cstdint>

#include "frame/model.h"
#include "frame/frame.h"
#include "pass/passcalls.h"
#include "sim/sim.h"
#include "sim/simint.h"
#include "zvprogram.h"

namespace omb {

int64_t simrunprog(OmbModel* model, int64_t k) {
  uint32_t count = 0;
  const int64_t status = fitprogexec0cnt(model, k, &count);
  if (SimJob* job = simjobof(model->solveblock, k); job != nullptr) job->execcount = count;
  return status;
}

// A lead-in row outside the solve range (a static solve, or one that
// starts later) feeds the lags its data, as the rows of the range before the
// start do: the solved variables that the integration determines give up
// their integrated values for their data values, missing where the data have
// none.  The integration itself goes on from the states it reached.
void simleadindata(SimJob* job) {
  const SimSolveBlock* block = simblockof(job->model);
  const int32_t nv = simnvars(block);
  if (job->valueaddr == nullptr || block->vareq == nullptr) return;
  for (int32_t i = 0; i < nv; ++i)
    if (job->valueaddr[i] != nullptr && simintegratedvar(block, i)) *job->valueaddr[i] = ombmissing();
  for (int32_t a = 0; block->actualindex != nullptr && a < block->actualcount; ++a) {
    const int32_t i = block->actualindex[a];
    if (i < 0 || i >= nv || !simintegratedvar(block, i) || job->valueaddr[i] == nullptr || job->actualaddr == nullptr ||
        job->actualaddr[i] == nullptr)
      continue;
    *job->valueaddr[i] = *job->actualaddr[i];
  }
}

int32_t simcopulaarch(int32_t letter) { return letter == 'C' || letter == 'G' || letter == 'F' ? 1 : 0; }

}  // namespace omb
