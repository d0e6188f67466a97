// The variate table of a stream: preparing a caller-allocated stream and the
// reset of the set-up caches that every reseed performs.
#include <cstring>

#include "rng/variates/variates.h"

namespace omb {

namespace zvnr {

void resetvariatecaches(ZvnrStream* s) {
  constexpr double kNotAKey = -3.141592653589793;  // no parameter equals -pi
  s->cache.gammaShape = kNotAKey;
  s->cache.binomP = kNotAKey;
  s->cache.poissonMean = kNotAKey;
  s->cache.binomN = -2147483647;
  s->cache.normalPending = 0;
}

namespace {

// Array entry k: exactly what `count` calls of scalar entry k give; its
// status says whether any of them gave up.
template <auto Scalar, class... Args>
int32_t fill(ZvnrStream* s, Args... args) {
  if (s->output == nullptr || s->count < 1) return 1;
  const uint64_t gaveup_before = s->gaveUp;
  for (int64_t i = 0; i < s->count; ++i) s->output[i] = Scalar(s, args...);
  return s->gaveUp != gaveup_before ? kZvnrArrayGaveUp : 0;
}

}  // namespace

void installvariates(ZvnrStream* s) {
  ZvnrVariates& v = s->variates;
  v.bernoulli = vbernoulli;
  v.beta = vbeta;
  v.binomial = vbinomial;
  v.cauchy = vcauchy;
  v.chisq = vchisq;
  v.erlang = verlang;
  v.expo = vexpo;
  v.fdist = vfdist;
  v.gamma = vgamma;
  v.geometric = vgeometric;
  v.hyper = vhyper;
  v.lognormal = vlognormal;
  v.negbin = vnegbin;
  v.normal = vnormal;
  v.poisson = vpoisson;
  v.table = vtable;
  v.tdist = vtdist;
  v.triangular = vtriangular;
  v.uniform = vuniform;
  v.weibull = vweibull;
  v.bernoulliv = fill<vbernoulli, double>;
  v.betav = fill<vbeta, double, double>;
  v.binomialv = fill<vbinomial, int32_t, double>;
  v.cauchyv = fill<vcauchy>;
  v.chisqv = fill<vchisq, double>;
  v.erlangv = fill<verlang, int32_t>;
  v.expov = fill<vexpo>;
  v.fdistv = fill<vfdist, double, double>;
  v.gammav = fill<vgamma, double>;
  v.geometricv = fill<vgeometric, double>;
  v.hyperv = fill<vhyper, int32_t, int32_t, int32_t>;
  v.lognormalv = fill<vlognormal>;
  v.negbinv = fill<vnegbin, double, double>;
  v.normalv = fill<vnormal>;
  v.poissonv = fill<vpoisson, double>;
  v.tablev = fill<vtable, int32_t, const double*>;
  v.tdistv = fill<vtdist, double>;
  v.triangularv = fill<vtriangular, double>;
  v.uniformv = fill<vuniform>;
  v.weibullv = fill<vweibull, double, double>;
}

}  // namespace zvnr

int32_t zvnrstreaminit(ZvnrStream* s) {
  if (s == nullptr) return 1;
  s->method = &s->embeddedMethod;
  s->state = s->stateBuffer;
  zvnropen(s);
  zvnr::installvariates(s);
  return s->ready ? 0 : 1;
}

}  // namespace omb
