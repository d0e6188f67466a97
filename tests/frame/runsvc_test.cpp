/*
 * Drives the run services against a scripted test host and checks both their results and what the
 * host recorded. The fixture installs the host's table first, then makes a pool and a message
 * object from it and ties them into a model, so the services under test reach the host through
 * that model or through the installed table. The host counts allocations, keeps messages and a
 * log, and has switches that make allocations, pools or formatting fail. A test sets such a switch
 * just before the call it concerns and puts it back straight after. The error flag is a plain word
 * of the fixture, so tests set and read it directly as well as through the services.
 */
#include "frame/frame.h"
#include "omb_fpe.h"
#include "testhost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace omb {
namespace {

// A model context as the run services see it: instance, run options with an
// error flag, a pool and a message object of the test host.
class RunServices : public ::testing::Test {
 protected:
  void SetUp() override {
    ombsethost(host.table());
    runopts.errorflag = &errorflag;
    instance.transcoder = test::make_test_transcoder();
    instance.locale = nullptr;
    model.instance = &instance;
    model.runopts = &runopts;
    model.pool = test::make_pool(host);
    model.msgs = test::make_messages(host);
  }
  // The pool and the message object are released while the host table is still installed, and the
  // table is withdrawn last. The transcoder is deleted here because the instance holds it as a raw
  // pointer.
  void TearDown() override {
    zvrelease(model.pool);
    zvrelease(model.msgs);
    delete instance.transcoder;
    ombsethost(nullptr);
  }
  std::vector<test::Message> written(int32_t level) {
    std::vector<test::Message> out;
    for (const auto& m : host.messages())
      if (m.level == level) out.push_back(m);
    return out;
  }

  test::TestHost host;
  int64_t errorflag = 0;
  OmbRunOptions runopts{};
  OmbInstance instance{};
  OmbModel model{};
};

TEST_F(RunServices, ZeroBytesGiveNullAndWriteNothing) {
  // The count is compared as well as the results: a request for 0 bytes that went to the host and
  // came back null would pass the null checks but still change it.
  const int64_t before = host.allocations();
  EXPECT_EQ(omballoc(0, &model), nullptr);
  EXPECT_EQ(ombpoolalloc(model.pool, 0, &model), nullptr);
  EXPECT_EQ(host.allocations(), before);
  EXPECT_TRUE(host.messages().empty());
  EXPECT_EQ(errorflag, 0);
}

TEST_F(RunServices, AllocationsAreZeroFilled) {
  auto* a = static_cast<unsigned char*>(omballoc(64, &model));
  auto* b = static_cast<unsigned char*>(ombpoolalloc(model.pool, 64, &model));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(a[i], 0);
    EXPECT_EQ(b[i], 0);
  }
  // Each block goes back through the counterpart of the call that made it: ombfree takes the
  // model, ombpoolfree takes the pool.
  ombfree(a, &model);
  ombpoolfree(b, model.pool);
}

// A flag that is already up silences the message in both forms. The pool form differs in that it
// raises the flag itself and sets outofmemory, and it sets that mark even when it prints nothing.
TEST_F(RunServices, AllocationFailurePrintsOutOfMemoryOnce) {
  struct Case {
    const char* name;
    bool pool_form;
    int64_t flag_before;
    bool prints;
    int64_t flag_after;
    uint8_t mark_after;
  };
  const Case cases[] = {
      {"omballoc, flag down: prints, raises nothing", false, 0, true, 0, 0},
      {"omballoc, flag up: silent", false, 1, false, 1, 0},
      {"ombpoolalloc, flag down: prints, raises, marks", true, 0, true, 1, 1},
      {"ombpoolalloc, flag up: silent, marks", true, 1, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.clear();
    errorflag = c.flag_before;
    runopts.outofmemory = 0;
    // The threshold is the present allocation count, so the very next allocation is the first to
    // fail. Setting it to -1 afterwards lets allocations succeed again before the messages are
    // examined.
    host.fail_alloc_from = host.allocations();
    void* block = c.pool_form ? ombpoolalloc(model.pool, 32, &model) : omballoc(32, &model);
    host.fail_alloc_from = -1;
    EXPECT_EQ(block, nullptr);
    const auto messages = host.messages();
    if (c.prints) {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0].level, 3);
      EXPECT_EQ(messages[0].text, "out of memory");
    } else {
      EXPECT_TRUE(messages.empty());
    }
    EXPECT_EQ(errorflag, c.flag_after);
    EXPECT_EQ(runopts.outofmemory, c.mark_after);
  }
}

