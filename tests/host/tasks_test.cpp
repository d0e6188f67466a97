// Events, waits, threads, the current task, thread-local keys, stop requests
// and the container lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <thread>

#include "testutil.h"

namespace {

using hosttest::host;
using Clock = std::chrono::steady_clock;

// Creates n events and releases them at the end of the scope. Threads that wait on them must be
// joined or known to have ended before that.
struct Events {
  explicit Events(int n) {
    for (int k = 0; k < n; ++k) list.push_back(omb::zvnewevent(host(), nullptr));
  }
  ~Events() {
    for (omb::ZvEvent* e : list) omb::zvrelease(e);
  }
  // Views the vector's storage as the untyped array the wait calls take. The pointer stays good
  // because the list does not grow after the constructor.
  void* const* objects() { return reinterpret_cast<void* const*>(list.data()); }
  std::vector<omb::ZvEvent*> list;
};

// Gives the task of whichever thread calls it, so inside a thread's lambda it is that thread's
// task and not the test's.
omb::ZvTask* self() { return omb::zvcurrenttask(host()); }

TEST(Events, ManualResetKeepsASetUntilReset) {
  Events ev(1);
  ASSERT_NE(ev.list[0], nullptr);
  void* obj[1] = {ev.list[0]};
  // A timeout of 0 polls: the wait answers at once whether the event is set.
  EXPECT_EQ(omb::zvtaskwait(self(), 1, obj, false, 0), omb::kZvTimedOut);
  ASSERT_EQ(omb::zveventset(ev.list[0]), omb::kZvOk);  // set before anyone waits
  EXPECT_EQ(omb::zvtaskwait(self(), 1, obj, false, omb::kZvInfinite), omb::kZvOk);
  EXPECT_EQ(omb::zvtaskwait(self(), 1, obj, false, omb::kZvInfinite), omb::kZvOk);  // still set
  ASSERT_EQ(omb::zveventreset(ev.list[0]), omb::kZvOk);
  // Read before the wait begins, so the measured time includes the whole wait and cannot come out
  // shorter than it.
  auto start = Clock::now();
  EXPECT_EQ(omb::zvtaskwait(self(), 1, obj, false, 30), omb::kZvTimedOut);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
}

TEST(Events, WaitAllAndWaitAny) {
  struct Case {
    const char* name;
    std::vector<bool> set;
    bool waitall;
    omb::ZvStatus expected;
  };
  // Three events per row. Waiting for any needs one set event at any position, and waiting for all
  // needs every one. Otherwise the wait must time out.
  const Case cases[] = {
      {"any of one set", {true, false, false}, false, omb::kZvOk},
      {"all with one set", {true, false, false}, true, omb::kZvTimedOut},
      {"all with all set", {true, true, true}, true, omb::kZvOk},
      {"any with none set", {false, false, false}, false, omb::kZvTimedOut},
      {"any of the last", {false, false, true}, false, omb::kZvOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Events ev(3);
    for (int k = 0; k < 3; ++k)
      if (c.set[k]) omb::zveventset(ev.list[k]);
    // The events are manual-reset, so this wait leaves them set and the second form below sees the
    // same state.
    EXPECT_EQ(omb::zvtaskwait(self(), 3, ev.objects(), c.waitall, 10), c.expected);
    // The same through the request form (method 25).
    omb::ZvWaitRequest req{3, ev.objects(), nullptr, c.waitall ? 1 : 0, 10, 2, {0, 0}};
    EXPECT_EQ(omb::zvtaskwaitrequest(self(), &req), c.expected);
  }
}

// Threads blocked on different events are woken by their own event only;
// a wait for all of two events set from two threads returns once both are set.
TEST(Events, SetWakesTheWaitersOfThatEvent) {
  constexpr int kThreads = 6;
  // One event per thread, and two more for the wait-for-all part at the end.
  Events ev(kThreads + 2);
  // Given its full size at once, because atomics cannot be moved if a vector grows.
  std::vector<std::atomic<int>> woken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      void* obj[1] = {ev.list[t]};
      EXPECT_EQ(omb::zvtaskwait(self(), 1, obj, false, omb::kZvInfinite), omb::kZvOk);
      woken[t] = 1;
    });
  // The events are set from last to first, the opposite of the order in which the threads started,
  // so waking in start order would show. At t = 3, threads 4 and 5 must be awake and 0 to 3 still
  // blocked.
  for (int t = kThreads - 1; t >= 0; --t) {
    // Gives a thread that was woken by mistake the time to record it before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int k = 0; k < kThreads; ++k) EXPECT_EQ(woken[k].load(), k > t ? 1 : 0) << t << " " << k;
    omb::zveventset(ev.list[t]);
    // The thread stores its mark after its wait returns, so the mark can be relied on only after
    // the join.
    threads[t].join();
    EXPECT_EQ(woken[t].load(), 1);
  }
  std::atomic<bool> done{false};
  std::thread both([&] {
    void* obj[2] = {ev.list[kThreads], ev.list[kThreads + 1]};
    EXPECT_EQ(omb::zvtaskwait(self(), 2, obj, true, omb::kZvInfinite), omb::kZvOk);
    done = true;
  });
  // Joined in the same statement, so the first set is complete before the check that the waiter is
  // still blocked.
  std::thread([&] { omb::zveventset(ev.list[kThreads]); }).join();
  // Time for a waiter that wrongly accepts one event out of two to set `done`.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(done);
  std::thread([&] { omb::zveventset(ev.list[kThreads + 1]); }).join();
  both.join();
  EXPECT_TRUE(done);
}

