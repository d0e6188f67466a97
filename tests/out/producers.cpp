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

namespace outtest {
omb::OutIterRec* g_iterslots[9] = {};  // slot 0: the thread context's; 1 + b: block b's
}  // namespace outtest

namespace omb {
OutIterRec** fititerslot(OmbThreadCtx* /*ctx*/, int32_t block) {
  return block + 1 >= 0 && block + 1 < 9 ? &outtest::g_iterslots[block + 1] : nullptr;
}
}  // namespace omb
