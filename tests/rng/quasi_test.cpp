// Sobol and Faure sequences: the direction-number table's ends, the first
// points, start equals stepping, stratification, and Faure points against an
// independent construction (binomials modulo a prime from the base-p digits of n and k).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "fakehost.h"
#include "rng/rng.h"

namespace omb {
namespace {

using testing::FakeHost;
using testing::fakepool;

TEST(Sobol, TableEnds) {
  const ZvnrSobolEntry& first = kZvnrSobolTable[0];
  EXPECT_EQ(first.degree, 1);
  EXPECT_EQ(first.coefficients, 0u);
  EXPECT_EQ(first.m[0], 1u);
  const ZvnrSobolEntry& third = kZvnrSobolTable[2];
  EXPECT_EQ(third.degree, 3);
  EXPECT_EQ(third.coefficients, 1u);
  EXPECT_EQ((std::vector<uint32_t>{third.m[0], third.m[1], third.m[2], third.m[3]}), (std::vector<uint32_t>{1, 3, 1, 0}));
  const ZvnrSobolEntry& last = kZvnrSobolTable[kZvnrSobolMaxDim - 1];
  EXPECT_EQ(last.degree, 18);
  EXPECT_EQ(last.coefficients, 131059u);
  const uint32_t lastm[18] = {1, 1, 7, 11, 15, 7, 37, 239, 337, 245, 1557, 3681, 7357, 9639, 27367, 26869, 114603, 86317};
  for (int k = 0; k < 18; ++k) EXPECT_EQ(last.m[k], lastm[k]) << k;
}

TEST(Sobol, FirstPointsAndLimits) {
  FakeHost host;
  EXPECT_EQ(zvnrsobolnew(21201, fakepool(), 0), nullptr);
  EXPECT_EQ(zvnrsobolnew(3, nullptr, 0), nullptr);
  ZvnrSobol* s = zvnrsobolnew(21200, fakepool(), 0);
  ASSERT_NE(s, nullptr);
  std::vector<double> p(21200);
  // Point 1 is 1/2 everywhere; points 2 and 3 are 1/4 and 3/4 (in the order
  // of the coordinate's second direction number); coordinates 0 to 2 in full.
  ASSERT_EQ(zvnrsobolnext(p.data(), s), 0);
  for (int i = 0; i < 21200; ++i) ASSERT_EQ(p[i], 0.5) << i;
  std::vector<double> second = p;
  ASSERT_EQ(zvnrsobolnext(second.data(), s), 0);
  ASSERT_EQ(zvnrsobolnext(p.data(), s), 0);
  for (int i = 0; i < 21200; ++i) {
    ASSERT_EQ(second[i] + p[i], 1.0) << i;
    ASSERT_TRUE(p[i] == 0.25 || p[i] == 0.75) << i;
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(second[i], 0.25);
    EXPECT_EQ(p[i], 0.75);
  }
  ASSERT_EQ(zvnrsobolnext(p.data(), s), 0);
  EXPECT_EQ(p[0], 0.375);
  EXPECT_EQ(p[1], 0.625);
  EXPECT_EQ(p[2], 0.875);
  // Exhaustion: a counter whose low 30 bits are all ones.
  ZvnrSobol* e = zvnrsobolnew(2, fakepool(), (1u << 30) - 2);
  ASSERT_EQ(zvnrsobolnext(p.data(), e), 0);
  double before = p[0];
  EXPECT_EQ(zvnrsobolnext(p.data(), e), 1);
  EXPECT_EQ(p[0], before);
}

TEST(Sobol, StartEqualsSteppingAndStratifies) {
  FakeHost host;
  const int d = 1000, n = 4096;
  ZvnrSobol* s = zvnrsobolnew(d, fakepool(), 0);
  std::vector<std::vector<double>> points(n, std::vector<double>(d));
  for (int k = 0; k < n; ++k) ASSERT_EQ(zvnrsobolnext(points[k].data(), s), 0);
  // Points 0 .. 2^m - 1 (point 0 is the origin) put one point in each interval of width 2^-m.
  for (int m : {4, 8, 12}) {
    for (int i = 0; i < d; ++i) {
      std::vector<int> cells(1u << m, 0);
      cells[0] = 1;  // the origin
      for (int k = 0; k < (1 << m) - 1; ++k) ++cells[static_cast<int>(points[k][i] * (1 << m))];
      for (int c : cells) ASSERT_EQ(c, 1) << "coordinate " << i << " m " << m;
    }
  }
  for (uint32_t start : {1u, 2u, 3u, 100u, 1023u, 2500u}) {
    SCOPED_TRACE(start);
    ZvnrSobol* t = zvnrsobolnew(d, fakepool(), start);
    std::vector<double> p(d);
    ASSERT_EQ(zvnrsobolnext(p.data(), t), 0);
    EXPECT_EQ(p, points[start]);
  }
}

// C(n, k) modulo a prime p: the product of the binomials of the base-p digits.
uint32_t binomialmod(uint64_t n, uint64_t k, uint32_t p) {
  uint64_t result = 1;
  while (n > 0 || k > 0) {
    uint64_t ni = n % p, ki = k % p;
    if (ki > ni) return 0;
    uint64_t c = 1;
    for (uint64_t j = 0; j < ki; ++j) c = c * ((ni - j) % p) % p * [&] {
      uint64_t inv = 1, base = (j + 1) % p, e = p - 2;
      while (e) {
        if (e & 1) inv = inv * base % p;
        base = base * base % p;
        e >>= 1;
      }
      return inv;
    }() % p;
    result = result * c % p;
    n /= p;
    k /= p;
  }
  return static_cast<uint32_t>(result);
}

// Faure point of index `index`: digits transformed k times by the Pascal matrix modulo b.
std::vector<double> faurepoint(uint64_t index, int dimension, uint32_t b, int digits) {
  std::vector<uint32_t> a(digits);
  for (int j = 0; j < digits; ++j) {
    a[j] = index % b;
    index /= b;
  }
  std::vector<double> out;
  for (int k = 0; k < dimension; ++k) {
    double x = 0, scale = 1.0 / b;
    for (int j = 0; j < digits; ++j, scale /= b) x += a[j] * scale;
    out.push_back(x);
    std::vector<uint32_t> next(digits);
    for (int j = 0; j < digits; ++j) {
      uint64_t sum = 0;
      for (int i = j; i < digits; ++i) sum += static_cast<uint64_t>(binomialmod(i, j, b)) * a[i];
      next[j] = sum % b;
    }
    a = next;
  }
  return out;
}

TEST(Faure, BaseOffsetAndPoints) {
  FakeHost host;
  struct Case {
    int dimension;
    uint32_t base;
    uint32_t digits;
  };
  for (Case c : {Case{0, 2, 63}, Case{1, 2, 63}, Case{2, 2, 63}, Case{3, 3, 39}, Case{4, 5, 26}, Case{8, 11, 17},
                 Case{300, 307, 6}}) {
    SCOPED_TRACE(c.dimension);
    ZvnrFaure* f = zvnrfaurenew(c.dimension, fakepool(), 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->base, c.base);
    EXPECT_EQ(f->digits, c.digits);
    const uint32_t b4 = c.base * c.base * c.base * c.base;
    EXPECT_EQ(f->offset, c.base < 256 ? b4 - 2 : 4294967293u);
    std::vector<double> p(std::max(c.dimension, 1));
    for (uint64_t k = 0; k < 20; ++k) {
      zvnrfaurenext(p.data(), f);
      uint64_t index = static_cast<uint64_t>(f->offset) + 1 + k;  // the digit counter does not wrap
      auto expected = faurepoint(index, c.dimension, c.base, static_cast<int>(c.digits));
      for (int i = 0; i < c.dimension; ++i) ASSERT_NEAR(p[i], expected[i], 1e-15) << "point " << k << " coordinate " << i;
    }
  }
  EXPECT_EQ(zvnrfaurenew(3, nullptr, 0), nullptr);
}

TEST(Faure, StartingAtEqualsSteppingPast) {
  FakeHost host;
  // Exact powers of the base are where digits from logarithms go wrong.
  for (int dimension : {2, 3, 5, 7, 11, 13}) {
    SCOPED_TRACE(dimension);
    ZvnrFaure* stepped = zvnrfaurenew(dimension, fakepool(), 0);
    std::vector<double> a(dimension), b(dimension);
    const uint32_t base = stepped->base;
    const uint32_t b4 = base * base * base * base;
    std::vector<uint32_t> starts;
    const uint32_t reach = dimension <= 7 ? 150000 : 30000;  // points stepped
    for (uint32_t s = 0; s < 300; ++s) starts.push_back(s);
    for (uint32_t power = base; power < reach; power *= base)
      for (int64_t delta = -2; delta <= 2; ++delta)
        if (power + delta >= b4) starts.push_back(static_cast<uint32_t>(power + delta - b4 + 1));
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    uint32_t at = 0;
    zvnrfaurenext(a.data(), stepped);
    for (uint32_t s : starts) {
      while (at < s) {
        zvnrfaurenext(a.data(), stepped);
        ++at;
      }
      ZvnrFaure* direct = zvnrfaurenew(dimension, fakepool(), s);
      zvnrfaurenext(b.data(), direct);
      ASSERT_EQ(a, b) << "start " << s;
    }
  }
}

}  // namespace
}  // namespace omb
