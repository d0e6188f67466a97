/*
 * Checks the text helpers against tables of inputs and expected results: case mapping, comparison,
 * trimming, searching, filling and list appending. Most tests use a fixture that clears the
 * library's host first, so upper-casing runs on the library's own tables. One test installs a
 * recording TestHost to see which units are handed over, and clears it again before that host is
 * destroyed. Exact results are compared, so -1 and 1 are part of what is tested and not just the
 * sign.
 */
#include "frame/frame.h"
#include "testhost.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

namespace omb {
namespace {

// Calls the mapping directly, in contrast to ombwupper, which may hand units to the host's
// services.
char16_t upper_lib(char16_t c) { return ombcasemap(c, OmbCaseDirection::kUpper); }
char16_t lower_lib(char16_t c) { return ombcasemap(c, OmbCaseDirection::kLower); }

// Host-less fixture: no host table, so upper-casing uses the library's tables only.
class TextNoHost : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so a host set by an earlier test does not carry over.
  void SetUp() override { ombsethost(nullptr); }
};

TEST_F(TextNoHost, CaseBlindByteCompare) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    int32_t n;
    int expected;
  };
  // Bytes compare unsigned after folding to upper case. 0xE9 is 233 and sorts above 'Z' (90); as a
  // signed char it would be -23 and sort below. Folding to lower case would turn the underscore
  // case round, since 0x5F is below 'a' (0x61).
  const Case cases[] = {
      {"abc < ABD", "abc", "ABD", 3, -1},
      {"ab == AB", "ab", "AB", 2, 0},
      {"zero length, null texts", nullptr, nullptr, 0, 0},
      {"null text, one byte", nullptr, "A", 1, -1},
      {"negative length", "a", "a", -1, -1},
      {"0xE9 above Z", "\xE9", "Z", 1, 1},
      {"Z below 0xE9", "z", "\xE9", 1, -1},
      {"no stop at a zero byte", "a\0b", "A\0c", 3, -1},
      {"only n bytes compared", "abX", "ABY", 2, 0},
      {"underscore vs letter, not folded", "_", "a", 1, 1},  // 0x5F > 'A'
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ombcasecmp(c.a, c.b, c.n), c.expected);
  }
}

