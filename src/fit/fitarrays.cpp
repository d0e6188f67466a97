// Work arrays of a thread context: the column layouts of its problems, the
// accumulators of its workers and sub-tasks, the GMM weight and lag arrays,
// the second-derivative arrays and the FIML tables.  The observation passes
// never allocate; everything they fill is made here, once per context.
#include <algorithm>
#include <climits>
#include <cstring>
#include <set>
#include <tuple>
#include <vector>

#include "dla/dla.h"
#include "fit/fit.h"
#include "fit/fitfiml.h"
#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_data.h"
#include "omb_model.h"
#include "omb_options.h"
#include "prb/prb.h"
#include "zvprogram.h"

namespace omb {

namespace {

// Mark of byte 28 of a symbol: the derivative already has a column.
constexpr uint8_t kColumnMark = 0x20;

bool failed(const OmbThreadCtx* ctx) { return ombtesterror(ctx->model->runopts) != 0; }
ZvProgram* programof(const OmbThreadCtx* ctx) { return static_cast<ZvProgram*>(ctx->model->program); }
int32_t neqs(const FitProblem& p) { return static_cast<int32_t>(p.resfns.count); }
int64_t nworkers(const OmbThreadCtx* ctx) { return std::max<int64_t>(1, ombnblocks(ctx->model)); }

// Packed bytes of order m, in 64 bits.
int64_t packed(int64_t m) { return fitpackedbytes(m); }

template <typename T>
T* take(OmbThreadCtx* ctx, int64_t count, int32_t word) {
  return static_cast<T*>(fitalloc(ctx, count * static_cast<int64_t>(sizeof(T)), word));
}

// The slot targets of the bindings.
void** colslot(OmbSubTask* sub, int64_t arg) {
  const int32_t slot = static_cast<int32_t>(arg >> 32);
  const int32_t index = static_cast<int32_t>(arg & 0xffffffff);
  double** v = sub->slots[slot].colvec;
  return v != nullptr ? reinterpret_cast<void**>(v + index) : nullptr;
}
void** entryslot(OmbSubTask* sub, int64_t arg) {
  const int32_t slot = static_cast<int32_t>(arg >> 32);
  const int32_t index = static_cast<int32_t>(arg & 0xffffffff);
  double** v = sub->slots[slot].entryvals;
  return v != nullptr ? reinterpret_cast<void**>(v + index) : nullptr;
}
int64_t slotarg(int32_t slot, int32_t index) {
  return (static_cast<int64_t>(slot) << 32) | static_cast<uint32_t>(index);
}
// Variance slot (word 5) of equation `eq` of problem `slot`.
void** varslot(OmbSubTask* sub, int64_t arg) {
  const int32_t slot = static_cast<int32_t>(arg >> 32);
  const int32_t eq = static_cast<int32_t>(arg & 0xffffffff);
  FitEqWork* w = sub->slots[slot].eqwork;
  return w != nullptr ? reinterpret_cast<void**>(&w[eq].variance) : nullptr;
}
void** fimlcolslot(OmbSubTask* sub, int64_t arg) {
  return sub->fimlvec1 != nullptr ? reinterpret_cast<void**>(sub->fimlvec1 + arg) : nullptr;
}
// Variance derivative slot k of FIML equation e.
void** varderivslot(OmbSubTask* sub, int64_t arg) {
  const int32_t e = static_cast<int32_t>(arg >> 32);
  const int32_t k = static_cast<int32_t>(arg & 0xffffffff);
  if (sub->varderivslots == nullptr || sub->varderivslots[e] == nullptr) return nullptr;
  return reinterpret_cast<void**>(sub->varderivslots[e] + k);
}
// FIML derivative slot k of FIML equation e.
void** fimlderivslot(OmbSubTask* sub, int64_t arg) {
  const int32_t e = static_cast<int32_t>(arg >> 32);
  const int32_t k = static_cast<int32_t>(arg & 0xffffffff);
  FitEqWork* w = sub->slots[kProbFiml].eqwork;
  if (w == nullptr || w[e].fimlderivs == nullptr) return nullptr;
  return reinterpret_cast<void**>(w[e].fimlderivs + k);
}

// Position of parameter `parm` in list `parms`, searched downward from
// min(hint, n - 1); -1 when absent.
int32_t findparm(const FitSymList& parms, ZvSymbol* parm, int32_t hint) {
  const int32_t n = static_cast<int32_t>(parms.count);
  for (int32_t j = std::min(hint, n - 1); j >= 0; --j)
    if (parms.items[j] == parm) return j;
  return -1;
}

// The equation a variance symbol belongs to: its index word, when in range.
int32_t eqofsym(const ZvSymbol* sym, int32_t neq) {
  const int32_t e = sym->scratch12;
  return e >= 0 && e < neq ? e : -1;
}

// The variance-model problem: its own columns (its derivatives, then its H
// symbols), with no instruments and no constant.
void varlayout(OmbThreadCtx* ctx) {
  FitProblem& v = ctx->problems[kProbVariance];
  const FitProblem& full = ctx->problems[kProbFull];
  const int32_t np = static_cast<int32_t>(v.parms.count);
  const int32_t neq = neqs(v);
  int32_t nent = 0;
  for (int32_t e = 0; e < neq; ++e) nent += v.eqrecs[e].nentries;
  v.nparms = np;
  v.nparms1 = np + 1;
  v.ninst = 0;
  v.nentries = nent;
  const int32_t nmap = std::max<int32_t>(static_cast<int32_t>(full.parms.count), 1);
  const int64_t bound = int64_t{nent} + 1 + neq;

  v.entryeq = take<int32_t>(ctx, nent, kSizeEntryMaps);
  v.entrycol = take<int32_t>(ctx, nent, kSizeEntryMaps);
  v.entryparm = take<int32_t>(ctx, nent, kSizeEntryMaps);
  v.parmnames = take<char*>(ctx, np + 1, kSizeVectors);
  v.parmmap = take<int32_t>(ctx, nmap, kSizeVectors);
  for (int32_t s = 0; s < ctx->subcount; ++s)
    ctx->subtasks[s].slots[kProbVariance].colvec = take<double*>(ctx, bound, kSizeVectors);
  v.colnames = take<char*>(ctx, bound, kSizeVectors);
  if (failed(ctx)) return;

  int32_t ncol = 0;
  auto newcolumn = [&](ZvSymbol* sym) {
    fitbindevery(ctx, sym, colslot, slotarg(kProbVariance, ncol));
    v.colnames[ncol] = sym->name;
    return ncol++;
  };
  int32_t ent = 0;
  for (int32_t e = 0; e < neq; ++e) {
    FitEqRec& eq = v.eqrecs[e];
    eq.firstentry = ent;
    for (int32_t k = 0; k < eq.nentries; ++k, ++ent) {
      FitEntry& en = eq.entries[k];
      v.entryeq[ent] = e;
      en.index = findparm(v.parms, en.parm, en.index);
      v.entryparm[ent] = en.index;
      en.column = newcolumn(en.deriv);
      v.entrycol[ent] = en.column;
      if (en.deriv->cls == kSymLiteral) eq.lcolumn = ncol;
    }
  }
  v.rescolstart = ncol;
  for (int32_t e = 0; e < neq; ++e) v.eqrecs[e].rescolumn = newcolumn(v.resfns.items[e]);
  v.ncols = ncol;

  for (int32_t j = 0; j < nmap; ++j) v.parmmap[j] = np;
  for (int32_t j = 0; j < np; ++j) {
    const int32_t idx = v.parms.items[j]->scratch12;
    if (idx >= 0 && idx < nmap) v.parmmap[idx] = j;
    v.parmnames[j] = v.parms.items[j]->name;
  }
  v.parmnames[np] = const_cast<char*>(ctx->residtext != nullptr ? ctx->residtext : "Residual");

  // Every H symbol also feeds the variance slot of its own main equation.
  const int32_t nmain = neqs(ctx->problems[kProbMain]);
  for (int32_t e = 0; e < neq; ++e) {
    ZvSymbol* h = v.resfns.items[e];
    const int32_t target = v.eqrecs[e].eqindex >= 0 && v.eqrecs[e].eqindex < nmain ? v.eqrecs[e].eqindex
                                                                                     : eqofsym(h, nmain);
    if (target >= 0) fitbindevery(ctx, h, varslot, slotarg(kProbMain, target));
  }
}

void clearmarks(FitProblem& p) {
  const int32_t neq = neqs(p);
  if (p.eqrecs == nullptr) return;
  for (int32_t e = 0; e < neq; ++e)
    for (int32_t k = 0; k < p.eqrecs[e].nentries; ++k) p.eqrecs[e].entries[k].deriv->flags[3] &= ~kColumnMark;
}

// Per-equation instrument numbering of one problem: entry columns and
// instrument positions per equation, instrument offsets, total.
void pereqinst(OmbThreadCtx* ctx, FitProblem& p) {
  for (uint32_t k = 0; k < p.vars.count; ++k) p.vars.items[k]->scratch12 = static_cast<int32_t>(k);
  for (uint32_t k = 0; k < ctx->instlist.count; ++k) ctx->instlist.items[k]->scratch16 = static_cast<int32_t>(k);
  p.totalinst = 0;
  const int32_t neq = neqs(p);
  for (int32_t e = 0; e < neq; ++e) {
    FitEqRec& eq = p.eqrecs[e];
    const auto* own = static_cast<const FitSymList*>(eq.instlist);
    const int32_t ni = own != nullptr ? static_cast<int32_t>(own->count) : eq.ninst;
    eq.entrycols = take<int32_t>(ctx, eq.nentries, kSizeEqArrays);
    eq.instpos = take<int32_t>(ctx, ni, kSizeEqArrays);
    if (failed(ctx)) return;
    for (int32_t k = 0; k < eq.nentries; ++k) eq.entrycols[k] = eq.entries[k].column;
    for (int32_t k = 0; k < ni && own != nullptr; ++k) eq.instpos[k] = own->items[k]->scratch16;
    eq.ninst = ni;
    eq.instoffset = p.totalinst;
    p.totalinst += ni;
  }
}

// Packed-inverse workspace of order n from the context's pool; a failure
// says "out of memory", raises the error flag and sets the mark (the
// allocations go through the pool service that reports).
DlaPackInv* newpinv(OmbThreadCtx* ctx, int64_t n, int32_t svd) {
  OmbModel* model = ctx->model;
  if (n > INT32_MAX) {
    if (ombtesterror(model->runopts) == 0) ombmsg(model->msgs, kZvLevelWarning, kFitMsgSizeLimit);
    ombseterror(model->runopts);
    model->runopts->outofmemory = 1;
    return nullptr;
  }
  struct Source {
    ZvPool* pool;
    OmbModel* model;
  } source{static_cast<ZvPool*>(ctx->pool), model};
  const DlaPool pool{&source,
                     [](void* src, uint64_t bytes) {
                       auto* s = static_cast<Source*>(src);
                       return ombpoolalloc(s->pool, bytes, s->model);
                     },
                     [](void* src, void* block) { ombpoolfree(block, static_cast<Source*>(src)->pool); }};
  uint32_t bytes = 0;
  DlaPackInv* ws = dlapackinvnew(&pool, static_cast<int32_t>(n), reinterpret_cast<uint64_t>(ctx->pinvtag), &bytes,
                                 svd);
  if (ws == nullptr) {
    // The flag stays up: later passes would otherwise use the missing workspace.
    ombseterror(model->runopts);
    model->runopts->outofmemory = 1;
    return nullptr;
  }
  fitcountsize(ctx, kSizeVectors, bytes);
  ws->tol = model->runopts->singulartol;
  return ws;
}

}  // namespace

// ---------------------------------------------------------------------------
// Memory and counters
// ---------------------------------------------------------------------------

void fitcountsize(OmbThreadCtx* ctx, int32_t word, int64_t bytes) {
  int32_t* rec = ctx->model->runopts->storage;
  if (rec == nullptr || word < 0 || word > 8 || bytes <= 0) return;
  const int64_t sum = int64_t{rec[word]} + bytes;
  rec[word] = static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX));
}

