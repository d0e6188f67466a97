// Main iteration of the built-in constrained optimizer.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "opt/optint.h"

namespace omb {

using optla::ismissing;
using optla::kHuge;
using optla::missingvalue;
using optla::packidx;

namespace {

constexpr double kPenMax = 9007199254740988.0;
constexpr double kPenMin = 1.110223024625157e-16;

void copybytes(OptCore* core, double* dst, const double* src) { std::memcpy(dst, src, size_t(core->matbytes)); }

// Derivatives at the point just evaluated; true when they could be formed from
// the same observations as the objective.
bool derivs(OptCore* core) {
  OptActiveSet* act = core->act;
  const int32_t c0 = core->nobs;
  bool consistent = core->hessfn != nullptr;
  if (core->hessfn != nullptr) {
    if (core->derivmode == 0) {
      core->hessfn(core);
    } else {
      copybytes(core, core->mat, act->matsave);
      core->gradfn(core);
      if (optbisecant(core) != 0) consistent = false;
    }
  }
  const int32_t c1 = std::min(c0, core->nobs);
  if (core->gradfn != nullptr) core->gradfn(core);
  const int32_t c2 = std::min(c1, core->nobs);
  core->nobs = c2;
  copybytes(core, act->matsave, core->mat);
  if (c1 < c0 || c2 < c1) consistent = false;
  return consistent;
}

// Refresh at the accepted point: factor, reduce, reduced Newton step.  True
// when a direction was formed.
bool refresh(OptCore* core) {
  OptActiveSet* act = core->act;
  const int32_t n = core->npar;
  if (core->prederivfn != nullptr) core->prederivfn(core);
  double* border = core->mat + packidx(n, 0);
  if (border[n] == 0.0) {
    border[n] = core->obj;
    core->grad[n] = std::fabs(core->obj);
    std::memcpy(border, core->grad, sizeof(double) * size_t(n));
  }
  if (core->congradfn != nullptr) optactqr(core);
  core->objg = core->grad[n];
  copybytes(core, act->matsave, core->mat);
  optbinullspace(core);
  std::memcpy(core->xcur, core->xtrial, sizeof(double) * size_t(n));
  if (act->nactive < n) {
    std::fill(act->pivflags, act->pivflags + n, '1');
    const int32_t found = optbinewton(core, 1);
    if (found == 0 && core->nsubit == 0) core->relcrit = missingvalue();
    core->needderiv = 0;
    return found != 0;
  }
  core->relcrit = 0.0;
  std::memcpy(act->step, act->corrstep, sizeof(double) * size_t(n));
  return true;
}

// True when an equality row, or an active inequality row, is off its bound by
// more than its feasibility tolerance at the last evaluation.
bool offrows(const OptCore* core) {
  const OptActiveSet* act = core->act;
  for (int32_t r = 0; r < act->neq; ++r)
    if (!(std::fabs(core->conval[r]) <= optfeastol(core, core->eqlist[r], core->xcur))) return true;
  for (int32_t r = act->neq; r < act->neq + act->nactineq; ++r)
    if (!(core->conval[r] >= -optfeastol(core, core->eqlist[r], core->xcur))) return true;
  return false;
}

// True when the objective at the current point is rounding noise of its own
// scale there (optpointscale).  The scale belongs to the point, not to the
// start: a start far from the data has a huge objective, and an exactly
// identified fit may start at rounding level.
bool exactfit(const OptCore* core, double level = kOptExactFit) {
  const double f = core->objg;
  if (!(f >= 0.0)) return false;
  return f <= level * optpointscale(core);
}

// True when the Newton step that R measures is within the rounding of the
// point's own computation.  R^2 |f| is d'Hd, twice the decrease the step
// predicts; the residuals are formed from terms of the predictions' size
// and carry roundings of DBL_EPSILON times that size, which the gradient
// takes up and the step turns into a d'Hd of up to about DBL_EPSILON^2
// times the point's scale (the sum of H_ii x_i^2) per free parameter.
// There no step can be told from rounding noise, however small CONVERGE=
// is: a linear least-squares fit lands there with its first Gauss-Newton
// step when its regressors are large against its residuals.  A point short
// of the optimum has a step far above it.
bool steprounding(const OptCore* core) {
  const double r = core->relcrit;
  const int32_t free = core->npar - core->act->nactive;
  if (ismissing(r) || free < 1 || !(std::fabs(core->objg) < kHuge)) return false;
  const double noise = kOptStepRoundings * DBL_EPSILON;
  return r * r * std::fabs(core->objg) <= noise * noise * free * optpointscale(core);
}

// Whether the measure R passes the point: below CONVERGE=, or at its
// rounding floor.
bool measurepasses(const OptCore* core) {
  if (ismissing(core->relcrit)) return false;
  return core->relcrit < core->convcrit || (core->nobs >= 1 && steprounding(core));
}

// True at a point that no step improves when its objective is no larger
// than the integration's error of the predictions makes the objective of a
// model that fits its data exactly: the objective there is that error, and
// the point is the minimum to the accuracy with which the objective is
// computed.  Tighter integration (a smaller CONVERGE=) moves the point
// closer; no step from it can.
bool integrationfloor(const OptCore* core) {
  return core->intlevel > 0.0 && core->nobs >= 1 && exactfit(core, std::max(core->intlevel, kOptExactFit));
}

// The objective at the current point moved by an eighth of itself along
// every parameter, x (1 + 1/8), its value left as it was: for a sum of
// squares at an exact fit about a 64th of the squared size of the
// predictions.  NaN when the evaluation fails or loses observations.
double probeobjective(OptCore* core) {
  const int32_t n = core->npar;
  const double obj = core->obj;
  const int32_t nobs = core->nobs;
  for (int32_t i = 0; i < n; ++i) core->xtrial[i] = core->xcur[i] + core->xcur[i] / 8.0;
  const int32_t rc = core->objfn(core);
  const double probe = rc == 0 && core->nobs == nobs ? core->obj : NAN;
  std::memcpy(core->xtrial, core->xcur, sizeof(double) * size_t(n));
  core->objfn(core);
  core->obj = obj;
  core->nobs = nobs;
  return probe;
}

// True when the objective at the current point is the underflow of a sum of
// squares (see optjudgepoint).  The probe moves the current point by an
// eighth of itself (a Hessian of gradient differences says nothing of the
// predictions' size); it is made only under numerical derivatives.
double probeat(void* context) { return probeobjective(static_cast<OptCore*>(context)); }

bool underflowed(OptCore* core) {
  const double* h = core->act != nullptr ? core->act->matsave : nullptr;
  const bool probe = core->derivmode != 0 && core->objfn != nullptr;
  const double f = core->objg;
  if (f != 0.0) return std::fabs(f) < optla::kSmallest;
  return optjudgepoint(f, core->grad, h, core->xcur, core->npar, probe ? probeat : nullptr, core) ==
         kOptPointUnderflow;
}

// Convergence test at the accepted point.  With `bymeasure` false the
// measure R cannot pass the point (a run held to its first step); the
// objective floor and an exact fit still can.
bool convtest(OptCore* core, bool bymeasure = true) {
  OptActiveSet* act = core->act;
  const int32_t n = core->npar;
  if (core->convfn != nullptr) return core->convfn(core) != 0;
  bool conv = bymeasure && measurepasses(core);
  // The floor is on the objective's magnitude: a negative objective (a
  // log-likelihood above zero) is not a solution for being negative.
  if (core->nobs >= 1 && optla::belowfloor(core->objg, core->objfloor)) conv = true;
  // A model that fits its data exactly: the objective is rounding noise of its
  // own scale, and so is the measure R formed from it; no decrease is left.
  if (core->nobs >= 1 && exactfit(core)) {
    conv = true;
    core->relcrit = 0.0;
  }
  // An objective that underflowed has lost its digits, and so has every
  // measure formed from it: the point is not known to be a solution.
  if (conv && underflowed(core)) {
    conv = false;
    core->status = kOptUnderflow;
  }
  // A point off its active rows is not a solution, however flat the objective
  // is along them: go on with the correction toward the rows included.
  if (conv && offrows(core)) {
    conv = false;
    act->revise = 1;
  }
  if (conv && act->nactineq > 0) {
    const int32_t before = act->nactineq;
    optactdrop(core);
    if (act->nactineq < before) {
      copybytes(core, core->mat, act->matsave);
      refresh(core);
      conv = false;
    }
  }
  // Relative change; missing when the divisor vanishes.
  const double divisor = std::fabs(core->objprev + 1e-6);
  if (core->iter >= 2 && std::fabs(core->obj) < kHuge && divisor != 0.0)
    core->relobjchg = std::fabs(core->obj - core->objprev) / divisor;
  else
    core->relobjchg = missingvalue();
  if (act->nactineq == 0) {
    core->lagnorm = 0.0;
  } else {
    const int32_t rows = act->neq + act->nactineq;
    double biggest = 0.0, sum = 0.0;
    for (int32_t j = 0; j < n; ++j) {
      double v = core->grad[j];
      for (int32_t i = 0; i < rows; ++i) v -= act->mult[i] * act->conrows[i][j];
      biggest = std::max(biggest, std::fabs(v));
      sum += std::fabs(v);
    }
    core->lagnorm = biggest > kHuge ? biggest : sum;
  }
  if (conv && core->iter > 0) core->iter -= 1;
  return conv;
}

// Smallest penalty weight with which the full step pays for itself: the
// step x - d moves the point back onto its active rows, and when the model
// says that costs objective (g'd < d'Hd / 2, a point that drifted off a
// curved restriction to the low side), the penalty on the current violation
// must outweigh that cost, or the step toward the rows is rejected and the
// iterates crawl along the restriction for as long as a growing weight needs
// to catch up.  Twice the break-even weight leaves room for the violation
// left at the trial point; 0 when the step costs nothing or nothing is
// violated.
double meritweight(OptCore* core, int32_t rows) {
  OptActiveSet* act = core->act;
  const int32_t n = core->npar;
  double viol = 0.0;
  for (int32_t i = 0; i < rows; ++i) {
    const double v = core->conval[i];
    if (!(std::fabs(v) <= kHuge)) return 0.0;
    viol += v * v;
  }
  if (!(viol > optla::kTiny)) return 0.0;
  const double* d = act->step;
  double gd = 0.0, dhd = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    gd += core->grad[i] * d[i];
    dhd += d[i] * optla::packrowdot(act->matsave + packidx(i, 0), i, d, n);
  }
  const double cost = 0.5 * dhd - gd;
  if (!(cost > 0.0)) return 0.0;
  return std::min(2.0 * cost / viol, kPenMax);
}

int32_t takestep(OptCore* core) { return core->method == 'M' ? optmarqstep(core) : optlsstep(core); }

void resetsteps(OptCore* core) {
  core->act->lambda = 1.0;
  core->ls.lsstep = 1.0;
  core->ls.lsaccstep = 1.0;
}

}  // namespace

