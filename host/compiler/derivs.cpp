// Analytic derivatives of the compiled program.
//
// A derivative is a key (base symbol, multiset of variables) with one
// program symbol, shared by every request: "@" x order, the base name, then
// "/@" and each variable, the variables in symbol order.  Derivatives are
// computed in forward mode beside the program: every store "z := e" of the
// program is preceded by the stores of the derivatives of z that some
// request needs, in decreasing order (each reads the values from before the
// store), so branches, loops, lags and expanded user functions are followed
// exactly as the program runs.
//
// Which derivatives exist, which are constant and which are zero comes from
// an optimistic fixpoint over the program's stores: a key starts unknown,
// becomes a constant when every store gives it the same constant, and varies
// otherwise.  Constant keys become class 'l' symbols and need no code; keys
// that stay zero are structural zeros and are left out of every pattern.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <deque>
#include <set>
#include <unordered_set>

#include "internal.h"

namespace kelpix {

// ---------------------------------------------------------------------------
// The program's pool
// ---------------------------------------------------------------------------
namespace {
void* poolalloc(omb::ZvPool* pool, uint64_t bytes, uint32_t) {
  return reinterpret_cast<ProgPool*>(pool)->alloc(static_cast<size_t>(bytes));
}
omb::ZvStatus poolfree(omb::ZvPool* pool, void* block) {
  if (block == nullptr) return omb::kZvOk;
  auto* p = reinterpret_cast<ProgPool*>(pool);
  std::lock_guard<std::mutex> lock(p->mutex);
  auto it = std::find(p->blocks.begin(), p->blocks.end(), block);
  if (it != p->blocks.end()) {
    std::free(block);
    p->blocks.erase(it);
  }
  return omb::kZvOk;
}
void* poolresize(omb::ZvPool* pool, void* block, uint64_t bytes, uint64_t) {
  auto* p = reinterpret_cast<ProgPool*>(pool);
  if (block == nullptr) return p->alloc(static_cast<size_t>(bytes));
  std::lock_guard<std::mutex> lock(p->mutex);
  auto it = std::find(p->blocks.begin(), p->blocks.end(), block);
  if (it == p->blocks.end()) return nullptr;
  void* q = std::realloc(block, std::max<uint64_t>(bytes, 1));
  if (q == nullptr) return nullptr;
  *it = q;
  return q;
}
omb::ZvStatus poolrelease(omb::ZvPool* pool) {
  auto* p = reinterpret_cast<ProgPool*>(pool);
  std::lock_guard<std::mutex> lock(p->mutex);
  for (void* b : p->blocks) std::free(b);
  p->blocks.clear();
  return omb::kZvOk;
}
}  // namespace

ProgPool::ProgPool() {
  head.release = poolrelease;
  head.alloc = poolalloc;
  head.free = poolfree;
  head.resize = poolresize;
}
ProgPool::~ProgPool() {
  for (void* b : blocks) std::free(b);
}
void* ProgPool::alloc(size_t bytes) {
  void* b = std::calloc(std::max<size_t>(bytes, 1), 1);
  if (b == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  blocks.push_back(b);
  return b;
}

// ---------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------
namespace {

void sortvars(std::vector<Sym*>& vars) {
  std::sort(vars.begin(), vars.end(), [](Sym* a, Sym* b) { return a->order < b->order; });
}

std::string keyname(Sym* base, const std::vector<Sym*>& vars) {
  std::string n(vars.size(), '@');
  n += base->name;
  for (Sym* v : vars) {
    n += "/@";
    n += v->name;
  }
  return n;
}

// The derivative of a symbol the program never stores: 1 with respect to
// itself (and "ACTUAL.x" with respect to x), else 0.
double leafvalue(Sym* base, const std::vector<Sym*>& vars) {
  if (vars.size() != 1) return 0;
  return vars[0] == base || (base->actualof != nullptr && base->actualof == vars[0]) ? 1.0 : 0.0;
}

bool isleaf(Program*, Sym* base) { return base->nstores == 0; }

size_t keyhash(const Sym* base, const std::vector<Sym*>& vars) {
  size_t h = reinterpret_cast<uintptr_t>(base) * 0x9E3779B97F4A7C15ull;
  for (const Sym* v : vars) h = (h ^ reinterpret_cast<uintptr_t>(v)) * 0xD1B54A32D192ED03ull + (h >> 29);
  return h ^ (h >> 32);
}

// The slot of key (base, vars) in the key index: the key's, or the empty
// slot where it goes (a slot holds its key's hash: a probe reads no key
// that cannot match).
DerivTable::KeySlot* keyslot(DerivTable& dt, Sym* base, const std::vector<Sym*>& vars, size_t h) {
  const size_t mask = dt.index.size() - 1;
  for (size_t at = h & mask;; at = (at + 1) & mask) {
    DerivTable::KeySlot& e = dt.index[at];
    if (e.key == nullptr || (e.hash == h && e.key->base == base && e.key->vars == vars)) return &e;
  }
}

DKey* findkey(Program* prog, Sym* base, const std::vector<Sym*>& vars) {
  DerivTable& dt = prog->deriv;
  if (dt.index.empty()) return nullptr;
  return keyslot(dt, base, vars, keyhash(base, vars))->key;
}

DKey* addkey(Program* prog, Sym* base, std::vector<Sym*> vars) {
  DerivTable& dt = prog->deriv;
  if (2 * (dt.keys.size() + 1) > dt.index.size()) {
    std::vector<DerivTable::KeySlot> bigger(std::max<size_t>(2 * dt.index.size(), 256));
    const size_t mask = bigger.size() - 1;
    for (DKey& k : dt.keys) {
      size_t at = k.hash & mask;
      while (bigger[at].key != nullptr) at = (at + 1) & mask;
      bigger[at] = {k.hash, &k};
    }
    dt.index.swap(bigger);
  }
  const size_t h = keyhash(base, vars);
  DerivTable::KeySlot* slot = keyslot(dt, base, vars, h);
  if (slot->key != nullptr) return slot->key;
  DKey& k = dt.keys.emplace_back();
  k.id = static_cast<uint32_t>(dt.keys.size() - 1);
  k.base = base;
  k.vars = std::move(vars);
  k.hash = h;
  k.seed = leafvalue(base, k.vars);
  *slot = {h, &k};
  base->dkeys.push_back(&k);
  dt.changed = true;
  return &k;
}

// The class 'd' symbol of a key.
Sym* keysymbol(Program* prog, DKey* k) {
  if (k->sym != nullptr) return k->sym;
  const std::string name = keyname(k->base, k->vars);
  Sym* s = findsym(prog, name);
  if (s == nullptr || s->pub.cls != omb::kSymDerivative) {
    s = makesym(prog, name, omb::kSymDerivative, omb::kSymNumeric);
    if (s == nullptr) throw std::runtime_error("symbol capacity");
  }
  s->dbase = k->base;
  s->dvars = k->vars;
  s->diffvar = k->vars.back();
  s->pub.flags[0] |= omb::kFlag25NoOutput | omb::kFlag25Assigned;
  s->pub.flags[2] |= omb::kFlag27NoOut;
  k->sym = s;
  return s;
}

struct Analysis {
  Program* prog;
  bool final;  // keys may no longer be added
  // derivatives of nodes per variable, kept while no key changes
  MemoSet& memo;
  size_t keysseen = 0;
  std::vector<Sym*> vars;  // scratch of tangentof
};

// Stands for a derivative not known yet during the fixpoint: an expression
// that still holds it tells nothing about its key this round.
Sym* unknownsym() {
  static Sym unknown;
  return &unknown;
}
// Whether a node or any node below it satisfies `is`; `seen` keeps the
// answers of the nodes met (a walk with its own stack, kept in `walk`:
// expressions can be as deep as a sum is long).
using NodeAnswers = AddressMap<DNode, uint8_t>;  // 1 yes, 0 no
using NodeWalk = std::vector<std::pair<const DNode*, size_t>>;
template <class Is>
bool reaches(const DNode* root, NodeAnswers& seen, NodeWalk& walk, Is is, bool elems) {
  if (const uint8_t* known = seen.find(root)) return *known != 0;
  walk.assign(1, {root, 0});
  while (!walk.empty()) {
    auto& [n, next] = walk.back();
    const size_t nchildren = n->args.size() + (elems ? n->elems.size() : 0);
    bool found = is(n);
    for (; !found && next < nchildren; ++next) {
      const DNode* c = next < n->args.size() ? n->args[next] : n->elems[next - n->args.size()];
      const uint8_t* answer = seen.find(c);
      if (answer == nullptr) break;
      found = *answer != 0;
    }
    if (!found && next < nchildren) {
      const DNode* c = next < n->args.size() ? n->args[next] : n->elems[next - n->args.size()];
      walk.emplace_back(c, 0);
      continue;
    }
    if (seen.find(n) == nullptr) seen[n] = found ? 1 : 0;
    walk.pop_back();
  }
  return *seen.find(root) != 0;
}

bool hasunknown(const DNode* n, NodeAnswers& seen, NodeWalk& walk) {
  return reaches(n, seen, walk, [](const DNode* x) { return x->op == DOp::kVar && x->sym == unknownsym(); }, true);
}

DNode* tangentof(void* context, Sym* s, Sym* v) {
  auto* an = static_cast<Analysis*>(context);
  Program* prog = an->prog;
  DGraph& g = prog->graph;
  if (s == unknownsym()) return g.var(s);
  if (s->pub.cls == omb::kSymLiteral) return g.num(0);
  Sym* base = s->dbase != nullptr ? s->dbase : s;
  std::vector<Sym*>& vars = an->vars;
  vars.assign(s->dvars.begin(), s->dvars.end());
  vars.push_back(v);
  sortvars(vars);
  if (isleaf(prog, base)) {
    // an integrated state: its sensitivity (of order 1 or 2) stands for its derivative
    if (vars.size() <= 2 && !prog->deriv.sensitivities.empty()) {
      auto it = prog->deriv.sensitivities.find(keyname(base, vars));
      if (it != prog->deriv.sensitivities.end()) return g.var(it->second);
    }
    if (vars.size() > 1 && base->odestate) {
      // a state that does not move with one of the variables: zero
      for (Sym* x : vars)
        if (!odereaches(base, x)) return g.num(0);
      // higher sensitivities not integrated: not known, rather than zero
      return g.num(missingvalue());
    }
    return g.num(leafvalue(base, vars));
  }
  DKey* k = findkey(prog, base, vars);
  if (k == nullptr) {
    if (an->final) return g.num(0);
    k = addkey(prog, base, vars);
  }
  switch (k->state) {
    case 1: return g.num(k->value);
    case 2: return g.var(keysymbol(prog, k));
    default: return an->final ? g.num(0) : g.var(unknownsym());
  }
}

// d^|vars| e, differentiated in the order of the (sorted) variables.
DNode* multiderive(Analysis* an, DNode* e, const std::vector<Sym*>& vars) {
  DNode* n = e;
  for (Sym* v : vars) {
    n = dderive(an->prog->graph, n, v, tangentof, an, &an->memo.of(v));
    if (DGraph::iszero(n)) break;
  }
  return n;
}

// (`seen` and `walk`: scratch, emptied here)
void contribute(Program* prog, DKey* k, DNode* d, NodeAnswers& seen, NodeWalk& walk) {
  if (k->state == 2) return;
  if (d->op != DOp::kConst) {
    seen.clear();
    if (hasunknown(d, seen, walk)) return;
  }
  if (d->op == DOp::kConst && !ismissing(d->value)) {
    if (k->state == 0) {
      k->state = 1;
      k->value = d->value;
      prog->deriv.changed = true;
      return;
    }
    if (k->value == d->value) return;
  }
  k->state = 2;
  keysymbol(prog, k);
  prog->deriv.changed = true;
}

bool haslag(const DNode* n, NodeAnswers& seen, NodeWalk& walk) {
  return reaches(n, seen, walk, [](const DNode* x) { return x->op == DOp::kLag; }, false);
}

// The (store, key) pairs waiting in the work list of the fixpoint: open
// addressing in a power-of-two table at most half full, erased by moving
// the entries after the gap back (no tombstones, no allocation per pair).
class PairSet {
 public:
  bool insert(size_t i, DKey* k) {
    if (2 * (count_ + 1) > table_.size()) grow();
    size_t at = slotof(i, k);
    for (; table_[at].key != nullptr; at = next(at))
      if (table_[at].store == i && table_[at].key == k) return false;
    table_[at] = {i, k};
    ++count_;
    return true;
  }
  void erase(size_t i, DKey* k) {
    if (table_.empty()) return;
    size_t at = slotof(i, k);
    for (; table_[at].key != nullptr; at = next(at))
      if (table_[at].store == i && table_[at].key == k) break;
    if (table_[at].key == nullptr) return;
    // the entries after the gap that would no longer be found move into it
    for (size_t gap = at, from = next(at);; from = next(from)) {
      if (table_[from].key == nullptr) {
        table_[gap] = {};
        break;
      }
      const size_t home = slotof(table_[from].store, table_[from].key);
      // `from` may fill the gap when its home is not in (gap, from]
      if ((from > gap && (home <= gap || home > from)) || (from < gap && home <= gap && home > from)) {
        table_[gap] = table_[from];
        gap = from;
      }
    }
    --count_;
  }

 private:
  struct Entry {
    size_t store = 0;
    DKey* key = nullptr;
  };
  size_t next(size_t at) const { return (at + 1) & (table_.size() - 1); }
  size_t slotof(size_t i, const DKey* k) const {
    return mixedslot(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(k)) ^ (static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull),
                     table_.size());
  }
  void grow() {
    std::vector<Entry> old(std::max<size_t>(table_.size() * 2, 256));
    old.swap(table_);
    for (const Entry& e : old) {
      if (e.key == nullptr) continue;
      size_t at = slotof(e.store, e.key);
      while (table_[at].key != nullptr) at = next(at);
      table_[at] = e;
    }
  }
  std::vector<Entry> table_;
  size_t count_ = 0;
};

// The fixpoint over the stores of the last analysis, by a work list: a
// (store, key) pair is evaluated when its key is made, and again each time
// a key its derivative reads changes state (a key moves at most twice:
// unknown, constant, varies).  A chain of n dependent assignments costs
// O(n) evaluations, whatever the order of the statements.
void solve(Program* prog) {
  DerivTable& dt = prog->deriv;
  for (DKey& k : dt.keys) {
    k.state = 0;
    if (k.forced) {
      k.state = 2;
      keysymbol(prog, &k);
    }
  }
  std::unordered_set<Sym*> carried(dt.exposed.begin(), dt.exposed.end());
  // ---- the stores of each target, and the stores that read each symbol
  // (the read graph holds each store's reads; the start-of-observation
  // values among them have fixed derivatives): lists in store order, by the
  // symbols' numbers in `dsolve`
  const ReadGraph& rg = dt.readgraph;
  struct Lists {
    std::vector<Sym*> syms;  // numbered
    std::vector<uint32_t> storesbegin, readersbegin;
    std::vector<size_t> stores, readers;
    ~Lists() {
      for (Sym* s : syms) s->dsolve = -1;
    }
  } lists;
  std::vector<uint32_t> place;  // each listed store's place among the stores into its target
  {
    auto number = [&](Sym* s) {
      if (s->dsolve < 0) {
        s->dsolve = static_cast<int32_t>(lists.syms.size());
        lists.syms.push_back(s);
      }
      return static_cast<size_t>(s->dsolve);
    };
    auto each = [&](auto&& storeinto, auto&& readby) {
      for (size_t i = 0; i < dt.stores.size(); ++i) {
        const StoreRec& st = dt.stores[i];
        if (st.missing || st.expr == nullptr) continue;
        storeinto(number(st.target), i);
        for (uint32_t k = rg.begin[i]; k < rg.begin[i + 1]; ++k)
          if (rg.fresh[k] == 0) readby(number(rg.reads[k]), i);
      }
    };
    // counts, then the lists (a store is listed once per symbol it reads)
    std::vector<uint32_t> nstore, nread;
    std::vector<size_t> last;
    auto grow = [&](size_t id) {
      if (id >= nstore.size()) {
        nstore.resize(id + 1, 0);
        nread.resize(id + 1, 0);
        last.resize(id + 1, SIZE_MAX);
      }
    };
    each([&](size_t id, size_t) { grow(id); ++nstore[id]; },
         [&](size_t id, size_t i) {
           grow(id);
           if (last[id] != i) {
             last[id] = i;
             ++nread[id];
           }
         });
    const size_t n = lists.syms.size();
    nstore.resize(n, 0);
    nread.resize(n, 0);
    lists.storesbegin.assign(n + 1, 0);
    lists.readersbegin.assign(n + 1, 0);
    for (size_t id = 0; id < n; ++id) {
      lists.storesbegin[id + 1] = lists.storesbegin[id] + nstore[id];
      lists.readersbegin[id + 1] = lists.readersbegin[id] + nread[id];
    }
    lists.stores.resize(lists.storesbegin[n]);
    lists.readers.resize(lists.readersbegin[n]);
    std::vector<uint32_t> fills(lists.storesbegin.begin(), lists.storesbegin.end() - 1);
    std::vector<uint32_t> fillr(lists.readersbegin.begin(), lists.readersbegin.end() - 1);
    last.assign(n, SIZE_MAX);
    place.assign(dt.stores.size(), 0);
    each([&](size_t id, size_t i) {
           place[i] = fills[id] - lists.storesbegin[id];
           lists.stores[fills[id]++] = i;
         },
         [&](size_t id, size_t i) {
           if (last[id] != i) {
             last[id] = i;
             lists.readers[fillr[id]++] = i;
           }
         });
  }
  // the stores into s, and the stores that read s
  using Range = std::pair<const size_t*, const size_t*>;
  auto storesof = [&](const Sym* s) -> Range {
    if (s->dsolve < 0) return {nullptr, nullptr};
    const size_t id = static_cast<size_t>(s->dsolve);
    return {lists.stores.data() + lists.storesbegin[id], lists.stores.data() + lists.storesbegin[id + 1]};
  };
  auto readersof = [&](const Sym* s) -> Range {
    if (s->dsolve < 0) return {nullptr, nullptr};
    const size_t id = static_cast<size_t>(s->dsolve);
    return {lists.readers.data() + lists.readersbegin[id], lists.readers.data() + lists.readersbegin[id + 1]};
  };
  // ---- the work list: a (store, key) pair waits in it at most once.  The
  // key of a pair is one of the keys of the store's target, so the pair is
  // marked in a word of its key by the store's place among the stores into
  // the target (read in key order, the words stay few and close, where a
  // table of pairs would take a miss per pair); the stores past the 64th
  // into one target are marked in a table of pairs.
  std::deque<std::pair<size_t, DKey*>> work;
  std::vector<uint64_t> waiting;  // by key id
  PairSet queued;
  auto enqueue = [&](size_t i, DKey* k) {
    const uint32_t at = place[i];
    if (at >= 64) {
      if (queued.insert(i, k)) work.emplace_back(i, k);
      return;
    }
    if (k->id >= waiting.size()) waiting.resize(std::max<size_t>(dt.keys.size(), k->id + 1), 0);
    uint64_t& w = waiting[k->id];
    const uint64_t bit = uint64_t{1} << at;
    if ((w & bit) != 0) return;
    w |= bit;
    work.emplace_back(i, k);
  };
  auto bypos = [](Sym* a, Sym* b) { return a->order < b->order; };
  MemoSet memos;
  Analysis an{prog, false, memos, 0, {}};
  // a key changed state: the derivatives seen are stale, and the keys
  // whose derivatives read it are evaluated again
  auto changed = [&](DKey* k) {
    an.memo.clear();
    for (auto [i, end] = readersof(k->base); i != end; ++i) {
      for (DKey* k2 : dt.stores[*i].target->dkeys)
        if (std::includes(k2->vars.begin(), k2->vars.end(), k->vars.begin(), k->vars.end(), bypos)) enqueue(*i, k2);
    }
  };
  NodeAnswers answers;  // scratch of contribute
  NodeWalk walk;
  auto give = [&](DKey* k, DNode* d) {
    const int before = k->state;
    contribute(prog, k, d, answers, walk);
    if (k->state != before) changed(k);
  };
  // a key made: its stores, and its value at the start of an observation
  // where it can be read
  size_t known = 0;
  auto takenew = [&]() {
    while (known < dt.keys.size()) {
      DKey* k = &dt.keys[known++];
      for (auto [i, end] = storesof(k->base); i != end; ++i) enqueue(*i, k);
      if (k->base->retained || carried.count(k->base) != 0) give(k, prog->graph.num(k->seed));
    }
  };
  std::set<std::pair<const ArrayInfo*, uint32_t>> indexedgiven;  // (array, key of its first element)
  // the first pass in program order, as the stores run
  for (size_t i = 0; i < dt.stores.size(); ++i) {
    const StoreRec& st = dt.stores[i];
    if (st.missing || st.expr == nullptr) continue;
    for (DKey* k : st.target->dkeys) enqueue(i, k);
  }
  takenew();
  while (!work.empty()) {
    const auto [i, k] = work.front();
    work.pop_front();
    if (place[i] >= 64)
      queued.erase(i, k);
    else
      waiting[k->id] &= ~(uint64_t{1} << place[i]);
    const StoreRec& st = dt.stores[i];
    DNode* d = multiderive(&an, st.expr, k->vars);
    if (st.indexed && st.array != nullptr) {
      // an element written at a run-time index: every element of the
      // array carries the key, each with its own symbol.  The store is
      // recorded once for each element, and the keys of one array and one
      // set of variables are given once (giving them again changes nothing).
      DKey* lead = addkey(prog, prog->slotowner[static_cast<size_t>(st.array->slots.front())], k->vars);
      if (indexedgiven.emplace(st.array, lead->id).second)
        for (int32_t sl : st.array->slots) {
          DKey* k2 = addkey(prog, prog->slotowner[static_cast<size_t>(sl)], k->vars);
          give(k2, prog->graph.num(missingvalue()));
        }
    } else {
      give(k, d);
    }
    takenew();
  }
  // derivative code feeds lag queues: it must run on every execution
  dt.anylag = false;
  NodeAnswers seen;
  for (const StoreRec& st : dt.stores) {
    if (st.target->dkeys.empty() || st.expr == nullptr) continue;
    bool varies = false;
    for (DKey* k : st.target->dkeys) varies = varies || k->state == 2;
    if (varies && haslag(st.expr, seen, walk)) dt.anylag = true;
  }
  // retained bases carry their derivatives across observations
  for (DKey& k : dt.keys) {
    if (k.state != 2) continue;
    Sym* s = keysymbol(prog, &k);
    if (k.base->retained) {
      s->retained = true;
      s->hasinit = true;
      s->init = k.seed;
      s->pub.flags[2] |= omb::kFlag27Carried;
      for (auto& inst : prog->instances) inst->slots[s->slot] = k.seed;
    }
  }
}

void clearcode(Program* prog) {
  for (CodeBlock& b : prog->groups) {
    b.code.clear();
    b.run.clear();
    b.lines.clear();
    b.maxstack = 0;
  }
  prog->constants.clear();
  prog->lags.clear();
  prog->lagsize = 0;
  prog->tables.clear();
  prog->stmtlines.clear();
  prog->puts.clear();
  prog->charops.clear();
  prog->listing.clear();
  prog->resetmissing.clear();
  prog->retainedinit.clear();
}

// ---------------------------------------------------------------------------
// Which variables each symbol can move with
// ---------------------------------------------------------------------------
// The read graph of the stores of the last analysis (kept after the
// analysis: the stores themselves go with the analysis' expression graph).
void buildreadgraph(Program* prog) {
  DerivTable& dt = prog->deriv;
  ReadGraph& rg = dt.readgraph;
  rg.clear();
  AddressMap<DNode, uint8_t> seen;  // the nodes met in the store's expression
  auto first = [&](const DNode* n) {
    if (seen.find(n) != nullptr) return false;
    seen[n] = 1;
    return true;
  };
  std::vector<const DNode*> pending;
  for (const StoreRec& st : dt.stores) {
    rg.target.push_back(st.target);
    // a missing constant carries no derivative: a store that reads nothing
    if (!st.missing && st.expr != nullptr) {
      seen.clear();
      first(st.expr);
      pending.assign(1, st.expr);
      while (!pending.empty()) {
        const DNode* n = pending.back();
        pending.pop_back();
        if (n->op == DOp::kVar) {
          rg.reads.push_back(n->sym);
          rg.fresh.push_back(n->fn == 1 ? 1 : 0);
        }
        if (n->op == DOp::kALoad && n->sym != nullptr)
          for (int32_t sl : n->array->slots) {
            rg.reads.push_back(prog->slotowner[static_cast<size_t>(sl)]);
            rg.fresh.push_back(0);
          }
        for (const DNode* c : n->args)
          if (first(c)) pending.push_back(c);
        for (const DNode* c : n->elems)
          if (first(c)) pending.push_back(c);
      }
      // an element written at a run-time index keeps its own value where
      // the index names another: it reads itself (the store is recorded once
      // for every element of the array, so each reads only its own)
      if (st.indexed && st.array != nullptr) {
        rg.reads.push_back(st.target);
        rg.fresh.push_back(0);
      }
    }
    rg.begin.push_back(static_cast<uint32_t>(rg.reads.size()));
  }
  // Differential equations: an integrated state's derivatives are its
  // sensitivities, which this graph does not follow; every pair is looked at.
  dt.prune = dt.sensitivities.empty();
  for (auto& sp : prog->symbols)
    // (a derivative's name begins with '@', and lies apart from its record)
    if (sp->odestate || sp->odesens || sp->odemark || (sp->dbase == nullptr && sp->name.rfind("DERT.", 0) == 0))
      dt.prune = false;
  rg.valid = true;
}

// The variables (numbered 0 .. n-1 by their `dcol`) each stored symbol can
// move with, by passes over the read graph in program order until nothing
// grows (one pass and a check for a program without jumps back): a symbol
// moves with what the stores into it read, and with itself where its value
// at the start of the observation can be read.  An over-estimate of the
// derivatives that are not structural zeros; sets hold only the variables
// numbered, so they stay as small as the requests.
struct Reach {
  Program* prog;
  std::vector<std::vector<uint32_t>> sets;  // by `dreach`
  std::vector<Sym*> stored;

  explicit Reach(Program* p) : prog(p) {
    DerivTable& dt = prog->deriv;
    const ReadGraph& rg = dt.readgraph;
    std::unordered_set<const Sym*> exposed(dt.exposed.begin(), dt.exposed.end());
    for (Sym* t : rg.target) {
      if (t->dreach >= 0) continue;
      t->dreach = static_cast<int32_t>(sets.size());
      stored.push_back(t);
      std::vector<uint32_t>& s = sets.emplace_back();
      if (t->retained || exposed.count(t) != 0) leaf(t, s);
      std::sort(s.begin(), s.end());
      s.erase(std::unique(s.begin(), s.end()), s.end());
    }
    std::vector<uint32_t> scratch;
    for (bool grew = true; grew;) {
      grew = false;
      for (size_t i = 0; i < rg.target.size(); ++i) {
        std::vector<uint32_t>& to = sets[static_cast<size_t>(rg.target[i]->dreach)];
        scratch = to;
        for (uint32_t k = rg.begin[i]; k < rg.begin[i + 1]; ++k) {
          Sym* r = rg.reads[k];
          if (rg.fresh[k] == 0 && r->dreach >= 0) {
            const std::vector<uint32_t>& from = sets[static_cast<size_t>(r->dreach)];
            scratch.insert(scratch.end(), from.begin(), from.end());
          } else {
            leaf(r, scratch);
          }
        }
        if (scratch.size() == to.size()) continue;
        std::sort(scratch.begin(), scratch.end());
        scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
        if (scratch.size() != to.size()) {
          to.swap(scratch);
          grew = true;
        }
      }
    }
  }
  ~Reach() {
    for (Sym* t : stored) t->dreach = -1;
  }
  Reach(const Reach&) = delete;
  Reach& operator=(const Reach&) = delete;

  // A value the program does not store moves with itself (and "ACTUAL.x"
  // with x).
  static void leaf(const Sym* s, std::vector<uint32_t>& out) {
    if (s->dcol >= 0) out.push_back(static_cast<uint32_t>(s->dcol));
    if (s->actualof != nullptr && s->actualof->dcol >= 0) out.push_back(static_cast<uint32_t>(s->actualof->dcol));
  }
};

// The positions (row, column) of a request whose derivative is not known to
// be a structural zero, row by row, columns in order.
std::vector<std::pair<uint32_t, uint32_t>> candidatepairs(Program* prog, const DerivRequestRec& req) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  const size_t nr = req.rows.size(), nc = req.cols.size();
  if (!prog->deriv.prune) {
    for (size_t r = 0; r < nr; ++r)
      for (size_t c = 0; c < nc; ++c)
        if (req.rows[r] != nullptr && req.cols[c] != nullptr)
          out.emplace_back(static_cast<uint32_t>(r), static_cast<uint32_t>(c));
    return out;
  }
  // the distinct variables, numbered; the columns of each (a variable may be
  // named twice)
  std::vector<Sym*> vars;
  std::vector<uint32_t> colsof;  // columns, grouped by variable
  std::vector<uint32_t> first;   // per variable: its first entry in colsof
  {
    std::vector<uint32_t> counts;
    for (Sym* v : req.cols) {
      if (v == nullptr) continue;
      if (v->dcol < 0) {
        v->dcol = static_cast<int32_t>(vars.size());
        vars.push_back(v);
        counts.push_back(0);
      }
      ++counts[static_cast<size_t>(v->dcol)];
    }
    first.assign(vars.size() + 1, 0);
    for (size_t k = 0; k < vars.size(); ++k) first[k + 1] = first[k] + counts[k];
    colsof.resize(first.back());
    std::vector<uint32_t> fill(first.begin(), first.end() - 1);
    for (size_t c = 0; c < nc; ++c)
      if (req.cols[c] != nullptr) colsof[fill[static_cast<size_t>(req.cols[c]->dcol)]++] = static_cast<uint32_t>(c);
  }
  struct Unmark {
    std::vector<Sym*>& vars;
    ~Unmark() {
      for (Sym* v : vars) v->dcol = -1;
    }
  } unmark{vars};
  Reach reach(prog);
  std::vector<uint32_t> ids, cols;
  for (size_t r = 0; r < nr; ++r) {
    Sym* f = req.rows[r];
    if (f == nullptr || f->pub.cls == omb::kSymLiteral) continue;
    Sym* base = f->dbase != nullptr ? f->dbase : f;
    ids.clear();
    if (base->dreach >= 0) {
      ids = reach.sets[static_cast<size_t>(base->dreach)];
    } else if (f->dvars.empty()) {
      Reach::leaf(base, ids);
    }
    cols.clear();
    for (uint32_t id : ids) cols.insert(cols.end(), colsof.begin() + first[id], colsof.begin() + first[id + 1]);
    std::sort(cols.begin(), cols.end());
    cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
    for (uint32_t c : cols) out.emplace_back(static_cast<uint32_t>(r), c);
  }
  return out;
}

// Adds the keys of a request's pairs that can be other than structural
// zeros (a symbol the program never stores needs none); the pairs into
// *pairs.
void wantpairs(Program* prog, const DerivRequestRec& req, std::vector<std::pair<uint32_t, uint32_t>>* pairs) {
  *pairs = candidatepairs(prog, req);
  for (const auto& [r, c] : *pairs) {
    Sym* f = req.rows[r];
    if (prog->deriv.prune && isleaf(prog, f->dbase != nullptr ? f->dbase : f)) continue;
    wantkey(prog, f, req.cols[c]);
  }
}

}  // namespace

