// What the files of the solving engine share among themselves: the solve
// block's derived counts, the statistics row, message numbers and limits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "frame/model.h"
#include "omb_fpe.h"
#include "omb_model.h"
#include "omb_options.h"
#include "omb_sim.h"
#include "zvprogram.h"

namespace omb {

inline constexpr uint64_t kSimStatsTag = 3157;

// Limits of solved values: beyond the first a value is invalid, beyond the
// second a starting value is not taken; Newton updates are clamped at the
// cube root of the largest double.
inline constexpr double kSimValueLimit = 1.3407807929943e154;
inline constexpr double kSimWeightLimit = 1.3407807929942597e152;
inline constexpr double kSimClampBound = 5.643803094122288e102;
inline constexpr double kSimNormOffset = 1e-6;
inline constexpr double kSimStartValue = 0.0001;

// Failure reasons of an observation.
inline constexpr uint32_t kSimFailMissing = 1;
inline constexpr uint32_t kSimFailReported = 10;
inline constexpr uint32_t kSimFailHard = 101;
inline constexpr uint32_t kSimFailNoEquation = 200;
inline constexpr uint32_t kSimFailSingular = 201;
inline constexpr uint32_t kSimFailInfeasible = 11;  // the bounds and restrictions are not met

// Symbol marks of the set-up (fourth flag byte of a symbol).
// The symbols' flag byte that holds the solve set-up's scratch marks.
inline constexpr int kSimMarkByte = 3;
inline constexpr uint8_t kSimMarkListed = 0x80;
inline constexpr uint8_t kSimMarkHasEq = 0x40;
inline constexpr uint8_t kSimMarkGeneral = 0x20;
inline constexpr uint8_t kSimMarkPreferred = 0x10;
inline constexpr uint8_t kSimMarkInEqList = 0x08;
// On an equation symbol: the integration determines its variable, and its
// residual is the constant 0.
inline constexpr uint8_t kSimMarkOdeEq = 0x10;
// The program's flags read by the set-up.
inline constexpr uint8_t kSimEquationFlag = 0x80;    // first flag byte: assigned by the program
inline constexpr uint8_t kSimNormalizedFlag = 0x10;  // third flag byte

// Messages of the run, the set-up and the lists.
inline constexpr uint32_t kSimMsgNoObs = 0x863fcbaeu;
inline constexpr uint32_t kSimMsgStructWarn = 0x863fcb46u;
inline constexpr uint32_t kSimMsgNoRandomness = 0x863fc826u;
inline constexpr uint32_t kSimMsgOdeSetup = 0x863fcac0u;       // %g: the restart time
inline constexpr uint32_t kSimMsgSeidelAsJacobi = 0x863fc957u;
inline constexpr uint32_t kSimMsgStaticHorizon = 0x863fca11u;
inline constexpr uint32_t kSimMsgHorizonConflict = 0x863fca12u;
inline constexpr uint32_t kSimMsgNoLagsStart = 0x863fc8b5u;
inline constexpr uint32_t kSimMsgNoLagsStatic = 0x863fc8b6u;
inline constexpr uint32_t kSimMsgNoLagsHorizon = 0x863fca10u;
inline constexpr uint32_t kSimMsgNoLagsStartOde = 0x863fcff0u;
inline constexpr uint32_t kSimMsgNoLagsHorizonOde = 0x863fcff1u;
inline constexpr uint32_t kSimMsgOdeSweep = 0x863fcff2u;
inline constexpr uint32_t kSimMsgSeidelForecast = 0x863fcff3u;
// The words that name the model inside a sentence, shared with FIML's
// singular-Jacobian messages.
inline constexpr uint32_t kSimMsgNoLagsText = 0x863fca69u;
inline constexpr uint32_t kSimMsgNoLagsTextAlt = 0x863fca68u;
inline constexpr uint32_t kSimMsgNoVariables = 0x863fc829u;
inline constexpr uint32_t kSimMsgNotNormalized = 0x863fc82bu;
inline constexpr uint32_t kSimMsgNotNormalizedCount = 0x863fc9bfu;
inline constexpr uint32_t kSimMsgNoEquationSym = 0x863fc82cu;
inline constexpr uint32_t kSimMsgEqNotVariable = 0x863fc82du;
inline constexpr uint32_t kSimMsgEqNotNumeric = 0x863fc82eu;
inline constexpr uint32_t kSimMsgEqParameter = 0x863fc82fu;
inline constexpr uint32_t kSimMsgEqNeverSet = 0x863fc830u;
inline constexpr uint32_t kSimMsgNotVariable = 0x863fc831u;
inline constexpr uint32_t kSimMsgNotNumeric = 0x863fc832u;
inline constexpr uint32_t kSimMsgNoDependence = 0x863fc833u;
inline constexpr uint32_t kSimMsgEqNoVariable = 0x863fc834u;
inline constexpr uint32_t kSimMsgNotModelVar = 0x863fc875u;
inline constexpr uint32_t kSimMsgEqBadKind = 0x863fca4eu;
inline constexpr uint32_t kSimMsgNoDiagonal = 0x863fca67u;

// Messages of the observation solution.
inline constexpr uint32_t kSimMsgMissingRep = 0x863fc9d3u;
inline constexpr uint32_t kSimMsgMissing = 0x863fc827u;
inline constexpr uint32_t kSimMsgMissingNoExec = 0x863fc9f2u;
inline constexpr uint32_t kSimMsgNotConverged = 0x863fc828u;
inline constexpr uint32_t kSimMsgInfeasible = 0x863fcb3bu;
inline constexpr uint32_t kSimMsgNotConvergedRep = 0x863fc9d4u;
// Warning after the jobs: replications kept with observations not solved.
inline constexpr uint32_t kSimMsgFailedReps = 0x863fce41u;  // %lld failed, %lld replications
inline constexpr uint32_t kSimMsgChainFailed = 0x863fc868u; // %lld after, %lld observation, %hs replication
inline constexpr uint32_t kSimMsgRepeated = 0x863fce42u;    // %lld more observations
inline constexpr uint32_t kSimMsgFixedNoEquation = 0x863fc858u;
inline constexpr uint32_t kSimMsgFixedMissing = 0x863fc859u;
inline constexpr uint32_t kSimMsgFixedTooLarge = 0x863fc85au;
inline constexpr uint32_t kSimMsgDerivTooLarge = 0x863fc85bu;
inline constexpr uint32_t kSimMsgSingular = 0x863fc85du;
inline constexpr uint32_t kSimMsgSingularHint = 0x863fc968u;
inline constexpr uint32_t kSimMsgDerivMissing = 0x863fca79u;
inline constexpr uint32_t kSimMsgErrInvalid = 0x863fcb89u;
// %hs: the copula's name, %g: its parameter
inline constexpr uint32_t kSimMsgCopulaFailed = 0x863fcf84u;
inline constexpr uint32_t kSimMsgHInvalid = 0x863fcb1au;
inline constexpr uint32_t kSimMsgOnePassSimultaneous = 0x863fcb47u;  // %hs names, %lld observation
inline constexpr uint32_t kSimMsgOnePassNoStart = 0x863fcb48u;       // %hs names, %lld observation
inline constexpr uint32_t kSimMsgOnePassNoData = 0x863fcb49u;        // %hs names, %lld observation

// The solve block of a model and the job of task k (k in range).
inline SimSolveBlock* simblockof(const OmbModel* model) { return simblock(model->solveblock); }
inline int32_t simnvars(const SimSolveBlock* block) { return static_cast<int32_t>(block->varlist.count); }
inline int32_t simneqs(const SimSolveBlock* block) { return static_cast<int32_t>(block->eqlist.count); }
inline ZvProgram* simprogram(const OmbModel* model) { return static_cast<ZvProgram*>(model->program); }
inline ZvMessages* simmsgs(const OmbModel* model) { return static_cast<ZvMessages*>(model->msgs); }
// Whether the integration determines equation e's variable.  Such an
// equation's residual is bound to the program's constant 0, which every
// statement reading a literal 0 shares: it is read, never written.
inline bool simintegratedeq(const SimSolveBlock* block, int32_t e) {
  return (block->eqlist.items[e]->flags[kSimMarkByte] & kSimMarkOdeEq) != 0;
}

// Whether the integration determines solved variable i (a state solved for
// itself): its own equation is a differential one.
inline bool simintegratedvar(const SimSolveBlock* block, int32_t i) {
  return block->vareq != nullptr && block->vareq[i] >= 0 && simintegratedeq(block, block->vareq[i]);
}

// The equation a FORECAST takes out of the system with solved variable i
// when its data fix it: the equation the structure analysis matched to the
// variable when it made that assignment (a model with an equation in
// general form), else the variable's own equation (-1 none).
inline int32_t simfixedeq(const SimSolveBlock* block, int32_t i) {
  if (block->varmatcheq != nullptr) return block->varmatcheq[i];
  return block->vareq != nullptr ? block->vareq[i] : -1;
}

// The option defaults and conflicts of a solve run (with their warnings):
// CONVERGE=, the singularity tolerance, the message limit, the method
// (NEWTON by default; SEIDEL with replications drawn from SDATA= becomes
// JACOBI), NAHEAD= against STATIC and its conflicting option, the iteration
// and step-search limits.
void simsolvedefaults(OmbModel* model);
// Set-up of a solve run (defaults, jobs, lists, Jacobian pattern, solver
// objects, bindings, lead-in); failures raise the run's error flag.
void simsolvesetup(OmbModel* model);
// Gives back what the set-up took outside the solve pool: each job's solver
// object (its back end keeps a pool of its own), the Jacobian pattern, and
// the variable, equation, H. and run-list copies, which are the program's
// lists.  Call while the program is open and before the solve pool goes.
// Safe after a set-up that stopped anywhere, and idempotent: what it frees
// it clears.
void simsetuprelease(OmbModel* model);
// The solved-variable and equation lists with their index maps.
void simbuildlists(OmbModel* model);
// Builds the Jacobian pattern of the equations in the solved variables: 1
// built, 0 the request failed.
int32_t simjacpattern(OmbModel* model);

// Evaluation of the model at the job's current values (first: the first
// evaluation of the observation) and the step search's objective.
void simevalobs(SimJob* job, int32_t first);
double simlsobjective(void* job);
// One Newton direction: 0 computed, 1 singular Jacobian, 99 a failure that
// ends the task's loop.
int32_t simnewtonstep(SimJob* job);
// The names of the solved variables whose flag is set, blank-separated,
// cut short past the length a message insert takes.
std::string simvarnames(const SimSolveBlock* block, const std::vector<char>& flagged);

// The observation that a message of the observation the task solves names:
// under RANGE (the run reads a copy of the rows in range) the data set's
// observation of the row it runs, as the notes of the program name it;
// else the task's count.
inline long long simobsname(const OmbTaskRec* task) {
  const int64_t place = ombfprowmapped() ? ombfprowobservation(0) : 0;
  return static_cast<long long>(place > 0 ? ombfpdataobs(place) : task->obscount);
}

// A failure message that depends on the job's budget: issued only while the
// budget is at least 2, which it then lowers.
bool simbudget(SimJob* job);

// The end of a run of failed observations of the dynamic phase: the error
// that counts the observations after the first (which reported itself),
// then nothing is pending.
void simchainend(SimJob* job);
// The end of a run of failures reported by one message: the error that
// counts the failures after the first.
void simrepeatend(SimJob* job);

}  // namespace omb
