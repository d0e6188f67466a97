// What the extension frame offers the other subsystems: the host table, the
// extension object and instance, the run services (pools, error flag,
// messages, formatting, timers, waits, math errors, internal-error report,
// atomics), text and UTF-16 utilities, missing values and numeric helpers.
//
// Records shared with the host are in omb_frame.h; the host's own table and
// objects in zvhost.h.
#pragma once

#include <array>
#include <bit>
#include <cstdarg>
#include <cstdint>

#include "omb_frame.h"
#include "zvhost.h"

namespace omb {

// ===========================================================================
// The host table, the extension object and the instance
// ===========================================================================

// The one global: the host table that zvextent / zvextver stored, or null.
ZvHost* ombhost();

// Stores the host table (the work of zvextent) and installs the process-wide
// floating-point raiser that forwards every raised condition to the host's
// exception raiser (entry 185, its function at byte 152).  Null clears both.
void ombsethost(ZvHost* host);

// The exported entry points' work (the exports themselves are thin C
// wrappers in the shared library).
int32_t ombzvextent(ZvHost* host);                                  // stores the table; 0
int32_t ombzvextver(ZvHost* host, int64_t* major, int64_t* minor);  // writes 7, 1; stores; 0
void ombzvvercn1(void* buffer);                                     // copies the 208-byte record
// The extension object, or null; its method that makes a model context is
// `newmodel`, which the run framework gives (the exported entry point).
OmbExtension* ombrixext(OmbNewModelFn newmodel = nullptr);
const OmbBuildId& ombbuildid();

// Interface version written by zvextver.
inline constexpr int64_t kOmbInterfaceMajor = 7;
inline constexpr int64_t kOmbInterfaceMinor = 1;

// Extension methods.
int32_t ombextver(OmbExtension* ext, int64_t* a, int64_t* b, int64_t* c);   // 7, 1, 1
int32_t ombextver2(OmbExtension* ext, int64_t* a, int64_t* b, int64_t* c);  // 1, 0, 0

// Creates an instance: loads the thirteen siblings, takes the character
// services with a transcoder and the "en_US" locale, runs the host's
// initialisation callback, creates the events and starts the service task.
// Any creation that fails (a sibling, the transcoder, the locale, memory, an
// event, the thread) is reported through the host's default message object,
// everything made so far is released, and the result is null.
OmbInstance* ombnewinst(OmbExtension* ext, const OmbInitDesc* desc);

// Makes every BLAS call of the process run on its calling thread (a threaded
// BLAS keeps no team of its own); the part threads are the parallelism.
// Called by ombnewinst; any thread, any number of times.
void ombblasonthecaller();

// Ends an instance: waits for the service task to end (only when it was
// started), releases the events, the thread, the siblings, the transcoder and
// the locale in the fixed order, and clears their words.  Returns the status
// of the last release (0 when nothing was released).
ZvStatus ombfreeinst(OmbExtension* ext, OmbInstance* instance);

// Service-task body (thread entry; the argument is the OmbMainTask).  Runs
// each posted function until one returns non-zero; returns 0.
uint64_t ombtaskmain(void* maintask);

// Calls the finish driver at byte 320 of object with (object, a, b, c) when
// both are non-null; returns 1 in every case.
int32_t ombtaskhook(void* object, void* a, void* b, void* c);

// The thirteen siblings in loading order, and the first batch's size.
inline constexpr int kOmbSiblingCount = 13;
inline constexpr int kOmbFirstSiblingBatch = 8;
extern const char* const kOmbSiblingNames[kOmbSiblingCount];

// Message numbers issued by the frame.
inline constexpr uint32_t kOmbMsgSiblingMissing = 0x863fce01u;  // %hs: sibling name
inline constexpr uint32_t kOmbMsgInstanceFailed = 0x863fce02u;  // %hs: what could not be made

// ===========================================================================
// Run services
// ===========================================================================

// Memory.  Blocks are zero-filled.  omballoc takes the model's pool and on
// failure writes "out of memory" (level 3) unless the error flag is up;
// ombpoolalloc does the same and then raises the flag and sets the model's
// out-of-memory mark.  Zero bytes give null without a call.
void* omballoc(uint64_t bytes, OmbModel* model);
void* ombpoolalloc(ZvPool* pool, uint64_t bytes, OmbModel* model);
ZvPool* ombpoolnew();
void ombpooldel(ZvPool* pool);
void ombfree(void* block, OmbModel* model);
void ombpoolfree(void* block, ZvPool* pool);

// Error flag of a run (the word at byte 152 of the run options).
int64_t ombtesterror(const OmbRunOptions* runopts);
int32_t ombseterror(OmbRunOptions* runopts);    // 1 when this call raised it
int32_t ombclearerror(OmbRunOptions* runopts);  // 1 when it was up

// Messages through a message object; a null object gives kZvNoTask.
ZvStatus ombmsg(ZvMessages* msgs, int32_t level, uint32_t number, ...);
ZvStatus ombmsgprint(ZvMessages* msgs, int32_t level, const char16_t* text, int64_t len, ...);
ZvStatus ombmsgtext(ZvMessages* msgs, uint32_t number, char16_t* buf, int64_t cap, int64_t* outlen, ...);
ZvStatus ombmsgformat(ZvMessages* msgs, const char16_t* fmt, int64_t len, char16_t* buf, int64_t cap,
                      int64_t* outlen, ...);

// Text under a locale (null: the global table; for message text the default
// context of host entry 35).
ZvStatus ombformatloc(ZvLocale* locale, const char16_t* fmt, int64_t len, char16_t* buf, int64_t cap,
                      int64_t* outlen, ...);
ZvStatus ombvformatloc(ZvLocale* locale, const char16_t* fmt, int64_t len, char16_t* buf, int64_t cap,
                       int64_t* outlen, va_list ap);
ZvStatus ombmsgtextloc(ZvLocale* locale, uint32_t number, char16_t* buf, int64_t cap, int64_t* outlen, ...);
ZvStatus ombvmsgtextloc(ZvLocale* locale, uint32_t number, char16_t* buf, int64_t cap, int64_t* outlen,
                        va_list ap);

// 8-bit text for the model.  ombnarrow gives a new zero-ended text of n+1
// bytes in the model's memory (null when none could be had);
// ombformat8 / ombmsgformat8 return the bytes written (no terminator).
char* ombnarrow(OmbModel* model, const char16_t* text, int64_t n);
int64_t ombformat8(OmbModel* model, char* buf, int64_t cap, const char16_t* fmt, ...);
int64_t ombmsgformat8(OmbModel* model, char* buf, int64_t cap, uint32_t number, ...);
inline constexpr int64_t kOmbFormatChars = 32767;  // UTF-16 frame buffer of the two above

// Run timers.
void ombtimerinit(ZvTimerService* clock, OmbTimer* timer);
void ombtimerstart(OmbTimer* timer, ZvTimeRecord* start);
int64_t ombtimerstop(OmbTimer* timer, const ZvTimeRecord* start);  // new microseconds total
// A stop that adds the interval to the caller's own tally rather than to the
// shared totals, and the posting of a tally into the totals (which empties
// it): a loop that times every row posts once per stretch of rows instead of
// adding to words that every thread shares at every row.
void ombtimertally(OmbTimer* timer, const ZvTimeRecord* start, ZvTimeRecord* tally);
void ombtimerpost(OmbTimer* timer, ZvTimeRecord* tally);
double ombtimersecs(const OmbTimer* timer);

// Waits through a task (null or the host table itself: the calling thread's
// task, else the fallback task; neither: kZvNoTask).
ZvStatus ombwait(void* task, int64_t n, void* const* objects, uint64_t zero, uint8_t waitall, int64_t timeout);

// Binary search over records ascending by the signed 32-bit key in their first
// four bytes; index or -1.
int64_t ombbsearch(int32_t key, const void* base, int64_t n, int64_t stride);

// Math errors.  Raised conditions go to omb::ombfpraise (the host's raiser).
double ombmatherrval();  // raises an overflow; the standard missing value
double ombmatherr(int32_t type, const char* name, double arg1, double arg2, double result);
int32_t ombmathraise(const OmbMathErr* err);

// Internal-error report: the fixed heading at level 4, then the formatted
// detail at the level its "%1z"/"%2z"/"%3z" prefix names (4/3/2), else 0.
ZvStatus ombbugreport(ZvMessages* msgs, const char16_t* fmt, ...);
inline constexpr int64_t kOmbBugDetailChars = 100;

// Atomic primitives on 64-bit words (sequentially consistent).
int32_t ombcas(int64_t* word, int64_t expected, int64_t desired);
int64_t ombatomicadd(int64_t* word, int64_t n);
void ombatomicand(uint64_t* word, uint64_t mask);
void ombatomicor(uint64_t* word, uint64_t mask);
// Lock-bit lists: bit 0 of the head word locks the list.
void* ombpush(void** head, void* node, int64_t nextoffset);  // -> the old head
void* ombpop(void** head, int64_t nextoffset);                // -> the node, or null

// ===========================================================================
// Text and UTF-16 utilities
// ===========================================================================
int64_t ombstrlen(const char* text);
int64_t ombwcslen(const char16_t* text);
int32_t ombtrimlen(const char* text, int32_t length);
int32_t ombfindbyte(const void* bytes, int32_t n, uint8_t ch);
int64_t ombmemindex(const void* bytes, int64_t n, uint8_t ch);
int32_t ombptrindex(const void* value, const void* list);  // list begins as OmbPtrList
int ombbytesall(uint8_t ch, const void* bytes, int64_t n);
char* ombstrput(char* start, char* position, const char* text, int32_t capacity);
void ombwfill(char16_t* target, char16_t ch, int64_t n);
void ombappend(void* node, int32_t next_offset, void** head, void** tail);
int ombcasecmp(const void* a, const void* b, int32_t n);
int ombwcompare(const char16_t* a, const char16_t* b, int64_t n);
void ombupper8(void* bytes, int64_t n);
void ombwupper(char16_t* text, int64_t n);
char16_t ombwupperchar(char16_t ch);
int ombwequalnocase(const char16_t* a, int64_t na, const char16_t* b, int64_t nb);

// Case tables: one block index (512 entries, -1 = block unchanged, else the
// offset of its 128 deltas), 8-bit deltas per direction (-128: see the pair
// list), pair lists ended by a pair whose first unit is 0.
struct OmbCasePair {
  uint16_t from;
  uint16_t to;
};
inline constexpr int kOmbCaseBlockCount = 19;
enum class OmbCaseDirection { kUpper, kLower };
extern const std::array<int16_t, 512> ombcaseblocks;
extern const std::array<int8_t, kOmbCaseBlockCount * 128> ombupperdeltas;
extern const std::array<int8_t, kOmbCaseBlockCount * 128> omblowerdeltas;
extern const OmbCasePair* const ombupperpairs;
extern const OmbCasePair* const omblowerpairs;
// One unit through the library's own tables.
uint16_t ombcasemap(uint16_t unit, OmbCaseDirection direction);

// The host's character services (host entry 27), or null; and their upper case.
ZvCharServices* ombhostcharservices();
inline char16_t ombcharupper(ZvCharServices* services, char16_t unit) { return zvcharupper(services, unit); }

// ===========================================================================
// Missing values and numeric helpers
// ===========================================================================
inline constexpr uint64_t kOmbMissingTop = 0xFFFF000000000000u;
inline constexpr uint64_t kOmbMissStandardCode = 0xD1;
inline constexpr uint64_t kOmbMissUnderscoreCode = 0xD2;
inline constexpr uint64_t kOmbMissLetterACode = 0xBE;  // B 0xBD ... Z 0xA5

// Missing when the top 16 bits are all ones, whatever the lower bits.
inline bool ombismissing(double x) {
  return (std::bit_cast<uint64_t>(x) & kOmbMissingTop) == kOmbMissingTop;
}

// The 28 missing values: underscore, standard, A to Z.
extern const std::array<double, 28> ombmissingvalues;
inline double ombmissing() { return ombmissingvalues[1]; }

int32_t ombmisstest(double x, double limit, int32_t* counter);
int32_t ombmisstestv(const double* values, int32_t n, double limit, int32_t* counter);
int ombanymissing(const double* values, int64_t n);
double ombspecialmiss(char16_t ch);
int32_t ombmax(int32_t a, int32_t b);
int32_t ombmin(int32_t a, int32_t b);
int64_t ombmax64(int64_t a, int64_t b);
double ombfabs(double x);
double ombtanh(double x);
double ombasin(double x);
double ombacos(double x);
double ombvardef(const char* value, double n, double p, double weights);

}  // namespace omb
