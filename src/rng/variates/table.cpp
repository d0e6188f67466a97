// The variate table of a stream: preparing a caller-allocated stream and the
// reset of the set-up caches that every reseed performs.
#include <cstring>

#include "rng/core/common.h"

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

void installvariates(ZvnrStream*) {}  // TEMP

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
