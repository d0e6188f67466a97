// Events, tasks, threads, waits, thread-local keys and the container lock.
//
// Every waitable object (event, thread) keeps its state under one process-wide
// mutex, so a wait for all or any of several objects is a single predicate
// over their states.  A waiter registers its own condition variable with each
// object it waits on, and a state change wakes only those waiters.  Events
// are manual-reset:
// a set stays signalled until reset, so a set made before the wait is never
// lost.  A thread object is signalled once its entry function has returned.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hostimpl.h"

namespace ombhost {
namespace {

using omb::ZvEvent;
using omb::ZvTask;
using omb::ZvThreadDesc;

std::mutex g_hub;

// One waiting thread.  Lives on the waiter's stack while it is registered.
struct Waiter {
  std::condition_variable cv;
};

// The waiters of one object.  Under g_hub.
struct WaitList {
  std::vector<Waiter*> waiters;
  void wake() {
    // Notified under g_hub: a waiter cannot unregister (and vanish) meanwhile.
    for (Waiter* w : waiters) w->cv.notify_one();
  }
  void remove(Waiter* w) {
    for (size_t k = 0; k < waiters.size(); ++k)
      if (waiters[k] == w) {
        waiters[k] = waiters.back();
        waiters.pop_back();
        return;
      }
  }
};

struct EventImpl {
  ZvEvent pub{};
  bool signalled = false;  // under g_hub
  WaitList waitlist;
};

struct TaskImpl {
  ZvTask pub{};
  bool isthread = false;           // made by entry 10
  bool ended = false;              // under g_hub: the thread's entry returned
  WaitList waitlist;
  std::atomic<int> refs{1};        // thread objects: the handle and the running thread
  std::mutex tlsmutex;
  std::unordered_map<uint64_t, void*> tls;
};

std::atomic<int64_t> g_livethreads{0};

// Every operating-system thread made by entry 10, kept joinable so the process
// can wait for the last of them before it exits: a thread still unwinding
// while the process tears down its globals would touch freed state.  A
// thread's flag is set as the last step of its body; threads whose flag is set
// are joined (promptly) whenever a new one is made, so the list stays short.
struct OsThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};
std::mutex g_osthreadsmutex;
std::condition_variable g_osthreadsdone;
// A process that exits without the join (a test program, say) must not end
// on a joinable std::thread: those that finished are joined, the rest left.
struct OsThreadList : std::vector<OsThread> {
  ~OsThreadList() {
    for (OsThread& t : *this) {
      if (t.done->load(std::memory_order_acquire))
        t.thread.join();
      else
        t.thread.detach();
    }
  }
};
OsThreadList g_osthreads;  // under g_osthreadsmutex

void reapfinished(std::vector<OsThread>* finished) {
  for (size_t k = 0; k < g_osthreads.size();)
    if (g_osthreads[k].done->load(std::memory_order_acquire)) {
      finished->push_back(std::move(g_osthreads[k]));
      g_osthreads[k] = std::move(g_osthreads.back());
      g_osthreads.pop_back();
    } else {
      ++k;
    }
}

// ---- events ----------------------------------------------------------------

ZvStatus eventrelease(ZvEvent* e) {
  if (e == nullptr) return omb::kZvBadArgument;
  delete static_cast<EventImpl*>(e->head.hostdata);
  return omb::kZvOk;
}

ZvStatus eventreset(ZvEvent* e) {
  if (e == nullptr) return omb::kZvBadArgument;
  std::lock_guard<std::mutex> lock(g_hub);
  static_cast<EventImpl*>(e->head.hostdata)->signalled = false;
  return omb::kZvOk;
}

ZvStatus eventset(ZvEvent* e, uint64_t) {
  if (e == nullptr) return omb::kZvBadArgument;
  std::lock_guard<std::mutex> lock(g_hub);
  auto* event = static_cast<EventImpl*>(e->head.hostdata);
  event->signalled = true;
  event->waitlist.wake();
  return omb::kZvOk;
}

// ---- waits -------------------------------------------------------------------

// The wait list of an object this host can wait on, else null.  Under g_hub.
WaitList* waitlistof(void* object) {
  auto* head = static_cast<omb::ZvObjectHead*>(object);
  if (head == nullptr) return nullptr;
  if (head->kind == kKindEvent) return &static_cast<EventImpl*>(head->hostdata)->waitlist;
  if (head->kind == kKindTask) return &static_cast<TaskImpl*>(head->hostdata)->waitlist;
  return nullptr;
}

// Whether one object is signalled.  Under g_hub; the object is known waitable.
bool signalled(void* object) {
  auto* head = static_cast<omb::ZvObjectHead*>(object);
  if (head->kind == kKindEvent) return static_cast<EventImpl*>(head->hostdata)->signalled;
  return static_cast<TaskImpl*>(head->hostdata)->ended;
}

ZvStatus waitobjects(int64_t n, void* const* objects, bool waitall, int64_t timeout) {
  if (n < 0 || (n > 0 && objects == nullptr)) return omb::kZvBadArgument;
  if (n == 0) return omb::kZvOk;
  auto ready = [&] {
    bool all = true, any = false;
    for (int64_t k = 0; k < n; ++k) {
      bool s = signalled(objects[k]);
      all = all && s;
      any = any || s;
    }
    return waitall ? all : any;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout < 0 ? 0 : timeout);
  std::unique_lock<std::mutex> lock(g_hub);
  for (int64_t k = 0; k < n; ++k)
    if (waitlistof(objects[k]) == nullptr) return omb::kZvBadArgument;
  if (ready()) return omb::kZvOk;
  if (timeout == 0) return omb::kZvTimedOut;
  Waiter self;
  for (int64_t k = 0; k < n; ++k) waitlistof(objects[k])->waiters.push_back(&self);
  bool done;
  if (timeout < 0) {
    self.cv.wait(lock, ready);
    done = true;
  } else {
    done = self.cv.wait_until(lock, deadline, ready);
  }
  for (int64_t k = 0; k < n; ++k) waitlistof(objects[k])->remove(&self);
  return done ? omb::kZvOk : omb::kZvTimedOut;
}

// ---- thread-local keys ---------------------------------------------------------

std::mutex g_keymutex;
std::unordered_set<uint64_t> g_livekeys;
std::atomic<uint64_t> g_nextkey{1};

bool keylive(uint64_t key) {
  std::lock_guard<std::mutex> lock(g_keymutex);
  return g_livekeys.count(key) != 0;
}

// ---- tasks -------------------------------------------------------------------

ZvStatus taskwait(ZvTask*, int64_t n, void* const* objects, uint64_t, uint8_t waitall,
                  int64_t timeout) {
  return waitobjects(n, objects, waitall != 0, timeout);
}

ZvStatus taskwaitrequest(ZvTask*, const omb::ZvWaitRequest* r) {
  if (r == nullptr) return omb::kZvBadArgument;
  return waitobjects(r->count, r->objects, r->waitall != 0, r->timeout);
}

ZvStatus tasksettls(ZvTask* t, uint64_t key, void* value) {
  if (t == nullptr || !keylive(key)) return omb::kZvBadArgument;
  auto* task = static_cast<TaskImpl*>(t->head.hostdata);
  std::lock_guard<std::mutex> lock(task->tlsmutex);
  task->tls[key] = value;
  return omb::kZvOk;
}

ZvStatus taskgettls(ZvTask* t, uint64_t key, void** value) {
  if (t == nullptr || value == nullptr) return omb::kZvBadArgument;
  *value = nullptr;
  if (!keylive(key)) return omb::kZvNotFound;
  auto* task = static_cast<TaskImpl*>(t->head.hostdata);
  std::lock_guard<std::mutex> lock(task->tlsmutex);
  auto it = task->tls.find(key);
  if (it != task->tls.end()) *value = it->second;
  return omb::kZvOk;
}

ZvStatus taskstop(ZvTask* t, int64_t a, int64_t b) {
  if (t == nullptr || b != 0 || (a != 0 && a != 1)) return omb::kZvBadArgument;
  // (0, 0) asks a task to stop; (1, 0) is a worker marking its own task
  // stopped before it fails.  Both leave the stop word at 1.
  std::atomic_ref<int32_t>(t->stopword).store(1, std::memory_order_release);
  return omb::kZvOk;
}

void unref(TaskImpl* task) {
  if (task->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    g_livethreads.fetch_sub(1);
    delete task;
  }
}

ZvStatus taskrelease(ZvTask* t) {
  if (t == nullptr) return omb::kZvBadArgument;
  auto* task = static_cast<TaskImpl*>(t->head.hostdata);
  // Only thread objects are released; the tasks of other threads and the
  // fallback task live as long as their thread or the process.
  if (task->isthread) unref(task);
  return omb::kZvOk;
}

uint64_t mixseed(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::atomic<uint64_t> g_taskcounter{0};

void inittask(TaskImpl* task) {
  task->pub.head.kind = kKindTask;
  task->pub.head.hostdata = task;
  task->pub.release = taskrelease;
  task->pub.stopword = 0;
  auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  task->pub.seedword = mixseed(g_taskcounter.fetch_add(1) ^ now ^ reinterpret_cast<uintptr_t>(task));
  task->pub.wait = taskwait;
  task->pub.settls = tasksettls;
  task->pub.gettls = taskgettls;
  task->pub.waitrequest = taskwaitrequest;
  task->pub.stop = taskstop;
}

thread_local TaskImpl* t_current = nullptr;
thread_local std::unique_ptr<TaskImpl> t_lazy;

// ---- container lock ------------------------------------------------------------

struct ContainersImpl {
  omb::ZvContainers pub{};
  std::recursive_mutex mutex;
};

ZvStatus containersrelease(omb::ZvContainers* c) {
  if (c == nullptr) return omb::kZvBadArgument;
  delete static_cast<ContainersImpl*>(c->head.hostdata);
  return omb::kZvOk;
}

ZvStatus containerslock(omb::ZvContainers* c, int64_t, int64_t) {
  if (c == nullptr) return omb::kZvBadArgument;
  static_cast<ContainersImpl*>(c->head.hostdata)->mutex.lock();
  return omb::kZvOk;
}

ZvStatus containersunlock(omb::ZvContainers* c) {
  if (c == nullptr) return omb::kZvBadArgument;
  static_cast<ContainersImpl*>(c->head.hostdata)->mutex.unlock();
  return omb::kZvOk;
}

}  // namespace

ZvEvent* hostnewevent(ZvHost*, const void*, uint64_t, const char16_t*) {
  auto* e = new (std::nothrow) EventImpl;
  if (e == nullptr) return nullptr;
  e->pub.head.kind = kKindEvent;
  e->pub.head.hostdata = e;
  e->pub.release = eventrelease;
  e->pub.reset = eventreset;
  e->pub.set = eventset;
  return &e->pub;
}

FailPlan g_threadfail;

omb::ZvThread* hostnewthread(ZvHost*, const ZvThreadDesc* desc, uint64_t, const char* name) {
  if (desc == nullptr || desc->entry == nullptr) return nullptr;
  if (g_threadfail.fail()) return nullptr;
  auto* task = new (std::nothrow) TaskImpl;
  if (task == nullptr) return nullptr;
  inittask(task);
  task->isthread = true;
  task->refs.store(2);
  g_livethreads.fetch_add(1);
  auto entry = desc->entry;
  void* arg = desc->arg;
  ZvEvent* endevent = desc->endevent;
  std::string threadname = name != nullptr ? std::string(name).substr(0, 15) : std::string();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<OsThread> finished;
  try {
    std::thread thread([task, entry, arg, endevent, threadname, done] {
      if (!threadname.empty()) pthread_setname_np(pthread_self(), threadname.c_str());
      t_current = task;
      entry(arg);
      {
        std::lock_guard<std::mutex> lock(g_hub);
        task->ended = true;
        task->waitlist.wake();
      }
      if (endevent != nullptr) eventset(endevent, 0);
      t_current = nullptr;
      unref(task);
      std::lock_guard<std::mutex> lock(g_osthreadsmutex);
      done->store(true, std::memory_order_release);
      g_osthreadsdone.notify_all();
    });
    std::lock_guard<std::mutex> lock(g_osthreadsmutex);
    reapfinished(&finished);
    g_osthreads.push_back(OsThread{std::move(thread), done});
  } catch (...) {
    g_livethreads.fetch_sub(1);
    delete task;
    for (OsThread& t : finished) t.thread.join();
    return nullptr;
  }
  // Joined outside the lock: each has finished its body and only unwinds.
  for (OsThread& t : finished) t.thread.join();
  return &task->pub;
}

ZvTask* hostcurrenttaskentry(ZvHost*) {
  if (t_current == nullptr) {
    t_lazy = std::make_unique<TaskImpl>();
    inittask(t_lazy.get());
    t_current = t_lazy.get();
  }
  return &t_current->pub;
}

ZvTask* hostfallbacktask() {
  static TaskImpl* fallback = [] {
    auto* t = new TaskImpl;
    inittask(t);
    return t;
  }();
  return &fallback->pub;
}

ZvStatus hostnewtlskey(ZvHost*, uint64_t* key, uint64_t, uint64_t) {
  if (key == nullptr) return omb::kZvBadArgument;
  uint64_t k = g_nextkey.fetch_add(1);
  std::lock_guard<std::mutex> lock(g_keymutex);
  g_livekeys.insert(k);
  *key = k;
  return omb::kZvOk;
}

ZvStatus hostdeltlskey(ZvHost*, uint64_t key) {
  std::lock_guard<std::mutex> lock(g_keymutex);
  // Keys are never reused, so values left behind in tasks are unreachable.
  return g_livekeys.erase(key) != 0 ? omb::kZvOk : omb::kZvNotFound;
}

omb::ZvContainers* hostnewcontainers(ZvHost*, const void*, uint64_t, const char16_t*) {
  auto* c = new (std::nothrow) ContainersImpl;
  if (c == nullptr) return nullptr;
  c->pub.head.kind = kKindContainers;
  c->pub.head.hostdata = c;
  c->pub.release = containersrelease;
  c->pub.lock = containerslock;
  c->pub.unlock = containersunlock;
  return &c->pub;
}

int64_t hostlivethreads() { return g_livethreads.load(); }

bool hostjointhreads(std::chrono::milliseconds limit) {
  std::vector<OsThread> finished;
  bool all = false;
  {
    std::unique_lock<std::mutex> lock(g_osthreadsmutex);
    all = g_osthreadsdone.wait_for(lock, limit, [] {
      for (const OsThread& t : g_osthreads)
        if (!t.done->load(std::memory_order_acquire)) return false;
      return true;
    });
    reapfinished(&finished);
  }
  for (OsThread& t : finished) t.thread.join();
  return all;
}

void hostfailthreadstarts(int64_t after, int64_t count) { g_threadfail.set(after, count); }

}  // namespace ombhost
