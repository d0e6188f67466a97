// The team of worker threads kept between calls: its release stops the
// workers in either signalling, waits for their threads and destroys every
// thread object once, after the thread has ended; every host object and
// pool block the team held is gone afterwards; a failure anywhere in the
// making of a team leaves nothing behind.
//
// The host is the process's own, seen through a table whose thread and
// event entries hand out stand-ins that count their releases (and can be
// made to fail), and whose current task, on the test's thread, counts the
// wait requests.  The stand-ins share the host's object state, so waits,
// sets and releases reach the host's own objects.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/frame.h"
#include "hostrt.h"
#include "sparse/solver/snf.h"

namespace omb {
namespace {

// One stand-in: a copy of the host object's methods and state pointer with
// its release counted; only the first release reaches the host, so a
// second one shows in the count instead of freeing twice.
template <class Face>
struct Standin {
  Face face;  // first: the library holds &face
  Face* real;
  int32_t releases = 0;
  bool endedwhenreleased = false;  // threads: the thread had ended before its release
};

class CountingHost {
 public:
  CountingHost() {
    real_ = ombhost::hosttable();
    table_ = *real_;
    table_.newthread = &newthread;
    table_.newevent = &newevent;
    table_.currenttask = &currenttask;
    tester_ = std::this_thread::get_id();
    ZvTask* own = zvcurrenttask(real_);
    task_ = *own;
    task_.waitrequest = &waitrequest;
    current_ = this;
  }
  ~CountingHost() { current_ = nullptr; }
  ZvHost* table() { return &table_; }

  // Failure injection: the n-th call from now fails (-1: none).
  int32_t failthread = -1;
  int32_t failevent = -1;
  int32_t failwait = -1;

  std::vector<std::unique_ptr<Standin<ZvThread>>> threads;
  std::vector<std::unique_ptr<Standin<ZvEvent>>> events;
  std::atomic<int32_t> waits{0};  // wait requests made on the test's thread

 private:
  static ZvThread* newthread(ZvHost*, const ZvThreadDesc* desc, uint64_t, const char* name) {
    CountingHost* h = current_;
    if (h->failthread-- == 0) return nullptr;
    ZvThread* real = zvnewthread(h->real_, desc, name);
    if (real == nullptr) return nullptr;
    auto s = std::make_unique<Standin<ZvThread>>();
    s->face = *real;
    s->real = real;
    s->face.release = &threadrelease;
    h->threads.push_back(std::move(s));
    return &h->threads.back()->face;
  }
  static ZvStatus threadrelease(ZvThread* t) {
    auto* s = reinterpret_cast<Standin<ZvThread>*>(t);
    if (++s->releases > 1) return kZvBadArgument;
    // A thread object is signalled once its thread has ended.
    void* object = s->real;
    s->endedwhenreleased = zvtaskwait(zvcurrenttask(current_->real_), 1, &object, true, 0) == kZvOk;
    return zvrelease(s->real);
  }
  static ZvEvent* newevent(ZvHost*, const void* desc, uint64_t, const char16_t*) {
    CountingHost* h = current_;
    if (h->failevent-- == 0) return nullptr;
    ZvEvent* real = zvnewevent(h->real_, desc);
    if (real == nullptr) return nullptr;
    auto s = std::make_unique<Standin<ZvEvent>>();
    s->face = *real;
    s->real = real;
    s->face.release = &eventrelease;
    h->events.push_back(std::move(s));
    return &h->events.back()->face;
  }
  static ZvStatus eventrelease(ZvEvent* e) {
    auto* s = reinterpret_cast<Standin<ZvEvent>*>(e);
    if (++s->releases > 1) return kZvBadArgument;
    return zvrelease(s->real);
  }
  static ZvTask* currenttask(ZvHost*) {
    CountingHost* h = current_;
    if (std::this_thread::get_id() == h->tester_) return &h->task_;
    return zvcurrenttask(h->real_);
  }
  static ZvStatus waitrequest(ZvTask*, const ZvWaitRequest* request) {
    CountingHost* h = current_;
    h->waits.fetch_add(1);
    if (h->failwait-- == 0) return kZvBadArgument;
    return zvtaskwaitrequest(zvcurrenttask(h->real_), request);
  }

