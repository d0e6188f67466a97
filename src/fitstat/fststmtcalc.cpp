// ESTIMATE results and TEST statistics after an estimation stage: the
// statements' expressions evaluated at the estimates, their covariance by the
// delta method from the covariance of the estimates, and the Wald test of
// each TEST statement's restrictions.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dla/dla.h"
#include "fit/fitcalls.h"
#include "fit/fiteval.h"
#include "fitstat/fitstat.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_data.h"
#include "omb_model.h"
#include "omb_options.h"
#include "omb_stmt.h"
#include "opt/opt.h"
#include "frame/data.h"
#include "fitstat/outrecords.h"
#include "prb/prb.h"
#include "zvprogram.h"

namespace omb {

// L.R. test of a TEST record by a restricted refit (with the L.M. statistic
// from the same refit when withlm is set), and the L.M. test by a refit of its
// own (0 done, 1 the refit failed).  Both put the fit back as it was.
void fstlrtest(OmbThreadCtx* ctx, FstStmt* rec, bool withlm);
int32_t fstlmtest(OmbThreadCtx* ctx, FstStmt* rec);

namespace {

constexpr double kHuge = 1.3407807929943e154;     // square root of the largest double, rounded up
constexpr double kCubeRoot = 5.643803094122288e102; // cube root of the largest double
constexpr double kEps = 1.110223024625157e-16;
constexpr double kTiny = 1.491668147e-154;

ZvProgram* programof(const OmbThreadCtx* ctx) { return static_cast<ZvProgram*>(ctx->model->program); }

FitThreadAcc* workeracc(OmbThreadCtx* ctx) {
  const int64_t w = ombthreadindex(ctx->model);
  return &ctx->accs[w >= 0 && w < ombnblocks(ctx->model) ? w : 0];
}

const OmbSubTask& firstsub(OmbThreadCtx* ctx) {
  const int64_t w = ombthreadindex(ctx->model);
  return ctx->subtasks[ombblockfirst(ctx, w >= 0 && w < ombnblocks(ctx->model) ? w : 0)];
}

// Executes a statement group for the worker's first sub-task with parameter
// derivatives.  True when the program ran without a failure status.
bool evaluate(OmbThreadCtx* ctx, int32_t code) {
  OmbModel* model = ctx->model;
  const uint32_t task = firstsub(ctx).taskid;
  if (model->tasks == nullptr) return false;
  OmbTaskRec& rec = model->tasks[task];
  const uint32_t level = rec.derivlevel;
  rec.derivlevel = 1;
  uint32_t count = 0;
  const int64_t status = fitprogexeccnt(model, task, code, &count);
  rec.derivlevel = level;
  return status == 0;
}

// The current value of a program symbol in the worker's first sub-task.
double valueof(OmbThreadCtx* ctx, ZvSymbol* s) {
  ZvProgram* prog = programof(ctx);
  double* a = s != nullptr && prog->address != nullptr ? prog->address(prog, s, firstsub(ctx).instance, 0) : nullptr;
  return a != nullptr ? *a : ombmissing();
}

// What the delta method needs of one statement record: the value and the
// derivative entries of every expression, the entries' parameters as
// positions in the current problem.
struct Linearized {
  int32_t k = 0;
  std::vector<double> value;                 // k values
  std::vector<int32_t> start;                // k + 1 entry offsets
  std::vector<int32_t> parm;                 // position in the current problem, -1 when not in it
  std::vector<double> deriv;                 // entry values
};

Linearized linearize(OmbThreadCtx* ctx, const FstStmt& rec) {
  Linearized lin;
  const ZvStmtValues& v = rec.values;
  const auto* cur = static_cast<const FitProblem*>(ctx->curproblem);
  lin.k = v.nexprs;
  lin.value.resize(static_cast<size_t>(lin.k));
  lin.start.assign(static_cast<size_t>(lin.k) + 1, 0);
  for (int32_t i = 0; i < lin.k; ++i) {
    lin.value[i] = valueof(ctx, v.values[i]);
    lin.start[i + 1] = lin.start[i] + v.entrycounts[i];
  }
  const int32_t ne = std::min(lin.start[lin.k], v.nentries);
  lin.parm.assign(static_cast<size_t>(ne), -1);
  lin.deriv.resize(static_cast<size_t>(ne));
  for (int32_t e = 0; e < ne; ++e) {
    lin.deriv[e] = valueof(ctx, v.entrysyms[e]);
    const int32_t q = v.entryparams[e];
    ZvSymbol* sym = q >= 0 && static_cast<uint32_t>(q) < v.params.count ? v.params.items[q] : nullptr;
    for (uint32_t j = 0; cur != nullptr && sym != nullptr && j < cur->parms.count; ++j)
      if (cur->parms.items[j] == sym) lin.parm[e] = static_cast<int32_t>(j);
  }
  return lin;
}

// The delta method: K = G V G' over the expressions, with V the covariance of
// the estimates (packed) and status its parameters' pivot flags ('0' dropped,
// '1' kept, '*' marked).  K is formed scaled, so that a variance beyond the
// range of a double, or one whose products underflow, keeps its digits: with
// s_q = sqrt(V_qq), h_i = (g_iq s_q) over q and c_i its largest magnitude,
// K(m, i) = c_m c_i Q(m, i), Q(m, i) = sum_jq (h_mj / c_m) R_jq (h_iq / c_i),
// R the correlations of V.  The entries of Q are at most the number of
// parameters in magnitude; kmat receives Q (packed, of order k + 1 with the
// border left 0) and scale the c_i (missing when h_i does not fit a double).
// flags receives one character per expression: '1', '0' when the expression
// cannot be formed (a missing derivative or one on a dropped parameter), '*'
// when it involves a marked parameter.  Every finite derivative counts,
// however large: the scaled form never multiplies two large numbers, so the
// old rule of leaving out entries of magnitude 1.34e154 or more (which kept
// the unscaled products finite) now applies only where h_i itself leaves the
// range of a double, and there the expression cannot be formed at all
// (leaving the entry out would give the variance of another expression).
void deltacov(const Linearized& lin, const double* cov, const char* status, int32_t p,
              std::vector<double>* kmat, std::vector<double>* scale, std::string* flags) {
  const int32_t k = lin.k;
  kmat->assign(static_cast<size_t>(k + 1) * (k + 2) / 2, 0.0);
  scale->assign(static_cast<size_t>(k), 0.0);
  flags->assign(static_cast<size_t>(k), '1');
  const size_t np = static_cast<size_t>(std::max(p, 1));
  auto pivot = [&](int32_t q) { return status != nullptr ? status[q] : '1'; };
  std::vector<double> sd(np, 0.0);
  for (int32_t q = 0; q < p && cov != nullptr; ++q) {
    const double v = cov[dlapackidx(q, q)];
    if (pivot(q) != '0' && !ombismissing(v) && v > 0.0) sd[q] = std::sqrt(v);
  }
  // u_i = h_i / c_i, one row of p per expression
  std::vector<double> u(static_cast<size_t>(k) * np, 0.0);
  for (int32_t i = 0; i < k; ++i) {
    double* ui = &u[static_cast<size_t>(i) * np];
    for (int32_t e = lin.start[i]; e < lin.start[i + 1]; ++e) {
      const double d = lin.deriv[e];
      const int32_t q = lin.parm[e];
      if (ombismissing(d)) {
        (*flags)[i] = '0';
        continue;
      }
      if (d == 0.0) continue;
      if (q < 0 || pivot(q) == '0') {
        (*flags)[i] = '0';
        continue;
      }
      if (pivot(q) == '*') (*flags)[i] = '*';
      ui[q] += d;  // g_iq for now
    }
    double c = 0.0;
    for (int32_t q = 0; q < p; ++q) {
      ui[q] *= sd[q];
      c = std::max(c, std::fabs(ui[q]));
    }
    if (!std::isfinite(c)) {
      (*scale)[i] = ombmissing();
      std::fill(ui, ui + np, 0.0);
      continue;
    }
    (*scale)[i] = c;
    if (c > 0.0)
      for (int32_t q = 0; q < p; ++q) ui[q] /= c;
  }
  // R u_i, then Q(m, i) = u_m' R u_i
  std::vector<double> w(np);
  for (int32_t i = 0; i < k; ++i) {
    const double* ui = &u[static_cast<size_t>(i) * np];
    std::fill(w.begin(), w.end(), 0.0);
    for (int32_t q = 0; q < p; ++q) {
      if (ui[q] == 0.0) continue;
      for (int32_t j = 0; j < p; ++j)
        if (sd[j] > 0.0) w[j] += cov[dlapackidx(j, q)] / sd[j] / sd[q] * ui[q];
    }
    for (int32_t m = i; m < k; ++m) {
      const double* um = &u[static_cast<size_t>(m) * np];
      double t = 0.0;
      for (int32_t j = 0; j < p; ++j) t += um[j] * w[j];
      (*kmat)[dlapackidx(m, i)] = t;
    }
  }
}

// K(m, i) = c_m c_i Q(m, i) from the scaled form of deltacov: missing when
// either scale is, and when the product leaves the range of a double.
double unscaled(const std::vector<double>& q, const std::vector<double>& scale, int32_t m, int32_t i) {
  const double cm = scale[static_cast<size_t>(m)], ci = scale[static_cast<size_t>(i)];
  if (ombismissing(cm) || ombismissing(ci)) return ombmissing();
  const double v = cm * q[dlapackidx(m, i)] * ci;
  return std::isfinite(v) ? v : ombmissing();
}

// log |x| for x != 0, -infinity for 0.
double logmag(double x) { return x == 0.0 ? -HUGE_VAL : std::log(std::fabs(x)); }

int32_t currentcount(const OmbThreadCtx* ctx) {
  const auto* cur = static_cast<const FitProblem*>(ctx->curproblem);
  return cur != nullptr ? static_cast<int32_t>(cur->parms.count) : 0;
}

// Keeps a copy of the worker's covariance of the estimates in the context.
void savecovariance(OmbThreadCtx* ctx, const FitThreadAcc* acc) {
  if (ombtesterror(ctx->model->runopts) != 0 || acc->pmat == nullptr) return;
  const int32_t p = currentcount(ctx);
  const int64_t bytes = static_cast<int64_t>(p) * (p + 1) / 2 * static_cast<int64_t>(sizeof(double));
  if (bytes <= 0) return;
  if (ctx->covbsave == nullptr || ctx->covbsavesize < bytes) {
    ctx->covbsave = static_cast<double*>(ombpoolalloc(static_cast<ZvPool*>(ctx->pool), static_cast<uint64_t>(bytes), ctx->model));
    ctx->covbsavesize = ctx->covbsave != nullptr ? bytes : 0;
  }
  if (ctx->covbsave != nullptr) std::memcpy(ctx->covbsave, acc->pmat, static_cast<size_t>(bytes));
}

// The rows the results tables read, one array per statement kind, made once
// per context.
struct StmtOut {
  int32_t nest = 0;
  OutEstStmt* est = nullptr;
  int32_t ntest = 0;
  OutTestStmt* test = nullptr;
};

StmtOut* stmtout(OmbThreadCtx* ctx) {
  if (ctx->stmtout != nullptr) return static_cast<StmtOut*>(ctx->stmtout);
  auto* pool = static_cast<ZvPool*>(ctx->pool);
  auto* out = static_cast<StmtOut*>(ombpoolalloc(pool, sizeof(StmtOut), ctx->model));
  if (out == nullptr) return nullptr;
  int32_t ne = 0, nt = 0;
  for (FstStmt* r = ctx->estrecs; r != nullptr; r = r->next) ++ne;
  for (FstStmt* r = ctx->testrecs; r != nullptr; r = r->next) ++nt;
  if (ne > 0) out->est = static_cast<OutEstStmt*>(ombpoolalloc(pool, sizeof(OutEstStmt) * static_cast<uint64_t>(ne), ctx->model));
  if (nt > 0) out->test = static_cast<OutTestStmt*>(ombpoolalloc(pool, sizeof(OutTestStmt) * static_cast<uint64_t>(nt), ctx->model));
  ctx->stmtout = out;
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// ESTIMATE
// ---------------------------------------------------------------------------
void fstestimatestmt(OmbThreadCtx* ctx) {
  if (ctx == nullptr || ctx->model == nullptr || ctx->estrecs == nullptr) return;
  OmbModel* model = ctx->model;
  FitThreadAcc* acc = workeracc(ctx);
  const auto* cur = static_cast<const FitProblem*>(ctx->curproblem);
  const int32_t p = currentcount(ctx);
  auto* pool = static_cast<ZvPool*>(ctx->pool);
  StmtOut* out = stmtout(ctx);
  int32_t shown = 0;

  for (FstStmt* rec = ctx->estrecs; rec != nullptr; rec = rec->next) {
    const int32_t k = rec->values.nexprs;
    // ---- 1: the covariance of the estimates kept for the tests
    if (model->runopts->testhead != nullptr) savecovariance(ctx, acc);
    // ---- 3: the expressions and their derivatives at the estimates
    rec->wald = ombmissing();
    if (!evaluate(ctx, kFstStmtEstimate)) {
      ombmsg(static_cast<ZvMessages*>(model->msgs), kZvLevelWarning, kFstMsgEstimateExec);
      fstaddwarning(model->runopts);
      if (rec->rows != nullptr && out != nullptr && out->est != nullptr) ++shown;
      continue;
    }
    // ---- 4: delta method
    const Linearized lin = linearize(ctx, *rec);
    std::vector<double> kmat, scale;
    std::string flags;
    deltacov(lin, acc->pmat, acc->status, p, &kmat, &scale, &flags);

    // ---- 5: rows and names
    auto* rows = static_cast<FstEstRow*>(ombpoolalloc(pool, sizeof(FstEstRow) * static_cast<uint64_t>(k), model));
    auto* names = static_cast<char**>(ombpoolalloc(pool, sizeof(char*) * static_cast<uint64_t>(k), model));
    if (ombtesterror(model->runopts) != 0 || rows == nullptr || names == nullptr) return;
    if (rec->valuevec == nullptr)
      rec->valuevec = static_cast<double*>(ombpoolalloc(pool, sizeof(double) * static_cast<uint64_t>(k), model));

    // ---- 6: each expression
    ctx->stmtnamelen = 0;
    ZvProgram* prog = programof(ctx);
    for (int32_t i = 0; i < k; ++i) {
      ZvSymbol* sym = rec->values.values[i];
      FstEstRow& row = rows[i];
      char* label = rec->node->labels != nullptr ? rec->node->labels[i] : nullptr;
      names[i] = label != nullptr && label[0] != 0 ? label : sym->name;
      const int32_t namelen = names[i] == sym->name ? sym->namelen : static_cast<int32_t>(std::strlen(names[i]));
      // An expression without a value a double holds (an overflow, a value
      // outside a function's domain) is shown missing, its standard error
      // too: neither an infinity nor an exact 0 is an estimate.
      const bool valued = std::isfinite(lin.value[i]);
      row.valueaddr = valued && prog->address != nullptr ? prog->address(prog, sym, firstsub(ctx).instance, 0) : nullptr;
      row.estimate = valued ? lin.value[i] : ombmissing();
      if (rec->valuevec != nullptr) rec->valuevec[i] = row.estimate;
      // c_i sqrt(Q_ii): a standard error that a double holds, whether or not
      // its square does; missing where the derivatives leave that range
      const double qii = kmat[dlapackidx(i, i)], c = scale[static_cast<size_t>(i)];
      if (!valued) {
        row.stderr_ = ombmissing();
        ombmsg(static_cast<ZvMessages*>(model->msgs), kZvLevelNote, kFstMsgEstimateRange, namelen, names[i]);
        fstaddnote(model->runopts);
      } else if (ombismissing(c) || ombismissing(qii)) {
        row.stderr_ = ombmissing();
        ombmsg(static_cast<ZvMessages*>(model->msgs), kZvLevelNote, kFstMsgEstimateSeRange, namelen, names[i]);
        fstaddnote(model->runopts);
      } else {
        row.stderr_ = qii < 0.0 ? 0.0 : c * std::sqrt(qii);
      }
      ctx->stmtnamelen = std::max<int32_t>(ctx->stmtnamelen, sym->namelen);
      int64_t dfsum = 0;
      const int32_t nent = lin.start[i + 1] - lin.start[i];
      for (int32_t e = lin.start[i]; e < lin.start[i + 1]; ++e) {
        const int32_t q = lin.parm[e];
        if (q >= 0 && cur != nullptr && cur->parmrecs != nullptr) dfsum = static_cast<int64_t>(static_cast<double>(dfsum) + cur->parmrecs[q].df);
      }
      row.df = nent > 0 ? static_cast<double>(dfsum / nent) : 0.0;
      row.fsrsq = ombmissing();
      row.flag = 1;
      row.tvalue = ombmissing();
      // t wherever the quotient is a double, however small the error
      const double se = row.stderr_;
      if (row.df > 0.0 && se > 0.0 && !ombismissing(row.estimate) &&
          (se >= 1.0 || std::fabs(row.estimate) < se * 1.7976931348623157e308))
        row.tvalue = row.estimate / se;
    }
    // ---- 7: keep the rows; the names and covariance when output is asked for
    rec->rows = rows;
    const OmbStmtNode* node = rec->node;
    const bool wantout = node->outopts[0] == 1 || node->outopts[1] == 1 || node->outopts[2] == 1;
    if (wantout) {
      rec->exprnames = names;
      const size_t n = static_cast<size_t>(k) * (k + 1) / 2;
      rec->cov = static_cast<double*>(ombpoolalloc(pool, sizeof(double) * n, model));
      if (rec->cov != nullptr)
        for (int32_t i = 0; i < k; ++i)
          for (int32_t m = i; m < k; ++m)
            rec->cov[dlapackidx(m, i)] = ombismissing(rows[i].estimate) || ombismissing(rows[m].estimate)
                                             ? ombmissing()
                                             : unscaled(kmat, scale, m, i);
    }
    if (out != nullptr && out->est != nullptr) {
      OutEstStmt& e = out->est[shown++];
      e.exprs = &rec->exprlist;
      e.rows = rec->rows;
      e.count = k;
      e.labels = reinterpret_cast<const OutNameOverride*>(node->labels);
      e.cov = rec->cov;
      e.wantcov = node->outopts[0];
      e.wantcorr = node->outopts[1];
      e.number = rec->number;
    }
  }
  if (out != nullptr) out->nest = shown;
  if (FitOutInfo* info = fstoutinfo(ctx); info != nullptr && out != nullptr) {
    info->nestimates = out->nest;
    info->estimates = out->est;
  }
}

// ---------------------------------------------------------------------------
// TEST
// ---------------------------------------------------------------------------
int32_t fstwaldtest(OmbThreadCtx* ctx, FstStmt* rec) {
  OmbModel* model = ctx->model;
  FitThreadAcc* acc = workeracc(ctx);
  const int32_t k = rec->values.nexprs;
  const int32_t p = currentcount(ctx);
  // ---- 1: the covariance kept for the results
  savecovariance(ctx, acc);
  // ---- 3: the restrictions and their derivatives at the estimates
  rec->wald = ombmissing();
  if (!evaluate(ctx, kFstStmtTest)) return 2;
  // ---- 4: K = G V G'
  const Linearized lin = linearize(ctx, *rec);
  std::vector<double> kmat, scale;
  std::string flags;
  deltacov(lin, acc->pmat, acc->status, p, &kmat, &scale, &flags);
  // ---- 5: a restriction that cannot be formed: one on a parameter the fit
  // did not estimate, or one whose value or derivatives a double does not
  // hold.  Neither makes the restrictions dependent: the degrees of freedom
  // stay k, and the warning says why.
  if (flags.find('0') != std::string::npos || std::any_of(scale.begin(), scale.end(), [](double c) { return ombismissing(c); }) ||
      !std::all_of(lin.value.begin(), lin.value.end(), [](double v) { return std::isfinite(v); })) {
    const ZvStmtValues& v = rec->values;
    const ZvSymbol* dropped = nullptr;
    for (size_t e = 0; e < lin.parm.size() && dropped == nullptr; ++e) {
      const int32_t q = lin.parm[e];
      const double d = lin.deriv[e];
      if (ombismissing(d) || d == 0.0 || (q >= 0 && (acc->status == nullptr || acc->status[q] != '0'))) continue;
      const int32_t j = v.entryparams[e];
      if (j >= 0 && static_cast<uint32_t>(j) < v.params.count) dropped = v.params.items[j];
    }
    auto* msgs = static_cast<ZvMessages*>(model->msgs);
    if (dropped != nullptr)
      ombmsg(msgs, kZvLevelWarning, kFstMsgTestDropped, static_cast<int32_t>(rec->namelen), rec->name,
             static_cast<int32_t>(dropped->namelen), dropped->name);
    else
      ombmsg(msgs, kZvLevelWarning, kFstMsgTestRange, static_cast<int32_t>(rec->namelen), rec->name);
    fstaddwarning(model->runopts);
    rec->walddf = k;
    return 1;
  }
  // ---- 6: a restriction covariance negligible beside V; the sum a of |K|
  // is kept as its logarithm, log(A) + 2 log(cmax), so that it neither
  // overflows nor underflows
  double cmax = 0.0;
  for (const double c : scale) cmax = std::max(cmax, c);
  double asum = 0.0;
  for (int32_t i = 0; i < k && cmax > 0.0; ++i)
    for (int32_t m = i; m < k; ++m)
      asum += std::fabs(kmat[dlapackidx(m, i)]) * (scale[static_cast<size_t>(m)] / cmax) *
              (scale[static_cast<size_t>(i)] / cmax);
  const double loga = asum > 0.0 ? std::log(asum) + 2.0 * std::log(cmax) : -HUGE_VAL;
  double b = 0.0;
  const int32_t* inv = rec->values.involvement;
  std::vector<char> involved(static_cast<size_t>(std::max(p, 1)), 0);
  for (int32_t e = 0; e < static_cast<int32_t>(lin.parm.size()); ++e)
    if (lin.parm[e] >= 0 && inv != nullptr && inv[rec->values.entryparams[e]] != 0) involved[lin.parm[e]] = 1;
  for (int32_t i = 0; i < p && acc->pmat != nullptr; ++i)
    for (int32_t j = i; j < p; ++j)
      if (involved[i] && involved[j]) b += std::fabs(acc->pmat[dlapackidx(i, j)]);
  double r = 0.0;
  for (int32_t i = 0; i < k; ++i) {
    if (std::fabs(lin.value[i]) > kCubeRoot) {
      r = kCubeRoot;
      break;
    }
    r += lin.value[i] * lin.value[i];
  }
  // B carries the units of the parameters squared, A and R those of the
  // restrictions: B is taken in the involved parameters' own units (their
  // largest estimate or standard error), so that the judgement does not
  // change with the units of the data.  Parameters below 1 keep B as it is.
  double unit = 1.0;
  if (p > 0 && acc->pmat != nullptr) {
    std::vector<double> x(static_cast<size_t>(p), 0.0);
    fitgetparms(ctx, p, x.data());
    for (int32_t i = 0; i < p; ++i) {
      if (!involved[i]) continue;
      const double v = acc->pmat[dlapackidx(i, i)];
      if (std::isfinite(x[i])) unit = std::max(unit, std::fabs(x[i]));
      if (!ombismissing(v) && v > 0.0 && std::isfinite(v)) unit = std::max(unit, std::sqrt(v));
    }
  }
  if (b > 0.0 && r > 0.0 && logmag(b) - 2.0 * logmag(unit) + logmag(kEps) + logmag(r) > loga) {
    rec->wald = rec->waldp = rec->walddf = 0.0;
    return 0;
  }
  // ---- 7: the restriction values as the border row, each over its scale
  // (r' K^-1 r = (C^-1 r)' Q^-1 (C^-1 r) with C the scales)
  // A restriction covariance negligible beside the restriction values is
  // judged in that scaled form, each restriction against its own scale, so
  // that multiplying a restriction by any representable constant changes
  // nothing: the sum of the scaled values |r_i| / c_i against the sum of |Q|.
  double s = 0.0, qsum = 0.0;
  for (int32_t i = 0; i < k; ++i) {
    const double c = scale[static_cast<size_t>(i)];
    kmat[dlapackidx(k, i)] = c > 0.0 ? lin.value[i] / c : lin.value[i];
    s += std::fabs(kmat[dlapackidx(k, i)]);
    for (int32_t m = i; m < k; ++m) qsum += std::fabs(kmat[dlapackidx(m, i)]);
  }
  kmat[dlapackidx(k, k)] = 0.0;
  if (s > 0.0 && s * kTiny > qsum) {
    rec->wald = rec->waldp = rec->walddf = 0.0;
    return 0;
  }
  // ---- 8: sweep the restriction block; r' K^-1 r is left in the corner
  if (acc->packinv == nullptr || acc->packinv->capacity < k + 1) {
    const OmbMethodOptions* mo = model->methodopts;
    const int32_t svd = mo != nullptr && (mo->svdflag != 0 || mo->svdflag2 != 0) ? 1 : 0;
    acc->packinv = dlapackinvnew(static_cast<ZvPool*>(ctx->pool), std::max(k + 1, 1), 0, nullptr, svd);
    if (acc->packinv == nullptr) return 1;
  }
  DlaPackInv* ws = acc->packinv;
  std::memset(ws->flags, '0', static_cast<size_t>(k + 1));
  ws->options[0] = 'z';
  const int32_t swept = dlapackinv(kmat.data(), nullptr, k, k + 1, ws);
  ws->options[0] = ' ';
  if (swept != 0) {
    rec->walddf = k;  // refused, not found dependent
    return 1;
  }
  const double stat = -kmat[dlapackidx(k, k)];
  // ---- 9: degrees of freedom and p-value
  int32_t df = 0;
  for (int32_t i = 0; i < k; ++i) df += ws->flags[i] == '1';
  if (df == 0) return 1;
  rec->wald = stat;
  rec->walddf = df;
  rec->waldp = stat == 0.0 ? 1.0 : prbchiupper(stat, df);
  return 0;
}

// ---------------------------------------------------------------------------
// L.R. and L.M.: the fit refitted with the statement's restrictions added as
// constraints of the optimizer, then everything put back
// ---------------------------------------------------------------------------

namespace {

constexpr double kFailedStat = -99.0;  // a refit that failed or cannot be normalised

// An alternating stage (weighted mean solves with maximum-likelihood runs of
// the variance model between them) shows its variance parameters behind the
// mean ones once it is done: the mean problem's list then runs on over them.
// A restricted refit solves the mean problem again, with the variance
// parameters held at their estimates (the weights of the stage's last mean
// solve), so for the refit's duration the mean problem is its own again:
// its parameters are the ones the optimizer moves, and its objective (the
// weighted residual sum) is the one the statistics compare.
class MeanProblemScope {
 public:
  explicit MeanProblemScope(OmbThreadCtx* ctx) {
    auto* cur = static_cast<FitProblem*>(ctx->curproblem);
    shown_ = cur != nullptr ? cur->nparms : 0;
    const FitProblem& vm = ctx->problems[kProbVariance];
    const int32_t q = vm.nparms;
    if (cur != &ctx->problems[kProbMain] || ctx->vareqs == 0 || q < 1 || cur->nparms < q ||
        cur->parms.items == nullptr || vm.parms.items == nullptr || static_cast<int32_t>(cur->parms.count) != cur->nparms)
      return;
    const int32_t p = cur->nparms - q;
    for (int32_t i = 0; i < q; ++i)
      if (cur->parms.items[p + i] != vm.parms.items[i]) return;
    prob_ = cur;
    cur->nparms = p;
    cur->parms.count = static_cast<uint32_t>(p);
  }
  ~MeanProblemScope() {
    if (prob_ == nullptr) return;
    prob_->nparms = shown_;
    prob_->parms.count = static_cast<uint32_t>(shown_);
  }
  MeanProblemScope(const MeanProblemScope&) = delete;
  MeanProblemScope& operator=(const MeanProblemScope&) = delete;
  // The parameters the stage reports, variance parameters included: those
  // its error degrees of freedom are counted against.
  int32_t shown() const { return shown_; }

 private:
  FitProblem* prob_ = nullptr;
  int32_t shown_ = 0;
};

// What a refit changes and puts back.
struct RefitSave {
  std::vector<double> parms;   // parameter values (L.R. only)
  std::vector<double> s, scopy, v, a;
  double objective = 0.0;
  double loglik = 0.0;         // the likelihood methods' objective
  double rfxobjective = 0.0;   // the random-effects objective
  char vardef[8] = {};
  std::vector<double> ssaved;  // the S of the equation-specific instrument sweep
  int32_t code = 0;
  bool leastsq = false;        // "OLS" or "2SLS": the F-type forms
  bool twostage = false;       // "2SLS": its objective is the projected sum of squares
  bool several = false;        // "OLS" or "2SLS" of several equations: each weighed by its own variance
  double residuals = 0.0;      // the residuals the F-type forms count: the observations of every equation
  double weights = 0.0;        // the weights of those residuals, summed likewise
  double nused = 0.0;          // the objective's divisor (the observations used)
};

std::vector<double> copyof(const double* p, int64_t bytes) {
  if (p == nullptr || bytes <= 0) return {};
  return std::vector<double>(p, p + bytes / static_cast<int64_t>(sizeof(double)));
}

void putback(double* p, const std::vector<double>& v) {
  if (p != nullptr && !v.empty()) std::memcpy(p, v.data(), v.size() * sizeof(double));
}

int32_t activerows(OmbThreadCtx* ctx) {
  const int32_t rows = fitoptnrows(ctx);
  int32_t n = 0;
  for (int32_t i = 0; i < rows; ++i) n += fitoptconstatus(ctx, i) == '1' ? 1 : 0;
  return n;
}

// The variances by which a refit of several separately estimated equations
// weighs them: each equation's own from s (packed, the S the covariance of
// the estimates was formed with) when the statement's restrictions involve
// its parameters.  The others keep their
// estimates under the restrictions whatever their weight (no parameter is
// shared), so theirs only need to be harmless: an equation that fits exactly
// has a variance at the level of rounding, whose inverse would make the
// rounding of its residuals swamp the refit.  Theirs is therefore not taken
// below the smallest variance of the involved equations.
std::vector<double> refitvariances(const OmbThreadCtx* ctx, const double* s, const FitProblem& prob,
                                   const FstStmt& rec) {
  const int32_t neqs = static_cast<int32_t>(prob.resfns.count);
  std::vector<double> var(static_cast<size_t>(neqs));
  std::vector<char> involved(static_cast<size_t>(neqs), 0);
  const ZvStmtValues& v = rec.values;
  for (int32_t e = 0; e < neqs; ++e) {
    var[static_cast<size_t>(e)] = s[ombsidx(ctx, e, e)];
    const FitEqRec* eq = prob.eqrecs != nullptr ? &prob.eqrecs[e] : nullptr;
    for (uint32_t q = 0; q < v.params.count && v.involvement != nullptr; ++q) {
      if (v.involvement[q] == 0) continue;
      // Without equation records nothing tells the equations apart: all count as involved.
      bool uses = eq == nullptr;
      for (int32_t k = 0; !uses && eq->entries != nullptr && k < eq->nentries; ++k)
        uses = eq->entries[k].parm == v.params.items[q];
      if (uses) involved[static_cast<size_t>(e)] = 1;
    }
  }
  double smallest = HUGE_VAL;
  for (int32_t e = 0; e < neqs; ++e)
    if (involved[static_cast<size_t>(e)] && var[static_cast<size_t>(e)] > 0.0)
      smallest = std::min(smallest, var[static_cast<size_t>(e)]);
  if (smallest == HUGE_VAL) return var;
  for (int32_t e = 0; e < neqs; ++e)
    if (!involved[static_cast<size_t>(e)]) var[static_cast<size_t>(e)] = std::max(var[static_cast<size_t>(e)], smallest);
  return var;
}

// Whether an active constraint row ties equations together: a restriction
// whose terms take parameters of two or more equations makes their
// estimates minimize the pooled sum of squares, as a shared parameter does.
bool tiesequations(OmbThreadCtx* ctx, const FitProblem& prob) {
  const int32_t neqs = static_cast<int32_t>(prob.resfns.count);
  if (prob.eqrecs == nullptr || neqs < 2 || prob.parms.items == nullptr) return false;
  // The equations each parameter enters, as a bit set by equation.
  std::vector<std::vector<char>> uses(static_cast<size_t>(prob.nparms), std::vector<char>(static_cast<size_t>(neqs), 0));
  for (int32_t j = 0; j < prob.nparms && j < static_cast<int32_t>(prob.parms.count); ++j)
    for (int32_t e = 0; e < neqs; ++e) {
      const FitEqRec& eq = prob.eqrecs[e];
      for (int32_t k = 0; eq.entries != nullptr && k < eq.nentries; ++k)
        if (eq.entries[k].parm == prob.parms.items[j]) uses[static_cast<size_t>(j)][static_cast<size_t>(e)] = 1;
    }
  const int32_t rows = fitoptnrows(ctx);
  for (int32_t i = 0; i < rows; ++i) {
    if (fitoptconstatus(ctx, i) != '1') continue;
    std::vector<char> touched(static_cast<size_t>(neqs), 0);
    for (int32_t j = 0; j < prob.nparms; ++j) {
      if (fitoptconcoef(ctx, i, j) == 0.0) continue;
      for (int32_t e = 0; e < neqs; ++e) touched[static_cast<size_t>(e)] |= uses[static_cast<size_t>(j)][static_cast<size_t>(e)];
    }
    if (std::count(touched.begin(), touched.end(), char{1}) > 1) return true;
  }
  return false;
}

// The residuals that the pooled sums of squares of least squares and 2SLS
// hold: the observations used by each equation, summed over the equations.
double residualcount(OmbThreadCtx* ctx, int32_t neqs) {
  const FitThreadAcc* acc = workeracc(ctx);
  const bool pereq = ctx->model->runopts->pereqmissing != 0;
  double n = 0.0;
  for (int32_t e = 0; e < std::max(neqs, 1); ++e)
    n += static_cast<double>(acc->used) - (pereq && acc->eqcounts != nullptr && e < neqs ? acc->eqcounts[e] : 0);
  return n;
}

// The weights of the residuals that residualcount counts, summed likewise:
// each equation's weight total (its own under MISSING=PAIRWISE).
double residualweights(OmbThreadCtx* ctx, int32_t neqs) {
  const FitThreadAcc* acc = workeracc(ctx);
  const bool pereq = ctx->model->runopts->pereqmissing != 0;
  double w = 0.0;
  for (int32_t e = 0; e < std::max(neqs, 1); ++e)
    w += pereq && acc->eqsums != nullptr && e < neqs ? acc->eqsums[e] : acc->weighttotal;
  return w;
}

// The divisor of the least-squares and instrumental objectives: the
// observations used, less under MISSING=PAIRWISE the mean over the equations
// of the observations each one dropped.  The objective times it is the
// weighted residual sum itself, what the statistics compare.
double objectivecount(OmbThreadCtx* ctx) { return fitnusedadj(workeracc(ctx), fitcurproblem(ctx)); }

// Saves what the refit changes, puts the likelihood methods on VARDEF=N and
// makes the objective's S the inverse of the estimated S (for least squares
// and 2SLS of several equations, the diagonal S of refitvariances for the
// restrictions of rec).  The unrestricted
// objective is then evaluated again on that S, so that the restricted and
// unrestricted values are on the same footing.
void refitsetup(OmbThreadCtx* ctx, const FstStmt* rec, RefitSave* sv, bool keepparms) {
  FitThreadAcc* acc = workeracc(ctx);
  const FitProblem* cur = static_cast<const FitProblem*>(ctx->curproblem);
  const int32_t p = cur != nullptr ? cur->nparms : 0;
  if (keepparms && p > 0) {
    sv->parms.resize(static_cast<size_t>(p));
    fitgetparms(ctx, p, sv->parms.data());
  }
  sv->objective = acc->objective;
  sv->loglik = acc->loglik;
  sv->rfxobjective = acc->rfxobjective;
  sv->s = copyof(ctx->s, ctx->ressize);
  sv->scopy = copyof(ctx->scopy, ctx->ressize);
  sv->v = copyof(acc->pmat, ctx->phsize);
  sv->a = copyof(acc->amat, ctx->phsize);
  std::memcpy(sv->vardef, ctx->vardef, sizeof sv->vardef);
  sv->code = static_cast<int32_t>(ctx->methodcode);
  sv->leastsq = std::strncmp(ctx->stagename, "OLS", 3) == 0 && (ctx->stagename[3] == ' ' || ctx->stagename[3] == 0);
  sv->twostage = std::strncmp(ctx->stagename, "2SLS", 4) == 0 && (ctx->stagename[4] == ' ' || ctx->stagename[4] == 0);
  sv->leastsq = sv->leastsq || sv->twostage;
  if (sv->code >= 3) std::memcpy(ctx->vardef, "N      ", 8);
  // Least squares and 2SLS estimate each equation on its own, but a test
  // that touches one equation of several, or ties equations together, must
  // compare sums of squares whose error variances differ.  Pooled as they
  // stand (the stage's S is the identity) the equation with the largest
  // variance swamps the others and the statistic is not chi-square.  The
  // refit weighs each equation by the inverse of its own variance as the
  // stage estimated it, the diagonal of the S that the covariance of the
  // estimates was formed with: the restricted fit is then generalized least
  // squares on a diagonal S, and its change in the objective is the
  // likelihood-ratio statistic itself, as it is for seemingly unrelated
  // regressions.  One equation keeps the F-type forms (the weight is then a
  // scale that they divide out).  So do equations that share a parameter
  // or that a restriction ties together: their estimates minimize the
  // pooled sum, not the weighted one.  The F-type forms then take that sum
  // over the residuals of every equation, its error degrees of freedom those
  // residuals less the parameters estimated.
  const int32_t neqs = cur != nullptr ? static_cast<int32_t>(cur->resfns.count) : 0;
  sv->several = sv->leastsq && neqs > 1 && ctx->gmm == 0 && ctx->singleeq != 0 && ctx->shared == 0 &&
                ctx->s != nullptr && ctx->scopy != nullptr && ctx->ressize > 0 && !tiesequations(ctx, *cur);
  sv->nused = objectivecount(ctx);
  sv->residuals = sv->leastsq && !sv->several && ctx->gmm == 0 ? residualcount(ctx, neqs)
                                                               : sv->nused;
  sv->weights = sv->leastsq && !sv->several && ctx->gmm == 0 ? residualweights(ctx, neqs) : sv->residuals;
  if (sv->several) {
    // The covariance of the estimates was formed with the S the stage
    // estimated (ctx->s), or with the one SDATA= gave it (the stage's own).
    const bool given = ctx->model->datadescs != nullptr && ctx->model->datadescs[kDescSData] != nullptr;
    const std::vector<double> weights = refitvariances(ctx, given ? ctx->scopy : ctx->s, *cur, *rec);
    for (int32_t e = 0; e < neqs; ++e) ctx->s[ombsidx(ctx, e, e)] = weights[static_cast<size_t>(e)];
    // With instruments of each equation the weights enter through the
    // instrument blocks, which read the kept S.
    if (ctx->model->runopts->eqinstchain != nullptr && ctx->ssaved != nullptr && ctx->ssaved != ctx->s) {
      sv->ssaved = copyof(ctx->ssaved, ctx->ressize);
      std::memcpy(ctx->ssaved, ctx->s, static_cast<size_t>(ctx->ressize));
    }
    fstsinverse(ctx, ctx->s, 1, 0);
  } else if (ctx->s != nullptr && ctx->scopy != nullptr && ctx->ressize > 0) {
    std::memcpy(ctx->s, ctx->scopy, static_cast<size_t>(ctx->ressize));
    fstsinverse(ctx, ctx->s, static_cast<uint32_t>(ctx->singleeq), 0);
  }
  // One evaluation at the estimates, for every method: the least-squares
  // objective takes the S just put in place, and the program takes up the
  // estimates that the results output handed it as value records (it does so
  // at the next fresh instance, which must not be the refit's first
  // evaluation: that would undo the restricted start).
  fitobjective(ctx);
}

// Puts back S, V, VARDEF= (and the parameters when they were kept).
void refitrestore(OmbThreadCtx* ctx, const RefitSave& sv) {
  FitThreadAcc* acc = workeracc(ctx);
  putback(ctx->s, sv.s);
  putback(ctx->scopy, sv.scopy);
  putback(ctx->ssaved, sv.ssaved);
  putback(acc->pmat, sv.v);
  putback(acc->amat, sv.a);
  std::memcpy(ctx->vardef, sv.vardef, sizeof sv.vardef);
  acc->loglik = sv.loglik;
  acc->rfxobjective = sv.rfxobjective;
  if (!sv.parms.empty()) {
    fitputparms(ctx, sv.parms.data());
    auto* cur = static_cast<FitProblem*>(ctx->curproblem);
    for (int32_t k = 0; cur != nullptr && cur->parmrecs != nullptr && k < cur->nparms; ++k)
      cur->parmrecs[k].start = sv.parms[static_cast<size_t>(k)];
  }
}

// The unrestricted or restricted value the statistics compare: the
// likelihood methods' negative log-likelihood (their objective word holds the
// gradient norm once a solve is done), the random-effects stage's negative
// marginal log-likelihood (kept in a word of its own: its likelihood word is
// never written, so comparing it would give every test a statistic of 0),
// half the weighted residual sum of the others.
double refitvalue(OmbThreadCtx* ctx, int32_t code) {
  FitThreadAcc* acc = workeracc(ctx);
  if (code == kFitCodeRfx) return acc->rfxobjective;
  if (code >= 3) return acc->loglik;
  return 0.5 * acc->objective * objectivecount(ctx);
}

// The F-type forms scale the change in the objective by the residual
// variance.  The objective of least squares is the residuals' sum of squares
// itself; that of two-stage least squares is only their part in the span of
// the instruments (nearly 0 when the equations are nearly just identified),
// so its forms take the residuals' own sum of squares, weighted across the
// equations as the objective weighs them: this is the factor that turns the
// objective into that sum at the point last evaluated (1 for least squares,
// and when either sum is not positive).
double residualfactor(OmbThreadCtx* ctx, const RefitSave& sv) {
  if (!sv.twostage || sv.several || sv.code != kFitCodeInst || ctx->gmm != 0) return 1.0;
  const FitThreadAcc* acc = workeracc(ctx);
  const auto* prob = static_cast<const FitProblem*>(ctx->curproblem);
  if (prob == nullptr || acc->resxpx == nullptr || acc->xpx == nullptr || ctx->s == nullptr) return 1.0;
  const bool ones = ctx->model->runopts->eqinstchain != nullptr;
  const int64_t base = prob->rescolstart;
  double own = 0.0, projected = 0.0;
  for (int32_t e = 0; e < static_cast<int32_t>(prob->resfns.count); ++e) {
    const double weight = ones ? 1.0 : ctx->s[ombsidx(ctx, e, e)];
    own += weight * acc->resxpx[ombsidx(ctx, e, e)];
    const FitEqXp* byeq = prob->eqxp != nullptr && prob->eqxp->ninst > 0 ? prob->eqxp : nullptr;
    projected += weight * (byeq != nullptr ? fiteqxpat(*byeq, acc->xpx, e, fiteqxpres(*byeq, e), fiteqxpres(*byeq, e))
                                           : acc->xpx[dlapackidx(base + e, base + e)]);
  }
  return own > 0.0 && projected > 0.0 ? own / projected : 1.0;
}

// The F-type forms divide the sum of squares as VARDEF= divides it for the
// standard errors (the observations less the parameters estimated by
// default; their weights under WGT and WDF), so that for a linear model the
// likelihood ratio is the Wald statistic under every VARDEF=, and integer
// weights count as rows written that many times.  The n R-square form of
// L.M. counts the observations as that divisor does: their weights under
// WGT and WDF.
double errordivisor(const RefitSave& sv, double p) { return ombvardef(sv.vardef, sv.residuals, p, sv.weights); }
double observations(const RefitSave& sv) { return ombvardef(sv.vardef, sv.residuals, 0.0, sv.weights); }

// Bordered packed Hessian of order p + 1 of a general likelihood at x (the
// parameters' values, left there on return) by central differences of its
// analytic gradient.  False when an evaluation fails.
bool likhessian(OmbThreadCtx* ctx, const std::vector<double>& x, std::vector<double>* h) {
  FitThreadAcc* acc = workeracc(ctx);
  const int32_t p = static_cast<int32_t>(x.size());
  h->assign(static_cast<size_t>(p + 1) * (p + 2) / 2, 0.0);
  std::vector<double> at = x, up(static_cast<size_t>(p)), down(static_cast<size_t>(p));
  auto gradient = [&](std::vector<double>* g) {
    fitputparms(ctx, at.data());
    if (fitobjective(ctx) != 0 || acc->likgrad == nullptr) return false;
    std::copy(acc->likgrad, acc->likgrad + p, g->begin());
    return true;
  };
  bool ok = true;
  for (int32_t i = 0; i < p && ok; ++i) {
    const double step = 1e-5 * std::max(1.0, std::fabs(x[i]));
    at[i] = x[i] + step;
    ok = gradient(&up);
    at[i] = x[i] - step;
    ok = ok && gradient(&down);
    at[i] = x[i];
    // Row i's differences give (i, j) and, averaged with row j's, (j, i).
    for (int32_t j = 0; j < p && ok; ++j) (*h)[dlapackidx(i, j)] += (j == i ? 1.0 : 0.5) * (up[j] - down[j]) / (2.0 * step);
  }
  fitputparms(ctx, x.data());
  return ok && fitobjective(ctx) == 0;
}

// The active rows after a refit: those of the statement's restrictions,
// which the refit added, and the others, active before it.
struct RefitRows {
  std::vector<int32_t> added, kept;
};

RefitRows splitrows(OmbThreadCtx* ctx, const FstStmt& rec, int32_t before) {
  RefitRows out;
  const int32_t rows = fitoptnrows(ctx);
  const ZvStmtValues& v = rec.values;
  for (int32_t i = 0; i < rows; ++i) {
    if (fitoptconstatus(ctx, i) != '1') continue;
    const void* name = fitoptconname(ctx, i);
    bool own = false;
    for (int32_t k = 0; k < v.nexprs && v.values != nullptr && !own; ++k) own = name != nullptr && name == v.values[k];
    (own ? out.added : out.kept).push_back(i);
  }
  // A back end that names no rows: the statement's rows follow the others.
  if (out.added.empty()) {
    out.added.clear();
    out.kept.clear();
    for (int32_t i = 0, a = 0; i < rows; ++i) {
      if (fitoptconstatus(ctx, i) != '1') continue;
      (a++ < before ? out.kept : out.added).push_back(i);
    }
  }
  return out;
}

// g' Z (Z'HZ)^-1 Z' g, Z a basis of the directions that the kept active rows
// leave free: the rows hold parameters fixed (or tie them together), so the
// curvature that counts is the one along the free directions only, as in the
// model with the fixed values written in.  Formed as g'x from the bordered
// system [H A'; A 0] [x; y] = [g; 0], A the kept rows' coefficients, by
// sweeps: H + c A'A in place of H (which moves y, not x, since Ax = 0) is
// regular wherever Z'HZ is, so its pivots are swept one at a time as the
// fit's covariance takes them, then the rows of A, whose pivots are
// negative; the corner left is -g'x.  A direction that the rows leave free
// and the data do not determine (a regressor that is a combination of
// others beside a restriction that does not touch them) is a pivot the
// sweep cannot take: its parameter is held, as the fit holds it at its
// value, and g, the restricted fit's gradient, has no part along it.  H is
// packed of order p + 1 (its border row is not read).  -99 when the rows
// cannot be swept.
double boundedquad(OmbThreadCtx* ctx, const std::vector<double>& h, const std::vector<double>& g,
                   const std::vector<int32_t>& kept) {
  const int32_t p = static_cast<int32_t>(g.size());
  const int32_t m = static_cast<int32_t>(kept.size());
  const int32_t order = p + m + 1;
  std::vector<double> a(static_cast<size_t>(dlapackidx(order - 1, order - 1)) + 1, 0.0);
  double trace = 0.0, rowsq = 0.0;
  for (int32_t i = 0; i < p; ++i) {
    for (int32_t j = 0; j <= i; ++j) a[dlapackidx(i, j)] = h[dlapackidx(i, j)];
    trace += std::fabs(h[dlapackidx(i, i)]);
    a[dlapackidx(p + m, i)] = g[static_cast<size_t>(i)];
  }
  for (int32_t r = 0; r < m; ++r)
    for (int32_t j = 0; j < p; ++j) {
      const double c = fitoptconcoef(ctx, kept[static_cast<size_t>(r)], j);
      a[dlapackidx(p + r, j)] = c;
      rowsq += c * c;
    }
  const double shift = rowsq > 0.0 && trace > 0.0 ? trace / rowsq : 0.0;
  for (int32_t r = 0; r < m && shift != 0.0; ++r)
    for (int32_t i = 0; i < p; ++i)
      for (int32_t j = 0; j <= i; ++j) a[dlapackidx(i, j)] += shift * a[dlapackidx(p + r, i)] * a[dlapackidx(p + r, j)];
  auto* pool = static_cast<ZvPool*>(ctx->pool);
  DlaPackInv* ws = dlapackinvnew(pool, order, 0, nullptr, 0);
  if (ws == nullptr) return kFailedStat;
  double stat = kFailedStat;
  std::memset(ws->flags, '0', static_cast<size_t>(order));
  if (dlapackinv(a.data(), nullptr, p, order, ws) == 0) {
    std::vector<char> rows(static_cast<size_t>(p + m), '2');
    std::fill(rows.begin() + p, rows.end(), '1');
    std::memset(ws->flags, '0', static_cast<size_t>(order));
    const double tol = ws->tol;
    ws->tol = -tol;
    const bool swept = dlapackinv(a.data(), rows.data(), p + m, order, ws) == 0;
    ws->tol = tol;
    bool all = swept;
    for (int32_t r = 0; r < m && all; ++r) all = ws->flags[p + r] == '1';
    if (all) stat = std::fabs(a[dlapackidx(p + m, p + m)]);
  }
  dlapackinvfree(pool, ws);
  return stat;
}

// L.M. statistic at the restricted estimates: with g = -sum over the rows the
// refit added of coef(i, .) * multiplier(i), the statistic is g' H^-1 g, H the
// Hessian approximation the refit left; least squares divide it by the
// restricted objective.
void lmfromrefit(OmbThreadCtx* ctx, FstStmt* rec, int32_t before, int32_t after, const double* mult,
                 const RefitSave& sv) {
  FitThreadAcc* acc = workeracc(ctx);
  const FitProblem* cur = static_cast<const FitProblem*>(ctx->curproblem);
  const int32_t p = cur != nullptr ? cur->nparms : 0;
  const int32_t df = after - before;
  rec->lmdf = df;
  if (acc->pmat == nullptr || p < 1 || mult == nullptr || df < 1) {
    rec->lm = kFailedStat;
    rec->lmp = ombmissing();
    return;
  }
  // The likelihood methods keep no second derivatives of their own while they
  // solve (the optimizer updates its matrix by secants): the Hessian
  // approximation is formed at the restricted estimates, by full information
  // maximum likelihood's own method, for a general likelihood by central
  // differences of its gradient.
  std::vector<double> h;
  if (sv.code == kFitCodeFiml || sv.code == kFitCodeLik) {
    std::vector<double> x(static_cast<size_t>(p));
    fitgetparms(ctx, p, x.data());
    fitputparms(ctx, x.data());
    const bool formed = sv.code == kFitCodeFiml ? fitobjective(ctx) == 0 && fitgradient(ctx) == 0
                                                 : likhessian(ctx, x, &h);
    if (!formed) {
      rec->lm = kFailedStat;
      rec->lmp = ombmissing();
      return;
    }
  }
  if (h.empty()) h.assign(acc->pmat, acc->pmat + static_cast<size_t>(p + 1) * (p + 2) / 2);
  h[dlapackidx(p, p)] = 0.0;
  // The active rows split into those the refit added (the statement's own)
  // and those active before it (restrictions, bounds at their limits).  The
  // multipliers are indexed by row.
  const RefitRows split = splitrows(ctx, *rec, before);
  std::vector<double> g(static_cast<size_t>(p), 0.0);
  for (int32_t j = 0; j < p; ++j) {
    for (int32_t i : split.added) g[static_cast<size_t>(j)] -= fitoptconcoef(ctx, i, j) * mult[i];
    h[dlapackidx(p, j)] = g[static_cast<size_t>(j)];
  }
  double stat = kFailedStat;
  if (!split.kept.empty()) {
    stat = boundedquad(ctx, h, g, split.kept);
  } else if (DlaPackInv* ws = dlapackinvnew(static_cast<ZvPool*>(ctx->pool), p + 1, 0, nullptr, 0); ws != nullptr) {
    std::memset(ws->flags, '0', static_cast<size_t>(p + 1));
    if (dlapackinv(h.data(), nullptr, p, p + 1, ws) == 0) stat = std::fabs(h[dlapackidx(p, p)]);
    dlapackinvfree(static_cast<ZvPool*>(ctx->pool), ws);
  }
  if (stat != kFailedStat && sv.code < 3) {
    if (!(acc->objective > 0.0)) stat = kFailedStat;
    else if (sv.leastsq && !sv.several)
      stat *= observations(sv) / (acc->objective * sv.nused * residualfactor(ctx, sv));
  }
  rec->lm = stat;
  rec->lmp = stat == 0.0 ? 1.0 : stat > 0.0 ? prbchiupper(stat, df) : ombmissing();
}

// The restricted refit itself: -1 failed (reported), -2 the optimizer
// takes no sub-problem, 0 solved, 1 the optimizer gave up.  before/after: active constraint rows around it;
// mult: the multipliers of the active rows.
int32_t refitsolve(OmbThreadCtx* ctx, FstStmt* rec, int32_t* before, int32_t* after, const double** mult) {
  // A back end without sub-problems that the built-in optimizer could not
  // stand in for cannot refit.
  if (ctx->opt == nullptr || ctx->opt->push == nullptr || ctx->opt->pop == nullptr) return -2;
  *before = activerows(ctx);
  fitoptpush(ctx, rec);
  if (ctx->keptopt == nullptr) return -1;
  const int32_t r = fitoptsolve(ctx);
  if (r < 0) {
    ombmsg(static_cast<ZvMessages*>(ctx->model->msgs), kZvLevelError, kFstMsgTestRefit, -r);
    ombseterror(ctx->model->runopts);
    return -1;
  }
  if (r > 0) return 1;
  fitoptactmat(ctx, static_cast<uint8_t>(0));
  *mult = fitoptfactor(ctx);
  *after = activerows(ctx);
  return 0;
}

// A back end that takes no sub-problem (QUEM, which optimizes without
// constraints) has the restricted refits made by the built-in optimizer,
// bound to the problem for the refit's duration: the statistics are then
// those of the built-in optimizer's fit, whose estimates the back end's
// agree with to the convergence criterion.
class RefitOptimizer {
 public:
  explicit RefitOptimizer(OmbThreadCtx* ctx) : ctx_(ctx), handle_(fitoptrefitbegin(ctx)) {}
  ~RefitOptimizer() { fitoptrefitend(ctx_, handle_); }
  RefitOptimizer(const RefitOptimizer&) = delete;
  RefitOptimizer& operator=(const RefitOptimizer&) = delete;

 private:
  OmbThreadCtx* ctx_;
  void* handle_;
};

}  // namespace

void fstlrtest(OmbThreadCtx* ctx, FstStmt* rec, bool withlm) {
  FitThreadAcc* acc = workeracc(ctx);
  const MeanProblemScope mean(ctx);
  const RefitOptimizer builtin(ctx);
  RefitSave sv;
  // ---- 1, 2: set-up and the unrestricted value
  refitsetup(ctx, rec, &sv, true);
  const double u = refitvalue(ctx, sv.code);
  const double uresid = u * residualfactor(ctx, sv);  // the F-type form's denominator
  // A parameter that a restriction or an active bound holds fixed is not
  // estimated, nor is one the fit dropped (collinear, or a derivative that
  // is zero in every row used): the error degrees of freedom count only the
  // free ones.
  int32_t dropped = 0;
  const auto* cur = static_cast<const FitProblem*>(ctx->curproblem);
  if (cur != nullptr && ctx->accs[0].status != nullptr)
    for (int32_t k = 0; k < cur->nparms; ++k) dropped += ctx->accs[0].status[k] == '0';
  // ---- 3, 4: the restricted refit
  int32_t before = 0, after = 0;
  const double* mult = nullptr;
  const int32_t solved = refitsolve(ctx, rec, &before, &after, &mult);
  const double p = mean.shown() - before - dropped;
  if (solved == 1) {
    refitrestore(ctx, sv);
    if (ctx->keptopt != nullptr) fitoptpop(ctx);
    acc->objective = sv.objective;
    // A refit that stopped short of the restricted optimum gives neither
    // statistic: both are reported as failed, not as missing for some
    // other reason.
    rec->lr = kFailedStat;
    rec->lrp = ombmissing();
    rec->lrdf = 0;
    if (withlm) {
      rec->lm = kFailedStat;
      rec->lmp = ombmissing();
      rec->lmdf = 0;
    } else {
      rec->lm = rec->lmp = rec->lmdf = 0.0;
    }
    return;
  }
  // ---- 5: the restricted value
  bool failed = solved != 0;
  double r = 0.0;
  if (!failed) {
    if (sv.code >= 3) {
      r = refitvalue(ctx, sv.code);
    } else if (ombismissing(acc->objective) || !(std::fabs(acc->objective) < kHuge)) {
      failed = true;
    } else {
      r = refitvalue(ctx, sv.code);
    }
  }
  // ---- 7, 8: degrees of freedom and the statistic
  const int32_t df = after - before;
  rec->lrdf = df;
  if (failed || df < 1) {
    rec->lr = kFailedStat;
    rec->lrp = ombmissing();
  } else {
    const double divisor = errordivisor(sv, p);
    const double stat = sv.leastsq && !sv.several
                            ? (uresid > 0.0 && divisor > 0.0 ? (r - u) * divisor / uresid : kFailedStat)
                            : 2.0 * (r - u);
    if (stat == kFailedStat) {
      rec->lr = stat;
      rec->lrp = ombmissing();
    } else if (stat <= 0.0) {
      rec->lr = 0.0;
      rec->lrp = 1.0;
    } else {
      rec->lr = stat;
      rec->lrp = prbchiupper(stat, df);
    }
  }
  // ---- 9: L.M. from the same refit, then everything back
  if (withlm) {
    if (failed) {
      rec->lm = kFailedStat;
      rec->lmp = ombmissing();
      rec->lmdf = df;
    } else {
      lmfromrefit(ctx, rec, before, after, mult, sv);
    }
  }
  if (ctx->keptopt != nullptr) fitoptpop(ctx);
  refitrestore(ctx, sv);
  acc->objective = sv.objective;
}

int32_t fstlmtest(OmbThreadCtx* ctx, FstStmt* rec) {
  FitThreadAcc* acc = workeracc(ctx);
  const MeanProblemScope mean(ctx);
  const RefitOptimizer builtin(ctx);
  RefitSave sv;
  // The parameters are put back too: left at the restricted estimates they
  // would be the point of every later test and of the stage's outputs.
  refitsetup(ctx, rec, &sv, true);
  fitsetrefnused(acc, 1);
  fitsetrefnmiss(acc, 2147483647);
  int32_t before = 0, after = 0;
  const double* mult = nullptr;
  if (refitsolve(ctx, rec, &before, &after, &mult) != 0) {
    if (ctx->keptopt != nullptr) fitoptpop(ctx);
    refitrestore(ctx, sv);
    acc->objective = sv.objective;
    return 1;
  }
  lmfromrefit(ctx, rec, before, after, mult, sv);
  fitoptpop(ctx);
  refitrestore(ctx, sv);
  acc->objective = sv.objective;
  return 0;
}

namespace {

// Whether a TEST statement involves a parameter that the running stage holds
// fixed.  A least-squares or instrumental stage (not GMM) estimates the
// parameters on which its equations depend; the statement's parameters come
// from the full reference list, which also holds those of the variance model
// (estimated in a step of their own, or not at all when they share a
// parameter with the mean equations), of a likelihood, and the ones held out
// of the fit.  Such a parameter has no place in the stage's covariance of the
// estimates nor in a restricted refit, so none of the statement's tests can
// be formed.  Membership is looked up rather than marked on the symbols: the
// thread contexts of a run test their statements at the same time.
bool estimatedby(const FitProblem& prob, const ZvSymbol* sym) {
  bool listed = false;
  for (uint32_t j = 0; j < prob.parms.count && !listed; ++j) listed = prob.parms.items[j] == sym;
  if (!listed) return false;
  if (prob.eqrecs == nullptr) return true;  // no equation records: the list is all there is
  for (uint32_t e = 0; e < prob.resfns.count; ++e) {
    const FitEqRec& eq = prob.eqrecs[e];
    for (int32_t k = 0; eq.entries != nullptr && k < eq.nentries; ++k)
      if (eq.entries[k].parm == sym) return true;
  }
  return false;
}

bool involvesheldparm(const OmbThreadCtx* ctx, const FstStmt& rec) {
  if (ctx->gmm != 0 || ctx->methodcode >= kFitCodeFiml) return false;
  const auto* cur = static_cast<const FitProblem*>(ctx->curproblem);
  const ZvStmtValues& v = rec.values;
  if (cur == nullptr || v.involvement == nullptr) return false;
  for (uint32_t q = 0; q < v.params.count; ++q)
    if (v.involvement[q] != 0 && !estimatedby(*cur, v.params.items[q])) return true;
  return false;
}

// The method name without its blank padding.
int32_t stagenamelength(const OmbThreadCtx* ctx) {
  int32_t n = static_cast<int32_t>(sizeof ctx->stagename);
  while (n > 0 && (ctx->stagename[n - 1] == ' ' || ctx->stagename[n - 1] == '\0')) --n;
  return n;
}

}  // namespace

void fstteststmts(OmbThreadCtx* ctx, int32_t /*flag*/) {
  if (ctx == nullptr || ctx->model == nullptr || ctx->testrecs == nullptr) return;
  StmtOut* out = stmtout(ctx);
  int32_t n = 0;
  for (FstStmt* rec = ctx->testrecs; rec != nullptr; rec = rec->next) {
    const uint8_t kinds = rec->node->testkinds;
    const bool lr = (kinds & kFstTestKindLR) != 0, lm = (kinds & kFstTestKindLM) != 0;
    rec->lr = rec->lrp = rec->lm = rec->lmp = 0.0;
    rec->lrdf = rec->lmdf = 0.0;
    // ---- a parameter the stage holds fixed: no test of this statement
    const bool held = involvesheldparm(ctx, *rec);
    if (held) {
      ombmsg(static_cast<ZvMessages*>(ctx->model->msgs), kZvLevelWarning, kFstMsgTestMarked,
             static_cast<int32_t>(rec->namelen), rec->name, stagenamelength(ctx), ctx->stagename);
      rec->wald = rec->waldp = rec->lr = rec->lrp = ombmissing();
      rec->lm = rec->lmp = 0.0;
      rec->walddf = rec->lrdf = rec->lmdf = 0.0;
    }
    // ---- Wald
    if (!held && (kinds & kFstTestKindWald) != 0) {
      if (fstwaldtest(ctx, rec) != 0) {
        rec->wald = ombmissing();
        rec->waldp = ombmissing();
      }
    }
    // ---- L.R. (with L.M. from the same restricted refit when both are asked for)
    if (held) {
      // nothing more: the statement's results stay as set above
    } else if (lr && ombtesterror(ctx->model->runopts) == 0) {
      if (ctx->converged == 0) {
        rec->lr = rec->lrp = ombmissing();
        if (lm && fstlmtest(ctx, rec) != 0) rec->lm = rec->lmp = rec->lmdf = 0.0;
      } else {
        fstlrtest(ctx, rec, lm);
      }
    } else if (lm && ombtesterror(ctx->model->runopts) == 0) {
      if (fstlmtest(ctx, rec) != 0) rec->lm = rec->lmp = rec->lmdf = 0.0;
    }
    if (out != nullptr && out->test != nullptr) {
      OutTestStmt& t = out->test[n++];
      t.name = rec->name;
      t.namelen = rec->namelen;
      t.kinds = kinds;
      t.nrestrict = rec->values.nexprs;
      t.labels = rec->node->labels != nullptr ? rec->node->labels[0] : nullptr;
      t.labelbytes = kFstLabelBytes;
      t.stat[0] = rec->wald;
      t.prob[0] = rec->waldp;
      t.df[0] = rec->walddf;
      t.stat[1] = rec->lr;
      t.prob[1] = rec->lrp;
      t.df[1] = rec->lrdf;
      t.stat[2] = rec->lm;
      t.prob[2] = rec->lmp;
      t.df[2] = rec->lmdf;
    }
  }
  if (out != nullptr) out->ntest = n;
  if (FitOutInfo* info = fstoutinfo(ctx); info != nullptr && out != nullptr) {
    info->ntests = out->ntest;
    info->tests = out->test;
  }
}

}  // namespace omb
