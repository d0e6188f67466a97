// The host interface: the table the host hands to the library, and the host
// objects reached through it.
//
// Every host object is an array of 8-byte words.  Word k of an object is its
// method k (a function taking the object first) or, at a few fixed places, a
// data word that the library reads directly.  Word 0 and word 1 of every
// object belong to the host (a kind tag and private data); word 2 is always
// the object's release.  The host table `ZvHost` follows the same rule: entry
// k is word k, either a function taking the table first or an object pointer.
//
// The structs below spell out each table slot by slot; the static_asserts keep
// every slot at byte 8*k.  The host's own implementation extends these structs
// with private fields after the last slot.  Call sites use the small inline
// wrappers at the end of the file rather than the raw slots.
//
// Conventions of every call:
//   - A status is 0 for success, else a host status code (below).
//   - Lengths and capacities count characters (UTF-16 units or bytes, as the
//     text is); a length of 0 means "up to the terminator" where a call says so.
//   - Text is UTF-16 (`char16_t`) unless the slot says 8-bit (`char`).
//   - Every method may be called from any thread unless its comment says not.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace omb {

// ---------------------------------------------------------------------------
// Host status codes
// ---------------------------------------------------------------------------
using ZvStatus = uint32_t;

inline constexpr ZvStatus kZvOk = 0;
inline constexpr ZvStatus kZvOutOfMemory = 0x803fc002u;   // out of memory
inline constexpr ZvStatus kZvNoTask = 0x803fc009u;        // no task or no context; wrong value type
inline constexpr ZvStatus kZvWrongType = 0x803fc264u;     // the stored value has another type
inline constexpr ZvStatus kZvNotFound = 0x803fc26au;      // name not found
inline constexpr ZvStatus kZvNoPool = 0x82ffc80cu;        // no pool could be made
// Statuses of this host's own (not issued by the library).
inline constexpr ZvStatus kZvTimedOut = 0x803fc410u;      // a wait ended by its time-out
inline constexpr ZvStatus kZvNotBuilt = 0x803fc411u;      // a sibling service that is not available
inline constexpr ZvStatus kZvBadArgument = 0x803fc412u;   // a null or out-of-range argument
inline constexpr ZvStatus kZvFpCondition = 0x803fc413u;   // message: a floating-point condition was raised
inline constexpr ZvStatus kZvSiblingMissing = 0x803fc414u;  // message: a sibling could not be loaded

// Message levels.
inline constexpr int32_t kZvLevelPlain = 0;
inline constexpr int32_t kZvLevelInfo = 1;
inline constexpr int32_t kZvLevelNote = 2;
inline constexpr int32_t kZvLevelWarning = 3;
inline constexpr int32_t kZvLevelError = 4;

// Pool allocation flag: the block is zero-filled.
inline constexpr uint32_t kZvZeroFill = 0x80000000u;
// Thread descriptor flag of worker threads (the service task passes 0).
inline constexpr uint32_t kZvThreadWorker = 0x80000000u;
// Wait time-out meaning "no time-out"; any other value is in milliseconds.
inline constexpr int64_t kZvInfinite = -1;

// Named-option value types (entries 14 and 15).
inline constexpr int32_t kZvTypeDouble = 2;
inline constexpr int32_t kZvTypeInt = 3;
inline constexpr int32_t kZvTypeText = 4;

// System information (entry 33): classes and requests.
inline constexpr int32_t kZvInfoClassTime = 16;
inline constexpr int32_t kZvInfoClassProcess = 8;
inline constexpr uint32_t kZvInfoElapsed = 0x10800000u;   // record +0 f64 now, +8 f64 start
inline constexpr uint32_t kZvInfoFeatures = 0x10200000u;  // record +344 -> feature record
inline constexpr uint32_t kZvInfoProcessWord = 0x10000000u;  // record +40 u64 per-process word
inline constexpr size_t kZvInfoFeaturesOffset = 344;
inline constexpr size_t kZvInfoProcessWordOffset = 40;
inline constexpr size_t kZvFeatureRecordBytes = 128;   // +0 u32 0 when valid; byte 119 bit 0x40 RDRAND
inline constexpr size_t kZvFeatureRdrandByte = 119;
inline constexpr uint8_t kZvFeatureRdrandBit = 0x40;

// Exception raiser flag (our own): the last argument is the address of the
// 8-bit name of the routine that raised the condition.
inline constexpr uint32_t kZvRaiseNamed = 0x10000000u;

