// Parameter lists of a thread context: making one current, the callback-table
// queries of the front end, the residual symbols of the equations and the
// cutting of a sub-Jacobian out of the whole derivative structure.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "fitstat/fitstat.h"
#include "frame/frame.h"
#include "omb_model.h"
#include "omb_options.h"
#include "zvhost.h"
#include "zvprogram.h"

namespace omb {

namespace {

// Keeps a thread context's parameter list and the symbol lists derived from it in step. Binding a
// list sets the context's current problem and the matching slot of each subtask, and the callback
// queries hand out pointers into the first context. The residual pairing and the sub-Jacobian both
// work by marking flag bits on shared symbols, so each clears old marks before it sets its own.
// Because of those marks, two such calls over the same symbols must not overlap.
constexpr uint8_t kMarkResidOde = 0x04;  // second flag byte: residual of a differential equation
constexpr uint8_t kMarkOdeVar = kFlag26OdeLhs;  // second flag byte: differential-equation variable
constexpr uint8_t kMarkSubVar = 0x20;    // second flag byte: variable of the sub-structure

OmbThreadCtx* firstctx(OmbModel* model) { return model != nullptr ? model->ctxs : nullptr; }

// Builds the full name, such as "RESID." plus "Y" giving "RESID.Y", and passes its length
// explicitly. Callers treat null as no such symbol.
ZvSymbol* findprefixed(ZvProgram* prog, const char* prefix, const ZvSymbol* var) {
  std::string name(prefix);
  name.append(var->name, var->namelen);
  return prog->find(prog, name.data(), static_cast<int64_t>(name.size()), 0);
}

// Callers rely on the zero fill: the sub-Jacobian's row and column counts are incremented without
// being set first.
void* poolalloc(ZvPool* pool, uint64_t bytes) { return zvpoolalloc(pool, bytes, kZvZeroFill); }

}  // namespace

// ---------------------------------------------------------------------------
// Shared words of the run options
// ---------------------------------------------------------------------------
void fstaddnote(OmbRunOptions* runopts) { std::atomic_ref<int32_t>(runopts->notecount).fetch_add(1); }
// Atomic, so that threads sharing the run options do not lose counts.
void fstaddwarning(OmbRunOptions* runopts) { std::atomic_ref<int32_t>(runopts->warncount).fetch_add(1); }
// Reads and clears in one step: after the flag is raised, only one of several competing callers
// gets true.
bool fstpereqoff(OmbRunOptions* runopts) {
  return std::atomic_ref<uint8_t>(runopts->pereqmissing).exchange(0) != 0;
}

// ---------------------------------------------------------------------------
// Current problem and callback slots
// ---------------------------------------------------------------------------
void fstbindparmlist(OmbThreadCtx* ctx, FitProblem* problem, int32_t slot) {
  ctx->curproblem = problem;
  // All subtasks move to the same slot index, so none keeps working with the previous list's slot.
  for (int32_t s = 0; s < ctx->subcount; ++s) ctx->subtasks[s].curslot = &ctx->subtasks[s].slots[slot];
}

// Follows the latest fstbindparmlist on context 0, whichever context the question is about.
void* fstcbparmlist(OmbModel* model) {
  OmbThreadCtx* ctx = firstctx(model);
  return ctx != nullptr ? ctx->curproblem : nullptr;
}
// Returns the address of the count rather than its value, so the caller sees later changes; null
// when there is no context.
void* fstcbninst(OmbModel* model) {
  OmbThreadCtx* ctx = firstctx(model);
  return ctx != nullptr ? &ctx->instlist.count : nullptr;
}
void* fstcbnparms(OmbModel* model) {
  OmbThreadCtx* ctx = firstctx(model);
  return ctx != nullptr ? &ctx->problems[kProbFull] : nullptr;
}
void* fstcbneqrecs(OmbModel* model) {
  OmbThreadCtx* ctx = firstctx(model);
  return ctx != nullptr ? &ctx->problems[kProbMain].vars.count : nullptr;
}
void* fstcbneqs(OmbModel* model) {
  OmbThreadCtx* ctx = firstctx(model);
  return ctx != nullptr ? &ctx->problems[kProbMain].resfns.count : nullptr;
}

// ---------------------------------------------------------------------------
// Residual symbols
// ---------------------------------------------------------------------------
void fstresidsymbols(OmbModel* model, FstResidSyms* out, int32_t nresid, ZvSymbol* const* resid, int32_t nvars,
                     ZvSymbol* const* vars, ZvPool* pool) {
  auto* prog = static_cast<ZvProgram*>(model->program);
  // Cleared first, so an early return leaves null pointers and a zero count instead of leftovers.
  std::memset(out, 0, sizeof(*out));
  const int32_t n = nvars > 0 ? nvars : 0;

  // ---- the four result lists
  ZvSymList** lists[3] = {&out->actual, &out->vars, &out->resid};
  // Capacity n is enough because each variable adds at most one entry to each list.
  for (ZvSymList** list : lists) {
    *list = static_cast<ZvSymList*>(poolalloc(pool, sizeof(ZvSymList)));
    // Failure is reported only through the run options' error state, which the caller has to test
    // before using out.
    if (*list == nullptr) {
      ombseterror(model->runopts);
      return;
    }
    prog->initlist(prog, *list, n);
  }
  // Room for at least one entry, so that an empty variable list is not mistaken for a failed
  // allocation.
  out->position = static_cast<int32_t*>(poolalloc(pool, sizeof(int32_t) * (n > 0 ? n : 1)));
  if (out->position == nullptr) ombseterror(model->runopts);
  if (ombtesterror(model->runopts)) return;

  // Marks from an earlier call would otherwise still name residuals whose variables are no longer
  // differential.
  for (int32_t k = 0; k < nresid; ++k)
    if (resid[k] != nullptr) resid[k]->flags[1] &= static_cast<uint8_t>(~kMarkResidOde);

  // ---- pair every equation variable with its symbols
  int32_t kept = 0;
  for (int32_t k = 0; k < n; ++k) {
    ZvSymbol* var = vars[k];
    ZvSymbol* actual = findprefixed(prog, "ACTUAL.", var);
    ZvSymbol* res = findprefixed(prog, "RESID.", var);
    // The first letter of the equation's given residual decides: with "NRESID.Y" the symbol is
    // looked up again under that prefix. If this second lookup fails, the variable is dropped
    // below.
    if (res != nullptr && k < nresid && resid[k] != nullptr && resid[k]->namelen > 0 &&
        (resid[k]->name[0] == 'N' || resid[k]->name[0] == 'n'))
      res = findprefixed(prog, "NRESID.", var);
    if (actual == nullptr || res == nullptr) continue;
    // A differential-equation variable only gets its residual marked; it takes no place in the
    // lists.
    if ((var->flags[1] & kMarkOdeVar) != 0) {
      res->flags[1] |= kMarkResidOde;
      continue;
    }
    // Skipped when the program reports nothing related to the ACTUAL. symbol.
    if (prog->anyrelated(prog, actual, 0, 0, 0) == 0) continue;
    prog->append(prog, out->actual, actual);
    prog->append(prog, out->vars, var);
    prog->append(prog, out->resid, res);
    // Maps list entries back to the caller's numbering: if variable 1 of 0, 1, 2 is skipped,
    // position becomes 0, 2 and the count 2.
    out->position[kept++] = k;
  }

  out->count = kept;
  // All lists end with one length, so entry i of each and position[i] describe the same equation.
  out->actual->count = out->vars->count = out->resid->count = static_cast<uint32_t>(kept);
}

// ---------------------------------------------------------------------------
// Sub-Jacobian
// ---------------------------------------------------------------------------
int32_t fstsubjacobian(const FstDerivStruct* whole, FstDerivStruct* sub, ZvPool* pool, ZvProgram* program) {
  // ---- arrays of the sub-structure
  const int64_t cap = 5 * static_cast<int64_t>(whole->nentries);
  // Each entry is copied once per matching equation in sub->eqs, so five times the whole count
  // suffices as long as no equation is listed more than five times.
  const int64_t slots = cap > 0 ? cap : 1;
  sub->rows = static_cast<int32_t*>(poolalloc(pool, sizeof(int32_t) * slots));
  sub->cols = static_cast<int32_t*>(poolalloc(pool, sizeof(int32_t) * slots));
  // One count per equation and per variable of the sub-structure (at least
  // the whole structure's variable count, as the callers size them).
  const int64_t nrow = std::max<int64_t>(sub->neqs, whole->nvars);
  // Column counts are indexed by the sub-structure's numbering; the larger of both sizes is used.
  const int64_t ncol = std::max<int64_t>(sub->nvars, whole->nvars);
  sub->rowcounts = static_cast<int32_t*>(poolalloc(pool, sizeof(int32_t) * (nrow > 0 ? nrow : 1)));
  sub->colcounts = static_cast<int32_t*>(poolalloc(pool, sizeof(int32_t) * (ncol > 0 ? ncol : 1)));
  sub->derivs = static_cast<ZvSymList*>(poolalloc(pool, sizeof(ZvSymList)));
  // Returns 1 before any symbol has been marked, so no marks need clearing on this path.
  if (sub->rows == nullptr || sub->cols == nullptr || sub->rowcounts == nullptr || sub->colcounts == nullptr ||
      sub->derivs == nullptr)
    return 1;
  program->initlist(program, sub->derivs, slots);
  sub->nentries = 0;

  // ---- mark the sub-structure's variables
  for (int32_t v = 0; v < whole->nvars; ++v) whole->vars[v]->flags[1] &= static_cast<uint8_t>(~kMarkSubVar);
  // The mark makes the membership test a single bit check, and scratch12 holds the variable's new
  // column. That number means something only while the mark is set; whatever scratch12 held before
  // is lost.
  for (int32_t v = 0; v < sub->nvars; ++v) {
    sub->vars[v]->flags[1] |= kMarkSubVar;
    sub->vars[v]->scratch12 = v;
  }

  // ---- copy the entries of the sub-structure's equations on marked variables
  for (int32_t r = 0; r < sub->neqs; ++r) {
    // The whole entry list is scanned for every equation, so entries come out grouped by r in
    // ascending order, and within one r in their original order.
    for (int32_t e = 0; e < whole->nentries; ++e) {
      // Equations are matched by identity of the pointers, not by name.
      if (whole->eqs[whole->rows[e]] != sub->eqs[r]) continue;
      ZvSymbol* var = whole->vars[whole->cols[e]];
      if ((var->flags[1] & kMarkSubVar) == 0) continue;
      // Renumbers the column: with whole variables a, b, c and sub variables c, a, an entry on c
      // moves from column 2 to column 0.
      const int32_t c = var->scratch12;
      const int32_t k = sub->nentries++;
      sub->rows[k] = r;
      sub->cols[k] = c;
      // Appended in step with rows and cols, so item k of derivs belongs to rows[k] and cols[k];
      // the derivative itself is shared with the whole structure.
      program->append(program, sub->derivs, whole->derivs->items[e]);
      ++sub->rowcounts[r];
      ++sub->colcounts[c];
    }
  }

  // ---- clear the marks again
  for (int32_t v = 0; v < whole->nvars; ++v) whole->vars[v]->flags[1] &= static_cast<uint8_t>(~kMarkSubVar);
  // Needed besides the loop above, since a variable of the sub-structure need not occur in the
  // whole one and would keep its mark.
  for (int32_t v = 0; v < sub->nvars; ++v) sub->vars[v]->flags[1] &= static_cast<uint8_t>(~kMarkSubVar);
  return 0;
}

}  // namespace omb
