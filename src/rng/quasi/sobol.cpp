// Sobol points of up to 21200 coordinates as 30-bit integers, stepped in
// reflected-binary order so that each step is one XOR per coordinate.
#include <bit>
#include <cstring>

#include "rng/core/common.h"
#include "rng/core/host.h"
#include "zvhost.h"

namespace omb {
namespace {

// Builds a table of direction numbers once, then produces each point by XORing a single table row
// into the previous one. The counter both picks that row and records the position, so point and
// counter must change together. Memory comes from the caller's pool through the host; a failed
// allocation yields null.
void* poolalloc(ZvPool* pool, size_t bytes) {
  const auto& h = zvnr::host();
  return h.poolAlloc(h.context, pool, bytes, kZvZeroFill);
}

}  // namespace

ZvnrSobol* zvnrsobolnew(int32_t dimension, ZvPool* pool, uint32_t start) {
  if (dimension > kZvnrSobolMaxDim || pool == nullptr) return nullptr;
  auto* s = static_cast<ZvnrSobol*>(poolalloc(pool, sizeof(ZvnrSobol)));
  if (s == nullptr) return nullptr;
  s->block = static_cast<uint32_t*>(poolalloc(pool, sizeof(uint32_t) * kZvnrSobolBits * kZvnrSobolMaxDim));
  if (s->block == nullptr) return nullptr;
  // Row j holds bit j for all coordinates side by side, so a step reads one contiguous row.
  for (int j = 0; j < kZvnrSobolBits; ++j) s->bitRows[j] = s->block + static_cast<size_t>(j) * kZvnrSobolMaxDim;
  std::memset(s->point, 0, sizeof s->point);

  // ---- direction numbers of every coordinate ----
  for (int i = 0; i < kZvnrSobolMaxDim; ++i) {
    const ZvnrSobolEntry& e = kZvnrSobolTable[i];
    const int degree = e.degree;
    uint32_t v[kZvnrSobolBits];
    for (int j = 0; j < degree && j < kZvnrSobolBits; ++j) v[j] = e.m[j] << (kZvnrSobolBits - 1 - j);
    for (int j = degree; j < kZvnrSobolBits; ++j) {
      uint32_t x = v[j - degree] ^ (v[j - degree] >> degree);
      // Coefficient bits are read from the top: k = 1 tests bit degree - 2.
      for (int k = 1; k < degree; ++k)
        if ((e.coefficients >> (degree - 1 - k)) & 1u) x ^= v[j - k];
      v[j] = x;
    }
    for (int j = 0; j < kZvnrSobolBits; ++j) s->bitRows[j][i] = v[j];
  }
  s->dimension = dimension;
  s->scale = 1.0 / 1073741824.0;  // 2^-30
  s->counter = start;

  // ---- position at the start-th point (reflected binary code of start) ----
  if (start != 0) {
    // start = 5 gives 5 ^ 2 = 7, rows 0, 1 and 2, just what five single steps leave.
    const uint32_t gray = start ^ (start >> 1);
    for (int j = 0; j < kZvnrSobolBits; ++j) {
      if (!((gray >> j) & 1u)) continue;
      const uint32_t* row = s->bitRows[j];
      for (int i = 0; i < kZvnrSobolMaxDim; ++i) s->point[i] ^= row[i];
    }
  }
  return s;
}

int32_t zvnrsobolnext(double* out, ZvnrSobol* s) {
  // The trailing one bits choose the row: counter 3 takes row 2. When the rows run out, 1 is
  // returned with point and output untouched.
  const int c = std::countr_one(s->counter);
  if (c >= kZvnrSobolBits) return 1;
  const uint32_t* row = s->bitRows[c];
  const int n = s->dimension < kZvnrSobolMaxDim ? s->dimension : kZvnrSobolMaxDim;
  for (int i = 0; i < n; ++i) {
    s->point[i] ^= row[i];
    out[i] = s->point[i] * s->scale;
  }
  ++s->counter;
  return 0;
}

}  // namespace omb