struct ZvHost;
struct ZvPool;
struct ZvEvent;
struct ZvTask;
struct ZvMessages;
struct ZvContainers;
struct ZvCharServices;
struct ZvLocale;
struct ZvTranscoder;
struct ZvRaiser;
struct ZvSibling;
struct ZvTimerService;

using ZvThread = ZvTask;  // a thread made by entry 10 is that thread's task

// ---------------------------------------------------------------------------
// Records passed to the host
// ---------------------------------------------------------------------------

// Descriptor of entry 10 (80 bytes).
struct ZvThreadDesc {
  uint64_t (*entry)(void* arg);  // +0: the thread body
  uint64_t reserved8[2];         // +8
  void* arg;                     // +24: its only argument
  uint64_t reserved32;           // +32
  ZvEvent* endevent;             // +40: set by the host when entry returns (may be null)
  uint64_t reserved48;           // +48
  uint32_t flags;                // +56: kZvThreadWorker, or 0 for the service task
  uint32_t reserved60;
  uint64_t reserved64[2];        // +64
};
static_assert(sizeof(ZvThreadDesc) == 80);
static_assert(offsetof(ZvThreadDesc, entry) == 0);
static_assert(offsetof(ZvThreadDesc, arg) == 24);
static_assert(offsetof(ZvThreadDesc, endevent) == 40);
static_assert(offsetof(ZvThreadDesc, flags) == 56);

// Request record of ZvTask method 25.
struct ZvWaitRequest {
  int64_t count;          // +0 number of objects
  void* const* objects;   // +8 the objects (events, threads)
  void* callerarea;       // +16 a small area of the caller's (not used by the host)
  int64_t waitall;        // +24 1: wait for all; 0: for any one
  int64_t timeout;        // +32 -1: none; else milliseconds
  int64_t mode;           // +40 2
  int64_t reserved[2];    // +48 0, 0
};
static_assert(sizeof(ZvWaitRequest) == 64);
static_assert(offsetof(ZvWaitRequest, timeout) == 32);

// Context of entries 231 and 234: {locale, 0}.
struct ZvFormatContext {
  ZvLocale* locale;
  uint64_t zero;
};
static_assert(sizeof(ZvFormatContext) == 16);

// Record filled by the timer service's method 14.
struct ZvTimeRecord {
  int64_t seconds;
  int64_t microseconds;  // 0 .. 999999
  int64_t third;         // opaque; 0
};
static_assert(sizeof(ZvTimeRecord) == 24);

// ---------------------------------------------------------------------------
// Host objects
// ---------------------------------------------------------------------------

// Words 0 and 1 of every host object: the host's own.
struct ZvObjectHead {
  uint64_t kind;   // a tag naming the object's kind
  void* hostdata;  // host-private
};

struct ZvPool {
  ZvObjectHead head;                                           // 0, 1
  ZvStatus (*release)(ZvPool*);                                // 2: frees every block
  void* (*alloc)(ZvPool*, uint64_t bytes, uint32_t flags);     // 3: block (16-aligned) or null
  ZvStatus (*free)(ZvPool*, void* block);                      // 4: a null block is accepted
  void* (*resize)(ZvPool*, void* block, uint64_t bytes, uint64_t zero);  // 5: block or null (old stays valid)
};
static_assert(offsetof(ZvPool, release) == 16);
static_assert(offsetof(ZvPool, alloc) == 24);
static_assert(offsetof(ZvPool, free) == 32);
static_assert(offsetof(ZvPool, resize) == 40);

// Manual-reset event: a set stays signalled until reset.
struct ZvEvent {
  ZvObjectHead head;                          // 0, 1
  ZvStatus (*release)(ZvEvent*);              // 2
  uint64_t reserved3;                         // 3
  ZvStatus (*reset)(ZvEvent*);                // 4
  ZvStatus (*set)(ZvEvent*, uint64_t zero);   // 5
};
static_assert(offsetof(ZvEvent, release) == 16);
static_assert(offsetof(ZvEvent, reset) == 32);
static_assert(offsetof(ZvEvent, set) == 40);