// Raise and clear return 1 only when they change the flag, so the second call of each pair gives
// 0. Null run options count as having no flag: testing and raising both give 0.
TEST_F(RunServices, ErrorFlagRaiseAndClear) {
  EXPECT_EQ(ombtesterror(&runopts), 0);
  EXPECT_EQ(ombseterror(&runopts), 1);
  EXPECT_EQ(ombseterror(&runopts), 0);
  EXPECT_NE(ombtesterror(&runopts), 0);
  EXPECT_EQ(ombclearerror(&runopts), 1);
  EXPECT_EQ(ombclearerror(&runopts), 0);
  EXPECT_EQ(ombtesterror(&runopts), 0);
  EXPECT_EQ(ombtesterror(nullptr), 0);
  EXPECT_EQ(ombseterror(nullptr), 0);
}

TEST_F(RunServices, ErrorFlagIsRaisedByExactlyOneOfManyThreads) {
  for (int round = 0; round < 20; ++round) {
    errorflag = 0;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    // Each thread adds its return value, so a sum of 1 means one thread saw the flag go from 0 to
    // 1 and the other seven got 0. A raise made of a separate test and store could let two threads
    // win.
    for (int t = 0; t < 8; ++t) threads.emplace_back([&] { winners += ombseterror(&runopts); });
    // The joins must come before the checks: errorflag is an ordinary word, and joining makes the
    // threads' writes visible to the plain read below.
    for (auto& t : threads) t.join();
    ASSERT_EQ(winners.load(), 1);
    ASSERT_EQ(errorflag, 1);
  }
}

TEST_F(RunServices, TimerTotalsAcrossMicrosecondWrap) {
  struct Case {
    const char* name;
    ZvTimeRecord start, stop;
    int64_t seconds, micro;
    double secs;
  };
  // Seconds and microseconds are subtracted separately, with no borrow. From 0 s 900000 to 1 s
  // 100000 the totals are 1 and 100000 - 900000 = -800000, and only the sum 1 - 0.8 = 0.2 is the
  // elapsed time.
  const Case cases[] = {
      {"wrap at a second", {0, 900000, 0}, {1, 100000, 0}, 1, -800000, 0.2},
      {"no wrap", {5, 100, 0}, {7, 600, 0}, 2, 500, 2.0005},
      {"same instant", {3, 3, 0}, {3, 3, 0}, 0, 0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedClock clock;
    test::init_clock(clock);
    clock.readings = {c.start, c.stop};
    OmbTimer timer;
    // Filling the record with 0xFF makes its fields non-zero, so the totals checked below come out
    // right only if ombtimerinit clears them.
    std::memset(&timer, 0xFF, sizeof timer);
    ombtimerinit(&clock.service, &timer);
    EXPECT_EQ(timer.secondstag, 3157);
    EXPECT_EQ(timer.microtag, 3157);
    ZvTimeRecord start{};
    ombtimerstart(&timer, &start);
    EXPECT_EQ(start.seconds, c.start.seconds);
    EXPECT_EQ(ombtimerstop(&timer, &start), c.micro);
    EXPECT_EQ(timer.seconds, c.seconds);
    EXPECT_EQ(timer.microseconds, c.micro);
    EXPECT_NEAR(ombtimersecs(&timer), c.secs, 1e-12);
  }
}

// Totals beyond 32 bits are read whole.
TEST_F(RunServices, TimerSecondsUseWholeTotals) {
  test::ScriptedClock clock;
  test::init_clock(clock);
  clock.readings = {{0, 0, 0}, {5000000000, 0, 0}};
  OmbTimer timer;
  ombtimerinit(&clock.service, &timer);
  ZvTimeRecord start{};
  ombtimerstart(&timer, &start);
  ombtimerstop(&timer, &start);
  // Set by hand to a value beyond a signed 32-bit word; the 5000000000 seconds are beyond an
  // unsigned one. The expected sum is 5000000000 + 3000000000 / 1000000 = 5000003000.
  timer.microseconds = 3000000000;
  EXPECT_EQ(ombtimersecs(&timer), 5000003000.0);
}

// The heading of the internal-error report: it names this program and where
// the user takes the report (an issue of the project, with the run's program
// and data).
const std::string kBugHeading =
    "A bug in ombrix was encountered. Please report it in the issue tracker of the ombrix source repository (see "
    "\"Reporting a bug\" in its README) and include the model program and data of the run with the following "
    "information.";

TEST_F(RunServices, BugReportLevelFromPrefix) {
  struct Case {
    const char* name;
    const char16_t* fmt;
    int32_t level;
    std::string text;
  };
  // Prefixes 1, 2 and 3 give levels 4, 3 and 2 and are removed from the text. Anything else gives
  // level 0 and keeps its text whole, including a format too short to hold a prefix. The heading
  // stays at level 4 whatever the detail's level is.
  const Case cases[] = {
      {"%1z: error", u"%1zabc", 4, "abc"},
      {"%2z: warning", u"%2zabc", 3, "abc"},
      {"%3z: note", u"%3zabc", 2, "abc"},
      {"no prefix", u"plain detail", 0, "plain detail"},
      {"shorter than three characters", u"ab", 0, "ab"},
      {"%4z is no prefix", u"%4zabc", 0, "%4zabc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.clear();
    EXPECT_EQ(ombbugreport(model.msgs, c.fmt), kZvOk);
    const auto messages = host.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].level, 4);
    EXPECT_EQ(messages[0].text, kBugHeading);
    EXPECT_EQ(messages[1].level, c.level);
    EXPECT_EQ(messages[1].text, c.text);
  }
}

