// A recording host for the random-number tests: an option store with the
// host's type rules, a message recorder that formats each message with its
// text from the message catalogue, a settable clock and RDRAND flag, and a
// pool that frees everything at the end of the test.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "rng/core/host.h"

namespace omb::testing {

struct FakeHost {
  using Value = std::variant<double, int64_t, std::u16string>;
  struct Message {
    int level;
    uint32_t number;
    std::string text;
  };

  std::map<std::u16string, Value> options;
  std::vector<Message> messages;
  std::vector<std::pair<int, std::string>> lines;
  bool hasMessageObject = true;
  int rdrand = -1;              // -1: the processor's answer, else 0 or 1
  bool scriptedClock = false;   // when set, the clock reads `clockValue` and adds `clockStep`
  double clockValue = 0.0, clockStep = 0.0;
  uint32_t failGet = 0;         // a status every option read returns, when nonzero
  std::vector<void*> allocations;
  zvnr::HostServices services;
  const zvnr::HostServices* previous;

  FakeHost();
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // Messages of one number; all numbers in order.
  std::vector<Message> with(uint32_t number) const;
  std::vector<uint32_t> numbers() const;
  static const std::map<uint32_t, std::string>& catalogue();
};

ZvPool* fakepool();

}  // namespace omb::testing
