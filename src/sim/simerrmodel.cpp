// The error model of a solve: the ERRORMODEL statements made into one
// distribution per equation, whose quantile turns a replication's uniform
// into the equation's error, and whose mean replication 0 adds to the
// equation.
//
//   NORMAL(v1 .. vq)   standard normal quantile times the equation's
//                      standard deviation from SDATA= (1 without), scaled
//                      by sqrt(v) through the equation's H. value
//   NORMAL             the same without a variance (every equation that no
//                      statement names is of this kind)
//   T(v1 .. vq df)     Student t quantile with df degrees of freedom,
//   T(df)              scaled like NORMAL
//   EMPIRICAL[(TAILS ...)] the empirical distribution of the equation's
//                      column in RESIDDATA=
//   POISSON(...) ...   the function service's QUANTILE of the named
//                      distribution (one equation per statement)
//
// Every distribution has a quantile and a CDF callback, chosen once at
// set-up by its code; the function service's calls are prepared then too, so
// that no draw looks at a distribution's name.  The CDF of an equation is that
// of the error its quantile draws (NORMAL and T with the same scale).
//
// The distributions' parameters are symbols of the program, bound per job
// to the job's task, so jobs evaluate concurrently; only the failure
// counters of the distributions are shared (atomic).
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "fitstat/fitstat.h"
#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_errmodel.h"
#include "omb_frame.h"
#include "prb/prb.h"
#include "rfx/rfxerrdist.h"
#include "sim/sim.h"
#include "sim/simdraw.h"
#include "sim/simint.h"

namespace omb {
namespace {

constexpr int32_t kReportLimit = 10;

struct ErrEq;

// A job's view of one equation's distribution.
struct ErrBinding {
  double* df;               // T: the degrees of freedom in the job's task
  OmbFnArgs* args;          // function-service codes: the prepared call
  double value;             // its probability or value argument
};

// A quantile (at a probability) or CDF (at an error) callback of equation e
// for a job; `scale` is the equation's standard deviation (NORMAL and T).
using ErrFn = double (*)(SimJob* job, int32_t e, ErrEq& q, ErrBinding& b, double at, double scale);

// One equation's distribution (shared by the jobs).
struct ErrEq {
  const OmbErrStmt* stmt;   // null: NORMAL without parameters by default
  uint32_t code;
  int32_t varparm;          // NORMAL, T: the position of its variance parameter, or -1
  int32_t dfparm;           // T: the position of the degrees of freedom
  RfxEmpirical emp;         // EMPIRICAL
  OmbFnName fnname;         // function-service codes: the distribution's name
  ErrFn quantile;
  ErrFn cdf;
  std::atomic<int32_t> failures;
};

struct ErrModel {
  int32_t neqs;
  ErrEq* eqs;               // per equation of the solve
  ZvFunction* quantile;     // the function service's QUANTILE and CDF (null when no statement needs them)
  ZvFunction* cdf;
  bool hasmeans;            // some equation has a distribution with a mean
};

ErrModel* modelof(const OmbModel* model) {
  return model->runopts != nullptr ? static_cast<ErrModel*>(model->runopts->errormodellist) : nullptr;
}

ErrBinding* bindingsof(SimJob* job) { return reinterpret_cast<ErrBinding*>(job->errmodelrecs); }

template <class T>
T* poolarray(OmbModel* model, ZvPool* pool, int64_t n) {
  void* p = ombpoolalloc(pool, sizeof(T) * static_cast<uint64_t>(n > 0 ? n : 1), model);
  if (p != nullptr) std::memset(p, 0, sizeof(T) * static_cast<uint64_t>(n > 0 ? n : 1));
  return static_cast<T*>(p);
}

bool sameword(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  for (; *a != '\0' && *b != '\0'; ++a, ++b)
    if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b))) return false;
  return *a == *b;
}

void refuse(OmbModel* model, const OmbErrStmt* st, const std::u16string& text) {
  const std::u16string full = u"ERRORMODEL of line %i: " + text;
  ombmsgprint(simmsgs(model), kZvLevelError, full.c_str(), 0, static_cast<int>(st != nullptr ? st->line : 0));
  ombseterror(model->runopts);
}

