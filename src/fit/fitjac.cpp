// Checks of the Jacobian structure of full-information maximum likelihood and
// its covariance choice.
#include <vector>

#include "fit/fit.h"
#include "frame/frame.h"
#include "omb_model.h"
#include "omb_options.h"
#include "zvprogram.h"

namespace omb {

int32_t fitjaccountcheck(OmbThreadCtx* ctx, int32_t nendo, int32_t neq, bool fiml) {
  if (nendo == neq) return 1;
  OmbModel* model = ctx->model;
  ombmsg(model->msgs, 4, model->runopts->textselect != 0 ? kFitMsgEndoCountAlt : kFitMsgEndoCount, nendo, neq);
  if (fiml) {
    ombseterror(model->runopts);
  } else {
    ombmsg(model->msgs, 4, kFitMsgDiagDropped);
    model->methodopts->diagjac = 0;
  }
  return 0;
}

int32_t fitjacstructcheck(OmbThreadCtx* ctx, const FitJacPattern& pat, ZvSymbol* const* endo, int32_t nendo,
                          ZvSymbol* const* eqvars, int32_t neq) {
  OmbModel* model = ctx->model;
  std::vector<int32_t> rows(static_cast<size_t>(neq), 0), cols(static_cast<size_t>(nendo), 0);
  for (int32_t k = 0; k < pat.nentries; ++k) {
    if (pat.rows[k] >= 0 && pat.rows[k] < neq) ++rows[static_cast<size_t>(pat.rows[k])];
    if (pat.cols[k] >= 0 && pat.cols[k] < nendo) ++cols[static_cast<size_t>(pat.cols[k])];
  }
  int32_t ok = 1;
  for (int32_t j = 0; j < nendo; ++j) {
    if (cols[static_cast<size_t>(j)] != 0) continue;
    ombmsg(model->msgs, 4, kFitMsgEndoNoEntry, endo[j]->name);
    ombseterror(model->runopts);
    ok = 0;
  }
  for (int32_t i = 0; i < neq; ++i) {
    if (rows[static_cast<size_t>(i)] != 0) continue;
    ombmsg(model->msgs, 4, model->runopts->textselect != 0 ? kFitMsgEqNoEntryAlt : kFitMsgEqNoEntry,
           eqvars[i]->name);
    ombseterror(model->runopts);
    ok = 0;
  }
  return ok;
}

void fitfimlcovchoice(OmbMethodOptions* mo, bool hequations) {
  uint8_t* cov = mo->fimlcov;
  const bool none = cov[0] == 0 && cov[1] == 0 && cov[2] == 0;
  if (mo->fimlhess == 0) {
    mo->fimlhess = 'g';
    if (none) cov[0] = 1;
  }
  if (cov[0] == 0 && cov[1] == 0 && cov[2] == 0) {
    cov[0] = mo->fimlhess == 'c';
    cov[2] = mo->fimlhess == 'h';
    cov[1] = mo->fimlhess == 'g';
  }
  if (mo->optmethod != 'G' && mo->optmethod != 'M') mo->optmethod = 'G';
  if (hequations) {
    if (mo->fimlhess == 'g') {
      mo->fimlhess = 'c';
      cov[0] = 1;
      cov[1] = 0;
    } else if (cov[1] != 0) {
      cov[1] = 0;
      cov[0] = 1;
    }
  }
}

}  // namespace omb
