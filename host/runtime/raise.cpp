// The exception raiser (host entry 185) and the current run it reports to.
//
// Floating-point conditions are continuable here: the raiser issues one error
// message per run naming the condition and the routine, raises the run's
// error flag, and returns, so the caller goes on with the value its contract
// gives for a handler that continued.  Hardware traps stay masked.
#include <atomic>
#include <cstdio>

#include "hostimpl.h"

namespace ombhost {
namespace {

constexpr uint32_t kOverflow = 0xC0000091u;
constexpr uint32_t kDivideByZero = 0xC000008Eu;
constexpr uint32_t kInvalid = 0xC0000090u;
constexpr uint32_t kNegativePower = 0xE0000001u;
constexpr uint64_t kMathDomainArg = 0x444F4DF1u;

std::atomic<HostRun*> g_run{nullptr};
HostRun g_norun;  // reports made while no run is current

omb::ZvRaiser* raiserobject() {
  static omb::ZvRaiser raiser = [] {
    omb::ZvRaiser r{};
    r.head.kind = kKindRaiser;
    r.raise = hostraise;
    return r;
  }();
  return &raiser;
}

const char* conditionname(uint32_t code) {
  switch (code) {
    case kOverflow: return "overflow";
    case kDivideByZero: return "division by zero";
    case kInvalid: return "invalid operation";
    case kNegativePower: return "negative base with a non-integer exponent";
    default: return nullptr;
  }
}

void raiseflag(HostRun* run) {
  if (run->seterror != nullptr) {
    run->seterror(run->seterrorctx);
  } else if (run->errorflag != nullptr) {
    uint64_t expected = 0;
    std::atomic_ref<uint64_t>(*run->errorflag).compare_exchange_strong(expected, 1);
  }
}

}  // namespace

void hostraise(uint32_t code, uint32_t flags, uint32_t argc, const uint64_t* args) {
  const char* routine = nullptr;
  if ((flags & omb::kZvRaiseNamed) != 0 && argc > 0 && args != nullptr) {
    routine = reinterpret_cast<const char*>(static_cast<uintptr_t>(args[argc - 1]));
    --argc;
  }
  if (routine == nullptr)
    routine = code == kInvalid && argc == 1 && args != nullptr && args[0] == kMathDomainArg
                  ? "a math function"
                  : "an unnamed routine";
  HostRun* run = g_run.load(std::memory_order_acquire);
  if (run == nullptr) run = &g_norun;
  uint32_t expected = 0;
  if (run->fpreported.compare_exchange_strong(expected, 1)) {
    const char* name = conditionname(code);
    char other[40];
    if (name == nullptr) {
      std::snprintf(other, sizeof other, "condition 0x%08x", code);
      name = other;
    }
    hostissue(run->messages, omb::kZvLevelError, omb::kZvFpCondition, name, routine);
  }
  raiseflag(run);
}

HostRun* hostsetcurrentrun(HostRun* run) {
  g_norun.fpreported.store(0);
  return g_run.exchange(run, std::memory_order_acq_rel);
}

HostRun* hostcurrentrun() { return g_run.load(std::memory_order_acquire); }

omb::ZvRaiseFn hostsetraisefn(omb::ZvRaiseFn fn) {
  omb::ZvRaiser* r = raiserobject();
  return std::atomic_ref<omb::ZvRaiseFn>(r->raise).exchange(fn != nullptr ? fn : hostraise);
}

omb::ZvRaiser* hostraiserobject() { return raiserobject(); }

}  // namespace ombhost
