// Estimation set-up, derivative structure: which parameters each function
// depends on, and the equations that depend on none leave the lists.
#include <cstring>

#include "fit/fitsetupsteps.h"
#include "omb_options.h"

namespace omb {

using namespace setup;

namespace setup {

// Main equations whose derivative row is empty leave the lists.
void dropnoderiv(Ctx& c, const FitPattern* d, int32_t* nodep) {
  OmbThreadCtx* ctx = c.c;
  ZvProgram* p = c.p;
  FitProblem& mainp = ctx->problems[kProbMain];
  for (uint32_t e = 0; e < mainp.resfns.count;) {
    ZvSymbol* r = mainp.resfns.items[e];
    bool any = false;
    for (uint32_t k = 0; k < d->entries.count && !any; ++k)
      any = d->rowindex[k] < d->rows.count && d->rows.items[d->rowindex[k]] == r;
    ZvSymbol* x = mainp.vars.items[e];
    // an equation with a variance equation stays (its variance has parameters)
    const FitSymList& hl = ctx->problems[kProbVariance].vars;
    for (uint32_t k = 0; k < hl.count && !any; ++k)
      any = hl.items[k]->namelen == 2 + x->namelen && ombcasecmp(hl.items[k]->name + 2, x->name, x->namelen) == 0;
    if (any) {
      ++e;
      continue;
    }
    ombmsg(c.msgs(), kZvLevelWarning, kFitMsgEqNoParm, x->name);
    c.warn();
    ++*nodep;
    if (c.o->methods[kMethodFiml] != 0) p->append(p, zl(&ctx->fimldropped), x);
    removefrom(mainp.resfns, r);
    removefrom(mainp.vars, x);
  }
  if (ctx->fimldropped.count != 0) ctx->problems[kProbFiml].resfns = mainp.resfns;
}

}  // namespace setup

FitPattern* fitderivstruct(OmbThreadCtx* ctx, FitSymList* funcs, FitSymList* parms) {
  Ctx c(ctx);
  ZvProgram* p = c.p;
  auto* tree = static_cast<ZvTree*>(c.m->dercache);
  auto* d = static_cast<FitPattern*>(ombpoolalloc(static_cast<ZvPool*>(ctx->pool), sizeof(FitPattern), c.m));
  if (d == nullptr) return nullptr;
  FitSymList* key[2] = {funcs, parms};
  if (tree != nullptr) {
    if (auto* hit = static_cast<FitDerivCacheNode*>(tree->find(&tree->rec, key)); hit != nullptr) {
      *d = hit->deriv;
      for (uint32_t k = 0; k < d->entries.count && hit->flagbytes != nullptr; ++k)
        std::memcpy(d->entries.items[k]->flags, hit->flagbytes + 8 * k, 8);
      return d;
    }
  }
  ZvDerivRequest req{};
  req.functions = zl(funcs);
  req.variables = zl(parms);
  req.code1 = 1;
  req.code2 = sizeof(FitPattern);
  req.code3 = 1;
  if (p->derivatives(p, &req, 0) != 0) {
    ombseterror(c.r);
    return nullptr;
  }
  static_assert(sizeof(req.pattern) == sizeof(FitPattern));
  std::memcpy(d, &req.pattern, sizeof(FitPattern));
  if (tree == nullptr) return d;
  // ---- keep the structure for the other contexts, with the derivative
  // symbols' flag bytes as this context leaves them
  auto* node = static_cast<FitDerivCacheNode*>(omballoc(sizeof(FitDerivCacheNode), c.m));
  if (node == nullptr) return d;
  p->copylist(p, zl(funcs), zl(&node->funcs));
  p->copylist(p, zl(parms), zl(&node->parms));
  node->key[0] = &node->funcs;
  node->key[1] = &node->parms;
  node->deriv = *d;
  const uint64_t n = d->entries.count;
  node->flagbytes = n > 0 ? static_cast<uint8_t*>(omballoc(8 * n, c.m)) : nullptr;
  for (uint64_t k = 0; k < n && node->flagbytes != nullptr; ++k)
    std::memcpy(node->flagbytes + 8 * k, d->entries.items[k]->flags, 8);
  tree->insert(&tree->rec, node);
  return d;
}

}  // namespace omb
