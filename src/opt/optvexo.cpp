// VEXO back end: the adapter over the optimization service `zvteral`.  One
// optimizer object per table; the adapter describes the estimation problem
// to it (parameters with simple bounds from BOUNDS against literals, rows
// from the RESTRICT set and from BOUNDS relations between two parameters),
// solves through numbered options, and answers the engine's questions at the
// solution from the service's solution and row multipliers: the active set,
// the multipliers of the active constraints in the engine's own convention
// (the gradient as a combination of the active rows), the constrained
// covariance by sweeping the bordered matrix, projections onto the free
// directions and the reduced matrix.
//
// Every index that a callback writes through is one of the description's
// rows: the description keeps one map from its rows to the restriction
// record's rows, and the constraint values, the Jacobian rows and the
// multipliers of the second derivatives all go through it.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dla/dla.h"
#include "fit/fitstage.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_model.h"
#include "omb_options.h"
#include "omb_stmt.h"
#include "opt/optint.h"
#include "opt/optsvc.h"

namespace omb {

// The estimation statistics' standard errors, for the variance-model run.
void fststderr(OmbThreadCtx* ctx);

namespace {

constexpr uint32_t kMsgNotSolved = 0x863fcbacu;
constexpr uint32_t kMsgOptionsRefused = 0x863fcc05u;
constexpr double kFltMax = 3.4028234663852886e38;
constexpr double kActiveTol = 1e-6;      // relative distance of an active bound; smallest active multiplier
constexpr double kFreeTol = 1.110223024625157e-16;
constexpr double kDependentTol = 1e-12;  // the QR's test of a dependent active row

// The settings block of the method options that carries the user's choices
// for the service (the main block; the random-effects block has the same form).
struct OptVexoSettings {
  double opt7010;
  double opt7040;
  double opt7030;
  int32_t opt7020;
  int32_t opt7005;
  int32_t opt160;
  uint8_t parallel;
  double opt180;
  int32_t opt5060;
  int32_t maxiter;
  double opt120;
  double opt5030;
  double opt170;
  int32_t opt130;
};
static_assert(offsetof(OptVexoSettings, opt160) == 32);
static_assert(offsetof(OptVexoSettings, parallel) == 36);
static_assert(offsetof(OptVexoSettings, maxiter) == 52);
static_assert(offsetof(OptVexoSettings, opt170) == 72);
static_assert(sizeof(OptVexoSettings) <= sizeof(OmbMethodOptions::vexosettings));

// Kinds of a description row.
enum RowFrom : int32_t { kFromRestrict = 0, kFromRelation = 1, kFromSub = 2 };

// One active constraint: a description row, or a parameter at its bound.
struct Active {
  int32_t row;    // description row; -1 for a bound
  int32_t parm;   // the bounded parameter
  int32_t upper;  // 1 when the bound is the upper one
};

// The evaluation cache of a worker: the point of the last evaluation and
// what was found there.
struct Cache {
  std::vector<double> x, g;
  double f = 0.0;
  int32_t status = 0;
  bool valid = false;