  static inline CountingHost* current_ = nullptr;
  ZvHost* real_;
  ZvHost table_;
  ZvTask task_;
  std::thread::id tester_;
};

// The suite's name carries "Parallel": the thread-sanitizer run picks it up.
// Each case of a test runs between begin() and finish(), on a host and a
// pool of its own.
class SnfTeamParallelTest : public ::testing::Test {
 protected:
  void SetUp() override { begin(); }
  void TearDown() override {
    if (host_ != nullptr) finish();
  }
  void begin() {
    if (host_ != nullptr) finish();
    host_ = std::make_unique<CountingHost>();
    previous_ = ombhost();
    ombsethost(host_->table());
    static const uint64_t kEmpty[3] = {0, 0, 0};
    pool_ = zvnewpool(host_->table(), kEmpty, nullptr, nullptr);
    ASSERT_NE(nullptr, pool_);
    blocks_ = ombhost::hostpoolblocks(pool_);
    // Threads of earlier work that only unwind are not counted.
    ASSERT_TRUE(ombhost::hostjointhreads(std::chrono::milliseconds(10000)));
    livethreads_ = ombhost::hostlivethreads();
  }
  void finish() {
    ombhost::hostfailallocations(0, 0);
    zvrelease(pool_);
    ombsethost(previous_);
    host_.reset();
  }

  // Whether an event (or thread object) is signalled now.
  static bool signalled(void* object) {
    return zvtaskwait(zvcurrenttask(ombhost::hosttable()), 1, &object, true, 0) == kZvOk;
  }

  // Nothing the team held is left: every thread object released once after
  // its thread ended, every event released once, every pool block freed,
  // every thread gone.
  void expectnothingleft() {
    for (size_t k = 0; k < host_->threads.size(); ++k) {
      SCOPED_TRACE("thread " + std::to_string(k));
      EXPECT_EQ(1, host_->threads[k]->releases);
      EXPECT_TRUE(host_->threads[k]->endedwhenreleased);
    }
    for (size_t k = 0; k < host_->events.size(); ++k) EXPECT_EQ(1, host_->events[k]->releases) << "event " << k;
    EXPECT_EQ(blocks_, ombhost::hostpoolblocks(pool_));
    EXPECT_TRUE(ombhost::hostjointhreads(std::chrono::milliseconds(10000)));
    EXPECT_EQ(livethreads_, ombhost::hostlivethreads());
  }

  std::unique_ptr<CountingHost> host_;
  ZvHost* previous_ = nullptr;
  ZvPool* pool_ = nullptr;
  int64_t blocks_ = 0;
  int64_t livethreads_ = 0;
};

// Both signallings with one, two and four workers: the workers run and
// sleep until the release, which stops them, waits for their threads once
// and leaves nothing behind.
TEST_F(SnfTeamParallelTest, ReleaseStopsTheWorkersAndFreesEverything) {
  struct Case {
    int32_t workers;
    int32_t signalling;
  };
  const Case cases[] = {{1, 0}, {2, 0}, {4, 0}, {1, 1}, {2, 1}, {4, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.workers) + " workers, signalling " + std::to_string(c.signalling));
    begin();
    SnfTeam* team = nullptr;
    SnfTeamCompanion* companion = nullptr;
    ASSERT_EQ(0, snfteamcreate(pool_, c.workers, c.signalling, 1000, &team, &companion));
    ASSERT_NE(nullptr, team);
    ASSERT_NE(nullptr, companion);
    const int32_t nthreads = c.workers - 1;
    EXPECT_EQ(1, team->mode);
    EXPECT_EQ(c.workers, team->nworkers);
    EXPECT_EQ(c.signalling, team->signalling);
    ASSERT_EQ(static_cast<size_t>(nthreads), host_->threads.size());
    ASSERT_NE(nullptr, companion->buffer);
    EXPECT_EQ(1000u, companion->bytes);
    const auto* buffer = static_cast<const unsigned char*>(companion->buffer);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(0, buffer[i]) << i;
    // The workers run, and stay asleep, until the team is released.
    for (int32_t k = 0; k < nthreads; ++k) EXPECT_TRUE(signalled(team->objects[k])) << k;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int32_t k = 0; k < nthreads; ++k) {
      EXPECT_FALSE(signalled(&host_->threads[k]->face)) << k;
      EXPECT_FALSE(signalled(team->events[k])) << k;
    }
    const int32_t waitsbefore = host_->waits.load();
    EXPECT_EQ(0, snfteamrelease(pool_, &team, &companion));
    EXPECT_EQ(nullptr, team);
    EXPECT_EQ(nullptr, companion);
    // One wait for the threads, none when there are none.
    EXPECT_EQ(nthreads > 0 ? 1 : 0, host_->waits.load() - waitsbefore);
    // The control object, and per thread a start-up event, an end event and
    // the wake object's event.
    EXPECT_EQ(static_cast<size_t>(1 + 3 * nthreads), host_->events.size());
    expectnothingleft();
    finish();
  }
}

