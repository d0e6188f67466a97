// The job pool: every queued job runs exactly once on at most P workers, its
// cleanup runs after it and before its event is set, release drains the
// queue, and jobs may be queued from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

using hosttest::host;

omb::ZvSibling* jobpoolload(const char* name) {
  std::u16string wide = ombhost::hostutf16(name);
  return omb::zvloadsibling(host(), wide.data(), static_cast<int64_t>(wide.size()));
}

// Reads the k-th 8-byte word of an object and calls it a function of type Fn. With k = 9 that is
// the word at byte 72, which these tests call on the service to make a pool; words 3 and 2 of a
// pool queue a job and release the pool. Nothing checks k or the signature, so both must match the
// object's layout.
template <class Fn>
Fn jobpoolword(void* object, int k) {
  void* w;
  std::memcpy(&w, static_cast<char*>(object) + 8 * k, 8);
  return reinterpret_cast<Fn>(w);
}

struct Job;
// What every job of one pool shares.
struct Shared {
  // Jobs inside jobfn at this moment; peak keeps the highest value this has reached.
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> mustmeet{0};   // >0: each job waits until this many run at once
  // Order violations seen by the callbacks. Workers only count them here, and the test's own
  // thread checks the total afterwards.
  std::atomic<int> orderfaults{0};
  // Guards the set of thread ids only; the counters are atomic.
  std::mutex mutex;
  std::set<std::thread::id> threads;
  // Microseconds each job sleeps. It is a plain int because the tests set it before any job is
  // queued.
  int sleepus = 0;
};

// The atomics make a Job impossible to copy or move, and the pool is given its address. A vector
// of jobs must therefore be built at its final size and outlive the pool's work.
struct Job {
  Shared* shared;
  omb::ZvEvent* event;
  std::atomic<int> ran{0};
  std::atomic<int> cleaned{0};
};

// The event's state, without waiting.
bool isset(omb::ZvEvent* e) {
  // A wait on one object with a timeout of 0 comes back at once, and only a set event gives kZvOk.
  void* objects[1] = {e};
  return omb::zvtaskwait(omb::zvcurrenttask(host()), 1, objects, true, 0) == omb::kZvOk;
}

int64_t jobfn(void* arg, void* p) {
  auto* job = static_cast<Job*>(p);
  Shared* s = job->shared;
  // On entry neither the cleanup nor the event may have happened yet. A job that breaks several of
  // these conditions still counts as one fault.
  if (arg != nullptr || job->cleaned.load() != 0 || isset(job->event)) s->orderfaults.fetch_add(1);
  // fetch_add returns the count before this job, so 1 is added to include the job itself.
  const int now = s->running.fetch_add(1) + 1;
  int peak = s->peak.load();
  // A failed exchange reloads peak, so the loop ends once another thread has stored a value at
  // least as high. With now = 3 and peak = 2, a rival that stores 4 first makes the exchange fail,
  // and 4 stays.
  while (now > peak && !s->peak.compare_exchange_weak(peak, now)) {
  }
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    s->threads.insert(std::this_thread::get_id());
  }
  if (s->mustmeet.load() > 0) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The wait looks at peak, which never falls, so a job is not stranded when the others leave
    // first. After five seconds it gives up, and a pool with too few workers fails the check on
    // peak instead of hanging.
    while (s->peak.load() < s->mustmeet.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  }
  if (s->sleepus > 0) std::this_thread::sleep_for(std::chrono::microseconds(s->sleepus));
  // Counted before jobfn returns, because cleanupfn expects to find exactly 1 here.
  job->ran.fetch_add(1);
  s->running.fetch_sub(1);
  return 0;
}

int64_t cleanupfn(void* arg, void* p) {
  auto* job = static_cast<Job*>(p);
  // A job that has not run, or has run twice, is a fault here, and so is an event that is set
  // before its cleanup.
  if (arg != nullptr || job->ran.load() != 1 || isset(job->event)) job->shared->orderfaults.fetch_add(1);
  job->cleaned.fetch_add(1);
  return 0;
}

using NewPool = void* (*)(omb::ZvSibling*, const uint64_t* desc, uint64_t, const char*);
using Queue = int64_t (*)(void* pool, void* job, void* event, uint64_t, void* msgs);
using Release = uint32_t (*)(void*);

// Builds a pool from a descriptor of 13 words: word 1 is the worker count, word 3 the job function
// and word 4 the cleanup. Words not assigned here stay zero.
void* newpool(omb::ZvSibling* svc, int64_t workers) {
  uint64_t desc[13] = {};
  desc[0] = 1;
  desc[1] = static_cast<uint64_t>(workers);
  desc[3] = reinterpret_cast<uint64_t>(&jobfn);
  desc[4] = reinterpret_cast<uint64_t>(&cleanupfn);
  return jobpoolword<NewPool>(svc, 9)(svc, desc, 0, "ombpuddle");
}

omb::ZvEvent* newevent() {
  const uint64_t desc[4] = {};
  return omb::zvnewevent(host(), desc);
}

