// The library's one global, the host table, and what hangs directly off it:
// the forwarding of floating-point conditions to the host's raiser, the
// character services and waits through the calling thread's task.
#include "frame/frame.h"
#include "omb_fpe.h"

#include <atomic>

namespace omb {
namespace {

// Written before any other call and only read afterwards; atomic so that a
// test (or a host) that stores it again is still race-free.
std::atomic<ZvHost*> g_host{nullptr};

// Forwards a raised condition to the host's exception raiser; reports
// nothing when the host has none.
void raise_through_host(uint32_t code, uint32_t flags, uint32_t argc, const uint64_t* args) {
  zvraise(g_host.load(std::memory_order_acquire), code, flags, argc, args);
}

}  // namespace

ZvHost* ombhost() { return g_host.load(std::memory_order_acquire); }

void ombsethost(ZvHost* host) {
  g_host.store(host, std::memory_order_release);
  ombsetfpraiser(host != nullptr ? raise_through_host : nullptr);
}

ZvCharServices* ombhostcharservices() {
  ZvHost* host = ombhost();
  return host == nullptr ? nullptr : host->charservices;
}

ZvStatus ombwait(void* task, int64_t n, void* const* objects, uint64_t zero, uint8_t waitall, int64_t timeout) {
  ZvHost* host = ombhost();
  auto* waiter = static_cast<ZvTask*>(task);
  if (waiter == nullptr || task == static_cast<void*>(host)) {
    waiter = nullptr;
    if (host != nullptr) {
      waiter = zvcurrenttask(host);
      if (waiter == nullptr) waiter = host->fallbacktask;
    }
    if (waiter == nullptr) return kZvNoTask;
  }
  return waiter->wait(waiter, n, objects, zero, waitall, timeout);
}

}  // namespace omb
