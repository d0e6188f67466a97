// VEXO back end: the convergence-criteria record that the estimation output
// shows for a stage solved by the optimization service.  Kept apart from the
// adapter so that a program linking its own record producer is not handed a
// second one.
#include "opt/opt.h"
#include "opt/optsvc.h"

namespace omb {

void* optvexoconvcrit(void* record) {
  OptPool* pool = nullptr;
  OptVexoObject* service = optvexoserviceof(record, &pool);
  if (service == nullptr || pool == nullptr) return nullptr;
  auto* crit = static_cast<OptSvcConvCrit*>(optpoolalloc(pool, sizeof(OptSvcConvCrit)));
  if (crit == nullptr || service->convcrit(service, crit) != 0) return nullptr;
  return crit;
}

}  // namespace omb
