// Sparse patterns sorted and transposed over a compiled program's lists, and
// the residual transforms against their definitions.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "frame/frame.h"
#include "frame/model.h"
#include "hostrt.h"
#include "kelpix.h"
#include "sim/sim.h"
#include "zvprogram.h"

namespace {

// The program's symbols serve here only as distinct pointers, so a test can see which entry ended
// up where. The fixture owns the index and count arrays of the patterns it makes, so a pattern is
// usable only while the fixture lives and until the next call of make.
struct Patterns {
  omb::OmbModel model{};
  omb::OmbRunOptions run{};
  uint32_t mode = 2;
  int64_t errorflag = 0;
  omb::ZvProgram* prog = nullptr;
  omb::ZvPool* pool = nullptr;
  std::vector<omb::ZvSymbol*> syms;  // the program's symbols, standing for rows, columns and entries
  Patterns() {
    omb::ZvHost* host = ombhost::hosttable();
    omb::ombsethost(host);
    const uint64_t pdesc[3] = {};
    pool = omb::zvnewpool(host, pdesc, nullptr, nullptr);
    // Six assignments give at least six symbols. A pattern may not have more rows, columns or
    // entries than that, since make indexes syms without a check.
    prog = kelpix::kelpixcompile("a = 1; b = 2; c = 3; d = 4; e = 5; f = 6;", 1, nullptr, nullptr);
    run.runmode = &mode;
    run.errorflag = &errorflag;
    model.runopts = &run;
    model.program = prog;
    for (omb::ZvSymbol* s = prog->next(prog, nullptr); s != nullptr; s = prog->next(prog, s)) syms.push_back(s);
  }
  ~Patterns() {
    kelpix::kelpixfree(prog);
    omb::zvrelease(pool);
  }
  // A pattern of `rows` x `cols` with the given (row, column) entries; entry
  // k carries symbol k.
  omb::SimPattern make(uint32_t rows, uint32_t cols, const std::vector<std::pair<uint32_t, uint32_t>>& at) {
    omb::SimPattern p{};
    // One more than needed, so an empty pattern still asks for a capacity of 1.
    prog->initlist(prog, &p.rows, rows + 1);
    prog->initlist(prog, &p.columns, cols + 1);
    prog->initlist(prog, &p.entries, static_cast<int64_t>(at.size()) + 1);
    for (uint32_t i = 0; i < rows; ++i) prog->append(prog, &p.rows, syms[i]);
    for (uint32_t i = 0; i < cols; ++i) prog->append(prog, &p.columns, syms[i]);
    // Refilling these members overwrites the arrays of the pattern made before, so a test must be
    // done with one pattern before it makes the next.
    rowindex.assign(at.size(), 0);
    colindex.assign(at.size(), 0);
    rowcounts.assign(rows + 1, 0);
    colcounts.assign(cols + 1, 0);
    for (size_t k = 0; k < at.size(); ++k) {
      prog->append(prog, &p.entries, syms[k]);
      rowindex[k] = at[k].first;
      colindex[k] = at[k].second;
      // Duplicates count each time. The entries (2,1) (0,2) (1,0) (0,0) give row counts 2, 1, 1
      // and a spare 0 at the end.
      rowcounts[at[k].first] += 1;
      colcounts[at[k].second] += 1;
    }
    p.rowindex = rowindex.data();
    p.colindex = colindex.data();
    p.rowcounts = rowcounts.data();
    p.colcounts = colcounts.data();
    return p;
  }
  std::vector<uint32_t> rowindex, colindex, rowcounts, colcounts;
};

TEST(SimPattern, SortCarriesSymbolsAndPermutation) {
  Patterns t;
  // (2,1) (0,2) (1,0) (0,0) in a 3 x 3 pattern
  omb::SimPattern src = t.make(3, 3, {{2, 1}, {0, 2}, {1, 0}, {0, 0}});
  omb::SimPattern dst{};
  // No entry has index -7, so an element the sort failed to write would show.
  std::vector<int32_t> perm(4, -7);
  omb::simsparsesort(&t.model, t.pool, &src, &dst, perm.data());
  const uint32_t wantrow[] = {0, 0, 1, 2}, wantcol[] = {0, 2, 0, 1};
  // Element k is the source position of sorted entry k: (0,0) comes first and was the source's
  // last entry, hence 3.
  const int32_t wantperm[] = {3, 1, 2, 0};
  ASSERT_EQ(dst.entries.count, 4u);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(dst.rowindex[k], wantrow[k]) << k;
    EXPECT_EQ(dst.colindex[k], wantcol[k]) << k;
    EXPECT_EQ(perm[k], wantperm[k]) << k;
    EXPECT_EQ(dst.entries.items[k], src.entries.items[perm[k]]) << k;
  }
  EXPECT_EQ(dst.rowcounts[0], 2u);
  // the source is untouched
  EXPECT_EQ(src.rowindex[0], 2u);
  // Only dst is released this way; the index arrays of src belong to the fixture's vectors.
  omb::simsparsefree(&t.model, t.pool, &dst);
  EXPECT_EQ(dst.entries.count, 0u);
}

