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
