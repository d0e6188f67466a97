// The observation loop of a solve job: solved observations and their
// solution rows, unsolved ones written and passed (key groups too), OUT=
// rows of a multi-start run, the solve range and
// its count, error draws, and the integration factor reset.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fit/fit.h"
#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "frame/ode.h"
#include "run/run.h"
#include "hostrt.h"
#include "omb_sim.h"
#include "out/out.h"
#include "out/outest.h"
#include "sim/sim.h"
#include "zvprogram.h"

namespace {

using omb::OmbModel;

struct LoopModel;
LoopModel* g_loop = nullptr;

// One part of records {solved flag, key value}: the per-observation entry
// reports the observation solved when the record's flag is 1.
struct Part {
  void* word0 = nullptr;
  const omb::OmbReaderOps* ops = nullptr;
  std::vector<double> data;
  int64_t count() const { return static_cast<int64_t>(data.size()) / 2; }
};

int32_t readrecord(void* part, int64_t k, void* buf) {
  auto* p = static_cast<Part*>(part);
  if (k < 0 || k >= p->count()) return 1;
  std::memcpy(buf, p->data.data() + 2 * k, 2 * sizeof(double));
  return 0;
}
const omb::OmbReaderOps kPartOps{{}, &readrecord, nullptr, {}};

omb::ZvStatus querycount(void*, void* part, int64_t, int64_t* out, uint64_t) {
  *out = static_cast<Part*>(part)->count();
  return 0;
}
const omb::OmbDataSvcOps kSvcOps{&querycount, nullptr, nullptr, nullptr};

// A solving run of one job over one data part, with an OUT= writer.
struct LoopModel {
  uint32_t mode = 2;
  int64_t errorflag = 0;
  omb::OmbRunOptions run{};
  omb::OmbMethodOptions method{};
  omb::OmbSolveOptions solve{};
  omb::OmbTaskLayout layout{};
  omb::OmbSolveCounts counts{};
  omb::SimSolveBlock block{};
  omb::SimJob job{};
  omb::SimJobHead* jobptrs[1] = {&job};
  omb::OmbTaskRec task{};
  double value = 0.0;             // the one solved variable
  double* valueaddr[1] = {&value};
  omb::OmbDataDesc desc{};
  omb::OmbObsCursor cursor{};
  Part part;
  uint8_t cur[16] = {}, prev[16] = {};
  omb::OmbDataVar keyvar{};
  omb::OmbDataVar* keyvars[1] = {&keyvar};
  omb::OmbKeyList keys{};
  omb::OmbDataDesc out{};
  omb::OmbObsCursor outcursor{};
  int writerpart = 0;
  uint8_t outcur[16] = {};
  omb::OmbDataDesc sdata{};
  omb::OmbObsCursor sdatacursor{};
  omb::OmbDataService svc{};
  void* descs[omb::kDescTableWords] = {};
  omb::ZvProgram program{};
  OmbModel model{};

  // What happened.
  std::vector<int64_t> entries;    // observation counter at each per-observation entry
  std::vector<int64_t> outrows;    // observation counter at each OUT= row group
  std::vector<double*> odebases;   // value vector handed to each program run
  int draws = 0;
  int binds = 0;
  std::function<void()> onentry;   // extra work of the per-observation entry

  static int64_t body(OmbModel* model, int64_t k) {
    LoopModel* m = g_loop;
    m->entries.push_back(model->tasks[k].obscount);
    double flag;
    std::memcpy(&flag, m->cursor.curbuf, sizeof flag);
    m->job.converged = flag == 1.0 ? 1u : 0u;
    m->value = 1000.0 + static_cast<double>(model->tasks[k].obscount);
    if (m->onentry) m->onentry();
    return 0;
  }
  static int64_t reset(omb::ZvProgram*, int64_t, const omb::ZvResetRecord*) { return 0; }
  static void* instance(omb::ZvProgram*, int64_t) { return g_loop; }
  static int64_t runprog(omb::ZvProgram*, omb::FitExecRequest* req) {
    g_loop->odebases.push_back(req->odebase);
    req->count = 1;
    return 0;
  }
  static int64_t advance(omb::ZvProgram*, void*, int64_t, int64_t) { return 0; }

