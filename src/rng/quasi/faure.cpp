// Faure points: base b is the smallest prime not below the dimension; the
// first coordinate is the radical inverse of the point index in base b and
// each further coordinate applies the Pascal matrix modulo b once more to the
// index's digits.
//
// The index digits are computed by integer division, and the Pascal matrix is
// kept reduced modulo b (built by the addition rule, sums of products in 64
// bits), so that no binomial coefficient overflows for small bases with many
// digits and every start index gives exactly the point reached by stepping.
#include <cmath>
#include <cstring>

#include "rng/core/common.h"
#include "rng/core/host.h"
#include "zvhost.h"

namespace omb {
namespace {

void* poolalloc(ZvPool* pool, size_t bytes) {
  const auto& h = zvnr::host();
  return h.poolAlloc(h.context, pool, bytes, kZvZeroFill);
}

bool isprime(uint64_t n) {
  if (n < 2) return false;
  if (n % 2 == 0) return n == 2;
  for (uint64_t k = 3; k * k <= n; k += 2)
    if (n % k == 0) return false;
  return true;
}

// Start of Pascal-table row j (rows hold C(j, j) .. C(m-1, j)).
inline size_t rowstart(uint32_t j, uint32_t m) { return static_cast<size_t>(j) * m - static_cast<size_t>(j) * (j - 1) / 2; }

}  // namespace

ZvnrFaure* zvnrfaurenew(int32_t dimension, ZvPool* pool, uint32_t start) {
  if (pool == nullptr) return nullptr;
  auto* f = static_cast<ZvnrFaure*>(poolalloc(pool, sizeof(ZvnrFaure)));
  if (f == nullptr) return nullptr;

  // ---- base, offset and digit count ----
  uint64_t b = dimension < 2 ? 2 : static_cast<uint64_t>(dimension);
  while (!isprime(b)) ++b;
  const uint32_t base = static_cast<uint32_t>(b);
  const uint32_t offset = base < 256 ? base * base * base * base - 2u : 4294967293u;
  const uint32_t m = static_cast<uint32_t>(45.0 / std::log(static_cast<double>(base)) - 1.0);

  f->work = static_cast<uint32_t*>(poolalloc(pool, sizeof(uint32_t) * m));
  f->counter = static_cast<uint32_t*>(poolalloc(pool, sizeof(uint32_t) * m));
  f->pascal = static_cast<uint32_t*>(poolalloc(pool, sizeof(uint32_t) * (static_cast<size_t>(m) * (m + 1) / 2)));
  f->powers = static_cast<double*>(poolalloc(pool, sizeof(double) * m));
  if (f->work == nullptr || f->counter == nullptr || f->pascal == nullptr || f->powers == nullptr) return nullptr;

  const double inverse = 1.0 / base;
  f->powers[0] = inverse;
  for (uint32_t j = 1; j < m; ++j) f->powers[j] = f->powers[j - 1] * inverse;

  // ---- digits of the index before the first point, least significant first ----
  uint32_t index = offset + start;  // wraps modulo 2^32
  for (uint32_t j = 0; j < m; ++j) {
    f->work[j] = index % base;
    index /= base;
  }

  // ---- Pascal table modulo b: C(i, j) = C(i-1, j-1) + C(i-1, j) ----
  for (uint32_t i = 0; i < m; ++i) {
    for (uint32_t j = 0; j <= i; ++j) {
      uint32_t value;
      if (j == 0 || j == i) {
        value = 1u % base;
      } else {
        uint64_t sum = static_cast<uint64_t>(f->pascal[rowstart(j - 1, m) + (i - 1 - (j - 1))]) +
                       f->pascal[rowstart(j, m) + (i - 1 - j)];
        value = static_cast<uint32_t>(sum % base);
      }
      f->pascal[rowstart(j, m) + (i - j)] = value;
    }
  }

  std::memcpy(f->counter, f->work, sizeof(uint32_t) * m);
  f->digits = m;
  f->dimension = dimension;
  f->offset = offset;
  f->base = base;
  return f;
}

int32_t zvnrfaurenext(double* out, ZvnrFaure* f) {
  const uint32_t m = f->digits, b = f->base;
  for (uint32_t j = 0; j < m; ++j) {
    f->counter[j] = (f->counter[j] + 1u) % b;
    if (f->counter[j] != 0) break;
  }
  std::memcpy(f->work, f->counter, sizeof(uint32_t) * m);
  for (int32_t k = 0; k < f->dimension; ++k) {
    double x = 0.0;
    for (uint32_t j = 0; j < m; ++j) {
      x += f->work[j] * f->powers[j];
      const uint32_t* row = f->pascal + rowstart(j, m);
      uint64_t sum = 0;
      for (uint32_t i = j; i < m; ++i) sum += static_cast<uint64_t>(f->work[i]) * row[i - j] % b;
      f->work[j] = static_cast<uint32_t>(sum % b);
    }
    out[k] = x;
  }
  return 0;
}

}  // namespace omb
