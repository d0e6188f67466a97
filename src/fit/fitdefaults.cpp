// Defaults of the estimation options for one thread context.
#include <algorithm>
#include <cstring>

#include "fit/fit.h"
#include "frame/frame.h"
#include "omb_model.h"
#include "omb_options.h"

namespace omb {

namespace {

// Method flags, by position in the method options' flag bytes.
enum : int { kOls = 0, k2sls = 2, k3sls = 4, kSur = 6, kItols = 8, kIt2sls = 9, kIt3sls = 10, kItsur = 11,
             kGmm = 12, kItgmm = 13, kFiml = 14, kOtherInst = 15 };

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
  for (int k : {kOls, k2sls, k3sls, kSur, kItols, kIt2sls, kIt3sls, kItsur, kGmm, kItgmm, kFiml, kOtherInst})
    any = any || m[k] != 0;
  if (!any && ctx->likelihood == 0) {
    if (o->ndraw != 0)
      m[kGmm] = 1;
    else if (inst)
      m[k2sls] = 1;
    else
      m[kOls] = 1;
  }
  const bool instmethod = m[k2sls] || m[k3sls] || m[kIt2sls] || m[kIt3sls] || m[kGmm] || m[kItgmm] ||
                          m[kOtherInst] || outv || (m[kFiml] && inst);
  ctx->instrumental = instmethod ? 1 : 0;
  if (!instmethod && inst) {
    ombmsg(model->msgs, 3, kFitMsgInstIgnored);
    ++model->runopts->warncount;
  }
}

}  // namespace omb
