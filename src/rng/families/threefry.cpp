// Threefry counter-based families FRY2X64, FRY2X32 and FRY4X64: each output
// block is the 20-round Threefry block function of a block counter under a
// key.  The seed makes the key, the stream number is mixed into key word 1,
// the position replaces counter word 1 (two-word families) or is mixed into
// key word 2 (FRY4X64); a seek places the state at any output index.
#include <cstring>

#include "rng/core/common.h"

namespace omb::zvnr {
namespace {

// Turns a counter and a key into random words: draw hands out a cached block word by word,
// computes a new one when blockIndex is 0 and steps the counter after the last word. Seeding
// clears the whole state, so stream and position have to be set after it. Both change only key or
// counter, not the cached block, so a change made in mid-block shows from the next block on. A
// seek sets the counter and refills the cache itself where needed.
template <class W, int N>
struct FryState {
  W counter[N];
  W key[N];
  W block[N];
  // Next word of block to hand out, 0 .. N-1 between draws; 0 means that the cache holds nothing
  // usable. Having type W keeps the state free of padding.
  W blockIndex;
};
using Fry2x64 = FryState<uint64_t, 2>;
using Fry2x32 = FryState<uint32_t, 2>;
using Fry4x64 = FryState<uint64_t, 4>;
// The size functions and the dump word counts below repeat these sizes as literals: 7 words of 8
// bytes, 7 of 4 and 13 of 8.
static_assert(sizeof(Fry2x64) == 56 && sizeof(Fry2x32) == 28 && sizeof(Fry4x64) == 104, "state sizes");

// r must lie in 1 .. 63 (1 .. 31 for the 32-bit overload), since a shift by the full width is
// undefined; the rotation tables below keep to that.
inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
inline uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// Overloads on the state type let draw and seekto stay generic.
inline void block(const Fry2x64& s, uint64_t* out) { fry2x64block(s.counter, s.key, out); }
inline void block(const Fry2x32& s, uint32_t* out) { fry2x32block(s.counter, s.key, out); }
inline void block(const Fry4x64& s, uint64_t* out) { fry4x64block(s.counter, s.key, out); }

// One draw: a new block when the index is 0; the counter steps once the
// block's last word has been handed out.
template <class S, class W, int N>
inline W draw(void* st) {
  auto* s = static_cast<S*>(st);
  if (s->blockIndex == 0) block(*s, s->block);
  W w = s->block[s->blockIndex];
  // The counter moves only after the last word, so while a block is partly used the counter still
  // names that block.
  if (++s->blockIndex == static_cast<W>(N)) {
    s->blockIndex = 0;
    // Carries into the next word only when the current one wraps to 0: {0xFFFFFFFF, 7} becomes {0,
    // 8}.
    for (int i = 0; i < N; ++i)
      if (++s->counter[i] != 0) break;
  }
  return w;
}
uint64_t next64fry2x64(void* st) { return draw<Fry2x64, uint64_t, 2>(st); }
uint64_t next64fry4x64(void* st) { return draw<Fry4x64, uint64_t, 4>(st); }
uint32_t next32fry2x32(void* st) { return draw<Fry2x32, uint32_t, 2>(st); }

// ---- seeding ----
template <class S, int N>
void seed64words(S* s, uint64_t seed) {
  // Also drops the cached block and any stream or position set before.
  std::memset(s, 0, sizeof *s);
  s->key[0] = seed;
  for (int i = 1; i < N; ++i) s->key[i] = zvnrmix64(seed + static_cast<uint64_t>(i));
  // The first block uses counter 1, the state that a seek to index N gives: for two words, index 2
  // means counter 1, word 0.
  s->counter[0] = 1;
}
void seed32words(Fry2x32* s, uint32_t seed) {
  std::memset(s, 0, sizeof *s);
  s->key[0] = seed;
  s->key[1] = zvnrmix32(seed + 1u);
  s->counter[0] = 1;
}

// Seed 0 is replaced by a value from zvnrseed64. The result 1 marks a seed converted to the
// family's width, where seed64fry64 returns 2 for one taken as it is.
template <class S, int N>
uint32_t seed32fry64(void* st, uint32_t seed) {
  seed64words<S, N>(static_cast<S*>(st), seed != 0 ? seed : zvnrseed64());
  return 1;
}
template <class S, int N>
uint32_t seed64fry64(void* st, uint64_t seed) {
  seed64words<S, N>(static_cast<S*>(st), seed != 0 ? seed : zvnrseed64());
  return 2;
}
// Has no zero test of its own; what a zero or missing seed becomes is left to doubleSeed64.
template <class S, int N>
uint32_t seedDoublefry64(void* st, double seed) {
  seed64words<S, N>(static_cast<S*>(st), doubleSeed64(seed));
  return 1;
}
uint32_t seed32fry2x32(void* st, uint32_t seed) {
  seed32words(static_cast<Fry2x32*>(st), seed != 0 ? seed : zvnrseed31());
  return 2;
}
// Folds the halves together so that both reach the key: 0x0000000500000003 seeds with 6. The zero
// test looks at the seed before folding.
uint32_t seed64fry2x32(void* st, uint64_t seed) {
  // A non-zero seed that folds to 0 is used as 0.
  seed32words(static_cast<Fry2x32*>(st), seed != 0 ? static_cast<uint32_t>(seed ^ (seed >> 32)) : zvnrseed31());
  return 1;
}
uint32_t seedDoublefry2x32(void* st, double seed) {
  seed32words(static_cast<Fry2x32*>(st), doubleSeed32(seed));
  return 1;
}

// ---- streams: mixed into key word 1 ----
template <class S>
uint32_t stream64fry64(void* st, uint64_t n) {
  if (n == 0) return 0;
  // XOR makes calls add up: a second stream number mixes with the first, and the same number twice
  // restores the key. Seed again before choosing another stream.
  static_cast<S*>(st)->key[1] ^= zvnrmix64(n);
  return 2;
}
template <class S>
uint32_t stream32fry64(void* st, uint32_t n) { return stream64fry64<S>(st, n) != 0 ? 1 : 0; }
template <class S>
uint32_t streamDoublefry64(void* st, double d) {
  if (isMissing(d) || d == 0.0) return 0;
  return stream64fry64<S>(st, doubleStream(d, 64)) != 0 ? 1 : 0;
}
uint32_t stream32fry2x32(void* st, uint32_t n) {
  if (n == 0) return 0;
  static_cast<Fry2x32*>(st)->key[1] ^= zvnrmix32(n);
  return 2;
}
// Only the low 32 bits count, so 2^32 acts like stream 0: the key stays and the result is 0.
uint32_t stream64fry2x32(void* st, uint64_t n) { return stream32fry2x32(st, static_cast<uint32_t>(n)) != 0 ? 1 : 0; }
uint32_t streamDoublefry2x32(void* st, double d) {
  if (isMissing(d) || d == 0.0) return 0;
  return stream32fry2x32(st, static_cast<uint32_t>(doubleStream(d, 32))) != 0 ? 1 : 0;
}

// ---- positions ----
uint32_t position64fry2x64(void* st, uint64_t p) {
  if (p == 0) return 0;
  // Assigned, not XORed, so the latest position replaces an earlier one. This is also the word
  // that a carry out of counter[0] steps.
  static_cast<Fry2x64*>(st)->counter[1] = zvnrmix64(p);
  return 2;
}
uint32_t position32fry2x64(void* st, uint32_t p) { return position64fry2x64(st, p) != 0 ? 1 : 0; }
uint32_t position32fry2x32(void* st, uint32_t p) {
  if (p == 0) return 0;
  static_cast<Fry2x32*>(st)->counter[1] = zvnrmix32(p);
  return 2;
}
uint32_t position64fry2x32(void* st, uint64_t p) { return position32fry2x32(st, static_cast<uint32_t>(p)) != 0 ? 1 : 0; }
// All four counter words belong to the block count here, so the position goes into the key; as
// with streams, repeated calls combine.
uint32_t position64fry4x64(void* st, uint64_t p) {
  if (p == 0) return 0;
  static_cast<Fry4x64*>(st)->key[2] ^= zvnrmix64(p);
  return 2;
}
uint32_t position32fry4x64(void* st, uint32_t p) { return position64fry4x64(st, p) != 0 ? 1 : 0; }

// ---- seek to an output index ----
template <class S, class W, int N>
void seekto(S* s, uint64_t index) {
  // Index 7 with N = 4 gives counter 1 and word 3. The other counter words and the key stay as
  // they are.
  s->counter[0] = static_cast<W>(index / N);
  s->blockIndex = static_cast<W>(index % N);
  // draw computes a block only at word 0, so a seek into the middle has to fill the cache here.
  if (s->blockIndex != 0) block(*s, s->block);
}
uint32_t seek64fry2x64(void* st, uint64_t i) {
  seekto<Fry2x64, uint64_t, 2>(static_cast<Fry2x64*>(st), i);
  return 2;
}
uint32_t seek64fry4x64(void* st, uint64_t i) {
  seekto<Fry4x64, uint64_t, 4>(static_cast<Fry4x64*>(st), i);
  return 2;
}
uint32_t seek32fry2x32(void* st, uint32_t i) {
  seekto<Fry2x32, uint32_t, 2>(static_cast<Fry2x32*>(st), i);
  return 2;
}

// Fixes the word count at compile time so that the function fits the method table's seedBytes
// slot.
template <int64_t Words>
uint32_t seedBytesfry(void* st, const uint8_t* bytes, int64_t length, uint32_t flags) {
  return seedByteWords(st, Words, bytes, length, flags);
}

uint64_t size2x64() {
  zvnrmsg(1, kZvnrMsgStateSize, "FRY2X64", 56);
  return 56;
}
uint64_t size2x32() {
  zvnrmsg(1, kZvnrMsgStateSize, "FRY2X32", 28);
  return 28;
}
uint64_t size4x64() {
  zvnrmsg(1, kZvnrMsgStateSize, "FRY4X64", 104);
  return 104;
}

void fields(ZvnrMethod* m, uint64_t keyBytes, uint32_t bits, uint64_t caps, uint64_t limit) {
  m->keyBytes = keyBytes;
  m->keyBits = static_cast<uint32_t>(keyBytes * 8);
  m->outputBits = bits;
  m->capabilities = caps;
  m->seedLimit = limit;
  m->streamLimit = limit;
}

}  // namespace

void fry2x64block(const uint64_t counter[2], const uint64_t key[2], uint64_t out[2]) {
  static constexpr int kRot[8] = {16, 42, 12, 31, 16, 32, 24, 21};
  // The third word ties the key words together by XOR with a fixed constant; the injections below
  // cycle through all three.
  const uint64_t ks[3] = {key[0], key[1], 0x1BD11BDAA9FC1A22ull ^ key[0] ^ key[1]};
  uint64_t x0 = counter[0] + ks[0], x1 = counter[1] + ks[1];
  // Unrolled whole, so that every rotation is a constant and the key
  // injections fall between the rounds without a test.
#pragma GCC unroll 20
  for (int r = 0; r < 20; ++r) {
    x0 += x1;
    x1 = rotl(x1, kRot[r % 8]);
    x1 ^= x0;
    if (r % 4 == 3) {
      // Injections 1 .. 5 follow rounds 3, 7, 11, 15 and 19. Adding i keeps them distinct although
      // the key words repeat: after round 7, i = 2 adds ks[2] to x0 and ks[0] + 2 to x1.
      const int i = (r + 1) / 4;
      x0 += ks[i % 3];
      x1 += ks[(i + 1) % 3] + static_cast<uint64_t>(i);
    }
  }
  out[0] = x0;
  out[1] = x1;
}

// The same scheme as fry2x64block on 32-bit words, with its own rotations and the upper half of
// the 64-bit constant.
void fry2x32block(const uint32_t counter[2], const uint32_t key[2], uint32_t out[2]) {
  static constexpr int kRot[8] = {13, 15, 26, 6, 17, 29, 16, 24};
  const uint32_t ks[3] = {key[0], key[1], 0x1BD11BDAu ^ key[0] ^ key[1]};
  uint32_t x0 = counter[0] + ks[0], x1 = counter[1] + ks[1];
  // Unrolled whole, so that every rotation is a constant and the key
  // injections fall between the rounds without a test.
#pragma GCC unroll 20
  for (int r = 0; r < 20; ++r) {
    x0 += x1;
    x1 = rotl(x1, kRot[r % 8]);
    x1 ^= x0;
    if (r % 4 == 3) {
      const int i = (r + 1) / 4;
      x0 += ks[i % 3];
      x1 += ks[(i + 1) % 3] + static_cast<uint32_t>(i);
    }
  }
  out[0] = x0;
  out[1] = x1;
}

void fry4x64block(const uint64_t counter[4], const uint64_t key[4], uint64_t out[4]) {
  static constexpr int kRot[8][2] = {{14, 16}, {52, 57}, {23, 40}, {5, 37}, {25, 33}, {46, 12}, {58, 22}, {32, 32}};
  const uint64_t ks[5] = {key[0], key[1], key[2], key[3],
                          0x1BD11BDAA9FC1A22ull ^ key[0] ^ key[1] ^ key[2] ^ key[3]};
  // Four named words rather than an array, so that they stay in registers.
  uint64_t x0 = counter[0] + ks[0], x1 = counter[1] + ks[1], x2 = counter[2] + ks[2], x3 = counter[3] + ks[3];
#pragma GCC unroll 20
  for (int r = 0; r < 20; ++r) {
    // Swapping the partners x1 and x3 in odd rounds replaces a permutation of the words.
    // Injections fall after odd rounds, when the words are back in their own places.
    if (r % 2 == 0) {
      x0 += x1;
      x1 = rotl(x1, kRot[r % 8][0]);
      x1 ^= x0;
      x2 += x3;
      x3 = rotl(x3, kRot[r % 8][1]);
      x3 ^= x2;
    } else {
      x0 += x3;
      x3 = rotl(x3, kRot[r % 8][0]);
      x3 ^= x0;
      x2 += x1;
      x1 = rotl(x1, kRot[r % 8][1]);
      x1 ^= x2;
    }
    if (r % 4 == 3) {
      const int i = (r + 1) / 4;
      x0 += ks[i % 5];
      x1 += ks[(i + 1) % 5];
      x2 += ks[(i + 2) % 5];
      x3 += ks[(i + 3) % 5] + static_cast<uint64_t>(i);
    }
  }
  out[0] = x0;
  out[1] = x1;
  out[2] = x2;
  out[3] = x3;
}

void installfry2x64(ZvnrMethod* m) {
  installbase(m, "FRY2X64", "64-bit Random123 2x64-bit Threefry");
  fields(m, 16, 64, 0x1557, UINT64_MAX);
  m->stateSize = size2x64;
  m->dump32 = dump32<14>;
  m->dump64 = dump64<7>;
  m->seedBytes = seedBytesfry<2>;
  m->seed32 = seed32fry64<Fry2x64, 2>;
  m->seed64 = seed64fry64<Fry2x64, 2>;
  m->seedDouble = seedDoublefry64<Fry2x64, 2>;
  m->stream32 = stream32fry64<Fry2x64>;
  m->stream64 = stream64fry64<Fry2x64>;
  m->streamDouble = streamDoublefry64<Fry2x64>;
  m->position32 = position32fry2x64;
  m->position64 = position64fry2x64;
  m->seek64 = seek64fry2x64;
  m->next64 = next64fry2x64;
  m->next32 = high32<next64fry2x64>;
  fill64<next64fry2x64>(m);
}

void installfry2x32(ZvnrMethod* m) {
  installbase(m, "FRY2X32", "32-bit Random123 2x32-bit Threefry");
  fields(m, 8, 32, 0xaaf, 0xFFFFFFFFu);
  m->stateSize = size2x32;
  // The 28-byte state holds seven 32-bit words but only three whole 64-bit ones.
  m->dump32 = dump32<7>;
  m->dump64 = dump64<3>;
  m->seedBytes = seedBytesWord64;
  m->seed32 = seed32fry2x32;
  m->seed64 = seed64fry2x32;
  m->seedDouble = seedDoublefry2x32;
  m->stream32 = stream32fry2x32;
  m->stream64 = stream64fry2x32;
  m->streamDouble = streamDoublefry2x32;
  m->position32 = position32fry2x32;
  m->position64 = position64fry2x32;
  m->seek32 = seek32fry2x32;
  m->next32 = next32fry2x32;
  m->next64 = pair64<next32fry2x32>;
  fill32<next32fry2x32>(m);
}

void installfry4x64(ZvnrMethod* m) {
  installbase(m, "FRY4X64", "64-bit Random123 4x64-bit Threefry");
  fields(m, 32, 64, 0x1557, UINT64_MAX);
  m->stateSize = size4x64;
  m->dump32 = dump32<26>;
  m->dump64 = dump64<13>;
  m->seedBytes = seedBytesfry<4>;
  m->seed32 = seed32fry64<Fry4x64, 4>;
  m->seed64 = seed64fry64<Fry4x64, 4>;
  m->seedDouble = seedDoublefry64<Fry4x64, 4>;
  m->stream32 = stream32fry64<Fry4x64>;
  m->stream64 = stream64fry64<Fry4x64>;
  m->streamDouble = streamDoublefry64<Fry4x64>;
  m->position32 = position32fry4x64;
  m->position64 = position64fry4x64;
  m->seek64 = seek64fry4x64;
  m->next64 = next64fry4x64;
  m->next32 = high32<next64fry4x64>;
  fill64<next64fry4x64>(m);
}

}  // namespace omb::zvnr