TEST_F(RunServices, BugReportEmptyFormatWritesOnlyTheHeading) {
  EXPECT_EQ(ombbugreport(model.msgs, u""), kZvOk);
  EXPECT_EQ(host.messages().size(), 1u);
}

TEST_F(RunServices, BugReportWithoutObjectUsesDefaultMessages) {
  EXPECT_EQ(ombbugreport(nullptr, u"%2zvalue %d", 42), kZvOk);
  const auto messages = host.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].text, "value 42");
  EXPECT_EQ(messages[1].level, 3);
}

TEST_F(RunServices, BugReportWritesAPercentInAnInsertAsItStands) {
  // The insert carries percent signs of its own. If the finished detail were passed on as a format
  // a second time, its %d and %s would be taken for conversions that have no arguments.
  EXPECT_EQ(ombbugreport(model.msgs, u"%1z%s", u"100%d done %s"), kZvOk);
  const auto messages = host.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].text, "100%d done %s");
}

TEST_F(RunServices, BugReportLongDetail) {
  const std::u16string detail(150, u'x');
  struct Case {
    const char* name;
    bool fail_pool;
    bool fail_block;
    size_t length;
    std::vector<uint32_t> numbers;  // numbered messages, in order
  };
  const Case cases[] = {
      {"temporary pool holds the whole text", false, false, 150, {}},
      {"no pool: cut to 100", true, false, 100, {0x82ffc80cu, 0x803fc002u}},
      {"no block: cut to 100", false, true, 100, {0x803fc002u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.clear();
    host.fail_pools = c.fail_pool;
    if (c.fail_block) host.fail_alloc_from = host.allocations();
    EXPECT_EQ(ombbugreport(model.msgs, u"%2z%s", detail.c_str()), kZvOk);
    host.fail_pools = false;
    host.fail_alloc_from = -1;
    std::vector<uint32_t> numbers;
    const test::Message* detail_line = nullptr;
    // Kept as a named copy because detail_line points into it and is read after the loop.
    std::vector<test::Message> messages = host.messages();
    for (const auto& m : messages) {
      if (m.number != 0) numbers.push_back(m.number);
      // The heading has no number either, but its level is 4. Level 3, from the %2z prefix,
      // therefore singles out the detail.
      if (m.number == 0 && m.level == 3) detail_line = &m;
    }
    EXPECT_EQ(numbers, c.numbers);
    ASSERT_NE(detail_line, nullptr);
    EXPECT_EQ(detail_line->text, std::string(c.length, 'x'));
    if (c.fail_pool) {
      EXPECT_EQ(messages[1].level, 4);
      EXPECT_EQ(messages[1].text, " in zzvj");
      EXPECT_EQ(messages[2].level, 3);
    }
    // The temporary pool is named and released again.
    const auto log = host.log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "new pool  for zzvj"), 1);
    // When only the block fails, the pool has already been made and must still be released. When
    // the pool itself fails, the request is logged but there is nothing to release.
    EXPECT_EQ(std::count(log.begin(), log.end(), "release pool"), c.fail_pool ? 0 : 1);
  }
}

