// Per-parameter block tables of the FIML second derivatives.
#include <algorithm>
#include <vector>

#include "fit/fit.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_model.h"

namespace omb {

namespace {

void* ctxalloc(OmbThreadCtx* ctx, uint64_t bytes) {
  return ombpoolalloc(static_cast<ZvPool*>(ctx->pool), bytes, ctx->model);
}

// Asks the run's error flag, which lets a batch of allocations be checked once instead of pointer
// by pointer.
bool failed(const OmbThreadCtx* ctx) { return ombtesterror(ctx->model->runopts) != 0; }

// Keeps the parameters of x that follow the FIML list in order, and the
// entries of those parameters with their indexes renumbered.
void reduce(FitSecondOrder* x, ZvSymbol* const* fiml, int32_t nfiml) {
  // Both lists are walked once, so fiml must keep the relative order of x->parms. With a, b, c, d
  // against b, d, newindex becomes -1, 0, -1, 1: an entry for d changes from 3 to 1 and one for c
  // is dropped.
  std::vector<int32_t> newindex(static_cast<size_t>(x->nparms), -1);
  int32_t j = 0;
  for (int32_t i = 0; i < x->nparms; ++i) {
    if (j < nfiml && x->parms[i] == fiml[j]) {
      newindex[i] = j;
      x->parms[j++] = x->parms[i];
    }
  }
  for (int32_t i = j; i < x->nparms; ++i) x->parms[i] = nullptr;
  x->nparms = j;
  int32_t kept = 0;
  // Compacts in place: kept never passes k, so no entry is overwritten before it is read.
  for (int32_t k = 0; k < x->nentries; ++k) {
    FitSecondEntry e = x->entries[k];
    if (e.parm < 0 || e.parm >= static_cast<int32_t>(newindex.size()) || newindex[e.parm] < 0) continue;
    e.parm = newindex[e.parm];
    x->entries[kept++] = e;
  }
  x->nentries = kept;
}

}  // namespace

// Groups each parameter's second-derivative entries into one block per Jacobian entry, counting
// first and filling second. Workers and sub-tasks get matching pointer tables, whose vectors
// fitfimlsetup allocates later.
void fiteqstruct(OmbThreadCtx* ctx, FitSecondOrder* x) {
  const FitProblem& fp = ctx->problems[kProbFiml];
  const int32_t np = static_cast<int32_t>(fp.parms.count);
  const uint64_t ptrbytes = 8 * static_cast<uint64_t>(np);
  const int64_t nworkers = ombnblocks(ctx->model);

  auto** blocks = static_cast<FitEqBlock**>(ctxalloc(ctx, ptrbytes));
  auto* counts = static_cast<int32_t*>(ctxalloc(ctx, 4 * static_cast<uint64_t>(np)));
  for (int64_t w = 0; w < nworkers; ++w) ctx->accs[w].fimlblocks = static_cast<void**>(ctxalloc(ctx, ptrbytes));
  for (int32_t s = 0; s < ctx->subcount; ++s) ctx->subtasks[s].fimlblocks = static_cast<void**>(ctxalloc(ctx, ptrbytes));
  if (failed(ctx)) return;
  ctx->fimlblocks = blocks;
  ctx->fimlblockcounts = counts;
  if (x == nullptr || np == 0) return;

  // Only a differing count triggers the reduction; equal counts are taken to mean the same
  // parameters in the same order.
  if (x->nparms != np) reduce(x, fp.parms.items, np);

  std::vector<int32_t> perjac(static_cast<size_t>(x->njac));
  std::vector<int32_t> blockof(static_cast<size_t>(x->njac));
  for (int32_t p = 0; p < np; ++p) {
    std::fill(perjac.begin(), perjac.end(), 0);
    int64_t total = 0;
    for (int32_t k = 0; k < x->nentries; ++k) {
      const FitSecondEntry& e = x->entries[k];
      // The filling loop below repeats this exact test. If the two differed, entries could run
      // past the space counted here.
      if (e.parm != p || e.jacentry < 0 || e.jacentry >= x->njac) continue;
      ++perjac[e.jacentry];
      ++total;
    }
    int32_t nb = 0;
    for (int32_t j = 0; j < x->njac; ++j) nb += perjac[j] != 0;
    if (nb == 0) continue;

    // The 32 is the byte size of one FitEqBlock and must follow any change to that struct.
    auto* blk = static_cast<FitEqBlock*>(ctxalloc(ctx, 32 * static_cast<uint64_t>(nb)));
    auto* aux = static_cast<int32_t*>(ctxalloc(ctx, 4 * static_cast<uint64_t>(total)));
    auto* items = static_cast<uint64_t*>(ctxalloc(ctx, 8 * static_cast<uint64_t>(total)));
    for (int64_t w = 0; w < nworkers && !failed(ctx); ++w)
      ctx->accs[w].fimlblocks[p] = ctxalloc(ctx, 8 * static_cast<uint64_t>(nb));
    for (int32_t s = 0; s < ctx->subcount && !failed(ctx); ++s)
      ctx->subtasks[s].fimlblocks[p] = ctxalloc(ctx, 8 * static_cast<uint64_t>(nb));
    if (failed(ctx)) return;

    // Blocks share aux and items, each owning a slice. For Jacobian entries 4, 2, 4, block 0 is
    // entry 2 at offset 0 and block 1 is entry 4 at offset 1, with room for two.
    int32_t b = 0;
    int64_t off = 0;
    for (int32_t j = 0; j < x->njac; ++j) {
      if (perjac[j] == 0) continue;
      blk[b] = {j, aux + off, 0, items + off};
      blockof[j] = b++;
      off += perjac[j];
    }
    for (int32_t k = 0; k < x->nentries; ++k) {
      const FitSecondEntry& e = x->entries[k];
      if (e.parm != p || e.jacentry < 0 || e.jacentry >= x->njac) continue;
      // blockof may hold indexes from an earlier parameter, but each entry reaching this line was
      // counted, so its slot was rewritten for p.
      FitEqBlock& t = blk[blockof[e.jacentry]];
      t.aux[t.fill] = e.aux;
      t.items[t.fill] = e.item;
      ++t.fill;
    }
    blocks[p] = blk;
    counts[p] = nb;
  }
}

}  // namespace omb
