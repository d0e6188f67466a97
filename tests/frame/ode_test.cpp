// The ODE binding record, its sensitivity table and its task bindings, on
// programs compiled by the host compiler.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "compiler/harness.h"
#include "fit/fixture.h"
#include "frame/data.h"
#include "frame/frame.h"
#include "frame/ode.h"
#include "run/run.h"
#include "sparse/solver/spssolver.h"

namespace {

using kelpixtest::Prog;

std::string nameof(const omb::ZvSymbol* s) { return s != nullptr ? std::string(s->name, s->namelen) : "(null)"; }

std::vector<std::string> names(const omb::ZvSymList& l) {
  std::vector<std::string> out;
  for (uint32_t k = 0; k < l.count; ++k) out.push_back(nameof(l.items[k]));
  return out;
}

bool contains(const omb::ZvSymList& l, const omb::ZvSymbol* s) {
  return std::find(l.items, l.items + l.count, s) != l.items + l.count;
}

// A model of one thread context with two sub-tasks, their task records and a
// compiled program.
struct OdeModel : fittest::FitModel {
  Prog prog;
  std::vector<omb::OmbTaskRec> tasks;
  int32_t storage[9] = {};
  std::vector<omb::ZvSymbol*> pairitems;
  omb::ZvSymList pairs{};

  explicit OdeModel(const std::string& src) : FitModel(2), prog(src, 2), tasks(2) {
    model.program = prog.p();
    for (auto& t : tasks) t.model = &model;
    model.tasks = tasks.data();
    run.linsolver = omb::kSpsChoiceLu;
    run.storage = storage;
    ombhost::hostrecordmessages(true);
  }
  ~OdeModel() {
    for (omb::OmbOdeModel* ode : made) omb::ombodefree(&model, ode);
    ombhost::hostrecordmessages(false);
  }
  std::vector<omb::OmbOdeModel*> made;
  // Binds and keeps the record for release with the model.
  omb::OmbOdeModel* bind() {
    omb::OmbOdeModel* ode = omb::ombodebind(&model, pool());
    if (ode != nullptr) made.push_back(ode);
    return ode;
  }

  omb::ZvSymbol* sym(const std::string& n) const { return prog.sym(n); }
  omb::ZvPool* pool() const { return static_cast<omb::ZvPool*>(model.pool); }
  // The method options' initial-value pairs, (state, value) two by two.
  void setpairs(const std::vector<std::pair<std::string, std::string>>& list) {
    pairitems.clear();
    for (auto& [a, b] : list) {
      pairitems.push_back(sym(a));
      pairitems.push_back(sym(b));
    }
    pairs = {static_cast<uint32_t>(pairitems.size()), 0, pairitems.data(), pairitems.size()};
    method.initpairs = &pairs;
  }
  // The run's parameters, then the program's prepare step, which makes the
  // sensitivities of the states with respect to them.
  void prepare(const std::vector<std::string>& parms) {
    for (const auto& n : parms) prog.p()->kindset(sym(n), omb::kOdeKindParm, 0);
    unsigned char desc[16] = {};
    ASSERT_EQ(prog.p()->prepare(prog.p(), desc), 0);
  }
  void resolve() {
    for (auto& sub : subs) omb::ombbindresolve(&model, sub.taskid, &sub.instance);
  }
  double* addr(const omb::ZvSymbol* s, int task) const {
    return prog.p()->address(prog.p(), const_cast<omb::ZvSymbol*>(s), prog.inst(task), 0);
  }
  bool flagged() const { return errorflag != 0; }
  std::vector<ombhost::MessageRecord> records() const { return ombhost::hostmessagerecords(nullptr); }
};

// ---------------------------------------------------------------------------
// The binding record
// ---------------------------------------------------------------------------

TEST(OdeBind, OneStateTwoSlotsAndTime) {
  OdeModel m("PARMS k 0.5; DERT.y = -k * y;");
  ASSERT_TRUE(m.prog.ok()) << m.prog.errors();
  EXPECT_EQ(m.sym("TIME"), nullptr);
  omb::OmbOdeModel* ode = m.bind();
  ASSERT_NE(ode, nullptr);
  EXPECT_FALSE(m.flagged());
  EXPECT_EQ(names(ode->D), (std::vector<std::string>{"DERT.Y"}));
  EXPECT_EQ(names(ode->Y), (std::vector<std::string>{"Y"}));
  EXPECT_EQ(ode->B.count, 0u);
  EXPECT_NE(m.sym("Y")->flags[2] & omb::kOde27State, 0);
  // one work record per parallel task slot, each pointing back
  ASSERT_EQ(ode->nslots, 2);
  for (int w = 0; w < 2; ++w) {
    EXPECT_EQ(ode->work[w].model, ode);
    EXPECT_EQ(ode->work[w].coupled, 0);
  }
  ASSERT_NE(ode->saved, nullptr);
  EXPECT_EQ(names(ode->saved->collected), (std::vector<std::string>{"DERT.Y"}));
  // TIME made by the program as a numeric variable and kept in the run options
  omb::ZvSymbol* t = m.sym("TIME");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->cls, omb::kSymVariable);
  EXPECT_EQ(t->type, omb::kSymNumeric);
  EXPECT_EQ(ode->timesym, t);
  EXPECT_EQ(m.run.timesym, t);
}

TEST(OdeBind, NoDifferentialEquationsGivesNoRecord) {
  OdeModel m("PARMS a 1; y = a * x;");
  ASSERT_TRUE(m.prog.ok()) << m.prog.errors();
  EXPECT_EQ(m.bind(), nullptr);
  EXPECT_FALSE(m.flagged());
  EXPECT_TRUE(m.records().empty());
  // every later step accepts the null record
  EXPECT_EQ(omb::ombodederivs(&m.model, m.pool(), nullptr, 1, nullptr), 0);
  omb::ombodestate(&m.model, nullptr, 0);
  EXPECT_FALSE(m.flagged());
}

