// The set-up of the random-effects stage for one thread context: the
// record with its random effects, covariance parameters and quadrature grid.
#include <cstring>

#include "fitstat/fitstat.h"
#include "frame/frame.h"
#include "omb_model.h"
#include "omb_options.h"
#include "rfx/rfx.h"
#include "rfx/rfxrecord.h"
#include "zvprogram.h"

namespace omb {

// Builds the random-effects record in the context's pool and stores it in ctx->rfx as the very
// last step, so every early return leaves null there and rfxparmlist then reports no parameters.
// Absent option lists return silently, while a wrong parameter count or a failed grid goes through
// ombunavailable.
void rfxsetup(OmbThreadCtx* ctx) {
  OmbModel* model = ctx->model;
  const OmbMethodOptions* mo = model->methodopts;
  ctx->rfx = nullptr;
  if (mo == nullptr || mo->rfxlist == nullptr || mo->rfxsymlist == nullptr) return;
  rfxpasshooksinstall();
  const auto* effects = static_cast<const ZvSymList*>(mo->rfxlist);
  const auto* all = static_cast<const ZvSymList*>(mo->rfxsymlist);
  const int32_t q = int32_t(effects->count);
  const int32_t t = q * (q + 1) / 2;
  // The combined list holds the q effects first, then the packed covariance: q = 2 gives t = 3, so
  // it must have 5 entries.
  if (q < 1 || int32_t(all->count) != q + t) {
    ombunavailable(model, "random-effects set-up (the covariance needs q(q+1)/2 parameters)");
    return;
  }
  RfxQuadGrid grid;
  if (rfxgridnew(&grid, mo->quadnodes, q) != 0) {
    ombunavailable(model, "random-effects grid (too many points)");
    return;
  }
  auto* pool = static_cast<ZvPool*>(ctx->pool);
  auto* rec = static_cast<RfxRecord*>(ombpoolalloc(pool, sizeof(RfxRecord), model));
  // One block serves two arrays of grid.m doubles, the nodes and then their log weights.
  auto* nodes = static_cast<double*>(ombpoolalloc(pool, sizeof(double) * size_t(grid.m) * 2, model));
  auto* syms = static_cast<ZvSymbol**>(ombpoolalloc(pool, sizeof(ZvSymbol*) * size_t(q + t), model));
  if (rec == nullptr || nodes == nullptr || syms == nullptr) return;
  // Fields not assigned below rely on this zeroing, such as psd and psdsymbol under NOPSD.
  std::memset(rec, 0, sizeof *rec);
  rec->q = q;
  rec->t = t;
  rec->m = grid.m;
  rec->total = grid.total;
  rec->nodes = nodes;
  rec->logw = nodes + grid.m;
  // The grid is a local, so its values must be copied to outlive this call.
  std::memcpy(rec->nodes, grid.nodes.data(), sizeof(double) * size_t(grid.m));
  std::memcpy(rec->logw, grid.logw.data(), sizeof(double) * size_t(grid.m));
  for (int32_t j = 0; j < q + t; ++j) syms[j] = all->items[j];
  rec->effects = syms;
  rec->cov = syms + q;
  // covlist shares the tail of syms with rec->cov.
  rec->covlist.count = uint32_t(t);
  rec->covlist.items = syms + q;
  rec->zerocentre = mo->zerocentre;
  // Unless NOPSD is given, |Sigma| >= 0 is a restriction of the estimation,
  // named by a program variable of its own.
  if (mo->restrictpsdoff == 0) {
    rec->psd = 1;
    // Without a program or its create hook, psd stays 1 and psdsymbol null.
    if (auto* prog = static_cast<ZvProgram*>(model->program); prog != nullptr && prog->create != nullptr)
      rec->psdsymbol = prog->create(prog, "RestrictPSD", 11, 'n', 'v');
  }
  rec->gaussnewton = mo->derivmethod == 3 ? 1 : 0;
  ctx->rfx = rec;
}

const FitSymList* rfxparmlist(OmbThreadCtx* ctx) { return ctx->rfx != nullptr ? &ctx->rfx->covlist : nullptr; }

}  // namespace omb
