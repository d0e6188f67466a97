// The constrained solve (INTERIOR, ACTIVE): each observation's system is
// solved as the nonlinear program
//
//   minimize  f(x) = sum over equations r of e_r g(e_r) / s_r
//   subject to the bounds that BOUNDS statements put on solved variables,
//
// e_r the residual of equation r at x, g the residual transform and s_r the
// equation's scale, through one optimizer object of the optimization
// service per job.  The service gets exact first and second derivatives
// from the program's derivative symbols: the gradient from the Jacobian,
// the Hessian's lower triangle, in a pattern fixed at set-up, from the
// Jacobian products and the residuals' second derivatives.
//
// Once the service has solved, the variables are set to its solution and
// the model is evaluated there: the residuals, the norm and the values that
// the observation reports are those of the solution, never of the last
// trial point the service happened to evaluate.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "fit/fitpass.h"
#include "fitstat/fitstat.h"
#include "omb_stmt.h"
#include "opt/optsvc.h"
#include "sim/sim.h"
#include "sim/simcso.h"
#include "sim/simint.h"

namespace omb {
namespace {

constexpr double kNoBound = 3.4028234663852886e38;
constexpr double kStrictMarginDefault = 1e-8;
constexpr uint32_t kDerivKind = 201;
constexpr uint32_t kDerivCode = 101;
constexpr int32_t kAlgorithmInterior = 10;
constexpr int32_t kAlgorithmActive = 11;
constexpr int32_t kSparseHessian = 10;
inline constexpr uint32_t kSimMsgBoundBothSolved = 0x863fcb3au;
inline constexpr uint32_t kSimMsgBoundNoneSolved = 0x863fcb3du;
inline constexpr uint32_t kSimMsgStrictNoneSolved = 0x863fcb3eu;

template <class T>
T* take(OmbModel* model, ZvPool* pool, int64_t n) {
  return static_cast<T*>(ombpoolalloc(pool, sizeof(T) * static_cast<uint64_t>(n > 0 ? n : 1), model));
}

bool failed(const OmbModel* model) { return ombtesterror(model->runopts) != 0; }

// The value of a derivative symbol in the job's instance (a constant has
// no slot there: its value is the program's).
double symvalue(ZvProgram* prog, ZvSymbol* s, void* instance) {
  if (s == nullptr) return 0.0;
  const double* at = prog->address(prog, s, instance, 0);
  if (at != nullptr) return *at;
  double* values = nullptr;
  uint32_t n = 0;
  if (prog->values(prog, s, &values, &n) == 0 && values != nullptr && n > 0) return values[0];
  return ombmissing();
}

// The value of a bound's side taken once at set-up.
double boundvalue(OmbModel* model, ZvSymbol* s) {
  SimSolveBlock* block = simblockof(model);
  void* instance = block->jobcount > 0 ? block->jobs[0]->instance : nullptr;
  return symvalue(simprogram(model), s, instance);
}

int32_t varposition(const SimSolveBlock* block, const ZvSymbol* s) {
  for (uint32_t k = 0; k < block->varlist.count; ++k)
    if (block->varlist.items[k] == s) return static_cast<int32_t>(k);
  return -1;
}

void ensurebounds(OmbModel* model, SimCsoProblem* p) {
  if (p->varlower != nullptr) return;
  SimSolveBlock* block = simblockof(model);
  p->varlower = take<double>(model, block->jobpool, p->nvars);
  p->varupper = take<double>(model, block->jobpool, p->nvars);
  if (p->varlower == nullptr || p->varupper == nullptr) return;
  std::fill(p->varlower, p->varlower + p->nvars, -kNoBound);
  std::fill(p->varupper, p->varupper + p->nvars, kNoBound);
}

// Pairs a <= b (margin 0) or a < b (margin m): the solved side is bounded by
// the other side's value, moved inward by the margin.
void bounds(OmbModel* model, SimCsoProblem* p, const ZvSymList& left, const ZvSymList& right, double margin) {
  SimSolveBlock* block = simblockof(model);
  const uint32_t n = std::min(left.count, right.count);
  const uint32_t unsolved = margin == 0.0 ? kSimMsgBoundNoneSolved : kSimMsgStrictNoneSolved;
  for (uint32_t t = 0; t < n; ++t) {
    ZvSymbol* a = left.items[t];
    ZvSymbol* b = right.items[t];
    const int32_t ja = varposition(block, a), jb = varposition(block, b);
    if (ja < 0 && jb < 0) {
      ombmsg(simmsgs(model), kZvLevelError, unsolved, a->name, b->name);
      ombseterror(model->runopts);
      continue;
    }
    ensurebounds(model, p);
    if (p->varlower == nullptr) return;
    if (ja >= 0) {
      const double vb = boundvalue(model, b);
      p->varupper[ja] = ombismissing(vb) ? ombmissing() : (vb - margin) / (1.0 + margin);
      if (jb >= 0) {
        ombmsg(simmsgs(model), kZvLevelError, kSimMsgBoundBothSolved, a->name, b->name);
        ombseterror(model->runopts);
      }
    }
    if (jb >= 0) {
      const double va = boundvalue(model, a);
      p->varlower[jb] = ombismissing(va) ? ombmissing() : (va + margin) / (1.0 - margin);
    }
  }
}

// g(e) + e g'(e) and 2 g'(e) + e g''(e): the first and second derivatives
// of e g(e).
double firstfactor(const SimTransform& t, double e) { return t.value(e, &t) + e * t.first(e, &t); }
double secondfactor(const SimTransform& t, double e) { return 2.0 * t.first(e, &t) + e * t.second(e, &t); }

// Position of (row, col) in the lower-triangle pattern, -1 when absent.
int32_t hessat(const SimCsoProblem* p, int32_t row, int32_t col) {
  const int32_t* begin = p->hesscols + p->hessstart[row];
  const int32_t* end = p->hesscols + p->hessstart[row + 1];
  const int32_t* at = std::lower_bound(begin, end, col);
  return at != end && *at == col ? static_cast<int32_t>(at - p->hesscols) : -1;
}

void setpoint(SimJob* job, const double* x, bool resetresiduals) {
  SimSolveBlock* block = simblockof(job->model);
  const int32_t nv = simnvars(block);
  for (int32_t i = 0; i < nv; ++i) {
    *job->valueaddr[i] = x[i];
    if (resetresiduals && job->eqresidaddr[i] != nullptr) *job->eqresidaddr[i] = ombmissing();
  }
}

double residual(const SimJob* job, int32_t r) {
  return job->eqresidaddr[r] != nullptr ? *job->eqresidaddr[r] : ombmissing();
}

// ---- the service's callbacks; `worker` is the job

int32_t objective(void* worker, const double* x, double* f, double* grad) {
  auto* job = static_cast<SimJob*>(worker);
  OmbModel* model = job->model;
  SimSolveBlock* block = simblockof(model);
  const auto* p = static_cast<const SimCsoProblem*>(block->csoproblem);
  const int32_t nv = p->nvars;
  setpoint(job, x, true);
  simevalobs(job, 0);
  if (f != nullptr) {
    double sum = 0.0;
    for (int32_t r = 0; r < nv; ++r) {
      const double e = residual(job, r);
      sum += p->transform.value(e, &p->transform) * e / p->eqscale[r];
    }
    *f = sum;
  }
  if (grad != nullptr) {
    ZvProgram* prog = simprogram(model);
    const int32_t nnz = p->varstart[nv];
    std::vector<double> e(static_cast<size_t>(simneqs(block))), jac(static_cast<size_t>(nnz));
    for (size_t r = 0; r < e.size(); ++r) e[r] = residual(job, static_cast<int32_t>(r));
    for (int32_t q = 0; q < nnz; ++q) jac[static_cast<size_t>(q)] = symvalue(prog, p->varentries[q], job->instance);
    simcsogradient(p, e.data(), jac.data(), grad);
  }
  return 0;
}

int32_t constraints(void*, const double*, double*, double*) { return 0; }

int32_t hessian(void* worker, const double* x, double sigma, const double*, double* values) {
  auto* job = static_cast<SimJob*>(worker);
  OmbModel* model = job->model;
  SimSolveBlock* block = simblockof(model);
  const auto* p = static_cast<const SimCsoProblem*>(block->csoproblem);
  ZvProgram* prog = simprogram(model);
  setpoint(job, x, false);
  uint32_t count = 0;
  job->runstatus = static_cast<uint32_t>(fitprogexec0cnt(model, job->task, &count));
  const int32_t nnz = p->varstart[p->nvars];
  std::vector<double> e(static_cast<size_t>(simneqs(block))), jac(static_cast<size_t>(nnz)),
      d2(static_cast<size_t>(p->resid2count));
  for (size_t r = 0; r < e.size(); ++r) e[r] = residual(job, static_cast<int32_t>(r));
  for (int32_t q = 0; q < nnz; ++q) jac[static_cast<size_t>(q)] = symvalue(prog, p->varentries[q], job->instance);
  for (uint32_t t = 0; t < p->resid2count; ++t) d2[t] = symvalue(prog, p->resid2syms[t], job->instance);
  simcsohessvalues(p, e.data(), jac.data(), d2.data(), sigma, values);
  return 0;
}

// ---- set-up pieces

// The columns of the Jacobian: for each variable its equations ascending,
// with the entries' derivative symbols.
bool jacobiancolumns(OmbModel* model, SimSolveBlock* block, SimCsoProblem* p) {
  const SimPattern& jac = block->jacpattern;
  const int32_t nv = p->nvars;
  const uint32_t nnz = jac.entries.count;
  p->varstart = take<int32_t>(model, block->jobpool, int64_t{nv} + 1);
  p->vareqs = take<int32_t>(model, block->jobpool, nnz);
  p->varentries = take<ZvSymbol*>(model, block->jobpool, nnz);
  if (failed(model)) return false;
  std::vector<uint32_t> order(nnz);
  for (uint32_t k = 0; k < nnz; ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return jac.colindex[a] != jac.colindex[b] ? jac.colindex[a] < jac.colindex[b] : jac.rowindex[a] < jac.rowindex[b];
  });
  for (uint32_t k = 0; k < nnz; ++k) p->varstart[jac.colindex[k] + 1] += 1;
  for (int32_t j = 0; j < nv; ++j) p->varstart[j + 1] += p->varstart[j];
  for (uint32_t k = 0; k < nnz; ++k) {
    p->vareqs[k] = static_cast<int32_t>(jac.rowindex[order[k]]);
    p->varentries[k] = jac.entries.items[order[k]];
  }
  return true;
}

// The residuals' second derivatives: the derivatives of the Jacobian's
// entries, combined with it into (equation, i, k) triples.
bool residualcurvature(OmbModel* model, SimSolveBlock* block, SimCsoProblem* p) {
  ZvProgram* prog = simprogram(model);
  const SimPattern& jac = block->jacpattern;
  ZvDerivRequest req{};
  req.functions = const_cast<ZvSymList*>(&jac.entries);
  req.variables = &block->varlist;
  req.code1 = kDerivKind;
  req.code2 = kDerivCode;
  if (prog->derivatives(prog, &req, 1) != 0) {
    simsparsefree(model, req.pattern.pool, &req.pattern);
    ombseterror(model->runopts);
    return false;
  }
  ZvCombine2Request comb{};
  comb.first = &jac;
  comb.second = &req.pattern;
  const int64_t status = prog->combine(prog, &comb);
  simsparsefree(model, req.pattern.pool, &req.pattern);
  if (status != 0) {
    ombseterror(model->runopts);
    return false;
  }
  const RfxPattern2& t2 = comb.result;
  const uint32_t n = t2.entries.count;
  p->resid2syms = take<ZvSymbol*>(model, block->jobpool, n);
  p->resid2row = take<int32_t>(model, block->jobpool, n);
  p->resid2first = take<int32_t>(model, block->jobpool, n);
  p->resid2second = take<int32_t>(model, block->jobpool, n);
  if (failed(model)) return false;
  uint32_t kept = 0;
  for (uint32_t t = 0; t < n; ++t) {
    // both variable lists are the solved variables: positions by symbol
    const int32_t i = t2.index1[t] < t2.first.count ? varposition(block, t2.first.items[t2.index1[t]]) : -1;
    const int32_t k = t2.index2[t] < t2.second.count ? varposition(block, t2.second.items[t2.index2[t]]) : -1;
    if (i < 0 || k < 0 || t2.rowindex[t] >= static_cast<uint32_t>(simneqs(block))) continue;
    p->resid2syms[kept] = t2.entries.items[t];
    p->resid2row[kept] = static_cast<int32_t>(t2.rowindex[t]);
    p->resid2first[kept] = i;
    p->resid2second[kept++] = k;
  }
  p->resid2count = kept;
  for (ZvSymList* l : {const_cast<ZvSymList*>(&t2.rows), const_cast<ZvSymList*>(&t2.first),
                       const_cast<ZvSymList*>(&t2.second), const_cast<ZvSymList*>(&t2.entries)})
    if (l->items != nullptr) prog->freelist(prog, l);
  return true;
}

}  // namespace