void* fitalloc(OmbThreadCtx* ctx, int64_t bytes, int32_t word) {
  if (bytes <= 0) return nullptr;
  void* block = ombpoolalloc(static_cast<ZvPool*>(ctx->pool), static_cast<uint64_t>(bytes), ctx->model);
  if (block != nullptr) fitcountsize(ctx, word, bytes);
  return block;
}

// ---------------------------------------------------------------------------
// Bindings
// ---------------------------------------------------------------------------

void fitbindevery(OmbThreadCtx* ctx, ZvSymbol* sym, FitSlotFn target, int64_t arg) {
  OmbModel* model = ctx->model;
  if (sym == nullptr || model->tasks == nullptr) return;
  for (int32_t s = 0; s < ctx->subcount; ++s) {
    OmbSubTask* sub = &ctx->subtasks[s];
    void** slot = target(sub, arg);
    if (slot == nullptr) continue;
    ombbindadd(&model->tasks[ombsubtaskid(sub)], sym, slot);
  }
}

void fittaskbind(void*, OmbThreadCtx* ctx, int32_t slot, ZvSymbol* sym, int32_t kind, int32_t index) {
  fitbindevery(ctx, sym, kind == 0 ? colslot : entryslot, slotarg(slot, index));
}

// ---------------------------------------------------------------------------
// Column layouts
// ---------------------------------------------------------------------------

int32_t fitprobarrays(OmbThreadCtx* ctx, int32_t slot, int32_t* counter) {
  OmbModel* model = ctx->model;
  const bool pereq = model->runopts->pereqmissing != 0 || model->methodopts->hccme != 0.0 ||
                     model->runopts->eqinstchain != nullptr;
  ZvSymbol* one = nullptr;
  if (!pereq) {
    ZvProgram* prog = programof(ctx);
    if (prog != nullptr && prog->constant != nullptr) one = prog->constant(prog, "1", 1, 1.0);
    if (one == nullptr) {
      ombseterror(model->runopts);
      return 0;
    }
  }
  const int32_t ninst = static_cast<int32_t>(ctx->instlist.count);
  const int32_t ok = fitlayoutproblem(ctx, slot, ctx->instlist.items, ninst, one, pereq, counter, fittaskbind, nullptr);
  // The layout allocated its arrays through the pool directly; count them here.
  FitProblem& p = ctx->problems[slot];
  const int64_t nent = p.nentries;
  const int64_t bound = int64_t{ninst} + nent + 1 + neqs(p);
  fitcountsize(ctx, kSizeEntryMaps, 3 * 4 * nent + int64_t{ctx->subcount} * 8 * nent);
  fitcountsize(ctx, kSizeVectors, int64_t{ctx->subcount} * 8 * bound + 8 * bound + 8 * (int64_t{p.nparms} + 1));
  if (p.eqstart != nullptr) fitcountsize(ctx, kSizeEqArrays, 4 * int64_t{std::max(neqs(p), 1)});
  return ok;
}

