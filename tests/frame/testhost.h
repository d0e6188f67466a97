// A recording host for the frame's tests: a ZvHost table whose entries and
// objects record what the library asks of them, with switches that make a
// chosen creation fail.  Events and threads are real (condition variables,
// std::thread), so the service task runs as it would under a host.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zvhost.h"

namespace omb::test {

// Formats a UTF-16 template with the directives the library passes:
// %% %d %i %ld %lld %x %g %s (UTF-16) %hs %.Nhs %.NhS (8-bit) %.*S %.*s (int length, UTF-16).
std::u16string format16(const char16_t* fmt, int64_t len, va_list ap);
std::string narrow(const std::u16string& text);

struct Message {
  int32_t level;
  uint32_t number;    // 0 for a written text
  std::string text;   // the written text, or the decoded inserts of a numbered message
};

struct TestHost {
  TestHost();
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  ZvHost* table() { return &host; }

  // What happened, in order: "load <name>", "release <name>", "release transcoder",
  // "release locale", "release event <n>" (n: creation order), "release thread", ...
  std::vector<std::string> log();
  std::vector<Message> messages();  // of every message object of this host
  void clear();

  // Switches.
  std::set<std::string> failing_siblings;  // entry 9 gives null for these names
  bool fail_transcoder = false;
  bool fail_locale = false;
  bool fail_events = false;
  bool fail_thread = false;
  bool fail_pools = false;                 // entry 6 gives null
  int64_t fail_alloc_from = -1;            // allocations numbered from here on fail (-1: none)
  int64_t fail_alloc_only = -1;            // the allocation of this number alone fails (-1: none)
  ZvStatus format_status = kZvOk;          // status of ZvMessages method 4

  // Calls made to the character services' upper case (method 31).
  std::vector<char16_t> upper_calls();
  // Conditions given to the exception raiser.
  struct Raised {
    uint32_t code;
    std::vector<uint64_t> args;
  };
  std::vector<Raised> raised();
  // Number of allocations asked of every pool so far.
  int64_t allocations() const { return alloc_count.load(); }

  ZvHost host{};
  ZvMessages* default_messages = nullptr;
  ZvCharServices* services = nullptr;
  ZvLocale* default_locale = nullptr;
  ZvLocale* default_context_word = nullptr;

  // Internals shared with the object implementations.
  std::mutex mutex;
  std::vector<std::string> entries;
  std::vector<Message> recorded;
  std::vector<char16_t> uppers;
  std::vector<Raised> raises;
  std::atomic<int64_t> alloc_count{0};
  std::atomic<int> event_count{0};
  void record(std::string what);
};

// The host of the running test (entries find their TestHost through it).
TestHost* current();

// A pool, a message object and a clock made directly, for tests of the run
// services that need no instance.
ZvPool* make_pool(TestHost& host);
// Blocks of a pool of this host not yet freed.
int64_t pool_blocks(ZvPool* pool);
ZvMessages* make_messages(TestHost& host);

// A clock whose readings come from a script.
struct ScriptedClock {
  ZvTimerService service{};
  std::vector<ZvTimeRecord> readings;
  size_t next = 0;
};
void init_clock(ScriptedClock& clock);

// A transcoder of the test host (UTF-16 units below 128 as bytes, others '?').
ZvTranscoder* make_test_transcoder();

}  // namespace omb::test