TEST(OdeBind, DerivativeWithoutStateIsDropped) {
  // DERT.Y is read but never assigned: a differential-equation symbol
  // without a state.  The record exists, with no derivative.
  OdeModel m("x = DERT.y * 2;");
  ASSERT_TRUE(m.prog.ok()) << m.prog.errors();
  ASSERT_NE(m.sym("DERT.Y"), nullptr);
  m.sym("DERT.Y")->flags[2] |= omb::kOde27State;
  omb::OmbOdeModel* ode = m.bind();
  ASSERT_NE(ode, nullptr);
  EXPECT_EQ(ode->D.count, 0u);
  EXPECT_EQ(ode->Y.count, 0u);
  EXPECT_EQ(m.sym("DERT.Y")->flags[2] & omb::kOde27State, 0);
  // a record without derivatives binds nothing and makes no solver
  omb::ombodestate(&m.model, ode, 0);
  EXPECT_EQ(ode->work[0].solver, nullptr);
  EXPECT_EQ(m.tasks[0].bindhead, nullptr);
  EXPECT_FALSE(m.flagged());
}

TEST(OdeBind, TimeVariable) {
  struct Case {
    const char* name;
    const char* src;
    bool named;             // the run options name TIME
    bool listed;            // TIME is a data-set variable
    uint32_t message;       // 0: accepted
  };
  const Case cases[] = {
      {"data-set TIME named by the run", "DERT.y = -y * time;", true, true, 0},
      {"data-set TIME found by name", "DERT.y = -y * time;", false, true, 0},
      {"named TIME not in the data", "DERT.y = -y * time;", true, false, omb::kOdeMsgTimeNotData},
      {"TIME assigned by the program", "time = 3; DERT.y = -y * time;", false, false, omb::kOdeMsgTimeAssigned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OdeModel m(c.src);
    ASSERT_TRUE(m.prog.ok()) << m.prog.errors();
    omb::ZvSymbol* t = m.sym("TIME");
    ASSERT_NE(t, nullptr);
    if (c.listed) t->flags[0] |= omb::kFlag25Listed;
    if (c.named) m.run.timesym = t;
    omb::OmbOdeModel* ode = m.bind();
    if (c.message == 0) {
      ASSERT_NE(ode, nullptr);
      EXPECT_EQ(ode->timesym, t);
      EXPECT_FALSE(m.flagged());
      continue;
    }
    EXPECT_EQ(ode, nullptr);
    EXPECT_TRUE(m.flagged());
    const auto recs = m.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].number, c.message);
    EXPECT_EQ(recs[0].level, 4);
    if (c.message == omb::kOdeMsgTimeAssigned) {
      EXPECT_EQ(recs[0].inserts, (std::vector<std::string>{"TIME"}));
    }
  }
}

TEST(OdeBind, InitialValuePairs) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> pairs;
    bool ylisted;           // Y is a data-set variable
    uint8_t workopt;        // the run's ODE work option
    std::vector<std::string> kept;
    int warnings;
    bool handed;            // the program got (DERT.Y, Y0): Y0 became an initial value
  };
  const Case cases[] = {
      {"a state's pair is handed to the program", {{"Y", "Y0"}}, false, 0, {"Y", "Y0"}, 0, true},
      {"a pair on a non-state is dropped silently", {{"K", "Y0"}, {"Y", "Y0"}}, false, 0, {"Y", "Y0"}, 0, true},
      {"two pairs on a data-set state: two warnings", {{"Y", "Y0"}, {"Y", "K"}}, true, 0, {}, 2, false},
      {"with the work option both are kept", {{"Y", "Y0"}, {"Y", "K"}}, true, 1, {"Y", "Y0", "Y", "K"}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OdeModel m("PARMS k 0.5 y0 2; DERT.y = -k * y;");
    ASSERT_TRUE(m.prog.ok()) << m.prog.errors();
    if (c.ylisted) m.sym("Y")->flags[0] |= omb::kFlag25Listed;
    m.run.odeworkopt = c.workopt;
    m.setpairs(c.pairs);
    omb::OmbOdeModel* ode = m.bind();
    ASSERT_NE(ode, nullptr);
    EXPECT_FALSE(m.flagged());
    // the record's copy and the method options' list agree
    EXPECT_EQ(names(ode->pairs), c.kept);
    EXPECT_EQ(m.pairs.count, c.kept.size());
    EXPECT_EQ(names(m.pairs), c.kept);
    int warnings = 0;
    for (const auto& r : m.records()) {
      if (r.number != omb::kOdeMsgInitOnData) continue;
      ++warnings;
      EXPECT_EQ(r.level, 3);
      EXPECT_EQ(r.inserts, (std::vector<std::string>{"Y"}));
    }
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(m.prog.p()->kindget(m.sym("Y0"), 0, 0) == omb::kOdeKindInitValue, c.handed);
    EXPECT_EQ(m.prog.p()->findderivative(m.prog.p(), "@Y/@Y0", 6, 0) != nullptr, c.handed);
  }
}

