// Derivative patterns of the random-effects stage: restriction to the
// functions and variables the passes use, canonical multi-index codes,
// sorted key indices searched by bisection, the views of the passes and the
// copy of a first-derivative pattern.
#include "rfx/rfxindex.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "frame/frame.h"
#include "omb_model.h"
#include "zvhost.h"

namespace omb {

int32_t rfxcmpint(const void* a, const void* b) {
  int32_t x = 0, y = 0;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  // The 32-bit difference: keys stay below 2^31, so it cannot wrap.
  return static_cast<int32_t>(static_cast<uint32_t>(x) - static_cast<uint32_t>(y));
}

int32_t rfxcmpptr(const void* a, const void* b) {
  uint64_t x = 0, y = 0;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return x > y ? 1 : (x < y ? -1 : 0);
}

namespace {

// Position of a symbol in a list, -1 when absent.
int32_t positionin(const ZvSymList* list, const ZvSymbol* s) {
  for (uint32_t i = 0; list != nullptr && i < list->count; ++i)
    if (list->items[i] == s) return int32_t(i);
  return -1;
}

ZvSymList listof(const FitSymList* l) {
  return l != nullptr ? ZvSymList{l->count, l->aux, l->items, l->capacity} : ZvSymList{};
}

// The most variables an entry of a derivative pattern names: third derivatives.
constexpr int32_t kMaxPatternOrder = 3;

// The canonical code of k positions below radix^k: sorted ascending, the
// smallest most significant.
uint32_t canonical(uint32_t* pos, int32_t k, uint32_t radix) {
  // at most three positions: sorted by insertion
  const int32_t n = std::clamp<int32_t>(k, 0, kMaxPatternOrder);
  for (int32_t i = 1; i < n; ++i)
    for (int32_t j = i; j > 0 && pos[j - 1] > pos[j]; --j) std::swap(pos[j - 1], pos[j]);
  uint32_t code = 0;
  for (int32_t i = 0; i < n; ++i) code = code * radix + pos[i];
  return code;
}

// A pattern of any order seen through its fields.
struct PatFields {
  int32_t k = 0;                        // variables per entry
  ZvSymList* rows = nullptr;
  ZvSymList* vars[3] = {};
  ZvSymList* entries = nullptr;
  uint32_t* rowindex = nullptr;
  uint32_t* idx[3] = {};
  uint32_t* rowcounts = nullptr;
  uint32_t* counts[3] = {};
};

template <class T>
T* scratch(OmbThreadCtx* ctx, uint64_t count) {
  return static_cast<T*>(ombpoolalloc(static_cast<ZvPool*>(ctx->pool), sizeof(T) * std::max<uint64_t>(count, 1),
                                      ctx->model));
}

// Stable order of {key, entry} pairs by key (entry order kept among equal
// keys).
void sortpairs(RfxKeyPair* pairs, uint32_t n) {
  std::stable_sort(pairs, pairs + n, [](const RfxKeyPair& a, const RfxKeyPair& b) { return rfxcmpint(&a, &b) < 0; });
}

// The first pair with the key, or -1.
int64_t findkey(const RfxKeyPair* pairs, uint32_t n, uint32_t key) {
  uint32_t lo = 0, hi = n;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (int32_t(pairs[mid].key) < int32_t(key)) lo = mid + 1;
    else hi = mid;
  }
  return lo < n && pairs[lo].key == key ? int64_t(lo) : -1;
}

// The restriction of any order (see rfxpatrestrict).
void restrict(OmbThreadCtx* ctx, PatFields& p, ZvSymList* L, const FitSymList* const* B) {
  const int32_t k = p.k;
  const uint32_t nent = p.entries->count, nrows = p.rows->count;
  // ---- scratch, all of it before the pattern changes
  uint32_t nvars = 0;
  for (int32_t j = 0; j < k; ++j) nvars += p.vars[j]->count;
  ZvSymList blists[3];
  uint64_t nwanted = 1;
  for (int32_t j = 0; j < k; ++j) {
    blists[j] = listof(B[j]);
    nwanted *= blists[j].count;
  }
  auto* newrow = scratch<int32_t>(ctx, nrows);
  auto* vsyms = scratch<ZvSymbol*>(ctx, nvars);
  auto* varpos = scratch<uint32_t>(ctx, nvars);
  auto* tree = scratch<RfxKeyPair>(ctx, nent);
  auto* wanted = scratch<uint32_t>(ctx, nwanted);
  auto* keep = scratch<uint8_t>(ctx, nent);
  auto* newvar = scratch<int32_t>(ctx, nvars);
  auto* kept = scratch<ZvSymbol*>(ctx, nrows);
  if (newrow == nullptr || vsyms == nullptr || varpos == nullptr || tree == nullptr || wanted == nullptr ||
      keep == nullptr || newvar == nullptr || kept == nullptr)
    return;

  // ---- the rows of the pattern that are in L, in the pattern's order
  uint32_t nnew = 0;
  for (uint32_t r = 0; r < nrows; ++r) newrow[r] = positionin(L, p.rows->items[r]) >= 0 ? int32_t(nnew++) : -1;

  // ---- V: the variable symbols without repeats; each list's positions in V
  ZvSymList V{0, 0, vsyms, nvars};
  uint32_t* listpos[3] = {};
  for (int32_t j = 0, at = 0; j < k; ++j) {
    listpos[j] = varpos + at;
    for (uint32_t i = 0; i < p.vars[j]->count; ++i, ++at) {
      ZvSymbol* s = p.vars[j]->items[i];
      int32_t v = positionin(&V, s);
      if (v < 0) {
        v = int32_t(V.count);
        vsyms[V.count++] = s;
      }
      listpos[j][i] = uint32_t(v);
    }
  }
  const uint32_t radix = V.count;
  uint32_t span = 1;
  for (int32_t j = 0; j < k; ++j) span *= radix;

  // ---- the keyed index of the entries whose row stays: first of a key wins
  uint32_t ntree = 0;
  for (uint32_t e = 0; e < nent; ++e) {
    const int32_t row = newrow[p.rowindex[e]];
    if (row < 0) continue;
    uint32_t pos[3];
    for (int32_t j = 0; j < k; ++j) pos[j] = listpos[j][p.idx[j][e]];
    tree[ntree++] = RfxKeyPair{uint32_t(row) * span + canonical(pos, k, radix), e};
  }
  sortpairs(tree, ntree);
  {
    uint32_t out = 0;
    for (uint32_t i = 0; i < ntree; ++i)
      if (out == 0 || tree[out - 1].key != tree[i].key) tree[out++] = tree[i];
    ntree = out;
  }

  // ---- wanted codes: the parameters' positions in V, sorted, no repeats
  uint32_t nw = 0;
  rfxmultiidx(k - 1, k, &V, blists, 0, &nw, wanted);
  std::sort(wanted, wanted + nw);
  nw = uint32_t(std::unique(wanted, wanted + nw) - wanted);

  // ---- the walk over L's rows and the wanted codes
  std::memset(keep, 0, nent);
  for (uint32_t i = 0; L != nullptr && i < L->count; ++i) {
    const int32_t r = positionin(p.rows, L->items[i]);
    if (r < 0 || newrow[r] < 0) continue;
    const uint32_t base = uint32_t(newrow[r]) * span;
    for (uint32_t w = 0; w < nw; ++w) {
      const int64_t at = findkey(tree, ntree, base + wanted[w]);
      if (at >= 0) keep[tree[at].entry] = 1;
    }
  }

  // ---- the variable lists: the symbols that are parameters of their B
  int32_t* newidx[3] = {};
  for (int32_t j = 0, at = 0; j < k; ++j) {
    newidx[j] = newvar + at;
    int32_t next = 0;
    for (uint32_t i = 0; i < p.vars[j]->count; ++i, ++at)
      newidx[j][i] = positionin(&blists[j], p.vars[j]->items[i]) >= 0 ? next++ : -1;
  }

  // ---- the kept entries, in entry order.  A kept entry may be the first
  // of its key with its variables in another order than the lists want
  // ((stage parameter, effect) for (effect, stage parameter)): its
  // variables are put in the order whose every symbol is in its own list.
  static constexpr int32_t kPerms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  const int32_t nperms = k == 1 ? 1 : (k == 2 ? 2 : 6);
  uint32_t out = 0;
  for (uint32_t e = 0; e < nent; ++e) {
    if (keep[e] == 0) continue;
    ZvSymbol* syms[3] = {};
    for (int32_t j = 0; j < k; ++j) syms[j] = p.vars[j]->items[p.idx[j][e]];
    int32_t chosen[3] = {-1, -1, -1};
    bool found = false;
    for (int32_t pi = 0; pi < nperms && !found; ++pi) {
      found = true;
      for (int32_t j = 0; j < k && found; ++j) {
        const int32_t src = k == 2 ? (pi == 0 ? j : 1 - j) : kPerms[pi][j];
        const int32_t at = positionin(p.vars[j], syms[src]);
        chosen[j] = at >= 0 ? newidx[j][at] : -1;
        found = chosen[j] >= 0;
      }
    }
    if (!found) continue;
    p.entries->items[out] = p.entries->items[e];
    p.rowindex[out] = uint32_t(newrow[p.rowindex[e]]);
    for (int32_t j = 0; j < k; ++j) p.idx[j][out] = uint32_t(chosen[j]);
    ++out;
  }
  p.entries->count = out;

  // ---- the row list and L; the variable lists
  uint32_t nk = 0;
  for (uint32_t r = 0; r < nrows; ++r)
    if (newrow[r] >= 0) kept[nk++] = p.rows->items[r];
  std::copy(kept, kept + nk, p.rows->items);
  p.rows->count = nk;
  if (L != nullptr) {
    uint32_t nl = 0;
    for (uint32_t i = 0; i < L->count; ++i)
      if (positionin(p.rows, L->items[i]) >= 0) L->items[nl++] = L->items[i];
    L->count = nl;
  }
  for (int32_t j = 0; j < k; ++j) {
    uint32_t nv = 0;
    for (uint32_t i = 0; i < p.vars[j]->count; ++i)
      if (newidx[j][i] >= 0) p.vars[j]->items[nv++] = p.vars[j]->items[i];
    p.vars[j]->count = nv;
  }

  // ---- the counts
  if (p.rowcounts != nullptr) std::fill(p.rowcounts, p.rowcounts + nk, 0u);
  for (int32_t j = 0; j < k; ++j)
    if (p.counts[j] != nullptr) std::fill(p.counts[j], p.counts[j] + p.vars[j]->count, 0u);
  for (uint32_t e = 0; e < out; ++e) {
    if (p.rowcounts != nullptr) p.rowcounts[p.rowindex[e]] += 1;
    for (int32_t j = 0; j < k; ++j)
      if (p.counts[j] != nullptr) p.counts[j][p.idx[j][e]] += 1;
  }
}

}  // namespace

