// Degrees of freedom of the equations: the estimated parameters shared among
// the equations that use them, less their share of the active restrictions,
// with optional marking of linearly dependent parameters.
#include <cmath>
#include <cstdint>
#include <vector>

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
// depends on becomes '*'.  A dropped parameter that depends on none is
// marked '2' and later becomes estimated again when an active restriction
// takes it in (its share of the restriction discounts it); one that no
// restriction takes in has a derivative that is zero in every row used (a
// term in a branch never taken): nothing in the fit depends on it, and it
// stays dropped, counted in no equation, as a collinear one is.  That is
// decided on the stage's final matrix only (`final`), and only when it
// estimates something: the matrices between iterations keep the rule that
// a parameter depending on none is estimated again.
void markdependencies(OmbThreadCtx* ctx, FitProblem& prob, FitThreadAcc& b0, int32_t p, bool final) {
  char* status = b0.status;
  const double* w = b0.restrweights;
  // A matrix in which nothing is estimated (none formed yet) tells nothing
  // about the dropped parameters: they are estimated again.
  bool estimated = false;
  for (int32_t j = 0; j < p && !estimated; ++j) estimated = status[j] == '1' || status[j] == '*';
  for (int32_t i = 0; i < p; ++i) {
    if (status[i] != '0') continue;
    ctx->collinear = 1;
    status[i] = '2';
    for (int32_t j = 0; j < p; ++j) {
      if (status[j] != '*' && status[j] != '1') continue;
      if (ombparmdependson(ctx, b0, i, j)) {
        status[j] = '*';
        status[i] = '0';
        prob.parmrecs[i].dfsum = -1.0;
      }
    }
    if (status[i] == '2' && final && estimated && (w == nullptr || w[i] == 0.0)) {
      status[i] = '0';
      prob.parmrecs[i].dfsum = -1.0;
    }
  }
}

// Position of a parameter symbol in the problem, -1 when it has none.
int32_t parmposition(const FitProblem& prob, const FitEntry& entry, int32_t p) {
  if (prob.parms.items != nullptr && entry.parm != nullptr) {
    for (int32_t j = 0; j < p && j < static_cast<int32_t>(prob.parms.count); ++j)
      if (prob.parms.items[j] == entry.parm) return j;
    return -1;
  }
  return entry.index >= 0 && entry.index < p ? entry.index : -1;
}

// The parameters that appear only in the equations' variance entries get the
// mean of those equations' degrees of freedom (df sum over use count).
void variancedf(FitProblem& prob, int32_t p, int32_t neq) {
  std::vector<uint8_t> inmean(static_cast<size_t>(p), 0);
  std::vector<int32_t> uses(static_cast<size_t>(p), 0);
  std::vector<double> sums(static_cast<size_t>(p), 0.0);
  for (int32_t e = 0; e < neq; ++e) {
    const FitEqRec& eq = prob.eqrecs[e];
    for (int32_t k = 0; k < eq.nentries; ++k)
      if (eq.entries[k].index >= 0 && eq.entries[k].index < p) inmean[eq.entries[k].index] = 1;
  }
  for (int32_t e = 0; e < neq; ++e) {
    const FitEqRec& eq = prob.eqrecs[e];
    for (int32_t k = 0; eq.varentries != nullptr && k < eq.nvarentries; ++k) {
      const int32_t q = parmposition(prob, eq.varentries[k], p);
      if (q < 0 || inmean[q] != 0) continue;
      uses[q] += 1;
      sums[q] += eq.dfweight;
    }
  }
  for (int32_t q = 0; q < p; ++q) {
    FitParmRec& rec = prob.parmrecs[q];
    if (uses[q] == 0 || rec.dfsum < 0.0) continue;
    rec.dfsum = sums[q];
    rec.usecount = uses[q];
  }
}

// A likelihood's parameters that stand in no equation's entries (a variance
// written only in the LIKE= expression) take the mean of the equations'
// degrees of freedom, as a full-information variance parameter does.
void likelihooddf(FitProblem& prob, int32_t p, int32_t neq) {
  if (neq <= 0) return;
  std::vector<uint8_t> inmean(static_cast<size_t>(p), 0);
  double total = 0.0;
  for (int32_t e = 0; e < neq; ++e) {
    const FitEqRec& eq = prob.eqrecs[e];
    total += eq.dfweight;
    for (int32_t k = 0; k < eq.nentries; ++k)
      if (eq.entries[k].index >= 0 && eq.entries[k].index < p) inmean[eq.entries[k].index] = 1;
  }
  for (int32_t q = 0; q < p; ++q) {
    FitParmRec& rec = prob.parmrecs[q];
    if (inmean[q] != 0 || rec.dfsum < 0.0) continue;
    rec.dfsum = total;
    rec.usecount = neq;
  }
}

}  // namespace

bool ombparmdependson(const OmbThreadCtx* ctx, const FitThreadAcc& b0, int32_t i, int32_t j) {
  const double* m = b0.pmat;
  const double mjj = m[dlapackidx(j, j)];
  return mjj != 0.0 && std::fabs(m[dlapackidx(i, j)] / mjj) > ctx->model->runopts->singulartol;
}

bool ombparmdetached(const OmbThreadCtx* ctx, const FitThreadAcc& b0, int32_t p, int32_t i) {
  if (b0.status == nullptr || b0.pmat == nullptr || b0.status[i] != '0') return false;
  if (b0.restrweights != nullptr && b0.restrweights[i] != 0.0) return false;
  bool estimated = false;
  for (int32_t j = 0; j < p; ++j) {
    if (b0.status[j] != '*' && b0.status[j] != '1') continue;
    if (ombparmdependson(ctx, b0, i, j)) return false;
    estimated = true;
  }
  return estimated;
}

void ombparmdf(OmbThreadCtx* ctx, FitProblem* vmodel, uint32_t flag) {
  FitProblem* prob = fitcurproblem(ctx);
  if (prob == nullptr) return;
  FitThreadAcc& b0 = ctx->accs[0];
  const int32_t p = prob->nparms;
  const int32_t neq = static_cast<int32_t>(prob->resfns.count);

  // ---- clear the df sums ----
  for (int32_t k = 0; k < p; ++k) prob->parmrecs[k].dfsum = 0.0;
  ctx->collinear = 0;

  if (flag != 0 && b0.status != nullptr && b0.pmat != nullptr) markdependencies(ctx, *prob, b0, p, flag == kParmDfFinal);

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

  // ---- full information: a variance equation's parameters ----
  // Under full-information maximum likelihood the variance parameters are
  // estimated with the mean parameters but stand in no equation's entries, so
  // nothing above gives them degrees of freedom, and a parameter with a finite
  // standard error would show no t value.  Each takes the degrees of freedom
  // of the equations whose variance it models.
  if (ctx->methodcode == kFitCodeFiml) variancedf(*prob, p, neq);
  if (ctx->methodcode == kFitCodeLik) likelihooddf(*prob, p, neq);

  // ---- random effects: their parameters count for every equation ----
  // A random-effects parameter takes the whole parameter count (N - p
  // degrees of freedom); every other parameter adds the number of
  // random-effects parameters to what its equations gave it.  So the mean
  // parameters of y = a + b x + u show N - 3, the variance s2u N - 4, and an
  // error variance that stands only in the variance equation (h.y = s2e),
  // in no entry of the mean equations, N - 1.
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
