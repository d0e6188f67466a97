// The internal-error report: a fixed heading at level 4, then one detail
// line formatted by the message object.  Failures inside the report are
// reported through the same object and never stop it.
#include "frame/frame.h"

#include <algorithm>

namespace omb {
namespace {

// The heading tells the user where to take the report and what to send.
constexpr char16_t kHeading[] =
    u"A bug in ombrix was encountered. Please report it in the issue tracker of the ombrix source repository "
    u"(see \"Reporting a bug\" in its README) and include the model program and data of the run with the "
    u"following information.";

// Level named by a leading "%1z", "%2z" or "%3z"; -1 when there is none.
int32_t prefix_level(const char16_t* fmt) {
  if (fmt[0] != u'%' || fmt[1] == 0 || fmt[2] != u'z') return -1;
  switch (fmt[1]) {
    case u'1': return kZvLevelError;
    case u'2': return kZvLevelWarning;
    case u'3': return kZvLevelNote;
    default: return -1;
  }
}

// Issues a non-zero status as a message of its own.
void issue_status(ZvMessages* msgs, int32_t level, ZvStatus status) {
  if (status != kZvOk) ombmsg(msgs, level, status);
}

}  // namespace

ZvStatus ombbugreport(ZvMessages* msgs, const char16_t* fmt, ...) {
  ZvHost* host = ombhost();
  if (msgs == nullptr && host != nullptr) msgs = host->defaultmessages;
  if (msgs == nullptr) return kZvNoTask;

  // Phase 1: the heading.
  issue_status(msgs, kZvLevelError, ombmsgprint(msgs, kZvLevelError, kHeading, 0));
  if (fmt == nullptr || fmt[0] == 0) return kZvOk;

  // The level prefix is taken off the format itself, so the formatter never
  // sees the "z" directive; what follows is formatted as the detail.
  int32_t level = prefix_level(fmt);
  if (level >= 0) {
    fmt += 3;
  } else {
    level = kZvLevelPlain;
  }

  // Phase 2: the detail into the frame buffer.
  char16_t frame[kOmbBugDetailChars + 1] = {};
  const char16_t* text = frame;
  int64_t needed = 0;
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  ZvStatus status = zvvmsgformat(msgs, fmt, 0, frame, kOmbBugDetailChars, &needed, ap);
  va_end(ap);
  int64_t length = needed;
  if (status != kZvOk) {
    issue_status(msgs, kZvLevelWarning, status);
    length = std::min(needed, kOmbBugDetailChars);
  }

  // Phase 3: a longer detail goes to a block of a temporary pool.
  ZvPool* pool = nullptr;
  if (status == kZvOk && needed > kOmbBugDetailChars) {
    length = kOmbBugDetailChars;
    const uint64_t desc[3] = {0, 0, 0};
    pool = host != nullptr ? zvnewpool(host, desc, msgs, " for zzvj") : nullptr;
    if (pool == nullptr) {
      ombmsg(msgs, kZvLevelError, kZvNoPool, " in zzvj");
      ombmsg(msgs, kZvLevelWarning, kZvOutOfMemory);
    } else {
      const int64_t cap = needed + 1;
      auto* block = static_cast<char16_t*>(zvpoolalloc(pool, 2 * static_cast<uint64_t>(cap), kZvZeroFill));
      if (block == nullptr) {
        ombmsg(msgs, kZvLevelWarning, kZvOutOfMemory);
      } else {
        int64_t second = 0;
        const ZvStatus again_status = zvvmsgformat(msgs, fmt, 0, block, cap, &second, again);
        if (again_status != kZvOk) {
          issue_status(msgs, kZvLevelWarning, again_status);
        } else {
          text = block;
          length = std::min(second, cap);
        }
      }
    }
  }
  va_end(again);
  length = std::clamp<int64_t>(length, 0, text == frame ? kOmbBugDetailChars : needed + 1);

  // Phase 4: the detail, passed as an insert so that a '%' inside it is
  // written as it stands.
  status = ombmsgprint(msgs, level, u"%.*S", 0, static_cast<int>(length), text);
  issue_status(msgs, kZvLevelError, status);
  if (pool != nullptr) zvrelease(pool);
  return status;
}

}  // namespace omb
