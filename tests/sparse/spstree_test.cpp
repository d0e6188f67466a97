// Structure preparation and the symbolic analysis of symmetric patterns,
// checked against a plain symbolic elimination done here on a dense boolean
// copy: elimination tree, postorder, column counts, fundamental supernodes,
// supernode row lists, and the maximum transversal against a brute-force
// structural rank.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sparse/dense_patterns.h"
#include "sparse/solver/spsdirect.h"

namespace omb {
namespace {

using omb::test::Dense;
using omb::test::grid2d;

// Compressed column pattern without values: the rows of column j are rowind[colptr[j]] up to, but
// not including, rowind[colptr[j + 1]], so colptr holds n + 1 entries.
struct TreeCsc {
  int32_t n = 0;
  std::vector<int32_t> colptr, rowind;
};

// Scans column by column, so the rows of each column come out ascending. The leading 0 and one
// push per column give colptr its n + 1 entries; an empty column just repeats the previous offset.
TreeCsc fromdense(const Dense& a) {
  TreeCsc c;
  c.n = static_cast<int32_t>(a.size());
  c.colptr.push_back(0);
  for (int32_t j = 0; j < c.n; ++j) {
    for (int32_t i = 0; i < c.n; ++i) {
      if (a[i][j]) c.rowind.push_back(i);
    }
    c.colptr.push_back(static_cast<int32_t>(c.rowind.size()));
  }
  return c;
}

// Symmetric test patterns, diagonal included.
Dense grid3d(int32_t k) {
  const int32_t n = k * k * k;
  Dense a(n, std::vector<char>(n, 0));
  for (int32_t x = 0; x < k; ++x) {
    for (int32_t y = 0; y < k; ++y) {
      for (int32_t z = 0; z < k; ++z) {
        // Node (x, y, z) gets number (x * k + y) * k + z, so its forward neighbours lie 1, k and k
        // * k further on. With k = 4, node (1, 2, 3) is 27 and joins 31 and 43. The bounds tests
        // stop wrapping: without z + 1 < k, 27 would also join 28, which starts the next line of
        // the grid.
        const int32_t v = (x * k + y) * k + z;
        a[v][v] = 1;
        if (z + 1 < k) a[v][v + 1] = a[v + 1][v] = 1;
        if (y + 1 < k) a[v][v + k] = a[v + k][v] = 1;
        if (x + 1 < k) a[v][v + k * k] = a[v + k * k][v] = 1;
      }
    }
  }
  return a;
}
// Dense first row and column (head first) or last (head last).
Dense arrowpattern(int32_t n, bool headfirst) {
  Dense a(n, std::vector<char>(n, 0));
  // The two head positions are opposite extremes for fill in the natural order. Eliminating a head
  // at 0 couples all the other nodes and fills the factor completely; a head at n - 1 adds no
  // fill.
  const int32_t head = headfirst ? 0 : n - 1;
  for (int32_t i = 0; i < n; ++i) a[i][i] = a[i][head] = a[head][i] = 1;
  return a;
}
// Draws once per pair below the diagonal and mirrors the result, so the pattern is symmetric by
// construction. The explicit seed makes a failing case repeatable.
Dense treerandomsym(int32_t n, double density, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  Dense a(n, std::vector<char>(n, 0));
  for (int32_t i = 0; i < n; ++i) {
    a[i][i] = 1;
    for (int32_t j = 0; j < i; ++j) {
      if (coin(gen) < density) a[i][j] = a[j][i] = 1;
    }
  }
  return a;
}
// Two blocks and an isolated node: a forest.
Dense forest() {
  // The labels of the two larger trees interleave (0, 3, 5 and 1, 2, 4), so a postorder has to
  // move nodes to make each tree contiguous.
  Dense a(7, std::vector<char>(7, 0));
  for (int32_t i = 0; i < 7; ++i) a[i][i] = 1;
  a[0][3] = a[3][0] = a[3][5] = a[5][3] = 1;  // tree 0-3-5
  a[1][2] = a[2][1] = a[4][2] = a[2][4] = 1;  // tree 1-2-4 ... and 6 alone
  return a;
}

// Rows and columns move together, so symmetry and the full diagonal survive. The entries of order
// index a directly and must lie in 0..n-1.
Dense permuted(const Dense& a, const std::vector<int32_t>& order) {  // order[new] = old
  const size_t n = a.size();
  Dense b(n, std::vector<char>(n, 0));
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) b[i][j] = a[order[i]][order[j]];
  }
  return b;
}

