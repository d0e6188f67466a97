// Named options: seeding, typed get and set, absent names, type clashes and
// command-line assignments.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "testutil.h"

namespace {

using hosttest::host;

// Length in UTF-16 units without the terminator, as the name arguments below expect it.
int64_t len(const char16_t* s) { return static_cast<int64_t>(std::char_traits<char16_t>::length(s)); }

TEST(Options, SeededWithCoreCountAndEnvironment) {
  ::setenv("OMBHOSTTEST_METHOD", "MTHYBRID", 1);
  // The environment is read again here, which is how the variable set on the line before becomes
  // an option under the OSENV prefix.
  ombhost::hostresetoptions();
  // The size goes in as the room in the buffer, in bytes, and comes back as the size of the value.
  int64_t cores = 0, size = 8;
  ASSERT_EQ(omb::zvnamevalueget(host(), u"host.cpucorecount", 17, omb::kZvTypeInt, &cores, &size), omb::kZvOk);
  EXPECT_EQ(size, 8);
  EXPECT_EQ(cores, sysconf(_SC_NPROCESSORS_ONLN));
  char16_t text[32] = {};
  size = sizeof text;
  const char16_t* name = u"OSENV.OMBHOSTTEST_METHOD";
  ASSERT_EQ(omb::zvnamevalueget(host(), name, len(name), omb::kZvTypeText, text, &size), omb::kZvOk);
  // MTHYBRID has 8 units of 2 bytes, and the terminator is not counted. The zeroed buffer ends the
  // string for the comparison that follows.
  EXPECT_EQ(size, 16);
  EXPECT_EQ(std::u16string(text), u"MTHYBRID");
  EXPECT_TRUE(omb::zvoptionisset(host(), name, 0));  // 0: up to the terminator
  EXPECT_FALSE(omb::zvoptionisset(host(), u"OSENV.OMBHOSTTEST_NONE", 0));
  ::unsetenv("OMBHOSTTEST_METHOD");
  // With the variable gone, a second reset takes its option out of the store that all tests share.
  ombhost::hostresetoptions();
}

TEST(Options, TypedReadsAbsentNamesAndClashes) {
  ombhost::hostsetoptionint(u"t.int", 100);
  ombhost::hostsetoptiondouble(u"t.dbl", 0.25);
  ombhost::hostsetoptiontext(u"t.txt", u"NOTE");
  struct Case {
    const char* name;
    const char16_t* option;
    int32_t type;
    // Room in bytes. The text NOTE needs 4 * 2 = 8, so a room of 4 is refused, and the size that
    // comes back is the 8 bytes needed.
    int64_t cap;
    omb::ZvStatus status;
    int64_t size;
  };
  const Case cases[] = {
      {"int as int", u"t.int", omb::kZvTypeInt, 8, omb::kZvOk, 8},
      {"double as double", u"t.dbl", omb::kZvTypeDouble, 8, omb::kZvOk, 8},
      {"text as text", u"t.txt", omb::kZvTypeText, 64, omb::kZvOk, 8},
      {"int as double", u"t.int", omb::kZvTypeDouble, 8, omb::kZvWrongType, 8},
      {"text as int", u"t.txt", omb::kZvTypeInt, 8, omb::kZvWrongType, 8},
      {"absent", u"t.none", omb::kZvTypeInt, 8, omb::kZvNotFound, 8},
      {"text too long for buffer", u"t.txt", omb::kZvTypeText, 4, omb::kZvBadArgument, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char buf[64];
    // A fill pattern that shows whether a refused read has touched the buffer.
    std::memset(buf, 0xEE, sizeof buf);
    int64_t size = c.cap;
    EXPECT_EQ(omb::zvnamevalueget(host(), c.option, len(c.option), c.type, buf, &size), c.status);
    // The size is checked only for these two results; for a wrong type or an absent name the
    // table's value is not compared.
    if (c.status == omb::kZvOk || c.status == omb::kZvBadArgument) {
      EXPECT_EQ(size, c.size);
    }
    if (c.status != omb::kZvOk) {
      EXPECT_EQ(buf[0], 0xEE);  // nothing written
    }
  }
  int64_t i = 0, size = 8;
  omb::zvnamevalueget(host(), u"t.int", 5, omb::kZvTypeInt, &i, &size);
  EXPECT_EQ(i, 100);
  double d = 0;
  omb::zvnamevalueget(host(), u"t.dbl", 5, omb::kZvTypeDouble, &d, &size);
  EXPECT_EQ(d, 0.25);
}

// A value written back persists (message caps are counted down in the store)
// and a write of another type is refused without changing the value.
TEST(Options, WritesPersistAndClashesAreRefused) {
  const char16_t* name = u"OSENV.OMBHOSTTEST_LIMIT";
  // The store outlives a test, and a value of another type left under this name would make the
  // first write fail.
  ombhost::hostremoveoption(name);
  int64_t limit = 3;
  ASSERT_EQ(omb::zvnamevalueset(host(), name, len(name), omb::kZvTypeInt, &limit, 8), omb::kZvOk);
  // Each round reads the stored value and writes back one less, so the reads give 3, 2 and 1 and
  // the store ends at 0.
  for (int64_t expected = 3; expected > 0; --expected) {
    int64_t v = 0, size = 8;
    ASSERT_EQ(omb::zvnamevalueget(host(), name, len(name), omb::kZvTypeInt, &v, &size), omb::kZvOk);
    EXPECT_EQ(v, expected);
    --v;
    ASSERT_EQ(omb::zvnamevalueset(host(), name, len(name), omb::kZvTypeInt, &v, 8), omb::kZvOk);
  }
  const char16_t text[] = u"5";
  // The length is in bytes, so 2 covers the single character. Text that looks like a number is not
  // converted and still clashes with the integer.
  EXPECT_EQ(omb::zvnamevalueset(host(), name, len(name), omb::kZvTypeText, text, 2), omb::kZvWrongType);
  double dv = 1.0;
  EXPECT_EQ(omb::zvnamevalueset(host(), name, len(name), omb::kZvTypeDouble, &dv, 8), omb::kZvWrongType);
  int64_t v = -1, size = 8;
  ASSERT_EQ(omb::zvnamevalueget(host(), name, len(name), omb::kZvTypeInt, &v, &size), omb::kZvOk);
  // The 0 from the countdown is still there, so neither refused write changed it. Starting v at -1
  // shows that the read really stored something.
  EXPECT_EQ(v, 0);
  // The name length counts: a longer text with the same prefix is the same name.
  ASSERT_EQ(omb::zvnamevalueget(host(), u"OSENV.OMBHOSTTEST_LIMITXYZ", len(name), omb::kZvTypeInt, &v, &size),
            omb::kZvOk);
  ombhost::hostremoveoption(name);
}

TEST(Options, CommandLineAssignments) {
  struct Case {
    const char* arg;
    bool accepted;
    const char16_t* name;
    int32_t type;
  };
  // The value alone decides the type: a whole number gives an integer, another number such as 2.5
  // or 1e3 a double, and the rest text. A number must use up the whole value, so 5x is text, and
  // so is an empty value. An argument without a name or an equals sign is refused.
  const Case cases[] = {
      {"t.cl.a=5", true, u"t.cl.a", omb::kZvTypeInt},
      {"t.cl.b=-7", true, u"t.cl.b", omb::kZvTypeInt},
      {"t.cl.c=2.5", true, u"t.cl.c", omb::kZvTypeDouble},
      {"t.cl.d=1e3", true, u"t.cl.d", omb::kZvTypeDouble},
      {"t.cl.e=abc", true, u"t.cl.e", omb::kZvTypeText},
      {"t.cl.f=5x", true, u"t.cl.f", omb::kZvTypeText},
      {"t.cl.g=", true, u"t.cl.g", omb::kZvTypeText},
      {"=x", false, nullptr, 0},
      {"noassignment", false, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(ombhost::hostsetoptionarg(c.arg), c.accepted);
    // Refused rows have a null name, which len must not be given.
    if (!c.accepted) continue;
    unsigned char buf[64];
    int64_t size = sizeof buf;
    // Asking for the expected type is the check itself, because a value stored under another type
    // would give kZvWrongType.
    EXPECT_EQ(omb::zvnamevalueget(host(), c.name, len(c.name), c.type, buf, &size), omb::kZvOk);
  }
  int64_t v = 0, size = 8;
  omb::zvnamevalueget(host(), u"t.cl.b", 6, omb::kZvTypeInt, &v, &size);
  EXPECT_EQ(v, -7);
}

}  // namespace
