// Internals shared by the files of the VEXO back end: the adapter record
// that stands between the estimation engine and the optimization service,
// its evaluation cache and settings block, and the helpers the description,
// the solve, the variance-model run and the results at the solution share.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dla/dla.h"
#include "fit/fiteval.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_model.h"
#include "omb_options.h"
#include "omb_stmt.h"
#include "opt/optint.h"
#include "opt/optsvc.h"

namespace omb {

namespace vexo {

inline constexpr uint32_t kMsgOptionsRefused = 0x863fcc05u;
inline constexpr double kFltMax = 3.4028234663852886e38;
inline constexpr double kActiveTol = 1e-6;      // relative distance of an active bound; smallest active multiplier
inline constexpr double kFreeTol = 1.110223024625157e-16;
inline constexpr double kDependentTol = 1e-12;  // the QR's test of a dependent active row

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
enum RowFrom : int32_t { kFromRestrict = 0, kFromRelation = 1, kFromSub = 2, kFromPsd = 3 };

// One active constraint: a description row, or a parameter at its bound.
struct Active {
  int32_t row;    // description row; -1 for a bound
  int32_t parm;   // the bounded parameter
  int32_t upper;  // 1 when the bound is the upper one
};

// The evaluation cache of a worker: the point of the last evaluation and
// what was found there.
struct OptVexoCache {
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

// The problem as the service sees it: bounds, constraint rows and their
// terms, where each row came from, and the active set of the solution.
struct OptVexoProblem {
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
  // The active constraints: the rows of the model and the bounds first, the
  // rows of a sub-problem after them, so that what a sub-problem adds lies
  // behind what the problem it was pushed on had.
  std::vector<Active> active;
  int32_t nactive = 0;
  std::vector<double> actmat;             // nactive rows of n coefficients
};

struct OptVexoAdapter;
struct OptVexoWorker {
  OptVexoAdapter* adapter;
  FitThreadAcc* acc;
  OptVexoCache cache;
};

// What the description holds, and what the solution left.
struct OptVexoAdapter {
  OmbThreadCtx* problem = nullptr;
  OptVexoObject* service = nullptr;
  int32_t worker = 0;            // the accumulation record this table evaluates with
  int32_t defined = -1;          // parameter count of the last define; -1: none yet
  int32_t n = 0;                 // parameters of the current solve
  int32_t level = 0;             // 6: second-derivative callback in use, 0: quasi-Newton
  OptVexoProblem desc;           // the description and its active set
  // ---- solution ----
  std::vector<int32_t> parmidx;
  std::vector<double> start, solution, duals, lastgrad;
  std::vector<double> qrows;              // n x n orthogonal factor Q, column k of Q in row k
  std::vector<char> actstatus;
  std::vector<double> mat;                // bordered matrix of order n + nactive
  std::vector<double> scratch;
  DlaPackInv* pinvws = nullptr;
  double* cov = nullptr;                  // likelihood stages: the inverse slot 31 made
  int32_t covready = 0;
  std::vector<double> likhess;            // likelihood stages: the matrix slot 31 inverted
  int32_t likbordered = 0;                // 1: mat holds their bordered inverse under the active rows
  OptVexoWorker entry{};
  // With the settings' parallel flag, one further entry per other block of
  // the thread context, each on that block's record with a cache of its
  // own: the service may evaluate on them from threads of its own.
  std::vector<OptVexoWorker> extra;
  std::vector<void*> workers;            // entry, then the extra ones
  // ---- a pushed sub-problem: the adapter it was pushed on, and the
  // parameter values to go back to ----
  OptVexoAdapter* kept = nullptr;
  std::vector<double> keptvalues;
  // ---- the variance-model run: an object of its own over the block the
  // engine makes current around it ----
  OptVexoObject* runservice = nullptr;
  int32_t runn = -1;                      // parameter count of its last define
  int32_t runlevel = 0;
  std::vector<int32_t> runidx;
  std::vector<double> runstart, runsolution;
  OptVexoWorker runentry{};
  void* runworkers[1] = {nullptr};
};

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------

OptVexoAdapter* adapterof(OptMethods* t);
void bind(const OptVexoWorker& w);
OptVexoAdapter* adapterof(OmbThreadCtx* p);
void raise(OmbThreadCtx* p);
bool likelihood(const OmbThreadCtx* p);
double objectiveof(const OmbThreadCtx* p, const FitThreadAcc& a);
double parmvalue(const FitProblem& b, int32_t i);
const OmbStmtNode* restrictions(const OmbThreadCtx* p);
const ZvStmtValues* subvalues(const OmbThreadCtx* p);
const RfxPattern2* subderivs(const OmbThreadCtx* p);
const ZvStmtValues* valuesof(const OmbThreadCtx* p, int32_t from);
void* firstinstance(OmbThreadCtx* p);
std::string stagename(const OmbThreadCtx* p);
const OptVexoSettings& settingsof(const OmbThreadCtx* p);
int32_t optvexodescribe(OmbThreadCtx* p, OptVexoAdapter& a, const FitProblem& b);
int32_t nrows(const OptVexoAdapter& a);
void* restrictat(OptVexoAdapter& a, const double* x, int32_t* status);
int32_t optvexocons(void* entry, const double* x, double* c, double* jac);
bool hascurvature(const OptVexoAdapter& a);
int32_t optvexozeroobj(void* entry, const double* x, double* f, double* g);
int32_t optvexorunobjgrad(void* entry, const double* x, double* f, double* g);
int32_t optvexorunobj(void* entry, const double* x, double* f);
int32_t optvexorunhess(void* entry, const double*, double sigma, const double*, double* h);
int32_t optvexosetopts(OptVexoObject* o, const OptVexoSettings& s);
int32_t printflag(const OmbMethodOptions* mo);
int32_t define(OptVexoAdapter& a);
OptVexoObject* makeobject(OmbThreadCtx* p);
int32_t optvexoservice(OmbThreadCtx* p, OptVexoAdapter& a, const OptVexoSettings& settings, bool parallel);
OptVexoAdapter* open(OmbThreadCtx* p, OptMethods* t, int32_t k, bool parallel = true);
int32_t solveonce(OptVexoAdapter& a, bool grid = false, uint32_t* held = nullptr);

// Random effects (optvexorfx.cpp): the marginal likelihood's objective and
// gradient, the covariance row |Sigma| >= 0, and its second derivatives.
int32_t rfxobjgrad(void* entry, const double* x, double* f, double* g);
int32_t rfxhess(void* entry, const double* x, double sigma, const double* lambda, double* h);
void psddescribe(OmbThreadCtx* p, OptVexoAdapter& a);
int32_t psdcons(OptVexoAdapter& a, int32_t row, double* c, double* jac);
void* psdname(OmbThreadCtx* p);

// Calls add(description row, i, j, value) for every second-derivative entry
// of the restriction and sub-problem rows, with the values the restriction
// statements left in the instance; nonzero when a value is missing.
template <typename Add>
int32_t curvature(const OptVexoAdapter& a, void* instance, Add add) {
  const OmbThreadCtx* p = a.problem;
  const OptProgram program(static_cast<ZvProgram*>(p->model->program));
  const OmbStmtNode* head = restrictions(p);
  const std::pair<const RfxPattern2*, const std::vector<int32_t>*> sources[2] = {
      {head != nullptr ? &head->derivs : nullptr, &a.desc.recordrow}, {subderivs(p), &a.desc.subrow}};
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

}  // namespace vexo
}  // namespace omb