struct PoolContext {
  OmbModel* model;
  ZvPool* pool;
};

double* pooldoubles(void* context, int64_t n) {
  auto* c = static_cast<PoolContext*>(context);
  return poolarray<double>(c->model, c->pool, n);
}

// The empirical table of equation e from its RESIDDATA= column.
bool empirical(OmbModel* model, ZvPool* pool, const OmbErrStmt* st, const char* eqname, ErrEq* out) {
  const auto* desc =
      model->datadescs != nullptr ? static_cast<const OmbDataDesc*>(model->datadescs[kDescResidData]) : nullptr;
  if (ombdsopen(desc) == 0) {
    refuse(model, st, u"EMPIRICAL needs the data of the errors: name them with RESIDDATA= on SOLVE.");
    return false;
  }
  const OmbDataVar* var = ombdsfindvar(desc, eqname, static_cast<int32_t>(std::strlen(eqname)));
  if (var == nullptr || var->type != 'n') {
    std::u16string name(eqname, eqname + std::strlen(eqname));
    refuse(model, st, u"RESIDDATA= has no numeric column " + name + u" for the empirical distribution.");
    return false;
  }
  std::vector<double> data;
  OmbObsCursor* cur = desc->cursors;
  if (ombcurrewind(cur) == 0) {
    do {
      double v;
      std::memcpy(&v, cur->curbuf + var->offset, sizeof v);
      if (!ombismissing(v)) data.push_back(v);
    } while (ombcurnext(cur) == 0);
  }
  PoolContext ctx{model, pool};
  const int32_t status =
      rfxempbuild(&data, st->notails == 0, st->tailpercent, st->taildf, pooldoubles, &ctx, &out->emp);
  std::u16string name(eqname, eqname + std::strlen(eqname));
  switch (status) {
    case kRfxEmpOk: return true;
    case kRfxEmpTooFew:
      refuse(model, st, u"the empirical distribution of " + name + u" needs at least 3 values in RESIDDATA=.");
      return false;
    case kRfxEmpBadPercent:
      refuse(model, st, u"PERCENT= of the tails must be at least 0 and below 50.");
      return false;
    case kRfxEmpBadDf:
      refuse(model, st, u"the degrees of freedom of the tails must be positive.");
      return false;
    default: return false;
  }
}

// Reports a failed evaluation of equation e's distribution: ten reports,
// then one that says no more follow.
void failure(SimJob* job, int32_t e, ErrEq* q, const char16_t* what, double at) {
  const int32_t n = q->failures.fetch_add(1, std::memory_order_relaxed);
  SimSolveBlock* block = simblockof(job->model);
  const char* eqname = block->eqnames[e];
  if (n < kReportLimit) {
    const std::u16string text = u"The error distribution of equation %hs cannot be evaluated: " + std::u16string(what) + u" (at %g).";
    ombmsgprint(simmsgs(job->model), kZvLevelError, text.c_str(), 0, eqname, at);
  } else if (n == kReportLimit) {
    ombmsgprint(simmsgs(job->model), kZvLevelError,
                u"Further failures of the error distribution of equation %hs are not reported.", 0, eqname);
  }
}

// ---- the callbacks ----------------------------------------------------------

double rfxnormquant(SimJob*, int32_t, ErrEq&, ErrBinding&, double u, double scale) { return prbnorminv(u) * scale; }

// Phi(x / scale) through erf on the upper half and erfc on the lower, where
// 1 + erf would lose the small tail.
double rfxnormcdf(SimJob* job, int32_t e, ErrEq& q, ErrBinding&, double x, double scale) {
  if (ombismissing(x)) return ombmissing();
  if (ombismissing(scale) || !(scale > 0.0)) {
    failure(job, e, &q, u"the standard deviation of NORMAL is not positive", scale);
    return ombmissing();
  }
  const double z = x / scale / 1.4142135623730951;
  return z >= 0.0 ? (1.0 + prberf(z)) / 2.0 : prberfc(-z) / 2.0;
}

// T's degrees of freedom for the job, or missing (reported).
double tdf(SimJob* job, int32_t e, ErrEq& q, const ErrBinding& b) {
  const double df = b.df != nullptr ? *b.df : ombmissing();
  if (ombismissing(df) || !(df > 0.0)) {
    failure(job, e, &q, u"the degrees of freedom of T are not positive", df);
    return ombmissing();
  }
  return df;
}

