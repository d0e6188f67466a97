// Character services, the "en_US" locale and the transcoders.
//
// Case mapping of one UTF-16 unit follows the C library's Unicode tables
// (the "C.UTF-8" locale); surrogate units map to themselves.  The instance
// transcoder ("ZVChar", family "XUR") turns UTF-16 into UTF-8; the default
// context's transcoder turns UTF-8 into UTF-16.  Both stop at the capacity
// without splitting a character and report the bytes written.
#include <locale.h>
#include <wctype.h>

#include <cstring>
#include <new>
#include <string>

#include "hostimpl.h"

namespace ombhost {
namespace {

using omb::ZvCharServices;
using omb::ZvLocale;
using omb::ZvTranscoder;

locale_t caselocale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr))
      l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

char16_t mapcase(char16_t ch, bool upper) {
  // Half of a surrogate pair has no case of its own, so it is returned before any table lookup.
  if (ch >= 0xD800 && ch <= 0xDFFF) return ch;
  locale_t loc = caselocale();
  wint_t r;
  // When neither named locale could be made, the result follows the process's current locale and
  // can change with setlocale.
  if (loc != static_cast<locale_t>(nullptr)) r = upper ? towupper_l(ch, loc) : towlower_l(ch, loc);
  else r = upper ? towupper(ch) : towlower(ch);
  // A mapping that leaves the basic plane is not representable in one unit.
  return r <= 0xFFFF ? static_cast<char16_t>(r) : ch;
}

char16_t charupper(ZvCharServices*, char16_t ch, int64_t) { return mapcase(ch, true); }
char16_t charlower(ZvCharServices*, char16_t ch, int64_t) { return mapcase(ch, false); }

// ---- transcoders -------------------------------------------------------------

struct TranscoderImpl {
  ZvTranscoder pub{};
  bool toutf8 = true;
};

ZvStatus transrelease(ZvTranscoder* t) {
  if (t == nullptr) return omb::kZvBadArgument;
  // Frees the whole record that newtranscoder stored in hostdata, so t itself is gone after this
  // call.
  delete static_cast<TranscoderImpl*>(t->head.hostdata);
  return omb::kZvOk;
}