bool wantrequest(Program* prog, const DerivRequestRec& req, std::vector<std::pair<uint32_t, uint32_t>>* pairs) {
  const size_t before = prog->deriv.keys.size();
  wantpairs(prog, req, pairs);
  return prog->deriv.keys.size() != before;
}

// The derivative stores that precede "target := e", highest order first.
std::vector<std::pair<DKey*, DNode*>> derivativestores(Program* prog, Sym* target, DNode* e, bool missing) {
  std::vector<std::pair<DKey*, DNode*>> out;
  if (target->dkeys.empty() || e == nullptr) return out;
  std::vector<DKey*> keys;
  for (DKey* k : target->dkeys)
    if (k->state == 2) keys.push_back(k);
  std::stable_sort(keys.begin(), keys.end(), [](DKey* a, DKey* b) { return a->vars.size() > b->vars.size(); });
  prog->deriv.memos.clear();
  Analysis an{prog, true, prog->deriv.memos, 0, {}};
  for (DKey* k : keys) {
    DNode* d = missing ? prog->graph.num(missingvalue()) : multiderive(&an, e, k->vars);
    out.emplace_back(k, d);
  }
  return out;
}

// Start-of-observation values of the varying derivatives that can be read
// before the program stores them.
std::vector<std::pair<Sym*, double>> derivativeseeds(Program* prog) {
  std::vector<std::pair<Sym*, double>> out;
  const std::unordered_set<Sym*> exposed(prog->deriv.exposed.begin(), prog->deriv.exposed.end());
  for (DKey& k : prog->deriv.keys) {
    if (k.state != 2 || k.base->retained) continue;
    if (exposed.count(k.base) == 0) continue;
    // an integrated dependent variable's sensitivity: the integrator gives
    // its value at the start of each execution
    if (k.base->odemark && k.vars.size() == 1) continue;
    out.emplace_back(k.sym, k.seed);
  }
  return out;
}

