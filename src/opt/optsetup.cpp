// Built-in optimizer set-up: constraint record lists, constraint records and
// the work storage made once from the optimizer's pool.
#include <algorithm>
#include <cstring>

#include "omb_options.h"
#include "opt/optint.h"

namespace omb {
namespace {

// Takes count objects of T from the pool. A count of zero or less gives nullptr, which callers
// read as failure, so sizes that may legitimately be zero are raised with std::max(..., 1) or
// guarded before the call. Nothing in these routines frees storage; what they take stays with the
// pool.
template <typename T>
T* take(OptPool* pool, int64_t count) {
  if (count <= 0) return nullptr;
  return static_cast<T*>(optpoolalloc(pool, sizeof(T) * size_t(count)));
}

// One block of rows*cols doubles with row pointers.
double** takerows(OptPool* pool, int32_t rows, int32_t cols) {
  double** ptrs = take<double*>(pool, rows);
  double* block = take<double>(pool, int64_t(rows) * std::max(cols, 1));
  if (ptrs == nullptr || block == nullptr) return nullptr;
  for (int32_t r = 0; r < rows; ++r) ptrs[r] = block + int64_t(r) * std::max(cols, 1);
  return ptrs;
}

// Grow-only work buffer: remade only when a larger size is asked for.
bool grow(OptPool* pool, double*& buffer, int32_t& capbytes, int64_t doubles) {
  const int64_t bytes = doubles * int64_t(sizeof(double));
  if (buffer != nullptr && capbytes >= bytes) return true;
  buffer = take<double>(pool, doubles);
  if (buffer == nullptr) return false;
  capbytes = int32_t(bytes);
  return true;
}

}  // namespace

// Returns 0 on success and 1 when storage runs out. The equality list also has room for each
// inequality, since active inequalities are listed there too: 2 equalities and 3 inequalities give
// eqcap 5 and ineqcap 3. An existing active set is kept with its counts, while the lists are
// replaced.
int32_t optbiconalloc(int32_t neqtype, int32_t nineqrec, OptCore* core) {
  core->eqcap = neqtype + nineqrec;
  core->ineqcap = nineqrec;
  if (core->act == nullptr) {
    core->act = take<OptActiveSet>(core->pool, 1);
    if (core->act == nullptr) return 1;
  }
  if (core->eqcap > 0) {
    core->eqlist = take<OptConstraint*>(core->pool, core->eqcap);
    if (core->eqlist == nullptr) return 1;
  }
  if (nineqrec > 0) {
    core->ineqlist = take<OptConstraint*>(core->pool, nineqrec);
    if (core->ineqlist == nullptr) return 1;
  }
  return 0;
}

// Appends one constraint to the list chosen by inequality, returning 1 if there is no active set,
// the list is full or storage runs out. The capacities come from optbiconalloc, which must run
// first. Index arrays are copied into the record, but label and symbol are stored as pointers and
// must outlive it.
int32_t optbiaddcon(const int32_t* parmidx, int32_t nterms, int32_t inequality, const int32_t* partner,
                    const int32_t* entryparm, int32_t nentries, const char* label, void* symbol,
                    OptCore* core, OptFillFn fill, void* fillcontext) {
  OptActiveSet* act = core->act;
  if (act == nullptr) return 1;
  if (inequality ? act->nineq >= core->ineqcap : act->neq >= core->eqcap) return 1;
  auto* rec = take<OptConstraint>(core->pool, 1);
  if (rec == nullptr) return 1;
  if (inequality) core->ineqlist[act->nineq++] = rec;
  else core->eqlist[act->neq++] = rec;

  if (nterms > 0) {
    rec->coefs = take<double*>(core->pool, nterms);
    rec->parmidx = take<int32_t>(core->pool, nterms);
    if (rec->coefs == nullptr || rec->parmidx == nullptr) return 1;
    // The callback supplies addresses, not numbers. Its second argument selects the slot: 1 for
    // coefficient i, 0 for the constraint value and 2 for second-derivative entry k.
    for (int32_t i = 0; i < nterms; ++i) fill(fillcontext, 1, i, &rec->coefs[i]);
    std::memcpy(rec->parmidx, parmidx, sizeof(int32_t) * size_t(nterms));
  }
  fill(fillcontext, 0, 0, &rec->valueptr);
  rec->label = label;
  rec->symbol = symbol;
  rec->nterms = nterms;
  rec->status = '0';

  if (nentries > 0) {
    const int32_t n = core->npar;
    auto* hs = take<OptConHess>(core->pool, 1);
    if (hs == nullptr) return 1;
    hs->values = take<double*>(core->pool, nentries);
    // One extra position holds the total, so the entries of parameter j run from start[j] up to
    // but not including start[j + 1], even for the last parameter.
    hs->start = take<int32_t>(core->pool, int64_t(n) + 1);
    hs->partner = take<int32_t>(core->pool, nentries);
    if (hs->values == nullptr || hs->start == nullptr || hs->partner == nullptr) return 1;
    hs->count = uint32_t(nentries);
    rec->second = hs;
    act->nsecond += 1;
    // Count per parameter, turn counts into end positions, then place each
    // entry by decrementing its parameter's position: compressed by parameter
    // with the entries of one parameter in reverse list order.
    for (int32_t k = 0; k < nentries; ++k) hs->start[entryparm[k]] += 1;
    int32_t running = 0;
    for (int32_t j = 0; j < n; ++j) {
      running += hs->start[j];
      hs->start[j] = running;
    }
    hs->start[n] = running;
    for (int32_t k = 0; k < nentries; ++k) {
      // Continuing that example, the end positions 2, 2, 3 place entry 0 at 1, entry 1 at 2 and
      // entry 2 at 0. The decrements leave start as 0, 2, 2, 3, which are now the beginnings.
      const int32_t pos = --hs->start[entryparm[k]];
      hs->partner[pos] = partner[k];
      fill(fillcontext, 2, k, &hs->values[pos]);
    }
  }
  return 0;
}

// Replaces zero settings with defaults and then makes storage sized from npar and eqcap. The
// constraint capacities, tolerances, svdflag and parmnames must therefore be set beforehand.
// Returns 1 on the first failed allocation.
int32_t optbidefaults(OptCore* core) {
  if (core->feastol == 0.0) core->feastol = 1e-10;
  if (core->maxiter == 0) core->maxiter = 100;
  if (core->maxsubit == 0) core->maxsubit = 20;
  if (core->dropfrac == 0.0) core->dropfrac = 0.1;
  if (core->pinvwidth == 0) core->pinvwidth = 7;
  if (core->pinvlimit == 0) core->pinvlimit = 99;
  // Without an active set the optimizer is treated as unconstrained, and this call sets both
  // capacities to zero before m is read below.
  if (core->act == nullptr && optbiconalloc(0, 0, core) != 0) return 1;
  OptPool* pool = core->pool;
  OptActiveSet* act = core->act;
  const int32_t n = core->npar;
  const int32_t m = core->eqcap;

  core->xcur = take<double>(pool, std::max(n, 1));
  core->xtrial = take<double>(pool, std::max(n, 1));
  core->grad = take<double>(pool, int64_t(n) + 1);
  act->step = take<double>(pool, int64_t(m) + n + 2);
  if (!core->xcur || !core->xtrial || !core->grad || !act->step) return 1;

  // Bytes for a packed triangle of order n + m + 1. With n = 3 and m = 2 the order is 6, giving 21
  // doubles or 168 bytes; matsave gets the same size.
  core->matbytes = int32_t(double(n + m + 1) * double(n + m + 2) / 2.0 * 8.0);
  core->mat = take<double>(pool, core->matbytes / 8);
  act->matsave = take<double>(pool, core->matbytes / 8);
  if (!core->mat || !act->matsave) return 1;

  // One more than the larger of n and m, so at least 1 even with no parameters or constraints. For
  // n = 3 and m = 2, w is 4 and wkpack needs 10 doubles.
  const int32_t w = std::max(m + 1, n + 1);
  if (!grow(pool, core->wkpack, core->wkpackcap, int64_t(w) * (w + 1) / 2)) return 1;
  if (!grow(pool, core->wkpair, core->wkpaircap, 2 * int64_t(w))) return 1;
  if (!grow(pool, core->wkvec, core->wkveccap, w)) return 1;
  if (!grow(pool, core->wksave, core->wksavecap, w)) return 1;
  act->pivflags = take<char>(pool, w);
  if (!act->pivflags) return 1;

  auto* tag = take<OptPinvTag>(pool, 1);
  if (!tag) return 1;
  tag->code = 203;
  tag->parmnames = core->parmnames;
  tag->pinvwidth = uint32_t(core->pinvwidth);
  tag->pinvlimit = uint32_t(core->pinvlimit);
  // The workspace receives the tag's address as an integer. The tag comes from the same pool, so
  // it stays valid as long as the workspace does.
  core->pinvws = optla::pinvnew(pool, w + m, reinterpret_cast<uint64_t>(tag), int32_t(core->svdflag));
  if (!core->pinvws) return 1;
  // The active set shares the workspace's flag array rather than holding a copy. The tolerance on
  // the next line is copied, so a later change to core->pinvtol does not reach this workspace.
  act->wspiv = core->pinvws->flags;
  core->pinvws->tol = core->pinvtol;
  core->pinvws->svd = 0;

  act->multpred = take<double>(pool, std::max(m, 1));
  core->conval = take<double>(pool, std::max(m, 1));
  act->mult = take<double>(pool, std::max(m, 1));
  if (!act->multpred || !core->conval || !act->mult) return 1;
  std::memset(core->dbglabel, ' ', sizeof core->dbglabel);

  // m counts inequalities as well, so this storage exists even if none is active yet. With m equal
  // to 0 these pointers are left as they were, which is why the clone code tests parmflags for
  // null.
  if (m > 0) {
    act->rowstat = take<char>(pool, m);
    act->hhvec = take<double>(pool, std::max<int64_t>(int64_t(n) * (n + 1) / 2, 1));
    act->hhbeta = take<double>(pool, m);
    act->conrows = takerows(pool, m, n);
    act->lrows = takerows(pool, m, n);
    act->qrows = takerows(pool, std::max(n, 1), n);
    act->zcols = take<double*>(pool, std::max(n, 1));
    act->corrstep = take<double>(pool, std::max(n, m));
    act->corrgrad = take<double>(pool, std::max(n, 1));
    core->parmflags = take<int32_t>(pool, std::max(n, 1));
    if (!act->rowstat || !act->hhvec || !act->hhbeta || !act->conrows || !act->lrows || !act->qrows ||
        !act->zcols || !act->corrstep || !act->corrgrad || !core->parmflags)
      return 1;
    for (int32_t i = 0; i < n; ++i) core->parmflags[i] = i;
  }
  core->ls.lsstep = 1.0;
  core->ls.lsaccstep = 1.0;
  core->ls.lsletter = core->lsmethod;
  // The line search shares the gradient array and points back to its owning core. For a clone,
  // these assignments replace the addresses copied from the kept optimizer.
  core->ls.lsgrad = core->grad;
  core->ls.lscontext = core;
  return 0;
}

void optbicall(OptCore* core, OptCallback callback) {
  if (callback != nullptr) callback(core);
}

// Makes an optimizer without option records. Constraint capacities come first because the work
// storage is sized from them, and parmnames precedes optbidefaults because the tag copies that
// pointer. Returns nullptr if a checked step fails.
OptCore* optbicreate(OptPool* pool, int32_t npar, int32_t neqtype, int32_t nineqrec) {
  auto* core = take<OptCore>(pool, 1);
  if (core == nullptr) return nullptr;
  core->pool = pool;
  core->npar = npar;
  if (optbiconalloc(neqtype, nineqrec, core) != 0) return nullptr;
  core->parmnames = take<const char*>(pool, int64_t(npar) + neqtype + nineqrec + 1);
  core->method = 'M';
  core->convcrit = 1e-6;
  core->pinvtol = 1e-10;
  if (optbidefaults(core) != 0) return nullptr;
  return core;
}

OptCore* optbiclone(const OptCore* kept, OptPool* pool) { return optbiclonewith(kept, pool, 0, 0); }

// Copies the kept optimizer, with room for extra constraints, as a separate working state in the
// given pool. Coefficient arrays, index arrays, second-derivative records and parameter names
// remain shared, so the kept optimizer's storage must outlive the clone.
OptCore* optbiclonewith(const OptCore* kept, OptPool* pool, int32_t extraeq, int32_t extraineq) {
  if (kept == nullptr || kept->act == nullptr || extraeq < 0 || extraineq < 0) return nullptr;
  auto* clone = take<OptCore>(pool, 1);
  auto* act = take<OptActiveSet>(pool, 1);
  if (clone == nullptr || act == nullptr) return nullptr;
  std::memcpy(clone, kept, sizeof(OptCore));
  std::memcpy(act, kept->act, sizeof(OptActiveSet));
  clone->pool = pool;
  clone->act = act;
  // Lists and records of its own: the kept optimizer's working set and the
  // statuses of its records must survive whatever the sub-problem adds and
  // activates.  The records' value and coefficient addresses stay shared.
  clone->eqlist = nullptr;
  clone->ineqlist = nullptr;
  const OptActiveSet* kact = kept->act;
  // An active inequality moves into the equality-type list, so that list has
  // room for the added inequalities as well.
  clone->ineqcap = kept->ineqcap + extraineq;
  clone->eqcap = kept->eqcap + extraeq + extraineq;
  if (clone->ineqcap > 0) {
    clone->ineqlist = take<OptConstraint*>(pool, clone->ineqcap);
    if (clone->ineqlist == nullptr) return nullptr;
  }
  if (clone->eqcap > 0) {
    clone->eqlist = take<OptConstraint*>(pool, clone->eqcap);
    if (clone->eqlist == nullptr) return nullptr;
  }
  auto copyrec = [&](const OptConstraint* rec) {
    auto* dup = take<OptConstraint>(pool, 1);
    if (dup != nullptr) *dup = *rec;
    return dup;
  };
  for (int32_t i = 0; i < kact->nineq; ++i)
    if ((clone->ineqlist[i] = copyrec(kept->ineqlist[i])) == nullptr) return nullptr;
  for (int32_t r = 0; r < kact->neq + kact->nactineq; ++r) {
    const OptConstraint* rec = kept->eqlist[r];
    OptConstraint* dup = nullptr;
    // An active inequality is one record reached from both lists. Matching by address makes the
    // clone's two lists point to the same duplicate, so a status change through one is seen
    // through the other; a second copy would break that link.
    for (int32_t i = 0; i < kact->nineq && dup == nullptr; ++i)
      if (kept->ineqlist[i] == rec) dup = clone->ineqlist[i];
    if (dup == nullptr && (dup = copyrec(rec)) == nullptr) return nullptr;
    clone->eqlist[r] = dup;
  }
  // Work storage of its own as well (the grow-only buffers included).
  clone->fdwork = nullptr;
  clone->matbackup = nullptr;
  // The pointers and capacities copied from the kept optimizer must be cleared before
  // optbidefaults, or grow would find them large enough and both optimizers would write to the
  // same buffers.
  clone->wkpack = clone->wkpair = clone->wkvec = clone->wksave = nullptr;
  clone->wkpackcap = clone->wkpaircap = clone->wkveccap = clone->wksavecap = 0;
  clone->parmflags = nullptr;
  if (optbidefaults(clone) != 0) return nullptr;
  // The factorization is the clone's own and made afresh; the parameters'
  // flag words are the kept optimizer's.
  act->qrcurrent = 0;
  // If the kept optimizer had no constraints it has no flag words, and a clone with added
  // constraints keeps the identity numbering set by optbidefaults.
  if (clone->parmflags != nullptr && kept->parmflags != nullptr)
    std::memcpy(clone->parmflags, kept->parmflags, sizeof(int32_t) * size_t(std::max(kept->npar, 0)));
  act->penwt = 1.0;
  clone->iter = 0;
  std::memcpy(clone->xcur, kept->xcur, sizeof(double) * size_t(kept->npar));
  std::memcpy(clone->xtrial, kept->xtrial, sizeof(double) * size_t(kept->npar));
  return clone;
}

// Copies run and method options into the core. It belongs before optbidefaults, which passes
// svdflag and pinvtol on to the pseudo-inverse workspace and fills in settings left at zero.
void optbisettings(OptCore* core, OmbMethodOptions* method, const OmbRunOptions* run, double objfloor) {
  core->pinvtol = run->singulartol;
  core->method = method->optmethod;
  // The three options add up to one print level, so turning on two of them with value 1 gives 2.
  core->itprint = uint8_t(method->itprint + method->itdetail + method->itall);
  core->itdetail = method->itdetail;
  core->prtpinv = method->prtpinv;
  core->prtreduced = method->prtreduced;
  core->trace = run->trace;
  core->maxiter = method->maxiter;
  core->maxsubit = method->maxsubit;
  core->ls.lsmaxtrials = method->maxsubit;
  core->convcrit = method->convcrit;
  core->objfloor = objfloor;
  core->svdflag = method->svdflag;
}

// Makes an optimizer from option records in the order capacities, names, settings, work storage.
// Returns nullptr if a checked step fails.
OptCore* optbiopencore(OptPool* pool, int32_t npar, int32_t neqtype, int32_t nineqrec, OmbMethodOptions* method,
                       const OmbRunOptions* run, void* problem, double objfloor) {
  auto* core = take<OptCore>(pool, 1);
  if (core == nullptr) return nullptr;
  core->pool = pool;
  core->problem = problem;
  core->npar = npar;
  if (optbiconalloc(neqtype, nineqrec, core) != 0) return nullptr;
  core->parmnames = take<const char*>(pool, int64_t(npar) + neqtype + nineqrec + 1);
  // ---- settings from the option records ----
  optbisettings(core, method, run, objfloor);
  // This writes the default into the caller's own option record, so the caller sees 1e-8
  // afterwards.
  if (method->boundmargin == 0.0) method->boundmargin = 1e-8;
  if (optbidefaults(core) != 0) return nullptr;
  // The limit of the options holds even when it is 0 (the default of 100 is
  // for a record made without options).
  core->maxiter = method->maxiter;
  return core;
}

}  // namespace omb