  explicit LoopModel(const std::vector<double>& flags, const std::vector<double>& keyvalues = {}) {
    omb::ZvHost* host = ombhost::hosttable();
    omb::ombsethost(host);
    ombhost::hostrecordmessages(true);
    const uint64_t pdesc[3] = {};
    model.pool = omb::zvnewpool(host, pdesc, nullptr, nullptr);
    const uint64_t mdesc[11] = {0, 0, 0x10000};
    model.msgs = omb::zvnewmessages(host, mdesc);
    run.runmode = &mode;
    run.errorflag = &errorflag;
    run.singlethread = 1;
    run.lagcount = 1;  // a dynamic model: a failure ends the task under the record switch
    model.runopts = &run;
    model.methodopts = &method;
    model.solveopts = &solve;
    model.runsvc = omb::ombrunservices();
    counts.count0 = 1;
    counts.count1 = 1;
    layout.counts = &counts;
    layout.outer = 1;
    layout.inner = 1;
    model.layout = &layout;
    block.jobcount = 1;
    block.jobs = jobptrs;
    block.varlist.count = 1;
    model.solveblock = &block;
    job.model = &model;
    job.valueaddr = valueaddr;
    task.model = &model;
    model.tasks = &task;

    for (size_t i = 0; i < flags.size(); ++i) {
      part.data.push_back(flags[i]);
      part.data.push_back(keyvalues.empty() ? 0.0 : keyvalues[i]);
    }
    part.ops = &kPartOps;
    desc.reclen = 16;
    desc.nparts = 1;
    desc.cursors = &cursor;
    desc.obsoff = -1;
    desc.fieldoff = -1;
    desc.nexttaskoff = -1;
    desc.name = "DATA";
    if (!keyvalues.empty()) {
      keyvar.type = 'n';
      keyvar.offset = 8;
      keyvar.width = 8;
      keys.count = 1;
      keys.vars = keyvars;
      desc.keys = &keys;
    }
    cursor.desc = &desc;
    cursor.part = &part;
    cursor.curbuf = cur;
    cursor.prevbuf = prev;
    out.nparts = 1;
    out.reclen = 16;
    out.cursors = &outcursor;
    out.obsoff = -1;
    out.fieldoff = -1;
    out.nexttaskoff = -1;
    outcursor.desc = &out;
    outcursor.part = &writerpart;
    outcursor.curbuf = outcur;
    sdata.cursors = &sdatacursor;
    sdatacursor.desc = &sdata;
    svc.ops = &kSvcOps;
    model.datasvc = &svc;
    descs[omb::kDescMain] = &desc;
    descs[omb::kDescOut] = &out;
    descs[omb::kDescSData] = &sdata;
    model.datadescs = descs;

    program.reset = &reset;
    program.instance = &instance;
    program.run = &runprog;
    program.advance = &advance;
    model.program = &program;
    model.taskbody = &body;
    // the solve's hooks of the observation loop, as the solve driver
    // installs them before its set-up
    omb::simpasshooksinstall();
    g_loop = this;
    omb::ombcurrewind(&cursor);
  }
  ~LoopModel() {
    g_loop = nullptr;
    ombhost::hostrecordmessages(false);
    omb::zvrelease(static_cast<omb::ZvMessages*>(model.msgs));
    omb::zvrelease(static_cast<omb::ZvPool*>(model.pool));
  }
  LoopModel(const LoopModel&) = delete;
  LoopModel& operator=(const LoopModel&) = delete;

  void loop() { omb::fittaskloop(&model, 's', nullptr, 0); }

