// Built-in back end: sub-problems on a copy of the optimizer (the pushed
// sub-problem of the first-stage statistics, the profile likelihood), rows
// bound to program values, the value slots of BOUNDS statements, and the
// inner optimizers of random-effects subjects.
//
// A sub-problem never works on the kept optimizer itself: the clone has its
// own constraint lists, records and work storage (optbiclonewith), so the
// kept optimizer's working set is the same after the sub-problem as before.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "fit/fiteval.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_model.h"
#include "omb_options.h"
#include "opt/optint.h"

namespace omb {
namespace {

OptCore* coreof(OptMethods* t) { return t != nullptr ? static_cast<OptCore*>(t->record) : nullptr; }

void raise(OmbThreadCtx* p) {
  if (p != nullptr && p->model != nullptr && p->model->runopts != nullptr) ombseterror(p->model->runopts);
}

// Program instance of the first sub-task of the calling worker's block.
void* firstinstance(OmbThreadCtx* p) {
  if (p->subtasks == nullptr || p->subcount < 1) return nullptr;
  const int64_t first = ombblockfirst(p, fitworker(p));
  return first >= 0 && first < p->subcount ? p->subtasks[first].instance : nullptr;
}

// The kept-optimizer record of a pushed sub-problem (allocated in the clone's pool).
struct KeepRecord {
  OptCore* kept;
};

// Fill callback of the profile record: coefficients and value live in the
// confidence-limit record.
void profilefill(void* context, int32_t kind, int32_t index, double** out) {
  auto* r = static_cast<OptInterval*>(context);
  *out = kind == 1 ? &r->coefs[index] : &r->conval;
}

int32_t optbiretzero(OptCore*) { return 0; }

OptRfxSubject* subjectof(const OptCore* core) { return static_cast<OptRfxSubject*>(core->problem); }

// Evaluates the subject at xtrial; the objective is the corner of its matrix.
int32_t evalsubject(OptCore* core) {
  OptRfxSubject* w = subjectof(core);
  if (w == nullptr || w->sub == nullptr || w->subjmat == nullptr) return 1;
  const int32_t q = core->npar;
  OmbThreadCtx* p = w->sub->ctx;
  OmbModel* model = p != nullptr ? p->model : nullptr;
  const int32_t r = optrfxinner(p, model, ombsubtaskid(w->sub), core->xtrial);
  core->nobs = static_cast<int32_t>(w->nobs);
  core->obj = w->subjmat[optla::packidx(q, q)];
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Rows bound to program values
// ---------------------------------------------------------------------------

void optbiconfill(void* context, int32_t kind, int32_t index, double** out) {
  auto* f = static_cast<OptConFill*>(context);
  if (kind == 0 && f->valueslot != nullptr) {
    *out = f->valueslot;
    return;
  }
  ZvSymbol* sym = nullptr;
  if (kind == 0) sym = f->value;
  else if (kind == 1 && f->coefs != nullptr) sym = f->coefs[index];
  else if (kind == 2 && f->entries != nullptr) sym = f->entries[index];
  double* a = (f->program != nullptr && sym != nullptr) ? f->program->valueaddress(sym, f->instance) : nullptr;
  if (a == nullptr) f->failed = 1;
  *out = a;
}

int32_t optbiaddblock(OptCore* core, const OptRestrictBlock* block, const OptProgram& program, void* instance) {
  if (core == nullptr || block == nullptr || block->count < 0) return 1;
  const int32_t n = core->npar;
  // Largest entry count of a row: the size of the scratch arrays.
  int32_t widest = 0;
  for (int32_t r = 0; r < block->count; ++r)
    widest = std::max(widest, block->hesscounts != nullptr ? block->hesscounts[r] : 0);
  int32_t* partner = nullptr;
  int32_t* entryparm = nullptr;
  if (widest > 0) {
    partner = static_cast<int32_t*>(optpoolalloc(core->pool, sizeof(int32_t) * size_t(widest)));
    entryparm = static_cast<int32_t*>(optpoolalloc(core->pool, sizeof(int32_t) * size_t(widest)));
    if (partner == nullptr || entryparm == nullptr) return 1;
  }
  int32_t rc = 0;
  int64_t termat = 0, entryat = 0;
  for (int32_t r = 0; r < block->count && rc == 0; ++r) {
    const int32_t nterms = block->termcounts[r];
    const int32_t nentries = block->hesscounts != nullptr ? block->hesscounts[r] : 0;
    // ---- indices outside the parameters would address outside the rows ----
    for (int32_t j = 0; j < nterms; ++j) {
      const int32_t i = block->termparms[termat + j];
      if (i < 0 || i >= n) rc = 1;
    }
    for (int32_t k = 0; k < nentries && rc == 0; ++k) {
      entryparm[k] = block->hessrows[entryat + k];
      partner[k] = block->hesscols[entryat + k];
      if (entryparm[k] < 0 || entryparm[k] >= n || partner[k] < 0 || partner[k] >= n) rc = 1;
    }
    if (rc != 0) break;
    ZvSymbol* sym = block->symbols[r];
    OptConFill fill{&program, instance, sym, block->coefsyms + termat,
                    block->hesssyms != nullptr ? block->hesssyms + entryat : nullptr, nullptr, 0};
    const char* label = sym != nullptr && sym->name != nullptr ? sym->name : "";
    rc = optbiaddcon(block->termparms + termat, nterms, program.isinequality(sym) ? 1 : 0, partner, entryparm,
                     nentries, label, sym, core, optbiconfill, &fill);
    if (rc == 0 && fill.failed) rc = 1;
    termat += nterms;
    entryat += nentries;
  }
  optpoolfree(core->pool, partner);
  optpoolfree(core->pool, entryparm);
  return rc;
}

int32_t optbiaddstmt(OptCore* core, const ZvStmtValues* values, const RfxPattern2* derivs, const OptProgram& program,
                     void* instance) {
  if (core == nullptr || values == nullptr || values->nexprs < 0) return 1;
  const int32_t rows = values->nexprs;
  const int64_t nsecond = derivs != nullptr ? int64_t(derivs->entries.count) : 0;
  OptRestrictBlock block{rows, values->values, values->entrycounts, values->entryparams, values->entrysyms,
                         nullptr, nullptr, nullptr, nullptr};
  if (nsecond == 0) return optbiaddblock(core, &block, program, instance);

  // ---- the pattern's entries grouped by row, in pattern order within a row ----
  OptPool* pool = core->pool;
  auto* counts = static_cast<int32_t*>(optpoolalloc(pool, sizeof(int32_t) * size_t(std::max(rows, 1))));
  auto* place = static_cast<int32_t*>(optpoolalloc(pool, sizeof(int32_t) * size_t(std::max(rows, 1))));
  auto* hrows = static_cast<int32_t*>(optpoolalloc(pool, sizeof(int32_t) * size_t(nsecond)));
  auto* hcols = static_cast<int32_t*>(optpoolalloc(pool, sizeof(int32_t) * size_t(nsecond)));
  auto* hsyms = static_cast<ZvSymbol**>(optpoolalloc(pool, sizeof(ZvSymbol*) * size_t(nsecond)));
  int32_t rc = (counts && place && hrows && hcols && hsyms && derivs->rowindex && derivs->index1 && derivs->index2 &&
                derivs->entries.items)
                   ? 0
                   : 1;
  for (int64_t k = 0; k < nsecond && rc == 0; ++k) {
    if (derivs->rowindex[k] >= uint32_t(rows)) rc = 1;
    else counts[derivs->rowindex[k]] += 1;
  }
  if (rc == 0) {
    for (int32_t r = 0, running = 0; r < rows; ++r) {
      place[r] = running;
      running += counts[r];
    }
    for (int64_t k = 0; k < nsecond; ++k) {
      const int32_t at = place[derivs->rowindex[k]]++;
      hrows[at] = int32_t(derivs->index1[k]);
      hcols[at] = int32_t(derivs->index2[k]);
      hsyms[at] = derivs->entries.items[k];
    }
    block.hesscounts = counts;
    block.hessrows = hrows;
    block.hesscols = hcols;
    block.hesssyms = hsyms;
    rc = optbiaddblock(core, &block, program, instance);
  }
  for (void* b : {static_cast<void*>(counts), static_cast<void*>(place), static_cast<void*>(hrows),
                  static_cast<void*>(hcols), static_cast<void*>(hsyms)})
    optpoolfree(pool, b);
  return rc;
}

// ---------------------------------------------------------------------------
// BOUNDS value slots
// ---------------------------------------------------------------------------

OptBoundBlock* optbinewbounds(OptCore* core, const ZvSymList* leftns, const ZvSymList* rightns,
                              const ZvSymList* leftst, const ZvSymList* rightst) {
  if (core == nullptr) return nullptr;
  const int64_t nns = std::min(leftns != nullptr ? leftns->count : 0u, rightns != nullptr ? rightns->count : 0u);
  const int64_t nst = std::min(leftst != nullptr ? leftst->count : 0u, rightst != nullptr ? rightst->count : 0u);
  auto* b = static_cast<OptBoundBlock*>(optpoolalloc(core->pool, sizeof(OptBoundBlock)));
  if (b == nullptr) return nullptr;
  b->count = static_cast<int32_t>(nns + nst);
  if (b->count > 0) {
    b->values = static_cast<double*>(optpoolalloc(core->pool, sizeof(double) * size_t(b->count)));
    if (b->values == nullptr) return nullptr;
  }
  b->leftns = leftns;
  b->rightns = rightns;
  b->leftst = leftst;
  b->rightst = rightst;
  OptBoundBlock** tail = &core->bounds;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = b;
  return b;
}

int32_t optbiaddbound(OptCore* core, const OptProgram& program, void* instance, ZvSymbol* left, ZvSymbol* right,
                      int32_t* counter, double* slot, const char* optext, int32_t* longest) {
  if (core == nullptr || counter == nullptr || slot == nullptr || optext == nullptr) return 1;
  if (left == nullptr || right == nullptr) return 1;
  ZvSymbol* named = program.tempsymbol("Bound", *counter + 1, 1);
  if (named == nullptr) return 1;
  // ---- label "left <= right" or "left < right" on the naming symbol ----
  const std::string_view ln = OptProgram::name(left), rn = OptProgram::name(right);
  // The operator text is "<=" or "< ": its second character only when it is
  // not a blank.
  const std::string_view op(optext, optext[0] != '\0' && optext[1] != '\0' && optext[1] != ' ' ? 2 : 1);
  const size_t length = ln.size() + op.size() + rn.size() + 2;
  auto* label = static_cast<char*>(optpoolalloc(core->pool, length + 1));
  if (label == nullptr) return 1;
  char* at = label;
  for (std::string_view part : {ln, std::string_view(" "), op, std::string_view(" "), rn}) {
    std::memcpy(at, part.data(), part.size());
    at += part.size();
  }
  *at = '\0';
  program.label(named, label);
  if (longest != nullptr) *longest = std::max(*longest, static_cast<int32_t>(length));
  // ---- terms: the sides that are estimated parameters ----
  // The parameter mark shares its bit with other marks of the program's
  // symbols (an equation's residual carries it too): a marked side is a
  // parameter only when it is the one the optimizer names at its index.
  const auto parameter = [core](const ZvSymbol* sym) {
    const int32_t i = OptProgram::parameterindex(sym);
    if (i < 0) return false;
    const char* named = core->parmnames != nullptr && i < core->npar ? core->parmnames[i] : nullptr;
    return named == nullptr || named == sym->name;
  };
  int32_t parms[2], nterms = 0;
  ZvSymbol* coefs[2];
  if (parameter(left)) {
    parms[nterms] = OptProgram::parameterindex(left);
    coefs[nterms++] = program.constantfor("-1", -1.0);
  }
  if (parameter(right)) {
    parms[nterms] = OptProgram::parameterindex(right);
    coefs[nterms++] = program.constantfor("1", 1.0);
  }
  for (int32_t j = 0; j < nterms; ++j)
    if (parms[j] < 0 || parms[j] >= core->npar || coefs[j] == nullptr) return 1;
  OptConFill fill{&program, instance, named, coefs, nullptr, slot, 0};
  const char* name = named->name != nullptr ? named->name : "";
  if (optbiaddcon(parms, nterms, 1, nullptr, nullptr, 0, name, named, core, optbiconfill, &fill) != 0 || fill.failed)
    return 1;
  *counter += 1;
  return 0;
}


int32_t optbiaddbounds(OptCore* core, const OptProgram& program, void* instance, const ZvSymList* leftns,
                       const ZvSymList* rightns, const ZvSymList* leftst, const ZvSymList* rightst, int32_t* counter,
                       int32_t* longest) {
  if (core == nullptr || counter == nullptr) return 1;
  OptBoundBlock* b = optbinewbounds(core, leftns, rightns, leftst, rightst);
  if (b == nullptr) return 1;
  const uint32_t nns = std::min(leftns != nullptr ? leftns->count : 0u, rightns != nullptr ? rightns->count : 0u);
  int32_t slot = 0;
  for (uint32_t k = 0; k < nns; ++k, ++slot)
    if (optbiaddbound(core, program, instance, leftns->items[k], rightns->items[k], counter, &b->values[slot], "<=",
                      longest) != 0)
      return 1;
  for (uint32_t k = 0; slot < b->count; ++k, ++slot)
    if (optbiaddbound(core, program, instance, leftst->items[k], rightst->items[k], counter, &b->values[slot], "< ",
                      longest) != 0)
      return 1;
  return 0;
}

namespace {

// Slots of the covariance restriction in the random-effects code's record.
struct PsdFill {
  double* value;
  double* coefs;
  double* packed;
  const int32_t* entrypos;  // packed position of each entry's pair
};
void psdfill(void* context, int32_t kind, int32_t index, double** out) {
  const auto* f = static_cast<const PsdFill*>(context);
  if (kind == 0) *out = f->value;
  else if (kind == 1) *out = &f->coefs[index];
  else *out = &f->packed[f->entrypos[index]];
}

}  // namespace

int32_t optbiaddpsd(OptCore* core, int32_t t, const int32_t* parms, double* value, double* coefs, double* packed,
                    const char* label, void* symbol) {
  if (core == nullptr || t < 1 || parms == nullptr || value == nullptr || coefs == nullptr || packed == nullptr)
    return 1;
  for (int32_t i = 0; i < t; ++i)
    if (parms[i] < 0 || parms[i] >= core->npar) return 1;
  const int32_t nentries = t * (t + 1) / 2;
  OptPool* pool = core->pool;
  auto* entryparm = static_cast<int32_t*>(optpoolalloc(pool, sizeof(int32_t) * size_t(nentries)));
  auto* partner = static_cast<int32_t*>(optpoolalloc(pool, sizeof(int32_t) * size_t(nentries)));
  auto* entrypos = static_cast<int32_t*>(optpoolalloc(pool, sizeof(int32_t) * size_t(nentries)));
  int32_t rc = 1;
  if (entryparm != nullptr && partner != nullptr && entrypos != nullptr) {
    for (int32_t i = 0, k = 0; i < t; ++i)
      for (int32_t j = 0; j <= i; ++j, ++k) {
        entryparm[k] = parms[i];
        partner[k] = parms[j];
        entrypos[k] = int32_t(optla::packidx(i, j));
      }
    PsdFill fill{value, coefs, packed, entrypos};
    rc = optbiaddcon(parms, t, 1, partner, entryparm, nentries, label != nullptr ? label : "", symbol, core, psdfill,
                     &fill);
  }
  for (void* b : {static_cast<void*>(entryparm), static_cast<void*>(partner), static_cast<void*>(entrypos)})
    optpoolfree(pool, b);
  return rc;
}

void optbiboundfill(const OptBoundBlock* blocks, const OptProgram& program, void* instance, double margin) {
  const auto side = [&](const ZvSymList* list, uint32_t k) {
    ZvSymbol* sym = list != nullptr && list->items != nullptr ? list->items[k] : nullptr;
    const double* a = program.valueaddress(sym, instance);
    return a != nullptr ? *a : optla::missingvalue();
  };
  for (const OptBoundBlock* b = blocks; b != nullptr; b = b->next) {
    int32_t slot = 0;
    const uint32_t nns = std::min(b->leftns != nullptr ? b->leftns->count : 0u,
                                  b->rightns != nullptr ? b->rightns->count : 0u);
    for (uint32_t k = 0; k < nns && slot < b->count; ++k, ++slot)
      b->values[slot] = optbiboundvalue(side(b->leftns, k), side(b->rightns, k), 0, margin);
    for (uint32_t k = 0; slot < b->count; ++k, ++slot)
      b->values[slot] = optbiboundvalue(side(b->leftst, k), side(b->rightst, k), 1, margin);
  }
}

// ---------------------------------------------------------------------------
// Restriction callback of an estimation problem (and of its sub-problems)
// ---------------------------------------------------------------------------

int32_t optbiconcb(OptCore* core) {
  OmbThreadCtx* p = static_cast<OmbThreadCtx*>(core->problem);
  // ---- the trial point into the first sub-task of the calling worker's block ----
  const int64_t first = ombblockfirst(p, fitworker(p));
  if (FitSubProblem* slot = p->subtasks[first].curslot; slot != nullptr && slot->parms != nullptr)
    for (int32_t i = 0; i < core->npar; ++i) {
      FitParmSlot& e = slot->parms[i];
      if (e.addr != nullptr) *e.addr = core->xtrial[i];
      e.kept = core->xtrial[i];
    }
  // ---- restriction statements, then the bounds from the values they left ----
  const int32_t r = opteval(p).restrictions(p);
  if (core->bounds != nullptr) {
    OmbMethodOptions* mo = p->model->methodopts;
    const double margin = mo != nullptr && mo->boundmargin != 0.0 ? mo->boundmargin : 1e-8;
    const OptProgram program(static_cast<ZvProgram*>(p->model->program));
    optbiboundfill(core->bounds, program, p->subtasks[first].instance, margin);
  }
  // ---- the random-effects covariance must stay positive definite ----
  if (r == 0 && optrfxpsd(p) != 0) {
    auto* work = reinterpret_cast<OptRfxSubject*>(optrfxwork(p, 0));
    if (work == nullptr) return 1;
    return optrfxcovrefresh(p, reinterpret_cast<RfxWork*>(work), work->covparms);
  }
  return r;
}

int32_t optbicongradcb(OptCore* core) {
  if (core->act->neq + core->act->nactineq == 0) return 0;
  return optbiconcb(core) != 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Feasible start
// ---------------------------------------------------------------------------

// Feasible start of the current point (nonzero feasible, 0 not).  While the
// confidence-limit code holds an interval record in an estimation problem,
// the point made feasible is the record's: its values go in and come back.
int32_t optbifeasible(OptMethods* t) {
  OptCore* core = coreof(t);
  if (core == nullptr) return 0;
  const bool estimation = core->confn == optbiconcb || core->confn == optbiprofconcb;
  auto* p = estimation ? static_cast<OmbThreadCtx*>(core->problem) : nullptr;
  auto* r = p != nullptr ? static_cast<OptInterval*>(p->interval) : nullptr;
  if (r == nullptr || r->values == nullptr) return optactstart(core);
  const int32_t k = std::clamp(r->count, 0, core->npar);
  std::memcpy(core->xtrial, r->values, sizeof(double) * size_t(k));
  const int32_t rc = optactstart(core);
  std::memcpy(r->values, core->xtrial, sizeof(double) * size_t(k));
  return rc;
}

// ---------------------------------------------------------------------------
// Push and pop
// ---------------------------------------------------------------------------

void optbipush(OmbThreadCtx* p, void* record) {
  OptMethods* t = optproblemtable(p);
  OptCore* kept = coreof(t);
  const ZvStmtValues* values = nullptr;
  const RfxPattern2* derivs = nullptr;
  // One sub-problem at a time: a second push would lose the kept optimizer.
  if (kept == nullptr || record == nullptr || p->keptopt != nullptr ||
      optstat(p).subrows(record, &values, &derivs) != 0 || values == nullptr || values->nexprs < 0) {
    raise(p);
    return;
  }
  FitProblem& cur = *fitcurproblem(p);
  const OptProgram program(static_cast<ZvProgram*>(p->model->program));
  const int32_t rows = values->nexprs;
  int32_t nineq = 0;
  for (int32_t r = 0; r < rows; ++r) nineq += program.isinequality(values->values[r]) ? 1 : 0;

  // ---- the clone in a pool of its own, the kept optimizer recorded in the problem ----
  OptPool* pool = optpoolnew();
  auto* keep = static_cast<KeepRecord*>(optpoolalloc(pool, sizeof(KeepRecord)));
  // The optimizer's vectors hold npar values: the bound of every copy below.
  const int32_t n = std::min(cur.nparms, kept->npar);
  for (int32_t i = 0; i < n; ++i) kept->xtrial[i] = optparmvalue(cur, i);
  OptCore* clone = keep != nullptr ? optbiclonewith(kept, pool, rows - nineq, nineq) : nullptr;
  if (clone == nullptr || optbiaddstmt(clone, values, derivs, program, firstinstance(p)) != 0) {
    // Nothing half-built stays in the table: the kept optimizer goes on.
    optpooldel(pool);
    raise(p);
    return;
  }
  keep->kept = kept;
  p->keptopt = keep;

  // ---- the clone evaluates the problem with the sub-problem's rows ----
  clone->gradfn = optbigradcb;
  clone->hessfn = optbihesscb;
  clone->congradfn = optbicongradcb;
  clone->act->penwt = 1.0;
  clone->iter = 0;
  for (int32_t i = 0; i < n; ++i) clone->xcur[i] = clone->xtrial[i] = optparmvalue(cur, i);
  t->record = clone;
}

void optbipop(OmbThreadCtx* p) {
  OptMethods* t = optproblemtable(p);
  auto* keep = static_cast<KeepRecord*>(p->keptopt);
  OptCore* clone = coreof(t);
  if (t == nullptr || keep == nullptr || clone == nullptr) return;
  OptCore* kept = keep->kept;
  FitProblem& cur = *fitcurproblem(p);
  for (int32_t i = 0; i < std::min(cur.nparms, kept->npar); ++i) optsetparmvalue(cur, i, kept->xtrial[i]);
  t->record = kept;
  p->keptopt = nullptr;
  // The keep record lives in the clone's pool: nothing of it is read after this.
  optpooldel(clone->pool);
}

// ---------------------------------------------------------------------------
// Profile likelihood
// ---------------------------------------------------------------------------

int32_t optbiprofopen(OmbThreadCtx* p) {
  OptMethods* t = optproblemtable(p);
  OptCore* kept = coreof(t);
  auto* r = static_cast<OptInterval*>(p->interval);
  if (kept == nullptr || r == nullptr || r->coefs == nullptr || r->count < 1 || r->count > kept->npar ||
      t->kept != nullptr) {
    raise(p);
    return 1;
  }
  // ---- the clone lives in the kept optimizer's pool until the run ends ----
  OptCore* clone = optbiclonewith(kept, kept->pool, 1, 0);
  auto* terms = clone != nullptr ? static_cast<int32_t*>(optpoolalloc(kept->pool, sizeof(int32_t) * size_t(r->count)))
                                 : nullptr;
  if (terms == nullptr) {
    raise(p);
    return 1;
  }
  for (int32_t j = 0; j < r->count; ++j) {
    terms[j] = j;
    r->coefs[j] = 0.0;
  }
  p->unitslot = 1.0;
  p->zeroslot = 0.0;
  if (optbiaddcon(terms, r->count, 0, nullptr, nullptr, 0, "Profile Likel", nullptr, clone, profilefill, r) != 0) {
    raise(p);
    return 1;
  }
  t->kept = kept;
  t->record = clone;
  clone->confn = optbiprofconcb;
  clone->problem = p;
  clone->stepflag = 0;
  clone->gradfn = optbigradcb;
  clone->hessfn = optbihesscb;
  clone->congradfn = optbicongradcb;
  clone->act->penwt = optla::kEps;
  return 0;
}

int32_t optbiprofclose(OmbThreadCtx* p) {
  OptMethods* t = optproblemtable(p);
  if (t == nullptr || t->kept == nullptr) return 0;
  t->record = t->kept;
  t->kept = nullptr;
  return 0;
}

int32_t optbiprofconcb(OptCore* core) {
  auto* r = static_cast<OptInterval*>(static_cast<OmbThreadCtx*>(core->problem)->interval);
  if (r != nullptr && r->index >= 0 && r->index < core->npar) r->conval = core->xtrial[r->index] - r->fixed;
  return optbiconcb(core);
}

// ---------------------------------------------------------------------------
// Random-effects inner optimizers
// ---------------------------------------------------------------------------

OptCore* optbireopencore(OptPool* pool, OptRfxSubject* work, OmbMethodOptions* method, const OmbRunOptions* run) {
  if (pool == nullptr || work == nullptr || work->q < 1 || method == nullptr || run == nullptr) return nullptr;
  OptCore* core = optbiopencore(pool, work->q, 0, 0, method, run, work, 0.0);
  if (core == nullptr) return nullptr;
  // Many subjects solve at once on their own threads: an inner optimizer
  // writes no iteration log.
  core->itprint = 0;
  core->itdetail = 0;
  core->logfn = nullptr;
  core->logsink = nullptr;
  core->problem = work;
  core->convcrit = 1e-6;
  // The secant and finite-difference work storage would otherwise be made
  // on first use, from the pool that every subject of the problem shares
  // while they solve at once: make it now.
  auto* fd = static_cast<OptFdWork*>(optpoolalloc(pool, sizeof(OptFdWork)));
  if (fd == nullptr) return nullptr;
  fd->xsave = static_cast<double*>(optpoolalloc(pool, sizeof(double) * size_t(work->q)));
  fd->gsave = static_cast<double*>(optpoolalloc(pool, sizeof(double) * size_t(work->q + 1)));
  core->matbackup = static_cast<double*>(optpoolalloc(pool, size_t(core->matbytes)));
  if (fd->xsave == nullptr || fd->gsave == nullptr || core->matbackup == nullptr) return nullptr;
  fd->capacity = work->q;
  core->fdwork = fd;
  return core;
}

void optbireopen(OmbThreadCtx* p, OptMethods* t, int32_t k) {
  if (p == nullptr || t == nullptr || p->model == nullptr) return;
  auto* work = reinterpret_cast<OptRfxSubject*>(optrfxwork(p, k));
  if (p->optpool == nullptr) p->optpool = optpoolnew();
  t->record = optbireopencore(static_cast<OptPool*>(p->optpool), work, p->model->methodopts, p->model->runopts);
  if (t->record == nullptr) {
    raise(p);
    return;
  }
  work->inner = t;
}

void optbirebind(OptMethods* t) {
  OptCore* core = coreof(t);
  if (core == nullptr) return;
  core->objfn = optbireobjcb;
  core->gradfn = optbiregradcb;
  core->hessfn = optbirehesscb;
  core->confn = optbiretzero;
  core->congradfn = optbiretzero;
  core->iter = 0;
}

int32_t optbirerun(OmbThreadCtx*, OptMethods* t) {
  OptCore* core = coreof(t);
  OptRfxSubject* w = core != nullptr ? subjectof(core) : nullptr;
  if (w == nullptr || w->reslots == nullptr || w->q != core->npar) return 1;
  core->iter = 0;
  for (int32_t i = 0; i < w->q; ++i) core->xtrial[i] = w->reslots[i] != nullptr ? *w->reslots[i] : 0.0;
  return optbimain(core);
}

int32_t optbireobjcb(OptCore* core) { return evalsubject(core); }

int32_t optbiregradcb(OptCore* core) {
  const int32_t r = evalsubject(core);
  const int32_t q = core->npar;
  const OptRfxSubject* w = subjectof(core);
  if (w != nullptr && w->subjmat != nullptr)
    std::memcpy(core->grad, w->subjmat + optla::packidx(q, 0), sizeof(double) * size_t(q + 1));
  return r;
}

int32_t optbirehesscb(OptCore* core) {
  const int32_t r = evalsubject(core);
  const int32_t q = core->npar;
  const OptRfxSubject* w = subjectof(core);
  if (w != nullptr && w->subjmat != nullptr)
    std::memcpy(core->mat, w->subjmat, sizeof(double) * size_t((q + 1) * (q + 2) / 2));
  return r;
}

void optbisetconvcrit(OptMethods* table, double c) {
  if (OptCore* core = coreof(table); core != nullptr) core->convcrit = c;
}

}  // namespace omb
