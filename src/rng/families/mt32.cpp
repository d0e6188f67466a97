// 32-bit twister families MT1998, MT32 and MTHYBRID: one state,
// regeneration, tempering and set of outputs; they differ in the seeding
// slots.  Stream numbers and positions rehash the seeded state with a key of
// their own instead of jumping ahead.
#include <algorithm>
#include <cstring>

#include "rng/core/common.h"

namespace omb::zvnr {
namespace {

constexpr int kWords = 624;
constexpr int kShift = 397;
constexpr uint32_t kMatrix = 0x9908B0DFu;
constexpr uint32_t kStreamTag = 15;
constexpr uint32_t kPositionTag = 255;
// Tempered zero outputs are skipped; a state that gives nothing else (only an
// all-zero vector can) gives up after this many and yields 0.
constexpr int kZeroSkipLimit = 4 * kWords;

struct Mt32 {
  uint32_t words[kWords];
  int32_t nextIndex;
};
static_assert(sizeof(Mt32) == 2500, "state size");

// In place, k ascending; split where the indices wrap so that the loops carry
// no modulo (the same words in the same order as the plain recurrence).
inline uint32_t twist(uint32_t upper, uint32_t lower, uint32_t far) {
  uint32_t y = (upper & 0x80000000u) | (lower & 0x7FFFFFFFu);
  return far ^ (y >> 1) ^ ((y & 1u) ? kMatrix : 0u);
}
void regenerate(Mt32* s) {
  uint32_t* w = s->words;
  int k = 0;
  for (; k < kWords - kShift; ++k) w[k] = twist(w[k], w[k + 1], w[k + kShift]);
  for (; k < kWords - 1; ++k) w[k] = twist(w[k], w[k + 1], w[k + kShift - kWords]);
  w[kWords - 1] = twist(w[kWords - 1], w[0], w[kShift - 1]);
  s->nextIndex = 0;
}

inline uint32_t tempered(Mt32* s) {
  if (s->nextIndex >= kWords) regenerate(s);
  uint32_t y = s->words[s->nextIndex++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  y ^= y >> 18;
  return y;
}

uint32_t next32mt(void* st) {
  auto* s = static_cast<Mt32*>(st);
  for (int i = 0; i < kZeroSkipLimit; ++i) {
    uint32_t y = tempered(s);
    if (y != 0) return y;
  }
  return 0;
}

double uniformmt(void* st) { return next32mt(st) * kTwoM32; }
double nativemt(void* st) { return next32mt(st) * 0x1.fffffffffffffp-33; }
double midmt(void* st) { return (next32mt(st) + 0.5) * kTwoM32; }
double openclosedmt(void* st) { return (static_cast<double>(next32mt(st)) + 1.0) * kTwoM32; }
double closedmt(void* st) {
  uint32_t u = next32mt(st);
  return (static_cast<double>(u) + (u & 1u)) * kTwoM32;
}

// ---- initialisations ----
void init1998(Mt32* s, uint32_t seed) {
  s->words[0] = seed;
  for (int i = 1; i < kWords; ++i) s->words[i] = 69069u * s->words[i - 1];
  s->nextIndex = kWords;
}
void init2002(Mt32* s, uint32_t seed) {
  s->words[0] = seed;
  for (int i = 1; i < kWords; ++i)
    s->words[i] = 1812433253u * (s->words[i - 1] ^ (s->words[i - 1] >> 30)) + static_cast<uint32_t>(i);
  s->nextIndex = kWords;
}
void inithybrid(Mt32* s, uint32_t seed) {
  if ((seed & 0x1FFFu) == 0)
    init2002(s, seed);
  else
    init1998(s, seed);
}

template <void (*Init)(Mt32*, uint32_t)>
uint32_t seed32mt(void* st, uint32_t seed) {
  Init(static_cast<Mt32*>(st), seed != 0 ? seed : zvnrseed31());
  return 2;
}
template <void (*Init)(Mt32*, uint32_t), bool DefaultForFoldedZero>
uint32_t seed64mt(void* st, uint64_t v) {
  uint32_t s = v == 0 ? zvnrseed31() : static_cast<uint32_t>(v ^ (v >> 32));
  if (DefaultForFoldedZero && s == 0) s = zvnrseed31();
  Init(static_cast<Mt32*>(st), s);
  return 1;
}
template <void (*Init)(Mt32*, uint32_t)>
uint32_t seedDoublemt(void* st, double x) {
  Init(static_cast<Mt32*>(st), doubleSeed32(x));
  return 1;
}

// ---- rehash for streams and positions ----
void rehash(Mt32* s, uint32_t tag, uint32_t n) {
  for (uint32_t i = 0; i < kWords; ++i) {
    uint32_t key[3] = {i, tag, n};
    s->words[i] = zvnrmurmur32(key, 12, s->words[i]);
  }
}
uint32_t stream32mt(void* st, uint32_t n) {
  if (n == 0) return 0;
  rehash(static_cast<Mt32*>(st), kStreamTag, n);
  return 2;
}
uint32_t stream64mt(void* st, uint64_t n) {
  if (n == 0) return 0;
  if (static_cast<uint32_t>(n) != 0) rehash(static_cast<Mt32*>(st), kStreamTag, static_cast<uint32_t>(n));
  return 1;
}
uint32_t streamDoublemt(void* st, double x) {
  if (isMissing(x) || x == 0.0) return 0;
  uint32_t n = static_cast<uint32_t>(doubleStream(x, 32));
  if (n == 0) return 0;
  rehash(static_cast<Mt32*>(st), kStreamTag, n);
  return 1;
}
uint32_t position32mt(void* st, uint32_t p) {
  if (p != 0) rehash(static_cast<Mt32*>(st), kPositionTag, p);
  return 2;
}
uint32_t position64mt(void* st, uint64_t p) {
  if (static_cast<uint32_t>(p) != 0) rehash(static_cast<Mt32*>(st), kPositionTag, static_cast<uint32_t>(p));
  return 1;
}

uint64_t size1998() {
  zvnrmsg(1, kZvnrMsgStateSize, "MT1998", 2500);
  return 2500;
}
uint64_t size2002() {
  zvnrmsg(1, kZvnrMsgStateSize, "MT32", 2500);
  return 2500;
}
uint64_t sizehybrid() {
  zvnrmsg(1, kZvnrMsgStateSize, "MTHYBRID", 2500);
  return 2500;
}

void shared(ZvnrMethod* m) {
  m->keyBytes = 2496;
  m->keyBits = 19968;
  m->outputBits = 32;
  m->capabilities = 0x28AF;
  m->seedLimit = 0xFFFFFFFFu;
  m->streamLimit = 0xFFFFFFFFu;
  m->dump32 = dump32<625>;
  m->dump64 = dump64<312>;
  m->seedBytes = seedBytesMt;
  m->stream32 = stream32mt;
  m->stream64 = stream64mt;
  m->streamDouble = streamDoublemt;
  m->position32 = position32mt;
  m->position64 = position64mt;
  m->next32 = next32mt;
  m->next64 = pair64<next32mt>;
  m->uniform = uniformmt;
  m->uniformScaled = uniformmt;
  m->uniform32Open = uniformmt;
  m->uniform32ClosedOpen = uniformmt;
  m->uniformNative = nativemt;
  m->uniform32Mid = midmt;
  m->uniform32OpenClosed = openclosedmt;
  m->uniform32Closed = closedmt;
}

}  // namespace

// Key seeding over the first 2496 bytes (312 little-endian 64-bit words);
// shared with MT64.  A key that leaves the whole vector zero would give a
// twister that outputs only zeros; the top bit of the first word is then set,
// as the published array initialisation does.
uint32_t seedBytesMt(void* st, const uint8_t* bytes, int64_t length, uint32_t flags) {
  uint32_t result = seedByteWords(st, 312, bytes, length, flags);
  if (result != 0) {
    auto* w = static_cast<uint8_t*>(st);
    bool allzero = std::all_of(w, w + 2496, [](uint8_t b) { return b == 0; });
    if (allzero) w[3] = 0x80;  // word 0 of the 32-bit view, bit 31
  }
  return result;
}

void installmt1998(ZvnrMethod* m) {
  installbase(m, "MT1998", "1998 32-bit Mersenne Twister");
  shared(m);
  m->stateSize = size1998;
  m->seed32 = seed32mt<init1998>;
  m->seed64 = seed64mt<init1998, true>;
  m->seedDouble = seedDoublemt<init1998>;
}

void installmt32(ZvnrMethod* m) {
  installbase(m, "MT32", "2002 32-bit Mersenne Twister");
  shared(m);
  m->stateSize = size2002;
  m->seed32 = seed32mt<init2002>;
  m->seed64 = seed64mt<init2002, false>;
  m->seedDouble = seedDoublemt<init2002>;
}

void installmthybrid(ZvnrMethod* m) {
  installbase(m, "MTHYBRID", "Hybrid 1998/2002 32-bit Mersenne Twister");
  shared(m);
  m->stateSize = sizehybrid;
  m->seed32 = seed32mt<inithybrid>;
  m->seed64 = seed64mt<inithybrid, false>;
  m->seedDouble = seedDoublemt<inithybrid>;
}

}  // namespace omb::zvnr