// Plain symbolic Cholesky: the pattern of L (diagonal included).
Dense symbolicfactor(Dense a) {
  const size_t n = a.size();
  // Eliminating k makes its remaining neighbours a clique: any two rows i, j > k with entries in
  // column k gain an entry at (i, j). Column k itself is not written during its own step, and both
  // triangles are updated so that later columns see the fill.
  for (size_t k = 0; k < n; ++k) {
    for (size_t i = k + 1; i < n; ++i) {
      if (!a[i][k]) continue;
      for (size_t j = k + 1; j < n; ++j) {
        if (a[j][k]) a[i][j] = a[j][i] = 1;
      }
    }
  }
  // Only L is wanted. The oracles and the supernode tests compare columns of this result, so the
  // mirrored upper triangle is cleared.
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) a[i][j] = 0;
  }
  return a;
}

// The parent of column j is the row of its first entry below the diagonal in L, found by the first
// hit of the upward scan. A column with nothing below the diagonal keeps -1 and is a root.
std::vector<int32_t> oracleparent(const Dense& l) {
  const int32_t n = static_cast<int32_t>(l.size());
  std::vector<int32_t> parent(n, -1);
  for (int32_t j = 0; j < n; ++j) {
    for (int32_t i = j + 1; i < n; ++i) {
      if (l[i][j]) {
        parent[j] = i;
        break;
      }
    }
  }
  return parent;
}
// The scan starts at i = j, so each count includes the diagonal: a tridiagonal matrix of order 3
// gives 2, 2, 1.
std::vector<int32_t> oraclecounts(const Dense& l) {
  const int32_t n = static_cast<int32_t>(l.size());
  std::vector<int32_t> counts(n, 0);
  for (int32_t j = 0; j < n; ++j) {
    for (int32_t i = j; i < n; ++i) counts[j] += l[i][j];
  }
  return counts;
}
// Fundamental supernodes: j + 1 continues j's supernode when j is its only
// child and column j + 1 of L is column j without row j.
std::vector<int32_t> oraclesupernodes(const Dense& l) {
  const int32_t n = static_cast<int32_t>(l.size());
  const std::vector<int32_t> parent = oracleparent(l);
  std::vector<int32_t> children(n, 0);
  for (int32_t j = 0; j < n; ++j) {
    if (parent[j] != -1) ++children[parent[j]];
  }
  std::vector<int32_t> starts = {0};
  for (int32_t j = 1; j < n; ++j) {
    // One child together with parent[j - 1] == j means that j - 1 is that only child. The
    // comparison then starts at row j + 1, because row j is present in column j - 1 by the parent
    // test. For a tridiagonal matrix of order 3, column 1 differs from column 0 in row 2 and
    // starts a supernode, while column 2 has no rows left to differ in and joins it: starts 0, 1,
    // 3.
    bool same = children[j] == 1 && parent[j - 1] == j;
    for (int32_t i = j + 1; same && i < n; ++i) same = l[i][j] == l[i][j - 1];
    if (!same) starts.push_back(j);
  }
  // The closing n makes supernode s span starts[s] to starts[s + 1], the same layout as xsup.
  starts.push_back(n);
  return starts;
}

// The analysis of one symmetric pattern as the driver runs it, in the
// natural order before the postorder.
struct Analysis {
  int32_t m = 0;
  std::vector<int32_t> naturalparent, order, inverse, parent, counts;
  double sumcc = 0, sumoff = 0;
  std::vector<int32_t> upperptr, upperind, lowerptr, lowerind;
  // These three structures hold raw pointers into the vectors of this same object. A copied
  // Analysis would still point at the vectors of the original, and resizing a vector after its
  // pointer is taken leaves that pointer stale.
  SpsPattern upper{}, lower{};
  SnfFactor factor{};
  std::vector<int32_t> xsup, sparent, colsup, rowcounts;
  std::vector<int64_t> xlsub, xlnz, xunz;
  std::vector<int32_t> lsub;
  int32_t fundamental = 0;
  std::vector<int32_t> fundamentalstarts;

