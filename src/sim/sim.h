// Simulation, equation solving and ODE integration: what other subsystems
// may call.
#pragma once

#include <cstdint>

#include "omb_thread.h"

namespace omb {

struct OmbModel;

// The simulation job of one task.  It begins with the fields the frame
// writes (SimJobHead); the fields below are the leading ones of the job
// record, in their fixed order, up to the FORECAST flag.
struct SimJob : SimJobHead {
  int32_t* eqfixed;      // per equation: -1 when an actual value fixes its variable
  int32_t* varfixed;     // per variable: -1 when an actual value fixes it
  double** valueaddr;    // per variable: its value in the job's program instance
  double** eqresidaddr;  // per equation: its residual value
  double** predaddr;     // per variable: its PRED. value, or null
  double** residaddr;    // per variable: its RESID. value
  double* outresid;      // per variable: actual minus solved value
  double* residcopy;     // residuals of the last evaluation
  double* prevvalues;    // variable values of the last evaluation
  double* ownresid;      // RESID. slots of variables without a RESID. symbol
  double* newtondir;     // the Newton direction
  double* basepoint;     // start point of the step search
  double* residsaved;    // residuals before drawn errors were added
  double** actualaddr;   // per variable: its ACTUAL. data value
  uint32_t forecast;     // 1 FORECAST, 0 SIMULATE
};

// Fills the automatic variables of task k (observation number, iteration
// counters, observation counts, weight, method and mode texts) in its task
// record and copies every registered special variable into the task's
// program instance.
void simautovars(OmbModel* model, int64_t k);

// Sets _WEIGHT_ to 1 and _SIMITER_ to draw + 1 for task k and copies both
// into the task's program instance.
void simsetsimiter(OmbModel* model, int64_t k, int64_t draw);

// Sets _OBS_ and _LAG_ of task k from its observation and lag counters and
// copies both into the task's program instance.
void simsetobslag(OmbModel* model, int64_t k);

}  // namespace omb
