// Binding of the compiled program's symbols: the data-variable binding table
// and the copying of observations into a task's program instance, per-task
// binding lists, value and address look-ups of a symbol, symbols as output
// columns, the values of the second input data set, and moment labels.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "frame/modelsvc.h"

namespace omb {

namespace {

// Symbol bytes.
constexpr int kSymLen = 8;
// Symbols are read here as raw bytes: the name pointer at 0, its 16-bit length at kSymLen, and at
// this offset a type letter, 'n' for numeric or 'c' for character. ombregsym takes a blank type as
// numeric.
constexpr int kSymType = 21;
constexpr int kSymFlags = 25;
constexpr uint8_t kSymNoColumn = kFlag25NoOutput;
constexpr uint8_t kSymDataVar = kFlag25Listed;
constexpr uint8_t kSymViaProgram = kFlag25Assigned;

// Holds "ACTUAL." plus a variable name with no terminating zero, since the look-up takes a length:
// 7 + 249 bytes just fit.
constexpr size_t kActualMax = 256;

ZvProgram* programof(const OmbModel* model) { return static_cast<ZvProgram*>(model->program); }

const uint8_t* symbytes(const void* s) { return static_cast<const uint8_t*>(s); }
const char* symname(const void* s) {
  const char* n;
  std::memcpy(&n, s, sizeof n);
  return n;
}
int32_t symlen(const void* s) {
  uint16_t n;
  std::memcpy(&n, symbytes(s) + kSymLen, sizeof n);
  return n;
}

OmbDataDesc* maindesc(const OmbModel* model) {
  return model->datadescs != nullptr ? static_cast<OmbDataDesc*>(model->datadescs[kDescMain]) : nullptr;
}

void* instanceof(OmbModel* model, int64_t k) {
  ZvProgram* p = programof(model);
  return p != nullptr && p->instance != nullptr ? p->instance(p, k) : nullptr;
}

// The final 0 asks for the ordinary address. For a symbol kept in the ODE value vector that result
// is an offset, not a pointer; ombbindresolve deals with that case.
void* valueaddr(OmbModel* model, void* sym, void* inst) {
  ZvProgram* p = programof(model);
  return p != nullptr && p->address != nullptr ? p->address(p, static_cast<ZvSymbol*>(sym), inst, 0) : nullptr;
}

uint8_t* textrec(OmbModel* model, void* sym, void* inst) {
  ZvProgram* p = programof(model);
  return p != nullptr && p->text != nullptr
             ? reinterpret_cast<uint8_t*>(p->text(p, static_cast<ZvSymbol*>(sym), inst, 0))
             : nullptr;
}

// A data variable that also has the kSymViaProgram bit is read from the program instance, not from
// the input record.
bool fromdata(const void* sym) {
  const uint8_t f = symbytes(sym)[kSymFlags];
  return (f & kSymDataVar) != 0 && (f & kSymViaProgram) == 0;
}

// The result points into cursor k's current buffer, so it must be looked up again once curbuf
// changes.
void* dataaddr(OmbModel* model, const void* sym, int64_t k) {
  const OmbDataDesc* d = maindesc(model);
  const OmbDataVar* v = ombdsfindvar(d, symname(sym), symlen(sym));
  if (v == nullptr || d->cursors == nullptr || d->cursors[k].curbuf == nullptr) return nullptr;
  return d->cursors[k].curbuf + v->offset;
}

// For a character symbol this is the address of its text record, not of the characters; for other
// types it is the value slot itself.
void* progaddr(OmbModel* model, void* sym, int64_t k) {
  void* inst = instanceof(model, k);
  return symbytes(sym)[kSymType] == 'c' ? static_cast<void*>(textrec(model, sym, inst)) : valueaddr(model, sym, inst);
}

// One hook for the whole process, null until ombsetprogvalues is called. It is a plain pointer, so
// it has to be set before other threads resolve bindings.
OmbProgValuesFn progvalues = nullptr;

// The observation number and field of the record, into the task.
void obsfields(OmbModel* model, const OmbDataDesc* d, const uint8_t* rec, int64_t k) {
  // A negative offset means the record lacks the field, and the task keeps its former value. The
  // number is a 64-bit integer in the record but a double in the task, hence the conversion; the
  // field below is copied as raw bytes.
  if (d->obsoff >= 0) {
    int64_t obs;
    std::memcpy(&obs, rec + d->obsoff, sizeof obs);
    model->tasks[k].obs = static_cast<double>(obs);
  }
  if (d->fieldoff >= 0) std::memcpy(&model->tasks[k].obsfield, rec + d->fieldoff, 8);
}

// Appends the program's symbol of name[0..n) to list; unknown names add nothing.
void bindname(OmbModel* model, ZvSymList* list, const char* name, int64_t n) {
  ZvProgram* p = programof(model);
  if (p == nullptr || p->find == nullptr || p->append == nullptr) return;
  ZvSymbol* sym = p->find(p, name, n, 0);
  if (sym != nullptr) p->append(p, list, sym);
}

}  // namespace

void ombsetprogvalues(OmbProgValuesFn fn) { progvalues = fn; }

// Builds one entry per column of the main input, in column order, each listing the program symbols
// that receive that variable. Once bindbegin has been called, both ways out go through end(),
// which calls bindend and whose result becomes progrecswitch.
void ombbindactual(OmbModel* model) {
  ZvProgram* program = programof(model);
  if (program != nullptr && program->bindbegin != nullptr) program->bindbegin(program);
  OmbDataDesc* d = maindesc(model);
  int32_t count = 0;
  for (const OmbColNode* c = d != nullptr ? d->colhead : nullptr; c != nullptr; c = c->next) ++count;
  auto* bind = static_cast<OmbDataBind*>(ombpoolalloc(msvc::modelpool(model), sizeof(OmbDataBind), model));
  auto* entries = count > 0 ? static_cast<OmbDataBindEntry*>(ombpoolalloc(
                                  msvc::modelpool(model), sizeof(OmbDataBindEntry) * static_cast<uint64_t>(count), model))
                            : nullptr;
  auto end = [program] {
    return program != nullptr && program->bindend != nullptr ? static_cast<int32_t>(program->bindend(program)) : 0;
  };
  // A description without columns is no failure: it gets a table with count 0 and null entries. On
  // a real failure d->bind is left as it was.
  if (d == nullptr || bind == nullptr || (count > 0 && entries == nullptr)) {
    model->runopts->progrecswitch = end();
    return;
  }
  bind->count = count;
  bind->entries = entries;
  int32_t i = 0;
  for (OmbColNode* c = d->colhead; c != nullptr; c = c->next, ++i) {
    OmbDataBindEntry& e = entries[i];
    // Set before the skip below, because eachdestination reads node->var of every entry, even one
    // whose symbol list is empty.
    e.node = c;
    const OmbDataVar* v = c->var;
    if ((v->flags & kVarNoBind) != 0) continue;
    bindname(model, &e.list, v->name, v->namelen);
    // Such a variable feeds two symbols where the program has both: X and ACTUAL.X receive the
    // same bytes of each observation.
    if ((v->flags & kVarActual) != 0) {
      char buf[kActualMax];
      const size_t n = static_cast<size_t>(v->namelen);
      if (n + 7 > kActualMax) continue;  // no symbol name is that long
      std::memcpy(buf, "ACTUAL.", 7);
      std::memcpy(buf + 7, v->name, n);
      bindname(model, &e.list, buf, static_cast<int64_t>(n + 7));
    }
  }
  // Published only after every entry is filled, so d->bind never points to a half-built table.
  d->bind = bind;
  model->runopts->progrecswitch = end();
}

void ombbindrelease(OmbModel* model) {
  OmbDataDesc* d = maindesc(model);
  if (d == nullptr || d->bind == nullptr) return;
  ZvProgram* p = programof(model);
  // Only the symbol lists belong to the program and are handed back to it. Without a program or a
  // freelist method they are skipped, but the table is still detached.
  for (int32_t i = 0; p != nullptr && p->freelist != nullptr && i < d->bind->count; ++i) {
    ZvSymList& list = d->bind->entries[i].list;
    if (list.items != nullptr) p->freelist(p, &list);
  }
  d->bind = nullptr;  // its blocks go with the model's pool
}

namespace {

// Calls fn(variable, destination, symbol, bytes) for every symbol bound to a
// data variable of the main input: a numeric symbol's value slot, or the
// buffer of a character symbol's text record (none where the symbol has no
// slot).  `bytes` is what the destination holds of the variable: a text
// wider than the symbol's length is cut to that length (the buffer has no
// more room), a narrower one fills the start of a buffer kept blank-padded.
template <class Fn>
void eachdestination(OmbModel* model, const OmbDataDesc* d, void* inst, Fn fn) {
  if (d->bind == nullptr) return;
  for (int32_t i = 0; i < d->bind->count; ++i) {
    const OmbDataBindEntry& e = d->bind->entries[i];
    const OmbDataVar* v = e.node->var;
    for (uint32_t s = 0; s < e.list.count; ++s) {
      void* sym = e.list.items[s];
      const uint8_t type = symbytes(sym)[kSymType];
      void* to = nullptr;
      int32_t room = 0;
      // Types other than 'n' and 'c' leave the destination null and are passed over.
      if (type == 'n') {
        to = valueaddr(model, sym, inst);
        room = static_cast<int32_t>(sizeof(double));
      } else if (type == 'c') {
        uint8_t* tr = textrec(model, sym, inst);
        if (tr != nullptr) {
          std::memcpy(&to, tr + offsetof(ZvTextRecord, text), sizeof to);
          std::memcpy(&room, tr + offsetof(ZvTextRecord, length), sizeof room);
        }
      }
      // A variable 20 bytes wide and a symbol of length 12 give 12 bytes; width 8 and length 12
      // give 8, leaving the last 4 bytes of the buffer untouched. A negative length counts as 0
      // and the symbol is skipped.
      const int32_t bytes = std::min(v->width, std::max(room, 0));
      if (to != nullptr && bytes > 0) fn(v, to, type == 'n' ? sym : nullptr, bytes);
    }
  }
}

}  // namespace

// Looks up every destination afresh on each call. The observation number and field are handed over
// even when no binding table exists.
void ombobstosyms(OmbModel* model, int64_t k) {
  OmbDataDesc* d = maindesc(model);
  if (d == nullptr || d->cursors == nullptr) return;
  const uint8_t* rec = d->cursors[k].curbuf;
  if (rec == nullptr) return;
  eachdestination(model, d, instanceof(model, k), [rec](const OmbDataVar* v, void* to, void*, int32_t bytes) {
    std::memcpy(to, rec + v->offset, static_cast<size_t>(bytes));
  });
  obsfields(model, d, rec, k);
}

// Does the destination look-ups of ombobstosyms once, so that later observations of task k need
// only the copies. The plan is tied to the binding table and the instance it was made for.
void ombobsplan(OmbModel* model, int64_t k, OmbObsPlan* plan) {
  // Cleared first, so that an early return leaves a plan with a null bind, which
  // ombobstosymsplanned refuses.
  plan->copies.clear();
  plan->bind = nullptr;
  plan->instance = nullptr;
  OmbDataDesc* d = maindesc(model);
  if (d == nullptr || d->bind == nullptr) return;
  void* inst = instanceof(model, k);
  eachdestination(model, d, inst, [plan](const OmbDataVar* v, void* to, void* symbol, int32_t bytes) {
    // Keeps the offset in the record rather than a source address, since the current buffer may
    // differ from one observation to the next.
    plan->copies.push_back(OmbObsCopy{v->offset, bytes, to, symbol});
  });
  plan->bind = d->bind;
  plan->instance = inst;
}

void ombobstosymsplanned(OmbModel* model, int64_t k, const OmbObsPlan* plan) {
  OmbDataDesc* d = maindesc(model);
  if (d == nullptr || d->cursors == nullptr) return;
  // A released or rebuilt table, or another instance, makes the stored destinations stale, so the
  // full look-up is done instead. The plan is not renewed here: calls stay on that path until
  // ombobsplan runs again. A text buffer that moves within the same instance is not noticed and
  // needs a new plan.
  if (plan == nullptr || plan->bind == nullptr || plan->bind != d->bind || plan->instance != instanceof(model, k)) {
    ombobstosyms(model, k);
    return;
  }
  const uint8_t* rec = d->cursors[k].curbuf;
  if (rec == nullptr) return;
  for (const OmbObsCopy& c : plan->copies) std::memcpy(c.to, rec + c.offset, static_cast<size_t>(c.width));
  obsfields(model, d, rec, k);
}

// Tests the one bit only; unlike fromdata it also accepts symbols whose value comes from the
// program instance.
int32_t ombsymlisted(const void* symbol) { return (symbytes(symbol)[kSymFlags] & kSymDataVar) != 0 ? 1 : 0; }

// Only queues the request: *slot is written later by ombbindresolve, so the slot must outlive this
// call. If the node cannot be allocated, the run's error is set and nothing is queued.
void ombbindadd(OmbTaskRec* task, void* symbol, void** slot) {
  OmbModel* model = task->model;
  auto* node = static_cast<OmbBindNode*>(ombpoolalloc(msvc::modelpool(model), sizeof(OmbBindNode), model));
  if (node == nullptr) {
    ombseterror(model->runopts);
    return;
  }
  node->symbol = symbol;
  node->slot = slot;
  ombappend(node, 16, &task->bindhead, &task->bindtail);
}

// The array at first needs room for list->count pointers; symbol i is resolved into first[i].
void ombbindaddarr(OmbTaskRec* task, const ZvSymList* list, void** first) {
  for (uint32_t i = 0; i < list->count; ++i) ombbindadd(task, list->items[i], first + i);
}

// Stores task k's instance in *instword and fills every slot queued for the task. The queue is
// kept, so it can be run again when the instance or the value vector changes.
void ombbindresolve(OmbModel* model, int64_t k, void** instword) {
  void* inst = instanceof(model, k);
  *instword = inst;
  ZvProgram* p = programof(model);
  const auto inode = p != nullptr ? p->inodevector : nullptr;
  for (auto* n = static_cast<OmbBindNode*>(model->tasks[k].bindhead); n != nullptr; n = n->next) {
    auto* addr = static_cast<uint8_t*>(valueaddr(model, n->symbol, inst));
    if (inode != nullptr && inode(n->symbol, 0, 0) == 1) {
      // kept in the task's ODE value vector: the program gave its offset there
      uint8_t* base = progvalues != nullptr ? progvalues(model, k) : nullptr;
      // Here addr holds an offset: 24 with a vector at 0x1000 gives 0x1018. The sum is made on
      // integers because addr is not a real pointer.
      if (base != nullptr)
        addr = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(addr) + reinterpret_cast<uintptr_t>(base));
      else  // a task without a vector: an offset is no address, take the instance's own slot
        addr = reinterpret_cast<uint8_t*>(p->address(p, static_cast<ZvSymbol*>(n->symbol), inst, 1));
    }
    *n->slot = addr;
  }
}

