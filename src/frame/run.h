// The run framework's interface: the routines of the frame's top floor (run
// start, task cursors and lead-in, the threads of contexts and parts, the ODE
// binding) that the floors below it call by name.  Declarations only; it
// includes nothing above the frame.
//
// Included by: frame opt pass fitstat out rfx sim fit
#pragma once

#include <cstdint>

#include "frame/model.h"
#include "frame/ode.h"
#include "omb_model.h"
#include "omb_thread.h"
#include "zvhost.h"

namespace omb {

// ---------------------------------------------------------------------------
// Task cursors and lead-in
// ---------------------------------------------------------------------------

// Task cursors (callback slots 23 to 26 and 29).  Solving walks every job
// (outer item x job of its group); estimation walks the tasks that write a
// data object: the observation-level OUT= description by the task key of the
// row each task wrote last, the per-context descriptions (entries 10 to 12
// and the run's further output objects) context by context.  A non-zero
// entry of `flags` at the new task ends the walk.
OmbTaskCursor* ombtaskcurnew(OmbModel* model, void* dataobj);
void ombtaskcurnext(OmbModel* model, OmbTaskCursor* cur, const int32_t* flags);
int64_t ombtaskcurok(OmbModel* model, const OmbTaskCursor* cur);
int64_t ombtaskcurtask(OmbModel* model, const OmbTaskCursor* cur);
int64_t ombtaskcurleft(OmbModel* model, const OmbTaskCursor* cur);
// The compiled-program instance of a task: its sub-task's (estimation) or
// its job's (solving).
void* ombtaskinst(const OmbTaskRec* task);
// Hands task k's current input row to the compiled program (method 88).
void ombtaskfeed(OmbModel* model, int64_t k);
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
// Model context and run start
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
// Sets the context's method code and its three pass functions.
void ombsettaskfns(OmbThreadCtx* ctx, uint32_t code);

// ---------------------------------------------------------------------------
// Parallel work
// ---------------------------------------------------------------------------

// Runs every thread context's BY groups, one host thread per context (inline
// in order with the single-thread option).  Returns the first timer's new
// microseconds total.
int64_t ombrunbythreads(OmbModel* model);
int64_t ombbythread(OmbThreadCtx* ctx);  // thread body of a context
// Starts one part thread per sub-task of every context (none with the
// single-thread option) and creates the two thread-local keys.
void ombstartparts(OmbModel* model);
int64_t ombpartthread(OmbPartThread* pt);  // thread body of a part thread
// One observation pass of the calling worker's block: wakes its part threads
// (or runs their bodies inline) and returns the OR of their results.
int64_t ombrunparts(OmbThreadCtx* ctx);
// Deletes the keys and ends every part thread.
void ombstopparts(OmbModel* model);

void ombtlssetctx(OmbModel* model, OmbThreadCtx* ctx);
void ombtlsclearctx(OmbModel* model);
void ombtlssetstate(OmbModel* model, FitThreadAcc* acc);
void ombtlsclearstate(OmbModel* model);
// Position of the calling worker's accumulator in its context's array (its
// block); valid on threads that set both keys, else 0.
int64_t ombthreadindex(OmbModel* model);

// ---------------------------------------------------------------------------
// Binding of the differential equations
// ---------------------------------------------------------------------------

// Builds the binding record of the current thread context (the model's
// current-context word; 0 when solving) from `pool`.  The first context
// collects the differential-equation symbols; later ones take the first
// context's list, so every context binds the same symbols in the same order.
// Returns null when the program has no differential-equation symbol, when
// the error flag goes up while the records are made, or on a TIME error
// (message, error flag).  Changes the method options' initial-value pair list
// (pairs that cannot be used are removed) and symbol flags (byte 27 0x10 on
// the states stays set).  Not concurrent with any other set-up.
OmbOdeModel* ombodebind(OmbModel* model, ZvPool* pool);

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

// Element 1 of a work record's ODE value vector (where the program's
// symbols that live in the vector start), or null for a null record.
double* ombodevalues(const void* odework);

// The first thread context's record (estimation: the first sub-task's work
// record's model), or null.  Solving jobs carry no work record in this build.
OmbOdeModel* ombodemodel(const OmbModel* model);

}  // namespace omb
