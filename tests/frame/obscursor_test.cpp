// Observation cursors over a scripted reader part, key-field and _REP_
// change tests, BY groups per thread context and the group a task expects.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "datamodel.h"

namespace {

using datatest::DataModel;
using datatest::Desc;
using omb::OmbObsCursor;

// A reader part over n records of 16 bytes: i64 100 + k, then eight bytes 'a'+k.
struct FakePart {
  // Must stay the first member: the cursors get the address of the whole FakePart, the reader code
  // finds ops at its start, and read casts the same pointer back.
  omb::OmbReaderPart object{};
  int64_t n = 0;
  // Positions asked for, in order, including those that fail.
  std::vector<int64_t> calls;
  omb::OmbReaderOps ops{};
  // Logs the request before checking the range, so failed reads are recorded too. Outside 0 to n -
  // 1 it returns 1 and leaves the buffer alone, which lets the tests see what the cursor itself
  // does to it.
  static int32_t read(void* p, int64_t k, void* buf) {
    auto* part = static_cast<FakePart*>(p);
    part->calls.push_back(k);
    if (k < 0 || k >= part->n) return 1;
    const int64_t v = 100 + k;
    std::memcpy(buf, &v, 8);
    std::memset(static_cast<char*>(buf) + 8, 'a' + static_cast<int>(k), 8);
    return 0;
  }
  // The object points at this instance's own ops, so a FakePart must not be copied.
  explicit FakePart(int64_t count) : n(count) {
    ops.read = &read;
    object.ops = &ops;
  }
};

int64_t word(const uint8_t* b) {
  int64_t v;
  std::memcpy(&v, b, 8);
  return v;
}

TEST(ObsCursorTest, MovesOverAReaderPart) {
  FakePart part(6);
  omb::OmbDataDesc desc{};
  desc.reclen = 16;
  uint8_t cur[16], prev[16];
  OmbObsCursor c{};
  c.desc = &desc;
  c.part = &part;
  c.curbuf = cur;
  c.prevbuf = prev;
  // A filler other than zero, so that a zero word later shows the cursor cleared the buffer.
  std::memset(cur, 0x55, 16);
  std::memset(prev, 0x55, 16);

  enum Op { kRewind, kNext, kSeek, kReread, kRebase, kRead };
  struct Case {
    const char* what;
    Op op;
    int64_t arg;
    int32_t status;
    int64_t current, base;
    int64_t curword, prevword;  // -1: buffer holds zeros
  };
  // The rows are one sequence on the same cursor, so each starts from the state the previous one
  // left and their order matters. Next copies the current record to the previous buffer before it
  // reads. When the read past the end fails, both buffers therefore hold 105. Seek clears both
  // buffers first, so a failed seek leaves zeros. The position moves even if the read fails.
  const Case cases[] = {
      {"rewind reads observation 0", kRewind, 0, 0, 0, 0, 100, 0},
      {"next keeps the record it leaves", kNext, 0, 0, 1, 0, 101, 100},
      {"seek clears the previous record, keeps the base", kSeek, 3, 0, 3, 0, 103, 0},
      {"next after seek", kNext, 0, 0, 4, 0, 104, 103},
      {"rebase", kRebase, 0, 0, 4, 4, 104, 103},
      {"next", kNext, 0, 0, 5, 4, 105, 104},
      {"re-read returns to the base", kReread, 0, 0, 4, 4, 104, 0},
      {"read again", kRead, 0, 0, 4, 4, 104, 0},
      {"next", kNext, 0, 0, 5, 4, 105, 104},
      {"past the end: the reader's status", kNext, 0, 1, 6, 4, 105, 105},
      {"seek beyond the part clears both buffers", kSeek, 9, 1, 9, 4, 0, 0},
      {"rewind sets the base to 0", kRewind, 0, 0, 0, 0, 100, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    int32_t status = 0;
    switch (k.op) {
      case kRewind: status = omb::ombcurrewind(&c); break;
      case kNext: status = omb::ombcurnext(&c); break;
      case kSeek: status = omb::ombcurseek(&c, k.arg); break;
      case kReread: status = omb::ombcurreread(&c); break;
      case kRebase: omb::ombcurrebase(&c); break;
      case kRead: status = omb::ombcurread(&c); break;
    }
    EXPECT_EQ(status, k.status);
    EXPECT_EQ(c.current, k.current);
    EXPECT_EQ(c.base, k.base);
    EXPECT_EQ(word(cur), k.curword);
    EXPECT_EQ(word(prev), k.prevword);
  }
  // Every read asked the part for the cursor's current observation.
  EXPECT_EQ(part.calls, (std::vector<int64_t>{0, 1, 3, 4, 5, 4, 4, 5, 6, 9, 0}));
}

// A missing part and a part whose read operation is null must look the same to the caller: status
// -1.
TEST(ObsCursorTest, WithoutAReadOperationNothingIsRead) {
  omb::OmbDataDesc desc{};
  desc.reclen = 8;
  uint8_t cur[8], prev[8];
  struct Case {
    const char* what;
    bool haspart;
  };
  for (const Case& k : {Case{"no reader part", false}, Case{"a part without slot 4", true}}) {
    SCOPED_TRACE(k.what);
    const omb::OmbReaderOps emptyops{};
    omb::OmbReaderPart part{nullptr, &emptyops};
    OmbObsCursor c{};
    c.desc = &desc;
    c.part = k.haspart ? &part : nullptr;
    c.curbuf = cur;
    c.prevbuf = prev;
    std::memset(cur, 7, 8);
    std::memset(prev, 7, 8);
    // Set to a value other than 0 so that the reset by the rewind can be seen.
    c.base = 3;
    EXPECT_EQ(omb::ombcurrewind(&c), -1);
    EXPECT_EQ(c.base, 0);
    EXPECT_EQ(word(cur), 0);  // cleared by the rewind before the read failed
    std::memset(cur, 7, 8);
    // The position still advances from 0 to 1 although nothing could be read.
    EXPECT_EQ(omb::ombcurnext(&c), -1);
    EXPECT_EQ(c.current, 1);
    EXPECT_EQ(cur[0], 7);  // left as it was
    EXPECT_EQ(omb::ombcurread(&c), -1);
  }
}

// Key list on ID ('c', 4 bytes at 0); a numeric X at 8 outside the key.
struct KeyDesc : Desc {
  omb::OmbDataVar* id = nullptr;
  omb::OmbKeyList keys{};
  omb::OmbDataVar* vars[1] = {};
  KeyDesc(DataModel& m) {
    // Registering a variable places it at the current record length. The length is then raised
    // from 4 to 8 by hand, which leaves a gap and puts X at offset 8; the finished record has 16
    // bytes.
    id = omb::ombregname(&m.model, &d, "ID", 0, nullptr, 'c', 4);  // bytes 0-3
    d.reclen = 8;
    omb::ombregname(&m.model, &d, "X", 0, nullptr, 'n', 8);  // bytes 8-15
    // The key list points at an array inside this object, so a KeyDesc must stay where it was
    // built.
    vars[0] = id;
    keys.count = 1;
    keys.vars = vars;
    d.keys = &keys;
    d.name = "KEYS";
  }
};

// Writes all 16 bytes, the gap at 4 to 7 included, because the tests compare whole records.
// Exactly four bytes of the id are taken, so it may contain a zero byte.
void fill(uint8_t* rec, const char id[4], double x) {
  std::memcpy(rec, id, 4);
  std::memset(rec + 4, 0, 4);
  std::memcpy(rec + 8, &x, 8);
}

// The test compares the listed fields byte by byte, then makes the whole record the previous one.
// A change in X alone gives 0, yet X is copied as well. Blank against zero byte and upper against
// lower case both count as changes.
TEST(KeyChangeTest, ComparesOnlyTheListedFields) {
  DataModel m;
  KeyDesc kd(m);
  struct Case {
    const char* what;
    const char* previd;  // null: no previous record
    double prevx;
    const char* id;
    double x;
    int keycount;
    int32_t expect;
  };
  const Case cases[] = {
      {"first record: no previous", nullptr, 0, "AB  ", 1, 1, 0},
      {"same key, other field differs", "AB  ", 1, "AB  ", 2, 1, 0},
      {"key differs", "AB  ", 1, "AC  ", 1, 1, 1},
      {"only a trailing blank differs", "AB  ", 1, "AB \0", 1, 1, 1},
      {"case differs", "ab  ", 1, "AB  ", 1, 1, 1},
      {"a key list with no fields", "AB  ", 1, "ZZ  ", 1, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    kd.keys.count = k.keycount;
    uint8_t buf[32];  // the record and, after it, room for a previous one
    uint8_t prev[16];
    fill(buf, k.id, k.x);
    // The spare half starts as junk. The first record must report no change all the same, so the
    // junk may not be compared as if it were a previous record.
    std::memset(buf + 16, 0x77, 16);
    uint8_t* prevptr = nullptr;
    if (k.previd != nullptr) {
      fill(prev, k.previd, k.prevx);
      prevptr = prev;
    }
    // The previous record is passed as a pointer to a pointer because the call stores an address
    // there when it is null.
    EXPECT_EQ(omb::ombkeychgcb(&m.model, &kd.d, buf, &prevptr), k.expect);
    if (k.keycount == 0) {
      // With an empty key list the call returns before the copy, so the previous record still
      // starts with A and not with the Z of the new one.
      EXPECT_EQ(prev[0], static_cast<uint8_t>(k.previd[0]));  // nothing copied
      continue;
    }
    if (k.previd == nullptr) {
      EXPECT_EQ(prevptr, buf + 16);  // the bytes after the record, stored back
    } else {
      EXPECT_EQ(prevptr, prev);
    }
    EXPECT_EQ(std::memcmp(prevptr, buf, 16), 0);  // the record is now the previous one
  }
}

TEST(KeyChangeTest, CursorFormUsesTheCursorsBuffers) {
  DataModel m;
  KeyDesc kd(m);
  uint8_t cur[32], prev[16];
  OmbObsCursor c{};
  c.desc = &kd.d;
  c.curbuf = cur;
  // Without a previous buffer the bytes right after the record are used, so the current buffer
  // must be twice the record length.
  c.prevbuf = nullptr;
  fill(cur, "K1  ", 1);
  EXPECT_EQ(omb::ombkeychgcb2(&m.model, &c), 0);
  EXPECT_EQ(std::memcmp(cur + 16, cur, 16), 0);
  c.prevbuf = prev;
  fill(prev, "K1  ", 5);
  fill(cur, "K2  ", 5);
  EXPECT_EQ(omb::ombcurkeychg(&c), 1);
  EXPECT_EQ(std::memcmp(prev, cur, 16), 0);
  EXPECT_EQ(omb::ombcurkeychg(&c), 0);  // previous := current made them equal
}

// The run-change test skips the key fields that are ID variables: with ID
// flagged and X a second key field, only a change of X starts a new run,
// while the full key-change test sees both; either makes the current record
// the previous one.
TEST(KeyChangeTest, RunChangeSkipsIdVariables) {
  DataModel m;
  KeyDesc kd(m);
  // Both fields are now keys. Flagging ID as an identifying variable, below, takes it out of the
  // run test while it still counts for the full key test.
  omb::OmbDataVar* both[2] = {kd.id, omb::ombdsfindvar(&kd.d, "X", 1)};
  ASSERT_NE(both[1], nullptr);
  kd.keys.count = 2;
  kd.keys.vars = both;
  kd.id->flags |= omb::kVarIdent;
  struct Case {
    const char* what;
    const char* previd;
    double prevx;
    const char* id;
    double x;
    int32_t run, key;
  };
  const Case cases[] = {
      {"only the ID changes", "AB  ", 1, "AC  ", 1, 0, 1},
      {"the other key field changes", "AB  ", 1, "AB  ", 2, 1, 1},
      {"both change", "AB  ", 1, "AC  ", 2, 1, 1},
      {"nothing changes", "AB  ", 1, "AB  ", 1, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    uint8_t cur[32], prev[16];
    OmbObsCursor c{};
    c.desc = &kd.d;
    c.curbuf = cur;
    c.prevbuf = prev;
    fill(cur, k.id, k.x);
    fill(prev, k.previd, k.prevx);
    EXPECT_EQ(omb::ombcurrunchg(&c), k.run);
    EXPECT_EQ(std::memcmp(prev, cur, 16), 0);
    // The run test has just overwritten the previous record, so it is filled again. Otherwise the
    // key test would compare the record with itself and find no change.
    fill(prev, k.previd, k.prevx);
    EXPECT_EQ(omb::ombcurkeychg(&c), k.key);
  }
  // Without a previous buffer: the record's second half serves, as for the
  // full test.
  uint8_t cur[32];
  OmbObsCursor c{};
  c.desc = &kd.d;
  c.curbuf = cur;
  fill(cur, "K1  ", 1);
  EXPECT_EQ(omb::ombcurrunchg(&c), 0);
  EXPECT_EQ(std::memcmp(cur + 16, cur, 16), 0);
}

TEST(RepChangeTest, UnorderedNotEqual) {
  DataModel m;
  Desc with;
  // The trailing blanks are part of the name that the change test looks up. A variable registered
  // without them is not found, and the test then reports no change even for 2 against 1.
  omb::ombregname(&m.model, &with.d, "_REP_    ", 0, nullptr, 'n', 8);
  Desc without;
  omb::ombregname(&m.model, &without.d, "_REP_", 0, nullptr, 'n', 8);
  struct Case {
    const char* what;
    omb::OmbDataDesc* desc;
    double cur, prev;
    int32_t expect;
  };
  const double dot = datatest::missing(0xD1);
  const double a = datatest::missing(0xBE);
  // The values are compared as doubles, not as bytes. Missing values are NaNs and unequal to
  // everything, so missing in both records still counts as a change, while 0.0 and -0.0 are equal
  // despite different bits.
  const Case cases[] = {
      {"same value", &with.d, 1, 1, 0},
      {"changed", &with.d, 2, 1, 1},
      {"zero and negative zero are equal", &with.d, 0.0, -0.0, 0},
      {"missing in both", &with.d, dot, dot, 1},
      {"missing in one", &with.d, a, 1, 1},
      {"no _REP_ variable (name without its blanks)", &without.d, 2, 1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The record consists of this one variable at offset 0, so a single double can serve as the
    // whole buffer.
    double cur[1] = {k.cur}, prev[1] = {k.prev};
    OmbObsCursor c{};
    c.desc = k.desc;
    c.curbuf = reinterpret_cast<uint8_t*>(cur);
    c.prevbuf = reinterpret_cast<uint8_t*>(prev);
    EXPECT_EQ(omb::ombrepchgcb(&m.model, &c), k.expect);
  }
}

TEST(GroupTest, GroupsPerThreadContext) {
  struct Case {
    int32_t groups, contexts;
    std::vector<int64_t> expect;
  };
  // The remainder goes to the first contexts, one group each: 10 over 4 gives 3, 3, 2, 2. Contexts
  // beyond the number of groups get 0.
  const Case cases[] = {
      {10, 4, {3, 3, 2, 2}},
      {3, 4, {1, 1, 1, 0}},
      {0, 2, {0, 0}},
      {8, 1, {8}},
      {9, 3, {3, 3, 3}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.groups) + " groups over " + std::to_string(k.contexts));
    DataModel m(1);
    m.fit.l0 = static_cast<uint32_t>(k.contexts);
    omb::OmbDataDesc main{};
    main.ngroups = k.groups;
    m.descs[omb::kDescMain] = &main;
    std::vector<omb::OmbThreadCtx> ctxs(static_cast<size_t>(k.contexts));
    // The contexts are filled alike, so their index can come only from their place in the model's
    // array.
    for (auto& c : ctxs) c.model = &m.model;
    m.model.ctxs = ctxs.data();
    std::vector<int64_t> got;
    int64_t total = 0;
    for (auto& c : ctxs) {
      got.push_back(omb::ombctxngroups(&c));
      total += got.back();
    }
    EXPECT_EQ(got, k.expect);
    EXPECT_EQ(total, k.groups);
  }
}

TEST(GroupTest, GroupNumberFieldAndTheExpectedGroup) {
  DataModel m(2);
  // In solving, a task expects group + outerdone x count0. With count0 2, the third job gives 1 +
  // 2 x 2 = 5.
  m.solve.count0 = 2;
  omb::SimJobHead jobs[3] = {};
  jobs[0].group = 0;  // task 0: item 0 of group 0 -> expects 0
  jobs[1].group = 1;  // task 1 -> 1
  jobs[2].group = 1;
  jobs[2].outerdone = 2;  // 2 x 2 + 1 = 5
  omb::SimJobHead* jobptrs[3] = {&jobs[0], &jobs[1], &jobs[2]};
  omb::SimSolveHead block{};
  block.jobs = jobptrs;
  m.model.solveblock = &block;

  struct Case {
    const char* what;
    int32_t groupoff;  // < 0: no BY list
    int64_t stored[3];
    int32_t expect[3];
  };
  // A record belongs to the task if its group number equals the expected one. Without a field in
  // the record there is nothing to compare, and only the task that expects group 0 accepts it,
  // whatever was stored.
  const Case cases[] = {
      {"no group-number field: only the task expecting group 0", -1, {7, 7, 7}, {1, 0, 0}},
      {"field matches each task's group", 8, {0, 1, 5}, {1, 1, 1}},
      {"field of another group", 8, {1, 0, 4}, {0, 0, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    omb::OmbDataDesc d{};
    d.reclen = 16;
    omb::OmbByList by{};
    by.groupoff = k.groupoff;
    if (k.groupoff >= 0) d.by = &by;
    uint8_t bufs[3][16] = {};
    OmbObsCursor curs[3] = {};
    for (int t = 0; t < 3; ++t) {
      curs[t].desc = &d;
      curs[t].curbuf = bufs[t];
      omb::ombsetgroupno(&m.model, &d, k.stored[t], bufs[t]);
      // Without a field the number goes to the first eight bytes.
      EXPECT_EQ(word(bufs[t] + (k.groupoff > 0 ? k.groupoff : 0)), k.stored[t]);
    }
    // The task number is the cursor's index in this array, so the cursors must be attached before
    // a group is asked for. The cursor at index 2 stands for task 2 and expects group 5.
    d.cursors = curs;
    EXPECT_EQ(omb::ombcurgroupno(&m.model, &curs[2]), 5);
    for (int t = 0; t < 3; ++t) EXPECT_EQ(omb::ombcuringroup(&m.model, &curs[t]), k.expect[t]) << "task " << t;
  }
  // The expected group is defined for two run modes; in another one the answer is -1.
  m.mode = 7;  // neither estimation nor solving
  omb::OmbDataDesc d{};
  OmbObsCursor c{};
  c.desc = &d;
  d.cursors = &c;
  EXPECT_EQ(omb::ombcurgroupno(&m.model, &c), -1);
}

TEST(GroupTest, GroupChangeComparesTheField) {
  omb::OmbDataDesc d{};
  d.reclen = 16;
  omb::OmbByList by{};
  by.groupoff = 8;
  uint8_t cur[16] = {}, prev[16] = {};
  OmbObsCursor c{};
  c.desc = &d;
  c.curbuf = cur;
  c.prevbuf = prev;
  const int64_t one = 1;
  std::memcpy(cur + 8, &one, 8);
  // The group fields already differ here, 1 against 0, so the result 0 comes from the absent BY
  // list alone.
  EXPECT_EQ(omb::ombcurgrpchg(&c), 0);  // no BY list
  d.by = &by;
  EXPECT_EQ(omb::ombcurgrpchg(&c), 1);
  std::memcpy(prev + 8, &one, 8);
  // This byte makes the records differ outside the field, which must not count. It also sets up
  // the last check, where the bytes at offset 0 differ and the result is still 0.
  cur[0] = 9;  // outside the field
  EXPECT_EQ(omb::ombcurgrpchg(&c), 0);
  by.groupoff = 0;  // a field at 0 counts as none
  EXPECT_EQ(omb::ombcurgrpchg(&c), 0);
}

// A request runs only while the error flag is down. A null request is ignored, and once the flag
// is set the counter stays at 1.
TEST(RunRequestTest, RunsUnlessTheErrorFlagIsUp) {
  DataModel m;
  struct Seen {
    int calls = 0;
    void* arg = nullptr;
  } seen;
  omb::OmbCallRequest req{};
  req.arg = &seen;
  req.fn = [](omb::OmbModel*, void* arg, omb::OmbCallRequest*) { static_cast<Seen*>(arg)->calls += 1; };
  omb::ombruncb(&m.model, &req);
  EXPECT_EQ(seen.calls, 1);
  omb::ombruncb(&m.model, nullptr);
  omb::ombseterror(m.model.runopts);
  omb::ombruncb(&m.model, &req);
  EXPECT_EQ(seen.calls, 1);
}

// Counts are asked of the data service for each part, and a missing service or query counts as 0
// observations. The remainder is the count less the cursor's base and is not held at 0: with base
// 2 it is 3 - 2 = 1, or 0 - 2 = -2 when nothing can be counted.
TEST(ObsCountTest, CountsComeFromTheDataServiceQuery) {
  FakePart a(5), b(3);
  omb::OmbDataDesc d{};
  OmbObsCursor curs[2] = {};
  curs[0].desc = curs[1].desc = &d;
  curs[0].part = &a;
  curs[1].part = &b;
  curs[1].base = 2;
  d.cursors = curs;
  d.nparts = 2;
  struct Svc {
    omb::OmbDataService object{};
    omb::OmbDataSvcOps ops{};
  } svc;
  svc.object.ops = &svc.ops;
  // Any query code other than the count gives -99, so asking the wrong question would show up in
  // the totals.
  svc.ops.query = +[](void*, void* part, int64_t what, int64_t* out, uint64_t) -> omb::ZvStatus {
    *out = what == omb::kDataQueryCount ? static_cast<FakePart*>(part)->n : -99;
    return 0;
  };
  struct Case {
    const char* what;
    void* service;
    bool query;
    int64_t part1, remain1, total;
  };
  const Case cases[] = {
      {"query of each part", &svc.object, true, 3, 1, 8},
      {"no query operation: every part counts 0", &svc.object, false, 0, -2, 0},
      {"no data service", nullptr, true, 0, -2, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    DataModel m;
    m.model.datasvc = k.service;
    // The operations table is shared by all rows, so the query is put back at the end of each one.
    const omb::OmbDataQueryFn saved = svc.ops.query;
    if (!k.query) svc.ops.query = nullptr;
    EXPECT_EQ(omb::ombcurnobs(&m.model, &curs[1]), k.part1);
    EXPECT_EQ(omb::ombcurremain(&m.model, &curs[1]), k.remain1);
    EXPECT_EQ(omb::ombdsnobs(&m.model, &d), k.total);
    svc.ops.query = saved;
  }
  DataModel m;
  EXPECT_EQ(omb::ombdsnobs(&m.model, nullptr), 0);
  EXPECT_EQ(omb::ombdsopen(nullptr), 0);
  EXPECT_EQ(omb::ombdsopen(&d), 1);
  // The second cursor still has its part, yet the data set no longer counts as open once the first
  // has none.
  curs[0].part = nullptr;
  EXPECT_EQ(omb::ombdsopen(&d), 0);
}

TEST(GroupTest, ReadWithGroupTest) {
  FakePart part(2);  // bytes 8-15 of record k are 'a' + k: every record starts a new group
  omb::OmbDataDesc d{};
  d.reclen = 16;
  omb::OmbByList by{};
  by.groupoff = 8;
  d.by = &by;
  uint8_t cur[16] = {}, prev[16] = {};
  OmbObsCursor c{};
  c.desc = &d;
  c.part = &part;
  c.curbuf = cur;
  c.prevbuf = prev;
  ASSERT_EQ(omb::ombcurrewind(&c), 0);
  // The rewind leaves the previous buffer cleared. Making both records equal here ensures that
  // reading observation 0 again finds no new group.
  std::memcpy(prev, cur, 16);
  EXPECT_EQ(omb::ombcurreadgrp(&c), 0);  // same record again: no change
  std::memset(prev + 8, 'z', 8);
  EXPECT_EQ(omb::ombcurreadgrp(&c), 1);
  // Sets the position without reading. The part has two records, so the next read fails with
  // status 1.
  omb::ombcursetpos(&c, 5);
  EXPECT_EQ(omb::ombcurpos(&c), 5);
  std::memcpy(prev, cur, 16);            // the group test alone would give 0
  EXPECT_EQ(omb::ombcurreadgrp(&c), 1);  // the reader's end status
  OmbObsCursor many[3] = {};
  for (int i = 0; i < 3; ++i) many[i].current = 4 + i;
  // Takes the count first, then sets each cursor's base to its own position; the third stands at 4
  // + 2 = 6.
  omb::ombcurrebaseall(3, many);
  EXPECT_EQ(many[2].base, 6);
}

}  // namespace