// A task: one per thread.  The thread object of entry 10 is its task; waiting
// on it waits for the thread's end.
struct ZvTask {
  ZvObjectHead head;                          // 0, 1
  ZvStatus (*release)(ZvTask*);               // 2: thread objects only, after the thread ended
  int32_t stopword;                           // 3 (+24): 1 once the task was asked to stop; read without lock
  int32_t reserved28;
  uint64_t reserved4[3];                      // 4..6
  uint64_t seedword;                          // 7 (+56): differs between threads (enters clock seeds)
  uint64_t reserved8[6];                      // 8..13
  // 14: wait for n objects (events, threads): wait-all byte, time-out -1 or ms.
  ZvStatus (*wait)(ZvTask*, int64_t n, void* const* objects, uint64_t zero, uint8_t waitall,
                   int64_t timeout);
  uint64_t reserved15[4];                     // 15..18
  ZvStatus (*settls)(ZvTask*, uint64_t key, void* value);    // 19
  ZvStatus (*gettls)(ZvTask*, uint64_t key, void** value);   // 20: null when never set
  uint64_t reserved21[4];                     // 21..24
  ZvStatus (*waitrequest)(ZvTask*, const ZvWaitRequest*);    // 25
  // 26: (0, 0) asks this task to stop; (1, 0) marks the calling thread's own task stopped.
  ZvStatus (*stop)(ZvTask*, int64_t a, int64_t b);
};
static_assert(offsetof(ZvTask, release) == 16);
static_assert(offsetof(ZvTask, stopword) == 24);
static_assert(offsetof(ZvTask, seedword) == 56);
static_assert(offsetof(ZvTask, wait) == 8 * 14);
static_assert(offsetof(ZvTask, settls) == 8 * 19);
static_assert(offsetof(ZvTask, gettls) == 8 * 20);
static_assert(offsetof(ZvTask, waitrequest) == 8 * 25);
static_assert(offsetof(ZvTask, stop) == 8 * 26);

// A message object: formats, writes and issues numbered messages.  Serialised.
struct ZvMessages {
  ZvObjectHead head;                          // 0, 1
  ZvStatus (*release)(ZvMessages*);           // 2
  uint64_t reserved3;                         // 3
  // 4: format into buf; *outlen = the characters the whole text needs (may exceed cap).
  ZvStatus (*format)(ZvMessages*, const char16_t* fmt, int64_t len, char16_t* buf, int64_t cap,
                     int64_t* outlen, va_list ap);
  // 5: write a text (length or 0 = terminated) with inserts at a level.
  ZvStatus (*write)(ZvMessages*, int32_t level, const char16_t* text, int64_t len, va_list ap);
  // 6: the text of message k with its inserts; *outlen as for 4.
  ZvStatus (*text)(ZvMessages*, uint32_t number, char16_t* buf, int64_t cap, int64_t* outlen,
                   va_list ap);
  // 7: issue message k at a level.
  ZvStatus (*issue)(ZvMessages*, int32_t level, uint32_t number, va_list ap);
};
static_assert(offsetof(ZvMessages, format) == 32);
static_assert(offsetof(ZvMessages, write) == 40);
static_assert(offsetof(ZvMessages, text) == 48);
static_assert(offsetof(ZvMessages, issue) == 56);

// Container factory of a model: a recursive lock.
struct ZvContainers {
  ZvObjectHead head;                                           // 0, 1
  ZvStatus (*release)(ZvContainers*);                          // 2
  ZvStatus (*lock)(ZvContainers*, int64_t mode, int64_t wait); // 3: called with (1, 1)
  ZvStatus (*unlock)(ZvContainers*);                           // 4
};
static_assert(offsetof(ZvContainers, lock) == 24);
static_assert(offsetof(ZvContainers, unlock) == 32);

// Character-set converter.
struct ZvTranscoder {
  ZvObjectHead head;                          // 0, 1
  ZvStatus (*release)(ZvTranscoder*);         // 2
  uint64_t reserved3;                         // 3
  // 4: convert srcbytes bytes of src into dst (capacity dstcap bytes); never
  // splits a character; *written = bytes produced.
  ZvStatus (*convert)(ZvTranscoder*, const void* src, int64_t srcbytes, void* dst, int64_t dstcap,
                      int64_t* written, uint64_t zero);
};
static_assert(offsetof(ZvTranscoder, convert) == 32);

// The object a locale's word 3 leads to; its word 5 is the host table used
// for formatting under that locale.
struct ZvLocaleEnv {
  uint64_t reserved[5];
  ZvHost* host;  // +40
};
static_assert(offsetof(ZvLocaleEnv, host) == 40);

