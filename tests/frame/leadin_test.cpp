// Lead-in observations of a task: rows handed to the program, the
// per-observation entry during the lead-in, the observation counter, and the
// failure when the part holds too few observations of the task's group.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/data.h"
#include "frame/model.h"
#include "frame/modelsvc.h"
#include "run/run.h"
#include "hostrt.h"
#include "omb_sim.h"
#include "zvprogram.h"

namespace {

using omb::OmbModel;

constexpr uint32_t kTooFew = 0x863fc9f4u;
constexpr uint32_t kNotAvailable = 0x863fcf10u;
constexpr uint64_t kStandardMissingBits = 0xFFFF000000000000u | (uint64_t{0xD1} << 40);

uint64_t bitsof(double v) {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  return b;
}

// What the program and the per-observation entry saw.
struct Seen {
  std::vector<int64_t> rows;   // first word of the row handed over, per feed
  std::vector<int32_t> tasks;  // task number of each feed record
  std::vector<double> obs;     // _OBS_ at each run of the entry
  std::vector<uint64_t> lag;   // _LAG_ bits at each run of the entry
  std::vector<int64_t> resets; // task of each reset of the program instance
};
Seen* seen = nullptr;

// A reader part over observations whose record is {i64 100 + k, i64 group}.
struct Part {
  omb::OmbReaderPart object{};
  std::vector<int64_t> groups;
  omb::OmbReaderOps ops{};
  static int32_t read(void* p, int64_t k, void* buf) {
    auto* part = static_cast<Part*>(p);
    if (k < 0 || k >= static_cast<int64_t>(part->groups.size())) return 1;
    const int64_t words[2] = {100 + k, part->groups[static_cast<size_t>(k)]};
    std::memcpy(buf, words, sizeof words);
    return 0;
  }
  Part() {
    ops.read = &read;
    object.ops = &ops;
  }
};

// One task of an estimation run (one context of one sub-task) or of a
// solving run (one job), reading part 0 of the main input.
struct LeadModel {
  uint32_t mode;
  int64_t errorflag = 0;
  omb::OmbRunOptions run{};
  omb::OmbMethodOptions method{};
  omb::OmbTaskLayout layout{};
  omb::OmbFitCounts fit{0, 0, 0, 1, 1, 1};
  omb::OmbSolveCounts solve{};
  omb::OmbThreadCtx ctx{};
  omb::OmbSubTask sub{};
  omb::SimJob job{};
  omb::SimJobHead* jobs[1] = {&job};
  omb::SimSolveHead block{};
  omb::OmbTaskRec task{};
  omb::OmbKeyList by{};
  omb::OmbDataDesc main{};
  omb::OmbObsCursor cursor{};
  uint8_t cur[16] = {}, prev[16] = {};
  omb::OmbDataDesc out{};
  omb::OmbObsCursor outcursor{};
  int writer = 0;
  Part part;
  struct Svc {
    omb::OmbDataService object{};
    omb::OmbDataSvcOps ops{};
  } svc;
  void* program[200] = {};
  void* descs[omb::kDescTableWords] = {};
  Seen record;
  OmbModel model{};

  static int64_t feed(void*, const uint8_t* rec, uint64_t, uint64_t) {
    const uint8_t* row;
    std::memcpy(&row, rec + 56, sizeof row);
    int64_t first;
    std::memcpy(&first, row, 8);
    int32_t k;
    std::memcpy(&k, rec + 24, 4);
    seen->rows.push_back(first);
    seen->tasks.push_back(k);
    return 0;
  }
  static int64_t reset(void*, int64_t k, const void*) {
    seen->resets.push_back(k);
    return 0;
  }
  static void* instance(void*, int64_t) { return seen; }
  static int64_t body(OmbModel* model, int64_t k) {
    seen->obs.push_back(model->tasks[k].obs);
    seen->lag.push_back(bitsof(model->tasks[k].lag));
    return 0;
  }