  std::vector<ombhost::MessageRecord> messages() const {
    std::vector<ombhost::MessageRecord> found;
    for (const auto& r : ombhost::hostmessagerecords(static_cast<omb::ZvMessages*>(model.msgs)))
      if (r.number != 0) found.push_back(r);
    return found;
  }
  std::vector<uint32_t> numbers() const {
    std::vector<uint32_t> n;
    for (const auto& r : messages()) n.push_back(r.number);
    return n;
  }
};

}  // namespace

// Routines of other subsystems: the test's own recording versions (and the
// estimation stage, which a solve loop never reaches, so that the engine
// behind it is not linked in with its own versions of these).
namespace omb {
void simautovars(OmbModel*, int64_t) {}
void simsetsimiter(OmbModel*, int64_t, int64_t) {}
void simsetobslag(OmbModel*, int64_t) {}
uint32_t simtaskderivlevel(const OmbModel*) { return 0; }  // the loop's runs need no derivatives here
void simerrdraw(SimJob*) {
  if (g_loop != nullptr) ++g_loop->draws;
}
void simodebindfact(void* odework) {
  auto* work = static_cast<OmbOdeWork*>(odework);
  if (g_loop == nullptr || work == nullptr) return;
  ++g_loop->binds;
  static double intfact;
  work->intfactvalue = &intfact;
}
void outobsresid(OmbModel*, int64_t) {}
// A solve job runs no estimation stage.
void fitstage(OmbThreadCtx*, uint32_t, uint32_t, uint32_t, const char*, uint32_t) {
  ADD_FAILURE() << "an estimation stage ran in a solve loop";
}
void outobsrows(OmbModel* model, OmbObsCursor*) {
  if (g_loop != nullptr) g_loop->outrows.push_back(model->tasks[0].obscount);
}
}  // namespace omb

