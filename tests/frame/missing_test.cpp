/*
 * Checks the frame's missing values and numeric helpers, comparing bit patterns wherever a value
 * can be a NaN. Missing values are NaNs told apart by their high bits, so the first tests fix the
 * encoding that the later ones rely on. Helpers that report errors do so through the host, not
 * through their result alone. The fixture therefore installs a recording host before each such
 * test and removes it afterwards. Its records pile up from call to call, so table-driven tests
 * clear them before each row.
 */
#include "frame/frame.h"
#include "omb_fpe.h"
#include "testhost.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <limits>
#include <numbers>

namespace omb {
namespace {

// A missing value is a NaN and compares unequal even to itself, so such results are compared as
// integers.
uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }
double from_bits(uint64_t b) { return std::bit_cast<double>(b); }

// The kind of a missing value sits in bits 40 to 47, below sixteen set bits. For letters it is
// 0xFF minus the ASCII code of the capital: A is 0x41, giving 0xBE, and Z is 0x5A, giving 0xA5.
// Lower case maps to the same code, and characters with no kind of their own give the standard
// missing value.
TEST(Missing, SpecialMissingEncoding) {
  struct Case {
    const char* name;
    char16_t ch;
    uint64_t pattern;
  };
  const Case cases[] = {
      {"dot: standard", u'.', 0xFFFFD10000000000u}, {"underscore", u'_', 0xFFFFD20000000000u},
      {"minus: underscore", u'-', 0xFFFFD20000000000u}, {"A", u'A', 0xFFFFBE0000000000u},
      {"a", u'a', 0xFFFFBE0000000000u},             {"B", u'B', 0xFFFFBD0000000000u},
      {"b", u'b', 0xFFFFBD0000000000u},             {"Y", u'Y', 0xFFFFA60000000000u},
      {"Z", u'Z', 0xFFFFA50000000000u},             {"z", u'z', 0xFFFFA50000000000u},
      {"question mark: standard", u'?', 0xFFFFD10000000000u}, {"digit: standard", u'7', 0xFFFFD10000000000u},
      {"non-ASCII letter: standard", 0x00C9, 0xFFFFD10000000000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bits(ombspecialmiss(c.ch)), c.pattern);
  }
  // The letters run down one code per letter, each one missing.
  for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
    const uint64_t code = (bits(ombspecialmiss(letter)) >> 40) & 0xFF;
    EXPECT_EQ(code, 0xBEu - static_cast<uint64_t>(letter - u'A'));
    EXPECT_TRUE(ombismissing(ombspecialmiss(letter)));
    EXPECT_EQ(bits(ombspecialmiss(letter)) & 0xFFFFFFFFFFu, 0u);
  }
  EXPECT_EQ(bits(ombmissing()), 0xFFFFD10000000000u);
  // The first table entry is the underscore kind, not the standard one.
  EXPECT_EQ(bits(ombmissingvalues[0]), 0xFFFFD20000000000u);
}

