// The OUT= data set: its record layout (BY and key fields, the special
// variables, the equations' variables, the model's variables), the row types
// that repeat each observation's record with actual, predicted and residual
// values in the equations' columns, and the per-observation writers that the
// observation passes call for each task.
//
// Besides the columns, an OUT= record carries the group number and, when the
// main input has one, the observation number; the data service orders the
// rows of a data set by them, so the file does not depend on how the
// observations were dealt to tasks.

#include <cmath>
#include <cstring>

#include "frame/data.h"
#include "omb_sim.h"
#include "out/outpriv.h"
#include "out/outrows.h"
#include "out/simcsorec.h"

namespace omb {

using namespace outrows;

namespace {

// A column for a program symbol under a copy of its name (the data service
// writes its files after the compiled program is closed); excluded symbols
// give none.
OmbDataVar* regsym(OmbModel* model, OmbDataDesc* desc, ZvSymbol* s, int32_t n, void** addrs, int32_t width) {
  if ((s->flags[0] & kFlag25NoOutput) != 0) return nullptr;
  const char type = s->type == ' ' ? 'n' : s->type;
  const char* name = outpv::textcell(model, s->name, s->namelen);
  if (name == nullptr) return nullptr;
  return ombregname(model, desc, name, n, addrs, static_cast<uint8_t>(type), width);
}

void** addrarray(OmbModel* model, int32_t n) {
  return static_cast<void**>(outfr::alloc(model, sizeof(void*) * static_cast<uint64_t>(n > 0 ? n : 1)));
}

int32_t addtypebind(OmbModel* model, int32_t code, OmbDataDesc* desc, const char* name, int32_t ntasks, void** addrs,
                    bool indirect) {
  auto* types = static_cast<OutRowTypes*>(desc->rowtypes);
  if (types == nullptr) {
    types = static_cast<OutRowTypes*>(outfr::alloc(model, sizeof(OutRowTypes)));
    if (types == nullptr) return 1;
    desc->rowtypes = types;
  }
  int32_t slot = -1;
  for (int32_t i = 0; i < types->count; ++i)
    if (types->codes[i] == code) slot = i;
  if (slot < 0) {
    if (types->count >= kMaxRowTypes) return 1;
    slot = types->count++;
    types->codes[slot] = code;
  }
  OmbDataVar* var = ombdsfindvar(desc, name, static_cast<int32_t>(ombstrlen(name)));
  if (var == nullptr) return 0;
  auto* bind = static_cast<OutTypeBind*>(outfr::alloc(model, sizeof(OutTypeBind)));
  if (bind == nullptr) return 1;
  *bind = {var, ntasks, indirect, addrs, nullptr};
  if (types->tail[slot] != nullptr) types->tail[slot]->next = bind;
  else types->head[slot] = bind;
  types->tail[slot] = bind;
  return 0;
}

// ---- the columns of an estimation run (steps that differ from solving)
void estimationcolumns(OmbModel* model, OmbDataDesc* desc, int32_t n) {
  OmbRunOptions* run = model->runopts;
  void** estype = addrarray(model, n);
  void** weight = addrarray(model, n);
  for (int32_t k = 0; estype != nullptr && weight != nullptr && k < n; ++k) {
    OmbSubTask* sub = ombsubtask(model, k);
    estype[k] = sub != nullptr ? sub->ctx->stagename : nullptr;
    weight[k] = sub != nullptr ? &sub->weight : nullptr;
  }
  ombregname(model, desc, "_ESTYPE_", n, estype, 'r', 16);
  outaddtypecol(model, desc);
  ombregname(model, desc, "_WEIGHT_", n, weight, 'n', 8);

  // ---- the equations' dependent variables, with their output positions
  OmbThreadCtx* ctx0 = model->ctxs;
  if (ctx0 == nullptr) return;
  FitProblem& main0 = ctx0->problems[kProbMain];
  const auto* first = static_cast<const FitSymList*>(run->modelvars);
  int32_t position = first != nullptr ? static_cast<int32_t>(first->count) : 0;
  const int32_t neq = static_cast<int32_t>(main0.resfns.count);
  const int64_t nctx = ombnctx(model);
  std::vector<void**> actual(static_cast<size_t>(neq), nullptr);
  for (int32_t e = 0; e < neq && main0.eqrecs != nullptr; ++e) {
    if (main0.eqrecs[e].nodep != 0) continue;
    for (int64_t t = 0; t < nctx; ++t) {
      FitProblem& p = model->ctxs[t].problems[kProbMain];
      if (p.eqrecs != nullptr && e < static_cast<int32_t>(p.resfns.count)) p.eqrecs[e].outpos = position;
      FitProblem& full = model->ctxs[t].problems[kProbFull];
      if (full.eqrecs != nullptr && full.eqrecs != p.eqrecs && e < static_cast<int32_t>(full.resfns.count))
        full.eqrecs[e].outpos = position;
    }
    ++position;
    ZvSymbol* dep = e < static_cast<int32_t>(main0.vars.count) ? main0.vars.items[e] : nullptr;
    if (dep == nullptr) continue;
    void** addrs = nullptr;
    if (ombsymaddrs(model, dep, &addrs) == 0) addrs = addrarray(model, n);  // no values: missing
    ombregname(model, desc, outpv::textcell(model, dep->name, dep->namelen), n, addrs, 'n', 8);
    actual[static_cast<size_t>(e)] = addrs;
  }

  // ---- the run's first and second symbol lists
  ZvProgram* program = outpv::program(model);
  for (const void* listword : {run->modelvars, run->modelsyms}) {
    const auto* list = static_cast<const FitSymList*>(listword);
    for (uint32_t i = 0; list != nullptr && i < list->count; ++i) {
      ZvSymbol* s = list->items[i];
      if (listword == run->modelvars && program != nullptr && program->kindget != nullptr &&
          program->kindget(program, reinterpret_cast<uint64_t>(s), 0) == 10)
        continue;
      void** addrs = nullptr;
      if (ombsymaddrs(model, s, &addrs) == 0) continue;
      regsym(model, desc, s, n, addrs, static_cast<int32_t>(ombsymsize(model, s)));
    }
  }

  // ---- row types: per equation its actual, predicted and residual values
  const bool wantresid = run->outresid != 0 || (run->outactual == 0 && run->outpred == 0);
  // The unweighted residuals get slots of their own: the engine's values are
  // not changed for output.
  auto* types = static_cast<OutRowTypes*>(desc->rowtypes);
  if (types == nullptr) {
    types = static_cast<OutRowTypes*>(outfr::alloc(model, sizeof(OutRowTypes)));
    if (types == nullptr) return;
    desc->rowtypes = types;
  }
  types->neq = neq;
  types->unwgt = static_cast<double*>(outfr::alloc(model, sizeof(double) * static_cast<uint64_t>(n) * (neq + 1)));
  if (types->unwgt == nullptr) return;
  for (int32_t e = 0; e < neq; ++e) {
    if (actual[static_cast<size_t>(e)] == nullptr) continue;
    void** acts = addrarray(model, n);
    const char* name = main0.vars.items[e]->name;
    void** preds = addrarray(model, n);
    void** resids = addrarray(model, n);
    void** unwgt = addrarray(model, n);
    if (acts == nullptr || preds == nullptr || resids == nullptr || unwgt == nullptr) return;
    for (int32_t k = 0; k < n; ++k) {
      OmbSubTask* sub = ombsubtask(model, k);
      FitEqWork* work = sub != nullptr ? sub->slots[kProbMain].eqwork : nullptr;
      if (work == nullptr) continue;
      acts[k] = &work[e].actual;
      preds[k] = &work[e].pred;
      resids[k] = &work[e].outresid;
      unwgt[k] = types->unwgt + int64_t(k) * neq + e;
    }
    if (run->outactual != 0) addtypebind(model, 1, desc, name, n, acts, true);
    if (run->outpred != 0) addtypebind(model, 2, desc, name, n, preds, true);
    if (wantresid) addtypebind(model, 3, desc, name, n, resids, false);
    if (run->outunwgtres != 0) addtypebind(model, 4, desc, name, n, unwgt, false);
  }
}

// ---- the columns of a solving run that need no solve job
void solvingcolumns(OmbModel* model, OmbDataDesc* desc, int32_t n) {
  outaddtypecol(model, desc);
  void** mode = addrarray(model, n);
  void** lag = addrarray(model, n);
  void** rep = addrarray(model, n);
  void** errors = addrarray(model, n);
  for (int32_t k = 0; mode != nullptr && lag != nullptr && rep != nullptr && errors != nullptr && k < n; ++k) {
    OmbTaskRec& task = model->tasks[k];
    mode[k] = task.mode;
    lag[k] = &task.lag;
    rep[k] = &task.rep;
    errors[k] = &task.errcount;
  }
  ombregname(model, desc, "_MODE_   ", n, mode, 'r', 8);
  if (model->runopts->outlags != 0) ombregname(model, desc, "_LAG_    ", n, lag, 'n', 8);
  if (model->solveopts != nullptr && model->solveopts->replications >= 1)
    ombregname(model, desc, "_REP_    ", n, rep, 'n', 8);
  ombregname(model, desc, "_ERRORS_ ", n, errors, 'n', 8);

  // ---- the solved variables: a column each, with its solved, actual and
  // residual values by row type; a constrained solve (INTERIOR, ACTIVE) adds
  // its objective and, as VIOL rows, the equations' residuals at its solution
  const SimSolveBlock* block = simblock(model->solveblock);
  if (block == nullptr || block->jobs == nullptr) return;
  const OmbRunOptions* run = model->runopts;
  const bool constrained = model->solveopts != nullptr && model->solveopts->solvemethod >= kSimInterior;
  if (constrained && run->outobjval != 0) {
    void** objective = addrarray(model, n);
    for (int32_t k = 0; objective != nullptr && k < n; ++k) {
      SimJob* job = simjobof(model->solveblock, k);
      if (job != nullptr) objective[k] = &job->objvalue;
    }
    if (objective != nullptr) ombregname(model, desc, "_OBJVAL_", n, objective, 'n', 8);
  }
  for (uint32_t i = 0; i < block->varlist.count; ++i) {
    ZvSymbol* v = block->varlist.items[i];
    void** solved = addrarray(model, n);
    void** actual = addrarray(model, n);
    void** resid = addrarray(model, n);
    void** viol = addrarray(model, n);
    void** error = addrarray(model, n);
    if (solved == nullptr || actual == nullptr || resid == nullptr || viol == nullptr || error == nullptr) return;
    for (int32_t k = 0; k < n; ++k) {
      const SimJob* job = simjobof(model->solveblock, k);
      if (job == nullptr || job->valueaddr == nullptr) continue;
      solved[k] = job->valueaddr[i];
      actual[k] = job->actualaddr != nullptr ? job->actualaddr[i] : nullptr;
      resid[k] = job->outresid != nullptr ? &job->outresid[i] : nullptr;
      error[k] = job->errvalues != nullptr ? &job->errvalues[i] : nullptr;
      const double* values = constrained ? simjobsolvevals(model, k) : nullptr;
      viol[k] = values != nullptr ? const_cast<double*>(values + i) : nullptr;
    }
    if (regsym(model, desc, v, n, solved, 8) == nullptr) continue;
    if (run->outpred != 0) addtypebind(model, 2, desc, v->name, n, solved, false);
    if (run->outactual != 0) addtypebind(model, 1, desc, v->name, n, actual, false);
    if (run->outresid != 0) addtypebind(model, 3, desc, v->name, n, resid, false);
    if (run->outerrors != 0) addtypebind(model, 5, desc, v->name, n, error, false);
    if (run->outviol != 0) addtypebind(model, 6, desc, v->name, n, viol, false);
  }
}

// ---- every listed variable of the program not yet a column
void programcolumns(OmbModel* model, OmbDataDesc* desc, int32_t n) {
  ZvProgram* program = outpv::program(model);
  if (program == nullptr || program->next == nullptr) return;
  for (ZvSymbol* s = program->next(program, nullptr); s != nullptr; s = program->next(program, s)) {
    if (s->cls != 'v' || ombsymlisted(s) == 0 || (s->flags[2] & 0x80) != 0 || (s->flags[0] & 0x04) != 0) continue;
    if (program->kindget != nullptr && program->kindget(program, reinterpret_cast<uint64_t>(s), 0) == 10) continue;
    if (ombdsfindvar(desc, s->name, s->namelen) != nullptr) continue;
    void** addrs = nullptr;
    if (ombsymaddrs(model, s, &addrs) == 0) continue;
    regsym(model, desc, s, n, addrs, static_cast<int32_t>(ombsymsize(model, s)));
  }
}

// ---- the variables of the run's exogenous list, as numbers
// Each is bound per task to the variable's value, so a variable that the
// program computes is written beside the data it was computed from. A name
// that already has a column keeps it (its type and width stay), and a
// character variable gets none: its bytes are no number.
void exogenouscolumns(OmbModel* model, OmbDataDesc* desc, int32_t n) {
  const auto* list = static_cast<const FitSymList*>(model->runopts->exoglist);
  for (uint32_t i = 0; list != nullptr && i < list->count; ++i) {
    ZvSymbol* s = list->items[i];
    if (s == nullptr || (s->type != kSymNumeric && s->type != ' ')) continue;
    if (ombdsfindvar(desc, s->name, s->namelen) != nullptr) continue;
    void** addrs = nullptr;
    if (ombsymaddrs(model, s, &addrs) == 0) continue;
    regsym(model, desc, s, n, addrs, 8);
  }
}

// ---- the thread context's lag list, when the method options ask for it
// Every symbol of the first thread context's lag list gets a numeric column,
// bound per task to the element of its sub-task's lag values that follows the
// packed triangle of the list's order: position m(m+1)/2 for m symbols.  An
// empty list adds no column.
void laglistcolumns(OmbModel* model, OmbDataDesc* desc, int32_t n) {
  const OmbMethodOptions* mo = model->methodopts;
  if (mo == nullptr || mo->outlaglist == 0 || model->ctxs == nullptr) return;
  const FitSymList& list = model->ctxs[0].laglist;
  if (list.count == 0 || list.items == nullptr) return;
  const uint64_t m = list.count;
  const uint64_t element = m * (m + 1) / 2;
  for (uint32_t i = 0; i < list.count; ++i) {
    ZvSymbol* s = list.items[i];
    if (s == nullptr) continue;
    void** addrs = addrarray(model, n);
    if (addrs == nullptr) return;
    for (int32_t k = 0; k < n; ++k) {
      OmbSubTask* sub = ombsubtask(model, k);
      addrs[k] = sub != nullptr && sub->lagvals != nullptr ? sub->lagvals + element : nullptr;
    }
    const char* name = outpv::textcell(model, s->name, s->namelen);
    if (name != nullptr) ombregname(model, desc, name, n, addrs, 'n', 8);
  }
}

}  // namespace

void outaddtypecol(OmbModel* model, OmbDataDesc* desc) {
  if (desc == nullptr) return;
  void** addrs = addrarray(model, desc->nparts);
  for (int32_t k = 0; addrs != nullptr && k < desc->nparts; ++k) addrs[k] = desc->cursors[k].type;
  ombregname(model, desc, "_TYPE_", desc->nparts, addrs, 'r', 8);
}

void outaddtypebind(OmbModel* model, int32_t code, OmbDataDesc* desc, const char* name, int32_t ntasks,
                    void** addrs) {
  if (model == nullptr || desc == nullptr || code < 1 || code > 6) return;
  addtypebind(model, code, desc, name, ntasks, addrs, false);
}

void outdsopen(OmbModel* model) {
  if (model == nullptr) return;
  OmbDataDesc* desc = outdesc(model);
  if (desc == nullptr || desc->cursors == nullptr) return;
  const bool est = estimating(model);
  if (est) desc->comparehook = reinterpret_cast<void*>(&outrowchange);
  const int32_t n = desc->nparts;

  // ---- BY and key fields, the reserved field, the observation number
  ombaddgrpcols(model, desc);
  ombaddkeycols(model, desc);
  const OmbDataDesc* main = maindesc(model);
  if (main != nullptr && main->nexttaskoff >= 0) {
    desc->nexttaskoff = desc->reclen;
    desc->reclen += 4;
  }
  desc->obsoff = -1;
  if (main != nullptr && main->obsoff >= 0) {
    desc->obsoff = desc->reclen;
    desc->reclen += 8;
  }

  // ---- special variables, the model's variables, the row types
  if (est) estimationcolumns(model, desc, n);
  else solvingcolumns(model, desc, n);
  programcolumns(model, desc, n);
  exogenouscolumns(model, desc, n);
  laglistcolumns(model, desc, n);
  outdsentries(model, desc);
}

int32_t outrowchange(OmbDataDesc* desc, int32_t i, int32_t j) {
  if (desc == nullptr || desc->cursors == nullptr || i < 0 || j < 0 || i >= desc->nparts || j >= desc->nparts)
    return 0;
  OmbObsCursor& ei = desc->cursors[i];
  OmbObsCursor& ej = desc->cursors[j];
  if (ei.prevbuf == nullptr || ej.curbuf == nullptr) return 0;
  int32_t keychange = 0;
  if (desc->keys != nullptr && desc->keys->count > 0) {
    uint8_t* prev = ei.prevbuf;
    keychange = ombkeychg(desc, ej.curbuf, &prev);
  }
  if (const OmbDataVar* v = ombdsfindvar(desc, "_ESTYPE_", 8); v != nullptr)
    if (std::memcmp(ei.prevbuf + v->offset, ej.curbuf + v->offset, static_cast<size_t>(v->width)) != 0) return 1;
  if (keychange != 0 || desc->by == nullptr || desc->by->groupoff <= 0) return 0;
  return std::memcmp(ei.prevbuf + desc->by->groupoff, ej.curbuf + desc->by->groupoff, 8) != 0 ? 2 : 0;
}

}  // namespace omb
