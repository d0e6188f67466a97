// Instrument sweeps of the instrumental-variables stages, the S copy kept for
// equation-specific instruments, and the standard errors, t values, degrees
// of freedom and observation counts of the estimates.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "dla/dla.h"
#include "pass/fitrecords.h"
#include "pass/passcalls.h"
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

const char* instname(const FitEqRec& eq, int32_t a) {
  const auto* names = static_cast<const FitSymList*>(eq.instlist);
  if (names == nullptr || names->items == nullptr || a >= static_cast<int32_t>(names->count)) return nullptr;
  return names->items[a]->name;
}

}  // namespace

void fstinstblocks(const OmbThreadCtx* ctx, const FitProblem* p, const double* s, const double* zz,
                   const int64_t* instoff, double* w, const double* drops, int64_t dropstride) {
  const int32_t neqs = static_cast<int32_t>(p->resfns.count);
  for (int32_t i = 0; i < neqs; ++i) {
    const FitEqRec& ei = p->eqrecs[i];
    for (int32_t j = i; j < neqs; ++j) {
      const FitEqRec& ej = p->eqrecs[j];
      const double sij = (i != j && ctx->singleeq != 0) ? 0.0 : s[dlapackidx(i, j)];
      const double* d = drops != nullptr && i == j ? drops + i * dropstride : nullptr;
      for (int32_t a = 0; a < ei.ninst; ++a)
        for (int32_t b = 0; b < ej.ninst; ++b) {
          const int64_t at = dlapackidx(ei.instpos[a], ej.instpos[b]);
          w[dlapackidx(instoff[i] + a, instoff[j] + b)] = sij * (d != nullptr ? zz[at] - d[at] : zz[at]);
        }
    }
  }
}

const double* fstowndrops(OmbThreadCtx* ctx, int64_t* stride) {
  const FitPassCtx* pc = fitpassctx(ctx);
  const int64_t w = ombthreadindex(ctx->model);
  if (ctx->singleeq == 0 || pc == nullptr || pc->dropkept == nullptr || pc->dropkeptok[w] == 0) return nullptr;
  *stride = pc->dropstride;
  return pc->dropkept + w * pc->dropstride * pc->neqmax;
}

