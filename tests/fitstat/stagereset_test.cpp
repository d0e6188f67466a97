// Stage reset and the starting values of the error-variance parameters.
#include <cmath>

#include "fixture.h"

namespace fsttest {
namespace {

using omb::kProbFiml;
using omb::kProbMain;

// a in equations 1 and 2, b only in equation 2.
struct ResetFixture {
  StatModel m;
  omb::FitProblem* p;
  ResetFixture() {
    ProblemSpec sp;
    sp.neqs = 2;
    sp.nparms = 2;
    // Items are read down the three arrays: item 0 puts parameter 0 in the first equation, items 1
    // and 2 put parameters 0 and 1 in the second. That makes a the one parameter the two equations
    // share.
    sp.itemeq = {0, 1, 1};
    sp.itemcol = {0, 1, 2};
    sp.itemparm = {0, 0, 1};
    p = &m.problem(kProbMain, sp);
    omb::fstbindparmlist(&m.ctx, &m.ctx.problems[kProbMain], kProbMain);
    m.smatrices(2);
  }
};

TEST(FstStageReset, DegreesOfFreedomParameterCounts) {
  struct Case {
    const char* name;
    int32_t shared, pending;
    double eq1, eq2;
  };
  // A shared parameter is divided among the equations that use it, but only with shared set and
  // startpending clear: a counts 1/2 in each equation and b counts 1, giving 0.5 and 0.5 + 1 =
  // 1.5. Otherwise a counts in full in both, giving 1 and 2.
  for (const Case c : {Case{"shared, after the first stage", 1, 0, 0.5, 1.5},
                       Case{"shared, start values pending", 1, 1, 1.0, 2.0},
                       Case{"nothing shared", 0, 0, 1.0, 2.0}}) {
    SCOPED_TRACE(c.name);
    ResetFixture f;
    f.m.ctx.shared = c.shared;
    f.m.ctx.startpending = c.pending;
    f.p->eqrecs[0].statsums[3] = 9.0;
    f.p->eqrecs[1].statcount = 4;
    f.p->eqrecs[1].statsum = 2.0;
    omb::fststagereset(&f.m.ctx);
    EXPECT_EQ(f.p->eqrecs[0].dfweight, c.eq1);
    EXPECT_EQ(f.p->eqrecs[1].dfweight, c.eq2);
    EXPECT_EQ(f.p->eqrecs[0].statsums[3], 0.0);
    EXPECT_EQ(f.p->eqrecs[1].statcount, 0u);
    EXPECT_EQ(f.p->eqrecs[1].statsum, 0.0);
  }
}

TEST(FstStageReset, AccumulatorsAndTaskWord) {
  ResetFixture f;
  // S is not filled in this test; with the flag set the reset leaves it alone instead of inverting
  // it.
  f.m.ctx.startpending = 1;
  f.m.accs[0].objective = 3.0;
  f.m.accs[0].refmissing = 5;
  f.m.tasks[0].accum = 7.0;
  f.m.ctx.sdet = 2.0;
  omb::fststagereset(&f.m.ctx);
  EXPECT_TRUE(ismissing(f.m.accs[0].objective));
  // Reset does not mean zero throughout: objective and sdet turn missing, refmissing takes the
  // largest signed 32-bit value and refused becomes 1, while the task's accum goes to 0.
  EXPECT_EQ(f.m.accs[0].refmissing, 2147483647);
  EXPECT_EQ(f.m.accs[0].refused, 1);
  EXPECT_EQ(f.m.tasks[0].accum, 0.0);
  EXPECT_TRUE(ismissing(f.m.ctx.sdet));
}

TEST(FstStageReset, ClearsItsOwnStopRequestAndLeavesAnotherContexts) {
  // The run's stop word records that some context of the run stopped: a
  // stage reset clears only its own context's request.
  ResetFixture f;
  f.m.run.stopword = 1;
  f.m.ctx.stopword = 1;
  omb::fststagereset(&f.m.ctx);
  EXPECT_EQ(f.m.ctx.stopword, 0);
  EXPECT_EQ(f.m.run.stopword, 1);
}

TEST(FstStageReset, StartingCovariance) {
  // The stage clears the start-values flag before it calls the reset (it
  // loads the starting values first), so even the first stage of a group
  // starts from an inverted S: the identity, or SDATA='s S.
  {
    SCOPED_TRACE("start values pending: S untouched");
    ResetFixture f;
    f.m.ctx.startpending = 1;
    // Packed form of [[4, 1], [1, 2]]. Its inverse is [[2, -1], [-1, 4]] / 7, so an inversion at
    // this point would change all three values.
    const double s[3] = {4.0, 1.0, 2.0};
    std::memcpy(f.m.ctx.s, s, sizeof(s));
    omb::fststagereset(&f.m.ctx);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(f.m.ctx.s[k], s[k]);
  }
  {
    SCOPED_TRACE("without SDATA=: the previous S, inverted");
    ResetFixture f;
    const double s[3] = {4.0, 0.0, 2.0};
    std::memcpy(f.m.ctx.s, s, sizeof(s));
    omb::fststagereset(&f.m.ctx);
    // scopy keeps S as it was before inversion, while s itself is overwritten with the inverse:
    // 1/4 and 1/2 on the diagonal.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(f.m.ctx.scopy[k], s[k]);
    EXPECT_DOUBLE_EQ(f.m.ctx.s[0], 0.25);
    EXPECT_DOUBLE_EQ(f.m.ctx.s[2], 0.5);
  }
  {
    SCOPED_TRACE("with SDATA=: its S, inverted");
    ResetFixture f;
    omb::OmbDataDesc desc{};
    omb::FstCovS rec{};
    double sd[3] = {2.0, 1.0, 2.0};
    uint32_t rowmap[2] = {0, 1};
    rec.dimension = 2;
    rec.s = sd;
    rec.rowmap = rowmap;
    desc.readerslot = &rec;
    f.m.descs[omb::kDescSData] = &desc;
    // The 9s differ from the values in sd, so the scopy check proves that S came from the record
    // and not from what ctx.s held.
    const double s[3] = {9.0, 0.0, 9.0};
    std::memcpy(f.m.ctx.s, s, sizeof(s));
    omb::fststagereset(&f.m.ctx);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(f.m.ctx.scopy[k], sd[k]);
    // inverse of [[2, 1], [1, 2]] = [[2, -1], [-1, 2]] / 3
    EXPECT_NEAR(f.m.ctx.s[0], 2.0 / 3.0, 1e-15);
    EXPECT_NEAR(f.m.ctx.s[1], -1.0 / 3.0, 1e-15);
    EXPECT_NEAR(f.m.ctx.s[2], 2.0 / 3.0, 1e-15);
    // A single-equation stage inverts only the diagonal.
    f.m.ctx.singleeq = 1;
    // This second reset starts from the 2s again, not from the 2/3 that the first one left in s:
    // 1/2 is 0.5, while inverting 2/3 would give 1.5.
    omb::fststagereset(&f.m.ctx);
    EXPECT_EQ(f.m.ctx.s[0], 0.5);
    EXPECT_EQ(f.m.ctx.s[1], 0.0);
  }
}

// ---------------------------------------------------------------------------
// Starting values of the error-variance parameters
// ---------------------------------------------------------------------------
struct LikeFixture {
  StatModel m;
  FakeProgram prog;
  std::vector<omb::FitEntry> ventries;
  omb::FitProblem* lik;
  LikeFixture() {
    m.model.program = &prog.prog;
    ProblemSpec ls;
    ls.neqs = 1;
    omb::FitProblem& main = m.problem(kProbMain, ls);
    main.eqrecs[0].statsum = 4.0;      // weighted observation count
    main.eqrecs[0].statsums[3] = 8.0;  // sum of squared residuals
    ProblemSpec sp;
    sp.neqs = 1;
    sp.nparms = 3;
    lik = &m.problem(kProbFiml, sp);
    for (uint32_t i = 0; i < 3; ++i) lik->parmrecs[i].start = omb::kFstDefaultStart;
  }
  // A derivative entry of the variance expression on parameter i.
  void entry(int32_t i, char cls, double value) {
    omb::ZvSymbol* d = prog.make("d" + std::to_string(ventries.size()), cls);
    prog.taskvalue[d] = value;
    omb::FitEntry e{};
    e.parm = lik->parms.items[i];
    e.deriv = d;
    e.index = i;
    ventries.push_back(e);
    // push_back may move the vector's storage, so the equation's pointer and count are set again
    // after each entry.
    lik->eqrecs[0].varentries = ventries.data();
    lik->eqrecs[0].nvarentries = static_cast<int32_t>(ventries.size());
  }
};

// A parameter that enters the variance linearly starts at the residual variance of the main
// problem, 8 / 4 = 2; one that enters through exp starts at log(2), since exp(log(2)) is 2 again.
// An entry that fits neither form starts at 1e-6.
TEST(FstLikeStart, VarianceParameterFromTheResiduals) {
  {
    SCOPED_TRACE("linear kind letter");
    LikeFixture f;
    // The letter 'l' settles the form by itself, as the derivative is 0 here; the 'v' entry has to
    // be judged by its value, and 0 fits neither form.
    f.entry(0, 'l', 0.0);
    f.entry(1, 'v', 0.0);
    // _OBS_ and _LAG_ of the first task are set from its counts, and the
    // program runs once on that task alone.
    f.m.tasks[0].obs = missing();
    f.m.tasks[0].lag = missing();
    f.m.tasks[0].inrangecount = 3;
    omb::fstlikestart(&f.m.ctx);
    EXPECT_EQ(f.lik->parmrecs[0].start, 2.0);
    EXPECT_EQ(f.lik->parmrecs[1].start, 1e-6);
    EXPECT_EQ(f.prog.resets, 1);
    EXPECT_EQ(f.m.tasks[0].obs, 1.0);
    EXPECT_EQ(f.m.tasks[0].lag, 3.0);
    EXPECT_EQ(f.prog.runs, (std::map<uint32_t, int>{{0u, 1}}));
    EXPECT_EQ(f.m.tasks[0].execcount, 1u);
    EXPECT_EQ(f.m.errorflag, 0);
    EXPECT_EQ(f.m.tasks[0].obscount, 1);
  }
  {
    SCOPED_TRACE("derivative 1 on the first task");
    LikeFixture f;
    f.entry(0, 'v', 1.0);
    omb::fstlikestart(&f.m.ctx);
    EXPECT_EQ(f.lik->parmrecs[0].start, 2.0);
  }
  {
    SCOPED_TRACE("exp form");
    LikeFixture f;
    *f.lik->parmrecs[1].valueaddr = 0.5;
    // The derivative of exp(p) is exp(p) itself, so a derivative equal to exp of the parameter's
    // current value, 0.5, reveals the form.
    f.entry(1, 'v', std::exp(0.5));
    f.entry(2, 'v', 0.3);
    omb::fstlikestart(&f.m.ctx);
    EXPECT_DOUBLE_EQ(f.lik->parmrecs[1].start, std::log(2.0));
    EXPECT_EQ(f.lik->parmrecs[2].start, 1e-6);
  }
  {
    SCOPED_TRACE("a parameter with a given value is left alone");
    LikeFixture f;
    f.entry(0, 'l', 0.0);
    f.prog.given[f.lik->parms.items[0]] = 3.0;
    f.lik->parmrecs[0].start = 3.0;
    omb::fstlikestart(&f.m.ctx);
    EXPECT_EQ(f.lik->parmrecs[0].start, 3.0);
  }
  {
    SCOPED_TRACE("a value record holding a missing value gives no value");
    LikeFixture f;
    f.entry(0, 'l', 0.0);
    f.prog.given[f.lik->parms.items[0]] = missing();
    omb::fstlikestart(&f.m.ctx);
    EXPECT_EQ(f.lik->parmrecs[0].start, 2.0);
  }
  {
    SCOPED_TRACE("an equation without used observations");
    LikeFixture f;
    // The weighted count is the divisor. With 0 there is no variance to take, and the default
    // start stays.
    f.m.ctx.problems[kProbMain].eqrecs[0].statsum = 0.0;
    f.entry(0, 'l', 0.0);
    omb::fstlikestart(&f.m.ctx);
    EXPECT_EQ(f.lik->parmrecs[0].start, omb::kFstDefaultStart);
  }
}

}  // namespace
}  // namespace fsttest
