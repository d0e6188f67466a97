// The general likelihood in the accumulation kernel (mode 'g' with the
// context's likelihood record) and the positions of the record's
// derivatives in the main problem's parameter list.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

#include "fit/fit.h"
#include "fit/fitsetup.h"
#include "pass/pass.h"
#include "fixture.h"
#include "standins.h"

namespace {

using fittest::ValueProgram;
using fittest::FitModel;
using fittest::Symbols;
using omb::ZvSymbol;


// A context with one sub-task, a main problem of three parameters and a
// likelihood record: the objective "like" and its derivatives with respect
// to p0, p1 and a parameter the problem dropped.
struct LikContext {
  FitModel m{1};
  Symbols syms;
  ValueProgram prog;
  ZvSymbol* objective = syms.make("like");
  ZvSymbol* parms[4] = {syms.make("p0"), syms.make("p1"), syms.make("p2"), syms.make("gone")};
  ZvSymbol* derivs[3] = {syms.make("@like/@p1"), syms.make("@like/@p0"), syms.make("@like/@gone")};
  ZvSymbol* entryparms[3] = {parms[1], parms[0], parms[3]};
  int32_t parmpos[3] = {-1, -1, -1};
  omb::FitLikRec rec{};
  std::vector<double> liksums = std::vector<double>(2, 0.0), likgrad = std::vector<double>(4, 0.0),
                      work = std::vector<double>(8, 0.0);

  LikContext() {
    m.model.program = &prog.table;
    rec.objective = objective;
    rec.nentries = 3;
    rec.derivs = derivs;
    rec.parms = entryparms;
    rec.parmpos = parmpos;
    m.ctx.likrec = &rec;
    omb::FitProblem& mainp = m.ctx.problems[omb::kProbMain];
    mainp.parms.count = 3;
    mainp.parms.items = parms;
    mainp.nparms = 3;
    m.ctx.curproblem = &mainp;
    omb::OmbSubTask& sub = m.subs[0];
    sub.liksums = liksums.data();
    sub.likgrad = likgrad.data();
    sub.fimlwork = work.data();
    omb::fitlikpositions(&m.ctx);
  }
};

TEST(GeneralLikelihoodRecord, PositionsFollowTheMainParameterList) {
  LikContext c;
  EXPECT_EQ(c.parmpos[0], 1);
  EXPECT_EQ(c.parmpos[1], 0);
  EXPECT_EQ(c.parmpos[2], -1);  // the problem dropped that parameter
  EXPECT_TRUE(omb::fitlikuses(&c.m.ctx, c.parms[0]));
  EXPECT_TRUE(omb::fitlikuses(&c.m.ctx, c.parms[3]));
  EXPECT_FALSE(omb::fitlikuses(&c.m.ctx, c.parms[2]));
}

// Objective and derivatives enter weighted; a derivative of a dropped
// parameter is not read; an unusable value drops the observation with
// nothing added.
TEST(GeneralLikelihoodRecord, ModeGAccumulatesTheObjectiveAndItsDerivatives) {
  const double missing = omb::ombmissing();
  struct Case {
    const char* name;
    double w, objective, d1, d0, dgone;
    bool dropped;
  };
  const Case cases[] = {
      {"unit weight", 1.0, 2.5, 0.75, -1.5, 7.0, false},
      {"weight three", 3.0, 2.5, 0.75, -1.5, 7.0, false},
      {"dropped parameter's derivative missing", 1.0, 2.5, 0.75, -1.5, missing, false},
      {"missing objective", 1.0, missing, 0.75, -1.5, 7.0, true},
      {"objective beyond the bound", 1.0, 6e102, 0.75, -1.5, 7.0, true},
      {"missing derivative", 1.0, 2.5, missing, -1.5, 7.0, true},
      {"derivative beyond the bound", 2.0, 2.5, 0.75, -6e102, 7.0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LikContext c;
    c.prog.values[c.objective] = k.objective;
    c.prog.values[c.derivs[0]] = k.d1;
    c.prog.values[c.derivs[1]] = k.d0;
    c.prog.values[c.derivs[2]] = k.dgone;
    c.liksums[0] = 1.0;
    c.likgrad = {0.5, 0.25, 0.125, 0.0};
    c.m.subs[0].likgrad = c.likgrad.data();
    c.m.subs[0].weight = k.w;
    EXPECT_EQ(omb::fitaccumlik(&c.m.subs[0], 'g'), k.dropped ? 1 : 0);
    if (k.dropped) {
      EXPECT_EQ(c.liksums[0], 1.0);
      EXPECT_EQ(c.likgrad, (std::vector<double>{0.5, 0.25, 0.125, 0.0}));
      continue;
    }
    EXPECT_DOUBLE_EQ(c.liksums[0], 1.0 + k.w * k.objective);
    EXPECT_DOUBLE_EQ(c.likgrad[0], 0.5 + k.w * k.d0);
    EXPECT_DOUBLE_EQ(c.likgrad[1], 0.25 + k.w * k.d1);
    EXPECT_DOUBLE_EQ(c.likgrad[2], 0.125);
    EXPECT_EQ(c.likgrad[3], 0.0);  // beyond the problem's parameters
  }
}

}  // namespace
