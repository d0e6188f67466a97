// The compiled program object: its symbol table, per-task instances, symbol
// lists, program-level values, and the method table the library calls; and
// the compiler sibling's open and close.
#include <algorithm>
#include <unordered_set>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <set>
#include <string>

#include "internal.h"

namespace kelpix {

// ---------------------------------------------------------------------------
// Symbol table
// ---------------------------------------------------------------------------
Sym* findsym(Program* prog, std::string_view name) {
  // The exact spelling is tried first, so a symbol stored with lower-case letters is found ahead
  // of one stored in capitals under the same letters.
  if (Sym* s = prog->byname.find(name)) return s;
  // a name with lower-case letters is found in capitals too
  const bool lower =
      std::any_of(name.begin(), name.end(), [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; });
  // Without lower-case letters the capitals are the very name that was just missed, so a second
  // lookup could find nothing new.
  if (!lower) return nullptr;
  return prog->byname.find(upper(name));
}

namespace {

// Puts the symbol's start value, or missing when it has none, into its slot in each instance that
// exists. While the source is being compiled there are no instances yet and the loop does nothing;
// it matters for symbols that are added later.
void initslot(Program* prog, Sym* s) {
  for (auto& inst : prog->instances) {
    if (s->slot >= 0) inst->slots[s->slot] = s->hasinit ? s->init : missingvalue();
  }
}

}  // namespace

// Adds a symbol to the table. A character symbol gets an index into the text buffers (chr); a
// symbol of another type gets a slot in the value arrays. Instances that already exist are
// extended or initialized here, so a symbol made after compiling is usable at once. The name is
// not checked for duplicates: callers look it up first. Returns null when the slots are used up.
Sym* makesym(Program* prog, std::string_view name, char cls, char type) {
  // The limit counts only once instances exist, because compile derives the capacity from the
  // final slot count and then allocates. Character symbols take no slot and are exempt.
  if (!prog->instances.empty() && type != omb::kSymCharacter && prog->nslots >= prog->capacity) {
    issue(prog->messages, omb::kZvLevelError, kMsgTooManySymbols, prog->capacity);
    return nullptr;
  }
  SymPtr sym = prog->symstore.make();
  Sym* s = sym.get();
  s->prog = prog;
  s->name = std::string(name);
  // The public name points into the symbol's own string, so s->name must not be changed after
  // this.
  s->pub.name = s->name.data();
  // The public length has 16 bits: a name of 70000 characters reports 65535, while s->name keeps
  // the whole text.
  s->pub.namelen = static_cast<uint16_t>(std::min<size_t>(s->name.size(), 65535));
  s->pub.cls = cls;
  s->pub.type = type == ' ' ? omb::kSymNumeric : type;
  if (type == omb::kSymCharacter) {
    s->chr = prog->nchars++;
    prog->charsyms.push_back(s);
    for (auto& inst : prog->instances) {
      // One byte more than the width: make_unique zeroes the buffer and the blanks fill only the
      // width, so the text stays null-terminated.
      auto buf = std::make_unique<char[]>(static_cast<size_t>(s->width) + 1);
      std::memset(buf.get(), ' ', static_cast<size_t>(s->width));
      omb::ZvTextRecord r{};
      // The record points to the heap buffer, whose address does not change when its owner moves
      // into texts. texts and textrecs grow together, so both are indexed by chr.
      r.text = buf.get();
      r.length = s->width;
      inst->texts.push_back(std::move(buf));
      inst->textrecs.push_back(r);
    }
  } else {
    // Slot numbers and slotowner advance together, so slotowner[slot] is the symbol itself;
    // melements and relatedof turn array slots back into symbols that way.
    s->slot = prog->nslots++;
    prog->slotowner.push_back(s);
  }
  // Taken before the push, so it equals the symbol's index in symbols. mnext depends on this to
  // step through the table.
  s->order = prog->symbols.size();
  prog->byname.emplace(s->name, s);
  prog->symbols.push_back(std::move(sym));
  initslot(prog, s);
  return s;
}

// Constants are keyed by their text, not by their value: "1" and "1.0" become two symbols. When
// the text is already known, the existing symbol is returned and the value passed in is ignored.
Sym* constsym(Program* prog, std::string_view text, double value) {
  if (Sym* found = prog->byname.find(text)) return found;
  Sym* s = makesym(prog, text, omb::kSymLiteral, omb::kSymNumeric);
  if (s == nullptr) return nullptr;
  s->hasinit = true;
  s->init = value;
  s->retained = true;
  // makesym has already run this step, but before hasinit was set, so existing instances hold
  // missing in the slot. The second call stores the constant.
  initslot(prog, s);
  return s;
}

// ---------------------------------------------------------------------------
// Instances
// ---------------------------------------------------------------------------
namespace {

// Program-level values of the symbols the program does not assign.
void pickvalues(Program* prog, Instance* inst, bool all) {
  // The same mutex guards the setters (msetvalue, mregistervalue), so a value or an address cannot
  // change halfway through the walk.
  std::lock_guard<std::mutex> lock(prog->valuemutex);
  for (auto& sp : prog->symbols) {
    Sym* s = sp.get();
    // Symbols without a slot have no number to set, and an assigned symbol gets its value from the
    // program's statements.
    if (s->slot < 0 || (s->pub.flags[0] & omb::kFlag25Assigned)) continue;
    // A symbol bound to an address is read afresh at each call, also when `all` is false; this is
    // what obsreset calls the function for.
    if (s->byref != nullptr) {
      inst->slots[s->slot] = *s->byref;
      continue;
    }
    if (!all) continue;
    double v;
    // A registered record takes precedence over a value set by copy. A symbol with neither keeps
    // what its slot holds.
    if (s->record != nullptr) v = s->record->value;
    else if (s->hasvalue) v = s->value;
    else continue;
    // The bit patterns are compared, not the doubles: a NaN differs from itself, and 0.0 equals
    // -0.0, so a comparison of doubles would misjudge both.
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // A value is written only the first time or when it has changed since the last pick. With 2
    // picked and the slot then set to 5 by other means, a new pick at 2 leaves the 5; once the
    // program-level value becomes 3, the 3 is written.
    auto [at, fresh] = inst->picked.try_emplace(s->slot, bits);
    if (!fresh && at->second == bits) continue;
    at->second = bits;
    inst->slots[s->slot] = v;
  }
}

}  // namespace

// Builds one task's storage and ends with fullreset, so the instance comes out with its start
// values in place. The program's capacity must be final by now.
Instance* makeinstance(Program* prog, int task) {
  auto inst = std::make_unique<Instance>();
  inst->tag = kInstanceTag;
  inst->prog = prog;
  inst->task = task;
  // Sized by the capacity and not by the slots in use: symbols added later find room, and
  // addresses handed out by maddress stay good.
  inst->slots = std::make_unique<double[]>(static_cast<size_t>(prog->capacity));
  const double M = missingvalue();
  for (int32_t k = 0; k < prog->capacity; ++k) inst->slots[k] = M;
  const size_t nq = prog->lags.size();
  inst->lagbuf = std::make_unique<double[]>(std::max<size_t>(prog->lagsize, 1));
  // At least one element even without lags, because fullreset clears max(lags, 1) elements of
  // lagfill and laghead.
  inst->lagfill = std::make_unique<uint32_t[]>(std::max<size_t>(nq, 1));
  inst->laghead = std::make_unique<uint32_t[]>(std::max<size_t>(nq, 1));
  inst->lagstamp = std::make_unique<uint64_t[]>(std::max<size_t>(nq, 1));
  inst->lagread = std::make_unique<double[]>(std::max<size_t>(nq, 1));
  for (Sym* s : prog->charsyms) {
    auto buf = std::make_unique<char[]>(static_cast<size_t>(s->width) + 1);
    std::memset(buf.get(), ' ', static_cast<size_t>(s->width));
    omb::ZvTextRecord r{};
    r.text = buf.get();
    r.length = s->width;
    inst->texts.push_back(std::move(buf));
    inst->textrecs.push_back(r);
  }
  Instance* p = inst.get();
  prog->instances.push_back(std::move(inst));
  fullreset(prog, p);
  return p;
}

// Brings an instance back to its start. The order counts, since later steps overwrite earlier
// ones: missing values first, then the start values of retained symbols and literals, then the
// program-level values, and the ODE start last, once the other values are in place.
void fullreset(Program* prog, Instance* inst) {
  const double M = missingvalue();
  for (Sym* s : prog->resetmissing)
    if (s->slot >= 0) inst->slots[s->slot] = M;
  for (auto& sp : prog->symbols) {
    Sym* s = sp.get();
    if ((s->retained || s->pub.cls == omb::kSymLiteral) && s->slot >= 0) inst->slots[s->slot] = s->hasinit ? s->init : M;
  }
  for (Sym* s : prog->charsyms) {
    omb::ZvTextRecord& r = inst->textrecs[static_cast<size_t>(s->chr)];
    // Only texts the program assigns are blanked; the text of other character symbols stays as it
    // was put there.
    if (s->pub.flags[0] & omb::kFlag25Assigned) std::memset(r.text, ' ', static_cast<size_t>(r.length));
  }
  // Zero fill counts and heads empty the lag queues. The old numbers in lagbuf may stay.
  std::fill(inst->lagfill.get(), inst->lagfill.get() + std::max<size_t>(prog->lags.size(), 1), 0u);
  std::fill(inst->laghead.get(), inst->laghead.get() + std::max<size_t>(prog->lags.size(), 1), 0u);
  inst->observation += 1;
  inst->drawobs += 1;
  pickvalues(prog, inst, true);
  if (!prog->odeinit.empty() || !prog->deriv.sensitivities.empty()) odestart(prog, inst);
}

// The lighter reset between observations. Retained values, literals and the lag queues are left
// alone, which is how they carry over to the next observation; fullreset clears or restarts them.
void obsreset(Program* prog, Instance* inst) {
  const double M = missingvalue();
  inst->observation += 1;
  inst->drawobs += 1;
  double* v = inst->slots.get();
  for (Sym* s : prog->resetmissing) v[s->slot] = M;
  for (Sym* s : prog->charsyms) {
    // A retained text survives here, whereas fullreset blanks it like the other assigned texts.
    if ((s->pub.flags[0] & omb::kFlag25Assigned) && !s->retained) {
      omb::ZvTextRecord& r = inst->textrecs[static_cast<size_t>(s->chr)];
      std::memset(r.text, ' ', static_cast<size_t>(r.length));
    }
  }
  // The flag spares programs without bound addresses a walk over the whole symbol table at each
  // observation. The acquire pairs with the release in notevalued.
  if (prog->anybyref.load(std::memory_order_acquire)) pickvalues(prog, inst, false);
}

// ---------------------------------------------------------------------------
// The method table
// ---------------------------------------------------------------------------
namespace {

using omb::ZvProgram;
using omb::ZvSymbol;
using omb::ZvSymList;

// A null handle stands for the first task's instance. Any other handle must carry the instance tag
// and belong to this program, else the result is null. The tag is read through the handle, so it
// must point to readable memory.
Instance* instanceof(Program* prog, void* handle) {
  if (handle == nullptr) return prog->instances.empty() ? nullptr : prog->instances[0].get();
  auto* inst = static_cast<Instance*>(handle);
  return inst->tag == kInstanceTag && inst->prog == prog ? inst : nullptr;
}

// Symbol-first methods: (sym, a, b) or (program, sym, a).
struct SymArgs {
  // What symargs makes of either calling form: the symbol, and the one argument that follows it.
  Sym* sym;
  uint64_t a;
};
// Tells the two forms apart by the first eight bytes of `first`: a program's table begins with
// kProgramTag, set in filltable. With a program, the symbol is in `a` and its argument in `b`;
// otherwise `first` is the symbol and `a` the argument. A null `first` gives a null symbol, which
// the callers test for.
SymArgs symargs(void* first, uint64_t a, uint64_t b) {
  if (first == nullptr) return {nullptr, 0};
  if (*static_cast<uint64_t*>(first) == kProgramTag) return {reinterpret_cast<Sym*>(a), b};
  return {static_cast<Sym*>(first), a};
}

// ---- lists ----
bool grow(ZvSymList* l, uint64_t need) {
  if (need <= l->capacity && l->items != nullptr) return true;
  // At least doubles, so that repeated appends stay cheap: an empty list that needs 1 gets room
  // for 8, and a full one of 8 that needs 9 gets 16.
  uint64_t cap = std::max<uint64_t>({need, l->capacity * 2, 8});
  // On failure realloc leaves the old block alone, and the list still describes it correctly. The
  // arrays come from the malloc family because lfree releases them with free.
  auto* p = static_cast<ZvSymbol**>(std::realloc(l->items, cap * sizeof(ZvSymbol*)));
  if (p == nullptr) return false;
  l->items = p;
  l->capacity = cap;
  return true;
}
int64_t lappend(ZvProgram*, ZvSymList* l, ZvSymbol* s) {
  if (l == nullptr || !grow(l, l->count + 1ull)) return -1;
  l->items[l->count++] = s;
  return 0;
}
bool lhas(const ZvSymList* l, const ZvSymbol* s) {
  for (uint32_t k = 0; k < l->count; ++k)
    if (l->items[k] == s) return true;
  return false;
}
// A symbol already in the list counts as success and changes nothing. The search is linear, so
// building a long list this way takes quadratic time.
int64_t lappendunique(ZvProgram* p, ZvSymList* l, ZvSymbol* s) {
  if (l == nullptr) return -1;
  return lhas(l, s) ? 0 : lappend(p, l, s);
}
// Stops at the first failure; the items appended before it stay in the list.
int64_t lappendarray(ZvProgram* p, ZvSymList* l, int64_t n, ZvSymbol* const* items) {
  for (int64_t k = 0; k < n; ++k)
    if (lappend(p, l, items[k]) != 0) return -1;
  return 0;
}
// Writes to `out` the items of `l` that are not among the n given, in order and with their
// repeats: a, b, b, c without a gives b, b, c. They are gathered in a separate vector first, so
// `out` may be `l` itself.
int64_t ldifference(ZvProgram*, ZvSymList* l, int64_t n, ZvSymbol* const* items, ZvSymList* out) {
  if (l == nullptr || out == nullptr) return -1;
  std::vector<ZvSymbol*> keep;
  for (uint32_t k = 0; k < l->count; ++k) {
    bool drop = false;
    for (int64_t j = 0; j < n && !drop; ++j) drop = items[j] == l->items[k];
    if (!drop) keep.push_back(l->items[k]);
  }
  if (out != l) out->count = 0;
  // The extra one makes grow allocate even when nothing is kept, so out->items is not null after
  // success.
  if (!grow(out, keep.size() + 1)) return -1;
  std::copy(keep.begin(), keep.end(), out->items);
  out->count = static_cast<uint32_t>(keep.size());
  return 0;
}
// Frees the array, not the symbols it points to nor the list structure. The fields are cleared, so
// the list can be filled again, and freeing it twice does nothing.
int64_t lfree(ZvProgram*, ZvSymList* l) {
  if (l == nullptr) return 0;
  std::free(l->items);
  l->items = nullptr;
  l->count = 0;
  l->capacity = 0;
  return 0;
}
// Gives dst an array of its own, so that the two lists are later changed and freed independently.
// Copying a list onto itself is a no-op.
int64_t lcopy(ZvProgram*, const ZvSymList* src, ZvSymList* dst) {
  if (src == nullptr || dst == nullptr) return -1;
  if (src == dst) return 0;
  ZvSymList n{};
  if (!grow(&n, src->count + 1ull)) return -1;
  std::copy(src->items, src->items + src->count, n.items);
  n.count = src->count;
  *dst = n;
  return 0;
}
// With a capacity of zero or less the list starts without an array, and the first append allocates
// one. A small request is rounded up by grow: 3 gives room for 8.
int64_t linit(ZvProgram*, ZvSymList* l, int64_t cap) {
  if (l == nullptr) return -1;
  *l = ZvSymList{};
  if (cap > 0 && !grow(l, static_cast<uint64_t>(cap))) return -1;
  return 0;
}

// Largest lag over what a symbol's value depends on (a walk with its own
// stack: a chain of assignments can be longer than any stack is deep).
int lagof(Sym* s, std::unordered_set<const Sym*>& seen) {
  int m = 0;
  std::vector<Sym*> todo;
  // `seen` is shared by the calls for one list. A symbol met in an earlier call adds 0 here, which
  // is right because its lag is already in the caller's maximum.
  if (seen.insert(s).second) todo.push_back(s);
  while (!todo.empty()) {
    Sym* x = todo.back();
    todo.pop_back();
    m = std::max(m, x->maxlag);
    // Each symbol is marked when it is pushed, not when it is taken off, so it enters the stack
    // once and a cycle of reads comes to an end.
    for (Sym* r : x->related)
      if (seen.insert(r).second) todo.push_back(r);
  }
  return m;
}
// The rows before the current one that a symbol's value reads through lags
// of values the program computes: a lag of a variable assigned from a lag
// reaches back the sum of both orders, as lag(lag(x)) does.  A chain stops
// at a value the observation brings: a variable the program does not
// assign, the data of a variable a fit estimates, a statement's lag of its
// own variable (read before the statement stores it), and in a solve a
// variable of an equation (its lags read its data in the lead-in, its solution
// after it, never the value its statement computes).  A cycle through lags
// counts once round.  A symbol's lags count at the largest order of its
// statements.
int chainof(Sym* s, bool root, std::unordered_map<const Sym*, int>& memo) {
  const bool brought = (s->pub.flags[0] & omb::kFlag25Assigned) == 0 || s->fitted ||
                       (s->prog->solving && s->kind == 10);
  // The symbol that was asked about is followed even when its value is brought by the observation,
  // since its own statements are what the caller wants to know about.
  if (!root && brought) return 0;
  if (auto it = memo.find(s); it != memo.end()) return it->second;
  // (a walk with its own stack: a chain of assignments can be longer than
  // any stack is deep; -1 marks a symbol whose reads are being visited)
  struct Frame {
    Sym* sym;
    size_t next;
    int best;
  };
  std::vector<Frame> stack{{s, 0, 0}};
  // Each memo entry goes from -1 to its final value when its frame is popped. The memo outlives
  // the call, so the symbols of one list share their results.
  memo[s] = -1;
  int result = 0;
  while (!stack.empty()) {
    Frame& f = stack.back();
    Sym* x = f.sym;
    // `next` is the place to resume at: the reads before it are already in `best`, or are added
    // when the frame above is popped.
    if (f.next < x->related.size()) {
      Sym* r = x->related[f.next++];
      const bool lagged = std::find(x->lagged.begin(), x->lagged.end(), r) != x->lagged.end();
      // (a statement's lag of its own variable reads the value the variable
      // has before the statement stores it: its data)
      const bool own = lagged && (r == x || r == x->partner);
      // The same test as for the root, with a statement's lag of its own variable added. A brought
      // value ends the chain, so only the lag of this step counts.
      const bool rb = own || (r->pub.flags[0] & omb::kFlag25Assigned) == 0 || r->fitted ||
                      (r->prog->solving && r->kind == 10);
      int got = 0;
      if (!rb) {
        auto it = memo.find(r);
        if (it == memo.end()) {
          memo[r] = -1;
          // The push may move the stack's storage, so `f` must not be used after it. The loop
          // turns to the new frame, and the result reaches this one when that frame is popped.
          stack.push_back({r, 0, 0});
          continue;
        }
        // A -1 means that `r` is still being visited, so the read closes a cycle; it counts as 0
        // and the cycle is not followed again.
        got = std::max(it->second, 0);
      }
      // A lagged read adds this symbol's largest order to the chain behind it. With x = lag(z), z
      // from the data, and y = lag2(x), x comes to 0 + 1 = 1 and y to 1 + 2 = 3.
      f.best = std::max(f.best, got + (lagged ? x->maxlag : 0));
      continue;
    }
    // The symbol's own largest lag is the least the result can be, also when that lag reads a
    // brought value.
    const int done = std::max(f.best, x->maxlag);
    memo[x] = done;
    stack.pop_back();
    if (stack.empty()) {
      result = done;
    } else {
      // Does for a finished frame what the memo branch above does for a known symbol: passes its
      // chain to the reader, plus the reader's lag order when the read was lagged.
      Frame& up = stack.back();
      Sym* ux = up.sym;
      const bool lagged = std::find(ux->lagged.begin(), ux->lagged.end(), x) != ux->lagged.end();
      up.best = std::max(up.best, done + (lagged ? ux->maxlag : 0));
    }
  }
  return result;
}
// Reports the larger of two measures: the largest single lag order among everything the listed
// symbols depend on, and the longest chain of lags added up. A null or empty list gives 0, and the
// second output is set to 0.
int64_t llargestlag(ZvProgram*, const ZvSymList* l, int32_t* out1, int32_t* out2) {
  int m = 0;
  std::unordered_set<const Sym*> seen;  // one walk for the whole list: the largest lag of their union
  std::unordered_map<const Sym*, int> chains;
  for (uint32_t k = 0; l != nullptr && k < l->count; ++k) {
    m = std::max(m, lagof(S(l->items[k]), seen));
    m = std::max(m, chainof(S(l->items[k]), true, chains));
  }
  if (out1 != nullptr) *out1 = m;
  if (out2 != nullptr) *out2 = 0;
  return m;
}

// Compares without regard to case, so "resid." matches RESID.Y. An empty prefix matches each name.
bool prefixmatch(const std::string& name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (size_t k = 0; k < prefix.size(); ++k)
    if (std::toupper(static_cast<unsigned char>(name[k])) != std::toupper(static_cast<unsigned char>(prefix[k])))
      return false;
  return true;
}

// ---- methods ----
omb::ZvStatus mrelease(ZvProgram* p) {
  kelpixfree(p);
  return omb::kZvOk;
}
// A fit estimates the normalized equations of the variables of its data
// whose equations have parameters: the statements after such an equation
// (and the lags they take) read the variable's data, not its prediction, and
// the variable depends on nothing.  The variables of the other equations
// (intermediate results, identities without parameters, variables the data
// lack) are read at the value their equation computes.  A solve marks none.
void markfitted(Program* prog) {
  std::set<Sym*> data, parms;
  // Names that have no symbol in the program are skipped. The lists hold names and not symbols,
  // and are resolved anew at each call.
  for (const std::string& n : prog->names[0])
    if (Sym* s = findsym(prog, n); s != nullptr) data.insert(s);
  for (const std::string& n : prog->names[3])
    if (Sym* s = findsym(prog, n); s != nullptr) parms.insert(s);
  for (auto& sp : prog->symbols)
    if (sp->declparm || sp->kind == 20) parms.insert(sp.get());
  // The old marks are collected and cleared in the same pass, to be compared with the new choice
  // at the end.
  std::vector<Sym*> was;
  for (auto& sp : prog->symbols) {
    if (sp->fitted) was.push_back(sp.get());
    sp->fitted = false;
  }
  std::vector<Sym*> now;
  if (!prog->solving) {
    for (auto& sp : prog->symbols) {
      Sym* r = sp.get();
      Sym* y = r->partner;
      // Only a normalized residual whose partner variable is in the data qualifies; the partner is
      // what gets marked.
      if ((r->pub.flags[2] & omb::kFlag27Normalized) == 0 || y == nullptr || data.count(y) == 0) continue;
      // its parameters: read directly or through variables the data lack
      // (a variable of the data is read at its data value)
      std::vector<Sym*> todo{r};
      std::set<Sym*> seen{r};
      bool hasparm = false;
      while (!todo.empty() && !hasparm) {
        Sym* f = todo.back();
        todo.pop_back();
        for (const std::vector<Sym*>* list : {&f->related, &f->lagged})
          for (Sym* q : *list) {
            // The parameter test comes before the decision to follow `q`. With y = w and w = b *
            // x, the parameter b is found through w when the data lack w; when w is in the data
            // the walk stops there and b does not count for y.
            hasparm = hasparm || parms.count(q) != 0;
            if (data.count(q) == 0 && seen.insert(q).second) todo.push_back(q);
          }
      }
      if (hasparm) now.push_back(y);
    }
  }
  for (Sym* y : now) y->fitted = true;
  // Both lists are put in the same order, and repeats are dropped from `now` because two residuals
  // may share a partner. The comparison then tells whether the sets differ.
  std::sort(was.begin(), was.end());
  std::sort(now.begin(), now.end());
  now.erase(std::unique(now.begin(), now.end()), now.end());
  // derivatives generated under the other choice are generated anew
  if (was != now) prog->deriv.active = false;
}
// Opens one of the five name lists, 0 to 4, and empties it. mlistadd fills the open list until
// mlistend closes it.
int64_t mlistbegin(ZvProgram* p, int64_t k) {
  Program* prog = P(p);
  if (k < 0 || k > 4) return -1;
  prog->namelist = static_cast<int>(k);
  prog->names[k].clear();
  return 0;
}
int64_t mlistadd(ZvProgram* p, const char* name, int64_t len) {
  Program* prog = P(p);
  if (prog->namelist < 0 || name == nullptr || len < 0) return -1;
  const std::string n(name, static_cast<size_t>(len));
  // The name is kept even when the program has no such symbol; markfitted looks the names up
  // later.
  prog->names[prog->namelist].push_back(n);
  Sym* s = findsym(prog, n);
  if (s != nullptr) {
    // Role and kind are filled in only while they are still 0, so a symbol added to both list 1
    // and list 2 keeps the role it got first.
    if (prog->namelist == 1 && s->role == 0) s->role = 3;
    if (prog->namelist == 2 && s->role == 0) s->role = 2;
    // declared endogenous or exogenous: a model variable
    if ((prog->namelist == 1 || prog->namelist == 2) && s->kind == 0) s->kind = 10;
    if (prog->namelist == 4 && s->kind == 0) s->kind = 30;
  }
  return 0;
}
int64_t mlistend(ZvProgram* p) {
  Program* prog = P(p);
  if (prog->namelist < 0) return -1;
  prog->namelist = -1;
  return 0;
}
int64_t moption(ZvProgram* p, const omb::ZvOptionRecord* rec, int64_t mode, int64_t) {
  if (rec == nullptr) return -1;
  P(p)->optioncode = rec->code;
  // Must be set before markfitted, which marks no variable in a solve. The name lists have to be
  // complete by this call too, as the marks are worked out from them.
  P(p)->solving = mode == 2;
  markfitted(P(p));
  return 0;
}
// A failed allocation becomes a message and -1 here, so that bad_alloc does not pass through the
// method table to the library. The derivative, combine and statement methods below do the same.
int64_t minitvalues(ZvProgram* p, const ZvSymList* pairs) {
  try {
    return odeinitvalues(P(p), pairs);
  } catch (const std::bad_alloc&) {
    issue(P(p)->messages, omb::kZvLevelError, omb::kZvOutOfMemory, 0);
    return -1;
  }
}
// Requests the ODE sensitivities first and then builds the pattern. A null request, or one without
// variables, skips the first part and is left for derivpattern to refuse.
int64_t mderivatives(ZvProgram* p, void* request, int64_t flag) {
  try {
    // the sensitivities of the states that depend on the variables come
    // first; of order 2 too for a request of second derivatives
    auto* req = static_cast<omb::ZvDerivRequest*>(request);
    if (req != nullptr && req->variables != nullptr && req->variables->items != nullptr) {
      std::vector<Sym*> vars;
      for (uint32_t k = 0; k < req->variables->count; ++k)
        if (req->variables->items[k] != nullptr) vars.push_back(S(req->variables->items[k]));
      // Second order is needed when the flag says so, or when one of the functions is itself a
      // derivative (it has a dbase), since differentiating it again gives order 2.
      bool second = flag != 0;
      for (uint32_t k = 0; req->functions != nullptr && k < req->functions->count && !second; ++k)
        second = req->functions->items[k] != nullptr && S(req->functions->items[k])->dbase != nullptr;
      if (!oderequest(P(p), vars, second)) return -1;
    }
    return derivpattern(P(p), req);
  } catch (const std::bad_alloc&) {
    issue(P(p)->messages, omb::kZvLevelError, omb::kZvOutOfMemory, 0);
    return -1;
  }
}
int64_t mcombine(ZvProgram* p, void* request) {
  try {
    return combine2(P(p), static_cast<omb::ZvCombine2Request*>(request));
  } catch (const std::bad_alloc&) {
    issue(P(p)->messages, omb::kZvLevelError, omb::kZvOutOfMemory, 0);
    return -1;
  }
}
int64_t mcombine3(ZvProgram* p, void* request, void*) {
  try {
    return combine3(P(p), static_cast<omb::ZvCombine3Request*>(request));
  } catch (const std::bad_alloc&) {
    issue(P(p)->messages, omb::kZvLevelError, omb::kZvOutOfMemory, 0);
    return -1;
  }
}
int64_t mstatements(ZvProgram* p, omb::ZvStmtRequest* req) {
  try {
    return statements(P(p), req);
  } catch (const std::bad_alloc&) {
    issue(P(p)->messages, omb::kZvLevelError, omb::kZvOutOfMemory, 0);
    return -1;
  }
}
// Method 25 is no operation of the program (closing is the compiler
// service's method 25): a call is refused, and said so.
int64_t munused25(ZvProgram* p) {
  issue(P(p)->messages, omb::kZvLevelError, kMsgNoMethod, static_cast<int>(omb::kProgUnused25));
  return -1;
}
int64_t mbindbegin(ZvProgram*) { return 0; }
// A solve has the program record fed to each task: its per-observation
// start after each solved observation.
int64_t mbindend(ZvProgram* p) { return P(p)->solving ? 1 : 0; }
// Called once values and addresses have been set: each instance picks up the program-level values
// that changed since it was made, and only then is the ODE part prepared.
int64_t mprepare(ZvProgram* p, const void*) {
  Program* prog = P(p);
  prog->prepared = true;
  for (auto& inst : prog->instances) pickvalues(prog, inst.get(), true);
  try {
    if (!odeprepare(prog)) return -1;
  } catch (const std::bad_alloc&) {
    issue(prog->messages, omb::kZvLevelError, omb::kZvOutOfMemory, 0);
    return -1;
  }
  return 0;
}
// Resets one task's instance, fully or for the next observation, and then lets the caller's key
// replace the draw counter. A bad task number or a null record gives -1 and changes nothing.
int64_t mreset(ZvProgram* p, int64_t task, const omb::ZvResetRecord* rec) {
  Program* prog = P(p);
  if (task < 0 || task >= static_cast<int64_t>(prog->instances.size()) || rec == nullptr) return -1;
  Instance* inst = prog->instances[static_cast<size_t>(task)].get();
  if (rec->full != 0) fullreset(prog, inst);
  else obsreset(prog, inst);
  // a key the caller gives fixes the observation's draws whatever the
  // instance ran before it
  if (rec->drawkey != 0) {
    // the key's observation (its low 40 bits) as the data set's row
    constexpr uint64_t kObsBits = (uint64_t{1} << 40) - 1;
    // The low 40 bits hold an observation number counted from 1. With drawrows 10, 20, 35 and
    // observation 3, the number becomes 35 and the upper 24 bits stay. A number outside the table
    // is used unchanged.
    const uint64_t obs = rec->drawkey & kObsBits;
    uint64_t key = rec->drawkey;
    if (obs >= 1 && obs <= prog->drawrows.size())
      key = (key & ~kObsBits) | (static_cast<uint64_t>(prog->drawrows[obs - 1]) & kObsBits);
    // Comes after the reset because both resets add 1 to drawobs, which would shift the key.
    inst->drawobs = key;
  }
  return 0;
}
// Runs one group of statements for one task: group 0 is the program itself, and groups 1 to 4 hold
// the statement expressions that method 24 compiled by kind. The number counted by execute goes
// back in the request.
int64_t mrun(ZvProgram* p, omb::FitExecRequest* req) {
  Program* prog = P(p);
  if (req == nullptr || req->task >= prog->instances.size() || req->code > 4) return omb::kExecAbort;
  Instance* inst = prog->instances[req->task].get();
  inst->derivlevel = req->derivlevel;
  if (req->odebase != nullptr && !prog->odevectorsyms.empty()) odebeforerun(prog, inst, req->odebase);
  uint32_t count = 0;
  RunOverflow overflow(inst);
  const int64_t st = execute(prog, inst, prog->groups[req->code], req->messages, &count);
  overflow.finish(inst, prog->groups[req->code], 0);
  // Only a run of the program proper is followed by the ODE table step; the statement groups skip
  // it.
  if (req->code == 0 && prog->anyodetable.load(std::memory_order_acquire)) odeaftertrun(prog, inst);
  req->count = count;
  return st;
}
void* minstance(ZvProgram* p, int64_t k) {
  Program* prog = P(p);
  if (k < 0 || k >= static_cast<int64_t>(prog->instances.size())) return nullptr;
  return prog->instances[static_cast<size_t>(k)].get();
}
// Answers by letter code. 'l' gives the largest lag and 'x' only whether there is one; an unknown
// code gives 0, which cannot be told from a real answer of 0.
int64_t mquery(ZvProgram* p, int64_t code) {
  Program* prog = P(p);
  switch (code) {
    // 'l' (108) and 'x' (120) are also the counts a model summary shows.
    case 'l': return prog->maxlag;
    case 'x': return prog->maxlag > 0 ? 1 : 0;
    case 'g':
    case 'r': return prog->usesrandom ? 1 : 0;
    default: return 0;
  }
}
ZvSymbol* mfind(ZvProgram* p, const char* name, int64_t len, int64_t) {
  if (name == nullptr || len < 0) return nullptr;
  Sym* s = findsym(P(p), std::string_view(name, static_cast<size_t>(len)));
  return s != nullptr ? &s->pub : nullptr;
}
ZvSymbol* mfindderiv(ZvProgram* p, const char* name, int64_t len, int64_t z) {
  // derivative names start with '@'; a constant derivative is found as its
  // class 'l' symbol
  if (name == nullptr || len < 2 || name[0] != '@') return nullptr;
  ZvSymbol* s = mfind(p, name, len, z);
  return s != nullptr && (s->cls == omb::kSymDerivative || s->cls == omb::kSymLiteral) ? s : nullptr;
}
// Joins prefix and name, such as RESID. and Y, and looks up the result; findsym's second try in
// capitals applies to the joined name.
ZvSymbol* mfindprefixed(ZvProgram* p, const char* prefix, int64_t plen, const char* name, int64_t nlen, int64_t) {
  if (prefix == nullptr || name == nullptr || plen < 0 || nlen < 0) return nullptr;
  std::string n(prefix, static_cast<size_t>(plen));
  n.append(name, static_cast<size_t>(nlen));
  Sym* s = findsym(P(p), n);
  return s != nullptr ? &s->pub : nullptr;
}
// Steps through the symbol table in creation order; null starts it. New symbols go to the end, so
// those created during a walk are reached as well.
ZvSymbol* mnext(ZvProgram* p, ZvSymbol* prev) {
  Program* prog = P(p);
  size_t k = 0;
  if (prev != nullptr) {
    // a symbol's order is its index in `symbols`
    const Sym* s = S(prev);
    // A symbol of another program, or one whose order does not lead back to it, ends the walk with
    // null.
    if (s->prog != prog || s->order >= prog->symbols.size() || prog->symbols[s->order].get() != s) return nullptr;
    k = s->order + 1;
  }
  return k < prog->symbols.size() ? &prog->symbols[k]->pub : nullptr;
}
// Returns the symbol of exactly this name when there is one, whatever class and type were asked
// for. Otherwise it makes one, and gives null when the slots are used up.
ZvSymbol* mcreate(ZvProgram* p, const char* name, int64_t len, int64_t a, int64_t b) {
  Program* prog = P(p);
  if (name == nullptr || len <= 0) return nullptr;
  const std::string n(name, static_cast<size_t>(len));
  if (Sym* found = prog->byname.find(n)) return &found->pub;
  // the class and type letters in either order, told apart by value
  auto isclass = [](int64_t c) { return c == 'v' || c == 'l' || c == 'd' || c == 't' || c == 'a'; };
  // The defaults, for when neither argument is a class letter: a numeric variable. The pairs l, c
  // and c, l both mean class l and type c.
  char cls = 'v', type = 'n';
  if (isclass(a)) cls = static_cast<char>(a), type = static_cast<char>(b);
  else if (isclass(b)) cls = static_cast<char>(b), type = static_cast<char>(a);
  // A type letter that is not known, zero included, becomes numeric.
  if (type != 'n' && type != 'c' && type != ' ' && type != 'i') type = 'n';
  // An inequality is made as a plain numeric symbol, with a slot, and gets its type letter
  // afterwards.
  Sym* s = makesym(prog, n, cls, type == 'i' ? 'n' : type);
  if (s == nullptr) return nullptr;
  if (type == 'i') s->pub.type = omb::kSymInequality;
  return &s->pub;
}
ZvSymbol* mconstant(ZvProgram* p, const char* text, int64_t len, double value) {
  if (text == nullptr || len <= 0) return nullptr;
  Sym* s = constsym(P(p), std::string_view(text, static_cast<size_t>(len)), value);
  return s != nullptr ? &s->pub : nullptr;
}
// Writes the prefix and the zero-padded number into buf and returns the length: prefix P, number 7
// and 3 digits give P007 and 4. The minimum number of digits is held between 1 and 20, so it fits
// the local buffer.
int64_t mnumbered(ZvProgram*, char* buf, const char* prefix, int64_t plen, int64_t number, int64_t mindigits) {
  if (buf == nullptr || prefix == nullptr || plen < 0 || number < 0) return -1;
  char digits[32];
  std::snprintf(digits, sizeof digits, "%0*lld", static_cast<int>(std::clamp<int64_t>(mindigits, 1, 20)),
                static_cast<long long>(number));
  const size_t total = static_cast<size_t>(plen) + std::strlen(digits);
  // Names are limited to 10 characters, so buf needs room for 11 bytes. A prefix of 9 characters
  // with the number 12 would make 11: buf becomes empty and the result is -1.
  if (total > 10) {
    buf[0] = '\0';
    return -1;
  }
  std::memcpy(buf, prefix, static_cast<size_t>(plen));
  std::memcpy(buf + plen, digits, std::strlen(digits) + 1);
  return static_cast<int64_t>(total);
}
// Raises the flag that makes obsreset read the bound addresses. The release store pairs with the
// acquire load there.
void notevalued(Program* prog, Sym* s) {
  if (s->byref != nullptr) prog->anybyref.store(true, std::memory_order_release);
}
// Three cases. A flag and an address bind the symbol to the caller's memory, which is then read at
// each reset and must stay valid while bound. An address alone copies the value and ends the
// binding. A null address only ends the binding and keeps a value copied earlier.
int64_t msetvalue(ZvProgram* p, ZvSymbol* sym, double* addr, int64_t flag) {
  Program* prog = P(p);
  if (sym == nullptr) return -1;
  Sym* s = S(sym);
  std::lock_guard<std::mutex> lock(prog->valuemutex);
  if (flag != 0 && addr != nullptr) {
    s->byref = addr;
  } else if (addr != nullptr) {
    s->byref = nullptr;
    s->hasvalue = true;
    s->value = *addr;
  } else {
    s->byref = nullptr;
  }
  notevalued(prog, s);
  return 0;
}
// Finds where the symbol's value is held, in the same precedence as pickvalues: bound address,
// record, copied value. A list of more than one value comes before all three. Returns 1, with a
// null address and a count of 0, when there is none.
int64_t mvalues(ZvProgram* p, ZvSymbol* sym, double** out, uint32_t* count) {
  Program* prog = P(p);
  if (sym == nullptr) return -1;
  Sym* s = S(sym);
  std::lock_guard<std::mutex> lock(prog->valuemutex);
  double* addr = nullptr;
  uint32_t n = 0;
  if (s->values.size() > 1) {
    addr = s->values.data();
    n = static_cast<uint32_t>(s->values.size());
  } else if (s->byref != nullptr) {
    addr = s->byref;
    n = 1;
  } else if (s->record != nullptr) {
    addr = &s->record->value;
    n = 1;
  } else if (s->hasvalue) {
    addr = &s->value;
    n = 1;
  }
  if (out != nullptr) *out = addr;
  if (count != nullptr) *count = n;
  return n > 0 ? 0 : 1;
}
// Gives the address of the symbol's slot in an instance, which stays the same as long as the
// instance lives. For a symbol in the ODE vector and `own` at 0, the result is a byte offset and
// must not be dereferenced: index 3 gives 24.
double* maddress(ZvProgram* p, ZvSymbol* sym, void* inst, int64_t own) {
  Program* prog = P(p);
  Instance* in = instanceof(prog, inst);
  if (sym == nullptr || in == nullptr || S(sym)->slot < 0) return nullptr;
  // a symbol kept in the ODE value vector: its byte offset there
  if (S(sym)->odevector && own == 0)
    return reinterpret_cast<double*>(static_cast<uintptr_t>(8 * static_cast<int64_t>(S(sym)->odeindex)));
  return &in->slots[S(sym)->slot];
}
omb::ZvTextRecord* mtext(ZvProgram* p, ZvSymbol* sym, void* inst, int64_t) {
  Program* prog = P(p);
  Instance* in = instanceof(prog, inst);
  if (sym == nullptr || in == nullptr || S(sym)->chr < 0) return nullptr;
  return &in->textrecs[static_cast<size_t>(S(sym)->chr)];
}
// Builds the record of an array's elements at the first call and hands out the same one
// afterwards. It points into a->members, so that vector must not change once the record exists.
omb::ZvArrayRecord* melements(ZvProgram* p, ZvSymbol* sym, void*, int64_t) {
  Program* prog = P(p);
  if (sym == nullptr || S(sym)->array == nullptr) return nullptr;
  ArrayInfo* a = S(sym)->array;
  // Two tasks may ask for the same array at once; the lock makes sure only one of them builds the
  // record.
  std::lock_guard<std::mutex> lock(prog->valuemutex);
  if (!a->record) {
    a->members.clear();
    for (int32_t sl : a->slots) a->members.push_back(&prog->slotowner[static_cast<size_t>(sl)]->pub);
    a->record = std::make_unique<omb::ZvArrayRecord>();
    a->record->count = static_cast<uint32_t>(a->members.size());
    a->record->elements = a->members.empty() ? nullptr : a->members.data();
  }
  return a->record.get();
}
int64_t minodevector(void* first, uint64_t a, uint64_t b) {
  SymArgs s = symargs(first, a, b);
  return s.sym != nullptr && s.sym->odevector ? 1 : 0;
}
void* mregistertable(ZvProgram* p, const void* desc) {
  return oderegistertable(P(p), static_cast<const uint32_t*>(desc));
}
int64_t mbindtable(ZvProgram* p, void* table, const void* record, int64_t, int64_t offset) {
  return odebindtable(P(p), table, static_cast<const unsigned char*>(record), offset);
}
// The end of a draw's pre-observation (or the feed of the next one): the
// lag queues move on at the next execution.
int64_t madvance(ZvProgram* p, void* record, int64_t, int64_t) {
  const auto* rec = static_cast<const omb::ZvStateRecord*>(record);
  Program* prog = P(p);
  // Raising the observation number is all that is done here. A null record or an unknown task is
  // ignored and still returns 0.
  if (rec != nullptr && rec->task < prog->instances.size()) {
    prog->instances[rec->task]->observation += 1;
    prog->instances[rec->task]->drawobs += 1;
  }
  return 0;
}
// Copies one task's values, lag queues, texts and draw counter into a new object. The caller owns
// it and gives it back through mfreestate.
void* msave(ZvProgram* p, const omb::ZvStateRecord* rec, int64_t) {
  Program* prog = P(p);
  if (rec == nullptr || rec->task >= prog->instances.size()) return nullptr;
  Instance* in = prog->instances[rec->task].get();
  auto* st = new (std::nothrow) SavedState;
  if (st == nullptr) return nullptr;
  // Only the slots in use are copied, not the whole capacity, which is at least 65536 larger.
  st->slots.assign(in->slots.get(), in->slots.get() + prog->nslots);
  st->lagbuf.assign(in->lagbuf.get(), in->lagbuf.get() + prog->lagsize);
  st->lagfill.assign(in->lagfill.get(), in->lagfill.get() + prog->lags.size());
  st->laghead.assign(in->laghead.get(), in->laghead.get() + prog->lags.size());
  st->lagstamp.assign(in->lagstamp.get(), in->lagstamp.get() + prog->lags.size());
  st->lagread.assign(in->lagread.get(), in->lagread.get() + prog->lags.size());
  for (auto& r : in->textrecs) st->texts.emplace_back(r.text, static_cast<size_t>(r.length));
  st->drawobs = in->drawobs;
  return st;
}
// Puts a saved state back. The state is only read, so it can be restored again and must still be
// freed.
int64_t mrestore(ZvProgram* p, const omb::ZvStateRecord* rec, void* state) {
  Program* prog = P(p);
  if (rec == nullptr || state == nullptr || rec->task >= prog->instances.size()) return -1;
  Instance* in = prog->instances[rec->task].get();
  auto* st = static_cast<SavedState*>(state);
  // Copies as many slots as were saved; symbols created since then keep their present values.
  std::copy(st->slots.begin(), st->slots.end(), in->slots.get());
  std::copy(st->lagbuf.begin(), st->lagbuf.end(), in->lagbuf.get());
  std::copy(st->lagfill.begin(), st->lagfill.end(), in->lagfill.get());
  std::copy(st->laghead.begin(), st->laghead.end(), in->laghead.get());
  std::copy(st->lagstamp.begin(), st->lagstamp.end(), in->lagstamp.get());
  std::copy(st->lagread.begin(), st->lagread.end(), in->lagread.get());
  // The observation number moves forward and is not put back, so the next execution counts as a
  // new observation.
  in->observation += 1;
  in->drawobs = st->drawobs;  // the observations after it draw what they drew before
  for (size_t k = 0; k < st->texts.size() && k < in->textrecs.size(); ++k)
    std::memcpy(in->textrecs[k].text, st->texts[k].data(), st->texts[k].size());
  return 0;
}
int64_t mfreestate(ZvProgram*, void* state) {
  delete static_cast<SavedState*>(state);
  return 0;
}
// Appends the symbols a selector picks, without emptying the list first. 0 takes all, 3 the class
// of variables, and 19 the names starting with DERT. that are not generated derivatives, plus the
// ODE sensitivities. Another selector adds nothing and still succeeds.
int64_t mcollect(ZvProgram* p, ZvSymList* out, int64_t selector) {
  Program* prog = P(p);
  if (out == nullptr) return -1;
  for (auto& s : prog->symbols) {
    bool take = false;
    if (selector == 0) take = true;
    else if (selector == 3) take = s->pub.cls == omb::kSymVariable;
    else if (selector == 19) take = (prefixmatch(s->name, "DERT.") && s->dbase == nullptr) || s->odesens;
    if (take && lappend(p, out, &s->pub) != 0) return -1;
  }
  return 0;
}
// Selects by masked kind, in 8 bits: kind 16 with mask 240 takes kinds 16 to 31, such as 20 and
// 30, while mask 255 takes one exact kind.
int64_t mcollectkind(ZvProgram* p, ZvSymList* out, int64_t kind, int64_t mask) {
  Program* prog = P(p);
  if (out == nullptr) return -1;
  for (auto& s : prog->symbols)
    if ((s->kind & static_cast<uint8_t>(mask)) == static_cast<uint8_t>(kind) && lappend(p, out, &s->pub) != 0) return -1;
  return 0;
}
int64_t mcollectprefix(ZvProgram* p, ZvSymList* out, const char* prefix, int64_t len) {
  Program* prog = P(p);
  if (out == nullptr || prefix == nullptr || len < 0) return -1;
  const std::string_view pre(prefix, static_cast<size_t>(len));
  for (auto& s : prog->symbols)
    if (prefixmatch(s->name, pre) && lappend(p, out, &s->pub) != 0) return -1;
  return 0;
}
// Returns the stored partner when there is one. A derivative without one gets the derivative of
// one order lower, found by rebuilding its name.
ZvSymbol* mpartner(void* first, uint64_t a, uint64_t b) {
  SymArgs s = symargs(first, a, b);
  if (s.sym != nullptr && s.sym->partner == nullptr && s.sym->dbase != nullptr) {
    // a derivative's partner: the derivative one order lower (its function)
    std::vector<Sym*> lower(s.sym->dvars.begin(), s.sym->dvars.end() - 1);
    // For a first derivative nothing is left after dropping the last variable, so the partner is
    // the function itself.
    if (lower.empty()) return &s.sym->dbase->pub;
    // One @ for each remaining order, then the function, then each variable after /@. For Y
    // differentiated by A and then B this gives @Y/@A; with a third variable C it gives @@Y/@A/@B.
    // The result is null when no such symbol exists.
    std::string name(lower.size(), '@');
    name += s.sym->dbase->name;
    for (Sym* v : lower) name += "/@" + v->name;
    Sym* f = findsym(s.sym->prog, name);
    return f != nullptr ? &f->pub : nullptr;
  }
  return s.sym != nullptr && s.sym->partner != nullptr ? &s.sym->partner->pub : nullptr;
}
ZvSymbol* mdiffvar(void* first, uint64_t a, uint64_t b) {
  SymArgs s = symargs(first, a, b);
  return s.sym != nullptr && s.sym->diffvar != nullptr ? &s.sym->diffvar->pub : nullptr;
}
// Returns the symbol's value record, making one from its copied value when needed. From then on
// pickvalues and mvalues read the record, so a change the caller makes in it reaches the instances
// at their next pick.
omb::ZvValueRecord* mvaluerecord(void* first, uint64_t a, uint64_t b) {
  SymArgs s = symargs(first, a, b);
  if (s.sym == nullptr) return nullptr;
  Program* prog = s.sym->prog;
  std::lock_guard<std::mutex> lock(prog->valuemutex);
  if (s.sym->record == nullptr && s.sym->hasvalue) {
    // a start value without a record: the program's own record holds it
    s.sym->ownrecord = std::make_unique<omb::ZvValueRecord>();
    s.sym->ownrecord->value = s.sym->value;
    s.sym->ownrecord->second = missingvalue();
    s.sym->ownrecord->third = missingvalue();
    std::memset(s.sym->ownrecord->label, ' ', 8);
    s.sym->record = s.sym->ownrecord.get();
  }
  return s.sym->record;
}
// Keeps the pointer only, so the caller's record must stay valid while it is registered. A null
// argument removes the record.
int64_t mregistervalue(void* first, uint64_t a, uint64_t b) {
  SymArgs s = symargs(first, a, b);
  if (s.sym == nullptr) return -1;
  std::lock_guard<std::mutex> lock(s.sym->prog->valuemutex);
  s.sym->record = reinterpret_cast<omb::ZvValueRecord*>(s.a);
  return 0;
}
int64_t mkindget(void* first, uint64_t a, uint64_t b) {
  SymArgs s = symargs(first, a, b);
  return s.sym != nullptr ? s.sym->kind : 0;
}
int64_t mkindset(void* first, uint64_t a, uint64_t b) {
  SymArgs s = symargs(first, a, b);
  if (s.sym == nullptr) return -1;
  // The kind has 8 bits, so a larger number loses its upper part: 266 is stored as 10.
  s.sym->kind = static_cast<uint8_t>(s.a);
  return 0;
}
int64_t mroleget(void* first, uint64_t a, uint64_t b) {
  SymArgs s = symargs(first, a, b);
  return s.sym != nullptr ? s.sym->role : 0;
}
int64_t mroleset(void* first, uint64_t a, uint64_t b) {
  SymArgs s = symargs(first, a, b);
  if (s.sym == nullptr) return -1;
  s.sym->role = static_cast<uint16_t>(s.a);
  return 0;
}
int64_t modemark(void* first, uint64_t a, uint64_t b) {
  SymArgs s = symargs(first, a, b);
  if (s.sym == nullptr) return -1;
  odemark(s.sym->prog, s.sym);
  return 0;
}
// The sensitivity plan is complete once the partial-derivative tables are
// bound: nothing is left to do.
int64_t modeplan(ZvProgram*) { return 0; }
int64_t mmode(ZvProgram* p, int64_t code) {
  P(p)->derivmode = static_cast<int>(code);
  return 0;
}
// SEIDEL: while the marker variable is nonzero, each normalized equation
// stores its variable as soon as it is computed, so that the equations after
// it read the new value.
int64_t mseidel(ZvProgram* p, const ZvSymList*, ZvSymbol* marker, const ZvSymList*, int64_t) {
  P(p)->seidelslot = marker != nullptr ? S(marker)->slot : -1;
  return 0;
}
// Whether f reads s (through a lag when order is not 0), directly or, when
// transitive, through the symbols it reads.
bool dependson(Sym* f, Sym* s, int64_t order, bool transitive) {
  std::unordered_set<const Sym*> seen{f};
  std::vector<Sym*> todo{f};
  while (!todo.empty()) {
    Sym* x = todo.back();
    todo.pop_back();
    // The order matters only for the step that reads `s` itself; the steps on the way follow
    // `related` whatever the order. With f = z + 1 and z = lag(s), f depends on s with order 1
    // through z.
    const std::vector<Sym*>& direct = order == 0 ? x->related : x->lagged;
    // Tested before the fitted variables are cut off below, so a direct read of a fitted variable
    // still counts; only what lies behind it is ignored.
    if (std::find(direct.begin(), direct.end(), s) != direct.end()) return true;
    if (!transitive) return false;
    // a variable whose data a fit reads depends on nothing
    for (Sym* r : x->related)
      if (!r->fitted && seen.insert(r).second) todo.push_back(r);
  }
  return false;
}
int64_t mdepends(ZvProgram*, ZvSymbol* f, ZvSymbol* s, int64_t order, int64_t transitive) {
  if (f == nullptr || s == nullptr) return 0;
  return dependson(S(f), S(s), order, transitive != 0) ? 1 : 0;
}
// For an array the related symbols are its elements, gathered in the caller's scratch vector;
// otherwise they are the symbol's own list. The reference may point to scratch, so scratch must
// live as long as it is used.
const std::vector<Sym*>& relatedof(Sym* s, std::vector<Sym*>* scratch) {
  if (s->array == nullptr) return s->related;
  scratch->clear();
  for (int32_t sl : s->array->slots) scratch->push_back(s->prog->slotowner[static_cast<size_t>(sl)]);
  return *scratch;
}
// Steps through the related symbols: null starts, and the previous result continues. A `prev` that
// is not in the list ends the walk.
ZvSymbol* mnextrelated(ZvProgram*, ZvSymbol* sym, ZvSymbol* prev, int64_t, int64_t) {
  if (sym == nullptr) return nullptr;
  std::vector<Sym*> scratch;
  const std::vector<Sym*>& rel = relatedof(S(sym), &scratch);
  size_t k = 0;
  if (prev != nullptr) {
    auto it = std::find(rel.begin(), rel.end(), S(prev));
    if (it == rel.end()) return nullptr;
    k = static_cast<size_t>(it - rel.begin()) + 1;
  }
  return k < rel.size() ? &rel[k]->pub : nullptr;
}
// Returns the number of related symbols, not just 0 or 1.
int64_t manyrelated(ZvProgram*, ZvSymbol* sym, int64_t, int64_t, int64_t) {
  if (sym == nullptr) return 0;
  std::vector<Sym*> scratch;
  return static_cast<int64_t>(relatedof(S(sym), &scratch).size());
}
// Hands the source to fn line by line and returns the number of lines passed. Trailing blanks and
// carriage returns are cut and empty lines are neither passed nor counted. The text belongs to a
// local string, so fn must copy what it wants to keep.
int64_t mlisting(ZvProgram* p, omb::ZvListingFn fn, void* record) {
  Program* prog = P(p);
  if (fn == nullptr) return -1;
  int64_t n = 0;
  size_t start = 0;
  // Goes up to and including the end of the source; a source that ends with a line end then gives
  // one more empty line, which is skipped.
  while (start <= prog->source.size()) {
    const std::string& src = prog->source;
    size_t end = start;
    while (end < src.size() && !lineendat(src, end)) ++end;
    std::string line = src.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) {
      fn(record, line.c_str(), static_cast<int64_t>(line.size()));
      ++n;
    }
    start = end + 1;
  }
  return n;
}
int64_t mlabel(ZvProgram*, ZvSymbol* sym, const char* text, int64_t len) {
  if (sym == nullptr || text == nullptr || len < 0) return -1;
  S(sym)->label.assign(text, static_cast<size_t>(len));
  return 0;
}
int64_t mtypeletter(ZvProgram*, ZvSymbol* sym) { return sym != nullptr ? sym->type : 0; }
int64_t mblockable(ZvProgram* p) { return kelpixblockable(p) ? 1 : 0; }

int64_t mrunblock(ZvProgram* p, int64_t task, uint32_t derivlevel, int32_t rows, int32_t ninputs,
                  omb::ZvSymbol* const* inputs, const double* const* values, omb::ZvMessages* msgs) {
  return kelpixrunblock(p, static_cast<int>(task), derivlevel, rows, ninputs, inputs, values, msgs);
}

void mblockrow(ZvProgram* p, int64_t task, int32_t row) { kelpixblockrow(p, static_cast<int>(task), row); }

int64_t mexecreport(ZvProgram* p, int64_t count, omb::ZvMessages* msgs) {
  Program* prog = P(p);
  for (size_t k = 0; k < prog->instances.size() && static_cast<int64_t>(k) < std::max<int64_t>(count, 0); ++k) {
    char line[96];
    std::snprintf(line, sizeof line, "Task %zu: %llu program executions.", k,
                  static_cast<unsigned long long>(prog->instances[k]->executions));
    writeline(msgs, line);
  }
  return 0;
}
int64_t mstep(ZvProgram*) { return 0; }

// Connects the methods to the table the library calls. The tag and the back pointer in the head
// come first: symargs recognizes a program by the tag.
void filltable(Program* prog) {
  omb::ZvProgram& t = prog->table;
  t.head.kind = kProgramTag;
  t.head.hostdata = prog;
  t.release = mrelease;
  t.namelistbegin = mlistbegin;
  t.namelistadd = mlistadd;
  t.namelistend = mlistend;
  t.option = moption;
  t.initvalues = minitvalues;
  t.derivatives = mderivatives;
  t.combine = mcombine;
  t.combine3 = mcombine3;
  t.statements = mstatements;
  t.unused25 = munused25;
  t.bindbegin = mbindbegin;
  t.bindend = mbindend;
  t.prepare = mprepare;
  t.reset = mreset;
  t.run = mrun;
  t.instance = minstance;
  t.query = mquery;
  t.find = mfind;
  t.findderivative = mfindderiv;
  t.findprefixed = mfindprefixed;
  t.next = mnext;
  t.create = mcreate;
  t.constant = mconstant;
  t.numberedname = mnumbered;
  t.setvalue = msetvalue;
  t.values = mvalues;
  t.address = maddress;
  t.text = mtext;
  t.elements = melements;
  t.inodevector = minodevector;
  t.registertable = mregistertable;
  t.bindtable = mbindtable;
  t.advance = madvance;
  t.save = msave;
  t.restore = mrestore;
  t.freestate = mfreestate;
  t.append = lappend;
  t.appendunique = lappendunique;
  t.collect = mcollect;
  t.collectkind = mcollectkind;
  t.collectprefix = mcollectprefix;
  t.appendarray = lappendarray;
  t.difference = ldifference;
  t.freelist = lfree;
  t.copylist = lcopy;
  t.initlist = linit;
  t.largestlag = llargestlag;
  t.partner = mpartner;
  t.diffvariable = mdiffvar;
  t.valuerecord = mvaluerecord;
  t.registervalue = mregistervalue;
  t.kindget = mkindget;
  t.kindset = mkindset;
  t.roleget = mroleget;
  t.roleset = mroleset;
  t.odemark = modemark;
  t.odeplan = modeplan;
  t.mode = mmode;
  t.seidel = mseidel;
  t.depends = mdepends;
  t.nextrelated = mnextrelated;
  t.anyrelated = manyrelated;
  t.listing = mlisting;
  t.label = mlabel;
  t.typeletter = mtypeletter;
  t.execreport = mexecreport;
  t.step = mstep;
  t.blockable = mblockable;
  t.runblock = mrunblock;
  t.blockrow = mblockrow;
}

// ---------------------------------------------------------------------------
// Compiling
// ---------------------------------------------------------------------------
// Every name a statement assigns, at any depth.
void assignedtargets(const Stmt* s, std::set<std::string>* out) {
  // Branches that a statement lacks are null, so the recursion ends here without tests at the
  // calls.
  if (s == nullptr) return;
  if (s->kind == St::kAssign) out->insert(s->name);
  for (const StmtP& b : s->body) assignedtargets(b.get(), out);
  for (const StmtP& b : s->orelse) assignedtargets(b.get(), out);
  for (const Stmt::When& w : s->whens) assignedtargets(w.action.get(), out);
}

// The normalized residual of every equation that an ERRORMODEL statement
// names or that has a variance equation: NRESID.y = RESID.y, or RESID.y /
// SQRT(H.y) when the program has a variance equation for y (EQ.y in place
// of RESID.y for an equation in general form only; the estimation
// fits an equation whose variance has no parameters by it: a weighted
// residual).  A program that assigns NRESID.y itself keeps its own; an
// equation the program does not define gets nothing (the run reports it).
// The statements run after the program's own.
std::string nresidsource(const std::vector<StmtP>& stmts) {
  // The targets are collected before any text is written, because what is generated for y depends
  // on assignments that may stand anywhere in the program.
  std::set<std::string> assigned;
  for (const StmtP& s : stmts) assignedtargets(s.get(), &assigned);
  std::string text;
  std::set<std::string> done;
  for (const StmtP& s : stmts) {
    if (s == nullptr || s->kind != St::kProc || s->proc.keyword != "ERRORMODEL") continue;
    for (const ProcItem& it : s->proc.items) {
      // The equation names stand before the ~; what follows belongs to the error model.
      if (it.kind != ProcItem::kName || it.text == "~") break;
      const std::string& y = it.text;
      // The insert runs first, so each equation is decided once, also when it is named twice or
      // has a variance equation that the loop below meets again.
      if (!done.insert(y).second || assigned.count("NRESID." + y) != 0) continue;
      if (assigned.count(y) == 0 && assigned.count("RESID." + y) == 0 && assigned.count("PRED." + y) == 0)
        continue;
      // With H.Y assigned, the text for Y is NRESID.Y = RESID.Y / SQRT(H.Y); without it the
      // division is left out.
      text += "NRESID." + y + " = RESID." + y;
      if (assigned.count("H." + y) != 0) text += " / SQRT(H." + y + ")";
      text += ";\n";
    }
  }
  // A second pass, for variance equations that no ERRORMODEL statement named. The set is sorted,
  // so the statements come out in the same order whatever the order in the source.
  for (const std::string& name : assigned) {
    // The name must begin with H. and have something after it; H. alone is passed over.
    if (name.rfind("H.", 0) != 0 || name.size() < 3) continue;
    const std::string y = name.substr(2);
    if (!done.insert(y).second || assigned.count("NRESID." + y) != 0) continue;
    // the residual of an equation in general form only is EQ.y
    std::string resid = "RESID." + y;
    // With only EQ.Y and H.Y assigned, the text becomes IF H.Y > 0 THEN NRESID.Y = EQ.Y /
    // SQRT(H.Y); ELSE NRESID.Y = .; and with no equation for Y at all nothing is written.
    if (assigned.count(y) == 0 && assigned.count(resid) == 0 && assigned.count("PRED." + y) == 0) {
      if (assigned.count("EQ." + y) == 0) continue;
      resid = "EQ." + y;
    }
    // Only a positive variance weighs: a variance model that strays below
    // zero at a trial point leaves the value missing, without a note on a
    // statement the program does not show.
    text += "IF " + name + " > 0 THEN NRESID." + y + " = " + resid + " / SQRT(" + name + "); ELSE NRESID." + y +
            " = .;\n";
  }
  return text;
}

// Takes the source through lexing, parsing, the added residual statements and code generation,
// then fixes the capacity and makes one instance per task. Each stage runs only if the earlier
// ones left few or no diagnostics. On errors the result is null and the half-built program is
// freed; on success the caller owns it and ends it with kelpixfree.
Program* compile(std::string_view source, int ntasks, omb::ZvMessages* msgs,
                 omb::OmbGrammar* (*grammar)(omb::OmbGrammar*), std::vector<Diagnostic>* out) {
  auto prog = std::make_unique<Program>();
  prog->vocab = &vocabulary(grammar);
  prog->messages = msgs;
  // At least one task, so a compiled program has an instance 0, which instanceof returns for a
  // null handle.
  prog->ntasks = std::max(ntasks, 1);
  prog->source = std::string(source);
  constsym(prog.get(), "0", 0.0);
  constsym(prog.get(), "1", 1.0);
  std::vector<Diagnostic>& diags = prog->diagnostics;
  const std::vector<Token> toks = lex(source, *prog->vocab, &diags);
  std::vector<StmtP> stmts;
  // From 200 lexical errors on, parsing is skipped, as it would mostly repeat them.
  if (diags.size() < 200) stmts = parseprogram(toks, &diags, nullptr);
  if (diags.empty()) {
    // Lexed and parsed as a source of its own and appended, so these statements run after the
    // values they read have been computed. It is done only for a program without errors.
    const std::string extra = nresidsource(stmts);
    if (!extra.empty()) {
      const std::vector<Token> more = lex(extra, *prog->vocab, &diags);
      if (diags.empty())
        for (StmtP& s : parseprogram(more, &diags, nullptr)) stmts.push_back(std::move(s));
    }
  }
  // `diags` refers to the program's own list, so errors recorded in it during generation are
  // reported below with the rest.
  if (diags.empty() && generate(prog.get(), stmts)) odelinkstates(prog.get());
  prog->stmts = std::move(stmts);
  for (Diagnostic& d : diags) {
    d.detail = diagwhat(d);
    d.text = diagtext(d);
    issue(msgs, omb::kZvLevelError, d.number, d.line, d.column, d.token.c_str(), d.detail.c_str());
  }
  // Filled on success too, when it is empty, so a caller's old list does not survive.
  if (out != nullptr) *out = diags;
  if (!diags.empty()) {
    issue(msgs, omb::kZvLevelError, kMsgErrorCount, static_cast<int>(diags.size()));
    return nullptr;
  }
  // room for the derivative symbols and temporaries that derivative
  // requests add later: value addresses must stay put, so instances never grow
  prog->capacity = prog->nslots * 2 + 65536;
  filltable(prog.get());
  // Must follow the capacity, which sets the size of each instance's slots: 300 slots give 300 * 2
  // + 65536 = 66136. From the first instance on, makesym enforces that limit.
  for (int k = 0; k < prog->ntasks; ++k) makeinstance(prog.get(), k);
  return prog.release();
}

// The library's way in. The source comes as an address and a length in the first two compiler
// words. The result is the method table inside the program, or null after an error.
omb::ZvProgram* copen(omb::ZvCompiler*, const omb::ZvCompileDesc* desc, uint64_t, omb::OmbGrammar* (*grammar)(omb::OmbGrammar*)) {
  if (desc == nullptr) return nullptr;
  const char* text = reinterpret_cast<const char*>(desc->compilerwords[0]);
  const uint64_t len = desc->compilerwords[1];
  // A null address is accepted with length 0 and compiles as an empty program; with any other
  // length it is an error.
  if (text == nullptr && len != 0) {
    issue(desc->messages, omb::kZvLevelError, kMsgNoSource, 0);
    return nullptr;
  }
  try {
    // The grammar passed to the call takes precedence over the one in the descriptor.
    Program* prog = compile(std::string_view(text != nullptr ? text : "", static_cast<size_t>(len)), desc->ntasks,
                            desc->messages, grammar != nullptr ? grammar : desc->grammar, nullptr);
    return prog != nullptr ? &prog->table : nullptr;
  } catch (const std::bad_alloc&) {
    issue(desc->messages, omb::kZvLevelError, omb::kZvOutOfMemory, 0);
    return nullptr;
  }
}

omb::ZvStatus cclose(omb::ZvCompiler*, omb::ZvProgram* program) {
  kelpixfree(program);
  return omb::kZvOk;
}

}  // namespace