// Copies eight bytes as a double, so it suits numeric symbols only. A symbol without an address
// yields the missing value.
double ombsymvalue(OmbModel* model, void* symbol, int64_t k) {
  const void* a = fromdata(symbol) ? dataaddr(model, symbol, k) : progaddr(model, symbol, k);
  double v = ombmissingvalues[1];
  if (a != nullptr) std::memcpy(&v, a, sizeof v);
  return v;
}

// Looks at task 0 only. For a character symbol the meaning depends on its source: the text itself
// in the input buffer, or the program's text record.
void* ombsymaddr(OmbModel* model, void* symbol) {
  return fromdata(symbol) ? dataaddr(model, symbol, 0) : progaddr(model, symbol, 0);
}

// Fills one address per task and returns the task count, or 0 on failure. An array passed in must
// hold ombntasks pointers; a null one is allocated from the model's pool.
int64_t ombsymaddrs(OmbModel* model, void* symbol, void*** array) {
  const int64_t n = ombntasks(model);
  if (*array == nullptr)
    *array = static_cast<void**>(ombpoolalloc(msvc::modelpool(model), sizeof(void*) * static_cast<uint64_t>(n), model));
  if (*array == nullptr) return 0;
  // An unknown data variable is refused once for all tasks. Single entries can still be null, for
  // example where a cursor has no current buffer.
  if (fromdata(symbol) && ombdsfindvar(maindesc(model), symname(symbol), symlen(symbol)) == nullptr) return 0;
  for (int64_t k = 0; k < n; ++k)
    (*array)[k] = fromdata(symbol) ? dataaddr(model, symbol, k) : progaddr(model, symbol, k);
  return n;
}

