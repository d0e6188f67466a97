// Set-up of the built-in optimizer of an estimation problem from the run's
// RESTRICT set, its BOUNDS statements and the random-effects covariance
// restriction: the counts, the records and their order, the room kept for
// later records, the work storage, and fits that the records hold inside
// their restrictions (the small engine of fakeengine.h).
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/harness.h"
#include "fakeengine.h"
#include "omb_stmt.h"

namespace omb {

namespace subtest {
extern int32_t psd;  // the covariance restriction in force (subproblem_test.cpp)
}  // namespace subtest

namespace opentest {
// The covariance restriction of the random-effects code: its parameters and
// where it keeps its value, coefficients and second derivatives.
int32_t psdparms[2] = {0, 2};
double psdvalue = 0, psdcoefs[2] = {0, 0}, psdpacked[3] = {0, 0, 0};
char psdlabel[] = "RE covariance";
int32_t psdfails = 0;
}  // namespace opentest

int32_t enginetest::psdrecord(OmbThreadCtx*, OptPsdRecord* out) {
  if (opentest::psdfails != 0) return 1;
  *out = OptPsdRecord{2, opentest::psdparms, &opentest::psdvalue, opentest::psdcoefs, opentest::psdpacked,
                      opentest::psdlabel, nullptr};
  return 0;
}

namespace {

using enginetest::EngineFixture;
using kelpixtest::Prog;

ZvSymList listof(std::vector<ZvSymbol*>& syms) {
  ZvSymList l{};
  l.count = static_cast<uint32_t>(syms.size());
  l.items = syms.data();
  return l;
}

// The covariance restriction switched on for one test.
struct PsdInForce {
  explicit PsdInForce(int32_t on) { subtest::psd = on; }
  ~PsdInForce() { subtest::psd = 0; }
};

// A problem of three parameters p1, p2, p3 whose program holds two
// restriction values and their coefficient, with the table's parameter
// reference on the full problem.
struct ThreeParms : EngineFixture {
  Prog prog{"PARMS p1 1 p2 2 p3 3; r1 = 0; r2 = 0; one = 1;"};
  std::vector<ZvSymbol*> parms;
  FitParmRec recs3[3]{};
  char* names[4] = {nullptr, nullptr, nullptr, const_cast<char*>("Residual")};
  OptParmRef ref{};
  // RESTRICT: r1 = 0 over p1 (an equality), r2 >= 0 over p2 and p3.
  OmbStmtNode head{};
  ZvSymbol* values[2] = {nullptr, nullptr};
  ZvSymbol* coefs[3] = {nullptr, nullptr, nullptr};
  int32_t termcounts[2] = {1, 2}, termparms[3] = {0, 1, 2};
  // BOUNDS: p1 <= p2, 0 <= p3.
  OmbBoundsNode bounds{};
  std::vector<ZvSymbol*> left, right;
  OmbStmtNode test{};

