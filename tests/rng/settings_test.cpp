// Settings readers, the message gate, seeds and hashing.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fakehost.h"
#include "rng/core/common.h"
#include "rng/rng.h"

namespace omb {
namespace {

using testing::FakeHost;

// This is minus 2^53, the parser's answer for text that is not a whole number. A negative number
// too large to hold gives the same value, while a positive one stops at plus 2^53.
constexpr int64_t kNotANumber = -9007199254740992;
const char16_t kMessages[] = u"OSENV.OMBRIX_RNG_MESSAGES";
const char16_t kSeverity[] = u"OSENV.OMBRIX_RNG_SEVERITY";
const char16_t kNoteLimit[] = u"OSENV.OMBRIX_RNG_NOTE_LIMIT";
const char16_t kErrorLimit[] = u"OSENV.OMBRIX_RNG_ERROR_LIMIT";

TEST(Settings, ParseInt) {
  struct Case {
    const char16_t* text;
    int64_t expected;
  };
  // Blanks around the number, a plus sign, and a decimal point followed by nothing or only zeros
  // are accepted, so " +42. " gives 42. A fraction, an exponent, an inner blank or a lone sign
  // makes the whole text invalid; the 4 of "4 2" is not returned.
  const Case cases[] = {
      {u" +42. ", 42},          {u"-7", -7},       {u"99999999999999999999", 9007199254740992},
      {u"12.000", 12},          {u"0", 0},         {u"4 2", kNotANumber},
      {u"", kNotANumber},       {u"-", kNotANumber}, {u"1e3", kNotANumber},
      {u"12.5", kNotANumber},   {u"-99999999999999999999", kNotANumber}, {u"+", kNotANumber},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    EXPECT_EQ(zvnrparseint(c.text), c.expected);
  }
}

TEST(Settings, MessageGateLevels) {
  struct Case {
    const char16_t* messages;   // null: option absent
    const char16_t* severity;   // null: option absent
    int shownLevels[5];         // 1 when a message issued at level i is shown
    int levelShownForInfo;      // level at which a level-1 message goes out
  };
  // Where a level 1 message is hidden, the last column is not looked at. With ALL it goes out as
  // level 2. In the last row the severity option raises it to 3, which WARN lets through, while
  // level 2 stays hidden.
  const Case cases[] = {
      {nullptr, nullptr, {0, 0, 0, 0, 1}, 0},
      {u"note ", nullptr, {0, 0, 1, 1, 1}, 0},
      {u"NONE", nullptr, {0, 0, 0, 0, 0}, 0},
      {u"ALL", nullptr, {1, 1, 1, 1, 1}, 2},
      {u"WARN", u"WARN", {1, 1, 0, 1, 1}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.messages ? "with MESSAGES" : "defaults");
    FakeHost host;
    if (c.messages) host.options[kMessages] = std::u16string(c.messages);
    if (c.severity) host.options[kSeverity] = std::u16string(c.severity);
    for (int level = 0; level <= 4; ++level) {
      host.messages.clear();
      zvnrmsg(level, kZvnrMsgInstalled, "x");
      EXPECT_EQ(host.messages.size(), static_cast<size_t>(c.shownLevels[level])) << "level " << level;
      if (level == 1 && !host.messages.empty()) {
        EXPECT_EQ(host.messages[0].level, c.levelShownForInfo);
      }
    }
  }
}

TEST(Settings, UnknownKeywordIsReportedOnceAndCleared) {
  FakeHost host;
  host.options[kMessages] = std::u16string(u"loud");
  // This first message makes the gate read the option. The gate reports the word in upper case,
  // stores an empty text in its place and still shows level 4, so the second call finds nothing
  // left to report.
  zvnrmsg(4, kZvnrMsgStreamValue, 1.5, 7ull, "MT32");
  EXPECT_EQ(host.with(kZvnrMsgBadKeyword).size(), 1u);
  EXPECT_NE(host.with(kZvnrMsgBadKeyword)[0].text.find("LOUD"), std::string::npos);
  EXPECT_EQ(std::get<std::u16string>(host.options[kMessages]), u"");
  EXPECT_EQ(host.with(kZvnrMsgStreamValue).size(), 1u);  // errors still shown
  zvnrmsg(4, kZvnrMsgStreamValue, 1.5, 7ull, "MT32");
  EXPECT_EQ(host.with(kZvnrMsgBadKeyword).size(), 1u);
}

TEST(Settings, NoteLimitCountsDown) {
  FakeHost host;
  host.options[kMessages] = std::u16string(u"NOTE");
  host.options[kNoteLimit] = int64_t{3};
  // The limit goes from 3 to 2, 1 and 0 over the first three notes, and the step to 0 is announced
  // before the third note goes out. The fourth call moves it to -1, where it stays, so -1 means
  // used up.
  for (int i = 0; i < 6; ++i) zvnrmsg(2, kZvnrMsgSeedNote, "gen");
  EXPECT_EQ(host.with(kZvnrMsgSeedNote).size(), 3u);
  ASSERT_EQ(host.with(kZvnrMsgLimitReached).size(), 1u);
  EXPECT_EQ(host.numbers()[2], kZvnrMsgLimitReached);  // counted down by the third note
  EXPECT_EQ(std::get<int64_t>(host.options[kNoteLimit]), -1);
}

TEST(Settings, LimitAbsentStartsAtTheDefault) {
  FakeHost host;
  EXPECT_EQ(zvnrlimit(kErrorLimit, -1, 100), 100);
  EXPECT_EQ(zvnrlimit(kErrorLimit, -1, 100), 99);
  EXPECT_EQ(std::get<int64_t>(host.options[kErrorLimit]), 99);
  host.options[kErrorLimit] = int64_t{1};
  EXPECT_EQ(zvnrlimit(kErrorLimit, -1, 100), 0);
  EXPECT_EQ(host.with(kZvnrMsgLimitReached).size(), 1u);
  EXPECT_EQ(zvnrlimit(kErrorLimit, -1, 100), -1);
  EXPECT_EQ(zvnrlimit(kErrorLimit, -1, 100), -1);
}

TEST(Settings, LimitHeldAsText) {
  struct Case {
    const char16_t* text;
    int32_t result;
    const char16_t* stored;
    size_t notANumber;
  };
  // Text that reads as a number is counted down at once, 12 to 11. Other text is reported,
  // replaced by the default of 100 and counted down in the same call, so the answer is 99, where
  // an absent option first gives 100.
  const Case cases[] = {{u" 12.000 ", 11, u"11", 0}, {u"12.5", 99, u"99", 1}, {u"abc", 99, u"99", 1}};
  for (const Case& c : cases) {
    FakeHost host;
    host.options[kErrorLimit] = std::u16string(c.text);
    EXPECT_EQ(zvnrlimit(kErrorLimit, -1, 100), c.result);
    EXPECT_EQ(std::get<std::u16string>(host.options[kErrorLimit]), c.stored);
    EXPECT_EQ(host.with(kZvnrMsgNotANumber).size(), c.notANumber);
  }
}

TEST(Settings, ReadersAndHostFailures) {
  FakeHost host;
  host.options[u"zvbug.RNGSEED"] = 42.0;
  host.options[u"OSENV.OMBRIX_RNG_METHOD"] = std::u16string(u"XOR1024 and then some");
  char16_t buffer[15];
  // A buffer of 15 holds 14 characters and the terminator, so longer text is cut and the result is
  // the length kept.
  EXPECT_EQ(zvnrtget(u"OSENV.OMBRIX_RNG_METHOD", -1, buffer, 15), 14);
  EXPECT_EQ(std::u16string(buffer), u"XOR1024 and th");
  EXPECT_EQ(zvnrtget(nullptr, -1, buffer, 15), 0);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(zvnrdget(u"zvbug.RNGSEED", 13, 1.0), 42.0);
  EXPECT_EQ(zvnrdget(u"zvbug.OTHER", -1, 1.5), 1.5);
  EXPECT_EQ(zvnrlget(u"zvbug.RNGSEED", -1, 5), 5);  // a double is not an integer nor text
  host.lines.clear();
  host.messages.clear();
  // From here the host fails each read with this status. The reader must still return the caller's
  // default, write one line naming the option and itself, and report the status as a message
  // number.
  host.failGet = 0x803fc999u;
  EXPECT_EQ(zvnrdget(u"zvbug.RNGSEED", 13, 2.5), 2.5);
  ASSERT_EQ(host.lines.size(), 1u);
  EXPECT_EQ(host.lines[0].first, 4);
  EXPECT_EQ(host.lines[0].second, "zvNameValueGet failed for zvbug.RNGSEED in zvnrdget");
  EXPECT_EQ(host.with(0x803fc999u).size(), 1u);
}

TEST(Settings, DebugTraceLines) {
  FakeHost host;
  host.options[u"OSENV.OMBRIX_RNG_DEBUG"] = int64_t{1};
  host.options[u"zvbug.RNGSEED"] = 42.0;
  host.options[kMessages] = std::u16string(u"warn ");
  zvnrdget(u"zvbug.RNGSEED", 13, 0.0);
  ASSERT_FALSE(host.lines.empty());
  EXPECT_EQ(host.lines.back().second, "zvnrdget(zvbug.RNGSEED)=                  42");
  EXPECT_EQ(host.lines.back().first, 1);
  host.lines.clear();
  // Keywords and results come in pairs, ended by the null pointer. The option is upper-cased and
  // loses its trailing blank before the comparison, so "warn " matches WARN. Two comparisons and
  // the result give the three lines.
  EXPECT_EQ(zvnrlook(kMessages, -1, 4, u"NOTE", 2, u"WARN", 3, static_cast<const char16_t*>(nullptr)), 3);
  ASSERT_EQ(host.lines.size(), 3u);
  EXPECT_EQ(host.lines[0].second, "zvnrlook(OSENV.OMBRIX_RNG_MESSAGES) 'WARN' != 'NOTE' 2");
  EXPECT_EQ(host.lines[1].second, "zvnrlook(OSENV.OMBRIX_RNG_MESSAGES) 'WARN' == 'WARN' 3");
  EXPECT_EQ(host.lines[2].second, "zvnrlook(OSENV.OMBRIX_RNG_MESSAGES)=3 'WARN'");
}

TEST(Seeds, SeedMap) {
  FakeHost host;
  struct Case {
    double seed;
    uint64_t limit;
    double expected;
  };
  // A whole number from 0 to the limit passes unchanged. Otherwise only the mantissa m, from 0.5
  // up to 1, counts: the result is floor((2m - 1) * (limit - 2) + 1). For 1.75, m is 0.875, and
  // 0.75 * 4294967293 + 1 gives 3221225470. 3.5 has the same mantissa and so the same seed.
  // Negative and missing seeds give 0, and a limit above 2^53 counts as 2^53.
  const Case cases[] = {
      {12345.0, 0xFFFFFFFFu, 12345.0},
      {12345.5, 0xFFFFFFFFu, 2177630207.0},
      {1099511627776.0, 0xFFFFFFFFu, 1.0},  // 2^40, mantissa 0.5
      {-3.0, 0xFFFFFFFFu, 0.0},
      {0.0, 0xFFFFFFFFu, 0.0},
      {1.75, 0xFFFFFFFFu, 3221225470.0},
      {3.5, 0xFFFFFFFFu, 3221225470.0},
      {0.75, UINT64_MAX, std::floor(0.5 * (9007199254740992.0 - 2) + 1)},
      {zvnr::missingValue(), 0xFFFFFFFFu, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    EXPECT_EQ(zvnrseedmap(c.seed, c.limit), c.expected);
  }
  EXPECT_TRUE(host.with(kZvnrMsgSeedMapRange).empty());
  EXPECT_EQ(zvnrseedmap(0.75, 1), 9223372036854775808.0);  // below 2: reported, returned all the same
  EXPECT_EQ(host.with(kZvnrMsgSeedMapRange).size(), 1u);
}

TEST(Seeds, DefaultSeeds) {
  {
    FakeHost host;
    host.options[u"zvbug.RNGSEED"] = 42.0;
    EXPECT_EQ(zvnrseed64(), 42u);
    EXPECT_EQ(zvnrseed31(), 42u);
    host.options[u"zvbug.RNGSEED"] = 4294967296.0;
    EXPECT_EQ(zvnrseed64(), 4294967296u);
    // The low 32 bits of 2^32 are all zero and give no usable seed. zvnrseed31 then makes one of
    // its own, which can only be checked for its range.
    uint32_t fallback = zvnrseed31();
    EXPECT_GE(fallback, 1u);
    EXPECT_LE(fallback, 0x7FFFFFFEu);
    host.options[u"zvbug.RNGSEED"] = -3.0;
    EXPECT_EQ(zvnrseed64(), UINT64_MAX - 2);
  }
  for (int hardware : {0, 1}) {
    FakeHost host;
    if (hardware == 1 && !zvnrrdrandok()) continue;
    host.rdrand = hardware;
    host.scriptedClock = true;
    host.clockValue = 1000.0;
    host.clockStep = 0.001;
    for (int i = 0; i < 50; ++i) {
      uint64_t s64 = zvnrseed64();
      EXPECT_LT(s64, 1ull << 53);
      EXPECT_NE(s64, 0u);
      uint32_t s31 = zvnrseed31();
      EXPECT_GE(s31, 1u);
      EXPECT_LE(s31, 0x7FFFFFFEu);
    }
  }
  FakeHost stopped;  // a clock that never ticks ends the wait
  stopped.rdrand = 0;
  stopped.scriptedClock = true;
  stopped.clockValue = 5.0;
  EXPECT_NE(zvnrseed31(), 0u);
}

TEST(Seeds, HashVectors) {
  EXPECT_EQ(zvnrmix64(2), 0x3ABF2A20650683E7ull);
  // Zero is a fixed point of both finalisers, so a chain of them started at 0 never leaves it.
  EXPECT_EQ(zvnrmix64(0), 0u);
  EXPECT_EQ(zvnrmix32(0), 0u);
  struct Case {
    const char* key;
    uint32_t seed, expected;
  };
  const Case cases[] = {{"The quick brown fox jumps over the lazy dog", 0, 0x2e4ff723u},
                        {"", 0, 0u},
                        {"", 1, 0x514e28b7u},
                        {"hello", 0, 0x248bfa47u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(zvnrmurmur32(c.key, static_cast<int32_t>(std::strlen(c.key)), c.seed), c.expected);
  }
  // Odd word counts pad with the finalised seed: {a} equals {a, mix64(seed)}.
  uint64_t one[1] = {77}, two[2] = {77, zvnrmix64(9)};
  EXPECT_EQ(zvnrmurmur64(one, 1, 9), zvnrmurmur64(two, 2, 9));
  uint64_t halves[2];
  zvnrmurmur128(two, 2, 9, halves);
  EXPECT_EQ(halves[0] ^ halves[1], zvnrmurmur64(two, 2, 9));
  EXPECT_NE(zvnrmurmur64(two, 2, 9), zvnrmurmur64(two, 2, 10));
}

TEST(Seeds, LegacyGenerator) {
  FakeHost host;
  uint32_t state = 1;
  EXPECT_EQ(zvnrranmcg(&state), 397204094.0 / 2147483647.0);
  EXPECT_EQ(state, 397204094u);
  // Independent modular arithmetic.
  for (uint32_t start : {1u, 12345u, 0x7FFFFFFEu, 0xFFFFFFFFu, 0x80000000u}) {
    // The last two starts exceed the modulus 2^31 - 1 and both leave remainder 1, so they must
    // give the same state as a start of 1.
    uint32_t s = start;
    zvnrranmcg(&s);
    EXPECT_EQ(s, static_cast<uint32_t>((static_cast<unsigned __int128>(start) * 397204094u) % 2147483647u));
  }
  // Normal deviates stay finite from states that are 0 modulo 2^31 - 1.
  for (uint32_t start : {0u, 2147483647u, 4294967294u}) {
    // Multiplication can never leave the state 0, and the logarithm of 0 is infinite, so the
    // normal generator has to step around such starts.
    uint32_t s = start;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(std::isfinite(zvnrranmcgnorm(&s))) << start;
  }
  uint32_t s = 1;
  double u1 = 397204094.0 / 2147483647.0, u2 = 2083249653.0 / 2147483647.0;
  EXPECT_DOUBLE_EQ(zvnrranmcgnorm(&s), std::cos(6.283185307179586 * u2) * std::sqrt(-2.0 * std::log(u1)));
  uint64_t slot = 4321 | (0xABCDull << 32);
  // Only the low 32 bits of the slot are the state; what stands above them stays out of the
  // product and is cleared.
  EXPECT_EQ(zvnrlehmer(&slot), (4321ull * 397204094u) % 2147483647u);
  EXPECT_EQ(slot >> 32, 0u);
  host.scriptedClock = true;
  host.clockValue = 0.0;
  host.clockStep = 0.25;  // reads 0, 0.25, ...: the first nonzero start is 25
  uint64_t zero = 0;
  // A zero slot asks for a start from the clock, taken as 100 times the reading. The reading 0 is
  // refused, and the next, 0.25, gives 25.
  EXPECT_EQ(zvnrlehmer(&zero), (25ull * 397204094u) % 2147483647u);
}

}  // namespace
}  // namespace omb