// The Hessian's lower triangle: (i, k), k <= i, when variables i and k
// share an equation or a residual has a second derivative in both.
bool simcsohesspattern(OmbModel* model, ZvPool* pool, SimCsoProblem* p) {
  const int32_t nv = p->nvars;
  std::vector<std::pair<int32_t, int32_t>> pairs;
  for (uint32_t t = 0; t < p->resid2count; ++t)
    pairs.emplace_back(std::max(p->resid2first[t], p->resid2second[t]), std::min(p->resid2first[t], p->resid2second[t]));
  std::sort(pairs.begin(), pairs.end());
  std::vector<int32_t> cols;
  p->hessstart = take<int32_t>(model, pool, int64_t{nv} + 1);
  if (p->hessstart == nullptr) return false;
  size_t cursor = 0;
  for (int32_t i = 0; i < nv; ++i) {
    for (int32_t k = 0; k <= i; ++k) {
      bool shared = false;
      for (int32_t a = p->varstart[i], b = p->varstart[k]; a < p->varstart[i + 1] && b < p->varstart[k + 1];) {
        if (p->vareqs[a] == p->vareqs[b]) {
          shared = true;
          break;
        }
        if (p->vareqs[a] < p->vareqs[b]) ++a;
        else ++b;
      }
      while (cursor < pairs.size() && pairs[cursor] < std::make_pair(i, k)) ++cursor;
      if (shared || (cursor < pairs.size() && pairs[cursor] == std::make_pair(i, k))) cols.push_back(k);
    }
    p->hessstart[i + 1] = static_cast<int32_t>(cols.size());
  }
  p->hessnnz = static_cast<int32_t>(cols.size());
  p->hesscols = take<int32_t>(model, pool, p->hessnnz);
  if (p->hesscols == nullptr) return false;
  std::copy(cols.begin(), cols.end(), p->hesscols);
  return true;
}