// Queues `count` jobs from `queuers` threads at once.
void queueall(void* pool, std::vector<Job>& jobs, int queuers) {
  std::vector<std::thread> threads;
  const size_t n = jobs.size();
  for (int q = 0; q < queuers; ++q)
    threads.emplace_back([&, q] {
      // Each thread takes every queuers-th job from its own start: with 4 queuers, thread 1 takes
      // jobs 1, 5, 9 and so on. No index falls to two threads, so no job is queued twice.
      for (size_t i = static_cast<size_t>(q); i < n; i += static_cast<size_t>(queuers)) {
        int64_t status = jobpoolword<Queue>(pool, 3)(pool, &jobs[i], jobs[i].event, 0, nullptr);
        EXPECT_EQ(status, 0);
      }
    });
  // After the joins every job has been handed to the pool, so the caller may release it.
  for (auto& t : threads) t.join();
}

TEST(JobPool, EveryJobRunsOnceThenCleanupThenEvent) {
  struct Case {
    int64_t workers;
    int jobs;
    int queuers;
    int sleepus;
  };
  // The row with 0 workers is held to the limits of a single worker, see p below.
  const Case cases[] = {{1, 50, 1, 0}, {3, 300, 1, 20}, {8, 400, 4, 0}, {0, 20, 2, 0}, {4, 1, 1, 0}};
  omb::ZvSibling* svc = jobpoolload("zvfash");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "P " << c.workers << " jobs " << c.jobs << " queuers " << c.queuers);
    Shared shared;
    shared.sleepus = c.sleepus;
    std::vector<Job> jobs(static_cast<size_t>(c.jobs));
    std::vector<void*> events;
    for (Job& j : jobs) {
      j.shared = &shared;
      j.event = newevent();
      events.push_back(j.event);
    }
    void* pool = newpool(svc, c.workers);
    ASSERT_NE(pool, nullptr);
    queueall(pool, jobs, c.queuers);
    // The event comes after the cleanup, so once all events are set the counts read below are
    // final.
    ASSERT_EQ(omb::zvtaskwait(omb::zvcurrenttask(host()), static_cast<int64_t>(events.size()), events.data(), true,
                              10000),
              omb::kZvOk);
    for (size_t i = 0; i < jobs.size(); ++i) {
      EXPECT_EQ(jobs[i].ran.load(), 1) << i;
      EXPECT_EQ(jobs[i].cleaned.load(), 1) << i;
    }
    EXPECT_EQ(shared.orderfaults.load(), 0);
    const int64_t p = c.workers < 1 ? 1 : c.workers;
    EXPECT_LE(shared.peak.load(), p);
    // The set is read without its mutex because every job has already left jobfn.
    EXPECT_LE(static_cast<int64_t>(shared.threads.size()), p);
    EXPECT_EQ(shared.threads.count(std::this_thread::get_id()), 0u);  // workers, not the caller
    EXPECT_EQ(jobpoolword<Release>(pool, 2)(pool), 0u);
    for (void* e : events) omb::zvrelease(static_cast<omb::ZvEvent*>(e));
  }
  omb::zvrelease(svc);
}

// With P workers, P jobs run at the same time.
TEST(JobPool, WorkersRunConcurrently) {
  omb::ZvSibling* svc = jobpoolload("zvfash");
  for (int p : {2, 4}) {
    SCOPED_TRACE(p);
    Shared shared;
    // Must be set before queueing, since each job reads it when it starts.
    shared.mustmeet = p;
    std::vector<Job> jobs(static_cast<size_t>(p));
    for (Job& j : jobs) {
      j.shared = &shared;
      j.event = newevent();
    }
    void* pool = newpool(svc, p);
    queueall(pool, jobs, 1);
    // Release stands in for a wait on the events: it returns after the queue is drained, so peak
    // is final on the next line.
    EXPECT_EQ(jobpoolword<Release>(pool, 2)(pool), 0u);
    EXPECT_EQ(shared.peak.load(), p);
    for (Job& j : jobs) omb::zvrelease(j.event);
  }
  omb::zvrelease(svc);
}

// Release right after queueing: every queued job has run (and its event is
// set) when release returns.
TEST(JobPool, ReleaseDrainsTheQueue) {
  omb::ZvSibling* svc = jobpoolload("zvfash");
  Shared shared;
  // 120 jobs of at least 200 microseconds on 3 workers take 8 milliseconds or more, so the queue
  // is most likely not empty when release is called.
  shared.sleepus = 200;
  std::vector<Job> jobs(120);
  for (Job& j : jobs) {
    j.shared = &shared;
    j.event = newevent();
  }
  void* pool = newpool(svc, 3);
  queueall(pool, jobs, 3);
  EXPECT_EQ(jobpoolword<Release>(pool, 2)(pool), 0u);
  for (size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i].ran.load(), 1) << i;
    EXPECT_EQ(jobs[i].cleaned.load(), 1) << i;
    EXPECT_TRUE(isset(jobs[i].event)) << i;
  }
  EXPECT_EQ(shared.orderfaults.load(), 0);
  for (Job& j : jobs) omb::zvrelease(j.event);
  omb::zvrelease(svc);
}

TEST(JobPool, RefusesADescriptorWithoutJobFunction) {
  omb::ZvSibling* svc = jobpoolload("zvfash");
  // Words 0 and 1 are filled as in newpool, here for two workers, but word 3, the job function,
  // stays zero.
  uint64_t desc[13] = {1, 2};
  EXPECT_EQ(jobpoolword<NewPool>(svc, 9)(svc, desc, 0, "ombpuddle"), nullptr);
  EXPECT_EQ(jobpoolword<NewPool>(svc, 9)(svc, nullptr, 0, "ombpuddle"), nullptr);
  omb::zvrelease(svc);
}

}  // namespace