void fitworkarrays(OmbThreadCtx* ctx, int32_t* counter, const FitSymList* extras) {
  OmbModel* model = ctx->model;
  OmbRunOptions* run = model->runopts;
  FitProblem& main = ctx->problems[kProbMain];
  FitProblem& full = ctx->problems[kProbFull];
  FitProblem& var = ctx->problems[kProbVariance];
  const bool heqs = var.resfns.count != 0;
  int32_t scratch = 0;
  if (counter == nullptr) counter = &scratch;

  // ---- per-equation counts and sums
  if (run->pereqmissing != 0) {
    const int64_t ne = neqs(full) > 0 ? neqs(full) : neqs(main);
    for (int64_t w = 0; w < nworkers(ctx); ++w) {
      ctx->accs[w].eqcounts = take<int32_t>(ctx, ne, kSizeEqArrays);
      ctx->accs[w].eqsums = take<double>(ctx, ne, kSizeEqArrays);
    }
    for (int32_t s = 0; s < ctx->subcount; ++s) {
      ctx->subtasks[s].eqcounts = take<int32_t>(ctx, ne, kSizeEqArrays);
      ctx->subtasks[s].eqsums = take<double>(ctx, ne, kSizeEqArrays);
      ctx->subtasks[s].eqbytes = take<uint8_t>(ctx, ne, kSizeEqArrays);
    }
    if (failed(ctx)) return;
  }

  // ---- parameter positions over the full (or random-effects) parameters
  // The random-effects stage's list is made a copy of the main one below:
  // its numbering is the main problem's (its own list is still empty here).
  const FitSymList& over = ctx->rfx != nullptr ? main.parms : full.parms;
  for (uint32_t j = 0; j < over.count; ++j) over.items[j]->scratch12 = static_cast<int32_t>(j);

  *counter = 0;
  if (fitprobarrays(ctx, kProbMain, counter) == 0 || failed(ctx)) return;

  if (!heqs) {
    // ---- no variance model: the full problem is the main one
    if (ctx->likelihood != 0 && ctx->likrecord == 0 && extras != nullptr) {
      const int32_t nmain = neqs(main);
      for (uint32_t k = 0; k < extras->count; ++k) {
        ZvSymbol* h = extras->items[k];
        const int32_t e = eqofsym(h, nmain);
        if (e >= 0) fitbindevery(ctx, h, varslot, slotarg(kProbMain, e));
      }
    }
    int32_t* pairmap = full.pairmap;
    const int32_t npairs = full.npairs;
    int32_t* pairinv = full.pairinv;
    full = main;
    full.pairmap = pairmap;
    full.npairs = npairs;
    full.pairinv = pairinv;
    for (int32_t s = 0; s < ctx->subcount; ++s) ctx->subtasks[s].slots[kProbFull] = ctx->subtasks[s].slots[kProbMain];
    var.nparms = 0;
  } else {
    // ---- variance model, then the full problem with its own columns
    varlayout(ctx);
    if (failed(ctx)) return;
    clearmarks(full);
    *counter = 0;
    if (fitprobarrays(ctx, kProbFull, counter) == 0 || failed(ctx)) return;
  }

  if (ctx->rfx != nullptr) {
    // The random-effects stage estimates the main problem's parameters (the
    // covariance parameters among them) from the subjects' marginal
    // likelihoods: its problem is the main one.
    ctx->problems[kProbRfx] = main;
    for (int32_t s = 0; s < ctx->subcount; ++s) ctx->subtasks[s].slots[kProbRfx] = ctx->subtasks[s].slots[kProbMain];
    // Its restriction rows (TEST refits, RestrictPSD) number the parameters
    // by their place in this list, so the optimizer's map from that number
    // to a column is the identity.  The copied map of the main problem was
    // made over the positions the symbols held before the copy (and that
    // later layouts overwrite): through it a restriction's row fell outside
    // the parameters and came out zero.
    FitProblem& rfx = ctx->problems[kProbRfx];
    const int32_t np = static_cast<int32_t>(rfx.parms.count);
    rfx.parmmap = take<int32_t>(ctx, std::max(np, 1), kSizeVectors);
    if (failed(ctx)) return;
    for (int32_t j = 0; j < np; ++j) rfx.parmmap[j] = j;
  }

  // ---- per-equation instrument statements
  if (run->eqinstchain != nullptr) {
    pereqinst(ctx, main);
    if (failed(ctx)) return;
    if (!heqs) {
      full.totalinst = main.totalinst;
    } else {
      pereqinst(ctx, full);
    }
  }
}

// ---------------------------------------------------------------------------
// Accumulators
// ---------------------------------------------------------------------------

namespace {

// True when every stage of the run pairs an equation's columns only with its
// own and nothing of the run reads the products of two equations' columns:
// one-equation least squares (OLS, ITOLS) alone, without the requests whose
// passes or statistics read or borrow the full triangle (a variance model,
// likelihoods, random effects, instruments, MISSING=PAIRWISE, the sandwich
// covariance, HETERO, CHOW=, PCHOW=, COLLIN, second derivatives from the
// program, simulated moments, the moment covariance of OUTV= or VDATA=).
bool byequation(const OmbThreadCtx* ctx, bool gmm) {
  const OmbModel* model = ctx->model;
  const OmbRunOptions* run = model->runopts;
  const OmbMethodOptions* mo = model->methodopts;
  if (run == nullptr || mo == nullptr) return false;
  for (int k : {kMethod2sls, kMethod3sls, kMethodSur, kMethodIt2sls, kMethodIt3sls, kMethodItsur, kMethodGmm,
                kMethodItgmm, kMethodFiml, kMethodOtherInst})
    if (mo->methods[k] != 0) return false;
  if (gmm || (mo->methods[kMethodOls] == 0 && mo->methods[kMethodItols] == 0)) return false;
  const FitProblem& mainp = ctx->problems[kProbMain];
  if (mainp.eqrecs == nullptr || (mainp.nentries > 0 && mainp.entrycol == nullptr)) return false;
  return ctx->instrumental == 0 && ctx->likelihood == 0 && ctx->likrecord == 0 && ctx->rfx == nullptr &&
         ctx->instlist.count == 0 && ctx->problems[kProbVariance].resfns.count == 0 && run->eqinstchain == nullptr &&
         run->pereqmissing == 0 && run->heterolist == nullptr && mo->hccme == 0.0 && mo->collin == 0 &&
         mo->chowcount == 0 && mo->pchowcount == 0 && mo->derivmethod != 1 && mo->ndraw == 0;
}

// True when every stage is one-equation two-stage least squares (2SLS,
// IT2SLS) with the instruments common to all equations and nothing of the run
// reads the projections of two equations' columns or the whole of them: none
// of the requests byequation names, nor second derivatives from the program,
// the inverse by singular values, the first-stage R-squares or the 's'
// cross-products.  Each equation then projects its own columns alone.
bool instbyequation(const OmbThreadCtx* ctx, bool gmm) {
  const OmbModel* model = ctx->model;
  const OmbRunOptions* run = model->runopts;
  const OmbMethodOptions* mo = model->methodopts;
  if (run == nullptr || mo == nullptr || gmm) return false;
  for (int k : {kMethodOls, kMethodItols, kMethod3sls, kMethodSur, kMethodIt3sls, kMethodItsur, kMethodGmm,
                kMethodItgmm, kMethodFiml, kMethodOtherInst})
    if (mo->methods[k] != 0) return false;
  if (mo->methods[kMethod2sls] == 0 && mo->methods[kMethodIt2sls] == 0) return false;
  const FitProblem& mainp = ctx->problems[kProbMain];
  const FitProblem& fullp = ctx->problems[kProbFull];
  if (mainp.eqrecs == nullptr || (mainp.nentries > 0 && mainp.entrycol == nullptr)) return false;
  if (fullp.entrycol != mainp.entrycol || fullp.eqrecs != mainp.eqrecs) return false;
  const int64_t nz = mainp.ninst > 0 ? mainp.ninst : ctx->instlist.count;
  if (nz < 1 || nz != ctx->instlist.count || mainp.rescolstart < nz) return false;
  return ctx->instrumental == 1 && ctx->likelihood == 0 && ctx->likrecord == 0 && ctx->rfx == nullptr &&
         ctx->problems[kProbVariance].resfns.count == 0 && run->eqinstchain == nullptr && run->pereqmissing == 0 &&
         run->heterolist == nullptr && mo->hccme == 0.0 && mo->collin == 0 && mo->chowcount == 0 &&
         mo->pchowcount == 0 && mo->derivmethod != 1 && mo->ndraw == 0 && mo->svdflag == 0 && mo->svdflag2 == 0 &&
         mo->fsrsq == 0 && mo->sxpx == 0;
}

// The layout of problem p's cross-products kept by equation (FitEqXp), and
// its count of numbers in *total; null when the pool refused.
FitEqXp* eqxplayout(OmbThreadCtx* ctx, const FitProblem& p, int64_t* total) {
  const int32_t neq = neqs(p);
  auto* l = take<FitEqXp>(ctx, 1, kSizeEntryMaps);
  if (l == nullptr) return nullptr;
  l->offset = take<int64_t>(ctx, int64_t{neq} + 1, kSizeEntryMaps);
  l->colstart = take<int32_t>(ctx, int64_t{neq} + 1, kSizeEntryMaps);
  l->cols = take<int32_t>(ctx, int64_t{p.nentries} + neq, kSizeEntryMaps);
  l->itemlocal = take<int32_t>(ctx, std::max(p.nentries, 1), kSizeEntryMaps);
  if (failed(ctx) || l->offset == nullptr || l->colstart == nullptr || l->cols == nullptr || l->itemlocal == nullptr)
    return nullptr;
  l->ninst = 0;
  l->instbase = 0;
  std::vector<int32_t> own;
  int32_t place = 0;
  int64_t offset = 0;
  for (int32_t e = 0; e < neq; ++e) {
    const FitEqRec& er = p.eqrecs[e];
    own.clear();
    for (int32_t k = er.firstentry; k < er.firstentry + er.nentries; ++k) own.push_back(p.entrycol[k]);
    std::sort(own.begin(), own.end());
    own.erase(std::unique(own.begin(), own.end()), own.end());
    own.push_back(er.rescolumn);
    l->colstart[e] = place;
    l->offset[e] = offset;
    for (int32_t k = er.firstentry; k < er.firstentry + er.nentries; ++k)
      l->itemlocal[k] = static_cast<int32_t>(std::lower_bound(own.begin(), own.end() - 1, p.entrycol[k]) - own.begin());
    for (const int32_t c : own) l->cols[place++] = c;
    const int64_t n = static_cast<int64_t>(own.size());
    offset += n * (n + 1) / 2;
  }
  l->colstart[neq] = place;
  l->offset[neq] = offset;
  *total = offset;
  return l;
}

}  // namespace

