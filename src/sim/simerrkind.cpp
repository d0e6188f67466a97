// The error kinds of Monte Carlo solving beyond the normal one: the copulas
// (CLAYTON, GUMBEL, FRANK), whose dependent uniforms come from the job's
// copula simulator of the copula-simulation service, the multivariate t,
// whose draws are scaled by a chi-square divisor and mapped to uniforms by
// the t CDF, and the normal mixture (NORMALMIX), scaled by a component's
// standard deviation and mapped by the mixture's CDF.  Each equation's quantile then turns the uniforms into errors
// (simdraw.cpp).
//
// The auxiliary streams are restarted for every replication from the
// replication's seed, like the job's other draws, so a replication's errors
// do not depend on the job that runs it.
#include <cmath>
#include <cstring>

#include "fitstat/fitstat.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_frame.h"
#include "prb/prb.h"
#include "rng/rng.h"
#include "sim/sim.h"
#include "sim/simdraw.h"
#include "sim/simint.h"
#include "zvcopula.h"

namespace omb {
namespace {

constexpr uint32_t kMsgFrankTheta = 0x863fcba9u;

// The job's record of its error kind.
struct ErrKindRecord {
  ZvnrStream* stream;        // t: the chi-square divisor's stream
  SimCopula* copula;         // copulas: the block handed to the simulator
  ZvnrStream* gumbel[2];     // GUMBEL: the uniform and the unit exponential
  void* requesters[2];       // GUMBEL: the requests registered this observation
  double* componentsd;       // NORMALMIX: the components' standard deviations
  double* componentmean;     // NORMALMIX: their means (0 unless skewed)
};

template <class T>
T* poolarray(OmbModel* model, ZvPool* pool, int64_t n) {
  return static_cast<T*>(ombpoolalloc(pool, sizeof(T) * static_cast<uint64_t>(n > 0 ? n : 1), model));
}

ErrKindRecord* recordof(SimJob* job) { return static_cast<ErrKindRecord*>(job->errrecord); }

void reseed(ZvnrStream* s, double seed, int64_t count, double* output) {
  std::memset(static_cast<void*>(s), 0, sizeof(ZvnrStream));
  s->seedValue = seed;
  s->count = count;
  s->output = output;
  zvnrstreaminit(s);
}

// The callback through which the simulator pulls its inputs.
void simcopulauniform(ZvCopulaRequest* request, void* /*unused1*/, void* /*unused2*/, void* context) {
  auto* job = static_cast<SimJob*>(context);
  ErrKindRecord* rec = recordof(job);
  SimCopula* block = rec->copula;
  const int64_t n = request->count;
  if (block->kind == kCopulaGumbel) {
    // Register the request in the first empty slot (a request already in
    // slot 1 may register again in slot 2).
    void** slots = rec->requesters;
    if (slots[0] == nullptr) slots[0] = request;
    else if (slots[1] == nullptr) slots[1] = request;
    if (request == slots[0] && slots[1] == nullptr) {
      ZvnrStream* s = rec->gumbel[0];
      s->variates.uniformv(s);
      for (int64_t k = 0; k < n && k < s->count; ++k) request->output[k] = s->output[k];
      return;
    }
    if (request == slots[1] && request != slots[0]) {
      ZvnrStream* s = rec->gumbel[1];
      s->variates.gammav(s, 1.0);
      for (int64_t k = 0; k < n && k < s->count; ++k) request->output[k] = s->output[k];
      return;
    }
  }
  for (int64_t k = 0; k < n && k < block->dimension; ++k) request->output[k] = block->vector[k];
  if (block->kind == kCopulaGumbel) rec->requesters[0] = rec->requesters[1] = nullptr;
}

void simcopulasetup(OmbModel* model, SimSolveBlock* block) {
  OmbSolveOptions* so = model->solveopts;
  const char kind = so->errorkind[0];
  const int32_t d = fstsdim(model);
  OmbInstance* inst = model->instance;
  ZvCopulaService* service = inst != nullptr ? inst->zvsorv : nullptr;
  const auto create = service != nullptr ? service->create : nullptr;
  for (int32_t j = 0; j < block->jobcount; ++j) {
    auto* job = static_cast<SimJob*>(block->jobs[j]);
    ErrKindRecord* rec = recordof(job);
    auto* c = poolarray<SimCopula>(model, block->jobpool, 1);
    if (c == nullptr) return;
    rec->copula = c;
    ZvCopulaSim* sim = create != nullptr ? create(service, job, simmsgs(model)) : nullptr;
    if (sim == nullptr) {
      ombseterror(model->runopts);
      return;
    }
    c->simulator = sim;
    sim->pull = simcopulauniform;
    c->kindname = so->errorkind;
    c->kindlength = strnlen(so->errorkind, sizeof so->errorkind);
    c->singulartol = model->runopts->singulartol;
    c->missing = ombmissing();
    c->theta = so->kindparm;
    c->one56 = 1;
    // The vector holds the covariance's d components, whatever the number
    // of solved variables.
    c->dimension = d;
    c->seed = so->seed;
    c->count92 = 2;
    if (kind == 'C') {
      c->kind = kCopulaClayton;
    } else if (kind == 'G') {
      c->kind = kCopulaGumbel;
      c->count92 = 3;
      c->streamcount = 2;
      for (ZvnrStream*& s : rec->gumbel) s = poolarray<ZvnrStream>(model, block->jobpool, 1);
      double* outputs = poolarray<double>(model, block->jobpool, 2);
      if (rec->gumbel[0] == nullptr || rec->gumbel[1] == nullptr || outputs == nullptr) return;
      rec->gumbel[0]->output = outputs;
      rec->gumbel[1]->output = outputs + 1;
      c->streams = reinterpret_cast<void**>(rec->gumbel);
      c->requesters = rec->requesters;
    } else {
      c->kind = kCopulaFrank;
      if (d > 2 && so->kindparm <= 0.0) {
        ombmsg(simmsgs(model), kZvLevelError, kMsgFrankTheta, so->kindparm, so->errorkind);
        ombseterror(model->runopts);
        return;
      }
    }
  }
}

}  // namespace

int32_t rfxerrjobsetup(OmbModel* model, SimSolveBlock* block) {
  OmbSolveOptions* so = model->solveopts;
  const char kind = so->errorkind[0];
  const bool mixture = so->errorkind[6] == 'M';
  if (mixture && (so->mixcount < 1 || so->mixprobs == nullptr || so->mixvars == nullptr)) {
    ombseterror(model->runopts);
    return 1;
  }
  if (so->replications == 0) return 0;
  for (int32_t j = 0; j < block->jobcount; ++j) {
    auto* job = static_cast<SimJob*>(block->jobs[j]);
    job->errrecord = poolarray<ErrKindRecord>(model, block->jobpool, 1);
    if (job->errrecord == nullptr) return 1;
    if (kind == 't' || mixture) {
      recordof(job)->stream = poolarray<ZvnrStream>(model, block->jobpool, 1);
      if (recordof(job)->stream == nullptr) return 1;
    }
    if (mixture) {
      recordof(job)->componentsd = poolarray<double>(model, block->jobpool, so->mixcount);
      recordof(job)->componentmean = poolarray<double>(model, block->jobpool, so->mixcount);
      if (recordof(job)->componentsd == nullptr || recordof(job)->componentmean == nullptr) return 1;
    }
  }
  if (simcopulaarch(static_cast<uint8_t>(kind)) != 0) simcopulasetup(model, block);
  return 0;
}

void simerrkindrep(SimJob* job, int32_t seed) {
  ErrKindRecord* rec = recordof(job);
  if (rec == nullptr) return;
  if (rec->stream != nullptr) reseed(rec->stream, static_cast<double>(seed) + 3.0, 0, nullptr);
  for (int k = 0; k < 2; ++k)
    if (rec->gumbel[k] != nullptr) reseed(rec->gumbel[k], static_cast<double>(seed) + 1.0 + k, 1, rec->gumbel[k]->output);
  if (rec->copula != nullptr) rec->requesters[0] = rec->requesters[1] = nullptr;
}

int32_t simcopulasimulate(SimJob* job) {
  ErrKindRecord* rec = recordof(job);
  if (rec == nullptr || rec->copula == nullptr) return 1;
  SimCopula* c = rec->copula;
  c->seed = job->seedword;
  c->vector = job->errdraws;
  auto* sim = static_cast<ZvCopulaSim*>(c->simulator);
  return sim->simulate(sim, reinterpret_cast<char*>(c) + 8);
}

namespace {

// The normal mixture's errors: a component w drawn from the probabilities
// scales the correlated normals by its standard deviation (w past the last
// component, possible when the probabilities sum below 1, by 1), and each
// component becomes a uniform by the mixture's CDF.
int32_t normalmixture(SimJob* job, ErrKindRecord* rec) {
  OmbModel* model = job->model;
  const OmbSolveOptions* so = model->solveopts;
  const int32_t d = fstsdim(model);
  const int32_t k = so->mixcount;
  const double* skew = fstsscale(model);
  const bool skewed = so->skew != 0 && skew != nullptr;
  double* e = job->errdraws;
  const double w = rfxerrmixdraw(job);
  if (ombismissing(w)) return 1;
  const auto c = static_cast<int32_t>(w);
  const double s = c >= 1 && c <= k ? std::sqrt(so->mixvars[c - 1]) : 1.0;
  for (int32_t i = 0; i < d; ++i) {
    e[i] *= s;
    if (skewed) e[i] += skew[i] * s * s;
  }
  double total = 0.0;
  for (int32_t m = 0; m < k; ++m) {
    rec->componentsd[m] = std::sqrt(so->mixvars[m]);
    total += so->mixprobs[m];
  }
  if (!(total > 0.0)) return 1;
  for (int32_t i = 0; i < d; ++i) {
    double cdf = 0.0;
    for (int32_t m = 0; m < k; ++m) {
      rec->componentmean[m] = skewed ? skew[i] * so->mixvars[m] : 0.0;
      cdf += so->mixprobs[m] * simnormcdf((e[i] - rec->componentmean[m]) / rec->componentsd[m]);
    }
    e[i] = cdf / total;
  }
  return 0;
}

}  // namespace

double rfxerrmixdraw(SimJob* job) {
  const OmbSolveOptions* so = job->model->solveopts;
  ErrKindRecord* rec = recordof(job);
  if (rec == nullptr || rec->stream == nullptr) return ombmissing();
  if (so->errorkind[0] == 't') return rec->stream->variates.chisq(rec->stream, so->kindparm);
  if (so->errorkind[6] == 'M') return rec->stream->variates.table(rec->stream, so->mixcount, so->mixprobs);
  return ombmissing();
}

int32_t simerrmixture(SimJob* job) {
  OmbModel* model = job->model;
  const OmbSolveOptions* so = model->solveopts;
  ErrKindRecord* rec = recordof(job);
  if (rec == nullptr || rec->stream == nullptr) return 1;
  if (so->errorkind[0] != 't') return so->errorkind[6] == 'M' ? normalmixture(job, rec) : 1;
  const int32_t d = fstsdim(model);
  const double* skew = fstsscale(model);
  const bool skewed = so->skew != 0 && skew != nullptr;
  double* e = job->errdraws;
  const double nu = so->kindparm;

  // ---- one chi-square divisor per observation: e / sqrt(w / nu) is t
  const double w = rfxerrmixdraw(job);
  if (ombismissing(w) || !(w > 0.0)) return 1;
  const double s = std::sqrt(nu / w);
  for (int32_t i = 0; i < d; ++i) {
    e[i] *= s;
    if (skewed) e[i] += skew[i] * s;
  }
  // ---- each component to a uniform by its (noncentral) t CDF
  for (int32_t i = 0; i < d; ++i) {
    double r = 0.0;
    if (prbtcdf(e[i], nu, skewed ? skew[i] : 0.0, &r) != 0 || ombismissing(r)) return 1;
    e[i] = r;
  }
  return 0;
}

void simerrkindrelease(OmbModel* model) {
  SimSolveBlock* block = simblockof(model);
  if (block == nullptr || block->jobs == nullptr) return;
  for (int32_t j = 0; j < block->jobcount; ++j) {
    auto* job = static_cast<SimJob*>(block->jobs[j]);
    ErrKindRecord* rec = job != nullptr ? recordof(job) : nullptr;
    if (rec == nullptr || rec->copula == nullptr || rec->copula->simulator == nullptr) continue;
    auto* sim = static_cast<ZvCopulaSim*>(rec->copula->simulator);
    rec->copula->simulator = nullptr;
    if (sim->release != nullptr) sim->release(sim);
  }
}

}  // namespace omb