TEST(OdeBind, DependentVariablesAndCoupling) {
  struct Case {
    const char* name;
    const char* src;
    std::vector<std::string> deps;
    int32_t coupled;
  };
  const Case cases[] = {
      {"a state feeds back through z", "PARMS k 0.5 c 1; z = 2 * y + w; DERT.y = -k * y + c * z; DERT.w = y - w;",
       {"Z"}, 0},
      {"through z and then v", "z = 2 * y; v = z * z; DERT.y = -z - v;", {"Z", "V"}, 0},
      {"v alone reaches no state", "z = 2 * y; v = z * z; DERT.y = -v;", {}, 0},
      {"a variable free of the states is no dependent", "PARMS k 0.5; q = 3 * k; DERT.y = -q * y;", {}, 0},
      {"one derivative reads the other", "DERT.y = -y; DERT.w = DERT.y - w;", {}, 0},
      {"self only", "DERT.y = -y;", {}, 0},
      {"two derivatives read each other", "DERT.y = DERT.w - y; DERT.w = 0.5 * DERT.y - w;", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OdeModel m(c.src);
    ASSERT_TRUE(m.prog.ok()) << m.prog.errors();
    omb::OmbOdeModel* ode = m.bind();
    ASSERT_NE(ode, nullptr);
    EXPECT_EQ(names(ode->B), c.deps);
    for (int w = 0; w < ode->nslots; ++w) EXPECT_EQ(ode->work[w].coupled, c.coupled);
    // the walk's marks are gone: dependents carry no state flag, derivatives no temporary mark
    for (uint32_t k = 0; k < ode->B.count; ++k) EXPECT_EQ(ode->B.items[k]->flags[2] & omb::kOde27State, 0);
    for (uint32_t k = 0; k < ode->D.count; ++k) EXPECT_EQ(ode->D.items[k]->flags[3] & omb::kOde28Mark, 0);
  }
}

TEST(OdeBind, LaterContextsTakeTheFirstContextsSymbols) {
  OdeModel m("PARMS k 0.5; DERT.w = -w; DERT.y = -k * y;");
  ASSERT_TRUE(m.prog.ok()) << m.prog.errors();
  omb::OmbOdeModel* first = m.bind();
  ASSERT_NE(first, nullptr);
  m.subs[0].odework = &first->work[0];
  EXPECT_EQ(omb::ombodemodel(&m.model), first);
  m.model.curctx = 1;
  omb::OmbOdeModel* second = m.bind();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->saved, first->saved);
  EXPECT_EQ(names(second->D), names(first->D));
  EXPECT_EQ(names(second->Y), names(first->Y));
  // solving has no thread contexts to ask
  m.mode = 2;
  EXPECT_EQ(omb::ombodemodel(&m.model), nullptr);
}

// ---------------------------------------------------------------------------
// The sensitivity table
// ---------------------------------------------------------------------------

// Checks that entry r + h x R of the table belongs to row r and column h:
// the sensitivity is "@" + row + "/@" + column, and its time derivative
// "@DERT." + state + "/@" + column (a state's row) or "@PRED." + variable +
// "/@" + column (a dependent variable's row).
void checktable(omb::ZvProgram* p, const omb::OmbOdeModel* ode) {
  const uint32_t ny = ode->Y.count, nb = ode->B.count, rows = ny + nb;
  ASSERT_EQ(ode->X.count, ode->Xs.count);
  ASSERT_EQ(ode->X.count, rows * ode->P.count);
  for (uint32_t idx = 0; idx < ode->X.count; ++idx) {
    SCOPED_TRACE(idx);
    const uint32_t r = idx % rows, h = idx / rows;
    const std::string row = nameof(r < ny ? ode->Y.items[r] : ode->B.items[r - ny]);
    const std::string col = nameof(ode->P.items[h]);
    EXPECT_EQ(nameof(ode->Xs.items[idx]), "@" + row + "/@" + col);
    EXPECT_EQ(nameof(ode->X.items[idx]), (r < ny ? "@DERT." : "@PRED.") + row + "/@" + col);
    if (r < ny) {
      EXPECT_EQ(p->diffvariable(ode->Xs.items[idx], 0, 0), ode->P.items[h]);
      EXPECT_EQ(p->partner(ode->X.items[idx], 0, 0), ode->Xs.items[idx]);
      EXPECT_NE(ode->Xs.items[idx]->flags[2] & omb::kOde27State, 0);
    }
  }
}

TEST(OdeDerivs, OneStateOneParameter) {
  OdeModel m("PARMS k 0.5; DERT.y = -k * y;");
  ASSERT_TRUE(m.prog.ok()) << m.prog.errors();
  omb::ZvProgram* p = m.prog.p();
  omb::OmbOdeModel* ode = m.bind();
  ASSERT_NE(ode, nullptr);
  m.prepare({"K"});
  ASSERT_EQ(omb::ombodederivs(&m.model, m.pool(), nullptr, 1, ode), 0);
  EXPECT_FALSE(m.flagged());
  EXPECT_EQ(names(ode->P), (std::vector<std::string>{"K"}));
  EXPECT_EQ(ode->nparm, 1);
  checktable(p, ode);
  EXPECT_EQ(ode->vlen, 2);  // one sensitivity and one state
  ASSERT_NE(ode->intfact, nullptr);
  EXPECT_EQ(nameof(ode->intfact), "_INTFACT_");
  EXPECT_EQ(ode->intfact->cls, omb::kSymVariable);
  // S: the other variables, without the state, the derivative and TIME
  EXPECT_TRUE(contains(ode->S, m.sym("K")));
  for (const char* n : {"Y", "DERT.Y", "TIME"}) EXPECT_FALSE(contains(ode->S, m.sym(n))) << n;
  for (uint32_t k = 0; k < ode->S.count; ++k) EXPECT_NE(ode->S.items[k]->flags[3] & omb::kOde28Mark, 0);
  // the "LHS." pattern: d LHS.Y / dY = -k, read after one execution
  EXPECT_NE(m.sym("LHS.Y")->flags[1] & omb::kOde26Lhs, 0);
  ASSERT_EQ(ode->pattern.rows.count, 1u);
  EXPECT_EQ(nameof(ode->pattern.rows.items[0]), "LHS.Y");
  EXPECT_EQ(names(ode->pattern.columns), (std::vector<std::string>{"Y"}));
  ASSERT_EQ(ode->pattern.entries.count, 1u);
  m.prog.set("K", 0.5);
  m.prog.set("Y", 2.0);
  omb::FitExecRequest req{};
  req.derivlevel = 1;
  req.count = 1;
  ASSERT_EQ(p->run(p, &req), 0);
  EXPECT_DOUBLE_EQ(*m.addr(ode->pattern.entries.items[0], 0), -0.5);
  // work arrays sized by the counts (R = 1, nP = 1, m = 2)
  for (int w = 0; w < ode->nslots; ++w) {
    const omb::OmbOdeWork& wk = ode->work[w];
    for (double* a : wk.work) EXPECT_NE(a, nullptr);
    for (double* a : {wk.work6, wk.work7, wk.values1, wk.values2, wk.values3, wk.odevec, wk.parm1, wk.qp})
      EXPECT_NE(a, nullptr);
    EXPECT_NE(wk.slots1, nullptr);
    EXPECT_NE(wk.slots2, nullptr);
    EXPECT_NE(wk.dflags, nullptr);
  }
}

