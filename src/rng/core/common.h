// Routines shared by the random-number library's files: text helpers, the
// missing value, the uniform conversions (templated on a family's step so that
// each family gets its own inlined copy), state dumps, shared seeders and the
// family installers.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "rng/rng.h"

namespace omb::zvnr {

// ---------------------------------------------------------------------------
// Missing values: top 16 bits all ones, the next byte the code.
inline constexpr uint64_t kMissingBits = 0xFFFFD10000000000ull;  // the standard missing value
inline double missingValue() { return std::bit_cast<double>(kMissingBits); }
inline bool isMissing(double x) { return (std::bit_cast<uint64_t>(x) >> 48) == 0xFFFFu; }

inline constexpr double kTwoM32 = 2.3283064365386963e-10;   // 2^-32
inline constexpr double kTwoM53 = 1.1102230246251565e-16;   // 2^-53
inline constexpr double kTwoM64 = 5.421010862427522e-20;    // 2^-64
inline constexpr double kTwo32 = 4294967296.0;
inline constexpr double kTwo64 = 18446744073709551616.0;
// Redraws of the open conversions before they give up.
inline constexpr int kOpenDrawLimit = 99;

// ---------------------------------------------------------------------------
// UTF-16 text helpers (ASCII case mapping is all that names and keywords need).
inline int64_t u16len(const char16_t* s) {
  int64_t n = 0;
  if (s != nullptr)
    while (s[n] != 0) ++n;
  return n;
}
inline char16_t u16upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }
inline bool u16equalnocase(const char16_t* a, int64_t na, const char16_t* b, int64_t nb) {
  if (na != nb) return false;
  for (int64_t i = 0; i < na; ++i)
    if (u16upper(a[i]) != u16upper(b[i])) return false;
  return true;
}
// UTF-16 to UTF-8 for message inserts and printed lines; writes a terminated
// string into `out` (capacity `cap`) and returns its length.
int64_t u16toutf8(const char16_t* s, int64_t n, char* out, int64_t cap);

