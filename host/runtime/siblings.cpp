// Sibling services loaded by name (host entry 9).
//
// Every one of the thirteen names gives a valid handle whose word 2 releases
// it.  A sibling that is not built yet answers each other method with a
// failure (kZvNotBuilt, or null from a method that makes an object) and says
// so in an error message, once per handle and method: never a silent
// success.  The timer `zvwint` is built: its method 14 reads the monotonic
// clock.
#include <time.h>

#include <array>
#include <bitset>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>

#include "hostimpl.h"
#include "kelpix.h"
#include "optsvc.h"
#include "services.h"
#include "zvgrun.h"

namespace ombhost {
namespace {

using omb::ZvSibling;
constexpr int kSlots = omb::kZvSiblingSlots;

// ---- zvwint ------------------------------------------------------------------

ZvStatus timernow(omb::ZvTimerService*, omb::ZvTimeRecord* rec) {
  if (rec == nullptr) return omb::kZvBadArgument;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  rec->seconds = ts.tv_sec;
  rec->microseconds = ts.tv_nsec / 1000;
  rec->third = 0;
  return omb::kZvOk;
}

void buildtimer(ZvSibling* handle) {
  reinterpret_cast<omb::ZvTimerService*>(handle)->now = timernow;
}

// ---- the registry ------------------------------------------------------------

struct SiblingInfo {
  const char* name;
  const char* service;        // what the sibling does, for the messages
  int objectslot;             // a method that returns an object (null on failure); 0 none
  // Fills the methods the sibling provides over a handle whose other methods
  // report themselves missing; null while the sibling is not built.
  void (*build)(ZvSibling* handle);
};

// In the order the library loads them.
const SiblingInfo kSiblings[] = {
    {"zvomak", "balanced-tree service", 9, buildtreeservice},
    {"zvidun", "symbol-table copy service", 9, buildassocservice},
    {"zvlors", "record service", 0, nullptr},
    {"kelpix", "model-program compiler", 24, kelpix::kelpixbuild},
    {"zvteral", "optimization service", 15, buildoptservice},
    {"zvquem", "nonlinear-optimization service", 14, buildquemservice},
    {"zvfash", "job-pool service", 9, buildjobpoolservice},
    {"zvgrun", "table-output service", 10, buildtables},
    {"zvhamo", "utility service", 0, buildtempnameservice},
    {"zvjirt", "file service", 10, buildfileservice},
    {"zvpelk", "function service", 10, buildfuncservice},
    {"zvsorv", "copula-simulation service", 16, buildcopulaservice},
    {"zvwint", "timer service", 0, buildtimer},
};
constexpr int kSiblingCount = 13;

struct SiblingImpl {
  ZvSibling pub{};
  int index = 0;               // into kSiblings
  std::mutex mutex;
  std::bitset<kSlots> reported;
  void* state = nullptr;
  void (*drop)(void*) = nullptr;
};

std::atomic<int64_t> g_livesiblings{0};
std::mutex g_logmutex;
bool g_logging = false;
std::vector<std::string> g_log;

void logevent(const char* what, const std::string& name) {
  std::lock_guard<std::mutex> lock(g_logmutex);
  if (g_logging) g_log.push_back(std::string(what) + " " + name);
}
std::mutex g_failmutex;
std::set<std::string> g_failing;

SiblingImpl* impl(ZvSibling* s) { return static_cast<SiblingImpl*>(s->head.hostdata); }

// The current run's message object, else null (the default object).
ZvMessages* runmessages() {
  HostRun* run = hostcurrentrun();
  return run != nullptr ? run->messages : nullptr;
}

bool returnsobject(int index, int slot) {
  return kSiblings[index].objectslot == slot;
}

// Method `Slot` of a sibling that does not provide it.
template <int Slot>
uint64_t missing(ZvSibling* self) {
  if (self == nullptr) return omb::kZvBadArgument;
  SiblingImpl* s = impl(self);
  bool first;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    first = !s->reported.test(Slot);
    s->reported.set(Slot);
  }
  const SiblingInfo& info = kSiblings[s->index];
  if (first)
    hostissue(runmessages(), omb::kZvLevelError, omb::kZvNotBuilt, info.name, info.service, Slot);
  return returnsobject(s->index, Slot) ? 0 : omb::kZvNotBuilt;
}

using Method = uint64_t (*)(ZvSibling*);

template <int... K>
constexpr std::array<Method, sizeof...(K)> missingtable(std::integer_sequence<int, K...>) {
  return {missing<K>...};
}
const auto kMissing = missingtable(std::make_integer_sequence<int, kSlots>());

ZvStatus release(ZvSibling* self) {
  if (self == nullptr) return omb::kZvBadArgument;
  logevent("release", kSiblings[impl(self)->index].name);
  SiblingImpl* s = impl(self);
  if (s->drop != nullptr) s->drop(s->state);
  delete s;
  g_livesiblings.fetch_sub(1);
  return omb::kZvOk;
}

bool built(int index) { return kSiblings[index].build != nullptr; }

int find(std::string_view name) {
  for (int k = 0; k < kSiblingCount; ++k)
    if (name == kSiblings[k].name) return k;
  return -1;
}

}  // namespace

ZvSibling* hostloadsibling(ZvHost*, const char16_t* name, int64_t len, uint64_t) {
  std::string text = name != nullptr ? hostutf8(std::u16string_view(name, static_cast<size_t>(hostwlen(name, len))))
                                     : std::string();
  int index = find(text);
  bool failing;
  {
    std::lock_guard<std::mutex> lock(g_failmutex);
    failing = g_failing.count(text) != 0;
  }
  if (index < 0 || failing) {
    logevent("fail", text);
    hostissue(runmessages(), omb::kZvLevelError, omb::kZvSiblingMissing, text.c_str());
    return nullptr;
  }
  auto* s = new (std::nothrow) SiblingImpl;
  if (s == nullptr) return nullptr;
  s->index = index;
  s->pub.head.kind = kKindSibling;
  s->pub.head.hostdata = s;
  s->pub.release = release;
  for (int k = 3; k < kSlots; ++k) s->pub.slots[k - 3] = reinterpret_cast<void*>(kMissing[k]);
  if (built(index)) kSiblings[index].build(&s->pub);
  g_livesiblings.fetch_add(1);
  logevent("load", text);
  return &s->pub;
}

const std::vector<std::string>& hostsiblingnames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const SiblingInfo& info : kSiblings) v.emplace_back(info.name);
    return v;
  }();
  return names;
}

void hostfailsiblingload(std::string_view name, bool fail) {
  std::lock_guard<std::mutex> lock(g_failmutex);
  if (fail) g_failing.insert(std::string(name));
  else g_failing.erase(std::string(name));
}

void hostsiblingsetstate(ZvSibling* handle, void* state, void (*drop)(void*)) {
  impl(handle)->state = state;
  impl(handle)->drop = drop;
}

void* hostsiblingstate(ZvSibling* handle) { return impl(handle)->state; }

int64_t hostlivesiblings() { return g_livesiblings.load(); }

void hostrecordsiblings(bool on) {
  std::lock_guard<std::mutex> lock(g_logmutex);
  g_logging = on;
  g_log.clear();
}

std::vector<std::string> hostsiblinglog() {
  std::lock_guard<std::mutex> lock(g_logmutex);
  return g_log;
}

bool hostsiblingbuilt(std::string_view name) {
  int index = find(name);
  return index >= 0 && built(index);
}

}  // namespace ombhost