// UTF-16 -> UTF-8.
ZvStatus toutf8(ZvTranscoder*, const void* src, int64_t srcbytes, void* dst, int64_t dstcap,
                int64_t* written, uint64_t) {
  // A null pointer is accepted with a zero length, so an empty conversion succeeds with 0 bytes
  // written. On a bad argument *written is left untouched.
  if ((src == nullptr && srcbytes > 0) || (dst == nullptr && dstcap > 0) || srcbytes < 0)
    return omb::kZvBadArgument;
  const auto* in = static_cast<const char16_t*>(src);
  auto* out = static_cast<unsigned char*>(dst);
  // An odd last byte is ignored: 5 source bytes give 2 units.
  int64_t units = srcbytes / 2;
  int64_t n = 0;
  for (int64_t i = 0; i < units; ++i) {
    uint32_t cp = in[i];
    int64_t used = 1;
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is encoded below as F0 9F
      // 98 80.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      used = 2;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A surrogate without its partner becomes the replacement character, EF BF BD in the output;
      // the unit after it is then read on its own.
      cp = 0xFFFD;
    }
    unsigned char seq[4];
    int len;
    if (cp < 0x80) {
      seq[0] = static_cast<unsigned char>(cp), len = 1;
    } else if (cp < 0x800) {
      seq[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
      seq[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      len = 2;
    } else if (cp < 0x10000) {
      seq[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
      seq[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      seq[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      len = 3;
    } else {
      seq[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
      seq[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
      seq[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      seq[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      len = 4;
    }
    // Running out of room still returns kZvOk, so the caller learns of it only from *written. Two
    // U+20AC with a capacity of 4 give 3 bytes.
    if (n + len > dstcap) break;  // never split a sequence
    std::memcpy(out + n, seq, static_cast<size_t>(len));
    n += len;
    // The loop's own increment passes the first unit; this adds the low surrogate of a pair.
    i += used - 1;
  }
  if (written != nullptr) *written = n;
  return omb::kZvOk;
}

// UTF-8 -> UTF-16 (invalid bytes are taken as Latin-1).
ZvStatus toutf16(ZvTranscoder*, const void* src, int64_t srcbytes, void* dst, int64_t dstcap,
                 int64_t* written, uint64_t) {
  if ((src == nullptr && srcbytes > 0) || (dst == nullptr && dstcap > 0) || srcbytes < 0)
    return omb::kZvBadArgument;
  // The whole source is converted before the capacity is looked at, so the temporary string grows
  // with the source, not with dstcap.
  std::u16string text = hostutf16(std::string_view(static_cast<const char*>(src),
                                                   static_cast<size_t>(srcbytes)));
  auto* out = static_cast<char16_t*>(dst);
  // Capacity comes in bytes but is counted in units here; 7 bytes hold 3 units.
  int64_t room = dstcap / 2;
  int64_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    bool pair = text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size();
    int64_t len = pair ? 2 : 1;
    if (n + len > room) break;  // never split a surrogate pair
    out[n++] = text[i];
    if (pair) out[n++] = text[++i];
  }
  if (written != nullptr) *written = 2 * n;
  return omb::kZvOk;
}

TranscoderImpl* newtranscoder(bool utf8) {
  auto* t = new (std::nothrow) TranscoderImpl;
  if (t == nullptr) return nullptr;
  t->pub.head.kind = kKindTranscoder;
  t->pub.head.hostdata = t;
  t->pub.release = transrelease;
  t->pub.convert = utf8 ? toutf8 : toutf16;
  t->toutf8 = utf8;
  return t;
}

// An exact, case-sensitive comparison. A null a matches nothing, and b must end in a zero unit.
bool sametext(const char16_t* a, int64_t len, const char16_t* b) {
  if (a == nullptr) return false;
  std::u16string_view x(a, static_cast<size_t>(hostwlen(a, len)));
  return x == std::u16string_view(b);
}

ZvStatus charnewtranscoder(ZvCharServices*, const char16_t* name, int64_t namelen,
                           const char16_t* family, int64_t familylen, ZvTranscoder** out) {
  if (out == nullptr) return omb::kZvBadArgument;
  *out = nullptr;
  if (!sametext(name, namelen, u"ZVChar") || !sametext(family, familylen, u"XUR"))
    return omb::kZvNotFound;
  TranscoderImpl* t = newtranscoder(true);
  if (t == nullptr) return omb::kZvOutOfMemory;
  *out = &t->pub;
  return omb::kZvOk;
}

// ---- locales -----------------------------------------------------------------

struct LocaleImpl {
  ZvLocale pub{};
  omb::ZvLocaleEnv env{};
  bool permanent = false;  // the default context is never freed
};

// Releases the locale's transcoder before the record that holds the pointer to it. For a permanent
// locale it does nothing and reports success, so callers need not tell the two kinds apart.
ZvStatus localerelease(ZvLocale* l) {
  if (l == nullptr) return omb::kZvBadArgument;
  auto* impl = static_cast<LocaleImpl*>(l->head.hostdata);
  if (!impl->permanent) {
    if (impl->pub.transcoder != nullptr) omb::zvrelease(impl->pub.transcoder);
    delete impl;
  }
  return omb::kZvOk;
}

LocaleImpl* newlocaleimpl(ZvHost* host) {
  auto* l = new (std::nothrow) LocaleImpl;
  if (l == nullptr) return nullptr;
  l->pub.head.kind = kKindLocale;
  l->pub.head.hostdata = l;
  l->pub.release = localerelease;
  l->env.host = host;
  // env points into the same record, so a LocaleImpl must stay at its address and must not be
  // copied.
  l->pub.env = &l->env;
  TranscoderImpl* t = newtranscoder(false);
  // Without memory for the transcoder the locale is still returned, with a null transcoder;
  // localerelease checks for that.
  l->pub.transcoder = t != nullptr ? &t->pub : nullptr;
  return l;
}

ZvHost* g_charhost = nullptr;

ZvLocale* charnewlocale(ZvCharServices*, const char16_t* name, int64_t len) {
  if (!sametext(name, len, u"en_US")) return nullptr;
  LocaleImpl* l = newlocaleimpl(g_charhost);
  return l != nullptr ? &l->pub : nullptr;
}

ZvStatus charrelease(ZvCharServices*) { return omb::kZvOk; }  // owned by the host

}  // namespace

ZvCharServices* hostcharservices(ZvHost* host) {
  // The initializer runs once, so the first caller's host is kept and the host of later calls is
  // ignored.
  static ZvCharServices* services = [host] {
    g_charhost = host;
    auto* s = new ZvCharServices{};
    s->head.kind = kKindChars;
    s->release = charrelease;
    s->upper = charupper;
    s->lower = charlower;
    s->newlocale = charnewlocale;
    s->newtranscoder = charnewtranscoder;
    s->cachedtranscoder = nullptr;  // the library makes its own through 125 and releases it
    return s;
  }();
  return services;
}

// Returns the address of one static word, the same on every call; the locale behind it is made for
// the first caller's host.
ZvLocale** hostdefaultcontextword(ZvHost* host) {
  static ZvLocale* word = [host] {
    LocaleImpl* l = newlocaleimpl(host);
    l->permanent = true;
    return &l->pub;
  }();
  return &word;
}

}  // namespace ombhost