// The result is 1 for missing, -1 for a magnitude strictly above the limit and 0 otherwise.
// Missing is decided first, from the top 16 bits alone, so a limit of 0 does not turn it into -1.
// Only the -1 result advances the counter.
TEST(Missing, TestByBitPattern) {
  struct Case {
    const char* name;
    double x;
    double limit;
    int32_t expected;
    int32_t counter_after;  // counter starts at 5
  };
  const double limit = 1e10;
  const Case cases[] = {
      {"standard missing", ombmissing(), limit, 1, 5},
      {"missing with a tiny limit", ombspecialmiss(u'Q'), 0.0, 1, 5},
      {"top 16 bits set, low bits not zero", from_bits(0xFFFF00000000ABCDu), limit, 1, 5},
      {"top 16 bits set, kind 0", from_bits(0xFFFF000000000000u), limit, 1, 5},
      {"equal to the limit", 1e10, limit, 0, 5},
      {"just above the limit", std::nextafter(1e10, 2e10), limit, -1, 6},
      {"negative beyond the limit", -3e10, limit, -1, 6},
      {"ordinary quiet NaN is not missing and never beyond", std::numeric_limits<double>::quiet_NaN(), limit, 0, 5},
      {"infinity is beyond", std::numeric_limits<double>::infinity(), limit, -1, 6},
      {"zero", 0.0, limit, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t counter = 5;
    // An ordered comparison with a quiet NaN sets the invalid flag, and flags stay up until
    // cleared. They are cleared here so that the check below sees this call alone.
    std::feclearexcept(FE_ALL_EXCEPT);
    EXPECT_EQ(ombmisstest(c.x, c.limit, &counter), c.expected);
    EXPECT_EQ(counter, c.counter_after);
    // The test never raises the invalid flag, not even on a NaN.
    EXPECT_EQ(std::fetestexcept(FE_INVALID), 0);
    // The counter is optional: a null pointer must give the same result.
    EXPECT_EQ(ombmisstest(c.x, c.limit, nullptr), c.expected);
  }
}

TEST(Missing, VectorTests) {
  const double values[] = {1.0, 2.0, 50.0, ombmissing(), 70.0};
  int32_t counter = 0;
  // The scan stops at the first element that is missing or beyond the limit. The later 70 is also
  // above 10, yet the counter rises only to 1.
  EXPECT_EQ(ombmisstestv(values, 5, 10.0, &counter), -1);  // 50 comes first
  EXPECT_EQ(counter, 1);
  // With limit 100 both 50 and 70 pass, so the missing value at index 3 decides and the counter
  // stays as it was.
  EXPECT_EQ(ombmisstestv(values, 5, 100.0, &counter), 1);
  EXPECT_EQ(counter, 1);
  EXPECT_EQ(ombmisstestv(values, 0, 0.0, &counter), 0);
  EXPECT_EQ(ombanymissing(values, 5), 1);
  EXPECT_EQ(ombanymissing(values, 3), 0);
  EXPECT_EQ(ombanymissing(values, 0), 0);
}

TEST(Missing, FabsClearsOnlyTheSignBit) {
  // Clearing the sign turns the top 16 bits from 0xFFFF into 0x7FFF, and the value no longer
  // counts as missing. Code must test for missing before it takes the absolute value.
  EXPECT_FALSE(ombismissing(ombfabs(ombmissing())));
  EXPECT_EQ(bits(ombfabs(ombmissing())), 0x7FFFD10000000000u);
  EXPECT_EQ(ombfabs(-2.5), 2.5);
  EXPECT_EQ(bits(ombfabs(-0.0)), 0u);
  EXPECT_EQ(ombmax(-3, 2), 2);
  EXPECT_EQ(ombmin(-3, 2), -3);
  EXPECT_EQ(ombmax64(int64_t{1} << 40, -1), int64_t{1} << 40);
}

// The library's tanh against the C library's, over every branch.
TEST(Numeric, TanhAgreesWithCLibrary) {
  // Several points come in close pairs, so that both sides of a changeover are tried. The pair
  // near 0.5493 lies at ln(3)/2, where tanh is 0.5.
  const double points[] = {1e-12, 2.2e-10, 2.4e-10, 1e-5, 0.1, 0.3, 0.5, 0.5493061443340548, 0.5493061443340549,
                           0.55, 1.0, 2.0, 5.0, 10.0, 19.0, 25.3, 25.31, 100.0, 1e300};
  for (double x : points) {
    SCOPED_TRACE(x);
    const double expected = std::tanh(x);
    EXPECT_NEAR(ombtanh(x), expected, 4 * std::numeric_limits<double>::epsilon() * std::fabs(expected));
    EXPECT_EQ(bits(ombtanh(-x)), bits(-ombtanh(x)));  // odd, bit for bit
  }
  EXPECT_EQ(ombtanh(1e-12), 1e-12);
  EXPECT_EQ(ombtanh(30.0), 1.0);
}

class NumericRaise : public ::testing::Test {
 protected:
  void SetUp() override { ombsethost(host.table()); }
  // The host is a member of the fixture, so its table has to be taken out of the frame before the
  // fixture is destroyed.
  void TearDown() override { ombsethost(nullptr); }
  test::TestHost host;
};

TEST_F(NumericRaise, AcosAgreesWithCLibraryAndReportsDomainErrors) {
  const double points[] = {-1.0, -0.999, -0.7, -0.5, -0.3, -1e-11, 0.0, 1e-11, 0.2, 0.5, 0.50001, 0.8, 0.999999, 1.0};
  for (double x : points) {
    SCOPED_TRACE(x);
    // The tolerance is absolute because acos reaches 0 at 1, where a relative one would shrink to
    // nothing.
    EXPECT_NEAR(ombacos(x), std::acos(x), 4 * std::numeric_limits<double>::epsilon());
  }
  EXPECT_EQ(ombacos(1.0), 0.0);
  EXPECT_EQ(ombacos(-1.0), std::numbers::pi);
  EXPECT_EQ(ombacos(0.0), std::numbers::pi / 2);
  EXPECT_TRUE(host.raised().empty());

  // Outside [-1, 1]: an invalid operation with its domain tag, result 0.
  EXPECT_EQ(ombacos(1.5), 0.0);
  EXPECT_EQ(ombacos(-2.0), 0.0);
  const auto raised = host.raised();
  ASSERT_EQ(raised.size(), 2u);
  for (const auto& r : raised) {
    EXPECT_EQ(r.code, kFpInvalid);
    EXPECT_EQ(r.args, std::vector<uint64_t>{0x444F4DF1u});
  }
}

// Unlike ombacos, which raises invalid and returns 0, this one raises overflow without arguments
// and returns the standard missing value. NaN takes the same path, though it is neither above 1
// nor below -1.
TEST_F(NumericRaise, AsinOutsideRangeRaisesOverflowAndGivesMissing) {
  EXPECT_EQ(ombasin(0.5), std::asin(0.5));
  EXPECT_EQ(ombasin(-1.0), std::asin(-1.0));
  EXPECT_TRUE(host.raised().empty());
  struct Case {
    const char* name;
    double x;
  };
  const Case cases[] = {{"just above 1", 1.0000001}, {"below -1", -1.5},
                        {"NaN", std::numeric_limits<double>::quiet_NaN()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.clear();
    EXPECT_EQ(bits(ombasin(c.x)), 0xFFFFD10000000000u);
    const auto raised = host.raised();
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].code, kFpOverflow);
    EXPECT_TRUE(raised[0].args.empty());
  }
}

