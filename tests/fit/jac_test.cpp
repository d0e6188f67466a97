// Structure checks of the likelihood Jacobian and the covariance choice.
#include "fixture.h"
#include "fit/fitarrays.h"

namespace {

using fittest::FitModel;
using fittest::Symbols;
using omb::ZvSymbol;

// Runs fitjaccountcheck on pairs of counts with diagjac switched on beforehand. Unequal counts
// make it return 0 in both modes, but the consequence differs: with 2 endogenous against 3
// equations, a likelihood request raises the error flag and leaves diagjac at 1, while a diagonal
// request alone clears diagjac and leaves the flag down.
TEST(FitJacobian, EndogenousCountMustMatchTheEquations) {
  struct Case {
    const char* name;
    int32_t nendo, neq;
    bool fiml;
    bool ok, flag, dropped;
  };
  const Case cases[] = {
      {"square", 3, 3, true, true, false, false},
      {"fewer endogenous, likelihood", 2, 3, true, false, true, false},
      {"fewer endogenous, diagonal request only", 2, 3, false, false, false, true},
      {"more endogenous, likelihood", 4, 3, true, false, true, false},
  };
  ombhost::hostrecordmessages(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FitModel m;
    m.method.diagjac = 1;
    EXPECT_EQ(omb::fitjaccountcheck(&m.ctx, c.nendo, c.neq, c.fiml), c.ok ? 1 : 0);
    EXPECT_EQ(m.errorflag != 0, c.flag);
    EXPECT_EQ(m.method.diagjac, c.dropped ? 0 : 1);
    const auto msgs = m.messages();
    if (c.ok) {
      EXPECT_TRUE(msgs.empty());
      continue;
    }
    // The lines below index msgs[0], so an empty list has to end the test here instead of reading
    // past the vector.
    ASSERT_GE(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].number, omb::kFitMsgEndoCount);
    EXPECT_EQ(msgs[0].level, 4);
    EXPECT_EQ(msgs[0].inserts, (std::vector<std::string>{std::to_string(c.nendo), std::to_string(c.neq)}));
    // The mismatch message always comes first. A dropped diagonal request adds a second message
    // after it, so that row expects two and the likelihood rows one.
    EXPECT_EQ(msgs.size(), c.dropped ? 2u : 1u);
    if (c.dropped) { EXPECT_EQ(msgs[1].number, omb::kFitMsgDiagDropped); }
  }
  ombhost::hostrecordmessages(false);
}

// Feeds fitjacstructcheck small patterns over two variables and two equations. A variable needs an
// entry in its column and an equation one in its row. With the single entry (0, 0), column 1 and
// row 1 are empty, so y2 and eq_b are reported, the variable ahead of the equation.
TEST(FitJacobian, EveryVariableAndEquationNeedsAnEntry) {
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, int32_t>> entries;  // (equation, endogenous)
    std::vector<std::string> reported;                  // names, in order
  };
  const std::vector<Case> cases = {
      {"full diagonal", {{0, 0}, {1, 1}}, {}},
      {"triangular", {{0, 0}, {1, 0}, {1, 1}}, {}},
      {"variable without entry", {{0, 0}, {1, 0}}, {"y2"}},
      {"variable and equation without entries", {{0, 0}}, {"y2", "eq_b"}},
  };
  ombhost::hostrecordmessages(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FitModel m;
    Symbols s;
    omb::ZvSymbol* endo[] = {s.make("y1"), s.make("y2")};
    omb::ZvSymbol* eqs[] = {s.make("eq_a"), s.make("eq_b")};
    std::vector<int32_t> rows, cols;
    // Splits the pairs into the parallel row and column arrays the pattern expects. The pattern
    // takes its pointers after this loop, because push_back may move the vectors' storage.
    for (auto [r, k] : c.entries) {
      rows.push_back(r);
      cols.push_back(k);
    }
    omb::FitJacPattern pat{};
    pat.nentries = static_cast<int32_t>(rows.size());
    pat.rows = rows.data();
    pat.cols = cols.data();
    EXPECT_EQ(omb::fitjacstructcheck(&m.ctx, pat, endo, 2, eqs, 2), c.reported.empty() ? 1 : 0);
    EXPECT_EQ(m.errorflag != 0, !c.reported.empty());
    std::vector<std::string> got;
    for (const auto& r : m.messages()) {
      EXPECT_TRUE(r.number == omb::kFitMsgEndoNoEntry || r.number == omb::kFitMsgEqNoEntry);
      // The first letter of the inserted name tells the kinds apart: variables start with y and
      // equations with e. The message number must agree with that letter, so renaming the symbols
      // above would break this check.
      EXPECT_EQ(r.number == omb::kFitMsgEndoNoEntry, r.inserts.at(0)[0] == 'y');
      got.push_back(r.inserts.at(0));
    }
    EXPECT_EQ(got, c.reported);
  }
  ombhost::hostrecordmessages(false);
}

