// Differential equations of a model program integrated from observation to
// observation: the observation set-up (start of a series, states taken over
// from the data, carry-over), the callbacks that turn the integrator's scaled
// vector into program variables and run the program, and the integration of
// one observation interval for estimation and for solving.
//
// Layout of the state: B blocks of m entries (the states; block j >= 1 their
// sensitivities to parameter j), in the order of the work record's second
// slot array (states, then the ODE value vector's sensitivities column by
// column); the derivative outputs follow the first slot array (derivatives,
// then the sensitivities' time derivatives) in the same order.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

#include "dla/dla.h"
#include "fitstat/fitstat.h"
#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "frame/ode.h"
#include "omb_fpe.h"
#include "omb_options.h"
#include "opt/opt.h"
#include "pass/passcalls.h"
#include "sim/sim.h"
#include "sim/simbdf.h"
#include "sim/simint.h"
#include "zvprogram.h"

namespace omb {
namespace {

constexpr double kTooLarge = 1.3407807929943e154;
constexpr double kUnitRound = 1.110223024625157e-16;
constexpr double kScaleLow = 2.812644285236322e-102;
constexpr double kScaleHigh = 5.643803094122288e102;
constexpr int kScaleEvery = 5;
constexpr double kConsistTol = 1e-8;   // when the binding record gives none
constexpr int32_t kConsistLimit = 50;
constexpr int32_t kConsistTrials = 30;  // halvings of one consistency step
// Cycles of the integrator (three or four steps each) that one interval
// between observations may take.  Smooth solutions need a few to a few
// hundred; an algebraic variable held at order 1 with a tight tolerance some
// ten thousand over a long interval.  A trial point at which the solution
// runs away would otherwise grind through steps near the minimum step for
// hours.
constexpr int32_t kOdeMaxCycles = 30000;
constexpr uint32_t kMsgStartDerivMissing = 0x863fcabfu;  // %hs: the variable; %g: TIME
constexpr uint32_t kMsgDerivsRepeat = 0x863fcac1u;       // no insert
constexpr uint32_t kMsgTimeMissing = 0x863fcac6u;       // %hs: TIME's name; %lld: observation
constexpr uint32_t kMsgTimeMissingGroup = 0x863fcacbu;  // the same; %hs: the BY values
constexpr uint32_t kMsgNoStartValue = 0x863fcac2u;       // %hs: the state; %g: TIME; %lld: observation
constexpr uint32_t kMsgNoStartValues = 0x863fcac5u;      // %hs: the states; %g: TIME; %lld: observation

// A copy of an integration (see copyslot).
struct SimOdeSlot {
  SimOdeRequest req;
  double* arrays;
  int32_t* pivots;
  double spacing, tprev;
  int32_t failed, lasterror, blocks, used;
};

// The integration state of one work record, made at its first observation.
struct SimOdeRun {
  OmbOdeWork* work;
  OmbModel* model;
  ZvProgram* prog;
  int64_t task;
  int32_t nstate;     // differential entries per block
  int32_t m;          // entries per block
  int32_t bmax;       // nP + 1
  int32_t blocks;     // B in force: bmax with derivatives, else 1
  int32_t nsens;      // sensitivity entries bound (m .. m + nsens of the state)
  int32_t nin;        // input variables
  double* accepted;   // bmax * m
  double* working;    // bmax * m
  double* current;    // m: values of the states as the data had them at the last set-up
  double* dout;       // bmax * m
  double* dstart;     // bmax * m
  double* scale;      // bmax
  double** stateaddr; // bmax * m (null where nothing is bound)
  double** derivaddr; // bmax * m
  double** inaddr;    // nin
  double* inprev;
  double* incur;
  double* inint;
  double** jacaddr;   // pattern entries
  double* jacfill;    // m x m: the Jacobian as it is filled
  // consistent initial values: the Newton matrix and its pivots, the base
  // point, the direction and the residuals (m each), the line search
  double* cmat;
  int32_t* cpiv;
  double* cbase;
  double* cdir;
  double* cresid;
  double* cpre;       // the point at which the residuals were measured
  OptLineSearch search;
  int32_t consistits;  // consistency iterations over the run
  double* timeaddr;
  // estimation: the data-set variables among the binding record's other
  // variables (positions in its list S), their values as the observation's
  // data left them, put back before every evaluation of the observation
  int32_t* keepidx;
  int32_t nkeep;
  int32_t restorekept;
  double t0, tprev, tobs, spacing;
  int32_t failed, lasterror, rescale, phase;
  int32_t repeatcheck;  // the next derivative evaluation is repeated and compared
  int32_t fresh;      // solving: the observation started a series (nothing to integrate)
  int32_t timenoted;  // a missing TIME was reported (once per work record: a fit's passes repeat it)
  int32_t* fromdata;  // nstate: the series started the state at its data value
  int32_t unstarted;  // the series has a state without a starting value: every
                      // observation tries to start it again, the states missing
  // the integrator's request and arrays (sized for bmax blocks)
  SimOdeRequest req;
  double* hist;
  double* drows;
  double* weights;
  double* result;
  // solving: the integrator as the observation found it, so that every
  // evaluation of the observation integrates the interval from the same
  // state and gets the same states back
  SimOdeSlot* kept;
  // the integrator as the run made it: every series starts from it, so that
  // a series integrates alike whatever the work record integrated before
  // (another BY group, another replication, an earlier pass)
  SimOdeSlot* pristine;
  // save slots (one per quadrature point of a random-effects likelihood)
  SimOdeSlot** slots;
  int32_t nslots;
  // TIME and the current observation's time, saved around the points
  double savedtime, savedtobs;
};

bool missingorlarge(double v) { return ombismissing(v) || std::fabs(v) > kTooLarge; }

OmbTaskRec* taskof(const SimOdeRun* run) { return &run->model->tasks[run->task]; }

// ---- program runs with the derivative code on: the Jacobian and the
// sensitivities' time derivatives come from it
int64_t runprogram(SimOdeRun* run) {
  OmbTaskRec* task = taskof(run);
  const uint32_t level = task->derivlevel;
  if (task->derivlevel == 0) task->derivlevel = 1;
  uint32_t count = 0;
  const int64_t status = fitprogexeccnt(run->model, run->task, 0, &count);
  task->derivlevel = level;
  task->execcount += count;
  return status;
}

double readtime(const SimOdeRun* run) { return run->timeaddr != nullptr ? *run->timeaddr : ombmissing(); }
void writetime(SimOdeRun* run, double t) {
  if (run->timeaddr != nullptr) *run->timeaddr = t;
}

void readinputs(const SimOdeRun* run, double* to) {
  for (int32_t i = 0; i < run->nin; ++i) to[i] = *run->inaddr[i];
}

// ---- one evaluation of the model at the time TIME holds (inputs
// interpolated between the observations, the working state stored, the
// program run, derivatives and state read back); the program's status
int64_t simodeeval(SimOdeRun* run) {
  // Every evaluation of an estimation observation starts from its data: an
  // equation's run stores the predicted value into its variable, and a
  // second run would take that for the actual value (a missing one would
  // become an observation, a lag would read the prediction).
  if (run->restorekept != 0) {
    const OmbOdeWork* work = run->work;
    for (int32_t i = 0; i < run->nkeep; ++i)
      *static_cast<double*>(work->sslots[run->keepidx[i]]) = work->sarr[0][i];
  }
  const double t = readtime(run);
  const double hmin = run->req.hmin;
  const double span = run->tobs - run->tprev;
  const double r = span != 0.0 ? 1.0 / span : 1.0;
  for (int32_t i = 0; i < run->nin; ++i) {
    double v;
    if (t > run->tobs - hmin) {
      v = run->incur[i];
    } else if (t < run->tprev + hmin) {
      v = run->inprev[i];
    } else if (ombismissing(run->inprev[i]) || ombismissing(run->incur[i])) {
      v = ombmissing();
    } else {
      v = (run->inprev[i] * (run->tobs - t) + run->incur[i] * (t - run->tprev)) * r;
    }
    run->inint[i] = v;
    *run->inaddr[i] = v;
  }
  const int32_t total = run->m + run->nsens;
  for (int32_t i = 0; i < total; ++i)
    if (run->stateaddr[i] != nullptr) *run->stateaddr[i] = run->working[i];
  if (run->work->intfactvalue != nullptr) *run->work->intfactvalue = 0.0;
  const int64_t status = runprogram(run);
  for (int32_t i = 0; i < total; ++i) {
    run->dout[i] = run->derivaddr[i] != nullptr ? *run->derivaddr[i] : 0.0;
    if (run->stateaddr[i] != nullptr) run->working[i] = *run->stateaddr[i];
  }
  return status;
}

// ---- the integrator's vector and the working state: the differential
// entries of each block go into history row 0, the algebraic ones into the
// request's algebraic values, both divided by the block's scale factor
void load(SimOdeRun* run, const double* from) {
  const int32_t m = run->m, nd = run->nstate, p = m - nd;
  for (int32_t b = 0; b < run->blocks; ++b) {
    dlavscale(run->hist + b * nd, from + b * m, nd, 1.0 / run->scale[b]);
    if (p > 0) dlavscale(run->req.algval + b * p, from + b * m + nd, p, 1.0 / run->scale[b]);
  }
}
void unload(SimOdeRun* run, const double* y) {
  const int32_t m = run->m, nd = run->nstate, p = m - nd;
  for (int32_t b = 0; b < run->blocks; ++b) {
    dlavscale(run->working + b * m, y + b * nd, nd, run->scale[b]);
    if (p > 0) dlavscale(run->working + b * m + nd, run->req.algval + b * p, p, run->scale[b]);
  }
}

// The residuals of the algebraic equations, scaled like the integrator's
// values: the compiled program's output of a dependent variable is the
// right-hand side of its equation, so the residual of entry j of block b is
// x_{b,j} - g_{b,j}/s_b.
void algresiduals(SimOdeRun* run, const double* outputs) {
  const int32_t m = run->m, nd = run->nstate, p = m - nd;
  for (int32_t b = 0; b < run->blocks; ++b)
    for (int32_t j = 0; j < p; ++j)
      run->req.algcorr[b * p + j] = run->req.algval[b * p + j] - outputs[b * m + nd + j] / run->scale[b];
}

// ---- the derivative callback
void simodederiv(SimOdeRequest* req, double t, const double* y, double* out) {
  auto* run = static_cast<SimOdeRun*>(req->context);
  const int32_t m = run->m, nd = run->nstate;
  writetime(run, t);
  ++req->counters[kBdfCountDerivs];
  unload(run, y);
  if (t == run->t0) {
    for (int32_t b = 0; b < run->blocks; ++b) dlavscale(out + b * nd, run->dstart + b * m, nd, 1.0 / run->scale[b]);
    algresiduals(run, run->dstart);
    return;
  }
  run->phase = 2;
  if (simodeeval(run) != 0) {
    req->error = 4;
    return;
  }
  for (int32_t i = 0; i < run->blocks * m; ++i) {
    if (missingorlarge(run->dout[i])) {
      req->error = 4;
      return;
    }
  }
  for (int32_t b = 0; b < run->blocks; ++b) dlavscale(out + b * nd, run->dout + b * m, nd, 1.0 / run->scale[b]);
  algresiduals(run, run->dout);

  // a block whose size drifts far from its scale factor gets a new factor;
  // the caller integrates the interval again with it
  if (run->rescale != 0 && req->counters[kBdfCountDerivs] % kScaleEvery == 0) {
    for (int32_t b = 0; b < run->blocks; ++b) {
      const double norm = dlanorm2(m, 1, run->working + b * m) + dlanorm2(m, 1, run->dout + b * m) * req->h;
      const double s = run->scale[b];
      if (norm == 0.0 || !(norm > 1e10 * s || norm < 0.01 * s)) continue;
      if (b != 0 && norm < run->scale[0] * kUnitRound / req->tol) continue;
      run->scale[b] = std::max(std::min(norm, kScaleHigh), kScaleLow);
      req->error = 5;
      if (run->model->runopts->trace != 0)
        ombmsgprint(run->model->msgs, kZvLevelPlain, u"Rescaling - abslte = %g Norm = %g", 33, req->floor, norm);
    }
  }

  // Derivatives that read one another can depend on what the previous
  // evaluation left behind: the first evaluation of an integration is
  // repeated at the same point, and a difference is reported once.
  if (run->repeatcheck != 0) {
    run->repeatcheck = 0;
    unload(run, y);
    if (simodeeval(run) != 0) return;
    for (int32_t i = 0; i < nd; ++i) {
      if (std::fabs(run->dout[i] / run->scale[0] - out[i]) > kUnitRound) {
        ombmsg(run->model->msgs, kZvLevelWarning, kMsgDerivsRepeat);
        break;
      }
    }
  }
}

// ---- the Jacobian callback: the derivatives of the state derivatives in
// the states and dependent variables, and of the algebraic residuals
// x - g(states, dependent variables), from the latest evaluation (the
// program is not run)
void simodejacob(SimOdeRequest* req, double t, const double* y, double* jac) {
  auto* run = static_cast<SimOdeRun*>(req->context);
  const int32_t m = run->m, nd = run->nstate;
  writetime(run, t);
  unload(run, y);
  run->phase = 2;
  // filled aside: a value too extreme leaves the previous matrix in place
  double* fill = run->jacfill;
  std::fill(fill, fill + static_cast<ptrdiff_t>(m) * m, 0.0);
  const SimPattern& pat = run->work->model->pattern;
  for (uint32_t e = 0; e < pat.entries.count; ++e) {
    const uint32_t row = pat.rowindex[e], col = pat.colindex[e];
    if (row >= static_cast<uint32_t>(m) || col >= static_cast<uint32_t>(m) || run->jacaddr[e] == nullptr) continue;
    const double v = *run->jacaddr[e];
    if (ombismissing(v)) continue;
    if (v != 0.0 && std::fabs(v) > kTooLarge) {
      ombmsgprint(run->model->msgs, kZvLevelError, u"The derivative is too extreme ", 30);
      return;
    }
    fill[row * m + col] = row >= static_cast<uint32_t>(nd) ? -v : v;
  }
  for (int32_t i = nd; i < m; ++i) fill[i * m + i] += 1.0;
  std::copy(fill, fill + static_cast<ptrdiff_t>(m) * m, jac);
}

void simodestep(SimOdeRequest* req, double t, const double*, const double*) {
  writetime(static_cast<SimOdeRun*>(req->context), t);
}

double* addressof(SimOdeRun* run, ZvSymbol* sym) {
  if (sym == nullptr) return nullptr;
  double* at = run->prog->address(run->prog, sym, ombtaskinst(taskof(run)), 0);
  if (at == nullptr && sym->cls == kSymLiteral) {
    // a constant derivative held by the program rather than the task
    double* v = nullptr;
    uint32_t n = 0;
    if (run->prog->values(run->prog, sym, &v, &n) == 0) at = v;
  }
  return at;
}

template <typename T>
T* take(OmbModel* model, uint64_t n) {
  return static_cast<T*>(ombpoolalloc(model->pool, std::max<uint64_t>(n, 1) * sizeof(T), model));
}

SimOdeSlot* newslot(SimOdeRun* run, bool trajectory);
void copyslot(SimOdeRun* run, SimOdeSlot* slot, bool trajectory, bool back);

// ---- the integration state of a work record, made once
SimOdeRun* runof(OmbModel* model, OmbOdeWork* work, int64_t k) {
  if (work->run != nullptr) return static_cast<SimOdeRun*>(work->run);
  OmbOdeModel* ode = work->model;
  auto* run = take<SimOdeRun>(model, 1);
  if (run == nullptr) return nullptr;
  std::memset(run, 0, sizeof *run);
  run->work = work;
  run->model = model;
  run->prog = static_cast<ZvProgram*>(model->program);
  run->task = k;
  const int32_t nd = static_cast<int32_t>(ode->D.count);
  run->nstate = nd;
  run->m = nd + static_cast<int32_t>(ode->B.count);
  run->bmax = ode->nparm + 1;
  const int32_t m = run->m, total = run->bmax * m;
  run->nsens = std::min<int32_t>(static_cast<int32_t>(ode->Xs.count), total - m);
  run->accepted = take<double>(model, total);
  run->working = take<double>(model, total);
  run->current = take<double>(model, m);
  run->dout = take<double>(model, total);
  run->dstart = take<double>(model, total);
  run->scale = take<double>(model, run->bmax);
  run->stateaddr = take<double*>(model, total);
  run->derivaddr = take<double*>(model, total);
  run->fromdata = take<int32_t>(model, static_cast<uint64_t>(nd));
  const int32_t nlhs = static_cast<int32_t>(ode->L.count);
  for (int32_t i = 0; i < m + run->nsens; ++i) {
    run->stateaddr[i] = work->slots2 != nullptr ? static_cast<double*>(work->slots2[i]) : nullptr;
    const int32_t d = i < nd ? i : nd + nlhs + (i - m);
    run->derivaddr[i] = work->slots1 != nullptr ? static_cast<double*>(work->slots1[d]) : nullptr;
  }
  // inputs: variables of the data that the program reads and never assigns
  int32_t nin = 0;
  for (uint32_t i = 0; i < ode->S.count; ++i) {
    const ZvSymbol* s = ode->S.items[i];
    if (s != nullptr && (s->flags[0] & kFlag25Listed) != 0 && (s->flags[0] & kFlag25Read) != 0 &&
        (s->flags[0] & kFlag25Assigned) == 0 && work->sslots != nullptr && work->sslots[i] != nullptr)
      ++nin;
  }
  run->inaddr = take<double*>(model, nin);
  run->inprev = take<double>(model, nin);
  run->incur = take<double>(model, nin);
  run->inint = take<double>(model, nin);
  for (uint32_t i = 0; i < ode->S.count; ++i) {
    const ZvSymbol* s = ode->S.items[i];
    if (s != nullptr && (s->flags[0] & kFlag25Listed) != 0 && (s->flags[0] & kFlag25Read) != 0 &&
        (s->flags[0] & kFlag25Assigned) == 0 && work->sslots != nullptr && work->sslots[i] != nullptr)
      run->inaddr[run->nin++] = static_cast<double*>(work->sslots[i]);
  }
  run->jacaddr = take<double*>(model, ode->pattern.entries.count);
  run->jacfill = take<double>(model, static_cast<uint64_t>(m) * m);
  run->cmat = take<double>(model, static_cast<uint64_t>(m) * m);
  run->cpiv = take<int32_t>(model, m);
  run->cbase = take<double>(model, m);
  run->cdir = take<double>(model, m);
  run->cresid = take<double>(model, m);
  run->cpre = take<double>(model, m);
  for (uint32_t e = 0; e < ode->pattern.entries.count; ++e) run->jacaddr[e] = addressof(run, ode->pattern.entries.items[e]);
  run->timeaddr = addressof(run, ode->timesym);
  run->keepidx = take<int32_t>(model, ode->S.count);
  if (run->keepidx == nullptr) return nullptr;
  for (uint32_t i = 0; i < ode->S.count && work->sslots != nullptr && work->sarr[0] != nullptr; ++i) {
    const ZvSymbol* s = ode->S.items[i];
    if (s != nullptr && (s->flags[0] & kFlag25Listed) != 0 && work->sslots[i] != nullptr)
      run->keepidx[run->nkeep++] = static_cast<int32_t>(i);
  }

  const int32_t n = run->bmax * nd, p = m - nd;
  run->hist = take<double>(model, 32ull * n);
  run->drows = take<double>(model, 4ull * n);
  run->weights = take<double>(model, n);
  run->result = take<double>(model, n);
  SimOdeRequest& q = run->req;
  q.work = take<double>(model, 13ull * n + 2ull * m * m);
  q.pivots = take<int32_t>(model, m);
  q.algcorr = take<double>(model, static_cast<uint64_t>(run->bmax) * p);
  q.algval = take<double>(model, static_cast<uint64_t>(run->bmax) * p);
  q.blockvec = take<double>(model, m);
  if (ombtesterror(model->runopts) != 0) return nullptr;
  std::fill(run->hist, run->hist + 32ull * n, 0.0);
  std::fill(run->drows, run->drows + 4ull * n, 0.0);
  std::fill(run->weights, run->weights + n, 0.0);
  std::fill(q.work, q.work + 13ull * n + 2ull * m * m, 0.0);
  std::fill(q.pivots, q.pivots + m, 0);
  std::fill(q.algcorr, q.algcorr + static_cast<uint64_t>(run->bmax) * p, 0.0);
  std::fill(q.algval, q.algval + static_cast<uint64_t>(run->bmax) * p, 0.0);
  std::fill(q.blockvec, q.blockvec + m, 0.0);
  std::fill(run->jacfill, run->jacfill + static_cast<uint64_t>(m) * m, 0.0);
  q.tol = ode->setting1;
  q.floor = ode->setting2;
  q.hmin = ode->setting3;
  q.hmax = DBL_MAX;
  q.maxcycles = kOdeMaxCycles;
  q.jacmode = 2;
  q.init = 2;
  q.blocksize = m;
  q.nalg = p;
  q.context = run;
  q.deriv = simodederiv;
  q.jacob = simodejacob;
  for (int32_t b = 0; b < run->bmax; ++b) run->scale[b] = 1.0;
  run->tobs = -DBL_MAX;
  run->repeatcheck = work->coupled;
  run->kept = newslot(run, false);
  run->pristine = newslot(run, false);
  if (run->kept == nullptr || run->pristine == nullptr) return nullptr;
  copyslot(run, run->pristine, false, false);
  work->run = run;
  return run;
}

bool isdata(const ZvSymbol* s) { return s != nullptr && (s->flags[0] & kFlag25Listed) != 0; }

// Entry i of a block: the i-th state, or for i >= nstate a dependent variable.
ZvSymbol* variableof(const SimOdeRun* run, int32_t i) {
  const OmbOdeModel* ode = run->work->model;
  return i < run->nstate ? ode->Y.items[i] : ode->B.items[i - run->nstate];
}

// ---- consistent initial values of the dependent variables: Newton
// iterations on their equations with the states held, each step found by a
// line search on the largest relative residual

// The largest relative residual of the dependent variables at the working
// state, after one evaluation of the model there (the residual of entry j
// is x_j - g_j, g_j the right-hand side the program computes from the
// values stored before the run).  The largest double when the program
// fails; kTooLarge for a missing or oversized residual.
double simodemerit(SimOdeRun* run) {
  const int32_t m = run->m, nd = run->nstate;
  double* x = run->cpre;
  std::copy(run->working, run->working + m, x);
  if (simodeeval(run) != 0) return DBL_MAX;
  double worst = 0.0;
  for (int32_t i = 0; i < nd; ++i) run->cresid[i] = 0.0;
  for (int32_t j = nd; j < m; ++j) {
    const double g = run->dout[j];
    if (ombismissing(g) || ombismissing(x[j])) return kTooLarge;
    const double r = x[j] - g;
    if (r > kTooLarge) return kTooLarge;
    run->cresid[j] = r;
    worst = std::max(worst, std::fabs(r) / (std::fabs(x[j]) + kUnitRound));
  }
  return worst;
}

double meritcb(void* context) { return simodemerit(static_cast<SimOdeRun*>(context)); }

// Makes the dependent variables consistent with the states at the time TIME
// holds; the model has been evaluated there on return.  0 success, 1
// failure (singular matrix, a missing value, a failed line search, or the
// tolerance not reached within the limit).
int32_t simodeconsist(SimOdeRun* run) {
  const int32_t m = run->m, nd = run->nstate;
  if (m == nd) return simodeeval(run) != 0 ? 1 : 0;
  const OmbOdeModel* ode = run->work->model;
  const double tol = ode->odetol > 0.0 ? ode->odetol : kConsistTol;
  const int32_t limit = ode->limit2 > 0 ? ode->limit2 : kConsistLimit;
  run->phase = 0;
  double worst = simodemerit(run);
  if (worst >= DBL_MAX) return 1;
  run->search.lsrefobj = worst;
  int32_t its = 0;
  double* mat = run->cmat;
  while (its < limit && worst > tol) {
    // the Newton matrix: identity on the state rows, the residuals'
    // derivatives in the dependent variables on the others
    std::fill(mat, mat + static_cast<ptrdiff_t>(m) * m, 0.0);
    for (int32_t i = 0; i < m; ++i) mat[i * m + i] = 1.0;
    const SimPattern& pat = ode->pattern;
    for (uint32_t e = 0; e < pat.entries.count; ++e) {
      const int32_t row = static_cast<int32_t>(pat.rowindex[e]), col = static_cast<int32_t>(pat.colindex[e]);
      if (row < nd || row >= m || col < nd || col >= m || run->jacaddr[e] == nullptr) continue;
      const double v = *run->jacaddr[e];
      if (ombismissing(v)) continue;
      if (v != 0.0 && std::fabs(v) > kTooLarge) {
        ombmsgprint(run->model->msgs, kZvLevelError, u"The derivative is too extreme ", 30);
        return 1;
      }
      mat[row * m + col] = (row == col ? 1.0 : 0.0) - v;
    }
    if (dlalufactor(m, m, kUnitRound, nullptr, mat, run->cpiv) != 0) return 1;
    std::copy(run->cresid, run->cresid + m, run->cdir);
    dlalusolve(0, m, 1, m, 1, mat, run->cdir, run->cpiv);
    for (int32_t i = 0; i < m; ++i)
      if (ombismissing(run->cpre[i])) {
        ombseterror(run->model->runopts);
        return 1;
      }
    std::copy(run->cpre, run->cpre + m, run->cbase);
    if (optlinesearch(run->cdir, run->working, run->cbase, m, &run->search) == 0) return 1;
    ++its;
    worst = run->search.lsresobj;
    run->search.lsrefobj = worst;
  }
  run->consistits += its;
  return worst > tol ? 1 : 0;
}

// The first state whose starting value is missing; -1 when none is.
int32_t missingstate(const SimOdeRun* run) {
  for (int32_t i = 0; i < run->nstate; ++i)
    if (run->stateaddr[i] != nullptr && ombismissing(run->working[i])) return i;
  return -1;
}

// A series whose state `i` (the first of them) has no starting value (the
// data give none at the observation that starts it, the program defines
// none): it cannot be integrated, and no other value may stand in for the
// missing one.  The observation is evaluated with the states missing, so
// that its residuals are missing and it is not used; the next observations
// try again, and the first at which the data give every state a value starts
// the series.  The error, naming every state without a value, is reported
// once per series.
int32_t nostart(SimOdeRun* run, double time, int32_t i) {
  const int32_t m = run->m, total = run->bmax * m;
  if (run->unstarted == 0) {
    std::string names = variableof(run, i)->name;
    int32_t count = 1;
    for (int32_t j = i + 1; j < run->nstate; ++j) {
      if (run->stateaddr[j] == nullptr || !ombismissing(run->working[j])) continue;
      names += ' ';
      names += variableof(run, j)->name;
      ++count;
    }
    ombmsg(run->model->msgs, kZvLevelError, count == 1 ? kMsgNoStartValue : kMsgNoStartValues, names.c_str(), time,
           simobsname(taskof(run)));
  }
  run->unstarted = 1;
  for (int32_t j = 0; j < run->nstate; ++j) {
    run->working[j] = ombmissing();
    if (run->stateaddr[j] != nullptr) *run->stateaddr[j] = ombmissing();
  }
  std::fill(run->working + m, run->working + total, 0.0);
  readinputs(run, run->inint);
  std::copy(run->inint, run->inint + run->nin, run->inprev);
  std::copy(run->inint, run->inint + run->nin, run->incur);
  run->tprev = run->tobs = time;
  run->phase = 0;
  simodeeval(run);
  std::copy(run->working, run->working + total, run->accepted);
  for (int32_t j = 0; j < m; ++j) run->current[j] = run->stateaddr[j] != nullptr ? *run->stateaddr[j] : ombmissing();
  return 0;
}

// ---- start of a series at the observation TIME holds
int32_t seriesstart(SimOdeRun* run, double time) {
  OmbOdeWork* work = run->work;
  OmbOdeModel* ode = work->model;
  const int32_t m = run->m, total = run->bmax * m;
  copyslot(run, run->pristine, false, true);
  std::fill(run->jacfill, run->jacfill + static_cast<size_t>(m) * m, 0.0);
  work->restart = 1;
  run->t0 = time;
  run->search.lsstep = 1.0;
  run->search.lsobjfn = meritcb;
  run->search.lscontext = run;
  run->search.lsmaxtrials = kConsistTrials;
  run->failed = 0;
  run->blocks = taskof(run)->derivlevel != 0 ? run->bmax : 1;
  run->req.n = run->blocks * run->nstate;
  run->req.blocks = run->blocks;

  // initial values: the data's, else the program's; a state of the data
  // that has neither stays missing (below), any other variable starts at 0
  for (int32_t i = 0; i < m; ++i) {
    double* at = run->stateaddr[i];
    if (i < run->nstate) run->fromdata[i] = at != nullptr && !ombismissing(*at) && isdata(variableof(run, i)) ? 1 : 0;
    if (at == nullptr) continue;
    ZvSymbol* sym = variableof(run, i);
    if (ombismissing(*at) || !isdata(sym)) {
      double* v = nullptr;
      uint32_t nv = 0;
      const bool has = run->prog->values(run->prog, sym, &v, &nv) == 0 && nv > 0 && !ombismissing(v[0]);
      *at = has ? v[0] : i < run->nstate && isdata(sym) ? ombmissing() : 0.0;
    }
    run->working[i] = *at;
  }
  // a state with an initial-value pair starts at its value variable's value
  for (uint32_t k = 0; k + 1 < ode->pairs.count; k += 2) {
    const ZvSymbol* state = ode->pairs.items[k];
    const double* value = addressof(run, ode->pairs.items[k + 1]);
    if (value == nullptr || ombismissing(*value)) continue;
    for (int32_t i = 0; i < run->nstate; ++i) {
      if (ode->Y.items[i] != state) continue;
      if (run->stateaddr[i] != nullptr) *run->stateaddr[i] = *value;
      run->working[i] = *value;
      run->fromdata[i] = 0;
    }
  }
  if (int32_t i = missingstate(run); i >= 0) return nostart(run, time, i);
  run->unstarted = 0;
  std::fill(run->working + m, run->working + total, 0.0);
  for (int32_t i = 0; i < ode->ninitidx; ++i)
    if (m + ode->initidx[i] < total) run->working[m + ode->initidx[i]] = 1.0;

  readinputs(run, run->inint);
  std::copy(run->inint, run->inint + run->nin, run->inprev);
  std::copy(run->inint, run->inint + run->nin, run->incur);
  run->tprev = time;
  run->phase = 0;
  run->tobs = time + 1.0;
  if (simodeconsist(run) != 0) return 1;

  // derivatives at the start; one missing gets a second look just after it
  bool missing = false;
  for (int32_t i = 0; i < m; ++i) missing = missing || ombismissing(run->dout[i]);
  if (missing) {
    writetime(run, time + 1.110223024625157e-15);
    simodeeval(run);
    writetime(run, time);
    for (int32_t i = 0; i < m; ++i) {
      if (!ombismissing(run->dout[i])) continue;
      run->dout[i] = 0.0;
      if (run->derivaddr[i] != nullptr) *run->derivaddr[i] = 0.0;
      ombmsg(run->model->msgs, kZvLevelWarning, kMsgStartDerivMissing, variableof(run, i)->name, time);
    }
  }
  for (int32_t i = m; i < total; ++i)
    if (i >= m + run->nsens || ombismissing(run->dout[i])) run->dout[i] = 0.0;

  run->tprev = run->tobs = time;
  std::copy(run->inint, run->inint + run->nin, run->inprev);
  std::copy(run->inint, run->inint + run->nin, run->incur);
  std::copy(run->working, run->working + total, run->accepted);
  std::copy(run->dout, run->dout + total, run->dstart);
  run->req.init = 2;
  for (int32_t b = 0; b < run->bmax; ++b) run->scale[b] = 1.0;
  load(run, run->working);
  for (int32_t i = 0; i < m; ++i) run->current[i] = run->stateaddr[i] != nullptr ? *run->stateaddr[i] : ombmissing();
  return 0;
}

// The BY values of the task's group as "NAME=value ..." (empty without BY
// variables).
std::string groupvalues(const SimOdeRun* run) { return ombcurbyvalues(run->model, run->task); }

// ---- the observation set-up: 0, 1 when the set-up failed, 2 when TIME is
// missing (reported here)
int32_t obsinit(SimOdeRun* run, int32_t carry, bool solving) {
  OmbOdeWork* work = run->work;
  OmbOdeModel* ode = work->model;
  const int32_t m = run->m, total = run->bmax * m;
  const double time = readtime(run);
  if (ombismissing(time)) {
    if (run->timenoted == 0) {
      const std::string group = groupvalues(run);
      ombmsg(run->model->msgs, kZvLevelError, group.empty() ? kMsgTimeMissing : kMsgTimeMissingGroup,
             ode->timesym != nullptr ? ode->timesym->name : "TIME", simobsname(taskof(run)), group.c_str());
    }
    run->timenoted = 1;
    return 2;
  }
  // A series starts at the first observation and where TIME goes back; a
  // repeated TIME is an empty interval of the series, over which the states
  // keep their values.
  if (work->restart != 0 || run->unstarted != 0 || time < run->tobs) return seriesstart(run, time);
  if (run->failed != 0) return 0;
  if (carry == 0) {
    std::copy(run->working, run->working + total, run->accepted);
    bool reset = false;
    for (int32_t i = 0; i < run->nstate; ++i) {
      if (ombismissing(run->current[i]) || !isdata(ode->Y.items[i])) continue;
      run->accepted[i] = run->current[i];
      for (int32_t b = 1; b < run->bmax; ++b) run->accepted[b * m + i] = 0.0;
      reset = true;
    }
    for (int32_t i = 0; i < m; ++i) run->current[i] = run->stateaddr[i] != nullptr ? *run->stateaddr[i] : ombmissing();
    if (reset) {
      // a state from the data restarts the integrator at its value
      run->phase = 0;
      run->tprev = run->tobs;
      run->tobs = time;
      std::copy(run->accepted, run->accepted + total, run->working);
      std::copy(run->incur, run->incur + run->nin, run->inprev);
      readinputs(run, run->incur);
      if (run->m > run->nstate) {
        // consistent where the integration starts from the data's values
        const double keep = readtime(run);
        writetime(run, run->tprev);
        const int32_t rc = simodeconsist(run);
        writetime(run, keep);
        if (rc != 0) return 1;
        std::copy(run->working, run->working + total, run->accepted);
      }
      run->req.init = 2;
      return 0;
    }
  } else {
    for (int32_t i = 0; i < m; ++i) run->current[i] = run->stateaddr[i] != nullptr ? *run->stateaddr[i] : ombmissing();
  }
  if (solving) {
    std::copy(run->working, run->working + m, run->accepted);
    std::fill(run->accepted + m, run->accepted + total, 0.0);
  }
  std::copy(run->incur, run->incur + run->nin, run->inprev);
  run->tprev = run->tobs;
  return 0;
}

// A state that the data give a value at the observation starts again from
// it there: a solve's observation takes the data's value in place of the
// integrated one (its sensitivities 0), and the next interval is integrated
// from it (the set-up of the next observation restarts the integrator
// there).  A fit's observation keeps the integrated value, which its
// residual measures against that data value.  Whether some state was taken
// from the data.
bool fromdata(SimOdeRun* run) {
  const OmbOdeModel* ode = run->work->model;
  bool taken = false;
  for (int32_t i = 0; i < run->nstate; ++i) {
    if (ombismissing(run->current[i]) || !isdata(ode->Y.items[i])) continue;
    run->working[i] = run->current[i];
    for (int32_t b = 1; b < run->bmax; ++b) run->working[b * run->m + i] = 0.0;
    taken = true;
  }
  return taken;
}

// ---- integration of the interval up to the observation; 0 success, 1 failure
int32_t integrate(SimOdeRun* run, bool solving) {
  OmbOdeModel* ode = run->work->model;
  SimOdeRequest& q = run->req;
  const int32_t m = run->m;
  run->tobs = readtime(run);
  if (run->failed != 0) return 1;
  q.hmin = std::max(kUnitRound * run->tobs, ode->setting3);
  readinputs(run, run->incur);
  if (run->tobs == run->tprev) {
    // an empty interval (TIME repeated): the states, and their
    // sensitivities, are those accepted at the previous observation
    std::copy(run->accepted, run->accepted + run->bmax * m, run->working);
    if (solving) fromdata(run);
    run->lasterror = 0;
    run->phase = 2;
    return simodeeval(run) != 0 ? 1 : 0;
  }
  load(run, run->accepted);
  if (run->spacing == 0.0) {
    run->spacing = run->tobs - run->tprev;
    q.hnew = std::max(0.001 * run->spacing, q.hmin);
  }
  const auto start = [&](int32_t init) {
    q.t = run->tprev;
    q.tout = run->tobs;
    q.error = 0;
    q.restrictflag = 0;
    if (init != 0) q.init = init;
    q.floor = ode->setting2;
  };
  start(0);
  q.deriv = simodederiv;
  q.jacob = simodejacob;
  q.step = nullptr;
  if (run->model->runopts->odesteprep != 0) q.step = simodestep;
  run->rescale = taskof(run)->derivlevel != 0 ? 1 : 0;
  for (int32_t i = 0; i < q.n; ++i) run->weights[i] = std::max(q.floor, run->weights[i]);
  // The integrator's evaluations are trials: their values reach no
  // observation, so the notes of functions outside their domain met there
  // are held, and kept only when the integration fails (the observation's
  // results are then missing); the evaluation at the observation that the
  // integration reaches notes its own.
  OmbNoteHold trialnotes;
  int32_t rc = simbdfrun(&q, run->hist, run->drows, run->weights, run->result);
  if (rc == 5) {
    // a scale factor moved: again from the interval's start with the new factors
    run->rescale = 0;
    load(run, run->accepted);
    q.hnew *= 100.0;
    start(2);
    rc = simbdfrun(&q, run->hist, run->drows, run->weights, run->result);
  }
  if (rc == 1) {
    load(run, run->accepted);
    q.hnew /= 100.0;
    start(2);
    rc = simbdfrun(&q, run->hist, run->drows, run->weights, run->result);
  }
  const double time = run->tobs;
  if (rc != 0) {
    const OmbRunOptions* r = run->model->runopts;
    const OmbMethodOptions* mo = run->model->methodopts;
    if (r->intprint != 0 && mo != nullptr && mo->itprint != 0) {
      ombmsgprint(run->model->msgs, kZvLevelPlain, u"Time %g ", 8, q.t);
      for (int32_t i = 0; i < m; ++i)
        ombmsgprint(run->model->msgs, kZvLevelPlain, u"%hs y %g f %g fo %g", 18, ode->Y.items[i]->name, run->working[i],
                    run->dout[i], run->dstart[i]);
    }
    run->lasterror = rc;
    q.error = 0;
    run->failed = 1;
    writetime(run, time);
    trialnotes.end(true);
    return 1;
  }
  run->lasterror = 0;
  for (int32_t i = 0; i < m; ++i)
    if (std::fabs(run->working[i]) > ode->setting5) {
      writetime(run, time);
      trialnotes.end(true);
      return 1;
    }
  trialnotes.end(false);
  unload(run, run->result);
  const bool taken = solving && fromdata(run);
  // The program's values at the observation (residuals, their derivatives
  // through the sensitivities) are those of the state the integration
  // reached, not of the corrector's last iterate.
  writetime(run, time);
  run->phase = 2;
  if (taken && run->m > run->nstate) {
    // the dependent variables consistent with the states from the data
    if (simodeconsist(run) != 0) return 1;
  } else if (simodeeval(run) != 0) {
    return 1;
  }
  if (!taken) unload(run, run->result);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Estimation: the integration that takes the place of the program's run at
// observation k of an estimation task.  0 success (also at the first
// observation of a series, where nothing is integrated), 2 integration
// failure, 3 set-up failure.
// ---------------------------------------------------------------------------
namespace {

// The first observation of a fit's series gives the initial values: a state
// that the data give there (and that no initial-value statement sets)
// starts at its data value, so its residual there is 0 by construction and
// measures nothing.  That residual is made missing: the observation is no
// observation of the state's equation.  The state's value, and what the
// program computed from it (whose residuals against their own data measure
// something), stay.
void initialrow(SimOdeRun* run) {
  const OmbOdeModel* ode = run->work->model;
  for (int32_t i = 0; i < run->nstate; ++i) {
    if (run->fromdata[i] == 0) continue;
    const ZvSymbol* y = ode->Y.items[i];
    ZvSymbol* resid = run->prog->findprefixed(run->prog, "RESID.", 6, y->name, y->namelen, 0);
    if (double* at = addressof(run, resid); at != nullptr) *at = ombmissing();
  }
}

// What a new series clears before its first interval.
void seriesreset(SimOdeRun* run) {
  std::fill(run->req.counters, run->req.counters + 6, 0);
  run->req.errnorm = 0.0;
  run->work->restart = 0;
  run->spacing = 0.0;
  std::fill(run->weights, run->weights + run->bmax * run->nstate, run->work->model->setting2);
}

// ---- copies of an integration: the integrator (request, history,
// derivative rows, weights, work array, pivots, scale factors, algebraic
// values and block vector) and, for a save slot, the trajectory it is on
// (accepted and working states, derivative outputs, the data's states,
// times and flags).  Sizes follow the largest block count.

// The doubles of each copied array, in copy order; the count of arrays.
size_t copysizes(const SimOdeRun* run, bool trajectory, size_t* sizes, double** arrays) {
  const size_t nd = run->nstate, m = run->m, p = m - nd, bmax = run->bmax, n = bmax * nd;
  size_t k = 0;
  auto add = [&](double* a, size_t count) {
    arrays[k] = a;
    sizes[k++] = count;
  };
  add(run->hist, 32 * n);
  add(run->drows, 4 * n);
  add(run->weights, n);
  add(run->req.work, 13 * n + 2 * m * m);
  add(run->scale, bmax);
  add(run->req.algval, bmax * p);
  add(run->req.algcorr, bmax * p);
  add(run->req.blockvec, m);
  if (trajectory) {
    add(run->accepted, bmax * m);
    add(run->working, bmax * m);
    add(run->dout, bmax * m);
    add(run->current, m);
  }
  return k;
}
constexpr size_t kMaxCopies = 12;

size_t copydoubles(const SimOdeRun* run, bool trajectory) {
  size_t sizes[kMaxCopies];
  double* arrays[kMaxCopies];
  const size_t count = copysizes(run, trajectory, sizes, arrays);
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += sizes[i];
  return total;
}

// Copies the integration into `slot` (back false) or from it (back true).
// The request's own array addresses are kept: a copied request would
// otherwise point at the arrays of the copy.
void copyslot(SimOdeRun* run, SimOdeSlot* slot, bool trajectory, bool back) {
  size_t sizes[kMaxCopies];
  double* arrays[kMaxCopies];
  const size_t count = copysizes(run, trajectory, sizes, arrays);
  double* at = slot->arrays;
  for (size_t i = 0; i < count; ++i) {
    if (back) {
      std::memcpy(arrays[i], at, sizes[i] * sizeof(double));
    } else {
      std::memcpy(at, arrays[i], sizes[i] * sizeof(double));
    }
    at += sizes[i];
  }
  const size_t pivbytes = sizeof(int32_t) * static_cast<size_t>(run->m);
  if (back) {
    double* work = run->req.work;
    int32_t* pivots = run->req.pivots;
    double* algval = run->req.algval;
    double* algcorr = run->req.algcorr;
    double* blockvec = run->req.blockvec;
    run->req = slot->req;
    run->req.work = work;
    run->req.pivots = pivots;
    run->req.algval = algval;
    run->req.algcorr = algcorr;
    run->req.blockvec = blockvec;
    run->spacing = slot->spacing;
    std::memcpy(run->req.pivots, slot->pivots, pivbytes);
    if (trajectory) {
      run->tprev = slot->tprev;
      run->failed = slot->failed;
      run->lasterror = slot->lasterror;
      run->blocks = slot->blocks;
    }
  } else {
    slot->req = run->req;
    slot->spacing = run->spacing;
    std::memcpy(slot->pivots, run->req.pivots, pivbytes);
    slot->tprev = run->tprev;
    slot->failed = run->failed;
    slot->lasterror = run->lasterror;
    slot->blocks = run->blocks;
    slot->used = 1;
  }
}

// A slot with room for a copy, from the model pool; null when memory
// cannot be had (reported by the pool).
SimOdeSlot* newslot(SimOdeRun* run, bool trajectory) {
  auto* slot = take<SimOdeSlot>(run->model, 1);
  if (slot == nullptr) return nullptr;
  std::memset(slot, 0, sizeof *slot);
  slot->arrays = take<double>(run->model, copydoubles(run, trajectory));
  slot->pivots = take<int32_t>(run->model, run->m);
  return slot->arrays != nullptr && slot->pivots != nullptr ? slot : nullptr;
}

void keep(SimOdeRun* run, bool back) { copyslot(run, run->kept, false, back); }

SimOdeRun* solverun(void* odework) {
  auto* work = static_cast<OmbOdeWork*>(odework);
  if (work == nullptr || work->model == nullptr || work->task == nullptr || work->task->model == nullptr) return nullptr;
  OmbModel* model = work->task->model;
  return runof(model, work, work->task - model->tasks);
}

}  // namespace

int32_t simodeobsinit(void* odework) {
  auto* work = static_cast<OmbOdeWork*>(odework);
  SimOdeRun* run = solverun(odework);
  if (run == nullptr) return 1;
  if (const int32_t status = obsinit(run, 0, true); status != 0) return status;
  run->fresh = work->restart;
  if (work->restart != 0) seriesreset(run);
  keep(run, false);
  return 0;
}

bool simodeunstarted(void* odework) {
  const SimOdeRun* run = solverun(odework);
  return run != nullptr && run->unstarted != 0;
}

int32_t simodesolve(void* odework) {
  SimOdeRun* run = solverun(odework);
  if (run == nullptr) return 1;
  if (run->fresh != 0) return 0;
  keep(run, true);
  return integrate(run, true);
}

// ---------------------------------------------------------------------------
// Save slots: the integration of a work record kept per quadrature point,
// so that each point carries its own trajectory from observation to
// observation; and TIME with the current observation's time, kept around
// the points of one observation.
// ---------------------------------------------------------------------------
namespace {

SimOdeRun* subrun(OmbSubTask* sub) {
  auto* work = sub != nullptr ? static_cast<OmbOdeWork*>(sub->odework) : nullptr;
  return work != nullptr ? static_cast<SimOdeRun*>(work->run) : nullptr;
}

// Slot k, made (with room for slots up to k) when `make`; null when it
// does not exist or memory cannot be had.
SimOdeSlot* slotat(SimOdeRun* run, int32_t k, bool make) {
  if (k < 0) return nullptr;
  if (k >= run->nslots) {
    if (!make) return nullptr;
    const int32_t count = std::max(k + 1, 2 * run->nslots);
    auto** grown = take<SimOdeSlot*>(run->model, count);
    if (grown == nullptr) return nullptr;
    std::fill(grown, grown + count, nullptr);
    if (run->nslots > 0) std::copy(run->slots, run->slots + run->nslots, grown);
    run->slots = grown;
    run->nslots = count;
  }
  if (run->slots[k] == nullptr && make) run->slots[k] = newslot(run, true);
  return run->slots[k];
}

}  // namespace

void simodesave(OmbSubTask* sub, int32_t k) {
  SimOdeRun* run = subrun(sub);
  if (run == nullptr) return;
  SimOdeSlot* slot = slotat(run, k, true);
  if (slot != nullptr) copyslot(run, slot, true, false);
}

void simoderestore(OmbSubTask* sub, int32_t k) {
  SimOdeRun* run = subrun(sub);
  if (run == nullptr) return;
  SimOdeSlot* slot = slotat(run, k, false);
  if (slot != nullptr && slot->used != 0) {
    copyslot(run, slot, true, true);
  } else {
    // a point seen for the first time starts its own series
    run->work->restart = 1;
  }
}

void simodegettime(void* odework) {
  auto* work = static_cast<OmbOdeWork*>(odework);
  auto* run = work != nullptr ? static_cast<SimOdeRun*>(work->run) : nullptr;
  if (run == nullptr) return;
  run->savedtime = readtime(run);
  run->savedtobs = run->tobs;
}

void simodeputtime(void* odework) {
  auto* work = static_cast<OmbOdeWork*>(odework);
  auto* run = work != nullptr ? static_cast<SimOdeRun*>(work->run) : nullptr;
  if (run == nullptr) return;
  writetime(run, run->savedtime);
  run->tobs = run->savedtobs;
}

double simoderestarttime(const void* odework) {
  const auto* work = static_cast<const OmbOdeWork*>(odework);
  const auto* run = work != nullptr ? static_cast<const SimOdeRun*>(work->run) : nullptr;
  return run != nullptr ? run->t0 : ombmissing();
}

int64_t simodeobs(OmbModel* model, int64_t k) {
  OmbSubTask* sub = ombsubtask(model, k);
  auto* work = sub != nullptr ? static_cast<OmbOdeWork*>(sub->odework) : nullptr;
  if (work == nullptr || work->model == nullptr) return 3;
  SimOdeRun* run = runof(model, work, k);
  if (run == nullptr) return 3;
  for (int32_t i = 0; i < run->nkeep; ++i) work->sarr[0][i] = *static_cast<const double*>(work->sslots[run->keepidx[i]]);
  run->restorekept = 1;
  if (obsinit(run, 0, false) != 0) return 3;
  if (work->restart != 0) {
    seriesreset(run);
    initialrow(run);
    return 0;
  }
  return integrate(run, false) == 0 ? 0 : 2;
}

}  // namespace omb
