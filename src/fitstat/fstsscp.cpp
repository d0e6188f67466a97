// The crossproducts accumulator record: creation (name merging, role
// groups), the name rules its users share, and the reset before a pass.
// Adding rows is in fstsscpadd.cpp, batch runs in fstsscprun.cpp, name maps
// in fstnamemap.cpp.
#include <cstring>

#include "fitstat/fstsscp.h"
#include "frame/frame.h"
#include "zvhost.h"

namespace omb {

namespace {

constexpr uint32_t kEmptySlot = 0xFFFFFFFFu;
constexpr int32_t kFirstListCapacity = 16;

uint8_t upper(uint8_t ch) { return ch >= 'a' && ch <= 'z' ? static_cast<uint8_t>(ch - 'a' + 'A') : ch; }

void* take(ZvPool* pool, uint64_t bytes) { return ombpoolalloc(pool, bytes, nullptr); }

// Keeps one column of every group of equal names, bucket by bucket (the
// bucket of a name is its hash modulo n), in increasing index within a
// bucket; each group keeps its last column, marked role 2 in the creator's
// array when any member had role 2.  The columns kept go to acc->colmap.
// False when the bucket table cannot be allocated.
bool mergenames(FstSscp* acc) {
  const int32_t n = acc->ngiven;
  const auto un = static_cast<uint32_t>(n);
  auto* table = static_cast<uint32_t*>(take(acc->pool, sizeof(uint32_t) * (2 * uint64_t{un} + 1)));
  if (table == nullptr) return false;

  // ---- bucket sizes, then bucket starts: bucket 0 at word n + 1, word n
  //      the end of the last bucket
  for (int32_t i = 0; i < n; ++i) ++table[fstsscphash(acc->names[i]) % un];
  uint32_t start = un + 1;
  for (uint32_t b = 0; b < un; ++b) {
    const uint32_t count = table[b];
    table[b] = start;
    start += count;
  }
  table[un] = start;
  for (uint32_t w = un + 1; w <= 2 * un; ++w) table[w] = kEmptySlot;

  // ---- columns into their buckets, in increasing index order
  for (int32_t i = 0; i < n; ++i) {
    uint32_t slot = table[fstsscphash(acc->names[i]) % un];
    while (table[slot] != kEmptySlot) ++slot;
    table[slot] = static_cast<uint32_t>(i);
  }

  // ---- one column per group of equal names
  int32_t kept = 0;
  for (uint32_t b = 0; b < un; ++b) {
    const uint32_t first = table[b], end = table[b + 1];
    for (uint32_t s = first; s < end; ++s) {
      const auto col = static_cast<int32_t>(table[s]);
      bool dropped = false;
      for (uint32_t later = s + 1; later < end; ++later) {
        const auto other = static_cast<int32_t>(table[later]);
        if (!fstsscpnameeq(acc->names[col], acc->names[other])) continue;
        if (acc->roles != nullptr && (acc->roles[col] == kFstRoleCross || acc->roles[other] == kFstRoleCross))
          acc->roles[other] = kFstRoleCross;
        dropped = true;
      }
      if (!dropped) acc->colmap[kept++] = col;
    }
  }
  acc->p = kept;
  ombpoolfree(table, acc->pool);
  return true;
}

// Stable partition of the column map by role: 2, 1, 0, 3.
void grouproles(FstSscp* acc, int32_t* scratch) {
  static constexpr uint8_t kOrder[4] = {kFstRoleCross, kFstRoleRequired, kFstRoleOptional, kFstRoleLast};
  int32_t out = 0;
  uint32_t counts[4] = {};
  for (int g = 0; g < 4; ++g)
    for (int32_t c = 0; c < acc->p; ++c)
      if (acc->roles[acc->colmap[c]] == kOrder[g]) {
        scratch[out++] = acc->colmap[c];
        ++counts[g];
      }
  std::memcpy(acc->colmap, scratch, sizeof(int32_t) * static_cast<size_t>(acc->p));
  acc->ncross = counts[0];
  acc->crossonly = counts[0];
  acc->nrequired = counts[0] + counts[1];
  acc->ninner = counts[0] + counts[1] + counts[2];
}

}  // namespace

uint32_t fstsscphash(const FstColName& name) {
  uint32_t h = 0;
  if (name.len <= 0 || name.name == nullptr) return 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(name.name);
  for (int32_t at = 0; at < name.len; at += 4) {
    // A short last chunk is its own (shorter) big-endian number: not padded.
    uint32_t chunk = 0;
    for (int32_t k = at; k < name.len && k < at + 4; ++k) chunk = (chunk << 8) | upper(bytes[k]);
    h ^= chunk;
  }
  return h;
}

bool fstsscpnameeq(const FstColName& a, const FstColName& b) {
  if (a.len == 0 && b.len == 0) return true;
  if (a.len <= 0 || a.len != b.len || a.name == nullptr || b.name == nullptr) return false;
  return ombcasecmp(a.name, b.name, a.len) == 0;
}

FstSscp* fstsscpnew(ZvPool* pool, const FstColName* names, int32_t n, uint8_t* roles, int32_t mode) {
  if (pool == nullptr || names == nullptr || n < 1) return nullptr;
  if (roles != nullptr)
    for (int32_t i = 0; i < n; ++i)
      if (roles[i] > kFstRoleLast) return nullptr;

  // ---- record and column map
  auto* acc = static_cast<FstSscp*>(take(pool, sizeof(FstSscp)));
  if (acc == nullptr) return nullptr;
  acc->names = names;
  acc->roles = roles;
  acc->ngiven = n;
  acc->pool = pool;
  acc->colmap = static_cast<int32_t*>(take(pool, sizeof(int32_t) * static_cast<uint64_t>(n)));
  if (acc->colmap == nullptr) return nullptr;

  // ---- columns: as given, or one per group of equal names.  A failed merge
  //      table fails the creation: an accumulator without columns would
  //      give empty statistics as if they were sums.
  if (mode == 1) {
    for (int32_t i = 0; i < n; ++i) acc->colmap[i] = i;
    acc->p = n;
    acc->mode = 1;
  } else if (!mergenames(acc)) {
    return nullptr;
  }
  const int32_t p = acc->p;

  // ---- current row, exclusion list, role groups
  acc->row = static_cast<double*>(take(pool, sizeof(double) * static_cast<uint64_t>(p)));
  acc->listcap = kFirstListCapacity;
  acc->list = static_cast<int32_t*>(take(pool, sizeof(int32_t) * kFirstListCapacity));
  if (acc->row == nullptr || acc->list == nullptr) return nullptr;
  // Closed and fully reset from the start, so that rows offered before the
  // first reset can never read past the list.
  acc->list[0] = kFstListEnd;
  acc->resetkind = kFstResetFull;
  if (roles != nullptr) {
    auto* scratch = static_cast<int32_t*>(take(pool, sizeof(int32_t) * static_cast<uint64_t>(p)));
    if (scratch == nullptr) return nullptr;
    grouproles(acc, scratch);
    ombpoolfree(scratch, pool);
  }

  // ---- the matrix; its byte size is kept in 64 bits, so only an order
  //      whose packed size cannot be addressed is refused
  const int64_t entries = int64_t{p} * (int64_t{p} + 1) / 2;
  if (entries > (int64_t{1} << 58)) return nullptr;
  acc->matrixbytes = entries * static_cast<int64_t>(sizeof(double));
  acc->matrix = static_cast<double*>(take(pool, static_cast<uint64_t>(acc->matrixbytes)));
  if (acc->matrix == nullptr) return nullptr;
  return acc;
}

void fstsscpreset(FstSscp* acc, int32_t kind) {
  if (acc == nullptr) return;
  acc->obsno = 0;
  acc->cursor = 0;
  const int64_t entries = acc->matrixbytes / static_cast<int64_t>(sizeof(double));
  if (kind == kFstResetFull) {
    std::memset(acc->matrix, 0, static_cast<size_t>(acc->matrixbytes));
    acc->resetkind = kFstResetFull;
    acc->listlen = 0;
    acc->list[0] = kFstListEnd;
    return;
  }
  acc->resetkind = kind;
  const int64_t keep = kind == kFstResetKeepInner ? acc->ninner : acc->nrequired;
  const int64_t from = keep * (keep + 1) / 2;
  if (from < entries) std::memset(acc->matrix + from, 0, sizeof(double) * static_cast<size_t>(entries - from));
}

}  // namespace omb