// The symbol of key (element, vars) for each element of an array.
std::vector<Sym*> elementkeys(Program* prog, ArrayInfo* array, const std::vector<Sym*>& vars) {
  std::vector<Sym*> out;
  for (int32_t sl : array->slots) {
    DKey* k = findkey(prog, prog->slotowner[static_cast<size_t>(sl)], vars);
    out.push_back(k != nullptr && k->state == 2 ? k->sym : nullptr);
  }
  return out;
}

namespace {
// The generated code of a program, taken out of it while it is regenerated
// (the program's code is empty after): a failed regeneration puts it back.
struct CodeState {
  CodeBlock groups[5];
  std::vector<double> constants;
  std::vector<LagQueue> lags;
  uint32_t lagsize = 0;
  std::vector<std::vector<int32_t>> tables;
  std::vector<int> stmtlines;
  std::vector<std::vector<PutItem>> puts;
  std::vector<CharOp> charops;
  std::vector<ListingLine> listing;
  std::vector<Sym*> resetmissing, retainedinit;
  explicit CodeState(Program* p)
      : constants(std::move(p->constants)), lags(std::move(p->lags)), lagsize(p->lagsize),
        tables(std::move(p->tables)), stmtlines(std::move(p->stmtlines)), puts(std::move(p->puts)),
        charops(std::move(p->charops)), listing(std::move(p->listing)), resetmissing(std::move(p->resetmissing)),
        retainedinit(std::move(p->retainedinit)) {
    for (int k = 0; k < 5; ++k) groups[k] = std::move(p->groups[k]);
    clearcode(p);
  }
  void restore(Program* p) {
    for (int k = 0; k < 5; ++k) p->groups[k] = std::move(groups[k]);
    p->constants = std::move(constants);
    p->lags = std::move(lags);
    p->lagsize = lagsize;
    p->tables = std::move(tables);
    p->stmtlines = std::move(stmtlines);
    p->puts = std::move(puts);
    p->charops = std::move(charops);
    p->listing = std::move(listing);
    p->resetmissing = std::move(resetmissing);
    p->retainedinit = std::move(retainedinit);
  }
};
}  // namespace

