// Set-up of the multivariate t likelihood: the NRESID. variables of the
// equations, the derivative entries of their rows, and per sub-task and per
// worker the value rows, accumulators and bindings that the likelihood pass
// (fstmvt.cpp) reads.  Kept apart from the pass so that the per-thread set-up
// does not draw the observation passes in with it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "pass/fitrecords.h"
#include "fitstat/fitstat.h"
#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_model.h"
#include "omb_options.h"
#include "zvprogram.h"

namespace omb {

namespace {

// An equation named twice by the error model.
constexpr uint32_t kMsgListConflict = 0x863fcb88u;

int64_t packedsize(int64_t n) { return n * (n + 1) / 2; }

void* take(OmbThreadCtx* ctx, int64_t bytes) {
  if (bytes <= 0) return nullptr;
  return ombpoolalloc(static_cast<ZvPool*>(ctx->pool), static_cast<uint64_t>(bytes), ctx->model);
}

void bindall(OmbThreadCtx* ctx, int32_t s, ZvSymbol* sym, double** slot) {
  OmbModel* model = ctx->model;
  if (sym == nullptr || model->tasks == nullptr) return;
  ombbindadd(&model->tasks[ctx->subtasks[s].taskid], sym, reinterpret_cast<void**>(slot));
}

int32_t position(const FitSymList& list, const ZvSymbol* sym) {
  for (uint32_t k = 0; k < list.count; ++k)
    if (list.items[k] == sym) return static_cast<int32_t>(k);
  return -1;
}

// The part of a symbol's name after its first "." (the whole name without
// one), and its length.
const char* aftertheprefix(const ZvSymbol* v, int32_t* len) {
  const char* name = v->name;
  int32_t n = v->namelen;
  for (int32_t k = 0; k < n; ++k)
    if (name[k] == '.') {
      *len = n - k - 1;
      return name + k + 1;
    }
  *len = n;
  return name;
}

}  // namespace

int32_t fstnresidvars(OmbThreadCtx* ctx, const FitPattern* d, const FitPattern* h) {
  OmbModel* model = ctx->model;
  auto* prog = static_cast<ZvProgram*>(model->program);
  const FitProblem& fp = ctx->problems[kProbFiml];
  const FitSymList& eqs = ctx->problems[kProbMain].resfns;
  const int32_t m = static_cast<int32_t>(eqs.count);
  auto failed = [&] { return ombtesterror(model->runopts) != 0; };
  if (prog == nullptr || prog->findprefixed == nullptr || m == 0) return 0;

  // ---- the equations the error model names (its list: the equations, then
  //      the degrees of freedom), each at most once
  std::vector<ZvSymbol*> named;
  if (const auto* rec = static_cast<const char*>(model->runopts->likerec); rec != nullptr) {
    int32_t kind = 0;
    std::memcpy(&kind, rec + 16, sizeof kind);
    const auto* list = reinterpret_cast<const FitSymList*>(rec + 24);
    for (uint32_t k = 0; kind == 1 && list->items != nullptr && k + 1 < list->count; ++k) {
      ZvSymbol* sym = list->items[k];
      if (std::find(named.begin(), named.end(), sym) != named.end()) {
        ombmsg(static_cast<ZvMessages*>(model->msgs), kZvLevelError, kMsgListConflict);
        ombseterror(model->runopts);
        return 1;
      }
      named.push_back(sym);
    }
  }

  // ---- the NRESID. variable of every equation
  std::vector<ZvSymbol*> nresid(static_cast<size_t>(m));
  for (int32_t i = 0; i < m; ++i) {
    int32_t len = 0;
    const char* name = aftertheprefix(eqs.items[i], &len);
    ZvSymbol* sym = prog->findprefixed(prog, "NRESID.", 7, name, len, 0);
    if (sym == nullptr) return 0;  // no t tables: the likelihood pass must not run
    nresid[static_cast<size_t>(i)] = sym;
  }

  // ---- residual-derivative entries of the NRESID. rows and FIML parameters
  std::vector<FstMvtEntry> entries;
  std::vector<ZvSymbol*> derivs;
  for (uint32_t k = 0; d != nullptr && k < d->entries.count; ++k) {
    const ZvSymbol* row = d->rowindex[k] < d->rows.count ? d->rows.items[d->rowindex[k]] : nullptr;
    const ZvSymbol* col = d->colindex[k] < d->cols.count ? d->cols.items[d->colindex[k]] : nullptr;
    int32_t e = -1;
    for (int32_t i = 0; i < m; ++i)
      if (nresid[static_cast<size_t>(i)] == row) e = i;
    const int32_t p = col != nullptr ? position(fp.parms, col) : -1;
    if (e < 0 || p < 0) continue;
    entries.push_back({e, p});
    derivs.push_back(d->entries.items[k]);
  }
  // Entries in equation order, as the row lays them out.
  std::vector<int32_t> order(entries.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<int32_t>(k);
  std::stable_sort(order.begin(), order.end(),
                   [&](int32_t a, int32_t b) { return entries[static_cast<size_t>(a)].eq < entries[static_cast<size_t>(b)].eq; });
  const int32_t q = static_cast<int32_t>(entries.size());
  const int32_t c = m + q;
  const int32_t np = fp.nparms > 0 ? fp.nparms : static_cast<int32_t>(fp.parms.count);

  // ---- variance entries (h rows: the variance symbols "H." + the name of
  //      their equation; an equation without one has unit variance)
  const int32_t nrows = h != nullptr ? static_cast<int32_t>(h->rows.count) : 0;
  std::vector<int32_t> eqofrow(static_cast<size_t>(nrows), -1);
  for (int32_t r = 0; r < nrows; ++r) {
    const ZvSymbol* hs = h->rows.items[r];
    if (hs == nullptr || hs->namelen < 3) continue;
    for (int32_t i = 0; i < m; ++i) {
      int32_t len = 0;
      const char* name = aftertheprefix(eqs.items[i], &len);
      if (len == hs->namelen - 2 && ombcasecmp(hs->name + 2, name, len) == 0) eqofrow[static_cast<size_t>(r)] = i;
    }
  }
  std::vector<FstMvtEntry> hentries;
  std::vector<ZvSymbol*> hderivs;
  for (uint32_t k = 0; h != nullptr && k < h->entries.count; ++k) {
    const int32_t e = h->rowindex[k] < static_cast<uint32_t>(nrows) ? eqofrow[h->rowindex[k]] : -1;
    const ZvSymbol* col = h->colindex[k] < h->cols.count ? h->cols.items[h->colindex[k]] : nullptr;
    const int32_t p = col != nullptr ? position(fp.parms, col) : -1;
    if (e < 0 || e >= m || p < 0) continue;
    hentries.push_back({e, p});
    hderivs.push_back(h->entries.items[k]);
  }

  // ---- tables
  const int64_t nw = std::max<int64_t>(1, ombnblocks(model));
  auto* mv = static_cast<FstMvt*>(take(ctx, sizeof(FstMvt)));
  if (mv == nullptr) return 1;
  mv->m = m;
  mv->q = q;
  mv->nparms = np;
  mv->nh = static_cast<int32_t>(hentries.size());
  mv->entries = static_cast<FstMvtEntry*>(take(ctx, sizeof(FstMvtEntry) * static_cast<size_t>(std::max(q, 1))));
  mv->hentries =
      static_cast<FstMvtEntry*>(take(ctx, sizeof(FstMvtEntry) * std::max<size_t>(hentries.size(), 1)));
  mv->subs = static_cast<FstMvtSub*>(take(ctx, sizeof(FstMvtSub) * static_cast<size_t>(std::max(ctx->subcount, 1))));
  mv->works = static_cast<FstMvtWork*>(take(ctx, sizeof(FstMvtWork) * static_cast<size_t>(nw)));
  if (failed()) return 1;
  for (int32_t k = 0; k < q; ++k) mv->entries[k] = entries[static_cast<size_t>(order[static_cast<size_t>(k)])];
  for (size_t k = 0; k < hentries.size(); ++k) mv->hentries[k] = hentries[k];
  const int64_t pm = packedsize(m), pc = packedsize(c);
  for (int64_t w = 0; w < nw; ++w) {
    FstMvtWork& wk = mv->works[w];
    wk.xpx = static_cast<double*>(take(ctx, 8 * pc));
    wk.scratch = static_cast<double*>(take(ctx, 8 * pc));
    wk.stdevs = static_cast<double*>(take(ctx, 8 * int64_t{m}));
    wk.rcopy = static_cast<double*>(take(ctx, 8 * pm));
    wk.sinv = static_cast<double*>(take(ctx, 8 * pm));
    wk.tt = static_cast<double*>(take(ctx, 8 * pm));
    wk.w = static_cast<double*>(take(ctx, 8 * pm));
  }
  for (int32_t s = 0; s < ctx->subcount; ++s) {
    FstMvtSub& ms = mv->subs[s];
    ms.vals = static_cast<double**>(take(ctx, 8 * int64_t{c}));
    ms.row = static_cast<double*>(take(ctx, 8 * int64_t{c}));
    ms.gwork = static_cast<double*>(take(ctx, 8 * int64_t{std::max(np, 1)}));
    ms.grad = static_cast<double*>(take(ctx, 8 * int64_t{std::max(np, 1)}));
    ms.tt = static_cast<double*>(take(ctx, 8 * pm));
    if (h != nullptr) {
      ms.hvals = static_cast<double**>(take(ctx, 8 * int64_t{m}));
      ms.hderivs = static_cast<double**>(take(ctx, 8 * std::max<int64_t>(mv->nh, 1)));
    }
    if (failed()) return 1;
    if (ms.hvals != nullptr) std::fill(ms.hvals, ms.hvals + m, nullptr);
    // ---- bindings: NRESID. values, derivative values, variances, nu
    for (int32_t i = 0; i < m; ++i) bindall(ctx, s, nresid[static_cast<size_t>(i)], &ms.vals[i]);
    for (int32_t k = 0; k < q; ++k)
      bindall(ctx, s, derivs[static_cast<size_t>(order[static_cast<size_t>(k)])], &ms.vals[m + k]);
    for (int32_t r = 0; r < nrows; ++r)
      if (const int32_t e = eqofrow[static_cast<size_t>(r)]; e >= 0) bindall(ctx, s, h->rows.items[r], &ms.hvals[e]);
    for (int32_t k = 0; k < mv->nh; ++k) bindall(ctx, s, hderivs[static_cast<size_t>(k)], &ms.hderivs[k]);
    bindall(ctx, s, ctx->likparm, &ms.nu);
  }
  if (failed()) return 1;

  // ---- a crossproducts accumulator per sub-task over the columns by name:
  //      the NRESID. variables in role 2 (a missing one rejects the
  //      observation; every product with them is kept), the derivative
  //      variables in role 0; and its maps of all columns and of the NRESID.
  //      columns, both in row order
  auto* colnames = static_cast<FstColName*>(take(ctx, static_cast<int64_t>(sizeof(FstColName)) * c));
  auto* roles = static_cast<uint8_t*>(take(ctx, c));
  if (failed()) return 1;
  for (int32_t i = 0; i < c; ++i) {
    const ZvSymbol* sym = i < m ? nresid[static_cast<size_t>(i)] : derivs[static_cast<size_t>(order[static_cast<size_t>(i - m)])];
    colnames[i] = {0, static_cast<int16_t>(sym->namelen), sym->name};
    roles[i] = i < m ? kFstRoleCross : kFstRoleOptional;
  }
  for (int32_t s = 0; s < ctx->subcount; ++s) {
    FstMvtSub& ms = mv->subs[s];
    ms.sscp = fstsscpnew(static_cast<ZvPool*>(ctx->pool), colnames, c, roles, 0);
    if (ms.sscp != nullptr) {
      ms.allmap = fstnamemap(ms.sscp, colnames, c, nullptr, 0);
      ms.residmap = fstnamemap(ms.sscp, colnames, m, nullptr, 0);
    }
    if (ms.sscp == nullptr || ms.allmap == nullptr || ms.residmap == nullptr) {
      ombseterror(model->runopts);
      return 1;
    }
  }

  // ---- the Jacobian's scale: its log-determinant is the solver's
  for (int32_t s = 0; s < ctx->subcount; ++s)
    if (ctx->subtasks[s].jacscale == 0.0) ctx->subtasks[s].jacscale = 1.0;

  // ---- nu as a parameter
  mv->nuindex = ctx->likparm != nullptr ? position(fp.parms, ctx->likparm) : -1;
  const bool nuparm = mv->nuindex >= 0 && mv->nuindex < np;

  // ---- the derivative list of every equation: its entries in row order,
  //      then one for nu when it is estimated; and how many equations every
  //      parameter enters (nu: all of them)
  mv->eqlists = static_cast<FstMvtEqList*>(take(ctx, sizeof(FstMvtEqList) * static_cast<size_t>(m)));
  mv->parmeqs = static_cast<int32_t*>(take(ctx, 4 * int64_t{std::max(np, 1)}));
  mv->eqsyms = static_cast<ZvSymbol**>(take(ctx, 8 * std::max<int64_t>(static_cast<int64_t>(named.size()), 1)));
  if (failed() || mv->eqlists == nullptr || mv->parmeqs == nullptr) return 1;
  for (size_t k = 0; k < named.size(); ++k) mv->eqsyms[k] = named[k];
  std::fill(mv->parmeqs, mv->parmeqs + np, 0);
  std::vector<char> enters(static_cast<size_t>(np));
  int32_t pos = 0;
  for (int32_t e = 0; e < m; ++e) {
    int32_t count = 0;
    while (pos + count < q && mv->entries[pos + count].eq == e) ++count;
    FstMvtEqList& el = mv->eqlists[e];
    el.first = pos;
    el.count = count + (nuparm ? 1 : 0);
    el.entries = static_cast<FstMvtEqEntry*>(take(ctx, sizeof(FstMvtEqEntry) * static_cast<size_t>(std::max(el.count, 1))));
    if (failed() || el.entries == nullptr) return 1;
    std::fill(enters.begin(), enters.end(), 0);
    for (int32_t j = 0; j < count; ++j) {
      const int32_t k = pos + j;
      const int32_t p = mv->entries[k].parm;
      el.entries[j] = {fp.parms.items[p], derivs[static_cast<size_t>(order[static_cast<size_t>(k)])], p, k};
      enters[static_cast<size_t>(p)] = 1;
    }
    if (nuparm) el.entries[count] = {ctx->likparm, nullptr, mv->nuindex, -1};
    for (int32_t p = 0; p < np; ++p) mv->parmeqs[p] += enters[static_cast<size_t>(p)];
    pos += count;
  }
  if (nuparm) mv->parmeqs[mv->nuindex] = m;
  ctx->detneeded = 1;
  ctx->mvt = mv;
  return 0;
}

}  // namespace omb
