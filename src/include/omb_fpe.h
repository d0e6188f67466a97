// Floating-point exception reporting.
//
// Library code never unmasks a floating-point trap.  Where a routine detects
// overflow, division by zero or an invalid operation that its contract says
// must be raised (the BLAS guard, the trapping exponential and power), it calls
// ombfpraise() with the condition's code.  The raise is continuable: the
// process-wide raiser (installed from the host table, or by a test) reports the
// condition and returns, and the caller goes on with the value its contract
// defines for a handler that continued execution.
#pragma once

#include <cstdint>

#include "omb_hostcall.h"

namespace omb {

inline constexpr uint32_t kFpOverflow = 0xC0000091u;      // floating-point overflow
inline constexpr uint32_t kFpDivideByZero = 0xC000008Eu;  // floating-point divide by zero
inline constexpr uint32_t kFpInvalid = 0xC0000090u;       // floating-point invalid operation
inline constexpr uint32_t kFpNegativePower = 0xE0000001u; // negative base, non-integer exponent
inline constexpr uint64_t kFpInvalidDomainArg = 0x444F4DF1u;  // argument sent with kFpInvalid by the math raise

// fn(code, flags, argc, args): the raiser's calling convention.
using OmbFpRaiser = void (*)(uint32_t code, uint32_t flags, uint32_t argc, const uint64_t* args);

// Installs the process-wide raiser and returns the previous one; null means
// "report nothing".  Safe to call from any thread.
OmbFpRaiser ombsetfpraiser(OmbFpRaiser raiser);

// Reports one condition through the installed raiser and returns.  Leaves the
// caller's floating-point environment unchanged.
void ombfpraise(uint32_t code, uint32_t flags = 0, uint32_t argc = 0, const uint64_t* args = nullptr);

// ---------------------------------------------------------------------------
// The last safety net: conditions that no routine raised itself, found in
// the sticky status flags of the threads that did a stretch of work.  The
// flags belong to each thread, so every thread watches its own stretch and
// hands what it saw to the thread that reports.
// ---------------------------------------------------------------------------

// Conditions as bits: the floating-point environment's own flag values of
// overflow, division by zero and invalid operation.
uint32_t ombfpwatched();

// Watches the calling thread over its lifetime: takes the thread's flags
// aside and clears them at construction; seen() gives the watched conditions
// raised since; the destructor puts the flags taken aside back, so the
// thread's own record of earlier conditions is as it was.  Not shared
// between threads.
class OmbFpWatch {
 public:
  OmbFpWatch();
  ~OmbFpWatch();
  OmbFpWatch(const OmbFpWatch&) = delete;
  OmbFpWatch& operator=(const OmbFpWatch&) = delete;
  uint32_t seen() const;

 private:
  alignas(8) unsigned char saved_[32];  // the fexcept_t taken aside
};

// Holds back the conditions raised on the calling thread over its lifetime,
// for work whose result may yet be thrown away: a trial point that an
// optimizer rejects because it could not be evaluated leaves nothing to
// report.  While a hold is active, ombfpraise on this thread keeps the
// condition in the hold instead of reporting it; report() hands the first
// condition kept on (to the enclosing hold, else to the raiser) and the
// destructor drops whatever was not handed on.  A hold constructed inactive
// does nothing.  Holds nest; one belongs to one thread.
class OMB_HOSTCALL OmbFpHold {
 public:
  explicit OmbFpHold(bool active = true);
  ~OmbFpHold();
  OmbFpHold(const OmbFpHold&) = delete;
  OmbFpHold& operator=(const OmbFpHold&) = delete;
  // The conditions kept so far, as the bits of ombfpwatched().
  uint32_t held() const { return held_; }
  void report();
  // Keeps one raise (ombfpraise's, while this is the thread's innermost hold).
  void keep(uint32_t code, uint32_t flags, uint32_t argc, const uint64_t* args);

