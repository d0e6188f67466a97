// Cross-product layout of a problem and the sizes of the accumulators.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "fit/fit.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_model.h"
#include "omb_options.h"
#include "prb/prb.h"
#include "zvprogram.h"

namespace omb {

namespace {

// Mark of byte 28 of a symbol: the derivative already has a column.
constexpr uint8_t kColumnMark = 0x20;

// Storage comes from the context's pool, and nothing in this file frees it. Callers make a batch
// of requests and then look at the run's error state.
void* ctxalloc(OmbThreadCtx* ctx, uint64_t bytes) {
  return ombpoolalloc(static_cast<ZvPool*>(ctx->pool), bytes, ctx->model);
}

int32_t eqcount(const FitProblem& p) { return static_cast<int32_t>(p.resfns.count); }

// The lengths are compared first, so a symbol whose name merely begins with the given text does
// not match.
bool samename(const char* name, const ZvSymbol* sym) {
  return name != nullptr && std::strlen(name) == sym->namelen && std::memcmp(name, sym->name, sym->namelen) == 0;
}

}  // namespace

// The column and parameter counts read here are stored by fitlayoutproblem, so the layout of the
// problems in use comes first. The arguments a and b are byte floors: cpsize and vecsize never
// fall below them.
void fitcomputesizes(OmbThreadCtx* ctx, int64_t a, int64_t b, bool gmm) {
  const FitProblem& main = ctx->problems[kProbMain];
  const FitProblem& full = ctx->problems[kProbFull];
  const FitProblem& fiml = ctx->problems[kProbFiml];
  const FitProblem& var = ctx->problems[kProbVariance];
  const FitProblem& rfx = ctx->problems[kProbRfx];

  int64_t m = std::max({int64_t{main.ncols}, int64_t{full.ncols}, int64_t{fiml.ncols}, int64_t{var.ncols},
                        int64_t{main.nparms1}, int64_t{var.nparms1}, int64_t{rfx.nparms1}});
  ctx->cpsize = std::max(a, fitpackedbytes(m));

  m = std::max({int64_t{main.nparms1}, int64_t{var.nparms1}, int64_t{full.nparms1}, int64_t{rfx.nparms1},
                int64_t{fiml.nparms1}});
  ctx->phsize = fitpackedbytes(m);

  ctx->ressize = fitpackedbytes(std::max(eqcount(main), eqcount(full)));

  int64_t bound = std::max({int64_t{main.ncols}, int64_t{main.nparms1}, int64_t{var.ncols}, int64_t{fiml.ncols} + 1,
                            int64_t{full.ncols}, int64_t{var.nparms1}});
  // GMM needs an element for every equation and instrument pair, one more, and one per parameter.
  // With 2 equations, 3 instruments and 4 parameters that is 2 * 3 + 1 + 4 = 11, so vecsize is at
  // least 88 bytes.
  if (gmm) bound = std::max(bound, int64_t{eqcount(full)} * ctx->instlist.count + 1 + full.nparms);
  ctx->colbound = bound;
  ctx->vecsize = std::max(8 * bound, b);
}

uint32_t fitgmmweightsize(OmbModel* model, int64_t k) {
  if (k <= kFitMaxOrder) return static_cast<uint32_t>(fitpackedbytes(k));
  // The error state is tested before it is set below, so a run already in error gets no second
  // warning. The caller receives kFitWeightOverflow in place of a size.
  if (ombtesterror(model->runopts) == 0) {
    ombmsg(model->msgs, kZvLevelWarning, kFitMsgSizeLimit);
    ++model->runopts->warncount;
  }
  ombseterror(model->runopts);
  model->runopts->outofmemory = 1;
  return kFitWeightOverflow;
}

double fitbandwidth(OmbModel* model, int64_t n) {
  OmbMethodOptions* mo = model->methodopts;
  const double dn = static_cast<double>(n);
  // The exponent default is taken locally: the option record is shared by every context.
  const double expo = mo->bwexponent < 0.0 ? 0.2 : mo->bwexponent;
  // This starting value stands when neither a factor nor one of the two kernels tested below
  // applies: 32 observations give 2.
  double bw = prbpow(dn, 0.2);
  if (mo->bwfactor >= 0.0) {
    bw = mo->bwfactor * prbpow(dn, expo);
  } else if (mo->kernel[1] != 0) {
    // For 1000 observations this gives about 0.5 * 10 = 5.
    bw = 0.5 * prbpow(dn, 0.333333333);
  } else if (mo->kernel[2] != 0) {
    bw = 0.5 * prbpow(dn, 0.2);
  } else if (mo->kernel[0] != 1) {
    std::atomic_ref<uint8_t>(mo->kernel[0]).store(1, std::memory_order_relaxed);
  }
  // A bandwidth beyond the observation count is reported but still returned unchanged; fitgmmlags
  // does the capping.
  if (bw > dn) ombmsg(model->msgs, kZvLevelError, kFitMsgBandwidth, bw, static_cast<long long>(n));
  return bw;
}

void fitgmmbandwidth(OmbSubTask* sub, int64_t n) {
  OmbThreadCtx* ctx = sub->ctx;
  const int64_t nb = std::max<int64_t>(1, ombnblocks(ctx->model));
  const int64_t per = std::max<int64_t>(1, ctx->subcount / nb);
  // Consecutive sub-tasks share a block. With 10 sub-tasks and 4 blocks, per is 2 and sub-task 9
  // computes block 4, so the minimum below puts the remainder into the last block, 3.
  const int64_t block = (sub - ctx->subtasks) / per;
  ctx->accs[std::min(block, nb - 1)].bandwidth = fitbandwidth(ctx->model, n);
}

int32_t fitgmmlags(const OmbMethodOptions* mo, double b, int64_t n) {
  if (mo->kernel[2] != 0) return static_cast<int32_t>(n);
  // No lag reaches back past the first observation: a bandwidth beyond the
  // observation count (reported) needs no more lag buffers than n, and a huge
  // one would not fit the count.
  if (!(b < static_cast<double>(n))) return static_cast<int32_t>(std::max<int64_t>(n, 1));
  // Lag 0 takes a buffer too: a bandwidth of 2.7 with 100 observations gives 3.
  return static_cast<int32_t>(std::floor(b)) + 1;
}

// Columns are laid out in a fixed order: instruments, the "1" column unless pereq is set,
// derivatives, then residuals. Returns 1 when complete, 0 when the run is in error or the "1"
// symbol is needed but null.
int32_t fitlayoutproblem(OmbThreadCtx* ctx, int32_t slot, ZvSymbol* const* inst, int32_t ninst, ZvSymbol* one,
                         bool pereq, int32_t* counter, FitBindFn bind, void* bindarg) {
  FitProblem& p = ctx->problems[slot];
  const int32_t np = static_cast<int32_t>(p.parms.count);
  const int32_t neq = eqcount(p);
  p.nparms = np;
  p.nparms1 = np + 1;
  p.ninst = ninst;
  int32_t nent = 0;
  for (int32_t e = 0; e < neq; ++e) nent += p.eqrecs[e].nentries;
  p.nentries = nent;

  const bool hasheq = ctx->problems[kProbVariance].resfns.count != 0;
  const bool withstart = pereq || hasheq;
  const FitProblem& mapover = ctx->problems[slot == kProbRfx ? kProbRfx : kProbFull];
  const int32_t nmap = std::max<int32_t>(static_cast<int32_t>(mapover.parms.count), np);
  // Upper limit on columns, reached when no derivative shares one: 2 instruments, 3 entries and 1
  // equation give 2 + 3 + 1 + 1 = 7.
  const int64_t bound = int64_t{ninst} + nent + 1 + neq;

  p.entryeq = static_cast<int32_t*>(ctxalloc(ctx, 4 * static_cast<uint64_t>(nent)));
  p.entrycol = static_cast<int32_t*>(ctxalloc(ctx, 4 * static_cast<uint64_t>(nent)));
  p.entryparm = static_cast<int32_t*>(ctxalloc(ctx, 4 * static_cast<uint64_t>(nent)));
  for (int32_t s = 0; s < ctx->subcount; ++s) {
    FitSubProblem& sp = ctx->subtasks[s].slots[slot];
    sp.entryvals = static_cast<double**>(ctxalloc(ctx, 8 * static_cast<uint64_t>(nent)));
    sp.colvec = static_cast<double**>(ctxalloc(ctx, 8 * static_cast<uint64_t>(bound)));
  }
  // Besides holding each equation's first column, a non-null eqstart turns off column sharing in
  // the entry loop, so every entry then gets its own column.
  p.eqstart = withstart ? static_cast<int32_t*>(ctxalloc(ctx, 4 * static_cast<uint64_t>(std::max(neq, 1)))) : nullptr;
  p.parmnames = static_cast<char**>(ctxalloc(ctx, 8 * static_cast<uint64_t>(np + 1)));
  p.parmmap = static_cast<int32_t*>(ctxalloc(ctx, 4 * static_cast<uint64_t>(std::max(nmap, 1))));
  p.colnames = static_cast<char**>(ctxalloc(ctx, 8 * static_cast<uint64_t>(bound)));
  if (ombtesterror(ctx->model->runopts) != 0) return 0;

  int32_t ncol = 0;
  // The binding sees the column number before it is advanced. Column names point at the symbols'
  // own text, so the symbols must outlive the layout.
  auto newcolumn = [&](ZvSymbol* sym) {
    if (bind != nullptr) bind(bindarg, ctx, slot, sym, 0, ncol);
    p.colnames[ncol] = sym->name;
    return ncol++;
  };
  for (int32_t k = 0; k < ninst; ++k) newcolumn(inst[k]);
  if (!pereq) {
    if (one == nullptr) {
      ombseterror(ctx->model->runopts);
      return 0;
    }
    newcolumn(one);
  }

  int32_t ent = 0;
  for (int32_t e = 0; e < neq; ++e) {
    FitEqRec& eq = p.eqrecs[e];
    eq.firstentry = ent;
    if (p.eqstart != nullptr) p.eqstart[e] = ncol;
    for (int32_t k = 0; k < eq.nentries; ++k, ++ent) {
      FitEntry& en = eq.entries[k];
      p.entryeq[ent] = e;
      int32_t pos = -1;
      // The stored index is only a starting point: the search runs downward from it, clamped to
      // the list's end, and matches by symbol pointer. A parameter not found gets -1.
      for (int32_t j = std::min(en.index, np - 1); j >= 0; --j) {
        if (p.parms.items[j] == en.parm) {
          pos = j;
          break;
        }
      }
      en.index = pos;
      p.entryparm[ent] = pos;
      ZvSymbol* d = en.deriv;
      uint8_t& mark = d->flags[3];
      int32_t col = -1;
      // A constant derivative of 1 is the column of "1" itself.  Any other
      // constant (the -1 of an equation written y - (a + ...), the 2 of 2 * a)
      // is a column of its own: the cross-products read every item's value
      // from its column, so sharing the "1" column would take it for 1.
      if (d->cls == kSymLiteral && p.eqstart == nullptr && (d == one || samename(p.colnames[ninst], d))) {
        col = ninst;
        if (bind != nullptr) bind(bindarg, ctx, slot, d, 1, ent);
        // lcolumn is one-based, here and for a constant given its own column below.
        eq.lcolumn = ninst + 1;
      } else {
        if ((mark & kColumnMark) != 0 && p.eqstart == nullptr) {
          // The scan begins after the instruments, so a derivative never reuses the column of an
          // instrument with the same name.
          for (int32_t c = ninst; c < ncol; ++c) {
            if (samename(p.colnames[c], d)) {
              col = c;
              break;
            }
          }
        }
        // A mark left by an earlier problem with no column here: a new column, as for an unmarked symbol.
        if (col < 0) {
          col = newcolumn(d);
          mark |= kColumnMark;
          if (counter != nullptr) ++*counter;
          if (d->cls == kSymLiteral) eq.lcolumn = ncol;
        }
      }
      en.column = col;
      p.entrycol[ent] = col;
    }
  }

  p.rescolstart = ncol;
  // Residuals come last and adjoin, so equation e has column rescolstart + e.
  for (int32_t e = 0; e < neq; ++e) p.eqrecs[e].rescolumn = newcolumn(p.resfns.items[e]);
  p.ncols = ncol;

  // Parameters absent from this problem map to np, one past its last parameter, which is also the
  // position of the residual's name in parmnames.
  for (int32_t j = 0; j < nmap; ++j) p.parmmap[j] = np;
  for (int32_t j = 0; j < np; ++j) {
    const int32_t idx = p.parms.items[j]->scratch12;
    if (idx >= 0 && idx < nmap) p.parmmap[idx] = j;
    p.parmnames[j] = p.parms.items[j]->name;
  }
  p.parmnames[np] = const_cast<char*>(ctx->residtext != nullptr ? ctx->residtext : "Residual");
  return 1;
}

}  // namespace omb
