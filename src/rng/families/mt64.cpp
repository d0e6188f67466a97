// MT64: the 64-bit twister with 312 words of state.  Stream numbers and positions
// rehash the seeded state; key seeding is shared with the 32-bit families.
#include "rng/core/common.h"

namespace omb::zvnr {
namespace {

constexpr int kWords = 312;
constexpr int kShift = 156;
constexpr uint64_t kMatrix = 0xB5026F5AA96619E9ull;
constexpr uint64_t kUpper = 0xFFFFFFFF80000000ull;
constexpr uint64_t kLower = 0x7FFFFFFFull;
constexpr uint64_t kStreamTag = 15;
constexpr uint64_t kPositionTag = 255;

// The words take 2496 bytes and the index 4. Alignment to 8 bytes adds 4 more, hence 2504.
struct Mt64 {
  uint64_t words[kWords];
  int32_t nextIndex;
};
static_assert(sizeof(Mt64) == 2504, "state size");

// In place, k ascending, split where the indices wrap (no modulo in the loops).
inline uint64_t twist(uint64_t upper, uint64_t lower, uint64_t far) {
  // Joins the top 33 bits of one word with the low 31 bits of the next.
  uint64_t y = (upper & kUpper) | (lower & kLower);
  // The low bit selects the matrix through a mask, without a branch.
  return far ^ (y >> 1) ^ ((0u - (y & 1u)) & kMatrix);
}
void regenerate(Mt64* s) {
  uint64_t* w = s->words;
  int k = 0;
  // For k up to 155 the far word, at most w[311], is still old. From k = 156 on it is w[k - 156],
  // already renewed in this pass. The last word pairs with the new w[0], so the order of the steps
  // fixes the output.
  for (; k < kWords - kShift; ++k) w[k] = twist(w[k], w[k + 1], w[k + kShift]);
  for (; k < kWords - 1; ++k) w[k] = twist(w[k], w[k + 1], w[k + kShift - kWords]);
  w[kWords - 1] = twist(w[kWords - 1], w[0], w[kShift - 1]);
  s->nextIndex = 0;
}

// Words are tempered on the way out and the stored state stays untempered. A zero result is
// returned like any other value, unlike in the 32-bit families.
uint64_t next64mt(void* st) {
  auto* s = static_cast<Mt64*>(st);
  if (s->nextIndex >= kWords) regenerate(s);
  uint64_t x = s->words[s->nextIndex++];
  x ^= (x >> 29) & 0x5555555555555555ull;
  x ^= (x << 17) & 0x71D67FFFEDA60000ull;
  x ^= (x << 37) & 0xFFF7EEE000000000ull;
  x ^= x >> 43;
  return x;
}

// Adding the index keeps the words from staying zero: even seed 0 gives words[1] = 1. Setting
// nextIndex to kWords makes the first draw regenerate before it reads a word.
void init(Mt64* s, uint64_t seed) {
  s->words[0] = seed;
  for (int i = 1; i < kWords; ++i)
    s->words[i] = 6364136223846793005ull * (s->words[i - 1] ^ (s->words[i - 1] >> 62)) + static_cast<uint64_t>(i);
  s->nextIndex = kWords;
}

// Seed 0 asks for the default seed. The result is 1 here and 2 from the slot of the generator's
// own width.
uint32_t seed32mt64(void* st, uint32_t seed) {
  init(static_cast<Mt64*>(st), seed != 0 ? seed : zvnrseed64());
  return 1;
}
uint32_t seed64mt64(void* st, uint64_t seed) {
  init(static_cast<Mt64*>(st), seed != 0 ? seed : zvnrseed64());
  return 2;
}
uint32_t seedDoublemt64(void* st, double x) {
  // The default seed is taken whole here, not through a double.
  if (isMissing(x) || !(x > 0.0))
    init(static_cast<Mt64*>(st), zvnrseed64());
  else
    init(static_cast<Mt64*>(st), doubleSeed64(x));
  return 1;
}

// Each word is hashed with its own old value as hash seed, so the state must be seeded first. The
// index in the key sets equal words apart, and the tag keeps stream 5 distinct from position 5.
// nextIndex is not touched.
void rehash(Mt64* s, uint64_t tag, uint64_t n) {
  for (int i = 0; i < kWords; ++i) {
    uint64_t key[3] = {static_cast<uint64_t>(i), tag, n};
    s->words[i] = zvnrmurmur64(key, 3, s->words[i]);
  }
}
uint32_t stream64mt64(void* st, uint64_t n) {
  if (n == 0) return 0;
  rehash(static_cast<Mt64*>(st), kStreamTag, n);
  return 2;
}
uint32_t stream32mt64(void* st, uint32_t n) { return stream64mt64(st, n) != 0 ? 1 : 0; }
uint32_t streamDoublemt64(void* st, double x) {
  if (isMissing(x) || x == 0.0) return 0;
  uint64_t n = doubleStream(x, 64);
  if (n == 0) return 0;
  rehash(static_cast<Mt64*>(st), kStreamTag, n);
  return 1;
}
// Position 0 leaves the seeded state as it is but still reports 2, whereas stream 0 reports 0.
uint32_t position64mt64(void* st, uint64_t p) {
  if (p != 0) rehash(static_cast<Mt64*>(st), kPositionTag, p);
  return 2;
}
uint32_t position32mt64(void* st, uint32_t p) {
  position64mt64(st, p);
  return 1;
}

uint64_t sizemt64() {
  zvnrmsg(1, kZvnrMsgStateSize, "MT64", 2504);
  return 2504;
}

}  // namespace

// The key covers the 312 words without the index, while the dumps cover the whole 2504 bytes: 313
// words of 64 bits or 626 of 32.
void installmt64(ZvnrMethod* m) {
  installbase(m, "MT64", "64-bit Mersenne Twister");
  m->keyBytes = 2496;
  m->keyBits = 19968;
  m->outputBits = 64;
  m->capabilities = 0x1157;
  m->seedLimit = UINT64_MAX;
  m->streamLimit = UINT64_MAX;
  m->stateSize = sizemt64;
  m->dump32 = dump32<626>;
  m->dump64 = dump64<313>;
  m->seedBytes = seedBytesMt;
  m->seed32 = seed32mt64;
  m->seed64 = seed64mt64;
  m->seedDouble = seedDoublemt64;
  m->stream32 = stream32mt64;
  m->stream64 = stream64mt64;
  m->streamDouble = streamDoublemt64;
  m->position32 = position32mt64;
  m->position64 = position64mt64;
  m->next64 = next64mt;
  m->next32 = high32<next64mt>;
  fill64<next64mt>(m);
}

}  // namespace omb::zvnr