 private:
  OmbFpHold* outer_ = nullptr;
  bool active_ = false;
  uint32_t held_ = 0;
  uint32_t code_ = 0, flags_ = 0, argc_ = 0;
  uint64_t args_[4] = {};
};

// Whether a hold is active on the calling thread.
bool ombfpholding();

// Reports the worst of `conditions` (overflow, else division by zero, else
// invalid operation) once through ombfpraise, naming `where` (8-bit text
// that outlives the call); nothing when `conditions` holds none of them.
void ombfpreportseen(uint32_t conditions, const char* where);

// ---------------------------------------------------------------------------
// The place of an overflow: the statement of the model program and the
// observation it ran at, for the report of the pass.  The observation loop
// names the observations of the rows the program runs next on the calling
// thread; the program, when a run of its code overflowed, notes the line of
// the statement and the row; the task loop takes the thread's note and hands
// it to the thread that reports, which names the earliest of its tasks'.
// ---------------------------------------------------------------------------

// The observation numbers of the `n` rows the program runs next on the
// calling thread (`obs` stays the caller's while they run); n 0: none.
void ombfpsetrows(const int64_t* obs, int32_t n);
// The same for one row.
void ombfpsetobservation(int64_t obs);
// Notes an overflow at the statement of source line `line` (0: not known) in
// row `row` of the rows named last; the thread keeps the earliest note, by
// observation and then line.  Nothing outside named rows.
OMB_HOSTCALL void ombfpnoteoverflow(int32_t line, int32_t row);
// Notes a division by zero or an invalid operation that a built-in function
// raised there, likewise; an overflow's note stands before it, wherever it
// is (an overflow is the condition reported first).
OMB_HOSTCALL void ombfpnotefault(int32_t line, int32_t row);
// The observation of row `row` of the rows named last on the calling
// thread; 0 outside them.
OMB_HOSTCALL int64_t ombfprowobservation(int32_t row);
// Whether a condition at observation `obs` (> 0), source line `line` (0: not
// known), of a fault (not an overflow) or not, names the place before the one
// held (heldobs 0: none held): an overflow's before a fault's, then the
// earlier observation, then at one observation a known line before an
// unknown one, then the smaller line.
inline bool ombfpplacebefore(int64_t obs, int32_t line, bool fault, int64_t heldobs, int32_t heldline,
                             bool heldfault) {
  if (heldobs == 0) return true;
  if (fault != heldfault) return !fault;
  return obs < heldobs || (obs == heldobs && line > 0 && (heldline == 0 || line < heldline));
}
// The observations the messages name are the data set's: a run that reads
// a copy of some of its rows (RANGE) gives the data set's observation of
// each place of the copy (rows[place - 1], n places; null: none, the
// places are the data set's observations).  Set by the program for the run.
OMB_HOSTCALL void ombfpsetrowmap(const int64_t* rows, int64_t n);
// The data set's observation of place `obs` (1 = the first row the run
// reads); `obs` itself outside the map.
int64_t ombfpdataobs(int64_t obs);
// Whether the run reads such a copy.
bool ombfprowmapped();
// Takes the calling thread's note and clears it: false when there is none.
// `fault` (when given): the note is of a division by zero or an invalid
// operation, not of an overflow.
bool ombfptakenote(int32_t* line, int64_t* obs, bool* fault = nullptr);
// The name of a place for ombfpreportseen: "the statement at line L,
// observation N" ("the program at observation N" when the line is not
// known); the text lives as long as the process.
const char* ombfpoverflowplace(int32_t line, int64_t obs);

// ---------------------------------------------------------------------------
// Notes held back: the notes that the program keeps of functions called
// outside their domain and of divisions by zero, met on the calling thread
// in work whose values no observation may keep (the evaluations of an
// integration's trial steps).  While a hold is active, the program hands
// each note to it (ombnoteheld) instead of keeping it; end(true) hands the
// notes held on (to the enclosing hold, else back to the program through
// the sink each came with), end(false) and the destructor drop them.  A
// note is a small record of the program's (at most kOmbNoteBytes bytes);
// the first kOmbNotesHeld distinct ones are held.  Holds nest; one belongs
// to one thread.
// ---------------------------------------------------------------------------
inline constexpr uint32_t kOmbNoteBytes = 32;
inline constexpr int kOmbNotesHeld = 16;
using OmbNoteSink = void (*)(void* owner, const void* note, uint32_t size);

class OmbNoteHold {
 public:
  OmbNoteHold();
  ~OmbNoteHold();
  OmbNoteHold(const OmbNoteHold&) = delete;
  OmbNoteHold& operator=(const OmbNoteHold&) = delete;
  // Ends the hold (once): keeps the notes held or drops them.
  void end(bool keep);
  // Takes one note (ombnoteheld's, while this is the thread's innermost hold).
  void take(OmbNoteSink sink, void* owner, const void* note, uint32_t size);
  // Whether a note has been held.
  bool holding() const { return count_ > 0; }

 private:
  struct Held {
    OmbNoteSink sink;
    void* owner;
    uint32_t size;
    alignas(8) unsigned char bytes[kOmbNoteBytes];
  };
  OmbNoteHold* outer_ = nullptr;
  bool active_ = true;
  int count_ = 0;
  Held held_[kOmbNotesHeld];
};

// Hands a note to the calling thread's innermost hold of notes: false when
// none is active (the caller keeps the note itself).
OMB_HOSTCALL bool ombnoteheld(OmbNoteSink sink, void* owner, const void* note, uint32_t size);

}  // namespace omb
