// Defaults of what the stage-output writers take from the estimation engine,
// the statistics subsystem and the optimizer adapters.  Each is replaced by
// the producer's own definition when it is linked; until then a call reports
// an internal error, raises the run's error flag and gives nothing, so a run
// never prints results that lack their source.
#include "out/outpriv.h"

namespace omb {
namespace {

void missingproducer(const OmbThreadCtx* ctx, const char16_t* what) {
  OmbModel* model = ctx != nullptr ? ctx->model : nullptr;
  ombbugreport(model != nullptr ? model->msgs : nullptr, u"%1zThe output layer called %s, which is not built.", what);
  if (model != nullptr && model->runopts != nullptr) ombseterror(model->runopts);
}

}  // namespace

__attribute__((weak)) void fstestimatestmt(OmbThreadCtx* ctx) {
  if (ctx != nullptr && ctx->model->runopts->estimatehead != nullptr) missingproducer(ctx, u"fstestimatestmt");
}

__attribute__((weak)) void fstteststmts(OmbThreadCtx* ctx, int32_t /*flag*/) {
  if (ctx != nullptr && ctx->model->runopts->testhead != nullptr) missingproducer(ctx, u"fstteststmts");
}

__attribute__((weak)) void fitoptactmat(OmbThreadCtx* ctx) { missingproducer(ctx, u"fitoptactmat"); }

__attribute__((weak)) const double* fitoptfactor(OmbThreadCtx* ctx) {
  missingproducer(ctx, u"fitoptfactor");
  return nullptr;
}

}  // namespace omb
