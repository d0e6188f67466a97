// The estimation stage's own numerics on hand-made records: degrees of
// freedom, the objective over the equations, the restriction summary, the
// sandwich meat, the variance-model Hessian, parameter hand-over and the
// wrappers of the optimizer table.
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dla/dla.h"
#include "fit/fit.h"
#include "fixture.h"
#include "run/run.h"
#include "opt/opt.h"

namespace {

using fittest::FitModel;
using omb::dlapackidx;

// Packed symmetric matrix from a dense one (lower triangle, row by row).
std::vector<double> packed(const std::vector<std::vector<double>>& a) {
  std::vector<double> p;
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j <= i; ++j) p.push_back(a[i][j]);
  return p;
}

bool ismissing(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return (bits >> 48) == 0xFFFF;
}

// A problem of np parameters and one equation per list of parameter indices.
struct Problem {
  std::vector<omb::FitParmRec> parms;
  std::vector<std::vector<omb::FitEntry>> entries;
  std::vector<omb::FitEqRec> eqs;
  std::vector<omb::ZvSymbol*> parmsyms, eqsyms;
  std::vector<omb::ZvSymbol> symstore;

  Problem(omb::FitProblem& p, int32_t np, const std::vector<std::vector<int32_t>>& uses) {
    parms.resize(np);
    symstore.resize(np + uses.size());
    for (int32_t k = 0; k < np; ++k) parmsyms.push_back(&symstore[k]);
    entries.resize(uses.size());
    for (size_t e = 0; e < uses.size(); ++e) {
      for (int32_t q : uses[e]) {
        entries[e].push_back({parmsyms[q], nullptr, q, -1});
        ++parms[q].usecount;
      }
      eqsyms.push_back(&symstore[np + e]);
    }
    for (size_t e = 0; e < uses.size(); ++e) {
      omb::FitEqRec rec{};
      rec.entries = entries[e].data();
      rec.nentries = static_cast<int32_t>(entries[e].size());
      rec.eqindex = static_cast<int32_t>(e);
      eqs.push_back(rec);
    }
    p.parmrecs = parms.data();
    p.eqrecs = eqs.data();
    p.nparms = np;
    p.parms = {static_cast<uint32_t>(np), 0, parmsyms.data(), static_cast<uint64_t>(np)};
    p.resfns = {static_cast<uint32_t>(uses.size()), 0, eqsyms.data(), uses.size()};
  }
};

// ---------------------------------------------------------------------------
// Degrees of freedom
// ---------------------------------------------------------------------------

