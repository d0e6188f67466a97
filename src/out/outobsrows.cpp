// The rows of the OUT= data set for one observation of a task: the
// residuals as OUT= shows them, then one record per registered row type.

#include <cmath>
#include <cstring>
#include <iterator>

#include "pass/fitrecords.h"
#include "frame/data.h"
#include "out/outpriv.h"
#include "out/outrows.h"
#include "omb_sim.h"
#include "pass/passcalls.h"

namespace omb {

using namespace outrows;

namespace {

// The problem index and the per-task equation work of the current problem.
int32_t curslot(const OmbThreadCtx* ctx) {
  const FitProblem* p = outcurproblem(ctx);
  const int64_t k = p - ctx->problems;
  return k >= 0 && k < 6 ? static_cast<int32_t>(k) : kProbMain;
}

double valueat(const double* p) { return p != nullptr ? *p : ombmissing(); }

// The stages of a BY group run in this fixed order, each at most once with
// output; rows of a group are ordered by stage, then by observation.
constexpr int kStageShift = 40;
int64_t stageplace(const char* stagename) {
  static const char* const kOrder[] = {"OLS", "2SLS", "ITOLS", "IT2SLS", "SUR", "3SLS", "ITSUR", "IT3SLS",
                                       "GMM", "ITGMM", "FIML", "Likelihood", "Random Effects"};
  if (stagename == nullptr) return 0;
  size_t n = 16;
  while (n > 0 && (stagename[n - 1] == ' ' || stagename[n - 1] == '\0')) --n;
  for (size_t i = 0; i < std::size(kOrder); ++i)
    if (std::strlen(kOrder[i]) == n && std::memcmp(kOrder[i], stagename, n) == 0) return static_cast<int64_t>(i);
  return static_cast<int64_t>(std::size(kOrder));
}

}  // namespace

void outobsresid(OmbModel* model, int64_t k) {
  if (model == nullptr) return;
  if (!estimating(model)) {
    // Solving: actual minus solved value per solved variable.
    SimJob* job = simjobof(model->solveblock, k);
    const SimSolveBlock* block = simblock(model->solveblock);
    if (job == nullptr || job->outresid == nullptr || job->valueaddr == nullptr) return;
    // An observation that was not solved has no solved values.
    if (job->converged == 0)
      for (uint32_t i = 0; i < block->varlist.count; ++i)
        if (job->valueaddr[i] != nullptr) *job->valueaddr[i] = ombmissing();
    for (uint32_t i = 0; i < block->varlist.count; ++i) {
      const double x = job->valueaddr[i] != nullptr ? *job->valueaddr[i] : ombmissing();
      const double a = job->actualaddr != nullptr && job->actualaddr[i] != nullptr ? *job->actualaddr[i] : ombmissing();
      job->outresid[i] = ombismissing(x) || ombismissing(a) ? ombmissing() : a - x;
    }
    return;
  }
  OmbSubTask* sub = ombsubtask(model, k);
  if (sub == nullptr || sub->ctx == nullptr) return;
  const OmbThreadCtx* ctx = sub->ctx;
  const int32_t slot = curslot(ctx);
  const FitProblem& prob = ctx->problems[slot];
  FitEqWork* work = sub->slots[slot].eqwork;
  if (work == nullptr || prob.eqrecs == nullptr) return;
  const double w = sub->weight;
  // A row the fit left out for a value it lacks has no residual; under
  // per-equation missing values, an equation it left out has none.
  const FitPassSub* ps = fitpasssub(sub);
  const bool unused = ps != nullptr && ps->dropped != 0;
  const bool pereq = model->runopts->pereqmissing != 0 && sub->eqbytes != nullptr;
  const OmbDataDesc* desc = outdesc(model);
  const auto* types = desc != nullptr ? static_cast<const OutRowTypes*>(desc->rowtypes) : nullptr;
  // The full problem (GMM's) holds the main problem's equations in their order.
  double* unwgt = types != nullptr && types->unwgt != nullptr && (slot == kProbMain || slot == kProbFull)
                      ? types->unwgt + k * types->neq
                      : nullptr;
  for (uint32_t e = 0; e < prob.resfns.count; ++e) {
    const FitEqRec& rec = prob.eqrecs[e];
    FitEqWork& ew = work[e];
    // ---- the raw residual
    double r;
    if (rec.derivedresid == 0) {
      // The residual function's value; the word in use when there is none.
      r = ew.resfn != nullptr ? *ew.resfn : valueat(ew.resid);
    } else if (rec.nodep != 0) {
      const double pred = valueat(ew.pred), act = valueat(ew.actual);
      r = ombismissing(pred) || ombismissing(act) ? ombmissing() : pred - act;
    } else {
      r = valueat(ew.residsym);
    }
    if (unused || (pereq && sub->eqbytes[e] == '1')) r = ombmissing();
    // ---- standardised by the variance, scaled by the weight
    // (0 - r and r + 0, not -r and r: an exact value's residual is 0, not -0)
    double result = ombmissing();
    if (!ombismissing(r)) {
      if (ew.variance == nullptr) {
        result = 0.0 - r;
      } else {
        const double v = *ew.variance;
        if (!ombismissing(v) && v > kTinyVariance) result = (0.0 - r) / std::sqrt(v);
      }
      if (unwgt != nullptr && static_cast<int32_t>(e) < types->neq) unwgt[e] = rec.keepsign == 0 ? 0.0 - r : r + 0.0;
      if (!ombismissing(result) && !ombismissing(w) && w > 0.0) result *= std::sqrt(w);
    } else if (unwgt != nullptr && static_cast<int32_t>(e) < types->neq) {
      unwgt[e] = ombmissing();
    }
    if (rec.outpos >= 0) ew.outresid = result;
  }
}

void outobsrows(OmbModel* model, OmbObsCursor* entry) {
  if (model == nullptr || entry == nullptr) return;
  OmbDataDesc* desc = entry->desc;
  if (desc == nullptr || desc->cursors == nullptr || entry->curbuf == nullptr) return;
  const int64_t k = entry - desc->cursors;
  if (k < 0 || k >= desc->nparts) return;
  const bool est = estimating(model);
  if (est) {
    const char mode = static_cast<char>(model->tasks[k].passmode);
    if (mode != 's' && mode != 'n') return;
  }
  std::memcpy(entry->type, est ? "RESIDUAL" : "PREDICT ", 8);

  // ---- the order key: the stage's place in the sequence, then the
  // observation number of the task's input record
  const OmbDataDesc* main = maindesc(model);
  if (desc->obsoff >= 0 && main != nullptr && main->obsoff >= 0 && k < main->nparts &&
      main->cursors[k].curbuf != nullptr) {
    int64_t obs = 0;
    std::memcpy(&obs, main->cursors[k].curbuf + main->obsoff, 8);
    const OmbSubTask* sub = est ? ombsubtask(model, k) : nullptr;
    const int64_t key = (stageplace(sub != nullptr ? sub->ctx->stagename : nullptr) << kStageShift) + obs;
    std::memcpy(entry->curbuf + desc->obsoff, &key, 8);
  }

  // ---- one record, or one per registered row type
  const auto* types = static_cast<const OutRowTypes*>(desc->rowtypes);
  if (types == nullptr || types->count == 0) {
    outdsrow(desc, entry);
    return;
  }
  if (outdsfill(desc, entry) != 0) return;
  const OmbDataVar* typevar = ombdsfindvar(desc, "_TYPE_", 6);
  for (int32_t i = 0; i < types->count; ++i) {
    if (typevar != nullptr) std::memcpy(entry->curbuf + typevar->offset, kTypeText[types->codes[i]], 8);
    // The type's own values replace those of its columns; fields it does not
    // bind keep what the type before it put there.
    for (const OutTypeBind* b = types->head[i]; b != nullptr; b = b->next) {
      double v = ombmissing();
      const void* a = k < b->ntasks && b->addrs != nullptr ? b->addrs[k] : nullptr;
      if (b->indirect && a != nullptr) a = *static_cast<void* const*>(a);
      if (a != nullptr) std::memcpy(&v, a, sizeof v);  // may point into a record: any alignment
      std::memcpy(entry->curbuf + b->var->offset, &v, sizeof v);
    }
    outwriterrow(entry->part, entry->curbuf);
  }
}

}  // namespace omb
