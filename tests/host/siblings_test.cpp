// The sibling loader: all thirteen names give valid handles, unbuilt
// siblings fail loudly, the timer reads the monotonic clock, and a test can
// make a load fail.
#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "testutil.h"

namespace {

using hosttest::host;

// Converts the name to UTF-16 and passes its length in code units. The buffer is a local, so the
// pointer is good only during the call.
omb::ZvSibling* siblingsload(const std::string& name) {
  std::u16string wide = ombhost::hostutf16(name);
  return omb::zvloadsibling(host(), wide.data(), static_cast<int64_t>(wide.size()));
}

using Method = uint64_t (*)(omb::ZvSibling*, uint64_t, uint64_t, uint64_t);
// The slots array begins with method 3, so method 9 is slots[6]. Every method is called through
// one signature with zero arguments, which is why the callers below skip siblings that are built:
// a real method would need real arguments.
uint64_t call(omb::ZvSibling* s, int slot) {
  auto fn = reinterpret_cast<Method>(s->slots[slot - 3]);
  return fn(s, 0, 0, 0);
}

TEST(Siblings, AllThirteenLoadAndRelease) {
  const auto& names = ombhost::hostsiblingnames();
  ASSERT_EQ(names.size(), 13u);
  // Switched on before the first load, so that the log can be compared in full with the expected
  // list.
  ombhost::hostrecordsiblings(true);
  int64_t before = ombhost::hostlivesiblings();
  std::vector<omb::ZvSibling*> handles;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    omb::ZvSibling* s = siblingsload(name);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->release, nullptr);
    // Unbuilt siblings must fill their slots too, so that a caller reaches a method that reports
    // failure and does not jump through a null pointer.
    for (int slot = 3; slot < omb::kZvSiblingSlots; ++slot) ASSERT_NE(s->slots[slot - 3], nullptr) << slot;
    handles.push_back(s);
  }
  EXPECT_EQ(ombhost::hostlivesiblings(), before + 13);
  // Released in the opposite order to loading, so the log check below can tell the true order from
  // a fixed one.
  for (auto it = handles.rbegin(); it != handles.rend(); ++it) EXPECT_EQ(omb::zvrelease(*it), omb::kZvOk);
  EXPECT_EQ(ombhost::hostlivesiblings(), before);
  // The log keeps loads and releases in the order they happened.
  std::vector<std::string> expected;
  for (const std::string& name : names) expected.push_back("load " + name);
  for (auto it = names.rbegin(); it != names.rend(); ++it) expected.push_back("release " + *it);
  // 26 entries in all: 13 loads going forward, then 13 releases going backward.
  EXPECT_EQ(ombhost::hostsiblinglog(), expected);
  ombhost::hostrecordsiblings(false);
}

// Every method of an unbuilt sibling answers with a failure: a non-zero
// status, or null from a method that makes an object; each says so once.
TEST(Siblings, UnbuiltMethodsFailLoudly) {
  hosttest::Recording rec;
  for (const std::string& name : ombhost::hostsiblingnames()) {
    // Asked of the host at run time, so the test needs no change when another sibling gets built.
    if (ombhost::hostsiblingbuilt(name)) continue;
    SCOPED_TRACE(name);
    omb::ZvSibling* s = siblingsload(name);
    ASSERT_NE(s, nullptr);
    // Clearing here ties the message counts below to this sibling alone.
    ombhost::hostclearmessagerecords();
    int failures = 0;
    for (int slot = 3; slot < omb::kZvSiblingSlots; ++slot) {
      uint64_t r = call(s, slot);
      // Zero counts as a failure because it is the null pointer returned by a method that should
      // make an object.
      if (r == omb::kZvNotBuilt || r == 0) ++failures;
      ASSERT_TRUE(r == omb::kZvNotBuilt || r == 0) << slot;
    }
    EXPECT_EQ(failures, omb::kZvSiblingSlots - 3);
    auto records = ombhost::hostmessagerecords();
    // One record for each method called, so the "say it once" rule holds per method and not per
    // sibling.
    ASSERT_EQ(records.size(), static_cast<size_t>(omb::kZvSiblingSlots - 3));
    EXPECT_EQ(records[0].level, omb::kZvLevelError);
    EXPECT_EQ(records[0].number, omb::kZvNotBuilt);
    ASSERT_EQ(records[0].inserts.size(), 3u);
    EXPECT_EQ(records[0].inserts[0], name);
    // The third insert is the method number as text. The loop began with method 3, so the first
    // record carries "3".
    EXPECT_EQ(records[0].inserts[2], "3");
    EXPECT_NE(records[0].text.find(name), std::string::npos) << records[0].text;
    // A second call of the same method does not repeat the message.
    call(s, 5);
    // Method 5 already reported in the loop, so the count must stay where it was.
    EXPECT_EQ(ombhost::hostmessagerecords().size(), static_cast<size_t>(omb::kZvSiblingSlots - 3));
    omb::zvrelease(s);
  }
}