void rfxmultiidx(int32_t d, int32_t k, const ZvSymList* V, const ZvSymList* lists, uint32_t offset, uint32_t* counter,
                 uint32_t* out) {
  const uint32_t radix = V->count;
  uint32_t weight = 1;
  for (int32_t i = 0; i < d; ++i) weight *= radix;
  const ZvSymList& list = lists[d];
  for (uint32_t i = 0; i < list.count; ++i) {
    const int32_t pos = positionin(V, list.items[i]);
    if (pos < 0) continue;
    const uint32_t code = uint32_t(pos) * weight + offset;
    if (d > 0) {
      rfxmultiidx(d - 1, k, V, lists, code, counter, out);
      continue;
    }
    // split into k digits, least significant first; sort; read back.  A
    // pattern holds derivatives up to the third order, so k is at most 3.
    assert(k >= 0 && k <= kMaxPatternOrder);
    const int32_t order = std::clamp<int32_t>(k, 0, kMaxPatternOrder);
    uint32_t digits[kMaxPatternOrder] = {};
    uint32_t rest = code;
    for (int32_t j = 0; j < order; ++j) {
      digits[j] = radix > 0 ? rest % radix : 0;
      rest = radix > 0 ? rest / radix : 0;
    }
    uint32_t high = rest;
    for (int32_t j = 0; j < order; ++j) high *= radix;
    out[*counter] = high + canonical(digits, order, radix);
    *counter += 1;
  }
}

