// MH3: the state is one 64-bit word and every draw replaces it by its
// MurmurHash3 64-bit finalisation.
#include "rng/core/common.h"

namespace omb::zvnr {
namespace {

// The returned word is also the new state and the input of the next draw, so saving this one word
// is enough to resume the sequence.
uint64_t next64mh3(void* st) {
  auto* x = static_cast<uint64_t*>(st);
  *x = zvnrmix64(*x);
  return *x;
}

uint32_t seedDoublemh3(void* st, double d) {
  *static_cast<uint64_t*>(st) = doubleSeed64(d);
  return 1;
}

uint64_t sizemh3() {
  zvnrmsg(1, kZvnrMsgStateSize, "MH3", 8);
  return 8;
}

}  // namespace

// The seed may use the full 64-bit range and is the only thing that selects a sequence: the stream
// limit is 0 and the stream and position slots do nothing. The 32-bit output is built on
// next64mh3, so both widths advance the same word.
void installmh3(ZvnrMethod* m) {
  installbase(m, "MH3", "64-bit Murmur Hash 3");
  m->keyBytes = 8;
  m->keyBits = 64;
  m->outputBits = 64;
  m->capabilities = 0x1017;
  m->seedLimit = UINT64_MAX;
  m->streamLimit = 0;
  m->stateSize = sizemh3;
  m->dump32 = dump32<2>;
  m->dump64 = dump64<1>;
  m->seedBytes = seedBytesWord64;
  m->seed32 = seed32Word64;
  m->seed64 = seed64Word64;
  m->seedDouble = seedDoublemh3;
  m->stream32 = retzero32;
  m->stream64 = retzero64;
  m->position32 = retzero32;
  m->position64 = retzero64;
  m->streamDouble = streamDoubleNone;
  m->next64 = next64mh3;
  m->next32 = high32<next64mh3>;
  fill64<next64mh3>(m);
}

}  // namespace omb::zvnr