TEST_F(TextNoHost, UpperCaseWithoutHostServices) {
  struct Case {
    const char* name;
    char16_t in;
    char16_t out;
  };
  // Most of these pairs do not follow the ASCII distance of 32, and some units stay as they are
  // although they are lower case, such as the dotless i and the micro sign. 0x1F7C plus 126 is
  // 0x1FFA.
  const Case cases[] = {
      {"a", 0x0061, 0x0041},        {"y diaeresis", 0x00FF, 0x0178}, {"long s (pair)", 0x017F, 0x0053},
      {"dotless i", 0x0131, 0x0131}, {"micro sign", 0x00B5, 0x00B5},  {"e acute", 0x00E9, 0x00C9},
      {"dz digraph", 0x01C6, 0x01C4}, {"titlecase Dz", 0x01C5, 0x01C4}, {"open o (pair)", 0x0254, 0x0186},
      {"greek omicron tonos", 0x03CC, 0x038C}, {"greek 1F78 (pair)", 0x1F78, 0x1FF8},
      {"greek 1F7C +126", 0x1F7C, 0x1FFA}, {"circled a", 0x24D0, 0x24B6}, {"fullwidth a", 0xFF41, 0xFF21},
      {"roman numeral small i", 0x2170, 0x2160}, {"already upper", 0x0041, 0x0041},
      {"unmapped block", 0x4E00, 0x4E00}, {"final sigma unchanged", 0x03C2, 0x03C2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string text(1, c.in);
    ombwupper(text.data(), 1);
    EXPECT_EQ(static_cast<uint32_t>(text[0]), static_cast<uint32_t>(c.out));
    // The single-unit function must agree with the in-place one on the same input.
    EXPECT_EQ(static_cast<uint32_t>(ombwupperchar(c.in)), static_cast<uint32_t>(c.out));
  }
}

TEST_F(TextNoHost, LowerCaseTable) {
  struct Case {
    const char* name;
    char16_t in;
    char16_t out;
  };
  // Where several units share one upper-case form, the table fixes which one comes back: 0x01C4
  // gives 0x01C6 and not the titlecase 0x01C5.
  const Case cases[] = {
      {"A", 0x0041, 0x0061},
      {"Y diaeresis", 0x0178, 0x00FF},
      {"DZ to dz, not to Dz", 0x01C4, 0x01C6},
      {"titlecase Dz to dz", 0x01C5, 0x01C6},
      {"S not to long s", 0x0053, 0x0073},
      {"greek beta not to curled beta", 0x0392, 0x03B2},
      {"pair 0181", 0x0181, 0x0253},
      {"pair 1FF8", 0x1FF8, 0x1F78},
      {"georgian", 0x10A0, 0x10D0},
      {"coptic 03DA", 0x03DA, 0x03DB},
      {"dotted capital I unchanged", 0x0130, 0x0130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<uint32_t>(lower_lib(c.in)), static_cast<uint32_t>(c.out));
  }
}

// Every upper-case mapping that the lower-case direction reverses comes back.
TEST_F(TextNoHost, LowerReversesUpperOverEveryUnit) {
  // Units whose upper case leads back to a different unit. 0x017F goes up to 0x0053, and that
  // comes down to 0x0073.
  const std::vector<char16_t> not_reversed = {0x017F, 0x01C5, 0x01C8, 0x01CB, 0x01F2, 0x03D0,
                                              0x03D1, 0x03D5, 0x03D6, 0x03F0, 0x03F1};
  int mapped = 0;
  // The counter is 32 bits wide because a char16_t would wrap from 65535 to 0 and the loop would
  // not end.
  for (uint32_t unit = 0; unit < 65536; ++unit) {
    const auto c = static_cast<char16_t>(unit);
    const char16_t up = upper_lib(c);
    if (up == c) continue;
    ++mapped;
    if (std::find(not_reversed.begin(), not_reversed.end(), c) != not_reversed.end()) continue;
    ASSERT_EQ(static_cast<uint32_t>(lower_lib(up)), unit) << std::hex << "unit 0x" << unit;
  }
  // Guards against a test that passes without checking: if the mapping returned its input
  // unchanged, the loop would skip all units.
  EXPECT_GT(mapped, 600);
}

// Independent oracle: the C library's Unicode case mapping agrees on the
// ranges whose mapping has been stable across Unicode versions.
TEST_F(TextNoHost, UpperAgreesWithCLibraryOnStableRanges) {
  const char* previous = std::setlocale(LC_CTYPE, nullptr);
  // Copied into a string because a later setlocale call may overwrite the text that the returned
  // pointer addresses.
  std::string saved = previous != nullptr ? previous : "C";
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  struct Range {
    uint32_t first, last;
  };
  // The gaps are deliberate: 0x00B5 and 0x03C2 are left out because the library keeps them
  // unchanged, as the upper-case table above expects, while Unicode gives both an upper case.
  const Range ranges[] = {{0x0000, 0x00B4}, {0x00B6, 0x00FF}, {0x0391, 0x03A9}, {0x03B1, 0x03C1},
                          {0x03C3, 0x03C9}, {0x0400, 0x044F}, {0x0451, 0x045C},
                          {0x045E, 0x045F}, {0x0531, 0x0586}, {0x1E00, 0x1E95},
                          {0xFF01, 0xFF5E}};
  for (const Range& r : ranges) {
    for (uint32_t unit = r.first; unit <= r.last; ++unit) {
      ASSERT_EQ(static_cast<uint32_t>(upper_lib(static_cast<char16_t>(unit))),
                static_cast<uint32_t>(std::towupper(static_cast<wint_t>(unit))))
          << std::hex << "unit 0x" << unit;
    }
  }
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  std::setlocale(LC_CTYPE, saved.c_str());
}

TEST_F(TextNoHost, EqualNoCase) {
  struct Case {
    const char* name;
    std::u16string a;
    std::u16string b;
    int expected;
  };
  // The results fit a comparison of lower-case forms. 0x01C4 and 0x01C5 both come down to 0x01C6
  // and are equal, while 0x017F has no other lower case and differs from 's'. Comparing upper-case
  // forms would make that last pair equal.
  const Case cases[] = {
      {"ABC abc", u"ABC", u"abc", 1},
      {"dotted I vs i", std::u16string(1, 0x0130), u"i", 0},
      {"different lengths", u"ab", u"abc", 0},
      {"two empty texts", u"", u"", 1},
      {"greek", u"\u0391\u0392", u"\u03B1\u03B2", 1},
      {"DZ vs Dz", std::u16string(1, 0x01C4), std::u16string(1, 0x01C5), 1},
      {"long s vs s: not equal", std::u16string(1, 0x017F), u"s", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ombwequalnocase(c.a.data(), static_cast<int64_t>(c.a.size()), c.b.data(),
                              static_cast<int64_t>(c.b.size())),
              c.expected);
  }
}

// With the host's character services, units above 127 go to them (one call
// each) and ASCII still goes through the library's table.
TEST(TextWithHost, UpperHandsUnitsAbove127ToHost) {
  test::TestHost host;
  ombsethost(host.table());
  std::u16string text = u"a\u00E9z\u0131";
  ombwupper(text.data(), static_cast<int64_t>(text.size()));
  // The host's upper case turns any unit into '#', so a '#' marks a unit that went to the host.
  // 0x0131 is handed over too, although the library's own table would leave it unchanged.
  EXPECT_EQ(text, u"A#Z#");
  const std::vector<char16_t> calls = host.upper_calls();
  EXPECT_EQ(calls, (std::vector<char16_t>{0x00E9, 0x0131}));
  // Equality without case never asks the host.
  EXPECT_EQ(ombwequalnocase(u"\u00E9", 1, u"\u00C9", 1), 1);
  // Still the two calls made by ombwupper above.
  EXPECT_EQ(host.upper_calls().size(), 2u);
  // The library must let go of the table before `host` is destroyed at the end of the scope.
  ombsethost(nullptr);
}

TEST_F(TextNoHost, LengthsAndSearches) {
  EXPECT_EQ(ombstrlen(nullptr), 0);
  EXPECT_EQ(ombstrlen("abcd"), 4);
  EXPECT_EQ(ombwcslen(nullptr), 0);
  EXPECT_EQ(ombwcslen(u"abc"), 3);

  struct TrimCase {
    const char* name;
    const char* text;
    int32_t length;
    int32_t expected;
  };
  // A length of -1 means up to the terminator. With an explicit length the rest is not looked at:
  // of "ab  cd" with length 4 only "ab  " counts, giving 2.
  const TrimCase trims[] = {
      {"two letters two blanks, to terminator", "ab  ", -1, 2},
      {"three blanks", "   ", 3, 0},
      {"tab is not trimmed", "a\t", 2, 2},
      {"explicit length inside text", "ab  cd", 4, 2},
      {"null", nullptr, 5, 0},
  };
  for (const TrimCase& c : trims) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ombtrimlen(c.text, c.length), c.expected);
  }

  // Has no terminator, so the searches must keep to the count they are given. 'y' occurs twice and
  // the first position, 1, is expected.
  const char bytes[] = {'x', 'y', 'z', 'y'};
  EXPECT_EQ(ombfindbyte(bytes, 4, 'y'), 1);
  EXPECT_EQ(ombfindbyte(bytes, 4, 'q'), -1);
  EXPECT_EQ(ombfindbyte(bytes, 0, 'x'), -1);
  EXPECT_EQ(ombfindbyte(nullptr, 4, 'x'), -1);
  EXPECT_EQ(ombmemindex(bytes, 4, 'z'), 2);
  EXPECT_EQ(ombmemindex(bytes, 0, 'x'), -1);
  EXPECT_EQ(ombbytesall('a', "aaa", 3), 1);
  EXPECT_EQ(ombbytesall('a', "aab", 3), 0);
  // With zero bytes to check the answer is 1, even though the text does not match.
  EXPECT_EQ(ombbytesall('a', "b", 0), 1);
}

