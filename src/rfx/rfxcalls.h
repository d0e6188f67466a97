// Random effects: the routines of the random-effects stage that the
// optimizer's inner optimizers and its covariance-restriction callback call
// by name on a problem's random-effects record (rfxwork.h).
//
// The optimizer sits below the random-effects stage; it includes this header
// for these declarations only.  It includes nothing above the records and
// the frame.
//
// Included by: opt
#pragma once

#include <cstdint>

#include "omb_thread.h"

namespace omb {

struct OmbModel;
struct OptPsdRecord;
struct RfxWork;

// Evaluates one subject (task index of its sub-task) at the random effects re,
// filling its subject matrix; 0 on success.
int32_t rfxinnerobj(OmbModel* model, int64_t task, const double* re);
// 1 when the problem's random-effects covariance must stay positive semidefinite.
int32_t rfxrestrictpsd(OmbThreadCtx* p);
// Rebuilds the random-effects covariance from the parameters and factors it;
// nonzero when it is not positive definite.
int32_t rfxcovrefresh(RfxWork* work, double* covparms);
// Work area k of the problem's random-effects record, or null.
RfxWork* rfxworkarea(OmbThreadCtx* p, int32_t k);

// Fills the record of the problem's covariance restriction; 0 on success.
int32_t rfxpsdrecord(OmbThreadCtx* p, OptPsdRecord* out);

}  // namespace omb
