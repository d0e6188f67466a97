// Name maps over a crossproducts accumulator: where every requested name
// sits in the accumulator's own column order (which merging and the role
// groups fix), and the copy of a sub-matrix in the order the user asked for.
#include "dla/dla.h"
#include "fitstat/fstsscp.h"
#include "frame/frame.h"

namespace omb {

namespace {

// Translates column names into positions of a crossproducts accumulator, then uses those positions
// to copy part of its packed matrix in the caller's order. A map is built first, either from given
// row names or from the columns of a second accumulator, and the extraction step reads it later.
// The map borrows the accumulator and the name arrays, so these must outlive it. A single name
// without a column makes the whole map fail with null.
void* take(ZvPool* pool, uint64_t bytes) { return ombpoolalloc(pool, bytes, nullptr); }

// Positions of `count` names, or null when one has no column.
uint32_t* lookup(FstSscp* acc, const FstColName* names, int32_t count) {
  auto* map = static_cast<uint32_t*>(take(acc->pool, sizeof(uint32_t) * static_cast<uint64_t>(count)));
  if (map == nullptr) return nullptr;
  for (int32_t i = 0; i < count; ++i) {
    // A linear search per name, so a lookup costs count times acc->p name comparisons.
    const int32_t at = fstsscpfind(acc, names[i]);
    if (at < 0) {
      ombpoolfree(map, acc->pool);
      return nullptr;
    }
    map[i] = static_cast<uint32_t>(at);
  }
  return map;
}

}  // namespace

int32_t fstsscpfind(const FstSscp* acc, const FstColName& name) {
  // Searches in merged order: colmap[c] leads to the name, but c itself is returned, because
  // matrix rows and columns are numbered by c. With duplicate names the lowest c wins.
  for (int32_t c = 0; c < acc->p; ++c)
    if (fstsscpnameeq(acc->names[acc->colmap[c]], name)) return c;
  return -1;
}

FstNameMap* fstnamemap(FstSscp* acc, const FstColName* rows, int32_t nrows, const FstColName* cols, int32_t ncols) {
  if (acc == nullptr || rows == nullptr || nrows < 1) return nullptr;
  auto* map = static_cast<FstNameMap*>(take(acc->pool, sizeof(FstNameMap)));
  if (map == nullptr) return nullptr;
  map->acc = acc;
  // The pointer is kept, not the names.
  map->rownames = rows;
  map->nrows = nrows;
  if (cols != nullptr && ncols >= 1) {
    map->colnames = cols;
    map->ncols = ncols;
    map->colmap = lookup(acc, cols, ncols);
    if (map->colmap == nullptr) return nullptr;
  } else {
    map->rowsonly = 1;
    map->ncols = nrows;
  }
  map->rowmap = lookup(acc, rows, nrows);
  if (map->rowmap == nullptr) return nullptr;
  // Without columns both maps are one array, so it must not be released twice.
  if (map->rowsonly != 0) map->colmap = map->rowmap;
  return map;
}

FstNameMap* fstnamemapfrom(FstSscp* acc, const FstSscp* other, const FstColName* cols, int32_t ncols) {
  if (acc == nullptr || other == nullptr || other->p < 1) return nullptr;
  // The names are gathered in the other accumulator's merged order, in storage from acc's pool
  // because the finished map goes on pointing at them.
  auto* rows = static_cast<FstColName*>(take(acc->pool, sizeof(FstColName) * static_cast<uint64_t>(other->p)));
  if (rows == nullptr) return nullptr;
  for (int32_t c = 0; c < other->p; ++c) rows[c] = other->names[other->colmap[c]];
  return fstnamemap(acc, rows, other->p, cols, ncols);
}

void fstsscpextract(const FstNameMap* map, double* out) {
  const double* a = map->acc->matrix;
  const uint32_t* r = map->rowmap;
  if (map->rowsonly != 0) {
    double* to = out;
    // Writes a packed lower triangle row by row: two names give (r0,r0), (r1,r0), (r1,r1) in
    // out[0] to out[2].
    for (int32_t i = 0; i < map->nrows; ++i)
      for (int32_t j = 0; j <= i; ++j) *to++ = a[dlapackidx(r[i], r[j])];
    return;
  }
  const int64_t n = map->ncols;
  const uint32_t* q = map->colmap;
  for (int64_t i = 0; i < map->nrows; ++i) {
    // Row i lands as row n + i of a larger packed triangle whose first n rows belong to the column
    // names. With n = 2, row 0 starts at out[3] and row 1 at out[6]. Only the first n cells of
    // each row are written, so out[5] stays as the caller left it.
    double* to = out + (n + i) * (n + i + 1) / 2;
    for (int64_t j = 0; j < n; ++j) to[j] = a[dlapackidx(r[i], q[j])];
  }
}

}  // namespace omb