void simcsogradient(const SimCsoProblem* p, const double* e, const double* jac, double* grad) {
  for (int32_t j = 0; j < p->nvars; ++j) {
    double sum = 0.0;
    for (int32_t q = p->varstart[j]; q < p->varstart[j + 1]; ++q) {
      const int32_t r = p->vareqs[q];
      sum += jac[q] * firstfactor(p->transform, e[r]) / p->eqscale[r];
    }
    grad[j] = sum;
  }
}

void simcsohessvalues(const SimCsoProblem* p, const double* e, const double* jac, const double* d2, double sigma,
                      double* values) {
  std::fill(values, values + p->hessnnz, 0.0);
  // ---- Jacobian products over the equations that variables i and k share
  for (int32_t i = 0; i < p->nvars; ++i)
    for (int32_t q = p->hessstart[i]; q < p->hessstart[i + 1]; ++q) {
      const int32_t k = p->hesscols[q];
      int32_t a = p->varstart[i], b = p->varstart[k];
      double sum = 0.0;
      while (a < p->varstart[i + 1] && b < p->varstart[k + 1]) {
        const int32_t ra = p->vareqs[a], rb = p->vareqs[b];
        if (ra < rb) {
          ++a;
        } else if (rb < ra) {
          ++b;
        } else {
          sum += jac[a] * jac[b] * secondfactor(p->transform, e[ra]) / p->eqscale[ra];
          ++a;
          ++b;
        }
      }
      values[q] = sum;
    }
  // ---- the residuals' own curvature, each unordered pair once
  for (uint32_t t = 0; t < p->resid2count; ++t) {
    const int32_t i = p->resid2first[t], k = p->resid2second[t], r = p->resid2row[t];
    if (i > k) continue;
    const int32_t q = hessat(p, k, i);
    if (q >= 0) values[q] += d2[t] / p->eqscale[r] * firstfactor(p->transform, e[r]);
  }
  for (int32_t q = 0; q < p->hessnnz; ++q) values[q] *= sigma;
}