  // At the cached point (or with no unknowns): the cached values handed out.
  bool lookup(const double* at, int32_t n, double* fout, double* gout) const {
    if (n >= 1 && !(valid && std::equal(at, at + n, x.begin()))) return false;
    if (fout != nullptr) *fout = f;
    if (gout != nullptr) std::copy(g.begin(), g.begin() + std::max(n, 0), gout);
    return true;
  }
  // Keeps f and g (already in the cache) as the values at `at`; hands them out.
  int32_t keep(const double* at, int32_t n, int32_t result, double* fout, double* gout) {
    x.assign(at, at + n);
    status = result;
    valid = true;
    if (fout != nullptr) *fout = f;
    if (gout != nullptr) std::copy(g.begin(), g.end(), gout);
    return result;
  }
};

struct Adapter;
struct Worker {
  Adapter* adapter;
  FitThreadAcc* acc;
  Cache cache;
};

// What the description holds, and what the solution left.
struct Adapter {
  OmbThreadCtx* problem = nullptr;
  OptVexoObject* service = nullptr;
  int32_t worker = 0;            // the accumulation record this table evaluates with
  int32_t defined = -1;          // parameter count of the last define; -1: none yet
  int32_t n = 0;                 // parameters of the current solve
  int32_t level = 0;             // 6: second-derivative callback in use, 0: quasi-Newton
  // ---- description ----
  std::vector<double> lower, upper;     // n each, +-FLT_MAX: none; empty without BOUNDS
  std::vector<int32_t> lowerfrom, upperfrom;  // BOUNDS item that gave each bound (0: none)
  int32_t nbounded = 0;
  std::vector<int32_t> rowkind;
  std::vector<double> rowlo, rowhi;
  std::vector<int32_t> rowfrom, rowsrc;  // kind of each row and its record row or relation
  std::vector<std::vector<int32_t>> rowterms;
  std::vector<int32_t> recordrow;        // record row -> description row (-1: not a row)
  std::vector<int32_t> subrow;           // the same for the sub-problem's record
  std::vector<int32_t> relsmall, rellarge, relitem;
  // ---- solution ----
  std::vector<int32_t> parmidx;
  std::vector<double> start, solution, duals, lastgrad;
  // The active constraints: the rows of the model and the bounds first, the
  // rows of a sub-problem after them, so that what a sub-problem adds lies
  // behind what the problem it was pushed on had.
  std::vector<Active> active;
  int32_t nactive = 0;
  std::vector<double> actmat;             // nactive rows of n coefficients
  std::vector<double> qrows;              // n x n orthogonal factor, row by row
  std::vector<char> actstatus;
  std::vector<double> mat;                // bordered matrix of order n + nactive
  std::vector<double> scratch;
  DlaPackInv* pinvws = nullptr;
  double* cov = nullptr;                  // likelihood stages: the inverse slot 31 made
  int32_t covready = 0;
  Worker entry{};
  // With the settings' parallel flag, one further entry per other block of
  // the thread context, each on that block's record with a cache of its
  // own: the service may evaluate on them from threads of its own.
  std::vector<Worker> extra;
  std::vector<void*> workers;            // entry, then the extra ones
  // ---- a pushed sub-problem: the adapter it was pushed on, and the
  // parameter values to go back to ----
  Adapter* kept = nullptr;
  std::vector<double> keptvalues;
  // ---- the variance-model run: an object of its own over the block the
  // engine makes current around it ----
  OptVexoObject* runservice = nullptr;
  int32_t runn = -1;                      // parameter count of its last define
  int32_t runlevel = 0;
  std::vector<int32_t> runidx;
  std::vector<double> runstart, runsolution;
  Worker runentry{};
  void* runworkers[1] = {nullptr};
};

Adapter* adapterof(OptMethods* t) { return t != nullptr ? static_cast<Adapter*>(t->record) : nullptr; }
Adapter* adapterof(OmbThreadCtx* p) { return adapterof(p != nullptr ? optproblemtable(p) : nullptr); }

void raise(OmbThreadCtx* p) {
  if (p != nullptr && p->model != nullptr && p->model->runopts != nullptr) ombseterror(p->model->runopts);
}

bool likelihood(const OmbThreadCtx* p) { return p->methodcode == kFitCodeFiml || p->methodcode == kFitCodeLik; }

double objectiveof(const OmbThreadCtx* p, const FitThreadAcc& a) {
  if (likelihood(p)) return a.loglik;
  if (p->methodcode == kFitCodeRfx) return a.rfxobjective;
  return a.objective;
}

double parmvalue(const FitProblem& b, int32_t i) {
  const FitParmRec& r = b.parmrecs[i];
  return r.valueaddr != nullptr ? *r.valueaddr : r.current;
}

const OmbStmtNode* restrictions(const OmbThreadCtx* p) {
  const auto* head = static_cast<const OmbStmtNode*>(p->model->runopts->restricthead);
  return head != nullptr && head->values.nexprs > 0 ? head : nullptr;
}

// The rows of the sub-problem the engine pushed (a TEST's restrictions) and
// their second derivatives, or null.
const ZvStmtValues* subvalues(const OmbThreadCtx* p) {
  const ZvStmtValues* values = nullptr;
  const RfxPattern2* derivs = nullptr;
  if (p->subproblem == nullptr || optsubrows(p->subproblem, &values, &derivs) != 0) return nullptr;
  return values;
}
const RfxPattern2* subderivs(const OmbThreadCtx* p) {
  const ZvStmtValues* values = nullptr;
  const RfxPattern2* derivs = nullptr;
  if (p->subproblem == nullptr || optsubrows(p->subproblem, &values, &derivs) != 0) return nullptr;
  return derivs;
}

// The record behind a description row: the model's restrictions or the
// sub-problem's.
const ZvStmtValues* valuesof(const OmbThreadCtx* p, int32_t from) {
  if (from == kFromSub) return subvalues(p);
  const OmbStmtNode* head = restrictions(p);
  return head != nullptr ? &head->values : nullptr;
}

// Program instance of the first sub-task of the calling worker's block: where
// the restriction statements leave their values.
void* firstinstance(OmbThreadCtx* p) {
  if (p->subtasks == nullptr || p->subcount < 1) return nullptr;
  const int64_t first = ombblockfirst(p, fitworker(p));
  return first >= 0 && first < p->subcount ? p->subtasks[first].instance : nullptr;
}

// The stage's blank-padded method name as a message insert.
std::string stagename(const OmbThreadCtx* p) {
  std::string name(p->stagename, strnlen(p->stagename, sizeof p->stagename));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

const OptVexoSettings& settingsof(const OmbThreadCtx* p) {
  return *reinterpret_cast<const OptVexoSettings*>(p->model->methodopts->vexosettings);
}

// ---------------------------------------------------------------------------
// Problem description
// ---------------------------------------------------------------------------

// A strict bound lies inside the non-strict one by t relative to the bound's
// own size, on either side of zero: the margin grows with |v| so that a
// negative bound is tightened, never loosened.
double strictlower(double v, double t) { return v + t * (1.0 + std::fabs(v)) / (1.0 - t); }
double strictupper(double v, double t) { return v - t * (1.0 + std::fabs(v)) / (1.0 + t); }

int32_t indexof(const FitProblem& b, const ZvSymbol* sym) {
  if (sym == nullptr || b.parms.items == nullptr) return -1;
  for (uint32_t i = 0; i < b.parms.count; ++i)
    if (b.parms.items[i] == sym) return static_cast<int32_t>(i);
  return -1;
}

// Fills the description for the n parameters of block b; nonzero when the
// model's restrictions are not over these parameters.
int32_t describe(OmbThreadCtx* p, Adapter& a, const FitProblem& b) {
  const int32_t n = static_cast<int32_t>(b.parms.count);
  OmbMethodOptions* mo = p->model->methodopts;
  const OptProgram program(static_cast<ZvProgram*>(p->model->program));
  void* instance = firstinstance(p);
  const double margin = mo->boundmargin != 0.0 ? mo->boundmargin : 1e-8;
  a.lower.clear();
  a.upper.clear();
  a.lowerfrom.clear();
  a.upperfrom.clear();
  a.relsmall.clear();
  a.rellarge.clear();
  a.relitem.clear();
  a.nbounded = 0;

  // ---- BOUNDS: literals give simple bounds (the tightest wins), two parameters a relation row ----
  int32_t item = 0;
  for (auto* node = static_cast<const OmbBoundsNode*>(p->model->runopts->boundshead); node != nullptr;
       node = node->next) {
    if (a.lower.empty()) {
      a.lower.assign(size_t(n), -kFltMax);
      a.upper.assign(size_t(n), kFltMax);
      a.lowerfrom.assign(size_t(n), 0);
      a.upperfrom.assign(size_t(n), 0);
    }
    for (int strict = 0; strict < 2; ++strict) {
      const ZvSymList& left = strict ? node->leftst : node->leftns;
      const ZvSymList& right = strict ? node->rightst : node->rightns;
      const uint32_t count = std::min(left.count, right.count);
      for (uint32_t j = 0; j < count; ++j) {
        ++item;  // numbered as the statements list them, non-strict pairs first
        ZvSymbol* small = left.items[j];
        ZvSymbol* large = right.items[j];
        const int32_t is = indexof(b, small), il = indexof(b, large);
        const double* vs = OptProgram::isliteral(small) ? program.valueaddress(small, instance) : nullptr;
        const double* vl = OptProgram::isliteral(large) ? program.valueaddress(large, instance) : nullptr;
        if (vs != nullptr && il >= 0) {
          const double v = strict ? strictlower(*vs, margin) : *vs;
          if (v > a.lower[size_t(il)]) {
            a.lower[size_t(il)] = v;
            a.lowerfrom[size_t(il)] = item;
          }
        } else if (vl != nullptr && is >= 0) {
          const double v = strict ? strictupper(*vl, margin) : *vl;
          if (v < a.upper[size_t(is)]) {
            a.upper[size_t(is)] = v;
            a.upperfrom[size_t(is)] = item;
          }
        } else if (is >= 0 && il >= 0) {
          a.relsmall.push_back(is);
          a.rellarge.push_back(il);
          a.relitem.push_back(item);
          // A strict relation keeps the same row: the interior-point solve
          // stays strictly inside it, and the margin only moves the limit.
          (void)strict;
        }
      }
    }
  }
  for (size_t i = 0; i < a.lower.size(); ++i)
    if (a.lower[i] > -kFltMax || a.upper[i] < kFltMax) ++a.nbounded;

  // ---- rows: restrictions with at least one term, then the relations ----
  a.rowkind.clear();
  a.rowlo.clear();
  a.rowhi.clear();
  a.rowfrom.clear();
  a.rowsrc.clear();
  a.rowterms.clear();
  a.recordrow.clear();
  if (const OmbStmtNode* head = restrictions(p)) {
    const ZvStmtValues& v = head->values;
    if (static_cast<int32_t>(v.params.count) != n) return 1;
    const int32_t records = v.nexprs;
    const int32_t nineq = std::clamp(head->nineq, 0, records);
    a.recordrow.assign(size_t(records), -1);
    std::vector<char> secondrow(static_cast<size_t>(records), 0);
    for (uint32_t k = 0; k < head->derivs.entries.count; ++k)
      if (head->derivs.rowindex != nullptr && head->derivs.rowindex[k] < uint32_t(records))
        secondrow[head->derivs.rowindex[k]] = 1;
    int64_t at = 0;
    for (int32_t r = 0; r < records; ++r) {
      const int32_t terms = v.entrycounts[r];
      std::vector<int32_t> parms;
      for (int32_t k = 0; k < terms; ++k) {
        const int32_t i = v.entryparams[at + k];
        if (i < 0 || i >= n) return 1;
        parms.push_back(i);
      }
      at += terms;
      if (terms < 1) continue;
      a.recordrow[size_t(r)] = static_cast<int32_t>(a.rowkind.size());
      a.rowkind.push_back(secondrow[size_t(r)] ? 3 : 1);
      a.rowlo.push_back(0.0);
      a.rowhi.push_back(r >= records - nineq ? kFltMax : 0.0);
      a.rowfrom.push_back(kFromRestrict);
      a.rowsrc.push_back(r);
      a.rowterms.push_back(std::move(parms));
    }
  }
  // ---- the sub-problem's rows (a TEST's restrictions) ----
  a.subrow.clear();
  if (const ZvStmtValues* v = subvalues(p); v != nullptr) {
    const OptProgram prog(static_cast<ZvProgram*>(p->model->program));
    const RfxPattern2* second = subderivs(p);
    const int32_t records = std::max(v->nexprs, 0);
    a.subrow.assign(size_t(records), -1);
    std::vector<char> secondrow(static_cast<size_t>(records), 0);
    for (uint32_t k = 0; second != nullptr && k < second->entries.count; ++k)
      if (second->rowindex != nullptr && second->rowindex[k] < uint32_t(records)) secondrow[second->rowindex[k]] = 1;
    int64_t at = 0;
    for (int32_t r = 0; r < records; ++r) {
      const int32_t terms = v->entrycounts[r];
      std::vector<int32_t> parms;
      for (int32_t k = 0; k < terms; ++k) {
        const int32_t i = v->entryparams[at + k];
        if (i < 0 || i >= n) return 1;
        parms.push_back(i);
      }
      at += terms;
      if (terms < 1) continue;
      a.subrow[size_t(r)] = static_cast<int32_t>(a.rowkind.size());
      a.rowkind.push_back(secondrow[size_t(r)] ? 3 : 1);
      a.rowlo.push_back(0.0);
      a.rowhi.push_back(prog.isinequality(v->values[r]) ? kFltMax : 0.0);
      a.rowfrom.push_back(kFromSub);
      a.rowsrc.push_back(r);
      a.rowterms.push_back(std::move(parms));
    }
  }
  for (size_t j = 0; j < a.relsmall.size(); ++j) {
    a.rowkind.push_back(1);
    a.rowlo.push_back(0.0);
    a.rowhi.push_back(kFltMax);
    a.rowfrom.push_back(kFromRelation);
    a.rowsrc.push_back(static_cast<int32_t>(j));
    a.rowterms.push_back({a.relsmall[j], a.rellarge[j]});
  }
  return 0;
}

int32_t nrows(const Adapter& a) { return static_cast<int32_t>(a.rowkind.size()); }

// ---------------------------------------------------------------------------
// Evaluation callbacks
// ---------------------------------------------------------------------------

// A callback on a further worker entry runs on a thread of the service:
// it binds that thread to the entry's record and the thread context first.
// Entry 0 is called on the solving thread, which holds its binding.
void bind(const Worker& w) {
  if (&w == &w.adapter->entry) return;
  OmbThreadCtx* p = w.adapter->problem;
  ombtlssetctx(p->model, p);
  ombtlssetstate(p->model, w.acc);
}

// Objective and gradient of the estimation problem at x.  The objective is
// the stage's (a mean over the observations for least squares); the bordered
// matrix's gradient row is half the gradient of the summed objective, so the
// gradient of the objective handed over is 2/N times that row.  A
// likelihood's gradient is its own.  The objective found is cached whether
// or not it was asked for, so that a later call at the same point that asks
// for it gets it without another pass.
int32_t objgrad(void* entry, const double* x, double* f, double* g) {
  auto* w = static_cast<Worker*>(entry);
  Adapter& a = *w->adapter;
  const int32_t n = a.n;
  Cache& c = w->cache;
  if (c.lookup(x, n, f, g)) return c.status;
  OmbThreadCtx* p = a.problem;
  FitThreadAcc& acc = *w->acc;
  bind(*w);
  fitputparms(p, x);
  int32_t status = fitobjective(p);
  c.f = objectiveof(p, acc);
  c.g.assign(size_t(n), 0.0);
  if (status == 0) {
    status = fitobjfinish(p);
    if (likelihood(p)) {
      if (acc.likgrad != nullptr) std::copy(acc.likgrad, acc.likgrad + n, c.g.begin());
    } else {
      const int64_t used = fitrefnused(&acc);
      if (used < 1) status = 1;
      const double scale = used > 0 ? 2.0 / double(used) : 0.0;
      for (int32_t j = 0; j < n; ++j) c.g[size_t(j)] = scale * acc.pmat[dlapackidx(n, j)];
    }
  }
  return c.keep(x, n, status, f, g);
}

// Runs the restriction statements at x; the instance they wrote, or null.
void* restrictat(Adapter& a, const double* x, int32_t* status) {
  OmbThreadCtx* p = a.problem;
  fitputparms(p, x);
  *status = restrictions(p) != nullptr || p->subproblem != nullptr ? fitevalrestrict(p) : 0;
  return firstinstance(p);
}

// Constraint values c[m] and the dense m x n Jacobian, row by row.
int32_t cons(void* entry, const double* x, double* c, double* jac) {
  bind(*static_cast<Worker*>(entry));
  Adapter& a = *static_cast<Worker*>(entry)->adapter;
  const int32_t n = a.n, m = nrows(a);
  int32_t status = 0;
  void* instance = restrictat(a, x, &status);
  const OptProgram program(static_cast<ZvProgram*>(a.problem->model->program));
  // First entry of each record row among the flat term lists, per record.
  const ZvStmtValues* records[3] = {valuesof(a.problem, kFromRestrict), nullptr, valuesof(a.problem, kFromSub)};
  std::vector<int64_t> firsts[3];
  for (int kind : {int(kFromRestrict), int(kFromSub)}) {
    const ZvStmtValues* v = records[kind];
    if (v == nullptr) continue;
    firsts[kind].assign(size_t(std::max(v->nexprs, 0)) + 1, 0);
    for (int32_t r = 0; r < v->nexprs; ++r) firsts[kind][size_t(r) + 1] = firsts[kind][size_t(r)] + v->entrycounts[r];
  }
  for (int32_t d = 0; d < m; ++d) {
    if (a.rowfrom[size_t(d)] == kFromRelation) {
      const int32_t j = a.rowsrc[size_t(d)];
      const int32_t is = a.relsmall[size_t(j)], il = a.rellarge[size_t(j)];
      if (c != nullptr) c[d] = x[il] - x[is];
      if (jac != nullptr) {
        jac[int64_t(d) * n + is] = -1.0;
        jac[int64_t(d) * n + il] = 1.0;
      }
      continue;
    }
    const int32_t r = a.rowsrc[size_t(d)];
    const ZvStmtValues* v = records[a.rowfrom[size_t(d)]];
    const std::vector<int64_t>& first = firsts[a.rowfrom[size_t(d)]];
    if (v == nullptr || size_t(r) + 1 >= first.size()) {
      status = 1;
      continue;
    }
    if (c != nullptr) {
      const double* value = program.valueaddress(v->values[r], instance);
      if (value == nullptr || optla::ismissing(*value)) {
        status = 1;
        c[d] = 0.0;
      } else {
        c[d] = *value;
      }
    }
    if (jac != nullptr)
      for (int64_t k = first[size_t(r)]; k < first[size_t(r) + 1]; ++k) {
        const int32_t j = v->entryparams[k];
        const double* coef = program.valueaddress(v->entrysyms[k], instance);
        if (j < 0 || j >= n) continue;
        if (coef == nullptr || optla::ismissing(*coef)) status = 1;
        else jac[int64_t(d) * n + j] = *coef;
      }
  }
  return status;
}

// Whether any row has second derivatives of its own.
bool hascurvature(const Adapter& a) {
  const OmbStmtNode* head = restrictions(a.problem);
  const RfxPattern2* sub = subderivs(a.problem);
  return (head != nullptr && head->derivs.entries.count > 0) || (sub != nullptr && sub->entries.count > 0);
}

// Calls add(description row, i, j, value) for every second-derivative entry
// of the restriction and sub-problem rows, with the values the restriction
// statements left in the instance; nonzero when a value is missing.
template <typename Add>
int32_t curvature(const Adapter& a, void* instance, Add add) {
  const OmbThreadCtx* p = a.problem;
  const OptProgram program(static_cast<ZvProgram*>(p->model->program));
  const OmbStmtNode* head = restrictions(p);
  const std::pair<const RfxPattern2*, const std::vector<int32_t>*> sources[2] = {
      {head != nullptr ? &head->derivs : nullptr, &a.recordrow}, {subderivs(p), &a.subrow}};
  int32_t status = 0;
  for (const auto& [d, map] : sources) {
    if (d == nullptr) continue;
    for (uint32_t k = 0; k < d->entries.count; ++k) {
      const uint32_t r = d->rowindex[k];
      if (r >= map->size() || (*map)[r] < 0) continue;
      const int32_t i = int32_t(d->index1[k]), j = int32_t(d->index2[k]);
      if (i < 0 || j < 0 || i >= a.n || j >= a.n) continue;
      const double* v = program.valueaddress(d->entries.items[k], instance);
      if (v == nullptr || optla::ismissing(*v)) {
        status = 1;
        continue;
      }
      add((*map)[r], i, j, *v);
    }
  }
  return status;
}

// Second derivatives of sigma * objective + sum of lambda_r * row r at the
// point of the last objective call (x is that point).
int32_t hess(void* entry, const double* x, double sigma, const double* lambda, double* h) {
  auto* w = static_cast<Worker*>(entry);
  Adapter& a = *w->adapter;
  OmbThreadCtx* p = a.problem;
  bind(*w);
  const int32_t n = a.n;
  const size_t count = size_t(n) * size_t(n + 1) / 2;
  const int64_t used = fitrefnused(w->acc);
  int32_t status = fitgradient(p);
  a.scratch.assign(size_t(n + 1) * size_t(n + 2) / 2, 0.0);
  std::copy(w->acc->pmat, w->acc->pmat + count, a.scratch.begin());
  fitaddgrad(p, a.scratch.data());
  fitgethess(p, a.scratch.data());
  const double scale = used > 0 ? 2.0 / double(used) * sigma : 0.0;
  if (used < 1) status = 1;
  for (size_t k = 0; k < count; ++k) h[k] = scale * a.scratch[k];
  // ---- curvature of the nonlinear restrictions ----
  if (lambda != nullptr && hascurvature(a)) {
    int32_t rs = 0;
    void* instance = restrictat(a, x, &rs);
    if (rs != 0) status = rs;
    if (curvature(a, instance, [&](int32_t row, int32_t i, int32_t j, double v) {
          h[optla::packidx(i, j)] += lambda[row] * v;
        }) != 0)
      status = 1;
  }
  return status;
}

// The variance-model run minimises the sum over the observations of
// r^2/h + ln h in the variance parameters.  Objective, gradient and second
// derivatives are all handed over as means (divided by the observations
// used), one consistent scale whatever the sample size: the pass leaves the
// sum in the objective word and the gradient of the sum in the border row of
// the cross-products.
int32_t runobjgrad(void* entry, const double* x, double* f, double* g) {
  auto* w = static_cast<Worker*>(entry);
  Adapter& a = *w->adapter;
  const int32_t n = a.runn;
  Cache& c = w->cache;
  if (c.lookup(x, n, f, g)) return c.status;
  OmbThreadCtx* p = a.problem;
  const FitThreadAcc& acc = *w->acc;
  fitputparms(p, x);
  int32_t status = fitobjpass(p);
  const int64_t used = fitrefnused(&acc);
  const double scale = used > 0 ? 1.0 / double(used) : 0.0;
  c.f = scale * acc.objective;
  c.g.assign(size_t(n), 0.0);
  if (status == 0) {
    if (used < 1) status = 1;
    const int64_t row = fitcurproblem(p)->rescolstart;
    for (int32_t j = 0; j < n; ++j) c.g[size_t(j)] = scale * acc.xpx[dlapackidx(row, j)];
  }
  return c.keep(x, n, status, f, g);
}

// Second derivatives of the run's mean objective at the point of the last
// objective call, from that pass's cross-products.
int32_t runhess(void* entry, const double*, double sigma, const double*, double* h) {
  auto* w = static_cast<Worker*>(entry);
  Adapter& a = *w->adapter;
  const int32_t n = a.runn;
  const int64_t used = fitrefnused(w->acc);
  int32_t status = fitxpxborder(a.problem);
  if (used < 1) status = 1;
  const double scale = used > 0 ? sigma / double(used) : 0.0;
  for (int64_t k = 0; k < int64_t(n) * (n + 1) / 2; ++k) h[k] = scale * w->acc->pmat[k];
  return status;
}

// ---------------------------------------------------------------------------
// Opening and the service object
// ---------------------------------------------------------------------------

// Sets the numbered options of the settings block in their order; -1 at the
// first refusal.
int32_t setopts(OptVexoObject* o, const OptVexoSettings& s) {
  const auto si = [o](int32_t id, int32_t v) { return o->setint(o, id, v) == 0; };
  const auto sd = [o](int32_t id, double v) { return o->setdouble(o, id, v) == 0; };
  if (!si(160, s.opt160) || !si(7005, s.opt7005) || !sd(180, s.opt180) || !si(5060, s.opt5060) ||
      !si(110, s.maxiter) || !sd(120, s.opt120) || !sd(5030, s.opt5030) || !sd(170, s.opt170) ||
      !si(130, s.opt130) || !si(7000, s.parallel != 0 ? 1 : 0))
    return -1;
  if (s.parallel != 0 &&
      (!sd(7010, s.opt7010) || !sd(7040, s.opt7040) || !sd(7030, s.opt7030) || !si(7020, s.opt7020)))
    return -1;
  return 0;
}

int32_t printflag(const OmbMethodOptions* mo) { return mo->itprint || mo->itdetail || mo->itall ? 1 : 0; }

// Second-derivative use: the derivative code 2 (and every likelihood stage,
// whose gradient pass gives no second derivatives) leaves the service its own
// quasi-Newton approximation.
bool quasinewton(const OmbThreadCtx* p) { return p->model->methodopts->derivmethod == 2 || likelihood(p); }

// Defines the problem of the current block on the service object (again when
// the parameter count changed); nonzero on refusal.
int32_t define(Adapter& a) {
  OmbThreadCtx* p = a.problem;
  const FitProblem& b = *fitcurproblem(p);
  const int32_t n = b.nparms;
  if (a.defined == n && a.n == n) return 0;
  // The description is over the table's parameters; a stage over fewer of
  // them can take no restriction or bound of the model.  A TEST's rows
  // are over the stage's own parameters.
  const OptMethods* t = optproblemtable(p);
  const auto* full = t != nullptr && t->parmref != nullptr ? static_cast<const FitProblem*>(t->parmref->block) : &b;
  if (static_cast<int32_t>(full->parms.count) != n) {
    if (restrictions(p) != nullptr || p->model->runopts->boundshead != nullptr) return 1;
    full = &b;
  }
  if (describe(p, a, *full) != 0) return 1;
  a.n = n;
  a.parmidx.resize(size_t(n));
  for (int32_t i = 0; i < n; ++i) a.parmidx[size_t(i)] = i;
  a.start.assign(size_t(n), 0.0);
  a.solution.assign(size_t(n), 0.0);
  a.lastgrad.assign(size_t(n), 0.0);
  std::vector<const char*> names(static_cast<size_t>(n), "");
  for (int32_t i = 0; i < n; ++i)
    if (b.parmnames != nullptr && b.parmnames[i] != nullptr) names[size_t(i)] = b.parmnames[i];
  const int32_t m = nrows(a);
  a.level = quasinewton(p) ? 0 : 6;
  OptVexoObject* o = a.service;
  if (o->define(o, n, 1, 3, a.lower.empty() ? nullptr : a.lower.data(), a.upper.empty() ? nullptr : a.upper.data(),
                names.data(), m, a.rowkind.data(), a.rowlo.data(), a.rowhi.data(), nullptr, 1, int64_t(m) * n, 0, 0,
                a.level, 0, 0, 0) != 0)
    return 1;
  if (o->callbacks(o, a.workers.data(), 0, objgrad, 0, m > 0 ? cons : nullptr, a.level == 6 ? hess : nullptr) != 0) return 1;
  if (a.level == 0 && o->setint(o, kOptSvcOptHessMode, 3) != 0) return 1;
  a.defined = n;
  return 0;
}

// A new object of the optimization service with the model's messages as its
// sink; null when the service is missing or makes none.
OptVexoObject* makeobject(OmbThreadCtx* p) {
  OmbInstance* inst = p->model->instance;
  ZvSibling* handle = inst != nullptr ? inst->zvteral : nullptr;
  using CreateFn = OptVexoObject* (*)(ZvSibling*, int32_t*, int64_t, int64_t, int64_t, int64_t, int64_t);
  auto create = handle != nullptr ? reinterpret_cast<CreateFn>(handle->slots[kOptSvcCreate - 3]) : nullptr;
  int32_t status = 1;
  OptVexoObject* o = create != nullptr ? create(handle, &status, 0, 2, 0, 0, 0) : nullptr;
  if (o == nullptr || status != 0) return nullptr;
  if (void* sink = o->makesink(o, p->model->msgs); sink != nullptr) o->attachsink(o, sink);
  return o;
}

// Registers one worker entry per further block of the thread context
// (T = the blocks per context) and tells the service their number and the
// print level.  Nonzero on a refusal.
int32_t openworkers(Adapter& a) {
  OmbThreadCtx* p = a.problem;
  const OmbMethodOptions* mo = p->model->methodopts;
  const int64_t blocks = std::max<int64_t>(ombnblocks(p->model), 1);
  OptVexoObject* o = a.service;
  a.extra.clear();
  a.extra.reserve(size_t(blocks));
  for (int64_t b = 1; b < blocks; ++b) a.extra.push_back(Worker{&a, &p->accs[b], Cache{}});
  int32_t refused = 0;
  for (Worker& w : a.extra) {
    a.workers.push_back(&w);
    refused |= o->registerworker(o, &w, 1);
  }
  const int32_t level = mo->itverbose || mo->itdetail || mo->itall ? 2 : mo->itprint ? 1 : 0;
  refused |= o->setint(o, kOptSvcOptWorkers, static_cast<int32_t>(blocks));
  refused |= o->setint(o, kOptSvcOptPrintLevel, level);
  return refused != 0 ? 1 : 0;
}

Adapter* open(OmbThreadCtx* p, OptMethods* t, int32_t k, bool parallel = true) {
  if (p == nullptr || t == nullptr || p->model == nullptr || p->accs == nullptr) return nullptr;
  if (p->optpool == nullptr) p->optpool = optpoolnew();
  auto* pool = static_cast<OptPool*>(p->optpool);
  void* block = optpoolalloc(pool, sizeof(Adapter));
  if (block == nullptr) {
    raise(p);
    return nullptr;
  }
  auto* a = new (block) Adapter;
  a->problem = p;
  a->worker = k;
  a->entry.adapter = a;
  a->entry.acc = &p->accs[k];
  a->workers.assign(1, &a->entry);
  t->record = a;
  a->runentry.adapter = a;
  a->runentry.acc = &p->accs[k];
  a->runworkers[0] = &a->runentry;
  // Without the service the table stays open; a stage that solves through
  // it fails there with its message.
  a->service = makeobject(p);
  if (a->service == nullptr) return a;
  OptVexoObject* o = a->service;
  const OmbMethodOptions* mo = p->model->methodopts;
  const OptVexoSettings& settings = settingsof(p);
  if (setopts(o, settings) != 0) {
    ombmsg(p->model->msgs, 4, kMsgOptionsRefused, stagename(p).c_str());
    raise(p);
  }
  // A grid worker's table evaluates with its own block alone: the other
  // blocks are busy with their own points.
  if (settings.parallel != 0 && parallel) {
    if (openworkers(*a) != 0) raise(p);
    if (settings.opt7010 == 0.0) {
      ombmsg(p->model->msgs, 4, kMsgOptionsRefused, stagename(p).c_str());
      raise(p);
    }
  }
  if (o->setint(o, kOptSvcOptPrint, printflag(mo)) != 0) raise(p);
  const int32_t n = std::max<int32_t>(t->parmref != nullptr && t->parmref->block != nullptr
                                          ? static_cast<const FitProblem*>(t->parmref->block)->parms.count
                                          : 1,
                                      1);
  a->pinvws = optla::pinvnew(pool, n + n + 64, 0, mo->svdflag != 0 || mo->svdflag2 != 0 ? 1 : 0);
  a->cov = static_cast<double*>(optpoolalloc(pool, sizeof(double) * size_t(n) * size_t(n + 1) / 2));
  if (a->pinvws == nullptr || a->cov == nullptr) {
    raise(p);
    return a;
  }
  if (p->model->runopts->singulartol > 0.0) a->pinvws->tol = p->model->runopts->singulartol;
  return a;
}

// ---------------------------------------------------------------------------
// Solving
// ---------------------------------------------------------------------------

// The time limit has a message of its own: the number next to the other
// statuses' is the stage's note on its limit of outer iterations.
constexpr uint32_t kMsgTimeLimit = 0x863fcc01u;

// What a termination status means to the stage, and its message.
struct StatusMessage {
  int32_t status;
  uint32_t message;
};
constexpr StatusMessage kStatusMessages[] = {
    {kOptSvcInfeasible, 0x863fcbfcu}, {kOptSvcIterLimit, 0x863fcbfdu},  {kOptSvcStepFailure, 0x863fcbfeu},
    {kOptSvcDiverging, 0x863fcbffu},  {kOptSvcEvalError, 0x863fcc02u}, {kOptSvcTimeLimit, kMsgTimeLimit},
};
constexpr uint32_t kMsgOtherFailure = 0x863fcc03u;

// Reads the solution; true when the service ran.  *result is 0 for a solved
// problem, 1 otherwise (with its message), or the service's own code when
// the solve did not run.
int32_t solveonce(Adapter& a, bool grid = false) {
  OmbThreadCtx* p = a.problem;
  OptVexoObject* o = a.service;
  a.entry.cache.valid = false;
  for (Worker& w : a.extra) w.cache.valid = false;
  a.covready = 0;
  const int32_t ran = o->solve(o);
  if (ran != 0) return ran;
  int32_t status = 0;
  o->getintresult(o, kOptSvcResStatus, &status);
  // A grid point's solve stops at the grid's iteration limit by design,
  // and its outcome is judged by the objective where it stopped: no message.
  const uint32_t message = optvexostatusmessage(status);
  if (message != 0 && !grid) ombmsg(p->model->msgs, 4, message, stagename(p).c_str());
  const int32_t result = message != 0 ? 1 : 0;
  if (o->getvectorresult(o, kOptSvcResSolution, a.n, a.solution.data(), a.parmidx.data()) != 0) {
    raise(p);
    return 1;
  }
  // The engine's state after the solve belongs to the solution.
  double f = 0.0;
  const int32_t evaluated = objgrad(&a.entry, a.solution.data(), &f, nullptr);
  if (evaluated == 0 && !likelihood(p)) {
    const FitThreadAcc& acc = *a.entry.acc;
    for (int32_t j = 0; j < a.n; ++j) a.lastgrad[size_t(j)] = acc.pmat[dlapackidx(a.n, j)];
  } else if (evaluated == 0) {
    if (a.entry.acc->likgrad != nullptr) std::copy(a.entry.acc->likgrad, a.entry.acc->likgrad + a.n, a.lastgrad.begin());
  }
  int32_t iterations = 0;
  // A grid worker's solves count on its own record (the workers solve at
  // once); the stage's solve sets the stage's count.
  if (o->getintresult(o, kOptSvcResIterations, &iterations) == 0) {
    if (grid) a.entry.acc->griditers += iterations;
    else p->iters = iterations;
  }
  return result;
}

}  // namespace

uint32_t optvexostatusmessage(int32_t status) {
  if (status == kOptSvcSolved || status == kOptSvcAcceptable || status == kOptSvcFeasible) return 0;
  for (const StatusMessage& s : kStatusMessages)
    if (s.status == status) return s.message;
  return kMsgOtherFailure;
}

void optvexoopen(OmbThreadCtx* p, OptMethods* t, int32_t k) { open(p, t, k); }

void optvexogridopen(OmbThreadCtx* p, OptMethods* t, int32_t k) { open(p, t, k, false); }

void optvexostart(OmbThreadCtx* p, OptMethods* t) {
  Adapter* a = adapterof(t);
  if (a == nullptr || a->service == nullptr) return;
  if (define(*a) != 0) {
    raise(p);
    return;
  }
  const FitProblem& b = *fitcurproblem(p);
  for (int32_t i = 0; i < a->n; ++i) a->start[size_t(i)] = parmvalue(b, i);
  OptVexoObject* o = a->service;
  if (o->setvector(o, kOptSvcOptStart, a->n, a->start.data(), a->parmidx.data()) != 0) raise(p);
}

int32_t optvexomethod(OmbThreadCtx* p) {
  return p != nullptr && p->model != nullptr && p->rfx == nullptr ? p->model->methodopts->derivmethod : 0;
}

// The derivative mode is read when the problem is defined (quasinewton).
void optvexosetderiv(OptMethods*, uint8_t) {}

// The service keeps to the bounds and rows itself from any start: nothing
// to do for a solve.  While the confidence-limit code holds a record of
// values, those values are admissible when they satisfy every bound and row.
int32_t optvexofeasible(OptMethods* t) {
  Adapter* a = adapterof(t);
  if (a == nullptr || a->service == nullptr) return 0;
  auto* r = static_cast<OptInterval*>(a->problem->interval);
  if (r == nullptr || r->values == nullptr) return 1;
  if (define(*a) != 0) return 0;
  const int32_t n = a->n, m = nrows(*a);
  std::vector<double> x(static_cast<size_t>(n));
  const FitProblem& b = *fitcurproblem(a->problem);
  for (int32_t i = 0; i < n; ++i) x[size_t(i)] = i < r->count ? r->values[i] : parmvalue(b, i);
  constexpr double kFeasTol = 1e-10;
  for (int32_t i = 0; i < n && !a->lower.empty(); ++i)
    if (x[size_t(i)] < a->lower[size_t(i)] - kFeasTol || x[size_t(i)] > a->upper[size_t(i)] + kFeasTol) return 0;
  if (m == 0) return 1;
  std::vector<double> c(static_cast<size_t>(m));
  if (cons(&a->entry, x.data(), c.data(), nullptr) != 0) return 0;
  for (int32_t d = 0; d < m; ++d)
    if (c[size_t(d)] < a->rowlo[size_t(d)] - kFeasTol || c[size_t(d)] > a->rowhi[size_t(d)] + kFeasTol) return 0;
  return 1;
}

int32_t optvexosolve(OptMethods* t) {
  Adapter* a = adapterof(t);
  if (a == nullptr || a->service == nullptr || a->defined != a->n) {
    if (a != nullptr) ombmsg(a->problem->model->msgs, 4, kMsgNotSolved);
    return 1;
  }
  return solveonce(*a);
}

// Profile solve: parameter i held at v by its own bounds, which go back to
// what they were afterwards, whatever the solve gave.
int32_t optvexoprofile(OptMethods* t, int32_t i, double v) {
  Adapter* a = adapterof(t);
  if (a == nullptr || a->service == nullptr || i < 0 || i >= a->n) return 1;
  OptVexoObject* o = a->service;
  double lo = -kFltMax, hi = kFltMax;
  o->getvectorresult(o, kOptSvcOptLower, 1, &lo, &i);
  o->getvectorresult(o, kOptSvcOptUpper, 1, &hi, &i);
  o->setvector(o, kOptSvcOptLower, 1, &v, &i);
  o->setvector(o, kOptSvcOptUpper, 1, &v, &i);
  const int32_t r = solveonce(*a);
  o->setvector(o, kOptSvcOptLower, 1, &lo, &i);
  o->setvector(o, kOptSvcOptUpper, 1, &hi, &i);
  return r;
}

// Slot 39: the grid point of the worker's record as the start; with
// iterations asked for at each point, the parameters with grid values are
// held at theirs by their own bounds.
void optvexogridstart(FitThreadAcc* acc, OptMethods* t) {
  Adapter* a = adapterof(t);
  if (a == nullptr || a->service == nullptr || acc == nullptr || acc->gridcur == nullptr) return;
  OmbThreadCtx* p = a->problem;
  if (define(*a) != 0) {
    raise(p);
    return;
  }
  const FitProblem& b = *fitcurproblem(p);
  const bool iterate = std::atomic_ref<int16_t>(p->model->methodopts->gridmaxiter).load(std::memory_order_relaxed) != 0;
  OptVexoObject* o = a->service;
  for (int32_t i = 0; i < a->n; ++i) {
    const double v = acc->gridcur[i];
    if (iterate && b.parmrecs[i].gridcount > 0 &&
        (o->setvector(o, kOptSvcOptLower, 1, &v, &i) != 0 || o->setvector(o, kOptSvcOptUpper, 1, &v, &i) != 0))
      raise(p);
    a->start[size_t(i)] = v;
  }
  if (o->setvector(o, kOptSvcOptStart, a->n, a->start.data(), a->parmidx.data()) != 0) raise(p);
}

// Slot 40: the solve from one grid point, with the grid's iteration limit.
// Its result is not looked at: the point's objective is what the worker
// compares.
void optvexogridrun(OmbThreadCtx* p, OptMethods* t) {
  Adapter* a = adapterof(t);
  if (a == nullptr || a->service == nullptr || a->defined != a->n) return;
  OptVexoObject* o = a->service;
  int32_t keep = 0;
  const bool saved = o->getint(o, kOptSvcOptMaxIter, &keep) == 0;
  o->setint(o, kOptSvcOptMaxIter,
            std::atomic_ref<int16_t>(p->model->methodopts->gridmaxiter).load(std::memory_order_relaxed));
  solveonce(*a, true);
  if (saved) o->setint(o, kOptSvcOptMaxIter, keep);
}

// Slot 34: a sub-problem (a TEST's restrictions as rows of their own) on a
// new adapter and object in front of the current one, started from the
// current parameter values.  On any failure nothing stays pushed.
void optvexopush(OmbThreadCtx* p, void* record) {
  OptMethods* t = optproblemtable(p);
  Adapter* kept = adapterof(t);
  if (kept == nullptr || kept->service == nullptr || record == nullptr || p->keptopt != nullptr ||
      subvalues(p) == nullptr) {
    raise(p);
    return;
  }
  Adapter* a = open(p, t, kept->worker);
  const auto undo = [&] {
    if (a != nullptr) {
      if (a->service != nullptr) a->service->destroy(a->service);
      a->~Adapter();
    }
    t->record = kept;
    ombmsg(p->model->msgs, 4, kMsgNotSolved);
    raise(p);
  };
  if (a == nullptr || a->service == nullptr || define(*a) != 0) {
    undo();
    return;
  }
  const FitProblem& cur = *fitcurproblem(p);
  a->kept = kept;
  a->keptvalues.resize(size_t(a->n));
  for (int32_t i = 0; i < a->n; ++i) a->start[size_t(i)] = a->keptvalues[size_t(i)] = parmvalue(cur, i);
  OptVexoObject* o = a->service;
  if (o->setvector(o, kOptSvcOptStart, a->n, a->start.data(), a->parmidx.data()) != 0) {
    undo();
    return;
  }
  p->keptopt = kept;
}

// Slot 36: back to the adapter the sub-problem was pushed on, with the
// parameter values it had then.
void optvexopop(OmbThreadCtx* p) {
  OptMethods* t = optproblemtable(p);
  Adapter* a = adapterof(t);
  if (a == nullptr || a->kept == nullptr) return;
  Adapter* kept = a->kept;
  FitProblem& cur = *fitcurproblem(p);
  for (int32_t i = 0; i < std::min<int32_t>(cur.nparms, int32_t(a->keptvalues.size())); ++i) {
    FitParmRec& r = cur.parmrecs[i];
    if (r.valueaddr != nullptr) *r.valueaddr = a->keptvalues[size_t(i)];
    r.current = a->keptvalues[size_t(i)];
  }
  if (a->service != nullptr) a->service->destroy(a->service);
  if (a->runservice != nullptr) a->runservice->destroy(a->runservice);
  a->~Adapter();
  t->record = kept;
  p->keptopt = nullptr;
}

namespace {

// Makes (once) and defines (again when the block's size changed) the run's
// object: the block's parameters, no bounds, no rows.  Nonzero on failure.
int32_t definerun(Adapter& a, const FitProblem& b) {
  OmbThreadCtx* p = a.problem;
  const int32_t k = b.nparms;
  if (a.runservice == nullptr) a.runservice = makeobject(p);
  OptVexoObject* o = a.runservice;
  if (o == nullptr) return 1;
  if (a.runn == k) return 0;
  a.runidx.resize(size_t(k));
  for (int32_t i = 0; i < k; ++i) a.runidx[size_t(i)] = i;
  a.runstart.assign(size_t(k), 0.0);
  a.runsolution.assign(size_t(k), 0.0);
  std::vector<const char*> names(static_cast<size_t>(k), "");
  for (int32_t i = 0; i < k; ++i)
    if (b.parmnames != nullptr && b.parmnames[i] != nullptr) names[size_t(i)] = b.parmnames[i];
  a.runlevel = p->model->methodopts->derivmethod == 2 ? 0 : 6;
  int32_t refused = o->define(o, k, 1, 3, nullptr, nullptr, names.data(), 0, nullptr, nullptr, nullptr, nullptr, 0, 0,
                              0, 0, a.runlevel, 0, 0, 0);
  refused |= o->callbacks(o, a.runworkers, 0, runobjgrad, 0, nullptr, a.runlevel == 6 ? runhess : nullptr);
  refused |= setopts(o, settingsof(p));
  if (a.runlevel == 0) refused |= o->setint(o, kOptSvcOptHessMode, 3);
  refused |= o->setint(o, kOptSvcOptPrint, printflag(p->model->methodopts));
  if (refused != 0) return 1;
  a.runn = k;
  return 0;
}

// Gradient of the summed run objective at x into g (k values): the border
// row of the pass's cross-products.  Nonzero when the pass failed.
int32_t rungradsum(Adapter& a, const double* x, double* g) {
  OmbThreadCtx* p = a.problem;
  fitputparms(p, x);
  const int32_t status = fitobjpass(p);
  const int64_t row = fitcurproblem(p)->rescolstart;
  for (int32_t j = 0; j < a.runn; ++j) g[j] = a.runentry.acc->xpx[dlapackidx(row, j)];
  return status;
}

// Second derivatives of the summed run objective at x, packed, by central
// differences of its analytic gradient.  The cross-products of a pass hold
// only first derivatives of the variances: their matrix misses the curvature
// of a variance that is not linear in its parameters, which the covariance
// of the estimates needs.  The engine's records are left at x.
int32_t runsecond(Adapter& a, const std::vector<double>& x, double* h) {
  const int32_t k = a.runn;
  constexpr double kStep = 1e-5;
  std::vector<double> at(x), up(static_cast<size_t>(k)), down(static_cast<size_t>(k)),
      diff(static_cast<size_t>(k) * static_cast<size_t>(k));
  int32_t status = 0;
  for (int32_t j = 0; j < k; ++j) {
    const double step = kStep * std::max(1.0, std::fabs(x[size_t(j)]));
    at[size_t(j)] = x[size_t(j)] + step;
    status |= rungradsum(a, at.data(), up.data());
    at[size_t(j)] = x[size_t(j)] - step;
    status |= rungradsum(a, at.data(), down.data());
    at[size_t(j)] = x[size_t(j)];
    for (int32_t i = 0; i < k; ++i) diff[size_t(i) * size_t(k) + size_t(j)] = (up[size_t(i)] - down[size_t(i)]) / (2.0 * step);
  }
  for (int32_t i = 0; i < k; ++i)
    for (int32_t j = 0; j <= i; ++j)
      h[optla::packidx(i, j)] = 0.5 * (diff[size_t(i) * size_t(k) + size_t(j)] + diff[size_t(j) * size_t(k) + size_t(i)]);
  status |= rungradsum(a, x.data(), up.data());
  a.runentry.cache.valid = false;
  return status;
}

}  // namespace

// Slot 8: the variance-model run over the block the engine made current
// (`back` is the block it returns to).  The parameters take the run's
// solution, and their covariance comes from the second derivatives there:
// the run minimises twice the negative Gaussian log-likelihood of the
// variance parameters, so the inverse of its Hessian is half their
// covariance.  A run that did not converge is reported and fails the stage.
int32_t optvexorun(OmbThreadCtx* p, void*) {
  Adapter* a = adapterof(p);
  if (a == nullptr || a->service == nullptr) {
    if (p != nullptr) ombmsg(p->model->msgs, 4, kMsgNotSolved);
    return 1;
  }
  FitProblem& cur = *fitcurproblem(p);
  const int32_t k = cur.nparms;
  if (definerun(*a, cur) != 0) {
    ombmsg(p->model->msgs, 4, kMsgNotSolved);
    raise(p);
    return 1;
  }
  OptVexoObject* o = a->runservice;
  for (int32_t i = 0; i < k; ++i) a->runstart[size_t(i)] = parmvalue(cur, i);
  fitputparms(p, a->runstart.data());
  if (o->setvector(o, kOptSvcOptStart, k, a->runstart.data(), a->runidx.data()) != 0) raise(p);

  // ---- the solve ----
  a->runentry.cache.valid = false;
  int32_t result = o->solve(o);
  a->runsolution = a->runstart;
  if (result != 0) {
    ombmsg(p->model->msgs, 4, kMsgNotSolved);
  } else {
    int32_t status = 0;
    o->getintresult(o, kOptSvcResStatus, &status);
    if (const uint32_t message = optvexostatusmessage(status); message != 0) {
      ombmsg(p->model->msgs, 4, message, stagename(p).c_str());
      result = 1;
    }
    if (o->getvectorresult(o, kOptSvcResSolution, k, a->runsolution.data(), a->runidx.data()) != 0) {
      raise(p);
      result = 1;
    }
  }
  // The engine's records belong to the solution.
  runobjgrad(&a->runentry, a->runsolution.data(), nullptr, nullptr);
  p->rundone = 1;
  for (int32_t i = 0; i < k; ++i) {
    FitParmRec& r = cur.parmrecs[i];
    if (r.valueaddr != nullptr) *r.valueaddr = a->runsolution[size_t(i)];
    r.current = a->runsolution[size_t(i)];
  }

  // ---- covariance of the variance parameters ----
  FitThreadAcc& a0 = *a->runentry.acc;
  const size_t count = size_t(k) * size_t(k + 1) / 2;
  DlaPackInv* ws = a->pinvws;
  if (ws == nullptr || ws->capacity < k) {
    raise(p);
    return 1;
  }
  std::vector<double> inv(count, 0.0);
  if (runsecond(*a, a->runsolution, inv.data()) != 0) result = 1;
  std::fill(ws->flags, ws->flags + k, '0');
  optla::packinv(inv.data(), nullptr, k, k, ws);
  for (size_t e = 0; e < count; ++e) a0.pmat[e] = 2.0 * inv[e];
  if (a0.vec != nullptr) std::fill(a0.vec, a0.vec + k, 0.0);
  ombparmdf(p, nullptr, 1);
  fststderr(p);
  const int32_t nf0 = static_cast<int32_t>(p->problems[kProbMain].parms.count);
  if (a0.status != nullptr) std::memcpy(a0.status + nf0 + 1, ws->flags, size_t(k));
  // Kept for the stage, which puts it beside the mean parameters' covariance.
  if (double* keep = p->seccov != nullptr ? p->seccov : p->varmodelmat; keep != nullptr)
    std::memcpy(keep, a0.pmat, sizeof(double) * count);
  return result;
}

// ---------------------------------------------------------------------------
// Results at the solution
// ---------------------------------------------------------------------------

// Slot 17: the solution into the calling worker's parameters, and the active
// set from the solution and the row multipliers.  An equality row always
// constrains; an inequality row is active when its multiplier is not
// negligible; a bound when the solution lies on it within 1e-6 relative.
void optvexoactive(OmbThreadCtx* p, int32_t) {
  Adapter* a = adapterof(p);
  if (a == nullptr || a->service == nullptr || a->n < 1) return;
  fitputparms(p, a->solution.data());
  OptVexoObject* o = a->service;
  const int32_t m = nrows(*a);
  std::vector<int32_t> all(static_cast<size_t>(m));
  for (int32_t r = 0; r < m; ++r) all[size_t(r)] = r;
  std::vector<double> mult(static_cast<size_t>(m), 0.0);
  if (m > 0 && o->getvectorresult(o, kOptSvcResMultipliers, m, mult.data(), all.data()) != 0) return;
  a->active.clear();
  const auto rowactive = [&](int32_t r) {
    const bool equality = a->rowlo[size_t(r)] == a->rowhi[size_t(r)];
    const double d = mult[size_t(r)];
    return equality || optla::ismissing(d) || std::fabs(d) >= kActiveTol;
  };
  for (int32_t r = 0; r < m; ++r)
    if (a->rowfrom[size_t(r)] != kFromSub && rowactive(r)) a->active.push_back({r, -1, 0});
  const auto on = [](double x, double bound) {
    return std::fabs(bound) < kFltMax && std::fabs(x - bound) / std::max(std::fabs(bound), 1.0) < kActiveTol;
  };
  for (int32_t i = 0; i < a->n && !a->lower.empty(); ++i) {
    const double x = a->solution[size_t(i)];
    if (on(x, a->lower[size_t(i)])) a->active.push_back({-1, i, 0});
    else if (on(x, a->upper[size_t(i)])) a->active.push_back({-1, i, 1});
  }
  for (int32_t r = 0; r < m; ++r)
    if (a->rowfrom[size_t(r)] == kFromSub && rowactive(r)) a->active.push_back({r, -1, 0});
  a->nactive = static_cast<int32_t>(a->active.size());
  a->actstatus.assign(size_t(a->nactive), '1');
}

// Slot 19: the coefficients of the active constraints at the solution.  A
// bound is stated as a row the way an inequality row is (x - lower >= 0,
// upper - x >= 0), so that its multiplier has the sign of every other
// inequality's.
void optvexoactivemat(OmbThreadCtx* p, uint8_t) {
  Adapter* a = adapterof(p);
  if (a == nullptr || a->n < 1) return;
  const int32_t n = a->n, m = nrows(*a);
  std::vector<double> jac(size_t(m) * size_t(n), 0.0);
  if (m > 0) cons(&a->entry, a->solution.data(), nullptr, jac.data());
  a->actmat.assign(size_t(a->nactive) * size_t(n), 0.0);
  for (size_t k = 0; k < a->active.size(); ++k) {
    const Active& e = a->active[k];
    if (e.row >= 0) std::copy_n(jac.begin() + int64_t(e.row) * n, n, a->actmat.begin() + int64_t(k) * n);
    else a->actmat[k * size_t(n) + size_t(e.parm)] = e.upper ? -1.0 : 1.0;
  }
}

// Slot 20: the QR of the active rows, the null space they leave and the
// multipliers mu with g = A'mu over the independent rows (g the gradient row
// of the bordered matrix at the solution); a dependent row keeps 0.
double* optvexoqr(OmbThreadCtx* p) {
  Adapter* a = adapterof(p);
  if (a == nullptr || a->n < 1) return nullptr;
  const int32_t n = a->n, k = a->nactive;
  const int32_t w = std::max(k, n);
  a->duals.assign(size_t(std::max(k, 1)), 0.0);
  a->qrows.assign(size_t(n) * size_t(n), 0.0);
  std::vector<double*> qptr(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) qptr[size_t(i)] = a->qrows.data() + int64_t(i) * n;
  std::vector<double> work1(size_t(w) + 1), work2(size_t(w) + 1), hh(size_t(n) * size_t(n + 1) / 2 + 1),
      beta(size_t(std::max(k, 1)));
  if (k == 0) {
    optqrformq(qptr.data(), hh.data(), n, 0, work1.data(), work2.data(), a->actstatus.data(), beta.data());
    return a->duals.data();
  }
  std::vector<double> rows(a->actmat);
  std::vector<double*> rptr(static_cast<size_t>(k));
  for (int32_t i = 0; i < k; ++i) rptr[size_t(i)] = rows.data() + int64_t(i) * n;
  a->actstatus.assign(size_t(k), '1');
  optqrfactor(k, n, rptr.data(), work1.data(), work2.data(), hh.data(), beta.data(), a->actstatus.data(),
              kDependentTol);
  std::vector<double> g(a->lastgrad);
  optqrapplyt(k, n, hh.data(), g.data(), beta.data(), a->actstatus.data());
  // Rank positions of the independent rows, in row order.
  std::vector<int32_t> pos(static_cast<size_t>(k), -1);
  for (int32_t i = 0, at = 0; i < k; ++i)
    if (a->actstatus[size_t(i)] != '0' && at < n) pos[size_t(i)] = at++;
  for (int32_t i = k - 1; i >= 0; --i) {
    const int32_t c = pos[size_t(i)];
    if (c < 0) continue;
    double s = g[size_t(c)];
    for (int32_t r = i + 1; r < k; ++r)
      if (pos[size_t(r)] >= 0) s -= a->duals[size_t(r)] * rptr[size_t(r)][c];
    a->duals[size_t(i)] = s / rptr[size_t(i)][c];
  }
  optqrformq(qptr.data(), hh.data(), n, k, work1.data(), work2.data(), a->actstatus.data(), beta.data());
  return a->duals.data();
}

namespace {

// Rank of the active rows: the first `rank` columns of Q span them, the rest
// the free directions.
int32_t rankof(const Adapter& a) {
  int32_t r = 0;
  for (char c : a.actstatus) r += c != '0';
  return std::min(r, a.n);
}

}  // namespace

// Slot 21: the covariance of the constrained problem by sweeping the bordered
// matrix [H A'; A 0] of the second derivatives at the solution and the
// active rows: its leading block becomes H^-1 - H^-1 A'(A H^-1 A')^-1 A H^-1.
void optvexocovmat(OmbThreadCtx* p) {
  Adapter* a = adapterof(p);
  if (a == nullptr || a->n < 1 || a->pinvws == nullptr) {
    raise(p);
    return;
  }
  FitThreadAcc& a0 = p->accs[0];
  if (likelihood(p)) {
    // The engine inverts its own Hessian of the likelihood through slot 31.
    if (a->covready == 0) return;
    std::memcpy(a0.pmat, a->cov, std::min(size_t(p->phsize), sizeof(double) * size_t(a->n) * size_t(a->n + 1) / 2));
    return;
  }
  const int32_t n = a->n, k = a->nactive, rank = rankof(*a);
  const int32_t order = n + k;
  a->mat.assign(size_t(order) * size_t(order + 1) / 2 + size_t(order + 1), 0.0);
  std::copy(a0.pmat, a0.pmat + int64_t(n) * (n + 1) / 2, a->mat.begin());
  // The curvature of the active nonlinear restrictions, weighted by their
  // multipliers: the second derivatives of the Lagrangian.
  if (hascurvature(*a)) {
    std::vector<double> weight(static_cast<size_t>(nrows(*a)), 0.0);
    for (size_t r = 0; r < a->active.size(); ++r)
      if (const int32_t row = a->active[r].row; row >= 0 && a->rowfrom[size_t(row)] != kFromRelation)
        weight[size_t(row)] = a->duals[r];
    int32_t status = 0;
    void* instance = restrictat(*a, a->solution.data(), &status);
    if (status == 0)
      curvature(*a, instance, [&](int32_t row, int32_t i, int32_t j, double v) {
        if (weight[size_t(row)] != 0.0) a->mat[size_t(optla::packidx(i, j))] -= 0.5 * weight[size_t(row)] * v;
      });
  }
  for (int32_t r = 0; r < k; ++r)
    std::copy_n(a->actmat.begin() + int64_t(r) * n, n, a->mat.begin() + optla::packidx(n + r, 0));
  // Free parameters: those some direction of the null space moves.
  std::vector<char> free(static_cast<size_t>(n), k == 0 ? 1 : 0);
  for (int32_t z = rank; z < n && k > 0; ++z)
    for (int32_t i = 0; i < n; ++i)
      if (std::fabs(a->qrows[int64_t(i) * n + z]) > kFreeTol) free[size_t(i)] = 1;
  double trace = 0.0;
  for (int32_t i = 0; i < n; ++i) trace += a->mat[size_t(optla::packidx(i, i))];
  const double scale = trace > optla::kTiny ? 1.0 / trace : 1.0;
  DlaPackInv* ws = a->pinvws;
  if (ws->capacity < order) {
    raise(p);
    return;
  }
  char* f = ws->flags;
  std::fill(f, f + order, '0');
  for (int32_t i = 0; i < n; ++i)
    if (!free[size_t(i)]) f[i] = '2';
  optla::packinv(a->mat.data(), nullptr, n, order, ws);
  for (int32_t i = 0; i < n; ++i)
    if (!free[size_t(i)]) f[i] = '0';
  std::vector<double> work(size_t(order) * 3 + 8);
  const double tol = ws->tol;
  for (int32_t u = 0; u < order && k > 0; ++u) {
    if (f[u] != '0') continue;
    const double pivot = a->mat[size_t(optla::packidx(u, u))];
    if (std::fabs(pivot) > tol * scale) optla::sweep(a->mat.data(), u, order, f, work.data(), -2.225073858507202e-308);
  }
  for (int32_t i = 0; i < n; ++i)
    if (!free[size_t(i)])
      for (int32_t j = 0; j < n; ++j) a->mat[size_t(optla::packidx(i, j))] = 0.0;
  p->matrank = ws->rank;
  if (a0.status != nullptr) std::memcpy(a0.status, f, size_t(n));
  for (int32_t r = 0; r < k; ++r)
    if (f[n + r] != '1') a->actstatus[size_t(r)] = '0';
  std::memcpy(a0.pmat, a->mat.data(), std::min(size_t(p->phsize), sizeof(double) * (size_t(order) * (order + 1) / 2)));
  if (a0.vec != nullptr) std::fill(a0.vec, a0.vec + n, 0.0);
}

double* optvexomat(OmbThreadCtx* p) {
  Adapter* a = adapterof(p);
  if (a == nullptr) return nullptr;
  if (likelihood(p)) return a->covready != 0 ? a->cov : nullptr;
  return a->mat.empty() ? nullptr : a->mat.data();
}

int32_t optvexomatsize(OmbThreadCtx* p) {
  Adapter* a = adapterof(p);
  if (a == nullptr) return 0;
  const int64_t order = a->n + a->nactive;
  return static_cast<int32_t>(order * (order + 1) / 2 * 8);
}

int32_t optvexonactive(OptMethods* t) {
  Adapter* a = adapterof(t);
  return a != nullptr ? a->nactive : 0;
}

int32_t optvexonrows(OptMethods* t) { return optvexonactive(t); }

// The symbol that names active constraint i: a restriction its own symbol,
// a bound or a relation the numbered "Bound" of its BOUNDS item, as the
// built-in optimizer names them.
void* optvexoconname(OptMethods* t, int32_t i) {
  Adapter* a = adapterof(t);
  if (a == nullptr || i < 0 || i >= a->nactive) return nullptr;
  OmbThreadCtx* p = a->problem;
  const OptProgram program(static_cast<ZvProgram*>(p->model->program));
  int32_t item = 0;
  const Active& e = a->active[size_t(i)];
  if (e.row >= 0) {
    const int32_t from = a->rowfrom[size_t(e.row)];
    if (from != kFromRelation) return valuesof(p, from)->values[a->rowsrc[size_t(e.row)]];
    item = a->relitem[size_t(a->rowsrc[size_t(e.row)])];
  } else {
    item = e.upper ? a->upperfrom[size_t(e.parm)] : a->lowerfrom[size_t(e.parm)];
  }
  return program.tempsymbol("Bound", item, 1);
}

int32_t optvexoconnterms(OptMethods* t, int32_t i) {
  Adapter* a = adapterof(t);
  if (a == nullptr || i < 0 || i >= a->nactive) return 0;
  const Active& e = a->active[size_t(i)];
  return e.row >= 0 ? static_cast<int32_t>(a->rowterms[size_t(e.row)].size()) : 1;
}

int32_t optvexocontermidx(OptMethods* t, int32_t i, int32_t j) {
  Adapter* a = adapterof(t);
  if (a == nullptr || i < 0 || i >= a->nactive) return 0;
  const Active& e = a->active[size_t(i)];
  if (e.row < 0) return e.parm;
  const auto& terms = a->rowterms[size_t(e.row)];
  return j >= 0 && size_t(j) < terms.size() ? terms[size_t(j)] : 0;
}

uint8_t optvexoconstatus(OptMethods* t, int32_t i) {
  Adapter* a = adapterof(t);
  return a != nullptr && i >= 0 && size_t(i) < a->actstatus.size() ? uint8_t(a->actstatus[size_t(i)]) : uint8_t('0');
}

double optvexoconcoef(OptMethods* t, int32_t i, int32_t j) {
  Adapter* a = adapterof(t);
  if (a == nullptr || i < 0 || i >= a->nactive || j < 0 || j >= a->n) return 0.0;
  return a->actmat[size_t(i) * size_t(a->n) + size_t(j)];
}

// Slot 31: the generalised inverse of the calling worker's matrix, in place
// (the likelihood stages ask for it after forming their Hessian).
void optvexoginv(OmbThreadCtx* p) {
  Adapter* a = adapterof(p);
  if (a == nullptr || a->cov == nullptr || a->pinvws == nullptr) {
    raise(p);
    return;
  }
  const int32_t n = std::min<int32_t>(fitcurproblem(p)->nparms, a->n > 0 ? a->n : fitcurproblem(p)->nparms);
  optadapterginv(p, n, a->cov, a->pinvws);
  a->covready = 1;
}

// Slot 32: v onto the free directions, v := Z Z'v; unchanged without active
// constraints.
void optvexoproject(OmbThreadCtx* p, double* v, int32_t len) {
  Adapter* a = adapterof(p);
  if (a == nullptr || a->nactive == 0 || a->qrows.empty()) return;
  const int32_t n = a->n, rank = rankof(*a);
  len = std::min(len, n);
  std::vector<double> coef(size_t(std::max(n - rank, 1)), 0.0);
  for (int32_t z = rank; z < n; ++z) {
    double s = 0.0;
    for (int32_t i = 0; i < len; ++i) s += v[i] * a->qrows[int64_t(i) * n + z];
    coef[size_t(z - rank)] = s;
  }
  for (int32_t i = 0; i < len; ++i) {
    double s = 0.0;
    for (int32_t z = rank; z < n; ++z) s += a->qrows[int64_t(i) * n + z] * coef[size_t(z - rank)];
    v[i] = s;
  }
}

// Slot 33: the engine's bordered matrix reduced to the free directions:
// Z'HZ at the front of the adapter's matrix (the engine's stays as it is);
// the gradient row it holds becomes the solution's.
void optvexoreduce(OmbThreadCtx* p) {
  Adapter* a = adapterof(p);
  if (a == nullptr || a->n < 1) return;
  const FitThreadAcc& a0 = p->accs[0];
  const int32_t n = a->n;
  if (!likelihood(p))
    for (int32_t j = 0; j < n; ++j) a->lastgrad[size_t(j)] = a0.pmat[dlapackidx(n, j)];
  const size_t bordered = size_t(n + 1) * size_t(n + 2) / 2;
  a->mat.assign(std::max(a->mat.size(), bordered), 0.0);
  std::copy(a0.pmat, a0.pmat + bordered, a->mat.begin());
  const int32_t rank = rankof(*a), w = n - rank;
  if (a->nactive == 0 || w <= 0 || a->qrows.empty()) return;
  std::vector<double> z(static_cast<size_t>(w) * size_t(n)), out(static_cast<size_t>(w) * size_t(w + 1) / 2 + 1),
      work(static_cast<size_t>(n) + 1);
  for (int32_t c = 0; c < w; ++c)
    for (int32_t i = 0; i < n; ++i) z[size_t(c) * size_t(n) + size_t(i)] = a->qrows[int64_t(i) * n + rank + c];
  optla::packquad(a->mat.data(), n, z.data(), w, out.data(), work.data(), 0);
  std::copy(out.begin(), out.begin() + int64_t(w) * (w + 1) / 2, a->mat.begin());
}

// Slot 18: the gradient of the summed objective's half at the solution, as
// the bordered matrix holds it.
void optvexogradient(OmbThreadCtx* p, double* out) {
  Adapter* a = adapterof(p);
  if (a != nullptr) std::copy(a->lastgrad.begin(), a->lastgrad.end(), out);
}

OptVexoObject* optvexoserviceof(void* record, OptPool** pool) {
  auto* a = static_cast<Adapter*>(record);
  if (a == nullptr || a->problem == nullptr) return nullptr;
  if (pool != nullptr) *pool = static_cast<OptPool*>(a->problem->optpool);
  return a->service;
}

void optvexoclose(OptMethods* t) {
  Adapter* a = adapterof(t);
  if (a == nullptr) return;
  if (a->runservice != nullptr) a->runservice->destroy(a->runservice);
  a->runservice = nullptr;
  if (a->service != nullptr) a->service->destroy(a->service);
  a->service = nullptr;
  a->~Adapter();
  t->record = nullptr;
}

}  // namespace omb