void fitaccumarrays(OmbThreadCtx* ctx) {
  OmbModel* model = ctx->model;
  OmbRunOptions* run = model->runopts;
  OmbMethodOptions* mo = model->methodopts;
  const FitProblem& main = ctx->problems[kProbMain];
  const FitProblem& full = ctx->problems[kProbFull];
  const FitProblem& fiml = ctx->problems[kProbFiml];
  const FitProblem& var = ctx->problems[kProbVariance];
  const FitProblem& rfx = ctx->problems[kProbRfx];
  const int64_t nw = nworkers(ctx);
  const int32_t nsub = ctx->subcount;
  FitThreadAcc* accs = ctx->accs;
  OmbSubTask* subs = ctx->subtasks;
  void** descs = model->datadescs;
  auto descopen = [&](int entry) { return descs != nullptr && descs[entry] != nullptr; };

  if (run->noprint != 0) mo->residgraphics = 0;
  const bool gmm =
      mo->methods[kMethodGmm] != 0 || mo->methods[kMethodItgmm] != 0 || descopen(kDescOutV) || descopen(kDescVData);
  const bool fimlreq = mo->methods[kMethodFiml] != 0;
  const bool pereqinst = run->eqinstchain != nullptr;

  // ---- sizes
  uint64_t ha = 0, hb = 0, hc = 0;
  fitheterosetup(ctx, &ha, &hb, &hc);
  if (failed(ctx)) return;
  fitcomputesizes(ctx, static_cast<int64_t>(ha), static_cast<int64_t>(hb), gmm);
  ctx->sdiagonal = 0;
  // Their S is diagonal: unless a table, an output data set or SDATA=
  // reads the pairs of two equations (or the profile intervals, which
  // refit under it), S and the residuals' cross-products keep each
  // equation's own number alone.
  const bool pairsread = descopen(kDescOutS) || descopen(kDescOutSUsed) || descopen(kDescSData) ||
                         descopen(kDescResidMatrix) || mo->outflags[3] != 0 || mo->outflags[4] != 0 ||
                         mo->residgraphics != 0 || mo->intervalflags[2] != 0;
  // One-equation least squares keep each equation's cross-products apart.
  if (byequation(ctx, gmm)) {
    FitProblem& mainp = ctx->problems[kProbMain];
    FitProblem& fullp = ctx->problems[kProbFull];
    int64_t total = 0;
    const FitEqXp* l = eqxplayout(ctx, mainp, &total);
    if (failed(ctx) || l == nullptr) return;
    mainp.eqxp = l;
    // Without a variance model the full problem is a copy of the main one.
    if (fullp.entrycol == mainp.entrycol && fullp.eqrecs == mainp.eqrecs) fullp.eqxp = l;
    ctx->cpsize = std::max({static_cast<int64_t>(ha), 8 * total, packed(std::max(mainp.nparms1, fullp.nparms1))});
    if (!pairsread) {
      ctx->sdiagonal = 1;
      ctx->ressize = 8 * std::max<int64_t>(neqs(mainp), neqs(fullp));
    }
  } else if (!pairsread && instbyequation(ctx, gmm)) {
    // One-equation two-stage least squares keep the instruments' cross-products
    // once and beside them each equation's columns against the instruments
    // and among themselves.
    FitProblem& mainp = ctx->problems[kProbMain];
    FitProblem& fullp = ctx->problems[kProbFull];
    int64_t total = 0;
    FitEqXp* l = eqxplayout(ctx, mainp, &total);
    if (failed(ctx) || l == nullptr) return;
    const int64_t nz = mainp.ninst > 0 ? mainp.ninst : ctx->instlist.count;
    l->ninst = static_cast<int32_t>(nz);
    l->instbase = total;
    const int64_t places = l->colstart[neqs(mainp)];
    mainp.eqxp = l;
    fullp.eqxp = l;
    ctx->cpsize = std::max({static_cast<int64_t>(ha), 8 * (total + nz * (nz + 1) / 2 + places * nz),
                            packed(std::max(mainp.nparms1, fullp.nparms1))});
    ctx->sdiagonal = 1;
    ctx->ressize = 8 * std::max<int64_t>(neqs(mainp), neqs(fullp));
  }
  const int64_t cp = ctx->cpsize, ph = ctx->phsize, rs = ctx->ressize, vs = ctx->vecsize;
  const int64_t m = ctx->colbound;
  const int64_t ninst = ctx->instlist.count;
  const int64_t fe = neqs(full);
  const int64_t fp = full.nparms;
  const int64_t ei = fe * ninst;

  // ---- 1. FIML
  if (fimlreq) {
    fiteqstruct(ctx, static_cast<FitSecondOrder*>(ctx->jac2struct));
    if (failed(ctx)) return;
    if (mo->fimlhess == 'g' || mo->fimlcov[1] != 0) {
      fitfimlsetup(ctx);
    } else {
      for (int64_t w = 0; w < nw; ++w) {
        accs[w].fimlres1 = take<double>(ctx, rs / 8, kSizeResid);
        accs[w].fimlres2 = take<double>(ctx, rs / 8, kSizeResid);
      }
    }
  } else if (ctx->likrecord != 0) {
    for (int64_t w = 0; w < nw; ++w) {
      accs[w].fimlres1 = take<double>(ctx, rs / 8, kSizeResid);
      accs[w].fimlres2 = take<double>(ctx, rs / 8, kSizeResid);
    }
  }
  if (failed(ctx)) return;

  // ---- 2. augmented cross-products, likelihood gradient
  for (int64_t w = 0; w < nw; ++w) accs[w].xpx = static_cast<double*>(fitalloc(ctx, cp, kSizeVectors));
  for (int32_t s = 0; s < nsub; ++s) subs[s].xpx = static_cast<double*>(fitalloc(ctx, cp, kSizeVectors));
  if (ctx->likelihood != 0) {
    const int64_t n = std::max(main.nparms, fiml.nparms) + int64_t{1};
    for (int64_t w = 0; w < nw; ++w) accs[w].likgrad = take<double>(ctx, n, kSizeVectors);
    for (int32_t s = 0; s < nsub; ++s) subs[s].likgrad = take<double>(ctx, n, kSizeVectors);
    for (int32_t s = 0; s < nsub; ++s) subs[s].liksums = take<double>(ctx, 2, kSizeVectors);
  }

  // ---- 3. column flags and vectors
  // A sweep leaves one pivot flag per row of its matrix in the worker's
  // column flags: the auxiliary regressions of the heteroscedasticity tests
  // sweep matrices of hc rows, more than the stage's columns when an
  // equation's products outnumber them.
  const int64_t flagbytes = std::max(m, static_cast<int64_t>(hc));
  ctx->colflags = take<uint8_t>(ctx, flagbytes, kSizeVectors);
  for (int64_t w = 0; w < nw; ++w) {
    accs[w].colflags = take<uint8_t>(ctx, flagbytes, kSizeVectors);
    accs[w].vec = static_cast<double*>(fitalloc(ctx, vs, kSizeVectors));
  }
  for (int32_t s = 0; s < nsub; ++s) subs[s].vec = static_cast<double*>(fitalloc(ctx, vs, kSizeVectors));
  if (failed(ctx)) return;

  // ---- 4. sandwich covariance
  if (mo->hccme != 0.0) {
    for (int32_t s = 0; s < nsub; ++s)
      subs[s].robustvec = static_cast<double*>(fitalloc(ctx, std::max(vs, 8 * ninst * fe), kSizeVectors));
    ctx->bread = static_cast<double*>(fitalloc(ctx, ph, kSizeEntryMaps));
    ctx->breadsize = ph;
    const int64_t rbytes = ninst == 0 ? cp : std::max(packed(ei), cp);
    ctx->robust = static_cast<double*>(fitalloc(ctx, rbytes, kSizeVectors));
    for (int32_t s = 0; s < nsub; ++s) subs[s].robustmat = static_cast<double*>(fitalloc(ctx, rbytes, kSizeVectors));
    if (ninst != 0)
      ctx->robustdense = static_cast<double*>(fitalloc(ctx, ei * 8 * (int64_t{main.nparms} + 1), kSizeVectors));
  }

  // ---- 5. residual cross-products and the context's S matrices
  for (int64_t w = 0; w < nw; ++w) accs[w].resxpx = static_cast<double*>(fitalloc(ctx, rs, kSizeResid));
  for (int32_t s = 0; s < nsub; ++s) subs[s].resxpx = static_cast<double*>(fitalloc(ctx, rs, kSizeResid));
  ctx->s = static_cast<double*>(fitalloc(ctx, rs, kSizeResid));
  ctx->scopy = static_cast<double*>(fitalloc(ctx, rs, kSizeResid));
  ctx->ssaved = static_cast<double*>(fitalloc(ctx, rs, kSizeResid));
  ctx->sroot = static_cast<double*>(fitalloc(ctx, rs, kSizeResid));
  if (descopen(kDescResidMatrix)) ctx->sdata = static_cast<double*>(fitalloc(ctx, rs, kSizeResid));
  // The S that OLS and 2SLS leave, kept for the SUR and 3SLS stages that
  // start from them (FIML alone runs one of those first).
  if (mo->methods[kMethodSur] != 0 || mo->methods[kMethod3sls] != 0 || fimlreq) {
    ctx->resmat1 = static_cast<double*>(fitalloc(ctx, rs, kSizeResid));
    ctx->resmat2 = static_cast<double*>(fitalloc(ctx, rs, kSizeResid));
  }
  // The estimates GMM starts from, and apart from them the bordered parameter
  // matrix that a stage keeps (ph bytes): the one must never overwrite the
  // other.
  ctx->savedparms = take<double>(ctx, std::max<int64_t>(rfx.nparms, fp) + 1, kSizeVectors);
  ctx->savedpmat = static_cast<double*>(fitalloc(ctx, ph, kSizeEntryMaps));
  if (failed(ctx)) return;

  // ---- 6. parameter vectors, 'P'/'h' and 'a' matrices, status bytes
  ctx->eqvec = take<double>(ctx, fe, kSizeVectors);
  for (int64_t w = 0; w < nw; ++w) {
    accs[w].fullparms = take<double>(ctx, fp, kSizeVectors);
    accs[w].pmat = static_cast<double*>(fitalloc(ctx, ph, kSizeEntryMaps));
    accs[w].amat = static_cast<double*>(fitalloc(ctx, ph, kSizeEntryMaps));
    accs[w].status = take<char>(ctx, std::max<int64_t>(rfx.nparms, fp) + 1, kSizeVectors);
  }
  for (int32_t s = 0; s < nsub; ++s) {
    subs[s].fullparms = take<double>(ctx, fp, kSizeVectors);
    subs[s].pmat = static_cast<double*>(fitalloc(ctx, ph, kSizeEntryMaps));
    subs[s].amat = static_cast<double*>(fitalloc(ctx, ph, kSizeEntryMaps));
  }
  if (failed(ctx)) return;

  // ---- 7. 's' cross-products and per-equation moment matrices
  int64_t side = m;
  if (mo->sxpx != 0 || fimlreq || pereqinst || mo->hccme != 0.0 || mo->residgraphics != 0) {
    // The leverage pass borrows them for a row of derivatives per equation.
    const int64_t rows = std::max<int64_t>(fe, neqs(main)), cols = std::max<int64_t>(fp, main.nparms) + 1;
    const int64_t sb = main.eqxp == nullptr ? 2 * cp : std::max(2 * cp, 8 * rows * cols);
    for (int64_t w = 0; w < nw; ++w) accs[w].sxpx = static_cast<double*>(fitalloc(ctx, sb, kSizeVectors));
    for (int32_t s = 0; s < nsub; ++s) subs[s].sxpx = static_cast<double*>(fitalloc(ctx, sb, kSizeVectors));
    if (pereqinst) {
      side = int64_t{full.ncols} + full.totalinst - (ninst - fe);
      ctx->eqinstside = side;
      ctx->totalinst = packed(side);
      for (int64_t w = 0; w < nw; ++w) {
        accs[w].eqinstmat = static_cast<double*>(fitalloc(ctx, ctx->totalinst, kSizeEqArrays));
        accs[w].eqinstaux = static_cast<double*>(fitalloc(ctx, cp, kSizeEqArrays));
      }
    }
  }
  if (failed(ctx)) return;

  // ---- 8. Hessian store
  ctx->hessstore = static_cast<double*>(fitalloc(ctx, ph, kSizeEntryMaps));
  if (mo->prtreduced != 0) ctx->hessstore2 = static_cast<double*>(fitalloc(ctx, ph, kSizeEntryMaps));
  if (failed(ctx)) return;

  // ---- 9. GMM weight, lags and moment labels
  int64_t k = 0;
  if (gmm) {
    const int64_t n = model->layout != nullptr ? static_cast<int32_t>(model->layout->itemtotal) : 0;
    if (nsub > 0) fitgmmbandwidth(&subs[0], n);
    const double b = accs[0].bandwidth;
    if (static_cast<double>(n) < b * b * b) {
      ombmsg(model->msgs, kZvLevelWarning, kFitMsgFewObsBw, b, prbpow(static_cast<double>(n), 0.33333));
      ++run->warncount;
    }
    const int32_t lags = fitgmmlags(mo, b, n);
    ctx->gmmlags = lags;
    k = ei + 1 + fp;
    ctx->gmmweightsize = fitgmmweightsize(model, k);
    if (failed(ctx)) return;
    ctx->gmmblock1 = static_cast<int32_t>(16 * ei);
    ctx->gmmblock2 = static_cast<int32_t>(packed(ei));
    if (ombitemsperpart(model) < lags && omblevel2n(model) > 2) {
      ombmsg(model->msgs, kZvLevelError, kFitMsgLagCount, lags);
      ombseterror(run);
      return;
    }
    for (int64_t w = 0; w < nw; ++w) {
      accs[w].vmat = static_cast<double*>(fitalloc(ctx, ctx->gmmweightsize, kSizeGmm));
      accs[w].vcopy = static_cast<double*>(fitalloc(ctx, ctx->gmmweightsize, kSizeGmm));
    }
    if (failed(ctx)) return;
    const int64_t first = ombblockfirst(ctx, 0);
    const int64_t end = std::min<int64_t>(ombblockend(ctx, 0), nsub);
    for (int64_t s = first; s < end; ++s) {
      OmbSubTask& sub = subs[s];
      sub.gmm1 = static_cast<double*>(fitalloc(ctx, 16 * ei, kSizeGmm));
      sub.gmm2 = static_cast<double*>(fitalloc(ctx, packed(ei), kSizeGmm));
      sub.gmmlag1 = take<double*>(ctx, int64_t{lags} + 1, kSizeGmm);
      sub.gmmlag2 = take<double*>(ctx, int64_t{lags} + 1, kSizeGmm);
      double* rows1 = take<double>(ctx, (int64_t{lags} + 1) * fe, kSizeGmm);
      double* rows2 = take<double>(ctx, (int64_t{lags} + 1) * ninst, kSizeGmm);
      if (failed(ctx)) return;
      for (int64_t r = 0; r <= lags; ++r) {
        sub.gmmlag1[r] = rows1 != nullptr ? rows1 + r * fe : nullptr;
        sub.gmmlag2[r] = rows2 != nullptr ? rows2 + r * ninst : nullptr;
      }
    }
    const OmbMomLabels labels = ombmomlabels(ctx);
    ctx->momlabels = labels.labels;
    ctx->momlabelcount = labels.count;
    ctx->momlabelwidth = labels.width;
    if (failed(ctx)) return;
  }

  // ---- 10. packed-inverse workspaces
  if (gmm)
    for (int64_t w = 0; w < nw; ++w) accs[w].gmmbytes = take<uint8_t>(ctx, std::max(m, k), kSizeVectors);
  ctx->pinvtag = fitalloc(ctx, 24, kSizeVectors);
  if (ctx->pinvtag == nullptr) return;
  const int64_t pside = std::max<int64_t>(pereqinst ? side : m, static_cast<int64_t>(hc));
  ctx->pinvside = pside;
  const int32_t svd = (mo->svdflag != 0 || mo->svdflag2 != 0) ? 1 : 0;
  ctx->packinv = newpinv(ctx, pside, svd);
  if (ctx->packinv == nullptr) return;
  ctx->packinv->svd = 0;
  for (int64_t w = 0; w < nw; ++w) {
    accs[w].packinv = newpinv(ctx, pside, svd);
    if (accs[w].packinv == nullptr) return;
    accs[w].packinv->svd = 0;
  }
  if (failed(ctx)) return;

  // ---- 11 to 13. parameter flags, variance-model matrix, second derivatives
  if (mo->optmethod == 'M') {
    ctx->parmones = take<uint8_t>(ctx, int64_t{main.nparms} + 1, kSizeVectors);
    if (ctx->parmones != nullptr) std::memset(ctx->parmones, '1', static_cast<size_t>(main.nparms) + 1);
  }
  if (var.nparms != 0) ctx->varmodelmat = static_cast<double*>(fitalloc(ctx, packed(var.nparms), kSizeVectors));
  if (failed(ctx)) return;
  if (ctx->rfx == nullptr && mo->derivmethod == 1) {
    fithessarrays(ctx, kProbMain);
  }
}

