// Defaults of the estimation options for one thread context.
#include <algorithm>
#include <cstring>

#include "fit/fit.h"
#include "frame/frame.h"
#include "omb_model.h"
#include "omb_options.h"

namespace omb {

namespace {

bool nonempty(const void* list) { return list != nullptr && static_cast<const FitSymList*>(list)->count != 0; }

}  // namespace

void fitoptdefaults(OmbThreadCtx* ctx) {
  OmbRunOptions* r = ctx->model->runopts;
  OmbMethodOptions* o = ctx->model->methodopts;
  if (!(r->singulartol > 0.0))
    r->singulartol = 1e-12;
  else
    r->singulartol = std::max(r->singulartol, 1.110223024625157e-16);
  if (r->reportlimit < 1) r->reportlimit = 50;
  if (o->maxiter < 0) o->maxiter = 100;
  if (o->maxsubit < 1) o->maxsubit = 30;
  if (o->gridmaxiter < 0) o->gridmaxiter = 0;
  if (!(o->convcrit > 0.0)) o->convcrit = 0.001;
  if (o->sconvcrit > 0.0)
    o->sconvgiven = 1;
  else
    o->sconvcrit = o->convcrit;
  if (o->optmethod == 0) o->optmethod = 'G';
  if (o->vardef[0] == 0) std::memcpy(o->vardef, "DF      ", 8);
  std::memcpy(ctx->vardef, o->vardef, 8);
  ctx->tolerance = std::clamp(r->singulartol, 1.491668147e-154, 0.0001);
}

void fitmethoddefault(OmbThreadCtx* ctx, bool outv) {
  OmbModel* model = ctx->model;
  OmbMethodOptions* o = model->methodopts;
  uint8_t* m = o->methods;
  const bool inst = nonempty(o->instlista) || nonempty(o->instlistb) || o->exoginst != 0;
  bool any = false;
  for (int k : {kMethodOls, kMethod2sls, kMethod3sls, kMethodSur, kMethodItols, kMethodIt2sls, kMethodIt3sls,
                kMethodItsur, kMethodGmm, kMethodItgmm, kMethodFiml, kMethodOtherInst})
    any = any || m[k] != 0;
  if (!any && ctx->likelihood == 0) {
    if (o->ndraw != 0)
      m[kMethodGmm] = 1;
    else if (inst)
      m[kMethod2sls] = 1;
    else
      m[kMethodOls] = 1;
  }
  const bool instmethod = m[kMethod2sls] || m[kMethod3sls] || m[kMethodIt2sls] || m[kMethodIt3sls] || m[kMethodGmm] ||
                          m[kMethodItgmm] || m[kMethodOtherInst] || (m[kMethodFiml] && inst);
  // OUTV= and VDATA= need the instruments of the moments, but they only
  // write or read V: the stages, their instruments table and the warning
  // below are those of the fit without them.
  ctx->instrumental = instmethod ? 1 : outv ? 2 : 0;
  if (!instmethod && inst) {
    ombmsg(model->msgs, kZvLevelWarning, kFitMsgInstIgnored);
    ++model->runopts->warncount;
  }
}

}  // namespace omb
