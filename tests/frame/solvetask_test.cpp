// The solving side of the task services: a task begin inside and outside
// the solve range, the ODE binding record of the first job, and one program
// run for a job's task.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "frame/frame.h"
#include "frame/model.h"
#include "frame/ode.h"
#include "run/run.h"
#include "hostrt.h"
#include "omb_sim.h"
#include "sim/sim.h"
#include "zvprogram.h"

namespace {

using omb::OmbModel;

constexpr uint64_t kSolveStandardMissingBits = 0xFFFF000000000000u | (uint64_t{0xD1} << 40);

uint64_t solvebitsof(double v) {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  return b;
}

// A solving run of two jobs with three solved variables each.  Job j's
// variable i lives in values[j][i] and its ACTUAL. value, where it has one,
// in actuals[j][i].  The program records each run and each feed.
struct SolveModel;
SolveModel* g_solve = nullptr;

struct SolveModel {
  uint32_t mode = 2;
  int64_t errorflag = 0;
  omb::OmbRunOptions run{};
  omb::OmbSolveOptions solveopts{};
  omb::OmbTaskLayout layout{};
  omb::OmbSolveCounts counts{};
  omb::SimSolveBlock block{};
  omb::SimJob jobs[2] = {};
  omb::SimJobHead* jobptrs[2] = {&jobs[0], &jobs[1]};
  omb::OmbTaskRec tasks[2] = {};
  double values[2][3] = {};
  double actuals[2][3] = {};
  double* valueaddr[2][3] = {};
  double* actualaddr[2][3] = {};
  int32_t actualindex[3] = {};
  omb::ZvProgram program{};
  OmbModel model{};

  // What the program saw.
  std::vector<uint32_t> runtasks;    // task of each run
  std::vector<uint32_t> runcodes;    // execution code of each run
  std::vector<int32_t> feedtasks;    // task of each feed record
  int64_t status = 0;                // status each run returns
  uint32_t reported = 1;             // executions each run reports

  static int64_t run33(omb::ZvProgram*, omb::FitExecRequest* req) {
    g_solve->runtasks.push_back(req->task);
    g_solve->runcodes.push_back(req->code);
    req->count = g_solve->reported;
    return g_solve->status;
  }
  static int64_t feed88(omb::ZvProgram*, void* rec, int64_t, int64_t) {
    int32_t k;
    std::memcpy(&k, static_cast<const uint8_t*>(rec) + 24, 4);
    g_solve->feedtasks.push_back(k);
    return 0;
  }

  SolveModel() {
    omb::ombsethost(ombhost::hosttable());
    run.runmode = &mode;
    run.errorflag = &errorflag;
    run.progrecswitch = 1;
    model.runopts = &run;
    model.solveopts = &solveopts;
    counts.count0 = 1;
    counts.count1 = 2;
    layout.counts = &counts;
    model.layout = &layout;
    block.jobcount = 2;
    block.jobs = jobptrs;
    block.varlist.count = 3;
    block.actualindex = actualindex;
    model.solveblock = &block;
    for (int j = 0; j < 2; ++j) {
      jobs[j].model = &model;
      jobs[j].task = j;
      for (int i = 0; i < 3; ++i) {
        values[j][i] = 10.0 * (j + 1) + i;
        actuals[j][i] = 100.0 * (j + 1) + i;
        valueaddr[j][i] = &values[j][i];
      }
      jobs[j].valueaddr = valueaddr[j];
      jobs[j].actualaddr = actualaddr[j];
      tasks[j].model = &model;
      tasks[j].seidel = 1.0;
    }
    model.tasks = tasks;
    program.run = &run33;
    program.advance = &feed88;
    model.program = &program;
    g_solve = this;
  }
  ~SolveModel() { g_solve = nullptr; }
  SolveModel(const SolveModel&) = delete;
  SolveModel& operator=(const SolveModel&) = delete;

