// Parallel work on the host's threads: part threads per sub-task, passes of
// a worker's block, single-thread runs, simulation jobs and the trace lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frame/data.h"
#include "frame/model.h"
#include "frame/modelsvc.h"
#include "run/run.h"
#include "hostrt.h"
#include "omb_sim.h"
#include "sim/sim.h"

namespace {

using omb::OmbModel;

// A model of nctx contexts, l1 blocks and l2 sub-tasks per block, on the
// process host, with the records the parallel code reads.
struct ParallelModel {
  uint32_t mode;
  int64_t errorflag = 0;
  omb::OmbRunOptions run{};
  omb::OmbMethodOptions method{};
  omb::OmbTaskLayout layout{};
  omb::OmbFitCounts fit{};
  omb::OmbSolveCounts solve{};
  uint64_t timer[5] = {};
  OmbModel model{};
  std::vector<omb::OmbThreadCtx> ctxs;
  std::vector<std::vector<omb::OmbSubTask>> subs;
  std::vector<std::vector<omb::FitThreadAcc>> accs;
  std::vector<omb::OmbTaskRec> tasks;
  omb::ZvHost* host;

  ParallelModel(uint32_t runmode, uint32_t nctx, uint32_t l1, uint32_t l2, bool single) : mode(runmode) {
    host = ombhost::hosttable();
    omb::ombsethost(host);
    const uint64_t desc[3] = {};
    model.pool = omb::zvnewpool(host, desc, nullptr, nullptr);
    const uint64_t mdesc[11] = {0, 0, 0x10000};
    model.msgs = omb::zvnewmessages(host, mdesc);
    run.runmode = &mode;
    run.errorflag = &errorflag;
    run.singlethread = single ? 1 : 0;
    run.workers = 4;
    model.runopts = &run;
    model.methodopts = &method;
    model.layout = &layout;
    model.timers[0] = timer;
    model.runsvc = omb::ombrunservices();
    if (runmode == 1) {
      fit = {0, 0, 1, nctx, l1, l2};
      layout.counts = &fit;
      ctxs.resize(nctx);
      subs.assign(nctx, std::vector<omb::OmbSubTask>(l1 * l2));
      accs.assign(nctx, std::vector<omb::FitThreadAcc>(l1));
      model.ctxs = ctxs.data();
      for (uint32_t c = 0; c < nctx; ++c) {
        ctxs[c].model = &model;
        ctxs[c].subcount = static_cast<int32_t>(l1 * l2);
        ctxs[c].subtasks = subs[c].data();
        ctxs[c].accs = accs[c].data();
        ctxs[c].pool = model.pool;
        for (uint32_t j = 0; j < l1 * l2; ++j) {
          subs[c][j].ctx = &ctxs[c];
          subs[c][j].taskid = c * l1 * l2 + j;
        }
        for (uint32_t b = 0; b < l1; ++b) accs[c][b].ctx = &ctxs[c];
      }
    } else {
      solve = {0.5, 0.5, nctx, l1};
      layout.counts = &solve;
    }
    tasks.resize(static_cast<size_t>(omb::ombntasks(&model)));
    model.tasks = tasks.data();
  }
  ~ParallelModel() {
    omb::zvrelease(static_cast<omb::ZvMessages*>(model.msgs));
    omb::zvrelease(static_cast<omb::ZvPool*>(model.pool));
  }
};

// Per-task body: records which task ran on which thread, returns a bit.
struct BodyLog {
  std::mutex mutex;
  std::vector<int64_t> tasks;
  std::set<std::thread::id> threads;
  std::map<int64_t, std::thread::id> ranon;  // task -> its thread
  std::thread::id worker;                    // the thread that ran the pass
  int shift = 0;
};
BodyLog* g_log = nullptr;

int64_t recordbody(OmbModel*, int64_t passmode, omb::FitObsCallback, int64_t task) {
  EXPECT_EQ(passmode, 'r');
  std::lock_guard<std::mutex> lock(g_log->mutex);
  g_log->tasks.push_back(task);
  g_log->threads.insert(std::this_thread::get_id());
  g_log->ranon[task] = std::this_thread::get_id();
  return int64_t{1} << ((task + g_log->shift) % 60);
}

// A thread leaves the host's count just after its end event is set: allow
// the ended threads a moment to go.
bool threadsendby(int64_t count) {
  for (int i = 0; i < 1000 && ombhost::hostlivethreads() != count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ombhost::hostlivethreads() == count;
}

// Runs one pass of block b of context c on a fresh worker thread.
int64_t passonworker(ParallelModel& m, int c, int b) {
  int64_t result = -1;
  std::thread worker([&] {
    if (g_log != nullptr) g_log->worker = std::this_thread::get_id();
    omb::OmbThreadCtx* ctx = &m.ctxs[c];
    omb::ombtlssetctx(&m.model, ctx);
    omb::ombtlssetstate(&m.model, &ctx->accs[b]);
    EXPECT_EQ(omb::ombthreadindex(&m.model), b);
    ctx->accs[b].passmode = 'r';
    result = omb::ombrunparts(ctx);
    EXPECT_EQ(ctx->accs[b].result, 0u);
    EXPECT_EQ(ctx->accs[b].resulttag, 0u);
    omb::ombtlsclearstate(&m.model);
    omb::ombtlsclearctx(&m.model);
  });
  worker.join();
  return result;
}

TEST(ParallelTest, PartThreadsPerSubTaskAndPassesPerBlock) {
  struct Case {
    const char* name;
    uint32_t nctx, l1, l2;
    bool single;
  };
  const Case cases[] = {
      {"three contexts of three sub-tasks", 3, 1, 3, false},
      {"two contexts, two blocks of two", 2, 2, 2, false},
      {"single thread", 3, 1, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParallelModel m(1, c.nctx, c.l1, c.l2, c.single);
    for (auto& ctx : m.ctxs) ctx.taskbody = recordbody;
    BodyLog log;
    g_log = &log;
    const int64_t before = ombhost::hostlivethreads();
    omb::ombstartparts(&m.model);
    EXPECT_NE(m.model.tlskey1, 0u);
    EXPECT_NE(m.model.tlskey2, 0u);
    EXPECT_NE(m.model.tlskey1, m.model.tlskey2);
    const int64_t parts = c.single ? 0 : int64_t{c.nctx} * c.l1 * c.l2;
    EXPECT_EQ(ombhost::hostlivethreads() - before, parts);

    // Two passes of every block; each pass's result is the OR of exactly its
    // own sub-tasks' results.
    for (int shift : {0, 7}) {
      log.shift = shift;
      for (uint32_t ctx = 0; ctx < c.nctx; ++ctx) {
        for (uint32_t b = 0; b < c.l1; ++b) {
          log.tasks.clear();
          log.threads.clear();
          log.ranon.clear();
          int64_t expect = 0;
          std::vector<int64_t> ids;
          for (uint32_t j = b * c.l2; j < (b + 1) * c.l2; ++j) {
            ids.push_back(ctx * c.l1 * c.l2 + j);
            expect |= int64_t{1} << ((ids.back() + shift) % 60);
          }
          EXPECT_EQ(passonworker(m, static_cast<int>(ctx), static_cast<int>(b)), expect);
          std::sort(log.tasks.begin(), log.tasks.end());
          EXPECT_EQ(log.tasks, ids);
          // The worker runs the block's first sub-task itself, and any other
          // whose part thread has not taken it yet; a part thread runs only
          // its own sub-task, so the sub-tasks not run by the worker ran on
          // as many distinct threads.
          ASSERT_EQ(log.ranon.size(), ids.size());
          EXPECT_EQ(log.ranon.at(ids.front()), log.worker);
          std::set<std::thread::id> others;
          size_t offworker = 0;
          for (const auto& [task, id] : log.ranon)
            if (id != log.worker) {
              ++offworker;
              others.insert(id);
            }
          EXPECT_EQ(others.size(), offworker);
          if (c.single) {
            EXPECT_EQ(log.threads.size(), 1u);
          }
        }
      }
    }
    omb::ombstopparts(&m.model);
    EXPECT_TRUE(threadsendby(before));
    EXPECT_EQ(m.errorflag, 0);
    g_log = nullptr;
  }
}

TEST(ParallelTest, ContextThreadsRunTheGroupLoopOfEveryContext) {
  for (bool single : {false, true}) {
    SCOPED_TRACE(single);
    ParallelModel m(1, 3, 1, 2, single);
    for (auto& ctx : m.ctxs) ctx.groupcount = 99;  // each loop must start from zero
    const int64_t before = ombhost::hostlivethreads();
    omb::ombrunbythreads(&m.model);
    EXPECT_TRUE(threadsendby(before));
    EXPECT_EQ(m.errorflag, 0);
    for (auto& ctx : m.ctxs) EXPECT_EQ(ctx.groupcount, static_cast<uint64_t>(omb::ombctxngroups(&ctx)));
  }
}

// Runs `work` on a thread of its own; if it has not ended within the bound
// the test fails and the process ends at once, rather than hanging.
void mustend(const std::string& what, std::function<void()> work) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread([work, done] {
    work();
    done->set_value();
  }).detach();
  if (ended.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << what << " does not end";
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

// A part thread that does not start is not waited for: its sub-task runs on
// the worker that owns its block, so every pass still gives the OR of exactly
// its own sub-tasks, and stopping ends the threads that did start.
TEST(ParallelTest, APartThreadThatDoesNotStartIsNotWaitedFor) {
  constexpr uint32_t kCtx = 2, kL1 = 2, kL2 = 2;
  for (int64_t failing = 0; failing < kCtx * kL1 * kL2; ++failing) {
    SCOPED_TRACE("thread start " + std::to_string(failing) + " fails");
    ParallelModel m(1, kCtx, kL1, kL2, false);
    for (auto& ctx : m.ctxs) ctx.taskbody = recordbody;
    BodyLog log;
    g_log = &log;
    const int64_t before = ombhost::hostlivethreads();
    ombhost::hostfailthreadstarts(failing, 1);
    omb::ombstartparts(&m.model);
    ombhost::hostfailthreadstarts(0, 0);
    EXPECT_EQ(ombhost::hostlivethreads() - before, kCtx * kL1 * kL2 - 1);
    for (uint32_t ctx = 0; ctx < kCtx; ++ctx) {
      for (uint32_t b = 0; b < kL1; ++b) {
        log.tasks.clear();
        int64_t expect = 0;
        std::vector<int64_t> ids;
        for (uint32_t j = b * kL2; j < (b + 1) * kL2; ++j) {
          ids.push_back(ctx * kL1 * kL2 + j);
          expect |= int64_t{1} << (ids.back() % 60);
        }
        int64_t result = -1;
        mustend("a pass", [&] { result = passonworker(m, static_cast<int>(ctx), static_cast<int>(b)); });
        EXPECT_EQ(result, expect);
        std::sort(log.tasks.begin(), log.tasks.end());
        EXPECT_EQ(log.tasks, ids);  // each sub-task once
      }
    }
    mustend("stopping the part threads", [&] { omb::ombstopparts(&m.model); });
    EXPECT_TRUE(threadsendby(before));
    EXPECT_EQ(m.errorflag, 0);
    g_log = nullptr;
  }
}

// A context whose thread does not start is not waited for: its group loop
// runs on the calling thread, and every context's loop still runs once.  The
// calling thread is left without a context of its own, so a second context
// run there does not take the first one's.
TEST(ParallelTest, AContextThreadThatDoesNotStartIsNotWaitedFor) {
  constexpr uint32_t kCtx = 3;
  struct Case {
    int64_t after, count;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {2, 1}, {0, 2}, {0, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE("thread starts " + std::to_string(c.after) + " to " + std::to_string(c.after + c.count - 1) +
                 " fail");
    ParallelModel m(1, kCtx, 1, 2, false);
    omb::zvnewtlskey(m.host, &m.model.tlskey1);
    omb::zvnewtlskey(m.host, &m.model.tlskey2);
    for (auto& ctx : m.ctxs) ctx.groupcount = 99;
    const int64_t before = ombhost::hostlivethreads();
    void* leftover = &m.ctxs[0];
    ombhost::hostfailthreadstarts(c.after, c.count);
    mustend("the context threads", [&] {
      omb::ombrunbythreads(&m.model);
      omb::zvtaskgettls(omb::zvcurrenttask(m.host), m.model.tlskey1, &leftover);
    });
    ombhost::hostfailthreadstarts(0, 0);
    EXPECT_TRUE(threadsendby(before));
    EXPECT_EQ(m.errorflag, 0);
    EXPECT_EQ(leftover, nullptr);
    for (auto& ctx : m.ctxs) EXPECT_EQ(ctx.groupcount, static_cast<uint64_t>(omb::ombctxngroups(&ctx)));
    omb::zvdeltlskey(m.host, m.model.tlskey2);
    omb::zvdeltlskey(m.host, m.model.tlskey1);
  }
}

// A job pool whose queue method runs the job on a thread of its own and sets
// the event, or refuses every `refuse`-th job.
struct FakeJobPool {
  omb::ZvJobPool pub{};
  int refuse = 0;
  std::atomic<int> queued{0};
  std::vector<std::thread> threads;
  std::mutex mutex;
};
omb::ZvStatus fakequeue(omb::ZvJobPool* pool, void* job, omb::ZvEvent* event, uint64_t, omb::ZvMessages*) {
  auto* p = reinterpret_cast<FakeJobPool*>(pool);
  const int k = p->queued.fetch_add(1);
  if (p->refuse > 0 && k % p->refuse == p->refuse - 1) return 0x803fc002;
  std::lock_guard<std::mutex> lock(p->mutex);
  p->threads.emplace_back([job, event] {
    omb::ombsimjob(nullptr, static_cast<omb::SimJobHead*>(job));
    omb::zveventset(event);
  });
  return 0;
}

TEST(ParallelTest, SimulationJobsSplitQueueAndTrace) {
  struct Case {
    const char* name;
    bool single, trace;
    int refuse;
    int32_t stop;
  };
  const Case cases[] = {
      {"pool with trace", false, true, 0, 0},
      {"pool without trace", false, false, 0, 5},
      {"pool refusing every second job", false, false, 2, 0},
      {"single thread", true, true, 0, 0},
  };
  ombhost::hostrecordmessages(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParallelModel m(2, 2, 2, 0, c.single);  // 2 groups x 2 jobs
    m.layout.outer = 3;
    m.layout.inner = 5;
    m.run.trace = c.trace ? 1 : 0;
    m.run.stopword = c.stop;
    FakeJobPool pool;
    pool.refuse = c.refuse;
    pool.pub.queue = &fakequeue;
    m.model.jobpool = &pool;
    // Whole job records: the simulation component's job runner is linked in
    // and keeps its own words in the records it is handed.
    std::vector<omb::SimJob> jobs(4);
    std::vector<omb::SimJobHead*> jobptrs;
    for (int i = 0; i < 4; ++i) {
      jobs[i].model = &m.model;
      jobs[i].task = i;
      jobptrs.push_back(&jobs[i]);
    }
    omb::SimSolveHead block{};
    block.jobcount = 4;
    block.jobs = jobptrs.data();
    m.model.solveblock = &block;
    ombhost::hostclearmessagerecords();

    omb::ombrunsimjobs(&m.model);
    for (auto& t : pool.threads) t.join();

    // Jobs 0..3 of 2 groups split 5 inner items as (0,3), (3,2).
    const int32_t expect[4][3] = {{0, 0, 3}, {0, 3, 2}, {1, 0, 3}, {1, 3, 2}};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(jobs[i].group, static_cast<uint32_t>(expect[i][0])) << i;
      EXPECT_EQ(jobs[i].firstrep, expect[i][1]) << i;
      EXPECT_EQ(jobs[i].repcount, expect[i][2]) << i;
    }
    EXPECT_EQ(pool.queued.load(), c.single ? 0 : 4);
    int starting = 0, completed = 0, missing = 0;
    for (const auto& rec : ombhost::hostmessagerecords(static_cast<omb::ZvMessages*>(m.model.msgs))) {
      starting += rec.number == 0 && rec.text == "Starting sim jobs... ";
      completed += rec.number == 0 && rec.text == "Completed sim jobs... ";
      missing += rec.number == 0x863fcf10u;
    }
    const int traced = (c.trace && !c.single) ? 1 : 0;
    EXPECT_EQ(starting, traced);
    EXPECT_EQ(completed, traced);
    // The jobs have no input to solve and end quietly; only a refused job
    // raises the error flag.
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(m.errorflag, c.refuse > 0 ? 1 : 0);
    EXPECT_EQ(m.run.stopword, c.stop != 0 ? 1 : 0);
  }
  ombhost::hostrecordmessages(false);
}

TEST(ParallelTest, StopWordFollowsTaskErrors) {
  ParallelModel m(2, 1, 2, 0, true);
  m.layout.inner = 2;
  std::vector<omb::SimJob> jobs(2);  // whole records, as above
  omb::SimJobHead* ptrs[2] = {&jobs[0], &jobs[1]};
  for (auto& j : jobs) j.model = &m.model;
  omb::SimSolveHead block{nullptr, 2, ptrs};
  m.model.solveblock = &block;
  ombhost::hostrecordmessages(true);
  omb::ombrunsimjobs(&m.model);
  EXPECT_EQ(m.run.stopword, 0);
  m.tasks[1].taskfailed = 1;
  omb::ombrunsimjobs(&m.model);
  EXPECT_EQ(m.run.stopword, 1);
  ombhost::hostrecordmessages(false);
}

}  // namespace