void rfxpatrestrict(OmbThreadCtx* ctx, SimPattern* pattern, ZvSymList* L, const FitSymList* B) {
  PatFields f;
  f.k = 1;
  f.rows = &pattern->rows;
  f.vars[0] = &pattern->columns;
  f.entries = &pattern->entries;
  f.rowindex = pattern->rowindex;
  f.idx[0] = pattern->colindex;
  f.rowcounts = pattern->rowcounts;
  f.counts[0] = pattern->colcounts;
  const FitSymList* b[1] = {B};
  restrict(ctx, f, L, b);
}

void rfxpat2restrict(OmbThreadCtx* ctx, RfxPattern2* pattern, ZvSymList* L, const FitSymList* B1,
                     const FitSymList* B2) {
  PatFields f;
  f.k = 2;
  f.rows = &pattern->rows;
  f.vars[0] = &pattern->first;
  f.vars[1] = &pattern->second;
  f.entries = &pattern->entries;
  f.rowindex = pattern->rowindex;
  f.idx[0] = pattern->index1;
  f.idx[1] = pattern->index2;
  f.rowcounts = pattern->rowcounts;
  f.counts[0] = pattern->counts1;
  f.counts[1] = pattern->counts2;
  const FitSymList* b[2] = {B1, B2};
  restrict(ctx, f, L, b);
}