double rfxtquant(SimJob* job, int32_t e, ErrEq& q, ErrBinding& b, double u, double scale) {
  const double df = tdf(job, e, q, b);
  if (ombismissing(df)) return ombmissing();
  double t = 0.0;
  if (prbtinv(u, df, 0.0, &t) != 0 || ombismissing(t)) {
    failure(job, e, &q, u"no t quantile", u);
    return ombmissing();
  }
  return t * scale;
}

double rfxtcdf(SimJob* job, int32_t e, ErrEq& q, ErrBinding& b, double x, double scale) {
  if (ombismissing(x)) return ombmissing();
  const double df = tdf(job, e, q, b);
  if (ombismissing(df)) return ombmissing();
  if (ombismissing(scale) || !(scale > 0.0)) {
    failure(job, e, &q, u"the standard deviation of T is not positive", scale);
    return ombmissing();
  }
  double r = 0.0;
  if (prbtcdf(x / scale, df, 0.0, &r) != 0 || ombismissing(r)) {
    failure(job, e, &q, u"no t probability", x);
    return ombmissing();
  }
  return r;
}

// The empirical distribution's callbacks, of the step form and of the form
// with t tails alike: the table's evaluation knows its form.
double empquant(SimJob* job, int32_t e, ErrEq& q, ErrBinding&, double u, double) {
  const double r = rfxempquant(q.emp, u);
  if (ombismissing(r)) failure(job, e, &q, u"no quantile of the empirical distribution", u);
  return r;
}

double empcdf(SimJob* job, int32_t e, ErrEq& q, ErrBinding&, double x, double) {
  if (ombismissing(x)) return ombmissing();
  const double r = rfxempcdf(q.emp, x);
  if (ombismissing(r)) failure(job, e, &q, u"no probability of the empirical distribution", x);
  return r;
}

// The function service's QUANTILE or CDF through the job's prepared call.
double fncall(SimJob* job, int32_t e, ErrEq& q, ErrBinding& b, ZvFunction* fn, double at, const char16_t* what) {
  b.value = at;
  double r = 0.0;
  if (b.args == nullptr || fn == nullptr || fn->evaluate(b.args, &r, fn, job) != 0 || ombismissing(r) ||
      !std::isfinite(r)) {
    failure(job, e, &q, what, at);
    return ombmissing();
  }
  return r;
}

double rfxfnquant(SimJob* job, int32_t e, ErrEq& q, ErrBinding& b, double u, double) {
  return fncall(job, e, q, b, modelof(job->model)->quantile, u, u"its QUANTILE refuses the parameters or the probability");
}

double rfxfncdf(SimJob* job, int32_t e, ErrEq& q, ErrBinding& b, double x, double) {
  if (ombismissing(x)) return ombmissing();
  return fncall(job, e, q, b, modelof(job->model)->cdf, x, u"its CDF refuses the parameters or the value");
}

// The callbacks of a distribution code.
void setcallbacks(ErrEq* q) {
  switch (q->code) {
    case kErrNormal:
    case kErrStdNormal:
      q->quantile = rfxnormquant;
      q->cdf = rfxnormcdf;
      break;
    case kErrT:
      q->quantile = rfxtquant;
      q->cdf = rfxtcdf;
      break;
    case kErrEmpirical:
      q->quantile = empquant;
      q->cdf = empcdf;
      break;
    default:
      q->quantile = rfxfnquant;
      q->cdf = rfxfncdf;
      break;
  }
}