// These waits have no time limit, so each wrong argument must be noticed before blocking. If one
// were not, the test would hang and not just fail.
TEST(Events, BadWaitsFailInsteadOfHanging) {
  Events ev(1);
  void* withnull[2] = {ev.list[0], nullptr};
  EXPECT_EQ(omb::zvtaskwait(self(), 2, withnull, true, omb::kZvInfinite), omb::kZvBadArgument);
  EXPECT_EQ(omb::zvtaskwait(self(), 1, nullptr, true, omb::kZvInfinite), omb::kZvBadArgument);
  // With no objects there is nothing left to wait for, so the wait succeeds at once and the null
  // list does not matter.
  EXPECT_EQ(omb::zvtaskwait(self(), 0, nullptr, true, omb::kZvInfinite), omb::kZvOk);
  // Readable memory that is not a host object: the wait must recognise that it is foreign, not
  // only compare with null.
  int notanobject[8] = {};
  void* foreign[1] = {notanobject};
  EXPECT_EQ(omb::zvtaskwait(self(), 1, foreign, false, omb::kZvInfinite), omb::kZvBadArgument);
}

// Shared by a test and the thread it starts, so it must outlive that thread. The fields the thread
// writes are atomic. `go` is a plain pointer because it is set before the thread is created and
// not changed after that.
struct ThreadProbe {
  omb::ZvEvent* go = nullptr;    // the thread waits for it
  std::atomic<omb::ZvTask*> seen{nullptr};
  std::atomic<int> runs{0};
  std::atomic<bool> returned{false};
};

// Publishes its task before blocking, so a test can compare it later. `returned` is written last,
// so when it is true the rest of the body has run.
uint64_t probeentry(void* arg) {
  auto* p = static_cast<ThreadProbe*>(arg);
  p->seen = omb::zvcurrenttask(host());
  void* obj[1] = {p->go};
  omb::zvtaskwait(omb::zvcurrenttask(host()), 1, obj, false, omb::kZvInfinite);
  p->runs++;
  p->returned = true;
  return 0;
}

TEST(Threads, RunEntryAndSetEndEventAfterItReturns) {
  Events ev(2);  // 0: go, 1: end
  ThreadProbe probe;
  probe.go = ev.list[0];
  // The braces zero every field, so whatever is not assigned below is null or 0.
  omb::ZvThreadDesc desc{};
  desc.entry = probeentry;
  desc.arg = &probe;
  desc.endevent = ev.list[1];
  desc.flags = omb::kZvThreadWorker;
  omb::ZvThread* thread = omb::zvnewthread(host(), &desc, "ombby1");
  ASSERT_NE(thread, nullptr);
  void* end[1] = {ev.list[1]};
  // A thread handle can be waited for just like an event.
  void* thr[1] = {thread};
  // The thread is blocked on "go": neither its end event nor the thread is signalled.
  EXPECT_EQ(omb::zvtaskwait(self(), 1, end, false, 20), omb::kZvTimedOut);
  EXPECT_EQ(omb::zvtaskwait(self(), 1, thr, false, 0), omb::kZvTimedOut);
  omb::zveventset(ev.list[0]);
  ASSERT_EQ(omb::zvtaskwait(self(), 1, end, false, omb::kZvInfinite), omb::kZvOk);
  // The end event is set only after the entry function has returned, so no further waiting is
  // needed before reading this.
  EXPECT_TRUE(probe.returned);
  EXPECT_EQ(omb::zvtaskwait(self(), 1, thr, false, omb::kZvInfinite), omb::kZvOk);
  EXPECT_EQ(probe.runs, 1);
  // The thread object is that thread's task.
  EXPECT_EQ(probe.seen.load(), thread);
  EXPECT_EQ(omb::zvrelease(thread), omb::kZvOk);
}