namespace {

// Whether the variables are a constrained minimum to the run's criterion:
// with the variables that sit on a bound held there, the Gauss-Newton step
// of the others, H d = g (H the Jacobian products of the Hessian, g the
// gradient, both over the free variables), moves none of them by more than
// `converge` relative to its value, the measure the residual norm uses.  A
// service that stops on a small change of the objective can report success
// well before the equations of the free variables hold; this is the check
// that keeps such a point from passing for the solution.  A singular H
// leaves the service's word standing.
bool stationary(SimJob* job, std::vector<int32_t>* freevars, std::vector<double>* step) {
  OmbModel* model = job->model;
  SimSolveBlock* block = simblockof(model);
  const auto* p = static_cast<const SimCsoProblem*>(block->csoproblem);
  ZvProgram* prog = simprogram(model);
  const int32_t nv = p->nvars;
  auto onbound = [&](int32_t i) {
    if (p->varlower == nullptr) return false;
    const double x = *job->valueaddr[i];
    for (double b : {p->varlower[i], p->varupper[i]})
      if (std::fabs(b) < kNoBound && std::fabs(x - b) <= 1e-9 * std::max(1.0, std::fabs(b))) return true;
    return false;
  };
  std::vector<int32_t>& free = *freevars;
  free.clear();
  for (int32_t i = 0; i < nv; ++i)
    if (!onbound(i)) free.push_back(i);
  const size_t nf = free.size();
  step->assign(nf, 0.0);
  if (nf == 0) return true;
  std::vector<double> h(nf * nf, 0.0), g(nf, 0.0);
  for (size_t a = 0; a < nf; ++a) {
    const int32_t i = free[a];
    for (int32_t q = p->varstart[i]; q < p->varstart[i + 1]; ++q) {
      const int32_t r = p->vareqs[q];
      const double e = residual(job, r);
      const double ji = symvalue(prog, p->varentries[q], job->instance);
      g[a] += ji * firstfactor(p->transform, e) / p->eqscale[r];
    }
    for (size_t b = 0; b <= a; ++b) {
      const int32_t k = free[b];
      double sum = 0.0;
      for (int32_t u = p->varstart[i], v = p->varstart[k]; u < p->varstart[i + 1] && v < p->varstart[k + 1];) {
        if (p->vareqs[u] < p->vareqs[v]) {
          ++u;
        } else if (p->vareqs[v] < p->vareqs[u]) {
          ++v;
        } else {
          const int32_t r = p->vareqs[u];
          sum += symvalue(prog, p->varentries[u], job->instance) * symvalue(prog, p->varentries[v], job->instance) *
                 secondfactor(p->transform, residual(job, r)) / p->eqscale[r];
          ++u;
          ++v;
        }
      }
      h[a * nf + b] = h[b * nf + a] = sum;
    }
  }
  // ---- Cholesky of H, then the step
  for (size_t a = 0; a < nf; ++a) {
    for (size_t b = 0; b <= a; ++b) {
      double sum = h[a * nf + b];
      for (size_t c = 0; c < b; ++c) sum -= h[a * nf + c] * h[b * nf + c];
      if (a == b) {
        if (!(sum > 0.0)) return true;
        h[a * nf + a] = std::sqrt(sum);
      } else {
        h[a * nf + b] = sum / h[b * nf + b];
      }
    }
  }
  for (size_t a = 0; a < nf; ++a) {
    for (size_t c = 0; c < a; ++c) g[a] -= h[a * nf + c] * g[c];
    g[a] /= h[a * nf + a];
  }
  for (size_t a = nf; a-- > 0;) {
    for (size_t c = a + 1; c < nf; ++c) g[a] -= h[c * nf + a] * g[c];
    g[a] /= h[a * nf + a];
  }
  *step = g;
  const double converge = model->solveopts->converge;
  for (size_t a = 0; a < nf; ++a) {
    const double x = *job->valueaddr[free[a]];
    if (!(std::fabs(g[a]) / (std::fabs(x) + kSimNormOffset) <= converge)) return false;
  }
  return true;
}

// Gauss-Newton steps of the free variables from the service's solution,
// the others held on their bounds, until the step is within the criterion
// (true) or a step would leave the bounds, fails to evaluate, or the
// iterations run out (false).  The model ends evaluated at the last point.
bool refine(SimJob* job) {
  OmbModel* model = job->model;
  const auto* p = static_cast<const SimCsoProblem*>(simblockof(model)->csoproblem);
  std::vector<int32_t> free;
  std::vector<double> step;
  for (int32_t iter = 0;; ++iter) {
    if (job->runstatus != 0 || job->missingresids != 0 || job->residnorm < 0.0) return false;
    if (stationary(job, &free, &step)) return true;
    if (iter >= model->solveopts->maxiter) return false;
    for (size_t a = 0; a < free.size(); ++a) {
      const int32_t i = free[a];
      const double x = *job->valueaddr[i] - step[a];
      if (p->varlower != nullptr && (x < p->varlower[i] || x > p->varupper[i])) return false;
      *job->valueaddr[i] = x;
      if (job->eqresidaddr[i] != nullptr) *job->eqresidaddr[i] = ombmissing();
    }
    simevalobs(job, 0);
    job->itercount += 1;
  }
}

}  // namespace

