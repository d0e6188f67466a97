// The constrained solve's record of one job and the accessor of its result
// values, which the OUT= set-up of the output layer reads.
#pragma once

#include <cstdint>

#include "omb_model.h"
#include "omb_sim.h"

namespace omb {

struct OptVexoObject;

struct SimCsoJob {
  OptVexoObject* object;
  void* worker[1];           // handed back to the callbacks: the job
  double* start;             // nvars
  double** conaddr;          // ncons: each row's value in the job's instance
  double* result;            // the residuals at the solution
  // FORECAST: per variable and per equation, 1 where the observation's
  // actual value fixes the variable (and so its equation); set per
  // observation
  uint8_t* fixedvar;
  uint8_t* fixedeq;
  int32_t fixedcount;
};

// A job's result values (the equations' residuals at the solution, one per
// solved variable), or null without a constrained solve.  Inline: the OUT=
// set-up binds its VIOL rows to them without linking the solver.
inline const double* simjobsolvevals(OmbModel* model, int32_t k) {
  SimJob* job = simjobof(model->solveblock, k);
  const auto* cj = job != nullptr ? static_cast<const SimCsoJob*>(job->csoobject) : nullptr;
  return cj != nullptr ? cj->result : nullptr;
}

}  // namespace omb
