// The per-thread estimation set-up of a model with differential equations:
// the binding record per context, the marks of the equation variables, the
// sensitivity tables and the integrator's estimation settings.
#include <cstring>
#include <string>
#include <vector>

#include "compiler/harness.h"
#include "fixture.h"
#include "fit/fitsetup.h"
#include "frame/data.h"
#include "frame/ode.h"
#include "omb_data.h"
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
    omb::fitfreelists(&m.ctx, nullptr);
    omb::ombpooldel(static_cast<omb::ZvPool*>(m.ctx.pool));
  }
  ombhost::hostrecordmessages(false);
}

TEST(FitSetupOde, EveryContextBindsTheSameSymbols) {
  // Two thread contexts set up one after the other: the second takes the
  // first one's differential-equation symbols and its TIME, which the
  // program made (no TIME in the data).
  Prog prog("PARMS a 1 k 0.5; DERT.w = -w; DERT.y = -k * y + w; x = a * y;", 2);
  ASSERT_TRUE(prog.ok()) << prog.errors();
  FitModel m(1);
  omb::OmbInstance inst{};
  inst.zvidun = omb::zvloadsibling(ombhost::hosttable(), u"zvidun", 6);
  inst.zvomak = omb::zvloadsibling(ombhost::hosttable(), u"zvomak", 6);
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
  ombhost::hostrecordmessages(false);
  omb::fitfinish(&m.model);  // frees the lists while the program is open
  m.model.program = nullptr;
  omb::zvrelease(inst.zvidun);
  omb::zvrelease(inst.zvomak);
}

}  // namespace
