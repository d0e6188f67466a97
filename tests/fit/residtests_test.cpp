// The residual-tests pass and the problem it leaves current: a general
// likelihood's residual equations are those of its main problem, and the
// pass switches the problem and every sub-task's binding set to it for good;
// the other methods keep the problem they were estimated on.
#include <gtest/gtest.h>

#include "fit/fit.h"
#include "fixture.h"

namespace {

using fittest::FitModel;

TEST(ResidTestsPass, AGeneralLikelihoodLeavesItsMainProblemCurrent) {
  struct Case {
    const char* name;
    uint32_t code;
    int32_t before;  // the problem the stage was estimated on
    int32_t after;   // the problem current after the pass
  };
  const Case cases[] = {
      {"general likelihood", 4, omb::kProbFull, omb::kProbMain},
      {"full information maximum likelihood", 3, omb::kProbFiml, omb::kProbFiml},
      {"least squares of the full problem", 1, omb::kProbFull, omb::kProbFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FitModel m(3);
    m.ctx.methodcode = c.code;
    m.ctx.curproblem = &m.ctx.problems[c.before];
    for (omb::OmbSubTask& s : m.subs) s.curslot = &s.slots[c.before];
    omb::fstresidtests(&m.ctx, nullptr);
    EXPECT_EQ(m.ctx.curproblem, &m.ctx.problems[c.after]);
    for (omb::OmbSubTask& s : m.subs) EXPECT_EQ(s.curslot, &s.slots[c.after]);
    EXPECT_TRUE(m.messages().empty());
  }
}

}  // namespace