// A team whose workers are not running (mode 0) is not stopped or waited
// for: the objects of its ended threads go with the thread array, each once.
TEST_F(SnfTeamParallelTest, ModeZeroDestroysEndedThreadsWithTheArrays) {
  for (int32_t signalling : {0, 1}) {
    SCOPED_TRACE("signalling " + std::to_string(signalling));
    begin();
    SnfTeam* team = nullptr;
    SnfTeamCompanion* companion = nullptr;
    ASSERT_EQ(0, snfteamcreate(pool_, 3, signalling, 64, &team, &companion));
    // The workers are stopped and their threads waited for here, as by a
    // caller that ended them before.
    if (signalling == 0) {
      std::atomic_ref<int32_t>(team->control->stop).store(1, std::memory_order_release);
      zveventset(team->control->object);
    } else {
      for (int32_t k = 0; k < 2; ++k) EXPECT_EQ(0, snfteamwakestop(team->wakes[k], 0, 0));
    }
    for (int32_t k = 0; k < 2; ++k) {
      void* end = team->events[k];
      ASSERT_EQ(kZvOk, zvtaskwait(zvcurrenttask(ombhost::hosttable()), 1, &end, true, kZvInfinite));
    }
    team->mode = 0;
    const int32_t waitsbefore = host_->waits.load();
    EXPECT_EQ(0, snfteamrelease(pool_, &team, &companion));
    EXPECT_EQ(waitsbefore, host_->waits.load());
    EXPECT_EQ(nullptr, team);
    EXPECT_EQ(nullptr, companion);
    ASSERT_EQ(2u, host_->threads.size());
    expectnothingleft();
    finish();
  }
}

// The stop operation of a wake object takes (0, 0) only.
TEST_F(SnfTeamParallelTest, WakeStopTakesOnlyTheStopArguments) {
  SnfTeamWake wake{};
  EXPECT_EQ(kSnfTeamBadArgument, snfteamwakestop(&wake, 1, 0));
  EXPECT_EQ(kSnfTeamBadArgument, snfteamwakestop(&wake, 0, 1));
  EXPECT_EQ(0, std::atomic_ref<int32_t>(wake.stop).load());
  EXPECT_EQ(kSnfTeamBadArgument, snfteamwakestop(nullptr, 0, 0));
  EXPECT_EQ(0, snfteamwakestop(&wake, 0, 0));
  EXPECT_EQ(1, std::atomic_ref<int32_t>(wake.stop).load());
}

// Null pointers and null records are accepted; a record and a companion are
// each freed on their own.
TEST_F(SnfTeamParallelTest, NullRecordsAndCompanionsAreAccepted) {
  EXPECT_EQ(0, snfteamrelease(pool_, nullptr, nullptr));
  SnfTeam* team = nullptr;
  SnfTeamCompanion* companion = nullptr;
  EXPECT_EQ(0, snfteamrelease(pool_, &team, &companion));
  EXPECT_EQ(blocks_, ombhost::hostpoolblocks(pool_));

  ASSERT_EQ(0, snfteamcreate(pool_, 2, 1, 32, &team, &companion));
  SnfTeam* nullteam = nullptr;
  EXPECT_EQ(0, snfteamrelease(pool_, &nullteam, &companion));
  EXPECT_EQ(nullptr, companion);
  EXPECT_NE(nullptr, team);
  EXPECT_EQ(0, snfteamrelease(pool_, &team, nullptr));
  EXPECT_EQ(nullptr, team);
  expectnothingleft();

  // Bad arguments of the creator leave both out-parameters null.
  team = reinterpret_cast<SnfTeam*>(&team);
  companion = reinterpret_cast<SnfTeamCompanion*>(&companion);
  EXPECT_EQ(kSnfTeamBadArgument, snfteamcreate(pool_, 0, 0, 0, &team, &companion));
  EXPECT_EQ(nullptr, team);
  EXPECT_EQ(nullptr, companion);
  EXPECT_EQ(kSnfTeamBadArgument, snfteamcreate(nullptr, 2, 0, 0, &team, &companion));
  EXPECT_EQ(kSnfTeamBadArgument, snfteamcreate(pool_, 2, 0, 0, nullptr, &companion));
  EXPECT_EQ(blocks_, ombhost::hostpoolblocks(pool_));
}

