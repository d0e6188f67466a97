// Private to the estimation stage: the routines of the observation passes,
// of the estimation statistics, of the output layer and of random effects
// that the stage and its numerics call.  Each has a weak default in
// fitstageweak.cpp that reports "not available" (message 0x863fcc52 with the
// routine's name) and returns failure, so a run that reaches a routine not
// linked in ends with a message instead of a crash.
#pragma once

#include <cstdint>

#include "omb_thread.h"

namespace omb {

struct OmbModel;

// Per-observation callback of a pass: (model, task index).
using FitPassCallback = int64_t (*)(OmbModel* model, int64_t task);

// ---- observation passes ----
uint32_t fitpass(OmbThreadCtx* ctx, int64_t mode, FitPassCallback callback);
uint32_t fitpassnoout(OmbThreadCtx* ctx, int64_t mode, FitPassCallback callback);
int64_t fitaccum(OmbModel* model, int64_t task);
void fitpassbegin(void* ctx, FitObsCallback callback, int64_t mode);
int64_t fittaskloop(OmbModel* model, int64_t mode, FitObsCallback callback, int64_t task);
void fitpassend(void* ctx);
int32_t fitprogexec(OmbModel* model, int64_t task);
int32_t fitprogexeccode(OmbModel* model, int64_t task, int32_t code);

// ---- FIML ----
int32_t fitfimlobjective(OmbThreadCtx* ctx);
int32_t fitfimlgradient(OmbThreadCtx* ctx);
void fitfimlcovc(OmbThreadCtx* ctx);
void fitfimlcovg(OmbThreadCtx* ctx);
void fitfimlcovh(OmbThreadCtx* ctx);

// ---- estimation statistics ----
void fststagereset(OmbThreadCtx* ctx);
void fstsaveparms(OmbThreadCtx* ctx, double* s);
void fstsestimate(OmbThreadCtx* ctx, int32_t mode, double* s);
void fstsinverse(OmbThreadCtx* ctx, double* s, uint32_t single, uint32_t flag);
double* fstsmatrix(OmbModel* model);
int32_t fstsdim(OmbModel* model);
void fstcovparms(OmbThreadCtx* ctx);
void fstassemblegh(OmbThreadCtx* ctx);
void fststderr(OmbThreadCtx* ctx);
int32_t fstnobscheck(OmbThreadCtx* ctx);
void fstinstallvdata(OmbThreadCtx* ctx);
void fstwriteoutvrows(OmbThreadCtx* ctx);
void fstoutestrow(OmbThreadCtx* ctx);
void fstestoutrows(OmbThreadCtx* ctx);
void fsttestoutrows(OmbThreadCtx* ctx);
void fstlikpass(OmbThreadCtx* ctx);
void fstbindparmlist(OmbThreadCtx* ctx, FitProblem* problem, int32_t slot);
void ombvardefscale(OmbThreadCtx* ctx);

// ---- output ----
void outconvstatus(OmbThreadCtx* ctx, const char* name);
void outcollin(OmbThreadCtx* ctx, const char* name);
void outestimate(OmbThreadCtx* ctx, const char* name);
void outparmrecords(OmbThreadCtx* ctx, const char* name);
void outestcov(OmbThreadCtx* ctx, void* dataset, const double* packed);
void outplotopen(OmbThreadCtx* ctx);
void outplotheader(OmbThreadCtx* ctx);
void outplotitem(OmbThreadCtx* ctx, const char* name);
void outstagelabel(OmbThreadCtx* ctx, const char* name);
void outiterhist(OmbThreadCtx* ctx);
void outtablerow(void* row);
void outdsclose(void* dataset);

// ---- random effects ----
int32_t ombreobjpass(OmbThreadCtx* ctx);
int32_t ombregradpass(OmbThreadCtx* ctx);
void rfxpassbegin(void* ctx, FitObsCallback callback, int64_t mode);
int64_t rfxtaskbody(OmbModel* model, int64_t mode, FitObsCallback callback, int64_t task);
void rfxpassend(void* ctx);
int32_t rfxrestrictpsd(OmbThreadCtx* ctx);

// ---- optimizer back end (built-in) ----
void optbisethook(OmbThreadCtx* ctx);
void optbiclearhook(OmbThreadCtx* ctx);



}  // namespace omb

namespace omb {
// The random-effects parameter list of the context's random-effects record
// (a program list), or null without random effects.
const FitSymList* rfxparmlist(OmbThreadCtx* ctx);
}  // namespace omb
