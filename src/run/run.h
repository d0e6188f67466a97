// The run framework's routines, on the frame's top floor: the model context
// and run start, which the host reaches through the extension object's model
// method and the callback table that run start fills; the start and the
// lead-in of a task's observation loop; and the solver side of the ODE work
// records.  No floor below includes this header: the passes, the solve
// set-up and the frame's parallel work reach these routines through the
// table of services that every model context holds (OmbRunServices,
// frame/model.h; the field of each routine is named in its section).  The
// host program and the tests may call them by name.  Declarations only; it
// includes nothing above the frame.
#pragma once

#include <cstdint>

#include "frame/model.h"
#include "frame/ode.h"
#include "omb_model.h"
#include "omb_thread.h"
#include "zvhost.h"

namespace omb {

// ---------------------------------------------------------------------------
// Task begin and lead-in (OmbRunServices: taskbegin, taskleadin)
// ---------------------------------------------------------------------------

// Before task k's observation loop, when the program takes a record per task
// (run option at 184 positive): hands the task's row to the program.
void ombtaskbegin(OmbModel* model, int64_t k);
// Before task k's observation loop: reads the run's lead-in observations
// from the task's part of the main input, handing each to the program (and
// running the per-observation entry when the run asks for it).  Returns the
// observations left in the part when there is no lead-in; 1 when the
// lead-in is negative or the part is empty; 0 when the current observation
// is not in the task's group; after the lead-in the read timer's new
// microseconds total.  A part without an observation of the group beyond the
// lead-in issues a message, sets the task-error flag and returns the
// message's status.
int64_t ombtaskleadin(OmbModel* model, int64_t k);

// ---------------------------------------------------------------------------
// Model context and run start (the extension object's model method; callback
// slots 0, 1, 36 and 37)
// ---------------------------------------------------------------------------

// Makes a model context from the extension object (its pool at byte 72) and
// an instance (option records in words 0-2); null when no pool can be made.
OmbModel* ombnewmodel(void* extension, void* instance);
// Creates the job pool "ombpuddle" (result stored unchecked).
void ombnewpuddle(OmbModel* model);
// Callback slot 37: the run's message object, also stored in the model.
ZvMessages* ombnewmsgs(OmbModel* model);
// Callback slot 1: task records, thread contexts, drivers of the mode word,
// solve block, output channel, compiled program, timers.  Failures raise the
// error flag.
void ombstartrun(OmbModel* model);
// Callback slot 36: the registry of the thirteen special variables.
void ombspecvars(OmbModel* model);
// Callback slot 0: hands the name lists to the program, marks the derivative
// variables and the listed symbols, and passes the option code.  Returns 0,
// or non-zero when the error flag is up.
int64_t ombmarksyms(OmbModel* model, int32_t n1, char** names1, int32_t n2, char** names2);
// The table of the run framework's services that every model context takes
// (OmbRunServices, frame/model.h).  A model made without ombnewmodel (a
// test's) takes it from here.
const OmbRunServices* ombrunservices();

// ---------------------------------------------------------------------------
// Work records of the differential equations (OmbRunServices: odestate,
// odefree)
// ---------------------------------------------------------------------------

// Binds every work record's slots on its task record, creates and analyses
// the slots' solver objects, and fills the integrator settings and requests.
// mode 0 estimation, 1 solving.  Nothing for a null record or one without
// derivatives.  Failures raise the error flag.
void ombodestate(OmbModel* model, OmbOdeModel* ode, int32_t mode);

// Releases what the record holds outside its pool: the program lists (the
// saved lists, shared by every context's record), the pattern's lists, the
// derivative trees and the work records' solver objects.  The record stays readable; its
// lists are empty, its derivative trees released.  Null does nothing.
void ombodefree(OmbModel* model, OmbOdeModel* ode);

}  // namespace omb
