// The per-thread estimation set-up of a model with differential equations:
// the binding record per context, the marks of the equation variables, the
// sensitivity tables and the integrator's estimation settings.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/harness.h"
#include "fixture.h"
#include "fit/fitarrays.h"
#include "fit/fitsetup.h"
#include "frame/data.h"
#include "frame/ode.h"
#include "run/run.h"
#include "omb_data.h"
#include "opt/opt.h"
#include "sparse/solver/spssolver.h"

namespace {

using fittest::FitModel;
using kelpixtest::Prog;

struct Names {
  std::vector<omb::ZvSymbol*> items;
  omb::FitSymList list{};
  Names(const Prog& prog, const std::vector<std::string>& names) {
    for (const std::string& n : names) items.push_back(prog.sym(n));
    items.reserve(items.size() + 8);
    list = {static_cast<uint32_t>(items.size()), 0, items.data(), items.capacity()};
  }
};

// The optimizer tables the set-up makes last, released with their pool.
void releaseopt(omb::OmbModel* model, omb::OmbThreadCtx* ctx) {
  omb::fitoptcloseall(model);
  if (ctx->optpool != nullptr) omb::optpooldel(static_cast<omb::OptPool*>(ctx->optpool));
  ctx->optpool = nullptr;
}

struct OdeFit : FitModel {
  std::vector<omb::OmbTaskRec> tasks;
  OdeFit() : FitModel(2), tasks(2) {
    for (auto& t : tasks) t.model = &model;
    model.tasks = tasks.data();
    run.linsolver = omb::kSpsChoiceLu;
  }
};

TEST(FitSetupOde, ContextBindsItsDifferentialEquations) {
  struct Case {
    const char* name;
    const char* src;
    bool ode;
  };
  const Case cases[] = {
      {"a model with a differential equation", "PARMS a 1 k 0.5; DERT.y = -k * y; x = a * y;", true},
      {"a model without", "PARMS a 1 k 0.5; x = a * y + k;", false},
  };
  ombhost::hostrecordmessages(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prog prog(c.src, 2);
    ASSERT_TRUE(prog.ok()) << prog.errors();
    OdeFit m;
    m.model.program = prog.p();
    m.ctx = omb::OmbThreadCtx{};
    m.ctx.model = m.ctx.model2 = &m.model;
    m.run.odeworkopt = 1;
    Names run(prog, {"A", "K"}), first(prog, {"Y", "X"});
    m.run.parmlist = &run.list;
    m.run.modelvars = &first.list;
    for (const char* n : {"Y", "X"}) prog.sym(n)->flags[0] |= omb::kFlag25Listed;
    omb::fitsetupctx(&m.ctx);
    ASSERT_EQ(m.errorflag, 0);
    ASSERT_NE(m.ctx.subtasks, nullptr);
    if (!c.ode) {
      for (int32_t j = 0; j < m.ctx.subcount; ++j) EXPECT_EQ(m.ctx.subtasks[j].odework, nullptr);
      EXPECT_EQ(m.run.singulartol, 1e-12);
      EXPECT_EQ(prog.sym("X")->flags[3] & omb::kMark28State, 0);
      releaseopt(&m.model, &m.ctx);
      omb::fitfreelists(&m.ctx, nullptr);
      omb::ombpooldel(static_cast<omb::ZvPool*>(m.ctx.pool));
      continue;
    }
    // sub-task i holds work record i, which holds the sub-task's task record
    ASSERT_NE(m.ctx.subtasks[0].odework, nullptr);
    auto* ode = static_cast<omb::OmbOdeWork*>(m.ctx.subtasks[0].odework)->model;
    ASSERT_EQ(ode->nslots, 2);
    for (int32_t j = 0; j < 2; ++j) {
      EXPECT_EQ(m.ctx.subtasks[j].odework, &ode->work[j]);
      EXPECT_EQ(ode->work[j].task, &m.tasks[m.ctx.subtasks[j].taskid]);
    }
    EXPECT_EQ(omb::ombodemodel(&m.model), ode);
    // the equation variable carries the state mark, the state and its derivative do not
    EXPECT_NE(prog.sym("X")->flags[3] & omb::kMark28State, 0);
    EXPECT_EQ(prog.sym("Y")->flags[3] & omb::kMark28State, 0);
    EXPECT_EQ(prog.sym("DERT.Y")->flags[3] & omb::kMark28State, 0);
    // the "LHS." pattern was asked for and analysed by each slot's solver
    EXPECT_EQ(ode->pattern.entries.count, 1u);
    for (int32_t j = 0; j < 2; ++j) {
      ASSERT_NE(ode->work[j].solver, nullptr);
      EXPECT_EQ(ode->work[j].solver->n, 1);
    }
    // the estimation's integrator settings
    EXPECT_EQ(ode->odetol, 1e-8);
    EXPECT_EQ(ode->limit1, m.method.maxiter);
    EXPECT_EQ(ode->limit2, m.method.maxsubit);
    EXPECT_EQ(m.method.maxsubit, 30);
    for (int32_t j = 0; j < 2; ++j) {
      EXPECT_EQ(ode->work[j].optword, 1);
      int32_t limit = 0;
      std::memcpy(&limit, &ode->work[j].block[8], sizeof limit);
      EXPECT_EQ(limit, 30);
    }
    // tolerance 0 became 1e-12, which a model with differential equations runs as 1e-8
    EXPECT_EQ(ode->runtol, 1e-12);
    EXPECT_EQ(m.run.singulartol, 1e-8);
    // the derivative's value slot of each task, once the bindings are resolved
    for (int32_t j = 0; j < m.ctx.subcount; ++j) {
      omb::OmbSubTask& sub = m.ctx.subtasks[j];
      omb::ombbindresolve(&m.model, sub.taskid, &sub.instance);
      EXPECT_EQ(ode->work[j].slots1[0], prog.addr("DERT.Y", static_cast<int>(sub.taskid)));
      EXPECT_EQ(ode->work[j].slots2[0], prog.addr("Y", static_cast<int>(sub.taskid)));
    }
    releaseopt(&m.model, &m.ctx);
    omb::fitfreelists(&m.ctx, nullptr);
    omb::ombpooldel(static_cast<omb::ZvPool*>(m.ctx.pool));
  }
  ombhost::hostrecordmessages(false);
}

// ---------------------------------------------------------------------------
// Integration of a set-up ODE model by the program's own equations: the
// states by their derivatives D, the sensitivity table's entries X' by their
// time derivatives X (classic Runge-Kutta, fixed step), so that finite
// differences of the integrated states in a parameter check the table.
// ---------------------------------------------------------------------------
struct OdeRun {
  const Prog& prog;
  const omb::OmbOdeModel* ode;
  omb::ZvSymbol* intfact;
  std::vector<double> vec;  // the task's ODE value vector from element 1

