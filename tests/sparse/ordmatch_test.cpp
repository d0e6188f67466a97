// Keyed heap and the weighted bipartite matching that uses it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

#include "include/zvhost.h"
#include "sparse/order/order.h"

namespace omb::order {
namespace {

// A pool that counts its live blocks and can be told to refuse.
struct MatchCountingPool {
  ZvPool pool{};
  int64_t live = 0;
  int64_t allocations = 0;
  bool refuse = false;
  MatchCountingPool() {
    pool.alloc = [](ZvPool* p, uint64_t bytes, uint32_t) -> void* {
      auto* self = reinterpret_cast<MatchCountingPool*>(p);
      if (self->refuse) return nullptr;
      ++self->live;
      ++self->allocations;
      return std::malloc(bytes);
    };
    pool.free = [](ZvPool* p, void* block) -> ZvStatus {
      if (block != nullptr) {
        --reinterpret_cast<MatchCountingPool*>(p)->live;
        std::free(block);
      }
      return ZvStatus{};
    };
  }
};

// ---------------------------------------------------------------- heap

TEST(OrdHeap, EdgeCases) {
  MatchCountingPool cp;
  std::vector<int32_t> pos(8, -9);
  OrdHeap h;
  ASSERT_EQ(ordheapcreate(&cp.pool, &h, 8, pos.data()), 0);

  // Popping the only entry: count 0, slot 0 unchanged.
  ordheapinsert(&h, 3, 2.5);
  ordheappopmin(&h);
  EXPECT_EQ(h.count, 0);
  EXPECT_EQ(h.entries[0].id, 3);
  EXPECT_EQ(h.entries[0].key, 2.5);

  // Popping from two moves the second into slot 0 with position 0.
  ordheapinsert(&h, 1, 1.0);
  ordheapinsert(&h, 2, 4.0);
  ordheappopmin(&h);
  EXPECT_EQ(h.count, 1);
  EXPECT_EQ(h.entries[0].id, 2);
  EXPECT_EQ(pos[2], 0);
  EXPECT_EQ(pos[1], 0);  // the popped id keeps its old position until the caller writes it
  pos[1] = -2;

  // An equal key stays below its parent, also after a decrease to it.
  ordheapinsert(&h, 4, 4.0);
  EXPECT_EQ(pos[2], 0);
  EXPECT_EQ(pos[4], 1);
  ordheapinsert(&h, 5, 9.0);
  ordheapdecrease(&h, 5, 4.0);
  EXPECT_EQ(pos[5], 2);
  ordheapdecrease(&h, 5, 3.0);
  EXPECT_EQ(pos[5], 0);
  EXPECT_EQ(h.entries[0].id, 5);

  // Reset: live ids -1, the popped one keeps the caller's marker.
  ordheapreset(&h);
  EXPECT_EQ(h.count, 0);
  for (int32_t id : {2, 4, 5}) EXPECT_EQ(pos[id], -1) << id;
  EXPECT_EQ(pos[1], -2);
  ordheapfree(&cp.pool, &h);
  EXPECT_EQ(h.entries, nullptr);
  EXPECT_EQ(cp.live, 0);

  cp.refuse = true;
  EXPECT_EQ(ordheapcreate(&cp.pool, &h, 8, pos.data()), 1);
  EXPECT_EQ(h.entries, nullptr);
  EXPECT_EQ(h.count, 0);
  EXPECT_EQ(h.capacity, 8);
}

// Random inserts and decreases, drained: keys come out sorted and every live
// position points at its slot.
TEST(OrdHeap, DrainsInOrderAgainstASortedCopy) {
  MatchCountingPool cp;
  const int32_t n = 500;
  std::vector<int32_t> pos(n, -1);
  OrdHeap h;
  ASSERT_EQ(ordheapcreate(&cp.pool, &h, n, pos.data()), 0);
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> key(0.0, 100.0);
  std::vector<double> final_key(n);
  for (int32_t id = 0; id < n; ++id) {
    final_key[id] = std::floor(key(gen));  // many ties
    ordheapinsert(&h, id, final_key[id]);
  }
  for (int32_t r = 0; r < 2000; ++r) {
    int32_t id = static_cast<int32_t>(gen() % n);
    final_key[id] = std::floor(final_key[id] * 0.9);
    ordheapdecrease(&h, id, final_key[id]);
    for (int32_t s = 0; s < h.count; ++s) ASSERT_EQ(pos[h.entries[s].id], s);
  }
  std::vector<double> expected = final_key;
  std::sort(expected.begin(), expected.end());
  std::vector<double> drained;
  while (h.count > 0) {
    drained.push_back(h.entries[0].key);
    EXPECT_EQ(final_key[h.entries[0].id], h.entries[0].key);
    ordheappopmin(&h);
  }
  EXPECT_EQ(drained, expected);
  ordheapfree(&cp.pool, &h);
  EXPECT_EQ(cp.live, 0);
}

// ---------------------------------------------------------------- matching

struct MatchCsc {
  int32_t n = 0;
  std::vector<int32_t> colptr{0};
  std::vector<int32_t> rows;
  std::vector<double> values;
};

MatchCsc matchfromcolumns(const std::vector<std::vector<std::pair<int32_t, double>>>& cols) {
  MatchCsc a;
  a.n = static_cast<int32_t>(cols.size());
  for (const auto& col : cols) {
    for (auto [r, v] : col) {
      a.rows.push_back(r);
      a.values.push_back(v);
    }
    a.colptr.push_back(static_cast<int32_t>(a.rows.size()));
  }
  return a;
}

struct Matched {
  int32_t status = -99;
  int32_t count = -99;
  std::vector<int32_t> rowmatch, colmatch;
  std::vector<double> values;
};

Matched runmatch(const MatchCsc& a, int32_t strict, MatchCountingPool& cp) {
  Matched r;
  r.values = a.values;
  r.rowmatch.assign(a.n, -7);
  std::vector<int32_t> iw(5 * a.n + 1, -7);
  std::vector<double> rw(2 * a.n + 1, -7.0);
  r.status = ordmaxprodmatch(&cp.pool, a.n, a.colptr.data(), a.rows.data(), r.values.data(), strict,
                             r.rowmatch.data(), &r.count, iw.data(), rw.data());
  r.colmatch.assign(iw.begin(), iw.begin() + a.n);
  return r;
}

void matchexpectpermutation(const Matched& r, int32_t n) {
  for (int32_t j = 0; j < n; ++j) {
    ASSERT_GE(r.colmatch[j], 0);
    ASSERT_LT(r.colmatch[j], n);
    EXPECT_EQ(r.rowmatch[r.colmatch[j]], j);
  }
}

bool isnonzero(const MatchCsc& a, int32_t i, int32_t j) {
  for (int32_t k = a.colptr[j]; k < a.colptr[j + 1]; ++k)
    if (a.rows[k] == i) return a.values[k] != 0.0;
  return false;
}

TEST(OrdMaxProdMatch, EdgeCases) {
  MatchCountingPool cp;
  {
    MatchCsc empty;
    Matched r = runmatch(empty, 0, cp);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.count, 0);
  }
  // Column maxima in distinct rows: the initial pass alone, no heap.
  {
    MatchCsc a = matchfromcolumns({{{0, 1.0}, {2, 9.0}}, {{1, 5.0}, {2, 1.0}}, {{0, 7.0}, {1, 2.0}}});
    Matched r = runmatch(a, 1, cp);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r.colmatch, (std::vector<int32_t>{2, 1, 0}));
    EXPECT_EQ(cp.allocations, 0);
  }
  // A column of stored zeros: 5 with the values intact.
  {
    MatchCsc a = matchfromcolumns({{{0, 3.0}, {1, 1.0}}, {{1, 0.0}}});
    Matched r = runmatch(a, 0, cp);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.values, a.values);
  }
  // A row of stored zeros: 5 with the costs already written.
  {
    MatchCsc a = matchfromcolumns({{{0, 3.0}, {1, 0.0}}, {{0, 1.5}, {1, 0.0}}});
    Matched r = runmatch(a, 0, cp);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.values[0], 0.0);
    EXPECT_EQ(r.values[2], 0.0);
  }
  EXPECT_EQ(cp.live, 0);
}

