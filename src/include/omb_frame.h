// Records of the extension frame that the host reads or writes by byte
// offset: the build-identification record, the extension object, the
// instance, the service-task record, and the parts of the model context and
// its run options that the run services use.  Every fixed offset is checked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "omb_model.h"
#include "zvhost.h"

namespace omb {

struct OmbInstance;
struct OmbModel;
struct OmbExtension;

// ---------------------------------------------------------------------------
// Build-identification record (208 bytes, copied whole by zvvercn1).
// ---------------------------------------------------------------------------
struct OmbBuildId {
  const char* release;       // 0: release identifier
  const char* buildtree;     // 8: build-tree identifier
  const char* empty16;       // 16: ""
  int64_t buildtime;         // 24: seconds since 1970, the moment of builddate
  const char* module1;       // 32: "zvubo"
  const char* module1token;  // 40
  const char* module2;       // 48: "zvubo2"
  const char* module2token;  // 56
  const char* empty64;       // 64: ""
  const char* versionword;   // 72: "version"
  const char* separator;     // 80: "::"
  const char* empty88;       // 88: ""
  const char* hotfixkey;     // 96: fixed-width key, 65 characters, blank padded
  const char* empty104;      // 104: ""
  const char* imagekey;      // 112: image-description key, 65 characters, blank padded
  const char* platform;      // 120: 5-character platform code
  const char* builddate;     // 128: weekday, month, day, time, zone, year (28 characters)
  uint64_t zero[9];          // 136..207
};
static_assert(sizeof(OmbBuildId) == 208);
static_assert(offsetof(OmbBuildId, buildtime) == 24);
static_assert(offsetof(OmbBuildId, module1) == 32);
static_assert(offsetof(OmbBuildId, module2token) == 56);
static_assert(offsetof(OmbBuildId, versionword) == 72);
static_assert(offsetof(OmbBuildId, hotfixkey) == 96);
static_assert(offsetof(OmbBuildId, imagekey) == 112);
static_assert(offsetof(OmbBuildId, platform) == 120);
static_assert(offsetof(OmbBuildId, builddate) == 128);
static_assert(offsetof(OmbBuildId, zero) == 136);

// ---------------------------------------------------------------------------
// Extension object "nevo" (104 bytes, zero-filled, in a pool of its own).
// ---------------------------------------------------------------------------

// Descriptor handed to ombnewinst: callback(context, instance) lets the host
// fill instance words 0, 1, 2 and 7.
struct OmbInitDesc {
  void* context;
  void (*callback)(void* context, OmbInstance* instance);
};
static_assert(sizeof(OmbInitDesc) == 16);

using OmbExtVerFn = int32_t (*)(OmbExtension* ext, int64_t* a, int64_t* b, int64_t* c);
using OmbNewInstFn = OmbInstance* (*)(OmbExtension* ext, const OmbInitDesc* desc);
using OmbFreeInstFn = ZvStatus (*)(OmbExtension* ext, OmbInstance* instance);
using OmbNewModelFn = OmbModel* (*)(OmbExtension* ext, OmbInstance* instance);

inline constexpr char kOmbExtensionTag[4] = {'n', 'e', 'v', 'o'};

struct OmbExtension {
  uint32_t tag;                 // 0: the four bytes "nevo"
  uint32_t zero4;
  uint64_t zero8[2];            // 8..23
  OmbExtVerFn extver;           // 24: writes 7, 1, 1
  OmbExtVerFn extver2;          // 32: writes 1, 0, 0
  uint64_t zero40;              // 40..47
  int32_t (*nothing)(OmbExtension* ext);  // 48: returns 0
  uint64_t zero56[2];           // 56..71
  ZvPool* pool;                 // 72: the pool the object lives in
  OmbNewInstFn newinst;         // 80
  OmbFreeInstFn freeinst;       // 88
  OmbNewModelFn newmodel;       // 96
};
static_assert(sizeof(OmbExtension) == 104);
static_assert(offsetof(OmbExtension, extver) == 24);
static_assert(offsetof(OmbExtension, extver2) == 32);
static_assert(offsetof(OmbExtension, nothing) == 48);
static_assert(offsetof(OmbExtension, pool) == 72);
static_assert(offsetof(OmbExtension, newinst) == 80);
static_assert(offsetof(OmbExtension, freeinst) == 88);
static_assert(offsetof(OmbExtension, newmodel) == 96);

// ---------------------------------------------------------------------------
// Service-task record (80 bytes).
// ---------------------------------------------------------------------------

// Posted work: f(first word of the argument block, the argument block); a
// non-zero 32-bit result ends the service task after the reply.
using OmbTaskFn = int32_t (*)(void* first, void* argblock);
using OmbTaskHookFn = int32_t (*)(void* object, void* a, void* b, void* c);

struct OmbMainTask {
  void* block;           // 0: zero-filled 24-byte block
  ZvEvent* request;      // 8
  ZvEvent* reply;        // 16: its descriptor's second word holds the block
  uint64_t unused24[2];  // 24, 32
  void* arg;             // 40: argument block of the posted work
  OmbTaskFn fn;          // 48: function of the posted work
  ZvThread* thread;      // 56: the service thread
  ZvEvent* exitevent;    // 64: the thread's end event
  OmbTaskHookFn hook;    // 72: ombtaskhook
};
static_assert(sizeof(OmbMainTask) == 80);
static_assert(offsetof(OmbMainTask, request) == 8);
static_assert(offsetof(OmbMainTask, reply) == 16);
static_assert(offsetof(OmbMainTask, arg) == 40);
static_assert(offsetof(OmbMainTask, fn) == 48);
static_assert(offsetof(OmbMainTask, thread) == 56);
static_assert(offsetof(OmbMainTask, exitevent) == 64);
static_assert(offsetof(OmbMainTask, hook) == 72);

// ---------------------------------------------------------------------------
// Instance (168 bytes, 21 words, from the extension's pool).
// ---------------------------------------------------------------------------
struct OmbRunOptions;
struct OmbMethodOptions;
struct OmbSolveOptions;

// Each sibling is held as the service it is, with its methods by name (the
// record service `zvlors` has none the library calls).  The services are
// declared with the records they use: zvhost.h, omb_data.h (trees),
// zvprogram.h (the compiler), omb_errmodel.h (functions), zvcopula.h (copula
// simulation), out/outsvc.h (tables), opt/optsvc.h (optimizers).
struct ZvTreeService;
struct ZvCompiler;
struct OptSvcHandle;
struct OptQuemHandle;
struct ZvTableService;
struct ZvFnService;
struct ZvCopulaService;

struct OmbInstance {
  OmbRunOptions* runopts;        // 0  } filled by the host's
  OmbMethodOptions* methodopts;  // 1  } initialisation callback
  OmbSolveOptions* solveopts;    // 2  }
  ZvTreeService* zvomak;         // 3: balanced trees
  ZvAssocService* zvidun;        // 4: symbol-table copies
  ZvSibling* zvlors;             // 5: record service
  ZvCompiler* kelpix;            // 6: the compiler
  uint64_t* compilerwords;       // 7: three compiler words (host's callback)
  OptSvcHandle* zvteral;         // 8: optimization service (may be null)
  OptQuemHandle* zvquem;         // 9: nonlinear-optimization service
  ZvJobPoolService* zvfash;      // 10: job pools
  ZvTableService* zvgrun;        // 11: table service
  ZvCharServices* charservices;  // 12: the host's (never released here)
  ZvTranscoder* transcoder;      // 13: UTF-16 -> 8-bit
  ZvLocale* locale;              // 14: "en_US"
  ZvFileService* zvjirt;         // 15: input/output service
  ZvFnService* zvpelk;           // 16: function service
  ZvUtilService* zvhamo;         // 17: utility service
  ZvCopulaService* zvsorv;       // 18: copula-simulation service
  ZvTimerService* zvwint;        // 19: timer service
  OmbMainTask* maintask;         // 20
};
static_assert(sizeof(OmbInstance) == 168);
static_assert(offsetof(OmbInstance, runopts) == 8 * 0);
static_assert(offsetof(OmbInstance, methodopts) == 8 * 1);
static_assert(offsetof(OmbInstance, solveopts) == 8 * 2);
static_assert(offsetof(OmbInstance, zvomak) == 8 * 3);
static_assert(offsetof(OmbInstance, zvidun) == 8 * 4);
static_assert(offsetof(OmbInstance, zvlors) == 8 * 5);
static_assert(offsetof(OmbInstance, kelpix) == 8 * 6);
static_assert(offsetof(OmbInstance, compilerwords) == 8 * 7);
static_assert(offsetof(OmbInstance, zvteral) == 8 * 8);
static_assert(offsetof(OmbInstance, zvquem) == 8 * 9);
static_assert(offsetof(OmbInstance, zvfash) == 8 * 10);
static_assert(offsetof(OmbInstance, zvgrun) == 8 * 11);
static_assert(offsetof(OmbInstance, charservices) == 8 * 12);
static_assert(offsetof(OmbInstance, transcoder) == 8 * 13);
static_assert(offsetof(OmbInstance, locale) == 8 * 14);
static_assert(offsetof(OmbInstance, zvjirt) == 8 * 15);
static_assert(offsetof(OmbInstance, zvpelk) == 8 * 16);
static_assert(offsetof(OmbInstance, zvhamo) == 8 * 17);
static_assert(offsetof(OmbInstance, zvsorv) == 8 * 18);
static_assert(offsetof(OmbInstance, zvwint) == 8 * 19);
static_assert(offsetof(OmbInstance, maintask) == 8 * 20);

// The timer sibling of an instance.
inline ZvTimerService* ombinsttimer(const OmbInstance* instance) { return instance->zvwint; }

// ---------------------------------------------------------------------------
// Run timer (five per model context).
// ---------------------------------------------------------------------------
inline constexpr int64_t kOmbTimerTag = 3157;  // 0xC55, held while the total is in use

struct OmbTimer {
  ZvTimerService* clock;  // 0
  int64_t seconds;        // 8: total, changed by atomic addition only
  int64_t secondstag;     // 16
  int64_t microseconds;   // 24: total, may be negative
  int64_t microtag;       // 32
};
static_assert(sizeof(OmbTimer) == 40);

// The model context and the run options are in omb_model.h and omb_options.h.

// ---------------------------------------------------------------------------
// Math-error record.
// ---------------------------------------------------------------------------
inline constexpr int32_t kOmbMathOverflow = 2;
inline constexpr int32_t kOmbMathNone = 3;
inline constexpr int32_t kOmbMathInvalid = 1;  // any type but 2 and 3 is an invalid operation

struct OmbMathErr {
  int32_t type;
  const char* name;
  double arg1;
  double arg2;
  double result;
};

// ---------------------------------------------------------------------------
// Pointer list: a signed 32-bit count, then the array of that many items.
// ---------------------------------------------------------------------------
struct OmbPtrList {
  int32_t count;
  void** items;
};
static_assert(offsetof(OmbPtrList, items) == 8);

}  // namespace omb
