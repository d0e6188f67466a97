// Xorshift families: XOR64 (xorshift64*), XOR128 (xorshift128+), XOR1024
// (xorshift1024*), XOR4096 (xorshift4096*) and XORGENS (xor4096i, 64-bit).
// All deliver 64-bit words, take 64-bit seeds and have no streams or positions.
#include <cstring>

#include "rng/core/common.h"

namespace omb::zvnr {
namespace {

// Runs five shift-and-XOR recurrences, each returning one 64-bit word per step after a final
// multiplication or addition that hides the raw state word. An all-zero xorshift state reproduces
// itself, so the integer seed wrappers here swap a zero seed for a generated one before a seeding
// function spreads it over the state. The wrappers are templates over state type and seeding
// function, and the install functions bind them with the step functions into a method table.
struct Xor64 { uint64_t x; };
struct Xor128 { uint64_t s0, s1; };
// A ring of N words, where p (0 .. N-1) marks the word written last. N must be a power of two,
// because the index wraps by masking.
template <int N>
struct XorStar { uint64_t s[N]; int32_t p; };
// x is a ring with i at its newest word; w is a separate additive sequence that never feeds back
// into x.
struct XorGens { uint64_t x[64]; uint64_t w; int32_t i; };

using Xor1024 = XorStar<16>;
using Xor4096 = XorStar<64>;
// The sizes include four bytes of padding after the int32_t index: 16 * 8 + 4 + 4 = 136.
static_assert(sizeof(Xor1024) == 136 && sizeof(Xor4096) == 520 && sizeof(XorGens) == 528, "state sizes");

// Being odd, this increment takes w through all 2^64 values before it repeats.
constexpr uint64_t kWeyl = 0x61C8864680B583EBull;

// ---- steps ----
uint64_t next64xor64(void* st) {
  auto* s = static_cast<Xor64*>(st);
  uint64_t x = s->x;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  // The state keeps the word before multiplication; the product is output only.
  s->x = x;
  return x * 0x2545F4914F6CDD1Dull;
}

uint64_t next64xor128(void* st) {
  auto* s = static_cast<Xor128*>(st);
  uint64_t a = s->s0, b = s->s1;
  s->s0 = b;
  a ^= a << 23;
  s->s1 = a ^ b ^ (a >> 17) ^ (b >> 26);
  // b has just become s0, so the result is the sum of both words of the new state.
  return s->s1 + b;
}

template <int N, int A, int B, int C, uint64_t Mult>
uint64_t next64star(void* st) {
  auto* s = static_cast<XorStar<N>*>(st);
  uint64_t a = s->s[s->p];
  // a is the newest word; the step moves on to the oldest, which is combined with a and
  // overwritten. With N = 16, p goes from 15 to 0.
  s->p = (s->p + 1) & (N - 1);
  uint64_t b = s->s[s->p];
  b ^= b << A;
  s->s[s->p] = b ^ a ^ (b >> B) ^ (a >> C);
  return s->s[s->p] * Mult;
}
// Constant function pointers, so that they can serve as template arguments in the install
// functions.
constexpr auto next64xor1024 = next64star<16, 31, 11, 30, 0x106689D45497FDB5ull>;
constexpr auto next64xor4096 = next64star<64, 25, 3, 49, 0x74321163EEC4A005ull>;

// Advances the ring alone, which lets seedgens discard steps without moving w. After the increment
// x[i] is 64 steps old and x[i + 11] is 53 steps old.
inline uint64_t gensstep(XorGens* s) {
  s->i = (s->i + 1) & 63;
  uint64_t t = s->x[s->i];
  uint64_t v = s->x[(s->i + 11) & 63];
  t ^= t << 33;
  t ^= t >> 26;
  v ^= v << 27;
  v ^= v >> 29;
  v ^= t;
  s->x[s->i] = v;
  return v;
}

uint64_t next64xorgens(void* st) {
  auto* s = static_cast<XorGens*>(st);
  uint64_t v = gensstep(s);
  s->w += kWeyl;
  return v + (s->w ^ (s->w >> 27));
}

// ---- seeding ----
void seedxor128(Xor128* s, uint64_t seed) {
  // The raw seed goes in unmixed, so a non-zero seed guarantees a state that is not all zero.
  s->s0 = seed;
  s->s1 = zvnrmix64(seed + 1);
}

template <int N>
void seedstar(XorStar<N>* s, uint64_t seed) {
  s->s[0] = seed;
  for (int k = 1; k < N; ++k) s->s[k] = zvnrmix64(seed + static_cast<uint64_t>(k));
  s->p = 0;
}

// Needs a non-zero seed, since the rounds map 0 to 0. The first 64 rounds only stir v; the next 64
// fill x, each word offset by the growing w.
void seedgens(XorGens* s, uint64_t seed) {
  uint64_t v = seed;
  auto round = [&v] {
    v ^= v << 10;
    v ^= v >> 15;
    v ^= v << 4;
    v ^= v >> 13;
  };
  for (int k = 0; k < 64; ++k) round();
  uint64_t w = v;
  for (int k = 0; k < 64; ++k) {
    round();
    w += kWeyl;
    s->x[k] = v + w;
  }
  // The next step then starts at x[0]. The 256 discarded steps go round the ring four times and
  // leave i at 63 again.
  s->i = 63;
  // Discarded steps of the recurrence; they leave the Weyl word alone.
  for (int k = 0; k < 256; ++k) gensstep(s);
  s->w = w;
}

// Returns 1 for a widened seed; seed64of returns 2 for one of native width.
template <class State, void (*Seed)(State*, uint64_t)>
uint32_t seed32of(void* st, uint32_t seed) {
  Seed(static_cast<State*>(st), seed != 0 ? seed : zvnrseed64());
  return 1;
}
template <class State, void (*Seed)(State*, uint64_t)>
uint32_t seed64of(void* st, uint64_t seed) {
  Seed(static_cast<State*>(st), seed != 0 ? seed : zvnrseed64());
  return 2;
}
template <class State, void (*Seed)(State*, uint64_t)>
uint32_t seedDoubleof(void* st, double seed) {
  Seed(static_cast<State*>(st), doubleSeed64(seed));
  return 1;
}

void seedx64(Xor64* s, uint64_t seed) { s->x = seed; }

// N counts generator words only: 16 for XOR1024, without the index p.
template <int N>
uint32_t seedBytesN(void* st, const uint8_t* bytes, int64_t length, uint32_t flags) {
  return seedByteWords(st, N, bytes, length, flags);
}


// Sets what the five families share, including the zero stream limit and the placeholders for
// streams and positions.
void common(ZvnrMethod* m, uint64_t keyBytes, uint64_t capabilities) {
  m->keyBytes = keyBytes;
  m->keyBits = static_cast<uint32_t>(keyBytes * 8);
  m->outputBits = 64;
  m->capabilities = capabilities;
  m->seedLimit = UINT64_MAX;
  m->streamLimit = 0;
  m->stream32 = retzero32;
  m->stream64 = retzero64;
  m->position32 = retzero32;
  m->position64 = retzero64;
  m->streamDouble = streamDoubleNone;
}

#define OMB_STATESIZE(fn, label, bytes)                  \
  uint64_t fn() {                                        \
    zvnrmsg(1, kZvnrMsgStateSize, label, (int)(bytes));  \
    return bytes;                                        \
  }
OMB_STATESIZE(sizexor64, "XOR64", 8)
OMB_STATESIZE(sizexor128, "XOR128", 16)
OMB_STATESIZE(sizexor1024, "XOR1024", 136)
OMB_STATESIZE(sizexor4096, "XOR4096", 520)
OMB_STATESIZE(sizexorgens, "XORGENS", 528)
#undef OMB_STATESIZE

}  // namespace

void installxor64(ZvnrMethod* m) {
  installbase(m, "XOR64", "64-bit XORSHIFT64*");
  common(m, 8, 0x1017);
  m->stateSize = sizexor64;
  m->dump64 = dump64<1>;
  m->dump32 = dump32<2>;
  m->seedBytes = seedBytesWord64;
  m->seed32 = seed32Word64;
  m->seed64 = seed64Word64;
  m->seedDouble = seedDoubleof<Xor64, seedx64>;
  m->next64 = next64xor64;
  m->next32 = high32<next64xor64>;
  fill64<next64xor64>(m);
}

void installxor128(ZvnrMethod* m) {
  installbase(m, "XOR128", "64-bit XORSHIFT128+");
  common(m, 16, 0x1017);
  m->stateSize = sizexor128;
  m->dump64 = dump64<2>;
  m->dump32 = dump32<4>;
  m->seedBytes = seedBytesN<2>;
  m->seed32 = seed32of<Xor128, seedxor128>;
  m->seed64 = seed64of<Xor128, seedxor128>;
  m->seedDouble = seedDoubleof<Xor128, seedxor128>;
  m->next64 = next64xor128;
  m->next32 = high32<next64xor128>;
  fill64<next64xor128>(m);
}

void installxor1024(ZvnrMethod* m) {
  installbase(m, "XOR1024", "64-bit XORSHIFT1024*");
  common(m, 128, 0x1017);
  m->stateSize = sizexor1024;
  // 17 words are the 16 of the ring plus the one holding p and its padding.
  m->dump64 = dump64<17>;
  m->dump32 = dump32<34>;
  m->seedBytes = seedBytesN<16>;
  m->seed32 = seed32of<Xor1024, seedstar<16>>;
  m->seed64 = seed64of<Xor1024, seedstar<16>>;
  m->seedDouble = seedDoubleof<Xor1024, seedstar<16>>;
  m->next64 = next64xor1024;
  m->next32 = high32<next64xor1024>;
  fill64<next64xor1024>(m);
}

void installxor4096(ZvnrMethod* m) {
  installbase(m, "XOR4096", "64-bit XORSHIFT4096*");
  common(m, 512, 0x1017);
  m->stateSize = sizexor4096;
  m->dump64 = dump64<65>;
  m->dump32 = dump32<130>;
  m->seedBytes = seedBytesN<64>;
  m->seed32 = seed32of<Xor4096, seedstar<64>>;
  m->seed64 = seed64of<Xor4096, seedstar<64>>;
  m->seedDouble = seedDoubleof<Xor4096, seedstar<64>>;
  m->next64 = next64xor4096;
  m->next32 = high32<next64xor4096>;
  fill64<next64xor4096>(m);
}

void installxorgens(ZvnrMethod* m) {
  installbase(m, "XORGENS", "64-bit XORGENS*");
  common(m, 0, 0x1013);
  m->stateSize = sizexorgens;
  // 64 ring words, w, and the word holding i with its padding.
  m->dump64 = dump64<66>;
  m->dump32 = dump32<132>;
  m->seedBytes = seedBytesNone;
  m->seed32 = seed32of<XorGens, seedgens>;
  m->seed64 = seed64of<XorGens, seedgens>;
  m->seedDouble = seedDoubleof<XorGens, seedgens>;
  m->next64 = next64xorgens;
  m->next32 = high32<next64xorgens>;
  fill64<next64xorgens>(m);
}

}  // namespace omb::zvnr
