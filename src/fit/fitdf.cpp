// Degrees of freedom of the equations: the estimated parameters shared among
// the equations that use them, less their share of the active restrictions,
// with optional marking of linearly dependent parameters.
#include <cmath>

#include "dla/dla.h"
#include "fit/fitstage.h"
#include "fit/fitstagedeps.h"
#include "frame/frame.h"
#include "omb_model.h"
#include "omb_options.h"

namespace omb {

namespace {

// Marks the parameters of a linear dependency.  A parameter dropped by the
// inversion ('0') that has a non-negligible regression coefficient on an
// estimated parameter stays dropped, with df sum -1, and the parameter it
// depends on becomes '*'; a dropped parameter that depends on none is marked
// '2' and later becomes estimated again.
void markdependencies(OmbThreadCtx* ctx, FitProblem& prob, FitThreadAcc& b0, int32_t p) {
  char* status = b0.status;
  const double* m = b0.pmat;
  const double tol = ctx->model->runopts->singulartol;
  for (int32_t i = 0; i < p; ++i) {
    if (status[i] != '0') continue;
    ctx->collinear = 1;
    status[i] = '2';
    for (int32_t j = 0; j < p; ++j) {
      if (status[j] != '*' && status[j] != '1') continue;
      const double mjj = m[dlapackidx(j, j)];
      if (mjj != 0.0 && std::fabs(m[dlapackidx(i, j)] / mjj) > tol) {
        status[j] = '*';
        status[i] = '0';
        prob.parmrecs[i].dfsum = -1.0;
      }
    }
  }
}

}  // namespace

void ombparmdf(OmbThreadCtx* ctx, FitProblem* vmodel, uint32_t flag) {
  FitProblem* prob = fitcurproblem(ctx);
  if (prob == nullptr) return;
  FitThreadAcc& b0 = ctx->accs[0];
  const int32_t p = prob->nparms;
  const int32_t neq = static_cast<int32_t>(prob->resfns.count);

  // ---- clear the df sums ----
  for (int32_t k = 0; k < p; ++k) prob->parmrecs[k].dfsum = 0.0;
  ctx->collinear = 0;

  if (flag != 0 && b0.status != nullptr && b0.pmat != nullptr) markdependencies(ctx, *prob, b0, p);

  // ---- df of each equation: its parameters' shares ----
  const double* w = b0.restrweights;
  for (int32_t e = 0; e < neq; ++e) {
    FitEqRec& eq = prob->eqrecs[e];
    double df = 0.0;
    for (int32_t k = 0; k < eq.nentries; ++k) {
      const int32_t q = eq.entries[k].index;
      const FitParmRec& rec = prob->parmrecs[q];
      const double count = rec.usecount > 0 ? double(rec.usecount) : 1.0;
      const double share = rec.dfsum < 0.0 ? 0.0 : 1.0 / count;
      df += share - (w != nullptr ? w[q] : 0.0) / count;
    }
    eq.dfweight = df;
  }

  // ---- the variance model's equations add to the equations they belong to ----
  if (vmodel != nullptr && vmodel->resfns.count != 0) {
    for (uint32_t r = 0; r < vmodel->resfns.count; ++r) {
      const FitEqRec& vr = vmodel->eqrecs[r];
      if (vr.eqindex >= 0 && vr.eqindex < neq) prob->eqrecs[vr.eqindex].dfweight += vr.dfweight;
    }
  }

  // ---- each parameter: the df of the equations using it ----
  for (int32_t e = 0; e < neq; ++e) {
    const FitEqRec& eq = prob->eqrecs[e];
    for (int32_t k = 0; k < eq.nentries; ++k) {
      FitParmRec& rec = prob->parmrecs[eq.entries[k].index];
      if (rec.dfsum >= 0.0) rec.dfsum += eq.dfweight;
    }
  }

  // ---- random effects: their parameters count for every equation ----
  if (ctx->methodcode == kFitCodeRfx) {
    const FitSymList* rl = rfxparmlist(ctx);
    const double nrfx = rl != nullptr ? double(rl->count) : 0.0;
    for (uint32_t k = 0; k < prob->parms.count; ++k) {
      FitParmRec& rec = prob->parmrecs[k];
      bool member = false;
      if (rl != nullptr)
        for (uint32_t j = 0; j < rl->count && !member; ++j) member = rl->items[j] == prob->parms.items[k];
      if (member) {
        rec.dfsum = double(prob->parms.count);
        rec.usecount = neq;
      } else {
        rec.dfsum += nrfx;
      }
    }
  }

  if (flag != 0 && b0.status != nullptr)
    for (int32_t k = 0; k < p; ++k)
      if (b0.status[k] == '2') b0.status[k] = '1';
}

}  // namespace omb
