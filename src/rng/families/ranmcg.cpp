// RANMCG: the legacy multiplicative congruential generator modulo 2^31 - 1 as
// a selectable family (31-bit outputs, 32-bit seeds, no streams).
#include <cstring>

#include "rng/core/common.h"

namespace omb::zvnr {
namespace {

constexpr double kModulus = 2147483647.0;

uint32_t step(void* st) {
  auto* s = static_cast<uint32_t*>(st);
  zvnrranmcg(s);
  return *s;
}

uint64_t next64ranmcg(void* st) {
  uint64_t a = step(st);
  return (a << 32) | step(st);
}

// One step, a zero state stepped again (at most 99 steps in all).
double uniformranmcg(void* st) {
  uint32_t s = step(st);
  for (int steps = 1; s == 0 && steps < kOpenDrawLimit; ++steps) s = step(st);
  return s / kModulus;
}
double nativeranmcg(void* st) { return zvnrranmcg(static_cast<uint32_t*>(st)); }
// The state lies in 0 .. 2^31 - 2; the conversions scale it onto their
// intervals with the modulus in place of 2^32.
double midranmcg(void* st) { return (step(st) + 0.5) / kModulus; }
double openclosedranmcg(void* st) { return (step(st) + 1.0) / kModulus; }
double closedopenranmcg(void* st) { return step(st) / kModulus; }
double closedranmcg(void* st) { return step(st) / (kModulus - 1.0); }

uint64_t sizeranmcg() {
  zvnrmsg(1, kZvnrMsgStateSize, "RANMCG", 4);
  return 4;
}

}  // namespace

void installranmcg(ZvnrMethod* m) {
  installbase(m, "RANMCG", nullptr);
  m->outputBits = 31;
  m->capabilities = 0x80a;
  m->seedLimit = 0xFFFFFFFFu;
  m->streamLimit = 0;
  m->stateSize = sizeranmcg;
  m->dump32 = dump32<1>;
  m->dump64 = dump64<0>;
  m->seedBytes = seedBytesNone;
  m->seed32 = seed32Word32;
  m->seed64 = seed64Word32;
  m->seedDouble = seedDoubleWord32;
  m->stream32 = retzero32;
  m->stream64 = retzero64;
  m->position32 = retzero32;
  m->position64 = retzero64;
  m->streamDouble = streamDoubleNone;
  m->next32 = step;
  m->next64 = next64ranmcg;
  m->uniform = uniformranmcg;
  m->uniform32Open = uniformranmcg;
  m->uniformNative = nativeranmcg;
  m->uniformScaled = closedopenranmcg;
  m->uniform32ClosedOpen = closedopenranmcg;
  m->uniform32Mid = midranmcg;
  m->uniform32OpenClosed = openclosedranmcg;
  m->uniform32Closed = closedranmcg;
}

}  // namespace omb::zvnr
