// Instrument sweeps of the instrumental-variables stages, the S copy kept for
// equation-specific instruments, and the standard errors, t values, degrees
// of freedom and observation counts of the estimates.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dla/dla.h"
#include "fitstat/fitstat.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_model.h"
#include "omb_options.h"
#include "zvprogram.h"

namespace omb {

namespace {

constexpr double kTinyStdErr = 1.491668147e-154;   // a smaller standard error gives no t value
constexpr double kHugeT = 1.3407807929943e154;     // a larger |t| is reported missing

inline int64_t pk(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

FitThreadAcc* workeracc(OmbThreadCtx* ctx) { return &ctx->accs[ombthreadindex(ctx->model)]; }

// The calling worker's packed-inverse workspace for order m, made on first use.
DlaPackInv* workerws(OmbThreadCtx* ctx, FitThreadAcc* acc, int32_t m) {
  if (acc->packinv == nullptr || acc->packinv->capacity < m) {
    const OmbMethodOptions* mo = ctx->model->methodopts;
    const int32_t svd = mo != nullptr && (mo->svdflag != 0 || mo->svdflag2 != 0) ? 1 : 0;
    acc->packinv = dlapackinvnew(static_cast<ZvPool*>(ctx->pool), std::max(m, 1), 0, nullptr, svd);
  }
  return acc->packinv;
}

int32_t instcount(const OmbThreadCtx* ctx, const FitProblem* p) {
  return p->ninst > 0 ? p->ninst : static_cast<int32_t>(ctx->instlist.count);
}

// Whether a dropped instrument is named: names beginning with '@' only when
// the method options' inverse flag is set.
bool nameable(const OmbThreadCtx* ctx, const char* name) {
  if (name == nullptr || name[0] == 0) return false;
  return name[0] != '@' || ctx->model->methodopts->invflag != 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sweeps
// ---------------------------------------------------------------------------
void fstinvthread(OmbThreadCtx* ctx, double* a, int32_t m, int32_t k) {
  FitThreadAcc* acc = workeracc(ctx);
  DlaPackInv* ws = workerws(ctx, acc, m);
  if (ws == nullptr) {
    ombseterror(ctx->model->runopts);
    return;
  }
  // Every row starts unswept; only the leading k are pivot candidates, the
  // trailing rows become the regressions on them and their residual block.
  std::memset(ws->flags, '0', static_cast<size_t>(m));
  // Rows that fail their pivot are zeroed so that they drop out of every
  // product formed from the swept matrix.
  ws->options[0] = 'z';
  if (dlapackinv(a, nullptr, k, m, ws) != 0) std::memset(ws->flags, '0', static_cast<size_t>(k));
  ws->options[0] = ' ';
  if (acc->colflags != nullptr) std::memcpy(acc->colflags, ws->flags, static_cast<size_t>(m));
}

void fstcovparms(OmbThreadCtx* ctx) {
  if (ctx->methodcode != 1) return;
  auto* p = static_cast<FitProblem*>(ctx->curproblem);
  if (p == nullptr) return;
  FitThreadAcc* acc = workeracc(ctx);
  // The GMM stages sweep their moment matrix themselves (not built here).
  if (ctx->gmm != 0) return;
  // The common-instrument sweep runs once per observation pass.
  if (acc->xpxcurrent != 0) return;
  acc->xpxcurrent = 1;

  const int32_t nz = instcount(ctx, p);
  const int32_t order = p->ncols;
  if (acc->xpx == nullptr || nz <= 0 || order < nz) return;
  fstinvthread(ctx, acc->xpx, order, nz);
  const char* flags = acc->packinv != nullptr ? acc->packinv->flags : nullptr;
  if (flags == nullptr || acc->depnote == 0) return;

  // ---- name the instruments that were dropped, once per stage
  acc->depnote = 0;
  if (ctx->noprint != 0) return;
  for (int32_t i = 0; i < nz; ++i) {
    if (flags[i] != '0') continue;
    const char* name = nullptr;
    if (i < static_cast<int32_t>(ctx->instlist.count) && ctx->instlist.items != nullptr)
      name = ctx->instlist.items[i]->name;
    else if (p->colnames != nullptr)
      name = p->colnames[i];
    if (nameable(ctx, name)) ombmsg(ctx->model->msgs, 2, kFstMsgInstDropped, name);
  }
}

void fstsaveparms(OmbThreadCtx* ctx, const double* s) {
  const OmbRunOptions* run = ctx->model->runopts;
  if (run->eqinstchain == nullptr || s == nullptr || ctx->ssaved == nullptr || ctx->ssaved == s) return;
  std::memcpy(ctx->ssaved, s, static_cast<size_t>(ctx->ressize));
}

// ---------------------------------------------------------------------------
// Standard errors
// ---------------------------------------------------------------------------
void fststderr(OmbThreadCtx* ctx) {
  auto* p = static_cast<FitProblem*>(ctx->curproblem);
  if (p == nullptr) return;
  OmbModel* model = ctx->model;
  const OmbMethodOptions* mo = model->methodopts;
  const FitThreadAcc& acc0 = ctx->accs[0];
  const double* cov = acc0.pmat;
  const char* status = acc0.status;
  const bool pereq = model->runopts->pereqmissing != 0;
  const bool keepdropped = mo != nullptr && mo->svdflag != 0;
  const int32_t nparms = static_cast<int32_t>(p->parms.count);
  const int32_t neqs = static_cast<int32_t>(p->resfns.count);

  for (int32_t i = 0; i < nparms; ++i) {
    FitParmRec& rec = p->parmrecs[i];

    // ---- observations: with per-equation counting the mean over the
    // equations that use the parameter
    int32_t users = 0;
    double nobs = static_cast<double>(acc0.used);
    if (pereq && p->eqrecs != nullptr) {
      double sum = 0.0;
      for (int32_t e = 0; e < neqs; ++e) {
        const FitEqRec& eq = p->eqrecs[e];
        for (int32_t k = 0; k < eq.nentries; ++k) {
          if (eq.entries[k].index == i) {
            sum += eq.statcount;
            ++users;
            break;
          }
        }
      }
      if (users > 0) nobs = sum / users;
    }
    rec.nobs = nobs;

    // ---- degrees of freedom
    rec.df = rec.dfsum > 0.0 && rec.usecount != 0 ? nobs - rec.dfsum / rec.usecount : 0.0;

    // ---- standard error
    const double var = cov != nullptr ? cov[pk(i, i)] : ombmissing();
    const bool dropped = status != nullptr && status[i] == '0';
    if ((!dropped || keepdropped) && !ombismissing(var) && var >= 0.0)
      rec.stderr_ = std::sqrt(var);
    else
      rec.stderr_ = 0.0;

    // ---- t value
    double t = ombmissing();
    if (rec.df > 0.0 && rec.stderr_ > kTinyStdErr) {
      t = rec.start / rec.stderr_;
      if (std::fabs(t) > kHugeT) t = ombmissing();
    }
    rec.tvalue = t;
  }
}

}  // namespace omb