void rfxpat3restrict(OmbThreadCtx* ctx, RfxPattern3* pattern, ZvSymList* L, const FitSymList* B1,
                     const FitSymList* B2, const FitSymList* B3) {
  PatFields f;
  f.k = 3;
  f.rows = &pattern->rows;
  f.vars[0] = &pattern->first;
  f.vars[1] = &pattern->second;
  f.vars[2] = &pattern->third;
  f.entries = &pattern->entries;
  f.rowindex = pattern->rowindex;
  f.idx[0] = pattern->index1;
  f.idx[1] = pattern->index2;
  f.idx[2] = pattern->index3;
  f.rowcounts = pattern->rowcounts;
  f.counts[0] = pattern->counts1;
  f.counts[1] = pattern->counts2;
  f.counts[2] = pattern->counts3;
  const FitSymList* b[3] = {B1, B2, B3};
  restrict(ctx, f, L, b);
}

namespace {

// The key of an entry of an index: the row, then the variable indices in
// mixed radix (the list counts); indices of variables from the same list
// sorted ascending (variant 1: both; 3: all three; 2: the first two).
uint32_t indexkey(uint32_t order, uint32_t variant, const uint32_t* sizes, uint32_t row, uint32_t* v) {
  if (order == 2 && variant == 1 && v[0] > v[1]) std::swap(v[0], v[1]);
  if (order == 3 && variant == 3) std::sort(v, v + 3);
  if (order == 3 && variant == 2 && v[0] > v[1]) std::swap(v[0], v[1]);
  uint32_t key = row;
  for (uint32_t j = 0; j < order; ++j) key = key * sizes[j] + v[j];
  return key;
}

struct IndexSource {
  uint32_t count = 0;
  const uint32_t* rowindex = nullptr;
  const uint32_t* idx[3] = {};
  uint32_t sizes[3] = {};
};

RfxDerivIndex* makeindex(OmbThreadCtx* ctx, uint32_t order, uint32_t variant, const void* pattern,
                         const IndexSource& src) {
  auto* x = scratch<RfxDerivIndex>(ctx, 1);
  auto* keys = scratch<RfxKeyPair>(ctx, src.count);
  if (x == nullptr || keys == nullptr) return nullptr;
  x->order = order;
  x->variant = variant;
  x->pattern = pattern;
  x->keys = keys;
  for (uint32_t e = 0; e < src.count; ++e) {
    uint32_t v[3] = {};
    for (uint32_t j = 0; j < order; ++j) v[j] = src.idx[j][e];
    keys[e] = RfxKeyPair{indexkey(order, variant, src.sizes, src.rowindex[e], v), e};
  }
  sortpairs(keys, src.count);
  return x;
}

IndexSource sourceof(const RfxDerivIndex* x) {
  IndexSource s;
  if (x == nullptr || x->pattern == nullptr) return s;
  if (x->order == 1) {
    const auto* p = static_cast<const SimPattern*>(x->pattern);
    s = IndexSource{p->entries.count, p->rowindex, {p->colindex}, {p->columns.count}};
  } else if (x->order == 2) {
    const auto* p = static_cast<const RfxPattern2*>(x->pattern);
    s = IndexSource{p->entries.count, p->rowindex, {p->index1, p->index2}, {p->first.count, p->second.count}};
  } else {
    const auto* p = static_cast<const RfxPattern3*>(x->pattern);
    s = IndexSource{p->entries.count,
                    p->rowindex,
                    {p->index1, p->index2, p->index3},
                    {p->first.count, p->second.count, p->third.count}};
  }
  return s;
}

}  // namespace

RfxDerivIndex* rfxindex1(OmbThreadCtx* ctx, uint32_t order, uint32_t variant, const SimPattern* pattern) {
  RfxDerivIndex probe{order, variant, pattern, nullptr};
  return makeindex(ctx, order, variant, pattern, sourceof(&probe));
}

RfxDerivIndex* rfxindex2(OmbThreadCtx* ctx, uint32_t order, uint32_t variant, const RfxPattern2* pattern) {
  RfxDerivIndex probe{order, variant, pattern, nullptr};
  return makeindex(ctx, order, variant, pattern, sourceof(&probe));
}