  // Variable i of job j has an ACTUAL. value.
  void actual(int j, int i) { actualaddr[j][i] = &actuals[j][i]; }
};

TEST(SolveTaskTest, TaskBeginInsideAndOutsideTheSolveRange) {
  // Task 1 (the second job) begins its next observation.  Variables 1 and 2
  // have actual values; the copy table lists them.
  struct Case {
    const char* name;
    int32_t recswitch;   // the program takes records (run word 184)
    uint32_t inrange;    // the task's in-range flag
    int32_t onepass;     // the solve block's execution switch
    int32_t exec;        // run the program at a task begin (run word 188)
    bool reset;          // values set missing / from their actuals
    bool runs;           // one program run, its status kept in the job
    bool seidelcleared;
    size_t feeds;
  };
  const Case cases[] = {
      {"program takes no records", 0, 0, 0, 1, false, false, false, 0},
      {"in range, switch and execution on", 1, 1, 1, 1, false, true, false, 1},
      {"in range, switch off", 1, 1, 0, 1, false, false, false, 1},
      {"in range, execution off", 1, 1, 1, 0, false, false, false, 1},
      {"out of range, switch off, execution on", 1, 0, 0, 1, true, true, true, 1},
      // a static observation under ONEPASS leaves the data's lags too
      {"out of range, switch on", 1, 0, 1, 1, true, true, true, 1},
      {"out of range, execution off", 1, 0, 0, 0, true, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SolveModel m;
    m.run.progrecswitch = c.recswitch;
    m.run.leadinexec = c.exec;
    m.block.onepass = c.onepass;
    m.tasks[1].inrange = c.inrange;
    m.actual(1, 1);
    m.actual(1, 2);
    m.actualindex[0] = 1;
    m.actualindex[1] = 2;
    m.block.actualcount = 2;
    m.status = 7;
    m.jobs[1].runstatus = 99;

    omb::ombtaskbegin(&m.model, 1);

    if (c.reset) {
      EXPECT_EQ(solvebitsof(m.values[1][0]), kSolveStandardMissingBits);
      EXPECT_EQ(m.values[1][1], 201.0);
      EXPECT_EQ(m.values[1][2], 202.0);
    } else {
      EXPECT_EQ(m.values[1][0], 20.0);
      EXPECT_EQ(m.values[1][1], 21.0);
      EXPECT_EQ(m.values[1][2], 22.0);
    }
    // the other job's values are never touched
    EXPECT_EQ(m.values[0][0], 10.0);
    EXPECT_EQ(m.values[0][2], 12.0);
    EXPECT_EQ(m.runtasks, c.runs ? std::vector<uint32_t>{1} : std::vector<uint32_t>{});
    if (c.runs) {
      EXPECT_EQ(m.runcodes, std::vector<uint32_t>{0});
    }
    EXPECT_EQ(m.jobs[1].runstatus, c.runs ? 7u : 99u);
    EXPECT_EQ(m.tasks[1].execcount, c.runs ? 1u : 0u);
    EXPECT_EQ(m.tasks[1].seidel, c.seidelcleared ? 0.0 : 1.0);
    EXPECT_EQ(m.feedtasks, std::vector<int32_t>(c.feeds, 1));
    EXPECT_EQ(m.errorflag, 0);
  }
}

// Each copy entry names a variable; that variable takes its own actual
// value, whatever its position in the copy table.
TEST(SolveTaskTest, CopyEntriesTakeTheActualValueOfTheVariableTheyName) {
  struct Case {
    const char* name;
    std::vector<int32_t> index;  // copy table
    std::vector<int> withactual; // variables that have an ACTUAL. value
    std::vector<double> expect;  // values afterwards (NaN: missing)
  };
  const double M = omb::ombmissing();
  const Case cases[] = {
      {"no copy entries", {}, {0, 1, 2}, {M, M, M}},
      {"last variable only", {2}, {0, 2}, {M, M, 202.0}},
      {"entries out of order", {2, 0}, {0, 2}, {200.0, M, 202.0}},
      {"an index beyond the variables is skipped", {1, 7}, {1}, {M, 201.0, M}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SolveModel m;
    m.run.leadinexec = 0;
    for (int v : c.withactual) m.actual(1, v);
    for (size_t i = 0; i < c.index.size(); ++i) m.actualindex[i] = c.index[i];
    m.block.actualcount = static_cast<int32_t>(c.index.size());
    omb::ombtaskbegin(&m.model, 1);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(solvebitsof(m.values[1][i]), solvebitsof(c.expect[static_cast<size_t>(i)]));
    }
    EXPECT_TRUE(m.runtasks.empty());
  }
}

TEST(SolveTaskTest, RunProgramKeepsTheReportedExecutions) {
  SolveModel m;
  m.status = 3;
  m.reported = 4;
  m.tasks[0].execcount = 5;
  EXPECT_EQ(omb::simrunprog(&m.model, 0), 3);
  EXPECT_EQ(m.runtasks, std::vector<uint32_t>{0});
  EXPECT_EQ(m.jobs[0].execcount, 4u);
  // the count goes to the job, not to the task's running total
  EXPECT_EQ(m.tasks[0].execcount, 5u);
  EXPECT_EQ(m.jobs[1].execcount, 0u);
}

TEST(SolveTaskTest, CopulaLetters) {
  for (int letter = 0; letter < 256; ++letter) {
    const bool copula = letter == 'C' || letter == 'G' || letter == 'F';
    EXPECT_EQ(omb::simcopulaarch(letter), copula ? 1 : 0) << letter;
  }
}

TEST(SolveTaskTest, OdeModelOfTheFirstJob) {
  SolveModel m;
  EXPECT_EQ(omb::ombodemodel(&m.model), nullptr);  // no ODE work
  omb::OmbOdeModel ode{};
  omb::OmbOdeWork work{};
  work.model = &ode;
  m.jobs[1].odework = &work;
  EXPECT_EQ(omb::ombodemodel(&m.model), nullptr);  // only the first job counts
  m.jobs[0].odework = &work;
  EXPECT_EQ(omb::ombodemodel(&m.model), &ode);
  m.block.jobs = nullptr;
  EXPECT_EQ(omb::ombodemodel(&m.model), nullptr);
  m.model.solveblock = nullptr;
  EXPECT_EQ(omb::ombodemodel(&m.model), nullptr);
}

// The integration factor's address in the task's instance is kept in the
// work record.
TEST(SolveTaskTest, IntegrationFactorIsBoundInTheTaskInstance) {
  SolveModel m;
  static double slots[2];
  static int instances[2];
  m.program.instance = +[](omb::ZvProgram*, int64_t k) -> void* { return &instances[k]; };
  m.program.address = +[](omb::ZvProgram*, omb::ZvSymbol*, void* inst, int64_t) -> double* {
    return &slots[static_cast<int*>(inst) - instances];
  };
  m.jobs[1].instance = &instances[1];
  omb::ZvSymbol intfact{};
  omb::OmbOdeModel ode{};
  omb::OmbOdeWork work{};
  work.model = &ode;
  work.task = &m.tasks[1];
  omb::simodebindfact(&work);
  EXPECT_EQ(work.intfactvalue, nullptr);  // the equations do not use it
  ode.intfact = &intfact;
  omb::simodebindfact(&work);
  EXPECT_EQ(work.intfactvalue, &slots[1]);
  omb::simodebindfact(nullptr);
}

}  // namespace