// ---------------------------------------------------------------------------
// Second derivatives
// ---------------------------------------------------------------------------

void fithessarrays(OmbThreadCtx* ctx, int32_t slot) {
  OmbModel* model = ctx->model;
  OmbMethodOptions* mo = model->methodopts;
  FitProblem& p = ctx->problems[slot];
  FitProblem& full = ctx->problems[kProbFull];
  const auto* t = static_cast<const FitHessRec*>(p.hessrec);
  const int64_t tent = t != nullptr ? t->nentries : 0;
  const int64_t ninst = ctx->instlist.count;
  const bool gmm = mo->methods[kMethodGmm] != 0 || mo->methods[kMethodItgmm] != 0;
  // A GMM stage with variance equations runs over the full problem, whose
  // equations add the variance equations' moments to the main ones.
  const int64_t pe = gmm ? std::max(neqs(p), neqs(full)) : neqs(p);
  const int64_t fp = full.nparms;
  const int64_t q = model->runopts->eqinstchain != nullptr ? int64_t{full.totalinst} : neqs(full) * ninst;

  // ---- pair maps: each distinct pair of the entries numbered after the moments
  if (gmm && t != nullptr) {
    const int64_t nv = t->nvars;
    const int64_t npacked = nv * (nv + 1) / 2;
    full.pairmap = take<int32_t>(ctx, npacked, kSizeVectors);
    std::vector<int32_t> order;
    if (failed(ctx)) return;
    for (int64_t e = 0; e < tent; ++e) {
      const int64_t i = std::max(t->first[e], t->second[e]);
      const int64_t j = std::min(t->first[e], t->second[e]);
      const int64_t idx = i * (i + 1) / 2 + j;
      if (idx < 0 || idx >= npacked || full.pairmap[idx] != 0) continue;
      order.push_back(static_cast<int32_t>(idx));
      full.pairmap[idx] = static_cast<int32_t>(q + static_cast<int64_t>(order.size()));
    }
    full.npairs = static_cast<int32_t>(order.size());
    full.pairinv = take<int32_t>(ctx, static_cast<int64_t>(order.size()), kSizeVectors);
    if (failed(ctx)) return;
    if (!order.empty()) std::copy(order.begin(), order.end(), full.pairinv);
  }

  // ---- the equation of each entry, for the observations that drop one
  if (t != nullptr && t->rows != nullptr && tent > 0) {
    auto* eqs = take<int32_t>(ctx, tent, kSizeVectors);
    if (failed(ctx)) return;
    for (int64_t e = 0; e < tent; ++e) {
      eqs[e] = -1;
      for (uint32_t k = 0; k < p.resfns.count; ++k)
        if (p.resfns.items[k] == t->rows[e]) eqs[e] = static_cast<int32_t>(k);
    }
    const_cast<FitHessRec*>(t)->eqs = eqs;
  }

  // ---- sizes
  int64_t pinvorder = 0;
  if (ctx->instrumental != 0) {
    const int64_t n1 = ninst + pe + tent;
    ctx->hess1size = 8 * n1;
    ctx->hess2size = packed(n1);
    ctx->hesscombsize = gmm ? packed(q + fp * (fp + 1) / 2 + 1) : 0;
    // one workspace serves the 2SLS and 3SLS sweeps and the GMM one
    pinvorder = gmm ? std::max(n1, q + fp * (fp + 1) / 2 + 1) : n1;
    // Per-equation instruments sweep each equation's own block: the
    // instrument rows of all equations side by side, then the residuals and
    // the second derivatives.
    if (model->runopts->eqinstchain != nullptr) pinvorder = std::max(pinvorder, int64_t{p.totalinst} + pe + tent);
  } else {
    ctx->hess1size = 8 * (pe + tent);
    ctx->hess2size = 8 * pe * tent;
    ctx->hesscombsize = 0;
  }
  ctx->hessparmsize = packed(p.nparms);
  // The objective passes gather the products of the second derivatives and
  // the residuals in hess2: without instruments q rows of E, with them the
  // packed matrix of order instruments + E + q, which holds q rows of E too.

  // ---- arrays
  for (int32_t s = 0; s < ctx->subcount; ++s) {
    ctx->subtasks[s].hess1 = static_cast<double*>(fitalloc(ctx, ctx->hess1size, kSizeVectors));
    ctx->subtasks[s].hess2 = static_cast<double*>(fitalloc(ctx, ctx->hess2size, kSizeVectors));
    ctx->subtasks[s].hess3 = static_cast<double*>(fitalloc(ctx, ctx->hesscombsize, kSizeVectors));
  }
  const int32_t svd = (mo->svdflag != 0 || mo->svdflag2 != 0) ? 1 : 0;
  for (int64_t w = 0; w < nworkers(ctx); ++w) {
    FitThreadAcc& acc = ctx->accs[w];
    acc.hess2 = static_cast<double*>(fitalloc(ctx, ctx->hess2size, kSizeVectors));
    acc.hessparm = static_cast<double*>(fitalloc(ctx, ctx->hessparmsize, kSizeVectors));
    if (failed(ctx)) return;
    if (ctx->instrumental != 0) {
      acc.hesspinv = newpinv(ctx, pinvorder, svd);
      if (acc.hesspinv == nullptr) return;
      if (gmm) acc.hesscomb = static_cast<double*>(fitalloc(ctx, ctx->hesscombsize, kSizeVectors));
    }
  }
}

