// Storage conversions and the compressed-column symmetry test.
#include <gtest/gtest.h>

#include <numeric>

#include "dla/dla.h"
#include "testutil.h"

namespace {

// Checks conversions between full column-major squares and packed, panel and tile layouts,
// together with triangle mirroring and a symmetry test for compressed columns. Inputs mostly carry
// values that reveal their original position, so an expected array spells out the layout directly.
// Conversions work in place and are then reversed where a round trip is tested, comparing just the
// triangle that the layout keeps.
std::vector<double> iota(int count) {
  std::vector<double> a(count);
  std::iota(a.begin(), a.end(), 0.0);
  return a;
}

TEST(PackFull, KnownOrdersAndRoundTrip) {
  struct Case { int which; std::vector<double> packed; };
  // Both orders go column by column. In column 1, which holds 5 to 9, the upper form (0) takes 5,
  // 6 and the lower form (1) takes 6, 7, 8, 9.
  const Case cases[] = {
      {0, {0, 5, 6, 10, 11, 12, 15, 16, 17, 18, 20, 21, 22, 23, 24}},
      {1, {0, 1, 2, 3, 4, 6, 7, 8, 9, 12, 13, 14, 18, 19, 24}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.which);
    auto a = iota(25);
    omb::dlapackfull(5, c.which, a.data());
    for (int p = 0; p < 15; ++p) EXPECT_EQ(a[p], c.packed[p]) << p;
    // Packing fills the first 15 places, and the tail must keep its old values.
    for (int p = 15; p < 25; ++p) EXPECT_EQ(a[p], p);
    omb::dlaunpack(5, c.which, a.data());
    for (int j = 0; j < 5; ++j)
      for (int i = 0; i < 5; ++i)
        if (c.which == 0 ? i <= j : i >= j) {
          EXPECT_EQ(a[i + 5 * j], i + 5 * j);
        }
  }
  std::vector<double> one = {7};
  omb::dlapackfull(1, 0, one.data());
  EXPECT_EQ(one[0], 7);
}

TEST(PackFull, UnpackedPackedMatrixIsTheColumnMajorUpperTriangle) {
  // A packed symmetric matrix unpacked with which = 0 reads as the upper
  // triangle; factoring and packing again gives L row by row.
  std::mt19937 gen(4);
  const int n = 6;
  auto full = dlatest::randomsym(gen, n, 0);
  auto packed = dlatest::pack(full, n);
  std::vector<double> a(n * n, 0.0);
  std::copy(packed.begin(), packed.end(), a.begin());
  omb::dlaunpack(n, 0, a.data());
  ASSERT_EQ(omb::dlachol(n, a.data(), n, 1e-12, nullptr, 1), 0);
  omb::dlapackfull(n, 0, a.data());
  // Rows must be factored in ascending order, since row k is reduced with the finished rows above
  // it.
  for (int k = 0; k < n; ++k) omb::dlapackcholrow(k, packed.data(), 1e-12);
  for (int p = 0; p < n * (n + 1) / 2; ++p) EXPECT_NEAR(a[p], packed[p], 1e-13);
}

TEST(Mirror, CopiesOneTriangleOntoTheOther) {
  auto a = iota(16);
  omb::dlamirroru(4, a.data(), 4);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_EQ(a[i + 4 * j], a[j + 4 * i]);
  // Symmetry alone would not show the direction of the copy. Entry (3, 0) began as 3 and must now
  // be 12, the value from the upper triangle.
  EXPECT_EQ(a[3 + 4 * 0], 0 + 4 * 3);
  auto b = iota(16);
  omb::dlamirrorl(4, b.data(), 4);
  EXPECT_EQ(b[0 + 4 * 3], 3);
}

TEST(PanelsAndTiles, KnownLayoutsAndRoundTrip) {
  auto named = [](int n) {  // a(i, j) = 10 i + j
    std::vector<double> a(n * n);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) a[i + n * j] = 10 * i + j;
    return a;
  };
  {
    auto a = named(5);
    std::vector<double> work(10);
    int32_t count = -1;
    omb::dlapanelpack(5, 2, a.data(), &count, work.data());
    // Each panel is stored row by row from its diagonal down, with zeros above the diagonal: 5 * 2
    // + 3 * 2 + 1 * 1 = 17 entries. The second 0 replaces a(0, 1) = 1.
    const std::vector<double> expect = {0, 0, 10, 11, 20, 21, 30, 31, 40, 41, 22, 0, 32, 33, 42, 43, 44};
    ASSERT_EQ(count, 17);
    for (int p = 0; p < 17; ++p) EXPECT_EQ(a[p], expect[p]) << p;
    omb::dlapanelunpack(5, 2, a.data(), work.data());
    // Entries above the diagonal are not compared, because packing put zeros in place of some of
    // them.
    const auto orig = named(5);
    for (int j = 0; j < 5; ++j)
      for (int i = j; i < 5; ++i) EXPECT_EQ(a[i + 5 * j], orig[i + 5 * j]);
  }
  {
    auto a = named(3);
    std::vector<double> work(9);
    int32_t count = -1;
    omb::dlapanelpack(3, 4, a.data(), &count, work.data());
    // A block wider than the order gives a single 3 by 3 panel, and unpacking is expected to leave
    // this array as it is.
    const std::vector<double> expect = {0, 0, 0, 10, 11, 0, 20, 21, 22};
    EXPECT_EQ(count, 9);
    EXPECT_EQ(a, expect);
    omb::dlapanelunpack(3, 4, a.data(), work.data());
    EXPECT_EQ(a, expect);
  }
  {
    auto a = named(4);
    std::vector<double> work(8);
    int32_t count = -1;
    omb::dlatilepack(4, 2, a.data(), &count, work.data());
    // Tiles are column-major inside, and diagonal tiles stay whole, so a(0, 1) = 1 survives. Only
    // the tile above the diagonal is dropped, leaving 16 - 4 = 12 entries.
    const std::vector<double> expect = {0, 10, 1, 11, 20, 30, 21, 31, 22, 32, 23, 33};
    ASSERT_EQ(count, 12);
    for (int p = 0; p < 12; ++p) EXPECT_EQ(a[p], expect[p]) << p;
  }
  int32_t count = -1;
  // Order 0 must still set the count, and the null pointers require that no array is touched.
  omb::dlapanelpack(0, 2, nullptr, &count, nullptr);
  EXPECT_EQ(count, 0);
}

