// Estimation set-up of a general likelihood: its parameters, the positions
// of its values in the problem's lists, and its release.
#include <cstring>
#include <set>

#include "fit/fitsetupsteps.h"

namespace omb {

using namespace setup;

// Finds the single variable whose name starts with "like", gets its derivatives with respect to
// the parameters, and keeps them in a record on the thread context. The set-up has to return 0
// before the other functions have anything to work on: they reach the record through ctx->likrec
// and do nothing while it is null. Positions start at -1 and are filled in by a separate call, and
// the release gives back the pattern's symbol lists.
int32_t fitliksetup(OmbThreadCtx* ctx, FitSymList* parms) {
  OmbModel* model = ctx->model;
  auto* prog = static_cast<ZvProgram*>(ctx->model->program);
  auto* msgs = static_cast<ZvMessages*>(model->msgs);
  auto* pool = static_cast<ZvPool*>(ctx->pool);
  // Cleared first, so that each early return below leaves the context without a likelihood record.
  ctx->likrec = nullptr;
  if (prog == nullptr) return 1;

  // ---- the objective: the one symbol whose name begins with "like"
  FitSymList found{};
  prog->collectprefix(prog, reinterpret_cast<ZvSymList*>(&found), "like", 4);
  ZvSymbol* objective = nullptr;
  uint32_t count = 0;
  for (uint32_t k = 0; k < found.count; ++k) {
    ZvSymbol* s = found.items[k];
    // Symbols of another class may share the prefix; they neither become the objective nor count
    // as duplicates.
    if (s->cls != kSymVariable) continue;
    objective = s;
    ++count;
  }
  if (found.items != nullptr) prog->freelist(prog, reinterpret_cast<ZvSymList*>(&found));
  if (count != 1) {
    if (count > 1)
      ombmsg(msgs, kZvLevelError, kFitMsgLikMany);
    else
      ombmsg(msgs, kZvLevelError, kFitMsgNotAvailable, "likelihood objective (no \"like\" variable)");
    ombseterror(model->runopts);
    return 1;
  }

  // ---- its derivatives with respect to the parameters
  auto* rec = static_cast<FitLikRec*>(ombpoolalloc(pool, sizeof(FitLikRec), model));
  if (rec == nullptr) return 1;
  rec->objective = objective;
  FitSymList* funcs = static_cast<FitSymList*>(ombpoolalloc(pool, sizeof(FitSymList), model));
  if (funcs == nullptr) return 1;
  prog->initlist(prog, reinterpret_cast<ZvSymList*>(funcs), 1);
  prog->append(prog, reinterpret_cast<ZvSymList*>(funcs), objective);
  FitPattern* d = fitderivstruct(ctx, funcs, parms);
  prog->freelist(prog, reinterpret_cast<ZvSymList*>(funcs));
  if (d == nullptr || ombtesterror(model->runopts) != 0) return 1;
  rec->pattern = d;
  const int32_t n = static_cast<int32_t>(d->entries.count);
  rec->nentries = n;
  // With n = 0 the arrays still get one element, so a null pointer below means a failed allocation
  // and not an empty pattern.
  rec->derivs = static_cast<ZvSymbol**>(ombpoolalloc(pool, sizeof(ZvSymbol*) * uint64_t(std::max(n, 1)), model));
  rec->parms = static_cast<ZvSymbol**>(ombpoolalloc(pool, sizeof(ZvSymbol*) * uint64_t(std::max(n, 1)), model));
  rec->parmpos = static_cast<int32_t*>(ombpoolalloc(pool, sizeof(int32_t) * uint64_t(std::max(n, 1)), model));
  if (rec->derivs == nullptr || rec->parms == nullptr || rec->parmpos == nullptr) return 1;
  for (int32_t k = 0; k < n; ++k) {
    rec->derivs[k] = d->entries.items[k];
    const uint32_t col = d->colindex[k];
    // A column index outside the list gives a null parameter, which fitlikuses never matches
    // because it rejects null.
    rec->parms[k] = col < d->cols.count ? d->cols.items[col] : nullptr;
    rec->parmpos[k] = -1;
  }
  ctx->likrec = rec;
  return 0;
}

bool fitlikuses(const OmbThreadCtx* ctx, const ZvSymbol* parm) {
  const auto* rec = static_cast<const FitLikRec*>(ctx->likrec);
  if (rec == nullptr || parm == nullptr) return false;
  for (int32_t k = 0; k < rec->nentries; ++k)
    if (rec->parms[k] == parm) return true;
  return false;
}

// Positions index the main problem's current parameter list, so they go stale if it is reordered.
// With parameters {a, b, c}, an entry for c gets 2; one not in the list stays at -1.
void fitlikpositions(OmbThreadCtx* ctx) {
  auto* rec = static_cast<FitLikRec*>(ctx->likrec);
  if (rec == nullptr) return;
  const FitSymList& parms = ctx->problems[kProbMain].parms;
  for (int32_t k = 0; k < rec->nentries; ++k) {
    rec->parmpos[k] = -1;
    for (uint32_t i = 0; i < parms.count; ++i)
      if (parms.items[i] == rec->parms[k]) rec->parmpos[k] = static_cast<int32_t>(i);
  }
}

void fitlikfree(OmbThreadCtx* ctx, std::set<void*>* freed) {
  auto* rec = static_cast<FitLikRec*>(ctx->likrec);
  ZvProgram* prog = ctx->model != nullptr ? static_cast<ZvProgram*>(ctx->model->program) : nullptr;
  if (rec == nullptr || rec->pattern == nullptr || prog == nullptr) return;
  // The pattern's lists are shared through the derivative cache by every
  // context: each array is freed once.
  for (FitSymList* l : {&rec->pattern->rows, &rec->pattern->cols, &rec->pattern->entries}) {
    // The insert succeeds only for an array not seen before. Without a set, each non-null array is
    // freed unconditionally.
    if (l->items != nullptr && (freed == nullptr || freed->insert(l->items).second))
      prog->freelist(prog, reinterpret_cast<ZvSymList*>(l));
    *l = FitSymList{};
  }
  // A second call for this record now stops at the guard above.
  rec->pattern = nullptr;
}

}  // namespace omb