namespace {

// Slot target of a second-derivative value: entry `arg` of the sub-task's
// row of the main problem's second-derivative record.
void** secondslot(OmbSubTask* sub, int64_t arg) {
  const OmbThreadCtx* ctx = sub->ctx;
  const auto* t = static_cast<const FitHessRec*>(ctx->problems[kProbMain].hessrec);
  if (t == nullptr || t->slots == nullptr) return nullptr;
  const int64_t s = sub - ctx->subtasks;
  if (s < 0 || s >= ctx->subcount || t->slots[s] == nullptr) return nullptr;
  return reinterpret_cast<void**>(t->slots[s] + arg);
}

}  // namespace

int32_t fitsecondderivs(OmbThreadCtx* ctx, const FitPattern* d, const FitSymList* parms) {
  OmbModel* model = ctx->model;
  ZvProgram* prog = programof(ctx);
  if (d == nullptr || parms == nullptr || prog == nullptr || prog->derivatives == nullptr || prog->combine == nullptr) {
    ombseterror(model->runopts);
    return 0;
  }
  FitProblem& main = ctx->problems[kProbMain];

  // ---- the main problem keeps a copy of the first-order structure
  auto* first = take<FitPattern>(ctx, 1, -1);
  if (first == nullptr) return 0;
  *first = *d;
  main.derivstruct = first;

  // ---- the derivatives of the first-order entries in the parameters
  std::vector<ZvSymbol*> fns(d->entries.items, d->entries.items + d->entries.count);
  std::vector<ZvSymbol*> vars(parms->items, parms->items + parms->count);
  ZvSymList fnlist{static_cast<uint32_t>(fns.size()), 0, fns.data(), fns.size()};
  ZvSymList varlist{static_cast<uint32_t>(vars.size()), 0, vars.data(), vars.size()};
  ZvDerivRequest req{};
  req.functions = &fnlist;
  req.variables = &varlist;
  req.code1 = 2;
  req.code2 = sizeof(SimPattern);
  req.code3 = 1;
  if (prog->derivatives(prog, &req, 1) != 0) {
    ombseterror(model->runopts);
    return 0;
  }
  // ---- combined with the first-order structure into the order-2 structure
  ZvCombine2Request comb{};
  static_assert(sizeof(FitPattern) == sizeof(SimPattern));
  comb.first = reinterpret_cast<const SimPattern*>(first);
  comb.second = &req.pattern;
  const int64_t status = prog->combine(prog, &comb);
  if (prog->freelist != nullptr)
    for (ZvSymList* l : {&req.pattern.rows, &req.pattern.columns, &req.pattern.entries}) prog->freelist(prog, l);
  if (status != 0 || failed(ctx)) {
    ombseterror(model->runopts);
    return 0;
  }
  auto* t2 = take<RfxPattern2>(ctx, 1, -1);
  if (t2 == nullptr) return 0;
  *t2 = comb.result;
  ctx->deriv2struct = t2;

  // ---- one entry per residual and unordered pair of parameters
  const uint32_t nx = t2->entries.count;
  auto* rec = take<FitHessRec>(ctx, 1, -1);
  if (rec == nullptr) return 0;
  *rec = FitHessRec{};
  rec->nvars = static_cast<int32_t>(t2->first.count);
  rec->vars = t2->first.items;
  const int64_t cap = std::max<int64_t>(nx, 1);
  rec->first = take<int32_t>(ctx, cap, -1);
  rec->second = take<int32_t>(ctx, cap, -1);
  rec->rows = take<ZvSymbol*>(ctx, cap, -1);
  auto* syms = take<ZvSymbol*>(ctx, cap, -1);
  if (rec->first == nullptr || rec->second == nullptr || rec->rows == nullptr || syms == nullptr) return 0;
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> seen;
  for (uint32_t k = 0; k < nx; ++k) {
    const uint32_t r = t2->rowindex[k];
    uint32_t i = t2->index1[k], j = t2->index2[k];
    if (r >= t2->rows.count || i >= t2->first.count || j >= t2->second.count) continue;
    // both variable lists are the parameter list: the pair is unordered
    if (t2->second.items[j] != t2->first.items[j] && t2->second.items[j] != nullptr) {
      uint32_t jj = 0;
      while (jj < t2->first.count && t2->first.items[jj] != t2->second.items[j]) ++jj;
      if (jj == t2->first.count) continue;
      j = jj;
    }
    if (i < j) std::swap(i, j);
    if (!seen.insert({r, i, j}).second) continue;
    const int32_t n = rec->nentries++;
    rec->first[n] = static_cast<int32_t>(i);
    rec->second[n] = static_cast<int32_t>(j);
    rec->rows[n] = t2->rows.items[r];
    syms[n] = t2->entries.items[k];
  }
  main.hessrec = rec;

  // ---- every sub-task gets a value slot per entry, bound on its task
  rec->slots = take<double**>(ctx, std::max(ctx->subcount, 1), -1);
  if (rec->slots == nullptr) return 0;
  for (int32_t s = 0; s < ctx->subcount; ++s) {
    rec->slots[s] = take<double*>(ctx, std::max(rec->nentries, 1), -1);
    if (rec->slots[s] == nullptr) return 0;
    std::memset(rec->slots[s], 0, sizeof(double*) * static_cast<size_t>(std::max(rec->nentries, 1)));
  }
  for (int32_t k = 0; k < rec->nentries; ++k) fitbindevery(ctx, syms[k], secondslot, k);
  return failed(ctx) ? 0 : 1;
}

