// printf-style formatting of UTF-16 templates, and UTF-8 <-> UTF-16 helpers.
//
// Directives: %[flags][width][.precision][length]conversion with flags
// "-+ #0", width and precision as digits or '*', lengths hh h l ll L z j t,
// conversions d i u o x X c s S e E f F g G a A p n %.
//   %s / %ls / %S   UTF-16 text;  %hs / %hS  8-bit text (UTF-8, invalid bytes
//                   taken as Latin-1).  A precision limits the units (UTF-16)
//                   or bytes (8-bit) taken.  A null pointer prints "(null)".
//   %e %f %g ...    a double whose top 16 bits are all ones is a missing value
//                   and prints as ".", "._" or ".A" .. ".Z" by its kind byte,
//                   padded to the width; no floating-point operation touches it.
//   %n              takes its pointer argument and stores nothing.
//   %{one|other}    takes no argument: "one" when the integer of the last
//                   integer directive before it is 1, else "other" (so a
//                   text reads "1 task" and "4 tasks"); not an insert.
// A directive this formatter does not know is copied to the output unchanged
// and takes no argument.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "hostimpl.h"

namespace ombhost {

int64_t hostwlen(const char16_t* text, int64_t len) {
  if (text == nullptr) return 0;
  if (len > 0) return len;
  int64_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// UTF-8 <-> UTF-16
// ---------------------------------------------------------------------------

// Decodes up to `n` bytes of UTF-8 into `out`; a byte that does not start a
// valid sequence is taken as Latin-1.
static void appendutf8(std::u16string& out, const char* text, size_t n) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < n) {
    unsigned c = s[i];
    unsigned cp = 0;
    size_t extra = 0;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, extra = 3;
    } else {
      out.push_back(static_cast<char16_t>(c));
      ++i;
      continue;
    }
    bool valid = i + extra < n;
    for (size_t k = 1; valid && k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) valid = false;
      else cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms and surrogates are not valid UTF-8.
    if (valid && ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) ||
                  (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)))
      valid = false;
    if (!valid) {
      out.push_back(static_cast<char16_t>(c));
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
}

std::u16string hostutf16(std::string_view utf8) {
  std::u16string out;
  appendutf8(out, utf8.data(), utf8.size());
  return out;
}

std::string hostutf8(std::u16string_view utf16) {
  std::string out;
  for (size_t i = 0; i < utf16.size(); ++i) {
    uint32_t cp = utf16[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// The formatter
// ---------------------------------------------------------------------------
namespace {

// Output that counts every character but stores only what fits.
class Output {
 public:
  Output(char16_t* buf, int64_t cap) : buf_(buf), cap_(buf == nullptr || cap < 0 ? 0 : cap) {}
  void put(char16_t ch) {
    if (n_ < cap_) buf_[n_] = ch;
    ++n_;
  }
  void put(const std::u16string& s) {
    for (char16_t ch : s) put(ch);
  }
  int64_t size() const { return n_; }
  void terminate() {
    if (n_ < cap_) buf_[n_] = 0;
  }

 private:
  char16_t* buf_;
  int64_t cap_;
  int64_t n_ = 0;
};

struct Directive {
  bool left = false;   // '-'
  std::string flags;   // every flag, for the numeric conversions
  int width = -1;
  int precision = -1;
  std::string length;  // "", "hh", "h", "l", "ll", "L", "z", "j", "t"
  char16_t conv = 0;
};

std::u16string ascii16(const char* s) {
  std::u16string out;
  for (; *s != 0; ++s) out.push_back(static_cast<unsigned char>(*s));
  return out;
}

std::u16string pad(const std::u16string& core, const Directive& d) {
  if (d.width < 0 || static_cast<int64_t>(core.size()) >= d.width) return core;
  std::u16string fill(static_cast<size_t>(d.width) - core.size(), u' ');
  return d.left ? core + fill : fill + core;
}

// The kind byte of a missing value gives its printed form.
bool missingtext(double value, std::u16string& out) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  if ((bits >> 48) != 0xFFFF) return false;
  unsigned kind = static_cast<unsigned>((bits >> 40) & 0xFF);
  out = u".";
  if (kind == 0xD2) out.push_back(u'_');
  else if (kind >= 0xA5 && kind <= 0xBE) out.push_back(static_cast<char16_t>(u'A' + (0xBE - kind)));
  return true;
}

// Renders one numeric conversion through snprintf with the given width.
template <class T>
std::u16string cformat(const Directive& d, const char* cmod, int width, T value) {
  std::string cfmt = "%" + d.flags;
  if (width >= 0) cfmt += std::to_string(width);
  if (d.precision >= 0) cfmt.append(1, '.').append(std::to_string(d.precision));
  cfmt += cmod;
  cfmt.push_back(static_cast<char>(d.conv));
  char small[128];
  int n = std::snprintf(small, sizeof small, cfmt.c_str(), value);
  if (n < 0) return u"";
  if (static_cast<size_t>(n) < sizeof small) return ascii16(small);
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), cfmt.c_str(), value);
  big.resize(static_cast<size_t>(n));
  return ascii16(big.c_str());
}

}  // namespace

