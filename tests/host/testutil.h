// Helpers for the host runtime's tests: variadic front doors to the
// argument-list methods, and a scoped message recorder.
#pragma once

#include <cstdarg>
#include <string>

#include "hostrt.h"
#include "zvhost.h"

namespace hosttest {

// Fetches the runtime's host table through one short name, which each test file pulls in with a
// using declaration.
inline omb::ZvHost* host() { return ombhost::hosttable(); }

// ZvMessages method 4.
inline omb::ZvStatus msgformat(omb::ZvMessages* m, const char16_t* fmt, int64_t len, char16_t* buf,
                               int64_t cap, int64_t* outlen, ...) {
  va_list ap;
  // Names the last fixed parameter, because the variable arguments begin right after it. The
  // status is kept in a local so that va_end runs before the return, as every va_start requires.
  va_start(ap, outlen);
  omb::ZvStatus s = omb::zvvmsgformat(m, fmt, len, buf, cap, outlen, ap);
  va_end(ap);
  return s;
}

// ZvMessages method 5.
inline omb::ZvStatus msgwrite(omb::ZvMessages* m, int32_t level, const char16_t* text, ...) {
  va_list ap;
  va_start(ap, text);
  // The length is passed as 0, where msgformat lets its caller choose one.
  omb::ZvStatus s = omb::zvvmsgwrite(m, level, text, 0, ap);
  va_end(ap);
  return s;
}

// ZvMessages method 6.
inline omb::ZvStatus msgtext(omb::ZvMessages* m, uint32_t number, char16_t* buf, int64_t cap,
                             int64_t* outlen, ...) {
  va_list ap;
  va_start(ap, outlen);
  omb::ZvStatus s = omb::zvvmsgtext(m, number, buf, cap, outlen, ap);
  va_end(ap);
  return s;
}

// ZvMessages method 7.
inline omb::ZvStatus msgissue(omb::ZvMessages* m, int32_t level, uint32_t number, ...) {
  va_list ap;
  // va_start needs a last parameter whose type default promotion leaves unchanged. uint32_t meets
  // that, but a 16-bit number here would not.
  va_start(ap, number);
  omb::ZvStatus s = omb::zvvmsgissue(m, level, number, ap);
  va_end(ap);
  return s;
}

// Host entry 231.
inline omb::ZvStatus hostformat(const omb::ZvFormatContext* ctx, const char16_t* fmt, char16_t* buf,
                                int64_t cap, int64_t* outlen, ...) {
  va_list ap;
  va_start(ap, outlen);
  // Formats through the host table and a context, so no message object is needed.
  omb::ZvStatus s = omb::zvvhostformat(host(), ctx, fmt, 0, buf, cap, outlen, ap);
  va_end(ap);
  return s;
}

// Host entry 234.
inline omb::ZvStatus hostmsgtext(const omb::ZvFormatContext* ctx, uint32_t number, char16_t* buf,
                                 int64_t cap, int64_t* outlen, ...) {
  va_list ap;
  va_start(ap, outlen);
  // Looks the text up by number and, like msgtext, takes its inserts from the list. The arguments
  // must match that text's inserts in order and type, since the compiler cannot check them.
  omb::ZvStatus s = omb::zvvhostmsgtext(host(), ctx, number, buf, cap, outlen, ap);
  va_end(ap);
  return s;
}

// Records messages for the life of the object.
struct Recording {
  Recording() { ombhost::hostrecordmessages(true); }
  // Runs even when an ASSERT leaves the test early, so recording does not stay on for the next
  // test.
  ~Recording() { ombhost::hostrecordmessages(false); }
};

inline std::string utf8(const std::u16string& s) { return ombhost::hostutf8(s); }

}  // namespace hosttest
