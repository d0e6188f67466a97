// Estimation set-up, degrees of freedom and lead-in: the smallest number of
// observations and the observations the lags of the program take.
#include <algorithm>
#include <cmath>

#include "fit/fitsetupsteps.h"
#include "frame/ode.h"

namespace omb {

using namespace setup;

void fitsetupdf(OmbThreadCtx* ctx, int32_t maxprivate, double maxweight) {
  Ctx c(ctx);
  ZvProgram* p = c.p;
  const int64_t d = ctx->vardef[0] == 'D' ? static_cast<int64_t>(std::ceil(maxweight)) : maxprivate;
  ctx->minobs = std::max<int64_t>(d, static_cast<int64_t>(ctx->instlist.count) + 1);
  // The first observation of a series of differential equations holds the
  // states at their values there, which no parameter moves: a fit of states
  // needs an observation beyond it for each parameter.
  if (const OmbOdeModel* ode = odeof(ctx); ode != nullptr && ode->Y.count > 0)
    ctx->minobs = std::max<int64_t>(ctx->minobs, static_cast<int64_t>(maxprivate) + 1);
  c.r->programlag = static_cast<int32_t>(p->query(p, 'l'));
  c.r->leadinexec = static_cast<int32_t>(p->query(p, 'x'));
  c.r->queryg = static_cast<int32_t>(p->query(p, 'g'));
  if (c.r->leadingiven != 0) {
    c.r->leadin = c.r->leadinvalue;
  } else if (c.r->leadinfromlag != 0) {
    c.r->leadin = c.r->programlag;
  } else {
    int32_t lag1 = 0, lag2 = 0, hl1 = 0, hl2 = 0;
    p->largestlag(p, zl(&ctx->problems[kProbMain].resfns), &lag1, &lag2);
    if (ctx->problems[kProbVariance].vars.count != 0)
      p->largestlag(p, zl(&ctx->problems[kProbVariance].vars), &hl1, &hl2);
    c.r->leadin = std::max(lag1, hl1);
  }
}

}  // namespace omb