// A locale.  The default context (entry 35) is a locale whose word 12 is the
// transcoder from 8-bit (UTF-8) text to UTF-16.
struct ZvLocale {
  ZvObjectHead head;                          // 0, 1
  ZvStatus (*release)(ZvLocale*);             // 2
  ZvLocaleEnv* env;                           // 3 (+24)
  uint64_t reserved4[8];                      // 4..11
  ZvTranscoder* transcoder;                   // 12 (+96): 8-bit -> UTF-16
};
static_assert(offsetof(ZvLocale, env) == 24);
static_assert(offsetof(ZvLocale, transcoder) == 96);

// Character services (entry 27).  Never released by the library.
struct ZvCharServices {
  ZvObjectHead head;                                              // 0, 1
  ZvStatus (*release)(ZvCharServices*);                           // 2
  uint64_t reserved3[28];                                         // 3..30
  char16_t (*upper)(ZvCharServices*, char16_t ch, int64_t one);   // 31
  char16_t (*lower)(ZvCharServices*, char16_t ch, int64_t one);   // 32
  ZvLocale* (*newlocale)(ZvCharServices*, const char16_t* name, int64_t len);  // 33: "en_US"
  uint64_t reserved34[91];                                        // 34..124
  // 125: ("ZVChar", "XUR") gives the UTF-16 -> 8-bit (UTF-8) transcoder.
  ZvStatus (*newtranscoder)(ZvCharServices*, const char16_t* name, int64_t namelen,
                            const char16_t* family, int64_t familylen, ZvTranscoder** out);
  uint64_t reserved126[9];                                        // 126..134
  ZvTranscoder* cachedtranscoder;                                 // 135: use instead of 125 when not null
};
static_assert(offsetof(ZvCharServices, upper) == 8 * 31);
static_assert(offsetof(ZvCharServices, lower) == 8 * 32);
static_assert(offsetof(ZvCharServices, newlocale) == 8 * 33);
static_assert(offsetof(ZvCharServices, newtranscoder) == 8 * 125);
static_assert(offsetof(ZvCharServices, cachedtranscoder) == 8 * 135);

// The exception raiser (entry 185).  Its word 19 reports a condition
// (code, flags, argument count, arguments) and returns: conditions are
// continuable.
using ZvRaiseFn = void (*)(uint32_t code, uint32_t flags, uint32_t argc, const uint64_t* args);
struct ZvRaiser {
  ZvObjectHead head;            // 0, 1
  uint64_t reserved2[17];       // 2..18
  ZvRaiseFn raise;              // 19 (+152)
};
static_assert(offsetof(ZvRaiser, raise) == 152);

// A sibling handle (entry 9): word k is the sibling's method k; word 2
// releases it.  The other slots are the sibling's own (see each service).
inline constexpr int kZvSiblingSlots = 192;
struct ZvSibling {
  ZvObjectHead head;                          // 0, 1
  ZvStatus (*release)(ZvSibling*);            // 2
  void* slots[kZvSiblingSlots - 3];           // 3 ..: the service's methods
};
static_assert(offsetof(ZvSibling, release) == 16);
static_assert(offsetof(ZvSibling, slots) == 24);

// The timer sibling `zvwint`: method 14 reads the monotonic clock.
struct ZvTimerService {
  ZvObjectHead head;                                  // 0, 1
  ZvStatus (*release)(ZvTimerService*);               // 2
  void* slots3[11];                                   // 3..13
  ZvStatus (*now)(ZvTimerService*, ZvTimeRecord*);    // 14
};
static_assert(offsetof(ZvTimerService, now) == 8 * 14);

// The siblings below are seen through the same handle: each struct names the
// methods the library calls, at their word numbers.  Other services declare
// theirs beside the records they use (tree service in omb_data.h, compiler in
// zvprogram.h, function service in omb_errmodel.h, copula simulator in
// zvcopula.h, table service in out/outsvc.h, optimizers in opt/optsvc.h).

// The job-pool sibling `zvfash`.  Method 9 makes a pool of `workers` threads
// from a 104-byte descriptor; a worker runs job(arg, job), then
// cleanup(arg, job), then sets the job's event.
using ZvJobFn = int64_t (*)(void* arg, void* job);
struct ZvJobPoolDesc {
  uint64_t one;           // +0: 1
  int64_t workers;        // +8
  void* arg;              // +16: first argument of both functions
  ZvJobFn job;            // +24
  ZvJobFn cleanup;        // +32
  uint64_t reserved[8];   // +40
};
static_assert(sizeof(ZvJobPoolDesc) == 104);
static_assert(offsetof(ZvJobPoolDesc, job) == 24);
static_assert(offsetof(ZvJobPoolDesc, cleanup) == 32);

