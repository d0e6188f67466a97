// Active-set start and feasibility restoration: Gauss-Newton steps on the
// active constraint values, lengths chosen by the line search on their L1 norm.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "opt/optint.h"

namespace omb {

using optla::ismissing;

double optnormdev(uint32_t* state) {
  auto step = [](uint32_t* s) {
    const uint64_t p = uint64_t(*s) * 397204094ull;
    uint64_t v = (p >> 31) + (p & 0x7FFFFFFFull);
    if (v >= 0x7FFFFFFFull) v -= 0x7FFFFFFFull;
    *s = uint32_t(v);
    return double(*s) / 2147483647.0;
  };
  const double u1 = step(state);
  const double u2 = step(state);
  return std::cos(6.283185307179586 * u2) * std::sqrt(-2.0 * std::log(u1));
}

namespace {

// Evaluates the constraints, classifies the inequalities and returns the L1
// measure of the active values (DBL_MAX on failure or violation).
double classify(OptCore* core) {
  OptActiveSet* act = core->act;
  const int32_t rows = act->neq + act->nactineq;
  if (core->confn != nullptr) {
    const auto fail = [&]() {
      if (act->violated) act->addpending = 1;
      return DBL_MAX;
    };
    if (core->confn(core) != 0) return fail();
    act->violated = 0;
    for (int32_t i = 0; i < act->nineq; ++i)
      if (core->ineqlist[i]->status != '1') core->ineqlist[i]->status = '0';
    for (int32_t k = 0; k < rows; ++k) {
      const double v = *core->eqlist[k]->valueptr;
      if (ismissing(v)) return fail();
      core->conval[k] = v;
    }
    double worst = 0.0;
    for (int32_t i = 0; i < act->nineq; ++i) {
      OptConstraint* rec = core->ineqlist[i];
      const double v = *rec->valueptr;
      if (ismissing(v)) return fail();
      if (rec->status != '1' && v < -optfeastol(core, rec, core->xtrial)) {
        act->violated = 1;
        rec->status = 'v';
        if (v < worst) worst = v, act->worstidx = i;
      }
    }
  }
  if (act->violated) {
    act->addpending = 1;
    return DBL_MAX;
  }
  double sum = 0.0;
  for (int32_t k = 0; k < rows; ++k) {
    if (ismissing(core->conval[k])) return DBL_MAX;
    sum += std::fabs(core->conval[k]);
  }
  return sum;
}

// Appends every violated inequality to the working set.
void activateviolated(OptCore* core) {
  OptActiveSet* act = core->act;
  for (int32_t i = 0; i < act->nineq; ++i) {
    OptConstraint* rec = core->ineqlist[i];
    if (rec->status != 'v') continue;
    rec->status = '1';
    core->eqlist[act->neq + act->nactineq++] = rec;
    act->qrcurrent = 0;
  }
  std::fill(act->rowstat, act->rowstat + act->neq + act->nactineq, '1');
}

void copyx(OptCore* core, double* dst, const double* src) {
  std::memcpy(dst, src, sizeof(double) * size_t(core->npar));
}

// True when every row of the working set meets its own tolerance at the
// trial point (its values as classify left them).
bool rowsmet(const OptCore* core) {
  const OptActiveSet* act = core->act;
  for (int32_t k = 0; k < act->neq + act->nactineq; ++k)
    if (!(std::fabs(core->conval[k]) <= optfeastol(core, core->eqlist[k], core->xtrial))) return false;
  return true;
}

}  // namespace

double optfeastol(const OptCore* core, const OptConstraint* rec, const double* x) {
  // The terms a_j x_j of the row's linearization at x and its remainder b =
  // v - sum a_j x_j: the value is formed from them, and rounds with them.
  // Inequalities (BOUNDS, the inequalities of RESTRICT and of a TEST, the
  // random-effects covariance's |Sigma| >= 0) keep the tolerance as given.
  for (int32_t i = 0; core->act != nullptr && i < core->act->nineq; ++i)
    if (core->ineqlist[i] == rec) return core->feastol;
  const double v = *rec->valueptr;
  double lin = 0.0, size = 0.0;
  for (int32_t j = 0; j < rec->nterms; ++j) {
    const int32_t col = core->parmflags[rec->parmidx[j]];
    if (col < 0 || col >= core->npar) return core->feastol;
    const double t = *rec->coefs[j] * x[col];
    lin += t;
    size += std::fabs(t);
  }
  size += std::fabs(v - lin);
  // A row whose terms cannot be sized (one of them missing, or a parameter
  // the current block holds fixed) is judged by the tolerance as given.
  if (!std::isfinite(size)) return core->feastol;
  return std::max(core->feastol * size, optla::kSmallest);
}

double optfeasmeasure(void* context) { return classify(static_cast<OptCore*>(context)); }

int32_t optactstart(OptCore* core) {
  OptActiveSet* act = core->act;
  act->refactored = 0;
  act->qrcurrent = 0;
  if (act->rowstat != nullptr) std::fill(act->rowstat, act->rowstat + act->neq, '1');
  // An iterated stage solves again from where its last solve stopped, after
  // each new S (the after-iteration hook is installed then).  The
  // inequalities that solve left active and that still hold with equality
  // stay in the working set: released, the first step would leave them and
  // the hook would estimate S at points outside the bounds, and a stage whose
  // S moves by rounding at its solution would go round that loop until its
  // iteration limit.  A run that may take no step (an iteration limit of 0)
  // is judged at its start, with every inequality that holds there with
  // equality in the working set: a start that is a solution on its bounds
  // passes the convergence test as it stands.  A row whose multiplier turns
  // against it is released at convergence as always.
  std::vector<char> held;
  const bool judgestart = core->maxiter == 0;
  if (core->afterfn != nullptr || judgestart)
    for (int32_t i = 0; i < act->nineq; ++i)
      held.push_back(judgestart || core->ineqlist[i]->status == '1' ? 1 : 0);
  for (int32_t i = 0; i < act->nineq; ++i) core->ineqlist[i]->status = '0';
  act->nactineq = 0;
  double phi = classify(core);
  if (phi == DBL_MAX && !act->violated) return 0;
  if (act->violated) {
    activateviolated(core);
    phi = classify(core);
    if (phi == DBL_MAX) return 0;
  }
  bool kept = false;
  for (int32_t i = 0; i < int32_t(held.size()); ++i) {
    OptConstraint* rec = core->ineqlist[i];
    if (held[size_t(i)] == 0 || rec->status != '0' || !(std::fabs(*rec->valueptr) <= optfeastol(core, rec, core->xtrial)))
      continue;
    rec->status = '1';
    core->eqlist[act->neq + act->nactineq++] = rec;
    kept = true;
  }
  if (kept) {
    std::fill(act->rowstat, act->rowstat + act->neq + act->nactineq, '1');
    phi = classify(core);
    if (phi == DBL_MAX) return 0;
  }
  if (optactqr(core) != 0) return 0;
  copyx(core, core->xcur, core->xtrial);
  // Equalities whose gradient vanishes at the start get a reproducible nudge.
  uint32_t seed = 123;
  bool perturbed = false;
  for (int32_t r = 0; r < act->neq; ++r) {
    const OptConstraint* rec = core->eqlist[r];
    bool vanishing = true;
    for (int32_t j = 0; j < rec->nterms; ++j)
      if (act->conrows[r][core->parmflags[rec->parmidx[j]]] != 0.0) vanishing = false;
    if (!vanishing) continue;
    for (int32_t j = 0; j < rec->nterms; ++j) core->xtrial[rec->parmidx[j]] += optnormdev(&seed);
    perturbed = true;
  }
  if (!perturbed) return optfeasrestore(core);
  if (classify(core) == DBL_MAX) return 0;
  if (optactqr(core) != 0) return 0;
  copyx(core, core->xcur, core->xtrial);
  return optfeasrestore(core);
}

int32_t optholdstart(OptCore* core) {
  if (core->maxiter != 0 || core->act == nullptr || (core->act->nineq == 0 && core->act->neq == 0) ||
      core->confn == nullptr)
    return 0;
  const std::vector<double> start(core->xtrial, core->xtrial + core->npar);
  const int32_t held = optactstart(core);
  if (!std::equal(start.begin(), start.end(), core->xtrial)) {
    // A start the working set had to move (infeasible, or an equality
    // without a gradient there) stays where it was given.
    std::copy(start.begin(), start.end(), core->xtrial);
    std::copy(start.begin(), start.end(), core->xcur);
    core->confn(core);
  }
  return held;
}

int32_t optfeasrestore(OptCore* core) {
  OptActiveSet* act = core->act;
  const int32_t n = core->npar;
  copyx(core, core->xcur, core->xtrial);
  if (act->neq + act->nactineq == 0) return 1;
  const double keepstep = core->ls.lsstep, keepacc = core->ls.lsaccstep;
  core->ls.lsobjfn = optfeasmeasure;
  core->ls.lsafterfn = nullptr;
  core->ls.lsstep = 1.0;
  std::fill(core->wkpair, core->wkpair + core->wkpaircap / 8, 0.0);
  double phi = classify(core);
  double* w = core->wkpair;
  int32_t k = 0;
  if (core->maxiter >= 0) {
    for (;;) {
      const int32_t m = act->neq + act->nactineq;
      // ---- minimum-norm solution of J w = conval ----
      std::fill(w, w + std::max(m, n), 0.0);
      optqr::solvel(core, core->conval, w);
      optqr::applyq(core, w);
      if (phi != DBL_MAX && rowsmet(core)) break;
      double pred = 0.0;
      for (int32_t i = 0; i < m; ++i)
        for (int32_t j = 0; j < n; ++j) pred += std::fabs(act->conrows[i][j] * w[j]);
      const bool allindep = std::all_of(act->rowstat, act->rowstat + m, [](char c) { return c == '1'; });
      if (phi != DBL_MAX && 0.001 * phi > pred && allindep) break;

      // ---- line search on the L1 measure ----
      act->addpending = 0;
      core->ls.lsrefobj = phi;
      const int32_t ok = optlinesearch(w, core->xtrial, core->xcur, n, &core->ls);
      phi = core->ls.lsresobj;
      bool changed = false;
      if (ok == 0) {
        if (!act->addpending) return 0;
        activateviolated(core);
        copyx(core, core->xtrial, core->xcur);
        phi = classify(core);
        changed = true;
      } else if (act->addpending) {
        double* u = core->wkvec;
        for (int32_t j = 0; j < n; ++j) u[j] = core->xtrial[j] - core->xcur[j];
        const double norm = optla::nrm2(n, 1, core->xtrial);
        double rel = 0.0;
        for (int32_t j = 0; j < n; ++j)
          if (std::fabs(core->xtrial[j]) > 0.001 * norm) rel += std::fabs(u[j] / core->xtrial[j]);
        if (rel / n < 0.001) {
          OptConstraint* rec = core->ineqlist[act->worstidx];
          rec->status = '1';
          core->eqlist[act->neq + act->nactineq++] = rec;
          act->qrcurrent = 0;
          std::fill(act->rowstat, act->rowstat + act->neq + act->nactineq, '1');
          copyx(core, core->xtrial, core->xcur);
          phi = classify(core);
          changed = true;
        }
      }
      if (!changed && act->nactineq > 0 && !act->refactored) {
        // Release active inequalities that became strictly satisfied.
        int32_t out = act->neq;
        for (int32_t r = act->neq; r < act->neq + act->nactineq; ++r) {
          OptConstraint* rec = core->eqlist[r];
          if (core->conval[r] > 0.0) {
            rec->status = '0';
            act->qrcurrent = 0;
          } else {
            core->eqlist[out] = rec;
            core->conval[out] = core->conval[r];
            ++out;
          }
        }
        act->nactineq = out - act->neq;
      }
      copyx(core, core->xcur, core->xtrial);
      const int32_t rc = optactqr(core);
      if (rc != 0) return rc;
      if (phi != DBL_MAX && rowsmet(core)) break;
      k += 1;
      if (k > core->maxiter) break;
    }
  }
  const int32_t m = act->neq + act->nactineq;
  act->nactive = int32_t(std::count(act->rowstat, act->rowstat + m, '1'));
  if (k > core->maxiter && !act->refactored) return 0;
  core->ls.lsstep = keepstep;
  core->ls.lsaccstep = keepacc;
  return 1;
}

}  // namespace omb
