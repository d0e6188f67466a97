// The outside optimization service (`zvteral`): its handle, the optimizer
// object it creates (`OptVexoObject`), the callbacks it calls back through and
// the records handed over.  Declarations only; the adapter that drives the
// service is built on top of them.  Word k of a handle or object is method k;
// the static_asserts keep every slot at byte 8*k.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvhost.h"

namespace omb {

// Size of the convergence-criteria record filled by method 47; the library
// only hands it on.
inline constexpr size_t kOptSvcConvCritBytes = 368;
struct OptSvcConvCrit {
  uint8_t bytes[kOptSvcConvCritBytes];
};
static_assert(sizeof(OptSvcConvCrit) == 368);

// Callbacks.  `worker` is the entry registered for the calling thread (entry 0
// on the solving thread), x the point of n values; output pointers may be null
// when a value is not wanted.  Nonzero tells the service the point failed.
// Objective and gradient: f out, g[n] out.
using OptSvcObjGradFn = int32_t (*)(void* worker, const double* x, double* f, double* g);
// Constraints: c[m] out and the dense m x n row-major Jacobian out.
using OptSvcConFn = int32_t (*)(void* worker, const double* x, double* c, double* jac);
// Second derivatives at the last point passed to the objective callback:
// packed n(n+1)/2 matrix of sigma * objective + sum lambda_i * constraint_i.
using OptSvcHessFn = int32_t (*)(void* worker, const double* x, double sigma, const double* lambda, double* packed);

// Method numbers of the optimizer object.
enum OptSvcMethod : int {
  kOptSvcDefine = 0,
  kOptSvcCallbacks = 2,
  kOptSvcAttachSink = 4,
  kOptSvcMakeSink = 5,
  kOptSvcHessCallback = 10,
  kOptSvcRegisterWorker = 28,
  kOptSvcConvCrit = 47,
  // The object's own entries: their places follow the numbered methods.
  kOptSvcSetInt = 48,
  kOptSvcSetDouble = 49,
  kOptSvcGetInt = 50,
  kOptSvcSetVector = 51,
  kOptSvcGetIntResult = 52,
  kOptSvcGetVectorResult = 53,
  kOptSvcSolve = 54,
  kOptSvcDestroy = 55,
};
inline constexpr int kOptSvcObjectSlots = 56;

// Result ids readable after a solve until the next one.
inline constexpr int32_t kOptSvcResStatus = 130;
inline constexpr int32_t kOptSvcResIterations = 140;
inline constexpr int32_t kOptSvcResRows = 3050;
inline constexpr int32_t kOptSvcResSolution = 200;
inline constexpr int32_t kOptSvcResMultipliers = 210;

struct OptVexoObject {
  // 0: define problem (object, n, 1, 3, lower[n] or null, upper[n] or null,
  // names[n], m, row kinds[m], row lower[m], row upper[m], null, flag, m*n,
  // 0, 0, level, 0, 0, 0) -> status.  Level 10 gives a sparse Hessian instead
  // of the packed one: the last three words are then its entry count nnz,
  // the i32 row starts[n+1] and the i32 column indices[nnz] of its lower
  // triangle by rows, and the second-derivative callback writes the nnz
  // values in that order.
  int32_t (*define)(OptVexoObject*, int32_t n, int32_t one, int32_t three, const double* lower, const double* upper,
                    const char* const* names, int32_t m, const int32_t* rowkinds, const double* rowlower,
                    const double* rowupper, void* null11, int32_t flag, int64_t nnz, int64_t zero14, int64_t zero15,
                    int32_t level, int64_t zero17, int64_t zero18, int64_t zero19);
  void* w1;
  // 2: set callbacks (object, worker entries, 0, objective-and-gradient, 0,
  // constraints or null, second derivatives or null) -> status
  int32_t (*callbacks)(OptVexoObject*, void* const* workers, int64_t zero, OptSvcObjGradFn objgrad, int64_t zero2,
                       OptSvcConFn con, OptSvcHessFn hess);
  void* w3;
  int32_t (*attachsink)(OptVexoObject*, void* sink);                      // 4
  void* (*makesink)(OptVexoObject*, void* messages);                      // 5: null on failure
  void* w6[4];                                                            // 6..9
  int32_t (*hesscallback)(OptVexoObject*, int32_t level, int64_t zero1, int64_t zero2, int64_t zero3,
                          OptSvcHessFn hess);                             // 10
  void* w11[17];                                                          // 11..27
  int32_t (*registerworker)(OptVexoObject*, void* worker, int32_t one);   // 28
  void* w29[18];                                                          // 29..46
  int32_t (*convcrit)(OptVexoObject*, OptSvcConvCrit* record);            // 47
  int32_t (*setint)(OptVexoObject*, int32_t id, int32_t value);           // 48
  int32_t (*setdouble)(OptVexoObject*, int32_t id, double value);         // 49
  int32_t (*getint)(OptVexoObject*, int32_t id, int32_t* out);            // 50
  // 51: entry index[k] receives value k
  int32_t (*setvector)(OptVexoObject*, int32_t id, int32_t count, const double* values, const int32_t* index);
  int32_t (*getintresult)(OptVexoObject*, int32_t id, int32_t* out);      // 52
  // 53: entry index[k] gives value k
  int32_t (*getvectorresult)(OptVexoObject*, int32_t id, int32_t count, double* out, const int32_t* index);
  int32_t (*solve)(OptVexoObject*);                                       // 54: 0 when the solve ran
  void (*destroy)(OptVexoObject*);                                        // 55
};
static_assert(sizeof(OptVexoObject) == 8 * kOptSvcObjectSlots);
static_assert(offsetof(OptVexoObject, define) == 8 * kOptSvcDefine);
static_assert(offsetof(OptVexoObject, callbacks) == 8 * kOptSvcCallbacks);
static_assert(offsetof(OptVexoObject, attachsink) == 8 * kOptSvcAttachSink);
static_assert(offsetof(OptVexoObject, makesink) == 8 * kOptSvcMakeSink);
static_assert(offsetof(OptVexoObject, hesscallback) == 8 * kOptSvcHessCallback);
static_assert(offsetof(OptVexoObject, registerworker) == 8 * kOptSvcRegisterWorker);
static_assert(offsetof(OptVexoObject, convcrit) == 8 * kOptSvcConvCrit);
static_assert(offsetof(OptVexoObject, setint) == 8 * kOptSvcSetInt);
static_assert(offsetof(OptVexoObject, setdouble) == 8 * kOptSvcSetDouble);
static_assert(offsetof(OptVexoObject, getint) == 8 * kOptSvcGetInt);
static_assert(offsetof(OptVexoObject, setvector) == 8 * kOptSvcSetVector);
static_assert(offsetof(OptVexoObject, getintresult) == 8 * kOptSvcGetIntResult);
static_assert(offsetof(OptVexoObject, getvectorresult) == 8 * kOptSvcGetVectorResult);
static_assert(offsetof(OptVexoObject, solve) == 8 * kOptSvcSolve);
static_assert(offsetof(OptVexoObject, destroy) == 8 * kOptSvcDestroy);

// The service's handle, loaded by the instance; entry 15 creates an object:
// (handle, i32 status out, 0, 2, 0, 0, 0); status 0 means made.
inline constexpr int kOptSvcCreate = 15;
struct OptSvcHandle {
  ZvObjectHead head;                                                       // 0, 1
  ZvStatus (*release)(OptSvcHandle*);                                      // 2
  void* w3[12];                                                            // 3..14
  OptVexoObject* (*create)(OptSvcHandle*, int32_t* status, int64_t zero, int64_t two, int64_t zero2, int64_t zero3,
                           int64_t zero4);                                 // 15
};
static_assert(offsetof(OptSvcHandle, release) == 16);
static_assert(offsetof(OptSvcHandle, create) == 8 * kOptSvcCreate);

// ---------------------------------------------------------------------------
// The nonlinear-optimization service (`zvquem`): an unconstrained minimizer.
// Entry 14 of its handle, (handle, 0), makes a problem object whose records
// below are already allocated; the client fills the settings and the
// callback record and calls the entries of the object's table.
// ---------------------------------------------------------------------------

struct OptQuemObject;
// Objective, gradient or Hessian callback: reads the point from the settings'
// `parms`, writes its result into the output or Hessian record; 0 success.
using OptQuemCallback = int32_t (*)(OptQuemObject* object);

// The object's entry table.
struct OptQuemEntries {
  void* e0[6];
  int32_t (*destroy)(OptQuemObject** holder);  // 6: destroys *holder, clears it
  void* e7;
  int32_t (*initialise)(OptQuemObject*);       // 8: after the settings are filled
  int32_t (*optimise)(OptQuemObject*);         // 9: 0..9 (unsigned) success
  void* e10[4];
  int32_t (*finish)(OptQuemObject*);           // 14: mode 1 after a solve, mode 2 a Hessian request; 0 ok
};
static_assert(offsetof(OptQuemEntries, destroy) == 6 * 8);
static_assert(offsetof(OptQuemEntries, initialise) == 8 * 8);
static_assert(offsetof(OptQuemEntries, optimise) == 9 * 8);
static_assert(offsetof(OptQuemEntries, finish) == 14 * 8);

struct OptQuemCallbacks {
  void* w0;
  OptQuemCallback objective;  // 8
  OptQuemCallback gradient;   // 16
  OptQuemCallback hessian;    // 24
};
static_assert(offsetof(OptQuemCallbacks, hessian) == 24);

// Settings, filled by the client.
struct OptQuemSettings {
  uint8_t b0[19];
  uint8_t flag19;       // 19
  uint8_t b20[96];
  int32_t evallimit;    // 116: evaluations allowed
  int32_t n;            // 120: parameters
  uint8_t b124[52];
  double step;          // 176: first step of the line search, relative to the gradient's scale
  double ftolrel;       // 184: relative change of the objective that ends the search
  double gtol;          // 192: largest gradient component that counts as zero
  uint8_t b200[32];
  double ftolabs;       // 232: absolute change of the objective; missing: not in force
  double fmax;          // 240: objective above which a point counts as failed
  uint8_t b248[232];
  double* parms;        // 480: the point each callback reads, n values
  uint8_t b488[48];
  void* work1;          // 536
  void* work2;          // 544
  uint8_t b552[8];
  void* context;        // 560: the client's callback context
  uint8_t b568[64];
  int32_t hessrequest;  // 632: 1 before a Hessian request
  int32_t pad636;
};
static_assert(offsetof(OptQuemSettings, flag19) == 19);
static_assert(offsetof(OptQuemSettings, evallimit) == 116);
static_assert(offsetof(OptQuemSettings, n) == 120);
static_assert(offsetof(OptQuemSettings, step) == 176);
static_assert(offsetof(OptQuemSettings, ftolrel) == 184);
static_assert(offsetof(OptQuemSettings, gtol) == 192);
static_assert(offsetof(OptQuemSettings, ftolabs) == 232);
static_assert(offsetof(OptQuemSettings, fmax) == 240);
static_assert(offsetof(OptQuemSettings, parms) == 480);
static_assert(offsetof(OptQuemSettings, work1) == 536);
static_assert(offsetof(OptQuemSettings, work2) == 544);
static_assert(offsetof(OptQuemSettings, context) == 560);
static_assert(offsetof(OptQuemSettings, hessrequest) == 632);
static_assert(sizeof(OptQuemSettings) == 640);

struct OptQuemOutput {
  uint8_t b0[56];
  double objective;   // 56: written by the objective and gradient callbacks
  double* gradient;   // 64: n values, written by the gradient callback
};
static_assert(offsetof(OptQuemOutput, gradient) == 64);

struct OptQuemStats {
  uint8_t b0[24];
  int32_t nobj;        // 24: counted by the client's callbacks
  int32_t ngrad;       // 28
  int32_t nhess;       // 32
  uint8_t b36[140];
  double iterations;   // 176: iterations of the last optimise
};
static_assert(offsetof(OptQuemStats, nobj) == 24);
static_assert(offsetof(OptQuemStats, nhess) == 32);
static_assert(offsetof(OptQuemStats, iterations) == 176);

struct OptQuemHessRequest {
  uint8_t b0[384];
  int32_t kind;        // 384: 2 asks for the Hessian at `parms`
  int32_t pad;
};
static_assert(offsetof(OptQuemHessRequest, kind) == 384);

struct OptQuemHessRecord {
  uint8_t b0[24];
  double* packed;      // 24: n(n+1)/2 values, lower triangle row by row
};
static_assert(offsetof(OptQuemHessRecord, packed) == 24);

struct OptQuemObject {
  uint8_t b0[64];
  OptQuemEntries* entries;      // 64
  OptQuemCallbacks* callbacks;  // 72
  OptQuemSettings* settings;    // 80
  uint8_t b88[16];
  OptQuemOutput* output;        // 104
  uint8_t b112[32];
  OptQuemStats* stats;          // 144
  OptQuemHessRequest* hessreq;  // 152
  OptQuemHessRecord* hessrec;   // 160
  uint8_t b168[12];
  int32_t mode;                 // 180: 1 after an optimise, 2 for a Hessian request
  uint8_t b184[8];
};
static_assert(offsetof(OptQuemObject, entries) == 64);
static_assert(offsetof(OptQuemObject, callbacks) == 72);
static_assert(offsetof(OptQuemObject, settings) == 80);
static_assert(offsetof(OptQuemObject, output) == 104);
static_assert(offsetof(OptQuemObject, stats) == 144);
static_assert(offsetof(OptQuemObject, hessreq) == 152);
static_assert(offsetof(OptQuemObject, hessrec) == 160);
static_assert(offsetof(OptQuemObject, mode) == 180);

inline constexpr int kOptQuemCreate = 14;
struct OptQuemHandle {
  ZvObjectHead head;                                   // 0, 1
  ZvStatus (*release)(OptQuemHandle*);                 // 2
  void* w3[11];                                        // 3..13
  OptQuemObject* (*create)(OptQuemHandle*, int64_t zero);  // 14
};
static_assert(offsetof(OptQuemHandle, create) == 8 * kOptQuemCreate);

// Option ids of the optimization service that its clients set.
inline constexpr int32_t kOptSvcOptAlgorithm = 160;   // 10 interior point, 11 active set, -1 or 0 default
inline constexpr int32_t kOptSvcOptMaxIter = 110;     // iterations allowed; 0 returns the start point
inline constexpr int32_t kOptSvcOptTolerance = 170;   // convergence tolerance; 0 the service's default
inline constexpr int32_t kOptSvcOptHessMode = 5060;   // 3: quasi-Newton, no second-derivative callback
inline constexpr int32_t kOptSvcOptPrint = 140;       // print flag
inline constexpr int32_t kOptSvcOptPrintLevel = 7070;
inline constexpr int32_t kOptSvcOptWorkers = 250;     // worker entries the service may evaluate on
inline constexpr int32_t kOptSvcOptStart = 3180;      // vector: start point
inline constexpr int32_t kOptSvcOptLower = 3020;      // vector: lower bounds (also a result)
inline constexpr int32_t kOptSvcOptUpper = 3030;      // vector: upper bounds (also a result)
inline constexpr int32_t kOptSvcResObjective = 150;

// Termination statuses (result 130).
enum : int32_t {
  kOptSvcSolved = 10,
  kOptSvcAcceptable = 12,
  kOptSvcFeasible = 102,
  kOptSvcInfeasible = 14,
  kOptSvcIterLimit = 16,
  kOptSvcStepFailure = 18,
  kOptSvcDiverging = 25,
  kOptSvcEvalError = 33,
  kOptSvcTimeLimit = 35,
  kOptSvcOtherFailure = 99,
};

}  // namespace omb