// A pool: method 3 queues a job with the event its worker sets; 0 when queued.
struct ZvJobPool {
  ZvObjectHead head;                                                                    // 0, 1
  ZvStatus (*release)(ZvJobPool*);                                                      // 2: runs what is queued, joins
  ZvStatus (*queue)(ZvJobPool*, void* job, ZvEvent* event, uint64_t zero, ZvMessages* msgs);  // 3
};
static_assert(offsetof(ZvJobPool, release) == 16);
static_assert(offsetof(ZvJobPool, queue) == 8 * 3);

struct ZvJobPoolService {
  ZvObjectHead head;                                                                    // 0, 1
  ZvStatus (*release)(ZvJobPoolService*);                                               // 2
  void* w3[6];                                                                          // 3..8
  ZvJobPool* (*newpool)(ZvJobPoolService*, const ZvJobPoolDesc* desc, uint64_t zero, const char* name);  // 9
};
static_assert(offsetof(ZvJobPoolService, release) == 16);
static_assert(offsetof(ZvJobPoolService, newpool) == 8 * 9);

// The symbol-table copy sibling `zvidun`.  Method 9 makes an association
// table from a 64-byte descriptor {value width, longest key, 32, 0 ...}: a
// map from 8-bit names to values of that width.
struct ZvAssocTable {
  ZvObjectHead head;                                                               // 0, 1
  ZvStatus (*release)(ZvAssocTable*);                                              // 2
  ZvStatus (*add)(ZvAssocTable*, const void* value, const char* name, int64_t len);   // 3: replaces a value
  ZvStatus (*reserved4)(ZvAssocTable*);                                            // 4
  ZvStatus (*find)(ZvAssocTable*, const char* name, int64_t len, void** out);         // 5: the stored value
};
static_assert(offsetof(ZvAssocTable, release) == 16);
static_assert(offsetof(ZvAssocTable, add) == 8 * 3);
static_assert(offsetof(ZvAssocTable, find) == 8 * 5);

struct ZvAssocService {
  ZvObjectHead head;                                                                     // 0, 1
  ZvStatus (*release)(ZvAssocService*);                                                  // 2
  void* w3[6];                                                                           // 3..8
  ZvAssocTable* (*newtable)(ZvAssocService*, const uint64_t* desc, uint64_t zero1, uint64_t zero2);  // 9
};
static_assert(offsetof(ZvAssocService, release) == 16);
static_assert(offsetof(ZvAssocService, newtable) == 8 * 9);

// The input/output sibling `zvjirt`.  Method 10 opens a file: (service,
// UTF-16 name, length, open-attributes record, 0, 0, UTF-16 file reference,
// status out, 0) -> the file object, or null with the status set.
struct ZvFileService {
  ZvObjectHead head;                          // 0, 1
  ZvStatus (*release)(ZvFileService*);        // 2
  void* w3[7];                                // 3..9
  void* (*open)(ZvFileService*, const char16_t* name, int64_t len, const void* attributes, uint64_t zero1,
                uint64_t zero2, const char16_t* fileref, uint32_t* status, uint64_t zero3);  // 10
};
static_assert(offsetof(ZvFileService, release) == 16);
static_assert(offsetof(ZvFileService, open) == 8 * 10);

// The utility sibling `zvhamo`.  Method 16 writes a new temporary file name
// into buf: (service, 0, 0, 0xFFFFFFFF, buf, capacity in / length out, 0).
struct ZvUtilService {
  ZvObjectHead head;                          // 0, 1
  ZvStatus (*release)(ZvUtilService*);        // 2
  void* w3[13];                               // 3..15
  ZvStatus (*tempname)(ZvUtilService*, uint64_t zero1, uint64_t zero2, uint64_t all, char16_t* buf, uint32_t* len,
                       uint64_t zero3);       // 16
};
static_assert(offsetof(ZvUtilService, release) == 16);
static_assert(offsetof(ZvUtilService, tempname) == 8 * 16);