  OdeRun(const Prog& pr, const omb::OmbOdeModel* o) : prog(pr), ode(o), vec(o->Xs.count + 1, 0.0) {
    intfact = ode->intfact;
  }
  bool used(uint32_t i) const { return ode->Xs.items[i] != nullptr && ode->Xs.items[i] != intfact; }
  // The value of a table symbol: in the ODE value vector when the program
  // keeps it there, else in its own slot.
  double* at(omb::ZvSymbol* s) {
    omb::ZvProgram* p = prog.p();
    double* a = p->address(p, s, prog.inst(), 0);
    if (p->inodevector(s, 0, 0) == 1) return reinterpret_cast<double*>(reinterpret_cast<uintptr_t>(a) + reinterpret_cast<uintptr_t>(vec.data()));
    return a;
  }
  // One execution at derivative level 1 with the values given: states, then
  // sensitivities; returns the derivatives of both.
  void eval(const std::vector<double>& y, const std::vector<double>& s, std::vector<double>* dy, std::vector<double>* ds) {
    omb::ZvProgram* p = prog.p();
    for (uint32_t k = 0; k < ode->Y.count; ++k) *p->address(p, ode->Y.items[k], prog.inst(), 0) = y[k];
    for (uint32_t i = 0; i < ode->Xs.count; ++i)
      if (used(i)) *at(ode->Xs.items[i]) = s[i];
    omb::FitExecRequest req{};
    req.derivlevel = 1;
    req.count = 1;
    req.self56 = &req.odebase;
    req.odebase = vec.data();
    ASSERT_EQ(p->run(p, &req), 0);
    dy->assign(ode->D.count, 0.0);
    ds->assign(ode->X.count, 0.0);
    for (uint32_t k = 0; k < ode->D.count; ++k) (*dy)[k] = *p->address(p, ode->D.items[k], prog.inst(), 0);
    for (uint32_t i = 0; i < ode->X.count; ++i)
      if (used(i)) (*ds)[i] = *p->address(p, ode->X.items[i], prog.inst(), 0);
  }
  // States and sensitivities at time t_end from y0 (sensitivities from 0).
  void integrate(std::vector<double> y, double tend, int steps, std::vector<double>* yout, std::vector<double>* sout) {
    std::vector<double> s(ode->Xs.count, 0.0);
    const double h = tend / steps;
    const size_t ny = y.size(), ns = s.size();
    for (int n = 0; n < steps; ++n) {
      std::vector<double> k1y, k1s, k2y, k2s, k3y, k3s, k4y, k4s, ty(ny), ts(ns);
      eval(y, s, &k1y, &k1s);
      for (size_t k = 0; k < ny; ++k) ty[k] = y[k] + 0.5 * h * k1y[k];
      for (size_t k = 0; k < ns; ++k) ts[k] = s[k] + 0.5 * h * k1s[k];
      eval(ty, ts, &k2y, &k2s);
      for (size_t k = 0; k < ny; ++k) ty[k] = y[k] + 0.5 * h * k2y[k];
      for (size_t k = 0; k < ns; ++k) ts[k] = s[k] + 0.5 * h * k2s[k];
      eval(ty, ts, &k3y, &k3s);
      for (size_t k = 0; k < ny; ++k) ty[k] = y[k] + h * k3y[k];
      for (size_t k = 0; k < ns; ++k) ts[k] = s[k] + h * k3s[k];
      eval(ty, ts, &k4y, &k4s);
      for (size_t k = 0; k < ny; ++k) y[k] += h / 6 * (k1y[k] + 2 * k2y[k] + 2 * k3y[k] + k4y[k]);
      for (size_t k = 0; k < ns; ++k) s[k] += h / 6 * (k1s[k] + 2 * k2s[k] + 2 * k3s[k] + k4s[k]);
    }
    *yout = y;
    *sout = s;
  }
};

std::string nameof(const omb::ZvSymbol* s) { return s != nullptr ? std::string(s->name, s->namelen) : "(null)"; }

TEST(FitSetupOde, EquationThatReadsOnlyAStateKeepsTheStateParameters) {
  // X reads no parameter itself: K reaches it through the state Y, B through
  // W.  The set-up must see both dependences when it takes the equations
  // (before the program is prepared), ask for the derivatives through the
  // states and find the sensitivities for the integrator's table.
  Prog prog("PARMS k 0.5 b 2; DERT.y = -k * y; DERT.w = b - w; x = y * w;", 2);
  ASSERT_TRUE(prog.ok()) << prog.errors();
  OdeFit m;
  m.model.program = prog.p();
  m.ctx = omb::OmbThreadCtx{};
  m.ctx.model = m.ctx.model2 = &m.model;
  Names run(prog, {"K", "B"}), first(prog, {"X"}), fitted(prog, {"X"});
  m.run.parmlist = &run.list;
  m.run.modelvars = &first.list;
  m.method.eqlist = &fitted.list;  // the FIT statement names the equation
  prog.sym("X")->flags[0] |= omb::kFlag25Listed;
  ombhost::hostrecordmessages(true);
  omb::fitsetupctx(&m.ctx);
  ombhost::hostrecordmessages(false);
  ASSERT_EQ(m.errorflag, 0);
  EXPECT_EQ(m.count(omb::kFitMsgEqNoParm), 0);
  EXPECT_EQ(m.count(omb::kFitMsgNoEquation), 0);
  const omb::FitProblem& mainp = m.ctx.problems[omb::kProbMain];
  ASSERT_EQ(mainp.resfns.count, 1u);
  EXPECT_EQ(nameof(mainp.resfns.items[0]), "RESID.X");
  ASSERT_EQ(mainp.parms.count, 2u);
  // the residual's derivatives in both parameters vary (through the states)
  const auto* d = static_cast<const omb::FitPattern*>(mainp.derivstruct);
  ASSERT_NE(d, nullptr);
  std::vector<std::string> entries;
  for (uint32_t e = 0; e < d->entries.count; ++e) {
    entries.push_back(nameof(d->entries.items[e]));
    EXPECT_EQ(d->entries.items[e]->cls, 'd') << entries.back();
  }
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"@RESID.X/@B", "@RESID.X/@K"}));
  // the table holds the two sensitivities that exist, each with its time
  // derivative; W does not move with K nor Y with B
  ASSERT_NE(m.ctx.subtasks[0].odework, nullptr);
  const omb::OmbOdeModel* ode = static_cast<omb::OmbOdeWork*>(m.ctx.subtasks[0].odework)->model;
  ASSERT_EQ(ode->D.count, 2u);
  EXPECT_EQ(ode->nparm, 2);
  std::vector<std::pair<std::string, std::string>> table;
  OdeRun integ(prog, ode);
  for (uint32_t i = 0; i < ode->Xs.count; ++i)
    if (integ.used(i)) table.emplace_back(nameof(ode->X.items[i]), nameof(ode->Xs.items[i]));
  std::sort(table.begin(), table.end());
  EXPECT_EQ(table, (std::vector<std::pair<std::string, std::string>>{{"@DERT.W/@B", "@W/@B"}, {"@DERT.Y/@K", "@Y/@K"}}));
  omb::ZvProgram* p = prog.p();
  EXPECT_EQ(p->findderivative(p, "@W/@K", 5, 0), nullptr);
  EXPECT_EQ(p->findderivative(p, "@Y/@B", 5, 0), nullptr);
  EXPECT_EQ(ode->vlen, static_cast<int32_t>(ode->Xs.count + 2));

  // Oracle: central differences of the integrated states in each parameter
  // against the sensitivities integrated from the table's time derivatives,
  // and of the residual against the program's derivative of it.
  const double y0[2] = {1.5, 0.25}, tend = 2.0, h = 1e-5;
  auto states = [&](double k, double b, std::vector<double>* y, std::vector<double>* s) {
    prog.set("K", k);
    prog.set("B", b);
    integ.integrate({y0[0], y0[1]}, tend, 400, y, s);
  };
  std::vector<double> y, s, yp, ym, sp, sm;
  states(0.5, 2.0, &y, &s);
  EXPECT_NEAR(y[0], 1.5 * std::exp(-0.5 * tend), 1e-9);  // the integration itself
  struct Col {
    const char* parm;
    const char* sens;
    int state;
  };
  for (const Col& c : {Col{"K", "@Y/@K", 0}, Col{"B", "@W/@B", 1}}) {
    SCOPED_TRACE(c.parm);
    const bool isk = c.parm[0] == 'K';
    states(0.5 + (isk ? h : 0), 2.0 + (isk ? 0 : h), &yp, &sp);
    states(0.5 - (isk ? h : 0), 2.0 - (isk ? 0 : h), &ym, &sm);
    uint32_t at = ode->Xs.count;
    for (uint32_t i = 0; i < ode->Xs.count; ++i)
      if (integ.used(i) && nameof(ode->Xs.items[i]) == c.sens) at = i;
    ASSERT_LT(at, ode->Xs.count);
    const double fd = (yp[c.state] - ym[c.state]) / (2 * h);
    EXPECT_NEAR(s[at], fd, 1e-7 * std::max(1.0, std::fabs(fd)));
    // the residual (actual value 1) moves with the parameter as the program says
    const double rfd = (yp[0] * yp[1] - ym[0] * ym[1]) / (2 * h);
    std::vector<double> dy, ds;
    prog.set("K", 0.5);
    prog.set("B", 2.0);
    prog.set("ACTUAL.X", 1.0);
    integ.eval(y, s, &dy, &ds);
    const std::string dname = std::string("@RESID.X/@") + c.parm;
    EXPECT_NEAR(*p->address(p, prog.sym(dname), prog.inst(), 0), rfd, 1e-7) << dname;
  }
  // The integrated sensitivities live in each task's ODE value vector: the
  // execution request names element 1 of the sub-task's vector, and a
  // binding of a sensitivity resolves to its element there (to the
  // instance's own slot in a task without ODE work).
  for (int32_t j = 0; j < m.ctx.subcount; ++j) {
    SCOPED_TRACE(j);
    omb::OmbSubTask& sub = m.ctx.subtasks[j];
    const omb::OmbOdeWork& wk = ode->work[j];
    double* base = nullptr;
    omb::fitprogvalues(&m.model, sub.taskid, &base);
    EXPECT_EQ(base, wk.odevec + 1);
    std::vector<void*> slots(ode->Xs.count, nullptr);
    for (uint32_t i = 0; i < ode->Xs.count; ++i)
      if (integ.used(i)) omb::ombbindadd(&m.tasks[sub.taskid], ode->Xs.items[i], &slots[i]);
    omb::ombbindresolve(&m.model, sub.taskid, &sub.instance);
    for (uint32_t i = 0; i < ode->Xs.count; ++i) {
      if (!integ.used(i)) continue;
      EXPECT_EQ(p->inodevector(ode->Xs.items[i], 0, 0), 1);
      EXPECT_EQ(slots[i], wk.odevec + 1 + i) << nameof(ode->Xs.items[i]);
      // the integrator's slots of the sensitivities are the same elements
      EXPECT_EQ(wk.slots2[ode->Y.count + ode->B.count + i], wk.odevec + 1 + i);
    }
    void* saved = sub.odework;
    sub.odework = nullptr;
    omb::ombbindresolve(&m.model, sub.taskid, &sub.instance);
    for (uint32_t i = 0; i < ode->Xs.count; ++i)
      if (integ.used(i)) { EXPECT_EQ(slots[i], p->address(p, ode->Xs.items[i], sub.instance, 1)); }
    sub.odework = saved;
  }
  releaseopt(&m.model, &m.ctx);
  omb::fitfreelists(&m.ctx, nullptr);
  omb::ombpooldel(static_cast<omb::ZvPool*>(m.ctx.pool));
}