  // Runs the analysis in the order its data requires. The pattern is first split in the identity
  // order and gives the elimination tree; the postorder then renumbers the tree and updates order
  // and inverse. The pattern is split again under that order, so that column counts and supernodes
  // are in the same numbering as parent.
  explicit Analysis(const TreeCsc& a) : m(a.n) {
    upperptr.assign(m + 1, 0);
    // Either triangle could at worst receive every stored entry. The extra element keeps the array
    // nonempty when there are none.
    upperind.assign(a.rowind.size() + 1, 0);
    lowerptr.assign(m + 1, 0);
    lowerind.assign(a.rowind.size() + 1, 0);
    upper = {m, 0, upperptr.data(), upperind.data(), nullptr};
    lower = {m, 0, lowerptr.data(), lowerind.data(), nullptr};
    order.resize(m);
    std::iota(order.begin(), order.end(), 0);
    inverse = order;
    spspermlower(m, a.colptr.data(), a.rowind.data(), 0, &upper, &lower, order.data(), inverse.data());
    parent.assign(m, 0);
    std::vector<int32_t> work(5 * m + 2);
    spsetree(m, upperptr.data(), upperind.data(), parent.data(), work.data());
    // Saved before spsetreepost renumbers parent in place. The tests compare this copy with
    // elimination in the natural order, and parent with elimination in the final order.
    naturalparent = parent;
    spsetreepost(m, order.data(), inverse.data(), parent.data(), nullptr, work.data());
    // Repeats the split with the postorder applied. Leaving it out would pair a renumbered parent
    // array with a pattern in the old numbering.
    spspermlower(m, a.colptr.data(), a.rowind.data(), 1, &upper, &lower, order.data(), inverse.data());
    counts.assign(m, 0);
    spscolcounts(&lower, parent.data(), counts.data(), &sumcc, &sumoff, work.data());
    xsup.assign(m + 1, 0);
    sparent.assign(m + 1, 0);
    colsup.assign(m + 1, 0);
    rowcounts.assign(m + 1, 0);
    fundamental = spssupernodes(m, parent.data(), counts.data(), xsup.data(), sparent.data(), colsup.data(),
                                rowcounts.data());
    // A copy is needed because factor.xsup points at xsup and amalgamation rewrites it in place.
    // The member fundamental likewise keeps the count from before merging, while factor.nsuper
    // changes.
    fundamentalstarts.assign(xsup.begin(), xsup.begin() + fundamental + 1);
    factor.nsuper = fundamental;
    factor.xsup = xsup.data();
    factor.sparent = sparent.data();
    factor.colsup = colsup.data();
    // With c entries in a column, sumcc adds c * (c - 1) and sumoff adds c - 1, so the column
    // contributes (c - 1) * (2c - 1). Counts 2, 2, 1 give sumcc 4 and sumoff 2, hence 6.
    factor.flops = 2.0 * sumcc - sumoff;
  }
  // Optional step that must come before rows(), which sizes its arrays from factor.nsuper and
  // reads rowcounts. Both are changed here in place, along with the supernode arrays and the flop
  // count.
  void amalgamate() {
    std::vector<int32_t> work(3 * std::max(fundamental, 1));
    spssuperamalg(parent.data(), &factor, rowcounts.data(), work.data());
  }
  // Builds the row lists in two passes: spssupersizes sets the offsets and the total length, and
  // only then can lsub be allocated and filled by spssuperrows. A nonzero code is returned before
  // lsub is touched, so callers must check it before reading any list.
  int32_t rows() {
    const int32_t ns = factor.nsuper;
    xlsub.assign(ns + 1, 0);
    xlnz.assign(ns + 1, 0);
    xunz.assign(ns + 1, 0);
    factor.xlsub = xlsub.data();
    factor.xlnz = xlnz.data();
    factor.xunz = xunz.data();
    const int32_t code = spssupersizes(&factor, nullptr, rowcounts.data());
    if (code != 0) return code;
    // Filling with -1, which is no valid row, makes a position left unwritten show up in the list
    // comparisons.
    lsub.assign(factor.lsublen, -1);
    factor.lsub = lsub.data();
    std::vector<int32_t> marker(std::max(ns, 1));
    spssuperrows(upperptr.data(), upperind.data(), &factor, marker.data());
    return 0;
  }
};

