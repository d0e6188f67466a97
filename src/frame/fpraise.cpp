// Process-wide floating-point condition reporter.
#include "omb_fpe.h"

#include "zvhost.h"

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace omb {
namespace {
std::atomic<OmbFpRaiser> g_raiser{nullptr};
thread_local OmbFpHold* t_hold = nullptr;  // the innermost active hold of this thread

// The data set's observation of each place of the rows a run reads, when
// they are a copy of some of its rows (set before the run's threads start).
std::atomic<const int64_t*> g_rowmap{nullptr};
std::atomic<int64_t> g_rowmapsize{0};

// The rows the program runs next on this thread, and the earliest overflow
// noted on it (observation 0: none).
thread_local const int64_t* t_rows = nullptr;
thread_local int32_t t_nrows = 0;
thread_local int64_t t_one = 0;
thread_local int64_t t_noteobs = 0;
thread_local int32_t t_noteline = 0;
thread_local bool t_notefault = false;
thread_local OmbNoteHold* t_notehold = nullptr;  // the innermost hold of notes of this thread

// The watched flag bit of a raise code.
uint32_t flagof(uint32_t code) {
  switch (code) {
    case kFpOverflow: return static_cast<uint32_t>(FE_OVERFLOW);
    case kFpDivideByZero: return static_cast<uint32_t>(FE_DIVBYZERO);
    default: return static_cast<uint32_t>(FE_INVALID);
  }
}
}  // namespace

OmbFpRaiser ombsetfpraiser(OmbFpRaiser raiser) {
  return g_raiser.exchange(raiser, std::memory_order_acq_rel);
}

void ombfpraise(uint32_t code, uint32_t flags, uint32_t argc, const uint64_t* args) {
  if (OmbFpHold* hold = t_hold; hold != nullptr) {
    hold->keep(code, flags, argc, args);
    return;
  }
  OmbFpRaiser raiser = g_raiser.load(std::memory_order_acquire);
  if (raiser == nullptr) return;
  // The raiser may format text or take locks; whatever it does to the
  // floating-point environment must not leak into the caller's.
  std::fenv_t saved;
  std::fegetenv(&saved);
  raiser(code, flags, argc, args);
  std::fesetenv(&saved);
}

uint32_t ombfpwatched() { return static_cast<uint32_t>(FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID); }

static_assert(sizeof(fexcept_t) <= 32 && alignof(fexcept_t) <= 8);

OmbFpWatch::OmbFpWatch() {
  std::fegetexceptflag(reinterpret_cast<fexcept_t*>(saved_), FE_ALL_EXCEPT);
  std::feclearexcept(FE_ALL_EXCEPT);
}

OmbFpWatch::~OmbFpWatch() {
  std::fesetexceptflag(reinterpret_cast<const fexcept_t*>(saved_), FE_ALL_EXCEPT);
}

uint32_t OmbFpWatch::seen() const { return static_cast<uint32_t>(std::fetestexcept(FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID)); }

void ombfpreportseen(uint32_t conditions, const char* where) {
  uint32_t code = 0;
  if ((conditions & FE_OVERFLOW) != 0) code = kFpOverflow;
  else if ((conditions & FE_DIVBYZERO) != 0) code = kFpDivideByZero;
  else if ((conditions & FE_INVALID) != 0) code = kFpInvalid;
  if (code == 0) return;
  const uint64_t name = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(where));
  ombfpraise(code, kZvRaiseNamed, 1, &name);
}

OmbFpHold::OmbFpHold(bool active) : active_(active) {
  if (!active_) return;
  outer_ = t_hold;
  t_hold = this;
}

OmbFpHold::~OmbFpHold() {
  if (active_) t_hold = outer_;
}

void OmbFpHold::keep(uint32_t code, uint32_t flags, uint32_t argc, const uint64_t* args) {
  if (held_ == 0) {
    // Only the first condition is handed on, as the raiser reports only the
    // first of a run; the arguments are values (the routine's name is text
    // that outlives the call).
    code_ = code;
    flags_ = flags;
    argc_ = args != nullptr ? std::min<uint32_t>(argc, 4) : 0;
    for (uint32_t k = 0; k < argc_; ++k) args_[k] = args[k];
  }
  held_ |= flagof(code);
}

void OmbFpHold::report() {
  if (!active_ || held_ == 0) return;
  const uint32_t code = code_, flags = flags_, argc = argc_;
  uint64_t args[4];
  std::copy(args_, args_ + 4, args);
  held_ = 0;
  // Handed on from outside this hold: to the enclosing one, or the raiser.
  t_hold = outer_;
  ombfpraise(code, flags, argc, argc > 0 ? args : nullptr);
  t_hold = this;
}

