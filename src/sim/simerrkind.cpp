// The error kinds of Monte Carlo solving: copulas, multivariate t and
// normal mixtures.
#include "frame/model.h"
#include "sim/simdraw.h"
#include "sim/simint.h"

namespace omb {

void simerrkindsetup(OmbModel* model, SimSolveBlock* /*block*/) {
  ombunavailable(model, "copula, t and normal-mixture errors of a solve");
}

void simerrkindrep(SimJob* /*job*/, int32_t /*seed*/) {}

int32_t simcopulasimulate(SimJob* /*job*/) { return 1; }

int32_t simerrmixture(SimJob* /*job*/) { return 1; }

}  // namespace omb