TEST(FitStageDf, SharesRestrictionsAndDependencies) {
  struct Case {
    const char* name;
    std::vector<std::vector<int32_t>> uses;  // parameters of each equation
    std::vector<double> weights;             // restriction weights
    std::string status;                      // block 0's status characters before
    std::vector<std::vector<double>> m;      // block 0's parameter matrix
    uint32_t flag;
    std::vector<double> eqdf;
    std::vector<double> dfsum;
    std::string statusafter;
    int32_t collinear;
  };
  const std::vector<std::vector<double>> ident = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const std::vector<Case> cases = {
      {"shared parameter counts half in each equation",
       {{0, 1}, {0, 2}}, {0, 0, 0}, "111", ident, 0, {1.5, 1.5}, {3.0, 1.5, 1.5}, "111", 0},
      {"a restriction weight of one removes the parameter",
       {{0, 1}, {0, 2}}, {0, 1.0, 0}, "111", ident, 0, {0.5, 1.5}, {2.0, 0.5, 1.5}, "111", 0},
      {"shared restricted parameter loses its share in both",
       {{0, 1}, {0, 2}}, {1.0, 0, 0}, "111", ident, 0, {1.0, 1.0}, {2.0, 1.0, 1.0}, "111", 0},
      {"dependent parameter keeps -1 and only its restriction share",
       {{0, 1}, {2}}, {0, 0.5, 0}, "101",
       {{2.0, 0, 0}, {1.0, 0, 0}, {0, 0, 1.0}}, 1, {0.5, 1.0}, {0.5, -1.0, 1.0}, "*01", 1},
      {"dropped parameter that depends on nothing and that a restriction takes in is estimated again",
       {{0, 1}, {2}}, {0, 1.0, 0}, "101", ident, 1, {1.0, 1.0}, {1.0, 1.0, 1.0}, "111", 1},
      {"dropped parameter that depends on nothing and no restriction takes in stays dropped at the end",
       {{0, 1}, {2}}, {0, 0, 0}, "101", ident, omb::kParmDfFinal, {1.0, 1.0}, {1.0, -1.0, 1.0}, "101", 1},
      {"between iterations it is estimated again",
       {{0, 1}, {2}}, {0, 0, 0}, "101", ident, 1, {2.0, 1.0}, {2.0, 2.0, 1.0}, "111", 1},
      {"a final matrix in which nothing is estimated leaves every parameter estimated",
       {{0, 1}, {2}}, {0, 0, 0}, "000", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, omb::kParmDfFinal, {2.0, 1.0},
       {2.0, 2.0, 1.0}, "111", 1},
      {"flag 0 leaves the status and the collinearity flag",
       {{0, 1}, {2}}, {0, 0, 0}, "101",
       {{2.0, 0, 0}, {1.0, 0, 0}, {0, 0, 1.0}}, 0, {2.0, 1.0}, {2.0, 2.0, 1.0}, "101", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FitModel m(1);
    m.run.singulartol = 1e-7;
    Problem prob(m.ctx.problems[omb::kProbMain], 3, c.uses);
    m.ctx.curproblem = &m.ctx.problems[omb::kProbMain];
    m.ctx.collinear = 7;
    std::string status = c.status;
    std::vector<double> w = c.weights, mat = packed(c.m);
    m.accs[0].status = status.data();
    m.accs[0].restrweights = w.data();
    m.accs[0].pmat = mat.data();
    omb::ombparmdf(&m.ctx, nullptr, c.flag);
    for (size_t e = 0; e < c.eqdf.size(); ++e) EXPECT_DOUBLE_EQ(prob.eqs[e].dfweight, c.eqdf[e]) << e;
    for (size_t k = 0; k < c.dfsum.size(); ++k) EXPECT_DOUBLE_EQ(prob.parms[k].dfsum, c.dfsum[k]) << k;
    EXPECT_EQ(status, c.statusafter);
    EXPECT_EQ(m.ctx.collinear, c.collinear);
  }
}

TEST(FitStageDf, VarianceModelAddsToItsEquation) {
  FitModel m(1);
  Problem prob(m.ctx.problems[omb::kProbMain], 2, {{0}, {1}});
  m.ctx.curproblem = &m.ctx.problems[omb::kProbMain];
  omb::FitProblem& vm = m.ctx.problems[omb::kProbVariance];
  Problem vprob(vm, 1, {{0}});
  vprob.eqs[0].eqindex = 1;
  vprob.eqs[0].dfweight = 0.75;
  std::vector<double> w = {0, 0};
  m.accs[0].restrweights = w.data();
  omb::ombparmdf(&m.ctx, &vm, 0);
  EXPECT_DOUBLE_EQ(prob.eqs[0].dfweight, 1.0);
  EXPECT_DOUBLE_EQ(prob.eqs[1].dfweight, 1.75);
  EXPECT_DOUBLE_EQ(prob.parms[1].dfsum, 1.75);
}

// ---------------------------------------------------------------------------
// Objective over the equations
// ---------------------------------------------------------------------------

TEST(FitStageWindow, ObjectiveOverEquations) {
  const double big = 1.7976931348623157e308;
  struct Case {
    const char* name;
    uint32_t code;
    int32_t single;
    int32_t gmm;
    uint8_t pereq;
    int64_t used;
    int64_t minobs;
    std::vector<int32_t> eqmiss;
    std::vector<double> s;       // packed S (2 equations)
    std::vector<double> res;     // packed residual cross-products (2 equations)
    std::vector<double> xpx;     // packed cross-products of order 4 (residual columns 2, 3)
    double expected;             // missing when NaN
  };
  const std::vector<double> s = {2.0, 0.5, 3.0};
  const std::vector<double> res = {4.0, 1.0, 6.0};
  std::vector<double> xpx(10, 0.0);
  xpx[dlapackidx(2, 2)] = 5.0;
  xpx[dlapackidx(3, 2)] = 2.0;
  xpx[dlapackidx(3, 3)] = 7.0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"single-equation least squares: diagonal terms", 0, 1, 0, 0, 10, 1, {0, 0}, s, res, xpx,
       (2.0 * 4.0 + 3.0 * 6.0) / 10.0},
      {"system least squares: off-diagonal term twice", 0, 0, 0, 0, 10, 1, {0, 0}, s, res, xpx,
       (2.0 * 4.0 + 2 * 0.5 * 1.0 + 3.0 * 6.0) / 10.0},
      {"per-equation missing: divide by used - mean missing", 0, 0, 0, 1, 100, 1, {2, 4}, s, res, xpx,
       (2.0 * 4.0 + 2 * 0.5 * 1.0 + 3.0 * 6.0) / 97.0},
      {"instrumental system reads the residual columns", 1, 0, 0, 0, 4, 1, {0, 0}, s, res, xpx,
       (2.0 * 5.0 + 2 * 0.5 * 2.0 + 3.0 * 7.0) / 4.0},
      {"too few observations: missing", 0, 0, 0, 0, 3, 4, {0, 0}, s, res, xpx, nan},
      {"a term above the limit gives the largest double", 0, 1, 0, 0, 10, 1, {0, 0}, {1e305, 0, 1},
       res, xpx, big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FitModel m(1);
    Problem prob(m.ctx.problems[omb::kProbMain], 1, {{0}, {0}});
    prob.eqs[0].dfweight = prob.eqs[1].dfweight = 0.5;
    m.ctx.problems[omb::kProbMain].rescolstart = 2;
    m.ctx.curproblem = &m.ctx.problems[omb::kProbMain];
    m.ctx.methodcode = c.code;
    m.ctx.singleeq = c.single;
    m.ctx.gmm = c.gmm;
    m.ctx.minobs = c.minobs;
    std::memcpy(m.ctx.vardef, "N       ", 8);
    m.run.pereqmissing = c.pereq;
    std::vector<double> sv = c.s, rv = c.res, xv = c.xpx;
    std::vector<int32_t> miss = c.eqmiss;
    std::vector<double> eqw = {10.0, 10.0};
    m.ctx.s = sv.data();
    omb::FitThreadAcc& b = m.accs[0];
    b.resxpx = rv.data();
    b.xpx = xv.data();
    b.eqcounts = miss.data();
    b.eqsums = eqw.data();
    b.weighttotal = 10.0;
    b.used = c.used;
    omb::fitobjsum(&m.ctx);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(ismissing(b.objective));
      EXPECT_TRUE(ismissing(b.msesum));
    } else {
      EXPECT_DOUBLE_EQ(b.objective, c.expected);
    }
  }
}

