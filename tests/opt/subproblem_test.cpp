// Sub-problems of the built-in back end on an estimation problem (the small
// engine of fakeengine.h): rows pushed from a restriction block and popped,
// the profile likelihood, BOUNDS value slots evaluated by the restriction
// callback, the feasible start of a confidence-limit record, and the
// random-effects covariance check of the restriction callback.
//
// Oracle for every constrained solution: with b1 held at c, the optimum of b2
// solves d SSE / d b2 = 0, found here by a one-dimensional Newton iteration on
// the analytic derivatives, and the multiplier of the row b1 = c is
// d SSE / d b1 at that point.
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/harness.h"
#include "fakeengine.h"
#include "fitstat/fitstat.h"

namespace omb {

// The random-effects covariance check, switched on by the tests that need it.
namespace subtest {
int32_t psd = 0;
int32_t refreshresult = 0;
double* refreshedparms = nullptr;
int32_t refreshcalls = 0;
// Work areas of the random-effects subjects, by index.
OptRfxSubject* works = nullptr;
int32_t nworks = 0;
// Minimum of subject t's objective: (a_t, a_t^2).
const double kSubjectMin[2] = {1.0, -0.5};
}  // namespace subtest

namespace enginetest {

RfxWork* workarea(OmbThreadCtx*, int32_t k) {
  if (k < 0 || k >= subtest::nworks) return nullptr;
  return reinterpret_cast<RfxWork*>(subtest::works + k);
}

// Subject t: 1 + a shifted Rosenbrock function of its two random effects, its
// second derivatives, gradient and value written into its subject matrix.
int32_t innerobj(OmbModel*, int64_t task, const double* re) {
  if (task < 0 || task >= subtest::nworks) return 1;
  const double a = subtest::kSubjectMin[task];
  const double u = re[0], v = re[1];
  double* m = subtest::works[task].subjmat;
  m[0] = 2 - 400 * (v - u * u) + 800 * u * u;
  m[1] = -400 * u;
  m[2] = 200;
  m[3] = -2 * (a - u) - 400 * u * (v - u * u);
  m[4] = 200 * (v - u * u);
  m[5] = 1 + (a - u) * (a - u) + 100 * (v - u * u) * (v - u * u);
  return 0;
}

int32_t restrictpsd(OmbThreadCtx*) { return subtest::psd; }
int32_t covrefresh(RfxWork*, double* covparms) {
  ++subtest::refreshcalls;
  subtest::refreshedparms = covparms;
  return subtest::refreshresult;
}

}  // namespace enginetest

namespace {

using enginetest::EngineFixture;
using kelpixtest::Prog;

// b2 minimising SSE(c, b2), from b2 = 5.5e-4.
double subbestb2(double c) {
  double b2 = 5.5e-4;
  for (int k = 0; k < 100; ++k) {
    const enginetest::Sse s = enginetest::sse(c, b2);
    const double step = s.g[1] / s.h[2];
    b2 -= step;
    if (std::fabs(step) <= 1e-16 * std::fabs(b2)) break;
  }
  return b2;
}

// The estimation problem's program: the parameters, one restriction value
// and its coefficient.
const char* kProgram = "PARMS b1 250 b2 0.0005; row = 0; one = 1; lim = 230;";

struct ProgFixture : EngineFixture {
  Prog prog{kProgram};
  ProgFixture(double b1, double b2) : EngineFixture(b1, b2) {
    model.program = prog.p();
    sub.instance = prog.inst(0);
    // The program's constants as its statements would leave them.
    prog.set("ONE", 1.0);
    prog.set("LIM", 230.0);
  }
};

ZvSymList sublistof(std::vector<ZvSymbol*>& syms) {
  ZvSymList l{};
  l.count = static_cast<uint32_t>(syms.size());
  l.items = syms.data();
  return l;
}

// A sub-problem record: a TEST record whose value block holds its restriction
// expressions as the program's statement service leaves it (no second
// derivatives).
struct StmtRows {
  FstStmt rows{};
  ZvStmtValues& values;
  StmtRows(ZvSymbol** symbols, int32_t* termcounts, int32_t* termparms, ZvSymbol** coefs, int32_t nexprs,
           int32_t nentries)
      : values(rows.values) {
    values.nexprs = nexprs;
    values.nentries = nentries;
    values.values = symbols;
    values.entrycounts = termcounts;
    values.entryparams = termparms;
    values.entrysyms = coefs;
  }
  StmtRows(const StmtRows&) = delete;
};

TEST(PushPop, PushedRowHoldsTheSubProblemAndPopRestoresTheKeptSolution) {
  ProgFixture f(500, 1e-4);
  ASSERT_TRUE(f.prog.ok()) << f.prog.errors();
  OptCore* kept = f.core();
  f.prepare();
  ASSERT_EQ(f.table.iterate(&f.table), 0);
  const double solved[2] = {kept->xtrial[0], kept->xtrial[1]};
  EXPECT_NEAR(solved[0] / 2.3894212918e2, 1.0, 1e-6);

  // The sub-problem: b1 - 240 = 0, its value computed by the restriction statements.
  double* row = f.prog.addr("ROW");
  ASSERT_NE(row, nullptr);
  f.eng.restrict = [row](const double* x) { *row = x[0] - 240.0; };
  ZvSymbol* symbols[] = {f.prog.sym("ROW")};
  ZvSymbol* coefs[] = {f.prog.sym("ONE")};
  int32_t termcounts[] = {1}, termparms[] = {0};
  const StmtRows rows(symbols, termcounts, termparms, coefs, 1, 1);

  f.table.push(&f.ctx, const_cast<FstStmt*>(&rows.rows));
  OptCore* clone = f.core();
  ASSERT_NE(clone, kept);
  ASSERT_NE(f.ctx.keptopt, nullptr);
  EXPECT_EQ(f.errorflag, 0);
  EXPECT_EQ(clone->act->neq, 1);
  EXPECT_EQ(clone->act->penwt, 1.0);
  EXPECT_EQ(clone->gradfn, optbigradcb);
  EXPECT_EQ(std::string(clone->eqlist[0]->label), "ROW");
  EXPECT_EQ(clone->eqlist[0]->coefs[0], f.prog.addr("ONE"));

  ASSERT_EQ(f.table.iterate(&f.table), 0);
  EXPECT_EQ(clone->status, kOptConverged);
  const double b2 = subbestb2(240.0);
  EXPECT_NEAR(clone->xcur[0], 240.0, 1e-7);
  EXPECT_NEAR(clone->xcur[1] / b2, 1.0, 1e-7);
  // The row is active and independent; its multiplier balances d SSE / d b1.
  ASSERT_EQ(f.table.nrows(&f.table), 1);
  EXPECT_EQ(f.table.constatus(&f.table, 0), '1');
  EXPECT_EQ(f.table.concoef(&f.table, 0, 0), 1.0);
  const double* mult = f.table.activeqr(&f.ctx);
  ASSERT_NE(mult, nullptr);
  const double dsse = enginetest::sse(240.0, b2).g[0];
  EXPECT_NEAR(std::fabs(mult[0]) / std::fabs(dsse), 1.0, 1e-5);

  f.table.pop(&f.ctx);
  EXPECT_EQ(f.core(), kept);
  EXPECT_EQ(f.ctx.keptopt, nullptr);
  // The parameters hold the kept optimizer's point again, and the kept
  // optimizer has no trace of the sub-problem's row.
  EXPECT_EQ(f.values[0], solved[0]);
  EXPECT_EQ(f.values[1], solved[1]);
  EXPECT_EQ(f.recs[0].current, solved[0]);
  EXPECT_EQ(kept->act->neq, 0);
  EXPECT_EQ(kept->eqcap, 0);
  EXPECT_EQ(f.errorflag, 0);
  // A second pop finds nothing to return to and changes nothing.
  f.table.pop(&f.ctx);
  EXPECT_EQ(f.core(), kept);
}

TEST(PushPop, AFailedPushLeavesTheKeptOptimizerInPlaceAndRaisesTheFlag) {
  struct Case {
    const char* name;
    bool nullsymbol;  // a row whose value has no place in the program
    int32_t term;     // parameter index of the row's term
    bool nested;      // a second push while one is open
  };
  const Case cases[] = {{"row without a value", true, 0, false},
                        {"term outside the parameters", false, 2, false},
                        {"push while a sub-problem is open", false, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgFixture f(250, 5e-4);
    ASSERT_TRUE(f.prog.ok());
    f.prepare();
    OptCore* kept = f.core();
    ZvSymbol* symbols[] = {c.nullsymbol ? nullptr : f.prog.sym("ROW")};
    ZvSymbol* coefs[] = {f.prog.sym("ONE")};
    int32_t termcounts[] = {1}, termparms[] = {c.term};
    StmtRows rows(symbols, termcounts, termparms, coefs, 1, 1);
    auto* record = const_cast<FstStmt*>(&rows.rows);
    if (c.nested) {
      f.table.push(&f.ctx, record);
      ASSERT_EQ(f.errorflag, 0);
      kept = f.core();
    }
    void* keptrecord = f.ctx.keptopt;
    f.table.push(&f.ctx, record);
    EXPECT_EQ(f.errorflag, 1);
    EXPECT_EQ(f.core(), kept);
    EXPECT_EQ(f.ctx.keptopt, keptrecord);
    if (c.nested) f.table.pop(&f.ctx);
  }
}

// Second-derivative entries of a pattern come grouped by row, whatever their
// order in the pattern, and every slot is bound to its symbol's value.
TEST(PushPop, StatementRowsCarryTheirSecondDerivativesByRow) {
  Prog prog("PARMS a 1 b 2; r0 = 0; r1 = 0; c0 = 1; c1 = 1; c2 = 1; h10 = 0; h01 = 0; h11 = 0;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  OptPool* pool = optpoolnew();
  OptCore* core = optbicreate(pool, 2, 2, 0);
  ASSERT_NE(core, nullptr);
  ZvSymbol* symbols[] = {prog.sym("R0"), prog.sym("R1")};
  ZvSymbol* coefs[] = {prog.sym("C0"), prog.sym("C1"), prog.sym("C2")};
  int32_t termcounts[] = {2, 1}, termparms[] = {0, 1, 1};
  StmtRows rows(symbols, termcounts, termparms, coefs, 2, 3);
  // Pattern order: row 1 (a, a), row 0 (a, b), row 0 (b, a), row 1 (b, b);
  // both orders of row 0's pair share one symbol.
  std::vector<ZvSymbol*> entries = {prog.sym("H10"), prog.sym("H01"), prog.sym("H01"), prog.sym("H11")};
  uint32_t rowindex[] = {1, 0, 0, 1}, index1[] = {0, 0, 1, 1}, index2[] = {0, 1, 0, 1};
  RfxPattern2 derivs{};
  derivs.entries = sublistof(entries);
  derivs.rowindex = rowindex;
  derivs.index1 = index1;
  derivs.index2 = index2;
  const OptProgram program(prog.p());
  ASSERT_EQ(optbiaddstmt(core, &rows.values, &derivs, program, prog.inst(0)), 0);
  ASSERT_EQ(core->act->neq, 2);
  EXPECT_EQ(core->act->nsecond, 2);
  struct Case {
    int32_t row;
    const char* value;
    std::vector<const char*> coefs;
    // (parameter, partner, symbol) of each second-derivative entry
    std::vector<std::tuple<int32_t, int32_t, const char*>> second;
  };
  const Case cases[] = {{0, "R0", {"C0", "C1"}, {{0, 1, "H01"}, {1, 0, "H01"}}},
                        {1, "R1", {"C2"}, {{0, 0, "H10"}, {1, 1, "H11"}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const OptConstraint* rec = core->eqlist[c.row];
    EXPECT_EQ(rec->valueptr, prog.addr(c.value));
    EXPECT_EQ(std::string(rec->label), c.value);
    ASSERT_EQ(rec->nterms, int32_t(c.coefs.size()));
    for (size_t j = 0; j < c.coefs.size(); ++j) EXPECT_EQ(rec->coefs[j], prog.addr(c.coefs[j]));
    ASSERT_NE(rec->second, nullptr);
    ASSERT_EQ(rec->second->count, c.second.size());
    for (const auto& [parm, partner, name] : c.second) {
      bool found = false;
      for (int32_t e = rec->second->start[parm]; e < rec->second->start[parm + 1]; ++e)
        if (rec->second->partner[e] == partner && rec->second->values[e] == prog.addr(name)) found = true;
      EXPECT_TRUE(found) << parm << "," << partner;
    }
  }
  // An entry of a row the value block does not have is refused.
  OptCore* other = optbicreate(pool, 2, 2, 0);
  rowindex[3] = 2;
  EXPECT_EQ(optbiaddstmt(other, &rows.values, &derivs, program, prog.inst(0)), 1);
  optpooldel(pool);
}

TEST(Profile, EachFixedValueIsSolvedOnTheCloneAndCloseReturnsTheKeptOptimizer) {
  EngineFixture f(250, 5e-4);
  f.prepare();
  OptCore* kept = f.core();
  ASSERT_EQ(f.table.iterate(&f.table), 0);
  double values[2] = {kept->xcur[0], kept->xcur[1]};
  double coefs[2] = {7.0, 7.0};
  OptInterval r{2, values, 0, 0.0, 0.0, coefs};
  f.ctx.interval = &r;

  ASSERT_EQ(f.table.profopen(&f.ctx), 0);
  OptCore* clone = f.core();
  ASSERT_NE(clone, kept);
  EXPECT_EQ(f.table.kept, kept);
  EXPECT_EQ(coefs[0], 0.0);
  EXPECT_EQ(coefs[1], 0.0);
  EXPECT_EQ(f.ctx.unitslot, 1.0);
  ASSERT_EQ(clone->act->neq, 1);
  EXPECT_EQ(std::string(clone->eqlist[0]->label), "Profile Likel");
  EXPECT_EQ(clone->eqlist[0]->nterms, 2);
  EXPECT_EQ(clone->confn, optbiprofconcb);
  EXPECT_EQ(clone->act->penwt, 1.1102230246251570e-16);

  struct Case {
    int32_t index;
    double value;
  };
  const Case cases[] = {{0, 235.0}, {0, 240.0}, {0, 245.0}, {1, 5.6e-4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "parameter " << c.index << " at " << c.value);
    coefs[0] = coefs[1] = 0.0;
    coefs[c.index] = 1.0;
    r.index = c.index;
    r.fixed = c.value;
    f.values[0] = kept->xcur[0];
    f.values[1] = kept->xcur[1];
    f.table.start(&f.ctx, &f.table);
    ASSERT_EQ(f.table.restart(&f.table, c.index, c.value), 0);
    EXPECT_NEAR(clone->xcur[c.index], c.value, 1e-9 * std::fabs(c.value));
    if (c.index == 0) {
      EXPECT_NEAR(clone->xcur[1] / subbestb2(c.value), 1.0, 1e-7);
      // The gradient handed back: d SSE / d b2 vanishes, d SSE / d b1 does not.
      double grad[2] = {0, 0};
      f.table.gradient(&f.ctx, grad);
      const enginetest::Sse s = enginetest::sse(clone->xcur[0], clone->xcur[1]);
      EXPECT_NEAR(grad[0] / s.g[0], 1.0, 1e-6);
      EXPECT_LT(std::fabs(grad[1]), 1e-6 * std::fabs(grad[0]) * 1e4);
    } else {
      // b1 at its optimum for the fixed b2: d SSE / d b1 = 0 (linear in b1).
      EXPECT_NEAR(enginetest::sse(clone->xcur[0], c.value).g[0], 0.0, 1e-6);
    }
  }
  EXPECT_EQ(f.table.profclose(&f.ctx), 0);
  EXPECT_EQ(f.core(), kept);
  EXPECT_EQ(f.table.kept, nullptr);
  EXPECT_EQ(kept->act->neq, 0);
  // Closing again is harmless.
  EXPECT_EQ(f.table.profclose(&f.ctx), 0);
  EXPECT_EQ(f.core(), kept);
  f.ctx.interval = nullptr;
}

TEST(Profile, OpenWithoutAUsableRecordFails) {
  EngineFixture f(250, 5e-4);
  f.prepare();
  OptCore* kept = f.core();
  double values[3] = {0, 0, 0}, coefs[3] = {0, 0, 0};
  OptInterval toomany{3, values, 0, 0.0, 0.0, coefs};
  OptInterval nocoefs{2, values, 0, 0.0, 0.0, nullptr};
  for (OptInterval* r : {static_cast<OptInterval*>(nullptr), &toomany, &nocoefs}) {
    f.errorflag = 0;
    f.ctx.interval = r;
    EXPECT_NE(f.table.profopen(&f.ctx), 0);
    EXPECT_EQ(f.errorflag, 1);
    EXPECT_EQ(f.core(), kept);
    EXPECT_EQ(f.table.kept, nullptr);
  }
  f.ctx.interval = nullptr;
}

// ---------------------------------------------------------------------------
// BOUNDS
// ---------------------------------------------------------------------------

TEST(Bounds, BlocksHoldTheNonStrictValuesFirstThenTheStrictOnesInStatementOrder) {
  Prog prog("PARMS a 1 b 2; c = 1; d = 2; e = 0;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  prog.set("A", 1.0);
  prog.set("B", 2.0);
  prog.set("C", 1.0);
  prog.set("D", 2.0);
  prog.set("E", kelpixtest::kMiss);
  OptPool* pool = optpoolnew();
  OptCore* core = optbicreate(pool, 2, 0, 6);
  ASSERT_NE(core, nullptr);
  // First statement: a <= c (equal sides), b <= a, a < c (equal sides), c < d;
  // second: e <= a (missing side), a < e.
  std::vector<ZvSymbol*> l1 = {prog.sym("A"), prog.sym("B")}, r1 = {prog.sym("C"), prog.sym("A")};
  std::vector<ZvSymbol*> l1s = {prog.sym("A"), prog.sym("C")}, r1s = {prog.sym("C"), prog.sym("D")};
  std::vector<ZvSymbol*> l2 = {prog.sym("E")}, r2 = {prog.sym("A")};
  std::vector<ZvSymbol*> l2s = {prog.sym("A")}, r2s = {prog.sym("E")};
  const ZvSymList ln1 = sublistof(l1), rn1 = sublistof(r1), ls1 = sublistof(l1s), rs1 = sublistof(r1s);
  const ZvSymList ln2 = sublistof(l2), rn2 = sublistof(r2), ls2 = sublistof(l2s), rs2 = sublistof(r2s);
  OptBoundBlock* b1 = optbinewbounds(core, &ln1, &rn1, &ls1, &rs1);
  OptBoundBlock* b2 = optbinewbounds(core, &ln2, &rn2, &ls2, &rs2);
  ASSERT_NE(b1, nullptr);
  ASSERT_NE(b2, nullptr);
  EXPECT_EQ(core->bounds, b1);
  EXPECT_EQ(b1->next, b2);
  EXPECT_EQ(b1->count, 4);
  EXPECT_EQ(b2->count, 2);
  const OptProgram program(prog.p());
  optbiboundfill(core->bounds, program, prog.inst(0), 1e-8);
  struct Case {
    const char* name;
    const double* slot;
    double expected;
  };
  const Case cases[] = {
      {"non-strict, equal sides", &b1->values[0], 0.0},
      {"non-strict b <= a", &b1->values[1], -1.0},
      {"strict, equal sides", &b1->values[2], -1e-8},
      {"strict, left 1, right 2", &b1->values[3], 1.0 - 2e-8},
      {"non-strict, missing side", &b2->values[0], 0.0},
      {"strict, missing side", &b2->values[1], 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(*c.slot, c.expected);
  }
  optpooldel(pool);
}

TEST(Bounds, StatementsBecomeInequalityRecordsThatReadTheirSlots) {
  Prog prog("PARMS a 1 b 2 c 3; lim = 4;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  prog.set("LIM", 4.0);
  const OptProgram program(prog.p());
  const char* parms[] = {"A", "B", "C"};
  for (int32_t i = 0; i < 3; ++i) OptProgram::markparameter(prog.sym(parms[i]), i);
  ZvSymbol* five = program.constantfor("5", 5.0);
  ASSERT_NE(five, nullptr);
  OptPool* pool = optpoolnew();
  OptCore* core = optbicreate(pool, 3, 0, 4);
  ASSERT_NE(core, nullptr);
  // First statement: a <= b, lim <= c, a < 5; second: c <= lim.
  std::vector<ZvSymbol*> l1 = {prog.sym("A"), prog.sym("LIM")}, r1 = {prog.sym("B"), prog.sym("C")};
  std::vector<ZvSymbol*> l1s = {prog.sym("A")}, r1s = {five}, l2 = {prog.sym("C")}, r2 = {prog.sym("LIM")}, none;
  const ZvSymList ln1 = sublistof(l1), rn1 = sublistof(r1), ls1 = sublistof(l1s), rs1 = sublistof(r1s);
  const ZvSymList ln2 = sublistof(l2), rn2 = sublistof(r2), empty = sublistof(none);
  int32_t counter = 0, longest = 0;
  ASSERT_EQ(optbiaddbounds(core, program, prog.inst(0), &ln1, &rn1, &ls1, &rs1, &counter, &longest), 0);
  ASSERT_EQ(optbiaddbounds(core, program, prog.inst(0), &ln2, &rn2, &empty, &empty, &counter, &longest), 0);
  EXPECT_EQ(counter, 4);
  EXPECT_EQ(longest, 8);  // "LIM <= C"
  ASSERT_EQ(core->act->nineq, 4);
  ASSERT_NE(core->bounds, nullptr);
  ASSERT_NE(core->bounds->next, nullptr);
  optbiboundfill(core->bounds, program, prog.inst(0), 1e-8);
  struct Case {
    const char* name;
    std::vector<int32_t> parms;
    std::vector<double> coefs;
    const double* slot;
    double value;
  };
  const Case cases[] = {
      {"Bound1", {0, 1}, {-1, 1}, &core->bounds->values[0], 1.0},
      {"Bound2", {2}, {1}, &core->bounds->values[1], -1.0},
      {"Bound3", {0}, {-1}, &core->bounds->values[2], 4.0 * (1 - 1e-8) - 1e-8},
      {"Bound4", {2}, {-1}, &core->bounds->next->values[0], 1.0},
  };
  for (int32_t i = 0; i < 4; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const OptConstraint* rec = core->ineqlist[i];
    EXPECT_EQ(std::string(rec->label), c.name);
    EXPECT_EQ(rec->symbol, program.find(c.name));
    EXPECT_EQ(rec->valueptr, c.slot);
    EXPECT_DOUBLE_EQ(*rec->valueptr, c.value);
    ASSERT_EQ(rec->nterms, int32_t(c.parms.size()));
    for (size_t j = 0; j < c.parms.size(); ++j) {
      EXPECT_EQ(rec->parmidx[j], c.parms[j]);
      EXPECT_EQ(*rec->coefs[j], c.coefs[j]);
    }
  }
  // No room for a further record: the statement is refused.
  EXPECT_EQ(optbiaddbounds(core, program, prog.inst(0), &ln2, &rn2, &empty, &empty, &counter, &longest), 1);
  optpooldel(pool);
}

// The restriction callback fills the bound slots that the optimizer's
// inequality records read, so a bound on b1 below its unconstrained optimum
// holds it there.
TEST(Bounds, TheRestrictionCallbackKeepsTheFitInsideABound) {
  struct Case {
    const char* name;
    bool strict;
    bool statement;  // records made from the statement's lists, else by hand
    double expected;
  };
  const double strictlimit = 230.0 - 1e-8 / (1 - 1e-8);
  const Case cases[] = {{"b1 <= lim, record by hand", false, false, 230.0},
                        {"b1 < lim, record by hand", true, false, strictlimit},
                        {"b1 <= lim from the statement", false, true, 230.0},
                        {"b1 < lim from the statement", true, true, strictlimit}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgFixture f(200, 5e-4);
    ASSERT_TRUE(f.prog.ok());
    f.method.boundmargin = 1e-8;
    f.table.record = optbiopencore(f.pool, 2, 0, 1, &f.method, &f.run, &f.ctx, 0.0);
    OptCore* core = f.core();
    ASSERT_NE(core, nullptr);
    double* b1 = f.prog.addr("B1");
    f.eng.restrict = [b1](const double* x) { *b1 = x[0]; };
    std::vector<ZvSymbol*> left = {f.prog.sym("B1")}, right = {f.prog.sym("LIM")}, none;
    const ZvSymList l = sublistof(left), r = sublistof(right), empty = sublistof(none);
    const ZvSymList* lists[4] = {&l, &r, &empty, &empty};
    if (c.strict) std::swap(lists[0], lists[2]), std::swap(lists[1], lists[3]);
    double minusone = -1.0;
    OptBoundBlock* block = nullptr;
    if (c.statement) {
      const OptProgram program(f.prog.p());
      OptProgram::markparameter(f.prog.sym("B1"), 0);
      OptProgram::markparameter(f.prog.sym("B2"), 1);
      int32_t counter = 0;
      ASSERT_EQ(optbiaddbounds(core, program, f.prog.inst(0), lists[0], lists[1], lists[2], lists[3], &counter,
                               nullptr),
                0);
      block = core->bounds;
    } else {
      block = optbinewbounds(core, lists[0], lists[1], lists[2], lists[3]);
      ASSERT_NE(block, nullptr);
      struct Fill {
        double* coef;
        double* value;
      } fill{&minusone, &block->values[0]};
      const int32_t term = 0;
      ASSERT_EQ(optbiaddcon(&term, 1, 1, nullptr, nullptr, 0, "B1 <= LIM", nullptr, core,
                            [](void* ctx, int32_t kind, int32_t, double** out) {
                              auto* fl = static_cast<Fill*>(ctx);
                              *out = kind == 1 ? fl->coef : fl->value;
                            },
                            &fill),
                0);
    }
    ASSERT_NE(block, nullptr);
    f.prepare();
    EXPECT_EQ(f.table.ncon(&f.table), 1);
    ASSERT_EQ(f.table.iterate(&f.table), 0);
    EXPECT_EQ(core->status, kOptConverged);
    EXPECT_NEAR(core->xcur[0], c.expected, 1e-9);
    EXPECT_NEAR(core->xcur[1] / subbestb2(c.expected), 1.0, 1e-7);
    EXPECT_GT(f.eng.restrictcalls, 0);
    // The slot holds the bound's value at the solution: on its border.
    EXPECT_NEAR(block->values[0], 0.0, 1e-9);

    // A confidence-limit record's point is made feasible in place.
    double values[2] = {260.0, 5e-4};
    OptInterval interval{2, values, 0, 0.0, 0.0, nullptr};
    f.ctx.interval = &interval;
    EXPECT_NE(f.table.feasible(&f.table), 0);
    EXPECT_LE(values[0], 230.0 + 1e-9);
    f.ctx.interval = nullptr;
  }
}

// The covariance restriction over t = 2 covariance parameters (the second
// and fourth of five): two terms and t(t+1)/2 = 3 second-derivative entries,
// every slot in the random-effects code's record.
TEST(Bounds, TheCovarianceRestrictionIsOneInequalityWithEveryPairOfItsParameters) {
  OptPool* pool = optpoolnew();
  OptCore* core = optbicreate(pool, 5, 0, 1);
  ASSERT_NE(core, nullptr);
  const int32_t parms[] = {1, 3};
  double value = 0, coefs[2] = {0, 0}, packed[3] = {0, 0, 0};
  char label[] = "RE covariance";
  ASSERT_EQ(optbiaddpsd(core, 2, parms, &value, coefs, packed, label, nullptr), 0);
  ASSERT_EQ(core->act->nineq, 1);
  EXPECT_EQ(core->act->nsecond, 1);
  const OptConstraint* rec = core->ineqlist[0];
  EXPECT_EQ(rec->valueptr, &value);
  ASSERT_EQ(rec->nterms, 2);
  EXPECT_EQ(rec->parmidx[0], 1);
  EXPECT_EQ(rec->parmidx[1], 3);
  EXPECT_EQ(rec->coefs[0], &coefs[0]);
  EXPECT_EQ(rec->coefs[1], &coefs[1]);
  ASSERT_NE(rec->second, nullptr);
  ASSERT_EQ(rec->second->count, 3u);
  struct Case {
    int32_t parm, partner;
    const double* slot;
  };
  const Case cases[] = {{1, 1, &packed[0]}, {3, 1, &packed[1]}, {3, 3, &packed[2]}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.parm << "," << c.partner);
    int found = 0;
    for (int32_t e = rec->second->start[c.parm]; e < rec->second->start[c.parm + 1]; ++e)
      if (rec->second->partner[e] == c.partner && rec->second->values[e] == c.slot) ++found;
    EXPECT_EQ(found, 1);
  }
  // Parameters 0, 2 and 4 have no entries.
  for (int32_t i : {0, 2, 4}) EXPECT_EQ(rec->second->start[i], rec->second->start[i + 1]) << i;
  const int32_t outside[] = {1, 5};
  EXPECT_EQ(optbiaddpsd(core, 2, outside, &value, coefs, packed, label, nullptr), 1);
  optpooldel(pool);
}

TEST(Bounds, TheCovarianceRestrictionIsCheckedOnlyAfterTheStatementsSucceed) {
  EngineFixture f(250, 5e-4);
  f.prepare();
  OptRfxSubject work{};
  double covparms[3] = {1, 0, 1};
  work.covparms = covparms;
  subtest::works = &work;
  subtest::nworks = 1;
  struct Case {
    int32_t psd, refresh;
    int32_t expected;
    int32_t calls;
  };
  const Case cases[] = {{0, 1, 0, 0}, {1, 0, 0, 1}, {1, 3, 3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "psd " << c.psd << " refresh " << c.refresh);
    subtest::psd = c.psd;
    subtest::refreshresult = c.refresh;
    subtest::refreshcalls = 0;
    subtest::refreshedparms = nullptr;
    EXPECT_EQ(optbiconcb(f.core()), c.expected);
    EXPECT_EQ(subtest::refreshcalls, c.calls);
    if (c.calls > 0) {
      EXPECT_EQ(subtest::refreshedparms, covparms);
    }
  }
  subtest::psd = 0;
  subtest::works = nullptr;
  subtest::nworks = 0;
}

// ---------------------------------------------------------------------------
// Random-effects inner optimizers
// ---------------------------------------------------------------------------

struct InnerFixture {
  int64_t errorflag = 0;
  uint32_t mode = 1;  // estimating: a sub-task's index is its task id
  OmbRunOptions run{};
  OmbMethodOptions method{};
  OmbTaskLayout layout{};
  OmbModel model{};
  OmbThreadCtx ctx{};
  OmbSubTask subs[2]{};
  double effects[2][2] = {{-1.2, 1.0}, {-1.2, 1.0}};
  double* slots[2][2] = {};
  double mats[2][6] = {};
  OptRfxSubject works[2]{};
  OptPool* pool = optpoolnew();

  InnerFixture() {
    ombsethost(ombhost::hosttable());
    run.errorflag = &errorflag;
    run.runmode = &mode;
    run.singulartol = 1e-12;
    method.optimizer = kOptBuiltin;
    method.optmethod = 'M';
    method.maxiter = 500;
    method.maxsubit = 30;
    method.convcrit = 1e-3;  // the inner optimizers use their own criterion
    method.itprint = 1;      // and write no log even so
    model.runopts = &run;
    model.methodopts = &method;
    model.layout = &layout;
    ctx.model = &model;
    ctx.optrfx = &enginetest::kRfxCalls;  // the test program's subjects
    ctx.subtasks = subs;
    ctx.subcount = 2;
    for (int k = 0; k < 2; ++k) {
      subs[k].ctx = &ctx;
      subs[k].taskid = uint32_t(k);
      slots[k][0] = &effects[k][0];
      slots[k][1] = &effects[k][1];
      works[k].sub = &subs[k];
      works[k].reslots = slots[k];
      works[k].nobs = 7 + 2 * k;
      works[k].subjmat = mats[k];
      works[k].q = 2;
    }
    subtest::works = works;
    subtest::nworks = 2;
  }
  ~InnerFixture() {
    subtest::works = nullptr;
    subtest::nworks = 0;
    optpooldel(static_cast<OptPool*>(ctx.optpool));
    optpooldel(pool);
  }
  InnerFixture(const InnerFixture&) = delete;
  InnerFixture& operator=(const InnerFixture&) = delete;

  OptMethods* tables(int32_t count) {
    OptTableSpec spec{};
    spec.optimizer = kOptBuiltin;
    spec.pool = pool;
    return fitrfxopttables(&ctx, spec, count);
  }
};

TEST(InnerRuns, EachSubjectIsMinimisedOnItsOwnOptimizerAtTheSameTime) {
  struct Case {
    const char* name;
    uint8_t derivmode;  // 1: secant second derivatives (the builder's choice), 0: the subject's own
  };
  const Case cases[] = {{"secant", 1}, {"exact second derivatives", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InnerFixture f;
    OptMethods* t = f.tables(2);
    ASSERT_NE(t, nullptr);
    for (int k = 0; k < 2; ++k) {
      auto* core = static_cast<OptCore*>(t[k].record);
      ASSERT_NE(core, nullptr);
      EXPECT_EQ(core->problem, &f.works[k]);
      EXPECT_EQ(f.works[k].inner, &t[k]);
      EXPECT_EQ(t[k].parmref->inner, 1u);
      EXPECT_EQ(core->derivmode, 1);
      EXPECT_EQ(core->objfn, optbireobjcb);
      EXPECT_EQ(core->convcrit, 1e-6);
      EXPECT_EQ(core->itprint, 0);
      EXPECT_EQ(core->logfn, nullptr);
      EXPECT_EQ(core->act->neq + core->act->nineq, 0);
      EXPECT_EQ(optslotfilled(&t[k], 41), 1);
      // The subjects share a pool: nothing is made while they solve.
      ASSERT_NE(core->fdwork, nullptr);
      EXPECT_EQ(core->fdwork->capacity, 2);
      EXPECT_NE(core->matbackup, nullptr);
      t[k].setderiv(&t[k], c.derivmode);
    }
    int32_t rc[2] = {-1, -1};
    std::thread other([&] { rc[1] = t[1].rerun(&f.ctx, &t[1]); });
    rc[0] = t[0].rerun(&f.ctx, &t[0]);
    other.join();
    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE(k);
      const auto* core = static_cast<const OptCore*>(t[k].record);
      const double a = subtest::kSubjectMin[k];
      EXPECT_EQ(rc[k], 0);
      EXPECT_EQ(core->status, kOptConverged);
      EXPECT_NEAR(core->xcur[0], a, 1e-4);
      EXPECT_NEAR(core->xcur[1], a * a, 2e-4);
      EXPECT_EQ(core->nobs, f.works[k].nobs);
      EXPECT_GT(core->iter, 0);
    }
    EXPECT_EQ(f.errorflag, 0);
  }
}

TEST(InnerRuns, StartFromTheSubjectsRandomEffectsAndFailWithoutAWorkArea) {
  InnerFixture f;
  OptMethods* t = f.tables(3);
  ASSERT_NE(t, nullptr);
  // The third sub-task has no work area: no optimizer, a raised flag, and a
  // run that fails instead of calling through nothing.
  EXPECT_EQ(t[2].record, nullptr);
  EXPECT_EQ(f.errorflag, 1);
  EXPECT_EQ(t[2].rerun(&f.ctx, &t[2]), 1);
  // Already at the minimum: the run converges at once.
  f.effects[0][0] = 1.0;
  f.effects[0][1] = 1.0;
  EXPECT_EQ(t[0].rerun(&f.ctx, &t[0]), 0);
  const auto* core = static_cast<const OptCore*>(t[0].record);
  EXPECT_EQ(core->xcur[0], 1.0);
  EXPECT_EQ(core->xcur[1], 1.0);
  EXPECT_EQ(core->iter, 0);
}

}  // namespace
}  // namespace omb