omb::ZvProgram* kelpixcompile(std::string_view source, int ntasks, omb::ZvMessages* messages,
                              std::vector<Diagnostic>* diagnostics) {
  try {
    Program* prog = compile(source, ntasks, messages, nullptr, diagnostics);
    return prog != nullptr ? &prog->table : nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Makes a temporary symbol for an expression of a statement. Nothing is compiled yet: the tree
// waits in stmtexpr until method 24 assigns it to a statement kind's group. Returns null for an
// item that is not an expression, or when the slots are used up.
omb::ZvSymbol* kelpixstatementexpr(omb::ZvProgram* program, const ProcItem& item, const std::string& prefix) {
  if (program == nullptr || item.kind != ProcItem::kExpr || !item.expr) return nullptr;
  Program* prog = P(program);
  const ExprP& e = item.expr;
  ExprP value = e;
  bool inequality = false;
  // The new node shares the operands and takes the position of the comparison, so it still points
  // to the place in the source.
  auto difference = [&](const ExprP& a, const ExprP& b) {
    auto d = std::make_shared<Expr>();
    d->op = Op::kSub;
    d->line = e->line;
    d->column = e->column;
    d->args = {a, b};
    return d;
  };
  // A comparison becomes a difference: a = b gives a - b, a >= b gives a - b, and a <= b gives b -
  // a, so an inequality holds when the value is not negative. Strict comparisons are treated as
  // the others. Any other expression keeps its own value.
  if (e->args.size() == 2) {
    if (e->op == Op::kEq) value = difference(e->args[0], e->args[1]);
    if (e->op == Op::kGe || e->op == Op::kGt) value = difference(e->args[0], e->args[1]), inequality = true;
    if (e->op == Op::kLe || e->op == Op::kLt) value = difference(e->args[1], e->args[0]), inequality = true;
  }
  // The counter belongs to the program and goes on from call to call; names the program already
  // uses are stepped over.
  std::string name;
  do {
    name = prefix + std::to_string(++prog->stmtcount);
  } while (findsym(prog, name) != nullptr);
  Sym* s = makesym(prog, name, omb::kSymTemporary, omb::kSymNumeric);
  if (s == nullptr) return nullptr;
  if (inequality) s->pub.type = omb::kSymInequality;
  s->pub.flags[0] |= omb::kFlag25NoOutput;
  s->pub.flags[2] |= omb::kFlag27NoOut;
  s->stmtexpr = value;
  s->label = item.label;
  return &s->pub;
}

// Lists the variables the program reads but gets from nowhere in itself, with the place where each
// is read; what remains has to come from the data.
std::vector<FreeName> kelpixfreenames(omb::ZvProgram* program) {
  std::vector<FreeName> out;
  if (program == nullptr) return out;
  for (const auto& sp : P(program)->symbols) {
    const Sym* s = sp.get();
    const uint8_t f = s->pub.flags[0];
    // A read line of 0 means that no place in the source was recorded.
    if (s->pub.cls != omb::kSymVariable || s->readline == 0 || (f & omb::kFlag25Read) == 0 ||
        (f & omb::kFlag25Assigned) != 0)
      continue;
    // Declared, given a value, integrated or bound to the equations' own
    // values: not the data's.
    if (s->declparm || s->hasvalue || s->role != 0 || s->kind != 0 || s->retained || s->array != nullptr ||
        s->partner != nullptr || s->actualof != nullptr || s->odestate || s->odemark || s->byref != nullptr)
      continue;
    // Names with a leading underscore, such as _OBS_, or with a dot, such as RESID.Y, do not count
    // as data variables.
    if (s->name.empty() || s->name[0] == '_' || s->name.find('.') != std::string::npos) continue;
    out.push_back({s->name, s->readline, s->readcolumn});
  }
  return out;
}

int kelpixtextwidth(omb::ZvProgram* program, std::string_view name) {
  if (program == nullptr) return 0;
  const Sym* s = findsym(P(program), name);
  return s != nullptr && s->chr >= 0 && s->pub.type == 'c' ? s->width : 0;
}

// Tells whether a run of one observation may depend on the observations before it, other than
// through lags. A null program gives false.
bool kelpixcarries(omb::ZvProgram* program) {
  if (program == nullptr) return false;
  const Program* prog = P(program);
  // Counters of the task, not of the observation.
  for (const char* name : {"_OBS_", "_NUSED_", "_NMISS_", "_LAG_"}) {
    const Sym* s = findsym(const_cast<Program*>(prog), name);
    if (s != nullptr && (s->pub.flags[0] & omb::kFlag25Read) != 0) return true;
  }
  // A random function's draws follow the observations the task counts.
  if (prog->usesrandom) return true;
  // A retained value, or an integrated one, is carried over every
  // observation before.
  for (const auto& sp : prog->symbols) {
    const Sym* s = sp.get();
    // Being retained is not enough: constants are retained too, but without an assignment they
    // stay the same and carry nothing over.
    if ((s->retained && (s->pub.flags[0] & omb::kFlag25Assigned) != 0) || s->odestate || s->odemark) return true;
  }
  return false;
}

// Tells whether each lagged value can be had from its own observation alone, without running the
// program through the ones before it. It answers true only when nothing found speaks against it.
bool kelpixlagslocal(omb::ZvProgram* program) {
  if (program == nullptr) return false;
  const Program* prog = P(program);
  if (prog->lagunsure || prog->usesrandom || kelpixcarries(program)) return false;
  // A value that some lag or conditional store made: its own observation's
  // value only when nothing it is made from comes from another one.
  std::unordered_map<const Sym*, bool> carried;
  // Walks back through what a symbol is made from. A lag, a conditional store, a retained value or
  // an array on the way means that it may hold something from another observation: y = x * 2 does
  // not, while y = lag(x) does.
  auto iscarried = [&](const Sym* root) {
    std::vector<const Sym*> todo{root};
    std::unordered_set<const Sym*> seen{root};
    while (!todo.empty()) {
      const Sym* x = todo.back();
      todo.pop_back();
      if (x->maxlag > 0 || x->condassigned || x->retained || x->array != nullptr) return true;
      for (const Sym* r : x->related)
        if (seen.insert(r).second) todo.push_back(r);
    }
    return false;
  };
  for (const auto& [sym, fresh] : prog->lagreads) {
    if (sym->array != nullptr || sym->retained) return false;
    // A read marked fresh needs no walk, but arrays and retained symbols have been turned down
    // before this, fresh or not.
    if (fresh) continue;
    // One walk per symbol, however many lag reads name it.
    auto it = carried.find(sym);
    if (it == carried.end()) it = carried.emplace(sym, iscarried(sym)).first;
    if (it->second) return false;
  }
  return true;
}

// Stores the data-set row for each observation: element k - 1 belongs to observation k. mreset
// uses it to turn the number in a draw key into a row, so that draws follow the data set's rows.
void kelpixdrawrows(omb::ZvProgram* program, std::vector<int64_t> rows) {
  if (program == nullptr) return;
  Program* prog = P(program);
  prog->drawrows = std::move(rows);
  // the library's messages name the data set's observations too
  omb::ombfpsetrowmap(prog->drawrows.data(), static_cast<int64_t>(prog->drawrows.size()));
}

void kelpixfree(omb::ZvProgram* program) {
  if (program == nullptr) return;
  // The row map was given a pointer into this program's vector, so it is withdrawn before the
  // vector goes.
  if (!P(program)->drawrows.empty()) omb::ombfpsetrowmap(nullptr, 0);
  // The handle is the table inside the Program, so the whole object is deleted through P. Saved
  // states have their own lifetime and are freed with mfreestate.
  delete P(program);
}

void kelpixbuild(omb::ZvSibling* handle) {
  // Slots are 8 bytes each and start at number 3, so number 24 lies 168 bytes in. The build stops
  // if `open` moves from that place, because the cast below relies on the two layouts agreeing.
  static_assert(offsetof(omb::ZvCompiler, open) == offsetof(omb::ZvSibling, slots) + 8 * (24 - 3));
  auto* compiler = reinterpret_cast<omb::ZvCompiler*>(handle);
  compiler->open = copen;
  compiler->close = cclose;
}

}  // namespace kelpix