// One ERRORMODEL statement: its equations get its distribution.  Returns
// 0, or 1 when the statement is refused (reported) or memory is short.
int32_t rfxerrmodelset(OmbModel* model, SimSolveBlock* block, ErrModel* em, const OmbErrStmt* st) {
  ZvPool* pool = block->jobpool;
  const int32_t neq = em->neqs;
  ErrEq* eqs = em->eqs;
  const bool service = rfxerrspecial(st->code) != 0;
  if (service && st->neqs != 1) {
    refuse(model, st, u"a distribution other than NORMAL, T and EMPIRICAL gives the error of one equation only.");
    return 1;
  }
  for (int32_t k = 0; k < st->neqs; ++k) {
    int32_t e = 0;
    while (e < neq && !sameword(block->eqvarnames[e], st->eqnames[k])) ++e;
    if (e == neq) {
      std::u16string name(st->eqnames[k], st->eqnames[k] + std::strlen(st->eqnames[k]));
      refuse(model, st, name + u" is no equation of this solve.");
      return 1;
    }
    ErrEq& q = eqs[e];
    if (q.stmt != nullptr) {
      std::u16string name(st->eqnames[k], st->eqnames[k] + std::strlen(st->eqnames[k]));
      refuse(model, st, u"the error of " + name + u" is given by another ERRORMODEL statement already.");
      return 1;
    }
    q.stmt = st;
    q.code = st->code;
    switch (st->code) {
      case kErrNormal:
        if (st->nparms == 0) q.code = kErrStdNormal;
        else q.varparm = k;
        break;
      case kErrT:
        q.dfparm = st->nparms - 1;
        if (st->nparms > 1) q.varparm = k;
        break;
      case kErrEmpirical:
        if (!empirical(model, pool, st, block->eqvarnames[e], &q)) return 1;
        break;
      default: {
        const std::string name = st->name != nullptr ? st->name : "";
        auto* text = poolarray<char16_t>(model, pool, static_cast<int64_t>(name.size()) + 1);
        if (text == nullptr) return 1;
        for (size_t c = 0; c < name.size(); ++c) text[c] = static_cast<char16_t>(name[c]);
        q.fnname = OmbFnName{static_cast<int64_t>(name.size()), text};
        em->hasmeans = true;
        break;
      }
    }
    setcallbacks(&q);
  }
  return 0;
}

}  // namespace