namespace {

TEST(SolveLoopTest, SolvedObservationsAreCountedAndRowed) {
  LoopModel m({1, 1, 1});
  std::vector<double> rowvalues(1);
  omb::OutSolveRow row{};
  row.values = rowvalues.data();
  m.job.solrow = &row;
  m.job.currentrep = 0;
  m.job.itercount = 4;
  m.loop();
  EXPECT_EQ(m.entries, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(m.job.solvedcount, 3);
  // the last row holds the last observation's solution
  EXPECT_EQ(row.obs, 3);
  EXPECT_EQ(row.iter, 4);
  EXPECT_EQ(rowvalues[0], 1003.0);
  EXPECT_EQ(m.outrows, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_TRUE(m.messages().empty());
  EXPECT_EQ(m.task.taskstop, 0u);
}

// An observation the job did not solve has reported itself (the solve
// does that, once): the loop adds nothing of its own, writes its OUT= rows
// all the same, and goes on to the next observation, whatever the solve
// range, the lags, the replication or the key groups.  Only solved
// observations count.
TEST(SolveLoopTest, UnsolvedObservationsAreWrittenAndTheLoopGoesOn) {
  struct Case {
    const char* name;
    std::vector<double> flags;      // solved flag per observation
    std::vector<double> keyvalues;  // empty: no key fields
    int32_t recswitch;              // run word 184 (with the task in range)
    int32_t replications, currentrep;
    int32_t lags;                   // the model's lag count (run options)
    int32_t solved;
  };
  const Case cases[] = {
      {"out of range", {1, 0, 1}, {}, 0, 0, 0, 1, 2},
      {"in range with the record switch, a model with lags", {1, 0, 1}, {}, 1, 0, 0, 1, 2},
      {"in range with the record switch, a model without lags", {1, 0, 1}, {}, 1, 0, 0, 0, 2},
      {"nothing solved yet", {0, 1}, {}, 0, 0, 0, 1, 1},
      {"replication 0 of a run with replications", {1, 0, 1}, {}, 1, 3, 0, 1, 2},
      {"a drawn replication", {1, 0, 1}, {}, 1, 3, 2, 1, 2},
      {"key groups", {0, 0, 0, 0, 1}, {1, 1, 2, 2, 2}, 1, 0, 0, 1, 1},
      {"nothing solved", {0, 0, 0, 0}, {}, 1, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopModel m(c.flags, c.keyvalues);
    m.run.progrecswitch = c.recswitch;
    m.solve.replications = c.replications;
    m.job.currentrep = c.currentrep;
    m.run.lagcount = c.lags;
    m.loop();
    std::vector<int64_t> all;
    for (size_t i = 0; i < c.flags.size(); ++i) all.push_back(static_cast<int64_t>(i) + 1);
    EXPECT_EQ(m.entries, all);
    EXPECT_EQ(m.outrows, all);
    EXPECT_EQ(m.job.solvedcount, c.solved);
    EXPECT_TRUE(m.numbers().empty());
    EXPECT_EQ(m.task.taskstop, 0u);
    EXPECT_EQ(m.run.warncount, 0);
    EXPECT_EQ(m.errorflag, 0);
  }
}

// A multi-start run writes OUT= rows only at its horizon and then ends after
// moving the cursor one observation on.
TEST(SolveLoopTest, MultiStartRowsAtTheHorizon) {
  struct Case {
    const char* name;
    int32_t start, horizon;
    std::vector<int64_t> entries, rows;
    int64_t position;  // cursor position afterwards
  };
  const Case cases[] = {
      // the first start, too, ends at its horizon (else an n-ahead solve
      // would never get to a second start); it writes each of its rows
      {"first start writes every row up to the horizon", 0, 2, {1, 2}, {1, 2}, 2},
      {"start 4, horizon 2", 4, 2, {5, 6}, {6}, 2},
      {"start 1, horizon 1", 1, 1, {2}, {2}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopModel m({1, 1, 1, 1, 1});
    m.job.startoffset = c.start;
    m.solve.horizon = c.horizon;
    m.loop();
    EXPECT_EQ(m.entries, c.entries);
    EXPECT_EQ(m.outrows, c.rows);
    EXPECT_EQ(m.cursor.current, c.position);
  }
}

// The solve range: a task starts in it unless the solve is static or starts
// later; the start observation brings it in; each task begin inside it
// counts.
TEST(SolveLoopTest, SolveRangeAndItsCount) {
  struct Case {
    const char* name;
    uint8_t staticsolve;
    int32_t dynamicstart;
    uint32_t inrange;     // afterwards
    uint32_t count;       // task begins in range
  };
  const Case cases[] = {
      {"dynamic from the start", 0, 0, 1, 4},
      {"start observation 3", 0, 3, 1, 2},
      {"start beyond the data", 0, 9, 0, 0},
      {"static", 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopModel m({1, 1, 1, 1});
    m.task.inrange = 1;  // left from an earlier run of the loop
    m.solve.staticsolve = c.staticsolve;
    m.solve.dynamicstart = c.dynamicstart;
    m.loop();
    EXPECT_EQ(m.task.inrange, c.inrange);
    EXPECT_EQ(m.task.inrangecount, c.count);
  }
}

TEST(SolveLoopTest, TaskStartCopiesTheJobsModeAndReplication) {
  struct Case {
    uint8_t forecast;
    int32_t rep;
  };
  for (const Case& c : {Case{1, 0}, Case{0, 2}, Case{1, 1}}) {
    LoopModel m({0});
    m.solve.forecast = c.forecast;
    m.job.currentrep = c.rep;
    m.job.forecast = 7;
    m.job.repdrawn = 7;
    m.job.converged = 1;
    uint32_t seen = 9;
    m.onentry = [&] { seen = m.job.forecast; };
    m.loop();
    EXPECT_EQ(seen, c.forecast);
    EXPECT_EQ(m.job.repdrawn, c.rep >= 1 ? 1u : 0u);
  }
}

TEST(SolveLoopTest, ErrorsAreDrawnForDrawnReplications) {
  struct Case {
    const char* name;
    int32_t rep;
    char letter;
    bool sdataopen;
    int draws;
  };
  const Case cases[] = {
      {"replication 0", 0, 'C', true, 0},
      {"covariance data set", 2, 0, true, 3},
      {"copula", 1, 'G', false, 3},
      {"neither", 1, 'N', false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopModel m({1, 1, 1});
    m.job.currentrep = c.rep;
    m.solve.errorkind[0] = c.letter;
    if (c.sdataopen) m.sdatacursor.part = &m.writerpart;
    m.loop();
    EXPECT_EQ(m.draws, c.draws);
  }
}

// The integration factor is bound once and is 0 when each observation
// starts; every program run gets the job's ODE value vector.
TEST(SolveLoopTest, IntegrationFactorResetAndOdeValues) {
  LoopModel m({1, 1, 1});
  m.run.progrecswitch = 1;
  m.run.leadinexec = 1;
  omb::OmbOdeModel ode{};
  omb::OmbOdeWork work{};
  double vec[4] = {};
  work.model = &ode;
  work.odevec = vec;
  m.job.odework = &work;
  m.task.inrange = 0;
  m.solve.staticsolve = 1;  // outside the range: each task begin runs the program
  std::vector<double> atentry;
  m.onentry = [&] {
    atentry.push_back(*work.intfactvalue);
    *work.intfactvalue = 5.0;
  };
  m.loop();
  EXPECT_EQ(m.binds, 1);
  EXPECT_EQ(atentry, (std::vector<double>{0.0, 0.0, 0.0}));
  ASSERT_FALSE(m.odebases.empty());
  for (double* base : m.odebases) EXPECT_EQ(base, vec + 1);
}

// The lead-in observations of the first start write their rows to OUT= in
// the output pass; a later start does not.
TEST(SolveLoopTest, LeadInRowsOfTheFirstStart) {
  struct Case {
    const char* name;
    uint8_t rows;
    int32_t start, horizon;
    std::vector<int64_t> entries, outrows;
  };
  const Case cases[] = {
      {"first start", 1, 0, 0, {1, 2, 3}, {-2, -1, 1, 2, 3}},
      {"lead-in rows not asked for", 0, 0, 0, {1, 2, 3}, {1, 2, 3}},
      {"later start", 1, 4, 1, {5}, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopModel m({1, 1, 1, 1, 1});
    m.run.leadin = 2;
    m.run.leadinrows = c.rows;
    m.job.startoffset = c.start;
    m.solve.horizon = c.horizon;
    m.loop();
    EXPECT_EQ(m.entries, c.entries);
    EXPECT_EQ(m.outrows, c.outrows);
    EXPECT_EQ(m.task.taskfailed, 0u);
  }
}

// Each start of the loop begins a new series of the job's differential
// equations: the integrator restarts and the states of the instance are 0.
TEST(SolveLoopTest, TaskStartRestartsTheOdeSeries) {
  LoopModel m({1, 1});
  static double state = 9.0;
  omb::ZvSymbol y{};
  m.program.address = +[](omb::ZvProgram*, omb::ZvSymbol*, void*, int64_t) -> double* { return &state; };
  omb::ZvSymbol* ys[1] = {&y};
  omb::OmbOdeModel ode{};
  ode.Y.count = 1;
  ode.Y.items = ys;
  omb::OmbOdeWork work{};
  work.model = &ode;
  m.job.odework = &work;
  std::vector<double> atentry;
  m.onentry = [&] {
    atentry.push_back(state);
    state = 3.0;
  };
  m.loop();
  EXPECT_EQ(work.restart, 1);
  // only the task start clears the states, not each observation
  EXPECT_EQ(atentry, (std::vector<double>{0.0, 3.0}));
}

}  // namespace
