// Observation passes: the hook tables through which the pass floor reaches
// the floors above it, one table per mode of observation work, each filled
// by the floor that owns the mode when it sets up a run:
//
//   * PassFitHooks, estimation (the estimation stage, fitpasshooksinstall):
//     the accumulation modes the stage keeps, the likelihood objectives, the
//     variance-model parts, the statistics of the covariance step and the
//     automatic variables;
//   * PassSolveHooks, solving (simulation, simpasshooksinstall): the solve
//     job's share of the task start, the observation reset and the
//     observation loop, with the solution and OUT= rows of a solved
//     observation;
//   * PassRfxHooks, the random-effects inner step (random effects,
//     rfxpasshooksinstall): the observation of the inner and quadrature
//     modes and the objective and gradient passes;
//   * PassOutHooks, the OUT= rows of an estimation's statistics pass
//     (output, outpasshooksinstall).
//
// A table is a constant record of the owning floor; installing it publishes
// its address (the same address every time, from any thread).  The pass
// reads the table of the running mode at the point where it needs the
// mode's work; the work common to the modes (the automatic variables) is in
// the estimation and the solving tables both, and a run that neither
// estimates nor solves takes solving's.
#pragma once

#include <cstdint>

#include "omb_thread.h"

namespace omb {

struct OmbDataDesc;
struct OmbModel;
struct OmbObsCursor;

// Adds one span of doubles (base, count) to the block sums of a pass (see
// pass.h, the block sums); arg is the caller's.
using PassSpanFn = void (*)(void* arg, double* base, int64_t count);

// ---------------------------------------------------------------------------
// Estimation
// ---------------------------------------------------------------------------
struct PassFitHooks {
  // Accumulation of an accepted observation in the modes that the stage
  // keeps: 's' statistics, 'l' leverage, 'G' plot rows; the likelihood
  // modes 'g', 'p', 'P', 'f', 'h', 't' (1: the observation counts missing).
  void (*accumstats)(OmbSubTask* sub, const FitProblem* prob);
  void (*accumleverage)(OmbSubTask* sub, const FitProblem* prob);
  void (*accumplot)(OmbSubTask* sub, const FitProblem* prob);
  int32_t (*accumlik)(OmbSubTask* sub, uint32_t mode);
  // The sums of mode 't' (multivariate t errors) that a pass adds up block
  // by block, in their order.
  void (*mvtspans)(OmbThreadCtx* ctx, OmbSubTask* sub, PassSpanFn add, void* arg);
  // Objective and gradient of the likelihood methods.
  void (*likobjective)(OmbThreadCtx* ctx);
  int32_t (*fimlobjective)(OmbThreadCtx* ctx);
  int32_t (*fimlgradient)(OmbThreadCtx* ctx);
  // The variance model's run: its per-observation callback (mode 'v').
  FitObsCallback objpartobs;
  // The V-matrix pass, the restriction summary and the kernel bandwidth.
  void (*vmatpass)(OmbThreadCtx* ctx);
  void (*parmsummary)(OmbThreadCtx* ctx, double* weights, int32_t* counts, int32_t n, uint32_t use, uint32_t dep);
  double (*bandwidth)(OmbModel* model, int64_t n);
  // The statistics of the covariance step.
  void (*assemblegh)(OmbThreadCtx* ctx);
  void (*sestimate)(OmbThreadCtx* ctx, int32_t mode, double* out);
  void (*sinverse)(OmbThreadCtx* ctx, double* s, uint32_t diagonal, uint32_t flag);
  void (*vardefscale)(OmbThreadCtx* ctx);
  void (*covparms)(OmbThreadCtx* ctx);
  void (*saveparms)(OmbThreadCtx* ctx, double* s);
  // The automatic variables of a task start and of a draw, and one
  // observation of a task whose differential equations are integrated.
  void (*autovars)(OmbModel* model, int64_t k);
  void (*setsimiter)(OmbModel* model, int64_t k, int64_t draw);
  int64_t (*odeobs)(OmbModel* model, int64_t k);
};

// ---------------------------------------------------------------------------
// Solving
// ---------------------------------------------------------------------------
struct PassSolveHooks {
  // The work record of task k's differential equations (null: none), whose
  // value vector every execution of the program is handed and whose series
  // a task start begins.
  void* (*odework)(OmbModel* model, int64_t k);
  // Each observation's reset: the job's integration factor back to 0.
  void (*obsreset)(OmbModel* model, int64_t k);
  // The task start: the job's counters, mode and replication; then the
  // derivative level of the program's runs and the automatic variables.
  void (*taskstart)(OmbModel* model, int64_t k);
  uint32_t (*derivlevel)(const OmbModel* model);
  void (*autovars)(OmbModel* model, int64_t k);
  void (*setsimiter)(OmbModel* model, int64_t k, int64_t draw);
  // The observation count the loop starts from (the job's start offset).
  int64_t (*startoffset)(const OmbModel* model, int64_t k);
  // The horizon of an n-ahead solve: 1 when the loop is at it.
  int32_t (*athorizon)(const OmbModel* model, int64_t k);
  // Before each observation's execution: the job's error draws.
  void (*obsbegin)(OmbModel* model, int64_t k);
  // After the pass's callback on an observation that was not deleted: a
  // solved observation counts and writes its solution row, and the OUT=
  // rows of a pass in mode 's' (writer and its cursor wcur, or null).
  void (*obsdone)(OmbModel* model, int64_t k, int64_t mode, OmbObsCursor* in, OmbDataDesc* writer,
                  OmbObsCursor* wcur);
};

// ---------------------------------------------------------------------------
// The random-effects inner step
// ---------------------------------------------------------------------------
struct PassRfxHooks {
  // Modes 'm' (the inner optimization's observation) and 'q' (quadrature).
  void (*innerobs)(OmbSubTask* sub);
  void (*quadobs)(OmbSubTask* sub);
  // The objective and gradient passes of a random-effects stage.
  int32_t (*objpass)(OmbThreadCtx* ctx);
  int32_t (*gradpass)(OmbThreadCtx* ctx);
};

// ---------------------------------------------------------------------------
// OUT= rows
// ---------------------------------------------------------------------------
struct PassOutHooks {
  // The OUT= rows of observation `in` of task k into writer's cursor wcur.
  void (*obsrows)(OmbModel* model, int64_t k, OmbObsCursor* in, OmbDataDesc* writer, OmbObsCursor* wcur);
};

// Publishing and reading the tables.  A table not yet installed reads as
// null.
void passsetfithooks(const PassFitHooks* hooks);
void passsetsolvehooks(const PassSolveHooks* hooks);
void passsetrfxhooks(const PassRfxHooks* hooks);
void passsetouthooks(const PassOutHooks* hooks);
const PassFitHooks* passfithooks();
const PassSolveHooks* passsolvehooks();
const PassRfxHooks* passrfxhooks();
const PassOutHooks* passouthooks();

}  // namespace omb
