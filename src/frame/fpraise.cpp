// Process-wide floating-point condition reporter.
#include "omb_fpe.h"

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

}  // namespace omb
