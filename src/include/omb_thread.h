// Library-internal records of the parallel work: the thread context of an
// estimation worker, its sub-tasks, the per-block accumulators and the part
// threads.  Their layout is the library's own; the estimation engine appends
// its fields after the ones the frame reads here.  One binding offset: the
// accumulator's missing-observation count at byte 16.
#pragma once

#include <cstddef>
#include <cstdint>

namespace omb {

struct OmbModel;
struct OmbSubTask;
struct FitThreadAcc;
struct OmbPartThread;

// Per-observation callback and per-task body of an observation pass.
using FitObsCallback = int64_t (*)(void* subtask);
using OmbPassBodyFn = int64_t (*)(OmbModel* model, int64_t passmode, FitObsCallback callback, int64_t task);
using OmbPassBeginFn = void (*)(void* ctx, FitObsCallback callback, int64_t passmode);
using OmbPassEndFn = void (*)(void* ctx);

// Thread context: one per estimation worker (level 0 of the task layout).
struct OmbThreadCtx {
  OmbModel* model;
  OmbModel* model2;             // the same model
  OmbPassBeginFn passbegin;
  OmbPassBodyFn taskbody;       // per-task body of the running stage
  OmbPassEndFn passend;
  int32_t subcount;             // sub-tasks: blocks x sub-tasks per block
  OmbSubTask* subtasks;
  FitThreadAcc* accs;           // one per block
  void** doneevents;            // one-word cell: array of the sub-tasks' done events
  void* pool;                   // the context's pool
  void* outwriter;              // OUT= writer, null while a pass runs without output
  void* curproblem;
  uint32_t methodcode;          // method code of the running stage
  uint64_t groupcount;          // BY groups done by this context
};

// One sub-task of a thread context, run by its part thread.
struct OmbSubTask {
  OmbThreadCtx* ctx;
  void* instance;               // program instance of its task
  uint32_t taskid;              // global task id
  OmbPartThread* partthread;
  void* odework;                // ODE work record, or null
};

// Accumulator of one block; the block's worker reduces into it.
struct FitThreadAcc {
  OmbThreadCtx* ctx;
  int64_t used;                 // observations used
  int64_t missing;              // observations with missing values
  int64_t refused;
  int64_t refmissing;
  int64_t refcopy;
  double weighttotal;
  uint64_t result;              // OR of the part threads' results during a pass
  uint64_t resulttag;           // 3157 while a pass runs, else 0
  uint32_t passmode;
  FitObsCallback callback;
};
static_assert(offsetof(FitThreadAcc, missing) == 16);

// Part thread of one sub-task.
struct OmbPartThread {
  OmbSubTask* subtask;
  void* wake;                   // wake event
  void* done;                   // done event
  void* exit;                   // end event of the thread
  void* thread;
  uint8_t stop;
};
static_assert(sizeof(OmbPartThread) == 48);

// Tag word of a 64-bit word changed atomically while it is in use.
inline constexpr uint64_t kAtomicTag = 3157;

}  // namespace omb

namespace omb {

// The leading fields of a simulation job, which the frame writes before each
// run; the solving subsystem's job record begins with them.
struct SimJobHead {
  OmbModel* model;
  void* instance;      // the task's compiled-program instance
  int32_t task;        // task index = job index
  uint32_t group;      // outer index (job group), written by ombjobsplit
  int32_t outerdone;   // outer items finished so far
  int32_t firstrep;    // first inner item, written by ombjobsplit
  int32_t repcount;    // inner item count, written by ombjobsplit
};
static_assert(offsetof(SimJobHead, group) == 20 && offsetof(SimJobHead, firstrep) == 28 &&
              offsetof(SimJobHead, repcount) == 32);

// The leading fields of the solve block (model byte 64).  `jobs` holds one
// job record pointer per task.
struct SimSolveHead {
  void* jobpool;
  int32_t jobcount;
  SimJobHead** jobs;
};
static_assert(offsetof(SimSolveHead, jobs) == 16);

}  // namespace omb