TEST(OdeDerivs, TwoStatesTwoParametersAndADependentVariable) {
  OdeModel m("PARMS k 0.5 c 1; z = 2 * y + w; DERT.y = -k * y + c * z; DERT.w = y - w;");
  ASSERT_TRUE(m.prog.ok()) << m.prog.errors();
  omb::ZvProgram* p = m.prog.p();
  omb::OmbOdeModel* ode = m.bind();
  ASSERT_NE(ode, nullptr);
  ASSERT_EQ(names(ode->B), (std::vector<std::string>{"Z"}));
  m.prepare({"K", "C"});
  ASSERT_EQ(omb::ombodederivs(&m.model, m.pool(), nullptr, 0, ode), 0);
  EXPECT_FALSE(m.flagged());
  const std::vector<std::string> parms = names(ode->P);
  EXPECT_EQ(std::set<std::string>(parms.begin(), parms.end()), (std::set<std::string>{"K", "C"}));
  // rows Y, W, Z by two columns; every entry found
  checktable(p, ode);
  for (uint32_t i = 0; i < ode->X.count; ++i) EXPECT_NE(ode->X.items[i], nullptr);
  EXPECT_EQ(ode->vlen, 6 + 2 + 1);
  // the dependent variable's sensitivities, parameter-major
  ASSERT_EQ(ode->Bsens.count, 2u);
  for (uint32_t h = 0; h < 2; ++h) EXPECT_EQ(ode->Bsens.items[h], ode->Xs.items[2 + 3 * h]);
  EXPECT_EQ(names(ode->L), (std::vector<std::string>{"LHS.Z"}));
  EXPECT_EQ(names(ode->pattern.rows), (std::vector<std::string>{"LHS.Y", "LHS.W", "LHS.Z"}));
  EXPECT_EQ(names(ode->pattern.columns), (std::vector<std::string>{"Y", "W", "Z"}));
  // The pattern's values are the derivatives of the left-hand sides in the
  // states: central differences of the program's own values.
  const double k = 0.5, c = 1.0, y = 1.5, w = 0.7;
  auto lhs = [&](double yy, double ww, const char* out) {
    m.prog.set("K", k);
    m.prog.set("C", c);
    m.prog.set("Y", yy);
    m.prog.set("W", ww);
    omb::FitExecRequest req{};
    req.derivlevel = 1;
    req.count = 1;
    EXPECT_EQ(p->run(p, &req), 0);
    return m.prog.get(out);
  };
  const double h = 1e-6;
  const char* const outs[] = {"LHS.Y", "LHS.W", "LHS.Z"};
  for (uint32_t e = 0; e < ode->pattern.entries.count; ++e) {
    const uint32_t r = ode->pattern.rowindex[e], col = ode->pattern.colindex[e];
    if (col == 2) continue;  // Z is computed, not set: no difference to take
    SCOPED_TRACE(std::string(outs[r]) + " by " + nameof(ode->pattern.columns.items[col]));
    const double dy = col == 0 ? h : 0, dw = col == 1 ? h : 0;
    const double fd = (lhs(y + dy, w + dw, outs[r]) - lhs(y - dy, w - dw, outs[r])) / (2 * h);
    lhs(y, w, outs[r]);
    EXPECT_NEAR(*m.addr(ode->pattern.entries.items[e], 0), fd, 1e-7);
  }
}

TEST(OdeDerivs, NoSensitivitiesStillAsksForTheLhsPattern) {
  // Without a prepared parameter every partner is a variable: no table, no
  // "_INTFACT_", but the "LHS." pattern is still made.
  OdeModel m("PARMS k 0.5; DERT.y = -k * y;");
  ASSERT_TRUE(m.prog.ok()) << m.prog.errors();
  omb::OmbOdeModel* ode = m.bind();
  ASSERT_NE(ode, nullptr);
  ASSERT_EQ(omb::ombodederivs(&m.model, m.pool(), nullptr, 1, ode), 0);
  EXPECT_EQ(ode->X.count, 0u);
  EXPECT_EQ(ode->nparm, 0);
  EXPECT_EQ(ode->intfact, nullptr);
  EXPECT_EQ(m.sym("_INTFACT_"), nullptr);
  EXPECT_EQ(ode->vlen, 1);
  EXPECT_EQ(ode->pattern.entries.count, 1u);
}

TEST(OdeDerivs, MissingLhsSymbol) {
  // z's residual is written out, so z is no normalized equation and has no
  // "LHS." value, though a state feeds the derivative through it.
  OdeModel m("z = 2 * y; RESID.z = z - 1; DERT.y = -z;");
  ASSERT_TRUE(m.prog.ok()) << m.prog.errors();
  ASSERT_EQ(m.sym("LHS.Z"), nullptr);
  omb::OmbOdeModel* ode = m.bind();
  ASSERT_NE(ode, nullptr);
  ASSERT_EQ(names(ode->B), (std::vector<std::string>{"Z"}));
  EXPECT_EQ(omb::ombodederivs(&m.model, m.pool(), nullptr, 1, ode), 1);
  EXPECT_TRUE(m.flagged());
  const auto recs = m.records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back().number, 0u);
  EXPECT_EQ(recs.back().level, 0);
  EXPECT_EQ(recs.back().text, "moddert: can't find LHS.Z");
}