TEST(CscSymmetry, Table) {
  struct Case {
    const char* name;
    int rows, cols;
    std::vector<int32_t> colptr, rowind;
    std::vector<double> val;
    int expect;
  };
  // Symmetry covers the stored pattern as well as the values: a stored 0 at (1, 0) without a
  // partner at (0, 1) fails. A row index of 2 in a two-column matrix must give 0 too.
  const Case cases[] = {
      {"symmetric", 2, 2, {0, 2, 4}, {0, 1, 0, 1}, {1, 2, 2, 3}, 1},
      {"values differ", 2, 2, {0, 2, 4}, {0, 1, 0, 1}, {1, 2, 5, 3}, 0},
      {"explicit zero on one side", 2, 2, {0, 2, 3}, {0, 1, 1}, {1, 0, 3}, 0},
      {"not square", 3, 4, {0, 0, 0, 0, 0}, {}, {}, 0},
      {"row index at the column count", 2, 2, {0, 1, 2}, {2, 1}, {1, 1}, 0},
      {"NaN never matches", 2, 2, {0, 2, 4}, {0, 1, 0, 1}, {1, NAN, NAN, 3}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(omb::dlacscsym(c.rows, c.cols, c.colptr.data(), c.rowind.data(), c.val.data()), c.expect);
  }
}

}  // namespace