// ---------------------------------------------------------------------------
// The host table
// ---------------------------------------------------------------------------
struct ZvHost {
  uint64_t reserved0[2];  // 0, 1
  // 2: new manual-reset event (32-byte descriptor, 0, name or null) -> event or null.
  ZvEvent* (*newevent)(ZvHost*, const void* desc, uint64_t zero, const char16_t* name);
  // 3: new container factory (24-byte zeroed descriptor, 0, name or null) -> object or null.
  ZvContainers* (*newcontainers)(ZvHost*, const void* desc, uint64_t zero, const char16_t* name);
  uint64_t reserved4;     // 4
  // 5: new message object (88-byte descriptor, 0, name) -> object or null.
  ZvMessages* (*newmessages)(ZvHost*, const void* desc, uint64_t zero, const char16_t* name);
  // 6: new pool (24-byte descriptor, message object or null, 8-bit name or null) -> pool or null.
  ZvPool* (*newpool)(ZvHost*, const void* desc, ZvMessages* msgs, const char* name);
  uint64_t reserved7[2];  // 7, 8
  // 9: load a sibling by UTF-16 name (len characters) -> its handle (never null).
  ZvSibling* (*loadsibling)(ZvHost*, const char16_t* name, int64_t len, uint64_t zero);
  // 10: start a thread running desc->entry(desc->arg) -> its thread object, or null.
  ZvThread* (*newthread)(ZvHost*, const ZvThreadDesc* desc, uint64_t zero, const char* name);
  // 11: the calling thread's task (never null on this host).
  ZvTask* (*currenttask)(ZvHost*);
  uint64_t reserved12;    // 12
  // 13: non-zero when the named option exists.
  uint8_t (*optionisset)(ZvHost*, const char16_t* name, int64_t len);
  // 14: read an option of a type into buf (*size in: capacity bytes; out: value bytes).
  ZvStatus (*namevalueget)(ZvHost*, const char16_t* name, int64_t len, int32_t type, void* buf,
                           int64_t* size);
  // 15: write an option (name, len, 1, type, value, size bytes, 0, 0).
  ZvStatus (*namevalueset)(ZvHost*, const char16_t* name, int64_t len, int32_t one, int32_t type,
                           const void* value, int64_t size, uint64_t zero1, uint64_t zero2);
  // 16, 17: new / delete a thread-local key.
  ZvStatus (*newtlskey)(ZvHost*, uint64_t* key, uint64_t zero1, uint64_t zero2);
  ZvStatus (*deltlskey)(ZvHost*, uint64_t key);
  uint64_t reserved18[8]; // 18..25
  ZvMessages* defaultmessages;     // 26 (word): the default message object, or null
  ZvCharServices* charservices;    // 27 (word)
  uint64_t reserved28[5];          // 28..32
  // 33: system information (no table argument): class, record, request -> status.
  ZvStatus (*sysinfo)(int32_t cls, void* record, uint32_t request);
  uint64_t reserved34;             // 34
  ZvLocale** defaultcontext;       // 35 (word): address of the default-context word (0 = none)
  uint64_t reserved36[144];        // 36..179
  ZvTask* fallbacktask;            // 180 (word)
  uint64_t reserved181[4];         // 181..184
  ZvRaiser* raiser;                // 185 (word)
  uint64_t reserved186[45];        // 186..230
  // 231: format under a context {locale, 0}; *outlen as for ZvMessages method 4.
  ZvStatus (*format)(ZvHost*, const ZvFormatContext* ctx, const char16_t* fmt, int64_t len,
                     char16_t* buf, int64_t cap, int64_t* outlen, uint64_t zero, va_list ap);
  uint64_t reserved232[2];         // 232, 233
  // 234: text of message k under a context.
  ZvStatus (*msgtext)(ZvHost*, const ZvFormatContext* ctx, uint32_t number, char16_t* buf,
                      int64_t cap, int64_t* outlen, va_list ap);
};
static_assert(offsetof(ZvHost, newevent) == 8 * 2);
static_assert(offsetof(ZvHost, newcontainers) == 8 * 3);
static_assert(offsetof(ZvHost, newmessages) == 8 * 5);
static_assert(offsetof(ZvHost, newpool) == 8 * 6);
static_assert(offsetof(ZvHost, loadsibling) == 8 * 9);
static_assert(offsetof(ZvHost, newthread) == 8 * 10);
static_assert(offsetof(ZvHost, currenttask) == 8 * 11);
static_assert(offsetof(ZvHost, optionisset) == 8 * 13);
static_assert(offsetof(ZvHost, namevalueget) == 8 * 14);
static_assert(offsetof(ZvHost, namevalueset) == 8 * 15);
static_assert(offsetof(ZvHost, newtlskey) == 8 * 16);
static_assert(offsetof(ZvHost, deltlskey) == 8 * 17);
static_assert(offsetof(ZvHost, defaultmessages) == 8 * 26);
static_assert(offsetof(ZvHost, charservices) == 8 * 27);
static_assert(offsetof(ZvHost, sysinfo) == 8 * 33);
static_assert(offsetof(ZvHost, defaultcontext) == 8 * 35);
static_assert(offsetof(ZvHost, fallbacktask) == 8 * 180);
static_assert(offsetof(ZvHost, raiser) == 8 * 185);
static_assert(offsetof(ZvHost, format) == 8 * 231);
static_assert(offsetof(ZvHost, msgtext) == 8 * 234);
static_assert(sizeof(ZvHost) == 8 * 235);

