// The shared sort against std::sort, and its documented call counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "frame/model.h"

namespace {

// Elements of `size` bytes whose order is their first byte, then (for wider
// elements) the 32-bit word at byte 4.  The remaining bytes carry an identity
// so that lost or duplicated elements show.
thread_local size_t g_size = 0;

int32_t cmpelem(const void* a, const void* b) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  if (x[0] != y[0]) return x[0] < y[0] ? -1 : 1;
  if (g_size >= 8) {
    int32_t u, v;
    std::memcpy(&u, x + 4, 4);
    std::memcpy(&v, y + 4, 4);
    if (u != v) return u < v ? -1 : 1;
  }
  return 0;
}

std::vector<unsigned char> randomelems(std::mt19937& gen, size_t n, size_t size, int keyrange) {
  std::vector<unsigned char> v(n * size);
  std::uniform_int_distribution<int> key(0, keyrange - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t i = 0; i < n; ++i) {
    unsigned char* e = &v[i * size];
    for (size_t k = 0; k < size; ++k) e[k] = static_cast<unsigned char>(byte(gen));
    e[0] = static_cast<unsigned char>(key(gen));
    if (size >= 8) {
      const int32_t w = key(gen) - keyrange / 2;
      std::memcpy(e + 4, &w, 4);
    }
  }
  return v;
}

TEST(SortTest, MatchesStdSortOverSizesAndElementWidths) {
  std::mt19937 gen(20261214);
  for (size_t size : {size_t{1}, size_t{4}, size_t{12}}) {
    g_size = size;
    for (size_t n = 0; n <= 2000; n += (n < 100 ? 1 : 37)) {
      for (int keyrange : {3, 256}) {
        SCOPED_TRACE(testing::Message() << "size " << size << " n " << n << " keys " << keyrange);
        std::vector<unsigned char> v = randomelems(gen, n, size, keyrange);
        // Expected multiset of whole elements and expected key order.
        std::vector<std::vector<unsigned char>> elems(n);
        for (size_t i = 0; i < n; ++i) elems[i].assign(&v[i * size], &v[i * size] + size);
        std::sort(elems.begin(), elems.end(), [](const auto& a, const auto& b) {
          return cmpelem(a.data(), b.data()) < 0;
        });
        omb::ombsort(v.data(), n, size, cmpelem);
        std::vector<std::vector<unsigned char>> got(n);
        for (size_t i = 0; i < n; ++i) got[i].assign(&v[i * size], &v[i * size] + size);
        for (size_t i = 0; i + 1 < n; ++i) ASSERT_LE(cmpelem(got[i].data(), got[i + 1].data()), 0) << i;
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(cmpelem(got[i].data(), elems[i].data()), 0) << i;
        std::sort(elems.begin(), elems.end());
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, elems);
      }
    }
  }
}

TEST(SortTest, UnalignedWordSizedElementsSortByBytes) {
  g_size = 4;
  std::mt19937 gen(7);
  std::vector<unsigned char> buf(1 + 4 * 300);
  std::vector<unsigned char> v = randomelems(gen, 300, 4, 256);
  std::memcpy(buf.data() + 1, v.data(), v.size());
  omb::ombsort(buf.data() + 1, 300, 4, cmpelem);
  std::vector<unsigned char> got(buf.begin() + 1, buf.end());
  for (size_t i = 0; i + 1 < 300; ++i) ASSERT_LE(got[4 * i], got[4 * i + 4]);
  std::vector<uint32_t> a(300), b(300);
  std::memcpy(a.data(), v.data(), v.size());
  std::memcpy(b.data(), got.data(), got.size());
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
}

// Indexed form: counts every call and checks the caller words.
struct Counted {
  std::vector<int> items;
  int compares = 0;
  int exchanges = 0;
  std::vector<std::pair<uint64_t, uint64_t>> compared;
};

int32_t cmpidx(void* ctx, void* aux, uint64_t i, uint64_t j) {
  auto* c = static_cast<Counted*>(ctx);
  EXPECT_EQ(aux, &c->items);
  ++c->compares;
  c->compared.emplace_back(i, j);
  return c->items[i] < c->items[j] ? -1 : (c->items[i] > c->items[j] ? 1 : 0);
}
void swapidx(void* ctx, void* aux, uint64_t i, uint64_t j) {
  auto* c = static_cast<Counted*>(ctx);
  EXPECT_EQ(aux, &c->items);
  ++c->exchanges;
  std::swap(c->items[i], c->items[j]);
}

TEST(SortTest, IndexedFormCallCounts) {
  struct Case {
    const char* name;
    std::vector<int> items;
    int compares;
    int exchanges;
  };
  std::vector<int> up(50), down(50), same(30, 7);
  for (int i = 0; i < 50; ++i) up[i] = i, down[i] = 50 - i;
  const Case cases[] = {
      {"empty", {}, 0, 0},
      {"one item", {5}, 0, 0},
      {"sorted 8", {1, 2, 3, 4, 5, 6, 7, 8}, 7, 0},
      {"sorted 50", up, 49, 0},
      {"all equal", same, 29, 0},
      {"two descending", {2, 1}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counted k;
    k.items = c.items;
    omb::ombsortidx(&k, &k.items, k.items.size(), cmpidx, swapidx);
    EXPECT_TRUE(std::is_sorted(k.items.begin(), k.items.end()));
    EXPECT_EQ(k.compares, c.compares);
    EXPECT_EQ(k.exchanges, c.exchanges);
  }
  // Descending: the first pass makes one exchange and gives up.
  Counted k;
  k.items = down;
  omb::ombsortidx(&k, &k.items, k.items.size(), cmpidx, swapidx);
  EXPECT_TRUE(std::is_sorted(k.items.begin(), k.items.end()));
  ASSERT_GE(k.compared.size(), 2u);
  EXPECT_EQ(k.compared[0], (std::pair<uint64_t, uint64_t>{0, 1}));
  // After the first exchange the partition starts: the pivot search of a
  // 50-item range (median of nine) compares index 0 with index 6 (d = 6).
  EXPECT_EQ(k.compared[1], (std::pair<uint64_t, uint64_t>{0, 6}));
}

TEST(SortTest, PivotCandidatesByRangeLength) {
  // Reverse the first pair of an otherwise sorted array: the first pass makes
  // one exchange and partitions, and the first comparisons are the pivot
  // candidates: median of (lo, mid, last) up to 40 items, of nine from 41.
  struct Case {
    size_t n;
    std::pair<uint64_t, uint64_t> first_candidates;
  };
  const Case cases[] = {
      {40, {0, 20}},  // median of three: (0, 20, 39)
      {41, {0, 5}},   // median of nine, d = 5: (0, 5, 10)
      {64, {0, 8}},   // d = 8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    Counted k;
    k.items.resize(c.n);
    for (size_t i = 0; i < c.n; ++i) k.items[i] = static_cast<int>(i);
    std::swap(k.items[0], k.items[1]);
    omb::ombsortidx(&k, &k.items, c.n, cmpidx, swapidx);
    EXPECT_TRUE(std::is_sorted(k.items.begin(), k.items.end()));
    ASSERT_GE(k.compared.size(), 2u);
    EXPECT_EQ(k.compared[0], (std::pair<uint64_t, uint64_t>{0, 1}));
    EXPECT_EQ(k.compared[1], c.first_candidates);
  }
}

}  // namespace
