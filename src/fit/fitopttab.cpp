// The main optimizer method table of a thread context: built as the last step
// of the context's set-up, with the back end the method options choose, in a
// pool of the context's own that fitoptcloseall releases; and, before any
// table of the context is made, the tables through which the back ends call
// the stage's evaluation services, the statistics and the random effects
// (opt/opteval.h).

#include <atomic>

#include "fit/fit.h"
#include "fit/fiteval.h"
#include "fit/fitsetup.h"
#include "fitstat/fitstat.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_model.h"
#include "omb_options.h"
#include "omb_stmt.h"
#include "opt/opt.h"
#include "rfx/rfxrecord.h"

namespace omb {

namespace {

constexpr uint32_t kMsgQuemTestRefits = 0x863fcfd9u;

// The stage's evaluation services as the optimizers call them.
constexpr OptEvaluator kStageEvaluator{
    .putparms = fitputparms,
    .objective = fitobjective,
    .objfinish = fitobjfinish,
    .gradient = fitgradient,
    .addgrad = fitaddgrad,
    .gethess = fitgethess,
    .finalcov = fitfinalcov,
    .restrictions = fitevalrestrict,
    .objpass = fitobjpass,
    .xpxborder = fitxpxborder,
    .refnused = fitrefnused,
    .parmdf = ombparmdf,
};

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

void fitoptcalls(OmbThreadCtx* ctx) {
  ctx->opteval = &kStageEvaluator;
  ctx->optstat = fstoptcalls();
  ctx->optrfx = rfxoptcalls();
}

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
  // OPTIMIZER=QUEM takes no restrictions: the refits of TEST's
  // likelihood-ratio and Lagrange-multiplier statistics are the built-in
  // optimizer's (fitoptrefitbegin).  Said once per run.
  if (ctx->opt != nullptr && spec.firstcontext != 0 && spec.optimizer == kOptQuem) {
    bool refits = false;
    for (auto* node = static_cast<const OmbStmtNode*>(ctx->model->runopts->testhead); node != nullptr && !refits;
         node = node->next)
      refits = node->kind == kFstStmtTest && (node->testkinds & (kFstTestKindLR | kFstTestKindLM)) != 0;
    if (refits) {
      ombmsg(ctx->model->msgs, kZvLevelNote, kMsgQuemTestRefits);
      std::atomic_ref<int32_t>(ctx->model->runopts->notecount).fetch_add(1, std::memory_order_relaxed);
    }
  }
}

void fitoptcloseall(OmbModel* model) {
  const int64_t nctx = ombnctx(model);
  for (int64_t c = 0; c < nctx; ++c) {
    OmbThreadCtx* ctx = model->ctxs + c;
    if (OptMethods* t = ctx->opt; t != nullptr && optslotfilled(t, 37)) t->close(t);
    auto* grid = reinterpret_cast<OptMethods*>(ctx->gridopt);
    for (int32_t k = 0; grid != nullptr && k < ctx->gridtables; ++k)
      if (optslotfilled(grid + k, 37)) grid[k].close(grid + k);
    rfxinnerclose(ctx);
    if (ctx->optpool != nullptr) {
      optpooldel(static_cast<OptPool*>(ctx->optpool));
      ctx->optpool = nullptr;
      ctx->opt = nullptr;
    }
    // The grid tables and their optimizers live in a pool of their own.
    if (ctx->gridhostobj != nullptr) {
      optpooldel(static_cast<OptPool*>(ctx->gridhostobj));
      ctx->gridhostobj = nullptr;
      ctx->gridopt = nullptr;
      ctx->gridtables = 0;
    }
  }
}

}  // namespace omb