struct Pattern {
  std::string name;
  Dense a;
};

std::vector<Pattern> symmetricpatterns() {
  std::vector<Pattern> list = {
      {"grid 2-D 7x7", grid2d(7)},
      {"grid 3-D 4x4x4", grid3d(4)},
      {"arrow head first 12", arrowpattern(12, true)},
      {"arrow head last 12", arrowpattern(12, false)},
      {"forest", forest()},
      {"dense 6", Dense(6, std::vector<char>(6, 1))},
      {"diagonal 5", arrowpattern(5, true)},
  };
  // Turns the last fixed pattern into a true diagonal by clearing the arrow's head row and column
  // except for entry (0, 0). The index 6 depends on the position in the list above, so inserting a
  // pattern earlier means changing it.
  for (int32_t i = 0; i < 5; ++i) list[6].a[0][i] = list[6].a[i][0] = i == 0;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    // Size and density grow with the seed: seed 1 gives order 14 at density 0.05, seed 12 gives
    // order 58 at 0.16.
    list.push_back({"random seed " + std::to_string(seed), treerandomsym(10 + 4 * seed, 0.04 + 0.01 * seed, seed)});
  }
  return list;
}

TEST(SymbolicTree, EliminationTreeAndCountsMatchPlainElimination) {
  for (const Pattern& p : symmetricpatterns()) {
    SCOPED_TRACE(p.name);
    const TreeCsc a = fromdense(p.a);
    Analysis an(a);
    EXPECT_EQ(oracleparent(symbolicfactor(p.a)), an.naturalparent);
    // The order is a permutation and a postorder of the tree of P A P^T.
    std::vector<int32_t> sorted = an.order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int32_t> identity(an.m);
    std::iota(identity.begin(), identity.end(), 0);
    // Fatal on purpose: order is used as an index just below and inside permuted(), so a bad entry
    // would read out of bounds.
    ASSERT_EQ(identity, sorted);
    for (int32_t k = 0; k < an.m; ++k) EXPECT_EQ(k, an.inverse[an.order[k]]);
    // The reference is recomputed on the permuted matrix, since tree and counts from here on are
    // in the postordered numbering.
    const Dense l = symbolicfactor(permuted(p.a, an.order));
    EXPECT_EQ(oracleparent(l), an.parent);
    for (int32_t k = 0; k < an.m; ++k) {
      if (an.parent[k] != -1) {
        EXPECT_GT(an.parent[k], k);
      }
    }
    const std::vector<int32_t> counts = oraclecounts(l);
    EXPECT_EQ(counts, an.counts);
    double cc = 0, off = 0;
    for (int32_t c : counts) {
      cc += double(c) * (c - 1);
      off += c - 1;
    }
    // Exact comparison of doubles is valid here because the sums are small integers, which a
    // double represents exactly.
    EXPECT_EQ(cc, an.sumcc);
    EXPECT_EQ(off, an.sumoff);
  }
}

TEST(SymbolicTree, FundamentalSupernodesAndRowListsMatchPlainElimination) {
  for (const Pattern& p : symmetricpatterns()) {
    SCOPED_TRACE(p.name);
    Analysis an(fromdense(p.a));
    const Dense l = symbolicfactor(permuted(p.a, an.order));
    EXPECT_EQ(oraclesupernodes(l), an.fundamentalstarts);
    ASSERT_EQ(0, an.rows());
    // Without amalgamation each list is exactly the pattern of the
    // supernode's first column.
    for (int32_t s = 0; s < an.factor.nsuper; ++s) {
      std::vector<int32_t> expected;
      for (int32_t i = an.xsup[s]; i < an.m; ++i) {
        if (l[i][an.xsup[s]]) expected.push_back(i);
      }
      const std::vector<int32_t> got(an.lsub.begin() + an.xlsub[s], an.lsub.begin() + an.xlsub[s + 1]);
      EXPECT_EQ(expected, got) << "supernode " << s;
    }
  }
}

