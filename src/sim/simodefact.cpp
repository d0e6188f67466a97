// The binding of the integration-factor variable of an ODE work record,
// which the lag reset of solving sets to 0 at every observation.
#include "frame/model.h"
#include "frame/ode.h"
#include "sim/sim.h"
#include "zvprogram.h"

namespace omb {

void simodebindfact(void* odework) {
  auto* work = static_cast<OmbOdeWork*>(odework);
  if (work == nullptr || work->model == nullptr || work->model->intfact == nullptr || work->task == nullptr) return;
  const OmbModel* model = work->task->model;
  auto* prog = model != nullptr ? static_cast<ZvProgram*>(model->program) : nullptr;
  if (prog == nullptr || prog->address == nullptr) return;
  work->intfactvalue = prog->address(prog, work->model->intfact, ombtaskinst(work->task), 0);
}

}  // namespace omb
