// The published hook tables of the observation passes.  Every installer
// publishes the same constant table of its floor, so a run that installs
// while another runs changes nothing that the other reads.
#include "pass/passhooks.h"

#include <atomic>

namespace omb {
namespace {

std::atomic<const PassFitHooks*> fithooks{nullptr};
std::atomic<const PassSolveHooks*> solvehooks{nullptr};
std::atomic<const PassRfxHooks*> rfxhooks{nullptr};
std::atomic<const PassOutHooks*> outhooks{nullptr};

}  // namespace

void passsetfithooks(const PassFitHooks* hooks) { fithooks.store(hooks, std::memory_order_release); }
void passsetsolvehooks(const PassSolveHooks* hooks) { solvehooks.store(hooks, std::memory_order_release); }
void passsetrfxhooks(const PassRfxHooks* hooks) { rfxhooks.store(hooks, std::memory_order_release); }
void passsetouthooks(const PassOutHooks* hooks) { outhooks.store(hooks, std::memory_order_release); }
const PassFitHooks* passfithooks() { return fithooks.load(std::memory_order_acquire); }
const PassSolveHooks* passsolvehooks() { return solvehooks.load(std::memory_order_acquire); }
const PassRfxHooks* passrfxhooks() { return rfxhooks.load(std::memory_order_acquire); }
const PassOutHooks* passouthooks() { return outhooks.load(std::memory_order_acquire); }

}  // namespace omb
