// Default seeds and their sources (the seed option, RDRAND, the clock), the
// mapping of double seeds onto integer seed ranges, the MurmurHash3 functions
// the families spread their states with, and the legacy multiplicative
// congruential generator with its normal deviate and clock-seeded step.
#include <cmath>
#include <cstring>

#include "rng/core/common.h"
#include "rng/core/host.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace omb {
namespace {

using zvnr::host;

constexpr uint32_t kModulus = 0x7FFFFFFFu;       // 2^31 - 1
constexpr uint64_t kMultiplier = 397204094u;
constexpr long kClockReadings = 10000000;        // readings while waiting for a tick
constexpr int kRdrandRetries = 10;               // hardware retries before giving up
const char16_t kSeedOption[] = u"zvbug.RNGSEED";

double seedoption() { return zvnrdget(kSeedOption, 13, 0.0); }

// Truncation toward zero to 64 bits; values of 2^63 and more keep their top
// bit, negative values give their two's complement.
uint64_t truncu64(double v) {
  if (!(v == v) || zvnr::isMissing(v)) return 0;
  if (v >= zvnr::kTwo64) return UINT64_MAX;
  if (v >= 9223372036854775808.0) return static_cast<uint64_t>(v);
  if (v <= -9223372036854775808.0) return 0x8000000000000000ull;
  return static_cast<uint64_t>(static_cast<int64_t>(v));
}

// Waits for the clock to tick; returns the new reading (the last one when it
// never ticks) and the old one through `before`.
double waittick(double* before) {
  double t0 = zvnrclock();
  double t = t0;
  for (long i = 0; i < kClockReadings && t == t0; ++i) t = zvnrclock();
  *before = t0;
  return t;
}

uint64_t steprcg(uint64_t s) {
  uint64_t p = s * kMultiplier;
  uint64_t r = (p >> 31) + (p & kModulus);
  if (r >= kModulus) r -= kModulus;
  return r;
}

#if defined(__x86_64__)
__attribute__((target("rdrnd"))) bool rdrand64(unsigned long long* w) { return _rdrand64_step(w) != 0; }
__attribute__((target("rdrnd"))) bool rdrand32(unsigned int* w) { return _rdrand32_step(w) != 0; }
#else
bool rdrand64(unsigned long long* w) { *w = 0; return false; }
bool rdrand32(unsigned int* w) { *w = 0; return false; }
#endif

inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
inline uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

}  // namespace

uint32_t zvnrretzero() { return 0; }

double zvnrclock() {
  const auto& h = host();
  double a = 0.0, b = 0.0;
  h.elapsed(h.context, &a, &b);
  return a - b;
}

double zvnrclockraw(double* negatedSecond) {
  const auto& h = host();
  double a = 0.0, b = 0.0;
  h.elapsed(h.context, &a, &b);
  if (negatedSecond != nullptr) *negatedSecond = -b;
  return a;
}

int zvnrrdrandok() {
  const auto& h = host();
  return h.rdrandFlag(h.context) != 0 ? 1 : 0;
}

// The hardware may fail transiently; a bounded number of retries is the
// documented remedy.  A word that never comes is returned as 0.
uint32_t zvnrrdrand32() {
  unsigned int w = 0;
  for (int i = 0; i < kRdrandRetries; ++i)
    if (rdrand32(&w)) return w;
  return 0;
}

uint64_t zvnrrdrand64() {
  unsigned long long w = 0;
  for (int i = 0; i < kRdrandRetries; ++i)
    if (rdrand64(&w)) return w;
  return 0;
}

double zvnrrdrandu() { return zvnr::u64todouble(zvnrrdrand64()) * zvnr::kTwoM64; }

uint64_t zvnrclockseed64() {
  double before;
  double t = waittick(&before);
  const auto& h = host();
  uint64_t w = truncu64(t * 1e9) + h.processWord(h.context) + 2 * h.taskWord(h.context) + 1;
  return zvnrmix64(w);
}

uint32_t zvnrclockseed32() {
  double t0;
  double t = waittick(&t0);
  double d = t - t0;
  double q = d != 0.0 ? (1.0000000000000009 * t) / d : t;
  uint32_t w = static_cast<uint32_t>(truncu64(std::fmod(q, zvnr::kTwo32)));
  return w == 0 ? 1u : w;
}

uint64_t zvnrseed64() {
  uint64_t v = truncu64(seedoption());
  if (v != 0) return v;
  uint64_t w = 0;
  if (zvnrrdrandok()) w = zvnrrdrand64();
  if (w == 0) w = zvnrclockseed64();
  return w <= 2048 ? w : w >> 11;
}

uint32_t zvnrseed31() {
  uint32_t v = static_cast<uint32_t>(truncu64(seedoption()));
  if (v != 0) return v;
  uint32_t w = 0;
  if (zvnrrdrandok()) w = zvnrrdrand32();
  if (w == 0) w = zvnrclockseed32();
  w &= 0x7FFFFFFFu;
  // A hardware word whose low 31 bits are all zero would give a zero default
  // seed, from which the multiplicative generator never leaves 0.
  if (w == 0x7FFFFFFFu || w == 0) w = 1;
  return w;
}

