// Process-wide floating-point condition reporter.
#include "omb_fpe.h"

#include "zvhost.h"

#include <atomic>
#include <cfenv>

namespace omb {
namespace {
std::atomic<OmbFpRaiser> g_raiser{nullptr};
}  // namespace

OmbFpRaiser ombsetfpraiser(OmbFpRaiser raiser) {
  return g_raiser.exchange(raiser, std::memory_order_acq_rel);
}

void ombfpraise(uint32_t code, uint32_t flags, uint32_t argc, const uint64_t* args) {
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

}  // namespace omb