void simerrmodelsetup(OmbModel* model, SimSolveBlock* block) {
  OmbRunOptions* run = model->runopts;
  const auto* first = static_cast<const OmbErrStmt*>(run->errormodelstmts);
  run->errormodellist = nullptr;
  if (first == nullptr) return;
  ZvPool* pool = block->jobpool;
  const int32_t neq = simneqs(block);
  auto* em = poolarray<ErrModel>(model, pool, 1);
  auto* eqs = poolarray<ErrEq>(model, pool, neq);
  if (em == nullptr || eqs == nullptr) return;
  for (int32_t e = 0; e < neq; ++e) {
    new (&eqs[e]) ErrEq{};
    eqs[e].code = kErrStdNormal;
    eqs[e].varparm = eqs[e].dfparm = -1;
    setcallbacks(&eqs[e]);
  }
  em->neqs = neq;
  em->eqs = eqs;

  // ---- each statement's equations get its distribution
  for (const OmbErrStmt* st = first; st != nullptr; st = st->next)
    if (rfxerrmodelset(model, block, em, st) != 0) return;

  // ---- the function service's QUANTILE and CDF, when a statement needs them
  ZvFnService* service = model->instance != nullptr ? model->instance->zvpelk : nullptr;
  ZvFnPrepare prepare = nullptr;
  if (em->hasmeans) {
    const ZvFnLookup lookup = service != nullptr ? service->lookup : nullptr;
    em->quantile = lookup != nullptr ? lookup(service, u"QUANTILE", 8, 0, 0, 0) : nullptr;
    em->cdf = lookup != nullptr ? lookup(service, u"CDF", 3, 0, 0, 0) : nullptr;
    if (em->quantile == nullptr || em->cdf == nullptr) {
      ombmsgprint(simmsgs(model), kZvLevelError, u"The function service has no QUANTILE or no CDF function for ERRORMODEL.", 0);
      ombseterror(run);
      return;
    }
    prepare = service->prepare;
  }

  // ---- per job: parameter bindings, prepared calls, the H. values
  // (the function service's distributions are not scaled: their H. value
  // is the constant 1)
  ZvProgram* prog = simprogram(model);
  ZvSymbol* one = prog->find(prog, "1", 1, 0);
  if (one == nullptr) one = prog->constant(prog, "1", 1, 1.0);
  for (int32_t j = 0; j < block->jobcount; ++j) {
    auto* job = static_cast<SimJob*>(block->jobs[j]);
    OmbTaskRec* task = &model->tasks[j];
    auto* bind = poolarray<ErrBinding>(model, pool, neq);
    if (bind == nullptr) return;
    job->errmodelrecs = reinterpret_cast<void**>(bind);
    if (job->residsaved == nullptr) job->residsaved = poolarray<double>(model, pool, neq);
    if (job->residsaved == nullptr) return;
    for (int32_t e = 0; e < neq; ++e) {
      const ErrEq& q = eqs[e];
      const OmbErrStmt* st = q.stmt;
      if (st == nullptr) continue;
      // NORMAL and T take the equation's variance through its H. value
      // (binding after the H. symbol's own replaces it).
      if (q.varparm >= 0) ombbindadd(task, st->parms[q.varparm], reinterpret_cast<void**>(&job->haddr[e]));
      else if (rfxerrspecial(q.code) != 0 && one != nullptr) ombbindadd(task, one, reinterpret_cast<void**>(&job->haddr[e]));
      if (q.dfparm >= 0) ombbindadd(task, st->parms[q.dfparm], reinterpret_cast<void**>(&bind[e].df));
      if (rfxerrspecial(q.code) != 0) {
        const int32_t count = st->nparms + 2;
        auto* args = static_cast<OmbFnArgs*>(ombpoolalloc(pool, omb_fnargsbytes(count), model));
        if (args == nullptr) return;
        std::memset(static_cast<void*>(args), 0, omb_fnargsbytes(count));
        args->one8 = 1;
        args->one24 = 1;
        args->count = count;
        args->args[0] = OmbFnArg{kFnArgText, 0, {}, &eqs[e].fnname};
        args->args[1] = OmbFnArg{kFnArgNumber, 0, {}, &bind[e].value};
        for (int32_t i = 0; i < st->nparms; ++i) {
          args->args[2 + i].type = kFnArgNumber;
          ombbindadd(task, st->parms[i], const_cast<void**>(&args->args[2 + i].value));
        }
        // The distribution is resolved here, once, for every draw of the job.
        if (prepare != nullptr && prepare(service, args) != 0) {
          const std::string name = st->name != nullptr ? st->name : "";
          refuse(model, st, u"the function service does not know the distribution " +
                                std::u16string(name.begin(), name.end()) + u".");
          return;
        }
        bind[e].args = args;
      }
    }
  }
  run->errormodellist = em;
}

bool simerrmodelpresent(const OmbModel* model) { return modelof(model) != nullptr; }

double simerrvalue(SimJob* job, int32_t e, double u, double scale) {
  ErrModel* em = modelof(job->model);
  if (em == nullptr || e < 0 || e >= em->neqs) return prbnorminv(u) * scale;
  ErrEq& q = em->eqs[e];
  return q.quantile(job, e, q, bindingsof(job)[e], u, scale);
}

double simerrcdf(SimJob* job, int32_t e, double x, double scale) {
  ErrModel* em = modelof(job->model);
  if (em == nullptr || e < 0 || e >= em->neqs) return ombmissing();
  ErrEq& q = em->eqs[e];
  return q.cdf(job, e, q, bindingsof(job)[e], x, scale);
}

double simerrmean(SimJob* job, int32_t e) {
  ErrModel* em = modelof(job->model);
  if (em == nullptr || e < 0 || e >= em->neqs) return ombmissing();
  const ErrEq& q = em->eqs[e];
  const ErrBinding& b = bindingsof(job)[e];
  if (rfxerrspecial(q.code) == 0 || b.args == nullptr) return ombmissing();
  // The means read at most the first three parameters.
  const int32_t count = b.args->count - 2;
  double parms[3] = {};
  for (int32_t i = 0; i < count && i < 3; ++i) {
    const auto* v = static_cast<const double*>(b.args->args[2 + i].value);
    parms[i] = v != nullptr ? *v : ombmissing();
  }
  return rfxdistmean(q.code, parms, count);
}

bool simerrhasmeans(const OmbModel* model) {
  const ErrModel* em = modelof(model);
  return em != nullptr && em->hasmeans;
}

}  // namespace omb