TEST(SimPattern, TransposeTwiceGivesTheFirstBack) {
  Patterns t;
  omb::SimPattern src = t.make(2, 3, {{0, 1}, {0, 2}, {1, 0}, {1, 2}});  // in (row, column) order
  omb::SimPattern once{}, twice{};
  std::vector<int32_t> perm(4);
  omb::simsparsetranspose(&t.model, t.pool, &src, &once, perm.data());
  // the transpose is 3 x 2, its entries in its own (row, column) order
  EXPECT_EQ(once.rows.count, 3u);
  EXPECT_EQ(once.columns.count, 2u);
  const uint32_t wantrow[] = {0, 1, 2, 2}, wantcol[] = {1, 0, 0, 1};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(once.rowindex[k], wantrow[k]) << k;
    EXPECT_EQ(once.colindex[k], wantcol[k]) << k;
    // Here perm must be 2, 0, 1, 3: the first transposed entry (0,1) comes from (1,0), the
    // source's third. The inverse, 1, 2, 0, 3, would pick other symbols and fail.
    EXPECT_EQ(once.entries.items[k], src.entries.items[perm[k]]) << k;
  }
  // Row 2 of the transpose is column 2 of the source, which holds (0,2) and (1,2).
  EXPECT_EQ(once.rowcounts[2], 2u);
  omb::simsparsetranspose(&t.model, t.pool, &once, &twice, nullptr);
  ASSERT_EQ(twice.entries.count, 4u);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(twice.rowindex[k], src.rowindex[k]) << k;
    EXPECT_EQ(twice.colindex[k], src.colindex[k]) << k;
    EXPECT_EQ(twice.entries.items[k], src.entries.items[k]) << k;
  }
  for (uint32_t i = 0; i < 2; ++i) EXPECT_EQ(twice.rows.items[i], src.rows.items[i]);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(twice.columns.items[i], src.columns.items[i]);
}

TEST(SimPattern, EmptyAndDuplicateEntries) {
  Patterns t;
  omb::SimPattern empty = t.make(2, 2, {});
  omb::SimPattern dst{};
  std::vector<int32_t> perm(2, -7);
  omb::simsparsesort(&t.model, t.pool, &empty, &dst, perm.data());
  EXPECT_EQ(dst.entries.count, 0u);
  EXPECT_EQ(perm[0], -7);  // nothing to number
  EXPECT_EQ(dst.rows.count, 2u);

  // Both (1,1) entries must survive the sort rather than be merged. Which of the two comes first
  // is not checked.
  omb::SimPattern dup = t.make(2, 2, {{1, 1}, {0, 1}, {1, 1}});
  omb::SimPattern sorted{};
  omb::simsparsesort(&t.model, t.pool, &dup, &sorted, nullptr);
  ASSERT_EQ(sorted.entries.count, 3u);
  EXPECT_EQ(sorted.rowindex[0], 0u);
  EXPECT_EQ(sorted.rowindex[1], 1u);
  EXPECT_EQ(sorted.rowindex[2], 1u);
  EXPECT_EQ(sorted.colindex[1], 1u);
  EXPECT_EQ(sorted.colindex[2], 1u);
}

TEST(SimTransform, IdentityAndTanh) {
  // Kind 0 ignores its parameter: with 5.0 the value is still x, the slope 1 and the second
  // derivative 0.
  const omb::SimTransform id = omb::simtransform(0, 5.0);
  EXPECT_EQ(id.value(3.0, &id), 3.0);
  EXPECT_EQ(id.first(3.0, &id), 1.0);
  EXPECT_EQ(id.second(3.0, &id), 0.0);

  // For the tanh kind a parameter of 0 is replaced by a scale of 1.
  const omb::SimTransform unit = omb::simtransform(1, 0.0);
  EXPECT_EQ(unit.scale, 1.0);
  const omb::SimTransform t = omb::simtransform(1, 2.0);
  struct Case {
    double x;
  };
  for (const Case c : {Case{0.3}, Case{-1.1}, Case{0.0}, Case{2.5}}) {
    SCOPED_TRACE(c.x);
    EXPECT_NEAR(t.value(c.x, &t), std::tanh(2.0 * c.x), 1e-15);
    // derivatives against central differences of the value and the first
    const double h = 1e-6;
    // With this step the rounding error of the difference is near 1e-16 / 1e-6 = 1e-10, well above
    // the truncation error, so the tolerances leave room for both.
    EXPECT_NEAR(t.first(c.x, &t), (t.value(c.x + h, &t) - t.value(c.x - h, &t)) / (2 * h), 1e-8);
    EXPECT_NEAR(t.second(c.x, &t), (t.first(c.x + h, &t) - t.first(c.x - h, &t)) / (2 * h), 1e-7);
  }
  // at |a x| = 308 the derivatives are computed; beyond it they are 0
  EXPECT_GT(t.first(154.0, &t), 0.0);
  // At x = 154 tanh(308) rounds to exactly 1, so a slope formed as 1 - tanh^2 would be 0. Its true
  // size, near 1e-267, still fits a double, and the second derivative has the opposite sign to x.
  EXPECT_LT(t.second(154.0, &t), 0.0);
  // 2 * 154.25 = 308.5 is just past the limit; the negative x below shows that the magnitude is
  // what counts.
  EXPECT_EQ(t.first(154.25, &t), 0.0);
  EXPECT_EQ(t.second(-154.25, &t), 0.0);
}

}  // namespace
