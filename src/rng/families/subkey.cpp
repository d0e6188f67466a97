// Subtract-key families SUBKEY32 and SUBKEY64: every draw subtracts the key
// from the running value and returns the new value.  The seed sets the value;
// the stream number packed with the position sets the key.
#include <algorithm>
#include <cstring>

#include "rng/core/common.h"

namespace omb::zvnr {
namespace {

// Steps a running value down by a fixed key, so that the n-th draw after seeding is value - n *
// key, modulo 2^32 or 2^64. The state is two equal words, value first; the stream functions write
// only the key and the seed functions defined here only the value, so the two can be set in either
// order. The install functions bind these routines and the shared helpers into a method table.
struct Subkey32 { uint32_t value, key; };
struct Subkey64 { uint64_t value, key; };

uint32_t next32subkey32(void* st) {
  auto* s = static_cast<Subkey32*>(st);
  s->value -= s->key;
  return s->value;
}
uint64_t next64subkey64(void* st) {
  auto* s = static_cast<Subkey64*>(st);
  s->value -= s->key;
  return s->value;
}

// Writes the value word only and returns which case applied: 0 no bytes, 2 a full word from the
// first four, 3 repeated to fill, 1 the tail left as it was, 4 the tail zeroed. Flag 2 takes
// precedence over flag 1.
uint32_t seedBytessubkey32(void* st, const uint8_t* bytes, int64_t length, uint32_t flags) {
  uint8_t* w = static_cast<uint8_t*>(st);
  if (length < 1) return 0;
  if (length >= 4) {
    std::memcpy(w, bytes, 4);
    return 2;
  }
  if (flags & 2u) {
    // The last copy is cut to the room left: three bytes a b c fill the word as a b c a.
    for (int64_t at = 0; at < 4; at += length)
      std::memcpy(w + at, bytes, static_cast<size_t>(std::min<int64_t>(length, 4 - at)));
    return 3;
  }
  std::memcpy(w, bytes, static_cast<size_t>(length));
  if (flags & 1u) return 1;
  std::memset(w + length, 0, static_cast<size_t>(4 - length));
  return 4;
}

// Stream 0 leaves the key alone and returns 0. Otherwise 2 reports a number of the key's own width
// and 1, in the sibling functions, a converted one.
uint32_t stream32subkey32(void* st, uint32_t n) {
  if (n == 0) return 0;
  static_cast<Subkey32*>(st)->key = n;
  return 2;
}
uint32_t stream64subkey32(void* st, uint64_t n) {
  if (n == 0) return 0;
  static_cast<Subkey32*>(st)->key = static_cast<uint32_t>(n);  // even when the low bits are 0
  return 1;
}
uint32_t streamDoublesubkey32(void* st, double d) {
  if (isMissing(d) || d == 0.0) return 0;
  static_cast<Subkey32*>(st)->key = static_cast<uint32_t>(doubleStream(d, 32));
  return 1;
}
uint32_t stream32subkey64(void* st, uint32_t n) {
  if (n == 0) return 0;
  static_cast<Subkey64*>(st)->key = n;
  return 1;
}
uint32_t stream64subkey64(void* st, uint64_t n) {
  if (n == 0) return 0;
  static_cast<Subkey64*>(st)->key = n;
  return 2;
}
uint32_t streamDoublesubkey64(void* st, double d) {
  if (isMissing(d) || d == 0.0) return 0;
  static_cast<Subkey64*>(st)->key = doubleStream(d, 64);
  return 1;
}
uint32_t seedDoublesubkey64(void* st, double d) {
  static_cast<Subkey64*>(st)->value = doubleSeed64(d);
  return 1;
}

// 8 is the size of Subkey32 and has to follow any change to it.
uint64_t size32() {
  zvnrmsg(1, kZvnrMsgStateSize, "SUBKEY32", 8);
  return 8;
}
uint64_t size64() {
  zvnrmsg(1, kZvnrMsgStateSize, "SUBKEY64", 16);
  return 16;
}

}  // namespace

void installsubkey32(ZvnrMethod* m) {
  installbase(m, "SUBKEY32", "32-bit Subtract Key");
  m->keyBytes = 4;
  m->keyBits = 32;
  m->outputBits = 32;
  m->capabilities = 0x82f;
  m->seedLimit = 0xFFFFFFFFu;
  m->streamLimit = 0xFFFFFFFFu;
  m->stateSize = size32;
  // The dump arguments count the words of the 8-byte state: two of 32 bits or one of 64.
  m->dump32 = dump32<2>;
  m->dump64 = dump64<1>;
  m->seedBytes = seedBytessubkey32;
  m->seed32 = seed32Word32;
  m->seed64 = seed64Word32;
  m->seedDouble = seedDoubleWord32;
  m->stream32 = stream32subkey32;
  m->stream64 = stream64subkey32;
  m->streamDouble = streamDoublesubkey32;
  m->position32 = retzero32;
  m->position64 = retzero64;
  m->next32 = next32subkey32;
  m->next64 = pair64<next32subkey32>;
  fill32<next32subkey32>(m);
}

void installsubkey64(ZvnrMethod* m) {
  installbase(m, "SUBKEY64", "64-bit Subtract Key");
  m->keyBytes = 8;
  m->keyBits = 64;
  m->outputBits = 64;
  m->capabilities = 0x1057;
  m->seedLimit = UINT64_MAX;
  m->streamLimit = UINT64_MAX;
  m->stateSize = size64;
  m->dump32 = dump32<4>;
  m->dump64 = dump64<2>;
  m->seedBytes = seedBytesWord64;
  m->seed32 = seed32Word64;
  m->seed64 = seed64Word64;
  m->seedDouble = seedDoublesubkey64;
  m->stream32 = stream32subkey64;
  m->stream64 = stream64subkey64;
  m->streamDouble = streamDoublesubkey64;
  m->position32 = retzero32;
  m->position64 = retzero64;
  m->next64 = next64subkey64;
  m->next32 = high32<next64subkey64>;
  fill64<next64subkey64>(m);
}

}  // namespace omb::zvnr
