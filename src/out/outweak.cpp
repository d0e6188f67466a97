// Default of what the stage-output writers take from the VEXO adapter.  The
// adapter's own definition replaces it once it is built; until then a call
// reports an internal error, raises the run's error flag and gives nothing, so
// a run never prints results that lack their source.
#include "out/outpriv.h"

namespace omb {
namespace {

void missingproducer(const OmbThreadCtx* ctx, const char16_t* what) {
  OmbModel* model = ctx != nullptr ? ctx->model : nullptr;
  ombbugreport(model != nullptr ? model->msgs : nullptr, u"%1zThe output layer called %s, which is not built.", what);
  if (model != nullptr && model->runopts != nullptr) ombseterror(model->runopts);
}

}  // namespace

__attribute__((weak)) void* optvexoconvcrit(void* /*problem*/) {
  missingproducer(nullptr, u"optvexoconvcrit");
  return nullptr;
}

}  // namespace omb