TEST_F(NumericRaise, MathRaiseByType) {
  struct Case {
    const char* name;
    int32_t type;
    size_t raised;
    uint32_t code;
    size_t argc;
  };
  const Case cases[] = {
      {"overflow", 2, 1, kFpOverflow, 0},
      {"no exception", 3, 0, 0, 0},
      {"invalid", 1, 1, kFpInvalid, 1},
      {"any other type is invalid", 9, 1, kFpInvalid, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.clear();
    // The last argument is the result to hand back, and it comes through unchanged whether or not
    // something is raised.
    EXPECT_EQ(ombmatherr(c.type, "f", 1.0, 2.0, 42.5), 42.5);
    const auto raised = host.raised();
    ASSERT_EQ(raised.size(), c.raised);
    if (c.raised == 1) {
      EXPECT_EQ(raised[0].code, c.code);
      EXPECT_EQ(raised[0].args.size(), c.argc);
    }
  }
}

// With n 20, p 3 and weights 7.5 the divisors are n - p = 17 for DF, n for N, the weights for
// WEIGHT and WGT, and 7.5 - 3 = 4.5 for WDF. An unknown word is reported and then treated like DF.
// In the rounding row the weights exceed p by 16384, which is a single step between doubles near
// 1e20, and the divisor is 0.
TEST_F(NumericRaise, VarianceDivisor) {
  struct Case {
    const char* name;
    const char* value;
    double n, p, weights;
    double expected;
    bool reports;
  };
  const Case cases[] = {
      {"DF", "DF      ", 20, 3, 0, 17, false},
      {"DF never negative", "DF      ", 10, 12, 0, 0, false},
      {"N", "N       ", 20, 3, 0, 20, false},
      {"N at the end of the text", "N", 20, 3, 0, 20, false},
      {"WEIGHT", "WEIGHT  ", 20, 3, 7.5, 7.5, false},
      {"WGT", "WGT     ", 20, 3, 7.5, 7.5, false},
      {"WDF", "WDF     ", 20, 3, 7.5, 4.5, false},
      {"WDF with weights equal to p", "WDF     ", 20, 12, 12, 0, false},
      {"WDF with a difference lost in rounding", "WDF     ", 20, 1e20, 1e20 + 16384, 0, false},
      {"unknown second letter", "XX      ", 20, 3, 0, 17, true},
      {"unknown, never negative", "AX      ", 2, 3, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.clear();
    EXPECT_EQ(ombvardef(c.value, c.n, c.p, c.weights), c.expected);
    const auto messages = host.messages();
    if (!c.reports) {
      EXPECT_TRUE(messages.empty());
      continue;
    }
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].level, 4);
    EXPECT_EQ(messages[1].level, 0);
    // The message quotes eight characters, so a row that reports needs a value at least that long.
    // The short "N" row leaves the loop body earlier.
    EXPECT_EQ(messages[1].text, std::string("ERROR: invalid VARDEF=") + std::string(c.value, 8) + ".");
  }
}

}  // namespace
}  // namespace omb
