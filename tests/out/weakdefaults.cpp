// Without the VEXO adapter linked, the results driver reports its missing
// convergence record as an internal error.
#include "stagefixture.h"

namespace outtest {
omb::FitOutInfo* g_outinfo = nullptr;  // read by no producer here
}

namespace {

using outtest::StageModel;

int bugreports(const std::string& name) {
  int n = 0;
  for (const auto& r : ombhost::hostmessagerecords()) n += r.text.find(name) != std::string::npos;
  return n;
}

TEST(WeakDefaultsTest, MissingVexoRecordFailsLoudly) {
  StageModel m;
  m.method.optimizer = 0;  // the stage ran under VEXO
  omb::outestimate(&m.ctx, "OLS");
  EXPECT_GE(bugreports("optvexoconvcrit"), 1);
}

}  // namespace
