// Character services: case mapping of one unit, the "en_US" locale, and the
// two transcoders stopping at their capacity without splitting a character.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testutil.h"

namespace {

using hosttest::host;

TEST(CharServices, CaseOfOneUnit) {
  omb::ZvCharServices* svc = host()->charservices;
  ASSERT_NE(svc, nullptr);
  struct Case {
    char16_t in, upper, lower;
  };
  // Pairs from the Unicode case tables.
  const Case cases[] = {
      {u'a', u'A', u'a'},       {u'A', u'A', u'a'},       {u'1', u'1', u'1'},
      {0x00E9, 0x00C9, 0x00E9}, {0x00C9, 0x00C9, 0x00E9}, {0x00FF, 0x0178, 0x00FF},
      {0x0178, 0x0178, 0x00FF}, {0x03B1, 0x0391, 0x03B1}, {0x0431, 0x0411, 0x0431},
      {0x0561, 0x0531, 0x0561}, {0xFF41, 0xFF21, 0xFF41}, {0xD800, 0xD800, 0xD800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.in));
    EXPECT_EQ(static_cast<int>(omb::zvcharupper(svc, c.in)), static_cast<int>(c.upper));
    EXPECT_EQ(static_cast<int>(omb::zvcharlower(svc, c.in)), static_cast<int>(c.lower));
  }
  EXPECT_EQ(svc->cachedtranscoder, nullptr);
}

TEST(CharServices, LocaleAndTranscoderByName) {
  omb::ZvCharServices* svc = host()->charservices;
  EXPECT_EQ(omb::zvnewlocale(svc, u"fr_FR", 5), nullptr);
  omb::ZvLocale* locale = omb::zvnewlocale(svc, u"en_USxx", 5);  // the length counts
  ASSERT_NE(locale, nullptr);
  EXPECT_EQ(omb::zvlocalehost(locale), host());
  EXPECT_EQ(omb::zvrelease(locale), omb::kZvOk);

  omb::ZvTranscoder* t = reinterpret_cast<omb::ZvTranscoder*>(1);
  EXPECT_EQ(omb::zvnewtranscoder(svc, u"Other", 5, u"XUR", 3, &t), omb::kZvNotFound);
  EXPECT_EQ(t, nullptr);
  ASSERT_EQ(omb::zvnewtranscoder(svc, u"ZVChar", 6, u"XUR", 3, &t), omb::kZvOk);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(omb::zvrelease(t), omb::kZvOk);
}

// UTF-16 -> UTF-8 at every capacity: the bytes written are the longest whole
// prefix of the encoding that fits.  The oracle is the compiler's own UTF-8.
TEST(Transcoder, Utf16ToUtf8StopsAtCapacityWithoutSplitting) {
  omb::ZvTranscoder* t = nullptr;
  ASSERT_EQ(omb::zvnewtranscoder(host()->charservices, u"ZVChar", 6, u"XUR", 3, &t), omb::kZvOk);
  const std::u16string text = u"a\u00e9\u20ac\U0001F600z";  // 1, 2, 3, 4, 1 bytes
  const std::u8string utf8 = u8"a\u00e9\u20ac\U0001F600z";
  const int64_t boundaries[] = {0, 1, 3, 6, 10, 11};
  for (int64_t cap = 0; cap <= 12; ++cap) {
    SCOPED_TRACE(cap);
    unsigned char out[16];
    std::memset(out, 0xEE, sizeof out);
    int64_t written = -1;
    ASSERT_EQ(omb::zvtranscode(t, text.data(), static_cast<int64_t>(2 * text.size()), out, cap, &written),
              omb::kZvOk);
    int64_t expected = 0;
    for (int64_t b : boundaries)
      if (b <= cap) expected = b;
    EXPECT_EQ(written, expected);
    EXPECT_EQ(std::memcmp(out, utf8.data(), static_cast<size_t>(written)), 0);
    EXPECT_EQ(out[written], 0xEE);  // nothing past what was written
  }
  // A lone surrogate becomes the replacement character.
  const char16_t lone[] = {0xD800, u'x'};
  unsigned char out[8];
  int64_t written = 0;
  ASSERT_EQ(omb::zvtranscode(t, lone, 4, out, 8, &written), omb::kZvOk);
  ASSERT_EQ(written, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "\xEF\xBF\xBDx");
  omb::zvrelease(t);
}

// The default context (entry 35) is a locale whose word 12 converts UTF-8 to
// UTF-16; a surrogate pair is never split at the capacity.
TEST(Transcoder, DefaultContextUtf8ToUtf16) {
  ASSERT_NE(host()->defaultcontext, nullptr);
  omb::ZvLocale* context = *host()->defaultcontext;
  ASSERT_NE(context, nullptr);
  omb::ZvTranscoder* t = context->transcoder;
  ASSERT_NE(t, nullptr);
  const std::string src = "R\xC3\xA9g\xF0\x9F\x98\x80";  // R, é, g, U+1F600
  const std::u16string full = u"R\u00e9g\U0001F600";
  struct Case {
    int64_t capbytes;
    int64_t written;
  };
  const Case cases[] = {{0, 0}, {2, 2}, {5, 4}, {6, 6}, {8, 6}, {9, 6}, {10, 10}, {64, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capbytes);
    char16_t out[32];
    int64_t written = -1;
    ASSERT_EQ(omb::zvtranscode(t, src.data(), static_cast<int64_t>(src.size()), out, c.capbytes, &written),
              omb::kZvOk);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(std::u16string(out, static_cast<size_t>(written / 2)), full.substr(0, static_cast<size_t>(written / 2)));
  }
  EXPECT_EQ(omb::zvrelease(context), omb::kZvOk);  // the default context survives a release
  EXPECT_EQ(*host()->defaultcontext, context);
  EXPECT_NE(context->transcoder, nullptr);
}

}  // namespace