bool regenerate(Program* prog, const DerivRequestRec* pending, std::vector<std::pair<uint32_t, uint32_t>>* pairs) {
  DerivTable& dt = prog->deriv;
  std::vector<Diagnostic> scratch;
  CodeState saved(prog);
  auto fail = [&]() {
    saved.restore(prog);
    return false;
  };
  try {
    // ---- analysis: the stores of every statement group
    clearcode(prog);
    dt.stores.clear();
    for (Sym* t : dt.counted) t->nstores = 0;
    dt.counted.clear();
    dt.exposed.clear();
    prog->graph.clear();
    if (!generatewith(prog, 1, &scratch)) return fail();
    for (const StoreRec& st : dt.stores)
      if (st.target->nstores++ == 0) dt.counted.push_back(st.target);
    buildreadgraph(prog);
    if (pending != nullptr) {
      std::vector<std::pair<uint32_t, uint32_t>> own;
      wantpairs(prog, *pending, pairs != nullptr ? pairs : &own);
    }
    // values of the observation: data-set variables, declared endogenous or
    // exogenous variables, equation variables and what the program stores
    for (auto& sp : prog->symbols) {
      Sym* s = sp.get();
      s->perobs = s->role == 2 || s->role == 3 || (s->pub.flags[0] & omb::kFlag25Listed) || s->nstores != 0;
      if (s->actualof != nullptr) s->actualof->perobs = true;
    }
    // ---- which derivatives exist
    solve(prog);
    // ---- the code, with the derivative stores
    clearcode(prog);
    dt.stores.clear();
    prog->graph.nodiff.clear();
    const bool generated = generatewith(prog, 2, &scratch);
    dt.memos = MemoSet();  // the generator's scratch goes with the generation
    if (!generated) return fail();
    for (const DGraph::NoDiff& nd : prog->graph.nodiff) {
      if (std::find(dt.nodiffnoted.begin(), dt.nodiffnoted.end(), nd.fn) != dt.nodiffnoted.end()) continue;
      dt.nodiffnoted.push_back(nd.fn);
      issue(prog->messages, omb::kZvLevelWarning, kMsgNoDerivative, builtinname(nd.fn), nd.line, nd.column);
    }
  } catch (const std::bad_alloc&) {
    issue(prog->messages, omb::kZvLevelError, omb::kZvOutOfMemory, 0);
    return fail();
  } catch (const std::exception&) {
    issue(prog->messages, omb::kZvLevelError, kMsgTooManySymbols, prog->capacity);
    return fail();
  }
  // lag queues were renumbered: fresh buffers (this runs at set-up)
  for (auto& inst : prog->instances) {
    const size_t nq = std::max<size_t>(prog->lags.size(), 1);
    inst->lagbuf = std::make_unique<double[]>(std::max<size_t>(prog->lagsize, 1));
    inst->lagfill = std::make_unique<uint32_t[]>(nq);
    inst->laghead = std::make_unique<uint32_t[]>(nq);
    inst->lagstamp = std::make_unique<uint64_t[]>(nq);
    inst->lagread = std::make_unique<double[]>(nq);
  }
  dt.active = true;
  odelinkstates(prog);  // the generation marked the states as read, never stored
  return scratch.empty();
}

