// A team of worker threads that stays alive between calls: the record that
// holds it, the routine that starts it and the routine that stops and
// releases it.  The factorization engine starts and ends its own threads
// for every run and does not use a team; a caller that wants its workers
// kept between calls holds one.
//
// The workers sleep in host waits until they are stopped; nothing spins.
// Two ways of signalling are kept.  With the shared flag (signalling 0)
// every worker watches the control record's stop word and sleeps on the
// control record's event: the stopper stores the word with release order,
// then sets the event, and a worker that wakes reads the word with acquire
// order.  With wake objects (signalling non-zero) every worker watches and
// sleeps on its own wake object, which its stop operation sets in the same
// order.  Events are manual-reset, so a set made before a worker goes to
// sleep is never lost.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "frame/frame.h"
#include "sparse/solver/snf.h"

namespace omb {
namespace {

constexpr uint64_t kZeroDescriptor[8] = {};

int32_t loadacquire(const int32_t& word) {
  return std::atomic_ref<int32_t>(const_cast<int32_t&>(word)).load(std::memory_order_acquire);
}
void storerelease(int32_t& word, int32_t value) {
  std::atomic_ref<int32_t>(word).store(value, std::memory_order_release);
}

void releaseevent(ZvEvent* event) {
  if (event != nullptr) zvrelease(event);
}

// Sleeps until `word` reads 1, waiting on `event` (set after every store of
// the word).
void sleepuntilstopped(ZvTask* self, const int32_t& word, ZvEvent* event) {
  while (loadacquire(word) == 0) {
    void* object = event;
    if (zvtaskwait(self, 1, &object, true, kZvInfinite) != kZvOk) {
      // A wait the host cannot make: the worker looks at the word again
      // after a pause rather than spinning on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

// Thread entry of worker `wake->worker`: announce itself on its start-up
// event, then sleep until stopped.
uint64_t teamworker(void* arg) {
  const SnfTeamWake* wake = static_cast<const SnfTeamWake*>(arg);
  const SnfTeam* team = wake->team;
  ZvTask* self = zvcurrenttask(ombhost());
  zveventset(team->objects[wake->worker]);
  if (team->signalling == 0) {
    sleepuntilstopped(self, team->control->stop, team->control->object);
  } else {
    sleepuntilstopped(self, wake->stop, wake->event);
  }
  return 0;
}

// Waits with no time-out for objects[k] of every k whose present[k] is
// not null (every k when present is null): the request the factorization
// engine makes, in batches that keep the list on the stack.  0, or the
// host's status.
ZvStatus waitforall(ZvEvent* const* objects, int32_t count, ZvThread* const* present) {
  constexpr int32_t kBatch = 64;
  void* waited[kBatch];
  int32_t filled = 0;
  auto flush = [&]() -> ZvStatus {
    if (filled == 0) return kZvOk;
    int64_t area[2] = {};
    const ZvWaitRequest request{filled, waited, area, 1, kZvInfinite, 2, {0, 0}};
    filled = 0;
    return zvtaskwaitrequest(zvcurrenttask(ombhost()), &request);
  };
  for (int32_t k = 0; k < count; ++k) {
    if (objects[k] == nullptr || (present != nullptr && present[k] == nullptr)) continue;
    waited[filled++] = objects[k];
    if (filled == kBatch) {
      if (const ZvStatus status = flush(); status != kZvOk) return status;
    }
  }
  return flush();
}

void* poolarray(ZvPool* pool, int32_t count) {
  return zvpoolalloc(pool, sizeof(void*) * static_cast<uint64_t>(count > 0 ? count : 1), kZvZeroFill);
}

}  // namespace

int32_t snfteamwakestop(SnfTeamWake* wake, int64_t a, int64_t b) {
  if (wake == nullptr || a != 0 || b != 0) return kSnfTeamBadArgument;
  storerelease(wake->stop, 1);
  if (wake->event != nullptr) zveventset(wake->event);
  return kSpsOk;
}

int32_t snfteamcreate(ZvPool* pool, int32_t nworkers, int32_t signalling, uint64_t bufferbytes, SnfTeam** team,
                      SnfTeamCompanion** companion) {
  if (team != nullptr) *team = nullptr;
  if (companion != nullptr) *companion = nullptr;
  if (pool == nullptr || team == nullptr || companion == nullptr || nworkers < 1) return kSnfTeamBadArgument;
  ZvHost* host = ombhost();
  const int32_t nthreads = nworkers - 1;

  // ---- the record, its companion and its arrays -------------------------------
  auto* t = static_cast<SnfTeam*>(zvpoolalloc(pool, sizeof(SnfTeam), kZvZeroFill));
  auto* c = static_cast<SnfTeamCompanion*>(zvpoolalloc(pool, sizeof(SnfTeamCompanion), kZvZeroFill));
  *team = t;
  *companion = c;
  auto fail = [&](int32_t code) {
    snfteamrelease(pool, team, companion);
    return code;
  };
  if (t == nullptr || c == nullptr) return fail(kSpsNoMemory);
  t->nworkers = nworkers;
  t->signalling = signalling;
  if (bufferbytes > 0) {
    c->buffer = zvpoolalloc(pool, bufferbytes, kZvZeroFill);
    if (c->buffer == nullptr) return fail(kSpsNoMemory);
    c->bytes = bufferbytes;
  }
  t->control = static_cast<SnfTeamControl*>(zvpoolalloc(pool, sizeof(SnfTeamControl), kZvZeroFill));
  if (t->control == nullptr) return fail(kSpsNoMemory);
  t->objects = static_cast<ZvEvent**>(poolarray(pool, nthreads));
  if (t->objects == nullptr) return fail(kSpsNoMemory);
  t->nobjects = nthreads;
  t->wakes = static_cast<SnfTeamWake**>(poolarray(pool, nthreads));
  t->threads = static_cast<ZvThread**>(poolarray(pool, nthreads));
  t->events = static_cast<ZvEvent**>(poolarray(pool, nthreads));
  if (t->wakes == nullptr || t->threads == nullptr || t->events == nullptr) return fail(kSpsNoMemory);

  // ---- the host objects ------------------------------------------------------------
  t->control->object = zvnewevent(host, kZeroDescriptor);
  if (t->control->object == nullptr) return fail(kSpsNoMemory);
  for (int32_t k = 0; k < nthreads; ++k) {
    auto* wake = static_cast<SnfTeamWake*>(zvpoolalloc(pool, sizeof(SnfTeamWake), kZvZeroFill));
    t->wakes[k] = wake;
    if (wake == nullptr) return fail(kSpsNoMemory);
    wake->worker = k;
    wake->team = t;
    wake->event = zvnewevent(host, kZeroDescriptor);
    t->objects[k] = zvnewevent(host, kZeroDescriptor);
    t->events[k] = zvnewevent(host, kZeroDescriptor);
    if (wake->event == nullptr || t->objects[k] == nullptr || t->events[k] == nullptr) return fail(kSpsNoMemory);
  }

  // ---- the workers -------------------------------------------------------------------
  // From here on the release stops and waits for every worker started.
  t->mode = 1;
  for (int32_t k = 0; k < nthreads; ++k) {
    ZvThreadDesc desc{};
    desc.entry = &teamworker;
    desc.arg = t->wakes[k];
    desc.endevent = t->events[k];
    desc.flags = kZvThreadWorker;
    t->threads[k] = zvnewthread(host, &desc, "");
    if (t->threads[k] == nullptr) return fail(kSnfWaitFailed);
  }
  // Every worker has reached its sleep (or is about to) when the team is
  // handed out.
  if (waitforall(t->objects, t->nobjects, nullptr) != kZvOk) return fail(kSnfWaitFailed);
  return kSpsOk;
}

int32_t snfteamrelease(ZvPool* pool, SnfTeam** team, SnfTeamCompanion** companion) {
  SnfTeam* t = team != nullptr ? *team : nullptr;
  const int32_t nthreads = t != nullptr && t->nworkers > 1 ? t->nworkers - 1 : 0;
  if (t != nullptr) {
    // ---- stop the workers and wait for their threads -----------------------------
    if (t->mode == 1 && t->nworkers >= 2) {
      if (t->signalling == 0) {
        if (t->control != nullptr) {
          storerelease(t->control->stop, 1);
          if (t->control->object != nullptr) zveventset(t->control->object);
        }
      } else if (t->wakes != nullptr) {
        for (int32_t k = 0; k < nthreads; ++k) {
          if (t->wakes[k] != nullptr) snfteamwakestop(t->wakes[k], 0, 0);
        }
      }
      // Only the threads that exist are waited for (a team whose start
      // failed part way has fewer).  Nothing is freed while a worker may
      // still run: a failed wait leaves the record as it is.
      if (t->threads != nullptr && t->events != nullptr &&
          waitforall(t->events, nthreads, t->threads) != kZvOk) {
        return kSnfWaitFailed;
      }
      if (t->wakes != nullptr) {
        for (int32_t k = 0; k < nthreads; ++k) {
          if (t->wakes[k] == nullptr) continue;
          releaseevent(t->wakes[k]->event);
          zvpoolfree(pool, t->wakes[k]);
          t->wakes[k] = nullptr;
        }
      }
      if (t->threads != nullptr) {
        for (int32_t k = 0; k < nthreads; ++k) {
          if (t->threads[k] == nullptr) continue;
          zvrelease(t->threads[k]);
          t->threads[k] = nullptr;
        }
      }
    }
    // ---- the objects the record holds, then its arrays ------------------------
    if (t->control != nullptr) releaseevent(t->control->object);
    if (t->objects != nullptr) {
      for (int32_t k = 0; k < t->nobjects; ++k) releaseevent(t->objects[k]);
    }
    if (t->events != nullptr) {
      for (int32_t k = 0; k < nthreads; ++k) releaseevent(t->events[k]);
    }
    if (t->wakes != nullptr) {
      for (int32_t k = 0; k < nthreads; ++k) {
        if (t->wakes[k] == nullptr) continue;
        releaseevent(t->wakes[k]->event);
        zvpoolfree(pool, t->wakes[k]);
      }
    }
    // Threads that were not stopped here have ended before: their objects
    // go with the array.
    if (t->threads != nullptr) {
      for (int32_t k = 0; k < nthreads; ++k) {
        if (t->threads[k] != nullptr) zvrelease(t->threads[k]);
      }
    }
    zvpoolfree(pool, t->control);
    zvpoolfree(pool, t->objects);
    zvpoolfree(pool, t->wakes);
    zvpoolfree(pool, t->threads);
    zvpoolfree(pool, t->events);
  }
  // ---- the companion's buffer, the record and the companion ----------------------
  SnfTeamCompanion* c = companion != nullptr ? *companion : nullptr;
  if (c != nullptr) zvpoolfree(pool, c->buffer);
  zvpoolfree(pool, t);
  zvpoolfree(pool, c);
  if (team != nullptr) *team = nullptr;
  if (companion != nullptr) *companion = nullptr;
  return kSpsOk;
}

}  // namespace omb