// Waits (bounded) until the live thread count reaches `n`.
bool livethreadsreach(int64_t n) {
  // A thread leaves the count some time after its body ends, so the count has to be polled. 1000
  // rounds of 2 ms bound this at about two seconds of sleep.
  for (int k = 0; k < 1000 && ombhost::hostlivethreads() != n; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return ombhost::hostlivethreads() == n;
}

// Starts a probe thread waiting for `go`, without an end event, and releases
// its handle at once: the running thread keeps its own reference.
bool startreleased(ThreadProbe* probe, omb::ZvEvent* go) {
  // Must be set before the thread is created, since the thread reads it without a lock.
  probe->go = go;
  omb::ZvThreadDesc desc{};
  desc.entry = probeentry;
  desc.arg = probe;
  omb::ZvThread* thread = omb::zvnewthread(host(), &desc, "");
  if (thread == nullptr) return false;
  // From here the caller has no handle to wait on and can only follow the thread through the probe
  // or the host's live count.
  omb::zvrelease(thread);
  return true;
}

TEST(Threads, ReleasedBeforeItEndsAndWithoutEndEvent) {
  ASSERT_TRUE(livethreadsreach(0));  // threads of earlier tests have wound down
  const int64_t before = 0;
  Events ev(1);
  ThreadProbe probe;
  // The thread uses `probe` and `ev`, which are locals of this test, so the test has to see the
  // thread end before it returns.
  ASSERT_TRUE(startreleased(&probe, ev.list[0]));
  omb::zveventset(ev.list[0]);
  EXPECT_TRUE(livethreadsreach(before));
  EXPECT_TRUE(probe.returned);
}

TEST(Threads, ExitJoinWaitsForEveryThreadAndReportsOneStillRunning) {
  Events ev(1);
  ThreadProbe probe;
  ASSERT_TRUE(startreleased(&probe, ev.list[0]));
  // Blocked on "go": the join gives up after its limit and says so.
  const auto t0 = Clock::now();
  // The thread cannot end before "go" is set, so this call must use up its 50 ms and return false.
  EXPECT_FALSE(ombhost::hostjointhreads(std::chrono::milliseconds(50)));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(50));
  EXPECT_FALSE(probe.returned);
  // Once it runs on, the join returns only after its body, release included, is over.
  omb::zveventset(ev.list[0]);
  // 30 seconds is only an upper limit. The call returns as soon as the last thread is done.
  EXPECT_TRUE(ombhost::hostjointhreads(std::chrono::seconds(30)));
  EXPECT_TRUE(probe.returned);
  EXPECT_EQ(ombhost::hostlivethreads(), 0);
}

TEST(Threads, NullDescriptorGivesNoThread) {
  omb::ZvThreadDesc desc{};
  // The zeroed descriptor has a null entry function, which is refused just like a missing
  // descriptor.
  EXPECT_EQ(omb::zvnewthread(host(), &desc, "x"), nullptr);
  EXPECT_EQ(omb::zvnewthread(host(), nullptr, "x"), nullptr);
}

TEST(CurrentTask, EveryThreadHasItsOwnStableTask) {
  omb::ZvTask* mine = self();
  ASSERT_NE(mine, nullptr);
  // Asking again on the same thread must give the same task, not a new one.
  EXPECT_EQ(self(), mine);
  constexpr int kThreads = 6;
  std::vector<omb::ZvTask*> tasks(kThreads);
  std::vector<uint64_t> seeds(kThreads);
  std::vector<std::thread> threads;
  std::latch alive(kThreads);  // every thread keeps its task until all have one
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      tasks[t] = self();
      seeds[t] = tasks[t] != nullptr ? tasks[t]->seedword : 0;
      EXPECT_EQ(self(), tasks[t]);
      // If a thread could end early, its task's memory might be used again for a later thread, and
      // two entries would then hold the same address.
      alive.arrive_and_wait();
    });
  for (auto& th : threads) th.join();
  std::set<omb::ZvTask*> distinct(tasks.begin(), tasks.end());
  distinct.insert(mine);
  // Six threads and the test's own make 7 different tasks. A shared one would make the set
  // smaller.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads + 1));
  EXPECT_EQ(distinct.count(nullptr), 0u);
  std::set<uint64_t> distinctseeds(seeds.begin(), seeds.end());
  distinctseeds.insert(mine->seedword);
  // Seeds must differ as well: two tasks with the same seed word would leave fewer than 7 entries.
  EXPECT_EQ(distinctseeds.size(), static_cast<size_t>(kThreads + 1));
  ASSERT_NE(host()->fallbacktask, nullptr);
  // The fallback task is an object of its own, not the task of the thread that happens to ask.
  EXPECT_NE(host()->fallbacktask, mine);
}

