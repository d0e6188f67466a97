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
  // 0, 0, level, 0, 0, 0) -> status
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

}  // namespace omb
