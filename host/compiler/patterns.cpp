// The derivative patterns the program hands out: method 21 (first
// derivatives of functions with respect to variables), 22 (the order-2
// pattern from a first-order pattern and the pattern of its entries'
// derivatives) and 23 (the order-3 pattern likewise).  The symbol lists are
// the program's own (freed with method 109); the index arrays come from the
// program's pool, named in the pattern.
#include <algorithm>

#include "internal.h"

namespace kelpix {
namespace {

using omb::ZvSymbol;
using omb::ZvSymList;

bool makelist(ZvSymList* out, const std::vector<ZvSymbol*>& items) {
  *out = ZvSymList{};
  const size_t cap = std::max<size_t>(items.size(), 1);
  out->items = static_cast<ZvSymbol**>(std::malloc(cap * sizeof(ZvSymbol*)));
  if (out->items == nullptr) return false;
  std::copy(items.begin(), items.end(), out->items);
  out->count = static_cast<uint32_t>(items.size());
  out->capacity = cap;
  return true;
}
std::vector<ZvSymbol*> itemsof(const ZvSymList* l) {
  if (l == nullptr || l->items == nullptr) return {};
  return std::vector<ZvSymbol*>(l->items, l->items + l->count);
}
uint32_t* u32s(Program* prog, size_t n) { return static_cast<uint32_t*>(prog->pool.alloc(std::max<size_t>(n, 1) * 4)); }

bool badrequest(Program* prog, int method) {
  issue(prog->messages, omb::kZvLevelError, kMsgBadRequest, method);
  return false;
}

// Entries (row, index per variable list, symbol) into count arrays.
struct Built {
  std::vector<uint32_t> row;
  std::vector<std::vector<uint32_t>> idx;  // one per variable list
  std::vector<ZvSymbol*> syms;
};

bool fillcounts(Program* prog, const Built& b, size_t nrows, const std::vector<size_t>& nvars, uint32_t** rowindex,
                std::vector<uint32_t**> index, uint32_t** rowcounts, std::vector<uint32_t**> counts, ZvSymList* entries) {
  const size_t n = b.syms.size();
  *rowindex = u32s(prog, n);
  *rowcounts = u32s(prog, nrows);
  if (*rowindex == nullptr || *rowcounts == nullptr || !makelist(entries, b.syms)) return false;
  for (size_t e = 0; e < n; ++e) {
    (*rowindex)[e] = b.row[e];
    ++(*rowcounts)[b.row[e]];
  }
  for (size_t v = 0; v < index.size(); ++v) {
    *index[v] = u32s(prog, n);
    *counts[v] = u32s(prog, nvars[v]);
    if (*index[v] == nullptr || *counts[v] == nullptr) return false;
    for (size_t e = 0; e < n; ++e) {
      (*index[v])[e] = b.idx[v][e];
      ++(*counts[v])[b.idx[v][e]];
    }
  }
  return true;
}

}  // namespace

int64_t firstpattern(Program* prog, const std::vector<ZvSymbol*>& rows, const std::vector<ZvSymbol*>& cols, bool dirty,
                     omb::SimPattern* out);

int64_t derivpattern(Program* prog, omb::ZvDerivRequest* req) {
  if (req == nullptr || req->functions == nullptr || req->variables == nullptr) {
    badrequest(prog, omb::kProgDerivatives);
    return -1;
  }
  const std::vector<ZvSymbol*> rows = itemsof(req->functions);
  const std::vector<ZvSymbol*> cols = itemsof(req->variables);
  // ---- the (ACTUAL., variable) pairs of the variable record
  bool dirty = !prog->deriv.active;
  if (req->varrecord != 0) {
    const auto* rec = reinterpret_cast<const omb::ZvResidSymbols*>(req->varrecord);
    const uint32_t n = std::min({rec->count, rec->actuals.count, rec->variables.count});
    for (uint32_t k = 0; k < n; ++k) {
      ZvSymbol* a = rec->actuals.items[k];
      ZvSymbol* x = rec->variables.items[k];
      if (a != nullptr && x != nullptr && S(a)->actualof != S(x)) {
        S(a)->actualof = S(x);
        dirty = true;
      }
    }
  }
  return firstpattern(prog, rows, cols, dirty, &req->pattern);
}

// The first-order pattern of rows x cols into *out; `dirty` forces the
// program's regeneration.
int64_t firstpattern(Program* prog, const std::vector<ZvSymbol*>& rows, const std::vector<ZvSymbol*>& cols, bool dirty,
                     omb::SimPattern* out) {
  // ---- the keys, and the code that computes them: only the pairs that
  // can be other than structural zeros (by the read graph of the program's
  // last analysis, or of the analysis the regeneration makes)
  DerivRequestRec req;
  req.rows.reserve(rows.size());
  req.cols.reserve(cols.size());
  for (ZvSymbol* f : rows) req.rows.push_back(f != nullptr ? S(f) : nullptr);
  for (ZvSymbol* v : cols) req.cols.push_back(v != nullptr ? S(v) : nullptr);
  // (the positions come from the read graph the keys were asked for with)
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  bool need = dirty || !prog->deriv.readgraph.valid;
  if (!need) need = wantrequest(prog, req, &pairs);
  if (need && !regenerate(prog, &req, &pairs)) return -1;
  // ---- the pattern, row-major
  Built b;
  b.idx.resize(1);
  b.row.reserve(pairs.size());
  b.idx[0].reserve(pairs.size());
  b.syms.reserve(pairs.size());
  for (const auto& [r, c] : pairs) {
    Sym* d = derivativeof(prog, req.rows[r], req.cols[c]);
    if (d == nullptr) continue;
    b.row.push_back(r);
    b.idx[0].push_back(c);
    b.syms.push_back(&d->pub);
  }
  omb::SimPattern& p = *out;
  p = omb::SimPattern{};
  p.pool = &prog->pool.head;
  if (!makelist(&p.rows, rows) || !makelist(&p.columns, cols) ||
      !fillcounts(prog, b, rows.size(), {cols.size()}, &p.rowindex, {&p.colindex}, &p.rowcounts, {&p.colcounts},
                  &p.entries)) {
    issue(prog->messages, omb::kZvLevelError, omb::kZvOutOfMemory, 0);
    return -1;
  }
  return 0;
}

namespace {

// The positions in `first` (entry symbols of the lower-order pattern) that
// row j of `second` stands for: row j itself when second's rows are
// first's entries, else every entry with the same symbol.
std::vector<size_t> rowsfor(const ZvSymList& firstentries, const ZvSymList& secondrows, uint32_t j, bool positional) {
  if (positional) return {j};
  std::vector<size_t> out;
  for (uint32_t k = 0; k < firstentries.count; ++k)
    if (firstentries.items[k] == secondrows.items[j]) out.push_back(k);
  return out;
}
bool samelist(const ZvSymList& a, const ZvSymList& b) {
  if (a.count != b.count) return false;
  for (uint32_t k = 0; k < a.count; ++k)
    if (a.items[k] != b.items[k]) return false;
  return true;
}

}  // namespace

int64_t combine2(Program* prog, omb::ZvCombine2Request* req) {
  if (req == nullptr || req->first == nullptr || req->second == nullptr) {
    badrequest(prog, omb::kProgCombine);
    return -1;
  }
  const omb::SimPattern& p1 = *req->first;
  const omb::SimPattern& p2 = *req->second;
  const bool positional = samelist(p1.entries, p2.rows);
  Built b;
  b.idx.resize(2);
  for (uint32_t e = 0; e < p2.entries.count; ++e) {
    for (size_t k : rowsfor(p1.entries, p2.rows, p2.rowindex[e], positional)) {
      b.row.push_back(p1.rowindex[k]);
      b.idx[0].push_back(p1.colindex[k]);
      b.idx[1].push_back(p2.colindex[e]);
      b.syms.push_back(p2.entries.items[e]);
    }
  }
  omb::RfxPattern2& r = req->result;
  r = omb::RfxPattern2{};
  if (!makelist(&r.rows, itemsof(&p1.rows)) || !makelist(&r.first, itemsof(&p1.columns)) ||
      !makelist(&r.second, itemsof(&p2.columns)) ||
      !fillcounts(prog, b, p1.rows.count, {p1.columns.count, p2.columns.count}, &r.rowindex, {&r.index1, &r.index2},
                  &r.rowcounts, {&r.counts1, &r.counts2}, &r.entries)) {
    issue(prog->messages, omb::kZvLevelError, omb::kZvOutOfMemory, 0);
    return -1;
  }
  return 0;
}

int64_t combine3(Program* prog, omb::ZvCombine3Request* req) {
  if (req == nullptr || req->first == nullptr || req->second == nullptr) {
    badrequest(prog, omb::kProgCombine3);
    return -1;
  }
  const omb::RfxPattern2& p2 = *req->first;
  const omb::SimPattern& p3 = *req->second;
  const bool positional = samelist(p2.entries, p3.rows);
  Built b;
  b.idx.resize(3);
  for (uint32_t e = 0; e < p3.entries.count; ++e) {
    for (size_t k : rowsfor(p2.entries, p3.rows, p3.rowindex[e], positional)) {
      b.row.push_back(p2.rowindex[k]);
      b.idx[0].push_back(p2.index1[k]);
      b.idx[1].push_back(p2.index2[k]);
      b.idx[2].push_back(p3.colindex[e]);
      b.syms.push_back(p3.entries.items[e]);
    }
  }
  omb::RfxPattern3& r = req->result;
  r = omb::RfxPattern3{};
  if (!makelist(&r.rows, itemsof(&p2.rows)) || !makelist(&r.first, itemsof(&p2.first)) ||
      !makelist(&r.second, itemsof(&p2.second)) || !makelist(&r.third, itemsof(&p3.columns)) ||
      !fillcounts(prog, b, p2.rows.count, {p2.first.count, p2.second.count, p3.columns.count}, &r.rowindex,
                  {&r.index1, &r.index2, &r.index3}, &r.rowcounts, {&r.counts1, &r.counts2, &r.counts3}, &r.entries)) {
    issue(prog->messages, omb::kZvLevelError, omb::kZvOutOfMemory, 0);
    return -1;
  }
  return 0;
}

// Method 24.  Value mode: the statement expressions of the list are
// compiled into the statement kind's group (run by method 33 with that
// code), with their first derivatives in the parameters.  Derivative mode:
// the pattern of the functions with respect to the variables, as method 21.
int64_t statements(Program* prog, omb::ZvStmtRequest* req) {
  if (req == nullptr || req->exprs == nullptr || req->params == nullptr || req->kind < 1 || req->kind > 4) {
    badrequest(prog, omb::kProgStatements);
    return -1;
  }
  const std::vector<ZvSymbol*> exprs = itemsof(req->exprs);
  const std::vector<ZvSymbol*> params = itemsof(req->params);
  const bool valuemode = req->mode == 1 && static_cast<int32_t>(req->pad24) == omb::kZvStmtValueType;
  // ---- expressions not compiled yet go to the kind's group
  bool dirty = !prog->deriv.active;
  for (ZvSymbol* e : exprs) {
    Sym* s = e != nullptr ? S(e) : nullptr;
    if (s == nullptr || !s->stmtexpr || s->stmtgroup != 0) continue;
    s->stmtgroup = req->kind;
    prog->extra[req->kind].assigns.emplace_back(s, s->stmtexpr);
    dirty = true;
  }
  if (!valuemode) {
    auto* pattern = reinterpret_cast<omb::SimPattern*>(req->result);
    return firstpattern(prog, exprs, params, dirty, pattern);
  }
  // ---- value mode: the expressions that have a value
  std::vector<ZvSymbol*> values;
  for (ZvSymbol* e : exprs) {
    if (e == nullptr) continue;
    Sym* s = S(e);
    const bool computed = s->stmtgroup != 0 || (s->pub.flags[0] & omb::kFlag25Assigned) || s->pub.cls == omb::kSymLiteral;
    if (computed) values.push_back(e);
  }
  omb::SimPattern first{};
  if (firstpattern(prog, values, params, dirty, &first) != 0) return -1;
  auto* v = reinterpret_cast<omb::ZvStmtValues*>(req->result);
  *v = omb::ZvStmtValues{};
  const size_t n = values.size(), np = params.size(), ne = first.entries.count;
  v->nexprs = static_cast<int32_t>(n);
  v->nentries = static_cast<int32_t>(ne);
  v->values = static_cast<ZvSymbol**>(prog->pool.alloc(std::max<size_t>(n, 1) * sizeof(ZvSymbol*)));
  v->entrycounts = static_cast<int32_t*>(prog->pool.alloc(std::max<size_t>(n, 1) * 4));
  v->entryparams = static_cast<int32_t*>(prog->pool.alloc(std::max<size_t>(ne, 1) * 4));
  v->entrysyms = static_cast<ZvSymbol**>(prog->pool.alloc(std::max<size_t>(ne, 1) * sizeof(ZvSymbol*)));
  v->involvement = static_cast<int32_t*>(prog->pool.alloc(std::max<size_t>(np, 1) * 4));
  // the symbols the expressions read, in order of first use
  std::vector<ZvSymbol*> used;
  for (ZvSymbol* e : values)
    for (Sym* r : S(e)->related)
      if (std::find(used.begin(), used.end(), &r->pub) == used.end()) used.push_back(&r->pub);
  if (v->values == nullptr || v->entrycounts == nullptr || v->entryparams == nullptr || v->entrysyms == nullptr ||
      v->involvement == nullptr || !makelist(&v->params, params) || !makelist(&v->used, used)) {
    issue(prog->messages, omb::kZvLevelError, omb::kZvOutOfMemory, 0);
    return -1;
  }
  std::copy(values.begin(), values.end(), v->values);
  for (size_t e = 0; e < ne; ++e) {
    v->entrycounts[first.rowindex[e]] += 1;
    v->entryparams[e] = static_cast<int32_t>(first.colindex[e]);
    v->entrysyms[e] = first.entries.items[e];
  }
  for (size_t k = 0; k < np; ++k) v->involvement[k] = static_cast<int32_t>(first.colcounts[k]);
  std::free(first.rows.items);
  std::free(first.columns.items);
  std::free(first.entries.items);
  return 0;
}

}  // namespace kelpix