// Issues a numbered message past the gate (no severity, threshold or limit).
uint32_t issuedirect(int level, uint32_t number, ...);
// Writes one printf-formatted line at `level` to the default message object.
void printline(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ---------------------------------------------------------------------------
// Uniform conversions on one family's step.  `Next32` / `Next64` are the
// family's raw steps; each instantiation inlines them.
using Next32Fn = uint32_t (*)(void*);
using Next64Fn = uint64_t (*)(void*);

inline double u64todouble(uint64_t w) { return static_cast<double>(w); }  // rounds to nearest

template <Next32Fn Next>
double uniform32Open(void* s) {
  for (int draws = 0; draws < kOpenDrawLimit; ++draws) {
    uint32_t w = Next(s);
    if (w != 0) return w * kTwoM32;
  }
  return 0.0;
}
template <Next32Fn Next>
double uniform32Mid(void* s) { return (Next(s) + 0.5) * kTwoM32; }
template <Next32Fn Next>
double uniform32OpenClosed(void* s) { return (static_cast<double>(Next(s)) + 1.0) * kTwoM32; }
template <Next32Fn Next>
double uniform32ClosedOpen(void* s) { return Next(s) * kTwoM32; }
template <Next32Fn Next>
double uniform32Closed(void* s) {
  uint32_t w = Next(s);
  return (static_cast<double>(w & ~1u) + 2.0 * (w & 1u)) * kTwoM32;
}

template <Next64Fn Next>
double uniform53Open(void* s) {
  for (int draws = 0; draws < kOpenDrawLimit; ++draws) {
    uint64_t v = Next(s) >> 11;
    if (v != 0) return static_cast<double>(v) * kTwoM53;
  }
  return 0.0;
}
template <Next64Fn Next>
double uniform53Odd(void* s) { return static_cast<double>((Next(s) >> 11) | 1u) * kTwoM53; }
template <Next64Fn Next>
double uniform53OpenClosed(void* s) { return static_cast<double>((Next(s) >> 11) + 1u) * kTwoM53; }
template <Next64Fn Next>
double uniform53ClosedOpen(void* s) { return static_cast<double>(Next(s) >> 11) * kTwoM53; }
template <Next64Fn Next>
double uniform53Closed(void* s) {
  uint64_t w = Next(s);
  return 2.0 * static_cast<double>((w >> 12) + ((w >> 11) & 1u)) * kTwoM53;
}
// Redraws while the word is 0 or converts to 1.0.  A generator stuck in such a
// state (a zero key, a zero increment) would never satisfy the test; after
// kOpenDrawLimit draws the result is 0.0, as for the other open conversions,
// and the variates treat it as an exhausted source.
template <Next64Fn Next>
double uniform64Open(void* s) {
  for (int draws = 0; draws < kOpenDrawLimit; ++draws) {
    uint64_t w = Next(s);
    if (w == 0) continue;
    double u = u64todouble(w) * kTwoM64;
    if (u < 1.0) return u;
  }
  return 0.0;
}
inline constexpr uint64_t kFoldFrom = 0xFFFFFFFFFFFFFC00ull;  // 2^64 - 1024
template <Next64Fn Next>
double uniform64OpenFolded(void* s) {
  uint64_t v = Next(s) | 1u;
  if (v >= kFoldFrom) v <<= 54;
  return u64todouble(v) * kTwoM64;
}
template <Next64Fn Next>
double uniform64OpenClosed(void* s) { return (u64todouble(Next(s)) + 1.0) * kTwoM64; }
template <Next64Fn Next>
double uniform64ClosedOpen(void* s) {
  uint64_t v = Next(s);
  if (v >= kFoldFrom) v <<= 54;
  return u64todouble(v) * kTwoM64;
}
template <Next64Fn Next>
double uniform64Closed(void* s) { return u64todouble(Next(s)) * kTwoM64; }
template <Next64Fn Next>
double uniformFull(void* s) {
  int e = -64;
  uint64_t w = Next(s);
  while (w == 0) {
    e -= 64;
    if (e < -1074) return 0.0;
    w = Next(s);
  }
  int k = std::countl_zero(w);
  if (k > 0) {
    uint64_t u = Next(s);
    w = (w << k) | (u >> (64 - k));
    e -= k;
  }
  return std::ldexp(u64todouble(w | 1u), e);
}

// Fills the five 32-bit conversions; `uniform` = open, `uniformScaled` = closed-open.
template <Next32Fn Next>
void fill32(ZvnrMethod* m) {
  m->uniform32Open = uniform32Open<Next>;
  m->uniform32Mid = uniform32Mid<Next>;
  m->uniform32OpenClosed = uniform32OpenClosed<Next>;
  m->uniform32ClosedOpen = uniform32ClosedOpen<Next>;
  m->uniform32Closed = uniform32Closed<Next>;
  m->uniform = m->uniform32Open;
  m->uniformScaled = m->uniform32ClosedOpen;
}
// Fills the ten 53- and 64-bit conversions and uniformFull; `uniform` = 64-bit
// open, `uniformScaled` = 64-bit closed.
template <Next64Fn Next>
void fill64(ZvnrMethod* m) {
  m->uniform53Open = uniform53Open<Next>;
  m->uniform53Odd = uniform53Odd<Next>;
  m->uniform53OpenClosed = uniform53OpenClosed<Next>;
  m->uniform53ClosedOpen = uniform53ClosedOpen<Next>;
  m->uniform53Closed = uniform53Closed<Next>;
  m->uniform64Open = uniform64Open<Next>;
  m->uniform64OpenFolded = uniform64OpenFolded<Next>;
  m->uniform64OpenClosed = uniform64OpenClosed<Next>;
  m->uniform64ClosedOpen = uniform64ClosedOpen<Next>;
  m->uniform64Closed = uniform64Closed<Next>;
  m->uniformFull = uniformFull<Next>;
  m->uniform = m->uniform64Open;
  m->uniformScaled = m->uniform64Closed;
}

// Top 32 bits of a 64-bit step; two 32-bit steps, the first in the high half.
template <Next64Fn Next>
uint32_t high32(void* s) { return static_cast<uint32_t>(Next(s) >> 32); }
template <Next32Fn Next>
uint64_t pair64(void* s) {
  uint64_t first = Next(s);
  return (first << 32) | Next(s);
}

// ---------------------------------------------------------------------------
// State dumps: `words` words of the state, at most `count` of them.
void dumpwords64(const void* state, int64_t words, int64_t count);
void dumpwords32(const void* state, int64_t words, int64_t count);
template <int64_t Words>
void dump64(void* s, int64_t count) { dumpwords64(s, Words, count); }
template <int64_t Words>
void dump32(void* s, int64_t count) { dumpwords32(s, Words, count); }
void dumpnone(void* s, int64_t count);

// ---------------------------------------------------------------------------
// Shared seeders and fillers.
uint32_t retzero32(void* s, uint32_t v);
uint32_t retzero64(void* s, uint64_t v);
uint32_t streamDoubleNone(void* s, double v);
uint32_t seedBytesNone(void* s, const uint8_t* bytes, int64_t length, uint32_t flags);
// Key rule over `words` 64-bit words at the start of the state.
uint32_t seedByteWords(void* s, int64_t words, const uint8_t* bytes, int64_t length, uint32_t flags);
uint32_t seedBytesWord64(void* s, const uint8_t* bytes, int64_t length, uint32_t flags);
uint32_t seed32Word64(void* s, uint32_t seed);
uint32_t seed64Word64(void* s, uint64_t seed);
uint32_t seed32Word32(void* s, uint32_t seed);
uint32_t seed64Word32(void* s, uint64_t seed);
uint32_t seedDoubleWord32(void* s, double seed);
// Seed value for the 64-bit `seedDouble` slots: missing or <= 0 takes the
// default seed (through a double), else the mapped seed.
uint64_t doubleSeed64(double d);
uint32_t doubleSeed32(double d);
// Stream value of a `streamDouble` slot: fmod(d, 2^bits) as an unsigned integer.
uint64_t doubleStream(double d, int bits);

// Common start of every installer: clears the descriptor, writes names and
// description, issues the installed note.
void installbase(ZvnrMethod* m, const char* name, const char* description);

// Family installers.
void installxor64(ZvnrMethod* m);
void installxor128(ZvnrMethod* m);
void installxor1024(ZvnrMethod* m);
void installxor4096(ZvnrMethod* m);
void installxorgens(ZvnrMethod* m);
void installrdrand(ZvnrMethod* m);
void installpcg32i(ZvnrMethod* m);
void installpcg64i(ZvnrMethod* m);
void installfry2x64(ZvnrMethod* m);
void installfry2x32(ZvnrMethod* m);
void installfry4x64(ZvnrMethod* m);
void installsubkey32(ZvnrMethod* m);
void installsubkey64(ZvnrMethod* m);
void installranmcg(ZvnrMethod* m);
void installmh3(ZvnrMethod* m);
void installmt1998(ZvnrMethod* m);
void installmt32(ZvnrMethod* m);
void installmthybrid(ZvnrMethod* m);
void installmt64(ZvnrMethod* m);
uint32_t seedBytesMt(void* s, const uint8_t* bytes, int64_t length, uint32_t flags);

// Threefry blocks (used by the family and by tests against a reference).
void fry2x64block(const uint64_t counter[2], const uint64_t key[2], uint64_t out[2]);
void fry2x32block(const uint32_t counter[2], const uint32_t key[2], uint32_t out[2]);
void fry4x64block(const uint64_t counter[4], const uint64_t key[4], uint64_t out[4]);

// Resets the variate caches (called by the reseed).
void resetvariatecaches(ZvnrStream* stream);
// Installs the forty variate entries.
void installvariates(ZvnrStream* stream);

}  // namespace omb::zvnr
