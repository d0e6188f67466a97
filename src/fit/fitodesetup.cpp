// Estimation set-up, differential equations of the model: their bindings
// on the sub-tasks, the marks of the integrated variables, the sensitivity
// tables, and the solver objects and integrator settings.
#include "fit/fitsetupsteps.h"
#include "frame/model.h"
#include "frame/ode.h"

namespace omb {

namespace setup {

// The context's ODE binding record: the one its first sub-task's work record
// points back to, or null.
OmbOdeModel* odeof(const OmbThreadCtx* ctx) {
  if (ctx->subcount < 1 || ctx->subtasks == nullptr) return nullptr;
  const auto* work = static_cast<const OmbOdeWork*>(ctx->subtasks[0].odework);
  return work != nullptr ? work->model : nullptr;
}

// Binds the differential equations for this context: sub-task i takes work
// record i, and each work record its sub-task's task record.
void odebindctx(const Ctx& c) {
  OmbThreadCtx* ctx = c.c;
  OmbOdeModel* ode = ombodebind(c.m, static_cast<ZvPool*>(ctx->pool));
  if (ode == nullptr) return;
  for (int32_t i = 0; i < ctx->subcount && i < ode->nslots; ++i) {
    OmbSubTask& sub = ctx->subtasks[i];
    sub.odework = &ode->work[i];
    if (c.m->tasks != nullptr) ode->work[i].task = &c.m->tasks[sub.taskid];
  }
}

// The integrated variables are not the equations' own: every equation
// variable is marked, the states and derivatives are not, and the program is
// told (mode 28).
void odemarks(const Ctx& c) {
  OmbOdeModel* ode = odeof(c.c);
  if (ode == nullptr) return;
  const FitSymList& vars = c.c->problems[kProbMain].vars;
  for (uint32_t k = 0; k < vars.count; ++k) vars.items[k]->flags[3] |= kMark28State;
  for (const ZvSymList* l : {&ode->Y, &ode->D})
    for (uint32_t k = 0; k < l->count; ++k) l->items[k]->flags[3] &= static_cast<uint8_t>(~kMark28State);
  c.p->mode(c.p, 28);
}

// The sensitivity tables: from the program's differential-equation symbols,
// or, with second derivatives from the program, from the estimation
// problem's own derivative structures.  Random effects take the first: their
// stage differences the integrated likelihood.
void odederivsctx(const Ctx& c) {
  OmbOdeModel* ode = odeof(c.c);
  if (ode == nullptr) return;
  if (c.c->rfx != nullptr || c.o->derivmethod != 1)
    ombodederivs(c.m, static_cast<ZvPool*>(c.c->pool), nullptr, 1, ode);
  else
    ombodederivsfit(c.c);
}

namespace {

// The address of task k's ODE value vector (element 1), where the program
// keeps the integrated sensitivities; null for a task without ODE work.
uint8_t* odevector(OmbModel* model, int64_t k) {
  const OmbSubTask* sub = ombsubtask(model, k);
  return reinterpret_cast<uint8_t*>(sub != nullptr ? ombodevalues(sub->odework) : nullptr);
}

}  // namespace

// Bindings, solver objects and integrator settings; the estimation's own
// tolerance and iteration limits.
void odestatectx(const Ctx& c) {
  OmbOdeModel* ode = odeof(c.c);
  // bindings of symbols kept in the value vector resolve against it
  if (ode != nullptr) ombsetprogvalues(odevector);
  c.m->runsvc->odestate(c.m, ode, 0);
  if (ode == nullptr || ode->D.count == 0) return;
  ode->odetol = kOdeFitTol;
  ode->limit1 = c.o->maxiter;
  ode->limit2 = c.o->maxsubit;
  for (int32_t w = 0; w < ode->nslots; ++w) {
    OmbOdeWork& wk = ode->work[w];
    wk.optword = c.r->odeworkopt;
    const int32_t limit = c.o->maxsubit;
    std::memcpy(&wk.block[8], &limit, sizeof limit);
  }
}

}  // namespace setup

}  // namespace omb
