// The printf-style formatter behind ZvMessages methods 4-7 and host entries
// 231/234: directives, missing values, and lengths beyond the capacity.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "testutil.h"

namespace {

using hosttest::host;

// Copies the representation with memcpy, so the NaN payload reaches the formatter unchanged. The
// patterns passed in have every exponent bit set, so no decimal literal could write them.
double bitsdouble(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Formats through the default message object into a roomy buffer.
std::u16string F(const char16_t* fmt, ...) {
  char16_t buf[512];
  // Starting at -1 makes a formatter that returns without storing a length fail the check below.
  int64_t outlen = -1;
  va_list ap;
  va_start(ap, fmt);
  omb::ZvMessages* m = host()->defaultmessages;
  // Template length 0 here means the template runs to its terminator, while a positive length cuts
  // it, as TemplateLengthLimitsTheTemplate checks. The text must stay under 512 units, since
  // outlen is the full length needed and indexes buf below.
  omb::ZvStatus s = omb::zvvmsgformat(m, fmt, 0, buf, 512, &outlen, ap);
  va_end(ap);
  EXPECT_EQ(s, omb::kZvOk);
  EXPECT_GE(outlen, 0);
  EXPECT_EQ(buf[outlen], u'\0');
  return std::u16string(buf, static_cast<size_t>(outlen));
}

struct Case {
  const char* name;
  // A closure, so that each row keeps the exact variadic argument types of its own call and the
  // formatting runs inside the loop, under that row's trace.
  std::function<std::u16string()> run;
  std::u16string expected;
};

TEST(Format, DirectivesUsedByTheLibrary) {
  // Its address goes to %n. After "ab" the standard directive would store 2, so a value still at
  // -5 at the end shows that nothing was written.
  int untouched = -5;
  // A word choice takes no argument: it looks back at the last integer printed. The value 1 picks
  // the first word, 0, 3 and 4 pick the second, and so does having no integer before it.
  // Directives that can't be read are copied as text and leave the arguments in place, so the %d
  // after them still gets its own value.
  const Case cases[] = {
      {"d", [] { return F(u"%d", 42); }, u"42"},
      {"i negative", [] { return F(u"%i", -7); }, u"-7"},
      {"3i", [] { return F(u"%3i", 5); }, u"  5"},
      {"5i", [] { return F(u"%5i", -12); }, u"  -12"},
      {"7i", [] { return F(u"%7i", 0); }, u"      0"},
      {"li 64-bit", [] { return F(u"%li", 1L << 40); }, u"1099511627776"},
      {"6li", [] { return F(u"%6li", 12L); }, u"    12"},
      {"lli", [] { return F(u"%lli", -1LL); }, u"-1"},
      {"left", [] { return F(u"%-4d|", 3); }, u"3   |"},
      {"zero pad", [] { return F(u"%05d", 42); }, u"00042"},
      {"hex message number", [] { return F(u"0x%08x", 0x863fc801u); }, u"0x863fc801"},
      {"g", [] { return F(u"%g", 0.5); }, u"0.5"},
      {"20g", [] { return F(u"%20g", 1e10); }, u"               1e+10"},
      {"5.2g", [] { return F(u"%5.2g", 3.14159); }, u"  3.1"},
      {"8.4g", [] { return F(u"%8.4g", 2.0 / 3.0); }, u"  0.6667"},
      {"s utf16", [] { return F(u"%s", u"abc"); }, u"abc"},
      {"hs 8-bit", [] { return F(u"%hs", "abc"); }, u"abc"},
      {"hs utf-8", [] { return F(u"%hs", "caf\xC3\xA9"); }, u"caf\u00e9"},
      {"6hs", [] { return F(u"%6hs", "ab"); }, u"    ab"},
      {".8hs", [] { return F(u"%.8hs", "abcdefghij"); }, u"abcdefgh"},
      {".8hS", [] { return F(u"%.8hS", "abcdefghij"); }, u"abcdefgh"},
      {".*hs not terminated", [] { const char t[3] = {'x', 'y', 'z'}; return F(u"%.*hs", 2, t); }, u"xy"},
      {".*S utf16", [] { return F(u"%.*S", 2, u"xyz"); }, u"xy"},
      {"null text", [] { return F(u"%s", static_cast<const char16_t*>(nullptr)); }, u"(null)"},
      {"c", [] { return F(u"%c", 'A'); }, u"A"},
      {"percent", [] { return F(u"100%%"); }, u"100%"},
      {"n stores nothing", [&] { return F(u"%s%n|", u"ab", &untouched); }, u"ab|"},
      {"unknown directive kept, no argument taken", [] { return F(u"%q %d", 7); }, u"%q 7"},
      {"word for one", [] { return F(u"%d %{task|tasks}", 1); }, u"1 task"},
      {"word for many", [] { return F(u"%d %{task|tasks}", 4); }, u"4 tasks"},
      {"word for none", [] { return F(u"%u %{row|rows} and %d", 0u, 1); }, u"0 rows and 1"},
      {"word follows the last integer", [] { return F(u"%d of %d %{was|were}", 1, 3); }, u"1 of 3 were"},
      {"word before any integer", [] { return F(u"%{one|other}"); }, u"other"},
      {"unclosed word choice kept", [] { return F(u"%{a|b %d", 2); }, u"%{a|b 2"},
      {"several inserts in order", [] { return F(u"%s failed for %.*S in %hs", u"get", 3, u"abcdef", "rdr"); },
       u"get failed for abc in rdr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hosttest::utf8(c.run()), hosttest::utf8(c.expected));
  }
  EXPECT_EQ(untouched, -5);
}

TEST(Format, MissingValuesPrintByTheirKind) {
  // All these patterns are NaNs, and the third byte from the top selects the text. For the letters
  // it is the complement of the ASCII code: 0xBE gives 0x41, "A", and 0xA5 gives 0x5A, "Z". Width
  // still pads the result, but precision must not cut it.
  const Case cases[] = {
      {"standard", [] { return F(u"%g", bitsdouble(0xFFFFD10000000000ull)); }, u"."},
      {"underscore", [] { return F(u"%g", bitsdouble(0xFFFFD20000000000ull)); }, u"._"},
      {"A", [] { return F(u"%g", bitsdouble(0xFFFFBE0000000000ull)); }, u".A"},
      {"B", [] { return F(u"%g", bitsdouble(0xFFFFBD0000000000ull)); }, u".B"},
      {"Z", [] { return F(u"%g", bitsdouble(0xFFFFA50000000000ull)); }, u".Z"},
      {"low bits set still missing", [] { return F(u"%g", bitsdouble(0xFFFFD1000000ABCDull)); }, u"."},
      {"width", [] { return F(u"%5g", bitsdouble(0xFFFFD10000000000ull)); }, u"    ."},
      {"width left", [] { return F(u"%-4g|", bitsdouble(0xFFFFBD0000000000ull)); }, u".B  |"},
      {"precision ignored", [] { return F(u"%8.4g", bitsdouble(0xFFFFD20000000000ull)); }, u"      ._"},
      {"ordinary value next to it", [] { return F(u"%g %g", bitsdouble(0xFFFFD10000000000ull), 1.5); }, u". 1.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hosttest::utf8(c.run()), hosttest::utf8(c.expected));
  }
}

// The out length is the length the whole text needs, whatever the capacity;
// nothing is written past the capacity, and the terminator only when it fits.
TEST(Format, OutLengthBeyondCapacity) {
  struct CapCase {
    int64_t cap;
    bool terminated;
  };
  // Ten characters plus a terminator need 11 units. At capacity 10 the whole text is stored
  // without a terminator; 11 is the first capacity that gets one.
  const CapCase cases[] = {{0, false}, {1, false}, {4, false}, {9, false}, {10, false}, {11, true}, {40, true}};
  const std::u16string whole = u"abcdefghij";
  for (const CapCase& c : cases) {
    SCOPED_TRACE(c.cap);
    char16_t buf[48];
    // The filler marks units that were never written. The buffer is larger than the biggest
    // capacity, 40, so a write past any capacity in the table still lands inside it and is seen.
    std::fill(std::begin(buf), std::end(buf), u'#');
    int64_t outlen = -1;
    ASSERT_EQ(hosttest::msgformat(host()->defaultmessages, u"%s%s", 0, buf, c.cap, &outlen, u"abcde", u"fghij"),
              omb::kZvOk);
    EXPECT_EQ(outlen, 10);
    // Capacity 4 must hold "abcd", cut inside the first insert; capacity 9 is cut inside the
    // second.
    int64_t stored = std::min<int64_t>(c.cap, 10);
    EXPECT_EQ(std::u16string(buf, static_cast<size_t>(stored)), whole.substr(0, static_cast<size_t>(stored)));
    if (c.terminated) {
      EXPECT_EQ(buf[10], u'\0');
    }
    // Checks from the first unit that must be untouched: index 4 for capacity 4, index 11 for
    // capacity 11, just after the terminator.
    for (int64_t k = std::max<int64_t>(c.cap, c.terminated ? 11 : 0); k < 48; ++k) ASSERT_EQ(buf[k], u'#') << k;
  }
}

TEST(Format, TemplateLengthLimitsTheTemplate) {
  char16_t buf[16];
  int64_t outlen = 0;
  // Length 3 ends the template before %d, so the argument 9 is never printed.
  ASSERT_EQ(hosttest::msgformat(host()->defaultmessages, u"abc%d", 3, buf, 16, &outlen, 9), omb::kZvOk);
  EXPECT_EQ(std::u16string(buf, static_cast<size_t>(outlen)), u"abc");
}

TEST(Format, HostEntryFormatsUnderALocale) {
  omb::ZvLocale* locale = omb::zvnewlocale(host()->charservices, u"en_US", 5);
  ASSERT_NE(locale, nullptr);
  ASSERT_EQ(omb::zvlocalehost(locale), host());
  // The context carries the locale pointer, so the locale is released only after the last call
  // that uses ctx.
  omb::ZvFormatContext ctx{locale, 0};
  char16_t buf[8];
  int64_t outlen = 0;
  ASSERT_EQ(hosttest::hostformat(&ctx, u"%s=%5.2g", buf, 8, &outlen, u"rho", 0.25), omb::kZvOk);
  EXPECT_EQ(outlen, 9);  // "rho= 0.25" needs 9, 8 fit
  // Built with an explicit length because the cut text has no terminator in the buffer.
  EXPECT_EQ(std::u16string(buf, 8), u"rho= 0.2");
  omb::zvrelease(locale);
}

}  // namespace