  ThreeParms() : EngineFixture(1, 1) {
    model.program = prog.p();
    sub.instance = prog.inst(0);
    prog.set("ONE", 1.0);  // as the program's statements leave it
    const OptProgram program(prog.p());
    for (const char* n : {"P1", "P2", "P3"}) parms.push_back(prog.sym(n));
    FitProblem& full = ctx.problems[kProbFull];
    full = FitProblem{};
    full.parms.count = 3;
    full.parms.items = parms.data();
    full.nparms = 3;
    full.parmrecs = recs3;
    full.parmnames = names;
    ref.block = &full;
    table.parmref = &ref;
    ctx.optpool = pool;

    prog.sym("R2")->type = kSymInequality;
    values[0] = prog.sym("R1");
    values[1] = prog.sym("R2");
    for (ZvSymbol*& c : coefs) c = prog.sym("ONE");
    head.kind = kFstStmtRestrict;
    head.count = 2;
    head.nineq = 1;
    head.values.params.count = 3;
    head.values.nexprs = 2;
    head.values.nentries = 3;
    head.values.values = values;
    head.values.entrycounts = termcounts;
    head.values.entryparams = termparms;
    head.values.entrysyms = coefs;
    run.restricthead = &head;

    left = {prog.sym("P1"), program.constantfor("0", 0.0)};
    right = {prog.sym("P2"), prog.sym("P3")};
    bounds.count = 2;
    bounds.leftns = listof(left);
    bounds.rightns = listof(right);
    run.boundshead = &bounds;
  }
  OptCore* open() {
    table.record = nullptr;
    optbiopen(&ctx, &table, 0);
    return core();
  }
};

TEST(OptimizerSetup, RecordsFromRestrictionsBoundsAndTheCovarianceRestriction) {
  struct Case {
    const char* name;
    bool extras;        // a gridded parameter, a TEST of two rows, profile intervals
    int32_t expecteq;   // equality-type capacity
  };
  const Case cases[] = {{"records only", false, 1}, {"room for grid, pushed and profile records", true, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PsdInForce psd(1);
    ThreeParms f;
    ASSERT_TRUE(f.prog.ok()) << f.prog.errors();
    f.method.maxiter = 0;
    if (c.extras) {
      f.recs3[1].gridcount = 3;
      f.test.count = 2;
      f.run.testhead = &f.test;
      f.method.intervalflags[2] = 1;
    }
    int32_t e = -7, q = -7;
    f.table.record = optbiopencore(f.pool, 0, 0, 0, &f.method, &f.run, &f.ctx, 0.0);
    OptCore* bare = f.core();
    optbiconsetup(&f.ctx, &f.table, &e, &q);
    EXPECT_EQ(f.errorflag, 0);
    EXPECT_EQ(e, c.expecteq);
    EXPECT_EQ(q, 4);  // the inequality restriction, two bounds, the covariance restriction
    EXPECT_EQ(bare->npar, 3);

    OptCore* core = f.open();
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(f.errorflag, 0);
    const OptActiveSet* act = core->act;
    EXPECT_EQ(core->eqcap, c.expecteq + 4);
    EXPECT_EQ(core->ineqcap, 4);
    ASSERT_EQ(act->neq, 1);
    ASSERT_EQ(act->nineq, 4);
    EXPECT_EQ(act->nsecond, 1);
    const int32_t m = core->eqcap;
    EXPECT_EQ(core->matbytes, (3 + m + 1) * (3 + m + 2) / 2 * 8);
    EXPECT_EQ(core->maxiter, 0);  // the options' limit holds, 0 included
    EXPECT_EQ(f.method.boundmargin, 1e-8);

    // ---- the records in their lists, in the order of the set-up ----
    struct Rec {
      const OptConstraint* rec;
      std::string label;
      std::vector<int32_t> parms;
      std::vector<double> coefs;
      uint32_t second;
    };
    const Rec recs[] = {{core->eqlist[0], "R1", {0}, {1}, 0},
                        {core->ineqlist[0], "R2", {1, 2}, {1, 1}, 0},
                        {core->ineqlist[1], "Bound1", {0, 1}, {-1, 1}, 0},
                        {core->ineqlist[2], "Bound2", {2}, {1}, 0},
                        {core->ineqlist[3], "RE covariance", {0, 2}, {0, 0}, 3}};
    for (const Rec& r : recs) {
      SCOPED_TRACE(r.label);
      ASSERT_NE(r.rec, nullptr);
      EXPECT_EQ(std::string(r.rec->label), r.label);
      ASSERT_EQ(r.rec->nterms, int32_t(r.parms.size()));
      for (size_t j = 0; j < r.parms.size(); ++j) {
        EXPECT_EQ(r.rec->parmidx[j], r.parms[j]);
        EXPECT_EQ(*r.rec->coefs[j], r.coefs[j]);
      }
      EXPECT_EQ(r.rec->second != nullptr ? r.rec->second->count : 0u, r.second);
    }
    EXPECT_EQ(core->eqlist[0]->valueptr, f.prog.addr("R1"));
    EXPECT_EQ(core->ineqlist[3]->valueptr, &opentest::psdvalue);
    ASSERT_NE(core->bounds, nullptr);
    EXPECT_EQ(core->ineqlist[1]->valueptr, &core->bounds->values[0]);
    EXPECT_EQ(core->ineqlist[2]->valueptr, &core->bounds->values[1]);
    EXPECT_EQ(core->bounds->next, nullptr);

    // ---- names, parameter marks, the column map ----
    for (int32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(std::string(core->parmnames[i]), std::string(f.parms[i]->name));
      EXPECT_EQ(std::string(core->projnames[i]), "Proj" + std::to_string(i));
      EXPECT_EQ(OptProgram::parameterindex(f.parms[i]), i);
      EXPECT_EQ(core->parmflags[i], i);
    }
    EXPECT_EQ(std::string(core->extraname), "Residual");
    EXPECT_EQ(core->parmnames[3], core->extraname);
    EXPECT_EQ(core->problem, &f.ctx);
    EXPECT_EQ(f.table.ncon(&f.table), 5);
  }
}

TEST(OptimizerSetup, InnerTablesHaveNoCovarianceRecordAndAFailedSetUpRaisesTheFlag) {
  struct Case {
    const char* name;
    uint32_t inner;
    int32_t psdfails;
    int32_t paramcount;  // parameters of the restriction set
    int32_t flag;
    int32_t q;           // written only when the set-up succeeds
    bool noref = false;  // a table without its parameter reference
  };
  const Case cases[] = {{"inner table", 1, 0, 3, 0, 3},
                        {"covariance record not available", 0, 1, 3, 1, -7},
                        {"restrictions over other parameters", 0, 0, 2, 1, -7},
                        {"no parameter reference", 0, 0, 3, 1, -7, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PsdInForce psd(1);
    opentest::psdfails = c.psdfails;
    ThreeParms f;
    ASSERT_TRUE(f.prog.ok());
    f.ref.inner = c.inner;
    f.head.values.params.count = uint32_t(c.paramcount);
    f.table.record = optbiopencore(f.pool, 0, 0, 0, &f.method, &f.run, &f.ctx, 0.0);
    if (c.noref) f.table.parmref = nullptr;
    int32_t e = -7, q = -7;
    optbiconsetup(&f.ctx, &f.table, &e, &q);
    EXPECT_EQ(f.errorflag, c.flag);
    EXPECT_EQ(q, c.q);
    if (c.noref) {
      EXPECT_EQ(e, -7);
      f.table.parmref = &f.ref;
      opentest::psdfails = 0;
      continue;
    }
    // The optimizer stays in the table with storage for its lists whatever
    // the records made of it.
    f.errorflag = 0;
    OptCore* core = f.open();
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(f.errorflag, c.flag);
    EXPECT_NE(core->mat, nullptr);
    EXPECT_EQ(core->matbytes, (3 + core->eqcap + 1) * (3 + core->eqcap + 2) / 2 * 8);
    opentest::psdfails = 0;
  }
}

TEST(OptimizerSetup, WithoutConstraintsNoRecordListsAndTheLogWhenAskedFor) {
  struct Case {
    const char* name;
    uint8_t itprint;
    bool logged;
  };
  const Case cases[] = {{"no printing", 0, false}, {"iteration printing", 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThreeParms f;
    f.run.restricthead = nullptr;
    f.run.boundshead = nullptr;
    f.method.itprint = c.itprint;
    OptCore* core = f.open();
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(f.errorflag, 0);
    EXPECT_EQ(core->eqcap, 0);
    EXPECT_EQ(core->eqlist, nullptr);
    EXPECT_EQ(core->ineqlist, nullptr);
    EXPECT_EQ(core->parmflags, nullptr);
    EXPECT_EQ(core->bounds, nullptr);
    EXPECT_EQ(core->maxiter, 200);
    EXPECT_EQ(core->logfn == optbilogline, c.logged);
    EXPECT_EQ(core->logcolumns, c.logged ? 3 : 0);
  }
}

// A message object that keeps the lines written to it with their levels.
struct LogLines {
  ZvMessages msgs{};
  std::vector<std::pair<int32_t, std::string>> lines;
  static LogLines* current;
  LogLines() {
    current = this;
    msgs.write = [](ZvMessages*, int32_t level, const char16_t* text, int64_t, va_list ap) -> ZvStatus {
      // The log writes each line as the one insert of "%hs".
      EXPECT_EQ(std::u16string(text), u"%hs");
      va_list copy;
      va_copy(copy, ap);
      current->lines.emplace_back(level, va_arg(copy, const char*));
      va_end(copy);
      return 0;
    };
  }
  ~LogLines() { current = nullptr; }
};
LogLines* LogLines::current = nullptr;

// With iteration printing the set-up writes the header at the information
// level and each iteration a line labelled with the stage's name.
TEST(OptimizerSetup, TheIterationLogGoesToTheRunsMessages) {
  EngineFixture f(500, 1e-4);
  Prog prog("PARMS b1 250 b2 0.0005;");
  ASSERT_TRUE(prog.ok());
  f.model.program = prog.p();
  f.sub.instance = prog.inst(0);
  std::vector<ZvSymbol*> parms = {prog.sym("B1"), prog.sym("B2")};
  f.ctx.problems[kProbFull].parms.items = parms.data();
  OptParmRef ref{};
  ref.block = &f.ctx.problems[kProbFull];
  f.table.parmref = &ref;
  f.ctx.optpool = f.pool;
  std::memset(f.ctx.stagename, ' ', sizeof f.ctx.stagename);
  std::memcpy(f.ctx.stagename, "OLS", 3);
  LogLines log;
  f.model.msgs = &log.msgs;
  f.method.itprint = 1;
  optbiopen(&f.ctx, &f.table, 0);
  ASSERT_NE(f.core(), nullptr);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].first, 1);
  EXPECT_EQ(log.lines[0].second, "EstType  Iter  NObs     R Objective NSubit    B1    B2");
  f.prepare();
  ASSERT_EQ(f.table.iterate(&f.table), 0);
  const int32_t iters = f.core()->iter;
  // One line at the top of every iteration, the converging one included.
  ASSERT_GE(int32_t(log.lines.size()), iters + 1);
  for (size_t k = 1; k < log.lines.size(); ++k) {
    SCOPED_TRACE(log.lines[k].second);
    EXPECT_EQ(log.lines[k].first, 1);
    EXPECT_EQ(log.lines[k].second.substr(0, 8), "OLS     ");
    EXPECT_EQ(std::stoi(log.lines[k].second.substr(8, 5)), int32_t(k) - 1);
    EXPECT_EQ(std::stoi(log.lines[k].second.substr(13, 6)), 14);  // observations used
  }
}

// One bound at a time: the operator text decides the label only, the sides
// that are parameters decide the terms.
TEST(OptimizerSetup, OneBoundPerCallWithItsOperatorText) {
  Prog prog("PARMS a 1 b 2; lim = 4;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  const OptProgram program(prog.p());
  OptProgram::markparameter(prog.sym("A"), 0);
  OptProgram::markparameter(prog.sym("B"), 1);
  ZvSymbol* two = program.constantfor("2", 2.0);
  OptPool* pool = optpoolnew();
  OptCore* core = optbicreate(pool, 2, 0, 4);
  ASSERT_NE(core, nullptr);
  double slots[4] = {0, 0, 0, 0};
  struct Case {
    const char* name;
    ZvSymbol* left;
    ZvSymbol* right;
    const char* op;
    int32_t longest;  // label length so far
    std::vector<int32_t> parms;
  };
  const Case cases[] = {
      {"A <= B", prog.sym("A"), prog.sym("B"), "<=", 6, {0, 1}},
      {"A < LIM", prog.sym("A"), prog.sym("LIM"), "< ", 7, {0}},
      {"2 < B", two, prog.sym("B"), "< ", 7, {1}},
      {"2 <= LIM", two, prog.sym("LIM"), "<=", 8, {}},
  };
  int32_t counter = 0, longest = 0;
  for (int32_t k = 0; k < 4; ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    ASSERT_EQ(optbiaddbound(core, program, prog.inst(0), c.left, c.right, &counter, &slots[k], c.op, &longest), 0);
    EXPECT_EQ(counter, k + 1);
    EXPECT_EQ(longest, c.longest);
    const OptConstraint* rec = core->ineqlist[k];
    EXPECT_EQ(std::string(rec->label), "Bound" + std::to_string(k + 1));
    EXPECT_EQ(rec->valueptr, &slots[k]);
    ASSERT_EQ(rec->nterms, int32_t(c.parms.size()));
    for (size_t j = 0; j < c.parms.size(); ++j) EXPECT_EQ(rec->parmidx[j], c.parms[j]);
  }
  // A symbol that carries the parameter mark without being the parameter the
  // optimizer names at that index is a value, not a term.
  OptCore* named = optbicreate(pool, 2, 0, 1);
  ASSERT_NE(named, nullptr);
  named->parmnames[0] = prog.sym("A")->name;
  named->parmnames[1] = prog.sym("B")->name;
  OptProgram::markparameter(prog.sym("LIM"), 1);
  int32_t other = 0;
  ASSERT_EQ(optbiaddbound(named, program, prog.inst(0), prog.sym("A"), prog.sym("LIM"), &other, &slots[0], "<=",
                          nullptr),
            0);
  ASSERT_EQ(named->ineqlist[0]->nterms, 1);
  EXPECT_EQ(named->ineqlist[0]->parmidx[0], 0);
  // A missing side or a full list adds nothing.
  EXPECT_EQ(optbiaddbound(core, program, prog.inst(0), nullptr, two, &counter, &slots[0], "<=", nullptr), 1);
  EXPECT_EQ(optbiaddbound(core, program, prog.inst(0), two, two, &counter, &slots[0], "<=", nullptr), 1);
  EXPECT_EQ(counter, 4);
  optpooldel(pool);
}

// b2 minimising SSE(c, b2), from b2 = 5.5e-4 (one-dimensional Newton).
double bestb2(double c) {
  double b2 = 5.5e-4;
  for (int k = 0; k < 100; ++k) {
    const enginetest::Sse s = enginetest::sse(c, b2);
    const double step = s.g[1] / s.h[2];
    b2 -= step;
    if (std::fabs(step) <= 1e-16 * std::fabs(b2)) break;
  }
  return b2;
}

// The least-squares fit of the certified problem with b1 held by a BOUNDS
// statement or a RESTRICT row that the set-up made: b1 stays on the bound,
// and b2 is the best one there.
TEST(OptimizerSetup, OpenedOptimizerHoldsTheFitToItsBoundsAndRestrictions) {
  struct Case {
    const char* name;
    bool bound;   // BOUNDS b1 <= lim (lim = 230), else RESTRICT b1 - 240 = 0
    double held;
  };
  const Case cases[] = {{"BOUNDS b1 <= lim", true, 230.0}, {"RESTRICT b1 = 240", false, 240.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f(200, 5e-4);
    Prog prog("PARMS b1 250 b2 0.0005; row = 0; one = 1; lim = 230;");
    ASSERT_TRUE(prog.ok()) << prog.errors();
    f.model.program = prog.p();
    f.sub.instance = prog.inst(0);
    prog.set("ONE", 1.0);
    prog.set("LIM", 230.0);
    std::vector<ZvSymbol*> parms = {prog.sym("B1"), prog.sym("B2")};
    f.ctx.problems[kProbFull].parms.items = parms.data();
    OptParmRef ref{};
    ref.block = &f.ctx.problems[kProbFull];
    f.table.parmref = &ref;
    f.ctx.optpool = f.pool;
    double* b1 = prog.addr("B1");
    double* row = prog.addr("ROW");
    f.eng.restrict = [b1, row](const double* x) {
      *b1 = x[0];
      *row = x[0] - 240.0;
    };

    std::vector<ZvSymbol*> left = {prog.sym("B1")}, right = {prog.sym("LIM")};
    OmbBoundsNode bounds{};
    bounds.count = 1;
    bounds.leftns = listof(left);
    bounds.rightns = listof(right);
    OmbStmtNode head{};
    ZvSymbol* values[] = {prog.sym("ROW")};
    ZvSymbol* coefs[] = {prog.sym("ONE")};
    int32_t termcounts[] = {1}, termparms[] = {0};
    head.count = 1;
    head.values.params.count = 2;
    head.values.nexprs = 1;
    head.values.nentries = 1;
    head.values.values = values;
    head.values.entrycounts = termcounts;
    head.values.entryparams = termparms;
    head.values.entrysyms = coefs;
    if (c.bound) f.run.boundshead = &bounds;
    else f.run.restricthead = &head;

    f.table.record = nullptr;
    optbiopen(&f.ctx, &f.table, 0);
    OptCore* core = f.core();
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(f.errorflag, 0);
    f.prepare();
    ASSERT_EQ(f.table.iterate(&f.table), 0);
    EXPECT_EQ(core->status, kOptConverged);
    EXPECT_NEAR(core->xcur[0], c.held, 1e-7);
    EXPECT_NEAR(core->xcur[1] / bestb2(c.held), 1.0, 1e-7);
    ASSERT_EQ(f.table.nrows(&f.table), 1);
    EXPECT_EQ(f.table.constatus(&f.table, 0), '1');
  }
}

}  // namespace
}  // namespace omb