TEST(SymbolicTree, AmalgamatedRowListsHoldTheFactorAndStayAscending) {
  for (const Pattern& p : symmetricpatterns()) {
    SCOPED_TRACE(p.name);
    Analysis an(fromdense(p.a));
    // Read before merging, because amalgamation updates factor.flops. Merged supernodes store
    // explicit zeros, so the count may grow but not shrink.
    const double before = an.factor.flops;
    an.amalgamate();
    ASSERT_EQ(0, an.rows());
    const Dense l = symbolicfactor(permuted(p.a, an.order));
    EXPECT_LE(an.factor.nsuper, an.fundamental);
    EXPECT_GE(an.factor.flops, before);
    EXPECT_EQ(an.m, an.xsup[an.factor.nsuper]);
    int64_t lvalues = 0;
    for (int32_t s = 0; s < an.factor.nsuper; ++s) {
      const int32_t first = an.xsup[s], end = an.xsup[s + 1];
      const std::vector<int32_t> list(an.lsub.begin() + an.xlsub[s], an.lsub.begin() + an.xlsub[s + 1]);
      ASSERT_GE(list.size(), size_t(end - first));
      // Each list opens with the supernode's own columns, so the rows below the diagonal block
      // start at position end - first. The parent check further down relies on this.
      for (int32_t k = 0; k < end - first; ++k) EXPECT_EQ(first + k, list[k]);
      EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
      EXPECT_EQ(list.end(), std::adjacent_find(list.begin(), list.end()));
      for (int32_t j = first; j < end; ++j) {
        EXPECT_EQ(s, an.colsup[j]);
        for (int32_t i = j; i < an.m; ++i) {
          // Tests containment rather than equality: after merging, a list may hold rows that are
          // zero in some of its columns, but losing a row of L would be an error.
          if (l[i][j]) {
            EXPECT_TRUE(std::binary_search(list.begin(), list.end(), i)) << i << "," << j;
          }
        }
      }
      // The parent supernode holds the first row below the diagonal block.
      if (list.size() > size_t(end - first)) {
        EXPECT_EQ(an.colsup[list[end - first]], an.sparent[s]);
      } else {
        EXPECT_EQ(-1, an.sparent[s]);
      }
      // Values are counted as a full rectangle, rows times columns, including the part above the
      // diagonal of the block. The running total must equal the offset at which the next supernode
      // starts.
      lvalues += int64_t(list.size()) * (end - first);
      EXPECT_EQ(lvalues, an.xlnz[s + 1]);
    }
    EXPECT_EQ(lvalues, an.factor.lvalcount);
  }
}

TEST(SymbolicTree, TridiagonalOfOrderThree) {
  // Column 0 is a supernode of its own and columns 1 and 2 form another. Merging them adds one
  // explicit zero at (2, 0), so the counts go from 2, 2, 1 to 3, 2, 1 and the flops from 6 to 2 *
  // (6 + 2) - (2 + 1) = 13.
  Dense a = {{1, 1, 0}, {1, 1, 1}, {0, 1, 1}};
  Analysis an(fromdense(a));
  EXPECT_EQ((std::vector<int32_t>{1, 2, -1}), an.parent);
  EXPECT_EQ((std::vector<int32_t>{2, 2, 1}), an.counts);
  EXPECT_EQ((std::vector<int32_t>{0, 1, 3}), an.fundamentalstarts);
  EXPECT_EQ(6.0, an.factor.flops);
  an.amalgamate();
  EXPECT_EQ(1, an.factor.nsuper);
  EXPECT_EQ(3, an.rowcounts[0]);
  EXPECT_EQ(13.0, an.factor.flops);
}

TEST(SymbolicTree, DenseIsOneSupernode) {
  const int32_t m = 9;
  Analysis an(fromdense(Dense(m, std::vector<char>(m, 1))));
  EXPECT_EQ(1, an.fundamental);
  double flops = 0;
  // The same per-column formula as in the constructor, with column counts running from 9 down to
  // 1; the total is 444.
  for (int32_t c = 1; c <= m; ++c) flops += double(c - 1) * (2 * c - 1);
  EXPECT_EQ(flops, an.factor.flops);
}

TEST(SymbolicTree, ForestRootsAfterTheLastTreeInDecreasingOrder) {
  Analysis an(fromdense(forest()));
  // Trees: {0,3,5} root 5, {1,2,4} root 4, {6}.  Root 6 (= m - 1) first,
  // then the other roots by decreasing number: 5's tree, then 4's.
  EXPECT_EQ((std::vector<int32_t>{6, 0, 3, 5, 1, 2, 4}), an.order);
  int32_t roots = 0;
  // A supernode without a parent is the root of a tree, so the three trees must yield exactly
  // three entries of -1.
  for (int32_t s = 0; s < an.fundamental; ++s) roots += an.sparent[s] == -1;
  EXPECT_EQ(3, roots);
}

