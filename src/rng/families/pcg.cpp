// PCG families: PCG32I and PCG64I, a congruential state with the RXS M XS
// output permutation taken from the new state; streams select the odd
// increment.  Neither has positions.
#include <algorithm>
#include <cstring>

#include "rng/core/common.h"

namespace omb::zvnr {
namespace {

// The increment must be odd for the full period. The seeding slots set it to 1 and the stream
// slots to 2k + 1.
struct Pcg32 { uint32_t state, inc; };
struct Pcg64 { uint64_t state, inc; };

uint32_t next32pcg32(void* st) {
  auto* s = static_cast<Pcg32*>(st);
  s->state = s->state * 747796405u + s->inc;
  uint32_t x = s->state;
  // The top 4 bits choose the shift, from 4 to 19. The state itself keeps the plain congruential
  // value, so only the returned word is permuted.
  uint32_t word = ((x >> ((x >> 28) + 4u)) ^ x) * 277803737u;
  return (word >> 22) ^ word;
}

uint64_t next64pcg64(void* st) {
  auto* s = static_cast<Pcg64*>(st);
  s->state = s->state * 6364136223846793005ull + s->inc;
  uint64_t x = s->state;
  // Here the top 5 bits choose the shift, from 5 to 36.
  uint64_t word = ((x >> ((x >> 59) + 5u)) ^ x) * 12605985483714917081ull;
  return (word >> 43) ^ word;
}

// ---- PCG32I seeding and streams ----
uint32_t seed32pcg32(void* st, uint32_t seed) {
  auto* s = static_cast<Pcg32*>(st);
  // Seeding leaves state = seed + inc with inc = 1, the relation that setstream32 preserves. The
  // sum wraps modulo 2^32.
  s->state = (seed != 0 ? seed : zvnrseed31()) + 1u;
  s->inc = 1;
  return 2;
}
uint32_t seed64pcg32(void* st, uint64_t seed) {
  auto* s = static_cast<Pcg32*>(st);
  // Both halves of a wide seed count: 0x0000000100000002 folds to 3 and gives state 4.
  s->state = (seed != 0 ? static_cast<uint32_t>(seed ^ (seed >> 32)) : zvnrseed31()) + 1u;
  s->inc = 1;
  return 1;
}
uint32_t seedDoublepcg32(void* st, double seed) {
  auto* s = static_cast<Pcg32*>(st);
  s->state = doubleSeed32(seed) + 1u;
  s->inc = 1;
  return 1;
}
// The result tells how the key was used: 0 for no bytes, 2 for a full key (bytes after the fourth
// are ignored), 3 for a repeated one, 1 for a short one that leaves the other state bytes as they
// were, 4 for zero padding. Flag 2 takes precedence over flag 1.
uint32_t seedBytespcg32(void* st, const uint8_t* bytes, int64_t length, uint32_t flags) {
  // The 4-byte key rule on the state word; the increment is left alone.
  auto* s = static_cast<Pcg32*>(st);
  uint8_t* w = reinterpret_cast<uint8_t*>(&s->state);
  if (length < 1) return 0;
  if (length >= 4) {
    std::memcpy(w, bytes, 4);
    return 2;
  }
  if (flags & 2u) {
    // A 3-byte key a b c fills the word as a b c a, the last copy being cut to the space left.
    for (int64_t at = 0; at < 4; at += length) std::memcpy(w + at, bytes, static_cast<size_t>(std::min<int64_t>(length, 4 - at)));
    return 3;
  }
  std::memcpy(w, bytes, static_cast<size_t>(length));
  if (flags & 1u) return 1;
  std::memset(w + length, 0, static_cast<size_t>(4 - length));
  return 4;
}
// Raises state by as much as inc, so state = seed + inc still holds. Seed 42 gives state 43 and
// inc 1, and stream 3 turns these into 49 and 7. A second call would add to state again, so reseed
// before changing streams.
void setstream32(Pcg32* s, uint32_t k) {
  s->inc = 2u * k + 1u;
  s->state += 2u * k;
}
uint32_t stream32pcg32(void* st, uint32_t k) {
  if (k == 0) return 0;
  setstream32(static_cast<Pcg32*>(st), k);
  return 2;
}
uint32_t stream64pcg32(void* st, uint64_t k) {
  if (k == 0) return 0;
  if (static_cast<uint32_t>(k) == 0) return 1;
  setstream32(static_cast<Pcg32*>(st), static_cast<uint32_t>(k));
  return 1;
}
uint32_t streamDoublepcg32(void* st, double d) {
  if (isMissing(d) || d == 0.0) return 0;
  uint32_t k = static_cast<uint32_t>(doubleStream(d, 32));
  // A nonzero number that converts to 0 changes nothing but reports 1, while a missing or zero one
  // reports 0.
  if (k == 0) return 1;
  setstream32(static_cast<Pcg32*>(st), k);
  return 1;
}

// ---- PCG64I seeding and streams ----
uint32_t seed32pcg64(void* st, uint32_t seed) {
  auto* s = static_cast<Pcg64*>(st);
  // The sum is formed in 64 bits, so seed 0xFFFFFFFF gives state 2^32 instead of wrapping to 0.
  s->state = (seed != 0 ? seed : zvnrseed64()) + 1u;
  s->inc = 1;
  return 1;
}
uint32_t seed64pcg64(void* st, uint64_t seed) {
  auto* s = static_cast<Pcg64*>(st);
  s->state = (seed != 0 ? seed : zvnrseed64()) + 1u;
  s->inc = 1;
  return 2;
}
uint32_t seedDoublepcg64(void* st, double seed) {
  auto* s = static_cast<Pcg64*>(st);
  s->state = doubleSeed64(seed) + 1u;
  s->inc = 1;
  return 1;
}
// Same rule as setstream32, with the doubling done modulo 2^64.
void setstream64(Pcg64* s, uint64_t k) {
  s->inc = 2u * k + 1u;
  s->state += 2u * k;
}
uint32_t stream32pcg64(void* st, uint32_t k) {
  if (k == 0) return 0;
  setstream64(static_cast<Pcg64*>(st), k);
  return 1;
}
uint32_t stream64pcg64(void* st, uint64_t k) {
  if (k == 0) return 0;
  setstream64(static_cast<Pcg64*>(st), k);
  return 2;
}
uint32_t streamDoublepcg64(void* st, double d) {
  if (isMissing(d) || d == 0.0) return 0;
  uint64_t k = doubleStream(d, 64);
  if (k == 0) return 1;
  setstream64(static_cast<Pcg64*>(st), k);
  return 1;
}

uint64_t sizepcg32() {
  zvnrmsg(1, kZvnrMsgStateSize, "PCG32I", 8);
  return 8;
}
uint64_t sizepcg64() {
  zvnrmsg(1, kZvnrMsgStateSize, "PCG64I", 16);
  return 16;
}

}  // namespace

void installpcg32i(ZvnrMethod* m) {
  installbase(m, "PCG32I", "32-bit PCG32i");
  m->keyBytes = 4;
  m->keyBits = 32;
  m->outputBits = 32;
  m->capabilities = 0x82f;
  m->seedLimit = 0xFFFFFFFFu;
  // Only 31 bits of stream number are distinct, since the increment is 2k + 1 modulo 2^32: k =
  // 2^31 would give 1 again, the same as k = 0.
  m->streamLimit = 0x7FFFFFFFu;
  m->stateSize = sizepcg32;
  m->dump64 = dump64<1>;
  m->dump32 = dump32<2>;
  m->seedBytes = seedBytespcg32;
  m->seed32 = seed32pcg32;
  m->seed64 = seed64pcg32;
  m->seedDouble = seedDoublepcg32;
  m->stream32 = stream32pcg32;
  m->stream64 = stream64pcg32;
  m->streamDouble = streamDoublepcg32;
  m->position32 = retzero32;
  m->position64 = retzero64;
  m->next32 = next32pcg32;
  m->next64 = pair64<next32pcg32>;
  fill32<next32pcg32>(m);
}

// The key covers the 8-byte state word only, while the dumps cover state and increment, 16 bytes
// in all. The stream limit is 2^63 - 1 because doubling a larger number would wrap to an increment
// already in use.
void installpcg64i(ZvnrMethod* m) {
  installbase(m, "PCG64I", "64-bit PCG64i");
  m->keyBytes = 8;
  m->keyBits = 64;
  m->outputBits = 64;
  m->capabilities = 0x1057;
  m->seedLimit = UINT64_MAX;
  m->streamLimit = 0x7FFFFFFFFFFFFFFFull;
  m->stateSize = sizepcg64;
  m->dump64 = dump64<2>;
  m->dump32 = dump32<4>;
  m->seedBytes = seedBytesWord64;
  m->seed32 = seed32pcg64;
  m->seed64 = seed64pcg64;
  m->seedDouble = seedDoublepcg64;
  m->stream32 = stream32pcg64;
  m->stream64 = stream64pcg64;
  m->streamDouble = streamDoublepcg64;
  m->position32 = retzero32;
  m->position64 = retzero64;
  m->next64 = next64pcg64;
  m->next32 = high32<next64pcg64>;
  fill64<next64pcg64>(m);
}

}  // namespace omb::zvnr
