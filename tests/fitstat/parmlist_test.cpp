// Current parameter list, the callback-table queries, residual symbols and
// sub-Jacobians.
#include "fixture.h"

namespace fsttest {
namespace {

// The four binds run one after another on the same model, so each pass also shows that a new bind
// replaces the previous one. The context points at the shared problem, while each of the three
// sub-tasks points at the entry with the same index in its own slot array.
TEST(FstBindParmList, MakesTheProblemCurrentOnEverySubTask) {
  StatModel m(3);
  for (int32_t slot : {omb::kProbMain, omb::kProbFull, omb::kProbFiml, omb::kProbRfx}) {
    SCOPED_TRACE(slot);
    omb::fstbindparmlist(&m.ctx, &m.ctx.problems[slot], slot);
    EXPECT_EQ(m.ctx.curproblem, &m.ctx.problems[slot]);
    for (auto& sub : m.subs) EXPECT_EQ(sub.curslot, &sub.slots[slot]);
  }
}

TEST(FstCallbacks, AnswerFromTheFirstThreadContext) {
  StatModel m;
  ProblemSpec sp;
  sp.neqs = 3;
  sp.nparms = 4;
  sp.itemeq = {0, 1, 2, 2};
  sp.itemcol = {0, 1, 2, 3};
  sp.itemparm = {0, 1, 2, 3};
  m.problem(omb::kProbMain, sp);
  // Written into the main problem alone, so the 5 expected from fstcbneqrecs further down tells
  // its source apart from the equation count of 3.
  m.ctx.problems[omb::kProbMain].vars.count = 5;
  // The second problem reuses the spec with two parameters, so the parameter indices must drop
  // below 2 as well. The differing sizes, 4 against 2, show which problem fstcbnparms answers for.
  sp.nparms = 2;
  sp.itemparm = {0, 1, 0, 1};
  m.problem(omb::kProbFull, sp);
  m.ctx.instlist.count = 6;
  // Nothing has been bound yet, so there is no current list and the query gives null.
  EXPECT_EQ(omb::fstcbparmlist(&m.model), nullptr);
  omb::fstbindparmlist(&m.ctx, &m.ctx.problems[omb::kProbFull], omb::kProbFull);
  EXPECT_EQ(omb::fstcbparmlist(&m.model), &m.ctx.problems[omb::kProbFull]);
  EXPECT_EQ(*static_cast<uint32_t*>(omb::fstcbninst(&m.model)), 6u);
  EXPECT_EQ(*static_cast<uint32_t*>(omb::fstcbnparms(&m.model)), 2u);
  EXPECT_EQ(*static_cast<uint32_t*>(omb::fstcbneqs(&m.model)), 3u);
  EXPECT_EQ(*static_cast<uint32_t*>(omb::fstcbneqrecs(&m.model)), 5u);
  // A zeroed model has no thread context to answer from; these queries then return null, so a
  // caller has to test the pointer before reading through it.
  omb::OmbModel empty{};
  EXPECT_EQ(omb::fstcbparmlist(&empty), nullptr);
  EXPECT_EQ(omb::fstcbninst(&empty), nullptr);
}

struct ResidFixture {
  StatModel m;
  FakeProgram prog;
  std::vector<omb::ZvSymbol*> vars, resid;
  omb::FstResidSyms out{};
  ResidFixture() { m.model.program = &prog.prog; }
  // Adds one equation and only those prefixed symbols the case wants to exist. The '#' keeps the
  // caller's own residual symbol, such as RESID#y1, distinct from the RESID.y1 that is found by
  // name.
  void eq(const std::string& var, const std::string& residname, bool actual, bool res, bool nres = false) {
    vars.push_back(prog.make(var));
    resid.push_back(prog.make(residname + "#" + var));  // the equation's residual symbol as the caller has it
    if (actual) prog.make("ACTUAL." + var);
    if (res) prog.make("RESID." + var);
    if (nres) prog.make("NRESID." + var);
  }
  void run() {
    omb::fstresidsymbols(&m.model, &out, static_cast<int32_t>(resid.size()), resid.data(),
                         static_cast<int32_t>(vars.size()), vars.data(), static_cast<omb::ZvPool*>(m.model.pool));
  }
  std::string name(omb::ZvSymList* list, uint32_t k) const { return list->items[k]->name; }
};

TEST(FstResidSymbols, PairsEquationsWithTheirSymbols) {
  ResidFixture f;
  f.eq("y1", "RESID", true, true);
  f.eq("y2", "RESID", false, true);          // no ACTUAL.: left out
  f.eq("y3", "NRESID", true, true, true);    // N form: NRESID.
  f.eq("y4", "nresid", true, true, false);   // N form without NRESID.: left out
  f.eq("y5", "RESID", true, true);           // the program refuses its ACTUAL.
  f.eq("y6", "RESID", true, true);           // differential-equation variable
  f.eq("y7", "RESID", true, true);
  f.prog.rejected[f.prog.byname.at("ACTUAL.y5")] = 1;
  f.vars[5]->flags[1] |= omb::kFlag26OdeLhs;
  f.resid[0]->flags[1] |= 0x04;  // a stale mark is cleared
  f.run();
  ASSERT_EQ(f.out.count, 3);
  EXPECT_EQ(f.out.actual->count, 3u);
  EXPECT_EQ(f.out.vars->count, 3u);
  EXPECT_EQ(f.out.resid->count, 3u);
  const char* actual[3] = {"ACTUAL.y1", "ACTUAL.y3", "ACTUAL.y7"};
  const char* res[3] = {"RESID.y1", "NRESID.y3", "RESID.y7"};
  // Positions are zero-based indices into the caller's lists, not into the shortened output: y1,
  // y3 and y7 stand at 0, 2 and 6.
  const int32_t pos[3] = {0, 2, 6};
  for (uint32_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(f.name(f.out.actual, k), actual[k]);
    EXPECT_EQ(f.out.vars->items[k], f.vars[pos[k]]);
    EXPECT_EQ(f.name(f.out.resid, k), res[k]);
    EXPECT_EQ(f.out.position[k], pos[k]);
  }
  // Although y6 is left out of the lists, its RESID. symbol gets the 0x04 mark; the accepted y1
  // carries it on neither of its residual symbols.
  EXPECT_NE(f.prog.byname.at("RESID.y6")->flags[1] & 0x04, 0);
  EXPECT_EQ(f.resid[0]->flags[1] & 0x04, 0);
  EXPECT_EQ(f.prog.byname.at("RESID.y1")->flags[1] & 0x04, 0);
}

// With an error already pending the one valid equation is not paired, yet the list object still
// exists, so its count can be read without a null check.
TEST(FstResidSymbols, PendingErrorLeavesTheListsEmpty) {
  ResidFixture f;
  f.eq("y1", "RESID", true, true);
  f.m.errorflag = 1;
  f.run();
  EXPECT_EQ(f.out.count, 0);
  ASSERT_NE(f.out.actual, nullptr);
  EXPECT_EQ(f.out.actual->count, 0u);
}

// The structure borrows the storage of the fixture's vectors, so they must not grow once the
// constructor is done.
struct JacFixture {
  FakeProgram prog;
  StatModel m;
  std::vector<omb::ZvSymbol*> eqs, vars, derivs;
  std::vector<int32_t> rows, cols, rowcounts, colcounts;
  omb::ZvSymList derivlist{};
  omb::FstDerivStruct whole{};
  // Three equations by three variables; entry (r, c) for the pairs given.
  explicit JacFixture(const std::vector<std::pair<int, int>>& pairs) {
    for (int k = 0; k < 3; ++k) {
      eqs.push_back(prog.make("e" + std::to_string(k)));
      vars.push_back(prog.make("v" + std::to_string(k)));
    }
    rowcounts.assign(3, 0);
    colcounts.assign(3, 0);
    for (auto [r, c] : pairs) {
      derivs.push_back(prog.make("d" + std::to_string(r) + std::to_string(c)));
      rows.push_back(r);
      cols.push_back(c);
      ++rowcounts[r];
      ++colcounts[c];
    }
    // Taken only after the loop, because push_back may move the array that items points to.
    derivlist.count = static_cast<uint32_t>(derivs.size());
    derivlist.items = derivs.data();
    whole = {3, eqs.data(), 3, vars.data(), static_cast<int32_t>(derivs.size()), &derivlist, rows.data(),
             cols.data(), rowcounts.data(), colcounts.data()};
  }
};

TEST(FstSubJacobian, CutsTheEntriesOfChosenEquationsAndVariables) {
  JacFixture f({{0, 0}, {0, 2}, {1, 1}, {1, 2}, {2, 0}, {2, 2}});
  // Equations e2, e0 (in that order) and variables v2, v0.
  omb::ZvSymbol* seqs[2] = {f.eqs[2], f.eqs[0]};
  omb::ZvSymbol* svars[2] = {f.vars[2], f.vars[0]};
  omb::FstDerivStruct sub{};
  sub.neqs = 2;
  sub.eqs = seqs;
  sub.nvars = 2;
  sub.vars = svars;
  ASSERT_EQ(omb::fstsubjacobian(&f.whole, &sub, static_cast<omb::ZvPool*>(f.m.model.pool), &f.prog.prog), 0);
  ASSERT_EQ(sub.nentries, 4);
  // Indices are renumbered to the chosen order: e2 is row 0 and e0 row 1, v2 is column 0 and v0
  // column 1. So d20 lands at (0, 1) and d02 at (1, 0). Rows follow the new order, entries within
  // a row keep the order of the whole structure, and d11 and d12 drop out with e1.
  const int32_t rows[4] = {0, 0, 1, 1}, cols[4] = {1, 0, 1, 0};
  const char* names[4] = {"d20", "d22", "d00", "d02"};
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(sub.rows[k], rows[k]);
    EXPECT_EQ(sub.cols[k], cols[k]);
    EXPECT_STREQ(sub.derivs->items[k]->name, names[k]);
  }
  EXPECT_EQ(sub.rowcounts[0], 2);
  EXPECT_EQ(sub.rowcounts[1], 2);
  EXPECT_EQ(sub.colcounts[0], 2);
  EXPECT_EQ(sub.colcounts[1], 2);
  // The call must leave bit 0x20 clear on every variable, chosen or not, since the symbols are
  // shared with the whole structure.
  for (auto* v : f.vars) EXPECT_EQ(v->flags[1] & 0x20, 0);
}

TEST(FstSubJacobian, EquationsWithoutEntriesAndAllocationFailure) {
  JacFixture f({{0, 0}, {1, 1}});
  omb::ZvSymbol* seqs[1] = {f.eqs[2]};
  omb::ZvSymbol* svars[3] = {f.vars[0], f.vars[1], f.vars[2]};
  omb::FstDerivStruct sub{};
  sub.neqs = 1;
  sub.eqs = seqs;
  sub.nvars = 3;
  sub.vars = svars;
  // Equation e2 has no derivatives, which is a valid empty result: return code 0 and no entries.
  EXPECT_EQ(omb::fstsubjacobian(&f.whole, &sub, static_cast<omb::ZvPool*>(f.m.model.pool), &f.prog.prog), 0);
  EXPECT_EQ(sub.nentries, 0);

  // The same request in a fresh structure, so the only difference from the successful call is the
  // failing allocation.
  omb::FstDerivStruct again{};
  again.neqs = 1;
  again.eqs = seqs;
  again.nvars = 3;
  again.vars = svars;
  ombhost::hostfailallocations(0, -1);
  const int32_t rc = omb::fstsubjacobian(&f.whole, &again, static_cast<omb::ZvPool*>(f.m.model.pool), &f.prog.prog);
  // Allocation is restored before the result is checked, so neither the assertion nor the
  // destructors run with failures switched on.
  ombhost::hostfailallocations(0, 0);
  EXPECT_EQ(rc, 1);
}

}  // namespace
}  // namespace fsttest