// A failed wait for the workers frees nothing (they may still run) and
// keeps the pointers; a later release ends the team.
TEST_F(SnfTeamParallelTest, FailedWaitKeepsTheTeamForALaterRelease) {
  for (int32_t signalling : {0, 1}) {
    SCOPED_TRACE("signalling " + std::to_string(signalling));
    begin();
    SnfTeam* team = nullptr;
    SnfTeamCompanion* companion = nullptr;
    ASSERT_EQ(0, snfteamcreate(pool_, 3, signalling, 16, &team, &companion));
    SnfTeam* const kept = team;
    host_->failwait = 0;
    EXPECT_EQ(kSnfWaitFailed, snfteamrelease(pool_, &team, &companion));
    EXPECT_EQ(kept, team);
    ASSERT_NE(nullptr, companion);
    for (const auto& t : host_->threads) EXPECT_EQ(0, t->releases);
    EXPECT_EQ(0, snfteamrelease(pool_, &team, &companion));
    EXPECT_EQ(nullptr, team);
    EXPECT_EQ(nullptr, companion);
    expectnothingleft();
    finish();
  }
}

// Every allocation, event, thread start and the start-up wait of the
// creator failing in turn: the code says which, both out-parameters are
// null, and the workers already started have ended, their objects and all
// blocks released.
TEST_F(SnfTeamParallelTest, FailureWhileMakingATeamLeavesNothingBehind) {
  for (int32_t signalling : {0, 1}) {
    constexpr int32_t kWorkers = 4;
    // The blocks a team holds: the number of allocations that must each be
    // failed once before one succeeds.
    begin();
    SnfTeam* team = nullptr;
    SnfTeamCompanion* companion = nullptr;
    ASSERT_EQ(0, snfteamcreate(pool_, kWorkers, signalling, 48, &team, &companion));
    const int64_t held = ombhost::hostpoolblocks(pool_) - blocks_;
    const size_t eventsmade = host_->events.size();
    ASSERT_EQ(0, snfteamrelease(pool_, &team, &companion));
    expectnothingleft();
    finish();
    ASSERT_GT(held, 8);

    enum Kind { kAllocation, kEvent, kThread, kWait };
    struct Failure {
      const char* what;
      Kind kind;
      int64_t count;  // failure points
      int32_t code;
    };
    const Failure failures[] = {{"allocation", kAllocation, held, kSpsNoMemory},
                                {"event", kEvent, static_cast<int64_t>(eventsmade), kSpsNoMemory},
                                {"thread start", kThread, kWorkers - 1, kSnfWaitFailed},
                                {"start-up wait", kWait, 1, kSnfWaitFailed}};
    for (const Failure& f : failures) {
      for (int64_t n = 0; n < f.count; ++n) {
        SCOPED_TRACE(std::string(f.what) + " " + std::to_string(n) + ", signalling " + std::to_string(signalling));
        begin();
        switch (f.kind) {
          case kAllocation: ombhost::hostfailallocations(n, 1); break;
          case kEvent: host_->failevent = static_cast<int32_t>(n); break;
          case kThread: host_->failthread = static_cast<int32_t>(n); break;
          case kWait: host_->failwait = 0; break;
        }
        team = reinterpret_cast<SnfTeam*>(&team);
        companion = reinterpret_cast<SnfTeamCompanion*>(&companion);
        EXPECT_EQ(f.code, snfteamcreate(pool_, kWorkers, signalling, 48, &team, &companion));
        ombhost::hostfailallocations(0, 0);
        EXPECT_EQ(nullptr, team);
        EXPECT_EQ(nullptr, companion);
        // The workers started before the failure were stopped and joined.
        if (f.kind == kThread) {
          EXPECT_EQ(static_cast<size_t>(n), host_->threads.size());
        } else if (f.kind == kWait) {
          EXPECT_EQ(static_cast<size_t>(kWorkers - 1), host_->threads.size());
        }
        expectnothingleft();
        finish();
      }
    }
  }
}

}  // namespace
}  // namespace omb
