// Heteroscedasticity tests of every equation of a finished stage: n R^2 of
// the regression of the centred squared residual u^2 - s^2 on the
// equation's derivative columns and all their products (White's test), or on
// the variables a HETERO request lists with a constant (Breusch-Pagan).  u is
// the residual the fit's objective sees: e sqrt(w/h) under a WEIGHT and a
// variance equation h, so that a weighted fit whose weights take out the
// residuals' heteroscedasticity is not found heteroscedastic.  The regression
// is unweighted; its cross-products are gathered in one observation pass per
// equation, and their sweep gives the explained sum of squares.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "dla/dla.h"
#include "fit/fit.h"
#include "pass/pass.h"
#include "fit/fitstage.h"
#include "fitstat/fitstat.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_data.h"
#include "omb_model.h"
#include "zvprogram.h"

namespace omb {

namespace {

// Variances this small (or smaller) do not divide the squared residual.
constexpr double kVarianceFloor = 1.491668147e-154;
// Centred sums of squares of y below this share of the uncentred one are
// rounding left by the centring.
constexpr double kCentredFloor = 1e-13;
// Note: an equation's residuals are zero to rounding (%.*hs: the equation).
constexpr uint32_t kMsgHeteroExact = 0x863fcfb1u;

OmbObsCursor* maincursor(const OmbModel* model, int64_t k) {
  auto* d = model->datadescs != nullptr ? static_cast<OmbDataDesc*>(model->datadescs[kDescMain]) : nullptr;
  return d != nullptr && d->cursors != nullptr ? &d->cursors[k] : nullptr;
}

int64_t packedcount(int64_t order) { return order * (order + 1) / 2; }

// The dependent value w e^2/h - s^2 of equation e of the sub-task's row
// (w the row's weight, set by the screen); false
// when the row has none.  Under MISSING=PAIRWISE an equation dropped from the
// row keeps the observation for the others, its residual and derivative
// columns zeroed: the row is no observation of this equation's regression.
bool dependent(const OmbSubTask* sub, const FitProblem* prob, const FitPassCtx* pc, int32_t e, double* y) {
  if (fiteqdropped(sub, e)) return false;
  const double r = sub->vec[prob->rescolstart + e];
  if (ombismissing(r) || std::fabs(r) >= kFitWeightLimit) return false;
  const FitPassSub* ps = fitpasssub(sub);
  const double* err = ps != nullptr && ps->eqs != nullptr ? ps->eqs[e].errval : nullptr;
  double h = 1.0;
  if (err != nullptr && !ombismissing(*err) && *err > kVarianceFloor) h = *err;
  *y = sub->weight * (r * r / h) - pc->tests2;
  return true;
}

// The entry of equation e that is a constant regressor of its own (one in
// the stage's constant column whose derivative is a literal), or -1.
int32_t interceptentry(const FitProblem* prob, int32_t e) {
  const FitEqRec& eq = prob->eqrecs[e];
  for (int32_t k = 0; k < eq.nentries; ++k) {
    const FitEntry& en = eq.entries[k];
    if (en.deriv != nullptr && en.deriv->cls == kSymLiteral && prob->eqstart == nullptr && en.column == prob->ninst)
      return k;
  }
  return -1;
}

// The index in the tested problem of the set's equation, or -1.  The sets
// follow the equations of the full problem, the mean equations and then one
// moment per variance equation; the test regresses the squared residuals of
// the mean equations only.
int32_t testedequation(const FitProblem* prob, const FstHeteroSet* set) {
  const int32_t neq = static_cast<int32_t>(prob->resfns.count);
  auto symbol = [&](int32_t e) { return prob->eqsyms != nullptr ? prob->eqsyms[e] : prob->resfns.items[e]; };
  if (set->eqindex >= 0 && set->eqindex < neq && symbol(set->eqindex) == set->eqsym) return set->eqindex;
  for (int32_t e = 0; e < neq; ++e)
    if (symbol(e) == set->eqsym) return e;
  return -1;
}

}  // namespace

int64_t fitheterocross(OmbModel* model, int64_t k) {
  OmbSubTask* sub = ombsubtask(model, k);
  if (sub == nullptr) return 0;
  OmbThreadCtx* ctx = sub->ctx;
  FitPassCtx* pc = fitpassctx(ctx);
  OmbObsCursor* cur = maincursor(model, sub->taskid);
  const auto* set = static_cast<const FstHeteroSet*>(pc->testset);
  const FitProblem* prob = fitpassproblem(ctx, 's');
  double y = 0.0;
  if (fitobsscreen(sub) != 0 || !dependent(sub, prob, pc, set->tested, &y)) {
    if (cur != nullptr) cur->missing += 1;
    return 0;
  }
  if (cur != nullptr) cur->used += 1;
  // ---- x: the derivative columns (and 1.0 without an intercept); z: the
  // lower triangle of x x' row by row; then y
  const FitEqRec& eq = prob->eqrecs[set->tested];
  std::vector<double> x;
  x.reserve(static_cast<size_t>(eq.nentries + 1));
  for (int32_t e = 0; e < eq.nentries; ++e) x.push_back(sub->vec[eq.entries[e].column]);
  if (pc->testnoint != 0) x.push_back(1.0);
  std::vector<double> z;
  z.reserve(x.size() * (x.size() + 1) / 2 + 1);
  for (size_t i = 0; i < x.size(); ++i)
    for (size_t j = 0; j <= i; ++j) z.push_back(x[i] * x[j]);
  z.push_back(y);
  dlapackrank1(z.data(), static_cast<int32_t>(z.size()), 1.0, sub->xpx);
  return 0;
}

int64_t fitheterovars(OmbModel* model, int64_t k) {
  OmbSubTask* sub = ombsubtask(model, k);
  if (sub == nullptr) return 0;
  OmbThreadCtx* ctx = sub->ctx;
  FitPassCtx* pc = fitpassctx(ctx);
  OmbObsCursor* cur = maincursor(model, sub->taskid);
  const auto* set = static_cast<const FstHeteroSet*>(pc->testset);
  const FitProblem* prob = fitpassproblem(ctx, 's');
  auto* prog = static_cast<ZvProgram*>(model->program);
  // ---- the listed variables' values, the constant and y
  std::vector<double> v;
  v.reserve(set->vars.count + 2);
  bool ok = fitobsscreen(sub) == 0;
  for (uint32_t i = 0; ok && i < set->vars.count; ++i) {
    const double* at = prog->address(prog, set->vars.items[i], sub->instance, 0);
    const double value = at != nullptr ? *at : ombmissing();
    if (ombismissing(value) || std::fabs(value) >= kFitWeightLimit) ok = false;
    v.push_back(value);
  }
  double y = 0.0;
  ok = ok && dependent(sub, prob, pc, set->tested, &y);
  if (!ok) {
    if (cur != nullptr) cur->missing += 1;
    return 0;
  }
  if (cur != nullptr) cur->used += 1;
  v.push_back(1.0);
  v.push_back(y);
  dlapackrank1(v.data(), static_cast<int32_t>(v.size()), 1.0, sub->xpx);
  return 0;
}

void fitheteropass(OmbThreadCtx* ctx, FstHeteroSpec* rec) {
  OmbModel* model = ctx->model;
  FitPassCtx* pc = fitpassctx(ctx);
  const FitProblem* prob = fitpassproblem(ctx, 's');
  for (FstHeteroSet* set = rec->sets; set != nullptr; set = set->next) set->tested = -1;
  if (pc == nullptr || prob == nullptr || prob->eqrecs == nullptr) return;
  const int64_t w = ombthreadindex(model);
  FitThreadAcc* acc = &ctx->accs[w];
  const int64_t first = ombblockfirst(ctx, w);
  const int64_t end = std::min<int64_t>(ombblockend(ctx, w), ctx->subcount);
  // The stage's cross-products and residual cross-products, which the
  // passes overwrite.
  std::vector<double> keepxpx(static_cast<size_t>(ctx->cpsize / 8));
  if (acc->xpx != nullptr && !keepxpx.empty()) std::memcpy(keepxpx.data(), acc->xpx, keepxpx.size() * 8);
  std::vector<double> keepres(static_cast<size_t>(ctx->ressize / 8));
  const int32_t current = acc->xpxcurrent, swept = acc->invdone;
  if (acc->resxpx != nullptr && !keepres.empty()) std::memcpy(keepres.data(), acc->resxpx, keepres.size() * 8);

  for (FstHeteroSet* set = rec->sets; set != nullptr; set = set->next) {
    const int32_t e = testedequation(prob, set);
    set->tested = e;
    set->statistic = ombmissing();
    set->df = 0;
    if (e < 0) continue;
    // ---- residuals that are rounding noise: their squares explain nothing
    // and the regression on them gives any statistic at all (the note comes
    // with the first request only)
    if (fitexactresid(ctx, e)) {
      set->df = 0;
      if (rec == ctx->tests && ctx->noprint == 0) {
        const ZvSymbol* eq = prob->eqsyms != nullptr ? prob->eqsyms[e] : prob->resfns.items[e];
        ombmsg(static_cast<ZvMessages*>(model->msgs), kZvLevelNote, kMsgHeteroExact,
               eq != nullptr ? static_cast<int32_t>(eq->namelen) : 0, eq != nullptr ? eq->name : "");
      }
      continue;
    }
    // ---- s^2: the mean square of the equation's scaled residuals
    // The statistic n b'A^-1 b / sum y^2 is n R^2 only when y = w e^2 - s^2
    // has mean 0, that is s^2 = sum w e^2 / n.  S(i,i) holds sum w e^2 over
    // the VARDEF= divisor, so the divisor is taken back out and the count of
    // rows put in for every VARDEF=.
    const double nused = static_cast<double>(acc->used);
    const double wt = acc->weighttotal;
    const double s2 = nused > 0.0 ? (ctx->s != nullptr ? ctx->s[packedcount(e + 1) - 1] : 0.0) *
                                        ombvardef(ctx->vardef, nused, prob->eqrecs[e].nentries, wt) / nused
                                  : 0.0;
    pc->tests2 = s2;
    // ---- the order of the regression
    // Every regression holds a constant regressor: White's the product of
    // the intercept with itself, or of the 1.0 appended without one; the
    // Breusch-Pagan regression the 1.0 appended to the variables.
    int64_t kregs, constant;
    if (set->vars.count == 0) {
      const int32_t k = interceptentry(prob, e);
      pc->testnoint = k >= 0 ? 0 : 1;
      const int64_t m = prob->eqrecs[e].nentries + pc->testnoint;
      kregs = packedcount(m);
      constant = k >= 0 ? packedcount(k + 1) - 1 : kregs - 1;
    } else {
      kregs = set->vars.count + 1;
      constant = kregs - 1;
    }
    const int64_t order = kregs + 1;
    if (packedcount(order) * 8 > ctx->cpsize) continue;
    for (int64_t j = first; j < end; ++j) std::memset(ctx->subtasks[j].xpx, 0, 8 * packedcount(order));
    std::memset(acc->xpx, 0, 8 * packedcount(order));
    // ---- the pass
    const int64_t used = acc->used, missing = acc->missing;
    const double weights = acc->weighttotal;
    pc->auxtest = kFitAuxHetero;
    pc->testset = set;
    pc->testcount = packedcount(order);
    fitpassnoout(ctx, 's', set->vars.count != 0 ? fitheterovars : fitheterocross);
    pc->auxtest = 0;
    pc->testset = nullptr;
    pc->testcount = 0;
    const int64_t n = acc->used;
    double* a = acc->xpx;
    const double syy = a[packedcount(order) - 1];
    const double q = n > 0 ? syy / static_cast<double>(n) : 0.0;
    acc->used = used;
    acc->missing = missing;
    acc->weighttotal = weights;
    if (n == 0 || q == 0.0) continue;
    // The mean of y: s^2 centres w e^2 exactly only when S was estimated
    // from the rows of this regression (not so under MISSING=PAIRWISE, whose
    // equations have rows of their own); the constant regressor's sums take
    // out what is left, so that the statistic is n R^2 about the mean in
    // every case.
    const double cc = a[packedcount(constant + 1) - 1];
    const double cy = a[packedcount(kregs) + constant];
    const double meanss = cc > 0.0 ? cy * cy / cc : 0.0;
    const double total = syy - meanss;
    // ---- sweep the regressors: with the dependent row kept out of the
    // pivots, the sweep adds the projection b'A^-1 b to the cleared corner
    a[packedcount(order) - 1] = 0.0;
    fstinvthread(ctx, a, static_cast<int32_t>(order), static_cast<int32_t>(kregs));
    const char* flags = acc->packinv != nullptr ? acc->packinv->flags : nullptr;
    int32_t independent = 0;
    for (int64_t i = 0; flags != nullptr && i < kregs; ++i) independent += flags[i] == '1' ? 1 : 0;
    // A dependent value with no variation about its mean has nothing to explain.
    if (!(total > kCentredFloor * syy)) continue;
    // Nothing but the constant to regress on (an equation whose only
    // parameter is its intercept): no test, rather than a statistic of 0
    // whose chi-square of 0 degrees of freedom has a p-value of 0.
    if (independent <= 1) {
      set->df = 0;
      continue;
    }
    set->statistic = static_cast<double>(n) * std::max(0.0, a[packedcount(order) - 1] - meanss) / total;
    set->df = static_cast<uint32_t>(std::max(0, independent - 1));
  }
  if (acc->resxpx != nullptr && !keepres.empty()) std::memcpy(acc->resxpx, keepres.data(), keepres.size() * 8);
  if (acc->xpx != nullptr && !keepxpx.empty()) std::memcpy(acc->xpx, keepxpx.data(), keepxpx.size() * 8);
  acc->xpxcurrent = current;
  acc->invdone = swept;
}

}  // namespace omb
