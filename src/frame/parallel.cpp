// Parallel work of a run: one thread per thread context (estimation), one
// part thread per sub-task woken for each observation pass, the two
// thread-local keys of a worker and its index.  Every thread and event comes
// from the host; with the single-thread option every phase runs inline on
// the calling thread.  What a context thread runs (its BY-group loop) and
// what a part thread runs (the context's per-task body) come to it as
// function pointers: the run services' and the context's.  The simulation
// jobs on the model's job pool are the solving component's
// (src/sim/simjobs.cpp).
#include <atomic>
#include <cstdio>

#include "frame/frame.h"
#include "frame/model.h"
#include "frame/modelsvc.h"

namespace omb {
namespace {

constexpr int kThreadNameBytes = 33;

bool singlethread(const OmbModel* model) { return model->runopts->singlethread != 0; }

OmbTimer* phasetimer(OmbModel* model) { return msvc::timer(model, 0); }

ZvEvent* newevent(ZvHost* host) {
  const uint64_t desc[4] = {};
  return zvnewevent(host, desc);
}

ZvThread* startthread(ZvHost* host, uint64_t (*entry)(void*), void* arg, ZvEvent* end, const char* name) {
  ZvThreadDesc desc{};
  desc.entry = entry;
  desc.arg = arg;
  desc.endevent = end;
  desc.flags = kZvThreadWorker;
  return zvnewthread(host, &desc, name);
}

// The BY-group loop of one thread context (the estimation engine's, through
// the run services).
int64_t contextgroups(OmbThreadCtx* ctx, OmbModel* model) {
  model->runsvc->ctxgroups(ctx, model);
  return 0;
}

// The group loop of a context whose thread did not start, on the calling
// thread: the thread-local context and accumulator are cleared around it, so
// that it takes them as its own thread would (they are set only where empty)
// and leaves none behind for the next such context or the caller.
void contextgroupshere(OmbThreadCtx* ctx, OmbModel* model) {
  ombtlsclearstate(model);
  ombtlsclearctx(model);
  contextgroups(ctx, model);
  ombtlsclearstate(model);
  ombtlsclearctx(model);
}

uint64_t bythreadentry(void* ctx) { return static_cast<uint64_t>(ombbythread(static_cast<OmbThreadCtx*>(ctx))); }
uint64_t partthreadentry(void* pt) {
  return static_cast<uint64_t>(ombpartthread(static_cast<OmbPartThread*>(pt)));
}

ZvTask* currenttask() {
  ZvHost* host = ombhost();
  return host != nullptr ? zvcurrenttask(host) : nullptr;
}

}  // namespace

int64_t ombrunbythreads(OmbModel* model) {
  ZvTimeRecord start;
  msvc::timerstart(phasetimer(model), &start);
  const int64_t n = ombnctx(model);
  if (singlethread(model)) {
    for (int64_t i = 0; i < n; ++i) contextgroups(&model->ctxs[i], model);
  } else {
    ZvHost* host = ombhost();
    auto** events = static_cast<ZvEvent**>(omballoc(sizeof(void*) * n, model));
    auto** threads = static_cast<ZvThread**>(omballoc(sizeof(void*) * n, model));
    if (events != nullptr && threads != nullptr) {
      // ---- start a thread per context
      for (int64_t i = 0; i < n; ++i) {
        events[i] = newevent(host);
        threads[i] = nullptr;
        if (events[i] == nullptr) continue;
        auto* name = static_cast<char*>(omballoc(kThreadNameBytes, model));
        if (name != nullptr) std::snprintf(name, kThreadNameBytes, "ombby%d", static_cast<int>(i));
        threads[i] = startthread(host, bythreadentry, &model->ctxs[i], events[i], name);
        if (threads[i] == nullptr) {
          zvrelease(events[i]);
          events[i] = nullptr;
        }
      }
      // ---- a context whose thread did not start runs here, beside the
      // others: nobody would ever set its end event, and its groups are its
      // own, so the results are those of a thread of its own.
      for (int64_t i = 0; i < n; ++i)
        if (threads[i] == nullptr) contextgroupshere(&model->ctxs[i], model);
      // ---- wait for the threads that did start, then release them
      int64_t started = 0;
      for (int64_t i = 0; i < n; ++i)
        if (threads[i] != nullptr) {
          events[started] = events[i];
          threads[started] = threads[i];
          ++started;
        }
      if (started > 0) msvc::wait(started, reinterpret_cast<void* const*>(events), true);
      for (int64_t i = 0; i < started; ++i) {
        zvrelease(events[i]);
        zvrelease(threads[i]);
      }
    } else {
      // No room to keep the threads: every context runs here, in order.
      for (int64_t i = 0; i < n; ++i) contextgroupshere(&model->ctxs[i], model);
    }
    if (events != nullptr) ombfree(events, model);
    if (threads != nullptr) ombfree(threads, model);
  }
  return msvc::timerstop(phasetimer(model), &start);
}

int64_t ombbythread(OmbThreadCtx* ctx) {
  contextgroups(ctx, ctx->model);
  return 0;
}

void ombstartparts(OmbModel* model) {
  ZvHost* host = ombhost();
  if (!singlethread(model)) {
    const int64_t nctx = ombnctx(model);
    for (int64_t c = 0; c < nctx; ++c) {
      OmbThreadCtx* ctx = &model->ctxs[c];
      ZvPool* pool = static_cast<ZvPool*>(ctx->pool);
      for (int32_t j = 0; j < ctx->subcount; ++j) {
        // A sub-task is linked to its part thread only once the thread runs;
        // one left without (no record, no events or no thread) is run by the
        // worker that owns its block (ombrunparts).
        ctx->subtasks[j].partthread = nullptr;
        auto* pt = static_cast<OmbPartThread*>(ombpoolalloc(pool, sizeof(OmbPartThread), model));
        if (pt == nullptr) continue;
        auto* name = static_cast<char*>(omballoc(kThreadNameBytes, model));
        if (name != nullptr) std::snprintf(name, kThreadNameBytes, "ombby%dpart%d", static_cast<int>(c), j);
        pt->wake = newevent(host);
        pt->done = newevent(host);
        pt->exit = newevent(host);
        pt->subtask = &ctx->subtasks[j];
        if (pt->wake != nullptr && pt->done != nullptr && pt->exit != nullptr)
          pt->thread = startthread(host, partthreadentry, pt, static_cast<ZvEvent*>(pt->exit), name);
        if (pt->thread == nullptr) {
          for (void* event : {pt->wake, pt->done, pt->exit})
            if (event != nullptr) zvrelease(static_cast<ZvEvent*>(event));
          ombpoolfree(pt, pool);
          continue;
        }
        ctx->subtasks[j].partthread = pt;
      }
      ctx->doneevents = static_cast<void**>(
          ombpoolalloc(pool, sizeof(void*) * (ctx->subcount > 0 ? ctx->subcount : 1), model));
    }
  }
  zvnewtlskey(host, &model->tlskey1);
  zvnewtlskey(host, &model->tlskey2);
}

namespace {

constexpr uint8_t kClaimOpen = 0, kClaimPart = 1, kClaimPartDone = 2, kClaimWorker = 3;

// Takes the sub-task of a part thread for `who` if nobody has it in this pass.
bool claim(OmbPartThread* pt, uint8_t who) {
  uint8_t open = kClaimOpen;
  return std::atomic_ref<uint8_t>(pt->claim).compare_exchange_strong(open, who, std::memory_order_acq_rel);
}

}  // namespace

int64_t ombpartthread(OmbPartThread* pt) {
  OmbSubTask* sub = pt->subtask;
  OmbThreadCtx* ctx = sub->ctx;
  OmbModel* model = ctx->model;
  FitThreadAcc* acc = &ctx->accs[ombsubblock(sub)];
  auto* wake = static_cast<ZvEvent*>(pt->wake);
  for (;;) {
    void* objects[1] = {wake};
    msvc::wait(1, objects, false);
    zveventreset(wake);
    if (std::atomic_ref<uint8_t>(pt->stop).load() != 0) return 0;
    // A thread that wakes after its worker took the sub-task has nothing to
    // do in this pass (and sets no done event: the worker waits for none).
    if (!claim(pt, kClaimPart)) continue;
    const int64_t r = ctx->taskbody(model, acc->passmode, acc->callback, sub->taskid);
    ombatomicor(&acc->result, static_cast<uint64_t>(r));
    std::atomic_ref<uint8_t>(pt->claim).store(kClaimPartDone, std::memory_order_release);
    zveventset(static_cast<ZvEvent*>(pt->done));
  }
}

int64_t ombrunparts(OmbThreadCtx* ctx) {
  OmbModel* model = ctx->model;
  const int64_t w = ombthreadindex(model);
  const int64_t first = ombblockfirst(ctx, w);
  const int64_t end = ombblockend(ctx, w);
  FitThreadAcc* acc = &ctx->accs[w];
  std::atomic_ref<uint64_t>(acc->result).store(0);
  std::atomic_ref<uint64_t>(acc->resulttag).store(kAtomicTag);
  const auto runhere = [&](int64_t j) {
    const int64_t r = ctx->taskbody(model, acc->passmode, acc->callback, ctx->subtasks[j].taskid);
    ombatomicor(&acc->result, static_cast<uint64_t>(r));
  };

  if (singlethread(model) || ctx->doneevents == nullptr) {
    // No part threads (or no room to wait for them): the block's sub-tasks
    // run here, in order.
    for (int64_t j = first; j < end; ++j) runhere(j);
  } else {
    // ---- open the block's sub-tasks to their part threads and wake them
    for (int64_t j = first + 1; j < end; ++j) {
      OmbPartThread* pt = ctx->subtasks[j].partthread;
      if (pt == nullptr) continue;
      std::atomic_ref<uint8_t>(pt->claim).store(kClaimOpen, std::memory_order_release);
      zveventset(static_cast<ZvEvent*>(pt->wake));
    }
    // ---- the first sub-task, and each that no part thread has taken yet,
    // run here: on a loaded machine a woken thread may wait long for a
    // processor, and the worker would otherwise sit idle through it.  A
    // sub-task's body writes only its own sub-task's records and the pass's
    // sums are reduced in sub-task order, so the results do not depend on
    // which thread ran which sub-task.
    runhere(first);
    for (int64_t j = first + 1; j < end; ++j) {
      OmbPartThread* pt = ctx->subtasks[j].partthread;
      if (pt == nullptr || claim(pt, kClaimWorker)) runhere(j);
    }
    // ---- wait for the sub-tasks the part threads took
    int64_t taken = 0;
    for (int64_t j = first + 1; j < end; ++j) {
      OmbPartThread* pt = ctx->subtasks[j].partthread;
      if (pt == nullptr) continue;
      const uint8_t who = std::atomic_ref<uint8_t>(pt->claim).load(std::memory_order_acquire);
      if (who == kClaimPart || who == kClaimPartDone) ctx->doneevents[first + taken++] = pt->done;
    }
    if (taken > 0) msvc::wait(taken, ctx->doneevents + first, true);
    for (int64_t k = 0; k < taken; ++k) zveventreset(static_cast<ZvEvent*>(ctx->doneevents[first + k]));
  }

  const uint64_t result = std::atomic_ref<uint64_t>(acc->result).exchange(0);
  std::atomic_ref<uint64_t>(acc->resulttag).store(0);
  return static_cast<int64_t>(result);
}

void ombstopparts(OmbModel* model) {
  ZvHost* host = ombhost();
  zvdeltlskey(host, model->tlskey2);
  zvdeltlskey(host, model->tlskey1);
  if (singlethread(model)) return;
  const int64_t nctx = ombnctx(model);
  for (int64_t c = 0; c < nctx; ++c) {
    OmbThreadCtx* ctx = &model->ctxs[c];
    if (ctx->subcount <= 0) continue;
    ZvPool* pool = static_cast<ZvPool*>(ctx->pool);
    auto** exits = static_cast<void**>(ombpoolalloc(pool, sizeof(void*) * ctx->subcount, model));
    int64_t n = 0;
    for (int32_t j = 0; j < ctx->subcount; ++j) {
      OmbPartThread* pt = ctx->subtasks[j].partthread;
      if (pt == nullptr) continue;
      std::atomic_ref<uint8_t>(pt->stop).store(1);
      zveventset(static_cast<ZvEvent*>(pt->wake));
      if (exits != nullptr) {
        exits[n++] = pt->exit;
      } else {
        // No room for the list: wait for each thread in turn.
        void* one[1] = {pt->exit};
        msvc::wait(1, one, true);
      }
    }
    if (n > 0) msvc::wait(n, exits, true);
    for (int32_t j = 0; j < ctx->subcount; ++j) {
      OmbPartThread* pt = ctx->subtasks[j].partthread;
      if (pt == nullptr) continue;
      zvrelease(static_cast<ZvEvent*>(pt->wake));
      zvrelease(static_cast<ZvEvent*>(pt->done));
      zvrelease(static_cast<ZvEvent*>(pt->exit));
      if (pt->thread != nullptr) zvrelease(static_cast<ZvThread*>(pt->thread));
      ctx->subtasks[j].partthread = nullptr;
    }
    if (exits != nullptr) ombpoolfree(exits, pool);
  }
}

void ombtlssetctx(OmbModel* model, OmbThreadCtx* ctx) {
  ZvTask* task = currenttask();
  void* value = nullptr;
  zvtaskgettls(task, model->tlskey1, &value);
  if (value == nullptr) zvtasksettls(task, model->tlskey1, ctx);
}
void ombtlsclearctx(OmbModel* model) {
  ZvTask* task = currenttask();
  void* value = nullptr;
  zvtaskgettls(task, model->tlskey1, &value);
  if (value != nullptr) zvtasksettls(task, model->tlskey1, nullptr);
}
void ombtlssetstate(OmbModel* model, FitThreadAcc* acc) {
  ZvTask* task = currenttask();
  void* value = nullptr;
  zvtaskgettls(task, model->tlskey2, &value);
  if (value == nullptr) zvtasksettls(task, model->tlskey2, acc);
}
void ombtlsclearstate(OmbModel* model) {
  ZvTask* task = currenttask();
  void* value = nullptr;
  zvtaskgettls(task, model->tlskey2, &value);
  if (value != nullptr) zvtasksettls(task, model->tlskey2, nullptr);
}

int64_t ombthreadindex(OmbModel* model) {
  ZvTask* task = currenttask();
  void* ctx = nullptr;
  void* acc = nullptr;
  zvtaskgettls(task, model->tlskey1, &ctx);
  zvtaskgettls(task, model->tlskey2, &acc);
  if (ctx == nullptr || acc == nullptr) return 0;
  return static_cast<FitThreadAcc*>(acc) - static_cast<OmbThreadCtx*>(ctx)->accs;
}

}  // namespace omb
