// The estimation hooks of the observation passes: the accumulation modes
// that the stage keeps, the likelihood objectives, the variance-model parts,
// the statistics of the covariance step and the automatic variables, as the
// passes call them while a fit runs.
#include <algorithm>
#include <cstdint>

#include "fit/fit.h"
#include "fit/fiteval.h"
#include "fit/fitfiml.h"
#include "fit/fitstage.h"
#include "fitstat/fitstat.h"
#include "frame/model.h"
#include "pass/passhooks.h"
#include "sim/sim.h"

namespace omb {
namespace {

// The sums of mode 't' that a pass adds up block by block: the first
// phase's cross-products, or the second phase's t terms.
void mvtspans(OmbThreadCtx* ctx, OmbSubTask* sub, PassSpanFn add, void* arg) {
  const auto* mv = static_cast<const FstMvt*>(ctx->mvt);
  if (mv == nullptr || mv->subs == nullptr) return;
  FstMvtSub& ms = mv->subs[sub - ctx->subtasks];
  const int64_t nw = std::max<int64_t>(ombnblocks(ctx->model), 1);
  const int64_t w = std::min<int64_t>(std::max<int64_t>(ombsubblock(sub), 0), nw - 1);
  const int64_t m = mv->m;
  if (mv->works != nullptr && mv->works[w].phase == 0) {
    if (ms.sscp != nullptr) add(arg, ms.sscp->matrix, ms.sscp->matrixbytes / static_cast<int64_t>(sizeof(double)));
  } else {
    add(arg, ms.sums, 3);
    add(arg, ms.grad, mv->nparms);
    add(arg, ms.tt, m * (m + 1) / 2);
  }
}

constexpr PassFitHooks kFitHooks{
    .accumstats = fitaccumstats,
    .accumleverage = fitaccumleverage,
    .accumplot = fitaccumplot,
    .accumlik = fitaccumlik,
    .mvtspans = mvtspans,
    .likobjective = fitlikobjective,
    .fimlobjective = fitfimlobjective,
    .fimlgradient = fitfimlgradient,
    .objpartobs = fitobjpartobs,
    .vmatpass = fitvmatpass,
    .parmsummary = fitparmsummary,
    .bandwidth = fitbandwidth,
    .assemblegh = fstassemblegh,
    .sestimate = fstsestimate,
    .sinverse = fstsinverse,
    .vardefscale = ombvardefscale,
    .covparms = fstcovparms,
    .saveparms = fstsaveparms,
    .autovars = simautovars,
    .setsimiter = simsetsimiter,
    .odeobs = simodeobs,
};

}  // namespace

void fitpasshooksinstall() { passsetfithooks(&kFitHooks); }

}  // namespace omb