TEST_F(RunServices, BugReportFormatFailureIsIssuedAndTheReportGoesOn) {
  // The failing status itself becomes the number of an extra message between the heading and the
  // detail, and the report still returns kZvOk. The detail keeps level 4 from its prefix although
  // its text could not be formatted.
  host.format_status = kZvWrongType;
  EXPECT_EQ(ombbugreport(model.msgs, u"%1zabc"), kZvOk);
  host.format_status = kZvOk;
  const auto messages = host.messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1].number, kZvWrongType);
  EXPECT_EQ(messages[1].level, 3);
  EXPECT_EQ(messages[2].level, 4);  // the (empty) detail is still written
}

TEST_F(RunServices, WaitThroughTheCallingThreadsTask) {
  const uint64_t desc[4] = {};
  ZvEvent* event = zvnewevent(host.table(), desc);
  zveventset(event);
  void* objects[1] = {event};
  // The host table as the task means the calling thread's task.
  EXPECT_EQ(ombwait(host.table(), 1, objects, 0, 0, kZvInfinite), kZvOk);
  EXPECT_EQ(ombwait(nullptr, 1, objects, 0, 1, kZvInfinite), kZvOk);
  // The event stays set after a wait has been met, which is why the second wait passes without
  // setting it again. It has to be reset here for the wait of 10 to run out.
  zveventreset(event);
  EXPECT_EQ(ombwait(nullptr, 1, objects, 0, 0, 10), kZvTimedOut);
  zvrelease(event);

  // Neither a current task nor a fallback task.
  host.host.currenttask = [](ZvHost*) -> ZvTask* { return nullptr; };
  // A missing task comes back as a status at once, despite the infinite timeout.
  EXPECT_EQ(ombwait(nullptr, 1, objects, 0, 0, kZvInfinite), kZvNoTask);
}

TEST_F(RunServices, BinarySearch) {
  // The search is given a base, a count and a record size but no key offset, so the key has to be
  // the first member. The other members make the record 16 bytes, so stepping by the size of the
  // key alone would go wrong.
  struct Record {
    int32_t key;
    int32_t payload;
    double pad;
  };
  const Record records[] = {{-5, 0, 0}, {-1, 1, 0}, {3, 2, 0}, {3, 3, 0}, {8, 4, 0}, {20, 5, 0}};
  struct Case {
    const char* name;
    int32_t key;
    int64_t n;
    int64_t expected;
  };
  // Key 3 stands at positions 2 and 3. The expected 2 is what a first midpoint of (0 + 5) / 2 = 2
  // meets, so a change in how the midpoint is rounded may change this result.
  const Case cases[] = {
      {"first", -5, 6, 0}, {"last", 20, 6, 5}, {"middle", 8, 6, 4}, {"absent", 4, 6, -1},
      {"below all", -100, 6, -1}, {"above all", 100, 6, -1}, {"empty", 3, 0, -1},
      {"duplicate: the one the halving meets", 3, 6, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ombbsearch(c.key, records, c.n, sizeof(Record)), c.expected);
  }
}

TEST_F(RunServices, PushAndPopUnderContention) {
  struct Node {
    Node* next;
    int id;
  };
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  // Sized once, since the list links the nodes by address. Each node is pushed a single time by
  // the thread that owns its slice, t * 2000 to t * 2000 + 1999, and is not pushed again after a
  // pop.
  std::vector<Node> nodes(kThreads * kPerThread);
  for (size_t i = 0; i < nodes.size(); ++i) nodes[i].id = static_cast<int>(i);
  void* head = nullptr;
  std::vector<std::thread> threads;
  std::vector<std::vector<int>> popped(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kPerThread; ++k) {
        ombpush(&head, &nodes[t * kPerThread + k], offsetof(Node, next));
        if (k % 2 == 1) {
          auto* node = static_cast<Node*>(ombpop(&head, offsetof(Node, next)));
          if (node != nullptr) popped[t].push_back(node->id);
        }
      }
    });
  }
  // Each thread pops at most once per two pushes, so about half of the 8000 nodes are still linked
  // here. With the threads gone, the main thread drains them into the first list.
  for (auto& t : threads) t.join();
  while (auto* node = static_cast<Node*>(ombpop(&head, offsetof(Node, next)))) popped[0].push_back(node->id);
  std::vector<int> all;
  for (auto& p : popped) all.insert(all.end(), p.begin(), p.end());
  std::sort(all.begin(), all.end());
  // A lost node shows in the size; a node popped twice in place of another shows as a break in the
  // sequence 0 to 7999.
  ASSERT_EQ(all.size(), nodes.size());
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<int>(i));
  EXPECT_EQ(head, nullptr);
}

