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

#include "fitstat/fitstat.h"
#include "dla/dla.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "frame/ode.h"
#include "omb_options.h"
#include "sim/sim.h"
#include "sim/simbdf.h"
#include "zvprogram.h"

namespace omb {
namespace {

constexpr double kTooLarge = 1.3407807929943e154;
constexpr double kUnitRound = 1.110223024625157e-16;
constexpr double kScaleLow = 2.812644285236322e-102;
constexpr double kScaleHigh = 5.643803094122288e102;
constexpr int kScaleEvery = 5;
constexpr uint32_t kMsgStartDerivMissing = 0x863fcabfu;  // %hs: the variable; %g: TIME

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
  double* timeaddr;
  double t0, tprev, tobs, spacing;
  int32_t failed, lasterror, rescale, phase;
  int32_t fresh;      // solving: the observation started a series (nothing to integrate)
  // the integrator's request and arrays (sized for bmax blocks)
  SimOdeRequest req;
  double* hist;
  double* drows;
  double* weights;
  double* result;
  // solving: the integrator as the observation found it, so that every
  // evaluation of the observation integrates the interval from the same
  // state and gets the same states back
  SimOdeRequest kept;
  double* keptarrays;  // history, derivative rows, weights, work array, scale factors
  int32_t* keptpivots;
  double keptspacing;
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
int64_t evaluate(SimOdeRun* run) {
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

// ---- the integrator's vector and the working state
void load(SimOdeRun* run, const double* from) {
  const int32_t m = run->m, nd = run->nstate;
  for (int32_t b = 0; b < run->blocks; ++b) dlavscale(run->hist + b * nd, from + b * m, nd, 1.0 / run->scale[b]);
}
void unload(SimOdeRun* run, const double* y) {
  const int32_t m = run->m, nd = run->nstate;
  for (int32_t b = 0; b < run->blocks; ++b) dlavscale(run->working + b * m, y + b * nd, nd, run->scale[b]);
}

// ---- the derivative callback
void derivcb(SimOdeRequest* req, double t, const double* y, double* out) {
  auto* run = static_cast<SimOdeRun*>(req->context);
  const int32_t m = run->m, nd = run->nstate;
  writetime(run, t);
  ++req->counters[kBdfCountDerivs];
  unload(run, y);
  if (t == run->t0) {
    for (int32_t b = 0; b < run->blocks; ++b) dlavscale(out + b * nd, run->dstart + b * m, nd, 1.0 / run->scale[b]);
    return;
  }
  run->phase = 2;
  if (evaluate(run) != 0) {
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
    }
  }
}

// ---- the Jacobian callback: the derivatives of the state derivatives in
// the states, from the latest evaluation (the program is not run)
void jacobcb(SimOdeRequest* req, double t, const double* y, double* jac) {
  auto* run = static_cast<SimOdeRun*>(req->context);
  const int32_t m = run->m;
  writetime(run, t);
  unload(run, y);
  run->phase = 2;
  std::fill(jac, jac + static_cast<ptrdiff_t>(m) * m, 0.0);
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
    jac[row * m + col] = v;
  }
}

void stepcb(SimOdeRequest* req, double t, const double*, const double*) {
  writetime(static_cast<SimOdeRun*>(req->context), t);
}

double* addressof(SimOdeRun* run, ZvSymbol* sym) {
  if (sym == nullptr) return nullptr;
  if (sym->cls == 'l') {
    double* v = nullptr;
    uint32_t n = 0;
    run->prog->values(run->prog, sym, &v, &n);
    return n > 0 ? v : nullptr;
  }
  return run->prog->address(run->prog, sym, ombtaskinst(taskof(run)), 0);
}

template <typename T>
T* take(OmbModel* model, uint64_t n) {
  return static_cast<T*>(ombpoolalloc(model->pool, std::max<uint64_t>(n, 1) * sizeof(T), model));
}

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
  run->m = nd;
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
  for (uint32_t e = 0; e < ode->pattern.entries.count; ++e) run->jacaddr[e] = addressof(run, ode->pattern.entries.items[e]);
  run->timeaddr = addressof(run, ode->timesym);