// A chain of three supernodes where the upper two merge first (width 3,
// always) and carry 2 or 1 explicit zeros; merging the lowest then gives
// width 5 and ratio 8/10 (refused) or 7/10 (merged).
TEST(SymbolicTree, AmalgamationRatioLimitAtWidthFive) {
  // The input is written by hand so that middlerows alone decides the case. Joining the middle
  // column to the top pair makes 3 rows, so it carries 3 - middlerows zeros, 2 or 1. The lowest
  // two columns have 2 rows each and would need 5, adding 2 * 3 = 6 zeros. The totals are 8 and 7,
  // and the refusal at 8 shows that the limit itself is excluded.
  struct Case {
    const char* name;
    int32_t middlerows;
    int32_t expectedns;
  };
  for (const Case& c : {Case{"ratio exactly 0.8", 1, 2}, Case{"ratio 0.7", 2, 1}}) {
    SCOPED_TRACE(c.name);
    std::vector<int32_t> parent = {1, 2, 3, 4, -1};
    std::vector<int32_t> xsup = {0, 2, 3, 5}, sparent = {1, 2, -1}, colsup = {0, 0, 1, 2, 2};
    std::vector<int32_t> rowcounts = {2, c.middlerows, 2}, work(9);
    SnfFactor f{};
    f.nsuper = 3;
    f.xsup = xsup.data();
    f.sparent = sparent.data();
    f.colsup = colsup.data();
    spssuperamalg(parent.data(), &f, rowcounts.data(), work.data());
    EXPECT_EQ(c.expectedns, f.nsuper);
    // Merging removes inner boundaries only; the last one must still be the number of columns.
    EXPECT_EQ(5, xsup[f.nsuper]);
  }
}

TEST(SymbolicTree, SupersizesRefusesHugeStorage) {
  std::vector<int32_t> xsup = {0, 1};
  // The count still fits in int32_t, but 8 * (2e9)^2 = 3.2e19 exceeds even the int64_t range, so
  // the size must be rejected without first overflowing.
  std::vector<int32_t> rowcounts = {2000000000};
  std::vector<int64_t> p1(2), p2(2), p3(2);
  SnfFactor f{};
  f.nsuper = 1;
  f.xsup = xsup.data();
  f.xlsub = p1.data();
  f.xlnz = p2.data();
  f.xunz = p3.data();
  EXPECT_EQ(4, spssupersizes(&f, nullptr, rowcounts.data()));  // the update buffer: 8 (2e9)^2 bytes
  f.tiled = 1;
  // A size cannot be negative, so finding -7 afterwards proves that the call left the field alone.
  f.updsize = -7;
  EXPECT_EQ(0, spssupersizes(&f, nullptr, rowcounts.data()));
  EXPECT_EQ(-7, f.updsize);  // not computed for a parallel factor
}

// ---- structure preparation -----------------------------------------------

int32_t bruteforcerank(int32_t n, int32_t m, const std::vector<int32_t>& colptr,
                       const std::vector<int32_t>& rowind) {
  // Kuhn's algorithm, recursive: an independent count of the matching size.
  std::vector<int32_t> rowmatch(n, -1);
  // Looks for a row for column j. A free row is taken at once; an occupied one is taken if its
  // present column can move elsewhere, which is the recursive call. Marking rows in seen before
  // recursing keeps the search from cycling. The std::function gives the lambda a name through
  // which it can call itself.
  std::function<bool(int32_t, std::vector<char>&)> tryaug = [&](int32_t j, std::vector<char>& seen) {
    for (int32_t p = colptr[j]; p < colptr[j + 1]; ++p) {
      const int32_t i = rowind[p];
      if (seen[i]) continue;
      seen[i] = 1;
      if (rowmatch[i] == -1 || tryaug(rowmatch[i], seen)) {
        rowmatch[i] = j;
        return true;
      }
    }
    return false;
  };
  int32_t count = 0;
  for (int32_t j = 0; j < m; ++j) {
    // The marks belong to one search only. Keeping them would hide rows that a later column may
    // reach by a different path.
    std::vector<char> seen(n, 0);
    count += tryaug(j, seen);
  }
  return count;
}

