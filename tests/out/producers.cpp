// The engine's side of the stage-output writers for these tests: the output
// information comes from the test fixtures.  The restriction multipliers come
// through the optimizer table the fixture hangs in the thread context.
#include "fit/fit.h"
#include "fitstat/fitstat.h"
#include "fitstat/fstprofci.h"
#include "opt/opt.h"
#include "stagefixture.h"

namespace outtest {
omb::FitOutInfo* g_outinfo = nullptr;
}  // namespace outtest

namespace omb {

FitOutInfo* fstoutinfo(const OmbThreadCtx* /*ctx*/) { return outtest::g_outinfo; }

}  // namespace omb

namespace outtest {
omb::OutIterRec* g_iterslots[9] = {};  // slot 0: the thread context's; 1 + b: block b's
}  // namespace outtest

namespace omb {
OutIterRec** fstiterslot(OmbThreadCtx* /*ctx*/, int32_t block) {
  return block + 1 >= 0 && block + 1 < 9 ? &outtest::g_iterslots[block + 1] : nullptr;
}
}  // namespace omb

namespace outtest {
std::vector<std::string> g_calls;      // the statistics computations called, in order
omb::FstCiList* g_cilists[2] = {};     // what the profile intervals return
void* g_vexorecord = nullptr;
}  // namespace outtest

namespace omb {
void fstestimatestmt(OmbThreadCtx*) { outtest::g_calls.push_back("fstestimatestmt"); }
void fstteststmts(OmbThreadCtx*, int32_t flag) { outtest::g_calls.push_back("fstteststmts " + std::to_string(flag)); }
void fstprofileci(OmbThreadCtx*, FstCiList** first, FstCiList** second) {
  outtest::g_calls.push_back("fstprofileci");
  *first = outtest::g_cilists[0];
  *second = outtest::g_cilists[1];
}
void fstresidtests(OmbThreadCtx*, const char* label) { outtest::g_calls.push_back(std::string("fstresidtests ") + label); }
void* optvexoconvcrit(void* problem) {
  outtest::g_calls.push_back("optvexoconvcrit");
  return problem != nullptr ? problem : outtest::g_vexorecord;
}
}  // namespace omb
