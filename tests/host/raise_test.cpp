// The exception raiser: one message per run naming the condition and the
// routine, the run's error flag raised, execution continues.
#include <gtest/gtest.h>

#include "testutil.h"

namespace {

using hosttest::host;

// Makes a run current for a scope and puts the previous one back, so scopes can nest. Declare it
// after the run it points to: it is then destroyed first, and the host is not left with a pointer
// to a dead run.
struct CurrentRun {
  explicit CurrentRun(ombhost::HostRun* run) : previous(ombhost::hostsetcurrentrun(run)) {}
  ~CurrentRun() { ombhost::hostsetcurrentrun(previous); }
  ombhost::HostRun* previous;
};

// Sends the routine's name as an address in the single argument. The kZvRaiseNamed flag goes with
// it to mark that argument as a name.
void raisenamed(uint32_t code, const char* routine) {
  uint64_t args[1] = {reinterpret_cast<uintptr_t>(routine)};
  host()->raiser->raise(code, omb::kZvRaiseNamed, 1, args);
}

TEST(Raiser, OneMessagePerRunAndTheErrorFlag) {
  struct Case {
    uint32_t code;
    const char* condition;
  };
  // The last row has a code without wording of its own, which is reported as its number in
  // lower-case hex.
  const Case cases[] = {
      {0xC0000091u, "overflow"},
      {0xC000008Eu, "division by zero"},
      {0xC0000090u, "invalid operation"},
      {0xE0000001u, "negative base with a non-integer exponent"},
      {0xC0000005u, "condition 0xc0000005"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    hosttest::Recording rec;
    omb::ZvMessages* msgs = omb::zvnewmessages(host(), nullptr);
    uint64_t flag = 0;
    ombhost::HostRun run;
    run.messages = msgs;
    run.errorflag = &flag;
    CurrentRun scope(&run);
    raisenamed(c.code, "prbexp");
    EXPECT_EQ(flag, 1u);
    raisenamed(0xC0000091u, "prbpow");  // same run: flag stays, no second message
    EXPECT_EQ(flag, 1u);
    auto records = ombhost::hostmessagerecords(msgs);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, omb::kZvLevelError);
    EXPECT_EQ(records[0].number, omb::kZvFpCondition);
    // The second raise had another code and routine, so these inserts also prove that the first
    // condition is the one kept.
    EXPECT_EQ(records[0].inserts, (std::vector<std::string>{c.condition, "prbexp"}));
    omb::zvrelease(msgs);
  }
}

TEST(Raiser, MathDomainArgumentHookAndNoRun) {
  hosttest::Recording rec;
  // The math-error raise names no routine but carries its tag argument.
  int hooked = 0;
  ombhost::HostRun run;
  // A lambda without captures converts to a plain function pointer, so the counter has to travel
  // through seterrorctx.
  run.seterror = [](void* ctx) { ++*static_cast<int*>(ctx); };
  run.seterrorctx = &hooked;
  {
    CurrentRun scope(&run);
    uint64_t tag[1] = {0x444F4DF1u};
    // The flags are 0, so the argument must not be read as the address of a name: the tag is a
    // plain number.
    host()->raiser->raise(0xC0000090u, 0, 1, tag);
    EXPECT_EQ(hooked, 1);
  }
  {
    CurrentRun none(nullptr);  // no run: the default message object, once
    host()->raiser->raise(0xC0000091u, 0, 0, nullptr);
    host()->raiser->raise(0xC0000091u, 0, 0, nullptr);
  }
  auto records = ombhost::hostmessagerecords();
  // Three raises give two records: one from the run, and one from the two raises made without a
  // run.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].inserts, (std::vector<std::string>{"invalid operation", "a math function"}));
  EXPECT_EQ(records[1].object, host()->defaultmessages);
  // With no argument at all the text is "an unnamed routine", while an argument without the name
  // flag gave "a math function".
  EXPECT_EQ(records[1].inserts, (std::vector<std::string>{"overflow", "an unnamed routine"}));
}

// A raise function gets no context pointer, so the recorder has to store its codes in a global.
std::vector<uint32_t> g_codes;
void recorder(uint32_t code, uint32_t, uint32_t, const uint64_t*) { g_codes.push_back(code); }

TEST(Raiser, TestsCanInstallARecordingRaiser) {
  omb::ZvRaiseFn previous = ombhost::hostsetraisefn(recorder);
  EXPECT_EQ(previous, ombhost::hostraise);
  omb::zvraise(host(), 0xC0000091u, 0, 0, nullptr);
  omb::zvraise(host(), 0xE0000001u, 0, 0, nullptr);
  EXPECT_EQ(g_codes, (std::vector<uint32_t>{0xC0000091u, 0xE0000001u}));
  // Null puts the standard raiser back, as the next line checks. Without this, later tests would
  // raise into the recorder.
  ombhost::hostsetraisefn(nullptr);
  EXPECT_EQ(host()->raiser->raise, ombhost::hostraise);
}

}  // namespace