TEST(StructurePrep, TransversalAugmentingPathExample) {
  // Column 0 holds rows 0 and 1, column 1 only row 0, column 2 rows 1 and 2. If column 0 takes row
  // 0 first, column 1 can be matched only by moving column 0 to row 1, which leaves row 2 for
  // column 2. The result is indexed by row and holds columns: 1, 0, 2.
  const std::vector<int32_t> colptr = {0, 2, 3, 5}, rowind = {0, 1, 0, 1, 2};
  std::vector<int32_t> match(3), work(4 * 3 + 3);
  int32_t matched = -1;
  spsmaxtrans(3, 3, colptr.data(), rowind.data(), match.data(), &matched, work.data());
  EXPECT_EQ(3, matched);
  EXPECT_EQ((std::vector<int32_t>{1, 0, 2}), match);
}

TEST(StructurePrep, TransversalMatchesStructuralRankOnRandomPatterns) {
  std::mt19937 gen(7);
  for (int32_t trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    const int32_t n = 1 + trial % 23;
    // Every third trial is square; the others vary the shape both ways: trial 1 has 2 rows and 8
    // columns, trial 10 has 11 rows and 2 columns.
    const int32_t m = trial % 3 == 0 ? n : 1 + (trial * 7) % 23;
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    const double density = 0.02 + 0.3 * coin(gen);
    std::vector<int32_t> colptr = {0}, rowind;
    for (int32_t j = 0; j < m; ++j) {
      for (int32_t i = 0; i < n; ++i) {
        if (coin(gen) < density) rowind.push_back(i);
      }
      // Shuffles only the column just appended, since colptr.back() is still its start. The
      // transversal therefore gets rows in no particular order.
      std::shuffle(rowind.begin() + colptr.back(), rowind.end(), gen);
      colptr.push_back(static_cast<int32_t>(rowind.size()));
    }
    std::vector<int32_t> match(n), work(4 * m + n);
    int32_t matched = -1;
    spsmaxtrans(n, m, colptr.data(), rowind.data(), match.data(), &matched, work.data());
    // Only the size is compared with the reference, because a pattern can have several maximum
    // matchings. The loop below checks that the one returned is valid.
    EXPECT_EQ(bruteforcerank(n, m, colptr, rowind), matched);
    // The match is a valid partial matching through stored entries.
    std::set<int32_t> columns;
    int32_t counted = 0;
    for (int32_t i = 0; i < n; ++i) {
      if (match[i] == -1) continue;
      ++counted;
      EXPECT_TRUE(columns.insert(match[i]).second);
      const auto first = rowind.begin() + colptr[match[i]], last = rowind.begin() + colptr[match[i] + 1];
      EXPECT_NE(last, std::find(first, last, i));
    }
    EXPECT_EQ(matched, counted);
  }
}

TEST(StructurePrep, SymPatternIsAPlusATransposeWithoutDiagonal) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  const int32_t n = 30;
  Dense a(n, std::vector<char>(n, 0));
  for (auto& row : a) {
    for (auto& cell : row) cell = coin(gen) < 0.1;
  }
  const TreeCsc c = fromdense(a);
  // An off-diagonal entry can appear in its own column and in the transposed one, hence room for
  // twice the stored entries.
  std::vector<int32_t> outptr(n + 1), outind(2 * c.rowind.size()), wp(n + 1), wi(c.rowind.size()), mark(n);
  spssympattern(n, c.colptr.data(), c.rowind.data(), outptr.data(), outind.data(), wp.data(), wi.data(),
                mark.data());
  for (int32_t j = 0; j < n; ++j) {
    std::set<int32_t> expected;
    for (int32_t i = 0; i < n; ++i) {
      if (i != j && (a[i][j] || a[j][i])) expected.insert(i);
    }
    const std::vector<int32_t> got(outind.begin() + outptr[j], outind.begin() + outptr[j + 1]);
    EXPECT_EQ(expected.size(), got.size()) << "column " << j;  // no repeats
    // Comparing as sets leaves the row order within a column free; the size check before it is
    // what catches duplicates, which a set would swallow.
    EXPECT_EQ(expected, std::set<int32_t>(got.begin(), got.end())) << "column " << j;
  }
}