// ---------------------------------------------------------------------------
// FIML tables
// ---------------------------------------------------------------------------

void fitnresidbind(OmbThreadCtx* ctx, const FitPattern* h) {
  OmbModel* model = ctx->model;
  FitProblem& fp = ctx->problems[kProbFiml];
  const FitProblem& main = ctx->problems[kProbMain];
  const int32_t neq = neqs(fp);
  const FitProblem& var = ctx->problems[kProbVariance];
  ZvProgram* prog = programof(ctx);
  if (neq == 0 || fp.eqrecs == nullptr) return;

  // ---- every FIML equation's variance slot: "1", or the equation's own H symbol
  ZvSymbol* one = prog != nullptr && prog->find != nullptr ? prog->find(prog, "1", 1, 0) : nullptr;
  if (one == nullptr && prog != nullptr && prog->constant != nullptr) one = prog->constant(prog, "1", 1, 1.0);
  for (int32_t e = 0; e < neq; ++e) fitbindevery(ctx, one, varslot, slotarg(kProbFiml, e));
  const int32_t nh = h != nullptr ? static_cast<int32_t>(h->rows.count) : static_cast<int32_t>(var.resfns.count);
  ZvSymbol* const* hsyms = h != nullptr ? h->rows.items : var.resfns.items;
  std::vector<int32_t> eqofrow(static_cast<size_t>(nh), -1);
  for (int32_t r = 0; r < nh; ++r) {
    eqofrow[static_cast<size_t>(r)] = eqofsym(hsyms[r], neq);
    if (eqofrow[static_cast<size_t>(r)] >= 0)
      fitbindevery(ctx, hsyms[r], varslot, slotarg(kProbFiml, eqofrow[static_cast<size_t>(r)]));
  }

  // ---- variance entries per equation and their derivative slots
  if (h != nullptr && h->entries.count != 0) {
    std::vector<int32_t> perrow(static_cast<size_t>(nh), 0);
    for (uint32_t k = 0; k < h->entries.count; ++k)
      if (h->rowindex[k] < static_cast<uint32_t>(nh)) ++perrow[h->rowindex[k]];
    for (int32_t s = 0; s < ctx->subcount; ++s) {
      ctx->subtasks[s].varderivslots = take<double*>(ctx, neq, kSizeVectors);
    }
    if (failed(ctx)) return;
    for (int32_t r = 0; r < nh; ++r) {
      const int32_t e = eqofrow[static_cast<size_t>(r)];
      const int32_t cnt = perrow[static_cast<size_t>(r)];
      if (e < 0 || cnt == 0) continue;
      fp.eqrecs[e].varentries = take<FitEntry>(ctx, cnt, kSizeEntryMaps);
      fp.eqrecs[e].nvarentries = 0;
      for (int32_t s = 0; s < ctx->subcount; ++s)
        ctx->subtasks[s].varderivslots[e] = take<double>(ctx, cnt, kSizeEntryMaps);
      if (failed(ctx)) return;
    }
    for (uint32_t k = 0; k < h->entries.count; ++k) {
      const uint32_t r = h->rowindex[k];
      if (r >= static_cast<uint32_t>(nh)) continue;
      const int32_t e = eqofrow[r];
      if (e < 0 || fp.eqrecs[e].varentries == nullptr) continue;
      FitEqRec& eq = fp.eqrecs[e];
      ZvSymbol* parm = h->colindex[k] < h->cols.count ? h->cols.items[h->colindex[k]] : nullptr;
      ZvSymbol* deriv = h->entries.items[k];
      const int32_t slotk = eq.nvarentries++;
      eq.varentries[slotk] = {parm, deriv, parm != nullptr ? parm->scratch12 : -1, -1};
      fitbindevery(ctx, deriv, varderivslot, (static_cast<int64_t>(e) << 32) | static_cast<uint32_t>(slotk));
    }
  }

  // ---- FIML entries: copies of the main entries, indexed by parameter position
  for (int32_t e = 0; e < neq && e < neqs(main); ++e) {
    const FitEqRec& me = main.eqrecs[e];
    FitEqRec& eq = fp.eqrecs[e];
    eq.fimlentries = take<FitEntry>(ctx, me.nentries, kSizeEntryMaps);
    eq.nfimlentries = me.nentries;
    for (int32_t s = 0; s < ctx->subcount; ++s) {
      FitEqWork* w = ctx->subtasks[s].slots[kProbFiml].eqwork;
      if (w != nullptr) w[e].fimlderivs = take<double>(ctx, me.nentries, kSizeEntryMaps);
    }
    if (failed(ctx)) return;
    for (int32_t k = 0; k < me.nentries; ++k) {
      eq.fimlentries[k] = me.entries[k];
      eq.fimlentries[k].index = me.entries[k].parm->scratch12;
      fitbindevery(ctx, me.entries[k].deriv, fimlderivslot, (static_cast<int64_t>(e) << 32) | static_cast<uint32_t>(k));
    }
  }
  (void)model;
}