void simoptsetup(OmbModel* model) {
  SimSolveBlock* block = simblockof(model);
  auto* p = take<SimCsoProblem>(model, block->jobpool, 1);
  if (p == nullptr) return;
  block->csoproblem = p;
  p->nvars = simnvars(block);
  // Constraints on solved variables are not carried by this solve: refused
  // rather than solved without them.
  if (model->runopts->restricthead != nullptr) {
    ombunavailable(model, "RESTRICT in a constrained solve (INTERIOR, ACTIVE)");
    return;
  }
  if (!jacobiancolumns(model, block, p)) return;
  residualcurvature(model, block, p);
}

void simcsojobsetup(OmbModel* model) {
  SimSolveBlock* block = simblockof(model);
  auto* p = static_cast<SimCsoProblem*>(block->csoproblem);
  const OmbSolveOptions* so = model->solveopts;
  const int32_t nv = p->nvars;
  // ---- transform, scales, index
  p->transform = simtransform(so->residtransform, so->residtransformscale);
  p->eqscale = take<double>(model, block->jobpool, nv);
  p->varindex = take<int32_t>(model, block->jobpool, nv);
  if (failed(model)) return;
  const double* s = fstsdim(model) == nv ? fstsmatrix(model) : nullptr;
  for (int32_t i = 0; i < nv; ++i) {
    p->varindex[i] = i;
    p->eqscale[i] = 1.0;
    if (s == nullptr) continue;
    const double v = std::max(s[static_cast<size_t>(i) * (i + 1) / 2 + i], model->runopts->singulartol);
    const double x = std::sqrt(v);
    p->eqscale[i] = x * p->transform.value(x, &p->transform);
  }
  if (!simcsohesspattern(model, block->jobpool, p)) return;
  // ---- bounds: strict pairs first, then the others
  double margin = model->methodopts != nullptr ? model->methodopts->boundmargin : 0.0;
  if (margin == 0.0) margin = kStrictMarginDefault;
  for (auto* node = static_cast<const OmbBoundsNode*>(model->runopts->boundshead); node != nullptr; node = node->next) {
    bounds(model, p, node->leftst, node->rightst, margin);
    bounds(model, p, node->leftns, node->rightns, 0.0);
  }
  // ---- one optimizer object per job
  OmbInstance* inst = model->instance;
  auto* handle = reinterpret_cast<OptSvcHandle*>(inst != nullptr ? inst->zvteral : nullptr);
  if (handle == nullptr || handle->create == nullptr) {
    ombunavailable(model, "the optimization service of the constrained solve (INTERIOR, ACTIVE)");
    return;
  }
  ZvMessages* msgs = simmsgs(model);
  const int32_t algorithm = so->solvemethod == kSimInterior ? kAlgorithmInterior : kAlgorithmActive;
  for (int32_t j = 0; j < block->jobcount && !failed(model); ++j) {
    auto* job = static_cast<SimJob*>(block->jobs[j]);
    auto* cj = take<SimCsoJob>(model, block->jobpool, 1);
    if (cj == nullptr) return;
    cj->start = take<double>(model, block->jobpool, nv);
    cj->result = take<double>(model, block->jobpool, nv);
    cj->worker[0] = job;
    job->csoobject = cj;
    if (failed(model)) return;
    int32_t status = 0;
    cj->object = handle->create(handle, &status, 0, 2, 0, 0, 0);
    if (cj->object == nullptr || status != 0) {
      ombseterror(model->runopts);
      if (cj->object == nullptr) return;
    }
    OptVexoObject* o = cj->object;
    const char* const* names = const_cast<const char* const*>(block->varnames);
    auto check = [&](int32_t r) {
      if (r != 0) ombseterror(model->runopts);
    };
    check(o->define(o, nv, 1, 3, p->varlower, p->varupper, names, 0, nullptr, nullptr, nullptr, nullptr, 1, 0, 0, 0,
                    kSparseHessian, p->hessnnz, reinterpret_cast<int64_t>(p->hessstart),
                    reinterpret_cast<int64_t>(p->hesscols)));
    check(o->callbacks(o, cj->worker, 0, objective, 0, constraints, hessian));
    check(o->setint(o, kOptSvcOptAlgorithm, algorithm));
    check(o->setint(o, kOptSvcOptMaxIter, so->maxiter));
    check(o->setdouble(o, kOptSvcOptTolerance, so->converge));
  }
  (void)msgs;
}