TEST(StructurePrep, GraphRelabelKeepsLeadingPositions) {
  // Path 0-1-2-3; keep the nodes at positions < 2 of map = (3, 0, 1, 2).
  std::vector<int32_t> colptr = {0, 1, 3, 5, 6}, rowind = {1, 0, 2, 1, 3, 2};
  // Indexed by old node, giving the new position: nodes 0 and 3 go to positions 3 and 2 and are
  // dropped, along with the edges leading to them. The arrays are rewritten in place, so only the
  // leading entries are checked afterwards.
  const std::vector<int32_t> map = {3, 0, 1, 2};
  EXPECT_EQ(0, spsgraphrelabel(4, 2, colptr.data(), rowind.data(), map.data()));
  // Kept: node 1 (label 0, neighbour 2 -> 1) and node 2 (label 1, neighbour 1 -> 0).
  EXPECT_EQ(0, colptr[0]);
  EXPECT_EQ(1, colptr[1]);
  EXPECT_EQ(2, colptr[2]);
  EXPECT_EQ(1, rowind[0]);
  EXPECT_EQ(0, rowind[1]);
  // Identity map with the full bound: unchanged.
  std::vector<int32_t> p2 = {0, 1, 3, 5, 6}, r2 = {1, 0, 2, 1, 3, 2};
  const std::vector<int32_t> id = {0, 1, 2, 3};
  spsgraphrelabel(4, 4, p2.data(), r2.data(), id.data());
  EXPECT_EQ((std::vector<int32_t>{0, 1, 3, 5, 6}), p2);
  EXPECT_EQ((std::vector<int32_t>{1, 0, 2, 1, 3, 2}), r2);
}

TEST(StructurePrep, GraphNoDiagAndPermLowerModes) {
  // The diagonal entry sits second, last and first in the three columns, so its removal cannot
  // depend on a fixed place. The remaining rows keep their stored order.
  const std::vector<int32_t> colptr = {0, 2, 5, 7}, rowind = {1, 0, 0, 2, 1, 2, 1};
  std::vector<int32_t> op(4), oi(4);
  spsgraphnodiag(3, colptr.data(), rowind.data(), op.data(), oi.data());
  EXPECT_EQ((std::vector<int32_t>{0, 1, 3, 4}), op);
  EXPECT_EQ((std::vector<int32_t>{1, 0, 2, 1}), oi);
  // Reversed numbering: new j = old 2 - j.
  const std::vector<int32_t> perm = {2, 1, 0}, iperm = {2, 1, 0};
  // The 9s and the -1 counts are markers: after the call with mode 2 they must still be in the
  // upper pattern, which shows that this mode does not write it.
  std::vector<int32_t> up(4, 9), ui(7, 9), lp(4, 9), li(7, 9);
  SpsPattern u{3, -1, up.data(), ui.data(), nullptr}, l{3, -1, lp.data(), li.data(), nullptr};
  spspermlower(3, colptr.data(), rowind.data(), 2, &u, &l, perm.data(), iperm.data());
  EXPECT_EQ(-1, u.nnz);
  EXPECT_EQ(9, up[0]);
  spspermlower(3, colptr.data(), rowind.data(), 1, &u, &l, perm.data(), iperm.data());
  EXPECT_EQ((std::vector<int32_t>{0, 0, 1, 2}), up);  // new col 1 (old 1): row old 2 -> 0; col 2: old 1 -> 1
  // Seven stored entries less three on the diagonal leave four, and each triangle receives half of
  // them.
  EXPECT_EQ(2, u.nnz);
  EXPECT_EQ(2, l.nnz);
  EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 2}), lp);
}

TEST(StructurePrep, PostorderOfAChain) {
  // Node 2 has first child 1, which has first child 0, and there are no siblings. The walk must
  // descend to 0 before numbering anything, so children precede their parents.
  std::vector<int32_t> firstchild = {-1, 0, 1}, sibling = {-1, -1, -1}, post(3), stack(3);
  const int32_t root = 2;
  spspostorder(1, &root, firstchild.data(), sibling.data(), post.data(), stack.data());
  EXPECT_EQ((std::vector<int32_t>{0, 1, 2}), post);
}

}  // namespace
}  // namespace omb
