// The constrained solve (INTERIOR, ACTIVE): each observation's system is
// solved as the nonlinear program
//
//   minimize  f(x) = sum over equations r of e_r g(e_r) / s_r
//   subject to c(x) = 0 and c(x) >= 0 (the RESTRICT statements on solved
//   variables) and the bounds that BOUNDS statements put on them,
//
// e_r the residual of equation r at x, g the residual transform and s_r the
// equation's scale, through one optimizer object of the optimization
// service per job.  The service gets exact first and second derivatives
// from the program's derivative symbols: the gradient from the Jacobian,
// the restrictions' rows from their own derivatives (the restriction
// statements run as their own execution group after the model), and the
// Hessian of the Lagrangian's lower triangle, in a pattern fixed at set-up,
// from the Jacobian products and the second derivatives of the residuals
// and of the restrictions.
//
// Once the service has solved, the variables are set to its solution and
// the model is evaluated there: the residuals, the norm and the values that
// the observation reports are those of the solution, never of the last
// trial point the service happened to evaluate.  A point that does not meet
// the bounds and restrictions is never reported as solved, however small
// its residuals.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "fitstat/fitstat.h"
#include "omb_fpe.h"
#include "omb_stmt.h"
#include "opt/optsvc.h"
#include "pass/passcalls.h"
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
constexpr int32_t kExecRestrict = kFstStmtRestrict;  // the restriction statements' execution group
constexpr int32_t kConSecond = 3;                     // row kinds: with second derivatives
constexpr int32_t kConFirst = 1;                      // and without
inline constexpr uint32_t kSimMsgRestrictNoVars = 0x863fcb3fu;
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
void simcsobounds(OmbModel* model, SimCsoProblem* p, const ZvSymList& left, const ZvSymList& right, double margin) {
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

// Marks equation i's residual as not yet computed.  The residual of an
// equation that the integration of differential equations took over is the
// program's constant 0, shared by every job: it is left alone.
void clearresidual(SimJob* job, int32_t i) {
  const SimSolveBlock* block = simblockof(job->model);
  if (job->eqresidaddr[i] == nullptr) return;
  if (job->odework != nullptr && (block->eqlist.items[i]->flags[kSimMarkByte] & kSimMarkOdeEq) != 0) return;
  *job->eqresidaddr[i] = ombmissing();
}

void setpoint(SimJob* job, const double* x, bool resetresiduals) {
  SimSolveBlock* block = simblockof(job->model);
  const int32_t nv = simnvars(block);
  for (int32_t i = 0; i < nv; ++i) {
    *job->valueaddr[i] = x[i];
    if (resetresiduals) clearresidual(job, i);
  }
}

double residual(const SimJob* job, int32_t r) {
  return job->eqresidaddr[r] != nullptr ? *job->eqresidaddr[r] : ombmissing();
}

// ---- FORECAST: variables that the observation's actual values fix.  The
// evaluation puts such a variable at its actual value and its equation's
// residual at 0 whatever point is tried, so neither the objective nor a
// restriction depends on it: the derivatives in it, and those of its
// equation, are left out, and the variable stays where it starts.

const SimCsoJob* csojob(const SimJob* job) { return static_cast<const SimCsoJob*>(job->csoobject); }

bool varfixed(const SimCsoJob* cj, int32_t i) { return cj->fixedcount > 0 && cj->fixedvar[i] != 0; }
bool entryfixed(const SimCsoJob* cj, int32_t eq, int32_t var) {
  return cj->fixedcount > 0 && (cj->fixedeq[eq] != 0 || cj->fixedvar[var] != 0);
}

// Marks the variables whose actual value is valid at the current
// observation, and their equations.
void fixactuals(SimJob* job, SimCsoJob* cj) {
  const SimSolveBlock* block = simblockof(job->model);
  cj->fixedcount = 0;
  std::fill(cj->fixedvar, cj->fixedvar + simnvars(block), uint8_t{0});
  std::fill(cj->fixedeq, cj->fixedeq + simneqs(block), uint8_t{0});
  if (job->forecast == 0) return;
  for (int32_t a = 0; a < block->actualcount; ++a) {
    const int32_t i = block->actualindex[a];
    const double actual = job->actualaddr[i] != nullptr ? *job->actualaddr[i] : ombmissing();
    if (ombismissing(actual) || std::fabs(actual) > kSimValueLimit) continue;
    cj->fixedvar[i] = 1;
    if (const int32_t e = simfixedeq(block, i); e >= 0) cj->fixedeq[e] = 1;
    cj->fixedcount += 1;
  }
}

// The Jacobian's values in the order of `varentries`, the entries of fixed
// equations and variables 0.
void jacobianvalues(const SimJob* job, const SimCsoProblem* p, double* jac) {
  ZvProgram* prog = simprogram(job->model);
  const SimCsoJob* cj = csojob(job);
  for (int32_t j = 0; j < p->nvars; ++j)
    for (int32_t q = p->varstart[j]; q < p->varstart[j + 1]; ++q)
      jac[q] = entryfixed(cj, p->vareqs[q], j) ? 0.0 : symvalue(prog, p->varentries[q], job->instance);
}

// The objective at the current point, from the residuals.
double objectiveat(const SimJob* job, const SimCsoProblem* p) {
  double sum = 0.0;
  for (int32_t r = 0; r < p->nvars; ++r) {
    const double e = residual(job, r);
    sum += p->transform.value(e, &p->transform) * e / p->eqscale[r];
  }
  return sum;
}

// ---- the service's callbacks; `worker` is the job

int32_t simcsoobjective(void* worker, const double* x, double* f, double* grad) {
  auto* job = static_cast<SimJob*>(worker);
  OmbModel* model = job->model;
  SimSolveBlock* block = simblockof(model);
  const auto* p = static_cast<const SimCsoProblem*>(block->csoproblem);
  const int32_t nv = p->nvars;
  setpoint(job, x, true);
  simevalobs(job, 0);
  if (f != nullptr) *f = objectiveat(job, p);
  if (grad != nullptr) {
    const int32_t nnz = p->varstart[nv];
    std::vector<double> e(static_cast<size_t>(simneqs(block))), jac(static_cast<size_t>(nnz));
    for (size_t r = 0; r < e.size(); ++r) e[r] = residual(job, static_cast<int32_t>(r));
    jacobianvalues(job, p, jac.data());
    simcsogradient(p, e.data(), jac.data(), grad);
  }
  return 0;
}

// The restrictions at the job's current point, the model evaluated there:
// the restriction statements run, then their values c (ncons, or null) and
// the dense row-major Jacobian (ncons x nvars, or null).  False when the
// statements failed; c then holds missing values.
bool restrictionsat(SimJob* job, const SimCsoProblem* p, double* c, double* jac) {
  OmbModel* model = job->model;
  const auto* cj = static_cast<const SimCsoJob*>(job->csoobject);
  const int32_t m = p->ncons, nv = p->nvars;
  if (jac != nullptr) std::fill(jac, jac + static_cast<size_t>(m) * static_cast<size_t>(nv), 0.0);
  if (m == 0) return true;
  job->runstatus = static_cast<uint32_t>(fitprogexeccode(model, job->task, kExecRestrict));
  const bool ran = job->runstatus == 0;
  if (c != nullptr)
    for (int32_t t = 0; t < m; ++t) c[t] = ran && cj->conaddr[t] != nullptr ? *cj->conaddr[t] : ombmissing();
  if (jac != nullptr && ran) {
    ZvProgram* prog = simprogram(model);
    for (int32_t q = 0; q < p->conjaccount; ++q)
      if (!varfixed(cj, p->conjaccol[q]))
        jac[static_cast<size_t>(p->conjacrow[q]) * static_cast<size_t>(nv) + static_cast<size_t>(p->conjaccol[q])] =
          symvalue(prog, p->conjacsyms[q], job->instance);
  }
  return ran;
}

int32_t simcsoconstraints(void* worker, const double* x, double* c, double* jac) {
  auto* job = static_cast<SimJob*>(worker);
  const auto* p = static_cast<const SimCsoProblem*>(simblockof(job->model)->csoproblem);
  setpoint(job, x, true);
  simevalobs(job, 0);
  restrictionsat(job, p, c, jac);
  return 0;
}

// The model is evaluated as the objective evaluates it (drawn errors and
// FORECAST values included), so the curvature is that of the same function.
int32_t simcsohessian(void* worker, const double* x, double sigma, const double* lambda, double* values) {
  auto* job = static_cast<SimJob*>(worker);
  OmbModel* model = job->model;
  SimSolveBlock* block = simblockof(model);
  const auto* p = static_cast<const SimCsoProblem*>(block->csoproblem);
  ZvProgram* prog = simprogram(model);
  setpoint(job, x, false);
  simevalobs(job, 0);
  const int32_t nnz = p->varstart[p->nvars];
  std::vector<double> e(static_cast<size_t>(simneqs(block))), jac(static_cast<size_t>(nnz)),
      d2(static_cast<size_t>(p->resid2count)), d2con(static_cast<size_t>(p->con2count));
  const SimCsoJob* cj = csojob(job);
  for (size_t r = 0; r < e.size(); ++r) e[r] = residual(job, static_cast<int32_t>(r));
  jacobianvalues(job, p, jac.data());
  for (uint32_t t = 0; t < p->resid2count; ++t)
    d2[t] = entryfixed(cj, p->resid2row[t], p->resid2first[t]) || varfixed(cj, p->resid2second[t])
                ? 0.0
                : symvalue(prog, p->resid2syms[t], job->instance);
  // the restriction statements after the model's values are read
  if (job->runstatus == 0 && p->ncons > 0 && restrictionsat(job, p, nullptr, nullptr))
    for (uint32_t t = 0; t < p->con2count; ++t)
      d2con[t] = varfixed(cj, p->con2first[t]) || varfixed(cj, p->con2second[t])
                     ? 0.0
                     : symvalue(prog, p->con2syms[t], job->instance);
  simcsohessvalues(p, e.data(), jac.data(), d2.data(), sigma, values);
  if (lambda != nullptr) simcsoaddcurvature(p, lambda, d2con.data(), values);
  // A fixed variable's row and column are empty; the curvature of an
  // equation of unit slope on its diagonal keeps the step's system regular
  // and, with a zero gradient, the variable where it is.
  for (int32_t i = 0; cj->fixedcount > 0 && i < p->nvars; ++i)
    if (const int32_t q = varfixed(cj, i) ? hessat(p, i, i) : -1; q >= 0) values[q] = 2.0 * sigma;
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

// The rows of the restrictions: every RESTRICT statement's expressions, the
// equalities first and the inequalities after them, each with its
// derivatives in the solved variables (the Jacobian and, for rows whose
// first derivatives vary, the second derivatives).  A row that reads no
// solved variable cannot be met by solving and is left out with a note;
// the Jacobian and curvature entries are numbered by the rows kept.
bool restrictionrows(OmbModel* model, SimSolveBlock* block, SimCsoProblem* p) {
  ZvProgram* prog = simprogram(model);
  std::vector<ZvSymbol*> rows, inequalities;
  for (auto* node = static_cast<const OmbStmtNode*>(model->runopts->restricthead); node != nullptr; node = node->next)
    for (uint32_t k = 0; k < node->exprs.count; ++k) {
      ZvSymbol* s = node->exprs.items[k];
      if (s == nullptr) continue;
      (s->type == kSymInequality ? inequalities : rows).push_back(s);
    }
  const size_t nequal = rows.size();
  rows.insert(rows.end(), inequalities.begin(), inequalities.end());
  if (rows.empty()) return true;

  // ---- first derivatives: the rows compiled into their group
  ZvSymList rowlist{static_cast<uint32_t>(rows.size()), 0, rows.data(), rows.size()};
  ZvStmtRequest req{};
  req.exprs = &rowlist;
  req.params = &block->varlist;
  req.mode = 1;
  req.kind = kFstStmtRestrict;
  if (prog->statements(prog, &req) != 0) {
    ombseterror(model->runopts);
    return false;
  }
  SimPattern jac{};
  std::memcpy(&jac, req.result, sizeof jac);
  const uint32_t nentries = jac.entries.count;

  // ---- the rows kept: those that read a solved variable
  std::vector<int32_t> renumber(rows.size(), -1);
  int32_t kept = 0, keptineq = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (jac.rowcounts[r] == 0) continue;
    renumber[r] = kept++;
    keptineq += r >= nequal ? 1 : 0;
  }
  const int32_t dropped = static_cast<int32_t>(rows.size()) - kept;
  if (dropped > 0) ombmsg(simmsgs(model), kZvLevelNote, kSimMsgRestrictNoVars, dropped);

  // ---- second derivatives of the rows whose first derivatives vary
  std::vector<ZvSymbol*> varying;
  for (uint32_t k = 0; k < nentries; ++k) {
    ZvSymbol* d = jac.entries.items[k];
    if (d != nullptr && d->cls == kSymDerivative && std::find(varying.begin(), varying.end(), d) == varying.end())
      varying.push_back(d);
  }
  RfxPattern2 curv{};
  bool curved = false;
  if (!varying.empty()) {
    ZvSymList fns{static_cast<uint32_t>(varying.size()), 0, varying.data(), varying.size()};
    ZvStmtRequest req2{};
    req2.exprs = &fns;
    req2.params = &block->varlist;
    req2.mode = 2;
    req2.kind = kFstStmtRestrict;
    req2.extra = &rowlist;
    if (prog->statements(prog, &req2) != 0) {
      simsparsefree(model, jac.pool, &jac);
      ombseterror(model->runopts);
      return false;
    }
    SimPattern second{};
    std::memcpy(&second, req2.result, sizeof second);
    ZvCombine2Request comb{};
    comb.first = &jac;
    comb.second = &second;
    const int64_t status = prog->combine(prog, &comb);
    simsparsefree(model, second.pool, &second);
    if (status != 0) {
      simsparsefree(model, jac.pool, &jac);
      ombseterror(model->runopts);
      return false;
    }
    curv = comb.result;
    curved = true;
  }

  // ---- the problem's rows, Jacobian and curvature in the kept numbering
  ZvPool* pool = block->jobpool;
  const uint32_t ncurv = curv.entries.count;
  p->ncons = kept;
  p->nineq = keptineq;
  p->consyms = take<ZvSymbol*>(model, pool, kept);
  p->conkind = take<int32_t>(model, pool, kept);
  p->conlower = take<double>(model, pool, kept);
  p->conupper = take<double>(model, pool, kept);
  p->conjacrow = take<int32_t>(model, pool, nentries);
  p->conjaccol = take<int32_t>(model, pool, nentries);
  p->conjacsyms = take<ZvSymbol*>(model, pool, nentries);
  p->con2syms = take<ZvSymbol*>(model, pool, ncurv);
  p->con2row = take<int32_t>(model, pool, ncurv);
  p->con2first = take<int32_t>(model, pool, ncurv);
  p->con2second = take<int32_t>(model, pool, ncurv);
  if (!failed(model)) {
    for (size_t r = 0; r < rows.size(); ++r) {
      const int32_t t = renumber[r];
      if (t < 0) continue;
      p->consyms[t] = rows[r];
      p->conkind[t] = kConFirst;
      p->conlower[t] = 0.0;
      p->conupper[t] = r < nequal ? 0.0 : kNoBound;
    }
    int32_t q = 0;
    for (uint32_t k = 0; k < nentries; ++k) {
      const int32_t t = jac.rowindex[k] < rows.size() ? renumber[jac.rowindex[k]] : -1;
      if (t < 0 || jac.colindex[k] >= block->varlist.count) continue;
      p->conjacrow[q] = t;
      p->conjaccol[q] = static_cast<int32_t>(jac.colindex[k]);
      p->conjacsyms[q++] = jac.entries.items[k];
    }
    p->conjaccount = q;
    uint32_t c2 = 0;
    for (uint32_t k = 0; k < ncurv; ++k) {
      const int32_t t = curv.rowindex[k] < rows.size() ? renumber[curv.rowindex[k]] : -1;
      const int32_t i = curv.index1[k] < curv.first.count ? varposition(block, curv.first.items[curv.index1[k]]) : -1;
      const int32_t j = curv.index2[k] < curv.second.count ? varposition(block, curv.second.items[curv.index2[k]]) : -1;
      if (t < 0 || i < 0 || j < 0) continue;
      p->con2syms[c2] = curv.entries.items[k];
      p->con2row[c2] = t;
      p->con2first[c2] = i;
      p->con2second[c2++] = j;
      p->conkind[t] = kConSecond;
    }
    p->con2count = c2;
  }
  simsparsefree(model, jac.pool, &jac);
  if (curved)
    for (ZvSymList* l : {&curv.rows, &curv.first, &curv.second, &curv.entries})
      if (l->items != nullptr) prog->freelist(prog, l);
  return !failed(model);
}

}  // namespace