TEST(ThreadLocal, ValuesArePerTaskAndKeysAreDistinct) {
  uint64_t k1 = 0, k2 = 0;
  ASSERT_EQ(omb::zvnewtlskey(host(), &k1), omb::kZvOk);
  ASSERT_EQ(omb::zvnewtlskey(host(), &k2), omb::kZvOk);
  EXPECT_NE(k1, k2);
  int a = 1, b = 2, c = 3;
  ASSERT_EQ(omb::zvtasksettls(self(), k1, &a), omb::kZvOk);
  ASSERT_EQ(omb::zvtasksettls(self(), k2, &b), omb::kZvOk);
  std::thread other([&] {
    // Starts as a non-null pointer, so the null check below proves that the call wrote its output.
    void* v = &a;
    EXPECT_EQ(omb::zvtaskgettls(self(), k1, &v), omb::kZvOk);
    EXPECT_EQ(v, nullptr);  // never set on this thread
    EXPECT_EQ(omb::zvtasksettls(self(), k1, &c), omb::kZvOk);
    EXPECT_EQ(omb::zvtaskgettls(self(), k1, &v), omb::kZvOk);
    EXPECT_EQ(v, &c);
  });
  other.join();
  void* v = nullptr;
  EXPECT_EQ(omb::zvtaskgettls(self(), k1, &v), omb::kZvOk);
  // The other thread stored &c under the same key, yet this task still sees its own &a.
  EXPECT_EQ(v, &a);
  EXPECT_EQ(omb::zvtaskgettls(self(), k2, &v), omb::kZvOk);
  EXPECT_EQ(v, &b);
  ASSERT_EQ(omb::zvdeltlskey(host(), k1), omb::kZvOk);
  // v held &b from the call above, so the null check that follows shows that a failed lookup
  // clears the output.
  EXPECT_EQ(omb::zvtaskgettls(self(), k1, &v), omb::kZvNotFound);
  EXPECT_EQ(v, nullptr);
  // A deleted key is reported differently by each call: setting gives kZvBadArgument, while
  // reading it or deleting it again gives kZvNotFound.
  EXPECT_EQ(omb::zvtasksettls(self(), k1, &a), omb::kZvBadArgument);
  EXPECT_EQ(omb::zvdeltlskey(host(), k1), omb::kZvNotFound);
  EXPECT_EQ(omb::zvdeltlskey(host(), k2), omb::kZvOk);
}

TEST(Stop, RequestsSetTheStopWord) {
  struct Case {
    const char* name;
    // The first number chooses the request: 0 and 1 are accepted and set the word to 1, while 2 is
    // refused and leaves it at 0.
    int64_t a, b;
    omb::ZvStatus status;
    int32_t word;
  };
  const Case cases[] = {
      {"ask another task", 0, 0, omb::kZvOk, 1},
      {"own task before failing", 1, 0, omb::kZvOk, 1},
      {"unknown request", 2, 0, omb::kZvBadArgument, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    omb::ZvTask* task = nullptr;
    // A new thread per row gives a new task whose stop word starts at 0. It also keeps the stop
    // request away from the test's own task, which later tests go on using.
    std::thread([&] {
      task = self();
      EXPECT_EQ(omb::zvtaskstopword(task), 0);
      EXPECT_EQ(omb::zvtaskstop(task, c.a, c.b), c.status);
      EXPECT_EQ(omb::zvtaskstopword(task), c.word);
    }).join();
  }
}

TEST(Containers, LockIsRecursiveAndExcludesOtherThreads) {
  omb::ZvContainers* c = omb::zvnewcontainers(host(), nullptr);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(omb::zvcontainerslock(c), omb::kZvOk);
  ASSERT_EQ(omb::zvcontainerslock(c), omb::kZvOk);  // nested: same thread
  std::atomic<bool> entered{false};
  // Starts while the lock is held twice, so it must block in its first call.
  std::thread other([&] {
    omb::zvcontainerslock(c);
    entered = true;
    omb::zvcontainersunlock(c);
  });
  // Long enough for the other thread to reach the lock. If the lock did not exclude it, `entered`
  // would be set by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered);
  // Takes the count from 2 to 1, so the other thread must stay out.
  omb::zvcontainersunlock(c);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(entered);  // still held once
  omb::zvcontainersunlock(c);
  // Must come after the second unlock: joining earlier would wait for a thread that is itself
  // waiting for this lock.
  other.join();
  EXPECT_TRUE(entered);
  omb::zvrelease(c);
}

}  // namespace