void fitfimlarrays(OmbThreadCtx* ctx, const FitPattern* h) {
  FitProblem& fp = ctx->problems[kProbFiml];
  const FitProblem& main = ctx->problems[kProbMain];
  const FitProblem& full = ctx->problems[kProbFull];
  const int32_t neq = neqs(fp);
  const bool heqs = ctx->problems[kProbVariance].resfns.count != 0;
  if (neq != 0 && fp.eqrecs == nullptr) {
    ombseterror(ctx->model->runopts);
    return;
  }

  // ---- 1. variance bindings
  if (heqs) {
    fitnresidbind(ctx, h);
    if (failed(ctx)) return;
  }

  // ---- 2. allocations
  const int32_t np = static_cast<int32_t>(fp.parms.count);
  int32_t nent = 0;
  for (int32_t e = 0; e < neq; ++e) nent += fp.eqrecs[e].nentries;
  fp.nentries = nent;
  const int64_t bound = int64_t{nent} + neq + 1;
  ctx->fimlcolbound = static_cast<int32_t>(std::min<int64_t>(bound, INT32_MAX));
  for (int32_t s = 0; s < ctx->subcount; ++s) {
    ctx->subtasks[s].fimlvec1 = take<double*>(ctx, bound, kSizeVectors);
    ctx->subtasks[s].fimlvec2 = take<double>(ctx, bound, kSizeVectors);
  }
  fp.colnames = take<char*>(ctx, bound, kSizeVectors);
  auto* recs = take<FitFimlParm>(ctx, np, kSizeVectors);
  const int64_t pe = int64_t{np} + neqs(main);
  ctx->fimlwork = static_cast<double*>(fitalloc(ctx, 16 * pe, kSizeVectors));
  for (int32_t s = 0; s < ctx->subcount; ++s)
    ctx->subtasks[s].fimlwork = static_cast<double*>(fitalloc(ctx, 16 * pe, kSizeVectors));
  for (int64_t w = 0; w < nworkers(ctx); ++w) ctx->accs[w].likgrad = take<double>(ctx, pe, kSizeVectors);
  for (int32_t s = 0; s < ctx->subcount; ++s) ctx->subtasks[s].likgrad = take<double>(ctx, pe, kSizeVectors);
  // the two likelihood sums of every sub-task (log-Jacobian sum and its companion)
  for (int32_t s = 0; s < ctx->subcount; ++s) ctx->subtasks[s].liksums = take<double>(ctx, 2, kSizeVectors);
  fp.nparms = np;
  fp.nparms1 = np + 1;
  fp.parmnames = take<char*>(ctx, int64_t{np} + 1, kSizeVectors);
  const int32_t nmap = std::max<int32_t>(static_cast<int32_t>(full.parms.count), 1);
  fp.parmmap = take<int32_t>(ctx, nmap, kSizeVectors);
  fp.entryeq = take<int32_t>(ctx, nent, kSizeEntryMaps);
  fp.entrycol = take<int32_t>(ctx, nent, kSizeEntryMaps);
  fp.entryparm = take<int32_t>(ctx, nent, kSizeEntryMaps);
  if (failed(ctx)) return;
  ctx->fimlparmrecs = recs;

  // ---- 3. columns: the residuals, then one column per entry
  int32_t ncol = 0;
  auto newcolumn = [&](ZvSymbol* sym) {
    fitbindevery(ctx, sym, fimlcolslot, ncol);
    fp.colnames[ncol] = sym->name;
    return ncol++;
  };
  fp.rescolstart = 0;
  for (int32_t e = 0; e < neq; ++e) fp.eqrecs[e].rescolumn = newcolumn(fp.resfns.items[e]);
  int32_t ent = 0;
  for (int32_t e = 0; e < neq; ++e) {
    FitEqRec& eq = fp.eqrecs[e];
    eq.firstentry = ent;
    for (int32_t k = 0; k < eq.nentries; ++k, ++ent) {
      FitEntry& en = eq.entries[k];
      en.index = findparm(fp.parms, en.parm, en.index);
      en.column = newcolumn(en.deriv);
      if (en.deriv->cls == kSymLiteral) eq.lcolumn = ncol;
      fp.entryeq[ent] = e;
      fp.entrycol[ent] = en.column;
      fp.entryparm[ent] = en.index;
    }
  }
  fp.ncols = ncol;

  // ---- 4. per-parameter records
  std::vector<int32_t> counts(static_cast<size_t>(np), 0);
  for (int32_t k = 0; k < nent; ++k)
    if (fp.entryparm[k] >= 0) ++counts[static_cast<size_t>(fp.entryparm[k])];
  auto* alleqs = take<int32_t>(ctx, nent, kSizeEntryMaps);
  auto* allcols = take<int32_t>(ctx, nent, kSizeEntryMaps);
  if (failed(ctx)) return;
  int64_t off = 0;
  for (int32_t j = 0; j < np; ++j) {
    recs[j] = {0, alleqs != nullptr ? alleqs + off : nullptr, allcols != nullptr ? allcols + off : nullptr};
    off += counts[static_cast<size_t>(j)];
  }
  for (int32_t k = 0; k < nent; ++k) {
    const int32_t j = fp.entryparm[k];
    if (j < 0) continue;
    FitFimlParm& r = recs[j];
    r.eqs[r.count] = fp.entryeq[k];
    r.cols[r.count] = fp.entrycol[k];
    ++r.count;
  }

  // ---- 5. names and index map
  for (int32_t j = 0; j < nmap; ++j) fp.parmmap[j] = np;
  for (int32_t j = 0; j < np; ++j) {
    fp.parmnames[j] = fp.parms.items[j]->name;
    const int32_t idx = fp.parms.items[j]->scratch12;
    if (idx >= 0 && idx < nmap) fp.parmmap[idx] = j;
  }
  fp.parmnames[np] = const_cast<char*>(ctx->residtext != nullptr ? ctx->residtext : "Residual");
}

}  // namespace omb