  LeadModel(uint32_t m, std::vector<int64_t> groups) : mode(m) {
    omb::ombsethost(ombhost::hosttable());
    ombhost::hostrecordmessages(true);
    const uint64_t pooldesc[3] = {};
    model.pool = omb::zvnewpool(ombhost::hosttable(), pooldesc, nullptr, nullptr);
    const uint64_t msgdesc[11] = {};
    model.msgs = omb::zvnewmessages(ombhost::hosttable(), msgdesc);
    run.runmode = &mode;
    run.errorflag = &errorflag;
    model.runopts = &run;
    model.methodopts = &method;
    model.layout = &layout;
    solve.count0 = 1;
    solve.count1 = 1;
    layout.counts = m == 1 ? static_cast<void*>(&fit) : static_cast<void*>(&solve);
    ctx.model = ctx.model2 = &model;
    ctx.subcount = 1;
    ctx.subtasks = &sub;
    sub.ctx = &ctx;
    model.ctxs = &ctx;
    block.jobs = jobs;
    block.jobcount = 1;
    job.model = &model;
    model.solveblock = &block;
    task.model = &model;
    model.tasks = &task;

    part.groups = std::move(groups);
    by.groupoff = 8;
    main.reclen = 16;
    main.nparts = 1;
    main.by = &by;
    main.name = "WORK.QUARTERLY";
    main.cursors = &cursor;
    cursor.desc = &main;
    cursor.part = &part.object;
    cursor.curbuf = cur;
    cursor.prevbuf = prev;
    out.nparts = 1;
    out.cursors = &outcursor;
    outcursor.desc = &out;
    descs[omb::kDescMain] = &main;
    descs[omb::kDescOut] = &out;
    model.datadescs = descs;

    svc.object.ops = &svc.ops;
    svc.ops.query = +[](void*, void* p, int64_t what, int64_t* n, uint64_t) -> omb::ZvStatus {
      *n = what == omb::kDataQueryCount ? static_cast<int64_t>(reinterpret_cast<Part*>(p)->groups.size()) : 0;
      return 0;
    };
    model.datasvc = &svc.object;
    program[88] = reinterpret_cast<void*>(&feed);
    program[32] = reinterpret_cast<void*>(&reset);
    program[36] = reinterpret_cast<void*>(&instance);
    model.program = program;
    model.taskbody = &body;
    seen = &record;

    // The state a task's loop leaves before the lead-in.
    omb::ombcurrewind(&cursor);
    task.obscount = 77;
    task.inrangecount = 9;
    task.lag = 5.0;
  }
  ~LeadModel() {
    seen = nullptr;
    ombhost::hostrecordmessages(false);
    omb::zvrelease(static_cast<omb::ZvMessages*>(model.msgs));
    omb::zvrelease(static_cast<omb::ZvPool*>(model.pool));
  }
  std::vector<ombhost::MessageRecord> messages(uint32_t number) const {
    std::vector<ombhost::MessageRecord> found;
    for (const auto& r : ombhost::hostmessagerecords(static_cast<omb::ZvMessages*>(model.msgs)))
      if (r.number == number) found.push_back(r);
    return found;
  }
};

constexpr int64_t kAny = -12345;  // the return value is not checked

TEST(LeadInTest, EstimationReadsTheLeadInOfThePart) {
  struct Case {
    const char* what;
    int32_t leadin;
    int32_t exec;
    std::vector<int64_t> groups;  // group number of each observation of the part
    int64_t result;               // kAny: not checked
    std::vector<int64_t> rows;    // rows handed to the program, in order
    std::vector<double> obs;      // _OBS_ at each run of the per-observation entry
    int64_t current;              // cursor position afterwards
    int64_t obscount;             // observation counter afterwards
    bool fails;                   // too few observations: message and task error
  };
  const Case cases[] = {
      {"no lead-in: observations left", 0, 0, {0, 0, 0, 0, 0}, 5, {}, {}, 0, 77, false},
      {"no lead-in, execution asked for", 0, 1, {0, 0, 0}, 3, {}, {}, 0, 77, false},
      {"negative lead-in", -2, 0, {0, 0, 0}, 1, {}, {}, 0, 2, false},
      {"empty part", 2, 0, {}, 1, {}, {}, 0, -2, false},
      {"first observation in another group", 2, 0, {1, 1, 1}, 0, {}, {}, 0, -2, false},
      {"two lead-in observations", 2, 0, {0, 0, 0, 0, 0}, kAny, {100, 101}, {}, 2, 0, false},
      {"one observation beyond the lead-in", 3, 0, {0, 0, 0, 0}, kAny, {100, 101, 102}, {}, 3, 0, false},
      {"execution during the lead-in", 3, 1, {0, 0, 0, 0, 0}, kAny, {100, 101, 102}, {-3, -2, -1}, 3, 0, false},
      {"lead-in as long as the part", 4, 0, {0, 0, 0, 0}, kAny, {100, 101, 102, 103}, {}, 4, -1, true},
      {"lead-in larger than the part", 6, 1, {0, 0, 0}, kAny, {100, 101, 102}, {-6, -5, -4}, 3, -4, true},
      {"group ends inside the lead-in", 3, 0, {0, 0, 1, 1, 1}, kAny, {100, 101}, {}, 2, -2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LeadModel m(1, c.groups);
    m.run.leadin = c.leadin;
    m.run.leadinexec = c.exec;
    const int64_t result = omb::ombtaskleadin(&m.model, 0);
    if (c.result != kAny) {
      EXPECT_EQ(result, c.result);
    }
    EXPECT_EQ(m.record.rows, c.rows);
    EXPECT_EQ(m.record.tasks, std::vector<int32_t>(c.rows.size(), 0));
    // every lead-in observation starts from a reset instance holding its own values
    EXPECT_EQ(m.record.resets, std::vector<int64_t>(c.rows.size(), 0));
    EXPECT_EQ(m.record.obs, c.obs);
    EXPECT_EQ(m.record.lag, std::vector<uint64_t>(c.obs.size(), kStandardMissingBits));
    if (!c.rows.empty()) {
      EXPECT_EQ(bitsof(m.task.lag), kStandardMissingBits);
    }
    EXPECT_EQ(m.cursor.current, c.current);
    EXPECT_EQ(m.task.obscount, c.obscount);
    EXPECT_EQ(m.task.lagrestore, c.leadin != 0 ? 1u : 0u);
    EXPECT_EQ(m.task.inrangecount, c.leadin != 0 ? 0u : 9u);
    EXPECT_EQ(m.task.taskfailed, c.fails ? 1u : 0u);
    EXPECT_EQ(m.errorflag, 0);  // the task ends; the run goes on
    const auto found = m.messages(kTooFew);
    ASSERT_EQ(found.size(), c.fails ? 1u : 0u);
    if (c.fails) {
      EXPECT_EQ(found[0].level, omb::kZvLevelError);
      const std::vector<std::string> inserts = {"WORK.QUARTERLY", std::to_string(c.leadin), "0"};
      EXPECT_EQ(found[0].inserts, inserts);
    }
  }
}

TEST(LeadInTest, SolvingReadsTheLeadInOfItsJob) {
  LeadModel m(2, {0, 0, 0, 0});
  m.run.leadin = 2;
  omb::ombtaskleadin(&m.model, 0);
  EXPECT_EQ(m.record.rows, (std::vector<int64_t>{100, 101}));
  EXPECT_EQ(m.cursor.current, 2);
  EXPECT_EQ(m.task.taskfailed, 0u);

  // The job of the second outer item expects group 1, not the part's group 0.
  LeadModel other(2, {0, 0, 0, 0});
  other.run.leadin = 2;
  other.job.outerdone = 1;
  EXPECT_EQ(omb::ombtaskleadin(&other.model, 0), 0);
  EXPECT_TRUE(other.record.rows.empty());
}

// In solving the counter starts at the job's start index less the lead-in,
// and each lead-in observation runs the program once through the job, which
// keeps the executions the program reports.
TEST(LeadInTest, SolvingRunsTheProgramFromTheJobsStartIndex) {
  struct Case {
    const char* what;
    int32_t start;              // the job's start index
    int32_t exec;               // run the program during the lead-in
    std::vector<double> obs;    // _OBS_ at each run
    int64_t obscount;           // counter afterwards
  };
  const Case cases[] = {
      {"first start, with execution", 0, 1, {-2, -1}, 0},
      {"later start, with execution", 5, 1, {3, 4}, 5},
      {"later start, no execution", 5, 0, {}, 5},
  };
  static const omb::OmbTaskRec* running = nullptr;
  static std::vector<double>* runobs = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LeadModel m(2, {0, 0, 0, 0});
    m.run.leadin = 2;
    m.run.leadinexec = c.exec;
    m.job.startoffset = c.start;
    std::vector<double> obs;
    running = &m.task;
    runobs = &obs;
    m.program[33] = reinterpret_cast<void*>(+[](void*, omb::FitExecRequest* req) -> int64_t {
      runobs->push_back(running->obs);
      req->count = 2;
      return 0;
    });
    omb::ombtaskleadin(&m.model, 0);
    EXPECT_EQ(obs, c.obs);
    EXPECT_EQ(m.record.rows, (std::vector<int64_t>{100, 101}));
    EXPECT_EQ(m.task.obscount, c.obscount);
    EXPECT_EQ(m.task.execcount, 0u);
    EXPECT_EQ(m.job.execcount, c.exec != 0 ? 2u : 0u);
    EXPECT_EQ(m.task.taskfailed, 0u);
    EXPECT_EQ(m.errorflag, 0);
    EXPECT_TRUE(m.messages(kNotAvailable).empty());
    // the per-task body of estimation is not the entry of solving
    EXPECT_TRUE(m.record.obs.empty());
  }
}

}  // namespace