// Checks how fitfimlcovchoice fills in and corrects the Hessian letter, the three covariance flags
// and the optimisation method in place. For example, letter g with no flag set and method x comes
// back as g, flags {0, 1, 0} and method G, whereas method M is kept.
TEST(FitJacobian, CovarianceChoice) {
  struct Case {
    const char* name;
    uint8_t hess;
    uint8_t cov[3];
    uint8_t opt;
    bool hequations;
    uint8_t wanthess;
    uint8_t wantcov[3];
    uint8_t wantopt;
  };
  const Case cases[] = {
      {"defaults", 0, {0, 0, 0}, 0, false, 'g', {1, 0, 0}, 'G'},
      {"hessian letter h", 'h', {0, 0, 0}, 'M', false, 'h', {0, 0, 1}, 'M'},
      {"letter g", 'g', {0, 0, 0}, 'x', false, 'g', {0, 1, 0}, 'G'},
      {"given choice kept", 'c', {0, 1, 1}, 'G', false, 'c', {0, 1, 1}, 'G'},
      {"variance equations turn g into c", 'g', {0, 0, 0}, 'G', true, 'c', {1, 0, 0}, 'G'},
      {"variance equations drop the outer choice", 'h', {0, 1, 0}, 'G', true, 'h', {1, 0, 0}, 'G'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    omb::OmbMethodOptions mo{};
    mo.fimlhess = c.hess;
    for (int k = 0; k < 3; ++k) mo.fimlcov[k] = c.cov[k];
    mo.optmethod = c.opt;
    omb::fitfimlcovchoice(&mo, c.hequations);
    EXPECT_EQ(mo.fimlhess, c.wanthess);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(mo.fimlcov[k], c.wantcov[k]) << k;
    EXPECT_EQ(mo.optmethod, c.wantopt);
  }
}

TEST(FitJacobian, SecondDerivativesBecomeJacobianEntryBlocksPerParameter) {
  // Residuals r1, r2 in endogenous y1, y2 and parameters p, q.  The program's
  // second-order pattern lists d2 r / (d parameter d endogenous) by residual
  // row, parameter and endogenous variable; the Jacobian pattern holds
  // (r1, y1), (r1, y2), (r2, y2).  A derivative of an entry the pattern does
  // not hold, or of a residual outside it, is left out.
  FitModel m;
  Symbols s;
  ZvSymbol* r1 = s.make("RESID.Y1");
  ZvSymbol* r2 = s.make("RESID.Y2");
  ZvSymbol* other = s.make("RESID.Z");
  ZvSymbol* y1 = s.make("Y1");
  ZvSymbol* y2 = s.make("Y2");
  ZvSymbol* p = s.make("P");
  ZvSymbol* q = s.make("Q");
  ZvSymbol* d[5] = {s.make("@@R1/@P/@Y2", omb::kSymDerivative), s.make("@@R2/@Q/@Y2", omb::kSymDerivative),
                    s.make("@@R1/@Q/@Y1", omb::kSymDerivative), s.make("@@R2/@P/@Y1", omb::kSymDerivative),
                    s.make("@@Z/@P/@Y1", omb::kSymDerivative)};
  ZvSymbol* rows2[] = {r1, r2, other};
  ZvSymbol* parms[] = {p, q};
  ZvSymbol* endo[] = {y1, y2};
  // The three arrays run parallel to d: derivative k belongs to residual rowindex[k], parameter
  // index1[k] and variable index2[k]. Derivative 0 is (0, 0, 1), that is r1, p, y2; derivative 3
  // is (1, 0, 0), that is r2, p, y1.
  uint32_t rowindex[] = {0, 1, 0, 1, 2};
  uint32_t index1[] = {0, 1, 1, 0, 0};
  uint32_t index2[] = {1, 1, 0, 0, 0};
  omb::RfxPattern2 x{};
  x.rows = {3, 0, rows2, 3};
  x.first = {2, 0, parms, 2};
  x.second = {2, 0, endo, 2};
  x.entries = {5, 0, d, 5};
  x.rowindex = rowindex;
  x.index1 = index1;
  x.index2 = index2;

  ZvSymbol* jrows[] = {r1, r2};
  ZvSymbol* jder[] = {s.make("@R1/@Y1", omb::kSymDerivative), s.make("@R1/@Y2", omb::kSymDerivative),
                      s.make("@R2/@Y2", omb::kSymDerivative)};
  // Entry k of J sits at (jr[k], jc[k]). The counts must agree with these positions: row r1 holds
  // two entries and r2 one, while column y1 holds one and y2 two.
  uint32_t jr[] = {0, 0, 1}, jc[] = {0, 1, 1}, rc[] = {2, 1}, cc[] = {1, 2};
  omb::FitPattern pat{};
  pat.rows = {2, 0, jrows, 2};
  pat.cols = {2, 0, endo, 2};
  pat.entries = {3, 0, jder, 3};
  pat.rowindex = jr;
  pat.colindex = jc;
  pat.rowcounts = rc;
  pat.colcounts = cc;

  omb::FitSecondOrder* so = omb::fitjacsecond(&m.ctx, x, pat);
  ASSERT_NE(so, nullptr);
  EXPECT_EQ(m.errorflag, 0);
  EXPECT_EQ(so->nparms, 2);
  EXPECT_EQ(so->parms[0], p);
  EXPECT_EQ(so->parms[1], q);
  EXPECT_NE(so->parms, parms);  // a copy: the parameter reduction rewrites it
  EXPECT_EQ(so->njac, 3);
  struct Want {
    int32_t jacentry, parm, row;
    ZvSymbol* sym;
  };
  // (r1, p, y2) is entry 1; (r2, q, y2) entry 2; (r1, q, y1) entry 0; (r2, y1)
  // is no entry of J and RESID.Z no row of it.
  const Want want[] = {{1, 0, 0, d[0]}, {2, 1, 1, d[1]}, {0, 1, 0, d[2]}};
  // Five derivatives go in and three come out, in their input order. The count must hold before
  // the loop reads the entries.
  ASSERT_EQ(so->nentries, 3);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(so->entries[k].jacentry, want[k].jacentry);
    EXPECT_EQ(so->entries[k].parm, want[k].parm);
    EXPECT_EQ(so->entries[k].aux, want[k].row);
    EXPECT_EQ(reinterpret_cast<ZvSymbol*>(so->entries[k].item), want[k].sym);
  }

  // The per-parameter tables: one block per Jacobian entry, ascending.
  omb::FitProblem& fp = m.ctx.problems[omb::kProbFiml];
  // The problem's parameter list has the same order as the second-order record, so table 0 belongs
  // to p and table 1 to q.
  fp.parms = {2, 0, parms, 2};
  omb::fiteqstruct(&m.ctx, so);
  ASSERT_EQ(m.errorflag, 0);
  const auto* const* blocks = reinterpret_cast<omb::FitEqBlock* const*>(m.ctx.fimlblocks);
  ASSERT_NE(blocks, nullptr);
  ASSERT_EQ(m.ctx.fimlblockcounts[0], 1);  // p: entry 1
  EXPECT_EQ(blocks[0][0].entry, 1);
  EXPECT_EQ(blocks[0][0].fill, 1);
  // aux carries the residual row: 0 here for r1, and 1 further down for the block that comes from
  // r2.
  EXPECT_EQ(blocks[0][0].aux[0], 0);
  EXPECT_EQ(reinterpret_cast<ZvSymbol*>(blocks[0][0].items[0]), d[0]);
  // The record lists q's derivatives as Jacobian entry 2 and then entry 0. The blocks come out as
  // 0 and then 2, which shows that fiteqstruct orders them by entry and does not keep the order of
  // arrival.
  ASSERT_EQ(m.ctx.fimlblockcounts[1], 2);  // q: entries 0 and 2
  EXPECT_EQ(blocks[1][0].entry, 0);
  EXPECT_EQ(reinterpret_cast<ZvSymbol*>(blocks[1][0].items[0]), d[2]);
  EXPECT_EQ(blocks[1][1].entry, 2);
  EXPECT_EQ(blocks[1][1].aux[0], 1);
  EXPECT_EQ(reinterpret_cast<ZvSymbol*>(blocks[1][1].items[0]), d[1]);
}

}  // namespace