// ---------------------------------------------------------------------------
// Call-site wrappers
// ---------------------------------------------------------------------------

// Releases any host object or sibling handle through its word 2.
template <class T>
inline ZvStatus zvrelease(T* object) {
  return object->release(object);
}

// Host table entries.
inline ZvEvent* zvnewevent(ZvHost* host, const void* desc) {
  return host->newevent(host, desc, 0, nullptr);
}
inline ZvContainers* zvnewcontainers(ZvHost* host, const void* desc) {
  return host->newcontainers(host, desc, 0, nullptr);
}
inline ZvMessages* zvnewmessages(ZvHost* host, const void* desc) {
  return host->newmessages(host, desc, 0, u"");
}
inline ZvPool* zvnewpool(ZvHost* host, const void* desc, ZvMessages* msgs, const char* name) {
  return host->newpool(host, desc, msgs, name);
}
inline ZvSibling* zvloadsibling(ZvHost* host, const char16_t* name, int64_t len) {
  return host->loadsibling(host, name, len, 0);
}
// A sibling seen as the service it is (its struct begins with the handle's
// three words); null stays null.
template <class Service>
inline Service* zvloadservice(ZvHost* host, const char16_t* name, int64_t len) {
  return reinterpret_cast<Service*>(zvloadsibling(host, name, len));
}
inline ZvThread* zvnewthread(ZvHost* host, const ZvThreadDesc* desc, const char* name) {
  return host->newthread(host, desc, 0, name);
}
inline ZvTask* zvcurrenttask(ZvHost* host) { return host->currenttask(host); }
inline bool zvoptionisset(ZvHost* host, const char16_t* name, int64_t len) {
  return host->optionisset(host, name, len) != 0;
}
inline ZvStatus zvnamevalueget(ZvHost* host, const char16_t* name, int64_t len, int32_t type,
                               void* buf, int64_t* size) {
  return host->namevalueget(host, name, len, type, buf, size);
}
inline ZvStatus zvnamevalueset(ZvHost* host, const char16_t* name, int64_t len, int32_t type,
                               const void* value, int64_t size) {
  return host->namevalueset(host, name, len, 1, type, value, size, 0, 0);
}
inline ZvStatus zvnewtlskey(ZvHost* host, uint64_t* key) { return host->newtlskey(host, key, 0, 0); }
inline ZvStatus zvdeltlskey(ZvHost* host, uint64_t key) { return host->deltlskey(host, key); }
inline ZvStatus zvsysinfo(ZvHost* host, int32_t cls, void* record, uint32_t request) {
  return host->sysinfo(cls, record, request);
}
inline ZvStatus zvvhostformat(ZvHost* host, const ZvFormatContext* ctx, const char16_t* fmt,
                              int64_t len, char16_t* buf, int64_t cap, int64_t* outlen, va_list ap) {
  return host->format(host, ctx, fmt, len, buf, cap, outlen, 0, ap);
}
inline ZvStatus zvvhostmsgtext(ZvHost* host, const ZvFormatContext* ctx, uint32_t number,
                               char16_t* buf, int64_t cap, int64_t* outlen, va_list ap) {
  return host->msgtext(host, ctx, number, buf, cap, outlen, ap);
}