bool ombfpholding() { return t_hold != nullptr; }

void ombfpsetrows(const int64_t* obs, int32_t n) {
  t_rows = obs;
  t_nrows = obs != nullptr ? n : 0;
}

void ombfpsetobservation(int64_t obs) {
  t_one = obs;
  ombfpsetrows(&t_one, 1);
}

namespace {

// Keeps the place of row `row` when it comes before the note the thread
// holds (at one observation a known line before an unknown one, then the
// first), or when the note held is of a fault and this one is not.
void noteplace(int32_t line, int32_t row, bool fault) {
  if (row < 0 || row >= t_nrows) return;
  const int64_t obs = t_rows[row];
  if (obs <= 0) return;
  if (!ombfpplacebefore(obs, line, fault, t_noteobs, t_noteline, t_notefault)) return;
  t_noteobs = obs;
  t_noteline = line > 0 ? line : 0;
  t_notefault = fault;
}

}  // namespace

void ombfpnoteoverflow(int32_t line, int32_t row) { noteplace(line, row, false); }

void ombfpnotefault(int32_t line, int32_t row) { noteplace(line, row, true); }

void ombfpsetrowmap(const int64_t* rows, int64_t n) {
  g_rowmapsize.store(0, std::memory_order_release);
  g_rowmap.store(rows, std::memory_order_release);
  g_rowmapsize.store(rows != nullptr && n > 0 ? n : 0, std::memory_order_release);
}

int64_t ombfpdataobs(int64_t obs) {
  const int64_t n = g_rowmapsize.load(std::memory_order_acquire);
  const int64_t* rows = g_rowmap.load(std::memory_order_acquire);
  return rows != nullptr && obs >= 1 && obs <= n ? rows[obs - 1] : obs;
}

bool ombfprowmapped() { return g_rowmapsize.load(std::memory_order_acquire) > 0; }

int64_t ombfprowobservation(int32_t row) { return row >= 0 && row < t_nrows ? t_rows[row] : 0; }

bool ombfptakenote(int32_t* line, int64_t* obs, bool* fault) {
  const bool noted = t_noteobs != 0;
  *line = t_noteline;
  *obs = t_noteobs;
  if (fault != nullptr) *fault = t_notefault;
  t_noteobs = 0;
  t_noteline = 0;
  t_notefault = false;
  return noted;
}

OmbNoteHold::OmbNoteHold() : outer_(t_notehold) { t_notehold = this; }

OmbNoteHold::~OmbNoteHold() { end(false); }

void OmbNoteHold::end(bool keep) {
  if (!active_) return;
  active_ = false;
  t_notehold = outer_;
  if (!keep) return;
  for (int k = 0; k < count_; ++k) {
    const Held& h = held_[k];
    if (outer_ != nullptr) outer_->take(h.sink, h.owner, h.bytes, h.size);
    else h.sink(h.owner, h.bytes, h.size);
  }
}

void OmbNoteHold::take(OmbNoteSink sink, void* owner, const void* note, uint32_t size) {
  if (sink == nullptr || note == nullptr || size > kOmbNoteBytes) return;
  for (int k = 0; k < count_; ++k)
    if (held_[k].sink == sink && held_[k].owner == owner && held_[k].size == size &&
        std::memcmp(held_[k].bytes, note, size) == 0)
      return;
  if (count_ == kOmbNotesHeld) return;
  Held& h = held_[count_++];
  h.sink = sink;
  h.owner = owner;
  h.size = size;
  std::memcpy(h.bytes, note, size);
}

bool ombnoteheld(OmbNoteSink sink, void* owner, const void* note, uint32_t size) {
  OmbNoteHold* hold = t_notehold;
  if (hold == nullptr) return false;
  hold->take(sink, owner, note, size);
  return true;
}

const char* ombfpoverflowplace(int32_t line, int64_t obs) {
  obs = ombfpdataobs(obs);
  char text[96];
  if (line > 0)
    std::snprintf(text, sizeof text, "the statement at line %d, observation %lld", static_cast<int>(line),
                  static_cast<long long>(obs));
  else
    std::snprintf(text, sizeof text, "the program at observation %lld", static_cast<long long>(obs));
  // A raise held back keeps the text's address: each name is kept once, for
  // good (a run has few places).
  static std::mutex lock;
  static std::set<std::string> names;
  const std::lock_guard<std::mutex> guard(lock);
  return names.insert(text).first->c_str();
}

}  // namespace omb
