// State dumps, the shared seeders and the common start of every installer.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "rng/core/common.h"
#include "rng/core/host.h"

namespace omb::zvnr {
namespace {

constexpr const char* kOmitted = "        Further elements omitted.";

// The index counts words, not bytes, and memcpy keeps the read valid when the state is not aligned
// to eight bytes. The value comes out in host byte order.
uint64_t word64(const void* state, int64_t i) {
  uint64_t w;
  std::memcpy(&w, static_cast<const uint8_t*>(state) + 8 * i, 8);
  return w;
}
uint32_t word32(const void* state, int64_t i) {
  uint32_t w;
  std::memcpy(&w, static_cast<const uint8_t*>(state) + 4 * i, 4);
  return w;
}

// Safe double to unsigned 64-bit conversion (clamped at the ends).
uint64_t tou64(double v) {
  // Written as a negated test so that a NaN also gives 0.
  if (!(v > 0.0)) return 0;
  // Converting a double of 2^64 or more to uint64_t is undefined, so it must be caught before the
  // cast.
  if (v >= kTwo64) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

}  // namespace

void dumpwords64(const void* state, int64_t words, int64_t count) {
  // A negative count becomes 0, so no rows are printed; the closing note still appears if the
  // state has words.
  int64_t n = std::max<int64_t>(0, std::min(count, words));
  int64_t i = 0;
  for (; i + 4 <= n; i += 4)
    printline(0, "   %3i: %16llx  %3i: %16llx  %3i: %16llx  %3i: %16llx", static_cast<int>(i),
              static_cast<unsigned long long>(word64(state, i)), static_cast<int>(i + 1),
              static_cast<unsigned long long>(word64(state, i + 1)), static_cast<int>(i + 2),
              static_cast<unsigned long long>(word64(state, i + 2)), static_cast<int>(i + 3),
              static_cast<unsigned long long>(word64(state, i + 3)));
  // Prints the last partial row. With n = 7 the loop prints words 0 to 3 and leaves i = 4, so case
  // 3 prints words 4 to 6.
  switch (n - i) {
    case 3:
      printline(0, "   %3i: %16llx  %3i: %16llx  %3i: %16llx", static_cast<int>(i),
                static_cast<unsigned long long>(word64(state, i)), static_cast<int>(i + 1),
                static_cast<unsigned long long>(word64(state, i + 1)), static_cast<int>(i + 2),
                static_cast<unsigned long long>(word64(state, i + 2)));
      break;
    case 2:
      printline(0, "   %3i: %16llx  %3i: %16llx", static_cast<int>(i), static_cast<unsigned long long>(word64(state, i)),
                static_cast<int>(i + 1), static_cast<unsigned long long>(word64(state, i + 1)));
      break;
    case 1:
      printline(0, "   %3i: %16llx", static_cast<int>(i), static_cast<unsigned long long>(word64(state, i)));
      break;
    default:
      break;
  }
  if (count < words) printline(0, "%s", kOmitted);
}

void dumpwords32(const void* state, int64_t words, int64_t count) {
  int64_t n = std::max<int64_t>(0, std::min(count, words));
  int64_t i = 0;
  for (; i + 4 <= n; i += 4)
    printline(0, "   %3i: %8x  %3i: %8x  %3i: %8x  %3i: %8x", static_cast<int>(i), word32(state, i),
              static_cast<int>(i + 1), word32(state, i + 1), static_cast<int>(i + 2), word32(state, i + 2),
              static_cast<int>(i + 3), word32(state, i + 3));
  switch (n - i) {
    case 3:
      printline(0, "   %3i: %8x  %3i: %8x  %3i: %8x", static_cast<int>(i), word32(state, i), static_cast<int>(i + 1),
                word32(state, i + 1), static_cast<int>(i + 2), word32(state, i + 2));
      break;
    case 2:
      printline(0, "   %3i: %8x  %3i: %8x", static_cast<int>(i), word32(state, i), static_cast<int>(i + 1),
                word32(state, i + 1));
      break;
    case 1:
      printline(0, "   %3i: %8x", static_cast<int>(i), word32(state, i));
      break;
    default:
      break;
  }
  if (count < words) printline(0, "%s", kOmitted);
}

void dumpnone(void*, int64_t) {}

uint32_t retzero32(void*, uint32_t) { return 0; }
uint32_t retzero64(void*, uint64_t) { return 0; }
uint32_t streamDoubleNone(void*, double) { return 0; }
uint32_t seedBytesNone(void*, const uint8_t*, int64_t length, uint32_t) { return length < 1 ? 0u : 0xFFFFFFFFu; }

// The result tells how the state was filled: 0 untouched, 1 only the leading bytes replaced, 2
// filled by the key alone (bytes past the state are ignored), 3 key repeated, 4 rest derived by
// mixing. Flag 2 is tested before flag 1, and neither matters once the key covers the state.
uint32_t seedByteWords(void* s, int64_t words, const uint8_t* bytes, int64_t length, uint32_t flags) {
  uint8_t* state = static_cast<uint8_t*>(s);
  const int64_t total = 8 * words;
  if (length < 1) return 0;
  if (length >= total) {
    std::memcpy(state, bytes, static_cast<size_t>(total));
    return 2;
  }
  if (flags & 2u) {
    // The last copy is cut to fit: a 5-byte key in a 16-byte state is copied at 0, 5 and 10, then
    // one byte at 15.
    for (int64_t at = 0; at < total; at += length)
      std::memcpy(state + at, bytes, static_cast<size_t>(std::min(length, total - at)));
    return 3;
  }
  std::memcpy(state, bytes, static_cast<size_t>(length));
  // The bytes after the key keep their earlier contents, so the result depends on what the state
  // held before.
  if (flags & 1u) return 1;
  // Word 0 feeds the mixing below, so its unset bytes are cleared first to make the result depend
  // on the key alone.
  if (length < 8) std::memset(state + length, 0, static_cast<size_t>(8 - length));
  int64_t given = std::max<int64_t>(1, length / 8);
  // Each new word is the mix of the word `given` places earlier, so the order matters: with one
  // given word and four in all, word 1 comes from word 0, word 2 from the new word 1, and word 3
  // from word 2.
  for (int64_t k = 0; k < words - given; ++k) {
    uint64_t w = zvnrmix64(word64(state, k));
    std::memcpy(state + 8 * (given + k), &w, 8);
  }
  return 4;
}

uint32_t seedBytesWord64(void* s, const uint8_t* bytes, int64_t length, uint32_t flags) {
  return seedByteWords(s, 1, bytes, length, flags);
}

// A zero seed selects the default seed; any other is zero-extended to fill the whole word.
uint32_t seed32Word64(void* s, uint32_t seed) {
  uint64_t w = seed != 0 ? seed : zvnrseed64();
  std::memcpy(s, &w, 8);
  return 1;
}

uint32_t seed64Word64(void* s, uint64_t seed) {
  uint64_t w = seed != 0 ? seed : zvnrseed64();
  std::memcpy(s, &w, 8);
  return 2;
}

uint32_t seed32Word32(void* s, uint32_t seed) {
  uint32_t w = seed != 0 ? seed : zvnrseed31();
  std::memcpy(s, &w, 4);
  return 2;
}

uint32_t seed64Word32(void* s, uint64_t seed) {
  // The XOR folds the high half into the low one, so both halves count: 0x0000000100000002 becomes
  // 3.
  uint32_t w = seed != 0 ? static_cast<uint32_t>(seed ^ (seed >> 32)) : zvnrseed31();
  std::memcpy(s, &w, 4);
  return 1;
}

uint64_t doubleSeed64(double d) {
  if (isMissing(d)) d = 0.0;
  // Going through a double rounds a large default seed to 53 significant bits. One near the top
  // can round up to 2^64, which tou64 clamps.
  if (!(d > 0.0)) return tou64(static_cast<double>(zvnrseed64()));
  return tou64(zvnrseedmap(d, UINT64_MAX));
}

uint32_t doubleSeed32(double d) {
  if (isMissing(d)) d = 0.0;
  // Unlike the 64-bit version, the default seed is returned as an integer, without a trip through
  // a double.
  if (!(d > 0.0)) return zvnrseed31();
  return static_cast<uint32_t>(tou64(zvnrseedmap(d, 0xFFFFFFFFu)));
}

uint32_t seedDoubleWord32(void* s, double seed) {
  uint32_t w = doubleSeed32(seed);
  std::memcpy(s, &w, 4);
  return 1;
}

uint64_t doubleStream(double d, int bits) {
  double v = std::fmod(d, bits == 64 ? kTwo64 : kTwo32);
  // fmod yields NaN for a NaN or infinite argument, and those select stream 0.
  if (!(v == v)) return 0;
  uint64_t k;
  // Values from 2^63 up do not fit int64_t and are cast directly. The others go through int64_t so
  // that a negative one wraps: -1.0 with 32 bits gives 0xFFFFFFFF. Fractions are dropped towards
  // zero.
  if (v >= 9223372036854775808.0)
    k = static_cast<uint64_t>(v);
  else
    k = static_cast<uint64_t>(static_cast<int64_t>(v));
  return bits == 64 ? k : (k & 0xFFFFFFFFu);
}

// Must run before an installer sets its own entries, since the memset wipes the whole descriptor.
// The same clearing supplies the terminators, because at most 15 name and 63 description
// characters are copied.
void installbase(ZvnrMethod* m, const char* name, const char* description) {
  std::memset(m, 0, sizeof *m);
  m->nameLength = 16;
  m->descriptionLength = 64;
  size_t n = std::min<size_t>(std::strlen(name), 15);
  std::memcpy(m->name, name, n);
  // The cast through unsigned char stops bytes above 0x7F from being sign-extended; each byte
  // becomes one UTF-16 unit, with no decoding.
  for (size_t i = 0; i < n; ++i) m->wideName[i] = static_cast<char16_t>(static_cast<unsigned char>(name[i]));
  if (description != nullptr) {
    size_t d = std::min<size_t>(std::strlen(description), 63);
    std::memcpy(m->description, description, d);
    // The message gets the stored copy, so a long description shows up cut to 63 characters.
    zvnrmsg(1, kZvnrMsgInstalled, m->description);
  } else {
    zvnrmsg(1, kZvnrMsgInstalled, m->name);
  }
}

}  // namespace omb::zvnr