DKey* wantkey(Program* prog, Sym* function, Sym* variable) {
  if (function == nullptr || variable == nullptr || function->pub.cls == omb::kSymLiteral) return nullptr;
  Sym* base = function->dbase != nullptr ? function->dbase : function;
  std::vector<Sym*> vars = function->dvars;
  vars.push_back(variable);
  sortvars(vars);
  return addkey(prog, base, std::move(vars));
}

Sym* derivativeof(Program* prog, Sym* function, Sym* variable) {
  if (function == nullptr || variable == nullptr || function->pub.cls == omb::kSymLiteral) return nullptr;
  Sym* base = function->dbase != nullptr ? function->dbase : function;
  std::vector<Sym*> vars = function->dvars;
  vars.push_back(variable);
  sortvars(vars);
  double value = 0;
  if (isleaf(prog, base)) {
    auto it = prog->deriv.sensitivities.find(keyname(base, vars));
    if (it != prog->deriv.sensitivities.end()) return it->second;
    value = leafvalue(base, vars);
  } else {
    DKey* k = findkey(prog, base, vars);
    if (k == nullptr || k->state == 0) return nullptr;
    if (k->state == 2) return k->sym;
    value = k->value;
  }
  if (value == 0) return nullptr;
  char text[40];
  std::snprintf(text, sizeof text, "%.15g", value);
  if (std::strtod(text, nullptr) != value) std::snprintf(text, sizeof text, "%.17g", value);
  Sym* lit = constsym(prog, text, value);
  // a constant derivative is found under its derivative name as well
  if (lit != nullptr) prog->byname.alias(keyname(base, vars), lit);
  return lit;
}

}  // namespace kelpix
