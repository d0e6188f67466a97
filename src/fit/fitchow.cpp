// Chow and predictive Chow tests (CHOW=, PCHOW=) of a least-squares stage.
// One observation pass writes every sub-task's weighted observation rows
// (derivative columns and residuals at the estimates) to a UTILITY file of
// its own, each row with its observation number; the numbers are then
// replaced by the observations' ranks in the group.  A part of the sample
// (before a break point, or from it on) is re-fitted from its rows by one
// step from the stage's estimates, solved from the part's cross-products;
// for a model linear in its parameters that is the part's least-squares fit.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "dla/dla.h"
#include "fit/fit.h"
#include "pass/pass.h"
#include "fit/fitstagedeps.h"
#include "fitstat/fitstat.h"
#include "fitstat/fstfile.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_data.h"
#include "omb_model.h"
#include "omb_options.h"
#include "prb/prb.h"

namespace omb {

namespace {

constexpr uint32_t kMsgChowExact = 0x863fcf82u;  // note: the fit is exact, no F
// note, %hs: CHOW or PCHOW, %lld: the observations, %hs: the break points
constexpr uint32_t kMsgChowBeyond = 0x863fcf83u;

OmbObsCursor* maincursor(const OmbModel* model, int64_t k) {
  auto* d = model->datadescs != nullptr ? static_cast<OmbDataDesc*>(model->datadescs[kDescMain]) : nullptr;
  return d != nullptr && d->cursors != nullptr ? &d->cursors[k] : nullptr;
}

// The record's observation number (1 = the input's first row), 0 without one.
int64_t obsnumber(const OmbObsCursor* cursor) {
  const OmbDataDesc* d = cursor != nullptr ? cursor->desc : nullptr;
  if (d == nullptr || d->obsoff < 0 || cursor->curbuf == nullptr) return 0;
  int64_t obs;
  std::memcpy(&obs, cursor->curbuf + d->obsoff, sizeof obs);
  return obs;
}

}  // namespace

// The data of one Chow pass: a row file per sub-task of the worker's block.
// A row holds the m weighted values of the stage's columns, the
// observation's rank in the group (its number until the ranks are set),
// 1 for an accepted observation, 0 for a rejected one (its values zero),
// and under MISSING=PAIRWISE in an instrumental stage one value per
// equation, 1 where the observation dropped it.
struct FstChowFiles {
  OmbThreadCtx* ctx;
  int32_t units;
  int64_t first;          // the block's first sub-task
  void** files;
  int32_t m;              // columns of the stage's cross-products
  int32_t neqdrop;        // equations whose drops the rows carry (0: none)
  int64_t total;          // observations of the group, accepted or not
  std::vector<double> row;
};

namespace {

int64_t rowlen(const FstChowFiles& f) { return int64_t{f.m} + 2 + f.neqdrop; }

// Replaces every row's observation number by its rank in the group: the
// files are each in increasing number; a merge over them counts the ranks.
bool setranks(FstChowFiles& f) {
  const int64_t len = rowlen(f);
  std::vector<std::vector<double>> heads(static_cast<size_t>(f.units), std::vector<double>(static_cast<size_t>(len)));
  std::vector<int64_t> pos(static_cast<size_t>(f.units), 0);
  std::vector<bool> live(static_cast<size_t>(f.units), false);
  auto next = [&](int32_t u) {
    live[u] = fstfile::readat(f.files[u], pos[u] * len, heads[u].data(), len) == 0;
  };
  for (int32_t u = 0; u < f.units; ++u) next(u);
  int64_t rank = 0;
  for (;;) {
    int32_t best = -1;
    for (int32_t u = 0; u < f.units; ++u)
      if (live[u] && (best < 0 || heads[u][f.m] < heads[best][f.m])) best = u;
    if (best < 0) break;
    const double r = static_cast<double>(rank++);
    if (fstfile::writeat(f.files[best], pos[best] * len + f.m, &r, 1) != 0) return false;
    ++pos[best];
    next(best);
  }
  f.total = rank;
  return true;
}

// Calls `use` with every accepted row of the part: ranks [from, to) (to < 0: to the end).
template <class Use>
bool eachrow(FstChowFiles& f, int64_t from, int64_t to, Use use) {
  const int64_t len = rowlen(f);
  for (int32_t u = 0; u < f.units; ++u) {
    if (fstfile::rewind(f.files[u]) != 0) return false;
    for (;;) {
      if (fstfile::read(f.files[u], f.row.data(), static_cast<uint32_t>(8 * len)) != 0) break;
      const double rank = f.row[f.m];
      if (f.row[f.m + 1] == 0.0 || rank < static_cast<double>(from) || (to >= 0 && rank >= static_cast<double>(to)))
        continue;
      use(f.row.data());
    }
  }
  return true;
}

// The cross-products of one row (its values already weighted) added to a
// packed matrix of order m; the instrumental methods take only the
// instruments' products with each other and with the other columns.
void addrow(const OmbThreadCtx* ctx, const FitProblem* prob, const double* v, int32_t m, double* a) {
  if (ctx->methodcode != kFitCodeInst) {
    dlapackrank1(v, m, 1.0, a);
    return;
  }
  const int32_t z = prob->ninst;
  dlapackrank1(v, z, 1.0, a);
  for (int32_t r = z; r < m; ++r)
    for (int32_t c = 0; c < z; ++c) a[dlapackidx(r, c)] += v[r] * v[c];
}

}  // namespace

int64_t fstchowobs(OmbModel* model, int64_t k) {
  OmbSubTask* sub = ombsubtask(model, k);
  if (sub == nullptr) return 0;
  OmbThreadCtx* ctx = sub->ctx;
  FitPassCtx* pc = fitpassctx(ctx);
  auto* files = static_cast<FstChowFiles*>(pc->testset);
  OmbObsCursor* cur = maincursor(model, sub->taskid);
  const int64_t u = (sub - ctx->subtasks) - files->first;
  if (u < 0 || u >= files->units) return 0;
  const int32_t m = files->m;
  std::vector<double> row(static_cast<size_t>(rowlen(*files)), 0.0);
  row[m] = static_cast<double>(obsnumber(cur));
  if (fitobsscreen(sub) != 0) {
    if (cur != nullptr) cur->missing += 1;
  } else {
    const double w = sub->weight;
    const double s = w == 1.0 ? 1.0 : std::sqrt(w);
    for (int32_t c = 0; c < m; ++c) row[c] = sub->vec[c] * s;
    row[m + 1] = 1.0;
    for (int32_t e = 0; e < files->neqdrop; ++e) row[m + 2 + e] = fiteqdropped(sub, e) ? 1.0 : 0.0;
    if (cur != nullptr) cur->used += 1;
  }
  if (fstfile::write(files->files[u], row.data(), 8 * rowlen(*files)) != 0) ombseterror(model->runopts);
  return 0;
}

double* fstchowfit(FstChowFiles* files, int64_t from, int64_t to, int32_t* used) {
  OmbThreadCtx* ctx = files->ctx;
  const auto* prob = static_cast<const FitProblem*>(ctx->curproblem);
  const int64_t w = ombthreadindex(ctx->model);
  FitThreadAcc* acc = &ctx->accs[w];
  std::memset(acc->xpx, 0, static_cast<size_t>(ctx->cpsize));
  // Under MISSING=PAIRWISE the instruments' cross-products of the part's
  // rows that dropped each equation, so that the part's fit projects each
  // equation over its own rows as the stage did.
  FitPassCtx* pc = fitpassctx(ctx);
  double* drops = nullptr;
  int32_t ndrop = 0;
  if (files->neqdrop > 0 && pc != nullptr && pc->dropzzsum != nullptr) {
    const int64_t per = pc->dropstride * pc->neqmax;
    drops = pc->dropzzsum + w * per;
    std::memset(drops, 0, sizeof(double) * static_cast<size_t>(per));
    ndrop = std::min(prob->ninst, pc->dropinst);
  }
  int32_t count = 0;
  const bool ok = eachrow(*files, from != 0 ? from : 0, from != 0 ? -1 : to, [&](const double* v) {
    addrow(ctx, prob, v, files->m, acc->xpx);
    for (int32_t e = 0; drops != nullptr && e < files->neqdrop && e < pc->neqmax; ++e)
      if (v[files->m + 2 + e] != 0.0) dlapackrank1(v, ndrop, 1.0, drops + e * pc->dropstride);
    ++count;
  });
  *used = count;
  if (drops != nullptr) pc->dropready[w] = 1;
  if (!ok) return nullptr;
  acc->invdone = 0;
  fstcovparms(ctx);
  fstassemblegh(ctx);
  return acc->pmat;
}

double fstchowsse(FstChowFiles* files, const double* swept, int64_t from, int64_t to) {
  OmbThreadCtx* ctx = files->ctx;
  const auto* prob = static_cast<const FitProblem*>(ctx->curproblem);
  const int32_t n = prob->nparms;
  const int32_t neq = static_cast<int32_t>(prob->resfns.count);
  double sse = 0.0;
  std::vector<double> v(static_cast<size_t>(files->m));
  eachrow(*files, from != 0 ? from : 0, from != 0 ? -1 : to, [&](const double* row) {
    std::memcpy(v.data(), row, sizeof(double) * static_cast<size_t>(files->m));
    // ---- the residuals after the step
    for (int32_t k = 0; k < prob->nentries; ++k) {
      const int32_t e = prob->entryeq[k], j = prob->entryparm[k];
      if (j < 0 || j >= n) continue;
      v[prob->eqrecs[e].rescolumn] -= swept[dlapackidx(n, j)] * row[prob->entrycol[k]];
    }
    for (int32_t e = 0; e < neq; ++e) sse += v[prob->eqrecs[e].rescolumn] * v[prob->eqrecs[e].rescolumn];
  });
  return sse;
}

double fstchowtest(int32_t k, int64_t n1, int64_t n2, int32_t predictive, double sse, DlaPackInv* ws,
                   FstChowFiles* files, double* prob, int32_t* dfden, int32_t* dfnum) {
  const double miss = ombmissing();
  *prob = miss;
  *dfden = 0;
  *dfnum = 0;
  if (n1 == 0 || n2 == 0) return miss;
  if (n1 < k) {
    if (n2 < k) return miss;
    predictive = 1;
  }
  if (n2 < k) predictive = 1;
  // ---- the two parts: observations [0, n1) and [n1, n1 + n2)
  int32_t used[2] = {0, 0}, estimable[2] = {k, k};
  double ssepart[2] = {0.0, 0.0};
  for (int part = 0; part < 2; ++part) {
    const int64_t from = part == 0 ? 0 : n1, to = part == 0 ? n1 : n1 + n2;
    double* a = fstchowfit(files, from, to, &used[part]);
    if (a == nullptr) return miss;
    const bool solve = part == 0 ? !(predictive != 0 && n1 < n2) : !(predictive != 0 && n1 >= n2);
    if (!solve) continue;
    std::memset(ws->flags, '0', static_cast<size_t>(k) + 1);
    if (dlapackinv(a, nullptr, k, k + 1, ws) != 0) std::memset(ws->flags, '0', static_cast<size_t>(k) + 1);
    int32_t count = 0;
    for (int32_t j = 0; j < k; ++j) {
      if (ws->flags[j] != '1') a[dlapackidx(k, j)] = 0.0;
      else ++count;
    }
    if (count == 0) return miss;
    estimable[part] = count;
    ssepart[part] = fstchowsse(files, a, from, to);
  }
  double f = miss;
  if (predictive == 0) {
    *dfnum = k;
    *dfden = static_cast<int32_t>(used[0] + used[1] - 2 * k);
    if (k >= 1 && ssepart[0] + ssepart[1] > 0.0) {
      f = (sse - ssepart[0] - ssepart[1]) * *dfden / ((ssepart[0] + ssepart[1]) * k);
      if (!(f > 0.0)) f = miss;
    }
    if (!ombismissing(f)) *prob = prbfupper(f, k, *dfden);
    return f;
  }
  double a[2];
  for (int part = 0; part < 2; ++part) a[part] = estimable[part] < k ? estimable[part] : used[part];
  const int solved = n1 >= n2 ? 0 : 1;
  const double mfit = a[solved], ssef = ssepart[solved], d = a[1 - solved];
  *dfden = static_cast<int32_t>(mfit - k);
  *dfnum = static_cast<int32_t>(d);
  if (d >= 1 && ssef > 0.0) {
    f = (sse - ssef) * (mfit - k) / (ssef * d);
    if (!(f > 0.0)) f = miss;
  }
  if (!ombismissing(f)) *prob = prbfupper(f, d, mfit - k);
  return f;
}

void fstchowpass(OmbThreadCtx* ctx, const char* label) {
  OmbModel* model = ctx->model;
  FitPassCtx* pc = fitpassctx(ctx);
  auto* prob = static_cast<FitProblem*>(ctx->curproblem);
  if (pc == nullptr || prob == nullptr) return;
  const int64_t w = ombthreadindex(model);
  FitThreadAcc* acc = &ctx->accs[w];
  const int64_t first = ombblockfirst(ctx, w);
  const int64_t end = std::min<int64_t>(ombblockend(ctx, w), ctx->subcount);
  const size_t sbytes = static_cast<size_t>(ctx->ressize);

  // ---- the S the stage estimated with, inverted, for the assembly; what
  // the pass changes is kept to be put back
  std::vector<double> keeps(sbytes / 8), keepres(sbytes / 8), keepxpx(static_cast<size_t>(ctx->cpsize / 8)),
      keeph(static_cast<size_t>(ctx->phsize / 8));
  if (ctx->s != nullptr) std::memcpy(keeps.data(), ctx->s, sbytes);
  if (acc->resxpx != nullptr) std::memcpy(keepres.data(), acc->resxpx, sbytes);
  std::memcpy(keepxpx.data(), acc->xpx, keepxpx.size() * 8);
  if (acc->pmat != nullptr) std::memcpy(keeph.data(), acc->pmat, keeph.size() * 8);
  const int64_t used = acc->used, missing = acc->missing;
  const double weights = acc->weighttotal;
  const int32_t current = acc->xpxcurrent, swept = acc->invdone;
  // The part fits under MISSING=PAIRWISE write the instruments' sums of the
  // dropped rows, and with instruments of each equation its sweep keeps
  // the part's cross-products: the stage's are kept to be put back.
  std::vector<double> keepaux, keepdrops, keepkept;
  uint8_t dropready = 0, keptok = 0;
  const int64_t dropper = pc->dropzzsum != nullptr ? pc->dropstride * pc->neqmax : 0;
  if (acc->eqinstaux != nullptr) keepaux.assign(acc->eqinstaux, acc->eqinstaux + keepxpx.size());
  if (dropper > 0) {
    keepdrops.assign(pc->dropzzsum + w * dropper, pc->dropzzsum + (w + 1) * dropper);
    dropready = pc->dropready[w];
    if (pc->dropkept != nullptr) {
      keepkept.assign(pc->dropkept + w * dropper, pc->dropkept + (w + 1) * dropper);
      keptok = pc->dropkeptok[w];
    }
  }
  if (ctx->s != nullptr && ctx->scopy != nullptr && ctx->scopy != ctx->s) {
    std::memcpy(ctx->s, ctx->scopy, sbytes);
    fstsinverse(ctx, ctx->s, static_cast<uint32_t>(ctx->singleeq), 0);
  }

  FstChowFiles files{};
  files.ctx = ctx;
  files.units = static_cast<int32_t>(end - first);
  files.first = first;
  files.m = prob->ncols;
  files.neqdrop = dropper > 0 && ctx->singleeq != 0 && ctx->methodcode == kFitCodeInst && ctx->gmm == 0
                      ? static_cast<int32_t>(prob->resfns.count)
                      : 0;
  files.row.resize(static_cast<size_t>(rowlen(files)));
  std::vector<void*> handles(static_cast<size_t>(std::max<int32_t>(files.units, 0)), nullptr);
  files.files = handles.data();
  bool ok = files.units > 0;
  for (int32_t u = 0; ok && u < files.units; ++u) ok = (handles[u] = fstopenutility(model)) != nullptr;

  double sse = 0.0;
  if (ok) {
    // ---- the rows of every sub-task, then their ranks
    pc->auxtest = 1;
    pc->testset = &files;
    fitpassnoout(ctx, 'c', fstchowobs);
    pc->auxtest = 0;
    pc->testset = nullptr;
    ok = ombtesterror(model->runopts) == 0 && setranks(files);
  }
  DlaPackInv* ws = acc->packinv;
  const int32_t k = prob->nparms;
  if (ok && ws != nullptr && ws->capacity > k) {
    // ---- the whole sample's step, and its sum of squared residuals
    int32_t n = 0;
    double* a = fstchowfit(&files, 0, files.total, &n);
    if (a != nullptr) {
      std::memset(ws->flags, '0', static_cast<size_t>(k) + 1);
      if (dlapackinv(a, nullptr, k, k + 1, ws) != 0) std::memset(ws->flags, '0', static_cast<size_t>(k) + 1);
      for (int32_t j = 0; j < k; ++j)
        if (ws->flags[j] != '1') a[dlapackidx(k, j)] = 0.0;
      sse = fstchowsse(&files, a, 0, files.total);
    }
    if (sse != 0.0 || fitexactfit(ctx)) outchowtest(ctx, sse, &files, label);
  }

  // ---- everything back as the stage left it
  for (void*& h : handles) fstcloseutility(&h);
  if (ctx->s != nullptr) std::memcpy(ctx->s, keeps.data(), sbytes);
  if (acc->resxpx != nullptr) std::memcpy(acc->resxpx, keepres.data(), sbytes);
  std::memcpy(acc->xpx, keepxpx.data(), keepxpx.size() * 8);
  if (acc->pmat != nullptr) std::memcpy(acc->pmat, keeph.data(), keeph.size() * 8);
  acc->used = used;
  acc->missing = missing;
  acc->weighttotal = weights;
  acc->xpxcurrent = current;
  acc->invdone = swept;
  if (!keepaux.empty()) std::copy(keepaux.begin(), keepaux.end(), acc->eqinstaux);
  if (dropper > 0) {
    std::copy(keepdrops.begin(), keepdrops.end(), pc->dropzzsum + w * dropper);
    pc->dropready[w] = dropready;
    if (!keepkept.empty()) {
      std::copy(keepkept.begin(), keepkept.end(), pc->dropkept + w * dropper);
      pc->dropkeptok[w] = keptok;
    }
  }
}

// ChowTest: one row per break point of CHOW= (then of PCHOW=) that has
// observations after it.  It stays beside the re-fits it drives.
void outchowtest(OmbThreadCtx* ctx, double sse, FstChowFiles* files, const char* qualifier) {
  OmbModel* model = ctx->model;
  const OmbMethodOptions* mo = model->methodopts;
  const int32_t k = static_cast<const FitProblem*>(ctx->curproblem)->nparms;
  DlaPackInv* ws = ctx->accs[ombthreadindex(model)].packinv;
  ZvTable* table =
      outcreatetable(model, u"ChowTest", nullptr, qualifier, static_cast<int32_t>(ombctxgroupno(ctx)), nullptr);
  constexpr int32_t kTestChars = 17;
  char16_t test[kTestChars + 1];
  int32_t breakpoint = 0, numdf = 0, dendf = 0;
  double fvalue = 0.0, probf = 0.0;
  ombwfill(test, u' ', kTestChars);
  test[kTestChars] = 0;
  outaddcolumn(model, table, 0x863fcad0u, "Test", kOutText16, test, 2 * kTestChars);
  outaddcolumn(model, table, 0x863fcafeu, "BreakPoint", kOutInt32, &breakpoint, 4);
  outaddcolumn(model, table, 0x863fcad5u, "NumDF", kOutInt32, &numdf, 4);
  outaddcolumn(model, table, 0x863fcad4u, "DenDF", kOutInt32, &dendf, 4);
  outaddcolumn(model, table, 0x863fcad6u, "FValue", kOutDouble, &fvalue, 8);
  outaddcolumn(model, table, 0x863fcab5u, "ProbF", kOutDouble, &probf, 8);
  // Residuals at rounding level leave every F a ratio of noise to noise.
  const bool exact = fitexactfit(ctx);
  if (exact) ombmsg(model->msgs, kZvLevelNote, kMsgChowExact);
  for (int list = 0; list < 2; ++list) {
    const int32_t count = list == 0 ? mo->chowcount : mo->pchowcount;
    const int32_t* points = list == 0 ? mo->chowpoints : mo->pchowpoints;
    ombwfill(test, u' ', kTestChars);
    int64_t chars = 0;
    if (ombmsgtextloc(model->instance != nullptr ? model->instance->locale : nullptr,
                      list == 0 ? 0x863fcad1u : 0x863fcad2u, test, kTestChars, &chars) != kZvOk)
      chars = 0;
    for (int64_t c = std::clamp<int64_t>(chars, 0, kTestChars); c < kTestChars; ++c) test[c] = u' ';
    std::string beyond;  // the break points with no observation from them on
    for (int32_t i = 0; points != nullptr && i < count; ++i) {
      const int64_t b = points[i];
      const int64_t before = b - 1, after = files->total + 1 - b;
      if (after <= 0) {
        beyond += (beyond.empty() ? "" : ", ") + std::to_string(b);
        continue;
      }
      fvalue = fstchowtest(k, before, after, list, sse, ws, files, &probf, &dendf, &numdf);
      if (exact) fvalue = probf = ombmissing();
      breakpoint = static_cast<int32_t>(b);
      outtablerow(table);
    }
    if (!beyond.empty())
      ombmsg(model->msgs, kZvLevelNote, kMsgChowBeyond, list == 0 ? "CHOW" : "PCHOW",
             static_cast<long long>(files->total), beyond.c_str());
  }
}

}  // namespace omb