// For a character symbol this is the buffer length in task 0's instance, or 0 without a text
// record; it is not the width of the input variable.
int64_t ombsymsize(OmbModel* model, void* symbol) {
  if (symbytes(symbol)[kSymType] != 'c') return 8;
  const uint8_t* tr = textrec(model, symbol, instanceof(model, 0));
  int32_t n = 0;
  if (tr != nullptr) std::memcpy(&n, tr + offsetof(ZvTextRecord, length), sizeof n);
  return n;
}

// Returns null for a symbol barred from output, so a null result need not mean an error.
OmbDataVar* ombregsym(OmbModel* model, OmbDataDesc* desc, void* symbol, int32_t n, void** addrs, int32_t width) {
  if ((symbytes(symbol)[kSymFlags] & kSymNoColumn) != 0) return nullptr;
  uint8_t type = symbytes(symbol)[kSymType];
  if (type == ' ') type = 'n';
  return ombregname(model, desc, symname(symbol), n, addrs, type, width);
}

// Registers with the program, for each observation of the second input, the value of every name in
// parmlist that the data set contains.
void ombdeclvars(OmbModel* model) {
  OmbDataDesc* d = model->datadescs != nullptr ? static_cast<OmbDataDesc*>(model->datadescs[kDescSecond]) : nullptr;
  if (d == nullptr || d->cursors == nullptr) return;
  // These local structs are the layout through which the untyped parmlist is read, so they must
  // match whatever builds it.
  struct NameEntry {
    const char* name;
    int32_t len;
  };
  struct ParmList {
    int32_t count;
    NameEntry** entries;
  };
  struct Pair {
    NameEntry* entry;
    int32_t offset;
  };
  const auto* parms = static_cast<const ParmList*>(model->runopts->parmlist);
  const int32_t np = parms != nullptr ? parms->count : 0;
  auto* pairs = np > 0 ? static_cast<Pair*>(omballoc(sizeof(Pair) * static_cast<uint64_t>(np), model)) : nullptr;
  int32_t npairs = 0;
  for (int32_t i = 0; i < np && pairs != nullptr; ++i) {
    const OmbDataVar* v = ombdsfindvar(d, parms->entries[i]->name, parms->entries[i]->len);
    // Names not in the data set are dropped and the rest packed together, so npairs may be less
    // than np.
    if (v != nullptr) pairs[npairs++] = Pair{parms->entries[i], v->offset};
  }
  OmbObsCursor* cur = &d->cursors[0];
  ZvProgram* program = programof(model);
  const auto reg = program != nullptr ? program->registervalue : nullptr;
  // The current buffer holds an observation only after a read that returned
  // 0: an empty data set (or a failed first read) hands nothing, rather than
  // the cleared record as if it were a value of the data set.
  for (int32_t status = ombcurrewind(cur); status == 0; status = ombcurnext(cur)) {
    for (int32_t i = 0; i < npairs; ++i) {
      // Each value gets its own record because the program is given its address: 3 matching names
      // and 10 observations make 30 records. They stay in the model's pool and are not freed here.
      auto* rec = static_cast<uint8_t*>(ombpoolalloc(msvc::modelpool(model), 48, model));
      if (rec == nullptr) {
        if (pairs != nullptr) ombfree(pairs, model);
        return;
      }
      // The record takes the value at 0, missing values at 8 and 16, and blanks at 40 to 47. Eight
      // bytes are copied whatever the variable's type.
      std::memcpy(rec, cur->curbuf + pairs[i].offset, 8);
      std::memcpy(rec + 8, &ombmissingvalues[1], 8);
      std::memcpy(rec + 16, &ombmissingvalues[1], 8);
      std::memset(rec + 40, ' ', 8);
      if (reg != nullptr)
        reg(program, reinterpret_cast<uint64_t>(pairs[i].entry), reinterpret_cast<uint64_t>(rec));
    }
  }
  if (pairs != nullptr) ombfree(pairs, model);
}