int32_t optbimain(OptCore* core) {
  OptActiveSet* act = core->act;
  const int32_t n = core->npar;
  core->status = kOptConverged;
  core->covready = 0;
  if (optactstart(core) == 0) {
    core->status = kOptInfeasibleStart;
    return 1;
  }
  core->totsubit = 0;
  core->needderiv = 1;
  core->nsubit = 0;
  core->relobjchg = core->maxrelstep = core->maxrelstepprev = missingvalue();
  // A run whose objective changed since its start point was found takes its
  // first step before R may end it: R at the start measures the distance to
  // the minimum of the objective that found the point.
  bool held = core->firststep != 0;
  core->firststep = 0;
  const int32_t rc = optbiobjpen(core);
  if (rc != 0) {
    core->status = kOptFirstEvalFailed;
    return rc;
  }
  act->lambda = 1e-7;
  core->ls.lsstep = core->ls.lsaccstep = 1.0;
  const bool refreshed = refresh(core);
  if (!refreshed) {
    if (convtest(core) && core->afterfn == nullptr) return 0;
    if (core->status != kOptUnderflow) core->status = kOptNoProgress;
    return 1;
  }

  bool aftercalled = false;
  for (;;) {
    if (core->itprint && core->logfn != nullptr) core->logfn(core);
    core->iter += 1;
    // Whether R alone would pass the start point of a held run: when no step
    // can lower the objective from there, the start point stands.
    const bool startpasses = held && measurepasses(core);
    if (convtest(core, !held) || core->iter > core->maxiter) break;
    // A point that passed but for its underflowed objective: no step from
    // it can be judged, and the run ends there, not converged.
    if (core->status == kOptUnderflow) return 1;

    // ---- penalty weight and the iteration's reference objective ----
    double penalty = 0.0;
    if (act->nactineq != 0 || act->neq != 0) {
      if (optconcheck(core) != 0) {
        core->status = kOptStepFailure;
        return 1;
      }
      double dc = 0.0, cc = 0.0;
      for (int32_t i = 0; i < n; ++i) {
        const double c = act->corrstep[i];
        cc += c * c;
        dc += (act->step[i] - c) * (act->step[i] - c);
      }
      double pw = act->penwt == 0.0 ? kPenMin : act->penwt;
      pw = std::sqrt(cc) > std::sqrt(dc) ? std::min(pw * 3.0, kPenMax) : std::max(pw * 0.01, kPenMin);
      const int32_t rows = act->neq + act->nactineq;
      pw = std::max(pw, meritweight(core, rows));
      act->penwt = pw;
      for (int32_t i = 0; i < rows; ++i) {
        const double v = core->conval[i];
        if (std::fabs(v) > kHuge) {
          core->status = kOptStepFailure;
          return 1;
        }
        penalty += pw * v * v;
      }
    }
    core->obj = core->objprev = act->rawobj + penalty;
    core->nobsprev = core->nobs;
    act->cnormlast = act->cnorm;
    core->nsubit = 0;

    // ---- step ----
    bool ok = takestep(core) == 0;
    if (ok && !derivs(core)) {
      core->needderiv = 1;
      ok = takestep(core) == 0;
    }
    if (!ok && core->method == 'G' && !act->addpending) {
      core->method = 'M';
      core->nsubit = 0;
      std::fill(act->pivflags, act->pivflags + n, '1');
      ok = optmarqstep(core) == 0;
      if (ok && !derivs(core)) {
        core->needderiv = 1;
        ok = optmarqstep(core) == 0;
      }
    }
    bool endrun = false;
    if (ok) {
      // ---- working set after a successful step ----
      const bool revised = act->revise != 0;
      if (revised) {
        act->revise = 0;
        for (int32_t r = act->neq; r < act->neq + act->nactineq; ++r)
          if (std::fabs(core->conval[r]) > optfeastol(core, core->eqlist[r], core->xcur)) act->revise = 1;
      }
      if (act->addpending) {
        const int32_t before = act->nactineq;
        optactadd(act->worstidx, core);
        if (act->nactineq > before) {
          resetsteps(core);
          if (!derivs(core)) endrun = true;
        }
      } else if (revised || act->nactineq > 0) {
        optactdrop(core);
      }
    } else {
      std::memcpy(core->xtrial, core->xcur, sizeof(double) * size_t(n));
      endrun = true;
      if (act->addpending) {
        const int32_t before = act->nactineq;
        optactadd(act->worstidx, core);
        if (act->nactineq > before) {
          resetsteps(core);
          endrun = !derivs(core);
        }
      }
    }
    if (endrun) {
      core->maxrelstep = missingvalue();
      core->maxrelidx = -1;
      core->needderiv = 1;
      optbiobjpen(core);
      refresh(core);
      core->totsubit += core->nsubit;
      if (startpasses) {
        // The start point passed R and no step lowers the objective: the
        // converging test is not counted as an iteration.
        core->iter -= 1;
        break;
      }
      if (integrationfloor(core) && !offrows(core)) {
        core->relcrit = 0.0;
        core->iter -= 1;
        break;
      }
      core->status = kOptStepFailure;
      return 1;
    }
    held = false;

    // ---- end of iteration ----
    core->totsubit += core->nsubit;
    if (core->afterfn != nullptr) {
      core->afterfn(core);
      aftercalled = true;
      act->rawobj = core->obj;
      derivs(core);
    }
    if (!refresh(core)) {
      if (!convtest(core)) {
        if (core->status != kOptUnderflow) core->status = kOptNoProgress;
        return 1;
      }
    }
  }
  if (core->afterfn != nullptr && !aftercalled) {
    core->afterfn(core);
    act->rawobj = core->obj;
    derivs(core);
    refresh(core);
  }
  if (core->iter > core->maxiter) {
    core->status = kOptIterationLimit;
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Constrained covariance pass and null-space projection
// ---------------------------------------------------------------------------
namespace {

// The bordered matrix is swept over the independent active rows only, packed
// at n, n + 1, ...; the statistics read a constraint's multiplier variance at
// n + its own row index.  Moves each placed row k to row n + where[k] of the
// matrix of order n + rows; a dependent row's border stays zero.
void spreadborder(double* mat, int32_t n, const std::vector<int32_t>& where, int32_t rows) {
  const int32_t placed = static_cast<int32_t>(where.size());
  if (placed == rows) return;
  const int64_t first = packidx(n, 0);
  const std::vector<double> border(mat + first, mat + packidx(n + placed, 0));
  std::fill(mat + first, mat + packidx(n + rows, 0), 0.0);
  const auto target = [&](int32_t i) { return i < n ? i : n + where[size_t(i - n)]; };
  for (int32_t k = 0; k < placed; ++k)
    for (int32_t j = 0; j <= n + k; ++j)
      mat[packidx(n + where[size_t(k)], target(j))] = border[size_t(packidx(n + k, j) - first)];
}

// Multiplies the constraint rows n .. n + t - 1 of the bordered matrix by c
// (their corner block by c squared).
void scaleborder(double* mat, int32_t n, int32_t t, double c) {
  for (int32_t r = n; r < n + t; ++r)
    for (int32_t j = 0; j <= r; ++j) mat[packidx(r, j)] *= j < n ? c : c * c;
}

// The covariance pass under a generalized-inverse request: the Moore-Penrose
// inverse of the whole bordered matrix [H A'; A 0] by its singular values,
// in the sweep's sign convention (a fully swept matrix is its inverse).
// Where the reduced Hessian Z'HZ is nonsingular this is the bordered inverse
// the sweep gives; where it is singular along directions v with Hv = 0 and
// Av = 0, the leading block is Z (Z'HZ)^+ Z', the pseudo-inverse over the
// free directions.  The constraint rows are first brought to the size of H
// (a scaling that leaves those null directions as they are, so it is undone
// exactly), so that the cut-off of small singular values does not depend on
// the units of the parameters.  False, with mat untouched, when the
// workspace has no room for the decomposition.
bool svdcovpass(OptCore* core, int32_t n, int32_t t, double trace) {
  DlaPackInv* ws = core->pinvws;
  if (core->svdflag == 0 || ws->svdarr == nullptr || n + t > ws->capacity) return false;
  const double c = trace > optla::kTiny ? std::sqrt(trace / n) : 1.0;
  scaleborder(core->mat, n, t, c);
  const uint8_t kept = ws->svd;
  ws->svd = 1;
  optla::packinv(core->mat, nullptr, n + t, n + t, ws);
  ws->svd = kept;
  scaleborder(core->mat, n, t, c);
  optzeronullmultipliers(core->mat, n, t, trace, ws->tol);
  // Every row is part of the pseudo-inverse.
  std::fill(ws->flags, ws->flags + n + t, '1');
  return true;
}

}  // namespace

// A restriction whose multiplier's variance is at the rounding of the
// bordered inverse: one that only fixes a direction the data do not
// determine, whose multiplier is 0 whatever the data.  The corner of a
// restriction row a is -(a H^-1 a')^-1 where H determines a's direction, at
// least the smallest eigenvalue of H over a'a; measured against trace(H) /
// a'a, a variance within the singularity tolerance of it is that of a
// direction H does not determine, and is 0 (its row keeps no covariance
// with the other multipliers either).
void optzeronullmultipliers(double* mat, int32_t n, int32_t t, double trace, double tol) {
  if (!(tol > 0.0) || !(trace > optla::kTiny)) return;
  for (int32_t k = 0; k < t; ++k) {
    double rowsq = 0.0;
    for (int32_t j = 0; j < n; ++j) rowsq += mat[packidx(n + k, j)] * mat[packidx(n + k, j)];
    if (!(rowsq > 0.0)) continue;
    if (std::fabs(mat[packidx(n + k, n + k)]) > tol * trace / rowsq) continue;
    for (int32_t j = 0; j < t; ++j) mat[packidx(n + k, n + j)] = 0.0;
  }
}

// The inverse of H under a generalized-inverse request: where the sweep of H
// takes every pivot, its inverse by the singular values; where the sweep
// drops a parameter (its pivot order, the largest remaining share first),
// the sweep's inverse, as the built-in optimizer leaves it without
// restrictions.  The estimates of a singular fit are those given the dropped
// parameter's value, and the sweep's inverse is their covariance; the
// pseudo-inverse is that of the least-norm solution, which is not the one
// printed.  The flags mark the dropped parameters as the sweep does.
void optpinvdropping(double* mat, int32_t n, DlaPackInv* ws) {
  char* f = ws->flags;
  if (ws->svd == 0 || ws->svdarr == nullptr) {
    std::fill(f, f + n, '0');
    optla::packinv(mat, nullptr, n, n, ws);
    return;
  }
  std::vector<double> swept(mat, mat + int64_t(n) * (n + 1) / 2);
  ws->svd = 0;
  std::fill(f, f + n, '0');
  optla::packinv(swept.data(), nullptr, n, n, ws);
  ws->svd = 1;
  if (std::find(f, f + n, '0') != f + n) {
    std::copy(swept.begin(), swept.end(), mat);
    return;
  }
  optla::packinv(mat, nullptr, n, n, ws);
  std::fill(f, f + n, '1');
}

// The bordered matrix [H A'; A 0] of order n + t swept as the covariance of a
// restricted fit; a zero border row (a dependent restriction left out) is
// never swept.
void optborderedsweep(double* mat, int32_t n, int32_t t, const char* movable, DlaPackInv* ws, double trace,
                      double* work) {
  char* f = ws->flags;
  // H + c A'A in place of H: the bordered inverse keeps its leading block
  // and border, and its corner moves by -c I, which is added back below.
  // Where H is singular but Z'HZ is not (the restrictions fix the
  // collinear direction), H + c A'A is regular and every pivot of the
  // bordered matrix can be taken one at a time; H alone leaves a parameter
  // and a restriction whose pivots are both zero and that only a block of
  // two could take.  What stays singular is a direction the restrictions
  // leave free and the data do not determine.
  double rowsq = 0.0;
  for (int32_t k = 0; k < t; ++k)
    for (int32_t j = 0; j < n; ++j) rowsq += mat[packidx(n + k, j)] * mat[packidx(n + k, j)];
  const double shift = rowsq > 0.0 && trace > optla::kTiny ? trace / rowsq : 0.0;
  for (int32_t k = 0; k < t && shift != 0.0; ++k) {
    const double* a = mat + packidx(n + k, 0);
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j = 0; j <= i; ++j) mat[packidx(i, j)] += shift * a[i] * a[j];
  }
  std::vector<double> diag(static_cast<size_t>(n), 0.0);
  for (int32_t i = 0; i < n; ++i) diag[size_t(i)] = std::fabs(mat[packidx(i, i)]);
  // The parameters that some restriction names are inverted first, so that
  // a direction that stays undetermined is dropped at a parameter that no
  // restriction names, as in a fit without restrictions: dropping a named
  // one would fix the others its restriction ties to it.
  std::vector<char> named(static_cast<size_t>(n), 0);
  for (int32_t k = 0; k < t; ++k)
    for (int32_t j = 0; j < n; ++j)
      if (mat[packidx(n + k, j)] != 0.0) named[size_t(j)] = 1;
  const bool anynamed = std::find(named.begin(), named.end(), 1) != named.end();
  std::fill(f, f + n + t, '0');
  for (int32_t i = 0; i < n; ++i)
    if (movable[i] == 0 || (anynamed && named[size_t(i)] == 0)) f[i] = '2';
  optla::packinv(mat, nullptr, n, n + t, ws);
  for (int32_t i = 0; i < n; ++i)
    if (f[i] == '2') f[i] = '0';
  // A parameter's pivot is in the units of its second derivative, and is
  // measured against that diagonal as the inverse measures it: what is left
  // of a collinear parameter is rounding, and sweeping it would blow the
  // whole block up.  A restriction's pivot, -a H^-1 a', is in the inverse
  // units, so it is measured against the reciprocal of the trace.
  const double s = trace > optla::kTiny ? 1.0 / trace : 1.0;
  const double tol = ws->tol;
  // Sweeping a restriction can make the pivot of a parameter met before it
  // large (a collinear parameter that the restriction ties to the others),
  // so the pivots are visited again until a visit takes none.
  for (bool took = true; took;) {
    took = false;
    for (int32_t k = 0; k < n + t; ++k) {
      if (f[k] != '0') continue;
      const double pivot = mat[packidx(k, k)];
      const double bound = tol * (k < n ? diag[size_t(k)] : s);
      const bool take = tol > 0 ? std::fabs(pivot) > bound : pivot > -bound;
      if (!take || pivot == 0.0) continue;
      optla::sweep(mat, k, n + t, f, work, -2.225073858507202e-308);
      took = took || f[k] == '1';
    }
  }
  // A restriction that only fixes a direction the data do not determine
  // has a multiplier of 0 with no variance: what the shift leaves in its
  // corner is the rounding of c - c.
  for (int32_t k = 0; k < t; ++k) {
    if (f[n + k] != '1') continue;
    mat[packidx(n + k, n + k)] += shift;
    if (tol > 0 && std::fabs(mat[packidx(n + k, n + k)]) <= tol * shift)
      for (int32_t j = 0; j < t; ++j) mat[packidx(n + k, n + j)] = 0.0;
  }
}

bool optborderedsweepdrops(double* mat, int32_t n, int32_t t, const char* movable, DlaPackInv* ws, double trace,
                           double* work) {
  const size_t count = size_t(n + t) * size_t(n + t + 1) / 2;
  std::vector<double> swept(mat, mat + count);
  const uint8_t svd = ws->svd;
  ws->svd = 0;
  optborderedsweep(swept.data(), n, t, movable, ws, trace, work);
  ws->svd = svd;
  bool drops = false;
  for (int32_t i = 0; i < n; ++i) drops = drops || (movable[i] != 0 && ws->flags[i] != '1');
  if (drops) std::copy(swept.begin(), swept.end(), mat);
  return drops;
}

double optdifferencedtol(double tol) { return std::max(tol, 1.4901161193847656e-08); }

std::vector<int32_t> optundetermined(const double* h, int32_t n, const double* rows, int32_t t, const char* held,
                                     const double* solution, const double* start, DlaPackInv* ws) {
  std::vector<int32_t> out;
  const int32_t order = n + t;
  if (ws == nullptr || n < 2 || ws->capacity < order) return out;
  std::vector<double> mat(size_t(order) * size_t(order + 1) / 2 + size_t(order + 1), 0.0);
  std::copy(h, h + size_t(n) * size_t(n + 1) / 2, mat.begin());
  for (int32_t k = 0; k < t; ++k) std::copy_n(rows + int64_t(k) * n, n, mat.begin() + packidx(n + k, 0));
  double trace = 0.0;
  for (int32_t i = 0; i < n; ++i) trace += mat[size_t(packidx(i, i))];
  const std::vector<char> movable(static_cast<size_t>(n), 1);
  std::vector<double> work(size_t(order) * 3 + 8);
  // The sweep, not the singular values a generalized-inverse request asks
  // for in the covariance: the pivots decide which parameter is dropped.
  const uint8_t svd = ws->svd;
  ws->svd = 0;
  optborderedsweep(mat.data(), n, t, movable.data(), ws, trace, work.data());
  ws->svd = svd;
  for (int32_t i = 0; i < n; ++i)
    if (ws->flags[i] != '1' && (held == nullptr || held[i] == 0) && solution[i] != start[i]) out.push_back(i);
  return out;
}

int32_t optbicovpass(OptCore* core) {
  OptActiveSet* act = core->act;
  const int32_t n = core->npar, t = act->nactive, rows = act->neq + act->nactineq;
  if (t == 0) return 0;
  DlaPackInv* ws = core->pinvws;
  double* isfree = core->wkpair;
  std::fill(isfree, isfree + n, 0.0);
  for (int32_t k = 0; k < n - t; ++k)
    for (int32_t j = 0; j < n; ++j)
      if (std::fabs(act->zcols[k][j]) > 1.110223024625157e-16) isfree[j] = 1.0;
  // Bordered matrix [H A'; A 0] over the independent active rows.
  std::fill(core->mat, core->mat + core->matbytes / 8, 0.0);
  std::memcpy(core->mat, act->matsave, sizeof(double) * size_t(n) * (n + 1) / 2);
  std::vector<int32_t> where;
  where.reserve(size_t(t));
  for (int32_t r = 0; r < rows && int32_t(where.size()) < t; ++r) {
    if (act->rowstat[r] == '0') continue;
    std::memcpy(core->mat + packidx(n + int32_t(where.size()), 0), act->conrows[r], sizeof(double) * size_t(n));
    where.push_back(r);
  }
  double trace = 0.0;
  for (int32_t i = 0; i < n; ++i) trace += core->mat[packidx(i, i)];
  char* f = ws->flags;
  std::vector<char> movable(static_cast<size_t>(n), 0);
  for (int32_t i = 0; i < n; ++i) movable[size_t(i)] = isfree[i] != 0.0;
  // Under a generalized-inverse request the sweep still decides where a
  // direction the restrictions leave free is one the data do not determine:
  // its parameter is dropped there as without restrictions.
  const bool ginv = core->svdflag != 0 && ws->svdarr != nullptr && n + t <= ws->capacity;
  if (!(ginv && optborderedsweepdrops(core->mat, n, t, movable.data(), ws, trace, core->wkpack)) &&
      !svdcovpass(core, n, t, trace))
    optborderedsweep(core->mat, n, t, movable.data(), ws, trace, core->wkpack);
  for (int32_t i = 0; i < n; ++i)
    if (isfree[i] == 0.0)
      for (int32_t j = 0; j < n; ++j) core->mat[packidx(i, j)] = 0.0;
  if (act->wspiv != f) std::memcpy(act->wspiv, f, size_t(n));
  for (size_t k = 0; k < where.size(); ++k) act->rowstat[where[k]] = f[n + int32_t(k)] == '1' ? '1' : '0';
  spreadborder(core->mat, n, where, rows);
  return 0;
}

// Part threads of one problem project their vectors at the same time, so the
// coefficients live on the caller's stack (or in a buffer of its own for a
// large null space) instead of the optimizer's shared work vector.
void optbinullproj(OptCore* core, double* v, int32_t n) {
  OptActiveSet* act = core->act;
  if (act->nactive == 0) return;
  const int32_t k = n - act->nactive;
  double local[256];
  std::vector<double> heap;
  double* c = local;
  if (k > 256) {
    heap.resize(size_t(k));
    c = heap.data();
  }
  for (int32_t i = 0; i < k; ++i) c[i] = optla::dot(v, act->zcols[i], n);
  for (int32_t j = 0; j < n; ++j) v[j] = k > 0 ? optla::dotstride(act->zcols[0] + j, n, c, k) : 0.0;
}

}  // namespace omb