TEST(FitSetupOde, EveryContextBindsTheSameSymbols) {
  // Two thread contexts set up one after the other: the second takes the
  // first one's differential-equation symbols and its TIME, which the
  // program made (no TIME in the data).
  Prog prog("PARMS a 1 k 0.5; DERT.w = -w; DERT.y = -k * y + w; x = a * y;", 2);
  ASSERT_TRUE(prog.ok()) << prog.errors();
  FitModel m(1);
  omb::OmbInstance inst{};
  inst.zvidun = omb::zvloadservice<omb::ZvAssocService>(ombhost::hosttable(), u"zvidun", 6);
  inst.zvomak = omb::zvloadservice<omb::ZvTreeService>(ombhost::hosttable(), u"zvomak", 6);
  std::vector<omb::OmbThreadCtx> ctxs(2);
  std::vector<omb::OmbTaskRec> tasks(2);
  void* descs[omb::kDescTableWords] = {};
  for (auto& t : tasks) t.model = &m.model;
  m.model.instance = &inst;
  m.model.ctxs = ctxs.data();
  m.model.tasks = tasks.data();
  m.model.datadescs = descs;
  m.model.program = prog.p();
  m.fit.l0 = 2;
  m.run.linsolver = omb::kSpsChoiceLu;
  Names run(prog, {"A", "K"}), first(prog, {"X"});
  m.run.parmlist = &run.list;
  m.run.modelvars = &first.list;
  prog.sym("X")->flags[0] |= omb::kFlag25Listed;
  ombhost::hostrecordmessages(true);
  omb::fitsetupctxs(&m.model);
  EXPECT_EQ(m.errorflag, 0);
  EXPECT_EQ(m.count(omb::kOdeMsgTimeNotData), 0);
  omb::OmbOdeModel* odes[2] = {};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(ctxs[i].subcount, 1);
    ASSERT_NE(ctxs[i].subtasks[0].odework, nullptr);
    odes[i] = static_cast<omb::OmbOdeWork*>(ctxs[i].subtasks[0].odework)->model;
    // each context's work record holds its own task record
    EXPECT_EQ(odes[i]->work[0].task, &tasks[ctxs[i].subtasks[0].taskid]);
    ASSERT_NE(odes[i]->work[0].solver, nullptr);
  }
  ASSERT_NE(odes[0], odes[1]);
  EXPECT_EQ(omb::ombodemodel(&m.model), odes[0]);
  EXPECT_EQ(odes[1]->saved, odes[0]->saved);
  EXPECT_EQ(odes[1]->timesym, odes[0]->timesym);
  EXPECT_EQ(odes[0]->timesym, prog.sym("TIME"));
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(odes[i]->D.count, 2u);
    for (uint32_t k = 0; k < 2; ++k) {
      EXPECT_EQ(odes[i]->D.items[k], odes[0]->D.items[k]);
      EXPECT_EQ(odes[i]->Y.items[k], odes[0]->Y.items[k]);
    }
  }
  // The second context asks the program for nothing (its derivative
  // structure comes from the cache) and still finds the sensitivities the
  // first one's request made: the same table, Y's sensitivity to K in it.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(odes[i]->Xs.count, odes[0]->Xs.count);
    std::vector<std::string> sens;
    for (uint32_t k = 0; k < odes[i]->Xs.count; ++k) {
      EXPECT_EQ(odes[i]->Xs.items[k], odes[0]->Xs.items[k]);
      EXPECT_EQ(odes[i]->X.items[k], odes[0]->X.items[k]);
      if (odes[i]->Xs.items[k] != odes[i]->intfact) sens.push_back(nameof(odes[i]->Xs.items[k]));
    }
    EXPECT_EQ(sens, (std::vector<std::string>{"@Y/@K"}));
  }
  ombhost::hostrecordmessages(false);
  for (auto& c : ctxs) releaseopt(&m.model, &c);
  omb::fitfinish(&m.model);  // frees the lists while the program is open
  m.model.program = nullptr;
  omb::zvrelease(inst.zvidun);
  omb::zvrelease(inst.zvomak);
}

}  // namespace