// Pools.
inline void* zvpoolalloc(ZvPool* pool, uint64_t bytes, uint32_t flags) {
  return pool->alloc(pool, bytes, flags);
}
inline ZvStatus zvpoolfree(ZvPool* pool, void* block) { return pool->free(pool, block); }
inline void* zvpoolresize(ZvPool* pool, void* block, uint64_t bytes) {
  return pool->resize(pool, block, bytes, 0);
}

// Events.
inline ZvStatus zveventset(ZvEvent* event) { return event->set(event, 0); }
inline ZvStatus zveventreset(ZvEvent* event) { return event->reset(event); }

// Tasks.
inline ZvStatus zvtaskwait(ZvTask* task, int64_t n, void* const* objects, bool waitall,
                           int64_t timeout) {
  return task->wait(task, n, objects, 0, waitall ? 1 : 0, timeout);
}
inline ZvStatus zvtasksettls(ZvTask* task, uint64_t key, void* value) {
  return task->settls(task, key, value);
}
inline ZvStatus zvtaskgettls(ZvTask* task, uint64_t key, void** value) {
  return task->gettls(task, key, value);
}
inline ZvStatus zvtaskwaitrequest(ZvTask* task, const ZvWaitRequest* request) {
  return task->waitrequest(task, request);
}
inline ZvStatus zvtaskstop(ZvTask* task, int64_t a, int64_t b) { return task->stop(task, a, b); }
// The task's stop word, read without a lock.
inline int32_t zvtaskstopword(const ZvTask* task) {
  return std::atomic_ref<int32_t>(const_cast<int32_t&>(task->stopword)).load(std::memory_order_relaxed);
}

// Message objects (argument-list forms; the library's own wrappers add "...").
inline ZvStatus zvvmsgformat(ZvMessages* msgs, const char16_t* fmt, int64_t len, char16_t* buf,
                             int64_t cap, int64_t* outlen, va_list ap) {
  return msgs->format(msgs, fmt, len, buf, cap, outlen, ap);
}
inline ZvStatus zvvmsgwrite(ZvMessages* msgs, int32_t level, const char16_t* text, int64_t len,
                            va_list ap) {
  return msgs->write(msgs, level, text, len, ap);
}
inline ZvStatus zvvmsgtext(ZvMessages* msgs, uint32_t number, char16_t* buf, int64_t cap,
                           int64_t* outlen, va_list ap) {
  return msgs->text(msgs, number, buf, cap, outlen, ap);
}
inline ZvStatus zvvmsgissue(ZvMessages* msgs, int32_t level, uint32_t number, va_list ap) {
  return msgs->issue(msgs, level, number, ap);
}

// Container lock (recursive).
inline ZvStatus zvcontainerslock(ZvContainers* c) { return c->lock(c, 1, 1); }
inline ZvStatus zvcontainersunlock(ZvContainers* c) { return c->unlock(c); }

// Character services, locale, transcoder.
inline char16_t zvcharupper(ZvCharServices* svc, char16_t ch) { return svc->upper(svc, ch, 1); }
inline char16_t zvcharlower(ZvCharServices* svc, char16_t ch) { return svc->lower(svc, ch, 1); }
inline ZvLocale* zvnewlocale(ZvCharServices* svc, const char16_t* name, int64_t len) {
  return svc->newlocale(svc, name, len);
}
inline ZvStatus zvnewtranscoder(ZvCharServices* svc, const char16_t* name, int64_t namelen,
                                const char16_t* family, int64_t familylen, ZvTranscoder** out) {
  return svc->newtranscoder(svc, name, namelen, family, familylen, out);
}
inline ZvStatus zvtranscode(ZvTranscoder* t, const void* src, int64_t srcbytes, void* dst,
                            int64_t dstcap, int64_t* written) {
  return t->convert(t, src, srcbytes, dst, dstcap, written, 0);
}
// The host table that formatting under a locale uses.
inline ZvHost* zvlocalehost(const ZvLocale* locale) { return locale->env->host; }

// Exception raiser.
inline void zvraise(ZvHost* host, uint32_t code, uint32_t flags, uint32_t argc, const uint64_t* args) {
  if (host != nullptr && host->raiser != nullptr && host->raiser->raise != nullptr)
    host->raiser->raise(code, flags, argc, args);
}

// Timer sibling.
inline ZvStatus zvtimernow(ZvTimerService* svc, ZvTimeRecord* rec) { return svc->now(svc, rec); }

}  // namespace omb
