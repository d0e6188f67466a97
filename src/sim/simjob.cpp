// The small job services of solving that the frame and the estimation
// engine's observation loop call: one program run for a job's task, the
// copula-letter test, and the binding of the integration-factor variable of
// an ODE work record.
#include <cstdint>

#include "fit/fitpass.h"
#include "frame/model.h"
#include "frame/ode.h"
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

void simodebindfact(void* odework) {
  auto* work = static_cast<OmbOdeWork*>(odework);
  if (work == nullptr || work->model == nullptr || work->model->intfact == nullptr || work->task == nullptr) return;
  const OmbModel* model = work->task->model;
  auto* prog = model != nullptr ? static_cast<ZvProgram*>(model->program) : nullptr;
  if (prog == nullptr || prog->address == nullptr) return;
  work->intfactvalue = prog->address(prog, work->model->intfact, ombtaskinst(work->task), 0);
}

}  // namespace omb