RfxDerivIndex* rfxindex3(OmbThreadCtx* ctx, uint32_t order, uint32_t variant, const RfxPattern3* pattern) {
  RfxDerivIndex probe{order, variant, pattern, nullptr};
  return makeindex(ctx, order, variant, pattern, sourceof(&probe));
}

uint32_t rfxindexcount(const RfxDerivIndex* index) { return sourceof(index).count; }

int32_t rfxindexfind(const RfxDerivIndex* index, uint32_t row, uint32_t i1, uint32_t i2, uint32_t i3) {
  if (index == nullptr || index->keys == nullptr) return -1;
  const IndexSource s = sourceof(index);
  uint32_t v[3] = {i1, i2, i3};
  for (uint32_t j = 0; j < index->order; ++j)
    if (v[j] >= s.sizes[j]) return -1;
  const int64_t at = findkey(index->keys, s.count, indexkey(index->order, index->variant, s.sizes, row, v));
  return at >= 0 ? int32_t(index->keys[at].entry) : -1;
}

void rfxderivcopy(OmbModel* model, const SimPattern* source, SimPattern* destination) {
  auto* prog = static_cast<ZvProgram*>(model->program);
  *destination = SimPattern{};
  if (prog == nullptr || prog->copylist == nullptr) return;
  if (prog->copylist(prog, &source->rows, &destination->rows) != 0 ||
      prog->copylist(prog, &source->columns, &destination->columns) != 0 ||
      prog->copylist(prog, &source->entries, &destination->entries) != 0) {
    ombseterror(model->runopts);
    return;
  }
  destination->pool = source->pool;
  const uint32_t counts[4] = {destination->entries.count, destination->entries.count, destination->rows.count,
                              destination->columns.count};
  const uint32_t* from[4] = {source->rowindex, source->colindex, source->rowcounts, source->colcounts};
  uint32_t** to[4] = {&destination->rowindex, &destination->colindex, &destination->rowcounts,
                      &destination->colcounts};
  for (int32_t i = 0; i < 4; ++i) {
    const uint64_t bytes = sizeof(uint32_t) * std::max<uint64_t>(counts[i], 1);
    *to[i] = destination->pool != nullptr ? static_cast<uint32_t*>(zvpoolalloc(destination->pool, bytes, kZvZeroFill))
                                          : nullptr;
    if (*to[i] == nullptr) {
      ombseterror(model->runopts);
      return;
    }
    if (from[i] != nullptr) std::memcpy(*to[i], from[i], sizeof(uint32_t) * counts[i]);
  }
}

bool rfxviews(OmbThreadCtx* ctx, RfxDerivGroup* g) {
  auto* inner = scratch<RfxInnerView>(ctx, 1);
  auto* full = scratch<RfxFullView>(ctx, 1);
  const RfxPattern3* p6 = g->innerthird;
  auto* triples = scratch<uint32_t>(ctx, 3 * uint64_t(p6 != nullptr ? p6->entries.count : 0));
  if (inner == nullptr || full == nullptr || triples == nullptr) return false;
  const SimPattern* p1 = g->innerfirst;
  const SimPattern* p3 = g->innerstage;
  const RfxPattern2* p4 = g->innermixed2;
  const RfxPattern2* p2 = g->innersecond;
  const RfxPattern3* p5 = g->innermixed3;
  *inner = RfxInnerView{p1->entries.count, p1->rowindex, p1->colindex, p3->entries.count, p3->rowindex, p3->colindex,
                        p4->entries.count, p4->rowindex, p4->index1,  p4->index2};
  for (uint32_t e = 0; e < p6->entries.count; ++e) {
    triples[3 * e] = p6->index1[e];
    triples[3 * e + 1] = p6->index2[e];
    triples[3 * e + 2] = p6->index3[e];
  }
  *full = RfxFullView{p1->entries.count, p1->rowindex, p1->colindex, p4->entries.count, p4->rowindex, p4->index1,
                      p4->index2,        p3->entries.count, p3->rowindex, p3->colindex, p2->entries.count,
                      p2->rowindex,      p2->index1,        p2->index2,   p5->entries.count, p5->rowindex,
                      p5->index1,        p5->index2,        p5->index3,   p6->entries.count, p6->rowindex, triples};
  g->innerview = inner;
  g->fullview = full;
  return true;
}

}  // namespace omb