// Makes the labels in a fixed order: equation and instrument pairs, then parameters, then
// RESIDUAL. count and width are set only when both allocations succeed, so a count of 0 marks
// failure even if labels is not null.
OmbMomLabels ombmomlabelsof(OmbModel* model, ZvPool* pool, const OmbMomNames& nm) {
  OmbMomLabels out{};
  const bool pereq = nm.eqinsts != nullptr;
  // Pairs: E x I with the shared list; with per-equation lists the sum of
  // their lengths, so that no list can run past the pointer array.
  int64_t npairs = int64_t{nm.e} * nm.ninst;
  if (pereq) {
    npairs = 0;
    for (int32_t i = 0; i < nm.e; ++i) npairs += nm.eqninst[i];
  }
  // With 2 equations, 3 shared instruments and 4 parameters this is 6 + 4 + 1 = 11.
  const int64_t count = npairs + nm.p + 1;
  out.labels = static_cast<char**>(ombpoolalloc(pool, sizeof(char*) * static_cast<uint64_t>(count), model));
  if (out.labels == nullptr || ombtesterror(model->runopts) != 0) return out;
  // Starts at 8, the length of "RESIDUAL", so that this label fits however short the names are.
  int32_t le = 8;
  for (int32_t i = 0; i < nm.e; ++i) le = std::max<int32_t>(le, static_cast<int32_t>(ombstrlen(nm.eqs[i])));
  int32_t li = 0;
  for (int32_t i = 0; i < nm.ninst; ++i) li = std::max<int32_t>(li, static_cast<int32_t>(ombstrlen(nm.insts[i])));
  if (pereq) {
    // An equation's own instrument may be missing from the shared list: its
    // name still fits its slot.
    for (int32_t i = 0; i < nm.e; ++i)
      for (int32_t k = 0; k < nm.eqninst[i]; ++k)
        li = std::max<int32_t>(li, static_cast<int32_t>(ombstrlen(nm.eqinsts[i][k])));
  }
  // The 2 covers the comma and the terminating zero. Longest names of 10 and 6 give slots of 18
  // bytes, and the longest pair fills 17 plus the zero. Parameter names are not measured, so one
  // longer than w - 1 is cut.
  const int32_t w = le + li + 2;
  out.block = static_cast<char*>(ombpoolalloc(pool, static_cast<uint64_t>(count) * static_cast<uint64_t>(w), model));
  if (out.block == nullptr || ombtesterror(model->runopts) != 0) return out;
  out.count = static_cast<int32_t>(count);
  out.width = w;
  // Copies at most w - 1 bytes: a longer name is cut at the slot's end.
  auto put = [&](int64_t j, const char* a, const char* b) {
    char* slot = out.block + static_cast<ptrdiff_t>(j) * w;
    int32_t n = 0;
    for (const char* s = a; s != nullptr && *s != '\0' && n < w - 1; ++s) slot[n++] = *s;
    if (b != nullptr) {
      if (n < w - 1) slot[n++] = ',';
      for (const char* s = b; *s != '\0' && n < w - 1; ++s) slot[n++] = *s;
    }
    slot[n] = '\0';
    out.labels[j] = slot;
  };
  int64_t j = 0;
  if (pereq) {
    for (int32_t i = 0; i < nm.e; ++i)
      for (int32_t k = 0; k < nm.eqninst[i]; ++k) put(j++, nm.eqs[i], nm.eqinsts[i][k]);
  } else {
    // Equations vary slowest: with 3 instruments, m = 4 is equation 1 with instrument 1. With no
    // instruments npairs is 0, so the division by ninst is never reached.
    for (int64_t m = 0; m < npairs; ++m) put(j++, nm.eqs[m / nm.ninst], nm.insts[m % nm.ninst]);
  }
  for (int32_t m = 0; m < nm.p; ++m) put(j++, nm.parms[m], nullptr);
  put(j, "RESIDUAL", nullptr);
  return out;
}

