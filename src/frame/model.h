// Model-context routines of the frame that other subsystems call: the shared
// sort, the keyed tree's four key orders, the grammar record filler, the task
// layout, the stop requests, the parallel work (threads of contexts and
// parts, a worker's thread-local keys and index) and the table of the run
// framework's services.  The run framework's own routines (model context and
// run start, lead-in) are declared in run/run.h, which the floors below it
// do not include.  Records that cross the host boundary live in src/include/
// (omb_grammar.h, omb_model.h, omb_options.h, omb_tree.h); the records of the
// parallel work in omb_thread.h.
#pragma once

#include <cstdint>

#include "omb_grammar.h"
#include "omb_hostcall.h"
#include "omb_tree.h"
#include "omb_model.h"
#include "omb_thread.h"
#include "zvhost.h"

namespace omb {

// ---------------------------------------------------------------------------
// Sorting
// ---------------------------------------------------------------------------

// compare(a, b) receives the addresses of two elements and returns a negative
// number, zero or a positive number when a sorts before, with, or after b.
using OmbSortCompare = int32_t (*)(const void* a, const void* b);
using OmbSortIdxCompare = int32_t (*)(void* context, void* aux, uint64_t i, uint64_t j);
using OmbSortIdxExchange = void (*)(void* context, void* aux, uint64_t i, uint64_t j);

// Sorts the n elements of `size` bytes at base in place into ascending order of
// compare.  Not stable; allocates nothing; n < 2 calls no callback.
void ombsort(void* base, uint64_t n, uint64_t size, OmbSortCompare compare);

// Sorts items 0..n-1 of a caller structure reached only through the two
// callbacks, which receive context and aux unchanged and 64-bit indexes.
void ombsortidx(void* context, void* aux, uint64_t n, OmbSortIdxCompare compare,
                OmbSortIdxExchange exchange);

// Four key orders (keys at node byte 16):
//   int4   four signed 32-bit integers, compared in order;
//   bykey  {data record pointer, key-list pointer}: the key list's fields in
//          order, 'c' case-blind bytes, 'n' doubles with missing = anything;
//   lists  {OmbPtrList*, OmbPtrList*}: count then items as unsigned, per list;
//   deriv  derivative key {order, entries, kind, symbol, ODE model, tree flag}.
extern const OmbTreeOps ombtreeopsint4;
extern const OmbTreeOps ombtreeopsbykey;
extern const OmbTreeOps ombtreeopslists;
extern const OmbTreeOps ombtreeopsderiv;

// Key of the derivative order.  `entries` holds `order` pointers into one
// array of 40-byte entries; `odemodel` is the ODE binding record whose symbol
// lists give symbol positions.
struct OmbDerivKey {
  int32_t order;
  void** entries;
  int32_t kind;
  void* symbol;
  void* odemodel;
  int32_t treeflag;
};

// Byte offsets, inside the ODE binding record, of its three symbol lists the
// derivative order reads: B (dependent variables), Y (states), D (derivatives).
// Each list begins {u32 count, symbol array}.  The record's own header keeps
// these offsets.
inline constexpr int kOdeListD = 136;
inline constexpr int kOdeListY = 160;
inline constexpr int kOdeListB = 208;

// (address of a - address of b) / 40, truncated: orders entry pointers of one
// array of 40-byte entries.
int32_t ombentryidxcmp(const void* a, const void* b);

// ---------------------------------------------------------------------------
// Grammar record
// ---------------------------------------------------------------------------

// Fills the 344-byte grammar record at `grammar` and returns it.  Allocates
// nothing; every call gives the same bytes.
OMB_HOSTCALL OmbGrammar* ombgrammar(OmbGrammar* grammar);

// ---------------------------------------------------------------------------
// Task layout.  Every operation reads the mode word: 1 estimation (thread
// contexts x blocks x sub-tasks), any other value solving (job groups x jobs).
// ---------------------------------------------------------------------------

// Shares, level counts and schemes chosen for the model's layout.
struct OmbLayoutChoice {
  double share[3];
  uint32_t count[3];  // solving: count0, count1, 1
  int32_t scheme1;
  int32_t scheme2;
  int64_t ntasks;
};

// Chooses the layout from the worker count, the layout record and the options.
OmbLayoutChoice ombchooselayout(const OmbModel* model);
// Callback slot 20: chooses the layout, stores shares and counts in the
// counts record (when there is one) and the schemes, and notes the task count.
void ombtasklayout(OmbModel* model);

// Stored counts; a missing counts record counts as one everywhere.
uint32_t ombcount0(const OmbModel* model);
uint32_t ombcount1(const OmbModel* model);
uint32_t omblevel0(const OmbModel* model);
uint32_t omblevel1(const OmbModel* model);
uint32_t omblevel2n(const OmbModel* model);  // 1 when solving

// Product of the level counts of n shares (doubles), against the stored
// estimation shares' total; omblevelcount against the solving shares' total.
int64_t ombtaskcount(const OmbModel* model, int32_t n, ...);
int64_t omblevelcount(const OmbModel* model, int32_t n, ...);

int64_t ombntasks(const OmbModel* model);   // slot 21
int64_t ombnctx(const OmbModel* model);     // slot 22
int64_t ombnouter(const OmbModel* model);   // slot 4
int64_t ombscheme1(const OmbModel* model);  // slot 5
int64_t ombscheme2(const OmbModel* model);  // slot 6
void ombschemesize(const OmbModel* model, int32_t scheme, int32_t* count, int32_t* stride);  // slot 8
int64_t ombmaptask(const OmbModel* model, int32_t scheme, int64_t a, int64_t b, int64_t c, int64_t d);  // slot 15

// Job i of a solving run: its outer index, first inner item and inner count.
void ombjobsplit(const OmbModel* model, int64_t job, int32_t* outer, int32_t* first, int32_t* count);
int64_t ombjobreps(const OmbModel* model, int64_t group);
int64_t ombjobouter(const OmbModel* model, int64_t a, int64_t b);
int64_t ombjobinner(const OmbModel* model, int64_t a);

int64_t ombitemsperpart(const OmbModel* model);
int64_t ombnblocks(const OmbModel* model);
int64_t ombnsubtasks(const OmbModel* model);
int64_t ombnslots(const OmbModel* model);

// Global task id = context index x sub-tasks per context + sub-task record index.
int64_t ombctxofsub(const OmbModel* model, int64_t id);
int64_t ombsubindex(const OmbModel* model, int64_t id);
OmbSubTask* ombsubtask(const OmbModel* model, int64_t id);
int64_t ombsubtaskid(const OmbSubTask* sub);
int64_t ombsubblock(const OmbSubTask* sub);
int64_t ombblockfirst(const OmbThreadCtx* ctx, int64_t block);
int64_t ombblockend(const OmbThreadCtx* ctx, int64_t block);
int64_t ombctxindex(const OmbThreadCtx* ctx);
int64_t ombctxtaskfirst(const OmbThreadCtx* ctx, int64_t block);
int64_t ombctxtaskend(const OmbThreadCtx* ctx, int64_t block);
int64_t ombctxgroupno(const OmbThreadCtx* ctx);

// ---------------------------------------------------------------------------
// Task cursors and a task's program instance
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

// Copies registered special variable `position` (the run's registry,
// ombspecvars) from the task record into the task's program instance: a
// numeric symbol through its value address, any other through the buffer of
// its text record, which gets at most the variable's width (a longer one is
// blank-filled beyond the copied bytes).  Nothing for a position outside the
// registry or a task without an instance.
void ombspecvarcopy(OmbModel* model, const OmbTaskRec* task, int32_t position);
// Sets _OBS_ and _LAG_ of task k from its observation and lag counters and
// copies both into the task's program instance.
void simsetobslag(OmbModel* model, int64_t k);
// The task record's fields that simsetsimiter (solving) and simsetobslag
// set, without copying them into the program's symbols.
inline void simsetsimiterfields(OmbTaskRec* task, int64_t draw) {
  task->weight = 1.0;
  task->simiter = static_cast<double>(draw + 1);
}
inline void simsetobslagfields(OmbTaskRec* task) {
  task->obs = static_cast<double>(task->obscount);
  task->lag = static_cast<double>(static_cast<int32_t>(task->inrangecount));
}

// ---------------------------------------------------------------------------
// Stop requests
// ---------------------------------------------------------------------------
// Each thread context keeps the stop request of the BY group it runs: its
// sequencer clears it at the group start and its stages set and read it for
// their own decisions.  The run options' stop word only says that some
// context stopped: it is raised atomically with every request and never
// cleared by a context, so one context's group start cannot erase another's
// request, and the front end reads the run's outcome from it.
int32_t ombctxstopped(const OmbThreadCtx* ctx);  // the context's own request
void ombctxstop(OmbThreadCtx* ctx);               // sets it, and the run's word
void ombctxgo(OmbThreadCtx* ctx);                 // clears it; the run's word stays
// The request that output made on the calling thread reflects: that of the
// thread's own context when it runs one, else the run's stop word.
int32_t ombstoprequested(OmbModel* model);

// ---------------------------------------------------------------------------
// Parallel work.  One host thread per thread context (estimation); one part
// thread per sub-task, woken for each observation pass; with the
// single-thread option every phase runs inline on the calling thread.
// ---------------------------------------------------------------------------

// Runs every thread context's BY groups (the run services' `ctxgroups`), one
// host thread per context (inline in order with the single-thread option).
// Returns the first timer's new microseconds total.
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
// The run framework's services
// ---------------------------------------------------------------------------
// What the floors below the run framework call of it, and the one routine of
// the estimation engine that the frame's parallel work runs: a table that
// the model context takes when it is made (ombnewmodel; run/run.h names
// the routines behind each field).  Every field is set.
struct OmbOdeModel;
struct OmbRunServices {
  // The BY-group loop of a thread context (estimation), which every context
  // thread of ombrunbythreads runs.
  void (*ctxgroups)(OmbThreadCtx* ctx, OmbModel* model);
  // Before task k's observation loop: hands the task's row to the program
  // when it takes a record per task (in solving, after setting the values of
  // a task outside the solve range); ombtaskbegin.
  void (*taskbegin)(OmbModel* model, int64_t k);
  // Before task k's observation loop: the run's lead-in observations of the
  // task's part (ombtaskleadin, whose result it returns).
  int64_t (*taskleadin)(OmbModel* model, int64_t k);
  // Binds the work records of an ODE binding record on their tasks, makes
  // their solver objects and fills the integrator settings; mode 0
  // estimation, 1 solving (ombodestate).
  void (*odestate)(OmbModel* model, OmbOdeModel* ode, int32_t mode);
  // Releases what an ODE binding record holds outside its pool, its work
  // records' solver objects among it (ombodefree).
  void (*odefree)(OmbModel* model, OmbOdeModel* ode);
};

// A part of the run that this build does not carry was reached: reports it
// (message 0x863fcf10 with `what`) and raises the run's error flag; never
// skipped in silence.  Returns the message number.
inline constexpr uint32_t kOmbNotAvailable = 0x863fcf10u;
int64_t ombunavailable(OmbModel* model, const char* what);

}  // namespace omb