TEST_F(TextNoHost, PointerIndexFindsFirst) {
  // The values play no part; the items just supply distinct addresses.
  int items[6] = {};
  void* slots[6] = {&items[0], &items[1], &items[2], &items[3], &items[4], &items[2]};
  slots[5] = &items[2];  // the value at positions 2 and 5
  OmbPtrList list{6, slots};
  EXPECT_EQ(ombptrindex(&items[2], &list), 2);
  EXPECT_EQ(ombptrindex(&items[4], &list), 4);
  int other = 0;
  EXPECT_EQ(ombptrindex(&other, &list), -1);
  // A list with no slots and a null list both count as not found.
  OmbPtrList empty{0, nullptr};
  EXPECT_EQ(ombptrindex(&items[0], &empty), -1);
  EXPECT_EQ(ombptrindex(&items[0], nullptr), -1);
}

TEST_F(TextNoHost, StrPutCopiesOnlyTheRoomLeft) {
  struct Case {
    const char* name;
    int offset;
    int32_t capacity;
    const char* text;
    std::string expected;  // buffer contents after the call (8 bytes)
    int advanced;
  };
  // Capacity is counted from the start of the buffer, not from the write position: offset 5 with
  // capacity 8 leaves room for 3 bytes, so "abcdef" is cut to "abc".
  const Case cases[] = {
      {"fits", 0, 8, "abc", "abc.....", 3},
      {"less room than text, no terminator", 5, 8, "abcdef", ".....abc", 3},
      {"no room", 8, 8, "abc", "........", 0},
      {"empty text", 2, 8, "", "........", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Eight bytes of room plus a terminator. The ninth byte lies past the largest capacity used,
    // and the check of buffer[8] below shows a write beyond it.
    char buffer[9] = "........";
    char* end = ombstrput(buffer, buffer + c.offset, c.text, c.capacity);
    EXPECT_EQ(std::string(buffer, 8), c.expected);
    // The returned pointer stands just after the last byte copied, so calls can be chained.
    EXPECT_EQ(end - (buffer + c.offset), c.advanced);
    EXPECT_EQ(buffer[8], 0);
  }
}

TEST_F(TextNoHost, FillUpperAndAppend) {
  char16_t units[4] = {1, 1, 1, 1};
  // Fills 3 of 4 units; the last one keeps its 1 and would show a fill that runs on.
  ombwfill(units, u'x', 3);
  EXPECT_EQ(std::u16string(units, 4), std::u16string(u"xxx\u0001"));

  // '`' and '{' are the neighbours of 'a' and 'z' in ASCII, so a range check that is off by one
  // would change them. The byte 0xE9 must stay as it is.
  char bytes[] = "az{AZ`\xE9";
  ombupper8(bytes, 7);
  EXPECT_STREQ(bytes, "AZ{AZ`\xE9");

  struct Node {
    int value;
    Node* next;
  };
  Node nodes[3] = {{1, nullptr}, {2, nullptr}, {3, nullptr}};
  void* head = nullptr;
  void* tail = nullptr;
  // The list code does not know the node type and finds the link by its byte offset. A null head
  // and tail stand for the empty list, and the first append sets both.
  for (Node& n : nodes) ombappend(&n, static_cast<int32_t>(offsetof(Node, next)), &head, &tail);
  EXPECT_EQ(head, &nodes[0]);
  EXPECT_EQ(tail, &nodes[2]);
  EXPECT_EQ(nodes[0].next, &nodes[1]);
  EXPECT_EQ(nodes[1].next, &nodes[2]);
  EXPECT_EQ(nodes[2].next, nullptr);

  EXPECT_EQ(ombwcompare(u"ab", u"ac", 2), -1);
  EXPECT_EQ(ombwcompare(u"\uFFFF", u"a", 1), 1);  // units compare unsigned
  EXPECT_EQ(ombwcompare(u"ab", u"ab", 2), 0);
}

}  // namespace
}  // namespace omb