// The Hessian's lower triangle: (i, k), k <= i, when variables i and k
// share an equation, or a residual or a restriction has a second
// derivative in both.
bool simcsohesspattern(OmbModel* model, ZvPool* pool, SimCsoProblem* p) {
  const int32_t nv = p->nvars;
  std::vector<std::pair<int32_t, int32_t>> pairs;
  for (uint32_t t = 0; t < p->resid2count; ++t)
    pairs.emplace_back(std::max(p->resid2first[t], p->resid2second[t]), std::min(p->resid2first[t], p->resid2second[t]));
  for (uint32_t t = 0; t < p->con2count; ++t)
    pairs.emplace_back(std::max(p->con2first[t], p->con2second[t]), std::min(p->con2first[t], p->con2second[t]));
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

void simcsoaddcurvature(const SimCsoProblem* p, const double* lambda, const double* d2con, double* values) {
  for (uint32_t t = 0; t < p->con2count; ++t) {
    const int32_t i = p->con2first[t], k = p->con2second[t];
    if (i > k) continue;  // both orders are listed: each pair once
    const int32_t q = hessat(p, k, i);
    if (q >= 0) values[q] += lambda[p->con2row[t]] * d2con[t];
  }
}

namespace {

// An inequality within this distance of its limit, relative to the size of
// its terms, is held on it by the Gauss-Newton check; one whose multiplier
// pulls it inward by more than this (relative) is let go again.
constexpr double kActiveRow = 1e-6;
constexpr double kReleaseMultiplier = 1e-10;
// A pivot this small relative to the largest entry makes the step's system
// singular.
constexpr double kPivotTiny = 1e-13;

// The restrictions at the current point: values, dense Jacobian, and per row
// the size of its terms, 1 + sum over j of |dc/dx_j| |x_j|, the scale its
// violation is measured against.
struct Rows {
  std::vector<double> c, jac, size;
};

bool rowsat(SimJob* job, const SimCsoProblem* p, Rows* rows) {
  const int32_t m = p->ncons, nv = p->nvars;
  rows->c.assign(static_cast<size_t>(m), 0.0);
  rows->jac.assign(static_cast<size_t>(m) * static_cast<size_t>(nv), 0.0);
  rows->size.assign(static_cast<size_t>(m), 1.0);
  if (!restrictionsat(job, p, rows->c.data(), rows->jac.data())) return false;
  for (int32_t t = 0; t < m; ++t) {
    if (ombismissing(rows->c[t]) || !std::isfinite(rows->c[t])) return false;
    for (int32_t j = 0; j < nv; ++j)
      rows->size[t] += std::fabs(rows->jac[static_cast<size_t>(t) * nv + j] * *job->valueaddr[j]);
  }
  return true;
}

// How far a bound or a restriction may be missed, for a quantity of the
// given size: ten times the run's criterion (the service stops on it).
double slack(const OmbModel* model, double size) {
  return 10.0 * std::max(model->solveopts->converge, 1e-10) * size;
}

bool onbound(const SimCsoProblem* p, int32_t i, double x) {
  if (p->varlower == nullptr) return false;
  for (double b : {p->varlower[i], p->varupper[i]})
    if (std::fabs(b) < kNoBound && std::fabs(x - b) <= 1e-9 * std::max(1.0, std::fabs(b))) return true;
  return false;
}

// Whether the current point meets the bounds and the restrictions (the
// rows evaluated at it).
bool feasible(const SimJob* job, const SimCsoProblem* p, const Rows& rows) {
  const OmbModel* model = job->model;
  // a variable an actual value fixes is not solved: its bounds do not apply
  for (int32_t i = 0; p->varlower != nullptr && i < p->nvars; ++i) {
    if (varfixed(csojob(job), i)) continue;
    const double x = *job->valueaddr[i], lo = p->varlower[i], hi = p->varupper[i];
    if (std::fabs(lo) < kNoBound && x < lo - slack(model, std::max(1.0, std::fabs(lo)))) return false;
    if (std::fabs(hi) < kNoBound && x > hi + slack(model, std::max(1.0, std::fabs(hi)))) return false;
  }
  for (int32_t t = 0; t < p->ncons; ++t) {
    const double c = rows.c[t], tol = slack(model, rows.size[t]);
    if (t < p->ncons - p->nineq ? std::fabs(c) > tol : c < -tol) return false;
  }
  return true;
}

// Solves the dense system a z = b of order n in place by elimination with
// partial pivoting; false when a pivot is negligible.
bool densesolve(std::vector<double>& a, std::vector<double>& b, size_t n) {
  double largest = 0.0;
  for (double v : a) largest = std::max(largest, std::fabs(v));
  if (!(largest > 0.0)) return false;
  for (size_t k = 0; k < n; ++k) {
    size_t pivot = k;
    for (size_t r = k + 1; r < n; ++r)
      if (std::fabs(a[r * n + k]) > std::fabs(a[pivot * n + k])) pivot = r;
    if (!(std::fabs(a[pivot * n + k]) > kPivotTiny * largest)) return false;
    if (pivot != k) {
      for (size_t c = 0; c < n; ++c) std::swap(a[k * n + c], a[pivot * n + c]);
      std::swap(b[k], b[pivot]);
    }
    for (size_t r = k + 1; r < n; ++r) {
      const double f = a[r * n + k] / a[k * n + k];
      if (f == 0.0) continue;
      for (size_t c = k; c < n; ++c) a[r * n + c] -= f * a[k * n + c];
      b[r] -= f * b[k];
    }
  }
  for (size_t k = n; k-- > 0;) {
    double sum = b[k];
    for (size_t c = k + 1; c < n; ++c) sum -= a[k * n + c] * b[c];
    b[k] = sum / a[k * n + k];
  }
  return true;
}

enum class Check { kStationary, kStep, kUnknown };
constexpr int32_t kSideFixed = 2;

// Whether the variables are a constrained minimum to the run's criterion:
// with the variables that sit on a bound held there, the Gauss-Newton step
// d of the others, H d = -g (H the Jacobian products of the Hessian, g the
// gradient, both over the free variables), moves none of them by more than
// `converge` relative to its value, the measure the residual norm uses.
// With restrictions the step is that of the linearised problem: the
// equalities and the inequalities at their limit (A, the rows' Jacobian over
// the free variables, c their values) held by A d = -c, through
//
//   [ H  A' ] [ d  ]   [ -g ]
//   [ A  0  ] [ mu ] = [ -c ],
//
// H taking the held rows' curvature with the multipliers that fit g best.
// What is held must push back: an inequality whose multiplier mu would pull
// it inward, or a variable on a bound that the gradient at the step's point
// pushes off it, is let go and the step made again.  A service that stops
// on a small change of the objective can report success well before the
// equations of the free variables hold; this is the check that keeps such a
// point from passing for the solution.  A singular system (kUnknown) cannot
// tell.
Check gaussnewton(SimJob* job, const Rows& rows, std::vector<int32_t>* freevars, std::vector<double>* step,
                  std::vector<int32_t>* heldrows) {
  OmbModel* model = job->model;
  SimSolveBlock* block = simblockof(model);
  const auto* p = static_cast<const SimCsoProblem*>(block->csoproblem);
  ZvProgram* prog = simprogram(model);
  const size_t nv = static_cast<size_t>(p->nvars);

  // ---- the gradient and the Jacobian products over every variable
  std::vector<double> gall(nv, 0.0), hall(nv * nv, 0.0), jac(static_cast<size_t>(p->varstart[nv]));
  jacobianvalues(job, p, jac.data());
  for (size_t i = 0; i < nv; ++i) {
    for (int32_t q = p->varstart[i]; q < p->varstart[i + 1]; ++q) {
      const int32_t r = p->vareqs[q];
      gall[i] += jac[static_cast<size_t>(q)] * firstfactor(p->transform, residual(job, r)) / p->eqscale[r];
    }
    for (size_t k = 0; k <= i; ++k) {
      double sum = 0.0;
      for (int32_t u = p->varstart[i], v = p->varstart[k]; u < p->varstart[i + 1] && v < p->varstart[k + 1];) {
        if (p->vareqs[u] < p->vareqs[v]) {
          ++u;
        } else if (p->vareqs[v] < p->vareqs[u]) {
          ++v;
        } else {
          const int32_t r = p->vareqs[u];
          sum += jac[static_cast<size_t>(u)] * jac[static_cast<size_t>(v)] *
                 secondfactor(p->transform, residual(job, r)) / p->eqscale[r];
          ++u;
          ++v;
        }
      }
      hall[i * nv + k] = hall[k * nv + i] = sum;
    }
  }
  double gscale = 1.0;
  for (double v : gall) gscale = std::max(gscale, std::fabs(v));
  const double release = kReleaseMultiplier * gscale;

  // ---- what is held: variables on a bound (-1 lower, 1 upper) or fixed
  // by an actual value (2), every equality, the inequalities at their limit
  std::vector<int32_t> side(nv, 0);
  for (size_t i = 0; i < nv; ++i)
    if (varfixed(csojob(job), static_cast<int32_t>(i))) side[i] = kSideFixed;
  for (size_t i = 0; p->varlower != nullptr && i < nv; ++i) {
    const double x = *job->valueaddr[i];
    if (side[i] == 0 && onbound(p, static_cast<int32_t>(i), x))
      side[i] = std::fabs(x - p->varlower[i]) <= std::fabs(x - p->varupper[i]) ? -1 : 1;
  }
  std::vector<int32_t>& held = *heldrows;
  held.clear();
  const int32_t nequal = p->ncons - p->nineq;
  for (int32_t t = 0; t < p->ncons; ++t)
    if (t < nequal || rows.c[t] <= kActiveRow * rows.size[t]) held.push_back(t);

  std::vector<int32_t>& free = *freevars;
  std::vector<double>& d = *step;
  std::vector<double> mu;
  for (;;) {
    free.clear();
    for (size_t i = 0; i < nv; ++i)
      if (side[i] == 0) free.push_back(static_cast<int32_t>(i));
    const size_t nf = free.size(), na = held.size(), n = nf + na;
    d.assign(nf, 0.0);
    mu.assign(na, 0.0);
    auto arow = [&](size_t u, size_t i) { return rows.jac[static_cast<size_t>(held[u]) * nv + i]; };
    std::vector<double> h(nf * nf), g(nf);
    for (size_t a = 0; a < nf; ++a) {
      g[a] = gall[static_cast<size_t>(free[a])];
      for (size_t b = 0; b < nf; ++b) h[a * nf + b] = hall[static_cast<size_t>(free[a]) * nv + free[b]];
    }
    if (nf == 0) {
      // every variable on a bound: only whether each pushes back is asked
    } else if (na == 0) {
      // ---- Cholesky of H, then the step
      for (size_t a = 0; a < nf; ++a) {
        for (size_t b = 0; b <= a; ++b) {
          double sum = h[a * nf + b];
          for (size_t c = 0; c < b; ++c) sum -= h[a * nf + c] * h[b * nf + c];
          if (a == b) {
            if (!(sum > 0.0)) return Check::kUnknown;
            h[a * nf + a] = std::sqrt(sum);
          } else {
            h[a * nf + b] = sum / h[b * nf + b];
          }
        }
      }
      for (size_t a = 0; a < nf; ++a) {
        double sum = -g[a];
        for (size_t c = 0; c < a; ++c) sum -= h[a * nf + c] * d[c];
        d[a] = sum / h[a * nf + a];
      }
      for (size_t a = nf; a-- > 0;) {
        for (size_t c = a + 1; c < nf; ++c) d[a] -= h[c * nf + a] * d[c];
        d[a] /= h[a * nf + a];
      }
    } else {
      // The held rows' curvature joins H with the multipliers that fit the
      // gradient best, (A A') mu = -A g: on a curved restriction the step of
      // the equations alone would slide along its tangent and off it.
      if (p->con2count > 0) {
        std::vector<double> aat(na * na, 0.0), fit(na, 0.0);
        for (size_t u = 0; u < na; ++u) {
          for (size_t w = 0; w < na; ++w)
            for (size_t a = 0; a < nf; ++a) aat[u * na + w] += arow(u, free[a]) * arow(w, free[a]);
          for (size_t a = 0; a < nf; ++a) fit[u] -= arow(u, free[a]) * g[a];
        }
        if (densesolve(aat, fit, na)) {
          std::vector<int32_t> slot(nv, -1), rowslot(static_cast<size_t>(p->ncons), -1);
          for (size_t a = 0; a < nf; ++a) slot[static_cast<size_t>(free[a])] = static_cast<int32_t>(a);
          for (size_t u = 0; u < na; ++u) rowslot[static_cast<size_t>(held[u])] = static_cast<int32_t>(u);
          for (uint32_t q = 0; q < p->con2count; ++q) {
            const int32_t u = rowslot[static_cast<size_t>(p->con2row[q])];
            const int32_t a = slot[static_cast<size_t>(p->con2first[q])];
            const int32_t b = slot[static_cast<size_t>(p->con2second[q])];
            if (u < 0 || a < 0 || b < 0) continue;
            h[static_cast<size_t>(a) * nf + static_cast<size_t>(b)] +=
                fit[static_cast<size_t>(u)] * symvalue(prog, p->con2syms[q], job->instance);
          }
        }
      }
      std::vector<double> kkt(n * n, 0.0), rhs(n, 0.0);
      for (size_t a = 0; a < nf; ++a) {
        for (size_t b = 0; b < nf; ++b) kkt[a * n + b] = h[a * nf + b];
        rhs[a] = -g[a];
      }
      for (size_t u = 0; u < na; ++u) {
        for (size_t a = 0; a < nf; ++a) kkt[(nf + u) * n + a] = kkt[a * n + nf + u] = arow(u, free[a]);
        rhs[nf + u] = -rows.c[static_cast<size_t>(held[u])];
      }
      if (!densesolve(kkt, rhs, n)) return Check::kUnknown;
      std::copy(rhs.begin(), rhs.begin() + static_cast<std::ptrdiff_t>(nf), d.begin());
      std::copy(rhs.begin() + static_cast<std::ptrdiff_t>(nf), rhs.end(), mu.begin());
    }

    // ---- let go of the most wrongly held inequality or bound, if any
    double worst = release;
    int32_t letrow = -1, letvar = -1;
    for (size_t u = 0; u < na; ++u)
      if (held[u] >= nequal && mu[u] > worst) {
        worst = mu[u];
        letrow = static_cast<int32_t>(u);
      }
    for (size_t i = 0; i < nv; ++i) {
      // a variable fixed by its actual value or by equal bounds stays
      if (side[i] == 0 || side[i] == kSideFixed || p->varlower[i] == p->varupper[i]) continue;
      double r = gall[i];
      for (size_t a = 0; a < nf; ++a) r += hall[i * nv + free[a]] * d[a];
      for (size_t u = 0; u < na; ++u) r += arow(u, i) * mu[u];
      // on the lower bound the objective must rise inward (r >= 0), on the upper fall
      const double pull = side[i] < 0 ? -r : r;
      if (pull > worst) {
        worst = pull;
        letvar = static_cast<int32_t>(i);
        letrow = -1;
      }
    }
    if (letvar >= 0) {
      side[static_cast<size_t>(letvar)] = 0;
      continue;
    }
    if (letrow >= 0) {
      held.erase(held.begin() + letrow);
      continue;
    }
    break;
  }
  const double converge = model->solveopts->converge;
  for (size_t a = 0; a < free.size(); ++a) {
    const double x = *job->valueaddr[free[a]];
    if (!(std::fabs(d[a]) / (std::fabs(x) + kSimNormOffset) <= converge)) return Check::kStep;
  }
  return Check::kStationary;
}

// Gauss-Newton steps of the free variables from the service's point, the
// others held on their bounds and the restrictions held as above, until the
// step is within the criterion (true; that last step is taken too), or a
// step would cross an inequality that was not held, fails to evaluate, or
// the iterations run out (false).  A variable whose step would take it past
// a bound stops on the bound, where the next check holds it (or lets it go
// when the objective falls inward): an interior point ends a little inside
// a binding bound, farther than the bound's own tolerance, and the step of
// the equations alone from there points out of it.  Where the check cannot
// tell, the service's own word (`trusted`) stands.  The model ends
// evaluated at the last point.
bool refine(SimJob* job, bool trusted) {
  OmbModel* model = job->model;
  const auto* p = static_cast<const SimCsoProblem*>(simblockof(model)->csoproblem);
  std::vector<int32_t> free, held, washeld;
  std::vector<double> step;
  Rows rows;
  // Takes the step, each variable kept within its bounds.
  auto move = [&]() {
    for (size_t a = 0; a < free.size(); ++a) {
      const int32_t i = free[a];
      double x = *job->valueaddr[i] + step[a];
      if (p->varlower != nullptr) x = std::clamp(x, p->varlower[i], p->varupper[i]);
      *job->valueaddr[i] = x;
      clearresidual(job, i);
    }
    simevalobs(job, 0);
    return true;
  };
  auto usable = [&]() { return job->runstatus == 0 && job->missingresids == 0 && job->residnorm >= 0.0; };
  // A variable the service left a hair from a bound is put on it: the
  // check holds it there, and the others' steps are those of the bound.
  bool snapped = false;
  for (int32_t i = 0; p->varlower != nullptr && i < p->nvars; ++i) {
    const double x = *job->valueaddr[i];
    if (varfixed(csojob(job), i) || !onbound(p, i, x)) continue;
    const double b = std::fabs(x - p->varlower[i]) <= std::fabs(x - p->varupper[i]) ? p->varlower[i] : p->varupper[i];
    if (b == x) continue;
    *job->valueaddr[i] = b;
    snapped = true;
  }
  if (snapped) {
    for (int32_t i = 0; i < p->nvars; ++i)
      clearresidual(job, i);
    simevalobs(job, 0);
  }
  for (int32_t iter = 0;; ++iter) {
    if (!usable()) return false;
    if (p->ncons > 0 && !rowsat(job, p, &rows)) return false;
    // an inequality that the last step did not hold must still be met
    for (int32_t t = p->ncons - p->nineq; iter > 0 && t < p->ncons; ++t)
      if (std::find(washeld.begin(), washeld.end(), t) == washeld.end() && rows.c[t] < -slack(model, rows.size[t]))
        return false;
    const Check check = gaussnewton(job, rows, &free, &step, &held);
    if (check == Check::kUnknown) return trusted;
    if (check == Check::kStationary) {
      // the last, small step: it puts the point on the rows it holds
      bool any = false;
      for (double d : step) any = any || d != 0.0;
      if (!any) return true;
      std::vector<double> before(static_cast<size_t>(p->nvars));
      for (int32_t i = 0; i < p->nvars; ++i) before[static_cast<size_t>(i)] = *job->valueaddr[i];
      if (move() && usable()) return true;
      // the step spoiled the point: back to where the check was made
      for (int32_t i = 0; i < p->nvars; ++i) {
        *job->valueaddr[i] = before[static_cast<size_t>(i)];
        clearresidual(job, i);
      }
      simevalobs(job, 0);
      return usable();
    }
    if (iter >= model->solveopts->maxiter) return false;
    washeld = held;
    if (!move()) return false;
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
  if (!jacobiancolumns(model, block, p)) return;
  if (!residualcurvature(model, block, p)) return;
  restrictionrows(model, block, p);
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
  // Each equation's variance: the diagonal of L L' (L the packed factor,
  // its rows in the order SDATA= gave the equations), times the squared
  // standard deviation when the factor is of the correlations.
  const double* l = fstsdim(model) == nv ? fstsmatrix(model) : nullptr;
  const uint32_t* srow = fstscolmap(model);
  const double* sdev = fstsvector(model);
  for (int32_t i = 0; i < nv; ++i) {
    p->varindex[i] = i;
    p->eqscale[i] = 1.0;
    const size_t k = srow != nullptr ? srow[i] : static_cast<size_t>(i);
    if (l == nullptr || k >= static_cast<size_t>(nv)) continue;
    double v = 0.0;
    for (size_t j = 0; j <= k; ++j) v += l[k * (k + 1) / 2 + j] * l[k * (k + 1) / 2 + j];
    if (sdev != nullptr) v *= sdev[k] * sdev[k];
    v = std::max(v, model->runopts->singulartol);
    const double x = std::sqrt(v);
    p->eqscale[i] = x * p->transform.value(x, &p->transform);
  }
  if (!simcsohesspattern(model, block->jobpool, p)) return;
  // ---- bounds: strict pairs first, then the others
  double margin = model->methodopts != nullptr ? model->methodopts->boundmargin : 0.0;
  if (margin == 0.0) margin = kStrictMarginDefault;
  for (auto* node = static_cast<const OmbBoundsNode*>(model->runopts->boundshead); node != nullptr; node = node->next) {
    simcsobounds(model, p, node->leftst, node->rightst, margin);
    simcsobounds(model, p, node->leftns, node->rightns, 0.0);
  }
  // ---- one optimizer object per job
  OmbInstance* inst = model->instance;
  OptSvcHandle* handle = inst != nullptr ? inst->zvteral : nullptr;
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
    cj->conaddr = take<double*>(model, block->jobpool, p->ncons);
    cj->fixedvar = take<uint8_t>(model, block->jobpool, nv);
    cj->fixedeq = take<uint8_t>(model, block->jobpool, simneqs(block));
    cj->worker[0] = job;
    job->csoobject = cj;
    if (failed(model)) return;
    for (int32_t t = 0; t < p->ncons; ++t)
      cj->conaddr[t] = simprogram(model)->address(simprogram(model), p->consyms[t], job->instance, 0);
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
    const int32_t m = p->ncons;
    check(o->define(o, nv, 1, 3, p->varlower, p->varupper, names, m, p->conkind, p->conlower, p->conupper, nullptr, 1,
                    int64_t{m} * nv, 0, 0, kSparseHessian, p->hessnnz, reinterpret_cast<int64_t>(p->hessstart),
                    reinterpret_cast<int64_t>(p->hesscols)));
    check(o->callbacks(o, cj->worker, 0, simcsoobjective, 0, simcsoconstraints, simcsohessian));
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

bool simcsomeets(SimJob* job) {
  const auto* p = static_cast<const SimCsoProblem*>(simblockof(job->model)->csoproblem);
  auto* cj = static_cast<SimCsoJob*>(job->csoobject);
  if (p == nullptr || cj == nullptr) return true;
  fixactuals(job, cj);
  Rows rows;
  return (p->ncons == 0 || rowsat(job, p, &rows)) && feasible(job, p, rows);
}

bool simcsosolve(SimJob* job) {
  OmbModel* model = job->model;
  SimSolveBlock* block = simblockof(model);
  const auto* p = static_cast<const SimCsoProblem*>(block->csoproblem);
  auto* cj = static_cast<SimCsoJob*>(job->csoobject);
  if (p == nullptr || cj == nullptr || cj->object == nullptr) return false;
  OptVexoObject* o = cj->object;
  const int32_t nv = p->nvars;
  fixactuals(job, cj);
  for (int32_t i = 0; i < nv; ++i) cj->start[i] = *job->valueaddr[i];
  o->setvector(o, kOptSvcOptStart, nv, cj->start, p->varindex);
  // The service's evaluations and the Gauss-Newton steps after it are
  // trials: a point they pass over (one out of a function's domain, which
  // the search steps back from) reaches no observation, so the notes of
  // functions called outside their domain there are held, as NEWTON's line
  // search holds them.  The point the solve ends on is evaluated again
  // outside the hold when notes were held, so that only its own are kept.
  OmbNoteHold trialnotes;
  o->solve(o);
  int32_t status = 0, iterations = 0;
  o->getintresult(o, kOptSvcResStatus, &status);
  const bool solved = status == kOptSvcSolved || status == kOptSvcAcceptable || status == kOptSvcFeasible;
  o->getintresult(o, kOptSvcResIterations, &iterations);
  job->itercount = iterations;
  o->getvectorresult(o, kOptSvcResSolution, nv, cj->result, p->varindex);
  // The service may end a hair outside a bound it relaxes while it
  // iterates: such a value is put on the bound.
  for (int32_t i = 0; p->varlower != nullptr && i < nv; ++i) {
    const double lo = p->varlower[i], hi = p->varupper[i];
    double& x = cj->result[i];
    if (std::fabs(lo) < kNoBound && x < lo && x >= lo - slack(model, std::max(1.0, std::fabs(lo)))) x = lo;
    if (std::fabs(hi) < kNoBound && x > hi && x <= hi + slack(model, std::max(1.0, std::fabs(hi)))) x = hi;
  }
  // ---- the model at the solution: the service's last evaluation may have
  // been a trial point it rejected
  setpoint(job, cj->result, true);
  simevalobs(job, 0);
  // A service that stopped short of its criterion (a failed step, the
  // iteration limit) may leave a point the Gauss-Newton steps still finish
  // from; a solution it reports must pass the same check.
  job->converged = refine(job, solved) ? 1u : 0u;
  if (trialnotes.holding()) {
    trialnotes.end(false);
    std::vector<double> reached(static_cast<size_t>(nv));
    for (int32_t i = 0; i < nv; ++i) reached[static_cast<size_t>(i)] = *job->valueaddr[i];
    setpoint(job, reached.data(), true);
    simevalobs(job, 0);
  } else {
    trialnotes.end(true);
  }
  // ---- the bounds and restrictions at the point reached
  bool met = true;
  if (job->runstatus == 0 && job->missingresids == 0 && job->residnorm >= 0.0) {
    Rows rows;
    met = (p->ncons == 0 || rowsat(job, p, &rows)) && feasible(job, p, rows);
  }
  if (!met) {
    job->converged = 0;
    job->failreason = kSimFailInfeasible;
  }
  job->objvalue = objectiveat(job, p);
  for (int32_t i = 0; i < nv; ++i) cj->result[i] = job->residcopy[i];
  return met;
}

}  // namespace omb
