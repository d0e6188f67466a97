// Settings of the random-number library read from the host's named options,
// the parser of whole numbers written as text, and the message gate zvnrmsg
// (severity, lowest level shown, note and error limits counted down in the
// option store).
#include <cstdarg>
#include <cstdio>
#include <string>

#include "rng/core/common.h"
#include "rng/core/host.h"

namespace omb {
namespace {

using zvnr::host;

// Turns named host options into settings with fallbacks, and uses some of them to decide which
// messages go out. The readers ask the host on every call, so a changed option takes effect at
// once and no value is cached here. zvnrmsg sits on top: it reads keyword options for the level
// and threshold, then has zvnrlimit lower a count that lives in the option store itself. Because
// the gate depends on the readers, their failures go straight to the message object through
// issuedirect and printline; the exception is text that zvnrlget cannot parse, which passes
// through the gate.
constexpr double kNotANumber = -9007199254740992.0;  // -2^53: text that is no number
constexpr double kTwo53 = 9007199254740992.0;
constexpr int64_t kTextRead = 99;  // characters read from a text option

const char16_t kDebugOption[] = u"OSENV.OMBRIX_RNG_DEBUG";
const char16_t kSeverityOption[] = u"OSENV.OMBRIX_RNG_SEVERITY";
const char16_t kMessagesOption[] = u"OSENV.OMBRIX_RNG_MESSAGES";
const char16_t kNoteLimitOption[] = u"OSENV.OMBRIX_RNG_NOTE_LIMIT";
const char16_t kErrorLimitOption[] = u"OSENV.OMBRIX_RNG_ERROR_LIMIT";

// A length below 1 asks for the name to be measured, so callers may pass -1 for a terminated name.
int64_t namelen(const char16_t* name, int64_t length) { return length < 1 ? zvnr::u16len(name) : length; }

// UTF-8 copy of a UTF-16 text for printed lines and message inserts.
struct Utf8 {
  // Longer text is cut to at most 511 bytes plus the terminator; length is the byte count after
  // cutting, as %.*s expects.
  char text[512];
  int length;
  Utf8(const char16_t* s, int64_t n) { length = static_cast<int>(zvnr::u16toutf8(s, n, text, sizeof text)); }
};

bool tracing() {
  const auto& h = host();
  return h.optionTest(h.context, kDebugOption, zvnr::u16len(kDebugOption)) != 0;
}

// Reports a failed read or write of an option: a line naming the service, the
// option and the reader, then the host status as an error.
void reportfailure(const char* service, const char16_t* name, int64_t length, const char* reader, uint32_t status) {
  Utf8 n(name, length);
  zvnr::printline(4, "%s failed for %.*s in %s", service, n.length, n.text, reader);
  zvnr::issuedirect(4, status);
}

bool othertype(uint32_t status) { return status == zvnr::kOptOtherType || status == zvnr::kOptOtherType2; }

// Reads a text option into `buffer` (capacity characters, terminated);
// returns its length, 0 when absent or on failure.
int64_t readtext(const char16_t* name, int64_t length, char16_t* buffer, int64_t capacity, const char* reader) {
  if (capacity > 0) buffer[0] = 0;
  if (capacity <= 1 || name == nullptr) return 0;
  const auto& h = host();
  // Sizes are in bytes and one unit is held back for the terminator: a capacity of 100 offers the
  // host 198 bytes.
  uint64_t size = static_cast<uint64_t>(capacity - 1) * 2;
  uint32_t status = h.optionGet(h.context, name, length, zvnr::kOptText, buffer, &size);
  if (status != 0) {
    buffer[0] = 0;
    if (status != zvnr::kOptAbsent) reportfailure("zvNameValueGet", name, length, reader, status);
    return 0;
  }
  int64_t chars = static_cast<int64_t>(size / 2);
  if (chars > capacity - 1) chars = capacity - 1;
  buffer[chars] = 0;
  return chars;
}

// Stores an integer option; when the option holds another type, stores the
// value as text instead.
void storeinteger(const char16_t* name, int64_t length, int64_t value, const char* reader) {
  const auto& h = host();
  uint32_t status = h.optionSet(h.context, name, length, zvnr::kOptInteger, &value, sizeof value);
  if (othertype(status)) {
    char text[32];
    int n = std::snprintf(text, sizeof text, "%lli", static_cast<long long>(value));
    char16_t wide[32];
    for (int i = 0; i < n; ++i) wide[i] = static_cast<char16_t>(text[i]);
    status = h.optionSet(h.context, name, length, zvnr::kOptText, wide, static_cast<uint64_t>(n) * 2);
    if (status == 0 && tracing()) {
      Utf8 nm(name, length);
      zvnr::printline(1, "%s(%.*s)='%s'", "zvnrlset", nm.length, nm.text, text);
    }
  } else if (status == 0 && tracing()) {
    Utf8 nm(name, length);
    zvnr::printline(1, "%s(%.*s)=%lli", "zvnrlset", nm.length, nm.text, static_cast<long long>(value));
  }
  if (status != 0 && !othertype(status)) reportfailure("zvNameValueSet", name, length, reader, status);
}

// Reads an integer option (or a text holding one).  Returns false when the
// option is absent; `ok` tells whether a value could be read.
bool readinteger(const char16_t* name, int64_t length, int64_t* value, bool* ok, const char* reader,
                 int64_t fallback, bool gated) {
  const auto& h = host();
  *ok = true;
  // Works on a copy, so that *value changes only when a number was read.
  int64_t v = *value;
  uint64_t size = sizeof v;
  uint32_t status = h.optionGet(h.context, name, length, zvnr::kOptInteger, &v, &size);
  if (status == zvnr::kOptAbsent) return false;
  if (status == 0) {
    *value = v;
    if (tracing()) {
      Utf8 nm(name, length);
      zvnr::printline(1, "%s(%.*s)=%lli", reader, nm.length, nm.text, static_cast<long long>(v));
    }
    return true;
  }
  if (!othertype(status)) {
    reportfailure("zvNameValueGet", name, length, reader, status);
    *ok = false;
    // True with ok false means the option exists but gave no number, which zvnrlimit treats
    // differently from an absent one.
    return true;
  }
  // The option holds another type, so it is read again as text: a text of 25 counts as the integer
  // 25. If that read fails too, the buffer is empty and parses as no number.
  char16_t text[kTextRead + 1];
  int64_t chars = readtext(name, length, text, kTextRead + 1, reader);
  int64_t parsed = zvnrparseint(text);
  if (parsed == static_cast<int64_t>(kNotANumber)) {
    Utf8 t(text, chars), nm(name, length);
    // The message gate reads the limits through here; their own errors go
    // out past the gate so that a bad limit cannot recurse into itself.
    if (gated)
      zvnrmsg(4, kZvnrMsgNotANumber, t.length, t.text, nm.length, nm.text, static_cast<long long>(kNotANumber),
              static_cast<long long>(kTwo53), static_cast<long long>(fallback));
    else
      zvnr::issuedirect(4, kZvnrMsgNotANumber, t.length, t.text, nm.length, nm.text,
                        static_cast<long long>(kNotANumber), static_cast<long long>(kTwo53),
                        static_cast<long long>(fallback));
    *ok = false;
    return true;
  }
  *value = parsed;
  return true;
}

}  // namespace

namespace zvnr {

int64_t u16toutf8(const char16_t* s, int64_t n, char* out, int64_t cap) {
  int64_t o = 0;
  for (int64_t i = 0; s != nullptr && i < n; ++i) {
    uint32_t c = s[i];
    // A high surrogate followed by a low one forms a single code point: D83D DE00 gives 0x10000 +
    // 0xF400 + 0x200 = 0x1F600, written as F0 9F 98 80. An unpaired surrogate is encoded alone in
    // three bytes.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    char buf[4];
    int k;
    if (c < 0x80) {
      buf[0] = static_cast<char>(c);
      k = 1;
    } else if (c < 0x800) {
      buf[0] = static_cast<char>(0xC0 | (c >> 6));
      buf[1] = static_cast<char>(0x80 | (c & 0x3F));
      k = 2;
    } else if (c < 0x10000) {
      buf[0] = static_cast<char>(0xE0 | (c >> 12));
      buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buf[2] = static_cast<char>(0x80 | (c & 0x3F));
      k = 3;
    } else {
      buf[0] = static_cast<char>(0xF0 | (c >> 18));
      buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buf[3] = static_cast<char>(0x80 | (c & 0x3F));
      k = 4;
    }
    // Stops before a character that would not fit whole, with >= keeping one byte for the
    // terminator, so the output is not cut inside a sequence.
    if (o + k >= cap) break;
    std::memcpy(out + o, buf, static_cast<size_t>(k));
    o += k;
  }
  if (cap > 0) out[o] = 0;
  return o;
}

uint32_t issuedirect(int level, uint32_t number, ...) {
  const auto& h = host();
  ZvMessages* messages = h.messages(h.context);
  if (messages == nullptr) return 0;
  va_list ap;
  va_start(ap, number);
  uint32_t status = h.issue(h.context, messages, level, number, ap);
  va_end(ap);
  return status;
}

void printline(int level, const char* format, ...) {
  const auto& h = host();
  ZvMessages* messages = h.messages(h.context);
  if (messages == nullptr) return;
  char line[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  h.print(h.context, messages, level, line);
}

}  // namespace zvnr

int64_t zvnrparseint(const char16_t* text) {
  const int64_t bad = static_cast<int64_t>(kNotANumber);
  if (text == nullptr) return bad;
  const char16_t* p = text;
  while (*p == u' ') ++p;
  bool negative = false;
  if (*p == u'-' || *p == u'+') negative = (*p++ == u'-');
  if (*p < u'0' || *p > u'9') return bad;
  double v = 0.0;
  bool capped = false;
  for (; *p >= u'0' && *p <= u'9'; ++p) {
    // Once the value passes 2^53 the remaining digits are still consumed but no longer added, so
    // the text after them is checked as usual.
    if (!capped) {
      v = 10.0 * v + (*p - u'0');
      if (v > kTwo53) capped = true;
    }
  }
  // Only zeros may follow the point: 12. and 12.00 give 12, while 12.5 stops at the 5 and is
  // rejected below.
  if (*p == u'.') {
    ++p;
    while (*p == u'0') ++p;
  }
  while (*p == u' ') ++p;
  if (*p != 0) return bad;
  // Large positive numbers are pinned to 2^53. The negative side has no such cap, since -2^53 is
  // the value that means no number; the lowest usable result is -(2^53 - 1).
  if (capped) return negative ? bad : static_cast<int64_t>(kTwo53);
  return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

int64_t zvnrtget(const char16_t* name, int64_t nameLength, char16_t* buffer, int64_t capacity) {
  if (name == nullptr) {
    if (capacity > 0 && buffer != nullptr) buffer[0] = 0;
    return 0;
  }
  int64_t length = namelen(name, nameLength);
  int64_t chars = readtext(name, length, buffer, capacity, "zvnrtget");
  if (tracing()) {
    Utf8 nm(name, length), t(buffer, chars);
    zvnr::printline(1, "%s(%.*s)='%s'", "zvnrtget", nm.length, nm.text, t.text);
  }
  return chars;
}

double zvnrdget(const char16_t* name, int64_t nameLength, double fallback) {
  if (name == nullptr) return fallback;
  int64_t length = namelen(name, nameLength);
  const auto& h = host();
  double value = fallback;
  uint64_t size = sizeof value;
  uint32_t status = h.optionGet(h.context, name, length, zvnr::kOptDouble, &value, &size);
  if (status != 0) {
    if (status != zvnr::kOptAbsent) reportfailure("zvNameValueGet", name, length, "zvnrdget", status);
    value = fallback;
  }
  if (tracing()) {
    Utf8 nm(name, length);
    zvnr::printline(1, "%s(%.*s)=%20g", "zvnrdget", nm.length, nm.text, value);
  }
  return value;
}

int64_t zvnrlget(const char16_t* name, int64_t nameLength, int64_t fallback) {
  if (name == nullptr) return fallback;
  int64_t length = namelen(name, nameLength);
  int64_t value = fallback;
  bool ok = true;
  if (!readinteger(name, length, &value, &ok, "zvnrlget", fallback, true) || !ok) value = fallback;
  return value;
}

int32_t zvnrlimit(const char16_t* name, int64_t nameLength, int64_t fallback) {
  if (name == nullptr) return static_cast<int32_t>(fallback);
  int64_t length = namelen(name, nameLength);
  int64_t value = fallback;
  bool ok = true;
  // An absent limit starts at the fallback and is stored without being counted down, so a fallback
  // of 100 returns 100 first and 99 on the next call.
  if (!readinteger(name, length, &value, &ok, "zvnrlimit", fallback, false)) {
    storeinteger(name, length, fallback, "zvnrlset");
    return static_cast<int32_t>(fallback);
  }
  if (!ok) {
    if (tracing()) {
      Utf8 nm(name, length);
      zvnr::printline(4,
                      "zvNameValueGet failed for %.*s in %s. The existing value may be neither a text nor "
                      "a 64-bit integer.",
                      nm.length, nm.text, "zvnrlimit");
    }
    // An unreadable limit counts as 100, whatever the fallback, and the store below then tries to
    // replace it with 99, as text if the option does not accept an integer.
    value = 100;
  }
  // The call that reaches 0 still passes: a stored 1 becomes 0, the notice goes out and zvnrmsg
  // issues its message. The next call gives -1, which suppresses the message.
  value -= 1;
  if (value == 0) {
    // Issued past the gate: the limit's own note is not counted against it.
    Utf8 nm(name, length);
    zvnr::issuedirect(2, kZvnrMsgLimitReached, nm.length, nm.text);
  }
  if (value < -1) value = -1;
  storeinteger(name, length, value, "zvnrlset");
  if (tracing()) {
    Utf8 nm(name, length);
    zvnr::printline(1, "%s(%.*s)=%lli", "zvnrlimit", nm.length, nm.text, static_cast<long long>(value));
  }
  return static_cast<int32_t>(value);
}

// The variable arguments are pairs of an upper-case keyword and an int, ended by a null const
// char16_t pointer. The option text is trimmed of trailing spaces and upper-cased, and must then
// match a whole keyword: warn gives the value of WARN, while WAR does not match it. A match ends
// the scan, so the first of two equal keywords wins.
int32_t zvnrlook(const char16_t* name, int64_t nameLength, int32_t fallback, ...) {
  if (name == nullptr) return fallback;
  int64_t length = namelen(name, nameLength);
  char16_t text[kTextRead + 1];
  int64_t chars = readtext(name, length, text, kTextRead + 1, "zvnrtget");
  while (chars > 0 && text[chars - 1] == u' ') text[--chars] = 0;
  if (chars == 0) return fallback;
  for (int64_t i = 0; i < chars; ++i) text[i] = zvnr::u16upper(text[i]);
  bool trace = tracing();
  Utf8 nm(name, length), t(text, chars);
  va_list ap;
  va_start(ap, fallback);
  int32_t result = fallback;
  bool matched = false;
  for (;;) {
    const char16_t* keyword = va_arg(ap, const char16_t*);
    if (keyword == nullptr) break;
    int value = va_arg(ap, int);
    int64_t kl = zvnr::u16len(keyword);
    bool equal = kl == chars && std::memcmp(keyword, text, static_cast<size_t>(chars) * 2) == 0;
    if (trace) {
      Utf8 k(keyword, kl);
      zvnr::printline(1, equal ? "%s(%.*s) '%s' == '%s' %i" : "%s(%.*s) '%s' != '%s' %i", "zvnrlook", nm.length,
                      nm.text, t.text, k.text, value);
    }
    if (equal) {
      result = value;
      matched = true;
      break;
    }
  }
  va_end(ap);
  if (!matched) {
    // Past the gate: the gate itself reads keyword options through here.
    zvnr::issuedirect(4, kZvnrMsgBadKeyword, t.length, t.text, nm.length, nm.text);
    const auto& h = host();
    // Blanks the rejected text, so a later lookup that reads back no characters takes the fallback
    // without repeating the message.
    char16_t empty[1] = {0};
    uint32_t status = h.optionSet(h.context, name, length, zvnr::kOptText, empty, 0);
    if (status != 0) reportfailure("zvNameValueSet", name, length, "zvnrtset", status);
  }
  if (trace) zvnr::printline(1, "%s(%.*s)=%i '%s'", "zvnrlook", nm.length, nm.text, result, t.text);
  return result;
}

// Settles the level, compares it with the threshold, then counts the message against a limit.
// Returns 0 both for a message held back and for one issued successfully. With no message object
// it stops first, so no option is read and no limit is used up.
uint32_t zvnrmsg(int32_t level, uint32_t number, ...) {
  const auto& h = host();
  ZvMessages* messages = h.messages(h.context);
  if (messages == nullptr) return 0;
  // Levels 0 and 1 take their severity from the option, so a setting of WARN turns such a message
  // into level 3; without the option the level stays.
  if (level < 2)
    level = zvnrlook(kSeverityOption, -1, level, u"ERROR", 4, u"ERRORS", 4, u"WARN", 3, u"WARNING", 3, u"WARNINGS", 3,
                     u"NOTE", 2, u"NOTES", 2, u"YES", 2, u"INFO", 1, u"ALL", 0, static_cast<const char16_t*>(nullptr));
  int32_t threshold =
      zvnrlook(kMessagesOption, -1, 4, u"NO", 9, u"NONE", 9, u"ERROR", 4, u"ERRORS", 4, u"WARN", 3, u"WARNING", 3,
               u"WARNINGS", 3, u"NOTE", 2, u"NOTES", 2, u"YES", 2, u"INFO", 1, u"ALL", 0,
               static_cast<const char16_t*>(nullptr));
  // The default threshold of 4 holds back levels 0 to 3, and NO or NONE holds back those below 9.
  // Testing before the limits keeps hidden messages from using up the count.
  if (threshold > level) return 0;
  if (level < 3) {
    if (zvnrlimit(kNoteLimitOption, -1, 100) < 0) return 0;
    level = 2;
  } else if (zvnrlimit(kErrorLimitOption, -1, 100) < 0) {
    return 0;
  }
  va_list ap;
  va_start(ap, number);
  uint32_t status = h.issue(h.context, messages, level, number, ap);
  va_end(ap);
  if (status != 0) zvnr::issuedirect(4, status);
  return status;
}

}  // namespace omb
