// The job-pool service `zvfash`: method 9 makes a pool of P worker threads
// from a 104-byte descriptor {1, P, argument, job function, cleanup
// function, 0...}.  Pool method 3 queues a job; a worker calls
// job(argument, job), then cleanup(argument, job), then sets the job's event.
// A queued job is never refused: when no worker thread can be started the
// job runs on the caller's thread.  Method 2 runs every queued job, joins the
// workers and frees the pool.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "hostimpl.h"
#include "services.h"

namespace ombhost {
namespace {

using omb::ZvSibling;

constexpr uint64_t kKindJobPool = 0x6c6f6f70626f6aull;  // "jobpool"
constexpr int kMaxWorkers = 256;

using JobFn = omb::ZvJobFn;
using JobPoolDesc = omb::ZvJobPoolDesc;
using JobPool = omb::ZvJobPool;

struct Job {
  void* job;
  omb::ZvEvent* event;
};

struct PoolImpl {
  JobPool pub{};
  void* arg = nullptr;
  JobFn job = nullptr;
  JobFn cleanup = nullptr;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> queue;
  bool closing = false;
  std::vector<std::thread> workers;
};

void runone(PoolImpl* p, const Job& j) {
  if (p->job != nullptr) p->job(p->arg, j.job);
  if (p->cleanup != nullptr) p->cleanup(p->arg, j.job);
  if (j.event != nullptr) omb::zveventset(j.event);
}

void workerloop(PoolImpl* p) {
  for (;;) {
    Job j;
    {
      std::unique_lock<std::mutex> lock(p->mutex);
      p->wake.wait(lock, [p] { return p->closing || !p->queue.empty(); });
      if (p->queue.empty()) return;  // closing and drained
      j = p->queue.front();
      p->queue.pop_front();
    }
    runone(p, j);
  }
}

ZvStatus poolqueue(JobPool* pub, void* job, omb::ZvEvent* event, uint64_t, ZvMessages*) {
  if (pub == nullptr) {
    if (event != nullptr) omb::zveventset(event);  // nobody would set it otherwise
    return omb::kZvBadArgument;
  }
  auto* p = static_cast<PoolImpl*>(pub->head.hostdata);
  bool inline_run = false;
  {
    std::lock_guard<std::mutex> lock(p->mutex);
    if (p->workers.empty() || p->closing) inline_run = true;
    else p->queue.push_back({job, event});
  }
  if (inline_run) {
    runone(p, {job, event});
  } else {
    p->wake.notify_one();
  }
  return omb::kZvOk;
}

ZvStatus poolrelease(JobPool* pub) {
  if (pub == nullptr) return omb::kZvBadArgument;
  auto* p = static_cast<PoolImpl*>(pub->head.hostdata);
  {
    std::lock_guard<std::mutex> lock(p->mutex);
    p->closing = true;
  }
  p->wake.notify_all();
  for (std::thread& t : p->workers) t.join();
  // Jobs queued while the last worker was leaving.
  while (!p->queue.empty()) {
    Job j = p->queue.front();
    p->queue.pop_front();
    runone(p, j);
  }
  delete p;
  return omb::kZvOk;
}

// Method 9: (svc, descriptor, 0, 8-bit name) -> pool, or null.
JobPool* newjobpool(omb::ZvJobPoolService*, const JobPoolDesc* desc, uint64_t, const char*) {
  if (desc == nullptr || desc->job == nullptr) return nullptr;
  auto* p = new (std::nothrow) PoolImpl;
  if (p == nullptr) return nullptr;
  p->pub.head.kind = kKindJobPool;
  p->pub.head.hostdata = p;
  p->pub.release = poolrelease;
  p->pub.queue = poolqueue;
  p->arg = desc->arg;
  p->job = desc->job;
  p->cleanup = desc->cleanup;
  int64_t n = desc->workers;
  if (n < 1) n = 1;
  if (n > kMaxWorkers) n = kMaxWorkers;
  try {
    p->workers.reserve(static_cast<size_t>(n));
    for (int64_t k = 0; k < n; ++k) p->workers.emplace_back(workerloop, p);
  } catch (...) {
    // Fewer workers than asked for; with none, queued jobs run on the
    // caller's thread.
  }
  return &p->pub;
}

}  // namespace

void buildjobpoolservice(ZvSibling* handle) {
  reinterpret_cast<omb::ZvJobPoolService*>(handle)->newpool = newjobpool;
}

}  // namespace ombhost
