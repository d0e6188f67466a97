// Task cursors by mode and data object, and the program instance of a task.
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>
#include <vector>

#include "frame/model.h"
#include "frame/modelsvc.h"
#include "run/run.h"
#include "hostrt.h"

namespace {

using omb::OmbModel;
using omb::OmbTaskCursor;

// Builds the smallest model a cursor needs. The model holds pointers to members of this same
// struct, so a copied instance would still point into the original. Declare it as a local and pass
// its address.
struct CursorModel {
  uint32_t mode;
  omb::OmbRunOptions run{};
  omb::OmbMethodOptions method{};
  omb::OmbTaskLayout layout{};
  omb::OmbSolveCounts solve{};
  omb::OmbFitCounts fit{};
  void* descs[16] = {};
  OmbModel model{};
  explicit CursorModel(uint32_t m) : mode(m) {
    // The host table is installed before the first pool is created from it.
    omb::ombsethost(ombhost::hosttable());
    const uint64_t desc[3] = {};
    model.pool = omb::zvnewpool(ombhost::hosttable(), desc, nullptr, nullptr);
    run.runmode = &mode;
    model.runopts = &run;
    model.methodopts = &method;
    model.layout = &layout;
    model.datadescs = descs;
    // The counts pointer is untyped, so its type has to agree with the mode: mode 1 gets the fit
    // counts and every other mode, including the unsupported 3, gets the solve counts.
    layout.counts = m == 1 ? static_cast<void*>(&fit) : static_cast<void*>(&solve);
  }
  ~CursorModel() { omb::zvrelease(static_cast<omb::ZvPool*>(model.pool)); }
};

// Three outer items run over two groups of three jobs, so the group repeats: item 2 returns to
// group 0 and tasks 0 to 2 come up again. The seven inner items are dealt out among the three jobs
// as 3, 2 and 2, which is the second number of each pair.
TEST(TaskCursorTest, SolvingWalksEveryJob) {
  CursorModel m(2);
  m.solve.count0 = 2;
  m.solve.count1 = 3;
  m.layout.outer = 3;
  m.layout.inner = 7;
  // The model's address serves only as some non-null object; when solving, the cursor is expected
  // to drop it and keep a null dataobj.
  OmbTaskCursor* cur = omb::ombtaskcurnew(&m.model, &m);
  ASSERT_NE(cur, nullptr);
  EXPECT_EQ(cur->dataobj, nullptr);
  // (task, items left) at each position: outer item o, job i of its group.
  std::vector<std::tuple<int64_t, int64_t>> seen;
  while (omb::ombtaskcurok(&m.model, cur)) {
    seen.emplace_back(omb::ombtaskcurtask(&m.model, cur), omb::ombtaskcurleft(&m.model, cur));
    omb::ombtaskcurnext(&m.model, cur, nullptr);
  }
  const std::vector<std::tuple<int64_t, int64_t>> expect = {
      {0, 3}, {1, 2}, {2, 2}, {3, 3}, {4, 2}, {5, 2}, {0, 3}, {1, 2}, {2, 2},
  };
  EXPECT_EQ(seen, expect);
}

// The object's address decides the walk: the one in descriptor slot 10 and the one in the output
// list step through the contexts, while an unknown one yields a single task.
TEST(TaskCursorTest, EstimationWalksByDataObject) {
  CursorModel m(1);
  m.fit = {0, 0, 0, 3, 2, 2, };  // 3 contexts of 4 sub-tasks
  unsigned char ctxout[160] = {}, listed[160] = {}, other[160] = {};
  m.descs[10] = ctxout;
  void* node[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, listed};
  m.run.outobjects = node;

  struct Case {
    const char* name;
    void* obj;
    std::vector<int32_t> flags;
    std::vector<int64_t> tasks;
  };
  // There is one flag per context, and it is tested on moving to a task, not on starting. With {1,
  // 0, 0} task 0 is still visited first; after 1 and 2 the walk wraps to 0, finds its flag set and
  // ends.
  const Case cases[] = {
      {"per-context entry, stopped by the flags", ctxout, {0, 0, 1}, {0, 1}},
      {"listed object wraps over the contexts", listed, {1, 0, 0}, {0, 1, 2}},
      {"other object", other, {0, 0, 0}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OmbTaskCursor* cur = omb::ombtaskcurnew(&m.model, c.obj);
    EXPECT_EQ(cur->dataobj, c.obj);
    std::vector<int64_t> tasks;
    // The cap of ten turns a walk that never ends into a failed comparison instead of a hang.
    while (omb::ombtaskcurok(&m.model, cur) && tasks.size() < 10) {
      tasks.push_back(omb::ombtaskcurtask(&m.model, cur));
      EXPECT_EQ(omb::ombtaskcurleft(&m.model, cur), 1);
      omb::ombtaskcurnext(&m.model, cur, c.flags.data());
    }
    EXPECT_EQ(tasks, c.tasks);
  }
}

// The order comes from keys stored in the rows rather than from counting. Cursors, rows and
// descriptor are raw bytes at fixed offsets, with pointers of 8 bytes, so these numbers must
// change together with the layout.
TEST(TaskCursorTest, ObservationOutputFollowsTheWrittenTaskKeys) {
  CursorModel m(1);
  m.fit = {0, 0, 0, 2, 1, 3, };  // 2 contexts of 3 sub-tasks: tasks 0..5
  // Six cursors; the previous row of each holds at byte 12 the task whose
  // rows come next: 0 -> 4 -> 2 -> 5 -> 1 -> 3.
  const int32_t next[6] = {4, 3, 5, 0, 2, 1};
  std::vector<std::vector<unsigned char>> rows(6, std::vector<unsigned char>(24));
  std::vector<unsigned char> cursors(6 * 80);
  for (int t = 0; t < 6; ++t) {
    std::memcpy(rows[t].data() + 12, &next[t], 4);
    unsigned char* prev = rows[t].data();
    // Each cursor takes 80 bytes and has its previous row's address at byte 40.
    std::memcpy(cursors.data() + 80 * t + 40, &prev, 8);
  }
  unsigned char desc[160] = {};
  unsigned char* cursorarray = cursors.data();
  std::memcpy(desc + 40, &cursorarray, 8);
  const int32_t keyoffset = 12;
  std::memcpy(desc + 124, &keyoffset, 4);
  const int32_t groups[1] = {17};
  const int32_t* countptr = groups;
  std::memcpy(desc + 152, &countptr, 8);
  m.descs[8] = desc;

  OmbTaskCursor* cur = omb::ombtaskcurnew(&m.model, desc);
  std::vector<int32_t> flags(6, 0);
  // Task 1 names 3 as its successor, so the walk moves there, sees the flag and stops. Task 3 is
  // therefore missing from the list, though the cursor's position afterwards is that of task 3.
  flags[3] = 1;  // task 3 has finished
  std::vector<int64_t> tasks;
  while (omb::ombtaskcurok(&m.model, cur) && tasks.size() < 10) {
    tasks.push_back(omb::ombtaskcurtask(&m.model, cur));
    EXPECT_EQ(omb::ombtaskcurleft(&m.model, cur), 17);
    omb::ombtaskcurnext(&m.model, cur, flags.data());
  }
  EXPECT_EQ(tasks, (std::vector<int64_t>{0, 4, 2, 5, 1}));
  EXPECT_EQ(cur->outer, 1);   // task 3 = context 1, record 0
  EXPECT_EQ(cur->record, 0);
}

// A mode that is neither solving nor estimation still returns a usable cursor: its task is -1,
// advancing with null flags is harmless, and it reports itself finished.
TEST(TaskCursorTest, OtherModesGiveNoTask) {
  CursorModel m(3);
  OmbTaskCursor* cur = omb::ombtaskcurnew(&m.model, nullptr);
  EXPECT_EQ(omb::ombtaskcurtask(&m.model, cur), -1);
  omb::ombtaskcurnext(&m.model, cur, nullptr);
  EXPECT_EQ(omb::ombtaskcurok(&m.model, cur), 0);
}

// Task records carry only the model here, so the task number has to follow from a record's place
// in the model's task array. Only addresses are compared, which is why the instances stay
// uninitialised.
TEST(TaskCursorTest, ProgramInstanceOfATask) {
  int instances[6];
  CursorModel s(2);
  s.solve.count0 = 1;
  s.solve.count1 = 2;
  omb::SimJobHead jobs[2] = {};
  jobs[0].instance = &instances[0];
  jobs[1].instance = &instances[1];
  omb::SimJobHead* ptrs[2] = {&jobs[0], &jobs[1]};
  omb::SimSolveHead block{nullptr, 2, ptrs};
  s.model.solveblock = &block;
  std::vector<omb::OmbTaskRec> stasks(2);
  s.model.tasks = stasks.data();
  for (auto& t : stasks) t.model = &s.model;
  EXPECT_EQ(omb::ombtaskinst(&stasks[1]), &instances[1]);

  CursorModel e(1);
  e.fit = {0, 0, 0, 2, 1, 2, };
  std::vector<omb::OmbThreadCtx> ctxs(2);
  std::vector<omb::OmbSubTask> subs(4);
  for (int i = 0; i < 4; ++i) subs[i].instance = &instances[2 + i];
  ctxs[0].subtasks = &subs[0];
  // Two sub-tasks per context make task 3 context 1, sub-task 1, which is subs[3] and so
  // instances[5].
  ctxs[1].subtasks = &subs[2];
  e.model.ctxs = ctxs.data();
  std::vector<omb::OmbTaskRec> etasks(4);
  e.model.tasks = etasks.data();
  for (auto& t : etasks) t.model = &e.model;
  for (int k = 0; k < 4; ++k) EXPECT_EQ(omb::ombtaskinst(&etasks[k]), &instances[2 + k]) << k;
}

}  // namespace

namespace {

// Stands in for a program: the feed callback is found in word 88, so words must stay the first
// member.
struct FeedProgram {
  void* words[192] = {};
  std::vector<std::vector<unsigned char>> records;
};
int64_t recordfeed(void* program, const unsigned char* rec, uint64_t, uint64_t) {
  auto* p = static_cast<FeedProgram*>(program);
  // The bytes are copied for later checks, but the word at 16 still addresses the caller's record,
  // so that link can only be tested inside the callback.
  p->records.emplace_back(rec, rec + 72);
  // The word at 16 addresses the row word at 56 of the same record.
  const unsigned char* rows;
  std::memcpy(&rows, rec + 16, 8);
  EXPECT_EQ(rows, rec + 56);
  return 0;
}

TEST(TaskCursorTest, FeedHandsTheTaskRowToTheProgram) {
  for (uint8_t trace : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(trace);
    CursorModel m(1);
    m.run.trace = trace;
    int msgs = 0;
    m.model.msgs = reinterpret_cast<omb::ZvMessages*>(&msgs);
    FeedProgram program;
    program.words[88] = reinterpret_cast<void*>(&recordfeed);
    m.model.program = &program;
    std::vector<unsigned char> rows[3] = {std::vector<unsigned char>(8), std::vector<unsigned char>(8),
                                          std::vector<unsigned char>(8)};
    std::vector<unsigned char> cursors(3 * 80);
    for (int t = 0; t < 3; ++t) {
      unsigned char* row = rows[t].data();
      // Here the row address goes to byte 32 of the cursor, not to byte 40 where the previous row
      // is kept.
      std::memcpy(cursors.data() + 80 * t + 32, &row, 8);
    }
    unsigned char desc[160] = {};
    unsigned char* cursorarray = cursors.data();
    std::memcpy(desc + 40, &cursorarray, 8);
    m.descs[0] = desc;
    omb::ombtaskfeed(&m.model, 2);
    // An ASSERT, because the next line reads the first record.
    ASSERT_EQ(program.records.size(), 1u);
    const std::vector<unsigned char>& rec = program.records[0];
    auto i32 = [&](size_t off) {
      int32_t v;
      std::memcpy(&v, rec.data() + off, 4);
      return v;
    };
    auto ptr = [&](size_t off) {
      void* v;
      std::memcpy(&v, rec.data() + off, 8);
      return v;
    };
    EXPECT_EQ(i32(0), 0);
    EXPECT_EQ(i32(4), 0);
    EXPECT_EQ(i32(8), trace);
    // The task number passed to the feed; the row pointers at 56 and 64 must belong to this same
    // task.
    EXPECT_EQ(i32(24), 2);
    EXPECT_EQ(i32(32), 1);
    EXPECT_EQ(i32(36), 1);
    EXPECT_EQ(ptr(40), &msgs);
    EXPECT_EQ(ptr(48), &msgs);
    EXPECT_EQ(ptr(56), rows[2].data());
    EXPECT_EQ(ptr(64), rows[2].data());
  }
}

TEST(TaskCursorTest, TaskBeginFeedsOnlyWhenTheProgramTakesRecords) {
  ombhost::hostrecordmessages(true);
  struct Case {
    const char* name;
    uint32_t mode;
    int32_t recordswitch;
    size_t feeds;
    int64_t flag;
  };
  // A switch of 1 gives one feed in either mode, while 0 and -1 give none. No descriptor is set in
  // these cases, so the feed also has to work without a task row.
  const Case cases[] = {
      {"estimation, program takes records", 1, 1, 1, 0},
      {"estimation, no records", 1, 0, 0, 0},
      {"solving, no records", 2, -1, 0, 0},
      {"solving without jobs, program takes records", 2, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CursorModel m(c.mode);
    int64_t flag = 0;
    m.run.errorflag = &flag;
    m.run.progrecswitch = c.recordswitch;
    FeedProgram program;
    program.words[88] = reinterpret_cast<void*>(&recordfeed);
    m.model.program = &program;
    omb::ombtaskbegin(&m.model, 0);
    EXPECT_EQ(program.records.size(), c.feeds);
    EXPECT_EQ(flag, c.flag);
  }
  // Recording is switched on for the whole host, so it is turned off again for later tests. The
  // loop uses only EXPECT checks, so a failed one does not skip this line.
  ombhost::hostrecordmessages(false);
}

}  // namespace