TEST(Siblings, ObjectMakingMethodsReturnNull) {
  hosttest::Recording rec;
  struct Case {
    const char* name;
    int slot;
  };
  // Each row names a method that makes an object and so must answer null. The method right after
  // it returns a status, so a table shifted by one slot fails one of the two checks.
  const Case cases[] = {{"zvomak", 9}, {"zvidun", 9}, {"zvfash", 9}, {"zvgrun", 10},
                        {"zvsorv", 16}, {"zvteral", 15}, {"kelpix", 24}, {"zvpelk", 10}};
  for (const Case& c : cases) {
    if (ombhost::hostsiblingbuilt(c.name)) continue;
    SCOPED_TRACE(c.name);
    omb::ZvSibling* s = siblingsload(c.name);
    EXPECT_EQ(call(s, c.slot), 0u);
    EXPECT_EQ(call(s, c.slot + 1), omb::kZvNotBuilt);
    omb::zvrelease(s);
  }
}

TEST(Siblings, TimerReadsTheMonotonicClock) {
  // The loader returns the general sibling type. The timer's own type is another view of the same
  // object, and the pointer is cast back for the release.
  auto* timer = reinterpret_cast<omb::ZvTimerService*>(siblingsload("zvwint"));
  ASSERT_NE(timer, nullptr);
  // A start of -1 seconds lies below any valid reading, so the first comparison with the previous
  // one passes.
  omb::ZvTimeRecord previous{-1, 0, 7};
  for (int k = 0; k < 1000; ++k) {
    timespec before{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    // None of these values is a valid answer, so a field the call fails to write is caught:
    // seconds and microseconds must not be negative and the third field must become 0.
    omb::ZvTimeRecord now{-1, -1, 7};
    ASSERT_EQ(omb::zvtimernow(timer, &now), omb::kZvOk);
    ASSERT_GE(now.microseconds, 0);
    ASSERT_LE(now.microseconds, 999999);
    ASSERT_EQ(now.third, 0);
    // The division cuts nanoseconds to whole microseconds, so 1999 ns counts as 1. Comparing uncut
    // values could make a correct reading look earlier than `before`.
    ASSERT_TRUE(now.seconds > before.tv_sec ||
                (now.seconds == before.tv_sec && now.microseconds >= before.tv_nsec / 1000));
    // Equal readings are allowed, since two calls can fall within the same microsecond.
    ASSERT_TRUE(now.seconds > previous.seconds ||
                (now.seconds == previous.seconds && now.microseconds >= previous.microseconds));
    previous = now;
  }
  omb::zvrelease(reinterpret_cast<omb::ZvSibling*>(timer));
}

TEST(Siblings, LoadFailureHookAndUnknownNames) {
  hosttest::Recording rec;
  ombhost::hostrecordsiblings(true);
  // The failure is set by name, so the next load, of another sibling, still works.
  ombhost::hostfailsiblingload("kelpix", true);
  EXPECT_EQ(siblingsload("kelpix"), nullptr);
  omb::ZvSibling* other = siblingsload("zvlors");
  EXPECT_NE(other, nullptr);
  omb::zvrelease(other);
  ombhost::hostfailsiblingload("kelpix", false);
  omb::ZvSibling* back = siblingsload("kelpix");
  EXPECT_NE(back, nullptr);
  omb::zvrelease(back);
  EXPECT_EQ(siblingsload("zvnothere"), nullptr);
  // A failed load leaves a single "fail" entry and no release. The forced failure and the unknown
  // name are logged alike.
  EXPECT_EQ(ombhost::hostsiblinglog(),
            (std::vector<std::string>{"fail kelpix", "load zvlors", "release zvlors", "load kelpix",
                                      "release kelpix", "fail zvnothere"}));
  ombhost::hostrecordsiblings(false);
  auto records = ombhost::hostmessagerecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].number, omb::kZvSiblingMissing);
  EXPECT_EQ(records[0].inserts, std::vector<std::string>{"kelpix"});
  EXPECT_EQ(records[1].inserts, std::vector<std::string>{"zvnothere"});
  EXPECT_EQ(records[0].object, host()->defaultmessages);  // no run: the default object
  // During a run the message goes to the run's message object.
  omb::ZvMessages* msgs = omb::zvnewmessages(host(), nullptr);
  ombhost::HostRun run;
  run.messages = msgs;
  ombhost::HostRun* previous = ombhost::hostsetcurrentrun(&run);
  ombhost::hostfailsiblingload("zvgrun", true);
  EXPECT_EQ(siblingsload("zvgrun"), nullptr);
  // The setting belongs to the host, so it is cleared here for the tests that load this sibling
  // later.
  ombhost::hostfailsiblingload("zvgrun", false);
  // The run is a local and msgs is released below, so the host must stop pointing at them first.
  ombhost::hostsetcurrentrun(previous);
  auto inrun = ombhost::hostmessagerecords(msgs);
  ASSERT_EQ(inrun.size(), 1u);
  EXPECT_EQ(inrun[0].inserts, std::vector<std::string>{"zvgrun"});
  omb::zvrelease(msgs);
  // The name's length counts, so a longer text loads the named prefix.
  omb::ZvSibling* prefix = omb::zvloadsibling(host(), u"zvwintXYZ", 6);
  EXPECT_NE(prefix, nullptr);
  omb::zvrelease(prefix);
}

}  // namespace