double zvnrseedmap(double x, uint64_t limit) {
  if (zvnr::isMissing(x) || !(x > 0.0) || std::isinf(x)) return 0.0;
  if (x < zvnr::kTwo64 && x == std::floor(x) && static_cast<uint64_t>(x) <= limit) return x;
  uint64_t lim = static_cast<double>(limit) > 9007199254740992.0 ? (1ull << 53) : limit;
  int e = 0;
  double m = std::frexp(x, &e);
  double r = std::floor((m - 0.5) * 2.0 * static_cast<double>(lim - 2) + 1.0);
  if (r < 1.0 || r > static_cast<double>(lim))
    zvnrmsg(4, kZvnrMsgSeedMapRange, x, static_cast<double>(lim), r);
  return r;
}

uint64_t zvnrmix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

uint32_t zvnrmix32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x85ebca6bu;
  x ^= x >> 13;
  x *= 0xc2b2ae35u;
  x ^= x >> 16;
  return x;
}

uint32_t zvnrmurmur32(const void* key, int32_t length, uint32_t seed) {
  const uint8_t* data = static_cast<const uint8_t*>(key);
  const int32_t blocks = length / 4;
  uint32_t h1 = seed;
  const uint32_t c1 = 0xcc9e2d51u, c2 = 0x1b873593u;
  for (int32_t i = 0; i < blocks; ++i) {
    uint32_t k1;
    std::memcpy(&k1, data + 4 * i, 4);
    k1 *= c1;
    k1 = rotl32(k1, 15);
    k1 *= c2;
    h1 ^= k1;
    h1 = rotl32(h1, 13);
    h1 = h1 * 5 + 0xe6546b64u;
  }
  const uint8_t* tail = data + 4 * blocks;
  uint32_t k1 = 0;
  switch (length & 3) {
    case 3: k1 ^= static_cast<uint32_t>(tail[2]) << 16; [[fallthrough]];
    case 2: k1 ^= static_cast<uint32_t>(tail[1]) << 8; [[fallthrough]];
    case 1:
      k1 ^= tail[0];
      k1 *= c1;
      k1 = rotl32(k1, 15);
      k1 *= c2;
      h1 ^= k1;
  }
  h1 ^= static_cast<uint32_t>(length);
  return zvnrmix32(h1);
}

void zvnrmurmur128(const uint64_t* words, int32_t count, uint64_t seed, uint64_t out[2]) {
  const uint64_t c1 = 0x87c37b91114253d5ull, c2 = 0x4cf5ad432745937full;
  uint64_t h1 = seed, h2 = seed;
  int32_t pairs = (count + 1) / 2;
  for (int32_t i = 0; i < pairs; ++i) {
    uint64_t k1 = words[2 * i];
    // An odd count pads the last pair with the finalised seed.
    uint64_t k2 = (2 * i + 1 < count) ? words[2 * i + 1] : zvnrmix64(seed);
    k1 *= c1;
    k1 = rotl64(k1, 31);
    k1 *= c2;
    h1 ^= k1;
    h1 = rotl64(h1, 27);
    h1 += h2;
    h1 = h1 * 5 + 0x52dce729;
    k2 *= c2;
    k2 = rotl64(k2, 33);
    k2 *= c1;
    h2 ^= k2;
    h2 = rotl64(h2, 31);
    h2 += h1;
    h2 = h2 * 5 + 0x38495ab5;
  }
  uint64_t len = static_cast<uint64_t>(pairs) * 16;
  h1 ^= len;
  h2 ^= len;
  h1 += h2;
  h2 += h1;
  h1 = zvnrmix64(h1);
  h2 = zvnrmix64(h2);
  h1 += h2;
  h2 += h1;
  out[0] = h1;
  out[1] = h2;
}

uint64_t zvnrmurmur64(const uint64_t* words, int32_t count, uint64_t seed) {
  uint64_t out[2];
  zvnrmurmur128(words, count, seed, out);
  return out[0] ^ out[1];
}

double zvnrranmcg(uint32_t* state) {
  uint32_t s = static_cast<uint32_t>(steprcg(*state));
  *state = s;
  return s / 2147483647.0;
}

// A state that is 0 modulo 2^31 - 1 stays 0 and would give log(0); it is
// restarted at 1 so that every deviate is finite.
double zvnrranmcgnorm(uint32_t* state) {
  if (*state % kModulus == 0) *state = 1;
  double u1 = zvnrranmcg(state);
  double u2 = zvnrranmcg(state);
  return std::cos(6.283185307179586 * u2) * std::sqrt(-2.0 * std::log(u1));
}

uint64_t zvnrlehmer(uint64_t* slot) {
  uint64_t s = *slot & 0xFFFFFFFFu;
  for (long i = 0; s == 0 && i < kClockReadings; ++i)
    s = truncu64(zvnrclockraw(nullptr) * 100.0) & 0xFFFFFFFFu;
  if (s == 0) s = 1;  // a clock that reads 0 throughout
  s = steprcg(s);
  *slot = s;
  return s;
}

}  // namespace omb
