// Internals shared by the host runtime's files (not for the front end).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "hostrt.h"

namespace ombhost {

// Failure injection of the test controls (hostfailallocations and its kin).
// after: successes still allowed; count: failures to give then (-1 = all).
struct FailPlan {
  std::mutex mutex;
  bool active = false;
  int64_t after = 0;
  int64_t count = 0;

  void set(int64_t a, int64_t c) {
    std::lock_guard<std::mutex> lock(mutex);
    active = c != 0;
    after = a;
    count = c;
  }
  bool fail() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!active) return false;
    if (after > 0) {
      --after;
      return false;
    }
    if (count > 0 && --count == 0) active = false;
    return true;
  }
};

// Word 0 of every host object: its kind.
enum ObjectKind : uint64_t {
  kKindPool = 0x6c6f6f70,       // "pool"
  kKindEvent = 0x746e7665,      // "evnt"
  kKindTask = 0x6b736174,       // "task"
  kKindMessages = 0x7367736d,   // "msgs"
  kKindContainers = 0x746e6f63, // "cont"
  kKindChars = 0x73726863,      // "chrs"
  kKindLocale = 0x6c636f6c,     // "locl"
  kKindTranscoder = 0x736e7274, // "trns"
  kKindRaiser = 0x73696172,     // "rais"
  kKindSibling = 0x6c626973,    // "sibl"
};

// events, tasks, threads, waits, thread-local keys (tasks.cpp)
omb::ZvEvent* hostnewevent(ZvHost* host, const void* desc, uint64_t zero, const char16_t* name);
omb::ZvThread* hostnewthread(ZvHost* host, const omb::ZvThreadDesc* desc, uint64_t zero,
                             const char* name);
omb::ZvTask* hostcurrenttaskentry(ZvHost* host);
omb::ZvTask* hostfallbacktask();
ZvStatus hostnewtlskey(ZvHost* host, uint64_t* key, uint64_t zero1, uint64_t zero2);
ZvStatus hostdeltlskey(ZvHost* host, uint64_t key);
omb::ZvContainers* hostnewcontainers(ZvHost* host, const void* desc, uint64_t zero,
                                     const char16_t* name);

// pools (pool.cpp)
ZvPool* hostnewpool(ZvHost* host, const void* desc, ZvMessages* msgs, const char* name);

// options (options.cpp)
uint8_t hostoptionisset(ZvHost* host, const char16_t* name, int64_t len);
ZvStatus hostnamevalueget(ZvHost* host, const char16_t* name, int64_t len, int32_t type, void* buf,
                          int64_t* size);
ZvStatus hostnamevalueset(ZvHost* host, const char16_t* name, int64_t len, int32_t one,
                          int32_t type, const void* value, int64_t size, uint64_t zero1,
                          uint64_t zero2);

// messages and catalogue (messages.cpp)
ZvMessages* hostnewmessagesentry(ZvHost* host, const void* desc, uint64_t zero,
                                 const char16_t* name);
ZvMessages* hostdefaultmessages();
ZvStatus hostformatentry(ZvHost* host, const omb::ZvFormatContext* ctx, const char16_t* fmt,
                         int64_t len, char16_t* buf, int64_t cap, int64_t* outlen, uint64_t zero,
                         va_list ap);
ZvStatus hostmsgtextentry(ZvHost* host, const omb::ZvFormatContext* ctx, uint32_t number,
                          char16_t* buf, int64_t cap, int64_t* outlen, va_list ap);
// Issues message `number` at `level` on `msgs` (default object when null).
ZvStatus hostissue(ZvMessages* msgs, int32_t level, uint32_t number, ...);

// character services, locale, transcoders (chars.cpp)
omb::ZvCharServices* hostcharservices(ZvHost* host);
omb::ZvLocale** hostdefaultcontextword(ZvHost* host);

// system information (sysinfo.cpp)
ZvStatus hostsysinfo(int32_t cls, void* record, uint32_t request);

// exception raiser object (raise.cpp)
omb::ZvRaiser* hostraiserobject();

// siblings (siblings.cpp)
omb::ZvSibling* hostloadsibling(ZvHost* host, const char16_t* name, int64_t len, uint64_t zero);

// Length of a UTF-16 text given "length or 0 = up to the terminator".
int64_t hostwlen(const char16_t* text, int64_t len);

}  // namespace ombhost