// Columns 1 and 2 have their only entry in row 0.  The tight entries match
// columns 0, 1 and 3 (to rows 1, 0 and 3, the tight row stored last first);
// column 2 has no augmenting path.  Without the strict flag: 0, count 3, and
// the leftover column takes the leftover row; with it, 5.  Nothing stays
// allocated either way.
const std::vector<std::vector<std::pair<int32_t, double>>> kSingular = {
    {{0, 1.0}, {1, 4.0}, {3, 1.0}}, {{0, 2.0}}, {{0, 3.0}}, {{1, 1.0}, {2, 1.0}, {3, 5.0}}};

TEST(OrdMaxProdMatch, StructurallySingular) {
  MatchCountingPool cp;
  MatchCsc a = matchfromcolumns(kSingular);
  Matched r = runmatch(a, 0, cp);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 3);
  matchexpectpermutation(r, 4);
  EXPECT_EQ(r.colmatch, (std::vector<int32_t>{1, 0, 2, 3}));
  EXPECT_EQ(cp.live, 0);
  EXPECT_EQ(cp.allocations, 1);
  Matched s = runmatch(a, 1, cp);
  EXPECT_EQ(s.status, 5);
  EXPECT_EQ(cp.live, 0);
}

// A refused heap: 1, and the matching holds the initial pass's result.
TEST(OrdMaxProdMatch, RefusedHeap) {
  MatchCountingPool cp;
  cp.refuse = true;
  Matched r = runmatch(matchfromcolumns(kSingular), 0, cp);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.colmatch, (std::vector<int32_t>{1, 0, -1, 3}));
}

// Random nonsingular matrices: a perfect matching on nonzeros with every
// pair counted, the reduced costs never negative, and nothing left allocated.
TEST(OrdMaxProdMatch, PerfectOnNonsingularPatterns) {
  MatchCountingPool cp;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 gen(seed);
    const int32_t n = 5 + static_cast<int32_t>(gen() % 400);
    std::vector<int32_t> rp(n);
    std::iota(rp.begin(), rp.end(), 0);
    std::shuffle(rp.begin(), rp.end(), gen);
    std::uniform_real_distribution<double> expo(-8.0, 8.0);
    std::vector<std::vector<std::pair<int32_t, double>>> cols(n);
    for (int32_t j = 0; j < n; ++j) {
      std::vector<int32_t> rs{rp[j]};
      for (int32_t k = 0; k < 3; ++k) rs.push_back(static_cast<int32_t>(gen() % n));
      std::sort(rs.begin(), rs.end());
      rs.erase(std::unique(rs.begin(), rs.end()), rs.end());
      for (int32_t r : rs) cols[j].push_back({r, std::pow(10.0, expo(gen))});
    }
    MatchCsc a = matchfromcolumns(cols);
    SCOPED_TRACE(seed);
    Matched r = runmatch(a, 1, cp);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.count, n);
    matchexpectpermutation(r, n);
    for (int32_t j = 0; j < n; ++j) EXPECT_TRUE(isnonzero(a, r.colmatch[j], j)) << j;
    for (double c : r.values) EXPECT_GE(c, 0.0);
    EXPECT_EQ(cp.live, 0);
  }
}

}  // namespace
}  // namespace omb::order
