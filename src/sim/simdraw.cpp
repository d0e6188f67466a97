// Monte Carlo draws of a solve run: the per-job draw vectors, each
// replication's preparation (its quasi-random point or generator seed and its
// parameter draws), the observation's error draws correlated by the Cholesky
// factor of S, and the drawn errors added to the equations' residuals by the
// evaluation.
//
// Reproducibility: a replication's draws depend only on SEED, the outer item
// (BY group) and the replication number, never on which job runs it, so the
// same seed gives the same numbers whatever the number of threads.  Each
// replication restarts the job's legacy generator and its stream at a seed
// mixed from those three numbers; a quasi-random replication takes the point
// of its own number.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dla/dla.h"
#include "fitstat/fitstat.h"
#include "frame/data.h"
#include "prb/prb.h"
#include "rng/rng.h"
#include "sim/sim.h"
#include "sim/simdraw.h"
#include "sim/simint.h"

namespace omb {
namespace {

constexpr uint32_t kNoRow = 0xFFFFFFFFu;
constexpr double kUniformTop = 0.9999999999999889;
constexpr double kUniformBottom = 1.110223024625157e-14;
constexpr uint32_t kLegacyModulus = 2147483647u;  // the legacy generator's states are 1 .. 2^31 - 2

bool invalid(double x) { return ombismissing(x) || std::fabs(x) > kSimValueLimit; }

template <class T>
T* poolarray(OmbModel* model, ZvPool* pool, int64_t n) {
  return static_cast<T*>(ombpoolalloc(pool, sizeof(T) * static_cast<uint64_t>(n > 0 ? n : 1), model));
}

bool failed(const OmbModel* model) { return ombtesterror(model->runopts) != 0; }

// Whether the draws become uniforms mapped back through each equation's
// quantile: for every kind named by the error-kind text, and for the
// distributions of ERRORMODEL statements.
bool uniformkind(const OmbModel* model) {
  return model->solveopts->errorkind[0] != '\0' || simerrmodelpresent(model);
}

// Replication 0 adds the mean of each equation's distribution that has one
// (the residuals before kept in `residsaved`).  An integrated equation takes
// none: the integration, not the solve, gives its variable.
bool addmeans(SimJob* job) {
  SimSolveBlock* block = simblockof(job->model);
  for (int32_t e = 0; e < simneqs(block); ++e) {
    double* r = job->eqresidaddr[e];
    if (r == nullptr || simintegratedeq(block, e)) continue;
    job->residsaved[e] = *r;
    const double mean = simerrmean(job, e);
    if (ombismissing(mean) || invalid(*r)) continue;
    *r += mean;
  }
  return true;
}

// In place e := L e for the packed lower-triangular L of order n, from the
// last component down so that every sum reads independent values.
void lowermultiply(const double* l, double* e, int32_t n) {
  for (int32_t i = n - 1; i >= 0; --i) {
    const double* row = l + dlapackidx(i, 0);
    double sum = 0.0;
    for (int32_t j = 0; j <= i; ++j) sum += row[j] * e[j];
    e[i] = sum;
  }
}

// One standard normal value in the job's draw mode.
double normaldraw(SimJob* job, uint8_t mode) {
  if (mode == 0) return zvnrranmcgnorm(reinterpret_cast<uint32_t*>(&job->seedword));
  auto* stream = static_cast<ZvnrStream*>(job->genstream);
  return stream->variates.normal(stream);
}

}  // namespace

double simnormcdf(double x) {
  const double y = x / 1.4142135623730951;
  return y >= 0.0 ? (1.0 + prberf(y)) * 0.5 : prberfc(-y) * 0.5;
}

int32_t simrepseed(int32_t seed, int64_t outer, int64_t rep) {
  // Two rounds of a 32-bit finaliser over (seed, item, replication): nearby
  // replications get unrelated states.
  uint32_t h = zvnrmix32(static_cast<uint32_t>(seed) ^ 0x9e3779b9u);
  h = zvnrmix32(h ^ static_cast<uint32_t>(outer) * 0x85ebca6bu);
  h = zvnrmix32(h ^ static_cast<uint32_t>(rep) * 0xc2b2ae35u);
  return static_cast<int32_t>(1u + h % (kLegacyModulus - 1u));
}

int64_t simdrawcount(OmbModel* model) {
  const OmbSolveOptions* so = model->solveopts;
  const int64_t p = fstestdatacount(model);
  const int64_t d = fstsdim(model);
  // Every observation of a replication takes d values of the point, and an
  // n-ahead run solves up to `horizon` observations from each start.
  const int64_t nobs = model->layout != nullptr ? std::max<int64_t>(1, model->layout->itemtotal) : 1;
  return p + d * nobs * std::max<int64_t>(1, so->horizon);
}

void simdrawsetup(OmbModel* model, SimSolveBlock* block) {
  const OmbSolveOptions* so = model->solveopts;
  ZvPool* pool = block->jobpool;
  const int32_t d = fstsdim(model);
  const int64_t p = fstestdatacount(model);
  const int32_t neq = std::max(simnvars(block), simneqs(block));
  if (so->replications == 0) return;

  // ---- the covariance's rows must name equations of this solve
  if (const uint32_t* rows = fstsrowmap(model); rows != nullptr) {
    for (int32_t k = 0; k < d; ++k) {
      if (rows[k] < static_cast<uint32_t>(neq)) continue;
      ombmsgprint(simmsgs(model), kZvLevelError, u"Row %i of the error covariance names no equation of the solve.", 0,
                  static_cast<int>(k + 1));
      ombseterror(model->runopts);
      return;
    }
  }

  // ---- the quasi-random point of a replication must fit its sequence
  const int64_t dim = so->drawmode == 'f' || so->drawmode == 's' ? simdrawcount(model) : 0;
  if (so->drawmode == 's' && dim > kZvnrSobolMaxDim) {
    ombmsgprint(simmsgs(model), kZvLevelError,
                u"QUASI=SOBOL needs %i coordinates per replication (%i parameters and %i errors per observation "
                u"for every observation), more than the 21200 that the sequence has.",
                0, static_cast<int>(std::min<int64_t>(dim, INT32_MAX)), static_cast<int>(p), static_cast<int>(d));
    ombseterror(model->runopts);
    return;
  }

  for (int32_t j = 0; j < block->jobcount && !failed(model); ++j) {
    auto* job = static_cast<SimJob*>(block->jobs[j]);
    if (d > 0) {
      job->errdraws = poolarray<double>(model, pool, d);
      // Indexed by equation: every equation of the model has its slot, also
      // when the covariance covers fewer of them.
      job->errdrawsextra = poolarray<double>(model, pool, neq);
    }
    if (p > 0) job->parmdraws = poolarray<double>(model, pool, p);
    if (dim > 0) {
      job->drawbuf = poolarray<double>(model, pool, dim);
      job->drawcap = job->drawused = static_cast<int32_t>(dim);
    }
    if (so->drawmode == 't') job->genstream = poolarray<ZvnrStream>(model, pool, 1);
  }
}

void simdrawrep(SimJob* job, int64_t outer, bool firstdrawn) {
  OmbModel* model = job->model;
  const OmbSolveOptions* so = model->solveopts;
  SimSolveBlock* block = simblockof(model);
  const int32_t rep = job->currentrep;
  // The run's seed (SEED=, or one taken from the clock) is the first job's.
  const auto base = static_cast<int32_t>(static_cast<uint32_t>(job->startseed) - static_cast<uint32_t>(job->task));
  const int32_t seed = simrepseed(base, outer, rep);
  job->seedword = seed;
  switch (so->drawmode) {
    case 'f':
    case 's': {
      if (firstdrawn) {
        const auto start = static_cast<uint32_t>(rep - 1);
        job->quasistate = so->drawmode == 'f' ? static_cast<void*>(zvnrfaurenew(job->drawused, block->jobpool, start))
                                              : static_cast<void*>(zvnrsobolnew(job->drawused, block->jobpool, start));
        if (job->quasistate == nullptr) {
          ombseterror(model->runopts);
          return;
        }
      }
      const int32_t status = so->drawmode == 'f' ? zvnrfaurenext(job->drawbuf, static_cast<ZvnrFaure*>(job->quasistate))
                                                 : zvnrsobolnext(job->drawbuf, static_cast<ZvnrSobol*>(job->quasistate));
      if (status != 0) {
        ombseterror(model->runopts);
        return;
      }
      job->drawnext = 0;
      break;
    }
    case 't': {
      auto* stream = static_cast<ZvnrStream*>(job->genstream);
      if (stream == nullptr) {
        ombseterror(model->runopts);
        return;
      }
      std::memset(static_cast<void*>(stream), 0, sizeof(ZvnrStream));
      stream->seedValue = static_cast<double>(seed);
      if (zvnrstreaminit(stream) != 0) {
        ombseterror(model->runopts);
        return;
      }
      break;
    }
    default: break;
  }
  simerrkindrep(job, seed);
  simparmdraw(job);
}

void simerrdraw(SimJob* job) {
  OmbModel* model = job->model;
  const OmbSolveOptions* so = model->solveopts;
  const int32_t d = fstsdim(model);
  if (d == 0 || job->errdraws == nullptr) return;
  double* e = job->errdraws;
  switch (so->drawmode) {
    case 'f':
    case 's':
      // A point that runs out leaves the remaining components as they were.
      for (int32_t i = 0; i < d && job->drawnext < job->drawused; ++i) e[i] = prbnorminv(job->drawbuf[job->drawnext++]);
      break;
    default:
      for (int32_t i = 0; i < d; ++i) e[i] = normaldraw(job, so->drawmode);
      break;
  }
  simerrcorrelate(job);
}

void simerrcorrelate(SimJob* job) {
  OmbModel* model = job->model;
  const OmbSolveOptions* so = model->solveopts;
  const int32_t d = fstsdim(model);
  const double* l = fstsmatrix(model);
  double* e = job->errdraws;
  const char kind = so->errorkind[0];
  const bool mixture = so->errorkind[6] == 'M' || kind == 't';
  if (!mixture && simcopulaarch(static_cast<uint8_t>(kind)) != 0) {
    // ---- copula: independent uniforms in, dependent uniforms out
    for (int32_t i = 0; i < d; ++i) e[i] = simnormcdf(e[i]);
    if (simcopulasimulate(job) != 0) {
      // The simulator refuses uniforms that its arithmetic cannot form at
      // this parameter: name the parameter rather than fail without a cause.
      if (simbudget(job)) ombmsg(simmsgs(model), kZvLevelError, kSimMsgCopulaFailed, so->errorkind, so->kindparm);
      ombseterror(model->runopts);
    }
    return;
  }
  if (l != nullptr) lowermultiply(l, e, d);
  if (mixture) {
    if (simerrmixture(job) != 0) ombseterror(model->runopts);
    return;
  }
  if (uniformkind(model))
    for (int32_t i = 0; i < d; ++i) e[i] = simnormcdf(e[i]);
}

namespace {

// Each ESTDATA= parameter of the job's program instance at its shared value
// plus z[i] (plus nothing when z is null).
void setparms(SimJob* job, const double* z) {
  OmbModel* model = job->model;
  const int32_t k = static_cast<int32_t>(fstestdatacount(model));
  const auto* list = static_cast<const ZvSymList*>(model->runopts->parmlist);
  const uint32_t* index = fstestdataindex(model);
  ZvProgram* prog = simprogram(model);
  if (list == nullptr || index == nullptr) return;
  for (int32_t i = 0; i < k; ++i) {
    if (index[i] >= list->count) continue;
    ZvSymbol* p = list->items[index[i]];
    const ZvValueRecord* shared = prog->valuerecord(prog, reinterpret_cast<uint64_t>(p), 0);
    double* at = prog->address(prog, p, job->instance, 0);
    if (shared == nullptr || at == nullptr) continue;
    *at = z != nullptr ? shared->value + z[i] : shared->value;
  }
}

}  // namespace

void simparmdraw(SimJob* job) {
  OmbModel* model = job->model;
  const OmbSolveOptions* so = model->solveopts;
  const int32_t k = static_cast<int32_t>(fstestdatacount(model));
  if (k == 0 || job->parmdraws == nullptr) return;
  const auto* list = static_cast<const ZvSymList*>(model->runopts->parmlist);
  const uint32_t* index = fstestdataindex(model);
  const double* c = fstestdatacov(model);
  if (list == nullptr || index == nullptr) return;
  double* z = job->parmdraws;
  for (int32_t i = 0; i < k; ++i) {
    if (so->drawmode == 'f' || so->drawmode == 's') z[i] = job->drawnext < job->drawused ? prbnorminv(job->drawbuf[job->drawnext++]) : 0.0;
    else z[i] = normaldraw(job, so->drawmode);
  }
  // The factor is packed over the whole parameter list (rows and columns of
  // parameters without an ESTDATA= column are zero): draw i belongs to
  // list position index[i].
  for (int32_t i = k - 1; i >= 0; --i) {
    double sum = 0.0;
    if (c != nullptr) {
      const int64_t row = index[i];
      for (int32_t j = 0; j <= i; ++j) sum += c[dlapackidx(row, index[j])] * z[j];
    }
    z[i] = sum;
  }
  setparms(job, z);
}

void simparmreset(SimJob* job) {
  if (fstestdatacount(job->model) == 0 || job->parmdraws == nullptr) return;
  setparms(job, nullptr);
}

bool simdrawapply(SimJob* job, int32_t first) {
  OmbModel* model = job->model;
  const OmbSolveOptions* so = model->solveopts;
  SimSolveBlock* block = simblockof(model);
  const int32_t d = fstsdim(model);
  // The errors of this evaluation, for the OUT= ERROR rows: missing where
  // none is drawn (replication 0, equations without an error).
  if (job->errvalues != nullptr)
    for (int32_t i = 0; i < simnvars(block); ++i) job->errvalues[i] = ombmissing();
  if (job->currentrep == 0 && simerrhasmeans(model)) return addmeans(job);
  if (job->currentrep < 1 || d == 0 || job->errdraws == nullptr) return true;
  const uint32_t* rows = fstsrowmap(model);
  const uint32_t* cols = fstscolmap(model);
  const double* scale = fstsvector(model);
  const int32_t neq = simneqs(block);
  const int32_t nv = simnvars(block);
  ZvMessages* msgs = simmsgs(model);

  // ---- uniforms to errors: each equation's quantile (the standard normal
  // one, scaled by the equation's standard deviation)
  if (first != 0 && uniformkind(model)) {
    for (int32_t e = 0; e < neq; ++e) {
      const uint32_t k = cols != nullptr ? cols[e] : static_cast<uint32_t>(e);
      double u = k != kNoRow && k < static_cast<uint32_t>(d) ? job->errdraws[k] : 0.5;
      if (u == 1.0) u = kUniformTop;
      if (u == 0.0) u = kUniformBottom;
      // An equation whose variance in SDATA= is 0 draws no error, as it
      // draws none from the covariance's factor on the normal path; taking
      // its scale as 1 would give it a unit error from a copula's uniforms.
      const double s = k != kNoRow && scale != nullptr ? scale[k] : 1.0;
      const double value = ombismissing(u) ? ombmissing() : simerrvalue(job, e, u, s);
      if (k != kNoRow && k < static_cast<uint32_t>(d)) job->errdraws[k] = value;
      else if (job->errdrawsextra != nullptr) job->errdrawsextra[e] = value;
    }
  }

  // ---- the drawn errors join the residuals: equations outside the
  // covariance first, then each row of it
  const bool sweep = so->solvemethod == kSimSeidel || so->solvemethod == kSimJacobi || so->solvemethod == kSimOnePass;
  auto add = [&](int32_t eq, double e) {
    if (eq < 0 || eq >= neq) return true;
    // An integrated equation's variable is the integration's: no error
    // enters it, and its residual (the shared constant 0) is left alone.
    // Its draw still shaped the correlated draws of the others.
    if (simintegratedeq(block, eq)) {
      const int32_t var = block->eqvar[eq];
      if (job->errvalues != nullptr && var >= 0 && var < nv) job->errvalues[var] = 0.0;
      return true;
    }
    if (invalid(e)) {
      if (simbudget(job)) ombmsg(msgs, kZvLevelError, kSimMsgErrInvalid, block->eqnames[eq]);
      job->residnorm = -1.0;
      return false;
    }
    const double h = job->haddr != nullptr && job->haddr[eq] != nullptr ? *job->haddr[eq] : 1.0;
    if (invalid(h) || h < 0.0) {
      if (simbudget(job)) ombmsg(msgs, kZvLevelError, kSimMsgHInvalid, block->eqnames[eq]);
      job->residnorm = -1.0;
      return false;
    }
    e *= std::sqrt(h);
    const int32_t var = block->eqvar[eq];
    if (job->errvalues != nullptr && var >= 0 && var < nv) job->errvalues[var] = e;
    double* r = job->eqresidaddr[eq];
    if (r == nullptr) return true;
    job->residsaved[eq] = *r;
    // A missing residual takes no error and stays missing: the norm counts
    // it, as it does without drawn errors.
    if (invalid(*r)) return true;
    *r += e;
    if (sweep && job->converged == 0 && eq < nv && job->predaddr[eq] != nullptr && !invalid(*job->predaddr[eq]))
      *job->predaddr[eq] += e;
    return true;
  };
  if (cols != nullptr && job->errdrawsextra != nullptr)
    for (int32_t e = 0; e < neq; ++e)
      if (cols[e] == kNoRow && !add(e, job->errdrawsextra[e])) return false;
  for (int32_t k = 0; k < d; ++k)
    if (!add(rows != nullptr ? static_cast<int32_t>(rows[k]) : k, job->errdraws[k])) return false;
  return true;
}

void simdrawrestore(SimJob* job) {
  OmbModel* model = job->model;
  SimSolveBlock* block = simblockof(model);
  const bool means = job->currentrep == 0 && simerrhasmeans(model);
  if (!means && (job->currentrep < 1 || fstsdim(model) == 0)) return;
  if (job->residsaved == nullptr) return;
  for (int32_t e = 0; e < simneqs(block); ++e) {
    ZvSymbol* eq = block->eqlist.items[e];
    if ((eq->flags[0] & 0x01) != 0 || job->eqresidaddr[e] == nullptr || simintegratedeq(block, e)) continue;
    *job->eqresidaddr[e] = job->residsaved[e];
  }
}

}  // namespace omb