TEST_F(RunServices, PushReturnsOldHeadAndPopIsLastInFirstOut) {
  // The link is the second member here, so its offset is not zero as it is in the contention test;
  // a push or pop that ignored the offset would overwrite id.
  struct Node {
    int id;
    Node* next;
  };
  Node a{1, nullptr}, b{2, nullptr};
  void* head = nullptr;
  EXPECT_EQ(ombpush(&head, &a, offsetof(Node, next)), nullptr);
  EXPECT_EQ(ombpush(&head, &b, offsetof(Node, next)), &a);
  EXPECT_EQ(ombpop(&head, offsetof(Node, next)), &b);
  EXPECT_EQ(ombpop(&head, offsetof(Node, next)), &a);
  EXPECT_EQ(ombpop(&head, offsetof(Node, next)), nullptr);

  int64_t word = 5;
  // A failed exchange returns 0 and leaves 5 in place; the next one stores 9. The add returns the
  // new value, 9 - 10 = -1, not the old one. The bit word goes from 0xF0 to 0xFF and then to 0x3C.
  EXPECT_EQ(ombcas(&word, 4, 9), 0);
  EXPECT_EQ(ombcas(&word, 5, 9), 1);
  EXPECT_EQ(ombatomicadd(&word, -10), -1);
  uint64_t bitsword = 0xF0;
  ombatomicor(&bitsword, 0x0F);
  ombatomicand(&bitsword, 0x3C);
  EXPECT_EQ(bitsword, 0x3Cu);
}

TEST_F(RunServices, MessageTextUnderTheDefaultContext) {
  char16_t buffer[64];
  int64_t length = -1;
  EXPECT_EQ(ombmsgtextloc(nullptr, 0x863fc901u, buffer, 64, &length, "x"), kZvOk);
  EXPECT_EQ(test::narrow(std::u16string(buffer, static_cast<size_t>(length))), "message 0x863fc901 x");

  // A default-context word without a locale: no context, nothing called.
  host.default_context_word = nullptr;
  length = -1;
  EXPECT_EQ(ombmsgtextloc(nullptr, 0x863fc901u, buffer, 64, &length), kZvNoTask);
  EXPECT_EQ(length, -1);
}

TEST_F(RunServices, NarrowAndFormat8) {
  char* text = ombnarrow(&model, u"abc", 3);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "abc");

  char buffer[16];
  std::memset(buffer, '.', sizeof buffer);
  // The result is the number of bytes written, 8 for "12 items". The dot still standing after them
  // shows that no terminator is added.
  EXPECT_EQ(ombformat8(&model, buffer, 16, u"%d items", 12), 8);
  EXPECT_EQ(std::string(buffer, 9), "12 items.");
  // The caller's capacity bounds the bytes written.
  std::memset(buffer, '.', sizeof buffer);
  EXPECT_EQ(ombformat8(&model, buffer, 4, u"%d items", 12), 4);
  EXPECT_EQ(std::string(buffer, 5), "12 i.");

  std::memset(buffer, '.', sizeof buffer);
  // The whole text, "message 0x863fc901 z", has 20 characters, so the capacity of 16 cuts it
  // inside the number.
  EXPECT_EQ(ombmsgformat8(&model, buffer, 16, 0x863fc901u, "z"), 16);
  EXPECT_EQ(std::string(buffer, 16), "message 0x863fc9");
}

// A formatted text longer than the frame buffer is cut to it, never read past it.
TEST_F(RunServices, Format8CutsTextLongerThanItsFrameBuffer) {
  const std::u16string insert(40000, u'y');
  // Larger than the insert, so the caller's capacity cannot be what cuts the text; only the limit
  // kOmbFormatChars can.
  std::vector<char> buffer(50000, '.');
  EXPECT_EQ(ombformat8(&model, buffer.data(), static_cast<int64_t>(buffer.size()), u"%s", insert.c_str()),
            kOmbFormatChars);
  EXPECT_EQ(buffer[kOmbFormatChars - 1], 'y');
  EXPECT_EQ(buffer[kOmbFormatChars], '.');
}

// The host table's arrival installs a raiser that forwards to entry 185.
TEST_F(RunServices, RaisedConditionsReachTheHostRaiser) {
  const uint64_t arg = 7;
  ombfpraise(kFpDivideByZero, 0, 1, &arg);
  const auto raised = host.raised();
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].code, kFpDivideByZero);
  EXPECT_EQ(raised[0].args, std::vector<uint64_t>{7});
}

}  // namespace
}  // namespace omb
