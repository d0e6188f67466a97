// The per-problem optimizer method table: slot filling for each back end and
// kind of table, the rule that every operation slot has a defined result, the
// table builders and the option notes.
#include <cstring>

#include "opt/optint.h"

namespace omb {
namespace {

// A null context gives a null table, which report then drops, so the empty operations can pass on
// whatever they were given without a test of their own.
OptMethods* tableof(OmbThreadCtx* p) { return p != nullptr ? optproblemtable(p) : nullptr; }

// Stays silent unless the table has a parmref with a callback in it. The builders therefore set
// parmref before anything that may report.
void report(OptMethods* t, const char* what) {
  if (t != nullptr && t->parmref != nullptr && t->parmref->report != nullptr)
    t->parmref->report(t->parmref->reportcontext, 4, kOptMsgUnavailable, what);
}
void report(OmbThreadCtx* p, const char* what) { report(tableof(p), what); }

// ---- empty-slot operations: the result the estimation side substitutes for
// an empty slot, or, where a slot must be filled, an error and a failure ----
namespace empty {
// An explicit table wins over the problem's own one, so the message goes through the callback of
// the table being started.
void start(OmbThreadCtx* p, OptMethods* t) { report(t != nullptr ? t : tableof(p), "start"); }
int32_t method(OmbThreadCtx*) { return 0; }
void setderiv(OptMethods*, uint8_t) {}
void bind(OmbThreadCtx*, OptMethods*) {}
// Nonzero means feasible, as in optvexofeasible, so a back end without this operation accepts each
// point it is asked about.
int32_t feasible(OptMethods*) { return 1; }
void setflags(OmbThreadCtx*) {}
void finish(OmbThreadCtx*) {}
// Returns 1, the failure result of a solve, so a table without a solver cannot pass for a solved
// problem.
int32_t iterate(OptMethods* t) { report(t, "solve"); return 1; }
int32_t run(OmbThreadCtx*, void*) { return 0; }
int32_t profopen(OmbThreadCtx*) { return 0; }
int32_t profclose(OmbThreadCtx*) { return 0; }
int32_t restart(OptMethods*, int32_t, double) { return 0; }
void reportfail(OmbThreadCtx*, OptMethods*) {}
void nextiter(OptMethods*) {}
int32_t intrial(OptMethods*) { return 0; }
int32_t ncon(OptMethods* t) { report(t, "constraint count"); return 0; }
void setparms(OmbThreadCtx*, const int32_t*, void*, int32_t) {}
void takeback(OmbThreadCtx* p, int32_t) { report(p, "take back the solution"); }
void gradient(OmbThreadCtx*, double*) {}
void projectif(OmbThreadCtx*, uint8_t) {}
double* activeqr(OmbThreadCtx* p) { report(p, "factor the active constraints"); return nullptr; }
void covar(OmbThreadCtx* p) { report(p, "covariance matrix"); }
double* mat(OmbThreadCtx* p) { report(p, "matrix"); return nullptr; }
int32_t matsize(OmbThreadCtx* p) { report(p, "matrix size"); return 0; }
void* conname(OptMethods* t, int32_t) { report(t, "constraint name"); return nullptr; }
int32_t connterms(OptMethods* t, int32_t) { report(t, "constraint terms"); return 0; }
int32_t contermidx(OptMethods* t, int32_t, int32_t) { report(t, "constraint term"); return 0; }
int32_t nrows(OptMethods* t) { report(t, "constraint rows"); return 0; }
// The result is the character '0', not the number zero; callers that compare status characters
// depend on it.
uint8_t constatus(OptMethods* t, int32_t) { report(t, "constraint status"); return '0'; }
double concoef(OptMethods* t, int32_t, int32_t) { report(t, "constraint coefficient"); return 0.0; }
void setmat(OmbThreadCtx*, const double*) {}
void ginv(OmbThreadCtx* p) { report(p, "generalized inverse"); }
void projvec(OmbThreadCtx* p, double*, int32_t) { report(p, "projection"); }
void project(OmbThreadCtx* p) { report(p, "reduction"); }
void push(OmbThreadCtx* p, void*) { report(p, "open a sub-problem"); }
void checkrestrict(OmbThreadCtx*) {}
void pop(OmbThreadCtx* p) { report(p, "close a sub-problem"); }
void close(OptMethods*) {}
void gridprep(OmbThreadCtx*, OptMethods* t) { report(t, "grid preparation"); }
void gridstart(FitThreadAcc*, OptMethods* t) { report(t, "grid start"); }
void gridrun(OmbThreadCtx*, OptMethods* t) { report(t, "grid solve"); }
int32_t rerun(OmbThreadCtx*, OptMethods* t) { report(t, "random-effects solve"); return 1; }
}  // namespace empty

// ---- operations of a back end that this library does not provide yet: they
// count as filled and fail with a message ----
namespace pending {
// Does nothing and reports nothing, but its address differs from empty::gridprep, so the slot
// counts as filled.
void gridnothing(OmbThreadCtx*, OptMethods*) {}
}  // namespace pending

// Gives the same 0 as empty::ncon and empty::nrows but without their message: for a back end where
// no constraints is a proper answer rather than a lack.
int32_t retzero(OptMethods*) { return 0; }
double* retnull(OmbThreadCtx*) { return nullptr; }
void noopvec(OmbThreadCtx*, double*, int32_t) {}

// Slot k of a table as an address, read and written bytewise.
void setslot(OptMethods* t, int k, void* fn) { std::memcpy(reinterpret_cast<char*>(t) + 8 * k, &fn, 8); }
// Slot k sits at byte 8 * k, so slot 39 (gridstart) is at byte 312. This holds only while
// OptMethods begins with its 42 operation pointers, 8 bytes each, in the order of kEmpty. Adding
// or moving an operation means changing the struct, kEmpty and the bounds 42 and 41 together.
void* getslot(const OptMethods* t, int k) {
  void* fn;
  std::memcpy(&fn, reinterpret_cast<const char*>(t) + 8 * k, 8);
  return fn;
}

// Erases the signature so that operations of different types fit in one array. Nothing checks that
// an entry matches the type of its slot, so a misplaced line in kEmpty compiles and then calls
// through the wrong signature.
template <typename F>
void* addr(F f) {
  return reinterpret_cast<void*>(f);
}

// The empty-slot operation of every slot 0 .. 41.
void* const kEmpty[42] = {
    addr(empty::start),      addr(empty::method),     addr(empty::setderiv),   addr(empty::bind),
    addr(empty::feasible),   addr(empty::setflags),   addr(empty::finish),     addr(empty::iterate),
    addr(empty::run),        addr(empty::profopen),   addr(empty::profclose),  addr(empty::restart),
    addr(empty::reportfail), addr(empty::nextiter),   addr(empty::intrial),    addr(empty::ncon),
    addr(empty::setparms),   addr(empty::takeback),   addr(empty::gradient),   addr(empty::projectif),
    addr(empty::activeqr),   addr(empty::covar),      addr(empty::mat),        addr(empty::matsize),
    addr(empty::conname),    addr(empty::connterms),  addr(empty::contermidx), addr(empty::nrows),
    addr(empty::constatus),  addr(empty::concoef),    addr(empty::setmat),     addr(empty::ginv),
    addr(empty::projvec),    addr(empty::project),    addr(empty::push),       addr(empty::checkrestrict),
    addr(empty::pop),        addr(empty::close),      addr(empty::gridprep),   addr(empty::gridstart),
    addr(empty::gridrun),    addr(empty::rerun),
};

// Writes bytes 0 to 335 only. The record and parmref members must lie beyond them, because the
// builders set parmref and run the opening before the table is filled.
void fillempty(OptMethods* t) {
  for (int k = 0; k < 42; ++k) setslot(t, k, kEmpty[k]);
}

// Built-in column of a main table: slots 0 .. 36.
void fillbuiltinmain(OptMethods* t) {
  t->start = optbistart;
  t->method = optbimethod;
  t->setderiv = optbisetderiv;
  t->bind = optbibind;
  t->feasible = optbifeasible;
  t->setflags = optbisetflags;
  t->finish = optbifinish;
  t->iterate = optbiiterate;
  t->run = optbirun;
  t->profopen = optbiprofopen;
  t->profclose = optbiprofclose;
  t->restart = optbirestart;
  t->reportfail = optbireportfail;
  t->nextiter = optbinextiter;
  t->intrial = optbiintrial;
  t->ncon = optbincon;
  t->setparms = optbisetparms;
  // Filled with a silent no-op because the empty operation of this slot would report an error.
  t->takeback = simnoopslot;
  t->gradient = optbigradient;
  t->projectif = optbiprojectif;
  t->activeqr = optbiactiveqr;
  t->covar = optbicovar;
  t->mat = optbimat;
  t->matsize = optbimatsize;
  t->conname = optbiconname;
  t->connterms = optbiconnterms;
  t->contermidx = optbicontermidx;
  t->nrows = optbinrows;
  t->constatus = optbiconstatus;
  t->concoef = optbiconcoef;
  t->setmat = optbisetmat;
  t->ginv = optbiginv;
  t->projvec = optbiprojvec;
  t->project = optbiproject;
  t->push = optbipush;
  t->checkrestrict = optbicheckrestrict;
  t->pop = optbipop;
}

// Column of the optimization service.
void fillvexomain(OptMethods* t) {
  // The slots up to close that are not set here, such as bind, finish or setmat, keep empty
  // operations that return quietly. The grid and rerun slots keep ones that report.
  t->start = optvexostart;
  t->method = optvexomethod;
  t->setderiv = optvexosetderiv;
  t->feasible = optvexofeasible;
  t->iterate = optvexosolve;
  t->run = optvexorun;
  // The restart slot holds the profile solve: parameter i is held at the given value by its own
  // bounds while the others are solved for.
  t->restart = optvexoprofile;
  t->ncon = optvexonactive;
  t->takeback = optvexoactive;
  t->gradient = optvexogradient;
  t->projectif = optvexoactivemat;
  t->activeqr = optvexoqr;
  t->covar = optvexocovmat;
  t->mat = optvexomat;
  t->matsize = optvexomatsize;
  t->conname = optvexoconname;
  t->connterms = optvexoconnterms;
  t->contermidx = optvexocontermidx;
  t->nrows = optvexonrows;
  t->constatus = optvexoconstatus;
  t->concoef = optvexoconcoef;
  t->ginv = optvexoginv;
  t->projvec = optvexoproject;
  t->project = optvexoreduce;
  t->push = optvexopush;
  t->pop = optvexopop;
  t->close = optvexoclose;
}

// This back end answers that there are no constraints: ncon and nrows give 0 quietly. The lookups
// of a single constraint, such as conname and concoef, stay empty and report if they are called
// all the same.
void fillquemmain(OptMethods* t) {
  t->start = optquemstart;
  t->iterate = optquemsolve;
  t->ncon = retzero;
  t->takeback = simnoopslot;
  t->activeqr = retnull;
  t->covar = optquemhessian;
  t->mat = optquemmat;
  t->matsize = optquemmatsize;
  t->nrows = retzero;
  t->ginv = optquemginv;
  t->projvec = noopvec;
  t->close = optquemclose;
}

}  // namespace

void simnoopslot(OmbThreadCtx*, int32_t) {}

// Resets every slot first, so refilling a table for another kind leaves no operation of the
// earlier one behind. A pair of optimizer and kind without a branch, such as kOptQuem with a grid
// table, ends with empty slots only.
void optfilltable(OptMethods* t, int32_t optimizer, int32_t kind) {
  fillempty(t);
  if (kind == kOptTableMain) {
    if (optimizer == kOptBuiltin) fillbuiltinmain(t);
    else if (optimizer == kOptVexo) fillvexomain(t);
    else if (optimizer == kOptQuem) fillquemmain(t);
  } else if (kind == kOptTableGrid) {
    if (optimizer == kOptBuiltin) {
      t->gridprep = optbigridprep;
      t->gridstart = optbigridstart;
      t->gridrun = optbigridrun;
    } else if (optimizer == kOptVexo) {
      t->close = optvexoclose;
      // fitgridopttables calls gridprep on each table, and the empty operation would report an
      // error there.
      t->gridprep = pending::gridnothing;  // nothing to prepare
      t->gridstart = optvexogridstart;
      t->gridrun = optvexogridrun;
    }
  } else if (kind == kOptTableInner) {
    if (optimizer == kOptBuiltin) {
      t->rerun = optbirerun;
    } else if (optimizer == kOptVexo) {
      t->close = optvexoreclose;
      t->rerun = optvexorerun;
    } else if (optimizer == kOptQuem) {
      t->close = optquemclose;
      t->rerun = optquemrerun;
    }
  }
}

// Compares with the empty operation of the same slot, not with null. After a kOptQuem main fill,
// slot 15 (ncon) holds retzero and gives 1, while slot 4 (feasible) still holds its empty
// operation and gives 0. An index outside 0 to 41 gives 0.
int32_t optslotfilled(const OptMethods* t, int32_t k) {
  if (k < 0 || k > 41) return 0;
  return getslot(t, k) != kEmpty[k] ? 1 : 0;
}

namespace {

// The block and the report context are kept as pointers, so both must outlive the table. The
// record itself comes from the pool, and inner is 1 only for the random-effects tables.
OptParmRef* newparmref(const OptTableSpec& spec, uint32_t inner) {
  auto* ref = static_cast<OptParmRef*>(optpoolalloc(spec.pool, sizeof(OptParmRef)));
  if (ref == nullptr) return nullptr;
  ref->block = spec.block;
  ref->inner = inner;
  ref->report = spec.report;
  ref->reportcontext = spec.reportcontext;
  return ref;
}

// A count below 1 gives null just as a failed allocation does, so the callers need one test for
// both.
OptMethods* newtables(const OptTableSpec& spec, int32_t count) {
  if (count < 1) return nullptr;
  return static_cast<OptMethods*>(optpoolalloc(spec.pool, sizeof(OptMethods) * size_t(count)));
}

}  // namespace

OptMethods* fitopttable(OmbThreadCtx* p, const OptTableSpec& spec) {
  OptMethods* t = newtables(spec, 1);
  if (t == nullptr) return nullptr;
  // Must come before the opening: one such as optvexoopen reads the parameter count from
  // parmref->block to size its workspace.
  t->parmref = newparmref(spec, 0);
  if (t->parmref == nullptr) return nullptr;
  if (spec.open != nullptr && spec.optimizer >= kOptVexo && spec.optimizer <= kOptQuem) spec.open(p, t, 0);
  optfilltable(t, spec.optimizer, kOptTableMain);
  if (spec.optimizer < kOptVexo || spec.optimizer > kOptQuem) {
    // An unknown optimizer word is a set-up error: every slot then reports.
    report(t, "optimizer");
  }
  // Option notes, once per run, for the outside services only.
  if (spec.firstcontext && spec.optimizer != kOptBuiltin && spec.optnote != nullptr && spec.report != nullptr) {
    // The message number follows the flag's index: flag 2 gives 0x863fcc0d. The fourth flag below
    // continues the sequence, so optnote needs at least four entries.
    for (uint32_t k = 0; k < 3; ++k)
      if (spec.optnote[k]) spec.report(spec.reportcontext, 2, 0x863fcc0bu + k, nullptr);
    if (spec.optnote[3]) spec.report(spec.reportcontext, 2, 0x863fcc0eu, nullptr);
  }
  return t;
}

OptMethods* fitgridopttables(OmbThreadCtx* p, const OptTableSpec& spec, int32_t count) {
  OptMethods* tables = newtables(spec, count);
  if (tables == nullptr) return nullptr;
  for (int32_t k = 0; k < count; ++k) {
    OptMethods* t = tables + k;
    t->parmref = newparmref(spec, 0);
    if (t->parmref == nullptr) return nullptr;
    // Only these two back ends have grid operations in optfilltable, so no optimizer is opened for
    // another one.
    if (spec.open != nullptr && (spec.optimizer == kOptBuiltin || spec.optimizer == kOptVexo)) spec.open(p, t, k);
    optfilltable(t, spec.optimizer, kOptTableGrid);
  }
  // A separate loop, so that preparation starts only once each table is opened and filled. With
  // kOptQuem the slot is empty and reports once per table: four messages for a count of 4.
  for (int32_t k = 0; k < count; ++k) tables[k].gridprep(p, tables + k);
  return tables;
}

OptMethods* fitrfxopttables(OmbThreadCtx* p, const OptTableSpec& spec, int32_t count) {
  OptMethods* tables = newtables(spec, count);
  if (tables == nullptr) return nullptr;
  for (int32_t k = 0; k < count; ++k) {
    OptMethods* t = tables + k;
    // The 1 marks the table as an inner one; the main and grid builders pass 0.
    t->parmref = newparmref(spec, 1);
    if (t->parmref == nullptr) return nullptr;
    // The built-in back end opens the work area's optimizer itself unless the
    // caller supplies the opening.
    if (spec.open != nullptr && spec.optimizer >= kOptVexo && spec.optimizer <= kOptQuem) spec.open(p, t, k);
    else if (spec.open == nullptr && spec.optimizer == kOptBuiltin) optbireopen(p, t, k);
    else if (spec.open == nullptr && spec.optimizer == kOptQuem) optquemreopen(p, t, k);
    else if (spec.open == nullptr && spec.optimizer == kOptVexo) optvexoreopen(p, t, k);
    // Filling after the opening keeps the record, since only the operation slots are rewritten.
    optfilltable(t, spec.optimizer, kOptTableInner);
    if (spec.optimizer == kOptBuiltin && t->record != nullptr) {
      // Called directly because an inner table leaves its bind and setderiv slots empty, and going
      // through them would do nothing. Without a record there is no opened optimizer to bind, so
      // both calls are skipped.
      optbirebind(t);
      optbisetderiv(t, 1);
    }
  }
  return tables;
}

}  // namespace omb