namespace {

// The sweep with equation-specific instruments.  The instrument blocks of all
// equations are weighted by the S kept for this stage (this context's own
// copy: the contexts work on different BY groups), bordered by each
// equation's variables and residual, and swept; the border and trailing rows
// go back into the cross-products.
void eqspecificsweep(OmbThreadCtx* ctx, FitThreadAcc* acc, FitProblem* p) {
  const int32_t neqs = static_cast<int32_t>(p->resfns.count);
  double* zz = acc->xpx;
  const double* s = ctx->ssaved != nullptr ? ctx->ssaved : ctx->s;
  if (zz == nullptr || s == nullptr || p->eqrecs == nullptr) return;

  // ---- block offsets: instruments, then variable rows, then residual rows
  std::vector<int64_t> instoff(static_cast<size_t>(neqs) + 1, 0);
  std::vector<int32_t> varoff(static_cast<size_t>(neqs) + 1, 0);
  for (int32_t e = 0; e < neqs; ++e) {
    instoff[e + 1] = instoff[e] + std::max(p->eqrecs[e].ninst, 0);
    varoff[e + 1] = varoff[e] + std::max(p->eqrecs[e].nentries, 0);
  }
  const int64_t t = instoff[neqs], v = varoff[neqs];
  const int64_t order = t + v + neqs;
  if (acc->eqinstmat == nullptr) {
    acc->eqinstmat = static_cast<double*>(
        ombpoolalloc(static_cast<ZvPool*>(ctx->pool), sizeof(double) * (order * (order + 1) / 2 + 1), ctx->model));
    if (acc->eqinstmat == nullptr) return;
  }
  double* w = acc->eqinstmat;
  std::memset(w, 0, sizeof(double) * static_cast<size_t>(order * (order + 1) / 2));
  // ZZ row of trailing row r of the work matrix.
  std::vector<int32_t> zzrow(static_cast<size_t>(v + neqs));
  for (int32_t e = 0; e < neqs; ++e) {
    const FitEqRec& eq = p->eqrecs[e];
    for (int32_t k = 0; k < eq.nentries; ++k) zzrow[varoff[e] + k] = eq.entrycols != nullptr ? eq.entrycols[k] : eq.entries[k].column;
    zzrow[v + e] = eq.rescolumn;
  }

  int64_t dropstride = 0;
  const double* drops = fstowndrops(ctx, &dropstride);
  fstinstblocks(ctx, p, s, zz, instoff.data(), w, drops, dropstride);
  // ---- border rows: each variable and residual with its own equation's instruments
  for (int32_t e = 0; e < neqs; ++e) {
    const FitEqRec& eq = p->eqrecs[e];
    for (int32_t k = 0; k < eq.nentries; ++k)
      for (int32_t a = 0; a < eq.ninst; ++a)
        w[dlapackidx(t + varoff[e] + k, instoff[e] + a)] = zz[dlapackidx(zzrow[varoff[e] + k], eq.instpos[a])];
    for (int32_t a = 0; a < eq.ninst; ++a) w[dlapackidx(t + v + e, instoff[e] + a)] = zz[dlapackidx(eq.rescolumn, eq.instpos[a])];
  }

  // ---- sweep the instrument blocks
  DlaPackInv* ws = workerws(ctx, acc, static_cast<int32_t>(order));
  if (ws == nullptr) {
    ombseterror(ctx->model->runopts);
    return;
  }
  std::memset(ws->flags, '0', static_cast<size_t>(t));
  std::memset(ws->flags + t, '1', static_cast<size_t>(order - t));
  ws->options[0] = 'z';
  if (dlapackinv(w, nullptr, static_cast<int32_t>(t), static_cast<int32_t>(order), ws) != 0)
    std::memset(ws->flags, '0', static_cast<size_t>(t));
  ws->options[0] = ' ';

  // ---- back into the cross-products
  for (int32_t e = 0; e < neqs; ++e) {
    const FitEqRec& eq = p->eqrecs[e];
    for (int32_t k = 0; k < eq.nentries; ++k)
      for (int32_t a = 0; a < eq.ninst; ++a)
        zz[dlapackidx(zzrow[varoff[e] + k], eq.instpos[a])] = w[dlapackidx(t + varoff[e] + k, instoff[e] + a)];
    for (int32_t a = 0; a < eq.ninst; ++a) zz[dlapackidx(eq.rescolumn, eq.instpos[a])] = w[dlapackidx(t + v + e, instoff[e] + a)];
  }
  for (int64_t r = 0; r < v + neqs; ++r)
    for (int64_t c = 0; c <= r; ++c) zz[dlapackidx(zzrow[r], zzrow[c])] = w[dlapackidx(t + r, t + c)];

  // ---- name the dropped instruments once per stage
  if (acc->depnote == 0) return;
  acc->depnote = 0;
  if (ctx->noprint != 0) return;
  for (int32_t e = 0; e < neqs; ++e) {
    const FitEqRec& eq = p->eqrecs[e];
    for (int32_t a = 0; a < eq.ninst; ++a) {
      if (ws->flags[instoff[e] + a] != '0') continue;
      const char* name = instname(eq, a);
      if (nameable(ctx, name)) ombmsg(ctx->model->msgs, kZvLevelNote, kFstMsgInstDropped, name);
    }
  }
}

// One equation's own sweep under MISSING=PAIRWISE: its columns (derivative
// block and residual) and the swept matrix of order instruments + columns.
struct OwnSweep {
  std::vector<int32_t> cols;
  std::vector<double> swept;
};

// The sweeps of the equations of a single-equation instrumental stage that
// dropped rows under MISSING=PAIRWISE: each equation projects on the
// instruments over its own rows, Z'Z less the cross-products of the rows
// that dropped it (its other rows hold zeros in its columns already).
// Formed from the unswept cross-products, before the stage's sweep.
std::vector<OwnSweep> ownsweeps(OmbThreadCtx* ctx, FitThreadAcc* acc, const FitProblem* p, int32_t nz) {
  std::vector<OwnSweep> out;
  const FitPassCtx* pc = fitpassctx(ctx);
  const int64_t w = ombthreadindex(ctx->model);
  if (ctx->singleeq == 0 || p->eqstart == nullptr || pc == nullptr || !fitdropzzpass(ctx, acc->passmode) ||
      pc->dropready[w] == 0 || nz > pc->dropinst)
    return out;
  const int32_t neq = static_cast<int32_t>(p->resfns.count);
  const double* drops = pc->dropzzsum + w * pc->dropstride * pc->neqmax;
  const double* zz = acc->xpx;
  for (int32_t e = 0; e < neq && e < pc->neqmax; ++e) {
    const double* d = drops + e * pc->dropstride;
    if (std::all_of(d, d + int64_t{nz} * (nz + 1) / 2, [](double v) { return v == 0.0; })) continue;
    OwnSweep o;
    const int32_t to = e + 1 < neq ? p->eqstart[e + 1] : p->rescolstart;
    for (int32_t col = p->eqstart[e]; col < to; ++col) o.cols.push_back(col);
    o.cols.push_back(p->rescolstart + e);
    const int32_t n = nz + static_cast<int32_t>(o.cols.size());
    o.swept.assign(static_cast<size_t>(n) * (n + 1) / 2, 0.0);
    for (int32_t i = 0; i < nz; ++i)
      for (int32_t j = 0; j <= i; ++j) o.swept[dlapackidx(i, j)] = zz[dlapackidx(i, j)] - d[dlapackidx(i, j)];
    for (size_t a = 0; a < o.cols.size(); ++a)
      for (int32_t j = 0; j < nz; ++j) o.swept[dlapackidx(nz + int32_t(a), j)] = zz[dlapackidx(o.cols[a], j)];
    fstinvthread(ctx, o.swept.data(), n, nz);
    out.push_back(std::move(o));
  }
  return out;
}

// The common-instrument sweep of cross-products kept by equation: each
// equation's matrix of order instruments + its columns (the instruments'
// triangle, its columns' rows against them and its own triangle) swept on
// the instruments as the whole matrix is: each number of the swept rows of
// one equation is formed from that equation's rows and the instruments'
// alone, in the same steps.  The swept instruments' triangle goes back once.
void eqxpsweep(OmbThreadCtx* ctx, FitThreadAcc* acc, const FitProblem* p, int32_t nz) {
  const FitEqXp& l = *p->eqxp;
  const int32_t neqs = static_cast<int32_t>(p->resfns.count);
  double* x = acc->xpx;
  double* zz = fiteqxpzz(l, x);
  const int64_t zsize = int64_t{nz} * (nz + 1) / 2;
  int32_t widest = 0;
  for (int32_t e = 0; e < neqs; ++e) widest = std::max(widest, l.colstart[e + 1] - l.colstart[e]);
  DlaPackInv* ws = workerws(ctx, acc, nz + widest);
  if (ws == nullptr) {
    ombseterror(ctx->model->runopts);
    return;
  }
  const std::vector<double> unswept(zz, zz + zsize);
  std::vector<double> w;
  bool failed = false;
  for (int32_t e = 0; e < std::max(neqs, 1); ++e) {
    const int32_t k = e < neqs ? l.colstart[e + 1] - l.colstart[e] : 0;
    const int32_t first = e < neqs ? l.colstart[e] : 0;
    const int32_t n = nz + k;
    w.assign(static_cast<size_t>(n) * (n + 1) / 2, 0.0);
    std::copy(unswept.begin(), unswept.end(), w.begin());
    double* own = e < neqs ? x + l.offset[e] : nullptr;
    for (int32_t a = 0; a < k; ++a) {
      double* row = w.data() + dlapackidx(nz + a, 0);
      const double* z = fiteqxpzrow(l, x, first + a);
      std::copy(z, z + nz, row);
      std::copy(own + int64_t{a} * (a + 1) / 2, own + int64_t{a} * (a + 1) / 2 + a + 1, row + nz);
    }
    std::memset(ws->flags, '0', static_cast<size_t>(nz));
    std::memset(ws->flags + nz, '1', static_cast<size_t>(k));
    ws->options[0] = 'z';
    if (dlapackinv(w.data(), nullptr, nz, n, ws) != 0) {
      std::memset(ws->flags, '0', static_cast<size_t>(nz));
      failed = true;
    }
    ws->options[0] = ' ';
    for (int32_t a = 0; a < k; ++a) {
      const double* row = w.data() + dlapackidx(nz + a, 0);
      std::copy(row, row + nz, fiteqxpzrow(l, x, first + a));
      std::copy(row + nz, row + nz + a + 1, own + int64_t{a} * (a + 1) / 2);
    }
    if (e == 0) std::copy(w.begin(), w.begin() + zsize, zz);
  }
  if (failed) std::memset(ws->flags, '0', static_cast<size_t>(nz));
  if (acc->colflags != nullptr) {
    std::memcpy(acc->colflags, ws->flags, static_cast<size_t>(nz));
    std::memset(acc->colflags + nz, '1', static_cast<size_t>(std::max(p->ncols - nz, 0)));
  }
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
  // The leading k rows are the pivot candidates.  The trailing rows are
  // marked swept beforehand, so that their block receives the projection
  // A_TL A_LL^-1 A_LT added to it (the kernel leaves that block empty for the
  // instrumental methods: it becomes X'PX, X'Pr and r'Pr) and the rows
  // between receive the regression coefficients.
  std::memset(ws->flags, '0', static_cast<size_t>(k));
  std::memset(ws->flags + k, '1', static_cast<size_t>(m - k));
  // Rows that fail their pivot are zeroed so that they drop out of every
  // product formed from the swept matrix.
  ws->options[0] = 'z';
  if (dlapackinv(a, nullptr, k, m, ws) != 0) std::memset(ws->flags, '0', static_cast<size_t>(k));
  ws->options[0] = ' ';
  if (acc->colflags != nullptr) std::memcpy(acc->colflags, ws->flags, static_cast<size_t>(m));
}

void fstcovparms(OmbThreadCtx* ctx) {
  if (ctx->methodcode != kFitCodeInst) return;
  auto* p = static_cast<FitProblem*>(ctx->curproblem);
  if (p == nullptr) return;
  FitThreadAcc* acc = workeracc(ctx);
  if (ctx->gmm != 0) {
    fstgmmsweep(ctx);
    return;
  }
  // Equation-specific instruments: swept at every call, from the pass's
  // cross-products kept at the first.  Only the cross-product modes ('c',
  // 'a', 'u') leave unswept sums to keep; after any other pass (statistics,
  // leverage) the matrix holds an earlier sweep, and the sweep reads the
  // sums the last cross-product pass kept.
  if (ctx->model->runopts->eqinstchain != nullptr) {
    const size_t bytes = static_cast<size_t>(ctx->cpsize);
    const uint32_t mode = acc->passmode;
    const bool fresh = acc->invdone == 0 && (mode == 'c' || mode == 'a' || mode == 'u');
    if (acc->eqinstaux != nullptr && acc->xpx != nullptr && bytes > 0) {
      if (fresh) std::memcpy(acc->eqinstaux, acc->xpx, bytes);
      else std::memcpy(acc->xpx, acc->eqinstaux, bytes);
    }
    // Under MISSING=PAIRWISE the cross-products of the rows that dropped
    // each equation are kept with the sums they belong to.
    FitPassCtx* pc = fitpassctx(ctx);
    if (fresh && pc != nullptr && pc->dropkept != nullptr) {
      const int64_t w = ombthreadindex(ctx->model);
      const int64_t per = pc->dropstride * pc->neqmax;
      pc->dropkeptok[w] = fitdropzzpass(ctx, mode) && pc->dropready[w] != 0 ? 1 : 0;
      if (pc->dropkeptok[w] != 0)
        std::memcpy(pc->dropkept + w * per, pc->dropzzsum + w * per, sizeof(double) * size_t(per));
    }
    acc->invdone = 1;
    eqspecificsweep(ctx, acc, p);
    return;
  }
  // The common-instrument sweep runs once per observation pass.
  if (acc->invdone != 0) return;
  acc->invdone = 1;

  const int32_t nz = instcount(ctx, p);
  const int32_t order = p->ncols;
  if (acc->xpx == nullptr || nz <= 0 || order < nz) return;
  if (p->eqxp != nullptr && p->eqxp->ninst == nz) {
    eqxpsweep(ctx, acc, p, nz);
  } else {
    const std::vector<OwnSweep> own = ownsweeps(ctx, acc, p, nz);
    fstinvthread(ctx, acc->xpx, order, nz);
    for (const OwnSweep& o : own) {
      // The equation's rows of the swept matrix: its coefficients on the
      // instruments and the projection among its own columns.
      const int32_t c = static_cast<int32_t>(o.cols.size());
      for (int32_t a = 0; a < c; ++a) {
        for (int32_t j = 0; j < nz; ++j) acc->xpx[dlapackidx(o.cols[a], j)] = o.swept[dlapackidx(nz + a, j)];
        for (int32_t b = 0; b < c; ++b)
          acc->xpx[dlapackidx(o.cols[a], o.cols[b])] = o.swept[dlapackidx(nz + a, nz + b)];
      }
    }
  }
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
    if (nameable(ctx, name)) ombmsg(ctx->model->msgs, kZvLevelNote, kFstMsgInstDropped, name);
  }
}

void fstsaveparms(OmbThreadCtx* ctx, double* s) {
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
  const FitThreadAcc& acc0 = ctx->accs[0];
  const double* cov = acc0.pmat;
  const char* status = acc0.status;
  const bool pereq = model->runopts->pereqmissing != 0;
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
    const double var = cov != nullptr ? cov[dlapackidx(i, i)] : ombmissing();
    // A dropped parameter is not estimated: what its row of the inverse
    // holds is the sweep's leftover, not a variance, whatever the inverse.
    const bool dropped = status != nullptr && status[i] == '0';
    if (!dropped && !ombismissing(var) && var >= 0.0)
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
