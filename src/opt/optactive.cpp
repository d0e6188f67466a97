// Working-set changes: adding the most violated inequality and releasing the
// active inequality whose multipliers ask for it.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "opt/optint.h"

namespace omb {
namespace {

// Relative rise of the objective below which moving a trial onto an added row
// does not count as a worse point (the square root of the machine epsilon).
constexpr double kAddWorseTol = 1.4901161193847656e-08;

// Position of a record in the active part of eqlist, or -1.
int32_t activepos(const OptCore* core, const OptConstraint* rec) {
  const int32_t rows = core->act->neq + core->act->nactineq;
  for (int32_t r = core->act->neq; r < rows; ++r)
    if (core->eqlist[r] == rec) return r;
  return -1;
}

// Takes an active inequality out of the working set wherever it stands (rows
// that the feasibility restoration appended after it keep their order).
void takeout(OptCore* core, OptConstraint* rec) {
  OptActiveSet* act = core->act;
  const int32_t pos = activepos(core, rec);
  rec->status = '0';
  if (pos < 0) return;
  const int32_t rows = act->neq + act->nactineq;
  for (int32_t r = pos; r + 1 < rows; ++r) core->eqlist[r] = core->eqlist[r + 1];
  act->nactineq -= 1;
  act->qrcurrent = 0;
}

// True when the point moved onto the active rows is worse than the
// iteration's reference by more than rounding.  A trial that stopped at a row
// it already touches (the line search can only creep along a bound the
// unconstrained direction crosses, by steps whose overshoot stays within the
// feasibility tolerance) lands on the row at the cost of pulling that
// overshoot back: a change at the level of the tolerance, not a worse point.
// Counting it as worse takes the row back every time, and the run makes no
// progress until its iteration limit.
bool worse(const OptCore* core) {
  const double scale = std::max(std::fabs(core->objprev), core->objfloor);
  return core->obj - core->objprev > kAddWorseTol * scale;
}

void copyx(OptCore* core, double* dst, const double* src) {
  std::memcpy(dst, src, sizeof(double) * size_t(core->npar));
}

}  // namespace

void optactadd(int32_t index, OptCore* core) {
  OptActiveSet* act = core->act;
  const int32_t n = core->npar;
  const bool limited = core->ls.lsmaxtrials > 0;
  // ---- guards ----
  if (limited) {
    if (act->stepfail == 0) {
      double* w = core->wkvec;
      for (int32_t j = 0; j < n; ++j) w[j] = core->xtrial[j] - core->xcur[j];
      const double nu = optla::nrm2(n, 1, core->xtrial);
      double rel = 0.0;
      for (int32_t j = 0; j < n; ++j)
        if (std::fabs(core->xtrial[j]) > 0.001 * nu) rel += std::fabs(w[j] / core->xtrial[j]);
      if (rel / n > 0.001) return;
    }
    if (core->method == 'M') {
      if (act->lambda < 1.0) return;
    } else if (core->method == 'G' && core->ls.lsstep > 0.001) {
      return;
    }
  }
  // ---- add ----
  OptConstraint* rec = core->ineqlist[index];
  core->eqlist[act->neq + act->nactineq] = rec;
  act->nactineq += 1;
  rec->status = '1';
  act->revise = 1;
  act->qrcurrent = 0;
  copyx(core, core->wksave, core->xtrial);
  optactqr(core);
  act->refactored = 1;
  optfeasrestore(core);
  const uint32_t s0 = act->stepfail;
  core->intrial = 1;
  act->stepfail = uint32_t(optbiobjpen(core));
  core->intrial = 0;
  if (limited && (act->stepfail != 0 || core->nobs < core->nobsprev || worse(core))) {
    copyx(core, core->xtrial, core->wksave);
    act->stepfail = uint32_t(optbiobjpen(core));
    if (rec->second == nullptr) {
      takeout(core, rec);
      act->revise = 0;
      optactqr(core);
      return;
    }
  }
  optbiderivs(core);
  core->gradfn(core);
  optqrmult(core);
  optactqr(core);
  if (act->nsecond != 0) {
    std::memcpy(act->matsave, core->mat, size_t(core->matbytes));
    optqrmultstep(core);
  }
  if (core->nobs < core->npar) act->stepfail = 1;
  const int32_t pos = activepos(core, rec);
  if (pos < 0) return;
  const double lam = act->mult[pos], lamp = act->multpred[pos];
  if (limited && s0 == 0 && lam < 0 && (act->nsecond == 0 || lamp < 0)) {
    const double r = (std::fabs(lam) - std::fabs(lamp)) / (std::fabs(lam) + 1e-9);
    if (r < core->dropfrac) {
      takeout(core, rec);
      act->revise = 0;
      copyx(core, core->xtrial, core->wksave);
      optbiobjpen(core);
      optbiderivs(core);
      core->gradfn(core);
      optactqr(core);
    }
  }
}

void optactdrop(OptCore* core) {
  OptActiveSet* act = core->act;
  optqrmult(core);
  optqrmultstep(core);
  const int32_t first = act->neq, rows = act->neq + act->nactineq;
  double settle = 0.0;
  if (!optla::ismissing(core->relcrit) && core->convcrit > core->relcrit) {
    settle = 0.0;
  } else if (core->objfloor > std::fabs(core->objg)) {
    settle = 0.0;
  } else {
    for (int32_t k = first; k < rows; ++k) {
      const double lam = act->mult[k], lamp = act->multpred[k];
      if (lam != 0.0) settle += std::fabs(std::fabs(lam) - std::fabs(lamp)) / (std::fabs(lam) + 1e-9);
    }
  }
  if (settle > core->dropfrac) return;
  double best = 0.0;
  int32_t chosen = -1;
  for (int32_t k = first; k < rows; ++k) {
    const double lam = act->mult[k], lamp = act->multpred[k];
    if (lamp <= best && lam < 0) best = lamp, chosen = k;
    if (lam <= best && lamp < 0) best = lam, chosen = k;
  }
  if (chosen < 0) return;
  core->eqlist[chosen]->status = '0';
  for (int32_t r = chosen; r + 1 < rows; ++r) core->eqlist[r] = core->eqlist[r + 1];
  act->nactineq -= 1;
  act->qrcurrent = 0;
  optactqr(core);
  act->refactored = 1;
}

}  // namespace omb