  const int32_t n = total;
  run->hist = take<double>(model, 32ull * n);
  run->drows = take<double>(model, 4ull * n);
  run->weights = take<double>(model, n);
  run->result = take<double>(model, n);
  SimOdeRequest& q = run->req;
  q.work = take<double>(model, 13ull * n + 2ull * m * m);
  q.pivots = take<int32_t>(model, m);
  q.algcorr = take<double>(model, run->bmax);
  q.algval = take<double>(model, run->bmax);
  q.blockvec = take<double>(model, m);
  run->keptarrays = take<double>(model, 37ull * n + 13ull * n + 2ull * m * m + run->bmax);
  run->keptpivots = take<int32_t>(model, m);
  if (ombtesterror(model->runopts) != 0) return nullptr;
  q.tol = ode->setting1;
  q.floor = ode->setting2;
  q.hmin = ode->setting3;
  q.hmax = DBL_MAX;
  q.jacmode = 2;
  q.init = 2;
  q.blocksize = m;
  q.nalg = 0;
  q.context = run;
  q.deriv = derivcb;
  q.jacob = jacobcb;
  for (int32_t b = 0; b < run->bmax; ++b) run->scale[b] = 1.0;
  run->tobs = -DBL_MAX;
  work->run = run;
  return run;
}

bool isdata(const ZvSymbol* s) { return s != nullptr && (s->flags[0] & kFlag25Listed) != 0; }

