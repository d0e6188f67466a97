// The termination statuses of the optimization service and what the stage
// makes of them: the three successes print nothing, each specific failure
// has its own message (the time limit one apart from the stage's note on its
// outer-iteration limit), anything else the general one.
#include <gtest/gtest.h>

#include "opt/opt.h"
#include "opt/optsvc.h"

namespace {

TEST(VexoStatus, EachTerminationStatusHasItsMessage) {
  struct Case {
    const char* name;
    int32_t status;
    uint32_t message;
  };
  const Case cases[] = {
      {"solved", 10, 0},
      {"solved to an acceptable level", 12, 0},
      {"feasible point of a zero objective", 102, 0},
      {"infeasible", 14, 0x863fcbfcu},
      {"iteration limit", 16, 0x863fcbfdu},
      {"step failure", 18, 0x863fcbfeu},
      {"diverging", 25, 0x863fcbffu},
      {"evaluation error", 33, 0x863fcc02u},
      {"time limit", 35, 0x863fcc01u},
      {"zero", 0, 0x863fcc03u},
      {"eleven", 11, 0x863fcc03u},
      {"thirteen", 13, 0x863fcc03u},
      {"other failure", omb::kOptSvcOtherFailure, 0x863fcc03u},
      {"negative", -1, 0x863fcc03u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(omb::optvexostatusmessage(c.status), c.message);
  }
}

}  // namespace
