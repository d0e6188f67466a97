// The model context and its per-task records, shared with the front end by
// byte offset.  Fields the library uses by role with no fixed place sit in
// ranges nothing else uses: the current-context index at 76 and, in a
// library-private tail after the 360 public bytes, the derivative cache and
// the run framework's services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "omb_options.h"
#include "zvhost.h"

namespace omb {

struct OmbModel;
struct OmbInstance;
struct OmbThreadCtx;
struct OmbTaskLayout;
struct OmbCallbacks;
struct OmbTaskRec;
struct OmbRunServices;

using OmbDriverFn = int64_t (*)(OmbModel* model);
using OmbTaskBodyFn = int64_t (*)(OmbModel* model, int64_t task);

// The model context: 360 public bytes, zero-filled, then a private tail.
struct OmbModel {
  OmbInstance* instance; // the instance the model was made from
  OmbRunOptions* runopts; // copies of the three option records
  OmbMethodOptions* methodopts;
  OmbSolveOptions* solveopts;
  void** datadescs; // data descriptions (entry 0 main input, entry 8 observation-level OUT=)
  OmbTaskLayout* layout; // made by the front end, filled by callback slot 20
  OmbTaskRec* tasks; // one per task
  OmbThreadCtx* ctxs; // thread contexts (estimation only)
  void* solveblock; // solve block, zero-filled
  int32_t ctxcount2; // a count kept by the estimation set-up; its array at 184
  int32_t curctx; // index of the current thread context
  void* timers[5]; // parallel phases, program executions, observation reads, grid search, random-effects bodies
  ZvPool* pool; // the model's own pool
  ZvMessages* msgs; // the run's message object (slot 37)
  void* jobpool; // the job pool "ombpuddle"
  void* program; // the compiled program
  void* datasvc; // the front end's data-set service
  void* tablechan; // table-output channel
  void* itemtree; // output-item tree
  void* assoctable; // symbol-state table of multi-context runs
  void* ctxarray2; // array of the count at 72
  uint32_t labelcount; // label counter of the table output
  uint8_t pad196[4];
  char* stagelabels[13]; // stage-label list
  OmbDriverFn rundriver; // run driver (model)
  OmbTaskBodyFn taskbody; // per-task body (model, task)
  OmbDriverFn finishdriver; // finish driver (model)
  uint64_t tlskey1; // worker's OmbThreadCtx
  uint64_t tlskey2; // worker's FitThreadAcc
  OmbCallbacks* callbacks; // the 45-slot callback table
  void* containers; // container factory
  void* dercache; // derivative cache tree (library-private tail)
  const OmbRunServices* runsvc; // the run framework's services (frame/model.h), set with the model
};
static_assert(sizeof(OmbModel) == 376);
static_assert(offsetof(OmbModel, instance) == 0);
static_assert(offsetof(OmbModel, runopts) == 8);
static_assert(offsetof(OmbModel, methodopts) == 16);
static_assert(offsetof(OmbModel, solveopts) == 24);
static_assert(offsetof(OmbModel, datadescs) == 32);
static_assert(offsetof(OmbModel, layout) == 40);
static_assert(offsetof(OmbModel, tasks) == 48);
static_assert(offsetof(OmbModel, ctxs) == 56);
static_assert(offsetof(OmbModel, solveblock) == 64);
static_assert(offsetof(OmbModel, ctxcount2) == 72);
static_assert(offsetof(OmbModel, curctx) == 76);
static_assert(offsetof(OmbModel, timers) == 80);
static_assert(offsetof(OmbModel, pool) == 120);
static_assert(offsetof(OmbModel, msgs) == 128);
static_assert(offsetof(OmbModel, jobpool) == 136);
static_assert(offsetof(OmbModel, program) == 144);
static_assert(offsetof(OmbModel, datasvc) == 152);
static_assert(offsetof(OmbModel, tablechan) == 160);
static_assert(offsetof(OmbModel, itemtree) == 168);
static_assert(offsetof(OmbModel, assoctable) == 176);
static_assert(offsetof(OmbModel, ctxarray2) == 184);
static_assert(offsetof(OmbModel, labelcount) == 192);
static_assert(offsetof(OmbModel, stagelabels) == 200);
static_assert(offsetof(OmbModel, rundriver) == 304);
static_assert(offsetof(OmbModel, taskbody) == 312);
static_assert(offsetof(OmbModel, finishdriver) == 320);
static_assert(offsetof(OmbModel, tlskey1) == 328);
static_assert(offsetof(OmbModel, tlskey2) == 336);
static_assert(offsetof(OmbModel, callbacks) == 344);
static_assert(offsetof(OmbModel, containers) == 352);
static_assert(offsetof(OmbModel, dercache) == 360);
static_assert(offsetof(OmbModel, runsvc) == 368);

// Size of the model record that the front end sees.
inline constexpr size_t kModelPublicSize = 360;

// The callback table: 45 function pointers called by the front end, each at
// the byte offset 8 * its slot number; slot 44 holds the same function as
// slot 39.  The library fills it by name (runstart.cpp and the data code's
// ombdatacallbacks) and the front end calls it by name, so both sides are
// checked against these types.
struct OmbDataDesc;
struct OmbObsCursor;
struct OmbCallRequest;
struct OutItemList;
struct OmbTaskCursor;
inline constexpr int kCallbackSlots = 45;
struct OmbCallbacks {
  int64_t (*marksyms)(OmbModel*, int32_t n1, char** names1, int32_t n2, char** names2);     // 0
  void (*startrun)(OmbModel*);                                                                // 1
  void (*noop)();                                                                             // 2
  int64_t (*obsexec)(OmbModel*, int64_t task);                                                // 3
  int64_t (*nouter)(const OmbModel*);                                                         // 4
  int64_t (*scheme1)(const OmbModel*);                                                        // 5
  int64_t (*scheme2)(const OmbModel*);                                                        // 6
  void (*collist)(OmbModel*, OmbDataDesc*);                                                   // 7
  void (*schemesize)(const OmbModel*, int32_t scheme, int32_t* count, int32_t* stride);        // 8
  void (*setgroupno)(OmbModel*, OmbDataDesc*, int64_t group, void* record);                   // 9
  int64_t (*estypechanged)(OmbModel*, OmbObsCursor*);                                         // 10
  int32_t (*keychg)(OmbModel*, OmbDataDesc*, uint8_t* record, uint8_t** prev);                // 11
  void (*keyseen)(OmbModel*, OmbDataDesc*, const void* lookup, const void* store, uint8_t flag);  // 12
  void (*keyseenfree)(OmbModel*, OmbDataDesc*);                                               // 13
  int32_t (*keychg2)(OmbModel*, OmbObsCursor*);                                               // 14
  int64_t (*maptask)(const OmbModel*, int32_t scheme, int64_t a, int64_t b, int64_t c, int64_t d);  // 15
  int32_t (*currewind)(OmbModel*, OmbObsCursor*);                                             // 16
  int32_t (*curnext)(OmbModel*, OmbObsCursor*);                                               // 17
  void (*run)(OmbModel*, OmbCallRequest*);                                                    // 18
  void (*parmsds)(OmbModel*);                                                                 // 19
  void (*tasklayout)(OmbModel*);                                                              // 20
  int64_t (*ntasks)(const OmbModel*);                                                         // 21
  int64_t (*nctx)(const OmbModel*);                                                           // 22
  OmbTaskCursor* (*taskcurnew)(OmbModel*, void* dataobj);                                     // 23
  void (*taskcurnext)(OmbModel*, OmbTaskCursor*, const int32_t* flags);                       // 24
  int64_t (*taskcurok)(OmbModel*, const OmbTaskCursor*);                                      // 25
  int64_t (*taskcurleft)(OmbModel*, const OmbTaskCursor*);                                    // 26
  int32_t (*grpchg)(OmbModel*, OmbObsCursor*);                                                // 27
  int32_t (*repchg)(OmbModel*, OmbObsCursor*);                                                // 28
  int64_t (*taskcurtask)(OmbModel*, const OmbTaskCursor*);                                    // 29
  void* (*alloc)(uint64_t bytes, OmbModel*);                                                  // 30
  int64_t (*testerror)(const OmbRunOptions*);                                                 // 31
  int32_t (*seterror)(OmbRunOptions*);                                                        // 32
  int32_t (*clearerror)(OmbRunOptions*);                                                      // 33
  char* (*narrow)(OmbModel*, const char16_t* text, int64_t n);                                // 34
  OutItemList* (*finditem)(OmbModel*, const char16_t* name, const char* second, int32_t number);  // 35
  void (*specvars)(OmbModel*);                                                                // 36
  ZvMessages* (*newmsgs)(OmbModel*);                                                          // 37
  int64_t (*rangeinfo)(OmbModel*, int32_t number, double first, double last, const char* rangevar,
                       int32_t formatcode);                                                   // 38
  void* (*parmlist)(OmbModel*);                                                               // 39
  void* (*ninst)(OmbModel*);                                                                  // 40
  void* (*nparms)(OmbModel*);                                                                 // 41
  void* (*neqrecs)(OmbModel*);                                                                // 42
  void* (*neqs)(OmbModel*);                                                                   // 43
  void* (*parmlist2)(OmbModel*);                                                              // 44
};
static_assert(sizeof(OmbCallbacks) == 8 * kCallbackSlots);
static_assert(offsetof(OmbCallbacks, marksyms) == 8 * 0);
static_assert(offsetof(OmbCallbacks, startrun) == 8 * 1);
static_assert(offsetof(OmbCallbacks, noop) == 8 * 2);
static_assert(offsetof(OmbCallbacks, obsexec) == 8 * 3);
static_assert(offsetof(OmbCallbacks, nouter) == 8 * 4);
static_assert(offsetof(OmbCallbacks, scheme1) == 8 * 5);
static_assert(offsetof(OmbCallbacks, scheme2) == 8 * 6);
static_assert(offsetof(OmbCallbacks, collist) == 8 * 7);
static_assert(offsetof(OmbCallbacks, schemesize) == 8 * 8);
static_assert(offsetof(OmbCallbacks, setgroupno) == 8 * 9);
static_assert(offsetof(OmbCallbacks, estypechanged) == 8 * 10);
static_assert(offsetof(OmbCallbacks, keychg) == 8 * 11);
static_assert(offsetof(OmbCallbacks, keyseen) == 8 * 12);
static_assert(offsetof(OmbCallbacks, keyseenfree) == 8 * 13);
static_assert(offsetof(OmbCallbacks, keychg2) == 8 * 14);
static_assert(offsetof(OmbCallbacks, maptask) == 8 * 15);
static_assert(offsetof(OmbCallbacks, currewind) == 8 * 16);
static_assert(offsetof(OmbCallbacks, curnext) == 8 * 17);
static_assert(offsetof(OmbCallbacks, run) == 8 * 18);
static_assert(offsetof(OmbCallbacks, parmsds) == 8 * 19);
static_assert(offsetof(OmbCallbacks, tasklayout) == 8 * 20);
static_assert(offsetof(OmbCallbacks, ntasks) == 8 * 21);
static_assert(offsetof(OmbCallbacks, nctx) == 8 * 22);
static_assert(offsetof(OmbCallbacks, taskcurnew) == 8 * 23);
static_assert(offsetof(OmbCallbacks, taskcurnext) == 8 * 24);
static_assert(offsetof(OmbCallbacks, taskcurok) == 8 * 25);
static_assert(offsetof(OmbCallbacks, taskcurleft) == 8 * 26);
static_assert(offsetof(OmbCallbacks, grpchg) == 8 * 27);
static_assert(offsetof(OmbCallbacks, repchg) == 8 * 28);
static_assert(offsetof(OmbCallbacks, taskcurtask) == 8 * 29);
static_assert(offsetof(OmbCallbacks, alloc) == 8 * 30);
static_assert(offsetof(OmbCallbacks, testerror) == 8 * 31);
static_assert(offsetof(OmbCallbacks, seterror) == 8 * 32);
static_assert(offsetof(OmbCallbacks, clearerror) == 8 * 33);
static_assert(offsetof(OmbCallbacks, narrow) == 8 * 34);
static_assert(offsetof(OmbCallbacks, finditem) == 8 * 35);
static_assert(offsetof(OmbCallbacks, specvars) == 8 * 36);
static_assert(offsetof(OmbCallbacks, newmsgs) == 8 * 37);
static_assert(offsetof(OmbCallbacks, rangeinfo) == 8 * 38);
static_assert(offsetof(OmbCallbacks, parmlist) == 8 * 39);
static_assert(offsetof(OmbCallbacks, ninst) == 8 * 40);
static_assert(offsetof(OmbCallbacks, nparms) == 8 * 41);
static_assert(offsetof(OmbCallbacks, neqrecs) == 8 * 42);
static_assert(offsetof(OmbCallbacks, neqs) == 8 * 43);
static_assert(offsetof(OmbCallbacks, parmlist2) == 8 * 44);

// The function in slot k (0 .. 44) as an untyped word: for code that checks
// the table against its byte layout.
inline void* ombcallbackword(const OmbCallbacks* cb, int k) {
  void* word = nullptr;
  std::memcpy(&word, reinterpret_cast<const unsigned char*>(cb) + 8 * static_cast<size_t>(k), sizeof word);
  return word;
}

// Registry entry of one special variable (model memory).
struct OmbRegEntry {
  void* symbol;   // the program's symbol, null when the program has none
  uint64_t slot;  // byte offset of the value in OmbTaskRec
  uint32_t width; // 8
};
static_assert(sizeof(OmbRegEntry) == 24);
static_assert(offsetof(OmbRegEntry, slot) == 8 && offsetof(OmbRegEntry, width) == 16);

// Per-task record, one per task, zero-filled.
struct OmbTaskRec {
  OmbModel* model;
  uint8_t passmode; // pass-mode letter
  uint8_t pad9[3];
  uint32_t derivlevel; // 0 none, 1 parameters, 2 Jacobian
  int64_t obscount; // observation counter
  uint32_t inrangecount; // _LAG_ takes its value
  uint32_t lagrestore; // lag-restore flag
  double iter; // _ITER_
  double siter; // _SITER_
  double fiter; // _FITER_
  double obs; // _OBS_
  double nused; // _NUSED_
  double nmiss; // _NMISS_
  double weight; // _WEIGHT_
  double rep; // _REP_
  double lag; // _LAG_
  double simiter; // _SIMITER_
  char method[8]; // _METHOD_, blank padded, not terminated
  char mode[8]; // _MODE_
  double seidel; // __seidel
  double accum; // further word: the accumulator the stage reset zeroes
  void* bindhead; // binding list head
  void* bindtail; // binding list tail
  uint32_t inrange; // in-range flag
  uint32_t taskfailed; // task-error flag: the observation loop met a failure that ends it
  uint32_t taskstop; // stop flag: the task ended with a failure or an unconverged observation
  uint32_t execcount; // execution count
  uint64_t obsfield; // copy of the main description's optional 8-byte field
  uint32_t restrictword;
  int32_t carryover;
  double errcount; // _ERRORS_
  double lasterrcount;
  char obslabel[16]; // observation label text
};
static_assert(sizeof(OmbTaskRec) == 224);
static_assert(offsetof(OmbTaskRec, model) == 0);
static_assert(offsetof(OmbTaskRec, passmode) == 8);
static_assert(offsetof(OmbTaskRec, derivlevel) == 12);
static_assert(offsetof(OmbTaskRec, obscount) == 16);
static_assert(offsetof(OmbTaskRec, inrangecount) == 24);
static_assert(offsetof(OmbTaskRec, lagrestore) == 28);
static_assert(offsetof(OmbTaskRec, iter) == 32);
static_assert(offsetof(OmbTaskRec, siter) == 40);
static_assert(offsetof(OmbTaskRec, fiter) == 48);
static_assert(offsetof(OmbTaskRec, obs) == 56);
static_assert(offsetof(OmbTaskRec, nused) == 64);
static_assert(offsetof(OmbTaskRec, nmiss) == 72);
static_assert(offsetof(OmbTaskRec, weight) == 80);
static_assert(offsetof(OmbTaskRec, rep) == 88);
static_assert(offsetof(OmbTaskRec, lag) == 96);
static_assert(offsetof(OmbTaskRec, simiter) == 104);
static_assert(offsetof(OmbTaskRec, method) == 112);
static_assert(offsetof(OmbTaskRec, mode) == 120);
static_assert(offsetof(OmbTaskRec, seidel) == 128);
static_assert(offsetof(OmbTaskRec, accum) == 136);
static_assert(offsetof(OmbTaskRec, bindhead) == 144);
static_assert(offsetof(OmbTaskRec, bindtail) == 152);
static_assert(offsetof(OmbTaskRec, inrange) == 160);
static_assert(offsetof(OmbTaskRec, taskfailed) == 164);
static_assert(offsetof(OmbTaskRec, taskstop) == 168);
static_assert(offsetof(OmbTaskRec, execcount) == 172);
static_assert(offsetof(OmbTaskRec, obsfield) == 176);
static_assert(offsetof(OmbTaskRec, restrictword) == 184);
static_assert(offsetof(OmbTaskRec, carryover) == 188);
static_assert(offsetof(OmbTaskRec, errcount) == 192);
static_assert(offsetof(OmbTaskRec, lasterrcount) == 200);
static_assert(offsetof(OmbTaskRec, obslabel) == 208);

// Task layout, made by the front end and hung in the model at byte 40.
struct OmbTaskLayout {
  int64_t itemtotal; // item total
  int32_t outer; // outer item count
  uint8_t pad12[4];
  uint64_t ordered; // estimation: non-zero selects shares (0, 0, 0.8) and schemes 4 and 3
  int32_t inner; // inner item count
  int32_t forced; // estimation: non-zero sets every share to 0
  uint8_t pad32[4];
  uint8_t forcedbyte; // estimation: non-zero sets every share to 0
  uint8_t pad37[3];
  void* counts; // counts record, or null
  int32_t scheme1; // first index scheme
  int32_t scheme2; // second index scheme
};
static_assert(sizeof(OmbTaskLayout) == 56);
static_assert(offsetof(OmbTaskLayout, itemtotal) == 0);
static_assert(offsetof(OmbTaskLayout, outer) == 8);
static_assert(offsetof(OmbTaskLayout, ordered) == 16);
static_assert(offsetof(OmbTaskLayout, inner) == 24);
static_assert(offsetof(OmbTaskLayout, forced) == 28);
static_assert(offsetof(OmbTaskLayout, forcedbyte) == 36);
static_assert(offsetof(OmbTaskLayout, counts) == 40);
static_assert(offsetof(OmbTaskLayout, scheme1) == 48);
static_assert(offsetof(OmbTaskLayout, scheme2) == 52);

// Counts record of the task layout, solving.
struct OmbSolveCounts {
  double share0;
  double share1;
  uint32_t count0;
  uint32_t count1;
};
static_assert(sizeof(OmbSolveCounts) == 24);
static_assert(offsetof(OmbSolveCounts, count0) == 16 && offsetof(OmbSolveCounts, count1) == 20);

// Counts record of the task layout, estimation.
struct OmbFitCounts {
  double share0;
  double share1;
  double share2;
  uint32_t l0;
  uint32_t l1;
  uint32_t l2;
};
static_assert(offsetof(OmbFitCounts, l0) == 24 && offsetof(OmbFitCounts, l1) == 28 &&
              offsetof(OmbFitCounts, l2) == 32);

// Task cursor of the front end (model memory, zero-filled).
struct OmbTaskCursor {
  uint32_t valid;   // 1 until exhausted
  int32_t outer;
  int32_t inner;
  int32_t record;   // record index within a thread context (estimation)
  void* dataobj;    // data object (estimation)
};
static_assert(sizeof(OmbTaskCursor) == 24);
static_assert(offsetof(OmbTaskCursor, dataobj) == 16);

}  // namespace omb
