// Private to the estimation stage: the routines of the observation passes,
// of the estimation statistics, of the output layer and of random effects
// that the stage and its numerics call.
#pragma once

#include <cstdint>

#include "fit/fitfiml.h"
#include "fit/fitpass.h"
#include "fitstat/fitstat.h"
#include "omb_thread.h"
#include "opt/opt.h"
#include "out/out.h"
#include "out/outest.h"
#include "rfx/rfxrecord.h"

namespace omb {

struct OmbModel;

// ---- estimation statistics ----
void fstestoutrows(OmbThreadCtx* ctx);
void fsttestoutrows(OmbThreadCtx* ctx);

// ---- output ----
void outconvstatus(OmbThreadCtx* ctx, const char* name);

// ---- random effects ----
int32_t ombreobjpass(OmbThreadCtx* ctx);
int32_t ombregradpass(OmbThreadCtx* ctx);
// The random-effects parameter list of the context's random-effects record
// (a program list), or null without random effects.
const FitSymList* rfxparmlist(OmbThreadCtx* ctx);
// Closes the inner optimizer tables of the context's random-effects work
// areas (EBESOPT); nothing without them.
void rfxinnerclose(OmbThreadCtx* ctx);

}  // namespace omb