TEST(FitStageWindow, MeanSquareSumUsesVardefDivisors) {
  struct Case {
    const char* name;
    const char* vardef;
    double dfweight;
    double expected;
  };
  // Two equations with residual squares 4 and 6, 10 observations, df 3.
  const std::vector<Case> cases = {
      {"N divides by the observations", "N       ", 3.0, 4.0 / 10 + 6.0 / 10},
      {"DF subtracts the degrees of freedom", "DF      ", 3.0, 4.0 / 7 + 6.0 / 7},
      {"a divisor of zero becomes one", "DF      ", 10.0, 4.0 + 6.0},
      {"WEIGHT divides by the weight sum", "WEIGHT  ", 3.0, 4.0 / 20 + 6.0 / 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FitModel m(1);
    Problem prob(m.ctx.problems[omb::kProbMain], 1, {{0}, {0}});
    prob.eqs[0].dfweight = prob.eqs[1].dfweight = c.dfweight;
    m.ctx.curproblem = &m.ctx.problems[omb::kProbMain];
    std::memcpy(m.ctx.vardef, c.vardef, 8);
    std::vector<double> s = {1, 0, 1}, res = {4.0, 0.0, 6.0};
    m.ctx.s = s.data();
    m.accs[0].resxpx = res.data();
    m.accs[0].weighttotal = 20.0;
    m.accs[0].used = 10;
    m.ctx.singleeq = 1;
    omb::fitobjsum(&m.ctx);
    EXPECT_DOUBLE_EQ(m.accs[0].msesum, c.expected);
  }
}

TEST(FitStageWindow, AdjustedUsedCount) {
  FitModel m(1);
  Problem prob(m.ctx.problems[omb::kProbMain], 1, {{0}, {0}, {0}});
  m.ctx.curproblem = &m.ctx.problems[omb::kProbMain];
  std::vector<int32_t> miss = {1, 2, 6};
  m.accs[0].eqcounts = miss.data();
  m.accs[0].used = 50;
  EXPECT_DOUBLE_EQ(omb::fitnusedadj(&m.model), 47.0);
}

TEST(FitStageWindow, AdjustedUsedCountOfEachContextOnItsThread) {
  // Two thread contexts of one run, each on its own thread with its own BY
  // group: each reads its own figure, whichever context comes first in the
  // model and while the other one reads and writes its own.
  FitModel m(1);
  Problem prob(m.ctx.problems[omb::kProbMain], 1, {{0}, {0}, {0}});
  m.ctx.curproblem = &m.ctx.problems[omb::kProbMain];
  std::vector<int32_t> miss = {1, 2, 6};
  m.accs[0].eqcounts = miss.data();
  m.accs[0].used = 50;  // 50 - 9 / 3
  omb::OmbThreadCtx other{};
  omb::FitThreadAcc otheracc{};
  other.model = other.model2 = &m.model;
  other.accs = &otheracc;
  otheracc.ctx = &other;
  Problem prob2(other.problems[omb::kProbMain], 1, {{0}, {0}});
  other.curproblem = &other.problems[omb::kProbMain];
  std::vector<int32_t> miss2 = {3, 5};
  otheracc.eqcounts = miss2.data();
  otheracc.used = 30;  // 30 - 8 / 2
  omb::ZvHost* host = omb::ombhost();
  ASSERT_EQ(omb::zvnewtlskey(host, &m.model.tlskey1), 0u);
  ASSERT_EQ(omb::zvnewtlskey(host, &m.model.tlskey2), 0u);
  constexpr int kReads = 2000;
  auto work = [&](omb::OmbThreadCtx* ctx, omb::FitThreadAcc* acc, double expected, int* wrong) {
    omb::ombtlssetctx(&m.model, ctx);
    omb::ombtlssetstate(&m.model, acc);
    for (int i = 0; i < kReads; ++i) {
      // The context's own counts are rewritten between its reads.
      acc->eqcounts[0] = acc->eqcounts[0];
      *wrong += omb::fitnusedadj(&m.model) != expected;
    }
    omb::ombtlsclearstate(&m.model);
    omb::ombtlsclearctx(&m.model);
  };
  int wrong0 = 0, wrong1 = 0;
  std::thread t0(work, &m.ctx, &m.accs[0], 47.0, &wrong0);
  std::thread t1(work, &other, &otheracc, 26.0, &wrong1);
  t0.join();
  t1.join();
  omb::zvdeltlskey(host, m.model.tlskey2);
  omb::zvdeltlskey(host, m.model.tlskey1);
  EXPECT_EQ(wrong0, 0);
  EXPECT_EQ(wrong1, 0) << "the second context reads its own group, not the first context's";
}

// ---------------------------------------------------------------------------
// A fake optimizer table: constraint rows and counters of the slots called
// ---------------------------------------------------------------------------

struct FakeBackEnd {
  int32_t ncons = 0, feasible = 1, solves = 0;
  std::vector<std::string> rowstat;  // per row, one character
  std::vector<std::vector<double>> coef;
  int32_t solveresult = 0;
  int reportfails = 0, takebacks = 0;
  uint8_t evalseen = 0;
  std::vector<double> mat;
};
FakeBackEnd* fake = nullptr;

int32_t fakenrows(omb::OptMethods*) { return static_cast<int32_t>(fake->coef.size()); }
uint8_t fakestatus(omb::OptMethods*, int32_t i) { return static_cast<uint8_t>(fake->rowstat[i][0]); }
double fakecoef(omb::OptMethods*, int32_t i, int32_t j) { return fake->coef[i][j]; }
int32_t fakeiterate(omb::OptMethods*) {
  ++fake->solves;
  return fake->solveresult;
}
int32_t fakencons(omb::OptMethods*) { return fake->ncons; }
int32_t fakefeasible(omb::OptMethods*) { return fake->feasible; }
void fakereportfail(omb::OmbThreadCtx*, omb::OptMethods*) { ++fake->reportfails; }
void faketakeback(omb::OmbThreadCtx*, int32_t) { ++fake->takebacks; }
double* fakeactiveqr(omb::OmbThreadCtx* p) {
  fake->evalseen = p->evaluating;
  return nullptr;
}
double* fakemat(omb::OmbThreadCtx*) { return fake->mat.data(); }

struct FakeTable {
  omb::OptMethods table{};
  FakeBackEnd backend;
  explicit FakeTable(omb::OmbThreadCtx& ctx, int32_t optimizer = omb::kOptBuiltin) {
    omb::optfilltable(&table, optimizer, omb::kOptTableMain);
    if (optimizer == omb::kOptBuiltin) {
      table.nrows = fakenrows;
      table.constatus = fakestatus;
      table.concoef = fakecoef;
      table.iterate = fakeiterate;
      table.reportfail = fakereportfail;
      table.takeback = faketakeback;
      table.activeqr = fakeactiveqr;
      table.mat = fakemat;
      table.ncon = fakencons;
      table.feasible = fakefeasible;
    } else if (optimizer == omb::kOptVexo) {
      table.iterate = fakeiterate;
      table.ncon = fakencons;
    }
    ctx.opt = &table;
    fake = &backend;
  }
  ~FakeTable() { fake = nullptr; }
};

TEST(FitStageSummary, RestrictionWeightsFromActiveRows) {
  FitModel m(1);
  Problem prob(m.ctx.problems[omb::kProbMain], 3, {{0, 1, 2}});
  m.ctx.curproblem = &m.ctx.problems[omb::kProbMain];
  FakeTable t(m.ctx);
  // Row 0: p0 + p1 (active), row 1: p1 (inactive), row 2: p1 - p2 (active).
  t.backend.rowstat = {"1", "0", "1"};
  t.backend.coef = {{1, 1, 0}, {0, 1, 0}, {0, 1, -1}};
  std::vector<double> w(3, 9.0);
  std::vector<int32_t> counts(3, 9);
  m.accs[0].restrweights = w.data();
  omb::fitparmsummary(&m.ctx, w.data(), counts.data(), 3, 1, 0);
  EXPECT_EQ(counts, (std::vector<int32_t>{2, 0, 2}));
  EXPECT_DOUBLE_EQ(w[0], 0.5);
  EXPECT_DOUBLE_EQ(w[1], 1.0);
  EXPECT_DOUBLE_EQ(w[2], 0.5);
  // ombparmdf ran with them: one equation of three parameters less one restricted.
  EXPECT_DOUBLE_EQ(prob.eqs[0].dfweight, 1.0);
  // Without a row-count array the weights are the same.
  std::vector<double> w2(3, 9.0);
  omb::fitparmsummary(&m.ctx, w2.data(), nullptr, 3, 1, 0);
  EXPECT_EQ(w2, w);
}

TEST(FitStageWrappers, SolveReportsOnlyFailuresAndTakesBackTheSolution) {
  for (int32_t result : {0, 3}) {
    SCOPED_TRACE(result);
    FitModel m(2);
    Problem prob(m.ctx.problems[omb::kProbMain], 2, {{0, 1}});
    m.ctx.curproblem = &m.ctx.problems[omb::kProbMain];
    std::vector<omb::FitParmSlot> s0 = {{nullptr, 0, 1.5}, {nullptr, 0, -2.5}}, s1 = {{nullptr, 0, 9}, {nullptr, 0, 9}};
    m.subs[0].slots[0].parms = s0.data();
    m.subs[1].slots[0].parms = s1.data();
    m.subs[0].curslot = &m.subs[0].slots[0];
    m.subs[1].curslot = &m.subs[1].slots[0];
    FakeTable t(m.ctx);
    t.backend.solveresult = result;
    EXPECT_EQ(omb::fitoptsolve(&m.ctx), result);
    EXPECT_EQ(t.backend.reportfails, result != 0 ? 1 : 0);
    EXPECT_EQ(t.backend.takebacks, 1);
    EXPECT_DOUBLE_EQ(prob.parms[0].start, 1.5);
    EXPECT_DOUBLE_EQ(prob.parms[1].start, -2.5);
  }
}

TEST(FitStageWrappers, EmptySlotsAndTheEvaluationFlag) {
  FitModel m(1);
  Problem prob(m.ctx.problems[omb::kProbMain], 1, {{0}});
  m.ctx.curproblem = &m.ctx.problems[omb::kProbMain];
  {
    // Optimizer word outside 0 .. 2: every slot empty.
    FakeTable t(m.ctx, 7);
    EXPECT_EQ(omb::fitoptfeasible(&m.ctx), 1);
    EXPECT_EQ(omb::fitoptmethod(&m.ctx), 0);
    EXPECT_EQ(omb::fitoptprofclose(&m.ctx), 0);
    EXPECT_EQ(omb::fitoptintrial(&m.ctx), 0);
  }
  {
    FakeTable t(m.ctx);
    m.ctx.evaluating = 0;
    omb::fitoptfactor(&m.ctx);
    EXPECT_EQ(t.backend.evalseen, 1);
    EXPECT_EQ(m.ctx.evaluating, 0);
  }
  {
    // The QUEM table leaves the reduction empty: it is skipped with a
    // warning, nothing fails.  Its generalised inverse is filled (the
    // likelihood stages invert their differenced Hessian through it).
    FakeTable t(m.ctx, omb::kOptQuem);
    ombhost::hostrecordmessages(true);
    EXPECT_EQ(omb::fitoptginv(&m.ctx), 1);
    EXPECT_EQ(omb::fitoptproject(&m.ctx), 0);
    EXPECT_EQ(m.count(omb::kOptMsgSlotSkipped), 1);
    ombhost::hostrecordmessages(false);
    EXPECT_EQ(m.run.warncount, 1);
  }
}

// ---------------------------------------------------------------------------
// Parameter hand-over
// ---------------------------------------------------------------------------

TEST(FitStageParms, PutAndGetEveryBlockSubTask) {
  FitModel m(3);
  Problem prob(m.ctx.problems[omb::kProbMain], 2, {{0, 1}});
  m.ctx.curproblem = &m.ctx.problems[omb::kProbMain];
  std::vector<std::vector<double>> values(3, std::vector<double>(2, 0.0));
  std::vector<std::vector<omb::FitParmSlot>> slots(3);
  for (int s = 0; s < 3; ++s) {
    slots[s] = {{&values[s][0], 0, 0}, {&values[s][1], 0, 0}};
    m.subs[s].slots[0].parms = slots[s].data();
    m.subs[s].curslot = &m.subs[s].slots[0];
  }
  const double v[2] = {0.25, -7.0};
  omb::fitputparms(&m.ctx, v);
  for (int s = 0; s < 3; ++s) {
    EXPECT_EQ(values[s], (std::vector<double>{0.25, -7.0}));
    EXPECT_DOUBLE_EQ(slots[s][1].kept, -7.0);
  }
  const double w[1] = {4.0};
  omb::fitputparmsn(&m.ctx, 1, w);
  double out[2] = {};
  omb::fitgetparms(&m.ctx, 2, out);
  EXPECT_DOUBLE_EQ(out[0], 4.0);
  EXPECT_DOUBLE_EQ(out[1], -7.0);
}

// ---------------------------------------------------------------------------
// Variance-model Hessian with its border
// ---------------------------------------------------------------------------

TEST(FitStageXpx, BorderDoublesPairsOfOneParameter) {
  FitModel m(1);
  omb::FitProblem& cur = m.ctx.problems[omb::kProbVariance];
  // Three entries: columns 0, 1, 2; entries 0 and 2 belong to parameter 0.
  std::vector<int32_t> col = {0, 1, 2}, parm = {0, 1, 0};
  cur.nentries = 3;
  cur.entrycol = col.data();
  cur.entryparm = parm.data();
  cur.nparms = 2;
  cur.rescolstart = 3;
  m.ctx.curproblem = &cur;
  // Cross-products of order 4: X(i, j) = 10 i + j + 1 for j <= i.
  std::vector<double> xpx(10);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j <= i; ++j) xpx[dlapackidx(i, j)] = 10 * i + j + 1;
  std::vector<double> pmat(6, 99.0), amat(6, 0.0);
  m.ctx.phsize = 6 * 8;
  omb::FitThreadAcc& b = m.accs[0];
  b.xpx = xpx.data();
  b.pmat = pmat.data();
  b.amat = amat.data();
  b.objective = 3.5;
  EXPECT_EQ(omb::fitxpxborder(&m.ctx), 0);
  const double x00 = 1, x11 = 12, x22 = 23, x10 = 11, x20 = 21, x21 = 22;
  EXPECT_DOUBLE_EQ(pmat[dlapackidx(0, 0)], x00 + 2 * x20 + x22);
  EXPECT_DOUBLE_EQ(pmat[dlapackidx(1, 0)], x10 + x21);
  EXPECT_DOUBLE_EQ(pmat[dlapackidx(1, 1)], x11);
  EXPECT_DOUBLE_EQ(pmat[dlapackidx(2, 0)], xpx[dlapackidx(3, 0)]);
  EXPECT_DOUBLE_EQ(pmat[dlapackidx(2, 1)], xpx[dlapackidx(3, 1)]);
  EXPECT_DOUBLE_EQ(pmat[dlapackidx(2, 2)], 3.5);
  EXPECT_EQ(amat, pmat);
}

