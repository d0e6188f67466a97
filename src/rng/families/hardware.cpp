// RDRAND: every word comes from the processor's random-number instruction.
// No state, no seed, no streams, no positions; installed only when the
// processor offers the instruction.
#include "rng/core/common.h"

namespace omb::zvnr {
namespace {

uint32_t next32hw(void*) { return zvnrrdrandok() ? zvnrrdrand32() : 0u; }
uint64_t next64hw(void*) { return zvnrrdrandok() ? zvnrrdrand64() : 0u; }
uint32_t seedBytesZero(void*, const uint8_t*, int64_t, uint32_t) { return 0; }
uint32_t seedDoubleZero(void*, double) { return 0; }

uint64_t sizehw() {
  zvnrmsg(1, kZvnrMsgStateSize, "RDRAND", 0);
  return 0;
}

}  // namespace

void installrdrand(ZvnrMethod* m) {
  installbase(m, "RDRAND", "Intel RDRAND");
  m->capabilities = 0x3801;
  m->stateSize = sizehw;
  m->dump32 = dumpnone;
  m->dump64 = dumpnone;
  m->seedBytes = seedBytesZero;
  m->seed32 = retzero32;
  m->seed64 = retzero64;
  m->seedDouble = seedDoubleZero;
  m->stream32 = retzero32;
  m->stream64 = retzero64;
  m->streamDouble = streamDoubleNone;
  m->position32 = retzero32;
  m->position64 = retzero64;
  m->next32 = next32hw;
  m->next64 = next64hw;
  fill32<next32hw>(m);
  fill64<next64hw>(m);  // `uniform` is the 64-bit open form
}

}  // namespace omb::zvnr
