// Set-up of the built-in optimizer of an estimation problem: the optimizer
// record hung in the table, its constraint records made from the RESTRICT
// set, the BOUNDS statements and the random-effects covariance restriction,
// the settings of the option records, the work storage and the iteration log.
#include <limits>
#include <algorithm>
#include <cstring>

#include "fit/fiteval.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "frame/ode.h"
#include "omb_model.h"
#include "omb_options.h"
#include "omb_stmt.h"
#include "opt/optint.h"

namespace omb {
namespace {

constexpr uint32_t kMsgSetupFailed = 0x863fc87du;
// The objective's relative integration error per unit of the integrator's
// tolerance (see integrationnoise).
constexpr double kIntegrationNoisePerTol = 1e4;
// How far a series' error may grow past the integrator's tolerance (the
// tolerance bounds each step's error, and a series adds up many).
constexpr double kIntegrationGrowth = 1e3;

void raise(OmbThreadCtx* p) {
  if (p != nullptr && p->model != nullptr && p->model->runopts != nullptr) ombseterror(p->model->runopts);
}

// The parameter block of a table: the engine's problem whose first field
// holds the parameter count.
const FitProblem* tableblock(const OptMethods* t) {
  return t != nullptr && t->parmref != nullptr ? static_cast<const FitProblem*>(t->parmref->block) : nullptr;
}

int32_t gridded(const FitProblem& b) {
  int32_t k = 0;
  if (b.parmrecs != nullptr)
    for (int32_t i = 0; i < b.nparms; ++i) k += b.parmrecs[i].gridcount > 0 ? 1 : 0;
  return k;
}

// Program instance of the first sub-task of block b: where the records read
// the values that the restriction statements leave.
void* blockinstance(OmbThreadCtx* p, int32_t b) {
  if (p->subtasks == nullptr || p->subcount < 1) return nullptr;
  const int64_t first = ombblockfirst(p, b);
  return first >= 0 && first < p->subcount ? p->subtasks[first].instance : nullptr;
}

// The integrator's tolerance; 0 without differential equations.
double integrationtol(const OmbThreadCtx* p) {
  if (p->subtasks == nullptr || p->subcount < 1 || p->subtasks[0].odework == nullptr) return 0.0;
  const auto* ode = static_cast<const OmbOdeWork*>(p->subtasks[0].odework)->model;
  return ode != nullptr ? ode->setting1 : 0.0;
}

// The relative error that the integration of differential equations leaves
// in the objective: each integrated value is within the integrator's
// tolerance of the solution (relative to values of 1 and above), and the
// objective's change by such errors is the residuals' product with them, so
// its relative error is the tolerance times the ratio of the fitted values
// to the residuals, which runs to thousands in a model that fits its data
// closely.  Near the optimum the decreases the steps make fall below that
// error, and such steps are judged by the gradients (optstep.cpp).  0
// without differential equations.
double integrationnoise(const OmbThreadCtx* p) { return kIntegrationNoisePerTol * integrationtol(p); }

// The objective of a model that fits its data exactly, relative to its scale
// (kOptExactFit): the squared error of the integrated predictions, at most
// kIntegrationGrowth times the tolerance relative to their size.  0 without
// differential equations.
double integrationlevel(const OmbThreadCtx* p) {
  const double reach = kIntegrationGrowth * integrationtol(p);
  return reach * reach;
}

// Iteration-log lines go to the run's message object as information.
void logtomessages(void* context, const char* line) {
  auto* p = static_cast<OmbThreadCtx*>(context);
  if (p != nullptr && p->model != nullptr && p->model->msgs != nullptr)
    ombmsgprint(p->model->msgs, kZvLevelInfo, u"%hs", 0, line);
}

// The records read the values that the restriction statements leave in the
// first sub-task of block b (the block whose worker runs the table).
void consetup(OmbThreadCtx* p, OptMethods* t, int32_t b, int32_t* neq, int32_t* nineq) {
  OptCore* core = t != nullptr ? static_cast<OptCore*>(t->record) : nullptr;
  const FitProblem* block = tableblock(t);
  if (p == nullptr || p->model == nullptr || p->model->runopts == nullptr || core == nullptr || block == nullptr) {
    raise(p);
    return;
  }
  OmbRunOptions* run = p->model->runopts;
  const OmbMethodOptions* method = p->model->methodopts;
  const auto* head = static_cast<const OmbStmtNode*>(run->restricthead);

  // ---- 1, 2: the covariance restriction, the parameter count ----
  const bool psd = optrfxpsd(p) == 1 && t->parmref->inner == 0;
  const int32_t n = static_cast<int32_t>(block->parms.count);
  core->npar = n;

  // ---- 3: inequality records ----
  int32_t q = head != nullptr ? std::max(head->nineq, 0) : 0;
  for (auto* node = static_cast<const OmbBoundsNode*>(run->boundshead); node != nullptr; node = node->next)
    q += static_cast<int32_t>(std::min(node->leftns.count, node->rightns.count) +
                              std::min(node->leftst.count, node->rightst.count));
  q += psd ? 1 : 0;

  // ---- 4: equality-type records, with room for the grid, pushed and profile records ----
  int32_t e = 0;
  for (auto* r = head; r != nullptr; r = r->next) e += std::max(r->count, 0);
  e -= head != nullptr ? std::max(head->nineq, 0) : 0;
  e = std::max(e, 0);
  e += gridded(*block);
  if (p->problems[kProbVariance].nparms > 0) e += gridded(p->problems[kProbVariance]);
  int32_t widest = 0;
  for (auto* r = static_cast<const OmbStmtNode*>(run->testhead); r != nullptr; r = r->next)
    widest = std::max(widest, r->count);
  e += widest;
  e += method != nullptr && method->intervalflags[2] != 0 ? 1 : 0;

  // ---- 5, 6: lists, names ----
  if (optbiconalloc(e, q, core) != 0) {
    raise(p);
    return;
  }
  const OptProgram program(static_cast<ZvProgram*>(p->model->program));
  core->parmnames = static_cast<const char**>(optpoolalloc(core->pool, sizeof(char*) * size_t(n + e + q + 1)));
  core->projnames = static_cast<char**>(optpoolalloc(core->pool, sizeof(char*) * size_t(n + e + q + 1)));
  if (core->parmnames == nullptr || core->projnames == nullptr) {
    raise(p);
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    core->parmnames[i] = block->parms.items != nullptr && block->parms.items[i] != nullptr
                             ? block->parms.items[i]->name
                             : (block->parmnames != nullptr ? block->parmnames[i] : nullptr);
    core->projnames[i] = static_cast<char*>(optpoolalloc(core->pool, kOptTempNameMax + 1));
    if (core->projnames[i] == nullptr) {
      raise(p);
      return;
    }
    program.tempname(core->projnames[i], "Proj", i, 1);
  }
  core->extraname = block->parmnames != nullptr && block->parmnames[n] != nullptr ? block->parmnames[n] : "Residual";
  core->parmnames[n] = core->extraname;

  void* instance = blockinstance(p, b);
  // ---- 7: the RESTRICT set (its rows are over the table's parameters, in order) ----
  if (head != nullptr && head->values.nexprs > 0) {
    const RfxPattern2* derivs = head->derivs.entries.count > 0 ? &head->derivs : nullptr;
    if (static_cast<int32_t>(head->values.params.count) != n ||
        optbiaddstmt(core, &head->values, derivs, program, instance) != 0) {
      raise(p);
      return;
    }
  }

  // ---- 8: BOUNDS: parameters numbered and marked in their symbols, one value block per statement ----
  if (run->boundshead != nullptr && core->bounds == nullptr) {
    for (int32_t i = 0; i < n; ++i)
      if (block->parms.items != nullptr) OptProgram::markparameter(block->parms.items[i], i);
    int32_t counter = 0, longest = 0;
    for (auto* node = static_cast<const OmbBoundsNode*>(run->boundshead); node != nullptr; node = node->next)
      if (optbiaddbounds(core, program, instance, &node->leftns, &node->rightns, &node->leftst, &node->rightst,
                         &counter, &longest) != 0) {
        raise(p);
        return;
      }
  }

  // ---- 9: the random-effects covariance restriction ----
  if (psd) {
    OptPsdRecord r{};
    if (optrfxpsdrecord(p, &r) != 0 ||
        optbiaddpsd(core, r.t, r.parms, r.value, r.coefs, r.packed, r.label, r.symbol) != 0) {
      raise(p);
      return;
    }
  }

  // ---- 10 ----
  *neq = e;
  *nineq = q;
}

}  // namespace

void optbiconsetup(OmbThreadCtx* p, OptMethods* t, int32_t* neq, int32_t* nineq) { consetup(p, t, 0, neq, nineq); }

void optbiopen(OmbThreadCtx* p, OptMethods* t, int32_t b) {
  if (p == nullptr || p->model == nullptr || t == nullptr) return;
  if (p->model->methodopts == nullptr || p->model->runopts == nullptr) {
    raise(p);
    return;
  }
  if (p->optpool == nullptr) p->optpool = optpoolnew();
  auto* pool = static_cast<OptPool*>(p->optpool);
  auto* core = pool != nullptr ? static_cast<OptCore*>(optpoolalloc(pool, sizeof(OptCore))) : nullptr;
  if (core == nullptr) {
    raise(p);
    return;
  }
  // ---- 1, 2: the record in the table, its constraint records ----
  core->pool = pool;
  core->problem = p;
  t->record = core;
  int32_t e = 0, q = 0;
  consetup(p, t, b, &e, &q);
  if (core->act == nullptr && optbiconalloc(0, 0, core) != 0) {
    // Nothing to run on: the record stays out of the table.
    t->record = nullptr;
    raise(p);
    return;
  }
  // After a failed constraint set-up the error flag is up and the stage
  // will not run; the storage still follows the capacities the lists have.
  if (core->eqcap != e + q) {
    e = core->eqcap - core->ineqcap;
    q = core->ineqcap;
  }

  // ---- 3: settings ----
  OmbMethodOptions* method = p->model->methodopts;
  OmbRunOptions* run = p->model->runopts;
  // The objective threshold: an objective of exactly zero (a model that fits
  // every observation) is a solution, though no relative measure exists there.
  optbisettings(core, method, run, std::numeric_limits<double>::min());
  core->problem = p;
  core->objnoise = integrationnoise(p);
  core->intlevel = integrationlevel(p);

  // ---- 4: the task records' label text ----
  if (p->model->tasks != nullptr && p->model->ctxs != nullptr && p->model->layout != nullptr)
    for (int64_t k = ombctxtaskfirst(p, b); k < ombctxtaskend(p, b); ++k)
      std::memset(p->model->tasks[k].obslabel, ' ', sizeof p->model->tasks[k].obslabel);

  // ---- 5, 6 ----
  if (method->boundmargin == 0.0) method->boundmargin = 1e-8;
  const int32_t nparms = core->npar;
  if (nparms > 0) {
    core->wkpair = static_cast<double*>(optpoolalloc(pool, sizeof(double) * size_t(nparms)));
    core->wkpaircap = core->wkpair != nullptr ? int32_t(sizeof(double)) * nparms : 0;
  }

  // ---- 7: defaults and work storage ----
  if (optbidefaults(core) != 0) {
    if (p->model->msgs != nullptr) ombmsg(p->model->msgs, kZvLevelWarning, kMsgSetupFailed);
    raise(p);
  }

  // ---- 8: the problem's copies of the constraint state ----
  if (e + q > 0) {
    const size_t rows = size_t(e + q);
    p->conrowstat = static_cast<char*>(optpoolalloc(pool, rows));
    p->conmult = static_cast<double*>(optpoolalloc(pool, sizeof(double) * rows));
    p->conmultdiag = static_cast<double*>(optpoolalloc(pool, sizeof(double) * rows));
  }

  // ---- 9: the iteration log ----
  core->logsink = logtomessages;
  core->logcontext = p;
  core->stagelabel = p->stagename;
  if (core->itprint != 0 || core->itdetail != 0) optbicall(core, optbiloghead);

  // ---- 10 ----
  core->maxiter = method->maxiter;
}

}  // namespace omb