// ---------------------------------------------------------------------------
// Sandwich meat of an instrumental stage against direct products
// ---------------------------------------------------------------------------

TEST(FitStageRobust, MeatEqualsDirectProducts) {
  for (int32_t single : {0, 1}) {
    SCOPED_TRACE(single);
    FitModel m(1);
    // Two equations, two instruments; parameter 0 in both, 1 in eq 0, 2 in eq 1.
    Problem prob(m.ctx.problems[omb::kProbMain], 3, {{0, 1}, {0, 2}});
    prob.entries[0][0].column = 2;
    prob.entries[0][1].column = 3;
    prob.entries[1][0].column = 4;
    prob.entries[1][1].column = 5;
    m.ctx.curproblem = &m.ctx.problems[omb::kProbMain];
    m.ctx.instlist.count = 2;
    m.ctx.singleeq = single;
    std::vector<double> xpx(21);
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j <= i; ++j) xpx[dlapackidx(i, j)] = std::sin(1.0 + i * 6 + j);
    // Robust accumulator: a positive definite 4 x 4.
    std::vector<std::vector<double>> r(4, std::vector<double>(4));
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) r[i][j] = (i == j ? 5.0 : 0.0) + 1.0 / (1 + i + j);
    std::vector<double> robust = packed(r), dense(3 * 4), meat(6);
    m.ctx.robust = robust.data();
    m.ctx.robustdense = dense.data();
    m.accs[0].xpx = xpx.data();
    omb::fitrobustmeat(&m.ctx, &m.accs[0], meat.data());

    // C by hand: row p, moment e*2 + j := X(column of p in e, j).
    std::vector<std::vector<double>> c(3, std::vector<double>(4, 0.0));
    const int cols[2][2] = {{2, 3}, {4, 5}};
    const int parms[2][2] = {{0, 1}, {0, 2}};
    for (int e = 0; e < 2; ++e)
      for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 2; ++j) c[parms[e][k]][e * 2 + j] = xpx[dlapackidx(cols[e][k], j)];
    if (single)
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
          if (i / 2 != j / 2) r[i][j] = 0.0;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j <= i; ++j) {
        double v = 0.0;
        for (int a = 0; a < 4; ++a)
          for (int b = 0; b < 4; ++b) v += c[i][a] * r[a][b] * c[j][b];
        EXPECT_NEAR(meat[dlapackidx(i, j)], v, 1e-12) << i << "," << j;
      }
  }
}

