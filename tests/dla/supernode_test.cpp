// Supernode panel loading and the update scatter.
#include <gtest/gtest.h>

#include "dla/dla.h"

namespace {

TEST(SupernodeAssembly, FixtureTakesThirteenValues) {
  // One supernode: columns 0..2, rows 0, 1, 2, 4, 5; the matrix (order 6)
  // holds a(i, j) = 10 i + j + 1 for the stored lower entries listed.
  const int32_t xsuper[2] = {0, 3};
  const int64_t xlindx[2] = {0, 5};
  const int32_t lindx[5] = {0, 1, 2, 4, 5};
  const int64_t valptr[1] = {0};
  std::vector<double> values(13, -1.0);
  const omb::DlaSnFactor factor{2, xsuper, xlindx, lindx, valptr, values.data()};
  const int32_t colptr[7] = {0, 3, 5, 7, 7, 7, 7};
  const int32_t rowind[7] = {0, 1, 4, 1, 5, 2, 4};
  const double vals[7] = {1, 11, 41, 12, 52, 23, 43};
  const omb::DlaSnMatrix matrix{colptr, rowind, vals};
  std::vector<int32_t> map(6, -1);
  omb::DlaSnTask task{0, 1, &factor, &matrix, map.data()};
  omb::dlasnasm(&task);
  // Panel 0: rows 0,1,2,4,5 by columns 0,1; the position above its first
  // diagonal keeps -1.  Panel 1: rows 2,4,5 of column 2.
  const std::vector<double> expect = {1, -1, 11, 12, 0, 0, 41, 0, 0, 52, 23, 43, 0};
  EXPECT_EQ(values, expect);
}

TEST(SupernodeUpdate, ContiguousModeChangesOnlyTheTargets) {
  const int ldt = 8;
  std::vector<double> target(8 * 8, 100.0);
  const int ldu = 3;
  std::vector<double> upd(3 * 5);
  for (size_t i = 0; i < upd.size(); ++i) upd[i] = i + 1;
  const int32_t cmap[2] = {5, 7};
  omb::dlasnupd(1, 1, 3, 2, 0, ldt, 1, ldu, nullptr, cmap, target.data(), upd.data());
  std::vector<double> expect(8 * 8, 100.0);
  auto at = [&](std::vector<double>& v, int r, int c) -> double& { return v[r + c * ldt]; };
  for (int j = 0; j < 3; ++j)
    for (int k = 0; k <= j; ++k) at(expect, 1 + k, 1 + j) -= upd[k + j * ldu];
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 3; ++k) at(expect, 1 + k, cmap[i]) -= upd[k + (3 + i) * ldu];
  EXPECT_EQ(target, expect);
  int changed = 0;
  for (double v : target) changed += v != 100.0;
  EXPECT_EQ(changed, 1 + 2 + 3 + 3 + 3);
}

TEST(SupernodeUpdate, MappedModeWithoutTriangleAndLockBracket) {
  struct Lock {
    omb::DlaLockTable table{};
    std::vector<int> calls;
  };
  static Lock lock;
  lock.calls.clear();
  lock.table.lock = [](omb::DlaLockTable*, int32_t a, int32_t b) { lock.calls.push_back(a * 10 + b); };
  lock.table.unlock = [](omb::DlaLockTable*) { lock.calls.push_back(0); };
  std::vector<double> target(4 * 4, 0.0), upd = {1, 2, 3, 4};
  const int32_t rmap[2] = {3, 1};
  const int32_t cmap[2] = {0, 2};
  omb::DlaLockTable* ptr = &lock.table;
  omb::dlasnupdlock(0, 0, 2, 2, 0, 4, 0, 2, rmap, cmap, target.data(), upd.data(), &ptr);
  EXPECT_EQ(lock.calls, (std::vector<int>{11, 0}));
  // The rectangular part starts at the first column of the update block.
  EXPECT_EQ(target[3 + 0 * 4], -1);
  EXPECT_EQ(target[1 + 0 * 4], -2);
  EXPECT_EQ(target[3 + 2 * 4], -3);
  EXPECT_EQ(target[1 + 2 * 4], -4);
}

}  // namespace
