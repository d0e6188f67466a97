// Without the estimation engine's and the statistics' producers linked, the
// stage-output writers report each missing producer as an internal error,
// raise the run's error flag and print nothing made up.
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

TEST(WeakDefaultsTest, MissingProducersFailLoudly) {
  struct Case {
    const char* name;
    void (*call)(omb::OmbThreadCtx*);
    std::vector<std::string> reported;
    const char* table;  // a table that must not be made
  };
  const Case cases[] = {
      {"results driver",
       [](omb::OmbThreadCtx* c) { omb::outestimate(c, "OLS"); },
       {"fstestimatestmt", "fstteststmts"},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageModel m;
    // The stage asks for ESTIMATE and TEST results.
    int statement = 0;
    m.run.estimatehead = &statement;
    m.run.testhead = &statement;
    c.call(&m.ctx);
    EXPECT_EQ(m.errorflag, 1);
    for (const std::string& name : c.reported) EXPECT_GE(bugreports(name), 1) << name;
    if (c.table != nullptr) {
      EXPECT_EQ(m.tables().count(c.table), 0u);
    }
  }
}

}  // namespace