// The constraint rows of the meat are zero (a restriction holds exactly and
// adds no variance), whatever the rows' coefficients; the parameters' block
// is left as it is.
TEST(FitStageRobust, BorderOfTheConstraintRowsIsZero) {
  FitModel m(1);
  Problem prob(m.ctx.problems[omb::kProbMain], 2, {{0, 1}});
  m.ctx.curproblem = &m.ctx.problems[omb::kProbMain];
  FakeTable t(m.ctx);
  t.backend.rowstat = {"1", "1"};
  t.backend.coef = {{1, -1}, {0, 2}};
  std::vector<double> meat(10, 7.0);
  omb::fitrobustborder(&m.ctx, meat.data(), 2, 2);
  EXPECT_EQ(meat, (std::vector<double>{7, 7, 7, 0, 0, 0, 0, 0, 0, 0}));
}

// ---------------------------------------------------------------------------
// Grid shares
// ---------------------------------------------------------------------------

TEST(FitStageGrid, SharesAreContiguousAndCoverEveryPointOnce) {
  struct Case {
    int64_t total, workers;
    std::vector<std::pair<int64_t, int64_t>> shares;  // count, first
  };
  const std::vector<Case> cases = {
      {10, 3, {{4, 0}, {3, 4}, {3, 7}}},
      {3, 3, {{1, 0}, {1, 1}, {1, 2}}},
      {2, 3, {{1, 0}, {1, 1}, {0, 2}}},
      {7, 1, {{7, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    for (int64_t w = 0; w < c.workers; ++w) {
      int64_t count = -1, first = -1;
      omb::fitgridshare(c.total, c.workers, w, &count, &first);
      EXPECT_EQ(count, c.shares[w].first);
      EXPECT_EQ(first, c.shares[w].second);
    }
  }
  for (int64_t total = 1; total < 40; ++total)
    for (int64_t n = 1; n < 9; ++n) {
      int64_t next = 0;
      for (int64_t w = 0; w < n; ++w) {
        int64_t count = 0, first = 0;
        omb::fitgridshare(total, n, w, &count, &first);
        ASSERT_EQ(first, next) << total << " " << n << " " << w;
        next += count;
      }
      ASSERT_EQ(next, total);
    }
}

// ---------------------------------------------------------------------------
// Stage paths that end before the iterations
// ---------------------------------------------------------------------------

struct StageModel {
  FitModel m{1};
  Problem prob{m.ctx.problems[omb::kProbMain], 1, {{0}}};
  std::vector<double> s = {1.0}, scopy = {1.0};
  std::vector<double> value = {0.0};
  std::vector<omb::FitParmSlot> slots = std::vector<omb::FitParmSlot>(1);
  StageModel() {
    m.ctx.curproblem = &m.ctx.problems[omb::kProbMain];
    m.ctx.s = s.data();
    m.ctx.scopy = scopy.data();
    prob.parms[0].valueaddr = &value[0];
    prob.parms[0].start = 0.5;
    slots[0].addr = &value[0];
    for (int k = 0; k < 6; ++k) m.subs[0].slots[k].parms = slots.data();
    m.subs[0].curslot = &m.subs[0].slots[0];
    std::memcpy(m.ctx.vardef, "DF      ", 8);
    // MAXITER='s default: a limit of 0 would have an iterated stage evaluate
    // its start through observation passes these records cannot run.
    m.method.maxiter = 100;
  }
};

TEST(FitStageFlow, AlternatingFinalStageWithConstraintsFails) {
  StageModel sm;
  FitModel& m = sm.m;
  omb::FitProblem& vm = m.ctx.problems[omb::kProbVariance];
  Problem vprob(vm, 1, {{0}});
  m.method.methods[0] = 1;  // OLS is the last method asked for
  FakeTable t(m.ctx);
  t.backend.ncons = 1;
  ombhost::hostrecordmessages(true);
  omb::fitstage(&m.ctx, 0, 1, 0, "OLS", 1);
  EXPECT_EQ(m.count(omb::kFitMsgAltConstraints), 1);
  ombhost::hostrecordmessages(false);
  EXPECT_EQ(m.ctx.stopword, 1);
  EXPECT_EQ(m.run.stopword, 1);
  EXPECT_EQ(t.backend.solves, 0);
  EXPECT_EQ(m.ctx.converged, 0);
}

TEST(FitStageFlow, InfeasibleStartClearsTheConvergedFlag) {
  StageModel sm;
  FitModel& m = sm.m;
  omb::FitProblem& vm = m.ctx.problems[omb::kProbVariance];
  Problem vprob(vm, 0, {{}});  // variance equations without parameters of their own
  m.ctx.startpending = 1;
  m.ctx.converged = 1;  // left by an earlier group
  FakeTable t(m.ctx);
  t.backend.feasible = 0;
  ombhost::hostrecordmessages(true);
  omb::fitstage(&m.ctx, 0, 1, 0, "OLS", 1);
  EXPECT_EQ(m.count(omb::kFitMsgInfeasible), 1);
  ombhost::hostrecordmessages(false);
  EXPECT_EQ(m.ctx.converged, 0);
  EXPECT_EQ(m.ctx.stopword, 0);
  EXPECT_EQ(m.run.stopword, 0);
  EXPECT_EQ(t.backend.solves, 0);
  EXPECT_EQ(m.ctx.startpending, 0);
  EXPECT_DOUBLE_EQ(sm.value[0], 0.5);  // the start value was handed out
}

TEST(FitStageFlow, IteratedStageUnderTheOutsideServiceNotesItIteratesItself) {
  StageModel sm;
  FitModel& m = sm.m;
  m.method.optimizer = omb::kOptVexo;
  m.method.outerlimit = 5;
  FakeTable t(m.ctx, omb::kOptVexo);
  t.backend.solveresult = 1;  // the first solve fails before any iteration,
  m.ctx.minobs = 1;           // having used fewer observations than needed
  ombhost::hostrecordmessages(true);
  omb::fitstage(&m.ctx, 0, 1, 1, "ITOLS", 1);
  EXPECT_EQ(m.count(0x863fc835u), 1);
  EXPECT_EQ(m.count(omb::kFitMsgOwnOuter), 1);
  EXPECT_EQ(m.count(omb::kFitMsgOuterLimit), 0);
  ombhost::hostrecordmessages(false);
  EXPECT_EQ(t.backend.solves, 1);
  EXPECT_EQ(m.ctx.converged, 0);
}

}  // namespace