// ---- start of a series at the observation TIME holds
int32_t seriesstart(SimOdeRun* run, double time) {
  OmbOdeWork* work = run->work;
  OmbOdeModel* ode = work->model;
  const int32_t m = run->m, total = run->bmax * m;
  work->restart = 1;
  run->t0 = time;
  run->failed = 0;
  run->blocks = taskof(run)->derivlevel != 0 ? run->bmax : 1;
  run->req.n = run->blocks * run->nstate;
  run->req.blocks = run->blocks;

  // initial values: the data's, else the program's, else 0
  for (int32_t i = 0; i < m; ++i) {
    double* at = run->stateaddr[i];
    if (at == nullptr) continue;
    ZvSymbol* sym = ode->Y.items[i];
    if (ombismissing(*at) || !isdata(sym)) {
      double* v = nullptr;
      uint32_t nv = 0;
      const bool has = run->prog->values(run->prog, sym, &v, &nv) == 0 && nv > 0 && !ombismissing(v[0]);
      *at = has ? v[0] : 0.0;
    }
    run->working[i] = *at;
  }
  std::fill(run->working + m, run->working + total, 0.0);
  for (int32_t i = 0; i < ode->ninitidx; ++i)
    if (m + ode->initidx[i] < total) run->working[m + ode->initidx[i]] = 1.0;

  readinputs(run, run->inint);
  std::copy(run->inint, run->inint + run->nin, run->inprev);
  std::copy(run->inint, run->inint + run->nin, run->incur);
  run->tprev = time;
  run->phase = 0;
  run->tobs = time + 1.0;
  if (evaluate(run) != 0) return 1;

  // derivatives at the start; one missing gets a second look just after it
  bool missing = false;
  for (int32_t i = 0; i < m; ++i) missing = missing || ombismissing(run->dout[i]);
  if (missing) {
    writetime(run, time + 1.110223024625157e-15);
    evaluate(run);
    writetime(run, time);
    for (int32_t i = 0; i < m; ++i) {
      if (!ombismissing(run->dout[i])) continue;
      run->dout[i] = 0.0;
      if (run->derivaddr[i] != nullptr) *run->derivaddr[i] = 0.0;
      ombmsg(run->model->msgs, kZvLevelWarning, kMsgStartDerivMissing, ode->Y.items[i]->name, time);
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

// ---- the observation set-up
int32_t obsinit(SimOdeRun* run, int32_t carry, bool solving) {
  OmbOdeWork* work = run->work;
  OmbOdeModel* ode = work->model;
  const int32_t m = run->m, total = run->bmax * m;
  const double time = readtime(run);
  if (ombismissing(time)) {
    ombmsgprint(run->model->msgs, kZvLevelError, u"Initial time variable is missing", 32);
    return 1;
  }
  if (work->restart != 0 || time <= run->tobs) return seriesstart(run, time);
  if (run->failed != 0) return 0;
  if (carry == 0) {
    std::copy(run->working, run->working + total, run->accepted);
    bool reset = false;
    for (int32_t i = 0; i < m; ++i) {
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

// ---- integration of the interval up to the observation; 0 success, 1 failure
int32_t integrate(SimOdeRun* run) {
  OmbOdeModel* ode = run->work->model;
  SimOdeRequest& q = run->req;
  const int32_t m = run->m;
  run->tobs = readtime(run);
  if (run->failed != 0) return 1;
  q.hmin = std::max(kUnitRound * run->tobs, ode->setting3);
  readinputs(run, run->incur);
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
  q.deriv = derivcb;
  q.jacob = jacobcb;
  q.step = nullptr;
  if (run->model->runopts->odesteprep != 0) q.step = stepcb;
  run->rescale = taskof(run)->derivlevel != 0 ? 1 : 0;
  for (int32_t i = 0; i < q.n; ++i) run->weights[i] = std::max(q.floor, run->weights[i]);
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
    return 1;
  }
  run->lasterror = 0;
  for (int32_t i = 0; i < m; ++i)
    if (std::fabs(run->working[i]) > ode->setting5) {
      writetime(run, time);
      return 1;
    }
  unload(run, run->result);
  // The program's values at the observation (residuals, their derivatives
  // through the sensitivities) are those of the state the integration
  // reached, not of the corrector's last iterate.
  writetime(run, time);
  run->phase = 2;
  if (evaluate(run) != 0) return 1;
  unload(run, run->result);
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

// What a new series clears before its first interval.
void seriesreset(SimOdeRun* run) {
  std::fill(run->req.counters, run->req.counters + 6, 0);
  run->req.errnorm = 0.0;
  run->work->restart = 0;
  run->failed = 0;
  run->spacing = 0.0;
  std::fill(run->weights, run->weights + run->bmax * run->m, run->work->model->setting2);
}

// The integrator's state at the observation's start, kept and put back.
size_t keptsize(const SimOdeRun* run, size_t* sizes) {
  const size_t n = static_cast<size_t>(run->bmax) * run->m, m = run->m;
  sizes[0] = 32 * n;
  sizes[1] = 4 * n;
  sizes[2] = n;
  sizes[3] = 13 * n + 2 * m * m;
  sizes[4] = run->bmax;
  return 5;
}
void keep(SimOdeRun* run, bool back) {
  size_t sizes[5];
  const size_t count = keptsize(run, sizes);
  double* arrays[5] = {run->hist, run->drows, run->weights, run->req.work, run->scale};
  double* at = run->keptarrays;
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
    run->req = run->kept;
    run->spacing = run->keptspacing;
    std::memcpy(run->req.pivots, run->keptpivots, pivbytes);
  } else {
    run->kept = run->req;
    run->keptspacing = run->spacing;
    std::memcpy(run->keptpivots, run->req.pivots, pivbytes);
  }
}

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
  if (work->model->B.count != 0) {
    ombunavailable(run->model, "integration of differential equations with dependent variables");
    return 1;
  }
  if (obsinit(run, 0, true) != 0) return 1;
  run->fresh = work->restart;
  if (work->restart != 0) seriesreset(run);
  keep(run, false);
  return 0;
}

int32_t simodesolve(void* odework) {
  SimOdeRun* run = solverun(odework);
  if (run == nullptr) return 1;
  if (run->fresh != 0) return 0;
  keep(run, true);
  return integrate(run);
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
  if (work->model->B.count != 0) {
    ombunavailable(model, "integration of differential equations with dependent variables");
    return 3;
  }
  SimOdeRun* run = runof(model, work, k);
  if (run == nullptr) return 3;
  if (obsinit(run, 0, false) != 0) return 3;
  if (work->restart != 0) {
    seriesreset(run);
    return 0;
  }
  return integrate(run) == 0 ? 0 : 2;
}

}  // namespace omb
