// The table of the run framework's services that the floors below it call:
// the estimation's BY-group loop for the context threads, the start and the
// lead-in of a task's observation loop, and the solver side of the
// differential equations' work records.  Every model context takes it when
// run start makes the context (ombnewmodel).
#include "fit/fit.h"
#include "frame/model.h"
#include "run/run.h"

namespace omb {
namespace {

const OmbRunServices kRunServices = {
    .ctxgroups = &fitgroups,
    .taskbegin = &ombtaskbegin,
    .taskleadin = &ombtaskleadin,
    .odestate = &ombodestate,
    .odefree = &ombodefree,
};

}  // namespace

const OmbRunServices* ombrunservices() { return &kRunServices; }

}  // namespace omb
