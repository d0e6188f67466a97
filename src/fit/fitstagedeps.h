// Private to the estimation stage: the routines of the observation passes,
// of the estimation statistics, of the output layer and of random effects
// that the stage and its numerics call.
#pragma once

#include <cstdint>

#include "fit/fitpass.h"
#include "fitstat/fitstat.h"
#include "omb_thread.h"
#include "out/out.h"
#include "out/outest.h"

namespace omb {

struct OmbModel;

// ---- FIML ----
int32_t fitfimlobjective(OmbThreadCtx* ctx);
int32_t fitfimlgradient(OmbThreadCtx* ctx);
void fitfimlcovc(OmbThreadCtx* ctx);
void fitfimlcovg(OmbThreadCtx* ctx);
void fitfimlcovh(OmbThreadCtx* ctx);
void fitlikcovh(OmbThreadCtx* ctx, int32_t slot);

// ---- estimation statistics ----
int32_t fstnobscheck(OmbThreadCtx* ctx);
void fstinstallvdata(OmbThreadCtx* ctx);
void fstwriteoutvrows(OmbThreadCtx* ctx);
void fstoutestrow(OmbThreadCtx* ctx);
void fstestoutrows(OmbThreadCtx* ctx);
void fsttestoutrows(OmbThreadCtx* ctx);
void fstlikpass(OmbThreadCtx* ctx);

// ---- output ----
void outconvstatus(OmbThreadCtx* ctx, const char* name);
void outcollin(OmbThreadCtx* ctx, const char* name);
void outheterotest(OmbThreadCtx* ctx, int32_t rows, int32_t perequation, const char* qualifier);
void outnormtest(OmbThreadCtx* ctx, const char* qualifier);
void outestcov(OmbThreadCtx* ctx, void* dataset, const double* packed);
void outplotopen(OmbThreadCtx* ctx);
void outplotheader(OmbThreadCtx* ctx);
void outplotitem(OmbThreadCtx* ctx, const char* name);
void outplotclose(OmbThreadCtx* ctx);
void outplotrelease(OmbThreadCtx* ctx);
void outdsclose(void* dataset);

// ---- random effects ----
int32_t ombreobjpass(OmbThreadCtx* ctx);
int32_t ombregradpass(OmbThreadCtx* ctx);
int32_t rfxrestrictpsd(OmbThreadCtx* ctx);
// The random-effects parameter list of the context's random-effects record
// (a program list), or null without random effects.
const FitSymList* rfxparmlist(OmbThreadCtx* ctx);
// Closes the inner optimizer tables of the context's random-effects work
// areas (EBESOPT); nothing without them.
void rfxinnerclose(OmbThreadCtx* ctx);

// ---- optimizer back end (built-in) ----
void optbisethook(OmbThreadCtx* ctx);
void optbiclearhook(OmbThreadCtx* ctx);
void optbifirststep(OmbThreadCtx* ctx);

}  // namespace omb
