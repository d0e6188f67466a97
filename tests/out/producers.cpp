// The engine's side of the stage-output writers for these tests: the output
// information and the restriction multipliers come from the test fixtures.
#include "stagefixture.h"

namespace outtest {
omb::FitOutInfo* g_outinfo = nullptr;
const double* g_multipliers = nullptr;
int g_actmatcalls = 0;
}  // namespace outtest

namespace omb {

const FitOutInfo* fitoutinfo(const OmbThreadCtx* /*ctx*/) { return outtest::g_outinfo; }
void fitoptactmat(OmbThreadCtx* /*ctx*/) { ++outtest::g_actmatcalls; }
const double* fitoptfactor(OmbThreadCtx* /*ctx*/) { return outtest::g_multipliers; }

}  // namespace omb
