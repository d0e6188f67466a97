// Estimation set-up, MSE. symbols: one value slot per symbol and per
// sub-task of this context, and their values published after a stage.
#include "fit/fitsetupsteps.h"

namespace omb {

using namespace setup;

void fitsetupmse(OmbThreadCtx* ctx) {
  Ctx c(ctx);
  ZvProgram* p = c.p;
  FitSymList& mse = ctx->mselist;
  p->collectprefix(p, zl(&mse), "MSE.", 4);
  for (uint32_t k = 0; k < mse.count;) {
    ZvSymbol* s = mse.items[k];
    const int64_t kind = kindof(p, s);
    if (kind == kKindParm || kind == kKindModelVar) {
      ombmsg(c.msgs(), kZvLevelError, kFitMsgMseKind, s->name);
      ombseterror(c.r);
    }
    ZvSymbol* target = s->namelen > 4 ? p->find(p, s->name + 4, s->namelen - 4, 0) : nullptr;
    if (target == nullptr) {
      removefrom(mse, s);
      continue;
    }
    s->scratch12 = target->scratch12;
    s->flags[0] |= kFlag25Assigned;
    ++k;
  }
  // The values live in this context: every sub-task's task binds its own
  // instance slot of each MSE. symbol (subcount x count targets), so thread
  // contexts running other BY groups never share a value.
  const uint64_t n = mse.count;
  ctx->mseslots = n > 0 ? static_cast<double*>(ombpoolalloc(static_cast<ZvPool*>(ctx->pool), 8 * n, c.m)) : nullptr;
  void** targets = n > 0 ? static_cast<void**>(ombpoolalloc(static_cast<ZvPool*>(ctx->pool),
                                                            8 * n * static_cast<uint64_t>(ctx->subcount), c.m))
                         : nullptr;
  ctx->msesym = targets;
  if (targets == nullptr) return;
  for (int32_t s = 0; s < ctx->subcount; ++s)
    for (uint64_t k = 0; k < n; ++k) fitbindone(ctx, s, mse.items[k], targets + s * n + k);
}

void fitmsepublish(OmbThreadCtx* ctx) {
  const uint64_t n = ctx->mselist.count;
  auto** targets = static_cast<double**>(ctx->msesym);
  if (targets == nullptr || ctx->mseslots == nullptr) return;
  for (int32_t s = 0; s < ctx->subcount; ++s)
    for (uint64_t k = 0; k < n; ++k)
      if (targets[s * n + k] != nullptr) *targets[s * n + k] = ctx->mseslots[k];
}

}  // namespace omb
