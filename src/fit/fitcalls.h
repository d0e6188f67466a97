// Estimation engine: the routines that the floors below it (statistics,
// output, random effects and solving) call by name: the stage driver and the
// V-matrix pass, the full-information Jacobian of an observation, and the
// residual tests of a finished stage.  It includes the pass floor's routines (pass/passcalls.h)
// for the files that call both.  (The optimizer table's wrappers fitopt* are
// on the optimizer's floor, opt/optwrap.h.)
//
// Declarations only: it includes nothing above the records and the frame
// (the records these routines take are in pass/fitrecords.h).
//
// Included by: pass fitstat out rfx sim
#pragma once

#include <cstdint>

#include "omb_thread.h"
#include "pass/passcalls.h"

namespace omb {

struct OmbModel;
struct OmbObsCursor;

// The V-matrix pass without OUT= rows (the passes themselves, program
// execution and the observation windows are in pass/passcalls.h).
void fitvmatpassnoout(OmbThreadCtx* ctx);

// ---------------------------------------------------------------------------
// The stage driver
// ---------------------------------------------------------------------------

// One method of a BY group's method sequence.
void fitstage(OmbThreadCtx* ctx, uint32_t code, uint32_t single, uint32_t iterated, const char* name,
              uint32_t print);

// ---------------------------------------------------------------------------
// Full-information Jacobian, residual tests and output information
// ---------------------------------------------------------------------------

// Loads the derivative values of the sub-task's current observation and
// factors: 0 factored; 1 missing or huge value, or singular (reported as the
// rules say); 99 solver failure (reported, error flag raised).
int32_t fitjacfactor(OmbSubTask* sub);

// log|det J| + n log|scale| of the sub-task's last factorization.
double fitjaclogdet(OmbSubTask* sub);

// gradient[i] -= trace(J^-1 dJ/dtheta_i) for every FIML parameter whose
// gradient element is not missing.  0, or 1 after a warning on a missing or
// huge derivative value (the terms of earlier parameters stay).
int32_t fitjacgrad(OmbSubTask* sub, double* gradient);

// HETERO, NORMAL, CHOW= and PCHOW= of the finished stage, in that order,
// each with its table.
void fstresidtests(OmbThreadCtx* ctx, const char* label);

}  // namespace omb