void simcsorelease(OmbModel* model) {
  SimSolveBlock* block = simblockof(model);
  for (int32_t j = 0; block != nullptr && block->jobs != nullptr && j < block->jobcount; ++j) {
    auto* job = static_cast<SimJob*>(block->jobs[j]);
    auto* cj = job != nullptr ? static_cast<SimCsoJob*>(job->csoobject) : nullptr;
    if (cj == nullptr || cj->object == nullptr) continue;
    cj->object->destroy(cj->object);
    cj->object = nullptr;
  }
}

void simcsosolve(SimJob* job) {
  OmbModel* model = job->model;
  SimSolveBlock* block = simblockof(model);
  const auto* p = static_cast<const SimCsoProblem*>(block->csoproblem);
  auto* cj = static_cast<SimCsoJob*>(job->csoobject);
  if (p == nullptr || cj == nullptr || cj->object == nullptr) return;
  OptVexoObject* o = cj->object;
  const int32_t nv = p->nvars;
  for (int32_t i = 0; i < nv; ++i) cj->start[i] = *job->valueaddr[i];
  o->setvector(o, kOptSvcOptStart, nv, cj->start, p->varindex);
  o->solve(o);
  int32_t status = 0, iterations = 0;
  o->getintresult(o, kOptSvcResStatus, &status);
  if (status == kOptSvcSolved || status == kOptSvcAcceptable || status == kOptSvcFeasible) job->converged = 1;
  double objective = ombmissing();
  const int32_t zero = 0;
  o->getvectorresult(o, kOptSvcResObjective, 1, &objective, &zero);
  o->getintresult(o, kOptSvcResIterations, &iterations);
  job->objvalue = objective;
  job->itercount = iterations;
  o->getvectorresult(o, kOptSvcResSolution, nv, cj->result, p->varindex);
  // ---- the model at the solution: the service's last evaluation may have
  // been a trial point it rejected
  setpoint(job, cj->result, true);
  simevalobs(job, 0);
  if (job->converged != 0 && !refine(job)) job->converged = 0;
  for (int32_t i = 0; i < nv; ++i) cj->result[i] = job->residcopy[i];
}

const double* simjobsolvevals(OmbModel* model, int32_t k) {
  SimJob* job = simjobof(model->solveblock, k);
  const auto* cj = job != nullptr ? static_cast<const SimCsoJob*>(job->csoobject) : nullptr;
  return cj != nullptr ? cj->result : nullptr;
}

}  // namespace omb