OmbMomLabels ombmomlabels(OmbModel* model, ZvPool* pool, const char* const* eqs, int32_t e, const char* const* insts,
                          int32_t ninst, const char* const* parms, int32_t p) {
  return ombmomlabelsof(model, pool, OmbMomNames{eqs, e, insts, ninst, nullptr, nullptr, parms, p});
}

// Collects the names from the thread's full problem and its instrument list. The vectors hold only
// pointers to names and may go at return, since the label builder copies the characters into its
// own block.
OmbMomLabels ombmomlabels(OmbThreadCtx* ctx) {
  OmbModel* model = ctx->model;
  const FitProblem& full = ctx->problems[kProbFull];
  const int32_t e = static_cast<int32_t>(full.resfns.count);
  const int32_t ni = static_cast<int32_t>(ctx->instlist.count);
  const int32_t p = static_cast<int32_t>(full.parms.count);
  const bool pereq = model->runopts->eqinstchain != nullptr;
  // Name arrays: equations, shared instruments, parameters, and with
  // per-equation lists one name array per equation; local to the call.
  std::vector<const char*> eqs(static_cast<size_t>(e));
  std::vector<const char*> insts(static_cast<size_t>(ni));
  std::vector<const char*> parms(static_cast<size_t>(p));
  std::vector<std::vector<const char*>> own(pereq ? static_cast<size_t>(e) : 0);
  std::vector<const char* const*> ownptr(own.size());
  std::vector<int32_t> ownn(own.size());
  for (int32_t i = 0; i < e; ++i) {
    // eqsyms takes precedence over resfns when present. A null symbol gives an empty name, so its
    // pair labels begin with the comma.
    const ZvSymbol* s = full.eqsyms != nullptr ? full.eqsyms[i] : full.resfns.items[i];
    eqs[static_cast<size_t>(i)] = s != nullptr ? s->name : "";
    if (pereq) {
      const auto* list = full.eqrecs != nullptr ? static_cast<const FitSymList*>(full.eqrecs[i].instlist) : nullptr;
      auto& names = own[static_cast<size_t>(i)];
      if (list != nullptr)
        for (uint32_t k = 0; k < list->count; ++k) names.push_back(list->items[k]->name);
      // Taken only after the last push_back, which could have moved the array. An equation without
      // a list has length 0 and adds no pairs.
      ownptr[static_cast<size_t>(i)] = names.data();
      ownn[static_cast<size_t>(i)] = static_cast<int32_t>(names.size());
    }
  }
  for (int32_t i = 0; i < ni; ++i) insts[static_cast<size_t>(i)] = ctx->instlist.items[i]->name;
  for (int32_t i = 0; i < p; ++i) parms[static_cast<size_t>(i)] = full.parms.items[i]->name;
  // Null list pointers select the shared instruments. With no equations data() may be null as
  // well, which still gives 0 pairs.
  return ombmomlabelsof(model, static_cast<ZvPool*>(ctx->pool),
                        OmbMomNames{eqs.data(), e, insts.data(), ni, pereq ? ownptr.data() : nullptr,
                                    pereq ? ownn.data() : nullptr, parms.data(), p});
}

}  // namespace omb
