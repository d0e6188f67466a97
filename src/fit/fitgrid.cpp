// Grid search of starting values: every point of the grid spanned by the
// parameters' lists of starting values is evaluated (or optimised from) on
// the thread context's workers, each taking a contiguous share of the point
// indices, and the best point over the workers becomes the start.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fit/fitstage.h"
#include "fit/fitstagedeps.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_model.h"
#include "omb_options.h"
#include "opt/opt.h"
#include "zvhost.h"

namespace omb {

namespace {

constexpr int kThreadNameBytes = 33;

inline OmbMethodOptions* methodopts(OmbThreadCtx* ctx) { return ctx->model->methodopts; }

template <typename T>
T* poolarray(OmbThreadCtx* ctx, int64_t count) {
  return static_cast<T*>(ombpoolalloc(static_cast<ZvPool*>(ctx->pool), uint64_t(count) * sizeof(T), ctx->model));
}

void reportto(void* context, int32_t level, uint32_t number, const char* insert) {
  auto* ctx = static_cast<OmbThreadCtx*>(context);
  ombmsg(ctx->model->msgs, level, number, insert != nullptr ? insert : "");
  if (level >= 4) ombseterror(ctx->model->runopts);
}

// Opens the built-in optimizer of one grid table, as the main table's is
// opened: the RESTRICT set, the BOUNDS records and room for one record per
// gridded parameter, over the values of worker k's block; then the
// estimation callbacks are bound.
void opengrid(OmbThreadCtx* ctx, OptMethods* t, int32_t k) {
  // The optimization service's table describes the problem on an object
  // of its own, evaluating with worker k's record.
  if (methodopts(ctx)->optimizer == kOptVexo) {
    optvexogridopen(ctx, t, k);
    return;
  }
  if (methodopts(ctx)->optimizer != kOptBuiltin) return;
  optbiopen(ctx, t, k);
  if (t->record == nullptr) {
    ombseterror(ctx->model->runopts);
    return;
  }
  optbibind(ctx, t);
}

// The grid tables of the context, one per worker, with their own pool.
void buildgridtables(OmbThreadCtx* ctx, int32_t count) {
  if (ctx->gridhostobj == nullptr) ctx->gridhostobj = optpoolnew();
  OptTableSpec spec{};
  spec.optimizer = methodopts(ctx)->optimizer;
  spec.pool = static_cast<OptPool*>(ctx->gridhostobj);
  spec.block = &ctx->problems[kProbFull];
  spec.report = reportto;
  spec.reportcontext = ctx;
  spec.open = opengrid;
  ctx->gridopt = reinterpret_cast<void**>(fitgridopttables(ctx, spec, count));
  if (ctx->gridopt == nullptr) ombseterror(ctx->model->runopts);
}

uint64_t gridjobentry(void* job) { return static_cast<uint64_t>(fitgridjob(static_cast<FitGridJob*>(job))); }

void settaskiter(OmbModel* model, int64_t first, int64_t end) {
  for (int64_t t = first; t < end; ++t) model->tasks[t].iter = 0.0;
}

}  // namespace

void fitgridshare(int64_t total, int64_t n, int64_t w, int64_t* count, int64_t* first) {
  const int64_t q = total / n, r = total % n;
  *count = w < r ? q + 1 : q;
  *first = w * q + std::min(w, r);
}

void fitgridsearch(OmbThreadCtx* ctx) {
  OmbModel* model = ctx->model;
  OmbRunOptions* run = model->runopts;
  OmbMethodOptions* mo = methodopts(ctx);
  FitProblem* prob = fitcurproblem(ctx);
  const int32_t n = prob->nparms;

  // ---- place values of the point index, parameters without grid values ----
  ctx->gridplace = poolarray<int32_t>(ctx, std::max(n, 1));
  if (ctx->gridplace == nullptr) return;
  if (n > 0) ctx->gridplace[n - 1] = 1;
  for (int32_t k = n - 2; k >= 0; --k)
    ctx->gridplace[k] = ctx->gridplace[k + 1] * std::max(prob->parmrecs[k + 1].gridcount, 1);
  int32_t m = 0;
  for (int32_t k = 0; k < n; ++k) m += prob->parmrecs[k].gridcount < 1;
  ctx->nogridparms = m;
  if (m == 0) std::atomic_ref<int16_t>(mo->gridmaxiter).store(0, std::memory_order_relaxed);
  if (m == n) return;

  // ---- workers and their grid tables ----
  // The observations are dealt to the first block of each thread context
  // (the data service reads each row into one task's part), so the other
  // blocks of a context would evaluate their points on no rows at all: the
  // grid is searched by the first block alone.
  const int64_t wn = std::min<int64_t>(ombnblocks(model), 1);
  ctx->gridtables = static_cast<int32_t>(wn);
  for (int64_t b = 0; b < wn; ++b) ctx->accs[b].gridcur = poolarray<double>(ctx, n);
  buildgridtables(ctx, static_cast<int32_t>(wn));

  // ---- S, the single-equation flag and the method of the evaluations ----
  fstsestimate(ctx, fstsdim(model) != 0 ? 'd' : 'i', ctx->s);
  const uint8_t* req = mo->methods;  // OLS, -, 2SLS, -, 3SLS, -, SUR, -, ITOLS, IT2SLS, IT3SLS, ITSUR, GMM, ITGMM
  const bool nos = fstsdim(model) == 0;
  ctx->singleeq = (req[2] || nos || req[0] || (req[6] && nos && !req[8]) || req[8]) ? 1 : 0;
  fstsinverse(ctx, ctx->s, ctx->singleeq, 0);
  const bool inst = req[2] || req[4] || req[9] || req[10] || req[12] || req[13];
  const uint32_t code = ctx->rfx != nullptr ? kFitCodeRfx : inst ? kFitCodeInst : kFitCodeLs;
  ombsettaskfns(ctx, code);
  // With instrument lists of each equation's own the sweep weighs the
  // instrument blocks by the S the stage keeps, which no stage has set yet:
  // the grid's 2SLS projects each equation on its own instruments, S = I,
  // as the 2SLS stage does.
  if (code == kFitCodeInst && run->eqinstchain != nullptr) {
    const int32_t neq = static_cast<int32_t>(prob->resfns.count);
    std::vector<double> unit(static_cast<size_t>(std::max<int64_t>(ctx->ressize / int64_t{sizeof(double)}, 0)), 0.0);
    for (int32_t e = 0; e < neq && dlapackidx(e, e) < static_cast<int64_t>(unit.size()); ++e) unit[dlapackidx(e, e)] = 1.0;
    fstsaveparms(ctx, unit.data());
  }
  if (code != kFitCodeRfx) fitpassinstall(ctx);
  std::memcpy(ctx->stagename, code == kFitCodeRfx ? "Random Effects  " : code == kFitCodeInst ? "2SLS            "
                                                                                              : "OLS             ",
              16);
  // The grid's table lists the points with ITPRINT; without it the search
  // prints nothing (an empty table would say the grid had no points).
  if (mo->itprint != 0) outiterhist(ctx);

  // ---- the workers' jobs ----
  std::vector<FitGridJob> jobs(static_cast<size_t>(wn));
  for (int64_t b = 0; b < wn; ++b) jobs[size_t(b)] = {ctx->accs + b, nullptr, nullptr, prob};
  ZvHost* host = ombhost();
  if (run->singlethread != 0 || host == nullptr) {
    for (auto& job : jobs) fitgridjob(&job);
  } else {
    std::vector<void*> events(static_cast<size_t>(wn), nullptr);
    for (int64_t b = 0; b < wn; ++b) {
      const uint64_t desc[4] = {};
      FitGridJob& job = jobs[size_t(b)];
      job.endevent = zvnewevent(host, desc);
      events[size_t(b)] = job.endevent;
      char name[kThreadNameBytes] = {};
      std::snprintf(name, sizeof name, "ombgrid%lld", static_cast<long long>(b));
      ZvThreadDesc td{};
      td.entry = gridjobentry;
      td.arg = &job;
      td.endevent = static_cast<ZvEvent*>(job.endevent);
      td.flags = kZvThreadWorker;
      job.thread = zvnewthread(host, &td, name);
      if (job.thread == nullptr) {
        // No thread: the job runs here and its end event is not waited for.
        fitgridjob(&job);
        events[size_t(b)] = nullptr;
      }
    }
    std::vector<void*> waited;
    for (void* e : events)
      if (e != nullptr) waited.push_back(e);
    if (!waited.empty()) ombwait(nullptr, int64_t(waited.size()), waited.data(), 0, 1, -1);
    for (auto& job : jobs) {
      if (job.thread != nullptr) zvrelease(static_cast<ZvThread*>(job.thread));
      if (job.endevent != nullptr) zvrelease(static_cast<ZvEvent*>(job.endevent));
    }
  }
  ombtlssetstate(model, ctx->accs);
  ombtlssetctx(model, ctx);
  if (ombtesterror(run) != 0) {
    ombctxstop(ctx);
    return;
  }

  // ---- the rows of every point, in point order ----
  // Each worker kept the rows of its share; the shares are contiguous ranges
  // of point indices in worker order, so the table lists the points in
  // index order, the same whatever the number of workers.
  if (mo->itprint != 0) {
    OutIterRec** slot = fstiterslot(ctx, -1);
    OutIterRec* table = slot != nullptr ? *slot : nullptr;
    for (int64_t b = 0; b < wn && table != nullptr; ++b) {
      const double* rows = ctx->accs[b].gridbest != nullptr ? ctx->accs[b].gridbest + std::max(n, 1) : nullptr;
      const int64_t count = rows != nullptr ? static_cast<int64_t>(rows[0]) : 0;
      for (int64_t i = 0; i < count; ++i) {
        const double* row = rows + 1 + i * (int64_t{n} + 2);
        outiterrow(table, row[0], row[1], row + 2);
      }
    }
  }

  // ---- best point over the workers (ties keep the earlier worker) ----
  double best = kFitLargest;
  for (int64_t b = 0; b < wn; ++b) {
    const FitThreadAcc& acc = ctx->accs[b];
    if (!(acc.gridbestobj < best)) continue;
    best = acc.gridbestobj;
    const FitParmSlot* slots = ctx->subtasks[ombblockfirst(ctx, b)].curslot->parms;
    for (int32_t k = 0; k < n; ++k) prob->parmrecs[k].start = slots[k].kept;
  }

  // ---- report and totals ----
  for (int64_t b = 0; b < wn; ++b) {
    ctx->gridtotals[0] += ctx->accs[b].griditers;
    ctx->gridtotals[1] += ctx->accs[b].gridsubits;
  }
}

int64_t fitgridjob(FitGridJob* job) {
  FitThreadAcc* b = job->acc;
  OmbThreadCtx* ctx = b->ctx;
  OmbModel* model = ctx->model;
  OmbMethodOptions* mo = methodopts(ctx);
  FitProblem* prob = job->problem;
  const int32_t n = prob->nparms;
  const int64_t w = b - ctx->accs;
  const int64_t wn = ctx->gridtables;

  // ---- share and keys ----
  int64_t share = 0, i0 = 0;
  fitgridshare(ctx->gridproduct, wn, w, &share, &i0);
  ombtlsclearstate(model);
  ombtlsclearctx(model);
  ombtlssetctx(model, ctx);
  ombtlssetstate(model, b);
  std::vector<int32_t> digit(size_t(std::max(n, 1)), 0);
  for (int32_t k = 0; k < n; ++k) {
    digit[size_t(k)] = static_cast<int32_t>(i0 / ctx->gridplace[k]);
    i0 %= ctx->gridplace[k];
  }
  b->griditers = b->gridsubits = 0;
  b->missing = 0;
  b->refused = 1;
  b->refmissing = kFitNoMissing;
  b->gridbestobj = kFitLargest;
  int64_t bestused = 1, bestmissing = kFitNoMissing;
  if (ombtesterror(model->runopts) != 0) return -1;

  // ---- initial point ----
  // With rows asked for, the best-point vector is followed by the number of
  // rows kept and one row per point of the share: used, objective, point.
  const bool rows = mo->itprint != 0;
  const int64_t rowlen = int64_t{n} + 2;
  b->gridbest = poolarray<double>(ctx, std::max(n, 1) + (rows ? 1 + share * rowlen : 0));
  if (b->gridbest == nullptr || b->gridcur == nullptr) return -1;
  double* rowbuf = rows ? b->gridbest + std::max(n, 1) : nullptr;
  if (rowbuf != nullptr) rowbuf[0] = 0.0;
  const int64_t first = ombblockfirst(ctx, w), end = ombblockend(ctx, w);
  auto slot = [&](int64_t s, int32_t k) -> FitParmSlot& { return ctx->subtasks[s].curslot->parms[k]; };
  for (int32_t k = 0; k < n; ++k) {
    double v = prob->parmrecs[k].start;
    for (int64_t s = first; s < end; ++s) {
      FitParmSlot& e = slot(s, k);
      if (prob->parmrecs[k].gridcount >= 1) v = e.kept;
      if (e.addr != nullptr) *e.addr = v;
      e.kept = v;
    }
    b->gridbest[k] = v;
    b->gridcur[k] = v;
    digit[size_t(k)] -= 1;
  }
  settaskiter(model, 0, ombntasks(model));

  // ---- depth-first enumeration of the share ----
  int64_t evaluated = 0;
  int32_t k = 0;
  while (share > 0) {
    while (k >= 0 && k < n) {
      const FitParmRec& rec = prob->parmrecs[k];
      int32_t& d = digit[size_t(k)];
      d += 1;
      if (rec.gridcount < 1) {
        if (d == 0) {
          ++k;
        } else {
          d = -1;
          --k;
        }
      } else if (d < rec.gridcount) {
        if (rec.gridcount > 1) {
          b->gridcur[k] = rec.gridvalues[d];
          for (int64_t s = first; s < end; ++s)
            if (double* a = slot(s, k).addr) *a = rec.gridvalues[d];
        }
        ++k;
      } else {
        d = -1;
        --k;
      }
    }
    if (k < 0) break;

    // ---- evaluate the point ----
    if (ctx->methodcode == kFitCodeRfx) ombreobjpass(ctx);
    else fitpass(ctx, 'u', fitaccum);
    bool usable = fitnused(b) >= ctx->minobs && fitnused(b) >= bestused;
    if (ctx->methodcode == kFitCodeInst) fstcovparms(ctx);
    if (std::atomic_ref<int16_t>(mo->gridmaxiter).load(std::memory_order_relaxed) != 0) {
      settaskiter(model, ombctxtaskfirst(ctx, w), ombctxtaskend(ctx, w));
      ctx->iterated = 0;
      fitgridstart(ctx);
      ctx->converged = 0;
      ctx->lastiter = 1;
      b->refused = 1;
      b->refmissing = kFitNoMissing;
      fitgridrun(ctx);
      usable = fitnused(b) >= ctx->minobs && fitnused(b) >= b->refused;
      if (!usable) b->objective = kFitLargest;
    } else if (usable) {
      fitobjsum(ctx);
    }
    if (!usable) b->objective = kFitLargest;
    for (int32_t j = 0; j < n; ++j) {
      const FitParmSlot& e = slot(first, j);
      b->gridcur[j] = e.addr != nullptr ? *e.addr : e.kept;
    }
    if (usable && (fitnused(b) > bestused || (fitnused(b) == bestused && b->gridbestobj > b->objective))) {
      std::copy(b->gridcur, b->gridcur + n, b->gridbest);
      b->gridbestobj = b->objective;
      bestused = fitnused(b);
      b->refcopy = bestused;
      bestmissing = b->missing;
    }

    if (rowbuf != nullptr) {
      double* row = rowbuf + 1 + evaluated * rowlen;
      row[0] = static_cast<double>(fitnused(b));
      row[1] = b->objective;
      std::copy(b->gridcur, b->gridcur + n, row + 2);
      rowbuf[0] = static_cast<double>(evaluated + 1);
    }

    // ---- free parameters restart from their own values for the next point ----
    // Every parameter without grid values is reset, wherever it stands, so
    // that the best point does not depend on the parameter order.
    for (int32_t j = 0; j < n; ++j) {
      if (prob->parmrecs[j].gridcount >= 1) continue;
      const auto* valuerec = static_cast<const double*>(prob->parmrecs[j].valuerec);
      double v = valuerec != nullptr ? *valuerec : b->gridcur[j];
      if (ombismissing(v)) v = b->gridcur[j];
      b->gridcur[j] = v;
      for (int64_t s = first; s < end; ++s) {
        FitParmSlot& e = slot(s, j);
        if (e.addr != nullptr) *e.addr = v;
        e.kept = v;
      }
    }
    ++evaluated;
    k = n - 1;
    if (evaluated == share) break;
  }

  // ---- the worker's best point ----
  fitputparmsn(ctx, n, b->gridbest);
  fitsetnused(b, bestused);
  fitsetrefnused(b, bestused);
  fitsetrefnmiss(b, bestmissing);
  ombtlsclearstate(model);
  ombtlsclearctx(model);
  return 0;
}

}  // namespace omb
