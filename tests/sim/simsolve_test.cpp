// The solve run's option defaults and conflicts, and the merge of the jobs'
// counts into the shared statistics rows from several threads at once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame/frame.h"
#include "frame/model.h"
#include "hostrt.h"
#include "sim/sim.h"
#include "sim/simint.h"

namespace {

// A model wired to its own run and solve options, with message recording on for as long as the
// object lives. The model points into this object and the destructor releases its messages, so a
// copy would point at the original's options and release the same messages twice.
struct Options {
  omb::OmbModel model{};
  omb::OmbRunOptions run{};
  omb::OmbSolveOptions solve{};
  uint32_t mode = 2;
  int64_t errorflag = 0;
  Options() {
    omb::ZvHost* host = ombhost::hosttable();
    omb::ombsethost(host);
    ombhost::hostrecordmessages(true);
    const uint64_t mdesc[11] = {0, 0, 0x10000};
    model.msgs = omb::zvnewmessages(host, mdesc);
    run.runmode = &mode;
    run.errorflag = &errorflag;
    model.runopts = &run;
    model.solveopts = &solve;
  }
  ~Options() {
    omb::zvrelease(static_cast<omb::ZvMessages*>(model.msgs));
    ombhost::hostrecordmessages(false);
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> t;
    // Records numbered 0 are skipped here and in warnings(), in the same order, so entry k of both
    // lists describes the same record.
    for (const auto& r : ombhost::hostmessagerecords(static_cast<omb::ZvMessages*>(model.msgs)))
      if (r.number != 0) t.push_back(r.text);
    return t;
  }
  std::vector<uint32_t> warnings() const {
    std::vector<uint32_t> n;
    for (const auto& r : ombhost::hostmessagerecords(static_cast<omb::ZvMessages*>(model.msgs)))
      if (r.number != 0) n.push_back(r.number);
    return n;
  }
};

TEST(SimSolveDefaults, SettleEachOption) {
  struct Case {
    const char* name;
    double converge, singular;
    int32_t msglimit, maxiter, maxsubiter;
    uint8_t method;
    // afterwards
    double wantconverge, wantsingular;
    int32_t wantmsglimit, wantmaxiter, wantmaxsubiter;
    uint8_t wantmethod;
  };
  // Zero or a negative value asks for the default, except for maxsubiter, whose unset mark is -1:
  // the third row's 0 stays 0. Method 0 becomes 1, and method 4 with maxiter 0 ends with 0 rather
  // than 50.
  const Case cases[] = {
      {"everything unset", 0, 0, 0, 0, -1, 0, 1e-8, 1e-12, 50, 50, 10, 1},
      {"given values stay", 1e-5, 1e-9, 7, 12, 3, 3, 1e-5, 1e-9, 7, 12, 3, 3},
      {"tiny tolerance raised to the floor", 1e-5, 1e-20, 7, 12, 0, 2, 1e-5, 1.110223024625157e-16, 7, 12, 0, 2},
      {"negative values", -1, -1, -5, -3, -1, 1, 1e-8, 1e-12, 50, 50, 10, 1},
      {"ONEPASS keeps no iterations", 0, 0, 0, 0, 0, 4, 1e-8, 1e-12, 50, 0, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object per case, so one case's settled options and messages cannot reach the next.
    Options o;
    o.solve.converge = c.converge;
    o.run.singulartol = c.singular;
    o.run.reportlimit = c.msglimit;
    o.solve.maxiter = c.maxiter;
    o.solve.maxsubiter = c.maxsubiter;
    o.solve.solvemethod = c.method;
    omb::simsolvedefaults(&o.model);
    // Exact comparison of doubles: a given tolerance must come through unchanged, and a default or
    // the floor must match to the last bit.
    EXPECT_EQ(o.solve.converge, c.wantconverge);
    EXPECT_EQ(o.run.singulartol, c.wantsingular);
    EXPECT_EQ(o.run.reportlimit, c.wantmsglimit);
    EXPECT_EQ(o.solve.maxiter, c.wantmaxiter);
    EXPECT_EQ(o.solve.maxsubiter, c.wantmaxsubiter);
    EXPECT_EQ(o.solve.solvemethod, c.wantmethod);
    // Filling in defaults is silent, and so is raising a tolerance to the floor.
    EXPECT_TRUE(o.warnings().empty());
  }
}

TEST(SimSolveDefaults, HorizonConflicts) {
  struct Case {
    const char* name;
    uint8_t staticsolve, conflict;
    int32_t horizon;
    int32_t wanthorizon;
    uint8_t wantconflict;
    std::vector<uint32_t> warnings;
    std::vector<std::string> texts;
  };
  // Both conflicts need a nonzero horizon: in the last row staticsolve and horizonconflict are
  // both 1, yet with horizon 0 nothing changes and nothing is reported.
  const Case cases[] = {
      {"static drops the horizon", 1, 0, 4, 0, 0, {0x863fca11u},
       {"NAHEAD=4 does not apply to a static solve and is ignored."}},
      {"the horizon drops the conflicting option", 0, 1, 4, 4, 0, {0x863fca12u},
       {"NAHEAD=4 excludes a conflicting option, which is ignored."}},
      {"static without a horizon", 1, 1, 0, 0, 1, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.solve.staticsolve = c.staticsolve;
    o.solve.horizonconflict = c.conflict;
    o.solve.horizon = c.horizon;
    omb::simsolvedefaults(&o.model);
    EXPECT_EQ(o.solve.horizon, c.wanthorizon);
    EXPECT_EQ(o.solve.horizonconflict, c.wantconflict);
    // Comparing whole vectors also catches a surplus, missing or repeated warning.
    EXPECT_EQ(o.warnings(), c.warnings);
    EXPECT_EQ(o.texts(), c.texts);
  }
}

// Jobs of one group finishing at the same time merge into one row: the
// first seed stored stays, the larger seed and iteration maximum are kept,
// iterations and solved observations add up, whatever the interleaving.
TEST(SimSolveStats, JobsMergeIntoOneRowFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  for (int trial = 0; trial < 5; ++trial) {
    // The row starts at zero while the seeds start at 100, so a first seed that was never stored
    // fails the range check below.
    omb::SimRowStats row{};
    std::vector<omb::SimJob> jobs(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      jobs[t].startseed = 100 + t;
      jobs[t].itertotal = 3 + t;
      // Gives 1, 6, 3, 8, 5, 2, 7, 4 for threads 0 to 7, so the maximum 8 belongs to thread 3 and
      // not to the last one started.
      jobs[t].itermax = 1 + (t * 5) % kThreads;
      jobs[t].solvedcount = 2;
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r) omb::simmergestats(&jobs[t], &row);
      });
    // The plain reads of the row below are only valid once every writer has been joined.
    for (auto& th : threads) th.join();
    int64_t iterations = 0, maxiter = 0;
    for (int t = 0; t < kThreads; ++t) {
      iterations += jobs[t].itertotal;
      maxiter = std::max<int64_t>(maxiter, jobs[t].itermax);
    }
    // Scheduling decides whose seed is stored first, so only the range 100 to 107 can be checked.
    EXPECT_GE(row.firstseed.value, 100);
    EXPECT_LT(row.firstseed.value, 100 + kThreads);
    EXPECT_EQ(row.maxseed.value, 100 + kThreads - 1);
    // The totals of one round are 3 + 4 + ... + 10 = 52, so 2000 rounds must give exactly 104000;
    // a single lost update shows.
    EXPECT_EQ(row.itertotal.value, iterations * kRounds);
    EXPECT_EQ(row.itermax.value, maxiter);
    EXPECT_EQ(row.solvedcount.value, int64_t{2} * kThreads * kRounds);
  }
}

}  // namespace
