// Weighted forms over a name map: the accumulator's cross products, picked
// out by name, weighted by a matrix indexed by each column's group and summed
// into the positions each column outputs to (the assembly of X'(W (x) I)X and
// X'(W (x) I)e from a system's cross products), a Toeplitz-weighted
// quadratic form, and the instrument-weighted cross products (Z'X)'W(Z'X).
#include "dla/dla.h"
#include "fitstat/fstsscp.h"
#include "frame/frame.h"

namespace omb {

namespace {

bool square(const FstNameMap* map) { return map->rowsonly != 0 || map->nrows == map->ncols; }
bool indexed(const FstNameMap* map) { return map->group != nullptr && map->output != nullptr && map->outorder >= 1; }

// result(o_l, o_k) += B(r_l, q_k) W(g_l, g_k) for l >= k, twice when both
// columns output to one place: over the lower triangle it gives what the
// sum over every (l, k) gives, B being symmetric in a square map.
void accumulate(const FstNameMap* map, const double* b, const double* w, double* result) {
  const uint32_t* r = map->rowmap;
  const uint32_t* q = map->colmap;
  const int16_t* g = map->group;
  const int16_t* o = map->output;
  for (int64_t l = 0; l < map->ncols; ++l)
    for (int64_t k = 0; k <= l; ++k) {
      const double term = b[dlapackidx(r[l], q[k])] * w[dlapackidx(g[l], g[k])];
      result[dlapackidx(o[l], o[k])] += o[l] == o[k] && l != k ? 2.0 * term : term;
    }
}

}  // namespace

int32_t fstnamemapforms(FstNameMap* map, const int16_t* group, const int16_t* output, const uint32_t* form,
                        int32_t order) {
  if (map == nullptr || group == nullptr || output == nullptr || order < 1) return 1;
  for (int32_t k = 0; k < map->ncols; ++k)
    if (group[k] < 0 || output[k] < 0 || output[k] >= order) return 1;
  map->group = group;
  map->output = output;
  map->form = form;
  map->outorder = order;
  return 0;
}

int32_t fstmapkron(const FstNameMap* map, const double* w, double* result) {
  if (!square(map) || !indexed(map)) return 1;
  const int64_t order = map->outorder;
  for (int64_t k = 0; k < order * (order + 1) / 2; ++k) result[k] = 0.0;
  accumulate(map, map->acc->matrix, w, result);
  return 0;
}

int32_t fstmapkronfrom(const FstNameMap* map, const double* pmat, int32_t s, const double* w, double* result) {
  FstSscp* acc = map->acc;
  for (int64_t i = 0; i < acc->p; ++i)
    for (int64_t j = 0; j <= i; ++j) acc->matrix[dlapackidx(i, j)] = pmat[dlapackidx(s + i, s + j)];
  return fstmapkron(map, w, result);
}

int32_t fstmapkronvec(const FstNameMap* map, const double* w, double* result) {
  if (!indexed(map)) return 1;
  const double* a = map->acc->matrix;
  const uint32_t* r = map->rowmap;
  const uint32_t* q = map->colmap;
  const int16_t* g = map->group;
  const int16_t* o = map->output;
  for (int32_t k = 0; k < map->outorder; ++k) result[k] = 0.0;
  for (int64_t k = 0; k < map->ncols; ++k)
    for (int64_t l = 0; l < map->nrows; ++l) result[o[k]] += a[dlapackidx(r[l], q[k])] * w[dlapackidx(l, g[k])];
  double sum = 0.0;
  for (int64_t l = 0; l < map->nrows; ++l)
    for (int64_t l2 = 0; l2 <= l; ++l2) {
      const double term = a[dlapackidx(r[l2], r[l])] * w[dlapackidx(l, l2)];
      sum += l2 == l ? term : 2.0 * term;
    }
  result[map->outorder] = sum;
  return 0;
}

double fstmapquadform(const FstNameMap* map, const double* a, const double* w) {
  if (!square(map) || map->form == nullptr || map->group == nullptr) return 0.0;
  const uint32_t* f = map->form;
  const int16_t* g = map->group;
  double sum = 0.0;
  for (int64_t i = 0; i < map->ncols; ++i)
    for (int64_t j = i; j < map->ncols; ++j) {
      const double term = a[dlapackidx(f[j], g[i])] * w[j - i];
      sum += f[j] != static_cast<uint32_t>(g[i]) ? 2.0 * term : term;
    }
  return sum;
}

int32_t fstmapcrossweight(FstCrossHolder* holder, const FstNameMap* map, const double* w, const double* v,
                          double* result) {
  FstSscp* z = holder->z;
  FstSscp* b = map->acc;
  const int64_t pb = b->p;
  for (int64_t k = 0; k < pb * (pb + 1) / 2; ++k) b->matrix[k] = 0.0;

  // ---- where each column of B sits in Z, found once
  if (holder->zpos == nullptr || holder->mappedfor != b) {
    auto* zpos = static_cast<uint32_t*>(ombpoolalloc(z->pool, sizeof(uint32_t) * static_cast<uint64_t>(pb), nullptr));
    if (zpos == nullptr) return 1;
    for (int64_t c = 0; c < pb; ++c) {
      const int32_t at = fstsscpfind(z, b->names[b->colmap[c]]);
      if (at < 0) {
        ombpoolfree(zpos, z->pool);
        return 1;
      }
      zpos[c] = static_cast<uint32_t>(at);
    }
    holder->zpos = zpos;
    holder->mappedfor = b;
  }

  // ---- B = (Z'X)' W (Z'X) over Z's leading columns
  const int64_t lead = z->ncross;
  const double* zm = z->matrix;
  const uint32_t* zp = holder->zpos;
  for (int64_t i = 0; i < pb; ++i)
    for (int64_t i2 = 0; i2 <= i; ++i2) {
      double sum = 0.0;
      for (int64_t a = 0; a < lead; ++a)
        for (int64_t c = 0; c < lead; ++c)
          sum += zm[dlapackidx(a, zp[i])] * w[dlapackidx(a, c)] * zm[dlapackidx(c, zp[i2])];
      b->matrix[dlapackidx(i, i2)] = sum;
    }
  if (!square(map) || !indexed(map)) return 1;
  accumulate(map, b->matrix, v, result);
  return 0;
}

}  // namespace omb
