// The main optimizer method table of a thread context: built as the last step
// of the context's set-up, with the back end the method options choose, in a
// pool of the context's own that fitoptcloseall releases.

#include "fit/fit.h"
#include "frame/frame.h"
#include "omb_model.h"
#include "omb_options.h"
#include "opt/opt.h"

namespace omb {

namespace {

void reportopt(void* context, int32_t level, uint32_t number, const char* insert) {
  auto* ctx = static_cast<OmbThreadCtx*>(context);
  ombmsg(ctx->model->msgs, level, number, insert != nullptr ? insert : "");
  if (level >= kZvLevelError) ombseterror(ctx->model->runopts);
}

// The built-in optimizer of the main table, sized for the full problem (every
// stage's parameters are among them; the table's block is that problem); each
// stage binds its own block.  Its constraint records come from the RESTRICT
// set, the BOUNDS statements and the random-effects covariance restriction.
void openmain(OmbThreadCtx* ctx, OptMethods* t, int32_t k) {
  switch (ctx->model->methodopts->optimizer) {
    case kOptBuiltin: optbiopen(ctx, t, k); break;
    case kOptQuem: optquemopen(ctx, t, k); break;
    case kOptVexo: optvexoopen(ctx, t, k); break;
    default: break;
  }
}

}  // namespace

void fitoptnew(OmbThreadCtx* ctx) {
  if (ctx->optpool == nullptr) ctx->optpool = optpoolnew();
  if (ctx->optpool == nullptr) {
    ombseterror(ctx->model->runopts);
    return;
  }
  OptTableSpec spec{};
  spec.optimizer = ctx->model->methodopts->optimizer;
  spec.pool = static_cast<OptPool*>(ctx->optpool);
  spec.block = &ctx->problems[kProbFull];
  spec.firstcontext = ctx == ctx->model->ctxs ? 1 : 0;
  spec.report = reportopt;
  spec.reportcontext = ctx;
  spec.open = openmain;
  ctx->opt = fitopttable(ctx, spec);
  if (ctx->opt == nullptr) ombseterror(ctx->model->runopts);
}

}  // namespace omb
