// Confidence intervals of the parameters: the record that the Wald and the
// profile-likelihood intervals are computed in, and the routines of the
// profile search.
#pragma once

#include <cstdint>

#include "omb_thread.h"
#include "opt/opt.h"
#include "fitstat/outrecords.h"

namespace omb {

// One interval computation, from the thread context's pool (zero-filled).
// `list` is what the interval table prints (its work pointer is the record);
// `ivl` is what the optimizer back end reads while the record is the
// context's active interval record: the current parameter vector, the
// profiled index, its fixed value and the indicator coefficients (1.0 at the
// profiled parameter, else 0.0).
struct FstCiRecord {
  FstCiList list;         // count P, alpha after clamping, P entries in parameter order
  OptInterval ivl;        // count P, vector, profiled index, trial value, indicator
  int32_t leastsq;        // the stage is "OLS" or "2SLS": the F-type level
  double base;            // objective at the estimates
  double target;          // base raised by the threshold
  double trial;           // current value of the profiled parameter
  double deriv;           // slope of the difference in the trial value at the last evaluation
  double* upvec;          // parameter vectors at the bracket's upper and lower ends
  double* lowvec;
  double* grad;           // gradient of the last evaluation (P + 1)
  double diff;            // target minus objective at the last evaluation
  double tolerance;       // (target - base) x relative tolerance
  double reltol;          // relative tolerance (1e-8 unless the options give one)
  int32_t nobs;           // observations used by the stage
  int32_t maxiter;        // root-finder iteration limit (100 unless the options give one)
  OmbThreadCtx* ctx;      // owner
};

// Up to two interval lists of the converged stage of ctx: the Wald list when
// the method options ask for Wald intervals, the profile-likelihood list when
// they ask for those and the search could run (null otherwise).  Both live in
// the context's pool.  Parameters, S, its inverse, the covariance of the
// estimates, the objective and VARDEF= are as they were on return.  An
// allocation failure or a back end without profile sub-problems raises the
// run's error flag and gives no profile list.  Runs on the context's thread.
void fstprofileci(OmbThreadCtx* ctx, FstCiList** first, FstCiList** second);
// Fills the profile record's bounds (the entries' starting bounds are the
// Wald ends); the profile sub-problem is open.  0.
int32_t fstprofsearch(OmbThreadCtx* ctx, FstCiRecord* rec);
// Root of the difference between a < b with da, db of opposite signs, by
// safeguarded Newton steps from the last evaluation of `rec`; the missing
// value when an evaluation fails or the iteration limit is used up.  The
// record's upper- and lower-end vectors hold the parameters at b and a.
double fstprofroot(double (*eval)(FstCiRecord*, double), FstCiRecord* rec, double a, double da, double b, double db,
                   double tolerance, int32_t maxiter);
// target - objective with the profiled parameter held at value and the
// others re-optimised (missing when that fails); stores the trial, the
// difference, the slope and the re-optimised vector in the record.
double fstprofdiff(FstCiRecord* rec, double value);

}  // namespace omb