int64_t hostvformat(const char16_t* fmt, int64_t fmtlen, char16_t* buf, int64_t cap, va_list apin,
                    std::vector<std::string>* inserts) {
  Output out(buf, cap);
  int64_t n = hostwlen(fmt, fmtlen);
  va_list ap;
  va_copy(ap, apin);
  int64_t i = 0;
  long long lastinteger = 0;  // the value of the last %d, %i, %u, %o, %x or %X
  while (i < n) {
    char16_t ch = fmt[i];
    if (ch != u'%') {
      out.put(ch);
      ++i;
      continue;
    }
    int64_t start = i++;
    if (i < n && fmt[i] == u'{') {
      // %{one|other}: the word that agrees with the last integer.
      int64_t bar = -1, close = -1;
      for (int64_t k = i + 1; k < n && close < 0; ++k) {
        if (fmt[k] == u'|' && bar < 0) bar = k;
        else if (fmt[k] == u'}') close = k;
      }
      if (bar >= 0 && close >= 0) {
        const int64_t from = lastinteger == 1 ? i + 1 : bar + 1;
        const int64_t to = lastinteger == 1 ? bar : close;
        for (int64_t k = from; k < to; ++k) out.put(fmt[k]);
        i = close + 1;
        continue;
      }
    }
    Directive d;
    // flags
    while (i < n && (fmt[i] == u'-' || fmt[i] == u'+' || fmt[i] == u' ' || fmt[i] == u'#' ||
                     fmt[i] == u'0')) {
      if (fmt[i] == u'-') d.left = true;
      d.flags.push_back(static_cast<char>(fmt[i]));
      ++i;
    }
    // width
    if (i < n && fmt[i] == u'*') {
      d.width = va_arg(ap, int);
      if (d.width < 0) {
        d.left = true;
        d.flags.push_back('-');
        d.width = -d.width;
      }
      ++i;
    } else {
      while (i < n && fmt[i] >= u'0' && fmt[i] <= u'9') {
        d.width = (d.width < 0 ? 0 : d.width) * 10 + (fmt[i] - u'0');
        if (d.width > 100000) d.width = 100000;
        ++i;
      }
    }
    // precision
    if (i < n && fmt[i] == u'.') {
      ++i;
      d.precision = 0;
      if (i < n && fmt[i] == u'*') {
        d.precision = va_arg(ap, int);
        if (d.precision < 0) d.precision = -1;
        ++i;
      } else {
        while (i < n && fmt[i] >= u'0' && fmt[i] <= u'9') {
          d.precision = d.precision * 10 + (fmt[i] - u'0');
          if (d.precision > 100000) d.precision = 100000;
          ++i;
        }
      }
    }
    // length
    while (i < n && (fmt[i] == u'h' || fmt[i] == u'l' || fmt[i] == u'L' || fmt[i] == u'z' ||
                     fmt[i] == u'j' || fmt[i] == u't')) {
      d.length.push_back(static_cast<char>(fmt[i]));
      ++i;
    }
    if (i >= n) {  // a directive cut off by the end: copy it as it stands
      for (int64_t k = start; k < n; ++k) out.put(fmt[k]);
      break;
    }
    d.conv = fmt[i++];
    const bool wide64 = d.length == "l" || d.length == "ll" || d.length == "z" || d.length == "j" ||
                        d.length == "t";
    std::u16string core;   // the insert without its width
    std::u16string shown;  // with its width
    bool known = true;
    switch (d.conv) {
      case u'%':
        shown = u"%";
        break;
      case u'd':
      case u'i': {
        long long v = wide64 ? va_arg(ap, long long) : va_arg(ap, int);
        if (d.length == "h") v = static_cast<short>(v);
        if (d.length == "hh") v = static_cast<signed char>(v);
        lastinteger = v;
        core = cformat(d, "ll", -1, v);
        shown = cformat(d, "ll", d.width, v);
        break;
      }
      case u'u':
      case u'o':
      case u'x':
      case u'X': {
        unsigned long long v = wide64 ? va_arg(ap, unsigned long long) : va_arg(ap, unsigned);
        if (d.length == "h") v = static_cast<unsigned short>(v);
        if (d.length == "hh") v = static_cast<unsigned char>(v);
        lastinteger = v == 1 ? 1 : 0;
        core = cformat(d, "ll", -1, v);
        shown = cformat(d, "ll", d.width, v);
        break;
      }
      case u'c': {
        core = std::u16string(1, static_cast<char16_t>(va_arg(ap, int)));
        shown = pad(core, d);
        break;
      }
      case u'e':
      case u'E':
      case u'f':
      case u'F':
      case u'g':
      case u'G':
      case u'a':
      case u'A': {
        double v = d.length == "L" ? static_cast<double>(va_arg(ap, long double)) : va_arg(ap, double);
        if (missingtext(v, core)) {
          shown = pad(core, d);
        } else {
          core = cformat(d, "", -1, v);
          shown = cformat(d, "", d.width, v);
        }
        break;
      }
      case u'p': {
        void* v = va_arg(ap, void*);
        char tmp[32];
        std::snprintf(tmp, sizeof tmp, "%p", v);
        core = ascii16(tmp);
        shown = pad(core, d);
        break;
      }
      case u'n':
        (void)va_arg(ap, void*);  // the count is not stored anywhere
        continue;
      case u's':
      case u'S': {
        if (d.length == "h" || d.length == "hh") {
          const char* s = va_arg(ap, const char*);
          if (s == nullptr) {
            core = u"(null)";
          } else {
            size_t bytes = 0;
            if (d.precision >= 0) {
              while (bytes < static_cast<size_t>(d.precision) && s[bytes] != 0) ++bytes;
            } else {
              bytes = std::strlen(s);
            }
            appendutf8(core, s, bytes);
          }
        } else {
          const char16_t* s = va_arg(ap, const char16_t*);
          if (s == nullptr) {
            core = u"(null)";
          } else {
            size_t units = 0;
            while ((d.precision < 0 || units < static_cast<size_t>(d.precision)) && s[units] != 0)
              ++units;
            core.assign(s, units);
          }
        }
        shown = pad(core, d);
        break;
      }
      default:
        known = false;
        break;
    }
    if (!known) {
      for (int64_t k = start; k < i; ++k) out.put(fmt[k]);
      continue;
    }
    out.put(shown);
    if (inserts != nullptr && d.conv != u'%') inserts->push_back(hostutf8(core));
  }
  va_end(ap);
  out.terminate();
  return out.size();
}

}  // namespace ombhost