TEST(OdeDerivs, InitialValueColumnsAndPositions) {
  struct Case {
    const char* name;
    uint8_t initcols;       // method byte 102
    bool literal;           // the pair's value is a constant
    int32_t positions;      // initial-value positions found
  };
  const Case cases[] = {
      {"initial values get no column of their own", 0, false, 0},
      {"with byte 102 they follow the parameters", 1, false, 1},
      {"a constant initial value is skipped", 1, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OdeModel m("PARMS k 0.5 y0 2; DERT.y = -k * y;");
    ASSERT_TRUE(m.prog.ok()) << m.prog.errors();
    omb::ZvProgram* p = m.prog.p();
    m.method.methods[14] = c.initcols;
    m.setpairs({{"Y", "Y0"}});
    omb::OmbOdeModel* ode = m.bind();
    ASSERT_NE(ode, nullptr);
    if (c.literal) ode->pairs.items[1] = p->constant(p, "2", 1, 2.0);
    m.prepare({"K"});
    ASSERT_EQ(omb::ombodederivs(&m.model, m.pool(), nullptr, 1, ode), 0);
    EXPECT_EQ(names(ode->P), (std::vector<std::string>{"K"}));
    EXPECT_EQ(ode->nq, c.initcols);
    const std::string at1 = ode->X.count > 1 ? nameof(ode->Xs.items[1]) : "";
    EXPECT_EQ(at1, c.initcols != 0 ? "@Y/@Y0" : "");
    ASSERT_EQ(ode->ninitidx, c.positions);
    if (c.positions == 1) {
      EXPECT_EQ(nameof(ode->Xs.items[ode->initidx[0]]), "@Y/@Y0");
    }
  }
}

// ---------------------------------------------------------------------------
// Bindings, solver objects and integrator settings
// ---------------------------------------------------------------------------

TEST(OdeState, BindingsSolversAndRequests) {
  OdeModel m("PARMS k 0.5 c 1; z = 2 * y + w; DERT.y = -k * y + c * z; DERT.w = y - w;");
  ASSERT_TRUE(m.prog.ok()) << m.prog.errors();
  m.run.singulartol = 1e-12;
  omb::OmbOdeModel* ode = m.bind();
  ASSERT_NE(ode, nullptr);
  for (int w = 0; w < 2; ++w) ode->work[w].task = &m.tasks[w];
  m.prepare({"K", "C"});
  ASSERT_EQ(omb::ombodederivs(&m.model, m.pool(), nullptr, 1, ode), 0);
  omb::ombodestate(&m.model, ode, 0);
  ASSERT_FALSE(m.flagged());
  m.resolve();
  const uint32_t nd = 2, nb = 1, nx = 6, n = nd + nb, mlen = nx + nd + nb;
  for (int w = 0; w < 2; ++w) {
    SCOPED_TRACE(w);
    const omb::OmbOdeWork& wk = ode->work[w];
    // D, then L, then X in the first slot array; Y, B, then the ODE vector in the second
    for (uint32_t i = 0; i < nd; ++i) EXPECT_EQ(wk.slots1[i], m.addr(ode->D.items[i], w));
    EXPECT_EQ(wk.slots1[nd], m.addr(m.sym("LHS.Z"), w));
    for (uint32_t i = 0; i < nx; ++i) EXPECT_EQ(wk.slots1[nd + nb + i], m.addr(ode->X.items[i], w));
    for (uint32_t i = 0; i < nd; ++i) EXPECT_EQ(wk.slots2[i], m.addr(ode->Y.items[i], w));
    EXPECT_EQ(wk.slots2[nd], m.addr(m.sym("Z"), w));
    for (uint32_t i = 0; i < nx; ++i) EXPECT_EQ(wk.slots2[n + i], &wk.odevec[1 + i]);
    for (uint32_t i = 0; i < ode->S.count; ++i) EXPECT_EQ(wk.sslots[i], m.addr(ode->S.items[i], w));
    // an analysed solver object of order n
    ASSERT_NE(wk.solver, nullptr);
    EXPECT_EQ(wk.solver->n, static_cast<int32_t>(n));
    EXPECT_EQ(wk.solver->model, &m.model);
    EXPECT_EQ(wk.solver->tolerance, 1e-12);
    EXPECT_NE(wk.solver->values, nullptr);
    // the integrator's block and request
    double d0, d1;
    std::memcpy(&d0, &wk.block[0], 8);
    std::memcpy(&d1, &wk.block[1], 8);
    EXPECT_EQ(d0, 1.0);
    EXPECT_EQ(d1, 1.0);
    EXPECT_EQ(wk.block[5], reinterpret_cast<uint64_t>(&wk));
    EXPECT_EQ(wk.req.m, static_cast<int32_t>(mlen));
    EXPECT_EQ(wk.req.n, static_cast<int32_t>(n));
    EXPECT_EQ(wk.req.nb, 1);
    EXPECT_EQ(wk.req.nparm1, 3);
    EXPECT_EQ(wk.req.bcount, 6);
    EXPECT_EQ(wk.req.two1, 2);
    EXPECT_EQ(wk.req.two2, 2);
    EXPECT_EQ(wk.req.largest, DBL_MAX);
    EXPECT_EQ(wk.req.self, &wk);
    for (const void* a : {static_cast<const void*>(wk.req.jacwork), static_cast<const void*>(wk.req.iwork),
                          static_cast<const void*>(wk.req.bsens1), static_cast<const void*>(wk.req.bsens2),
                          static_cast<const void*>(wk.req.nvec), static_cast<const void*>(wk.req.hist),
                          static_cast<const void*>(wk.req.errest)})
      EXPECT_NE(a, nullptr);
  }
  EXPECT_GT(m.storage[3], 0);
  // the run's tolerance of exactly 1e-12 goes on as 1e-8; the old one is kept
  EXPECT_EQ(ode->runtol, 1e-12);
  EXPECT_EQ(m.run.singulartol, 1e-8);
  EXPECT_EQ(ode->mode, 0);
}

TEST(OdeState, SettingsTakeTheirDefaults) {
  struct Case {
    const char* name;
    double given[5];        // run options: tolerance, weight floor, smallest step, setting 4, magnitude limit
    double expect[5];       // setting 1, 2, 3, 4, 5
    double singular, singularafter;
  };
  const Case cases[] = {
      {"all defaults", {0, 0, 0, 0, 0}, {1e-9, 1.0, 1e-14, 0.0001, 5.643803094122288e+102}, 1e-12, 1e-8},
      {"all given", {1e-6, 2.0, 1e-10, 0.5, 1e50}, {1e-6, 2.0, 1e-10, 0.5, 1e50}, 1e-10, 1e-10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OdeModel m("PARMS k 0.5; DERT.y = -k * y;");
    ASSERT_TRUE(m.prog.ok()) << m.prog.errors();
    m.run.odetol = c.given[0];
    m.run.odeweightfloor = c.given[1];
    m.run.odeminstep = c.given[2];
    m.run.odesetting4 = c.given[3];
    m.run.odemaglimit = c.given[4];
    m.run.singulartol = c.singular;
    omb::OmbOdeModel* ode = m.bind();
    ASSERT_NE(ode, nullptr);
    ASSERT_EQ(omb::ombodederivs(&m.model, m.pool(), nullptr, 1, ode), 0);
    omb::ombodestate(&m.model, ode, 1);
    EXPECT_FALSE(m.flagged());
    EXPECT_EQ(ode->setting1, c.expect[0]);
    EXPECT_EQ(ode->setting2, c.expect[1]);
    EXPECT_EQ(ode->setting3, c.expect[2]);
    EXPECT_EQ(ode->setting4, c.expect[3]);
    EXPECT_EQ(ode->setting5, c.expect[4]);
    EXPECT_NEAR(omb::kOdeDefMagLimit / std::cbrt(DBL_MAX), 1.0, 1e-12);  // the cube root, to 13 digits
    EXPECT_EQ(ode->work[0].req.setting1, c.expect[0]);
    EXPECT_EQ(ode->work[0].req.setting2, c.expect[1]);
    EXPECT_EQ(ode->work[0].req.setting3, c.expect[2]);
    EXPECT_EQ(ode->runtol, c.singular);
    EXPECT_EQ(m.run.singulartol, c.singularafter);
    EXPECT_EQ(ode->mode, 1);
  }
}

TEST(OdeState, SolvingBindsResidualsOrActualValues) {
  OdeModel m("PARMS k 0.5; DERT.y = -k * y; RESID.y = y - 1; ERROR.y = y - 2; DERT.w = -w; ACTUAL.w = 3;");
  ASSERT_TRUE(m.prog.ok()) << m.prog.errors();
  omb::OmbOdeModel* ode = m.bind();
  ASSERT_NE(ode, nullptr);
  ASSERT_EQ(names(ode->Y), (std::vector<std::string>{"Y", "W"}));
  for (int w = 0; w < 2; ++w) ode->work[w].task = &m.tasks[w];
  m.sym("W")->flags[3] |= omb::kOde28Actual;
  ASSERT_EQ(omb::ombodederivs(&m.model, m.pool(), nullptr, 0, ode), 0);
  omb::ombodestate(&m.model, ode, 1);
  EXPECT_FALSE(m.flagged());
  EXPECT_EQ(ode->nresidpairs, 1);
  m.resolve();
  for (int w = 0; w < 2; ++w) {
    SCOPED_TRACE(w);
    const omb::OmbOdeWork& wk = ode->work[w];
    EXPECT_EQ(wk.slots3[0][0], m.addr(m.sym("RESID.Y"), w));
    EXPECT_EQ(wk.slots3[1][0], m.addr(m.sym("ERROR.Y"), w));
    EXPECT_EQ(wk.slots3[2][1], m.addr(m.sym("ACTUAL.W"), w));
    EXPECT_EQ(wk.slots3[2][0], nullptr);
  }
}

TEST(OdeState, LongNamesAndRelease) {
  // Names far beyond any fixed buffer: the composed "LHS.", "ERROR." and
  // sensitivity names still find their symbols.
  const std::string y(300, 'Q'), k = "K" + std::string(250, 'P');
  OdeModel m("PARMS " + k + " 0.5; DERT." + y + " = -" + k + " * " + y + ";");
  ASSERT_TRUE(m.prog.ok()) << m.prog.errors();
  omb::OmbOdeModel* ode = m.bind();
  ASSERT_NE(ode, nullptr);
  for (int w = 0; w < 2; ++w) ode->work[w].task = &m.tasks[w];
  m.prepare({k});
  ASSERT_EQ(omb::ombodederivs(&m.model, m.pool(), nullptr, 1, ode), 0);
  ASSERT_EQ(ode->X.count, 1u);
  EXPECT_EQ(nameof(ode->Xs.items[0]), "@" + y + "/@" + k);
  EXPECT_EQ(nameof(ode->pattern.rows.items[0]), "LHS." + y);
  omb::ombodestate(&m.model, ode, 0);
  EXPECT_FALSE(m.flagged());
  // the program's vector values start at element 1 of the work record's ODE vector
  EXPECT_EQ(omb::ombodevalues(&ode->work[1]), ode->work[1].odevec + 1);
  EXPECT_EQ(omb::ombodevalues(nullptr), nullptr);
  // release: the lists are emptied, the solver objects let go; twice is harmless
  omb::ombodefree(&m.model, ode);
  omb::ombodefree(&m.model, ode);
  for (const omb::ZvSymList* l : {&ode->D, &ode->Y, &ode->X, &ode->Xs, &ode->S, &ode->pattern.rows}) {
    EXPECT_EQ(l->count, 0u);
    EXPECT_EQ(l->items, nullptr);
  }
  EXPECT_EQ(ode->saved->collected.items, nullptr);
  EXPECT_EQ(ode->work[0].solver, nullptr);
}

// ---------------------------------------------------------------------------
// The table from the estimation problem's derivative structures
// ---------------------------------------------------------------------------

struct TreeModel : OdeModel {
  omb::OmbInstance inst{};
  explicit TreeModel(const std::string& src) : OdeModel(src) {
    inst.zvomak = omb::zvloadservice<omb::ZvTreeService>(ombhost::hosttable(), u"zvomak", 6);
    model.instance = &inst;
  }
  ~TreeModel() {
    // the records (and their trees) go first, then the tree service
    for (omb::OmbOdeModel* ode : made) omb::ombodefree(&model, ode);
    made.clear();
    omb::zvrelease(inst.zvomak);
  }
};

TEST(OdeTrees, FirstOrderEntriesNameEveryRow) {
  // Rows: the state Y (through its derivative DERT.Y in the first tree) and
  // the dependent variable Z; columns: the parameters of RESID.X's entries.
  TreeModel m("PARMS a 1 k 0.5; z = 2 * y; DERT.y = -k * z; x = a * y + 0;");
  ASSERT_TRUE(m.prog.ok()) << m.prog.errors();
  omb::ZvProgram* p = m.prog.p();
  omb::OmbOdeModel* ode = m.bind();
  ASSERT_NE(ode, nullptr);
  ASSERT_EQ(names(ode->B), (std::vector<std::string>{"Z"}));
  m.prepare({"A", "K"});
  omb::ZvSymList eqs{}, parms{};
  p->append(p, &eqs, m.sym("RESID.X"));
  p->append(p, &parms, m.sym("A"));
  p->append(p, &parms, m.sym("K"));
  omb::ZvDerivRequest req{};
  req.functions = &eqs;
  req.variables = &parms;
  req.code1 = 1;
  ASSERT_EQ(p->derivatives(p, &req, 0), 0);
  ASSERT_EQ(req.pattern.entries.count, 2u);  // by A and, through the state, by K
  // the same structure twice: equal keys give one node per tree
  const omb::OmbOdeStruct structs[] = {{1, &req.pattern}, {1, &req.pattern}};
  ASSERT_EQ(omb::ombodetrees(&m.model, m.pool(), ode, &eqs, structs, 2), 0);
  EXPECT_FALSE(m.flagged());
  ASSERT_EQ(ode->X.count, 4u);
  ASSERT_EQ(ode->Xs.count, 4u);
  EXPECT_EQ(ode->nparm, 2);
  EXPECT_EQ(ode->vlen, 4 + 1 + 1);
  // column h holds one parameter's derivatives, rows in the order Y, Z.
  // The state does not move with A: that column's cells are all the
  // program's "0"; K's name the state's sensitivity and its time derivative.
  omb::ZvSymbol* zero = m.sym("0");
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(p->findderivative(p, "@Y/@A", 5, 0), nullptr);
  int kcols = 0, acols = 0;
  for (uint32_t h = 0; h < 2; ++h) {
    const std::string xs = nameof(ode->Xs.items[2 * h]);
    SCOPED_TRACE(xs);
    if (ode->Xs.items[2 * h] == zero) {
      ++acols;
      for (uint32_t r = 0; r < 2; ++r) {
        EXPECT_EQ(ode->X.items[2 * h + r], zero);
        EXPECT_EQ(ode->Xs.items[2 * h + r], zero);
      }
      continue;
    }
    ++kcols;
    EXPECT_EQ(xs, "@Y/@K");
    EXPECT_EQ(nameof(ode->X.items[2 * h]), "@DERT.Y/@K");
    omb::ZvSymbol* zsens = p->findderivative(p, "@Z/@K", 5, 0);
    ASSERT_NE(zsens, nullptr);
    EXPECT_EQ(ode->X.items[2 * h + 1], zsens);
    EXPECT_EQ(ode->Xs.items[2 * h + 1], zero);  // the dependent variable's row of the second tree
  }
  EXPECT_EQ(kcols, 1);
  EXPECT_EQ(acols, 1);
  // the last phase ran under code 103: the "LHS." pattern of Y and Z
  EXPECT_EQ(names(ode->pattern.rows), (std::vector<std::string>{"LHS.Y", "LHS.Z"}));
  for (omb::ZvSymList* l : {&eqs, &parms}) p->freelist(p, l);
  kelpixtest::freepattern(p, req.pattern);
}

TEST(OdeTrees, NoTreeServiceAndTheContextEntry) {
  OdeModel m("PARMS k 0.5; DERT.y = -k * y; x = y + 0;");
  ASSERT_TRUE(m.prog.ok()) << m.prog.errors();
  omb::OmbOdeModel* ode = m.bind();
  ASSERT_NE(ode, nullptr);
  // without the balanced-tree sibling the table cannot be built: a failure
  EXPECT_EQ(omb::ombodetrees(&m.model, m.pool(), ode, nullptr, nullptr, 0), 1);
  EXPECT_TRUE(m.flagged());
  // the context entry: the same failure, and no "not available"
  m.errorflag = 0;
  m.subs[0].odework = &ode->work[0];
  EXPECT_EQ(omb::ombodederivsfit(&m.ctx), 1);
  EXPECT_TRUE(m.flagged());
  EXPECT_EQ(m.count(omb::kOmbNotAvailable), 0);
  // no ODE work: nothing to do
  m.subs[0].odework = nullptr;
  m.errorflag = 0;
  EXPECT_EQ(omb::ombodederivsfit(&m.ctx), 0);
  EXPECT_FALSE(m.flagged());
}

TEST(OdeTrees, ContextWithSecondDerivativesFromTheProgram) {
  // The context's own structures: d RESID.X by A and K (first order) and by
  // (A, K) and (K, K) (second order; d2/dA2 is a structural zero).  Every
  // entry names its derivative of the state and of the state's derivative;
  // the state moves with K only, so the program has @Y/@K and @@Y/@K/@K
  // (made by the second-order request) and every other cell is its "0".
  TreeModel m("PARMS a 1 k 0.5; DERT.y = -k * y; x = a * y;");
  ASSERT_TRUE(m.prog.ok()) << m.prog.errors();
  omb::ZvProgram* p = m.prog.p();
  omb::OmbOdeModel* ode = m.bind();
  ASSERT_NE(ode, nullptr);
  omb::ZvSymList eqs{}, parms{};
  p->append(p, &eqs, m.sym("RESID.X"));
  p->append(p, &parms, m.sym("A"));
  p->append(p, &parms, m.sym("K"));
  omb::ZvDerivRequest r1{};
  r1.functions = &eqs;
  r1.variables = &parms;
  r1.code1 = 1;
  ASSERT_EQ(p->derivatives(p, &r1, 0), 0);
  ASSERT_EQ(r1.pattern.entries.count, 2u);
  omb::ZvDerivRequest r2{};
  r2.functions = &r1.pattern.entries;
  r2.variables = &parms;
  r2.code1 = 2;
  ASSERT_EQ(p->derivatives(p, &r2, 1), 0);
  omb::ZvCombine2Request c2{};
  c2.first = &r1.pattern;
  c2.second = &r2.pattern;
  ASSERT_EQ(p->combine(p, &c2), 0);
  ASSERT_EQ(c2.result.entries.count, 3u);  // (A, K), (K, A) and (K, K)
  // the context: main problem, its structures, second derivatives from the program
  omb::FitSymList resfns{eqs.count, 0, eqs.items, eqs.capacity};
  m.ctx.problems[omb::kProbMain].resfns = resfns;
  m.ctx.problems[omb::kProbMain].derivstruct = &r1.pattern;
  m.ctx.deriv2struct = &c2.result;
  m.method.derivmethod = 1;
  for (int j = 0; j < 2; ++j) m.subs[j].odework = &ode->work[j];
  ASSERT_EQ(omb::ombodederivsfit(&m.ctx), 0);
  EXPECT_FALSE(m.flagged());
  // one node per parameter tuple and row: (A), (K), (A, K), (K, K)
  ASSERT_EQ(ode->X.count, 4u);
  ASSERT_EQ(ode->Xs.count, 4u);
  EXPECT_EQ(ode->nparm, 4);
  EXPECT_EQ(ode->vlen, 4 + 1);
  omb::ZvSymbol* zero = m.sym("0");
  std::multiset<std::string> xs, x;
  for (uint32_t i = 0; i < 4; ++i) {
    xs.insert(nameof(ode->Xs.items[i]));
    x.insert(nameof(ode->X.items[i]));
    // a cell and its time derivative are both there, or both "0"
    EXPECT_EQ(ode->Xs.items[i] == zero, ode->X.items[i] == zero) << i;
    if (ode->Xs.items[i] != zero) { EXPECT_EQ(p->partner(ode->X.items[i], 0, 0), ode->Xs.items[i]); }
  }
  EXPECT_EQ(xs, (std::multiset<std::string>{"0", "0", "@@Y/@K/@K", "@Y/@K"}));
  EXPECT_EQ(x, (std::multiset<std::string>{"0", "0", "@@DERT.Y/@K/@K", "@DERT.Y/@K"}));
  // Each cell's time derivative against central differences in K of the
  // program's value one order lower, along y(k) = y + s (k - k0) and
  // @Y/@K(k) = s + s2 (k - k0).
  const double y = 1.25, sy = -0.4, syy = 0.7, k = 0.5, h = 1e-6;
  auto at = [&](const char* n) {
    return p->address(p, p->findderivative(p, n, static_cast<int64_t>(std::strlen(n)), 0), m.prog.inst(), 1);
  };
  auto eval = [&](double step, const char* out) {
    m.prog.set("K", k + step);
    m.prog.set("Y", y + sy * step);
    *at("@Y/@K") = sy + syy * step;
    *at("@@Y/@K/@K") = syy;
    omb::FitExecRequest req{};
    req.derivlevel = 1;
    req.count = 1;
    EXPECT_EQ(p->run(p, &req), 0);
    return *p->address(p, m.prog.sym(out), m.prog.inst(), 0);
  };
  for (uint32_t cell = 0; cell < 4; ++cell) {
    if (ode->Xs.items[cell] == zero) continue;
    const std::string sens = nameof(ode->Xs.items[cell]);
    SCOPED_TRACE(sens);
    const char* lower = sens == "@Y/@K" ? "DERT.Y" : "@DERT.Y/@K";
    const double fd = (eval(h, lower) - eval(-h, lower)) / (2 * h);
    eval(0.0, lower);
    EXPECT_NEAR(*p->address(p, ode->X.items[cell], m.prog.inst(), 0), fd, 1e-8);
    // the table keeps the sensitivity in the tasks' ODE value vectors
    EXPECT_EQ(p->inodevector(ode->Xs.items[cell], 0, 0), 1);
  }
  // the "LHS." pattern came under code 103
  EXPECT_EQ(names(ode->pattern.rows), (std::vector<std::string>{"LHS.Y"}));
  for (omb::ZvSymList* l : {&eqs, &parms}) p->freelist(p, l);
  kelpixtest::freepattern(p, r1.pattern);
  kelpixtest::freepattern(p, r2.pattern);
  kelpixtest::freepattern(p, c2.result);
}

}  // namespace
